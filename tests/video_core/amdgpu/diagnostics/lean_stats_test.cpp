// The lean and back statistics windows: golden lines from fixture counters,
// the gates of each line, the windows' cadence from injected clocks and
// counts, and the clearing of window counters at every window whether the
// log threshold admits Info or not. The tests named LeanStatsInfo.* run with
// TOVI_GPU_LOG=info (tests/video_core/amdgpu/CMakeLists.txt); the others at
// the default threshold, above Info.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"
#include "video_core/buffer_cache/lanes/lane_read_census.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"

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

// The counters behind these lines are globals of the process, so they are reset both before a
// test, against what ran earlier, and after it, for what runs next. `Fill` and `Window` supply the
// two inputs of `Stats::LeanLines`: counts held in the globals, and a window description passed by
// value. Lengths and rates are thus fixed numbers, and the goldens don't depend on the host's
// clock.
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
        // The values are picked so that each derived figure comes out round over the 2 seconds of
        // `Window`. Changing one of them moves at least one golden string, and often the checks in
        // `ExpectWindowCleared` too.
        Stats::g_front.Add(Front::Dcbs, 65536);
        Stats::g_front.Add(Front::Eligible, 60000);
        Stats::g_front.Add(Front::SkippedSlotBusy, 12);
        // 7,000,000 cycles at the nominal 3.5 billion per second are 2 ms; spread over a 2-second
        // window they print as 1.00 ms/s.
        Stats::g_front.Add(Front::ChainCycles, kOneMsPerSIn2s);
        // Coverage is the workers' share: 150 of 200 packets print as 75.0%, and below, 10 of 40
        // draws as 25.0%.
        Stats::g_front.Add(Front::Packets, 200);
        Stats::g_front.Add(Front::WorkerPackets, 150);
        Stats::g_front.Add(Front::Draws, 40);
        Stats::g_front.Add(Front::WorkerDrawsCover, 10);
        Stats::g_front.First(Front::FirstEpochOpcode, 0x2D);
        // `First` keeps the value that was stored first, so this second call must leave no trace:
        // the golden shows 0x2d and not 0x77.
        Stats::g_front.First(Front::FirstEpochOpcode, 0x77);
        // Divided by the 20 worker draws set in `g_lean_phase[7]` below, 30 takes print as 1.50
        // per draw.
        Stats::g_front.Add(Front::WorkerLockTakes, 30);
        Stats::g_stops.Add(3, 5);
        Stats::g_stops.Add(10, 2);
        Stats::g_other_stop_opcodes.Add(0x46);
        // These are the fault indices in the order the line prints them, which is not numeric: 10
        // and 11 come between 3 and 6. Giving them the counts 1 to 8 in this order makes the
        // golden read 1, 2, 3 and so on, so a swapped pair of fields shows at once.
        const u32 faults[] = {0, 1, 2, 3, 10, 11, 6, 7};
        for (u32 i = 0; i < 8; ++i) {
            AmdGpu::g_lean_fault_stats.counts[faults[i]] = i + 1;
        }
        // The pipeline-miss reasons share the array with the fault counts but start at
        // `kFaultMissReasons`. Reason 5 prints as "5=4". Unlike the fault counts set above, this
        // part is cumulative and outlives a window, which `ExpectWindowCleared` checks.
        AmdGpu::g_lean_fault_stats.counts[AmdGpu::Lean::kFaultMissReasons + 5] = 4;
        // Slot 7 of the phase array is a count of worker draws, not a time. It is the divisor of
        // the per-draw figures, and the phases line opens with it as "20 worker draws".
        AmdGpu::g_lean_phase[7] = 20;
        // Called without an amount, `Add` counts one, hence "buffer changed 1" in the golden.
        Stats::g_parity.Add(Parity::BreaksChanged);
        Stats::g_parity.Add(Parity::FrontDraws, 200);
        // 50 of the 200 front draws give the 25.0% of the member-path field.
        Stats::g_parity.Add(Parity::NativeMember, 50);
        Stats::g_bad_by_kind.Add(2, 3);
        // Over 2 seconds, 200 walked and 100 taken draws print as 100/s and 50/s, with a taken
        // share of 50.0%. The 100 taken draws in 20 stretches give 5.0 draws each, and the
        // stretches themselves 10/s.
        Stats::g_l3.Add(L3::WorkerDrawsWalked, 200);
        Stats::g_l3.Add(L3::WorkerDrawsTaken, 100);
        Stats::g_l3.Add(L3::Stretches, 20);
        Stats::g_l3.Add(L3::CapHits, 1);
        // One refusal for reason 3 and three for reason 31 make a total of 4, so the line prints
        // "no variant=25.0% materials=75.0%". These indices are one lower than those
        // `OldPathReasonName` takes for the same names (4 and 32), because its index 0 stands for
        // a taken draw.
        Stats::g_l3_refusals.Add(3);
        Stats::g_l3_refusals.Add(31, 3);
        Stats::g_l2.Add(L2::EarlyStops, 2);
        // 4000 records over 2 seconds print as 2000/s, and twice the 1 ms constant on the next
        // line as 2.00 ms/s.
        Stats::g_l2.Add(L2::WorkerChannelRecords, 4000);
        Stats::g_l2.Add(L2::WaitWorkersCycles, 2 * kOneMsPerSIn2s);
    }

    // Gates that are not set here keep the defaults of `LeanWindow`, which the goldens rely on:
    // the line counts of 13 and the words "partial off" and "RPTR_BACKING (off)" hold as long as
    // those defaults stay closed. A test that wants a further line opens its gate on the returned
    // copy.
    static Stats::LeanWindow Window(int lean_mode, int a2_mode) {
        Stats::LeanWindow window;
        window.seconds = 2.0;
        window.lean_mode = lean_mode;
        window.a2_mode = a2_mode;
        return window;
    }

    // The lines `LeanLog` printed, without the log prefix.
    static std::vector<std::string> Printed(const std::string& err, std::string_view function) {
        // Takes the captured text apart at its newlines and keeps, for each line that holds
        // "<function>: ", what follows the marker. Lines without it are dropped, so other output
        // to stderr doesn't disturb the counts the tests check.
        std::vector<std::string> out;
        const std::string marker = std::string{function} + ": ";
        size_t at = 0;
        while (at < err.size()) {
            const size_t end = err.find('\n', at);
            const std::string line = err.substr(at, end - at);
            if (const size_t m = line.find(marker); m != std::string::npos) {
                out.push_back(line.substr(m + marker.size()));
            }
            // A last line without a newline has already been handled above, as `substr` clamps its
            // length to the end of the text. The loop must end here: `npos + 1` wraps to 0 and
            // would start the search from the beginning again.
            if (end == std::string::npos) {
                break;
            }
            at = end + 1;
        }
        return out;
    }
};

using LeanStatsLines = LeanStatsFixture;

