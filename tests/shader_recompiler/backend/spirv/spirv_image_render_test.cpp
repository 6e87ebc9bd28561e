// Image programs of the fragment stage drawn with vk_testing::Render and
// compared with a CPU reference at the pixel centres: implicit levels of
// detail from the derivatives of neighbouring pixels (samples, biased
// samples, depth-compare samples and level-of-detail queries), and the
// bindless images and samplers of a native variant, reached through the
// heap slots of the draw's native record.
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcn_compute.h"
#include "gcn_graphics.h"
#include "core/startup_switches.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "shader_recompiler/ir/info.h"
#include "support/vk_render.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using Shader::LogicalStage;
using Shader::Stage;
using spirv_testing::GcnGraphics;
using spirv_testing::GraphicsOutcome;

constexpr u32 kTarget = 16;

#define CHECK_STAGE(outcome)                                                                       \
    if (!(outcome).assembled) {                                                                    \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }                                                                                              \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error;

#define RENDER_OR_SKIP(result)                                                                     \
    if ((result).skipped) {                                                                        \
        GTEST_SKIP() << (result).why;                                                              \
    }                                                                                              \
    ASSERT_TRUE((result).ok()) << (result).why;

// The short (4-word) T# of a 2D image with `levels` levels.
std::array<u32, 4> ImageSharp(DataFormat data, NumberFormat num, u32 width, u32 height,
                              u32 levels) {
    return {0, static_cast<u32>(data) << 20 | static_cast<u32>(num) << 26,
            (width - 1) | (height - 1) << 14,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | (levels - 1) << 16 |
                static_cast<u32>(ImageType::Color2D) << 28};
}

// An S#: clamped (or wrapped), nearest, levels 0 to 15.99, the depth compare
// function `compare` (Never: none).
std::array<u32, 4> SamplerSharp(AmdGpu::DepthCompare compare = AmdGpu::DepthCompare::Never,
                                AmdGpu::ClampMode clamp = AmdGpu::ClampMode::ClampLastTexel) {
    const u32 c = static_cast<u32>(clamp);
    return {c | c << 3 | c << 6 | static_cast<u32>(compare) << 12, 0xFFFU << 12, 0, 0};
}

template <size_t N>
void Put(std::array<u32, 16>& user_data, u32 sgpr, const std::array<u32, N>& words) {
    std::copy(words.begin(), words.end(), user_data.begin() + sgpr);
}

void Append(std::vector<u8>& bytes, f32 value) {
    const u32 bits = std::bit_cast<u32>(value);
    bytes.insert(bytes.end(), reinterpret_cast<const u8*>(&bits),
                 reinterpret_cast<const u8*>(&bits) + 4);
}

// A triangle over the whole target whose parameter 0 is the texture
// coordinate (u, v) = (sx, sy) x the target position in 0..1: neighbouring
// pixels differ by sx / 16 in u and sy / 16 in v.
std::string ScaledUvVertexProgram(f32 sx, f32 sy) {
    return fmt::format(R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0.5
v_mov_b32 v4, 1.0
v_mad_f32 v5, v1, 0.5, 0.5
v_mad_f32 v6, v2, 0.5, 0.5
v_mul_f32 v5, {:#x}, v5
v_mul_f32 v6, {:#x}, v6
exp param0 v5, v6, v3, v4
exp pos0 v1, v2, v3, v4 done
s_endpgm
)",
                       std::bit_cast<u32>(sx), std::bit_cast<u32>(sy));
}

GcnGraphics ImageVertexStage() {
    GcnGraphics vs;
    vs.stage = Stage::Vertex;
    vs.l_stage = LogicalStage::Vertex;
    return vs;
}

// Parameter 0 at the pixel centre (perspective barycentrics in v0-v1),
// `targets` RGBA32F targets, 16 user SGPRs.
GcnGraphics ImageFragmentStage(u32 targets) {
    GcnGraphics fs;
    fs.stage = Stage::Fragment;
    fs.l_stage = LogicalStage::Fragment;
    fs.num_user_sgprs = 16;
    auto& info = fs.runtime_info.fs_info;
    info.input_enable = 0x2;
    info.input_address = 0x2;
    info.input_count = 1;
    info.inputs[0].param_index = 0;
    for (u32 i = 0; i < targets; ++i) {
        auto& color = info.color_buffers[i];
        color.SetDataFormat(DataFormat::Format32_32_32_32);
        color.SetNumberFormat(NumberFormat::Float);
        color.SetExportFormat(9);
        color.swizzle = Vulkan::ColorTargetFormat::Identity();
    }
    return fs;
}

// A 64x64 texture of 7 levels: level L of the colour texture is
// (L, 100 + L, 0, 1) throughout, of the depth texture (L + 0.5) / 8.
constexpr u32 kTextureSize = 64;
constexpr u32 kLevels = 7;

vk_testing::Texture LevelTexture(bool depth) {
    vk_testing::Texture texture;
    texture.format = depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R32G32B32A32_SFLOAT;
    texture.width = kTextureSize;
    texture.height = kTextureSize;
    texture.levels = kLevels;
    for (u32 level = 0; level < kLevels; ++level) {
        const u32 n = kTextureSize >> level;
        for (u32 i = 0; i < n * n; ++i) {
            if (depth) {
                Append(texture.texels, (static_cast<f32>(level) + 0.5f) / 8.0f);
            } else {
                for (const f32 value : {static_cast<f32>(level), 100.0f + level, 0.0f, 1.0f}) {
                    Append(texture.texels, value);
                }
            }
        }
    }
    return texture;
}

// Fragment program: v[2:3] the coordinates; an implicit-LOD sample of the
// colour texture (T# s[0:3], S# s[8:11]), its level-of-detail query, a
// depth-compare sample of the depth texture (T# s[4:7], compare S#
// s[12:15]) against 0.3, and a sample biased by one level.
constexpr const char* kLevelProgram = R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf r128
image_get_lod v[8:9], v[2:5], s[0:7], s[8:11] dmask:0x3 r128
v_mov_b32 v12, 0x3e99999a
v_mov_b32 v13, v2
v_mov_b32 v14, v3
image_sample_c v10, v[12:14], s[4:11], s[12:15] dmask:0x1 r128
v_mov_b32 v16, 1.0
v_mov_b32 v17, v2
v_mov_b32 v18, v3
image_sample_b v[20:23], v[16:18], s[0:7], s[8:11] dmask:0xf r128
s_waitcnt vmcnt(0)
exp mrt0 v4, v8, v9, v10 vm
exp mrt1 v20, v21, v5, v7 done vm
s_endpgm
)";

