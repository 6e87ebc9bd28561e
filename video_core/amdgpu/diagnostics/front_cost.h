// The front's cost by packet (ORVANE_FRONT_COST): each tick charges the
// time-stamp-counter cycles since the previous tick, less the cycles the
// front spent waiting for the back in between, to the previous tick's tag.
// Tags 0-255 are opcodes, 256 + x the tags x of the other parsers, 510 the
// lean L2 hand-off, 511 the time between top-level DCBs. Every
// 35,000,000,000 cycles (about 10 s at 3.5 GHz) the table is reported and
// cleared. One table per thread; tests drive a table with their own clock.
#pragma once

#include <array>
#include <string>

#include "common/types.h"

namespace AmdGpu {

class FrontCost {
public:
    static constexpr u32 kTags = 512;
    static constexpr u32 kLeanHandOff = 510;
    static constexpr u32 kBetweenDcbs = 511;
    static constexpr u64 kWindowCycles = 35'000'000'000ull;
    static constexpr std::size_t kReported = 18;

    // Charges the interval ending at `now` (front waits totalling
    // `front_wait` so far) to the previous tag and makes `tag` the next
    // one. Returns the report line when this tick closed the window, else
    // an empty string.
    std::string Tick(u32 tag, u64 now, u64 front_wait);

    u64 Cycles(u32 tag) const {
        return tag < kTags ? entries[tag].cycles : 0;
    }
    u64 Count(u32 tag) const {
        return tag < kTags ? entries[tag].count : 0;
    }

    // "op0x10", "c0x05", "L2head" or "between".
    static std::string TagName(u32 tag);

private:
    struct Entry {
        u64 cycles = 0;
        u64 count = 0;
    };
    std::string Report(u64 window_cycles) const;

    std::array<Entry, kTags> entries{};
    bool started = false;
    u64 last_tsc = 0;
    u64 last_wait = 0;
    u32 last_tag = 0;
    u64 window_start = 0;
};

// Ticks the calling thread's table with the TSC and the front's wait total,
// logging the report line (Info, "Render") when a window closes. Callers
// test Core::Switches::front_cost first.
void FrontCostTick(u32 tag);

} // namespace AmdGpu
