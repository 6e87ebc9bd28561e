/*
 * Keeps one process-wide map from page number to draw number, where a later write replaces a
 * page's stamp. The free NoteWrite reads DrawNumber() at the call, so the counter must be advanced
 * before a draw's writes.
 */
#include "video_core/amdgpu/split_hazard.h"

#include <algorithm>

#include "common/switches.h"

namespace AmdGpu::SplitHazard {

void Map::NoteWrite(u64 address, u64 length, u64 draw) {
    if (length == 0) {
        return;
    }
    ++writes;
    bytes += length;
    const u64 first = address / kPageBytes;
    // Clamps a range that would wrap: address 0xFFFFFFFFFFFFF000 with length 0x2000 has 0x1FFF >
    // 0xFFF, so it ends at the last address and covers one page.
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
    // -1 keeps an unstamped page distinct from one stamped by draw 0.
    return it == stamps.end() ? -1 : static_cast<s64>(it->second);
}

bool Enabled() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_SPLIT_HAZARD_STATS"));
    return on;
}

u64& DrawNumber() {
    static u64 number = 0;
    return number;
}

Map& Global() {
    static Map map;
    return map;
}

void NoteWrite(u64 address, u64 length) {
    Global().NoteWrite(address, length, DrawNumber());
}

} // namespace AmdGpu::SplitHazard
