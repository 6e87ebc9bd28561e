// Scalar ALU (SOP2, SOP1, SOPK, SOPC) and scalar memory (SMRD).
//
// Scalar registers are 32-bit values, SCC a boolean; a 64-bit scalar pair is
// either two 32-bit registers (64-bit integer handlers) or this lane's bit of
// a lane mask (the *_B64 logic handlers, through GetSrc1 / SetDst1). The
// logic handlers, the saved EXEC and the 64-bit moves keep a pair's (or
// VCC's) two words beside its lane bit, so that a mask read back as words
// is the mask.
#include <array>
#include <optional>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/register_index.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// Whether a lane-mask destination has words of its own (EXEC's are the
// ballot of its lane bits).
bool HasMaskWords(const InstOperand& operand) {
    // ScalarGPR stands for the low register of a pair. For an EXEC destination the result is
    // false, so the handlers below write the lane bit through SetDst1 and skip SetMaskWords.
    return operand.field == OperandField::ScalarGPR || operand.field == OperandField::VccLo;
}

using MaskWords = std::pair<IR::U32, IR::U32>;

// A 64-bit logic operation done on each word of two masks, with the
// negation of the second operand or of the result.
template <typename Op>
MaskWords CombineWords(IR::IREmitter& ir, const MaskWords& a, MaskWords b, NegateMode negate,
                       Op op) {
    // The word path has to negate at the same points as the lane-bit path in the handlers, or the
    // pair read back as words would disagree with its lane bits. With an AND of a = 0xC and b =
    // 0xA, Src1 gives 0xC & ~0xA = 0x4 in the low word, while Result gives ~(0xC & 0xA) =
    // 0xFFFFFFF7.
    if (negate == NegateMode::Src1) {
        b = {ir.BitwiseNot(b.first), ir.BitwiseNot(b.second)};
    }
    // The words can be handled one at a time because a bitwise operation carries nothing from the
    // low word into the high one. An arithmetic op passed here would lose that carry.
    MaskWords r{op(a.first, b.first), op(a.second, b.second)};
    if (negate == NegateMode::Result) {
        r = {ir.BitwiseNot(r.first), ir.BitwiseNot(r.second)};
    }
    return r;
}

} // namespace

// SOPK and SOPC go to their own dispatchers by encoding; what remains is chosen by opcode here.
// Related opcodes share a handler and differ in the arguments passed: a NegateMode for the
// AND-NOT, NAND, OR-NOT, NOR and XNOR forms, and a flag for signedness, for XOR instead of OR, or
// for the bit value to write. A new opcode needs a case here, otherwise it is logged as missing.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    if (inst.encoding == InstEncoding::SOPK) {
        return EmitSOPK(inst);
    }
    if (inst.encoding == InstEncoding::SOPC) {
        return EmitSOPC(inst);
    }
    switch (inst.opcode) {
    case Opcode::S_ADD_U32:
        return S_ADD_U32(inst);
    case Opcode::S_SUB_U32:
        return S_SUB_U32(inst);
    case Opcode::S_ADD_I32:
        return S_ADD_I32(inst);
    case Opcode::S_SUB_I32:
        return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32:
        return S_SUBB_U32(inst);
    case Opcode::S_MIN_I32:
        // The handler's name says U32, but the flag decides: true compares the sources as signed
        // numbers, and the same holds for S_MAX_U32.
        return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32:
        return S_CSELECT_B32(inst);
    case Opcode::S_CSELECT_B64:
        return S_CSELECT_B64(inst);
    case Opcode::S_AND_B32:
        return S_AND_B32(NegateMode::None, inst);
    case Opcode::S_ANDN2_B32:
        return S_AND_B32(NegateMode::Src1, inst);
    case Opcode::S_NAND_B32:
        return S_AND_B32(NegateMode::Result, inst);
    case Opcode::S_AND_B64:
        return S_AND_B64(NegateMode::None, inst);
    case Opcode::S_ANDN2_B64:
        return S_AND_B64(NegateMode::Src1, inst);
    case Opcode::S_NAND_B64:
        return S_AND_B64(NegateMode::Result, inst);
    case Opcode::S_OR_B32:
        return S_OR_B32(inst);
    case Opcode::S_OR_B64:
        return S_OR_B64(NegateMode::None, false, inst);
    case Opcode::S_XOR_B64:
        return S_OR_B64(NegateMode::None, true, inst);
    case Opcode::S_ORN2_B64:
        return S_OR_B64(NegateMode::Src1, false, inst);
    case Opcode::S_NOR_B64:
        return S_OR_B64(NegateMode::Result, false, inst);
    case Opcode::S_XNOR_B64:
        // XNOR is the XOR path with its result inverted, so lanes whose two bits agree end up set.
        return S_OR_B64(NegateMode::Result, true, inst);
    case Opcode::S_XOR_B32:
        return S_XOR_B32(inst);
    case Opcode::S_NOT_B32:
        return S_NOT_B32(inst);
    case Opcode::S_NOT_B64:
        return S_NOT_B64(inst);
    case Opcode::S_LSHL_B32:
        return S_LSHL_B32(inst);
    case Opcode::S_LSHL_B64:
        return S_LSHL_B64(inst);
    case Opcode::S_LSHR_B32:
        return S_LSHR_B32(inst);
    case Opcode::S_ASHR_I32:
        return S_ASHR_I32(inst);
    case Opcode::S_ASHR_I64:
        return S_ASHR_I64(inst);
    case Opcode::S_BFM_B32:
        return S_BFM_B32(inst);
    case Opcode::S_MUL_I32:
        return S_MUL_I32(inst);
    case Opcode::S_BFE_U32:
        return S_BFE(inst, false);
    case Opcode::S_BFE_I32:
        return S_BFE(inst, true);
    case Opcode::S_ABSDIFF_I32:
        return S_ABSDIFF_I32(inst);
    case Opcode::S_ABS_I32:
        return S_ABS_I32(inst);
    case Opcode::S_MOV_B32:
        return S_MOV(inst);
    case Opcode::S_MOV_B64:
        return S_MOV_B64(inst);
    case Opcode::S_BREV_B32:
        return S_BREV_B32(inst);
    case Opcode::S_BCNT1_I32_B32:
        return S_BCNT1_I32_B32(inst);
    case Opcode::S_BCNT1_I32_B64:
        return S_BCNT1_I32_B64(inst);
    case Opcode::S_FF1_I32_B32:
        return S_FF1_I32_B32(inst);
    case Opcode::S_FF1_I32_B64:
        return S_FF1_I32_B64(inst);
    case Opcode::S_FLBIT_I32_B32:
        return S_FLBIT_I32_B32(inst);
    case Opcode::S_FLBIT_I32_B64:
        return S_FLBIT_I32_B64(inst);
    case Opcode::S_BITSET0_B32:
        return S_BITSET_B32(inst, 0);
    case Opcode::S_BITSET1_B32:
        return S_BITSET_B32(inst, 1);
    case Opcode::S_AND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::None, false, inst);
    case Opcode::S_OR_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::None, true, inst);
    case Opcode::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::Src1, true, inst);
    case Opcode::S_WQM_B64:
        return;
    default:
        return LogMissingOpcode(inst);
    }
}

