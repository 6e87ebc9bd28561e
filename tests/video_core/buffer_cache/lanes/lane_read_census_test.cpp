// The lane and early-invalidation census of the obtaining paths over
// fixture write-census tables: each access kind against main and early
// producers (open, in flight, finished), the record flags the early service
// counts, and the early-write ring against the in-order position; the lane
// stamp lines of reads over fixture lane probes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/lanes/lane_read_census.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"

namespace lane_read_census_test {
namespace {

using namespace VideoCore;
namespace Early = AmdGpu::SplitBackStats;

constexpr u64 kBase = 0x300000000ull;
constexpr u64 kCurrent = 50;

void ResetEarlyRing() {
    Early::g_early_w_head = 0;
    Early::g_early_w_tail = 0;
    Early::g_early_inv_writes = 0;
    Early::g_early_inv_checks = 0;
    Early::g_early_inv_reads = 0;
    Early::t_inorder_pos = 0;
    Early::t_early_pos = 0;
}

class LaneReadCensus : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLaneWriteCensus();
        ResetEarlyRing();
        t_lc_rec_flags = 0;
        g_lane_census = true;
        g_early_inv = false;
        g_lc_done = 10;
    }
    void TearDown() override {
        g_lane_census = saved_census;
        g_early_inv = saved_inv;
        t_force_binding_sync = false;
        t_lc_rec_flags = 0;
        ResetLaneWriteCensus();
        ResetEarlyRing();
    }

    // The counters the obtaining paths own (all but the notes' 12, 13, 14
    // and 19), in g_lc order.
    static std::array<u64, 20> Counts() {
        std::array<u64, 20> out{};
        for (u32 i = 0; i < out.size(); ++i) {
            out[i] = g_lc[i].load();
        }
        out[kLcNotesTruncated] = out[kLcNotesOffCp] = out[kLcNotes] = out[kLcBigMainNotes] = 0;
        return out;
    }

    const bool saved_census = g_lane_census;
    const bool saved_inv = g_early_inv;
};

LaneReadAccess Access(bool written, bool texel = false, bool lean = false, bool coherent = false) {
    return {kBase + 0x100, kBase + 0x200, kCurrent, written, texel, lean, coherent};
}

