// Image collection within the memory budget, deletion with the deferred
// release of an image's Vulkan objects and id, and the write-back of
// GPU-written images into guest memory.
#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "core/memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Waits for a texture download; the fault monitor's census sees the wait
// under the texture download site (7).
void FinishTextureDownload(Vulkan::Scheduler& scheduler) {
    const u32 saved_tag = std::exchange(Common::FaultMonitor::t_gpu_wait_tag, 7u);
    const u32 saved_early = std::exchange(Common::FaultMonitor::t_gpu_wait_early, 0u);
    scheduler.Finish();
    Common::FaultMonitor::t_gpu_wait_tag = saved_tag;
    Common::FaultMonitor::t_gpu_wait_early = saved_early;
}

} // namespace

void TextureCache::OnSubmit() {
    ProcessDownloadImages();
    GarbageCollectImages();
    GarbageCollectSamplers();
    gc_tick.fetch_add(1, std::memory_order_relaxed);
}

void TextureCache::FreeImage(Common::SlotId id) {
    UntrackImage(id);
    UnregisterImage(id);
    DeleteImage(id);
}

void TextureCache::DeleteImage(Common::SlotId id) {
    Image& image = slot_images[id];
    ASSERT_MSG(image.track_addr == 0 || image.track_addr_end == 0, "Image was not untracked");
    ASSERT_MSG((image.flags & ImageFlagBits::Registered) == 0, "Image was not unregistered");
    InvalidatePreparedImages();
    EraseMetadata(image);
    {
        std::scoped_lock lock{download_mutex};
        download_set.erase(id.index);
    }
    // The image keeps its record until the GPU has passed the current tick;
    // the release then hands the id back, and the thread that creates images
    // destroys the record and reuses the id under the cache lock.
    pending_releases.fetch_add(1, std::memory_order_relaxed);
    auto release = [released = released, index = id.index] {
        std::scoped_lock lock{released->mutex};
        released->ids.push_back(index);
    };
    // The pending-operations queue belongs to the command-processor thread;
    // a guest thread that unmaps memory (or any other thread) hands the
    // release to the scheduler's locked priority queue instead.
    const bool cp_thread =
        liverpool == nullptr || liverpool->IsCpThread() || Common::FaultMonitor::t_acting_cp;
    if (cp_thread) {
        scheduler.DeferOperation(std::move(release));
    } else {
        scheduler.DeferPriorityOperation(std::move(release));
    }
}

void TextureCache::ReturnReleasedImages() {
    std::vector<u32> ids;
    {
        std::scoped_lock lock{released->mutex};
        ids.swap(released->ids);
    }
    for (const u32 index : ids) {
        const Common::SlotId id{index};
        Image& image = slot_images[id];
        for (const Image::BackingImage& backing : image.backing_images) {
            for (const u32 view : backing.image_view_ids) {
                slot_image_views.erase(Common::SlotId{view});
            }
        }
        slot_images.erase(id);
        pending_releases.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!ids.empty()) {
        InvalidatePreparedImages();
    }
}

u64 TextureCache::PendingReleases() {
    CacheLock lock{*this};
    ReturnReleasedImages();
    return pending_releases.load(std::memory_order_relaxed);
}

