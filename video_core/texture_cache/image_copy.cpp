// Image-to-image work outside render passes: copies of whole level chains
// (directly or through a buffer), a small image into one level of a larger
// one, resolves and clears, and the switch to a scaled backing.
#include <numeric>

#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

using A = vk::AccessFlagBits2;
using S = vk::PipelineStageFlagBits2;
using Regions = boost::container::small_vector<vk::ImageCopy, 8>;
using BufferRegions = boost::container::small_vector<vk::BufferImageCopy, 8>;

// The slot of `WaterScale::g_counters` that CountScaledCopy raises.
constexpr u32 kWaterScaleCopies = 6;

// Shared by all images and threads. It only limits how often SanitizeCopyLayers logs, so relaxed
// ordering is enough.
std::atomic<u64> g_layer_mismatches{0};

bool Is3D(const ImageInfo& info) {
    return info.type == AmdGpu::ImageType::Color3D;
}

// Asks for the Vulkan type the guest type converts to, so each guest type that becomes a 2D image
// counts, whereas Is3D compares the guest type itself.
bool Is2D(const ImageInfo& info) {
    return ConvertImageType(info.type) == vk::ImageType::e2D;
}

// Leaves a colour aspect as it is and reduces depth plus stencil to depth, the one aspect whose
// bytes BufferTexelBytes measures.
vk::ImageAspectFlags WithoutStencil(vk::ImageAspectFlags aspect) {
    return aspect & ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil};
}

// The layout to name in a copy command, which Vulkan requires to be the one the image is in when
// the command executes. Callers pass the layout they have just asked Transit for.
vk::ImageLayout CopyLayout(vk::ImageLayout layout) {
    return Vulkan::GeneralLayouts() ? vk::ImageLayout::eGeneral : layout;
}

// Adds one per operation, even when both images are scaled. A missing backing counts as unscaled.
void CountScaledCopy(const Image& dst, const Image& src) {
    if ((dst.backing != nullptr && dst.backing->scale > 1) ||
        (src.backing != nullptr && src.backing->scale > 1)) {
        WaterScale::g_counters[kWaterScaleCopies].fetch_add(1, std::memory_order_relaxed);
    }
}

// The size of a level: 5 shifted by 1 gives 2, and 1 shifted by 3 gives 1 rather than 0, as a
// Vulkan level is at least one texel in each direction.
u32 Shifted(u32 value, u32 shift) {
    return std::max(1u, value >> shift);
}

// Bytes of one texel block of `format` as a copy through a buffer lays out
// the aspect copied (depth without stencil).
u32 BufferTexelBytes(vk::Format format) {
    // In a buffer the depth aspect is packed without its stencil, so the block size of the whole
    // format would be wrong for some of these: D16S8 takes 2 bytes rather than 3, D32S8 takes 4
    // rather than 5.
    switch (format) {
    case vk::Format::eD16Unorm:
    case vk::Format::eD16UnormS8Uint:
        return 2;
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eX8D24UnormPack32:
    case vk::Format::eD32Sfloat:
    case vk::Format::eD32SfloatS8Uint:
        return 4;
    default:
        // At least 1, as ComputeBufferCopyLayout divides by a multiple of this value and a size of
        // zero would make that divisor zero.
        return std::max<u32>(1, vk::blockSize(format));
    }
}

// Counts whole blocks, rounding partial ones up. A 10x10 BC1 image at level 1 is 5x5 texels, which
// is 2x2 blocks of 8 bytes, so 32 bytes for each layer and depth slice.
u64 LevelBytes(const ImageInfo& info, u32 level, u32 layers) {
    const auto extent = vk::blockExtent(info.pixel_format);
    const u32 bw = std::max<u32>(1, extent[0]);
    const u32 bh = std::max<u32>(1, extent[1]);
    const u64 w = (Shifted(info.width, level) + bw - 1) / bw;
    const u64 h = (Shifted(info.height, level) + bh - 1) / bh;
    return w * h * Shifted(info.depth, level) * layers * BufferTexelBytes(info.pixel_format);
}

} // namespace

