// The control flow graph of a decoded GCN program: basic blocks cut at branch
// targets and terminators, linked by their branch conditions, then split at
// divergence scopes so that code running under a narrowed EXEC mask sits in a
// block of its own.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/object_pool.h"

namespace Shader::Gcn {

enum class EndClass : u32 {
    Branch = 0, // ends with a branch, or falls through to the next block
    Exit = 1,   // ends the program
};

struct Block : boost::intrusive::set_base_hook<boost::intrusive::optimize_size<false>> {
    u32 begin = 0;        // pc of the first instruction
    u32 end = 0;          // pc past the last instruction (see SplitDivergenceScopes)
    u32 begin_index = 0;  // first instruction in the program's list
    u32 end_index = 0;    // last instruction (inclusive)
    IR::Condition cond{}; // condition under which branch_true is taken
    GcnInst end_inst{};
    EndClass end_class{};
    Block* branch_true = nullptr;
    Block* branch_false = nullptr;
    bool is_dummy = false; // never set on a block of the graph; no IR block points at one

    // An empty block (a guard the graph puts in front of code that opens a
    // block) has end_index == begin_index - 1.
    [[nodiscard]] bool Empty() const {
        return end_index + 1 == begin_index;
    }

    // In program order; an empty guard before the code at its pc.
    bool operator<(const Block& rhs) const {
        return begin != rhs.begin ? begin < rhs.begin : Empty() && !rhs.Empty();
    }
};

class CFG {
    using Label = u32;

public:
    CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> inst_list);

    // Graphviz text of the graph (diagnostics only).
    std::string Dot() const;

    // Index of the instruction at a label's pc.
    u32 GetIndex(Label label) const;

    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    std::vector<u32> index_to_pc;
    boost::container::small_vector<Label, 16> labels;
    boost::intrusive::set<Block> blocks;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    // Puts the vector instructions of [first, last] of `m` into a block of
    // their own entered when the lane is in EXEC; returns the block with the
    // rest of `m` (null when the range reached m's end or held no vector
    // instruction).
    Block* SplitScope(Block& m, u32 first, u32 last);

    void AddLabel(Label address);
    Block* BlockAt(u32 pc);
    // Target of the S_SETPC_B64 at `index` built by the S_GETPC_B64 /
    // S_ADD_U32 (or S_SUB_U32) pattern; fatal when the pattern is not there.
    u32 ResolveSetPcTarget(u32 index) const;
};

} // namespace Shader::Gcn