void TextureCache::GarbageCollectImages() {
    const u64 usage = instance.IsMemoryBudgetSupported()
                          ? instance.GetDeviceMemoryUsage()
                          : memory_usage.load(std::memory_order_relaxed);
    if (usage < image_thresholds.low) {
        return;
    }
    if (gc_tick % 4 != 0 && usage < image_thresholds.high) {
        return;
    }
    CacheLock lock{*this};
    ReturnReleasedImages();
    // The usage as deletions lower it: the registered bytes they give back.
    u64 current = usage;
    const auto pass = [&](bool pressured, bool second, u64 window, u64 budget) {
        const Common::LruCache<u32>::Item* item = image_lru.Head();
        while (item != nullptr) {
            const Common::LruCache<u32>::Item* next = item->next;
            const Common::SlotId id{item->value};
            Image& image = slot_images[id];
            item = next;
            if (image.touch_stamp + window >= gc_tick + 1) {
                continue;
            }
            if (budget == 0) {
                return;
            }
            --budget;
            const bool gpu_only = (image.flags & 0xF) == ImageFlagBits::GpuModified;
            if (gpu_only && image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned) {
                continue;
            }
            if (gpu_only) {
                if (!pressured) {
                    continue;
                }
                DownloadImageMemory(id, false);
            }
            const u64 before = memory_usage;
            FreeImage(id);
            current -= std::min(current, before - memory_usage);
            if (current < image_thresholds.high) {
                if (second) {
                    budget /= 4;
                    second = false;
                } else if (pressured && current < image_thresholds.mid) {
                    budget /= 2;
                    pressured = false;
                }
            }
        }
    };
    const bool pressured = current >= image_thresholds.mid;
    pass(pressured, false, std::min<u64>(gc_tick, pressured ? 80 : 16), pressured ? 20 : 10);
    if (current >= image_thresholds.high) {
        pass(current >= image_thresholds.mid, true, std::min<u64>(gc_tick, 160), 40);
    }
}

void TextureCache::QueueImageDownload(Common::SlotId id) {
    std::scoped_lock lock{download_mutex};
    download_set.insert(id.index);
}

namespace {

// What the queued write-backs amount to (ORVANE_IMAGE_DOWNLOAD_PROBE),
// changed under the download mutex.
struct DownloadProbe {
    u64 calls = 0;
    u64 copies = 0;
    u64 padded_bytes = 0;
    u64 multi = 0;
    u64 fits = 0;
    u64 max_copies = 0;
    u64 max_bytes = 0;
};
DownloadProbe g_download_probe;

u64 PaddedDownloadBytes(const ImageInfo& info) {
    const u64 bytes =
        u64{info.layers} * info.depth * info.pitch * info.height * (info.num_bits / 8);
    return (bytes + 15) & ~u64{15};
}

} // namespace

void TextureCache::ProcessDownloadImages() {
    std::scoped_lock lock{download_mutex};
    if (switches.download_probe && !download_set.empty()) {
        DownloadProbe& probe = g_download_probe;
        u64 copies = 0;
        u64 padded = 0;
        for (const u32 index : download_set) {
            const Image& image = slot_images[Common::SlotId{index}];
            if ((image.flags & ImageFlagBits::GpuModified) != 0) {
                ++copies;
                padded += PaddedDownloadBytes(image.info);
            }
        }
        ++probe.calls;
        probe.copies += copies;
        probe.padded_bytes += padded;
        probe.multi += copies > 1 ? 1 : 0;
        probe.fits += copies >= 2 && padded <= buffers.DownloadBuffer().SizeBytes() ? 1 : 0;
        probe.max_copies = std::max(probe.max_copies, copies);
        probe.max_bytes = std::max(probe.max_bytes, padded);
        if (probe.calls % 1024 == 0) {
            const Image& first = slot_images[Common::SlotId{*download_set.begin()}];
            const ImageInfo& info = first.info;
            LOG_INFO(Render_Vulkan,
                     "ImageDownloadProbe: calls={} copies={} padded_bytes={} multi={} fits={} "
                     "max_copies={} max_bytes={} first_uid={} addr={:#x} size={}x{}x{} pitch={} "
                     "layers={} bits={} tiled={} block={} format={}",
                     probe.calls, probe.copies, probe.padded_bytes, probe.multi, probe.fits,
                     probe.max_copies, probe.max_bytes, first.uid, info.guest_address, info.width,
                     info.height, info.depth, info.pitch, info.layers, info.num_bits,
                     info.props.is_tiled ? 1 : 0, info.props.is_block_compressed ? 1 : 0,
                     vk::to_string(info.pixel_format));
        }
    }
    // The set is emptied first: a write-back never queues again. Buffer
    // ranges go first: an image drawn after a transfer wrote its bytes into
    // a buffer is newer, and its write-back lands last.
    const std::vector<ImageRange> ranges = std::exchange(download_ranges, {});
    for (const ImageRange& range : ranges) {
        buffers.WriteBackBuffers(range.address, range.size);
    }
    const std::vector<u32> ids(download_set.begin(), download_set.end());
    download_set.clear();
    for (const u32 index : ids) {
        DownloadImageMemory(Common::SlotId{index}, true);
    }
}

