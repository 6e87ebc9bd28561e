// The lean and back statistics windows (lean_stats.h).
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/a2_refusal_names.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/diagnostics/lean_accounts.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/diagnostics/xq_census.h"
#include "video_core/amdgpu/diagnostics/lane_census_counts.h"

namespace AmdGpu::LeanStats {

namespace {

// The window rates at the nominal clock.
struct LeanRates {
    // Length of the window. Zero stands for an unknown length, and the three rates below then give
    // 0 instead of dividing by it.
    double seconds;

    // Milliseconds spent per second of window, at 3.5e6 cycles to the millisecond: 35,000,000
    // cycles over 2 s are 10 ms, so 5 ms/s. Work summed over several threads can pass 1000.
    double MsPerS(u64 cycles) const {
        return seconds > 0 ? cycles / 3.5e6 / seconds : 0.0;
    }
    // Thousands per second, for counts too large to read singly: 40,000 over 10 s gives 4.0.
    double KPerS(u64 count) const {
        return seconds > 0 ? count / 1000.0 / seconds : 0.0;
    }
    double PerS(u64 count) const {
        return seconds > 0 ? count / seconds : 0.0;
    }
};

// A plain average that also serves for records, waits or lock takes per item, not just cycles.
// With a count of 0 it divides by 1, so the undivided sum is printed rather than infinity or NaN.
double LeanCyc(u64 cycles, u64 count) {
    return static_cast<double>(cycles) / static_cast<double>(count == 0 ? 1 : count);
}

// The 100.0 comes first so that the whole expression is computed in floating point; part / whole
// alone would truncate to 0. One of four gives 25, and an empty whole gives 0.
double LeanPercent(u64 part, u64 whole) {
    return whole == 0 ? 0.0 : 100.0 * part / whole;
}

// Microseconds per item at the nominal clock.
double LeanUsPer(u64 cycles, u64 count) {
    // At 3.5e3 cycles to the microsecond, 7,000 cycles over 2 items are 3,500 each, so 1 us.
    return LeanCyc(cycles, count) / 3.5e3;
}

// The lean parsers' accounts as the window printer took them (while
// `frozen`), else read live.
struct LeanAccountsCopy {
    // The freeze loops run to the sizes of these arrays, not to those of the live ones, and the
    // accessors below index them directly. An account added past the end of one has to enlarge it
    // here too, or it is neither taken nor printable.
    std::array<u64, 40> phase{};
    std::array<u64, 16> l2{};
    std::array<u64, 24> faults{};
    u64 in_lock_faults = 0;
    u64 first_in_lock_address = 0;
    u64 front_faults = 0;
    // Chooses the source for the six accessors below. It is a plain bool beside plain numbers, so
    // freezing, printing and thawing have to happen on one thread at a time.
    bool frozen = false;
};
LeanAccountsCopy g_lean_accounts_copy;

// The printing functions go through this and the accessors after it instead of touching the
// atomics, so that one window's lines agree with each other: two lines which both print the worker
// draws (index 7) print the same number while the copy is frozen.
u64 LeanPhase(u32 index) {
    return g_lean_accounts_copy.frozen ? g_lean_accounts_copy.phase[index]
                                       : g_lean_phase[index].load(std::memory_order_relaxed);
}

u64 LeanL2Count(u32 index) {
    return g_lean_accounts_copy.frozen ? g_lean_accounts_copy.l2[index]
                                       : g_lean_l2.counts[index].load(std::memory_order_relaxed);
}

u64 LeanFault(u32 index) {
    return g_lean_accounts_copy.frozen
               ? g_lean_accounts_copy.faults[index]
               : g_lean_fault_stats.counts[index].load(std::memory_order_relaxed);
}

u64 LeanInLockFaults() {
    return g_lean_accounts_copy.frozen ? g_lean_accounts_copy.in_lock_faults
                                       : g_lean_l2.in_lock_faults.load(std::memory_order_relaxed);
}

// An address, not a count: the zero that the freeze leaves behind means that none was noted.
u64 LeanFirstInLock() {
    return g_lean_accounts_copy.frozen
               ? g_lean_accounts_copy.first_in_lock_address
               : g_lean_l2.first_in_lock_address.load(std::memory_order_relaxed);
}

u64 LeanFrontFaults() {
    return g_lean_accounts_copy.frozen ? g_lean_accounts_copy.front_faults
                                       : g_lean_l2.front_faults.load(std::memory_order_relaxed);
}

// Takes the window: every window counter exchanged for 0 into the printer's
// copy (an add racing the printer lands in the next window), the cumulative
// ones read.
void LeanFreezeWindow() {
    // True takes a block's counters and leaves 0 behind; false, used for the two cumulative L3
    // blocks, copies them and lets them go on growing. The flag has to match what the printed line
    // says, since the lines label those values as cumulative.
    g_front.Freeze(true);
    g_stops.Freeze(true);
    g_other_stop_opcodes.Freeze(true);
    g_parity.Freeze(true);
    g_bad_by_kind.Freeze(true);
    g_l2.Freeze(true);
    // The worker count is not of the window.
    g_l2.Add(L2::Workers, g_l2.frozen[static_cast<u32>(L2::Workers)]);
    // These detail counts, like the refusals two lines down, are not of the window: their growth
    // is the difference between two successive reports.
    g_l3_detail.Freeze(false);
    g_l3.Freeze(true);
    g_l3_refusals.Freeze(false);
    g_split.Freeze(true);
    // One row for each waiting queue, with a column for each writer.
    for (auto& row : g_xq_waits) {
        row.Freeze(true);
    }
    g_xq_queue_waits.Freeze(true);
    g_xq_queue_releases.Freeze(true);
    g_xq_queue_dispatches.Freeze(true);
    g_xq_queue_upload_bytes.Freeze(true);
    g_xq_queue_flagged.Freeze(true);
    g_xq_queue_marked.Freeze(true);
    LeanAccountsCopy& copy = g_lean_accounts_copy;
    // An exchange rather than a load and a store, since the parsers keep adding meanwhile: an add
    // between those two steps would be lost. Each counter is taken on its own, so counters that
    // belong together can differ by an add that fell between their exchanges. The printers
    // therefore clamp their subtractions at 0.
    const auto take = [](std::atomic<u64>& c) { return c.exchange(0, std::memory_order_relaxed); };
    for (u32 i = 0; i < copy.phase.size(); ++i) {
        copy.phase[i] = take(g_lean_phase[i]);
    }
    for (u32 i = 0; i < copy.l2.size(); ++i) {
        copy.l2[i] = take(g_lean_l2.counts[i]);
    }
    // Of the 24 fault counts, indexes 16 to 23 are only read and the other sixteen are taken.
    for (u32 i = 0; i < copy.faults.size(); ++i) {
        // The pipeline-miss reasons are cumulative.
        const bool cumulative = i >= Lean::kFaultMissReasons && i < Lean::kFaultMissReasons + 8;
        copy.faults[i] = cumulative ? g_lean_fault_stats.counts[i].load(std::memory_order_relaxed)
                                    : take(g_lean_fault_stats.counts[i]);
    }
    copy.in_lock_faults = take(g_lean_l2.in_lock_faults);
    // Taken together with the fault count, so that the address printed belongs to the same window
    // as the number beside it.
    copy.first_in_lock_address = take(g_lean_l2.first_in_lock_address);
    copy.front_faults = take(g_lean_l2.front_faults);
    // No line prints the worker faults; they are taken and dropped so that they too start the next
    // window at 0.
    take(g_lean_l2.worker_faults);
    // Set last, once the copy is complete, since from here on the accessors read the copy.
    copy.frozen = true;
}

// Ends the print: the blocks and accounts read live again. Nothing is copied back, as the live
// counters have been collecting the next window since the freeze. Each block frozen above needs
// its thaw here, or it would go on showing the old window.
void LeanThawWindow() {
    g_front.Thaw();
    g_stops.Thaw();
    g_other_stop_opcodes.Thaw();
    g_parity.Thaw();
    g_bad_by_kind.Thaw();
    g_l2.Thaw();
    g_l3_detail.Thaw();
    g_l3.Thaw();
    g_l3_refusals.Thaw();
    g_split.Thaw();
    for (auto& row : g_xq_waits) {
        row.Thaw();
    }
    g_xq_queue_waits.Thaw();
    g_xq_queue_releases.Thaw();
    g_xq_queue_dispatches.Thaw();
    g_xq_queue_upload_bytes.Thaw();
    g_xq_queue_flagged.Thaw();
    g_xq_queue_marked.Thaw();
    g_lean_accounts_copy.frozen = false;
    // Nothing keeps the per-queue lane counts yet; they clear as they stand.
    for (AscQueueCounts& q : g_asc_queues) {
        // These have no frozen copy: the census line reads them live, so they can be cleared only
        // after the lines are printed. The queue's label is left alone, because it names the queue
        // and is not a count.
        q.dispatches = 0;
        q.image_dispatches = 0;
        q.segments = 0;
        q.segments_image = 0;
        q.segments_waiting = 0;
        q.upload_bytes = 0;
    }
}

// The lean window's start (TSC; 0 before the first DCB) and the modes the
// hand-off noted.
std::atomic<u64> g_lean_window_start{0};
// Stored by LeanNoteDcb at each DCB and read by the LeanLog overload without arguments, whose
// caller has no modes to pass.
std::atomic<int> g_lean_mode{0};
std::atomic<int> g_lean_a2_mode{0};

// Combines the L2 block with the parsers' own accounts. Entries with a unit per second are scaled
// by the window, the bare ones are totals of the window.
std::string LeanL2Line(const LeanRates& r) {
    const auto l2 = [](L2 f) { return g_l2.Get(f); };
    const u64 worker_draws = LeanPhase(7);
    // Draws are counted in three places according to who parsed them, and the workers' share is
    // taken of their sum: 10 head, 30 front and 60 worker draws print as 60.0%.
    const u64 all_draws = l2(L2::HeadDraws) + l2(L2::FrontDraws) + worker_draws;
    return fmt::format(
        "Lean L2: window {:.1f}s | DCBs {} taken {} not taken {} (extra split spans {}) | head "
        "draws {} front draws {} (workers {:.1f}%) | EARLY STOPS {} (gate 0) | back: "
        "worker-channel records {:.0f}/s, waiting for workers {:.2f} ms/s | worker: fault waits "
        "{} ({:.2f} ms/s), faults in lock {} (first {:#x}), touches {}, builds {} (refresh failed "
        "{}), null builds {}, native preps {}, colour preps {} | head pass {:.2f} ms/s | front "
        "faults in lock {}, register-only completions {} (draws dropped {}), back lock-service "
        "waits {}",
        r.seconds, l2(L2::Dcbs), l2(L2::Taken), l2(L2::NotTaken), l2(L2::ExtraSplitSpans),
        l2(L2::HeadDraws), l2(L2::FrontDraws), LeanPercent(worker_draws, all_draws),
        l2(L2::EarlyStops), r.PerS(l2(L2::WorkerChannelRecords)),
        r.MsPerS(l2(L2::WaitWorkersCycles)), l2(L2::FaultWaits), r.MsPerS(l2(L2::FaultWaitCycles)),
        LeanInLockFaults(), LeanFirstInLock(), LeanL2Count(5), LeanL2Count(7), LeanL2Count(8),
        LeanL2Count(2), LeanL2Count(3), LeanL2Count(4), r.MsPerS(l2(L2::HeadPassCycles)),
        LeanFrontFaults(), l2(L2::RegisterOnly), l2(L2::RegisterOnlyDry), l2(L2::LockServiceWaits));
}

// Breaks the workers' parse time down per draw. The listed phases are measured separately from the
// whole parse, and what they leave over is printed as other-parse, so a phase added to the parser
// without being added to `listed` shows up there.
std::string LeanPhasesLine(const LeanRates& r) {
    // The divisor of nearly all the averages on this line. In a window without worker draws
    // LeanCyc divides by 1, so leftover cycles then appear undivided.
    const u64 draws = LeanPhase(7);
    const u64 prewalk = LeanPhase(3);
    const u64 lookup = LeanPhase(4);
    const u64 derive = LeanPhase(5);
    const u64 emit = LeanPhase(6);
    const u64 parse = LeanPhase(2);
    const u64 listed = prewalk + lookup + derive + emit;
    // The five accounts are atomics taken one after the other, so the parts can briefly exceed the
    // whole. Without the test the unsigned subtraction would wrap to a huge number.
    const u64 other = parse > listed ? parse - listed : 0;
    const u64 publishes = g_l2.Get(L2::TablePublishes);
    const u64 skipped = g_l2.Get(L2::TablePublishesSkipped);
    const u64 jobs = g_l2.Get(L2::Jobs);
    // At least one worker, so that the time available below does not become 0 merely because no
    // worker count was noted.
    const u64 workers = std::max<u64>(g_l2.Get(L2::Workers), 1);
    // All the cycles the workers had together: 4 workers over a 10 s window have 40 s worth. The
    // shares are of this sum, so one worker busy throughout while three idle gives 25%.
    const double worker_cycles = r.seconds * kNominalHz * static_cast<double>(workers);
    const auto share = [&](u64 cycles) {
        return worker_cycles > 0 ? 100.0 * cycles / worker_cycles : 0.0;
    };
    u64 hits = 0;
    u64 lookups = 0;
    std::string per_worker;
    // Indexes 24 to 31 hold one count per worker and 32 to 39 its counterpart, which fills the
    // phase array's 40 entries exactly. A ninth worker would need new indexes and a larger array,
    // not just a higher bound here.
    for (u32 w = 0; w < 8; ++w) {
        // The two counts are added to form the whole, so the second acts as the remainder beside
        // the hits: 3 and 1 print as 75.0%. Workers with neither are left out of the list.
        const u64 h = LeanPhase(24 + w);
        const u64 l = LeanPhase(32 + w);
        hits += h;
        lookups += l;
        if (h + l != 0) {
            per_worker += fmt::format(" w{} {:.1f}%", w, LeanPercent(h, h + l));
        }
    }
    // Arguments are bound to the text by position. Two counters of the same type swapped by
    // mistake still compile and simply print under each other's label, so a new field goes into
    // the text and into the list at the same place. The lock takes and the waits per draw use
    // LeanCyc as a plain ratio and the durations use LeanUsPer.
    return fmt::format(
        "Lean L2 phases: {} worker draws | us per worker draw: prewalk {:.2f} (header {:.2f} "
        "info {:.2f} walk {:.2f} fetch {:.2f}; lock takes per draw: map {:.3f} info {:.3f}) "
        "lookup {:.2f} derive {:.2f} emit {:.2f} (record+commit incl. L3 translate {:.2f}, "
        "program table {:.2f}, table publishes skipped {:.1f}%) other-parse {:.2f} | waits per "
        "draw: channel full {:.2f} depth {:.2f} fault {:.2f} | seed {:.2f} us per DCB | worker "
        "time: claim wait {:.1f}%, busy (parse+seed) {:.1f}% | memo hits {:.1f}% (per worker:{}) "
        "ineligible {} verify {} MISMATCH {} | header hits {:.1f}% fetch hits {:.1f}%",
        draws, LeanUsPer(prewalk, draws), LeanUsPer(LeanPhase(15), draws),
        LeanUsPer(LeanPhase(16), draws), LeanUsPer(LeanPhase(17), draws),
        LeanUsPer(LeanPhase(18), draws), LeanCyc(LeanPhase(19), draws),
        LeanCyc(LeanPhase(20), draws), LeanUsPer(lookup, draws), LeanUsPer(derive, draws),
        LeanUsPer(emit, draws), LeanUsPer(LeanPhase(8), draws),
        LeanUsPer(g_l2.Get(L2::ProgramTableCycles), draws),
        LeanPercent(skipped, publishes + skipped), LeanUsPer(other, draws),
        LeanCyc(g_l2.Get(L2::ChannelFullWaits), draws), LeanCyc(g_l2.Get(L2::DepthWaits), draws),
        LeanCyc(g_l2.Get(L2::FaultWaits), draws), LeanUsPer(LeanPhase(1), jobs),
        share(LeanPhase(0)), share(parse + LeanPhase(1)), LeanPercent(hits, hits + lookups),
        per_worker, LeanPhase(23), LeanPhase(21), LeanPhase(22),
        LeanPercent(LeanPhase(11), LeanPhase(11) + LeanPhase(12)),
        LeanPercent(LeanPhase(13), LeanPhase(13) + LeanPhase(14)));
}

// Prints only L3Detail counts, which the freeze reads without clearing. The numbers therefore grow
// from report to report, and none is divided by the window's length; a rate has to be worked out
// from two reports.
std::string LeanStampLine() {
    const auto d = [](L3Detail f) { return g_l3_detail.Get(f); };
    using D = L3Detail;
    return fmt::format(
        "Lean L3 stamp refusals (cumulative): stamp below idx+1 {} above {} gpu_ok 0 {} cmd "
        "differs {} | record fields: inst_known 0 {} io_ud {} index_count 0 {} push_inh {} | "
        "slot kind: shadow+images {} clip {} not Guest {} written {} formatted {} colour "
        "inline/null/empty {} | guest lookup: no buffer {} outside {} | inherited refused: size "
        "{} no buffer {} offset {} | taken with inherited slots {} with clip planes {} | "
        "guest-lookup fallback {} | stretches cut by a 9th material {} | no variant: pipeline "
        "undecided {} eligible (no variant for this vertex description yet) {} untextured {} "
        "other ineligible {} | eligible by slot: refused (final) {} claimed without variant {} "
        "not claimed, free slot {} not claimed, slots full {} | indirect: with a variant {} "
        "without {} (q1 why: no vi {} instanced {} undecided {} eligible {} untextured {} other "
        "ineligible {}; eligible by slot: refused (final) {} built {} building {} not claimed "
        "{}) | q4 colour vertex: instanced/location {} second VkBuffer {} offset > 4 GB {} all "
        "null {} | q53 vbuf2: third VkBuffer {} taken with a second {}",
        d(D::StampBelow), d(D::StampAbove), d(D::GpuOkZero), d(D::CmdDiffers), d(D::InstKnownZero),
        d(D::IoUd), d(D::IndexCountZero), d(D::PushInh), d(D::SlotShadowImages), d(D::SlotClip),
        d(D::SlotNotGuest), d(D::SlotWritten), d(D::SlotFormatted), d(D::SlotColourInline),
        d(D::LookupNoBuffer), d(D::LookupOutside), d(D::InheritedSize), d(D::InheritedNoBuffer),
        d(D::InheritedOffset), d(D::TakenInherited), d(D::TakenClip), d(D::LookupFallback),
        d(D::NinthMaterial), d(D::NoVariantUndecided), d(D::NoVariantEligible),
        d(D::NoVariantUntextured), d(D::NoVariantOther), d(D::SlotRefused),
        d(D::SlotClaimedNoVariant), d(D::SlotNotClaimedFree), d(D::SlotNotClaimedFull),
        d(D::IndirectWithVariant), d(D::IndirectWithout), d(D::Q1NoVi), d(D::Q1Instanced),
        d(D::Q1Undecided), d(D::Q1Eligible), d(D::Q1Untextured), d(D::Q1OtherIneligible),
        d(D::Q1Refused), d(D::Q1Built), d(D::Q1Building), d(D::Q1NotClaimed),
        d(D::Q4InstancedLocation), d(D::Q4SecondBuffer), d(D::Q4Offset4G), d(D::Q4AllNull),
        d(D::Q53ThirdBuffer), d(D::Q53TakenWithSecond));
}

// Pairs each count of compared words with the count of those that differed. Most values are of the
// window, but those read through `d` come from the cumulative block, and the text marks them so.
std::string LeanDirectChecksLine() {
    const auto d = [](L3Detail f) { return g_l3_detail.Get(f); };
    using D = L3Detail;
    return fmt::format(
        "Lean L3 direct checks (A2=2): inherited-slot words {} BAD {} | user-data words {} BAD "
        "{} | clip planes {} BAD {} | formatted + fallback table bases {} BAD {} | formatted: "
        "draws taken (cumulative) {}, texel syncs {} rejected stretches {}, 17th range refused "
        "(cumulative) {} | verify skipped (A2=1 would reject) {}",
        g_l3.Get(L3::InheritedWords), g_l3.Get(L3::InheritedBad), g_l3.Get(L3::UserDataWords),
        g_l3.Get(L3::UserDataBad), g_l3.Get(L3::ClipWords), g_l3.Get(L3::ClipBad),
        g_l3.Get(L3::TableBaseWords), g_l3.Get(L3::TableBaseBad), d(D::FormattedTaken),
        g_l3.Get(L3::FormattedTexelSyncs), g_l3.Get(L3::FormattedRejected), d(D::SeventeenthRange),
        g_l3.Get(L3::VerifySkipped));
}

// Reports on register-memory waits from the split block: which kind of writer each waited for,
// which passed after the partial wait, and how long partial and full drains took. `partial`
// changes only the on/off word; the counts are printed either way.
std::string LeanWrmLine(const LeanRates& r, bool partial) {
    const auto s = [](Split f) { return g_split.Get(f); };
    const u64 partial_waits = s(Split::WrmPartialWaits);
    const u64 probes = s(Split::WrmDrainProbes);
    // LeanCyc gives the average per wait and 3.5e6 turns cycles into milliseconds: 7,000,000
    // cycles over 4 waits are 1,750,000 each, so 0.500 ms. Backlog and partial waits have divisors
    // of their own, since not each wait in the census needs to have been measured.
    return fmt::format(
        "WRM census (partial {}): waits {:.0f}/s | writer: posted write in log {} VO label {} "
        "none {} register {} log overflow {} | passed after the partial wait: log {} VO {} none "
        "{} register {} | VO waits without drain {} | old path (full drain): log {} VO {} none {} "
        "register {} overflow {} | backlog at a memory wait {:.0f} records avg | partial waits {} "
        "for {:.0f} records avg, {:.3f} ms avg | a full drain of that backlog takes {:.3f} ms avg "
        "(probes {})",
        partial ? "on" : "off", r.PerS(s(Split::WrmWaits)), s(Split::WrmWriterLog),
        s(Split::WrmWriterVo), s(Split::WrmWriterNone), s(Split::WrmWriterRegister),
        s(Split::WrmLogOverflow), s(Split::WrmPassedLog), s(Split::WrmPassedVo),
        s(Split::WrmPassedNone), s(Split::WrmPassedRegister), s(Split::WrmVoWithoutDrain),
        s(Split::WrmOldLog), s(Split::WrmOldVo), s(Split::WrmOldNone), s(Split::WrmOldRegister),
        s(Split::WrmOldOverflow), LeanCyc(s(Split::WrmBacklogRecords), s(Split::WrmBacklogWaits)),
        partial_waits, LeanCyc(s(Split::WrmPartialRecords), partial_waits),
        LeanCyc(s(Split::WrmPartialCycles), partial_waits) / 3.5e6,
        LeanCyc(s(Split::WrmDrainProbeCycles), probes) / 3.5e6, probes);
}

// Covers the compute records run ahead of ring order. The inverted reads, the checks and the early
// writes on this line are drained from their own atomics by FeedLaneCensus, so they stay 0 in a
// window for which LeanLog did not call it.
std::string LeanAscEarlyLine(const LeanRates& r) {
    const auto s = [](Split f) { return g_split.Get(f); };
    // Bytes per second are divided by 1e6, so the MB here are decimal. The largest gap is one
    // duration and not a sum: it is converted to milliseconds but not divided by the window, so
    // 7,000,000 cycles print as 2.00 ms however long the window was.
    return fmt::format(
        "ASC_EARLY: ran ahead dispatches {:.0f}/s packets {:.0f}/s | in ring order (registers / "
        "epoch / diag) {:.0f}/s | early service blocked {:.0f}/s | skipped in ring order "
        "{:.0f}/s | early per-binding sync: checks {:.0f}/s, records that uploaded {:.0f}/s, "
        "{:.2f} MB/s | inverted reads (gfx read, earlier in ring order, of a range an early ASC "
        "record wrote) {:.0f}/s of {:.0f}/s checked, early writes {:.0f}/s (shader write "
        "bindings vs old-path reads only) | ASC waits on another queue's label (ordering Call) "
        "{:.0f}/s | front waits for early-queue space {} | l4f: early record time dispatches "
        "{:.1f} packets {:.1f} ms/s | service gap with work pending {:.1f} ms/s (largest {:.2f} "
        "ms) | stops at unpublished work {:.0f}/s",
        r.PerS(s(Split::EarlyDispatches)), r.PerS(s(Split::EarlyPackets)),
        r.PerS(s(Split::EarlyInOrder)), r.PerS(s(Split::EarlyBlocked)),
        r.PerS(s(Split::EarlySkipped)), r.PerS(s(Split::EarlySyncChecks)),
        r.PerS(s(Split::EarlySyncUploads)), r.PerS(s(Split::EarlySyncBytes)) / 1e6,
        r.PerS(s(Split::EarlyInvertedReads)), r.PerS(s(Split::EarlyChecked)),
        r.PerS(s(Split::EarlyWrites)), r.PerS(s(Split::EarlyLabelWaits)),
        s(Split::EarlyQueueSpaceWaits), r.MsPerS(s(Split::EarlyDispatchCycles)),
        r.MsPerS(s(Split::EarlyPacketCycles)), r.MsPerS(s(Split::EarlyGapCycles)),
        s(Split::EarlyGapLargest) / 3.5e6, r.PerS(s(Split::EarlyStopsUnpublished)));
}

// The numbers come from two feeds: FeedLaneCounts supplies the scheduler's totals, and
// FeedLaneCensus supplies the big main notes and those lost. Both have to run before the freeze
// for this line to describe one window.
std::string LeanAscLaneLine(const LeanRates& r) {
    // Here `p` gives a rate and `s` a total of the window. The text has "/s" after the former and
    // nothing after the latter, so a field moved from one to the other needs its text changed too.
    const auto p = [&r](Split f) { return r.PerS(g_split.Get(f)); };
    // Converted to double because the text formats these with a precision, which fmt does not
    // accept for integers.
    const auto s = [](Split f) { return static_cast<double>(g_split.Get(f)); };
    return fmt::format(
        "ASC_LANE: submits {:.0f}/s (deferred behind the open batch {:.0f}, main flushes for a "
        "deferred cut {:.0f}, waiting on an unsubmitted main tick {:.0f}) | label cuts {:.0f}/s | "
        "dispatches on the lane {:.0f}/s, early records kept on main {:.0f}/s (unrouted {:.0f}) "
        "| packets lane {:.0f} main {:.0f} | rule A waits in flight {:.0f}/s, on the open batch "
        "{:.0f}/s | main flushes waiting on the lane {:.0f}/s | fault pre-cuts {:.0f}/s | p1e: "
        "pinned segments cut {:.0f}/s, WAR / GDS capped {:.0f}/s, open-batch waits by source "
        "exact {:.0f} window table (huge) {:.0f} window confirmed {:.0f} GDS {:.0f} carry {:.0f} "
        "big list {:.0f} lost {:.0f} | big main notes {:.0f}/s, lost unfinished {:.0f}/s",
        p(Split::LaneSubmits), s(Split::LaneDeferred), s(Split::LaneMainFlushesCut),
        s(Split::LaneWaitUnsubmitted), p(Split::LaneLabelCuts), p(Split::LaneDispatches),
        p(Split::LaneKeptMain), s(Split::LaneUnrouted), s(Split::LanePackets),
        s(Split::LaneMainPackets), p(Split::LaneRuleAInFlight), p(Split::LaneRuleAOpen),
        p(Split::LaneMainFlushWaits), p(Split::LaneFaultPreCuts), p(Split::LanePinnedCuts),
        p(Split::LaneWarGdsCapped), s(Split::LaneWaitExact), s(Split::LaneWaitTable),
        s(Split::LaneWaitConfirmed), s(Split::LaneWaitGds), s(Split::LaneWaitCarry),
        s(Split::LaneWaitBigList), s(Split::LaneWaitLost), p(Split::LaneBigNotes),
        p(Split::LaneLostUnfinished));
}

// The first part prints what FeedLaneCensus moved from the shared lane counters into the split
// block; the loop then appends a section for each compute queue that did something.
std::string LeanLaneCensusLine(const LeanRates& r) {
    const auto p = [&r](Split f) { return r.PerS(g_split.Get(f)); };
    const auto s = [](Split f) { return static_cast<double>(g_split.Get(f)); };
    std::string line = fmt::format(
        "LANE census (n1): early records {:.0f}/s, with an open-batch main producer {:.0f}/s, "
        "in-flight only {:.0f}/s | early reads {:.0f}/s: newest producer main write open {:.0f} "
        "in flight {:.0f}, main upload open {:.0f} in flight {:.0f}, early record {:.0f} | early "
        "writes {:.0f}/s over main open {:.0f} in flight {:.0f} | in-order reads {:.0f}/s over "
        "unfinished early writes: coherent skip {:.0f} full {:.0f} lean {:.0f} | notes {:.0f}/s, "
        "truncated {:.0f}, off the back {:.0f}",
        p(Split::CensusEarlyRecords), p(Split::CensusOpenProducer), p(Split::CensusInFlightOnly),
        p(Split::CensusEarlyReads), s(Split::CensusReadMainOpen), s(Split::CensusReadMainInFlight),
        s(Split::CensusReadUploadOpen), s(Split::CensusReadUploadInFlight),
        s(Split::CensusReadEarly), p(Split::CensusEarlyWrites), s(Split::CensusWriteOpen),
        s(Split::CensusWriteInFlight), p(Split::CensusInOrderReads), s(Split::CensusCoherentSkip),
        s(Split::CensusFull), s(Split::CensusLean), p(Split::CensusNotes),
        s(Split::CensusTruncated), s(Split::CensusOffBack));
    for (u32 q = 0; q < kAscQueues; ++q) {
        // Read live, unlike the rest of the line, as these counters have no frozen copy. Each is
        // loaded separately, so an add during the print can show in one and not in another.
        const AscQueueCounts& c = g_asc_queues[q];
        const u64 dispatches = c.dispatches.load(std::memory_order_relaxed);
        const u64 segments = c.segments.load(std::memory_order_relaxed);
        // A queue with neither dispatches nor segments gets no section, which also leaves out its
        // label and its upload bytes.
        if (dispatches == 0 && segments == 0) {
            continue;
        }
        // The image share is of the queue's dispatches, while the two shares after it are of its
        // segments. LeanPercent gives 0 for a queue that has only one of the two.
        line += fmt::format(
            " | asc{} (label {:#x}): dispatches {:.0f}/s, binding images {:.1f}% | segments "
            "{:.0f}/s, with an image dispatch {:.1f}%, with a wait on a gfx / CPU label {:.1f}% "
            "| uploads for its dispatches {:.1f} MB/s",
            q, c.label.load(std::memory_order_relaxed), r.PerS(dispatches),
            LeanPercent(c.image_dispatches.load(std::memory_order_relaxed), dispatches),
            r.PerS(segments),
            LeanPercent(c.segments_image.load(std::memory_order_relaxed), segments),
            LeanPercent(c.segments_waiting.load(std::memory_order_relaxed), segments),
            r.PerS(c.upload_bytes.load(std::memory_order_relaxed)) / 1e6);
    }
    return line;
}

// Queue 0 is graphics and the compute queues follow it, so the census's queue 1 is asc0 and queue
// 3 is asc2. The lane census line numbers compute queues from 0 directly and does not use this
// shift.
std::string LeanXqQueueName(u32 queue) {
    return queue == 0 ? std::string{"gfx"} : fmt::format("asc{}", queue - 1);
}

// Builds two lines, and returns both even when nothing was counted: who waited for whom, then the
// activity of each compute queue.
std::vector<std::string> LeanXqLines(const LeanRates& r) {
    std::string waits = "XQ census waits (waiter: writer)";
    for (u32 waiter = 0; waiter < kXqQueues; ++waiter) {
        std::string pairs;
        for (u32 writer = 0; writer < kXqQueues; ++writer) {
            // FeedCrossQueueCensus fills column 0 and the waiter's own column. The waits of the
            // second line are summed over all the census's classes, so they can exceed the pairs
            // listed here.
            const u64 n = g_xq_waits[waiter].Get(writer);
            if (n != 0) {
                pairs += fmt::format(" {} {:.0f}/s", LeanXqQueueName(writer), r.PerS(n));
            }
        }
        if (!pairs.empty()) {
            waits += fmt::format(" | {}:{}", LeanXqQueueName(waiter), pairs);
        }
    }
    std::string queues = "XQ census ASC queues";
    // Starts at 1: the second line describes compute queues only, and graphics appears just in the
    // pairs above.
    for (u32 q = 1; q < kXqQueues; ++q) {
        const u64 w = g_xq_queue_waits.Get(q);
        const u64 rel = g_xq_queue_releases.Get(q);
        const u64 dispatches = g_xq_queue_dispatches.Get(q);
        const u64 flagged = g_xq_queue_flagged.Get(q);
        const u64 marked = g_xq_queue_marked.Get(q);
        if (w != 0 || rel != 0 || dispatches != 0) {
            queues += fmt::format(" | {}: waits {:.0f}/s releases {:.0f}/s", LeanXqQueueName(q),
                                  r.PerS(w), r.PerS(rel));
        }
        if (marked != 0) {
            queues += fmt::format(" (marked {:.0f}/s)", r.PerS(marked));
        }
        if (dispatches != 0) {
            queues += fmt::format(" dispatches {:.0f}/s", r.PerS(dispatches));
            // Flagged dispatches are shown inside the dispatch entry, next to the rate they belong
            // to, and only when there were some.
            if (flagged != 0) {
                queues += fmt::format(" (flagged {:.0f}/s)", r.PerS(flagged));
            }
            queues +=
                fmt::format(" uploading {:.2f} MB/s", r.PerS(g_xq_queue_upload_bytes.Get(q)) / 1e6);
        }
    }
    return {waits, queues};
}

// Shows which work was posted to the back instead of being waited for, and why other waits were
// not forwarded. The six counts in square brackets split the unknown values by their source.
// `barrier_mode` is printed as given and selects nothing here.
std::string LeanPostOrderLine(const LeanRates& r, int barrier_mode) {
    const auto p = [&r](Split f) { return r.PerS(g_split.Get(f)); };
    const auto s = [](Split f) { return g_split.Get(f); };
    return fmt::format(
        "POST_ORDER: idle tails posted {:.0f}/s | PFP_SYNC_ME posted {:.0f}/s | ZPASS_DONE posted "
        "{:.0f}/s (buffer-guarded {:.0f}/s) | waits forwarded {:.0f}/s (not forwarded: unknown "
        "value {} [other {} fence {} wdata {} dma {} asc {} zpass {}] not at label start {} value "
        "fails {} newer {}) | wait barriers (mode {}) POST_ORDER {:.0f}/s FENCE_FORWARD {:.0f}/s "
        "| A2=2 forwarded-value compares {} BAD {} | front faults read: span {} label {} logged "
        "{} other {} | invalidate: span {} label {} logged {} other {}",
        p(Split::IdleTails), p(Split::PfpSyncMe), p(Split::ZpassDone), p(Split::ZpassGuarded),
        p(Split::WaitsForwarded), s(Split::NotForwardedUnknown), s(Split::UnknownOther),
        s(Split::UnknownFence), s(Split::UnknownWdata), s(Split::UnknownDma), s(Split::UnknownAsc),
        s(Split::UnknownZpass), s(Split::NotAtLabelStart), s(Split::ValueFails), s(Split::Newer),
        barrier_mode, p(Split::BarrierPostOrder), p(Split::BarrierFenceForward),
        s(Split::ForwardedCompares), s(Split::ForwardedBad), s(Split::FaultReadSpan),
        s(Split::FaultReadLabel), s(Split::FaultReadLogged), s(Split::FaultReadOther),
        s(Split::FaultInvSpan), s(Split::FaultInvLabel), s(Split::FaultInvLogged),
        s(Split::FaultInvOther));
}

// Sets the worker draws taken by the L3 path against those walked, then shows what became of the
// published stretches and why other draws were refused. `p` gives rates and `s` gives totals.
std::string LeanL3Line(const LeanRates& r) {
    const auto p = [&r](L3 f) { return r.PerS(g_l3.Get(f)); };
    const auto s = [](L3 f) { return g_l3.Get(f); };
    // The sum is needed before the list, because each reason is printed as a share of all
    // refusals: counts of 5 and 15 become 25.0% and 75.0%. The refusal block is cumulative, so
    // these shares are over the whole run and not over the window.
    u64 refusals = 0;
    for (u32 i = 0; i < 32; ++i) {
        refusals += g_l3_refusals.Get(i);
    }
    std::string list;
    for (u32 i = 0; i < 32; ++i) {
        if (const u64 n = g_l3_refusals.Get(i); n != 0) {
            // The index goes straight into the name table, so that table has to hold a name for
            // each of the 32 reasons scanned here.
            list += fmt::format(" {}={:.1f}%", kA2RefusalNames[i], LeanPercent(n, refusals));
        }
    }
    const u64 walked = s(L3::WorkerDrawsWalked);
    const u64 taken = s(L3::WorkerDrawsTaken);
    return fmt::format(
        "Lean L3: worker draws walked {:.0f}/s taken {:.0f}/s ({:.1f}%) in {:.0f} stretches/s "
        "({:.1f} draws each; cut by publish {:.0f}/s, cap hits {}; material resolves {:.0f}/s) | "
        "back: published {:.0f}/s ({:.0f} draws/s), rejected occlusion {} buffer-gen {} material "
        "{} target {} | A2=2 would {:.0f}/s, render key {} BAD {}, delta words {} BAD {}, slot "
        "words filed {} | back old-path draw records in job channels {:.0f}/s, seq skips {} | "
        "refusals (cumulative, of {}):{}",
        p(L3::WorkerDrawsWalked), p(L3::WorkerDrawsTaken), LeanPercent(taken, walked),
        p(L3::Stretches), LeanCyc(taken, s(L3::Stretches)), p(L3::CutByPublish), s(L3::CapHits),
        p(L3::MaterialResolves), p(L3::Published), p(L3::PublishedDraws), s(L3::RejectedOcclusion),
        s(L3::RejectedBufferGen), s(L3::RejectedMaterial), s(L3::RejectedTarget), p(L3::WouldA2),
        s(L3::RenderKeys), s(L3::RenderKeysBad), s(L3::DeltaWords), s(L3::DeltaBad),
        s(L3::SlotWordsFiled), p(L3::OldPathRecords), s(L3::SeqSkips), refusals, list);
}

// Prints in each lean mode, as LeanLines adds it unconditionally. Kinds and reasons without a
// count are left out, so an empty list after a colon means that none occurred.
std::string LeanParityLine(int mode) {
    std::string kinds;
    for (u32 k = 0; k < kDiffKinds; ++k) {
        if (const u64 n = g_bad_by_kind.Get(k); n != 0) {
            kinds += fmt::format(" {}={}", k, n);
        }
    }
    std::string misses;
    // Reason numbers start at 1 and are offsets from the first reason's index, 16: reason 3 is
    // read from index 19. The block reserves eight entries, of which the text explains these six.
    for (u32 reason = 1; reason <= 6; ++reason) {
        if (const u64 n = LeanFault(Lean::kFaultMissReasons + reason); n != 0) {
            misses += fmt::format(" {}={}", reason, n);
        }
    }
    const u64 front_draws = g_parity.Get(Parity::FrontDraws);
    const u64 member = g_parity.Get(Parity::NativeMember);
    return fmt::format(
        "Lean (mode {}) L2 counters: parity breaks, buffer UNCHANGED {} (gate 0) / buffer "
        "changed {} | lag-excluded jobs (buffer changed) {} | BAD (unchanged buffers) by "
        "first-difference kind:{} | pipeline-miss sub-reasons (cumulative; 1 unsupported stages, "
        "2 no program, 3 precompiled first use, 4 no permutation, 5 no pipeline, 6 pending):{} | "
        "front draws {} NativeRec member-path {} ({:.1f}%)",
        mode, g_parity.Get(Parity::BreaksUnchanged), g_parity.Get(Parity::BreaksChanged),
        g_parity.Get(Parity::LagExcluded), kinds, misses, front_draws, member,
        LeanPercent(member, front_draws));
}

// The closing line of a report: eligibility of the DCBs, checks of the register chain, how much
// the workers covered, why they stopped, and the faults.
std::string LeanSummaryLine(const LeanRates& r, int mode) {
    const auto f = [](Front field) { return g_front.Get(field); };
    std::string stops;
    // Stops are printed by number, not by name. Value 0 is listed as well if it was counted.
    for (u32 i = 0; i < kStopValues; ++i) {
        if (const u64 n = g_stops.Get(i); n != 0) {
            stops += fmt::format(" {}={}", i, n);
        }
    }
    std::string opcodes;
    for (u32 op = 0; op < 256; ++op) {
        if (const u64 n = g_other_stop_opcodes.Get(op); n != 0) {
            opcodes += fmt::format(" op{:#04x}={}", op, n);
        }
    }
    // The first epoch opcode and the two first fallback values are not counts, which is why they
    // are printed in hexadecimal and without a rate. For the read kinds the pair of fault counts
    // is the index itself and the one after it, for example 2 and 3 for the vertex buffers.
    return fmt::format(
        "Lean (mode {}): window {:.1f}s | DCBs {} eligible {} skipped (slot busy) {} | chain "
        "{:.2f} ms/s, verified {} DCBs: windows bad {} whole-file bad {} extras bad {} reseeds "
        "{} (extras by kind: db {} cb {} cs {} epoch {} iaa {}) | worker spans compared {} BAD "
        "{} (events {}, no mark {}) | dispatch-run bumps in spans {} | coverage: packets {:.1f}% "
        "draws {:.1f}% | epoch bumps inside worker spans {} (first opcode {:#x}) | stops (by "
        "Lean::Stop value):{} | other-stop opcodes:{} | faults: pre-check stops SRT protected {} "
        "unmapped {} V# protected {} unmapped {} walker not understood {} flat overflow {} code "
        "protected {} code unmapped / no header {}; FALLBACK faults (must be 0) {} first {:#x} "
        "{:#x} | worker shared-lock takes per draw {:.2f}",
        mode, r.seconds, f(Front::Dcbs), f(Front::Eligible), f(Front::SkippedSlotBusy),
        r.MsPerS(f(Front::ChainCycles)), f(Front::VerifiedDcbs), f(Front::WindowsBad),
        f(Front::WholeFileBad), f(Front::ExtrasBad), f(Front::Reseeds), f(Front::ExtrasDb),
        f(Front::ExtrasCb), f(Front::ExtrasCs), f(Front::ExtrasEpoch), f(Front::ExtrasIaa),
        f(Front::SpansCompared), f(Front::SpansBad), f(Front::SpanEvents), f(Front::SpanNoMark),
        f(Front::DispatchRunBumps), LeanPercent(f(Front::WorkerPackets), f(Front::Packets)),
        LeanPercent(f(Front::WorkerDrawsCover), f(Front::Draws)), f(Front::EpochBumpsInSpans),
        f(Front::FirstEpochOpcode), stops, opcodes, LeanFault(Lean::kReadWalker),
        LeanFault(Lean::kReadWalker + 1), LeanFault(Lean::kReadVertexBuffer),
        LeanFault(Lean::kReadVertexBuffer + 1), LeanFault(Lean::kFaultWalkerRefused),
        LeanFault(Lean::kFaultWalkerStore), LeanFault(Lean::kReadShader),
        LeanFault(Lean::kReadShader + 1), f(Front::FallbackFaults), f(Front::FallbackFirstA),
        f(Front::FallbackFirstB), LeanCyc(f(Front::WorkerLockTakes), LeanPhase(7)));
}

} // namespace

// Types past the table give "?" instead of reading outside it; BackKindList relies on this, as it
// asks for indexes up to 255.
std::string_view RecordKindName(u32 type) {
    return type < CpSplit::kRecordTypes ? CpSplit::kRecordKindNames[type] : std::string_view{"?"};
}

// Turns an index of the back's old-path table into text. Index 0 means that the draw had been
// taken, the refusal reasons follow shifted up by one, and two special values stand for draws that
// never got a reason.
std::string OldPathReasonName(u32 index) {
    if (index == 0) {
        return "taken(stretch rejected / verify)";
    }
    // The shift leaves 0 free for "taken", so refusal reason 0 is stored at index 1. The
    // comparison includes the table's size for that reason: the last valid index is the size
    // itself.
    if (index <= kA2RefusalNames.size()) {
        return std::string{kA2RefusalNames[index - 1]};
    }
    if (index == kOldPathNotOffered) {
        return "not offered";
    }
    if (index == kOldPathStretchCap) {
        return "stretch cap";
    }
    // An index without a name still shows its number, so its cost is not hidden from the report.
    return fmt::format("?{}", index);
}

// Decides which lines a window gets from the modes and switches in `window`, and reads the numbers
// from the counter blocks. It clears nothing. LeanLog calls it between the freeze and the thaw;
// without a freeze it reads live values, which can move between two lines.
std::vector<std::string> LeanLines(const LeanWindow& window) {
    const LeanRates r{window.seconds};
    std::vector<std::string> lines;
    // The L2 and phase lines need lean mode 2. In other modes just the parity and summary lines at
    // the end are returned.
    if (window.lean_mode == 2) {
        lines.push_back(LeanL2Line(r));
        lines.push_back(LeanPhasesLine(r));
        // The L3 lines need an A2 mode of 1 or 2 as well. With lean mode 2 and A2 off the report
        // has four lines.
        if (window.a2_mode == 1 || window.a2_mode == 2) {
            lines.push_back(LeanStampLine());
            lines.push_back(LeanDirectChecksLine());
            lines.push_back(
                fmt::format("Lean L3 verify: buffer checks skipped (generation moved mid-stretch "
                            "by the verify's own old path) {}",
                            g_l3.Get(L3::BufferChecksSkipped)));
            lines.push_back(LeanWrmLine(r, window.wrm_partial));
            // The lane and census lines are nested here because both describe the early compute
            // service; with it off they are dropped even if their own switches are on.
            if (window.asc_early) {
                lines.push_back(LeanAscEarlyLine(r));
                if (window.asc_lane) {
                    lines.push_back(LeanAscLaneLine(r));
                }
                if (window.lane_census) {
                    lines.push_back(LeanLaneCensusLine(r));
                }
            }
            if (window.xq_census) {
                for (std::string& line : LeanXqLines(r)) {
                    lines.push_back(std::move(line));
                }
            }
            lines.push_back(LeanPostOrderLine(r, window.wait_barrier_mode));
            lines.push_back(fmt::format(
                "RPTR_BACKING ({}): read-pointer writes {:.0f}/s, backing fallbacks {}, changed "
                "under the front {} (gate 0), download words skipped {}",
                window.rptr_backing ? "on" : "off", r.PerS(g_split.Get(Split::RptrWrites)),
                g_split.Get(Split::RptrFallbacks), g_split.Get(Split::RptrChanged),
                g_split.Get(Split::RptrSkipped)));
            lines.push_back(fmt::format("Posted gfx WRITE_DATA {:.0f}/s (kept synchronous by the "
                                        "buffer guard {:.0f}/s) | posted flips {:.0f}/s",
                                        r.PerS(g_split.Get(Split::PostedWriteData)),
                                        r.PerS(g_split.Get(Split::SyncWriteData)),
                                        r.PerS(g_split.Get(Split::PostedFlips))));
            lines.push_back(fmt::format(
                "Lean L3 pre-delta: folds {:.0f}/s, register records folded {:.0f}/s | A2=2 "
                "pre-delta words {} BAD {} | publishes on back wait {:.0f}/s",
                r.PerS(g_l3.Get(L3::PreDeltaFolds)), r.PerS(g_l3.Get(L3::PreDeltaRecordsFolded)),
                g_l3.Get(L3::PreDeltaWords), g_l3.Get(L3::PreDeltaBad),
                r.PerS(g_l3.Get(L3::PublishesOnBackWait))));
            lines.push_back(LeanL3Line(r));
        }
    }
    lines.push_back(LeanParityLine(window.lean_mode));
    lines.push_back(LeanSummaryLine(r, window.lean_mode));
    return lines;
}

// Throws the current window away without printing it. LeanLog does not need this, as its freeze
// already leaves the taken counters at 0; ResetAll does. The L3 detail and refusal blocks are not
// touched, since they are cumulative.
void LeanClearWindow() {
    // Read before the block is cleared and stored again after it: the number of workers is a
    // setting, and the phase line would otherwise compute its shares as if there were one worker.
    const u64 workers = g_l2.Get(L2::Workers);
    g_front.Clear();
    g_stops.Clear();
    g_other_stop_opcodes.Clear();
    g_parity.Clear();
    g_bad_by_kind.Clear();
    g_l2.Clear();
    g_l2.v[static_cast<u32>(L2::Workers)].store(workers, std::memory_order_relaxed);
    g_l3.Clear();
    g_split.Clear();
    for (AscQueueCounts& q : g_asc_queues) {
        q.dispatches = 0;
        q.image_dispatches = 0;
        q.segments = 0;
        q.segments_image = 0;
        q.segments_waiting = 0;
        q.upload_bytes = 0;
    }
    for (auto& row : g_xq_waits) {
        row.Clear();
    }
    g_xq_queue_waits.Clear();
    g_xq_queue_releases.Clear();
    g_xq_queue_dispatches.Clear();
    g_xq_queue_upload_bytes.Clear();
    g_xq_queue_flagged.Clear();
    g_xq_queue_marked.Clear();
    // The lean parsers' accounts: all of the window but the pipeline-miss
    // reasons, which are cumulative.
    for (auto& c : g_lean_phase) {
        c.store(0, std::memory_order_relaxed);
    }
    g_lean_l2.worker_faults = 0;
    g_lean_l2.in_lock_faults = 0;
    g_lean_l2.first_in_lock_address = 0;
    g_lean_l2.front_faults = 0;
    for (auto& c : g_lean_l2.counts) {
        c.store(0, std::memory_order_relaxed);
    }
    // Skips indexes 16 to 23, the same range that the freeze reads without clearing, so the miss
    // reasons survive both ways of ending a window.
    for (u32 i = 0; i < g_lean_fault_stats.counts.size(); ++i) {
        if (i < Lean::kFaultMissReasons || i >= Lean::kFaultMissReasons + 8) {
            g_lean_fault_stats.counts[i].store(0, std::memory_order_relaxed);
        }
    }
}

// Sets the window's start by hand. A value other than 0 also keeps LeanNoteDcb from stamping its
// own time at the next DCB, whereas 0 makes it do so.
void LeanWindowStart(u64 now) {
    g_lean_window_start.store(now, std::memory_order_relaxed);
}

// Moves the growth of the cross-queue census since the last call into the window's blocks. The
// census keeps running totals that are never cleared here, so the function remembers what it saw
// in plain static storage; calls must not overlap.
void FeedCrossQueueCensus() {
    using Census = CrossQueueCensus;
    // What the census had counted at the previous call, per queue: waits on
    // graphics, on itself, all waits, releases, dispatches, upload bytes,
    // flagged dispatches, marked releases.
    static std::array<std::array<u64, 8>, kXqQueues> seen{};
    const Census& census = GlobalCrossQueueCensus();
    for (u32 q = 0; q < kXqQueues; ++q) {
        // Summed over the census's classes, so it also covers waits that are neither on graphics
        // nor on the queue itself.
        u64 all = 0;
        for (u32 c = 0; c < Census::kClasses; ++c) {
            all += census.Waits(q, static_cast<Census::Class>(c));
        }
        // The order of these eight values is the one `seen` and `delta` are indexed by below; a
        // value inserted in the middle shifts all the uses after it.
        const std::array<u64, 8> now{census.Waits(q, Census::kByGraphics),
                                     census.Waits(q, Census::kBySelf),
                                     all,
                                     census.Releases(q),
                                     census.BackDispatches(q),
                                     census.BackUploadBytes(q),
                                     census.FlaggedDispatches(q),
                                     census.MarkedReleases(q)};
        std::array<u64, 8> delta{};
        for (u32 i = 0; i < now.size(); ++i) {
            // Clamped so that a total that fell does not wrap: 130 after 100 gives 30, while 20
            // after 100 gives 20 - 20 = 0. The new total is remembered in both cases, so counting
            // resumes from it at the next call.
            delta[i] = now[i] - std::min(seen[q][i], now[i]);
            seen[q][i] = now[i];
        }
        g_xq_waits[q].Add(0, delta[0]);
        // For the graphics queue, its own column is column 0, which the line above has just
        // filled, so nothing is added a second time.
        if (q != 0) {
            g_xq_waits[q].Add(q, delta[1]);
        }
        g_xq_queue_waits.Add(q, delta[2]);
        g_xq_queue_releases.Add(q, delta[3]);
        g_xq_queue_dispatches.Add(q, delta[4]);
        g_xq_queue_upload_bytes.Add(q, delta[5]);
        g_xq_queue_flagged.Add(q, delta[6]);
        g_xq_queue_marked.Add(q, delta[7]);
    }
}

namespace {
// The lane totals at the previous feed.
LaneCounts g_lane_seen{};
// The census's count of big main notes lost unfinished at the previous feed.
u64 g_big_lost_seen = 0;
} // namespace

// Collects the census's counters, which the binding paths add to, into the split block. LeanLog
// calls it before the freeze, so that what it adds is printed with the window now ending.
void FeedLaneCensus() {
    using namespace VideoCore;
    // Pairs a slot of `g_lc` with its field. The 20 rows name each of the 20 slots once. The order
    // of the rows does not matter, but a slot listed twice would give its second field 0, because
    // the first exchange has emptied it.
    static constexpr std::array<std::pair<u32, Split>, 20> kLaneFields{{
        {kLcEarlyRecords, Split::CensusEarlyRecords},
        {kLcRecordsOpen, Split::CensusOpenProducer},
        {kLcRecordsInFlightOnly, Split::CensusInFlightOnly},
        {kLcEarlyRead, Split::CensusEarlyReads},
        {kLcReadMainWriteOpen, Split::CensusReadMainOpen},
        {kLcReadMainWriteInFlight, Split::CensusReadMainInFlight},
        {kLcReadMainUploadOpen, Split::CensusReadUploadOpen},
        {kLcReadMainUploadInFlight, Split::CensusReadUploadInFlight},
        {kLcReadEarlyRecord, Split::CensusReadEarly},
        {kLcEarlyWrite, Split::CensusEarlyWrites},
        {kLcWriteOverOpen, Split::CensusWriteOpen},
        {kLcWriteOverInFlight, Split::CensusWriteInFlight},
        {kLcInOrderRead, Split::CensusInOrderReads},
        {kLcCoherentSkip, Split::CensusCoherentSkip},
        {kLcFullRead, Split::CensusFull},
        {kLcLeanRead, Split::CensusLean},
        {kLcNotes, Split::CensusNotes},
        {kLcNotesTruncated, Split::CensusTruncated},
        {kLcNotesOffCp, Split::CensusOffBack},
        {kLcBigMainNotes, Split::LaneBigNotes},
    }};
    for (const auto& [counter, field] : kLaneFields) {
        // Read and reset in one step, so a count added by another thread at that moment goes to
        // this feed or to the next and is not lost.
        g_split.Add(field, g_lc[counter].exchange(0, std::memory_order_relaxed));
    }
    // Big main notes overwritten before their batch completed: a running
    // total the census keeps; the window takes its growth.
    const u64 big_lost = g_lc_big_lost.load(std::memory_order_relaxed);
    // The growth since the last feed, as in 12 after 9 giving 3. A total below the remembered one
    // is taken to have started again from 0 and counts in full: 2 after 9 gives 2.
    g_split.Add(Split::LaneLostUnfinished,
                big_lost - (big_lost >= g_big_lost_seen ? g_big_lost_seen : 0));
    g_big_lost_seen = big_lost;
    namespace Early = SplitBackStats;
    // These three are drained in the same way as the lane counters, but they live in the split
    // back's own statistics.
    g_split.Add(Split::EarlyInvertedReads,
                Early::g_early_inv_reads.exchange(0, std::memory_order_relaxed));
    g_split.Add(Split::EarlyChecked,
                Early::g_early_inv_checks.exchange(0, std::memory_order_relaxed));
    g_split.Add(Split::EarlyWrites,
                Early::g_early_inv_writes.exchange(0, std::memory_order_relaxed));
}

// Adds the growth of the lane scheduler's totals to the split block. `totals` holds running values
// indexed by LaneCount, and the caller passes them whole; the subtraction happens here against the
// previous feed.
void FeedLaneCounts(const LaneCounts& totals) {
    static constexpr std::array<std::pair<LaneCount, Split>, 21> kFields{{
        {LaneCount::Submits, Split::LaneSubmits},
        {LaneCount::DeferredCuts, Split::LaneDeferred},
        {LaneCount::FlushesForCut, Split::LaneMainFlushesCut},
        {LaneCount::SubmitsBeforeDependency, Split::LaneWaitUnsubmitted},
        {LaneCount::LabelCuts, Split::LaneLabelCuts},
        {LaneCount::Dispatches, Split::LaneDispatches},
        {LaneCount::PlannedOnMain, Split::LaneKeptMain},
        {LaneCount::Unrouted, Split::LaneUnrouted},
        {LaneCount::RaisesSubmitted, Split::LaneRuleAInFlight},
        {LaneCount::RaisesOpen, Split::LaneRuleAOpen},
        {LaneCount::FlushesWaitingOnLane, Split::LaneMainFlushWaits},
        {LaneCount::FaultPreCuts, Split::LaneFaultPreCuts},
        {LaneCount::PinnedCuts, Split::LanePinnedCuts},
        {LaneCount::ClampedWaits, Split::LaneWarGdsCapped},
        {LaneCount::RaisesKind0, Split::LaneWaitExact},
        {LaneCount::RaisesKind1, Split::LaneWaitTable},
        {LaneCount::RaisesKind2, Split::LaneWaitConfirmed},
        {LaneCount::RaisesKind3, Split::LaneWaitGds},
        {LaneCount::RaisesKind4, Split::LaneWaitCarry},
        {LaneCount::RaisesKind5, Split::LaneWaitBigList},
        {LaneCount::RaisesKind6, Split::LaneWaitLost},
    }};
    for (const auto& [count, field] : kFields) {
        const u32 i = static_cast<u32>(count);
        // Totals below the previous feed mean a new scheduler started from 0.
        const u64 seen = totals[i] >= g_lane_seen[i] ? g_lane_seen[i] : 0;
        // With 500 seen and 520 now, 20 is added. With 500 seen and 30 now, all 30 are added,
        // unlike in FeedCrossQueueCensus, where a total that fell adds nothing.
        g_split.Add(field, totals[i] - seen);
        // Remembered inside the loop, so a count listed in two rows would give its second field 0.
        g_lane_seen[i] = totals[i];
    }
}

// Counts one DCB and tells the caller whether the window is full. It prints nothing itself: the
// caller has to follow a true result with LeanLog, which takes the count back to 0. Until then
// each further DCB returns true as well.
bool LeanNoteDcb(int lean_mode, int a2_mode) {
    g_lean_mode.store(lean_mode, std::memory_order_relaxed);
    g_lean_a2_mode.store(a2_mode, std::memory_order_relaxed);
    // The atomic add returns the value before it, so the 1 makes this DCB part of the count that
    // is compared below.
    const u64 dcbs = g_front.v[static_cast<u32>(Front::Dcbs)].fetch_add(1) + 1;
    // Applies to the first window, or to the first after ResetAll. Later windows begin at the time
    // at which LeanLog closed the one before, so this does not move them.
    if (g_lean_window_start.load(std::memory_order_relaxed) == 0) {
        g_lean_window_start.store(CpSplit::Tsc(), std::memory_order_relaxed);
    }
    return dcbs >= kLeanWindowDcbs;
}

void LeanLog() {
    LeanLog(CpSplit::Tsc(), g_lean_mode.load(std::memory_order_relaxed),
            g_lean_a2_mode.load(std::memory_order_relaxed));
}

// Closes a window in a fixed order: stamp the next start, feed the totals that are kept elsewhere,
// freeze, print, thaw. The feeds write to the live blocks, so after the freeze their numbers would
// land in the next window. The copy and the remembered totals are plain variables, so two calls
// must not run at once.
void LeanLog(u64 now, int lean_mode, int a2_mode) {
    // One exchange reads the old start and sets the new one to the same `now`, so consecutive
    // windows join without a gap or an overlap.
    const u64 start = g_lean_window_start.exchange(now, std::memory_order_relaxed);
    if (Core::Switches::xq_census) {
        FeedCrossQueueCensus();
    }
    bool lanes_on = false;
    // Null when no lane scheduler has supplied a reader. The pointer is loaded once, so the one
    // tested is also the one called, and its result says whether the totals are to be used.
    if (const auto read_lanes = g_lane_counts.load(std::memory_order_acquire)) {
        LaneCounts totals{};
        lanes_on = read_lanes(totals);
        if (lanes_on) {
            FeedLaneCounts(totals);
        }
    }
    // The lanes' line prints the census's big main notes and their losses,
    // which the census counts whenever the lanes run.
    if (VideoCore::g_lane_census || VideoCore::g_early_inv || lanes_on) {
        FeedLaneCensus();
    }
    // Done whether or not the lines are printed, so that with Info logging off the counters still
    // start again with each window and the first report after turning it on does not cover a long
    // stretch of time.
    LeanFreezeWindow();
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LeanWindow window;
        // Without a start, or with a clock that has not moved forward, the length is 0. LeanRates
        // then prints rates of 0, while the plain totals still appear.
        window.seconds = start != 0 && now > start ? (now - start) / kNominalHz : 0.0;
        window.lean_mode = lean_mode;
        window.a2_mode = a2_mode;
        window.wrm_partial = Core::Switches::wrm_partial;
        window.asc_early = Core::Switches::asc_early;
        // Whether the lanes' reader delivered totals in this call, not a startup switch.
        window.asc_lane = lanes_on;
        window.lane_census = VideoCore::g_lane_census;
        window.xq_census = Core::Switches::xq_census;
        window.wait_barrier_mode = Core::Switches::cp_split_wait_barrier;
        window.rptr_backing = Core::Switches::cp_split_rptr_backing;
        for (const std::string& line : LeanLines(window)) {
            LOG_INFO(Render, "{}", line);
        }
    }
    // Also reached when nothing was printed; without it the blocks would remain on the frozen
    // values.
    LeanThawWindow();
}

