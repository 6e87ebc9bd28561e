/*
 * Labels each sample of a two-sample R32_UINT image with the masked bits of a matching depth
 * sample, using one small compute shader. The free functions choose the inputs: they look up the
 * depth image in the texture cache, turn switch text and a sample-location value into the shader's
 * parity and mask, and test the device's limits. NeoIdDerive owns the pipeline and the image
 * views. A caller first gets both views, then hands them to Record, which writes the dispatch into
 * a command buffer but no barriers, so image layouts and synchronisation are up to the caller.
 */
#include "video_core/renderer_vulkan/binding/vk_rasterizer_neo_id.h"

#include <array>
#include <cstdlib>

#include "common/assert.h"
#include "common/switches.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

// The lock covers only the scan. Once the id is returned, nothing here keeps the image registered.
Common::SlotId FindRegisteredDepthImage(VideoCore::TextureCache& cache, u64 address, u32 width,
                                        u32 height, u32 depth) {
    // The cache lists its images per 1 MiB page of the 40-bit guest space.
    constexpr u64 kPageBits = 20;
    // Keeps the page index within the 40-bit space: the highest accepted address, 0xFFFFFFFFFF,
    // gives page 0xFFFFF.
    if (address >= u64{1} << 40) {
        return {};
    }
    VideoCore::TextureCache::CacheLock lock{cache};
    Common::SlotId found{};
    // The start address must match exactly, so the one page that holds it is enough. An image that
    // starts earlier and merely covers the address fails the comparison.
    for (const u32 index : cache.PageIds(address >> kPageBits)) {
        const VideoCore::Image& image = cache.GetImage(Common::SlotId{index});
        if (image.info.guest_address == address && image.info.props.is_depth != 0 &&
            image.info.width == width && image.info.height == height && image.info.depth == depth &&
            (image.flags & VideoCore::ImageFlagBits::Registered) != 0) {
            found = Common::SlotId{index};
        }
    }
    return found;
}

namespace NeoId {

u32 Parity(s64 parity_switch, u32 sample_locs) {
    // A switch value of 3 gives 1 and 2 gives 0; -1 falls through to the sample locations.
    if (parity_switch >= 0) {
        return static_cast<u32>(parity_switch & 1);
    }
    // Four bits read as a signed offset: 0x4 is +4 and gives 1, 0xC is -4 and gives 0, and a
    // centred 0 gives 0 too.
    const u32 x0 = sample_locs & 0xF;
    return x0 >= 1 && x0 <= 7 ? 1 : 0;
}

s64 ParitySwitch() {
    static const s64 value = ParseIdFill(Common::Switch::Env("ORVANE_NEO_IDBUF_PARITY"));
    return value;
}

u32 MaskSwitch() {
    static const u32 value = ParseMask(Common::Switch::Env("ORVANE_NEO_IDBUF_MASK"));
    return value;
}

bool DeviceTakesTwoSamples(const vk::PhysicalDeviceLimits& limits,
                           const vk::PhysicalDeviceFeatures& features) {
    // The shader fetches from a multisampled depth texture and stores into a multisampled storage
    // image, so both sample counts and the storage feature are required together.
    return (limits.sampledImageDepthSampleCounts & vk::SampleCountFlagBits::e2) &&
           (limits.storageImageSampleCounts & vk::SampleCountFlagBits::e2) &&
           features.shaderStorageImageMultisample;
}

u32 ParseMask(const char* text) {
    if (text == nullptr) {
        return kDefaultMask;
    }
    char* end = nullptr;
    // Base 0 takes "0x" as hexadecimal and a leading 0 as octal, so "010" is 8. Text after the
    // digits is ignored, and "-4096" wraps and is cut to 0xFFFFF000.
    const unsigned long long value = std::strtoull(text, &end, 0);
    return end == text ? kDefaultMask : static_cast<u32>(value);
}

} // namespace NeoId

