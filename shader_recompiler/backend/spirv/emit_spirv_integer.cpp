// Integer arithmetic, shifts, bit fields, searches and comparisons. 64-bit
// counts and searches are built from the two 32-bit halves.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_trinary.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// Emits SPIR-V for integer operations: a function takes the ids of its operands, appends one or a
// few instructions through the context and returns the id of the result. Values are typed as
// unsigned even in signed operations, because the opcode, not the type, decides how the bits are
// read. Comparisons return a boolean and the carry addition a pair; the rest return a plain
// integer. The 64-bit searches split their operand into halves and test each half's result against
// all ones, which the find instructions give when no bit qualifies.
Id AllOnes(EmitContext& ctx) {
    return ctx.ConstU32(0xFFFFFFFFU);
}
} // namespace

Id EmitIAdd32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U32[1], a, b);
}

Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U64, a, b);
}

// The result is a two-member structure, not a number: member 0 is the wrapped sum and member 1 the
// carry. 0xFFFFFFFF + 1 gives {0, 1}.
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAddCarry(ctx.full_result_u32x2, a, b);
}

Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U32[1], a, b);
}

Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U64, a, b);
}

Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U32[1], a, b);
}

Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U64, a, b);
}

// Member 1 of the extended product is its high word. The operands are cast to signed so that they
// match the signed members of the result structure, and the word is cast back. 0xFFFFFFFF times 2
// is -2 here, so the high word is 0xFFFFFFFF; EmitUMulHi gives 1 for the same bits.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    const Id sa = ctx.OpBitcast(ctx.S32[1], a);
    const Id sb = ctx.OpBitcast(ctx.S32[1], b);
    const Id full = ctx.OpSMulExtended(ctx.full_result_i32x2, sa, sb);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], full, {1U}));
}

Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    const Id full = ctx.OpUMulExtended(ctx.full_result_u32x2, a, b);
    return ctx.OpCompositeExtract(ctx.U32[1], full, {1U});
}

// SPIR-V leaves division by zero undefined, and no check is emitted here; the same holds for the
// unsigned division and both remainders.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.U32[1], a, b);
}

Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.U32[1], a, b);
}

// OpSMod takes the sign of the divisor, where OpSRem would take that of the dividend: -7 and 4
// give 1, not -3.
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMod(ctx.U32[1], a, b);
}

Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.U32[1], a, b);
}

Id EmitINeg32(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U32[1], value);
}

Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U64, value);
}

Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.U32[1], value);
}

// The shift count is passed on unmasked. SPIR-V defines the result only for counts below the width
// of the base, 32 here and 64 in the 64-bit forms.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U32[1], base, shift);
}

Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U64, base, shift);
}

Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U32[1], base, shift);
}

Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U64, base, shift);
}

// Vacated bits are filled with the sign bit: 0x80000000 shifted by 4 gives 0xF8000000, where the
// logical shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U32[1], base, shift);
}

Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U64, base, shift);
}

Id EmitBitwiseAnd32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U32[1], a, b);
}

Id EmitBitwiseAnd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U64, a, b);
}

Id EmitBitwiseOr32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U32[1], a, b);
}

Id EmitBitwiseOr64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U64, a, b);
}

Id EmitBitwiseXor32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U32[1], a, b);
}

// Replaces count bits of base from offset up with the low bits of insert: base 0xFFFFFFFF, insert
// 5, offset 4, count 4 gives 0xFFFFFF5F. In the three bit field operations offset plus count must
// not exceed 32, or the result is undefined.
Id EmitBitFieldInsert(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}

// The top bit of the field is extended: offset 4, count 4 of 0xF0 gives 0xFFFFFFFF, and 0xF from
// the unsigned extract.
Id EmitBitFieldSExtract(EmitContext& ctx, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitFieldUExtract(EmitContext& ctx, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.U32[1], value);
}

Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.U32[1], value);
}

Id EmitBitCount64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id lo = ctx.OpCompositeExtract(ctx.U32[1], halves, {0U});
    const Id hi = ctx.OpCompositeExtract(ctx.U32[1], halves, {1U});
    return ctx.OpIAdd(ctx.U32[1], ctx.OpBitCount(ctx.U32[1], lo), ctx.OpBitCount(ctx.U32[1], hi));
}

Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U32[1], value);
}

