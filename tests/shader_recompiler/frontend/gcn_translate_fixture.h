// The translator's test fixture: a harness holding the records one
// translation needs, translation of decoded instructions into one IR block
// and its text, and tables of golden cases (LLVM-assembled source beside the
// expected IR text).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/basic_block.h"

namespace gcn_test {

using namespace Shader;
using namespace Shader::Gcn;

// Block text without instruction addresses and the "Block" header.
inline std::string BlockText(const IR::Block& block) {
    std::string text = IR::DumpBlock(block);
    text = std::regex_replace(text, std::regex{"\\[[0-9a-f]{16}\\] "}, "");
    const auto first_line = text.find('\n');
    return first_line == std::string::npos ? std::string{} : text.substr(first_line + 1);
}

// Everything one translation needs; tests adjust the records before
// translating.
struct Harness {
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
    std::vector<u32> user_data;

    explicit Harness(Stage stage = Stage::Compute) {
        SetStage(stage);
        runtime_info.allocated_vgpr_count = 16;
    }
    void SetStage(Stage stage) {
        info.stage = stage;
        runtime_info.stage = stage;
        switch (stage) {
        case Stage::Fragment:
            info.l_stage = LogicalStage::Fragment;
            break;
        case Stage::Vertex:
        case Stage::Export:
        case Stage::Local:
            info.l_stage = LogicalStage::Vertex;
            break;
        case Stage::Geometry:
            info.l_stage = LogicalStage::Geometry;
            break;
        case Stage::Hull:
            info.l_stage = LogicalStage::TessellationControl;
            break;
        case Stage::Compute:
            info.l_stage = LogicalStage::Compute;
            break;
        }
    }
};

class TranslateTest : public ::testing::Test {
protected:
    // Translates the instructions into one block and returns its text.
    std::string Translate(const std::vector<GcnInst>& insts, Harness& setup) {
        return BlockText(*TranslateBlock(insts, setup));
    }
    // The same, returning the block; the first instruction is at byte
    // offset `pc`.
    IR::Block* TranslateBlock(const std::vector<GcnInst>& insts, Harness& setup, u32 pc = 0) {
        setup.info.user_data = setup.user_data;
        IR::Block* block = block_pool.Create(inst_pool);
        Translator translator{setup.info, setup.runtime_info, setup.profile};
        translator.Translate(block, pc, insts);
        return block;
    }

    Common::ObjectPool<IR::Inst> inst_pool{256};
    Common::ObjectPool<IR::Block> block_pool{8};
};

struct GoldenCase {
    const char* name;
    const char* source;
    const char* expected;
};

// With TOVI_GOLDEN_DUMP set, each case's actual text is also written to
// standard error between "=== <name>" and "=== end", for reviewing a new
// table.
inline void DumpGolden(const char* name, const std::string& text) {
    if (std::getenv("TOVI_GOLDEN_DUMP") != nullptr) {
        std::fprintf(stderr, "=== %s\n%s=== end\n", name, text.c_str());
    }
}

// Runs a table of cases in one setup each.
#define RUN_GOLDEN_TABLE(cases, make_setup)                                                        \
    for (const gcn_test::GoldenCase& c : cases) {                                                  \
        SCOPED_TRACE(c.name);                                                                      \
        GCN_ASSEMBLE_OR_SKIP(assembled, c.source);                                                 \
        gcn_test::Harness setup = make_setup;                                                      \
        const std::string text = Translate(gcn_test::DecodeAll(assembled.Words()), setup);         \
        gcn_test::DumpGolden(c.name, text);                                                        \
        EXPECT_EQ(text, c.expected) << "actual:\n" << text;                                        \
        EXPECT_FALSE(setup.info.translation_failed);                                               \
    }

} // namespace gcn_test
