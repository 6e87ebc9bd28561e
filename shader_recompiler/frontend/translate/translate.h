// The GCN-to-IR translator: turns the decoded instructions of one shader
// program into IR, one basic block at a time, through one handler family per
// instruction category. Handlers read their operands and write their results
// only through the accessors declared here, which own the rules for inline
// constants, input and output modifiers, 16-bit halves, register pairs and
// special registers.
//
// Families live in files of their own beside this one (scalar_alu, scalar_flow,
// export, vector_alu, vector_memory, data_share, vector_interpolation); a
// family that does not translate an opcode passes it to LogMissingOpcode.
#pragma once

#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

// Negation variant of the AND, OR and SAVEEXEC handlers.
enum class NegateMode : u32 {
    None = 0,
    Src1 = 1,   // the second operand (for SAVEEXEC: EXEC) is negated first
    Result = 2, // the combined result is negated
};

// Comparison kind of the scalar and vector compares.
enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

// Operation of the buffer and image atomics.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    SMin = 4,
    UMin = 5,
    SMax = 6,
    UMax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    FMin = 14,
    FMax = 15,
};

class Translator final : public BlockTranslator {
public:
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile,
               const ProfileExtras& extras = {});

    // Writes the entry state of every register the hardware preloads, at the
    // start of `first_block`.
    void EmitPrologue(IR::Block* first_block) override;
    // Translates `insts` (the first one at byte offset `pc`) into `block`.
    void Translate(IR::Block* block, u32 pc, std::span<const GcnInst> insts) override;
    void TranslateInstruction(const GcnInst& inst);

    // Reports an instruction without a translation and marks the program as
    // failed; nothing is emitted and translation goes on.
    void LogMissingOpcode(const GcnInst& inst);

    // The private VGPR of `key`, allocated on first use; fatal past v255.
    u32 GetScratchVgpr(u32 key);

    // The barycentric attribute VGPR `vgpr` carries at entry (fragment
    // programs; Attribute 0 where none).
    IR::Attribute InterpAttributeOf(u32 vgpr) const {
        return vgpr < vgpr_to_interp.size() ? vgpr_to_interp[vgpr] : IR::Attribute{};
    }

    // Sources.
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);
    [[nodiscard]] IR::U1 GetSrc1(const InstOperand& operand);

    // Destinations.
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    void SetDst1(const InstOperand& operand, const IR::U1& value);
    // A lane mask a vector instruction computes (a comparison, a carry):
    // the lane's bit, and for VCC or a scalar pair also its two words, the
    // ballot of the bits of the lanes in EXEC (inactive lanes write 0).
    void SetDstMask(const InstOperand& operand, const IR::U1& value);
    // Whether the device's subgroups differ from the console's 64-lane
    // waves in a compute program, whose waves are then placed by the
    // thread's index in its group.
    [[nodiscard]] bool PlacesWaves() const;
    // The lane's place in its 64-lane wave: with placed waves the low six
    // bits of the thread's index in its group (the console cuts a group
    // into waves of 64 threads), else the lane of the device's subgroup.
    [[nodiscard]] IR::U32 WaveLane();
    // The lane of the device's subgroup that holds `wave_lane` of this
    // lane's wave: with placed waves the lane's own subgroup lane moved by
    // the distance between the two wave lanes (a wave lane outside this
    // subgroup names no lane of it), else `wave_lane` itself.
    [[nodiscard]] IR::U32 DeviceLane(const IR::U32& wave_lane);
    // A lane mask's two words from the lanes' bits: the ballot of the
    // device's subgroup placed where its lanes stand in the wave, so masks,
    // lane numbers and constants agree whatever the subgroup's width (a
    // subgroup narrower than 64 lanes sees only its own lanes' bits).
    [[nodiscard]] std::pair<IR::U32, IR::U32> WaveBallot(const IR::U1& bit);
    // The vector result of an instruction that also writes a lane mask: it
    // runs in every lane, so a register of a lane outside EXEC keeps its
    // value.
    void SetLaneDst(const InstOperand& operand, const IR::U32& value);
    // The two 32-bit words of a lane-mask operand (a scalar pair, VCC,
    // EXEC as the ballot of its bits, or a constant), low word first; and
    // the writing of them into a scalar pair or VCC (EXEC keeps only its
    // lane bit, its words being the ballot).
    [[nodiscard]] std::pair<IR::U32, IR::U32> GetMaskWords(const InstOperand& operand);
    void SetMaskWords(const InstOperand& operand, const std::pair<IR::U32, IR::U32>& words);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);

    // Handler families (one entry per instruction category).
    void EmitScalarAlu(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);

    // Fetch-subroutine call of a vertex program (S_SWAPPC_B64).
    void EmitFetch(const GcnInst& inst);

    // Scalar ALU.
    void EmitSOPC(const GcnInst& inst);
    void EmitSOPK(const GcnInst& inst);
    void S_ADD_U32(const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_ABS_I32(const GcnInst& inst);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_BITSET_B32(const GcnInst& inst, u32 bit_value);
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst);
    void S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_MOVK(const GcnInst& inst, bool is_conditional);
    void S_ADDK_I32(const GcnInst& inst);
    void S_MULK_I32(const GcnInst& inst);

    // Vector ALU, two sources.
    IR::U32 GetCarryIn(const GcnInst& inst);
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    void V_FloatBinary(const GcnInst& inst, Opcode opcode);
    void V_IntBinary(const GcnInst& inst, Opcode opcode);
    void V_MUL_LEGACY_F32(const GcnInst& inst);
    void V_MAC_F32(const GcnInst& inst);
    void V_MADMK_F32(const GcnInst& inst);
    void V_MUL_I32_I24(const GcnInst& inst, bool is_signed);
    void V_MUL_HI_I32_I24(const GcnInst& inst, bool is_signed);
    void V_BFM_B32(const GcnInst& inst);
    void V_BCNT_U32_B32(const GcnInst& inst);
    void V_CNDMASK_B32(const GcnInst& inst);
    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(const GcnInst& inst, bool reverse);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(const GcnInst& inst, bool reverse);
    void V_LDEXP_F32(const GcnInst& inst);

    // Vector comparisons. `ordered` false gives the unordered comparison
    // (true when an operand is NaN) of the negated-condition opcodes.
    void V_CMP_F32(ConditionOp cond, bool set_exec, bool ordered, const GcnInst& inst);
    void V_CMP_F64(ConditionOp cond, bool set_exec, bool ordered, const GcnInst& inst);
    void V_CMP_U32(ConditionOp cond, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_U64(ConditionOp cond, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_CLASS_F32(bool set_exec, const GcnInst& inst);
    void V_CMP_CLASS_F64(bool set_exec, const GcnInst& inst);

    // Vector ALU: the rest of the two-source range. Float minimum and
    // maximum follow the hardware's NaN rule.
    void V_MIN_F32(const GcnInst& inst, bool is_legacy);
    void V_MAX_F32(const GcnInst& inst, bool is_legacy);
    void V_MBCNT_U32_B32(bool is_low, const GcnInst& inst);
    void V_CVT_PK(const GcnInst& inst);
    void V_CVT_PKRTZ_F16_F32(const GcnInst& inst);
    void V_HalfBinary(const GcnInst& inst);

    // Vector ALU, one source.
    void V_MOV(const GcnInst& inst);
    void V_Convert(const GcnInst& inst);
    void V_CVT_F16_F32(const GcnInst& inst);
    void V_CVT_F32_F16(const GcnInst& inst);
    void V_CVT_OFF_F32_I4(const GcnInst& inst);
    void V_CVT_F32_UBYTE(u32 index, const GcnInst& inst);
    void V_FloatUnary(const GcnInst& inst);
    void V_DoubleUnary(const GcnInst& inst);
    void V_RCP_LEGACY_F32(const GcnInst& inst);
    void V_IntUnary(const GcnInst& inst);
    // Relative moves: a select over every register M0 may name below the
    // stage's allocated count.
    IR::U32 VMovRelSHelper(u32 src_vgpr, const IR::U32& m0);
    void VMovRelDHelper(u32 dst_vgpr, const IR::U32& src_val, const IR::U32& m0);
    void V_MOVRELD_B32(const GcnInst& inst);
    void V_MOVRELS_B32(const GcnInst& inst);
    void V_MOVRELSD_B32(const GcnInst& inst);

    // Vector ALU, three sources, packed halves and mixed precision.
    void V_FMA_F32(const GcnInst& inst);
    void V_FMA_F64(const GcnInst& inst);
    void V_MAD_I32_I24(const GcnInst& inst, bool is_signed);
    IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                             const IR::F32& x_res, const IR::F32& y_res, const IR::F32& z_res);
    void V_CUBE(const GcnInst& inst);
    void V_BFE_U32(bool is_signed, const GcnInst& inst);
    void V_FloatTri(const GcnInst& inst, bool is_half);
    void V_IntTri(bool is_signed, const GcnInst& inst);
    void V_SAD_U32(const GcnInst& inst);
    void V_CVT_PK_U8_F32(const GcnInst& inst);
    void V_Shift64(const GcnInst& inst);
    void V_DoubleBinary(const GcnInst& inst);
    void V_MUL_HI_U32(bool is_signed, const GcnInst& inst);
    void V_MAD_U64_U32(const GcnInst& inst);
    void V_Shift16(bool is_signed, const GcnInst& inst);
    void V_IntTernary(const GcnInst& inst);
    void V_PackedInt(bool is_signed, const GcnInst& inst);
    void V_PackedFloat(const GcnInst& inst);
    void V_MAD_MIX(const GcnInst& inst);

    // Data share and lanes.
    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_ATOMIC(const GcnInst& inst);
    void DS_ADD_U64(const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);

    // Interpolation.
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);

    // Buffer and image access.
    void BUFFER_LOAD(u32 num_dwords, bool inst_typed, bool buffer_typed, const GcnInst& inst,
                     u32 data_bits = 32, bool is_signed = false);
    void BUFFER_STORE(u32 num_dwords, bool inst_typed, bool buffer_typed, const GcnInst& inst,
                      u32 data_bits = 32);
    template <typename T = IR::U32>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);

    // Scalar memory.
    void S_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst);

    // Scalar flow control.
    void S_BARRIER();
    void S_GETPC_B64(const GcnInst& inst);
    void S_SENDMSG(const GcnInst& inst);
    void S_ENDPGM();

    // Export.
    void ExportRenderTarget(const GcnInst& inst);
    void ExportDepth(const GcnInst& inst);