// With L2 on and the A2 translator off there are four lines: L2, its phases, and the two that each
// mode prints. The last two therefore sit at indices 2 and 3. The count is an ASSERT because the
// indexing after it would run past a shorter vector.
TEST_F(LeanStatsLines, TheAlwaysLinesMatchTheirGoldens) {
    Fill();
    const std::vector<std::string> lines = Stats::LeanLines(Window(2, 0));
    ASSERT_EQ(lines.size(), 4u);
    // Zero counts are printed as well, such as "buffer UNCHANGED 0 (gate 0)", whereas the lists by
    // kind and by reason name just the entries that hold something: "2=3" and "5=4".
    EXPECT_EQ(lines[2],
              "Lean (mode 2) L2 counters: parity breaks, buffer UNCHANGED 0 (gate 0) / buffer "
              "changed 1 | lag-excluded jobs (buffer changed) 0 | BAD (unchanged buffers) by "
              "first-difference kind: 2=3 | pipeline-miss sub-reasons (cumulative; 1 unsupported "
              "stages, 2 no program, 3 precompiled first use, 4 no permutation, 5 no pipeline, 6 "
              "pending): 5=4 | front draws 200 NativeRec member-path 50 (25.0%)");
    // The text combines several counter blocks: front counters, parity, stop reasons, the fault
    // statistics and the worker lock takes. Both the stop list and the opcode list skip their zero
    // entries, so two stops and one opcode appear.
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

// A2 mode 1 on top of L2 adds nine lines to the four of mode 0, between the phases line and the
// two closing ones.
TEST_F(LeanStatsLines, TheL2AndL3LinesMatchTheirGoldens) {
    Fill();
    // Slot 5 prints as "touches 6" and slot 7 as "builds 7". The values differ from their indices
    // and from each other, so that a field fed by the wrong slot fails the golden.
    AmdGpu::g_lean_l2.counts[5] = 6;
    AmdGpu::g_lean_l2.counts[7] = 7;
    // The first address is kept beside the count and printed in brackets after it, "1 (first
    // 0x1234000)".
    AmdGpu::g_lean_l2.in_lock_faults = 1;
    AmdGpu::g_lean_l2.first_in_lock_address = 0x1234000;
    const std::vector<std::string> lines = Stats::LeanLines(Window(2, 1));
    ASSERT_EQ(lines.size(), 13u);
    // Head and front draws are both 0 while the phases count 20 worker draws, and the workers'
    // share reads 100.0%. Rates carry "/s"; the plain numbers, such as the early stops, are counts
    // of the whole window.
    EXPECT_EQ(lines[0],
              "Lean L2: window 2.0s | DCBs 0 taken 0 not taken 0 (extra split spans 0) | head "
              "draws 0 front draws 0 (workers 100.0%) | EARLY STOPS 2 (gate 0) | back: "
              "worker-channel records 2000/s, waiting for workers 2.00 ms/s | worker: fault "
              "waits 0 (0.00 ms/s), faults in lock 1 (first 0x1234000), touches 6, builds 7 "
              "(refresh failed 0), null builds 0, native preps 0, colour preps 0 | head pass "
              "0.00 ms/s | front faults in lock 0, register-only completions 0 (draws dropped "
              "0), back lock-service waits 0");
    // The last part relates to `g_l3_refusals`, whose total of 4 stands in the text. Fields
    // without a counter in `Fill` show 0, including the A2=2 checks, which are printed in mode 1
    // too.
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
    // The size check above also guards `starts`, which has 13 entries: with more lines than that,
    // this loop would read past its end.
    for (u32 i = 0; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], StartsWith(starts[i])) << i;
    }
}

// The A2 mode passed here is 1, which opens the stretch lines in mode 2. In modes 0, 1 and 3 it
// must have no effect, since those lines depend on L2 being on.
TEST_F(LeanStatsLines, OnlyTheTwoModeLinesOutsideL2) {
    Fill();
    for (const int mode : {0, 1, 3}) {
        const std::vector<std::string> lines = Stats::LeanLines(Window(mode, 1));
        ASSERT_EQ(lines.size(), 2u) << mode;
        EXPECT_THAT(lines[0], StartsWith(fmt::format("Lean (mode {}) L2 counters: ", mode)));
        EXPECT_THAT(lines[1], StartsWith(fmt::format("Lean (mode {}): window", mode)));
    }
    // L2 without the A2 translator: L2 and its phases, no stretch lines.
    EXPECT_EQ(Stats::LeanLines(Window(2, 0)).size(), 4u);
    // A2 mode 3 gives the same four lines as mode 0, so the stretch lines hang on particular
    // values of the mode and not on it being nonzero.
    EXPECT_EQ(Stats::LeanLines(Window(2, 3)).size(), 4u);
}