// ---- 32-bit arithmetic ----------------------------------------------------------------------

namespace {

// Signed overflow of r = a + b (add) or r = a - b (subtract), from the sign
// bits.
IR::U1 SignedOverflow(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32& r,
                      bool subtract) {
    // A logical shift by 31 leaves the sign bit alone as 0 or 1, so the signs can be compared as
    // plain integers.
    const IR::U32 sa{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 sb{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 sr{ir.ShiftRightLogical(r, ir.Imm32(31u))};
    // An addition can overflow when both operands have the same sign, a subtraction when the signs
    // differ; in either case the overflow shows as a result whose sign is not that of a. For
    // 0x7FFFFFFF + 1 = 0x80000000 the signs are 0, 0 and 1, so it overflows. For 0x80000000 - 1 =
    // 0x7FFFFFFF they are 1, 0 and 0, which overflows as well.
    const IR::U1 operands = subtract ? ir.INotEqual(sa, sb) : ir.IEqual(sa, sb);
    return ir.LogicalAnd(operands, ir.INotEqual(sa, sr));
}

} // namespace

void Translator::S_ADD_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U32 r{ir.IAdd(a, b)};
    SetDst(inst.dst[0], r);
    // The unsigned sum is below a exactly when it wrapped: 0xFFFFFFFF + 2 gives 1, so SCC is set.
    // With b = 0 the sum equals a and SCC stays clear, which is why the compare is strict.
    ir.SetScc(ir.ILessThan(r, a, false));
}

void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ISub(a, b)});
    // SCC is the borrow, found from the sources and not from the difference: 3 - 5 stores
    // 0xFFFFFFFE and sets SCC, while 5 - 5 stores 0 and clears it.
    ir.SetScc(ir.IGreaterThan(b, a, false));
}

void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U32 r{ir.IAdd(a, b)};
    SetDst(inst.dst[0], r);
    // SCC means signed overflow here, not the carry that S_ADD_U32 leaves, so the two handlers
    // cannot be merged although they store the same sum.
    ir.SetScc(SignedOverflow(ir, a, b, r, false));
}

void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U32 r{ir.ISub(a, b)};
    SetDst(inst.dst[0], r);
    ir.SetScc(SignedOverflow(ir, a, b, r, true));
}

