/*
 * Builds ImageInfo values from guest texture descriptors, colour and depth registers and video-out
 * attributes, and works out where each mip level lies in guest memory. A texture descriptor passes
 * UsableDescriptor first, which swaps an unusable one for the null image, so BuildTexture can
 * dereference its format lookups; UpdateSize then fills the level table through ComputeLayout. The
 * colour and depth constructors check their own registers, take their sizes from them and leave a
 * default description on refusal. MipOf and SliceOf relate finished descriptions by address, size
 * and extent. The shared state is two lookup tables built on first use and the warn-once flags.
 */
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/videoout/driver.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

namespace VideoCore {

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;

constexpr u32 kMaxSampleLog2 = 3; // the macro-tile tables stop at 8 samples
constexpr u32 kSizeClasses = 5;   // 8, 16, 32, 64 and 128 bits

bool IsLinear(TileMode mode) {
    return mode == TileMode::DisplayLinearAligned || mode == TileMode::DisplayLinearGeneral;
}

using AmdGpu::RemapDataFormat;

// The surface format table indexed by data and number format (the 6-bit and
// 4-bit fields of a descriptor): each cell holds 1 + the row of the first
// table entry with that pair, 0 when none has it. Built once from the
// table, so a lookup on the draw path is one load instead of a scan.
constexpr u32 kFormatIndexData = 64;
constexpr u32 kFormatIndexNumber = 16;

const std::array<u8, kFormatIndexData * kFormatIndexNumber>& SurfaceFormatIndex() {
    static const auto index = [] {
        std::array<u8, kFormatIndexData * kFormatIndexNumber> cells{};
        const auto table = Vulkan::LiverpoolToVK::SurfaceFormats();
        // Cells are bytes holding row + 1, so the table may have at most 254 rows before the
        // stored numbers would crowd the u8 range.
        ASSERT(table.size() < 0xFF);
        for (size_t row = 0; row < table.size(); ++row) {
            const auto& entry = table[row];
            if (entry.data_format < kFormatIndexData && entry.number_format < kFormatIndexNumber) {
                u8& cell = cells[entry.data_format * kFormatIndexNumber + entry.number_format];
                // The first row with a pair wins, which is the row a front-to-back scan would
                // find, so duplicates resolve the same way here and in the fallback loop of
                // DescriptorSurfaceFormat.
                if (cell == 0) {
                    cell = static_cast<u8>(row + 1);
                }
            }
        }
        return cells;
    }();
    return index;
}

// The colour-target variant keeps Srgb whatever the data format.
NumberFormat RemapNumberFormat(DataFormat raw, NumberFormat format, bool color_target) {
    if (color_target && format == NumberFormat::Srgb) {
        return NumberFormat::Srgb;
    }
    return AmdGpu::RemapNumberFormat(raw, format);
}

// One warning per kind of unusable guest description for the process.
enum class Refusal : u32 { TileMode, Format, Type, Samples, DepthFormat, Size, ZFormat, Count };

// Indexed by Refusal, like the kWhat strings below. A new kind goes before Count and needs its
// string at the same position, or the warning would print a null pointer.
std::array<std::atomic_flag, static_cast<u32>(Refusal::Count)> g_refusals_logged{};

void LogRefusal(Refusal kind, u64 value) {
    auto& logged = g_refusals_logged;
    static constexpr std::array<const char*, static_cast<u32>(Refusal::Count)> kWhat = {
        "reserved tile mode",   "format without a host format", "image type",
        "sample count above 8", "depth use of format",          "size in bytes",
        "depth-target Z format"};
    // test_and_set returns the previous value, so when several threads refuse the same kind at
    // once just one of them logs. Relaxed order is enough because the flag publishes no other
    // data.
    if (logged[static_cast<u32>(kind)].test_and_set(std::memory_order_relaxed)) {
        return;
    }
    LOG_WARNING(Render_Vulkan,
                "Image description with {} {:#x} replaced by the null image "
                "(logged once)",
                kWhat[static_cast<u32>(kind)], value);
}

// A level's extent in elements (4x4 blocks of a block-compressed image) as
// the layout starts from: at least 1, to a power of two when padded.
u32 LevelExtent(const ImageInfo& info, u32 v) {
    // Shifting an extent down the mip chain reaches 0, and a zero extent would make the level
    // vanish from the layout. Padding works on the shifted value: height 100 at level 2 is 25 and
    // becomes 32.
    v = std::max(v, 1u);
    return info.props.is_pow2_padded && v >= 2 ? std::bit_ceil(v) : v;
}

// Rounds up to whole blocks before padding. Ten texels of a block-compressed level are 3 blocks,
// and 4 when the image is padded to powers of two.
u32 LevelElements(const ImageInfo& info, u32 v) {
    return LevelExtent(info, info.props.is_block_compressed ? (v + 3) / 4 : v);
}

// Whether level m of pitch `p` and height `h` (LevelElements) is laid out
// 1D-tiled under a macro tile of tw x th.
bool BelowMacroTile(u32 m, u64 p, u64 h, u32 tw, u32 th) {
    // Both extents must be passed before alignment to the macro tile; once aligned, neither could
    // be smaller than tw or th and the answer would be wrong.
    return m != 0 && (p < tw || h < th);
}

// The layout of every level in 64-bit arithmetic; the total guest size.
// `rows`, when given, receives each level's row length and slice height in
// texels as the guest lays them out (for block-compressed images 4 x the
// block pitch and block rows, which the stored figures round up to 32).
u64 ComputeLayout(ImageInfo& info,
                  std::array<std::pair<u32, u32>, ImageInfo::kMaxLevels>* rows = nullptr) {
    // Doubles as the offset of the next level: levels follow one another directly, since each size
    // already contains its own padding.
    u64 total = 0;
    const bool bc = info.props.is_block_compressed;
    const u32 thickness = AmdGpu::GetMicroTileThickness(info.array_mode);
    const u64 samples = info.num_samples;
    const u64 bits = info.num_bits;
    const u32 levels = std::min(info.levels, ImageInfo::kMaxLevels);
    const auto pad = [&](u32 v) -> u32 { return LevelExtent(info, v); };
    // Divides instead of masking, so the alignment need not be a power of two, but it must not be
    // zero.
    const auto align = [](u64 v, u64 a) { return (v + a - 1) / a * a; };
    for (u32 m = 0; m < levels; ++m) {
        // Level extents come from the pitch of level 0, not from its width. P and H keep the
        // unaligned values for the macro-tile test, while p and h collect the padding.
        const u64 P = LevelElements(info, info.pitch >> m);
        const u64 H = LevelElements(info, info.height >> m);
        u64 D = pad(info.depth >> m);
        u64 p = P;
        u64 h = H;
        u64 size = 0;
        // Aligns to 8x8 micro tiles, then widens the pitch by 8 until a slice times the tile
        // thickness fills whole 256-byte units. An 8x8 level of 16 bits with thickness 1 takes 128
        // bytes, so the pitch grows to 16 and the size to 256.
        const auto tiled_1d = [&] {
            p = align(P, 8);
            h = align(H, 8);
            size = samples * bits * p * h / 8;
            while ((thickness * size) % 256 != 0) {
                p += 8;
                size = samples * bits * p * h / 8;
            }
        };
        if (thickness > 1) {
            // Thick tiles store several slices together, so the depth rounds up to whole tiles:
            // with thickness 4, a depth of 5 occupies 8 slices.
            D = align(D, thickness);
        }
        switch (info.array_mode) {
        case ArrayMode::ArrayLinearGeneral:
            size = (samples * H * P * bits + 7) / 8;
            break;
        case ArrayMode::ArrayLinearAligned: {
            // Kept at 1 or more because the two alignments below divide by it.
            const u64 bpe = std::max<u64>((bits + 7) / 8, 1);
            const u64 pitch_align = std::max<u64>(64 / bpe, 8);
            const u64 slice_align = std::max<u64>(256 / bpe, 64);
            p = align(P, pitch_align);
            // A row must fill the pitch alignment and a slice the slice alignment, both in
            // elements. For a 100x1 level of 32 bits these are 16 and 64: the pitch becomes 112,
            // which is no multiple of 64, then 128.
            while ((samples * H * p) % slice_align != 0) {
                p += pitch_align;
            }
            size = (samples * H * p * bits + 7) / 8;
            break;
        }
        case ArrayMode::Array1DTiledThin1:
        case ArrayMode::Array1DTiledThick:
            tiled_1d();
            break;
        default: {
            // Every macro-tiled mode (2D, 3D and partially resident; block
            // compressed images over their 4x4 blocks as elements).
            const auto [tw, th] = GetMacroTileExtents(info.alt_tiling, info.num_samples,
                                                      info.tile_mode, info.num_bits);
            // A zero extent would be a division by zero in align below.
            ASSERT_MSG(tw != 0 && th != 0, "Macro tile extents of tile mode {} are zero",
                       static_cast<u32>(info.tile_mode));
            // Extents never grow from one level to the next, so once a level falls back to the 1D
            // layout the smaller ones after it do too. IsLevelTiled1D repeats this test and has to
            // stay in step with it.
            if (!BelowMacroTile(m, P, H, tw, th)) {
                p = align(P, tw);
                h = align(H, th);
                size = (samples * bits * p * h + 7) / 8;
            } else {
                tiled_1d();
            }
            break;
        }
        }
        u64 level_pitch = p;
        u64 level_height = h;
        if (rows != nullptr) {
            (*rows)[m] = {static_cast<u32>(bc ? p * 4 : p), static_cast<u32>(bc ? h * 4 : h)};
        }
        // Stored figures are texels, not blocks. The floor of 32 changes the reported pitch and
        // height alone; the byte size was already taken from the block counts.
        if (bc) {
            level_pitch = std::max<u64>(p * 4, 32);
            level_height = std::max<u64>(h * 4, 32);
        }
        // A level holds all its layers before the next level starts. MipOf and SliceOf rely on
        // this when they divide a level's size by the layer count to get one slice.
        size = size * D * info.layers;
        // Narrowing to 32 bits loses no bytes while the total stays within kMaxGuestImageBytes.
        // That is why the total is returned in 64 bits, for UsableDescriptor to test.
        info.mips[m] = {static_cast<u32>(size), static_cast<u32>(level_pitch),
                        static_cast<u32>(level_height), static_cast<u32>(total)};
        total += size;
    }
    return total;
}

} // namespace

