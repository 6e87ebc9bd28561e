// One IR instruction: opcode, flags, arguments (or phi operands), the block
// holding it and the exact list of its users.
#pragma once

#include <array>
#include <forward_list>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// One record of a use: `user` reads this instruction at argument `operand`.
struct Use {
    Inst* user{};
    u32 operand{};
};

// Instructions are linked into their block's list with plain (normal) links:
// neither the list nor the hook touches the other side when destroyed, because
// the instruction and block pools are released independently.
using InstListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

class Inst : public InstListHook {
public:
    using PhiArgs = boost::container::small_vector<std::pair<Block*, Value>, 2>;

    explicit Inst(Opcode op_, u32 flags_) noexcept;
    explicit Inst(const Inst& base);
    ~Inst();

    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    // Records that this instruction uses `used` at argument `operand`.
    void Use(Inst* used, u32 operand);
    // Removes every record of this instruction using `used` at `operand`.
    void UndoUse(Inst* used, u32 operand);

    [[nodiscard]] u32 UseCount() const noexcept {
        return use_count;
    }
    [[nodiscard]] bool HasUses() const noexcept {
        return use_count > 0;
    }
    [[nodiscard]] const std::forward_list<IR::Use>& Uses() const noexcept {
        return uses;
    }

    [[nodiscard]] Opcode GetOpcode() const noexcept {
        return op;
    }
    // True for the opcodes dead-code elimination must never remove.
    [[nodiscard]] bool MayHaveSideEffects() const noexcept;
    // Result type from the opcode table (Opaque for a phi).
    [[nodiscard]] IR::Type Type() const;

    [[nodiscard]] size_t NumArgs() const {
        return op == Opcode::Phi ? phi_args.size() : NumArgsOf(op);
    }
    [[nodiscard]] Value Arg(size_t index) const noexcept {
        if (op == Opcode::Phi) {
            return phi_args[index].second;
        }
        return args[index];
    }
    void SetArg(size_t index, Value value);
    // Every argument is immediate (Identity instructions followed).
    [[nodiscard]] bool AreAllArgsImmediates() const;

    void ClearArgs();
    void Invalidate();
    void ReplaceUsesWith(Value replacement, bool preserve = false);
    void ReplaceOpcode(Opcode opcode);

    // Phi operands.
    [[nodiscard]] Block* PhiBlock(size_t index) const;
    void AddPhiOperand(Block* predecessor, const Value& value);

    [[nodiscard]] u32 Flags() const noexcept {
        return flags;
    }
    template <typename FlagsType>
    requires(sizeof(FlagsType) <= sizeof(u32) && std::is_trivially_copyable_v<FlagsType>)
        [[nodiscard]] FlagsType Flags() const noexcept {
        FlagsType ret;
        std::memcpy(reinterpret_cast<char*>(&ret), &flags, sizeof(ret));
        return ret;
    }
    template <typename FlagsType>
    requires(sizeof(FlagsType) <= sizeof(u32) &&
             std::is_trivially_copyable_v<FlagsType>) void SetFlags(FlagsType value) noexcept {
        flags = 0;
        std::memcpy(&flags, &value, sizeof(value));
    }

    // SPIR-V result id, written only by the back end's dispatch.
    [[nodiscard]] u32 Definition() const noexcept {
        return definition;
    }
    template <typename DefinitionType>
    [[nodiscard]] DefinitionType Definition() const noexcept {
        return std::bit_cast<DefinitionType>(definition);
    }
    template <typename DefinitionType>
    void SetDefinition(DefinitionType def) noexcept {
        definition = std::bit_cast<u32>(def);
    }

    [[nodiscard]] Block* GetParent() const {
        ASSERT(parent != nullptr);
        return parent;
    }
    void SetParent(Block* block) noexcept {
        parent = block;
    }

private:
    void UseArg(const Value& value, u32 operand);
    void UndoUseArg(const Value& value, u32 operand);

    Opcode op{};
    u32 definition{};
    u32 flags{};
    Block* parent{};
    union {
        std::array<Value, MaxArgs> args;
        PhiArgs phi_args;
    };
    std::forward_list<IR::Use> uses;
    u32 use_count{};
};

} // namespace Shader::IR
