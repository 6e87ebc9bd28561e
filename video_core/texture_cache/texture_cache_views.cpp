// Texture and target views: what a draw asks of an image once FindImage has
// found it (the use recorded in the image, the refresh, the view), the
// surface metadata entries of colour and depth targets, the image standing
// for a depth target's separate stencil plane, and the reverse lookup of
// the image that starts at a guest address.
//
// Image flags, usage bits and the metadata map change only under the cache
// lock: the CPU-write invalidation and image deletion change them from other
// threads under that lock.
#include <bit>

#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

namespace {

// Bits of an image's usage mask, so one image can carry both. FindDepthTarget reads a missing
// depth bit as the first depth use.
constexpr u8 kUsageColorTarget = 4;
constexpr u8 kUsageDepthTarget = 8;

// Changed only by the thread that records draws.
u32 g_new_htile = 0;
u32 g_kept_htile = 0;
u64 g_merges = 0;

// A linear target, or a tiled one at most 8 texels wide, is written back.
bool LinearTarget(const Image& image) {
    return !image.info.props.is_tiled || image.info.width <= 8;
}

} // namespace

bool TextureCache::StencilPlaneMerge() {
    // The environment is read once, on the first call; later changes to the variable have no
    // effect.
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_STENCIL_PLANE_MERGE"));
    return on;
}

bool TextureCache::IsStencilMergeAddress(u64 address) {
    CacheLock lock{*this};
    return stencil_merge_set.contains(address);
}

// Runs inside the callers' cache lock. It is called on every target use and not just the first,
// since each use may draw new contents.
void TextureCache::QueueLinearTargetDownload(Common::SlotId id, const Image& image) {
    if (switches.readback_linear && LinearTarget(image)) {
        QueueImageDownload(id);
    }
}

// A storage binding marks the image GPU-written before the refresh. RefreshImage then compares
// level hashes and leaves levels alone whose guest bytes did not change. If the mark came after
// the refresh, a dirty image could be uploaded whole over earlier shader output.
ImageView& TextureCache::FindTexture(Common::SlotId id, const ImageDesc& desc) {
    if (desc.type == BindingType::Storage) {
        CacheLock lock{*this};
        Image& image = slot_images[id];
        image.flags |= ImageFlagBits::GpuModified;
        // The opposite of LinearTarget's test: a tiled image 9 or more texels wide is not queued.
        // Images without a guest address have nowhere to be written back to and are skipped too.
        const bool tiled_wide = image.info.props.is_tiled && image.info.width >= 9;
        if (switches.readback_linear && !tiled_wide && image.info.guest_address != 0) {
            QueueImageDownload(id);
        }
    }
    UpdateImage(id);
    return slot_images[id].FindView(desc.view_info, true);
}

ImageView& TextureCache::FindRenderTarget(Common::SlotId id, const ImageDesc& desc) {
    // One lock for the target's use, its refresh, its metadata entries and
    // its view.
    const CacheLock lock = RefreshLock();
    return UseRenderTargetLocked(id, desc).FindView(desc.view_info, false);
}

// Also fills a record of this use, which TargetUseHolds can check later to tell whether the whole
// lookup may be skipped. The record is taken under the same lock as the view, so its counters
// belong to that view.
ImageView& TextureCache::FindRenderTarget(Common::SlotId id, const ImageDesc& desc,
                                          TargetUse& use) {
    const CacheLock lock = RefreshLock();
    Image& image = UseRenderTargetLocked(id, desc);
    ImageView& view = image.FindView(desc.view_info, false);
    use = TargetUseLocked(id, image, view);
    return view;
}

TextureCache::TargetUse TextureCache::TargetUseLocked(Common::SlotId id, const Image& image,
                                                      const ImageView& view) const {
    // Read under the lock: a change after it moves a counter past these.
    return {view.Handle(),
            image.backing,
            g_image_epoch.load(std::memory_order_acquire),
            structure_generation.load(std::memory_order_acquire),
            meta_keys_generation.load(std::memory_order_acquire),
            image.touch_stamp,
            id.index,
            true};
}