namespace {

// Per pixel and guest sample s: the masked bit pattern of the depth sample
// that covers the same horizontal half. Guest sample s of row y covers half
// s XOR ((y + parity) AND 1); in Vulkan's standard two-sample positions
// sample 0 is the right-hand one, so that half's depth sample is 1 - half.
constexpr const char* kShader = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0) uniform texture2DMS depth_samples;
layout(binding = 1, r32ui) uniform writeonly uimage2DMS ids;
layout(push_constant) uniform Params {
    uint width;
    uint height;
    uint parity;
    uint mask;
} p;
void main() {
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (uint(at.x) >= p.width || uint(at.y) >= p.height) {
        return;
    }
    for (uint s = 0u; s < 2u; ++s) {
        uint side = s ^ ((uint(at.y) + p.parity) & 1u);
        float z = texelFetch(depth_samples, at, int(1u - side)).r;
        uint id = floatBitsToUint(z) & p.mask;
        imageStore(ids, at, int(s), uvec4(id));
    }
}
)";

// Must keep the order and the types of the shader's push-constant block: four 32-bit values, 16
// bytes, no padding.
struct Params {
    u32 width;
    u32 height;
    u32 parity;
    u32 mask;
};

template <typename T>
T Made(vk::ResultValue<T> made) {
    ASSERT_MSG(made.result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(made.result));
    return made.value;
}

} // namespace

NeoIdDerive::NeoIdDerive(vk::Device device_) : device{device_} {
    const std::array bindings{vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage,
                                                             1, vk::ShaderStageFlagBits::eCompute},
                              vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage,
                                                             1, vk::ShaderStageFlagBits::eCompute}};
    // With push descriptors Record writes both images straight into the command buffer, so there
    // is no pool and no set to keep alive until the GPU is done.
    set_layout = Made(device.createDescriptorSetLayout(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
    const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, sizeof(Params)};
    layout = Made(device.createPipelineLayout({{}, set_layout, range}));
    const vk::ShaderModule module = Compile(kShader, vk::ShaderStageFlagBits::eCompute, device);
    ASSERT_MSG(module, "vk::Result={}", vk::to_string(vk::Result::eErrorInitializationFailed));
    pipeline = Made(device.createComputePipeline(
        {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout}));
    // Vulkan lets a shader module go as soon as the pipeline is created.
    device.destroyShaderModule(module);
}

// Destroys outdated views along with the current ones. Vulkan requires that no pending command
// buffer still uses these objects, and nothing here waits for that.
NeoIdDerive::~NeoIdDerive() {
    for (const vk::ImageView view : views) {
        device.destroyImageView(view);
    }
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}

// Remembers one backing per role. On a change the old view stays in `views`, because commands
// recorded earlier may still refer to it; switching from A to B and back to A therefore makes
// three views. The format is not compared and takes effect only when a view is made.
vk::ImageView NeoIdDerive::ViewOf(Backing& known, vk::Image image, u64 serial, vk::Format format,
                                  vk::ImageAspectFlags aspect) {
    if (image != known.image || serial != known.serial) {
        const vk::ImageViewCreateInfo info{{},     image, vk::ImageViewType::e2D,
                                           format, {},    {aspect, 0, 1, 0, 1}};
        views.push_back(Made(device.createImageView(info)));
        known = {image, serial, views.back()};
    }
    return known.view;
}

vk::ImageView NeoIdDerive::DepthView(vk::Image image, u64 serial, vk::Format format) {
    return ViewOf(depth, image, serial, format, vk::ImageAspectFlagBits::eDepth);
}

vk::ImageView NeoIdDerive::IdView(vk::Image image, u64 serial) {
    return ViewOf(id, image, serial, vk::Format::eR32Uint, vk::ImageAspectFlagBits::eColor);
}

// The parameters `depth` and `id` hide the members of the same names. The call replaces the
// command buffer's compute pipeline, descriptors and push constants, so other compute work must
// bind its own again afterwards.
void NeoIdDerive::Record(vk::CommandBuffer cmdbuf, vk::ImageView depth, vk::ImageView id, u32 width,
                         u32 height, u32 parity, u32 mask) const {
    const vk::DescriptorImageInfo depth_info{{}, depth, vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo id_info{{}, id, vk::ImageLayout::eGeneral};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &depth_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &id_info}};
    const Params params{width, height, parity, mask};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
    cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
    // Rounds up to whole 8x8 groups: a width of 1921 gives 241 groups, or 1928 columns, and the
    // shader returns early for the 7 beyond the edge.
    cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

} // namespace Vulkan
