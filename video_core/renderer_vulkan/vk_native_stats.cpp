// The statistics block of the GPU-direct path (see vk_native_stats.h).
#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_native_stats.h"

namespace Vulkan {

namespace {

// A list over a counter array: `fragment` of (index, value) for each
// non-zero entry, in index order, without separator.
template <typename Array, typename Fragment>
std::string NonZeroList(const Array& counters, Fragment&& fragment) {
    std::string list;
    // An entry's index is passed along with its value because the callers encode meaning in it, as
    // a plain number or as a bit mask. If all counters are zero the result is empty and the line
    // ends at its label.
    for (u32 i = 0; i < counters.size(); ++i) {
        if (counters[i] != 0) {
            list += fragment(i, counters[i]);
        }
    }
    return list;
}

std::string PassLine(const NativeLogInputs& in) {
    const NativeStats& s = *in.stats;
    const std::string closes =
        NonZeroList(s.closes, [](u32 i, u64 n) { return fmt::format(" c{}={}", i, n); });
    return fmt::format("NativePass: opens={} joins={} open_fail={} verify_draws={} "
                       "verify_mismatch={} epoch_same={} tick_moved={} closes:{}",
                       s.opens, s.joins, s.open_fail, s.verify.draws, s.verify.mismatches,
                       s.epoch_same, in.tick_moved, closes);
}

std::string SegContLine(const NativeStats& s) {
    // The index is a mask of the reasons that applied together, so one break counts under one
    // combination. Index 5 (1 + 4) with a count of 12 prints " FR=12".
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

std::string SegDynLine(const NativeStats& s) {
    // The groups are positional: index 0 is viewport and index 10 is other. Zeros are printed too,
    // so the array's order and the labels must change together.
    const auto& g = s.seg_dyn_groups;
    return fmt::format(
        "NativeSegDyn: dynamic-value breaks by group: viewport {} scissor {} depth {} "
        "bias {} stencil ops {} stencil ref {} stencil masks {} cull/face {} blend "
        "const {} write masks {} other {}",
        g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10]);
}

std::string SegCensusLine(const NativeStats& s, const NativeTimingStats& t) {
    // Here a clear bit is shown as well, as a lower-case letter, so each entry has four letters.
    // Index 5 (1 + 4) with a count of 7 prints " FvNc=7".
    const std::string census = NonZeroList(s.pipeline_change, [](u32 i, u64 n) {
        return fmt::format(" {}{}{}{}={}", (i & 1) != 0 ? "F" : "f", (i & 2) != 0 ? "V" : "v",
                           (i & 4) != 0 ? "N" : "n", (i & 8) != 0 ? "C" : "c", n);
    });
    return fmt::format("NativeSegCensus: pipeline-change closes by F fixed state equal / V vertex "
                       "formats equal / N next native / C context moved (lower case = not):{} | "
                       "native -> other transitions {}",
                       census, t.native_to_generic);
}

std::string DirectLine(const NativeStats& s) {
    const NativeDirectStats& d = s.direct;
    const auto& f = d.fails;
    // The fail counters are printed from index 1 to 11; index 0 is left out. The averages have
    // different divisors: tail cycles are per direct opener, the buffer, vertex+index and open
    // cycles are per candidate, and the BindResources figure uses the generic openers counted
    // outside the direct block.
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

std::string ColourLine(const NativeStats& s) {
    // The share is computed in floating point, with the divisor raised to at least 1: 3 of 8
    // textured draws print 37.5%, and a window without textured draws prints 0.0% instead of
    // dividing by zero.
    return fmt::format("NativeColour: opens={} joins={} open_fail={} verify={} | textured draws={} "
                       "with a variant {:.1f}% | peek yes={} no={} unknown={}",
                       s.colour_opens, s.colour_joins, s.open_fail_colour, s.verify.colour,
                       s.textured_draws,
                       static_cast<double>(s.textured_with_variant) * 100.0 /
                           static_cast<double>(std::max<u64>(s.textured_draws, 1)),
                       s.peek[0], s.peek[1], s.peek[2]);
}

} // namespace

double NativePerOne(u64 a, u64 b) {
    // Both values are converted before dividing, so 7 over 2 gives 3.5. A count of zero divides by
    // 1 and returns the total itself.
    return static_cast<double>(a) / static_cast<double>(std::max<u64>(b, 1));
}

std::vector<NativeLogLine> NativeLogLines(const NativeLogInputs& in) {
    // Both pointers are dereferenced unconditionally, so the caller must set stats and timing.
    const NativeStats& s = *in.stats;
    const NativeTimingStats& t = *in.timing;
    std::vector<NativeLogLine> lines;
    // Each line of the block is added through this helper, which marks it as not a warning. The
    // order of the calls below is the print order.
    const auto info = [&](std::string text) { lines.push_back({false, std::move(text)}); };
    info(PassLine(in));
    if (in.gpu_mode != 0) {
        info(fmt::format("NativeGpu verify: ok={} MISMATCH={} | no ring / stale={} no GPU "
                         "record={} union gone or short={}",
                         s.gpu_verify_ok, s.gpu_verify_mismatch, s.gpu_verify_stale,
                         s.gpu_verify_no_record, s.gpu_verify_union_gone));
    }
    info(SegContLine(s));
    info(SegDynLine(s));
    info(SegCensusLine(s, t));
    info(t.WhyOtherLine());
    if (s.direct.candidates != 0) {
        info(DirectLine(s));
    }
    if (s.open_fail != 0) {
        info(OpenFailLine(s));
    }
    if (in.colour_on) {
        info(ColourLine(s));
    }
    // The timing lines come last and their strings are moved into the result, not copied.
    for (std::string& line : t.Lines()) {
        info(std::move(line));
    }
    return lines;
}

} // namespace Vulkan
