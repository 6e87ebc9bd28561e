// Vector ALU (VOP1, VOP2, VOP3, VOPC, VOP3P). Translated so far: the
// comparisons and most two-source operations. Every other opcode is
// reported through LogMissingOpcode, which marks the program as failed
// without stopping the translation.
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitVectorAlu(const GcnInst& inst) {
    using C = ConditionOp;
    constexpr bool O = true;   // ordered
    constexpr bool UO = false; // unordered: the negated float conditions
    switch (inst.opcode) {
    case Opcode::V_NOP:
        return;
    case Opcode::V_ADD_F32:
    case Opcode::V_SUB_F32:
    case Opcode::V_SUBREV_F32:
    case Opcode::V_MUL_F32:
        return V_FloatBinary(inst, inst.opcode);
    case Opcode::V_MIN_I32:
    case Opcode::V_MIN_U32:
    case Opcode::V_MAX_I32:
    case Opcode::V_MAX_U32:
    case Opcode::V_LSHR_B32:
    case Opcode::V_LSHRREV_B32:
    case Opcode::V_ASHR_I32:
    case Opcode::V_ASHRREV_I32:
    case Opcode::V_LSHL_B32:
    case Opcode::V_LSHLREV_B32:
    case Opcode::V_AND_B32:
    case Opcode::V_OR_B32:
    case Opcode::V_XOR_B32:
        return V_IntBinary(inst, inst.opcode);
    case Opcode::V_MUL_LEGACY_F32:
        return V_MUL_LEGACY_F32(inst);
    case Opcode::V_MAC_F32:
    case Opcode::V_MAC_LEGACY_F32:
        return V_MAC_F32(inst);
    case Opcode::V_MADMK_F32:
        return V_MADMK_F32(inst);
    case Opcode::V_MUL_I32_I24:
        return V_MUL_I32_I24(inst, true);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_I32_I24(inst, false);
    case Opcode::V_BFM_B32:
        return V_BFM_B32(inst);
    case Opcode::V_BCNT_U32_B32:
        return V_BCNT_U32_B32(inst);
    case Opcode::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);
    case Opcode::V_ADD_I32:
        return V_ADD_I32(inst);
    case Opcode::V_SUB_I32:
        return V_SUB_I32(inst, false);
    case Opcode::V_SUBREV_I32:
        return V_SUB_I32(inst, true);
    case Opcode::V_ADDC_U32:
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(inst, false);
    case Opcode::V_SUBBREV_U32:
        return V_SUBB_U32(inst, true);
    case Opcode::V_LDEXP_F32:
        return V_LDEXP_F32(inst);

    // 32-bit float comparisons. The negated forms (NGE, NLG, ...) are the
    // opposite condition taken unordered, so they hold when an operand is NaN.
    case Opcode::V_CMP_F_F32:
        return V_CMP_F32(C::F, false, O, inst);
    case Opcode::V_CMP_LT_F32:
        return V_CMP_F32(C::LT, false, O, inst);
    case Opcode::V_CMP_EQ_F32:
        return V_CMP_F32(C::EQ, false, O, inst);
    case Opcode::V_CMP_LE_F32:
        return V_CMP_F32(C::LE, false, O, inst);
    case Opcode::V_CMP_GT_F32:
        return V_CMP_F32(C::GT, false, O, inst);
    case Opcode::V_CMP_LG_F32:
        return V_CMP_F32(C::LG, false, O, inst);
    case Opcode::V_CMP_GE_F32:
        return V_CMP_F32(C::GE, false, O, inst);
    case Opcode::V_CMP_U_F32:
        return V_CMP_F32(C::U, false, O, inst);
    case Opcode::V_CMP_NGE_F32:
        return V_CMP_F32(C::LT, false, UO, inst);
    case Opcode::V_CMP_NLG_F32:
        return V_CMP_F32(C::EQ, false, UO, inst);
    case Opcode::V_CMP_NGT_F32:
        return V_CMP_F32(C::LE, false, UO, inst);
    case Opcode::V_CMP_NLE_F32:
        return V_CMP_F32(C::GT, false, UO, inst);
    case Opcode::V_CMP_NEQ_F32:
        return V_CMP_F32(C::LG, false, UO, inst);
    case Opcode::V_CMP_NLT_F32:
        return V_CMP_F32(C::GE, false, UO, inst);
    case Opcode::V_CMP_TRU_F32:
        return V_CMP_F32(C::TRU, false, O, inst);
    case Opcode::V_CMPX_F_F32:
        return V_CMP_F32(C::F, true, O, inst);
    case Opcode::V_CMPX_LT_F32:
        return V_CMP_F32(C::LT, true, O, inst);
    case Opcode::V_CMPX_EQ_F32:
        return V_CMP_F32(C::EQ, true, O, inst);
    case Opcode::V_CMPX_LE_F32:
        return V_CMP_F32(C::LE, true, O, inst);
    case Opcode::V_CMPX_GT_F32:
        return V_CMP_F32(C::GT, true, O, inst);
    case Opcode::V_CMPX_LG_F32:
        return V_CMP_F32(C::LG, true, O, inst);
    case Opcode::V_CMPX_GE_F32:
        return V_CMP_F32(C::GE, true, O, inst);
    case Opcode::V_CMPX_U_F32:
        return V_CMP_F32(C::U, true, O, inst);
    case Opcode::V_CMPX_NGE_F32:
        return V_CMP_F32(C::LT, true, UO, inst);
    case Opcode::V_CMPX_NLG_F32:
        return V_CMP_F32(C::EQ, true, UO, inst);
    case Opcode::V_CMPX_NGT_F32:
        return V_CMP_F32(C::LE, true, UO, inst);
    case Opcode::V_CMPX_NLE_F32:
        return V_CMP_F32(C::GT, true, UO, inst);
    case Opcode::V_CMPX_NEQ_F32:
        return V_CMP_F32(C::LG, true, UO, inst);
    case Opcode::V_CMPX_NLT_F32:
        return V_CMP_F32(C::GE, true, UO, inst);
    case Opcode::V_CMPX_TRU_F32:
        return V_CMP_F32(C::TRU, true, O, inst);

    // 64-bit float comparisons.
    case Opcode::V_CMP_F_F64:
        return V_CMP_F64(C::F, false, O, inst);
    case Opcode::V_CMP_LT_F64:
        return V_CMP_F64(C::LT, false, O, inst);
    case Opcode::V_CMP_EQ_F64:
        return V_CMP_F64(C::EQ, false, O, inst);
    case Opcode::V_CMP_LE_F64:
        return V_CMP_F64(C::LE, false, O, inst);
    case Opcode::V_CMP_GT_F64:
        return V_CMP_F64(C::GT, false, O, inst);
    case Opcode::V_CMP_LG_F64:
        return V_CMP_F64(C::LG, false, O, inst);
    case Opcode::V_CMP_GE_F64:
        return V_CMP_F64(C::GE, false, O, inst);
    case Opcode::V_CMP_U_F64:
        return V_CMP_F64(C::U, false, O, inst);
    case Opcode::V_CMP_NGE_F64:
        return V_CMP_F64(C::LT, false, UO, inst);
    case Opcode::V_CMP_NLG_F64:
        return V_CMP_F64(C::EQ, false, UO, inst);
    case Opcode::V_CMP_NGT_F64:
        return V_CMP_F64(C::LE, false, UO, inst);
    case Opcode::V_CMP_NLE_F64:
        return V_CMP_F64(C::GT, false, UO, inst);
    case Opcode::V_CMP_NEQ_F64:
        return V_CMP_F64(C::LG, false, UO, inst);
    case Opcode::V_CMP_NLT_F64:
        return V_CMP_F64(C::GE, false, UO, inst);

    // 32-bit integer comparisons.
    case Opcode::V_CMP_LT_I32:
        return V_CMP_U32(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I32:
        return V_CMP_U32(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I32:
        return V_CMP_U32(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_I32:
        return V_CMP_U32(C::GT, true, false, inst);
    case Opcode::V_CMP_NE_I32:
        return V_CMP_U32(C::LG, true, false, inst);
    case Opcode::V_CMP_GE_I32:
        return V_CMP_U32(C::GE, true, false, inst);
    case Opcode::V_CMPX_LT_I32:
        return V_CMP_U32(C::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_I32:
        return V_CMP_U32(C::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_I32:
        return V_CMP_U32(C::LE, true, true, inst);
    case Opcode::V_CMPX_GT_I32:
        return V_CMP_U32(C::GT, true, true, inst);
    case Opcode::V_CMPX_LG_I32:
        return V_CMP_U32(C::LG, true, true, inst);
    case Opcode::V_CMPX_GE_I32:
        return V_CMP_U32(C::GE, true, true, inst);
    case Opcode::V_CMP_F_U32:
        return V_CMP_U32(C::F, false, false, inst);
    case Opcode::V_CMP_LT_U32:
        return V_CMP_U32(C::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U32:
        return V_CMP_U32(C::EQ, false, false, inst);
    case Opcode::V_CMP_LE_U32:
        return V_CMP_U32(C::LE, false, false, inst);
    case Opcode::V_CMP_GT_U32:
        return V_CMP_U32(C::GT, false, false, inst);
    case Opcode::V_CMP_NE_U32:
        return V_CMP_U32(C::LG, false, false, inst);
    case Opcode::V_CMP_GE_U32:
        return V_CMP_U32(C::GE, false, false, inst);
    case Opcode::V_CMP_TRU_U32:
        return V_CMP_U32(C::TRU, false, false, inst);
    case Opcode::V_CMPX_F_U32:
        return V_CMP_U32(C::F, false, true, inst);
    case Opcode::V_CMPX_LT_U32:
        return V_CMP_U32(C::LT, false, true, inst);
    case Opcode::V_CMPX_EQ_U32:
        return V_CMP_U32(C::EQ, false, true, inst);
    case Opcode::V_CMPX_LE_U32:
        return V_CMP_U32(C::LE, false, true, inst);
    case Opcode::V_CMPX_GT_U32:
        return V_CMP_U32(C::GT, false, true, inst);
    case Opcode::V_CMPX_NE_U32:
        return V_CMP_U32(C::LG, false, true, inst);
    case Opcode::V_CMPX_GE_U32:
        return V_CMP_U32(C::GE, false, true, inst);
    case Opcode::V_CMPX_TRU_U32:
        return V_CMP_U32(C::TRU, false, true, inst);

    // 64-bit comparisons of a lane mask against 0 or -1.
    case Opcode::V_CMP_EQ_U64:
        return V_CMP_U64(C::EQ, false, false, inst);
    case Opcode::V_CMP_GT_U64:
        return V_CMP_U64(C::GT, false, false, inst);
    case Opcode::V_CMP_LG_U64:
        return V_CMP_U64(C::LG, false, false, inst);

    case Opcode::V_CMP_CLASS_F32:
        return V_CMP_CLASS_F32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// ---- Two sources ----------------------------------------------------------------------------

IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    const IR::U1 carry = inst.src_count == 3 ? GetSrc1(inst.src[2]) : ir.GetVcc();
    return IR::U32{ir.Select(carry, ir.Imm32(1u), ir.Imm32(0u))};
}

void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    if (inst.dst_count == 2) {
        SetDst1(inst.dst[1], carry);
    } else {
        ir.SetVcc(carry);
    }
}

void Translator::V_FloatBinary(const GcnInst& inst, Opcode opcode) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    switch (opcode) {
    case Opcode::V_ADD_F32:
        return SetDst(inst.dst[0], IR::F32{ir.FPAdd(s0, s1)});
    case Opcode::V_SUB_F32:
        return SetDst(inst.dst[0], IR::F32{ir.FPSub(s0, s1)});
    case Opcode::V_SUBREV_F32:
        return SetDst(inst.dst[0], IR::F32{ir.FPSub(s1, s0)});
    case Opcode::V_MUL_F32:
        return SetDst(inst.dst[0], IR::F32{ir.FPMul(s0, s1)});
    default:
        UNREACHABLE();
    }
}

void Translator::V_IntBinary(const GcnInst& inst, Opcode opcode) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const auto masked = [&](const IR::U32& count) {
        return IR::U32{ir.BitwiseAnd(count, ir.Imm32(31u))};
    };
    const IR::U32 d = [&]() -> IR::U32 {
        switch (opcode) {
        case Opcode::V_MIN_I32:
            return ir.SMin(s0, s1);
        case Opcode::V_MIN_U32:
            return ir.UMin(s0, s1);
        case Opcode::V_MAX_I32:
            return ir.IMax(s0, s1, true);
        case Opcode::V_MAX_U32:
            return ir.IMax(s0, s1, false);
        case Opcode::V_LSHR_B32:
            return IR::U32{ir.ShiftRightLogical(s0, masked(s1))};
        case Opcode::V_LSHRREV_B32:
            return IR::U32{ir.ShiftRightLogical(s1, masked(s0))};
        case Opcode::V_ASHR_I32:
            return IR::U32{ir.ShiftRightArithmetic(s0, masked(s1))};
        case Opcode::V_ASHRREV_I32:
            return IR::U32{ir.ShiftRightArithmetic(s1, masked(s0))};
        case Opcode::V_LSHL_B32:
            return IR::U32{ir.ShiftLeftLogical(s0, masked(s1))};
        case Opcode::V_LSHLREV_B32:
            return IR::U32{ir.ShiftLeftLogical(s1, masked(s0))};
        case Opcode::V_AND_B32:
            return IR::U32{ir.BitwiseAnd(s0, s1)};
        case Opcode::V_OR_B32:
            return IR::U32{ir.BitwiseOr(s0, s1)};
        case Opcode::V_XOR_B32:
            return ir.BitwiseXor(s0, s1);
        default:
            UNREACHABLE();
        }
    }();
    SetDst(inst.dst[0], d);
}

void Translator::V_MUL_LEGACY_F32(const GcnInst& inst) {
    // A zero factor gives +0.0 whatever the other factor is.
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 zero = ir.Imm32(0.0f);
    const IR::U1 a0 = ir.FPEqual(s0, zero);
    const IR::U1 a1 = ir.FPEqual(s1, zero);
    const IR::U1 either = ir.LogicalOr(a0, a1);
    const IR::F32 product{ir.FPMul(s0, s1)};
    SetDst(inst.dst[0], IR::F32{ir.Select(either, zero, product)});
}

void Translator::V_MAC_F32(const GcnInst& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 accumulator = GetSrc<IR::F32>(inst.dst[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPFma(s0, s1, accumulator)});
}

void Translator::V_MADMK_F32(const GcnInst& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 k = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPFma(s0, k, s1)});
}

void Translator::V_MUL_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 a = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 b = ir.BitFieldExtract(s1, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    SetDst(inst.dst[0], IR::U32{ir.IMul(a, b)});
}

void Translator::V_BFM_B32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 width = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(5u));
    const IR::U32 offset = ir.BitFieldExtract(s1, ir.Imm32(0u), ir.Imm32(5u));
    const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ones, offset)});
}

