/*
 * Blends a HUD layer over an upscaled scene in a compute pass, and picks the output size and owns
 * the images for it. SetOutputSize turns window and game sizes into a target size and an on/off
 * state, shared through g_hud_layer. SceneTarget then hands out the image to write, SceneWritten
 * makes it readable, and TakeJob packs the handles that RecordComposite needs to record the
 * dispatch. That order matters, because each step relies on the image layout left by the one
 * before. Replaced images wait in a retired queue, since command buffers may still use them.
 */
#include "video_core/renderer_vulkan/upscale/vk_dlss_upscale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace Vulkan::Dlss {

// The HUD is sampled at normalised coordinates, so it may differ in size from the composite, while
// the scene is fetched texel for texel and must match it. The half-texel offset aims at texel
// centres. The blend expects HUD colour already multiplied by alpha: HUD 0.2 at alpha 0.5 over
// scene 0.6 gives 0.2 + 0.5 * 0.6 = 0.5, which decodes to about 0.214 linear. Storing linear
// values is why the composite uses a float format.
const char* const kCompositeShader = R"(#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform texture2D hud_layer;
layout(set = 0, binding = 1) uniform texture2D scene;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D composite;
layout(set = 0, binding = 3) uniform sampler linear_sampler;

vec3 DecodeSrgb(vec3 c) {
    return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThanEqual(c, vec3(0.04045)));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(composite);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const vec2 uv = (vec2(p) + 0.5) / vec2(size);
    const vec4 hud = textureLod(sampler2D(hud_layer, linear_sampler), uv, 0.0);
    const vec3 base = texelFetch(sampler2D(scene, linear_sampler), p, 0).rgb;
    // Premultiplied over in the encoded values the game blends in; the
    // game's images hold red and blue swapped.
    const vec3 encoded = clamp(hud.rgb + (1.0 - hud.a) * base, 0.0, 1.0);
    imageStore(composite, p, vec4(DecodeSrgb(encoded.bgr), 1.0));
}
)";

namespace {

// Counted in SetOutputSize calls, as that is where the frame counter advances. An image retired at
// count 100 is released once the count reaches 116.
constexpr u32 kRetireFrames = 16;
// One mip and one layer, matching what CreateImage allocates; the views and the barriers both use
// it.
constexpr vk::ImageSubresourceRange kCompositeRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// Moves the value out because the unique handles passed through here cannot be copied. The text in
// what completes the sentence "Failed to ...".
template <typename T>
T CompositeChecked(vk::ResultValue<T> made, const char* what) {
    ASSERT_MSG(made.result == vk::Result::eSuccess, "Failed to {}: vk::Result={}", what,
               vk::to_string(made.result));
    return std::move(made.value);
}

// Covers a whole colour image and keeps it on the same queue family. Passing eUndefined as the old
// layout lets the driver drop the contents, so do that only when the image is about to be fully
// rewritten.
void CompositeBarrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::PipelineStageFlags2 src_stage,
                      vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                      vk::AccessFlags2 dst_access, vk::ImageLayout from, vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{src_stage,
                                          src_access,
                                          dst_stage,
                                          dst_access,
                                          from,
                                          to,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          image,
                                          kCompositeRange};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

const char* UpscalerName() {
    return Mode() == 3 ? "FSR 4" : "DLSS";
}

} // namespace

// Yields current for null, for text with no leading number and for values outside 1.0 to 2.0. The
// range test is negated so that NaN, which fails both comparisons, is rejected too. Trailing text
// is ignored: "1.5x" gives 1.5, while "2.5" keeps current.
float ParseOutputScale(const char* text, float current) {
    if (text == nullptr) {
        return current;
    }
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    if (end == text || !(value >= 1.0f && value <= 2.0f)) {
        return current;
    }
    return value;
}

