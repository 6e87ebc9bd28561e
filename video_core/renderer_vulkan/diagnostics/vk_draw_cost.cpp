/*
 * Adds up measured cycles per draw and per dispatch over windows of a fixed count, then turns the
 * sums into text lines. A caller feeds draws to DrawCostCensus::Note and, when that returns true,
 * calls Report, which formats the window and starts the next; DispatchCostCensus::Note does both
 * in one call. Cycles become nanoseconds at the report, at a rate taken from the window's own two
 * clocks. The Thread functions give each thread its own objects, so counting takes no lock.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_draw_cost.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace Vulkan::DrawCost {

namespace {

// An empty class or window gives a divisor of zero; it then prints as 0 instead of "nan" or "inf".
double DrawCostRatio(double value, double divisor) {
    return divisor != 0.0 ? value / divisor : 0.0;
}

// " name=ns" for each of the eight stages, per draw.
std::string DrawCostStages(const std::array<u64, 8>& cycles, u64 n, double ns_per_cycle) {
    std::string out;
    for (size_t i = 0; i < cycles.size(); ++i) {
        // Each piece brings its own leading blank. 4,000 cycles over 2 draws at 0.25 ns per cycle
        // give " prep=500".
        out += fmt::format(
            " {}={:.0f}", kStageNames[i],
            DrawCostRatio(static_cast<double>(cycles[i]) * ns_per_cycle, static_cast<double>(n)));
    }
    return out;
}

u64 DrawCostSum(const std::array<u64, 8>& cycles) {
    u64 sum = 0;
    for (const u64 c : cycles) {
        sum += c;
    }
    return sum;
}

} // namespace

bool DrawCostCensus::Note(const DrawSample& draw, u64 tsc, u64 ns) {
    if (!started) {
        started = true;
        start_tsc = tsc;
        start_ns = ns;
    }
    // The repeat flag is bit 0 of the index and the textured flag bit 1, which must match the
    // order of kClassNames: a textured repeat gives 1 + 2 = 3, "repeat_textured".
    Class& cls = classes[(draw.repeat ? 1 : 0) + (draw.textured ? 2 : 0)];
    ++cls.n;
    Entry& entry = pipelines[draw.pipeline];
    ++entry.n;
    entry.fs_hash = draw.fs_hash;
    entry.vs_hash = draw.vs_hash;
    entry.colour_mask = draw.colour_mask;
    entry.depth_only = draw.depth_only;
    for (size_t i = 0; i < 8; ++i) {
        cls.cycles[i] += draw.cycles[i];
        entry.cycles[i] += draw.cycles[i];
        // Sub-costs of repeat draws are dropped, so classes 1 and 3 keep zeros in sub and the
        // report prints sub-costs for classes 0 and 2 alone.
        if (!draw.repeat) {
            cls.sub[i] += draw.sub[i];
        }
    }
    ++costed;
    // The count runs on across reports, so this is true at 1,048,576, again at 2,097,152 and so
    // on. Nothing is cleared here: without a Report call the sums would run on into the next
    // window.
    return costed % kDrawWindow == 0;
}

std::vector<std::string> DrawCostCensus::Report(const ReportInputs& in, u64 tsc, u64 ns,
                                                bool build) {
    std::vector<std::string> lines;
    if (build) {
        const double wall = static_cast<double>(ns - start_ns);
        // The rate comes from the window itself: 1,000,000 ns over 4,000,000 ticks make 0.25 ns
        // per cycle. At least one tick is assumed, so that equal readings do not divide by zero.
        const u64 ticks = std::max<u64>(tsc - start_tsc, 1);
        const double npc = wall / static_cast<double>(ticks);
        u64 draws = 0;
        std::array<u64, 8> stages{};
        for (const Class& cls : classes) {
            draws += cls.n;
            for (size_t i = 0; i < 8; ++i) {
                stages[i] += cls.cycles[i];
            }
        }
        const double total = static_cast<double>(DrawCostSum(stages));
        lines.push_back(fmt::format(
            "DrawCost: window {:.0f} ms, {} draws, draw time {:.1f}% of wall, {:.0f} ns/draw;{}",
            wall / 1e6, draws, DrawCostRatio(total * npc * 100.0, wall),
            DrawCostRatio(total * npc, static_cast<double>(draws)),
            DrawCostStages(stages, draws, npc)));
        std::string by_class;
        for (size_t c = 0; c < classes.size(); ++c) {
            const Class& cls = classes[c];
            by_class +=
                fmt::format(" | {} n={} {:.0f} ns/draw:{}", kClassNames[c], cls.n,
                            DrawCostRatio(static_cast<double>(DrawCostSum(cls.cycles)) * npc,
                                          static_cast<double>(cls.n)),
                            DrawCostStages(cls.cycles, cls.n, npc));
        }
        lines.push_back("DrawCostClass:" + by_class);
        std::string subs;
        for (const size_t c : {size_t{0}, size_t{2}}) {
            const Class& cls = classes[c];
            subs += fmt::format(" | {} n={}:", kClassNames[c], cls.n);
            for (size_t i = 0; i < 8; ++i) {
                subs += fmt::format(" {}={:.0f}", kSubNames[i],
                                    DrawCostRatio(static_cast<double>(cls.sub[i]) * npc,
                                                  static_cast<double>(cls.n)));
            }
        }
        lines.push_back("DrawCostP5:" + subs);
        const double idle = static_cast<double>(in.back_idle_cycles - start_back_idle);
        const u64 dispatches = in.dispatch_count - start_dispatch_count;
        const double dispatch_cycles =
            static_cast<double>(in.dispatch_cycles - start_dispatch_cycles);
        lines.push_back(fmt::format(
            "DrawCost: back idle (WaitForWork) {:.1f}% of wall; dispatches {} = {:.1f}% of wall, "
            "{:.0f} ns each",
            DrawCostRatio(idle * npc * 100.0, wall), dispatches,
            DrawCostRatio(dispatch_cycles * npc * 100.0, wall),
            DrawCostRatio(dispatch_cycles * npc, static_cast<double>(dispatches))));
        for (const size_t k : {size_t{1}, size_t{0}}) {
            // Unlike the idle and dispatch totals, these counters are used as given, with nothing
            // subtracted; the per-draw and wall figures fit the window only if the caller passes
            // counts for it alone.
            const BindingClass& b = in.bindings[k];
            const double count = static_cast<double>(b.count);
            const auto each = [&](u64 cycles) {
                return DrawCostRatio(static_cast<double>(cycles) * npc, count);
            };
            const u64 sum = b.find + b.walk + b.sync_rest + b.obtain_other + b.barrier_written;
            lines.push_back(fmt::format(
                "DrawCost: buffer bindings {}: {} ({:.0f}/draw) ns each: find={:.0f} walk={:.0f} "
                "sync_rest={:.0f} obtain_other={:.0f} barrier_written={:.0f} total={:.0f}; "
                "{:.1f}% of wall",
                k == 1 ? "written" : "read", b.count,
                DrawCostRatio(count, static_cast<double>(draws)), each(b.find), each(b.walk),
                each(b.sync_rest), each(b.obtain_other), each(b.barrier_written), each(sum),
                DrawCostRatio(static_cast<double>(sum) * npc * 100.0, wall)));
        }
        lines.push_back(
            fmt::format("DrawCost: special (non-cache) buffer bindings {}", in.special_bindings));
        // Both repeat counts are divided by the lookups, so the second percentage is not a share
        // of the repeats: 1,000 lookups with 600 repeats, 300 of them clean, print 60.0% and
        // 30.0%.
        const double lookups = static_cast<double>(in.read_lookups);
        lines.push_back(fmt::format(
            "DrawCost: read-binding repeats within a submission: {} of {} ({:.1f}%), with no "
            "dirty-epoch change since the previous bind {} ({:.1f}%); distinct per submission "
            "(summed) {}",
            in.read_repeats, in.read_lookups,
            DrawCostRatio(static_cast<double>(in.read_repeats) * 100.0, lookups),
            in.read_clean_repeats,
            DrawCostRatio(static_cast<double>(in.read_clean_repeats) * 100.0, lookups),
            in.read_distinct));
        // Holds pointers into the pipelines map, which stay valid because the map is not changed
        // until it is cleared after the lines are built.
        std::vector<std::pair<const void*, const Entry*>> sorted;
        sorted.reserve(pipelines.size());
        u64 depth_draws = 0;
        std::array<u64, 8> depth_stages{};
        for (const auto& [pipeline, entry] : pipelines) {
            sorted.emplace_back(pipeline, &entry);
            // The flag is that of the pipeline's latest draw, so its draws in the window count as
            // depth-only all together or not at all.
            if (entry.depth_only) {
                depth_draws += entry.n;
                for (size_t i = 0; i < 8; ++i) {
                    depth_stages[i] += entry.cycles[i];
                }
            }
        }
        const double depth_total = static_cast<double>(DrawCostSum(depth_stages));
        lines.push_back(fmt::format(
            "DrawCost: depth-only/no-image class: {} draws ({:.1f}%), {:.1f}% of draw time, "
            "{:.0f} ns/draw;{}",
            depth_draws,
            DrawCostRatio(static_cast<double>(depth_draws) * 100.0, static_cast<double>(draws)),
            DrawCostRatio(depth_total * 100.0, total),
            DrawCostRatio(depth_total * npc, static_cast<double>(depth_draws)),
            DrawCostStages(depth_stages, depth_draws, npc)));
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return DrawCostSum(a.second->cycles) > DrawCostSum(b.second->cycles);
        });
        for (size_t r = 0; r < std::min(sorted.size(), kTopPipelines); ++r) {
            const Entry& e = *sorted[r].second;
            const double cycles = static_cast<double>(DrawCostSum(e.cycles));
            lines.push_back(fmt::format(
                "DrawCost: #{} fs_{:08x} vs_{:08x} mrt={:#x} depth_only={} n={} share={:.1f}% "
                "ns/draw={:.0f};{}",
                r, static_cast<u32>(e.fs_hash), static_cast<u32>(e.vs_hash), e.colour_mask,
                e.depth_only, e.n, DrawCostRatio(cycles * 100.0, total),
                DrawCostRatio(cycles * npc, static_cast<double>(e.n)),
                DrawCostStages(e.cycles, e.n, npc)));
        }
    }
    // The reset runs whether or not lines were built; otherwise a skipped report would leave two
    // windows in one sum.
    classes = {};
    pipelines.clear();
    start_tsc = tsc;
    start_ns = ns;
    // Saved for the next report's differences. These inputs must not fall between reports: if one
    // were set back to zero, the unsigned subtraction would wrap to a huge value.
    start_back_idle = in.back_idle_cycles;
    start_dispatch_cycles = in.dispatch_cycles;
    start_dispatch_count = in.dispatch_count;
    return lines;
}

std::optional<std::string> SlowTextures::Note(const SlowTexture& d) {
    // Exactly 175,000 cycles is not yet slow. Returning before the map is touched keeps entries
    // for slow shaders alone.
    if (d.tex_cycles <= kSlowTexCycles) {
        return std::nullopt;
    }
    // The count goes on rising past the limit and is never reset, so a shader's sixth and later
    // slow draws stay silent for the life of the object.
    if (++reports[d.fs_hash] > kSlowTexLines) {
        return std::nullopt;
    }
    return fmt::format("DrawCostSlowTex: fs_{:08x} tex={} cyc first_pass={} find_texture={} "
                       "transit={} | slowest image {:#x} {}x{}x{} fmt={} depth={} tiled={} "
                       "layout_before={} cyc={}",
                       static_cast<u32>(d.fs_hash), d.tex_cycles, d.first_pass, d.find_texture,
                       d.transit, d.image_address, d.width, d.height, d.depth, d.format,
                       d.depth_image, d.tiled, d.layout_before, d.image_cycles);
}

std::vector<std::string> DispatchCostCensus::Note(const DispatchSample& d, u64 tsc, u64 ns,
                                                  bool build) {
    // The totals come first so that they include dispatches with a null pipeline, which return
    // below without entering the window. They are not reset with the window.
    total_cycles += d.cycles;
    ++total_count;
    if (d.pipeline == nullptr) {
        return {};
    }
    if (!started) {
        started = true;
        start_tsc = tsc;
        start_ns = ns;
    }
    Entry& e = pipelines[d.pipeline];
    ++e.n;
    e.cycles += d.cycles;
    e.buffer_cycles += d.buffer_cycles;
    e.texture_cycles += d.texture_cycles;
    e.cs_hash = d.cs_hash;
    e.buffers = d.buffers;
    e.images = d.images;
    // The mask works as a remainder because kDispatchWindow is a power of two: 262,144 & 262,143
    // is 0, while the smaller counts from 1 up leave a bit set.
    if ((++window & (kDispatchWindow - 1)) != 0) {
        return {};
    }
    std::vector<std::string> lines;
    if (build) {
        const double wall = static_cast<double>(ns - start_ns);
        const u64 ticks = std::max<u64>(tsc - start_tsc, 1);
        const double npc = wall / static_cast<double>(ticks);
        u64 total = 0;
        std::vector<const Entry*> sorted;
        sorted.reserve(pipelines.size());
        for (const auto& [pipeline, entry] : pipelines) {
            total += entry.cycles;
            sorted.push_back(&entry);
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const Entry* a, const Entry* b) { return a->cycles > b->cycles; });
        const double t = static_cast<double>(total);
        lines.push_back(fmt::format("DispatchCost: window {:.0f} ms, {} dispatches, {:.1f}% of "
                                    "wall, {:.0f} ns each",
                                    wall / 1e6, window, DrawCostRatio(t * 100.0 * npc, wall),
                                    DrawCostRatio(npc * t, static_cast<double>(window))));
        for (size_t r = 0; r < std::min(sorted.size(), kTopDispatchPipelines); ++r) {
            const Entry& x = *sorted[r];
            const double n = static_cast<double>(x.n);
            const auto per = [&](u64 cycles) {
                return DrawCostRatio(static_cast<double>(cycles) * npc, n);
            };
            // The "other" figure is what buffers and textures leave of the total, clamped so that
            // the unsigned subtraction cannot wrap: 100 cycles with 70 and 40 give 100 - min(100,
            // 110) = 0.
            lines.push_back(fmt::format(
                "DispatchCost: #{} cs_{:08x} n={} share={:.1f}% ns/disp={:.0f} buf={:.0f} "
                "tex={:.0f} other={:.0f} buffers={} images={}",
                r, static_cast<u32>(x.cs_hash), x.n,
                DrawCostRatio(static_cast<double>(x.cycles) * 100.0, t), per(x.cycles),
                per(x.buffer_cycles), per(x.texture_cycles),
                per(x.cycles - std::min(x.cycles, x.buffer_cycles + x.texture_cycles)), x.buffers,
                x.images));
        }
    }
    // Cleared even when nothing was built, and together with the count, since the headline divides
    // the map's cycles by it.
    pipelines.clear();
    window = 0;
    start_tsc = tsc;
    start_ns = ns;
    return lines;
}

// Built at the thread's first call and destroyed when the thread ends, so the reference must not
// outlive the thread or be handed to another one.
DrawCostCensus& ThreadDraw() {
    thread_local DrawCostCensus census;
    return census;
}

SlowTextures& ThreadSlowTextures() {
    thread_local SlowTextures slow;
    return slow;
}

DispatchCostCensus& ThreadDispatch() {
    thread_local DispatchCostCensus census;
    return census;
}

// There is one accumulator per thread, not per draw, so cycles that are not read and zeroed carry
// over into the thread's next draw or dispatch.
BindingCycles& ThreadBinding() {
    thread_local BindingCycles cycles;
    return cycles;
}

} // namespace Vulkan::DrawCost
