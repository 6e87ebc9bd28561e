/*
 * Builds three descriptor sets over one layout, sampled images in binding 0 and samplers in
 * binding 1, and writes single descriptors into them. Init runs InitOnce a single time; that picks
 * the large update-after-bind table when Supported agrees, and otherwise hands SmallShape's counts
 * to CreateSmall if Requested is true. Both paths fill the State returned by G only after their
 * Vulkan objects exist, and set its ready flag last. The small table has no partially bound
 * elements, so ResetCopy has to fill each set before use. WriteImage and WriteSampler then replace
 * individual slots in either kind of table.
 */
#include "video_core/renderer_vulkan/device/vk_bindless.h"

#include <algorithm>
#include <mutex>

#include "common/logging/log.h"
#include "common/switches.h"

namespace Vulkan::Bindless {

// The first call allocates a default State, whose ready flag is false, and each later call returns
// that same object. The language runs this initialisation once even when first calls race, but
// access to the fields takes no lock here.
State& G() {
    // Never destroyed: at process exit the device may already be gone.
    static State* const state = new State;
    return *state;
}

bool VertexStageVisible() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_NATIVE_BINDLESS_VS"));
    return on;
}

bool Requested() {
    static const bool on =
        Common::Switch::Digit2(Common::Switch::Env("ORVANE_NATIVE_BINDLESS")) != 0;
    return on;
}

bool SmallBySwitch(const vk::PhysicalDeviceFeatures& features) {
    // In Vulkan this one feature bit governs dynamic indexing of sampler arrays as well as
    // sampled-image arrays, so no second test is needed for binding 1.
    return !features.shaderSampledImageArrayDynamicIndexing;
}

Shape SmallShape(const vk::PhysicalDeviceLimits& limits) {
    constexpr u32 kBlockImages = 16;
    constexpr u32 kBlockSamplers = 10;
    Shape shape{.small = true};
    // The smallest of the three values wins. With a per-stage limit of 96 and a per-set limit of
    // 320, the candidates are 64, 48 and 80, giving 48 images.
    shape.images = std::min({kSmallImagesMax, limits.maxPerStageDescriptorSampledImages / 2,
                             limits.maxDescriptorSetSampledImages / 4});
    shape.samplers = std::min({kSmallSamplersMax, limits.maxPerStageDescriptorSamplers / 2,
                               limits.maxDescriptorSetSamplers / 4});
    // Both counts drop to zero together, since a block needs images and samplers. A per-stage
    // limit of 16 samplers gives 8, below 10, so even 64 available images are given up and
    // CreateSmall then refuses the shape.
    if (shape.images < kBlockImages || shape.samplers < kBlockSamplers) {
        shape.images = 0;
        shape.samplers = 0;
    }
    return shape;
}

bool Supported(const vk::PhysicalDeviceVulkan12Features& features,
               const vk::PhysicalDeviceVulkan12Properties& properties) {
    // Vulkan has no separate update-after-bind feature for samplers; the sampled-image one covers
    // them. Per-set and per-stage limits are both tested because each binding is visible in full
    // to a single stage. A device offering 16384 images fails, as the sizes are never scaled down
    // here.
    return features.descriptorBindingSampledImageUpdateAfterBind &&
           features.descriptorBindingUpdateUnusedWhilePending &&
           features.descriptorBindingPartiallyBound &&
           properties.maxDescriptorSetUpdateAfterBindSampledImages >= kImages &&
           properties.maxDescriptorSetUpdateAfterBindSamplers >= kSamplers &&
           properties.maxPerStageDescriptorUpdateAfterBindSampledImages >= kImages &&
           properties.maxPerStageDescriptorUpdateAfterBindSamplers >= kSamplers;
}