std::optional<vk::Format> DescriptorSurfaceFormat(DataFormat dfmt, NumberFormat nfmt,
                                                  bool color_target, bool storage) {
    const DataFormat data = RemapDataFormat(dfmt);
    // The number remap is given the data format as the guest wrote it, so it takes dfmt and not
    // the remapped value.
    NumberFormat number = RemapNumberFormat(dfmt, nfmt, color_target);
    // Comes after the remap, so a pair that turns into Srgb there is caught as well.
    if (storage && number == NumberFormat::Srgb) {
        number = NumberFormat::Unorm;
    }
    // An invalid data format yields an engaged optional holding eUndefined, unlike an unknown
    // pair, which yields nullopt. A caller that tests just for emptiness accepts it.
    if (data == DataFormat::FormatInvalid) {
        return vk::Format::eUndefined;
    }
    const u32 d = static_cast<u32>(data);
    const u32 n = static_cast<u32>(number);
    // The bound check keeps the index inside the table. Values past the field widths were left out
    // when it was built and are looked up by the scan below.
    if (d < kFormatIndexData && n < kFormatIndexNumber) {
        const u8 row = SurfaceFormatIndex()[d * kFormatIndexNumber + n];
        if (row == 0) {
            return std::nullopt;
        }
        return Vulkan::LiverpoolToVK::SurfaceFormats()[row - 1].vk_format;
    }
    for (const auto& entry : Vulkan::LiverpoolToVK::SurfaceFormats()) {
        if (entry.data_format == d && entry.number_format == n) {
            return entry.vk_format;
        }
    }
    return std::nullopt;
}

