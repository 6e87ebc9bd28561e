// Floating-point arithmetic and comparisons. Adds, subtracts, multiplies,
// divides and fused multiply-adds are decorated NoContraction so that the
// driver neither fuses nor reassociates them.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_trinary.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// The literal must be as wide as the type, hence the f64 and f32 overloads. An instruction such as
// OpFDiv or OpFClamp needs this constant to have the same type as its other operands.
Id One(EmitContext& ctx, Id type) {
    return type == ctx.F64[1] ? ctx.Constant(type, 1.0) : ctx.Constant(type, 1.0f);
}
Id Zero(EmitContext& ctx, Id type) {
    return type == ctx.F64[1] ? ctx.Constant(type, 0.0) : ctx.Constant(type, 0.0f);
}
} // namespace

// Tags the result Id and hands the same Id back, so that it can wrap the emitting call in a return
// statement. The IR instruction is not consulted: the decoration is applied unconditionally.
Id Decorate(EmitContext& ctx, IR::Inst*, Id result) {
    ctx.Decorate(result, spv::Decoration::NoContraction);
    return result;
}

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F32[1], value);
}

Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F64[1], value);
}

Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F32[1], a, b));
}

Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F64[1], a, b));
}

Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFSub(ctx.F32[1], a, b));
}

// Computes a * b + c, so the addend is the last operand.
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F32[1], a, b, c));
}

Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F64[1], a, b, c));
}

// With a NaN operand, FMax and FMin leave open which operand is returned; callers cannot count on
// getting the number.
Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F32[1], a, b);
}

Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F64[1], a, b);
}

Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F32[1], a, b);
}

Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F64[1], a, b);
}

// Hands EmitTrinary both the three-operand AMD instruction and the two-operand one. The latter
// suffices for a three-way minimum, as min(min(a, b), c) is the same value.
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitTrinary(ctx, ctx.F32[1], a, b, c, &EmitContext::OpFMin3AMD, &EmitContext::OpFMin);
}

Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitTrinary(ctx, ctx.F32[1], a, b, c, &EmitContext::OpFMax3AMD, &EmitContext::OpFMax);
}

// A median built from two-operand instructions needs both a minimum and a maximum, hence the extra
// argument. One such form is max(min(a, b), min(max(a, b), c)): for 3, 1, 2 it gives max(1, min(3,
// 2)) = 2.
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitMedian(ctx, ctx.F32[1], a, b, c, &EmitContext::OpFMid3AMD, &EmitContext::OpFMin,
                      &EmitContext::OpFMax);
}

Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F32[1], a, b));
}

Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F64[1], a, b));
}

Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F32[1], a, b));
}

Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F64[1], a, b));
}

// A true negation rather than a subtraction from zero: 0.0 becomes -0.0, whereas 0.0 - 0.0 would
// give 0.0.
Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F32[1], value);
}

Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F64[1], value);
}

Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F32[1], One(ctx, ctx.F32[1]), value);
}

Id EmitFPRecip64(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F64[1], One(ctx, ctx.F64[1]), value);
}

Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F32[1], value);
}

Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F64[1], value);
}

Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.F32[1], value);
}

// OpSin takes radians, while the operand counts whole turns; the multiplication by two_pi_value
// converts between them. An input of 0.25 becomes pi/2, whose sine is 1.
Id EmitFPSin(EmitContext& ctx, Id value) {
    return ctx.OpSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.two_pi_value, value));
}

// Same scaling from turns to radians as in EmitFPSin: 0.5 becomes pi, whose cosine is -1.
Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.OpCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.two_pi_value, value));
}

Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.F32[1], value);
}

Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.F32[1], value);
}

// The instruction defines no result for a negative a, nor for a zero a with b at or below zero.
Id EmitFPPow(EmitContext& ctx, Id a, Id b) {
    return ctx.OpPow(ctx.F32[1], a, b);
}

// Computes value * 2^exp with an integer exponent: 1.5 and 3 give 12.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exp) {
    return ctx.OpLdexp(ctx.F32[1], value, exp);
}

