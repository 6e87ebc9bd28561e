// The whole pipeline: programs assembled by LLVM go through
// Shader::TranslateProgram and come out as finished IR, against the
// expected text beside them; the first-word warning, pool reuse and the
// GCN dump; programs it refuses and the memo of refusals of their code.
#include <array>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "frontend/gcn_asm.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/validate.h"
#include "common/refusal.h"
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

// ---- Refused programs -------------------------------------------------------

// Translates `words` as program `hash` of `stage` (a vertex program's user
// data all zero); the refusal and whether it names the code alone, empty
// when the program was translated.
struct Refused {
    std::string what;
    bool code = false;
    std::string log;
};
Refused TranslateRefused(const std::vector<u32>& words, u64 hash, Stage stage = Stage::Fragment) {
    Harness setup{stage};
    setup.info.pgm_hash = hash;
    static const std::array<u32, 16> user_data{};
    if (stage == Stage::Vertex) {
        setup.info.l_stage = LogicalStage::Vertex;
        setup.info.user_data = user_data;
        setup.runtime_info.user_data_count = 16;
    }
    Refused refused;
    Pools pools;
    ::testing::internal::CaptureStderr();
    try {
        (void)TranslateProgram(words, pools, setup.info, setup.runtime_info, setup.profile);
    } catch (const Common::Refusal& refusal) {
        refused.what = refusal.what();
        refused.code = refusal.Kind() == Common::RefusalKind::Code;
    }
    refused.log = ::testing::internal::GetCapturedStderr();
    return refused;
}

// Programs a game could hand over that no module is built from: each is
// refused with the failed check's message instead of stopping the process.
// The instruction without a translation, the malformed encodings and the
// control-flow structures are refusals of the code alone; a fetch
// subroutine the user data place in memory that cannot be read is one of
// the program's inputs.
TEST(Recompiler, ProgramsItCannotTranslateAreRefused) {
    ForgetRefusedPrograms();
    struct Case {
        const char* name;
        const char* source; // assembled; null: `words`
        std::vector<u32> words;
        Stage stage;
        const char* says;
        bool code;
    };
    const Case cases[] = {
        {"an instruction without a translation",
         "s_wqm_b32 s0, s1\ns_endpgm",
         {},
         Stage::Fragment,
         "Shader translation has failed",
         true},
        {"an illegal encoding",
         nullptr,
         {0xD4000000u, 0xBF810000u},
         Stage::Fragment,
         "illegal encoding: 0xd4000000",
         true},
        {"code ending inside an instruction",
         nullptr,
         {0xBF800000u, 0xD2DE0000u},
         Stage::Fragment,
         "GCN code ends inside an instruction",
         true},
        {"a jump to a computed address",
         "s_setpc_b64 s[0:1]\ns_endpgm",
         {},
         Stage::Fragment,
         "S_SETPC_B64 without a resolvable offset",
         true},
        {"a branch out of the program",
         "s_branch 0x7fff\ns_endpgm",
         {},
         Stage::Fragment,
         "Branch target 0x20000 is not an instruction",
         true},
        {"a fetch subroutine at address 0",
         "s_swappc_b64 s[0:1], s[0:1]\ns_endpgm",
         {},
         Stage::Vertex,
         "Fetch subroutine at 0x0 cannot be read",
         false},
    };
    u64 hash = 0x5EF05ED0000ULL;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u32> words = c.words;
        if (c.source != nullptr) {
            const auto assembled = gcn_test::Assemble(c.source);
            if (!assembled.ok()) {
                GTEST_SKIP() << assembled.error;
            }
            words = assembled.Words();
        }
        const Refused refused = TranslateRefused(words, ++hash, c.stage);
        EXPECT_NE(refused.what.find(c.says), std::string::npos) << refused.what;
        EXPECT_EQ(refused.code, c.code);
        EXPECT_EQ(RememberedRefusal(hash, words).has_value(), c.code);
    }
}

// A program refused for its code is refused again at once, for the run:
// the second translation meets none of the checks (nothing is logged) and
// throws the first refusal, site and all. The memo is keyed by the hash
// and the words: the same hash over other code, or the same code under
// another hash, is translated afresh. A refusal of the inputs is not
// remembered.
TEST(Recompiler, RefusalsOfTheCodeAreRememberedPerProgram) {
    ForgetRefusedPrograms();
    GCN_ASSEMBLE_OR_SKIP(missing, "s_wqm_b32 s0, s1\ns_endpgm");
    GCN_ASSEMBLE_OR_SKIP(plain, "s_mov_b32 vcc_hi, 0x1234\nv_mov_b32 v1, v0\n"
                                "exp mrt0 v1, v1, v1, v1 done vm\ns_endpgm");
    constexpr u64 kHash = 0xC0DE0001ULL;
    const std::vector<u32> words = missing.Words();
    EXPECT_FALSE(RememberedRefusal(kHash, words).has_value());

    const Refused first = TranslateRefused(words, kHash);
    EXPECT_EQ(first.what, "Shader translation has failed");
    EXPECT_NE(first.log.find("Unknown opcode S_WQM_B32"), std::string::npos) << first.log;
    const std::optional<Common::Refusal> kept = RememberedRefusal(kHash, words);
    ASSERT_TRUE(kept.has_value());
    EXPECT_STREQ(kept->what(), "Shader translation has failed");
    EXPECT_EQ(kept->Kind(), Common::RefusalKind::Code);
    EXPECT_NE(std::string{kept->File()}.find("structured_control_flow.cpp"), std::string::npos);
    const size_t count = RefusedProgramCount();

    const Refused again = TranslateRefused(words, kHash);
    EXPECT_EQ(again.what, first.what);
    EXPECT_TRUE(again.code);
    EXPECT_EQ(again.log, "");
    EXPECT_EQ(RefusedProgramCount(), count);

    // Other code under the hash (the program replaced in place), and the
    // code under another hash.
    EXPECT_EQ(TranslateRefused(plain.Words(), kHash).what, "");
    const Refused other = TranslateRefused(words, kHash + 1);
    EXPECT_NE(other.log.find("Unknown opcode S_WQM_B32"), std::string::npos) << other.log;
    EXPECT_EQ(RefusedProgramCount(), count + 1);

    // A fetch subroutine that cannot be read is met again each time.
    GCN_ASSEMBLE_OR_SKIP(fetching, "s_swappc_b64 s[0:1], s[0:1]\ns_endpgm");
    for (int round = 0; round < 2; ++round) {
        const Refused input = TranslateRefused(fetching.Words(), kHash + 2, Stage::Vertex);
        EXPECT_NE(input.what.find("cannot be read"), std::string::npos) << input.what;
        EXPECT_FALSE(input.code);
    }
    EXPECT_FALSE(RememberedRefusal(kHash + 2, fetching.Words()).has_value());

    ForgetRefusedPrograms();
    EXPECT_EQ(RefusedProgramCount(), 0u);
    EXPECT_FALSE(RememberedRefusal(kHash, words).has_value());
}

} // namespace
