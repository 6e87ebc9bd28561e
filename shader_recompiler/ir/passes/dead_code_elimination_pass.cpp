// Dead-code elimination: one backward walk over each block of the post-order
// list drops every instruction nobody uses that has no side effect. A dead
// chain inside one block goes in one pass; a value whose last user is met
// later, or a cycle of unused phis, stays.
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void DeadCodeEliminationPass(IR::Program& program) {
    for (IR::Block* const block : program.post_order_blocks) {
        auto& insts = block->Instructions();
        for (auto it = insts.end(); it != insts.begin();) {
            --it;
            if (it->HasUses() || it->MayHaveSideEffects()) {
                continue;
            }
            it->Invalidate();
            it = insts.erase(it);
        }
    }
}

} // namespace Shader::Optimization