std::optional<vk::Format> PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    default:
        return std::nullopt;
    }
}

bool IsLevelTiled1D(const ImageInfo& info, u32 level) {
    switch (info.array_mode) {
    case ArrayMode::ArrayLinearGeneral:
    case ArrayMode::ArrayLinearAligned:
    case ArrayMode::Array1DTiledThin1:
    case ArrayMode::Array1DTiledThick:
        return false;
    default:
        break;
    }
    // A shift by 32 or more is undefined for a u32, and a sample count of 0 or above 8 would trip
    // the assertion in GetMacroTileExtents. Such input answers false instead.
    if (level == 0 || level >= 32 || info.num_samples == 0 || info.num_samples > 8) {
        return false;
    }
    const auto [tw, th] =
        GetMacroTileExtents(info.alt_tiling, info.num_samples, info.tile_mode, info.num_bits);
    return tw != 0 && th != 0 &&
           BelowMacroTile(level, LevelElements(info, info.pitch >> level),
                          LevelElements(info, info.height >> level), tw, th);
}

// Reads a table indexed by alternative set, log2 of the samples, tile mode and element size class.
// The first call builds it, and the static's initialisation makes concurrent first calls wait for
// one another.
std::pair<u32, u32> GetMacroTileExtents(bool alt_tiling, u32 num_samples, TileMode mode,
                                        u32 num_bits) {
    using Table =
        std::array<std::array<std::array<std::pair<u32, u32>, kSizeClasses>, AmdGpu::kNumTileModes>,
                   kMaxSampleLog2 + 1>;
    static const std::array<Table, 2> tables = [] {
        std::array<Table, 2> t{};
        for (u32 alt = 0; alt < 2; ++alt) {
            for (u32 s = 0; s <= kMaxSampleLog2; ++s) {
                for (u32 value = 0; value < AmdGpu::kNumTileModes; ++value) {
                    const auto tile = static_cast<TileMode>(value);
                    // Skipped modes keep their zero cells, which is how the {0, 0} result for
                    // modes without macro tiles comes about.
                    if (!AmdGpu::IsValid(tile) ||
                        !AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(tile))) {
                        continue;
                    }
                    for (u32 c = 0; c < kSizeClasses; ++c) {
                        const s32 m = AmdGpu::CalculateMacrotileMode(tile, 8u << c, 1u << s);
                        const u32 pipes = AmdGpu::GetPipeCount(alt ? AmdGpu::GetAltPipeConfig(tile)
                                                                   : AmdGpu::GetPipeConfig(tile));
                        const u32 bank_height =
                            alt ? AmdGpu::GetAltBankHeight(m) : AmdGpu::GetBankHeight(m);
                        const u32 banks = alt ? AmdGpu::GetAltNumBanks(m) : AmdGpu::GetNumBanks(m);
                        const u32 aspect =
                            alt ? AmdGpu::GetAltMacrotileAspect(m) : AmdGpu::GetMacrotileAspect(m);
                        const u32 bank_width = AmdGpu::GetBankWidth(m);
                        // Extents are in elements, from 8x8 micro tiles. With bank width 1, bank
                        // height 1, 8 pipes, 16 banks and aspect 2 the tile is 8*1*8*2 = 128 wide
                        // and 8*1*16/2 = 64 high.
                        t[alt][s][value][c] = {8 * bank_width * pipes * aspect,
                                               8 * bank_height * banks / aspect};
                    }
                }
            }
        }
        return t;
    }();
    // The sample count becomes an index through countr_zero, which gives a valid slot 0 to 3 just
    // for 1, 2, 4 and 8.
    ASSERT_MSG(num_samples >= 1 && num_samples <= 8 && std::has_single_bit(num_samples),
               "Invalid sample count {} for macro tile extents", num_samples);
    const u32 value = static_cast<u32>(mode);
    if (value >= AmdGpu::kNumTileModes) {
        return {0, 0};
    }
    // Maps 8, 16, 32, 64 and 128 bits to classes 0 to 4: 32 has bit width 6, and 6 - 1 - 3 = 2.
    // Widths under 16 are handled apart because below 8 the subtraction goes negative and, taken
    // as unsigned, would end up in class 4.
    const u32 c = num_bits < 16 ? 0 : std::min<u32>(std::bit_width(num_bits) - 1 - 3, 4);
    return tables[alt_tiling ? 1 : 0][std::countr_zero(num_samples)][value][c];
}

