// The emitters' choices read back from the module through spirv-dis:
// capabilities, extensions, float controls and NoContraction counts, and the
// dispatch's stops for opcodes it cannot emit.
#include <gtest/gtest.h>

#include "gcn_compute.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace {

using spirv_testing::CountLines;
using spirv_testing::GcnCompute;

// A macro and not a function, because GTEST_SKIP and ASSERT return from the function they stand
// in, here the test itself. Inside a loop a skip therefore ends the remaining cases too. The error
// is asserted before the disassembly is tested for emptiness, or a failed emission would pass as a
// missing tool. A validator that did not run does not fail the test.
#define EMIT_OR_SKIP(outcome)                                                                      \
    if (!(outcome).assembled) {                                                                    \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }                                                                                              \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error;                                       \
    if ((outcome).disassembly.empty()) {                                                           \
        GTEST_SKIP() << "spirv-dis is not installed";                                              \
    }                                                                                              \
    {                                                                                              \
        const auto validation = spirv_testing::Validate((outcome).spirv);                          \
        ASSERT_TRUE(!validation.ran || validation.valid) << validation.output;                     \
    }

// Copies one word per thread between two buffers, so a test must bind s0 and s4 first. The shift
// turns the index in v0 into a byte offset: thread 5 uses offset 20. There is no float arithmetic
// in it, so float modes found in the module come from the profile and the mode settings.
constexpr const char* kStore = R"(
v_lshlrev_b32 v2, 2, v0
buffer_load_dword v3, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
buffer_store_dword v3, v2, s[4:7], 0 offen
s_endpgm
)";

// The capabilities every module declares, whatever the program does.
TEST(SpirvEmit, EveryModuleDeclaresTheBaseCapabilities) {
    GcnCompute gcn;
    gcn.AddBuffer(0, std::vector<u32>(64));
    gcn.AddBuffer(4, std::vector<u32>(64));
    const auto outcome = gcn.Emit(kStore);
    EMIT_OR_SKIP(outcome);
    // Each text must stand on exactly one line. For "OpExecutionMode %" this also means that
    // LocalSize is the only execution mode, so no float control has been added under the default
    // profile.
    for (const char* cap : {"OpCapability Shader", "OpCapability Image1D", "OpCapability Sampled1D",
                            "OpCapability ImageQuery", "OpCapability Int8", "OpCapability Int16",
                            "OpCapability Int64", "OpCapability UniformAndStorageBuffer8BitAccess",
                            "OpCapability UniformAndStorageBuffer16BitAccess",
                            "OpExtension \"SPV_KHR_float_controls\"", "OpEntryPoint GLCompute",
                            "OpExecutionMode %", "LocalSize 64 1 1", "OpString \"0x1234\""}) {
        EXPECT_EQ(CountLines(outcome.disassembly, cap), 1U) << cap << "\n" << outcome.disassembly;
    }
    EXPECT_EQ(CountLines(outcome.disassembly, "OpCapability Float64"), 0U);
    EXPECT_EQ(CountLines(outcome.disassembly, "OpTypeFloat 64"), 0U);
}

// Float controls by the device's profile and the program's float mode.
TEST(SpirvEmit, FloatControlsFollowTheProfile) {
    // Each text in present must match one line, which is why the capability and the execution mode
    // are listed apart. Each text in absent is the bare name, so that it catches both forms. The
    // preserve flag stands last with a default, and rows that omit it get false.
    struct Case {
        const char* name;
        bool fp32_flush;
        bool fp32_rtz;
        bool fp32_signed_zero;
        u32 denorm_mode;
        u32 round_mode;
        std::vector<const char*> present;
        std::vector<const char*> absent;
        bool fp32_preserve{};
    };
    // A mode needs both the program's request and the device's support. With denormal mode 3,
    // flush support alone declares nothing, while preserve support declares DenormPreserve; mode 0
    // with flush support declares DenormFlushToZero. Mode 1 matches neither, so nothing is
    // declared although flushing is supported.
    const std::vector<Case> cases{
        {"nothing supported",
         false,
         false,
         false,
         0,
         0,
         {},
         {"DenormFlushToZero", "RoundingModeRTZ", "SignedZeroInfNanPreserve"}},
        {"flush and signed zero",
         true,
         false,
         true,
         0,
         0,
         {"OpCapability DenormFlushToZero", "DenormFlushToZero 32",
          "OpCapability SignedZeroInfNanPreserve", "SignedZeroInfNanPreserve 32"},
         {"RoundingModeRTZ"}},
        {"denormals kept, not supported",
         true,
         false,
         false,
         3,
         0,
         {},
         {"DenormFlushToZero", "DenormPreserve"}},
        {"denormals kept",
         false,
         false,
         false,
         3,
         0,
         {"OpCapability DenormPreserve", "DenormPreserve 32"},
         {"DenormFlushToZero"},
         true},
        {"unknown denormal mode",
         true,
         false,
         false,
         1,
         0,
         {},
         {"DenormFlushToZero", "DenormPreserve"}},
        {"round to zero",
         false,
         true,
         false,
         3,
         3,
         {"OpCapability RoundingModeRTZ", "RoundingModeRTZ 32"},
         {"DenormFlushToZero"}},
        {"round to zero unsupported", false, false, false, 3, 3, {}, {"RoundingModeRTZ"}},
    };
    for (const Case& c : cases) {
        // A new object per case keeps the profile flags and modes of one row from reaching the
        // next.
        GcnCompute gcn;
        gcn.profile.support_fp32_denorm_flush = c.fp32_flush;
        gcn.profile.support_fp32_round_to_zero = c.fp32_rtz;
        gcn.profile.support_fp32_denorm_preserve = c.fp32_preserve;
        gcn.profile.support_fp32_signed_zero_inf_nan = c.fp32_signed_zero;
        gcn.denorm_mode32 = c.denorm_mode;
        gcn.round_mode32 = c.round_mode;
        gcn.AddBuffer(0, std::vector<u32>(64));
        gcn.AddBuffer(4, std::vector<u32>(64));
        const auto outcome = gcn.Emit(kStore);
        EMIT_OR_SKIP(outcome);
        for (const char* text : c.present) {
            EXPECT_EQ(CountLines(outcome.disassembly, text), 1U) << c.name << ": " << text;
        }
        for (const char* text : c.absent) {
            EXPECT_EQ(CountLines(outcome.disassembly, text), 0U) << c.name << ": " << text;
        }
    }
}

