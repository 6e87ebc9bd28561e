/*
 * Decoding starts by peeking one dword, whose leading bits pick the encoding and with it a 4-byte
 * or 8-byte path. That path's bit-field decoder fills the shared m_instruction with the opcode,
 * the operands and a raw `control` word, and updateInstructionMeta then completes it from the
 * format table: class, source count, length and the types still undefined. After that, 4-byte
 * encodings may consume trailing dwords for a literal, SDWA or DPP, each adding 4 to the length. A
 * last pass overrides types the table cannot express. The slice must sit on an instruction
 * boundary on entry, and it is left on the next one.
 */
#include "shader_recompiler/frontend/decode.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <magic_enum/magic_enum.hpp>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Shader::Gcn {

namespace {

// Takes `count` bits starting at bit `first`: Bits(0xBEEB03FF, 8, 8) is 0x03. The mask is built in
// 64 bits so that a count of 32 works; a count of 64 would be an undefined shift.
constexpr u32 Bits(u64 value, u32 first, u32 count) {
    return static_cast<u32>((value >> first) & ((u64{1} << count) - 1));
}

constexpr bool Bit(u64 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

// The helpers below write only `field` and `code` (and `type` where given):
// the operand is in its default state when they run.

// Scalar source mapping of an 8-bit code.
void ScalarSource(InstOperand& op, u32 code) {
    // The enumerators of OperandField double as hardware codes, so whatever is no register and no
    // inline integer is cast directly. That includes 128, the inline zero, which sits just below
    // the positive range.
    if (code < 104) {
        op.field = OperandField::ScalarGPR;
    } else if (code >= 129 && code <= 192) {
        op.field = OperandField::SignedConstIntPos;
    } else if (code >= 193 && code <= 208) {
        op.field = OperandField::SignedConstIntNeg;
    } else {
        op.field = static_cast<OperandField>(code);
    }
    // The code stays raw, even for inline integers: 133 is stored as 133, and a reader subtracts
    // 128 to get the constant 5.
    op.code = code;
}

// Vector source mapping of a 9-bit code.
void VectorSource(InstOperand& op, u32 code) {
    // The ninth bit marks a vector register, and the bias is removed here: 260 becomes VGPR 4.
    // Lower codes follow the scalar mapping.
    if (code >= 256) {
        op.field = OperandField::VectorGPR;
        op.code = code - 256;
        return;
    }
    ScalarSource(op, code);
}

// Scalar destination mapping of a 7-bit code.
void ScalarDest(InstOperand& op, u32 code) {
    // Seven bits cannot reach the inline constants, so the one split needed is between the SGPRs
    // below 104 and the special registers, whose codes are cast to their field.
    op.field = code >= 104 ? static_cast<OperandField>(code) : OperandField::ScalarGPR;
    op.code = code;
}

void Register(InstOperand& op, OperandField field, u32 code) {
    op.field = field;
    op.code = code;
}

// A lane mask fills the whole 64-bit VCC pair but is named by its low half. Setting the type here
// keeps updateInstructionMeta from replacing it with a type from the table.
void VccMask(InstOperand& op) {
    op.field = OperandField::VccLo;
    op.code = 106;
    op.type = OperandType::Uint64;
}

// An omod of 0 means no output scaling and yields 0.0f, so a reader has to test for zero before
// multiplying.
constexpr float OutputMultiplier(u32 omod) {
    constexpr float table[4] = {0.0f, 2.0f, 4.0f, 0.5f};
    return table[omod & 3];
}

// True when the unified number lies in the encoding's own range, below the
// next encoding's base; a local opcode past that range counts into another
// encoding's numbers.
bool OwnsOpcode(InstEncoding encoding, Opcode opcode) {
    static constexpr InstEncoding kEncodings[] = {
        InstEncoding::SOP2, InstEncoding::SOPK, InstEncoding::SOP1,   InstEncoding::SOPC,
        InstEncoding::SOPP, InstEncoding::SMRD, InstEncoding::VINTRP, InstEncoding::VOP3P,
        InstEncoding::VOP3, InstEncoding::DS,   InstEncoding::MUBUF,  InstEncoding::MTBUF,
        InstEncoding::MIMG, InstEncoding::EXP,  InstEncoding::VOP2,   InstEncoding::VOPC,
        InstEncoding::VOP1,
    };
    const u32 base = EncodingBase(encoding);
    u32 end = ~0u;
    // Finds the smallest base above this encoding's own, so the order of kEncodings does not
    // matter. For the encoding with the highest base, `end` stays at the u32 maximum.
    for (const InstEncoding other : kEncodings) {
        const u32 other_base = EncodingBase(other);
        if (other_base > base && other_base < end) {
            end = other_base;
        }
    }
    const u32 value = static_cast<u32>(opcode);
    return value >= base && value < end;
}

// Plain distance from the encoding's base. Unlike mapEncodingOp it does not undo the VOP3
// remapping, so it is not a VOP3 opcode field.
u32 Local(Opcode opcode, InstEncoding encoding) {
    return static_cast<u32>(opcode) - GcnDecodeContext::getOpMapOffset(encoding);
}

// MUBUF element count and access size in bytes by local opcode; {0, 0} keeps SOFFSET.
struct CountSize {
    u32 count;
    u32 size;
};

// Works by opcode range. Locals 0-3 and 4-7 are the format loads and stores of one to four
// components, so local 2 and local 6 both give {3, 12}.
CountSize MubufCountSize(u32 local) {
    if (local <= 3) {
        return {local + 1, 4 * (local + 1)};
    }
    if (local <= 7) {
        return {local - 3, 4 * (local - 3)};
    }
    // The four-dword access comes before the three-dword one in opcode order, hence 4 ahead of 3:
    // local 14 gives {4, 16} and local 15 gives {3, 12}.
    constexpr u32 dword_counts[4] = {1, 2, 4, 3};
    if (local >= 12 && local <= 15) {
        return {dword_counts[local - 12], 4 * dword_counts[local - 12]};
    }
    if (local >= 28 && local <= 31) {
        return {dword_counts[local - 28], 4 * dword_counts[local - 28]};
    }
    // Byte accesses here and halfword accesses below still count as one element; only the size
    // tells them apart from a dword.
    if (local == 8 || local == 9 || local == 24) {
        return {1, 1};
    }
    if (local == 10 || local == 11 || local == 25 || local == 26) {
        return {1, 2};
    }
    // Atomics: this range works on 32-bit values, the next one on 64-bit values, which count as
    // two dwords.
    if (local >= 48 && local <= 64) {
        return {1, 4};
    }
    if (local >= 80 && local <= 96) {
        return {2, 8};
    }
    return {0, 0};
}

} // namespace

u32 GcnCodeSlice::readu32() {
    // Checked before the read, so code cut off before a trailing literal, SDWA or DPP dword stops
    // here instead of reading past the end.
    ASSERT_MSG(cursor < end, "GCN code ends inside an instruction");
    return *cursor++;
}

u64 GcnCodeSlice::readu64() {
    // decodeInstruction has checked for a single dword at most, so this is where a missing second
    // half is caught. The first dword in the stream becomes the low half.
    ASSERT_MSG(end - cursor >= 2, "GCN code ends inside an instruction");
    const u64 low = cursor[0];
    const u64 high = cursor[1];
    cursor += 2;
    return low | (high << 32);
}

InstEncoding GetInstructionEncoding(u32 token) {
    // Prefixes are tested from the longest to the shortest, because the short ones also match the
    // long ones. 0xBEEB03FF masks to 0xBE800000 and is SOP1, yet it would satisfy the SOPK and
    // SOP2 tests further down as well.
    switch (token & 0xFF800000) {
    case 0xBE800000:
        return InstEncoding::SOP1;
    case 0xBF000000:
        return InstEncoding::SOPC;
    case 0xBF800000:
        return InstEncoding::SOPP;
    default:
        break;
    }
    // These two occupy the top of the VOP2 space, whose own test looks at nothing but a clear bit
    // 31, so they have to be taken out first.
    switch (token & 0xFE000000) {
    case 0x7C000000:
        return InstEncoding::VOPC;
    case 0x7E000000:
        return InstEncoding::VOP1;
    default:
        break;
    }
    switch (token & 0xFC000000) {
    case 0xC8000000:
        return InstEncoding::VINTRP;
    case 0xCC000000:
        return InstEncoding::VOP3P;
    case 0xD0000000:
        return InstEncoding::VOP3;
    case 0xD8000000:
        return InstEncoding::DS;
    case 0xE0000000:
        return InstEncoding::MUBUF;
    case 0xE8000000:
        return InstEncoding::MTBUF;
    case 0xF0000000:
        return InstEncoding::MIMG;
    case 0xF8000000:
        return InstEncoding::EXP;
    default:
        break;
    }
    if ((token & 0xF8000000) == 0xC0000000) {
        return InstEncoding::SMRD;
    }
    // Must come before SOP2: 0xB at the top also begins with the two bits 10 that SOP2 is
    // recognised by.
    if ((token & 0xF0000000) == 0xB0000000) {
        return InstEncoding::SOPK;
    }
    if ((token & 0xC0000000) == 0x80000000) {
        return InstEncoding::SOP2;
    }
    if ((token & 0x80000000) == 0) {
        return InstEncoding::VOP2;
    }
    // Reached by tokens that start with the bits 11 but match no six-bit prefix above, such as
    // 0xD4000000.
    return InstEncoding::ILLEGAL;
}

// These opcodes are always followed by a literal dword although no source field announces it.
// Literals requested through a source code are found by decodeLiteralConstant itself.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    default:
        return false;
    }
}