// --- the back window -------------------------------------------------------

BackCounters& BackBlock() {
    // Constructed at the first use, so it does not depend on the order in which static objects are
    // built. Its cycle tables hold plain integers, so the code that adds to them and the code that
    // prints and clears them must be on the same thread.
    static BackCounters counters;
    return counters;
}

// Charges one main-ring record to its type and, if it is a packet, also to the packet's opcode.
// The same ticks enter both tables, so the opcode list splits up the packet part of the main ring
// and is not to be added to it.
void NoteMainRecord(u16 type, const u8* payload, u32 payload_bytes, u64 ticks) {
    BackCounters& b = BackBlock();
    // Types from 16 up share slot 16, so an unexpected type is still counted in the main ring's
    // total.
    b.main_ring.Add(type < 16 ? type : 16, ticks);
    if (type == static_cast<u16>(CpSplit::RecordType::Packet)) {
        // Remains 0 for a payload shorter than one word, which then counts under opcode 0 instead
        // of being read past its end.
        u32 header = 0;
        // Copied instead of read through a cast pointer, because the payload is a run of bytes
        // with no promised alignment.
        if (payload_bytes >= 4) {
            std::memcpy(&header, payload, 4);
        }
        // Only type-3 headers, whose two top bits are both set, carry an opcode, in bits 8 to 15.
        // A header of 0xC0012D00 gives 0x2D; other packet types go to opcode 0.
        b.opcodes.Add((header >> 30) == 3 ? (header >> 8) & 0xFF : 0, ticks);
    }
}

