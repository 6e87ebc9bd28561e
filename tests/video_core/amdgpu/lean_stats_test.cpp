// The lean and back statistics windows: golden lines from fixture counters,
// the gates of each line, the windows' cadence from injected clocks and
// counts, and the clearing of window counters at every window whether the
// log threshold admits Info or not. The tests named LeanStatsInfo.* run with
// TOVI_GPU_LOG=info (tests/video_core/amdgpu/CMakeLists.txt); the others at
// the default threshold, above Info.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/lean_faults.h"
#include "video_core/amdgpu/lean_parse.h"
#include "video_core/amdgpu/lean_stats.h"
#include "video_core/amdgpu/split_back_stats.h"
#include "video_core/amdgpu/xq_census.h"
#include "video_core/buffer_cache/lane_read_census.h"

namespace test {
namespace lean_stats_test {
namespace {

namespace Stats = AmdGpu::LeanStats;
using Stats::Back;
using Stats::Front;
using Stats::L2;
using Stats::L3;
using Stats::Parity;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Cycles that make 1.0 ms per second over a 2-second window.
constexpr u64 kOneMsPerSIn2s = 7'000'000;
// A 2-second window at the nominal clock.
constexpr u64 kTwoSeconds = 7'000'000'000;

// The statistics live in globals that outlast a test, so they are reset on both sides of each one.
// The exact goldens below hold only when counting starts at zero, and a test that stops at a
// failed assertion still leaves no counts behind for the next.
class LeanStatsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Stats::ResetAll();
    }
    void TearDown() override {
        Stats::ResetAll();
    }

    // The counters of the golden lines.
    static void Fill() {
        // Values are chosen so that each derived field of a golden line comes out round over the
        // 2-second window of `Window`. A changed value here moves the goldens of several tests at
        // once.
        Stats::g_front.Add(Front::Dcbs, 65536);
        Stats::g_front.Add(Front::Eligible, 60000);
        Stats::g_front.Add(Front::SkippedSlotBusy, 12);
        // 7,000,000 cycles at 3.5 GHz are 2 ms, which over 2 seconds print as "chain 1.00 ms/s".
        Stats::g_front.Add(Front::ChainCycles, kOneMsPerSIn2s);
        // Coverage is the workers' share: 150 of 200 packets print as 75.0%, and 10 of 40 draws as
        // 25.0%.
        Stats::g_front.Add(Front::Packets, 200);
        Stats::g_front.Add(Front::WorkerPackets, 150);
        Stats::g_front.Add(Front::Draws, 40);
        Stats::g_front.Add(Front::WorkerDrawsCover, 10);
        Stats::g_front.First(Front::FirstEpochOpcode, 0x2D);
        // `First` keeps the value stored earliest in the window. This second opcode must be
        // ignored, so the golden shows 0x2d and not 0x77.
        Stats::g_front.First(Front::FirstEpochOpcode, 0x77);
        Stats::g_front.Add(Front::WorkerLockTakes, 30);
        // Indexed blocks take a bucket and an amount. Only buckets with a count are printed, so
        // these two give "3=5 10=2" and nothing for the stops between them.
        Stats::g_stops.Add(3, 5);
        Stats::g_stops.Add(10, 2);
        Stats::g_other_stop_opcodes.Add(0x46);
        // The fault indexes in the order the line prints them, not in numeric order: index 10 is
        // the fifth field and index 6 the seventh. Giving position i the count i + 1 makes the
        // golden read 1 to 8 from left to right, so two swapped fields would show.
        const u32 faults[] = {0, 1, 2, 3, 10, 11, 6, 7};
        for (u32 i = 0; i < 8; ++i) {
            AmdGpu::g_lean_fault_stats.counts[faults[i]] = i + 1;
        }
        // The pipeline-miss reasons share the fault array, starting at `kFaultMissReasons`. This
        // is sub-reason 5, printed as "5=4", and it is cumulative: a window's end must leave it
        // alone.
        AmdGpu::g_lean_fault_stats.counts[AmdGpu::Lean::kFaultMissReasons + 5] = 4;
        AmdGpu::g_lean_phase[7] = 20;
        Stats::g_parity.Add(Parity::BreaksChanged);
        Stats::g_parity.Add(Parity::FrontDraws, 200);
        Stats::g_parity.Add(Parity::NativeMember, 50);
        Stats::g_bad_by_kind.Add(2, 3);
        // Over 2 seconds, 200 walked and 100 taken give 100/s and 50/s (50.0%); the 20 stretches
        // give 10/s with 100 / 20 = 5.0 draws each.
        Stats::g_l3.Add(L3::WorkerDrawsWalked, 200);
        Stats::g_l3.Add(L3::WorkerDrawsTaken, 100);
        Stats::g_l3.Add(L3::Stretches, 20);
        Stats::g_l3.Add(L3::CapHits, 1);
        // One refusal in bucket 3 and three in bucket 31 make the 25.0% and 75.0% of 4. A refusal
        // bucket lies one below its old-path reason: bucket 3 prints as "no variant", which
        // `OldPathReasonName` gives for 4, because reason 0 there means the draw was taken.
        Stats::g_l3_refusals.Add(3);
        Stats::g_l3_refusals.Add(31, 3);
        Stats::g_l2.Add(L2::EarlyStops, 2);
        Stats::g_l2.Add(L2::WorkerChannelRecords, 4000);
        Stats::g_l2.Add(L2::WaitWorkersCycles, 2 * kOneMsPerSIn2s);
    }

