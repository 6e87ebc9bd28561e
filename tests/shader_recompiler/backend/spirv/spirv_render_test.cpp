// Graphics programs drawn on lavapipe and compared pixel by pixel with a
// CPU reference: vertex and fragment programs from GCN (exports,
// interpolation, discards, the vertex epilogue), geometry, hull and domain
// programs from GCN or IR between them.
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcn_compute.h"
#include "gcn_graphics.h"
#include "support/data_share_program.h"
#include "support/vk_render.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"

namespace {

using Shader::LogicalStage;
using Shader::Stage;
using Shader::IR::Attribute;
using spirv_testing::GcnGraphics;
using spirv_testing::GraphicsOutcome;
using spirv_testing::IrGraphics;

constexpr u32 kSize = 16;

#define CHECK_STAGE(outcome)                                                                       \
    if (!(outcome).assembled) {                                                                    \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }                                                                                              \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error;

// Position from the vertex index (a triangle covering the target); the
// position is also parameter 0, half its x parameter 2.
constexpr const char* kCoveringVertexProgram = gcn_fixture::kCoveringVertexText;

// Colour = (slot 0.x, slot 0.y, slot 1.x, 1), interpolated at the centre.
constexpr const char* kFragmentProgram = R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_interp_p1_f32 v4, v0, attr1.x
v_interp_p2_f32 v4, v1, attr1.x
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)";

GcnGraphics RenderVertexStage() {
    GcnGraphics vs;
    vs.stage = Stage::Vertex;
    vs.l_stage = LogicalStage::Vertex;
    return vs;
}

// Perspective-centre barycentrics in v0-v1, `inputs` inputs reading
// parameters `params`, one RGBA32F target.
GcnGraphics RenderFragmentStage(std::initializer_list<u8> params, u32 input_address = 0x2) {
    GcnGraphics fs;
    fs.stage = Stage::Fragment;
    fs.l_stage = LogicalStage::Fragment;
    auto& info = fs.runtime_info.fs_info;
    info.input_enable = input_address;
    info.input_address = input_address;
    info.input_count = static_cast<u32>(params.size());
    u32 i = 0;
    for (const u8 param : params) {
        info.inputs[i++].param_index = param;
    }
    auto& color = info.color_buffers[0];
    color.SetDataFormat(AmdGpu::DataFormat::Format32_32_32_32);
    color.SetNumberFormat(AmdGpu::NumberFormat::Float);
    color.SetExportFormat(9);
    color.swizzle = Vulkan::ColorTargetFormat::Identity();
    return fs;
}

// The centre of pixel `p` in normalised device coordinates.
float Ndc(u32 p) {
    return (static_cast<float>(p) + 0.5f) / (kSize / 2.0f) - 1.0f;
}

vk_testing::RenderJob Job(const GraphicsOutcome& vs, const GraphicsOutcome& fs) {
    vk_testing::RenderJob job;
    job.vertex = vs.spirv;
    job.fragment = fs.spirv;
    job.vertex_count = 3;
    job.width = kSize;
    job.height = kSize;
    job.targets = {VK_FORMAT_R32G32B32A32_SFLOAT};
    job.push_data.assign(30, 0);
    return job;
}

// Every pixel against `expected` (nullopt: the pixel is not checked).
using Reference = std::function<std::optional<std::array<float, 4>>(u32 x, u32 y)>;

void ExpectPixels(const vk_testing::Image& image, const Reference& expected,
                  float tolerance = 1e-4f) {
    u32 wrong = 0;
    for (u32 y = 0; y < image.height; ++y) {
        for (u32 x = 0; x < image.width; ++x) {
            const auto want = expected(x, y);
            if (!want) {
                continue;
            }
            const auto got = image.Float4(x, y);
            for (u32 c = 0; c < 4; ++c) {
                if (!(std::fabs(got[c] - (*want)[c]) <= tolerance) && ++wrong <= 8) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") component " << c << ": "
                                  << got[c] << ", expected " << (*want)[c];
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0U);
}

#define RENDER_OR_SKIP(result)                                                                     \
    if ((result).skipped) {                                                                        \
        GTEST_SKIP() << (result).why;                                                              \
    }                                                                                              \
    ASSERT_TRUE((result).ok()) << (result).why;

// Interpolated parameters: the position itself and half its x.
TEST(SpirvRender, InterpolatedParametersMatchTheCpu) {
    Shader::Profile profile;
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome vs = RenderVertexStage().Emit(kCoveringVertexProgram, profile, bindings);
    CHECK_STAGE(vs);
    const GraphicsOutcome fs =
        RenderFragmentStage({0, 2}).Emit(kFragmentProgram, profile, bindings);
    CHECK_STAGE(fs);
    const auto result = vk_testing::Render(Job(vs, fs));
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0], [](u32 x, u32 y) {
        return std::array<float, 4>{Ndc(x), Ndc(y), 0.5f * Ndc(x), 1.0f};
    });
}

// The data-share words of a fragment program take registers above the
// eight it allocates (the shared program and its colour).
TEST(SpirvRender, DataShareWordsKeepTheProgramsRegisters) {
    Shader::Profile profile;
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome vs = RenderVertexStage().Emit(kCoveringVertexProgram, profile, bindings);
    CHECK_STAGE(vs);
    GcnGraphics fs = RenderFragmentStage({0});
    fs.runtime_info.allocated_vgpr_count = gcn_fixture::kDataSharePixelVgprs;
    const GraphicsOutcome outcome = fs.Emit(gcn_fixture::kDataSharePixelText, profile, bindings);
    CHECK_STAGE(outcome);
    const auto result = vk_testing::Render(Job(vs, outcome));
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0],
                 [](u32 x, u32 y) { return gcn_fixture::DataSharePixelColour(Ndc(x), Ndc(y)); });
}