// Returns the layer counts for the source and the destination, in that order. `depth` is the depth
// of the 3D side at the level being copied and matters only between 2D and 3D, where layers on one
// side stand for depth slices on the other: 6 source layers into a 3D level of depth 4 give {4,
// 1}. Pairs of other differing types keep their counts.
std::pair<u32, u32> SanitizeCopyLayers(const ImageInfo& src, const ImageInfo& dst, u32 depth) {
    u32 s = src.layers;
    u32 d = dst.layers;
    if (Is3D(src) && s != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D source layers {} to 1.", s);
        s = 1;
    }
    if (Is3D(dst) && d != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D destination layers {} to 1.", d);
        d = 1;
    }
    if (ConvertImageType(src.type) == ConvertImageType(dst.type)) {
        if (s != d) {
            // fetch_add returns the value before the addition, so the calls that see 0, 1 and 2
            // log and later ones only count.
            if (g_layer_mismatches.fetch_add(1, std::memory_order_relaxed) < 3) {
                LOG_WARNING(Render_Vulkan,
                            "Coercing copy source layers {} and destination layers {} to minimum "
                            "(logged 3 times)",
                            s, d);
            }
            s = d = std::min(s, d);
        }
    } else if (Is2D(src) && Is3D(dst)) {
        if (s != depth) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy 2D source layers {} to 3D destination depth {}", s, depth);
            s = depth;
        }
    } else if (Is3D(src) && Is2D(dst)) {
        if (d != depth) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy 2D destination layers {} to 3D source depth {}", d, depth);
            d = depth;
        }
    }
    return {s, d};
}

// Lays the levels out one after another for CopyImageWithBuffer. Offsets are relative to the start
// of the copy's range in the buffer, and `size` is the end of the last level, without padding
// after it.
BufferCopyLayout ComputeBufferCopyLayout(const ImageInfo& src, const ImageInfo& dst) {
    BufferCopyLayout layout{};
    layout.levels = std::min({src.levels, dst.levels, ImageInfo::kMaxLevels});
    layout.layers = std::min(src.layers, dst.layers);
    // Each level starts on a multiple of 16 and of both texel sizes, as the
    // copy commands require of buffer offsets.
    const u64 a = BufferTexelBytes(src.pixel_format);
    const u64 b = BufferTexelBytes(dst.pixel_format);
    // Texel sizes need not be powers of two: 12 and 4 bytes with 16 give 48. That is why the
    // rounding below divides instead of masking; with 48, an offset of 100 moves up to 144.
    const u64 align = std::lcm(std::lcm(a, b), u64{16});
    u64 offset = 0;
    for (u32 m = 0; m < layout.levels; ++m) {
        offset = (offset + align - 1) / align * align;
        layout.offsets[m] = offset;
        // The same range is written in the source's layout and read in the destination's, so each
        // level reserves the larger of the two sizes.
        offset += std::max(LevelBytes(src, m, layout.layers), LevelBytes(dst, m, layout.layers));
    }
    layout.size = offset;
    return layout;
}