// Moves the sums kept by other parts of the program into the back window. They are atomics that
// get emptied here, so this has to run before BackLines for the numbers to belong to the window
// being printed.
void FeedBackCycleSums() {
    VideoCore::BackCycleSums& sums = VideoCore::g_g1;
    const std::array<std::pair<std::atomic<u64>*, Back>, 20> fields{{
        {&sums.idle_tails, Back::IdleTails},
        {&sums.wait_barrier_calls, Back::WaitBarriers},
        {&sums.lazy_fence_cycles, Back::LazyFenceCycles},
        {&sums.on_submit_cycles, Back::OnSubmitCycles},
        {&sums.fault_buffer_cycles, Back::FaultBufferCycles},
        {&sums.image_download_cycles, Back::ImageDownloadCycles},
        {&sums.texture_gc_cycles, Back::TextureGcCycles},
        {&sums.buffer_gc_cycles, Back::BufferGcCycles},
        {&sums.protect_fence_cycles, Back::ProtectFenceCycles},
        {&sums.gpu_idle_irq_cycles, Back::GpuIdleIrqCycles},
        {&sums.wait_barrier_cycles, Back::WaitBarrierCycles},
        {&sums.early_service_cycles, Back::EarlyServiceCycles},
        {&sums.early_service_calls, Back::EarlyServiceCount},
        {&sums.cp_dispatch_cycles, Back::CpDispatchCycles},
        {&sums.cp_dispatches, Back::CpDispatchCount},
        {&sums.service_dispatch_cycles, Back::EarlyDispatchCycles},
        {&sums.service_dispatches, Back::EarlyDispatchCount},
        {&sums.lane_submit_cycles, Back::LaneSubmitCycles},
        {&sums.lane_submits, Back::LaneSubmitCount},
        {&sums.lane_note_cycles, Back::LaneNoteCycles},
    }};
    // Each sum is taken with one exchange, so an add made meanwhile is kept for the next window.
    for (const auto& [sum, field] : fields) {
        BackBlock().back.Add(field, sum->exchange(0, std::memory_order_relaxed));
    }
}