namespace {

// Queries what the physical device offers, not what was enabled on the logical one, so device
// creation must already have enabled the features that Supported checks. Each failure path returns
// with ready still false.
void InitOnce(vk::PhysicalDevice physical, vk::Device device) {
    State& state = G();
    const auto features =
        physical.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan12Features>();
    const auto properties =
        physical
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceVulkan12Properties>();
    if (!Supported(features.get<vk::PhysicalDeviceVulkan12Features>(),
                   properties.get<vk::PhysicalDeviceVulkan12Properties>())) {
        if (Requested()) {
            // Elements the table has not handed out hold the null image
            // (the device has robustness2's null descriptors).
            CreateSmall(
                state, device,
                SmallShape(properties.get<vk::PhysicalDeviceProperties2>().properties.limits));
            // CreateSmall's result can be dropped: it logs its own failure and leaves ready false
            // in that case.
            return;
        }
        // Creating the layout would not be valid usage on this device.
        LOG_ERROR(Render_Vulkan, "NativeBindless: set layout failed ({})",
                  ResultName(vk::Result::eErrorFeatureNotPresent));
        return;
    }
    const vk::ShaderStageFlags stages =
        VertexStageVisible() ? vk::ShaderStageFlagBits::eFragment | vk::ShaderStageFlagBits::eVertex
                             : vk::ShaderStageFlags{vk::ShaderStageFlagBits::eFragment};
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, kImages, stages},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eSampler, kSamplers, stages},
    };
    const vk::DescriptorBindingFlags flag =
        vk::DescriptorBindingFlagBits::eUpdateAfterBind |
        vk::DescriptorBindingFlagBits::eUpdateUnusedWhilePending |
        vk::DescriptorBindingFlagBits::ePartiallyBound;
    // One entry per binding, in the order of the bindings array; a new binding needs its own entry
    // here.
    const std::array flags{flag, flag};
    const vk::DescriptorSetLayoutBindingFlagsCreateInfo flags_info{flags};
    // A layout with this flag can only be allocated from a pool created with the matching
    // eUpdateAfterBind flag, so the two must change together.
    const vk::DescriptorSetLayoutCreateInfo layout_info{
        vk::DescriptorSetLayoutCreateFlagBits::eUpdateAfterBindPool, bindings, &flags_info};
    auto [layout_result, layout] = device.createDescriptorSetLayout(layout_info);
    if (layout_result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "NativeBindless: set layout failed ({})",
                  ResultName(layout_result));
        return;
    }

    // Pool sizes count descriptors across all the sets: 32768 * 3 = 98304 images and 4096 * 3 =
    // 12288 samplers.
    const std::array sizes{
        vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, kImages * kSets},
        vk::DescriptorPoolSize{vk::DescriptorType::eSampler, kSamplers * kSets},
    };
    const vk::DescriptorPoolCreateInfo pool_info{vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
                                                 kSets, sizes};
    auto [pool_result, pool] = device.createDescriptorPool(pool_info);
    if (pool_result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "NativeBindless: pool failed ({})", ResultName(pool_result));
        device.destroyDescriptorSetLayout(layout);
        return;
    }

    // The length of this list sets how many sets are allocated, and that many handles are written
    // to sets. It must therefore stay equal to kSets.
    const std::array layouts{layout, layout, layout};
    std::array<vk::DescriptorSet, kSets> sets{};
    const vk::DescriptorSetAllocateInfo alloc_info{pool, layouts};
    const vk::Result sets_result = device.allocateDescriptorSets(&alloc_info, sets.data());
    if (sets_result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "NativeBindless: sets failed ({})", ResultName(sets_result));
        // Destroying a pool frees whatever was allocated from it, so the sets need no release of
        // their own.
        device.destroyDescriptorPool(pool);
        device.destroyDescriptorSetLayout(layout);
        return;
    }
    // The shape is left at its defaults, which already describe the large table, with small false.
    // That makes ResetCopy and DestroySmall do nothing on it.
    state.layout = layout;
    state.pool = pool;
    state.sets = sets;
    state.ready = true;
    LOG_INFO(Render_Vulkan, "NativeBindless: {} sets of {} images / {} samplers", kSets, kImages,
             kSamplers);
}

} // namespace

void Init(vk::PhysicalDevice physical, vk::Device device) {
    static std::once_flag once;
    // InitOnce returns normally on failure too, so the flag is spent and a later call neither
    // retries nor looks at its arguments. Concurrent callers wait here until the first has
    // finished.
    std::call_once(once, InitOnce, physical, device);
}

