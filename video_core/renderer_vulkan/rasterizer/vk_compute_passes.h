// Compute passes done on the cached images or the surface metadata instead
// of being dispatched, as decisions over the dispatch's compute program and
// registers:
// - an image copy: a 64-thread shader copying one formatted buffer into
//   another, both ranges cached images of the same size, pitch, element
//   size, tile mode and format;
// - a metadata clear: a shader writing (and not reading) surface metadata
//   sets the entry's cleared-slices mask whole;
// - an image clear: a 64-thread shader filling a formatted buffer with a
//   16-byte value, the buffer a cached colour image.
// Everything they ask of the texture cache and the device goes through
// `ComputePassCache`: the rasterizer answers over the real caches, tests
// with a stand-in.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "common/types.h"
#include "video_core/amdgpu/defs/tiling.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace AmdGpu {
struct ComputeProgram;
}
namespace Shader {
struct Info;
}

namespace Vulkan {

class ComputePassCache {
public:
    // A cached image (the texture cache's slot index).
    using ImageId = u32;
    static constexpr ImageId kNoImage = 0xFFFFFFFF;

    // What the passes compare of an image.
    struct ImageFacts {
        u32 guest_size = 0;
        u32 pitch = 0;
        // Bits per element (per 4x4 block for block-compressed formats).
        u32 num_bits = 0;
        bool is_depth = false;
        bool block_compressed = false;
        AmdGpu::TileMode tile_mode{};
        vk::Format format = vk::Format::eUndefined;
    };

    // The cached image that starts at `address` (the one of `size` bytes
    // when several do); with `gpu_valid_only` only an image whose newest
    // contents the GPU wrote and that nothing made dirty since. kNoImage
    // when none.
    virtual ImageId FindImage(u64 address, u64 size, bool gpu_valid_only) = 0;
    // The image's facts; none when it is gone.
    virtual std::optional<ImageFacts> Facts(ImageId image) = 0;
    // Stamps the image with the cache's current use age.
    virtual void NoteUse(ImageId image) = 0;
    // Whether a surface metadata entry has this guest address.
    virtual bool HasMetadata(u64 address) = 0;
    // A metadata write done as a clear: the entry's cleared-slices mask is
    // set whole and the skipped update counted. False when there is no
    // entry.
    virtual bool ClearMetadata(u64 address) = 0;
    // The device copies between depth and colour images directly
    // (VK_KHR_maintenance8).
    virtual bool DirectDepthColorCopy() = 0;
    // Copies every level both images hold from `source` into `destination`.
    virtual void CopyImage(ImageId destination, ImageId source) = 0;
    // The same through a staging buffer; false, with nothing recorded, when
    // the copy does not fit the buffer.
    virtual bool CopyImageThroughBuffer(ImageId destination, ImageId source) = 0;
    // Clears every level and layer of a colour image to the 16 bytes of
    // `value`.
    virtual void ClearImage(ImageId image, const std::array<u32, 4>& value) = 0;
    // The GPU has written the whole image: its newest contents are on the
    // GPU and nothing of it is dirty.
    virtual void MarkGpuWritten(ImageId image) = 0;
    // Copies guest bytes out; false when the range cannot be read.
    virtual bool ReadGuest(u64 address, void* destination, size_t bytes) = 0;

protected:
    ~ComputePassCache() = default;
};

namespace ComputePasses {

// The dispatch the passes look at.
struct Dispatch {
    // The compute program's information; null (or a stage other than
    // compute) for a graphics pipeline, which is never a compute pass.
    const Shader::Info* info = nullptr;
    // The dispatch's compute registers (threads per group, group counts).
    const AmdGpu::ComputeProgram* program = nullptr;
    // An indirect dispatch: its group counts are in memory, not in the
    // registers, so no pass that depends on them applies.
    bool indirect = false;
};

// Threads per group in X of the copy and fill shaders.
inline constexpr u32 kPassThreads = 64;
// Bytes a group of the copy shader moves.
inline constexpr u64 kCopyBytesPerGroup = 256;
// Elements a group of the fill shader writes.
inline constexpr u64 kFillElementsPerGroup = 128;
// Bytes of the fill value.
inline constexpr u64 kFillValueBytes = 16;

// Each returns true when the dispatch's work was done through `cache` and
// the dispatch must not be recorded.
// Whether the dispatch has the shape ImageCopy and ImageClear look for (a
// direct dispatch of kPassThreads threads, groups in every dimension, two
// buffers and no image): without it both are false.
bool TwoBufferPass(const Dispatch& dispatch);
bool ImageCopy(const Dispatch& dispatch, ComputePassCache& cache);
bool MetaClear(const Dispatch& dispatch, ComputePassCache& cache);
bool ImageClear(const Dispatch& dispatch, ComputePassCache& cache);

// All a metadata clear's decision reads of a dispatch but the metadata
// entries' addresses: which of its program's buffers are guest buffers and
// written, whether it has a 32-bit XOR, and its guest buffers' base
// addresses. A dispatch whose facts are those of one that wrote no
// metadata, while no entry came or went, writes none either.
inline constexpr size_t kMetaBases = 8;
struct MetaBases {
    const Shader::Info* info = nullptr;
    u32 count = 0;
    u32 written = 0; // bit i: guest buffer i is written
    bool bitwise_xor = false;
    std::array<u64, kMetaBases> bases{};
    bool operator==(const MetaBases&) const = default;
};
// False (and `out` partly written) for a graphics pipeline or a program of
// more than kMetaBases guest buffers.
bool ReadMetaBases(const Dispatch& dispatch, MetaBases& out);

// Whether a byte copy between images of these formats is a copy of their
// texels: the same format, or a depth format and the colour format the
// texture cache stands for it (R32 for D32, R16 for D16).
bool FormatsCopyAlike(vk::Format a, bool a_depth, vk::Format b, bool b_depth);

} // namespace ComputePasses

} // namespace Vulkan
