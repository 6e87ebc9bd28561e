// The process-wide bindless tables: one descriptor set layout with a large
// sampled-image array and a sampler array (both update-after-bind and
// partially bound), one pool and three sets of it, which the GPU-direct and
// native draw paths use as a ring. Created once; a failure leaves bindless
// mode off for the rest of the process.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::Bindless {

inline constexpr u32 kImages = 32768;
inline constexpr u32 kSamplers = 4096;
inline constexpr u32 kSets = 3;

struct State {
    vk::DescriptorSetLayout layout;
    vk::DescriptorPool pool;
    std::array<vk::DescriptorSet, kSets> sets{};
    bool ready{};
};

// The state (zero until Init has succeeded). It lives as long as the
// process; its objects go with the device.
State& G();

// ORVANE_NATIVE_BINDLESS_VS begins with "1": vertex shaders read the tables
// too (read once).
bool VertexStageVisible();

// Whether a device with these features and limits can hold the tables
// (update-after-bind sampled images and samplers, partially bound, updated
// while pending, at the sizes above).
bool Supported(const vk::PhysicalDeviceVulkan12Features& features,
               const vk::PhysicalDeviceVulkan12Properties& properties);

// Creates the layout, the pool and the sets once per process; later calls
// return at once. Logs one Info line on success, one Error line on failure
// (a device without what Supported asks for fails before any creation,
// with ErrorFeatureNotPresent).
void Init(vk::PhysicalDevice physical, vk::Device device);

// One descriptor of a set of the tables' layout (or of a smaller table of
// the same bindings): sampled image `slot` of binding 0, sampler `slot` of
// binding 1.
void WriteImage(vk::Device device, vk::DescriptorSet set, u32 slot, vk::ImageView view,
                vk::ImageLayout layout);
void WriteSampler(vk::Device device, vk::DescriptorSet set, u32 slot, vk::Sampler sampler);

} // namespace Vulkan::Bindless
