// The lean parsers' own accounts that the lean statistics window reads and
// clears: the tick and event accounts and the indexes of the refusal counts
// (`g_lean_fault_stats`, lean_faults.h). The parsers add to them.
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace AmdGpu {

// Tick and event accounts of the lean parsers (see `Parser::FlushPhases`).
inline std::array<std::atomic<u64>, 40> g_lean_phase{};

namespace Lean {

// Indexes of `g_lean_fault_stats.counts` (the read kinds add 1 for the
// unmapped counter).
inline constexpr u32 kReadWalker = 0;       // 6 GPU-held, 7 unmapped
inline constexpr u32 kReadVertexBuffer = 2; // 8 GPU-held, 9 unmapped
inline constexpr u32 kReadShader = 6;       // 12 GPU-held, 13 unmapped
inline constexpr u32 kFaultWalkerRefused = 10;
inline constexpr u32 kFaultWalkerStore = 11;
inline constexpr u32 kFaultLookups = 14;
inline constexpr u32 kFaultMissReasons = 16;

} // namespace Lean

} // namespace AmdGpu
