// The statistics block of the GPU-direct path (see vk_native_stats.h).
#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/binding/vk_a2_material.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"
#include "video_core/renderer_vulkan/native/vk_native_ring_prep.h"
#include "video_core/renderer_vulkan/native/vk_native_stats.h"

namespace Vulkan {

namespace {

// A list over a counter array: `fragment` of (index, value) for each
// non-zero entry, in index order, without separator.
template <typename Array, typename Fragment>
std::string NonZeroList(const Array& counters, Fragment&& fragment) {
    std::string list;
    // The array position is what gets printed, so a counter's place in its array is part of the
    // log format. Counters {0, 3, 0, 2} reach the fragment as (1, 3) and (3, 2), and an all-zero
    // array gives an empty string.
    for (u32 i = 0; i < counters.size(); ++i) {
        if (counters[i] != 0) {
            list += fragment(i, counters[i]);
        }
    }
    return list;
}

// " {}={}" for each non-zero entry.
template <typename Array>
std::string IndexList(const Array& counters) {
    return NonZeroList(counters, [](u32 i, u64 n) { return fmt::format(" {}={}", i, n); });
}

// The diagnostic buffers' words as read here: word 0 and 1 are counts;
// entries of 16 words lie from byte 0x40 (compare entries) and from byte
// 0x2000 (segment entries of the page-table buffer).
constexpr u32 kDbgEntryWords = 16;
// Caps the detail lines per dump. 64 entries of 64 bytes from byte 0x40 end at byte 0x1040, so the
// compare entries stay below the segment entries at 0x2000.
constexpr u32 kDbgEntries = 64;
// Byte offsets divided by four, since the buffers are indexed in 32-bit words: compare entries
// start at word 16, segment entries at word 2048.
constexpr u32 kDbgFirstEntry = 0x40 / 4;
constexpr u32 kDbgFirstSegment = 0x2000 / 4;

// Entry i's words, or null when the mapping is too short to hold it.
const u32* DbgEntry(std::span<const u32> buffer, u32 first, u32 i) {
    // Computed in size_t, so the product with i is not limited to 32 bits. Entry 2 of the compare
    // list starts at 16 + 2 * 16 = word 48.
    const size_t at = first + size_t{i} * kDbgEntryWords;
    // The whole entry must fit, so callers may read words 0 to 15 of a non-null result without
    // further checks. Entry 2 needs a buffer of at least 64 words.
    return at + kDbgEntryWords <= buffer.size() ? buffer.data() + at : nullptr;
}

// Reports two independent comparisons from one buffer: load mismatches counted in word 0, and,
// with seg_compare on, record word mismatches counted in word 1. The summaries depend on
// info_shown. The detail lines do not, and are limited by the dump counts kept in `dumps`.
void PageTableLines(const NativeLogInputs& in, NativeDumpCounts& dumps,
                    std::vector<NativeLogLine>& lines) {
    const std::span<const u32> dbg = in.pt_dbg;
    // Both count words are read below without another size check, so a shorter buffer is treated
    // as having nothing to report.
    if (dbg.size() < 2) {
        return;
    }
    const u32 loads = dbg[0];
    // The summary is written for a count of zero too, which shows that the comparison ran and
    // found no mismatch.
    if (in.info_shown) {
        lines.push_back({false, fmt::format("NativePt compare: {} mismatching loads", loads)});
    }
    // One dump is spent per call that finds mismatches, however many entries it prints. A call
    // with a zero count leaves the allowance untouched.
    if (loads != 0 && dumps.page_table < NativeDumpCounts::kPageTable) {
        ++dumps.page_table;
        // The count is a total and may exceed the entries listed. With 200 mismatches the summary
        // says 200 and at most 64 detail lines follow.
        for (u32 i = 0; i < std::min(loads, kDbgEntries); ++i) {
            const u32* w = DbgEntry(dbg, kDbgFirstEntry, i);
            // Later entries lie further into the buffer, so once one does not fit, none after it
            // can.
            if (w == nullptr) {
                break;
            }
            // Word 7 packs several fields: bit 1 selects ps, bit 2 marks a scalar load, and the
            // bits from 8 up hold the width. 0x2002 prints as "ps" with width 32. The guest
            // address is printed high word first, from words 6 and 5.
            lines.push_back(
                {true, fmt::format("NativePt compare: {}{} binding {} width {} rel {:#x} pt {:08x} "
                                   "desc {:08x} draw {} guest {:02x}_{:08x}",
                                   (w[7] & 2) != 0 ? "ps" : "vs", (w[7] & 4) != 0 ? " scalar" : "",
                                   w[0], w[7] >> 8, w[1], w[2], w[3], w[4], w[6], w[5])});
        }
    }
    // Word 1 is interpreted only when the segment comparison is on. The page-table part above has
    // already been reported by then.
    if (!in.seg_compare) {
        return;
    }
    const u32 words = dbg[1];
    if (in.info_shown) {
        lines.push_back(
            {false, fmt::format("NativeSeg compare: {} mismatching record words", words)});
    }
    // Segment dumps have their own allowance, so a run of load mismatches cannot use up the dumps
    // of this comparison.
    if (words != 0 && dumps.segment < NativeDumpCounts::kSegment) {
        ++dumps.segment;
        for (u32 i = 0; i < std::min(words, kDbgEntries); ++i) {
            const u32* w = DbgEntry(dbg, kDbgFirstSegment, i);
            if (w == nullptr) {
                break;
            }
            // The stage is decided by the whole low byte of word 7 being 2, unlike the single-bit
            // test used for the load entries.
            lines.push_back({true, fmt::format("NativeSeg compare: {} word {} entry {:08x} ptr "
                                               "{:08x} ssbo {:08x} draw {} record {:08x}_{:08x}",
                                               (w[7] & 0xFF) == 2 ? "ps" : "vs", w[0], w[1], w[2],
                                               w[3], w[4], w[6], w[5])});
        }
    }
}

// Turns the attribute fetch comparison into log lines. There is no Info summary here: the output
// is empty unless mismatches were counted and a dump is still allowed.
void ColourCompareLines(const NativeLogInputs& in, NativeDumpCounts& dumps,
                        std::vector<NativeLogLine>& lines) {
    const std::span<const u32> dbg = in.colour_dbg;
    // The empty test has to come first because the last condition reads word 0. Returning before
    // the increment keeps buffers without mismatches from using up the dumps.
    if (dbg.empty() || dumps.colour >= NativeDumpCounts::kColour || dbg[0] == 0) {
        return;
    }
    ++dumps.colour;
    const u32 fetches = dbg[0];
    lines.push_back(
        {true, fmt::format("NativeCompare: {} mismatching attribute fetches", fetches)});
    for (u32 i = 0; i < std::min(fetches, kDbgEntries); ++i) {
        const u32* w = DbgEntry(dbg, kDbgFirstEntry, i);
        if (w == nullptr) {
            break;
        }
        // The arguments do not follow the entry's word order: the shader and format words 12 to 15
        // are moved forward around the location in word 0. Words 4 to 7 are the pulled value and
        // words 8 to 11 the real one, four components each.
        lines.push_back(
            {true, fmt::format("NativeCompare: vs {:08x} loc {} kind {} bits {} count {} vertex {} "
                               "draw {} voff {:#x} pulled {:08x} {:08x} {:08x} {:08x} real {:08x} "
                               "{:08x} {:08x} {:08x}",
                               w[12], w[0], w[13], w[14], w[15], w[1], w[2], w[3], w[4], w[5], w[6],
                               w[7], w[8], w[9], w[10], w[11])});
    }
}

// The eight refusal values are printed by position in the order of NativeRunRefusal. A change to
// that enum has to be carried into both the label text and the argument list.
std::string RunLine(const NativeSpanStats& spans) {
    const auto& r = spans.run_refused;
    return fmt::format("NativeRun: runs validated={} refused (ring/record/infos/buffers/vertex "
                       "count/buffer span/vertex span/index span)={} {} {} {} {} {} {} {} | member "
                       "bindings fast={} slow={} | vertex-index fast={} slow={} | verify "
                       "MISMATCH={}",
                       spans.runs_validated, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7],
                       spans.span_fast, spans.span_slow, spans.vi_fast, spans.vi_slow,
                       spans.run_verify_mismatch);
}

std::string PrepLine(const NativeStats& s, const NativePrepLineCounters& p) {
    // The phase costs are divided by the members looked at, while the total cost is divided by the
    // members prepared. The phases therefore need not add up to the per-member figure.
    const u64 looked = s.prep_looked;
    std::array<u64, 16> by_close{};
    // The local array has 16 places, so refused_by_close must not be longer than that.
    std::copy(p.refused_by_close.begin(), p.refused_by_close.end(), by_close.begin());
    // Place 15 is free for this because NativeCountPrepRefusal clamps close reasons to 14. The
    // dirty refusals are a subset of the join-work ones, so they appear twice in the list: three
    // join-work refusals with one dirty print 3 at their own reason and 1 at 15.
    by_close[15] = p.refused_dirty;
    return fmt::format(
        "NativePrep: tries={} runs={} members={} ({:.2f} per run) prepare cycles per member "
        "{:.0f} (phases per member looked at ({}): head {:.0f} compute {:.0f} spans {:.0f} final "
        "{:.0f}; spans per batch {:.2f}; inside compute: ring record {:.0f} stages {:.0f} vertex "
        "block {:.0f} range checks {:.0f}) | stops:{} | confirmed={} (colour {}) refused:{} | "
        "verify ok={} MISMATCH={} join refused a prepared member={} (by close:{}; close 10 "
        "recorded at formatted slot / other slot / vertex-index: {} {} {})",
        s.prep_tries, s.prep_runs, s.prep_members, NativeRatio(s.prep_members, s.prep_runs),
        NativeRatio(p.cycles, s.prep_members), looked, NativePerOne(p.phases[0], looked),
        NativePerOne(p.phases[1], looked), NativePerOne(p.phases[2], looked),
        NativePerOne(p.phases[3], looked), NativeRatio(s.prep_spans, s.prep_runs),
        NativePerOne(p.compute[0], looked), NativePerOne(p.compute[1], looked),
        NativePerOne(p.compute[2], looked), NativePerOne(p.compute[3], looked),
        IndexList(s.prep_stops), s.prep_confirmed, s.prep_confirmed_colour,
        IndexList(s.prep_confirm_refused), s.prep_compare_ok, s.prep_compare_mismatch, p.refused,
        IndexList(by_close), p.refused_recorded[1], p.refused_recorded[2], p.refused_recorded[3]);
}

std::string GpuVerifyLine(const NativeStats& s) {
    return fmt::format("NativeGpu verify: ok={} MISMATCH={} | no ring / stale={} no GPU "
                       "record={} union gone or short={}",
                       s.gpu_verify_ok, s.gpu_verify_mismatch, s.gpu_verify_stale,
                       s.gpu_verify_no_record, s.gpu_verify_union_gone);
}

// Combines the ring counters with the shared preparation counters. The confirmed, compare and
// refused-member figures come from the same fields PrepLine prints, so with both lines on they
// repeat rather than add up.
std::string GpuRingLine(const NativeStats& s, const NativeLogCounters& c) {
    const NativeRingLineCounters& r = c.ring;
    const NativePrepLineCounters& p = c.prep;
    return fmt::format(
        "NativeGpu ring: batches={} members={} ({:.2f} per batch) legacy opens={} | ring cycles "
        "per member {:.0f} spans per batch {:.2f} (phases per batch: records {:.0f} bases {:.0f} "
        "span syncs {:.0f} commands {:.0f}; KB per span {:.0f}; span cache hits {:.1f}%, stale "
        "hits race/normal-too/MISSED {}/{}/{}, inherited batches {}) | ring-join ok={} refused "
        "{}/{}/{}/{} compare ok={} MISMATCH={} | refusals:{} | confirmed={} (colour {}) | ring "
        "verify: ok={} MISMATCH={} join refused a predicted member={} (image key c12={}, "
        "recorded c10={})",
        r.batches, r.members, NativeRatio(r.members, r.batches), r.legacy_opens,
        NativeRatio(r.prepare_cycles, r.members), NativePerOne(r.spans, r.batches),
        NativePerOne(r.phases[0], r.batches), NativePerOne(r.phases[1], r.batches),
        NativePerOne(r.phases[2], r.batches), NativePerOne(r.phases[3], r.batches),
        NativePerOne(r.span_bytes, r.spans) / 1024.0,
        static_cast<double>(r.span_hits) * 100.0 / static_cast<double>(std::max<u64>(r.spans, 1)),
        r.stale_hits[0], r.stale_hits[1], r.stale_hits[2], r.inherited_batches, r.join_ok,
        r.join_refused[0], r.join_refused[1], r.join_refused[2], r.join_refused[3],
        s.ring_compare_ok, s.ring_compare_mismatch, IndexList(r.refusals), s.prep_confirmed,
        s.prep_confirmed_colour, s.prep_compare_ok, s.prep_compare_mismatch, p.refused,
        p.refused_by_close[12], p.refused_by_close[10]);
}

// Averages the six phases gathered by NativeAddOpenPhases over the opens it counted. The last pair
// covers the generic openers, which have their own count and serve as the comparison.
std::string OpenPhasesLine(const NativeStats& s, const NativeOpenPhaseCounters& o) {
    const auto& c = o.cycles;
    return fmt::format(
        "NativeOpenPhases (colour, successful, cycles): pre-checks {:.0f} "
        "keys+ctx+image key {:.0f} bindless resolve {:.0f} vertex+buffers {:.0f} "
        "ring prepare {:.0f} stream+records {:.0f} (n={}) | generic colour "
        "openers' BindResources {:.0f} (n={})",
        NativeRatio(c[0], o.count), NativeRatio(c[1], o.count), NativeRatio(c[2], o.count),
        NativeRatio(c[3], o.count), NativeRatio(c[4], o.count), NativeRatio(c[5], o.count), o.count,
        NativePerOne(s.generic_opener_bind_cycles, s.generic_openers), s.generic_openers);
}

// Expects in.counters to be set, which NativeLogLines ensures by passing its adjusted copy of the
// inputs. The table statistics are optional.
std::string BindlessLine(const NativeLogInputs& in) {
    const NativeBindlessLineCounters& b = in.counters->bindless;
    // Without a table, default statistics stand in, so the batch and join counters can still be
    // printed.
    const BindlessStats table = in.bindless_table != nullptr ? *in.bindless_table : BindlessStats{};
    const auto& f = table.fails;
    // Of the six values after "fails 0..5", the first five come from the table and the last is the
    // join counter join_failed_moved. Sampler and touch cycles are both averaged over
    // touched_resolves.
    return fmt::format(
        "NativeBindless: batches={} open fail={} | joins with other images={} failed={} | fails "
        "0..5: {} {} {} {} {} {} | images hit/miss {}/{} samplers hit/miss {}/{} | opener verify "
        "ok={} MISMATCH={} unverified={} | rotations={} slots {}/{} | cycles per image hit "
        "{:.0f} miss {:.0f} | per resolve: samplers {:.0f} touch {:.0f}",
        b.batches, b.open_fails, b.join_other_images, b.join_failed, f[0], f[1], f[2], f[3], f[4],
        b.join_failed_moved, table.image_hits, table.image_misses, table.sampler_hits,
        table.sampler_misses, b.opener_verify_ok, b.opener_verify_mismatch, b.opener_unverified,
        table.rotations, in.image_slots, in.sampler_slots,
        NativePerOne(table.image_hit_cycles, table.image_hits),
        NativePerOne(table.image_miss_cycles, table.image_misses),
        NativePerOne(table.sampler_cycles, table.touched_resolves),
        NativePerOne(table.touch_cycles, table.touched_resolves));
}

std::string ClaimsLine(const std::array<u64, 8>& c) {
    return fmt::format("NativeColour claims (cumulative): claimed {} refused with a reason {} "
                       "vertex format {} records binding {} pushed {} built {} built without "
                       "push descriptors {} (kept as set variants {})",
                       c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
}

std::string A2MemoLine(const A2MaterialCounters& m) {
    return fmt::format("A2 material memo (ORVANE_A2_MAT_MEMO): hits {} misses {} stale {} | "
                       "cycles per hit {:.0f} | touches skipped (same ticks) {} | verify "
                       "compares {} BAD {}",
                       m.hits, m.misses, m.stale, NativePerOne(m.hit_cycles, m.hits),
                       m.skipped_touches, m.verify_compares, m.bad);
}

std::string RecTimingLine(const NativeRecordTiming& t) {
    static constexpr std::array<const char*, 6> kNames = {
        "other", "shadow_join", "colour_join", "tail", "shadow_confirm", "colour_confirm"};
    std::string list;
    // The classes come in groups of six that share the names above, and those from 6 up get the
    // "member " prefix. Class 8 gives 8 % 6 = 2 and prints as "member colour_join". Classes
    // without samples are left out.
    for (u32 i = 0; i < NativeRecordTiming::kClasses; ++i) {
        const NativeTimingStats::Sum& sum = t.classes[i];
        if (sum.count != 0) {
            list += fmt::format(" | {}{} {:.0f} (n={})", i >= 6 ? "member " : "", kNames[i % 6],
                                NativeRatio(sum.cycles, sum.count), sum.count);
        }
    }
    return fmt::format("NativeRecTiming: whole draw records, cycles per record:{}", list);
}

std::string PassLine(const NativeLogInputs& in) {
    const NativeStats& s = *in.stats;
    // The number after "c" is the close reason, used directly as the index into closes.
    const std::string closes =
        NonZeroList(s.closes, [](u32 i, u64 n) { return fmt::format(" c{}={}", i, n); });
    return fmt::format("NativePass: opens={} joins={} open_fail={} verify_draws={} "
                       "verify_mismatch={} epoch_same={} tick_moved={} closes:{}",
                       s.opens, s.joins, s.open_fail, s.verify.draws, s.verify.mismatches,
                       s.epoch_same, in.tick_moved, closes);
}

std::string SegContLine(const NativeStats& s) {
    // The index is a set of bits, so one entry counts one exact combination of causes and not a
    // single cause. Mask 5 is 1 + 4 and prints as "FR"; mask 0 has no letters before its count.
    const std::string breaks = NonZeroList(s.seg_breaks, [](u32 mask, u64 n) {
        return fmt::format(" {}{}{}{}{}={}", (mask & 1) != 0 ? "F" : "", (mask & 2) != 0 ? "D" : "",
                           (mask & 4) != 0 ? "R" : "", (mask & 8) != 0 ? "G" : "",
                           (mask & 16) != 0 ? "I" : "", n);
    });
    return fmt::format("NativeSegCont: batch opens after the first={} could continue one "
                       "segment={} | breaks by F fixed / D dynamic values / R render targets / G "
                       "generic draw between / I index type:{}",
                       s.seg_later_opens, s.seg_could_continue, breaks);
}

// Shows selected entries of seg_prepare_refused, while NativeLogLines decides on the line by the
// sum of them all. The line can therefore appear with every printed refusal at zero.
std::string SegRunLine(const NativeStats& s) {
    const auto& r = s.seg_prepare_refused;
    return fmt::format("NativeSegRuns: replayed={} draws={} table switches={} | prepare refused: "
                       "rings {} index {} streams {} slot {} other {}",
                       s.seg_runs, s.seg_run_draws, s.seg_run_switches, r[2], r[3], r[4], r[6],
                       r[8]);
}

std::string SegDynLine(const NativeStats& s) {
    const auto& g = s.seg_dyn_groups;
    return fmt::format(
        "NativeSegDyn: dynamic-value breaks by group: viewport {} scissor {} depth {} "
        "bias {} stencil ops {} stencil ref {} stencil masks {} cull/face {} blend "
        "const {} write masks {} other {}",
        g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10]);
}

std::string SegCensusLine(const NativeStats& s, const NativeTimingStats& t) {
    // Here each bit prints a letter either way, upper case when set and lower case when not. Index
    // 5 has bits 0 and 2 set and prints as "FvNc", and index 0 as "fvnc".
    const std::string census = NonZeroList(s.pipeline_change, [](u32 i, u64 n) {
        return fmt::format(" {}{}{}{}={}", (i & 1) != 0 ? "F" : "f", (i & 2) != 0 ? "V" : "v",
                           (i & 4) != 0 ? "N" : "n", (i & 8) != 0 ? "C" : "c", n);
    });
    return fmt::format("NativeSegCensus: pipeline-change closes by F fixed state equal / V vertex "
                       "formats equal / N next native / C context moved (lower case = not):{} | "
                       "native -> other transitions {}",
                       census, t.native_to_generic);
}

// The bind phases are averaged over all candidates, including those that failed later, but the
// DrawTail cost over the successful openers. Fail reasons are numbered from 1, so entry 0 is not
// printed.
std::string DirectLine(const NativeStats& s) {
    const NativeDirectStats& d = s.direct;
    const auto& f = d.fails;
    return fmt::format(
        "NativeDirect: candidates={} direct openers={} (DrawTail {:.0f} cycles each) | fails "
        "1..11: {} {} {} {} {} {} {} {} {} {} {} | verify ok={} MISMATCH={} (restructured "
        "between the binds {}) | cycles per direct bind: buffers {:.0f} vertex+index {:.0f} "
        "NativeOpen {:.0f} | generic colour openers: BindResources {:.0f} (n={})",
        d.candidates, d.openers, NativePerOne(d.opener_tail_cycles, d.openers), f[1], f[2], f[3],
        f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], d.verify_ok, d.verify_mismatch,
        d.verify_restructured, NativePerOne(d.buffer_cycles, d.candidates),
        NativePerOne(d.vi_cycles, d.candidates), NativePerOne(d.open_cycles, d.candidates),
        NativePerOne(s.generic_opener_bind_cycles, s.generic_openers), s.generic_openers);
}

