// The dynamic state of a draw from the GPU context registers: viewports and
// scissors, depth, depth bounds, depth bias and stencil, primitive restart,
// rasterizer discard, culling, front face, line width, blend constants,
// colour write masks and the attachment feedback loop. Every setter stores
// a value into the tracked `Vulkan::DynamicState` only when it differs from
// the tracked one (floats by value, so a NaN always counts as changed) and
// marks only that state dirty; the scheduler's commit records the dirty
// states. The rules are free functions over the register file and a few
// device facts, so tests run them without a device; the rasterizer calls
// them on its scheduler's tracked state.
#pragma once

#include <array>
#include <string>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan::DynamicRules {

// Register offsets (dword index into AmdGpu::Regs) the rules read.
namespace Reg {
inline constexpr u32 DbRenderControl = 0xA000;
inline constexpr u32 DbDepthBoundsMin = 0xA008;
inline constexpr u32 DbDepthBoundsMax = 0xA009;
inline constexpr u32 PaScScreenScissorTl = 0xA00C;
inline constexpr u32 PaScScreenScissorBr = 0xA00D;
inline constexpr u32 DbZInfo = 0xA010;
inline constexpr u32 DbStencilInfo = 0xA011;
inline constexpr u32 DbZReadBase = 0xA012;
inline constexpr u32 DbStencilReadBase = 0xA013;
inline constexpr u32 PaScWindowOffset = 0xA080;
inline constexpr u32 PaScWindowScissorTl = 0xA081;
inline constexpr u32 PaScWindowScissorBr = 0xA082;
inline constexpr u32 PaScGenericScissorTl = 0xA090;
inline constexpr u32 PaScGenericScissorBr = 0xA091;
inline constexpr u32 PaScVportScissor0Tl = 0xA094; // two registers per viewport
inline constexpr u32 VgtMultiPrimIbResetIndx = 0xA103;
inline constexpr u32 CbBlendRed = 0xA105; // red, green, blue, alpha
inline constexpr u32 DbStencilControl = 0xA10B;
inline constexpr u32 DbStencilRefMask = 0xA10C;
inline constexpr u32 DbStencilRefMaskBf = 0xA10D;
inline constexpr u32 PaClVport0XScale = 0xA10F; // six floats per viewport
inline constexpr u32 DbDepthControl = 0xA200;
inline constexpr u32 DbShaderControl = 0xA203;
inline constexpr u32 PaClClipCntl = 0xA204;
inline constexpr u32 PaSuScModeCntl = 0xA205;
inline constexpr u32 PaClVteCntl = 0xA206;
inline constexpr u32 PaSuLineCntl = 0xA282;
inline constexpr u32 PaScModeCntl0 = 0xA292;
inline constexpr u32 VgtMultiPrimIbResetEn = 0xA2A5;
inline constexpr u32 PaSuPolyOffsetClamp = 0xA2DF;
inline constexpr u32 PaSuPolyOffsetFrontScale = 0xA2E0;
inline constexpr u32 PaSuPolyOffsetFrontOffset = 0xA2E1;
inline constexpr u32 PaSuPolyOffsetBackScale = 0xA2E2;
inline constexpr u32 PaSuPolyOffsetBackOffset = 0xA2E3;
inline constexpr u32 VgtPrimitiveType = 0xC242;
} // namespace Reg

inline constexpr u32 kNumViewports = 16;
// The largest viewport side used while clipping is off.
inline constexpr u32 kUnclippedViewportMax = 16384;

// What the rules need of the device.
struct DeviceFacts {
    bool depth_range_unrestricted = false;
    // The primitive-topology-list-restart extension with its list feature,
    // and its patch-list feature.
    bool list_restart = false;
    bool patch_list_restart = false;
    u32 max_viewport_width = 16384;
    u32 max_viewport_height = 16384;
};

// Switches read once when the library loads.
struct Switches {
    int viewport_memo = 0;           // ORVANE_VIEWPORT_MEMO: 0 off, 1 skip, 2 verify
    bool hair_stencil_trace = false; // ORVANE_HAIR_STENCIL_TRACE exactly "1"
    bool stencil_replace_op = false; // ORVANE_STENCIL_REPLACE_OP exactly "1"
};
const Switches& LoadedSwitches();

// The viewport memo's state on one rasterizer.
struct ViewportMemo {
    u64 epoch = 0;
    u64 skippable = 0;
    u64 mismatches = 0;
};

// The viewports and scissors last made from the registers, kept with every
// input they were made from: while all are the same the product is reused
// instead of made again.
struct ViewportProduct {
    // The single registers read, in this order: the window, generic and
    // screen scissors (top-left, bottom-right each), PA_SC_WINDOW_OFFSET,
    // PA_CL_VTE_CNTL, PA_CL_CLIP_CNTL, VGT_PRIMITIVE_TYPE, PA_SC_MODE_CNTL_0.
    static constexpr u32 kSingles = 11;
    bool valid = false;
    DeviceFacts facts{};
    std::array<u32, kSingles> singles{};
    std::array<u32, 6 * kNumViewports> viewport_regs{};
    std::array<u32, 2 * kNumViewports> scissor_regs{};
    boost::container::static_vector<vk::Viewport, kNumViewports> viewports;
    boost::container::static_vector<vk::Rect2D, kNumViewports> scissors;
    u64 made = 0; // times the product was made (not reused)
};

