// Number conversions: the number formats whose values the shader reads and
// writes as raw 32-bit words and converts to or from floats with a few
// instructions of its own (see shader_recompiler/ir/reinterpret.h).
#pragma once

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/amdgpu/defs/guest_data_refused.h"
#include "video_core/amdgpu/defs/pixel_format.h"

namespace AmdGpu {

enum class NumberConversion : u32 {
    None = 0,
    Uscaled = 1,   // unsigned integers used as floats
    Sscaled = 2,   // signed integers used as floats
    Ubnorm = 3,    // unsigned normalised, mapped to -1 .. 1
    SnormNz8 = 4,  // signed normalised without a zero-centred encoding, 8 bits
    SnormNz16 = 5, // the same, 16 bits
    Unorm32 = 6,   // 32-bit unsigned normalised
    Srgb = 7,      // sRGB-encoded block-compressed float
};

// The conversion a (number format, data format) pair needs. SnormNz exists
// for 8- and 16-bit channels only: a descriptor pairing it with any other
// data format is refused (GuestDataRefused), and the stage reading it is not
// built.
inline NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        switch (data_fmt) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberConversion::Unorm32;
        default:
            return NumberConversion::None;
        }
    case NumberFormat::Uscaled:
        return NumberConversion::Uscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::Sscaled;
    case NumberFormat::SnormNz:
        switch (data_fmt) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::SnormNz8;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::SnormNz16;
        default:
            throw GuestDataRefused(fmt::format(
                "a descriptor has number format SnormNz with data format {}, which it is not "
                "defined for",
                static_cast<u32>(data_fmt)));
        }
    case NumberFormat::Srgb:
        return data_fmt == DataFormat::FormatBc6 ? NumberConversion::Srgb : NumberConversion::None;
    case NumberFormat::Ubnorm:
        return NumberConversion::Ubnorm;
    default:
        return NumberConversion::None;
    }
}

} // namespace AmdGpu
