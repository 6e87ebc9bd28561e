// GCN compute programs through the whole pipeline on lavapipe: assembled by
// LLVM, translated, emitted, validated by spirv-val, run with real buffers
// and compared with a reference computed here on the CPU.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "e2e_programs.h"
#include "gcn_compute.h"
#include "compute_runner.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/instruction.h"

namespace {

using spirv_testing::GcnCompute;
using namespace spirv_testing::programs;

using spirv_testing::F;
using spirv_testing::Threads;

// Fills word i with i * scale + bias in u32 arithmetic, so large scales wrap modulo 2^32: with
// scale 0xFFFF0001 and bias 1, word 1 is 0xFFFF0002 and word 2 is 0xFFFE0003.
std::vector<u32> Iota(u32 count, u32 scale, u32 bias) {
    std::vector<u32> words(count);
    for (u32 i = 0; i < count; ++i) {
        words[i] = i * scale + bias;
    }
    return words;
}

// googletest builds a fresh fixture for each TEST_F, so buffers and user data set by one test are
// not seen by the next. A test adds its buffers first, runs the program, and then reads results
// through the indices AddBuffer returned.
class SpirvEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        gcn.profile = spirv_testing::DeviceProfile();
    }
    GcnCompute gcn;
};

TEST_F(SpirvEndToEnd, BufferLoadAddStore) {
    const u32 groups = 3;
    // The first argument is the user-data register where the buffer's V# starts: 0, 4 and 8 are
    // s[0:3], s[4:7] and s[8:11] in the programs.
    const u32 a = gcn.AddBuffer(0, Iota(Threads * groups, 3, 7));
    const u32 b = gcn.AddBuffer(4, Iota(Threads * groups, 0xFFFF0001U, 1));
    // Outputs start as 0xCDCDCDCD so that a word the program failed to store shows up as a
    // mismatch rather than as a plausible zero.
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * groups, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + kBufferLoadAddStore, groups);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads * groups; ++i) {
        EXPECT_EQ(gcn.Output(out)[i], gcn.Output(a)[i] + gcn.Output(b)[i]) << "thread " << i;
    }
}

// One integer operation per output slot: out[thread * 16 + slot].
struct IntCase {
    const char* gcn; // writes v5 from v3 (a) and v4 (b)
    // Takes and returns raw 32-bit patterns; the signed cases cast inside the lambda, so one
    // signature serves signed and unsigned instructions.
    std::function<u32(u32, u32)> reference;
};

TEST_F(SpirvEndToEnd, IntegerArithmetic) {
    // The position of a case is its output slot. The "rev" shifts take the count as their first
    // source, hence v4 before v3, and the references mask it with 31 because a C++ shift by 32 or
    // more is undefined.
    const std::vector<IntCase> cases{
        {"v_mul_lo_u32 v5, v3, v4", [](u32 x, u32 y) { return x * y; }},
        {"v_mul_hi_u32 v5, v3, v4",
         [](u32 x, u32 y) { return static_cast<u32>((u64{x} * y) >> 32); }},
        {"v_mul_hi_i32 v5, v3, v4",
         [](u32 x, u32 y) {
             // Widening to s64 before multiplying keeps the sign in the high word: -1 times 2 is
             // -2, whose high word is 0xFFFFFFFF, where the unsigned instruction gives 1.
             return static_cast<u32>(
                 static_cast<u64>(s64{static_cast<s32>(x)} * static_cast<s32>(y)) >> 32);
         }},
        {"v_sub_i32 v5, vcc, v3, v4", [](u32 x, u32 y) { return x - y; }},
        {"v_lshlrev_b32 v5, v4, v3", [](u32 x, u32 y) { return x << (y & 31); }},
        {"v_ashrrev_i32 v5, v4, v3",
         [](u32 x, u32 y) { return static_cast<u32>(static_cast<s32>(x) >> (y & 31)); }},
        {"v_bfe_u32 v5, v3, 4, 8", [](u32 x, u32) { return (x >> 4) & 0xFF; }},
        {"v_bfe_i32 v5, v3, 28, 4",
         [](u32 x, u32) { return static_cast<u32>(static_cast<s32>(x) >> 28); }},
        {"v_min_i32 v5, v3, v4",
         [](u32 x, u32 y) {
             return static_cast<u32>(std::min(static_cast<s32>(x), static_cast<s32>(y)));
         }},
        {"v_max_u32 v5, v3, v4", [](u32 x, u32 y) { return std::max(x, y); }},
        {"v_bcnt_u32_b32 v5, v3, 0", [](u32 x, u32) { return static_cast<u32>(std::popcount(x)); }},
        {"v_ffbh_u32 v5, v3",
         [](u32 x, u32) { return x == 0 ? 0xFFFFFFFFU : static_cast<u32>(std::countl_zero(x)); }},
        {"v_xor_b32 v5, v3, v4", [](u32 x, u32 y) { return x ^ y; }},
        {"v_cmp_lt_i32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [](u32 x, u32 y) { return static_cast<u32>(static_cast<s32>(x) < static_cast<s32>(y)); }},
        {"v_cmp_gt_u32 vcc, v3, v4\nv_cndmask_b32 v5, 7, v4, vcc",
         [](u32 x, u32 y) { return x > y ? y : 7U; }},
        {"v_mad_u32_u24 v5, v3, v4, v3",
         [](u32 x, u32 y) { return (x & 0xFFFFFF) * (y & 0xFFFFFF) + x; }},
    };
    // A thread's row is 16 words and the list fills it exactly. A seventeenth case would store
    // into slot 0 of the next thread, so adding one means widening the row, the shift of v6 and
    // the indexing below.
    ASSERT_LE(cases.size(), 16U);
    std::vector<u32> a(Threads);
    std::vector<u32> b(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        // Multiplying by large odd constants spreads the bits, and adding 0x80000000 flips the
        // sign bit on every third thread, so signed and unsigned instructions see operands on
        // which they disagree.
        a[i] = i * 0x9E3779B9U + (i % 3 == 0 ? 0x80000000U : 0);
        b[i] = (i * 0x85EBCA6BU) ^ 0x5bd1e995U;
    }
    // Thread 0 gets a zero multiplier and shift count against a = 0x80000000. Thread 1 gets a = 0,
    // the input for which v_ffbh_u32 returns all ones instead of a bit position.
    b[0] = 0;
    a[1] = 0;
    const u32 ia = gcn.AddBuffer(0, a);
    const u32 ib = gcn.AddBuffer(4, b);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 16, 0xCDCDCDCDU));
    // v6 becomes the byte offset of the thread's row: the thread index times 64, that is 16 words
    // of 4 bytes. Inputs use v2, which advances by one word per thread.
    std::string source = std::string{kPrologue} + R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