namespace {

// One piece of a write-back: rows [row, row + rows) of slice `slice` (a
// layer, or a depth slice of a volume).
struct DownloadPiece {
    u32 slice;
    u32 row;
    u32 rows;
};

void WriteToGuest(u64 address, const u8* bytes, u64 size) {
    Core::Memory()->TryWriteBackingDownload(address, bytes, size);
}

} // namespace

void TextureCache::DownloadImageMemory(Common::SlotId id, bool wait) {
    Image& image = slot_images[id];
    if ((image.flags & ImageFlagBits::GpuModified) == 0 || !image.HasBacking()) {
        return;
    }
    // Bytes written since the GPU last drew it (by the CPU, or by a
    // transfer into the buffers) are newer than the image's: they stay.
    if ((image.flags & (ImageFlagBits::CpuDirty | ImageFlagBits::GpuDirty)) != 0) {
        return;
    }
    const ImageInfo& info = image.info;
    if (info.props.is_block_compressed) {
        // Rows of texels are not rows of blocks: no layout here is the
        // guest's, so guest memory keeps its bytes.
        return;
    }
    const u64 row_bytes = u64{info.num_bits / 8} * info.pitch;
    const u64 slices = u64{info.depth} * info.layers;
    // A description whose rows reach past its guest bytes (a size hint
    // taller than the slice, a tiled image written back as rows) writes back
    // the whole rows the guest holds, never past them.
    const u64 held_rows =
        row_bytes == 0
            ? 0
            : std::min(row_bytes * info.height * slices, u64{info.guest_size}) / row_bytes;
    const u64 size = held_rows * row_bytes;
    if (size == 0) {
        return;
    }
    // Rows of slice `slice` the guest holds.
    const auto rows_of = [&](u32 slice) {
        const u64 first = u64{slice} * info.height;
        return static_cast<u32>(held_rows > first ? std::min<u64>(held_rows - first, info.height)
                                                  : 0);
    };
    const vk::ImageAspectFlags aspect =
        info.props.is_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
    const auto region_of = [&](const DownloadPiece& piece, u64 offset) {
        vk::BufferImageCopy region{};
        region.bufferOffset = offset;
        region.bufferRowLength = info.pitch;
        region.bufferImageHeight = piece.rows;
        const bool volume = info.props.is_volume;
        region.imageSubresource = {aspect, 0, volume ? 0 : piece.slice, 1};
        region.imageOffset = vk::Offset3D{0, static_cast<s32>(piece.row),
                                          volume ? static_cast<s32>(piece.slice) : 0};
        // Guest rows hold `pitch` texels: texels past it have no guest bytes.
        region.imageExtent = vk::Extent3D{std::min(info.width, info.pitch), piece.rows, 1};
        return region;
    };
    const auto guest_offset = [&](const DownloadPiece& piece) {
        return (u64{piece.slice} * info.height + piece.row) * row_bytes;
    };
    scheduler.EndRendering();

    if (!wait) {
        // The deferred write reads a buffer of its own, released with it, so
        // no later use of a shared ring can overwrite the bytes first.
        auto target = std::make_unique<Buffer>(instance, scheduler, MemoryUsage::Download, 0,
                                               vk::BufferUsageFlagBits::eTransferDst, size);
        std::vector<vk::BufferImageCopy> regions;
        for (u32 slice = 0; slice < slices && rows_of(slice) != 0; ++slice) {
            const DownloadPiece piece{slice, 0, rows_of(slice)};
            regions.push_back(region_of(piece, guest_offset(piece)));
        }
        image.Download(regions, target->Handle(), 0, size);
        scheduler.DeferPriorityOperation(
            [address = info.guest_address, size, target = std::move(target)] {
                WriteToGuest(address, target->MappedData(), size);
            });
        return;
    }

    // Buffers holding GPU-written bytes of the range give them to guest
    // memory first and load the image's bytes again afterwards, so the CPU
    // reads the image's bytes once the write-back is done.
    buffers.PrepareGuestWrite(info.guest_address, size);
    // Through the download ring in pieces of at most half the ring, whole
    // rows each, waiting for each piece before the next reuses the ring.
    StreamBuffer& ring = buffers.DownloadBuffer();
    const u64 max_piece = std::max<u64>(ring.SizeBytes() / 2, row_bytes);
    const u32 rows_per_piece = static_cast<u32>(std::min<u64>(max_piece / row_bytes, info.height));
    for (u32 slice = 0; slice < slices; ++slice) {
        const u32 rows = rows_of(slice);
        for (u32 row = 0; row < rows; row += rows_per_piece) {
            const DownloadPiece piece{slice, row, std::min(rows_per_piece, rows - row)};
            const u64 bytes = row_bytes * piece.rows;
            const auto [pointer, offset] = ring.Map(bytes, 0);
            if (pointer == nullptr) {
                LOG_ERROR(Render_Vulkan, "Image write-back: {} bytes do not fit the download ring",
                          bytes);
                return;
            }
            ring.Commit();
            const vk::BufferImageCopy region = region_of(piece, offset);
            image.Download({&region, 1}, ring.Handle(), offset, bytes);
            FinishTextureDownload(scheduler);
            WriteToGuest(info.guest_address + guest_offset(piece), pointer, bytes);
        }
    }
}

} // namespace VideoCore