    // The gates not set here keep their defaults, which leave the ASC_EARLY, LANE and XQ lines
    // out. Tests that need those lines set the flags on the returned window.
    static Stats::LeanWindow Window(int lean_mode, int a2_mode) {
        Stats::LeanWindow window;
        window.seconds = 2.0;
        window.lean_mode = lean_mode;
        window.a2_mode = a2_mode;
        return window;
    }

    // The lines `LeanLog` printed, without the log prefix.
    static std::vector<std::string> Printed(const std::string& err, std::string_view function) {
        std::vector<std::string> out;
        const std::string marker = std::string{function} + ": ";
        size_t at = 0;
        while (at < err.size()) {
            const size_t end = err.find('\n', at);
            // On a last line without a newline `end` is npos. The length is then far too large,
            // and `substr` cuts it to the rest of the string; the check below ends the loop before
            // `end + 1` can wrap to zero and start over.
            const std::string line = err.substr(at, end - at);
            if (const size_t m = line.find(marker); m != std::string::npos) {
                out.push_back(line.substr(m + marker.size()));
            }
            if (end == std::string::npos) {
                break;
            }
            at = end + 1;
        }
        return out;
    }
};

using LeanStatsLines = LeanStatsFixture;

// Mode 2 with the A2 translator off gives four lines: the L2 line, its phases, and the two lines
// that close the list in each mode, hence the indexes 2 and 3.
TEST_F(LeanStatsLines, TheAlwaysLinesMatchTheirGoldens) {
    Fill();
    const std::vector<std::string> lines = Stats::LeanLines(Window(2, 0));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2],
              "Lean (mode 2) L2 counters: parity breaks, buffer UNCHANGED 0 (gate 0) / buffer "
              "changed 1 | lag-excluded jobs (buffer changed) 0 | BAD (unchanged buffers) by "
              "first-difference kind: 2=3 | pipeline-miss sub-reasons (cumulative; 1 unsupported "
              "stages, 2 no program, 3 precompiled first use, 4 no permutation, 5 no pipeline, 6 "
              "pending): 5=4 | front draws 200 NativeRec member-path 50 (25.0%)");
    EXPECT_EQ(lines[3],
              "Lean (mode 2): window 2.0s | DCBs 65536 eligible 60000 skipped (slot busy) 12 | "
              "chain 1.00 ms/s, verified 0 DCBs: windows bad 0 whole-file bad 0 extras bad 0 "
              "reseeds 0 (extras by kind: db 0 cb 0 cs 0 epoch 0 iaa 0) | worker spans compared "
              "0 BAD 0 (events 0, no mark 0) | dispatch-run bumps in spans 0 | coverage: packets "
              "75.0% draws 25.0% | epoch bumps inside worker spans 0 (first opcode 0x2d) | stops "
              "(by Lean::Stop value): 3=5 10=2 | other-stop opcodes: op0x46=1 | faults: "
              "pre-check stops SRT protected 1 unmapped 2 V# protected 3 unmapped 4 walker not "
              "understood 5 flat overflow 6 code protected 7 code unmapped / no header 8; "
              "FALLBACK faults (must be 0) 0 first 0x0 0x0 | worker shared-lock takes per draw "
              "1.50");
}

