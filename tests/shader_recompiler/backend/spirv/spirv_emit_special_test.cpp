// The lane and debug-print emitters read back through spirv-dis: which
// group instruction each lane operation becomes and the capability it
// brings, and the debug print's extended instruction with its arguments.
// Every module passes spirv-val.
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_compute.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace {

using spirv_testing::CountLines;
using spirv_testing::GcnCompute;

// v3 is the thread's input word, v6 the word each case stores.
constexpr const char* kLoad = R"(
v_lshlrev_b32 v2, 2, v0
buffer_load_dword v3, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
)";
constexpr const char* kStoreV6 = R"(
buffer_store_dword v6, v2, s[4:7], 0 offen
s_endpgm
)";

struct LaneEmission {
    const char* gcn;
    // Lines of the disassembly that hold each text, and how many.
    std::vector<std::pair<const char*, size_t>> lines;
};

TEST(SpirvEmitLanes, EachLaneOperationBecomesItsGroupInstruction) {
    const std::vector<LaneEmission> cases{
        {"v_readlane_b32 s20, v3, 5\nv_mov_b32 v6, s20",
         {{"OpGroupNonUniformBroadcast ", 1},
          {"OpGroupNonUniformShuffle ", 0},
          {"OpCapability GroupNonUniformBallot", 1}}},
        // A lane known at run time: a shuffle, which takes it per invocation.
        {"s_and_b32 s21, s16, 7\nv_readlane_b32 s20, v3, s21\nv_mov_b32 v6, s20",
         {{"OpGroupNonUniformShuffle ", 1},
          {"OpGroupNonUniformBroadcast ", 0},
          {"OpCapability GroupNonUniformShuffle", 1}}},
        {"v_readfirstlane_b32 s20, v3\nv_mov_b32 v6, s20",
         {{"OpGroupNonUniformBroadcastFirst ", 1}, {"OpCapability GroupNonUniformBallot", 1}}},
        // A write selects in the named lane by the lane index.
        {"v_mov_b32 v6, v3\nv_writelane_b32 v6, s16, 2",
         {{"OpSelect ", 1}, {"BuiltIn SubgroupLocalInvocationId", 1}}},
        {"ds_swizzle_b32 v6, v3 offset:swizzle(SWAP,1)\ns_waitcnt lgkmcnt(0)",
         {{"OpGroupNonUniformShuffle ", 1}, {"OpCapability GroupNonUniformShuffle", 1}}},
        {"ds_swizzle_b32 v6, v3 offset:swizzle(QUAD_PERM,1,0,3,2)\ns_waitcnt lgkmcnt(0)",
         {{"OpGroupNonUniformShuffle ", 1}, {"OpCapability GroupNonUniformQuad", 1}}},
        // Whether any lane's bit is set: the vote, with its capability.
        {"v_cmp_gt_u32 vcc, 5, v3\nv_cmp_gt_u64 s[26:27], vcc, 0\n"
         "v_cndmask_b32 v6, 2, 1, s[26:27]",
         {{"OpGroupNonUniformAny ", 1}, {"OpCapability GroupNonUniformVote", 1}}},
        // The first set bit of the mask's words (the comparison's ballot),
        // which is -1 for an empty mask where the ballot search has none.
        {"v_cmp_gt_u32 vcc, 5, v3\ns_ff1_i32_b64 s20, vcc\nv_mov_b32 v6, s20",
         {{"OpGroupNonUniformBallot ", 1},
          {"OpGroupNonUniformBallotFindLSB ", 0},
          {"FindILsb", 2},
          {"OpCapability GroupNonUniformBallot", 1}}},
        {"s_mov_b32 s20, exec_lo\nv_mov_b32 v6, s20",
         {{"OpGroupNonUniformBallot ", 1}, {"OpCapability GroupNonUniformBallot", 1}}},
    };
    for (const LaneEmission& c : cases) {
        SCOPED_TRACE(c.gcn);
        GcnCompute gcn;
        gcn.AddBuffer(0, std::vector<u32>(64));
        gcn.AddBuffer(4, std::vector<u32>(64));
        const auto outcome = gcn.Emit(std::string{kLoad} + c.gcn + kStoreV6);
        if (!outcome.assembled) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        if (outcome.disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        const auto validation = spirv_testing::Validate(outcome.spirv);
        EXPECT_TRUE(!validation.ran || validation.valid) << validation.output;
        for (const auto& [text, count] : c.lines) {
            EXPECT_EQ(CountLines(outcome.disassembly, text), count) << text << "\n"
                                                                    << outcome.disassembly;
        }
    }
}

// The debug print: one NonSemantic.DebugPrintf instruction with the format
// string and as many arguments as the print counts.
TEST(SpirvEmitSpecial, DebugPrintPassesTheFormatAndItsArguments) {
    for (u32 count : {0U, 1U, 4U}) {
        SCOPED_TRACE(count);
        GcnCompute gcn;
        gcn.AddBuffer(0, std::vector<u32>(64));
        gcn.AddBuffer(4, std::vector<u32>(64));
        spirv_testing::TranslatedProgram translated;
        const auto outcome =
            gcn.TranslateOnly(std::string{kLoad} + "v_mov_b32 v6, v3" + kStoreV6, translated);
        if (!outcome.assembled) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        // After the first instruction with a 32-bit result: its value, then
        // constants.
        Shader::IR::Block* const block = translated.program->blocks.front();
        auto at = block->begin();
        Shader::IR::Value value;
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (it->Type() == Shader::IR::Type::U32) {
                value = Shader::IR::Value{&*it};
                at = std::next(it);
                break;
            }
        }
        ASSERT_FALSE(value.IsEmpty());
        Shader::IR::IREmitter ir{*block, at};
        boost::container::small_vector<Shader::IR::Value, 5> args;
        for (u32 i = 0; i < count; ++i) {
            args.push_back(i == 0 ? value : Shader::IR::Value{ir.Imm32(100 + i)});
        }
        ir.DebugPrint("value %u", args);
        Shader::Backend::Bindings bindings{};
        const std::vector<u32> spirv = Shader::Backend::SPIRV::EmitSPIRV(
            gcn.profile, translated.runtime_info, *translated.program, bindings);
        const auto validation = spirv_testing::Validate(spirv);
        EXPECT_TRUE(!validation.ran || validation.valid) << validation.output;
        const std::string text = spirv_testing::Disassemble(spirv);
        if (text.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        EXPECT_EQ(CountLines(text, "OpExtInstImport \"NonSemantic.DebugPrintf\""), 1U) << text;
        EXPECT_EQ(CountLines(text, "OpString \"value %u\""), 1U) << text;
        // The print's line: set, instruction 1, the format, the arguments.
        const std::regex print{R"(OpExtInst %\d+ %\d+ 1 %\d+((?: %\d+)*)\s*$)"};
        std::istringstream lines{text};
        std::string line;
        size_t prints = 0;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (std::regex_search(line, m, print)) {
                ++prints;
                EXPECT_EQ(std::count(m[1].first, m[1].second, '%'), count) << line;
            }
        }
        EXPECT_EQ(prints, 1U) << text;
    }
}

} // namespace