buffer_load_dword v4, v2, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_lshlrev_b32 v6, 6, v1
)";
    // The cases run one after another in a single program and share v5 and vcc, so the result is
    // stored before the next case overwrites it. A case must leave v3, v4 and v6 alone, since
    // later cases and stores still read them.
    for (size_t k = 0; k < cases.size(); ++k) {
        source += std::string{cases[k].gcn} + "\n";
        source +=
            "buffer_store_dword v5, v6, s[8:11], 0 offen offset:" + std::to_string(k * 4) + "\n";
    }
    source += "s_endpgm\n";
    const auto outcome = gcn.Run(source);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        for (size_t k = 0; k < cases.size(); ++k) {
            // The reference is fed the inputs read back from the buffers after the run, while the
            // failure message prints the words the test prepared.
            EXPECT_EQ(gcn.Output(out)[i * 16 + k],
                      cases[k].reference(gcn.Output(ia)[i], gcn.Output(ib)[i]))
                << cases[k].gcn << " of " << std::hex << a[i] << ", " << b[i];
        }
    }
}

// Float operations and comparisons, NaN and infinities among the inputs.
TEST_F(SpirvEndToEnd, FloatArithmeticAndNanComparisons) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const std::vector<f32> specials{nan, inf, -inf, 0.0f, -0.0f, 1.0f, -2.5f, 3.0e8f};
    std::vector<u32> a(Threads);
    std::vector<u32> b(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        a[i] = F(specials[i % specials.size()]);
        // The first operand cycles through the eight specials and the second moves on after each
        // full cycle, so 64 threads cover all 64 ordered pairs. Thread 17, for example, pairs inf
        // with -inf, whose sum is NaN.
        b[i] = F(specials[(i / specials.size()) % specials.size()]);
    }
    struct FloatCase {
        // Results are returned as bit patterns, so float results and the 0 or 1 of a comparison go
        // through the same slots and the same check.
        const char* gcn;
        std::function<u32(f32, f32)> reference;
    };
    const auto flag = [](bool v) { return static_cast<u32>(v); };
    // The negated comparisons differ from their opposites only on NaN: nge is true for an
    // unordered pair where lt is false. Likewise lg is false on NaN while neq is true, so the
    // references spell out the negation rather than simplify it.
    const std::vector<FloatCase> cases{
        {"v_add_f32 v5, v3, v4", [](f32 x, f32 y) { return F(x + y); }},
        {"v_sub_f32 v5, v3, v4", [](f32 x, f32 y) { return F(x - y); }},
        {"v_mul_f32 v5, v3, v4", [](f32 x, f32 y) { return F(x * y); }},
        {"v_cmp_lt_f32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [&](f32 x, f32 y) { return flag(x < y); }},
        {"v_cmp_nge_f32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [&](f32 x, f32 y) { return flag(!(x >= y)); }},
        {"v_cmp_eq_f32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [&](f32 x, f32 y) { return flag(x == y); }},
        {"v_cmp_neq_f32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [&](f32 x, f32 y) { return flag(!(x == y)); }},
        {"v_cmp_lg_f32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [&](f32 x, f32 y) { return flag(x < y || x > y); }},
        {"v_cmp_u_f32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [&](f32 x, f32 y) { return flag(std::isnan(x) || std::isnan(y)); }},
        {"v_cmp_o_f32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [&](f32 x, f32 y) { return flag(!std::isnan(x) && !std::isnan(y)); }},
        {"v_cmp_nlt_f32 vcc, v3, v4\nv_cndmask_b32 v5, 0, 1, vcc",
         [&](f32 x, f32 y) { return flag(!(x < y)); }},
        {"v_cvt_f32_i32 v5, v4",
         [](f32, f32 y) { return F(static_cast<f32>(std::bit_cast<s32>(y))); }},
    };
    const u32 ia = gcn.AddBuffer(0, a);
    const u32 ib = gcn.AddBuffer(4, b);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 16, 0xCDCDCDCDU));
    std::string source = std::string{kPrologue} + R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
buffer_load_dword v4, v2, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_lshlrev_b32 v6, 6, v1
)";
    // As in the integer test, a case stores v5 at byte offset 4 * k of its row before the next one
    // reuses the register; the row has room for 16 cases.
    for (size_t k = 0; k < cases.size(); ++k) {
        source += std::string{cases[k].gcn} + "\n";
        source +=
            "buffer_store_dword v5, v6, s[8:11], 0 offen offset:" + std::to_string(k * 4) + "\n";
    }
    source += "s_endpgm\n";
    const auto outcome = gcn.Run(source);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        const f32 x = std::bit_cast<f32>(gcn.Output(ia)[i]);
        const f32 y = std::bit_cast<f32>(gcn.Output(ib)[i]);
        for (size_t k = 0; k < cases.size(); ++k) {
            const u32 got = gcn.Output(out)[i * 16 + k];
            const u32 want = cases[k].reference(x, y);
            // The sign and payload of a computed NaN are not fixed, so any NaN is accepted where
            // one is expected. Everything else is compared bit for bit, which also tells 0.0 from
            // -0.0. Comparison flags 0 and 1 are not NaN patterns and take the exact path.
            if (std::isnan(std::bit_cast<f32>(want))) {
                EXPECT_TRUE(std::isnan(std::bit_cast<f32>(got))) << cases[k].gcn;
            } else {
                EXPECT_EQ(got, want) << cases[k].gcn << " of " << x << ", " << y;
            }
        }
    }
}

// 64-bit operands: the 32-bit literal of a double operand is its high
// dword, that of a 64-bit integer operand is zero-extended; inline
// constants of double operands are doubles.
TEST_F(SpirvEndToEnd, SixtyFourBitLiterals) {
    std::vector<u32> a(Threads * 2);
    for (u32 i = 0; i < Threads; ++i) {
        // Steps of a quarter from -3.0 to 12.75 are exact in a double, and so is adding 1.0, so
        // the result can be compared by its bits.
        const f64 value = 0.25 * i - 3.0;
        const u64 bits = std::bit_cast<u64>(value);
        // A double takes two consecutive words with the low one first, the order in which the
        // 64-bit results are put back together below.
        a[i * 2] = static_cast<u32>(bits);
        a[i * 2 + 1] = static_cast<u32>(bits >> 32);
    }
    const u32 ia = gcn.AddBuffer(0, a);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 8, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + kSixtyFourBitLiterals);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        const std::vector<u32>& o = gcn.Output(out);
        const u64 in_bits = u64{gcn.Output(ia)[i * 2]} | u64{gcn.Output(ia)[i * 2 + 1]} << 32;
        const u64 want = std::bit_cast<u64>(std::bit_cast<f64>(in_bits) + 1.0);
        EXPECT_EQ(u64{o[i * 8]} | u64{o[i * 8 + 1]} << 32, want) << "thread " << i;
        // The shift carries bits across the word boundary and exposes the extension: zero-extended
        // the result is 0x89ABCDEF0 with high word 8, while a sign-extended literal would give the
        // high word 0xFFFFFFF8.
        EXPECT_EQ(u64{o[i * 8 + 2]} | u64{o[i * 8 + 3]} << 32, 0x89abcdefULL << 4);
        EXPECT_EQ(o[i * 8 + 4], F(3.5f));
        // The rows are eight words wide, of which words 6 and 7 are not compared.
        EXPECT_EQ(o[i * 8 + 5], static_cast<u32>(-10));
    }
}

