// The surface operations the console's colour and depth blocks perform as
// draws, done directly on the texture cache's images: fast-clear
// elimination, the multisample resolve and the depth / stencil copy from
// the read to the write surfaces. Each is wrapped in a host label naming
// its surfaces.
#include <memory>

#include <fmt/format.h>

#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

using VideoCore::TextureCache;

// Registers read here (flat register-file offsets).
constexpr u32 kDbDepthView = 0xA002;
constexpr u32 kDbHtileDataBase = 0xA005;
// First of the consecutive registers that DepthStencilCopy copies into a DepthBuffer.
constexpr u32 kDbZInfo = 0xA010;

// Image and view are both built from the same buffer registers, so the slices later taken from the
// view belong to the image that is looked up. The hint supplies a size from outside those
// registers.
TextureCache::ImageDesc ColorTargetDesc(const AmdGpu::ColorBuffer& buffer,
                                        AmdGpu::CbDbExtent hint) {
    return {VideoCore::ImageInfo{buffer, hint}, VideoCore::ImageViewInfo{buffer},
            TextureCache::BindingType::RenderTarget};
}

} // namespace

// Copies one aspect from image to buffer and from there to the other image. The region must name a
// single aspect, as Vulkan requires for buffer copies, both images must already be in the given
// layouts, and rendering must have ended.
void Rasterizer::CopyAspectThroughBuffer(vk::Image source, vk::ImageLayout source_layout,
                                         vk::Image destination, vk::ImageLayout destination_layout,
                                         const vk::ImageCopy& region) {
    const vk::ImageAspectFlags aspect = region.srcSubresource.aspectMask;
    // In a buffer copy a stencil texel takes 1 byte and a depth texel at most 4; 16-bit depth
    // needs only 2, so the buffer is then larger than necessary.
    const u64 texel = aspect == vk::ImageAspectFlagBits::eStencil ? 1 : 4;
    // The 64-bit texel size comes first, so the whole product is computed in 64 bits. One
    // 1920x1080 layer needs 8,294,400 bytes for depth and 2,073,600 for stencil.
    const u64 size =
        texel * region.extent.width * region.extent.height * region.srcSubresource.layerCount;
    auto staging = std::make_unique<VideoCore::Buffer>(
        instance, scheduler, VideoCore::MemoryUsage::DeviceLocal, 0,
        vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst, size);
    // Zero row length and image height mean tightly packed rows, which is what the size above
    // assumes. Both copies use the same extent, so the data is read back exactly as it was laid
    // out.
    const vk::BufferImageCopy out{0, 0, 0, region.srcSubresource, region.srcOffset, region.extent};
    const vk::BufferImageCopy in{0, 0, 0, region.dstSubresource, region.dstOffset, region.extent};
    {
        auto borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = borrow.Get();
        cmdbuf.copyImageToBuffer(source, source_layout, staging->Handle(), out);
        // Makes the first copy's writes visible to the second. Without it the GPU could read the
        // buffer before it is filled.
        const vk::BufferMemoryBarrier2 between{vk::PipelineStageFlagBits2::eCopy,
                                               vk::AccessFlagBits2::eTransferWrite,
                                               vk::PipelineStageFlagBits2::eCopy,
                                               vk::AccessFlagBits2::eTransferRead,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               staging->Handle(),
                                               0,
                                               size};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, between, {}});
        cmdbuf.copyBufferToImage(staging->Handle(), destination, destination_layout, in);
    }
    // The buffer lives until the GPU has passed this submission.
    scheduler.DeferOperation([buffer = std::move(staging)]() mutable { buffer.reset(); });
}

