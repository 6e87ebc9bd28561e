/*
 * Sorts measured cycle costs of draws by the path they took and prints them as averages. The Note
 * methods file each cost under a total and, where it applies, under finer tables for class, event
 * code or reason, so one draw can appear in several sums and these must not be added up. The tail
 * methods also share last_tail_kind, which lets a generic tail see what kind of tail came before
 * it. Lines and WhyOtherLine only read the sums and reset nothing.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_native_timing.h"

#include <algorithm>

#include <fmt/format.h>

namespace Vulkan {

namespace {

// Gives 0 for an empty sum, so callers can print classes that have seen no draw.
double Per(u64 cycles, u64 count) {
    return count == 0 ? 0.0 : static_cast<double>(cycles) / static_cast<double>(count);
}

constexpr const char* kUnknown = "unknown";

} // namespace

// A colour join goes into both join_ok and colour_join_ok, so the second is a part of the first. A
// failed join is filed without its colour. The last tail kind is left alone here.
void NativeTimingStats::NoteJoin(bool joined, bool colour, u64 cycles) {
    if (!joined) {
        join_fail.Add(cycles);
        return;
    }
    join_ok.Add(cycles);
    if (colour) {
        colour_join_ok.Add(cycles);
    }
}

void NativeTimingStats::NoteOpenerTail(u32 events, bool image_key_closed, u64 cycles) {
    opener_tail.Add(cycles);
    // The row says whether an image-key close came before and must match the order of kAfter in
    // Lines. The remainder keeps the code inside the table.
    opener_events[image_key_closed ? 1 : 0][events % kOpenerEvents].Add(cycles);
    last_tail_kind = kOpenerTail;
}

void NativeTimingStats::NoteNativePipeTail(u64 cycles) {
    native_pipe_tail.Add(cycles);
    last_tail_kind = kNativePipeTail;
}

// Files the cost by reason and by class, and returns the tail kind it has stored: a repeated
// textured draw gives kGenericTail + 3.
u32 NativeTimingStats::NoteGenericTail(const char* reason, bool repeat, bool textured, u32 events,
                                       u64 cycles) {
    generic_tail.Add(cycles);
    // The reason's pointer is kept as the key, so its text must stay valid for as long as
    // WhyOtherLine may read it. A null reason goes under "unknown".
    why_other[reason != nullptr ? reason : kUnknown].Add(cycles);
    const u32 index = (repeat ? 1u : 0u) + (textured ? 2u : 0u);
    tail_class[index].Add(cycles);
    // Index 2 is textured and not a repeat, the one class that is broken down by event.
    if (index == 2) {
        full_textured_events[events % kFullTexturedEvents].Add(cycles);
    }
    // Must read last_tail_kind before it is overwritten below. Joins in between do not change it,
    // so an opener, two joins and a generic tail count as one switch.
    if (last_tail_kind == kOpenerTail || last_tail_kind == kNativePipeTail) {
        ++native_to_generic;
    }
    last_tail_kind = kGenericTail + index;
    return kGenericTail + index;
}

std::string NativeTimingStats::WhyOtherLine() const {
    std::vector<std::pair<const char*, Sum>> entries(why_other.begin(), why_other.end());
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
        // Equal costs fall back to the text of the reason, which keeps the order the same from one
        // print to the next.
        if (a.second.cycles != b.second.cycles) {
            return a.second.cycles > b.second.cycles;
        }
        return std::string_view{a.first} < std::string_view{b.first};
    });
    std::string list;
    for (const auto& [reason, sum] : entries) {
        list += fmt::format(" | {}: n={} cycles {:.0f}", reason, sum.count,
                            Per(sum.cycles, std::max<u64>(sum.count, 1)));
    }
    return fmt::format("NativeWhyOther: generic DrawTail draws by reason (most cycles first):{}",
                       list);
}

std::vector<std::string> NativeTimingStats::Lines() const {
    std::vector<std::string> lines;
    // Failed joins, openers and native pipe tails alone do not produce any output.
    if (join_ok.count + generic_tail.count == 0) {
        return lines;
    }
    // The first two phases are averaged over all attempts, the record phase over successful joins
    // only: with 90 joins and 10 failures the divisors are 100, 100 and 90.
    const u64 attempts = join_ok.count + join_fail.count;
    lines.push_back(fmt::format(
        "NativeTiming: cycles per draw: join_ok {:.0f} (n={}) join_fail {:.0f} (n={}) "
        "tail_native_pipe {:.0f} (n={}) tail_other {:.0f} (n={}) | join phases per attempt: "
        "checks+ud+buffers {:.0f} vertex+index {:.0f} record {:.0f}",
        Per(join_ok.cycles, join_ok.count), join_ok.count, Per(join_fail.cycles, join_fail.count),
        join_fail.count, Per(native_pipe_tail.cycles, native_pipe_tail.count),
        native_pipe_tail.count, Per(generic_tail.cycles, generic_tail.count), generic_tail.count,
        Per(join_phase[0], attempts), Per(join_phase[1], attempts),
        Per(join_phase[2], join_ok.count)));
    lines.push_back(fmt::format(
        "NativeTiming: colour join_ok {:.0f} (n={}) colour opener DrawTail {:.0f} (n={}) | "
        "colour join phases per join: checks+ud+buffers {:.0f} vertex+index {:.0f} record {:.0f}",
        Per(colour_join_ok.cycles, colour_join_ok.count), colour_join_ok.count,
        Per(opener_tail.cycles, opener_tail.count), opener_tail.count,
        Per(colour_join_phase[0], colour_join_ok.count),
        Per(colour_join_phase[1], colour_join_ok.count),
        Per(colour_join_phase[2], colour_join_ok.count)));
    // The index is the one NoteGenericTail builds, 1 for a repeat plus 2 for textured, so the
    // names in the text must keep that order.
    const auto per_class = [&](u32 i) { return Per(tail_class[i].cycles, tail_class[i].count); };
    lines.push_back(fmt::format(
        "NativeTiming: other DrawTail by class, cycles per draw: full_untextured {:.0f} (n={}) "
        "repeat_untextured {:.0f} (n={}) full_textured {:.0f} (n={}) repeat_textured {:.0f} "
        "(n={})",
        per_class(0), tail_class[0].count, per_class(1), tail_class[1].count, per_class(2),
        tail_class[2].count, per_class(3), tail_class[3].count));
    std::string events;
    for (u32 code = 0; code < kFullTexturedEvents; ++code) {
        const Sum& sum = full_textured_events[code];
        if (sum.count == 0) {
            continue;
        }
        // Bits 64 and 32 are printed ahead of the lower ones, so code 33 reads "KEYHIT texmiss ".
        // Code 0 has no label and shows only its count and average.
        events += fmt::format(" | {}{}{}{}{}{}{}: n={} {:.0f}", code & 64 ? "PREV " : "",
                              code & 32 ? "KEYHIT " : "", code & 1 ? "texmiss " : "",
                              code & 2 ? "recorded " : "", code & 4 ? "uploaded " : "",
                              code & 8 ? "giant " : "", code & 16 ? "clip " : "", sum.count,
                              Per(sum.cycles, sum.count));
    }
    lines.push_back(
        fmt::format("NativeTiming: full textured DrawTail by event (cycles):{}", events));
    constexpr std::array<const char*, 2> kAfter{"other", "AFTER AN IMAGE-KEY CLOSE"};
    for (u32 table = 0; table < 2; ++table) {
        std::string list;
        for (u32 code = 0; code < kOpenerEvents; ++code) {
            const Sum& sum = opener_events[table][code];
            if (sum.count == 0) {
                continue;
            }
            // Uses the same five low bits as the textured table above: code 5 reads "texmiss
            // uploaded ".
            list += fmt::format(" | {}{}{}{}{}: n={} {:.0f}", code & 1 ? "texmiss " : "",
                                code & 2 ? "recorded " : "", code & 4 ? "uploaded " : "",
                                code & 8 ? "giant " : "", code & 16 ? "clip " : "", sum.count,
                                Per(sum.cycles, sum.count));
        }
        lines.push_back(fmt::format("NativeTiming: colour openers {} by event (cycles):{}",
                                    kAfter[table], list));
    }
    return lines;
}

} // namespace Vulkan