// Scalar loads from a constant buffer through its V#, at immediate offsets
// and at a byte offset held in a user-data register.
TEST_F(SpirvEndToEnd, ScalarConstantBufferLoads) {
    gcn.AddBuffer(12, {100, 200, 300, 400, 500, 600});
    // The offset is in bytes: 16 selects word 4 of the constant buffer, the 500 expected in the
    // last slot.
    gcn.SetUserData(4, 16);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 4, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + kScalarConstantBufferLoads);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        const u32* o = &gcn.Output(out)[i * 4];
        // Adding the thread index makes this slot differ between threads, so a result written to
        // the wrong row is noticed.
        EXPECT_EQ(o[0], 200 + i);
        EXPECT_EQ(o[1], 300U);
        EXPECT_EQ(o[2], 400U);
        EXPECT_EQ(o[3], 500U);
    }
}

// Data share: every thread writes its word to LDS, the group meets at a
// barrier, and each reads its neighbour's.
TEST_F(SpirvEndToEnd, DataShareExchangeThroughABarrier) {
    // The size is in bytes, one word for each thread of a group, and has to be set before Run.
    gcn.shared_memory_size = Threads * 4;
    const u32 groups = 2;
    const u32 in = gcn.AddBuffer(0, Iota(Threads * groups, 0x01010101U, 5));
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * groups, 0xCDCDCDCDU));
    const auto outcome =
        gcn.Run(std::string{kPrologue} + kDataShareExchangeThroughABarrier, groups);
    RUN_OR_SKIP(outcome);
    for (u32 g = 0; g < groups; ++g) {
        for (u32 t = 0; t < Threads; ++t) {
            // The neighbour index wraps within the group, so thread 63 expects the word of thread
            // 0 of its own group. Inputs differ between the two groups, so data leaking from one
            // group's LDS to the other would fail.
            EXPECT_EQ(gcn.Output(out)[g * Threads + t],
                      gcn.Output(in)[g * Threads + (t + 1) % Threads])
                << "group " << g << " thread " << t;
        }
    }
}

