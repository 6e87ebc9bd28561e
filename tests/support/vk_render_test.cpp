// The offscreen draw harness on lavapipe: stages from GLSL (glslang), with
// and without a vertex buffer, two colour targets, push data, a patch list
// through tessellation and a geometry stage, and a draw the validation
// layer objects to.
#include <gtest/gtest.h>

#include <cstring>

#include "support/vk_render.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using vk_testing::Render;
using vk_testing::RenderJob;
using vk_testing::RenderResult;

// A compile failure is recorded without ending the test: the expectation prints the source, and
// the caller gets an empty word list. RenderJob leaves out empty stages, so a later failure of the
// draw can stem from the compile error reported first.
std::vector<u32> Glsl(const char* code, vk::ShaderStageFlagBits stage) {
    auto words = Vulkan::CompileGlslToSpirv(code, stage, {});
    EXPECT_TRUE(words.has_value()) << code;
    return words.value_or(std::vector<u32>{});
}

// A triangle that covers the whole target, from gl_VertexIndex.
constexpr const char* kFullScreen = R"(#version 450
void main() {
    vec2 p = vec2(float((gl_VertexIndex & 1) * 4) - 1.0, float((gl_VertexIndex & 2) * 2) - 1.0);
    gl_Position = vec4(p, 0.0, 1.0);
})";

// Covers the left half of the target: x in [-1, 0] (y = -1 is the top row).
const float kLeftHalf[] = {
    -1.0f, -1.0f, 1.0f, 0.0f, 0.0f, 1.0f, //
    0.0f,  -1.0f, 0.0f, 1.0f, 0.0f, 1.0f, //
    -1.0f, 1.0f,  0.0f, 0.0f, 1.0f, 1.0f, //
    0.0f,  -1.0f, 1.0f, 1.0f, 1.0f, 1.0f, //
    0.0f,  1.0f,  1.0f, 1.0f, 1.0f, 1.0f, //
    -1.0f, 1.0f,  1.0f, 1.0f, 1.0f, 1.0f, //
};

// This has to be a macro, because GTEST_SKIP and ASSERT_TRUE work by returning from the enclosing
// function; it therefore fits only functions returning void. The skip is tested first since ok()
// is also false for a skipped draw, which would otherwise count as a failure.
#define EXPECT_DRAWN(result)                                                                       \
    do {                                                                                           \
        if ((result).skipped)                                                                      \
            GTEST_SKIP() << (result).why;                                                          \
        ASSERT_TRUE((result).ok()) << (result).why;                                                \
    } while (false)

// Checks that fragment output i lands in target i, with a different format in each, and that the
// push words reach the fragment stage unchanged.
TEST(VkRender, TwoTargetsFromVertexIndexAndPushData) {
    RenderJob job;
    job.vertex = Glsl(kFullScreen, vk::ShaderStageFlagBits::eVertex);
    job.fragment = Glsl(R"(#version 450
layout(push_constant) uniform Push { vec4 colour; } push;
layout(location = 0) out vec4 rgba;
layout(location = 1) out vec4 wide;
void main() {
    rgba = push.colour;
    wide = vec4(gl_FragCoord.xy, -2.5, 1e20);
})",
                        vk::ShaderStageFlagBits::eFragment);
    // Vertices 0, 1 and 2 become (-1, -1), (3, -1) and (-1, 3), one triangle whose long edge
    // passes through the corner (1, 1), so every pixel is shaded.
    job.vertex_count = 3;
    job.width = 8;
    job.height = 4;
    job.targets = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32G32B32A32_SFLOAT};
    const float colour[] = {1.0f, 0.0f, 1.0f, 0.0f};
    // Push data is counted in 32-bit words, so the 16-byte vec4 takes four; the memcpy keeps the
    // float bit patterns.
    job.push_data.resize(4);
    std::memcpy(job.push_data.data(), colour, sizeof(colour));
    const RenderResult result = Render(job);
    EXPECT_DRAWN(result);
    ASSERT_EQ(result.targets.size(), 2u);
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            // Red and blue are 1.0, green and alpha 0.0: with R in the low byte that reads as
            // 0x00ff00ff.
            EXPECT_EQ(result.targets[0].Rgba8(x, y), 0x00ff00ffu) << x << "," << y;
            const auto wide = result.targets[1].Float4(x, y);
            // gl_FragCoord gives pixel centres, so column 3 yields 3.5. Such halves are exact in a
            // float, which allows a comparison without tolerance.
            EXPECT_EQ(wide[0], float(x) + 0.5f);
            EXPECT_EQ(wide[1], float(y) + 0.5f);
            // Negative and very large values must come back as written, since a float target
            // doesn't clamp to [0, 1] as the UNORM one does.
            EXPECT_EQ(wide[2], -2.5f);
            EXPECT_EQ(wide[3], 1e20f);
        }
    }
}

