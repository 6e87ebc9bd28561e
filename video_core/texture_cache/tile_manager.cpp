/*
 * Converts images between the guest's tiled byte layout and a linear one with compute passes.
 * Either direction first builds a record of the levels, then tests which faster shader forms the
 * record and the bound ranges allow, then fetches the matching pipeline, uploads the record, takes
 * a scratch buffer and dispatches. Detiling reads the guest buffer and returns the scratch buffer;
 * tiling downloads the image into scratch and writes the guest side between two barriers.
 * Pipelines are compiled on first use and kept in a table under a mutex. Scratch buffers and texel
 * views are handed to the scheduler for release as soon as they are made.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <tuple>

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/defs/tiling.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_descriptor_range.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

// Invocations in one work group. The group counts below cover the image only if the shader's local
// size multiplies out to the same number.
constexpr u32 kGroupSize = 64;
// The record is copied byte for byte and bound with this size, so a change to the struct's layout
// has to be matched in the shader's uniform block.
constexpr u32 kTilingInfoSize = sizeof(TilingInfo);

// Feeds the throttled warning in DetileImage and nothing else, so relaxed increments are enough.
std::atomic<u64> g_lane_detiles{0};

// Counts elements over the whole guest size, not level by level. Sizes below 8 bits would divide
// by zero here; both passes ask for the pipeline first, which refuses them.
std::pair<u32, u32> GroupCount(const ImageInfo& info, bool paired_chunks, u32 max_x) {
    return TilingGroupCount(info.guest_size / (info.num_bits / 8), info.num_bits, paired_chunks,
                            max_x);
}

// One flag for each group of sizes: 1-bit and 4-bit images share the first, so whichever comes
// first is the one named in the log.
void LogRefusedSize(u32 num_bits) {
    static std::atomic_flag logged_small = ATOMIC_FLAG_INIT;
    static std::atomic_flag logged_96 = ATOMIC_FLAG_INIT;
    static std::atomic_flag logged_other = ATOMIC_FLAG_INIT;
    std::atomic_flag& flag = num_bits < 8     ? logged_small
                             : num_bits == 96 ? logged_96
                                              : logged_other;
    // test_and_set returns the old value, so exactly one thread sees false and logs. Relaxed order
    // is enough because the flag guards no other data.
    if (!flag.test_and_set(std::memory_order_relaxed)) {
        LOG_ERROR(Render_Vulkan,
                  "Tiled image of {}-bit elements: no tiling pass for this size, the bytes are "
                  "taken as they are (logged once)",
                  num_bits);
    }
}

// The destination set stays null because push descriptors ignore it. The write keeps a pointer to
// `range`, which must therefore live until the push call.
vk::WriteDescriptorSet BufferWrite(u32 binding, vk::DescriptorType type,
                                   const vk::DescriptorBufferInfo& range) {
    return vk::WriteDescriptorSet{{}, binding, 0, 1, type, nullptr, &range, nullptr};
}

} // namespace

// The environment is read on the first call and the answer kept for the life of the process;
// changing the variable later has no effect.
bool AsyncUploadRecord() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_ASYNC_UPLOAD_RECORD"));
    return on;
}

// The dispatch size and the chunk tests both rest on these numbers, so they must agree with what
// the shader form handles per invocation. 128-bit elements go one at a time, and so do the sizes
// that have no pass at all.
u32 TilingElementsPerInvocation(u32 num_bits, bool paired_chunks) {
    if (paired_chunks && TilingPairsChunks(num_bits)) {
        return 16;
    }
    switch (num_bits) {
    case 8:
    case 16:
    case 32:
        return 8;
    case 64:
        return 4;
    default:
        return 1;
    }
}

bool TilingPairsChunks(u32 num_bits) {
    return num_bits == 8 || num_bits == 16 || num_bits == 32;
}

// Rounds up by testing the remainder instead of adding before the division, which could wrap near
// 2^32. With 1,000,000 elements of 32 bits, unpaired: 125,000 invocations, 1,954 groups. A max_x
// of 1,000 turns that into {1000, 2}, 46 groups more than needed, so the shader has to cope with
// invocations past the last element.
std::pair<u32, u32> TilingGroupCount(u32 elements, u32 num_bits, bool paired_chunks, u32 max_x) {
    const u32 per_invocation = TilingElementsPerInvocation(num_bits, paired_chunks);
    const u32 invocations = elements / per_invocation + (elements % per_invocation != 0 ? 1 : 0);
    const u32 groups = invocations / kGroupSize + (invocations % kGroupSize != 0 ? 1 : 0);
    // Raising max_x to at least 1 means x is 0 only when there are no groups, the one case the
    // next line answers with {0, 0} instead of dividing.
    const u32 x = std::min(groups, std::max(max_x, 1u));
    return {x, x == 0 ? 0 : groups / x + (groups % x != 0 ? 1 : 0)};
}

// Passes 8, 16, 32, 64 and 128. 96 is in range but is not a power of two.
bool IsTilingElementSize(u32 num_bits) {
    return num_bits >= 8 && num_bits <= 128 && std::has_single_bit(num_bits);
}

// Up to 32 bits a texel holds two neighbouring elements, at 64 bits just one. 128 bits has no
// format here, which keeps texel reads off for it. DetileImage's unit_bytes must stay equal to
// these texel sizes.
vk::Format TilingTexelFormat(u32 num_bits) {
    switch (num_bits) {
    case 8:
        return vk::Format::eR16Uint;
    case 16:
        return vk::Format::eR32Uint;
    case 32:
    case 64:
        return vk::Format::eR32G32Uint;
    default:
        return vk::Format::eUndefined;
    }
}

// The record starts zeroed, so entries past num_mips hold zeros and not stray bytes when the whole
// struct is copied for the shader.
TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips) {
    TilingInfo out{};
    out.bank_swizzle = info.bank_swizzle;
    out.num_slices = info.props.is_volume ? info.depth : info.layers;
    // Bounds both the writes into mips and the shift in levels_1d below, whatever count the caller
    // passes.
    out.num_mips = std::min(num_mips, ImageInfo::kMaxLevels);
    // Rounds texels up to 4-texel blocks: 5 gives 2, 8 gives 2. Zero is raised to 1, since
    // rounding alone would leave a pitch or height of 0.
    const auto blocks = [](u32 v) { return v == 0 ? 1 : (v + 3) / 4; };
    for (u32 m = 0; m < out.num_mips; ++m) {
        out.mips[m] = info.mips[m];
        if (info.props.is_block_compressed) {
            out.mips[m].pitch = blocks(out.mips[m].pitch);
            out.mips[m].height = blocks(out.mips[m].height);
        }
        // One bit per level, bit m for level m: if levels 3 and 4 alone are 1D-tiled, the mask is
        // 0x18. LevelAddressEnd's caller and TilingOneLevel read it the same way.
        if (IsLevelTiled1D(info, m)) {
            out.levels_1d |= 1u << m;
        }
    }
    return out;
}

namespace {

// The macro tiling of `info` as the shader's defines give it.
struct MacroTiling {
    AmdGpu::PipeConfig pipe_config;
    // tile_split is in bytes and at most 1024. num_banks has to be a power of two, because both
    // the NUM_BANK_BITS define and LevelAddressEnd use its logarithm.
    u32 bank_width, bank_height, num_banks, tile_split, aspect;
};

// Used for the shader's defines and for the address bound alike, so that the bound is worked out
// from the very numbers the shader is compiled with.
MacroTiling MacroTilingOf(const ImageInfo& info) {
    const AmdGpu::TileMode tile = info.tile_mode;
    const AmdGpu::MicroTileMode micro = AmdGpu::GetMicroTileMode(tile);
    const u32 thickness = AmdGpu::GetMicroTileThickness(info.array_mode);
    const s32 m = AmdGpu::CalculateMacrotileMode(tile, info.num_bits, info.num_samples);
    u32 tile_split;
    if (micro == AmdGpu::MicroTileMode::Depth) {
        tile_split = AmdGpu::GetTileSplitHw(tile);
    } else {
        // num_bits * thickness * 8 is the byte size of a one-sample micro tile of 64 elements per
        // layer. For 32 bits, thickness 1 and a sample split of 2 this gives 512; for 8 bits and a
        // split of 1 it gives 64, raised to 256.
        tile_split = std::max(AmdGpu::GetSampleSplit(tile) * info.num_bits * thickness * 8, 256u);
    }
    return {AmdGpu::GetPipeConfig(tile), AmdGpu::GetBankWidth(m),
            AmdGpu::GetBankHeight(m),    AmdGpu::GetNumBanks(m),
            std::min(tile_split, 1024u), AmdGpu::GetMacrotileAspect(m)};
}

// One past the highest byte the pass addresses in `mip` (of `elements`
// elements, pitch and height above 0, laid out 1D-tiled when `tiled_1d`)
// of `info`, from the largest value of each term of the shader's address.
u64 LevelAddressEnd(const ImageInfo& info, const ImageInfo::MipInfo& mip, bool tiled_1d,
                    u64 elements) {
    const u64 pitch = mip.pitch;
    const u64 height = mip.height;
    const u64 thickness = AmdGpu::GetMicroTileThickness(info.array_mode);
    // A micro tile is 8 by 8 elements per layer: 256 bytes for 32 bits, one sample and thickness
    // 1.
    const u64 micro_tile_bytes = 64 * thickness * info.num_bits * info.num_samples / 8;
    // Index of the last tile slice. With a 128x128 level of 49,152 elements, 49,151 / 16,384 gives
    // 2 at thickness 1. `elements` must not be 0, or the subtraction wraps.
    const u64 tile_slice_max = (elements - 1) / (pitch * height) / thickness;
    const auto micro_end = [&] {
        const u64 slice_bytes =
            (pitch * height * thickness * info.num_bits * info.num_samples + 7) / 8;
        // Row-major index of the last micro tile, plus one. Pitch 128 and height 64 give 7 * 16 +
        // 15 + 1 = 128 tiles, or 32,768 bytes at 256 bytes each.
        const u64 tiles = (height - 1) / 8 * (pitch / 8) + (pitch - 1) / 8 + 1;
        return tile_slice_max * slice_bytes + tiles * micro_tile_bytes;
    };
    if (!AmdGpu::IsMacroTiled(info.array_mode) || tiled_1d) {
        return mip.offset + micro_end();
    }
    const MacroTiling t = MacroTilingOf(info);
    // Every pipe configuration other than P2 is counted as eight pipes.
    const u64 pipes = t.pipe_config == AmdGpu::PipeConfig::P2 ? 2 : 8;
    // Size of a macro tile in elements. Eight pipes, 16 banks, bank width and height 1 and aspect
    // 2 give 128 by 64.
    const u64 macro_pitch = 8 * t.bank_width * pipes * t.aspect;
    const u64 macro_height = 8 * t.bank_height * t.num_banks / t.aspect;
    u64 slices_per_tile = 1;
    u64 tile_bytes = micro_tile_bytes;
    // A thin micro tile larger than the split is spread over several slices: 4,096 bytes with a
    // split of 1,024 become 4 slices of 1,024 bytes.
    if (micro_tile_bytes > t.tile_split && thickness == 1) {
        slices_per_tile = micro_tile_bytes / t.tile_split;
        tile_bytes = t.tile_split;
    }
    // Bytes a macro tile takes in one bank of one pipe, not in all of them. For the 128 by 64
    // macro tile above with 256-byte micro tiles: 256 * 16 * 8 / 128 = 256.
    const u64 macro_tile_bytes =
        tile_bytes * (macro_pitch / 8) * (macro_height / 8) / (pipes * t.num_banks);
    const u64 per_row = pitch / macro_pitch;
    const u64 slice_bytes = per_row * (height / macro_height) * macro_tile_bytes;
    // Highest byte offset inside a single bank and pipe: the last split slice of the last tile
    // slice, the last macro tile in it, the last micro tile in that, and its last byte.
    const u64 total_max =
        slice_bytes * (slices_per_tile - 1 + slices_per_tile * tile_slice_max) +
        ((height - 1) / macro_height * per_row + (pitch - 1) / macro_pitch) * macro_tile_bytes +
        (t.bank_height * t.bank_width - 1) * tile_bytes + tile_bytes - 1;
    // Above the low 8 bits of the offset the address makes room for the pipe and bank bits. With 8
    // pipes and 16 banks the shift is 8 + 3 + 4 = 15, so each started 256 bytes of offset reserve
    // 32 KiB, whichever pipe and bank are picked.
    const u32 shift = 8 + std::countr_zero(pipes) + std::countr_zero(t.num_banks);
    return mip.offset + ((total_max / 256 + 1) << shift);
}

} // namespace

bool TilingOneLevel(const TilingInfo& record) {
    // The one-level form addresses its level as the mode says (a level 0 is
    // never laid out 1D-tiled; a record naming it so takes the general form).
    return record.num_mips == 1 && (record.levels_1d & 1u) == 0;
}

// True when the shader may replace products and divisions by pitch and height with shifts, which
// takes powers of two in all levels. A zero pitch or height fails too.
bool TilingLevelShifts(const TilingInfo& record) {
    if (record.num_mips > record.mips.size()) {
        return false;
    }
    for (u32 m = 0; m < record.num_mips; ++m) {
        const u32 pitch = record.mips[m].pitch;
        const u32 height = record.mips[m].height;
        // The logarithms are summed to keep the slice size within 32 bits: 65536 by 65536 gives 16
        // + 16 = 32 and is refused.
        if (!std::has_single_bit(pitch) || !std::has_single_bit(height) ||
            std::countr_zero(pitch) + std::countr_zero(height) >= 32) {
            return false;
        }
    }
    return true;
}

namespace {

// TilingChunksWhole for chunks of `chunk` elements (a multiple of the
// invocation's chunk of `info`'s elements).
bool ChunksWhole(const ImageInfo& info, const TilingInfo& record, u64 linear_bytes, u64 tiled_bytes,
                 u32 chunk) {
    // A chunk of 1 has no neighbours to group. Leaving here also keeps element sizes below 8 bits,
    // whose chunk is 1, away from the divisions by element_bytes.
    if (chunk == 1 || record.num_mips > ImageInfo::kMaxLevels || !info.props.is_tiled ||
        info.num_samples == 0 || !std::has_single_bit(info.num_samples) || info.num_samples > 8) {
        return false;
    }
    const u32 element_bytes = info.num_bits / 8;
    // Units of two elements need neighbours from an even element on: each
    // level starts at an even element, and no depth micro tile interleaves
    // samples between them.
    const bool pairs = chunk >= 8;
    if (pairs && info.num_samples > 1 &&
        AmdGpu::GetMicroTileMode(info.tile_mode) == AmdGpu::MicroTileMode::Depth) {
        return false;
    }
    // A partial element at the end of the bound range does not count: 1,023 bytes of 4-byte
    // elements end at 1,020.
    const u64 tiled_end = tiled_bytes / element_bytes * element_bytes;
    u64 elements = 0;
    for (u32 m = 0; m < record.num_mips; ++m) {
        const ImageInfo::MipInfo& mip = record.mips[m];
        const u32 level_elements = mip.size / element_bytes;
        // An empty level adds nothing to the pass, and skipping it keeps level_elements - 1 from
        // wrapping below.
        if (level_elements == 0) {
            continue;
        }
        // With pitch and level size both multiples of the chunk, no chunk runs over the end of a
        // row or into the next level. For 16-bit elements the offset must be a multiple of 4.
        if (level_elements % chunk != 0 || mip.pitch == 0 || mip.pitch % chunk != 0 ||
            mip.height == 0 || mip.offset % (element_bytes * (pairs ? 2 : 1)) != 0) {
            return false;
        }
        // The shader's 32-bit products stay below 2^32.
        const u64 slice_size = u64{mip.pitch} * mip.height;
        // The last slice index plus 8, seven more than the level holds, so the test errs towards
        // refusing. The slice size is checked first, which keeps the 64-bit product after it from
        // wrapping.
        const u64 slices = (level_elements - 1) / slice_size + 8;
        if (slice_size >= (1ull << 32) ||
            slice_size * slices * info.num_bits * info.num_samples >= (1ull << 32) ||
            LevelAddressEnd(info, mip, ((record.levels_1d >> m) & 1) != 0, level_elements) >
                tiled_end) {
            return false;
        }
        elements += level_elements;
    }
    // On the linear side the levels are counted back to back, so their total has to fit the bound
    // linear range.
    return elements <= linear_bytes / element_bytes;
}

} // namespace

// The sizes to pass are the bound descriptor ranges, not the buffer sizes, because a clamped range
// can end before the image does.
bool TilingChunksWhole(const ImageInfo& info, const TilingInfo& record, u64 linear_bytes,
                       u64 tiled_bytes) {
    return ChunksWhole(info, record, linear_bytes, tiled_bytes,
                       TilingElementsPerInvocation(info.num_bits, false));
}

// Stricter than TilingChunksWhole: a 32-bit level with a pitch of 24 passes for chunks of 8 but
// fails for chunks of 16.
bool TilingChunksPaired(const ImageInfo& info, const TilingInfo& record, u64 linear_bytes,
                        u64 tiled_bytes) {
    return TilingPairsChunks(info.num_bits) &&
           ChunksWhole(info, record, linear_bytes, tiled_bytes,
                       TilingElementsPerInvocation(info.num_bits, true));
}

// The names here are the shader's macros and have to be changed together with it. Bank and pipe
// values are added for macro-tiled modes alone.
std::vector<std::string> TilingDefines(const ImageInfo& info, bool is_tiler) {
    const AmdGpu::TileMode tile = info.tile_mode;
    const AmdGpu::MicroTileMode micro = AmdGpu::GetMicroTileMode(tile);
    const u32 thickness = AmdGpu::GetMicroTileThickness(info.array_mode);
    std::vector<std::string> defines = {
        fmt::format("BITS_PER_PIXEL={}", info.num_bits),
        fmt::format("NUM_SAMPLES={}", info.num_samples),
        fmt::format("ARRAY_MODE={}", static_cast<u32>(info.array_mode)),
        fmt::format("MICRO_TILE_MODE={}", static_cast<u32>(micro)),
        fmt::format("MICRO_TILE_THICKNESS={}", thickness),
    };
    if (AmdGpu::IsMacroTiled(info.array_mode)) {
        const MacroTiling t = MacroTilingOf(info);
        defines.push_back(fmt::format("PIPE_CONFIG={}", static_cast<u32>(t.pipe_config)));
        defines.push_back(fmt::format("BANK_WIDTH={}", t.bank_width));
        defines.push_back(fmt::format("BANK_HEIGHT={}", t.bank_height));
        defines.push_back(fmt::format("NUM_BANKS={}", t.num_banks));
        // The logarithm of a power of two: 16 banks have a bit width of 5, so 4 bits.
        defines.push_back(
            fmt::format("NUM_BANK_BITS={}", static_cast<s32>(std::bit_width(t.num_banks)) - 1));
        defines.push_back(fmt::format("TILE_SPLIT_BYTES={}", t.tile_split));
        defines.push_back(fmt::format("MACRO_TILE_ASPECT={}", t.aspect));
    }
    if (is_tiler) {
        defines.push_back("IS_TILER=1");
    }
    return defines;
}

// A label for logs and debug names, not a key: variants that differ in sample count or array mode
// alone get the same text.
std::string TilingVariantName(const ImageInfo& info, bool is_tiler) {
    return fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode), info.num_bits,
                       is_tiler ? "tiler" : "detiler");
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         StreamBuffer& stream_buffer_)
    : instance{instance_}, scheduler{scheduler_}, stream_buffer{stream_buffer_} {
    const vk::Device device = instance.GetDevice();
    // Binding 0 is the guest buffer, 1 the linear scratch buffer, 2 the level record and 3 the
    // optional texel view. BindPass and TilingPassRanges follow this order.
    const std::array<vk::DescriptorSetLayoutBinding, 4> bindings = {{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {2, vk::DescriptorType::eUniformBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {3, vk::DescriptorType::eUniformTexelBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    // With push descriptors the bindings are recorded into the command buffer itself, so there is
    // no pool and no set to keep alive until the GPU is done.
    auto [set_result, set_layout] = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    desc_layout = std::move(set_layout);
    const vk::DescriptorSetLayout set = *desc_layout;
    auto [pl_result, layout] = device.createPipelineLayoutUnique({{}, set});
    ASSERT_MSG(pl_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               vk::to_string(pl_result));
    pl_layout = std::move(layout);
    // Texel reads are used only together with 64-bit shader integers; GetTilingPipeline repeats
    // the condition when it picks a form.
    if (instance.GetFeatures().shaderInt64) {
        for (u32 size_class = 0; size_class < kSizeClasses; ++size_class) {
            // Size classes are numbered as in SlotOf: class 0 is 8 bits, class 2 is 32 bits.
            const vk::Format format = TilingTexelFormat(8u << size_class);
            texel_sizes[size_class] =
                format != vk::Format::eUndefined &&
                (instance.GetPhysicalDevice().getFormatProperties(format).bufferFeatures &
                 vk::FormatFeatureFlagBits::eUniformTexelBuffer);
        }
    }
}

// The table holds raw handles, so they are destroyed by hand and empty slots skipped. Vulkan
// requires that no pending command buffer still uses them.
TileManager::~TileManager() {
    const vk::Device device = instance.GetDevice();
    for (auto slots = pipelines.rbegin(); slots != pipelines.rend(); ++slots) {
        for (auto it = slots->rbegin(); it != slots->rend(); ++it) {
            if (*it) {
                device.destroyPipeline(*it);
            }
        }
    }
}

// Packs size, tile mode and sample count into one index, with ~0u for images that have no pass. A
// sample count of 0 is refused as well, not being a power of two.
u32 TileManager::SlotOf(const ImageInfo& info) {
    if (!IsTilingElementSize(info.num_bits) || info.num_samples > 8 ||
        !std::has_single_bit(info.num_samples)) {
        return ~0u;
    }
    const u32 size_class = std::countr_zero(info.num_bits) - 3;
    const u32 sample_class = std::countr_zero(info.num_samples);
    const u32 mode = static_cast<u32>(info.tile_mode);
    // Size class varies fastest, then mode, then samples, so different combinations never share a
    // slot. A 32-bit image with 4 samples has size class 2 and sample class 2.
    return (sample_class * AmdGpu::kNumTileModes + mode) * kSizeClasses + size_class;
}

u32 TileManager::CompiledCount() const {
    std::scoped_lock lock{slot_mutex};
    return compiled;
}

// The caller owns the result and must free it; PassScratchBuffer does so through the scheduler.
// The contents start undefined, and size must not be 0, which both passes rule out by returning
// early.
TileManager::ScratchBuffer TileManager::GetScratchBuffer(u32 size) {
    const vk::BufferCreateInfo ci{
        {},
        size,
        vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
            vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer,
        vk::SharingMode::eExclusive};
    VmaAllocationCreateInfo alloc_info{};
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    const VkBufferCreateInfo& raw_ci = ci;
    VkBuffer raw = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    const VkResult result =
        vmaCreateBuffer(instance.GetAllocator(), &raw_ci, &alloc_info, &raw, &allocation, nullptr);
    ASSERT(result == VK_SUCCESS);
    return {vk::Buffer{raw}, allocation};
}

// Requests are first reduced to what the size and device support, so equal shaders land on one
// table entry. The lock is held through compilation: a second thread wanting the same variant
// waits for it instead of compiling it again.
vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool is_tiler, bool texel_reads,
                                            bool whole_chunks, bool one_level, bool level_shifts,
                                            bool paired_chunks) {
    const u32 slot = SlotOf(info);
    if (slot == ~0u) {
        LogRefusedSize(info.num_bits);
        return {};
    }
    // Slots are filled once, under the lock: a pipeline handed out is never
    // replaced while the tile manager lives.
    std::scoped_lock lock{slot_mutex};
    // Only detiling has a texel form, since a uniform texel buffer cannot be written.
    texel_reads = texel_reads && !is_tiler && instance.GetFeatures().shaderInt64;
    whole_chunks = whole_chunks && TilingElementsPerInvocation(info.num_bits) > 1;
    paired_chunks = paired_chunks && whole_chunks && TilingPairsChunks(info.num_bits);
    // A mixed-radix key: direction or texel reads (0 to 2), chunks (0, 3, 6), one level (9),
    // shifts (18). A paired tiler with one level is 1 + 6 + 9 = 16, and the range is 0 to 35. A
    // new option needs its own factor and a larger table.
    const u32 form = (is_tiler      ? 1
                      : texel_reads ? 2
                                    : 0) +
                     (paired_chunks  ? 6
                      : whole_chunks ? 3
                                     : 0) +
                     (one_level ? 9 : 0) + (level_shifts ? 18 : 0);
    vk::Pipeline& pipeline = pipelines[form][slot];
    if (pipeline) {
        return pipeline;
    }
    std::vector<std::string> defines = TilingDefines(info, is_tiler);
    // Depends on the device alone, which does not change, so it needs no part in the key.
    if (instance.GetFeatures().shaderInt64) {
        defines.emplace_back(kTilingWideAccess);
    }
    if (texel_reads) {
        defines.emplace_back(kTilingTexelReads);
    }
    if (whole_chunks) {
        defines.emplace_back(kTilingWholeChunks);
    }
    if (paired_chunks) {
        defines.emplace_back(kTilingPairedChunks);
    }
    if (one_level) {
        defines.emplace_back(kTilingOneLevel);
    }
    if (level_shifts) {
        defines.emplace_back(kTilingLevelShifts);
    }
    const std::string name = TilingVariantName(info, is_tiler) + (texel_reads ? " texel" : "") +
                             (paired_chunks  ? " paired"
                              : whole_chunks ? " whole"
                                             : "") +
                             (one_level ? " one level" : "") + (level_shifts ? " shifts" : "");
    LOG_INFO(Render_Vulkan, "Compiling shader {}", name);
    for (const std::string& define : defines) {
        LOG_INFO(Render_Vulkan, "#define {}", define);
    }
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module =
        Vulkan::Compile(TilingShaderSource(), vk::ShaderStageFlagBits::eCompute, device, defines);
    ASSERT_MSG(module, "Detiler pipeline creation failed {}",
               vk::to_string(vk::Result::eErrorInitializationFailed));
    Vulkan::SetObjectName(device, module, name);
    const vk::ComputePipelineCreateInfo ci{
        {},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eCompute, module, "main"},
        *pl_layout};
    vk::Pipeline created{};
    const vk::Result result = device.createComputePipelines({}, 1, &ci, nullptr, &created);
    // Vulkan lets the module go once the pipeline has been created, whether or not that succeeded.
    device.destroyShaderModule(module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}",
               vk::to_string(result));
    pipeline = created;
    ++compiled;
    return pipeline;
}

// Returns the ranges in binding order 0, 1, 2. Clamping to the storage limit can leave the end of
// a large image unbound, which is why the chunk tests are given the same clamped sizes.
std::array<vk::DescriptorBufferInfo, 3>
TilingPassRanges(vk::Buffer guest, u64 guest_offset, u64 guest_size, vk::Buffer scratch,
                 u64 scratch_size, const vk::DescriptorBufferInfo& params, u64 storage_limit) {
    return {vk::DescriptorBufferInfo{guest, guest_offset,
                                     Vulkan::ClampDescriptorRange(guest_size, storage_limit)},
            vk::DescriptorBufferInfo{scratch, 0,
                                     Vulkan::ClampDescriptorRange(scratch_size, storage_limit)},
            params};
}

// The offset is aligned as Vulkan demands for uniform buffer descriptors. Map, copy and Commit
// belong together, with no other use of the stream buffer in between.
vk::DescriptorBufferInfo TileManager::UploadParams(const TilingInfo& params) {
    const auto [data, offset] =
        stream_buffer.Map(kTilingInfoSize, instance.GetLimits().minUniformBufferOffsetAlignment);
    ASSERT(data != nullptr);
    std::memcpy(data, &params, kTilingInfoSize);
    stream_buffer.Commit();
    return {stream_buffer.Handle(), offset, kTilingInfoSize};
}

// Release is queued as soon as the buffer exists, so no path can leak it. Callers must use it only
// in work belonging to the current tick. The handles are captured by value, as the local is gone
// when the operation runs.
TileManager::ScratchBuffer TileManager::PassScratchBuffer(u32 size) {
    const ScratchBuffer scratch = GetScratchBuffer(size);
    scheduler.DeferOperation([allocator = instance.GetAllocator(), scratch] {
        if (scratch.buffer || scratch.allocation) {
            vmaDestroyBuffer(allocator, static_cast<VkBuffer>(scratch.buffer), scratch.allocation);
        }
    });
    return scratch;
}

void TileManager::BindPass(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline,
                           std::span<const vk::DescriptorBufferInfo, 3> ranges,
                           vk::BufferView texel_view) const {
    // The fourth write is always filled in but pushed only when there is a view; otherwise three
    // writes go out and binding 3 is left alone. It points at the parameter, which lives until the
    // push has copied it.
    const std::array<vk::WriteDescriptorSet, 4> writes = {
        BufferWrite(0, vk::DescriptorType::eStorageBuffer, ranges[0]),
        BufferWrite(1, vk::DescriptorType::eStorageBuffer, ranges[1]),
        BufferWrite(2, vk::DescriptorType::eUniformBuffer, ranges[2]),
        vk::WriteDescriptorSet{
            {}, 3, 0, 1, vk::DescriptorType::eUniformTexelBuffer, nullptr, nullptr, &texel_view}};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pl_layout, 0,
                                std::span{writes.data(), texel_view ? 4u : 3u});
}

// A view has to start at an aligned offset: 4,112 is fine for an alignment of 16 but not for 256,
// where 16 bytes remain.
bool TileManager::ReadsTexels(const ImageInfo& info, u32 in_offset) const {
    // The size test must come first: for a 4-bit element the index would be 2 - 3 and fall outside
    // the array.
    if (!IsTilingElementSize(info.num_bits) || !texel_sizes[std::countr_zero(info.num_bits) - 3]) {
        return false;
    }
    const u64 alignment = std::max<u64>(instance.GetLimits().minTexelBufferOffsetAlignment, 1);
    return in_offset % alignment == 0;
}

vk::BufferView TileManager::MakeTexelView(vk::Buffer buffer, vk::Format format, u64 offset,
                                          u64 size) {
    const vk::Device device = instance.GetDevice();
    // Starts as a failure, so that when the seam returns true and creation is skipped, the error
    // path below runs as it would for a real one.
    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    vk::BufferView view{};
    if (texel_view_seam == nullptr || !texel_view_seam()) {
        std::tie(result, view) = device.createBufferView({{}, buffer, format, offset, size});
    }
    if (result != vk::Result::eSuccess) {
        const u64 n = texel_view_failures.fetch_add(1, std::memory_order_relaxed) + 1;
        // Logs the first 16 failures, then those whose number is a power of two (32, 64, ...), so
        // a lasting shortage does not flood the log.
        if (n <= 16 || std::has_single_bit(n)) {
            LOG_ERROR(Render_Vulkan,
                      "Detile pass: its texel view could not be made ({}); it reads through its "
                      "storage binding (failure #{})",
                      vk::to_string(result), n);
        }
        return {};
    }
    // Released once the pass's tick is done.
    scheduler.DeferOperation([device, view] { device.destroyBufferView(view); });
    return view;
}

u64 TileManager::TexelViewFailures() const {
    return texel_view_failures.load(std::memory_order_relaxed);
}

// Returns where the caller should read from: the scratch buffer at offset 0 after a pass, or the
// input buffer and offset unchanged when the image is linear, empty or refused. The scratch buffer
// belongs to the scheduler and must not be freed by the caller.
std::pair<vk::Buffer, u32> TileManager::DetileImage(vk::Buffer in_buffer, u32 in_offset,
                                                    const ImageInfo& info, bool texel_source) {
    if (!info.props.is_tiled || info.guest_size == 0) {
        return {in_buffer, in_offset};
    }
    if (Vulkan::Scheduler::t_lane_mode) {
        const u64 n = g_lane_detiles.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 8 || std::has_single_bit(n)) {
            LOG_WARNING(Render_Vulkan, "q12g: DetileImage in lane mode #{} ({} B)", n,
                        info.guest_size);
        }
    }
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    // The texel view holds the whole units of the storage binding's range,
    // at most the device's texel count.
    const vk::Format texel_format = TilingTexelFormat(info.num_bits);
    // Bytes per texel of the format above. 128 bits also yields 8 here, but ReadsTexels turns that
    // size down, so no view is made from it.
    const u64 unit_bytes = info.num_bits == 8 ? 2 : info.num_bits == 16 ? 4 : 8;
    const u64 units = std::min<u64>(
        Vulkan::ClampDescriptorRange(info.guest_size, limits.maxStorageBufferRange) / unit_bytes,
        limits.maxTexelBufferElements);
    // A texel view that cannot be made (no memory for it) leaves the pass
    // on its storage reads: the same bytes, only slower.
    const vk::BufferView view =
        texel_source && units != 0 && ReadsTexels(info, in_offset)
            ? MakeTexelView(in_buffer, texel_format, in_offset, units * unit_bytes)
            : vk::BufferView{};
    const bool texel = static_cast<bool>(view);
    const TilingInfo record = MakeTilingInfo(info, info.levels);
    const u64 bound = Vulkan::ClampDescriptorRange(info.guest_size, limits.maxStorageBufferRange);
    // The texel view may be shorter than the storage range. For 1 MiB of 32-bit elements and a
    // limit of 65,536 texels it ends at 524,288 bytes, and the whole-chunk form must then be
    // judged by that smaller end.
    const u64 tiled_bound = texel ? units * unit_bytes : bound;
    const bool whole = TilingChunksWhole(info, record, bound, tiled_bound);
    const bool paired = whole && TilingChunksPaired(info, record, bound, tiled_bound);
    const vk::Pipeline pipeline = GetTilingPipeline(
        info, false, texel, whole, TilingOneLevel(record), TilingLevelShifts(record), paired);
    // Checked before the record and scratch buffer are made, so a refused image uses up neither.
    if (!pipeline) {
        return {in_buffer, in_offset};
    }
    const vk::DescriptorBufferInfo params = UploadParams(record);
    const ScratchBuffer scratch = PassScratchBuffer(info.guest_size);
    // Vulkan does not allow a dispatch inside a render pass instance, so any open one is ended
    // first.
    scheduler.EndRendering();
    // `paired` must be the value the pipeline was chosen with: a paired form covers 16 elements
    // per invocation, and a count made for the other form would be off by a factor of two.
    const auto groups = GroupCount(info, paired, limits.maxComputeWorkGroupCount[0]);
    const std::array<vk::DescriptorBufferInfo, 3> pass_ranges =
        TilingPassRanges(in_buffer, in_offset, info.guest_size, scratch.buffer, info.guest_size,
                         params, limits.maxStorageBufferRange);
    if (AsyncUploadRecord()) {
        // Ranges, groups and view are captured by value, so the recorded work holds no pointer
        // into this call's frame. It does hold `this`, so the tile manager has to outlive it.
        scheduler.Record([this, pipeline, pass_ranges, groups, view](vk::CommandBuffer cmdbuf) {
            BindPass(cmdbuf, pipeline, pass_ranges, view);
            cmdbuf.dispatch(groups.first, groups.second, 1);
        });
    } else {
        const auto borrow = scheduler.BorrowCommandBuffer();
        BindPass(*borrow, pipeline, pass_ranges, view);
        (*borrow).dispatch(groups.first, groups.second, 1);
    }
    return {scratch.buffer, 0};
}

// The reverse of DetileImage: the image is downloaded as linear bytes and the pass scatters them
// into the guest layout at out_offset. A copy_size of 0 stands for the whole guest size.
void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> regions,
                            vk::Buffer out_buffer, u32 out_offset, u32 copy_size) {
    const ImageInfo& info = image.info;
    if (!info.props.is_tiled || info.guest_size == 0) {
        // Shifts the caller's regions in place, so they cannot be passed again unchanged. The
        // tiled path leaves them as they are, because its scratch buffer starts at 0.
        for (vk::BufferImageCopy& region : regions) {
            region.bufferOffset += out_offset;
        }
        image.Download(regions, out_buffer, out_offset, copy_size);
        return;
    }
    // The number of regions is taken as the number of levels, so there must be one region per
    // level, from level 0 on: three regions mean levels 0 to 2.
    const TilingInfo record = MakeTilingInfo(info, static_cast<u32>(regions.size()));
    const u64 limit = instance.GetLimits().maxStorageBufferRange;
    const u64 linear_bound = Vulkan::ClampDescriptorRange(info.guest_size, limit);
    // Here the tiled side is the output and may be the shorter one. With a 1 MiB image and a
    // copy_size of 256 KiB, the tiled bound is 262,144 while the linear bound stays at 1 MiB.
    const u64 tiled_bound = Vulkan::ClampDescriptorRange(
        copy_size != 0 ? std::min(copy_size, info.guest_size) : info.guest_size, limit);
    const bool whole = TilingChunksWhole(info, record, linear_bound, tiled_bound);
    const bool paired = whole && TilingChunksPaired(info, record, linear_bound, tiled_bound);
    const vk::Pipeline pipeline = GetTilingPipeline(
        info, true, false, whole, TilingOneLevel(record), TilingLevelShifts(record), paired);
    if (!pipeline) {
        return; // refused: guest memory keeps its bytes
    }
    const vk::DescriptorBufferInfo params = UploadParams(record);
    const ScratchBuffer scratch = PassScratchBuffer(info.guest_size);
    const auto borrow = scheduler.BorrowCommandBuffer();
    const vk::CommandBuffer cmdbuf = *borrow;
    // Has to be recorded before the dispatch, which takes these linear bytes as its input.
    image.Download(regions, scratch.buffer, 0, copy_size);
    // A destination holding only the first levels is bound for those; the
    // pass writes nothing outside the bound range.
    const u32 out_size = copy_size != 0 ? std::min(copy_size, info.guest_size) : info.guest_size;
    const std::array<vk::DescriptorBufferInfo, 3> ranges =
        TilingPassRanges(out_buffer, out_offset, out_size, scratch.buffer, info.guest_size, params,
                         instance.GetLimits().maxStorageBufferRange);
    BindPass(cmdbuf, pipeline, ranges);
    using A = vk::AccessFlagBits2;
    using S = vk::PipelineStageFlagBits2;
    // Covers just the bytes of the destination that the pass is bound to, so neighbouring guest
    // data in the same buffer is not held up. The ignored queue families mean no ownership
    // transfer.
    const auto barrier = [&](vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                             vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
        const vk::BufferMemoryBarrier2 b{src_stage,
                                         src_access,
                                         dst_stage,
                                         dst_access,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         out_buffer,
                                         out_offset,
                                         out_size};
        vk::DependencyInfo dep{};
        dep.bufferMemoryBarrierCount = 1;
        dep.pBufferMemoryBarriers = &b;
        cmdbuf.pipelineBarrier2(dep);
    };
    // Earlier work may still be reading or writing these bytes; it has to finish before the shader
    // overwrites them.
    barrier(S::eAllCommands, A::eMemoryRead | A::eMemoryWrite, S::eComputeShader, A::eShaderWrite);
    const auto groups = GroupCount(info, paired, instance.GetLimits().maxComputeWorkGroupCount[0]);
    cmdbuf.dispatch(groups.first, groups.second, 1);
    // Makes the tiled bytes visible to whatever follows, at any stage, so later users of the
    // buffer need not know that a compute pass wrote it.
    barrier(S::eComputeShader, A::eShaderWrite, S::eAllCommands, A::eMemoryRead | A::eMemoryWrite);
}

} // namespace VideoCore
