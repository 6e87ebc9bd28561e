// The write stamps of a lane probe region: pieces touched, the folded tail
// of a region over 64 MiB, the window extents of the newest and previous
// tick, and the wait census's merged extent lists with their overflow.
#include <gtest/gtest.h>

#include <memory>

#include "video_core/buffer_cache/lane_probe_region.h"

namespace lane_probe_region_test {

namespace {

using VideoCore::LaneExtentList;
using VideoCore::LaneProbeRegion;
using VideoCore::LaneStampContext;

constexpr u64 kBase = 0x10'0000'0000ull;
constexpr u64 kPiece = LaneProbeRegion::kPieceBytes;

u64 TouchedPieces(const LaneProbeRegion& region, std::size_t limit = 256) {
    u64 count = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        count += region.pieces[i].tick != 0 ? 1 : 0;
    }
    return count;
}

TEST(LaneProbeRegion, OneByteAtTheBaseTouchesPieceZeroOnly) {
    auto region = std::make_unique<LaneProbeRegion>(kBase, kBase + 8 * kPiece);
    const LaneStampContext ctx{.stamp_id = 4, .stamp_args = 0x55, .back_flip_seq = 0x12345};
    region->StampWrite(kBase, kBase + 1, 3, 9, ctx);
    EXPECT_EQ(region->pieces[0].tick, 3u);
    EXPECT_EQ(region->pieces[0].stamp, 9u);
    EXPECT_EQ(region->pieces[0].stamp_id, 4u);
    EXPECT_EQ(region->pieces[0].stamp_args, 0x55u);
    EXPECT_EQ(region->pieces[0].flip_seq, 0x2345u);
    EXPECT_EQ(TouchedPieces(*region), 1u);

    // Outside or empty after the clamp: nothing.
    region->StampWrite(kBase - 16, kBase, 5, 1, ctx);
    region->StampWrite(kBase + 8 * kPiece, kBase + 9 * kPiece, 5, 1, ctx);
    region->StampWrite(kBase + 100, kBase + 100, 5, 1, ctx);
    EXPECT_EQ(TouchedPieces(*region), 1u);
    EXPECT_EQ(region->pieces[0].tick, 3u);
    // An older tick changes no owner.
    region->StampWrite(kBase, kBase + 1, 2, 7, ctx);
    EXPECT_EQ(region->pieces[0].stamp, 9u);
}

TEST(LaneProbeRegion, WriteOver257PiecesOfA70MiBRegionEndsInPiece255) {
    const u64 size = 70ull << 20;
    auto region = std::make_unique<LaneProbeRegion>(kBase, kBase + size);
    ASSERT_TRUE(region->Folded());
    const LaneStampContext ctx{.win_extent = true, .wait_census = true};
    region->StampWrite(kBase, kBase + 257 * kPiece, 1, 1, ctx);
    EXPECT_EQ(TouchedPieces(*region), 256u);
    // The folded piece keeps no extents; its census list is overflowed.
    EXPECT_EQ(region->pieces[255].newest.end, 0u);
    EXPECT_TRUE(region->pieces[255].census_newest.Overflowed());
    EXPECT_EQ(region->pieces[254].newest.start, 254 * kPiece);
    EXPECT_EQ(region->pieces[254].newest.end, 255 * kPiece);
    // A write at the region's end lands in piece 255 too.
    region->StampWrite(kBase + size - 4, kBase + size + 4096, 2, 2, ctx);
    EXPECT_EQ(region->pieces[255].tick, 2u);
    EXPECT_EQ(region->pieces[254].tick, 1u);
}

TEST(LaneProbeRegion, WindowExtentsOfTheNewestAndPreviousTick) {
    auto region = std::make_unique<LaneProbeRegion>(kBase, kBase + 4 * kPiece);
    const LaneStampContext ctx{.win_extent = true};
    auto& piece = region->pieces[1];
    region->StampWrite(kBase + kPiece + 0x100, kBase + kPiece + 0x200, 5, 1, ctx);
    region->StampWrite(kBase + kPiece + 0x400, kBase + kPiece + 0x480, 5, 1, ctx); // grows
    EXPECT_EQ(piece.newest.start, kPiece + 0x100);
    EXPECT_EQ(piece.newest.end, kPiece + 0x480);
    region->StampWrite(kBase + kPiece, kBase + kPiece + 0x10, 8, 2, ctx); // newer tick
    EXPECT_EQ(piece.prev_tick, 5u);
    EXPECT_EQ(piece.prev.start, kPiece + 0x100);
    EXPECT_EQ(piece.newest.start, kPiece);
    EXPECT_EQ(piece.newest.end, kPiece + 0x10);
    region->StampWrite(kBase + kPiece, kBase + kPiece + 0x10, 6, 3, ctx); // older tick
    EXPECT_EQ(piece.prev_tick, 6u);
    EXPECT_EQ(piece.tick, 8u);
    EXPECT_EQ(piece.stamp, 2u);
}

TEST(LaneProbeRegion, CensusListsMergeAndOverflowAtTheSeventeenth) {
    auto region = std::make_unique<LaneProbeRegion>(kBase, kBase + 4 * kPiece);
    LaneStampContext ctx{.wait_census = true, .tsc = 100};
    auto& piece = region->pieces[0];
    // Touching extents merge.
    region->StampWrite(kBase, kBase + 0x10, 1, 1, ctx);
    region->StampWrite(kBase + 0x10, kBase + 0x20, 1, 1, ctx);
    ASSERT_EQ(piece.census_newest.count, 1);
    EXPECT_EQ(piece.census_newest.entries[0].end, 0x20u);
    for (u32 i = 1; i < 16; ++i) {
        region->StampWrite(kBase + i * 0x100, kBase + i * 0x100 + 8, 1, 1, ctx);
    }
    EXPECT_EQ(piece.census_newest.count, 16);
    region->StampWrite(kBase + 0x2000, kBase + 0x2008, 1, 1, ctx);
    EXPECT_TRUE(piece.census_newest.Overflowed());
    region->StampWrite(kBase, kBase + 4, 1, 1, ctx); // stays overflowed
    EXPECT_TRUE(piece.census_newest.Overflowed());

    // A newer tick moves the list and its stamp to the previous slot.
    ctx.tsc = 200;
    region->StampWrite(kBase + 0x40, kBase + 0x48, 3, 2, ctx);
    EXPECT_TRUE(piece.census_prev.Overflowed());
    EXPECT_EQ(piece.census_prev_tsc, 100u);
    EXPECT_EQ(piece.census_newest.count, 1);
    EXPECT_EQ(piece.census_newest_tsc, 200u);
    EXPECT_EQ(piece.prev_tick, 1u);
    // A late write of the previous tick goes to the previous list (left
    // alone, it overflowed); one older than that is dropped.
    region->StampWrite(kBase + 0x3000, kBase + 0x3008, 1, 2, ctx);
    region->StampWrite(kBase + 0x3000, kBase + 0x3008, 2, 2, ctx);
    EXPECT_EQ(piece.census_newest.count, 1);
    EXPECT_TRUE(piece.census_prev.Overflowed());
    EXPECT_EQ(piece.tick, 3u);

    // The previous list merges a late write when it has room.
    auto fresh = std::make_unique<LaneProbeRegion>(kBase, kBase + kPiece);
    fresh->StampWrite(kBase, kBase + 8, 4, 1, ctx);
    fresh->StampWrite(kBase + 0x80, kBase + 0x88, 6, 1, ctx);
    fresh->StampWrite(kBase + 0x100, kBase + 0x108, 4, 1, ctx);
    ASSERT_EQ(fresh->pieces[0].census_prev.count, 2);
    EXPECT_EQ(fresh->pieces[0].census_prev.entries[1].start, 0x100u);
    EXPECT_EQ(fresh->pieces[0].census_newest.count, 1);
}

TEST(LaneExtentList, MergeRules) {
    LaneExtentList list;
    list.Merge({10, 20});
    list.Merge({30, 40});
    list.Merge({15, 35}); // overlaps the first: grows it
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.entries[0].start, 10u);
    EXPECT_EQ(list.entries[0].end, 35u);
    list.Merge({5, 10}); // touches the first
    EXPECT_EQ(list.entries[0].start, 5u);
    EXPECT_EQ(list.count, 2);
}

} // namespace

} // namespace lane_probe_region_test
