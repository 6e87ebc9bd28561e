/*
 * Draws a source image over a whole presentation frame with a single triangle, applying a
 * gamma-adjustable sRGB-style encoding unless the output is HDR. Create builds the layout,
 * pipeline and sampler once and must run before Render. Render then records the bindings, the draw
 * and a final barrier into the caller's command buffer. It expects the input in the
 * shader-read-only layout and the frame's image in the colour attachment layout, and it leaves the
 * frame in the general layout.
 */
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"

#include <utility>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/renderer_vulkan/present/vk_present_settings.h"
#include "video_core/renderer_vulkan/present/vk_frame.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan::HostPasses {

// With gamma at 1.0 the exponent is 1 / 2.4 and the curve is plain sRGB: 0.5 encodes to about
// 0.735, and 0.001 takes the linear branch to 0.01292. A larger gamma darkens both branches. Gamma
// must not be 0, which divides the linear part, and must stay below 3.4, where the exponent's
// divisor reaches zero. Both branches are computed for each channel and mix picks one. HDR colour
// passes through untouched, and alpha is kept in either case.
const char* const kPostProcessFrag = R"(#version 450
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(binding = 0) uniform sampler2D texSampler;
layout(push_constant) uniform settings {
    float gamma;
    bool hdr;
} pp;
vec3 encode(vec3 x) {
    vec3 low = 12.92 * x / pp.gamma;
    vec3 high = 1.055 * pow(x, vec3(1.0 / (2.4 + 1.0 - pp.gamma))) - 0.055;
    return mix(high, low, lessThan(x, vec3(0.0031308)));
}
void main() {
    vec4 c = texture(texSampler, uv);
    color = pp.hdr ? c : vec4(encode(c.rgb), c.a);
}
)";

namespace {

// Asserts that the call succeeded before giving up the value. The move is needed because unique
// handles have a single owner.
template <typename T>
T Checked(vk::ResultValue<T> made, const char* what) {
    ASSERT_MSG(made.result == vk::Result::eSuccess, "Failed to {}: vk::Result={}", what,
               vk::to_string(made.result));
    return std::move(made.value);
}

// Returns a raw module that the caller owns. Create destroys both of its modules after the
// pipeline is built.
vk::ShaderModule CompileStage(vk::Device device, const char* source, vk::ShaderStageFlagBits stage,
                              const char* name) {
    const vk::ShaderModule module = Compile(source, stage, device);
    ASSERT(module);
    SetObjectName(device, module, name);
    return module;
}

} // namespace

// The format must match the frame views passed to Render later, because dynamic rendering fixes
// the attachment format in the pipeline.
void PostProcessingPass::Create(vk::Device device, vk::Format format) {
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eCombinedImageSampler, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    // With push descriptors the input view can differ on each call without allocating or updating
    // a descriptor set.
    desc_set_layout =
        Checked(device.createDescriptorSetLayoutUnique(
                    {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, 1, &binding}),
                "create pp descriptor set layout");

    const vk::ShaderModule vert = CompileStage(device, kFullScreenTriangleVert,
                                               vk::ShaderStageFlagBits::eVertex, "fs_tri.vert");
    const vk::ShaderModule frag = CompileStage(
        device, kPostProcessFrag, vk::ShaderStageFlagBits::eFragment, "post_process.frag");

    // The C++ Settings struct has to match the shader block byte for byte: a float at offset 0,
    // then the flag at offset 4, which GLSL reads as a full 32-bit word.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eFragment, 0, sizeof(Settings)};
    const vk::DescriptorSetLayout set_layout = *desc_set_layout;
    pipeline_layout =
        Checked(device.createPipelineLayoutUnique({{}, 1, &set_layout, 1, &push_range}),
                "create pp pipeline layout");

    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vert, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, frag, "main"},
    };
    // Stands in for a render pass object, which is why the render pass handle in the pipeline info
    // stays null. It keeps a pointer to the format parameter, which lives until the pipeline has
    // been created.
    const vk::PipelineRenderingCreateInfo rendering{0, 1, &format};
    // Left empty because the vertex shader gets no vertex buffers; Render draws three vertices
    // without binding any.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, vk::False};
    // The 1 x 1 viewport and scissor only fill the required counts. Both states are dynamic, so
    // Render must set them before its draw.
    const vk::Viewport viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {1, 1}};
    const vk::PipelineViewportStateCreateInfo viewport_state{{}, 1, &viewport, 1, &scissor};
    // Back faces are culled and clockwise is the front, so the triangle from the vertex shader has
    // to wind clockwise on screen or nothing is drawn.
    const vk::PipelineRasterizationStateCreateInfo rasterization{{},
                                                                 vk::False,
                                                                 vk::False,
                                                                 vk::PolygonMode::eFill,
                                                                 vk::CullModeFlagBits::eBack,
                                                                 vk::FrontFace::eClockwise,
                                                                 vk::False,
                                                                 0.0f,
                                                                 0.0f,
                                                                 0.0f,
                                                                 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{{}, vk::SampleCountFlagBits::e1};
    // Blending is off, so the shader's colour replaces the target. The write mask still has to
    // name all four channels, alpha included.
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        vk::False,
        vk::BlendFactor::eZero,
        vk::BlendFactor::eZero,
        vk::BlendOp::eAdd,
        vk::BlendFactor::eZero,
        vk::BlendFactor::eZero,
        vk::BlendOp::eAdd,
        vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        {}, vk::False, vk::LogicOp::eCopy, 1, &blend_attachment, {1.0f, 1.0f, 1.0f, 1.0f}};
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    const vk::GraphicsPipelineCreateInfo pipeline_info{{},
                                                       stages,
                                                       &vertex_input,
                                                       &input_assembly,
                                                       nullptr,
                                                       &viewport_state,
                                                       &rasterization,
                                                       &multisample,
                                                       nullptr,
                                                       &color_blend,
                                                       &dynamic,
                                                       *pipeline_layout,
                                                       {},
                                                       0,
                                                       {},
                                                       0,
                                                       &rendering};
    pipeline = Checked(device.createGraphicsPipelineUnique({}, pipeline_info),
                       "create post process pipeline");
    device.destroyShaderModule(vert);
    device.destroyShaderModule(frag);

    // Linear filtering smooths the picture when the input and frame sizes differ, and clamping
    // keeps the opposite edge from bleeding in at the borders. The level range is pinned to 0, the
    // base level.
    const vk::SamplerCreateInfo sampler_info{{},
                                             vk::Filter::eLinear,
                                             vk::Filter::eLinear,
                                             vk::SamplerMipmapMode::eNearest,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eRepeat,
                                             0.0f,
                                             vk::False,
                                             1.0f,
                                             vk::False,
                                             vk::CompareOp::eNever,
                                             0.0f,
                                             0.0f};
    sampler = Checked(device.createSamplerUnique(sampler_info), "create pp sampler");
}

