// Vector ALU (VOP1, VOP2, VOP3, VOPC, VOP3P). Translated so far: the
// comparisons and most two-source operations. Every other opcode is
// reported through LogMissingOpcode, which marks the program as failed
// without stopping the translation.
#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <type_traits>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// Routes one decoded vector ALU instruction to the routine that emits IR for it. The switch does
// no arithmetic itself, apart from two exponent reads; it picks the routine and fixes flags such
// as signedness, operand reversal or operand width. The routines here read their operands through
// the GetSrc family, build the result with `ir`, and then write it through SetDst, SetLaneDst or
// SetDstMask. Comparisons end in a lane mask, and their CMPX forms also narrow EXEC. Several
// routines switch on the opcode again and treat an unknown one as unreachable, so a case added to
// a group here needs its twin there.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    using C = ConditionOp;
    constexpr bool O = true;   // ordered
    constexpr bool UO = false; // unordered: the negated float conditions
    switch (inst.opcode) {
    case Opcode::V_NOP:
        return;
    // The opcode is passed as a separate argument here and for the integer group below, and the
    // two routines switch on that argument instead of inst.opcode. The grouped routines further
    // down look at inst.opcode themselves.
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
        // The flag decides whether the 24-bit fields are widened with their sign or with zeros.
        // Its place in the argument list is not uniform: the 24-bit routines take it last, while
        // V_BFE_U32, V_IntTri and V_MUL_HI_U32 take it first.
        return V_MUL_I32_I24(inst, true);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_I32_I24(inst, false);
    case Opcode::V_MUL_HI_I32_I24:
        return V_MUL_HI_I32_I24(inst, true);
    case Opcode::V_MUL_HI_U32_U24:
        return V_MUL_HI_I32_I24(inst, false);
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
        // The reversed forms share a routine with the plain ones. The flag swaps which source is
        // the minuend, and the borrow follows the swap because both are computed from the same
        // swapped pair.
        return V_SUB_I32(inst, true);
    case Opcode::V_ADDC_U32:
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(inst, false);
    case Opcode::V_SUBBREV_U32:
        return V_SUBB_U32(inst, true);
    case Opcode::V_LDEXP_F32:
        return V_LDEXP_F32(inst);
    case Opcode::V_MIN_LEGACY_F32:
        return V_MIN_F32(inst, true);
    case Opcode::V_MIN_F32:
        return V_MIN_F32(inst, false);
    case Opcode::V_MAX_LEGACY_F32:
        return V_MAX_F32(inst, true);
    case Opcode::V_MAX_F32:
        return V_MAX_F32(inst, false);
    case Opcode::V_MADAK_F32:
        // The embedded constant is the addend here and arrives as the third source, so the
        // ordinary multiply-add fits. V_MADMK_F32 has its constant as a factor instead, and needs
        // a routine that reorders the operands.
        return V_FMA_F32(inst);
    case Opcode::V_MBCNT_LO_U32_B32:
        return V_MBCNT_U32_B32(true, inst);
    case Opcode::V_MBCNT_HI_U32_B32:
        return V_MBCNT_U32_B32(false, inst);
    case Opcode::V_CVT_PKNORM_I16_F32:
    case Opcode::V_CVT_PKNORM_U16_F32:
    case Opcode::V_CVT_PK_U16_U32:
    case Opcode::V_CVT_PK_I16_I32:
        return V_CVT_PK(inst);
    case Opcode::V_CVT_PKRTZ_F16_F32:
        return V_CVT_PKRTZ_F16_F32(inst);
    case Opcode::V_ADD_F16:
    case Opcode::V_SUB_F16:
    case Opcode::V_MUL_F16:
    case Opcode::V_MAX_F16:
    case Opcode::V_MIN_F16:
        return V_HalfBinary(inst);
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);

    // One source.
    case Opcode::V_MOV_B32:
        return V_MOV(inst);
    case Opcode::V_READFIRSTLANE_B32:
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_CVT_I32_F64:
    case Opcode::V_CVT_F64_I32:
    case Opcode::V_CVT_F64_U32:
    case Opcode::V_CVT_F32_I32:
    case Opcode::V_CVT_F32_U32:
    case Opcode::V_CVT_U32_F32:
    case Opcode::V_CVT_I32_F32:
    case Opcode::V_CVT_FLR_I32_F32:
    case Opcode::V_CVT_RPI_I32_F32:
    case Opcode::V_CVT_F32_F64:
    case Opcode::V_CVT_F64_F32:
        return V_Convert(inst);
    case Opcode::V_CVT_F16_F32:
        return V_CVT_F16_F32(inst);
    case Opcode::V_CVT_F32_F16:
        return V_CVT_F32_F16(inst);
    case Opcode::V_CVT_OFF_F32_I4:
        return V_CVT_OFF_F32_I4(inst);
    case Opcode::V_CVT_F32_UBYTE0:
        return V_CVT_F32_UBYTE(0, inst);
    case Opcode::V_CVT_F32_UBYTE1:
        return V_CVT_F32_UBYTE(1, inst);
    case Opcode::V_CVT_F32_UBYTE2:
        return V_CVT_F32_UBYTE(2, inst);
    case Opcode::V_CVT_F32_UBYTE3:
        return V_CVT_F32_UBYTE(3, inst);
    case Opcode::V_FRACT_F32:
    case Opcode::V_TRUNC_F32:
    case Opcode::V_CEIL_F32:
    case Opcode::V_RNDNE_F32:
    case Opcode::V_FLOOR_F32:
    case Opcode::V_EXP_F32:
    case Opcode::V_LOG_F32:
    case Opcode::V_LOG_CLAMP_F32:
    case Opcode::V_RCP_F32:
    case Opcode::V_RCP_CLAMP_F32:
    case Opcode::V_RCP_IFLAG_F32:
    case Opcode::V_RSQ_F32:
    case Opcode::V_RSQ_CLAMP_F32:
    case Opcode::V_RSQ_LEGACY_F32:
    case Opcode::V_SQRT_F32:
    case Opcode::V_SIN_F32:
    case Opcode::V_COS_F32:
    case Opcode::V_FREXP_MANT_F32:
        return V_FloatUnary(inst);
    case Opcode::V_FLOOR_F64:
    case Opcode::V_FRACT_F64:
    case Opcode::V_RCP_F64:
    case Opcode::V_FREXP_MANT_F64:
    case Opcode::V_TRUNC_F64:
    case Opcode::V_CEIL_F64:
    case Opcode::V_RNDNE_F64:
    case Opcode::V_RSQ_F64:
        return V_DoubleUnary(inst);
    case Opcode::V_FREXP_EXP_I32_F32:
        // Both exponent reads are handled in place because they return a 32-bit integer.
        // V_FloatUnary and V_DoubleUnary return a float of the source's own width, and the double
        // one would write a register pair.
        return SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc<IR::F32>(inst.src[0])));
    case Opcode::V_FREXP_EXP_I32_F64:
        return SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc64<IR::F64>(inst.src[0])));
    case Opcode::V_RCP_LEGACY_F32:
        return V_RCP_LEGACY_F32(inst);
    case Opcode::V_NOT_B32:
    case Opcode::V_BFREV_B32:
    case Opcode::V_FFBL_B32:
    case Opcode::V_FFBH_U32:
    case Opcode::V_FFBH_I32:
        return V_IntUnary(inst);
    case Opcode::V_MOVRELD_B32:
        return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);

    // Three sources.
    case Opcode::V_MAD_F32:
    case Opcode::V_MAD_LEGACY_F32:
    case Opcode::V_FMA_F32:
        return V_FMA_F32(inst);
    case Opcode::V_FMA_F64:
        return V_FMA_F64(inst);
    case Opcode::V_MAD_I32_I24:
        return V_MAD_I32_I24(inst, true);
    case Opcode::V_MAD_U32_U24:
        return V_MAD_I32_I24(inst, false);
    case Opcode::V_CUBEID_F32:
    case Opcode::V_CUBESC_F32:
    case Opcode::V_CUBETC_F32:
    case Opcode::V_CUBEMA_F32:
        return V_CUBE(inst);
    case Opcode::V_BFE_U32:
        return V_BFE_U32(false, inst);
    case Opcode::V_BFE_I32:
        return V_BFE_U32(true, inst);
    case Opcode::V_MIN3_F32:
    case Opcode::V_MAX3_F32:
    case Opcode::V_MED3_F32:
        return V_FloatTri(inst, false);
    case Opcode::V_MIN3_F16:
    case Opcode::V_MAX3_F16:
    case Opcode::V_MED3_F16:
        // The half-float forms share the routine with the 32-bit ones. The flag changes how the
        // sources are read and how the result is written, while the three-way operation between
        // them is the same.
        return V_FloatTri(inst, true);
    case Opcode::V_MIN3_I32:
    case Opcode::V_MAX3_I32:
    case Opcode::V_MED3_I32:
        return V_IntTri(true, inst);
    case Opcode::V_MIN3_U32:
    case Opcode::V_MAX3_U32:
    case Opcode::V_MED3_U32:
        return V_IntTri(false, inst);
    case Opcode::V_SAD_U32:
        return V_SAD_U32(inst);
    case Opcode::V_CVT_PK_U8_F32:
        return V_CVT_PK_U8_F32(inst);
    case Opcode::V_LSHL_B64:
    case Opcode::V_LSHR_B64:
    case Opcode::V_ASHR_I64:
        return V_Shift64(inst);
    case Opcode::V_ADD_F64:
    case Opcode::V_MUL_F64:
    case Opcode::V_MIN_F64:
    case Opcode::V_MAX_F64:
        return V_DoubleBinary(inst);
    case Opcode::V_MUL_HI_U32:
        return V_MUL_HI_U32(false, inst);
    case Opcode::V_MUL_HI_I32:
        return V_MUL_HI_U32(true, inst);
    case Opcode::V_MAD_U64_U32:
        return V_MAD_U64_U32(inst);
    case Opcode::V_LSHRREV_B16:
    case Opcode::V_LSHLREV_B16:
        return V_Shift16(false, inst);
    case Opcode::V_ASHRREV_I16:
        return V_Shift16(true, inst);
    case Opcode::V_BFI_B32:
    case Opcode::V_ALIGNBIT_B32:
    case Opcode::V_ALIGNBYTE_B32:
    case Opcode::V_MUL_LO_U32:
    case Opcode::V_MUL_LO_I32:
    case Opcode::V_LSHL_ADD_U32:
    case Opcode::V_ADD_LSHL_U32:
    case Opcode::V_ADD3_U32:
    case Opcode::V_LSHL_OR_B32:
    case Opcode::V_AND_OR_B32:
    case Opcode::V_OR3_B32:
        return V_IntTernary(inst);

    // Packed halves and mixed precision.
    case Opcode::V_PK_ADD_U16:
    case Opcode::V_PK_SUB_U16:
    case Opcode::V_PK_MUL_LO_U16:
    case Opcode::V_PK_MAD_U16:
    case Opcode::V_PK_MAX_U16:
    case Opcode::V_PK_MIN_U16:
    case Opcode::V_PK_LSHLREV_B16:
    case Opcode::V_PK_LSHRREV_B16:
        return V_PackedInt(false, inst);
    case Opcode::V_PK_ADD_I16:
    // Only the add and the subtract are sent with the signed flag. The minimum, maximum and right
    // shift inside V_PackedInt are the unsigned operations, so a signed variant of those needs its
    // own case there and not just a different flag here.
    case Opcode::V_PK_SUB_I16:
        return V_PackedInt(true, inst);
    case Opcode::V_PK_FMA_F16:
    case Opcode::V_PK_ADD_F16:
    case Opcode::V_PK_MUL_F16:
    case Opcode::V_PK_MIN_F16:
    case Opcode::V_PK_MAX_F16:
        return V_PackedFloat(inst);
    case Opcode::V_MAD_MIX_F32:
    case Opcode::V_MAD_MIXLO_F16:
    case Opcode::V_MAD_MIXHI_F16:
        return V_MAD_MIX(inst);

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
        // For example NGE with (NaN, 1.0): GE is false, so NGE has to be true, and an unordered LT
        // gives that while an ordered LT would give false. With (2.0, 1.0) the unordered LT is
        // false, as it should be.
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
        // CompareFloats answers F and TRU with a constant before it looks at the ordered flag, so
        // the flag passed for these two has no effect.
        return V_CMP_F32(C::TRU, false, O, inst);
    case Opcode::V_CMP_O_F32:
        // O has no condition of its own: it is U with the ordered flag cleared, which
        // CompareFloats turns into a test that both operands are numbers. With (1.0, NaN) this
        // gives false where V_CMP_U_F32 gives true.
        return V_CMP_F32(C::U, false, UO, inst);
    case Opcode::V_CMPX_O_F32:
        return V_CMP_F32(C::U, true, UO, inst);
    case Opcode::V_CMP_O_F64:
        return V_CMP_F64(C::U, false, UO, inst);
    case Opcode::V_CMPX_O_F64:
        return V_CMP_F64(C::U, true, UO, inst);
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
        // The two flags are signedness and then the EXEC write, while the float comparisons take
        // the EXEC write and then the ordering. All of them are plain bools, so a swapped pair
        // compiles without complaint and changes the meaning.
        return V_CMP_U32(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I32:
        return V_CMP_U32(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I32:
        return V_CMP_U32(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_I32:
        return V_CMP_U32(C::GT, true, false, inst);
    case Opcode::V_CMP_NE_I32:
        // NE and LG are two spellings of "not equal", so both map to the LG condition.
        // CompareIntegers has no separate condition for NE.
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

    // The CMPX forms of the 64-bit float comparisons and the constant
    // 32-bit signed ones.
    case Opcode::V_CMP_TRU_F64:
        return V_CMP_F64(C::TRU, false, O, inst);
    case Opcode::V_CMPX_F_F64:
        return V_CMP_F64(C::F, true, O, inst);
    case Opcode::V_CMPX_LT_F64:
        return V_CMP_F64(C::LT, true, O, inst);
    case Opcode::V_CMPX_EQ_F64:
        return V_CMP_F64(C::EQ, true, O, inst);
    case Opcode::V_CMPX_LE_F64:
        return V_CMP_F64(C::LE, true, O, inst);
    case Opcode::V_CMPX_GT_F64:
        return V_CMP_F64(C::GT, true, O, inst);
    case Opcode::V_CMPX_LG_F64:
        return V_CMP_F64(C::LG, true, O, inst);
    case Opcode::V_CMPX_GE_F64:
        return V_CMP_F64(C::GE, true, O, inst);
    case Opcode::V_CMPX_U_F64:
        return V_CMP_F64(C::U, true, O, inst);
    case Opcode::V_CMPX_NGE_F64:
        return V_CMP_F64(C::LT, true, UO, inst);
    case Opcode::V_CMPX_NLG_F64:
        return V_CMP_F64(C::EQ, true, UO, inst);
    case Opcode::V_CMPX_NGT_F64:
        return V_CMP_F64(C::LE, true, UO, inst);
    case Opcode::V_CMPX_NLE_F64:
        return V_CMP_F64(C::GT, true, UO, inst);
    case Opcode::V_CMPX_NEQ_F64:
        return V_CMP_F64(C::LG, true, UO, inst);
    case Opcode::V_CMPX_NLT_F64:
        return V_CMP_F64(C::GE, true, UO, inst);
    case Opcode::V_CMPX_TRU_F64:
        return V_CMP_F64(C::TRU, true, O, inst);
    case Opcode::V_CMP_F_I32:
        return V_CMP_U32(C::F, true, false, inst);
    case Opcode::V_CMP_TRU_I32:
        return V_CMP_U32(C::TRU, true, false, inst);
    case Opcode::V_CMPX_F_I32:
        return V_CMP_U32(C::F, true, true, inst);
    case Opcode::V_CMPX_TRU_I32:
        return V_CMP_U32(C::TRU, true, true, inst);

    // 64-bit integer comparisons; a lane mask against 0 or -1 compares the
    // lane's bit.
    case Opcode::V_CMP_F_I64:
        // V_CMP_U64 takes its lane-mask path only for unsigned comparisons that leave EXEC alone.
        // The signed forms and the CMPX forms therefore compare the full 64-bit values even when
        // an operand is a lane mask.
        return V_CMP_U64(C::F, true, false, inst);
    case Opcode::V_CMP_LT_I64:
        return V_CMP_U64(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I64:
        return V_CMP_U64(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I64:
        return V_CMP_U64(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_I64:
        return V_CMP_U64(C::GT, true, false, inst);
    case Opcode::V_CMP_LG_I64:
        return V_CMP_U64(C::LG, true, false, inst);
    case Opcode::V_CMP_GE_I64:
        return V_CMP_U64(C::GE, true, false, inst);
    case Opcode::V_CMP_TRU_I64:
        return V_CMP_U64(C::TRU, true, false, inst);
    case Opcode::V_CMPX_F_I64:
        return V_CMP_U64(C::F, true, true, inst);
    case Opcode::V_CMPX_LT_I64:
        return V_CMP_U64(C::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_I64:
        return V_CMP_U64(C::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_I64:
        return V_CMP_U64(C::LE, true, true, inst);
    case Opcode::V_CMPX_GT_I64:
        return V_CMP_U64(C::GT, true, true, inst);
    case Opcode::V_CMPX_LG_I64:
        return V_CMP_U64(C::LG, true, true, inst);
    case Opcode::V_CMPX_GE_I64:
        return V_CMP_U64(C::GE, true, true, inst);
    case Opcode::V_CMPX_TRU_I64:
        return V_CMP_U64(C::TRU, true, true, inst);
    case Opcode::V_CMP_F_U64:
        return V_CMP_U64(C::F, false, false, inst);
    case Opcode::V_CMP_LT_U64:
        return V_CMP_U64(C::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U64:
        return V_CMP_U64(C::EQ, false, false, inst);
    case Opcode::V_CMP_LE_U64:
        return V_CMP_U64(C::LE, false, false, inst);
    case Opcode::V_CMP_GT_U64:
        return V_CMP_U64(C::GT, false, false, inst);
    case Opcode::V_CMP_LG_U64:
        return V_CMP_U64(C::LG, false, false, inst);
    case Opcode::V_CMP_GE_U64:
        return V_CMP_U64(C::GE, false, false, inst);
    case Opcode::V_CMP_TRU_U64:
        return V_CMP_U64(C::TRU, false, false, inst);
    case Opcode::V_CMPX_F_U64:
        return V_CMP_U64(C::F, false, true, inst);
    case Opcode::V_CMPX_LT_U64:
        return V_CMP_U64(C::LT, false, true, inst);
    case Opcode::V_CMPX_EQ_U64:
        return V_CMP_U64(C::EQ, false, true, inst);
    case Opcode::V_CMPX_LE_U64:
        return V_CMP_U64(C::LE, false, true, inst);
    case Opcode::V_CMPX_GT_U64:
        return V_CMP_U64(C::GT, false, true, inst);
    case Opcode::V_CMPX_LG_U64:
        return V_CMP_U64(C::LG, false, true, inst);
    case Opcode::V_CMPX_GE_U64:
        return V_CMP_U64(C::GE, false, true, inst);
    case Opcode::V_CMPX_TRU_U64:
        return V_CMP_U64(C::TRU, false, true, inst);

    case Opcode::V_CMP_CLASS_F32:
        // No condition is passed, as the classes to test for come from the instruction's second
        // source. The flag is the EXEC write alone.
        return V_CMP_CLASS_F32(false, inst);
    case Opcode::V_CMPX_CLASS_F32:
        return V_CMP_CLASS_F32(true, inst);
    case Opcode::V_CMP_CLASS_F64:
        return V_CMP_CLASS_F64(false, inst);
    case Opcode::V_CMPX_CLASS_F64:
        return V_CMP_CLASS_F64(true, inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// ---- Two sources ----------------------------------------------------------------------------

IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    // The carry is one bit per lane. An encoding with three sources names the mask that holds it,
    // and the shorter one reads VCC. It is then turned into the word 0 or 1, because the adds and
    // subtracts that consume it work on 32-bit values.
    const IR::U1 carry = inst.src_count == 3 ? GetSrc1(inst.src[2]) : ir.GetVcc();
    return IR::U32{ir.Select(carry, ir.Imm32(1u), ir.Imm32(0u))};
}

// The counterpart of GetCarryIn for the output. An encoding with two destinations names the mask
// that receives the carry, and any other count sends it to VCC. The add and subtract routines call
// it after their sum is written, which is harmless because the carry is computed from IR values
// and not from the destination register.
void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    if (inst.dst_count == 2) {
        SetDstMask(inst.dst[1], carry);
    } else {
        SetDstMask(InstOperand{.field = OperandField::VccLo, .dpp = std::nullopt}, carry);
    }
}

// Both sources are read as floats before the opcode is examined, so each case only has to choose
// the operation and the operand order.
void Translator::V_FloatBinary(const GcnInst& inst, Opcode opcode) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    switch (opcode) {
    case Opcode::V_ADD_F32:
        return SetDst(inst.dst[0], IR::F32{ir.FPAdd(s0, s1)});
    case Opcode::V_SUB_F32:
        return SetDst(inst.dst[0], IR::F32{ir.FPSub(s0, s1)});
    case Opcode::V_SUBREV_F32:
        // The reversed subtract takes the first source away from the second: with s0 = 1 and s1 =
        // 5 the result is 4, where V_SUB_F32 gives -4.
        return SetDst(inst.dst[0], IR::F32{ir.FPSub(s1, s0)});
    case Opcode::V_MUL_F32:
        return SetDst(inst.dst[0], IR::F32{ir.FPMul(s0, s1)});
    default:
        UNREACHABLE();
    }
}

// Emits the two-source integer operations that produce neither carry nor borrow. The lambda below
// returns the result of whichever case applies, so that there is a single write at the end.
void Translator::V_IntBinary(const GcnInst& inst, Opcode opcode) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The shifts use the low five bits of their count, so 33 shifts by 1 and 32 shifts by 0.
    // Without the mask a count of 32 or more would reach the IR shift, and SPIR-V leaves such a
    // shift undefined.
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
            // The last argument selects the signed comparison. With s0 = 0xFFFFFFFF and s1 = 1 the
            // signed maximum is 1, since s0 is -1, and the unsigned maximum is 0xFFFFFFFF.
            return ir.IMax(s0, s1, true);
        case Opcode::V_MAX_U32:
            return ir.IMax(s0, s1, false);
        case Opcode::V_LSHR_B32:
            return IR::U32{ir.ShiftRightLogical(s0, masked(s1))};
        case Opcode::V_LSHRREV_B32:
            // In the REV forms the first source is the count and the second is the value, so the
            // mask moves to s0 along with the role. With s0 = 4 and s1 = 0x100 the result is 0x10.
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
    // -0.0 compares equal to zero as well, so a zero factor of either sign is caught. That matters
    // most for 0 times infinity or 0 times NaN, where the plain product is NaN and the select
    // below replaces it with zero.
    const IR::U1 a0 = ir.FPEqual(s0, zero);
    const IR::U1 a1 = ir.FPEqual(s1, zero);
    const IR::U1 either = ir.LogicalOr(a0, a1);
    const IR::F32 product{ir.FPMul(s0, s1)};
    SetDst(inst.dst[0], IR::F32{ir.Select(either, zero, product)});
}

void Translator::V_MAC_F32(const GcnInst& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    // The destination register doubles as the third operand, so its old value is read before the
    // write. With an accumulator of 10 and factors 2 and 3 the register ends up holding 16.
    const IR::F32 accumulator = GetSrc<IR::F32>(inst.dst[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPFma(s0, s1, accumulator)});
}

void Translator::V_MADMK_F32(const GcnInst& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 k = GetSrc<IR::F32>(inst.src[2]);
    // The constant is a factor and the second source is the addend, hence the order s0, k, s1.
    // With s0 = 2, s1 = 3 and k = 10 the result is 23; passing the sources in their numbered order
    // would give 16.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(s0, k, s1)});
}

void Translator::V_MUL_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The top eight bits of each source are ignored. The field 0xFFFFFF becomes -1 when signed and
    // 16777215 when not, so the extraction is where the two opcodes differ. The multiply
    // afterwards keeps the low 32 bits, which are the same operation for both.
    const IR::U32 a = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 b = ir.BitFieldExtract(s1, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    SetDst(inst.dst[0], IR::U32{ir.IMul(a, b)});
}

// Bits 32 to 47 of the 48-bit product of the two 24-bit fields.
void Translator::V_MUL_HI_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 a = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 b = ir.BitFieldExtract(s1, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    // The operands were widened to 32 bits first, so the upper word of their 64-bit product holds
    // the wanted bits with the rest filled by sign or zeros. For 0x800000 times 0x800000 the
    // product is 2 to the power 46, and the upper word is 0x4000.
    SetDst(inst.dst[0], ir.IMulHi(a, b, is_signed));
}

void Translator::V_BFM_B32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 width = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(5u));
    const IR::U32 offset = ir.BitFieldExtract(s1, ir.Imm32(0u), ir.Imm32(5u));
    // Builds a run of `width` ones by subtracting 1 from a power of two, then moves it up. A width
    // of 4 and an offset of 8 give 0xF, then 0xF00. Both inputs were cut to five bits, so a width
    // of 32 reads as 0 and yields an empty mask, and the longest run is 31 bits.
    const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ones, offset)});
}

void Translator::V_BCNT_U32_B32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The second source is added to the count, which lets a shader chain two of these to count a
    // 64-bit value. With s0 = 0xF0 and s1 = 3 the result is 7.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.BitCount(s0), s1)});
}