// Clamps to 0.0 through 1.0: 1.5 becomes 1.0 and -0.25 becomes 0.0. Both bounds are built with the
// value's type, as OpFClamp wants all operands alike.
Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    return ctx.OpFClamp(ctx.F32[1], value, Zero(ctx, ctx.F32[1]), One(ctx, ctx.F32[1]));
}

Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    return ctx.OpFClamp(ctx.F64[1], value, Zero(ctx, ctx.F64[1]), One(ctx, ctx.F64[1]));
}

// The bounds are passed on as given; the result is defined only while min is not above max.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.F32[1], value, min, max);
}

Id EmitFPClamp64(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.F64[1], value, min, max);
}

// Defines the 32-bit and the 64-bit emitter of an operation together. The second argument is the
// name of an EmitContext method, called with the result type of the matching width.
#define TOVI_FP_UNARY(name, op)                                                                    \
    Id EmitFP##name##32(EmitContext & ctx, Id value) {                                             \
        return ctx.op(ctx.F32[1], value);                                                          \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext & ctx, Id value) {                                             \
        return ctx.op(ctx.F64[1], value);                                                          \
    }
// RoundEven sends ties to the even neighbour: 2.5 gives 2 and 3.5 gives 4. For negative input the
// others differ: -1.5 gives -2 with Floor, but -1 with Ceil and Trunc. Fract is value -
// floor(value), so -0.25 gives 0.75.
TOVI_FP_UNARY(RoundEven, OpRoundEven)
TOVI_FP_UNARY(Floor, OpFloor)
TOVI_FP_UNARY(Ceil, OpCeil)
TOVI_FP_UNARY(Trunc, OpTrunc)
TOVI_FP_UNARY(Fract, OpFract)
#undef TOVI_FP_UNARY

Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    // The instruction returns a struct: member 0 is the significand, member 1 the exponent. For
    // 8.0 = 0.5 * 2^4 the significand is 0.5.
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpCompositeExtract(ctx.F32[1], frexp, {0U});
}

Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpCompositeExtract(ctx.F64[1], frexp, {0U});
}

// The exponent is a signed struct member and has to be extracted as S32; the bitcast then gives
// the U32 that the IR uses, bits unchanged. For 0.25 = 0.5 * 2^-1 the result is 0xFFFFFFFF.
Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, {1U}));
}

// The exponent is 32 bits wide here too; only the significand grows with the operand.
Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, {1U}));
}

// The name is pasted into both the function and the opcode, so it must be spelled as SPIR-V spells
// it after OpF. The two bodies are identical because the result is a boolean and the operands'
// type carries the width.
#define TOVI_FP_COMPARE(name)                                                                      \
    Id EmitFP##name##32(EmitContext & ctx, Id a, Id b) {                                           \
        return ctx.OpF##name(ctx.U1[1], a, b);                                                     \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext & ctx, Id a, Id b) {                                           \
        return ctx.OpF##name(ctx.U1[1], a, b);                                                     \
    }
// The variants differ only on NaN: with one in either operand, an Ord comparison is false and an
// Unord one true, even for NotEqual. Negating a comparison therefore swaps the kind as well: not
// OrdLessThan is UnordGreaterThanEqual.
TOVI_FP_COMPARE(OrdEqual)
TOVI_FP_COMPARE(UnordEqual)
TOVI_FP_COMPARE(OrdNotEqual)
TOVI_FP_COMPARE(UnordNotEqual)
TOVI_FP_COMPARE(OrdLessThan)
TOVI_FP_COMPARE(UnordLessThan)
TOVI_FP_COMPARE(OrdGreaterThan)
TOVI_FP_COMPARE(UnordGreaterThan)
TOVI_FP_COMPARE(OrdLessThanEqual)
TOVI_FP_COMPARE(UnordLessThanEqual)
TOVI_FP_COMPARE(OrdGreaterThanEqual)
TOVI_FP_COMPARE(UnordGreaterThanEqual)
#undef TOVI_FP_COMPARE

Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}

Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}

// True for both positive and negative infinity.
Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

// Has no SPIR-V translation here, so the instruction must not reach this backend.
Id EmitFPCmpClass32(EmitContext&) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
