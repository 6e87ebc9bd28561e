// What a thread or the process spends of a core while a test sleeps beside
// it: for a test that a wait gives its core up.
#pragma once

#include <time.h>

#include <chrono>
#include <thread>

namespace testing_support {

struct CpuOverSleep {
    double cpu_ns;
    double wall_ns;
};

// Sleeps `sleep` on the calling thread and returns the CPU time `clock`
// counted meanwhile (CLOCK_PROCESS_CPUTIME_ID, or a thread's clock from
// pthread_getcpuclockid) beside the wall time that passed.
inline CpuOverSleep CpuOverASleep(clockid_t clock, std::chrono::milliseconds sleep) {
    const auto cpu_ns = [clock] {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    };
    const double cpu_from = cpu_ns();
    const auto wall_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(sleep);
    const double cpu = cpu_ns() - cpu_from;
    const double wall =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_from)
            .count();
    return {cpu, wall};
}

} // namespace testing_support