namespace VideoCore {

std::vector<vk::BufferImageCopy> TextureCache::GuestLayoutRegions(const Image& image) {
    const ImageInfo& info = image.info;
    std::vector<vk::BufferImageCopy> regions;
    const vk::ImageAspectFlags aspect =
        image.aspect_mask & ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil};
    for (u32 level = 0; level < std::min(info.levels, ImageInfo::kMaxLevels); ++level) {
        const ImageInfo::MipInfo& mip = info.mips[level];
        const auto [row_length, slice_height] = GuestRows(info, level);
        regions.push_back(vk::BufferImageCopy{mip.offset,
                                              row_length,
                                              slice_height,
                                              {aspect, level, 0, info.layers},
                                              {},
                                              {std::max(info.width >> level, 1u),
                                               std::max(info.height >> level, 1u),
                                               std::max(info.depth >> level, 1u)}});
    }
    return regions;
}

void TextureCache::WriteBackBeforeFree(Common::SlotId id) {
    Image& image = slot_images[id];
    const ImageInfo& info = image.info;
    if ((image.flags & ImageFlagBits::GpuModified) == 0 || !image.HasBacking() ||
        info.guest_size == 0 || info.num_samples > 1) {
        return;
    }
    if (info.props.is_tiled && !IsTilingElementSize(info.num_bits)) {
        // No tiling pass lays these elements out as the guest does: guest
        // memory keeps its bytes rather than taking ones no pass produced.
        return;
    }
    // The bytes reach guest memory before the cache looks at that memory
    // again (the image replacing this one reads it), in the guest's layout.
    Buffer target{instance,
                  scheduler,
                  MemoryUsage::Download,
                  0,
                  vk::BufferUsageFlagBits::eTransferDst | vk::BufferUsageFlagBits::eStorageBuffer,
                  info.guest_size};
    std::vector<vk::BufferImageCopy> regions = GuestLayoutRegions(image);
    scheduler.EndRendering();
    tile_manager.TileImage(image, regions, target.Handle(), 0, info.guest_size);
    FinishTextureDownload(scheduler);
    WriteToGuest(info.guest_address, target.MappedData(), info.guest_size);
    ++overlap_writebacks;
}

} // namespace VideoCore