// Flat inputs take the provoking (first) vertex of each triangle; positions
// and flat values come from a buffer indexed by the vertex index.
TEST(SpirvRender, FlatInputsTakeTheProvokingVertex) {
    constexpr const char* vertex = R"(
v_lshlrev_b32 v1, 5, v0
buffer_load_dwordx4 v[2:5], v1, s[0:3], 0 offen
buffer_load_dwordx4 v[6:9], v1, s[0:3], 0 offen offset:16
s_waitcnt vmcnt(0)
exp param0 v6, v7, v8, v9
exp pos0 v2, v3, v4, v5 done
s_endpgm
)";
    constexpr const char* fragment = R"(
v_interp_mov_f32 v2, p0, attr0.x
v_interp_mov_f32 v3, p0, attr0.y
v_mov_b32 v4, 0
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done
s_endpgm
)";
    // Two triangles: the upper-left half of the target, then the
    // lower-right; flat values 10 + vertex and 20 + vertex.
    const std::array<std::array<float, 2>, 6> corners{
        {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}, {-1, 1}, {1, -1}}};
    std::vector<u32> data;
    for (u32 v = 0; v < corners.size(); ++v) {
        const float flat = (v < 3 ? 10.0f : 20.0f) + static_cast<float>(v % 3);
        for (const float f : {corners[v][0], corners[v][1], 0.0f, 1.0f, flat, -flat, 0.0f, 0.0f}) {
            data.push_back(std::bit_cast<u32>(f));
        }
    }
    GcnGraphics vs = RenderVertexStage();
    vs.num_user_sgprs = 4;
    vs.user_data[0] = 0x10000;
    vs.user_data[2] = static_cast<u32>(data.size() * 4);
    vs.user_data[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15);
    Shader::Profile profile;
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome vs_out = vs.Emit(vertex, profile, bindings);
    CHECK_STAGE(vs_out);
    GcnGraphics fs = RenderFragmentStage({0});
    fs.runtime_info.fs_info.inputs[0].flat = true;
    const GraphicsOutcome fs_out = fs.Emit(fragment, profile, bindings);
    CHECK_STAGE(fs_out);
    EXPECT_EQ(spirv_testing::DecorationsOf(fs_out.disassembly, "fs_in_attr0"),
              (std::vector<std::string>{"Location 0", "Flat"}));

    vk_testing::RenderJob job = Job(vs_out, fs_out);
    job.vertex_count = 6;
    job.buffers = {&data};
    for (u32 i = 0; i < 4; ++i) {
        job.push_data[4 + i] = vs.user_data[i];
    }
    const auto result = vk_testing::Render(job);
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0], [](u32 x, u32 y) -> std::optional<std::array<float, 4>> {
        if (x + y == kSize - 1) {
            return std::nullopt; // on the shared edge
        }
        const float flat = x + y < kSize - 1 ? 10.0f : 20.0f;
        return std::array<float, 4>{flat, -flat, 0.0f, 1.0f};
    });
}

// Inputs that take their default value read the DEFAULT_VAL constant,
// flat or not, read with V_INTERP_MOV_F32: slots 1-4 take defaults 0-3 not
// flat, slots 5-8 the same flat, all naming parameter 0 (an index that
// means nothing once the default is on), which slot 0 reads interpolated.
// One draw: component c = w * 256 + the sum of slot i's component c times
// 2^(i-1) (Horner's rule, starting from parameter 0's w, which is 1), so
// every slot's value shows in its own bit and a default that read
// parameter 0 would show.
TEST(SpirvRender, DefaultInputsReadTheirConstant) {
    constexpr std::array<std::array<float, 4>, 4> kDefaults{
        {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 0}, {1, 1, 1, 1}}};
    std::string fragment;
    for (u32 c = 0; c < 4; ++c) {
        fragment += fmt::format("v_interp_p1_f32 v{0}, v0, attr0.w\n"
                                "v_interp_p2_f32 v{0}, v1, attr0.w\n",
                                2 + c);
    }
    for (u32 slot = 8; slot >= 1; --slot) {
        for (u32 c = 0; c < 4; ++c) {
            fragment += fmt::format("v_interp_mov_f32 v6, p0, attr{}.{}\n"
                                    "v_mad_f32 v{}, v{}, 2.0, v6\n",
                                    slot, "xyzw"[c], 2 + c, 2 + c);
        }
    }
    fragment += "exp mrt0 v2, v3, v4, v5 done vm\ns_endpgm\n";
    Shader::Profile profile;
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome vs = RenderVertexStage().Emit(kCoveringVertexProgram, profile, bindings);
    CHECK_STAGE(vs);
    GcnGraphics fs = RenderFragmentStage({0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::array<float, 4> expected{256, 256, 256, 256};
    for (u32 slot = 1; slot <= 8; ++slot) {
        const u8 value = static_cast<u8>((slot - 1) % 4);
        fs.runtime_info.fs_info.inputs[slot] = {0, true, slot > 4, value};
        for (u32 c = 0; c < 4; ++c) {
            expected[c] += kDefaults[value][c] * static_cast<float>(1U << (slot - 1));
        }
    }
    const GraphicsOutcome fs_out = fs.Emit(fragment, profile, bindings);
    CHECK_STAGE(fs_out);
    // Only slot 0 has a variable.
    EXPECT_EQ(spirv_testing::CountLines(fs_out.disassembly, "Location"), 2U) << fs_out.disassembly;
    EXPECT_EQ(spirv_testing::DecorationsOf(fs_out.disassembly, "fs_in_attr0"),
              std::vector<std::string>{"Location 0"});
    const auto result = vk_testing::Render(Job(vs, fs_out));
    RENDER_OR_SKIP(result);
    ExpectPixels(
        result.targets[0], [&expected](u32, u32) { return expected; }, 1e-3f);
}

// Clip distances as an attribute (the NVIDIA path): the vertex program
// writes x, y, 1 - x and 1 - y as clip distances 0-3 into "cldist_attr0"
// (components 0-3) at Location 0 and its parameters one Location up; the
// fragment program reads the attribute as its last input and discards
// (demotes) where a distance is negative, keeping the clear colour there.
TEST(SpirvRender, ClipDistanceAttributeDiscardsNegativeDistances) {
    constexpr const char* vertex = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0.5
v_mov_b32 v4, 1.0
v_sub_f32 v5, 1.0, v1
v_sub_f32 v6, 1.0, v2
exp param0 v1, v2, v3, v4
exp pos0 v1, v2, v3, v4
exp pos1 v1, v2, v5, v6 done
s_endpgm
)";
    Shader::Profile profile;
    profile.driver_is_nvidia = true;
    Shader::Backend::Bindings bindings{};
    GcnGraphics vs = RenderVertexStage();
    vs.runtime_info.vs_info.outputs[0] = {Shader::Output::ClipDist0, Shader::Output::ClipDist1,
                                          Shader::Output::ClipDist2, Shader::Output::ClipDist3};
    vs.runtime_info.vs_info.output_count = 1;
    const GraphicsOutcome vs_out = vs.Emit(vertex, profile, bindings);
    CHECK_STAGE(vs_out);
    GcnGraphics fs = RenderFragmentStage({0});
    fs.runtime_info.fs_info.clip_distance_as_attribute = true;
    const GraphicsOutcome fs_out = fs.Emit(R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_mov_b32 v4, 0
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done
s_endpgm
)",
                                           profile, bindings);
    CHECK_STAGE(fs_out);
    EXPECT_EQ(spirv_testing::CountLines(fs_out.disassembly, "OpDemoteToHelperInvocation"), 4U);
    vk_testing::RenderJob job = Job(vs_out, fs_out);
    job.clear = {-2.0f, -2.0f, -2.0f, -2.0f};
    const auto result = vk_testing::Render(job);
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0], [](u32 x, u32 y) {
        return Ndc(x) > 0.0f && Ndc(y) > 0.0f ? std::array<float, 4>{Ndc(x), Ndc(y), 0.0f, 1.0f}
                                              : std::array<float, 4>{-2.0f, -2.0f, -2.0f, -2.0f};
    });
}

