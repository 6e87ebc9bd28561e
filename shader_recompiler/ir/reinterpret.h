// Number conversions in IR: brings raw 32-bit values of the formats the
// typed loads, stores and exports cannot express into the float domain and
// back. Every function takes and returns an F32; integer results travel as
// the F32 whose bits are the integer. `None` emits nothing.
#pragma once

#include <bit>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/defs/number_conversion.h"

namespace Shader::IR {

// Emits both arms of the curve, a power for high input and a line for low, and lets Select pick by
// x, so no control flow is needed. The comparison is strict: x equal to the threshold takes the
// line.
inline F32 ConvertSrgbToLinear(IREmitter& ir, const F32& x) {
    const auto imm = [&](u32 bits) { return ir.Imm32(std::bit_cast<f32>(bits)); };
    const F32 shifted{ir.FPMul(ir.FPAdd(x, imm(0x3D6147AEu)), imm(0x3F72A76Fu))};
    const F32 high{ir.FPPow(shifted, imm(0x4019999Au))};
    const F32 low{ir.FPMul(x, imm(0x3D9E8391u))};
    return F32{ir.Select(ir.FPGreaterThan(x, imm(0x3D25AEE6u)), high, low)};
}

inline F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                                     AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    // Called only in the cases that read the input as an integer, so the others emit no unused
    // BitCast.
    const auto bits = [&] { return ir.BitCast<U32>(value); };
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::Uscaled:
        return F32{ir.ConvertUToF(32, 32, bits())};
    case NumberConversion::Sscaled:
        return F32{ir.ConvertSToF(32, 32, bits())};
    case NumberConversion::Ubnorm:
        // Maps 0..1 onto -1..1: 0.75 gives 0.75 * 2 - 1 = 0.5.
        return F32{ir.FPSub(ir.FPMul(value, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case NumberConversion::SnormNz8:
    case NumberConversion::SnormNz16: {
        const f32 max = conversion == NumberConversion::SnormNz8 ? 255.0f : 65535.0f;
        // Computes (2n + 1) / max for the signed integer n, so no integer reads as zero. With max
        // 255, n = 127 gives 255/255 = 1, n = -128 gives -1 and n = 0 gives 1/255. n must arrive
        // sign-extended to 32 bits.
        const U32 odd{ir.IAdd(ir.IMul(bits(), ir.Imm32(2u)), ir.Imm32(1u))};
        return F32{ir.FPDiv(ir.ConvertSToF(32, 32, odd), ir.Imm32(max))};
    }
    case NumberConversion::Unorm32:
        // The f32 nearest to 2^32 - 1 is 2^32 itself, hence the divisor. 0x80000000 gives 0.5.
        return F32{ir.FPDiv(ir.ConvertUToF(32, 32, bits()), ir.Imm32(4294967296.0f))};
    case NumberConversion::Srgb:
        return ConvertSrgbToLinear(ir, value);
    }
    UNREACHABLE();
}

inline F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                                      AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::Uscaled:
        return ir.BitCast<F32>(ir.ConvertFToU(32, value));
    case NumberConversion::Sscaled:
        return ir.BitCast<F32>(ir.ConvertFToS(32, value));
    case NumberConversion::Ubnorm:
        return F32{ir.FPDiv(ir.FPAdd(value, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    case NumberConversion::SnormNz8:
    case NumberConversion::SnormNz16: {
        const f32 max = conversion == NumberConversion::SnormNz8 ? 255.0f : 65535.0f;
        const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
        // Inverts the read formula as (v * max - 1) / 2. With max 255, 1.0 gives 127 and -1.0
        // gives -128; the clamp keeps larger input within those ends.
        const F32 scaled{ir.FPSub(ir.FPMul(clamped, ir.Imm32(max)), ir.Imm32(1.0f))};
        return ir.BitCast<F32>(ir.ConvertFToS(32, ir.FPDiv(scaled, ir.Imm32(2.0f))));
    }
    case NumberConversion::Unorm32: {
        // 1.0 scales to 2^32, one past the range of the conversion: the top
        // of the range is written as 0xFFFFFFFF instead.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const U32 scaled{ir.ConvertFToU(32, ir.FPMul(clamped, ir.Imm32(4294967296.0f)))};
        // Only 1.0 needs the replacement: the largest f32 below it, 1 - 2^-24, scales to
        // 0xFFFFFF00, which still fits.
        const U1 top{ir.FPGreaterThanEqual(clamped, ir.Imm32(1.0f))};
        return ir.BitCast<F32>(U32{ir.Select(top, ir.Imm32(0xFFFFFFFFu), scaled)});
    }
    case NumberConversion::Srgb:
        // There is no sRGB conversion on the write side: this case ends in the UNREACHABLE, so
        // callers must not pass it.
        break;
    }
    UNREACHABLE();
}

inline Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                           AmdGpu::NumberConversion conversion) {
    if (conversion == AmdGpu::NumberConversion::None) {
        return value;
    }
    const auto component = [&](size_t i) {
        return ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, i)}, conversion);
    };
    // Named locals fix the order of the emitted instructions; C++ leaves the evaluation order of
    // call arguments open.
    const F32 x = component(0);
    const F32 y = component(1);
    const F32 z = component(2);
    const F32 w = component(3);
    return ir.CompositeConstruct(x, y, z, w);
}

} // namespace Shader::IR