// Implicit levels of detail follow the coordinates' change between
// neighbouring pixels: with u changing by sx / 16 and v by sy / 16 per
// pixel on a 64-texel texture the level is log2(4 max(sx, sy)), exactly.
// The sample reads that level (nearest), the query gives it, the
// depth-compare sample compares against that level's depth, and a bias of
// one reads the next level.
TEST(SpirvImageRender, ImplicitLevelsFollowTheDerivativesOfNeighbouringPixels) {
    struct Case {
        f32 sx, sy;
        u32 level;
    };
    const std::vector<Case> cases{
        {0.25f, 0.25f, 0},
        {0.5f, 0.25f, 1},
        {0.25f, 1.0f, 2},
        {1.0f, 4.0f, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("scale ({}, {})", c.sx, c.sy));
        Shader::Profile profile;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome vs =
            ImageVertexStage().Emit(ScaledUvVertexProgram(c.sx, c.sy), profile, bindings);
        CHECK_STAGE(vs);
        GcnGraphics fs = ImageFragmentStage(2);
        Put(fs.user_data, 0,
            ImageSharp(DataFormat::Format32_32_32_32, NumberFormat::Float, kTextureSize,
                       kTextureSize, kLevels));
        Put(fs.user_data, 4,
            ImageSharp(DataFormat::Format32, NumberFormat::Float, kTextureSize, kTextureSize,
                       kLevels));
        Put(fs.user_data, 8, SamplerSharp());
        Put(fs.user_data, 12, SamplerSharp(AmdGpu::DepthCompare::Less));
        const u32 first_binding = bindings.binding;
        const GraphicsOutcome fs_out = fs.Emit(kLevelProgram, profile, bindings);
        CHECK_STAGE(fs_out);
        EXPECT_GE(spirv_testing::CountLines(fs_out.disassembly, "OpImageSampleImplicitLod"), 2U);
        EXPECT_EQ(spirv_testing::CountLines(fs_out.disassembly, "OpImageSampleDrefImplicitLod"),
                  1U);
        EXPECT_EQ(spirv_testing::CountLines(fs_out.disassembly, "OpImageQueryLod"), 1U);

        vk_testing::RenderJob job;
        job.vertex = vs.spirv;
        job.fragment = fs_out.spirv;
        job.vertex_count = 3;
        job.width = kTarget;
        job.height = kTarget;
        job.targets = {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
        job.push_data.assign(30, 0);
        // Images, then samplers, in Info order from the stage's first binding.
        const Shader::Info& info = *fs_out.info;
        ASSERT_EQ(info.images.size(), 2U);
        ASSERT_EQ(info.samplers.size(), 2U);
        for (u32 i = 0; i < info.images.size(); ++i) {
            vk_testing::Texture texture = LevelTexture(info.images[i].sharp_idx == 4);
            texture.binding = first_binding + i;
            job.textures.push_back(std::move(texture));
        }
        for (u32 i = 0; i < info.samplers.size(); ++i) {
            vk_testing::Sampler sampler;
            sampler.binding = first_binding + static_cast<u32>(info.images.size()) + i;
            sampler.compare = info.samplers[i].sharp_idx == 12;
            job.samplers.push_back(sampler);
        }
        const auto result = vk_testing::Render(job);
        RENDER_OR_SKIP(result);
        const f32 level = static_cast<f32>(c.level);
        const f32 compared = (level + 0.5f) / 8.0f > 0.3f ? 1.0f : 0.0f;
        u32 wrong = 0;
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                const auto first = result.targets[0].Float4(x, y);
                const auto second = result.targets[1].Float4(x, y);
                const std::array<std::pair<f32, f32>, 8> checks{{
                    {first[0], level},
                    {first[1], level},
                    {first[2], level},
                    {first[3], compared},
                    {second[0], level + 1.0f},
                    {second[1], 101.0f + level},
                    {second[2], 100.0f + level},
                    {second[3], 1.0f},
                }};
                for (u32 k = 0; k < checks.size(); ++k) {
                    // The level-of-detail query may carry the device's
                    // approximation of log2.
                    const f32 tolerance = k == 1 || k == 2 ? 1.0f / 64 : 0.0f;
                    if (!(std::fabs(checks[k].first - checks[k].second) <= tolerance) &&
                        ++wrong <= 8) {
                        ADD_FAILURE() << "pixel (" << x << ", " << y << ") value " << k << ": "
                                      << checks[k].first << ", expected " << checks[k].second;
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0U);
    }
}

// lavapipe (Mesa 22.3) has no runtime descriptor arrays: it warns about the
// capability and reads garbage through them, though a sized array of the
// same bindings works. The host takes the bindless path only on devices
// with descriptor indexing, so the test hands lavapipe the module with each
// runtime array sized `count` (OpTypeArray of a new u32 constant) and
// without the capability; everything else stays as the back end wrote it.
std::vector<u32> SizeRuntimeArrays(const std::vector<u32>& words, u32 count) {
    constexpr u32 OpCapability = 17;
    constexpr u32 OpTypeInt = 21;
    constexpr u32 OpTypeArray = 28;
    constexpr u32 OpTypeRuntimeArray = 29;
    constexpr u32 OpConstant = 43;
    constexpr u32 CapabilityRuntimeDescriptorArray = 5302;
    std::vector<u32> out(words.begin(), words.begin() + 5);
    const u32 length_id = out[3]++;
    u32 u32_type = 0;
    bool constant_written = false;
    for (size_t at = 5; at < words.size();) {
        const u32 opcode = words[at] & 0xFFFF;
        const u32 size = words[at] >> 16;
        const auto instruction = std::span<const u32>{words}.subspan(at, size);
        at += size;
        if (opcode == OpCapability && instruction[1] == CapabilityRuntimeDescriptorArray) {
            continue;
        }
        if (opcode == OpTypeInt && instruction[2] == 32 && instruction[3] == 0) {
            u32_type = instruction[1];
        }
        if (opcode == OpTypeRuntimeArray) {
            if (!constant_written) {
                out.insert(out.end(), {4U << 16 | OpConstant, u32_type, length_id, count});
                constant_written = true;
            }
            out.insert(out.end(),
                       {4U << 16 | OpTypeArray, instruction[1], instruction[2], length_id});
            continue;
        }
        out.insert(out.end(), instruction.begin(), instruction.end());
    }
    return out;
}

// Bindless images and samplers of a native variant, in both stages: each
// stage indexes the heap arrays of set 1 (images at binding 0, samplers at
// binding 1) with slots read from the draw's native record: image k of a
// stage at word 128 + base + k (base: the vertex stage's
// `bindless_image_base`, 0 in the fragment stage), sampler i at word
// 128 + 16 + base + i (the vertex stage's `bindless_sampler_base`). The
// record puts the vertex image (base 3) in slot 4 and the fragment's two
// images in slots 5 and 2; six 2x1 textures fill the slots, texel 0
// (slot, 0) and texel 1 (slot, 1). The vertex stage samples its image and
// passes the colour on (flat), the fragment samples its two.
// lavapipe takes the sampler of a dynamically indexed sampler array from the
// image's index (every sampler of this heap is alike, so that does not
// matter here); which record words the samplers' slots come from is read
// back from the modules.
TEST(SpirvImageRender, BindlessImagesAndSamplersTakeTheirSlotsFromTheRecord) {
    namespace Record = Shader::Native::Record;
    Shader::NativeEmit record{};
    record.active = true;
    record.records_binding = 0;
    record.draw_id_passthrough = true;
    record.draw_id_location = 8;
    record.bindless_fragment = true;
    record.bindless_vertex = true;
    record.bindless_image_base = 3;
    record.bindless_sampler_base = 3;
    // The triangle of ScaledUvVertexProgram; parameter 0 the sample of the
    // vertex stage's image at (1.25, 0.5), level 0.
    constexpr const char* vertex = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0.5
v_mov_b32 v4, 1.0
v_mov_b32 v12, 0x3fa00000
v_mov_b32 v13, 0.5
image_sample_lz v[8:11], v[12:13], s[0:7], s[8:11] dmask:0xf r128
s_waitcnt vmcnt(0)
exp param0 v8, v9, v10, v11
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";
    // Colour: (first image's slot, its texel, second image's slot, vertex
    // image's slot).
    constexpr const char* fragment = R"(
v_interp_mov_f32 v20, p0, attr0.x
v_mov_b32 v2, 0x3fa00000
v_mov_b32 v3, 0.5
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf r128
image_sample v[8:11], v[2:3], s[4:11], s[8:11] dmask:0xf r128
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v8, v20 done vm
s_endpgm
)";
    Shader::Profile profile;
    Shader::Backend::Bindings bindings{};
    const auto sharp = ImageSharp(DataFormat::Format32_32_32_32, NumberFormat::Float, 2, 1, 1);
    GcnGraphics vs = ImageVertexStage();
    vs.num_user_sgprs = 12;
    Put(vs.user_data, 0, sharp);
    Put(vs.user_data, 8, SamplerSharp());
    GcnGraphics fs = ImageFragmentStage(1);
    fs.runtime_info.fs_info.inputs[0].flat = true;
    Put(fs.user_data, 0, sharp);
    Put(fs.user_data, 4, sharp);
    Put(fs.user_data, 8, SamplerSharp());
    GraphicsOutcome vs_out;
    GraphicsOutcome fs_out;
    {
        Shader::NativeEmitScope scope{record};
        vs_out = vs.Emit(vertex, profile, bindings);
        fs_out = fs.Emit(fragment, profile, bindings);
    }
    CHECK_STAGE(vs_out);
    CHECK_STAGE(fs_out);
    const u32 sampler_words = Record::BindlessSlot + static_cast<u32>(Shader::g_bl_img_max);
    const struct {
        const GraphicsOutcome* out;
        std::vector<std::string> names;
        std::vector<u32> words; // record words read, images then samplers
    } stages[]{
        {&vs_out, {"vs_bimg3", "vs_bsamp0"}, {Record::BindlessSlot + 3, sampler_words + 3}},
        {&fs_out,
         {"fs_bimg0", "fs_bimg1", "fs_bsamp0"},
         {Record::BindlessSlot, Record::BindlessSlot + 1, sampler_words}},
    };
    for (const auto& stage : stages) {
        const std::string text = spirv_testing::Disassemble(stage.out->spirv, false);
        for (const std::string& name : stage.names) {
            const bool sampler = name.find("bsamp") != std::string::npos;
            EXPECT_EQ(
                spirv_testing::DecorationsOf(stage.out->disassembly, name),
                (std::vector<std::string>{sampler ? "Binding 1" : "Binding 0", "DescriptorSet 1"}))
                << name;
        }
        for (const u32 word : stage.words) {
            EXPECT_GE(spirv_testing::CountLines(
                          text, fmt::format("OpIAdd %u32_id %native_rec_base %u32_id_{}", word)),
                      1U)
                << "record word " << word;
        }
        EXPECT_EQ(spirv_testing::CountLines(text, "OpCapability RuntimeDescriptorArray"), 1U);
    }

    std::vector<u32> records(Record::NumWords, 0);
    records[Record::BindlessSlot + 3] = 4;
    records[Record::BindlessSlot + 0] = 5;
    records[Record::BindlessSlot + 1] = 2;
    records[sampler_words + 3] = 1;
    records[sampler_words] = 1;
    constexpr u32 HeapSize = 6;
    vk_testing::RenderJob job;
    job.vertex = SizeRuntimeArrays(vs_out.spirv, HeapSize);
    job.fragment = SizeRuntimeArrays(fs_out.spirv, HeapSize);
    for (const auto* words : {&job.vertex, &job.fragment}) {
        const auto sized = spirv_testing::Validate(*words);
        ASSERT_TRUE(!sized.ran || sized.valid) << sized.output;
    }
    job.vertex_count = 3;
    job.width = kTarget;
    job.height = kTarget;
    job.targets = {VK_FORMAT_R32G32B32A32_SFLOAT};
    job.push_data.assign(30, 0);
    job.buffers = {&records};
    for (u32 slot = 0; slot < HeapSize; ++slot) {
        vk_testing::Texture texture;
        texture.set = 1;
        texture.binding = 0;
        texture.element = slot;
        texture.width = 2;
        for (const f32 texel : {0.0f, 1.0f}) {
            for (const f32 value : {static_cast<f32>(slot), texel, 0.0f, 1.0f}) {
                Append(texture.texels, value);
            }
        }
        job.textures.push_back(std::move(texture));
        vk_testing::Sampler sampler;
        sampler.set = 1;
        sampler.binding = 1;
        sampler.element = slot;
        job.samplers.push_back(sampler);
    }
    const auto result = vk_testing::Render(job);
    RENDER_OR_SKIP(result);
    // Clamped at u = 1.25: texel 1.
    const std::array<f32, 4> want{5.0f, 1.0f, 2.0f, 4.0f};
    u32 wrong = 0;
    for (u32 y = 0; y < kTarget; ++y) {
        for (u32 x = 0; x < kTarget; ++x) {
            const auto got = result.targets[0].Float4(x, y);
            if (got != want && ++wrong <= 4) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): (" << got[0] << ", " << got[1]
                              << ", " << got[2] << ", " << got[3] << ")";
            }
        }
    }
    EXPECT_EQ(wrong, 0U);
}

