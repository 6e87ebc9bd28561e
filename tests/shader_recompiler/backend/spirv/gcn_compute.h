// The end-to-end harness: a GCN compute program assembled by LLVM in the
// console's style (buffer descriptors in user SGPRs), translated by
// Shader::TranslateProgram, emitted by EmitSPIRV, checked by spirv-val and run
// on a Vulkan device with real buffers.
#pragma once

#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "compute_runner.h"
#include "video_core/amdgpu/defs/resource.h"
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

// spirv-dis text of the words (empty when the tool is missing); with
// `raw_ids` false ids print by their debug names.
std::string Disassemble(const std::vector<u32>& words, bool raw_ids = true);

// Number of lines of `text` that contain `needle`.
size_t CountLines(const std::string& text, const std::string& needle);

// A translated program with everything it refers to.
struct TranslatedProgram {
    std::unique_ptr<Shader::Pools> pools;
    std::unique_ptr<Shader::Info> info;
    Shader::RuntimeInfo runtime_info{};
    std::optional<Shader::IR::Program> program;
};

// An image whose T# the program finds in user SGPRs; its texels are laid
// out level by level, each level layer by layer (or slice by slice), rows of
// `width` texels.
struct TestImage {
    AmdGpu::ImageType type{AmdGpu::ImageType::Color2D};
    AmdGpu::DataFormat data_format{AmdGpu::DataFormat::Format8_8_8_8};
    AmdGpu::NumberFormat number_format{AmdGpu::NumberFormat::Unorm};
    u32 width{1};
    u32 height{1};
    // Depth of a 3D image, else the number of layers (6 per cube).
    u32 depth{1};
    u32 levels{1};
    std::vector<u8> texels;
    // The levels the descriptor names: base_level .. levels - 1.
    u32 base_level{0};
    // Bound as a depth texture (D32_SFLOAT, for Format32 Float), as the
    // texture cache binds a depth target read by a program.
    bool depth_texture{};
};
// A multisampled image (Color2DMsaa) names its sample count in the level
// field: `levels` is log2(samples) + 1; its texels hold each texel's
// samples one after the other.

// A sampler whose S# the program finds in user SGPRs.
struct TestSampler {
    AmdGpu::ClampMode clamp{AmdGpu::ClampMode::ClampLastTexel};
    bool linear{};
    bool force_unnormalized{};
    // The depth comparison (Never: none).
    AmdGpu::DepthCompare compare{AmdGpu::DepthCompare::Never};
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
    // An image whose T# (8 words, or the first 4 when `short_descriptor`)
    // sits in user SGPRs from `sgpr`; returns its number for ImageTexels().
    u32 AddImage(u32 sgpr, TestImage image, bool short_descriptor = false);
    // A sampler whose S# sits in user SGPRs `sgpr`..`sgpr + 3`.
    void AddSampler(u32 sgpr, TestSampler sampler);
    // A plain user-data word (a constant the program reads from an SGPR).
    void SetUserData(u32 sgpr, u32 value);
    // A host address in user SGPRs `sgpr` and `sgpr + 1` (a table the
    // program reads with scalar loads; the translation's table walker
    // copies what it reads into the flat user-data buffer).
    void SetUserPointer(u32 sgpr, const void* table);

    struct Outcome {
        bool assembled{};  // llvm-mc was there
        std::string error; // a failure of any step, for the test to report
        bool skipped{};    // no Vulkan device: `error` says why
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
    // The texels of an image after the run.
    [[nodiscard]] const std::vector<u8>& ImageTexels(u32 image) const {
        return images[image].texels;
    }

    Shader::Profile profile;
    Shader::ProfileExtras extras;
    // Threads of a workgroup (one dimension).
    u32 group_size{GroupSize};
    u32 num_user_sgprs{16};
    u32 shared_memory_size{};
    u32 denorm_mode32{};
    u32 round_mode32{};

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
    std::vector<TestImage> images;
    std::vector<u32> image_sgprs;
    std::vector<TestSampler> samplers;
    std::vector<u32> sampler_sgprs;
    // The images and samplers of the last translation, in binding order.
    std::vector<ImageJob> image_jobs;
    std::vector<SamplerJob> sampler_jobs;
};

// The threads of one group, as the compute tables count them.
inline constexpr u32 Threads = GcnCompute::GroupSize;

// The bits of a float, as the tables write their expected words.
inline u32 F(f32 value) {
    return std::bit_cast<u32>(value);
}

// Assembles `source` with llvm-mc into `code` (the words of its .text);
// false when the tools are missing (outcome.assembled false) or assembly
// failed (outcome.error says why).
bool AssembleProgram(const std::string& source, std::vector<u32>& code,
                     GcnCompute::Outcome& outcome);

} // namespace spirv_testing

// Fails (or skips, without llvm-mc or a Vulkan device) a test for a harness
// outcome.
#define RUN_OR_SKIP(outcome)                                                                       \
    if (!(outcome).assembled) {                                                                    \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }                                                                                              \
    if ((outcome).skipped) {                                                                       \
        GTEST_SKIP() << (outcome).error;                                                           \
    }                                                                                              \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error