void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    // The selecting bit is the current lane's bit of a scalar mask when the third operand names
    // one, and of VCC in every other case. A set bit takes the second source and a clear bit the
    // first, which is why s1 comes before s0 in the select.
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
    SetLaneDst(inst.dst[0], r);
    // An unsigned sum that wrapped is smaller than either operand, so one comparison finds the
    // carry. 0xFFFFFFFF + 2 gives 1, which is below s0. With s1 = 0 the sum equals s0 and no carry
    // is reported.
    SetCarryOut(inst, ir.ILessThan(r, s0, false));
}

void Translator::V_SUB_I32(const GcnInst& inst, bool reverse) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // Binding the pair once keeps the difference and the borrow in agreement on which source is
    // the minuend. With s0 = 1 and s1 = 5, a is 1 in the plain form and 5 in the reversed one.
    const IR::U32& a = reverse ? s1 : s0;
    const IR::U32& b = reverse ? s0 : s1;
    SetLaneDst(inst.dst[0], IR::U32{ir.ISub(a, b)});
    // The borrow is set exactly when the subtrahend is larger, compared as unsigned. 3 - 5 writes
    // 0xFFFFFFFE and borrows, while equal operands write 0 and do not.
    SetCarryOut(inst, ir.IGreaterThan(b, a, false));
}