// Checks without the cache lock whether a recorded use still stands. Any move of the image epoch,
// the structure or the metadata keys ends it. So does a new gc_tick, which sends each target
// through the full path again at least once per tick and so renews its LRU position and stamp.
bool TextureCache::TargetUseHolds(Common::SlotId id, const TargetUse& use) const {
    // A linear target's use queues its download each time.
    return use.valid && use.id == id.index && !switches.readback_linear &&
           use.image_epoch == g_image_epoch.load(std::memory_order_acquire) &&
           use.structure == structure_generation.load(std::memory_order_acquire) &&
           use.meta_keys == meta_keys_generation.load(std::memory_order_acquire) &&
           use.stamp == gc_tick.load(std::memory_order_relaxed);
}

void TextureCache::UseRenderTarget(Common::SlotId id, const ImageDesc& desc) {
    const CacheLock lock = RefreshLock();
    UseRenderTargetLocked(id, desc);
}

// The caller must hold the cache lock. GpuModified is set before the refresh so that RefreshImage
// uploads only levels whose guest bytes changed and keeps what was drawn in the others.
Image& TextureCache::UseRenderTargetLocked(Common::SlotId id, const ImageDesc& desc) {
    {
        Image& image = slot_images[id];
        image.flags |= ImageFlagBits::GpuModified;
        QueueLinearTargetDownload(id, image);
        image.usage |= kUsageColorTarget;
    }
    UpdateImageLocked(id);
    Image& image = slot_images[id];
    // The addresses are also stored in the image, because EraseMetadata finds the entries through
    // them. InsertMetadata leaves an existing entry as it is, so repeated use does not reset its
    // clear mask.
    if (desc.info.cmask_address != 0 || desc.info.fmask_address != 0) {
        if (desc.info.cmask_address != 0) {
            InsertMetadata(desc.info.cmask_address, MetaDataInfo::Type::CMask, 0xFFFFFFFF);
            image.info.cmask_address = desc.info.cmask_address;
        }
        if (desc.info.fmask_address != 0) {
            InsertMetadata(desc.info.fmask_address, MetaDataInfo::Type::FMask, 0xFFFFFFFF);
            image.info.fmask_address = desc.info.fmask_address;
        }
    }
    return image;
}

// Records a target use and refreshes the image without making a view or touching metadata. Depth
// targets are not queued for download.
void TextureCache::NoteTargetUse(Common::SlotId id, bool depth) {
    // One lock for the target's use and its refresh.
    const CacheLock lock = RefreshLock();
    Image& image = slot_images[id];
    image.flags |= ImageFlagBits::GpuModified;
    if (!depth) {
        QueueLinearTargetDownload(id, image);
    }
    image.usage |= depth ? kUsageDepthTarget : kUsageColorTarget;
    UpdateImageLocked(id);
}

