/*
 * Classifies a decoded GCN instruction for the stages that follow the decoder: whether it
 * redirects or ends control flow, and whether it writes EXEC or a lane mask. The answers come from
 * the opcode alone, except that the EXEC test also reads the destination operands and the branch
 * target is computed from the control word. The broader predicates are built from the narrower
 * ones, so an opcode added to one of those changes them too.
 */
#include "shader_recompiler/frontend/instruction.h"

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

bool IsDebugBranch(Opcode op) {
    return op == Opcode::S_CBRANCH_CDBGSYS || op == Opcode::S_CBRANCH_CDBGUSER ||
           op == Opcode::S_CBRANCH_CDBGSYS_OR_USER || op == Opcode::S_CBRANCH_CDBGSYS_AND_USER;
}

// Both ends are included. The test relies on the enumerators' numeric order, so reordering the
// opcodes changes what a range covers.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return static_cast<u32>(op) >= static_cast<u32>(first) &&
           static_cast<u32>(op) <= static_cast<u32>(last);
}

} // namespace

u32 GcnInst::BranchTarget(u32 pc) const {
    // The s16 cast sign-extends backward offsets: 0xFFFF is -1 dword, so the result is pc + 4 - 4
    // = pc, a branch to itself.
    const s16 simm = static_cast<s16>(control & 0xFFFF);
    return pc + 4 + static_cast<u32>(static_cast<s32>(simm) * 4);
}

bool GcnInst::IsUnconditionalBranch() const {
    // S_SETPC_B64 jumps to an address held in a register pair, so BranchTarget does not apply to
    // it.
    return opcode == Opcode::S_BRANCH || opcode == Opcode::S_SETPC_B64;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    default:
        // IsTerminateInstruction comes through here too, so a debug branch is fatal there as well.
        ASSERT_MSG(!IsDebugBranch(opcode), "Unimplemented code!");
        return false;
    }
}

bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() ||
           opcode == Opcode::S_ENDPGM;
}

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_G_FORK || opcode == Opcode::S_CBRANCH_I_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsCmpx() const {
    return InRange(opcode, Opcode::V_CMPX_F_F32, Opcode::V_CMPX_TRU_F32) ||
           InRange(opcode, Opcode::V_CMPX_F_F64, Opcode::V_CMPX_TRU_F64) ||
           InRange(opcode, Opcode::V_CMPSX_F_F32, Opcode::V_CMPSX_TRU_F32) ||
           InRange(opcode, Opcode::V_CMPSX_F_F64, Opcode::V_CMPSX_TRU_F64) ||
           InRange(opcode, Opcode::V_CMPX_F_I32, Opcode::V_CMPX_CLASS_F32) ||
           InRange(opcode, Opcode::V_CMPX_F_I64, Opcode::V_CMPX_CLASS_F64) ||
           InRange(opcode, Opcode::V_CMPX_F_U32, Opcode::V_CMPX_TRU_U32) ||
           InRange(opcode, Opcode::V_CMPX_F_U64, Opcode::V_CMPX_TRU_U64);
}

bool GcnInst::IsSaveExec() const {
    switch (opcode) {
    case Opcode::S_AND_SAVEEXEC_B64:
    case Opcode::S_OR_SAVEEXEC_B64:
    case Opcode::S_XOR_SAVEEXEC_B64:
    case Opcode::S_ANDN2_SAVEEXEC_B64:
    case Opcode::S_ORN2_SAVEEXEC_B64:
    case Opcode::S_NAND_SAVEEXEC_B64:
    case Opcode::S_NOR_SAVEEXEC_B64:
    case Opcode::S_XNOR_SAVEEXEC_B64:
        return true;
    default:
        return false;
    }
}

bool GcnInst::WritesExec() const {
    const auto is_exec = [](const InstOperand& operand) {
        return operand.field == OperandField::ExecLo || operand.field == OperandField::ExecHi;
    };
    // Compares and SAVEEXEC write EXEC implicitly, so the opcode decides for them. A destination
    // left at its default is Undefined and matches neither half.
    return IsCmpx() || IsSaveExec() || is_exec(dst[0]) || is_exec(dst[1]);
}

bool GcnInst::WritesLaneMask() const {
    // The compares share one range of opcodes (their VOP3 forms keep them).
    if (InRange(opcode, Opcode::V_CMP_F_F32, Opcode::V_CMPX_TRU_U64)) {
        return true;
    }
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
    // No carry here: the mask flags lanes whose quotient V_DIV_FMAS must rescale.
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
        return true;
    default:
        return false;
    }
}

} // namespace Shader::Gcn
