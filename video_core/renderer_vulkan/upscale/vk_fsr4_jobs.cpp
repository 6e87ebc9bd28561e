// The FSR 4 back end's working half: the resource table (owned buffers and
// images, images and buffers lent for one frame), the three frame slots
// with their descriptor pools and constant-ring regions, the job list, and
// the recording of a frame's jobs with their transitions, descriptor writes
// and barriers; the optional GPU timing report.
#include <cstdio>
#include <cstring>

#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_context.h"

// Serves the operation table that the upscaling library calls and the C entry points with which a
// renderer opens and retires frames, all working on one Context reached through the table.
// ffxFsr4VkBeginFrame opens a free slot; the library then registers resources, stages constants
// and schedules jobs, and OpExecuteJobs records them and closes the slot. The slot stays busy
// until ffxFsr4VkRetireFrame learns that its serial has completed, because the GPU may still read
// its descriptor sets and constants. Resources are named by their index in one table, which
// OpUnregisterResources compacts. A lent image needs its state set before it is registered.
#define VKD VULKAN_HPP_DEFAULT_DISPATCHER

namespace Vulkan::Fsr4Backend {

namespace {

// One row of the map that FormatOfCode searches. A code without a row becomes VK_FORMAT_UNDEFINED,
// which both creation and registration of images refuse.
struct Fsr4FormatCode {
    uint32_t code;
    VkFormat format;
};
// Owned images are created with sampled and storage usage together, so a format added here must
// support both with optimal tiling.
constexpr Fsr4FormatCode kFsr4Formats[] = {
    {3, VK_FORMAT_R32G32B32A32_SFLOAT},
    {4, VK_FORMAT_R16G16B16A16_SFLOAT},
    {7, VK_FORMAT_R8_UINT},
    {8, VK_FORMAT_R32_UINT},
    {10, VK_FORMAT_R8G8B8A8_UNORM},
    {16, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {18, VK_FORMAT_R16G16_SFLOAT},
    {19, VK_FORMAT_R16G16_UINT},
    {21, VK_FORMAT_R16_SFLOAT},
    {25, VK_FORMAT_R8_UNORM},
    {28, VK_FORMAT_R32_SFLOAT},
};

// One mip level and one layer, shared by views, barriers and clears. An image with more of either
// would be covered only in part.
constexpr VkImageSubresourceRange kFsr4Colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// The sign is tested before the cast, since -1, the index of an absent resource, would turn into
// 4,294,967,295. A record below the count can still be Empty after OpDestroyResource, so a caller
// that needs a buffer or an image must test the kind as well.
bool InTable(const Context& ctx, int32_t index) {
    return index >= 0 && static_cast<uint32_t>(index) < ctx.resource_count;
}

// Frees what the back end owns and clears the record; a lent record is merely cleared, as its
// handles belong to the caller. Nothing here waits for the GPU, so it must have finished with the
// objects beforehand.
void DestroyResource(Context& ctx, Resource& r) {
    if (!r.external) {
        // The view goes before its image, and the memory after the objects bound to it. The null
        // checks let this also clean up a record whose creation stopped half-way.
        if (r.view != VK_NULL_HANDLE) {
            VKD.vkDestroyImageView(ctx.device, r.view, ctx.allocator);
        }
        if (r.image != VK_NULL_HANDLE) {
            VKD.vkDestroyImage(ctx.device, r.image, ctx.allocator);
        }
        if (r.buffer != VK_NULL_HANDLE) {
            VKD.vkDestroyBuffer(ctx.device, r.buffer, ctx.allocator);
        }
        if (r.memory != VK_NULL_HANDLE) {
            VKD.vkFreeMemory(ctx.device, r.memory, ctx.allocator);
        }
    }
    r = {};
}

// Also accepts a half-made upload. A copy already recorded from this buffer must have completed,
// which ffxFsr4VkRetireFrame judges by the serial.
void DestroyStaging(Context& ctx, Staging& s) {
    if (s.buffer != VK_NULL_HANDLE) {
        VKD.vkDestroyBuffer(ctx.device, s.buffer, ctx.allocator);
    }
    if (s.memory != VK_NULL_HANDLE) {
        VKD.vkFreeMemory(ctx.device, s.memory, ctx.allocator);
    }
    s = {};
}

// A buffer with memory of `flags`; false undoes what it made.
bool MakeBuffer(Context& ctx, uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags flags,
                VkBuffer& buffer, VkDeviceMemory& memory, uint64_t& allocation) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VKD.vkCreateBuffer(ctx.device, &info, ctx.allocator, &buffer) != VK_SUCCESS) {
        buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req{};
    VKD.vkGetBufferMemoryRequirements(ctx.device, buffer, &req);
    // The result is -1 when no memory type fits. The cast below makes that a huge index, but the
    // sign test stands first in the condition, so no allocation is then attempted.
    const int32_t type = FindMemoryType(ctx, req.memoryTypeBits, flags);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<uint32_t>(type);
    if (type < 0 ||
        VKD.vkAllocateMemory(ctx.device, &alloc, ctx.allocator, &memory) != VK_SUCCESS) {
        // Both handles end up null on failure, so a caller can still pass its record to a destroy
        // function without freeing anything twice.
        VKD.vkDestroyBuffer(ctx.device, buffer, ctx.allocator);
        buffer = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        return false;
    }
    if (VKD.vkBindBufferMemory(ctx.device, buffer, memory, 0) != VK_SUCCESS) {
        VKD.vkDestroyBuffer(ctx.device, buffer, ctx.allocator);
        VKD.vkFreeMemory(ctx.device, memory, ctx.allocator);
        buffer = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
        return false;
    }
    // The driver's size, which may be larger than the requested one; OpMemoryUsage adds up these
    // values.
    allocation = req.size;
    return true;
}

// Orders work and changes the layout within one queue family, with no ownership transfer. The old
// layout must be the image's real one, or UNDEFINED, which allows the driver to discard the
// contents.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                  VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src,
                  VkPipelineStageFlags dst) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = kFsr4Colour;
    VKD.vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// A global barrier, so it covers memory without naming a buffer or image. It cannot change a
// layout; that takes ImageBarrier.
void MemoryBarrier(VkCommandBuffer cmd, VkAccessFlags src_access, VkAccessFlags dst_access,
                   VkPipelineStageFlags src, VkPipelineStageFlags dst) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    VKD.vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &b, 0, nullptr, 0, nullptr);
}