// Three of these gates add lines to the 13 of A2 mode: `asc_early` one, `lane_census` one and
// `xq_census` two, which makes 17. The other three, `wrm_partial`, `rptr_backing` and
// `wait_barrier_mode`, change words inside lines that are printed anyway.
TEST_F(LeanStatsLines, TheSplitChannelGatesOpenTheirLines) {
    Stats::LeanWindow window = Window(2, 2);
    window.asc_early = true;
    window.lane_census = true;
    window.xq_census = true;
    window.wrm_partial = true;
    window.rptr_backing = true;
    window.wait_barrier_mode = 2;
    // `g_asc_queues` is indexed by the compute queue itself, so entry 1 prints as asc1; 10
    // dispatches over 2 seconds are 5/s.
    Stats::g_asc_queues[1].dispatches = 10;
    Stats::g_asc_queues[1].label = 0x248000010;
    // The cross-queue blocks count in buckets, where 0 is graphics and compute queue n is n + 1.
    // Waiter 0 with writer 2 therefore reads "gfx: asc1", and 4 waits give 2/s. The next line is
    // the total of bucket 2, 6 waits or 3/s, which is fed apart from the pairs and need not agree
    // with them.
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

// The census is global and keeps running totals, and a feed moves into the window what was added
// since the feed before it. The test starts with one feed to use up the old difference, and the
// clearing must come after it, or those counts would stay in the window.
TEST_F(LeanStatsLines, TheCrossQueueCensusFeedsItsWindowByDifference) {
    using Census = AmdGpu::CrossQueueCensus;
    Census& census = AmdGpu::GlobalCrossQueueCensus();
    Stats::FeedCrossQueueCensus(); // what earlier tests counted
    Stats::LeanClearWindow();
    // Compute queue 1 (bucket 2): four waits on graphics, two on itself, two
    // on nothing pending; two releases; two dispatches that uploaded 1 MB
    // each. Graphics (bucket 0): a forwarded
    // wait, which names no writer.
    for (u32 i = 0; i < 2; ++i) {
        // Two rounds give 4 waits on graphics (2/s), 2 on the queue itself (1/s) and 2 with
        // nothing pending. The last kind names no writer and is missing from the pair line, but it
        // counts in the queue's total: 8 waits, printed as 4/s.
        census.NoteWait(2, Census::kByGraphics);
        census.NoteWait(2, Census::kByGraphics);
        census.NoteWait(2, Census::kBySelf);
        census.NoteWait(2, Census::kNothingPending);
        census.NoteBackRelease(2);
        // Two dispatches of 1,000,000 bytes each over 2 seconds give "dispatches 1/s uploading
        // 1.00 MB/s", so a megabyte is the decimal one here.
        census.NoteBackDispatch(2, false, 1'000'000);
    }
    census.NoteWait(0, Census::kForwarded);
    Stats::FeedCrossQueueCensus();
    Stats::LeanWindow window = Window(2, 1);
    window.xq_census = true;
    std::vector<std::string> lines = Stats::LeanLines(window);
    // The 13 lines of A2 mode 1 and the two census lines. They stand right behind the WRM census
    // at index 5, as neither the early service nor the lane census has its line open.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[6], "XQ census waits (waiter: writer) | asc1: gfx 2/s asc1 1/s");
    EXPECT_EQ(lines[7], "XQ census ASC queues | asc1: waits 4/s releases 1/s dispatches 1/s "
                        "uploading 1.00 MB/s");
    // A second feed adds only what came since.
    Stats::LeanClearWindow();
    // Two further waits on the queue itself print as 1/s. If the feed handed over totals again,
    // the graphics part would come back and the own part would read 2/s.
    census.NoteWait(2, Census::kBySelf);
    census.NoteWait(2, Census::kBySelf);
    Stats::FeedCrossQueueCensus();
    lines = Stats::LeanLines(window);
    EXPECT_EQ(lines[6], "XQ census waits (waiter: writer) | asc1: asc1 1/s");
}

TEST_F(LeanStatsLines, TheLaneCensusCountersFeedTheirLinesAndStartAgain) {
    using namespace VideoCore;
    namespace Early = AmdGpu::SplitBackStats;
    // Counter i holds 2 * (i + 1): every field of the line shows which
    // counter fed it (a count printed per second is i + 1 over 2 s).
    for (u32 i = 0; i < g_lc.size(); ++i) {
        // Distinct values tell the fields apart: counter 16 holds 34 and prints as the rate 17/s,
        // counter 1 holds 4 and prints as the plain count 4. Moving a counter in the list thus
        // changes the golden.
        g_lc[i] = 2 * (i + 1);
    }
    // These three are separate globals and feed the ASC_EARLY line, not the census line: 20 writes
    // are 10/s, 40 checks 20/s and 6 reads 3/s.
    Early::g_early_inv_writes = 20;
    Early::g_early_inv_checks = 40;
    Early::g_early_inv_reads = 6;
    Stats::FeedLaneCensus();
    // Feeding takes the counters and leaves them at 0, unlike the cross-queue census, whose totals
    // go on growing and are compared with the last feed.
    for (const auto& counter : g_lc) {
        EXPECT_EQ(counter.load(), 0u);
    }
    EXPECT_EQ(Early::g_early_inv_checks.load(), 0u);
    Stats::LeanWindow window = Window(2, 2);
    window.asc_early = true;
    window.lane_census = true;
    std::vector<std::string> lines = Stats::LeanLines(window);
    // The 13 lines of A2 mode plus ASC_EARLY at index 6 and the lane census at index 7.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_THAT(lines[6], HasSubstr("inverted reads (gfx read, earlier in ring order, of a range "
                                    "an early ASC record wrote) 3/s of 20/s checked, early writes "
                                    "10/s (shader"));
    EXPECT_EQ(lines[7],
              "LANE census (n1): early records 17/s, with an open-batch main producer 18/s, "
              "in-flight only 19/s | early reads 1/s: newest producer main write open 4 in flight "
              "6, main upload open 8 in flight 10, early record 32 | early writes 6/s over main "
              "open 14 in flight 16 | in-order reads 9/s over unfinished early writes: coherent "
              "skip 20 full 22 lean 24 | notes 15/s, truncated 26, off the back 28");
    // A second feed adds only what was counted since.
    Stats::LeanClearWindow();
    // Four early records are 2/s in the new window. The field next to it falls from 18/s to 0/s,
    // which shows that both the source counters and the window block were emptied.
    g_lc[kLcEarlyRecords] = 4;
    Stats::FeedLaneCensus();
    lines = Stats::LeanLines(window);
    EXPECT_THAT(lines[7], StartsWith("LANE census (n1): early records 2/s, with an open-batch "
                                     "main producer 0/s"));
}

// Lane counts arrive as an array of running totals. `FeedLaneCounts` remembers the last array and
// adds the differences. After `ResetAll` the remembered totals are 0, so this first feed counts in
// full: total 0 holds 2 and prints as "submits 1/s", total 19 holds 40 and prints as "unrouted
// 40".
TEST_F(LeanStatsLines, TheLaneCountsFeedTheAscLaneLineByDifference) {
    // Total i holds 2 * (i + 1): every field shows which lane counter fed
    // it (a rate is i + 1 over the 2-second window, a count 2 * (i + 1)).
    Stats::LaneCounts totals{};
    for (u32 i = 0; i < totals.size(); ++i) {
        totals[i] = 2 * (i + 1);
    }
    Stats::FeedLaneCounts(totals);
    Stats::LeanWindow window = Window(2, 2);
    window.asc_early = true;
    window.asc_lane = true;
    std::vector<std::string> lines = Stats::LeanLines(window);
    ASSERT_EQ(lines.size(), 15u);
    // The packets on and off the lane and the big main notes read 0 because they don't come from
    // these totals.
    EXPECT_EQ(lines[7],
              "ASC_LANE: submits 1/s (deferred behind the open batch 4, main flushes for a "
              "deferred cut 6, waiting on an unsubmitted main tick 8) | label cuts 5/s | "
              "dispatches on the lane 6/s, early records kept on main 7/s (unrouted 40) | packets "
              "lane 0 main 0 | rule A waits in flight 8/s, on the open batch 9/s | main flushes "
              "waiting on the lane 10/s | fault pre-cuts 21/s | p1e: pinned segments cut 11/s, WAR "
              "/ GDS capped 12/s, open-batch waits by source exact 26 window table (huge) 28 "
              "window confirmed 30 GDS 32 carry 34 big list 36 lost 38 | big main notes 0/s, lost "
              "unfinished 0/s");
    // The next window takes only what the lanes counted since.
    Stats::LeanClearWindow();
    // The submits grow from 2 to 12, and the difference of 10 prints as 5/s. The totals left as
    // they were add nothing, hence "deferred behind the open batch 0".
    totals[static_cast<u32>(Stats::LaneCount::Submits)] += 10;
    Stats::FeedLaneCounts(totals);
    lines = Stats::LeanLines(window);
    EXPECT_THAT(lines[7], StartsWith("ASC_LANE: submits 5/s (deferred behind the open batch 0, "));
    // Totals below the previous ones come from a scheduler that started
    // again: they count from 0.
    Stats::LeanClearWindow();
    // The total drops from 12 to 4 and is counted as 4 new submits, 2/s; an unsigned difference
    // would wrap to a huge number. The comparison is made for each counter by itself: the deferred
    // total is still the same and goes on printing 0.
    totals[static_cast<u32>(Stats::LaneCount::Submits)] = 4;
    Stats::FeedLaneCounts(totals);
    lines = Stats::LeanLines(window);
    EXPECT_THAT(lines[7], StartsWith("ASC_LANE: submits 2/s (deferred behind the open batch 0, "));
}

