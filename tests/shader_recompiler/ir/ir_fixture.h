// Pools and blocks for tests that build IR by hand.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace ir_testing {

class IrFixture : public ::testing::Test {
protected:
    Shader::IR::Block* NewBlock() {
        return block_pool.Create(inst_pool);
    }

    // Opcode names of a block's instructions, in order.
    static std::vector<std::string> OpNames(const Shader::IR::Block& block) {
        std::vector<std::string> names;
        for (const auto& inst : block) {
            names.emplace_back(Shader::IR::NameOf(inst.GetOpcode()));
        }
        return names;
    }

    Common::ObjectPool<Shader::IR::Inst> inst_pool{64};
    Common::ObjectPool<Shader::IR::Block> block_pool{8};
};

} // namespace ir_testing
