// Split hazard statistics (ORVANE_SPLIT_HAZARD_STATS): the guest writes the
// command processor makes (the back's DMA), counted, with every 4 KiB page
// written stamped with the draw number current at the write; and, per
// draw, the pages of the draw's two programs and of the pointers in their
// user data looked up in those stamps: a hit says the command processor
// wrote code or data the draw reads, and how many draws before. The draw
// notes come from the split front (or the direct draw), the write notes
// from the back: the process-wide map is used under its own lock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/types.h"

namespace AmdGpu::SplitHazard {

class Map {
public:
    static constexpr u64 kPageBytes = 4096;
    // Pages one write stamps at most (256 MiB); a guest length beyond that
    // counts the write and its bytes but stamps only its first pages.
    static constexpr u64 kMaxPagesPerWrite = 65536;
    // The window of guest addresses the draw notes look at.
    static constexpr u64 kWindowBegin = 0x1'0000'0000ull;
    static constexpr u64 kWindowEnd = 0xA'0000'0000ull;
    // A line every 2^19 draws; a map above 2^20 pages is emptied then.
    static constexpr u64 kLineEvery = u64{1} << 19;
    static constexpr u64 kMaxPages = u64{1} << 20;
    // Words of a stage's program registers a draw note reads: PGM_LO,
    // PGM_HI, RSRC1, RSRC2 and the sixteen user-data registers.
    static constexpr u32 kStageWords = 20;

    void NoteWrite(u64 address, u64 length, u64 draw);
    // The draw number of the newest write of the page holding `address`,
    // or -1 when none wrote it.
    s64 StampOf(u64 address) const;
    // One draw: `ps` and `vs` point at the kStageWords registers from
    // SPI_SHADER_PGM_LO_PS and SPI_SHADER_PGM_LO_VS. Counts the draw (its
    // number is the one later writes stamp) and the hits of its pages by
    // how many draws back they were written; every 2^19th draw returns the
    // "SPLIT_HAZARD" line and restarts the window's counters.
    std::optional<std::string> NoteDraw(const u32* ps, const u32* vs);
    std::size_t Pages() const {
        return stamps.size();
    }

    u64 writes = 0;
    u64 bytes = 0;
    u64 truncated = 0;
    // The draw counter (never reset) and the window's counters: pages
    // checked and hits by age (<=1, <=8, <=64, <=512, older).
    u64 draws = 0;
    u64 pages_checked = 0;
    std::array<u64, 5> hits{};

private:
    void CheckPage(u64 address, u64 draw);

    std::unordered_map<u64, u64> stamps;
};

// ORVANE_SPLIT_HAZARD_STATS begins with "1" (read once).
bool Enabled();
// The draw number the stamps take (the global map's draw counter).
u64& DrawNumber();
Map& Global();
// Global().NoteWrite with the current draw number, under the map's lock.
void NoteWrite(u64 address, u64 length);
// Global().NoteDraw under the map's lock, its line logged at Info; nothing
// while the statistics are off.
void NoteDraw(const u32* ps, const u32* vs);
// The global map's draw counter, read under its lock.
u64 DrawsNoted();

} // namespace AmdGpu::SplitHazard
