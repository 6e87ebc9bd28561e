// Compute start-latency statistics: the buckets at their limits, the
// groups by the busy flag, and the report every 2,000 starts that leaves a
// fresh window.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/amdgpu/diagnostics/asc_start_stats.h"

namespace test {
namespace asc_start_stats_test {
namespace {

using AmdGpu::AscStartBlock;
using AmdGpu::AscStartStamp;
using AmdGpu::AscStartStats;
using AmdGpu::NoteAscStart;
using ::testing::HasSubstr;

// Nanoseconds. The base is well above zero so that a time slightly before it can be formed without
// wrapping.
constexpr u64 kSubmitted = 1'000'000'000;

// Each case sits on or just below a bucket limit, which shows that a limit belongs to the bucket
// above it: 49,999 ns is in bucket 0 and 50,000 ns in bucket 1. The over_1ms count likewise
// includes exactly 1,000,000 ns.
TEST(AscStartStats, LatenciesFallIntoTheirBuckets) {
    // The statistics are one block reached through a reference and shared by the tests, so each
    // test has to clear it before counting.
    AscStartBlock() = {};
    struct Case {
        u64 latency;
        size_t bucket;
        u64 over_1ms;
    };
    const Case cases[] = {
        {0, 0, 0},         {49'999, 0, 0},    {50'000, 1, 0},    {199'999, 1, 0},
        {200'000, 2, 0},   {500'000, 3, 0},   {999'999, 3, 0},   {1'000'000, 4, 1},
        {2'999'999, 4, 1}, {3'000'000, 5, 1}, {9'000'000, 5, 1},
    };
    for (const Case& c : cases) {
        AscStartBlock() = {};
        NoteAscStart(AscStartStamp(kSubmitted, false), 3, kSubmitted + c.latency);
        const AscStartStats& stats = AscStartBlock();
        SCOPED_TRACE(c.latency);
        EXPECT_EQ(stats.histogram[c.bucket], 1u);
        EXPECT_EQ(stats.by_busy[0].over_1ms, c.over_1ms);
        EXPECT_EQ(stats.maximum, c.latency);
        EXPECT_EQ(stats.queues[3].starts, 1u);
    }
    // A stamp later than now (another thread's clock) is latency 0.
    AscStartBlock() = {};
    // The times are unsigned, so a plain subtraction would give a huge latency and land in the
    // last bucket. The expected total of 0 rules that out.
    NoteAscStart(AscStartStamp(kSubmitted, true), 70, kSubmitted - 10);
    EXPECT_EQ(AscStartBlock().histogram[0], 1u);
    EXPECT_EQ(AscStartBlock().by_busy[1].count, 1u);
    EXPECT_EQ(AscStartBlock().total, 0u);
    // Queue 70 is past the per-queue table.
    EXPECT_EQ(AscStartBlock().starts, 1u);
}

TEST(AscStartStats, TheTwoThousandthStartReportsAndTheNextOpensAFreshWindow) {
    AscStartBlock() = {};
    AscStartBlock().gfx_yields = 5;
    // One start short of a report. Even i goes to queue 1 as idle and odd i to queue 2 as busy, so
    // 1,999 starts split into 1,000 and 999, each with a latency of 100 us.
    for (u64 i = 0; i < AscStartStats::kReportEvery - 1; ++i) {
        NoteAscStart(AscStartStamp(kSubmitted, i % 2 == 1), 1 + (i % 2), kSubmitted + 100'000);
    }
    // A copy, not a reference: both child processes below restore the block from it.
    const AscStartStats before = AscStartBlock();
    EXPECT_EQ(before.starts, 1999u);
    EXPECT_THAT(AmdGpu::AscStartLine(before),
                HasSubstr("AscStart: starts=1999 mean_us=100.0 max_us=100.0 gfx_yields=5 "
                          "hist[<50,<200,<500,<1000,<3000,>=3000 us]=0/1999/0/0/0/0"));
    EXPECT_THAT(AmdGpu::AscStartSplitLine(before),
                HasSubstr("AscStartSplit: idle_at_submit n=1000 mean_us=100.0 over_1ms=0 | "
                          "busy_at_submit n=999 mean_us=100.0 over_1ms=0 | per queue "
                          "(starts/mean/busy): q1=1000/100us/busy0 q2=999/100us/busy999"));
    // The 2,000th start prints both lines (in a child whose log admits
    // Info).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child changes its own copy of the block, so the parent stays at 1,999 starts. Exit code
    // 0 needs the start count to be cleared, and the pattern needs the summary line on stderr, so
    // both effects of the report are checked together.
    EXPECT_EXIT(
        {
            setenv("TOVI_GPU_LOG", "info", 1);
            AscStartBlock() = before;
            NoteAscStart(AscStartStamp(kSubmitted, false), 1, kSubmitted + 100'000);
            std::_Exit(AscStartBlock().starts == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "AscStart: starts=2000 mean_us=100.0");
    // The same start is repeated in a second child to look for the split line. The idle count goes
    // from 1,000 to 1,001 because the added start is not busy.
    EXPECT_EXIT(
        {
            setenv("TOVI_GPU_LOG", "info", 1);
            AscStartBlock() = before;
            NoteAscStart(AscStartStamp(kSubmitted, false), 1, kSubmitted + 100'000);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "AscStartSplit: idle_at_submit n=1001 mean_us=100.0");
    // This is the 2,000th start in the parent itself. It clears the whole block, the yields set at
    // the top included, and is not carried over: the following start counts as number 1.
    NoteAscStart(AscStartStamp(kSubmitted, false), 1, kSubmitted + 100'000);
    EXPECT_EQ(AscStartBlock().starts, 0u);
    EXPECT_EQ(AscStartBlock().gfx_yields, 0u);
    NoteAscStart(AscStartStamp(kSubmitted, false), 1, kSubmitted + 100'000);
    EXPECT_EQ(AscStartBlock().starts, 1u);
    EXPECT_EQ(AscStartBlock().by_busy[0].count, 1u);
}

} // namespace
} // namespace asc_start_stats_test
} // namespace test