// Before SPIR-V 1.5 runtime descriptor arrays need their extension.
TEST(SpirvImageRender, BindlessModulesBeforeSpirv15NameTheExtension) {
    Shader::NativeEmit record{};
    record.active = true;
    record.draw_id_passthrough = true;
    record.draw_id_location = 8;
    record.bindless_fragment = true;
    for (const u32 version : {0x10400U, 0x10600U}) {
        SCOPED_TRACE(fmt::format("SPIR-V {:#x}", version));
        Shader::Profile profile;
        profile.supported_spirv = version;
        Shader::Backend::Bindings bindings{};
        GcnGraphics fs = ImageFragmentStage(1);
        Put(fs.user_data, 0,
            ImageSharp(DataFormat::Format32_32_32_32, NumberFormat::Float, 2, 1, 1));
        Put(fs.user_data, 8, SamplerSharp());
        GraphicsOutcome out;
        {
            Shader::NativeEmitScope scope{record};
            out = fs.Emit(R"(
v_mov_b32 v2, 0.5
v_mov_b32 v3, 0.5
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf r128
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v6, v7 done vm
s_endpgm
)",
                          profile, bindings);
        }
        CHECK_STAGE(out);
        EXPECT_EQ(spirv_testing::CountLines(out.disassembly, "OpCapability RuntimeDescriptorArray"),
                  1U);
        // The module is valid at its version (the outcome passed spirv-val).
        EXPECT_EQ(
            spirv_testing::CountLines(out.disassembly, "OpExtension \"SPV_KHR_8bit_storage\""),
            version < 0x10500 ? 1U : 0U);
        EXPECT_EQ(spirv_testing::CountLines(out.disassembly,
                                            "OpExtension \"SPV_EXT_descriptor_indexing\""),
                  version < 0x10500 ? 1U : 0U);
    }
}

