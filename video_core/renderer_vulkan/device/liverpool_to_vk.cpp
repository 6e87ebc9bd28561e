/*
 * Turns AmdGpu register and descriptor values into the Vulkan formats, enums, sample counts and
 * clear colours the renderer works with. The two static tables of surface and depth formats are
 * the source for both the spans handed out and the format lookups; surface pairs go through a grid
 * filled from the table at load, depth pairs through a linear search. The enum translators log a
 * warning and return a fallback for a value they cannot express, while SurfaceFormat and
 * DepthFormat assert and their Find counterparts return nullopt. ColorBufferClearValue decodes the
 * clear words into four raw 32-bit lanes, applies the buffer's swizzle and copies the bits into
 * the Vulkan union. Apart from the grid and one switch read once, nothing is kept between calls.
 */
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/defs/registers.h"

namespace Vulkan::LiverpoolToVK {

namespace {

using F = vk::FormatFeatureFlagBits2;
using vk::Format;

// Feature classes: what the renderer does with formats of each kind.
constexpr vk::FormatFeatureFlags2 kSample = F::eSampledImage | F::eTransferSrc | F::eTransferDst;
// For formats that can also feed vertex attributes but are neither rendered to nor used as storage
// images, such as the three-component 32-bit rows.
constexpr vk::FormatFeatureFlags2 kFetch = kSample | F::eVertexBuffer;
// The uncompressed sRGB rows use this class: they can be sampled and drawn to, but storage access
// is not asked of them.
constexpr vk::FormatFeatureFlags2 kRender = kSample | F::eColorAttachment;
// The two WithoutFormat bits let shaders read and write the storage image without declaring its
// format, so one shader can serve several formats.
constexpr vk::FormatFeatureFlags2 kPacked = kSample | F::eStorageImage | F::eColorAttachment |
                                            F::eStorageReadWithoutFormat |
                                            F::eStorageWriteWithoutFormat;
constexpr vk::FormatFeatureFlags2 kFull = kPacked | F::eVertexBuffer;

// Number formats.
constexpr u32 Unorm = 0, Snorm = 1, Uscaled = 2, Sscaled = 3, Uint = 4, Sint = 5, SnormNz = 6,
              Float = 7, Srgb = 9, Ubnorm = 10, UbnormNz = 11, Ubint = 12, Unscaled = 13;

// Each row gives a data format, a number format, the Vulkan format for the pair and the features
// asked of it. A pair with no row ends up as eUndefined in the lookup, which SurfaceFormat treats
// as an error for all data formats but FormatInvalid. Keep pairs unique: the lookup is filled in
// table order, so a later duplicate would silently win.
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
// Pins the row count, so a row added or dropped by accident stops the build; a deliberate change
// must update the number too.
static_assert(std::size(kSurfaceFormats) == 80);

constexpr vk::FormatFeatureFlags2 kDepth = F::eDepthStencilAttachment;
// Rows are z format, stencil format, Vulkan format and features. Stencil without depth (0, 1)
// still gets a combined format whose depth part goes unused, the same one as (3, 1). There is no
// row for z format 2, so DepthFormat treats it as unreachable and FindDepthFormat returns nullopt.
constexpr DepthFormatEntry kDepthFormats[] = {
    {0, 0, Format::eUndefined, kDepth}, {0, 1, Format::eD32SfloatS8Uint, kDepth},
    {1, 0, Format::eD16Unorm, kDepth},  {1, 1, Format::eD16UnormS8Uint, kDepth},
    {3, 0, Format::eD32Sfloat, kDepth}, {3, 1, Format::eD32SfloatS8Uint, kDepth},
};

// Data format (0-63) by number format (0-15): written once during library
// load, only read afterwards.
struct SurfaceFormatLookup {
    // The dimensions must match the limits tested in SurfaceFormat and FindSurfaceFormat (64 and
    // 16); those tests are what keeps the indexing in bounds.
    std::array<std::array<Format, 16>, 64> cells{};