// For a negative value this finds the highest zero bit, so 0xFFFFFF00 gives 7. Both 0 and
// 0xFFFFFFFF give all ones.
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindSMsb(ctx.U32[1], value);
}

Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindUMsb(ctx.U32[1], value);
}

Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    // The cast puts the low word in component 0 and the high word in component 1.
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id hi = ctx.OpCompositeExtract(ctx.U32[1], halves, {1U});
    const Id lo = ctx.OpCompositeExtract(ctx.U32[1], halves, {0U});
    const Id msb_hi = ctx.OpFindUMsb(ctx.U32[1], hi);
    const Id msb_lo = ctx.OpFindUMsb(ctx.U32[1], lo);
    const Id has_hi = ctx.OpINotEqual(ctx.U1[1], msb_hi, AllOnes(ctx));
    // A hit in the high word wins and is moved up by 32: 0x0000001000000000 has bit 4 set in its
    // high word, giving 36. Otherwise the low result stands, which is already all ones for a zero
    // input.
    return ctx.OpSelect(ctx.U32[1], has_hi, ctx.OpIAdd(ctx.U32[1], msb_hi, ctx.ConstU32(32U)),
                        msb_lo);
}

Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.U32[1], value);
}

Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id lo = ctx.OpCompositeExtract(ctx.U32[1], halves, {0U});
    const Id hi = ctx.OpCompositeExtract(ctx.U32[1], halves, {1U});
    const Id lsb_lo = ctx.OpFindILsb(ctx.U32[1], lo);
    const Id lsb_hi = ctx.OpFindILsb(ctx.U32[1], hi);
    const Id has_lo = ctx.OpINotEqual(ctx.U1[1], lsb_lo, AllOnes(ctx));
    // The 32 is added only when the high word has a set bit. Added to all ones it would wrap to
    // 31, and a zero input would look like a hit at bit 31.
    const Id in_hi = ctx.OpSelect(ctx.U32[1], ctx.OpINotEqual(ctx.U1[1], lsb_hi, AllOnes(ctx)),
                                  ctx.OpIAdd(ctx.U32[1], lsb_hi, ctx.ConstU32(32U)), lsb_hi);
    // The low word goes first, since the lowest set bit is wanted.
    return ctx.OpSelect(ctx.U32[1], has_lo, lsb_lo, in_hi);
}

Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.U32[1], a, b);
}

Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.U32[1], a, b);
}

Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.U32[1], a, b);
}

Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.U32[1], a, b);
}

// Both the three-operand AMD instruction and the two-operand one are handed over; the latter can
// build the same result in two steps.
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitTrinary(ctx, ctx.U32[1], a, b, c, &EmitContext::OpSMin3AMD, &EmitContext::OpSMin);
}

Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitTrinary(ctx, ctx.U32[1], a, b, c, &EmitContext::OpUMin3AMD, &EmitContext::OpUMin);
}

Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitTrinary(ctx, ctx.U32[1], a, b, c, &EmitContext::OpSMax3AMD, &EmitContext::OpSMax);
}

Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitTrinary(ctx, ctx.U32[1], a, b, c, &EmitContext::OpUMax3AMD, &EmitContext::OpUMax);
}

// A median needs both minimum and maximum when built from two-operand steps, hence the extra
// argument.
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitMedian(ctx, ctx.U32[1], a, b, c, &EmitContext::OpSMid3AMD, &EmitContext::OpSMin,
                      &EmitContext::OpSMax);
}

Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return EmitMedian(ctx, ctx.U32[1], a, b, c, &EmitContext::OpUMid3AMD, &EmitContext::OpUMin,
                      &EmitContext::OpUMax);
}

Id EmitSClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    if (ctx.profile.integer_clamp_workaround) {
        const Id v = ctx.OpBitcast(ctx.S32[1], value);
        const Id lo = ctx.OpBitcast(ctx.S32[1], min);
        const Id hi = ctx.OpBitcast(ctx.S32[1], max);
        // The upper bound is applied first, so the lower one wins if they cross: value 5, min 8,
        // max 3 gives 8. OpSClamp leaves that case undefined.
        const Id clamped = ctx.OpSMax(ctx.S32[1], ctx.OpSMin(ctx.S32[1], v, hi), lo);
        return ctx.OpBitcast(ctx.U32[1], clamped);
    }
    return ctx.OpSClamp(ctx.U32[1], value, min, max);
}

Id EmitUClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    if (ctx.profile.integer_clamp_workaround) {
        // Same order as in the signed clamp, so min wins over a smaller max.
        return ctx.OpUMax(ctx.U32[1], ctx.OpUMin(ctx.U32[1], value, max), min);
    }
    return ctx.OpUClamp(ctx.U32[1], value, min, max);
}

// Both widths share one body because the opcode takes the width from its operands and the result
// is a boolean either way.
#define TOVI_INT_COMPARE(name)                                                                     \
    Id Emit##name##32(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.Op##name(ctx.U1[1], a, b);                                                      \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.Op##name(ctx.U1[1], a, b);                                                      \
    }
// Signedness matters for the ordered comparisons: 0xFFFFFFFF is less than 1 in SLessThan but not
// in ULessThan.
TOVI_INT_COMPARE(SLessThan)
TOVI_INT_COMPARE(ULessThan)
TOVI_INT_COMPARE(IEqual)
TOVI_INT_COMPARE(SLessThanEqual)
TOVI_INT_COMPARE(ULessThanEqual)
TOVI_INT_COMPARE(SGreaterThan)
TOVI_INT_COMPARE(UGreaterThan)
TOVI_INT_COMPARE(INotEqual)
TOVI_INT_COMPARE(SGreaterThanEqual)
TOVI_INT_COMPARE(UGreaterThanEqual)
#undef TOVI_INT_COMPARE

} // namespace Shader::Backend::SPIRV