// Tests the unified opcode number, so the carry instructions match in their VOP3 form too, once
// decodeInstructionVOP3 has mapped them back to their VOP2 numbers.
bool IsVop3BEncoding(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

// Base length in bytes, without trailing dwords. ILLEGAL gives 0, which decodeInstruction would
// send down the 8-byte path if it did not reject that encoding first.
u32 GcnDecodeContext::getEncodingLength(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP1:
    case InstEncoding::SOPP:
    case InstEncoding::SOPC:
    case InstEncoding::SOPK:
    case InstEncoding::SOP2:
    case InstEncoding::VOP1:
    case InstEncoding::VOPC:
    case InstEncoding::VOP2:
    case InstEncoding::SMRD:
    case InstEncoding::VINTRP:
        return 4;
    case InstEncoding::VOP3P:
    case InstEncoding::VOP3:
    case InstEncoding::DS:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::EXP:
        return 8;
    default:
        return 0;
    }
}

u32 GcnDecodeContext::getOpMapOffset(InstEncoding encoding) {
    return EncodingBase(encoding);
}

// Turns a unified opcode back into the encoding's opcode field, which serves as the row in its
// format table. For VOP3 it is the inverse of the mapping in decodeInstructionVOP3: unified 450
// gives 293, the VOP3 field of VOP2 opcode 37. The ranges in both places have to change together.
u32 GcnDecodeContext::mapEncodingOp(InstEncoding encoding, Opcode opcode) {
    const u32 op = static_cast<u32>(opcode);
    if (encoding == InstEncoding::VOP3) {
        if (op >= 165 && op <= 412) {
            return op - 165; // VOPC operations
        }
        if (op >= 413 && op <= 472) {
            return op - 157; // VOP2 operations
        }
        if (op >= 473 && op <= 558) {
            return op - 89; // VOP1 operations
        }
        return op - 559;
    }
    return op - getOpMapOffset(encoding);
}

