// The process-wide bindless tables: one descriptor set layout with a large
// sampled-image array and a sampler array (both update-after-bind and
// partially bound), one pool and three sets of it, which the GPU-direct and
// native draw paths use as a ring. Created once; a failure leaves bindless
// mode off for the rest of the process.
//
// A device without descriptor indexing gets the small table instead when
// ORVANE_NATIVE_BINDLESS asks for bindless mode: the same two bindings with
// fixed counts within the device's per-stage limits (at most 64 images and
// 16 samplers), no update-after-bind and nothing partially bound, indexed
// by the slot where the device indexes image and sampler arrays
// dynamically (a core feature) and chosen by switch in the shaders
// elsewhere. Every element of the three sets holds a valid descriptor from
// creation on (the null image and a default sampler), and a copy is written
// only while no command buffer being recorded or pending has it bound (the
// bindless table's small mode moves to a fresh copy first).
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan::Bindless {

inline constexpr u32 kImages = 32768;
inline constexpr u32 kSamplers = 4096;
inline constexpr u32 kSets = 3;

// The small table's bounds.
inline constexpr u32 kSmallImagesMax = 64;
inline constexpr u32 kSmallSamplersMax = 16;

// The counts of the two bindings and whether the sets are the small kind.
struct Shape {
    u32 images = kImages;
    u32 samplers = kSamplers;
    bool small = false;
};

struct State {
    vk::DescriptorSetLayout layout;
    vk::DescriptorPool pool;
    std::array<vk::DescriptorSet, kSets> sets{};
    Shape shape{};
    // The small table's defaults: the view every image element holds until
    // a slot is handed out (null: the null descriptor) and an owned sampler.
    vk::ImageView default_view;
    vk::ImageLayout default_layout = vk::ImageLayout::eShaderReadOnlyOptimal;
    vk::Sampler default_sampler;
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

// Whether the shaders choose the small table's elements by switch (their
// image operations run in one case per element, with constant indices): a
// device that cannot index image and sampler arrays dynamically.
bool SmallBySwitch(const vk::PhysicalDeviceFeatures& features);

// ORVANE_NATIVE_BINDLESS begins with "1" or "2" (read once): bindless mode
// is asked for, as the small table on a device without what Supported asks.
bool Requested();

// The small table's counts on a device with these limits: at most 64 images
// and 16 samplers, half the per-stage limits and a quarter of the per-set
// ones (the variant's own set shares them). Zero images when the device
// cannot hold one block of a draw (16 images, 10 samplers).
Shape SmallShape(const vk::PhysicalDeviceLimits& limits);

// Creates the layout, the pool and the sets once per process; later calls
// return at once. Logs one Info line on success, one Error line on failure
// (a device without what Supported asks for fails before any creation,
// with ErrorFeatureNotPresent, unless Requested: then the small table).
void Init(vk::PhysicalDevice physical, vk::Device device);

// The small table of `shape` into `state` (layout without update-after-bind,
// three sets, every element written: `default_view` in `default_layout` for
// the images, an owned default sampler), visible to `stages` (none: the
// fragment stage, and the vertex stage as VertexStageVisible says). Logs
// one Info line, or one Error line and leaves `state` as it was.
bool CreateSmall(State& state, vk::Device device, const Shape& shape,
                 vk::ImageView default_view = {},
                 vk::ImageLayout default_layout = vk::ImageLayout::eShaderReadOnlyOptimal,
                 vk::ShaderStageFlags stages = {});
// Writes every element of set `copy` back to the defaults (the small table
// does it when a copy becomes current again).
void ResetCopy(vk::Device device, const State& state, u32 copy);
// Destroys what CreateSmall made (tests; the process's table lives on).
void DestroySmall(vk::Device device, State& state);

// One descriptor of a set of the tables' layout (or of a smaller table of
// the same bindings): sampled image `slot` of binding 0, sampler `slot` of
// binding 1.
void WriteImage(vk::Device device, vk::DescriptorSet set, u32 slot, vk::ImageView view,
                vk::ImageLayout layout);
void WriteSampler(vk::Device device, vk::DescriptorSet set, u32 slot, vk::Sampler sampler);

} // namespace Vulkan::Bindless
