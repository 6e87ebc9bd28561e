// A basic block: an ordered list of instructions and its edges.
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "shader_recompiler/ir/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

// A block's predecessors or successors. Most blocks have one or two of
// each, held in the block itself: a program of a million blocks makes no
// allocation for its edges.
using EdgeList = boost::container::small_vector<Block*, 2>;

class Block {
public:
    using InstructionList = boost::intrusive::list<Inst>;
    using size_type = InstructionList::size_type;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    explicit Block(Common::ObjectPool<Inst>& inst_pool_);
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block(Block&&) = delete;
    Block& operator=(Block&&) = delete;

    // Makes an instruction at the end of the block.
    iterator AppendNewInst(Opcode op, std::initializer_list<Value> args);
    // Makes an instruction before `insertion_point`; returns its position.
    iterator PrependNewInst(iterator insertion_point, Opcode op,
                            std::initializer_list<Value> args = {}, u32 flags = 0);
    // Makes a copy of `base` (not a phi) before `insertion_point`.
    iterator PrependNewInst(iterator insertion_point, const Inst& base);

    // Records the edge this -> successor.
    void AddBranch(Block* block);

    [[nodiscard]] const EdgeList& ImmPredecessors() const noexcept {
        return predecessors;
    }
    [[nodiscard]] const EdgeList& ImmSuccessors() const noexcept {
        return successors;
    }

    [[nodiscard]] InstructionList& Instructions() noexcept {
        return instructions;
    }
    [[nodiscard]] const InstructionList& Instructions() const noexcept {
        return instructions;
    }

    [[nodiscard]] bool IsSsaSealed() const noexcept {
        return ssa_sealed;
    }
    void SsaSeal() noexcept {
        ssa_sealed = true;
    }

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

    [[nodiscard]] bool empty() const {
        return instructions.empty();
    }
    [[nodiscard]] size_type size() const {
        return instructions.size();
    }
    [[nodiscard]] Inst& front() {
        return instructions.front();
    }
    [[nodiscard]] const Inst& front() const {
        return instructions.front();
    }
    [[nodiscard]] Inst& back() {
        return instructions.back();
    }
    [[nodiscard]] const Inst& back() const {
        return instructions.back();
    }
    [[nodiscard]] iterator begin() {
        return instructions.begin();
    }
    [[nodiscard]] const_iterator begin() const {
        return instructions.begin();
    }
    [[nodiscard]] iterator end() {
        return instructions.end();
    }
    [[nodiscard]] const_iterator end() const {
        return instructions.end();
    }
    [[nodiscard]] reverse_iterator rbegin() {
        return instructions.rbegin();
    }
    [[nodiscard]] reverse_iterator rend() {
        return instructions.rend();
    }
    [[nodiscard]] const_iterator cbegin() const {
        return instructions.cbegin();
    }
    [[nodiscard]] const_iterator cend() const {
        return instructions.cend();
    }

    // The control-flow-graph block this block was made from, or null.
    Gcn::Block* cfg_block{};

private:
    Common::ObjectPool<Inst>& inst_pool;
    InstructionList instructions;
    EdgeList predecessors;
    EdgeList successors;
    bool ssa_sealed{false};
    u32 definition{};
};

using BlockList = std::vector<Block*>;

// Text of a block with no block numbers and instructions numbered from 1.
std::string DumpBlock(const Block& block);

// Text of a block; numbers for new instructions are drawn from `inst_index`
// and stored in `inst_to_index`.
std::string DumpBlock(const Block& block, const std::map<const Block*, size_t>& block_to_index,
                      std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index);

} // namespace Shader::IR
