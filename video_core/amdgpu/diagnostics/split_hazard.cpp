/*
 * Keeps a map from page number to the draw count at the page's newest write, and sorts each later
 * lookup that finds a stamp by its age in draws. Writes fill the map through one path and draws
 * query it through the other, with the free functions putting both under one mutex. Periodically
 * the draw path hands back a summary line and starts new window counters.
 */
#include "video_core/amdgpu/diagnostics/split_hazard.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"

namespace AmdGpu::SplitHazard {

void Map::NoteWrite(u64 address, u64 length, u64 draw) {
    if (length == 0) {
        return;
    }
    ++writes;
    bytes += length;
    const u64 first = address / kPageBytes;
    // A range running past the top of the address space is clamped rather than wrapped: address
    // 0xFFFF'FFFF'FFFF'F000 with length 0x2000 ends at the last byte and stamps one page.
    const u64 last_address = length - 1 > ~address ? ~u64{0} : address + length - 1;
    const u64 last = last_address / kPageBytes;
    const u64 pages = last - first + 1;
    if (pages > kMaxPagesPerWrite) {
        ++truncated;
    }
    const u64 stamped = std::min(pages, kMaxPagesPerWrite);
    for (u64 page = first; page < first + stamped; ++page) {
        stamps[page] = draw;
    }
}

s64 Map::StampOf(u64 address) const {
    const auto it = stamps.find(address / kPageBytes);
    return it == stamps.end() ? -1 : static_cast<s64>(it->second);
}

void Map::CheckPage(u64 address, u64 draw) {
    ++pages_checked;
    const auto it = stamps.find(address / kPageBytes);
    if (it == stamps.end()) {
        return;
    }
    // A draw raises the counter before looking up, so a write made after draw 7 carries 7 and draw
    // 8 finds it 1 back, in the first bucket.
    const u64 back = draw - it->second;
    const std::size_t bucket = back <= 1 ? 0 : back <= 8 ? 1 : back <= 64 ? 2 : back <= 512 ? 3 : 4;
    ++hits[bucket];
}

std::optional<std::string> Map::NoteDraw(const u32* ps, const u32* vs) {
    const u64 draw = ++draws;
    for (const u32* program : {ps, vs}) {
        const u64 code = (u64{program[0]} << 8) & 0xFF'FFFF'FF00ull;
        if (code >= kWindowBegin && code < kWindowEnd) {
            CheckPage(code, draw);
        }
        const u32* user_data = program + 4;
        // Pairs overlap, so a pointer is found at odd or even registers alike, and one page can
        // count several times per draw.
        for (u32 i = 0; i + 1 < 16; ++i) {
            const u32 high = user_data[i + 1];
            if (high >= 1 && high <= 9) {
                CheckPage(u64{high} << 32 | user_data[i], draw);
            }
        }
    }
    if (draw % kLineEvery != 0) {
        return std::nullopt;
    }
    u64 hit_total = 0;
    for (const u64 count : hits) {
        hit_total += count;
    }
    std::string line = fmt::format(
        "SPLIT_HAZARD: draws {} cp_writes {} ({} KB) pointer/code pages checked {} "
        "written-by-CP hits {} (draws back <=1 {}, <=8 {}, <=64 {}, <=512 {}, older {})",
        draw, writes, bytes / 1024, pages_checked, hit_total, hits[0], hits[1], hits[2], hits[3],
        hits[4]);
    // The stamps outlive the window, so later hits can still refer to writes from before this
    // line.
    writes = 0;
    bytes = 0;
    pages_checked = 0;
    hits = {};
    if (stamps.size() > kMaxPages) {
        stamps.clear();
    }
    return line;
}

namespace {

std::mutex& GlobalLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

bool Enabled() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_SPLIT_HAZARD_STATS"));
    return on;
}

u64& DrawNumber() {
    return Global().draws;
}

Map& Global() {
    static Map map;
    return map;
}

void NoteWrite(u64 address, u64 length) {
    const std::scoped_lock lock{GlobalLock()};
    Map& map = Global();
    map.NoteWrite(address, length, map.draws);
}

u64 DrawsNoted() {
    const std::scoped_lock lock{GlobalLock()};
    return Global().draws;
}

void NoteDraw(const u32* ps, const u32* vs) {
    if (!Enabled()) {
        return;
    }
    std::optional<std::string> line;
    {
        const std::scoped_lock lock{GlobalLock()};
        line = Global().NoteDraw(ps, vs);
    }
    // Logging waits until the lock is released, so it does not hold up writers.
    if (line) {
        LOG_INFO(Render, "{}", *line);
    }
}

} // namespace AmdGpu::SplitHazard