// With A2 mode 1 the list grows from four lines to thirteen: three stretch translator lines, four
// split channel lines and two more L3 lines stand between the phases and the closing pair.
TEST_F(LeanStatsLines, TheL2AndL3LinesMatchTheirGoldens) {
    Fill();
    // `Fill` leaves these alone. Bucket 5 feeds "touches" and bucket 7 "builds", and the address
    // is printed beside the in-lock fault count.
    AmdGpu::g_lean_l2.counts[5] = 6;
    AmdGpu::g_lean_l2.counts[7] = 7;
    AmdGpu::g_lean_l2.in_lock_faults = 1;
    AmdGpu::g_lean_l2.first_in_lock_address = 0x1234000;
    const std::vector<std::string> lines = Stats::LeanLines(Window(2, 1));
    ASSERT_EQ(lines.size(), 13u);
    // No head draws were counted, so the workers' share has a zero divisor; it must print as
    // 100.0%.
    EXPECT_EQ(lines[0],
              "Lean L2: window 2.0s | DCBs 0 taken 0 not taken 0 (extra split spans 0) | head "
              "draws 0 front draws 0 (workers 100.0%) | EARLY STOPS 2 (gate 0) | back: "
              "worker-channel records 2000/s, waiting for workers 2.00 ms/s | worker: fault "
              "waits 0 (0.00 ms/s), faults in lock 1 (first 0x1234000), touches 6, builds 7 "
              "(refresh failed 0), null builds 0, native preps 0, colour preps 0 | head pass "
              "0.00 ms/s | front faults in lock 0, register-only completions 0 (draws dropped "
              "0), back lock-service waits 0");
    EXPECT_EQ(lines[10],
              "Lean L3: worker draws walked 100/s taken 50/s (50.0%) in 10 stretches/s (5.0 "
              "draws each; cut by publish 0/s, cap hits 1; material resolves 0/s) | back: "
              "published 0/s (0 draws/s), rejected occlusion 0 buffer-gen 0 material 0 target 0 "
              "| A2=2 would 0/s, render key 0 BAD 0, delta words 0 BAD 0, slot words filed 0 | "
              "back old-path draw records in job channels 0/s, seq skips 0 | refusals "
              "(cumulative, of 4): no variant=25.0% materials=75.0%");
    // In order: L2, phases, the stretch translator's, the split channel's,
    // then the two lines every mode prints.
    const char* const starts[] = {"Lean L2: ",
                                  "Lean L2 phases: 20 worker draws",
                                  "Lean L3 stamp refusals (cumulative): stamp below idx+1 0",
                                  "Lean L3 direct checks (A2=2): ",
                                  "Lean L3 verify: buffer checks skipped",
                                  "WRM census (partial off): ",
                                  "POST_ORDER: ",
                                  "RPTR_BACKING (off): ",
                                  "Posted gfx WRITE_DATA 0/s",
                                  "Lean L3 pre-delta: ",
                                  "Lean L3: ",
                                  "Lean (mode 2) L2 counters: ",
                                  "Lean (mode 2): window 2.0s"};
    // Checks the order by prefix. The colon in "Lean L3: " matters, since several other lines also
    // begin with "Lean L3".
    for (u32 i = 0; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], StartsWith(starts[i])) << i;
    }
}

TEST_F(LeanStatsLines, OnlyTheTwoModeLinesOutsideL2) {
    Fill();
    // A2 mode 1 is passed on purpose: outside lean mode 2 it must not open the stretch lines by
    // itself.
    for (const int mode : {0, 1, 3}) {
        const std::vector<std::string> lines = Stats::LeanLines(Window(mode, 1));
        ASSERT_EQ(lines.size(), 2u) << mode;
        EXPECT_THAT(lines[0], StartsWith(fmt::format("Lean (mode {}) L2 counters: ", mode)));
        EXPECT_THAT(lines[1], StartsWith(fmt::format("Lean (mode {}): window", mode)));
    }
    // L2 without the A2 translator: L2 and its phases, no stretch lines.
    EXPECT_EQ(Stats::LeanLines(Window(2, 0)).size(), 4u);
    // A2 mode 3 is treated like 0 here; modes 1 and 2 are the ones that open the stretch lines.
    EXPECT_EQ(Stats::LeanLines(Window(2, 3)).size(), 4u);
}

