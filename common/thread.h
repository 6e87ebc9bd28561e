// Naming and prioritising threads, precise sleeping and a pacing timer,
// signal-context accessors and the fixed answers of the placement queries.
#pragma once

#include <chrono>
#include <string>

#include "common/types.h"

namespace Common {

enum class ThreadPriority : u32 {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

// Names the calling thread with the first 15 characters of `name`.
void SetCurrentThreadName(const char* name);
// The calling thread's name, or "<unknown name>".
std::string GetCurrentThreadName();
// Naming another thread is not supported; does nothing.
void SetThreadName(void* thread_handle, const char* name);
// Does nothing on this platform.
void SetCurrentThreadRealtime(std::chrono::nanoseconds period);

// Scheduler level of a priority (1 to 4) under the normal policy.
u32 ThreadPriorityLevel(ThreadPriority priority);
// The policy priority for a level between the policy's limits.
int ThreadPriorityValue(u32 level, int min_priority, int max_priority);
void SetCurrentThreadPriority(ThreadPriority priority);

// Sleeps `duration`. A signal interruption resumes the sleep unless
// `interruptible`; `remaining` gets the time left by the last interrupted
// sleep (0 when the sleep completed). False only when a signal cut an
// interruptible sleep short.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible);

// Paces a loop at a target interval: Start sleeps off any credit left by the
// previous interval, End books the interval's time against the target. An
// overrun leaves a negative credit that later intervals repay by not sleeping.
class AccurateTimer {
public:
    using Clock = std::chrono::system_clock;

    explicit AccurateTimer(std::chrono::nanoseconds target_interval);

    Clock::time_point Start();
    Clock::time_point End();

    std::chrono::nanoseconds Credit() const {
        return total_wait;
    }

private:
    std::chrono::nanoseconds target_interval;
    std::chrono::nanoseconds total_wait{0};
    Clock::time_point start_time;
};

// ORVANE_SIM_RAM_MB in bytes (read on every call); 0 when unset.
u64 PhysicalRamBytes();

// Saved instruction pointer of a Linux x86-64 signal context (ucontext_t*).
u64 GetRip(void* signal_context);
// True when the saved page-fault error code marks a write access.
bool IsWriteError(void* signal_context);

// Counts a re-entry into a switch mutex and reports the first 20 and every
// power of two at Error.
void ReportMutexReentry(const char* name, void* outer, void* inner);
// Reports so far (for tests).
u64 MutexReentryCount();
// True for the counts that ReportMutexReentry prints.
bool ShouldReportReentry(u64 count);

// Placement and processor queries: fixed answers on this platform.
struct CommittedMemory {
    u64 private_bytes = 0;
    u64 mapped_bytes = 0;
    u64 image_bytes = 0;
    u64 regions = 0;
};

u32 AutoPoolWorkers(bool for_copies);
void ApplyGuestThreadPlacement();
void ApplyHelperThreadPlacement();
void ApplyCommandProcessorPlacement();
void ApplyHotThreadPlacement();
void ApplyCriticalThreadPriority();
void SampleCommandProcessorCore();
void SampleThreadPlacementSlow();
u32 CurrentProcessor();
bool IsPerformanceProcessor(u32 processor);
u64 ClockProbe();
u64 CurrentThreadCycles();
void ProcessMemory(u64& working_set, u64& commit);
CommittedMemory WalkCommitted();
std::string DescribeSystemMemory();
void FlushProcessWriteBuffersAll();
void SrwLockExclusive(void* lock);
void SrwUnlockExclusive(void* lock);
bool SrwTryLockExclusive(void* lock);

} // namespace Common