// Lanes that EXEC leaves out at an export with the valid-mask bit are
// discarded: a v_cmpx kills the pixels left of the centre (x <= 0), and
// they keep the clear colour however the program reaches the end: the
// export right after the kill, a branch over the export when no lane is
// left (s_cbranch_execz), the early exit with a null export, an EXEC
// narrowed by s_and_saveexec (here by y), and EXEC cleared outright; an
// EXEC narrowed after the export discards nothing.
TEST(SpirvRender, ValidMaskExportDiscardsLanesOutsideExec) {
    constexpr const char* kInterpolate = R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
)";
    enum class Keep { RightHalf, UpperHalf, Nothing, Everything };
    struct Case {
        const char* name;
        const char* program;
        Keep keep;
        float blue;
    };
    const std::vector<Case> cases{
        {"export after the kill", R"(
v_cmpx_lt_f32 vcc, 0, v2
v_mov_b32 v4, 0.5
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)",
         Keep::RightHalf, 0.5f},
        {"branch over the export", R"(
v_cmpx_lt_f32 vcc, 0, v2
s_cbranch_execz skip
v_mov_b32 v4, 0.5
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
skip:
s_endpgm
)",
         Keep::RightHalf, 0.5f},
        {"early exit with a null export", R"(
v_cmpx_lt_f32 vcc, 0, v2
s_cbranch_execnz live
exp null off, off, off, off done vm
s_endpgm
live:
v_mov_b32 v4, 0.5
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)",
         Keep::RightHalf, 0.5f},
        {"two exports under the kill", R"(
v_cmpx_lt_f32 vcc, 0, v2
v_mov_b32 v4, 0.5
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 vm
v_mov_b32 v4, 0.25
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)",
         Keep::RightHalf, 0.25f},
        {"saved EXEC", R"(
v_cmp_lt_f32 vcc, 0, v3
s_and_saveexec_b64 s[0:1], vcc
v_mov_b32 v4, 0.5
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)",
         Keep::UpperHalf, 0.5f},
        {"EXEC cleared", R"(
v_mov_b32 v4, 0.5
v_mov_b32 v5, 1.0
s_mov_b64 exec, 0
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)",
         Keep::Nothing, 0.5f},
        // EXEC narrowed after the export (LLVM leaves it narrowed before a
        // final s_endpgm): the valid mask was taken at the export.
        {"EXEC narrowed after the export", R"(
v_mov_b32 v4, 0.5
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done vm
v_cmp_lt_f32 vcc, 0, v2
s_and_saveexec_b64 s[0:1], vcc
s_cbranch_execz skip
v_mov_b32 v6, 0
skip:
s_endpgm
)",
         Keep::Everything, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shader::Profile profile;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome vs =
            RenderVertexStage().Emit(kCoveringVertexProgram, profile, bindings);
        CHECK_STAGE(vs);
        const GraphicsOutcome fs =
            RenderFragmentStage({0}).Emit(std::string{kInterpolate} + c.program, profile, bindings);
        CHECK_STAGE(fs);
        vk_testing::RenderJob job = Job(vs, fs);
        job.clear = {-2.0f, -2.0f, -2.0f, -2.0f};
        const auto result = vk_testing::Render(job);
        RENDER_OR_SKIP(result);
        ExpectPixels(result.targets[0], [&](u32 x, u32 y) {
            const bool kept = c.keep == Keep::RightHalf   ? Ndc(x) > 0.0f
                              : c.keep == Keep::UpperHalf ? Ndc(y) > 0.0f
                                                          : c.keep == Keep::Everything;
            return kept ? std::array<float, 4>{Ndc(x), Ndc(y), c.blue, 1.0f}
                        : std::array<float, 4>{-2.0f, -2.0f, -2.0f, -2.0f};
        });
    }
}