// The ASC_LANE fields that come from the early service and the lane
// census rather than from the scheduler: the early posted packets recorded
// on the lane and sent back to the main stream, the big main notes, and the
// big main notes lost unfinished, a running count whose growth each window
// takes (a count below the last one starts again from 0).
TEST_F(LeanStatsLines, TheAscLaneLineTakesTheEarlyPacketsAndTheCensusBigNotes) {
    using Stats::Split;
    using VideoCore::g_lc;
    using VideoCore::g_lc_big_lost;
    // Index 7 holds as long as `asc_early` is open and the lane census is closed, since the
    // ASC_LANE line follows ASC_EARLY directly.
    const auto lane_line = [] {
        Stats::LeanWindow window = Window(2, 2);
        window.asc_early = true;
        window.asc_lane = true;
        return Stats::LeanLines(window)[7];
    };
    // These two print as counts of the window, 6 and 8, not as rates.
    Stats::g_split.Add(Split::LanePackets, 6);
    Stats::g_split.Add(Split::LaneMainPackets, 8);
    EXPECT_THAT(lane_line(), HasSubstr("(unrouted 0) | packets lane 6 main 8 | rule A "));
    const struct {
        u64 big_notes;
        u64 lost_total;
        const char* fields;
    } windows[] = {
        {10, 12, "| big main notes 5/s, lost unfinished 6/s"},
        {0, 16, "| big main notes 0/s, lost unfinished 2/s"},
        {4, 16, "| big main notes 2/s, lost unfinished 0/s"},
        {0, 2, "| big main notes 0/s, lost unfinished 1/s"},
    };
    // The rows depend on each other, because the lost count is a running one. It goes from 0 to 12
    // (growth 12, 6/s), to 16 (growth 4, 2/s), stays (0/s) and then falls to 2, which counts as 2
    // from a fresh start (1/s). The big notes are taken and cleared at each feed, so they stand
    // for themselves.
    for (const auto& w : windows) {
        Stats::LeanClearWindow();
        g_lc[VideoCore::kLcBigMainNotes] = w.big_notes;
        g_lc_big_lost = w.lost_total;
        Stats::FeedLaneCensus();
        EXPECT_THAT(lane_line(), testing::EndsWith(w.fields)) << w.lost_total;
        EXPECT_EQ(g_lc[VideoCore::kLcBigMainNotes].load(), 0u);
    }
    // The global running count is put back to 0 so that the 2 of the last row is not taken for
    // growth by a later test.
    g_lc_big_lost = 0;
}

// The back lines are made from `BackBlock` and the thread cycles passed in; the empty braces mean
// no flush or wait time. Each entry of a list reads name=ms per second, then calls per second in
// thousands, then average cycles per call.
TEST_F(LeanStatsLines, BackLinesNameReasonsOpcodesAndKinds) {
    Stats::BackCounters& b = Stats::BackBlock();
    b.old_path.Add(0, kOneMsPerSIn2s);
    b.old_path.Add(Stats::kOldPathNotOffered, kOneMsPerSIn2s);
    // Index 42 has no name. It must still appear, as "?42", so that its time is not lost from the
    // line.
    b.old_path.Add(42, 2 * kOneMsPerSIn2s);
    // A posted WRITE_DATA (type 3, opcode 0x37) and a draw record.
    const u32 write_data = 0xC0033700;
    // Kind 7 is a packet record, and its time is booked twice: in the row of its kind and in the
    // row of its opcode. The draw record after it, kind 5, has no payload and reaches just the row
    // of its kind.
    Stats::NoteMainRecord(7, reinterpret_cast<const u8*>(&write_data), 4, kOneMsPerSIn2s);
    Stats::NoteMainRecord(5, nullptr, 0, kOneMsPerSIn2s);
    const std::vector<std::string> lines = Stats::BackLines(2.0, {});
    ASSERT_EQ(lines.size(), 6u);
    // One call over 2 seconds rounds to 0k/s, while the average stays exact: 7,000,000 cycles over
    // one call.
    EXPECT_EQ(lines[0], "BackLean old-path job draws by why (ms per s): taken(stretch rejected / "
                        "verify)=1.0(0k/s,7000000cyc) not offered=1.0(0k/s,7000000cyc) "
                        "?42=2.0(0k/s,14000000cyc)");
    EXPECT_EQ(lines[2],
              "BackLean main-ring packets by opcode (ms per s): 0x37=1.0(0.0k/s,7000000cyc)");
    // The main ring figure is the sum of its kinds, 1.0 for the draw and 1.0 for the packet.
    EXPECT_THAT(lines[5], StartsWith("BackLean: window 2.0s | ms per s: main ring 2.0: "
                                     "draw=1.0(0k/s,7000000cyc) packet=1.0(0k/s,7000000cyc) | "
                                     "job channels 0.0: | stretch publish 0.0"));
    // A packet record whose payload is not a type-3 header counts as opcode 0.
    Stats::BackClearWindow();
    // The top two bits of 0x80000000 are 2, so bits 8 to 15 hold no opcode and the record is
    // counted under 0.
    const u32 type2 = 0x80000000;
    Stats::NoteMainRecord(7, reinterpret_cast<const u8*>(&type2), 4, 1);
    EXPECT_EQ(Stats::BackBlock().opcodes.counts[0], 1u);
}

// The call-phase line reads the back-cycle statistics sums: each feed
// moves what they hold into the window and leaves them at 0.
TEST_F(LeanStatsLines, TheCallPhaseLineTakesTheBackCycleSums) {
    // The cycle fields are set to 1 to 9 times the constant, so each prints as its own whole
    // number of milliseconds per second and a mixed-up pair would show. The two call counts print
    // in thousands: 4000 idle tails over 2 seconds are 2.0k/s.
    VideoCore::BackCycleSums& sums = VideoCore::g_g1;
    sums.idle_tails = 4000;
    sums.wait_barrier_calls = 2000;
    sums.lazy_fence_cycles = kOneMsPerSIn2s;
    sums.on_submit_cycles = 2 * kOneMsPerSIn2s;
    sums.fault_buffer_cycles = 3 * kOneMsPerSIn2s;
    sums.image_download_cycles = 4 * kOneMsPerSIn2s;
    sums.texture_gc_cycles = 5 * kOneMsPerSIn2s;
    sums.buffer_gc_cycles = 6 * kOneMsPerSIn2s;
    sums.protect_fence_cycles = 7 * kOneMsPerSIn2s;
    sums.gpu_idle_irq_cycles = 8 * kOneMsPerSIn2s;
    sums.wait_barrier_cycles = 9 * kOneMsPerSIn2s;
    Stats::FeedBackCycleSums();
    EXPECT_EQ(sums.idle_tails.load(), 0u);
    EXPECT_EQ(sums.wait_barrier_cycles.load(), 0u);
    // The flush time is the one figure of this line that is not fed from the sums. It belongs to
    // the thread and is handed to `BackLines` by its caller.
    Stats::ThreadCycles thread;
    thread.flush_cycles = 10 * kOneMsPerSIn2s;
    EXPECT_EQ(Stats::BackLines(2.0, thread)[4],
              "q19 BackLean Call phases (ms per s): idle tails 2.0k/s, wait barriers 1.0k/s | "
              "lazy fences 1.0 | OnSubmit 2.0 (fault buffer 3.0, image downloads 4.0, texture GC "
              "5.0, buffer GC 6.0) | Flush 10.0 | ProtectFence 7.0 | GpuIdle IRQ 8.0 | "
              "WaitBarrier 9.0");
    // No window is cleared in between, so this feed adds to the first: 4000 + 2000 idle tails over
    // 2 seconds are 3.0k/s. Had the first feed left its 4000 in the sums, the line would read
    // 5.0k/s.
    sums.idle_tails = 2000;
    Stats::FeedBackCycleSums();
    EXPECT_THAT(Stats::BackLines(2.0, thread)[4], HasSubstr("idle tails 3.0k/s"));
}