// A pure function of its arguments, so the sizing rules can be checked without a device. The size
// is worked out even when the HUD layer ends up off.
OutputDecision DecideOutput(u32 window_w, u32 window_h, u32 game_w, u32 game_h, float scale,
                            bool forced, bool ready, bool has_write_mask) {
    const float s = forced ? 1.0f : scale;
    // Adding 0.5 before the truncating cast rounds to the nearest pixel.
    const u32 w = std::min(static_cast<u32>(static_cast<float>(window_w) * s + 0.5f), 7680u);
    const u32 h = std::min(static_cast<u32>(static_cast<float>(window_h) * s + 0.5f), 4320u);
    double ratio = 1.0;
    // Limits the output to twice the game's size per axis, shrinking both axes by the smaller
    // ratio to keep the shape. A 3840x2160 window with a 960x540 game gives ratio 0.5 and an
    // output of 1920x1080. The 64-bit products cannot wrap, and an unknown (zero) game size skips
    // the limit.
    if (game_w != 0 && game_h != 0 && (u64{w} > 2 * u64{game_w} || u64{h} > 2 * u64{game_h})) {
        ratio = std::min(2.0 * game_w / w, 2.0 * game_h / h);
    }
    OutputDecision decision{};
    // Never goes below the game's own size, for instance when the window is smaller than the game.
    decision.width = std::max(static_cast<u32>(w * ratio), game_w);
    decision.height = std::max(static_cast<u32>(h * ratio), game_h);
    // Forced mode runs at the game's resolution, whatever the window size or scale.
    if (forced) {
        decision.width = game_w;
        decision.height = game_h;
    }
    // Compares against the window, not the scaled output: a game that already fills the window on
    // either axis gets no upscale unless forced.
    const bool wanted = (forced || (game_w < window_w && game_h < window_h)) && ready;
    decision.hud_layer = wanted && has_write_mask;
    return decision;
}

// Builds the objects that do not depend on size. The output and composite images start empty and
// are created by the first SceneTarget call.
Upscaler::Upscaler(const Instance& instance_)
    : instance{instance_}, device{instance_.GetDevice()},
      output{instance_.GetDevice(), instance_.GetAllocator()}, composite{instance_.GetDevice(),
                                                                         instance_.GetAllocator()} {
    // An unset or rejected variable stores the present value back unchanged.
    g_output_scale.store(
        ParseOutputScale(Common::Switch::Env("ORVANE_DLSS_OUTPUT_SCALE"), g_output_scale.load()));

    // Edge clamping keeps border pixels from blending with the opposite side when the HUD is
    // stretched.
    const vk::SamplerCreateInfo sampler_info{{},
                                             vk::Filter::eLinear,
                                             vk::Filter::eLinear,
                                             vk::SamplerMipmapMode::eNearest,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             0.0f,
                                             vk::False,
                                             1.0f,
                                             vk::False,
                                             vk::CompareOp::eNever,
                                             0.0f,
                                             0.0f};
    sampler =
        CompositeChecked(device.createSamplerUnique(sampler_info), "create dlss composite sampler");
    const vk::Sampler immutable = *sampler;
    // Binding numbers and types have to agree with the shader and with the writes in
    // RecordComposite.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eStorageImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{3, vk::DescriptorType::eSampler, 1,
                                       vk::ShaderStageFlagBits::eCompute, &immutable},
    };
    // Push descriptors place the bindings straight into the command buffer, so no pool or
    // per-frame set has to be managed.
    set_layout =
        CompositeChecked(device.createDescriptorSetLayoutUnique(
                             {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}),
                         "create dlss composite set layout");
    const vk::DescriptorSetLayout layout = *set_layout;
    pipeline_layout = CompositeChecked(device.createPipelineLayoutUnique({{}, 1, &layout}),
                                       "create dlss composite layout");
    const vk::ShaderModule module =
        Compile(kCompositeShader, vk::ShaderStageFlagBits::eCompute, device);
    ASSERT(module);
    SetObjectName(device, module, "dlss composite");
    const vk::ComputePipelineCreateInfo info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *pipeline_layout};
    pipeline = CompositeChecked(device.createComputePipelineUnique({}, info),
                                "create dlss composite pipeline");
    // Vulkan allows the module to go once the pipeline has been created.
    device.destroyShaderModule(module);
}

// Views go before the images they refer to. Nothing here waits for the GPU, so work using these
// images must have finished already.
Upscaler::~Upscaler() {
    retired.clear();
    composite.view.reset();
    composite.image.Destroy();
    output.view.reset();
    output.image.Destroy();
}