TEST_F(LaneReadCensus, EachAccessCountsWhatItMeets) {
    // A forced (early) binding counts an early read or write, an unforced
    // read an in-order read; then what it meets over its range: `kind` is
    // the producer noted before it (0 main write, 1 main upload, 2 lane
    // write; -1 none) at `tick`, `early_after` notes a lane write after it.
    constexpr u32 kNone = ~0u;
    const LaneReadAccess read = Access(false);
    const LaneReadAccess write = Access(true);
    const LaneReadAccess coherent = Access(false, false, false, true);
    const LaneReadAccess coherent_texel = Access(false, true, false, true);
    const LaneReadAccess lean = Access(false, false, true, true);
    struct Case {
        const char* name;
        bool forced;
        LaneReadAccess access;
        int kind;
        u64 tick;
        bool early_after;
        u32 met;
        u32 flags;
    };
    const Case cases[] = {
        {"early read, nothing", true, read, -1, 0, false, kNone, 0},
        {"early read, main write open", true, read, 0, kCurrent, false, kLcReadMainWriteOpen,
         kLcRecOpen},
        {"early read, main write in flight", true, read, 0, kCurrent - 1, false,
         kLcReadMainWriteInFlight, kLcRecInFlight},
        {"early read, main upload open", true, read, 1, kCurrent + 1, false, kLcReadMainUploadOpen,
         kLcRecOpen},
        {"early read, main upload in flight", true, read, 1, 20, false, kLcReadMainUploadInFlight,
         kLcRecInFlight},
        {"early read, main write finished", true, read, 0, 10, false, kNone, 0},
        {"early read, early note newer", true, read, 0, 20, true, kLcReadEarlyRecord, 0},
        {"early read, early note only", true, read, 2, 20, false, kLcReadEarlyRecord, 0},
        {"early write, nothing", true, write, -1, 0, false, kNone, 0},
        {"early write, over open", true, write, 0, kCurrent, false, kLcWriteOverOpen, kLcRecOpen},
        {"early write, over in flight", true, write, 1, 30, false, kLcWriteOverInFlight,
         kLcRecInFlight},
        {"in-order read, nothing early", false, read, 0, kCurrent, false, kNone, 0},
        {"in-order read, early write, full", false, read, 2, 20, false, kLcFullRead, 0},
        {"in-order read, early write, coherent", false, coherent, 2, 20, false, kLcCoherentSkip, 0},
        {"in-order texel read, coherent", false, coherent_texel, 2, 20, false, kLcFullRead, 0},
        {"in-order lean read", false, lean, 2, 20, false, kLcLeanRead, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLaneWriteCensus();
        g_lc_done = 10;
        t_lc_rec_flags = 0;
        if (c.kind >= 0) {
            LaneCensusNote(kBase, kBase + 0x1000, c.tick, static_cast<u32>(c.kind), 0, 0);
        }
        if (c.early_after) {
            LaneCensusNote(kBase, kBase + 0x1000, c.tick, 2, 0, 0);
        }
        t_force_binding_sync = c.forced;
        LaneReadCensusNote(c.access);
        t_force_binding_sync = false;
        std::array<u64, 20> expect{};
        ++expect[c.forced ? (c.access.written ? kLcEarlyWrite : kLcEarlyRead) : kLcInOrderRead];
        if (c.met != kNone) {
            ++expect[c.met];
        }
        EXPECT_EQ(Counts(), expect);
        EXPECT_EQ(t_lc_rec_flags, c.flags);
    }
    // An in-order written binding counts nothing.
    LaneCensusNote(kBase, kBase + 0x1000, 20, 2, 0, 0);
    const std::array<u64, 20> before = Counts();
    LaneReadCensusNote(write);
    EXPECT_EQ(Counts(), before);
}

TEST_F(LaneReadCensus, TheEarlyServiceCountsItsRecordsByTheirFlags) {
    for (const u32 flags : {0u, kLcRecInFlight, kLcRecOpen, kLcRecOpen | kLcRecInFlight}) {
        t_lc_rec_flags = flags;
        LaneCensusRecordDone();
        EXPECT_EQ(t_lc_rec_flags, 0u);
    }
    EXPECT_EQ(g_lc[kLcEarlyRecords].load(), 4u);
    EXPECT_EQ(g_lc[kLcRecordsOpen].load(), 2u);
    EXPECT_EQ(g_lc[kLcRecordsInFlightOnly].load(), 1u);
}

TEST_F(LaneReadCensus, OffCountsNothing) {
    g_lane_census = false;
    LaneCensusNote(kBase, kBase + 0x1000, kCurrent, 2, 0, 0);
    t_force_binding_sync = true;
    LaneReadCensusNote(Access(true));
    t_force_binding_sync = false;
    LaneReadCensusNote(Access(false));
    EXPECT_EQ(Counts(), (std::array<u64, 20>{}));
    EXPECT_EQ(Early::g_early_w_tail.load(), 0u);
    EXPECT_EQ(Early::g_early_inv_checks.load(), 0u);
}

TEST_F(LaneReadCensus, EarlyWritesMeetOnlyReadsBehindThem) {
    g_lane_census = false;
    g_early_inv = true;
    // An early record at ring position 0x800 writes [kBase, kBase + 0x100).
    Early::t_early_pos = 0x800;
    t_force_binding_sync = true;
    LaneReadCensusNote({kBase, kBase + 0x100, kCurrent, true});
    // An early read enters nothing.
    LaneReadCensusNote({kBase, kBase + 0x100, kCurrent, false});
    t_force_binding_sync = false;
    EXPECT_EQ(Early::g_early_inv_writes.load(), 1u);
    EXPECT_EQ(Early::g_early_w_tail.load(), 1u);
    EXPECT_EQ(Early::g_early_writes[0].pos, 0x800u);
    EXPECT_EQ(Early::g_early_writes[0].size, 0x100u);
    struct Case {
        u64 inorder;
        u64 begin;
        u64 end;
        u64 reads;
    };
    // In-order position before the record: overlapping reads count; at or
    // past it they do not; a read beside the write never does.
    const Case cases[] = {
        {0x400, kBase + 0x80, kBase + 0x180, 1}, {0x400, kBase + 0x100, kBase + 0x200, 0},
        {0x800, kBase, kBase + 0x100, 0},        {0x900, kBase, kBase + 0x100, 0},
        {0x7FF, kBase + 0xFF, kBase + 0x100, 1},
    };
    u64 checks = 0;
    for (const Case& c : cases) {
        Early::g_early_inv_reads = 0;
        Early::t_inorder_pos = c.inorder;
        LaneReadCensusNote({c.begin, c.end, kCurrent, false});
        EXPECT_EQ(Early::g_early_inv_reads.load(), c.reads)
            << std::hex << c.inorder << " " << c.begin;
        EXPECT_EQ(Early::g_early_inv_checks.load(), ++checks);
    }
    // An in-order written binding is neither a check nor a ring entry.
    LaneReadCensusNote({kBase, kBase + 0x100, kCurrent, true});
    EXPECT_EQ(Early::g_early_inv_checks.load(), checks);
    EXPECT_EQ(Early::g_early_w_tail.load(), 1u);
}

TEST_F(LaneReadCensus, AFullRingDropsItsOldestWrite) {
    g_lane_census = false;
    g_early_inv = true;
    t_force_binding_sync = true;
    for (u64 i = 0; i <= Early::kEarlyWrites; ++i) {
        Early::t_early_pos = 0x1000 + i;
        LaneReadCensusNote({kBase + i * 0x1000, kBase + i * 0x1000 + 0x10, kCurrent, true});
    }
    t_force_binding_sync = false;
    EXPECT_EQ(Early::g_early_w_tail.load(), Early::kEarlyWrites + 1);
    EXPECT_EQ(Early::g_early_w_head.load(), 1u);
    // The first write left the ring: a read of it from before it counts no
    // more; the second is still there.
    Early::t_inorder_pos = 0;
    LaneReadCensusNote({kBase, kBase + 0x10, kCurrent, false});
    EXPECT_EQ(Early::g_early_inv_reads.load(), 0u);
    LaneReadCensusNote({kBase + 0x1000, kBase + 0x1010, kCurrent, false});
    EXPECT_EQ(Early::g_early_inv_reads.load(), 1u);
}

// Two probe regions; the shaders 0x1234abcd (listed) and 0x55 (not).
class LaneStampLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLaneWar();
        ResetLaneStampLines();
        g_lprobe[0].lo = kBase;
        g_lprobe[0].hi = kBase + (128ull << 20);
        g_lprobe[1].lo = kBase + (256ull << 20);
        g_lprobe[1].hi = kBase + (257ull << 20);
        g_lprobe_n = 2;
        g_q35_fs = {0x99, 0x1234abcd, 0, 0};
        g_lane_stamp_vs = 0x7777;
        g_lane_stamp_args = 0x40;
        g_back_flip_seq = 3;
    }
    void TearDown() override {
        g_q35_fs = saved_filter;
        g_lane_stamp_fs = 0;
        g_lane_stamp_vs = 0;
        g_lane_stamp_args = 0;
        g_back_flip_seq = 0;
        ResetLaneWar();
        ResetLaneStampLines();
    }
    const Core::Switches::HexQuad saved_filter = g_q35_fs;
};

