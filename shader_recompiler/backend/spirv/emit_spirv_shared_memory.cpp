// Loads and stores of workgroup memory by byte address: one variable per
// element width, the address truncated to its element.
#include <bit>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// Turns a byte address into a pointer to one element of the workgroup variable for the access
// width, which the loads and stores below then use. The shift is the base-2 logarithm of the
// element size and must match the variable passed with it.
Id Pointer(EmitContext& ctx, const EmitContext::SharedMemory& mem, Id address, u32 shift) {
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], address, ctx.ConstU32(shift));
    // With several element widths in use, the chain first steps through member 0 of the variable;
    // with one, it indexes the variable directly.
    if (std::popcount(static_cast<u32>(ctx.info.shared_types)) > 1) {
        return ctx.OpAccessChain(mem.element_pointer, mem.variable, {ctx.u32_zero_value, index});
    }
    return ctx.OpAccessChain(mem.element_pointer, mem.variable, {index});
}

} // namespace

Id EmitLoadSharedU16(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.U16, Pointer(ctx, ctx.shared_u16, address, 1));
}

Id EmitLoadSharedU32(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.U32[1], Pointer(ctx, ctx.shared_u32, address, 2));
}

// Eight-byte elements: address 20 gives index 2, the element at byte 16.
Id EmitLoadSharedU64(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.U64, Pointer(ctx, ctx.shared_u64, address, 3));
}

void EmitWriteSharedU16(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(Pointer(ctx, ctx.shared_u16, address, 1), value);
}

void EmitWriteSharedU32(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(Pointer(ctx, ctx.shared_u32, address, 2), value);
}

void EmitWriteSharedU64(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(Pointer(ctx, ctx.shared_u64, address, 3), value);
}

} // namespace Shader::Backend::SPIRV
