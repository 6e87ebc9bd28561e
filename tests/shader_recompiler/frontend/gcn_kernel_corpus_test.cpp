// Real programs: every instruction clang emits for gfx701 decodes, and the
// control flow graph of the whole corpus builds.
#include <gtest/gtest.h>

#include "gcn_kernel_corpus.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// Decodes the whole corpus as one instruction stream, builds a single graph over it, and checks
// the two against each other through the number of S_ENDPGM instructions.
TEST(GcnKernelCorpus, DecodesAndBuildsItsGraph) {
    const std::vector<u32> words = gcn_test::LoadKernelCorpus();
    // An unreadable file or one under four bytes also gives no words, so it skips too.
    if (words.empty()) {
        GTEST_SKIP() << "the kernel corpus was not built (clang-14 or llvm-objcopy-14 missing)";
    }
    GcnDecodeContext decoder;
    GcnCodeSlice slice(words);
    std::vector<GcnInst> insts;
    std::size_t bytes = 0;
    u32 endpgm = 0;
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
        bytes += insts.back().length;
        endpgm += insts.back().opcode == Opcode::S_ENDPGM;
    }
    // Lengths are in bytes: the sum matches only if they agree with the words the slice consumed.
    EXPECT_EQ(bytes, words.size() * 4);
    EXPECT_GE(insts.size(), 500u);
    EXPECT_GE(endpgm, 9u); // one per kernel

    // Declared before the graph, so it is destroyed after it.
    Common::ObjectPool<Block> pool{64};
    const CFG cfg(pool, insts);
    EXPECT_GE(cfg.blocks.size(), 20u);
    u32 exits = 0;
    for (const Block& block : cfg.blocks) {
        EXPECT_LE(block.begin_index, block.end_index);
        exits += block.end_class == EndClass::Exit;
        if (block.end_class == EndClass::Branch) {
            EXPECT_NE(block.branch_true, nullptr);
        }
    }
    // A dropped or merged program end makes these counts differ.
    EXPECT_EQ(exits, endpgm);
}

} // namespace
} // namespace Shader::Gcn