namespace {

// Lists a table's rows as milliseconds per second, rate and cycles per record, in order of the
// record type and not of cost.
std::string BackKindList(const LeanRates& r, const CycleTable& table) {
    std::string out;
    for (u32 t = 0; t < 256; ++t) {
        // A row is dropped only if both numbers are 0, so records that took no measurable time
        // still show their count.
        if (table.counts[t] == 0 && table.cycles[t] == 0) {
            continue;
        }
        out += fmt::format(" {}={:.1f}({:.0f}k/s,{:.0f}cyc)", RecordKindName(t),
                           r.MsPerS(table.cycles[t]), r.KPerS(table.counts[t]),
                           LeanCyc(table.cycles[t], table.counts[t]));
    }
    return out;
}

u64 BackSum(const std::array<u64, 256>& values) {
    u64 sum = 0;
    for (const u64 v : values) {
        sum += v;
    }
    return sum;
}

} // namespace

// Formats the back's window from BackBlock and from the flush and wait figures in `thread`. It
// changes nothing, so the caller clears the window afterwards, and FeedBackCycleSums must have run
// before it.
std::vector<std::string> BackLines(double seconds, const ThreadCycles& thread) {
    const LeanRates r{seconds};
    BackCounters& b = BackBlock();
    const auto g = [&b](Back f) { return b.back.Get(f); };
    std::vector<std::string> lines;

    std::string reasons;
    for (u32 i = 0; i < kOldPathReasons; ++i) {
        if (b.old_path.counts[i] == 0 && b.old_path.cycles[i] == 0) {
            continue;
        }
        reasons += fmt::format(" {}={:.1f}({:.0f}k/s,{:.0f}cyc)", OldPathReasonName(i),
                               r.MsPerS(b.old_path.cycles[i]), r.KPerS(b.old_path.counts[i]),
                               LeanCyc(b.old_path.cycles[i], b.old_path.counts[i]));
    }
    lines.push_back("BackLean old-path job draws by why (ms per s):" + reasons);

    // Totals of the window rather than rates, except the two verify numbers: they come from the
    // cumulative block, which BackClearWindow leaves alone.
    lines.push_back(fmt::format(
        "q8 texture table (window): worker materials looked up {} all hit {} | published "
        "pre-resolved {} rejected (generation moved) {} | back image inserts {} ineligible {} | "
        "kills {} image kills {} | verify {} BAD {} (cumulative) stale {} evictions {}",
        g(Back::TexLookedUp), g(Back::TexAllHit), g(Back::TexPrePublished), g(Back::TexRejectedGen),
        g(Back::TexImageInserts), g(Back::TexIneligible), g(Back::TexKills), g(Back::TexImageKills),
        b.cumulative.Get(BackCumulative::TexVerify), b.cumulative.Get(BackCumulative::TexVerifyBad),
        g(Back::TexStale), g(Back::TexEvictions)));

    std::string opcodes;
    for (u32 op = 0; op < 256; ++op) {
        if (b.opcodes.counts[op] == 0 && b.opcodes.cycles[op] == 0) {
            continue;
        }
        opcodes += fmt::format(" {:#x}={:.1f}({:.1f}k/s,{:.0f}cyc)", op,
                               r.MsPerS(b.opcodes.cycles[op]), r.KPerS(b.opcodes.counts[op]),
                               LeanCyc(b.opcodes.cycles[op], b.opcodes.counts[op]));
    }
    lines.push_back("BackLean main-ring packets by opcode (ms per s):" + opcodes);

    // Takes time and count of the same work side by side, so the cycles per dispatch can be
    // compared between all dispatches and those of the early service.
    lines.push_back(fmt::format(
        "BackLean lane split (ms per s): early ASC service {:.1f} ({:.1f}k/s) | dispatches on "
        "the CP {:.1f} ({:.1f}k/s, {:.0f} cyc), of which in the early service {:.1f} ({:.1f}k/s, "
        "{:.0f} cyc) | lane dependency work per binding {:.1f} | lane notes {:.1f} | lane "
        "submits {:.1f} ({:.1f}k/s)",
        r.MsPerS(g(Back::EarlyServiceCycles)), r.KPerS(g(Back::EarlyServiceCount)),
        r.MsPerS(g(Back::CpDispatchCycles)), r.KPerS(g(Back::CpDispatchCount)),
        LeanCyc(g(Back::CpDispatchCycles), g(Back::CpDispatchCount)),
        r.MsPerS(g(Back::EarlyDispatchCycles)), r.KPerS(g(Back::EarlyDispatchCount)),
        LeanCyc(g(Back::EarlyDispatchCycles), g(Back::EarlyDispatchCount)),
        r.MsPerS(g(Back::LaneBindingCycles)), r.MsPerS(g(Back::LaneNoteCycles)),
        r.MsPerS(g(Back::LaneSubmitCycles)), r.KPerS(g(Back::LaneSubmitCount))));

    // The flush figure comes from `thread` and not from the back block. It is printed again in the
    // last line as part of that line's own breakdown, so the two must not be added.
    lines.push_back(fmt::format(
        "q19 BackLean Call phases (ms per s): idle tails {:.1f}k/s, wait barriers {:.1f}k/s | "
        "lazy fences {:.1f} | OnSubmit {:.1f} (fault buffer {:.1f}, image downloads {:.1f}, "
        "texture GC {:.1f}, buffer GC {:.1f}) | Flush {:.1f} | ProtectFence {:.1f} | GpuIdle IRQ "
        "{:.1f} | WaitBarrier {:.1f}",
        r.KPerS(g(Back::IdleTails)), r.KPerS(g(Back::WaitBarriers)),
        r.MsPerS(g(Back::LazyFenceCycles)), r.MsPerS(g(Back::OnSubmitCycles)),
        r.MsPerS(g(Back::FaultBufferCycles)), r.MsPerS(g(Back::ImageDownloadCycles)),
        r.MsPerS(g(Back::TextureGcCycles)), r.MsPerS(g(Back::BufferGcCycles)),
        r.MsPerS(thread.flush_cycles), r.MsPerS(g(Back::ProtectFenceCycles)),
        r.MsPerS(g(Back::GpuIdleIrqCycles)), r.MsPerS(g(Back::WaitBarrierCycles))));

    const u64 main_cycles = BackSum(b.main_ring.cycles);
    const u64 job_cycles = BackSum(b.job_channels.cycles);
    const u64 job_records = g(Back::JobRecordCount);
    const u64 follow = g(Back::FollowCycles);
    const u64 follows = g(Back::FollowCount);
    // What is already accounted for while the back follows a job: its records, the publishing of
    // stretches, guest commands and waiting for workers. Work newly timed inside a follow belongs
    // in this sum, or it also counts as "other".
    const u64 listed = job_cycles + g(Back::StretchPublishCycles) + g(Back::GuestCommandCycles) +
                       g(Back::WaitWorkersCycles);
    // Follow time not covered by the parts: 100 with 70 listed leaves 30. The parts are timed
    // separately and can add up to more than the whole, in which case 0 is printed instead of a
    // wrapped value.
    const u64 other = follow > listed ? follow - listed : 0;
    // Averaged over the follows below, while the per-record cycles are averaged over the job
    // records: the one is paid at each switch of channel, the other at each record.
    const u64 switch_cycles = g(Back::PrologueCycles) + g(Back::EpilogueCycles);
    lines.push_back(fmt::format(
        "BackLean: window {:.1f}s | ms per s: main ring {:.1f}:{} | job channels {:.1f}:{} | "
        "stretch publish {:.1f} ({:.0f}k/s, {:.0f}cyc) | guest commands in follow {:.1f} | wait "
        "for workers {:.1f} | follow total {:.1f} ({:.1f}k/s), other (switching / Next / Done) "
        "{:.1f} [per switch: prologue {:.1f} epilogue {:.1f} = {:.0f} cyc per follow | per "
        "record: {:.1f} = {:.0f} cyc over {:.0f}k records/s] | publish split: material resolve "
        "{:.1f} pass begin {:.1f} record {:.1f} delta {:.1f} | inside all: flush {:.1f} "
        "({:.0f}/s) gpu wait {:.1f} stream waits {:.2f}",
        seconds, r.MsPerS(main_cycles), BackKindList(r, b.main_ring), r.MsPerS(job_cycles),
        BackKindList(r, b.job_channels), r.MsPerS(g(Back::StretchPublishCycles)),
        r.KPerS(g(Back::StretchPublishCount)),
        LeanCyc(g(Back::StretchPublishCycles), g(Back::StretchPublishCount)),
        r.MsPerS(g(Back::GuestCommandCycles)), r.MsPerS(g(Back::WaitWorkersCycles)),
        r.MsPerS(follow), r.KPerS(follows), r.MsPerS(other), r.MsPerS(g(Back::PrologueCycles)),
        r.MsPerS(g(Back::EpilogueCycles)), LeanCyc(switch_cycles, follows),
        r.MsPerS(g(Back::PerRecordCycles)), LeanCyc(g(Back::PerRecordCycles), job_records),
        r.KPerS(job_records), r.MsPerS(g(Back::MaterialResolveCycles)),
        r.MsPerS(g(Back::PassBeginCycles)), r.MsPerS(g(Back::RecordCycles)),
        r.MsPerS(g(Back::DeltaCycles)), r.MsPerS(thread.flush_cycles), r.PerS(thread.flushes),
        r.MsPerS(thread.wait_cycles), r.MsPerS(thread.stream_wait_cycles)));
    return lines;
}