// One scissor rectangle as the registers give it: top-left and
// bottom-right, signed 32-bit.
struct ScissorRect {
    s32 left = 0;
    s32 top = 0;
    s32 right = 0;
    s32 bottom = 0;
};

// The Vulkan scissor of a rectangle: a negative top-left is clamped to 0
// (the extent shortened by the part cut off) and an inverted rectangle is
// empty, since Vulkan forbids negative offsets and the extent is unsigned.
vk::Rect2D ToScissor(const ScissorRect& rect);

// The combined scissor of the screen, window and generic scissors.
ScissorRect CombinedScissor(const AmdGpu::Regs& regs);

void UpdateViewportScissor(const AmdGpu::Regs& regs, const DeviceFacts& facts, DynamicState& state);
// The same update through `kept`: the product is made again only when an
// input differs from those it was made from; the state gets it either way.
void UpdateViewportScissorKept(const AmdGpu::Regs& regs, const DeviceFacts& facts,
                               ViewportProduct& kept, DynamicState& state);
void UpdateDepthStencil(const AmdGpu::Regs& regs, bool stencil_replace_op, DynamicState& state);
void UpdatePrimitive(const AmdGpu::Regs& regs, const DeviceFacts& facts, bool is_indexed,
                     DynamicState& state);
void UpdateLineWidth(const AmdGpu::Regs& regs, DynamicState& state);
// `write_masks` are the pipeline's eight per-attachment masks.
void UpdateColorBlending(const AmdGpu::Regs& regs, const std::array<u32, 8>& write_masks,
                         bool feedback_loop, DynamicState& state);

// Whether the updates of a draw of `regs` would log (a window offset, a
// primitive restart index other than -1).
bool UpdatesLog(const AmdGpu::Regs& regs, bool is_indexed);

// The states the updates write but the viewports and scissors, without
// padding.
struct UpdatedValues {
    u32 flags{}; // the seven enables
    u32 depth_compare_op{};
    std::array<float, 10> floats{};
    StencilFace front{};
    StencilFace back{};
    u32 cull_mode{};
    u32 front_face{};
    std::array<u32, 8> masks{};
    u32 feedback_loop_aspects{};
};
static_assert(sizeof(UpdatedValues) == 4 * (2 + 10 + 7 + 7 + 2 + 8 + 1));

// The last draw's update, kept: a draw of the same register file at the same
// write generation, with the same pipeline masks, indexing, feedback loop,
// switch and device facts, whose tracked state still holds the values that
// update left, would store nothing, so it is skipped.
struct KeptUpdate {
    // The register file's write generation then (each file counts in values
    // of its own, never 0): 0 keeps nothing.
    u64 generation = 0;
    std::array<u32, 8> write_masks{};
    bool is_indexed = false;
    bool feedback_loop = false;
    bool stencil_replace_op = false;
    DeviceFacts facts{};
    // The values the update left (a state with a NaN is not kept).
    UpdatedValues values{};
    boost::container::static_vector<vk::Viewport, 16> viewports;
    boost::container::static_vector<vk::Rect2D, 16> scissors;
    // The tracked state's bytes from its first to its last updated value
    // other than the viewports and scissors, as the update left them: equal
    // bytes are equal values (a copy that moved the padding only compares
    // unequal, and the update is then made).
    std::array<std::byte, 192> bytes{};
    u32 byte_count = 0;
    u64 skipped = 0;
};
// Keeps the inputs of the update just made and the values it left in
// `state`, or empties `kept` when one of those is a NaN.
void KeepUpdate(KeptUpdate& kept, const AmdGpu::Regs& regs, const std::array<u32, 8>& write_masks,
                bool is_indexed, bool feedback_loop, bool stencil_replace_op,
                const DeviceFacts& facts, const DynamicState& state);
// Whether the states the updates write hold the values kept.
bool SameUpdatedValues(const KeptUpdate& kept, const DynamicState& state);
bool KeptUpdateHolds(const KeptUpdate& kept, const AmdGpu::Regs& regs,
                     const std::array<u32, 8>& write_masks, bool is_indexed, bool feedback_loop,
                     bool stencil_replace_op, const DeviceFacts& facts, const DynamicState& state);

// The viewport and scissor update through the memo: skipped (mode 1) or
// verified (mode 2) while the context epoch is unchanged.
void UpdateViewportScissorMemo(const AmdGpu::Regs& regs, const DeviceFacts& facts, int mode,
                               u64 epoch, ViewportMemo& memo, DynamicState& state);

// The hair stencil trace line of a draw whose pixel shader has `hash`, or
// an empty text when the hash is not one of the four traced shaders.
std::string HairStencilLine(const AmdGpu::Regs& regs, u64 hash);

} // namespace Vulkan::DynamicRules