// Everything that reads or changes shared records happens in the locked block. It also decides
// whether stencil bytes must be merged, and the copy and the view follow once the lock is
// released.
ImageView& TextureCache::FindDepthTarget(Common::SlotId id, const ImageDesc& desc) {
    bool merge = false;
    Common::SlotId merge_plane{};
    Image* depth_image = nullptr;
    {
        // One lock for the target's use, its refresh and its HTILE and
        // stencil-plane records.
        const CacheLock lock = RefreshLock();
        bool first_depth_use = false;
        {
            Image& image = slot_images[id];
            image.flags |= ImageFlagBits::GpuModified;
            // Must be read before the bit is set on the next line, or no use would ever count as
            // the first.
            first_depth_use = (image.usage & kUsageDepthTarget) == 0;
            image.usage |= kUsageDepthTarget;
        }
        UpdateImageLocked(id);
        depth_image = &slot_images[id];
        Image& depth = *depth_image;
        const u64 htile = desc.info.htile_address;
        if (htile != 0) {
            const u32 clear_mask = depth.info.htile_clear_mask;
            // True only when the address had no entry. A new entry starts with the image's own
            // HTILE clear mask, while an existing one keeps the mask it has.
            if (InsertMetadata(htile, MetaDataInfo::Type::HTile, clear_mask)) {
                const u32 c = g_new_htile++;
                // Logs the first 96 and then every 256th (c = 256, 512 and so on).
                if (c < 96 || (c & 0xFF) == 0) {
                    LOG_INFO(Render_Vulkan,
                             "MetaNew: htile {:#x} for image {}x{} {} at {:#x} clear_mask={:#x} "
                             "raw_tick={}",
                             htile, depth.info.width, depth.info.height,
                             vk::to_string(depth.info.pixel_format), depth.info.guest_address,
                             clear_mask, scheduler.CurrentTick());
                }
            } else if (first_depth_use && clear_mask != 0) {
                const u32 k = g_kept_htile++;
                if (k < 32 || (k & 0xFF) == 0) {
                    LOG_INFO(Render_Vulkan,
                             "MetaKeptFirstUse: htile {:#x} first depth use of image {}x{} {} at "
                             "{:#x} finds an existing entry (no first-use clear)",
                             htile, depth.info.width, depth.info.height,
                             vk::to_string(depth.info.pixel_format), depth.info.guest_address);
                }
            }
            // Kept in the image so that EraseMetadata can find the entry later.
            depth.info.htile_address = htile;
        }

        if (desc.info.stencil_address != 0) {
            const Common::SlotId plane_id = FindStencilPlane(desc);
            Image& plane = slot_images[plane_id];
            plane.touch_stamp = gc_tick;
            // The owner is named by slot and uid together, because a slot id can be reused by a
            // different image. The index alone would mistake a new depth image in the same slot
            // for the old owner.
            if (plane.stencil_owner != id.index || plane.stencil_owner_uid != depth.uid) {
                plane.stencil_owner = id.index;
                plane.stencil_owner_uid = depth.uid;
                TexTable::KillImage(plane.tex_table_stamp, plane.tex_table_slot);
                // Moving the epoch makes every recorded TargetUse stop holding, so later uses go
                // through the full path and see the new owner.
                g_image_epoch.fetch_add(1, std::memory_order_acq_rel);
            }
            if (StencilPlaneMerge()) {
                stencil_merge_set.insert(desc.info.stencil_address);
                // The merge copies the plane into the depth image's stencil aspect. It therefore
                // needs a pending mark, two different images with backings, a plane that is not
                // itself a depth image, a depth image that has stencil, one sample on both sides
                // and equal width, height and depth.
                merge = plane.stencil_merge_pending != 0 && plane_id != id &&
                        !plane.info.props.is_depth && depth.info.props.has_stencil &&
                        plane.info.num_samples == 1 && depth.info.num_samples == 1 &&
                        plane.info.width == depth.info.width &&
                        plane.info.height == depth.info.height &&
                        plane.info.depth == depth.info.depth && plane.HasBacking() &&
                        depth.HasBacking();
                if (merge) {
                    // Cleared under the lock together with the decision, so the same pending
                    // contents are merged only once.
                    plane.stencil_merge_pending = 0;
                    merge_plane = plane_id;
                }
            }
        }
    }
    Image& depth = *depth_image;
    if (merge) {
        CopyStencilAspect(merge_plane, id);
        const u64 n = ++g_merges;
        // Logs merges 1 to 16 and then every 1024th.
        if (n < 17 || (n & 0x3FF) == 0) {
            LOG_INFO(Render_Vulkan, "STENCIL_PLANE_MERGE: {:#x} -> depth {:#x} {}x{} (merge {})",
                     desc.info.stencil_address, desc.info.guest_address, desc.info.width,
                     desc.info.height, n);
        }
    }
    return depth.FindView(desc.view_info, false);
}

