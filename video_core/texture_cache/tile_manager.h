// VideoCore::TileManager converts guest images between the console GPU's
// tiled layouts and linear memory on the GPU: DetileImage records a compute
// pass from the guest bytes into a linear scratch buffer (for an upload),
// TileImage downloads an image and scatters it into a buffer in the guest
// layout. One compute pipeline per variant, compiled on first use.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Image;
class StreamBuffer;

// The per-pass parameter record as the shader reads it (scalar layout).
struct TilingInfo {
    u32 bank_swizzle = 0;
    u32 num_slices = 0;
    u32 num_mips = 0;
    std::array<ImageInfo::MipInfo, 16> mips{};
    // Bit m: level m of a macro-tiled mode is laid out, and addressed,
    // 1D-tiled (IsLevelTiled1D); its aligned pitch and height alone do not
    // tell, as they may reach the macro tile's.
    u32 levels_1d = 0;
};
static_assert(sizeof(TilingInfo) == 272);

// The record for the first `num_mips` levels of `info`; pitch and height of
// a block-compressed image in 4x4 blocks; the levels laid out 1D-tiled as
// the image's layout chose them.
TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips);
// The defines of the variant for `info` ("BITS_PER_PIXEL=32", ...).
std::vector<std::string> TilingDefines(const ImageInfo& info, bool is_tiler);
// The define a device with 64-bit shader integers adds to the variant's:
// the pass moves its data in 64-bit words (the same bytes).
inline constexpr std::string_view kTilingWideAccess = "WIDE_ACCESS=1";
// The define a detiler with kTilingWideAccess adds when it may also read
// the tiled side through a uniform texel buffer of units (binding 3, of
// TilingTexelFormat) beside its storage binding: the same bytes.
inline constexpr std::string_view kTilingTexelReads = "TEXEL_READS=1";
// The define of the form without the element-by-element conversion of a
// chunk that leaves its level, row or micro tile's column: for a pass whose
// record TilingChunksWhole finds without such chunks (the same bytes).
inline constexpr std::string_view kTilingWholeChunks = "WHOLE_CHUNKS=1";
// The define of the form for a pass of one level (TilingOneLevel): it
// reads its level record at a constant index and searches no level (the
// same bytes).
inline constexpr std::string_view kTilingOneLevel = "ONE_LEVEL=1";
// Whether a pass over `record` takes the form of kTilingOneLevel: a record
// of exactly one level.
bool TilingOneLevel(const TilingInfo& record);
// The define of the form whose levels all have a pitch and a height of
// powers of two (TilingLevelShifts): it takes an element's coordinates by
// masks and shifts instead of quotients (the same bytes).
inline constexpr std::string_view kTilingLevelShifts = "LEVEL_SHIFTS=1";
// Whether a pass over `record` takes the form of kTilingLevelShifts: at
// most 16 levels, each of a pitch and a height of powers of two whose
// product is below 2^32.
bool TilingLevelShifts(const TilingInfo& record);
// Whether every chunk (TilingElementsPerInvocation elements) of a pass of
// `info` over `record` that lies in a level lies in one row and one micro
// tile's column of it, inside the linear binding of `linear_bytes`, with
// every address inside the tiled binding (or texel view) of `tiled_bytes`
// and neighbours in units of two elements: at most 16 levels, each a whole
// number of chunks at an even element, of a pitch of whole chunks and a
// height, whose largest address term by term ends inside `tiled_bytes`.
// False for elements of one an invocation.
bool TilingChunksWhole(const ImageInfo& info, const TilingInfo& record, u64 linear_bytes,
                       u64 tiled_bytes);
// The format of that texel view for elements of `num_bits`: units of two
// elements (8, 16 and 32 bits) or of one (64 bits); eUndefined for other
// sizes, which read the storage binding only.
vk::Format TilingTexelFormat(u32 num_bits);
// The define of the form of kTilingWholeChunks that converts two
// neighbouring chunks an invocation (TilingChunksPaired): 16 elements of 8,
// 16 or 32 bits, in two micro tiles of one row that share the row's address
// terms (the same bytes).
inline constexpr std::string_view kTilingPairedChunks = "PAIRED_CHUNKS=1";
// Whether the passes have the form of kTilingPairedChunks for elements of
// `num_bits` (8, 16 and 32).
bool TilingPairsChunks(u32 num_bits);
// Whether a pass of `info` over `record` takes the form of
// kTilingPairedChunks: TilingChunksWhole for chunks of 16 elements (each
// level a whole number of them, of a pitch of whole ones).
bool TilingChunksPaired(const ImageInfo& info, const TilingInfo& record, u64 linear_bytes,
                        u64 tiled_bytes);
