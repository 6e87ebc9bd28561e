// The translator's families end to end on lavapipe, one table of cases per
// family: each case is one or a few GCN instructions with the CPU reference
// of what they compute, run side by side in one program (case k writes slot
// k of every thread's output record).
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compute_runner.h"
#include "e2e_programs.h"
#include "gcn_compute.h"

namespace {

using spirv_testing::GcnCompute;
using spirv_testing::programs::kPrologue;

using spirv_testing::F;
using spirv_testing::Threads;
// Output slots of one thread (or one group) per table.
constexpr u32 kFamilySlots = 32;

// Goes the opposite way to F: the bits stay as they are and only the type changes, so a register
// word can feed the floating-point reference formulas without a numeric conversion.
f32 AsF(u32 bits) {
    return std::bit_cast<f32>(bits);
}

// Reads the same 32 bits as two's complement. A right shift of the result copies the sign bit
// down, which is what the references for the arithmetic shifts and sign extensions rely on.
s32 S(u32 bits) {
    return static_cast<s32>(bits);
}

// GoogleTest builds a new fixture for each TEST_F, so buffers added to gcn and a changed
// shared_memory_size never carry over from one test to the next.
class SpirvFamilies : public ::testing::Test {
protected:
    void SetUp() override {
        gcn.profile = spirv_testing::DeviceProfile();
    }
    GcnCompute gcn;
};

// ---- Vector ALU ------------------------------------------------------------------------------

// Writes v6 from v3 (a), v4 (b) and v5 (c).
struct VectorCase {
    // May hold several instructions separated by newlines. Because the cases share one program, a
    // snippet must leave v3 to v5, the record offset in v7 and the descriptors in s0 to s15 alone,
    // or the cases after it go wrong. The snippets here use v8 to v10, s20, s21 and VCC as
    // scratch.
    const char* gcn;
    // Receives the raw bits of this thread's a, b and c, also where the instruction reads fewer
    // operands, and returns the raw bits expected in v6.
    std::function<u32(u32, u32, u32)> reference;
};

// Runs the cases over per-thread inputs and compares every slot.
void RunVectorCases(GcnCompute& gcn, const std::vector<VectorCase>& cases,
                    const std::vector<u32>& a, const std::vector<u32>& b, const std::vector<u32>& c,
                    bool& skipped) {
    // One record is 32 words, and the shader's shift by 7 makes it 128 bytes. A 33rd case would
    // store into the next thread's record. The ASSERT macros return only from this helper, so the
    // calling test goes on after a failure here.
    ASSERT_LE(cases.size(), kFamilySlots);
    // The first argument is the scalar register where the shader finds the descriptor: 0 for
    // s[0:3], 4 for s[4:7], 8 for s[8:11] and 12 for s[12:15]. It has to agree with the registers
    // named in the program text, whatever the order of these calls.
    gcn.AddBuffer(0, a);
    gcn.AddBuffer(4, b);
    gcn.AddBuffer(12, c);
    // The pattern fills the slots so that a store that never happens shows up as 0xCDCDCDCD
    // instead of passing for a correct zero.
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * kFamilySlots, 0xCDCDCDCDU));
    std::string source = std::string{kPrologue} + R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
buffer_load_dword v4, v2, s[4:7], 0 offen
buffer_load_dword v5, v2, s[12:15], 0 offen
s_waitcnt vmcnt(0)
v_lshlrev_b32 v7, 7, v1
)";
    // Case k goes to byte v1 * 128 + k * 4. For thread 2 and case 5 that is 256 + 20 = 276, or
    // word 69, which is the i * kFamilySlots + k = 2 * 32 + 5 read back below. Storing right after
    // each snippet lets the next one reuse v6.
    for (size_t k = 0; k < cases.size(); ++k) {
        source += fmt::format("{}\nbuffer_store_dword v6, v7, s[8:11], 0 offen offset:{}\n",
                              cases[k].gcn, k * 4);
    }
    source += "s_endpgm\n";
    const auto outcome = gcn.Run(source);
    // Nothing ran, so there is no output to compare. The flag hands the decision to the test body,
    // because GTEST_SKIP leaves only the function it is written in.
    if (!outcome.assembled || outcome.skipped) {
        skipped = true;
        return;
    }
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    for (u32 i = 0; i < Threads; ++i) {
        for (size_t k = 0; k < cases.size(); ++k) {
            // The comparison is on bits, also for the float cases, so +0 and -0 count as different
            // and a NaN would have to match in its payload too.
            EXPECT_EQ(gcn.Output(out)[i * kFamilySlots + k], cases[k].reference(a[i], b[i], c[i]))
                << cases[k].gcn << " of " << std::hex << a[i] << ", " << b[i] << ", " << c[i];
        }
    }
}

// A xorshift generator: the same seed gives the same words in each run. The seed must not be 0,
// because the three steps map 0 to 0. The edges sit at fixed indices, so when several operands
// come from here, threads 0 to 3 see an edge paired with itself, such as 0 with 0 and 0x80000000
// with 0x80000000.
std::vector<u32> Mixed(u32 seed) {
    std::vector<u32> words(Threads);
    u32 x = seed;
    for (u32 i = 0; i < Threads; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        words[i] = x;
    }
    // A few edges among the random words.
    words[0] = 0;
    words[1] = 0xFFFFFFFFU;
    words[2] = 0x80000000U;
    words[3] = 0x7FFFFFFFU;
    return words;
}