// Clears what belongs to the window. The cumulative counts stay, and so do `started` and
// `window_start`, which BackLeanMaybeLog looks after itself.
void BackClearWindow() {
    BackCounters& b = BackBlock();
    b.main_ring = {};
    b.job_channels = {};
    b.opcodes = {};
    b.old_path = {};
    b.back.Clear();
}

void BackLeanMaybeLog() {
    BackLeanMaybeLog(CpSplit::Tsc());
}

// Meant to be called often: it returns at once until the window has run its length. It then feeds,
// prints and clears in that order and starts the next window at the `now` it was given.
void BackLeanMaybeLog(u64 now) {
    BackCounters& b = BackBlock();
    // The first call only notes the time, since there is no earlier start to measure from. Counts
    // made before it remain in the tables and are printed with the first window.
    if (!b.started) {
        b.started = true;
        b.window_start = now;
        return;
    }
    if (now - b.window_start <= kBackWindowCycles) {
        return;
    }
    FeedBackCycleSums();
    // Loaded once and kept, so both calls below go to the same reader even if the pointer is
    // replaced in between.
    const auto thread_cycles = g_thread_cycles.load(std::memory_order_acquire);
    // Starts at 0, so that without a reader the flush, wait and stream figures print as 0.
    ThreadCycles thread{};
    if (thread_cycles != nullptr) {
        thread_cycles(thread, false);
    }
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const double seconds = (now - b.window_start) / kNominalHz;
        for (const std::string& line : BackLines(seconds, thread)) {
            LOG_INFO(Render, "{}", line);
        }
    }
    // Outside the logging test, so the tables do not go on growing while Info logging is off.
    BackClearWindow();
    // The values this second call writes to `thread` are not used. It comes after the printing,
    // which still needed those of the first call.
    if (thread_cycles != nullptr) {
        thread_cycles(thread, true);
    }
    // Uses the `now` of the entry, so the time spent on formatting and logging falls into the next
    // window.
    b.window_start = now;
}