void Translator::V_BCNT_U32_B32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.BitCount(s0), s1)});
}

void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U1 condition =
        inst.src[2].field == OperandField::ScalarGPR
            ? ir.GetThreadBitScalarReg(static_cast<IR::ScalarReg>(inst.src[2].code))
            : ir.GetVcc();
    SetDst(inst.dst[0], IR::F32{ir.Select(condition, s1, s0)});
}

void Translator::V_ADD_I32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 r{ir.IAdd(s0, s1)};
    SetDst(inst.dst[0], r);
    SetCarryOut(inst, ir.ILessThan(r, s0, false));
}

void Translator::V_SUB_I32(const GcnInst& inst, bool reverse) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32& a = reverse ? s1 : s0;
    const IR::U32& b = reverse ? s0 : s1;
    SetDst(inst.dst[0], IR::U32{ir.ISub(a, b)});
    SetCarryOut(inst, ir.IGreaterThan(b, a, false));
}

void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 carry_in = GetCarryIn(inst);
    const IR::Value p = ir.IAddCarry(s0, s1);
    const IR::U32 sum1{ir.CompositeExtract(p, 0)};
    const IR::U32 c1{ir.CompositeExtract(p, 1)};
    const IR::Value q = ir.IAddCarry(sum1, carry_in);
    const IR::U32 sum2{ir.CompositeExtract(q, 0)};
    const IR::U32 c2{ir.CompositeExtract(q, 1)};
    SetDst(inst.dst[0], sum2);
    const IR::U32 carries{ir.BitwiseOr(c1, c2)};
    SetCarryOut(inst, ir.INotEqual(carries, ir.Imm32(0u)));
}