// Adds, subtracts, multiplies and fmas are NoContraction; reciprocals,
// negations, min/max and clamps are not.
TEST(SpirvEmit, NoContractionOnTheRoundingArithmetic) {
    // The number counts the lines of the whole module that mention NoContraction, so it also
    // proves that the integer shift, the load and the store around the tested instruction bring
    // none.
    struct Case {
        const char* gcn;
        size_t decorations;
    };
    const std::vector<Case> cases{
        {"v_add_f32 v4, v3, v3", 1},  {"v_sub_f32 v4, v3, 1.0", 1},
        {"v_mul_f32 v4, v3, v3", 1},  {"v_fma_f32 v4, v3, v3, v3", 1},
        {"v_mac_f32 v4, v3, v3", 1},  {"v_rcp_f32 v4, v3", 0},
        {"v_max_f32 v4, v3, 1.0", 0}, {"v_mul_f32 v4, -v3, v3 clamp", 1},
        {"v_sin_f32 v4, v3", 0},
    };
    for (const Case& c : cases) {
        GcnCompute gcn;
        gcn.AddBuffer(0, std::vector<u32>(64));
        gcn.AddBuffer(4, std::vector<u32>(64));
        // v4 is cleared first because v_mac_f32 adds its product to the old value of its
        // destination; without the move that case would read a register nothing has written.
        const auto outcome = gcn.Emit(std::string{R"(
v_lshlrev_b32 v2, 2, v0
buffer_load_dword v3, v2, s[0:3], 0 offen
v_mov_b32 v4, 0
s_waitcnt vmcnt(0)
)"} + c.gcn + R"(
buffer_store_dword v4, v2, s[4:7], 0 offen
s_endpgm
)");
        EMIT_OR_SKIP(outcome);
        EXPECT_EQ(CountLines(outcome.disassembly, "NoContraction"), c.decorations)
            << c.gcn << "\n"
            << outcome.disassembly;
    }
}

// Emits one argument-less instruction of `opcode` in an empty compute module.
void EmitOne(Shader::IR::Opcode opcode) {
    // A minimal compute program whose only purpose is to give the context something to refer to.
    // The instruction has no arguments set, so this helper suits opcodes whose emission stops
    // before it reads them. It is called inside EXPECT_EXIT, where the exit ends the child process
    // and not the test run.
    Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, 1, 0, {}};
    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};
    Shader::Backend::Bindings bindings{};
    Shader::Backend::SPIRV::EmitContext ctx{profile, runtime_info, info, bindings};
    Shader::IR::Inst inst{opcode, 0};
    Shader::Backend::SPIRV::EmitInst(ctx, &inst);
}

// An opcode without an emitter stops the emission with its name.
TEST(SpirvEmitDeathTest, OpcodeWithoutEmitterIsNamed) {
    // NumOpcodes is one past the last opcode and serves as the "none found" value. The search
    // takes the first gap, so the test keeps working when emitters are added and skips once no gap
    // remains.
    size_t missing = Shader::IR::NumOpcodes;
    for (size_t op = 0; op < Shader::IR::NumOpcodes; ++op) {
        if (!Shader::Backend::SPIRV::HasEmitter(static_cast<Shader::IR::Opcode>(op))) {
            missing = op;
            break;
        }
    }
    if (missing == Shader::IR::NumOpcodes) {
        GTEST_SKIP() << "every opcode has an emitter";
    }
    const auto opcode = static_cast<Shader::IR::Opcode>(missing);
    const std::string name{Shader::IR::NameOf(opcode)};
    // The child must exit with code 23, and its stderr must match the text, which gtest treats as
    // a regular expression.
    EXPECT_EXIT(EmitOne(opcode), ::testing::ExitedWithCode(23),
                "SPIR-V emitter for " + name + " is not implemented");
}

// Instructions the passes remove stop the emission when they reach it.
TEST(SpirvEmitDeathTest, RegisterAccessIsUnreachable) {
    EXPECT_EXIT(EmitOne(Shader::IR::Opcode::GetScalarRegister), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnreachable instruction");
}

} // namespace