constexpr VkAccessFlags kShaderRW = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
constexpr VkAccessFlags kTransferRW = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
constexpr VkPipelineStageFlags kJobStages =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;

// A buffer job (copy or clear) waits for the dispatches and transfers
// before it, and what follows waits for its writes: the jobs of a frame are
// in the order the library scheduled them, and on a GPU nothing else orders
// a transfer after a dispatch or another transfer.
void BeforeBufferJob(VkCommandBuffer cmd) {
    // Only writes are listed as source accesses: earlier reads need no more than execution order,
    // which the stage masks already give.
    MemoryBarrier(cmd, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, kTransferRW,
                  kJobStages, VK_PIPELINE_STAGE_TRANSFER_BIT);
}
void AfterBufferJob(VkCommandBuffer cmd) {
    MemoryBarrier(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, kShaderRW | kTransferRW,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, kJobStages);
}

// --- operation-table entries -------------------------------------------------------

int32_t OpMemoryUsage(FfxFsr4Table* table, FfxFsr4MemoryUsage* out) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || out == nullptr) {
        return kFfxNullPointer;
    }
    uint64_t bytes = ctx->ring_allocation;
    for (uint32_t i = 0; i < ctx->resource_count; ++i) {
        if (!ctx->resources[i].external) {
            bytes += ctx->resources[i].allocation_size;
        }
    }
    for (uint32_t i = 0; i < ctx->staging_count; ++i) {
        bytes += ctx->stagings[i].allocation_size;
    }
    *out = {bytes, 0};
    return kFfxOk;
}

// Fills the record just past the end of the table and raises resource_count only as the last step,
// so a failed creation leaves the earlier indices alone and the returned index at -1. A buffer's
// initial data waits in a staging buffer until RecordJobs copies it in the next executed frame.
int32_t OpCreateResource(FfxFsr4Table* table, const FfxFsr4ResourceDesc* desc, uint32_t,
                         int32_t* index) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || desc == nullptr || index == nullptr) {
        return kFfxNullPointer;
    }
    *index = -1;
    if (ctx->resource_count >= kResources) {
        return kFfxOutOfRange;
    }
    Resource& r = ctx->resources[ctx->resource_count];
    r = {};
    if (desc->type == 0) {
        uint64_t size = desc->size;
        // Without a size the buffer gets four bytes per unit of width: width 100 gives 400 bytes,
        // width 0 gives 4. That fallback is refused together with initial data, because the memcpy
        // below would then read a length the caller never stated.
        if (size == 0) {
            if (desc->initial_data != nullptr) {
                return kFfxBadSize;
            }
            size = desc->width != 0 ? uint64_t{desc->width} * 4 : 4;
        }
        // Tested before the buffer is made, so a full staging table leaves nothing to undo.
        if (desc->initial_data != nullptr && ctx->staging_count >= kStagings) {
            return kFfxOutOfRange;
        }
        if (!MakeBuffer(*ctx, size,
                        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, r.buffer, r.memory,
                        r.allocation_size)) {
            r = {};
            return kFfxBackendFailed;
        }
        r.kind = ResourceKind::Buffer;
        r.buffer_size = size;
        if (desc->initial_data != nullptr) {
            // The entry lies past staging_count until its data is in place, so a failure on the
            // way leaves nothing for RecordJobs to copy.
            Staging& s = ctx->stagings[ctx->staging_count];
            s = {};
            void* mapped = nullptr;
            bool ok = MakeBuffer(*ctx, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                 s.buffer, s.memory, s.allocation_size);
            ok = ok &&
                 VKD.vkMapMemory(ctx->device, s.memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS;
            if (!ok) {
                DestroyStaging(*ctx, s);
                DestroyResource(*ctx, r);
                return kFfxBackendFailed;
            }
            // The memory is host-coherent, so these bytes need no explicit flush, and the caller's
            // data is not needed after this call.
            std::memcpy(mapped, desc->initial_data, size);
            VKD.vkUnmapMemory(ctx->device, s.memory);
            // The upload finds its buffer by index, and this is the place the new record takes
            // once resource_count goes up below.
            s.destination = static_cast<int32_t>(ctx->resource_count);
            s.size = size;
            ++ctx->staging_count;
        }
    } else if (desc->type == 1 || desc->type == 2) {
        const VkFormat format = FormatOfCode(desc->format);
        if (format == VK_FORMAT_UNDEFINED || desc->width == 0 ||
            (desc->type == 2 && desc->height == 0)) {
            return kFfxInvalidArgument;
        }
        // A type 1 image may come without a height and is then made as a 2D image one texel high,
        // so the rest of the code handles a single image shape.
        const uint32_t height = desc->height == 0 ? 1 : desc->height;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {desc->width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        bool ok = VKD.vkCreateImage(ctx->device, &info, ctx->allocator, &r.image) == VK_SUCCESS;
        if (ok) {
            VkMemoryRequirements req{};
            VKD.vkGetImageMemoryRequirements(ctx->device, r.image, &req);
            const int32_t type =
                FindMemoryType(*ctx, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            VkMemoryAllocateInfo alloc{};
            alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            alloc.allocationSize = req.size;
            alloc.memoryTypeIndex = static_cast<uint32_t>(type);
            ok = type >= 0 &&
                 VKD.vkAllocateMemory(ctx->device, &alloc, ctx->allocator, &r.memory) ==
                     VK_SUCCESS &&
                 VKD.vkBindImageMemory(ctx->device, r.image, r.memory, 0) == VK_SUCCESS;
            r.allocation_size = req.size;
        }
        if (ok) {
            VkImageViewCreateInfo view{};
            view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            view.image = r.image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = format;
            view.subresourceRange = kFsr4Colour;
            ok = VKD.vkCreateImageView(ctx->device, &view, ctx->allocator, &r.view) == VK_SUCCESS;
        }
        // Whichever step failed, the handles made so far are in the record, and DestroyResource
        // frees just those.
        if (!ok) {
            DestroyResource(*ctx, r);
            return kFfxBackendFailed;
        }
        r.kind = ResourceKind::Image;
        r.format = format;
        r.width = desc->width;
        r.height = height;
        // A new image is in the UNDEFINED layout, while descriptors are written for GENERAL. The
        // flag makes RecordJobs move it once, unless the caller does so first and reports it
        // through ffxFsr4VkMarkImageInitialized.
        r.needs_initial_transition = true;
    } else {
        return kFfxUnknownEnum;
    }
    *index = static_cast<int32_t>(ctx->resource_count++);
    return kFfxOk;
}

// Adds a record for a resource the caller owns, creating no Vulkan object. An absent resource is
// not an error: the call succeeds with index -1, which RecordCompute passes over in its image
// lists. The record lasts until OpUnregisterResources removes it.
int32_t OpRegisterResource(FfxFsr4Table* table, const FfxFsr4ExternalResource* desc, uint32_t,
                           int32_t* index) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || index == nullptr) {
        return kFfxNullPointer;
    }
    *index = -1;
    if (desc == nullptr || desc->handle == 0) {
        return kFfxOk;
    }
    if (ctx->resource_count >= kResources) {
        return kFfxOutOfRange;
    }
    Resource& r = ctx->resources[ctx->resource_count];
    r = {};
    r.external = true;
    if (desc->type == 0) {
        if (desc->width == 0) {
            return kFfxBadSize;
        }
        r.kind = ResourceKind::Buffer;
        // For a buffer the handle is the VkBuffer and the width is its size in bytes; for an
        // image, below, the handle is a VkImageView.
        r.buffer = reinterpret_cast<VkBuffer>(desc->handle);
        r.buffer_size = desc->width;
    } else if (desc->type == 1 || desc->type == 2) {
        const VkFormat format = FormatOfCode(desc->format);
        if (format == VK_FORMAT_UNDEFINED || desc->width == 0 ||
            (desc->type == 2 && desc->height == 0)) {
            return kFfxInvalidArgument;
        }
        const VkImageView view = reinterpret_cast<VkImageView>(desc->handle);
        const FfxFsr4ExternalImageState* state = nullptr;
        // A view does not reveal its image or current layout, so both come from the state set
        // earlier for the same view. ffxFsr4VkSetExternalImageState keeps one entry per view, so
        // at most one matches.
        for (uint32_t i = 0; i < ctx->external_count; ++i) {
            if (ctx->externals[i].view == view) {
                state = &ctx->externals[i];
            }
        }
        if (state == nullptr) {
            return kFfxInvalidArgument;
        }
        r.kind = ResourceKind::Image;
        r.image = state->image;
        r.view = view;
        r.width = desc->width;
        r.height = desc->height == 0 ? 1 : desc->height;
        r.format = format;
        r.usage = desc->usage;
        // These are copies. RecordJobs and OpUnregisterResources change them as the image moves,
        // while the entry in externals stays as the caller set it.
        r.layout = state->layout;
        r.stages = state->stages;
        r.access = state->access;
        r.final_layout = state->final_layout;
        r.final_stages = state->final_stages;
        r.final_access = state->final_access;
        r.registered = true;
    } else {
        r = {};
        return kFfxUnknownEnum;
    }
    *index = static_cast<int32_t>(ctx->resource_count++);
    return kFfxOk;
}