// Buffer and LDS atomics from every thread of two groups on shared words.
// The increments and decrements wrap at the limit in their data operand.
TEST_F(SpirvEndToEnd, AtomicsOnBuffersAndDataShare) {
    // Four words of LDS. The per-group results are copied out in rows of four, of which the first
    // three are checked.
    gcn.shared_memory_size = 16;
    const u32 groups = 2;
    const u32 in = gcn.AddBuffer(0, Iota(Threads * groups, 7, 3));
    std::vector<u32> init(8, 0);
    // An unsigned minimum has to start from the largest value, or no input could replace it. Zero
    // is the matching start for the sums and the maximum.
    init[2] = 0xFFFFFFFFU; // umin
    init[5] = 5;           // dec from 5 with limit 10
    const u32 acc = gcn.AddBuffer(8, init);
    const u32 out = gcn.AddBuffer(4, std::vector<u32>(groups * 4, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + kAtomicsOnBuffersAndDataShare, groups);
    RUN_OR_SKIP(outcome);
    const std::vector<u32>& values = gcn.Output(in);
    const u32 n = Threads * groups;
    u32 sum = 0;
    u32 max = 0;
    u32 min = 0xFFFFFFFFU;
    // Threads reach the atomics in no fixed order, so the test checks final values that do not
    // depend on it: sums, extremes and wrapped counts.
    for (u32 i = 0; i < n; ++i) {
        sum += values[i];
        max = std::max(max, values[i]);
        min = std::min(min, values[i]);
    }
    const std::vector<u32>& a = gcn.Output(acc);
    EXPECT_EQ(a[0], sum);
    EXPECT_EQ(a[1], max);
    EXPECT_EQ(a[2], min);
    // 128 increments from 0 wrapping after 10: 128 mod 11.
    EXPECT_EQ(a[3], n % 11);
    // The sum of the numbers 0 to 127, which is 8128 in whatever order the threads contributed.
    EXPECT_EQ(a[4], n * (n - 1) / 2);
    // 128 decrements from 5, back to 10 after 0: 5, 4, .., 0, 10, 9, ..
    EXPECT_EQ(a[5], (5 + 11 * 12 - n) % 11);
    for (u32 g = 0; g < groups; ++g) {
        u32 group_sum = 0;
        u32 group_max = 0;
        for (u32 t = 0; t < Threads; ++t) {
            group_sum += values[g * Threads + t];
            group_max = std::max(group_max, values[g * Threads + t]);
        }
        EXPECT_EQ(gcn.Output(out)[g * 4], group_sum) << "group " << g;
        // LDS belongs to one group, so the count covers 64 threads rather than 128: 64 mod 11 is
        // 9.
        EXPECT_EQ(gcn.Output(out)[g * 4 + 1], Threads % 11) << "group " << g;
        EXPECT_EQ(gcn.Output(out)[g * 4 + 2], group_max) << "group " << g;
    }
}

// Float minimum and maximum atomics without device float atomics: one
// integer atomic on the bit pattern, chosen by the value's sign.
TEST_F(SpirvEndToEnd, FloatAtomicMinMaxOnTheBitPattern) {
    // Pins the path under test: with native float atomics in the profile, the integer fallback
    // would not be what runs.
    ASSERT_FALSE(gcn.profile.supports_buffer_fp32_atomic_min_max);
    std::vector<u32> in(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        // Inputs run from -50 to 28.75 in steps of 1.25, all exact in f32, so the extremes can be
        // compared with plain equality.
        in[i] = F((static_cast<f32>(i) - 40.0f) * 1.25f);
    }
    const u32 ia = gcn.AddBuffer(0, in);
    // Starting values: 0.5 for the minimum, -1000 for the maximum, -0.5 and
    // 1000 for the second pair (already beyond every input).
    const u32 acc = gcn.AddBuffer(8, {F(0.5f), F(-1000.0f), F(-1000.0f), F(1000.0f)});
    const auto outcome = gcn.Run(std::string{kPrologue} + kFloatAtomicMinMaxOnTheBitPattern);
    RUN_OR_SKIP(outcome);
    // The minimum starts positive and ends at -50, the maximum starts negative and ends at 28.75.
    // Both cross zero, where the order of the bit patterns reverses: among negative floats a
    // larger unsigned pattern is a smaller value.
    f32 min = 0.5f;
    f32 max = -1000.0f;
    for (u32 i = 0; i < Threads; ++i) {
        min = std::min(min, std::bit_cast<f32>(gcn.Output(ia)[i]));
        max = std::max(max, std::bit_cast<f32>(gcn.Output(ia)[i]));
    }
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(acc)[0]), min);
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(acc)[1]), max);
    // Words 2 and 3 start at -1000 and 1000, outside the input range on either side, and must come
    // back unchanged.
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(acc)[2]), -1000.0f);
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(acc)[3]), 1000.0f);
}

