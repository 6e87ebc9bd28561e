// IR opcodes and their properties, all derived from the table in opcodes.inc.
#pragma once

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

constexpr size_t MaxArgs = 6;

namespace Detail {
struct OpcodeMeta {
    std::string_view name;
    Type type;
    std::array<Type, MaxArgs> arg_types;
};

// Bring the type names into scope for the table rows.
using enum Type;

constexpr std::array META_TABLE{
#define OPCODE(name, result, ...) OpcodeMeta{#name, result, {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

constexpr u8 CountArgs(const OpcodeMeta& meta) {
    u8 count = 0;
    while (count < MaxArgs && meta.arg_types[count] != Type::Void) {
        ++count;
    }
    return count;
}

// One byte per opcode: the hot paths read the argument count from here.
constexpr std::array<u8, META_TABLE.size()> NUM_ARGS = [] {
    std::array<u8, META_TABLE.size()> counts{};
    for (size_t i = 0; i < META_TABLE.size(); ++i) {
        counts[i] = CountArgs(META_TABLE[i]);
    }
    return counts;
}();
} // namespace Detail

constexpr size_t NumOpcodes = Detail::META_TABLE.size();
static_assert(NumOpcodes == 403);

// Result type of an opcode (Void when it produces nothing).
constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].type;
}

// Number of arguments an opcode takes.
constexpr size_t NumArgsOf(Opcode op) {
    return Detail::NUM_ARGS[static_cast<size_t>(op)];
}

// Type of argument `arg_index` of an opcode.
constexpr Type ArgTypeOf(Opcode op, size_t arg_index) {
    return Detail::META_TABLE[static_cast<size_t>(op)].arg_types[arg_index];
}

// Name of an opcode.
constexpr std::string_view NameOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].name;
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
