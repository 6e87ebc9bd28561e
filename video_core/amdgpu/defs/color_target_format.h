// One colour target's format as the fragment program writes it, shared by
// the stage runtime information and the graphics pipeline key: a 24-bit word
// (data format bits 0-5, number format 6-9, number conversion 10-12, export
// format 13-16, bits 17-23 zero), the component mapping, a zero byte.
#pragma once

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/defs/number_conversion.h"
#include "video_core/amdgpu/defs/pipeline_state.h"
#include "video_core/amdgpu/defs/pixel_format.h"

namespace Vulkan {

struct ColorTargetFormat {
    std::array<u8, 3> packed{};
    AmdGpu::CompMapping swizzle{};
    u8 zero{};

    u32 Word() const {
        return packed[0] | u32{packed[1]} << 8 | u32{packed[2]} << 16;
    }
    void SetWord(u32 word) {
        packed = {static_cast<u8>(word), static_cast<u8>(word >> 8), static_cast<u8>(word >> 16)};
    }
    AmdGpu::DataFormat DataFormat() const {
        return static_cast<AmdGpu::DataFormat>(Word() & 0x3F);
    }
    AmdGpu::NumberFormat NumberFormat() const {
        return static_cast<AmdGpu::NumberFormat>((Word() >> 6) & 0xF);
    }
    AmdGpu::NumberConversion NumberConversion() const {
        return static_cast<AmdGpu::NumberConversion>((Word() >> 10) & 7);
    }
    u32 ExportFormat() const {
        return (Word() >> 13) & 0xF;
    }
    void Set(AmdGpu::DataFormat data, AmdGpu::NumberFormat number,
             AmdGpu::NumberConversion conversion, u32 export_format) {
        SetWord((static_cast<u32>(data) & 0x3F) | (static_cast<u32>(number) & 0xF) << 6 |
                (static_cast<u32>(conversion) & 7) << 10 | (export_format & 0xF) << 13);
    }
    void SetDataFormat(AmdGpu::DataFormat data) {
        Set(data, NumberFormat(), NumberConversion(), ExportFormat());
    }
    void SetNumberFormat(AmdGpu::NumberFormat number) {
        Set(DataFormat(), number, NumberConversion(), ExportFormat());
    }
    void SetNumberConversion(AmdGpu::NumberConversion conversion) {
        Set(DataFormat(), NumberFormat(), conversion, ExportFormat());
    }
    void SetExportFormat(u32 export_format) {
        Set(DataFormat(), NumberFormat(), NumberConversion(), export_format);
    }
    // The select of output component i (0 red to 3 alpha): 0 zero, 1 one,
    // 4-7 exported component 0-3.
    u8 Select(u32 i) const {
        const std::array<AmdGpu::CompSwizzle, 4> selects{swizzle.r, swizzle.g, swizzle.b,
                                                         swizzle.a};
        return static_cast<u8>(selects[i & 3]);
    }
    // Every output component takes the exported component of its own index.
    static constexpr AmdGpu::CompMapping Identity() {
        using AmdGpu::CompSwizzle;
        return {CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Alpha};
    }
    bool operator==(const ColorTargetFormat&) const = default;
};
static_assert(sizeof(ColorTargetFormat) == 8);

} // namespace Vulkan
