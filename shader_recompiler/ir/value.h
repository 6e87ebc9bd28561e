// IR values: the tagged, trivially copyable operands of every instruction,
// and the typed views through which the emitter takes them.
#pragma once

#include <bit>
#include <cstring>
#include <functional>
#include <type_traits>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Block;
class Inst;

class Value {
public:
    Value() noexcept = default;
    explicit Value(IR::Inst* value) noexcept;
    explicit Value(IR::ScalarReg reg) noexcept;
    explicit Value(IR::VectorReg reg) noexcept;
    explicit Value(IR::Attribute value) noexcept;
    explicit Value(IR::Patch patch) noexcept;
    explicit Value(bool value) noexcept;
    explicit Value(u8 value) noexcept;
    explicit Value(u16 value) noexcept;
    explicit Value(u32 value) noexcept;
    explicit Value(u64 value) noexcept;
    explicit Value(f32 value) noexcept;
    explicit Value(f64 value) noexcept;
    explicit Value(const char* value) noexcept;

    // Void values.
    [[nodiscard]] bool IsEmpty() const noexcept {
        return type == Type::Void;
    }
    // Not an instruction value once Identity instructions are followed.
    [[nodiscard]] bool IsImmediate() const noexcept;
    [[nodiscard]] IR::Type Type() const noexcept;

    // The instruction this value points at directly (no following).
    [[nodiscard]] IR::Inst* InstRaw() const noexcept {
        return type == Type::Opaque ? inst : nullptr;
    }
    // The defining instruction after following Identity instructions; the
    // value must be an instruction value.
    [[nodiscard]] IR::Inst* InstRecursive() const;
    // The defining instruction after following Identity instructions, or
    // null for an immediate.
    [[nodiscard]] IR::Inst* TryInstRecursive() const;
    // What remains after following Identity instructions.
    [[nodiscard]] Value Resolve() const;
    [[nodiscard]] IR::Inst* ResolveInst() const {
        return Resolve().InstRaw();
    }

    [[nodiscard]] IR::ScalarReg ScalarReg() const {
        return Resolve().sreg;
    }
    [[nodiscard]] IR::VectorReg VectorReg() const {
        return Resolve().vreg;
    }
    [[nodiscard]] IR::Attribute Attribute() const {
        return Resolve().attribute;
    }
    [[nodiscard]] IR::Patch Patch() const {
        return Resolve().patch;
    }
    [[nodiscard]] bool U1() const {
        return Resolve().imm_u1;
    }
    [[nodiscard]] u8 U8() const {
        return Resolve().imm_u8;
    }
    [[nodiscard]] u16 U16() const {
        return Resolve().imm_u16;
    }
    [[nodiscard]] u32 U32() const {
        return Resolve().imm_u32;
    }
    [[nodiscard]] u64 U64() const {
        return Resolve().imm_u64;
    }
    [[nodiscard]] f32 F32() const {
        return Resolve().imm_f32;
    }
    [[nodiscard]] f64 F64() const {
        return Resolve().imm_f64;
    }
    [[nodiscard]] const char* StringLiteral() const {
        return Resolve().string_literal;
    }

    // Accessor names used across the passes and the back end.
    [[nodiscard]] bool AsU1() const {
        return U1();
    }
    [[nodiscard]] u8 AsU8() const {
        return U8();
    }
    [[nodiscard]] u16 AsU16() const {
        return U16();
    }
    [[nodiscard]] u32 AsU32() const {
        return U32();
    }
    [[nodiscard]] u64 AsU64() const {
        return U64();
    }
    [[nodiscard]] f32 AsF32() const {
        return F32();
    }
    [[nodiscard]] f64 AsF64() const {
        return F64();
    }
    [[nodiscard]] const char* AsStringLiteral() const {
        return StringLiteral();
    }

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const {
        return !(*this == other);
    }

    // Raw tag, for hashing and dumps.
    [[nodiscard]] IR::Type Tag() const noexcept {
        return type;
    }

private:
    friend struct std::hash<Value>;

    IR::Type type{};
    union {
        IR::Inst* inst;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        u64 imm_u64;
        f32 imm_f32;
        f64 imm_f64;
        const char* string_literal;
    };
};
static_assert(std::is_trivially_copyable_v<Value>);
static_assert(sizeof(Value) == 16);

// A value whose type lies in the set `type_`.
template <IR::Type type_>
class TypedValue : public Value {
public:
    TypedValue() = default;

    // Views convert freely into wider ones; into a narrower one the value's
    // type is checked.
    template <IR::Type other_type>
    requires((other_type & type_) != IR::Type::Void) explicit(false)
        TypedValue(const TypedValue<other_type>& value)
        : Value(value) {
        if constexpr ((static_cast<u32>(other_type) & ~static_cast<u32>(type_)) != 0) {
            if ((value.Type() & type_) == IR::Type::Void) {
                UNREACHABLE_MSG("Incompatible types {} and {}", type_, value.Type());
            }
        }
    }

    explicit TypedValue(const Value& value) : Value(value) {
        if ((value.Type() & type_) == IR::Type::Void) {
            UNREACHABLE_MSG("Incompatible types {} and {}", type_, value.Type());
        }
    }

    explicit TypedValue(IR::Inst* inst_) : TypedValue(Value(inst_)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;
using UAny = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;

} // namespace Shader::IR

template <>
struct std::hash<Shader::IR::Value> {
    std::size_t operator()(const Shader::IR::Value& value) const;
};