TEST_F(SpirvFamilies, VectorIntegerOperations) {
    const auto u24 = [](u32 x) { return x & 0xFFFFFF; };
    // Shifting left by 8 drops the top byte and puts bit 23 into the sign position, and the shift
    // back extends it: 0x00FFFFFF becomes 0xFFFFFF00 and then -1. The s64 result matters for the
    // multiplications, since two 24-bit factors can give a product of up to 2^46.
    const auto s24 = [](u32 x) { return static_cast<s64>(S(x << 8) >> 8); };
    const std::vector<VectorCase> cases{
        {"v_bfi_b32 v6, v3, v4, v5", [](u32 a, u32 b, u32 c) { return (a & b) | (~a & c); }},
        {"v_alignbit_b32 v6, v3, v4, v5",
         [](u32 a, u32 b, u32 c) { return static_cast<u32>(((u64{a} << 32) | b) >> (c & 31)); }},
        {"v_alignbyte_b32 v6, v3, v4, v5",
         [](u32 a, u32 b, u32 c) {
             // Only the low two bits of c count, so the shift is 0, 8, 16 or 24 bits over the pair
             // with a as its high word. With a = 0x11223344, b = 0x55667788 and c = 1 the result
             // is 0x44556677.
             return static_cast<u32>(((u64{a} << 32) | b) >> (8 * (c & 3)));
         }},
        {"v_bfm_b32 v6, v3, v4",
         [](u32 a, u32 b, u32) { return ((1U << (a & 31)) - 1) << (b & 31); }},
        {"v_bfrev_b32 v6, v3",
         [](u32 a, u32, u32) {
             u32 r = 0;
             for (u32 i = 0; i < 32; ++i) {
                 r |= ((a >> i) & 1) << (31 - i);
             }
             return r;
         }},
        {"v_ffbl_b32 v6, v3",
         [](u32 a, u32, u32) {
             // countr_zero would return 32 for a zero input, while the instruction reports -1 when
             // it finds no set bit.
             return a == 0 ? 0xFFFFFFFFU : static_cast<u32>(std::countr_zero(a));
         }},
        {"v_ffbh_i32 v6, v3",
         [](u32 a, u32, u32) {
             // In these two words no bit differs from the sign bit, so there is no position to
             // report and the result is -1.
             if (a == 0 || a == 0xFFFFFFFFU) {
                 return 0xFFFFFFFFU;
             }
             // Inverting a negative input turns its leading ones into leading zeros, so one count
             // serves both signs: 0xFFFFFFF0 becomes 0x0000000F, which gives 28.
             return static_cast<u32>(std::countl_zero(S(a) < 0 ? ~a : a));
         }},
        {"v_mul_i32_i24 v6, v3, v4",
         [&](u32 a, u32 b, u32) { return static_cast<u32>(s24(a) * s24(b)); }},
        {"v_mul_hi_u32_u24 v6, v3, v4",
         [&](u32 a, u32 b, u32) { return static_cast<u32>((u64{u24(a)} * u24(b)) >> 32); }},
        {"v_mul_hi_i32_i24 v6, v3, v4",
         [&](u32 a, u32 b, u32) { return static_cast<u32>((s24(a) * s24(b)) >> 32); }},
        {"v_mad_i32_i24 v6, v3, v4, v5",
         [&](u32 a, u32 b, u32 c) { return static_cast<u32>(s24(a) * s24(b) + S(c)); }},
        {"v_med3_i32 v6, v3, v4, v5",
         [](u32 a, u32 b, u32 c) {
             // The median without sorting: the larger of min(a, b) and min(max(a, b), c). For 5,
             // 1, 3 that is max(1, min(5, 3)) = 3.
             return static_cast<u32>(
                 std::max(std::min(S(a), S(b)), std::min(std::max(S(a), S(b)), S(c))));
         }},
        {"v_med3_u32 v6, v3, v4, v5",
         [](u32 a, u32 b, u32 c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }},
        {"v_min3_i32 v6, v3, v4, v5",
         [](u32 a, u32 b, u32 c) {
             return static_cast<u32>(std::min({S(a), S(b), S(c)}));
         }},
        {"v_max3_u32 v6, v3, v4, v5",
         [](u32 a, u32 b, u32 c) {
             return std::max({a, b, c});
         }},
        {"v_sad_u32 v6, v3, v4, v5",
         [](u32 a, u32 b, u32 c) { return (a > b ? a - b : b - a) + c; }},
        {"v_lshr_b32 v6, v3, v4", [](u32 a, u32 b, u32) { return a >> (b & 31); }},
        {"v_ashr_i32 v6, v3, v4",
         [](u32 a, u32 b, u32) { return static_cast<u32>(S(a) >> (b & 31)); }},
        {"v_not_b32 v6, v3", [](u32 a, u32, u32) { return ~a; }},
        {"v_or_b32 v6, v3, v4", [](u32 a, u32 b, u32) { return a | b; }},
        {"v_and_b32 v6, v3, v4", [](u32 a, u32 b, u32) { return a & b; }},
        {"v_subrev_i32 v6, vcc, v3, v4", [](u32 a, u32 b, u32) { return b - a; }},
        // A 64-bit add through the carry in VCC: the high word of a:b + c:c.
        {"v_add_i32 v8, vcc, v4, v5\nv_addc_u32 v6, vcc, v3, v5, vcc",
         [](u32 a, u32 b, u32 c) {
             // Only the high word is compared, so a lost carry appears as an error of one. With a
             // = 0, b = 0xFFFFFFFF and c = 1 the low words wrap to 0 and the high word is 0 + 1 +
             // 1 = 2. The low sum in v8 is not checked.
             return static_cast<u32>((((u64{a} << 32) | b) + ((u64{c} << 32) | c)) >> 32);
         }},
        {"v_sub_i32 v8, vcc, v4, v5\nv_subb_u32 v6, vcc, v3, v5, vcc",
         [](u32 a, u32 b, u32 c) {
             // The borrow of the low words has to reach the high subtraction: with a = 5, b = 0
             // and c = 1, 0 - 1 borrows and the high word is 5 - 1 - 1 = 3.
             return static_cast<u32>((((u64{a} << 32) | b) - ((u64{c} << 32) | c)) >> 32);
         }},
        {"v_mul_lo_i32 v6, v3, v4", [](u32 a, u32 b, u32) { return a * b; }},
        {"v_mad_u64_u32 v[8:9], s[20:21], v3, v4, 0\nv_mov_b32 v6, v9",
         [](u32 a, u32 b, u32) { return static_cast<u32>((u64{a} * b) >> 32); }},
        {"v_lshl_b64 v[8:9], v[3:4], v5\nv_mov_b32 v6, v9",
         [](u32 a, u32 b, u32 c) {
             // In a register pair the lower register holds the low word, so v[3:4] is b:a, the
             // reverse of the a:b order in the align and carry cases. The shift count is taken
             // modulo 64. This case checks the high word, in v9, where the bits shifted out of v3
             // arrive.
             return static_cast<u32>((((u64{b} << 32) | a) << (c & 63)) >> 32);
         }},
        {"v_ashr_i64 v[8:9], v[3:4], v5\nv_mov_b32 v6, v8",
         [](u32 a, u32 b, u32 c) {
             // The cast to s64 comes before the shift so that the sign of b fills in from above.
             // The low word is the one checked, since it receives the bits that leave v4; for
             // counts of 32 and more it comes from b alone.
             return static_cast<u32>(static_cast<s64>((u64{b} << 32) | a) >> (c & 63));
         }},
        {"v_cmp_gt_i32 s[20:21], v3, v4\nv_cndmask_b32 v6, v5, v3, s[20:21]",
         [](u32 a, u32 b, u32 c) { return S(a) > S(b) ? a : c; }},
        {"v_cmp_class_f32 vcc, v3, v4\nv_cndmask_b32 v6, 0, 1, vcc",
         [](u32 a, u32 b, u32) {
             const f32 x = AsF(a);
             // The sign is taken from the bit itself, because a comparison with zero is false for
             // -0 and would put it in the class of +0.
             const bool neg = S(a) < 0;
             u32 cls = 0;
             if (std::isnan(x)) {
                 // The top mantissa bit tells a quiet NaN, class 1, from a signalling one, class
                 // 0. The sign of a NaN plays no part.
                 cls = (a & 0x400000) != 0 ? 1 : 0;
             } else if (std::isinf(x)) {
                 cls = neg ? 2 : 9;
             } else if (x == 0.0f) {
                 cls = neg ? 5 : 6;
             } else if (std::fpclassify(x) == FP_SUBNORMAL) {
                 cls = neg ? 4 : 7;
             } else {
                 cls = neg ? 3 : 8;
             }
             // cls is the number of the mask bit to test. For a = 0xBF800000, which is -1.0, cls
             // is 3, so b = 0x8 gives 1 and b = 0x10 gives 0. Mask bits above 9 are never looked
             // at.
             return (b >> cls) & 1;
         }},
    };
    bool skipped = false;
    RunVectorCases(gcn, cases, Mixed(0x1234567U), Mixed(0x89ABCDEFU), Mixed(0x2545F491U), skipped);
    if (skipped) {
        GTEST_SKIP() << "no llvm-mc-14 or no Vulkan device";
    }
}

