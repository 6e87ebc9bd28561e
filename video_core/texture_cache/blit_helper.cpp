// The blit helper's shaders, layouts, pipelines (one per key, made on first
// use) and its two full-screen passes.
#include "video_core/texture_cache/blit_helper.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

// One triangle over the whole viewport; uv runs from 0 to 1 across it.
constexpr std::string_view kFullScreenTriangle = R"(#version 450
#ifdef INSTANCE_AS_LAYER
#extension GL_ARB_shader_viewport_layer_array : require
#endif
layout(location = 0) out vec2 uv;
void main() {
    vec2 pos = vec2(float((gl_VertexIndex & 1) << 2), float((gl_VertexIndex & 2) << 1));
    gl_Position = vec4(pos - vec2(1.0, 1.0), 0.0, 1.0);
    uv = pos * 0.5;
#ifdef INSTANCE_AS_LAYER
    gl_Layer = gl_InstanceIndex;
#endif
}
)";

// Sample s of the depth attachment takes channel s of the texel.
constexpr std::string_view kColorToMsDepth = R"(#version 450 core
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0) uniform texture2D color;
layout(location = 0) in vec2 uv;
void main() {
    ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    gl_FragDepth = texelFetch(color, coord, 0)[gl_SampleID];
}
)";

// Both copy shaders come from this source, told apart by SRC_MSAA. Reading gl_SampleID makes the
// fragment shader run once per destination sample, so source sample s lands in destination sample
// s. Without the define, every covered sample gets the one texel. Coordinates come from
// gl_FragCoord, so source and destination pixels match one to one and uv goes unused.
constexpr std::string_view kMsImageCopy = R"(#version 450 core
#extension GL_EXT_samplerless_texture_functions : require
#ifdef SRC_MSAA
layout(set = 0, binding = 0) uniform texture2DMS in_tex;
#else
layout(set = 0, binding = 0) uniform texture2D in_tex;
#endif
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;
void main() {
#ifdef SRC_MSAA
    out_color = texelFetch(in_tex, ivec2(gl_FragCoord.xy), gl_SampleID);
#else
    out_color = texelFetch(in_tex, ivec2(gl_FragCoord.xy), 0);
#endif
}
)";

// The view covers mip 0 and layer 0 alone, so the passes built on it can neither read nor write
// any other subresource.
vk::ImageView MakeView(vk::Device device, vk::Image image, vk::Format format,
                       vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
    // Without this chained structure a view inherits all usage flags of its image, and the view's
    // format would have to support each of them. Naming the single usage the pass needs avoids
    // that.
    const vk::ImageViewUsageCreateInfo usage_info{usage};
    const vk::ImageViewCreateInfo info{
        {},         image, vk::ImageViewType::e2D,
        format,     {},    vk::ImageSubresourceRange{aspect, 0, 1, 0, 1},
        &usage_info};
    const auto [result, view] = device.createImageView(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    return view;
}

} // namespace

std::string_view BlitHelper::VertexSource() {
    return kFullScreenTriangle;
}
std::string_view BlitHelper::ColorToDepthSource() {
    return kColorToMsDepth;
}
std::string_view BlitHelper::CopySource() {
    return kMsImageCopy;
}

// A destructor does not run for an object whose constructor threw, so the catch block releases
// whatever was already made before passing the exception on.
BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    try {
        CreateShaders();
        CreatePipelineLayouts();
    } catch (...) {
        Destroy();
        throw;
    }
}

BlitHelper::~BlitHelper() {
    Destroy();
}

// Each handle is tested before it is destroyed and emptied afterwards, so this works on a
// half-built object and does nothing when run a second time. Destruction is immediate, not
// deferred through the scheduler, so the GPU must have finished with the pipelines by then.
void BlitHelper::Destroy() {
    const vk::Device device = instance.GetDevice();
    for (vk::ShaderModule* module :
         {&fs_tri_vertex, &color_to_ms_depth_frag, &src_msaa_copy_frag, &src_non_msaa_copy_frag}) {
        if (*module) {
            device.destroyShaderModule(*module);
            *module = vk::ShaderModule{};
        }
    }
    for (auto* list : {&color_to_ms_depth_pl, &ms_image_copy_pl}) {
        for (const auto& [key, pipeline] : *list) {
            device.destroyPipeline(pipeline);
        }
        list->clear();
    }
    if (single_texture_pl_layout) {
        device.destroyPipelineLayout(single_texture_pl_layout);
        single_texture_pl_layout = vk::PipelineLayout{};
    }
    if (single_texture_set_layout) {
        device.destroyDescriptorSetLayout(single_texture_set_layout);
        single_texture_set_layout = vk::DescriptorSetLayout{};
    }
}