std::string OpenFailLine(const NativeStats& s) {
    std::string list;
    for (const NativeStats::OpenFail& entry : s.open_fail_lines) {
        if (entry.line != 0) {
            list += fmt::format(" L{}={}", entry.line, entry.count);
        }
    }
    return fmt::format("NativeOpenFail (vk_rasterizer line=count):{}", list);
}

// The variant share divides by at least 1, so it prints 0.0% rather than an invalid number before
// the first textured draw. The peek counters are ordered yes, no, unknown.
std::string ColourLine(const NativeStats& s) {
    return fmt::format("NativeColour: opens={} joins={} open_fail={} verify={} | textured draws={} "
                       "with a variant {:.1f}% | peek yes={} no={} unknown={}",
                       s.colour_opens, s.colour_joins, s.open_fail_colour, s.verify.colour,
                       s.textured_draws,
                       static_cast<double>(s.textured_with_variant) * 100.0 /
                           static_cast<double>(std::max<u64>(s.textured_draws, 1)),
                       s.peek[0], s.peek[1], s.peek[2]);
}

} // namespace

// Translates the ring path's own statistics into the layout GpuRingLine prints. It builds a fresh
// result from running totals, so calling it again does not count anything twice.
NativeRingLineCounters NativeRingLineFrom(const NativeRingStats& stats,
                                          const NativePrepPhases& phases) {
    NativeRingLineCounters line;
    // Verify batches are included, which makes them part of the divisor of each per-batch average
    // in the ring line.
    line.batches = stats.batches + stats.verify_batches;
    line.members = stats.members;
    line.legacy_opens = stats.legacy_opens;
    // The total takes in all ring phases, not just the four broken out below.
    for (const u64 cycles : phases.ring_cycles) {
        line.prepare_cycles += cycles;
    }
    // This order must match the labels in GpuRingLine: records, bases, span syncs, commands.
    line.phases = {phases.ring_cycles[NativePrepPhases::kRingCheck],
                   phases.ring_cycles[NativePrepPhases::kRingTable],
                   phases.ring_cycles[NativePrepPhases::kRingSync],
                   phases.ring_cycles[NativePrepPhases::kRingMembers]};
    line.spans = stats.spans;
    line.span_bytes = stats.span_bytes;
    line.span_hits = stats.span_hits;
    line.stale_hits = stats.stale_hits;
    line.join_ok = stats.join_ok;
    // The loop is bounded by the printed array, so stats.join_refused must have at least that many
    // entries.
    for (u32 i = 0; i < line.join_refused.size(); ++i) {
        line.join_refused[i] = stats.join_refused[i];
    }
    // The named refusals at their places in the list; "members" (none
    // placed) is counted by its member stop instead.
    const auto place = [](NativeRingPrepRefusal refusal) -> u32 {
        using enum NativeRingPrepRefusal;
        switch (refusal) {
        case NoTag:
            return kRingNoTag;
        case NoRing:
            return kRingNoRing;
        case Lifetime:
            return kRingLifetime;
        case Record:
            return kRingRecord;
        case ImageKey:
            return kRingImageKey;
        case Union:
            return kRingUnion;
        case UserDataMask:
            return kRingUserDataMask;
        case Slot:
            return kRingSlot;
        case SlotRange:
            return kRingSlotRange;
        // Both refusals share one printed entry, which is why the counts below are added and not
        // assigned.
        case Vertex:
        case Index:
            return kRingVertexOrIndex;
        case Span:
            return kRingSpan;
        default:
            // No list has this index, so the bounds test in the loop below drops the refusal.
            return ~0u;
        }
    };
    // Walks the enum by value, which relies on its enumerators being numbered from 0 without gaps
    // up to kNativeRingPrepRefusals.
    for (u32 r = 0; r < kNativeRingPrepRefusals; ++r) {
        const u32 at = place(static_cast<NativeRingPrepRefusal>(r));
        if (at < line.refusals.size()) {
            line.refusals[at] += stats.refused[r];
        }
    }
    for (u32 i = 0; i < stats.stops.size(); ++i) {
        // The member stops follow from kRingStopEntry on. There is no bounds test here, so the
        // refusal list must be sized for kRingStopEntry plus the number of stops.
        line.refusals[kRingStopEntry + i] += stats.stops[i];
    }
    return line;
}

