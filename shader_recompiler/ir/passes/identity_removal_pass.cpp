// Identity removal: every argument that names an Identity takes the value the
// chain forwards, and Identity and Void instructions leave their blocks. They
// are cleared only after all blocks are done, so a user in a later block can
// still follow a chain through an unlinked Identity.
#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

void IdentityRemovalPass(IR::BlockList& program) {
    std::vector<IR::Inst*> to_invalidate;
    for (IR::Block* const block : program) {
        for (auto it = block->begin(); it != block->end();) {
            const size_t num_args = it->NumArgs();
            for (size_t i = 0; i < num_args; ++i) {
                IR::Value arg;
                while ((arg = it->Arg(i)).InstRaw() != nullptr &&
                       arg.InstRaw()->GetOpcode() == IR::Opcode::Identity) {
                    it->SetArg(i, arg.InstRaw()->Arg(0));
                }
            }
            const IR::Opcode op = it->GetOpcode();
            if (op == IR::Opcode::Identity || op == IR::Opcode::Void) {
                to_invalidate.push_back(&*it);
                it = block->Instructions().erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IR::Inst* const inst : to_invalidate) {
        inst->Invalidate();
    }
}

} // namespace Shader::Optimization
