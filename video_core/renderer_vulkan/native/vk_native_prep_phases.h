// The time member preparation takes when a run opens, by phase, in
// time-stamp-counter cycles: what the "NativePrep" and ring statistics
// lines print beside their counts. The host-written preparation
// (NativePrepare) reads the front ring and checks each member (compute),
// merges their ranges into spans (merge), synchronises the spans (sync)
// and builds the records (final); the ring preparation (NativeRingPrepare)
// checks the opener and reads the union (check), builds the native table
// (table), places the members (members) and synchronises the spans (sync).
// Filled on the thread that executes the rasterizer's draws.
#pragma once

#include <array>

#include "common/types.h"

namespace Vulkan {

struct NativePrepPhases {
    enum Prep : u32 { kPrepCompute = 0, kPrepMerge, kPrepSync, kPrepFinal, kPrepPhases };
    enum Ring : u32 { kRingCheck = 0, kRingTable, kRingMembers, kRingSync, kRingPhases };
    u64 prep_timed{}; // preparations that reached the compute phase
    std::array<u64, kPrepPhases> prep_cycles{};
    u64 ring_timed{}; // ring preparations (every try)
    std::array<u64, kRingPhases> ring_cycles{};
    // The buffer range cache's answers (both preparations).
    u64 range_memo_hits{};
    u64 range_entry_hits{};
    u64 range_lookups{};
};

} // namespace Vulkan
