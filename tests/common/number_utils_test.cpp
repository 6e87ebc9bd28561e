// Small-float and normalised conversions against reference tables written by
// gen_float_reference.py (Python's own binary16 and binary32 conversions).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <vector>

#include "common/number_utils.h"

namespace {

// Reads the table as 32-bit words in the machine's byte order. A file that can't be opened gives
// an empty vector rather than an error, so the tests check the size before they index.
std::vector<u32> LoadReference() {
    std::ifstream file{TOVI_FLOAT_REFERENCE, std::ios::binary};
    std::vector<u32> words;
    u32 word;
    // A read that gets fewer than four bytes fails the stream, so an incomplete word at the end is
    // dropped.
    while (file.read(reinterpret_cast<char*>(&word), sizeof(word))) {
        words.push_back(word);
    }
    return words;
}

// Comparing bits tells 0.0 from -0.0 and lets equal NaNs match, neither of which a float
// comparison does.
u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// Loads the table once for the whole suite and shares it between the tests, which only read it. It
// holds 65,536 half-float results, then the unorm results of all widths, then the snorm results:
// 65,536 + 2 * 66,932 = 199,400 words.
class NumberUtilsReference : public testing::Test {
protected:
    static void SetUpTestSuite() {
        reference = new std::vector<u32>(LoadReference());
    }
    static void TearDownTestSuite() {
        delete reference;
    }
    static inline std::vector<u32>* reference = nullptr;
};

TEST_F(NumberUtilsReference, HalfFloatMatchesEveryCode) {
    // An assertion rather than an expectation, as the loop below indexes the first 65,536 words
    // without further checks.
    ASSERT_GE(reference->size(), 65536u);
    int mismatches = 0;
    for (u32 code = 0; code < 65536; ++code) {
        const u32 got = Bits(NumberUtils::Uf16ToF32(static_cast<u16>(code)));
        // All five exponent bits set with a non-zero mantissa: 0x7C00 is infinity, 0x7C01 already
        // a NaN. For 0xFE01 the expected bits are 0x80000000 | 0x7F800000 | (0x201 << 13) =
        // 0xFFC02000.
        const bool is_nan = (code & 0x7C00) == 0x7C00 && (code & 0x3FF) != 0;
        if (is_nan) {
            // Python drops NaN payloads; the conversion keeps sign and payload.
            const u32 expected = ((code & 0x8000u) << 16) | 0x7F800000u | ((code & 0x3FFu) << 13);
            if (got != expected) {
                ++mismatches;
            }
            continue;
        }
        // The increment runs only on a mismatch, so the final count is complete while at most nine
        // codes are printed.
        if (got != (*reference)[code] && ++mismatches < 10) {
            ADD_FAILURE() << std::hex << "code 0x" << code << ": got 0x" << got << ", want 0x"
                          << (*reference)[code];
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(NumberUtilsReference, NormalisedIntegersMatchEveryCode) {
    using UnormFn = float (*)(u32);
    using SnormFn = float (*)(s32);
    // Gives conversions with different argument types one signature, so that one loop can drive
    // them all. The lambdas capture nothing and therefore convert to plain function pointers.
    struct Width {
        int bits;
        UnormFn unorm;
        SnormFn snorm;
    };
    const Width widths[] = {
        {2, [](u32 v) { return NumberUtils::U2ToUnorm(static_cast<u8>(v)); },
         [](s32 v) { return NumberUtils::S2ToSnorm(static_cast<s8>(v)); }},
        {4, [](u32 v) { return NumberUtils::U4ToUnorm(static_cast<u8>(v)); },
         [](s32 v) { return NumberUtils::S4ToSnorm(static_cast<s8>(v)); }},
        {5, [](u32 v) { return NumberUtils::U5ToUnorm(static_cast<u8>(v)); },
         [](s32 v) { return NumberUtils::S5ToSnorm(static_cast<s8>(v)); }},
        {6, [](u32 v) { return NumberUtils::U6ToUnorm(static_cast<u8>(v)); },
         [](s32 v) { return NumberUtils::S6ToSnorm(static_cast<s8>(v)); }},
        {8, [](u32 v) { return NumberUtils::U8ToUnorm(static_cast<u8>(v)); },
         [](s32 v) { return NumberUtils::S8ToSnorm(static_cast<s8>(v)); }},
        {10, [](u32 v) { return NumberUtils::U10ToUnorm(static_cast<u16>(v)); },
         [](s32 v) { return NumberUtils::S10ToSnorm(static_cast<s16>(v)); }},
        {16, [](u32 v) { return NumberUtils::U16ToUnorm(static_cast<u16>(v)); },
         [](s32 v) { return NumberUtils::S16ToSnorm(static_cast<s16>(v)); }},
    };
    // Starts behind the half-float results and is never reset: it runs on through both loops, so
    // the order of the widths must match the order in the table.
    std::size_t offset = 65536;
    for (const Width& width : widths) {
        SCOPED_TRACE(width.bits);
        for (u32 code = 0; code < (1u << width.bits); ++code, ++offset) {
            ASSERT_LT(offset, reference->size());
            ASSERT_EQ(Bits(width.unorm(code)), (*reference)[offset]) << "unorm code " << code;
        }
    }
    for (const Width& width : widths) {
        SCOPED_TRACE(width.bits);
        // Signed codes run in numeric order, for 8 bits from -128 to 127, so the table starts each
        // width with its most negative code and not with zero.
        const s32 half = 1 << (width.bits - 1);
        for (s32 code = -half; code < half; ++code, ++offset) {
            ASSERT_LT(offset, reference->size());
            ASSERT_EQ(Bits(width.snorm(code)), (*reference)[offset]) << "snorm code " << code;
        }
    }
    // Every word must have been used; a table with extra entries fails here.
    EXPECT_EQ(offset, reference->size());
}

// The divisor is 127 for both signs and nothing is clamped, so -128 gives about -1.0079.
TEST(NumberUtils, SnormMostNegativeCodeFallsBelowMinusOne) {
    EXPECT_FLOAT_EQ(NumberUtils::S8ToSnorm(-128), -128.0f / 127.0f);
    EXPECT_LT(NumberUtils::S8ToSnorm(-128), -1.0f);
    EXPECT_EQ(NumberUtils::S8ToSnorm(127), 1.0f);
}

// Small unsigned floats: (code, expected value), plus the special codes.
TEST(NumberUtils, SmallFloats) {
    struct Case {
        float (*convert)(u16);
        u16 code;
        float expected;
    };
    // The exponent bias is 15, with 6 mantissa bits in the 11-bit form and 5 in the 10-bit form.
    // The smallest denormals are thus 2^-14 / 64 = 2^-20 and 2^-14 / 32 = 2^-19, and (16 << 5) |
    // 16 is 2 * (1 + 16/32) = 3.
    const Case cases[] = {
        {NumberUtils::Uf11ToF32, 0x000, 0.0f},
        {NumberUtils::Uf11ToF32, 0x001, std::ldexp(1.0f, -20)},
        {NumberUtils::Uf11ToF32, 0x03F, 63 * std::ldexp(1.0f, -20)},
        {NumberUtils::Uf11ToF32, 15 << 6, 1.0f},
        {NumberUtils::Uf11ToF32, (15 << 6) | 32, 1.5f},
        {NumberUtils::Uf11ToF32, (30 << 6) | 63, (1.0f + 63.0f / 64.0f) * 32768.0f},
        {NumberUtils::Uf10ToF32, 0x001, std::ldexp(1.0f, -19)},
        {NumberUtils::Uf10ToF32, 15 << 5, 1.0f},
        {NumberUtils::Uf10ToF32, (16 << 5) | 16, 3.0f},
        {NumberUtils::Uf10ToF32, (1 << 5), std::ldexp(1.0f, -14)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.convert(c.code), c.expected) << std::hex << c.code;
    }
    EXPECT_EQ(Bits(NumberUtils::Uf11ToF32(0x7C0)), 0x7F800000u);
    EXPECT_TRUE(std::isinf(NumberUtils::Uf11ToF32(0x7C0)));
    // The mantissa bit lands unshifted in the lowest bit of the result, unlike the half-float
    // NaNs, whose payload moves up by 13.
    EXPECT_EQ(Bits(NumberUtils::Uf11ToF32(0x7C1)), 0x7F800001u);
    EXPECT_TRUE(std::isnan(NumberUtils::Uf11ToF32(0x7C1)));
    EXPECT_EQ(Bits(NumberUtils::Uf10ToF32(0x3E0)), 0x7F800000u);
}

} // namespace
