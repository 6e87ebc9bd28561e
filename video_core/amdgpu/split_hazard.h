// Split hazard statistics (ORVANE_SPLIT_HAZARD_STATS): the guest writes the
// back makes through DMA, counted, with every 4 KiB page written stamped
// with the draw number current at the write. The back's per-draw hazard
// histogram reads the stamps. Only the thread that owns the split front
// touches the map.
#pragma once

#include <unordered_map>

#include "common/types.h"

namespace AmdGpu::SplitHazard {

class Map {
public:
    static constexpr u64 kPageBytes = 4096;
    // Pages one write stamps at most (256 MiB); a guest length beyond that
    // counts the write and its bytes but stamps only its first pages.
    static constexpr u64 kMaxPagesPerWrite = 65536;

    void NoteWrite(u64 address, u64 length, u64 draw);
    // The draw number of the newest write of the page holding `address`,
    // or -1 when none wrote it.
    s64 StampOf(u64 address) const;

    u64 writes = 0;
    u64 bytes = 0;
    u64 truncated = 0;

private:
    std::unordered_map<u64, u64> stamps;
};

// ORVANE_SPLIT_HAZARD_STATS begins with "1" (read once).
bool Enabled();
// The draw number the stamps take; the back advances it.
u64& DrawNumber();
Map& Global();
// Global().NoteWrite with the current draw number.
void NoteWrite(u64 address, u64 length);

} // namespace AmdGpu::SplitHazard
