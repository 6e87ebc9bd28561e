// What the buffer cache asks of the texture cache when a texel buffer is
// read over guest memory that a cached image holds newer: the image that
// starts at the address, and the copy of its levels into a buffer in the
// guest's layout. The texture cache implements it.
#pragma once

#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

class TexelImageSource {
public:
    struct Found {
        u32 id = 0;
        ImageInfo info;
        vk::ImageAspectFlags aspect_mask{};
    };
    // The image starting exactly at `address` that the GPU wrote and that
    // is not dirty (the one of `size` bytes when several start there), its
    // use stamped; none otherwise.
    virtual std::optional<Found> FindTexelImage(u64 address, u64 size) = 0;
    // Writes the image's levels (one region per level, offsets from the
    // image's start) into `buffer` at `offset`, tiled as the guest lays
    // them out.
    virtual void TileTexelImage(u32 id, std::span<vk::BufferImageCopy> regions, vk::Buffer buffer,
                                u32 offset, u32 size) = 0;

protected:
    ~TexelImageSource() = default;
};

} // namespace VideoCore