ImageInfo::ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc)
    : ImageInfo(image, desc.is_depth) {}

ImageInfo::ImageInfo(const AmdGpu::Image& image, bool is_depth) {
    // The descriptor must be filtered before BuildTexture sees it, and UpdateSize must come last
    // because it reads the mode, extents, layers and sample count set here.
    BuildTexture(UsableDescriptor(image, is_depth), is_depth);
    UpdateSize();
}

void ForgetLoggedRefusals() {
    for (std::atomic_flag& flag : g_refusals_logged) {
        flag.clear(std::memory_order_relaxed);
    }
}

AmdGpu::Image UsableDescriptor(const AmdGpu::Image& image, bool is_depth) {
    // Guest descriptors are checked here once: whatever the layout rules
    // cannot describe becomes the null image.
    const TileMode tile = image.GetTileMode();
    const DataFormat dfmt = image.GetDataFormat();
    const NumberFormat nfmt = image.GetNumberFormat();
    const ImageType type = image.GetType();
    std::optional<vk::Format> format;
    // The replacement matches the use: a depth binding gets the null depth image, whose format has
    // to survive PromoteFormatToDepth in BuildTexture.
    const auto refuse = [&](Refusal kind, u64 value) {
        LogRefusal(kind, value);
        return is_depth ? AmdGpu::Image::NullDepth() : AmdGpu::Image::Null();
    };
    if (!AmdGpu::IsValid(tile)) {
        return refuse(Refusal::TileMode, static_cast<u32>(tile));
    }
    // The condition also stores the host format that the depth check further down dereferences, so
    // that check has to stay after this one.
    if (!AmdGpu::IsValid(dfmt) || !AmdGpu::IsValid(nfmt) ||
        !(format = DescriptorSurfaceFormat(dfmt, nfmt, false))) {
        // Packs both formats into one number, data in the high half: data 10 with number 9 is
        // logged as 0xa00000009.
        return refuse(Refusal::Format, u64{static_cast<u32>(dfmt)} << 32 | static_cast<u32>(nfmt));
    }
    if (static_cast<u32>(type) < static_cast<u32>(ImageType::Color1D)) {
        return refuse(Refusal::Type, static_cast<u32>(type));
    }
    // For a multisampled image the last-level field carries log2 of the sample count, so 3 means 8
    // samples.
    if (image.IsMultisampled() && image.LastLevel() > kMaxSampleLog2) {
        return refuse(Refusal::Samples, image.LastLevel());
    }
    if (is_depth && !PromoteFormatToDepth(*format)) {
        return refuse(Refusal::DepthFormat, static_cast<u32>(*format));
    }
    // The size can be judged only by laying the image out. This runs last because BuildTexture
    // dereferences the formats and the macro-tile lookup asserts on the sample count, both settled
    // by the checks above.
    ImageInfo trial;
    trial.BuildTexture(image, is_depth);
    const u64 total = ComputeLayout(trial);
    if (total > kMaxGuestImageBytes) {
        return refuse(Refusal::Size, total);
    }
    return image;
}