// Four lines come on top of the thirteen: ASC_EARLY, LANE and two for XQ. They sit between the WRM
// and POST_ORDER lines, so the indexes after 5 shift. The partial, backing and barrier settings
// add no line and only change the text of existing ones.
TEST_F(LeanStatsLines, TheSplitChannelGatesOpenTheirLines) {
    Stats::LeanWindow window = Window(2, 2);
    window.asc_early = true;
    window.lane_census = true;
    window.xq_census = true;
    window.wrm_partial = true;
    window.rptr_backing = true;
    window.wait_barrier_mode = 2;
    // This array is indexed by compute queue, so entry 1 is asc1: 10 dispatches over 2 seconds
    // print as 5/s.
    Stats::g_asc_queues[1].dispatches = 10;
    Stats::g_asc_queues[1].label = 0x248000010;
    // The cross-queue blocks use buckets in which graphics is 0 and compute queue n is n + 1. Row
    // 0 with bucket 2 therefore reads "gfx: asc1", with 4 / 2 = 2/s, and the six queue waits below
    // become asc1's 3/s.
    Stats::g_xq_waits[0].Add(2, 4);
    Stats::g_xq_queue_waits.Add(2, 6);
    const std::vector<std::string> lines = Stats::LeanLines(window);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_THAT(lines[5], StartsWith("WRM census (partial on): "));
    EXPECT_THAT(lines[6], StartsWith("ASC_EARLY: ran ahead dispatches 0/s"));
    EXPECT_THAT(lines[7], StartsWith("LANE census (n1): "));
    EXPECT_THAT(lines[7], HasSubstr(" | asc1 (label 0x248000010): dispatches 5/s, binding images "
                                    "0.0% | segments 0/s"));
    EXPECT_EQ(lines[8], "XQ census waits (waiter: writer) | gfx: asc1 2/s");
    EXPECT_EQ(lines[9], "XQ census ASC queues | asc1: waits 3/s releases 0/s");
    EXPECT_THAT(lines[10], HasSubstr("wait barriers (mode 2) POST_ORDER 0/s"));
    EXPECT_THAT(lines[11], StartsWith("RPTR_BACKING (on): "));
}

TEST_F(LeanStatsLines, TheCrossQueueCensusFeedsItsWindowByDifference) {
    using Census = AmdGpu::CrossQueueCensus;
    Census& census = AmdGpu::GlobalCrossQueueCensus();
    // The census is a global that only grows, and a feed adds the difference since the feed before
    // it. This first feed moves the baseline past older counts, and the clear then drops them from
    // the window. In the opposite order they would stay in it.
    Stats::FeedCrossQueueCensus(); // what earlier tests counted
    Stats::LeanClearWindow();
    // Compute queue 1 (bucket 2): four waits on graphics, two on itself, two
    // on nothing pending; two releases. Graphics (bucket 0): a forwarded
    // wait, which names no writer.
    for (u32 i = 0; i < 2; ++i) {
        // Two rounds give asc1 four waits on graphics (2/s) and two on itself (1/s). The two with
        // nothing pending name no writer but still count for the queue: 4 + 2 + 2 = 8 waits, or
        // 4/s.
        census.NoteWait(2, Census::kByGraphics);
        census.NoteWait(2, Census::kByGraphics);
        census.NoteWait(2, Census::kBySelf);
        census.NoteWait(2, Census::kNothingPending);
        census.NoteBackRelease(2);
    }
    // With no writer to name, this wait must not open a "gfx" row in the waits line.
    census.NoteWait(0, Census::kForwarded);
    Stats::FeedCrossQueueCensus();
    Stats::LeanWindow window = Window(2, 1);
    window.xq_census = true;
    std::vector<std::string> lines = Stats::LeanLines(window);
    // The thirteen lines of A2 mode 1 and the two XQ lines, which follow the WRM line at index 5.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[6], "XQ census waits (waiter: writer) | asc1: gfx 2/s asc1 1/s");
    EXPECT_EQ(lines[7], "XQ census ASC queues | asc1: waits 4/s releases 1/s");
    // A second feed adds only what came since.
    Stats::LeanClearWindow();
    census.NoteWait(2, Census::kBySelf);
    census.NoteWait(2, Census::kBySelf);
    Stats::FeedCrossQueueCensus();
    lines = Stats::LeanLines(window);
    // Two new waits over 2 seconds are 1/s. The missing "gfx" entry shows that the earlier counts
    // were not added again.
    EXPECT_EQ(lines[6], "XQ census waits (waiter: writer) | asc1: asc1 1/s");
}

