// The decoded form of one GCN machine instruction. Every stage after the
// decoder (control flow graph, translator, fetch- and copy-shader parsers)
// reads these records.
#pragma once

#include <array>
#include <optional>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// What an operand names. A value equal to a GCN operand code stands for that
// code itself; only the values below are named.
enum class OperandField : u32 {
    ScalarGPR = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    SignedConstIntPos = 129,
    SignedConstIntNeg = 193,
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    ConstFloatInv2Pi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    LiteralConst = 255,
    VectorGPR = 256,
    Undefined = 0xFFFFFFFF,
};

enum class DppCtrl : u32 {
    DppQuadPerm = 0x000,
    DppRowSL = 0x101,
    DppRowSR = 0x111,
    DppRowRR = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

// Data-parallel-primitive controls, packed into 64 bits.
struct DppInfo {
    u64 ctrl : 16;      // a DppCtrl
    u64 value : 16;     // lane pattern, shift or rotate amount; 0 for mirrors
    u64 bound_ctrl : 8; // 0 or 1
    u64 row_mask : 8;
    u64 bank_mask : 8;
};
static_assert(sizeof(DppInfo) == sizeof(u64));

// Image instruction modifiers, from the suffixes of the opcode's name.
enum MimgModifier : u32 {
    Lod = 1u << 0,
    Bias = 1u << 1,
    LodClamp = 1u << 2,
    Derivative = 1u << 3,
    CoarseDerivative = 1u << 4,
    LodZero = 1u << 5,
    Compare = 1u << 6,
    Offset = 1u << 7,
};

struct InstOperand {
    OperandField field = OperandField::Undefined;
    OperandType type = OperandType::Undefined;
    bool neg = false;
    bool neg_hi = false;
    bool abs = false;
    bool sext = false;
    bool clamp = false;
    float multiplier = 0.0f; // 0.0 means none, else 2.0, 4.0 or 0.5
    bool op_sel = false;     // select the high 16-bit half
    bool op_sel_hi = false;  // packed math: high-half select
    u32 dst_unused = 3;      // SDWA unused-bits mode; 3 without SDWA
    u32 sel = 7;             // SDWA sub-dword select; 7 without SDWA
    std::optional<DppInfo> dpp;
    u32 code = 0xFFFFFFFF; // register index, raw operand code or literal value

    // The operand code of the inline constant -1.
    static constexpr u32 kConstMinusOneCode = 193;
    bool IsConstMinusOne() const {
        return field == OperandField::SignedConstIntNeg && code == kConstMinusOneCode;
    }
};

struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    u32 inst_class = 0;
    InstCategory category{};
    u64 control = 0;
    u32 length = 0;
    u32 src_count = 0;
    u32 dst_count = 0;
    std::array<InstOperand, 4> src{};
    std::array<InstOperand, 2> dst{};

    // pc + 4 + 4 * SIMM16 (the low half of `control`, read as signed).
    u32 BranchTarget(u32 pc) const;

    bool IsUnconditionalBranch() const;
    // Fatal for the debug branches (S_CBRANCH_CDBG*).
    bool IsConditionalBranch() const;
    bool IsTerminateInstruction() const;
    bool IsFork() const;
    bool IsCmpx() const;
    // The SAVEEXEC family (EXEC saved into the destination, then combined).
    bool IsSaveExec() const;
    // Whether the instruction writes EXEC or a half of it (V_CMPX and the
    // SAVEEXEC family included).
    bool WritesExec() const;
    // Whether a vector instruction writes a lane mask into scalar registers:
    // a compare (VCC, a pair, EXEC) or a carry or borrow out. Such a write
    // holds a bit for every lane, 0 for the lanes outside EXEC.
    bool WritesLaneMask() const;
};

} // namespace Shader::Gcn
