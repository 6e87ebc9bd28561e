/*
 * Renders one job offscreen with Vulkan and brings its pixels back to host memory. Render takes
 * the shared device and a lock, and DrawJob then builds the whole draw from nothing: target
 * images, buffers, shader stages, layouts, pipeline, textures and descriptors. It records the
 * commands, submits them, waits, and copies the mapped readback buffers into Image values, whose
 * accessors decode single texels. A Draw object owns what is created on the way, so an early
 * return cleans up as a finished draw does. A missing device or device feature is reported as
 * skipped with a reason, other trouble as a reason alone.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "support/vk_render.h"

namespace vk_testing {

namespace {

// One device for the process, every feature it offers turned on
// (tessellation, geometry, 8/16/64-bit types, ...), the validation layer on
// when it is installed; a device without dynamic rendering is no device.
struct RenderDevice : Device {
    // The feature check runs only when the base constructor left no error, so the first reason
    // found is the one reported. Render turns a non-empty error into a skipped result.
    RenderDevice() : Device{DeviceOptions{.queue = VK_QUEUE_GRAPHICS_BIT, .validation = true}} {
        if (error.empty() && !features13.dynamicRendering) {
            error = "the Vulkan device has no dynamic rendering";
        }
    }
};

// The first call builds the device, and the language makes that happen once even when several
// threads arrive together. A device that failed to set up is kept as well, so its error stays
// readable and set-up is not tried again.
RenderDevice& TheDevice() {
    // Never destroyed: the loader may be gone before static destructors run.
    static RenderDevice* device = new RenderDevice;
    return *device;
}

// Bytes per texel in a target's readback buffer. The 4 also covers both depth formats, since only
// the 32-bit depth aspect of a depth-stencil target is copied out. DrawJob checks the formats
// first, so no unsupported one gets this far.
uint32_t TexelSize(VkFormat format) {
    return format == VK_FORMAT_R32G32B32A32_SFLOAT ? 16 : 4;
}

// Views and barriers of a depth-stencil target need both aspects named together. Any format other
// than the two depth ones counts as colour.
VkImageAspectFlags AspectOf(VkFormat format) {
    if (format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    }
    return format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// The aspect a target is read back from (the depth of a depth-stencil one).
VkImageAspectFlags ReadbackAspectOf(VkFormat format) {
    // A copy from an image to a buffer may name only one aspect, so the combined mask from
    // AspectOf would be invalid there.
    if (format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    }
    return AspectOf(format);
}

// Unlike TexelSize, this is also the check for supported texture formats: 0 means unsupported, and
// DrawJob refuses the job on it. A format added here needs a matching aspect from AspectOf.
uint32_t TextureTexelSize(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return 16;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_D32_SFLOAT:
        return 4;
    default:
        return 0;
    }
}

// The Vulkan objects of one draw, destroyed in reverse order.
struct Draw : Work {
    using Work::Work;
    // The base class is constructed before the members, so its dev can already be read here.
    VkDevice device = dev.device;
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    std::vector<VkSampler> samplers;
    VkPipelineLayout pipeline_layout{};
    VkPipeline pipeline{};
    VkDescriptorPool pool{};

    // Waits first because a return after a failed submission could leave the device still using
    // these objects. Vulkan ignores null handles in its destroy calls, so a draw that stopped
    // halfway is handled too. Views go before the images they refer to, and the base destructor
    // runs only after this body.
    ~Draw() {
        vkDeviceWaitIdle(device);
        vkDestroyDescriptorPool(device, pool, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        DestroyAll(device, samplers, vkDestroySampler);
        DestroyAll(device, views, vkDestroyImageView);
        DestroyAll(device, images, vkDestroyImage);
    }

    // A host-visible buffer holding `data`; its mapping, or null.
    void* HostBuffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* data, VkBuffer* out) {
        // The method has the same name as the base's struct, hence the qualified type. On failure
        // `out` is left unwritten and the error text is dropped, so callers supply their own
        // message. Null `data` leaves the contents unset, which suits buffers that are filled
        // later or by the device.
        const Work::HostBuffer made = MakeHostBuffer(size, usage);
        if (!made.error.empty()) {
            return nullptr;
        }
        if (data != nullptr && size != 0) {
            std::memcpy(made.mapped, data, size);
        }
        *out = made.buffer;
        return made.mapped;
    }
};

// Held by Render for a whole draw, so draws from several threads run one after another on the
// shared device. DrawJob does not take it itself.
std::mutex draw_mutex;

// Moves a single-level, single-layer image from one layout to another and orders the accesses
// around the move. It serves the render targets; textures build their own barriers because they
// may have more levels and layers. Passing an undefined old layout lets the driver discard the
// contents.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                  VkImageLayout to, VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                  VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Runs the job from start to end, with the caller holding draw_mutex. The job is const, yet the
// vectors its `buffers` point to are overwritten with what the shaders left there. On failure
// `why` is set and no pixels are returned.
RenderResult DrawJob(const Device& dev, const RenderJob& job) {
    RenderResult result;
    // Returns a copy of the result as it stands, so a `skipped` flag set just before the call is
    // kept.
    const auto fail = [&](std::string why) {
        result.why = std::move(why);
        return result;
    };
    if (job.vertex.empty() || job.fragment.empty()) {
        return fail("a draw needs a vertex and a fragment stage");
    }
    if (job.depth != VK_FORMAT_UNDEFINED && job.depth != VK_FORMAT_D32_SFLOAT &&
        job.depth != VK_FORMAT_D32_SFLOAT_S8_UINT) {
        return fail("unsupported depth target format");
    }
    // The two sides differ exactly when one stage is given without the other. Having both or
    // neither passes.
    if (job.tess_control.empty() != job.tess_eval.empty()) {
        return fail("tessellation needs both its control and its evaluation stage");
    }
    for (VkFormat format : job.targets) {
        if (format != VK_FORMAT_R8G8B8A8_UNORM && format != VK_FORMAT_R32G32B32A32_SFLOAT) {
            return fail("unsupported colour target format");
        }
    }
    // Owns the Vulkan objects from here on. Each return below destroys it before the caller
    // continues, which is what lets Render collect validation messages about destruction as well.
    Draw draw{dev};

    // Colour targets, then the depth target, and the buffers they are
    // copied to.
    std::vector<VkFormat> formats = job.targets;
    // The depth target goes last. Later code relies on this: an index below job.targets.size()
    // means colour, and the last attachment is the depth one.
    if (job.depth != VK_FORMAT_UNDEFINED) {
        formats.push_back(job.depth);
    }
    // These three run parallel to `formats`. draw.images cannot take the place of `images`
    // throughout, as it also collects the texture images later.
    std::vector<VkImage> images;
    std::vector<VkBuffer> readback(formats.size());
    std::vector<void*> readback_mapped(formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        const VkImageAspectFlags aspect = AspectOf(formats[i]);
        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = formats[i];
        image_info.extent = {job.width, job.height, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = 1;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        image_info.usage =
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
            (aspect == VK_IMAGE_ASPECT_COLOR_BIT ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                                                 : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
        image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VkImage image;
        if (vkCreateImage(dev.device, &image_info, nullptr, &image) != VK_SUCCESS) {
            return fail("vkCreateImage failed");
        }
        // Handed to the draw before the next call that can fail, so the destructor finds it on an
        // early return.
        draw.images.push_back(image);
        images.push_back(image);
        if (!draw.BindImageMemory(image)) {
            return fail("vkAllocateMemory failed for a colour target");
        }
        VkImageViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = formats[i];
        view_info.subresourceRange = {aspect, 0, 1, 0, 1};
        VkImageView view;
        if (vkCreateImageView(dev.device, &view_info, nullptr, &view) != VK_SUCCESS) {
            return fail("vkCreateImageView failed");
        }
        draw.views.push_back(view);
        // Widening the first factor makes the whole product 64-bit. A 64 by 32 target of four
        // floats per texel needs 64 * 32 * 16 = 32768 bytes.
        const VkDeviceSize bytes = VkDeviceSize{job.width} * job.height * TexelSize(formats[i]);
        readback_mapped[i] =
            draw.HostBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, &readback[i]);
        if (readback_mapped[i] == nullptr) {
            return fail("no host-visible memory");
        }
    }

    VkBuffer vertex_buffer{};
    // With no vertex data the second test is not evaluated and the handle stays null. The
    // recording code checks that handle before binding.
    if (!job.vertex_data.empty() &&
        draw.HostBuffer(job.vertex_data.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                        job.vertex_data.data(), &vertex_buffer) == nullptr) {
        return fail("no host-visible memory");
    }
    VkBuffer index_buffer{};
    VkBuffer indirect_buffer{};
    void* indirect_mapped = nullptr;
    // Indices are uploaded only together with indirect data, because the direct draw below is not
    // indexed. A job with index data alone draws without it.
    if (!job.indirect_data.empty()) {
        if (!dev.features12.drawIndirectCount) {
            // Set before fail copies the result, so the caller can tell a device that lacks the
            // feature from a draw that went wrong.
            result.skipped = true;
            return fail("the Vulkan device has no indirect draw counts");
        }
        indirect_mapped =
            draw.HostBuffer(job.indirect_data.size(), VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
                            job.indirect_data.data(), &indirect_buffer);
        if (indirect_mapped == nullptr ||
            draw.HostBuffer(job.index_data.size() * sizeof(uint32_t),
                            VK_BUFFER_USAGE_INDEX_BUFFER_BIT, job.index_data.data(),
                            &index_buffer) == nullptr) {
            return fail("no host-visible memory");
        }
    }
    // Giving a `prepare` callback is what switches the storage buffers to device addresses. The
    // usage flag, the address query and the delayed upload all follow from this one value.
    const bool addresses = static_cast<bool>(job.prepare);
    if (addresses && !dev.features12.bufferDeviceAddress) {
        result.skipped = true;
        return fail("the Vulkan device has no buffer device addresses");
    }
    std::vector<VkBuffer> storage(job.buffers.size());
    std::vector<void*> storage_mapped(job.buffers.size());
    std::vector<uint64_t> storage_addresses(job.buffers.size());
    for (size_t i = 0; i < job.buffers.size(); ++i) {
        // With addresses in use, the contents are not uploaded yet, since `prepare` may still
        // change them. Otherwise they are copied at once.
        storage_mapped[i] =
            draw.HostBuffer(job.buffers[i]->size() * sizeof(uint32_t),
                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                (addresses ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0),
                            addresses ? nullptr : job.buffers[i]->data(), &storage[i]);
        if (storage_mapped[i] == nullptr) {
            return fail("no host-visible memory");
        }
        if (addresses) {
            VkBufferDeviceAddressInfo address_info{};
            address_info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
            address_info.buffer = storage[i];
            storage_addresses[i] = vkGetBufferDeviceAddress(dev.device, &address_info);
        }
    }
    // The callback receives the address of each buffer, in the order of job.buffers, and can write
    // those addresses into the contents before they are uploaded. It must not resize the vectors:
    // the device buffers were already created with the earlier sizes, and both this copy and the
    // final one use the current size.
    if (addresses) {
        job.prepare(storage_addresses);
        for (size_t i = 0; i < job.buffers.size(); ++i) {
            std::memcpy(storage_mapped[i], job.buffers[i]->data(),
                        job.buffers[i]->size() * sizeof(uint32_t));
        }
    }

    // Stages.
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    // Listed in pipeline order, with empty stages passed over. Every shader given must name its
    // entry point "main".
    const std::pair<const std::vector<uint32_t>*, VkShaderStageFlagBits> stage_words[] = {
        {&job.vertex, VK_SHADER_STAGE_VERTEX_BIT},
        {&job.tess_control, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT},
        {&job.tess_eval, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT},
        {&job.geometry, VK_SHADER_STAGE_GEOMETRY_BIT},
        {&job.fragment, VK_SHADER_STAGE_FRAGMENT_BIT},
    };
    // Collects the stages really present. It must be complete before add_binding is first called,
    // because each layout binding copies it, and the push constant range and the push command use
    // the same mask.
    VkShaderStageFlags stage_mask = 0;
    for (const auto& [words, stage] : stage_words) {
        if (words->empty()) {
            continue;
        }
        VkPipelineShaderStageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage = stage;
        info.pName = "main";
        info.module = draw.MakeModule(*words);
        if (info.module == VK_NULL_HANDLE) {
            return fail("vkCreateShaderModule failed");
        }
        stages.push_back(info);
        stage_mask |= stage;
    }

    // Layout: storage buffers at set 0, then the textures and samplers at
    // theirs, and push data, for every stage.
    std::map<uint32_t, std::map<uint32_t, VkDescriptorSetLayoutBinding>> sets;
    // Merges descriptors that share a set and binding into one array, large enough for the highest
    // element seen. Elements 0 and 3 of one binding give max(1, 3 + 1) = 4 descriptors. The first
    // caller fixes the type, and a later one with another type gets false.
    const auto add_binding = [&](uint32_t set, uint32_t binding, uint32_t element,
                                 VkDescriptorType type) {
        const auto it = sets[set]
                            .try_emplace(binding, VkDescriptorSetLayoutBinding{binding, type, 0,
                                                                               stage_mask, nullptr})
                            .first;
        it->second.descriptorCount = std::max(it->second.descriptorCount, element + 1);
        return it->second.descriptorType == type;
    };
    // The result can be ignored here: these are the first bindings added and each has its own
    // number, so no type can clash. Textures and samplers in set 0 must use bindings past the last
    // buffer.
    for (uint32_t i = 0; i < job.buffers.size(); ++i) {
        add_binding(0, i, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    }
    for (const Texture& texture : job.textures) {
        if (!add_binding(texture.set, texture.binding, texture.element,
                         VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)) {
            return fail("a texture's binding holds other descriptors");
        }
    }
    for (const Sampler& sampler : job.samplers) {
        if (!add_binding(sampler.set, sampler.binding, sampler.element,
                         VK_DESCRIPTOR_TYPE_SAMPLER)) {
            return fail("a sampler's binding holds other descriptors");
        }
    }
    // The map is ordered, so its last key is the highest set in use. Sets 0 and 2 give a count of
    // 3, as a pipeline layout is indexed by set number.
    const uint32_t num_sets = sets.empty() ? 0 : sets.rbegin()->first + 1;
    std::map<VkDescriptorType, uint32_t> type_counts;
    for (uint32_t set = 0; set < num_sets; ++set) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        // Indexing the map creates an entry for a set nobody used. It then gets a layout with no
        // bindings, which keeps the later sets at their right positions.
        for (const auto& [number, binding] : sets[set]) {
            bindings.push_back(binding);
            type_counts[binding.descriptorType] += binding.descriptorCount;
        }
        VkDescriptorSetLayoutCreateInfo set_info{};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        set_info.bindingCount = static_cast<uint32_t>(bindings.size());
        set_info.pBindings = bindings.data();
        VkDescriptorSetLayout layout{};
        vkCreateDescriptorSetLayout(dev.device, &set_info, nullptr, &layout);
        draw.set_layouts.push_back(layout);
    }
    // Covers all the push data from offset 0. Vulkan does not allow a range of size zero, so
    // without push data the range count below is 0 and this struct is not read.
    const VkPushConstantRange push_range{
        stage_mask, 0, static_cast<uint32_t>(job.push_data.size() * sizeof(uint32_t))};
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = num_sets;
    layout_info.pSetLayouts = draw.set_layouts.data();
    layout_info.pushConstantRangeCount = job.push_data.empty() ? 0 : 1;
    layout_info.pPushConstantRanges = &push_range;
    vkCreatePipelineLayout(dev.device, &layout_info, nullptr, &draw.pipeline_layout);

    // Fixed functions.
    const VkVertexInputBindingDescription vertex_binding{0, job.stride,
                                                         VK_VERTEX_INPUT_RATE_VERTEX};
    std::vector<VkVertexInputAttributeDescription> attributes;
    for (const VertexAttribute& attribute : job.attributes) {
        attributes.push_back({attribute.location, 0, attribute.format, attribute.offset});
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // Without vertex data the vertex input stays empty and job.attributes has no effect. The
    // vertex shader then has to work from built-in values, buffers or push data.
    if (!job.vertex_data.empty()) {
        vertex_input.vertexBindingDescriptionCount = 1;
        vertex_input.pVertexBindingDescriptions = &vertex_binding;
        vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
        vertex_input.pVertexAttributeDescriptions = attributes.data();
    }
    VkPipelineInputAssemblyStateCreateInfo input_assembly{};
    input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    input_assembly.topology = job.topology;
    // Passed to the pipeline only when there are tessellation stages. In that case Vulkan requires
    // job.topology to be a patch list.
    VkPipelineTessellationStateCreateInfo tessellation{};
    tessellation.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
    tessellation.patchControlPoints = job.patch_control_points;
    VkViewport viewport = job.viewport;
    // A width of zero means the job set no viewport, so the whole target is used with the full
    // depth range from 0 to 1.
    if (viewport.width == 0.0f) {
        viewport = {0.0f, 0.0f, float(job.width), float(job.height), 0.0f, 1.0f};
    }
    const VkRect2D scissor{{0, 0}, {job.width, job.height}};
    VkPipelineViewportStateCreateInfo viewport_state{};
    viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // The zeroed state leaves blending off, so fragment outputs replace what is in the target. The
    // write mask has to be set, as a zero mask would discard every channel.
    std::vector<VkPipelineColorBlendAttachmentState> blend(job.targets.size());
    for (auto& attachment : blend) {
        attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                    VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    }
    VkPipelineDepthStencilStateCreateInfo depth_state{};
    depth_state.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // Vulkan writes depth only while the depth test is enabled, so the test is on with a
    // comparison that passes each time. Where fragments overlap, the last one drawn leaves its
    // depth, not the nearest.
    depth_state.depthTestEnable = VK_TRUE;
    depth_state.depthWriteEnable = VK_TRUE;
    depth_state.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    if (job.stencil.enable) {
        depth_state.stencilTestEnable = VK_TRUE;
        // Front and back faces share one state with full 8-bit masks and reference 0. The depth
        // comparison cannot fail, so the outcome depends on the stencil comparison alone: `pass`
        // is applied when it succeeds, and the value is kept when it does not.
        depth_state.front = {VK_STENCIL_OP_KEEP,
                             job.stencil.pass,
                             VK_STENCIL_OP_KEEP,
                             job.stencil.compare,
                             0xFF,
                             0xFF,
                             0};
        depth_state.back = depth_state.front;
    }
    // Used only when job.dynamic_cull_stencil is set. The pipeline's fixed values for these five
    // states are then ignored, and the job's record callback must set the ones its draw needs,
    // since the built-in commands below set none.
    const std::array<VkDynamicState, 5> dynamic_states = {
        VK_DYNAMIC_STATE_CULL_MODE, VK_DYNAMIC_STATE_FRONT_FACE, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK};
    VkPipelineDynamicStateCreateInfo dynamic_info{};
    dynamic_info.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic_info.dynamicStateCount = static_cast<uint32_t>(dynamic_states.size());
    dynamic_info.pDynamicStates = dynamic_states.data();
    VkPipelineColorBlendStateCreateInfo blend_state{};
    blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend_state.attachmentCount = static_cast<uint32_t>(blend.size());
    blend_state.pAttachments = blend.data();
    // Stands in for a render pass object, chained through pNext. The formats must agree with the
    // attachments given to vkCmdBeginRendering later, so both are derived from job.targets and
    // job.depth.
    VkPipelineRenderingCreateInfo rendering_info{};
    rendering_info.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering_info.colorAttachmentCount = static_cast<uint32_t>(job.targets.size());
    rendering_info.pColorAttachmentFormats = job.targets.data();
    rendering_info.depthAttachmentFormat = job.depth;
    if (job.depth == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        rendering_info.stencilAttachmentFormat = job.depth;
    }
    VkGraphicsPipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipeline_info.pNext = &rendering_info;
    pipeline_info.stageCount = static_cast<uint32_t>(stages.size());
    pipeline_info.pStages = stages.data();
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &input_assembly;
    pipeline_info.pTessellationState = job.tess_control.empty() ? nullptr : &tessellation;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pDepthStencilState = job.depth != VK_FORMAT_UNDEFINED ? &depth_state : nullptr;
    pipeline_info.pColorBlendState = &blend_state;
    pipeline_info.pDynamicState = job.dynamic_cull_stencil ? &dynamic_info : nullptr;
    pipeline_info.layout = draw.pipeline_layout;
    if (vkCreateGraphicsPipelines(dev.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                  &draw.pipeline) != VK_SUCCESS) {
        return fail("vkCreateGraphicsPipelines failed");
    }

    // Textures: each uploaded from a staging buffer, level by level.
    std::vector<VkImage> texture_images;
    std::vector<VkBuffer> texture_staging;
    std::vector<VkImageView> texture_views;
    for (const Texture& texture : job.textures) {
        const uint32_t texel_size = TextureTexelSize(texture.format);
        if (texel_size == 0 || (texture.view_type != VK_IMAGE_VIEW_TYPE_2D &&
                                texture.view_type != VK_IMAGE_VIEW_TYPE_2D_ARRAY)) {
            return fail("unsupported texture format or view");
        }
        // The texels must hold the levels one after another, largest first, each with its layers
        // back to back and no padding. A 4 by 2 texture with three levels, one layer and 4-byte
        // texels has 8 + 2 + 1 = 11 texels, or 44 bytes. The max keeps a side from shrinking to 0.
        size_t bytes = 0;
        for (uint32_t level = 0; level < texture.levels; ++level) {
            bytes += size_t{std::max(texture.width >> level, 1U)} *
                     std::max(texture.height >> level, 1U) * texture.layers * texel_size;
        }
        if (texture.texels.size() != bytes) {
            return fail("a texture's texels do not fill its levels");
        }
        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = texture.format;
        image_info.extent = {texture.width, texture.height, 1};
        image_info.mipLevels = texture.levels;
        image_info.arrayLayers = texture.layers;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VkImage image;
        if (vkCreateImage(dev.device, &image_info, nullptr, &image) != VK_SUCCESS) {
            return fail("vkCreateImage failed for a texture");
        }
        draw.images.push_back(image);
        texture_images.push_back(image);
        if (!draw.BindImageMemory(image)) {
            return fail("vkAllocateMemory failed for a texture");
        }
        VkImageViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view_info.image = image;
        view_info.viewType = texture.view_type;
        view_info.format = texture.format;
        view_info.subresourceRange = {AspectOf(texture.format), 0, texture.levels, 0,
                                      texture.layers};
        VkImageView view;
        if (vkCreateImageView(dev.device, &view_info, nullptr, &view) != VK_SUCCESS) {
            return fail("vkCreateImageView failed for a texture");
        }
        draw.views.push_back(view);
        // Kept apart from draw.views, which begins with the views of the render targets. This way
        // index i is the view of job.textures[i].
        texture_views.push_back(view);
        VkBuffer staging{};
        if (draw.HostBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, texture.texels.data(),
                            &staging) == nullptr) {
            return fail("no host-visible memory");
        }
        texture_staging.push_back(staging);
    }
    for (const Sampler& sampler : job.samplers) {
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
        // Leaves the level of detail unclamped at the top. The zero from the initializer would
        // restrict sampling to the first level.
        sampler_info.maxLod = VK_LOD_CLAMP_NONE;
        VkSampler vk_sampler;
        if (vkCreateSampler(dev.device, &sampler_info, nullptr, &vk_sampler) != VK_SUCCESS) {
            return fail("vkCreateSampler failed");
        }
        draw.samplers.push_back(vk_sampler);
    }

    // Descriptors.
    std::vector<VkDescriptorSet> descriptor_sets(num_sets);
    if (num_sets != 0) {
        // One pool holds just what this draw needs. type_counts was summed from the same bindings
        // as the layouts, so the sets allocated below fit in it.
        std::vector<VkDescriptorPoolSize> pool_sizes;
        for (const auto& [type, count] : type_counts) {
            pool_sizes.push_back({type, std::max(count, 1U)});
        }
        VkDescriptorPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pool_info.maxSets = num_sets;
        pool_info.poolSizeCount = static_cast<uint32_t>(pool_sizes.size());
        pool_info.pPoolSizes = pool_sizes.data();
        vkCreateDescriptorPool(dev.device, &pool_info, nullptr, &draw.pool);
        VkDescriptorSetAllocateInfo set_alloc{};
        set_alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        set_alloc.descriptorPool = draw.pool;
        set_alloc.descriptorSetCount = num_sets;
        set_alloc.pSetLayouts = draw.set_layouts.data();
        vkAllocateDescriptorSets(dev.device, &set_alloc, descriptor_sets.data());
        // Both info vectors get their final size before any pointer into them is taken. The writes
        // keep those pointers until vkUpdateDescriptorSets, so growing the vectors in between
        // would leave them dangling. Texture entries come first, sampler entries after them.
        std::vector<VkDescriptorBufferInfo> infos(storage.size());
        std::vector<VkDescriptorImageInfo> image_infos(job.textures.size() + job.samplers.size());
        std::vector<VkWriteDescriptorSet> writes;
        // Appends a write for one descriptor and returns it so that the caller can attach the
        // matching info pointer. The reference is good only until the next call, because `writes`
        // may move its elements as it grows.
        const auto write = [&](uint32_t set, uint32_t binding, uint32_t element,
                               VkDescriptorType type) -> VkWriteDescriptorSet& {
            VkWriteDescriptorSet& w = writes.emplace_back();
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = descriptor_sets[set];
            w.dstBinding = binding;
            w.dstArrayElement = element;
            w.descriptorCount = 1;
            w.descriptorType = type;
            return w;
        };
        for (uint32_t i = 0; i < storage.size(); ++i) {
            infos[i] = {storage[i], 0, VK_WHOLE_SIZE};
            write(0, i, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER).pBufferInfo = &infos[i];
        }
        for (size_t i = 0; i < job.textures.size(); ++i) {
            const Texture& texture = job.textures[i];
            image_infos[i] = {VK_NULL_HANDLE, texture_views[i],
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            write(texture.set, texture.binding, texture.element, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)
                .pImageInfo = &image_infos[i];
        }
        for (size_t i = 0; i < job.samplers.size(); ++i) {
            const Sampler& sampler = job.samplers[i];
            VkDescriptorImageInfo& info = image_infos[job.textures.size() + i];
            info = {draw.samplers[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
            write(sampler.set, sampler.binding, sampler.element, VK_DESCRIPTOR_TYPE_SAMPLER)
                .pImageInfo = &info;
        }
        vkUpdateDescriptorSets(dev.device, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                               nullptr);
    }

    // Commands.
    const VkCommandBuffer cmd = draw.BeginCommands();
    // The uploads are recorded before rendering begins, as copies and these layout changes are not
    // allowed inside it.
    for (size_t i = 0; i < job.textures.size(); ++i) {
        const Texture& texture = job.textures[i];
        const VkImageAspectFlags aspect = AspectOf(texture.format);
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = texture_images[i];
        barrier.subresourceRange = {aspect, 0, texture.levels, 0, texture.layers};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             0, 0, nullptr, 0, nullptr, 1, &barrier);
        std::vector<VkBufferImageCopy> regions;
        // Walks the levels in the same order and sizes as the byte count checked earlier. For the
        // 4 by 2 texture with three levels and 4-byte texels, the levels start at 0, 32 and 40. A
        // region's zero row length means tightly packed rows.
        VkDeviceSize offset = 0;
        for (uint32_t level = 0; level < texture.levels; ++level) {
            const uint32_t width = std::max(texture.width >> level, 1U);
            const uint32_t height = std::max(texture.height >> level, 1U);
            VkBufferImageCopy region{};
            region.bufferOffset = offset;
            region.imageSubresource = {aspect, level, 0, texture.layers};
            region.imageExtent = {width, height, 1};
            regions.push_back(region);
            offset +=
                VkDeviceSize{width} * height * texture.layers * TextureTexelSize(texture.format);
        }
        vkCmdCopyBufferToImage(cmd, texture_staging[i], texture_images[i],
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               static_cast<uint32_t>(regions.size()), regions.data());
        // The image and its range stay as set above, so only the accesses and layouts change. The
        // new layout must be the one written into the texture's descriptor.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                                 VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                             0, 0, nullptr, 0, nullptr, 1, &barrier);
    }
    // Depth and stencil are accessed in the two fragment test stages, colour in the output stage.
    // One mask for all of them lets the barriers before and after rendering treat each target
    // alike.
    constexpr VkPipelineStageFlags attachment_stages =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
        VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    constexpr VkAccessFlags attachment_writes =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    std::vector<VkRenderingAttachmentInfo> attachments(formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        const bool colour = i < job.targets.size();
        // The choice is stored in the attachment below and read again after rendering as the old
        // layout of the readback barrier, so the two cannot drift apart.
        const VkImageLayout layout = colour ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                     : formats[i] == VK_FORMAT_D32_SFLOAT_S8_UINT
                                         ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                         : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        // The old contents can be thrown away, since each target is cleared on load.
        ImageBarrier(cmd, images[i], AspectOf(formats[i]), VK_IMAGE_LAYOUT_UNDEFINED, layout,
                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, attachment_stages,
                     colour ? VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT
                            : VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        attachments[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        // The target views were the first ones added to draw.views, in the order of `formats`, so
        // the index matches even after texture views were appended.
        attachments[i].imageView = draw.views[i];
        attachments[i].imageLayout = layout;
        attachments[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachments[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        if (colour) {
            // Every colour target gets the same clear value, four floats from job.clear. A stencil
            // aspect starts at 0.
            std::memcpy(attachments[i].clearValue.color.float32, job.clear.data(),
                        sizeof(float) * 4);
        } else {
            attachments[i].clearValue.depthStencil = {job.clear_depth, 0};
        }
    }
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = scissor;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = static_cast<uint32_t>(job.targets.size());
    rendering.pColorAttachments = attachments.data();
    if (job.depth != VK_FORMAT_UNDEFINED) {
        // The depth target was added last. For a depth-stencil format the same entry also serves
        // as the stencil attachment, as one view covers both aspects.
        rendering.pDepthAttachment = &attachments.back();
    }
    if (job.depth == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        rendering.pStencilAttachment = &attachments.back();
    }
    vkCmdBeginRendering(cmd, &rendering);
    // A job with its own callback records everything between begin and end of rendering. Nothing
    // is bound for it beforehand, not even the pipeline, and the descriptor sets are not among the
    // handles it gets. Buffer handles are null for data the job did not supply.
    if (job.record) {
        job.record(cmd, {dev.instance, dev.device, draw.pipeline, draw.pipeline_layout,
                         vertex_buffer, index_buffer, indirect_buffer});
    } else {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.pipeline);
        if (num_sets != 0) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, draw.pipeline_layout, 0,
                                    num_sets, descriptor_sets.data(), 0, nullptr);
        }
        if (!job.push_data.empty()) {
            // The stage mask and size repeat those of the range in the pipeline layout, as Vulkan
            // requires the push to name every stage that the range covers.
            vkCmdPushConstants(cmd, draw.pipeline_layout, stage_mask, 0, push_range.size,
                               job.push_data.data());
        }
        if (vertex_buffer != VK_NULL_HANDLE) {
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(cmd, 0, 1, &vertex_buffer, &offset);
        }
        // Commands and draw count come from the same buffer at two offsets, and the device draws
        // the smaller of that count and job.max_draws. The stride of 20 bytes is the size of one
        // indexed indirect command, five 32-bit fields.
        if (indirect_buffer != VK_NULL_HANDLE) {
            vkCmdBindIndexBuffer(cmd, index_buffer, 0, VK_INDEX_TYPE_UINT32);
            vkCmdDrawIndexedIndirectCount(cmd, indirect_buffer, job.indirect_offset,
                                          indirect_buffer, job.count_offset, job.max_draws, 20);
        } else {
            vkCmdDraw(cmd, job.vertex_count, 1, 0, 0);
        }
    }
    vkCmdEndRendering(cmd);
    // Waits for the attachment writes, then makes each target a copy source. The barrier covers
    // all aspects of the image, while the copy takes only the one that is read back.
    for (size_t i = 0; i < formats.size(); ++i) {
        ImageBarrier(cmd, images[i], AspectOf(formats[i]), attachments[i].imageLayout,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, attachment_stages, attachment_writes,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {ReadbackAspectOf(formats[i]), 0, 0, 1};
        copy.imageExtent = {job.width, job.height, 1};
        vkCmdCopyImageToBuffer(cmd, images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback[i], 1,
                               &copy);
    }
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    // Makes two kinds of writes visible to the host: the target copies just recorded and what
    // shaders stored in the storage buffers. Without it, the mapped memory might not show them
    // even after the wait.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    // Runs after recording but before submission. The device reads the indirect buffer only when
    // the commands execute, so changes made here through the mapping decide what is drawn. Jobs
    // without indirect data do not get this call.
    if (job.after_record && indirect_mapped != nullptr) {
        job.after_record(static_cast<uint8_t*>(indirect_mapped));
    }
    // An empty string means success. The mapped buffers may be read only past this point, once the
    // device has finished with them.
    if (std::string failed = draw.SubmitAndWait(cmd); !failed.empty()) {
        return fail(std::move(failed));
    }
    // Follows the order of `formats`, so result.targets lines up with job.targets and the last
    // image becomes result.depth when the job has a depth target. Without one, result.depth keeps
    // its initial value.
    for (size_t i = 0; i < formats.size(); ++i) {
        Image image{formats[i], job.width, job.height, {}};
        image.bytes.resize(size_t{job.width} * job.height * TexelSize(formats[i]));
        std::memcpy(image.bytes.data(), readback_mapped[i], image.bytes.size());
        if (i < job.targets.size()) {
            result.targets.push_back(std::move(image));
        } else {
            result.depth = std::move(image);
        }
    }
    // Every buffer is copied back, whether or not a shader wrote to it, over the contents the job
    // supplied.
    for (size_t i = 0; i < job.buffers.size(); ++i) {
        std::memcpy(job.buffers[i]->data(), storage_mapped[i],
                    job.buffers[i]->size() * sizeof(uint32_t));
    }
    return result;
}

} // namespace

// Rows are packed without padding, so with a width of 64 the texel at x 3, y 2 starts at (2 * 64 +
// 3) * 4 = 524. The coordinates must lie inside the image, which must have 4-byte texels. Red is
// the first byte in memory, so it is the low byte of the value on a little-endian host.
uint32_t Image::Rgba8(uint32_t x, uint32_t y) const {
    uint32_t pixel = 0;
    std::memcpy(&pixel, bytes.data() + (size_t{y} * width + x) * 4, 4);
    return pixel;
}

// Same 4-byte layout as Rgba8, with the bits read as a float. That holds for a depth-stencil
// target too, because its readback contains depth only.
float Image::Depth(uint32_t x, uint32_t y) const {
    float depth = 0.0f;
    std::memcpy(&depth, bytes.data() + (size_t{y} * width + x) * 4, 4);
    return depth;
}

// For targets with four floats per texel, hence the step of 16 bytes. In an image 4 wide, the
// texel at x 1, y 1 starts at (4 + 1) * 16 = 80.
std::array<float, 4> Image::Float4(uint32_t x, uint32_t y) const {
    std::array<float, 4> pixel{};
    std::memcpy(pixel.data(), bytes.data() + (size_t{y} * width + x) * 16, 16);
    return pixel;
}

// Entry point for a draw. A device that could not be set up gives a skipped result carrying its
// error, and no Vulkan call is made for the job.
RenderResult Render(const RenderJob& job) {
    Device& dev = TheDevice();
    if (!dev.error.empty()) {
        RenderResult result;
        result.skipped = true;
        result.why = dev.error;
        return result;
    }
    std::scoped_lock lock{draw_mutex};
    // Drops messages left from earlier work, so that those taken after the draw belong to it. The
    // lock spans both calls, which keeps another thread's draw from mixing in its own.
    dev.TakeMessages();
    RenderResult result = DrawJob(dev, job);
    // The draw's objects are gone here, so their destruction was checked too.
    if (const std::string messages = dev.TakeMessages(); !messages.empty()) {
        // Added on a new line after an earlier reason, or on its own if there was none. A draw
        // that ran to the end can therefore return its images together with a non-empty `why`,
        // which callers should check even when pixels are present.
        result.why += (result.why.empty() ? "" : "\n") + ("validation layer: " + messages);
    }
    return result;
}

// Creates the shared device if no draw has done so yet, so the first call can be slow.
bool ValidationEnabled() {
    return TheDevice().validation;
}

} // namespace vk_testing