// Divergent flow: threads take either side of a branch and run loops of
// their own trip counts; a uniform scalar loop runs around them.
TEST_F(SpirvEndToEnd, DivergentBranchesAndLoops) {
    std::vector<u32> counts(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        // Trip counts range from 0 to 12 and vary between neighbouring threads. Threads 0, 13, 26,
        // 39 and 52 get 0, which tests a loop whose body must not run.
        counts[i] = (i * 7) % 13;
    }
    gcn.AddBuffer(0, counts);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 2, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + kDivergentBranchesAndLoops);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        const u32 c = counts[i];
        // Threads below 32 and the rest take different sides of the branch. Thread 1 has c = 7 and
        // expects 21; thread 33 has c = 10 and expects 3 * 20 = 60.
        EXPECT_EQ(gcn.Output(out)[i * 2], 3 * (i < 32 ? c : 2 * c)) << "thread " << i;
        // The sum of 0 to c - 1, so c = 7 gives 21. The zero case is written out because c - 1
        // would wrap in u32.
        EXPECT_EQ(gcn.Output(out)[i * 2 + 1], c == 0 ? 0 : c * (c - 1) / 2) << "thread " << i;
    }
}

// Integer packing saturates each component to its field, as the packing
// conversions do.
TEST_F(SpirvEndToEnd, PackingSaturatesToTheField) {
    // Values are paired by index with the second list and sit on or just past the 16-bit limits.
    // 0x10005 tells saturation from truncation: saturated it is 0xFFFF, while masking would leave
    // 5.
    const std::vector<u32> a{
        0x0001FFFFU, 5, 0x10005U, 0xFFFFFFFFU, 0x7FFF, 0x8000, static_cast<u32>(-40000), 0};
    const std::vector<u32> b{7,
                             0x12345678U,
                             0x10007U,
                             0x80000000U,
                             static_cast<u32>(-32768),
                             static_cast<u32>(-32769),
                             40000,
                             0xFFFF};
    std::vector<u32> in_a(Threads);
    std::vector<u32> in_b(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        in_a[i] = a[i % a.size()];
        in_b[i] = b[i % b.size()];
    }
    gcn.AddBuffer(0, in_a);
    gcn.AddBuffer(4, in_b);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 2, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + kPackingSaturatesToTheField);
    RUN_OR_SKIP(outcome);
    const auto u16 = [](u32 v) { return std::min(v, 0xFFFFU); };
    const auto s16 = [](u32 v) {
        // The mask drops the sign extension of a negative result, which would otherwise overwrite
        // the other component: -1 clamps to 0xFFFFFFFF and has to become 0xFFFF.
        return static_cast<u32>(std::clamp(static_cast<s32>(v), -32768, 32767)) & 0xFFFF;
    };
    for (u32 i = 0; i < Threads; ++i) {
        const u32 x = in_a[i];
        const u32 y = in_b[i];
        // For thread 0, with x = 0x1FFFF and y = 7, the unsigned word is 0x0007FFFF and the signed
        // one in the next slot is 0x00077FFF.
        EXPECT_EQ(gcn.Output(out)[i * 2], u16(x) | u16(y) << 16) << std::hex << x << " " << y;
        EXPECT_EQ(gcn.Output(out)[i * 2 + 1], s16(x) | s16(y) << 16) << std::hex << x << " " << y;
    }
}

// Conversions between floats and integers of each width.
TEST_F(SpirvEndToEnd, Conversions) {
    const std::vector<f32> floats{-1.5f, 2.75f, 0.0f, 100000.5f, -7.0f, 0.49f, 3.5f, 65535.0f};
    std::vector<u32> in(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        // Each further group of eight threads scales the list by the next integer, up to 8. The
        // largest magnitude is then 800004, well inside s32, so the C++ casts below are defined.
        in[i] = F(floats[i % floats.size()] * static_cast<f32>(1 + i / 8));
    }
    const u32 ia = gcn.AddBuffer(0, in);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 8, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + kConversions);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        const f32 x = std::bit_cast<f32>(gcn.Output(ia)[i]);
        // The cast truncates toward zero, so -1.5 becomes -1 and not -2.
        const s32 truncated = static_cast<s32>(x);
        const u32* o = &gcn.Output(out)[i * 8];
        EXPECT_EQ(o[0], static_cast<u32>(truncated)) << x;
        EXPECT_EQ(o[1], F(static_cast<f32>(truncated))) << x;
        EXPECT_EQ(o[2], F(static_cast<f32>(i)));
        EXPECT_EQ(o[3], F(x));
        // Byte 1 of the truncated integer, converted as an unsigned value: 100000 is 0x186A0, so
        // the byte is 0x86 and the result 134.0.
        EXPECT_EQ(o[4], F(static_cast<f32>((static_cast<u32>(truncated) >> 8) & 0xFF))) << x;
        // The half float is in the low 16 bits, and the upper half of the word is left out of the
        // comparison. Inputs too large for a half, such as 100000.5, become infinity, 0x7C00.
        EXPECT_EQ(o[5] & 0xFFFF, static_cast<u32>(std::bit_cast<u16>(static_cast<_Float16>(x))))
            << x;
        // Rounds to nearest with halves going up, so -1.5 gives -1 where rounding away from zero
        // would give -2. Word 7 of the row is not compared.
        EXPECT_EQ(o[6], static_cast<u32>(static_cast<s32>(std::floor(x + 0.5f)))) << x;
    }
}

