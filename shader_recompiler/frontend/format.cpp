/*
 * Answers lookups in constant instruction tables: format rows and opcode bases by encoding,
 * modifiers of MIMG opcodes, and names. The rows, bases and names come from the generated include,
 * which needs EncodingTable declared before it. The encoding lookups go through FindTable, and
 * nothing here changes at run time. For an encoding without a table, InstructionFormat stops while
 * the count and base lookups return 0.
 */
#include "shader_recompiler/frontend/format.h"

#include <array>

#include "common/assert.h"

namespace Shader::Gcn {

namespace {

struct EncodingTable {
    InstEncoding encoding;
    u32 base;
    const InstFormat* rows;
    u32 row_count;
};

#include "shader_recompiler/frontend/format_tables_generated.inc"

// Has static storage, so InstructionFormat can return a reference to it for an index past the
// table's rows.
constexpr InstFormat kEmptyRow{};

// The encodings' values are sparse bit patterns; their top nine bits tell them apart.
const EncodingTable* FindTable(InstEncoding encoding) {
    // Built at compile time: 512 slots for nine bits, with -1 for no table. A value of 0xBF800000
    // would use slot 383.
    static constexpr auto index = [] {
        std::array<s8, 512> table{};
        table.fill(-1);
        for (std::size_t i = 0; i < std::size(kEncodingTables); ++i) {
            table[static_cast<u32>(kEncodingTables[i].encoding) >> 23] = static_cast<s8>(i);
        }
        return table;
    }();
    const u32 value = static_cast<u32>(encoding);
    const s8 slot = index[value >> 23];
    // The slot covers only the top nine bits, so the full value is compared as well.
    if (slot < 0 || kEncodingTables[slot].encoding != encoding) {
        return nullptr;
    }
    return &kEncodingTables[slot];
}

} // namespace

const InstFormat& InstructionFormat(InstEncoding encoding, u32 index) {
    const EncodingTable* table = FindTable(encoding);
    if (!table) {
        UNREACHABLE();
    }
    return index < table->row_count ? table->rows[index] : kEmptyRow;
}

u32 FormatRowCount(InstEncoding encoding) {
    const EncodingTable* table = FindTable(encoding);
    return table ? table->row_count : 0;
}

u32 EncodingBase(InstEncoding encoding) {
    const EncodingTable* table = FindTable(encoding);
    return table ? table->base : 0;
}

u32 MimgModifiers(Opcode opcode) {
    const u32 base = EncodingBase(InstEncoding::MIMG);
    const u32 value = static_cast<u32>(opcode);
    // Checked first because the unsigned subtraction would wrap for an opcode below the MIMG
    // range.
    if (value < base || value - base >= std::size(kMimgModifiers)) {
        return 0;
    }
    return kMimgModifiers[value - base];
}

std::string_view NameOf(Opcode opcode) {
    const u32 value = static_cast<u32>(opcode);
    // An opcode past the table gives an empty name.
    return value < std::size(kOpcodeNames) ? kOpcodeNames[value] : std::string_view{};
}

std::string_view NameOf(InstEncoding encoding) {
    switch (encoding) {
#define TOVI_ENCODING_NAME(name)                                                                   \
    case InstEncoding::name:                                                                       \
        return #name;
        TOVI_ENCODING_NAME(SOP2)
        TOVI_ENCODING_NAME(SOPK)
        TOVI_ENCODING_NAME(SOP1)
        TOVI_ENCODING_NAME(SOPC)
        TOVI_ENCODING_NAME(SOPP)
        TOVI_ENCODING_NAME(SMRD)
        TOVI_ENCODING_NAME(VINTRP)
        TOVI_ENCODING_NAME(VOP3P)
        TOVI_ENCODING_NAME(VOP3)
        TOVI_ENCODING_NAME(DS)
        TOVI_ENCODING_NAME(MUBUF)
        TOVI_ENCODING_NAME(MTBUF)
        TOVI_ENCODING_NAME(MIMG)
        TOVI_ENCODING_NAME(EXP)
        TOVI_ENCODING_NAME(VOP2)
        TOVI_ENCODING_NAME(VOPC)
        TOVI_ENCODING_NAME(VOP1)
#undef TOVI_ENCODING_NAME
    default:
        return "ILLEGAL";
    }
}

} // namespace Shader::Gcn