// Advances the retirement clock, then decides size and state. It only records the size; the images
// are rebuilt later, in SceneTarget, if they no longer match.
void Upscaler::SetOutputSize(u32 window_width, u32 window_height) {
    ++frame_counter;
    // Entries are appended in counter order, so the front is the oldest and the loop can stop at
    // the first one still too young.
    while (!retired.empty() && retired.front().frame + kRetireFrames <= frame_counter) {
        retired.pop_front();
    }
    // Read once per process; later changes to the variable have no effect.
    static const bool forced =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_DLSS_UPSCALE_FORCE"));
    const u32 game_w = g_game_width.load();
    const u32 game_h = g_game_height.load();
    const bool write_mask = instance.IsDynamicState3Supported() &&
                            instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    const OutputDecision decision =
        DecideOutput(window_width, window_height, game_w, game_h, g_output_scale.load(), forced,
                     g_ready.load(), write_mask);
    output_size = vk::Extent2D{decision.width, decision.height};
    // Acting only on a change keeps the log to one line per switch rather than one per frame.
    if (decision.hud_layer != g_hud_layer.load()) {
        LOG_WARNING(Render_Vulkan, "{} upscale: {} (game {}x{}, output {}x{}{})", UpscalerName(),
                    decision.hud_layer ? "on" : "off", game_w, game_h, decision.width,
                    decision.height, forced ? ", forced" : "");
        g_hud_layer.store(decision.hud_layer);
    }
    static std::once_flag warned;
    // Reports the missing feature only when an upscale would have been useful, and at most once.
    if (game_w != 0 && window_width > game_w && window_height > game_h && !write_mask) {
        std::call_once(warned, [] {
            LOG_WARNING(Render_Vulkan,
                        "{} upscale: off - the driver has no dynamic colour write mask (the HUD "
                        "layer needs it); the window gets the game's size scaled",
                        UpscalerName());
        });
    }
}

// Moves image and view together into the queue, stamped with the current count, leaving the slot
// empty and ready for CreateImage. An empty slot, as on the first Resize, adds no entry.
void Upscaler::Retire(OwnedImage& owned) {
    if (!owned.image.Get()) {
        return;
    }
    Retired entry{frame_counter, OwnedImage{device, instance.GetAllocator()}};
    entry.owned.image = std::move(owned.image);
    entry.owned.view = std::move(owned.view);
    retired.push_back(std::move(entry));
    // A moved-from image keeps no allocator: the slot gets a fresh one.
    owned.image = VideoCore::UniqueImage{device, instance.GetAllocator()};
}

// Expects a slot emptied by Retire. If allocation fails, the slot stays without image or view,
// which SceneTarget checks for.
void Upscaler::CreateImage(OwnedImage& owned, vk::Format format, vk::Extent2D extent,
                           const char* name) const {
    const vk::ImageCreateInfo info{
        {},
        vk::ImageType::e2D,
        format,
        vk::Extent3D{extent.width, extent.height, 1},
        1,
        1,
        vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
        vk::SharingMode::eExclusive,
        {},
        vk::ImageLayout::eUndefined};
    const vk::Image image = owned.image.Create(info);
    if (!image) {
        return;
    }
    SetObjectName(device, image, name);
    owned.view =
        CompositeChecked(device.createImageViewUnique(
                             {{}, image, vk::ImageViewType::e2D, format, {}, kCompositeRange}),
                         "create dlss upscale view");
}

void Upscaler::Resize(vk::Extent2D extent) {
    Retire(output);
    Retire(composite);
    CreateImage(output, vk::Format::eR8G8B8A8Unorm, extent, "DLSS output");
    CreateImage(composite, vk::Format::eR16G16B16A16Sfloat, extent, "DLSS composite");
    // Fresh images have no defined layout, so the tracked state starts over with them.
    scene_layout = vk::ImageLayout::eUndefined;
    image_size = extent;
    LOG_INFO(Render_Vulkan, "DLSS upscale: output images {}x{}", extent.width, extent.height);
}

