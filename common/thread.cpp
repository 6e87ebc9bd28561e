/*
 * Wraps pthread, scheduling, sleep and signal-context calls, and counts mutex re-entries.
 * AccurateTimer builds on AccurateSleep: Start sleeps off the wait owed and End adds the interval
 * less the time worked, so the two must alternate for the balance to hold. ReportMutexReentry
 * numbers its events from a shared atomic counter and thins the log through ShouldReportReentry.
 * The placement and system-query functions towards the end do nothing or return fixed values.
 */
#include "common/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/error.h"
#include "common/logging/log.h"

namespace Common {

namespace {
// Linux limits a thread name to 16 bytes with its terminator, and pthread_setname_np rejects a
// longer one instead of cutting it.
constexpr std::size_t kMaxThreadNameLength = 15;
std::atomic<u64> g_mutex_reentries{0};
} // namespace

void SetCurrentThreadName(const char* name) {
    const std::string truncated = std::string{name}.substr(0, kMaxThreadNameLength);
    const int result = pthread_setname_np(pthread_self(), truncated.c_str());
    if (result != 0) {
        errno = result;
        LOG_ERROR(Common, "Failed to set thread name to '{}': {}", truncated,
                  NativeErrorToString(result));
    }
}

std::string GetCurrentThreadName() {
    char name[kMaxThreadNameLength + 1] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) {
        return "<unknown name>";
    }
    return name;
}

void SetThreadName(void* /*thread_handle*/, const char* /*name*/) {}

void SetCurrentThreadRealtime(std::chrono::nanoseconds /*period*/) {}

u32 ThreadPriorityLevel(ThreadPriority priority) {
    // Levels run from 1 to 4; the top priorities share the highest level.
    return std::min<u32>(static_cast<u32>(priority) + 1, 4);
}

// Maps level 4 to max_priority and lower levels in quarter steps back towards min_priority, also
// when the range runs downwards. Between 1 and 99, level 2 gives 1 + 98 * 2 / 4 = 50. Splitting by
// direction keeps the unsigned difference from wrapping.
int ThreadPriorityValue(u32 level, int min_priority, int max_priority) {
    const u32 min_u = static_cast<u32>(min_priority);
    const u32 max_u = static_cast<u32>(max_priority);
    if (max_priority > min_priority) {
        return static_cast<int>(min_u + (max_u - min_u) * level / 4);
    }
    return static_cast<int>(min_u - (min_u - max_u) * level / 4);
}

void SetCurrentThreadPriority(ThreadPriority priority) {
    const int max_priority = sched_get_priority_max(SCHED_OTHER);
    const int min_priority = sched_get_priority_min(SCHED_OTHER);
    sched_param param{};
    param.sched_priority =
        ThreadPriorityValue(ThreadPriorityLevel(priority), min_priority, max_priority);
    // Errors are of no consequence: the thread keeps its priority.
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

// Returns false only when a signal cut an interruptible sleep short; `remaining`, if given, then
// holds the time left and is zero otherwise.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible) {
    // nanosleep rejects a negative time with EINVAL, so a negative duration counts as zero.
    const auto count = std::max<std::chrono::nanoseconds::rep>(duration.count(), 0);
    timespec request{static_cast<time_t>(count / 1'000'000'000),
                     static_cast<long>(count % 1'000'000'000)};
    timespec left{};
    bool cut_short = false;
    std::chrono::nanoseconds last_left{0};
    while (nanosleep(&request, &left) != 0) {
        if (errno != EINTR) {
            break;
        }
        last_left = std::chrono::seconds{left.tv_sec} + std::chrono::nanoseconds{left.tv_nsec};
        if (interruptible) {
            cut_short = true;
            break;
        }
        // Resuming with the time left, not the full request, keeps repeated signals from
        // stretching the sleep.
        request = left;
    }
    if (remaining != nullptr) {
        *remaining = cut_short ? last_left : std::chrono::nanoseconds{0};
    }
    return !cut_short;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds target_interval_)
    : target_interval{target_interval_} {}

AccurateTimer::Clock::time_point AccurateTimer::Start() {
    const auto begin_sleep = Clock::now();
    if (total_wait.count() > 0) {
        AccurateSleep(total_wait, nullptr, false);
    }
    start_time = Clock::now();
    // The time actually slept is charged, so an overshoot carries over: a 6 ms wait that takes 6.2
    // ms leaves -0.2 ms, which shortens the next wait.
    total_wait -= std::chrono::duration_cast<std::chrono::nanoseconds>(start_time - begin_sleep);
    return start_time;
}

AccurateTimer::Clock::time_point AccurateTimer::End() {
    const auto end_time = Clock::now();
    // With a 10 ms interval, 4 ms of work adds 6 ms of wait. Work of 13 ms adds -3 ms, and Start
    // does not sleep until later rounds have paid that back.
    total_wait += target_interval -
                  std::chrono::duration_cast<std::chrono::nanoseconds>(end_time - start_time);
    return end_time;
}

u64 PhysicalRamBytes() {
    const char* value = std::getenv("ORVANE_SIM_RAM_MB");
    if (value == nullptr) {
        return 0;
    }
    return std::strtoull(value, nullptr, 10) * 1'048'576ull;
}

u64 GetRip(void* signal_context) {
    const auto* context = static_cast<const ucontext_t*>(signal_context);
    return static_cast<u64>(context->uc_mcontext.gregs[REG_RIP]);
}

bool IsWriteError(void* signal_context) {
    const auto* context = static_cast<const ucontext_t*>(signal_context);
    // Bit 1 of the x86 page-fault error code is set for a write, so the answer has meaning only
    // when the signal came from a page fault.
    return (context->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
}

// Counts 1 to 20 pass, then only powers of two: 32, 64, 128 and so on.
bool ShouldReportReentry(u64 count) {
    return count <= 20 || std::has_single_bit(count);
}

void ReportMutexReentry(const char* name, void* outer, void* inner) {
    // fetch_add returns the count before this event, hence the + 1, and each caller gets its own
    // number even when threads report at once.
    const u64 count = g_mutex_reentries.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!ShouldReportReentry(count)) {
        return;
    }
    LOG_ERROR(Kernel, "SwitchMutex re-entry #{} ({}) tid={} outer=exe+{:#x} inner=exe+{:#x}", count,
              name, static_cast<long>(syscall(SYS_gettid)), reinterpret_cast<uintptr_t>(outer),
              reinterpret_cast<uintptr_t>(inner));
}

u64 MutexReentryCount() {
    return g_mutex_reentries.load(std::memory_order_relaxed);
}

u32 AutoPoolWorkers(bool) {
    return 0;
}
void ApplyGuestThreadPlacement() {}
void ApplyHelperThreadPlacement() {}
void ApplyCommandProcessorPlacement() {}
void ApplyHotThreadPlacement() {}
void ApplyCriticalThreadPriority() {}
void SampleCommandProcessorCore() {}
void SampleThreadPlacementSlow() {}
u32 CurrentProcessor() {
    return 0;
}
bool IsPerformanceProcessor(u32) {
    return true;
}
u64 ClockProbe() {
    return 0;
}
u64 CurrentThreadCycles() {
    return 0;
}
void ProcessMemory(u64& working_set, u64& commit) {
    working_set = 0;
    commit = 0;
}
CommittedMemory WalkCommitted() {
    return {};
}
std::string DescribeSystemMemory() {
    return {};
}
void FlushProcessWriteBuffersAll() {}
void SrwLockExclusive(void*) {}
void SrwUnlockExclusive(void*) {}
bool SrwTryLockExclusive(void*) {
    return false;
}

} // namespace Common
