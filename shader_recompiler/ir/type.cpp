/*
 * Turns type sets into text for messages and tells whether two types may stand for each other,
 * with Opaque matching everything.
 */
#include <array>

#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

std::string NameOf(Type type) {
    // Indexed by bit position, so the order must follow the enumerators of Type. U32 | F32 has
    // bits 8 and 11 set and gives "U32|F32".
    static constexpr std::array<const char*, 26> names{
        "Opaque", "ScalarReg", "VectorReg", "Attribute", "Patch",         "U1",    "U8",
        "U16",    "U32",       "U64",       "F16",       "F32",           "F64",   "U32x2",
        "U32x3",  "U32x4",     "F16x2",     "F16x3",     "F16x4",         "F32x2", "F32x3",
        "F32x4",  "F64x2",     "F64x3",     "F64x4",     "StringLiteral",
    };
    const u32 bits = static_cast<u32>(type);
    if (bits == 0) {
        return "Void";
    }
    std::string result;
    for (u32 bit = 0; bit < names.size(); ++bit) {
        if ((bits >> bit) & 1) {
            if (!result.empty()) {
                result += '|';
            }
            result += names[bit];
        }
    }
    return result;
}

bool AreTypesCompatible(Type lhs, Type rhs) noexcept {
    return lhs == rhs || lhs == Type::Opaque || rhs == Type::Opaque;
}

} // namespace Shader::IR