// Float operations whose results are exact (or correctly rounded) in IEEE
// arithmetic, over values that avoid denormals.
TEST_F(SpirvFamilies, VectorFloatOperations) {
    std::vector<u32> a(Threads);
    std::vector<u32> b(Threads);
    std::vector<u32> c(Threads);
    // Few significant bits each, so that every product is exact and a fused
    // multiply-add equals the separate multiply and add of the hardware.
    const std::vector<f32> values{-2.75f, 0.5f, 3.25f, 0.25f, 100.5f, -7.125f, 1024.0f, 0.375f};
    for (u32 i = 0; i < Threads; ++i) {
        // The row i / 8 scales a and selects b, and the column i % 8 selects the value of a, so
        // the threads walk through combinations of the two. Thread 10 gets a = 3.25 * 2 = 6.5 and
        // b = 0.5.
        a[i] = F(values[i % values.size()] * static_cast<f32>(1 + i / 8));
        b[i] = F(values[(i / 8) % values.size()]);
        // c is an integer, not float bits: thread 0 has -20, thread 20 has 0. It serves as the
        // exponent of v_ldexp and as raw bits for the nibble, byte and half conversions, where the
        // negative values exercise the sign and the upper bits that have to be ignored.
        c[i] = static_cast<u32>(static_cast<s32>(i) - 20);
    }
    // Input modifiers apply before the operation and output modifiers after it, and the references
    // follow that order: -v3 and |v4| are formed, then multiplied, then clamped to 0..1, and div:2
    // halves the finished sum. v_mac_f32 reads v6 as its addend, which is why that snippet first
    // loads it with 1.0. The inputs hold no NaN, so v_cmp_nlg_f32 comes down to equality here.
    const std::vector<VectorCase> cases{
        {"v_trunc_f32 v6, v3", [](u32 x, u32, u32) { return F(std::trunc(AsF(x))); }},
        {"v_ceil_f32 v6, v3", [](u32 x, u32, u32) { return F(std::ceil(AsF(x))); }},
        {"v_floor_f32 v6, v3", [](u32 x, u32, u32) { return F(std::floor(AsF(x))); }},
        {"v_rndne_f32 v6, v3", [](u32 x, u32, u32) { return F(std::nearbyint(AsF(x))); }},
        {"v_fract_f32 v6, v3", [](u32 x, u32, u32) { return F(AsF(x) - std::floor(AsF(x))); }},
        {"v_ldexp_f32 v6, v3, v5", [](u32 x, u32, u32 e) { return F(std::ldexp(AsF(x), S(e))); }},
        {"v_frexp_mant_f32 v6, v3",
         [](u32 x, u32, u32) {
             // std::frexp and the two instructions share one convention, a mantissa whose
             // magnitude is in [0.5, 1): 6.5 splits into 0.8125 and the exponent 3. This case
             // checks the mantissa and the next one the exponent.
             int e = 0;
             return F(std::frexp(AsF(x), &e));
         }},
        {"v_frexp_exp_i32_f32 v6, v3",
         [](u32 x, u32, u32) {
             int e = 0;
             std::frexp(AsF(x), &e);
             return static_cast<u32>(e);
         }},
        {"v_mad_f32 v6, v3, v4, 0.5",
         [](u32 x, u32 y, u32) { return F(std::fma(AsF(x), AsF(y), 0.5f)); }},
        {"v_mov_b32 v6, 1.0\nv_mac_f32 v6, v3, v4",
         [](u32 x, u32 y, u32) { return F(std::fma(AsF(x), AsF(y), 1.0f)); }},
        {"v_madmk_f32 v6, v3, 0x40400000, v4",
         [](u32 x, u32 y, u32) { return F(std::fma(AsF(x), 3.0f, AsF(y))); }},
        {"v_min3_f32 v6, v3, v4, 1.0",
         [](u32 x, u32 y, u32) {
             return F(std::min({AsF(x), AsF(y), 1.0f}));
         }},
        {"v_max3_f32 v6, v3, v4, -1.0",
         [](u32 x, u32 y, u32) {
             return F(std::max({AsF(x), AsF(y), -1.0f}));
         }},
        {"v_med3_f32 v6, v3, v4, 2.0",
         [](u32 x, u32 y, u32) {
             // The same min and max formula as the integer median. It gives one definite answer
             // only because none of the three operands is a NaN.
             const f32 p = AsF(x);
             const f32 q = AsF(y);
             return F(std::max(std::min(p, q), std::min(std::max(p, q), 2.0f)));
         }},
        {"v_mul_f32_e64 v6, -v3, |v4| clamp",
         [](u32 x, u32 y, u32) { return F(std::clamp(-AsF(x) * std::fabs(AsF(y)), 0.0f, 1.0f)); }},
        {"v_add_f32_e64 v6, v3, v4 div:2",
         [](u32 x, u32 y, u32) { return F((AsF(x) + AsF(y)) * 0.5f); }},
        {"v_max_legacy_f32 v6, v3, v4",
         [](u32 x, u32 y, u32) { return F(std::max(AsF(x), AsF(y))); }},
        {"v_cvt_off_f32_i4 v6, v5",
         [](u32, u32, u32 n) { return F(static_cast<f32>(S(n << 28) >> 28) / 16.0f); }},
        {"v_cvt_flr_i32_f32 v6, v3",
         [](u32 x, u32, u32) { return static_cast<u32>(static_cast<s32>(std::floor(AsF(x)))); }},
        {"v_cvt_u32_f32 v6, |v3|",
         [](u32 x, u32, u32) { return static_cast<u32>(std::fabs(AsF(x))); }},
        {"v_cvt_f32_ubyte0 v6, v5", [](u32, u32, u32 n) { return F(static_cast<f32>(n & 0xFF)); }},
        {"v_cvt_f32_ubyte3 v6, v4", [](u32, u32 y, u32) { return F(static_cast<f32>(y >> 24)); }},
        {"v_cvt_pknorm_u16_f32 v6, v4, 0.5",
         [](u32, u32 y, u32) {
             // Values outside 0..1 are clamped before scaling, so the negative entries of b give 0
             // and 100.5 gives 65535. Ties round to even under the default rounding mode.
             const u32 lo =
                 static_cast<u32>(std::nearbyint(std::clamp(AsF(y), 0.0f, 1.0f) * 65535.0f));
             // The upper half is the constant second operand: 0.5 * 65535 = 32767.5, a tie that
             // goes to the even 32768. The shift binds tighter than the OR.
             return lo | 32768U << 16;
         }},
        // Halves with a zero mantissa: every exponent, both signs.
        {"v_lshlrev_b32 v6, 10, v5\nv_cvt_f32_f16 v6, v6",
         [](u32, u32, u32 n) {
             // The shift moves the low six bits of n into the sign and exponent of a half, and the
             // cast drops the rest: n = 15 gives 0x3C00, which is 1.0, and n = 16 gives 0x4000,
             // which is 2.0. A zero mantissa means that exponent 31 gives infinities and never a
             // NaN, so the bit comparison stays well defined.
             return F(static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(n << 10))));
         }},
        {"v_cmp_nlg_f32 vcc, v3, v4\nv_cndmask_b32 v6, 0, 1, vcc",
         [](u32 x, u32 y, u32) { return static_cast<u32>(!(AsF(x) < AsF(y) || AsF(x) > AsF(y))); }},
        {"v_cmp_ngt_f32 vcc, v3, v4\nv_cndmask_b32 v6, 0, 1, vcc",
         [](u32 x, u32 y, u32) { return static_cast<u32>(!(AsF(x) > AsF(y))); }},
    };
    bool skipped = false;
    RunVectorCases(gcn, cases, a, b, c, skipped);
    if (skipped) {
        GTEST_SKIP() << "no llvm-mc-14 or no Vulkan device";
    }
}

