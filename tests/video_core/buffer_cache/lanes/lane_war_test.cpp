// The lane's write-after-read probes and frame-scoped arena waits against a
// recording wait target (with the graphics labels, probe touches and lane
// binding waits that feed them), and the lane write census tables with
// LaneWho.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "common/fault_monitor.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {
extern std::atomic<u64> g_arena_lo;
extern std::atomic<u64> g_arena_hi;
} // namespace VideoCore

namespace lane_war_test {
namespace {

using namespace VideoCore;

constexpr u64 kMiB = 1ull << 20;
constexpr u64 kBase = 0x200000000ull;

struct WaitCall {
    u64 tick;
    u32 kind;
    u8 clamp;
    s32 reason;
    u64 value;
    bool operator==(const WaitCall&) const = default;
};

class RecordingWait final : public LaneWaitTarget {
public:
    u64 current = 100;
    std::vector<WaitCall> calls;
    u64 CurrentTick() override {
        return current;
    }
    void LaneWaitTick(u64 tick, u32 kind, u8 clamp, s32 reason, u64 value) override {
        calls.push_back({tick, kind, clamp, reason, value});
    }
};

// Sets the lane switches for one test and puts them back afterwards.
class LaneWar : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLaneWar();
        ResetLaneWriteCensus();
        g_lane_war = true;
        g_lane_win = 0;
        g_lane_win_extent = false;
        g_lane_probe_merge = false;
        g_lane_small_probes = false;
        g_lane_frame_scope = false;
        g_lane_wait_census = false;
        g_lane_seg_census = false;
        g_lane_lean_notes = false;
        g_lane_census = false;
        g_lane_on = false;
        g_gfx_label_tick = 77;
        g_arena_lo = 0;
        g_arena_hi = 0;
    }
    void TearDown() override {
        g_lane_war = saved.war;
        g_lane_win = saved.win;
        g_lane_win_extent = saved.extent;
        g_lane_probe_merge = saved.merge;
        g_lane_small_probes = saved.small;
        g_lane_frame_scope = saved.frame;
        g_lane_wait_census = saved.wait;
        g_lane_seg_census = saved.seg;
        g_lane_lean_notes = saved.lean;
        g_lane_census = saved.census;
        g_lane_on = saved.lane_on;
        g_arena_lo = 0;
        g_arena_hi = 0;
        ResetLaneWar();
        ResetLaneWriteCensus();
    }

    // A lane write of [start, end) at current tick `current`.
    std::vector<WaitCall> Write(u64 start, u64 end, u64 current = 100) {
        RecordingWait target;
        target.current = current;
        LaneWarWait(target, start, end);
        return target.calls;
    }
    static WaitCall Label() {
        return {g_gfx_label_tick, 2, 1, -1, 0};
    }

    struct Saved {
        bool war = g_lane_war;
        int win = g_lane_win;
        bool extent = g_lane_win_extent;
        bool merge = g_lane_probe_merge;
        bool small = g_lane_small_probes;
        bool frame = g_lane_frame_scope;
        bool wait = g_lane_wait_census;
        bool seg = g_lane_seg_census;
        bool lean = g_lane_lean_notes;
        bool census = g_lane_census;
        bool lane_on = g_lane_on;
    } saved;
};

TEST_F(LaneWar, EmptyRangeWaitsForTheNewestGraphicsLabel) {
    EXPECT_EQ(Write(kBase, kBase), std::vector<WaitCall>{Label()});
    EXPECT_EQ(g_lprobe_n, 0u);
    EXPECT_EQ(g_war_label.load(), 1u);
    g_lane_war = false;
    EXPECT_EQ(Write(kBase, kBase + kMiB), std::vector<WaitCall>{Label()});
    EXPECT_EQ(g_war_label.load(), 1u) << "counted only with the probe lookup on";
}

TEST_F(LaneWar, ProbesAreCreatedFromOneMegabyteAndWaitForTheOpenBatch) {
    EXPECT_EQ(Write(kBase, kBase + kMiB - 1), std::vector<WaitCall>{Label()});
    EXPECT_EQ(g_lprobe_n, 0u);
    // A 1 MiB write creates a probe stamped with the current tick; the wait
    // (tick + 1) is capped at the current tick and counted as open.
    EXPECT_EQ(Write(kBase, kBase + kMiB), (std::vector<WaitCall>{{100, 2, 0, 0x115, 0}}));
    EXPECT_EQ(g_lprobe_n, 1u);
    EXPECT_EQ(g_lprobe[0].lo, kBase);
    EXPECT_EQ(g_lprobe[0].hi, kBase + kMiB);
    EXPECT_EQ(g_lane_war_exact, 5);
    EXPECT_EQ(g_war_open, 1u);
    EXPECT_EQ(g_lprobe_dist[11], 1u);
    // A later write inside it waits for the probe's tick + 1.
    EXPECT_EQ(Write(kBase + 0x1000, kBase + 0x2000, 120),
              (std::vector<WaitCall>{{101, 2, 0, 0x10A, 0}}));
    EXPECT_EQ(g_war_scoped, 2u);
}