// The unsigned small float of a 10/11/11 format: the reference of the
// conversion functions the module defines.
u32 UnsignedSmallFloat(f32 value, u32 m) {
    const u32 bits = F(value);
    // The sign test comes before the NaN and infinity tests, so anything with the sign bit set,
    // -inf included, becomes 0.
    if (bits == 0 || (bits >> 31) != 0) {
        return 0;
    }
    if (std::isnan(value)) {
        return (31U << m) | 1;
    }
    if (std::isinf(value)) {
        return 31U << m;
    }
    // The unbiased exponent is read straight from the f32 bits. An f32 denormal has a zero field
    // and gives -127, which the next branch takes.
    const s32 e = static_cast<s32>((bits >> 23) & 0xFF) - 127;
    if (e <= -15) {
        // Below 2^-14 the result is a denormal, counted in units of 2^-(m + 14). For m = 6, 2^-20
        // is one unit and encodes as 0x001.
        const u32 d = static_cast<u32>(std::nearbyint(value * static_cast<f32>(1U << (m + 14))));
        // Rounding can reach 1 << m, which is the encoding of the smallest normal value. 2^-14 -
        // 2^-22 with m = 6 is 63.75 units, rounds to 64 and gives 0x40.
        return (d >> m) != 0 ? 1U << m : d;
    }
    // Scales the significand to an integer from 1 << m up to 2 << m and rounds it, ties to even in
    // the default rounding mode. The leading one is still present and is masked off below.
    const u32 r = static_cast<u32>(std::nearbyint(std::ldexp(value, static_cast<s32>(m) - e)));
    // Rounding up may carry into the next power of two; the significand is then halved and the
    // exponent raised by one to compensate.
    const bool overflow = r >= (2U << m);
    const u32 mantissa = (overflow ? r >> 1 : r) & ((1U << m) - 1);
    const s32 biased = (overflow ? e + 1 : e) + 15;
    // Finite values too large for the format become the largest finite one, not infinity. With m =
    // 5, 65024 scales to 63.5, rounds to 64, carries to a biased exponent of 31 and ends as 64512.
    if (biased > 30) {
        return (30U << m) | ((1U << m) - 1);
    }
    return mantissa | static_cast<u32>(biased) << m;
}

// A formatted store of three floats as 11/11/10-bit unsigned floats, and the
// formatted load of the packed word back.
TEST_F(SpirvEndToEnd, UnsignedSmallFloatsOfTheTenElevenElevenFormat) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const std::vector<f32> values{1.0f,
                                  0.5f,
                                  65024.0f,
                                  std::ldexp(1.0f, -14),
                                  std::ldexp(1.0f, -20),
                                  -3.0f,
                                  inf,
                                  nan,
                                  1.0e10f,
                                  0.0f,
                                  -0.0f,
                                  3.14159f,
                                  std::ldexp(1.0f, -14) - std::ldexp(1.0f, -22),
                                  1000.0f,
                                  0.001f,
                                  7.0f};
    std::vector<u32> in(Threads * 3);
    for (u32 i = 0; i < Threads * 3; ++i) {
        // The list has 16 entries and a thread takes three, so within the first 48 words each
        // value passes through all three components. Later words are scaled by 1.5 to bring in
        // other mantissas.
        in[i] = F(values[i % values.size()] * (i >= values.size() * 3 ? 1.5f : 1.0f));
    }
    gcn.AddBuffer(0, in);
    const u32 packed = gcn.AddBuffer(8, std::vector<u32>(Threads, 0xCDCDCDCDU));
    const u32 back = gcn.AddBuffer(4, std::vector<u32>(Threads * 3, 0xCDCDCDCDU));
    const auto outcome =
        gcn.Run(std::string{kPrologue} + kUnsignedSmallFloatsOfTheTenElevenElevenFormat);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        const f32 x = std::bit_cast<f32>(in[i * 3]);
        const f32 y = std::bit_cast<f32>(in[i * 3 + 1]);
        const f32 z = std::bit_cast<f32>(in[i * 3 + 2]);
        // The components occupy bits 0-10, 11-21 and 22-31. NaN is compared by its exact encoding
        // here, unlike in the float arithmetic test, so the module has to produce the same
        // mantissa bit as the reference.
        const u32 want = UnsignedSmallFloat(x, 6) | UnsignedSmallFloat(y, 6) << 11 |
                         UnsignedSmallFloat(z, 5) << 22;
        EXPECT_EQ(gcn.Output(packed)[i], want)
            << std::hex << "thread " << i << ": " << x << " " << y << " " << z;
    }
    // Spot values of the formats: 1.0 is 0x3C0 (11 bits) and 0x1E0 (10 bits).
    EXPECT_EQ(UnsignedSmallFloat(1.0f, 6), 0x3C0U);
    // These checks pin the reference itself to known encodings, so that agreement with the shader
    // is not the only evidence for it.
    EXPECT_EQ(UnsignedSmallFloat(1.0f, 5), 0x1E0U);
    EXPECT_EQ(UnsignedSmallFloat(std::ldexp(1.0f, -20), 6), 0x001U);
    // The first 16 unpacked floats line up with the value list, so index k is the round trip of
    // values[k] through component k % 3.
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(back)[0]), 1.0f);
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(back)[1]), 0.5f);
    // 65024 is the largest 11-bit value; in the 10-bit third component it
    // rounds beyond the largest, 64512, and saturates there.
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(back)[2]), 64512.0f);
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(back)[3]), std::ldexp(1.0f, -14));
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(back)[4]), std::ldexp(1.0f, -20));
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(back)[5]), 0.0f);
    EXPECT_TRUE(std::isnan(std::bit_cast<f32>(gcn.Output(back)[7])));
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(back)[6]), inf);
    EXPECT_EQ(std::bit_cast<f32>(gcn.Output(back)[8]), 64512.0f);
}