// An image is handed out as its view, the same kind of handle that registration takes. A bad index
// gives an empty result instead of an error code.
FfxFsr4ResourceHandle OpGetResource(FfxFsr4Table* table, int32_t index) {
    FfxFsr4ResourceHandle out{};
    Context* ctx = ContextOf(table);
    if (ctx != nullptr && InTable(*ctx, index)) {
        const Resource& r = ctx->resources[index];
        out.handle = r.kind == ResourceKind::Image ? reinterpret_cast<uint64_t>(r.view)
                                                   : reinterpret_cast<uint64_t>(r.buffer);
    }
    return out;
}

// Ends the loan: records the transitions to the final layouts, then drops the lent records. The
// barriers must run on the GPU after the frame's jobs, so cmd has to be the command buffer that
// holds them or one that executes later.
int32_t OpUnregisterResources(FfxFsr4Table* table, VkCommandBuffer cmd, uint32_t) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || cmd == VK_NULL_HANDLE) {
        return kFfxNullPointer;
    }
    for (uint32_t i = 0; i < ctx->resource_count; ++i) {
        Resource& r = ctx->resources[i];
        // Only an image that RecordJobs moved to GENERAL needs a way out. If the frame was never
        // executed, the image is still as the caller lent it.
        if (!r.registered || !r.transitioned) {
            continue;
        }
        ImageBarrier(cmd, r.image, static_cast<VkImageLayout>(r.layout),
                     static_cast<VkImageLayout>(r.final_layout), r.access, r.final_access, r.stages,
                     r.final_stages);
        r.layout = r.final_layout;
        r.access = r.final_access;
        r.stages = r.final_stages;
        r.transitioned = false;
    }
    // The jobs are filtered before the resources move, because the test looks up each target by
    // its present index. Clears of owned resources are kept for the next executed frame; other
    // pending jobs are dropped, since they may name lent resources.
    uint32_t kept = 0;
    for (uint32_t j = 0; j < ctx->job_count; ++j) {
        const FfxFsr4Job& job = ctx->jobs[j];
        if (job.type == kFfxJobClear && InTable(*ctx, job.clear.target) &&
            !ctx->resources[job.clear.target].external) {
            ctx->jobs[kept++] = job;
        }
    }
    ctx->job_count = kept;
    // Owned records slide down over the lent ones, in their old order. Those in front of the first
    // lent record keep their index, and the kept clears and pending uploads go by index.
    uint32_t owned = 0;
    for (uint32_t i = 0; i < ctx->resource_count; ++i) {
        if (!ctx->resources[i].external) {
            ctx->resources[owned++] = ctx->resources[i];
        }
    }
    for (uint32_t i = owned; i < ctx->resource_count; ++i) {
        ctx->resources[i] = {};
    }
    ctx->resource_count = owned;
    return kFfxOk;
}