void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 carry_in = GetCarryIn(inst);
    // The three-way sum is made in two steps, each returning the sum in element 0 and its carry in
    // element 1. The first step adds the sources and the second adds the incoming carry to that
    // sum.
    const IR::Value p = ir.IAddCarry(s0, s1);
    const IR::U32 sum1{ir.CompositeExtract(p, 0)};
    const IR::U32 c1{ir.CompositeExtract(p, 1)};
    const IR::Value q = ir.IAddCarry(sum1, carry_in);
    const IR::U32 sum2{ir.CompositeExtract(q, 0)};
    const IR::U32 c2{ir.CompositeExtract(q, 1)};
    SetLaneDst(inst.dst[0], sum2);
    // At most one of the two steps can carry: if the first wraps, its sum is at most 0xFFFFFFFE,
    // and adding 1 to that cannot wrap again. Combining the carries with OR therefore loses
    // nothing. 0xFFFFFFFF + 0 + 1 carries in the second step only.
    const IR::U32 carries{ir.BitwiseOr(c1, c2)};
    SetCarryOut(inst, ir.INotEqual(carries, ir.Imm32(0u)));
}

void Translator::V_SUBB_U32(const GcnInst& inst, bool reverse) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 borrow_in = GetCarryIn(inst);
    const IR::U32& a = reverse ? s1 : s0;
    const IR::U32& b = reverse ? s0 : s1;
    SetLaneDst(inst.dst[0], IR::U32{ir.ISub(ir.ISub(a, b), borrow_in)});
    // The borrow out of a - b - borrow: b + borrow exceeds a (formed without
    // overflow as b > a, or b == a with a borrow in).
    const IR::U1 greater = ir.IGreaterThan(b, a, false);
    const IR::U1 equal = ir.IEqual(b, a);
    // Covers the case the plain comparison misses. With a = b = 5 and a borrow coming in, the
    // result is 0xFFFFFFFF and a borrow must go out, although b is not greater than a.
    const IR::U1 borrow_equal = ir.LogicalAnd(equal, ir.INotEqual(borrow_in, ir.Imm32(0u)));
    SetCarryOut(inst, ir.LogicalOr(greater, borrow_equal));
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The exponent is read as an integer and not as a float: a first source of 1.5 with a second
    // of 3 stands for 1.5 times 2 to the power 3, which is 12.
    SetDst(inst.dst[0], ir.FPLdexp(s0, s1));
}

namespace {

// Float minimum and maximum as the hardware computes them: when exactly one
// operand is NaN the other is the result (the IEEE minNum and maxNum rule),
// whatever the IR's plain FPMin and FPMax would make of it.
template <typename Float>
Float NanAwareMinMax(IR::IREmitter& ir, bool is_max, const Float& a, const Float& b) {
    // The plain result is computed in every case and then overridden by the selects where an
    // operand is NaN, so it does not matter what FPMin or FPMax return for one.
    const Float r{is_max ? ir.FPMax(a, b) : ir.FPMin(a, b)};
    const IR::U1 a_nan = ir.FPIsNan(a);
    const IR::U1 b_nan = ir.FPIsNan(b);
    if constexpr (std::is_same_v<Float, IR::F64>) {
        // The IR selects 32-bit values: a double is chosen half by half.
        const IR::Value ha = ir.UnpackDouble2x32(a);
        const IR::Value hb = ir.UnpackDouble2x32(b);
        const IR::Value hr = ir.UnpackDouble2x32(r);
        const auto half = [&](size_t i) {
            const IR::U32 x{ir.CompositeExtract(ha, i)};
            const IR::U32 y{ir.CompositeExtract(hb, i)};
            const IR::U32 z{ir.CompositeExtract(hr, i)};
            // Both words are selected by the same two conditions, so they come from the same
            // double. Taking the low word of one operand with the high word of another would form
            // a value that is neither of them.
            return ir.Select(a_nan, y, ir.Select(b_nan, x, z));
        };
        // Giving each half a name fixes the order in which its instructions are emitted. C++
        // leaves the evaluation order of function arguments open, so nesting the two calls could
        // emit them in a different order from one compiler to the next.
        const IR::Value low = half(0);
        const IR::Value high = half(1);
        return ir.PackDouble2x32(ir.CompositeConstruct(low, high));
    } else {
        // If a is NaN the result is b, otherwise a NaN in b gives a, otherwise the plain result
        // stands. The maximum of (NaN, 2.0) and of (2.0, NaN) is 2.0 both times, and two NaNs give
        // b, which is still a NaN.
        return Float{ir.Select(a_nan, b, ir.Select(b_nan, a, r))};
    }
}

} // namespace

void Translator::V_MIN_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    if (!is_legacy) {
        return SetDst(inst.dst[0], NanAwareMinMax(ir, false, s0, s1));
    }
    // The legacy form is "s0 < s1 ? s0 : s1": a NaN on either side gives s1.
    const IR::F32 r{ir.FPMin(s0, s1)};
    const IR::U1 s0_nan = ir.FPIsNan(s0);
    // The NaN cases are forced by a select because the IR minimum is not relied on for them. The
    // minimum of (2.0, NaN) is NaN here, while the form above returns 2.0. For (NaN, 2.0) both
    // return 2.0.
    const IR::U1 nan = ir.LogicalOr(s0_nan, ir.FPIsNan(s1));
    SetDst(inst.dst[0], IR::F32{ir.Select(nan, s1, r)});
}

void Translator::V_MAX_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    if (!is_legacy) {
        return SetDst(inst.dst[0], NanAwareMinMax(ir, true, s0, s1));
    }
    // The legacy maximum treats NaN as the legacy minimum does: one on either side gives the
    // second source. (NaN, 2.0) gives 2.0 and (2.0, NaN) gives NaN, so the operand order matters
    // and the sources must not be swapped.
    const IR::F32 r{ir.FPMax(s0, s1)};
    const IR::U1 s0_nan = ir.FPIsNan(s0);
    const IR::U1 nan = ir.LogicalOr(s0_nan, ir.FPIsNan(s1));
    SetDst(inst.dst[0], IR::F32{ir.Select(nan, s1, r)});
}

void Translator::V_MBCNT_U32_B32(bool is_low, const GcnInst& inst) {
    // The mask is this half's 32-bit word (a scalar register, VCC's or
    // EXEC's half being the mask's word, -1 every lane). Its bits below the
    // lane are counted: the low half stands for lanes 0-31 (all 32 bits for
    // a lane past them), the high half for lanes 32-63 (none for a lane
    // before them); the accumulator is added. LLVM's lane index is the low
    // count of -1 over 0, then the high count of -1 over that.
    const IR::U32 bits = GetSrc(inst.src[0]);
    const IR::U32 acc = GetSrc(inst.src[1]);
    const IR::U32 lane = WaveLane();
    // For the high half the index wraps below zero when the lane is under 32. The mask on the next
    // line still keeps the shift within 0 to 31, and the window chosen later discards the
    // meaningless value for those lanes.
    const IR::U32 index = is_low ? lane : IR::U32{ir.ISub(lane, ir.Imm32(32u))};
    const IR::U32 shift{ir.BitwiseAnd(index, ir.Imm32(31u))};
    // A one in every bit below the lane's own: lane 5 gives 0x1F, and lane 0 gives 0, so a lane
    // does not count itself.
    const IR::U32 below{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), shift), ir.Imm32(1u))};
    const IR::U32 window = [&] {
        if (is_low) {
            const IR::U1 past = ir.IGreaterThanEqual(lane, ir.Imm32(32u), false);
            return IR::U32{ir.Select(past, ir.Imm32(~0u), below)};
        }
        const IR::U1 before = ir.ILessThan(lane, ir.Imm32(32u), false);
        return IR::U32{ir.Select(before, ir.Imm32(0u), below)};
    }();
    // Traced for lane 40 with a mask of -1 and an accumulator of 0: the low form counts all 32
    // bits and gives 32. The high form has index 8 and window 0xFF, so with that 32 as its
    // accumulator it gives 40, the lane's own index.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.BitCount(ir.BitwiseAnd(bits, window)), acc)});
}

void Translator::V_CVT_PK(const GcnInst& inst) {
    using AmdGpu::NumberFormat;
    // The two lambdas differ in how they read the sources, and nothing is read until one is
    // called. An opcode therefore emits only the reads of its own kind, float or integer.
    const auto floats = [&](NumberFormat format) {
        const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
        const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
        return ir.Pack2x16(format, ir.CompositeConstruct(s0, s1));
    };
    const auto ints = [&](NumberFormat format) {
        const IR::U32 s0 = GetSrc(inst.src[0]);
        const IR::U32 s1 = GetSrc(inst.src[1]);
        // Pack2x16 is given a pair of floats for every format, so the integers are passed as the
        // same bits under a float type. A numeric conversion here would change them: the integer 5
        // must arrive as the bits 5, not as the encoding of 5.0.
        const IR::F32 low = ir.BitCast<IR::F32>(s0);
        const IR::F32 high = ir.BitCast<IR::F32>(s1);
        return ir.Pack2x16(format, ir.CompositeConstruct(low, high));
    };
    switch (inst.opcode) {
    case Opcode::V_CVT_PKNORM_I16_F32:
        return SetDst(inst.dst[0], floats(NumberFormat::Snorm));
    case Opcode::V_CVT_PKNORM_U16_F32:
        return SetDst(inst.dst[0], floats(NumberFormat::Unorm));
    case Opcode::V_CVT_PK_U16_U32:
        return SetDst(inst.dst[0], ints(NumberFormat::Uint));
    case Opcode::V_CVT_PK_I16_I32:
        return SetDst(inst.dst[0], ints(NumberFormat::Sint));
    default:
        UNREACHABLE();
    }
}