void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // SCC is a boolean in the IR, so it becomes 0 or 1 before it can be added. It must be read
    // before SetScc below replaces it with the carry out.
    const IR::U32 carry_in{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 sum{ir.IAdd(a, b)};
    const IR::U32 r{ir.IAdd(sum, carry_in)};
    SetDst(inst.dst[0], r);
    // The carry out of a + b + SCC: from either of the two additions.
    const IR::U1 first_carry{ir.ILessThan(sum, a, false)};
    // This carry needs sum = 0xFFFFFFFF and a carry in of 1. With a = 0xFFFFFFFF, b = 0 and SCC
    // set, sum does not wrap but r becomes 0, which is below sum, so SCC is set. Testing r against
    // a alone would miss a case such as a = 5, b = 0xFFFFFFFF with SCC set, where r equals a
    // although a carry occurred.
    const IR::U1 second_carry{ir.ILessThan(r, sum, false)};
    ir.SetScc(ir.LogicalOr(first_carry, second_carry));
}

void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U32 borrow_in{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 difference{ir.ISub(a, b)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(difference, borrow_in)});
    // The borrow out of a - b - SCC: from either of the two subtractions
    // (b + SCC itself may wrap to 0).
    const IR::U1 first_borrow{ir.ILessThan(a, b, false)};
    // This borrow occurs when the difference is 0 and the borrow in is 1. With a = b = 5 and SCC
    // set, the first test is false, 0 < 1 is true, and the stored result is 0xFFFFFFFF with SCC
    // set.
    const IR::U1 second_borrow{ir.ILessThan(difference, borrow_in, false)};
    ir.SetScc(ir.LogicalOr(first_borrow, second_borrow));
}

void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.IMin(a, b, is_signed));
    // SCC: the first source is the minimum and the second is not (equal
    // sources leave it clear).
    ir.SetScc(ir.ILessThan(a, b, is_signed));
}

void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.IMax(a, b, is_signed));
    // The compare is strict, so equal sources clear SCC. Its signedness must match that of IMax:
    // for a = 0xFFFFFFFF and b = 1 the signed form stores 1 and clears SCC, the unsigned form
    // stores 0xFFFFFFFF and sets it.
    ir.SetScc(ir.IGreaterThan(a, b, is_signed));
}

void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // SCC is an input here and is left as it was, so several selects can follow one compare.
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), a, b)});
}

void Translator::S_MUL_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // The low 32 bits of a product are the same for signed and unsigned factors, so no signedness
    // is passed. SCC keeps its earlier value.
    SetDst(inst.dst[0], IR::U32{ir.IMul(a, b)});
}

void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // The difference wraps to 32 bits before its absolute value is taken: 3 - 5 is 0xFFFFFFFE,
    // which becomes 2.
    const IR::U32 r{ir.IAbs(IR::U32{ir.ISub(a, b)})};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_ABS_I32(const GcnInst& inst) {
    const IR::U32 r{ir.IAbs(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

// ---- 32-bit bit operations ------------------------------------------------------------------

void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    IR::U32 b{GetSrc(inst.src[1])};
    // Src1 inverts b before the AND, and Result inverts the outcome after it. SCC is computed
    // after both, so a NAND of two all-ones words stores 0 and clears SCC.
    if (negate == NegateMode::Src1) {
        b = ir.BitwiseNot(b);
    }
    IR::U32 r{ir.BitwiseAnd(a, b)};
    if (negate == NegateMode::Result) {
        r = ir.BitwiseNot(r);
    }
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U32 r{ir.BitwiseOr(a, b)};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U32 r{ir.BitwiseXor(a, b)};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 r{ir.BitwiseNot(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_LSHL_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // Only the low five bits of the count are used, so a count of 33 shifts by 1 and a count of 32
    // returns a unchanged. The other 32-bit shifts mask their count the same way.
    const IR::U32 r{ir.ShiftLeftLogical(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))})};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U32 r{ir.ShiftRightLogical(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))})};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // The arithmetic shift fills with copies of bit 31: 0xFFFFFFF8 shifted by 1 is 0xFFFFFFFC,
    // where S_LSHR_B32 would give 0x7FFFFFFC.
    const IR::U32 r{ir.ShiftRightArithmetic(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))})};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_BFM_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // The first source is the number of ones and the second their position. For a = 4 and b = 8,
    // (1 << 4) - 1 is 0xF, and the shift below makes it 0xF00. A width of 32 is masked to 0 and
    // gives an empty mask. SCC is not written.
    const IR::U32 ones{ir.ISub(
        ir.ShiftLeftLogical(ir.Imm32(1u), IR::U32{ir.BitwiseAnd(a, ir.Imm32(31u))}), ir.Imm32(1u))};
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftLeftLogical(ones, IR::U32{ir.BitwiseAnd(b, ir.Imm32(31u))})});
}