// Builds one region for each level both images have, then records the barriers and a single copy
// command. Afterwards this image is ready for shader and transfer reads, while the source stays in
// its transfer source state.
void Image::CopyImage(Image& src) {
    if (backing == nullptr || src.backing == nullptr) {
        return;
    }
    CountScaledCopy(*this, src);
    const u32 levels = std::min(src.info.levels, info.levels);
    if (src.info.pixel_format != info.pixel_format) {
        LOG_DEBUG(Render_Vulkan,
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(src.info.pixel_format), vk::to_string(info.pixel_format));
    }
    // Level 0 depth, taken from the destination when it is 3D and otherwise from the source. The
    // loop halves it for each level, so a depth of 8 gives 8, 4, 2, 1.
    const u32 depth = Is3D(info) ? info.depth : src.info.depth;
    SetBackingSamples(info.num_samples, false);
    src.SetBackingSamples(src.info.num_samples, true);

    Regions regions;
    for (u32 m = 0; m < levels; ++m) {
        const u32 dm = Shifted(depth, m);
        const auto [s, d] = SanitizeCopyLayers(src.info, info, dm);
        u32 src_layers = 1;
        u32 dst_layers = 1;
        u32 extent_depth = 1;
        // Vulkan copies between 2D layers and 3D slices by giving the 2D side the layer count, the
        // 3D side one layer, and the extent a depth equal to that layer count. The two mixed cases
        // here mirror each other.
        if (Is2D(src.info) && Is3D(info)) {
            src_layers = s;
            extent_depth = s;
        } else if (Is3D(src.info) && Is2D(info)) {
            dst_layers = d;
            extent_depth = d;
        } else if (Is3D(src.info)) {
            extent_depth = dm;
        } else {
            // The minimum still matters after SanitizeCopyLayers, which leaves the counts unequal
            // for pairs such as 1D and 2D.
            src_layers = dst_layers = std::min(s, d);
        }
        // Both images hold the region: a larger source gives only what fits.
        const u32 width = std::min(Shifted(src.info.width, m), Shifted(info.width, m));
        const u32 height = std::min(Shifted(src.info.height, m), Shifted(info.height, m));
        regions.push_back(vk::ImageCopy{{WithoutStencil(src.aspect_mask), m, 0, src_layers},
                                        {},
                                        {WithoutStencil(aspect_mask), m, 0, dst_layers},
                                        {},
                                        {width, height, extent_depth}});
    }

    // Copy commands are not allowed inside a render pass, so rendering ends before the transitions
    // and the copy are recorded.
    scheduler->EndRendering();
    src.Transit(vk::ImageLayout::eTransferSrcOptimal, A::eTransferRead);
    Transit(vk::ImageLayout::eTransferDstOptimal, A::eTransferWrite);
    {
        const auto borrow = scheduler->BorrowCommandBuffer();
        // Vulkan requires at least one region in a copy command, so an image without levels gets
        // the transitions alone.
        if (!regions.empty()) {
            (*borrow).copyImage(src.GetImage(), src.backing->state.layout, GetImage(),
                                backing->state.layout, static_cast<u32>(regions.size()),
                                regions.data());
        }
        // Recorded through the borrowed command buffer, after the copy, so that later shader and
        // transfer reads wait for its writes.
        Transit(vk::ImageLayout::eGeneral, A::eShaderRead | A::eTransferRead, {}, *borrow);
    }
}