void Translator::V_CVT_PKRTZ_F16_F32(const GcnInst& inst) {
    // Two half floats rounded toward zero. The pack rounds to nearest (or
    // already toward zero); a half that came out larger in magnitude than
    // its source is one step too far from zero, and one less in its bit
    // pattern is the truncated value (65504 for a finite value past the
    // half range). No borrow crosses into the high half: a low half that
    // moved away from zero is not a zero.
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::U32 packed = ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(s0, s1));
    const IR::Value halves = ir.Unpack2x16(AmdGpu::NumberFormat::Float, packed);
    // Returns the amount to subtract for one half. A source of 1.0008 packs to 0x3C01, about
    // 1.00098, which is larger, so subtracting 1 gives 0x3C00, exactly 1.0. The comparison uses
    // magnitudes and the sign is a separate bit, so -1.0008 goes from 0xBC01 to 0xBC00 in the same
    // way. A NaN compares false and is left as packed.
    const auto step = [&](const IR::F32& source, size_t index, u32 one) {
        const IR::F32 half{ir.CompositeExtract(halves, index)};
        const IR::F32 half_size{ir.FPAbs(half)};
        const IR::U1 away = ir.FPGreaterThan(half_size, ir.FPAbs(source));
        return IR::U32{ir.Select(away, ir.Imm32(one), ir.Imm32(0u))};
    };
    const IR::U32 low_step = step(s0, 0, 1u);
    // 0x10000 is one unit in the last place of the upper half, as 1 is for the lower one. The two
    // corrections can therefore be subtracted from the packed word in one go without unpacking it
    // again.
    const IR::U32 high_step = step(s1, 1, 0x10000u);
    SetDst(inst.dst[0], IR::U32{ir.ISub(ir.ISub(packed, low_step), high_step)});
}

void Translator::V_HalfBinary(const GcnInst& inst) {
    // The halves are handled as 32-bit floats: GetSrc16 delivers them in that type, the operation
    // runs on it, and SetDst16 takes the float result back to the half register. This lets the
    // minimum and maximum reuse NanAwareMinMax unchanged.
    const IR::F32 s0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc16<IR::F32>(inst.src[1]);
    const IR::F32 d = [&]() -> IR::F32 {
        switch (inst.opcode) {
        case Opcode::V_ADD_F16:
            return IR::F32{ir.FPAdd(s0, s1)};
        case Opcode::V_SUB_F16:
            return IR::F32{ir.FPSub(s0, s1)};
        case Opcode::V_MUL_F16:
            return IR::F32{ir.FPMul(s0, s1)};
        case Opcode::V_MAX_F16:
            return NanAwareMinMax(ir, true, s0, s1);
        case Opcode::V_MIN_F16:
            return NanAwareMinMax(ir, false, s0, s1);
        default:
            UNREACHABLE();
        }
    }();
    SetDst16<false>(inst.dst[0], d);
}

// ---- One source -----------------------------------------------------------------------------

void Translator::V_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
}

void Translator::V_Convert(const GcnInst& inst) {
    const InstOperand& src = inst.src[0];
    const InstOperand& dst = inst.dst[0];
    switch (inst.opcode) {
    case Opcode::V_CVT_I32_F64:
        return SetDst(dst, ir.ConvertFToS(32, GetSrc64<IR::F64>(src)));
    case Opcode::V_CVT_F64_I32:
        // The width arguments are the destination's and then the source's, so this makes a 64-bit
        // float from a 32-bit integer. The result fills a register pair and is written with
        // SetDst64, while the conversions to 32 bits use SetDst.
        return SetDst64(dst, IR::F64{ir.ConvertSToF(64, 32, GetSrc(src))});
    case Opcode::V_CVT_F64_U32:
        return SetDst64(dst, IR::F64{ir.ConvertUToF(64, 32, GetSrc(src))});
    case Opcode::V_CVT_F32_I32:
        return SetDst(dst, IR::F32{ir.ConvertSToF(32, 32, GetSrc(src))});
    case Opcode::V_CVT_F32_U32:
        return SetDst(dst, IR::F32{ir.ConvertUToF(32, 32, GetSrc(src))});
    case Opcode::V_CVT_U32_F32:
        return SetDst(dst, ir.ConvertFToU(32, GetSrc<IR::F32>(src)));
    case Opcode::V_CVT_I32_F32:
        return SetDst(dst, ir.ConvertFToS(32, GetSrc<IR::F32>(src)));
    case Opcode::V_CVT_FLR_I32_F32:
        // The conversion to integer drops the fraction toward zero, so the floor has to come first
        // for negative values: -1.5 becomes -2 here, where V_CVT_I32_F32 gives -1.
        return SetDst(dst, ir.ConvertFToS(32, ir.FPFloor(GetSrc<IR::F32>(src))));
    case Opcode::V_CVT_RPI_I32_F32: {
        const IR::F32 s0 = GetSrc<IR::F32>(src);
        // Rounds to the nearest integer with ties going up, by adding a half and taking the floor:
        // 2.5 gives 3 and -2.5 gives -2. V_RNDNE_F32 differs on such ties, as it takes the even
        // neighbour.
        return SetDst(dst, ir.ConvertFToS(32, ir.FPFloor(ir.FPAdd(s0, ir.Imm32(0.5f)))));
    }
    case Opcode::V_CVT_F32_F64:
        return SetDst(dst, IR::F32{ir.FPConvert(32, GetSrc64<IR::F64>(src))});
    case Opcode::V_CVT_F64_F32:
        return SetDst64(dst, IR::F64{ir.FPConvert(64, GetSrc<IR::F32>(src))});
    default:
        UNREACHABLE();
    }
}

void Translator::V_CVT_F16_F32(const GcnInst& inst) {
    // The output multiplier and clamp act on the half; they are applied to
    // the float before it is narrowed (a power of two and a clamp to 0..1
    // give the same half either way), as the result is written as a word.
    IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    // A multiplier of 0.0 stands for "no multiplier" and must be skipped, or every plain
    // conversion would come out as zero. The multiply precedes the clamp: 0.75 with a multiplier
    // of 2 is 1.5 and then 1.0, while the opposite order would leave 1.5.
    if (inst.dst[0].multiplier != 0.0f) {
        s0 = IR::F32{ir.FPMul(s0, ir.Imm32(inst.dst[0].multiplier))};
    }
    if (inst.dst[0].clamp) {
        s0 = IR::F32{ir.FPSaturate(s0)};
    }
    // Both paths leave the half in the low 16 bits with zeros above, so 1.0 is written as
    // 0x00003C00 either way. The native path narrows the float directly and widens its bits, and
    // the other goes through the two-half pack with 0.0 as the upper partner.
    if (extras.native_fp16_conversion) {
        const IR::F16 half{ir.FPConvert(16, s0)};
        return SetDst(inst.dst[0], IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))});
    }
    const IR::U32 packed =
        ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(s0, ir.Imm32(0.0f)));
    SetDst(inst.dst[0], ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u)));
}

void Translator::V_CVT_F32_F16(const GcnInst& inst) {
    // The absolute value and negation act on the half, not on bit 31 of the
    // word it is read as: they are applied to the widened float (exactly
    // the same value).
    InstOperand word = inst.src[0];
    // The flags are cleared on a copy of the operand, so the word is read unmodified. The
    // instruction keeps its own flags, which are looked at again once the value has been widened.
    word.abs = false;
    word.neg = false;
    const IR::U32 s0 = GetSrc(word);
    IR::F32 value;
    if (extras.native_fp16_conversion) {
        const IR::F16 half = ir.BitCast<IR::F16>(IR::U16{ir.UConvert(16, s0)});
        value = IR::F32{ir.FPConvert(32, half)};
    } else {
        const IR::Value halves = ir.Unpack2x16(AmdGpu::NumberFormat::Float, s0);
        value = IR::F32{ir.CompositeExtract(halves, 0)};
    }
    // The absolute value is taken before the negation, so an operand with both flags gives the
    // negative magnitude. In the other order the absolute value would undo the negation.
    if (inst.src[0].abs) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (inst.src[0].neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    SetDst(inst.dst[0], value);
}

void Translator::V_CVT_OFF_F32_I4(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    // A constant source is evaluated during translation and leaves a single immediate. Shifting
    // the nibble to the top and back down copies its sign bit: 0x8 becomes -8 and then -0.5, and
    // 0x7 becomes 7 and then 0.4375.
    if (s0.IsImmediate()) {
        // The low four bits as a signed integer, in sixteenths.
        const s32 nibble = static_cast<s32>(s0.AsU32() << 28) >> 28;
        return SetDst(inst.dst[0], ir.Imm32(static_cast<f32>(nibble) / 16.0f));
    }
    // A register holds the nibble at run time.
    const IR::U32 nibble = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(4u), true);
    const IR::F32 value{ir.ConvertSToF(32, 32, nibble)};
    // 0.0625 is one sixteenth and is exact in binary, so this path gives the same values as the
    // constant one, from -0.5 to 0.4375.
    SetDst(inst.dst[0], IR::F32{ir.FPMul(value, ir.Imm32(0.0625f))});
}

void Translator::V_CVT_F32_UBYTE(u32 index, const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    // The byte is taken without its sign and converted as an integer, so the result runs from 0.0
    // to 255.0 and is not scaled to 0..1. With a source of 0x80402010 and an index of 2 the byte
    // is 0x40 and the result 64.0.
    const IR::U32 byte = ir.BitFieldExtract(s0, ir.Imm32(index * 8), ir.Imm32(8u));
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, byte)});
}

namespace {

// x - floor(x), at most the largest value below 1: a tiny negative x would
// round to 1 (NaN and infinities give NaN).
IR::F32 Fract(IR::IREmitter& ir, const IR::F32& x) {
    const IR::F32 r{ir.FPFract(x)};
    // For x = -1e-10 the exact fraction 0.9999999999 has no float of its own and rounds to 1.0;
    // the select replaces that with the bit pattern of the largest float below 1. The comparison
    // is false for NaN, so a NaN passes through as it is.
    const IR::U1 rounded_up = ir.FPGreaterThanEqual(r, ir.Imm32(1.0f));
    return IR::F32{ir.Select(rounded_up, ir.Imm32(std::bit_cast<f32>(0x3F7FFFFFU)), r)};
}

// The same for a double, selected word by word.
IR::F64 Fract(IR::IREmitter& ir, const IR::F64& x) {
    const IR::F64 r{ir.FPFract(x)};
    const IR::U1 rounded_up = ir.FPGreaterThanEqual(r, ir.Imm64(1.0));
    const IR::Value words = ir.UnpackDouble2x32(r);
    // Together the two constants form 0x3FEFFFFFFFFFFFFF, the largest double below 1. One
    // condition drives both selects, so either both words are replaced or neither is.
    const IR::U32 lo{ir.Select(rounded_up, ir.Imm32(0xFFFFFFFFU), ir.CompositeExtract(words, 0))};
    const IR::U32 hi{ir.Select(rounded_up, ir.Imm32(0x3FEFFFFFU), ir.CompositeExtract(words, 1))};
    return ir.PackDouble2x32(ir.CompositeConstruct(lo, hi));
}

} // namespace