TEST_F(LaneStampLineTest, ReadsOverProbesPrintOncePerRangeAndShader) {
    g_lane_stamp_fs = 0x1234abcd;
    using Lines = std::vector<std::string>;
    EXPECT_EQ(LaneStampLines(kBase + 0x1000, kBase + 0x1100, true),
              (Lines{"q36c Stamp: fs 1234abcd vs 00007777 0x300001000 size 0x100 texel 1 args "
                     "0x40 flip 3",
                     "q35 ReadBind: fs 1234abcd vs 00007777 small 0x300001000 size 0x100 (0 MiB) "
                     "texel 1 args 0x40 flip 3 | probes: [0x300000000-0x308000000]"}));
    // The same range again: nothing.
    EXPECT_TRUE(LaneStampLines(kBase + 0x1000, kBase + 0x1100, true).empty());
    // A range over both probes, 256 MiB + 4 KiB: a window.
    EXPECT_EQ(LaneStampLines(kBase, kBase + (256ull << 20) + 0x1000, false).back(),
              "q35 ReadBind: fs 1234abcd vs 00007777 WINDOW 0x300000000 size 0x10001000 (256 "
              "MiB) texel 0 args 0x40 flip 3 | probes: [0x300000000-0x308000000] "
              "[0x310000000-0x310100000]");
    // A read beside the probes: nothing.
    EXPECT_TRUE(LaneStampLines(kBase + (200ull << 20), kBase + (201ull << 20), false).empty());
    // Another shader, not listed: the ReadBind line of the new pair only.
    g_lane_stamp_fs = 0x55;
    EXPECT_EQ(LaneStampLines(kBase + 0x1000, kBase + 0x1100, true),
              (Lines{"q35 ReadBind: fs 00000055 vs 00007777 small 0x300001000 size 0x100 (0 MiB) "
                     "texel 1 args 0x40 flip 3 | probes: [0x300000000-0x308000000]"}));
}

