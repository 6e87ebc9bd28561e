// Overlap resolution: what becomes of a cached image that overlaps a
// request without matching it (a level or slice of it, grown, converted
// between depth and colour, merged into a larger image, freed as stale or
// left alone), and the stencil copies that keep stencil values across
// depth conversions.
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

using A = vk::AccessFlagBits2;

// Decides what happens when a requested image shares memory with a cached one that does not match
// it. ResolveOverlap compares the addresses first, then layout, depth use, size and resources, and
// answers with an image to use, a level and slice inside it, or nothing. Replacement images are
// built by ResolveDepthOverlap and ExpandImage, which copy the old contents before the cached
// image is freed. Where contents are not carried over, FreeOverlapped writes GPU results back to
// guest memory first. Stencil values that a conversion to a format without stencil would lose are
// kept in side images, keyed by guest address, and copied back when a stencil format returns.
vk::ImageAspectFlags StencilOrColor(const Image& image) {
    return (image.aspect_mask & vk::ImageAspectFlagBits::eStencil)
               ? vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil}
               : vk::ImageAspectFlags{vk::ImageAspectFlagBits::eColor};
}

// These are bits of an image's bind_flags. The first two say how the image is bound at present;
// kBindAgain is added when a bound image is replaced or freed, since the binding then refers to an
// image that is gone.
constexpr u8 kBoundTexture = 1;
constexpr u8 kBoundTarget = 2;
constexpr u8 kBindAgain = 4;
constexpr u64 kSafeAge = 32;

std::pair<u32, u32> BlockDim(const ImageInfo& info) {
    // Compressed sizes are counted in 4x4 blocks, so a 256x128 compressed image gives 64x32 and
    // matches an uncompressed image with one texel per block. The pitch is used rather than the
    // width, because it is what fixes the layout in memory.
    const u32 shift = info.props.is_block_compressed ? 2 : 0;
    return {info.pitch >> shift, info.height >> shift};
}

// Levels first, then layers.
std::pair<u32, u32> Resources(const ImageInfo& info) {
    // Pairs compare by their first member and use the second only on a tie: 1 level with 6 layers
    // is less than 2 levels with 1 layer.
    return {info.levels, info.layers};
}

bool StencilShadowOn() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_STENCIL_SHADOW"));
    return on;
}

std::string FormatName(vk::Format format) {
    return vk::to_string(format);
}

} // namespace

bool TextureCache::SafeToDelete(const Image& image) const {
    // The comparison is strict: an image last used at tick 100 becomes deletable at tick 133, not
    // at 132.
    return image.access_tick + kSafeAge < AgeTick();
}

void TextureCache::FreeOverlapped(Common::SlotId id) {
    // Bytes only the GPU wrote reach guest memory before the image goes.
    WriteBackBeforeFree(id);
    FreeImage(id);
}

Common::SlotId TextureCache::BuildRegistered(const ImageInfo& info) {
    return CreateImage(info);
}

