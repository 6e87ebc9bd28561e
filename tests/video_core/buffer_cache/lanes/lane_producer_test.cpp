// The lane producer lookup over fixture census tables: exact entries, the
// window scan, ranges past 1024 granules, the evicted-data sources, the
// super-window shortcut and its census, and the producer memo.
#include <gtest/gtest.h>

#include "core/startup_switches.h"
#include "video_core/buffer_cache/lanes/lane_producer.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"

namespace lane_producer_test {

using namespace VideoCore;

constexpr u64 kGranule = kLaneGranuleBytes;

class LaneProducer : public ::testing::Test {
protected:
    void SetUp() override {
        LaneCensusReset();
        saved = {g_lc_memo_mode, g_lane_producer_super, g_lc_fast};
        g_lc_memo_mode = 0;
        g_lane_producer_super = 0;
        g_lc_fast = false;
        VideoCore::g_lc_super_c = {};
    }
    void TearDown() override {
        g_lc_memo_mode = saved.memo;
        g_lane_producer_super = saved.super;
        g_lc_fast = saved.fast;
        LaneCensusReset();
    }

    // What LaneCensusNote leaves for one exact main-table write: the entry
    // in the bucket of each granule it touches (at most 64), the window and
    // super-window maxima, the newest tick and the sequence.
    void Write(u64 begin, u64 end, u64 tick, u32 writer_kind = 1, u64 writer_id = 0x77,
               u64 tsc = 0) {
        const u64 sequence = ++g_lc_main_seq;
        const u64 first = begin / kGranule;
        const u64 last = std::min((end - 1) / kGranule, first + 63);
        for (u64 g = first; g <= last; ++g) {
            const std::size_t bucket = LaneBucket(g);
            u8& next = g_lc_main.cursors[bucket];
            g_lc_main.buckets[bucket][next] = {begin, end,         tick,      sequence,
                                               0,     writer_kind, writer_id, tsc};
            next = static_cast<u8>((next + 1) % kLaneCensusWays);
            g_lc_win[LaneWindow(g)] = std::max(g_lc_win[LaneWindow(g)], tick);
            g_lc_super[LaneSuperWindow(g)] = std::max(g_lc_super[LaneSuperWindow(g)], tick);
        }
        g_lc_main_newest = std::max(g_lc_main_newest, tick);
    }

    struct Saved {
        int memo;
        int super;
        bool fast;
    } saved{};
};

// A range written at tick T by one draw: answered exactly (source 0) while
// the floor is below T, finished once the floor reaches T.
TEST_F(LaneProducer, ExactEntryAndFloor) {
    Write(0x10000, 0x10100, 40, 3, 0xABC, 1234);
    g_lc_done = 39;
    EXPECT_EQ(LaneProducerTick(0x10080, 0x10200), 40U);
    EXPECT_EQ(g_lc_src, 0);
    EXPECT_EQ(g_lc_hit_wk, 3U);
    EXPECT_EQ(g_lc_hit_wid, 0xABCU);
    EXPECT_EQ(g_lc_hit_exact, 8);
    EXPECT_EQ(g_lc_hit_tsc, 1234U);
    EXPECT_FALSE(g_lc_coarse);
    g_lc_done = 40;
    EXPECT_EQ(LaneProducerTick(0x10080, 0x10200), 0U);
    EXPECT_EQ(g_lc_hit_exact, 0);
    // Touching but not overlapping, and empty or reversed ranges.
    g_lc_done = 0;
    EXPECT_EQ(LaneProducerTick(0x10100, 0x10200), 0U);
    EXPECT_EQ(LaneProducerTick(0x10000, 0x10000), 0U);
    EXPECT_EQ(LaneProducerTick(0x10100, 0x10000), 0U);
}

// LaneCensusFind keeps the highest sequence among live, unfinished,
// overlapping entries and looks at most 64 granules into the range.
TEST_F(LaneProducer, FindTakesTheNewestSequence) {
    Write(0x20000, 0x21000, 50);
    Write(0x20800, 0x20900, 30); // newer write, older tick
    Write(0x30000, 0x30100, 90); // elsewhere
    g_lc_done = 0;
    const LaneCensusEntry* found = LaneCensusFind(g_lc_main, 0x20000, 0x22000);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->tick, 30U);
    g_lc_done = 30; // the newer one finished
    found = LaneCensusFind(g_lc_main, 0x20000, 0x22000);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->tick, 50U);
    EXPECT_EQ(LaneCensusFind(g_lc_early, 0x20000, 0x22000), nullptr);
    // A write at granule 64 of a range starting at granule 0 is past the
    // granules searched: the newest searched one (granule 3) answers.
    Write(64 * kGranule, 64 * kGranule + 16, 70);
    g_lc_done = 0;
    EXPECT_EQ(LaneCensusFind(g_lc_main, 0x400, 64 * kGranule + 8)->tick, 90U);
    EXPECT_EQ(LaneCensusFind(g_lc_main, 0x400, 64 * kGranule)->tick, 90U);
    EXPECT_EQ(LaneCensusFind(g_lc_main, kGranule, 64 * kGranule + 8)->tick, 70U);
}