// A buffer reports its byte size, cut to 32 bits, in the place where an image reports its width. A
// bad index gives the empty description, and a destroyed record reads as a buffer of size 0.
FfxFsr4ResourceInfo OpDescribe(FfxFsr4Table* table, int32_t index) {
    FfxFsr4ResourceInfo out{};
    Context* ctx = ContextOf(table);
    if (ctx != nullptr && InTable(*ctx, index)) {
        const Resource& r = ctx->resources[index];
        if (r.kind == ResourceKind::Image) {
            out = {2, r.width, r.height, 1, 1};
        } else {
            out = {0, static_cast<uint32_t>(r.buffer_size), 1, 1, 1};
        }
    }
    return out;
}

// The record stays in the table as an Empty one and the count does not drop, so the other indices
// hold. New resources are still added at the end, not in the gap.
int32_t OpDestroyResource(FfxFsr4Table* table, int32_t index) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr) {
        return kFfxNullPointer;
    }
    if (!InTable(*ctx, index)) {
        return kFfxOutOfRange;
    }
    DestroyResource(*ctx, ctx->resources[index]);
    return kFfxOk;
}

// A lent buffer is refused because its record holds no memory handle. The whole allocation is
// mapped, and Vulkan forbids mapping it again before OpUnmap.
int32_t OpMap(FfxFsr4Table* table, int32_t index, void** data) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || data == nullptr) {
        return kFfxNullPointer;
    }
    if (!InTable(*ctx, index) || ctx->resources[index].kind != ResourceKind::Buffer ||
        ctx->resources[index].memory == VK_NULL_HANDLE) {
        return kFfxInvalidArgument;
    }
    return VKD.vkMapMemory(ctx->device, ctx->resources[index].memory, 0, VK_WHOLE_SIZE, 0, data) ==
                   VK_SUCCESS
               ? kFfxOk
               : kFfxBackendFailed;
}

int32_t OpUnmap(FfxFsr4Table* table, int32_t index) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr) {
        return kFfxNullPointer;
    }
    if (!InTable(*ctx, index) || ctx->resources[index].kind != ResourceKind::Buffer ||
        ctx->resources[index].memory == VK_NULL_HANDLE) {
        return kFfxInvalidArgument;
    }
    VKD.vkUnmapMemory(ctx->device, ctx->resources[index].memory);
    return kFfxOk;
}

// Copies the data into the open slot's part of the ring and returns the place that RecordCompute
// later binds as a uniform buffer. A frame must be open. Separate parts per slot keep this write
// from touching constants the GPU still reads for an earlier frame.
int32_t OpStageConstants(FfxFsr4Table* table, const void* data, uint32_t size,
                         FfxFsr4ConstantRecord* out) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || data == nullptr || out == nullptr) {
        return kFfxNullPointer;
    }
    if (size == 0 || size > kSlotBytes) {
        return kFfxBadSize;
    }
    if (ctx->open_slot < 0 || ctx->slots[ctx->open_slot].busy == 0) {
        return kFfxInvalidArgument;
    }
    FrameSlot& slot = ctx->slots[ctx->open_slot];
    // Rounds up to a multiple of 256, the strictest uniform buffer offset alignment Vulkan lets a
    // device demand. With 300 bytes used, 300 + 255 = 555 is cut to 512; in slot 1 the ring offset
    // is then 524,288 + 512 = 524,800.
    const uint64_t offset = (uint64_t{slot.used} + 255) & ~uint64_t{255};
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (offset > kSlotBytes || size > kSlotBytes - offset) {
        return kFfxOutOfRange;
    }
    const uint64_t ring_offset = static_cast<uint64_t>(ctx->open_slot) * kSlotBytes + offset;
    std::memcpy(ctx->ring_data + ring_offset, data, size);
    slot.used = static_cast<uint32_t>(offset + size);
    *out = {};
    out->offset = ring_offset;
    out->size = size;
    return kFfxOk;
}

// Checks the job against the tables as they stand and stores a copy; nothing is recorded until
// OpExecuteJobs. No slot has to be open, so a clear can be queued ahead of its frame.
int32_t OpScheduleJob(FfxFsr4Table* table, const FfxFsr4Job* job) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || job == nullptr) {
        return kFfxNullPointer;
    }
    if (job->type == kFfxJobCompute) {
        // Pipeline handles count from 1: handle p belongs to entry p - 1 of shaders and pipelines,
        // and 0 means none.
        const uint64_t p = job->compute.pipeline;
        if (p < 1 || p > kFfxFsr4Shaders || ctx->shaders[p - 1].code == nullptr ||
            ctx->pipelines[p - 1].pipeline == VK_NULL_HANDLE || job->compute.x == 0 ||
            job->compute.y == 0 || job->compute.z == 0) {
            return kFfxInvalidArgument;
        }
    } else if (job->type == kFfxJobCopy) {
        const auto& c = job->copy;
        // Offset and size are added in 64 bits, so the sum cannot wrap past the range test. In a
        // 512-byte buffer, offset 256 with size 256 passes and size 257 fails.
        if (!InTable(*ctx, c.source) || !InTable(*ctx, c.destination) ||
            ctx->resources[c.source].kind != ResourceKind::Buffer ||
            ctx->resources[c.destination].kind != ResourceKind::Buffer || c.size == 0 ||
            uint64_t{c.source_offset} + c.size > ctx->resources[c.source].buffer_size ||
            uint64_t{c.destination_offset} + c.size > ctx->resources[c.destination].buffer_size) {
            return kFfxInvalidArgument;
        }
    } else if (job->type == kFfxJobClear) {
        if (!InTable(*ctx, job->clear.target) ||
            ctx->resources[job->clear.target].kind == ResourceKind::Empty) {
            return kFfxInvalidArgument;
        }
    } else {
        return kFfxUnknownEnum;
    }
    if (ctx->job_count >= kJobs) {
        return kFfxOutOfRange;
    }
    ctx->jobs[ctx->job_count++] = *job;
    return kFfxOk;
}

