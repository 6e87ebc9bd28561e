// Data and number formats of descriptors, colour targets and vertex fetches,
// with the queries that size and split their elements.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

// value, name, components, bits per block. Values 15 and 23-31 are reserved.
// Block-compressed formats (35-41) hold 4x4 texels per block.
#define TOVI_DATA_FORMATS(X)                                                                       \
    X(0, FormatInvalid, 0, 0)                                                                      \
    X(1, Format8, 1, 8)                                                                            \
    X(2, Format16, 1, 16)                                                                          \
    X(3, Format8_8, 2, 16)                                                                         \
    X(4, Format32, 1, 32)                                                                          \
    X(5, Format16_16, 2, 32)                                                                       \
    X(6, Format10_11_11, 3, 32)                                                                    \
    X(7, Format11_11_10, 3, 32)                                                                    \
    X(8, Format10_10_10_2, 4, 32)                                                                  \
    X(9, Format2_10_10_10, 4, 32)                                                                  \
    X(10, Format8_8_8_8, 4, 32)                                                                    \
    X(11, Format32_32, 2, 64)                                                                      \
    X(12, Format16_16_16_16, 4, 64)                                                                \
    X(13, Format32_32_32, 3, 96)                                                                   \
    X(14, Format32_32_32_32, 4, 128)                                                               \
    X(16, Format5_6_5, 3, 16)                                                                      \
    X(17, Format1_5_5_5, 4, 16)                                                                    \
    X(18, Format5_5_5_1, 4, 16)                                                                    \
    X(19, Format4_4_4_4, 4, 16)                                                                    \
    X(20, Format8_24, 2, 32)                                                                       \
    X(21, Format24_8, 2, 32)                                                                       \
    X(22, FormatX24_8_32, 2, 64)                                                                   \
    X(32, FormatGB_GR, 3, 16)                                                                      \
    X(33, FormatBG_RG, 3, 16)                                                                      \
    X(34, Format5_9_9_9, 4, 32)                                                                    \
    X(35, FormatBc1, 4, 64)                                                                        \
    X(36, FormatBc2, 4, 128)                                                                       \
    X(37, FormatBc3, 4, 128)                                                                       \
    X(38, FormatBc4, 1, 64)                                                                        \
    X(39, FormatBc5, 2, 128)                                                                       \
    X(40, FormatBc6, 3, 128)                                                                       \
    X(41, FormatBc7, 4, 128)

// value, name. Value 8 is reserved.
#define TOVI_NUMBER_FORMATS(X)                                                                     \
    X(0, Unorm)                                                                                    \
    X(1, Snorm)                                                                                    \
    X(2, Uscaled)                                                                                  \
    X(3, Sscaled)                                                                                  \
    X(4, Uint)                                                                                     \
    X(5, Sint)                                                                                     \
    X(6, SnormNz)                                                                                  \
    X(7, Float)                                                                                    \
    X(9, Srgb)                                                                                     \
    X(10, Ubnorm)                                                                                  \
    X(11, UbnormNz)                                                                                \
    X(12, Ubint)                                                                                   \
    X(13, Unscaled)

enum class DataFormat : u32 {
#define TOVI_DATA_FORMAT_ENUM(value, name, components, bits) name = value,
    TOVI_DATA_FORMATS(TOVI_DATA_FORMAT_ENUM)
#undef TOVI_DATA_FORMAT_ENUM
};

enum class NumberFormat : u32 {
#define TOVI_NUMBER_FORMAT_ENUM(value, name) name = value,
    TOVI_NUMBER_FORMATS(TOVI_NUMBER_FORMAT_ENUM)
#undef TOVI_NUMBER_FORMAT_ENUM
};

// First value past the data formats.
inline constexpr u32 kNumDataFormats = 42;
inline constexpr u32 kNumNumberFormats = 14;

// Names as printed ("Format8_8_8_8", "Srgb"). A reserved or out-of-range
// value is fatal.
std::string_view NameOf(DataFormat format);
std::string_view NameOf(NumberFormat format);

// True when the value names a format (not reserved, in range).
bool IsValid(DataFormat format);
bool IsValid(NumberFormat format);

// Table columns. Reserved values give 0 components and 0xFFFFFFFF bits;
// values from 42 up are fatal ("Invalid data format = {}").
u32 NumComponents(DataFormat format);
u32 NumBitsPerBlock(DataFormat format);
u32 NumBitsPerElement(DataFormat format);

bool IsBlockCompressed(DataFormat format);

// The formats an image descriptor's texels are read as: the packed data
// formats by their one name (11_11_10 as 10_11_11, 5_5_5_1 as 1_5_5_5,
// 10_10_10_2 as 2_10_10_10), and the number format after the remaps of the
// raw data format (Unorm 32-bit channels as Uint, Float 8-bit as Uint,
// block-compressed Srgb 4-6 as Unorm, scaled and non-zero formats as
// integers, Ubnorm as Unorm).
DataFormat RemapDataFormat(DataFormat format);
NumberFormat RemapNumberFormat(DataFormat raw, NumberFormat format);

} // namespace AmdGpu

// "{}" prints a format by its name; a value without a name (it may come from
// a guest descriptor) prints as its number rather than ending the process.
template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::DataFormat format, FormatContext& ctx) const {
        if (!AmdGpu::IsValid(format)) {
            return fmt::format_to(ctx.out(), "{}", static_cast<u32>(format));
        }
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(format), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::NumberFormat format, FormatContext& ctx) const {
        if (!AmdGpu::IsValid(format)) {
            return fmt::format_to(ctx.out(), "{}", static_cast<u32>(format));
        }
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(format), ctx);
    }
};