// Must be called outside an active rendering scope, since it opens its own and then records a
// layout transition. The frame's width and height alone decide the drawn area, so the input is
// stretched to fill it whatever its own shape.
void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D,
                                Frame& frame, Settings settings) {
    const bool markers = PresentSettings::HostMarkers();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{"Host/Post processing"});
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *pipeline);
    // The pipeline is bound here directly on the command buffer, so the tracker's remembered
    // pipeline no longer matches what is bound. Clearing it stops a later comparison from finding
    // the old one still current.
    GraphicsBindTracker::last_pipeline.store(nullptr, std::memory_order_relaxed);
    const vk::Viewport viewport{
        0.0f, 0.0f, static_cast<float>(frame.width), static_cast<float>(frame.height), 0.0f, 1.0f};
    cmdbuf.setViewport(0, viewport);
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, {frame.width, frame.height}});
    // The layout named here must be the one the image is really in. The view returned by FsrPass
    // after upscaling meets this.
    const vk::DescriptorImageInfo image_info{*sampler, input,
                                             vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{
        {}, 0, 0, 1, vk::DescriptorType::eCombinedImageSampler, &image_info};
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0, write);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(Settings),
                         &settings);
    // The attachment is cleared, not loaded, so whatever the frame held before is not carried
    // over. No barrier is recorded for it here, so it must already be in this layout.
    vk::RenderingAttachmentInfo attachment{frame.image_view,
                                           vk::ImageLayout::eColorAttachmentOptimal};
    attachment.loadOp = vk::AttachmentLoadOp::eClear;
    attachment.storeOp = vk::AttachmentStoreOp::eStore;
    attachment.clearValue = vk::ClearValue{vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}};
    const vk::RenderingInfo rendering{{},         {{0, 0}, {frame.width, frame.height}}, 1, 0, 1,
                                      &attachment};
    cmdbuf.beginRendering(rendering);
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();
    // Makes the finished colour visible to fragment shaders that sample the frame next. It has to
    // follow endRendering, because a layout change is not allowed while the image is being
    // rendered to. The next use as an attachment needs a transition back out of the general
    // layout.
    const vk::ImageMemoryBarrier2 barrier{
        vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        vk::AccessFlagBits2::eColorAttachmentWrite,
        vk::PipelineStageFlagBits2::eFragmentShader,
        vk::AccessFlagBits2::eShaderRead,
        vk::ImageLayout::eColorAttachmentOptimal,
        vk::ImageLayout::eGeneral,
        0,
        0,
        frame.image,
        vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
}

} // namespace Vulkan::HostPasses