// Clip distance 0 and cull distance 1 in one export ({ClipDist0, CullDist1,
// None, None}): the two arrays stay within the device's 8 distances (with
// eight elements each, past the limit, lavapipe drops the cull distance
// and draws the culled triangle). The clip distance is x, so the left half
// is clipped; a negative cull distance on all three vertices culls the
// whole triangle, a positive one keeps it.
TEST(SpirvRender, ClipAndCullDistancesInOneExport) {
    struct Row {
        const char* name;
        const char* cull; // the cull distance of every vertex
        bool culled;
    };
    for (const Row& row : {Row{"kept", "1.0", false}, Row{"culled", "-1.0", true}}) {
        SCOPED_TRACE(row.name);
        const std::string vertex = fmt::format(R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0.5
v_mov_b32 v4, 1.0
v_mov_b32 v5, {}
exp param0 v1, v2, v3, v4
exp pos0 v1, v2, v3, v4
exp pos1 v1, v5, v3, v3 done
s_endpgm
)",
                                               row.cull);
        Shader::Profile profile;
        Shader::Backend::Bindings bindings{};
        GcnGraphics vs = RenderVertexStage();
        vs.runtime_info.vs_info.outputs[0] = {Shader::Output::ClipDist0, Shader::Output::CullDist1,
                                              Shader::Output::None, Shader::Output::None};
        vs.runtime_info.vs_info.output_count = 1;
        const GraphicsOutcome vs_out = vs.Emit(vertex, profile, bindings);
        CHECK_STAGE(vs_out);
        const GraphicsOutcome fs_out =
            RenderFragmentStage({0, 0}).Emit(kFragmentProgram, profile, bindings);
        CHECK_STAGE(fs_out);
        vk_testing::RenderJob job = Job(vs_out, fs_out);
        job.clear = {-2.0f, -2.0f, -2.0f, -2.0f};
        const auto result = vk_testing::Render(job);
        RENDER_OR_SKIP(result);
        const bool culled = row.culled;
        ExpectPixels(result.targets[0], [culled](u32 x, u32 y) {
            return !culled && Ndc(x) > 0.0f ? std::array<float, 4>{Ndc(x), Ndc(y), Ndc(x), 1.0f}
                                            : std::array<float, 4>{-2.0f, -2.0f, -2.0f, -2.0f};
        });
    }
}

// The vertex epilogue's depth conversion: z = 0.5, w = 1 becomes 0.75 (the
// fragment program writes its FragCoord.z).
TEST(SpirvRender, DepthRangeConversionMovesDepth) {
    constexpr const char* fragment = R"(
v_mov_b32 v1, 1.0
exp mrt0 v0, v0, v0, v1 done
s_endpgm
)";
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "converted" : "as written");
        Shader::Profile profile;
        Shader::Backend::Bindings bindings{};
        GcnGraphics vs = RenderVertexStage();
        vs.runtime_info.vs_info.convert_depth_range = convert;
        const GraphicsOutcome vs_out = vs.Emit(kCoveringVertexProgram, profile, bindings);
        CHECK_STAGE(vs_out);
        const GraphicsOutcome fs_out =
            RenderFragmentStage({}, 1U << 10).Emit(fragment, profile, bindings);
        CHECK_STAGE(fs_out);
        const auto result = vk_testing::Render(Job(vs_out, fs_out));
        RENDER_OR_SKIP(result);
        const float z = convert ? 0.75f : 0.5f;
        ExpectPixels(result.targets[0], [z](u32, u32) {
            return std::array<float, 4>{z, z, z, 1.0f};
        });
    }
}

// Screen-space positions (clip_disable): x' = (x * xscale + xoffset) / hx - 1
// with the scale and offset from the push data and hx half the largest
// viewport (32 here).
TEST(SpirvRender, ScreenSpacePositionsBecomeClipSpace) {
    constexpr const char* vertex = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mul_f32 v1, 0x42000000, v1
v_mul_f32 v2, 0x42000000, v2
v_add_f32 v1, 16.0, v1
v_add_f32 v2, 16.0, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp param0 v1, v2, v3, v4
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";
    Shader::Profile profile;
    profile.max_viewport_width = 32;
    profile.max_viewport_height = 32;
    Shader::Backend::Bindings bindings{};
    GcnGraphics vs = RenderVertexStage();
    vs.runtime_info.vs_info.clip_disable = true;
    const GraphicsOutcome vs_out = vs.Emit(vertex, profile, bindings);
    CHECK_STAGE(vs_out);
    const GraphicsOutcome fs_out =
        RenderFragmentStage({0, 0}).Emit(kFragmentProgram, profile, bindings);
    CHECK_STAGE(fs_out);
    vk_testing::RenderJob job = Job(vs_out, fs_out);
    // xoffset, yoffset, xscale, yscale: x' = (2x - 32) / 16 - 1 = x / 8 - 3.
    job.push_data[0] = std::bit_cast<u32>(-32.0f);
    job.push_data[1] = std::bit_cast<u32>(-32.0f);
    job.push_data[2] = std::bit_cast<u32>(2.0f);
    job.push_data[3] = std::bit_cast<u32>(2.0f);
    const auto result = vk_testing::Render(job);
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0], [](u32 x, u32 y) {
        const float sx = 8.0f * (Ndc(x) + 3.0f);
        const float sy = 8.0f * (Ndc(y) + 3.0f);
        return std::array<float, 4>{sx, sy, sx, 1.0f};
    });
}