void Translator::V_SUBB_U32(const GcnInst& inst, bool reverse) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 borrow_in = GetCarryIn(inst);
    const IR::U32& a = reverse ? s1 : s0;
    const IR::U32& b = reverse ? s0 : s1;
    SetDst(inst.dst[0], IR::U32{ir.ISub(ir.ISub(a, b), borrow_in)});
    // The borrow out of a - b - borrow: b + borrow exceeds a (formed without
    // overflow as b > a, or b == a with a borrow in).
    const IR::U1 greater = ir.IGreaterThan(b, a, false);
    const IR::U1 equal = ir.IEqual(b, a);
    const IR::U1 borrow_equal = ir.LogicalAnd(equal, ir.INotEqual(borrow_in, ir.Imm32(0u)));
    SetCarryOut(inst, ir.LogicalOr(greater, borrow_equal));
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.FPLdexp(s0, s1));
}

// ---- Comparisons ----------------------------------------------------------------------------

namespace {

template <typename Float>
IR::U1 CompareFloats(IR::IREmitter& ir, ConditionOp cond, bool ordered, const Float& a,
                     const Float& b) {
    switch (cond) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    case ConditionOp::EQ:
        return ir.FPEqual(a, b, ordered);
    case ConditionOp::LG:
        return ir.FPNotEqual(a, b, ordered);
    case ConditionOp::GT:
        return ir.FPGreaterThan(a, b, ordered);
    case ConditionOp::GE:
        return ir.FPGreaterThanEqual(a, b, ordered);
    case ConditionOp::LT:
        return ir.FPLessThan(a, b, ordered);
    case ConditionOp::LE:
        return ir.FPLessThanEqual(a, b, ordered);
    case ConditionOp::U: {
        const IR::U1 a_nan = ir.FPIsNan(a);
        const IR::U1 b_nan = ir.FPIsNan(b);
        return ir.LogicalOr(a_nan, b_nan);
    }
    }
    UNREACHABLE();
}

} // namespace