// The range sizes: up to 64 granules an exact search, 65 to 1024 the window
// scan, more than 1024 the newest main tick.
TEST_F(LaneProducer, RangeSizesPickTheSource) {
    const u64 base = 0x100000000ull;
    Write(base + 700 * kGranule, base + 700 * kGranule + 64, 12, 4, 9);
    Write(0x7000000000ull, 0x7000000100ull, 20); // newest tick, far away
    g_lc_done = 5;
    struct Case {
        const char* name;
        u64 begin;
        u64 end;
        u64 tick;
        s32 source;
        u32 writer_kind;
        u8 exact;
        bool coarse;
    };
    const Case cases[] = {
        {"64 granules, entry outside", base + 701 * kGranule, base + 765 * kGranule, 0, 0, 0, 0,
         false},
        {"64 granules", base + 637 * kGranule, base + 701 * kGranule, 12, 0, 4, 8, false},
        {"1024 granules, window scan", base, base + 1024 * kGranule, 12, 2, 4, 8, true},
        {"1025 granules", base, base + 1025 * kGranule, 20, 1, 251, 9, true},
        {"65 granules, nothing", base + 701 * kGranule, base + 766 * kGranule, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LaneProducerTick(c.begin, c.end), c.tick);
        EXPECT_EQ(g_lc_src, c.source);
        EXPECT_EQ(g_lc_hit_wk, c.writer_kind);
        EXPECT_EQ(g_lc_hit_exact, c.exact);
        EXPECT_EQ(g_lc_coarse, c.coarse);
    }
    // More than 1024 granules with the newest tick finished: no producer.
    g_lc_done = 20;
    EXPECT_EQ(LaneProducerTick(base, base + 2000 * kGranule), 0U);
    EXPECT_EQ(g_lc_src, 1);
}

// Evicted data: an exact entry overwritten while unfinished leaves its tick
// in the lost window; a big write in the ring; a ring eviction.
TEST_F(LaneProducer, EvictedAndBigWrites) {
    const u64 range = 0x10000000;
    // Nine writes into one granule: the first one's entry is overwritten
    // (the bucket holds 8), its tick noted as lost.
    for (u64 i = 0; i < 9; ++i) {
        Write(range + i * 16, range + i * 16 + 8, i == 0 ? 100 : 10 + i);
    }
    g_lc_lost_win[LaneWindow(range / kGranule)] = 100;
    g_lc_lost_max = 100;
    g_lc_done = 1;
    EXPECT_EQ(LaneProducerTick(range, range + 8), 100U);
    EXPECT_EQ(g_lc_src, 6);
    EXPECT_EQ(g_lc_hit_wk, 256U);
    EXPECT_EQ(g_lc_hit_wid, 0U);
    EXPECT_EQ(g_lc_hit_exact, 9);
    EXPECT_TRUE(g_lc_coarse);
    // With the lost tick finished the exact entries answer again.
    g_lc_done = 100;
    EXPECT_EQ(LaneProducerTick(range, range + 0x100), 0U);
    g_lc_lost_win[LaneWindow(range / kGranule)] = 11;
    g_lc_lost_max = 11;
    g_lc_done = 12;
    EXPECT_EQ(LaneProducerTick(range, range + 0x100), 18U);
    EXPECT_EQ(g_lc_src, 0);

    // A big write overlapping the range.
    g_lc_big[3] = {range - 128 * kGranule, range + 4, 150};
    g_lc_big_max = 150;
    EXPECT_EQ(LaneProducerTick(range, range + 0x100), 150U);
    EXPECT_EQ(g_lc_src, 5);
    EXPECT_EQ(g_lc_hit_wk, 255U);
    EXPECT_EQ(LaneProducerTick(range + 4, range + 0x100), 18U); // past its end
    // An unfinished ring eviction beats everything older.
    g_lc_big_evicted = 160;
    EXPECT_EQ(LaneProducerTick(range + 4, range + 0x100), 160U);
    EXPECT_EQ(g_lc_src, 6);
    EXPECT_TRUE(g_lc_coarse);
    g_lc_done = 160;
    EXPECT_EQ(LaneProducerTick(range + 4, range + 0x100), 0U);
}