// The shape must have small set, because ResetCopy would otherwise skip the initial writes. The
// default view stays the caller's: DestroySmall does not destroy it, and it must live as long as
// elements refer to it.
bool CreateSmall(State& state, vk::Device device, const Shape& shape, vk::ImageView default_view,
                 vk::ImageLayout default_layout, vk::ShaderStageFlags stages) {
    if (shape.images == 0 || shape.samplers == 0 || shape.images > kSmallImagesMax ||
        shape.samplers > kSmallSamplersMax) {
        LOG_ERROR(Render_Vulkan, "NativeBindless: set layout failed ({})",
                  ResultName(vk::Result::eErrorFeatureNotPresent));
        return false;
    }
    if (!stages) {
        stages = VertexStageVisible()
                     ? vk::ShaderStageFlagBits::eFragment | vk::ShaderStageFlagBits::eVertex
                     : vk::ShaderStageFlags{vk::ShaderStageFlagBits::eFragment};
    }
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, shape.images, stages},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eSampler, shape.samplers, stages},
    };
    // Without update-after-bind flags on the layout and the pool, these descriptors count against
    // the ordinary limits, the ones SmallShape divides.
    auto [layout_result, layout] =
        device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{{}, bindings});
    if (layout_result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "NativeBindless: set layout failed ({})",
                  ResultName(layout_result));
        return false;
    }
    const std::array sizes{
        vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, shape.images * kSets},
        vk::DescriptorPoolSize{vk::DescriptorType::eSampler, shape.samplers * kSets},
    };
    auto [pool_result, pool] =
        device.createDescriptorPool(vk::DescriptorPoolCreateInfo{{}, kSets, sizes});
    if (pool_result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "NativeBindless: pool failed ({})", ResultName(pool_result));
        device.destroyDescriptorSetLayout(layout);
        return false;
    }
    const std::array layouts{layout, layout, layout};
    std::array<vk::DescriptorSet, kSets> sets{};
    const vk::DescriptorSetAllocateInfo alloc_info{pool, layouts};
    const vk::Result sets_result = device.allocateDescriptorSets(&alloc_info, sets.data());
    // Starting from the allocation result lets one check below cover both steps. The sampler is
    // created only if the sets were allocated, and as it is the last object made, the failure
    // branch never has one to destroy.
    vk::Result sampler_result = sets_result;
    vk::Sampler sampler;
    if (sets_result == vk::Result::eSuccess) {
        const auto made = device.createSampler(vk::SamplerCreateInfo{});
        sampler_result = made.result;
        sampler = made.value;
    }
    if (sampler_result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "NativeBindless: sets failed ({})", ResultName(sampler_result));
        device.destroyDescriptorPool(pool);
        device.destroyDescriptorSetLayout(layout);
        return false;
    }
    state.layout = layout;
    state.pool = pool;
    state.sets = sets;
    state.shape = shape;
    state.default_view = default_view;
    state.default_layout = default_layout;
    state.default_sampler = sampler;
    // ResetCopy reads the sets, shape and defaults from state, so this loop must follow the
    // assignments above and come before ready is set.
    for (u32 copy = 0; copy < kSets; ++copy) {
        ResetCopy(device, state, copy);
    }
    state.ready = true;
    LOG_INFO(Render_Vulkan,
             "NativeBindless: {} sets of {} images / {} samplers (small table, no descriptor "
             "indexing)",
             kSets, shape.images, shape.samplers);
    return true;
}

void ResetCopy(vk::Device device, const State& state, u32 copy) {
    if (!state.shape.small || copy >= kSets) {
        return;
    }
    // The arrays are filled to the maximum size, while the writes below take only the first
    // shape.images and shape.samplers entries. The std::min there keeps a larger count from
    // reading past them.
    std::array<vk::DescriptorImageInfo, kSmallImagesMax> images;
    images.fill(vk::DescriptorImageInfo{VK_NULL_HANDLE, state.default_view, state.default_layout});
    std::array<vk::DescriptorImageInfo, kSmallSamplersMax> samplers;
    samplers.fill(vk::DescriptorImageInfo{state.default_sampler, VK_NULL_HANDLE,
                                          vk::ImageLayout::eUndefined});
    const std::array writes{
        vk::WriteDescriptorSet{state.sets[copy], 0, 0,
                               std::min(state.shape.images, kSmallImagesMax),
                               vk::DescriptorType::eSampledImage, images.data()},
        vk::WriteDescriptorSet{state.sets[copy], 1, 0,
                               std::min(state.shape.samplers, kSmallSamplersMax),
                               vk::DescriptorType::eSampler, samplers.data()},
    };
    device.updateDescriptorSets(writes, {});
}

// No set may still be in use by the GPU when this runs. Resetting the state clears small and
// ready, so a second call returns at once.
void DestroySmall(vk::Device device, State& state) {
    if (!state.shape.small) {
        return;
    }
    device.destroySampler(state.default_sampler);
    device.destroyDescriptorPool(state.pool);
    device.destroyDescriptorSetLayout(state.layout);
    state = State{};
}

// The slot is not checked here and must be below the image count of the set's layout. The sampler
// field is ignored for this descriptor type.
void WriteImage(vk::Device device, vk::DescriptorSet set, u32 slot, vk::ImageView view,
                vk::ImageLayout layout) {
    const vk::DescriptorImageInfo info{VK_NULL_HANDLE, view, layout};
    const vk::WriteDescriptorSet write{set, 0, slot, 1, vk::DescriptorType::eSampledImage, &info};
    device.updateDescriptorSets(write, {});
}

void WriteSampler(vk::Device device, vk::DescriptorSet set, u32 slot, vk::Sampler sampler) {
    // For a plain sampler descriptor Vulkan reads only the sampler field, so the null view and
    // undefined layout are placeholders.
    const vk::DescriptorImageInfo info{sampler, VK_NULL_HANDLE, vk::ImageLayout::eUndefined};
    const vk::WriteDescriptorSet write{set, 1, slot, 1, vk::DescriptorType::eSampler, &info};
    device.updateDescriptorSets(write, {});
}

} // namespace Vulkan::Bindless
