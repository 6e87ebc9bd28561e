// The write stamps of a lane probe: windows touched, the folded window 255
// of a probe over 64 MiB, the extent of the newest tick and the older tick,
// and the wait census's merged sub-range lists with their overflow.
#include <gtest/gtest.h>

#include <memory>

#include "core/startup_switches.h"
#include "video_core/buffer_cache/lanes/lane_war.h"

namespace lane_stamp_test {
namespace {

using VideoCore::LaneProbeRegion;
using VideoCore::LaneStampContext;

constexpr u64 kBase = 0x10'0000'0000ull;
constexpr u64 kWindow = VideoCore::kLaneWindowBytes;

// A zeroed probe over [kBase, kBase + size) (the probe is large: on the heap).
std::unique_ptr<LaneProbeRegion> MakeProbe(u64 size) {
    auto probe = std::make_unique<LaneProbeRegion>();
    probe->lo = kBase;
    probe->hi = kBase + size;
    return probe;
}

u64 TouchedWindows(const LaneProbeRegion& probe) {
    u64 count = 0;
    for (const u64 tick : probe.win_tick) {
        count += tick != 0 ? 1 : 0;
    }
    return count;
}

TEST(LaneStamp, OneByteAtTheBaseTouchesWindowZeroOnly) {
    auto probe = MakeProbe(8 * kWindow);
    const LaneStampContext ctx{.stamp_id = 4, .stamp_args = 0x55, .flip_seq = 0x2345};
    probe->StampWrite(kBase, kBase + 1, 3, 9, ctx);
    EXPECT_EQ(probe->win_tick[0], 3u);
    EXPECT_EQ(probe->win_site[0], 9u);
    EXPECT_EQ(probe->win_stamp_id[0], 4u);
    EXPECT_EQ(probe->win_stamp_args[0], 0x55u);
    EXPECT_EQ(probe->win_flip[0], 0x2345u);
    EXPECT_EQ(TouchedWindows(*probe), 1u);

    // Outside the probe or empty: nothing.
    probe->StampWrite(kBase - 16, kBase, 5, 1, ctx);
    probe->StampWrite(kBase + 8 * kWindow, kBase + 9 * kWindow, 5, 1, ctx);
    probe->StampWrite(kBase + 100, kBase + 100, 5, 1, ctx);
    probe->StampWrite(kBase + 200, kBase + 100, 5, 1, ctx);
    EXPECT_EQ(TouchedWindows(*probe), 1u);
    EXPECT_EQ(probe->win_tick[0], 3u);
    // An older tick changes no owner.
    probe->StampWrite(kBase, kBase + 1, 2, 7, ctx);
    EXPECT_EQ(probe->win_site[0], 9u);
    EXPECT_EQ(probe->win_tick[0], 3u);
    // A write over the probe's last byte lands in its last window only.
    probe->StampWrite(kBase + 8 * kWindow - 1, ~u64{0}, 4, 1, ctx);
    EXPECT_EQ(probe->win_tick[7], 4u);
    EXPECT_EQ(TouchedWindows(*probe), 2u);
}

TEST(LaneStamp, WriteOver257WindowsOfA70MiBProbeEndsInWindow255) {
    const u64 size = 70ull << 20;
    auto probe = MakeProbe(size);
    const LaneStampContext ctx{.win_extent = true, .wait_census = true};
    probe->StampWrite(kBase, kBase + 257 * kWindow, 1, 1, ctx);
    EXPECT_EQ(TouchedWindows(*probe), 256u);
    // The folded window keeps no extent; its census list is overflowed.
    EXPECT_EQ(probe->ext_hi[255], 0u);
    EXPECT_EQ(probe->cur_count[255], LaneProbeRegion::kRangesOverflowed);
    // Extents are relative to their window.
    EXPECT_EQ(probe->ext_lo[254], 0u);
    EXPECT_EQ(probe->ext_hi[254], kWindow);
    ASSERT_EQ(probe->cur_count[254], 1u);
    EXPECT_EQ(probe->cur_ranges[254][0].hi, kWindow);
    // A write at the probe's end (and beyond it) lands in window 255 too.
    probe->StampWrite(kBase + size - 4, kBase + size + 4096, 2, 2, ctx);
    EXPECT_EQ(probe->win_tick[255], 2u);
    EXPECT_EQ(probe->win_tick[254], 1u);
    EXPECT_EQ(probe->ext_hi[255], 0u);
}

TEST(LaneStamp, ExtentOfTheNewestTickAndTheOlderTick) {
    auto probe = MakeProbe(4 * kWindow);
    const LaneStampContext ctx{.win_extent = true};
    const u64 window = kBase + kWindow;
    probe->StampWrite(window + 0x100, window + 0x200, 5, 1, ctx);
    probe->StampWrite(window + 0x400, window + 0x480, 5, 1, ctx); // same tick: grows
    EXPECT_EQ(probe->ext_lo[1], 0x100u);
    EXPECT_EQ(probe->ext_hi[1], 0x480u);
    EXPECT_EQ(probe->win_older_tick[1], 0u);
    probe->StampWrite(window, window + 0x10, 8, 2, ctx); // newer tick
    EXPECT_EQ(probe->win_older_tick[1], 5u);
    EXPECT_EQ(probe->ext_lo[1], 0u);
    EXPECT_EQ(probe->ext_hi[1], 0x10u);
    probe->StampWrite(window, window + 0x10, 6, 3, ctx); // late stamp of an older tick
    EXPECT_EQ(probe->win_older_tick[1], 6u);
    probe->StampWrite(window, window + 0x10, 4, 3, ctx); // older still: kept
    EXPECT_EQ(probe->win_older_tick[1], 6u);
    EXPECT_EQ(probe->win_tick[1], 8u);
    EXPECT_EQ(probe->win_site[1], 2u);
    EXPECT_EQ(probe->ext_hi[1], 0x10u);
    // Without the census the census fields stay untouched.
    EXPECT_EQ(probe->prev_tick[1], 0u);
    EXPECT_EQ(probe->cur_count[1], 0u);
}

TEST(LaneStamp, CensusListsMergeAndOverflowAtTheSeventeenth) {
    auto probe = MakeProbe(4 * kWindow);
    LaneStampContext ctx{.wait_census = true, .tsc = 100};
    // Touching extents merge.
    probe->StampWrite(kBase, kBase + 0x10, 1, 1, ctx);
    probe->StampWrite(kBase + 0x10, kBase + 0x20, 1, 1, ctx);
    ASSERT_EQ(probe->cur_count[0], 1u);
    EXPECT_EQ(probe->cur_ranges[0][0].hi, 0x20u);
    EXPECT_EQ(probe->cur_tsc[0], 100u);
    for (u32 i = 1; i < 16; ++i) {
        probe->StampWrite(kBase + i * 0x100, kBase + i * 0x100 + 8, 1, 1, ctx);
    }
    EXPECT_EQ(probe->cur_count[0], 16u);
    probe->StampWrite(kBase + 0x2000, kBase + 0x2008, 1, 1, ctx);
    EXPECT_EQ(probe->cur_count[0], LaneProbeRegion::kRangesOverflowed);
    probe->StampWrite(kBase, kBase + 4, 1, 1, ctx); // stays overflowed
    EXPECT_EQ(probe->cur_count[0], LaneProbeRegion::kRangesOverflowed);

    // A newer tick moves the list, its time stamp and the tick to the
    // previous slots.
    ctx.tsc = 200;
    probe->StampWrite(kBase + 0x40, kBase + 0x48, 3, 2, ctx);
    EXPECT_EQ(probe->prev_count[0], LaneProbeRegion::kRangesOverflowed);
    EXPECT_EQ(probe->prev_tsc[0], 100u);
    EXPECT_EQ(probe->prev_tick[0], 1u);
    ASSERT_EQ(probe->cur_count[0], 1u);
    EXPECT_EQ(probe->cur_ranges[0][0].lo, 0x40u);
    EXPECT_EQ(probe->cur_tsc[0], 200u);
    // A late write of the previous tick goes to the previous list (left
    // alone: it overflowed); one of neither tick is dropped.
    probe->StampWrite(kBase + 0x3000, kBase + 0x3008, 1, 2, ctx);
    probe->StampWrite(kBase + 0x3000, kBase + 0x3008, 2, 2, ctx);
    EXPECT_EQ(probe->cur_count[0], 1u);
    EXPECT_EQ(probe->prev_count[0], LaneProbeRegion::kRangesOverflowed);
    EXPECT_EQ(probe->win_tick[0], 3u);

    // The previous list merges a late write when it has room.
    auto fresh = MakeProbe(kWindow);
    fresh->StampWrite(kBase, kBase + 8, 4, 1, ctx);
    fresh->StampWrite(kBase + 0x80, kBase + 0x88, 6, 1, ctx);
    fresh->StampWrite(kBase + 0x100, kBase + 0x108, 4, 1, ctx);
    ASSERT_EQ(fresh->prev_count[0], 2u);
    EXPECT_EQ(fresh->prev_ranges[0][1].lo, 0x100u);
    EXPECT_EQ(fresh->cur_count[0], 1u);
}

TEST(LaneStamp, MergeRules) {
    using Range = LaneProbeRegion::SubRange;
    struct Case {
        const char* name;
        Range range;
        u8 count;
        Range first;
    };
    // Applied in order to a list that starts as {10, 20}, {30, 40}.
    const Case cases[] = {
        {"overlaps the first: grows it", {15, 35}, 2, {10, 35}},
        {"touches the first from below", {5, 10}, 2, {5, 35}},
        {"inside the first: no change", {6, 7}, 2, {5, 35}},
        {"disjoint: appended", {50, 60}, 3, {5, 35}},
    };
    std::array<Range, LaneProbeRegion::kRanges> list{};
    u8 count = 0;
    LaneProbeRegion::MergeRange(list, count, {10, 20});
    LaneProbeRegion::MergeRange(list, count, {30, 40});
    for (const Case& c : cases) {
        LaneProbeRegion::MergeRange(list, count, c.range);
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(list[0].lo, c.first.lo) << c.name;
        EXPECT_EQ(list[0].hi, c.first.hi) << c.name;
    }
    EXPECT_EQ(list[2].lo, 50u);

    // A count beyond the overflow mark reads no entry and stays overflowed.
    u8 corrupt = 200;
    LaneProbeRegion::MergeRange(list, corrupt, {1, 2});
    EXPECT_EQ(corrupt, LaneProbeRegion::kRangesOverflowed);
}

// Without a context the stamp takes the process's switches and stamp
// identity.
TEST(LaneStamp, CurrentContextReadsTheProcessValues) {
    const bool extent = VideoCore::g_lane_win_extent;
    const bool census = VideoCore::g_lane_wait_census;
    const u64 id = VideoCore::g_lane_stamp_id;
    const u64 args = VideoCore::g_lane_stamp_args;
    const u16 flip = VideoCore::g_back_flip_seq;
    VideoCore::g_lane_win_extent = true;
    VideoCore::g_lane_wait_census = true;
    VideoCore::g_lane_stamp_id = 0x77;
    VideoCore::g_lane_stamp_args = 0x88;
    VideoCore::g_back_flip_seq = 12;

    auto probe = MakeProbe(kWindow);
    probe->StampWrite(kBase + 0x20, kBase + 0x30, 5, 24);
    EXPECT_EQ(probe->win_site[0], 24u);
    EXPECT_EQ(probe->win_stamp_id[0], 0x77u);
    EXPECT_EQ(probe->win_stamp_args[0], 0x88u);
    EXPECT_EQ(probe->win_flip[0], 12u);
    EXPECT_EQ(probe->ext_lo[0], 0x20u);
    EXPECT_EQ(probe->cur_count[0], 1u);
    EXPECT_NE(probe->cur_tsc[0], 0u);

    VideoCore::g_lane_win_extent = extent;
    VideoCore::g_lane_wait_census = census;
    VideoCore::g_lane_stamp_id = id;
    VideoCore::g_lane_stamp_args = args;
    VideoCore::g_back_flip_seq = flip;
}

} // namespace
} // namespace lane_stamp_test
