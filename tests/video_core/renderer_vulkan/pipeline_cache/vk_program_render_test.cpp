// Stages resolved by the pipeline cache from a register file and drawn on
// lavapipe (the offscreen harness, no display), compared pixel by pixel
// with a CPU reference: what the cache derives from the registers for the
// recompiler must hold on the device.
#include <array>
#include <cmath>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_share_program.h"
#include "support/gcn_program.h"
#include "support/vk_render.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace vk_program_render_test {

namespace {

namespace Reg = AmdGpu::Reg;

constexpr u32 kSize = 16;
constexpr u64 kVsHash = 0x5C5C0001, kPsHash = 0x5C5C0002;

// Keeps the SPIR-V of every compiled stage.
class Caught : public Vulkan::PipelinePersistence {
public:
    void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, size_t) override {
        modules[hash].assign(spirv.begin(), spirv.end());
    }
    std::map<u64, std::vector<u32>> modules;
};

// The centre of pixel `p` in normalised device coordinates.
float Ndc(u32 p) {
    return (static_cast<float>(p) + 0.5f) / (kSize / 2.0f) - 1.0f;
}

TEST(ProgramRender, DataShareWordsOfAPixelProgramTakeRegistersAboveItsAllocation) {
    const auto vs = gcn_fixture::Assemble(gcn_fixture::kCoveringVertexText);
    const auto ps = gcn_fixture::Assemble(gcn_fixture::kDataSharePixelText);
    if (!vs.available) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    ASSERT_TRUE(vs.ok() && ps.ok()) << vs.error << ps.error;
    gcn_fixture::GuestArena arena;
    const auto vs_program = gcn_fixture::PlaceProgram(arena, vs.words, kVsHash);
    const auto ps_program = gcn_fixture::PlaceProgram(arena, ps.words, kPsHash);
    // RSRC1 VGPRS field 1: (1 + 1) x 4 = 8 registers for either stage, all
    // the pixel program uses.
    const auto regs = gcn_fixture::VertexPixelDraw(vs_program, ps_program);
    ASSERT_EQ((*regs)[Reg::SpiShaderPgmLoPs + Reg::PgmRsrc1FromLo] & 0x3F, 1u);
    static_assert(gcn_fixture::kDataSharePixelVgprs == (1 + 1) * 4);
    // Target 0: four 32-bit floats.
    (*regs)[Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo] = 14u << 2 | 7u << 8;

    Caught caught;
    Vulkan::PipelineDeviceFacts facts;
    Vulkan::PipelineCache cache{{}, Shader::Profile{}, facts, {}, &caught};
    ASSERT_TRUE(cache.RefreshGraphicsKey(*regs));
    EXPECT_EQ(cache.BuildRuntimeInfo(*regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment)
                  .allocated_vgpr_count,
              gcn_fixture::kDataSharePixelVgprs);
    ASSERT_EQ(caught.modules.count(kVsHash), 1u);
    ASSERT_EQ(caught.modules.count(kPsHash), 1u);

    vk_testing::RenderJob job;
    job.vertex = caught.modules[kVsHash];
    job.fragment = caught.modules[kPsHash];
    job.vertex_count = 3;
    job.width = kSize;
    job.height = kSize;
    job.targets = {VK_FORMAT_R32G32B32A32_SFLOAT};
    job.push_data.assign(30, 0);
    const auto result = vk_testing::Render(job);
    if (result.skipped) {
        GTEST_SKIP() << result.why;
    }
    ASSERT_TRUE(result.ok()) << result.why;

    u32 wrong = 0;
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const std::array<float, 4> want = gcn_fixture::DataSharePixelColour(Ndc(x), Ndc(y));
            const auto got = result.targets[0].Float4(x, y);
            for (u32 c = 0; c < 4; ++c) {
                if (!(std::fabs(got[c] - want[c]) <= 1e-4f) && ++wrong <= 8) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") component " << c << ": "
                                  << got[c] << ", expected " << want[c];
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

} // namespace

} // namespace vk_program_render_test