TEST_F(LeanStatsLines, TheLaneCensusCountersFeedTheirLinesAndStartAgain) {
    using namespace VideoCore;
    namespace Early = AmdGpu::SplitBackStats;
    // Counter i holds 2 * (i + 1): every field of the line shows which
    // counter fed it (a count printed per second is i + 1 over 2 s).
    for (u32 i = 0; i < g_lc.size(); ++i) {
        g_lc[i] = 2 * (i + 1);
    }
    // Over 2 seconds these become 10/s written, 20/s checked and 3/s inverted in the ASC_EARLY
    // line.
    Early::g_early_inv_writes = 20;
    Early::g_early_inv_checks = 40;
    Early::g_early_inv_reads = 6;
    Stats::FeedLaneCensus();
    // Unlike the cross-queue census, these counters are taken and set to zero by the feed, so no
    // baseline is kept.
    for (const auto& counter : g_lc) {
        EXPECT_EQ(counter.load(), 0u);
    }
    EXPECT_EQ(Early::g_early_inv_checks.load(), 0u);
    Stats::LeanWindow window = Window(2, 2);
    window.asc_early = true;
    window.lane_census = true;
    std::vector<std::string> lines = Stats::LeanLines(window);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_THAT(lines[6], HasSubstr("inverted reads (gfx read, earlier in ring order, of a range "
                                    "an early ASC record wrote) 3/s of 20/s checked, early writes "
                                    "10/s (shader"));
    // Rates show i + 1 and plain counts 2 * (i + 1): "early records 17/s" comes from counter 16,
    // and "open 4" from counter 1.
    EXPECT_EQ(lines[7],
              "LANE census (n1): early records 17/s, with an open-batch main producer 18/s, "
              "in-flight only 19/s | early reads 1/s: newest producer main write open 4 in flight "
              "6, main upload open 8 in flight 10, early record 32 | early writes 6/s over main "
              "open 14 in flight 16 | in-order reads 9/s over unfinished early writes: coherent "
              "skip 20 full 22 lean 24 | notes 15/s, truncated 26, off the back 28");
    // A second feed adds only what was counted since.
    Stats::LeanClearWindow();
    g_lc[kLcEarlyRecords] = 4;
    Stats::FeedLaneCensus();
    lines = Stats::LeanLines(window);
    EXPECT_THAT(lines[7], StartsWith("LANE census (n1): early records 2/s, with an open-batch "
                                     "main producer 0/s"));
}