// The copy source is compiled twice, with and without SRC_MSAA, and CreateMsCopyPipeline picks
// between the two. The vertex source is compiled without INSTANCE_AS_LAYER, so gl_Layer is not
// written and both passes draw into layer 0.
void BlitHelper::CreateShaders() {
    const vk::Device device = instance.GetDevice();
    using Stage = vk::ShaderStageFlagBits;
    fs_tri_vertex = Vulkan::Compile(kFullScreenTriangle, Stage::eVertex, device);
    color_to_ms_depth_frag = Vulkan::Compile(kColorToMsDepth, Stage::eFragment, device);
    src_msaa_copy_frag = Vulkan::Compile(kMsImageCopy, Stage::eFragment, device, {"SRC_MSAA"});
    src_non_msaa_copy_frag = Vulkan::Compile(kMsImageCopy, Stage::eFragment, device);
    ASSERT_MSG(fs_tri_vertex && color_to_ms_depth_frag && src_msaa_copy_frag &&
                   src_non_msaa_copy_frag,
               "Blit helper shaders failed to compile");
}

// One layout serves both passes, since each reads exactly one image at set 0, binding 0. The type
// is a sampled image without a sampler because the shaders use texelFetch. The push-descriptor
// flag lets Draw write the descriptor straight into the command buffer, with no pool or set to
// manage.
void BlitHelper::CreatePipelineLayouts() {
    const vk::Device device = instance.GetDevice();
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eSampledImage, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    const vk::DescriptorSetLayoutCreateInfo set_info{
        vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, binding};
    single_texture_set_layout = device.createDescriptorSetLayout(set_info).value;
    const vk::PipelineLayoutCreateInfo layout_info{{}, single_texture_set_layout};
    const auto [result, layout] = device.createPipelineLayout(layout_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(result));
    single_texture_pl_layout = layout;
    Vulkan::SetObjectName(device, single_texture_pl_layout, "Single texture pipeline layout");
}

// Accepts the powers of two from 1 to 16. Any other count, such as 3 or 32, ends in UNREACHABLE,
// so callers must bring the count down to a supported one first.
vk::SampleCountFlagBits BlitHelper::ToSampleCount(u32 num_samples) {
    switch (num_samples) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", num_samples);
    }
}

// Builds the pipeline for either pass. The flag depth decides whether key.format is the depth
// attachment or the only colour attachment, and the depth and blend states follow from it. The
// caller must pass a fragment shader that writes the matching output.
vk::Pipeline BlitHelper::CreatePipeline(const MsPipelineKey& key, vk::ShaderModule fragment,
                                        bool depth) {
    const std::array stages = {
        vk::PipelineShaderStageCreateInfo{
            {}, vk::ShaderStageFlagBits::eVertex, fs_tri_vertex, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"},
    };
    // The pipeline is made for dynamic rendering: the render pass handle below stays empty, and
    // the attachment formats reach the driver through this structure at the end of the pNext
    // chain.
    vk::PipelineRenderingCreateInfo rendering{};
    if (depth) {
        rendering.depthAttachmentFormat = key.format;
    } else {
        rendering.colorAttachmentCount = 1;
        // This points into the caller's key, which therefore has to stay alive until
        // createGraphicsPipeline returns.
        rendering.pColorAttachmentFormats = &key.format;
    }
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, false};
    // The viewport and scissor counts stay zero here, as Vulkan requires when both are dynamic
    // with their count. Draw sets one of each.
    const vk::PipelineViewportStateCreateInfo viewport{};
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.polygonMode = vk::PolygonMode::eFill;
    // With culling off, the winding of the full-screen triangle does not matter.
    raster.cullMode = vk::CullModeFlagBits::eNone;
    raster.frontFace = vk::FrontFace::eCounterClockwise;
    raster.lineWidth = 1.0f;
    // sampleShadingEnable can stay off: a fragment shader that reads gl_SampleID runs per sample
    // anyway.
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = ToSampleCount(key.num_samples);
    vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    // Vulkan writes depth only while the depth test is enabled, so the test is switched on
    // together with the write. The compare operation eAlways then lets each sample through,
    // whatever value the attachment held.
    depth_stencil.depthTestEnable = depth;
    depth_stencil.depthWriteEnable = depth;
    depth_stencil.depthCompareOp = vk::CompareOp::eAlways;
    vk::PipelineColorBlendAttachmentState blend_attachment{};
    // The mask defaults to no channels, which would leave the colour image untouched by the draw.
    blend_attachment.colorWriteMask =
        vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
        vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    vk::PipelineColorBlendStateCreateInfo blend{};
    blend.logicOp = vk::LogicOp::eCopy;
    // The blend attachment count has to agree with the colour attachment count given above, so it
    // stays zero for the depth pass.
    if (!depth) {
        blend.attachmentCount = 1;
        blend.pAttachments = &blend_attachment;
    }
    // Because viewport and scissor are set per draw, the image size is not part of the key and one
    // pipeline serves all sizes.
    const std::array dynamic_states = {vk::DynamicState::eViewportWithCount,
                                       vk::DynamicState::eScissorWithCount};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    const vk::GraphicsPipelineCreateInfo info{{},
                                              stages,
                                              &vertex_input,
                                              &input_assembly,
                                              nullptr,
                                              &viewport,
                                              &raster,
                                              &multisample,
                                              &depth_stencil,
                                              &blend,
                                              &dynamic,
                                              single_texture_pl_layout,
                                              {},
                                              0,
                                              {},
                                              0,
                                              &rendering};
    const auto [result, pipeline] = instance.GetDevice().createGraphicsPipeline({}, info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               vk::to_string(result));
    return pipeline;
}