// Brings both windows, the cumulative counts and the remembered lane totals back to their start.
// It builds on the two window clears and then resets what those keep on purpose.
void ResetAll() {
    LeanClearWindow();
    // Zero marks a window that has not begun, so the next DCB stamps its own start.
    g_lean_window_start = 0;
    // A second clear of this block: LeanClearWindow has just put the worker count back, and here
    // that goes too.
    g_l2.Clear();
    g_l3_detail.Clear();
    g_l3_refusals.Clear();
    // Covers the whole array, including the miss reasons that LeanClearWindow skips.
    for (auto& c : g_lean_fault_stats.counts) {
        c.store(0, std::memory_order_relaxed);
    }
    for (AscQueueCounts& q : g_asc_queues) {
        q.label = 0;
    }
    // With nothing remembered, the next feed counts the scheduler's totals from 0.
    g_lane_seen = {};
    g_big_lost_seen = 0;
    // Run for its side effect of emptying the outside sums. It has to come before the clear, which
    // then discards what it moved; the other way round those cycles would appear in the next
    // window.
    FeedBackCycleSums();
    BackClearWindow();
    BackCounters& b = BackBlock();
    b.cumulative.Clear();
    // Makes the next BackLeanMaybeLog call note a new start instead of measuring from the old one.
    b.started = false;
    b.window_start = 0;
}

} // namespace AmdGpu::LeanStats
