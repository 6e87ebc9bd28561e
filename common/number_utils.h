// Exact conversions from the GPU's small floats and normalised integers to
// 32-bit floats.
#pragma once

#include "common/types.h"

namespace NumberUtils {

// Unsigned 11-bit float: 5-bit exponent (bias 15), 6-bit mantissa.
float Uf11ToF32(u16 value);
// Unsigned 10-bit float: 5-bit exponent (bias 15), 5-bit mantissa.
float Uf10ToF32(u16 value);
// IEEE 754 binary16, exact for every input including NaN payloads.
float Uf16ToF32(u16 value);

// value / (2^n - 1), as value times the single-precision reciprocal.
float U2ToUnorm(u8 value);
float U4ToUnorm(u8 value);
float U5ToUnorm(u8 value);
float U6ToUnorm(u8 value);
float U8ToUnorm(u8 value);
float U10ToUnorm(u16 value);
float U16ToUnorm(u16 value);

// value / (2^(n-1) - 1), likewise; the most negative code maps below -1.
float S2ToSnorm(s8 value);
float S4ToSnorm(s8 value);
float S5ToSnorm(s8 value);
float S6ToSnorm(s8 value);
float S8ToSnorm(s8 value);
float S10ToSnorm(s16 value);
float S16ToSnorm(s16 value);

} // namespace NumberUtils