// ORVANE_LANE_PRODUCER_FAST skips the lost-window and ring scans when
// everything in them finished; it changes no answer.
TEST_F(LaneProducer, FastSkipsFinishedCoarseTables) {
    Write(0x50000, 0x50010, 30);
    g_lc_lost_win[LaneWindow(0x50000 / kGranule)] = 25;
    g_lc_lost_max = 25;
    g_lc_big[0] = {0x50000, 0x50010, 26};
    g_lc_big_max = 26;
    for (const bool fast : {false, true}) {
        g_lc_fast = fast;
        for (const u64 done : {0ull, 26ull, 29ull}) {
            g_lc_done = done;
            EXPECT_EQ(LaneProducerTick(0x50000, 0x50010), 30U);
            EXPECT_EQ(g_lc_src, 0);
        }
        g_lc_done = 0;
        EXPECT_EQ(LaneProducerTick(0x50008, 0x50009), 30U);
    }
}

// The super-window shortcut passes over 4 MiB blocks whose newest tick is
// finished; its census compares the scans with and without it.
TEST_F(LaneProducer, SuperWindows) {
    const u64 base = 0x200000000ull; // granule 0x20000, a super-window start
    Write(base + 200 * kGranule, base + 200 * kGranule + 32, 44, 2, 5);
    g_lc_done = 1;
    const u64 end = base + 300 * kGranule;
    g_lane_producer_super = 1;
    EXPECT_EQ(LaneProducerTick(base, end), 44U);
    EXPECT_EQ(g_lc_src, 2);
    // Super-windows 0, 1, 2 and 4 are passed over; 3 holds the write.
    EXPECT_EQ(VideoCore::g_lc_super_c[0], 4U);
    g_lc_done = 44;
    EXPECT_EQ(LaneProducerTick(base, end), 0U);
    EXPECT_EQ(VideoCore::g_lc_super_c[0], 9U);

    g_lane_producer_super = 2;
    g_lc_done = 1;
    EXPECT_EQ(LaneProducerTick(base, end), 44U);
    EXPECT_EQ(LaneProducerTick(base, base + 64 * kGranule), 0U);    // 64 granules: exact
    EXPECT_EQ(LaneProducerTick(base, base + 2000 * kGranule), 44U); // over 1024
    EXPECT_EQ(VideoCore::g_lc_super_c[1], 1U);
    EXPECT_EQ(VideoCore::g_lc_super_c[2], 0U);
    EXPECT_EQ(VideoCore::g_lc_super_c[0], 9U);
    // A super-window tick older than its entry (a stale table) is a
    // difference the census counts.
    g_lc_super[LaneSuperWindow((base + 200 * kGranule) / kGranule)] = 1;
    EXPECT_EQ(LaneProducerTick(base, end), 44U);
    EXPECT_EQ(VideoCore::g_lc_super_c[1], 2U);
    EXPECT_EQ(VideoCore::g_lc_super_c[2], 1U);
}

