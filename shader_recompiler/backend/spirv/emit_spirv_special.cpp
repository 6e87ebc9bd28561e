// Prologue and epilogue, undefined values and the lane (subgroup) operations.
#include <algorithm>
#include <array>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {
// Scope Subgroup.
Id SubgroupScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
}
} // namespace

namespace {

// Clip-space depth from the -w..w convention to 0..w.
void ConvertDepthMode(EmitContext& ctx) {
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], position, {2U});
    const Id w = ctx.OpCompositeExtract(ctx.F32[1], position, {3U});
    const Id depth = ctx.OpFMul(ctx.F32[1], ctx.OpFAdd(ctx.F32[1], z, w), ctx.ConstF32(0.5f));
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.F32[4], depth, position, {2U}));
}

// Positions written in screen space, to clip space through the viewport
// scale and offset of the push data.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    ASSERT_MSG(!ctx.info.Stores(IR::Attribute::ViewportIndex),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    std::array<Id, 4> p;
    for (u32 i = 0; i < 4; ++i) {
        p[i] = ctx.OpCompositeExtract(ctx.F32[1], position, {i});
    }
    const Id push_f32 = ctx.OpTypePointer(spv::StorageClass::PushConstant, ctx.F32[1]);
    const auto member = [&](u32 index) {
        return ctx.OpLoad(ctx.F32[1],
                          ctx.OpAccessChain(push_f32, ctx.push_data_block, {ctx.ConstU32(index)}));
    };
    const Id xoffset = member(PushData::XOffsetIndex);
    const Id yoffset = member(PushData::YOffsetIndex);
    const Id xscale = member(PushData::XScaleIndex);
    const Id yscale = member(PushData::YScaleIndex);
    const u32 hx = std::min(ctx.profile.max_viewport_width / 2, 8192U);
    const u32 hy = std::min(ctx.profile.max_viewport_height / 2, 8192U);
    const auto convert = [&](Id value, Id scale, Id offset, u32 half) {
        const Id scaled = ctx.OpFMul(ctx.F32[1], value, scale);
        const Id moved = ctx.OpFAdd(ctx.F32[1], scaled, offset);
        const Id divided = ctx.OpFDiv(ctx.F32[1], moved, ctx.ConstF32(static_cast<f32>(half)));
        return ctx.OpFSub(ctx.F32[1], divided, ctx.ConstF32(1.0f));
    };
    const Id x = convert(p[0], xscale, xoffset, hx);
    const Id y = convert(p[1], yscale, yoffset, hy);
    ctx.OpStore(ctx.output_position, ctx.OpCompositeConstruct(ctx.F32[4], {x, y, p[2], p[3]}));
}

// The fix-ups of the position the last stage before the rasterizer writes.
void ConvertPosition(EmitContext& ctx, bool convert_depth_range, bool clip_disable) {
    if (convert_depth_range) {
        ConvertDepthMode(ctx);
    }
    if (clip_disable) {
        ConvertPositionToClipSpace(ctx);
    }
}

} // namespace

void EmitPrologue(EmitContext& ctx) {
    if (ctx.stage == Stage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ctx.info.Loads(IR::Attribute::WorkgroupIndex)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

// A vertex or domain program on the hardware vertex stage feeds the
// rasterizer. On the export stage a geometry program follows, which
// converts the positions of the vertices it emits instead.
void EmitEpilogue(EmitContext& ctx) {
    if (ctx.stage != Stage::Vertex || ctx.output_position.value == 0) {
        return;
    }
    const VertexRuntimeInfo& vs = ctx.runtime_info.vs_info;
    ConvertPosition(ctx, vs.convert_depth_range, vs.clip_disable);
}

// Discards demote the invocation to a helper: it runs on (derivatives stay
// valid) but writes nothing.
void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocation();
}

void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id discard_label = ctx.AllocateId();
    const Id merge_label = ctx.AllocateId();
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, discard_label, merge_label);
    ctx.AddLabel(discard_label);
    ctx.OpDemoteToHelperInvocation();
    ctx.OpBranch(merge_label);
    ctx.AddLabel(merge_label);
    ctx.current_label = merge_label;
}