// A geometry program between them re-emits each triangle with the
// parameter's x and y swapped.
TEST(SpirvRender, GeometryProgramReemitsTheTriangle) {
    Shader::Profile profile;
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome vs = RenderVertexStage().Emit(kCoveringVertexProgram, profile, bindings);
    CHECK_STAGE(vs);
    IrGraphics gs{Stage::Geometry, LogicalStage::Geometry};
    auto& gs_info = gs.runtime_info.gs_info;
    gs_info.input_primitive = 4;
    gs_info.output_primitives[0] = 2;
    gs_info.max_output_vertices = 3;
    gs_info.esgs_item_size = 8;
    auto& ir = gs.ir;
    for (u32 v = 0; v < 3; ++v) {
        for (u32 c = 0; c < 4; ++c) {
            ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Position0, c, v), c);
        }
        ir.SetAttribute(Attribute::Param0, ir.GetAttribute(Attribute::Param0, 1, v), 0);
        ir.SetAttribute(Attribute::Param0, ir.GetAttribute(Attribute::Param0, 0, v), 1);
        ir.SetAttribute(Attribute::Param0 + 1, ir.GetAttribute(Attribute::Param0, 0, v), 0);
        ir.EmitVertex();
    }
    ir.EmitPrimitive();
    const GraphicsOutcome gs_out = gs.Emit(profile, bindings);
    ASSERT_TRUE(gs_out.error.empty()) << gs_out.error;
    const GraphicsOutcome fs =
        RenderFragmentStage({0, 1}).Emit(kFragmentProgram, profile, bindings);
    CHECK_STAGE(fs);
    vk_testing::RenderJob job = Job(vs, fs);
    job.geometry = gs_out.spirv;
    const auto result = vk_testing::Render(job);
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0], [](u32 x, u32 y) {
        return std::array<float, 4>{Ndc(y), Ndc(x), Ndc(x), 1.0f};
    });
}

// A geometry program last on the NVIDIA driver, its pipeline exporting
// clip distances 0 and 1: it writes them into "cldist_attr0" and its
// parameter one Location up, as the fragment program's clip-distance flag
// (by the same rule) expects; distances 2 and 3 stay zero for every vertex
// it emits, so only x < 0 or y < 0 is discarded.
TEST(SpirvRender, GeometryProgramLastWritesTheClipDistanceAttribute) {
    Shader::Profile profile;
    profile.driver_is_nvidia = true;
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome vs = RenderVertexStage().Emit(kCoveringVertexProgram, profile, bindings);
    CHECK_STAGE(vs);
    IrGraphics gs{Stage::Geometry, LogicalStage::Geometry};
    auto& gs_info = gs.runtime_info.gs_info;
    gs_info.input_primitive = 4;
    gs_info.output_primitives[0] = 2;
    gs_info.max_output_vertices = 3;
    gs_info.esgs_item_size = 4;
    gs_info.outputs[0] = {Shader::Output::ClipDist0, Shader::Output::ClipDist1,
                          Shader::Output::None, Shader::Output::None};
    const Shader::ClipDistanceRoute route{false, true, true, false};
    ASSERT_TRUE(Shader::ClipDistanceAsAttribute(profile.driver_is_nvidia, route));
    auto& ir = gs.ir;
    for (u32 v = 0; v < 3; ++v) {
        for (u32 c = 0; c < 4; ++c) {
            const auto value = ir.GetAttribute(Attribute::Position0, c, v);
            ir.SetAttribute(Attribute::Position0, value, c);
            ir.SetAttribute(Attribute::Param0, value, c);
            if (c < 2) {
                ir.SetAttribute(Attribute::ClipDistance, value, c);
            }
        }
        ir.EmitVertex();
    }
    ir.EmitPrimitive();
    const GraphicsOutcome gs_out = gs.Emit(profile, bindings);
    ASSERT_TRUE(gs_out.error.empty()) << gs_out.error;
    EXPECT_EQ(spirv_testing::DecorationsOf(gs_out.disassembly, "cldist_attr0"),
              std::vector<std::string>{"Location 0"});
    EXPECT_EQ(spirv_testing::DecorationsOf(gs_out.disassembly, "out_attr0"),
              std::vector<std::string>{"Location 1"});
    GcnGraphics fs = RenderFragmentStage({0});
    fs.runtime_info.fs_info.clip_distance_as_attribute =
        Shader::ClipDistanceAsAttribute(profile.driver_is_nvidia, route);
    const GraphicsOutcome fs_out = fs.Emit(R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_mov_b32 v4, 0
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done
s_endpgm
)",
                                           profile, bindings);
    CHECK_STAGE(fs_out);
    vk_testing::RenderJob job = Job(vs, fs_out);
    job.geometry = gs_out.spirv;
    job.clear = {-2.0f, -2.0f, -2.0f, -2.0f};
    const auto result = vk_testing::Render(job);
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0], [](u32 x, u32 y) {
        return Ndc(x) > 0.0f && Ndc(y) > 0.0f ? std::array<float, 4>{Ndc(x), Ndc(y), 0.0f, 1.0f}
                                              : std::array<float, 4>{-2.0f, -2.0f, -2.0f, -2.0f};
    });
}