// Carries out a clear that so far exists only as a mark in the colour buffer's metadata: if the
// bit is still set, it is dropped and the image is really cleared to the register's clear value.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::Regs& regs = Registers();
    const AmdGpu::ColorBuffer& buffer = regs.GetColorBuffer(0);
    // No buffer, no format or no fast clear means there is nothing to eliminate, so this is not
    // noted as a skipped draw, unlike the unusable targets below.
    if (buffer.Base() == 0 || buffer.GetDataFormat() == AmdGpu::DataFormat{} ||
        !AmdGpu::ColorFastClear(buffer)) {
        return;
    }
    TextureCache::ImageDesc desc = ColorTargetDesc(
        buffer, liverpool != nullptr ? liverpool->ColorExtent(0) : AmdGpu::CbDbExtent{});
    if (desc.info.guest_address == 0 || !texture_cache.FitsDevice(desc.info)) {
        NoteSkippedDraw(SkipKind::UnusableTarget);
        return;
    }
    const Common::SlotId id = texture_cache.FindImage(desc, false);
    if (!id) {
        // The device cannot allocate the target's image (logged).
        NoteSkippedDraw(SkipKind::UnusableTarget);
        return;
    }
    texture_cache.FindRenderTarget(id, desc);
    // The register holds the address in units of 256 bytes. The result is the key under which the
    // pending clear is recorded; with no entry there, nothing is pending.
    const u64 cmask = u64{regs.reg_array[AmdGpu::Reg::CbColorCmask(0)]} << 8;
    const auto entry = texture_cache.FindMetadata(cmask);
    if (!entry) {
        return;
    }
    const u32 first = AmdGpu::ColorSliceStart(buffer);
    const u32 last = AmdGpu::ColorSliceMax(buffer);
    // A bit of zero means no clear is waiting. Clearing anyway would wipe what has been drawn
    // since.
    if (((entry->clear_mask >> (first % 32)) & 1) == 0) {
        return;
    }
    // The last slice is included: a view of slices 2 to 5 drops four bits. With the bits gone, a
    // second elimination does not repeat the clear.
    for (u32 slice = first; slice <= last; ++slice) {
        ClearMetaSliceBit(cmask, slice);
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    image.access_tick = texture_cache.AgeTick();
    const vk::ClearValue value = LiverpoolToVK::ColorBufferClearValue(buffer);
    ScopeMarkerBegin(fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", buffer.Address(), cmask),
                     false);
    // Limited to the view's range, so slices outside it keep their content.
    image.Clear(value, ViewRange(desc.view_info));
    ScopeMarkerEnd(false);
}

// Resolves colour buffer 0 into colour buffer 1. Both descriptions are checked before either image
// is looked up, so an unusable destination does not cause a source image to be set up for nothing.
void Rasterizer::Resolve() {
    const AmdGpu::Regs& regs = Registers();
    const auto hint = [&](u32 n) {
        return liverpool != nullptr ? liverpool->ColorExtent(n) : AmdGpu::CbDbExtent{};
    };
    TextureCache::ImageDesc source_desc = ColorTargetDesc(regs.GetColorBuffer(0), hint(0));
    TextureCache::ImageDesc destination_desc = ColorTargetDesc(regs.GetColorBuffer(1), hint(1));
    if (source_desc.info.guest_address == 0 || destination_desc.info.guest_address == 0 ||
        !texture_cache.FitsDevice(source_desc.info) ||
        !texture_cache.FitsDevice(destination_desc.info)) {
        NoteSkippedDraw(SkipKind::UnusableTarget);
        return;
    }
    // One tick is taken for the whole operation, so both images carry the same access time.
    const u64 age = texture_cache.AgeTick();
    const Common::SlotId source_id = texture_cache.FindImage(source_desc, true);
    if (!source_id) {
        NoteSkippedDraw(SkipKind::UnusableTarget);
        return;
    }
    texture_cache.GetImage(source_id).access_tick = age;
    const Common::SlotId destination_id = texture_cache.FindImage(destination_desc, true);
    // The device cannot allocate one of the images (logged).
    if (!destination_id) {
        NoteSkippedDraw(SkipKind::UnusableTarget);
        return;
    }
    VideoCore::Image& destination = texture_cache.GetImage(destination_id);
    destination.access_tick = age;
    // Only the id is carried across the destination lookup, which may allocate an image; the
    // reference is fetched once both lookups are over.
    VideoCore::Image& source = texture_cache.GetImage(source_id);
    ScopeMarkerBegin(fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", regs.GetColorBuffer(0).Address(),
                                 regs.GetColorBuffer(1).Address()),
                     false);
    destination.Resolve(source, ViewRange(source_desc.view_info),
                        ViewRange(destination_desc.view_info));
    ScopeMarkerEnd(false);
}

