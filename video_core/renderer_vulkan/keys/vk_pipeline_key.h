// Pipeline identities. A graphics pipeline is named by a 344-byte record
// built from the register file in three steps (fixed-function first pass,
// stage resolution, second pass over the fragment program's outputs); a
// compute pipeline by the stage key of its program. The records are hashed,
// compared and stored as raw bytes: every padding byte is zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include <emmintrin.h>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/defs/color_target_format.h"
#include "video_core/amdgpu/defs/number_conversion.h"
#include "video_core/amdgpu/defs/pipeline_state.h"
#include "video_core/amdgpu/defs/pixel_format.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu {
struct Regs;
struct ComputeProgram;
}

namespace Shader {
struct Info;
struct Profile;
}

namespace Vulkan {

// The identity of one compiled stage: program hash h and permutation p.
constexpr u64 StageKey(u64 hash, u64 permutation) {
    return hash ^ (permutation + 0x9E3779B9ULL + (hash << 12) + (hash >> 4));
}

struct GraphicsPipelineKey {
    static constexpr u32 kMaxVertexAttributes = 32;
    static constexpr u32 kNumColorTargets = 8;

    // Per Shader::LogicalStage; 0 for a stage not in use (Compute always 0).
    std::array<u64, 6> stage_keys{};
    // Vulkan format of each fetch attribute (only without dynamic vertex
    // input).
    std::array<u32, kMaxVertexAttributes> vertex_formats{};
    u32 patch_control_points{};
    u32 num_color_attachments{};
    std::array<ColorTargetFormat, kNumColorTargets> color_formats{};
    std::array<u32, kNumColorTargets> blend_controls{};
    std::array<u32, kNumColorTargets> write_masks{};
    u32 cb_shader_mask{};
    u32 logic_op{};
    u8 num_samples{};
    u8 depth_samples{};
    std::array<u8, kNumColorTargets> color_samples{};
    std::array<u8, 2> padding0{};
    u32 mrt_mask{};
    // Bits 0-1 depth format, 2 has stencil, 3 depth clamp enable.
    u8 depth_bits{};
    std::array<u8, 3> padding1{};
    // Bits 0-4 primitive type, 5-6 polygon mode, 7 DX clip space, 8 provoking
    // vertex last, 9 depth clip enable.
    u32 primitive_bits{};

    u32 DepthFormat() const {
        return depth_bits & 3;
    }
    bool HasStencil() const {
        return (depth_bits >> 2) & 1;
    }
    bool DepthClampEnable() const {
        return (depth_bits >> 3) & 1;
    }
    u32 PrimitiveType() const {
        return primitive_bits & 0x1F;
    }
    u32 PolygonMode() const {
        return (primitive_bits >> 5) & 3;
    }
    bool DxClipSpace() const {
        return (primitive_bits >> 7) & 1;
    }
    bool ProvokingVertexLast() const {
        return (primitive_bits >> 8) & 1;
    }
    bool DepthClipEnable() const {
        return (primitive_bits >> 9) & 1;
    }