// Runs the full source mapping on a scratch operand and keeps the field, so the SDWA decoder
// classifies source 1 by the same rules as any other source.
OperandField GcnDecodeContext::getOperandField(u32 code) {
    InstOperand op;
    VectorSource(op, code);
    return op.field;
}

u32 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    return MimgModifiers(opcode);
}

GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    ASSERT_MSG(!code.atEnd(), "GCN code ends inside an instruction");
    // Peeked, not consumed: the decoder chosen below reads this dword again as the start of its
    // instruction word.
    const u32 token = *code.position();
    const InstEncoding encoding = GetInstructionEncoding(token);
    ASSERT_MSG(encoding != InstEncoding::ILLEGAL, "illegal encoding: {:#x}", token);
    // Starts from defaults because later steps depend on them: updateInstructionMeta fills a type
    // only while it is undefined, and the DPP decoder ORs its modifiers into what is already
    // there.
    m_instruction = GcnInst{};
    if (getEncodingLength(encoding) == 4) {
        decodeInstruction32(encoding, code);
    } else {
        decodeInstruction64(encoding, code);
    }
    // Has to run last, since the table gives all sources of an instruction one common type and
    // would otherwise overwrite nothing but also correct nothing.
    repairOperandType();
    return m_instruction;
}

void GcnDecodeContext::decodeInstruction32(InstEncoding encoding, GcnCodeSlice& code) {
    const u32 hex = code.readu32();
    switch (encoding) {
    case InstEncoding::SOP1:
        decodeInstructionSOP1(hex);
        break;
    case InstEncoding::SOPP:
        decodeInstructionSOPP(hex);
        break;
    case InstEncoding::SOPC:
        decodeInstructionSOPC(hex);
        break;
    case InstEncoding::SOPK:
        decodeInstructionSOPK(hex);
        break;
    case InstEncoding::SOP2:
        decodeInstructionSOP2(hex);
        break;
    case InstEncoding::VOP1:
        decodeInstructionVOP1(hex);
        break;
    case InstEncoding::VOPC:
        decodeInstructionVOPC(hex);
        break;
    case InstEncoding::VOP2:
        decodeInstructionVOP2(hex);
        break;
    case InstEncoding::SMRD:
        decodeInstructionSMRD(hex);
        break;
    case InstEncoding::VINTRP:
        decodeInstructionVINTRP(hex);
        break;
    default:
        UNREACHABLE();
    }
    // The order matters. This call sets the length and source count that the next three extend,
    // and each of those reads from wherever the previous one left the slice. An instruction with
    // no trailing dword passes through them unchanged.
    updateInstructionMeta(encoding);
    decodeLiteralConstant(encoding, code);
    decodeSubDwordAddressing(encoding, code);
    decodeDataParallelPrimitive(encoding, code);
}

void GcnDecodeContext::decodeInstruction64(InstEncoding encoding, GcnCodeSlice& code) {
    const u64 hex = code.readu64();
    switch (encoding) {
    case InstEncoding::VOP3:
        decodeInstructionVOP3(hex);
        break;
    case InstEncoding::VOP3P:
        decodeInstructionVOP3P(hex);
        break;
    case InstEncoding::MUBUF:
        decodeInstructionMUBUF(hex);
        break;
    case InstEncoding::MTBUF:
        decodeInstructionMTBUF(hex);
        break;
    case InstEncoding::MIMG:
        decodeInstructionMIMG(hex);
        break;
    case InstEncoding::DS:
        decodeInstructionDS(hex);
        break;
    case InstEncoding::EXP:
        decodeInstructionEXP(hex);
        break;
    default:
        UNREACHABLE();
    }
    // Nothing is read beyond the two dwords: the trailing-dword readers run for 4-byte encodings
    // alone.
    updateInstructionMeta(encoding);
}

