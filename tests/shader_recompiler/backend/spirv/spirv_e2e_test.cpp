// GCN compute programs through the whole pipeline on lavapipe: assembled by
// LLVM, translated, emitted, validated by spirv-val, run with real buffers
// and compared with a reference computed here on the CPU.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "gcn_compute.h"
#include "compute_runner.h"

namespace {

using spirv_testing::GcnCompute;

constexpr u32 Threads = GcnCompute::GroupSize;

// The thread's global index in v1 and its byte offset (x4) in v2; the
// workgroup id X arrives in s16, after the 16 user-data registers.
constexpr const char* kPrologue = R"(
s_lshl_b32 s17, s16, 6
v_add_i32 v1, vcc, s17, v0
v_lshlrev_b32 v2, 2, v1
)";

// Fails (or skips, without a device) the test for a harness outcome.
#define RUN_OR_SKIP(outcome)                                                                   \
    if (!(outcome).assembled) {                                                                \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                         \
    }                                                                                          \
    if ((outcome).skipped) {                                                                   \
        GTEST_SKIP() << (outcome).error;                                                       \
    }                                                                                          \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error

std::vector<u32> Iota(u32 count, u32 scale, u32 bias) {
    std::vector<u32> words(count);
    for (u32 i = 0; i < count; ++i) {
        words[i] = i * scale + bias;
    }
    return words;
}

u32 F(f32 value) {
    return std::bit_cast<u32>(value);
}

class SpirvEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        gcn.profile = spirv_testing::DeviceProfile();
    }
    GcnCompute gcn;
};

TEST_F(SpirvEndToEnd, BufferLoadAddStore) {
    const u32 groups = 3;
    const u32 a = gcn.AddBuffer(0, Iota(Threads * groups, 3, 7));
    const u32 b = gcn.AddBuffer(4, Iota(Threads * groups, 0xFFFF0001U, 1));
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * groups, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
buffer_load_dword v4, v2, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v3, vcc, v3, v4
buffer_store_dword v3, v2, s[8:11], 0 offen
s_endpgm
)",
                                 groups);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads * groups; ++i) {
        EXPECT_EQ(gcn.Output(out)[i], gcn.Output(a)[i] + gcn.Output(b)[i]) << "thread " << i;
    }
}

// One integer operation per output slot: out[thread * 16 + slot].
struct IntCase {
    const char* gcn; // writes v5 from v3 (a) and v4 (b)
    std::function<u32(u32, u32)> reference;
};

TEST_F(SpirvEndToEnd, IntegerArithmetic) {
    const std::vector<IntCase> cases{
        {"v_mul_lo_u32 v5, v3, v4", [](u32 x, u32 y) { return x * y; }},
        {"v_mul_hi_u32 v5, v3, v4",
         [](u32 x, u32 y) { return static_cast<u32>((u64{x} * y) >> 32); }},
        {"v_mul_hi_i32 v5, v3, v4",
         [](u32 x, u32 y) {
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
    ASSERT_LE(cases.size(), 16U);
    std::vector<u32> a(Threads);
    std::vector<u32> b(Threads);
    for (u32 i = 0; i < Threads; ++i) {
        a[i] = i * 0x9E3779B9U + (i % 3 == 0 ? 0x80000000U : 0);
        b[i] = (i * 0x85EBCA6BU) ^ 0x5bd1e995U;
    }
    b[0] = 0;
    a[1] = 0;
    const u32 ia = gcn.AddBuffer(0, a);
    const u32 ib = gcn.AddBuffer(4, b);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 16, 0xCDCDCDCDU));
    std::string source = std::string{kPrologue} + R"(
buffer_load_dword v3, v2, s[0:3], 0 offen
buffer_load_dword v4, v2, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_lshlrev_b32 v6, 6, v1
)";
    for (size_t k = 0; k < cases.size(); ++k) {
        source += std::string{cases[k].gcn} + "\n";
        source += "buffer_store_dword v5, v6, s[8:11], 0 offen offset:" + std::to_string(k * 4) +
                  "\n";
    }
    source += "s_endpgm\n";
    const auto outcome = gcn.Run(source);
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        for (size_t k = 0; k < cases.size(); ++k) {
            EXPECT_EQ(gcn.Output(out)[i * 16 + k], cases[k].reference(gcn.Output(ia)[i],
                                                                       gcn.Output(ib)[i]))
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
        b[i] = F(specials[(i / specials.size()) % specials.size()]);
    }
    struct FloatCase {
        const char* gcn;
        std::function<u32(f32, f32)> reference;
    };
    const auto flag = [](bool v) { return static_cast<u32>(v); };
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
        {"v_cvt_f32_i32 v5, v4", [](f32, f32 y) { return F(static_cast<f32>(std::bit_cast<s32>(y))); }},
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
    for (size_t k = 0; k < cases.size(); ++k) {
        source += std::string{cases[k].gcn} + "\n";
        source += "buffer_store_dword v5, v6, s[8:11], 0 offen offset:" + std::to_string(k * 4) +
                  "\n";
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
        const f64 value = 0.25 * i - 3.0;
        const u64 bits = std::bit_cast<u64>(value);
        a[i * 2] = static_cast<u32>(bits);
        a[i * 2 + 1] = static_cast<u32>(bits >> 32);
    }
    const u32 ia = gcn.AddBuffer(0, a);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(Threads * 8, 0xCDCDCDCDU));
    const auto outcome = gcn.Run(std::string{kPrologue} + R"(
v_lshlrev_b32 v2, 3, v1
buffer_load_dwordx2 v[4:5], v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_f64 v[4:5], v[4:5], 1.0
v_lshlrev_b32 v6, 5, v1
buffer_store_dwordx2 v[4:5], v6, s[8:11], 0 offen
s_mov_b64 s[20:21], 0x89abcdef
s_lshl_b64 s[20:21], s[20:21], 4
v_mov_b32 v7, s20
v_mov_b32 v8, s21
buffer_store_dwordx2 v[7:8], v6, s[8:11], 0 offen offset:8
v_cvt_f32_f64 v9, 0x400c0000
v_cvt_i32_f64 v10, 0xc0240000
buffer_store_dwordx2 v[9:10], v6, s[8:11], 0 offen offset:16
s_endpgm
)");
    RUN_OR_SKIP(outcome);
    for (u32 i = 0; i < Threads; ++i) {
        const std::vector<u32>& o = gcn.Output(out);
        const u64 in_bits = u64{gcn.Output(ia)[i * 2]} | u64{gcn.Output(ia)[i * 2 + 1]} << 32;
        const u64 want = std::bit_cast<u64>(std::bit_cast<f64>(in_bits) + 1.0);
        EXPECT_EQ(u64{o[i * 8]} | u64{o[i * 8 + 1]} << 32, want) << "thread " << i;
        EXPECT_EQ(u64{o[i * 8 + 2]} | u64{o[i * 8 + 3]} << 32, 0x89abcdefULL << 4);
        EXPECT_EQ(o[i * 8 + 4], F(3.5f));
        EXPECT_EQ(o[i * 8 + 5], static_cast<u32>(-10));
    }
}

} // namespace