    SurfaceFormatLookup() {
        for (auto& row : cells) {
            row.fill(Format::eUndefined);
        }
        for (const SurfaceFormatEntry& entry : kSurfaceFormats) {
            // The FormatInvalid rows store eUndefined over eUndefined, so here they look the same
            // as a missing pair; they only matter to users of SurfaceFormats().
            cells[entry.data_format][entry.number_format] = entry.vk_format;
        }
    }
};
// Filled by a constructor during static initialisation, so a static initialiser in another source
// file must not rely on format lookups: it may run before this one.
const SurfaceFormatLookup kLookup;

using Lanes = std::array<u32, 4>;

// Lanes carry floats as their bit patterns, which lets float and integer clears share one array of
// u32.
u32 FloatBits(float value) {
    return std::bit_cast<u32>(value);
}

u32 Field(u64 word, u32 first, u32 width) {
    // Extracts `width` bits starting at bit `first`, counted from the least significant:
    // Field(0xABCD, 4, 8) shifts to 0xABC and masks to 0xBC. The mask is built in 64 bits so that
    // a width of 32 would not overflow the shift.
    return static_cast<u32>((word >> first) & ((u64{1} << width) - 1));
}

u32 UnormField(u64 word, u32 first, u32 width) {
    // The divisor is the largest code of the field, so all ones gives exactly 1.0: for 8 bits 0xFF
    // is 255/255, and 0x80 is 128/255, about 0.502.
    return FloatBits(static_cast<float>(Field(word, first, width)) /
                     static_cast<float>((u64{1} << width) - 1));
}

u32 SnormField(u64 word, u32 first, u32 width) {
    const u32 raw = Field(word, first, width);
    // Sign-extends the field by moving its top bit to bit 31 and shifting back arithmetically. For
    // width 8, 0x81 becomes 0x81000000 and then -127, which divided by 127 gives -1.0. The shift
    // count 32 - width requires a width from 1 to 32.
    const s32 value = static_cast<s32>(raw << (32 - width)) >> (32 - width);
    return FloatBits(static_cast<float>(value) / static_cast<float>((1u << (width - 1)) - 1));
}

// IEEE 754 half to single precision (exact).
u32 HalfField(u64 word, u32 first) {
    const u32 half = Field(word, first, 16);
    const u32 sign = (half >> 15) << 31;
    const u32 exponent = (half >> 10) & 0x1F;
    const u32 mantissa = half & 0x3FF;
    if (exponent == 0x1F) {
        // Infinity and NaN: the exponent becomes all ones and the 10 mantissa bits move to the top
        // of the 23-bit field, so a zero mantissa stays infinity and any other stays NaN.
        return sign | 0x7F800000 | (mantissa << 13);
    }
    if (exponent == 0) {
        // Zero and subnormal halves have no implicit leading one, so the value is mantissa *
        // 2^-24, which single precision holds as a normal number. The sign is put back as a bit,
        // which keeps negative zero: 0x8000 gives 0x80000000.
        const float value = std::ldexp(static_cast<float>(mantissa), -24);
        return sign | FloatBits(value);
    }
    // 112 is the difference of the exponent biases, 127 - 15. For example 0x3C00 has exponent 15
    // and mantissa 0, giving 127 << 23 = 0x3F800000, which is 1.0.
    return sign | ((exponent + 112) << 23) | (mantissa << 13);
}

// Unsigned small floats: 5-bit exponent, `mantissa_bits` of mantissa.
u32 UnsignedSmallFloat(u32 bits, u32 mantissa_bits) {
    const u32 exponent = (bits >> mantissa_bits) & 0x1F;
    const u32 mantissa = bits & ((1u << mantissa_bits) - 1);
    if (exponent == 31) {
        // A zero mantissa gives infinity; any other value lands in the low mantissa bits and makes
        // a NaN.
        return 0x7F800000 + mantissa;
    }
    const float m = static_cast<float>(mantissa);
    const float scale = static_cast<float>(1u << mantissa_bits);
    if (exponent == 0) {
        // Subnormals are mantissa / 2^mantissa_bits * 2^-14, folded into one power of two: -20 for
        // 6 mantissa bits and -19 otherwise. The function is therefore only right for mantissas of
        // 6 or 5 bits.
        return FloatBits(std::ldexp(m, mantissa_bits == 6 ? -20 : -19));
    }
    // With 6 mantissa bits, 0x3E0 splits into exponent 15 and mantissa 32, so the result is (1 +
    // 32/64) * 2^0 = 1.5.
    return FloatBits((1.0f + m / scale) * std::ldexp(1.0f, static_cast<int>(exponent) - 15));
}

// How the bits of one clear word field become a lane; FillFields picks it once from the number
// format and then uses it for all its fields.
enum class FieldKind { Unorm, Snorm, Integer, Half };

// Fills lanes from equal-width fields of the 64-bit clear word; false when
// the number format is not one the row accepts.
bool FillFields(Lanes& lanes, u64 word, AmdGpu::NumberFormat num_format, u32 count, u32 width,
                bool srgb_ok, bool float_is_half) {
    using N = AmdGpu::NumberFormat;
    // The format is settled before any lane is written, so a refusal leaves the lanes as they came
    // in. The callers set srgb_ok for the 8-bit rows and float_is_half for the 16-bit rows, since
    // an 8-bit float does not exist and the 16-bit rows have no sRGB form.
    FieldKind kind;
    switch (num_format) {
    case N::Unorm:
        kind = FieldKind::Unorm;
        break;
    case N::Srgb:
        if (!srgb_ok) {
            return false;
        }
        kind = FieldKind::Unorm;
        break;
    case N::Snorm:
        kind = FieldKind::Snorm;
        break;
    case N::Uint:
    case N::Sint:
        kind = FieldKind::Integer;
        break;
    case N::Float:
        if (!float_is_half) {
            return false;
        }
        kind = FieldKind::Half;
        break;
    default:
        return false;
    }
    for (u32 i = 0; i < count; ++i) {
        // Lane i starts at bit i * width, lowest bits first. With four 16-bit fields, lane 2
        // starts at bit 32, the low half of the second clear word, which is why that row passes
        // both words. Lanes from `count` on keep the caller's defaults.
        const u32 first = i * width;
        switch (kind) {
        case FieldKind::Unorm:
            lanes[i] = UnormField(word, first, width);
            break;
        case FieldKind::Snorm:
            lanes[i] = SnormField(word, first, width);
            break;
        case FieldKind::Integer:
            lanes[i] = Field(word, first, width);
            break;
        case FieldKind::Half:
            lanes[i] = HalfField(word, first);
            break;
        }
    }
    return true;
}

// Fields of different widths (the 10- and 2-bit packed formats).
bool FillPacked(Lanes& lanes, u64 word, AmdGpu::NumberFormat num_format,
                const std::array<std::pair<u32, u32>, 4>& fields) {
    using N = AmdGpu::NumberFormat;
    for (u32 i = 0; i < 4; ++i) {
        // Each pair is the first bit and the width of one lane. In a 2-bit Unorm field the code 1
        // gives 1/3 and 3 gives 1.0; in a 2-bit Snorm field the divisor is 1, so code 3 is -1.0.
        const auto [first, width] = fields[i];
        switch (num_format) {
        case N::Unorm:
            lanes[i] = UnormField(word, first, width);
            break;
        case N::Snorm:
            lanes[i] = SnormField(word, first, width);
            break;
        case N::Uint:
        case N::Sint:
            lanes[i] = Field(word, first, width);
            break;
        default:
            // The number format is the same for all four lanes, so a refusal happens on the first
            // one, before anything has been written.
            return false;
        }
    }
    return true;
}

} // namespace

std::span<const SurfaceFormatEntry> SurfaceFormats() {
    // The span points at a table with static storage, so callers may keep it for the life of the
    // program.
    return kSurfaceFormats;
}

std::span<const DepthFormatEntry> DepthFormats() {
    return kDepthFormats;
}

} // namespace Vulkan::LiverpoolToVK

