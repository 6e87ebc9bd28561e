// Hand-built IR for pass tests: pools, blocks, a program around them, and
// the printed form the expectations are written in.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace pass_testing {

using namespace Shader::IR;

inline ScalarReg Sgpr(u32 index) {
    return static_cast<ScalarReg>(index);
}
inline VectorReg Vgpr(u32 index) {
    return static_cast<VectorReg>(index);
}

inline U32 Imm(u32 value) {
    return U32{Value{value}};
}

// The program dump without instruction addresses, its values renumbered
// from %1 in the order they first appear in the text.
inline std::string Print(const BlockList& blocks) {
    std::map<const Block*, size_t> block_to_index;
    std::map<const Inst*, size_t> inst_to_index;
    const std::string text =
        std::regex_replace(DumpProgramText(blocks, block_to_index, inst_to_index),
                           std::regex{"\\[[0-9a-f]{16}\\] "}, "");
    std::map<std::string, size_t> renumbered;
    std::string out;
    const std::regex value{"%([0-9]+)( +=)?"};
    auto last = text.cbegin();
    for (std::sregex_iterator it{text.cbegin(), text.cend(), value}, end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        const auto [entry, added] = renumbered.emplace((*it)[1].str(), renumbered.size() + 1);
        const std::string name = "%" + std::to_string(entry->second);
        out += name;
        if ((*it)[2].matched) {
            // A definition: the "=" stays in its column.
            out.append(name.size() < 7 ? 7 - name.size() : 1, ' ');
            out += '=';
        }
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

class PassFixture : public ::testing::Test {
protected:
    Block* NewBlock() {
        Block* const block = block_pool.Create(inst_pool);
        program.blocks.push_back(block);
        return block;
    }

    // Post order is the reverse of the order the blocks were made in, which
    // the tests keep a reverse post order.
    void MakePostOrder() {
        program.post_order_blocks.assign(program.blocks.rbegin(), program.blocks.rend());
    }

    // Identity removal and dead-code elimination, as the pipeline ends.
    void Clean() {
        Shader::Optimization::IdentityRemovalPass(program.blocks);
        Shader::Optimization::DeadCodeEliminationPass(program);
    }

    static std::vector<std::string> OpNamesOf(const Block& block) {
        std::vector<std::string> names;
        for (const Inst& inst : block) {
            names.emplace_back(NameOf(inst.GetOpcode()));
        }
        return names;
    }

    std::string Text() const {
        return Print(program.blocks);
    }

    Common::ObjectPool<Inst> inst_pool{256};
    Common::ObjectPool<Block> block_pool{16};
    Shader::Info info{};
    Program program{info};
};

} // namespace pass_testing
