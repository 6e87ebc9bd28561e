// Image refresh: what changed in an image's guest bytes is uploaded again,
// detiled on the GPU when the image is tiled, with replacement pictures
// pasted over level 0 when texture replacement is on.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/guest_bytes.h"
#include "video_core/texture_cache/tex_replace.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Refreshes run while recording onto a lane (changed under the cache lock).
u64 g_lane_refreshes = 0;

// Cost measurement (ORVANE_DRAW_COST): the cycles this thread waited for the
// cache lock in UpdateImage, and the cost lines logged per guest address.
constexpr u64 kSlowRefreshCycles = 350'000;
constexpr u32 kCostLinesPerAddress = 5;
// RefreshLock sets this only while cost measurement is on. RefreshImage adds it to the refresh's
// total and then zeroes it, so one wait is not charged to two refreshes.
thread_local u64 t_lock_cycles = 0;
thread_local std::unordered_map<u64, u32> t_cost_lines;

// Cycles of the refresh's steps, each taken since the previous lap.
struct RefreshClock {
    // With the switch off no timestamp is read and Lap returns 0, so callers may lap
    // unconditionally.
    explicit RefreshClock(bool on_) : on{on_}, last{on_ ? Common::FencedRDTSC() : 0} {}
    u64 Lap() {
        if (!on) {
            return 0;
        }
        const u64 now = Common::FencedRDTSC();
        const u64 cycles = now - last;
        last = now;
        return cycles;
    }
    bool on;
    u64 last;
};

// Bytes of the first up-to-8x8 elements (4x4 blocks for a compressed
// image): the sample whose hash tells a grazed image from a changed one.
u64 SampleBytes(const ImageInfo& info) {
    // Rows and columns only set how many bytes are taken. The caller hashes them as one run from
    // the image's start, not as a square. A 32-bit image of 8x8 or more gives 4 * 8 * 8 = 256
    // bytes. A compressed one with 64-bit blocks gives (8 + 3) / 4 = 2 blocks each way, so 8 * 2 *
    // 2 = 32. The last minimum keeps the read inside a smaller image.
    u64 rows = std::min(info.height, 8u);
    u64 columns = std::min(info.width, 8u);
    if (info.props.is_block_compressed) {
        rows = (rows + 3) / 4;
        columns = (columns + 3) / 4;
    }
    return std::min<u64>(u64{info.num_bits / 8} * rows * columns, info.guest_size);
}

} // namespace

TextureCache::CacheLock TextureCache::RefreshLock() {
    const u64 before = Core::Switches::draw_cost ? Common::FencedRDTSC() : 0;
    CacheLock lock{*this};
    if (Core::Switches::draw_cost) {
        t_lock_cycles = Common::FencedRDTSC() - before;
    }
    return lock;
}

void TextureCache::UpdateImage(Common::SlotId id) {
    const CacheLock lock = RefreshLock();
    UpdateImageLocked(id);
}

// The caller must hold the cache lock. The stamp written here is the one TargetUseLocked copies,
// and TargetUseHolds later compares that copy with gc_tick.
void TextureCache::UpdateImageLocked(Common::SlotId id) {
    TrackImage(id);
    Image& image = slot_images[id];
    image.touch_stamp = gc_tick;
    image_lru.Touch(image.lru_id, gc_tick);
    RefreshImage(image);
}