void GcnDecodeContext::decodeInstructionSOP1(u32 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::SOP1) + Bits(hex, 8, 8));
    // `src_count` is left to updateInstructionMeta, which takes it from the format table. The same
    // holds for the other operand decoders below.
    ScalarSource(m_instruction.src[0], Bits(hex, 0, 8));
    ScalarDest(m_instruction.dst[0], Bits(hex, 16, 7));
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOP2(u32 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::SOP2) + Bits(hex, 23, 7));
    ScalarSource(m_instruction.src[0], Bits(hex, 0, 8));
    ScalarSource(m_instruction.src[1], Bits(hex, 8, 8));
    ScalarDest(m_instruction.dst[0], Bits(hex, 16, 7));
    m_instruction.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionSOPK(u32 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::SOPK) + Bits(hex, 23, 5));
    ScalarDest(m_instruction.dst[0], Bits(hex, 16, 7));
    m_instruction.dst_count = 1;
    // The immediate has no operand slot; it is kept here zero-extended. A reader that needs it
    // signed must extend it itself: 0xFFFF stands for -1 in S_ADDK_I32.
    m_instruction.control = Bits(hex, 0, 16);
}

void GcnDecodeContext::decodeInstructionSOPC(u32 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::SOPC) + Bits(hex, 16, 7));
    // The encoding has no destination field, so `dst` and `dst_count` keep their defaults.
    ScalarSource(m_instruction.src[0], Bits(hex, 0, 8));
    ScalarSource(m_instruction.src[1], Bits(hex, 8, 8));
}

void GcnDecodeContext::decodeInstructionSOPP(u32 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::SOPP) + Bits(hex, 16, 7));
    m_instruction.control = Bits(hex, 0, 16);
}

void GcnDecodeContext::decodeInstructionVOP1(u32 hex) {
    const u32 local = Bits(hex, 9, 8);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::VOP1) + local);
    VectorSource(m_instruction.src[0], Bits(hex, 0, 9));
    Register(m_instruction.dst[0], OperandField::VectorGPR, Bits(hex, 17, 8));
    m_instruction.dst_count = 1;
    if (local == 2) { // V_READFIRSTLANE_B32 writes a scalar register
        // Replaces the vector register written just above, as the same eight bits name a scalar
        // here. The explicit type stops the table's destination type from being applied.
        ScalarSource(m_instruction.dst[0], Bits(hex, 17, 8));
        m_instruction.dst[0].type = OperandType::Uint32;
    }
}

void GcnDecodeContext::decodeInstructionVOP2(u32 hex) {
    const u32 local = Bits(hex, 25, 6);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::VOP2) + local);
    VectorSource(m_instruction.src[0], Bits(hex, 0, 9));
    Register(m_instruction.src[1], OperandField::VectorGPR, Bits(hex, 9, 8));
    Register(m_instruction.dst[0], OperandField::VectorGPR, Bits(hex, 17, 8));
    m_instruction.dst_count = 1;
    if (local == 1) { // V_READLANE_B32: scalar lane select and scalar result
        // Both fields were first decoded as vector registers and are read again as scalar codes;
        // the eight bits are the same, only their meaning differs.
        ScalarSource(m_instruction.src[1], Bits(hex, 9, 8));
        ScalarSource(m_instruction.dst[0], Bits(hex, 17, 8));
        m_instruction.dst[0].type = OperandType::Uint32;
    } else if (local == 2) { // V_WRITELANE_B32: scalar lane select
        ScalarSource(m_instruction.src[1], Bits(hex, 9, 8));
    } else if (local >= 37 && local <= 42) { // carry-out to VCC
        // The carry mask is implicit in this encoding. `dst_count` stays 1 even though dst[1] is
        // filled, whereas the VOP3 form of these opcodes counts two destinations.
        VccMask(m_instruction.dst[1]);
    }
}

void GcnDecodeContext::decodeInstructionVOPC(u32 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::VOPC) + Bits(hex, 17, 8));
    VectorSource(m_instruction.src[0], Bits(hex, 0, 9));
    Register(m_instruction.src[1], OperandField::VectorGPR, Bits(hex, 9, 8));
    // The result goes into dst[1], not dst[0], which matches where the VOP3 form of a compare puts
    // its mask. `dst_count` is not raised for it.
    VccMask(m_instruction.dst[1]);
}

void GcnDecodeContext::decodeInstructionSMRD(u32 hex) {
    const u32 local = Bits(hex, 22, 5);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::SMRD) + local);
    // The base field is stored as encoded; the hardware counts it in pairs of SGPRs, so a value of
    // 3 means the pair starting at s6.
    Register(m_instruction.src[0], OperandField::ScalarGPR, Bits(hex, 9, 6));
    // With bit 8 set the low eight bits are an immediate offset: source 1 then keeps its default
    // state and the offset is read from `control`.
    if (!Bit(hex, 8)) {
        ScalarSource(m_instruction.src[1], Bits(hex, 0, 8));
        m_instruction.src[1].type = OperandType::Uint32;
    }
    Register(m_instruction.dst[0], OperandField::ScalarGPR, Bits(hex, 15, 7));
    m_instruction.dst_count = 1;
    u64 control = hex;
    u32 count = 0;
    // The two load families double in size with each opcode: local 3 and local 11 both load 8
    // dwords. Other opcodes get no count and keep `control` as encoded.
    if (local <= 4) {
        count = 1u << local;
    } else if (local >= 8 && local <= 12) {
        count = 1u << (local - 8);
    }
    if (count != 0) {
        // The dword count takes over bits 9-13, which held the low part of the base register; that
        // field is already in source 0. The largest count, 16, just fits in five bits.
        control = (control & ~(u64{0x1F} << 9)) | (u64{count & 0x1F} << 9);
    }
    m_instruction.control = control;
}