void TextureCache::LogUnresolvable(const ImageInfo& info, BindingType binding, const Image& old,
                                   Common::SlotId merged) const {
    const ImageInfo& o = old.info;
    const u64 tick = AgeTick();
    // The estimate covers one level, one layer and one sample without padding: 1920x1080x1 at 32
    // bits gives 8294400 bytes. A larger guest size is therefore normal for images with mips,
    // layers or tiling.
    const double expected =
        static_cast<double>(u64{info.width} * info.height * info.depth * info.num_bits / 8);
    // Zero sizes are replaced by 1 for the divisions only, so the ratios in the log stay finite.
    const double expected_div = expected == 0.0 ? 1.0 : expected;
    const double old_size = o.guest_size == 0 ? 1.0 : static_cast<double>(o.guest_size);
    const auto dump = [](const ImageInfo& i) {
        return fmt::format(
            "  Address:        {:#x}\n  Size:           {:#x} bytes\n  Format:         "
            "{}\n  Type:           {}\n  Width:          {}\n  Height:         "
            "{}\n  Depth:          {}\n  Pitch:          {}\n  Mip levels:     "
            "{}\n  Array layers:   {}\n  Samples:        {}\n  Tile mode:      "
            "{:#x}\n  Block size:     {} bits\n  Is block-comp:  {}\n  Guest "
            "size:     {:#x}\n",
            i.guest_address, i.guest_size, FormatName(i.pixel_format), static_cast<u32>(i.type),
            i.width, i.height, i.depth, i.pitch, i.levels, i.layers, i.num_samples,
            static_cast<u32>(i.tile_mode), i.num_bits, i.props.is_block_compressed, i.guest_size);
    };
    const double new_size = static_cast<double>(info.guest_size);
    LOG_ERROR(
        Render_Vulkan,
        "Unresolvable image overlap with equal memory address:\n=== OLD IMAGE (cached) ===\n{}  "
        "Last accessed:  tick {}\n  Safe to delete: {}\n\n=== NEW IMAGE (requested) ===\n{}\n=== "
        "COMPARISON ===\n  Same format:           {}\n  Same type:             {}\n  Same tile "
        "mode:        {}\n  Same block size:       {}\n  Same BlockDim:         {}\n  Same "
        "pitch:            {}\n  Old resources <= new:  {} (old: {}, new: {})\n  Old size <= new "
        "size:  {}\n  Expected size (calc):  {} bytes\n  Size ratio (new/expected): {:.2f}x\n  "
        "Size ratio (new/old):  {:.2f}x\n  Old vs expected diff:  {} bytes ({:+.2f}%)\n  New vs "
        "expected diff:  {} bytes ({:+.2f}%)\n  Merged image ID:       {}\n  Binding type:         "
        " "
        "{}\n  Current tick:          {}\n  Age (ticks since last access): {}",
        dump(o), old.access_tick, SafeToDelete(old), dump(info),
        o.pixel_format == info.pixel_format, o.type == info.type, o.tile_mode == info.tile_mode,
        o.num_bits == info.num_bits, BlockDim(o) == BlockDim(info), o.pitch == info.pitch,
        Resources(o) <= Resources(info), o.levels, info.levels, o.guest_size <= info.guest_size,
        static_cast<u64>(expected), new_size / expected_div, new_size / old_size,
        static_cast<s64>(o.guest_size) - static_cast<s64>(expected),
        (static_cast<double>(o.guest_size) - expected) * 100.0 / expected_div,
        static_cast<s64>(info.guest_size) - static_cast<s64>(expected),
        (new_size - expected) * 100.0 / expected_div, static_cast<s32>(merged.index),
        static_cast<u32>(binding), tick, tick - std::min(tick, old.access_tick));
}

