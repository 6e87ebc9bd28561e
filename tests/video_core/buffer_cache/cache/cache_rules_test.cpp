// The buffer cache's pure rules: the collection trigger, the big-grow size,
// the readback lane layout, the least-recently-used list, and the switch
// table read once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/lru_cache.h"
#include "video_core/amdgpu/diagnostics/mtb_conflict.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/amdgpu/defs/registers.h"

namespace cache_rules_test {
namespace {

using VideoCore::BigGrowInputs;
using VideoCore::ReadbackLane;

// Both units are 64-bit, so products such as 16 * kGiB do not wrap at 32 bits.
constexpr u64 kMiB = 1ull << 20;
constexpr u64 kGiB = 1ull << 30;

TEST(CollectionTrigger, FromTheBudget) {
    // The expected value is the budget less six tenths of it, with integer division: 8589934592 -
    // 51539607552 / 10 = 8589934592 - 5153960755 = 3435973837.
    EXPECT_EQ(VideoCore::CollectionTrigger(8 * kGiB), 3435973837ull);
    // The part taken off stops growing at 8 GiB: a 16 GiB budget loses 4.8 GiB, not 9.6, which
    // leaves 11.2 GiB.
    EXPECT_EQ(VideoCore::CollectionTrigger(16 * kGiB), 16 * kGiB - 6 * 8 * kGiB / 10);
    // The trigger has a floor of 1 GiB, which also serves when no budget is known. A 2 GiB budget
    // would give 0.8 GiB and is raised to the floor.
    EXPECT_EQ(VideoCore::CollectionTrigger(std::nullopt), kGiB);
    EXPECT_EQ(VideoCore::CollectionTrigger(kGiB / 2), kGiB);
    EXPECT_EQ(VideoCore::CollectionTrigger(2 * kGiB), kGiB);
}

struct GrowCase {
    const char* name;
    // The rows fill this by position, so the order of the fields in BigGrowInputs must match the
    // column list above the table.
    BigGrowInputs in;
    // Expected size in bytes. It is 0 when the switch is off, and also when a card below the
    // minimum has no tiers to fall back on.
    u64 size;
};

// enabled, heap, sim VRAM, minimum, tiers, RAM, max allocation, sim max.
const GrowCase kGrowCases[] = {
    {"off", {false, 16 * kGiB, 0, 11264 * kMiB, true, 0, 8 * kGiB, 0}, 0},
    {"big card", {true, 16 * kGiB, 0, 11264 * kMiB, true, 0, 8 * kGiB, 0}, 0xF0000000ull},
    {"big card, little RAM",
     {true, 16 * kGiB, 0, 11264 * kMiB, true, 16 * kGiB, 8 * kGiB, 0},
     0xC0000000ull},
    {"big card, little RAM, no tiers",
     {true, 16 * kGiB, 0, 11264 * kMiB, false, 16 * kGiB, 8 * kGiB, 0},
     0xF0000000ull},
    {"small card", {true, 6 * kGiB, 0, 11264 * kMiB, true, 0, 8 * kGiB, 0}, 0xB0000000ull},
    {"8 GiB card", {true, 8 * kGiB, 0, 11264 * kMiB, true, 0, 8 * kGiB, 0}, 0xC0000000ull},
    {"simulated 6 GiB",
     {true, 16 * kGiB, 6 * kGiB, 11264 * kMiB, true, 0, 8 * kGiB, 0},
     0xB0000000ull},
    {"small card without tiers", {true, 6 * kGiB, 0, 11264 * kMiB, false, 0, 8 * kGiB, 0}, 0},
    {"allocation limit 3 GiB",
     {true, 16 * kGiB, 0, 11264 * kMiB, true, 0, 3 * kGiB, 0},
     0xB0000000ull},
    {"simulated limit 2 GiB",
     {true, 16 * kGiB, 0, 11264 * kMiB, true, 0, 8 * kGiB, 2048 * kMiB},
     0xC0000000ull},
    {"limit without tiers", {true, 16 * kGiB, 0, 11264 * kMiB, false, 0, 2 * kGiB, 0}, 0},
};

// The results step down from 0xF0000000 (3840 MiB) through 0xC0000000 (3072 MiB) to 0xB0000000
// (2816 MiB). With an 11264 MiB minimum and tiers on, an 8 GiB heap gets the middle size and a 6
// GiB heap the smallest. A non-zero simulated VRAM replaces the heap: 6 GiB simulated on a 16 GiB
// card gives the 6 GiB answer. A RAM of 0 does not lower the size, while 16 GiB of RAM does, but
// only with tiers on.
TEST(BigGrowSize, Table) {
    for (const GrowCase& c : kGrowCases) {
        // EXPECT does not end the test, so the remaining rows still run after a failure, and the
        // name tells which row it was.
        EXPECT_EQ(VideoCore::BigGrowSize(c.in), c.size) << c.name;
    }
}

struct LayoutCase {
    const char* name;
    bool has_queue, shareable, retry, fast_lane;
    // A character, not a number: '0' is a non-zero char, so testing it as a bool would not turn
    // the pre-batch off.
    char prebatch;
    bool offload;
    ReadbackLane lane0, lane1;
    bool arena;
    // Only the number of lines in the layout is compared, not their text.
    size_t lines;
};

// With a shareable queue, the fast lane and a pre-batch, lane 0 is the graphics lane and the
// readback queue moves to lane 1. If sharing or the pre-batch is missing, the readback queue takes
// lane 0 and lane 1 stays empty. Without a queue, the graphics lane remains only while offload is
// on.
const LayoutCase kLayoutCases[] = {
    {"fast lane", true, true, false, true, '1', true, ReadbackLane::Graphics,
     ReadbackLane::Readback, false, 1},
    {"fast lane with retry", true, true, true, true, '1', true, ReadbackLane::Graphics,
     ReadbackLane::Readback, true, 2},
    {"prebatch 0", true, true, false, true, '0', true, ReadbackLane::Readback, ReadbackLane::None,
     false, 0},
    {"no queue, prebatch", false, false, false, false, '2', true, ReadbackLane::Graphics,
     ReadbackLane::None, false, 1},
    {"no queue, offload off", false, false, false, false, '2', false, ReadbackLane::None,
     ReadbackLane::None, false, 0},
    {"not shareable", true, false, false, true, '1', true, ReadbackLane::Readback,
     ReadbackLane::None, false, 0},
};

TEST(ReadbackLayout, Table) {
    for (const LayoutCase& c : kLayoutCases) {
        const auto layout = VideoCore::ChooseReadbackLayout(c.has_queue, c.shareable, c.retry,
                                                            c.fast_lane, c.prebatch, c.offload);
        EXPECT_EQ(layout.lane0, c.lane0) << c.name;
        EXPECT_EQ(layout.lane1, c.lane1) << c.name;
        EXPECT_EQ(layout.arena_retry, c.arena) << c.name;
        EXPECT_EQ(layout.lines.size(), c.lines) << c.name;
    }
}

TEST(LruCache, FreedItemsComeBackInOrder) {
    Common::LruCache<u32> lru;
    for (u32 i = 0; i < 10; ++i) {
        // Ids are handed out from 0, so id, value and tick are the same number for these ten
        // items, and the checks below can name an item by any of them.
        lru.Insert(lru.NewItem(), i, i);
    }
    lru.Free(7);
    lru.Free(3);
    lru.Free(9);
    lru.Free(9); // not in use any more: left alone
    // Freed ids are reused first in, first out, and the second Free(9) must not queue 9 twice: the
    // fourth request gets the new id 10.
    EXPECT_EQ(lru.NewItem(), 7u);
    EXPECT_EQ(lru.NewItem(), 3u);
    EXPECT_EQ(lru.NewItem(), 9u);
    EXPECT_EQ(lru.NewItem(), 10u);
    EXPECT_EQ(lru.Head()->value, 0u);
    // Item 9 was the newest but has been freed. The ids taken again above are not in the list
    // until they are inserted, so 8 is the tail.
    EXPECT_EQ(lru.Tail()->value, 8u);
    // Tick 100 is newer than item 0's own tick 0, so the item moves from head to tail and item 1
    // becomes the oldest.
    lru.Touch(0, 100);
    EXPECT_EQ(lru.Head()->value, 1u);
    EXPECT_EQ(lru.Tail()->value, 0u);
    lru.Touch(1, 0); // an older tick moves nothing
    EXPECT_EQ(lru.Head()->value, 1u);
}

// The batch-conflict census of one buffer over three batches.
TEST(MtbConflict, FirstTouchesAndBatchDependencies) {
    namespace Mtb = AmdGpu::MtbConflict;
    // The counters and flags are globals that outlive a tracker. They are cleared here because the
    // checks below expect exact totals.
    Mtb::g_win = {};
    Mtb::g_batch_flags = 0;
    Mtb::Tracker tracker;
    Mtb::g_in_draw = 1;
    Mtb::g_batch = 1;
    tracker.NoteUse(Mtb::KindBuffer);
    tracker.NoteUse(Mtb::KindBuffer);
    // Two uses in batch 1 count as one first touch.
    EXPECT_EQ(Mtb::g_win[Mtb::WinFirstTouch + static_cast<u32>(Mtb::KindBuffer)], 1u);
    tracker.NoteWrite(Mtb::KindBuffer);
    // The write belongs to batch 1 and the next use to batch 2, which makes it a dependency on the
    // previous batch.
    Mtb::g_batch = 2;
    tracker.NoteUse(Mtb::KindBuffer);
    EXPECT_EQ(Mtb::g_win[Mtb::WinPrevBatchWrite + static_cast<u32>(Mtb::KindBuffer)], 1u);
    EXPECT_EQ(Mtb::g_batch_flags, 1u << Mtb::KindBuffer);
    // Written outside a draw, then used by a draw of the same batch.
    Mtb::g_batch = 4;
    // Nothing has touched the buffer in batch 4 yet, so this write counts as one made outside a
    // draw but not as one to a touched buffer. That counter must still reach exactly 1 further
    // down.
    Mtb::g_in_draw = 0;
    tracker.NoteWrite(Mtb::KindBuffer);
    EXPECT_EQ(Mtb::g_win[Mtb::WinWriteOutside + static_cast<u32>(Mtb::KindBuffer)], 1u);
    Mtb::g_in_draw = 1;
    tracker.NoteUse(Mtb::KindBuffer);
    EXPECT_EQ(Mtb::g_win[Mtb::WinOutsideWrite + static_cast<u32>(Mtb::KindBuffer)], 1u);
    // The flag word holds one bit per kind in groups: previous-batch writes from bit 0, outside
    // writes later used by a draw from bit 8, outside writes to touched buffers from bit 16. This
    // test does not clear it between batches, so single bits are masked out from here on.
    EXPECT_NE(Mtb::g_batch_flags & (1u << (Mtb::KindBuffer + 8)), 0u);
    // A write outside a draw to a buffer this batch touched.
    Mtb::g_in_draw = 0;
    tracker.NoteWrite(Mtb::KindBuffer);
    EXPECT_EQ(Mtb::g_win[Mtb::WinTouchedWrite + static_cast<u32>(Mtb::KindBuffer)], 1u);
    EXPECT_NE(Mtb::g_batch_flags & (1u << (Mtb::KindBuffer + 16)), 0u);
}

// The first read of the table decides every row.
TEST(CacheSwitches, ReadOnce) {
    // These must be set before anything in the process calls Switches(), or the values arrive too
    // late. The last argument makes setenv replace a value inherited from the environment.
    setenv("ORVANE_DELETE_AT_NEXT_DRAW", "0", 1);
    // The trailing letter checks that parsing stops at the first character that is not a digit:
    // the row reads 2.
    setenv("ORVANE_MEM_CENSUS", "2x", 1);
    setenv("ORVANE_BIG_GROW_MIN_VRAM_MB", "8192", 1);
    setenv("ORVANE_HOST_MIRROR_MAX", "0x100", 1);
    setenv("ORVANE_BIG_GROW_TIERS", "0", 1);
    const VideoCore::CacheSwitches& first = VideoCore::Switches();
    setenv("ORVANE_DELETE_AT_NEXT_DRAW", "1", 1);
    const VideoCore::CacheSwitches& again = VideoCore::Switches();
    EXPECT_EQ(&first, &again);
    EXPECT_FALSE(again.delete_at_next_draw);
    EXPECT_EQ(again.mem_census, 2);
    EXPECT_EQ(again.big_grow_min_vram_mb, 8192u);
    EXPECT_EQ(again.host_mirror_max, 0x100u);
    EXPECT_FALSE(again.big_grow_tiers);
    // The rows from here on are not set by this test and show the defaults, so they hold only if
    // the caller's environment leaves them unset.
    EXPECT_FALSE(again.big_grow);
    EXPECT_TRUE(again.asc_hist_fast);
    EXPECT_EQ(again.sim_driver_free_mb, ~u64{0});
    EXPECT_EQ(again.stream_max_size, 0u);
}

} // namespace
} // namespace cache_rules_test