namespace Vulkan::LiverpoolToVK {

namespace {

// A register or descriptor value the table has no translation for (a
// reserved value, or one this renderer does not draw): the game's data must
// not stop the process, so the translation logs one warning and gives its
// safe default.
template <typename T>
T NoEquivalent(std::string_view field, u32 value, T fallback) {
    // The branch must be resolved at compile time: vk::to_string has no overload for bool, so with
    // a plain `if` the bool instantiation used by IsPrimitiveCulled would not compile. Nothing
    // remembers values already reported, so a bad value that keeps coming logs on each call.
    if constexpr (std::is_same_v<T, bool>) {
        LOG_WARNING(Render_Vulkan, "{} {} has no Vulkan equivalent, using {}.", field, value,
                    fallback);
    } else {
        LOG_WARNING(Render_Vulkan, "{} {} has no Vulkan equivalent, using {}.", field, value,
                    vk::to_string(fallback));
    }
    return fallback;
}

} // namespace

vk::StencilOp StencilOp(AmdGpu::StencilFunc op) {
    using F = AmdGpu::StencilFunc;
    // The switch has no default label; a register value outside the enumerators falls out of it
    // and reaches NoEquivalent below. The other translators in this file without a default rely on
    // the same path.
    switch (op) {
    case F::Keep:
        return vk::StencilOp::eKeep;
    case F::Zero:
        return vk::StencilOp::eZero;
    case F::Ones:
        // Vulkan has no operation that sets all stencil bits. Replace writes the reference value,
        // so the result is all ones only when the reference is.
        LOG_WARNING(Render_Vulkan, "Unsupported stencil op {}, using Replace.",
                    static_cast<u32>(op));
        return vk::StencilOp::eReplace;
    case F::ReplaceTest:
    case F::ReplaceOp:
        return vk::StencilOp::eReplace;
    case F::AddClamp:
        return vk::StencilOp::eIncrementAndClamp;
    case F::SubClamp:
        return vk::StencilOp::eDecrementAndClamp;
    case F::Invert:
        return vk::StencilOp::eInvert;
    case F::AddWrap:
        return vk::StencilOp::eIncrementAndWrap;
    case F::SubWrap:
        return vk::StencilOp::eDecrementAndWrap;
    case F::And:
    case F::Or:
    case F::Xor:
    case F::Nand:
    case F::Nor:
    case F::Xnor:
        // Vulkan has no bitwise stencil operations apart from Invert, so these leave the stored
        // value unchanged.
        LOG_WARNING(Render_Vulkan, "Unsupported bitwise stencil op {}, using Keep.",
                    static_cast<u32>(op));
        return vk::StencilOp::eKeep;
    }
    return NoEquivalent("Stencil op", static_cast<u32>(op), vk::StencilOp::eKeep);
}

vk::CompareOp CompareOp(AmdGpu::CompareFunc func) {
    const u32 value = static_cast<u32>(func);
    if (value > 7) {
        return NoEquivalent("Compare function", value, vk::CompareOp::eAlways);
    }
    // The cast relies on AmdGpu::CompareFunc numbering its functions as Vulkan does, from Never at
    // 0 to Always at 7. Larger values must be caught first, because the cast would otherwise
    // produce an invalid enumerator.
    return static_cast<vk::CompareOp>(value);
}

// Tells whether face culling applies to the type: true for those made of triangles, quads, patches
// or polygons, false for points, lines and rectangle lists. None is answered with a silent false
// here, while PrimitiveType warns about it.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type) {
    using P = AmdGpu::PrimitiveType;
    switch (type) {
    case P::None:
    case P::PointList:
    case P::LineList:
    case P::LineStrip:
    case P::AdjLineList:
    case P::AdjLineStrip:
    case P::RectList:
    case P::LineLoop:
        return false;
    case P::TriangleList:
    case P::TriangleFan:
    case P::TriangleStrip:
    case P::PatchPrimitive:
    case P::AdjTriangleList:
    case P::AdjTriangleStrip:
    case P::QuadList:
    case P::QuadStrip:
    case P::Polygon:
        return true;
    }
    return NoEquivalent("Primitive type", static_cast<u32>(type), false);
}

