// A stretch the A2 translator made from six recorded draws (quads whose
// vertex streams move by whole vertices, so they share one batch and one
// counted indirect draw), recorded by RecordBatches on the test device with
// the validation layer: the same pixels as the six quads drawn plainly. The
// translator runs over stand-in caches; its draw commands and count go to
// the device as it wrote them, its batch's handles are the job's buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "support/vk_render.h"
#include "tests/video_core/renderer_vulkan/a2/a2_rig.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using namespace a2_rig;
using vk_testing::Render;
using vk_testing::RenderJob;
using vk_testing::RenderResult;

const bool kA2ReplayEnv = [] {
    setenv("ORVANE_A2", "1", 1);
    return true;
}();

constexpr u32 kA2Quads = 6;
constexpr u32 kA2Side = 32;
constexpr u32 kA2Stride = 6 * sizeof(float);
constexpr u32 kA2Corners[6] = {0, 1, 2, 2, 1, 3};

std::vector<u32> A2Glsl(const char* code, vk::ShaderStageFlagBits stage) {
    auto words = Vulkan::CompileGlslToSpirv(code, stage, {});
    EXPECT_TRUE(words.has_value()) << code;
    return words.value_or(std::vector<u32>{});
}

void A2QuadVertex(std::vector<u8>& out, u32 k, u32 corner) {
    const float x0 = -1.0f + 2.0f * k / kA2Quads;
    const float x1 = -1.0f + 2.0f * (k + 1) / kA2Quads;
    const float y0 = k % 2 == 0 ? -1.0f : -0.5f;
    const float y1 = k % 2 == 0 ? 0.5f : 1.0f;
    const float v[6] = {corner & 1 ? x1 : x0,
                        corner & 2 ? y1 : y0,
                        (k + 1) / float(kA2Quads),
                        k % 2 == 0 ? 1.0f : 0.25f,
                        0.5f,
                        1.0f};
    const size_t at = out.size();
    out.resize(at + sizeof(v));
    std::memcpy(out.data() + at, v, sizeof(v));
}

RenderJob A2QuadJob() {
    RenderJob job;
    job.vertex = A2Glsl(R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 shade;
void main() { gl_Position = vec4(position, 0.0, 1.0); shade = colour; })",
                        vk::ShaderStageFlagBits::eVertex);
    job.fragment = A2Glsl(R"(#version 450
layout(location = 0) in flat vec4 shade;
layout(location = 0) out vec4 colour;
void main() { colour = shade; })",
                          vk::ShaderStageFlagBits::eFragment);
    job.stride = kA2Stride;
    job.attributes = {{0, VK_FORMAT_R32G32_SFLOAT, 0},
                      {1, VK_FORMAT_R32G32B32A32_SFLOAT, 2 * sizeof(float)}};
    job.width = kA2Side;
    job.height = kA2Side;
    job.clear = {0.0f, 0.0f, 0.0f, 1.0f};
    return job;
}

TEST(A2Replay, ATranslatedStretchDrawsLikeThePlainDraws) {
    RenderJob plain = A2QuadJob();
    for (u32 k = 0; k < kA2Quads; ++k) {
        for (u32 corner : kA2Corners) {
            A2QuadVertex(plain.vertex_data, k, corner);
        }
    }
    plain.vertex_count = 6 * kA2Quads;
    const RenderResult want = Render(plain);
    if (want.skipped) {
        GTEST_SKIP() << want.why;
    }
    ASSERT_TRUE(want.ok()) << want.why;

    // Six recorded draws: 32-bit indices at 0x300000, quad k's vertices
    // 4k vertices into the stream at 0x200000.
    A2Rig rig;
    (*rig.regs)[AmdGpu::Reg::VgtDmaIndexType] = 1;
    rig.vi.attributes[0].stride = kA2Stride;
    rig.vi.attributes[0].size = 4 * kA2Quads * kA2Stride;
    for (u32 k = 0; k < kA2Quads; ++k) {
        rig.vi.attributes[0].address = 0x200000 + u64{4} * k * kA2Stride;
        rig.rec.vb_addr[0] = rig.vi.attributes[0].address;
        rig.vi.attributes[0].size = (4 * kA2Quads - 4 * k) * kA2Stride;
        ASSERT_TRUE(rig.Take()) << k << " " << A2::RefusalName(rig.Translator().last_refusal);
        rig.Next();
    }
    auto stretch = rig.Translator().EndStretch();
    ASSERT_TRUE(stretch);
    ASSERT_EQ(stretch->cmds->batches.size(), 1u);
    A2::StretchBatch& batch = stretch->cmds->batches[0];
    EXPECT_EQ(batch.max_draws, kA2Quads);
    EXPECT_EQ(batch.index_type, 1u);
    const u8* region = rig.sources.arena_memory.data() + (batch.commands_offset - 1024);

    RenderJob run = A2QuadJob();
    for (u32 k = 0; k < kA2Quads; ++k) {
        for (u32 corner = 0; corner < 4; ++corner) {
            A2QuadVertex(run.vertex_data, k, corner);
        }
    }
    run.index_data.assign(std::begin(kA2Corners), std::end(kA2Corners));
    run.indirect_data.assign(region, region + A2::kRegionHeadBytes);
    run.indirect_offset = 1024;
    run.count_offset = 2304;
    run.max_draws = A2::kBatchDraws;
    // The test device has neither push descriptors nor dynamic vertex
    // input: the batch binds the job's pipeline, buffers and its own
    // draw, with no descriptors and no dynamic state.
    batch.push_constants = 0;
    batch.descriptors = 0;
    batch.set_vertex_input = 0;
    batch.dynamic.dirty = 0;
    static Vulkan::Instance* list_only = new Vulkan::Instance{false, false};
    run.record = [&](VkCommandBuffer cmd, const RenderJob::RecordHandles& h) {
        VULKAN_HPP_DEFAULT_DISPATCHER.init(vkGetInstanceProcAddr);
        VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Instance{h.instance});
        VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Device{h.device});
        A2::StretchCmds replay = *stretch->cmds;
        A2::StretchBatch& b = replay.batches[0];
        b.pipeline = h.pipeline;
        b.layout = h.layout;
        b.index = h.index;
        b.vertex_buffers[0] = h.vertex;
        b.arena = h.indirect;
        b.commands_offset = 1024;
        b.count_offset = 2304;
        A2::RecordBatches(replay, VK_NULL_HANDLE, vk::CommandBuffer{cmd}, *list_only);
    };
    const RenderResult got = Render(run);
    // With the validation layer on, any message it writes fails the draw.
    RecordProperty("validation", vk_testing::ValidationEnabled() ? "on" : "off");
    ASSERT_TRUE(got.ok()) << got.why;
    ASSERT_EQ(got.targets[0].bytes, want.targets[0].bytes);
    for (u32 k = 0; k < kA2Quads; ++k) {
        const u32 x = (2 * k + 1) * kA2Side / (2 * kA2Quads);
        EXPECT_NE(got.targets[0].Rgba8(x, kA2Side / 2) & 0xff, 0u) << k;
    }
}

} // namespace