// A geometry program last before the rasterizer, its runtime information
// and the fragment program's filled by the pipeline from one register file
// (the NVIDIA driver, export and geometry stages, clip distances 0 and 1
// exported, no user clip plane): both follow the same route, so the
// geometry program writes "cldist_attr0" at Location 0 with its parameter
// one Location up, and the fragment program discards where a distance is
// negative. No copy program is mapped at the vertex stage's address: the
// record names none.
TEST(SpirvRender, GeometryProgramLastAndFragmentProgramShareTheRegisterFile) {
    namespace Reg = AmdGpu::Reg;
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->SetDefaults();
    (*regs)[Reg::VgtShaderStagesEn] = 0xB0;                     // export, geometry, copy
    (*regs)[Reg::PaClVsOutCntl] = 1U << 22 | 1U << 0 | 1U << 1; // ClipDist0, ClipDist1
    (*regs)[Reg::PaClClipCntl] = 1U << 19;                      // DX clip space
    (*regs)[Reg::VgtPrimitiveType] = 4;                         // triangle list
    (*regs)[Reg::VgtGsMaxVertOut] = 3;
    (*regs)[Reg::VgtGsOutPrimType] = 2; // triangle strip
    (*regs)[Reg::VgtEsgsRingItemsize] = 4;
    (*regs)[Reg::SpiPsInputEna] = 0x2;
    (*regs)[Reg::SpiPsInputAddr] = 0x2;
    (*regs)[Reg::SpiPsInControl] = 1;
    (*regs)[Reg::SpiPsInputCntl0] = 0;
    Vulkan::GraphicsPipelineKey key{};
    key.color_formats[0].Set(AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float,
                             AmdGpu::NumberConversion::None, 9);
    key.color_formats[0].swizzle = Vulkan::ColorTargetFormat::Identity();
    Shader::Profile profile;
    profile.driver_is_nvidia = true;
    const Vulkan::PipelineDeviceFacts facts{};

    IrGraphics gs{Stage::Geometry, LogicalStage::Geometry};
    Vulkan::FillStageRuntimeInfo(gs.runtime_info, *regs, Stage::Geometry, LogicalStage::Geometry,
                                 nullptr, key, profile, facts);
    GcnGraphics fs = RenderFragmentStage({0});
    Vulkan::FillStageRuntimeInfo(fs.runtime_info, *regs, Stage::Fragment, LogicalStage::Fragment,
                                 nullptr, key, profile, facts);
    const auto& gs_info = gs.runtime_info.gs_info;
    ASSERT_EQ(gs_info.input_primitive, 4U);
    ASSERT_EQ(gs_info.output_count, 1U);
    ASSERT_EQ(gs_info.invocation_count, 1U);
    ASSERT_EQ(gs_info.copy_shader_address, 0U);
    ASSERT_FALSE(gs_info.convert_depth_range);
    ASSERT_TRUE(fs.runtime_info.fs_info.clip_distance_as_attribute);

    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome vs = RenderVertexStage().Emit(kCoveringVertexProgram, profile, bindings);
    CHECK_STAGE(vs);
    auto& ir = gs.ir;
    for (u32 v = 0; v < 3; ++v) {
        for (u32 c = 0; c < 4; ++c) {
            const auto value = ir.GetAttribute(Attribute::Position0, c, v);
            ir.SetAttribute(Attribute::Position0, value, c);
            ir.SetAttribute(Attribute::Param0, value, c);
            if (c < 2) {
                ir.SetAttribute(Attribute::ClipDistance, value, c);
            }
        }
        ir.EmitVertex();
    }
    ir.EmitPrimitive();
    const GraphicsOutcome gs_out = gs.Emit(profile, bindings);
    ASSERT_TRUE(gs_out.error.empty()) << gs_out.error;
    EXPECT_EQ(spirv_testing::DecorationsOf(gs_out.disassembly, "cldist_attr0"),
              std::vector<std::string>{"Location 0"});
    EXPECT_EQ(spirv_testing::DecorationsOf(gs_out.disassembly, "out_attr0"),
              std::vector<std::string>{"Location 1"});
    const GraphicsOutcome fs_out = fs.Emit(R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_mov_b32 v4, 0
v_mov_b32 v5, 1.0
exp mrt0 v2, v3, v4, v5 done
s_endpgm
)",
                                           profile, bindings);
    CHECK_STAGE(fs_out);
    vk_testing::RenderJob job = Job(vs, fs_out);
    job.geometry = gs_out.spirv;
    job.clear = {-2.0f, -2.0f, -2.0f, -2.0f};
    const auto result = vk_testing::Render(job);
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0], [](u32 x, u32 y) {
        return Ndc(x) > 0.0f && Ndc(y) > 0.0f ? std::array<float, 4>{Ndc(x), Ndc(y), 0.0f, 1.0f}
                                              : std::array<float, 4>{-2.0f, -2.0f, -2.0f, -2.0f};
    });
}

// A geometry program last before the rasterizer converts the positions it
// emits: the depth from -w..w to 0..w (FragCoord.z) and screen-space
// positions to clip space (without the conversion the screen-space
// triangle lies outside the target and covers nothing). The vertex
// program before it converts nothing.
TEST(SpirvRender, GeometryProgramConvertsThePositionsItEmits) {
    // Screen-space positions (16, 16), (48, 16), (16, 48); parameter 0 is
    // the position.
    constexpr const char* screen_vertex = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mul_f32 v1, 0x42000000, v1
v_mul_f32 v2, 0x42000000, v2
v_add_f32 v1, 16.0, v1
v_add_f32 v2, 16.0, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp param0 v1, v2, v3, v4
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";
    // Colour = (parameter 0.x, parameter 0.y, FragCoord.z, 1).
    constexpr const char* fragment = R"(
v_interp_p1_f32 v3, v0, attr0.x
v_interp_p2_f32 v3, v1, attr0.x
v_interp_p1_f32 v4, v0, attr0.y
v_interp_p2_f32 v4, v1, attr0.y
v_mov_b32 v5, 1.0
exp mrt0 v3, v4, v2, v5 done
s_endpgm
)";
    struct Row {
        const char* name;
        bool depth, clip;
        float z; // FragCoord.z
    };
    const std::vector<Row> rows{
        {"as written", false, false, 0.5f},
        {"depth", true, false, 0.75f},
        {"screen space", false, true, 0.0f},
        {"both", true, true, 0.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Shader::Profile profile;
        profile.max_viewport_width = 32;
        profile.max_viewport_height = 32;
        Shader::Backend::Bindings bindings{};
        GcnGraphics vs = RenderVertexStage();
        const GraphicsOutcome vs_out =
            vs.Emit(row.clip ? screen_vertex : kCoveringVertexProgram, profile, bindings);
        CHECK_STAGE(vs_out);
        IrGraphics gs{Stage::Geometry, LogicalStage::Geometry};
        auto& gs_info = gs.runtime_info.gs_info;
        gs_info.input_primitive = 4;
        gs_info.output_primitives[0] = 2;
        gs_info.max_output_vertices = 3;
        gs_info.esgs_item_size = 8;
        gs_info.convert_depth_range = row.depth;
        gs_info.clip_disable = row.clip;
        auto& ir = gs.ir;
        for (u32 v = 0; v < 3; ++v) {
            for (u32 c = 0; c < 4; ++c) {
                ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Position0, c, v),
                                c);
                ir.SetAttribute(Attribute::Param0, ir.GetAttribute(Attribute::Param0, c, v), c);
            }
            ir.EmitVertex();
        }
        ir.EmitPrimitive();
        const GraphicsOutcome gs_out = gs.Emit(profile, bindings);
        ASSERT_TRUE(gs_out.error.empty()) << gs_out.error;
        const GraphicsOutcome fs_out =
            RenderFragmentStage({0}, 0x2 | (1U << 10)).Emit(fragment, profile, bindings);
        CHECK_STAGE(fs_out);
        vk_testing::RenderJob job = Job(vs_out, fs_out);
        job.geometry = gs_out.spirv;
        job.clear = {-2.0f, -2.0f, -2.0f, -2.0f};
        // xoffset, yoffset, xscale, yscale: x' = (2x - 32) / 16 - 1 = x / 8 - 3.
        job.push_data[0] = std::bit_cast<u32>(-32.0f);
        job.push_data[1] = std::bit_cast<u32>(-32.0f);
        job.push_data[2] = std::bit_cast<u32>(2.0f);
        job.push_data[3] = std::bit_cast<u32>(2.0f);
        const auto result = vk_testing::Render(job);
        RENDER_OR_SKIP(result);
        const bool clip = row.clip;
        const float z = row.z;
        ExpectPixels(result.targets[0], [clip, z](u32 x, u32 y) {
            if (clip) {
                return std::array<float, 4>{8.0f * (Ndc(x) + 3.0f), 8.0f * (Ndc(y) + 3.0f), z,
                                            1.0f};
            }
            return std::array<float, 4>{Ndc(x), Ndc(y), z, 1.0f};
        });
    }
}

