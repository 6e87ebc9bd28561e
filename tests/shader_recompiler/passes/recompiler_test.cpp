// The whole pipeline: programs assembled by LLVM go through
// Shader::TranslateProgram and come out as finished IR, against the
// expected text beside them; the first-word warning, pool reuse and the
// GCN dump.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "frontend/gcn_asm.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/validate.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;

struct Harness {
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;

    explicit Harness(Stage stage) {
        info.stage = stage;
        runtime_info.stage = stage;
        info.l_stage = stage == Stage::Fragment ? LogicalStage::Fragment : LogicalStage::Compute;
        runtime_info.allocated_vgpr_count = 16;
        // v0 holds FragCoord.x.
        runtime_info.fs_info.input_address = 1u << 8;
        runtime_info.fs_info.input_enable = 1u << 8;
        // Render target 0 takes four 32-bit components.
        runtime_info.fs_info.color_buffers[0].SetExportFormat(9);
        runtime_info.fs_info.color_buffers[0].swizzle = Vulkan::ColorTargetFormat::Identity();
    }
};

std::string ProgramText(const IR::Program& program) {
    return pass_testing::Print(program.blocks);
}

bool HasRegisterAccess(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const auto name = IR::NameOf(inst.GetOpcode());
            if (name.find("Register") != std::string_view::npos || name == "GetScc" ||
                name == "SetScc" || name == "GetExec" || name == "SetExec" ||
                name.find("Variable") != std::string_view::npos) {
                return true;
            }
        }
    }
    return false;
}

// Two nested counting loops summing into s1, whose sum is exported.
constexpr const char* kNestedLoops = R"(
s_mov_b32 vcc_hi, 0x1234
s_mov_b32 s0, 0
s_mov_b32 s1, 0

s_mov_b32 s2, 0

s_add_u32 s1, s1, s2
s_add_u32 s2, s2, 1
s_cmp_lt_u32 s2, 4
s_cbranch_scc1 -4
s_add_u32 s0, s0, 1
s_cmp_lt_u32 s0, 3
s_cbranch_scc1 -8
v_add_f32 v1, s1, v0
exp mrt0 v1, v1, v1, v1 done vm
s_endpgm
)";

// s0 counts the outer loop, s2 the inner one, s1 sums across both.
constexpr const char* kNestedLoopsIr = R"(Block $0
         Prologue
%1     = GetAttribute FragCoord, #0, #0 (uses: 1)