void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U32 offset{ir.BitwiseAnd(b, ir.Imm32(31u))};
    // The second source packs both parameters: the offset in bits 0-4 and the width in bits 16-22.
    // For b = 0x00080004 the offset is 4 and the width 8, so a = 0x12345678 yields 0x67.
    const IR::U32 width{ir.BitFieldExtract(b, ir.Imm32(16u), ir.Imm32(7u))};
    // The hardware masks (a >> offset) with (1 << width) - 1 taken in full
    // precision: a field reaching past bit 31 (a width up to 127) holds every
    // bit from the offset up, sign-extended from bit 31 when signed. Clamping
    // the width to 32 - offset gives that result and keeps the extract within
    // the word.
    const IR::U32 room{ir.ISub(ir.Imm32(32u), offset)};
    // With offset 28 and width 8, room is 4 and the extract takes the top four bits. For a =
    // 0xF0000000 that is 0xF unsigned and 0xFFFFFFFF signed.
    const IR::U32 r{ir.BitFieldExtract(a, offset, ir.UMin(width, room), is_signed)};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_BREV_B32(const GcnInst& inst) {
    // Unlike the bit counts below, the reversal leaves SCC alone.
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    const IR::U32 r{ir.BitCount(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    // The source is read as a 64-bit value, not as a lane bit through GetSrc1, because the count
    // covers the bits of both words.
    const IR::U32 r{ir.BitCount(GetSrc64(inst.src[0]))};
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm32(0u)));
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    // FindILsb itself gives -1 for a zero source, so no Select is needed here as it is in the
    // S_FLBIT handlers. SCC is not written.
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    // The lowest set bit of the 64-bit value (a mask's words are its lanes'
    // places in the wave); -1 when none is set.
    SetDst(inst.dst[0], ir.FindILsb(GetSrc64(inst.src[0])));
}