// Moves the raw bytes of each level from the source into the buffer and from there into this
// image. Each half names the aspect of its own image, which lets depth data land in a colour image
// or the reverse, something a direct image copy does not generally allow. The range used is
// `layout.size` bytes from `offset`, and its former contents are overwritten.
void Image::CopyImageWithBuffer(Image& src, vk::Buffer buffer, u64 offset, u64 buffer_size) {
    if (backing == nullptr || src.backing == nullptr) {
        return;
    }
    CountScaledCopy(*this, src);
    // Every level copies the layers both images hold.
    const BufferCopyLayout layout = ComputeBufferCopyLayout(src.info, info);
    // The first test keeps the unsigned subtraction from wrapping: with offset 0x100 in a buffer
    // of 0x80 bytes, the difference would become huge and pass the second test. Refusing here
    // comes before any command is recorded or state changed.
    if (offset > buffer_size || buffer_size - offset < layout.size) {
        LOG_ERROR(Render_Vulkan,
                  "Image copy through a buffer refused: {} bytes needed from offset {:#x}, the "
                  "buffer holds {}",
                  layout.size, offset, buffer_size);
        return;
    }
    SetBackingSamples(info.num_samples, false);
    src.SetBackingSamples(src.info.num_samples, true);

    BufferRegions regions;
    for (u32 m = 0; m < layout.levels; ++m) {
        // Each region first covers the whole source level. The two zeros are row length and image
        // height, which Vulkan reads as tightly packed to the image extent.
        regions.push_back(vk::BufferImageCopy{
            offset + layout.offsets[m],
            0,
            0,
            {WithoutStencil(src.aspect_mask), m, 0, layout.layers},
            {},
            {Shifted(src.info.width, m), Shifted(src.info.height, m), Shifted(src.info.depth, m)}});
    }

    scheduler->EndRendering();
    src.Transit(vk::ImageLayout::eTransferSrcOptimal, A::eTransferRead);
    Transit(vk::ImageLayout::eTransferDstOptimal, A::eTransferWrite);
    // Orders transfer work against transfer work on just the bytes this copy uses. The two equal
    // queue family indices mean that no ownership changes hands.
    const auto barrier = [&](vk::CommandBuffer cmdbuf, vk::AccessFlags2 before,
                             vk::AccessFlags2 after) {
        const vk::BufferMemoryBarrier2 range{S::eTransfer, before, S::eTransfer, after, 0, 0,
                                             buffer,       offset, layout.size};
        vk::DependencyInfo dependency{};
        dependency.dependencyFlags = vk::DependencyFlagBits::eByRegion;
        dependency.bufferMemoryBarrierCount = 1;
        dependency.pBufferMemoryBarriers = &range;
        cmdbuf.pipelineBarrier2(dependency);
    };
    const auto borrow = scheduler->BorrowCommandBuffer();
    const vk::CommandBuffer cmdbuf = *borrow;
    if (!regions.empty()) {
        // Earlier transfer reads of this range, such as the second half of a previous copy through
        // the same buffer, must finish before the bytes are replaced.
        barrier(cmdbuf, A::eTransferRead, A::eTransferWrite);
        cmdbuf.copyImageToBuffer(src.GetImage(), CopyLayout(vk::ImageLayout::eTransferSrcOptimal),
                                 buffer, static_cast<u32>(regions.size()), regions.data());
        // Without this the copy into the image could read the buffer before the source's bytes
        // have arrived.
        barrier(cmdbuf, A::eTransferWrite, A::eTransferRead);
        // The regions are reused for the second half: buffer offset, level and layers stay, while
        // the aspect and, where needed, the extent change to the destination's.
        for (vk::BufferImageCopy& region : regions) {
            region.imageSubresource.aspectMask = WithoutStencil(aspect_mask);
            // The destination takes what it holds of each level, reading
            // the source's rows.
            const u32 m = region.imageSubresource.mipLevel;
            const vk::Extent3D whole = region.imageExtent;
            region.imageExtent = vk::Extent3D{std::min(whole.width, Shifted(info.width, m)),
                                              std::min(whole.height, Shifted(info.height, m)),
                                              std::min(whole.depth, Shifted(info.depth, m))};
            // A trimmed extent would otherwise also set the row spacing. With a source level of
            // 8x8 and a destination of 4x4, rows would be taken as 4 texels long and the second
            // row would start in the middle of the source's first. Naming the source's width and
            // height keeps rows and slices where they were written.
            if (region.imageExtent != whole) {
                region.bufferRowLength = whole.width;
                region.bufferImageHeight = whole.height;
            }
        }
        cmdbuf.copyBufferToImage(buffer, GetImage(),
                                 CopyLayout(vk::ImageLayout::eTransferDstOptimal),
                                 static_cast<u32>(regions.size()), regions.data());
    }
    Transit(vk::ImageLayout::eGeneral, A::eShaderRead | A::eTransferRead, {}, cmdbuf);
}

