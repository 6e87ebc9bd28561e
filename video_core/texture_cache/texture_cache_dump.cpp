// Image dumps for investigation: level 0, layer 0 of the images at chosen
// guest addresses written as headerless ".raw" files into the log folder,
// through the download ring in pieces of whole rows.
#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/path_util.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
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
    std::vector<Common::SlotId> ids;
    {
        CacheLock lock{*this};
        for (const u64 address : addresses) {
            ForEachImageInRegion(address, address + 1, [&](Common::SlotId id, Image& image) {
                if (image.info.guest_address == address &&
                    std::ranges::find(ids, id) == ids.end()) {
                    ids.push_back(id);
                }
            });
        }
    }
    StreamBuffer& ring = buffers.DownloadBuffer();
    for (const Common::SlotId id : ids) {
        Image& image = slot_images[id];
        const ImageInfo& info = image.info;
        const u32 texel_bytes = DumpTexelBytes(info);
        // Copies out of a multisampled image are not valid Vulkan.
        if (info.width == 0 || info.height == 0 || texel_bytes == 0 ||
            info.props.is_block_compressed || info.num_samples > 1 || !image.HasBacking()) {
            continue;
        }
        const auto path =
            Common::FS::GetUserPath(Common::FS::PathType::LogDir) / DumpFileName(dump_index, image);
        std::ofstream file{path, std::ios::binary | std::ios::trunc};
        if (!file) {
            continue;
        }
        const vk::ImageAspectFlags aspect =
            info.props.is_depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
        const u64 row_bytes = u64{texel_bytes} * info.width;
        const u64 max_piece = std::min(kMaxDumpPiece, ring.SizeBytes() / 2);
        const u32 rows_per_piece = static_cast<u32>(std::max<u64>(max_piece / row_bytes, 1));
        for (u32 row = 0; row < info.height; row += rows_per_piece) {
            const u32 rows = std::min(rows_per_piece, info.height - row);
            const u64 bytes = row_bytes * rows;
            const auto [pointer, offset] = ring.Map(bytes, 0);
            if (pointer == nullptr) {
                break;
            }
            ring.Commit();
            vk::BufferImageCopy region{};
            region.bufferOffset = offset;
            region.imageSubresource = {aspect, 0, 0, 1};
            region.imageOffset = vk::Offset3D{0, static_cast<s32>(row), 0};
            region.imageExtent = vk::Extent3D{info.width, rows, 1};
            image.Download({&region, 1}, ring.Handle(), offset, bytes);
            scheduler.Finish();
            file.write(reinterpret_cast<const char*>(pointer), static_cast<std::streamsize>(bytes));
        }
        file.close();
        LOG_WARNING(Render_Vulkan, "ImageDump: wrote {}", path.string());
    }
}

} // namespace VideoCore