void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    // FindUMsb numbers bits from the bottom, while the result counts zeros from the top. For a =
    // 0x00010000 the highest set bit is 16, so the result is 15.
    const IR::U32 leading{ir.ISub(ir.Imm32(31u), ir.FindUMsb(a))};
    SetDst(inst.dst[0],
           IR::U32{ir.Select(ir.INotEqual(a, ir.Imm32(0u)), leading, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    const IR::U64 a{GetSrc64(inst.src[0])};
    // The same conversion over 64 bits: a value whose highest set bit is bit 32 gives 63 - 32 =
    // 31. The Select below replaces the result with -1 when both words are zero.
    const IR::U32 leading{ir.ISub(ir.Imm32(63u), ir.FindUMsb(a))};
    SetDst(inst.dst[0],
           IR::U32{ir.Select(ir.INotEqual(a, ir.Imm64(u64{0})), leading, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::S_BITSET_B32(const GcnInst& inst, u32 bit_value) {
    // The destination is also an input: one bit is replaced and the other 31 must survive, so the
    // old value is read first.
    const IR::U32 old{GetSrc(inst.dst[0])};
    const IR::U32 a{GetSrc(inst.src[0])};
    // The source is a bit number, not a mask, and its low five bits count: 35 selects bit 3.
    const IR::U32 bit{ir.BitFieldExtract(a, ir.Imm32(0u), ir.Imm32(5u))};
    SetDst(inst.dst[0], ir.BitFieldInsert(old, ir.Imm32(bit_value), bit, ir.Imm32(1u)));
}

// ---- 64-bit integer values ------------------------------------------------------------------

void Translator::S_LSHL_B64(const GcnInst& inst) {
    // The shift count is a 32-bit source; its low six bits count.
    const IR::U64 a{GetSrc64(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    const IR::U64 r{ir.ShiftLeftLogical(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(63u))})};
    SetDst64(inst.dst[0], r);
    // The test covers all 64 bits. Shifting 1 left by 32 leaves the low word zero, yet SCC is set
    // because the high word is 1.
    ir.SetScc(ir.INotEqual(r, ir.Imm64(u64{0})));
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    const IR::U64 a{GetSrc64(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // The fill comes from bit 63, the sign of the whole pair, so the two words cannot be shifted
    // separately without passing bits from the high word to the low one.
    const IR::U64 r{ir.ShiftRightArithmetic(a, IR::U32{ir.BitwiseAnd(b, ir.Imm32(63u))})};
    SetDst64(inst.dst[0], r);
    ir.SetScc(ir.INotEqual(r, ir.Imm64(u64{0})));
}

// ---- Lane masks -----------------------------------------------------------------------------

void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    // The result is built twice: as this lane's bit in r, and as two 32-bit words when the
    // destination can hold them. Both must apply the same operation and the same negation.
    const IR::U1 a{GetSrc1(inst.src[0])};
    IR::U1 b{GetSrc1(inst.src[1])};
    if (negate == NegateMode::Src1) {
        b = ir.LogicalNot(b);
    }
    IR::U1 r{ir.LogicalAnd(a, b)};
    if (negate == NegateMode::Result) {
        r = ir.LogicalNot(r);
    }
    std::optional<MaskWords> words;
    // The source words are fetched before the destination is written, since a mask is often
    // updated in place, with the same pair as source and destination. The other logic handlers
    // keep this order too.
    if (HasMaskWords(inst.dst[0])) {
        words = CombineWords(
            ir, GetMaskWords(inst.src[0]), GetMaskWords(inst.src[1]), negate,
            [&](const IR::U32& x, const IR::U32& y) { return IR::U32{ir.BitwiseAnd(x, y)}; });
    }
    // SCC takes the lane bit r; the words do not enter into it.
    ir.SetScc(r);
    SetDst1(inst.dst[0], r);
    if (words) {
        SetMaskWords(inst.dst[0], *words);
    }
}

void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U1 a{GetSrc1(inst.src[0])};
    IR::U1 b{GetSrc1(inst.src[1])};
    if (negate == NegateMode::Src1) {
        b = ir.LogicalNot(b);
    }
    // The choice between XOR and OR is made here for the lane bit and again in the lambda for the
    // words, so a change to one must be made to the other. For two set lane bits, XOR gives 0, and
    // with Result negation, which is XNOR, it gives 1.
    IR::U1 r{is_xor ? ir.LogicalXor(a, b) : ir.LogicalOr(a, b)};
    if (negate == NegateMode::Result) {
        r = ir.LogicalNot(r);
    }
    std::optional<MaskWords> words;
    if (HasMaskWords(inst.dst[0])) {
        words = CombineWords(ir, GetMaskWords(inst.src[0]), GetMaskWords(inst.src[1]), negate,
                             [&](const IR::U32& x, const IR::U32& y) {
                                 return is_xor ? IR::U32{ir.BitwiseXor(x, y)}
                                               : IR::U32{ir.BitwiseOr(x, y)};
                             });
    }
    ir.SetScc(r);
    SetDst1(inst.dst[0], r);
    if (words) {
        SetMaskWords(inst.dst[0], *words);
    }
}

void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U1 r{ir.LogicalNot(GetSrc1(inst.src[0]))};
    std::optional<MaskWords> words;
    if (HasMaskWords(inst.dst[0])) {
        // The lane bit and both words are inverted from the old source before anything is stored,
        // so an in-place NOT does not see its own result.
        const MaskWords a = GetMaskWords(inst.src[0]);
        words = MaskWords{ir.BitwiseNot(a.first), ir.BitwiseNot(a.second)};
    }
    ir.SetScc(r);
    SetDst1(inst.dst[0], r);
    if (words) {
        SetMaskWords(inst.dst[0], *words);
    }
}

void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U1 a{GetSrc1(inst.src[0])};
    const IR::U1 b{GetSrc1(inst.src[1])};
    std::optional<MaskWords> words;
    if (HasMaskWords(inst.dst[0])) {
        const MaskWords x = GetMaskWords(inst.src[0]);
        const MaskWords y = GetMaskWords(inst.src[1]);
        // One SCC value picks both words, and the lane bit below is picked by the same SCC, which
        // this handler does not change. Bit and words therefore come from the same source.
        const IR::U1 scc = ir.GetScc();
        words = MaskWords{IR::U32{ir.Select(scc, x.first, y.first)},
                          IR::U32{ir.Select(scc, x.second, y.second)}};
    }
    SetDst1(inst.dst[0], IR::U1{ir.Select(ir.GetScc(), a, b)});
    if (words) {
        SetMaskWords(inst.dst[0], *words);
    }
}

void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    // The old EXEC bit and the source are both read before the first write. The destination may be
    // the source pair itself, as when VCC is combined with EXEC and receives the saved mask;
    // reading the source after SetDst1 would then return the saved EXEC.
    IR::U1 exec{ir.GetExec()};
    const IR::U1 src{GetSrc1(inst.src[0])};
    SetDst1(inst.dst[0], exec);
    if (HasMaskWords(inst.dst[0])) {
        // The saved words are the ballot of EXEC, so they have to be taken before SetExec below;
        // afterwards they would describe the new mask and restoring from them would lose lanes.
        SetMaskWords(inst.dst[0],
                     GetMaskWords(InstOperand{.field = OperandField::ExecLo, .dpp = std::nullopt}));
    }
    // EXEC is the second operand of these instructions, so Src1 inverts it and not the source.
    // S_ORN2_SAVEEXEC_B64 thus gives src | ~EXEC: a lane with EXEC = 0 and src = 0 becomes active.
    // The destination already holds the uninverted bit.
    if (negate == NegateMode::Src1) {
        exec = ir.LogicalNot(exec);
    }
    IR::U1 r{is_or ? ir.LogicalOr(exec, src) : ir.LogicalAnd(exec, src)};
    if (negate == NegateMode::Result) {
        r = ir.LogicalNot(r);
    }
    ir.SetExec(r);
    ir.SetScc(r);
}

// ---- Moves ----------------------------------------------------------------------------------

void Translator::S_MOV(const GcnInst& inst) {
    // A half of EXEC into a scalar register is that half's word (the ballot
    // of the lane bits); the low half also gives the register the lane bit,
    // for the pair to be used as a mask.
    if (inst.dst[0].field == OperandField::ScalarGPR && inst.src[0].field == OperandField::ExecLo) {
        ir.SetThreadBitScalarReg(Sgpr(inst.dst[0].code), ir.GetExec());
    }
    SetDst(inst.dst[0], GetSrc(inst.src[0]));
}

void Translator::S_MOV_B64(const GcnInst& inst) {
    // The path depends on both operands. A mask going to a register pair or VCC copies its words,
    // a constant going there writes its 64-bit value, and a move into EXEC takes neither branch
    // and gets its lane bit from the last line.
    const InstOperand& dst = inst.dst[0];
    const InstOperand& src = inst.src[0];
    const bool is_mask = src.field == OperandField::ScalarGPR || src.field == OperandField::VccLo ||
                         src.field == OperandField::ExecLo;
    if (is_mask && HasMaskWords(dst)) {
        // Both words travel with the lane bit (EXEC's are its ballot).
        SetMaskWords(dst, GetMaskWords(src));
    }
    if (HasMaskWords(dst) && !is_mask) {
        // A constant is a 64-bit value as well as a mask: the pair's (or
        // VCC's) 32-bit values receive it too, and each lane its bit.
        SetDst64(dst, GetSrc64(src));
    }
    SetDst1(dst, GetSrc1(src));
}

// ---- Compares -------------------------------------------------------------------------------

namespace {

// S_CMP and S_CMPK share this. Equality depends on the bits alone, so EQ and LG ignore is_signed;
// the ordered compares need it, since 0xFFFFFFFF is below 1 when signed and above it when
// unsigned. Conditions outside these six must not be passed.
IR::U1 CompareScalars(IR::IREmitter& ir, ConditionOp cond, bool is_signed, const IR::U32& a,
                      const IR::U32& b) {
    switch (cond) {
    case ConditionOp::EQ:
        return ir.IEqual(a, b);
    case ConditionOp::LG:
        return ir.INotEqual(a, b);
    case ConditionOp::GT:
        return ir.IGreaterThan(a, b, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(a, b, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(a, b, is_signed);
    default:
        UNREACHABLE();
    }
}

} // namespace

void Translator::EmitSOPC(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_CMP_EQ_I32:
    case Opcode::S_CMP_EQ_U32:
        // The signed and unsigned opcodes can share one call, because both operands are full
        // 32-bit registers or values and no immediate is extended.
        return S_CMP(ConditionOp::EQ, false, inst);
    case Opcode::S_CMP_LG_I32:
    case Opcode::S_CMP_LG_U32:
        return S_CMP(ConditionOp::LG, false, inst);
    case Opcode::S_CMP_GT_I32:
        return S_CMP(ConditionOp::GT, true, inst);
    case Opcode::S_CMP_GT_U32:
        return S_CMP(ConditionOp::GT, false, inst);
    case Opcode::S_CMP_GE_I32:
        return S_CMP(ConditionOp::GE, true, inst);
    case Opcode::S_CMP_GE_U32:
        return S_CMP(ConditionOp::GE, false, inst);
    case Opcode::S_CMP_LT_I32:
        return S_CMP(ConditionOp::LT, true, inst);
    case Opcode::S_CMP_LT_U32:
        return S_CMP(ConditionOp::LT, false, inst);
    case Opcode::S_CMP_LE_I32:
        return S_CMP(ConditionOp::LE, true, inst);
    case Opcode::S_CMP_LE_U32:
        return S_CMP(ConditionOp::LE, false, inst);
    case Opcode::S_BITCMP0_B32:
        return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32:
        return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64:
        return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64:
        return S_BITCMP(true, 64, inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    ir.SetScc(CompareScalars(ir, cond, is_signed, a, b));
}

// compare_mode is the bit value that sets SCC: false for the BITCMP0 forms, true for the BITCMP1
// forms. The bit number wraps at the width given by bits. For a = 8 and b = 35 in the 32-bit form,
// n is 3 and the bit is 1, so BITCMP1 sets SCC and BITCMP0 clears it.
void Translator::S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst) {
    if (bits == 32) {
        const IR::U32 a{GetSrc(inst.src[0])};
        const IR::U32 b{GetSrc(inst.src[1])};
        const IR::U32 n{ir.BitwiseAnd(b, ir.Imm32(31u))};
        const IR::U32 bit{ir.BitwiseAnd(ir.ShiftRightLogical(a, n), ir.Imm32(1u))};
        ir.SetScc(ir.IEqual(bit, ir.Imm32(compare_mode ? 1u : 0u)));
        return;
    }
    ASSERT(bits == 64);
    // Bit numbers 32-63 lie in the high register of the pair.
    const IR::U64 a{GetSrc64(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    // Six bits of the count are kept here instead of five, so 40 tests bit 8 of the high register
    // and 64 wraps to bit 0.
    const IR::U32 n{ir.BitwiseAnd(b, ir.Imm32(63u))};
    const IR::U64 bit{ir.BitwiseAnd(ir.ShiftRightLogical(a, n), ir.Imm64(u64{1}))};
    ir.SetScc(ir.IEqual(bit, ir.Imm64(u64{compare_mode ? 1u : 0u})));
}

// ---- 16-bit immediates ----------------------------------------------------------------------

void Translator::EmitSOPK(const GcnInst& inst) {
    // Unlike in EmitSOPC, EQ and LG keep separate signed and unsigned calls, because the flag also
    // decides how S_CMPK widens the 16-bit immediate.
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32:
        return S_MOVK(inst, false);
    case Opcode::S_CMOVK_I32:
        return S_MOVK(inst, true);
    case Opcode::S_CMPK_EQ_I32:
        return S_CMPK(ConditionOp::EQ, true, inst);
    case Opcode::S_CMPK_EQ_U32:
        return S_CMPK(ConditionOp::EQ, false, inst);
    case Opcode::S_CMPK_LG_I32:
        return S_CMPK(ConditionOp::LG, true, inst);
    case Opcode::S_CMPK_LG_U32:
        return S_CMPK(ConditionOp::LG, false, inst);
    case Opcode::S_CMPK_GT_I32:
        return S_CMPK(ConditionOp::GT, true, inst);
    case Opcode::S_CMPK_GT_U32:
        return S_CMPK(ConditionOp::GT, false, inst);
    case Opcode::S_CMPK_GE_I32:
        return S_CMPK(ConditionOp::GE, true, inst);
    case Opcode::S_CMPK_GE_U32:
        return S_CMPK(ConditionOp::GE, false, inst);
    case Opcode::S_CMPK_LT_I32:
        return S_CMPK(ConditionOp::LT, true, inst);
    case Opcode::S_CMPK_LT_U32:
        return S_CMPK(ConditionOp::LT, false, inst);
    case Opcode::S_CMPK_LE_I32:
        return S_CMPK(ConditionOp::LE, true, inst);
    case Opcode::S_CMPK_LE_U32:
        return S_CMPK(ConditionOp::LE, false, inst);
    case Opcode::S_ADDK_I32:
        return S_ADDK_I32(inst);
    case Opcode::S_MULK_I32:
        return S_MULK_I32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

namespace {

// The SOPK immediate, sign-extended from 16 bits.
u32 SignedImm16(const GcnInst& inst) {
    // The cast to s16 makes bit 15 the sign, the one to s32 widens it, and the last keeps the bits
    // as u32 for Imm32. 0x0005 stays 5 and 0x8000 becomes 0xFFFF8000; without the s16 step it
    // would stay 0x00008000.
    return static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.control & 0xFFFF)));
}

} // namespace

void Translator::S_MOVK(const GcnInst& inst, bool is_conditional) {
    const IR::U32 k{ir.Imm32(SignedImm16(inst))};
    if (!is_conditional) {
        SetDst(inst.dst[0], k);
        return;
    }
    // When SCC is clear the register must keep its value, so the old value is read and written
    // back as the other side of the Select.
    const IR::U32 d{GetSrc(inst.dst[0])};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), k, d)});
}

void Translator::S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    // The unsigned compares take their immediate as an unsigned 16-bit value
    // (LLVM rejects `s_cmpk_eq_u32 s0, -1` and prints 0x8000 as is).
    const u32 imm = is_signed ? SignedImm16(inst) : static_cast<u32>(inst.control & 0xFFFF);
    // The destination field is the left operand here; the register is read and not written, and
    // the result goes to SCC.
    const IR::U32 d{GetSrc(inst.dst[0])};
    // An immediate of 0xFFFF arrives as 0xFFFFFFFF in the signed form and as 0x0000FFFF in the
    // unsigned one, so a register holding 0xFFFFFFFF equals it in the first and not in the second.
    ir.SetScc(CompareScalars(ir, cond, is_signed, d, ir.Imm32(imm)));
}