Block $1
%2     = Phi [ {Block $0}, #0 ], [ {Block $7}, %3 ] (uses: 1)
%4     = Phi [ {Block $0}, #0 ], [ {Block $7}, %5 ] (uses: 1)

Block $2

Block $3
%6     = Phi [ {Block $2}, #0 ], [ {Block $5}, %7 ] (uses: 2)
%8     = Phi [ {Block $2}, %4 ], [ {Block $5}, %5 ] (uses: 1)

Block $4
%5     = IAdd32 %8, %6 (uses: 3)
%7     = IAdd32 %6, #1 (uses: 2)
%9     = ULessThan32 %7, #4 (uses: 1)

Block $5
%10    = ConditionRef %9 (uses: 0)

Block $6
%3     = IAdd32 %2, #1 (uses: 2)
%11    = ULessThan32 %3, #3 (uses: 1)

Block $7
%12    = ConditionRef %11 (uses: 0)

Block $8
%13    = BitCastF32U32 %5 (uses: 1)
%14    = FPAdd32 %13, %1 (uses: 4)
         SetAttribute RenderTarget0, %14, #0
         SetAttribute RenderTarget0, %14, #1
         SetAttribute RenderTarget0, %14, #2
         SetAttribute RenderTarget0, %14, #3

Block $9
         Epilogue

)";

// The recompiler's tests translate with the IR checked after every pass,
// whatever the build type.
TEST(Recompiler, ValidatesAfterEveryPass) {
    EXPECT_TRUE(IR::ValidationEnabled());
}

TEST(Recompiler, NestedLoopsBecomeSsa) {
    GCN_ASSEMBLE_OR_SKIP(assembled, kNestedLoops);
    Harness h{Stage::Fragment};
    Pools pools;
    const std::vector<u32> words = assembled.Words();
    const IR::Program program = TranslateProgram(words, pools, h.info, h.runtime_info, h.profile);
    EXPECT_FALSE(h.info.translation_failed);
    EXPECT_FALSE(HasRegisterAccess(program));
    EXPECT_EQ(ProgramText(program), kNestedLoopsIr);
}

// Bit fields of constants whose field reaches past bit 31: the extracts
// stay within the word, so that constant propagation folds them to the
// hardware's value ((s >> offset) & mask) instead of stopping on an
// undefined extract.
TEST(Recompiler, BitFieldsPastTheWordFoldToTheHardwareValue) {
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(
s_mov_b32 vcc_hi, 0x1234
s_mov_b32 s1, 0xabcdef12
v_bfe_u32 v1, s1, 24, 16
v_bfe_i32 v2, s1, 24, 16
s_bfe_u32 s2, s1, 0x200004
v_mov_b32 v3, s2
v_bfe_i32 v4, s1, 4, 0
exp mrt0 v1, v2, v3, v4 done vm
s_endpgm
)");
    Harness h{Stage::Fragment};
    Pools pools;
    const std::vector<u32> words = assembled.Words();
    const IR::Program program = TranslateProgram(words, pools, h.info, h.runtime_info, h.profile);
    EXPECT_FALSE(h.info.translation_failed);
    // v1 = 0xAB and v2 = 0xFFFFFFAB (the field from bit 24 up, sign-extended),
    // exported as float bits; the scalar extract of width 32 from bit 4
    // keeps its clamped width (28); an empty signed field is 0.
    EXPECT_EQ(ProgramText(program), R"(Block $0
         Prologue
%1     = UMin32 #32, #28 (uses: 1)
%2     = BitFieldUExtract #2882400018, #4, %1 (uses: 1)
%3     = BitCastF32U32 %2 (uses: 1)
         SetAttribute RenderTarget0, #2.4e-43, #0
         SetAttribute RenderTarget0, #-nan, #1
         SetAttribute RenderTarget0, %3, #2
         SetAttribute RenderTarget0, #0, #3

Block $1
         Epilogue

)");
}

TEST(Recompiler, SecondTranslationOnTheSamePoolsIsComplete) {
    GCN_ASSEMBLE_OR_SKIP(assembled, kNestedLoops);
    Pools pools;
    const std::vector<u32> words = assembled.Words();
    std::string first;
    for (int round = 0; round < 2; ++round) {
        Harness h{Stage::Fragment};
        const IR::Program program =
            TranslateProgram(words, pools, h.info, h.runtime_info, h.profile);
        if (round == 0) {
            first = ProgramText(program);
        } else {
            EXPECT_EQ(ProgramText(program), first);
        }
    }
}

TEST(Recompiler, FirstWordOtherThanTheMarkerIsWarnedAbout) {
    GCN_ASSEMBLE_OR_SKIP(marked, "s_mov_b32 vcc_hi, 0x1234\ns_endpgm\n");
    GCN_ASSEMBLE_OR_SKIP(unmarked, "s_mov_b32 s0, 0x1234\ns_endpgm\n");
    for (const auto* assembled : {&marked, &unmarked}) {
        Harness h{Stage::Compute};
        Pools pools;
        const std::vector<u32> words = assembled->Words();
        ::testing::internal::CaptureStderr();
        (void)TranslateProgram(words, pools, h.info, h.runtime_info, h.profile);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const bool warned =
            log.find("First instruction is not s_mov_b32 vcc_hi, #imm") != std::string::npos;
        EXPECT_EQ(warned, assembled == &unmarked) << log;
    }
}

TEST(Recompiler, GcnDumpLines) {
    GCN_ASSEMBLE_OR_SKIP(assembled, "s_mov_b32 s4, vcc_lo\nv_add_f32 v1, s1, v0\ns_endpgm\n");
    const auto insts = gcn_test::DecodeAll(assembled.Words());
    EXPECT_EQ(DumpGcnText(insts),
              "00000 S_MOV_B32                     d0=ScalarGPR:0x4 s0=VccLo:0x6a\n"
              "00004 V_ADD_F32                    VOP2 d0=:0x1 s0=ScalarGPR:0x1 s1=:0x0\n"
              "00008 S_ENDPGM                     \n");
}

// The dump switch is read once per process: the child is a fresh run.
TEST(Recompiler, DumpsGoToTheShaderFolderWhenSwitchedOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GCN_ASSEMBLE_OR_SKIP(assembled, "s_mov_b32 vcc_hi, 0x1234\ns_endpgm\n");
    const std::vector<u32> words = assembled.Words();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tovi_recompiler_dump_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    EXPECT_EXIT(
        {
            ::setenv("TOVI_DUMP_SHADERS", "1", 1);
            ::setenv("TOVI_GPU_USER_DIR", dir.c_str(), 1);
            Harness h{Stage::Compute};
            h.info.pgm_hash = 0xab;
            Pools pools;
            (void)TranslateProgram(words, pools, h.info, h.runtime_info, h.profile);
            const auto dumps = dir / "shader" / "dumps";
            bool all = true;
            for (const char* name :
                 {"cs_0x00000000000000ab.gcn.txt", "cs_0x00000000000000ab.irprogram.txt",
                  "cs_0x00000000000000ab.asl.txt"}) {
                all = all && std::filesystem::exists(dumps / name);
            }
            std::exit(all ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(dir);
}

} // namespace