// Expects a descriptor that passed the format checks of UsableDescriptor; both optional
// dereferences below depend on it. Sizes and level offsets are left for ComputeLayout.
void ImageInfo::BuildTexture(const AmdGpu::Image& image, bool is_depth) {
    tile_mode = image.GetTileMode();
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    const DataFormat raw = image.GetDataFormat();
    const DataFormat data = RemapDataFormat(raw);
    pixel_format = *DescriptorSurfaceFormat(raw, image.GetNumberFormat(), false);
    if (is_depth) {
        pixel_format = *PromoteFormatToDepth(pixel_format);
        props.is_depth = true;
    }
    const ImageType descriptor_type = image.GetType();
    // Cubes, arrays and multisampled kinds collapse to Color2D, with layers and num_samples
    // carrying the difference. Two descriptions of the same memory then compare equal in type.
    switch (descriptor_type) {
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        type = ImageType::Color2D;
        break;
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        // A compressed block covers four rows, so a block-compressed 1D texture is described as
        // 2D.
        type = AmdGpu::IsBlockCompressed(raw) ? ImageType::Color2D : ImageType::Color1D;
        break;
    default:
        type = descriptor_type;
        break;
    }
    props.is_volume = type == ImageType::Color3D;
    props.is_tiled = !IsLinear(tile_mode);
    props.is_pow2_padded = image.Pow2Pad();
    props.is_block_compressed = AmdGpu::IsBlockCompressed(raw);
    width = image.Width();
    height = image.Height();
    // The same descriptor field is the depth minus one for a 3D image and the last layer index for
    // the others, so each kind sets one of depth and layers from it and leaves the other at 1.
    depth = descriptor_type == ImageType::Color3D ? image.DepthField() + 1 : 1;
    pitch = image.Pitch();
    const bool msaa = image.IsMultisampled();
    levels = msaa ? 1 : image.LastLevel() + 1;
    if (descriptor_type == ImageType::Color3D) {
        layers = 1;
    } else {
        layers = image.DepthField() + 1;
        // A cube's field counts whole cubes, hence six faces for each. Padding follows the
        // multiplication, so a single padded cube occupies 8 layers, not 6.
        if (descriptor_type == ImageType::Cube) {
            layers *= 6;
        }
        if (image.Pow2Pad() && layers >= 2) {
            layers = std::bit_ceil(layers);
        }
    }
    // A Vulkan image holds at most the complete chain of its extent; levels
    // past it would be 1x1 copies of the last one.
    levels = std::min<u32>(levels, std::bit_width(std::max({width, height, depth})));
    num_samples = msaa ? 1u << image.LastLevel() : 1;
    // For compressed formats this is the size of a whole 4x4 block, matching the block units in
    // which LevelElements counts.
    num_bits = AmdGpu::NumBitsPerBlock(data);
    bank_swizzle = 0;
    if (image.AltTileMode() && data != DataFormat::FormatInvalid &&
        AmdGpu::IsMacroTiled(array_mode)) {
        const s32 m =
            AmdGpu::CalculateMacrotileMode(tile_mode, AmdGpu::NumBitsPerElement(data), num_samples);
        const u32 banks = AmdGpu::GetAltNumBanks(m);
        // The mask relies on the bank count being a power of two: 16 banks keep four bits of the
        // first descriptor word.
        bank_swizzle = static_cast<u8>((image.dw[0] >> 4) & (banks - 1));
    }
    guest_address = image.Address();
    // Layout uses the standard macro-tile table; the descriptor's alternative mode bit affects
    // bank_swizzle alone here.
    alt_tiling = false;
}

ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint) {
    const bool linear_general = buffer.LinearGeneral();
    u32 tile_value = ColorTileModeIndex(buffer);
    // A linear-general buffer overrides whatever tile index its attribute word holds.
    if (linear_general) {
        tile_value = static_cast<u32>(TileMode::DisplayLinearGeneral);
    }
    const DataFormat raw = buffer.GetDataFormat();
    std::optional<vk::Format> format;
    // Both checks work on locals before a member is written, so an early return leaves the default
    // description with a guest size of 0.
    if (!AmdGpu::IsValid(static_cast<TileMode>(tile_value))) {
        LogRefusal(Refusal::TileMode, tile_value);
        return;
    }
    if (!AmdGpu::IsValid(raw) ||
        !(format = DescriptorSurfaceFormat(raw, buffer.GetNumberFormat(), true))) {
        LogRefusal(Refusal::Format, static_cast<u32>(raw));
        return;
    }
    tile_mode = static_cast<TileMode>(tile_value);
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    props.is_tiled = !IsLinear(tile_mode);
    pixel_format = *format;
    const u32 samples_log2 = buffer.NumFragmentsLog2();
    num_samples = 1u << samples_log2;
    num_bits = AmdGpu::NumBitsPerBlock(RemapDataFormat(raw));
    type = ImageType::Color2D;
    depth = 1;
    levels = 1;
    // The register counts 8-texel tiles minus one: 239 gives a pitch of 1920. The result is at
    // least 8, so the division below cannot be by zero.
    pitch = (ColorPitchTileMax(buffer) + 1) * 8;
    const u32 slice_tiles = ColorSliceTileMax(buffer) + 1;
    // The slice register counts 64-texel tiles, and the height follows from it: 32400 tiles at
    // pitch 1920 make 32400 * 64 / 1920 = 1080 rows.
    const u32 slice_height = static_cast<u32>(u64{slice_tiles} * 64 / pitch);
    // A raw hint of 0 means no hint, and the extent falls back to the full pitch and slice height.
    if (hint.raw != 0) {
        width = hint.Width();
        height = hint.Height();
    } else {
        width = pitch;
        height = slice_height;
    }
    // No image has an empty side: a hint or a slice smaller than one row of
    // the pitch still describes one.
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    // Counts from slice 0 up to the last slice of the view, whatever its start, because
    // guest_address is the base of slice 0.
    layers = ColorSliceMax(buffer) + 1;
    // An address of 0 marks metadata the target does not use, so a stale register value is not
    // taken for a live surface.
    cmask_address = ColorFastClear(buffer) ? ColorCmaskAddress(buffer) : 0;
    fmask_address = ColorCompression(buffer) ? ColorFmaskAddress(buffer) : 0;
    guest_address = buffer.Address();
    u64 size;
    u32 level_height;
    if (props.is_tiled) {
        const u64 bytes_per_element = AmdGpu::NumBitsPerBlock(raw) / 8;
        // The shift binds looser than the products, so the whole slice size is scaled by the
        // samples before the layers multiply it.
        size = (bytes_per_element * 64 * slice_tiles << samples_log2) * layers;
        level_height = slice_height;
        // A macro-tiled slice of whole macro tiles across covers whole
        // macro-tile rows: a slice that stops at its last row still has that
        // row's texels spread over the full tile row's bytes. The
        // description covers them (the size a display buffer of the same
        // texels has), so uploads, CPU-write tracking and write-backs reach
        // every row.
        if (AmdGpu::IsMacroTiled(array_mode)) {
            const auto [tile_width, tile_height] =
                GetMacroTileExtents(false, num_samples, tile_mode, num_bits);
            // With 128x64 macro tiles, a 1920x1080 slice is 15 tiles across but ends 56 rows into
            // its last tile row. It is rounded up to 1088 rows, so 32-bit texels take 8355840
            // bytes instead of 8294400.
            if (tile_width != 0 && tile_height != 0 && pitch % tile_width == 0 &&
                slice_height % tile_height != 0) {
                const u32 rows = (slice_height + tile_height - 1) / tile_height * tile_height;
                const u64 padded = (bytes_per_element * pitch * rows << samples_log2) * layers;
                if (padded > size) {
                    size = padded;
                    level_height = rows;
                }
            }
        }
    } else {
        // Follows the linear-aligned rule of ComputeLayout, on the hinted height if there is one.
        // Changes to that rule belong here too.
        const u64 bpe = std::max<u64>((num_bits + 7) / 8, 1);
        const u64 pitch_align = std::max<u64>(64 / bpe, 8);
        const u64 slice_align = std::max<u64>(256 / bpe, 64);
        u64 p = (pitch + pitch_align - 1) / pitch_align * pitch_align;
        while ((u64{height} * num_samples * p) % slice_align != 0) {
            p += pitch_align;
        }
        size = layers * ((u64{num_bits} * height * num_samples * p + 7) / 8);
        level_height = height;
    }
    // Compared in 64 bits before the narrowing below. The members are already filled by now, so
    // the refusal has to reset the whole description.
    if (size > kMaxGuestImageBytes) {
        LogRefusal(Refusal::Size, size);
        *this = ImageInfo{};
        return;
    }
    guest_size = static_cast<u32>(size);
    // Level 0 is written directly because the size comes from the slice register; UpdateSize would
    // replace it with one computed from pitch and height.
    mips[0] = {guest_size, pitch, level_height, 0};
    alt_tiling = false;
}

ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile,
                     AmdGpu::CbDbExtent hint, bool write_buffer) {
    const u32 z_format = buffer.ZFormat();
    const u32 stencil_format = buffer.StencilFormat();
    tile_mode = static_cast<TileMode>(buffer.TileModeIndex());
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    // No Z format (0) or the reserved one (2): no image the cache can hold.
    const std::optional<vk::Format> z_host =
        z_format != 0 ? Vulkan::LiverpoolToVK::FindDepthFormat(z_format, stencil_format)
                      : std::nullopt;
    // The tile and array modes are already set, so the refusal resets them along with everything
    // else.
    if (!z_host) {
        LogRefusal(Refusal::ZFormat, z_format);
        *this = ImageInfo{};
        return;
    }
    pixel_format = *z_host;
    type = ImageType::Color2D;
    props.is_tiled = true;
    props.is_depth = true;
    props.has_stencil = stencil_format != 0;
    // Some depth targets are given a combined host format, and has_stencil is then set even if the
    // guest's stencil format is 0.
    if (Vulkan::LiverpoolToVK::PromoteDepthToStencil(z_format, stencil_format)) {
        pixel_format = vk::Format::eD32SfloatS8Uint;
        props.has_stencil = true;
    }
    const u32 samples_log2 = buffer.NumSamplesLog2();
    num_samples = 1u << samples_log2;
    num_bits = z_format == 3 ? 32 : 16;
    pitch = (buffer.PitchTileMax() + 1) * 8;
    const u32 tiled_height = (buffer.HeightTileMax() + 1) * 8;
    // The hint narrows the visible extent alone; pitch and the height of level 0 keep the values
    // of the tile registers, which describe the memory.
    if (hint.raw != 0) {
        width = hint.Width();
        height = hint.Height();
    } else {
        width = pitch;
        height = tiled_height;
    }
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    depth = 1;
    layers = num_slices;
    htile_address = buffer.TileSurfaceEnable() ? htile : 0;
    // Depth and stencil have separate read and write addresses; the flag picks the same side for
    // both, so the pair stays consistent.
    guest_address = write_buffer ? buffer.ZWriteAddress() : buffer.ZReadAddress();
    stencil_address = write_buffer ? buffer.StencilWriteAddress() : buffer.StencilReadAddress();
    stencil_size = pitch * height;
    // A slice is its 64-texel tiles times 4 bytes for Z format 3 and 2 bytes otherwise: a field of
    // 32399 gives 32400 * 64 * 4 = 8294400 bytes per sample.
    const u64 slice = u64{buffer.SliceTileMax() + 1} * 64 * (z_format == 3 ? 4 : 2);
    const u64 size = u64{layers} * (slice << samples_log2);
    if (size > kMaxGuestImageBytes) {
        LogRefusal(Refusal::Size, size);
        *this = ImageInfo{};
        return;
    }
    guest_size = static_cast<u32>(size);
    mips[0] = {guest_size, pitch, tiled_height, 0};
}

ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group, u64 cpu_address) {
    using Libraries::VideoOut::PixelFormat;
    const auto& attrib = group.attrib;
    const bool tiled = attrib.tiling_mode == 0;
    tile_mode = tiled ? TileMode::Display2DThin : TileMode::DisplayLinearAligned;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    props.is_tiled = tiled;
    num_bits = 32;
    switch (static_cast<u32>(attrib.pixel_format)) {
    case 0x80000000:
    case 0x80002200:
        pixel_format = vk::Format::eR8G8B8A8Srgb;
        break;
    case 0x88000000:
    case 0x88060000:
    case 0x88740000:
        pixel_format = vk::Format::eA2B10G10R10UnormPack32;
        break;
    case 0xC1060000:
        pixel_format = vk::Format::eR16G16B16A16Sfloat;
        num_bits = 64;
        break;
    // An unknown format is logged but construction goes on: the host format stays undefined while
    // the extent and size are still computed at 32 bits per texel.
    default:
        LogRefusal(Refusal::Format, static_cast<u32>(attrib.pixel_format));
        break;
    }
    type = ImageType::Color2D;
    width = attrib.width;
    height = attrib.height;
    // Tiling mode 1 uses the width as its pitch. Otherwise the pitch rounds up to 128 texels, so
    // 1366 becomes 1408 and 1920 stays as it is.
    pitch = attrib.tiling_mode == 1 ? width : (width + 127) / 128 * 128;
    guest_address = cpu_address;
    UpdateSize();
}