// Tessellation: a local program writes the control points (shared-memory
// stores the ring pass turns into "out_attrs"), a hull program copies them
// and sets the levels, a domain program interpolates the position from the
// tessellation coordinate. However finely the triangle is cut, the
// parameter stays the position.
TEST(SpirvRender, TessellatedTriangleKeepsItsParameters) {
    constexpr const char* local = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0.5
v_mov_b32 v4, 1.0
v_mov_b32 v5, 0
ds_write_b32 v5, v1
ds_write_b32 v5, v2 offset:4
ds_write_b32 v5, v3 offset:8
ds_write_b32 v5, v4 offset:12
s_endpgm
)";
    for (const float level : {1.0f, 3.0f}) {
        SCOPED_TRACE(level);
        Shader::Profile profile;
        Shader::Backend::Bindings bindings{};
        GcnGraphics ls;
        ls.stage = Stage::Local;
        ls.l_stage = LogicalStage::Vertex;
        ls.runtime_info.ls_info.ls_stride = 16;
        const GraphicsOutcome ls_out = ls.Emit(local, profile, bindings);
        CHECK_STAGE(ls_out);

        IrGraphics hs{Stage::Hull, LogicalStage::TessellationControl};
        auto& hs_info = hs.runtime_info.hs_info;
        hs_info.input_control_points = 3;
        hs_info.output_control_points = 3;
        hs_info.tess_patch_stride = 16;
        hs_info.tess_cp_stride = 16;
        hs_info.tess_output_base = 48;
        hs_info.tess_type = 1;
        {
            auto& ir = hs.ir;
            const auto invocation = ir.GetAttributeU32(Attribute::InvocationId);
            for (u32 c = 0; c < 4; ++c) {
                ir.SetTcsGenericAttribute(
                    ir.GetTessGenericAttribute(invocation, ir.Imm32(0U), ir.Imm32(c)), ir.Imm32(0U),
                    ir.Imm32(c));
            }
            for (u32 p = 0; p < 5; ++p) {
                ir.SetPatch(static_cast<Shader::IR::Patch>(p), ir.Imm32(level));
            }
        }
        const GraphicsOutcome hs_out = hs.Emit(profile, bindings);
        ASSERT_TRUE(hs_out.error.empty()) << hs_out.error;

        IrGraphics ds{Stage::Vertex, LogicalStage::TessellationEval};
        ds.runtime_info.te_info = {16, 1, 2, 0};
        {
            auto& ir = ds.ir;
            const Shader::IR::F32 u = ir.GetAttribute(Attribute::TessellationEvaluationPointU);
            const Shader::IR::F32 v = ir.GetAttribute(Attribute::TessellationEvaluationPointV);
            const Shader::IR::F32 w{ir.FPSub(ir.FPSub(ir.Imm32(1.0f), u), v)};
            for (u32 c = 0; c < 4; ++c) {
                const auto point = [&](u32 k) {
                    return Shader::IR::F32{
                        ir.GetTessGenericAttribute(ir.Imm32(k), ir.Imm32(0U), ir.Imm32(c))};
                };
                const Shader::IR::F32 value{ir.FPAdd(
                    ir.FPAdd(ir.FPMul(u, point(0)), ir.FPMul(v, point(1))), ir.FPMul(w, point(2)))};
                ir.SetAttribute(Attribute::Position0, value, c);
                ir.SetAttribute(Attribute::Param0, value, c);
            }
        }
        const GraphicsOutcome ds_out = ds.Emit(profile, bindings);
        ASSERT_TRUE(ds_out.error.empty()) << ds_out.error;

        const GraphicsOutcome fs =
            RenderFragmentStage({0, 0}).Emit(kFragmentProgram, profile, bindings);
        CHECK_STAGE(fs);
        vk_testing::RenderJob job = Job(ls_out, fs);
        job.tess_control = hs_out.spirv;
        job.tess_eval = ds_out.spirv;
        job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
        job.patch_control_points = 3;
        const auto result = vk_testing::Render(job);
        RENDER_OR_SKIP(result);
        ExpectPixels(result.targets[0], [](u32 x, u32 y) {
            return std::array<float, 4>{Ndc(x), Ndc(y), Ndc(x), 1.0f};
        });
    }
}