// The variant's name ("Thin2DThin_32 detiler").
std::string TilingVariantName(const ImageInfo& info, bool is_tiler);
// Elements of `num_bits` one invocation of a tiling pass converts: at
// most 32 bytes of the linear image and at most 8 elements (8 of 8, 16 or
// 32 bits, 4 of 64, 1 of 128); twice 8 in the form of kTilingPairedChunks
// (`paired_chunks`, where TilingPairsChunks).
u32 TilingElementsPerInvocation(u32 num_bits, bool paired_chunks = false);
// Workgroups (x, y) of a pass over `elements` elements: whole groups of 64
// invocations, rounded up (the shader skips what lies past the last
// element), in rows of at most `max_x` groups; `paired_chunks`: of the
// form of kTilingPairedChunks.
std::pair<u32, u32> TilingGroupCount(u32 elements, u32 num_bits, bool paired_chunks, u32 max_x);
// Whether the passes handle elements of `num_bits` (8, 16, 32, 64, 128).
bool IsTilingElementSize(u32 num_bits);
// A tiling pass's three bindings: the guest side's `guest_size` bytes at
// `guest_offset`, the linear scratch's `scratch_size` bytes and the
// parameter record; both storage ranges cut to `storage_limit` (the
// device's maxStorageBufferRange, which a whole image may pass) and counted
// as every storage binding's are (Vulkan::ClampDescriptorRange).
std::array<vk::DescriptorBufferInfo, 3>
TilingPassRanges(vk::Buffer guest, u64 guest_offset, u64 guest_size, vk::Buffer scratch,
                 u64 scratch_size, const vk::DescriptorBufferInfo& params, u64 storage_limit);
// The GLSL source of the tiling address shader.
std::string_view TilingShaderSource();
// ORVANE_ASYNC_UPLOAD_RECORD: detile passes recorded by value through the
// scheduler instead of on a borrowed command buffer (read once).
bool AsyncUploadRecord();

class TileManager {
public:
    struct ScratchBuffer {
        vk::Buffer buffer{};
        VmaAllocation allocation = nullptr;
    };

    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                StreamBuffer& stream_buffer);
    ~TileManager();

    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    ScratchBuffer GetScratchBuffer(u32 size);
    // A scratch buffer whose release waits for the current tick.
    ScratchBuffer PassScratchBuffer(u32 size);
    // The variant's pipeline, compiled on first use; null for an element
    // size without a variant (logged once per size). `texel_reads`: the
    // detiler that also reads through a texel view (kTilingTexelReads);
    // `whole_chunks`: the form of kTilingWholeChunks; `one_level`: of
    // kTilingOneLevel; `level_shifts`: of kTilingLevelShifts;
    // `paired_chunks`: of kTilingPairedChunks (with `whole_chunks` only).
    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler, bool texel_reads = false,
                                   bool whole_chunks = false, bool one_level = false,
                                   bool level_shifts = false, bool paired_chunks = false);

    // The buffer and offset holding the linear image: the input for an
    // untiled image (or one whose elements have no variant), else a scratch
    // buffer written by a recorded detile pass, at offset 0. `texel_source`:
    // the input was made with uniform-texel-buffer usage, so the pass may
    // read it through a texel view where the device and the offset allow it.
    std::pair<vk::Buffer, u32> DetileImage(vk::Buffer in_buffer, u32 in_offset,
                                           const ImageInfo& info, bool texel_source = false);
    // Whether a detile of `info` from a texel source at `in_offset` reads
    // through a texel view.
    bool ReadsTexels(const ImageInfo& info, u32 in_offset) const;
    // Writes the image's levels (one region per level, offsets from the
    // image's start) into `out_buffer` at `out_offset` in the guest layout.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> regions, vk::Buffer out_buffer,
                   u32 out_offset, u32 copy_size);

    // Pipelines compiled so far.
    u32 CompiledCount() const;
    // Detile passes whose texel view could not be made (they read through
    // their storage binding instead).
    u64 TexelViewFailures() const;
    // Tests: when set and it returns true, the next texel view is not made,
    // as if the device had no memory for it.
    bool (*texel_view_seam)() = nullptr;

private:
    static constexpr u32 kSizeClasses = 5;
    static constexpr u32 kSampleClasses = 4;
    static constexpr u32 kSlots = AmdGpu::kNumTileModes * kSizeClasses * kSampleClasses;

    // The pass's texel view over `size` bytes of `buffer` at `offset`,
    // released after the current tick; null when it could not be made.
    vk::BufferView MakeTexelView(vk::Buffer buffer, vk::Format format, u64 offset, u64 size);
    std::atomic<u64> texel_view_failures{0};

    // Slot of (tile mode, element size, samples); ~0u for no variant.
    static u32 SlotOf(const ImageInfo& info);
    // The pass's parameter record in the stream buffer.
    vk::DescriptorBufferInfo UploadParams(const TilingInfo& params);
    // Binds the pipeline and pushes the tiled, linear and parameter ranges.
    // With a `texel_view`, pushes it as binding 3 too.
    void BindPass(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline,
                  std::span<const vk::DescriptorBufferInfo, 3> ranges,
                  vk::BufferView texel_view = {}) const;

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    StreamBuffer& stream_buffer;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pl_layout;
    mutable std::mutex slot_mutex;
    // By form: detiler, tiler, texel detiler, each of them again with
    // whole chunks and with paired chunks, all nine again for one level,
    // and all eighteen again with level shifts.
    std::array<std::array<vk::Pipeline, kSlots>, 36> pipelines{};
    // By size class: the device reads texel views of TilingTexelFormat.
    std::array<bool, kSizeClasses> texel_sizes{};
    u32 compiled = 0;
};

} // namespace VideoCore
