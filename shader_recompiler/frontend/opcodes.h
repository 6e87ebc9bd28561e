// The vocabulary of the GCN front end: the instruction encodings, the unified
// opcode enumeration (generated from tools/gcn_tables/gcn_isa.txt), the
// categories the translator dispatches on and the operand value types.
#pragma once

#include <string_view>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes_generated.h"

namespace Shader::Gcn {

// Each encoding's value is the fixed bit pattern of its first dword.
enum class InstEncoding : u32 {
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    SMRD = 0xC0000000,
    VINTRP = 0xC8000000,
    VOP3P = 0xCC000000,
    VOP3 = 0xD0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
    VOP2 = 0,
    VOPC = 0x7C000000,
    VOP1 = 0x7E000000,
    ILLEGAL = 1,
};

enum class InstCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

enum class OperandType : u32 {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
};

// Name of an opcode ("V_ADD_F32"); empty for a value without an enumerator.
std::string_view NameOf(Opcode opcode);

// Name of an encoding ("VOP3"); "ILLEGAL" for anything else.
std::string_view NameOf(InstEncoding encoding);

} // namespace Shader::Gcn