// v_fract never reaches 1.0: a tiny negative input gives the largest value
// below 1 (x - floor(x) would round to 1); NaN stays NaN and infinities
// give NaN. The double form reads the input widened to a double.
TEST_F(SpirvFamilies, FractStaysBelowOne) {
    // -1e-10 separates the two widths: 1 - 1e-10 rounds to 1 as a float, so the limit applies, but
    // a double can hold it and no limit is needed. -1e-30 rounds to 1 in both. 1e30 is already an
    // integer, so its fraction is 0.
    const std::vector<f32> inputs{-1e-10f,
                                  -1e-30f,
                                  0.0f,
                                  1.5f,
                                  -0.25f,
                                  -3.75f,
                                  1e30f,
                                  std::numeric_limits<f32>::quiet_NaN(),
                                  std::numeric_limits<f32>::infinity(),
                                  -std::numeric_limits<f32>::infinity(),
                                  -std::numeric_limits<f32>::min()};
    std::vector<u32> a(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        a[i] = F(inputs[i % inputs.size()]);
    }
    // The hardware's result as bits; NaN compares as the canonical NaN.
    const auto canon32 = [](f32 r) { return std::isnan(r) ? 0x7FC00000U : F(r); };
    const auto fract32 = [&](u32 x, u32, u32) {
        const f32 v = AsF(x);
        const f32 r = v - std::floor(v);
        // A NaN fails the >= test and passes through to canon32. An infinity takes the same way,
        // since inf - inf is NaN.
        return canon32(r >= 1.0f ? std::bit_cast<f32>(0x3F7FFFFFU) : r);
    };
    // The result is 64 bits wide but a case reports one word, so half selects it: 0 for the low
    // word, 1 for the high word.
    const auto fract64 = [](u32 x, u32, u32 half) {
        const f64 v = static_cast<f64>(AsF(x));
        f64 r = v - std::floor(v);
        if (r >= 1.0) {
            r = std::bit_cast<f64>(0x3FEFFFFFFFFFFFFFULL);
        }
        // The replacement NaN has a low word of 0 and a high word of 0x7FF80000. These are the
        // constants the two double snippets select when their ordered comparison fails.
        const u64 bits = std::isnan(r) ? 0x7FF8000000000000ULL : std::bit_cast<u64>(r);
        return static_cast<u32>(bits >> (32 * half));
    };
    // A NaN result is stored as the canonical NaN (a select of the ordered
    // comparison).
    const std::vector<VectorCase> cases{
        {"v_fract_f32 v6, v3\nv_cmp_o_f32 vcc, v6, v6\nv_mov_b32 v10, 0x7fc00000\n"
         "v_cndmask_b32 v6, v10, v6, vcc",
         fract32},
        {"v_cvt_f64_f32 v[8:9], v3\nv_fract_f64 v[8:9], v[8:9]\n"
         "v_cmp_o_f64 vcc, v[8:9], v[8:9]\nv_cndmask_b32 v6, 0, v8, vcc",
         [&](u32 x, u32 y, u32) { return fract64(x, y, 0); }},
        {"v_cvt_f64_f32 v[8:9], v3\nv_fract_f64 v[8:9], v[8:9]\n"
         "v_cmp_o_f64 vcc, v[8:9], v[8:9]\nv_mov_b32 v10, 0x7ff80000\n"
         "v_cndmask_b32 v6, v10, v9, vcc",
         [&](u32 x, u32 y, u32) { return fract64(x, y, 1); }},
    };
    bool skipped = false;
    RunVectorCases(gcn, cases, a, std::vector<u32>(Threads), std::vector<u32>(Threads), skipped);
    if (skipped) {
        GTEST_SKIP() << "no llvm-mc-14 or no Vulkan device";
    }
}

// The ten classes of a double against every single-bit and a few mixed
// masks held in a register, and the CMPX form that also narrows EXEC.
TEST_F(SpirvFamilies, DoubleClassTestsOfRegisterMasks) {
    // The order matters: the index of an entry is the number of its class bit in the mask, and the
    // checks below use i % 10 as that number.
    const std::vector<u64> specials{
        0x7FF0000000000001ULL, // signalling NaN
        0x7FF8000000000000ULL, // quiet NaN
        0xFFF0000000000000ULL, // -inf
        0xBFF8000000000000ULL, // -1.5
        0x8000000000000001ULL, // negative denormal
        0x8000000000000000ULL, // -0
        0x0000000000000000ULL, // +0
        0x000FFFFFFFFFFFFFULL, // positive denormal
        0x4059000000000000ULL, // 100
        0x7FF0000000000000ULL, // +inf
    };
    const u32 groups = 2;
    const u32 n = Threads * groups;
    std::vector<u32> values(n * 2);
    std::vector<u32> masks(n);
    for (u32 i = 0; i < n; ++i) {
        const u64 v = specials[i % 10];
        values[i * 2] = static_cast<u32>(v);
        values[i * 2 + 1] = static_cast<u32>(v >> 32);
        // The first 100 threads cover the full grid of ten classes by ten single bits: thread 33
        // has class 3 and mask 1 << 3, so it expects 1, while thread 37 has class 7 with the same
        // mask and expects 0. The later threads get masks of ten bits, what the shift by 22 leaves
        // of a 32-bit product. Two groups are run to have threads beyond the grid.
        masks[i] = i < 100 ? 1U << (i / 10) : (i * 0x9E3779B9U) >> 22;
    }
    gcn.AddBuffer(0, values);
    gcn.AddBuffer(4, masks);
    // The zero fill is part of the test. Threads that v_cmpx_class_f64 switches off never store
    // their second word, and the check expects 0 there. Each record has four words, of which the
    // last stays unused.
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(n * 4, 0));
    // The CMPX part has to come last: it leaves EXEC narrowed up to the end of the program, so a
    // store after it would be missing for the threads that failed the test. The comparisons before
    // it write only VCC and run in full.
    const auto outcome = gcn.Run(std::string{kPrologue} + R"(
v_lshlrev_b32 v3, 3, v1
buffer_load_dwordx2 v[4:5], v3, s[0:3], 0 offen
buffer_load_dword v6, v2, s[4:7], 0 offen
v_lshlrev_b32 v9, 4, v1
s_waitcnt vmcnt(0)
v_cmp_class_f64 vcc, v[4:5], v6
v_cndmask_b32 v7, 0, 1, vcc
buffer_store_dword v7, v9, s[8:11], 0 offen
v_cmp_class_f64 vcc, v[4:5], 0x3c
v_cndmask_b32 v7, 0, 1, vcc
buffer_store_dword v7, v9, s[8:11], 0 offen offset:8
v_cmpx_class_f64 s[20:21], v[4:5], v6
v_mov_b32 v8, 1
buffer_store_dword v8, v9, s[8:11], 0 offen offset:4
s_endpgm
)",
                                 groups);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < n; ++i) {
        const u32 cls = i % 10;
        const u32 want = (masks[i] >> cls) & 1;
        EXPECT_EQ(gcn.Output(out)[i * 4], want) << "thread " << i << " mask " << masks[i];
        // 1 means the thread stayed active after CMPX and made its store, 0 that EXEC masked it
        // out.
        EXPECT_EQ(gcn.Output(out)[i * 4 + 1], want) << "CMPX, thread " << i;
        // 0x3c: bits 2 to 5, the negative classes but NaN.
        EXPECT_EQ(gcn.Output(out)[i * 4 + 2], static_cast<u32>(cls >= 2 && cls <= 5))
            << "constant mask, thread " << i;
    }
}

// ---- Scalar ALU ------------------------------------------------------------------------------

// Writes s22 from s20 (a) and s21 (b), which each group loads from its own
// pair of a constant buffer; every thread stores the group's results.
struct ScalarCase {
    // The snippet must leave s20 and s21 as loaded, along with s0 to s15 and v7, since the cases
    // after it read them again. s24 and s25 serve as scratch.
    const char* gcn;
    std::function<u32(u32, u32)> reference;
};

// The scalar counterpart of RunVectorCases. Scalar registers are shared by a whole group, so the
// inputs vary by group instead of by thread, with one group dispatched per pair.
void RunScalarCases(GcnCompute& gcn, const std::vector<ScalarCase>& cases,
                    const std::vector<std::pair<u32, u32>>& pairs, bool& skipped) {
    ASSERT_LE(cases.size(), kFamilySlots);
    std::vector<u32> words;
    // Each pair takes two consecutive words, matching the shader's s16 * 8 as the byte offset of
    // the group's pair.
    for (const auto& [a, b] : pairs) {
        words.push_back(a);
        words.push_back(b);
    }
    gcn.AddBuffer(12, words);
    const u32 groups = static_cast<u32>(pairs.size());
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(groups * kFamilySlots, 0xCDCDCDCDU));
    // The record offset is s16 * 128, the same for each thread of the group. They all write equal
    // values to the same words, so the order of their stores makes no difference.
    std::string source = R"(
s_lshl_b32 s18, s16, 3
s_buffer_load_dwordx2 s[20:21], s[12:15], s18
s_lshl_b32 s19, s16, 7
v_mov_b32 v7, s19
s_waitcnt lgkmcnt(0)
)";
    // Buffer stores take their data from vector registers, so s22 is first copied to v6.
    for (size_t k = 0; k < cases.size(); ++k) {
        source += fmt::format(
            "{}\nv_mov_b32 v6, s22\nbuffer_store_dword v6, v7, s[8:11], 0 offen offset:{}\n",
            cases[k].gcn, k * 4);
    }
    source += "s_endpgm\n";
    const auto outcome = gcn.Run(source, groups);
    if (!outcome.assembled || outcome.skipped) {
        skipped = true;
        return;
    }
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    for (u32 g = 0; g < groups; ++g) {
        const auto [a, b] = pairs[g];
        for (size_t k = 0; k < cases.size(); ++k) {
            EXPECT_EQ(gcn.Output(out)[g * kFamilySlots + k], cases[k].reference(a, b))
                << cases[k].gcn << " of " << std::hex << a << ", " << b;
        }
    }
}