// Prefers an image that starts at the stencil address with the target's dimensions, then any other
// image starting there, and creates one if there is neither. The caller must hold the cache lock,
// since the walk and the creation use the shared slots.
Common::SlotId TextureCache::FindStencilPlane(const ImageDesc& desc) {
    const u64 address = desc.info.stencil_address;
    const u64 size = desc.info.stencil_size;
    Common::SlotId match{};
    Common::SlotId other{};
    const bool keep_first = StencilPlaneMerge();
    ForEachImageInRegion(
        address, address + std::max<u64>(size, 1), [&](Common::SlotId candidate, Image& image) {
            // The walk also yields images that merely overlap the region; only those that start at
            // the address can stand for the plane.
            if (image.info.guest_address != address) {
                return;
            }
            if (image.info.width == desc.info.width && image.info.height == desc.info.height &&
                image.info.depth == desc.info.depth) {
                // With merging on the first match stays, with it off the last one wins. If A and B
                // both match in that order, the result is A with merging and B without.
                if (!match || !keep_first) {
                    match = candidate;
                }
            } else if (!other) {
                other = candidate;
            }
        });
    if (match) {
        return match;
    }
    if (other) {
        return other;
    }
    // A plain linear image with one level, one layer and one sample, in the depth target's
    // dimensions, stands for the plane.
    ImageInfo info{};
    info.htile_clear_mask = 0xFFFFFFFF;
    info.levels = 1;
    info.layers = 1;
    info.num_samples = 1;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    info.guest_address = address;
    info.guest_size = static_cast<u32>(size);
    info.width = desc.info.width;
    info.height = desc.info.height;
    info.depth = desc.info.depth;
    return CreateImage(info);
}