// A lane upload needs no wait for main-stream reads when, with per-window
// ticks that count the read (mode 2), one probe covers the range whole and
// nothing over it was read at or after the tick.
TEST_F(LaneWar, ProbesCoverAnUploadOnlyWhenNothingOverItWasReadSince) {
    Write(kBase, kBase + 4 * kMiB, 10);
    Write(kBase + 8 * kMiB, kBase + 9 * kMiB, 10);
    g_lane_win = 2;
    LaneProbeRegion& p = g_lprobe[0];
    p.max_tick = 20;
    p.win_tick[1] = 40;
    p.win_older_tick[1] = 30;
    p.ext_lo[1] = 0x1000;
    p.ext_hi[1] = 0x2000;
    const u64 w1 = kBase + 0x40000;
    struct Case {
        const char* what;
        int win;
        bool extent;
        u64 begin, end, tick;
        bool covers;
    };
    const Case cases[] = {
        {"inside, windows older than the tick", 2, false, kBase, kBase + 0x100, 50, true},
        {"per-window ticks without the read counted", 1, false, kBase, kBase + 0x100, 50, false},
        {"an empty range", 2, false, kBase + 0x100, kBase + 0x100, 50, false},
        {"the probe's newest tick at the tick", 2, false, kBase, kBase + 0x100, 20, false},
        {"window 1 read at 40", 2, false, w1, w1 + 0x100, 40, false},
        {"window 1 read before 41", 2, false, w1, w1 + 0x100, 41, true},
        {"beside window 1's extent: its older tick", 2, true, w1, w1 + 0x100, 31, true},
        {"beside the extent, the older tick at the tick", 2, true, w1, w1 + 0x100, 30, false},
        {"inside window 1's extent", 2, true, w1 + 0x1800, w1 + 0x1900, 31, false},
        {"across the probe's end", 2, false, kBase + 4 * kMiB - 0x100, kBase + 4 * kMiB + 0x100, 50,
         false},
        {"across two probes", 2, false, kBase, kBase + 9 * kMiB, 50, false},
        {"no probe", 2, false, kBase + 6 * kMiB, kBase + 6 * kMiB + 0x100, 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_lane_win = c.win;
        g_lane_win_extent = c.extent;
        EXPECT_EQ(LaneProbeCovers(c.begin, c.end, c.tick), c.covers);
    }
    EXPECT_EQ(g_lprobe_n, 2u) << "covering never creates probes";
}

TEST_F(LaneWar, SeventeenthProbeIsNotCreatedWithoutSmallProbes) {
    for (u64 i = 0; i < 16; ++i) {
        Write(kBase + i * 4 * kMiB, kBase + i * 4 * kMiB + kMiB);
    }
    EXPECT_EQ(g_lprobe_n, 16u);
    u64 tick = 0;
    bool overlap = true;
    EXPECT_FALSE(LaneWarLookup(kBase + 64 * kMiB, kBase + 65 * kMiB, 100, tick, overlap));
    EXPECT_FALSE(overlap);
    EXPECT_EQ(g_lprobe_n, 16u);
    // Small probes: from 4 KiB, up to 64.
    g_lane_small_probes = true;
    EXPECT_TRUE(LaneWarLookup(kBase + 64 * kMiB, kBase + 64 * kMiB + 0x1000, 100, tick, overlap));
    EXPECT_EQ(g_lprobe_n, 17u);
}

TEST_F(LaneWar, WideningPastSixtyFourMegabytesFallsBackToTheLabel) {
    Write(kBase, kBase + kMiB, 10);
    // Widened within 64 MiB: the probe grows, windows cleared, the wait is
    // the current tick.
    g_lane_win = 1;
    g_lprobe[0].win_tick[0] = 9;
    EXPECT_EQ(Write(kBase + kMiB - 0x1000, kBase + 2 * kMiB, 50),
              (std::vector<WaitCall>{{50, 2, 0, 0x116, 0}}));
    EXPECT_EQ(g_lprobe[0].hi, kBase + 2 * kMiB);
    EXPECT_EQ(g_lprobe[0].all_site, kLaneSiteWidened);
    EXPECT_EQ(g_lprobe[0].win_tick[0], 0u);
    // One byte past 64 MiB: refused, the label tick instead.
    EXPECT_EQ(Write(kBase + kMiB, kBase + 64 * kMiB + 1, 60), std::vector<WaitCall>{Label()});
    EXPECT_EQ(g_lprobe[0].hi, kBase + 2 * kMiB);
}

TEST_F(LaneWar, WindowTicksDecideAndTheExtentRuleLowersThem) {
    Write(kBase, kBase + 4 * kMiB, 10);
    g_lane_win = 1;
    LaneProbeRegion& p = g_lprobe[0];
    p.all_tick = 10;
    p.all_site = 3;
    p.win_tick[1] = 40;
    p.win_site[1] = 7;
    p.win_older_tick[1] = 30;
    p.ext_lo[1] = 0x1000;
    p.ext_hi[1] = 0x2000;
    p.win_tick[5] = 20;
    p.win_site[5] = 8;
    const u64 w1 = kBase + 0x40000;
    EXPECT_EQ(Write(w1, w1 + 0x100, 100), (std::vector<WaitCall>{{41, 2, 0, 0x107, 0}}));
    EXPECT_EQ(g_lane_war_win, w1);
    // Mode 2: the stamps already add 1.
    g_lane_win = 2;
    EXPECT_EQ(Write(w1, w1 + 0x100, 100), (std::vector<WaitCall>{{40, 2, 0, 0x107, 0}}));
    // Extent: a write beside the stamped bytes waits for the older tick.
    g_lane_win = 1;
    g_lane_win_extent = true;
    EXPECT_EQ(Write(w1, w1 + 0x100, 100), (std::vector<WaitCall>{{31, 2, 0, 0x107, 0}}));
    EXPECT_EQ(g_lane_ext_saved, 1u);
    EXPECT_EQ(Write(w1 + 0x1800, w1 + 0x1900, 100), (std::vector<WaitCall>{{41, 2, 0, 0x107, 0}}));
    // A write over windows 1 to 5 takes the newest window.
    EXPECT_EQ(Write(w1 + 0x1000, kBase + 5 * 0x40000 + 1, 100),
              (std::vector<WaitCall>{{41, 2, 0, 0x107, 0}}));
}

TEST_F(LaneWar, WaitCensusLabelsTheDecidingRead) {
    Write(kBase, kBase + kMiB, 10);
    g_lane_win = 1;
    g_lane_wait_census = true;
    LaneProbeRegion& p = g_lprobe[0];
    p.all_site = 3;
    p.win_tick[0] = 40;
    p.win_site[0] = 7;
    p.prev_tick[0] = 30;
    p.cur_tsc[0] = 1234;
    p.prev_tsc[0] = 999;
    p.cur_ranges[0][0] = {0x100, 0x200};
    p.prev_ranges[0][0] = {0x800, 0x900};
    struct Case {
        const char* what;
        u64 start, end;
        u8 cur_count, prev_count;
        u64 older; // win_older_tick with the extent rule
        u8 exact;
        u64 tsc;
    };
    const Case cases[] = {
        {"sub-range overlaps", 0x180, 0x190, 1, 1, 0, 1, 1234},
        {"no sub-range overlaps", 0x300, 0x310, 1, 1, 0, 2, 1234},
        {"list overflowed", 0x180, 0x190, 17, 1, 0, 6, 1234},
        {"list empty", 0x180, 0x190, 0, 1, 0, 6, 1234},
        // With the extent rule and no extent, the older tick decides.
        {"previous tick", 0x880, 0x890, 1, 1, 30, 1, 999},
        {"older than both", 0x880, 0x890, 1, 1, 25, 3, 0},
    };
    for (const Case& c : cases) {
        p.cur_count[0] = c.cur_count;
        p.prev_count[0] = c.prev_count;
        p.win_older_tick[0] = c.older;
        g_lane_win_extent = c.older != 0;
        u64 tick = 0;
        bool overlap = false;
        ASSERT_TRUE(LaneWarLookup(kBase + c.start, kBase + c.end, 100, tick, overlap)) << c.what;
        EXPECT_EQ(g_lane_war_exact, c.exact) << c.what;
        EXPECT_EQ(g_lane_war_tsc, c.tsc) << c.what;
    }
    // A window stamped by a widening is labelled 5.
    g_lane_win_extent = false;
    p.win_site[0] = kLaneSiteWidened;
    u64 tick = 0;
    bool overlap = false;
    LaneWarLookup(kBase + 0x180, kBase + 0x190, 100, tick, overlap);
    EXPECT_EQ(g_lane_war_exact, 5);
}

TEST_F(LaneWar, SegmentCensusComposesTheStampIdentity) {
    Write(kBase, kBase + kMiB, 10);
    g_lane_win = 1;
    g_lane_seg_census = true;
    g_back_flip_seq = 9;
    LaneProbeRegion& p = g_lprobe[0];
    p.win_tick[0] = 40;
    p.win_stamp_id[0] = 0xAB12345678ull;
    p.win_stamp_args[0] = kBase + 0x100000; // within 16 MiB below
    p.win_flip[0] = 7;
    u64 tick = 0;
    bool overlap = false;
    LaneWarLookup(kBase, kBase + 0x100, 100, tick, overlap);
    EXPECT_EQ(g_lane_war_wid, 0x12345678ull | (1ull << 56) | (2ull << 58));
    p.win_stamp_args[0] = kBase + 0x2000000; // the write lies 32 MiB below
    p.win_flip[0] = 1;
    LaneWarLookup(kBase, kBase + 0x100, 100, tick, overlap);
    EXPECT_EQ(g_lane_war_wid, 0x12345678ull | (2ull << 56) | (3ull << 58));
    g_back_flip_seq = 0;
}

TEST_F(LaneWar, MergingRoundsToWindowsAndGrowsNearProbes) {
    g_lane_probe_merge = true;
    g_lane_win = 1;
    // A 4 KiB write creates a probe rounded out to 256 KiB, whatever the
    // small-probe switch.
    EXPECT_EQ(Write(kBase + 0x41000, kBase + 0x42000, 10),
              (std::vector<WaitCall>{{10, 2, 0, 0x115, 0}}));
    ASSERT_EQ(g_lprobe_n, 1u);
    EXPECT_EQ(g_lprobe[0].lo, kBase + 0x40000);
    EXPECT_EQ(g_lprobe[0].hi, kBase + 0x80000);
    g_lprobe[0].win_tick[0] = 8;
    g_lprobe[0].win_site[0] = 4;
    // A write 256 KiB below merges: the window moves up one slot, the new
    // window is stamped with the current tick (site 22) and decides.
    u64 tick = 0;
    bool overlap = false;
    ASSERT_TRUE(LaneWarLookup(kBase + 0x1000, kBase + 0x2000, 20, tick, overlap));
    EXPECT_FALSE(overlap);
    EXPECT_EQ(g_lprobe_n, 1u);
    EXPECT_EQ(g_lprobe[0].lo, kBase);
    EXPECT_EQ(g_lprobe[0].hi, kBase + 0x80000);
    EXPECT_EQ(g_lprobe[0].win_tick[1], 8u);
    EXPECT_EQ(g_lprobe[0].win_site[1], 4);
    EXPECT_EQ(g_lprobe[0].win_tick[0], 20u);
    EXPECT_EQ(g_lprobe[0].win_site[0], kLaneSiteWidened);
    EXPECT_EQ(g_lprobe[0].ext_hi[0], 0x40000u);
    EXPECT_EQ(tick, 20u);
    EXPECT_EQ(g_lane_war_exact, 7);
    // Up to 64 probes with merging.
    for (u64 i = 1; i < 70; ++i) {
        Write(kBase + i * 16 * kMiB, kBase + i * 16 * kMiB + 0x1000, 30);
    }
    EXPECT_EQ(g_lprobe_n, 64u);
}

TEST_F(LaneWar, FrameScopeTakesTheFrameEndOfTheLabel) {
    g_lane_frame_scope = true;
    g_arena_lo = kBase;
    g_arena_hi = kBase + 64 * kMiB;
    const u64 a = kBase + kMiB;
    // Before the first arena switch: the probes decide, counted.
    Write(a, a + 0x100);
    EXPECT_EQ(g_lane_frame_c[3].load(), 1u);
    struct Case {
        const char* what;
        std::vector<std::pair<u32, u64>> ring; // oldest first
        u64 label;
        s64 tick; // -1: fell back
    };
    const Case cases[] = {
        {"equal entry", {{5, 50}, {6, 60}, {7, 70}}, 6, 60},
        {"only newer frames: the oldest", {{8, 80}, {9, 90}}, 7, 80},
        {"older before equal", {{7, 70}, {5, 55}, {6, 60}}, 7, -1},
        {"nothing recorded", {}, 7, -1},
        {"ring wrapped",
         {{1, 10},
          {2, 20},
          {3, 30},
          {4, 40},
          {5, 50},
          {6, 60},
          {7, 70},
          {8, 80},
          {9, 90},
          {10, 100}},
         3,
         30},
    };
    for (const Case& c : cases) {
        g_frame_label_ring = {};
        g_frame_label_ring_n = 0;
        for (const auto& [value, tick] : c.ring) {
            NoteFrameLabel(value, tick);
        }
        g_lane_frame_label = c.label + 1;
        const u64 fell = g_lane_frame_c[1].load();
        const std::vector<WaitCall> calls = Write(a, a + 0x100);
        if (c.tick < 0) {
            EXPECT_EQ(g_lane_frame_c[1].load(), fell + 1) << c.what;
            EXPECT_EQ(calls, std::vector<WaitCall>{Label()}) << c.what;
        } else {
            EXPECT_EQ(calls, (std::vector<WaitCall>{{static_cast<u64>(c.tick), 2, 0, 296, 0}}))
                << c.what;
            EXPECT_EQ(g_lane_war_exact, 13) << c.what;
        }
    }
}

// The command processor's graphics labels feed the label tick and, for
// end-of-pipe writes of the frame-fence label, the frame label ring; with
// the lane off (or binding syncs forced) nothing changes.
TEST_F(LaneWar, GraphicsLabelsFeedTheLabelTickAndFrameRing) {
    struct Case {
        const char* what;
        bool lane;
        bool force_sync;
        bool frame_scope;
        bool end_of_pipe;
        u64 address;
        u64 label_tick; // g_gfx_label_tick afterwards (77 before)
        u64 ring_n;
    };
    const Case cases[] = {
        {"lane off", false, false, true, true, kFrameFenceLabel, 77, 0},
        {"binding syncs forced", true, true, true, true, kFrameFenceLabel, 77, 0},
        {"frame-fence end of pipe", true, false, true, true, kFrameFenceLabel, 500, 1},
        {"frame scope off", true, false, false, true, kFrameFenceLabel, 500, 0},
        {"other label", true, false, true, true, kFrameFenceLabel + 8, 500, 0},
        {"end of shader", true, false, true, false, kFrameFenceLabel, 500, 0},
    };
    for (const Case& c : cases) {
        g_gfx_label_tick = 77;
        g_frame_label_ring = {};
        g_frame_label_ring_n = 0;
        g_lane_on = c.lane;
        g_lane_frame_scope = c.frame_scope;
        t_force_binding_sync = c.force_sync;
        NoteGraphicsLabel(c.end_of_pipe, c.address, 0x1234, 500);
        t_force_binding_sync = false;
        EXPECT_EQ(g_gfx_label_tick, c.label_tick) << c.what;
        EXPECT_EQ(g_frame_label_ring_n, c.ring_n) << c.what;
        if (c.ring_n != 0) {
            EXPECT_EQ(g_frame_label_ring[0].value, 0x1234u) << c.what;
            EXPECT_EQ(g_frame_label_ring[0].tick, 500u) << c.what;
        }
    }
}

// With the wait census on, the labels written to the census's frame label
// address are counted; end-of-shader labels name their address too.
TEST_F(LaneWar, WaitCensusCountsFrameLabelHits) {
    const u64 saved_addr = g_frame_label_addr;
    g_frame_label_addr = 0x1000;
    struct Case {
        const char* what;
        bool lane;
        bool force_sync;
        bool census;
        bool end_of_pipe;
        u64 address;
        u64 hits;
    };
    const Case cases[] = {
        {"end of pipe", true, false, true, true, 0x1000, 1},
        {"end of shader", true, false, true, false, 0x1000, 1},
        {"other address", true, false, true, true, 0x1008, 0},
        {"census off", true, false, false, true, 0x1000, 0},
        {"lane off", false, false, true, true, 0x1000, 0},
        {"binding syncs forced", true, true, true, true, 0x1000, 0},
    };
    for (const Case& c : cases) {
        g_frame_label_hits = 0;
        g_lane_on = c.lane;
        g_lane_wait_census = c.census;
        t_force_binding_sync = c.force_sync;
        NoteGraphicsLabel(c.end_of_pipe, c.address, 1, 500);
        t_force_binding_sync = false;
        EXPECT_EQ(g_frame_label_hits, c.hits) << c.what;
    }
    g_frame_label_hits = 0;
    g_frame_label_addr = saved_addr;
}

// A lane write with no probe over it waits for the label the command
// processor noted last; a frame-scoped arena write finds the frame end it
// recorded.
TEST_F(LaneWar, NotedLabelsDecideTheLaneWaits) {
    g_lane_on = true;
    g_lane_frame_scope = true;
    g_arena_lo = kBase;
    g_arena_hi = kBase + 64 * kMiB;
    NoteGraphicsLabel(true, kFrameFenceLabel, 41, 60);
    NoteGraphicsLabel(true, kFrameFenceLabel, 42, 70);
    NoteGraphicsLabel(false, 0, 0, 75);
    // Outside the arena, too small for a probe: the newest label.
    EXPECT_EQ(Write(kBase - kMiB, kBase - kMiB + 0x100),
              (std::vector<WaitCall>{{75, 2, 1, -1, 0}}));
    // The arena switch read label 41: the frame ended at tick 60.
    g_lane_frame_label = 42;
    EXPECT_EQ(Write(kBase + kMiB, kBase + kMiB + 0x100),
              (std::vector<WaitCall>{{60, 2, 0, 296, 0}}));
}

// Main-stream reads stamp the probes they overlap; a later lane write of
// the read bytes waits past the read.
TEST_F(LaneWar, ProbeTouchesStampReadsForLaterLaneWrites) {
    Write(kBase, kBase + 4 * kMiB, 10); // creates the probe
    ASSERT_EQ(g_lprobe_n, 1u);
    const u64 w2 = kBase + 2 * 0x40000;
    struct Case {
        const char* what;
        int win;
        bool seg;
        u64 begin;
        u64 end;
        u32 cls;
        u8 site;
        u64 max_tick;    // probe's newest tick afterwards
        u64 window_tick; // window 2's tick afterwards
        u64 dist_slot;   // g_lprobe_dist of the class afterwards
        u64 size_class;  // g_s15_size_hist slot counted (8: none)
    };
    const Case cases[] = {
        {"outside the probe", 1, false, kBase + 8 * kMiB, kBase + 9 * kMiB, 10, 16, 10, 0, 0, 8},
        {"empty range", 1, false, w2, w2, 10, 16, 10, 0, 0, 8},
        {"probe tick only", 0, false, w2, w2 + 0x100, 10, 16, 50, 0, 1, 8},
        {"window stamp", 1, false, w2, w2 + 0x100, 10, 16, 50, 50, 1, 8},
        {"mode 2 adds one", 2, false, w2, w2 + 0x100, 10, 16, 50, 51, 1, 8},
        {"mode 2 replay", 2, false, w2, w2 + 0x100, 9, 9, 50, 50, 1, 8},
        {"class past the counted ones", 1, false, w2, w2 + 0x100, 11, 16, 50, 50, 0, 8},
        {"sized site, census off", 1, false, w2, w2 + 0x100, 10, 15, 50, 50, 1, 8},
        {"sized site, 300 KiB", 1, true, w2, w2 + 300 * 1024, 10, 15, 50, 50, 1, 2},
        {"sized site, below 64 KiB", 1, true, w2, w2 + 0x100, 10, 15, 50, 50, 1, 0},
    };
    for (const Case& c : cases) {
        g_lprobe[0].max_tick = 10;
        g_lprobe[0].win_tick = {};
        g_lprobe_dist = {};
        g_s15_size_hist = {};
        g_lane_win = c.win;
        g_lane_seg_census = c.seg;
        LaneProbeTouch(c.begin, c.end, 50, c.cls, c.site);
        EXPECT_EQ(g_lprobe[0].max_tick, c.max_tick) << c.what;
        EXPECT_EQ(g_lprobe[0].win_tick[2], c.window_tick) << c.what;
        if (c.window_tick != 0) {
            EXPECT_EQ(g_lprobe[0].win_site[2], c.site) << c.what;
        }
        EXPECT_EQ(c.cls < g_lprobe_dist.size() ? g_lprobe_dist[c.cls] : 0, c.dist_slot) << c.what;
        for (u64 k = 0; k < g_s15_size_hist.size(); ++k) {
            EXPECT_EQ(g_s15_size_hist[k], k == c.size_class ? 1u : 0u) << c.what << " " << k;
        }
    }
    // The stamped read decides a lane write of its window.
    g_lane_seg_census = false;
    g_lane_win = 1;
    g_lprobe[0].win_tick = {};
    LaneProbeTouch(w2, w2 + 0x100, 60, kLaneTouchClassRead, kLaneSiteImageSource);
    EXPECT_EQ(Write(w2 + 0x80, w2 + 0x90, 100),
              (std::vector<WaitCall>{{61, 2, 0, 0x100 | kLaneSiteImageSource, 0}}));
    g_s15_size_hist = {};
}

// A stamp of every probe: counted per kind; each probe's newest tick, and
// with per-window ticks its whole-probe tick and every window (one ahead in
// mode 2), so a lane write anywhere over it waits past the stamp.
TEST_F(LaneWar, StampAllTouchesEveryProbe) {
    Write(kBase, kBase + 2 * kMiB, 10);
    Write(kBase + 16 * kMiB, kBase + 17 * kMiB, 10);
    ASSERT_EQ(g_lprobe_n, 2u);
    struct Case {
        const char* what;
        int win;
        u64 window_tick; // every window's tick afterwards (0: untouched)
    };
    const Case cases[] = {
        {"probe ticks only", 0, 0},
        {"window ticks", 1, 50},
        {"mode 2 adds one", 2, 51},
    };
    for (const Case& c : cases) {
        for (u32 i = 0; i < 2; ++i) {
            g_lprobe[i].max_tick = 10;
            g_lprobe[i].all_tick = 10;
            g_lprobe[i].win_tick = {};
        }
        g_lprobe_all_c = {};
        g_lane_win = c.win;
        LaneProbeStampAll(50, 26 + 32);
        EXPECT_EQ(g_lprobe_all_c[26], 1u) << c.what;
        for (u32 i = 0; i < 2; ++i) {
            const LaneProbeRegion& p = g_lprobe[i];
            EXPECT_EQ(p.max_tick, 50u) << c.what;
            EXPECT_EQ(p.all_tick, c.window_tick == 0 ? 10 : c.window_tick) << c.what;
            const u32 windows = static_cast<u32>((p.hi - p.lo) / kLaneWindowBytes);
            EXPECT_EQ(p.win_tick[0], c.window_tick) << c.what;
            EXPECT_EQ(p.win_tick[windows - 1], c.window_tick) << c.what;
            EXPECT_EQ(p.win_tick[windows], 0u) << c.what << ": past the probe";
            if (c.window_tick != 0) {
                EXPECT_EQ(p.win_site[0], 26 + 32) << c.what;
            }
        }
    }
    // Mode 1: a lane write into the second probe waits one past the stamp.
    g_lane_win = 1;
    LaneProbeStampAll(60, 18);
    EXPECT_EQ(Write(kBase + 16 * kMiB + 0x100, kBase + 16 * kMiB + 0x200, 100),
              (std::vector<WaitCall>{{61, 2, 0, 0x100 | 18, 0}}));
}

// A whole draw's touch: nothing unless ORVANE_LANE_WAR is 1 and a probe
// exists; a repeat with exact repeats stamps the last full draw's ranges
// (site 24); any other draw (or an overflowed or invalid stamp list)
// touches everything.
TEST_F(LaneWar, DrawTouchesStampTheDrawsRangesOrEverything) {
    const int saved_mode = g_lane_war_mode;
    const bool saved_exact = g_lane_repeat_exact;
    g_lane_win = 1;
    g_lane_war_mode = 1;
    LaneProbeTouchDraw(50, kLaneDrawDirectRead);
    EXPECT_EQ(g_war_dma_all.load(), 0u) << "no probe";
    Write(kBase, kBase + 4 * kMiB, 10);
    ASSERT_EQ(g_lprobe_n, 1u);
    const u64 w1 = kBase + 0x40000;
    const u64 w3 = kBase + 3 * 0x40000;
    // The last full draw bound two ranges.
    g_lane_probe = true;
    LaneDrawStampScope scope{true};
    LaneProbeTouch(w1 + 0x10, w1 + 0x20, 40, kLaneTouchClassRead, kLaneSiteBinding);
    LaneProbeTouch(w3, w3 + 0x100, 40, kLaneTouchClassRead, kLaneSiteBinding);
    scope.Complete();
    ASSERT_EQ(g_draw_stamps_n, 2u);
    ASSERT_TRUE(g_draw_stamps_valid);
    struct Case {
        const char* what;
        int mode;
        bool exact;
        bool over;
        u32 site;
        u64 w1_tick; // windows 1, 2 and 3 afterwards (40, 0, 40 before)
        u64 w2_tick;
        u64 w3_tick;
        u8 w1_site;
        u64 dma_all;
    };
    const Case cases[] = {
        {"mode 2 does nothing", 2, true, false, kLaneDrawRepeat, 40, 0, 40, kLaneSiteBinding, 0},
        {"exact repeat", 1, true, false, kLaneDrawRepeat, 50, 0, 50, kLaneSiteRepeatExact, 0},
        {"repeat, exact off", 1, false, false, kLaneDrawRepeat, 50, 50, 50, kLaneDrawRepeat, 1},
        {"repeat, stamps overflowed", 1, true, true, kLaneDrawRepeat, 50, 50, 50, kLaneDrawRepeat,
         1},
        {"direct-read draw", 1, true, false, kLaneDrawDirectRead, 50, 50, 50, kLaneDrawDirectRead,
         1},
    };
    for (const Case& c : cases) {
        LaneProbeRegion& p = g_lprobe[0];
        p.max_tick = 10;
        p.all_tick = 10;
        p.win_tick = {};
        p.win_tick[1] = 40;
        p.win_tick[3] = 40;
        p.win_site[1] = kLaneSiteBinding;
        g_war_dma_all = 0;
        g_lprobe_all_c = {};
        g_lprobe_dist = {};
        g_lane_war_mode = c.mode;
        g_lane_repeat_exact = c.exact;
        g_draw_stamps_over = c.over;
        LaneProbeTouchDraw(50, c.site);
        EXPECT_EQ(p.win_tick[1], c.w1_tick) << c.what;
        EXPECT_EQ(p.win_tick[2], c.w2_tick) << c.what;
        EXPECT_EQ(p.win_tick[3], c.w3_tick) << c.what;
        EXPECT_EQ(p.win_site[1], c.w1_site) << c.what;
        EXPECT_EQ(g_war_dma_all.load(), c.dma_all) << c.what;
        EXPECT_EQ(g_lprobe_all_c[c.site & 31], c.dma_all) << c.what;
        EXPECT_EQ(p.max_tick, c.mode == 1 ? 50u : 10u) << c.what;
        EXPECT_EQ(g_lprobe_dist[kLaneTouchClassRead], c.dma_all == 0 && c.mode == 1 ? 2u : 0u)
            << c.what;
    }
    g_lane_war_mode = saved_mode;
    g_lane_repeat_exact = saved_exact;
    g_lane_probe = false;
}

// A draw's stamps: the ranges touched while it binds, 64 at most (more
// marks them overflowed); a binding that does not complete leaves them
// invalid.
TEST_F(LaneWar, DrawStampsKeepSixtyFourRanges) {
    {
        LaneDrawStampScope scope{true};
        for (u64 i = 0; i < 65; ++i) {
            LaneProbeTouch(kBase + i * 0x100, kBase + i * 0x100 + 0x10, 5, kLaneTouchClassRead,
                           kLaneSiteBinding);
        }
        LaneProbeTouch(kBase, kBase, 5, kLaneTouchClassRead, kLaneSiteBinding);
        scope.Complete();
    }
    EXPECT_EQ(g_draw_stamps_n, kLaneDrawStamps);
    EXPECT_TRUE(g_draw_stamps_over);
    EXPECT_TRUE(g_draw_stamps_valid);
    EXPECT_FALSE(g_draw_stamps_on);
    EXPECT_EQ(g_draw_stamps[63].begin, kBase + 63 * 0x100);
    {
        LaneDrawStampScope scope{true};
        LaneProbeTouch(kBase, kBase + 0x10, 5, kLaneTouchClassRead, kLaneSiteBinding);
        // Refused before it completed.
    }
    EXPECT_EQ(g_draw_stamps_n, 1u);
    EXPECT_FALSE(g_draw_stamps_over);
    EXPECT_FALSE(g_draw_stamps_valid);
    EXPECT_FALSE(g_draw_stamps_on);
    // Not kept while no draw binds.
    LaneProbeTouch(kBase, kBase + 0x10, 5, kLaneTouchClassRead, kLaneSiteBinding);
    EXPECT_EQ(g_draw_stamps_n, 1u);
    LaneDrawStampScope off{false};
    off.Complete();
    EXPECT_FALSE(g_draw_stamps_valid);
}

// A fault download's copy stamps the probes (site 11) only with the probes
// on, on the command-processor thread, and not from the lane when
// ORVANE_LANE_COPY_NOSTAMP is on.
TEST_F(LaneWar, FaultCopiesStampOnTheCommandProcessor) {
    const bool saved_nostamp = g_lane_copy_nostamp;
    const bool saved_cp = Common::FaultMonitor::t_is_cp_thread;
    Write(kBase, kBase + 4 * kMiB, 10);
    g_lane_win = 1;
    struct Case {
        const char* what;
        bool probes;
        bool cp;
        bool nostamp;
        bool lane;
        bool stamped;
    };
    const Case cases[] = {
        {"stamped", true, true, false, false, true},
        {"probes off", false, true, false, false, false},
        {"other thread", true, false, false, false, false},
        {"from the lane", true, true, false, true, true},
        {"from the lane, no-stamp", true, true, true, true, false},
        {"no-stamp on the main stream", true, true, true, false, true},
    };
    for (const Case& c : cases) {
        g_lprobe[0].win_tick = {};
        g_lprobe[0].win_site = {};
        g_lane_probe = c.probes;
        g_lane_copy_nostamp = c.nostamp;
        Common::FaultMonitor::t_is_cp_thread = c.cp;
        Vulkan::Scheduler::t_lane_mode = c.lane;
        LaneProbeTouchFaultCopy(kBase + 0x100, kBase + 0x200, 30);
        Vulkan::Scheduler::t_lane_mode = false;
        EXPECT_EQ(g_lprobe[0].win_tick[0], c.stamped ? 30u : 0u) << c.what;
        EXPECT_EQ(g_lprobe[0].win_site[0], c.stamped ? kLaneSiteFaultCopy : 0) << c.what;
    }
    g_lane_probe = false;
    g_lane_copy_nostamp = saved_nostamp;
    Common::FaultMonitor::t_is_cp_thread = saved_cp;
}

// A lane binding waits for the newest unfinished main-stream write of its
// range and, when written, for the reads of it.
TEST_F(LaneWar, LaneBindingsWaitForProducersAndReads) {
    const bool saved_who = g_lane_who;
    const bool saved_probe = g_lane_probe;
    g_lane_on = true;
    g_lane_census = true;
    g_lane_probe = true;
    g_lane_who = false;
    const u64 a = kBase + 0x10000;
    LaneCensusNote(a, a + 0x100, 40, 0, 3, 0xABC);
    RecordingWait target;
    // A read binding: the producer only.
    LaneBindingWait(target, 39, a + 0x80, a + 0x200, false);
    EXPECT_EQ(target.calls, (std::vector<WaitCall>{{40, 0, 0, 3, 0}}));
    // Once the producer's tick completed, nothing; the floor never goes back.
    target.calls.clear();
    LaneBindingWait(target, 40, a + 0x80, a + 0x200, false);
    LaneBindingWait(target, 10, a + 0x80, a + 0x200, false);
    EXPECT_TRUE(target.calls.empty());
    EXPECT_EQ(g_lc_done, 40u);
    // A small written binding over no probe: the newest graphics label.
    LaneBindingWait(target, 40, a, a + 0x100, true);
    EXPECT_EQ(target.calls, std::vector<WaitCall>{Label()});
    // Over a probe whose window holds a read: one past the read.
    target.calls.clear();
    Write(kBase, kBase + 4 * kMiB, 10);
    g_lane_win = 1;
    LaneProbeTouch(a, a + 0x100, 60, kLaneTouchClassRead, kLaneSiteImageSource);
    g_lane_who = true;
    LaneBindingWait(target, 40, a, a + 0x100, true);
    EXPECT_EQ(target.calls, (std::vector<WaitCall>{{61, 2, 0, 0x100 | kLaneSiteImageSource, 0}}));
    EXPECT_EQ(g_lprobe_dist[8], 1u); // LaneWho: written over a probe
    // Without write-after-read waits the label decides.
    target.calls.clear();
    g_lane_war = false;
    LaneBindingWait(target, 40, a, a + 0x100, true);
    EXPECT_EQ(target.calls, std::vector<WaitCall>{Label()});
    g_lane_who = saved_who;
    g_lane_probe = saved_probe;
}

TEST_F(LaneWar, OutsideArenaWritesAreNotedOncePerTriple) {
    g_lane_frame_scope = true;
    g_lane_wait_census = true;
    g_arena_lo = kBase;
    g_arena_hi = kBase + kMiB;
    g_q60_census_id = 0x1234;
    Write(kBase - 0x2000, kBase - 0x1000); // below
    Write(kBase - 0x1000, kBase + 0x1000); // overlapping
    Write(kBase + kMiB, kBase + 2 * kMiB); // above
    Write(kBase - 0x2000, kBase - 0x1000); // below again, same triple
    EXPECT_EQ(g_outside_arena_c, (std::array<u64, 4>{2, 1, 1, 0}));
    EXPECT_EQ(g_outside_arena_list.size(), 3u);
    for (u64 i = 0; i < 100; ++i) {
        LaneOutsideArenaNote(i, i + 1, 0, 0, "bind");
    }
    EXPECT_EQ(g_outside_arena_list.size(), 64u);
    EXPECT_EQ(g_outside_arena_c[3], 100u);
    EXPECT_EQ(g_lane_frame_c[2].load(), 4u);
    g_q60_census_id = 0;
}

// --- the lane write census ---

u32 BucketOf(u64 address) {
    return LaneCensusBucket(address >> 16);
}

// Addresses of `count` distinct 64 KiB windows that share one bucket.
std::vector<u64> SameBucket(u64 first, u32 count) {
    std::vector<u64> out{first};
    for (u64 w = (first >> 16) + 1; out.size() < count; ++w) {
        if (LaneCensusBucket(w) == BucketOf(first)) {
            out.push_back(w << 16);
        }
    }
    return out;
}

TEST_F(LaneWar, CensusCutsLongNotesToSixtyFourWindows) {
    g_lane_on = true;
    // 64 windows (g - h = 63): an ordinary note.
    LaneCensusNote(kBase, kBase + 64 * 0x10000, 5, 0, 1, 2);
    EXPECT_EQ(g_lc[12].load(), 0u);
    EXPECT_EQ(g_lc_big_pos, 0u);
    // 65 windows: cut, and into the big ring.
    LaneCensusNote(kBase, kBase + 65 * 0x10000, 6, 0, 1, 2);
    EXPECT_EQ(g_lc[12].load(), 1u);
    EXPECT_EQ(g_lc[19].load(), 1u);
    EXPECT_EQ(g_lc_big_pos, 1u);
    EXPECT_EQ(g_lc_big[0].end, kBase + 65 * 0x10000);
    EXPECT_EQ(g_lc_big_max, 6u);
    EXPECT_EQ(g_lc[14].load(), 2u);
    // The 65th window's bucket holds no entry of the cut note, but its
    // window tick was raised.
    const u64 last = (kBase >> 16) + 64;
    EXPECT_EQ(g_lc_win[LaneCensusWindowSlot(last)], 6u);
    bool found = false;
    for (const LaneCensusEntry& e : g_lc_main.buckets[LaneCensusBucket(last)]) {
        found = found || (e.sequence != 0 && e.tick == 6);
    }
    EXPECT_FALSE(found);
    // The big ring overwrites unfinished entries and counts them.
    for (u64 i = 0; i < 64; ++i) {
        LaneCensusNote(kBase, kBase + 100 * 0x10000, 100 + i, 0, 0, 0);
    }
    EXPECT_EQ(g_lc_big_lost.load(), 1u);
    EXPECT_EQ(g_lc_big_evicted, 6u);
    // A lane note that long touches no window tick.
    const u64 before = g_lc_win[LaneCensusWindowSlot(kBase >> 16)];
    LaneCensusNote(kBase, kBase + 70 * 0x10000, 999, 2, 0, 0);
    EXPECT_EQ(g_lc_win[LaneCensusWindowSlot(kBase >> 16)], before);
    EXPECT_EQ(g_lc_big_pos, 65u);
}

TEST_F(LaneWar, CensusRefreshesRepeatsAndOverwritesTheOldest) {
    g_lane_on = true;
    const u32 bucket = BucketOf(kBase);
    LaneCensusNote(kBase, kBase + 0x100, 5, 0, 1, 0x11);
    LaneCensusNote(kBase, kBase + 0x100, 6, 0, 1, 0x22);
    EXPECT_EQ(g_lc_main.cursors[bucket], 1);
    EXPECT_EQ(g_lc_main.buckets[bucket][0].tick, 6u);
    EXPECT_EQ(g_lc_main.buckets[bucket][0].producer_id, 0x22u);
    EXPECT_EQ(g_lc_main.buckets[bucket][0].sequence, 2u);
    // An upload of the same range is another kind: a new slot.
    LaneCensusNote(kBase, kBase + 0x100, 7, 1, 101, 0);
    EXPECT_EQ(g_lc_main.cursors[bucket], 2);
    // Fill the bucket from other windows; the ninth overwrites the oldest.
    g_lc_done = 5;
    const std::vector<u64> others = SameBucket(kBase, 8);
    for (u64 i = 1; i < 7; ++i) {
        LaneCensusNote(others[i], others[i] + 0x10, 10 + i, 0, 0, 0);
    }
    EXPECT_EQ(g_lc_main.cursors[bucket], 8);
    EXPECT_EQ(g_lc_lost_max, 0u);
    LaneCensusNote(others[7], others[7] + 0x10, 30, 0, 0, 0);
    EXPECT_EQ(g_lc_main.buckets[bucket][0].start, others[7]);
    EXPECT_EQ(g_lc_lost_win[LaneCensusWindowSlot(others[7] >> 16)], 6u);
    EXPECT_EQ(g_lc_lost_max, 6u);
    // An overwritten entry whose tick completed leaves nothing.
    g_lc_done = 100;
    LaneCensusNote(others[7] + 0x100, others[7] + 0x200, 31, 0, 0, 0);
    EXPECT_EQ(g_lc_lost_max, 6u);
}

TEST_F(LaneWar, CensusSwitchesGateTheNotes) {
    // Lean notes without the census: a lane note changes nothing.
    g_lane_lean_notes = true;
    LaneCensusNote(kBase, kBase + 0x100, 5, 2, 0, 0);
    EXPECT_EQ(g_lc_seq, 0u);
    EXPECT_EQ(g_lc[14].load(), 0u);
    g_lane_census = true;
    LaneCensusNote(kBase, kBase + 0x100, 5, 2, 0, 0);
    EXPECT_EQ(g_lc_seq, 1u);
    EXPECT_EQ(g_lc_main_seq, 0u);
    EXPECT_EQ(g_lc_early.cursors[BucketOf(kBase)], 1);
    // A main note with the lane off fills buckets only.
    LaneCensusNote(kBase, kBase + 0x100, 9, 0, 0, 0);
    EXPECT_EQ(g_lc_main.cursors[BucketOf(kBase)], 1);
    EXPECT_EQ(g_lc_win[LaneCensusWindowSlot(kBase >> 16)], 0u);
    EXPECT_EQ(g_lc_super[LaneCensusBucket(kBase >> 22)], 0u);
    EXPECT_EQ(g_lc_main_newest, 0u);
    // Empty ranges are dropped.
    LaneCensusNote(kBase, kBase, 9, 0, 0, 0);
    EXPECT_EQ(g_lc_seq, 2u);
}

TEST_F(LaneWar, LaneWhoCountsHitsDistancesAndReports) {
    g_lane_who_tsc = [] { return u64{1000}; };
    g_lc_done = 50;
    g_lc_hit_wk = 3;
    g_lc_hit_wid = 0xABCD;
    LaneWhoNote(100, 100, false, 0, false); // equal to the current tick: open
    LaneWhoNote(90, 100, false, 0, false);
    g_gfx_label_tick = 98;
    LaneWhoNote(0, 100, true, 99, true);   // newest read 1 behind, after the label
    LaneWhoNote(0, 100, true, 0, true);    // never read
    LaneWhoNote(0, 100, true, 40, true);   // read done
    LaneWhoNote(0, 100, true, 101, false); // not over a probe
    LaneWhoKept(4, 0x5000);
    LaneWhoKept(4, 0x5000);
    EXPECT_EQ(g_lprobe_dist[8], 3u);
    EXPECT_EQ(g_lprobe_dist[1], 1u);
    EXPECT_EQ(g_lprobe_dist[6], 1u);
    EXPECT_EQ(g_lprobe_dist[5], 1u);
    EXPECT_EQ(g_lprobe_dist[7], 1u);
    EXPECT_EQ(g_label_dist[2], 3u);
    const std::vector<std::string> lines = LaneWhoReport();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "LaneWho hits (~5 s): lane bindings 6 written 4 producer hits 2 open 1: "
                        "[k3 0000abcd n=2 open=1]");
    EXPECT_EQ(lines[1], "LaneWho kept on main (~5 s): 2: [r4 00005000 n=2]");
    EXPECT_NE(lines[2].find("over a probe 3 | open - newest read 0:0 1:1 2:0 3:0 4+:0 done:1 "
                            "never:1 | read after newest gfx label 1 | label distance 0:0 1:0 "
                            "2:3"),
              std::string::npos)
        << lines[2];
    EXPECT_EQ(g_lprobe_dist[8], 0u) << "the period's counters reset";
    EXPECT_EQ(LaneWhoReport()[0],
              "LaneWho hits (~5 s): lane bindings 0 written 0 producer hits 0 open 0:");
    g_lane_who_tsc = &Common::FencedRDTSC;
}

} // namespace
} // namespace lane_war_test