void TextureCache::RefreshImage(Image& image) {
    const ImageInfo& info = image.info;
    // Multisampled images are never filled from guest bytes here, and they leave with their dirty
    // flags untouched.
    if ((image.flags & ImageFlagBits::Dirty) == 0 || info.num_samples > 1) {
        return;
    }
    if (Vulkan::Scheduler::t_lane_mode) {
        const u64 n = ++g_lane_refreshes;
        // Logs refreshes 1 to 8 and then only powers of two (16, 32, 64), so a busy lane does not
        // flood the log.
        if (n < 9 || (n & (n - 1)) == 0) {
            LOG_WARNING(Render_Vulkan,
                        "q12g: RefreshImage in lane mode #{} ({:#x}, {} B, tiled {})", n,
                        info.guest_address, info.guest_size, info.props.is_tiled ? 1 : 0);
        }
    }
    RefreshClock clock{Core::Switches::draw_cost};
    // Only a suspected CPU write is settled by the sample. Once CpuDirty is set the hash is
    // skipped and the upload goes ahead.
    if ((image.flags & ImageFlagBits::MaybeCpuDirty) != 0 &&
        (image.flags & ImageFlagBits::CpuDirty) == 0) {
        const u64 sample = HashGuestBytes(info.guest_address, SampleBytes(info));
        if (sample == image.hash) {
            image.flags &= ~(ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty);
            t_lock_cycles = 0;
            return;
        }
        image.hash = sample;
    }
    AmdGpu::MtbCensus::NoteEvent(AmdGpu::MtbCensus::ImgUpload, info.guest_address,
                                 info.guest_address + info.guest_size);

    boost::container::small_vector<vk::BufferImageCopy, 14> regions;
    // The image holds GPU output that its guest bytes may lack. Each level is then uploaded only
    // if its guest bytes hash differently than last time, because copying an unchanged level would
    // overwrite what the GPU drew.
    const bool gpu_written = (image.flags & ImageFlagBits::GpuModified) != 0 &&
                             (image.flags & ImageFlagBits::GpuDirty) == 0;
    // New entries start at 0, so the first comparison of a level normally counts as changed and
    // uploads it.
    if (image.mip_hashes.size() < info.levels) {
        image.mip_hashes.resize(info.levels, 0);
    }
    // A buffer copy region may name only one aspect, so a depth-stencil image gets its depth alone
    // from these bytes.
    const vk::ImageAspectFlags aspect =
        image.aspect_mask & ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil};
    for (u32 m = 0; m < info.levels && m < ImageInfo::kMaxLevels; ++m) {
        const ImageInfo::MipInfo& mip = info.mips[m];
        if (gpu_written) {
            const u64 hash = HashGuestBytes(info.guest_address + mip.offset, mip.size);
            if (hash == image.mip_hashes[m]) {
                continue;
            }
            image.mip_hashes[m] = hash;
        }
        const auto [row_length, slice_height] = GuestRows(info, m);
        // Level sizes halve and stop at 1: a width of 5 at level 3 shifts to 0 and becomes 1. The
        // width is then cut to the guest row, since Vulkan requires a nonzero bufferRowLength to
        // be at least the copied width. A level 128 wide with rows of 100 copies 100 texels.
        u32 width = std::max(info.width >> m, 1u);
        if (row_length != 0 && row_length < width) {
            width = row_length;
        }
        // The same rule holds between bufferImageHeight and the copied height.
        u32 height = std::max(info.height >> m, 1u);
        if (slice_height != 0 && slice_height < height) {
            height = slice_height;
        }
        // Only volumes have depth to shrink per level. Array layers travel in the subresource's
        // layer count instead.
        const u32 depth = info.props.is_volume ? std::max(info.depth >> m, 1u) : 1u;
        vk::BufferImageCopy region{};
        // Relative to the image's first guest byte for now. The offset of the linear data is added
        // once DetileImage has returned it.
        region.bufferOffset = mip.offset;
        region.bufferRowLength = row_length;
        region.bufferImageHeight = slice_height;
        region.imageSubresource = {aspect, m, 0, info.layers};
        region.imageExtent = vk::Extent3D{width, height, depth};
        regions.push_back(region);
    }
    // No level's bytes changed, so clearing the flags spares the next use from hashing them all
    // again.
    if (regions.empty()) {
        image.flags &= ~ImageFlagBits::Dirty;
        t_lock_cycles = 0;
        return;
    }
    const u64 hash_cycles = clock.Lap();

    // Buffer-to-image copies and compute dispatches are not allowed inside a render pass, so it
    // ends before anything below is recorded.
    scheduler.EndRendering();
    const u64 end_rendering_cycles = clock.Lap();
    const auto [source, source_offset] =
        buffers.ObtainBufferForImage(info.guest_address, info.guest_size);
    // The copy reads the source with a transfer; a tiled image's bytes are
    // read first by the detile pass's compute shader (and by the copy when
    // no pass can be made), which must wait for the source's last write as
    // much as the copy, and which the next write must wait for.
    using Access = vk::AccessFlagBits2;
    using Stage = vk::PipelineStageFlagBits2;
    const bool detiles = info.props.is_tiled && info.guest_size != 0;
    const vk::AccessFlags2 reads =
        detiles ? Access::eTransferRead | Access::eShaderRead : Access::eTransferRead;
    const vk::PipelineStageFlags2 readers =
        detiles ? Stage::eTransfer | Stage::eComputeShader : Stage::eTransfer;
    if (const auto barrier = source->GetBarrier(
            static_cast<u64>(static_cast<VkAccessFlags2>(reads)),
            static_cast<u64>(static_cast<VkPipelineStageFlags2>(readers)), source_offset)) {
        // The barrier is captured by value because the scheduler may run the closure after this
        // scope has ended. The dependency points at the closure's own copy.
        const vk::BufferMemoryBarrier2 copy = *barrier;
        const auto record = [copy](vk::CommandBuffer cmdbuf) {
            vk::DependencyInfo dependency{};
            dependency.dependencyFlags = vk::DependencyFlagBits::eByRegion;
            dependency.bufferMemoryBarrierCount = 1;
            dependency.pBufferMemoryBarriers = &copy;
            cmdbuf.pipelineBarrier2(dependency);
        };
        if (AsyncUploadRecord()) {
            scheduler.Record(record);
        } else {
            const auto borrow = scheduler.BorrowCommandBuffer();
            record(*borrow);
        }
    }
    const u64 obtain_cycles = clock.Lap();
    const auto [linear, linear_offset] = tile_manager.DetileImage(
        source->Handle(), source_offset, info,
        static_cast<bool>(source->UsageFlags() & vk::BufferUsageFlagBits::eUniformTexelBuffer));
    // With linear data at 0x100, a level at 0x4000 is copied from 0x4100.
    for (vk::BufferImageCopy& region : regions) {
        region.bufferOffset += linear_offset;
    }
    const u64 detile_cycles = clock.Lap();
    image.Upload({regions.data(), regions.size()}, linear, linear_offset, 0);
    // Regions are in ascending level order, so the front one shows whether level 0 was uploaded.
    // If it was not, the pictures pasted earlier are still in place. The paste must follow the
    // upload, which would otherwise cover it.
    if (regions.front().imageSubresource.mipLevel == 0 && TexReplace::Enabled()) {
        ApplyTexReplace(image);
    }
    if (clock.on) {
        const u64 upload_cycles = clock.Lap();
        const u64 total = hash_cycles + end_rendering_cycles + obtain_cycles + detile_cycles +
                          upload_cycles + t_lock_cycles;
        // The count rises only for slow refreshes, as the second test is not reached otherwise.
        // From the sixth slow one at an address, this thread stays silent about it.
        if (total > kSlowRefreshCycles &&
            ++t_cost_lines[info.guest_address] <= kCostLinesPerAddress) {
            LOG_INFO(Render_Vulkan,
                     "RefreshCost: {:#x} {}x{} {} size={} flags={:#x} lock={} hash={} "
                     "end_rendering={} obtain_buffer={} detile={} upload={} cyc",
                     info.guest_address, info.width, info.height, vk::to_string(info.pixel_format),
                     info.guest_size, static_cast<u32>(image.flags), t_lock_cycles, hash_cycles,
                     end_rendering_cycles, obtain_cycles, detile_cycles, upload_cycles);
        }
        t_lock_cycles = 0;
    }
}