// Takes one descriptor set from the open slot's pool, fills it from the job's resource indices,
// then binds, dispatches and adds a barrier. The set is not freed singly; resetting the pool takes
// it back. All checks come before the first command, so a refused job leaves nothing in the
// command buffer.
int32_t RecordCompute(Context& ctx, VkCommandBuffer cmd, const FfxFsr4Job& job) {
    const auto& c = job.compute;
    if (c.pipeline < 1 || c.pipeline > kFfxFsr4Shaders) {
        return kFfxInvalidArgument;
    }
    const uint32_t pass = static_cast<uint32_t>(c.pipeline - 1);
    const PipelineRecord& p = ctx.pipelines[pass];
    if (p.pipeline == VK_NULL_HANDLE || p.layout == VK_NULL_HANDLE ||
        p.set_layout == VK_NULL_HANDLE) {
        return kFfxBackendFailed;
    }
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = ctx.pools[ctx.open_slot];
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &p.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (VKD.vkAllocateDescriptorSets(ctx.device, &alloc, &set) != VK_SUCCESS) {
        return kFfxBackendFailed;
    }
    // The writes point into images and buffers, so these arrays must live until
    // vkUpdateDescriptorSets has run.
    VkWriteDescriptorSet writes[kBindings]{};
    VkDescriptorImageInfo images[kBindings]{};
    VkDescriptorBufferInfo buffers[kBindings]{};
    bool written[kBindings] = {};
    uint32_t count = 0;
    // Slot count of writes and of images belong together, which keeps the pointer right. GENERAL
    // matches the layout into which RecordJobs brings the images before the first dispatch.
    const auto write_image = [&](uint32_t binding, VkDescriptorType type, const Resource& r) {
        images[count] = {VK_NULL_HANDLE, r.view, VK_IMAGE_LAYOUT_GENERAL};
        writes[count] = {};
        writes[count].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[count].dstSet = set;
        writes[count].dstBinding = binding;
        writes[count].descriptorCount = 1;
        writes[count].descriptorType = type;
        writes[count].pImageInfo = &images[count];
        written[binding] = true;
        ++count;
    };
    const auto write_buffer = [&](uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                                  uint64_t offset, uint64_t range) {
        buffers[count] = {buffer, offset, range};
        writes[count] = {};
        writes[count].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[count].dstSet = set;
        writes[count].dstBinding = binding;
        writes[count].descriptorCount = 1;
        writes[count].descriptorType = type;
        writes[count].pBufferInfo = &buffers[count];
        written[binding] = true;
        ++count;
    };
    if (p.kind == LayoutKind::ImagePass) {
        // The counts come first because they bound the loops over the job's arrays below.
        if (c.sampled_images > kFfxMaxSampledImages || c.storage_images > kFfxMaxStorageImages ||
            c.buffer_inputs != 0 || c.buffer_outputs > 1 || c.constants > 2) {
            return kFfxOutOfRange;
        }
        for (uint32_t k = 0; k < c.sampled_images; ++k) {
            const int32_t index = c.sampled[k];
            // Sampled image k goes to binding k. An absent image is passed over here, but if the
            // shader declares its binding, the completeness check further down refuses the job.
            if (index == -1 || !p.declared[k]) {
                continue;
            }
            // A lent image must carry the usage bit for the access: 4 for sampling here, 2 for
            // storage below. Owned images skip that test, as they are created with both usages.
            if (!InTable(ctx, index) || ctx.resources[index].kind != ResourceKind::Image ||
                ctx.resources[index].view == VK_NULL_HANDLE ||
                (ctx.resources[index].registered && (ctx.resources[index].usage & 4) == 0)) {
                return kFfxInvalidArgument;
            }
            write_image(k, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, ctx.resources[index]);
        }
        for (uint32_t k = 0; k < c.storage_images; ++k) {
            const int32_t index = c.storage[k].resource;
            // Storage images start at binding 21, so k = 3 lands on binding 24.
            if (index == -1 || !p.declared[21 + k]) {
                continue;
            }
            if (!InTable(ctx, index) || ctx.resources[index].kind != ResourceKind::Image ||
                ctx.resources[index].view == VK_NULL_HANDLE ||
                (ctx.resources[index].registered && (ctx.resources[index].usage & 2) == 0)) {
                return kFfxInvalidArgument;
            }
            write_image(21 + k, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, ctx.resources[index]);
        }
        if (c.buffer_outputs == 1) {
            const int32_t index = c.outputs[0];
            if (!InTable(ctx, index) || ctx.resources[index].kind != ResourceKind::Buffer ||
                c.buffer_output_tag != kFfxBufferOutputTag) {
                return kFfxInvalidArgument;
            }
            if (p.declared[32]) {
                write_buffer(32, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, ctx.resources[index].buffer, 0,
                             VK_WHOLE_SIZE);
            }
        }
        // The position in the job decides the binding: the first constant record goes to 43, the
        // second to 34.
        const uint32_t constant_bindings[2] = {43, 34};
        for (uint32_t k = 0; k < c.constants; ++k) {
            const FfxFsr4ConstantRecord& rec = c.constant[k];
            if (!p.declared[constant_bindings[k]]) {
                continue;
            }
            // Tests against the whole ring of 3 x 524,288 = 1,572,864 bytes. Comparing the size
            // with what is left after the offset avoids a sum that could overflow.
            if (rec.size == 0 || rec.offset > kRingBytes || rec.size > kRingBytes - rec.offset) {
                return kFfxBadSize;
            }
            write_buffer(constant_bindings[k], VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ctx.ring,
                         rec.offset, rec.size);
        }
        // A shader must not read a declared binding that was never written, so such a job is
        // refused. The sampler binding is exempt because this function writes no sampler.
        for (uint32_t b = 0; b < kBindings; ++b) {
            if (p.declared[b] && b != kSamplerBinding && !written[b]) {
                return kFfxInvalidArgument;
            }
        }
    } else {
        // A buffer pass has a fixed shape: its inputs at bindings 0 and 1, its outputs at 2 and 3.
        // Index -1 is not passed over here; on a declared binding it fails.
        if (c.buffer_inputs != 2 || c.buffer_outputs != 2) {
            return kFfxInvalidArgument;
        }
        const int32_t sources[4] = {c.inputs[0], c.inputs[1], c.outputs[0], c.outputs[1]};
        for (uint32_t b = 0; b < 4; ++b) {
            if (!p.declared[b]) {
                continue;
            }
            if (!InTable(ctx, sources[b]) ||
                ctx.resources[sources[b]].kind != ResourceKind::Buffer) {
                return kFfxInvalidArgument;
            }
            write_buffer(b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, ctx.resources[sources[b]].buffer, 0,
                         VK_WHOLE_SIZE);
        }
    }
    if (count == 0) {
        return kFfxInvalidArgument;
    }
    VKD.vkUpdateDescriptorSets(ctx.device, count, writes, 0, nullptr);
    VKD.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
    VKD.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0,
                                nullptr);
    VKD.vkCmdDispatch(cmd, c.x, c.y, c.z);
    const uint32_t slot = static_cast<uint32_t>(ctx.open_slot);
    // The first query of a slot's range holds the start time, so dispatch n, counted from 0,
    // writes query n + 1. In slot 1 the third dispatch uses 33 + 1 + 2 = 36. Dispatches after the
    // 32nd go untimed, which keeps the index within the slot's 33 queries.
    if (ctx.query_pool != VK_NULL_HANDLE && ctx.slot_timestamps[slot] < kPassTimestamps) {
        VKD.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, ctx.query_pool,
                                slot * kQueriesPerSlot + 1 + ctx.slot_timestamps[slot]);
        ctx.slot_passes[slot][ctx.slot_timestamps[slot]++] = pass;
    }
    // The next dispatch may use what this one wrote. Transfers are not covered here:
    // BeforeBufferJob and the first barrier of an image clear wait for dispatches themselves.
    MemoryBarrier(cmd, VK_ACCESS_SHADER_WRITE_BIT, kShaderRW, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    return kFfxOk;
}

