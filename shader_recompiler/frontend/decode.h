// The GCN decoder: turns the dwords of a shader into GcnInst records, one
// machine instruction per call.
#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// A cursor over 32-bit code words. Decoding advances it past each
// instruction, its literal and any SDWA or DPP dword.
class GcnCodeSlice {
public:
    GcnCodeSlice(const u32* begin, const u32* end) : cursor{begin}, end{end} {}
    explicit GcnCodeSlice(std::span<const u32> code)
        : GcnCodeSlice(code.data(), code.data() + code.size()) {}

    bool atEnd() const {
        return cursor >= end;
    }
    const u32* position() const {
        return cursor;
    }
    std::size_t remaining() const {
        return cursor < end ? static_cast<std::size_t>(end - cursor) : 0;
    }

    u32 readu32();
    u64 readu64();

private:
    const u32* cursor;
    const u32* end;
};

// Classification of an instruction's first dword.
InstEncoding GetInstructionEncoding(u32 token);

// Whether the instruction carries a literal beyond its sources (V_MADMK_F32,
// V_MADAK_F32, S_SETREG_IMM32_B32).
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);

// Whether the VOP3 form writes a scalar destination in bits 8-14 (VOP3b).
bool IsVop3BEncoding(Opcode opcode);

class GcnDecodeContext {
public:
    // Decodes the instruction at the cursor and advances the cursor past it.
    GcnInst decodeInstruction(GcnCodeSlice& code);

    static u32 getEncodingLength(InstEncoding encoding);
    static u32 getOpMapOffset(InstEncoding encoding);
    static u32 mapEncodingOp(InstEncoding encoding, Opcode opcode);
    static OperandField getOperandField(u32 code);
    static u32 getMimgModifier(Opcode opcode);

private:
    void decodeInstruction32(InstEncoding encoding, GcnCodeSlice& code);
    void decodeInstruction64(InstEncoding encoding, GcnCodeSlice& code);
    void decodeInstructionSOP1(u32 hex);
    void decodeInstructionSOP2(u32 hex);
    void decodeInstructionSOPK(u32 hex);
    void decodeInstructionSOPC(u32 hex);
    void decodeInstructionSOPP(u32 hex);
    void decodeInstructionVOP1(u32 hex);
    void decodeInstructionVOP2(u32 hex);
    void decodeInstructionVOPC(u32 hex);
    void decodeInstructionSMRD(u32 hex);
    void decodeInstructionVINTRP(u32 hex);
    void decodeInstructionVOP3(u64 hex);
    void decodeInstructionVOP3P(u64 hex);
    void decodeInstructionMUBUF(u64 hex);
    void decodeInstructionMTBUF(u64 hex);
    void decodeInstructionMIMG(u64 hex);
    void decodeInstructionDS(u64 hex);
    void decodeInstructionEXP(u64 hex);
    void updateInstructionMeta(InstEncoding encoding);
    void decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code);
    void decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code);
    void decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& code);
    void repairOperandType();

    GcnInst m_instruction;
};

} // namespace Shader::Gcn