// The pairs are picked for their edges: 5 + 0xFFFFFFFB wraps to 0 with a carry, 0x80000000 and
// 0x7FFFFFFF are the signed extremes, and 35 is a shift count above 31 that must act as 3. That 35
// is also the 0x23 for which the s_cmpk_eq_u32 case gives 1.
const std::vector<std::pair<u32, u32>> kScalarPairs{
    {0, 0},           {0xFFFFFFFFU, 1},  {0x80000000U, 0x7FFFFFFFU}, {0x12345678U, 0x9ABCDEF0U},
    {5, 0xFFFFFFFBU}, {0xDEADBEEFU, 35}, {0x00F000F0U, 0x00100004U}, {0x7FFF8001U, 0x80007FFFU},
};

TEST_F(SpirvFamilies, ScalarArithmeticAndLogic) {
    // Where a snippet has two instructions, the first often passes its result to the second
    // through SCC. For the pair 5 and 0xFFFFFFFB, s_add_u32 sets the carry and s_addc_u32 gives 0
    // + 1 = 1. The subtraction swaps its operands in the second step, so the borrow of a - b is
    // taken from b - a.
    const std::vector<ScalarCase> cases{
        {"s_add_u32 s22, s20, s21", [](u32 a, u32 b) { return a + b; }},
        // The carry of the first add goes through SCC into the second.
        {"s_add_u32 s24, s20, s21\ns_addc_u32 s22, s20, s21",
         [](u32 a, u32 b) { return a + b + static_cast<u32>(u64{a} + b > 0xFFFFFFFFU); }},
        {"s_sub_u32 s24, s20, s21\ns_subb_u32 s22, s21, s20",
         [](u32 a, u32 b) { return b - a - static_cast<u32>(a < b); }},
        {"s_sub_i32 s22, s20, s21", [](u32 a, u32 b) { return a - b; }},
        {"s_min_i32 s22, s20, s21",
         [](u32 a, u32 b) { return static_cast<u32>(std::min(S(a), S(b))); }},
        {"s_max_u32 s22, s20, s21", [](u32 a, u32 b) { return std::max(a, b); }},
        {"s_cmp_lt_i32 s20, s21\ns_cselect_b32 s22, s20, 7",
         [](u32 a, u32 b) { return S(a) < S(b) ? a : 7U; }},
        {"s_cmp_ge_u32 s20, s21\ns_cselect_b32 s22, -1, s21",
         [](u32 a, u32 b) { return a >= b ? 0xFFFFFFFFU : b; }},
        {"s_andn2_b32 s22, s20, s21", [](u32 a, u32 b) { return a & ~b; }},
        {"s_nand_b32 s22, s20, s21", [](u32 a, u32 b) { return ~(a & b); }},
        {"s_xor_b32 s22, s20, s21", [](u32 a, u32 b) { return a ^ b; }},
        {"s_not_b32 s22, s20", [](u32 a, u32) { return ~a; }},
        {"s_lshl_b32 s22, s20, s21", [](u32 a, u32 b) { return a << (b & 31); }},
        {"s_lshr_b32 s22, s20, s21", [](u32 a, u32 b) { return a >> (b & 31); }},
        {"s_ashr_i32 s22, s20, s21",
         [](u32 a, u32 b) { return static_cast<u32>(S(a) >> (b & 31)); }},
        {"s_bfm_b32 s22, s20, s21",
         [](u32 a, u32 b) { return ((1U << (a & 31)) - 1) << (b & 31); }},
        {"s_mul_i32 s22, s20, s21", [](u32 a, u32 b) { return a * b; }},
        // Offset 4 and width 8, then offset 3 and width 7 sign-extended.
        {"s_bfe_u32 s22, s20, 0x80004", [](u32 a, u32) { return (a >> 4) & 0xFF; }},
        {"s_bfe_i32 s22, s20, 0x70003",
         [](u32 a, u32) { return static_cast<u32>(S(a << 22) >> 25); }},
        {"s_absdiff_i32 s22, s20, s21",
         [](u32 a, u32 b) {
             // The difference wraps at 32 bits before its sign is looked at: for 0x80000000 and
             // 0x7FFFFFFF it is 1, so the result is 1 and not the true distance. Negating as
             // unsigned avoids signed overflow.
             const u32 d = a - b;
             return S(d) < 0 ? 0 - d : d;
         }},
        {"s_abs_i32 s22, s20", [](u32 a, u32) { return S(a) < 0 ? 0 - a : a; }},
        {"s_brev_b32 s22, s20",
         [](u32 a, u32) {
             u32 r = 0;
             for (u32 i = 0; i < 32; ++i) {
                 r |= ((a >> i) & 1) << (31 - i);
             }
             return r;
         }},
        {"s_bcnt1_i32_b32 s22, s20", [](u32 a, u32) { return static_cast<u32>(std::popcount(a)); }},
        {"s_ff1_i32_b32 s22, s20",
         [](u32 a, u32) { return a == 0 ? 0xFFFFFFFFU : static_cast<u32>(std::countr_zero(a)); }},
        {"s_flbit_i32_b32 s22, s20",
         [](u32 a, u32) { return a == 0 ? 0xFFFFFFFFU : static_cast<u32>(std::countl_zero(a)); }},
        {"s_mov_b32 s22, s20\ns_bitset1_b32 s22, s21",
         [](u32 a, u32 b) { return a | (1U << (b & 31)); }},
        {"s_mov_b32 s22, s20\ns_bitset0_b32 s22, s21",
         [](u32 a, u32 b) { return a & ~(1U << (b & 31)); }},
        {"s_bitcmp1_b32 s20, s21\ns_cselect_b32 s22, 1, 0",
         [](u32 a, u32 b) { return (a >> (b & 31)) & 1; }},
    };
    bool skipped = false;
    RunScalarCases(gcn, cases, kScalarPairs, skipped);
    if (skipped) {
        GTEST_SKIP() << "no llvm-mc-14 or no Vulkan device";
    }
}