// Records uploads, layout transitions, the start time and then the jobs in their scheduled order.
// An error stops at once, so the command buffer may then hold part of a frame.
int32_t RecordJobs(Context& ctx, VkCommandBuffer cmd) {
    const uint32_t slot = static_cast<uint32_t>(ctx.open_slot);
    bool copied = false;
    for (uint32_t i = 0; i < ctx.staging_count; ++i) {
        Staging& s = ctx.stagings[i];
        if (s.uploaded) {
            continue;
        }
        if (!InTable(ctx, s.destination) ||
            ctx.resources[s.destination].kind != ResourceKind::Buffer) {
            return kFfxInvalidArgument;
        }
        const VkBufferCopy region{0, 0, s.size};
        VKD.vkCmdCopyBuffer(cmd, s.buffer, ctx.resources[s.destination].buffer, 1, &region);
        s.uploaded = true;
        // Marks the frame whose completion allows ffxFsr4VkRetireFrame to free the staging buffer.
        s.serial = ctx.slots[slot].serial;
        copied = true;
    }
    if (copied) {
        // The uploads are read by the dispatches and by copy jobs.
        MemoryBarrier(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | kTransferRW,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, kJobStages);
    }
    for (uint32_t i = 0; i < ctx.resource_count; ++i) {
        Resource& r = ctx.resources[i];
        if (r.kind != ResourceKind::Image) {
            continue;
        }
        // Coming from UNDEFINED may discard the contents, so it is done once per owned image.
        // Clearing the flag lets later frames keep what the image holds.
        if (!r.external && r.needs_initial_transition) {
            ImageBarrier(cmd, r.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                         kShaderRW, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            r.needs_initial_transition = false;
        } else if (r.registered) {
            // An image lent as UNDEFINED has no contents to preserve, so its barrier has no source
            // access and starts at the top of the pipe. Otherwise it waits for the stages and
            // accesses the caller named.
            const bool undefined = r.layout == VK_IMAGE_LAYOUT_UNDEFINED;
            ImageBarrier(cmd, r.image, static_cast<VkImageLayout>(r.layout),
                         VK_IMAGE_LAYOUT_GENERAL, undefined ? 0 : r.access, kShaderRW,
                         undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT}
                                   : r.stages,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            // The record now tells how the jobs leave the image, which becomes the source half of
            // the barrier in OpUnregisterResources.
            r.layout = VK_IMAGE_LAYOUT_GENERAL;
            r.access = kShaderRW;
            r.stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
            r.transitioned = true;
        }
    }
    ctx.slot_timestamps[slot] = 0;
    if (ctx.query_pool != VK_NULL_HANDLE) {
        // Queries must be reset before they are written again. The range is this slot's own, so
        // results of frames still in flight in other slots survive.
        VKD.vkCmdResetQueryPool(cmd, ctx.query_pool, slot * kQueriesPerSlot, kQueriesPerSlot);
        // Stamped at the bottom of the pipe, after the earlier commands have finished, so the
        // uploads above do not count towards the first pass.
        VKD.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, ctx.query_pool,
                                slot * kQueriesPerSlot);
    }
    for (uint32_t j = 0; j < ctx.job_count; ++j) {
        const FfxFsr4Job& job = ctx.jobs[j];
        if (job.type == kFfxJobCopy) {
            const auto& c = job.copy;
            // Checked again because a resource may have been destroyed since the job was
            // scheduled, which leaves an Empty record with a null buffer.
            if (!InTable(ctx, c.source) || !InTable(ctx, c.destination) ||
                ctx.resources[c.source].kind != ResourceKind::Buffer ||
                ctx.resources[c.destination].kind != ResourceKind::Buffer) {
                return kFfxInvalidArgument;
            }
            const VkBufferCopy region{c.source_offset, c.destination_offset, c.size};
            BeforeBufferJob(cmd);
            VKD.vkCmdCopyBuffer(cmd, ctx.resources[c.source].buffer,
                                ctx.resources[c.destination].buffer, 1, &region);
            AfterBufferJob(cmd);
        } else if (job.type == kFfxJobClear) {
            if (!InTable(ctx, job.clear.target)) {
                return kFfxInvalidArgument;
            }
            const Resource& r = ctx.resources[job.clear.target];
            if (r.kind == ResourceKind::Buffer) {
                // A buffer is filled with zeros; the job's colour applies to images alone.
                BeforeBufferJob(cmd);
                VKD.vkCmdFillBuffer(cmd, r.buffer, 0, VK_WHOLE_SIZE, 0);
                AfterBufferJob(cmd);
            } else if (r.kind == ResourceKind::Image) {
                // The image leaves GENERAL for the clear and returns to it at once, because later
                // dispatches bind it in that layout. The first barrier waits for earlier
                // dispatches, the second makes later ones wait for the clear.
                ImageBarrier(cmd, r.image, VK_IMAGE_LAYOUT_GENERAL,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kShaderRW,
                             VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT);
                VkClearColorValue colour{};
                std::memcpy(colour.float32, job.clear.colour, sizeof(colour.float32));
                VKD.vkCmdClearColorImage(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                         &colour, 1, &kFsr4Colour);
                ImageBarrier(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT, kShaderRW,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            } else {
                return kFfxInvalidArgument;
            }
        } else if (job.type == kFfxJobCompute) {
            if (const int32_t r = RecordCompute(ctx, cmd, job); r != kFfxOk) {
                return r;
            }
        } else {
            return kFfxUnknownEnum;
        }
    }
    return kFfxOk;
}

// Closes the slot whatever the result, so a failed frame cannot be continued and the next one
// needs ffxFsr4VkBeginFrame. The slot stays busy until it is retired, since commands that use its
// sets and constants may already be recorded.
int32_t OpExecuteJobs(FfxFsr4Table* table, VkCommandBuffer cmd, uint32_t) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr) {
        return kFfxNullPointer;
    }
    if (cmd == VK_NULL_HANDLE) {
        // The jobs are dropped but the slot stays open, so a later call in the same frame records
        // only what is scheduled from here on.
        ctx->job_count = 0;
        return kFfxNullPointer;
    }
    if (ctx->open_slot < 0 || ctx->slots[ctx->open_slot].busy == 0) {
        return kFfxInvalidArgument;
    }
    const int32_t result = RecordJobs(*ctx, cmd);
    ctx->job_count = 0;
    ctx->open_slot = -1;
    return result;
}