void EmitEmitVertex(EmitContext& ctx) {
    if (ctx.l_stage == LogicalStage::Geometry && ctx.output_position.value != 0) {
        const GeometryRuntimeInfo& gs = ctx.runtime_info.gs_info;
        ConvertPosition(ctx, gs.convert_depth_range, gs.clip_disable);
    }
    ctx.OpEmitVertex();
    if (ctx.l_stage != LogicalStage::Geometry) {
        return;
    }
    // Outputs are undefined after a vertex is emitted: the next vertex's
    // clip and cull distances start at zero again, like the first's, so
    // those it leaves unwritten never clip or cull.
    const Id zero = ctx.f32_zero_value;
    if (ctx.clip_distance_attribute.value != 0) {
        ctx.OpStore(ctx.clip_distance_attribute,
                    ctx.OpConstantComposite(ctx.F32[4], {zero, zero, zero, zero}));
    }
    const auto clear = [&](Id array, IR::Attribute attribute) {
        if (array.value == 0) {
            return;
        }
        const u32 count = DistanceElement(ctx.info, attribute, MaxDistances);
        for (u32 element = 0; element < count; ++element) {
            ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, array, {ctx.ConstU32(element)}), zero);
        }
    };
    clear(ctx.clip_distances, IR::Attribute::ClipDistance);
    clear(ctx.cull_distances, IR::Attribute::CullDistance);
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3) {
    // The format string and as many of the four arguments as the flag word
    // counts (the rest are Void), through NonSemantic.DebugPrintf: drivers
    // and layers that do not print ignore it.
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    const u32 count = std::min<u32>(inst->Flags<u32>(), static_cast<u32>(args.size()));
    ctx.OpDebugPrintf(ctx.void_id, format, std::span<const Id>{args.data(), count});
}

Id EmitUndefU1(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U1[1]);
}

Id EmitUndefU32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[1]);
}

Id EmitUndefU8(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitUndefU16(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitUndefU64(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitLaneId(EmitContext& ctx) {
    return ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
}

Id EmitWarpId(EmitContext&) {
    UNREACHABLE();
}

Id EmitReadFirstLane(EmitContext& ctx, Id value) {
    return ctx.OpGroupNonUniformBroadcastFirst(ctx.U32[1], SubgroupScope(ctx), value);
}

Id EmitReadLane(EmitContext& ctx, Id value, const IR::Value& lane) {
    if (lane.IsImmediate()) {
        return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value,
                                              ctx.ConstU32(lane.U32()));
    }
    // A lane computed at run time may differ between invocations (the
    // bit-mask swizzles read lane ^ mask): a broadcast needs one lane for
    // all, a shuffle takes each invocation's own.
    ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, ctx.Def(lane));
}

Id EmitQuadShuffle(EmitContext& ctx, Id value, const IR::Value& index) {
    if (index.IsImmediate()) {
        return ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], SubgroupScope(ctx), value,
                                                  ctx.ConstU32(index.U32()));
    }
    // Each invocation's own index within its quad (the quad permutes):
    // a shuffle to that lane of the quad.
    ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    const Id lane_id = ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
    const Id quad = ctx.OpBitwiseAnd(ctx.U32[1], lane_id, ctx.ConstU32(~3U));
    const Id lane = ctx.OpBitwiseOr(ctx.U32[1], quad, ctx.Def(index));
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, Id lane) {
    // The named lane takes the new value; every other keeps its own.
    const Id lane_id = ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
    const Id named = ctx.OpIEqual(ctx.U1[1], lane_id, lane);
    return ctx.OpSelect(ctx.U32[1], named, write_value, value);
}

Id EmitBallot(EmitContext& ctx, Id bit) {
    return ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), bit);
}

Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], SubgroupScope(ctx), mask);
}

Id EmitGroupAny(EmitContext& ctx, Id bit) {
    // The one vote instruction: its capability comes with it.
    ctx.AddCapability(spv::Capability::GroupNonUniformVote);
    return ctx.OpGroupNonUniformAny(ctx.U1[1], SubgroupScope(ctx), bit);
}

} // namespace Shader::Backend::SPIRV
