// Uploads into and downloads from an image's current backing: the buffer
// range guarded by buffer barriers, the image moved by GetBarriers, the copy
// recorded through the scheduler (upload) or on its borrowed command buffer
// (download).
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using A = vk::AccessFlagBits2;
using S = vk::PipelineStageFlagBits2;

// Index of the slot in WaterScale::g_counters that Download increments.
constexpr u32 kWaterScaleDownloads = 5;

// Builds one barrier over the byte range from offset to offset + size. Upload and Download each
// build a pair, one to go before the copy and one after it.
vk::BufferMemoryBarrier2 BufferBarrier(vk::PipelineStageFlags2 src_stage,
                                       vk::AccessFlags2 src_access,
                                       vk::PipelineStageFlags2 dst_stage,
                                       vk::AccessFlags2 dst_access, vk::Buffer buffer, u64 offset,
                                       u64 size) {
    // The two zeros are the source and destination queue families. Being equal, they request no
    // queue ownership transfer.
    return vk::BufferMemoryBarrier2{src_stage, src_access, dst_stage, dst_access, 0,
                                    0,         buffer,     offset,    size};
}

// Puts one buffer barrier and any number of image barriers into a single dependency. An empty span
// gives an image count of zero, and Vulkan then ignores the image pointer.
void RecordBarriers(vk::CommandBuffer cmdbuf, const vk::BufferMemoryBarrier2& buffer_barrier,
                    std::span<const vk::ImageMemoryBarrier2> image_barriers) {
    vk::DependencyInfo info{};
    info.dependencyFlags = vk::DependencyFlagBits::eByRegion;
    info.bufferMemoryBarrierCount = 1;
    info.pBufferMemoryBarriers = &buffer_barrier;
    info.imageMemoryBarrierCount = static_cast<u32>(image_barriers.size());
    info.pImageMemoryBarriers = image_barriers.data();
    cmdbuf.pipelineBarrier2(info);
}

} // namespace

// Records a buffer-to-image copy on the scheduler. Without a backing it returns before the dirty
// bits are cleared, so the image still counts as dirty.
void Image::Upload(std::span<const vk::BufferImageCopy> copies, vk::Buffer buffer, u64 offset,
                   u64 size) {
    if (backing == nullptr) {
        return;
    }
    // Must run before GetBarriers and GetImage, since both work on the backing that is current
    // when they are called.
    SetBackingSamples(info.num_samples, false);
    // Vulkan does not allow buffer and image copies inside a rendering instance, so any open one
    // is ended first.
    scheduler->EndRendering();
    // A size of zero stands for the image's whole guest size, so the barriers do not get an empty
    // range.
    const u64 range = size != 0 ? size : info.guest_size;
    const std::array<vk::BufferMemoryBarrier2, 2> buffer_barriers = {
        BufferBarrier(S::eAllCommands, A::eMemoryWrite, S::eTransfer, A::eTransferRead, buffer,
                      offset, range),
        BufferBarrier(S::eTransfer, A::eTransferWrite, S::eAllCommands,
                      A::eMemoryRead | A::eMemoryWrite, buffer, offset, range)};
    const Barriers image_barriers =
        GetBarriers(vk::ImageLayout::eTransferDstOptimal, A::eTransferWrite, S::eCopy, {});
    const vk::Image image = GetImage();
    // The layout named in the copy has to match the one the image is in when the copy executes,
    // hence the switch to eGeneral when general layouts are in use.
    const vk::ImageLayout copy_layout =
        Vulkan::GeneralLayouts() ? vk::ImageLayout::eGeneral : vk::ImageLayout::eTransferDstOptimal;
    // The lambda captures only handles and the layout by value. The barriers and regions are
    // locals or caller memory, so they go through RecordArrays and come back as spans instead of
    // being captured by reference.
    scheduler->RecordArrays(
        [buffer, image, copy_layout](vk::CommandBuffer cmdbuf,
                                     std::span<const vk::BufferMemoryBarrier2> buffers,
                                     std::span<const vk::ImageMemoryBarrier2> images,
                                     std::span<const vk::BufferImageCopy> regions) {
            RecordBarriers(cmdbuf, buffers[0], images);
            cmdbuf.copyBufferToImage(buffer, image, copy_layout, static_cast<u32>(regions.size()),
                                     regions.data());
            // The second barrier hands the buffer range on to later commands. The image needs none
            // here because Transit follows.
            RecordBarriers(cmdbuf, buffers[1], {});
        },
        std::span<const vk::BufferMemoryBarrier2>{buffer_barriers},
        std::span<const vk::ImageMemoryBarrier2>{image_barriers.data(), image_barriers.size()},
        copies);
    Transit(vk::ImageLayout::eGeneral, A::eShaderRead | A::eTransferRead);
    // Cleared only after the copy is recorded.
    flags &= ~ImageFlagBits::Dirty;
}

// Records an image-to-buffer copy. Unlike Upload, it passes size to the barriers unchanged, so
// zero has no special meaning here, and it leaves the image's flags alone.
void Image::Download(std::span<const vk::BufferImageCopy> copies, vk::Buffer buffer, u64 offset,
                     u64 size) {
    if (backing == nullptr) {
        return;
    }
    SetBackingSamples(info.num_samples, true);
    // Counts downloads from a backing scaled by two or more. Relaxed order is enough for a tally
    // that synchronises no other data.
    if (backing->scale >= 2) {
        WaterScale::g_counters[kWaterScaleDownloads].fetch_add(1, std::memory_order_relaxed);
    }
    scheduler->EndRendering();
    const vk::BufferMemoryBarrier2 before = BufferBarrier(S::eAllCommands, A::eMemoryRead, S::eCopy,
                                                          A::eTransferWrite, buffer, offset, size);
    const vk::BufferMemoryBarrier2 after = BufferBarrier(
        S::eCopy, A::eTransferWrite, S::eAllCommands, A::eMemoryRead, buffer, offset, size);
    const Barriers image_barriers =
        GetBarriers(vk::ImageLayout::eTransferSrcOptimal, A::eTransferRead, S::eCopy, {});
    const vk::ImageLayout copy_layout =
        Vulkan::GeneralLayouts() ? vk::ImageLayout::eGeneral : vk::ImageLayout::eTransferSrcOptimal;
    // The borrow is held in a named local so that it lasts until the final barrier is recorded.
    // The raw command buffer taken from it must not be used after this function.
    const auto borrow = scheduler->BorrowCommandBuffer();
    const vk::CommandBuffer cmdbuf = *borrow;
    RecordBarriers(cmdbuf, before, {image_barriers.data(), image_barriers.size()});
    cmdbuf.copyImageToBuffer(GetImage(), copy_layout, buffer, static_cast<u32>(copies.size()),
                             copies.data());
    RecordBarriers(cmdbuf, after, {});
}

} // namespace VideoCore
