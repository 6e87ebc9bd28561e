/*
 * Sums the timings of sampled draws and condenses each full window into one line of means.
 * Generator state and sums are thread-local, so threads need no lock and reach their window ends
 * independently.
 */
#include "common/draw_sample_probe.h"

#include <fmt/format.h>

#include "common/logging/log.h"

namespace Common {

// Every thread walks the same sequence from the same seed; the reference lets Decide store the
// advanced state.
u32& DrawSampleProbe::RandomState() {
    thread_local u32 state = kSeed;
    return state;
}

DrawSampleProbe::ThreadStats& DrawSampleProbe::Stats() {
    thread_local ThreadStats stats;
    return stats;
}

std::optional<std::string> DrawSampleProbe::Finish(ThreadStats& stats, bool build_line) {
    if (!active) {
        return std::nullopt;
    }
    active = false;
    const auto ns = [this](u32 from, u32 to) {
        const auto d = t[to - 1] - t[from - 1];
        const s64 count = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        // A negative difference would wrap to a huge u64, so it counts as zero.
        return count > 0 ? static_cast<u64>(count) : u64{0};
    };
    // Stage k runs from slot 2k+1 to slot 2k+2.
    for (u32 k = 0; k < kStages; ++k) {
        stats.stage_ns[k] += ns(2 * k + 1, 2 * k + 2);
    }
    // Includes the gaps between stages, such as slot 2 to 3.
    stats.span_ns += ns(1, kSlots);
    ++stats.window_count;
    ++stats.total_count;
    if (stats.window_count < kWindow) {
        return std::nullopt;
    }
    // Advances even when no line is built, so logged numbers can skip.
    ++stats.seq;
    std::optional<std::string> line;
    if (build_line) {
        // Divides by 4,096 draws times 1,000 ns: a sum of 8,192,000 gives 2.000. The divisor must
        // change with kWindow.
        const auto us = [](u64 sum) { return static_cast<double>(sum) / 4'096'000.0; };
        const auto& s = stats.stage_ns;
        line = fmt::format(
            "DrawSample seq={} window_count={} total_count={} span={:.3f}us pipeline={:.3f} "
            "prepare={:.3f} bindres={:.3f} buildstate={:.3f} vtxidx={:.3f} descriptors={:.3f} "
            "dynstate={:.3f} scheduler_begin={:.3f} draw={:.3f} reset={:.3f} "
            "steady_clock_mark_overhead_included=true",
            stats.seq, stats.window_count, stats.total_count, us(stats.span_ns), us(s[0]), us(s[1]),
            us(s[2]), us(s[3]), us(s[4]), us(s[5]), us(s[6]), us(s[7]), us(s[8]), us(s[9]));
    }
    stats.window_count = 0;
    stats.span_ns = 0;
    stats.stage_ns = {};
    return line;
}

void DrawSampleProbe::Finish() {
    if (!active) {
        return;
    }
    if (const auto line = Finish(Stats(), Log::ShouldLog(Log::Level::Info))) {
        LOG_INFO(Render_Vulkan, "{}", *line);
    }
}

} // namespace Common
