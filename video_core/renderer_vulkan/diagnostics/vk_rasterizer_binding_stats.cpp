/*
 * Collects binding statistics and formats them as text lines. The Note methods that return a line
 * count one event and give the line only when their counter reaches a multiple of the period,
 * which must not be zero. WindowBind and RegionCensus start afresh after a line, while the two Asc
 * censuses keep running totals. The accessors at the side of each type decide its sharing: a
 * thread_local object is private to its thread, a plain static one serves the whole process and
 * takes no lock here.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_rasterizer_binding_stats.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "video_core/buffer_cache/cache/buffer.h"

namespace Vulkan::BindStats {

// Tokens are appended with a leading space, so one trace can hold many. Index 3, formatted, base
// 0x1000 and size 0x40 gives " b3:", then heap or static, then ",fmt@0x1000+0x40".
void AppendRepeatToken(std::string& trace, u32 index, u64 base, u64 size, bool formatted,
                       bool written, bool special) {
    fmt::format_to(std::back_inserter(trace), " b{}:{}{}{}{}@{:#x}+{:#x}", index,
                   InHeapWindow(base) ? "heap" : "static", formatted ? ",fmt" : "",
                   written ? ",wr" : "", special ? ",sp" : "", base, size);
}

std::string& ThreadRepeatTrace() {
    static thread_local std::string trace;
    return trace;
}

void ReadRepeat::Note(u64 now, u32 buffer_id, u64 base, u64 size, u64 epoch) {
    // Repeats are looked for within one tick only. The finished tick's keys are added to distinct
    // here, so those of the current tick are not in the sum yet.
    if (tick != now) {
        distinct += epochs.size();
        epochs.clear();
        tick = now;
    }
    // Buffer, base and size are folded into one number, so a match means equal keys and not a
    // comparison of the three values.
    const u64 key = (size << 20) ^ buffer_id ^ (base * 0x9e3779b97f4a7c15ull);
    ++lookups;
    const auto [it, inserted] = epochs.try_emplace(key, epoch);
    if (inserted) {
        return;
    }
    ++repeats;
    if (it->second == epoch) {
        ++clean_repeats;
    } else {
        // Storing the new epoch makes the next repeat compare with the latest read. Epochs 5, 5,
        // 6, 6 for one key give three repeats, two of them clean.
        it->second = epoch;
    }
}

ReadRepeat& ThreadReadRepeat() {
    static thread_local ReadRepeat repeat;
    return repeat;
}

GiantViews& Giants() {
    static GiantViews giants;
    return giants;
}

std::optional<std::string> WindowBind::Note(u64 d, u64 uploaded, bool recorded_commands,
                                            u64 period) {
    ++binds;
    cycles += d;
    max_cycles = std::max(max_cycles, d);
    if (uploaded != 0) {
        ++uploading;
        uploaded_bytes += uploaded;
        uploading_cycles += d;
    }
    recorded += recorded_commands ? 1 : 0;
    if (binds % period != 0) {
        return std::nullopt;
    }
    const double each = static_cast<double>(cycles) / static_cast<double>(binds);
    // Uploading binds are averaged separately. With binds of 100, 100, 100 and 500 cycles, the
    // last uploading 2048 bytes, the line shows 200 cycles each, and 500 cycles and 2 KB for the
    // uploading one.
    const double up_each =
        uploading != 0 ? static_cast<double>(uploading_cycles) / static_cast<double>(uploading)
                       : 0.0;
    const double up_kb = uploading != 0 ? static_cast<double>(uploaded_bytes) / 1024.0 /
                                              static_cast<double>(uploading)
                                        : 0.0;
    std::string line =
        fmt::format("WindowBind: {} binds, {:.0f} cycles each (max {}); uploading binds {} ({:.0f} "
                    "cycles each, {:.0f} KB each); binds that recorded commands {}",
                    binds, each, max_cycles, uploading, up_each, up_kb, recorded);
    *this = {};
    return line;
}

WindowBind& Window() {
    static WindowBind window;
    return window;
}

std::optional<std::string> RegionCensus::Note(const Binding& binding, u64 tsc, u64 ns, u64 period) {
    // The first buffer binding sets the window's start, since a zero start would make the first
    // window span the clocks' whole past.
    if (!started) {
        started = true;
        start_tsc = tsc;
        start_ns = ns;
    }
    // A region covers 16 MiB: base 0x212345678 falls into region 0x212. The mask keeps 16 bits of
    // the region number.
    Stats& stats = regions[static_cast<u32>((binding.base >> 24) & 0xFFFF)];
    ++stats.bindings;
    stats.cycles += binding.cycles;
    stats.uploading += binding.uploading ? 1 : 0;
    stats.formatted += binding.formatted ? 1 : 0;
    stats.written += binding.written ? 1 : 0;
    stats.bytes += binding.bytes;
    // Only buffer bindings advance the period; images are counted along but never cause a line.
    if (++buffer_bindings % period != 0) {
        return std::nullopt;
    }
    std::string line = Line(tsc, ns);
    regions.clear();
    buffer_bindings = 0;
    image_bindings = 0;
    start_tsc = tsc;
    start_ns = ns;
    return line;
}

void RegionCensus::NoteImage(u64 address) {
    // Below 2^40 this gives the same region number as the masked form used for buffers, so both
    // kinds share an entry.
    ++regions[static_cast<u32>(address >> 24)].images;
    ++image_bindings;
}

std::string RegionCensus::Line(u64 tsc, u64 ns) const {
    const double wall = static_cast<double>(ns - start_ns);
    const u64 elapsed = tsc - start_tsc;
    const double ns_per_cycle = wall / static_cast<double>(elapsed == 0 ? 1 : elapsed);
    std::vector<std::pair<u32, Stats>> sorted(regions.begin(), regions.end());
    // Adding the image count to the cycles lets regions with images only take part in the ranking,
    // although they have no cycles.
    std::ranges::sort(sorted, [](const auto& a, const auto& b) {
        return a.second.cycles + a.second.images > b.second.cycles + b.second.images;
    });
    u64 total = 0;
    for (const auto& [region, stats] : sorted) {
        total += stats.cycles;
    }
    // Regions seen only through images have zero buffer bindings, so their averages come out as 0
    // and not as a division by zero.
    const auto ratio = [](double part, u64 whole) {
        return whole == 0 ? 0.0 : part / static_cast<double>(whole);
    };
    std::string entries;
    // The list is cut to the most expensive regions, but the totals and the region count in the
    // line still cover all of them.
    for (size_t i = 0; i < std::min(kMaxListed, sorted.size()); ++i) {
        const auto& [region, s] = sorted[i];
        fmt::format_to(
            std::back_inserter(entries),
            " | {:#011x}: buf n={} {:.0f}ns {:.1f}%cyc up={:.1f}% fmt={:.0f}% wr={:.0f}% "
            "avgKB={:.0f} img={}",
            u64{region} << 24, s.bindings,
            ratio(static_cast<double>(s.cycles) * ns_per_cycle, s.bindings),
            ratio(static_cast<double>(s.cycles) * 100.0, total),
            ratio(static_cast<double>(s.uploading) * 100.0, s.bindings),
            ratio(static_cast<double>(s.formatted) * 100.0, s.bindings),
            ratio(static_cast<double>(s.written) * 100.0, s.bindings),
            ratio(static_cast<double>(s.bytes) / 1024.0, s.bindings), s.images);
    }
    return fmt::format("BindRegionCensus: window {:.0f} ms, {} graphics buffer bindings ({:.0f} ns "
                       "total each), {} image bindings, {} regions:{}",
                       wall / 1e6, buffer_bindings,
                       ratio(static_cast<double>(total) * ns_per_cycle, buffer_bindings),
                       image_bindings, regions.size(), entries);
}

RegionCensus& Regions() {
    static RegionCensus census;
    return census;
}

DrawCost& ThreadDrawCost() {
    static thread_local DrawCost cost;
    return cost;
}

std::unordered_set<u32>& StaticKeyHeapBuffers() {
    static thread_local std::unordered_set<u32> buffers;
    return buffers;
}

// A negative answer means no log, zero a log without overlap, and a positive one a log with
// overlap. Answers -1, 0 and 1 give three waits, two with a log and one without overlap.
std::optional<std::string> AscI2Census::Note(int answer, u64 period) {
    ++flushed_waits;
    with_log += answer >= 0 ? 1 : 0;
    no_range_overlap += answer == 0 ? 1 : 0;
    if (flushed_waits % period != 0) {
        return std::nullopt;
    }
    return fmt::format("AscI2Census: flushed_waits={} with_log={} no_range_overlap={}",
                       flushed_waits, with_log, no_range_overlap);
}

std::optional<std::string> AscI2Census::NoteWait(const VideoCore::Buffer& buffer, u64 tick,
                                                 u64 base, u64 size, bool last_use_pair,
                                                 u64 period) {
    return Note(buffer.GfxConflict(tick, base, size, last_use_pair), period);
}

AscI2Census& AscI2() {
    static AscI2Census census;
    return census;
}

std::optional<std::string> AscRangeShadow::Note(bool open, u8 kind, u64 detail, u64 period) {
    ++candidates;
    per_buffer_open_conflicts += open ? 1 : 0;
    // Kind 0 stands for no range conflict and is left out of the kind and key tables. Other kinds
    // index the kinds array and must lie within its size.
    if (kind != 0) {
        ++range_open_conflicts;
        ++kinds[kind];
        // The kind occupies the top 8 bits, so detail has to fit in the lower 56 for the line to
        // separate them again. Kind 3 with detail 0x1f is printed as "k3:0000001f".
        ++keys[(u64{kind} << 56) ^ detail];
    }
    if (candidates % period != 0) {
        return std::nullopt;
    }
    std::string kind_text;
    for (u32 k = 0; k < kinds.size(); ++k) {
        if (kinds[k] != 0) {
            fmt::format_to(std::back_inserter(kind_text), " k{}={}", k, kinds[k]);
        }
    }
    std::vector<std::pair<u64, u64>> top{keys.begin(), keys.end()};
    const size_t listed = std::min(top.size(), kTopKeys);
    // Only the listed front part needs sorting. Keys with equal counts may come out in any order.
    std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(listed), top.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string top_text;
    for (size_t i = 0; i < listed; ++i) {
        fmt::format_to(std::back_inserter(top_text), " k{}:{:08x}={}", top[i].first >> 56,
                       top[i].first & 0x00ffffffffffffffull, top[i].second);
    }
    return fmt::format("AscRangeShadow: candidates={} per_buffer_open_conflicts={} "
                       "range_open_conflicts={} kinds:{} top:{}",
                       candidates, per_buffer_open_conflicts, range_open_conflicts, kind_text,
                       top_text);
}

AscRangeShadow& AscShadow() {
    static AscRangeShadow shadow;
    return shadow;
}

} // namespace Vulkan::BindStats
