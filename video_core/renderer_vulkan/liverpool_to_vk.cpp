/*
 * Two constant tables pair guest format numbers with a Vulkan format and the feature flags wanted
 * of it, and two accessors expose them as spans. Surface rows are keyed by data and number format,
 * depth rows by depth and stencil format. No lookup or device query happens here; callers walk the
 * rows themselves. The tables are fixed at compile time, so they can be read from any thread and
 * at any moment.
 */
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using F = vk::FormatFeatureFlagBits2;
using vk::Format;

// Feature classes: what the renderer does with formats of each kind.
constexpr vk::FormatFeatureFlags2 kSample = F::eSampledImage | F::eTransferSrc | F::eTransferDst;
// For formats read as vertex data or sampled but not rendered to or stored, such as the
// three-component 32-bit ones (13).
constexpr vk::FormatFeatureFlags2 kFetch = kSample | F::eVertexBuffer;
// Used by the sRGB rows of the uncompressed formats: they are rendered to, but storage is not
// asked for, since Vulkan devices commonly lack storage support for sRGB formats.
constexpr vk::FormatFeatureFlags2 kRender = kSample | F::eColorAttachment;
// Adds storage and colour output to sampling. The two WithoutFormat flags let shaders access a
// storage image without declaring its format. The 16-bit packed formats (16-19) use this set,
// which leaves out vertex fetch.
constexpr vk::FormatFeatureFlags2 kPacked = kSample | F::eStorageImage | F::eColorAttachment |
                                            F::eStorageReadWithoutFormat |
                                            F::eStorageWriteWithoutFormat;
// The union of all the sets above; a row marked with it asks for every use the renderer makes of a
// colour format.
constexpr vk::FormatFeatureFlags2 kFull = kPacked | F::eVertexBuffer;

// Number formats.
constexpr u32 Unorm = 0, Snorm = 1, Uscaled = 2, Sscaled = 3, Uint = 4, Sint = 5, SnormNz = 6,
              Float = 7, Srgb = 9, Ubnorm = 10, UbnormNz = 11, Ubint = 12, Unscaled = 13;

