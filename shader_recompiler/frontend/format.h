// Format tables: one per encoding, one row per encoding-local opcode (for VOP3
// the row index comes from GcnDecodeContext::mapEncodingOp). A row gives the
// instruction's family number, its category, its source count and the value
// types of its operands. The rows are generated from gcn_isa.txt.
#pragma once

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

struct InstFormat {
    u32 inst_class = 0; // family number 0-79
    InstCategory category = InstCategory::Undefined;
    u32 src_count = 0;
    u32 dst_count = 0; // not used by the decoder
    OperandType src_type = OperandType::Undefined;
    OperandType dst_type = OperandType::Undefined;

    // A row with either type Undefined (an all-zero row in particular) does
    // not describe a decodable instruction.
    bool IsComplete() const {
        return src_type != OperandType::Undefined && dst_type != OperandType::Undefined;
    }
};

// Row `index` of the encoding's table; an index beyond the table gives an
// all-zero row. An encoding outside the 17 is fatal.
const InstFormat& InstructionFormat(InstEncoding encoding, u32 index);

// Number of rows of the encoding's table (0 for an unknown encoding).
u32 FormatRowCount(InstEncoding encoding);

// Unified opcode base of an encoding (0 for anything that is not one of the
// other 16 encodings).
u32 EncodingBase(InstEncoding encoding);

// MimgModifier set of a unified opcode (empty for everything but the image
// sample and gather variants with suffixes).
u32 MimgModifiers(Opcode opcode);

} // namespace Shader::Gcn