TEST_F(LeanStatsLines, BackLinesNameReasonsOpcodesAndKinds) {
    Stats::BackCounters& b = Stats::BackBlock();
    // In these timed blocks `Add` takes a bucket and a cycle cost and counts one event. The "cyc"
    // figure is the cost per event, so the single 14,000,000-cycle entry in bucket 42 prints as
    // 2.0 ms per s and 14000000cyc.
    b.old_path.Add(0, kOneMsPerSIn2s);
    b.old_path.Add(Stats::kOldPathNotOffered, kOneMsPerSIn2s);
    b.old_path.Add(42, 2 * kOneMsPerSIn2s);
    // A posted WRITE_DATA (type 3, opcode 0x37) and a draw record.
    const u32 write_data = 0xC0033700;
    // Kind 7 is a packet record, whose payload is read for the opcode; kind 5 is a draw, which
    // carries no header to read and so may pass null with size 0.
    Stats::NoteMainRecord(7, reinterpret_cast<const u8*>(&write_data), 4, kOneMsPerSIn2s);
    Stats::NoteMainRecord(5, nullptr, 0, kOneMsPerSIn2s);
    const std::vector<std::string> lines = Stats::BackLines(2.0, {});
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "BackLean old-path job draws by why (ms per s): taken(stretch rejected / "
                        "verify)=1.0(0k/s,7000000cyc) not offered=1.0(0k/s,7000000cyc) "
                        "?42=2.0(0k/s,14000000cyc)");
    EXPECT_EQ(lines[2],
              "BackLean main-ring packets by opcode (ms per s): 0x37=1.0(0.0k/s,7000000cyc)");
    // The main ring total is the sum of its kinds, 1.0 for the draw and 1.0 for the packet.
    EXPECT_THAT(lines[5], StartsWith("BackLean: window 2.0s | ms per s: main ring 2.0: "
                                     "draw=1.0(0k/s,7000000cyc) packet=1.0(0k/s,7000000cyc) | "
                                     "job channels 0.0: | stretch publish 0.0"));
    // A packet record whose payload is not a type-3 header counts as opcode 0.
    Stats::BackClearWindow();
    // The top two bits are 2 here, so the bits at the opcode's place mean something else and must
    // not pick a bucket.
    const u32 type2 = 0x80000000;
    Stats::NoteMainRecord(7, reinterpret_cast<const u8*>(&type2), 4, 1);
    EXPECT_EQ(Stats::BackBlock().opcodes.counts[0], 1u);
}

TEST_F(LeanStatsLines, AWindowWithoutPostedPacketsEndsTheOpcodeLineAtItsColon) {
    Stats::NoteMainRecord(5, nullptr, 0, 100);
    // The line is kept although it has no entries, so the lines after it keep their indexes.
    EXPECT_EQ(Stats::BackLines(2.0, {})[2], "BackLean main-ring packets by opcode (ms per s):");
}

TEST_F(LeanStatsLines, FollowOverheadIsNeverBelowZero) {
    Stats::BackCounters& b = Stats::BackBlock();
    // The follow total is 1.0 ms per s but the wait inside it 3.0, so the remainder would be -2.0;
    // it must print as 0.0.
    b.back.Add(Back::FollowCycles, kOneMsPerSIn2s);
    b.back.Add(Back::FollowCount, 2000);
    b.back.Add(Back::WaitWorkersCycles, 3 * kOneMsPerSIn2s);
    // Prologue and epilogue are divided by the follows: (3000 + 1000) / 2000 = 2 cycles each. The
    // 2000 follows over 2 seconds are the 1.0k/s.
    b.back.Add(Back::PrologueCycles, 3000);
    b.back.Add(Back::EpilogueCycles, 1000);
    Stats::ThreadCycles thread;
    // The thread's own cycles come in as an argument, not from the back block: 10 flushes over 2
    // seconds are 5/s.
    thread.flushes = 10;
    thread.flush_cycles = kOneMsPerSIn2s;
    const std::string line = Stats::BackLines(2.0, thread)[5];
    EXPECT_THAT(line, HasSubstr("follow total 1.0 (1.0k/s), other (switching / Next / Done) 0.0 "
                                "[per switch: prologue 0.0 epilogue 0.0 = 2 cyc per follow"));
    EXPECT_THAT(line, HasSubstr("inside all: flush 1.0 (5/s) gpu wait 0.0 stream waits 0.00"));
}

TEST_F(LeanStatsLines, AnAddWhileTheWindowPrintsLandsInTheNextWindow) {
    Stats::Block<Front> block;
    block.Add(Front::Dcbs, 5);
    // `Freeze(true)` takes the window's 5. Until `Thaw`, `Get` returns that frozen value while
    // adds go on to the live counter, so the 2 added below is neither printed early nor lost.
    block.Freeze(true);
    block.Add(Front::Dcbs, 2);
    EXPECT_EQ(block.Get(Front::Dcbs), 5u);
    block.Thaw();
    EXPECT_EQ(block.Get(Front::Dcbs), 2u);
    // A cumulative block is read, not taken.
    block.Freeze(false);
    block.Thaw();
    EXPECT_EQ(block.Get(Front::Dcbs), 2u);
}