// Finds an image that starts exactly at the address. The size matters only when several do: a
// single candidate is returned even if its size differs. Several candidates with no equal size
// give a warning and an empty id. With gpu_valid_only, images that fail the flag test are not
// candidates at all.
Common::SlotId TextureCache::FindImageFromRange(u64 address, u64 size, bool gpu_valid_only) {
    CacheLock lock{*this};
    if (address >= kAddressLimit) {
        return {};
    }
    const PageList* list = FindPageList(address >> kPageBits);
    if (list == nullptr || list->empty()) {
        return {};
    }
    boost::container::small_vector<Common::SlotId, 8> candidates;
    for (const u32 index : *list) {
        const Image& image = slot_images[Common::SlotId{index}];
        if (image.info.guest_address != address) {
            continue;
        }
        // Of the four lowest flag bits GpuModified must be the only one set, so an image that also
        // carries another of them is passed over.
        if (gpu_valid_only && (image.flags & 0xF) != ImageFlagBits::GpuModified) {
            continue;
        }
        candidates.push_back(Common::SlotId{index});
    }
    if (candidates.empty()) {
        return {};
    }
    if (candidates.size() == 1) {
        return candidates[0];
    }
    for (const Common::SlotId id : candidates) {
        if (slot_images[id].info.guest_size == size) {
            return id;
        }
    }
    LOG_WARNING(Render_Vulkan, "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return {};
}

std::optional<TexelImageSource::Found> TextureCache::FindTexelImage(u64 address, u64 size) {
    const Common::SlotId id = FindImageFromRange(address, size, true);
    if (!id) {
        return std::nullopt;
    }
    CacheLock lock{*this};
    // The image may have been freed (and its id reused) between the two
    // locks: answer it only when the slot still holds a GPU-written image
    // that starts at the address.
    if (!slot_images.is_stored(id)) {
        return std::nullopt;
    }
    Image& image = slot_images[id];
    if (image.info.guest_address != address ||
        (image.flags & (ImageFlagBits::Registered | 0xF)) !=
            (ImageFlagBits::Registered | ImageFlagBits::GpuModified)) {
        return std::nullopt;
    }
    // Marks the image as used in the current tick.
    image.touch_stamp = gc_tick;
    return Found{id.index, image.info, image.aspect_mask};
}

void TextureCache::TileTexelImage(u32 id, std::span<vk::BufferImageCopy> regions, vk::Buffer buffer,
                                  u32 offset, u32 size) {
    CacheLock lock{*this};
    const Common::SlotId slot{id};
    // The id comes from an earlier call made under another hold of the lock, so its image may be
    // gone by now. In that case nothing is written to the buffer.
    if (!slot_images.is_stored(slot)) {
        return;
    }
    tile_manager.TileImage(slot_images[slot], regions, buffer, offset, size);
}

// Lists the guest ranges of registered, GPU-written images that overlap the given range. Empty and
// multisampled images are left out, as are tiled ones whose element size fails
// IsTilingElementSize.
TexelImageSource::ImageRanges TextureCache::FindWrittenImages(u64 address, u64 size) {
    ImageRanges found;
    if (size == 0) {
        return found;
    }
    CacheLock lock{*this};
    // Compares the size with the room left below the limit instead of adding first, since address
    // + size could wrap. With 0x1000 bytes of room, a size of 0x3000 ends at the limit. The inner
    // minimum keeps the subtraction from wrapping for an address above the limit.
    const u64 end =
        size > kAddressLimit - std::min(address, kAddressLimit) ? kAddressLimit : address + size;
    ForEachImageInRegion(address, end, [&](Common::SlotId, Image& image) {
        const ImageInfo& info = image.info;
        if ((image.flags & (ImageFlagBits::Registered | 0xF)) !=
                (ImageFlagBits::Registered | ImageFlagBits::GpuModified) ||
            info.guest_size == 0 || info.num_samples > 1 ||
            (info.props.is_tiled && !IsTilingElementSize(info.num_bits))) {
            return;
        }
        // The image's whole range, not cut to the requested one, so results can begin before the
        // address or end after the requested range.
        found.push_back({info.guest_address, info.guest_size});
    });
    return found;
}

// The caller says where the written bytes now are. Bytes held in GPU buffers invalidate images as
// a GPU write, and otherwise the range is handled as a plain memory write.
void TextureCache::NoteTransferWrite(u64 address, u64 size, bool in_buffers) {
    if (size == 0) {
        return;
    }
    if (in_buffers) {
        InvalidateRangeFromGPU(address, size);
    } else {
        InvalidateMemory(address, size);
    }
}

void TextureCache::NoteImageBytesInBuffers(u64 address, u64 size) {
    if (!switches.readback_linear || size == 0) {
        return;
    }
    std::scoped_lock lock{download_mutex};
    // Only the last entry is compared, which drops immediate repeats cheaply. Ranges A, A are
    // stored once, but A, B, A are stored as three.
    if (!download_ranges.empty() && download_ranges.back().address == address &&
        download_ranges.back().size == size) {
        return;
    }
    download_ranges.push_back({address, size});
}

// ---------------------------------------------------------------------------
// Surface metadata

bool TextureCache::InsertMetadata(u64 address, MetaDataInfo::Type type, u32 clear_mask) {
    // An address that already has an entry keeps its type and clear mask, and no counter moves.
    // The caller must hold the cache lock. A new key moves both counters; meta_keys_generation is
    // the one that ends recorded target uses.
    const auto [it, inserted] = surface_metas.try_emplace(address, MetaDataInfo{type, clear_mask});
    if (inserted) {
        meta_generation.fetch_add(1, std::memory_order_acq_rel);
        meta_keys_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    return inserted;
}

// Returns a copy taken under the lock, so the caller's value does not follow later changes to the
// entry.
std::optional<TextureCache::MetaDataInfo> TextureCache::FindMetadata(u64 address, bool note_use) {
    CacheLock lock{*this};
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return std::nullopt;
    }
    if (note_use && AmdGpu::MtbConflict::g_enabled) {
        it.value().tracker.NoteUse(AmdGpu::MtbConflict::KindMetadata);
    }
    return it->second;
}

bool TextureCache::SetMetadataClearMask(u64 address, u32 clear_mask) {
    CacheLock lock{*this};
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return false;
    }
    it.value().clear_mask = clear_mask;
    // Only a mask of all ones moves meta_generation; other values are stored without telling its
    // readers. The set of keys is unchanged, so recorded target uses keep holding.
    if (clear_mask == 0xFFFFFFFF) {
        meta_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
}

// Resets the entry's clear mask to all ones and counts the skipped update. The result tells the
// caller whether the address is known metadata; on false nothing was changed.
bool TextureCache::SkipMetadataUpdate(u64 address) {
    CacheLock lock{*this};
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return false;
    }
    it.value().clear_mask = 0xFFFFFFFF;
    meta_generation.fetch_add(1, std::memory_order_acq_rel);
    skipped_meta_updates.fetch_add(1, std::memory_order_relaxed);
    if (AmdGpu::MtbConflict::g_enabled) {
        it.value().tracker.NoteWrite(AmdGpu::MtbConflict::KindMetadata);
    }
    return true;
}