// Copies level 0 of `src` into level `mip` of this image, starting at layer `slice`. The level
// must exist and its size in elements must match the source's, while layers that do not fit are
// dropped.
void Image::CopyMip(Image& src, u32 mip, u32 slice) {
    if (backing == nullptr || src.backing == nullptr) {
        return;
    }
    CountScaledCopy(*this, src);
    // A shift of 2 divides by the 4 texels of a block's side. Level 2 of a compressed image 256
    // wide is 256 >> (2 + 2) = 16 elements, which matches an uncompressed source 16 wide.
    const u32 dst_shift = info.props.is_block_compressed ? 2 : 0;
    const u32 src_shift = src.info.props.is_block_compressed ? 2 : 0;
    // The source is the destination's level: the sizes in elements (blocks
    // for a compressed image, at least one) agree, as `MipOf` found them.
    const auto elements = [](u32 value, u32 shift) { return std::max(1u, value >> shift); };
    ASSERT(mip < info.levels && mip < ImageInfo::kMaxLevels);
    ASSERT(elements(info.width, dst_shift + mip) == elements(src.info.width, src_shift));
    ASSERT(elements(info.height, dst_shift + mip) == elements(src.info.height, src_shift));
    ASSERT(elements(info.mips[mip].pitch, dst_shift) == elements(src.info.pitch, src_shift));
    const auto [s, d] = SanitizeCopyLayers(src.info, info, src.info.depth);
    // Layers past the end of the destination are not written.
    const u32 dst_layers = slice < info.layers ? std::min(d, info.layers - slice) : 0;
    const u32 src_layers = std::min(s, dst_layers);
    const vk::ImageCopy region{{src.aspect_mask, 0, 0, src_layers},
                               {},
                               {src.aspect_mask, mip, slice, dst_layers},
                               {},
                               {std::min(src.info.width, Shifted(info.width, mip)),
                                std::min(src.info.height, Shifted(info.height, mip)),
                                src.info.depth}};
    SetBackingSamples(info.num_samples, true);
    src.SetBackingSamples(src.info.num_samples, true);
    scheduler->EndRendering();
    Transit(vk::ImageLayout::eTransferDstOptimal, A::eTransferWrite);
    src.Transit(vk::ImageLayout::eTransferSrcOptimal, A::eTransferRead);
    const auto borrow = scheduler->BorrowCommandBuffer();
    // A region with zero layers is not valid in Vulkan, so the command is left out, but the
    // transitions around it still happen.
    if (dst_layers != 0) {
        (*borrow).copyImage(src.GetImage(), src.backing->state.layout, GetImage(),
                            backing->state.layout, region);
    }
    Transit(vk::ImageLayout::eGeneral, A::eShaderRead | A::eTransferRead, {}, *borrow);
}

// Brings level 0 of a colour image into this one, averaging samples or copying plainly according
// to the source's backing. The base layers come from the two ranges. Neither image is moved on
// afterwards, so both stay in the transfer states set here.
void Image::Resolve(Image& src, const SubresourceRange& src_range,
                    const SubresourceRange& dst_range) {
    if (backing == nullptr || src.backing == nullptr) {
        return;
    }
    // The destination of a Vulkan resolve must have a single sample.
    SetBackingSamples(1, false);
    scheduler->EndRendering();
    src.Transit(vk::ImageLayout::eTransferSrcOptimal, A::eTransferRead, src_range);
    Transit(vk::ImageLayout::eTransferDstOptimal, A::eTransferWrite, dst_range);
    const auto [s, d] = SanitizeCopyLayers(src.info, info, 1);
    // The extent stays inside both images.
    const vk::Extent3D extent{std::min(info.width, src.info.width),
                              std::min(info.height, src.info.height), 1};
    const vk::ImageLayout src_layout = CopyLayout(vk::ImageLayout::eTransferSrcOptimal);
    const vk::ImageLayout dst_layout = CopyLayout(vk::ImageLayout::eTransferDstOptimal);
    const vk::ImageSubresourceLayers src_layers{vk::ImageAspectFlagBits::eColor, 0,
                                                src_range.base_layer, s};
    const vk::ImageSubresourceLayers dst_layers{vk::ImageAspectFlagBits::eColor, 0,
                                                dst_range.base_layer, d};
    {
        const auto borrow = scheduler->BorrowCommandBuffer();
        // Tests the sample count the source's Vulkan image was created with, since resolveImage
        // accepts only a multisampled source and a single-sampled one needs an ordinary copy.
        if (src.backing->image.CreateInfo().samples == vk::SampleCountFlagBits::e1) {
            (*borrow).copyImage(src.GetImage(), src_layout, GetImage(), dst_layout,
                                vk::ImageCopy{src_layers, {}, dst_layers, {}, extent});
        } else {
            (*borrow).resolveImage(src.GetImage(), src_layout, GetImage(), dst_layout,
                                   vk::ImageResolve{src_layers, {}, dst_layers, {}, extent});
        }
    }
    // The contents now come from the GPU: the dirty mark goes, the modified mark is set, and the
    // other flags are kept.
    flags = (flags & ~u32{ImageFlagBits::Dirty}) | ImageFlagBits::GpuModified;
}