// Copies the requested aspects from the surfaces the depth block reads to those it writes. One set
// of registers describes both sides, so the two requests differ only in the write flag.
void Rasterizer::DepthStencilCopy(bool depth, bool stencil) {
    const AmdGpu::Regs& regs = Registers();
    AmdGpu::DepthBuffer block;
    // Copies the registers as one run starting at kDbZInfo, so the array in DepthBuffer must keep
    // the register file's order.
    std::memcpy(block.regs.data(), &regs.reg_array[kDbZInfo], sizeof(block.regs));
    const AmdGpu::DepthView view{regs.reg_array[kDbDepthView]};
    const AmdGpu::DepthControl control{regs.reg_array[AmdGpu::Reg::DbDepthControl]};
    // The image must reach the last slice of the view, not just cover its length: a view of slices
    // 2 to 5 asks for 6 layers, although only 4 are copied.
    const u32 slices = view.SliceMax() + 1;
    const u64 htile = u64{regs.reg_array[kDbHtileDataBase]} << 8;
    const AmdGpu::CbDbExtent hint =
        liverpool != nullptr ? liverpool->DepthExtent() : AmdGpu::CbDbExtent{};
    // False describes the read surfaces and true the write surfaces.
    const auto request = [&](bool write) {
        return TextureCache::ImageDesc{VideoCore::ImageInfo{block, slices, htile, hint, write},
                                       VideoCore::ImageViewInfo{block, view, control},
                                       TextureCache::BindingType::DepthTarget};
    };
    TextureCache::ImageDesc source_desc = request(false);
    TextureCache::ImageDesc destination_desc = request(true);
    if (source_desc.info.guest_address == 0 || destination_desc.info.guest_address == 0 ||
        !texture_cache.FitsDevice(source_desc.info) ||
        !texture_cache.FitsDevice(destination_desc.info)) {
        NoteSkippedDraw(SkipKind::UnusableTarget);
        return;
    }
    const u64 age = texture_cache.AgeTick();
    const Common::SlotId source_id = texture_cache.FindImage(source_desc, false);
    // The destination is looked up only if the source was found, so a failed copy does not
    // allocate a second image.
    const Common::SlotId destination_id =
        source_id ? texture_cache.FindImage(destination_desc, false) : Common::SlotId{};
    // The device cannot allocate one of the images (logged).
    if (!source_id || !destination_id) {
        NoteSkippedDraw(SkipKind::UnusableTarget);
        return;
    }
    VideoCore::Image& source = texture_cache.GetImage(source_id);
    VideoCore::Image& destination = texture_cache.GetImage(destination_id);
    source.access_tick = age;
    destination.access_tick = age;

    ScopeMarkerBegin(fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                                 block.ZReadAddress(), block.StencilReadAddress(),
                                 block.ZWriteAddress(), block.StencilWriteAddress()),
                     false);
    const u32 first = view.SliceStart();
    // Slices 2 to 5 give a count of 4. If the maximum lies below the start, the unsigned
    // subtraction would wrap to a huge number, so one slice is used instead.
    const u32 count = view.SliceMax() >= first ? view.SliceMax() - first + 1 : 1;
    const VideoCore::SubresourceRange range{0, first, 1, count};
    // Image copies are not allowed inside a render pass, so it ends before the transitions and the
    // copy.
    scheduler.EndRendering();
    source.Transit(vk::ImageLayout::eTransferSrcOptimal, vk::AccessFlagBits2::eTransferRead, range);
    destination.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite,
                        range);
    vk::ImageAspectFlags aspect{};
    if (depth) {
        aspect |= vk::ImageAspectFlagBits::eDepth;
    }
    if (stencil) {
        aspect |= vk::ImageAspectFlagBits::eStencil;
    }
    // Only the aspects both images have are copied.
    const vk::ImageAspectFlags both = source.aspect_mask & destination.aspect_mask;
    aspect &= both;
    // Nothing is copied if no requested aspect is left, for example when only stencil is asked for
    // and one image has depth alone.
    if (aspect) {
        const vk::ImageCopy region = DrawRules::DepthCopyRegion(
            {source.info.width, source.info.height},
            {destination.info.width, destination.info.height}, aspect, first, count);
        // The copy must name the layout the images are in at that moment, which is eGeneral for
        // both when general layouts are in use.
        const bool general = GeneralLayouts();
        const vk::ImageLayout source_layout =
            general ? vk::ImageLayout::eGeneral : vk::ImageLayout::eTransferSrcOptimal;
        const vk::ImageLayout destination_layout =
            general ? vk::ImageLayout::eGeneral : vk::ImageLayout::eTransferDstOptimal;
        // Compared with the shared aspects, not with the request. Depth alone between two
        // depth-only images is copied directly; depth alone between two depth-stencil images
        // leaves stencil out and goes through the buffer.
        if (aspect == both) {
            auto borrow = scheduler.BorrowCommandBuffer();
            borrow.Get().copyImage(source.GetImage(), source_layout, destination.GetImage(),
                                   destination_layout, region);
        } else {
            // One aspect of a depth-stencil image: an image-to-image copy
            // may carry the other aspect along on some drivers, so the
            // aspect travels through a buffer.
            CopyAspectThroughBuffer(source.GetImage(), source_layout, destination.GetImage(),
                                    destination_layout, region);
        }
    }
    ScopeMarkerEnd(false);
}

} // namespace Vulkan