// Counts a refused join only when it hit the member the prepared table expected next, so that
// unrelated refusals do not distort the figures of the preparation.
void NativeCountPrepRefusal(NativePrepLineCounters& counters, const NativePrepTable& table,
                            u32 rec_tag, u32 rec_member, u32 reason, u64 dirty_epoch) {
    // The tag identifies the run and next the position in it. Both must match, and the table must
    // be valid and in compare-only mode.
    if (!table.valid || !table.compare_only || rec_tag != table.tag || rec_member != table.next) {
        return;
    }
    ++counters.refused;
    // Reasons above 14 are gathered in entry 14, so reason 20 is counted there. Entry 15 stays
    // free for the dirty count in PrepLine.
    ++counters.refused_by_close[std::min<u32>(reason, 14)];
    // A join-work refusal is also counted as dirty when the epoch has moved since the table
    // recorded it.
    if (reason == kNativeCloseJoinWork && dirty_epoch != table.dirty_epoch) {
        ++counters.refused_dirty;
    }
}

void NativeCountPrepRecorded(NativePrepLineCounters& counters, const NativePrepTable& table,
                             u32 rec_tag, u32 rec_member, u32 what) {
    // The same condition as in NativeCountPrepRefusal, so both sets of counters describe the same
    // expected members.
    if (!table.valid || !table.compare_only || rec_tag != table.tag || rec_member != table.next) {
        return;
    }
    // Values above 3 land in entry 3, which PrepLine labels as vertex-index.
    ++counters.refused_recorded[std::min<u32>(what, 3)];
}

