// What the buffer cache asks of the texture cache when guest memory that a
// cached image holds newer is read or written as a buffer: by a texel buffer
// (the image that starts at the address) or by the command processor's
// fills and copies (every image over the range): the copy of an image's
// levels into a buffer in the guest's layout, and the news that a transfer
// wrote memory images stand for. The texture cache implements it.
#pragma once

#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

class TexelImageSource {
public:
    struct Found {
        u32 id = 0;
        ImageInfo info;
        vk::ImageAspectFlags aspect_mask{};
    };
    // The guest bytes [address, address + size) of one image.
    struct ImageRange {
        u64 address = 0;
        u64 size = 0;
    };
    using ImageRanges = boost::container::small_vector<ImageRange, 4>;

    // The image starting exactly at `address` that the GPU wrote and that
    // is not dirty (the one of `size` bytes when several start there), its
    // use stamped; none otherwise.
    virtual std::optional<Found> FindTexelImage(u64 address, u64 size) = 0;
    // Writes the image's levels (one region per level, offsets from the
    // image's start) into `buffer` at `offset`, tiled as the guest lays
    // them out.
    virtual void TileTexelImage(u32 id, std::span<vk::BufferImageCopy> regions, vk::Buffer buffer,
                                u32 offset, u32 size) = 0;
    // The images meeting [address, address + size) that the GPU wrote and
    // that are not dirty: their bytes are newer than guest memory.
    virtual ImageRanges FindWrittenImages(u64 address, u64 size) = 0;
    // A transfer wrote [address, address + size): on the GPU into cached
    // buffers (`in_buffers`; the images there load their bytes from those
    // buffers at their next use) or on the CPU in guest memory (they load
    // them from guest memory).
    virtual void NoteTransferWrite(u64 address, u64 size, bool in_buffers) = 0;
    // Bytes of GPU-written images now lie, newer than guest memory, in the
    // buffers over [address, address + size) (a transfer copied them there
    // or wrote over an image): with the write-back of linear images on, they
    // reach guest memory with the next write-back, as the images' own do.
    virtual void NoteImageBytesInBuffers(u64 address, u64 size) = 0;

protected:
    ~TexelImageSource() = default;
};

} // namespace VideoCore