// Draws two triangles over the left half only, so a single image shows attribute fetching, the
// provoking vertex and the clear colour.
TEST(VkRender, VertexBufferAttributesAndClear) {
    RenderJob job;
    job.vertex = Glsl(R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 shade;
void main() { gl_Position = vec4(position, 0.0, 1.0); shade = colour; })",
                      vk::ShaderStageFlagBits::eVertex);
    job.fragment = Glsl(R"(#version 450
layout(location = 0) in flat vec4 shade;
layout(location = 0) out vec4 colour;
void main() { colour = shade; })",
                        vk::ShaderStageFlagBits::eFragment);
    job.vertex_data.resize(sizeof(kLeftHalf));
    std::memcpy(job.vertex_data.data(), kLeftHalf, sizeof(kLeftHalf));
    // A vertex is two position floats and four colour floats, 24 bytes, with the colour starting
    // at byte 8. Stride, offsets and vertex count must all follow the layout of kLeftHalf: 36
    // floats make 6 vertices.
    job.stride = 6 * sizeof(float);
    job.attributes = {{0, VK_FORMAT_R32G32_SFLOAT, 0},
                      {1, VK_FORMAT_R32G32B32A32_SFLOAT, 2 * sizeof(float)}};
    job.vertex_count = 6;
    job.clear = {0.0f, 0.0f, 0.0f, 1.0f};
    const RenderResult result = Render(job);
    EXPECT_DRAWN(result);
    const auto& image = result.targets[0];
    // Flat shading takes the provoking (first) vertex of each triangle.
    EXPECT_EQ(image.Rgba8(1, 1), 0xff0000ffu);  // upper-left triangle: red
    // The centre of pixel (6, 14) is about (-0.19, 0.81) in clip space, below the diagonal from
    // (0, -1) to (-1, 1).
    EXPECT_EQ(image.Rgba8(6, 14), 0xffffffffu); // lower-right triangle: white
    // Column 8 is the first one past the edge at x = 0, its centre being at 0.0625.
    EXPECT_EQ(image.Rgba8(8, 8), 0xff000000u);  // right half: the clear colour
    EXPECT_EQ(image.Rgba8(15, 0), 0xff000000u);
}

// Runs all five stages in one draw. The patch number travels from the evaluation shader through
// the geometry shader to the fragment colour, so a wrong colour or a missing triangle shows that a
// stage was lost.
TEST(VkRender, PatchListThroughTessellationAndGeometry) {
    RenderJob job;
    job.vertex = Glsl(R"(#version 450
void main() {
    // Two patches of three points: the left and the right half of the target.
    const vec2 points[6] = vec2[](vec2(-1, -1), vec2(0, -1), vec2(-1, 1),
                                  vec2(0, -1), vec2(1, -1), vec2(0, 1));
    gl_Position = vec4(points[gl_VertexIndex], 0.0, 1.0);
})",
                      vk::ShaderStageFlagBits::eVertex);
    // With every level at 1.0 a patch is not subdivided and comes out as one triangle with its
    // original corners.
    job.tess_control = Glsl(R"(#version 450
layout(vertices = 3) out;
void main() {
    gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
    gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0;
    gl_TessLevelInner[0] = 1.0;
})",
                            vk::ShaderStageFlagBits::eTessellationControl);
    job.tess_eval = Glsl(R"(#version 450
layout(triangles, equal_spacing, ccw) in;
layout(location = 0) out float patch_id;
void main() {
    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position +
                  gl_TessCoord.z * gl_in[2].gl_Position;
    patch_id = float(gl_PrimitiveID);
})",
                         vk::ShaderStageFlagBits::eTessellationEvaluation);
    // Adding one turns patch 0 into shade 1.0 (red) and patch 1 into 2.0 (green).
    job.geometry = Glsl(R"(#version 450
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(location = 0) in float patch_id[];
layout(location = 0) out float shade;
void main() {
    for (int i = 0; i < 3; ++i) {
        gl_Position = gl_in[i].gl_Position;
        shade = patch_id[i] + 1.0;
        EmitVertex();
    }
})",
                        vk::ShaderStageFlagBits::eGeometry);
    job.fragment = Glsl(R"(#version 450
layout(location = 0) in flat float shade;
layout(location = 0) out vec4 colour;
void main() { colour = vec4(shade == 1.0 ? 1.0 : 0.0, shade == 2.0 ? 1.0 : 0.0, 0.0, 1.0); })",
                        vk::ShaderStageFlagBits::eFragment);
    job.vertex_count = 6;
    job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    job.patch_control_points = 3;
    job.depth = VK_FORMAT_D32_SFLOAT;
    // The triangles lie at z = 0.0, so a covered pixel reads 0.0 and an untouched one keeps 0.75,
    // a value a float holds exactly.
    job.clear_depth = 0.75f;
    const RenderResult result = Render(job);
    EXPECT_DRAWN(result);
    const auto& image = result.targets[0];
    EXPECT_EQ(image.Rgba8(1, 1), 0xff0000ffu);   // first patch
    EXPECT_EQ(image.Rgba8(9, 1), 0xff00ff00u);   // second patch
    // Each patch covers just the upper-left triangle of its half, which leaves this corner at the
    // default clear of all zeros.
    EXPECT_EQ(image.Rgba8(15, 15), 0x00000000u); // neither
    EXPECT_EQ(result.depth.Depth(1, 1), 0.0f);
    EXPECT_EQ(result.depth.Depth(15, 15), 0.75f);
}

// Guards the harness itself: a draw with a validation error must come back as failed, not as
// skipped or ok.
TEST(VkRender, ValidationMessageFailsTheDraw) {
    if (!vk_testing::ValidationEnabled()) {
        GTEST_SKIP() << "the Khronos validation layer is not installed";
    }
    // The vertex shader reads an attribute the draw does not provide.
    RenderJob job;
    // The job lists no attributes, so location 3 has nothing to feed it.
    job.vertex = Glsl(R"(#version 450
layout(location = 3) in vec4 missing;
void main() { gl_Position = missing; })",
                      vk::ShaderStageFlagBits::eVertex);
    job.fragment = Glsl(R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0); })",
                        vk::ShaderStageFlagBits::eFragment);
    job.vertex_count = 3;
    const RenderResult result = Render(job);
    // EXPECT_DRAWN would stop the test here, as failure is the wanted outcome.
    EXPECT_FALSE(result.skipped);
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.why.find("validation layer: "), std::string::npos) << result.why;
    // Ties the failure to the missing attribute, so an unrelated message can't satisfy the test;
    // it depends on the layer's wording.
    EXPECT_NE(result.why.find("input at location 3"), std::string::npos) << result.why;
}

} // namespace
