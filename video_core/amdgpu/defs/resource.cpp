/*
 * Builds buffer, image and sampler descriptors from raw guest words and derives from their bit
 * fields the values that the header's one-line accessors do not give. The FromWords functions copy
 * the words unchecked, so a bad field shows up only when something reads it. Validity is handled
 * at that point: an unusable buffer becomes the null buffer, an unknown tiling combination gives
 * bank swizzle 0, and an anisotropy ratio out of range is fatal. Apart from a log-once flag, no
 * state is kept between calls.
 */
#include "video_core/amdgpu/defs/resource.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"

namespace AmdGpu {

Buffer Buffer::FromWords(std::span<const u32, 4> words) {
    Buffer buffer;
    std::copy(words.begin(), words.end(), buffer.dw.begin());
    return buffer;
}

// dw3 stays 0, so the type bits read as a buffer and the result itself passes IsValid().
Buffer Buffer::Null() {
    Buffer buffer;
    buffer.dw[0] = static_cast<u32>(kNullBaseAddress);
    return buffer;
}

// Only the two type bits decide. An all-zero descriptor therefore counts as valid and comes back
// with base address 0, not the null buffer's 1.
Buffer Buffer::ValidOrNull() const {
    if (IsValid()) {
        return *this;
    }
    LOG_DEBUG(Render, "Encountered invalid buffer sharp");
    return Null();
}

Image Image::FromWords(std::span<const u32, 8> words) {
    Image image;
    std::copy(words.begin(), words.end(), image.dw.begin());
    return image;
}

Image Image::FromShortWords(std::span<const u32, 4> words) {
    Image image;
    std::copy(words.begin(), words.end(), image.dw.begin());
    // The pitch field takes width - 1 (pitch = width); dw5-dw7 stay 0.
    image.dw[4] = ((image.Width() - 1) & 0x3FFF) << 13;
    return image;
}

namespace {

// dw2 stays 0, and since sizes are stored minus one that means 1x1. Selects 4 to 7 pass x to w
// through unchanged, and type 9 sets bit 31, so IsImage() holds.
Image NullImageOf(DataFormat data_format, NumberFormat number_format) {
    Image image;
    image.dw[1] = static_cast<u32>(data_format) << 20 | static_cast<u32>(number_format) << 26;
    image.dw[3] = 4u | 5u << 3 | 6u << 6 | 7u << 9 | static_cast<u32>(ImageType::Color2D) << 28;
    return image;
}

} // namespace

Image Image::Null() {
    return NullImageOf(DataFormat::Format8_8_8_8, NumberFormat::Unorm);
}

Image Image::NullDepth() {
    return NullImageOf(DataFormat::Format32, NumberFormat::Float);
}

std::array<u32, 4> RemapSelectsForFormat(DataFormat format, std::array<u32, 4> sel) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // Only a select of W (7) changes: {4, 4, 4, 7} becomes {4, 4, 4, 4}, while the constants 0
        // and 1 are kept.
        for (u32& s : sel) {
            s = s == 7 ? 4 : s;
        }
        return sel;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // From here on positions move, not values: the identity {4, 5, 6, 7} becomes {6, 5, 4, 7}.
        return {sel[2], sel[1], sel[0], sel[3]};
    case DataFormat::Format10_10_10_2:
        return {sel[3], sel[2], sel[1], sel[0]};
    case DataFormat::Format4_4_4_4:
        return {sel[1], sel[2], sel[3], sel[0]};
    default:
        return sel;
    }
}

std::array<u32, 4> Image::DestinationSwizzle() const {
    return RemapSelectsForFormat(GetDataFormat(), {DstSelX(), DstSelY(), DstSelZ(), DstSelW()});
}

// LastLevel() has two meanings: a value of 3 is four mip levels here, but eight samples and a
// single level on a multisampled type.
u32 Image::NumLevels() const {
    return IsMultisampled() ? 1 : LastLevel() + 1;
}

u32 Image::NumSamples() const {
    return IsMultisampled() ? 1u << LastLevel() : 1;
}

u32 Image::NumLayers() const {
    u32 layers;
    switch (GetType()) {
    case ImageType::Color3D:
        layers = 1;
        break;
    case ImageType::Cube:
        // The field counts whole cubes minus one, so 1 gives 12 layers, which padding below would
        // raise to 16.
        layers = 6 * (DepthField() + 1);
        break;
    default:
        layers = DepthField() + 1;
        break;
    }
    return Pow2Pad() ? std::bit_ceil(layers) : layers;
}

u32 Image::Depth() const {
    return GetType() == ImageType::Color3D ? DepthField() + 1 : 1;
}

u32 Image::BankSwizzle() const {
    if (!AltTileMode()) {
        return 0;
    }
    // The fields come from the guest: a tile mode, data format or sample
    // count the tiling tables do not know gives the fallback swizzle 0
    // (logged once) instead of reaching their fatal checks.
    const TileMode tile_mode = GetTileMode();
    const DataFormat format = GetDataFormat();
    // The size is looked up only for a valid format; 0 marks the others for the fallback below.
    const u32 bits = IsValid(format) ? NumBitsPerElement(format) : 0;
    const u32 samples_log2 = IsMultisampled() ? LastLevel() : 0;
    if (!IsValid(tile_mode) || bits == 0 || bits > 128 || samples_log2 > 4) {
        // One flag serves all images, so later bad descriptors stay silent even if their fields
        // differ. Relaxed order is enough because the flag guards no other data.
        static std::atomic_flag logged = ATOMIC_FLAG_INIT;
        if (!logged.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING(Render,
                        "Image descriptor with tile mode {}, data format {} and {} samples "
                        "has no bank swizzle; using 0",
                        static_cast<u32>(tile_mode), static_cast<u32>(format), 1U << samples_log2);
        }
        return 0;
    }
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    if (!IsMacroTiled(array_mode)) {
        return 0;
    }
    s32 mode = CalculateMacrotileMode(tile_mode, bits, NumSamples());
    // A tile below 64 bytes (under 8 bits per pixel, e.g. BC1 and BC4) has no
    // row of its own: it uses the banks of the smallest tile of its kind (the
    // first PRT row for a PRT array mode).
    mode = std::max(mode, IsPrt(array_mode) ? 8 : 0);
    // The mask needs a power-of-two bank count. With dw0 = 0x50, 8 banks give 5 & 7 = 5 and 4
    // banks give 5 & 3 = 1.
    return (dw[0] >> 4) & (GetAltNumBanks(mode) - 1);
}

Sampler Sampler::FromWords(std::span<const u32, 4> words) {
    Sampler sampler;
    std::copy(words.begin(), words.end(), sampler.dw.begin());
    return sampler;
}

u32 Sampler::MaxAniso() const {
    const u32 ratio = MaxAnisoRatio();
    if (ratio > 4) {
        UNREACHABLE();
    }
    return 1u << ratio;
}

float Sampler::Anisotropy(bool device_supports, float device_max) const {
    // Returning before MaxAniso() keeps a ratio of 5 to 7 from being fatal when anisotropy is not
    // in use.
    if (!device_supports || !IsAnisotropic()) {
        return 0.0f;
    }
    return std::min(static_cast<float>(MaxAniso()), device_max);
}

} // namespace AmdGpu