// The lane-split line reads the same sums: the early compute service, the
// dispatches on the command-processor thread and those inside the service,
// lane notes and lane submissions.
TEST_F(LeanStatsLines, TheLaneSplitLineTakesTheBackCycleSums) {
    // Average cycles per dispatch are worked out from the pairs: 14,000,000 over 4000 and
    // 21,000,000 over 6000 both give 3500. The per-binding field has no value set here and stays
    // at 0.0.
    VideoCore::BackCycleSums& sums = VideoCore::g_g1;
    sums.early_service_cycles = kOneMsPerSIn2s;
    sums.early_service_calls = 2000;
    sums.cp_dispatch_cycles = 2 * kOneMsPerSIn2s;
    sums.cp_dispatches = 4000;
    sums.service_dispatch_cycles = 3 * kOneMsPerSIn2s;
    sums.service_dispatches = 6000;
    sums.lane_note_cycles = 4 * kOneMsPerSIn2s;
    sums.lane_submit_cycles = 5 * kOneMsPerSIn2s;
    sums.lane_submits = 8000;
    Stats::FeedBackCycleSums();
    EXPECT_EQ(sums.lane_submits.load(), 0u);
    EXPECT_EQ(Stats::BackLines(2.0, {})[3],
              "BackLean lane split (ms per s): early ASC service 1.0 (1.0k/s) | dispatches on the "
              "CP 2.0 (2.0k/s, 3500 cyc), of which in the early service 3.0 (3.0k/s, 3500 cyc) | "
              "lane dependency work per binding 0.0 | lane notes 4.0 | lane submits 5.0 (4.0k/s)");
}

// A draw fills the row of its kind but no opcode row. The line is still printed, with an empty
// list, so the others keep their indices.
TEST_F(LeanStatsLines, AWindowWithoutPostedPacketsEndsTheOpcodeLineAtItsColon) {
    Stats::NoteMainRecord(5, nullptr, 0, 100);
    EXPECT_EQ(Stats::BackLines(2.0, {})[2], "BackLean main-ring packets by opcode (ms per s):");
}

// The "other" part is what remains of the follow time after the parts measured inside it. Here the
// wait for workers alone is 3.0 ms per second against a total of 1.0, and the remainder has to
// stop at 0.0 and not go negative.
TEST_F(LeanStatsLines, FollowOverheadIsNeverBelowZero) {
    Stats::BackCounters& b = Stats::BackBlock();
    b.back.Add(Back::FollowCycles, kOneMsPerSIn2s);
    b.back.Add(Back::FollowCount, 2000);
    b.back.Add(Back::WaitWorkersCycles, 3 * kOneMsPerSIn2s);
    // (3000 + 1000) cycles over 2000 follows are the 2 cycles per follow in the text; as
    // milliseconds per second both round to 0.0.
    b.back.Add(Back::PrologueCycles, 3000);
    b.back.Add(Back::EpilogueCycles, 1000);
    Stats::ThreadCycles thread;
    // Ten flushes over 2 seconds print as 5/s.
    thread.flushes = 10;
    thread.flush_cycles = kOneMsPerSIn2s;
    const std::string line = Stats::BackLines(2.0, thread)[5];
    EXPECT_THAT(line, HasSubstr("follow total 1.0 (1.0k/s), other (switching / Next / Done) 0.0 "
                                "[per switch: prologue 0.0 epilogue 0.0 = 2 cyc per follow"));
    EXPECT_THAT(line, HasSubstr("inside all: flush 1.0 (5/s) gpu wait 0.0 stream waits 0.00"));
}