// Handles the operations with one 32-bit float source and a float result. The switch only names
// the IR operation, and the lambda brings the cases together at a single write, as V_DoubleUnary
// does for register pairs.
void Translator::V_FloatUnary(const GcnInst& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 d = [&]() -> IR::F32 {
        switch (inst.opcode) {
        case Opcode::V_FRACT_F32:
            return Fract(ir, s0);
        case Opcode::V_TRUNC_F32:
            return IR::F32{ir.FPTrunc(s0)};
        case Opcode::V_CEIL_F32:
            return IR::F32{ir.FPCeil(s0)};
        case Opcode::V_RNDNE_F32:
            // Ties go to the even neighbour: 2.5 gives 2.0 and 3.5 gives 4.0.
            return IR::F32{ir.FPRoundEven(s0)};
        case Opcode::V_FLOOR_F32:
            return IR::F32{ir.FPFloor(s0)};
        case Opcode::V_EXP_F32:
            // The exponential and the logarithm are both to base two, so an input of 3.0 gives 8.0
            // here, and the logarithm of 8.0 gives 3.0.
            return ir.FPExp2(s0);
        case Opcode::V_LOG_F32:
        case Opcode::V_LOG_CLAMP_F32:
            return ir.FPLog2(s0);
        case Opcode::V_RCP_F32:
        case Opcode::V_RCP_CLAMP_F32:
        case Opcode::V_RCP_IFLAG_F32:
            return IR::F32{ir.FPRecip(s0)};
        case Opcode::V_RSQ_F32:
        case Opcode::V_RSQ_CLAMP_F32:
        case Opcode::V_RSQ_LEGACY_F32:
            return IR::F32{ir.FPRecipSqrt(s0)};
        case Opcode::V_SQRT_F32:
            return ir.FPSqrt(s0);
        case Opcode::V_SIN_F32:
            return ir.FPSin(s0);
        case Opcode::V_COS_F32:
            return ir.FPCos(s0);
        case Opcode::V_FREXP_MANT_F32:
            // This is the significand half of a split whose exponent half is emitted by
            // V_FREXP_EXP_I32_F32 in the dispatcher. The two have to follow the same convention,
            // since significand times two to the exponent must rebuild the value: 12.0 splits into
            // 0.75 and 4.
            return IR::F32{ir.FPFrexpSig(s0)};
        default:
            UNREACHABLE();
        }
    }();
    SetDst(inst.dst[0], d);
}

void Translator::V_DoubleUnary(const GcnInst& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 d = [&]() -> IR::F64 {
        switch (inst.opcode) {
        case Opcode::V_FLOOR_F64:
            return IR::F64{ir.FPFloor(s0)};
        case Opcode::V_FRACT_F64:
            // The overload for doubles is chosen by the argument's type. It applies the same cap
            // below 1 as the 32-bit form.
            return Fract(ir, s0);
        case Opcode::V_RCP_F64:
            return IR::F64{ir.FPRecip(s0)};
        case Opcode::V_FREXP_MANT_F64:
            return IR::F64{ir.FPFrexpSig(s0)};
        case Opcode::V_TRUNC_F64:
            return IR::F64{ir.FPTrunc(s0)};
        case Opcode::V_CEIL_F64:
            return IR::F64{ir.FPCeil(s0)};
        case Opcode::V_RNDNE_F64:
            return IR::F64{ir.FPRoundEven(s0)};
        case Opcode::V_RSQ_F64:
            return IR::F64{ir.FPRecipSqrt(s0)};
        default:
            UNREACHABLE();
        }
    }();
    SetDst64(inst.dst[0], d);
}

void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    // An infinite reciprocal becomes a zero of its sign.
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 r{ir.FPRecip(s0)};
    const IR::U1 infinite = ir.FPIsInf(r);
    const IR::U32 bits = ir.BitCast<IR::U32>(r);
    // The sign is read from bit 31 of the reciprocal. A source of -0.0 has the reciprocal negative
    // infinity and so gives -0.0, while +0.0 gives +0.0. Finite reciprocals do not use this value
    // and pass through the last select unchanged.
    const IR::U1 negative = ir.INotEqual(ir.ShiftRightLogical(bits, ir.Imm32(31u)), ir.Imm32(0u));
    const IR::F32 zero{
        ir.Select(negative, ir.Imm32(std::bit_cast<f32>(0x80000000u)), ir.Imm32(0.0f))};
    SetDst(inst.dst[0], IR::F32{ir.Select(infinite, zero, r)});
}

void Translator::V_IntUnary(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 none = ir.Imm32(0xFFFFFFFFu);
    const IR::U32 d = [&]() -> IR::U32 {
        switch (inst.opcode) {
        case Opcode::V_NOT_B32:
            return ir.BitwiseNot(s0);
        case Opcode::V_BFREV_B32:
            return ir.BitReverse(s0);
        case Opcode::V_FFBL_B32:
            return ir.FindILsb(s0);
        case Opcode::V_FFBH_U32: {
            // Zero bits above the highest set bit; -1 for 0.
            const IR::U32 msb = ir.FindUMsb(s0);
            const IR::U1 found = ir.INotEqual(s0, ir.Imm32(0u));
            // For 0x00010000 the highest set bit is 16 and the result is 15; with bit 31 set it is
            // 0. The select is needed for a source of 0, where there is no set bit to measure
            // from.
            return IR::U32{ir.Select(found, ir.ISub(ir.Imm32(31u), msb), none)};
        }
        case Opcode::V_FFBH_I32: {
            // Distance from bit 31 to the highest bit that differs from the
            // sign; -1 for 0 and -1.
            const IR::U32 msb = ir.FindSMsb(s0);
            const IR::U1 not_zero = ir.INotEqual(s0, ir.Imm32(0u));
            const IR::U1 found = ir.LogicalAnd(not_zero, ir.INotEqual(s0, ir.Imm32(0xFFFFFFFFu)));
            // For -16, which is 0xFFFFFFF0, the highest bit that differs from the sign is bit 3,
            // so the result is 28. For 1 it is bit 0 and the result is 31. 0 and -1 have no such
            // bit, and both are excluded by the condition.
            return IR::U32{ir.Select(found, ir.ISub(ir.Imm32(31u), msb), none)};
        }
        default:
            UNREACHABLE();
        }
    }();
    SetDst(inst.dst[0], d);
}

IR::U32 Translator::VMovRelSHelper(u32 src_vgpr, const IR::U32& m0) {
    // M0 is known only at run time: every register it may name is a
    // candidate, up to the stage's allocated count.
    const u32 count = runtime_info.allocated_vgpr_count;
    // The starting value is register 0, and it is what remains when M0 matches none of the
    // candidates. A relative read past the allocated registers therefore returns register 0.
    IR::U32 result = ir.GetVectorReg(static_cast<IR::VectorReg>(0));
    // With src_vgpr = 4 and ten registers allocated, i runs from 0 to 5 and covers registers 4 to
    // 9. The values of i are distinct, so at most one comparison holds and the order of the
    // selects does not matter. The emitted code grows with the allocated count, one read,
    // comparison and select for each candidate.
    for (u32 i = 0; src_vgpr + i < count; ++i) {
        const IR::U1 hit = ir.IEqual(m0, ir.Imm32(i));
        const IR::VectorReg reg = static_cast<IR::VectorReg>(src_vgpr) + static_cast<int>(i);
        const IR::U32 candidate = ir.GetVectorReg(reg);
        result = IR::U32{ir.Select(hit, candidate, result)};
    }
    return result;
}

void Translator::VMovRelDHelper(u32 dst_vgpr, const IR::U32& src_val, const IR::U32& m0) {
    const u32 count = runtime_info.allocated_vgpr_count;
    // Each register that M0 could name is written, with the new value where the index matches and
    // with its own old value elsewhere. An M0 beyond the range matches nothing and leaves all of
    // them as they were.
    for (u32 i = 0; dst_vgpr + i < count; ++i) {
        const IR::VectorReg reg = static_cast<IR::VectorReg>(dst_vgpr) + static_cast<int>(i);
        const IR::U1 hit = ir.IEqual(m0, ir.Imm32(i));
        const IR::U32 old = ir.GetVectorReg(reg);
        ir.SetVectorReg(reg, IR::U32{ir.Select(hit, src_val, old)});
    }
}

void Translator::V_MOVRELD_B32(const GcnInst& inst) {
    // The value is read before the helper starts writing, because the source register may itself
    // lie in the range the helper rewrites.
    const IR::U32 src_val = GetSrc(inst.src[0]);
    const IR::U32 m0 = ir.GetM0();
    VMovRelDHelper(inst.dst[0].code, src_val, m0);
}

namespace {

// A relative read counts from a vector register; any other source field
// (a scalar register, a constant) names none and is reported.
bool RelativeSourceIsVgpr(Info& info, const GcnInst& inst) {
    // Guards the two relative reads, which use the operand's code as a vector register number. On
    // any other field that code would pick an unrelated register. The caller stops at false
    // without writing its destination, and the failure flag records that the program is not
    // usable.
    if (inst.src[0].field == OperandField::VectorGPR) {
        return true;
    }
    LOG_ERROR(Render_Recompiler, "{}: the relative source (field {}) is not a vector register",
              NameOf(inst.opcode), static_cast<u32>(inst.src[0].field));
    info.translation_failed = true;
    return false;
}

} // namespace

void Translator::V_MOVRELS_B32(const GcnInst& inst) {
    if (!RelativeSourceIsVgpr(info, inst)) {
        return;
    }
    const IR::U32 m0 = ir.GetM0();
    // The source operand supplies only the base register number, and M0 supplies the distance from
    // it. With a base of 4 and M0 = 2 the value comes from register 6.
    SetDst(inst.dst[0], VMovRelSHelper(inst.src[0].code, m0));
}

void Translator::V_MOVRELSD_B32(const GcnInst& inst) {
    if (!RelativeSourceIsVgpr(info, inst)) {
        return;
    }
    const IR::U32 m0 = ir.GetM0();
    // M0 offsets both sides, and the read is finished before the first write. If the two register
    // ranges overlap, the value copied is still the one from before the instruction.
    const IR::U32 value = VMovRelSHelper(inst.src[0].code, m0);
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

// ---- Three sources --------------------------------------------------------------------------

void Translator::V_FMA_F32(const GcnInst& inst) {
    // One fused multiply-add for V_FMA_F32 and the multiply-adds dispatched
    // here (V_MAD_F32, V_MAD_LEGACY_F32, V_MADAK_F32). V_FMA_F32 is fused on
    // the hardware as well; the MAD forms round the product first there, so
    // for them the fused result may differ in its low bits.
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 s2 = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPFma(s0, s1, s2)});
}

void Translator::V_FMA_F64(const GcnInst& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 s1 = GetSrc64<IR::F64>(inst.src[1]);
    const IR::F64 s2 = GetSrc64<IR::F64>(inst.src[2]);
    // All three sources and the result are register pairs, so each goes through the 64-bit
    // accessors. The product is not rounded before the addition.
    SetDst64(inst.dst[0], IR::F64{ir.FPFma(s0, s1, s2)});
}

void Translator::V_MAD_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::U32 a = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 b = ir.BitFieldExtract(s1, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    // Only the factors are cut to 24 bits; the addend takes part with all 32, and the sum wraps.
    // Signed, with fields 0xFFFFFF and 3 and an addend of 10, the result is -3 + 10 = 7.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.IMul(a, b), s2)});
}

// Chooses among three prepared results by the coordinate of largest magnitude, so each V_CUBE
// output can be written as one value per axis. Ties are settled in the order z, y, x: equal
// magnitudes on all axes take z, and (3, -3, 1) takes y. Every cube output has to come through
// here, or two of them could disagree on the face for a direction on an edge.
IR::F32 Translator::SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                     const IR::F32& x_res, const IR::F32& y_res,
                                     const IR::F32& z_res) {
    const IR::F32 ax{ir.FPAbs(x)};
    const IR::F32 ay{ir.FPAbs(y)};
    const IR::F32 az{ir.FPAbs(z)};
    const IR::U1 z_over_x = ir.FPGreaterThanEqual(az, ax);
    const IR::U1 z_major = ir.LogicalAnd(z_over_x, ir.FPGreaterThanEqual(az, ay));
    const IR::U1 y_major = ir.FPGreaterThanEqual(ay, ax);
    return IR::F32{ir.Select(z_major, z_res, ir.Select(y_major, y_res, x_res))};
}