std::pair<u32, u32> GuestRows(const ImageInfo& info, u32 level) {
    if (level >= ImageInfo::kMaxLevels) {
        return {0, 0};
    }
    // Without blocks the stored pitch and height are exactly what the layout produced, so nothing
    // needs recomputing.
    if (!info.props.is_block_compressed) {
        return {info.mips[level].pitch, info.mips[level].height};
    }
    // ComputeLayout writes the level table of what it is given, so it runs on a copy. Rows start
    // zeroed, and a level past the image's own count returns {0, 0}.
    ImageInfo layout = info;
    std::array<std::pair<u32, u32>, ImageInfo::kMaxLevels> rows{};
    ComputeLayout(layout, &rows);
    return rows[level];
}

void ImageInfo::UpdateSize() {
    const u64 total = ComputeLayout(*this);
    // Clamped, not wrapped, so an oversized description that did not pass through UsableDescriptor
    // keeps a large size instead of a small wrong one.
    guest_size = static_cast<u32>(std::min(total, kMaxGuestImageBytes));
}

// Finds the first level of the other image whose bytes contain this address at a slice boundary
// and whose pitch agrees, then confirms the guess by extent and type.
s32 ImageInfo::MipOf(const ImageInfo& other) const {
    // Compatibility is not symmetric, so either direction is accepted.
    if (!IsVulkanFormatCompatible(pixel_format, other.pixel_format) &&
        !IsVulkanFormatCompatible(other.pixel_format, pixel_format)) {
        return -1;
    }
    if (num_samples != other.num_samples || num_bits != other.num_bits ||
        array_mode != other.array_mode || levels != 1) {
        return -1;
    }
    // Pitches are compared in elements, so that an uncompressed image can match the blocks of a
    // compressed one with the same bits per element.
    const u32 own_pitch = props.is_block_compressed ? pitch / 4 : pitch;
    s32 found = -1;
    for (u32 m = 0; m < std::min(other.levels, kMaxLevels); ++m) {
        const MipInfo& mip = other.mips[m];
        const u64 start = other.guest_address + mip.offset;
        if (guest_address < start || guest_address >= start + mip.size) {
            continue;
        }
        // The layer guard avoids a division by zero. A volume built from a texture descriptor has
        // one layer, so its slice is the whole level and the address must be the level's start.
        const u64 slice = other.layers == 0 ? 0 : mip.size / other.layers;
        if (slice == 0 || (guest_address - start) % slice != 0) {
            continue;
        }
        const u32 other_pitch = other.props.is_block_compressed ? mip.pitch / 4 : mip.pitch;
        if (own_pitch != other_pitch) {
            continue;
        }
        found = static_cast<s32>(m);
        break;
    }
    if (found < 0) {
        return -1;
    }
    // The extra shift of 2 turns texels into blocks: level 1 of a compressed image 256 wide is 256
    // >> 3 = 32 blocks, which matches an uncompressed image 32 wide.
    const u32 s = other.props.is_block_compressed ? 2 : 0;
    const u32 t = props.is_block_compressed ? 2 : 0;
    // Guards against shifts of 32 or more, which are undefined, and keeps small levels at an
    // extent of 1.
    const auto at = [](u32 v, u32 shift) { return std::max(shift >= 32 ? 0u : v >> shift, 1u); };
    if (at(other.width, found + s) != at(width, t) ||
        at(other.height, found + s) != at(height, t)) {
        return -1;
    }
    // A 2D array may stand for a level of a volume if it has as many layers as that level has
    // depth slices.
    if (other.type == ImageType::Color3D && type == ImageType::Color2D) {
        if (at(other.depth, found) != layers) {
            return -1;
        }
    } else if (type != other.type) {
        return -1;
    }
    return found;
}