// The small bindless table (a device without descriptor indexing): its
// arrays have fixed sizes, the slots are clamped to them, and the module
// needs neither runtime arrays nor their extension (it passes spirv-val).
TEST(SpirvImageRender, SmallTableModulesDeclareFixedArrays) {
    Shader::NativeEmit record{};
    record.active = true;
    record.draw_id_passthrough = true;
    record.draw_id_location = 8;
    record.bindless_fragment = true;
    record.bindless_image_count = 64;
    record.bindless_sampler_count = 16;
    Shader::Profile profile;
    profile.supported_spirv = 0x10400U;
    Shader::Backend::Bindings bindings{};
    GcnGraphics fs = ImageFragmentStage(1);
    Put(fs.user_data, 0, ImageSharp(DataFormat::Format32_32_32_32, NumberFormat::Float, 2, 1, 1));
    Put(fs.user_data, 8, SamplerSharp());
    GraphicsOutcome out;
    {
        Shader::NativeEmitScope scope{record};
        out = fs.Emit(R"(
v_mov_b32 v2, 0.5
v_mov_b32 v3, 0.5
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf r128
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v6, v7 done vm
s_endpgm
)",
                      profile, bindings);
    }
    CHECK_STAGE(out);
    EXPECT_EQ(spirv_testing::CountLines(out.disassembly, "OpCapability RuntimeDescriptorArray"),
              0U);
    EXPECT_EQ(spirv_testing::CountLines(out.disassembly, "SPV_EXT_descriptor_indexing"), 0U);
    // (The records buffer keeps its runtime array of words.)
    EXPECT_EQ(spirv_testing::CountLines(out.disassembly, "OpTypeRuntimeArray"), 1U);
    EXPECT_GE(spirv_testing::CountLines(out.disassembly, "OpTypeArray"), 2U);
    EXPECT_GE(spirv_testing::CountLines(out.disassembly, "UMin"), 2U) << out.disassembly;
    EXPECT_EQ(spirv_testing::DecorationsOf(out.disassembly, "fs_bimg0"),
              (std::vector<std::string>{"Binding 0", "DescriptorSet 1"}));
    EXPECT_EQ(spirv_testing::DecorationsOf(out.disassembly, "fs_bsamp0"),
              (std::vector<std::string>{"Binding 1", "DescriptorSet 1"}));
}

} // namespace

