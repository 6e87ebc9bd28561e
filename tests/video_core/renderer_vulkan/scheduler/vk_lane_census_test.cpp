// The async-compute lane's segment, copy and wait censuses fed with
// segments, copies and batch closes on an injected time-stamp counter: their
// lines come once the counter has moved past 17,499,999,999 cycles, never by
// waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"

namespace vk_lane_census_test {
namespace {

using Vulkan::LaneCensus;

u64 g_census_tsc = 1'000;

class LaneCensusLines : public testing::Test {
protected:
    void SetUp() override {
        g_census_tsc = 1'000;
        LaneCensus::now_tsc = [] { return g_census_tsc; };
        VideoCore::g_lprobe_all_c = {};
        VideoCore::g_lprobe_n = 0;
        VideoCore::g_s15_size_hist = {};
        VideoCore::g_lane_ext_saved = 0;
        VideoCore::g_lc_super_c = {};
        VideoCore::g_lane_war_exact = 0;
        VideoCore::g_lane_war_tsc = 0;
        VideoCore::g_lc_hit_exact = 0;
        VideoCore::g_lc_hit_tsc = 0;
        VideoCore::g_frame_end_n = 0;
        VideoCore::g_frame_end_ticks = {};
        VideoCore::g_frame_label_hits = 0;
    }
    void TearDown() override {
        LaneCensus::now_tsc = &Common::FencedRDTSC;
    }
};

using Lines = std::vector<std::string>;

// A segment whose dependency has completed is in the ring but not held; the
// line comes only after more than 17,499,999,999 cycles; reasons print by
// count, ties lower reason first.
TEST_F(LaneCensusLines, SegmentCensusLine) {
    LaneCensus census{false};
    EXPECT_EQ(census.Segment(10, 1, 271, (1ull << 56) | 0x1234, 7, 12), Lines{});
    EXPECT_EQ(census.Segment(5, 2, 3, 0, 7, 12), Lines{}); // completed
    EXPECT_EQ(census.Segment(9, 3, 3, 0, 7, 12), Lines{});
    EXPECT_EQ(census.Segment(20, 4, 320, 0, 7, 12), Lines{});
    VideoCore::g_lprobe_all_c[15] = 4;
    VideoCore::g_lprobe_n = 9;
    g_census_tsc += LaneCensus::kReportCycles;
    EXPECT_EQ(census.Segment(1, 5, 0, 0, 7, 12), Lines{});
    g_census_tsc += 1;
    EXPECT_EQ(census.Segment(1, 6, 0, 0, 7, 12),
              Lines{"q26 LaneSegCensus (~5 s): segments 6 waiting on an unfinished main batch 3 "
                    "(mean 6.00 batches behind) | by site: [raw k3 1] [war s15 1] [label 1] | "
                    "probe ReadAll by site: s15=4 | probes 9"});
    EXPECT_EQ(VideoCore::g_lprobe_all_c[15], 0u);
    // The next window starts from zero.
    g_census_tsc += LaneCensus::kReportCycles + 1;
    EXPECT_EQ(census.Segment(8, 7, 400, 0, 7, 12),
              Lines{"q26 LaneSegCensus (~5 s): segments 1 waiting on an unfinished main batch 1 "
                    "(mean 1.00 batches behind) | by site: [other 1] | probe ReadAll by site: | "
                    "probes 9"});
}

// Each reason range in its own form; reasons above 322 and negative ones
// share the last entry.
TEST_F(LaneCensusLines, ReasonForms) {
    struct Case {
        s32 reason;
        const char* text;
    };
    const Case cases[] = {
        {0, " [raw k0 1]"},     {255, " [raw k255 1]"}, {256, " [war s0 1]"}, {319, " [war s63 1]"},
        {320, " [label 1]"},    {321, " [gds 1]"},      {322, " [carry 1]"},  {323, " [other 1]"},
        {100000, " [other 1]"}, {-5, " [other 1]"},
    };
    for (const Case& c : cases) {
        LaneCensus census{false};
        g_census_tsc += LaneCensus::kReportCycles + 1;
        const Lines lines = census.Segment(2, 1, c.reason, 0, 1, 3);
        ASSERT_EQ(lines.size(), 1u) << c.reason;
        EXPECT_NE(lines[0].find(std::string{"| by site:"} + c.text + " |"), std::string::npos)
            << c.reason << ": " << lines[0];
    }
}

// Copies count the segments queued ahead (above the async-compute tick known
// complete, up to the copy's tick) and are held by the one with the highest
// main dependency; a copy behind nothing is a copy with zero ahead.
TEST_F(LaneCensusLines, CopyCensusLines) {
    LaneCensus census{false, 0x248000000ull, 2};
    census.Segment(10, 1, 271, (2ull << 56) | 0xABCDEF, 0, 12);
    census.Segment(3, 2, 7, 0, 100, 12);
    census.Segment(12, 3, 300, 0x5000, 100, 12);
    EXPECT_EQ(census.Copy(3, 1, 8), Lines{});
    EXPECT_EQ(census.Copy(2, 0, 8), Lines{});
    EXPECT_EQ(census.Copy(0, 0, 8), Lines{});
    EXPECT_EQ(census.Copy(3, 0, 12), Lines{}); // all dependencies complete
    VideoCore::g_s15_size_hist = {1, 2, 3, 4, 5, 6, 7, 8};
    VideoCore::g_lane_ext_saved = 5;
    VideoCore::g_lc_super_c = {3, 4, 5};
    g_census_tsc += LaneCensus::kReportCycles + 1;
    EXPECT_EQ(
        census.Copy(0, 0, 8),
        (Lines{"q33 LaneCopyCensus (~5 s): lane fault copies 5 held behind an unfinished main "
               "batch 2 (mean 3.00 batches behind) | lane segments queued ahead 1.4 per copy | "
               "holding site: [war s15 1] [war s44 1]",
               "q34 holding draws: [s15 000000abcdef 1] [s44 000000005000 1] | s15 stamps over a "
               "probe by size <64K/256K/1M/4M/12M/32M/128M/more 1/2/3/4/5/6/7/8",
               "q35 H5 s15 by group and flips 0/1/2/3+: held copies unk:0/0/1/0 same:0/0/0/0 "
               "other:0/0/0/0 | waiting segments unk:0/0/1/0 same:0/0/0/0 other:0/0/0/0 | q38 "
               "window reads lowered by the extent check 5",
               "q39 LaneProducerSuper (~5 s): 4 MiB blocks skipped 3 | verify compares 4 "
               "mismatches 5 (mode 2)"}));
    EXPECT_EQ(VideoCore::g_s15_size_hist, (std::array<u64, 8>{}));
    EXPECT_EQ(VideoCore::g_lane_ext_saved, 0u);
    EXPECT_EQ(VideoCore::g_lc_super_c, (std::array<u64, 3>{0, 0, 5}));
    g_census_tsc += LaneCensus::kReportCycles + 1;
    const Lines next = census.Copy(0, 0, 8);
    ASSERT_EQ(next.size(), 4u);
    EXPECT_EQ(next[0], "q33 LaneCopyCensus (~5 s): lane fault copies 1 held behind an unfinished "
                       "main batch 0 (mean 0.00 batches behind) | lane segments queued ahead 0.0 "
                       "per copy | holding site:");
    EXPECT_EQ(next[1], "q34 holding draws: | s15 stamps over a probe by size "
                       "<64K/256K/1M/4M/12M/32M/128M/more 0/0/0/0/0/0/0/0");
}

// Batches closed every 7,000,000 cycles (2 ms at 3.5 GHz): an access a
// quarter into its batch, one recorded while an earlier batch was open and
// one without a capture time, resolved once the waited batch is closed.
TEST_F(LaneCensusLines, WaitCensusLine) {
    LaneCensus census{true};
    constexpr u64 kBatch = 7'000'000;
    for (u64 t = 1; t <= 10; ++t) {
        census.NoteFlush(t, t * kBatch);
    }
    VideoCore::g_lane_war_exact = 1;
    VideoCore::g_lane_war_tsc = 9 * kBatch + kBatch / 4;
    census.Capture(2, 271);
    census.Segment(10, 1, 271, 0x77, 5, 10);
    VideoCore::g_lc_hit_exact = 8;
    VideoCore::g_lc_hit_tsc = 8 * kBatch + kBatch / 2;
    census.Capture(0, 5);
    census.Segment(10, 2, 5, 1, 5, 10);
    census.Capture(3, 321);
    census.Segment(10, 3, 321, 0, 5, 10);
    EXPECT_EQ(census.PendingWaits(), 3u);
    g_census_tsc += LaneCensus::kReportCycles + 1;
    const Lines lines = census.Segment(0, 4, 0, 0, 10, 11);
    EXPECT_EQ(census.PendingWaits(), 0u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "q26 LaneSegCensus (~5 s): segments 4 waiting on an unfinished main batch "
                        "3 (mean 5.00 batches behind) | by site: [raw k5 1] [war s15 1] [gds 1] "
                        "| probe ReadAll by site: | probes 0");
    EXPECT_EQ(
        lines[1],
        "q59 LaneWaitCensus (~5 s): waiting segments resolved 3 (dropped 0) | frame age vs the "
        "back's flips (0 seen): >=2 frames old 0 previous frame 0 current frame 0 unknown 3 | "
        "overlap: war exact 1 / war window, no byte overlap 0 / war older-tick floor 0 / war "
        "ReadAll floor 0 / war new or re-based probe 0 / war list overflow 0 / war grown probe 0 "
        "/ raw note 1 / raw coarse 0 / label fallback 0 / gds 1 / other 0 / unknown 0 | access "
        "position in its batch (record time) <25% 0 25-50% 1 50-75% 0 >=75% 0 earlier batch 1 "
        "unknown 1 | record time from the access to the waited batch's close 2.250 ms mean | "
        "real (byte / note overlap) 2 of which current frame and >=75% into its batch 0 | real "
        "by position <25% 0 25-50% 1 50-75% 0 >=75% 0 earlier batch 1 unknown 0 | label "
        "0x248000000 writes 0 | top (site, pipeline): [raw k5 00000001 1] [war s15 00000077 1] "
        "[gds 1]");
}

// Frame age against the last two frame ends, and the access position for
// captures at several points of the waited batch (one at a time, each
// resolved and reported).
TEST_F(LaneCensusLines, WaitAgeAndPosition) {
    struct Case {
        u64 dependency;
        u64 capture; // in hundredths of a batch, from the close of batch 0
        bool close_previous;
        const char* age;
        const char* position;
    };
    const Case cases[] = {
        {10, 910, true, "current frame 1", "<25% 1 25-50% 0"},
        {10, 960, true, "current frame 1", "50-75% 1 >=75% 0"},
        {10, 990, true, "current frame 1", ">=75% 1 earlier"},
        {10, 950, false, "current frame 1", "earlier batch 0 unknown 1"},
        {10, 1010, true, "current frame 1", "earlier batch 0 unknown 1"}, // closed before
        {4, 350, true, ">=2 frames old 1", "50-75% 1"},
        {7, 650, true, "previous frame 1", "50-75% 1"},
    };
    for (const Case& c : cases) {
        LaneCensus census{true};
        constexpr u64 kBatch = 100;
        for (u64 t = 1; t <= 10; ++t) {
            if (c.close_previous || t != c.dependency - 1) {
                census.NoteFlush(t, t * kBatch);
            }
        }
        VideoCore::g_frame_end_n = 6;
        VideoCore::g_frame_end_ticks = {4, 7, 2, 3}; // two back: 4, last: 7
        VideoCore::g_lc_hit_exact = 1;
        VideoCore::g_lc_hit_tsc = c.capture;
        census.Capture(1, 3);
        census.Segment(c.dependency, 1, 3, 0, 0, c.dependency);
        g_census_tsc += LaneCensus::kReportCycles + 1;
        const Lines lines = census.Segment(0, 2, 0, 0, 20, 20);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find(c.age), std::string::npos) << c.capture << ": " << lines[1];
        EXPECT_NE(lines[1].find(c.position), std::string::npos) << c.capture << ": " << lines[1];
    }
}

// With 2048 unresolved waits queued, further waits are dropped and counted;
// none is overwritten and all resolve once their batch is closed.
TEST_F(LaneCensusLines, WaitQueueFullDrops) {
    LaneCensus census{true};
    for (u64 i = 0; i < LaneCensus::kWaitSlots + 3; ++i) {
        census.Segment(100, i + 1, 7, i, 0, 50);
    }
    EXPECT_EQ(census.PendingWaits(), LaneCensus::kWaitSlots);
    EXPECT_EQ(census.DroppedWaits(), 3u);
    g_census_tsc += LaneCensus::kReportCycles + 1;
    const Lines lines = census.Segment(0, 5000, 0, 0, 100, 101);
    EXPECT_EQ(census.PendingWaits(), 0u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("resolved 2048 (dropped 3)"), std::string::npos) << lines[1];
}

} // namespace
} // namespace vk_lane_census_test
