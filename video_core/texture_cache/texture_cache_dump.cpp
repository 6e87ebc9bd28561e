// Image dumps for investigation: level 0, layer 0 of the images at chosen
// guest addresses written as headerless ".raw" files into the log folder,
// through the download ring in pieces of whole rows.
#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_walk.h"

namespace VideoCore {

namespace {

constexpr u64 kMaxDumpPiece = 16 * 1024 * 1024;

u32 DumpTexelBytes(const ImageInfo& info) {
    return info.pixel_format == vk::Format::eD32SfloatS8Uint ? 4 : info.num_bits / 8;
}

} // namespace

std::string TextureCache::DumpFileName(u32 dump_index, const Image& image) {
    return fmt::format("imgdump_{}_{:x}_{}x{}_{}_{}.raw", dump_index, image.info.guest_address,
                       image.info.width, image.info.height, vk::to_string(image.info.pixel_format),
                       image.uid);
}

void TextureCache::DebugDumpImages(std::span<const u64> addresses, u32 dump_index) {
    // (id, uid): an image deleted by another thread while the dump waits for
    // the GPU is seen by its slot's uid and skipped.
    std::vector<std::pair<Common::SlotId, u64>> picked;
    {
        CacheLock lock{*this};
        for (const u64 address : addresses) {
            // The page table ends at 2^40: a listed address above it has no
            // image.
            if (address >= kAddressLimit) {
                continue;
            }
            ForEachImageInRegion(address, address + 1, [&](Common::SlotId id, Image& image) {
                if (image.info.guest_address == address &&
                    std::ranges::find(picked, id, &std::pair<Common::SlotId, u64>::first) ==
                        picked.end()) {
                    picked.emplace_back(id, image.uid);
                }
            });
        }
    }
    StreamBuffer& ring = buffers.DownloadBuffer();
    const auto still_there = [&](Common::SlotId id, u64 uid) {
        return slot_images.is_stored(id) && slot_images[id].uid == uid &&
               (slot_images[id].flags & ImageFlagBits::Registered) != 0 &&
               slot_images[id].HasBacking();
    };
    for (const auto& [id, uid] : picked) {
        std::string name;
        ImageInfo info;
        {
            CacheLock lock{*this};
            if (!still_there(id, uid)) {
                continue;
            }
            info = slot_images[id].info;
            name = DumpFileName(dump_index, slot_images[id]);
        }
        const u32 texel_bytes = DumpTexelBytes(info);
        // Copies out of a multisampled image are not valid Vulkan.
        if (info.width == 0 || info.height == 0 || texel_bytes == 0 ||
            info.props.is_block_compressed || info.num_samples > 1) {
            continue;
        }
        const auto path = Common::FS::GetUserPath(Common::FS::PathType::LogDir) / name;
        std::FILE* file = Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate);
        if (file == nullptr) {
            continue;
        }
        const vk::ImageAspectFlags aspect =
            info.props.is_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
        const u64 row_bytes = u64{texel_bytes} * info.width;
        const u32 rows_per_piece = DumpRowsPerPiece(row_bytes, ring.SizeBytes());
        bool whole = true;
        for (u32 row = 0; row < info.height; row += rows_per_piece) {
            const u32 rows = std::min(rows_per_piece, info.height - row);
            const u64 bytes = row_bytes * rows;
            const auto [pointer, offset] = ring.Map(bytes, 0);
            if (pointer == nullptr) {
                whole = false;
                break;
            }
            ring.Commit();
            {
                // Recorded under the cache lock: the image is deleted only
                // after the GPU passed the tick the copy is recorded in.
                CacheLock lock{*this};
                if (!still_there(id, uid)) {
                    whole = false;
                    break;
                }
                vk::BufferImageCopy region{};
                region.bufferOffset = offset;
                region.imageSubresource = {aspect, 0, 0, 1};
                region.imageOffset = vk::Offset3D{0, static_cast<s32>(row), 0};
                region.imageExtent = vk::Extent3D{info.width, rows, 1};
                slot_images[id].Download({&region, 1}, ring.Handle(), offset, bytes);
                ++dump_pieces;
            }
            scheduler.Finish();
            whole = whole && std::fwrite(pointer, 1, bytes, file) == bytes;
        }
        whole = std::fclose(file) == 0 && whole;
        if (!whole) {
            // A partial file would pass for the image: none is left.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            continue;
        }
        LOG_WARNING(Render_Vulkan, "ImageDump: wrote {}", path.string());
    }
}

u32 TextureCache::DumpRowsPerPiece(u64 row_bytes, u64 ring_bytes) {
    const u64 max_piece = std::min(kMaxDumpPiece, ring_bytes / 2);
    return static_cast<u32>(std::clamp<u64>(max_piece / std::max<u64>(row_bytes, 1), 1,
                                            std::numeric_limits<u32>::max()));
}

} // namespace VideoCore