TEST_F(LeanStatsLines, ReasonAndKindNames) {
    // Both edges of each named range are covered: 33 and 39 bound the unnamed gap below "not
    // offered", and 42 and 63 the unnamed tail. An index without a name prints as itself after a
    // question mark.
    const std::pair<u32, std::string_view> reasons[] = {
        {0, "taken(stretch rejected / verify)"},
        {1, "off"},
        {4, "no variant"},
        {32, "materials"},
        {33, "?33"},
        {39, "?39"},
        {40, "not offered"},
        {41, "stretch cap"},
        {42, "?42"},
        {63, "?63"},
    };
    for (const auto& [index, name] : reasons) {
        EXPECT_EQ(Stats::OldPathReasonName(index), name) << index;
    }
    EXPECT_EQ(Stats::RecordKindName(0), "wrap");
    EXPECT_EQ(Stats::RecordKindName(14), "dcbref");
    EXPECT_EQ(Stats::RecordKindName(15), "leanend");
    // Kind 15 is the last one named; past it the lookup answers "?" without the number.
    EXPECT_EQ(Stats::RecordKindName(16), "?");
}

// --- the windows ------------------------------------------------------------

class LeanStatsWindow : public LeanStatsFixture {
protected:
    // Runs `LeanLog` over a 2-second window and returns its printed lines.
    std::vector<std::string> RunLeanWindow(int mode, int a2) {
        ::testing::internal::CaptureStderr();
        // The clock is passed in, so the window is 2.0 seconds long however fast the test runs.
        // The start must be set first, since the length is the difference of the two values.
        Stats::LeanWindowStart(100);
        Stats::LeanLog(100 + kTwoSeconds, mode, a2);
        return Printed(::testing::internal::GetCapturedStderr(), "LeanLog");
    }
    // Every window counter `Fill` set is clear; the cumulative ones stay.
    static void ExpectWindowCleared() {
        // Call this after exactly one `Fill`: the refusals survive a window, so a second `Fill`
        // would bring bucket 31 to 6 and not the 3 expected below.
        EXPECT_EQ(Stats::g_front.Get(Front::Dcbs), 0u);
        // The first-opcode slot must go back to zero too, or the next window would keep showing
        // this window's opcode.
        EXPECT_EQ(Stats::g_front.Get(Front::FirstEpochOpcode), 0u);
        EXPECT_EQ(Stats::g_stops.Get(3), 0u);
        EXPECT_EQ(Stats::g_other_stop_opcodes.Get(0x46), 0u);
        EXPECT_EQ(Stats::g_parity.Get(Parity::FrontDraws), 0u);
        EXPECT_EQ(Stats::g_bad_by_kind.Get(2), 0u);
        EXPECT_EQ(Stats::g_l3.Get(L3::WorkerDrawsWalked), 0u);
        EXPECT_EQ(Stats::g_l2.Get(L2::EarlyStops), 0u);
        EXPECT_EQ(AmdGpu::g_lean_phase[7].load(), 0u);
        EXPECT_EQ(AmdGpu::g_lean_fault_stats.counts[0].load(), 0u);
        // Cumulative: the refusals and the pipeline-miss reasons.
        EXPECT_EQ(Stats::g_l3_refusals.Get(31), 3u);
        EXPECT_EQ(AmdGpu::g_lean_fault_stats.counts[AmdGpu::Lean::kFaultMissReasons + 5].load(),
                  4u);
    }
};

using LeanStatsInfo = LeanStatsWindow;
using LeanStatsQuiet = LeanStatsWindow;

TEST_F(LeanStatsInfo, LeanLogPrintsEveryOpenLineAndClears) {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs with TOVI_GPU_LOG=info";
    }
    Fill();
    // The printed lines are those `LeanLines` builds for lean mode 2 and A2 mode 1, hence the same
    // thirteen.
    std::vector<std::string> lines = RunLeanWindow(2, 1);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_THAT(lines[0], StartsWith("Lean L2: window 2.0s"));
    EXPECT_THAT(lines[12], StartsWith("Lean (mode 2): window 2.0s | DCBs 65536 eligible 60000"));
    ExpectWindowCleared();
    Fill();
    // A second window in another mode: the line set follows the modes passed at the log call, not
    // those of the window before.
    lines = RunLeanWindow(1, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], StartsWith("Lean (mode 1): window 2.0s"));
}