namespace {

// What a module must not do on a device without dynamic indexing of image
// and sampler arrays: index an array of images or samplers with anything
// but a constant, or pass an image, sampler or sampled image through an
// OpPhi. One line per offence.
std::string DynamicHandleUses(const std::vector<u32>& words) {
    constexpr u32 OpTypeImage = 25;
    constexpr u32 OpTypeSampler = 26;
    constexpr u32 OpTypeSampledImage = 27;
    constexpr u32 OpTypeArray = 28;
    constexpr u32 OpTypePointer = 32;
    constexpr u32 OpConstant = 43;
    constexpr u32 OpVariable = 59;
    constexpr u32 OpAccessChain = 65;
    constexpr u32 OpPhi = 245;
    std::set<u32> handles;
    std::set<u32> arrays;
    std::set<u32> pointers;
    std::set<u32> variables;
    std::set<u32> constants;
    std::string offences;
    for (size_t at = 5; at < words.size();) {
        const u32 opcode = words[at] & 0xFFFF;
        const u32 size = words[at] >> 16;
        const std::span<const u32> op{words.data() + at, size};
        at += size;
        switch (opcode) {
        case OpTypeImage:
        case OpTypeSampler:
        case OpTypeSampledImage:
            handles.insert(op[1]);
            break;
        case OpTypeArray:
            if (handles.contains(op[2])) {
                arrays.insert(op[1]);
            }
            break;
        case OpTypePointer:
            if (arrays.contains(op[3])) {
                pointers.insert(op[1]);
            }
            break;
        case OpConstant:
            constants.insert(op[2]);
            break;
        case OpVariable:
            if (pointers.contains(op[1])) {
                variables.insert(op[2]);
            }
            break;
        case OpAccessChain:
            if (variables.contains(op[3])) {
                for (size_t i = 4; i < op.size(); ++i) {
                    if (!constants.contains(op[i])) {
                        offences += fmt::format("access chain %{} indexes by %{}\n", op[2], op[i]);
                    }
                }
            }
            break;
        case OpPhi:
            if (handles.contains(op[1])) {
                offences += fmt::format("phi %{} of a handle type\n", op[2]);
            }
            break;
        default:
            break;
        }
    }
    return offences;
}

Shader::NativeEmit SwitchRecord(u32 images, u32 samplers, bool by_switch) {
    Shader::NativeEmit record{};
    record.active = true;
    record.records_binding = 0;
    record.draw_id_passthrough = true;
    record.draw_id_location = 8;
    record.bindless_fragment = true;
    record.bindless_image_count = images;
    record.bindless_sampler_count = samplers;
    record.bindless_switch = by_switch;
    return record;
}

} // namespace