// The result alone may not be enough to draw with: RectList and QuadList become patch lists, which
// Vulkan only draws through tessellation stages, so a pipeline using them needs such stages to
// produce the triangles.
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type) {
    using P = AmdGpu::PrimitiveType;
    using T = vk::PrimitiveTopology;
    switch (type) {
    case P::PointList:
        return T::ePointList;
    case P::LineList:
        return T::eLineList;
    case P::LineStrip:
        return T::eLineStrip;
    case P::TriangleList:
        return T::eTriangleList;
    case P::TriangleFan:
        return T::eTriangleFan;
    case P::TriangleStrip:
        return T::eTriangleStrip;
    case P::PatchPrimitive:
        return T::ePatchList;
    case P::AdjLineList:
        return T::eLineListWithAdjacency;
    case P::AdjLineStrip:
        return T::eLineStripWithAdjacency;
    case P::AdjTriangleList:
        return T::eTriangleListWithAdjacency;
    case P::AdjTriangleStrip:
        return T::eTriangleStripWithAdjacency;
    case P::RectList:
    case P::QuadList:
        return T::ePatchList;
    case P::Polygon:
        // A fan around the first vertex covers a convex polygon exactly, so this needs no warning.
        return T::eTriangleFan;
    // Drawn as their closest list: a strip of quads covers what the strip
    // of its triangles covers; a loop lacks its closing line.
    case P::QuadStrip:
        return NoEquivalent("Primitive type", static_cast<u32>(type), T::eTriangleStrip);
    case P::LineLoop:
        return NoEquivalent("Primitive type", static_cast<u32>(type), T::eLineStrip);
    default:
        // None and values outside the enumerators end here and are drawn as a triangle list after
        // the warning.
        break;
    }
    return NoEquivalent("Primitive type", static_cast<u32>(type), T::eTriangleList);
}

vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode) {
    switch (mode) {
    case AmdGpu::PolygonMode::Point:
        return vk::PolygonMode::ePoint;
    case AmdGpu::PolygonMode::Line:
        return vk::PolygonMode::eLine;
    case AmdGpu::PolygonMode::Fill:
        return vk::PolygonMode::eFill;
    }
    return NoEquivalent("Polygon mode", static_cast<u32>(mode), vk::PolygonMode::eFill);
}

vk::CullModeFlags CullMode(AmdGpu::CullMode mode) {
    const u32 value = static_cast<u32>(mode);
    if (value > 3) {
        return NoEquivalent("Cull mode", value, vk::CullModeFlagBits::eNone);
    }
    // The value is used directly as a bit mask: Vulkan has front as 1, back as 2 and both as 3,
    // and the register enum must keep that numbering.
    return static_cast<vk::CullModeFlags>(value);
}

vk::FrontFace FrontFace(AmdGpu::FrontFace face) {
    switch (face) {
    case AmdGpu::FrontFace::CounterClockwise:
        return vk::FrontFace::eCounterClockwise;
    case AmdGpu::FrontFace::Clockwise:
        return vk::FrontFace::eClockwise;
    }
    return NoEquivalent("Front face", static_cast<u32>(face), vk::FrontFace::eCounterClockwise);
}