// Appends the new pipeline at the end of the list; ReinterpretColorAsMsDepth relies on that
// position to pick it up.
void BlitHelper::CreateColorToMSDepthPipeline(const MsPipelineKey& key) {
    const vk::Pipeline pipeline = CreatePipeline(key, color_to_ms_depth_frag, true);
    Vulkan::SetObjectName(instance.GetDevice(), pipeline,
                          fmt::format("Color to MS Depth {}", key.num_samples));
    color_to_ms_depth_pl.emplace_back(key, pipeline);
}

// key.src_msaa describes the source and chooses the shader, while key.num_samples is the
// destination's count and sets the rasterization samples. The entry goes to the end of the list,
// where CopyBetweenMsImages expects it.
void BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    const vk::Pipeline pipeline =
        CreatePipeline(key, key.src_msaa ? src_msaa_copy_frag : src_non_msaa_copy_frag, false);
    Vulkan::SetObjectName(instance.GetDevice(), pipeline,
                          fmt::format("Non MS Image to MS Image {}", key.num_samples));
    ms_image_copy_pl.emplace_back(key, pipeline);
}

// Records one complete pass: begin rendering, push the source descriptor, bind, set the viewport
// and scissor, draw, end rendering. It records no image barriers, so both images must already be
// in the layouts named here and in state.
void BlitHelper::Draw(u32 width, u32 height, vk::ImageView source_view, vk::Pipeline pipeline,
                      const Vulkan::RenderState& state) {
    scheduler.BeginRendering(state);
    const auto borrow = scheduler.BorrowCommandBuffer();
    const vk::CommandBuffer cmdbuf = *borrow;
    // The sampler is left empty as the binding is a plain sampled image. The layout has to be the
    // one the source is really in when the draw executes.
    const vk::DescriptorImageInfo image_info{{},
                                             source_view,
                                             Vulkan::GeneralLayouts()
                                                 ? vk::ImageLayout::eGeneral
                                                 : vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_info};
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, single_texture_pl_layout, 0,
                                write);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    // The bind above went directly to the command buffer, so the remembered pipeline is no longer
    // the bound one. Clearing it keeps later code from taking the old pipeline as still bound.
    Vulkan::GraphicsBindTracker::last_pipeline.store(nullptr, std::memory_order_relaxed);
    const vk::Viewport viewport{
        0.0f, 0.0f, static_cast<float>(state.width), static_cast<float>(state.height), 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {width, height}};
    cmdbuf.setViewportWithCount(viewport);
    cmdbuf.setScissorWithCount(scissor);
    // No vertex buffer is bound; the shader derives the corners from the index. Indices 0, 1 and 2
    // give pos (0,0), (4,0) and (0,4), hence clip positions (-1,-1), (3,-1) and (-1,3). The
    // visible square from -1 to 1 lies inside that triangle, and uv, half of pos, runs from 0 to 1
    // across it.
    cmdbuf.draw(3, 1, 0, 0);
    scheduler.EndRendering();
    Vulkan::DynamicState& dynamic = scheduler.GetDynamicState();
    // The pass put its own viewport, scissor, pipeline and descriptor into the command buffer.
    // Marking all state dirty and raising the two flags makes the scheduler's record stop vouching
    // for what was set before the pass.
    dynamic.dirty = ~0u;
    dynamic.aux_flags[Vulkan::DynamicState::AuxCommandBufferBegun] = 1;
    dynamic.aux_flags[Vulkan::DynamicState::AuxDescriptorBaseUnknown] = 1;
}