    bool operator==(const GraphicsPipelineKey& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
};
static_assert(sizeof(GraphicsPipelineKey) == 344);
static_assert(offsetof(GraphicsPipelineKey, vertex_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, color_formats) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, mrt_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, depth_bits) == 336);
static_assert(offsetof(GraphicsPipelineKey, primitive_bits) == 340);

// The stage key of the compute program.
using ComputePipelineKey = u64;

// What the device offers that changes keys and runtime information.
struct PipelineDeviceFacts {
    bool vertex_input_dynamic_state{};
    bool tessellation_shader{};
    bool geometry_shader{};
    bool depth_clip_control{};
    bool nv_framebuffer_mixed_samples{};
    bool amd_mixed_attachment_samples{};
};

// What the second pass needs beyond the registers and the key.
struct SecondPassContext {
    PipelineDeviceFacts facts;
    bool log{};            // the MIXED_SAMPLES log may speak
    bool upscale_wanted{}; // the HUD alpha rewrite may apply
    u64 hud_address{};     // guest address of the HUD colour target
    u64 fs_address{}, fs_hash{};
    u64 vs_address{}, vs_hash{};
};

// Zero-fills the key and fills the fixed-function fields. `db_bound`: a
// depth or stencil buffer is bound; `color_disabled`: CB_COLOR_CONTROL MODE
// is 0.
void GraphicsKeyFirstPass(const AmdGpu::Regs& regs, GraphicsPipelineKey& key, bool& db_bound,
                          bool& color_disabled);
// Blending, write masks and sample counts of the targets the fragment
// program writes (`key.mrt_mask`, `key.num_color_attachments`).
void GraphicsKeySecondPass(const AmdGpu::Regs& regs, GraphicsPipelineKey& key, bool db_bound,
                           bool color_disabled, const SecondPassContext& context);

// The number format a colour target or vertex attribute is declared with
// for a raw (number, data) format pair: Unorm over 32-bit channels, Uscaled
// and 8-bit Float as Uint, Sscaled and SnormNz as Sint.
AmdGpu::NumberFormat RemapTargetNumberFormat(u32 number, u32 data);

// Colour target `i` is written by the draw: memory behind it, a data format
// and a non-zero CB_TARGET_MASK nibble.
bool ColorTargetWritten(const AmdGpu::Regs& regs, u32 i);

// The 48-bit address of the program whose PGM_LO register is `pgm_lo`.
u64 ProgramAddress(const AmdGpu::Regs& regs, u32 pgm_lo);

// Up to three groups of four outputs from PA_CL_VS_OUT_CNTL; returns the
// number of groups written.
u32 FillStageOutputs(std::array<std::array<Shader::Output, 4>, 3>& outputs, u32 vs_out_cntl);
// Whether the groups FillStageOutputs makes of `vs_out_cntl` hold a clip
// distance, read from the bits alone.
bool CarriesClipDistance(u32 vs_out_cntl);

// The draw state deciding how clip distances reach the fragment program,
// read once from the registers for both sides of the rasterizer.
Shader::ClipDistanceRoute ReadClipDistanceRoute(const AmdGpu::Regs& regs);

// The fragment program's dual-source blending from CB_BLEND0_CONTROL.
bool DualSourceBlend(u32 blend0_control);

// The first register (PGM_LO) of a graphics stage's program block.
u32 ProgramRegister(Shader::Stage stage);

// A run of register words: [first, first + count).
struct RegisterRange {
    u32 first;
    u32 count;
};
// Every register word the key passes, the stage pass and the stages'
// runtime information read for a draw with only a vertex and a pixel stage
// (VGT_SHADER_STAGES_EN 0), as whole blocks: the two stages' program blocks
// (address, resources, user data), the depth block, the target and shader
// masks, the pixel inputs and export formats, the blend words, the depth,
// colour and clip controls, the stage and tessellation words the stage pass
// tests, the instance step rates, the colour targets and the primitive type.
// While these words are the same, so is what those passes make of the file.
inline constexpr std::array<RegisterRange, 13> kPlainDrawKeyRanges{{
    {AmdGpu::Reg::SpiShaderPgmLoPs, AmdGpu::Reg::UserDataFromLo + 16},
    {AmdGpu::Reg::SpiShaderPgmLoVs, AmdGpu::Reg::UserDataFromLo + 16},
    {AmdGpu::kContextRegBase + 0x000, 0x14}, // DB_RENDER_CONTROL .. DB_STENCIL_READ_BASE
    {AmdGpu::Reg::CbTargetMask, 2},          // and CB_SHADER_MASK
    {AmdGpu::Reg::SpiPsInputCntl0,
     AmdGpu::Reg::SpiShaderColFormat + 1 - AmdGpu::Reg::SpiPsInputCntl0},
    {AmdGpu::Reg::CbBlend0Control, 8},
    {AmdGpu::Reg::DbDepthControl, AmdGpu::Reg::PaClVsOutCntl + 1 - AmdGpu::Reg::DbDepthControl},
    {AmdGpu::Reg::VgtGsMode, 1},
    {AmdGpu::Reg::VgtInstanceStepRate0, 2},
    {AmdGpu::Reg::VgtShaderStagesEn, AmdGpu::Reg::VgtTfParam + 1 - AmdGpu::Reg::VgtShaderStagesEn},
    {AmdGpu::Reg::VgtStrmoutConfig, 1},
    {AmdGpu::Reg::CbColor0Base, AmdGpu::Reg::CbColorStride* AmdGpu::Reg::NumColorBuffers},
    {AmdGpu::Reg::VgtPrimitiveType, 1},
}};
inline constexpr size_t kPlainDrawKeyWords = [] {
    size_t words = 0;
    for (const RegisterRange& range : kPlainDrawKeyRanges) {
        words += range.count;
    }
    return words;
}();
// The words of those ranges in order, copied out of `regs` / compared with
// a copy (whole blocks, no word by word loop).
void CopyPlainDrawKeyWords(const AmdGpu::Regs& regs, std::array<u32, kPlainDrawKeyWords>& words);
bool SamePlainDrawKeyWords(const AmdGpu::Regs& regs,
                           const std::array<u32, kPlainDrawKeyWords>& words);

// Fills the runtime information of graphics stage `stage` running as
// `l_stage` from the registers (the record is zeroed first). The fragment
// stage takes its colour formats from `key`; the local stage reads the
// tessellation constants through `hull_info`. The clip-distance route is
// read once (ReadClipDistanceRoute) for the last stage before the
// rasterizer and the fragment stage alike. With `dump` the geometry stage's
// copy program is written to the shader dumps ("copy.bin").
void FillStageRuntimeInfo(Shader::RuntimeInfo& info, const AmdGpu::Regs& regs, Shader::Stage stage,
                          Shader::LogicalStage l_stage, const Shader::Info* hull_info,
                          const GraphicsPipelineKey& key, const Shader::Profile& profile,
                          const PipelineDeviceFacts& facts, bool dump = false);
// The compute program's runtime information from its queue's record.
void FillComputeRuntimeInfo(Shader::RuntimeInfo& info, const AmdGpu::ComputeProgram& program);

// What FillStageRuntimeInfo last read for one graphics stage: the register
// words of the stage's list, the fragment stage's first NUM_INTERP input
// controls and the key's colour formats. When they are the same again, the
// record filled then is the record a new fill would give. The geometry and
// local stages, which also read guest memory, are never kept.
class StageInputMemo {
public:
    static constexpr size_t kMaxWords = 12;