// Float to integer conversions saturate: out-of-range values give the
// nearest representable integer and NaN gives 0.
TEST_F(SpirvEndToEnd, FloatToIntegerConversionsSaturate) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    // 2147483520 and 4294967040 are the largest floats below 2^31 and 2^32, so they must convert
    // exactly and not saturate. 3.0e9 saturates as signed but is in range as unsigned.
    const std::vector<f32> values{
        3.0e9f, -3.0e9f,       5.0e9f,         nan,           inf,   -inf,
        -1.5f,  2147483520.0f, -2147483648.0f, 4294967040.0f, 0.75f, -0.0f};
    std::vector<u32> in(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        in[i] = F(values[i % values.size()]);
    }
    gcn.AddBuffer(0, in);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 2, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + kFloatToIntegerConversionsSaturate);
    RUN_OR_SKIP(outcome);
    // The limits are tested before the cast because an out-of-range float to integer cast is
    // undefined in C++. NaN goes first, since it fails both range comparisons and would reach the
    // cast.
    const auto to_s32 = [](f32 x) -> u32 {
        if (std::isnan(x)) {
            return 0;
        }
        // The bound is 2^31 itself because 2^31 - 1 has no f32 representation.
        if (x >= 2147483648.0f) {
            return 0x7FFFFFFFU;
        }
        if (x <= -2147483648.0f) {
            return 0x80000000U;
        }
        return static_cast<u32>(static_cast<s32>(x));
    };
    const auto to_u32 = [](f32 x) -> u32 {
        // Negative inputs clamp to 0. Values between 0 and 1, such as 0.75, get past this test and
        // truncate to 0 in the cast.
        if (std::isnan(x) || x <= 0.0f) {
            return 0;
        }
        if (x >= 4294967296.0f) {
            return 0xFFFFFFFFU;
        }
        return static_cast<u32>(x);
    };
    for (u32 i = 0; i < Threads; ++i) {
        const f32 x = std::bit_cast<f32>(in[i]);
        EXPECT_EQ(gcn.Output(out)[i * 2], to_s32(x)) << x;
        EXPECT_EQ(gcn.Output(out)[i * 2 + 1], to_u32(x)) << x;
    }
}

