/*
 * Turns a stream of draws into figures per run of equal tags. Note adds each tagged draw to the
 * one open run; a change of tag, or an untagged draw, makes Flush pick a class for that run and
 * add it there. At every 2^20th call Note prints averages and clears the classes, but it leaves
 * the open run alone, so that run's draws count in a later print.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_draw_tag.h"

#include <bit>

#include <fmt/format.h>

namespace Vulkan {

namespace {

double DrawTagRatio(double value, u64 divisor) {
    return divisor != 0 ? value / static_cast<double>(divisor) : 0.0;
}

} // namespace

std::vector<std::string> DrawTagStats::Note(u32 tag, const void* pipeline, u32 kind, u64 cycles,
                                            u64 context_stamp, u32 event_bits, bool build) {
    // Keeps the array indexes in range; a kind of 9 would count as 1.
    kind &= kKinds - 1;
    if (tag == 0 || tag != open.tag) {
        Flush();
    }
    if (tag == 0) {
        ++untagged_draws;
        untagged_cycles += cycles;
    } else {
        // A run's first draw has nothing to be compared with, so n draws give at most n - 1
        // changes of a sort, and a last_context left by an earlier run is not used.
        if (open.draws != 0) {
            open.pipeline_changes += pipeline != open.last_pipeline ? 1 : 0;
            open.context_changes += context_stamp != last_context ? 1 : 0;
            open.static_key_changes += kind == 6 && (event_bits & kEventPrev) == 0 ? 1 : 0;
        }
        open.tag = tag;
        ++open.draws;
        open.cycles += cycles;
        ++open.kind_draws[kind];
        open.kind_cycles[kind] += cycles;
        if (kind == 6) {
            open.texmiss_draws += (event_bits & kEventTexMiss) != 0 ? 1 : 0;
            open.upload_draws += (event_bits & kEventUploaded) != 0 ? 1 : 0;
        }
        open.last_pipeline = pipeline;
        last_context = context_stamp;
    }
    ++notes;
    // The count includes untagged draws and is never reset; the mask acts as a remainder because
    // kPrintEvery is a power of two.
    if ((notes & (kPrintEvery - 1)) != 0) {
        return {};
    }
    std::vector<std::string> lines;
    if (build) {
        u64 tagged = 0;
        for (const Class& c : classes) {
            tagged += c.draws;
        }
        const u64 total = tagged + untagged_draws;
        lines.push_back(fmt::format(
            "DrawTag: {} draws, tagged {:.1f}%, untagged {} at {:.0f} cycles (whole "
            "run since the last line)",
            total, DrawTagRatio(static_cast<double>(tagged) * 100.0, total), untagged_draws,
            DrawTagRatio(static_cast<double>(untagged_cycles), untagged_draws)));
        for (size_t k = 0; k < classes.size(); ++k) {
            const Class& c = classes[k];
            std::string buckets;
            for (const u64 b : c.bucket_draws) {
                buckets +=
                    fmt::format(" {:.1f}", DrawTagRatio(static_cast<double>(b) * 100.0, c.draws));
            }
            std::string kinds;
            for (u32 i = 0; i < kKinds; ++i) {
                kinds += fmt::format(
                    " {}:{}@{:.0f}", i, c.kind_draws[i],
                    DrawTagRatio(static_cast<double>(c.kind_cycles[i]), c.kind_draws[i]));
            }
            const auto per_run = [&](u64 x) {
                return DrawTagRatio(static_cast<double>(x), c.runs);
            };
            lines.push_back(fmt::format(
                "DrawTag {}: runs={} draws={} mean_run={:.2f} cycles/draw={:.0f} | per run: "
                "pipeline changes {:.2f} ctx-epoch changes {:.2f} static-key changes {:.2f} "
                "texmiss draws {:.2f} upload draws {:.3f} | draws % in runs of "
                "1/2-3/4-7/8-15/16-31/32-63/64-127/128+:{} | classes n@cycles:{}",
                kClassNames[k], c.runs, c.draws, per_run(c.draws),
                DrawTagRatio(static_cast<double>(c.cycles), c.draws), per_run(c.pipeline_changes),
                per_run(c.context_changes), per_run(c.static_key_changes), per_run(c.texmiss_draws),
                per_run(c.upload_draws), buckets, kinds));
        }
    }
    // Cleared without a build too, so that a later print does not mix in this interval.
    classes = {};
    untagged_draws = 0;
    untagged_cycles = 0;
    return lines;
}

void DrawTagStats::Flush() {
    if (open.draws != 0) {
        const auto& k = open.kind_draws;
        size_t index = 1;
        // One draw of kind 0 or 1 makes the whole run "shadow", whatever the rest. A run is
        // "untextured" only when its draws are all of kinds 4 and 5; otherwise the index stays 1,
        // "textured".
        if (k[0] != 0 || k[1] != 0) {
            index = 0;
        } else if (k[2] == 0 && k[3] == 0 && k[6] == 0 && k[7] == 0) {
            index = 2;
        }
        Class& c = classes[index];
        ++c.runs;
        c.draws += open.draws;
        c.cycles += open.cycles;
        c.pipeline_changes += open.pipeline_changes;
        c.context_changes += open.context_changes;
        c.static_key_changes += open.static_key_changes;
        c.texmiss_draws += open.texmiss_draws;
        c.upload_draws += open.upload_draws;
        for (u32 i = 0; i < kKinds; ++i) {
            c.kind_draws[i] += open.kind_draws[i];
            c.kind_cycles[i] += open.kind_cycles[i];
        }
        // The bucket is the run length's base-2 logarithm rounded down, capped at 7: 5 draws give
        // 3 - 1 = 2 ("4-7"), and 300 give 8, cut to 7. Adding the draws rather than 1 makes the
        // printed shares those of draws, not of runs.
        c.bucket_draws[std::min<u32>(std::bit_width(open.draws) - 1, kBuckets - 1)] += open.draws;
    }
    open = Run{};
}

} // namespace Vulkan