vk::BlendFactor BlendFactor(AmdGpu::BlendFactor factor) {
    using B = AmdGpu::BlendFactor;
    using V = vk::BlendFactor;
    switch (factor) {
    case B::Zero:
        return V::eZero;
    case B::One:
        return V::eOne;
    case B::SrcColor:
        return V::eSrcColor;
    case B::OneMinusSrcColor:
        return V::eOneMinusSrcColor;
    case B::SrcAlpha:
        return V::eSrcAlpha;
    case B::OneMinusSrcAlpha:
        return V::eOneMinusSrcAlpha;
    case B::DstAlpha:
        return V::eDstAlpha;
    case B::OneMinusDstAlpha:
        return V::eOneMinusDstAlpha;
    case B::DstColor:
        return V::eDstColor;
    case B::OneMinusDstColor:
        return V::eOneMinusDstColor;
    case B::SrcAlphaSaturate:
        return V::eSrcAlphaSaturate;
    case B::ConstantColor:
        return V::eConstantColor;
    case B::OneMinusConstantColor:
        return V::eOneMinusConstantColor;
    case B::Src1Color:
        return V::eSrc1Color;
    case B::InvSrc1Color:
        return V::eOneMinusSrc1Color;
    case B::Src1Alpha:
        return V::eSrc1Alpha;
    case B::InvSrc1Alpha:
        return V::eOneMinusSrc1Alpha;
    case B::ConstantAlpha:
        return V::eConstantAlpha;
    case B::OneMinusConstantAlpha:
        return V::eOneMinusConstantAlpha;
    }
    // One is the fallback, so an unknown factor leaves its term unscaled instead of removing it.
    return NoEquivalent("Blend factor", static_cast<u32>(factor), V::eOne);
}

// True for the four factors that read the fragment shader's second colour output. In Vulkan these
// need the dualSrcBlend feature and a shader that writes that output, so a pipeline has to know
// about them beforehand.
bool IsDualSourceBlendFactor(AmdGpu::BlendFactor factor) {
    using B = AmdGpu::BlendFactor;
    return factor == B::Src1Color || factor == B::InvSrc1Color || factor == B::Src1Alpha ||
           factor == B::InvSrc1Alpha;
}

vk::BlendOp BlendOp(AmdGpu::BlendFunc func) {
    using F = AmdGpu::BlendFunc;
    switch (func) {
    case F::Add:
        return vk::BlendOp::eAdd;
    case F::Subtract:
        return vk::BlendOp::eSubtract;
    case F::Min:
        return vk::BlendOp::eMin;
    case F::Max:
        return vk::BlendOp::eMax;
    case F::ReverseSubtract:
        return vk::BlendOp::eReverseSubtract;
    }
    return NoEquivalent("Blend op", static_cast<u32>(func), vk::BlendOp::eAdd);
}

vk::LogicOp LogicOp(u32 rop3) {
    // The sixteen codes whose two nibbles agree: 0x00 clear .. 0xFF set.
    static constexpr std::array<vk::LogicOp, 16> kOps{
        vk::LogicOp::eClear,        vk::LogicOp::eNor,        vk::LogicOp::eAndInverted,
        vk::LogicOp::eCopyInverted, vk::LogicOp::eAndReverse, vk::LogicOp::eInvert,
        vk::LogicOp::eXor,          vk::LogicOp::eNand,       vk::LogicOp::eAnd,
        vk::LogicOp::eEquivalent,   vk::LogicOp::eNoOp,       vk::LogicOp::eOrInverted,
        vk::LogicOp::eCopy,         vk::LogicOp::eOrReverse,  vk::LogicOp::eOr,
        vk::LogicOp::eSet,
    };
    // The code is an 8-bit truth table that may include a third, pattern operand. When both
    // nibbles agree the pattern has no influence and the low nibble alone picks one of the sixteen
    // Vulkan operations: 0xCC gives index 12, Copy, and 0x66 gives index 6, Xor. A code such as
    // 0x5A has differing nibbles and falls back to Copy.
    if (rop3 > 0xFF || (rop3 >> 4) != (rop3 & 0xF)) {
        return NoEquivalent("Logic op", rop3, vk::LogicOp::eCopy);
    }
    return kOps[rop3 & 0xF];
}

vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode) {
    using C = AmdGpu::ClampMode;
    using A = vk::SamplerAddressMode;
    switch (mode) {
    case C::Wrap:
        return A::eRepeat;
    case C::Mirror:
        return A::eMirroredRepeat;
    case C::ClampLastTexel:
        return A::eClampToEdge;
    case C::MirrorOnceLastTexel:
        return A::eMirrorClampToEdge;
    case C::ClampHalfBorder:
        // Vulkan has no half-border modes, so this one behaves like ClampBorder apart from the
        // warning.
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.",
                    static_cast<u32>(mode));
        return A::eClampToBorder;
    case C::MirrorOnceHalfBorder:
    case C::MirrorOnceBorder:
        // Vulkan's only mirror-once mode clamps to the edge, so the border colour is never reached
        // with these two modes.
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.",
                    static_cast<u32>(mode));
        return A::eMirrorClampToEdge;
    case C::ClampBorder:
        return A::eClampToBorder;
    }
    return NoEquivalent("Clamp mode", static_cast<u32>(mode), A::eRepeat);
}

vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp) {
    const u32 value = static_cast<u32>(comp);
    if (value > 7) {
        return NoEquivalent("Depth compare", value, vk::CompareOp::eAlways);
    }
    // Needs the same numbering as CompareOp above, Never at 0 to Always at 7, and the same range
    // test before the cast.
    return static_cast<vk::CompareOp>(value);
}

vk::Filter Filter(AmdGpu::Filter filter) {
    // The anisotropic variants collapse to their base filter. The result carries no trace of
    // anisotropy, so whoever builds the sampler has to enable it separately.
    switch (filter) {
    case AmdGpu::Filter::Point:
    case AmdGpu::Filter::AnisoPoint:
        return vk::Filter::eNearest;
    case AmdGpu::Filter::Bilinear:
    case AmdGpu::Filter::AnisoLinear:
        return vk::Filter::eLinear;
    }
    return NoEquivalent("Filter", static_cast<u32>(filter), vk::Filter::eNearest);
}

// Chooses how the fetched texels are combined: Blend is the ordinary weighted average, while Min
// and Max take the extreme value and need sampler min/max reduction support in Vulkan.
vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode) {
    switch (mode) {
    case AmdGpu::FilterMode::Blend:
        return vk::SamplerReductionMode::eWeightedAverage;
    case AmdGpu::FilterMode::Min:
        return vk::SamplerReductionMode::eMin;
    case AmdGpu::FilterMode::Max:
        return vk::SamplerReductionMode::eMax;
    }
    return NoEquivalent("Filter mode", static_cast<u32>(mode),
                        vk::SamplerReductionMode::eWeightedAverage);
}

vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter) {
    switch (filter) {
    // Vulkan has no mode that turns mipmapping off, and eNearest still selects a level. None and
    // Point are therefore the same in this result, and staying on one level takes a LOD clamp in
    // the sampler.
    case AmdGpu::MipFilter::None:
    case AmdGpu::MipFilter::Point:
        return vk::SamplerMipmapMode::eNearest;
    case AmdGpu::MipFilter::Linear:
        return vk::SamplerMipmapMode::eLinear;
    }
    return NoEquivalent("Mip filter", static_cast<u32>(filter), vk::SamplerMipmapMode::eNearest);
}

vk::BorderColor BorderColor(AmdGpu::BorderColor color) {
    switch (static_cast<u32>(color)) {
    case 0:
        return vk::BorderColor::eFloatTransparentBlack;
    case 1:
        return vk::BorderColor::eFloatOpaqueBlack;
    case 2:
        return vk::BorderColor::eFloatOpaqueWhite;
    case 3:
        // This value only names the custom colour; Vulkan takes the colour itself from an extra
        // structure at sampler creation (VK_EXT_custom_border_color).
        return vk::BorderColor::eFloatCustomEXT;
    default:
        break;
    }
    return NoEquivalent("Border colour", static_cast<u32>(color),
                        vk::BorderColor::eFloatTransparentBlack);
}

vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle) {
    switch (comp_swizzle) {
    case AmdGpu::CompSwizzle::Zero:
        return vk::ComponentSwizzle::eZero;
    case AmdGpu::CompSwizzle::One:
        return vk::ComponentSwizzle::eOne;
    case AmdGpu::CompSwizzle::Red:
        return vk::ComponentSwizzle::eR;
    case AmdGpu::CompSwizzle::Green:
        return vk::ComponentSwizzle::eG;
    case AmdGpu::CompSwizzle::Blue:
        return vk::ComponentSwizzle::eB;
    case AmdGpu::CompSwizzle::Alpha:
        return vk::ComponentSwizzle::eA;
    }
    // Identity keeps the channel's own component, so one bad select in a mapping leaves the other
    // three channels as requested.
    return NoEquivalent("Component select", static_cast<u32>(comp_swizzle),
                        vk::ComponentSwizzle::eIdentity);
}

vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping) {
    return {ComponentSwizzle(comp_mapping.r), ComponentSwizzle(comp_mapping.g),
            ComponentSwizzle(comp_mapping.b), ComponentSwizzle(comp_mapping.a)};
}

vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const u32 data = static_cast<u32>(data_format);
    const u32 number = static_cast<u32>(num_format);
    // Must come before the lookup, since both values are used as array indices.
    ASSERT_MSG(data < 64 && number < 16, "Unknown data_format={} and num_format={}", data, number);
    const vk::Format format = kLookup.cells[data][number];
    // An invalid data format is accepted and yields eUndefined, so callers must be ready for that
    // result. For all other data formats eUndefined means the pair has no table row and trips the
    // assertion below.
    if (data_format == AmdGpu::DataFormat::FormatInvalid) {
        return format;
    }
    ASSERT_MSG(format != vk::Format::eUndefined, "Unknown data_format={} and num_format={}", data,
               number);
    return format;
}

