/*
 * Builds tagged operands, sees through Identity instructions to what they forward, and compares
 * and hashes operands so they can serve as map keys. Resolve is the base of the instruction
 * lookups; equality works on the value as it stands, without resolving it. The tag decides which
 * union member may be read.
 */
#include <cstring>
#include <string_view>

#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// The pointer must not be null: the value is tagged Opaque regardless, and Resolve and Type
// dereference it.
Value::Value(IR::Inst* value) noexcept : type{Type::Opaque}, inst{value} {}
Value::Value(IR::ScalarReg reg) noexcept : type{Type::ScalarReg}, sreg{reg} {}
Value::Value(IR::VectorReg reg) noexcept : type{Type::VectorReg}, vreg{reg} {}
Value::Value(IR::Attribute value) noexcept : type{Type::Attribute}, attribute{value} {}
Value::Value(IR::Patch value) noexcept : type{Type::Patch}, patch{value} {}
Value::Value(bool value) noexcept : type{Type::U1}, imm_u1{value} {}
Value::Value(u8 value) noexcept : type{Type::U8}, imm_u8{value} {}
Value::Value(u16 value) noexcept : type{Type::U16}, imm_u16{value} {}
Value::Value(u32 value) noexcept : type{Type::U32}, imm_u32{value} {}
Value::Value(u64 value) noexcept : type{Type::U64}, imm_u64{value} {}
Value::Value(f32 value) noexcept : type{Type::F32}, imm_f32{value} {}
Value::Value(f64 value) noexcept : type{Type::F64}, imm_f64{value} {}
// Keeps the pointer, not the text, so the string must outlive every copy of the value.
Value::Value(const char* value) noexcept : type{Type::StringLiteral}, string_literal{value} {}

Value Value::Resolve() const {
    Value value = *this;
    // An Identity of an Identity of the U32 7 resolves to the U32 7. A cycle of Identities would
    // never end.
    while (value.type == Type::Opaque && value.inst->GetOpcode() == Opcode::Identity) {
        value = value.inst->Arg(0);
    }
    return value;
}

bool Value::IsImmediate() const noexcept {
    // An empty value counts as immediate too, since only Opaque is ruled out.
    return Resolve().type != Type::Opaque;
}

IR::Inst* Value::InstRecursive() const {
    const Value value = Resolve();
    ASSERT(value.type == Type::Opaque);
    return value.inst;
}

IR::Inst* Value::TryInstRecursive() const {
    return Resolve().InstRaw();
}

IR::Type Value::Type() const noexcept {
    if (type != Type::Opaque) {
        return type;
    }
    const IR::Inst* const def = inst;
    if (def->GetOpcode() == Opcode::Identity) {
        return def->Arg(0).Type();
    }
    // A phi's result type depends on the phi, not on its opcode, and is kept in its flag word.
    if (def->GetOpcode() == Opcode::Phi) {
        return static_cast<IR::Type>(def->Flags());
    }
    return def->Type();
}

// Identities are not followed: one that forwards 7 differs from the immediate 7.
bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case Type::Void:
        return true;
    case Type::Opaque:
        return inst == other.inst;
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        // Floats compare by their bits, so 0.0 and -0.0 differ and a NaN equals itself, as a map
        // key needs.
        return imm_u32 == other.imm_u32;
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        return imm_u64 == other.imm_u64;
    case Type::U1:
    case Type::U8:
        return imm_u8 == other.imm_u8;
    case Type::U16:
    case Type::F16:
        return imm_u16 == other.imm_u16;
    case Type::StringLiteral:
        // Compares the text, so equal strings at different addresses match.
        return std::string_view{string_literal} == std::string_view{other.string_literal};
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid type {}", type);
}

} // namespace Shader::IR

std::size_t std::hash<Shader::IR::Value>::operator()(const Shader::IR::Value& value) const {
    using Shader::IR::Type;
    constexpr u64 K = 0x9e3779b9U;
    const u64 t = static_cast<u32>(value.type);
    // Mixes in the tag, so a U32 and an F32 with the same bits normally hash apart.
    const u64 h = t ^ ((t << 12) + (t >> 4) + K);
    u64 p = 0;
    switch (value.type) {
    case Type::Void:
        return h;
    case Type::Opaque:
        // Unlike equality, this follows Identities. Equal values still hash alike, but redirecting
        // an Identity while its value is a key changes the hash, and the entry can no longer be
        // found.
        return reinterpret_cast<std::size_t>(value.TryInstRecursive());
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        p = value.imm_u32;
        break;
    case Type::U1:
    case Type::U8:
        p = value.imm_u8;
        break;
    case Type::U16:
    case Type::F16:
        p = value.imm_u16;
        break;
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        p = value.imm_u64;
        break;
    default:
        // Patch and StringLiteral values end here, so they cannot be keys.
        UNREACHABLE_MSG("Invalid type {}", value.type);
    }
    return p ^ ((p << 12) + (p >> 4) + h + K);
}
