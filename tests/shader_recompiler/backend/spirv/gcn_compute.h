// The end-to-end harness: a GCN compute program assembled by LLVM in the
// console's style (buffer descriptors in user SGPRs), translated by
// Shader::TranslateProgram, emitted by EmitSPIRV, checked by spirv-val and run
// on a Vulkan device with real buffers.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace spirv_testing {

// Runs spirv-val (target Vulkan 1.3) on the words; `ran` false when the tool
// is missing.
struct Validation {
    bool ran{};
    bool valid{};
    std::string output;
};
Validation Validate(const std::vector<u32>& words);

// spirv-dis text of the words (empty when the tool is missing).
std::string Disassemble(const std::vector<u32>& words);

// Number of lines of `text` that contain `needle`.
size_t CountLines(const std::string& text, const std::string& needle);

// A translated program with everything it refers to.
struct TranslatedProgram {
    std::unique_ptr<Shader::Pools> pools;
    std::unique_ptr<Shader::Info> info;
    Shader::RuntimeInfo runtime_info{};
    std::optional<Shader::IR::Program> program;
};

class GcnCompute {
public:
    static constexpr u32 WavesPerGroup = 1;
    static constexpr u32 GroupSize = 64;

    // A raw buffer of `words` whose V# sits in user SGPRs `sgpr`..`sgpr + 3`;
    // returns its number for Output(). With a `stride` its records are
    // `stride` bytes (for index addressing).
    u32 AddBuffer(u32 sgpr, std::vector<u32> words, u32 stride = 0);
    // A raw buffer whose V# the program finds in a table that its user data
    // points at: returns its number and writes the four V# words to `sharp`.
    u32 AddIndirectBuffer(std::vector<u32> words, std::array<u32, 4>& sharp);
    // A plain user-data word (a constant the program reads from an SGPR).
    void SetUserData(u32 sgpr, u32 value);
    // A host address in user SGPRs `sgpr` and `sgpr + 1` (a table the
    // program reads with scalar loads; the translation's table walker
    // copies what it reads into the flat user-data buffer).
    void SetUserPointer(u32 sgpr, const void* table);

    struct Outcome {
        bool assembled{};     // llvm-mc was there
        std::string error;    // a failure of any step, for the test to report
        bool skipped{};       // no Vulkan device: `error` says why
        std::vector<u32> spirv;
        std::string disassembly;
    };
    // Assembles, translates, emits, validates and runs `groups` workgroups
    // of `group_size` threads. The workgroup id X is in the SGPR after the user data.
    Outcome Run(const std::string& source, u32 groups = 1);
    // Only assembles, translates and emits.
    Outcome Emit(const std::string& source);
    // Only assembles and translates (`outcome.error` says why it failed).
    Outcome TranslateOnly(const std::string& source, TranslatedProgram& translated);

    [[nodiscard]] const std::vector<u32>& Output(u32 buffer) const {
        return buffers[buffer];
    }

    Shader::Profile profile;
    // Threads of a workgroup (one dimension).
    u32 group_size{GroupSize};
    u32 num_user_sgprs{16};
    u32 shared_memory_size{};
    u32 fp_denorm_mode32{};
    u32 fp_round_mode32{};

private:
    Outcome Translate(const std::string& source, std::vector<std::vector<u32>*>& bound,
                      std::vector<u32>& push);
    std::array<u32, 4> MakeSharp(u32 index, size_t num_words, u32 stride) const;

    std::array<u32, 16> user_data{};
    std::vector<std::vector<u32>> buffers;
    // The user SGPR of each buffer's V#, UINT32_MAX for an indirect one.
    std::vector<u32> buffer_sgprs;
    // The flat user-data buffer of the last translation.
    std::vector<u32> flat;
};

// Assembles `source` with llvm-mc into `code` (the words of its .text);
// false when the tools are missing (outcome.assembled false) or assembly
// failed (outcome.error says why).
bool AssembleProgram(const std::string& source, std::vector<u32>& code,
                     GcnCompute::Outcome& outcome);

} // namespace spirv_testing

// Fails (or skips, without llvm-mc or a Vulkan device) a test for a harness
// outcome.
#define RUN_OR_SKIP(outcome)                                                                   \
    if (!(outcome).assembled) {                                                                \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                         \
    }                                                                                          \
    if ((outcome).skipped) {                                                                   \
        GTEST_SKIP() << (outcome).error;                                                       \
    }                                                                                          \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error