// Sixteen-bit immediates (sign- or zero-extended as the opcode says) and the
// 64-bit forms on a register pair holding b:a. (S_FF1_I32_B64 reads its pair
// as a lane mask, as the waterfall loops over EXEC use it: the lane test
// runs it.)
TEST_F(SpirvFamilies, ScalarImmediatesAndPairs) {
    // s20 is the low word of s[20:21], so b ends up on top.
    const auto pair = [](u32 a, u32 b) { return (u64{b} << 32) | a; };
    // The extension decides the reference values: 0xfffd multiplies as -3 and 0xfffb compares as
    // -5, while the unsigned compare reads 0x8000 as 32768. s_cmovk_i32 leaves its target alone
    // when SCC is 0, so s22 is cleared first. Bit 40 of the pair is bit 8 of b, as s_bitcmp0_b64
    // is expected to see it.
    const std::vector<ScalarCase> cases{
        {"s_movk_i32 s22, 0x8000", [](u32, u32) { return 0xFFFF8000U; }},
        {"s_mov_b32 s22, s20\ns_addk_i32 s22, 0x1234", [](u32 a, u32) { return a + 0x1234; }},
        {"s_mov_b32 s22, s20\ns_mulk_i32 s22, 0xfffd", [](u32 a, u32) { return a * 0xFFFFFFFDU; }},
        {"s_cmpk_gt_u32 s20, 0x8000\ns_cselect_b32 s22, 1, 0",
         [](u32 a, u32) { return static_cast<u32>(a > 0x8000); }},
        {"s_cmpk_lt_i32 s20, 0xfffb\ns_cselect_b32 s22, 1, 0",
         [](u32 a, u32) { return static_cast<u32>(S(a) < -5); }},
        {"s_cmpk_eq_u32 s21, 0x23\ns_cselect_b32 s22, 1, 0",
         [](u32, u32 b) { return static_cast<u32>(b == 0x23); }},
        {"s_mov_b32 s22, 0\ns_cmp_lg_u32 s20, 0\ns_cmovk_i32 s22, 0x7fff",
         [](u32 a, u32) { return a != 0 ? 0x7FFFU : 0U; }},
        {"s_lshl_b64 s[24:25], s[20:21], 4\ns_mov_b32 s22, s25",
         [&](u32 a, u32 b) { return static_cast<u32>((pair(a, b) << 4) >> 32); }},
        {"s_ashr_i64 s[24:25], s[20:21], 8\ns_mov_b32 s22, s24",
         [&](u32 a, u32 b) { return static_cast<u32>(static_cast<s64>(pair(a, b)) >> 8); }},
        {"s_bcnt1_i32_b64 s22, s[20:21]",
         [](u32 a, u32 b) { return static_cast<u32>(std::popcount(a) + std::popcount(b)); }},
        {"s_flbit_i32_b64 s22, s[20:21]",
         [&](u32 a, u32 b) {
             // The count starts at bit 63, so b = 1 gives 31 whatever a is. A pair of zeros gives
             // -1, not 64.
             const u64 v = pair(a, b);
             return v == 0 ? 0xFFFFFFFFU : static_cast<u32>(std::countl_zero(v));
         }},
        {"s_bitcmp0_b64 s[20:21], 40\ns_cselect_b32 s22, 1, 0",
         [](u32, u32 b) { return static_cast<u32>(((b >> 8) & 1) == 0); }},
        {"s_cmp_eq_i32 s20, s21\ns_cselect_b32 s22, 3, 4",
         [](u32 a, u32 b) { return a == b ? 3U : 4U; }},
        {"s_cmp_le_i32 s20, s21\ns_cselect_b32 s22, s20, s21",
         [](u32 a, u32 b) { return S(a) <= S(b) ? a : b; }},
    };
    bool skipped = false;
    RunScalarCases(gcn, cases, kScalarPairs, skipped);
    if (skipped) {
        GTEST_SKIP() << "no llvm-mc-14 or no Vulkan device";
    }
}

// ---- Buffer loads and stores of each width and addressing -------------------------------------

u32 Sext(u32 value, u32 bits) {
    // Moves the top bit of the field into the sign position and shifts back: 0xF0 with 8 bits
    // becomes 0xF0000000 and then 0xFFFFFFF0. bits must be 1 to 32, since 0 would shift by the
    // full width, which is undefined.
    return static_cast<u32>(S(value << (32 - bits)) >> (32 - bits));
}

TEST_F(SpirvFamilies, BufferAccessesOfEachWidth) {
    const std::vector<u32> in = Mixed(0xC0FFEEU);
    std::vector<u32> strided(Threads * 3);
    for (u32 i = 0; i < strided.size(); ++i) {
        // Makes each word different, so a wrong index, stride or offset cannot hit the right value
        // by chance.
        strided[i] = i * 0x01010101U + 0x100;
    }
    gcn.AddBuffer(0, in);
    const u32 bytes = gcn.AddBuffer(4, std::vector<u32>(Threads, 0xCDCDCDCDU));
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * kFamilySlots, 0xCDCDCDCDU));
    // The third argument is the record stride in bytes. With idxen the address is index * 12 +
    // offset, so three words belong to each thread.
    gcn.AddBuffer(12, strided, 12);
    // Each load is followed by s_waitcnt before its registers are stored or reused, as v[10:13]
    // are several times. With idxen and offen together, v16 is the index and v17 the byte offset.
    // v3 keeps the byte from the first load until the last instruction, which stores it as a
    // short.
    const auto outcome = gcn.Run(std::string{kPrologue} + R"(
v_lshlrev_b32 v7, 7, v1
buffer_load_ubyte v3, v2, s[0:3], 0 offen offset:1
buffer_load_sbyte v4, v2, s[0:3], 0 offen offset:3
buffer_load_ushort v5, v2, s[0:3], 0 offen offset:2
buffer_load_sshort v6, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
buffer_store_dword v3, v7, s[8:11], 0 offen
buffer_store_dword v4, v7, s[8:11], 0 offen offset:4
buffer_store_dword v5, v7, s[8:11], 0 offen offset:8
buffer_store_dword v6, v7, s[8:11], 0 offen offset:12
v_and_b32 v8, 15, v1
v_lshlrev_b32 v8, 4, v8
buffer_load_dwordx4 v[10:13], v8, s[0:3], 0 offen
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[10:13], v7, s[8:11], 0 offen offset:16
buffer_load_format_x v14, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
buffer_store_dword v14, v7, s[8:11], 0 offen offset:32
buffer_load_dword v15, v1, s[12:15], 0 idxen offset:4
v_mov_b32 v16, v1
v_mov_b32 v17, 8
buffer_load_dword v18, v[16:17], s[12:15], 0 idxen offen
s_waitcnt vmcnt(0)
buffer_store_dword v15, v7, s[8:11], 0 offen offset:36
buffer_store_dword v18, v7, s[8:11], 0 offen offset:40
tbuffer_load_format_xy v[10:11], v2, s[0:3], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_UINT] offen
s_waitcnt vmcnt(0)
buffer_store_dwordx2 v[10:11], v7, s[8:11], 0 offen offset:44
tbuffer_load_format_xyzw v[10:13], v2, s[0:3], 0 format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_UNORM] offen
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[10:13], v7, s[8:11], 0 offen offset:52
tbuffer_load_format_xy v[10:11], v2, s[0:3], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] offen
s_waitcnt vmcnt(0)
buffer_store_dwordx2 v[10:11], v7, s[8:11], 0 offen offset:68
tbuffer_load_format_x v10, v2, s[0:3], 0 format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_SINT] offen offset:2
s_waitcnt vmcnt(0)
buffer_store_dword v10, v7, s[8:11], 0 offen offset:76
buffer_store_byte v1, v2, s[4:7], 0 offen offset:1
buffer_store_short v3, v2, s[4:7], 0 offen offset:2
s_endpgm
)");
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        SCOPED_TRACE(fmt::format("thread {}, word {:#x}", i, in[i]));
        const u32* o = &gcn.Output(out)[i * kFamilySlots];
        const u32 w = in[i];
        EXPECT_EQ(o[0], (w >> 8) & 0xFF) << "ubyte";
        EXPECT_EQ(o[1], Sext(w >> 24, 8)) << "sbyte";
        EXPECT_EQ(o[2], w >> 16) << "ushort";
        EXPECT_EQ(o[3], Sext(w & 0xFFFF, 16)) << "sshort";
        for (u32 k = 0; k < 4; ++k) {
            // The shader masks the thread id with 15 and multiplies it by 16 bytes, so the
            // four-word loads stay within the first 64 words: thread 17 reads words 4 to 7.
            EXPECT_EQ(o[4 + k], in[(i & 15) * 4 + k]) << "dwordx4 " << k;
        }
        EXPECT_EQ(o[8], w) << "format x of the 32-bit uint format";
        // Word 1 of the record comes from the immediate offset of 4 bytes; the next check finds
        // word 2 through the 8 in v17.
        EXPECT_EQ(o[9], strided[i * 3 + 1]) << "index with an offset";
        EXPECT_EQ(o[10], strided[i * 3 + 2]) << "index and register offset";
        EXPECT_EQ(o[11], w & 0xFFFF) << "16_16 uint x";
        EXPECT_EQ(o[12], w >> 16) << "16_16 uint y";
        for (u32 k = 0; k < 4; ++k) {
            // The conversion to a float may differ in the last bits from the division here, so
            // this check allows a few units in the last place where the integer checks are exact.
            EXPECT_FLOAT_EQ(AsF(o[13 + k]), static_cast<f32>((w >> (8 * k)) & 0xFF) / 255.0f)
                << "8_8_8_8 unorm " << k;
        }
        for (u32 k = 0; k < 2; ++k) {
            const s32 v = S(Sext((w >> (16 * k)) & 0xFFFF, 16));
            // -32768 / 32767 lies just below -1, so both it and -32767 have to give exactly -1.
            EXPECT_FLOAT_EQ(AsF(o[17 + k]), std::max(static_cast<f32>(v) / 32767.0f, -1.0f))
                << "16_16 snorm " << k;
        }
        EXPECT_EQ(o[19], Sext((w >> 16) & 0xFF, 8)) << "8 sint at byte 2";
        const u32 stored = gcn.Output(bytes)[i];
        // Byte 0 keeps the fill value, byte 1 is the thread id, and the short covers bytes 2 and 3
        // with the loaded byte, so byte 3 becomes 0. Thread 5 with the word 0x12345678 leaves
        // 0x005605CD. A narrow store that touched its neighbours would break this.
        EXPECT_EQ(stored, 0xCDU | (i & 0xFF) << 8 | ((w >> 8) & 0xFF) << 16) << "byte and short";
    }
}

