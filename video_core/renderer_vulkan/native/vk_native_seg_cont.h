// The segment continuation census of the GPU-direct runs' opens: whether an
// open could have continued the segment of the open before it, and if not,
// what broke it. Each open is summed up by the pipeline's graphics key (F),
// the draw scheduler's dynamic state (D, from eleven group hashes), the
// render targets' bases (R), whether an ordinary draw ran in between (G) and
// the depth target's extent word (I); an open after the first counts its
// break mask (F 1, D 2, R 4, G 8, I 16), "could continue" when the mask is
// 0, and for a D break each group whose hash moved. The "NativeSegCont"
// statistics line prints the counters.
#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

struct DynamicState;
struct NativeStats;

// The dynamic-state groups, in the order of the counters.
enum class NativeDynGroup : u32 {
    Viewport,
    Scissor,
    Depth,
    Bias,
    StencilOps,
    StencilRef,
    StencilMasks,
    CullFace,
    BlendConstants,
    ColourWriteMasks,
    Other,
    Count,
};
inline constexpr u32 kNativeDynGroups = static_cast<u32>(NativeDynGroup::Count);

// 64-bit FNV-1a over `bytes`.
u64 NativeFnv1a(std::span<const u8> bytes);
// The group hashes of a dynamic state: viewports and scissors with their
// counts, then the single states of each group.
std::array<u64, kNativeDynGroups> NativeDynGroupHashes(const DynamicState& state);
// R: the eight colour targets' bases (each with its data format when it has
// one) and the depth target's base.
u64 NativeTargetsHash(const AmdGpu::Regs& regs);

// One open's summary.
struct NativeSegContKey {
    u64 pipeline{};                              // F
    std::array<u64, kNativeDynGroups> dynamic{}; // D's groups
    u64 targets{};                               // R
    u32 depth_extent{};                          // I
};

// The previous open and whether an ordinary draw ran since (G).
struct NativeSegContState {
    bool stored = false;
    bool ordinary_since = false;
    NativeSegContKey previous{};
};

// Counts the open `key` against the previous one (when stored), stores it
// and clears G. Returns the break mask (0 for the first open too).
u32 NativeSegContNote(NativeSegContState& state, const NativeSegContKey& key, NativeStats& stats);

} // namespace Vulkan