// Every image operation the emitter routes through the tables, on the
// small table with its elements chosen by switch (4 images, 2 samplers):
// the module passes spirv-val (Vulkan 1.3), indexes the image and sampler
// arrays only with constants, never carries a handle through a phi, and
// holds the operation once per case: per image and sampler pair when it
// samples, per image when it reads or asks the image alone. Image stores
// never reach the tables (a written image keeps its own binding). Without
// the switch the same programs index the arrays by the slot, unswitched.
TEST(SpirvImageRender, SmallTableSwitchKeepsEveryImageOperationInItsCases) {
    constexpr u32 Images = 4;
    constexpr u32 Samplers = 2;
    struct Case {
        const char* name;
        const char* body;
        const char* op; // the SPIR-V instruction each case holds
        bool sampled;   // per image and sampler pair
        bool compare;   // a depth image and a compare sampler
        u32 operations = 1;
    };
    const Case cases[] = {
        {"sample", "image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf r128",
         "OpImageSampleImplicitLod", true, false},
        {"sample at a level", "image_sample_l v[4:7], v[2:4], s[0:7], s[8:11] dmask:0xf r128",
         "OpImageSampleExplicitLod", true, false},
        {"sample with gradients", "image_sample_d v[4:7], v[2:7], s[0:7], s[8:11] dmask:0xf r128",
         "OpImageSampleExplicitLod", true, false},
        {"depth-compare sample", "image_sample_c v4, v[2:4], s[0:7], s[8:11] dmask:0x1 r128",
         "OpImageSampleDrefImplicitLod", true, true},
        {"depth-compare sample at level 0",
         "image_sample_c_lz v4, v[2:4], s[0:7], s[8:11] dmask:0x1 r128",
         "OpImageSampleDrefExplicitLod", true, true},
        {"gather", "image_gather4 v[4:7], v[2:3], s[0:7], s[8:11] dmask:0x1 r128", "OpImageGather",
         true, false},
        {"depth-compare gather", "image_gather4_c v[4:7], v[2:4], s[0:7], s[8:11] dmask:0x1 r128",
         "OpImageDrefGather", true, true},
        {"level-of-detail query",
         "image_sample v[6:9], v[2:3], s[0:7], s[8:11] dmask:0xf r128\n"
         "image_get_lod v[4:5], v[2:5], s[0:7], s[8:11] dmask:0x3 r128",
         "OpImageQueryLod", true, false, 2},
        {"size query", "image_get_resinfo v[4:7], v2, s[0:7] dmask:0xf r128", "OpImageQuerySizeLod",
         false, false},
        {"fetch", "image_load v[4:7], v[2:3], s[0:7] dmask:0xf unorm r128", "OpImageFetch", false,
         false},
        {"fetch at a level", "image_load_mip v[4:7], v[2:4], s[0:7] dmask:0xf unorm r128",
         "OpImageFetch", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = fmt::format(R"(
v_mov_b32 v2, 0.5
v_mov_b32 v3, 0.5
v_mov_b32 v4, 0.5
v_mov_b32 v5, 0.5
v_mov_b32 v6, 0.5
v_mov_b32 v7, 0.5
{}
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v6, v7 done vm
s_endpgm
)",
                                                c.body);
        for (const bool by_switch : {false, true}) {
            SCOPED_TRACE(by_switch ? "by switch" : "indexed by the slot");
            Shader::Profile profile;
            Shader::Backend::Bindings bindings{};
            GcnGraphics fs = ImageFragmentStage(1);
            Put(fs.user_data, 0,
                c.compare
                    ? ImageSharp(DataFormat::Format32, NumberFormat::Float, 4, 4, 2)
                    : ImageSharp(DataFormat::Format32_32_32_32, NumberFormat::Float, 4, 4, 2));
            Put(fs.user_data, 8,
                SamplerSharp(c.compare ? AmdGpu::DepthCompare::Less : AmdGpu::DepthCompare::Never));
            GraphicsOutcome out;
            {
                Shader::NativeEmitScope scope{SwitchRecord(Images, Samplers, by_switch)};
                out = fs.Emit(program, profile, bindings);
            }
            CHECK_STAGE(out);
            const u32 per_case = c.sampled ? Images * Samplers : Images;
            EXPECT_EQ(spirv_testing::CountLines(out.disassembly, "OpSwitch"),
                      by_switch ? c.operations : 0U)
                << out.disassembly;
            EXPECT_EQ(spirv_testing::CountLines(out.disassembly, std::string{c.op} + " "),
                      by_switch ? per_case : 1U)
                << out.disassembly;
            if (by_switch) {
                EXPECT_EQ(DynamicHandleUses(out.spirv), "") << out.disassembly;
                EXPECT_EQ(spirv_testing::CountLines(out.disassembly, "OpPhi"), c.operations);
            } else {
                EXPECT_NE(DynamicHandleUses(out.spirv), "");
            }
        }
    }
}