// The marks are the start times of six consecutive phases. Each phase ends where the next begins
// and the last at `end`: marks beginning 100, 150, 180 add 50 to the first phase and 30 to the
// second.
void NativeAddOpenPhases(NativeOpenPhaseCounters& counters, const std::array<u64, 6>& marks,
                         u64 end) {
    for (size_t k = 0; k < marks.size(); ++k) {
        const u64 next = k + 1 < marks.size() ? marks[k + 1] : end;
        // A mark later than its successor adds nothing. The unsigned subtraction would otherwise
        // wrap to a huge value and spoil the running sum for good.
        counters.cycles[k] += next > marks[k] ? next - marks[k] : 0;
    }
    ++counters.count;
}

// A zero divisor counts as 1, so the raw total stays visible: 500 over 0 gives 500. NativeRatio
// gives 0 in that case, which is the difference to weigh when choosing between them.
double NativePerOne(u64 a, u64 b) {
    return static_cast<double>(a) / static_cast<double>(std::max<u64>(b, 1));
}

double NativeRatio(u64 a, u64 b) {
    return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
}

// Builds the block in its fixed order, leaving out sections whose feature is off or whose counters
// are empty. The stats and timing pointers must be set; counters, spans, the bindless table and
// the memo may be null.
std::vector<NativeLogLine> NativeLogLines(const NativeLogInputs& in) {
    const NativeStats& s = *in.stats;
    const NativeTimingStats& t = *in.timing;
    // Stands in for absent counters. Its dump counts start at zero on every call, so the limit on
    // detail dumps holds across calls only when the caller supplies counters.
    NativeLogCounters none{};
    NativeLogCounters& c = in.counters != nullptr ? *in.counters : none;
    // A copy whose counters pointer is never null, because BindlessLine dereferences it. It may
    // point at the local above and so must not outlive this call.
    NativeLogInputs with_counters = in;
    with_counters.counters = &c;
    std::vector<NativeLogLine> lines;
    // An Info line is built only when the log shows Info.
    const auto info = [&](auto&& build) {
        if (in.info_shown) {
            lines.push_back({false, build()});
        }
    };
    info([&] { return PassLine(in); });
    // Called outside the `info` helper because mismatch details are reported even when Info lines
    // are hidden. Both calls advance the dump counts in the caller's counters.
    PageTableLines(in, c.dumps, lines);
    ColourCompareLines(in, c.dumps, lines);
    if (in.rec_run && in.spans != nullptr) {
        info([&] { return RunLine(*in.spans); });
    }
    if (in.rec_prep) {
        info([&] { return PrepLine(s, c.prep); });
    }
    if (in.gpu_mode != 0) {
        info([&] { return GpuVerifyLine(s); });
        info([&] { return GpuRingLine(s, c); });
    }
    info([&] { return SegContLine(s); });
    // Refused preparations alone are enough to show the line, so a path that never manages a
    // replay still reports why.
    if (s.seg_runs != 0 ||
        std::accumulate(s.seg_prepare_refused.begin(), s.seg_prepare_refused.end(), u64{0}) != 0) {
        info([&] { return SegRunLine(s); });
    }
    info([&] { return SegDynLine(s); });
    info([&] { return SegCensusLine(s, t); });
    info([&] { return t.WhyOtherLine(); });
    if (c.open_phases.count != 0) {
        info([&] { return OpenPhasesLine(s, c.open_phases); });
    }
    if (s.direct.candidates != 0) {
        info([&] { return DirectLine(s); });
    }
    // The line also when only the table resolved (the colour opens' slots).
    const BindlessStats* const table = in.bindless_table;
    const bool table_used =
        table != nullptr && (table->image_hits + table->image_misses + table->sampler_hits +
                                 table->sampler_misses + table->fails[0] + table->fails[1] +
                                 table->fails[2] + table->fails[3] + table->fails[4] !=
                             0);
    if (c.bindless.batches + c.bindless.open_fails != 0 || table_used) {
        info([&] { return BindlessLine(with_counters); });
    }
    info([&] { return ClaimsLine(in.colour_claims); });
    if (in.a2_memo != nullptr) {
        const A2MaterialCounters& m = *in.a2_memo;
        if (m.hits + m.misses + m.stale + m.verify_compares != 0) {
            info([&] { return A2MemoLine(m); });
        }
    }
    const auto& rc = c.record.classes;
    // The line depends on classes 0, 3 and 9, which are "other", "tail" and "member tail". Samples
    // in the join or confirm classes alone do not bring it up.
    if (rc[0].count + rc[3].count + rc[9].count != 0) {
        info([&] { return RecTimingLine(c.record); });
    }
    if (s.open_fail != 0) {
        info([&] { return OpenFailLine(s); });
    }
    if (in.colour_on) {
        info([&] { return ColourLine(s); });
    }
    if (in.info_shown) {
        for (std::string& line : t.Lines()) {
            lines.push_back({false, std::move(line)});
        }
    }
    return lines;
}

} // namespace Vulkan