// In the result, level and slice -1 mean that the id stands for the whole image; otherwise they
// name the part of it that the request covers. merged_id is the image that earlier overlaps of the
// same request led to, and may be empty. The cached image may be freed in here, so the caller must
// not rely on cached_id afterwards unless it is the id returned.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& info, BindingType binding,
                                                         Common::SlotId cached_id,
                                                         Common::SlotId merged_id) {
    Image& cached = slot_images[cached_id];
    const ImageInfo& k = cached.info;
    const OverlapResult none{{}, -1, -1};
    const OverlapResult merged{merged_id, -1, -1};

    if (info.guest_address == k.guest_address) {
        // Bits are multiplied by samples so that a multisampled image can match a single-sampled
        // one with the same bytes per pixel: 32 bits with 4 samples equals 128 bits with 1.
        if (BlockDim(info) != BlockDim(k) ||
            u64{info.num_bits} * info.num_samples != u64{k.num_bits} * k.num_samples) {
            // The memory has been laid out anew. A cached image used recently may still be needed,
            // so it is left in place and only an old one is freed.
            if (SafeToDelete(cached)) {
                FreeOverlapped(cached_id);
            }
            return merged;
        }
        // An empty id means that neither side is depth or that no replacement could be allocated;
        // the checks below then go on with the cached image still present.
        if (const Common::SlotId depth = ResolveDepthOverlap(info, binding, cached_id)) {
            return {depth, -1, -1};
        }
        // The block grids already agree here, so each texel of the cached image holds one
        // compressed block, and its contents can be copied over.
        if (info.props.is_block_compressed && !k.props.is_block_compressed) {
            return {ExpandImage(info, cached_id), -1, -1};
        }
        // Equal sizes with a 3D image on one side are the same data seen as depth slices or as
        // layers. This needs an image of the other type, so the contents move into a new one.
        if (info.guest_size == k.guest_size &&
            (info.type == AmdGpu::ImageType::Color3D || k.type == AmdGpu::ImageType::Color3D)) {
            return {ExpandImage(info, cached_id), -1, -1};
        }
        // The request fits inside the cached image or reads it in another format. An image found
        // earlier takes precedence, and the result is used only if its format can be viewed as the
        // requested one.
        if (info.guest_size <= k.guest_size || info.pixel_format != k.pixel_format) {
            const Common::SlotId result = merged_id ? merged_id : cached_id;
            if (IsVulkanFormatCompatible(slot_images[result].info.pixel_format,
                                         info.pixel_format)) {
                return {result, -1, -1};
            }
            return none;
        }
        // Same format and type but more levels or layers: the request is a fuller description of
        // the same image, such as 1 level growing to 10.
        if (info.type == k.type && Resources(k) < Resources(info)) {
            return {ExpandImage(info, cached_id), -1, -1};
        }
        if (info.tile_mode != k.tile_mode) {
            if (SafeToDelete(cached)) {
                FreeOverlapped(cached_id);
            }
            return merged;
        }
        LogUnresolvable(info, binding, cached, merged_id);
        if (info.type == k.type && Resources(info) == Resources(k)) {
            // The same texels in the same layout whose description reaches
            // further (a macro-tiled slice padded to whole tiles where the
            // cached description stopped at its last row): the larger image
            // takes the cached one's contents, so what the GPU drew there is
            // not lost to a second image built from guest memory.
            return {ExpandImage(info, cached_id), -1, -1};
        }
        return merged;
    }

    if (info.guest_address > k.guest_address) {
        // MipOf and SliceOf answer negative when there is no match. The slice is looked up only
        // for a level that was found, since the search depends on it.
        const s32 mip = info.MipOf(k);
        if (mip >= 0) {
            const s32 slice = info.SliceOf(k, mip);
            if (slice >= 0) {
                return {cached_id, mip, slice};
            }
        }
        // The request starts inside the cached image but is no level or slice of it, so the memory
        // has probably been reused. Only an image past the safe age is freed.
        if (SafeToDelete(cached)) {
            FreeOverlapped(cached_id);
        }
        return none;
    }

    // The roles are now reversed: the cached image starts above the request and may be one of its
    // levels or slices.
    const s32 mip = k.MipOf(info);
    const s32 slice = mip < 0 ? -1 : k.SliceOf(info, mip);
    if (mip < 0 || slice < 0) {
        return merged;
    }
    // The cached part is bound as a target right now. It is flagged to be bound again before it is
    // freed, and the merged image takes over its target mark and gets a fresh touch stamp. Its
    // contents are not copied, so they go through the write-back in FreeOverlapped.
    if ((cached.bind_flags & kBoundTarget) != 0) {
        cached.bind_flags |= kBindAgain;
        if (merged_id) {
            Image& merged_image = slot_images[merged_id];
            merged_image.touch_stamp = gc_tick;
            merged_image.bind_flags |= kBoundTarget;
        }
        FreeOverlapped(cached_id);
        return merged;
    }
    // The part is copied into its place in the larger image, so it can be freed without a
    // write-back.
    if (merged_id) {
        slot_images[merged_id].CopyMip(cached, static_cast<u32>(mip), static_cast<u32>(slice));
        FreeImage(cached_id);
        return merged;
    }
    // With no larger image yet there is nowhere to copy to, so the cached part stays.
    return none;
}

// Returns the cached image if the binding can use it as it is, a converted replacement if not, or
// an empty id if neither side is depth or the replacement cannot be allocated. When a replacement
// is returned, the cached image has been freed.
Common::SlotId TextureCache::ResolveDepthOverlap(const ImageInfo& info, BindingType binding,
                                                 Common::SlotId cached_id) {
    const ImageInfo& k = slot_images[cached_id].info;
    const bool request_depth = info.props.is_depth;
    const bool cached_depth = k.props.is_depth;
    if (!request_depth && !cached_depth) {
        return {};
    }
    bool recreate = Resources(k) < Resources(info);
    switch (binding) {
    case BindingType::Texture:
        // Sampling a depth image through a colour request keeps the depth image; only a depth
        // request over a colour image forces a conversion.
        recreate |= request_depth && !cached_depth;
        break;
    case BindingType::Storage:
        recreate |= cached_depth;
        break;
    case BindingType::RenderTarget:
        ASSERT(!request_depth);
        recreate |= cached_depth;
        break;
    case BindingType::DepthTarget:
        // A depth target must agree in stencil and in bits per texel. A colour image, or a depth
        // image with the wrong layout, is converted.
        recreate |= !cached_depth || k.props.has_stencil != info.props.has_stencil ||
                    k.num_bits != info.num_bits;
        break;
    }
    if (!recreate) {
        return cached_id;
    }

    ImageInfo new_info = info;
    // A request for fewer levels must not shrink the image: a cached image of 10 levels asked for
    // with 1 is rebuilt with 10, so the others have a place to go.
    if (Resources(k) > Resources(info)) {
        new_info.levels = k.levels;
        new_info.layers = k.layers;
    }
    const Common::SlotId new_id = BuildRegistered(new_info);
    if (!new_id) {
        // Not allocated (logged): the cached image stays as it is.
        return {};
    }
    Image& created = slot_images[new_id];
    Image& cached = slot_images[cached_id];
    created.usage = cached.usage;
    // The contents are to come from the cached image, so the new one must not be filled from guest
    // memory.
    created.flags &= ~ImageFlagBits::Dirty;
    created.info.htile_clear_mask = 0;

    const bool copied_all = CopyDepthOverlap(created, cached);
    // This has to happen before the cached image is freed below, because saving the stencil reads
    // from it.
    if (StencilShadowOn()) {
        if (cached.info.props.has_stencil && !created.info.props.has_stencil) {
            SaveStencilShadow(cached_id);
        } else if (!cached.info.props.has_stencil && created.info.props.has_stencil) {
            RestoreStencilShadow(new_id);
        }
    }
    // After a copy the contents live on in the new image. Without one they exist only in the
    // cached image, so GPU results are written back before it goes.
    if (copied_all) {
        FreeImage(cached_id);
    } else {
        FreeOverlapped(cached_id);
    }
    return new_id;
}