// A level-of-detail query whose program samples nothing has no sampler
// resource to form a sampled image with: the stage gives level 0 (as a
// stage without derivatives does) in a valid module, plain or bindless.
TEST(SpirvImageRender, LevelOfDetailQueryWithoutASamplerGivesLevelZero) {
    for (const bool bindless : {false, true}) {
        SCOPED_TRACE(bindless ? "bindless by switch" : "plain");
        Shader::Profile profile;
        Shader::Backend::Bindings bindings{};
        GcnGraphics fs = ImageFragmentStage(1);
        Put(fs.user_data, 0,
            ImageSharp(DataFormat::Format32_32_32_32, NumberFormat::Float, 4, 4, 2));
        Put(fs.user_data, 8, SamplerSharp());
        constexpr const char* program = R"(
v_mov_b32 v2, 0.5
v_mov_b32 v3, 0.5
image_get_lod v[4:5], v[2:5], s[0:7], s[8:11] dmask:0x3 r128
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v4, v5 done vm
s_endpgm
)";
        GraphicsOutcome out;
        if (bindless) {
            Shader::NativeEmitScope scope{SwitchRecord(4, 2, true)};
            out = fs.Emit(program, profile, bindings);
        } else {
            out = fs.Emit(program, profile, bindings);
        }
        CHECK_STAGE(out);
        EXPECT_EQ(out.info->samplers.size(), 0U);
        EXPECT_EQ(spirv_testing::CountLines(out.disassembly, "OpImageQueryLod"), 0U);
    }
}

