// The readback path's statistics: 31 counters gathered while
// ORVANE_READBACK_OFFLOAD_PROFILE is on and printed as one line at most
// every 10 s ("ReadbackOffload: ..."), and who asks for a synchronous
// resolution.
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"
#include "core/startup_switches.h"

namespace Common::ReadbackOffload {

// Who asks for a synchronous resolution.
enum class Origin : u8 { CommandProcessor = 0, Guest = 1 };

// The counters, in the order of the line (the last one is the time the next
// line is due).
enum Counter : u32 {
    CpFaults,
    GuestFaults,
    CpSync,
    GuestSync,
    CpSyncWaitNs,
    GuestSyncWaitNs,
    CpSyncSubmitNs,
    GuestSyncSubmitNs,
    CpSyncGpuWaitNs,
    GuestSyncGpuWaitNs,
    Jobs,
    Ok,
    SeqVeto,
    ListVeto,
    SyncFallback,
    CapFallback,
    MapFallback,
    CapWaitNs,
    Empty,
    CpSettles,
    GuestWaitNs,
    CpSettleWaitNs,
    InvalHops,
    WriteMarks,
    AliasBumps,
    Verify,
    VerifySkip,
    VerifyBad,
    WriteJobs,
    WriteMapSkip,
    NextLineNs,
    CounterCount,
};

struct State {
    std::array<std::atomic<u64>, CounterCount> counters{};
};

State& Stats();

// Adds to a counter while profiling is on.
inline void Count(Counter counter, u64 amount = 1) {
    if (g_profile_enabled) {
        Stats().counters[counter].fetch_add(amount, std::memory_order_relaxed);
    }
}

inline u64 Value(Counter counter) {
    return Stats().counters[counter].load(std::memory_order_relaxed);
}

// Prints the line when it is due (profiling only; the first call after
// start arms the clock).
void MaybeLog();

} // namespace Common::ReadbackOffload
