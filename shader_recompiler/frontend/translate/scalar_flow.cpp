// Scalar flow control. Branches are already the IR's block structure (the
// control flow graph and the structurer made it), so branches and waits emit
// nothing; what is left is the barrier, the program counter read, the
// geometry-shader messages, the end of a fragment program that exports with
// the valid-mask bit and warnings for instructions without an effect.
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_NOP:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_SETPC_B64:
    case Opcode::S_WAITCNT:
    // Cache and scheduling hints leave nothing for the IR to do.
    case Opcode::S_SLEEP:
    case Opcode::S_ICACHE_INV:
        return;
    case Opcode::S_ENDPGM:
        return S_ENDPGM();
    case Opcode::S_BARRIER:
        return S_BARRIER();
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    case Opcode::S_SETPRIO:
        LOG_WARNING(Render_Vulkan, "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING(Render_Vulkan, "S_TRAP instruction!");
        return;
    default:
        // Forks, joins, mode register access and the rest change state the
        // IR does not model.
        return LogMissingOpcode(inst);
    }
}

void Translator::S_ENDPGM() {
    // The hardware runs an export for the whole wave, and one with the
    // valid-mask bit makes EXEC the pixels' valid mask. Here a lane outside
    // EXEC skips code (divergence scopes and EXEC branches test the lane's
    // own bit), so it may never reach that export's discard: a fragment lane
    // still outside EXEC at the end is discarded.
    if (info.stage == Stage::Fragment && valid_mask_export) {
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
}

void Translator::S_BARRIER() {
    ir.Barrier();
}

void Translator::S_GETPC_B64(const GcnInst& inst) {
    const InstOperand& dst = inst.dst[0];
    if (dst.field == OperandField::VccLo) {
        SetDst(dst, ir.Imm32(pc));
        InstOperand high = dst;
        high.field = OperandField::VccHi;
        high.code = dst.code + 1;
        SetDst(high, ir.Imm32(0u));
        return;
    }
    if (dst.field != OperandField::ScalarGPR || dst.code + 1 >= IR::NumScalarRegs) {
        return LogMissingOpcode(inst); // EXEC, trap registers or a pair past s103
    }
    const IR::ScalarReg reg = static_cast<IR::ScalarReg>(dst.code);
    ir.SetScalarReg(reg, ir.Imm32(pc));
    ir.SetScalarReg(reg + 1, ir.Imm32(0u));
}

void Translator::S_SENDMSG(const GcnInst& inst) {
    const u32 message = static_cast<u32>(inst.control & 0xF);
    const u32 gs_op = static_cast<u32>((inst.control >> 4) & 3);
    if (message != 2) {
        return; // 3: geometry shader done; the others have no IR meaning
    }
    switch (gs_op) {
    case 1: // cut
        ir.EmitPrimitive();
        break;
    case 2: // emit
        ir.EmitVertex();
        break;
    case 3: // emit and cut
        ir.EmitVertex();
        ir.EmitPrimitive();
        break;
    default:
        break;
    }
}

} // namespace Shader::Gcn