void GcnDecodeContext::decodeInstructionVINTRP(u32 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::VINTRP) + Bits(hex, 16, 2));
    Register(m_instruction.src[0], OperandField::VectorGPR, Bits(hex, 0, 8));
    Register(m_instruction.dst[0], OperandField::VectorGPR, Bits(hex, 18, 8));
    m_instruction.dst_count = 1;
    // The attribute and channel have no operand of their own and stay readable in the raw word.
    m_instruction.control = hex;
}

void GcnDecodeContext::decodeInstructionVOP3(u64 hex) {
    // Bit 16 is put on top as bit 9 of the local number, so a word with it set gets a local opcode
    // of 512 or more and lands in the +559 group.
    const u32 local = Bits(hex, 17, 9) | (Bits(hex, 16, 1) << 9);
    u32 opcode = local + 559;
    // VOP3 reuses the opcodes of the short encodings at fixed offsets: compares from 0, VOP2 from
    // 256, VOP1 from 384. Each group is moved onto the unified numbers of its short form, so VOP2
    // opcode 37 arrives as 293 and becomes 450. Later code can then test one opcode for both
    // forms.
    if (local <= 247) {
        opcode = local + 165;
    } else if (local >= 256 && local <= 315) {
        opcode = local + 157;
    } else if (local >= 384 && local <= 469) {
        opcode = local + 89;
    }
    m_instruction.opcode = static_cast<Opcode>(opcode);
    VectorSource(m_instruction.src[0], Bits(hex, 32, 9));
    VectorSource(m_instruction.src[1], Bits(hex, 41, 9));
    VectorSource(m_instruction.src[2], Bits(hex, 50, 9));
    Register(m_instruction.dst[0], OperandField::VectorGPR, Bits(hex, 0, 8));
    m_instruction.dst_count = (local >= 293 && local <= 366) ? 2 : 1;
    m_instruction.control = hex;

    const bool vop3b = IsVop3BEncoding(m_instruction.opcode);
    if (vop3b) {
        // Bits 8-14 hold the scalar carry/flag destination, so the ABS, CLAMP
        // and OPSEL positions carry no modifiers.
        ScalarDest(m_instruction.dst[1], Bits(hex, 8, 7));
        m_instruction.dst[1].type = OperandType::Uint64;
    } else {
        if (local < 248) { // compares write a lane mask
            // The low eight bits name a scalar pair here. dst[0] still holds the same bits read as
            // a vector register, so the compare's real destination is dst[1].
            ScalarSource(m_instruction.dst[1], Bits(hex, 0, 8));
            m_instruction.dst[1].type = OperandType::Uint64;
        } else if (local == 257 || local == 386) { // V_READLANE_B32, V_READFIRSTLANE_B32
            // The VOP3 numbers of the two lane reads, 256 + 1 and 384 + 2; their result is scalar
            // just as in the short forms.
            ScalarSource(m_instruction.dst[0], Bits(hex, 0, 8));
            m_instruction.dst[0].type = OperandType::Uint32;
        }
        // One bit per source in each group: ABS in bits 8-10 and OPSEL in bits 12-14, with bit 15
        // selecting for the destination.
        for (u32 i = 0; i < 3; ++i) {
            m_instruction.src[i].abs = Bit(hex, 8 + i);
            m_instruction.src[i].op_sel = Bit(hex, 12 + i);
        }
        m_instruction.dst[0].clamp = Bit(hex, 11);
        m_instruction.dst[0].op_sel = Bit(hex, 15);
    }
    // Output scaling and negation sit in the same high bits in both layouts, so they are read
    // outside the branch.
    m_instruction.dst[0].multiplier = OutputMultiplier(Bits(hex, 59, 2));
    for (u32 i = 0; i < 3; ++i) {
        m_instruction.src[i].neg = Bit(hex, 61 + i);
    }
}

void GcnDecodeContext::decodeInstructionVOP3P(u64 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::VOP3P) + Bits(hex, 16, 7));
    VectorSource(m_instruction.src[0], Bits(hex, 32, 9));
    VectorSource(m_instruction.src[1], Bits(hex, 41, 9));
    VectorSource(m_instruction.src[2], Bits(hex, 50, 9));
    Register(m_instruction.dst[0], OperandField::VectorGPR, Bits(hex, 0, 8));
    m_instruction.control = hex;
    // The three high-half selectors are not contiguous: sources 0 and 1 use bits 59 and 60, where
    // VOP3 has its output multiplier, and source 2 uses bit 14. That is also why no multiplier is
    // decoded here.
    constexpr u32 op_sel_hi_bits[3] = {59, 60, 14};
    for (u32 i = 0; i < 3; ++i) {
        m_instruction.src[i].neg = Bit(hex, 61 + i);
        m_instruction.src[i].neg_hi = Bit(hex, 8 + i);
        m_instruction.src[i].op_sel = Bit(hex, 11 + i);
        m_instruction.src[i].op_sel_hi = Bit(hex, op_sel_hi_bits[i]);
    }
    m_instruction.dst[0].clamp = Bit(hex, 15);
}