void Translator::V_CUBE(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    // Only values below zero count as negative. -0.0 does not compare below zero, so it lands on
    // the positive side of its axis.
    const auto negative = [&](const IR::F32& v) { return ir.FPLessThan(v, zero); };
    // pick(v, a, b): v negative ? a : b, the comparison emitted first.
    const auto pick = [&](const IR::F32& v, const IR::F32& a, const IR::F32& b) {
        const IR::U1 cond = negative(v);
        return IR::F32{ir.Select(cond, a, b)};
    };
    const auto neg = [&](const IR::F32& v) { return IR::F32{ir.FPNeg(v)}; };
    // The four opcodes describe one direction together. For (1, -4, 2) the major axis is y and it
    // is negative: the face is 3, the first face coordinate is x = 1, the second is -z = -2, and
    // the major value is 2 * -4 = -8.
    switch (inst.opcode) {
    case Opcode::V_CUBEID_F32: {
        // The native path hands the whole direction to one IR operation. The fallback below
        // numbers the faces +x, -x, +y, -y, +z, -z from 0 to 5, as a float, and any change to it
        // has to match that operation.
        if (extras.native_cube_calc) {
            return SetDst(inst.dst[0], ir.CubeFaceIndex(ir.CompositeConstruct(x, y, z)));
        }
        const IR::F32 x_res = pick(x, ir.Imm32(1.0f), ir.Imm32(0.0f));
        const IR::F32 y_res = pick(y, ir.Imm32(3.0f), ir.Imm32(2.0f));
        const IR::F32 z_res = pick(z, ir.Imm32(5.0f), ir.Imm32(4.0f));
        return SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, y_res, z_res));
    }
    case Opcode::V_CUBESC_F32: {
        const IR::F32 neg_z = neg(z);
        // On an x face the coordinate is z for a negative x and -z otherwise, and on a z face it
        // is -x or x. A y face uses x whatever the sign of y, so x itself is passed as that axis's
        // result.
        const IR::F32 x_res = pick(x, z, neg_z);
        const IR::F32 neg_x = neg(x);
        const IR::F32 z_res = pick(z, neg_x, x);
        return SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, x, z_res));
    }
    case Opcode::V_CUBETC_F32: {
        // The second face coordinate is -y on the x faces and on the z faces alike, so this one
        // value is passed for both axes. Only the y faces depend on a sign, giving -z for a
        // negative y and z otherwise.
        const IR::F32 x_res = neg(y);
        const IR::F32 neg_z = neg(z);
        const IR::F32 y_res = pick(y, neg_z, z);
        return SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, y_res, x_res));
    }
    case Opcode::V_CUBEMA_F32: {
        const IR::F32 two = ir.Imm32(2.0f);
        // The major coordinate keeps its sign and is doubled. Dividing a face coordinate by its
        // magnitude then gives a value between -0.5 and 0.5, as the face coordinates are no larger
        // than the major one.
        const IR::F32 x_res{ir.FPMul(x, two)};
        const IR::F32 y_res{ir.FPMul(y, two)};
        const IR::F32 z_res{ir.FPMul(z, two)};
        return SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_res, y_res, z_res));
    }
    default:
        UNREACHABLE();
    }
}

void Translator::V_BFE_U32(bool is_signed, const GcnInst& inst) {
    // The hardware reads five bits of the offset and of the width, also of
    // an inline constant or a literal.
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const auto five_bits = [&](const IR::U32& value) -> IR::U32 {
        // A constant is masked during translation and stays an immediate. That lets the code below
        // see both numbers and do its clamping without emitting instructions.
        if (value.IsImmediate()) {
            return ir.Imm32(value.AsU32() & 31u);
        }
        return IR::U32{ir.BitwiseAnd(value, ir.Imm32(31u))};
    };
    const IR::U32 offset = five_bits(GetSrc(inst.src[1]));
    IR::U32 count = five_bits(GetSrc(inst.src[2]));
    // A field that reaches past bit 31 holds every bit from the offset up
    // (sign-extended from bit 31 when signed), as (s0 >> offset) & mask does
    // on the hardware: the count is clamped to 32 - offset, which keeps the
    // extract within the word.
    if (offset.IsImmediate() && count.IsImmediate()) {
        // The offset is at most 31, so 32 - offset is at least 1 and a zero count can only come
        // from a zero width. With an offset of 28 and a width of 8 the count becomes 4.
        count = ir.Imm32(std::min(count.AsU32(), 32u - offset.AsU32()));
        if (count.AsU32() == 0) {
            // An empty field is 0, signed or not; the unsigned extract says
            // so for every offset.
            is_signed = false;
        }
    } else {
        // The same clamp as IR, used as soon as either number is known only at run time. Both are
        // already below 32, so the subtraction cannot wrap and the unsigned minimum is the right
        // one.
        count = ir.UMin(count, IR::U32{ir.ISub(ir.Imm32(32u), offset)});
    }
    // With s0 = 0xF0000000, an offset of 28 and a count of 4, the unsigned extract gives 15 and
    // the signed one gives -1.
    SetDst(inst.dst[0], ir.BitFieldExtract(s0, offset, count, is_signed));
}

void Translator::V_FloatTri(const GcnInst& inst, bool is_half) {
    const auto source = [&](const InstOperand& operand) {
        // Both branches deliver a 32-bit float, so the three-way operations below need no separate
        // half version. The same flag has to select the write at the end, or a half result would
        // be stored as a full word.
        return is_half ? GetSrc16<IR::F32>(operand) : GetSrc<IR::F32>(operand);
    };
    const IR::F32 s0 = source(inst.src[0]);
    const IR::F32 s1 = source(inst.src[1]);
    const IR::F32 s2 = source(inst.src[2]);
    const IR::F32 d = [&]() -> IR::F32 {
        switch (inst.opcode) {
        case Opcode::V_MIN3_F32:
        case Opcode::V_MIN3_F16:
            return ir.FPMinTri(s0, s1, s2);
        case Opcode::V_MAX3_F32:
        case Opcode::V_MAX3_F16:
            return ir.FPMaxTri(s0, s1, s2);
        case Opcode::V_MED3_F32:
        case Opcode::V_MED3_F16:
            // The median is the middle of the three values, so (3, 1, 2) gives 2. When the second
            // and third sources are an ordered pair of limits, it acts as a clamp of the first.
            return ir.FPMedTri(s0, s1, s2);
        default:
            UNREACHABLE();
        }
    }();
    if (is_half) {
        return SetDst16<false>(inst.dst[0], d);
    }
    SetDst(inst.dst[0], d);
}

void Translator::V_IntTri(bool is_signed, const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::U32 d = [&]() -> IR::U32 {
        switch (inst.opcode) {
        case Opcode::V_MIN3_I32:
        case Opcode::V_MIN3_U32:
            // Signedness changes the result and not only its type. Among 0xFFFFFFFF, 1 and 2, the
            // signed minimum is 0xFFFFFFFF, read as -1, while the unsigned minimum is 1.
            return ir.IMinTri(s0, s1, s2, is_signed);
        case Opcode::V_MAX3_I32:
        case Opcode::V_MAX3_U32:
            return ir.IMaxTri(s0, s1, s2, is_signed);
        case Opcode::V_MED3_I32:
        case Opcode::V_MED3_U32:
            return ir.IMedTri(s0, s1, s2, is_signed);
        default:
            UNREACHABLE();
        }
    }();
    SetDst(inst.dst[0], d);
}

void Translator::V_SAD_U32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    IR::U32 diff;
    // The distance from 0 to an unsigned value is that value, so a constant zero on either side
    // needs no comparison or subtraction. The opcode then becomes a plain add of the other source
    // and s2.
    if (s0.IsImmediate() && s0.AsU32() == 0) {
        diff = s1;
    } else if (s1.IsImmediate() && s1.AsU32() == 0) {
        diff = s0;
    } else {
        const IR::U32 larger = ir.UMax(s0, s1);
        // Subtracting the smaller from the larger keeps the difference from wrapping, whichever
        // source is which: 3 and 10 give 7 in both orders. The addition of s2 afterwards wraps in
        // the usual 32-bit way.
        diff = IR::U32{ir.ISub(larger, ir.UMin(s0, s1))};
    }
    SetDst(inst.dst[0], IR::U32{ir.IAdd(diff, s2)});
}

void Translator::V_CVT_PK_U8_F32(const GcnInst& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::U32 byte = ir.ConvertFToU(32, s0);
    // The byte place is s1[1:0]; a larger s1 would insert past bit 31.
    const IR::U32 place{ir.BitwiseAnd(s1, ir.Imm32(3u))};
    // A byte place is turned into a bit position by multiplying it by eight. With s1 = 2, a
    // converted byte of 0xAA and s2 = 0x11223344, the insert at bit 16 gives 0x11AA3344, and the
    // other three bytes come from s2.
    const IR::U32 offset{ir.ShiftLeftLogical(place, ir.Imm32(3u))};
    SetDst(inst.dst[0], ir.BitFieldInsert(s2, byte, offset, ir.Imm32(8u)));
}

void Translator::V_Shift64(const GcnInst& inst) {
    // The shift amount is a 32-bit operand (one register), of which six bits
    // count.
    const IR::U64 s0 = GetSrc64<IR::U64>(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // A count of 64 shifts by 0 and 65 shifts by 1. The mask also keeps the IR shift within the
    // width of its 64-bit operand.
    const IR::U32 count{ir.BitwiseAnd(s1, ir.Imm32(63u))};
    switch (inst.opcode) {
    case Opcode::V_LSHL_B64:
        // The value is the first source and the count the second, the opposite of the 32-bit REV
        // forms. The count keeps its 32-bit type while the value and the result are register
        // pairs.
        return SetDst64(inst.dst[0], IR::U64{ir.ShiftLeftLogical(s0, count)});
    case Opcode::V_LSHR_B64:
        return SetDst64(inst.dst[0], IR::U64{ir.ShiftRightLogical(s0, count)});
    case Opcode::V_ASHR_I64:
        return SetDst64(inst.dst[0], IR::U64{ir.ShiftRightArithmetic(s0, count)});
    default:
        UNREACHABLE();
    }
}

void Translator::V_DoubleBinary(const GcnInst& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 s1 = GetSrc64<IR::F64>(inst.src[1]);
    const IR::F64 d = [&]() -> IR::F64 {
        switch (inst.opcode) {
        case Opcode::V_ADD_F64:
            return IR::F64{ir.FPAdd(s0, s1)};
        case Opcode::V_MUL_F64:
            return IR::F64{ir.FPMul(s0, s1)};
        case Opcode::V_MIN_F64:
            // The minimum and maximum go through the shared NaN rule, which rebuilds a double from
            // two selected words. The add and the multiply need no such treatment.
            return NanAwareMinMax(ir, false, s0, s1);
        case Opcode::V_MAX_F64:
            return NanAwareMinMax(ir, true, s0, s1);
        default:
            UNREACHABLE();
        }
    }();
    SetDst64(inst.dst[0], d);
}

void Translator::V_MUL_HI_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // Only the upper word depends on signedness. 0xFFFFFFFF times itself has the upper word
    // 0xFFFFFFFE when unsigned, and 0 when signed, since it is then -1 times -1. The lower word is
    // the same for both and is produced in V_IntTernary.
    SetDst(inst.dst[0], ir.IMulHi(s0, s1, is_signed));
}

