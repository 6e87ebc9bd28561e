// Runs a compute module on a Vulkan device (lavapipe here): storage buffers
// at set 0 bindings 0.., the 120-byte push data, a dispatch of workgroups.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "common/types.h"
#include "shader_recompiler/profile.h"

namespace spirv_testing {

// An image bound after the buffers: its texels, level by level (each level
// layer by layer, rows of `width` texels), are uploaded before the run and
// read back after it.
struct ImageJob {
    VkImageViewType view_type{VK_IMAGE_VIEW_TYPE_2D};
    VkFormat format{VK_FORMAT_R8G8B8A8_UNORM};
    u32 texel_size{4};
    u32 width{1};
    u32 height{1};
    // Depth of a 3D image, else the number of layers.
    u32 depth{1};
    u32 levels{1};
    // Bound as a storage image (else sampled).
    bool storage{};
    // Bound as one view per level (an array of `levels` bindings' elements).
    bool per_level{};
    // A multisampled 2D image (one level): `texels` holds each texel's
    // samples one after the other. Copies cannot reach samples, so a compute
    // pass writes them before the run; they are not read back. Formats:
    // R8G8B8A8_UNORM and R32G32B32A32_SFLOAT.
    u32 samples{1};
    // A depth format (VK_FORMAT_D32_SFLOAT) binds its depth aspect.
    std::vector<u8>* texels{};
};

// A sampler bound after the images.
struct SamplerJob {
    VkFilter filter{VK_FILTER_NEAREST};
    VkSamplerMipmapMode mipmap_mode{VK_SAMPLER_MIPMAP_MODE_NEAREST};
    VkSamplerAddressMode address_mode{VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
    bool unnormalized{};
    bool compare{};
    VkCompareOp compare_op{VK_COMPARE_OP_LESS};
};

// Bytes of level `level` of an image (all its layers).
size_t LevelBytes(const ImageJob& image, u32 level);

struct ComputeJob {
    const std::vector<u32>* module{};
    // Binding i is buffers[i]; their contents are read back after the run.
    std::vector<std::vector<u32>*> buffers;
    // The push data, in words.
    std::vector<u32> push_data;
    u32 groups_x{1};
    // When set, every buffer gets a device address and `prepare` is called
    // with them (in buffer order) before the contents are copied in, so the
    // test can write the addresses into its tables. A device without buffer
    // device addresses skips the run.
    std::function<void(const std::vector<u64>& addresses)> prepare;
    // Bound after the buffers, in order, then the samplers.
    std::vector<ImageJob> images;
    std::vector<SamplerJob> samplers;
};

// False with `why` set when there is no device to run it on. A device that
// refuses the module or the pipeline is a failure (`why` says which step).
struct RunResult {
    bool ran{};
    bool skipped{};
    std::string why;
};
RunResult RunCompute(const ComputeJob& job);

// The device's shader capabilities as the pipeline cache would report them
// (float controls, 64-bit support, LDS barriers); the defaults when there
// is no device.
Shader::Profile DeviceProfile();

} // namespace spirv_testing