// The result of a comparison: the destination mask, and with set_exec EXEC
// too (lanes that were inactive stay inactive).
static void WriteCompareResult(Translator& t, bool set_exec, const GcnInst& inst,
                               const IR::U1& result) {
    if (!set_exec) {
        t.SetDst1(inst.dst[1], result);
        return;
    }
    const IR::U1 exec = t.ir.GetExec();
    const IR::U1 masked = t.ir.LogicalAnd(exec, result);
    t.ir.SetExec(masked);
    t.SetDst1(inst.dst[1], masked);
}

void Translator::V_CMP_F32(ConditionOp cond, bool set_exec, bool ordered, const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    WriteCompareResult(*this, set_exec, inst, CompareFloats(ir, cond, ordered, a, b));
}

void Translator::V_CMP_F64(ConditionOp cond, bool set_exec, bool ordered, const GcnInst& inst) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    WriteCompareResult(*this, set_exec, inst, CompareFloats(ir, cond, ordered, a, b));
}

void Translator::V_CMP_U32(ConditionOp cond, bool is_signed, bool set_exec, const GcnInst& inst) {
    const IR::U32 a = GetSrc(inst.src[0]);
    const IR::U32 b = GetSrc(inst.src[1]);
    const IR::U1 result = [&]() -> IR::U1 {
        switch (cond) {
        case ConditionOp::F:
            return ir.Imm1(false);
        case ConditionOp::TRU:
            return ir.Imm1(true);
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
    }();
    WriteCompareResult(*this, set_exec, inst, result);
}

void Translator::V_CMP_U64(ConditionOp cond, bool is_signed, bool set_exec, const GcnInst& inst) {
    const InstOperand& rhs = inst.src[1];
    const bool against_zero = rhs.field == OperandField::ConstZero;
    if (!against_zero) {
        ASSERT(rhs.field == OperandField::SignedConstIntNeg);
        ASSERT_MSG(rhs.code == 193, "SignedConstIntNeg must be -1");
    }
    const IR::U1 bit = [&]() -> IR::U1 {
        switch (inst.src[0].field) {
        case OperandField::VccLo:
            return ir.GetVcc();
        case OperandField::ScalarGPR:
            return ir.GetThreadBitScalarReg(static_cast<IR::ScalarReg>(inst.src[0].code));
        default:
            UNREACHABLE_MSG("src0 = {}", static_cast<u32>(inst.src[0].field));
        }
    }();
    const IR::U1 result = [&]() -> IR::U1 {
        switch (cond) {
        case ConditionOp::EQ:
            return against_zero ? ir.LogicalNot(bit) : bit;
        case ConditionOp::LG:
            return against_zero ? bit : ir.LogicalNot(bit);
        case ConditionOp::GT:
            ASSERT(against_zero);
            return ir.GroupAny(bit);
        default:
            UNREACHABLE_MSG("Unsupported V_CMP_U64 condition operation: {}",
                            static_cast<u32>(cond));
        }
    }();
    if (is_signed) {
        UNREACHABLE_MSG("V_CMP_U64 with signed integers is not supported");
    }
    if (set_exec) {
        UNREACHABLE_MSG("Exec setting for V_CMP_U64 is not supported");
    }
    SetDst1(inst.dst[1], result);
}

void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    const IR::F32 value = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 mask = GetSrc(inst.src[1]);
    IR::U1 result;
    if (!mask.IsImmediate()) {
        result = ir.FPCmpClass32(value, mask);
    } else if (const u32 m = mask.AsU32(); (m & 0x3) == 0x3) {
        result = ir.FPIsNan(value);
    } else if ((m & 0x204) == 0x204) {
        result = ir.FPIsInf(value);
    } else if ((m & 0x3C) == 0x3C) {
        // The negative classes (infinity, normal, denormal, zero): the sign
        // bit is set and the value is a number. A comparison with -0.0 would
        // also hold for +0.0.
        const IR::U32 bits = ir.BitCast<IR::U32>(value);
        const IR::U1 negative = ir.ILessThan(bits, ir.Imm32(0u), true);
        const IR::U1 number = ir.LogicalNot(ir.FPIsNan(value));
        result = ir.LogicalAnd(negative, number);
    } else {
        UNREACHABLE_MSG("Unsupported float class mask: {:#x}", m);
    }
    SetDst1(inst.dst[1], result);
}

} // namespace Shader::Gcn