// A domain program last before the rasterizer, its runtime information and
// the fragment program's filled by the pipeline from one register file (the
// NVIDIA driver, tessellation on, clip distance 0 exported, no user clip
// plane): both follow the same route, so the domain program writes the
// ClipDistance built-in and the fragment program reads its parameters at
// their own Locations with no clip-distance attribute. The rasterizer clips
// where the distance (x) is negative.
TEST(SpirvRender, DomainProgramLastAndFragmentProgramShareTheRegisterFile) {
    namespace Reg = AmdGpu::Reg;
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->SetDefaults();
    (*regs)[Reg::VgtShaderStagesEn] = 0x2 | 0x4 | 0x2 << 6; // local, hull, vertex as domain
    (*regs)[Reg::VgtTfParam] = 1 | 2 << 5;                  // triangles, clockwise
    (*regs)[Reg::PaClVsOutCntl] = 1U << 22 | 1U << 0;       // vector 1: ClipDist0
    (*regs)[Reg::PaClClipCntl] = 1U << 19;                  // DX clip space
    (*regs)[Reg::SpiPsInputEna] = 0x2;
    (*regs)[Reg::SpiPsInputAddr] = 0x2;
    (*regs)[Reg::SpiPsInControl] = 2;
    (*regs)[Reg::SpiPsInputCntl0] = 0;
    (*regs)[Reg::SpiPsInputCntl0 + 1] = 0;
    Vulkan::GraphicsPipelineKey key{};
    key.color_formats[0].Set(AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float,
                             AmdGpu::NumberConversion::None, 9);
    key.color_formats[0].swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                    AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
    Shader::Profile profile;
    profile.driver_is_nvidia = true;
    const Vulkan::PipelineDeviceFacts facts{};

    IrGraphics ds{Stage::Vertex, LogicalStage::TessellationEval};
    Vulkan::FillStageRuntimeInfo(ds.runtime_info, *regs, Stage::Vertex,
                                 LogicalStage::TessellationEval, nullptr, key, profile, facts);
    GcnGraphics fs;
    fs.stage = Stage::Fragment;
    fs.l_stage = LogicalStage::Fragment;
    Vulkan::FillStageRuntimeInfo(fs.runtime_info, *regs, Stage::Fragment, LogicalStage::Fragment,
                                 nullptr, key, profile, facts);
    ASSERT_EQ(ds.runtime_info.te_info.tess_type, 1U);
    ASSERT_EQ(ds.runtime_info.vs_info.outputs[0][0], Shader::Output::ClipDist0);
    ASSERT_FALSE(fs.runtime_info.fs_info.clip_distance_as_attribute);
    // Filled by the translator's tessellation preprocessing from the
    // constants, which this program has none of.
    ds.runtime_info.te_info.tess_cp_stride = 16;

    constexpr const char* local = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0.5
v_mov_b32 v4, 1.0
v_mov_b32 v5, 0
ds_write_b32 v5, v1
ds_write_b32 v5, v2 offset:4
ds_write_b32 v5, v3 offset:8
ds_write_b32 v5, v4 offset:12
s_endpgm
)";
    Shader::Backend::Bindings bindings{};
    GcnGraphics ls;
    ls.stage = Stage::Local;
    ls.l_stage = LogicalStage::Vertex;
    ls.runtime_info.ls_info.ls_stride = 16;
    const GraphicsOutcome ls_out = ls.Emit(local, profile, bindings);
    CHECK_STAGE(ls_out);

    IrGraphics hs{Stage::Hull, LogicalStage::TessellationControl};
    auto& hs_info = hs.runtime_info.hs_info;
    hs_info.input_control_points = 3;
    hs_info.output_control_points = 3;
    hs_info.tess_patch_stride = 16;
    hs_info.tess_cp_stride = 16;
    hs_info.tess_output_base = 48;
    hs_info.tess_type = 1;
    {
        auto& ir = hs.ir;
        const auto invocation = ir.GetAttributeU32(Attribute::InvocationId);
        for (u32 c = 0; c < 4; ++c) {
            ir.SetTcsGenericAttribute(
                ir.GetTessGenericAttribute(invocation, ir.Imm32(0U), ir.Imm32(c)), ir.Imm32(0U),
                ir.Imm32(c));
        }
        for (u32 p = 0; p < 5; ++p) {
            ir.SetPatch(static_cast<Shader::IR::Patch>(p), ir.Imm32(2.0f));
        }
    }
    const GraphicsOutcome hs_out = hs.Emit(profile, bindings);
    ASSERT_TRUE(hs_out.error.empty()) << hs_out.error;

    {
        auto& ir = ds.ir;
        const Shader::IR::F32 u = ir.GetAttribute(Attribute::TessellationEvaluationPointU);
        const Shader::IR::F32 v = ir.GetAttribute(Attribute::TessellationEvaluationPointV);
        const Shader::IR::F32 w{ir.FPSub(ir.FPSub(ir.Imm32(1.0f), u), v)};
        for (u32 c = 0; c < 4; ++c) {
            const auto point = [&](u32 k) {
                return Shader::IR::F32{
                    ir.GetTessGenericAttribute(ir.Imm32(k), ir.Imm32(0U), ir.Imm32(c))};
            };
            const Shader::IR::F32 value{ir.FPAdd(
                ir.FPAdd(ir.FPMul(u, point(0)), ir.FPMul(v, point(1))), ir.FPMul(w, point(2)))};
            ir.SetAttribute(Attribute::Position0, value, c);
            ir.SetAttribute(Attribute::Param0, value, c);
            if (c == 0) {
                ir.SetAttribute(Attribute::ClipDistance, value, 0);
            }
        }
    }
    const GraphicsOutcome ds_out = ds.Emit(profile, bindings);
    ASSERT_TRUE(ds_out.error.empty()) << ds_out.error;

    const GraphicsOutcome fs_out = fs.Emit(kFragmentProgram, profile, bindings);
    CHECK_STAGE(fs_out);
    vk_testing::RenderJob job = Job(ls_out, fs_out);
    job.tess_control = hs_out.spirv;
    job.tess_eval = ds_out.spirv;
    job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    job.patch_control_points = 3;
    const auto result = vk_testing::Render(job);
    RENDER_OR_SKIP(result);
    ExpectPixels(result.targets[0], [](u32 x, u32 y) -> std::optional<std::array<float, 4>> {
        if (Ndc(x) < 0.0f) {
            return std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f};
        }
        return std::array<float, 4>{Ndc(x), Ndc(y), Ndc(x), 1.0f};
    });
}

} // namespace
