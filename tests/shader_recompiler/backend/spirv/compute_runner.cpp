/*
 * Runs one compute shader on a Vulkan device and hands its results back through the caller's own
 * vectors. RunCompute copies the job's buffers and texels into host-visible memory, builds images,
 * views, samplers and a descriptor set, records uploads, the dispatch and readbacks into one
 * command buffer, waits, then copies the memory back. The objects of a call belong to a Run, whose
 * destructor cleans up on success and on each early return alike. DeviceProfile reads the same
 * process-wide device, so a module built for that profile matches the device it will run on.
 * LevelBytes fixes the texel layout that both copy directions follow.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <vulkan/vulkan.h>

#include "compute_runner.h"
#include "support/vk_device.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace spirv_testing {

namespace {

using vk_testing::Device;

// One device for the whole test process, with every feature it offers turned
// on (the modules declare Int8, Int16, Int64 and 8/16-bit storage access
// whatever they use); no validation layer.
Device& TheDevice() {
    // Never destroyed: the loader may be gone before static destructors run.
    static Device* device = new Device{vk_testing::DeviceOptions{.queue = VK_QUEUE_COMPUTE_BIT}};
    // Initialisation of a function-local static is thread-safe, so the first caller creates the
    // device and later ones share it. A failed creation is kept as well: callers have to test
    // `error` before using a handle.
    return *device;
}

// The Vulkan objects of one run, destroyed in reverse order.
struct Run : vk_testing::Work {
    using Work::Work;
    // images[i] belongs to job.images[i], and the barrier and copy code indexes it that way, so
    // one image is pushed per job entry and none is skipped.
    std::vector<VkImage> images;
    // Not parallel to `images`: an image bound per level adds one view for each level, so
    // ImageResources::first_view is needed to find an image's views.
    std::vector<VkImageView> views;
    std::vector<VkSampler> samplers;

    // Runs before the Work base is destroyed, so these handles go while the base's state still
    // exists. The idle wait comes first because Vulkan forbids destroying objects that pending
    // commands still use. Views go before the images they were made from.
    ~Run() {
        vkDeviceWaitIdle(dev.device);
        vk_testing::DestroyAll(dev.device, samplers, vkDestroySampler);
        vk_testing::DestroyAll(dev.device, views, vkDestroyImageView);
        vk_testing::DestroyAll(dev.device, images, vkDestroyImage);
    }
};

// Serialises whole runs. They share one device, and Vulkan requires that submissions to a queue be
// synchronised by the application.
std::mutex run_mutex;

// Vulkan has no image type for cubes or arrays: cube, cube array and 2D array views all sit on a
// layered 2D image, which is why they take the default branch.
VkImageType ImageTypeOf(VkImageViewType view) {
    switch (view) {
    case VK_IMAGE_VIEW_TYPE_1D:
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
        return VK_IMAGE_TYPE_1D;
    case VK_IMAGE_VIEW_TYPE_3D:
        return VK_IMAGE_TYPE_3D;
    default:
        return VK_IMAGE_TYPE_2D;
    }
}

// Halves the size once per level, rounding down, and never goes below 1. A width of 5 gives 5, 2,
// 1 for levels 0 to 2, and level 3, where the shift yields 0, is still 1. `level` has to stay
// below 32, the width of the shifted type.
u32 Mip(u32 size, u32 level) {
    return std::max(size >> level, 1U);
}

// The view, the barriers and the copy regions all take their aspect from here, so they agree.
// VK_FORMAT_D32_SFLOAT is the one format treated as depth; supporting another depth format means
// extending this test.
VkImageAspectFlags AspectOf(VkFormat format) {
    return format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// Writes each sample of a multisampled image from a buffer of texels
// (sample after sample, as raw floats or packed unorm bytes).
constexpr const char* kFillSamples = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std430) readonly buffer Texels { uint words[]; };
layout(set = 0, binding = 1) writeonly uniform image2DMS target;
layout(push_constant) uniform Push { uint width; uint samples; uint words_per_texel; };
void main() {
    const uvec3 id = gl_GlobalInvocationID;
    const uint base = ((id.y * width + id.x) * samples + id.z) * words_per_texel;
    const vec4 value = words_per_texel == 4
        ? uintBitsToFloat(uvec4(words[base], words[base + 1], words[base + 2], words[base + 3]))
        : unpackUnorm4x8(words[base]);
    imageStore(target, ivec2(id.xy), int(id.z), value);
}
)";

// Where the images' texels travel: one host-visible staging buffer per
// image, level after level.
struct ImageResources {
    // Indexed like job.images. The handles are borrowed from the Run that made the buffers.
    std::vector<VkBuffer> staging;
    // The host addresses of the `staging` buffers, written before the submit and read again after
    // it.
    std::vector<void*> mapped;
    // Index in Run::views of each image's first view. If image 0 is bound per level with 4 levels,
    // image 1 starts at 4.
    std::vector<u32> first_view;
};

} // namespace

// The depth of a 3D image shrinks with the level, while a layer count stays the same. For 8x8
// texels of 4 bytes with depth 6, level 1 takes 4*4*3*4 = 192 bytes as a 3D image but 4*4*6*4 =
// 384 as a 2D array. The product starts from a size_t so that it is not computed in 32 bits.
// Samples are not counted.
size_t LevelBytes(const ImageJob& image, u32 level) {
    const bool is_3d = image.view_type == VK_IMAGE_VIEW_TYPE_3D;
    const u32 height =
        image.view_type == VK_IMAGE_VIEW_TYPE_1D || image.view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY
            ? 1
            : Mip(image.height, level);
    return size_t{Mip(image.width, level)} * height *
           (is_3d ? Mip(image.depth, level) : image.depth) * image.texel_size;
}

// Copies what the device reported at creation, then makes one more query for the driver id and
// subgroup size. Without a device it returns the default profile rather than failing, so a caller
// can still build modules.
Shader::Profile DeviceProfile() {
    Shader::Profile profile{};
    Device& dev = TheDevice();
    if (!dev.error.empty()) {
        return profile;
    }
    const auto& fc = dev.float_controls;
    profile.support_float64 = dev.features.features.shaderFloat64;
    profile.max_shared_memory_size = dev.properties.limits.maxComputeSharedMemorySize;
    // Only full independence counts. A device that can set the 32-bit mode apart but ties the
    // 16-bit and 64-bit ones together is reported as not supporting separate behaviour.
    profile.support_separate_denorm_behavior =
        fc.denormBehaviorIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    profile.support_separate_rounding_mode =
        fc.roundingModeIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    profile.support_fp16_denorm_preserve = fc.shaderDenormPreserveFloat16;
    profile.support_fp32_denorm_preserve = fc.shaderDenormPreserveFloat32;
    profile.support_fp64_denorm_preserve = fc.shaderDenormPreserveFloat64;
    profile.support_fp16_denorm_flush = fc.shaderDenormFlushToZeroFloat16;
    profile.support_fp32_denorm_flush = fc.shaderDenormFlushToZeroFloat32;
    profile.support_fp64_denorm_flush = fc.shaderDenormFlushToZeroFloat64;
    profile.support_fp16_round_to_zero = fc.shaderRoundingModeRTZFloat16;
    profile.support_fp32_round_to_zero = fc.shaderRoundingModeRTZFloat32;
    profile.support_fp64_round_to_zero = fc.shaderRoundingModeRTZFloat64;
    profile.support_fp16_signed_zero_inf_nan = fc.shaderSignedZeroInfNanPreserveFloat16;
    profile.support_fp32_signed_zero_inf_nan = fc.shaderSignedZeroInfNanPreserveFloat32;
    profile.support_fp64_signed_zero_inf_nan = fc.shaderSignedZeroInfNanPreserveFloat64;
    profile.supports_buffer_int64_atomics = dev.features12.shaderBufferInt64Atomics;
    profile.supports_shared_int64_atomics = dev.features12.shaderSharedInt64Atomics;
    // The structures are chained properties -> subgroup -> driver, so a single call fills all
    // three. Each sType must be set, since the driver identifies chained structures by it.
    VkPhysicalDeviceDriverProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceSubgroupProperties subgroup{};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    subgroup.pNext = &driver;
    VkPhysicalDeviceProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(dev.physical, &properties);
    // The decision depends on both the driver and the subgroup size, so it has to follow the query
    // above.
    profile.needs_lds_barriers =
        Shader::NeedsLdsBarriers(static_cast<u32>(driver.driverID), subgroup.subgroupSize);
    profile.subgroup_size = subgroup.subgroupSize;
    return profile;
}

// Works in a strict order: create and fill the memory, describe it in a descriptor set, record,
// submit and wait, copy back. The caller's vectors are written only after a successful submit, so
// a failed run leaves their contents as they were, apart from what `prepare` wrote.
RunResult RunCompute(const ComputeJob& job) {
    RunResult result;
    Device& dev = TheDevice();
    if (!dev.error.empty()) {
        result.skipped = true;
        result.why = dev.error;
        return result;
    }
    // Declared before `run`, so it is released after it: the next run cannot start until this
    // one's objects are destroyed.
    std::scoped_lock lock{run_mutex};
    Run run{dev};
    // Returns with both `ran` and `skipped` false, which is how a caller tells a failure from a
    // missing device or feature. It returns a copy of `result`, so use it directly in a return
    // statement.
    const auto fail = [&](std::string why) {
        result.why = std::move(why);
        return result;
    };

    // The presence of the callback is the switch: it decides whether the feature is required,
    // whether buffers get the address usage flag, and whether addresses are queried.
    const bool addresses = static_cast<bool>(job.prepare);
    if (addresses && !dev.features12.bufferDeviceAddress) {
        result.skipped = true;
        result.why = "the Vulkan device has no buffer device addresses";
        return result;
    }
    std::vector<void*> mapped;
    // These are the first buffers made in this run. Later code takes run.buffers[i] to be
    // job.buffers[i], so no other buffer may be created before this loop.
    for (std::vector<u32>* data : job.buffers) {
        const auto made =
            run.MakeHostBuffer(data->size() * sizeof(u32),
                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                   (addresses ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0));
        if (!made.error.empty()) {
            return fail(made.error);
        }
        mapped.push_back(made.mapped);
    }
    if (addresses) {
        std::vector<u64> device_addresses;
        // At this point run.buffers holds just the job's buffers. Staging buffers come later, so
        // `prepare` never sees their addresses.
        for (VkBuffer buffer : run.buffers) {
            VkBufferDeviceAddressInfo address_info{};
            address_info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
            address_info.buffer = buffer;
            device_addresses.push_back(vkGetBufferDeviceAddress(dev.device, &address_info));
        }
        job.prepare(device_addresses);
    }
    // Sizes are read again here, after `prepare`. The callback may change words but must not
    // resize a vector, because the mapped memory was sized before it ran.
    for (size_t i = 0; i < job.buffers.size(); ++i) {
        std::memcpy(mapped[i], job.buffers[i]->data(), job.buffers[i]->size() * sizeof(u32));
    }

    ImageResources image_resources;
    for (const ImageJob& image : job.images) {
        const bool is_3d = image.view_type == VK_IMAGE_VIEW_TYPE_3D;
        const bool is_1d = ImageTypeOf(image.view_type) == VK_IMAGE_TYPE_1D;
        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        if (image.view_type == VK_IMAGE_VIEW_TYPE_CUBE ||
            image.view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) {
            // Vulkan allows a cube view only on an image created with this flag. `depth` then
            // counts faces, so it is 6 for a cube and a multiple of 6 for a cube array.
            image_info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
        }
        image_info.imageType = ImageTypeOf(image.view_type);
        image_info.format = image.format;
        // `depth` goes either into the extent or into the layer count below, never both. Vulkan
        // requires a height of 1 for 1D images and a depth of 1 for anything not 3D.
        image_info.extent = {image.width, is_1d ? 1 : image.height, is_3d ? image.depth : 1};
        image_info.mipLevels = image.levels;
        image_info.arrayLayers = is_3d ? 1 : image.depth;
        image_info.samples = static_cast<VkSampleCountFlagBits>(image.samples);
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Both transfer directions are requested because the texels of a single-sampled image are
        // uploaded and read back even when it is only sampled.
        image_info.usage =
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
            (image.storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT);
        if (image.samples > 1) {
            // The fill shader knows two texel layouts, four raw floats or one word of packed unorm
            // bytes, and writes a single 2D level. Anything else is refused here instead of being
            // filled wrongly.
            if (image.levels != 1 || image.view_type != VK_IMAGE_VIEW_TYPE_2D ||
                (image.format != VK_FORMAT_R8G8B8A8_UNORM &&
                 image.format != VK_FORMAT_R32G32B32A32_SFLOAT)) {
                return fail("a multisampled test image is 2D, of one level, RGBA8 or RGBA32F");
            }
            // The fill pass writes through a storage image descriptor, so the usage is needed even
            // if the tested shader only samples the image.
            image_info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        }
        VkImage vk_image;
        if (vkCreateImage(dev.device, &image_info, nullptr, &vk_image) != VK_SUCCESS) {
            return fail("vkCreateImage failed");
        }
        // Recorded before anything else can fail, so that the early returns below still destroy
        // it.
        run.images.push_back(vk_image);
        if (!run.BindImageMemory(vk_image)) {
            return fail("no image memory");
        }

        // These view types must cover exactly one layer. Arrays and cubes cover all layers of the
        // image.
        const bool single_layer = image.view_type == VK_IMAGE_VIEW_TYPE_1D ||
                                  image.view_type == VK_IMAGE_VIEW_TYPE_2D ||
                                  image.view_type == VK_IMAGE_VIEW_TYPE_3D;
        image_resources.first_view.push_back(static_cast<u32>(run.views.size()));
        const u32 num_views = image.per_level ? image.levels : 1;
        for (u32 v = 0; v < num_views; ++v) {
            VkImageViewCreateInfo view_info{};
            view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            view_info.image = vk_image;
            view_info.viewType = image.view_type;
            view_info.format = image.format;
            // With 3 levels bound per level, the views cover levels 0, 1 and 2 singly; otherwise
            // one view covers levels 0 to 2.
            view_info.subresourceRange = {AspectOf(image.format), image.per_level ? v : 0,
                                          image.per_level ? 1 : image.levels, 0,
                                          single_layer ? 1 : image_info.arrayLayers};
            VkImageView view;
            if (vkCreateImageView(dev.device, &view_info, nullptr, &view) != VK_SUCCESS) {
                return fail("vkCreateImageView failed");
            }
            run.views.push_back(view);
        }

        // `texels` must already have its full size: the sum of LevelBytes over the levels, or
        // width * height * samples * texel_size for a multisampled image. A 4x4 image of 4-byte
        // texels with 3 levels needs 64 + 16 + 4 = 84 bytes. The storage usage is for the fill
        // pass, which reads the buffer from a shader.
        const auto staging =
            run.MakeHostBuffer(image.texels->size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                                         VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        if (!staging.error.empty()) {
            return fail(staging.error);
        }
        std::memcpy(staging.mapped, image.texels->data(), image.texels->size());
        image_resources.staging.push_back(staging.buffer);
        image_resources.mapped.push_back(staging.mapped);
    }
    for (const SamplerJob& sampler : job.samplers) {
        VkSamplerCreateInfo sampler_info{};
        sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        sampler_info.magFilter = sampler.filter;
        sampler_info.minFilter = sampler.filter;
        sampler_info.mipmapMode = sampler.mipmap_mode;
        sampler_info.addressModeU = sampler.address_mode;
        sampler_info.addressModeV = sampler.address_mode;
        sampler_info.addressModeW = sampler.address_mode;
        sampler_info.compareEnable = sampler.compare;
        sampler_info.compareOp = sampler.compare_op;
        // Vulkan requires a maximum LOD of 0 with unnormalized coordinates. It also demands a
        // nearest mipmap mode, a clamping address mode for U and V and no comparison, which the
        // job itself has to respect.
        sampler_info.maxLod = sampler.unnormalized ? 0.0f : VK_LOD_CLAMP_NONE;
        sampler_info.unnormalizedCoordinates = sampler.unnormalized;
        VkSampler vk_sampler;
        if (vkCreateSampler(dev.device, &sampler_info, nullptr, &vk_sampler) != VK_SUCCESS) {
            return fail("vkCreateSampler failed");
        }
        run.samplers.push_back(vk_sampler);
    }

    // The layout is built in the order buffers, images, samplers. The first part has binding
    // number equal to index, which the descriptor writes below rely on.
    std::vector<VkDescriptorSetLayoutBinding> bindings(job.buffers.size());
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    // Images after the buffers (one binding number per element of an image
    // declared per level), then the samplers.
    std::vector<u32> image_bindings;
    // With 2 buffers, an image of 3 levels bound per level and then a plain image, the images get
    // bindings 2 and 5 and the samplers start at 6. Binding 2 is an array of 3 descriptors; 3 and
    // 4 are left unused. The tested module must number its bindings the same way.
    u32 next_binding = static_cast<u32>(bindings.size());
    for (const ImageJob& image : job.images) {
        const u32 count = image.per_level ? image.levels : 1;
        image_bindings.push_back(next_binding);
        bindings.push_back(
            {next_binding,
             image.storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
             count, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
        next_binding += count;
    }
    const u32 first_sampler_binding = next_binding;
    for (u32 i = 0; i < job.samplers.size(); ++i) {
        bindings.push_back({first_sampler_binding + i, VK_DESCRIPTOR_TYPE_SAMPLER, 1,
                            VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    const auto pipeline = run.MakeComputePipeline(
        *job.module, bindings, static_cast<u32>(job.push_data.size() * sizeof(u32)));
    if (!pipeline.error.empty()) {
        return fail(pipeline.error);
    }
    // The buffer count is taken from all bindings, so it is at least the number needed, and it is
    // kept above 0 because Vulkan rejects an empty pool size. The image and sampler counts are
    // fixed ceilings; a per-level image uses one descriptor for each level.
    const VkDescriptorSet set = run.MakeDescriptorSet(
        pipeline.set_layout, {
                                 {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                  std::max<u32>(1, static_cast<u32>(bindings.size()))},
                                 {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 64},
                                 {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 64},
                                 {VK_DESCRIPTOR_TYPE_SAMPLER, 16},
                             });
    // Sized up front because each write keeps a pointer to its element, which must not move before
    // vkUpdateDescriptorSets.
    std::vector<VkDescriptorBufferInfo> buffer_infos(job.buffers.size());
    std::vector<VkWriteDescriptorSet> writes(job.buffers.size());
    for (u32 i = 0; i < writes.size(); ++i) {
        buffer_infos[i] = {run.buffers[i], 0, VK_WHOLE_SIZE};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &buffer_infos[i];
    }
    std::vector<VkDescriptorImageInfo> image_infos;
    // The writes below point into this vector while it still grows. Reserving room for each view
    // and sampler prevents a reallocation that would leave those pointers dangling, so anything
    // more pushed here must be counted too.
    image_infos.reserve(run.views.size() + job.samplers.size());
    for (u32 i = 0; i < job.images.size(); ++i) {
        const ImageJob& image = job.images[i];
        const u32 count = image.per_level ? image.levels : 1;
        const size_t first = image_infos.size();
        for (u32 v = 0; v < count; ++v) {
            // The layout named here must be the one the image is in at the dispatch; the barriers
            // recorded below end in GENERAL for this reason.
            image_infos.push_back({VK_NULL_HANDLE, run.views[image_resources.first_view[i] + v],
                                   VK_IMAGE_LAYOUT_GENERAL});
        }
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = image_bindings[i];
        write.descriptorCount = count;
        write.descriptorType =
            image.storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        write.pImageInfo = &image_infos[first];
        writes.push_back(write);
    }
    for (u32 i = 0; i < job.samplers.size(); ++i) {
        // Only the sampler handle is read for this descriptor type; the view and the layout are
        // ignored.
        image_infos.push_back({run.samplers[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = first_sampler_binding + i;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        write.pImageInfo = &image_infos.back();
        writes.push_back(write);
    }
    vkUpdateDescriptorSets(dev.device, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);

    // The pass that writes the samples of multisampled images.
    vk_testing::Work::ComputePipeline fill;
    // Indexed like job.images. Entries of single-sampled images stay null and are never bound.
    std::vector<VkDescriptorSet> fill_sets(job.images.size());
    // The shader is compiled only when a job needs it, so other jobs do not pay for glslang.
    if (std::any_of(job.images.begin(), job.images.end(),
                    [](const ImageJob& image) { return image.samples > 1; })) {
        const auto words =
            Vulkan::CompileGlslToSpirv(kFillSamples, vk::ShaderStageFlagBits::eCompute, {});
        if (!words) {
            return fail("glslang refused the pass that fills multisampled images");
        }
        // The 12 is the push constant size in bytes: the three uints of the shader's Push block,
        // matching the `push` array recorded later.
        fill = run.MakeComputePipeline(
            *words,
            {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
             {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}},
            12);
        if (!fill.error.empty()) {
            return fail(fill.error + " for the multisample fill");
        }
        for (size_t i = 0; i < job.images.size(); ++i) {
            if (job.images[i].samples == 1) {
                continue;
            }
            fill_sets[i] =
                run.MakeDescriptorSet(fill.set_layout, {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
                                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}});
            const VkDescriptorBufferInfo texels{image_resources.staging[i], 0, VK_WHOLE_SIZE};
            // One view is enough: multisampled images were limited to one level, so the first view
            // covers the whole image whether or not it is bound per level.
            const VkDescriptorImageInfo target{
                VK_NULL_HANDLE, run.views[image_resources.first_view[i]], VK_IMAGE_LAYOUT_GENERAL};
            std::array<VkWriteDescriptorSet, 2> fill_writes{};
            for (VkWriteDescriptorSet& write : fill_writes) {
                write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                write.dstSet = fill_sets[i];
                write.descriptorCount = 1;
            }
            fill_writes[0].dstBinding = 0;
            fill_writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            fill_writes[0].pBufferInfo = &texels;
            fill_writes[1].dstBinding = 1;
            fill_writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            fill_writes[1].pImageInfo = &target;
            vkUpdateDescriptorSets(dev.device, 2, fill_writes.data(), 0, nullptr);
        }
    }

    const VkCommandBuffer cmd = run.BeginCommands();
    // Gives one region per level with all its layers, packed without gaps. Upload and readback
    // both use it, so the texels return in the layout they came in. For 4x4 texels of 4 bytes and
    // 3 levels the offsets are 0, 64 and 80. The row length stays 0, which Vulkan reads as tightly
    // packed.
    const auto copy_regions = [&](const ImageJob& image) {
        std::vector<VkBufferImageCopy> regions;
        VkDeviceSize offset = 0;
        const bool is_3d = image.view_type == VK_IMAGE_VIEW_TYPE_3D;
        const bool is_1d = ImageTypeOf(image.view_type) == VK_IMAGE_TYPE_1D;
        for (u32 level = 0; level < image.levels; ++level) {
            VkBufferImageCopy region{};
            region.bufferOffset = offset;
            region.imageSubresource = {AspectOf(image.format), level, 0, is_3d ? 1 : image.depth};
            region.imageExtent = {Mip(image.width, level), is_1d ? 1 : Mip(image.height, level),
                                  is_3d ? Mip(image.depth, level) : 1};
            regions.push_back(region);
            offset += LevelBytes(image, level);
        }
        return regions;
    };
    // Covers all levels and layers of one image, so an image is always in a single layout as a
    // whole. No queue family ownership is transferred.
    const auto image_barrier = [&](size_t index, VkImageLayout from, VkImageLayout to,
                                   VkAccessFlags src, VkAccessFlags dst,
                                   VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = src;
        barrier.dstAccessMask = dst;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = run.images[index];
        barrier.subresourceRange = {AspectOf(job.images[index].format), 0, VK_REMAINING_MIP_LEVELS,
                                    0, VK_REMAINING_ARRAY_LAYERS};
        vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    };
    for (size_t i = 0; i < job.images.size(); ++i) {
        if (job.images[i].samples > 1) {
            // Starting from UNDEFINED lets the driver discard old contents, which is fine as the
            // pass writes each sample.
            image_barrier(i, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                          VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            const ImageJob& image = job.images[i];
            // The last value picks the shader's path: a texel of 4 bytes gives 1 word and is
            // unpacked from unorm, one of 16 bytes gives 4 words read as floats.
            const std::array<u32, 3> push{image.width, image.samples, image.texel_size / 4};
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, fill.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, fill.layout, 0, 1,
                                    &fill_sets[i], 0, nullptr);
            vkCmdPushConstants(cmd, fill.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push),
                               push.data());
            // The local size is 1, so this is one invocation per sample, with z as the sample
            // number. At width 8 with 4 samples and 1 word per texel, sample 3 of texel (2, 1)
            // reads word ((1 * 8 + 2) * 4 + 3) * 1 = 43.
            vkCmdDispatch(cmd, image.width, image.height, image.samples);
            // The layout stays the same; the barrier is there so that the tested shader sees the
            // samples just written.
            image_barrier(i, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                          VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            continue;
        }
        const auto regions = copy_regions(job.images[i]);
        image_barrier(i, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkCmdCopyBufferToImage(cmd, image_resources.staging[i], run.images[i],
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               static_cast<u32>(regions.size()), regions.data());
        // Moves to the layout the descriptors name. Both shader reads and writes wait for the
        // copy, since a storage image may be used either way.
        image_barrier(i, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                      VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    }
    // Has to follow the upload loop: the fill pass binds its own pipeline and set at the same bind
    // point and would replace these.
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0,
                            nullptr);
    // Vulkan does not allow a push of size 0, so a job without push data records none.
    if (!job.push_data.empty()) {
        vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           static_cast<u32>(job.push_data.size() * sizeof(u32)),
                           job.push_data.data());
    }
    vkCmdDispatch(cmd, job.groups_x, 1, 1);
    // Waiting for completion does not by itself make shader writes visible to the host; this
    // barrier does so for the mapped storage buffers.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &barrier, 0, nullptr, 0, nullptr);
    // The copies overwrite the uploaded texels in the staging buffers, so after the submit
    // `mapped` holds the results. Sampled images make the trip as well and come back unchanged.
    for (size_t i = 0; i < job.images.size(); ++i) {
        if (job.images[i].samples > 1) {
            continue;
        }
        const auto regions = copy_regions(job.images[i]);
        image_barrier(i, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkCmdCopyImageToBuffer(cmd, run.images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               image_resources.staging[i], static_cast<u32>(regions.size()),
                               regions.data());
    }
    // The barrier after the dispatch covers compute writes only. The copies write in the transfer
    // stage and need their own before the host reads the staging buffers.
    if (!job.images.empty()) {
        VkMemoryBarrier readback{};
        readback.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        readback.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        readback.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &readback, 0, nullptr, 0, nullptr);
    }
    // Nothing in mapped memory may be read before this returns without an error.
    if (std::string failed = run.SubmitAndWait(cmd); !failed.empty()) {
        return fail(std::move(failed));
    }
    // Copies into the existing storage, so the vectors keep their sizes; words the shader did not
    // touch come back with their uploaded values.
    for (size_t i = 0; i < job.buffers.size(); ++i) {
        std::memcpy(job.buffers[i]->data(), mapped[i], job.buffers[i]->size() * sizeof(u32));
    }
    for (size_t i = 0; i < job.images.size(); ++i) {
        if (job.images[i].samples > 1) {
            continue;
        }
        std::memcpy(job.images[i].texels->data(), image_resources.mapped[i],
                    job.images[i].texels->size());
    }
    // Set last, so `ran` means that the results have reached the caller's vectors.
    result.ran = true;
    return result;
}

} // namespace spirv_testing