void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U64 s2 = GetSrc64<IR::U64>(inst.src[2]);
    // The factors are widened with zeros before the multiply, so the full product is kept. The
    // largest one, (2^32 - 1) squared, still fits in 64 bits, which leaves the addition of s2 as
    // the only step that can overflow.
    const IR::U64 a{ir.UConvert(64, s0)};
    const IR::U64 b{ir.UConvert(64, s1)};
    const IR::U64 p{ir.IMul(a, b)};
    const IR::U64 r{ir.IAdd(p, s2)};
    const IR::Value words = ir.UnpackUint2x32(r);
    SetLaneDst(inst.dst[0], IR::U32{ir.CompositeExtract(words, 0)});
    // The upper word goes to the register after the one named, so a copy of the operand is moved
    // on by one. The sources were read before either write, and a destination pair that overlaps
    // them does no harm.
    InstOperand high = inst.dst[0];
    ++high.code;
    SetLaneDst(high, IR::U32{ir.CompositeExtract(words, 1)});
    // The carry goes to the scalar pair (or VCC) the instruction names in
    // its scalar destination field.
    const IR::U1 below_p = ir.ILessThan(r, p, false);
    // A wrapped sum is smaller than both of its operands, so the test shows the carry out of bit
    // 63. With p = 1 and s2 all ones, r is 0 and the carry is set.
    const IR::U1 carry = ir.LogicalOr(below_p, ir.ILessThan(r, s2, false));
    const InstOperand& sdst = inst.dst[1];
    if (sdst.field == OperandField::ScalarGPR || sdst.field == OperandField::VccLo) {
        return SetDstMask(sdst, carry);
    }
    // Reached when the second destination is neither a scalar register nor VCC. The carry is then
    // written to VCC directly, so it is not lost.
    ir.SetVcc(carry);
}

void Translator::V_Shift16(bool is_signed, const GcnInst& inst) {
    const auto source = [&](const InstOperand& operand) {
        // Signedness is a template argument of the accessor and has to be known at compile time,
        // so the run-time flag picks between two instantiations. The arithmetic shift depends on
        // it: 0x8000 has to be widened to 0xFFFF8000 so that a shift by 4 leaves 0xF800 in the low
        // half.
        return is_signed ? GetSrc16<IR::U32, true>(operand) : GetSrc16<IR::U32, false>(operand);
    };
    const IR::U32 s0 = source(inst.src[0]);
    const IR::U32 s1 = source(inst.src[1]);
    // Four bits of the first source are the count, so 17 shifts by 1. The mask also removes the
    // upper bits a sign-extended count would bring along.
    const IR::U32 count{ir.BitwiseAnd(s0, ir.Imm32(15u))};
    switch (inst.opcode) {
    case Opcode::V_LSHRREV_B16:
        return SetDst16<false>(inst.dst[0], IR::U32{ir.ShiftRightLogical(s1, count)});
    case Opcode::V_LSHLREV_B16:
        return SetDst16<false>(inst.dst[0], IR::U32{ir.ShiftLeftLogical(s1, count)});
    case Opcode::V_ASHRREV_I16:
        return SetDst16<true>(inst.dst[0], IR::U32{ir.ShiftRightArithmetic(s1, count)});
    default:
        UNREACHABLE();
    }
}

void Translator::V_IntTernary(const GcnInst& inst) {
    // The two low multiplies are the only opcodes here with two sources. For them the third
    // operand is not read, and s2 stays an empty value that their case does not touch.
    const bool three = inst.opcode != Opcode::V_MUL_LO_U32 && inst.opcode != Opcode::V_MUL_LO_I32;
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = three ? GetSrc(inst.src[2]) : IR::U32{};
    const auto mask = [&](const IR::U32& value, u32 bits) {
        return IR::U32{ir.BitwiseAnd(value, ir.Imm32(bits))};
    };
    // ({s0, s1} >> n) & 0xFFFFFFFF for n in 0..31. s0 moves left by 32 - n
    // in two steps (1, then 31 - n) so that n = 0 shifts it out entirely
    // instead of shifting by the word's width.
    const auto align = [&](const IR::U32& n) {
        // Traced with s0 = 1, s1 = 0 and n = 4: the low part is 0, s0 becomes 2, and a further
        // shift by 27 puts the bit at position 28, giving 0x10000000. With n = 0 the two steps add
        // up to 32, and only s1 remains.
        const IR::U32 low{ir.ShiftRightLogical(s1, n)};
        const IR::U32 once{ir.ShiftLeftLogical(s0, ir.Imm32(1u))};
        const IR::U32 high{ir.ShiftLeftLogical(once, ir.ISub(ir.Imm32(31u), n))};
        return IR::U32{ir.BitwiseOr(low, high)};
    };
    const IR::U32 d = [&]() -> IR::U32 {
        switch (inst.opcode) {
        case Opcode::V_BFI_B32: {
            // The first source is a mask: its set bits take the second source and its clear bits
            // the third. With s0 = 0xFF, s1 = 0x12 and s2 = 0xABCD the result is 0xAB12.
            const IR::U32 chosen{ir.BitwiseAnd(s0, s1)};
            const IR::U32 kept{ir.BitwiseAnd(ir.BitwiseNot(s0), s2)};
            return IR::U32{ir.BitwiseOr(chosen, kept)};
        }
        case Opcode::V_ALIGNBIT_B32:
            return align(mask(s2, 31));
        case Opcode::V_ALIGNBYTE_B32:
            // Two bits of the third source give a byte count, which becomes 0, 8, 16 or 24 bits. A
            // count of 5 reads as 1 and shifts by 8, so `align` keeps its range of 0 to 31.
            return align(IR::U32{ir.ShiftLeftLogical(mask(s2, 3), ir.Imm32(3u))});
        case Opcode::V_MUL_LO_U32:
        case Opcode::V_MUL_LO_I32:
            // The low 32 bits of a product are the same for signed and unsigned factors, so both
            // opcodes use one multiply.
            return IR::U32{ir.IMul(s0, s1)};
        case Opcode::V_LSHL_ADD_U32:
            // The count is the second source here and the third in the add-then-shift form below.
            // With sources 3, 5 and 2, this gives (3 << 5) + 2 = 98, and the other gives (3 + 5)
            // << 2 = 32.
            return IR::U32{ir.IAdd(ir.ShiftLeftLogical(s0, mask(s1, 31)), s2)};
        case Opcode::V_ADD_LSHL_U32:
            return IR::U32{ir.ShiftLeftLogical(ir.IAdd(s0, s1), mask(s2, 31))};
        case Opcode::V_ADD3_U32:
            return IR::U32{ir.IAdd(s0, ir.IAdd(s1, s2))};
        case Opcode::V_LSHL_OR_B32:
            return IR::U32{ir.BitwiseOr(ir.ShiftLeftLogical(s0, mask(s1, 31)), s2)};
        case Opcode::V_AND_OR_B32:
            return IR::U32{ir.BitwiseOr(ir.BitwiseAnd(s0, s1), s2)};
        case Opcode::V_OR3_B32:
            return IR::U32{ir.BitwiseOr(ir.BitwiseOr(s0, s1), s2)};
        default:
            UNREACHABLE();
        }
    }();
    SetDst(inst.dst[0], d);
}

// ---- Packed halves and mixed precision ------------------------------------------------------

void Translator::V_PackedInt(bool is_signed, const GcnInst& inst) {
    using Pair = std::pair<IR::U32, IR::U32>;
    const auto source = [&](const InstOperand& operand) -> Pair {
        return is_signed ? GetSrcPk<IR::U32, true>(operand) : GetSrcPk<IR::U32, false>(operand);
    };
    const Pair a = source(inst.src[0]);
    const Pair b = source(inst.src[1]);
    const bool has_c = inst.opcode == Opcode::V_PK_MAD_U16;
    // Only the multiply-add has a third source. The other opcodes pass the empty pair on as z, so
    // a new case that uses z must also be added to the has_c test.
    const Pair c = has_c ? source(inst.src[2]) : Pair{};
    // Emits the operation for one half. It runs once for the lower halves and once for the upper
    // ones, each held in a word of its own, so a carry out of the lower half cannot reach the
    // upper one.
    const auto half = [&](const IR::U32& x, const IR::U32& y, const IR::U32& z) -> IR::U32 {
        switch (inst.opcode) {
        case Opcode::V_PK_ADD_U16:
        case Opcode::V_PK_ADD_I16:
            return IR::U32{ir.IAdd(x, y)};
        case Opcode::V_PK_SUB_U16:
        case Opcode::V_PK_SUB_I16:
            return IR::U32{ir.ISub(x, y)};
        case Opcode::V_PK_MUL_LO_U16:
            return IR::U32{ir.IMul(x, y)};
        case Opcode::V_PK_MAD_U16:
            return IR::U32{ir.IAdd(ir.IMul(x, y), z)};
        case Opcode::V_PK_MAX_U16:
            return ir.UMax(x, y);
        case Opcode::V_PK_MIN_U16:
            return ir.UMin(x, y);
        // The shift amount of a half is its low four bits, as for the
        // unpacked 16-bit shifts.
        case Opcode::V_PK_LSHLREV_B16:
            // The first source is the count and the second the value, as in the other REV shifts.
            return IR::U32{ir.ShiftLeftLogical(y, ir.BitwiseAnd(x, ir.Imm32(15u)))};
        case Opcode::V_PK_LSHRREV_B16:
            return IR::U32{ir.ShiftRightLogical(y, ir.BitwiseAnd(x, ir.Imm32(15u)))};
        default:
            UNREACHABLE();
        }
    };
    const IR::U32 low = half(a.first, b.first, c.first);
    const IR::U32 high = half(a.second, b.second, c.second);
    if (is_signed) {
        // The pair is packed with the same signedness that was used to widen the sources. The
        // choice is a template argument, hence the two calls.
        return SetDstPk<IR::U32, true>(inst.dst[0], {low, high});
    }
    SetDstPk<IR::U32, false>(inst.dst[0], {low, high});
}

void Translator::V_PackedFloat(const GcnInst& inst) {
    using Pair = std::pair<IR::F32, IR::F32>;
    const Pair a = GetSrcPk<IR::F32>(inst.src[0]);
    const Pair b = GetSrcPk<IR::F32>(inst.src[1]);
    const bool has_c = inst.opcode == Opcode::V_PK_FMA_F16;
    // The third source is read only for the fused multiply-add, and the other cases leave z alone.
    const Pair c = has_c ? GetSrcPk<IR::F32>(inst.src[2]) : Pair{};
    const auto half = [&](const IR::F32& x, const IR::F32& y, const IR::F32& z) -> IR::F32 {
        switch (inst.opcode) {
        case Opcode::V_PK_FMA_F16:
            return IR::F32{ir.FPFma(x, y, z)};
        case Opcode::V_PK_ADD_F16:
            return IR::F32{ir.FPAdd(x, y)};
        case Opcode::V_PK_MUL_F16:
            return IR::F32{ir.FPMul(x, y)};
        case Opcode::V_PK_MIN_F16:
            // Each half goes through the NaN rule by itself, so a NaN in the lower half does not
            // affect the upper one.
            return NanAwareMinMax(ir, false, x, y);
        case Opcode::V_PK_MAX_F16:
            return NanAwareMinMax(ir, true, x, y);
        default:
            UNREACHABLE();
        }
    };
    // The halves are computed as floats and joined only by the final packed write, in the order
    // lower and then upper.
    const IR::F32 low = half(a.first, b.first, c.first);
    const IR::F32 high = half(a.second, b.second, c.second);
    SetDstPk<IR::F32>(inst.dst[0], {low, high});
}

void Translator::V_MAD_MIX(const GcnInst& inst) {
    const IR::F32 m0 = GetSrcMix(inst.src[0]);
    const IR::F32 m1 = GetSrcMix(inst.src[1]);
    const IR::F32 m2 = GetSrcMix(inst.src[2]);
    // The multiply-add works on 32-bit floats for all three opcodes, whatever GetSrcMix had to
    // widen. For the two half-sized results the narrowing follows the addition, so the sum is
    // rounded to a half just once.
    const IR::F32 r{ir.FPFma(m0, m1, m2)};
    if (inst.opcode == Opcode::V_MAD_MIX_F32) {
        return SetDst(inst.dst[0], r);
    }
    // The other half of the destination keeps its value.
    const IR::F16 h{ir.FPConvert(16, r)};
    const IR::U32 bits{ir.UConvert(32, ir.BitCast<IR::U16>(h))};
    // The destination is read as a source, because only 16 of its bits are replaced. Writing 1.0,
    // which is 0x3C00 as a half, into the upper half of 0x00001234 gives 0x3C001234.
    const IR::U32 old = GetSrc(inst.dst[0]);
    const u32 offset = inst.opcode == Opcode::V_MAD_MIXHI_F16 ? 16u : 0u;
    SetDst(inst.dst[0], ir.BitFieldInsert(old, bits, ir.Imm32(offset), ir.Imm32(16u)));
}

