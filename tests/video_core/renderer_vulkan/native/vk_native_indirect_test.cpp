// A native run block filled by hand and drawn with one
// vkCmdDrawIndexedIndirectCount, its members' commands and the count word
// written after the command was recorded, against the same quads drawn as
// plain draws: the same pixels.
#include <gtest/gtest.h>

#include <cstring>

#include "support/vk_render.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using vk_testing::Render;
using vk_testing::RenderJob;
using vk_testing::RenderResult;

std::vector<u32> NativeGlsl(const char* code, vk::ShaderStageFlagBits stage) {
    auto words = Vulkan::CompileGlslToSpirv(code, stage, {});
    EXPECT_TRUE(words.has_value()) << code;
    return words.value_or(std::vector<u32>{});
}

constexpr u32 kQuads = 6;
constexpr u32 kSide = 32;

// Quad k: a column of the target, its own colour; four vertices each.
void QuadVertex(std::vector<u8>& out, u32 k, u32 corner) {
    const float x0 = -1.0f + 2.0f * k / kQuads;
    const float x1 = -1.0f + 2.0f * (k + 1) / kQuads;
    const float y0 = k % 2 == 0 ? -1.0f : -0.5f;
    const float y1 = k % 2 == 0 ? 0.5f : 1.0f;
    const float v[6] = {corner & 1 ? x1 : x0,
                        corner & 2 ? y1 : y0,
                        (k + 1) / float(kQuads),
                        k % 2 == 0 ? 1.0f : 0.25f,
                        0.5f,
                        1.0f};
    const size_t at = out.size();
    out.resize(at + sizeof(v));
    std::memcpy(out.data() + at, v, sizeof(v));
}

RenderJob QuadJob() {
    RenderJob job;
    job.vertex = NativeGlsl(R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 shade;
void main() { gl_Position = vec4(position, 0.0, 1.0); shade = colour; })",
                            vk::ShaderStageFlagBits::eVertex);
    job.fragment = NativeGlsl(R"(#version 450
layout(location = 0) in flat vec4 shade;
layout(location = 0) out vec4 colour;
void main() { colour = shade; })",
                              vk::ShaderStageFlagBits::eFragment);
    job.stride = 6 * sizeof(float);
    job.attributes = {{0, VK_FORMAT_R32G32_SFLOAT, 0},
                      {1, VK_FORMAT_R32G32B32A32_SFLOAT, 2 * sizeof(float)}};
    job.width = kSide;
    job.height = kSide;
    job.clear = {0.0f, 0.0f, 0.0f, 1.0f};
    return job;
}

constexpr u32 kCorners[6] = {0, 1, 2, 2, 1, 3};

void PutCommand(u8* block, u32 k) {
    const Vulkan::NativeDrawCommand command{6, 1, 0, static_cast<s32>(4 * k), 0};
    std::memcpy(block + Vulkan::NativeRunBlock::kDraws + k * sizeof(command), &command,
                sizeof(command));
}

TEST(NativeIndirect, RunBlockDrawsLikePlainDraws) {
    namespace B = Vulkan::NativeRunBlock;
    // Plain draws: every quad's two triangles.
    RenderJob plain = QuadJob();
    for (u32 k = 0; k < kQuads; ++k) {
        for (u32 corner : kCorners) {
            QuadVertex(plain.vertex_data, k, corner);
        }
    }
    plain.vertex_count = 6 * kQuads;
    const RenderResult want = Render(plain);
    if (want.skipped) {
        GTEST_SKIP() << want.why;
    }
    ASSERT_TRUE(want.ok()) << want.why;

    // The run: the opener's command and a count of 1 when recorded; the
    // members' commands and the count written afterwards.
    RenderJob run = QuadJob();
    for (u32 k = 0; k < kQuads; ++k) {
        for (u32 corner = 0; corner < 4; ++corner) {
            QuadVertex(run.vertex_data, k, corner);
        }
    }
    run.index_data.assign(std::begin(kCorners), std::end(kCorners));
    run.indirect_data.assign(B::kBytes, 0);
    PutCommand(run.indirect_data.data(), 0);
    const u32 one = 1;
    std::memcpy(run.indirect_data.data() + B::kCount, &one, 4);
    run.indirect_offset = B::kDraws;
    run.count_offset = B::kCount;
    run.max_draws = B::kMaxDraws;
    run.vertex_count = 0;
    run.after_record = [](u8* block) {
        for (u32 k = 1; k < kQuads; ++k) {
            PutCommand(block, k);
        }
        const u32 count = kQuads;
        std::memcpy(block + B::kCount, &count, 4);
    };
    const RenderResult got = Render(run);
    if (got.skipped) {
        GTEST_SKIP() << got.why;
    }
    ASSERT_TRUE(got.ok()) << got.why;
    ASSERT_EQ(got.targets[0].bytes, want.targets[0].bytes);
    // Every quad drew: the middle of each column holds its colour.
    for (u32 k = 0; k < kQuads; ++k) {
        const u32 x = (2 * k + 1) * kSide / (2 * kQuads);
        EXPECT_NE(got.targets[0].Rgba8(x, kSide / 2) & 0xff, 0u) << k;
    }

    // A count word below the commands written draws only that many.
    run.after_record = [](u8* block) {
        for (u32 k = 1; k < kQuads; ++k) {
            PutCommand(block, k);
        }
        const u32 count = 2;
        std::memcpy(block + B::kCount, &count, 4);
    };
    const RenderResult two = Render(run);
    ASSERT_TRUE(two.ok()) << two.why;
    RenderJob first_two = QuadJob();
    for (u32 k = 0; k < 2; ++k) {
        for (u32 corner : kCorners) {
            QuadVertex(first_two.vertex_data, k, corner);
        }
    }
    first_two.vertex_count = 12;
    const RenderResult want_two = Render(first_two);
    ASSERT_TRUE(want_two.ok()) << want_two.why;
    EXPECT_EQ(two.targets[0].bytes, want_two.targets[0].bytes);
}

} // namespace
