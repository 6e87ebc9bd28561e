// Reads of the execution context (user data, constants, built-in values) and
// the raw buffer loads and stores.
#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using BufferAlias = EmitContext::BufferAlias;

// The element index plus the buffer's offset in the access's unit.
Id OffsetIndex(EmitContext& ctx, Id offset, Id index) {
    return offset ? ctx.OpIAdd(ctx.U32[1], index, offset) : index;
}

// `member` is the 32-bit zero, or the 64-bit one for the 64-bit view.
Id ElementPointer(EmitContext& ctx, const EmitContext::BufferView& view, Id member, Id index) {
    return ctx.OpAccessChain(view.pointer_type, view.variable, {member, index});
}

// One element of `alias` at `index` (already offset).
Id LoadElement(EmitContext& ctx, u32 handle, BufferAlias alias, Id type, Id index) {
    const auto& view = ctx.buffers[handle][alias];
    return ctx.OpLoad(type, ElementPointer(ctx, view, ctx.u32_zero_value, index));
}

void StoreElement(EmitContext& ctx, u32 handle, BufferAlias alias, Id index, Id value) {
    const auto& view = ctx.buffers[handle][alias];
    ctx.OpStore(ElementPointer(ctx, view, ctx.u32_zero_value, index), value);
}

// N consecutive 32-bit elements joined into a vector (N 1: the scalar).
template <u32 N>
Id LoadDwords(EmitContext& ctx, u32 handle, Id address, BufferAlias alias, Id scalar_type,
              Id vector_type) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_dwords, address);
    if constexpr (N == 1) {
        return LoadElement(ctx, handle, alias, scalar_type, index);
    } else {
        std::array<Id, N> components;
        for (u32 i = 0; i < N; ++i) {
            const Id element = i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.ConstU32(i));
            components[i] = LoadElement(ctx, handle, alias, scalar_type, element);
        }
        return ctx.OpCompositeConstruct(vector_type, components);
    }
}

template <u32 N>
void StoreDwords(EmitContext& ctx, u32 handle, Id address, BufferAlias alias, Id scalar_type,
                 Id value) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_dwords, address);
    if constexpr (N == 1) {
        StoreElement(ctx, handle, alias, index, value);
    } else {
        for (u32 i = 0; i < N; ++i) {
            const Id element = i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.ConstU32(i));
            StoreElement(ctx, handle, alias, element,
                         ctx.OpCompositeExtract(scalar_type, value, {i}));
        }
    }
}

} // namespace

Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 bit = static_cast<u32>(reg) % 32;
    const u32 index = ctx.bindings->user_data +
                      static_cast<u32>(std::popcount(ctx.info.ud_mask & ((1U << bit) - 1)));
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    const Id pointer =
        ctx.OpAccessChain(pointer_type, ctx.push_data_block,
                          {ctx.ConstU32(PushData::UdRegsIndex + index / 4), ctx.ConstU32(index % 4)});
    const Id value = ctx.OpLoad(ctx.U32[1], pointer);
    ctx.Name(value, fmt::format("ud_{}", static_cast<u32>(reg)));
    return value;
}

Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id, Id) {
    if (!ctx.info.has_readconst) {
        return ctx.EmitFlatbufferLoad(ctx.ConstU32(inst->Flags()));
    }
    UNREACHABLE_MSG("SPIR-V emitter for ReadConst through device addresses is not implemented");
}

Id EmitReadConstBuffer(EmitContext& ctx, u32 handle, Id index) {
    const Id element = OffsetIndex(ctx, ctx.buffers[handle].offset_dwords, index);
    return LoadElement(ctx, handle, BufferAlias::U32, ctx.U32[1], element);
}

Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, u32 comp) {
    switch (attr) {
    case IR::Attribute::WorkgroupId:
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], ctx.workgroup_id),
                                      {comp});
    case IR::Attribute::WorkgroupIndex:
        return ctx.workgroup_index;
    case IR::Attribute::LocalInvocationId:
        return ctx.OpCompositeExtract(ctx.U32[1],
                                      ctx.OpLoad(ctx.U32[3], ctx.local_invocation_id), {comp});
    default:
        UNREACHABLE_MSG("SPIR-V emitter for GetAttributeU32 of {} is not implemented", attr);
    }
}

#define TOVI_UNREACHABLE_INSTRUCTION(result, name)                                             \
    result Emit##name(EmitContext&) {                                                          \
        UNREACHABLE_MSG("Unreachable instruction");                                            \
    }
TOVI_UNREACHABLE_INSTRUCTION(Id, GetThreadBitScalarReg)
TOVI_UNREACHABLE_INSTRUCTION(void, SetThreadBitScalarReg)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetScalarRegister)
TOVI_UNREACHABLE_INSTRUCTION(void, SetScalarRegister)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetVectorRegister)
TOVI_UNREACHABLE_INSTRUCTION(void, SetVectorRegister)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetGotoVariable)
TOVI_UNREACHABLE_INSTRUCTION(void, SetGotoVariable)
TOVI_UNREACHABLE_INSTRUCTION(Id, GetMaskLaneVariable)
TOVI_UNREACHABLE_INSTRUCTION(void, SetMaskLaneVariable)
#undef TOVI_UNREACHABLE_INSTRUCTION

Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset, address);
    return LoadElement(ctx, handle, BufferAlias::U8, ctx.U8, index);
}

Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_words, address);
    return LoadElement(ctx, handle, BufferAlias::U16, ctx.U16, index);
}

Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<1>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], {});
}

Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<2>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], ctx.U32[2]);
}

Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<3>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], ctx.U32[3]);
}

Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<4>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], ctx.U32[4]);
}

Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_qwords, address);
    const auto& view = ctx.buffers[handle][BufferAlias::U64];
    return ctx.OpLoad(ctx.U64, ElementPointer(ctx, view, ctx.u64_zero_value, index));
}

Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<1>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], {});
}

Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<2>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], ctx.F32[2]);
}

Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<3>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], ctx.F32[3]);
}

Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return LoadDwords<4>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], ctx.F32[4]);
}

Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*, u32, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset, address);
    StoreElement(ctx, handle, BufferAlias::U8, index, value);
}

void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_words, address);
    StoreElement(ctx, handle, BufferAlias::U16, index, value);
}

void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<1>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], value);
}

void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<2>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], value);
}

void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<3>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], value);
}

void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<4>(ctx, handle, address, BufferAlias::U32, ctx.U32[1], value);
}

void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    const Id index = OffsetIndex(ctx, ctx.buffers[handle].offset_qwords, address);
    const auto& view = ctx.buffers[handle][BufferAlias::U64];
    ctx.OpStore(ElementPointer(ctx, view, ctx.u64_zero_value, index), value);
}

void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<1>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], value);
}

void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<2>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], value);
}

void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<3>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], value);
}

void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    StoreDwords<4>(ctx, handle, address, BufferAlias::F32, ctx.F32[1], value);
}

void EmitStoreBufferFormatF32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

} // namespace Shader::Backend::SPIRV