// ---- Comparisons ----------------------------------------------------------------------------

namespace {

// 32- or 64-bit integer comparison.
template <typename Int>
IR::U1 CompareIntegers(IR::IREmitter& ir, ConditionOp cond, bool is_signed, const Int& a,
                       const Int& b) {
    // The signedness flag reaches only the four ordering conditions, since equality does not
    // depend on it. F and TRU ignore the operands. U has no meaning for integers, which have no
    // NaN, and falls to the unreachable default.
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
}

// The float counterpart of CompareIntegers, for both widths. `ordered` says what a NaN operand
// does to the six relational conditions: when true the comparison fails, and when false it holds.
// That is how a negated opcode can be written as the opposite condition.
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
        if (!ordered) {
            // The negation of U, the O opcodes: both operands are numbers.
            return ir.FPOrdered(a, b);
        }
        // U holds when at least one operand is NaN: (NaN, 1.0) gives true and (2.0, 1.0) gives
        // false.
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
    // Without the EXEC write the raw result goes to the mask, and EXEC is neither read nor
    // changed.
    if (!set_exec) {
        t.SetDstMask(inst.dst[1], result);
        return;
    }
    const IR::U1 exec = t.ir.GetExec();
    // EXEC can only lose lanes here. An inactive lane whose comparison happens to hold gives
    // false, and would be switched on without this AND. The destination mask receives the same
    // combined bit, so the two agree afterwards.
    const IR::U1 masked = t.ir.LogicalAnd(exec, result);
    t.ir.SetExec(masked);
    t.SetDstMask(inst.dst[1], masked);
}

void Translator::V_CMP_F32(ConditionOp cond, bool set_exec, bool ordered, const GcnInst& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    // The operand type selects the instance of CompareFloats, and WriteCompareResult decides where
    // the bit goes. V_CMP_F64 differs only in reading register pairs.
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
    // The sources are read as raw words for both signednesses. Reading 0xFFFFFFFF as -1 or as the
    // largest value is left to the comparison.
    WriteCompareResult(*this, set_exec, inst, CompareIntegers(ir, cond, is_signed, a, b));
}

void Translator::V_CMP_U64(ConditionOp cond, bool is_signed, bool set_exec, const GcnInst& inst) {
    const InstOperand& lhs = inst.src[0];
    const InstOperand& rhs = inst.src[1];
    const bool lane_mask = lhs.field == OperandField::VccLo || lhs.field == OperandField::ScalarGPR;
    const bool against_zero = rhs.field == OperandField::ConstZero;
    const bool against_ones = rhs.IsConstMinusOne();
    // The lane-mask form needs all of these at once: a mask on the left, an unsigned comparison,
    // no EXEC write, and a constant the condition can use. Equality and inequality accept 0 and
    // -1, and "greater than" accepts only 0. Any other combination falls through to the 64-bit
    // compare.
    const bool mask_form = lane_mask && !is_signed && !set_exec &&
                           ((cond == ConditionOp::EQ || cond == ConditionOp::LG)
                                ? against_zero || against_ones
                                : cond == ConditionOp::GT && against_zero);
    if (mask_form) {
        // A lane mask tested against 0 or -1: the lane's own bit, or for
        // "greater than 0" whether any lane's bit is set.
        const IR::U1 bit = lhs.field == OperandField::VccLo
                               ? ir.GetVcc()
                               : ir.GetThreadBitScalarReg(static_cast<IR::ScalarReg>(lhs.code));
        IR::U1 result;
        if (cond == ConditionOp::GT) {
            // The answer concerns the whole mask and not one lane, so the bits are combined across
            // the group and each lane receives the same result.
            result = ir.GroupAny(bit);
        } else {
            // One test covers four cases. "Equal to 0" and "not equal to -1" give the inverted
            // bit, while "equal to -1" and "not equal to 0" give the bit itself. Since a constant
            // other than 0 must be -1 here, against_zero alone tells the two apart.
            result = (cond == ConditionOp::EQ) == against_zero ? ir.LogicalNot(bit) : bit;
        }
        // This form excludes the EXEC write, so the mask is written directly without going through
        // WriteCompareResult.
        SetDstMask(inst.dst[1], result);
        return;
    }
    // Any other form compares 64-bit integers.
    const IR::U64 a = GetSrc64<IR::U64>(lhs);
    const IR::U64 b = GetSrc64<IR::U64>(rhs);
    WriteCompareResult(*this, set_exec, inst, CompareIntegers(ir, cond, is_signed, a, b));
}

namespace {

// The class test of a float from its fields: `sign_word` holds the sign
// bit and the quiet bit (`quiet_mask`), `exponent` the exponent field
// (`exponent_max` when all ones), `fraction` whether any fraction bit is
// set. The ten classes are signalling and quiet NaN, then negative
// infinity, normal, denormal and zero, then the positive ones in the
// opposite order. An immediate mask takes the classes it names; a register
// mask tests each bit.
IR::U1 ClassTest(IR::IREmitter& ir, const IR::U32& mask, const IR::U32& sign_word,
                 const IR::U32& exponent, u32 exponent_max, const IR::U1& fraction,
                 u32 quiet_mask) {
    const IR::U1 no_fraction = ir.LogicalNot(fraction);
    // The sign is the top bit of the word, so a signed comparison with 0 reads it for any value.
    // Comparing as a float would miss -0.0 and negative NaNs.
    const IR::U1 negative = ir.ILessThan(sign_word, ir.Imm32(0u), true);
    const IR::U1 positive = ir.LogicalNot(negative);
    // An exponent of all ones means infinity or NaN, and an exponent of zero means zero or
    // denormal. The fraction decides within each pair, and everything between the two extremes is
    // normal.
    const IR::U1 top = ir.IEqual(exponent, ir.Imm32(exponent_max));
    const IR::U1 bottom = ir.IEqual(exponent, ir.Imm32(0u));
    const IR::U1 nan = ir.LogicalAnd(top, fraction);
    const IR::U32 quiet_bit{ir.BitwiseAnd(sign_word, ir.Imm32(quiet_mask))};
    const IR::U1 quiet = ir.INotEqual(quiet_bit, ir.Imm32(0u));
    const IR::U1 infinite = ir.LogicalAnd(top, no_fraction);
    const IR::U1 zero = ir.LogicalAnd(bottom, no_fraction);
    const IR::U1 denormal = ir.LogicalAnd(bottom, fraction);
    const IR::U1 normal = ir.LogicalNot(ir.LogicalOr(top, bottom));
    std::array<IR::U1, 10> classes;
    classes[0] = ir.LogicalAnd(nan, ir.LogicalNot(quiet));
    classes[1] = ir.LogicalAnd(nan, quiet);
    const std::array<IR::U1, 4> kinds{infinite, normal, denormal, zero};
    for (size_t k = 0; k < kinds.size(); ++k) {
        // The negative classes count up from 2 and the positive ones down from 9, so the two
        // halves mirror each other: infinity takes 2 and 9, normal 3 and 8, denormal 4 and 7, zero
        // 5 and 6. For -0.0 the kind is zero, and class 5 is the one that holds.
        classes[2 + k] = ir.LogicalAnd(negative, kinds[k]);
        classes[9 - k] = ir.LogicalAnd(positive, kinds[k]);
    }
    std::optional<IR::U1> result;
    for (u32 i = 0; i < classes.size(); ++i) {
        IR::U1 term = classes[i];
        // With a constant mask an unwanted class is skipped and adds no term. With a mask in a
        // register all ten classes are emitted, each joined with the test of its own mask bit.
        if (mask.IsImmediate()) {
            if (((mask.AsU32() >> i) & 1) == 0) {
                continue;
            }
        } else {
            const IR::U32 bit{ir.BitwiseAnd(mask, ir.Imm32(1u << i))};
            const IR::U1 wanted = ir.INotEqual(bit, ir.Imm32(0u));
            term = ir.LogicalAnd(wanted, term);
        }
        result = result ? ir.LogicalOr(*result, term) : term;
    }
    // A constant mask that names none of the ten classes leaves no terms, and the result is then
    // constant false.
    return result.value_or(ir.Imm1(false));
}

} // namespace

void Translator::V_CMP_CLASS_F32(bool set_exec, const GcnInst& inst) {
    const IR::F32 value = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 mask = GetSrc(inst.src[1]);
    // Holds the mask only when it is a constant. An empty optional compares unequal to each number
    // below, so a mask in a register goes to the general path.
    const std::optional<u32> m =
        mask.IsImmediate() ? std::optional<u32>{mask.AsU32()} : std::nullopt;
    IR::U1 result;
    // Bits 0 and 1 are the two NaN classes and 0x204 is bits 2 and 9, the two infinities, so a
    // single IR test answers each of these masks. They are shortcuts and must agree with what
    // ClassTest gives for the same mask.
    if (m == 0x3u) {
        result = ir.FPIsNan(value);
    } else if (m == 0x204u) {
        result = ir.FPIsInf(value);
    } else if (m == 0x3Cu) {
        // The negative classes (infinity, normal, denormal, zero): the sign
        // bit is set and the value is a number. A comparison with -0.0 would
        // also hold for +0.0.
        const IR::U32 bits = ir.BitCast<IR::U32>(value);
        const IR::U1 negative = ir.ILessThan(bits, ir.Imm32(0u), true);
        const IR::U1 number = ir.LogicalNot(ir.FPIsNan(value));
        result = ir.LogicalAnd(negative, number);
    } else {
        // Any other mask, and a mask in a register: every class from the
        // bits of the float.
        const IR::U32 bits = ir.BitCast<IR::U32>(value);
        const IR::U32 exponent = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
        const IR::U32 mantissa{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFu))};
        const IR::U1 fraction = ir.INotEqual(mantissa, ir.Imm32(0u));
        // For 1.0, which is 0x3F800000, the exponent field is 127 and the fraction is empty, so
        // class 8, positive normal, holds and a mask with bit 8 accepts it. The quiet bit passed
        // here is the top bit of the 23-bit fraction.
        result = ClassTest(ir, mask, bits, exponent, 0xFFu, fraction, 0x400000u);
    }
    WriteCompareResult(*this, set_exec, inst, result);
}

void Translator::V_CMP_CLASS_F64(bool set_exec, const GcnInst& inst) {
    const IR::F64 value = GetSrc64<IR::F64>(inst.src[0]);
    const IR::U32 mask = GetSrc(inst.src[1]);
    const IR::Value halves = ir.UnpackDouble2x32(value);
    const IR::U32 lo{ir.CompositeExtract(halves, 0)};
    const IR::U32 hi{ir.CompositeExtract(halves, 1)};
    // The upper word of a double holds the sign, the 11 exponent bits from bit 20 and the top 20
    // fraction bits. It can therefore serve as the sign word in ClassTest, with the quiet bit at
    // bit 19.
    const IR::U32 exponent = ir.BitFieldExtract(hi, ir.Imm32(20u), ir.Imm32(11u));
    const IR::U32 mantissa_hi{ir.BitwiseAnd(hi, ir.Imm32(0xFFFFFu))};
    // The fraction spans both words, so they are joined before the test for zero. The smallest
    // denormal has an upper word of 0 and a lower word of 1, and would pass for zero if only the
    // upper word were examined.
    const IR::U32 mantissa_bits{ir.BitwiseOr(mantissa_hi, lo)};
    const IR::U1 fraction = ir.INotEqual(mantissa_bits, ir.Imm32(0u));
    WriteCompareResult(*this, set_exec, inst,
                       ClassTest(ir, mask, hi, exponent, 0x7FFu, fraction, 0x80000u));
}

} // namespace Shader::Gcn