private:
    // Immediate of an inline constant or literal, for the 32-bit accessors;
    // false when the operand is not a constant.
    bool ConstBits32(const InstOperand& operand, u32& bits) const;
    // The same for the 64-bit accessors (float operands take a literal as the
    // high dword).
    bool ConstBits64(const InstOperand& operand, bool is_float, u64& bits) const;

public:
    IR::IREmitter ir;
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    ProfileExtras extras;
    u32 next_vgpr_num;
    std::unordered_map<u32, u32> vgpr_map;
    std::array<IR::Attribute, 16> vgpr_to_interp{};
    u32 pc{};
    // The program has an export with the valid-mask bit (IsValidMaskExport);
    // set before the walk by BuildASL.
    bool valid_mask_export{};
};

// An export that hands EXEC to the hardware as the pixels' valid mask.
bool IsValidMaskExport(const GcnInst& inst);
// Whether S_ENDPGM of a fragment program discards the lanes outside EXEC:
// it has a valid-mask export and nothing writes EXEC after the first one.
bool EndDiscardsOutsideExec(std::span<const GcnInst> program);

// The raw sample or gather of an image instruction: its address registers
// packed into one ImageSampleRaw with a flag word naming the optional parts.
// An F32 for a compare sample, else an F32x4.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, u32 tsharp_reg, u32 ssharp_reg,
                          u32 vaddr, bool gather, u32 pc);

// Builds the syntax list of `cfg` with the GCN translator.
IR::AbstractSyntaxList BuildASL(Common::ObjectPool<IR::Inst>& inst_pool,
                                Common::ObjectPool<IR::Block>& block_pool, CFG& cfg, Info& info,
                                const RuntimeInfo& runtime_info, const Profile& profile,
                                const ProfileExtras& extras = {});

} // namespace Shader::Gcn