// Typed stores convert and pack each component; an 8_8_8_8 UNORM store
// of byte/255 values gives the bytes back, a 16_16 SINT store of values in
// range their low halves.
TEST_F(SpirvFamilies, TypedStoresPackTheirComponents) {
    std::vector<u32> in(Threads * 4);
    for (u32 i = 0; i < Threads * 4; ++i) {
        // 37 is odd, so 256 consecutive values of i give 256 different bytes, and neighbouring
        // components differ. A swapped component order is therefore noticed.
        in[i] = F(static_cast<f32>((i * 37) & 0xFF) / 255.0f);
    }
    std::vector<u32> ints(Threads * 2);
    for (u32 i = 0; i < Threads * 2; ++i) {
        // Starts at -3000 and passes zero at i = 30, so both signs are packed.
        ints[i] = static_cast<u32>(static_cast<s32>(i * 100) - 3000);
    }
    gcn.AddBuffer(0, in);
    gcn.AddBuffer(12, ints);
    const u32 unorm = gcn.AddBuffer(8, std::vector<u32>(Threads, 0xCDCDCDCDU));
    const u32 sint = gcn.AddBuffer(4, std::vector<u32>(Threads, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + R"(
v_lshlrev_b32 v3, 4, v1
buffer_load_dwordx4 v[4:7], v3, s[0:3], 0 offen
v_lshlrev_b32 v8, 3, v1
buffer_load_dwordx2 v[9:10], v8, s[12:15], 0 offen
s_waitcnt vmcnt(0)
tbuffer_store_format_xyzw v[4:7], v2, s[8:11], 0 format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_UNORM] offen
tbuffer_store_format_xy v[9:10], v2, s[4:7], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SINT] offen
s_endpgm
)");
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        u32 want = 0;
        for (u32 k = 0; k < 4; ++k) {
            // Component k lands in byte k, x lowest. Thread 1 has the bytes 0x94, 0xB9, 0xDE and
            // 0x03, which makes 0x03DEB994.
            want |= ((i * 4 + k) * 37 & 0xFF) << (8 * k);
        }
        EXPECT_EQ(gcn.Output(unorm)[i], want) << "thread " << i;
        const u32 lo = ints[i * 2] & 0xFFFF;
        const u32 hi = ints[i * 2 + 1] & 0xFFFF;
        // Thread 0 stores -3000 and -2900, or 0xF448 and 0xF4AC, giving 0xF4ACF448. Sign bits of x
        // leaking into the upper half would show here.
        EXPECT_EQ(gcn.Output(sint)[i], lo | hi << 16) << "thread " << i;
    }
}

// ---- Atomics ---------------------------------------------------------------------------------

// The atomics' operations folded over inputs, the signed minimum from
// `smin_start` (the others from the starting words of the test): the
// data is v - 50 for the signed ones, v | 0xFFFF0000 for AND, v << 8 as
// 64 bits for the 64-bit add.
struct AtomicFolds {
    // Only the signed minimum differs between the two uses: the buffer word starts at 0 and the
    // shared-memory word at 0x7FFFFFFF.
    explicit AtomicFolds(s32 smin_start) : smin{smin_start} {}
    // The final value of each fold does not depend on the order of the inputs, so one pass on the
    // CPU can stand for atomics that run in an unknown order. The subtraction wraps as unsigned
    // and is then read as signed: v = 10 gives -40.
    void Add(u32 v) {
        sum += v;
        smin = std::min(smin, S(v - 50));
        smax = std::max(smax, S(v - 50));
        // The upper half is forced to ones, so that part of the word must survive and only the low
        // 16 bits can be cleared.
        and_all &= v | 0xFFFF0000U;
        or_all |= v;
        xor_all ^= v;
        add64 += u64{v} << 8;
    }
    u32 sum = 0;
    s32 smin;
    s32 smax = S(0x80000000U);
    u32 and_all = 0xFFFFFFFFU;
    u32 or_all = 0;
    u32 xor_all = 0;
    u64 add64 = 0;
};

