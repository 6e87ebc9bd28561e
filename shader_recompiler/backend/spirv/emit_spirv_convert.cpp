// Numeric conversions. The IR has no signed integer types; the signedness
// lies in the instruction chosen. Float to 32-bit integer conversions
// saturate as the hardware's do (SPIR-V leaves out-of-range values
// undefined): beyond the range they give the nearest representable integer,
// NaN gives 0. Every other conversion is one instruction.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// The literal's C++ type picks the Constant overload, so it must have the width of the type: an
// f64 literal for F64, an f32 one otherwise. The bounds passed in this file, plus and minus 2^31,
// are powers of two and survive the narrowing exactly.
Id FloatConstant(EmitContext& ctx, Id type, f64 value) {
    return type == ctx.F64[1] ? ctx.Constant(type, value)
                              : ctx.Constant(type, static_cast<f32>(value));
}

// Works without branches: the conversion runs on any input, and the selects then drop its result
// where it is undefined. NaN fails both ordered comparisons, so only the final select catches it.
Id SaturatedToSigned(EmitContext& ctx, Id float_type, Id value) {
    const Id converted = ctx.OpConvertFToS(ctx.U32[1], value);
    // The bound is 2^31 with >=, because 2147483647 has no f32 representation. An f64 of
    // 2147483647.5 stays below it and truncates to 2147483647.
    const Id too_large =
        ctx.OpFOrdGreaterThanEqual(ctx.U1[1], value, FloatConstant(ctx, float_type, 2147483648.0));
    // Strictly less, since -2147483648.0 itself converts exactly.
    const Id too_small =
        ctx.OpFOrdLessThan(ctx.U1[1], value, FloatConstant(ctx, float_type, -2147483648.0));
    Id result = ctx.OpSelect(ctx.U32[1], too_large, ctx.ConstU32(0x7FFFFFFFU), converted);
    result = ctx.OpSelect(ctx.U32[1], too_small, ctx.ConstU32(0x80000000U), result);
    return ctx.OpSelect(ctx.U32[1], ctx.OpIsNan(ctx.U1[1], value), ctx.u32_zero_value, result);
}

} // namespace

Id EmitConvertS32F32(EmitContext& ctx, Id value) {
    return SaturatedToSigned(ctx, ctx.F32[1], value);
}

Id EmitConvertS32F64(EmitContext& ctx, Id value) {
    return SaturatedToSigned(ctx, ctx.F64[1], value);
}

Id EmitConvertU32F32(EmitContext& ctx, Id value) {
    const Id converted = ctx.OpConvertFToU(ctx.U32[1], value);
    // 2^32 is the first value out of range; the largest f32 below it is 4294967040.
    const Id too_large = ctx.OpFOrdGreaterThanEqual(ctx.U1[1], value, ctx.ConstF32(4294967296.0f));
    // Also true for NaN.
    const Id not_positive = ctx.OpFUnordLessThanEqual(ctx.U1[1], value, ctx.f32_zero_value);
    const Id result = ctx.OpSelect(ctx.U32[1], too_large, ctx.ConstU32(0xFFFFFFFFU), converted);
    return ctx.OpSelect(ctx.U32[1], not_positive, ctx.u32_zero_value, result);
}

Id EmitConvertF16F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F16[1], value);
}

Id EmitConvertF32F16(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}

Id EmitConvertF32F64(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}

Id EmitConvertF64F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F64[1], value);
}

// An f32 has 24 significant bits, so larger integers may be rounded: 16777217 has no exact f32.
// The f64 variants represent every 32-bit integer exactly.
Id EmitConvertF32S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.F32[1], value);
}

Id EmitConvertF32U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}

Id EmitConvertF64S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.F64[1], value);
}

Id EmitConvertF64U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F64[1], value);
}

Id EmitConvertF32U16(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}

// Narrowing keeps the low bits and does not saturate: 0x12345 becomes 0x2345.
Id EmitConvertU16U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U16, value);
}

Id EmitConvertU32U16(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}

Id EmitConvertU64U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U64, value);
}

Id EmitConvertU8U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U8, value);
}

Id EmitConvertU32U8(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}

// Copies the operand's top bit upwards, 0x80 becoming 0xFFFFFF80. The source width comes from the
// operand's type, so it must be an 8-bit Id.
Id EmitConvertS32S8(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}

Id EmitConvertS32S16(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}

} // namespace Shader::Backend::SPIRV