// The memo answers a repeated range until a main-table write moves the
// sequence; mode 2 verifies against the scan.
TEST_F(LaneProducer, Memo) {
    Write(0x60000, 0x60040, 70, 6, 0x99);
    g_lc_done = 3;
    g_lc_memo_mode = 1;
    EXPECT_EQ(LaneProducerTick(0x60000, 0x60040), 70U);
    EXPECT_EQ(g_lc_memo_c, (std::array<u64, 4>{0, 1, 0, 0}));
    g_lc_src = -1;
    EXPECT_EQ(LaneProducerTick(0x60000, 0x60040), 70U);
    EXPECT_EQ(g_lc_memo_c[0], 1U);
    EXPECT_EQ(g_lc_src, 0);
    EXPECT_EQ(g_lc_hit_wk, 6U);
    EXPECT_EQ(g_lc_hit_wid, 0x99U);
    // The remembered tick finishes: answered 0 from the memo.
    g_lc_done = 70;
    EXPECT_EQ(LaneProducerTick(0x60000, 0x60040), 0U);
    EXPECT_EQ(g_lc_memo_c[0], 2U);
    EXPECT_EQ(g_lc_hit_wk, 0U);
    // A new write: a miss, and the scan sees it.
    Write(0x60010, 0x60020, 80, 7, 0x55);
    EXPECT_EQ(LaneProducerTick(0x60000, 0x60040), 80U);
    EXPECT_EQ(g_lc_memo_c[1], 2U);
    // Mode 2: the scan answers; a table changed behind the memo's back is
    // a mismatch.
    g_lc_memo_mode = 2;
    EXPECT_EQ(LaneProducerTick(0x60000, 0x60040), 80U);
    EXPECT_EQ(g_lc_memo_c, (std::array<u64, 4>{3, 2, 1, 0}));
    g_lc_lost_win[LaneWindow(0x60000 / kGranule)] = 90;
    EXPECT_EQ(LaneProducerTick(0x60000, 0x60040), 90U);
    EXPECT_EQ(g_lc_memo_c, (std::array<u64, 4>{4, 2, 2, 1}));
    EXPECT_EQ(g_lc_src, 6);
    // The report line every 2^20 lookups.
    EXPECT_FALSE(LaneProducerMemoLine().has_value());
    g_lc_memo_c = {1 << 19, 1 << 19, 7, 1};
    EXPECT_EQ(LaneProducerMemoLine().value_or(""),
              "q25 LaneProducerMemo: hits 524288 misses 524288 verified 7 mismatches 1 (mode 2)");
}

// The lookup over tables the lane write census itself filled: a write is
// found in its 64 KiB granule only where it overlaps the range, the memo
// answers until the next main-table write, and after eight later writes
// into the same granule evict its entry while unfinished, its window
// answers the lost tick (source 6).
TEST_F(LaneProducer, LookupsOverTablesTheCensusFilled) {
    const bool lane_on = g_lane_on;
    g_lane_on = true;
    const u64 granule = 0x3000 * kGranule;
    LaneCensusNote(granule + 0x100, granule + 0x200, 40, 0, 3, 0x41);
    g_lc_done = 10;
    struct Case {
        const char* name;
        u64 begin;
        u64 end;
        u64 tick;
    };
    const Case cases[] = {
        {"its granule", granule, granule + kGranule, 40},
        {"the granule before", granule - kGranule, granule, 0},
        {"the granule after", granule + kGranule, granule + 2 * kGranule, 0},
        {"its granule past its end", granule + 0x200, granule + kGranule, 0},
        {"its last byte", granule + 0x1FF, granule + 0x200, 40},
        {"across the granules around it", granule - 8, granule + kGranule + 8, 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LaneProducerTick(c.begin, c.end), c.tick) << c.name;
        EXPECT_EQ(g_lc_src, 0) << c.name;
        EXPECT_EQ(g_lc_hit_wid, c.tick != 0 ? 0x41U : 0U) << c.name;
    }

    g_lc_memo_mode = 1;
    EXPECT_EQ(LaneProducerTick(granule, granule + 0x400), 40U);
    EXPECT_EQ(LaneProducerTick(granule, granule + 0x400), 40U);
    EXPECT_EQ(g_lc_memo_c[0], 1U);
    // Eight more writes into the granule, none over the first one's bytes:
    // the bucket holds eight, so the first entry goes while unfinished.
    for (u64 i = 0; i < 8; ++i) {
        LaneCensusNote(granule + 0x1000 + i * 0x100, granule + 0x1080 + i * 0x100, 50 + i, 0, 3,
                       0x50 + i);
    }
    EXPECT_EQ(LaneProducerTick(granule, granule + 0x400), 40U);
    EXPECT_EQ(g_lc_memo_c[1], 2U);
    EXPECT_EQ(g_lc_src, 6);
    EXPECT_EQ(g_lc_hit_wk, 256U);
    EXPECT_TRUE(g_lc_coarse);
    // The later writes are still found exactly, and beat the lost tick.
    EXPECT_EQ(LaneProducerTick(granule + 0x1700, granule + 0x1708), 57U);
    EXPECT_EQ(g_lc_src, 0);
    EXPECT_EQ(g_lc_hit_wid, 0x57U);
    // Once the lost tick finishes, nothing over the first range is left.
    g_lc_done = 40;
    EXPECT_EQ(LaneProducerTick(granule + 0x100, granule + 0x200), 0U);
    g_lane_on = lane_on;
}

} // namespace lane_producer_test
