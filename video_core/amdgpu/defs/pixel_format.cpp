/*
 * Turns format numbers into names, component counts and bit sizes, and folds formats into the
 * smaller set that texels are read as. Two tables, built at compile time from the header's macro
 * lists and indexed by the format's value, hold the names and sizes. An empty name marks a
 * reserved value, and IsValid rests on that mark. The size queries go through Info, which rejects
 * out-of-range values but lets reserved ones through with filler sizes.
 */
#include "video_core/amdgpu/defs/pixel_format.h"

#include <array>

#include "common/assert.h"

namespace AmdGpu {

namespace {

constexpr u32 kReservedBits = 0xFFFFFFFF;

struct DataFormatInfo {
    std::string_view name; // "" for a reserved value
    u32 components;
    // One element for plain formats, one 4x4 block for compressed ones.
    u32 bits_per_block;
};

constexpr std::array<DataFormatInfo, kNumDataFormats> BuildDataFormats() {
    std::array<DataFormatInfo, kNumDataFormats> table{};
    // Filling first leaves the gaps (15 and 23-31) with an empty name. FormatInvalid has a row of
    // its own, so value 0 counts as valid.
    table.fill({{}, 0, kReservedBits});
#define TOVI_DATA_FORMAT_ROW(value, name, components, bits)                                        \
    table[value] = {#name, components, bits};
    TOVI_DATA_FORMATS(TOVI_DATA_FORMAT_ROW)
#undef TOVI_DATA_FORMAT_ROW
    return table;
}
constexpr auto kDataFormats = BuildDataFormats();

constexpr std::array<std::string_view, kNumNumberFormats> BuildNumberFormats() {
    std::array<std::string_view, kNumNumberFormats> table{};
#define TOVI_NUMBER_FORMAT_ROW(value, name) table[value] = #name;
    TOVI_NUMBER_FORMATS(TOVI_NUMBER_FORMAT_ROW)
#undef TOVI_NUMBER_FORMAT_ROW
    return table;
}
constexpr auto kNumberFormats = BuildNumberFormats();

const DataFormatInfo& Info(DataFormat format) {
    const u32 value = static_cast<u32>(format);
    ASSERT_MSG(value < kNumDataFormats, "Invalid data format = {}", value);
    return kDataFormats[value];
}

} // namespace

bool IsValid(DataFormat format) {
    const u32 value = static_cast<u32>(format);
    // The range test must come first, since it guards the table index.
    return value < kNumDataFormats && !kDataFormats[value].name.empty();
}

bool IsValid(NumberFormat format) {
    const u32 value = static_cast<u32>(format);
    return value < kNumNumberFormats && !kNumberFormats[value].empty();
}

std::string_view NameOf(DataFormat format) {
    if (!IsValid(format)) {
        UNREACHABLE();
    }
    return kDataFormats[static_cast<u32>(format)].name;
}

std::string_view NameOf(NumberFormat format) {
    if (!IsValid(format)) {
        UNREACHABLE();
    }
    return kNumberFormats[static_cast<u32>(format)];
}

DataFormat RemapDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    default:
        return format;
    }
}

// RemapDataFormat alters none of the data formats tested here, so passing the format from before
// or after that remap gives the same result.
NumberFormat RemapNumberFormat(DataFormat raw, NumberFormat format) {
    switch (format) {
    case NumberFormat::Unorm:
        if (raw == DataFormat::Format32 || raw == DataFormat::Format32_32 ||
            raw == DataFormat::Format32_32_32 || raw == DataFormat::Format32_32_32_32) {
            return NumberFormat::Uint;
        }
        return NumberFormat::Unorm;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        // Only the single 8-bit channel changes; Format8_8 with Float stays Float.
        return raw == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        if (raw == DataFormat::FormatBc4 || raw == DataFormat::FormatBc5 ||
            raw == DataFormat::FormatBc6) {
            return NumberFormat::Unorm;
        }
        return NumberFormat::Srgb;
    default:
        return format;
    }
}

bool IsBlockCompressed(DataFormat format) {
    // Relies on Bc1 to Bc7 having consecutive values.
    return format >= DataFormat::FormatBc1 && format <= DataFormat::FormatBc7;
}

u32 NumComponents(DataFormat format) {
    return Info(format).components;
}

u32 NumBitsPerBlock(DataFormat format) {
    return Info(format).bits_per_block;
}

u32 NumBitsPerElement(DataFormat format) {
    // Bc1 gives 64 / 16 = 4 bits per texel, Bc7 gives 8. A reserved value lies outside the
    // compressed range, so its filler comes back undivided.
    const u32 bits = Info(format).bits_per_block;
    // A block-compressed block holds 4x4 texels.
    return IsBlockCompressed(format) ? bits / 16 : bits;
}

} // namespace AmdGpu