TEST_F(LaneStampLineTest, TheLinesStopAtTheirCaps) {
    g_lane_stamp_fs = 0x1234abcd;
    u32 stamps = 0;
    u32 small = 0;
    for (u64 i = 0; i < 200; ++i) {
        for (const std::string& line :
             LaneStampLines(kBase + i * 0x100, kBase + i * 0x100 + 0x10, false)) {
            stamps += line.starts_with("q36c Stamp:") ? 1 : 0;
            small += line.starts_with("q35 ReadBind:") ? 1 : 0;
        }
    }
    EXPECT_EQ(stamps, 96u);
    EXPECT_EQ(small, 64u);
    u32 windows = 0;
    for (u64 i = 0; i < 60; ++i) {
        const u64 begin = kBase + i * 0x1000;
        for (const std::string& line : LaneStampLines(begin, begin + (64ull << 20), false)) {
            windows += line.find(" WINDOW ") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(windows, 48u);
}

// A lane wait target that only keeps the waits asked for.
class KeptWaits final : public LaneWaitTarget {
public:
    u64 current = 1000;
    std::vector<u64> ticks;
    u64 CurrentTick() override {
        return current;
    }
    void LaneWaitTick(u64 tick, u32, u8, s32, u64) override {
        ticks.push_back(tick);
    }
};

// Lane writes over the first probe, held by main-stream reads stamped on
// its windows (per-window ticks, the wait census and the segment census
// on).
class LaneHeldLineTest : public LaneStampLineTest {
protected:
    void SetUp() override {
        LaneStampLineTest::SetUp();
        // The first probe starts without reads.
        const u64 lo = g_lprobe[0].lo;
        const u64 hi = g_lprobe[0].hi;
        std::memset(&g_lprobe[0], 0, sizeof(LaneProbeRegion));
        g_lprobe[0].lo = lo;
        g_lprobe[0].hi = hi;
        g_lane_war = true;
        g_lane_probe = true;
        g_lane_win = 1;
        g_lane_win_extent = false;
        g_lane_probe_merge = false;
        g_lane_frame_scope = false;
        g_lane_wait_census = true;
        g_lane_seg_census = true;
        g_lane_on = false;
        g_q60_census_id = 0xC0FFEE12;
    }
    void TearDown() override {
        g_lane_war = saved.war;
        g_lane_probe = saved.probe;
        g_lane_win = saved.win;
        g_lane_win_extent = saved.extent;
        g_lane_probe_merge = saved.merge;
        g_lane_frame_scope = saved.frame;
        g_lane_wait_census = saved.wait;
        g_lane_seg_census = saved.seg;
        g_lane_on = saved.lane_on;
        g_q60_census_id = 0;
        LaneStampLineTest::TearDown();
    }
    // A main-stream read of [begin, end) at `tick` by fragment shader `fs`.
    static void Read(u64 begin, u64 end, u64 tick, u64 fs) {
        g_lane_stamp_fs = fs;
        LaneProbeTouch(begin, end, tick, kLaneTouchClassRead, kLaneSiteBinding);
    }
    // A lane binding writing [begin, end) with the main stream at tick 1000.
    static std::vector<u64> Write(u64 begin, u64 end) {
        KeptWaits target;
        LaneBindingWait(target, 0, begin, end, true);
        return target.ticks;
    }
    struct Saved {
        bool war = g_lane_war;
        bool probe = g_lane_probe;
        int win = g_lane_win;
        bool extent = g_lane_win_extent;
        bool merge = g_lane_probe_merge;
        bool frame = g_lane_frame_scope;
        bool wait = g_lane_wait_census;
        bool seg = g_lane_seg_census;
        bool lane_on = g_lane_on;
    } saved;
};

TEST_F(LaneHeldLineTest, AWriteHeldByAListedShadersReadIsLogged) {
    const u64 a = kBase + 0x40010;
    Read(a, a + 0x100, 60, 0x1234abcd);
    EXPECT_EQ(Write(a + 0x80, a + 0x180), std::vector<u64>{61});
    EXPECT_EQ(LaneHeldLines(), 1u);
    // The line of that wait: window 1 of the probe, the binding site 15
    // with exactness 1 (a stamped sub-range overlaps the write).
    EXPECT_EQ(LaneHeldLine(a + 0x80, a + 0x180, 61, false),
              "q36c Held: lane write 0x300040090 size 0x100 (pipeline c0ffee12) by fs 1234abcd "
              "window 0x300040000 stamp args 0x40 meta 0x10f rd 61 open 0 known 1");
    // A read beside the write in the same window: held, exactness 2.
    Read(a + 0x1000, a + 0x1100, 70, 0x1234abcd);
    EXPECT_EQ(Write(a, a + 0x10), std::vector<u64>{71});
    EXPECT_EQ(LaneHeldLine(a, a + 0x10, 71, true),
              "q36c Held: lane write 0x300040010 size 0x10 (pipeline c0ffee12) by fs 1234abcd "
              "window 0x300040000 stamp args 0x40 meta 0x20f rd 71 open 1 known 0");
    EXPECT_EQ(LaneHeldLines(), 2u);
}

TEST_F(LaneHeldLineTest, OtherShadersTheSwitchAndTheCapKeepItQuiet) {
    const u64 a = kBase + 0x80000;
    // A shader not listed: the write waits all the same, with no line.
    Read(a, a + 0x100, 60, 0x55);
    EXPECT_EQ(Write(a, a + 0x100), std::vector<u64>{61});
    EXPECT_EQ(LaneHeldLines(), 0u);
    EXPECT_FALSE(LaneHeldLine(a, a + 0x100, 61, false).has_value());
    // The segment census off: neither the reader's shader nor a line.
    g_lane_seg_census = false;
    Read(a, a + 0x100, 62, 0x1234abcd);
    EXPECT_EQ(Write(a, a + 0x100), std::vector<u64>{63});
    EXPECT_EQ(LaneHeldLines(), 0u);
    EXPECT_EQ(g_lane_war_fs, 0u);
    // 96 lines at most.
    g_lane_seg_census = true;
    for (u64 i = 0; i < 100; ++i) {
        Read(a, a + 0x100, 64 + i, 0x1234abcd);
        ASSERT_EQ(Write(a, a + 0x100), std::vector<u64>{65 + i});
    }
    EXPECT_EQ(LaneHeldLines(), 96u);
}

} // namespace
} // namespace lane_read_census_test