// Wraps both images in temporary views, finds or makes the pipeline for the sample count and depth
// format, and draws. With 4 samples, sample 0 takes the red channel, 1 green, 2 blue and 3 alpha.
void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           vk::Format color_format, vk::Format depth_format,
                                           vk::Image source, vk::Image dest) {
    // A texel has four channels, so with 8 samples gl_SampleID would index channels 4 to 7, which
    // do not exist. The test comes before any view is created, so returning here leaves nothing to
    // release.
    if (num_samples > kMaxDepthSamples) {
        LOG_ERROR(Render_Vulkan,
                  "Colour-to-depth pass refused: {} samples, a texel holds at most {} (the depth "
                  "image keeps its content)",
                  num_samples, kMaxDepthSamples);
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::ImageView src_view =
        MakeView(device, source, color_format, vk::ImageAspectFlagBits::eColor,
                 vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view =
        MakeView(device, dest, depth_format, vk::ImageAspectFlagBits::eDepth,
                 vk::ImageUsageFlagBits::eDepthStencilAttachment);
    // The draw below is only recorded, not executed, when this method returns. The views must
    // outlive that execution, so their destruction is handed to the scheduler.
    scheduler.DeferOperation([device, src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });
    Vulkan::RenderState state{};
    state.depth_view = dst_view;
    state.depth_layout = Vulkan::GeneralLayouts() ? vk::ImageLayout::eGeneral
                                                  : vk::ImageLayout::eDepthAttachmentOptimal;
    state.has_depth = true;
    state.clear_depth = true;
    state.depth_clear = 0.0f;
    // The render state holds 16-bit sizes, so width and height must stay below 65536.
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.layers = 1;
    // The shader here reads a single-sampled source, so src_msaa is always false in these keys and
    // only sample count and format tell them apart.
    const MsPipelineKey key{num_samples, depth_format, false};
    auto found = std::find_if(color_to_ms_depth_pl.begin(), color_to_ms_depth_pl.end(),
                              [&](const auto& entry) { return entry.first == key; });
    // emplace_back may move the vector's storage and invalidate found, so the iterator is taken
    // again from the end, where the new entry sits.
    if (found == color_to_ms_depth_pl.end()) {
        CreateColorToMSDepthPipeline(key);
        found = std::prev(color_to_ms_depth_pl.end());
    }
    Draw(width, height, src_view, found->second, state);
}

// num_samples is the destination's count; src_msaa says only whether the source has more than one
// sample. Both views use the same format, so values pass through without reinterpretation. A
// multisampled source copied to a single-sampled destination contributes its sample 0 alone, with
// no averaging.
void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                                     bool src_msaa, vk::Image source, vk::Image dest) {
    const vk::Device device = instance.GetDevice();
    const vk::ImageView src_view = MakeView(device, source, format, vk::ImageAspectFlagBits::eColor,
                                            vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view = MakeView(device, dest, format, vk::ImageAspectFlagBits::eColor,
                                            vk::ImageUsageFlagBits::eColorAttachment);
    // As in the depth pass, the views have to survive until the recorded draw has executed.
    scheduler.DeferOperation([device, src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });
    Vulkan::RenderState state{};
    state.color[0].view = dst_view;
    state.color[0].layout = Vulkan::GeneralLayouts() ? vk::ImageLayout::eGeneral
                                                     : vk::ImageLayout::eColorAttachmentOptimal;
    // The clear is only a starting value: the triangle covers the whole width by height area and
    // overwrites it.
    state.color[0].clear = 1;
    state.color[0].clear_value = vk::ClearValue{vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}};
    state.num_color_attachments = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.layers = 1;
    const MsPipelineKey key{num_samples, format, src_msaa};
    auto found = std::find_if(ms_image_copy_pl.begin(), ms_image_copy_pl.end(),
                              [&](const auto& entry) { return entry.first == key; });
    // The first copy with a given sample count, format and source kind pays for pipeline creation;
    // later ones find it by a linear search.
    if (found == ms_image_copy_pl.end()) {
        CreateMsCopyPipeline(key);
        found = std::prev(ms_image_copy_pl.end());
    }
    Draw(width, height, src_view, found->second, state);
}

} // namespace VideoCore