    // The register words FillStageRuntimeInfo reads for `stage` as
    // `l_stage` (beyond the fragment stage's input controls); empty for a
    // stage that is never kept.
    static std::span<const u32> Registers(Shader::Stage stage, Shader::LogicalStage l_stage);

    // The inputs of `stage` as `l_stage` in `regs` and `key` are the kept
    // ones.
    bool Same(const AmdGpu::Regs& regs, Shader::Stage stage, Shader::LogicalStage l_stage,
              const GraphicsPipelineKey& key) const;
    // Keeps the inputs of `stage` as `l_stage` (clears the memo for a stage
    // that is never kept).
    void Keep(const AmdGpu::Regs& regs, Shader::Stage stage, Shader::LogicalStage l_stage,
              const GraphicsPipelineKey& key);
    void Clear() {
        valid = false;
    }
    // The key's colour formats are the kept ones (what Same compares besides
    // the registers; a kept fragment stage only). Inline: the register
    // generation's lookups compare nothing else of the stage.
    // The 64 bytes are compared as four 16-byte lanes, without a loop.
    bool SameColors(const GraphicsPipelineKey& key) const {
        static_assert(sizeof(colors) == 64 && sizeof(key.color_formats) == 64);
        const auto* a = reinterpret_cast<const __m128i*>(key.color_formats.data());
        const auto* b = reinterpret_cast<const __m128i*>(colors.data());
        const __m128i differ = _mm_or_si128(
            _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(a), _mm_loadu_si128(b)),
                         _mm_xor_si128(_mm_loadu_si128(a + 1), _mm_loadu_si128(b + 1))),
            _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(a + 2), _mm_loadu_si128(b + 2)),
                         _mm_xor_si128(_mm_loadu_si128(a + 3), _mm_loadu_si128(b + 3))));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
    }
    bool Valid() const {
        return valid;
    }

private:
    bool valid{};
    Shader::Stage stage{};
    Shader::LogicalStage l_stage{};
    u32 input_controls{};
    std::array<u32, kMaxWords> words{};
    std::array<u32, 32> controls{};
    std::array<ColorTargetFormat, GraphicsPipelineKey::kNumColorTargets> colors{};
};

} // namespace Vulkan