// Every thread of two groups on shared buffer words and, per group, on
// shared-memory words; the returning forms give each thread the old value.
TEST_F(SpirvFamilies, AtomicsOfEveryOperation) {
    // Sixteen words for each group, of which the shader uses the first ten. It has to be set
    // before Run.
    gcn.shared_memory_size = 64;
    const u32 groups = 2;
    const u32 n = Threads * groups;
    std::vector<u32> in = Mixed(0xA5A5A5A5U);
    const std::vector<u32> second = Mixed(0x5EED1234U);
    in.insert(in.end(), second.begin(), second.end());
    for (u32& v : in) {
        // Each value is now below 2^28, so v - 50 cannot overflow as a signed number. v << 8 still
        // reaches into the upper word, which keeps the 64-bit add a real test of its high half.
        v >>= 4; // keeps the sums and 64-bit shifts small
    }
    gcn.AddBuffer(0, in);
    // Words 0 to 7 hold the 32-bit operations in shader order, and words 8 to 13 the three 64-bit
    // ones, low word first. Where no other start is set, it is 0; for the compare-swap in word 7
    // that is the value the threads compare against.
    std::vector<u32> acc(16, 0);
    acc[0] = 1000000;
    acc[2] = 0x80000000U;
    acc[3] = 0xFFFFFFFFU;
    // A start value that is no thread id, so it can be told apart when the swapped values are
    // collected.
    acc[6] = 0xABCD;
    acc[10] = 0xFFFFFFFFU; // the 64-bit signed minimum starts at 0x7FFFFFFF_FFFFFFFF
    acc[11] = 0x7FFFFFFFU;
    const u32 ia = gcn.AddBuffer(8, acc);
    const u32 ret = gcn.AddBuffer(4, std::vector<u32>(n * 4, 0xCDCDCDCDU));
    const u32 lds = gcn.AddBuffer(12, std::vector<u32>(groups * 16, 0xCDCDCDCDU));
    // Only the thread with v0 = 0 fills the shared words. EXEC is restored before the first
    // s_barrier, so that the whole group reaches it, and the barrier keeps the atomics from
    // running before the fill. The second barrier holds back the final reads until the atomics are
    // done. They run under the same VCC mask, so nothing in between may write VCC. The glc forms
    // return the old value in their data register, which is then stored.
    const auto outcome = gcn.Run(std::string{kPrologue} + R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
v_mov_b32 v10, 0
s_waitcnt vmcnt(0)
v_subrev_i32 v4, vcc, 50, v3
buffer_atomic_sub v3, v10, s[8:11], 0 offen
buffer_atomic_smin v4, v10, s[8:11], 0 offen offset:4
buffer_atomic_smax v4, v10, s[8:11], 0 offen offset:8
v_or_b32 v5, 0xffff0000, v3
buffer_atomic_and v5, v10, s[8:11], 0 offen offset:12
buffer_atomic_or v3, v10, s[8:11], 0 offen offset:16
buffer_atomic_xor v3, v10, s[8:11], 0 offen offset:20
v_mov_b32 v6, v1
buffer_atomic_swap v6, v10, s[8:11], 0 offen offset:24 glc
v_add_i32 v20, vcc, 1, v1
v_mov_b32 v21, 0
buffer_atomic_cmpswap v[20:21], v10, s[8:11], 0 offen offset:28 glc
v_mov_b32 v22, v1
v_mov_b32 v23, v3
buffer_atomic_umax_x2 v[22:23], v10, s[8:11], 0 offen offset:32
v_mov_b32 v24, v1
v_sub_i32 v25, vcc, 0, v3
buffer_atomic_smin_x2 v[24:25], v10, s[8:11], 0 offen offset:40
v_lshlrev_b32 v28, 8, v3
v_lshrrev_b32 v29, 24, v3
buffer_atomic_add_x2 v[28:29], v10, s[8:11], 0 offen offset:48
v_lshlrev_b32 v9, 4, v1
s_waitcnt vmcnt(0)
buffer_store_dword v6, v9, s[4:7], 0 offen
buffer_store_dword v20, v9, s[4:7], 0 offen offset:4
s_mov_b32 m0, -1
v_cmp_eq_u32 vcc, 0, v0
s_and_saveexec_b64 s[20:21], vcc
v_mov_b32 v11, 0x7fffffff
v_mov_b32 v12, 0x80000000
v_mov_b32 v13, -1
ds_write_b32 v10, v10
ds_write_b32 v10, v11 offset:4
ds_write_b32 v10, v12 offset:8
ds_write_b32 v10, v13 offset:12
ds_write_b32 v10, v10 offset:16
ds_write_b32 v10, v10 offset:20
v_mov_b32 v40, 0
v_mov_b32 v41, 0
ds_write_b64 v10, v[40:41] offset:24
ds_write2_b32 v10, v10, v10 offset0:8 offset1:9
s_or_b64 exec, exec, s[20:21]
s_waitcnt lgkmcnt(0)
s_barrier
ds_sub_u32 v10, v3
ds_min_i32 v10, v4 offset:4
ds_max_i32 v10, v4 offset:8
ds_and_b32 v10, v5 offset:12
ds_or_b32 v10, v3 offset:16
ds_xor_b32 v10, v3 offset:20
v_lshlrev_b32 v26, 8, v3
v_lshrrev_b32 v27, 24, v3
ds_add_u64 v10, v[26:27] offset:24
v_mov_b32 v14, 1
ds_add_rtn_u32 v15, v10, v14 offset:32
ds_or_rtn_b32 v16, v10, v14 offset:36
s_waitcnt lgkmcnt(0)
buffer_store_dword v15, v9, s[4:7], 0 offen offset:8
buffer_store_dword v16, v9, s[4:7], 0 offen offset:12
s_barrier
s_and_saveexec_b64 s[20:21], vcc
ds_read2_b32 v[30:31], v10 offset1:1
ds_read2_b32 v[32:33], v10 offset0:2 offset1:3
ds_read2_b32 v[34:35], v10 offset0:4 offset1:5
ds_read_b64 v[36:37], v10 offset:24
ds_read_b32 v38, v10 offset:32
s_waitcnt lgkmcnt(0)
v_lshlrev_b32 v39, 6, s16
buffer_store_dwordx4 v[30:33], v39, s[12:15], 0 offen
buffer_store_dwordx4 v[34:37], v39, s[12:15], 0 offen offset:16
buffer_store_dword v38, v39, s[12:15], 0 offen offset:32
s_endpgm
)",
                                 groups);
    RUN_OR_SKIP(outcome);
    const auto s64_of = [](u32 lo, u32 hi) { return static_cast<s64>((u64{hi} << 32) | lo); };
    // Starts the minimum at 0 to match the untouched word 1 of acc.
    AtomicFolds all{0};
    u64 umax = 0;
    s64 smin64 = std::numeric_limits<s64>::max();
    for (u32 i = 0; i < n; ++i) {
        const u32 v = in[i];
        all.Add(v);
        // The thread id is the low word, so between equal values of v the larger id wins. A
        // comparison of the high words alone would leave the wrong low word.
        umax = std::max(umax, (u64{v} << 32) | i);
        // The high word is -v, so the largest v gives the minimum, and between equal values the
        // smaller id wins because the low word counts as unsigned.
        smin64 = std::min(smin64, s64_of(i, 0 - v));
    }
    const std::vector<u32>& a = gcn.Output(ia);
    // The subtractions wrap modulo 2^32 on both sides, so the sum may exceed 1000000.
    EXPECT_EQ(a[0], 1000000 - all.sum);
    EXPECT_EQ(S(a[1]), all.smin);
    EXPECT_EQ(S(a[2]), all.smax);
    EXPECT_EQ(a[3], all.and_all);
    EXPECT_EQ(a[4], all.or_all);
    EXPECT_EQ(a[5], all.xor_all);
    EXPECT_EQ((u64{a[9]} << 32) | a[8], umax);
    EXPECT_EQ(s64_of(a[10], a[11]), smin64);
    EXPECT_EQ((u64{a[13]} << 32) | a[12], all.add64);
    // Swaps: the returned values and the last one left are the first value
    // and every thread's id, once each.
    std::vector<u32> swapped{a[6]};
    u32 winners = 0;
    for (u32 i = 0; i < n; ++i) {
        swapped.push_back(gcn.Output(ret)[i * 4]);
        const u32 old = gcn.Output(ret)[i * 4 + 1];
        // Only the first compare-swap finds 0. It writes its id plus one, which is never 0, not
        // even for thread 0, so each later attempt fails and returns the winner's value.
        if (old == 0) {
            ++winners;
            EXPECT_EQ(a[7], i + 1) << "the thread whose compare-swap saw 0 wrote the word";
        } else {
            EXPECT_EQ(old, a[7]) << "thread " << i;
        }
    }
    EXPECT_EQ(winners, 1U);
    std::sort(swapped.begin(), swapped.end());
    std::vector<u32> expected_swaps(n);
    for (u32 i = 0; i < n; ++i) {
        expected_swaps[i] = i;
    }
    expected_swaps.push_back(0xABCD);
    std::sort(expected_swaps.begin(), expected_swaps.end());
    EXPECT_EQ(swapped, expected_swaps);
    for (u32 g = 0; g < groups; ++g) {
        SCOPED_TRACE(fmt::format("group {}", g));
        // Matches the 0x7fffffff that the shader writes to word 1 of the shared memory.
        AtomicFolds group{0x7FFFFFFF};
        std::vector<u32> counts;
        std::vector<u32> ors;
        for (u32 t = 0; t < Threads; ++t) {
            const u32 i = g * Threads + t;
            group.Add(in[i]);
            // The old values of the returning add and OR are words 2 and 3 of a thread's record,
            // behind the swap and compare-swap results.
            counts.push_back(gcn.Output(ret)[i * 4 + 2]);
            ors.push_back(gcn.Output(ret)[i * 4 + 3]);
        }
        // The group's record starts at s16 * 64 bytes, which is 16 words. The shader fills the
        // first nine.
        const u32* l = &gcn.Output(lds)[g * 16];
        // The shared word starts at 0, so the result is the negated sum modulo 2^32.
        EXPECT_EQ(l[0], 0 - group.sum);
        EXPECT_EQ(S(l[1]), group.smin);
        EXPECT_EQ(S(l[2]), group.smax);
        EXPECT_EQ(l[3], group.and_all);
        EXPECT_EQ(l[4], group.or_all);
        EXPECT_EQ(l[5], group.xor_all);
        EXPECT_EQ((u64{l[7]} << 32) | l[6], group.add64);
        // Each thread adds 1 once.
        EXPECT_EQ(l[8], Threads);
        std::sort(counts.begin(), counts.end());
        for (u32 t = 0; t < Threads; ++t) {
            // Atomic adds of 1 return 0, 1, 2 and so on in some order. After sorting, the value at
            // t has to be t; a repeated value would mean that two threads saw the same old word.
            EXPECT_EQ(counts[t], t) << "returning add";
        }
        // The OR word starts at 0: one thread saw 0, every other saw 1.
        EXPECT_EQ(std::count(ors.begin(), ors.end(), 0U), 1);
        // std::count returns a signed number, hence the cast of the expected count.
        EXPECT_EQ(std::count(ors.begin(), ors.end(), 1U), static_cast<long>(Threads - 1));
    }
}

} // namespace