void GcnDecodeContext::decodeInstructionMUBUF(u64 hex) {
    const u32 local = Bits(hex, 18, 7);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::MUBUF) + local);
    Register(m_instruction.src[0], OperandField::VectorGPR, Bits(hex, 32, 8));
    // The data register is a source slot for loads as well, so the register a load writes is found
    // in src[1]; ParseCopyShader reads it there.
    Register(m_instruction.src[1], OperandField::VectorGPR, Bits(hex, 40, 8));
    Register(m_instruction.src[2], OperandField::ScalarGPR, Bits(hex, 48, 5));
    ScalarSource(m_instruction.src[3], Bits(hex, 56, 8));
    u64 control = hex;
    const CountSize cs = MubufCountSize(local);
    if (cs.count != 0) {
        // Count and size replace the SOFFSET byte, which source 3 already holds: count in bits
        // 56-58, size from bit 59 up. Local 14 gives 4 and 16, so the top byte becomes 0x84. This
        // must stay below the decoding of source 3.
        control = (control & ~(u64{0xFF} << 56)) | (u64{cs.count} << 56) | (u64{cs.size} << 59);
    }
    m_instruction.control = control;
}

void GcnDecodeContext::decodeInstructionMTBUF(u64 hex) {
    const u32 local = Bits(hex, 16, 3);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::MTBUF) + local);
    Register(m_instruction.src[0], OperandField::VectorGPR, Bits(hex, 32, 8));
    Register(m_instruction.src[1], OperandField::VectorGPR, Bits(hex, 40, 8));
    Register(m_instruction.src[2], OperandField::ScalarGPR, Bits(hex, 48, 5));
    ScalarSource(m_instruction.src[3], Bits(hex, 56, 8));
    // Loads are locals 0-3 and stores 4-7, each with one to four components, so local 6 gives 3.
    // The count overwrites the low three bits of SOFFSET, after source 3 has been taken from them.
    const u64 count = (local % 4) + 1;
    m_instruction.control = (hex & ~(u64{7} << 56)) | (count << 56);
}

void GcnDecodeContext::decodeInstructionMIMG(u64 hex) {
    m_instruction.opcode =
        static_cast<Opcode>(getOpMapOffset(InstEncoding::MIMG) + Bits(hex, 18, 7));
    Register(m_instruction.src[0], OperandField::VectorGPR, Bits(hex, 32, 8));
    Register(m_instruction.src[1], OperandField::ScalarGPR, Bits(hex, 48, 5));
    Register(m_instruction.src[2], OperandField::ScalarGPR, Bits(hex, 53, 5));
    Register(m_instruction.dst[0], OperandField::VectorGPR, Bits(hex, 40, 8));
    // Looked up by unified opcode, so the opcode has to be set before this point.
    const u64 modifiers = getMimgModifier(m_instruction.opcode);
    // The 32 modifier bits cover bits 26-57, which is the encoding prefix plus the four register
    // fields. Those registers must therefore be extracted first; afterwards they exist in the
    // operands alone.
    m_instruction.control = (hex & ~(u64{0xFFFFFFFF} << 26)) | (modifiers << 26);
}

void GcnDecodeContext::decodeInstructionDS(u64 hex) {
    const u32 local = Bits(hex, 18, 8);
    m_instruction.opcode = static_cast<Opcode>(getOpMapOffset(InstEncoding::DS) + local);
    Register(m_instruction.src[0], OperandField::VectorGPR, Bits(hex, 32, 8));
    Register(m_instruction.src[1], OperandField::VectorGPR, Bits(hex, 40, 8));
    Register(m_instruction.src[2], OperandField::VectorGPR, Bits(hex, 48, 8));
    Register(m_instruction.dst[0], OperandField::VectorGPR, Bits(hex, 56, 8));
    m_instruction.dst_count = 1;
    m_instruction.control = hex; // the flags replace the opcode bits in updateInstructionMeta
}

void GcnDecodeContext::decodeInstructionEXP(u64 hex) {
    // The encoding has a single instruction and no opcode field.
    m_instruction.opcode = Opcode::EXP;
    for (u32 i = 0; i < 4; ++i) {
        Register(m_instruction.src[i], OperandField::VectorGPR, Bits(hex, 32 + 8 * i, 8));
    }
    // The enable mask (bits 0-3) and the export target (bits 4-9) are read from here. All four
    // sources are filled regardless of the mask, so a reader must check it before using one.
    m_instruction.control = hex;
}