// Returns true only if a copy was recorded; the caller relies on this to choose between a plain
// free and one with write-back.
bool TextureCache::CopyDepthOverlap(Image& created, Image& cached) {
    using A = vk::AccessFlagBits2;
    if (!created.HasBacking() || !cached.HasBacking()) {
        return false;
    }
    if (created.info.num_samples == 1 && cached.info.num_samples == 1) {
        if (instance.IsMaintenance8Supported()) {
            created.CopyImage(cached);
        } else {
            // A scratch buffer of the copy's own size, each level at its own
            // offset, released once the GPU is past this tick.
            const BufferCopyLayout layout = ComputeBufferCopyLayout(cached.info, created.info);
            // The scratch buffer's size is passed as 32 bits, so a larger layout is refused rather
            // than cut short. A size of 0 means there is nothing to copy.
            if (layout.size == 0 || layout.size > 0xFFFFFFFFull) {
                return false;
            }
            const auto scratch = tile_manager.PassScratchBuffer(static_cast<u32>(layout.size));
            created.CopyImageWithBuffer(cached, scratch.buffer, 0, layout.size);
        }
        return true;
    }
    // A multisampled depth image is filled from a single-sampled colour one by drawing, since
    // Vulkan image copies need equal sample counts. Each colour texel carries the values of all
    // the samples of one pixel.
    if (cached.info.num_samples == 1 && created.info.props.is_depth &&
        created.info.num_samples >= 2 && created.info.num_samples <= BlitHelper::kMaxDepthSamples) {
        cached.Transit(vk::ImageLayout::eShaderReadOnlyOptimal, A::eShaderRead);
        created.Transit(vk::ImageLayout::eDepthAttachmentOptimal, A::eDepthStencilAttachmentWrite);
        // The pass draws with the sample count the Vulkan image has.
        const u32 samples = static_cast<u32>(created.backing->image.CreateInfo().samples);
        blit_helper->ReinterpretColorAsMsDepth(created.info.width, created.info.height, samples,
                                               cached.info.pixel_format, created.info.pixel_format,
                                               cached.GetImage(), created.GetImage());
        return true;
    }
    if (cached.info.num_samples == 1 && created.info.props.is_depth &&
        created.info.num_samples > BlitHelper::kMaxDepthSamples) {
        LOG_WARNING(Render_Vulkan,
                    "Depth overlap copy of {} samples refused: a colour texel holds {} samples",
                    created.info.num_samples, BlitHelper::kMaxDepthSamples);
        return false;
    }
    LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy");
    return false;
}

// Builds an image for the new description, moves the cached contents into it and frees the cached
// image. It returns an empty id, with the cached image untouched, if the new one cannot be
// allocated.
Common::SlotId TextureCache::ExpandImage(const ImageInfo& info, Common::SlotId cached_id) {
    const Common::SlotId new_id = BuildRegistered(info);
    if (!new_id) {
        // Not allocated (logged): the cached image stays as it is.
        return {};
    }
    Image& created = slot_images[new_id];
    // Order matters: guest memory fills the whole new image first, then the cached contents go on
    // top. Done the other way round, the refresh would overwrite what the GPU drew.
    RefreshImage(created);
    Image& cached = slot_images[cached_id];
    created.CopyImage(cached);
    if ((cached.bind_flags & (kBoundTexture | kBoundTarget)) != 0) {
        cached.bind_flags |= kBindAgain;
    }
    // Bytes the GPU wrote into the cached image now live only in the new
    // one: it is written back in their place when it goes.
    const u32 gpu_modified = cached.flags & ImageFlagBits::GpuModified;
    FreeImage(cached_id);
    TrackImage(new_id);
    // Dirty is dropped because the contents are now current, while GpuModified is carried over;
    // without it the GPU's results would not be written back later.
    created.flags = (created.flags & ~u32{ImageFlagBits::Dirty}) | gpu_modified;
    return new_id;
}