void Translator::S_ADDK_I32(const GcnInst& inst) {
    const IR::U32 d{GetSrc(inst.dst[0])};
    const IR::U32 k{ir.Imm32(SignedImm16(inst))};
    const IR::U32 r{ir.IAdd(d, k)};
    SetDst(inst.dst[0], r);
    // The overflow test needs the register's old value d, which was read before SetDst. For d =
    // 0x80000000 and k = -1 the sum is 0x7FFFFFFF and SCC is set.
    ir.SetScc(SignedOverflow(ir, d, k, r, false));
}

void Translator::S_MULK_I32(const GcnInst& inst) {
    const IR::U32 d{GetSrc(inst.dst[0])};
    SetDst(inst.dst[0], IR::U32{ir.IMul(d, ir.Imm32(SignedImm16(inst)))});
}

// ---- Scalar memory --------------------------------------------------------------------------

void Translator::EmitScalarMemory(const GcnInst& inst) {
    // The number passed is the count of consecutive 32-bit registers to fill. The S_LOAD forms
    // read through a two-word address, the S_BUFFER_LOAD forms through a four-word descriptor.
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    default:
        return LogMissingOpcode(inst);
    }
}

namespace {

// `count` consecutive 32-bit scalar values from register code `first` as
// operands of the accessors: s0..s103, VCC's halves and M0. Empty when one of
// them is none of these (a pair past s103, EXEC, a trap register).
std::vector<InstOperand> ScalarValues(u32 first, u32 count) {
    // The result is all or nothing: one unsuitable code empties the list, so callers can test
    // empty() before they emit anything. A count of 0 would look like that failure, so count must
    // be at least 1.
    std::vector<InstOperand> operands(count);
    for (u32 i = 0; i < count; ++i) {
        const u32 code = first + i;
        if (code < IR::NumScalarRegs) {
            operands[i].field = OperandField::ScalarGPR;
        } else if (code == static_cast<u32>(OperandField::VccLo) ||
                   code == static_cast<u32>(OperandField::VccHi) ||
                   code == static_cast<u32>(OperandField::M0)) {
            // The OperandField values of these special registers equal their register codes, so
            // the code can be cast straight to the field.
            operands[i].field = static_cast<OperandField>(code);
        } else {
            return {};
        }
        operands[i].code = code;
    }
    return operands;
}

// Dword offset of an SMRD load: the 8-bit immediate, the literal, or the
// byte offset held in a scalar register, VCC's halves or M0. Empty when the
// offset names another register.
std::optional<IR::U32> SmrdOffset(Translator& t, const GcnInst& inst) {
    IR::IREmitter& ir = t.ir;
    const u32 offset = static_cast<u32>(inst.control & 0xFF);
    // Bit 8 of control tells an immediate from a register offset. A control value of 0x104 has it
    // set with 4 in the low byte, which means four dwords, or 16 bytes.
    if ((inst.control >> 8) & 1) {
        return ir.Imm32(offset);
    }
    // Without the immediate bit, 255 announces a literal, which sits in src[1].code and is used
    // unshifted, as a dword count. This test has to come before the lookup below, which would
    // treat 255 as a register code.
    if (offset == 255) {
        return ir.Imm32(inst.src[1].code);
    }
    const std::vector<InstOperand> reg = ScalarValues(offset, 1);
    if (reg.empty()) {
        return std::nullopt;
    }
    // A register holds a byte offset, while the loads index by dword, so it is divided by 4 and
    // its low two bits are dropped: 0x13 becomes 4.
    return IR::U32{ir.ShiftRightLogical(t.GetSrc(reg[0]), ir.Imm32(2u))};
}

} // namespace

