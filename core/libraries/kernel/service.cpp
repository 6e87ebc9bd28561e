/*
 * One background thread sleeps on a condition variable until work is announced, then runs the
 * shared Asio loop until nothing is left in it. Callers add their work to io_context first and
 * signal afterwards; a counter changed under service_mutex carries the signal to the thread. The
 * other functions stand apart from the loop: they pass on the runtime's clocks and errno, sleep,
 * or return stored and fixed values.
 */
#include "core/libraries/kernel/service.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/system/system_error.hpp>

#include "common/thread.h"
#include "interface/runtime_api.h"

namespace Libraries::Kernel {

// Declared in this order so that at exit the thread is stopped and joined
// before the loop it runs is destroyed.
boost::asio::io_context io_context;

namespace {

std::mutex service_mutex;
std::condition_variable_any service_cv;
std::atomic<u32> pending_requests{0};
std::atomic<u64> runs{0};
std::atomic<u32> compiled_sdk_version{0};
std::jthread service_thread;

// A stop request ends the wait at once, but run() does not watch the token: a stop that arrives
// during a run takes effect when run() returns.
void ServiceLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("port:kernel_service");
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{service_mutex};
            service_cv.wait(lock, stop, [] { return pending_requests.load() != 0; });
            if (stop.stop_requested()) {
                return;
            }
            // Taken before the run: a request made while the loop runs (or
            // after it has finished) leads to another run.
            pending_requests = 0;
        }
        boost::system::error_code error;
        io_context.run(error);
        if (error) {
            throw boost::system::system_error(error);
        }
        // run() leaves the context stopped when it is out of work, and a stopped context returns
        // from the next run() without handling anything until it is restarted.
        io_context.restart();
        runs.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

void StartKernelService() {
    service_thread = std::jthread(ServiceLoop);
}

void KernelSignalRequest() {
    {
        // Counting under the mutex keeps a request from slipping in between the thread's test of
        // the counter and its going to sleep, where the notification would be lost.
        std::scoped_lock lock{service_mutex};
        pending_requests.fetch_add(1);
    }
    service_cv.notify_one();
}

u64 KernelServiceRuns() {
    return runs.load(std::memory_order_relaxed);
}

void SetCompiledSdkVersion(u32 version) {
    compiled_sdk_version = version;
}

u64 sceKernelGetTscFrequency() {
    return runtime_tsc_frequency();
}

u64 sceKernelReadTsc() {
    return runtime_read_tsc();
}

u64 sceKernelGetProcessTime() {
    return runtime_process_time_us();
}

u64 sceKernelGetProcessTimeCounter() {
    return runtime_process_time_counter();
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    return 1000000000;
}

int sceKernelIsNeoMode() {
    return 0;
}

s32 sceKernelGetCompiledSdkVersion(s32* version) {
    if (version == nullptr) {
        return static_cast<s32>(0x80020016);
    }
    *version = static_cast<s32>(compiled_sdk_version.load());
    return 0;
}

s32 sceKernelUsleep(u32 microseconds) {
    // 2,500,000 becomes 2 s and 500,000,000 ns, which keeps tv_nsec below one second as nanosleep
    // demands.
    timespec remaining{microseconds / 1000000, static_cast<long>(microseconds % 1000000) * 1000};
    while (remaining.tv_sec != 0 || remaining.tv_nsec != 0) {
        const timespec wanted = remaining;
        // A signal that interrupts the sleep leaves the unslept time in `remaining`, so the next
        // turn sleeps only the rest.
        if (nanosleep(&wanted, &remaining) == 0 || errno != EINTR) {
            break;
        }
    }
    return 0;
}

s32* __Error() {
    return runtime_errno();
}

} // namespace Libraries::Kernel
