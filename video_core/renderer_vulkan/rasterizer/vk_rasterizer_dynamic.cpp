/*
 * Turns the emulated GPU's register values into the tracked Vulkan dynamic state and sets a dirty
 * bit only where a value differs from the one already tracked. The free functions get registers,
 * device facts and state as arguments, and the Rasterizer methods at the end supply them. A full
 * update handles viewports and scissors, then depth and stencil, primitive state, line width and
 * blending, and can finish by committing through the scheduler. Two shortcuts avoid repeated work:
 * a kept viewport and scissor product keyed by its input registers, and a kept record of the last
 * whole update. Both depend on their lists of inputs staying in step with what the update
 * functions read.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/pipeline_state.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace Vulkan::DynamicRules {

namespace {

using Bit = DynamicState::Bit;

// Filled in once during static initialization, so a later change to the environment has no effect.
// Code that runs in another source file's static initializers must not rely on it being filled in
// yet.
const Switches g_switches{
    .viewport_memo = Common::Switch::CharCode(Common::Switch::Env("ORVANE_VIEWPORT_MEMO")),
    .hair_stencil_trace = Common::Switch::Exact(Common::Switch::Env("ORVANE_HAIR_STENCIL_TRACE")),
    .stencil_replace_op = Common::Switch::Exact(Common::Switch::Env("ORVANE_STENCIL_REPLACE_OP")),
};

// Reinterprets the register's bits instead of converting the number: 0x3F800000 gives 1.0f. Any
// bit pattern can arrive here, NaN included, which is why the comparisons further down take care
// with NaN.
float F32(const AmdGpu::Regs& regs, u32 reg) {
    return std::bit_cast<float>(regs[reg]);
}
bool BitOf(u32 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}
// Extracts `width` bits starting at `shift`: Field(0x1234, 4, 8) is 0x23. The width must stay
// below 32, because shifting 1u by 32 is undefined.
u32 Field(u32 value, u32 shift, u32 width) {
    return (value >> shift) & ((1u << width) - 1);
}

// Stores `value` into `field` and marks `bit` when they differ.
template <typename T>
void Store(DynamicState& state, T& field, const T& value, u32 bit) {
    // An equal value leaves the dirty bits alone, so a bit still pending from an earlier change is
    // kept and not cleared.
    if (!(field == value)) {
        field = value;
        state.dirty |= bit;
    }
}
// Floats compare by value: a NaN never equals the tracked value.
void StoreFloat(DynamicState& state, float& field, float value, u32 bit) {
    if (!(field == value)) {
        field = value;
        state.dirty |= bit;
    }
}

s16 Low16(u32 word) {
    return static_cast<s16>(word & 0xFFFF);
}
// Keeps the sign: 0xFFF00000 gives -16. The 15-bit readers below mask off the top bit, so their
// results lie between 0 and 32767.
s16 High16(u32 word) {
    return static_cast<s16>(word >> 16);
}
// A 15-bit x (bits 0-14) or y (bits 16-30) field.
s16 X15(u32 word) {
    return static_cast<s16>(word & 0x7FFF);
}
s16 Y15(u32 word) {
    return static_cast<s16>((word >> 16) & 0x7FFF);
}

// Gates the LiverpoolToVK primitive conversions, which are called only for type numbers inside
// these ranges. Numbers 7, 8, 14 to 16 and anything above 21 count as unknown.
bool KnownPrimitive(u32 type) {
    return type <= 6 || (type >= 9 && type <= 13) || (type >= 17 && type <= 21);
}

bool IsListTopology(vk::PrimitiveTopology topology) {
    using T = vk::PrimitiveTopology;
    return topology == T::ePointList || topology == T::eLineList || topology == T::eTriangleList ||
           topology == T::eLineListWithAdjacency || topology == T::eTriangleListWithAdjacency;
}

void StoreStencilFace(DynamicState& state, StencilFace& face, const StencilFace& value,
                      u32 ops_bit) {
    // ops, reference, write mask and compare mask are four dirty bits in a
    // row from the face's ops bit.
    const bool ops_changed = face.fail_op != value.fail_op || face.pass_op != value.pass_op ||
                             face.depth_fail_op != value.depth_fail_op ||
                             face.compare_op != value.compare_op;
    // The three operations and the compare op share one dirty bit because Vulkan sets them
    // together in a single stencil op command. The reference and the two masks have commands of
    // their own, hence their separate bits.
    if (ops_changed) {
        face.fail_op = value.fail_op;
        face.pass_op = value.pass_op;
        face.depth_fail_op = value.depth_fail_op;
        face.compare_op = value.compare_op;
        state.dirty |= ops_bit;
    }
    Store(state, face.reference, value.reference, ops_bit << 1);
    Store(state, face.write_mask, value.write_mask, ops_bit << 2);
    Store(state, face.compare_mask, value.compare_mask, ops_bit << 3);
}

} // namespace

// Gives every caller the same process-wide values by reference; nothing is read from the
// environment again.
const Switches& LoadedSwitches() {
    return g_switches;
}

// Clamps each edge to zero before taking the size, since Vulkan does not allow a negative scissor
// offset. Left -16 and right 100 become offset 0 and width 100, not 116. Edges that cross, such as
// left 50 and right 20, give a width of 0 and not a huge unsigned number.
vk::Rect2D ToScissor(const ScissorRect& rect) {
    const s32 left = std::max(rect.left, 0);
    const s32 top = std::max(rect.top, 0);
    const s32 right = std::max(rect.right, 0);
    const s32 bottom = std::max(rect.bottom, 0);
    return vk::Rect2D{
        {left, top},
        {static_cast<u32>(std::max(right - left, 0)), static_cast<u32>(std::max(bottom - top, 0))}};
}

// Intersects the screen, window and generic rectangles by taking the largest top-left and the
// smallest bottom-right. The result may be empty or have negative edges; ToScissor deals with
// both.
ScissorRect CombinedScissor(const AmdGpu::Regs& regs) {
    const u32 window_tl = regs[Reg::PaScWindowScissorTl];
    const u32 window_br = regs[Reg::PaScWindowScissorBr];
    const u32 generic_tl = regs[Reg::PaScGenericScissorTl];
    const u32 generic_br = regs[Reg::PaScGenericScissorBr];
    const u32 screen_tl = regs[Reg::PaScScreenScissorTl];
    const u32 screen_br = regs[Reg::PaScScreenScissorBr];
    // Bit 31 of the window top-left word is a flag, not part of y. Y15 masks it out, so the same
    // word can be used for the coordinate as well.
    const bool offset_disabled = BitOf(window_tl, 31);
    const u32 offset = offset_disabled ? 0 : regs[Reg::PaScWindowOffset];
    const s16 off_x = Low16(offset);
    const s16 off_y = High16(offset);
    // Adding two s16 values yields an int. Narrowing the sum again gives all entries of the
    // std::max and std::min lists one type, which their initializer-list forms need.
    const auto add = [](s16 a, s16 b) { return static_cast<s16>(a + b); };
    ScissorRect rect;
    // The window offset moves the window and generic rectangles but not the screen one. With an
    // offset of 10, window left 0, generic left 5 and screen left 0, the edge is max(0, 10, 15) =
    // 15.
    rect.left =
        std::max({Low16(screen_tl), add(X15(window_tl), off_x), add(X15(generic_tl), off_x)});
    rect.top =
        std::max({High16(screen_tl), add(Y15(window_tl), off_y), add(Y15(generic_tl), off_y)});
    rect.right =
        std::min({Low16(screen_br), add(X15(window_br), off_x), add(X15(generic_br), off_x)});
    rect.bottom =
        std::min({High16(screen_br), add(Y15(window_br), off_y), add(Y15(generic_br), off_y)});
    return rect;
}

namespace {

using Viewports = boost::container::static_vector<vk::Viewport, kNumViewports>;
using Scissors = boost::container::static_vector<vk::Rect2D, kNumViewports>;

// Only reports the unsupported case and changes no state. UpdatesLog repeats this condition so
// that a draw which logs is not skipped; change the two together.
void NoteWindowOffset(const AmdGpu::Regs& regs) {
    const u32 mode_cntl = regs[Reg::PaSuScModeCntl];
    if (BitOf(mode_cntl, 16) && regs[Reg::PaScWindowOffset] != 0) {
        LOG_ERROR(Render_Vulkan,
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
}

// Builds both lists from registers and device facts alone, without touching the tracked state, so
// the result can be kept and reused. Every register read here, or in CombinedScissor, must also be
// part of the comparison in UpdateViewportScissorKept, or a stale product would be reused.
void MakeViewportScissor(const AmdGpu::Regs& regs, const DeviceFacts& facts, Viewports& viewports,
                         Scissors& scissors) {
    viewports.clear();
    scissors.clear();
    const ScissorRect combined = CombinedScissor(regs);
    const u32 vte = regs[Reg::PaClVteCntl];
    const u32 clip = regs[Reg::PaClClipCntl];
    // Rect lists are handled as if clipping were disabled, whatever the clip bit says.
    const bool clip_off = BitOf(clip, 16) || regs[Reg::VgtPrimitiveType] ==
                                                 static_cast<u32>(AmdGpu::PrimitiveType::RectList);
    const bool dx_clip = BitOf(clip, 19);
    const bool vport_scissor = BitOf(regs[Reg::PaScModeCntl0], 1);
    for (u32 i = 0; i < kNumViewports; ++i) {
        const u32 base = Reg::PaClVport0XScale + 6 * i;
        // A slot with a raw x scale of zero adds nothing to either list, so later slots move down:
        // if only slots 0 and 2 are in use, they become entries 0 and 1. The check looks at the
        // register itself, even when the x scale enable bit is off.
        if (F32(regs, base) == 0.0f) {
            continue;
        }
        const float zscale = BitOf(vte, 4) ? F32(regs, base + 4) : 1.0f;
        const float zoffset = BitOf(vte, 5) ? F32(regs, base + 5) : 0.0f;
        // With scale 0.5 and offset 0.5 the range is 0 to 1 when dx_clip is off. With dx_clip on,
        // the offset itself is the near end, so scale 1 and offset 0 give the same 0 to 1.
        float max_depth = zoffset + zscale;
        float min_depth = dx_clip ? zoffset : zoffset - zscale;
        // Without the unrestricted depth range feature, Vulkan accepts viewport depths only from 0
        // to 1.
        if (!facts.depth_range_unrestricted) {
            min_depth = std::max(0.0f, min_depth);
            max_depth = std::min(1.0f, max_depth);
        }
        vk::Viewport viewport{};
        // With clipping off the viewport starts at the origin, as x and y keep their zero from the
        // initializer, and is as large as the device limit and kUnclippedViewportMax both permit.
        if (clip_off) {
            viewport.width =
                static_cast<float>(std::min(facts.max_viewport_width, kUnclippedViewportMax));
            viewport.height =
                static_cast<float>(std::min(facts.max_viewport_height, kUnclippedViewportMax));
        } else {
            // The registers hold a center and a half size, while Vulkan wants a corner and a full
            // size. Scale 960 and offset 960 give x 0 and width 1920. A negative y scale, say -540
            // with offset 540, gives y 1080 and height -1080, which flips the image. A disabled
            // scale counts as 1 and a disabled offset as 0.
            const float xscale = BitOf(vte, 0) ? F32(regs, base) : 1.0f;
            const float xoffset = BitOf(vte, 1) ? F32(regs, base + 1) : 0.0f;
            const float yscale = BitOf(vte, 2) ? F32(regs, base + 2) : 1.0f;
            const float yoffset = BitOf(vte, 3) ? F32(regs, base + 3) : 0.0f;
            viewport.x = xoffset - xscale;
            viewport.y = yoffset - yscale;
            viewport.width = 2.0f * xscale;
            viewport.height = 2.0f * yscale;
        }
        viewport.minDepth = min_depth;
        viewport.maxDepth = max_depth;
        viewports.push_back(viewport);

        // Starts again from the combined rectangle for each slot, so the narrowing done for one
        // viewport does not carry over to the next. The scissor registers are picked by slot
        // number, not by position in the output list.
        ScissorRect rect = combined;
        if (vport_scissor) {
            const u32 tl = regs[Reg::PaScVportScissor0Tl + 2 * i];
            const u32 br = regs[Reg::PaScVportScissor0Tl + 2 * i + 1];
            rect.left = std::max<s32>(rect.left, X15(tl));
            rect.top = std::max<s32>(rect.top, Y15(tl));
            rect.right = std::min<s32>(std::max(rect.right, 0), X15(br));
            rect.bottom = std::min<s32>(std::max(rect.bottom, 0), Y15(br));
        }
        // Pushed once for each viewport pushed above, which keeps the two lists the same length
        // with matching indices.
        scissors.push_back(ToScissor(rect));
    }
    // Vulkan needs a viewport count of at least one, so a register set with no usable slot still
    // yields one small viewport and scissor.
    if (viewports.empty()) {
        viewports.push_back(vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f});
        scissors.push_back(vk::Rect2D{{0, 0}, {1, 1}});
    }
}

void ApplyViewportScissor(const Viewports& viewports, const Scissors& scissors,
                          DynamicState& state) {
    // Viewports are compared as floats, so one that contains a NaN is never equal and gets stored
    // and marked again on each call. Different lengths also count as a change.
    if (!std::equal(viewports.begin(), viewports.end(), state.viewports.begin(),
                    state.viewports.end())) {
        state.viewports.assign(viewports.begin(), viewports.end());
        state.dirty |= Bit::Viewports;
    }
    // The sizes are compared first, so memcmp reads only entries that both lists have. Comparing
    // bytes works because a rectangle is four 32-bit integers with no padding.
    const bool scissors_equal = scissors.size() == state.scissors.size() &&
                                std::memcmp(scissors.data(), state.scissors.data(),
                                            scissors.size() * sizeof(vk::Rect2D)) == 0;
    if (!scissors_equal) {
        state.scissors.assign(scissors.begin(), scissors.end());
        state.dirty |= Bit::Scissors;
    }
}

// Compares field by field, so padding bytes cannot cause a false difference. A fact added to
// DeviceFacts and used by an update needs a line here, or kept results would outlive a change to
// it.
bool SameFacts(const DeviceFacts& a, const DeviceFacts& b) {
    return a.depth_range_unrestricted == b.depth_range_unrestricted &&
           a.list_restart == b.list_restart && a.patch_list_restart == b.patch_list_restart &&
           a.max_viewport_width == b.max_viewport_width &&
           a.max_viewport_height == b.max_viewport_height;
}

} // namespace

// Recomputes the lists on every call; only the dirty bits depend on what was tracked before.
void UpdateViewportScissor(const AmdGpu::Regs& regs, const DeviceFacts& facts,
                           DynamicState& state) {
    NoteWindowOffset(regs);
    Viewports viewports;
    Scissors scissors;
    MakeViewportScissor(regs, facts, viewports, scissors);
    ApplyViewportScissor(viewports, scissors, state);
}

// Reuses the last computed lists while all of their inputs are unchanged. The lists are still
// applied on a hit, so a tracked viewport or scissor that something else altered in between is put
// right.
void UpdateViewportScissorKept(const AmdGpu::Regs& regs, const DeviceFacts& facts,
                               ViewportProduct& kept, DynamicState& state) {
    NoteWindowOffset(regs);
    // The single registers that MakeViewportScissor and CombinedScissor read. The per-viewport
    // registers sit in two contiguous blocks and are compared as raw memory below, by bits, so a
    // NaN in a register does not prevent a match.
    const std::array<u32, ViewportProduct::kSingles> singles{
        regs[Reg::PaScWindowScissorTl],  regs[Reg::PaScWindowScissorBr],
        regs[Reg::PaScGenericScissorTl], regs[Reg::PaScGenericScissorBr],
        regs[Reg::PaScScreenScissorTl],  regs[Reg::PaScScreenScissorBr],
        regs[Reg::PaScWindowOffset],     regs[Reg::PaClVteCntl],
        regs[Reg::PaClClipCntl],         regs[Reg::VgtPrimitiveType],
        regs[Reg::PaScModeCntl0]};
    const u32* viewport_regs = &regs.reg_array[Reg::PaClVport0XScale];
    const u32* scissor_regs = &regs.reg_array[Reg::PaScVportScissor0Tl];
    const bool same =
        kept.valid && singles == kept.singles && SameFacts(facts, kept.facts) &&
        std::memcmp(viewport_regs, kept.viewport_regs.data(), sizeof(kept.viewport_regs)) == 0 &&
        std::memcmp(scissor_regs, kept.scissor_regs.data(), sizeof(kept.scissor_regs)) == 0;
    // The inputs are copied along with the rebuilt product, so the next comparison is against
    // exactly what produced it. `made` counts the rebuilds, not the calls.
    if (!same) {
        kept.singles = singles;
        kept.facts = facts;
        std::memcpy(kept.viewport_regs.data(), viewport_regs, sizeof(kept.viewport_regs));
        std::memcpy(kept.scissor_regs.data(), scissor_regs, sizeof(kept.scissor_regs));
        MakeViewportScissor(regs, facts, kept.viewports, kept.scissors);
        kept.valid = true;
        ++kept.made;
    }
    ApplyViewportScissor(kept.viewports, kept.scissors, state);
}

// Uses a change counter instead of comparing registers. In mode 1 an unchanged epoch skips the
// update and leaves the tracked lists as they are; mode 2 does the work anyway and checks that
// skipping would have given the same lists. With any other mode, or a new epoch, the update runs
// and the epoch is recorded.
void UpdateViewportScissorMemo(const AmdGpu::Regs& regs, const DeviceFacts& facts, int mode,
                               u64 epoch, ViewportMemo& memo, DynamicState& state) {
    if (mode == 1 && epoch == memo.epoch) {
        ++memo.skippable;
        return;
    }
    if (mode == 2 && epoch == memo.epoch) {
        // Copied by value before the update overwrites them; these are the lists that mode 1 would
        // have left in place.
        const auto viewports = state.viewports;
        const auto scissors = state.scissors;
        UpdateViewportScissor(regs, facts, state);
        ++memo.skippable;
        const bool same = viewports.size() == state.viewports.size() &&
                          scissors.size() == state.scissors.size() &&
                          std::memcmp(viewports.data(), state.viewports.data(),
                                      viewports.size() * sizeof(vk::Viewport)) == 0 &&
                          std::memcmp(scissors.data(), state.scissors.data(),
                                      scissors.size() * sizeof(vk::Rect2D)) == 0;
        if (!same) {
            ++memo.mismatches;
        }
        // Reports once per 1,048,576 skippable updates, which keeps the log quiet during normal
        // drawing.
        if (memo.skippable % (u64{1} << 20) == 0) {
            LOG_INFO(Render_Vulkan, "VIEWPORT_MEMO verify: skippable {} mismatches {}",
                     memo.skippable, memo.mismatches);
        }
        return;
    }
    UpdateViewportScissor(regs, facts, state);
    memo.epoch = epoch;
}

// Values that matter only while a test is enabled are left untouched when it is off. The tracked
// state can therefore hold old depth, bias or stencil values next to a false enable flag, and no
// dirty bits are spent on them.
void UpdateDepthStencil(const AmdGpu::Regs& regs, bool stencil_replace_op, DynamicState& state) {
    const u32 control = regs[Reg::DbDepthControl];
    const u32 render = regs[Reg::DbRenderControl];

    // The enable bit is not enough: the test also needs a nonzero depth read address and a nonzero
    // format field, so a draw with no depth buffer bound runs with the test off.
    const bool depth_test =
        BitOf(control, 1) && regs[Reg::DbZReadBase] != 0 && Field(regs[Reg::DbZInfo], 0, 2) != 0;
    Store(state, state.depth_test_enable, depth_test, Bit::DepthTestEnable);
    if (depth_test) {
        // Bit 0 of the render control blocks depth writes even when the depth control asks for
        // them.
        Store(state, state.depth_write_enable, BitOf(control, 2) && !BitOf(render, 0),
              Bit::DepthWriteEnable);
        Store(state, state.depth_compare_op,
              LiverpoolToVK::CompareOp(static_cast<AmdGpu::CompareFunc>(Field(control, 4, 3))),
              Bit::DepthCompareOp);
    }

    const bool bounds = BitOf(control, 3);
    Store(state, state.depth_bounds_test_enable, bounds, Bit::DepthBoundsTestEnable);
    if (bounds) {
        StoreFloat(state, state.min_depth_bounds, F32(regs, Reg::DbDepthBoundsMin),
                   Bit::DepthBounds);
        StoreFloat(state, state.max_depth_bounds, F32(regs, Reg::DbDepthBoundsMax),
                   Bit::DepthBounds);
    }

    const u32 mode_cntl = regs[Reg::PaSuScModeCntl];
    const bool bias = Field(mode_cntl, 11, 3) != 0;
    Store(state, state.depth_bias_enable, bias, Bit::DepthBiasEnable);
    // Vulkan has a single set of bias values for both faces, so one face must supply them: the
    // front when bit 11 is set, otherwise the back. If both are enabled, the front values are
    // used.
    if (bias) {
        const bool front = BitOf(mode_cntl, 11);
        const u32 offset_reg =
            front ? Reg::PaSuPolyOffsetFrontOffset : Reg::PaSuPolyOffsetBackOffset;
        const u32 scale_reg = front ? Reg::PaSuPolyOffsetFrontScale : Reg::PaSuPolyOffsetBackScale;
        StoreFloat(state, state.depth_bias_constant, F32(regs, offset_reg), Bit::DepthBias);
        StoreFloat(state, state.depth_bias_clamp, F32(regs, Reg::PaSuPolyOffsetClamp),
                   Bit::DepthBias);
        // The scale register counts in sixteenths, so 32.0 becomes a slope factor of 2.0.
        StoreFloat(state, state.depth_bias_slope, F32(regs, scale_reg) * 0.0625f, Bit::DepthBias);
    }

    const bool stencil = BitOf(control, 0) && regs[Reg::DbStencilReadBase] != 0 &&
                         BitOf(regs[Reg::DbStencilInfo], 0);
    Store(state, state.stencil_test_enable, stencil, Bit::StencilTestEnable);
    if (!stencil) {
        return;
    }
    // One word holds six 4-bit operations, the front face in bits 0 to 11 and the back face in
    // bits 12 to 23.
    const u32 ops = regs[Reg::DbStencilControl];
    const bool backface = BitOf(control, 7);
    const u32 front_func = Field(control, 8, 3);
    const u32 back_func = backface ? Field(control, 20, 3) : front_func;
    const auto op = [ops](u32 shift) {
        return LiverpoolToVK::StencilOp(static_cast<AmdGpu::StencilFunc>(Field(ops, shift, 4)));
    };
    const auto compare = [](u32 func) {
        return LiverpoolToVK::CompareOp(static_cast<AmdGpu::CompareFunc>(func));
    };
    StencilFace front{op(0), op(4), op(8), compare(front_func)};
    // Without separate back-face state the back copies the front's operations here. Its reference
    // and masks are not set yet at this point and are filled in further down.
    StencilFace back = backface ? StencilFace{op(12), op(16), op(20), compare(back_func)} : front;

    const u32 front_reg = regs[Reg::DbStencilRefMask];
    const u32 back_reg = backface ? regs[Reg::DbStencilRefMaskBf] : front_reg;
    const u32 shader_control = regs[Reg::DbShaderControl];
    front.reference = Field(front_reg, 0, 8);
    // The register has one value for testing and another for the operation, but Vulkan has a
    // single reference per face. The second value is taken only for compare field 7 with operation
    // fields 0, 4 and 0, and with bits 1 and 2 of the shader control clear. A word of 0x01FFFF00
    // then gives reference 1 from its top byte, not 0 from its low byte.
    if (stencil_replace_op && front_func == 7 && Field(ops, 0, 12) == 0x040 &&
        Field(shader_control, 1, 2) == 0) {
        front.reference = Field(front_reg, 24, 8);
    }
    // When both faces share state, the back takes the front's final reference, including any
    // replacement made just above, so this must come after it.
    back.reference = backface ? Field(back_reg, 0, 8) : front.reference;
    if (stencil_replace_op && backface && back_func == 7 && Field(ops, 12, 12) == 0x040 &&
        Field(shader_control, 1, 2) == 0) {
        back.reference = Field(back_reg, 24, 8);
    }
    // True only if a replacement really changed a reference. The once flag limits the message to
    // the first such draw in the process, even with several threads.
    if (stencil_replace_op &&
        (front.reference != Field(front_reg, 0, 8) || back.reference != Field(back_reg, 0, 8))) {
        static std::once_flag once;
        std::call_once(once, [&] {
            LOG_INFO(Render_Vulkan,
                     "Stencil ReplaceOp correction active: front test={} op={} reference={} "
                     "write_mask={:#x}; back test={} op={} reference={} write_mask={:#x}",
                     Field(front_reg, 0, 8), Field(front_reg, 24, 8), front.reference,
                     Field(front_reg, 16, 8), Field(back_reg, 0, 8), Field(back_reg, 24, 8),
                     back.reference, Field(back_reg, 16, 8));
        });
    }
    // While this bit is set, a write mask of zero keeps the draw from changing any stencil bits;
    // the compare masks still come from the registers.
    const bool clear_stencil = BitOf(regs[Reg::DbRenderControl], 1);
    front.write_mask = clear_stencil ? 0 : Field(front_reg, 16, 8);
    back.write_mask = clear_stencil ? 0 : Field(back_reg, 16, 8);
    front.compare_mask = Field(front_reg, 8, 8);
    back.compare_mask = Field(back_reg, 8, 8);
    StoreStencilFace(state, state.front, front, Bit::StencilOpsFront);
    StoreStencilFace(state, state.back, back, Bit::StencilOpsBack);
}

void UpdatePrimitive(const AmdGpu::Regs& regs, const DeviceFacts& facts, bool is_indexed,
                     DynamicState& state) {
    const u32 type = regs[Reg::VgtPrimitiveType];
    const bool known = KnownPrimitive(type);
    const auto primitive = static_cast<AmdGpu::PrimitiveType>(type);
    bool restart = BitOf(regs[Reg::VgtMultiPrimIbResetEn], 0);
    if (restart) {
        // Lists restart only where the device supports it. `known` is tested first so that an
        // unknown type number never reaches the conversion.
        if (!facts.list_restart && known &&
            IsListTopology(LiverpoolToVK::PrimitiveType(primitive))) {
            restart = false;
        } else if (facts.patch_list_restart) {
            restart = true;
        } else {
            // Without patch list restart, types 9, 17 and 19 have restart turned off and the
            // remaining types keep it. Type 17 with the reset bit set therefore ends up false
            // here, but true on a device with patch_list_restart.
            restart = type != 9 && type != 17 && type != 19;
        }
    }
    if (restart && is_indexed) {
        const u32 index = regs[Reg::VgtMultiPrimIbResetIndx];
        // Vulkan fixes the restart index at all ones for the index type, so only the 16-bit and
        // 32-bit forms of that value match. Another index is logged, yet restart stays enabled.
        // UpdatesLog tests for the same two values.
        if (index != 0xFFFF && index != 0xFFFFFFFF) {
            LOG_CRITICAL(Debug, "Primitive restart index other than -1 is not supported yet");
        }
    }
    Store(state, state.primitive_restart_enable, restart, Bit::PrimitiveRestartEnable);
    Store(state, state.rasterizer_discard_enable, BitOf(regs[Reg::PaClClipCntl], 22),
          Bit::RasterizerDiscardEnable);
    const u32 mode_cntl = regs[Reg::PaSuScModeCntl];
    // Unknown types, and primitives for which culling does not apply, are drawn with culling off
    // whatever the cull bits say.
    const vk::CullModeFlags cull =
        known && LiverpoolToVK::IsPrimitiveCulled(primitive)
            ? LiverpoolToVK::CullMode(static_cast<AmdGpu::CullMode>(Field(mode_cntl, 0, 2)))
            : vk::CullModeFlagBits::eNone;
    Store(state, state.cull_mode, cull, Bit::CullMode);
    Store(state, state.front_face,
          LiverpoolToVK::FrontFace(static_cast<AmdGpu::FrontFace>(Field(mode_cntl, 2, 1))),
          Bit::FrontFace);
}

// The register counts in eighths of a pixel: 8 gives a width of 1.0.
void UpdateLineWidth(const AmdGpu::Regs& regs, DynamicState& state) {
    StoreFloat(state, state.line_width, static_cast<float>(regs[Reg::PaSuLineCntl]) * 0.125f,
               Bit::LineWidth);
}

void UpdateColorBlending(const AmdGpu::Regs& regs, const std::array<u32, 8>& write_masks,
                         bool feedback_loop, DynamicState& state) {
    const std::array<float, 4> constants{F32(regs, Reg::CbBlendRed), F32(regs, Reg::CbBlendRed + 1),
                                         F32(regs, Reg::CbBlendRed + 2),
                                         F32(regs, Reg::CbBlendRed + 3)};
    // The four constants share one dirty bit and are stored together if any one differs. The
    // negated equality makes a NaN count as a change.
    bool constants_changed = false;
    for (size_t i = 0; i < constants.size(); ++i) {
        constants_changed |= !(state.blend_constants[i] == constants[i]);
    }
    if (constants_changed) {
        state.blend_constants = constants;
        state.dirty |= Bit::BlendConstants;
    }
    std::array<vk::ColorComponentFlags, 8> masks{};
    for (size_t i = 0; i < masks.size(); ++i) {
        // Only the low four bits, one per color component, are kept from each attachment's mask.
        masks[i] = static_cast<vk::ColorComponentFlags>(write_masks[i] & 0xF);
    }
    Store(state, state.color_write_masks, masks, Bit::ColorWriteMasks);
    const vk::ImageAspectFlags aspects = feedback_loop
                                             ? vk::ImageAspectFlags{vk::ImageAspectFlagBits::eColor}
                                             : vk::ImageAspectFlags{};
    Store(state, state.feedback_loop_aspects, aspects, Bit::FeedbackLoop);
}

namespace {

// The states the updates write but the viewports and scissors, packed
// without padding (a copy of the tracked state need not copy its padding,
// so its bytes are not compared).
UpdatedValues ValuesOf(const DynamicState& state) {
    // A state added to the tracked set needs a place here when an update
    // writes it.
    static_assert(sizeof(DynamicState) == 840 && sizeof(StencilFace) == 28,
                  "the tracked dynamic state changed: keep what the updates write");
    // Left uninitialized on purpose of no cost, so every field has to be assigned below:
    // SameUpdatedValues compares the whole object as bytes, and an unset field would make equal
    // states look different.
    UpdatedValues v;
    // One bit per enable flag: depth test and stencil test alone give 1 | 16 = 0x11.
    v.flags = u32{state.depth_test_enable} | u32{state.depth_write_enable} << 1 |
              u32{state.depth_bounds_test_enable} << 2 | u32{state.depth_bias_enable} << 3 |
              u32{state.stencil_test_enable} << 4 | u32{state.primitive_restart_enable} << 5 |
              u32{state.rasterizer_discard_enable} << 6;
    v.depth_compare_op = static_cast<u32>(state.depth_compare_op);
    v.floats = {state.min_depth_bounds,   state.max_depth_bounds,   state.depth_bias_constant,
                state.depth_bias_clamp,   state.depth_bias_slope,   state.blend_constants[0],
                state.blend_constants[1], state.blend_constants[2], state.blend_constants[3],
                state.line_width};
    v.front = state.front;
    v.back = state.back;
    v.cull_mode = static_cast<u32>(state.cull_mode);
    v.front_face = static_cast<u32>(state.front_face);
    for (size_t i = 0; i < v.masks.size(); ++i) {
        v.masks[i] = static_cast<u32>(state.color_write_masks[i]);
    }
    v.feedback_loop_aspects = static_cast<u32>(state.feedback_loop_aspects);
    return v;
}

// Covers the float values that the updates store, viewports included. A float newly written by an
// update belongs here too, because the byte comparisons of kept state assume that no NaN is
// present.
bool AnyNaN(const DynamicState& state) {
    bool nan = std::isnan(state.min_depth_bounds) || std::isnan(state.max_depth_bounds) ||
               std::isnan(state.depth_bias_constant) || std::isnan(state.depth_bias_clamp) ||
               std::isnan(state.depth_bias_slope) || std::isnan(state.line_width);
    for (const float constant : state.blend_constants) {
        nan = nan || std::isnan(constant);
    }
    for (const vk::Viewport& v : state.viewports) {
        nan = nan || std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.width) ||
              std::isnan(v.height) || std::isnan(v.minDepth) || std::isnan(v.maxDepth);
    }
    return nan;
}

// The bytes of the updated values but the viewports and scissors: from the
// first to the last of them, padding included.
std::span<const std::byte> ValueBytes(const DynamicState& state) {
    // Depends on the declaration order in DynamicState: depth_test_enable must come first and
    // feedback_loop_aspects last among the updated values. A padding difference inside the range
    // can only cause an extra update, never a wrong skip. The span points into `state` and must
    // not outlive it.
    const auto* first = reinterpret_cast<const std::byte*>(&state.depth_test_enable);
    const auto* last = reinterpret_cast<const std::byte*>(&state.feedback_loop_aspects) +
                       sizeof(state.feedback_loop_aspects);
    return {first, static_cast<size_t>(last - first)};
}

// Element by element (a draw has one or a few): equal bytes.
template <typename T, size_t N>
bool SameBytes(const boost::container::static_vector<T, N>& a,
               const boost::container::static_vector<T, N>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) {
            return false;
        }
    }
    return true;
}

bool SameViewportsAndScissors(const KeptUpdate& kept, const DynamicState& state) {
    return SameBytes(state.viewports, kept.viewports) && SameBytes(state.scissors, kept.scissors);
}

} // namespace

// Records the inputs and the resulting values of an update that has just finished. It must run
// after all parts of the update, since it copies what they left in `state`.
void KeepUpdate(KeptUpdate& kept, const AmdGpu::Regs& regs, const std::array<u32, 8>& write_masks,
                bool is_indexed, bool feedback_loop, bool stencil_replace_op,
                const DeviceFacts& facts, const DynamicState& state) {
    // A NaN never equals the tracked value, so an update stores it again at
    // every draw: such a state is not kept.
    if (AnyNaN(state)) {
        // Generation 0 marks the record as empty.
        kept.generation = 0;
        return;
    }
    kept.generation = regs.WriteGeneration();
    kept.write_masks = write_masks;
    kept.is_indexed = is_indexed;
    kept.feedback_loop = feedback_loop;
    kept.stencil_replace_op = stencil_replace_op;
    kept.facts = facts;
    kept.values = ValuesOf(state);
    kept.viewports = state.viewports;
    kept.scissors = state.scissors;
    const std::span<const std::byte> bytes = ValueBytes(state);
    // The buffer has a fixed size. If the value range ever outgrows it, the record is dropped and
    // the update simply runs for each draw.
    if (bytes.size() > kept.bytes.size()) {
        kept.generation = 0;
        return;
    }
    std::memcpy(kept.bytes.data(), bytes.data(), bytes.size());
    kept.byte_count = static_cast<u32>(bytes.size());
}

// Compares only the packed values and the two lists, without looking at the inputs. Zero and
// negative zero differ in bits, so they are reported as a change.
bool SameUpdatedValues(const KeptUpdate& kept, const DynamicState& state) {
    // Equal bits are equal values here: the kept state has no NaN.
    const UpdatedValues values = ValuesOf(state);
    return std::memcmp(&values, &kept.values, sizeof(values)) == 0 &&
           SameViewportsAndScissors(kept, state);
}

// Predicts whether an update would log, so that such a draw is not skipped and its message lost.
// It reads the raw reset bit and ignores device support, so it can say true where UpdatePrimitive
// would turn restart off; that costs a full update and nothing more.
bool UpdatesLog(const AmdGpu::Regs& regs, bool is_indexed) {
    if (BitOf(regs[Reg::PaSuScModeCntl], 16) && regs[Reg::PaScWindowOffset] != 0) {
        return true;
    }
    const u32 index = regs[Reg::VgtMultiPrimIbResetIndx];
    return is_indexed && BitOf(regs[Reg::VgtMultiPrimIbResetEn], 0) && index != 0xFFFF &&
           index != 0xFFFFFFFF;
}

// Decides whether running the update again would store nothing. The write generation stands in for
// comparing the whole register file, and the other inputs are compared directly. The tracked
// values are checked too, because other code may have changed them since the record was made.
bool KeptUpdateHolds(const KeptUpdate& kept, const AmdGpu::Regs& regs,
                     const std::array<u32, 8>& write_masks, bool is_indexed, bool feedback_loop,
                     bool stencil_replace_op, const DeviceFacts& facts, const DynamicState& state) {
    return kept.generation == regs.WriteGeneration() && kept.write_masks == write_masks &&
           kept.is_indexed == is_indexed && kept.feedback_loop == feedback_loop &&
           kept.stencil_replace_op == stencil_replace_op && SameFacts(kept.facts, facts) &&
           SameViewportsAndScissors(kept, state) &&
           std::memcmp(ValueBytes(state).data(), kept.bytes.data(), kept.byte_count) == 0;
}

// Returns an empty string for any shader hash other than these four, and the caller takes that as
// nothing to trace.
std::string HairStencilLine(const AmdGpu::Regs& regs, u64 hash) {
    if (hash != 0x1540DFA9 && hash != 0x6F5258E8 && hash != 0x86BB04F5 && hash != 0xE59A987F) {
        return {};
    }
    const bool stencil_valid =
        regs[Reg::DbStencilReadBase] != 0 && BitOf(regs[Reg::DbStencilInfo], 0);
    return fmt::format("fs={:#x} control={:#x} ops={:#x} front={:#x} back={:#x} shader={:#x} "
                       "render={:#x} stencil_valid={} depth_addr={:#x}",
                       hash, regs[Reg::DbDepthControl], regs[Reg::DbStencilControl],
                       regs[Reg::DbStencilRefMask], regs[Reg::DbStencilRefMaskBf],
                       regs[Reg::DbShaderControl], regs[Reg::DbRenderControl], stencil_valid,
                       u64{regs[Reg::DbZReadBase]} * 256);
}

} // namespace Vulkan::DynamicRules

namespace Vulkan {

// Collects the device properties the rules need, so that they do not depend on Instance. The two
// restart features count only if the device also reports list restart support.
DynamicRules::DeviceFacts Rasterizer::DeviceFactsOf(const Instance& device) {
    const vk::PhysicalDeviceLimits& limits = device.GetLimits();
    const auto& restart = device.GetListRestartFeatures();
    return DynamicRules::DeviceFacts{
        .depth_range_unrestricted = device.IsDepthRangeUnrestrictedSupported(),
        .list_restart =
            device.IsListRestartSupported() && restart.primitiveTopologyListRestart == VK_TRUE,
        .patch_list_restart =
            device.IsListRestartSupported() && restart.primitiveTopologyPatchListRestart == VK_TRUE,
        .max_viewport_width = limits.maxViewportDimensions[0],
        .max_viewport_height = limits.maxViewportDimensions[1],
    };
}

// Brings the whole tracked state up to date for a draw, or skips that when the kept record shows
// nothing would change. The pipeline may be null; such an update is neither skipped nor recorded.
void Rasterizer::UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed,
                                    bool commit) {
    const DynamicRules::Switches& switches = DynamicRules::LoadedSwitches();
    const AmdGpu::Regs& regs = Registers();
    // One register file and one tracked state for every part of the update.
    DynamicState& state = scheduler.GetDynamicState();
    // The update of a draw whose inputs and tracked values are those the last
    // update had and left stores nothing: it is skipped. Not with the memo
    // or the trace, nor when the HUD patches the masks or the update logs.
    DynamicRules::KeptUpdate& kept = kept_update;
    // Read once a process.
    static const bool upscale_wanted = Dlss::UpscaleWanted();
    const bool keepable = pipeline != nullptr && switches.viewport_memo == 0 &&
                          !switches.hair_stencil_trace && !upscale_wanted &&
                          !DynamicRules::UpdatesLog(regs, is_indexed);
    // `keepable` must be tested first: it includes the null check that makes pipeline->Key() valid
    // here.
    if (keepable &&
        DynamicRules::KeptUpdateHolds(kept, regs, pipeline->Key().write_masks, is_indexed,
                                      attachment_feedback_loop, switches.stencil_replace_op,
                                      device_facts, state)) {
        ++kept.skipped;
        // A skipped update still commits, because the tracked state may hold dirty bits that were
        // set earlier and have not been committed.
        if (commit) {
            scheduler.CommitDynamicState();
        }
        return;
    }
    // Drops the old record before the state changes. If this draw is not keepable, the record
    // stays empty and the next keepable draw does a full update.
    kept.generation = 0;
    if (switches.viewport_memo == 0) {
        DynamicRules::UpdateViewportScissorKept(regs, device_facts, viewport_product, state);
    } else {
        const u64 epoch = liverpool != nullptr ? liverpool->ContextChangeCounter() : 0;
        DynamicRules::UpdateViewportScissorMemo(regs, device_facts, switches.viewport_memo, epoch,
                                                viewport_memo, state);
    }
    DynamicRules::UpdateDepthStencil(regs, switches.stencil_replace_op, state);
    if (switches.hair_stencil_trace && pipeline != nullptr) {
        if (const Shader::Info* fs = pipeline->GetStage(Shader::LogicalStage::Fragment)) {
            const std::string line = DynamicRules::HairStencilLine(regs, fs->pgm_hash);
            static std::set<std::string> seen;
            // Each distinct line is logged once per process, up to 128 of them. The size is
            // checked before the insert, so the set stops growing at that limit.
            if (!line.empty() && seen.size() < 128 && seen.insert(line).second) {
                LOG_INFO(Render_Vulkan, "HairStencil: {}", line);
            }
        }
    }
    DynamicRules::UpdatePrimitive(regs, device_facts, is_indexed, state);
    DynamicRules::UpdateLineWidth(regs, state);
    UpdateColorBlending(regs, pipeline, state);
    if (keepable) {
        DynamicRules::KeepUpdate(kept, regs, pipeline->Key().write_masks, is_indexed,
                                 attachment_feedback_loop, switches.stencil_replace_op,
                                 device_facts, state);
    }
    if (commit) {
        scheduler.CommitDynamicState();
    }
}

// This and the next four methods refresh one part of the state without committing it. They bypass
// the kept product and the memo, and a value they change is noticed by the comparison in
// KeptUpdateHolds at the next draw.
void Rasterizer::UpdateViewportScissorState() {
    DynamicRules::UpdateViewportScissor(Registers(), device_facts, scheduler.GetDynamicState());
}

void Rasterizer::UpdateDepthStencilState() {
    DynamicRules::UpdateDepthStencil(Registers(), DynamicRules::LoadedSwitches().stencil_replace_op,
                                     scheduler.GetDynamicState());
}

void Rasterizer::UpdatePrimitiveState(bool is_indexed) {
    DynamicRules::UpdatePrimitive(Registers(), device_facts, is_indexed,
                                  scheduler.GetDynamicState());
}

void Rasterizer::UpdateRasterizationState() {
    DynamicRules::UpdateLineWidth(Registers(), scheduler.GetDynamicState());
}

void Rasterizer::UpdateColorBlendingState(const GraphicsPipeline* pipeline) {
    UpdateColorBlending(Registers(), pipeline, scheduler.GetDynamicState());
}

// Works out the final write masks and passes them on to the rule function of the same name.
void Rasterizer::UpdateColorBlending(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                                     DynamicState& state) {
    // Without a pipeline (a state-only update) every attachment writes all
    // four components.
    std::array<u32, 8> masks;
    masks.fill(0xF);
    if (pipeline != nullptr) {
        // Copies the array, so the patch below changes only this local version and not the
        // pipeline's key.
        masks = pipeline->Key().write_masks;
    }
    // The patch has to come before the masks are stored. UpdateDynamicState does not skip draws
    // while upscaling is wanted, since its record is keyed by the unpatched masks.
    if (Dlss::UpscaleWanted()) {
        Dlss::PatchHudBlend(masks, regs.GetColorBuffer(0).Address());
    }
    DynamicRules::UpdateColorBlending(regs, masks, attachment_feedback_loop, state);
}

} // namespace Vulkan