void TextureCache::SaveStencilShadow(Common::SlotId id) {
    const Image& image = slot_images[id];
    const u64 address = image.info.guest_address;
    const auto found = stencil_shadows.find(address);
    // The map may still hold the id of an image that has since been erased, so the slot is checked
    // before use. A shadow of the same size is reused and simply overwritten.
    if (found != stencil_shadows.end() && slot_images.is_stored(found->second)) {
        const Image& shadow = slot_images[found->second];
        if (shadow.info.width == image.info.width && shadow.info.height == image.info.height &&
            shadow.info.depth == image.info.depth) {
            CopyStencilAspect(id, found->second);
            return;
        }
    }
    // The shadow copies the image's description but becomes a plain 8-bit colour image, one byte
    // per stencil value. The addresses of the compression metadata are cleared, as they describe
    // the original image and not this copy.
    ImageInfo info = image.info;
    info.pixel_format = vk::Format::eR8Uint;
    info.props.is_depth = 0;
    info.props.has_stencil = 0;
    info.num_bits = 8;
    info.cmask_address = 0;
    info.fmask_address = 0;
    info.htile_address = 0;
    info.htile_clear_mask = 0xFFFFFFFF;
    ReturnReleasedImages();
    const Common::SlotId shadow_id =
        slot_images.insert(instance, scheduler, blit_helper.get(), slot_image_views, info);
    if (slot_images[shadow_id].AllocationFailed()) {
        slot_images.erase(shadow_id);
        return;
    }
    // With no flags set the shadow is neither dirty nor registered, so it is not treated as an
    // image backed by guest memory.
    slot_images[shadow_id].flags = 0;
    stencil_shadows[address] = shadow_id;
    LOG_WARNING(Render_Vulkan, "StencilShadow: created {}x{} shadow for {:#x}", info.width,
                info.height, address);
    CopyStencilAspect(id, shadow_id);
}

void TextureCache::RestoreStencilShadow(Common::SlotId id) {
    const Image& image = slot_images[id];
    const auto found = stencil_shadows.find(image.info.guest_address);
    if (found == stencil_shadows.end() || !slot_images.is_stored(found->second)) {
        return;
    }
    const Image& shadow = slot_images[found->second];
    // A shadow of another size belongs to an earlier use of the address, so the new image's
    // stencil is left as it is.
    if (shadow.info.width == image.info.width && shadow.info.height == image.info.height &&
        shadow.info.depth == image.info.depth) {
        CopyStencilAspect(found->second, id);
    }
}

// Copies level 0 of layer 0 in either direction between a depth image's stencil and a shadow. The
// aspect is chosen for each side separately, and the extent is the smaller of the two, so neither
// image is exceeded.
void TextureCache::CopyStencilAspect(Common::SlotId src_id, Common::SlotId dst_id) {
    Image& src = slot_images[src_id];
    Image& dst = slot_images[dst_id];
    if (!src.HasBacking() || !dst.HasBacking()) {
        return;
    }
    vk::ImageCopy region{};
    region.srcSubresource = {StencilOrColor(src), 0, 0, 1};
    region.dstSubresource = {StencilOrColor(dst), 0, 0, 1};
    region.extent = vk::Extent3D{std::min(src.info.width, dst.info.width),
                                 std::min(src.info.height, dst.info.height), 1};
    // Vulkan does not allow image copies inside a render pass, so rendering ends first. The copy
    // below reads the layouts that the two transitions have just set.
    scheduler.EndRendering();
    src.Transit(vk::ImageLayout::eTransferSrcOptimal, A::eTransferRead);
    dst.Transit(vk::ImageLayout::eTransferDstOptimal, A::eTransferWrite);
    const auto borrow = scheduler.BorrowCommandBuffer();
    (*borrow).copyImage(src.GetImage(), src.backing->state.layout, dst.GetImage(),
                        dst.backing->state.layout, region);
}

} // namespace VideoCore