void GcnDecodeContext::updateInstructionMeta(InstEncoding encoding) {
    // Needs the opcode, `dst_count` and any preset operand types, so it runs after the encoding's
    // own decoder. The row is relative to the encoding, not the unified number.
    const u32 row = mapEncodingOp(encoding, m_instruction.opcode);
    const InstFormat& format = InstructionFormat(encoding, row);
    if (!format.IsComplete()) {
        // Past the end of its encoding's table the unified number is another
        // encoding's opcode: such an opcode (like a nameless one) is named by
        // its encoding and its opcode field instead.
        const std::string_view own = NameOf(m_instruction.opcode);
        const std::string name = OwnsOpcode(encoding, m_instruction.opcode) && !own.empty()
                                     ? std::string{own}
                                     : fmt::format("{} #{}", NameOf(encoding), row);
        ASSERT_MSG(false,
                   "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
                   name, static_cast<u32>(m_instruction.opcode), static_cast<u32>(encoding));
    }
    m_instruction.inst_class = format.inst_class;
    m_instruction.category = format.category;
    m_instruction.encoding = encoding;
    m_instruction.src_count = format.src_count;
    m_instruction.length = getEncodingLength(encoding);

    // A type set by the operand decoder wins over the table's. The second bound protects the array
    // should the table list more sources than there are slots.
    for (u32 i = 0; i < format.src_count && i < m_instruction.src.size(); ++i) {
        if (m_instruction.src[i].type == OperandType::Undefined) {
            m_instruction.src[i].type = format.src_type;
        }
    }
    // A second destination is a lane mask or flag pair, hence 64 bits wide, whatever type the
    // table gives for the first.
    if (m_instruction.dst_count == 2 && m_instruction.dst[1].type == OperandType::Undefined) {
        m_instruction.dst[1].type = OperandType::Uint64;
    }
    if (m_instruction.dst_count >= 1 && m_instruction.dst[0].type == OperandType::Undefined) {
        m_instruction.dst[0].type = format.dst_type;
    }

    if (encoding == InstEncoding::DS) {
        // The opcode bits of `control` become the access flags.
        const Opcode op = m_instruction.opcode;
        const u32 local = Local(op, encoding);
        const bool dual = op == Opcode::DS_WRITE2_B32 || op == Opcode::DS_WRXCHG2_RTN_B32 ||
                          op == Opcode::DS_READ2_B32 || op == Opcode::DS_WRITE2_B64 ||
                          op == Opcode::DS_WRXCHG2_RTN_B64 || op == Opcode::DS_READ2_B64;
        const bool stride64 =
            op == Opcode::DS_WRITE2ST64_B32 || op == Opcode::DS_WRXCHG2ST64_RTN_B32 ||
            op == Opcode::DS_READ2ST64_B32 || op == Opcode::DS_WRITE2ST64_B64 ||
            op == Opcode::DS_WRXCHG2ST64_RTN_B64 || op == Opcode::DS_READ2ST64_B64;
        const bool sign = format.src_type == OperandType::Sint32;
        const bool src2 = local >= 128 && local <= 211;
        const bool size8 =
            op == Opcode::DS_WRITE_B8 || op == Opcode::DS_READ_I8 || op == Opcode::DS_READ_U8;
        const bool size16 =
            op == Opcode::DS_WRITE_B16 || op == Opcode::DS_READ_I16 || op == Opcode::DS_READ_U16;
        const bool wide =
            format.src_type == OperandType::Uint64 || format.src_type == OperandType::Sint64;
        const bool narrow =
            format.src_type == OperandType::Uint32 || format.src_type == OperandType::Sint32;
        // Byte and halfword opcodes are excluded because the table type describes the register,
        // not the memory access. At most one of the four size flags ends up set, and none when the
        // type is neither a 32-bit nor a 64-bit integer.
        const bool size32 = !size8 && !size16 && narrow;
        const bool size64 = !size8 && !size16 && wide;
        const u64 flags = u64{dual} << 18 | u64{sign} << 19 | u64{src2} << 20 |
                          u64{stride64} << 21 | u64{size8} << 22 | u64{size16} << 23 |
                          u64{size32} << 24 | u64{size64} << 25;
        // Bits 18-25 are exactly the old opcode field, so from here on the opcode is known from
        // `opcode` alone. DS_READ2_B32 with an unsigned 32-bit source type sets bits 18 and 24,
        // giving flags of 0x01040000.
        m_instruction.control = (m_instruction.control & ~(u64{0xFF} << 18)) | flags;
    }
}

void GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code) {
    if (HasAdditionalLiteral(encoding, m_instruction.opcode)) {
        // The literal is appended behind the sources from the table, so it takes the first free
        // slot and the count grows by one. Its type must be fetched here, since
        // updateInstructionMeta ran before the slot was in use.
        const u32 index = m_instruction.src_count;
        ASSERT(index < m_instruction.src.size());
        InstOperand& op = m_instruction.src[index];
        op = InstOperand{};
        op.field = OperandField::LiteralConst;
        op.type =
            InstructionFormat(encoding, mapEncodingOp(encoding, m_instruction.opcode)).src_type;
        op.code = code.readu32();
        m_instruction.length += 4;
        m_instruction.src_count += 1;
        return;
    }
    // A source code of 255 asks for a literal. Its `code` changes from that selector to the
    // literal's value, and the length goes from 4 to 8. One literal dword at most follows an
    // instruction, so the search ends at the first match.
    for (InstOperand& op : m_instruction.src) {
        if (op.field == OperandField::LiteralConst) {
            op.code = code.readu32();
            m_instruction.length += 4;
            return;
        }
    }
}

void GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code) {
    if (m_instruction.src[0].field != OperandField::Sdwa) {
        return;
    }
    // Read before the encoding is checked, so that even in the rejected case the slice moves past
    // this dword and the next instruction starts at the right place.
    const u32 sdwa = code.readu32();
    m_instruction.length += 4;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        // The operands stay as they are; source 0 keeps the dword it announced.
        m_instruction.src[0].code = sdwa;
        LOG_WARNING(Render_Recompiler, "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }
    InstOperand& src0 = m_instruction.src[0];
    // The source 0 field of the instruction word was spent on announcing SDWA, so the real
    // register number comes from the low byte here, with bit 23 choosing scalar or vector.
    if (Bit(sdwa, 23)) {
        ScalarSource(src0, Bits(sdwa, 0, 8));
    } else {
        Register(src0, OperandField::VectorGPR, Bits(sdwa, 0, 8));
    }
    src0.sel = Bits(sdwa, 16, 3);
    src0.sext = Bit(sdwa, 19);
    src0.neg = Bit(sdwa, 20);
    src0.abs = Bit(sdwa, 21);

    InstOperand& src1 = m_instruction.src[1];
    // Source 1 keeps the register number from the instruction word; bit 31 merely decides whether
    // that number is read as a scalar code or a vector register.
    src1.field = Bit(sdwa, 31) ? getOperandField(src1.code) : OperandField::VectorGPR;
    src1.sel = Bits(sdwa, 24, 3);
    src1.sext = Bit(sdwa, 27);
    src1.neg = Bit(sdwa, 28);
    src1.abs = Bit(sdwa, 29);

    // Bits 8-15 have two layouts. A compare uses them for its mask register, with bit 15 clear
    // meaning VCC; the others use them for destination select, unused-bits handling, clamp and
    // output multiplier.
    if (encoding == InstEncoding::VOPC) {
        if (!Bit(sdwa, 15)) {
            VccMask(m_instruction.dst[1]);
        } else {
            Register(m_instruction.dst[1], OperandField::ScalarGPR, Bits(sdwa, 8, 7));
            m_instruction.dst[1].type = OperandType::Uint64;
        }
    } else {
        InstOperand& dst0 = m_instruction.dst[0];
        dst0.sel = Bits(sdwa, 8, 3);
        dst0.dst_unused = Bits(sdwa, 11, 2);
        dst0.clamp = Bit(sdwa, 13);
        dst0.multiplier = OutputMultiplier(Bits(sdwa, 14, 2));
    }
}

void GcnDecodeContext::decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& code) {
    if (m_instruction.src[0].field != OperandField::Dpp) {
        return;
    }
    const u32 dpp = code.readu32();
    m_instruction.length += 4;
    InstOperand& src0 = m_instruction.src[0];
    src0.field = OperandField::VectorGPR;
    // The real source register; the instruction word's own source 0 field held the DPP marker.
    src0.code = Bits(dpp, 0, 8);
    src0.abs = src0.abs || Bit(dpp, 21);
    src0.neg = src0.neg || Bit(dpp, 20);
    InstOperand& src1 = m_instruction.src[1];
    src1.abs = src1.abs || Bit(dpp, 23);
    src1.neg = src1.neg || Bit(dpp, 22);

    const u32 ctrl = Bits(dpp, 8, 9);
    DppInfo info{};
    // A quad permute packs four two-bit lane selectors: 0x1B makes lanes 0 to 3 read lanes 3, 2, 1
    // and 0.
    if (ctrl < 0x100) {
        info.ctrl = static_cast<u32>(DppCtrl::DppQuadPerm);
        info.value = ctrl & 0xFF;
    } else if (ctrl >= 0x101 && ctrl <= 0x10F) {
        // For the shifts and the rotate, the low four bits are the distance, so 0x103 is a left
        // shift by 3. Distances of zero (0x100, 0x110, 0x120) fall outside the ranges and end in
        // the fatal branch.
        info.ctrl = static_cast<u32>(DppCtrl::DppRowSL);
        info.value = ctrl & 0xF;
    } else if (ctrl >= 0x111 && ctrl <= 0x11F) {
        info.ctrl = static_cast<u32>(DppCtrl::DppRowSR);
        info.value = ctrl & 0xF;
    } else if (ctrl >= 0x121 && ctrl <= 0x12F) {
        info.ctrl = static_cast<u32>(DppCtrl::DppRowRR);
        info.value = ctrl & 0xF;
    } else if (ctrl == 0x140) {
        info.ctrl = static_cast<u32>(DppCtrl::DppRowMirror);
    } else if (ctrl == 0x141) {
        info.ctrl = static_cast<u32>(DppCtrl::DppRowHalfMirror);
    } else {
        UNREACHABLE_MSG("malformed dpp_ctrl");
    }
    info.bound_ctrl = Bit(dpp, 19);
    info.bank_mask = Bits(dpp, 24, 4);
    info.row_mask = Bits(dpp, 28, 4);

    const DppCtrl kind = static_cast<DppCtrl>(info.ctrl);
    // Only the quad permute is reported by name; for the other kinds the name is empty and the
    // number in the message identifies them.
    const std::string_view kind_name =
        kind == DppCtrl::DppQuadPerm ? magic_enum::enum_name(kind) : std::string_view{};
    LOG_ERROR(Render_Recompiler,
              "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, "
              "bank_mask {:#b}",
              kind_name, static_cast<u32>(info.ctrl), static_cast<u32>(info.value),
              info.bound_ctrl != 0, static_cast<u32>(info.row_mask),
              static_cast<u32>(info.bank_mask));
    // Decoding goes on after the error is logged: the instruction is returned with its control
    // information attached to source 0.
    src0.dpp = info;
}

void GcnDecodeContext::repairOperandType() {
    switch (m_instruction.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        // The third source is 64 bits wide, unlike the first two: a carry-in lane mask for the
        // addition, the addend for the multiply-add.
        m_instruction.src[2].type = OperandType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        m_instruction.src[2].type = OperandType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        // Replaces the table's type for the address operand of these two gathers; the remaining
        // operands keep theirs.
        m_instruction.src[0].type = OperandType::Any;
        break;
    default:
        break;
    }
}

} // namespace Shader::Gcn