// The form for callers that can cope with an unknown pair: out-of-range values, missing rows and
// FormatInvalid all give nullopt, with no assertion and no log.
std::optional<vk::Format> FindSurfaceFormat(AmdGpu::DataFormat data_format,
                                            AmdGpu::NumberFormat num_format) {
    const u32 data = static_cast<u32>(data_format);
    const u32 number = static_cast<u32>(num_format);
    if (data >= 64 || number >= 16 || kLookup.cells[data][number] == vk::Format::eUndefined) {
        return std::nullopt;
    }
    return kLookup.cells[data][number];
}

bool PromoteDepthToStencil(u32 z_format, u32 stencil_format) {
    // Read once, on the first call with any formats, and kept for the life of the process; later
    // changes to the environment have no effect. DepthFormat does not consult this answer, so (3,
    // 0) still gives eD32Sfloat there.
    static const bool promote =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_DEPTH_PROMOTE_S8"));
    return z_format == 3 && stencil_format == 0 && promote;
}

// Takes the first row that matches both values. The pair (0, 0) is a valid row and returns
// eUndefined, unlike in FindDepthFormat, which reports it as nullopt; a pair with no row is
// treated as unreachable.
vk::Format DepthFormat(u32 z_format, u32 stencil_format) {
    for (const DepthFormatEntry& entry : kDepthFormats) {
        if (entry.z_format == z_format && entry.stencil_format == stencil_format) {
            return entry.vk_format;
        }
    }
    UNREACHABLE_MSG("Unknown z_format={} and stencil_format={}", z_format, stencil_format);
}

std::optional<vk::Format> FindDepthFormat(u32 z_format, u32 stencil_format) {
    for (const DepthFormatEntry& entry : kDepthFormats) {
        if (entry.z_format == z_format && entry.stencil_format == stencil_format &&
            entry.vk_format != vk::Format::eUndefined) {
            return entry.vk_format;
        }
    }
    return std::nullopt;
}

