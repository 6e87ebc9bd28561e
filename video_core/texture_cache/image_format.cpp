// Which Vulkan formats may stand for each other: a class word per format,
// one bit per texel size for uncompressed colour formats, a bit of its own
// plus the matching size bit for each block-compressed pair, one bit per
// depth and stencil format.
#include <algorithm>
#include <array>
#include <optional>

#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

namespace {

using F = vk::Format;

// One row of the class table. `bits` is a set, not a number to compare by size:
// IsVulkanFormatCompatible asks whether one set contains the other.
struct FormatClass {
    F format;
    u32 bits;
};

// The values follow the alphabetical order of the names, not the texel sizes, so k128 is smaller
// than k16 and they must not be compared with less or greater. They fill bits 0 to 9; the table's
// own bits for compressed, depth and stencil formats begin at 0x400, and a new size bit must avoid
// those as well.
enum : u32 {
    k128 = 0x1,
    k16 = 0x2,
    k192 = 0x4,
    k24 = 0x8,
    k256 = 0x10,
    k32 = 0x20,
    k48 = 0x40,
    k64 = 0x80,
    k8 = 0x100,
    k96 = 0x200,
};

// Rows may stand in any order, since ClassOf sorts a copy, but each format should appear once:
// with two rows for one format, the search would return whichever the sort happened to put first.
constexpr FormatClass kClasses[] = {
    {F::eUndefined, 0},
    // 128-bit
    {F::eR32G32B32A32Sfloat, k128},
    {F::eR32G32B32A32Sint, k128},
    {F::eR32G32B32A32Uint, k128},
    {F::eR64G64Sfloat, k128},
    {F::eR64G64Sint, k128},
    {F::eR64G64Uint, k128},
    // 16-bit
    {F::eR4G4B4A4UnormPack16, k16},
    {F::eB4G4R4A4UnormPack16, k16},
    {F::eA4R4G4B4UnormPack16, k16},
    {F::eA4B4G4R4UnormPack16, k16},
    {F::eR5G6B5UnormPack16, k16},
    {F::eB5G6R5UnormPack16, k16},
    {F::eR5G5B5A1UnormPack16, k16},
    {F::eB5G5R5A1UnormPack16, k16},
    {F::eA1R5G5B5UnormPack16, k16},
    {F::eR8G8Unorm, k16},
    {F::eR8G8Snorm, k16},
    {F::eR8G8Uscaled, k16},
    {F::eR8G8Sscaled, k16},
    {F::eR8G8Uint, k16},
    {F::eR8G8Sint, k16},
    {F::eR8G8Srgb, k16},
    {F::eR16Unorm, k16},
    {F::eR16Snorm, k16},
    {F::eR16Uscaled, k16},
    {F::eR16Sscaled, k16},
    {F::eR16Uint, k16},
    {F::eR16Sint, k16},
    {F::eR16Sfloat, k16},
    {F::eR10X6UnormPack16, k16},
    {F::eR12X4UnormPack16, k16},
    // 192-bit
    {F::eR64G64B64Sfloat, k192},
    {F::eR64G64B64Sint, k192},
    {F::eR64G64B64Uint, k192},
    // 24-bit
    {F::eR8G8B8Unorm, k24},
    {F::eR8G8B8Snorm, k24},
    {F::eR8G8B8Uscaled, k24},
    {F::eR8G8B8Sscaled, k24},
    {F::eR8G8B8Uint, k24},
    {F::eR8G8B8Sint, k24},
    {F::eR8G8B8Srgb, k24},
    {F::eB8G8R8Unorm, k24},
    {F::eB8G8R8Snorm, k24},
    {F::eB8G8R8Uscaled, k24},
    {F::eB8G8R8Sscaled, k24},
    {F::eB8G8R8Uint, k24},
    {F::eB8G8R8Sint, k24},
    {F::eB8G8R8Srgb, k24},
    // 256-bit
    {F::eR64G64B64A64Sfloat, k256},
    {F::eR64G64B64A64Sint, k256},
    {F::eR64G64B64A64Uint, k256},
    // 32-bit
    {F::eR8G8B8A8Unorm, k32},
    {F::eR8G8B8A8Snorm, k32},
    {F::eR8G8B8A8Uscaled, k32},
    {F::eR8G8B8A8Sscaled, k32},
    {F::eR8G8B8A8Uint, k32},
    {F::eR8G8B8A8Sint, k32},
    {F::eR8G8B8A8Srgb, k32},
    {F::eB8G8R8A8Unorm, k32},
    {F::eB8G8R8A8Snorm, k32},
    {F::eB8G8R8A8Uscaled, k32},
    {F::eB8G8R8A8Sscaled, k32},
    {F::eB8G8R8A8Uint, k32},
    {F::eB8G8R8A8Sint, k32},
    {F::eB8G8R8A8Srgb, k32},
    {F::eA8B8G8R8UnormPack32, k32},
    {F::eA8B8G8R8SnormPack32, k32},
    {F::eA8B8G8R8UscaledPack32, k32},
    {F::eA8B8G8R8SscaledPack32, k32},
    {F::eA8B8G8R8UintPack32, k32},
    {F::eA8B8G8R8SintPack32, k32},
    {F::eA8B8G8R8SrgbPack32, k32},
    {F::eA2R10G10B10UnormPack32, k32},
    {F::eA2R10G10B10SnormPack32, k32},
    {F::eA2R10G10B10UscaledPack32, k32},
    {F::eA2R10G10B10SscaledPack32, k32},
    {F::eA2R10G10B10UintPack32, k32},
    {F::eA2R10G10B10SintPack32, k32},
    {F::eA2B10G10R10UnormPack32, k32},
    {F::eA2B10G10R10SnormPack32, k32},
    {F::eA2B10G10R10UscaledPack32, k32},
    {F::eA2B10G10R10SscaledPack32, k32},
    {F::eA2B10G10R10UintPack32, k32},
    {F::eA2B10G10R10SintPack32, k32},
    {F::eR16G16Unorm, k32},
    {F::eR16G16Snorm, k32},
    {F::eR16G16Uscaled, k32},
    {F::eR16G16Sscaled, k32},
    {F::eR16G16Uint, k32},
    {F::eR16G16Sint, k32},
    {F::eR16G16Sfloat, k32},
    {F::eR32Uint, k32},
    {F::eR32Sint, k32},
    {F::eR32Sfloat, k32},
    {F::eB10G11R11UfloatPack32, k32},
    {F::eE5B9G9R9UfloatPack32, k32},
    {F::eR10X6G10X6Unorm2Pack16, k32},
    {F::eR12X4G12X4Unorm2Pack16, k32},
    // 48-bit
    {F::eR16G16B16Unorm, k48},
    {F::eR16G16B16Snorm, k48},
    {F::eR16G16B16Uscaled, k48},
    {F::eR16G16B16Sscaled, k48},
    {F::eR16G16B16Uint, k48},
    {F::eR16G16B16Sint, k48},
    {F::eR16G16B16Sfloat, k48},
    // 64-bit
    {F::eR16G16B16A16Unorm, k64},
    {F::eR16G16B16A16Snorm, k64},
    {F::eR16G16B16A16Uscaled, k64},
    {F::eR16G16B16A16Sscaled, k64},
    {F::eR16G16B16A16Uint, k64},
    {F::eR16G16B16A16Sint, k64},
    {F::eR16G16B16A16Sfloat, k64},
    {F::eR32G32Uint, k64},
    {F::eR32G32Sint, k64},
    {F::eR32G32Sfloat, k64},
    {F::eR64Uint, k64},
    {F::eR64Sint, k64},
    {F::eR64Sfloat, k64},
    // 8-bit
    {F::eR4G4UnormPack8, k8},
    {F::eR8Unorm, k8},
    {F::eR8Snorm, k8},
    {F::eR8Uscaled, k8},
    {F::eR8Sscaled, k8},
    {F::eR8Uint, k8},
    {F::eR8Sint, k8},
    {F::eR8Srgb, k8},
    // 96-bit
    {F::eR32G32B32Uint, k96},
    {F::eR32G32B32Sint, k96},
    {F::eR32G32B32Sfloat, k96},
    // block-compressed: a bit of their own plus the size of one block
    {F::eBc1RgbUnormBlock, 0x400 | k64},
    {F::eBc1RgbSrgbBlock, 0x400 | k64},
    {F::eBc1RgbaUnormBlock, 0x800 | k64},
    {F::eBc1RgbaSrgbBlock, 0x800 | k64},
    {F::eBc2UnormBlock, 0x1000 | k128},
    {F::eBc2SrgbBlock, 0x1000 | k128},
    {F::eBc3UnormBlock, 0x2000 | k128},
    {F::eBc3SrgbBlock, 0x2000 | k128},
    {F::eBc4UnormBlock, 0x4000 | k64},
    {F::eBc4SnormBlock, 0x4000 | k64},
    {F::eBc5UnormBlock, 0x8000 | k128},
    {F::eBc5SnormBlock, 0x8000 | k128},
    {F::eBc6HUfloatBlock, 0x10000 | k128},
    {F::eBc6HSfloatBlock, 0x10000 | k128},
    {F::eBc7UnormBlock, 0x20000 | k128},
    {F::eBc7SrgbBlock, 0x20000 | k128},
    // depth and stencil
    {F::eD16Unorm, 0x40000},
    {F::eD16UnormS8Uint, 0x80000},
    {F::eX8D24UnormPack32, 0x100000},
    {F::eD24UnormS8Uint, 0x200000},
    {F::eD32Sfloat, 0x400000},
    {F::eD32SfloatS8Uint, 0x800000},
    {F::eS8Uint, 0x1000000},
};
// Catches a row lost or added by accident; a deliberate change to the table has to change this
// number too.
static_assert(std::size(kClasses) == 153);

// A format outside the table has no class. Looked up by binary search in a
// copy sorted by format value.
std::optional<u32> ClassOf(F format) {
    // Sorted once, on the first call, and C++ makes that initialisation safe between threads.
    // Format values from extensions lie far above the core ones, so an array indexed directly by
    // format would be mostly empty.
    static const auto sorted = [] {
        std::array<FormatClass, std::size(kClasses)> copy{};
        std::copy(std::begin(kClasses), std::end(kClasses), copy.begin());
        std::sort(copy.begin(), copy.end(),
                  [](const FormatClass& a, const FormatClass& b) { return a.format < b.format; });
        return copy;
    }();
    const auto it =
        std::lower_bound(sorted.begin(), sorted.end(), format,
                         [](const FormatClass& c, F value) { return c.format < value; });
    // lower_bound gives the first entry not less than `format`, which for an unlisted format is
    // its next larger neighbour or the end, so the match has to be confirmed before the bits are
    // used.
    if (it == sorted.end() || it->format != format) {
        return std::nullopt;
    }
    return it->bits;
}

} // namespace

// The order of the arguments matters: every bit of `rhs` must be in `lhs`. With BC1 RGB as `lhs`
// (0x480) and R16G16B16A16 as `rhs` (0x80) the result is true, as the 64-bit texel matches one
// block. Swapped, 0x480 is not contained in 0x80 and the result is false.
bool IsVulkanFormatCompatible(vk::Format lhs, vk::Format rhs) {
    // Comes before the lookup so that a format outside the table is still compatible with itself.
    if (lhs == rhs) {
        return true;
    }
    const std::optional<u32> l = ClassOf(lhs);
    const std::optional<u32> r = ClassOf(rhs);
    if (!l || !r) {
        return false;
    }
    // BC2 (0x1001) and BC3 (0x2001) share only the size bit, so neither contains the other, while
    // the Unorm and Srgb forms of BC2 have equal bits and match both ways. Each depth or stencil
    // format has a single bit found nowhere else in the table, so D32 matches neither R32 nor
    // D32S8. A class of 0, that of eUndefined, is contained in every class when it is `rhs`.
    return (*r & *l) == *r;
}

} // namespace VideoCore
