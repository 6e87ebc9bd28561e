// What the back's follow of lean job channels counts, for the statistics
// windows to print: the counters kept always and, with ORVANE_BACK_CYCLES,
// the back-cycle accounts (time-stamp-counter ticks and counts).
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace AmdGpu {

namespace Lean {
struct Pool;
}

struct LeanTickAccount {
    std::atomic<u64> ticks{0};
    std::atomic<u64> count{0};

    void Add(u64 add_ticks, u64 add_count = 1) {
        ticks.fetch_add(add_ticks, std::memory_order_relaxed);
        count.fetch_add(add_count, std::memory_order_relaxed);
    }
};

// The back-cycle accounts of the follow.
struct LeanFollowCycles {
    LeanTickAccount prologue;
    // Records executed from job channels, by type & 31.
    std::array<LeanTickAccount, 32> by_type;
    // Old-path draw records, by their A2 code & 63.
    std::array<LeanTickAccount, 64> by_reason;
    // Posted commands run while following.
    LeanTickAccount guest_commands;
    // Stretches met (the replay adds its phases beside).
    LeanTickAccount stretch_publish;
    // Ticks polling an empty job channel.
    LeanTickAccount wait_workers;
    LeanTickAccount epilogue;
    LeanTickAccount total;
    // Records taken from job channels.
    std::atomic<u64> job_records{0};
};
inline LeanFollowCycles g_lean_back_cycles;

// Counters kept always (process-wide).
struct LeanFollowCounters {
    std::atomic<u64> followed{0};
    std::atomic<u64> old_path_draws{0};
    std::atomic<u64> passed_over{0};
    std::atomic<u64> folds{0};
    std::atomic<u64> folded_records{0};
    // Stretches the replay recorded.
    std::atomic<u64> replayed{0};
    // The front's DCBs offered to the lean path, and the two companion
    // counts of the per-second line that nothing raises.
    std::atomic<u64> front_offered{0};
    std::atomic<u64> front_companion{0};
    std::atomic<u64> lean_companion{0};
};
inline LeanFollowCounters g_lean_follow;

// The per-second "Lean second" line of a back thread: its clock and the two
// baselines at the last line (the first call only starts the clock).
struct LeanSecondState {
    bool started = false;
    u64 last = 0;
    u64 old_path_draws = 0;
    u64 replayed = 0;
};
// At `now` (TSC): once more than 3,500,000,000 ticks have passed, restarts
// the clock and baselines and, when Info is admitted, logs the line and
// resets the four P/E counters (the pool's L2 job count among them).
// Returns whether the line was logged.
bool LeanSecondLine(LeanSecondState& state, u64 now, Lean::Pool& pool);

} // namespace AmdGpu