// A block holds a live set and a frozen one. `Freeze(true)` moves the live counts aside and `Get`
// reads those until `Thaw`, so the lines of one window agree with each other while other threads
// go on counting. The late 2 doesn't show in the frozen 5 and is not lost either.
TEST_F(LeanStatsLines, AnAddWhileTheWindowPrintsLandsInTheNextWindow) {
    Stats::Block<Front> block;
    block.Add(Front::Dcbs, 5);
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

// Every counter of a block holds (its index + 1) * 3,500,000, so that over a
// one-second window a tick field reads index + 1 ms per second and each
// field of a golden line shows which counter fed it.
template <typename Block>
void FillByIndex(Block& block) {
    // At the nominal 3.5 billion ticks per second, 3,500,000 ticks are 1 ms. The same number read
    // as a plain count prints in full, so counter 85 shows as 301000000.
    for (u32 i = 0; i < block.v.size(); ++i) {
        block.v[i] = (i + 1) * u64{3'500'000};
    }
}

TEST_F(LeanStatsLines, EveryLineMatchesItsGolden) {
    FillByIndex(Stats::g_l2);
    FillByIndex(Stats::g_l3);
    FillByIndex(Stats::g_l3_detail);
    FillByIndex(Stats::g_split);
    // The phases get the same filling, and then slot 7 is overwritten with the draw count.
    // Prewalk, for example, has 14,000,000 ticks in slot 3: 4 ms over 1000 draws, printed as 4.00
    // us.
    for (u32 i = 0; i < AmdGpu::g_lean_phase.size(); ++i) {
        AmdGpu::g_lean_phase[i] = (i + 1) * u64{3'500'000};
    }
    // A thousand worker draws of one worker, a thousand jobs: a phase's
    // microseconds per draw read its index + 1.
    AmdGpu::g_lean_phase[7] = 1000;
    // Jobs divide the seed time, 7,000,000 ticks or 2 ms over 1000 jobs, giving 2.00 us per DCB.
    // One worker over one second makes the worker-time percentages shares of 1000 ms. Both have to
    // be set after `FillByIndex`, which writes them too.
    Stats::g_l2.v[static_cast<u32>(L2::Jobs)] = 1000;
    Stats::g_l2.v[static_cast<u32>(L2::Workers)] = 1;
    Stats::BackCounters& b = Stats::BackBlock();
    FillByIndex(b.back);
    FillByIndex(b.cumulative);
    // Three flushes, then 1, 2 and 3 ms, which appear in the last line as "flush 1.0 (3/s) gpu
    // wait 2.0 stream waits 3.00".
    Stats::ThreadCycles thread{3, 3'500'000, 7'000'000, 10'500'000};
    Stats::LeanWindow window;
    window.seconds = 1.0;
    window.lean_mode = 2;
    window.a2_mode = 2;
    window.wrm_partial = true;
    window.asc_early = true;
    window.asc_lane = true;
    window.wait_barrier_mode = 1;
    std::vector<std::string> lines = Stats::LeanLines(window);
    // The temporary vector lives until the loop ends, so its strings can be moved out and joined
    // to the lean lines for one search over both sets.
    for (std::string& line : Stats::BackLines(1.0, thread)) {
        lines.push_back(std::move(line));
    }
    // Each line by its start, with the whole text it must print.
    const std::pair<std::string_view, std::string_view> goldens[] = {
        {"Lean L2 phases: ",
         "Lean L2 phases: 1000 worker draws | us per worker draw: prewalk 4.00 (header 16.00 "
         "info 17.00 walk 18.00 fetch 19.00; lock takes per draw: map 70000.000 info "
         "73500.000) lookup 5.00 derive 6.00 emit 7.00 (record+commit incl. L3 translate "
         "9.00, program table 18.00, table publishes skipped 51.3%) other-parse 0.00 | waits "
         "per draw: channel full 56000.00 depth 59500.00 fault 35000.00 | seed 2.00 us per "
         "DCB | worker time: claim wait 0.1%, busy (parse+seed) 0.5% | memo hits 43.8% (per "
         "worker: w0 43.1% w1 43.3% w2 43.5% w3 43.8% w4 43.9% w5 44.1% w6 44.3% w7 44.4%) "
         "ineligible 84000000 verify 77000000 MISMATCH 80500000 | header hits 48.0% fetch "
         "hits 48.3%"},
        {"Lean L3 stamp refusals",
         "Lean L3 stamp refusals (cumulative): stamp below idx+1 3500000 above 7000000 gpu_ok "
         "0 10500000 cmd differs 14000000 | record fields: inst_known 0 17500000 io_ud "
         "21000000 index_count 0 24500000 push_inh 28000000 | slot kind: shadow+images "
         "31500000 clip 35000000 not Guest 38500000 written 42000000 formatted 45500000 "
         "colour inline/null/empty 49000000 | guest lookup: no buffer 52500000 outside "
         "56000000 | inherited refused: size 59500000 no buffer 63000000 offset 66500000 | "
         "taken with inherited slots 70000000 with clip planes 73500000 | guest-lookup "
         "fallback 77000000 | stretches cut by a 9th material 80500000 | no variant: pipeline "
         "undecided 84000000 eligible (no variant for this vertex description yet) 87500000 "
         "untextured 91000000 other ineligible 94500000 | eligible by slot: refused (final) "
         "98000000 claimed without variant 101500000 not claimed, free slot 105000000 not "
         "claimed, slots full 108500000 | indirect: with a variant 112000000 without "
         "115500000 (q1 why: no vi 119000000 instanced 122500000 undecided 126000000 eligible "
         "129500000 untextured 133000000 other ineligible 136500000; eligible by slot: "
         "refused (final) 140000000 built 143500000 building 147000000 not claimed 150500000) "
         "| q4 colour vertex: instanced/location 154000000 second VkBuffer 157500000 offset > "
         "4 GB 161000000 all null 164500000 | q53 vbuf2: third VkBuffer 168000000 taken with "
         "a second 171500000"},
        {"Lean L3 direct checks",
         "Lean L3 direct checks (A2=2): inherited-slot words 3500000 BAD 7000000 | user-data "
         "words 10500000 BAD 14000000 | clip planes 17500000 BAD 21000000 | formatted + "
         "fallback table bases 24500000 BAD 28000000 | formatted: draws taken (cumulative) "
         "175000000, texel syncs 31500000 rejected stretches 35000000, 17th range refused "
         "(cumulative) 178500000 | verify skipped (A2=1 would reject) 38500000"},
        {"Lean L3 verify:",
         "Lean L3 verify: buffer checks skipped (generation moved mid-stretch by the verify's "
         "own old path) 42000000"},
        {"WRM census",
         "WRM census (partial on): waits 3500000/s | writer: posted write in log 7000000 VO "
         "label 10500000 none 14000000 register 17500000 log overflow 21000000 | passed after "
         "the partial wait: log 24500000 VO 28000000 none 31500000 register 35000000 | VO "
         "waits without drain 38500000 | old path (full drain): log 42000000 VO 45500000 none "
         "49000000 register 52500000 overflow 56000000 | backlog at a memory wait 1 records "
         "avg | partial waits 66500000 for 1 records avg, 0.000 ms avg | a full drain of that "
         "backlog takes 0.000 ms avg (probes 80500000)"},
        {"ASC_EARLY:",
         "ASC_EARLY: ran ahead dispatches 84000000/s packets 87500000/s | in ring order "
         "(registers / epoch / diag) 91000000/s | early service blocked 94500000/s | skipped "
         "in ring order 98000000/s | early per-binding sync: checks 101500000/s, records that "
         "uploaded 105000000/s, 108.50 MB/s | inverted reads (gfx read, earlier in ring "
         "order, of a range an early ASC record wrote) 112000000/s of 115500000/s checked, "
         "early writes 119000000/s (shader write bindings vs old-path reads only) | ASC waits "
         "on another queue's label (ordering Call) 122500000/s | front waits for early-queue "
         "space 126000000 | l4f: early record time dispatches 37.0 packets 38.0 ms/s | "
         "service gap with work pending 39.0 ms/s (largest 40.00 ms) | stops at unpublished "
         "work 143500000/s"},
        {"ASC_LANE:",
         "ASC_LANE: submits 147000000/s (deferred behind the open batch 150500000, main "
         "flushes for a deferred cut 154000000, waiting on an unsubmitted main tick "
         "157500000) | label cuts 161000000/s | dispatches on the lane 164500000/s, early "
         "records kept on main 168000000/s (unrouted 171500000) | packets lane 175000000 main "
         "178500000 | rule A waits in flight 182000000/s, on the open batch 185500000/s | "
         "main flushes waiting on the lane 189000000/s | fault pre-cuts 192500000/s | p1e: "
         "pinned segments cut 196000000/s, WAR / GDS capped 199500000/s, open-batch waits by "
         "source exact 203000000 window table (huge) 206500000 window confirmed 210000000 GDS "
         "213500000 carry 217000000 big list 220500000 lost 224000000 | big main notes "
         "227500000/s, lost unfinished 231000000/s"},
        {"POST_ORDER:",
         "POST_ORDER: idle tails posted 301000000/s | PFP_SYNC_ME posted 304500000/s | "
         "ZPASS_DONE posted 308000000/s (buffer-guarded 311500000/s) | waits forwarded "
         "315000000/s (not forwarded: unknown value 318500000 [other 322000000 fence "
         "325500000 wdata 329000000 dma 332500000 asc 336000000 zpass 339500000] not at label "
         "start 343000000 value fails 346500000 newer 350000000) | wait barriers (mode 1) "
         "POST_ORDER 353500000/s FENCE_FORWARD 357000000/s | A2=2 forwarded-value compares "
         "360500000 BAD 364000000 | front faults read: span 367500000 label 371000000 logged "
         "374500000 other 378000000 | invalidate: span 381500000 label 385000000 logged "
         "388500000 other 392000000"},
        {"RPTR_BACKING",
         "RPTR_BACKING (off): read-pointer writes 395500000/s, backing fallbacks 399000000, "
         "changed under the front 402500000 (gate 0), download words skipped 406000000"},
        {"Posted gfx WRITE_DATA",
         "Posted gfx WRITE_DATA 409500000/s (kept synchronous by the buffer guard "
         "413000000/s) | posted flips 416500000/s"},
        {"Lean L3 pre-delta:",
         "Lean L3 pre-delta: folds 45500000/s, register records folded 49000000/s | A2=2 "
         "pre-delta words 52500000 BAD 56000000 | publishes on back wait 59500000/s"},
        {"q8 texture table",
         "q8 texture table (window): worker materials looked up 3500000 all hit 7000000 | "
         "published pre-resolved 10500000 rejected (generation moved) 14000000 | back image "
         "inserts 17500000 ineligible 21000000 | kills 24500000 image kills 28000000 | verify "
         "3500000 BAD 7000000 (cumulative) stale 31500000 evictions 35000000"},
        {"BackLean lane split",
         "BackLean lane split (ms per s): early ASC service 11.0 (42000.0k/s) | dispatches on "
         "the CP 13.0 (49000.0k/s, 1 cyc), of which in the early service 15.0 (56000.0k/s, 1 "
         "cyc) | lane dependency work per binding 17.0 | lane notes 18.0 | lane submits 19.0 "
         "(70000.0k/s)"},
        {"q19 BackLean Call phases",
         "q19 BackLean Call phases (ms per s): idle tails 73500.0k/s, wait barriers "
         "77000.0k/s | lazy fences 23.0 | OnSubmit 24.0 (fault buffer 25.0, image downloads "
         "26.0, texture GC 27.0, buffer GC 28.0) | Flush 1.0 | ProtectFence 29.0 | GpuIdle "
         "IRQ 30.0 | WaitBarrier 31.0"},
        {"BackLean: window",
         "BackLean: window 1.0s | ms per s: main ring 0.0: | job channels 0.0: | stretch "
         "publish 32.0 (115500k/s, 1cyc) | guest commands in follow 34.0 | wait for workers "
         "35.0 | follow total 36.0 (129500.0k/s), other (switching / Next / Done) 0.0 [per "
         "switch: prologue 38.0 epilogue 39.0 = 2 cyc per follow | per record: 40.0 = 1 cyc "
         "over 157500k records/s] | publish split: material resolve 41.0 pass begin "
         "42.0 record 43.0 delta 44.0 | inside all: flush 1.0 (3/s) gpu wait 2.0 stream waits "
         "3.00"},
    };
    for (const auto& [start, golden] : goldens) {
        // Lines are looked up by their start, so this test checks the text and not the place; the
        // order is checked in `TheL2AndL3LinesMatchTheirGoldens`. A missing line stops the test
        // with its start in the message, before the iterator is read.
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.starts_with(start); });
        ASSERT_NE(line, lines.end()) << start;
        EXPECT_EQ(*line, golden) << start;
    }
}