namespace cache_rules_test {
namespace {

// A V# with the base, stride and record count of a vertex buffer.
AmdGpu::Buffer VertexSharp(u64 base, u32 stride, u32 records) {
    AmdGpu::Buffer sharp;
    sharp.dw[0] = static_cast<u32>(base);
    // Only bits 32-39 of the base fit here. For base 0xAB00001000 and stride 4, word 0 is
    // 0x00001000 and word 1 becomes 0x000400AB.
    sharp.dw[1] = static_cast<u32>(base >> 32) & 0xFF;
    sharp.dw[1] |= (stride & 0x3FFF) << 16;
    sharp.dw[2] = records;
    return sharp;
}

struct MergeCase {
    const char* name;
    std::vector<AmdGpu::Buffer> buffers;
    // Half-open ranges in ascending order, whatever the order of the bindings.
    std::vector<std::pair<u64, u64>> merged;
};

// A range ends at base + stride * records: 0x1008 + 16 * 100 = 0x1648 in the first case. Stride 0
// counts as one byte per record, so 64 records at 0x5000 end at 0x5040.
TEST(VertexRanges, MergeOverlappingAndTouching) {
    const MergeCase cases[] = {
        {"interleaved attributes of one buffer",
         {VertexSharp(0x1000, 16, 100), VertexSharp(0x1008, 16, 100)},
         {{0x1000, 0x1648}}},
        {"touching ranges merge",
         {VertexSharp(0x2000, 16, 256), VertexSharp(0x1000, 16, 256)},
         {{0x1000, 0x3000}}},
        {"a gap of one byte keeps two",
         {VertexSharp(0x1000, 16, 256), VertexSharp(0x2001, 1, 0xFFF)},
         {{0x1000, 0x2000}, {0x2001, 0x3000}}},
        {"null bindings: base 0, no records",
         {VertexSharp(0, 16, 10), VertexSharp(0x4000, 16, 0), VertexSharp(0x5000, 0, 64)},
         {{0x5000, 0x5040}}},
        {"a range inside another",
         {VertexSharp(0x1000, 4, 1024), VertexSharp(0x1100, 4, 4)},
         {{0x1000, 0x2000}}},
        {"bits 32-39 of the base",
         {VertexSharp(0xAB00001000ull, 4, 4)},
         {{0xAB00001000ull, 0xAB00001010ull}}},
        {"no vertex fetch", {}, {}},
        // Records times stride past 32 bits: the range is the records'
        // bytes, not what is left of them in 32 bits (4 GiB exactly was
        // none, and the buffer was bound as a null one that reads 0).
        {"records of exactly 4 GiB",
         {VertexSharp(0x10000, 0x2000, 0x80000)},
         {{0x10000, 0x10000 + (u64{1} << 32)}}},
        {"records 8 KiB past 4 GiB",
         {VertexSharp(0x10000, 0x2000, 0x80001)},
         {{0x10000, 0x10000 + (u64{1} << 32) + 0x2000}}},
        {"2^32-1 records of the widest stride",
         {VertexSharp(0x10000, 0x3FFF, 0xFFFFFFFF)},
         {{0x10000, 0x10000 + u64{0x3FFF} * 0xFFFFFFFF}}},
        {"a small buffer inside a wide one",
         {VertexSharp(0x10000, 0x2000, 0x80000), VertexSharp(0x20000, 16, 4)},
         {{0x10000, 0x10000 + (u64{1} << 32)}}},
    };
    for (const MergeCase& c : cases) {
        const VideoCore::VertexRanges ranges = VideoCore::MergeVertexRanges(c.buffers);
        std::vector<std::pair<u64, u64>> got;
        for (const VideoCore::VertexRange& r : ranges) {
            got.emplace_back(r.start, r.end);
        }
        // Comparing whole lists checks the number and order of the ranges as well as their bounds.
        EXPECT_EQ(got, c.merged) << c.name;
    }
}

struct IndexCase {
    const char* name;
    u32 base_hi, base_lo, type, count, first;
    u64 address;
    u64 size;
    // Log2 of the index size in bytes: the size is count << shift, and the first index moves the
    // address by first << shift.
    u32 shift;
};

// In the first row 0x1234 keeps only 0x34, 0x5001 becomes 0x5000, and first index 3 adds 6 bytes,
// giving 0x3400005006. In the last row 2^31 << 2 adds 0x200000000 to 0xFF00000000, and the sum is
// not cut to 40 bits.
TEST(IndexBufferRange, FromTheRegisters) {
    const IndexCase cases[] = {
        {"16-bit, high byte only, bit 0 cleared", 0x1234, 0x5001, 0, 10, 3, 0x3400005006ull, 20, 1},
        {"type 1: 32-bit", 0, 0x10000, 1, 4, 2, 0x10008, 16, 2},
        {"type 2: 32-bit", 0, 0x10000, 2, 4, 0, 0x10000, 16, 2},
        {"type 3: 32-bit", 0, 0x10000, 3, 1, 1, 0x10004, 4, 2},
        {"300 16-bit indices", 0, 0x20000, 0, 300, 0, 0x20000, 600, 1},
        // Counts and offsets whose byte sizes pass 2^32 keep them.
        {"2^32-1 32-bit indices", 0, 0x20000, 1, 0xffffffffu, 0, 0x20000, 0x3fffffffcull, 2},
        {"2^32-1 16-bit indices", 0, 0x20000, 0, 0xffffffffu, 0, 0x20000, 0x1fffffffeull, 1},
        {"first index 2^31 of 32-bit indices", 0xff, 0, 1, 1, 0x80000000u, 0x10100000000ull, 4, 2},
    };
    // One register block serves all rows. Each row writes all four registers, so nothing carries
    // over from the row before.
    auto regs = std::make_unique<AmdGpu::Regs>();
    for (const IndexCase& c : cases) {
        (*regs)[AmdGpu::Reg::VgtDmaBaseHi] = c.base_hi;
        (*regs)[AmdGpu::Reg::VgtDmaBase] = c.base_lo;
        (*regs)[AmdGpu::Reg::VgtDmaIndexType] = c.type;
        (*regs)[AmdGpu::Reg::VgtNumIndices] = c.count;
        const VideoCore::IndexRange range = VideoCore::IndexBufferRange(*regs, c.first);
        EXPECT_EQ(range.address, c.address) << c.name;
        EXPECT_EQ(range.size, c.size) << c.name;
        EXPECT_EQ(range.shift, c.shift) << c.name;
    }
    // Without ORVANE_IB_INDIRECT_CAP the draw's own count applies.
    EXPECT_EQ(VideoCore::IndirectIndexCapacity(*regs, 0), 0u);
}

// A direct indexed draw is drawn only when its indices lie wholly in mapped
// memory: an empty range always; a null or too high base and a range past
// the address space never, whatever the mapping says (this program's
// runtime maps nothing; the runner's guest tests draw from mapped memory).
TEST(IndexBufferRange, MappedOnlyWhenEveryIndexIs) {
    struct Row {
        const char* name;
        VideoCore::IndexRange range;
        bool drawn;
    };
    // The wrapping row ends at 0x10000 + 2^64 - 9, which is 0xFFF7 in 64 bits: a check of the end
    // alone would take it for a low address. The last row stays below 2^40, so there the mapping
    // itself decides.
    const Row rows[] = {
        {"empty at null", {0, 0, 2}, true},
        {"empty anywhere", {0x10000, 0, 1}, true},
        {"null base", {0, 4, 2}, false},
        {"base at 2^40", {u64{1} << 40, 4, 2}, false},
        {"past 2^40", {(u64{1} << 40) - 4, 8, 2}, false},
        {"2^32-1 32-bit indices wrapping past 2^64", {0x10000, ~u64{0} - 8, 2}, false},
        {"2^32-1 32-bit indices, unmapped", {0x10000, u64{0xffffffffu} << 2, 2}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(VideoCore::IndexRangeMapped(row.range), row.drawn) << row.name;
    }
}

} // namespace
} // namespace cache_rules_test
