/*
 * Turns one translated compute shader into a Vulkan compute pipeline. Its buffers, images and
 * samplers are flattened into a numbered binding list, which feeds either descriptor-heap mappings
 * with no layout objects, or a descriptor set layout and a pipeline layout. The pipeline is then
 * created in the constructor or handed to the compile pool. Image descriptor counts live in the
 * serialization data: a fresh build records them and a preload reads them back by position, so the
 * order in which images are visited must stay the same. The binding collector also serves the
 * graphics pipeline, one call per stage.
 */
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_particle_sort.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

namespace {

// Bytes of push data every compute layout declares.
constexpr u32 kPushDataBytes = sizeof(PushData);

// Gives an image one descriptor per mip level when its fallback mode is 1, else a single one. A T#
// with base level 2 and last level 5 yields 4. An inverted range yields 1, which keeps the
// subtraction from going below zero.
u32 ImageLevels(const Shader::ImageResource& image, const Shader::Info& info) {
    if (image.mip_fallback_mode != 1) {
        return 1;
    }
    const AmdGpu::Image sharp = image.GetSharp(info);
    return sharp.LastLevel() >= sharp.BaseLevel() ? sharp.LastLevel() - sharp.BaseLevel() + 1 : 1;
}

} // namespace

u32 CollectStageBindings(const Shader::Info& info, vk::ShaderStageFlags stages, u32 first,
                         std::vector<u32>& image_counts, size_t& image_index, bool preloading,
                         DescriptorBindings& out) {
    // Buffers come first, then images, then samplers. With first = 0, two buffers, images of 1 and
    // 4 descriptors and one sampler, the buffers take 0 and 1, the images 2 and 3, the sampler 7,
    // and 8 is returned.
    u32 binding = first;
    for (size_t i = 0; i < info.buffers.size(); ++i) {
        out.push_back({binding++, vk::DescriptorType::eStorageBuffer, 1, stages});
    }
    for (const Shader::ImageResource& image : info.images) {
        u32 count;
        // With too few stored counts a preload falls back to the T#, without appending, so the
        // graphics caller can still compare the stored size with image_index.
        if (preloading && image_index < image_counts.size()) {
            count = image_counts[image_index];
        } else {
            count = ImageLevels(image, info);
            if (!preloading) {
                image_counts.push_back(count);
            }
        }
        ++image_index;
        out.push_back({binding,
                       image.is_written ? vk::DescriptorType::eStorageImage
                                        : vk::DescriptorType::eSampledImage,
                       count, stages});
        // An image array reserves as many binding numbers as it has descriptors, which lets the
        // return value double as the descriptor total when first is 0.
        binding += count;
    }
    for (size_t i = 0; i < info.samplers.size(); ++i) {
        out.push_back({binding++, vk::DescriptorType::eSampler, 1, stages});
    }
    return binding;
}

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport& sdata, bool preloading)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, true}, key{key_} {
    stages[static_cast<size_t>(Shader::LogicalStage::Compute)] = &info;
    const std::string debug = GetDebugString();
    const vk::Device device = instance.GetDevice();

    // The particle-sort repair builds this pipeline from its own module,
    // destroyed once the pipeline exists (never deferred).
    struct Replacement {
        vk::Device device;
        vk::ShaderModule module;
        // Runs on every return from the constructor. For an ordinary shader the handle is still
        // null and nothing is destroyed; the caller's own module is not touched.
        ~Replacement() {
            if (module) {
                device.destroyShaderModule(module);
            }
        }
    } replacement{device, {}};
    if (UsesParticleSortRepair(info)) {
        replacement.module = CompileParticleSort(instance);
        module = replacement.module;
        LOG_INFO(Render_Vulkan, "Smoke sort synchronization enabled for {:#x}, preloading={}",
                 info.pgm_hash, preloading);
    }

    // If either test fails, no size is requested and the driver picks one.
    const bool wave64 = instance.GetVk13Features().subgroupSizeControl &&
                        instance.GetVk13Properties().maxSubgroupSize >= 64;
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{64};

    // The collector appends, so counts left from an earlier use would shift the later lookups. On
    // a preload they are the input and must survive.
    if (!preloading) {
        sdata.image_binding_counts.clear();
    }
    DescriptorBindings bindings;
    size_t image_index = 0;
    const u32 total =
        CollectStageBindings(info, vk::ShaderStageFlagBits::eCompute, 0, sdata.image_binding_counts,
                             image_index, preloading, bindings);

    if (instance.IsNativeBindings()) {
        BuildNativeMappings({bindings.data(), bindings.size()});
        // The subgroup struct is handed over as the mapping's chain; with no mapping it is used
        // alone, so the wave64 request is not lost.
        const void* chain = wave64 ? &subgroup : nullptr;
        const void* mapping = NativeMappingInfo(vk::ShaderStageFlagBits::eCompute, chain);
        const vk::PipelineShaderStageCreateInfo stage{
            {},      vk::ShaderStageFlagBits::eCompute,   module, "main",
            nullptr, mapping != nullptr ? mapping : chain};
        const vk::PipelineCreateFlags2CreateInfoKHR flags2{
            static_cast<vk::PipelineCreateFlags2KHR>(DescriptorHeapExt::kPipelineCreateFlag)};
        const vk::ComputePipelineCreateInfo create{{}, stage, {}, {}, 0, &flags2};
        auto [result, handle] = device.createComputePipeline(pipeline_cache, create);
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Failed to create descriptor heap compute pipeline: {}", ResultName(result));
        pipeline = handle;
        SetObjectName(device, pipeline, fmt::format("Compute Pipeline {}", debug));
        return;
    }

    // Checked before any layout is created, so the early return has nothing to undo.
    if (const std::string exceeded =
            DescriptorLimitsExceeded(instance.GetLimits(), {bindings.data(), bindings.size()});
        !exceeded.empty()) {
        LOG_ERROR(Render_Vulkan,
                  "Compute pipeline {} needs more descriptors than the device allows ({}): not "
                  "built, its dispatches are skipped",
                  debug, exceeded);
        return;
    }
    // A total equal to the device limit takes the ordinary set path: with a limit of 32, 31
    // descriptors are pushed and 32 are not.
    uses_push_descriptors = total < instance.GetPushDescriptorProperties().maxPushDescriptors;
    BuildPacketBindings({bindings.data(), bindings.size()});
    const vk::DescriptorSetLayoutCreateInfo set_info{
        uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                              : vk::DescriptorSetLayoutCreateFlags{},
        static_cast<u32>(bindings.size()), bindings.data()};
    auto [set_result, set_layout] = device.createDescriptorSetLayout(set_info);
    ASSERT_MSG(set_result == vk::Result::eSuccess,
               "Failed to create compute descriptor set layout: {}", ResultName(set_result));
    desc_layout = set_layout;

    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0, kPushDataBytes};
    const vk::PipelineLayoutCreateInfo layout_info{{}, desc_layout, push_range};
    auto [layout_result, layout] = device.createPipelineLayout(layout_info);
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create compute pipeline layout: {}", ResultName(layout_result));
    pipeline_layout = layout;
    SetObjectName(device, pipeline_layout, fmt::format("Compute PipelineLayout {}", debug));

    // The request carries wave64 as a flag because the subgroup struct dies with this call. target
    // points into this object, which must therefore stay at its address until the pool has written
    // the handle. The fields are all filled before Push.
    if (AsyncComputePipelinesEnabled() && !replacement.module) {
        deferred = std::make_unique<DeferredPipeline>();
        deferred->device = device;
        deferred->pipeline_cache = pipeline_cache;
        deferred->module = module;
        deferred->layout = pipeline_layout;
        deferred->wave64 = wave64;
        deferred->preload = preloading;
        deferred->name = fmt::format("Compute Pipeline {}", debug);
        deferred->target = &pipeline;
        PipelineCompilePool::Push(*deferred);
        return;
    }

    const vk::PipelineShaderStageCreateInfo stage{{},      vk::ShaderStageFlagBits::eCompute,
                                                  module,  "main",
                                                  nullptr, wave64 ? &subgroup : nullptr};
    const vk::ComputePipelineCreateInfo create{DiagPipelineCreateFlags(), stage, pipeline_layout};
    auto [result, handle] = device.createComputePipeline(pipeline_cache, create);
    if (result != vk::Result::eSuccess && preloading) {
        // A stored pipeline the driver refuses is dropped, as graphics ones
        // are; only a refusal in the frame stops.
        LOG_WARNING(Render_Vulkan,
                    "Cached compute pipeline {} refused by the driver ({}): left to compile at "
                    "play time",
                    debug, ResultName(result));
        return;
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create compute pipeline: {}",
               ResultName(result));
    pipeline = handle;
    SetObjectName(device, pipeline, fmt::format("Compute Pipeline {}", debug));
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