// Call once output_size is set and before the upscaler is recorded into the same command buffer.
// An empty result means there is nothing to write to.
EvalImage Upscaler::SceneTarget(vk::CommandBuffer cmdbuf) {
    if (!output.image.Get() || image_size != output_size) {
        Resize(output_size);
    }
    // Stays false until SceneWritten confirms a new result, so an old scene is not taken for a
    // current one.
    scene_written = false;
    if (!output.image.Get() || !composite.image.Get()) {
        // The device could not allocate them (logged): no target.
        return EvalImage{};
    }
    // Holds the new write until earlier compute reads of this image, such as a previous composite
    // pass, are done. Old contents are discarded because the scene is written afresh.
    CompositeBarrier(cmdbuf, output.image.Get(), vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    scene_layout = vk::ImageLayout::eGeneral;
    EvalImage target{};
    target.image = reinterpret_cast<u64>(static_cast<VkImage>(output.image.Get()));
    target.view = reinterpret_cast<u64>(static_cast<VkImageView>(*output.view));
    target.format = static_cast<u32>(vk::Format::eR8G8B8A8Unorm);
    target.layout = static_cast<u32>(vk::ImageLayout::eGeneral);
    // Equals the four usage flags set in CreateImage (1 + 2 + 4 + 8), so a change there has to be
    // mirrored here.
    target.usage = 15;
    target.width = image_size.width;
    target.height = image_size.height;
    target.depth = false;
    return target;
}

// Makes the upscaler's writes visible to the composite shader. The layout test lets it act once
// per SceneTarget call; a repeat, or a call without a target, does nothing.
void Upscaler::SceneWritten(vk::CommandBuffer cmdbuf) {
    if (!output.image.Get() || scene_layout != vk::ImageLayout::eGeneral) {
        return;
    }
    CompositeBarrier(cmdbuf, output.image.Get(), vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral,
                     vk::ImageLayout::eShaderReadOnlyOptimal);
    scene_layout = vk::ImageLayout::eShaderReadOnlyOptimal;
    scene_written = true;
}

// Consumes the scene by clearing scene_written. The job holds plain handles without ownership;
// they outlive a later Resize only through the retirement delay, so record and submit the job
// promptly.
CompositeJob Upscaler::TakeJob(vk::ImageView hud_view) {
    scene_written = false;
    CompositeJob job{};
    job.pipeline = *pipeline;
    job.pipeline_layout = *pipeline_layout;
    job.sampler = *sampler;
    job.hud_view = hud_view;
    job.scene_view = *output.view;
    job.composite_image = composite.image.Get();
    job.composite_view = *composite.view;
    job.width = image_size.width;
    job.height = image_size.height;
    return job;
}

// Works from the job alone and touches no Upscaler state. The scene and HUD views must already be
// in the shader-read layout, since only the composite image gets barriers here.
void RecordComposite(vk::CommandBuffer cmdbuf, const CompositeJob& job) {
    // Waits for fragment shaders still reading the previous composite. Its contents can be dropped
    // because the dispatch covers every pixel.
    CompositeBarrier(cmdbuf, job.composite_image, vk::PipelineStageFlagBits2::eFragmentShader,
                     vk::AccessFlagBits2::eShaderRead, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eGeneral);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, job.pipeline);
    const vk::DescriptorImageInfo hud{{}, job.hud_view, vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::DescriptorImageInfo scene{
        {}, job.scene_view, vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::DescriptorImageInfo target{{}, job.composite_view, vk::ImageLayout::eGeneral};
    // The immutable sampler is pushed too: some drivers (lavapipe) read a
    // push-descriptor sampler only from a write.
    const vk::DescriptorImageInfo sampler{job.sampler, {}, {}};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &hud},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eSampledImage, &scene},
        vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eStorageImage, &target},
        vk::WriteDescriptorSet{{}, 3, 0, 1, vk::DescriptorType::eSampler, &sampler},
    };
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, job.pipeline_layout, 0, writes);
    // Rounds up to whole 8x8 groups: a width of 1925 gives 241 groups, or 1928 invocations, and
    // the shader returns early for the 3 beyond the edge.
    cmdbuf.dispatch((job.width + 7) / 8, (job.height + 7) / 8, 1);
    // Leaves the composite ready for sampling in a fragment shader, the same stage the first
    // barrier waits on next time.
    CompositeBarrier(cmdbuf, job.composite_image, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eFragmentShader,
                     vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral,
                     vk::ImageLayout::eShaderReadOnlyOptimal);
}

// Created on the first call that finds upscaling wanted; later calls return the same object and do
// not look at their instance argument. It is never deleted, so callers must not free it, and they
// must handle null.
Upscaler* GetUpscaler(const Instance& instance) {
    if (!UpscaleWanted()) {
        return nullptr;
    }
    static Upscaler* const upscaler = new Upscaler(instance);
    return upscaler;
}

} // namespace Vulkan::Dlss