// Declares the image's contents newer than its guest bytes. With the dirty flags cleared, the next
// RefreshImage returns at once instead of uploading old bytes over them. An id whose image is gone
// is ignored.
void TextureCache::MarkGpuWritten(Common::SlotId id) {
    CacheLock lock{*this};
    if (!slot_images.is_stored(id)) {
        return;
    }
    TrackImage(id);
    Image& image = slot_images[id];
    image.flags = (image.flags & ~u32{ImageFlagBits::Dirty | ImageFlagBits::GpuModified}) |
                  ImageFlagBits::GpuModified;
    g_image_epoch.fetch_add(1, std::memory_order_acq_rel);
}

u64 TextureCache::MetadataCount() {
    CacheLock lock{*this};
    return surface_metas.size();
}

// Drops the metadata entries an image names, unless another registered image still names them.
// Runs under the cache lock. The walk does not exclude the image itself, so it must no longer
// count as registered when this is called, or its own addresses would read as shared.
void TextureCache::EraseMetadata(const Image& image) {
    static const bool shared_keep = [] {
        const char* value = Common::Switch::Env("ORVANE_META_SHARED_KEEP");
        // Keeping shared entries is the default: only a value that starts with '0' turns it off.
        return value == nullptr || value[0] != '0';
    }();
    static u32 shared_erases = 0;
    static u32 unshared_erases = 0;
    const std::array<std::pair<const char*, u64>, 3> metas = {{
        {"cmask", image.info.cmask_address},
        {"fmask", image.info.fmask_address},
        {"htile", image.info.htile_address},
    }};
    for (const auto& [name, address] : metas) {
        // Also covers one address named twice by the image: once the first pass has erased the
        // entry, the second finds none and moves on.
        if (address == 0 || !surface_metas.contains(address)) {
            continue;
        }
        bool shared = false;
        // Only images overlapping this image's guest range are asked, so a sharer elsewhere in
        // memory is not seen. The minimum of one byte keeps the range from being empty for an
        // image of size 0.
        ForEachImageInRegion(image.info.guest_address,
                             image.info.guest_address + std::max<u64>(image.info.guest_size, 1),
                             [&](Common::SlotId, Image& other) {
                                 const ImageInfo& o = other.info;
                                 shared = shared || ((other.flags & ImageFlagBits::Registered) &&
                                                     (o.cmask_address == address ||
                                                      o.fmask_address == address ||
                                                      o.htile_address == address));
                             });
        const bool kept = shared && shared_keep;
        // Shared and unshared cases are counted apart, so that a flood of one kind does not use up
        // the log lines of the other.
        const u32 n = shared ? shared_erases++ : unshared_erases++;
        if (n < 96 || (n & 0xFF) == 0) {
            LOG_INFO(Render_Vulkan,
                     "MetaErase: {} {:#x} by image {}x{} {} at {:#x}:{:#x} age={} raw_tick={} "
                     "shared={} kept={}",
                     name, address, image.info.width, image.info.height,
                     vk::to_string(image.info.pixel_format), image.info.guest_address,
                     image.info.guest_size, AgeTick() - image.access_tick, scheduler.CurrentTick(),
                     shared, kept);
        }
        if (!kept) {
            surface_metas.erase(address);
            // Ends recorded target uses, so the next use of a target runs in full and inserts its
            // entry again.
            meta_keys_generation.fetch_add(1, std::memory_order_acq_rel);
        }
    }
}

} // namespace VideoCore
