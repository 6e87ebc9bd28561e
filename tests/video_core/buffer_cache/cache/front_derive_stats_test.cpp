// The vertex binding's statistics: the front-derive window's cadence, its
// line and its mismatch limit, and the repeat statistics of merged ranges.
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/cache/front_derive_stats.h"

namespace test {
namespace front_derive_stats_test {
namespace {

using VideoCore::FrontDeriveWindow;
using VideoCore::VertexRepeatStats;

u64 g_now = 0;
u64 Now() {
    return g_now;
}

class FrontDeriveStats : public ::testing::Test {
protected:
    void SetUp() override {
        FrontDeriveWindow::now_ns = &Now;
        g_now = 1'000'000'000;
    }
    void TearDown() override {
        FrontDeriveWindow::now_ns = nullptr;
    }
};

TEST_F(FrontDeriveStats, TheFirstCheckOpensTheWindowAndTenSecondsLaterOnePrints) {
    FrontDeriveWindow window;
    // 4096 draws of a 16 + 2 x 32 + 16-byte record, their ids changing
    // every other draw.
    for (u64 n = 1; n <= 4096; ++n) {
        ASSERT_FALSE(window.NoteDraw(1, 96, (n + 1) / 2)) << n;
    }
    // Nine seconds on: the next check is still inside the window.
    g_now += 9'000'000'000ull;
    for (u64 n = 4097; n <= 8192; ++n) {
        ASSERT_FALSE(window.NoteDraw(1, 96, (n + 1) / 2)) << n;
    }
    g_now += 1'500'000'000ull;
    for (u64 n = 8193; n < 12288; ++n) {
        ASSERT_FALSE(window.NoteDraw(1, 96, (n + 1) / 2)) << n;
    }
    window.NoteReused();
    window.NoteCheck();
    window.NoteMismatch();
    const auto line = window.NoteDraw(1, 96, 6144);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "FrontDerive: mode=1 draws=12288 shipped=6144 reused=1 verify_checks=1 "
                     "mismatches=1 mismatches_total=1 block_bytes_per_draw=96 window_s=10.5");
    // The new window starts empty, but for the mismatch total.
    EXPECT_EQ(window.Draws(), 0u);
    EXPECT_EQ(window.Mismatches(), 0u);
    EXPECT_EQ(window.MismatchesTotal(), 1u);
    g_now += 2'000'000'000ull;
    EXPECT_EQ(window.NoteDraw(2, 16, 6144), std::nullopt);
    EXPECT_EQ(window.FinalLine(2),
              "FrontDerive: mode=2 draws=1 shipped=0 reused=0 verify_checks=0 mismatches=0 "
              "mismatches_total=1 block_bytes_per_draw=16 window_s=2.0");
    // Nothing counted since: no line at the end.
    EXPECT_EQ(window.FinalLine(2), "");
}

TEST_F(FrontDeriveStats, AShortRunPrintsItsWindowAtTheEnd) {
    FrontDeriveWindow window;
    EXPECT_EQ(window.FinalLine(1), "");
    for (u64 n = 0; n < 10; ++n) {
        window.NoteDraw(1, 48, 3);
    }
    EXPECT_EQ(window.FinalLine(1),
              "FrontDerive: mode=1 draws=10 shipped=1 reused=0 verify_checks=0 mismatches=0 "
              "mismatches_total=0 block_bytes_per_draw=48 window_s=0.0");
}

TEST_F(FrontDeriveStats, OnlyTheFirstSixteenMismatchesAreLogged) {
    FrontDeriveWindow window;
    for (u64 n = 1; n <= 20; ++n) {
        EXPECT_EQ(window.NoteMismatch(), n <= 16) << n;
    }
    EXPECT_EQ(window.MismatchesTotal(), 20u);
    EXPECT_EQ(VideoCore::FrontDeriveMismatchText("merged ranges", 1, 3, 2, 7, 3, 1),
              "FrontDerive mismatch: merged ranges 1 (front block: 3 attributes, 2 ranges, "
              "desc_id 7; back derivation: 3 attributes, 1 ranges)");
}

TEST(VertexRepeats, EqualListsCountAsRepeatsAndTheLineComesEvery2To18Draws) {
    using R = VertexRepeatStats::Range;
    VertexRepeatStats stats;
    const std::vector<R> one{{0x1000, 0x1648}};
    const std::vector<R> two{{0x1000, 0x2000}, {0x2001, 0x3000}};
    const std::vector<R> moved{{0x1000, 0x2000}, {0x2001, 0x3008}};
    struct Step {
        std::vector<R> ranges;
        u64 same;
    };
    const Step steps[] = {
        {one, 0},   // the first draw has no previous list
        {one, 1},   // equal
        {two, 1},   // another count
        {two, 2},   // equal
        {moved, 2}, // an end differs
        {{}, 2},    // no ranges: not counted with ranges
        {{}, 2},    // nor as a repeat
        {two, 2},   // after an empty list
    };
    for (const Step& step : steps) {
        EXPECT_FALSE(stats.Note(step.ranges));
        EXPECT_EQ(stats.SameAsPrevious(), step.same);
    }
    EXPECT_EQ(stats.Draws(), 8u);
    EXPECT_EQ(stats.WithRanges(), 6u);
    EXPECT_EQ(stats.TotalRanges(), 10u);
    EXPECT_EQ(stats.Line(),
              "VB_REPEAT_STATS: draws 8 with_ranges 6 same_as_previous 2 (33.3%) ranges/draw 1.25");
    std::optional<std::string> line;
    for (u64 n = 9; n <= VertexRepeatStats::kLogEvery; ++n) {
        line = stats.Note(one);
        if (n < VertexRepeatStats::kLogEvery) {
            ASSERT_FALSE(line) << n;
        }
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("VB_REPEAT_STATS: draws 262144 with_ranges 262142 ", 0), 0u) << *line;
    EXPECT_EQ(VertexRepeatStats{}.Line(), "");
}

} // namespace
} // namespace front_derive_stats_test
} // namespace test