// The byte size of a buffer whose V# lies in the flat user data
// (EmitContext::GetBufferSize): num_records, times the stride when the
// stride is not 0. Nothing in the back end calls it yet, so the test builds
// the entry function around it: the context of a program that reads a table
// through its user data (and so has the flat buffer), one size per V# the
// test appends to the flat buffer, stored to the program's output buffer.
TEST(SpirvBufferSize, IsTheRecordCountTimesTheStride) {
    struct Case {
        u32 stride;
        u32 num_records;
    };
    // The list covers a zero stride, the largest stride that 14 bits hold, zero records, and a
    // product that overflows 32 bits.
    const std::vector<Case> cases{
        {0, 256}, {4, 64}, {16, 3}, {0x3FFF, 2}, {12, 0}, {0, 0xFFFFFFFFU}, {2, 0x80000001U},
    };
    alignas(16) static const std::array<u32, 4> table{11, 22, 33, 44};
    GcnCompute gcn;
    gcn.profile = spirv_testing::DeviceProfile();
    // The address of the table occupies s[0:1], from which the program's s_load_dword reads. The
    // values loaded do not reach the checked results; the load is there to make the translation
    // produce a flat buffer.
    gcn.SetUserPointer(0, table.data());
    const u32 out = gcn.AddBuffer(4, std::vector<u32>(cases.size(), 0xCDCDCDCDU));
    spirv_testing::TranslatedProgram translated;
    // This program is translated but not run. It supplies the Info, with its flat buffer and one
    // guest buffer, from which the hand-built module below takes its declarations.
    auto outcome = gcn.TranslateOnly(R"(
s_load_dword s8, s[0:1], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, s8
v_lshlrev_b32 v2, 2, v0
buffer_store_dword v1, v2, s[4:7], 0 offen
s_endpgm
)",
                                     translated);
    RUN_OR_SKIP(outcome);
    Shader::Info& info = *translated.info;
    ASSERT_EQ(info.buffers.size(), 2U);
    // The V#s after the flat buffer's own words; word 1 carries the stride
    // in bits 16-29 among other bits, word 3 anything.
    std::vector<u32> flat = info.flattened_ud_buf;
    // The dword index of the first appended V#; the V# of case k then starts at first + 4 * k.
    const u32 first = static_cast<u32>(flat.size());
    for (const Case& c : cases) {
        // The bits around the stride are set on purpose: stride 4 gives word 1 the value
        // 0xC004ABCD, so extracting the field without masking both sides would yield a wrong size.
        flat.insert(flat.end(),
                    {0x1000U, 0xC0000000U | c.stride << 16 | 0xABCDU, c.num_records, 0xFFFFFFFFU});
    }
    Shader::Backend::Bindings bindings{};
    Shader::Backend::SPIRV::EmitContext ctx{gcn.profile, translated.runtime_info, info, bindings};
    using Alias = Shader::Backend::SPIRV::EmitContext::BufferAlias;
    // Selects the program's output buffer rather than the flat one, because the sizes are stored
    // through its u32 view.
    const auto guest = std::find_if(ctx.buffers.begin(), ctx.buffers.end(), [](const auto& def) {
        return def.buffer_type == Shader::BufferType::Guest;
    });
    ASSERT_NE(guest, ctx.buffers.end());
    const auto& view = (*guest)[Alias::U32];
    const Sirit::Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                          ctx.OpTypeFunction(ctx.void_id));
    ctx.OpLabel();
    for (u32 k = 0; k < cases.size(); ++k) {
        const Sirit::Id size = ctx.GetBufferSize(first + 4 * k);
        // The first index selects the array member of the buffer block and the second its element
        // k, so the size of case k lands in word k.
        ctx.OpStore(ctx.OpAccessChain(view.pointer_type, view.variable,
                                      {ctx.u32_zero_value, ctx.ConstU32(k)}),
                    size);
    }
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", ctx.interfaces);
    // One invocation is enough, since the function body stores all the sizes itself.
    ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {1U, 1U, 1U});
    // SPIR-V requires a capability to be declared for integer types of 8, 16 and 64 bits; this
    // module is assembled by hand, so the test adds them itself.
    for (const spv::Capability cap :
         {spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64}) {
        ctx.AddCapability(cap);
    }
    const std::vector<u32> words = ctx.Assemble();
    const auto validation = spirv_testing::Validate(words);
    // Passes when the validator could not be run, and fails only if it ran and rejected the
    // module.
    ASSERT_TRUE(!validation.ran || validation.valid)
        << validation.output << spirv_testing::Disassemble(words, false);

    // Bindings in Info order: the flat buffer and the output.
    std::vector<u32> sizes(cases.size(), 0xCDCDCDCDU);
    spirv_testing::ComputeJob job;
    job.module = &words;
    // The job's buffers have to follow the order of info.buffers. The job holds pointers, so flat
    // and sizes must outlive the run, and the results appear directly in sizes.
    for (const Shader::BufferResource& resource : info.buffers) {
        job.buffers.push_back(resource.buffer_type == Shader::BufferType::SrtFlatbuf ? &flat
                                                                                     : &sizes);
    }
    job.push_data.assign(30, 0);
    const auto run = spirv_testing::RunCompute(job);
    // An environment that cannot run the job skips the test, while a run that was attempted and
    // failed is an error.
    if (run.skipped) {
        GTEST_SKIP() << run.why;
    }
    ASSERT_TRUE(run.ran) << run.why;
    (void)out;
    for (u32 k = 0; k < cases.size(); ++k) {
        // The product wraps in u32 as the shader's does: stride 2 with 0x80000001 records gives 2.
        const u32 want =
            cases[k].stride == 0 ? cases[k].num_records : cases[k].num_records * cases[k].stride;
        EXPECT_EQ(sizes[k], want) << "stride " << cases[k].stride << " records "
                                  << cases[k].num_records;
    }
}

// Without a flat user-data buffer there is nothing to read the V# from.
TEST(SpirvBufferSize, StopsWithoutAFlatBuffer) {
    // The threadsafe style re-executes the test binary for the child process, so the set-up in
    // this test runs again there before the statement expected to die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GcnCompute gcn;
    // The program has a guest buffer but no pointer in its user data, so translation leaves it
    // without a flat buffer.
    gcn.AddBuffer(4, std::vector<u32>(Threads));
    spirv_testing::TranslatedProgram translated;
    auto outcome = gcn.TranslateOnly(R"(
v_lshlrev_b32 v2, 2, v0
buffer_store_dword v0, v2, s[4:7], 0 offen
s_endpgm
)",
                                     translated);
    // Only a missing assembler skips the test; an error from a later stage fails it in the next
    // assertion.
    if (!outcome.assembled) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    Shader::Backend::Bindings bindings{};
    Shader::Backend::SPIRV::EmitContext ctx{gcn.profile, translated.runtime_info, *translated.info,
                                            bindings};
    // Opens a function and a block so that GetBufferSize would have a place to emit instructions.
    // They are not closed, because the module is not assembled.
    ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                   ctx.OpTypeFunction(ctx.void_id));
    ctx.OpLabel();
    EXPECT_DEATH((void)ctx.GetBufferSize(0), "Assertion Failed!");
}

} // namespace