// Each (data, number) pair occurs once, so the order of rows cannot change what a search by pair
// finds. The reverse is not unique: (12, Snorm) and (12, SnormNz) share one Vulkan format but want
// different features, so flags belong to the row and not to the format. Data format 0 has rows
// that yield eUndefined, which means a search can succeed and still give no usable format. Data
// formats 7, 8, 15 and 20-33 have no row. For format 40 the number format picks between unsigned
// and signed half floats.
constexpr SurfaceFormatEntry kSurfaceFormats[] = {
    // FormatInvalid (0)
    {0, Unorm, Format::eUndefined, kFull},
    {0, Snorm, Format::eUndefined, kFull},
    {0, Uscaled, Format::eUndefined, kFetch},
    {0, Sscaled, Format::eUndefined, kFetch},
    {0, Uint, Format::eUndefined, kFull},
    {0, Sint, Format::eUndefined, kFull},
    {0, SnormNz, Format::eUndefined, kFetch},
    {0, Float, Format::eUndefined, kFull},
    {0, Srgb, Format::eUndefined, kRender},
    {0, Ubnorm, Format::eUndefined, kSample},
    {0, UbnormNz, Format::eUndefined, kSample},
    {0, Ubint, Format::eUndefined, kSample},
    {0, Unscaled, Format::eUndefined, kSample},
    // Format8 (1)
    {1, Unorm, Format::eR8Unorm, kFull},
    {1, Snorm, Format::eR8Snorm, kFull},
    {1, Uint, Format::eR8Uint, kFull},
    {1, Sint, Format::eR8Sint, kFull},
    {1, Srgb, Format::eR8Srgb, kRender},
    // Format16 (2)
    {2, Unorm, Format::eR16Unorm, kFull},
    {2, Snorm, Format::eR16Snorm, kFull},
    {2, Uint, Format::eR16Uint, kFull},
    {2, Sint, Format::eR16Sint, kFull},
    {2, Float, Format::eR16Sfloat, kFull},
    // Format8_8 (3)
    {3, Unorm, Format::eR8G8Unorm, kFull},
    {3, Snorm, Format::eR8G8Snorm, kFull},
    {3, Uint, Format::eR8G8Uint, kFull},
    {3, Sint, Format::eR8G8Sint, kFull},
    {3, Srgb, Format::eR8G8Srgb, kRender},
    // Format32 (4)
    {4, Uint, Format::eR32Uint, kFull},
    {4, Sint, Format::eR32Sint, kFull},
    {4, Float, Format::eR32Sfloat, kFull},
    // Format16_16 (5)
    {5, Unorm, Format::eR16G16Unorm, kFull},
    {5, Snorm, Format::eR16G16Snorm, kFull},
    {5, Uint, Format::eR16G16Uint, kFull},
    {5, Sint, Format::eR16G16Sint, kFull},
    {5, Float, Format::eR16G16Sfloat, kFull},
    // Format10_11_11 (6)
    {6, Float, Format::eB10G11R11UfloatPack32, kFull},
    // Format2_10_10_10 (9)
    {9, Unorm, Format::eA2B10G10R10UnormPack32, kFull},
    {9, Snorm, Format::eA2B10G10R10SnormPack32, kFull},
    {9, Uint, Format::eA2B10G10R10UintPack32, kFull},
    {9, Sint, Format::eA2B10G10R10SintPack32, kFull},
    // Format8_8_8_8 (10)
    {10, Unorm, Format::eR8G8B8A8Unorm, kFull},
    {10, Snorm, Format::eR8G8B8A8Snorm, kFull},
    {10, Uint, Format::eR8G8B8A8Uint, kFull},
    {10, Sint, Format::eR8G8B8A8Sint, kFull},
    {10, Srgb, Format::eR8G8B8A8Srgb, kRender},
    // Format32_32 (11)
    {11, Uint, Format::eR32G32Uint, kFull},
    {11, Sint, Format::eR32G32Sint, kFull},
    {11, Float, Format::eR32G32Sfloat, kFull},
    // Format16_16_16_16 (12)
    {12, Unorm, Format::eR16G16B16A16Unorm, kFull},
    {12, Snorm, Format::eR16G16B16A16Snorm, kFull},
    {12, Uint, Format::eR16G16B16A16Uint, kFull},
    {12, Sint, Format::eR16G16B16A16Sint, kFull},
    {12, SnormNz, Format::eR16G16B16A16Snorm, kFetch},
    {12, Float, Format::eR16G16B16A16Sfloat, kFull},
    // Format32_32_32 (13)
    {13, Uint, Format::eR32G32B32Uint, kFetch},
    {13, Sint, Format::eR32G32B32Sint, kFetch},
    {13, Float, Format::eR32G32B32Sfloat, kFetch},
    // Format32_32_32_32 (14)
    {14, Uint, Format::eR32G32B32A32Uint, kFull},
    {14, Sint, Format::eR32G32B32A32Sint, kFull},
    {14, Float, Format::eR32G32B32A32Sfloat, kFull},
    // Packed 16-bit formats (16-19)
    {16, Unorm, Format::eR5G6B5UnormPack16, kPacked},
    {17, Unorm, Format::eA1R5G5B5UnormPack16, kPacked},
    {18, Unorm, Format::eR5G5B5A1UnormPack16, kPacked},
    {19, Unorm, Format::eB4G4R4A4UnormPack16, kPacked},
    // Format5_9_9_9 (34)
    {34, Float, Format::eE5B9G9R9UfloatPack32, kSample},
    // Block-compressed formats (35-41)
    {35, Unorm, Format::eBc1RgbaUnormBlock, kSample},
    {35, Srgb, Format::eBc1RgbaSrgbBlock, kSample},
    {36, Unorm, Format::eBc2UnormBlock, kSample},
    {36, Srgb, Format::eBc2SrgbBlock, kSample},
    {37, Unorm, Format::eBc3UnormBlock, kSample},
    {37, Srgb, Format::eBc3SrgbBlock, kSample},
    {38, Unorm, Format::eBc4UnormBlock, kSample},
    {38, Snorm, Format::eBc4SnormBlock, kSample},
    {39, Unorm, Format::eBc5UnormBlock, kSample},
    {39, Snorm, Format::eBc5SnormBlock, kSample},
    {40, Unorm, Format::eBc6HUfloatBlock, kSample},
    {40, Snorm, Format::eBc6HSfloatBlock, kSample},
    {41, Unorm, Format::eBc7UnormBlock, kSample},
    {41, Srgb, Format::eBc7SrgbBlock, kSample},
};
// Stops the build when a row is added or lost by accident; a deliberate change must update the
// number. The rows per data format are 13 for format 0, 53 for formats 1 to 34 and 14 for the
// block-compressed ones.
static_assert(std::size(kSurfaceFormats) == 80);

// Depth rows ask only for attachment use; sampling or copying support is not implied by these
// flags.
constexpr vk::FormatFeatureFlags2 kDepth = F::eDepthStencilAttachment;
// Stencil without depth (0, 1) has to take a combined format, so it shares eD32SfloatS8Uint with
// (3, 1) and the guest pair cannot be told from the Vulkan format. Depth format 2 has no row, and
// (0, 0) yields eUndefined.
constexpr DepthFormatEntry kDepthFormats[] = {
    {0, 0, Format::eUndefined, kDepth},      {0, 1, Format::eD32SfloatS8Uint, kDepth},
    {1, 0, Format::eD16Unorm, kDepth},       {1, 1, Format::eD16UnormS8Uint, kDepth},
    {3, 0, Format::eD32Sfloat, kDepth},      {3, 1, Format::eD32SfloatS8Uint, kDepth},
};

} // namespace

// The span views static storage: it stays valid for the whole run and nothing is copied.
std::span<const SurfaceFormatEntry> SurfaceFormats() {
    return kSurfaceFormats;
}

std::span<const DepthFormatEntry> DepthFormats() {
    return kDepthFormats;
}

} // namespace Vulkan::LiverpoolToVK
