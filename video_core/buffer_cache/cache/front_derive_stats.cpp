/*
 * Counts what the draws' vertex binding did and formats the counts as log lines, which the callers
 * get back as strings. FrontDeriveWindow reports over time windows and starts its counts afresh
 * after each line, while VertexRepeatStats reports running totals at a fixed number of draws.
 * Neither class takes a lock.
 */
#include "video_core/buffer_cache/cache/front_derive_stats.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace VideoCore {

u64 FrontDeriveWindow::NowNs() const {
    if (now_ns != nullptr) {
        return now_ns();
    }
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// A record counts as shipped when its id differs from the one before: ids 5, 5, 7 give two. The
// remembered id starts at 0, so a first record with id 0 is not counted.
std::optional<std::string> FrontDeriveWindow::NoteDraw(int mode, u64 record_bytes, u64 id) {
    bytes += record_bytes;
    ++draws;
    if (id != previous_id) {
        ++shipped;
    }
    previous_id = id;
    ++calls;
    // Reads the clock at one call in 4096 to keep the per-draw cost low, so a window closes at the
    // first such call after its ten seconds.
    if (calls % kCheckEvery != 0) {
        return std::nullopt;
    }
    const u64 now = NowNs();
    // The first check just starts the clock; the draws counted before it stay in the first line.
    if (window_start == 0) {
        window_start = now;
        return std::nullopt;
    }
    if (now - window_start < kWindowNs) {
        return std::nullopt;
    }
    std::string line = Line(mode, now);
    Restart(now);
    return line;
}

std::string FrontDeriveWindow::FinalLine(int mode) {
    if (draws == 0) {
        return {};
    }
    const u64 now = NowNs();
    // No check has started a window yet, so the line shows a length of 0.0 s.
    if (window_start == 0) {
        window_start = now;
    }
    std::string line = Line(mode, now);
    Restart(now);
    return line;
}

std::string FrontDeriveWindow::Line(int mode, u64 now) const {
    const double per_draw =
        static_cast<double>(bytes) / static_cast<double>(std::max<u64>(draws, 1));
    const double seconds = static_cast<double>(now - window_start) / 1e9;
    return fmt::format("FrontDerive: mode={} draws={} shipped={} reused={} verify_checks={} "
                       "mismatches={} mismatches_total={} block_bytes_per_draw={:.0f} "
                       "window_s={:.1f}",
                       mode, draws, shipped, reused, verify_checks, mismatches, mismatches_total,
                       per_draw, seconds);
}

// The mismatch total, the call count and the previous id live on across windows.
void FrontDeriveWindow::Restart(u64 now) {
    draws = 0;
    shipped = 0;
    reused = 0;
    verify_checks = 0;
    mismatches = 0;
    bytes = 0;
    window_start = now;
}

std::string FrontDeriveMismatchText(std::string_view check, u32 index, u32 front_attributes,
                                    u32 front_ranges, u64 front_id, u32 back_attributes,
                                    u32 back_ranges) {
    return fmt::format("FrontDerive mismatch: {} {} (front block: {} attributes, {} ranges, "
                       "desc_id {}; back derivation: {} attributes, {} ranges)",
                       check, index, front_attributes, front_ranges, front_id, back_attributes,
                       back_ranges);
}

// Compares each draw's ranges, in order, with those of the draw before. A draw without ranges
// still replaces the remembered set, so the next draw with ranges counts as different.
std::optional<std::string> VertexRepeatStats::Note(std::span<const Range> ranges) {
    // Ranges beyond the 32 that fit are neither compared nor counted.
    const u32 count = static_cast<u32>(std::min<std::size_t>(ranges.size(), previous.size()));
    ++draws;
    if (count != 0) {
        ++with_ranges;
        bool equal = count == previous_count;
        for (u32 i = 0; equal && i < count; ++i) {
            equal = ranges[i].start == previous[i].start && ranges[i].end == previous[i].end;
        }
        same += equal ? 1 : 0;
    }
    total_ranges += count;
    std::copy_n(ranges.begin(), count, previous.begin());
    previous_count = count;
    if (draws % kLogEvery != 0) {
        return std::nullopt;
    }
    return Line();
}

std::string VertexRepeatStats::Line() const {
    if (draws == 0) {
        return {};
    }
    // The share is taken of the draws that had ranges; the floor of 1 avoids a division by zero.
    const double percent =
        static_cast<double>(same) * 100.0 / static_cast<double>(std::max<u64>(with_ranges, 1));
    const double per_draw = static_cast<double>(total_ranges) / static_cast<double>(draws);
    return fmt::format("VB_REPEAT_STATS: draws {} with_ranges {} same_as_previous {} ({:.1f}%) "
                       "ranges/draw {:.2f}",
                       draws, with_ranges, same, percent, per_draw);
}

} // namespace VideoCore