void TextureCache::ApplyTexReplace(Image& image) {
    const TexReplace::Texture* texture = TexReplace::Find(image.info);
    if (texture == nullptr || texture->pictures.empty()) {
        return;
    }
    const vk::Format format = image.info.pixel_format;
    // For these formats bytes 0 and 2 of every four-byte pixel are exchanged, which turns
    // red-first pixels into blue-first ones.
    const bool swap = format == vk::Format::eB8G8R8A8Unorm ||
                      format == vk::Format::eB8G8R8A8Snorm || format == vk::Format::eB8G8R8A8Uint ||
                      format == vk::Format::eB8G8R8A8Srgb;
    StreamBuffer& staging = buffers.StagingBuffer();
    boost::container::small_vector<vk::BufferImageCopy, 4> regions;
    u64 lowest = ~u64{0};
    u64 highest = 0;
    for (const TexReplace::Picture& picture : texture->pictures) {
        const u64 bytes = picture.pixels.size();
        const auto [pointer, offset] = staging.Map(bytes, 16);
        if (pointer == nullptr) {
            LOG_WARNING(Render_Vulkan, "TexReplace: a {}x{} picture does not fit the staging ring",
                        picture.width, picture.height);
            // Only this picture is dropped; the others are still pasted.
            continue;
        }
        std::memcpy(pointer, picture.pixels.data(), bytes);
        if (swap) {
            // The bound stops before an incomplete last pixel: 10 bytes swap at 0 and 4 and leave
            // the last two alone. The swap works in the mapped memory, so it has to come before
            // Commit.
            for (u64 i = 0; i + 3 < bytes; i += 4) {
                std::swap(pointer[i], pointer[i + 2]);
            }
        }
        staging.Commit();
        // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed
        // at the picture's own width.
        vk::BufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageOffset =
            vk::Offset3D{static_cast<s32>(picture.x), static_cast<s32>(picture.y), 0};
        region.imageExtent = vk::Extent3D{picture.width, picture.height, 1};
        regions.push_back(region);
        // One Upload call names a single byte range covering all pictures. Pictures at 0x100 (0x40
        // bytes) and 0x200 (0x80 bytes) give start 0x100 and length 0x180. Taking both minimum and
        // maximum also copes with offsets that do not rise.
        lowest = std::min(lowest, offset);
        highest = std::max(highest, offset + bytes);
    }
    // If no picture could be mapped, lowest and highest still hold their starting values and
    // describe no range.
    if (!regions.empty()) {
        image.Upload({regions.data(), regions.size()}, staging.Handle(), lowest, highest - lowest);
    }
}

} // namespace VideoCore
