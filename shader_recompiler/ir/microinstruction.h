// One IR instruction: opcode, flags, arguments (or phi operands), the block
// holding it and the exact list of its users.
#pragma once

#include <array>
#include <cstddef>
#include <forward_list>
#include <iterator>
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

// The uses of one instruction, the newest first. Most instructions have one
// user or none: the newest use is held in the list itself, and only the
// older ones of an instruction with several users take a node each, so a
// program of millions of instructions makes no allocation for most of them.
class UseList {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = IR::Use;
        using difference_type = std::ptrdiff_t;
        using pointer = const IR::Use*;
        using reference = const IR::Use&;

        const_iterator() = default;

        reference operator*() const noexcept {
            return at_newest ? *newest : *older;
        }
        pointer operator->() const noexcept {
            return &**this;
        }
        const_iterator& operator++() noexcept {
            if (at_newest) {
                at_newest = false;
            } else {
                ++older;
            }
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& other) const noexcept {
            return at_newest == other.at_newest && (at_newest || older == other.older);
        }

    private:
        friend class UseList;
        const_iterator(const IR::Use* newest_, bool at_newest_,
                       std::forward_list<IR::Use>::const_iterator older_) noexcept
            : newest{newest_}, at_newest{at_newest_}, older{older_} {}

        const IR::Use* newest{};
        bool at_newest{};
        std::forward_list<IR::Use>::const_iterator older{};
    };

    [[nodiscard]] const_iterator begin() const noexcept {
        return {&newest, !empty(), older.begin()};
    }
    [[nodiscard]] const_iterator end() const noexcept {
        return {&newest, false, older.end()};
    }
    [[nodiscard]] bool empty() const noexcept {
        return newest.user == nullptr;
    }
    [[nodiscard]] const IR::Use& front() const noexcept {
        return newest;
    }

    void push_front(const IR::Use& use) {
        if (!empty()) {
            older.push_front(newest);
        }
        newest = use;
    }

    // Removes every use `pred` holds for; returns how many.
    template <typename Pred>
    u32 remove_if(Pred pred) {
        u32 removed = 0;
        if (!older.empty()) {
            older.remove_if([&](const IR::Use& use) {
                const bool match = pred(use);
                removed += match ? 1 : 0;
                return match;
            });
        }
        if (!empty() && pred(newest)) {
            ++removed;
            if (older.empty()) {
                newest = {};
            } else {
                newest = older.front();
                older.pop_front();
            }
        }
        return removed;
    }

private:
    IR::Use newest; // no user: the list is empty
    std::forward_list<IR::Use> older;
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
    [[nodiscard]] const UseList& Uses() const noexcept {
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

    // The opcode, the use records and the parent share the first cache
    // line: recording a use and destroying the instruction touch no other.
    Opcode op{};
    u32 definition{};
    u32 flags{};
    u32 use_count{};
    Block* parent{};
    UseList uses;
    union {
        std::array<Value, MaxArgs> args;
        PhiArgs phi_args;
    };
};

} // namespace Shader::IR