// Decodes the clear words by data format into lanes, replaces them with defaults if the number
// format does not fit, then applies the swizzle. Lanes hold raw bits throughout: integers for Uint
// and Sint, float bit patterns otherwise.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    using D = AmdGpu::DataFormat;
    using N = AmdGpu::NumberFormat;
    const D data_format = color_buffer.GetDataFormat();
    const N num_format = color_buffer.GetNumberFormat();
    const u32 w0 = color_buffer.regs[AmdGpu::ColorBuffer::kClearWord0];
    const u32 w1 = color_buffer.regs[AmdGpu::ColorBuffer::kClearWord1];
    // The second word forms the upper half, so 16-bit fields 2 and 3 come from w1. The widening of
    // w1 has to precede the shift, as a u32 cannot be shifted by 32.
    const u64 both = u64{w1} << 32 | w0;
    const bool integer = num_format == N::Uint || num_format == N::Sint;
    // Channels the format lacks keep these values: 0 for the first three and 1 for the last, the 1
    // being an integer or the bits of 1.0f to match how the lanes are read.
    Lanes lanes{0, 0, 0, integer ? 1u : FloatBits(1.0f)};
    const Lanes defaults = lanes;

    bool accepted = true;
    switch (data_format) {
    case D::Format8:
        if (integer) {
            lanes[0] = w0;
        } else {
            accepted = FillFields(lanes, w0, num_format, 1, 8, true, false);
        }
        break;
    case D::Format16:
        if (integer) {
            lanes[0] = w0;
        } else {
            accepted = FillFields(lanes, w0, num_format, 1, 16, false, true);
        }
        break;
    case D::Format8_8:
        accepted = FillFields(lanes, w0, num_format, 2, 8, true, false);
        break;
    case D::Format32:
        // A full 32-bit channel already has the lane's layout, so integers and floats alike are
        // copied bit for bit; other number formats are refused.
        if (integer || num_format == N::Float) {
            lanes[0] = w0;
        } else {
            accepted = false;
        }
        break;
    case D::Format16_16:
        accepted = FillFields(lanes, w0, num_format, 2, 16, false, true);
        break;
    case D::Format10_11_11:
        // From bit 0 up the fields are 11, 11 and 10 bits wide, with 6, 6 and 5 mantissa bits
        // under a 5-bit exponent. The number format is not consulted, and the fourth lane keeps
        // its default.
        lanes[0] = UnsignedSmallFloat(Field(w0, 0, 11), 6);
        lanes[1] = UnsignedSmallFloat(Field(w0, 11, 11), 6);
        lanes[2] = UnsignedSmallFloat(Field(w0, 22, 10), 5);
        break;
    case D::Format11_11_10:
        // The same packing in reverse: the 10-bit field is the lowest, so the others start at bits
        // 10 and 21.
        lanes[0] = UnsignedSmallFloat(Field(w0, 0, 10), 5);
        lanes[1] = UnsignedSmallFloat(Field(w0, 10, 11), 6);
        lanes[2] = UnsignedSmallFloat(Field(w0, 21, 11), 6);
        break;
    case D::Format10_10_10_2:
        // The 2-bit field sits in the lowest bits and so fills lane 0; in the next case it sits at
        // bit 30 and fills lane 3. The swizzle at the end assigns lanes to colour channels.
        accepted = FillPacked(lanes, w0, num_format, {{{0, 2}, {2, 10}, {12, 10}, {22, 10}}});
        break;
    case D::Format2_10_10_10:
        accepted = FillPacked(lanes, w0, num_format, {{{0, 10}, {10, 10}, {20, 10}, {30, 2}}});
        break;
    case D::Format8_8_8_8:
        accepted = FillFields(lanes, w0, num_format, 4, 8, true, false);
        break;
    case D::Format32_32:
        if (integer || num_format == N::Float) {
            lanes[0] = w0;
            lanes[1] = w1;
        } else {
            accepted = false;
        }
        break;
    case D::Format16_16_16_16:
        accepted = FillFields(lanes, both, num_format, 4, 16, false, true);
        break;
    case D::Format32_32_32_32:
        if (integer || num_format == N::Float) {
            // Two clear words cannot hold four 32-bit channels, so the first three lanes share w0
            // and only the last has a word of its own.
            lanes[0] = w0;
            lanes[1] = w0;
            lanes[2] = w0;
            lanes[3] = w1;
        } else {
            accepted = false;
        }
        break;
    case D::Format5_6_5:
        // The small packed formats are decoded as Unorm whatever the number format says. All ones
        // gives 1.0 in each field: 31/31 for the 5-bit ones and 63/63 for the 6-bit one.
        lanes[0] = UnormField(w0, 0, 5);
        lanes[1] = UnormField(w0, 5, 6);
        lanes[2] = UnormField(w0, 11, 5);
        break;
    case D::Format1_5_5_5:
        lanes[0] = UnormField(w0, 0, 5);
        lanes[1] = UnormField(w0, 5, 5);
        lanes[2] = UnormField(w0, 10, 5);
        lanes[3] = FloatBits(w0 >= 0x8000 ? 1.0f : 0.0f);
        break;
    case D::Format5_5_5_1:
        lanes[0] = FloatBits((w0 & 1) != 0 ? 1.0f : 0.0f);
        lanes[1] = UnormField(w0, 1, 5);
        lanes[2] = UnormField(w0, 6, 5);
        lanes[3] = UnormField(w0, 11, 5);
        break;
    case D::Format4_4_4_4:
        for (u32 i = 0; i < 4; ++i) {
            lanes[i] = UnormField(w0, 4 * i, 4);
        }
        break;
    default:
        // `accepted` stays true here, so only this error is logged and the untouched defaults
        // become the clear colour.
        LOG_ERROR(Render_Vulkan, "Unsupported color buffer format: {}", data_format);
        break;
    }
    if (!accepted) {
        LOG_ERROR(Render_Vulkan, "Unsupported number type {} for format {}", num_format,
                  data_format);
        lanes = defaults;
    }

    // The swizzle comes after the fallback, so default lanes are reordered just like decoded ones.
    const Lanes mapped = color_buffer.Swizzle().Apply(lanes);
    vk::ClearValue value{};
    // The colour union overlays four floats with four signed and four unsigned integers, 16 bytes
    // in each case. Copying raw bits fills whichever member the attachment's format makes Vulkan
    // read, with no conversion.
    std::memcpy(static_cast<void*>(&value.color), mapped.data(), sizeof(mapped));
    return value;
}

vk::SampleCountFlagBits RawNumSamples(u32 num_samples) {
    switch (num_samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        // Vulkan's sample count bits have the value of the count they stand for, so the cast is
        // exact for these powers of two. Others, such as 0 or 3, warn and give one sample.
        return static_cast<vk::SampleCountFlagBits>(num_samples);
    default:
        break;
    }
    return NoEquivalent("Sample count", num_samples, vk::SampleCountFlagBits::e1);
}

// Finds the largest supported count that does not exceed the request, by halving. With 8 requested
// and only 1 and 4 supported, 8 fails the mask test, 4 passes and e4 is returned. It does not
// round up.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported_flags) {
    vk::SampleCountFlagBits count = RawNumSamples(num_samples);
    // Single-sample requests and counts RawNumSamples has replaced are returned without looking at
    // the supported mask. Past this point num_samples is a power of two from 2 to 16, which the
    // halving loop relies on.
    if (num_samples < 2 || static_cast<u32>(count) != num_samples) {
        return count;
    }
    u32 samples = num_samples;
    while (!(static_cast<u32>(supported_flags) & samples)) {
        const u32 before = samples;
        samples >>= 1;
        count = RawNumSamples(samples);
        // Having just gone from 2 to 1 there is nothing lower to try, so e1 is returned even if
        // the mask lacks it. Without this exit an empty mask would bring `samples` to 0, which
        // never passes the loop's test, and the loop would not end.
        if (before < 4) {
            break;
        }
    }
    return count;
}

} // namespace Vulkan::LiverpoolToVK
