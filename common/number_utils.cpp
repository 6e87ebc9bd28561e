/*
 * Expands packed GPU number formats into 32-bit floats. Half floats take an integer path, where
 * sign and exponent select table entries and one addition of two table words yields the bits of
 * the result. The unsigned 10- and 11-bit floats are computed arithmetically through one shared
 * helper, and normalised integers by a single multiply. The tables are built at compile time.
 */
#include "common/number_utils.h"

#include <array>
#include <bit>
#include <cmath>

namespace NumberUtils {

namespace {

// binary16 -> binary32 by table lookup: bits = mantissa[offset[h >> 10] +
// (h & 0x3FF)] + exponent[h >> 10].
constexpr u32 ConvertDenormalMantissa(u32 i) {
    u32 m = i << 13;
    u32 e = 0;
    // Shifts the leading one up to bit 23 and lowers the exponent once per step; i must not be 0,
    // or the loop never ends. For i = 1, ten shifts take the exponent field from 113 to 103, which
    // is 2^-24.
    while ((m & 0x00800000u) == 0) {
        e -= 0x00800000u;
        m <<= 1;
    }
    m &= ~0x00800000u;
    e += 0x38800000u;
    return m | e;
}

constexpr auto kMantissaTable = [] {
    std::array<u32, 2048> table{};
    table[0] = 0;
    for (u32 i = 1; i < 1024; ++i) {
        table[i] = ConvertDenormalMantissa(i);
    }
    for (u32 i = 1024; i < 2048; ++i) {
        // 0x38000000 is 112 << 23, the difference between the biases 127 and 15: for 0x3C00 the
        // exponent table adds 0x07800000, giving 0x3F800000, or 1.0.
        table[i] = 0x38000000u + ((i - 1024) << 13);
    }
    return table;
}();

constexpr auto kExponentTable = [] {
    std::array<u32, 64> table{};
    for (u32 i = 1; i < 31; ++i) {
        table[i] = i << 23;
    }
    // 31 << 23 would yield a finite number; this entry plus 0x38000000 makes 0x7F800000, infinity,
    // and nonzero mantissa bits turn that into a NaN.
    table[31] = 0x47800000u;
    table[32] = 0x80000000u;
    for (u32 i = 33; i < 63; ++i) {
        table[i] = 0x80000000u + ((i - 32) << 23);
    }
    table[63] = 0xC7800000u;
    return table;
}();

constexpr auto kOffsetTable = [] {
    std::array<u16, 64> table{};
    for (u32 i = 0; i < 64; ++i) {
        // Entries 0 and 32 are the zero exponent of either sign, whose mantissas need the
        // subnormal half of the table.
        table[i] = (i == 0 || i == 32) ? 0 : 1024;
    }
    return table;
}();

float SmallFloat(u32 exponent, u32 mantissa, u32 mantissa_bits) {
    if (exponent == 31) {
        return std::bit_cast<float>(0x7F800000u | mantissa);
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return 0.0f;
        }
        // mantissa x 2^(-14 - mantissa_bits)
        return std::ldexp(static_cast<float>(mantissa), -14 - static_cast<int>(mantissa_bits));
    }
    const float fraction =
        1.0f + static_cast<float>(mantissa) / static_cast<float>(1u << mantissa_bits);
    return std::ldexp(fraction, static_cast<int>(exponent) - 15);
}

} // namespace

float Uf11ToF32(u16 value) {
    // 0x3E0 splits into exponent 15 and mantissa 32, which gives 1 + 32/64 = 1.5.
    return SmallFloat((value >> 6) & 0x1F, value & 0x3F, 6);
}

float Uf10ToF32(u16 value) {
    return SmallFloat((value >> 5) & 0x1F, value & 0x1F, 5);
}

float Uf16ToF32(u16 value) {
    const u32 high = value >> 10;
    return std::bit_cast<float>(kMantissaTable[kOffsetTable[high] + (value & 0x3FF)] +
                                kExponentTable[high]);
}

// The reciprocals are rounded to single precision before the multiply.
float U2ToUnorm(u8 value) {
    return value * (1.0f / 3.0f);
}
float U4ToUnorm(u8 value) {
    return value * (1.0f / 15.0f);
}
float U5ToUnorm(u8 value) {
    return value * (1.0f / 31.0f);
}
float U6ToUnorm(u8 value) {
    return value * (1.0f / 63.0f);
}
float U8ToUnorm(u8 value) {
    return value * (1.0f / 255.0f);
}
float U10ToUnorm(u16 value) {
    return value * (1.0f / 1023.0f);
}
float U16ToUnorm(u16 value) {
    return value * (1.0f / 65535.0f);
}

float S2ToSnorm(s8 value) {
    return value * 1.0f;
}
// Expects a value that is already sign-extended: the 4-bit code 0xF must arrive as -1, since 15
// would give more than 2.
float S4ToSnorm(s8 value) {
    return value * (1.0f / 7.0f);
}
float S5ToSnorm(s8 value) {
    return value * (1.0f / 15.0f);
}
float S6ToSnorm(s8 value) {
    return value * (1.0f / 31.0f);
}
float S8ToSnorm(s8 value) {
    return value * (1.0f / 127.0f);
}
float S10ToSnorm(s16 value) {
    return value * (1.0f / 511.0f);
}
float S16ToSnorm(s16 value) {
    return value * (1.0f / 32767.0f);
}

} // namespace NumberUtils