// The switch route against the constant-index route on lavapipe, with the
// validation layer: one fragment program samples image 0 at u = 1.25 with
// the sampler, fetches texel 1 of image 1, asks image 0's size and gathers
// image 1's green components. Compiled for the small table with its
// elements chosen by switch (4 images of widths 2 to 5 whose texel x is
// (slot, x, 0, 1); sampler slot 0 clamps, slot 1 repeats), it draws with
// the slots of the draw's record; compiled plainly, it draws with the same
// two textures and sampler bound at its own bindings. Both routes give the
// same pixels, and the sample shows the sampler the record named.
TEST(SpirvImageRender, SmallTableSwitchDrawsWhatConstantIndicesDraw) {
    namespace Record = Shader::Native::Record;
    constexpr u32 Images = 4;
    constexpr u32 Samplers = 2;
    constexpr const char* fragment = R"(
v_mov_b32 v2, 0x3fa00000
v_mov_b32 v3, 0.5
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf r128
v_mov_b32 v12, 1
v_mov_b32 v13, 0
image_load v[8:11], v[12:13], s[4:11] dmask:0xf unorm r128
v_mov_b32 v14, 0
image_get_resinfo v[16:19], v14, s[0:7] dmask:0xf r128
image_gather4 v[20:23], v[2:3], s[4:11], s[8:11] dmask:0x2 r128
s_waitcnt vmcnt(0)
v_cvt_f32_u32 v16, v16
exp mrt0 v4, v5, v8, v9 vm
exp mrt1 v16, v20, v21, v22 done vm
s_endpgm
)";
    const auto texture_of = [](u32 slot) {
        vk_testing::Texture texture;
        texture.width = 2 + slot;
        for (u32 x = 0; x < texture.width; ++x) {
            for (const f32 value : {static_cast<f32>(slot), static_cast<f32>(x), 0.0f, 1.0f}) {
                Append(texture.texels, value);
            }
        }
        return texture;
    };
    const auto sampler_of = [](u32 slot) {
        vk_testing::Sampler sampler;
        sampler.address_mode =
            slot == 0 ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
        return sampler;
    };
    const auto sharp = ImageSharp(DataFormat::Format32_32_32_32, NumberFormat::Float, 2, 1, 1);
    const auto fragment_stage = [&] {
        GcnGraphics fs = ImageFragmentStage(2);
        Put(fs.user_data, 0, sharp);
        Put(fs.user_data, 4, sharp);
        Put(fs.user_data, 8, SamplerSharp());
        return fs;
    };
    const auto job_base = [&] {
        vk_testing::RenderJob job;
        job.vertex_count = 3;
        job.width = kTarget;
        job.height = kTarget;
        job.targets = {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
        job.push_data.assign(30, 0);
        return job;
    };

    struct Case {
        u32 image0, image1, sampler;
    };
    for (const Case c : {Case{3, 1, 1}, Case{0, 2, 0}, Case{2, 2, 1}, Case{1, 3, 0}}) {
        SCOPED_TRACE(fmt::format("slots {} {} sampler {}", c.image0, c.image1, c.sampler));
        // The switch route.
        GraphicsOutcome vs_out;
        GraphicsOutcome fs_out;
        {
            Shader::Profile profile;
            Shader::Backend::Bindings bindings{};
            Shader::NativeEmitScope scope{SwitchRecord(Images, Samplers, true)};
            vs_out = ImageVertexStage().Emit(ScaledUvVertexProgram(1.0f, 1.0f), profile, bindings);
            fs_out = fragment_stage().Emit(fragment, profile, bindings);
        }
        CHECK_STAGE(vs_out);
        CHECK_STAGE(fs_out);
        EXPECT_EQ(DynamicHandleUses(fs_out.spirv), "");
        std::vector<u32> records(Record::NumWords, 0);
        records[Record::BindlessSlot + 0] = c.image0;
        records[Record::BindlessSlot + 1] = c.image1;
        records[Record::BindlessSlot + static_cast<u32>(Shader::g_bl_img_max)] = c.sampler;
        vk_testing::RenderJob by_switch = job_base();
        by_switch.vertex = vs_out.spirv;
        by_switch.fragment = fs_out.spirv;
        by_switch.buffers = {&records};
        for (u32 slot = 0; slot < Images; ++slot) {
            vk_testing::Texture texture = texture_of(slot);
            texture.set = 1;
            texture.binding = 0;
            texture.element = slot;
            by_switch.textures.push_back(std::move(texture));
        }
        for (u32 slot = 0; slot < Samplers; ++slot) {
            vk_testing::Sampler sampler = sampler_of(slot);
            sampler.set = 1;
            sampler.binding = 1;
            sampler.element = slot;
            by_switch.samplers.push_back(sampler);
        }
        const auto switched = vk_testing::Render(by_switch);
        RENDER_OR_SKIP(switched);

        // The constant-index route: the same textures at the program's own
        // bindings (images, then the sampler, in Info order).
        Shader::Profile profile;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome plain_vs =
            ImageVertexStage().Emit(ScaledUvVertexProgram(1.0f, 1.0f), profile, bindings);
        CHECK_STAGE(plain_vs);
        const u32 first_binding = bindings.binding;
        const GraphicsOutcome plain_fs = fragment_stage().Emit(fragment, profile, bindings);
        CHECK_STAGE(plain_fs);
        vk_testing::RenderJob constant = job_base();
        constant.vertex = plain_vs.spirv;
        constant.fragment = plain_fs.spirv;
        const Shader::Info& info = *plain_fs.info;
        ASSERT_EQ(info.images.size(), 2U);
        ASSERT_EQ(info.samplers.size(), 1U);
        for (u32 i = 0; i < info.images.size(); ++i) {
            vk_testing::Texture texture =
                texture_of(info.images[i].sharp_idx == 0 ? c.image0 : c.image1);
            texture.binding = first_binding + i;
            constant.textures.push_back(std::move(texture));
        }
        vk_testing::Sampler sampler = sampler_of(c.sampler);
        sampler.binding = first_binding + 2;
        constant.samplers.push_back(sampler);
        const auto plain = vk_testing::Render(constant);
        RENDER_OR_SKIP(plain);

        // Nearest at u = 1.25: the last texel clamped, texel w / 4 repeated.
        const u32 width0 = 2 + c.image0;
        const f32 texel =
            c.sampler == 0 ? static_cast<f32>(width0 - 1) : static_cast<f32>(width0 / 4);
        const std::array<f32, 4> want{static_cast<f32>(c.image0), texel, static_cast<f32>(c.image1),
                                      1.0f};
        u32 wrong = 0;
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                for (u32 t = 0; t < 2; ++t) {
                    const auto got = switched.targets[t].Float4(x, y);
                    const auto expected = plain.targets[t].Float4(x, y);
                    if (got != expected && ++wrong <= 4) {
                        ADD_FAILURE()
                            << "target " << t << " pixel (" << x << ", " << y << "): (" << got[0]
                            << ", " << got[1] << ", " << got[2] << ", " << got[3]
                            << ") by switch, (" << expected[0] << ", " << expected[1] << ", "
                            << expected[2] << ", " << expected[3] << ") by constant indices";
                    }
                }
                if (switched.targets[0].Float4(x, y) != want && ++wrong <= 4) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is not the record's";
                }
                if (switched.targets[1].Float4(x, y)[0] != static_cast<f32>(width0) &&
                    ++wrong <= 4) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") has another size";
                }
            }
        }
        EXPECT_EQ(wrong, 0U);
    }
}