TEST_F(LeanStatsLines, ReasonAndKindNames) {
    // Index 0 is a draw that was taken, and refusal reason r has index r + 1, so "materials" is 32
    // here and 31 in `g_l3_refusals`. Two further causes follow at 40 and 41. An index without a
    // name gives "?" and its number, up to 63, the highest checked.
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
    // The first index past the last record kind gives a bare "?", without the number that the
    // reasons carry.
    EXPECT_EQ(Stats::RecordKindName(16), "?");
}

// --- the windows ------------------------------------------------------------

class LeanStatsWindow : public LeanStatsFixture {
protected:
    // Runs `LeanLog` over a 2-second window and returns its printed lines.
    std::vector<std::string> RunLeanWindow(int mode, int a2) {
        ::testing::internal::CaptureStderr();
        // Both time stamps are passed in, so the window is 7,000,000,000 ticks long, 2.0 s at the
        // nominal rate, however long the test really takes. The start value is arbitrary; the
        // difference is what counts.
        Stats::LeanWindowStart(100);
        Stats::LeanLog(100 + kTwoSeconds, mode, a2);
        return Printed(::testing::internal::GetCapturedStderr(), "LeanLog");
    }
    // Every window counter `Fill` set is clear; the cumulative ones stay.
    static void ExpectWindowCleared() {
        // One counter of each block that `Fill` touches stands for its block. `FirstEpochOpcode`
        // is checked as well, since it is stored by `First` and not summed.
        EXPECT_EQ(Stats::g_front.Get(Front::Dcbs), 0u);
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
    // The threshold comes from the environment of the test run, so one binary is run both ways and
    // each group of tests skips itself in the run that is not meant for it.
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs with TOVI_GPU_LOG=info";
    }
    Fill();
    std::vector<std::string> lines = RunLeanWindow(2, 1);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_THAT(lines[0], StartsWith("Lean L2: window 2.0s"));
    EXPECT_THAT(lines[12], StartsWith("Lean (mode 2): window 2.0s | DCBs 65536 eligible 60000"));
    ExpectWindowCleared();
    // Filling again for mode 1 also checks that the window closed before left nothing that would
    // change the second one.
    Fill();
    lines = RunLeanWindow(1, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], StartsWith("Lean (mode 1): window 2.0s"));
}

// A stand-in for the renderer's lane reader: `g_fake_lanes_on` says whether
// the lanes are on, `g_fake_lane_totals` holds their totals.
bool g_fake_lanes_on = false;
Stats::LaneCounts g_fake_lane_totals{};
// The result says whether the lanes are on. The totals are written in either case, so the "lanes
// off" case shows that the returned false decides and not an empty array.
bool ReadFakeLanes(Stats::LaneCounts& out) {
    out = g_fake_lane_totals;
    return g_fake_lanes_on;
}

