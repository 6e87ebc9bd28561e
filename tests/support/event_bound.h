// How long a test waits for an event it needs (a thread's result, a state a
// worker reaches, a line a child prints, a frame) before it takes the wait
// for a hang: far beyond any normal run, on a loaded two-core machine too.
// A test waits for the event itself and ends its wait as soon as it comes;
// only a hang waits this long.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::seconds kEventBound{300};

// Whether thread `tid` of this process sleeps (state S: blocked in a wait, a
// lock or a sleep), by its line in /proc.
inline bool ThreadSleeps(pid_t tid) {
    std::ifstream file{"/proc/self/task/" + std::to_string(tid) + "/stat"};
    const std::string stat{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    const size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// Waits until thread `tid` sleeps, at most kEventBound: for a test that
// lets another thread block in a call before it acts, however late that
// thread runs. True when it sleeps.
inline bool WaitUntilAsleep(pid_t tid) {
    const auto until = std::chrono::steady_clock::now() + kEventBound;
    while (!ThreadSleeps(tid)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

} // namespace testing_support