TEST_F(LeanStatsQuiet, AboveInfoNothingPrintsYetEveryWindowClears) {
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs above Info";
    }
    Fill();
    // Silence alone is not enough. If clearing depended on printing, counts would pile up while
    // Info is hidden and the first visible window would show them together.
    EXPECT_TRUE(RunLeanWindow(2, 2).empty());
    ExpectWindowCleared();

    // The first call only opens the window at 1000. The counts noted after it belong to that
    // window, which the call below closes.
    Stats::BackLeanMaybeLog(1000);
    Stats::NoteMainRecord(5, nullptr, 0, 500);
    Stats::BackBlock().back.Add(Back::FollowCycles, 10);
    Stats::BackBlock().cumulative.Add(Stats::BackCumulative::TexVerify, 3);
    ::testing::internal::CaptureStderr();
    Stats::BackLeanMaybeLog(1000 + Stats::kBackWindowCycles + 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Stats::BackBlock().main_ring.counts[5], 0u);
    EXPECT_EQ(Stats::BackBlock().back.Get(Back::FollowCycles), 0u);
    // The cumulative block is read at a window's end and not taken, so its 3 stays while the two
    // counters above are zero.
    EXPECT_EQ(Stats::BackBlock().cumulative.Get(Stats::BackCumulative::TexVerify), 3u);
}

TEST_F(LeanStatsInfo, BackWindowOpensAtTheFirstCallAndPrintsAfterTenNominalSeconds) {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs with TOVI_GPU_LOG=info";
    }
    const u64 start = 5'000;
    ::testing::internal::CaptureStderr();
    Stats::BackLeanMaybeLog(start);
    Stats::NoteMainRecord(5, nullptr, 0, 3'500'000'000);
    // Exactly the window's length is not yet due; it takes one cycle more. This also shows that
    // the first call set the start: measured from 0, the window would already be 5,000 cycles
    // over.
    Stats::BackLeanMaybeLog(start + Stats::kBackWindowCycles);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A call that comes too early must leave the counts in place for the window still open.
    EXPECT_EQ(Stats::BackBlock().main_ring.counts[5], 1u);

    ::testing::internal::CaptureStderr();
    const u64 end = start + Stats::kBackWindowCycles + 1;
    Stats::BackLeanMaybeLog(end);
    const std::vector<std::string> lines =
        Printed(::testing::internal::GetCapturedStderr(), "BackLeanMaybeLog");
    ASSERT_EQ(lines.size(), 6u);
    // 35e9 ticks are 10 s at the nominal rate, whatever the host's clock.
    EXPECT_THAT(lines[5], StartsWith("BackLean: window 10.0s | ms per s: main ring 100.0: "
                                     "draw=100.0(0k/s,3500000000cyc)"));
    // Printing also clears the window, so the record is not reported twice.
    EXPECT_EQ(Stats::BackBlock().main_ring.counts[5], 0u);
    // The next window starts at that call.
    ::testing::internal::CaptureStderr();
    // Measured from the call that printed, this is exactly one length and so not due. Had the new
    // window started at the old one's nominal end, one cycle earlier, it would already print here.
    Stats::BackLeanMaybeLog(end + Stats::kBackWindowCycles);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    Stats::BackLeanMaybeLog(end + Stats::kBackWindowCycles + 1);
    // A window with no records still prints its six lines.
    EXPECT_EQ(Printed(::testing::internal::GetCapturedStderr(), "BackLeanMaybeLog").size(), 6u);
}

TEST_F(LeanStatsQuiet, TheLeanWindowIsDueAtItsDcbCount) {
    // The calls before the last one of the window must report that it is not due; the call
    // numbered `kLeanWindowDcbs` is the first to return true.
    for (u64 i = 1; i < Stats::kLeanWindowDcbs; ++i) {
        ASSERT_FALSE(Stats::LeanNoteDcb(2, 1)) << i;
    }
    EXPECT_TRUE(Stats::LeanNoteDcb(2, 1));
    Stats::LeanLog();
    EXPECT_EQ(Stats::g_front.Get(Front::Dcbs), 0u);
    // Logging starts the count again. Without that, this next DCB would report the window as due
    // once more.
    EXPECT_FALSE(Stats::LeanNoteDcb(2, 1));
}

} // namespace
} // namespace lean_stats_test
} // namespace test