TEST_F(LeanStatsInfo, TheAscLaneLinePrintsWhileTheLanesAreOn) {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs with TOVI_GPU_LOG=info";
    }
    // The switch is a global of the process, so its value is kept and put back at the end. With it
    // open the ASC_EARLY line is printed, which makes 14 lines before the lane line is added.
    const bool saved_early = Core::Switches::asc_early;
    Core::Switches::asc_early = true;
    g_fake_lane_totals = {};
    g_fake_lane_totals[static_cast<u32>(Stats::LaneCount::Submits)] = 600;
    const auto lane_line = [](const std::vector<std::string>& lines) {
        const auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("ASC_LANE:");
        });
        return it == lines.end() ? std::string{} : *it;
    };
    // No renderer reader, lanes off, lanes on.
    const struct {
        bool (*reader)(Stats::LaneCounts&);
        bool on;
        std::string_view expected;
    } cases[] = {
        {nullptr, false, ""},
        {&ReadFakeLanes, false, ""},
        {&ReadFakeLanes, true, "ASC_LANE: submits 300/s (deferred behind the open batch 0,"},
    };
    // For the first two cases the expected start is empty, and `StartsWith` accepts an empty
    // prefix for whatever text it gets. There the check on the line count, 14 against 15, is what
    // shows that no lane line was printed.
    for (const auto& c : cases) {
        // The reset forgets the lane totals read before, so the 600 submits count in full and
        // print as 300/s over 2 seconds.
        Stats::ResetAll();
        Stats::g_lane_counts.store(c.reader);
        g_fake_lanes_on = c.on;
        const std::vector<std::string> lines = RunLeanWindow(2, 1);
        EXPECT_THAT(lane_line(lines), StartsWith(std::string{c.expected})) << c.on;
        EXPECT_EQ(lines.size(), c.expected.empty() ? 14u : 15u) << c.on;
    }
    // The next window with no new lane work prints a zero rate.
    EXPECT_THAT(lane_line(RunLeanWindow(2, 1)), StartsWith("ASC_LANE: submits 0/s ("));
    // Without this, windows of later tests would go on calling the fake reader and could print a
    // lane line.
    Stats::g_lane_counts.store(nullptr);
    Core::Switches::asc_early = saved_early;
}

// While the lanes are on the window reads the lane census's big main
// notes and their losses even with the census's own line off.
TEST_F(LeanStatsInfo, TheAscLaneLineTakesTheBigNotesWithTheCensusLineOff) {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs with TOVI_GPU_LOG=info";
    }
    const bool saved_early = Core::Switches::asc_early;
    const bool saved_census = VideoCore::g_lane_census;
    const bool saved_inv = VideoCore::g_early_inv;
    Core::Switches::asc_early = true;
    // With both census flags off, the lanes being on is the one reason left to feed the census
    // counters into the window. If the feed hung on the flags alone, the two fields at the end of
    // the line would read 0/s.
    VideoCore::g_lane_census = false;
    VideoCore::g_early_inv = false;
    g_fake_lane_totals = {};
    g_fake_lanes_on = true;
    Stats::g_lane_counts.store(&ReadFakeLanes);
    // 6 notes and a lost count grown from 0 to 4 give 3/s and 2/s over the 2 seconds.
    VideoCore::g_lc[VideoCore::kLcBigMainNotes] = 6;
    VideoCore::g_lc_big_lost = 4;
    const std::vector<std::string> lines = RunLeanWindow(2, 1);
    const auto lane = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("ASC_LANE:");
    });
    ASSERT_NE(lane, lines.end());
    EXPECT_THAT(*lane, testing::EndsWith("| big main notes 3/s, lost unfinished 2/s"));
    Stats::g_lane_counts.store(nullptr);
    VideoCore::g_lc_big_lost = 0;
    VideoCore::g_lc[VideoCore::kLcBigMainNotes] = 0;
    VideoCore::g_early_inv = saved_inv;
    VideoCore::g_lane_census = saved_census;
    Core::Switches::asc_early = saved_early;
}

TEST_F(LeanStatsQuiet, AboveInfoNothingPrintsYetEveryWindowClears) {
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs above Info";
    }
    Fill();
    // Clearing must not depend on printing: otherwise counts gathered while the log was quiet
    // would all land in the first window printed later.
    EXPECT_TRUE(RunLeanWindow(2, 2).empty());
    ExpectWindowCleared();

    // The first call after a reset just opens the window at the time given. The counts that follow
    // belong to it, and the call one tick past the window's length closes it.
    Stats::BackLeanMaybeLog(1000);
    Stats::NoteMainRecord(5, nullptr, 0, 500);
    Stats::BackBlock().back.Add(Back::FollowCycles, 10);
    Stats::BackBlock().cumulative.Add(Stats::BackCumulative::TexVerify, 3);
    ::testing::internal::CaptureStderr();
    Stats::BackLeanMaybeLog(1000 + Stats::kBackWindowCycles + 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Stats::BackBlock().main_ring.counts[5], 0u);
    EXPECT_EQ(Stats::BackBlock().back.Get(Back::FollowCycles), 0u);
    // The texture table's verify counts are cumulative, so the 3 survives the clearing that
    // empties the ring and follow counters.
    EXPECT_EQ(Stats::BackBlock().cumulative.Get(Stats::BackCumulative::TexVerify), 3u);
}

TEST_F(LeanStatsInfo, BackWindowOpensAtTheFirstCallAndPrintsAfterTenNominalSeconds) {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        GTEST_SKIP() << "runs with TOVI_GPU_LOG=info";
    }
    const u64 start = 5'000;
    ::testing::internal::CaptureStderr();
    Stats::BackLeanMaybeLog(start);
    // 3,500,000,000 cycles are one second, or 1000 ms; over a window of 10 seconds that is the
    // 100.0 ms per second expected below.
    Stats::NoteMainRecord(5, nullptr, 0, 3'500'000'000);
    // A window of exactly `kBackWindowCycles` is not over yet: the length has to be exceeded, so
    // nothing prints and the record stays counted.
    Stats::BackLeanMaybeLog(start + Stats::kBackWindowCycles);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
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
    EXPECT_EQ(Stats::BackBlock().main_ring.counts[5], 0u);
    // The next window starts at that call.
    ::testing::internal::CaptureStderr();
    // Counted from `end`, this is again exactly one window length, so it stays silent; had the
    // window still run from `start`, it would print here.
    Stats::BackLeanMaybeLog(end + Stats::kBackWindowCycles);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    Stats::BackLeanMaybeLog(end + Stats::kBackWindowCycles + 1);
    EXPECT_EQ(Printed(::testing::internal::GetCapturedStderr(), "BackLeanMaybeLog").size(), 6u);
}

// `LeanNoteDcb` counts the DCB and returns true once the count reaches `kLeanWindowDcbs`. It
// doesn't close the window itself: the caller has to run `LeanLog`, which clears the count. The
// loop uses ASSERT so that a window due too early fails once and not for each DCB left.
TEST_F(LeanStatsQuiet, TheLeanWindowIsDueAtItsDcbCount) {
    for (u64 i = 1; i < Stats::kLeanWindowDcbs; ++i) {
        ASSERT_FALSE(Stats::LeanNoteDcb(2, 1)) << i;
    }
    EXPECT_TRUE(Stats::LeanNoteDcb(2, 1));
    Stats::LeanLog();
    EXPECT_EQ(Stats::g_front.Get(Front::Dcbs), 0u);
    // The count starts again at 1 after the clearing, so the next DCB is far from a full window.
    EXPECT_FALSE(Stats::LeanNoteDcb(2, 1));
}

} // namespace
} // namespace lean_stats_test
} // namespace test