void Translator::S_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    // The base field counts register pairs, so it is doubled to get the first register: a code of
    // 3 means s6 and s7.
    const std::vector<InstOperand> base = ScalarValues(inst.src[0].code * 2, 2);
    const std::vector<InstOperand> dst =
        ScalarValues(inst.dst[0].code, static_cast<u32>(num_dwords));
    // Operands are checked before any read is emitted, so a load that cannot be expressed is
    // logged and leaves its destinations untouched instead of partly written.
    if (base.empty() || dst.empty()) {
        return LogMissingOpcode(inst);
    }
    const std::optional<IR::U32> offset = SmrdOffset(*this, inst);
    if (!offset) {
        return LogMissingOpcode(inst);
    }
    // Both address words are read before the loop, because the loaded registers may include the
    // base pair; reading the base again after the first SetDst would mix loaded data into the
    // address.
    const IR::U32 address_lo{GetSrc(base[0])};
    const IR::U32 address_hi{GetSrc(base[1])};
    const IR::Value address = ir.CompositeConstruct(address_lo, address_hi);
    for (int i = 0; i < num_dwords; ++i) {
        // Each register gets the next dword: with an offset of 4, the third register (i = 2) is
        // loaded from index 6.
        const IR::U32 index{ir.IAdd(*offset, ir.Imm32(static_cast<u32>(i)))};
        SetDst(dst[i], ir.ReadConst(address, index));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    // The base is again doubled, but four registers follow from it: a code of 2 means the
    // descriptor lies in s4 to s7.
    const std::vector<InstOperand> base = ScalarValues(inst.src[0].code * 2, 4);
    const std::vector<InstOperand> dst =
        ScalarValues(inst.dst[0].code, static_cast<u32>(num_dwords));
    if (base.empty() || dst.empty()) {
        return LogMissingOpcode(inst);
    }
    const std::optional<IR::U32> offset = SmrdOffset(*this, inst);
    if (!offset) {
        return LogMissingOpcode(inst);
    }
    std::array<IR::Value, 4> words;
    for (int i = 0; i < 4; ++i) {
        // The whole descriptor is gathered before the first destination is written, so a load may
        // overwrite the registers that held its own descriptor.
        words[i] = GetSrc(base[i]);
    }
    const IR::Value descriptor = ir.CompositeConstruct(words);
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(*offset, ir.Imm32(static_cast<u32>(i)))};
        // The index is in dwords here too. The descriptor is handed over whole, so the base
        // address is not computed in this handler.
        SetDst(dst[i], ir.ReadConstBuffer(descriptor, index));
    }
}

} // namespace Shader::Gcn