// Clears colour only, in the levels and layers of `range`. Transit is given no range, and no
// closing transition follows, so the next user has to move the image out of the transfer
// destination state.
void Image::Clear(const vk::ClearValue& value, const SubresourceRange& range) {
    if (backing == nullptr) {
        return;
    }
    const vk::ImageSubresourceRange vk_range{vk::ImageAspectFlagBits::eColor, range.base_level,
                                             range.level_count, range.base_layer,
                                             range.layer_count};
    scheduler->EndRendering();
    Transit(vk::ImageLayout::eTransferDstOptimal, A::eTransferWrite);
    const auto borrow = scheduler->BorrowCommandBuffer();
    (*borrow).clearColorImage(GetImage(), CopyLayout(vk::ImageLayout::eTransferDstOptimal),
                              value.color, vk_range);
}

// Makes a backing with `scale` times the guest size current, reusing one made earlier with the
// same sample count. Nothing is copied here: the contents of the previous backing are not carried
// over.
void Image::SetBackingScale(u32 scale) {
    if (backing == nullptr || backing->scale == scale) {
        return;
    }
    ASSERT_MSG(info.levels == 1 && info.layers == 1 && !Is3D(info),
               "Scaled backings are single-level 2D images");
    const u32 samples = backing->num_samples;
    BackingImage* target = nullptr;
    // Both values must match, as one image can hold backings for several sample counts and scales.
    for (BackingImage& candidate : backing_images) {
        if (candidate.num_samples == samples && candidate.scale == scale) {
            target = &candidate;
            break;
        }
    }
    if (target == nullptr) {
        // Keeps the format, usage and samples of the current backing but computes the size from
        // the guest's, not from the backing's, so scales do not multiply: going from scale 2 to 3
        // with a guest width of 1280 gives 3840, not 7680.
        vk::ImageCreateInfo ci = backing->image.CreateInfo();
        ci.extent.width = scale * info.width;
        ci.extent.height = scale * info.height;
        target = CreateBacking(samples, scale, ci);
        if (target == nullptr) {
            // The current backing stays (the failure is logged).
            return;
        }
        Vulkan::SetObjectName(
            instance->GetDevice(), target->image.Get(),
            fmt::format("Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (x{} backing)", info.width,
                        info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                        vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                        info.layers, info.levels, samples, scale));
    }
    // Done only once the target exists, so a failed creation leaves the table entry, the epoch and
    // the backing untouched. The entry is dropped and the epoch raised before the pointer changes,
    // because both concern users of the image that is being replaced.
    TexTable::KillImage(tex_table_stamp, tex_table_slot);
    g_image_epoch.fetch_add(1, std::memory_order_acq_rel);
    backing = target;
}

} // namespace VideoCore
