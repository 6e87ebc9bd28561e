/*
 * Formats command-processor diagnostics and parses the switches that tune them. The formatters
 * build text from counters their callers own, while the timestamp and occlusion logs keep state
 * between calls to limit their output. Those logs return an empty string when no line is due, so a
 * caller must test for that before logging. The "From" functions turn switch text into a bounded
 * value and keep no state.
 */
#include "video_core/amdgpu/diagnostics/cp_diagnostics.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"

namespace AmdGpu {

std::string HexList(std::span<const u64> values) {
    std::string out;
    const std::size_t count = std::min(values.size(), kHexListLimit);
    for (std::size_t i = 0; i < count; ++i) {
        fmt::format_to(std::back_inserter(out), " {:x}", values[i]);
    }
    return out;
}

std::string RegisterScanTop(const std::array<u64, 256>& counts) {
    std::array<u32, 256> order;
    std::iota(order.begin(), order.end(), 0u);
    // Sorts opcode numbers, not counts, so each count keeps its opcode. The stable sort puts the
    // lower opcode first on a tie.
    std::stable_sort(order.begin(), order.end(),
                     [&](u32 a, u32 b) { return counts[a] > counts[b]; });
    std::string out;
    // The order is descending, so the first zero count ends the list: nothing after it was seen.
    for (std::size_t i = 0; i < 6 && counts[order[i]] != 0; ++i) {
        fmt::format_to(std::back_inserter(out), " op{:#04x}={}", order[i], counts[order[i]]);
    }
    return out;
}

std::array<std::string, 2> DispatchSyncLines(bool compute, const DispatchSyncCounters& c) {
    std::array<std::string, 2> lines;
    lines[0] = fmt::format(
        "DispatchSync: queue={} dispatches={} back_to_back={} first={} with_sync: cs_flush={} "
        "cache_flush={} ev_other={} acquire={} release={} wait_reg={} dma={} write_data={} "
        "eop_eos={} draw={}",
        compute ? "asc" : "gfx", c.dispatches, c.back_to_back, c.first, c.cs_flush, c.cache_flush,
        c.ev_other, c.acquire, c.release, c.wait_reg, c.dma, c.write_data, c.eop_eos, c.draw);
    std::string pairs;
    for (std::size_t type = 0; type < c.event_types.size(); ++type) {
        if (c.event_types[type] != 0) {
            fmt::format_to(std::back_inserter(pairs), " {}:{}", type, c.event_types[type]);
        }
    }
    lines[1] = "DispatchSync: event types (type:count)" + pairs;
    return lines;
}

u32 LeanSplitAnyFrom(const char* text) {
    const int value = Common::Switch::Number(text, 0);
    // Clamped before the cast, so a negative number becomes 0 instead of a huge unsigned value,
    // and 70000 becomes 65536.
    return static_cast<u32>(std::clamp(value, 0, 65536));
}

u32 OcclusionScaleFrom(const char* text) {
    const int value = Common::Switch::Number(text, 0);
    // Anything below 2, negatives included, means a scale of 1, so the result is never 0.
    return value < 2 ? 1u : static_cast<u32>(value);
}

u32 OcclusionTraceFrom(const char* text) {
    const int value = Common::Switch::Number(text, 0);
    // 1 acts as a plain "on" and selects 3000; other positive numbers are taken as they are, and
    // negatives give 0.
    if (value == 1) {
        return 3000;
    }
    return static_cast<u32>(std::max(value, 0));
}

u32 LeanSplitAny() {
    static const u32 value = LeanSplitAnyFrom(Common::Switch::Env("ORVANE_LEAN_SPLIT_ANY"));
    return value;
}

std::string GpuTimestampStats::Note(u64 address, u64 value, std::string_view kind) {
    const u64 n = count++;
    // Updated on quiet calls too, so a printed delta is against the call just before it, not
    // against the last printed line.
    const u64 before = std::exchange(previous, value);
    // Prints calls 0 to 399, then only multiples of 4096.
    if (n >= 400 && n % 4096 != 0) {
        return {};
    }
    // The unsigned difference is read as signed, so a value that steps back from 150 to 100 prints
    // -50.
    return fmt::format("GpuTimestamp: n={} kind={} addr={:#x} value={} delta_prev={}", n, kind,
                       address, value, static_cast<s64>(value - before));
}

void NoteGpuTimestamp(u64 address, u64 value, std::string_view kind) {
    static const bool enabled =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_GPU_TIMESTAMP_STATS"));
    if (!enabled) [[likely]] {
        return;
    }
    static GpuTimestampStats stats;
    const std::string line = stats.Note(address, value, kind);
    if (!line.empty()) {
        LOG_INFO(Render, "{}", line);
    }
}

std::string OcclusionStandInLog::NoteOtherEvent(u32 type, u32 index, u64 frame) {
    // Index 1 qualifies with any type, and the two listed types with any index. Events that do not
    // qualify leave the line budget untouched.
    if ((index != 1 && type != 0x38 && type != 0x3A) || others >= kOtherEvents) {
        return {};
    }
    ++others;
    return fmt::format("OcclusionQ: other event type={} index={} frame={}", type, index, frame);
}

std::array<std::string, 2> OcclusionStandInLog::NoteDump(u64 address, u64 had, u64 next,
                                                         u64 counter, u64 frame, u32 mode) {
    std::array<std::string, 2> lines;
    ++total;
    // Bit 3 tells the two 8-byte halves of a 16-byte block apart: 0x1000 gives 0 and 0x1008 gives
    // 1.
    const u32 end = (address >> 3) & 1;
    if (total <= kDumpLines) {
        lines[0] = fmt::format(
            "OcclusionQ: dump #{} addr={:#x} slot={} had={:#x} next={:#x} counter={:#x} frame={}",
            total, address, end, had, next, counter, frame);
    }
    // A window starts at its first dump, not at the end of the last one, so idle frames in between
    // do not lower the dumps-per-frame figure.
    if (!window_open) {
        window_open = true;
        window_frame = frame;
    }
    ++window_dumps;
    window_ends += end;
    distinct.insert(address);
    if (window_dumps >= kWindowDumps) {
        const u64 frames = frame - window_frame;
        lines[1] = fmt::format(
            "OcclusionQ: dumps={} frames={} dumps/frame={:.1f} "
            "distinct_addrs={} slot1_share={:.1f}% fake_mode={} total={}",
            window_dumps, frames,
            static_cast<double>(window_dumps) / static_cast<double>(std::max<u64>(frames, 1)),
            distinct.size(),
            100.0 * static_cast<double>(window_ends) / static_cast<double>(window_dumps), mode,
            total);
        // The address set's nodes are freed, not kept for the next window.
        std::unordered_set<u64>{}.swap(distinct);
        // Only the window's state restarts; total runs on, so the per-dump lines do not come back
        // after the first kDumpLines.
        window_dumps = 0;
        window_ends = 0;
        window_open = false;
    }
    return lines;
}

} // namespace AmdGpu