// Unlike MipOf, the caller names the level and the types must be equal; the slice is derived from
// the address alone once extents and pitch agree.
s32 ImageInfo::SliceOf(const ImageInfo& other, s32 mip) const {
    if (!IsVulkanFormatCompatible(pixel_format, other.pixel_format) &&
        !IsVulkanFormatCompatible(other.pixel_format, pixel_format)) {
        return -1;
    }
    if (num_samples != other.num_samples || num_bits != other.num_bits || type != other.type ||
        mip < 0 || mip >= static_cast<s32>(kMaxLevels)) {
        return -1;
    }
    const u32 s = other.props.is_block_compressed ? 2 : 0;
    const u32 t = props.is_block_compressed ? 2 : 0;
    const auto at = [](u32 v, u32 shift) { return std::max(shift >= 32 ? 0u : v >> shift, 1u); };
    if (at(other.width, mip + s) != at(width, t) || at(other.height, mip + s) != at(height, t)) {
        return -1;
    }
    const MipInfo& level = other.mips[mip];
    if (at(level.pitch, s) != at(pitch, t)) {
        return -1;
    }
    const u64 slice = other.layers == 0 ? 0 : level.size / other.layers;
    // This image must span whole slices of the level; the zero tests protect the divisions here
    // and below.
    if (slice == 0 || guest_size == 0 || guest_size % slice != 0) {
        return -1;
    }
    // Signed, so an address before the level gives a negative distance instead of a huge unsigned
    // one.
    const s64 diff =
        static_cast<s64>(guest_address) - level.offset - static_cast<s64>(other.guest_address);
    if (diff % static_cast<s64>(guest_size) != 0) {
        return -1;
    }
    // The result counts in units of this image's own size: with a guest_size of 0x1000, an address
    // 0x3000 past the start of the level is slice 3.
    return static_cast<s32>(diff / static_cast<s64>(guest_size));
}

} // namespace VideoCore
