// Compute start-latency statistics (ORVANE_ASC_START_STATS): how long a
// compute submission waits between SubmitAsc and the moment its ring task
// starts parsing, reported every 2,000 starts. Diagnostics only; every
// writer runs on the thread that resumes tasks.
#pragma once

#include <array>
#include <string>

#include "common/types.h"

namespace AmdGpu {

struct AscStartStats {
    static constexpr u32 kQueues = 64;
    static constexpr u32 kBuckets = 6;
    static constexpr u64 kReportEvery = 2000;
    // Bucket limits in nanoseconds (the last bucket has none).
    static constexpr std::array<u64, kBuckets - 1> kLimits{50'000, 200'000, 500'000, 1'000'000,
                                                           3'000'000};
    static constexpr u64 kOverMs = 1'000'000;

    u64 starts = 0;
    u64 total = 0;
    u64 maximum = 0;
    u64 gfx_yields = 0;
    std::array<u64, kBuckets> histogram{};
    struct Group {
        u64 count = 0;
        u64 total = 0;
        u64 over_1ms = 0;
    };
    // Idle and busy at submit.
    std::array<Group, 2> by_busy{};
    struct Queue {
        u64 starts = 0;
        u64 total = 0;
        u64 busy = 0;
    };
    std::array<Queue, kQueues> queues{};
};

// The process's block.
AscStartStats& AscStartBlock();
// Whether ORVANE_ASC_START_STATS is on (read once).
bool AscStartStatsEnabled();
// A submission's stamp: `now_ns` with bit 0 the busy flag.
u64 AscStartStamp(u64 now_ns, bool busy);
// The steady clock in nanoseconds.
u64 AscStartNowNs();
// Notes a ring task's start (queue: vqid + 1) at `now_ns`; every 2,000th
// start logs the report ("AscStart", "AscStartSplit") and clears the block.
void NoteAscStart(u64 stamp, u32 queue, u64 now_ns);
inline void NoteAscStart(u64 stamp, u32 queue) {
    NoteAscStart(stamp, queue, AscStartNowNs());
}
// The report's two lines for `stats` (also what NoteAscStart logs).
std::string AscStartLine(const AscStartStats& stats);
std::string AscStartSplitLine(const AscStartStats& stats);

} // namespace AmdGpu