// The timestamps of a retired slot into the per-pass sums (the report
// every 300 frames).
void ReadSlotTimes(Context& ctx, uint32_t slot) {
    const uint32_t written = ctx.slot_timestamps[slot];
    // Cleared before the read, so the slot is not read a second time even if the results cannot be
    // fetched.
    ctx.slot_timestamps[slot] = 0;
    uint64_t values[kQueriesPerSlot]{};
    // One start time plus one per timed dispatch, hence written + 1. No wait flag is given, so
    // results that are not ready make the call fail, and the frame is left out of the sums.
    if (VKD.vkGetQueryPoolResults(ctx.device, ctx.query_pool, slot * kQueriesPerSlot, written + 1,
                                  sizeof(values), values, sizeof(uint64_t),
                                  VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (uint32_t k = 0; k < written; ++k) {
        const uint32_t pass = ctx.slot_passes[slot][k];
        // A pass is charged the gap since the previous stamp, so copies and clears recorded
        // between two dispatches count towards the later one. The period is in nanoseconds per
        // tick: 50,000 ticks at 10 ns are 500,000 ns, or 0.5 ms.
        ctx.pass_ms[pass] +=
            static_cast<double>(values[k + 1] - values[k]) * ctx.timestamp_period * 0.000001;
        ++ctx.pass_samples[pass];
    }
    if (++ctx.frames_read % 300 != 0) {
        return;
    }
    double total = 0;
    for (const double ms : ctx.pass_ms) {
        total += ms;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / 300, 300ULL);
    for (uint32_t pass = 0; pass < kPassTimestamps; ++pass) {
        // The divisor is the 300 frames, not the pass's own sample count, so the lines add up to
        // the total. A pass that takes 2 ms in 150 of those frames is shown as 1 ms/frame.
        if (ctx.pass_samples[pass] != 0) {
            std::printf("  %6.3f ms/frame  %s\n", ctx.pass_ms[pass] / 300, ProfileName(pass));
        }
        ctx.pass_ms[pass] = 0;
        ctx.pass_samples[pass] = 0;
    }
    std::fflush(stdout);
}

} // namespace

VkFormat FormatOfCode(uint32_t code) {
    for (const Fsr4FormatCode& entry : kFsr4Formats) {
        if (entry.code == code) {
            return entry.format;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

// Jobs and uploads go too, because they name resources by index and those indices are now dead.
// Lent objects are not freed, and the frame slots and external image states stay as they are. The
// GPU must have finished with the owned resources.
void DestroyResources(Context& ctx) {
    for (uint32_t i = 0; i < ctx.resource_count; ++i) {
        DestroyResource(ctx, ctx.resources[i]);
    }
    ctx.resource_count = 0;
    for (uint32_t i = 0; i < ctx.staging_count; ++i) {
        DestroyStaging(ctx, ctx.stagings[i]);
    }
    ctx.staging_count = 0;
    ctx.job_count = 0;
}

// Sets just the entries served here and leaves the table's other fields, its context among them,
// untouched.
void FillJobOperations(FfxFsr4Table& table) {
    table.get_gpu_memory_usage = OpMemoryUsage;
    table.create_resource = OpCreateResource;
    table.register_resource = OpRegisterResource;
    table.get_resource = OpGetResource;
    table.unregister_resources = OpUnregisterResources;
    table.get_resource_description = OpDescribe;
    table.destroy_resource = OpDestroyResource;
    table.map_resource = OpMap;
    table.unmap_resource = OpUnmap;
    table.stage_constants = OpStageConstants;
    table.schedule_job = OpScheduleJob;
    table.execute_jobs = OpExecuteJobs;
}

} // namespace Vulkan::Fsr4Backend

using namespace Vulkan::Fsr4Backend;

extern "C" {

// Takes the lowest free slot for the frame named by serial. One frame can be open at a time, and
// with all three slots busy the result is VK_NOT_READY until one is retired. Serials should rise
// from frame to frame, since retiring frees whatever is at or below a given value.
VkResult ffxFsr4VkBeginFrame(FfxFsr4Table* table, uint64_t serial) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (ctx->open_slot >= 0) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        FrameSlot& slot = ctx->slots[i];
        if (slot.busy != 0) {
            continue;
        }
        // Resetting returns all of the pool's descriptor sets at once, which is allowed because a
        // slot that is not busy has no frame in flight. On failure the slot stays free and no
        // frame is open.
        if (ctx->pools[i] == VK_NULL_HANDLE ||
            VKD.vkResetDescriptorPool(ctx->device, ctx->pools[i], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        slot.serial = serial;
        slot.used = 0;
        slot.busy = 1;
        ctx->open_slot = static_cast<int32_t>(i);
        return VK_SUCCESS;
    }
    return VK_NOT_READY;
}

// With serials 7, 8 and 9 in the slots, completed = 8 frees the first two. The GPU must really
// have finished that serial, because descriptor sets and staging buffers are given up at once.
VkResult ffxFsr4VkRetireFrame(FfxFsr4Table* table, uint64_t completed) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (ctx->open_slot >= 0) {
        // An open frame whose serial is covered is abandoned without being executed. If its serial
        // is higher, the call is refused before anything is freed.
        if (ctx->slots[ctx->open_slot].serial > completed) {
            return VK_ERROR_VALIDATION_FAILED_EXT;
        }
        ctx->open_slot = -1;
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        FrameSlot& slot = ctx->slots[i];
        if (slot.busy == 0 || slot.serial > completed) {
            continue;
        }
        // Read before the slot is released, because the next frame that uses it resets these
        // queries.
        if (ctx->query_pool != VK_NULL_HANDLE && ctx->slot_timestamps[i] != 0) {
            ReadSlotTimes(*ctx, i);
        }
        if (VKD.vkResetDescriptorPool(ctx->device, ctx->pools[i], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        slot = {};
    }
    // The last entry fills the gap and i stays where it is, so the moved entry is tested too. An
    // upload not yet recorded is kept regardless of completed, as its serial has not been set.
    for (uint32_t i = 0; i < ctx->staging_count;) {
        Staging& s = ctx->stagings[i];
        if (s.uploaded && s.serial <= completed) {
            DestroyStaging(*ctx, s);
            ctx->stagings[i] = ctx->stagings[--ctx->staging_count];
            ctx->stagings[ctx->staging_count] = {};
        } else {
            ++i;
        }
    }
    return VK_SUCCESS;
}

// Keeps the state by view: a known view is overwritten, a new one appended until the eight places
// are full. The entry remains for later frames, so it must be set again when the image's layout or
// last use changes, and before the image is registered.
VkResult ffxFsr4VkSetExternalImageState(FfxFsr4Table* table,
                                        const FfxFsr4ExternalImageState* state) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // These values end up in barriers, where Vulkan forbids a transition into UNDEFINED or
    // PREINITIALIZED. The starting layout, by contrast, may be UNDEFINED. The size field must
    // match, so that both sides agree on the structure.
    if (state == nullptr || state->size != sizeof(FfxFsr4ExternalImageState) ||
        state->image == VK_NULL_HANDLE || state->view == VK_NULL_HANDLE || state->stages == 0 ||
        state->final_stages == 0 || state->final_layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        state->final_layout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (uint32_t i = 0; i < ctx->external_count; ++i) {
        if (ctx->externals[i].view == state->view) {
            ctx->externals[i] = *state;
            return VK_SUCCESS;
        }
    }
    if (ctx->external_count >= kExternalStates) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    ctx->externals[ctx->external_count++] = *state;
    return VK_SUCCESS;
}

// Gives null for a bad index, a buffer or a destroyed record, which the entry points below turn
// into a null handle, 0 or no action. The pointer leads into the table, so it must not be kept
// across OpUnregisterResources, which moves records.
static const Resource* Fsr4ImageAt(FfxFsr4Table* table, int32_t index) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || index < 0 || static_cast<uint32_t>(index) >= kResources ||
        static_cast<uint32_t>(index) >= ctx->resource_count ||
        ctx->resources[index].kind != ResourceKind::Image) {
        return nullptr;
    }
    return &ctx->resources[index];
}

// Works for lent images too, giving the VkImage that was set together with the registered view.
VkImage ffxFsr4VkGetImage(FfxFsr4Table* table, int32_t index) {
    const Resource* r = Fsr4ImageAt(table, index);
    return r != nullptr ? r->image : VK_NULL_HANDLE;
}

uint32_t ffxFsr4VkGetWidth(FfxFsr4Table* table, int32_t index) {
    const Resource* r = Fsr4ImageAt(table, index);
    return r != nullptr ? r->width : 0;
}

uint32_t ffxFsr4VkGetHeight(FfxFsr4Table* table, int32_t index) {
    const Resource* r = Fsr4ImageAt(table, index);
    return r != nullptr ? r->height : 0;
}

// Gives 0 for a lent image, whose flag is never set; RecordJobs moves those by their registered
// state instead.
uint32_t ffxFsr4VkNeedsInitialTransition(FfxFsr4Table* table, int32_t index) {
    const Resource* r = Fsr4ImageAt(table, index);
    return r != nullptr && r->needs_initial_transition ? 1 : 0;
}

// For a caller that made the first transition itself. The image must then be in GENERAL, because
// RecordJobs will skip its own transition and the descriptors name that layout.
void ffxFsr4VkMarkImageInitialized(FfxFsr4Table* table, int32_t index) {
    if (Fsr4ImageAt(table, index) != nullptr) {
        ContextOf(table)->resources[index].needs_initial_transition = false;
    }
}

} // extern "C"
