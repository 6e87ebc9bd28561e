// Lane operations end to end. The console's wave has 64 lanes; lavapipe's
// subgroups have 8. A workgroup of 8 threads is one subgroup there and, on
// the console, one wave whose lanes 8 to 63 are inactive: the two agree
// lane for lane, so the programs run in groups of 8 and are compared with a
// CPU model of such a wave.
#include <bit>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compute_runner.h"
#include "gcn_compute.h"

namespace {

using spirv_testing::GcnCompute;

constexpr u32 kSubgroupLanes = 8;
constexpr u32 kSubgroupSlots = 16;

// The thread's global index in v1 and its byte offset in v2, for groups of
// eight; the workgroup id X is in s16.
constexpr const char* kLanePrologue = R"(
s_lshl_b32 s17, s16, 3
v_add_i32 v1, vcc, s17, v0
v_lshlrev_b32 v2, 2, v1
v_lshlrev_b32 v7, 6, v1
buffer_load_dword v3, v2, s[0:3], 0 offen
s_waitcnt vmcnt(0)
)";

// One wave of the CPU model: the inputs of its eight active lanes.
struct Wave {
    std::vector<u32> x;
    u32 group{};
};

// Each case writes v6 (under whatever EXEC it leaves, restored after it);
// the reference gives lane t's result, or nullopt where the lane does not
// write (the output keeps its fill).
struct SubgroupLaneCase {
    const char* gcn;
    std::function<std::optional<u32>(const Wave&, u32 lane)> reference;
};

constexpr u32 Fill = 0xCDCDCDCDU;

class SpirvLanes : public ::testing::Test {
protected:
    void SetUp() override {
        gcn.profile = spirv_testing::DeviceProfile();
        gcn.group_size = kSubgroupLanes;
    }

    void RunCases(const std::vector<SubgroupLaneCase>& cases, u32 groups) {
        ASSERT_LE(cases.size(), kSubgroupSlots);
        std::vector<u32> x(kSubgroupLanes * groups);
        for (u32 i = 0; i < x.size(); ++i) {
            x[i] = (i * 0x9E3779B9U) >> 20;
        }
        gcn.AddBuffer(0, x);
        const u32 out =
            gcn.AddBuffer(8, std::vector<u32>(kSubgroupLanes * groups * kSubgroupSlots, Fill));
        std::string source = kLanePrologue;
        for (size_t k = 0; k < cases.size(); ++k) {
            source += fmt::format("s_mov_b64 s[40:41], exec\nv_mov_b32 v6, 0x{:x}\n{}\n"
                                  "buffer_store_dword v6, v7, s[8:11], 0 offen offset:{}\n"
                                  "s_mov_b64 exec, s[40:41]\n",
                                  Fill, cases[k].gcn, k * 4);
        }
        source += "s_endpgm\n";
        const auto outcome = gcn.Run(source, groups);
        RUN_OR_SKIP(outcome);
        for (u32 g = 0; g < groups; ++g) {
            Wave wave{{x.begin() + g * kSubgroupLanes, x.begin() + (g + 1) * kSubgroupLanes}, g};
            for (u32 t = 0; t < kSubgroupLanes; ++t) {
                for (size_t k = 0; k < cases.size(); ++k) {
                    const std::optional<u32> want = cases[k].reference(wave, t);
                    EXPECT_EQ(gcn.Output(out)[(g * kSubgroupLanes + t) * kSubgroupSlots + k],
                              want.value_or(Fill))
                        << cases[k].gcn << "\ngroup " << g << " lane " << t;
                }
            }
        }
    }

    GcnCompute gcn;
};

// The bits of the active lanes (0 to 7) for which `p` holds.
template <typename P>
u32 MaskOf(P p) {
    u32 mask = 0;
    for (u32 t = 0; t < kSubgroupLanes; ++t) {
        mask |= static_cast<u32>(p(t)) << t;
    }
    return mask;
}

TEST_F(SpirvLanes, ReadsWritesAndFirstLanes) {
    const std::vector<SubgroupLaneCase> cases{
        {"v_readlane_b32 s20, v3, 5\nv_mov_b32 v6, s20", [](const Wave& w, u32) { return w.x[5]; }},
        // The lane from a register known only at run time: the group id.
        {"s_and_b32 s21, s16, 7\nv_readlane_b32 s20, v3, s21\nv_mov_b32 v6, s20",
         [](const Wave& w, u32) { return w.x[w.group & 7]; }},
        {"v_readfirstlane_b32 s20, v3\nv_mov_b32 v6, s20",
         [](const Wave& w, u32) { return w.x[0]; }},
        // kSubgroupLanes 3 to 7 active, behind a branch over the inactive: the first
        // of them.
        {"v_cmp_lt_u32 vcc, 2, v0\ns_and_saveexec_b64 s[22:23], vcc\n"
         "s_cbranch_execz first_done\nv_readfirstlane_b32 s20, v3\nv_mov_b32 v6, s20\n"
         "first_done:",
         [](const Wave& w, u32 t) -> std::optional<u32> {
             if (t < 3) {
                 return std::nullopt;
             }
             return w.x[3];
         }},
        // A write into lane 2 leaves the other lanes' values.
        {"v_mul_u32_u24 v6, 10, v0\nv_writelane_b32 v6, s16, 2",
         [](const Wave& w, u32 t) { return t == 2 ? w.group : t * 10; }},
        {"v_mov_b32 v6, v3\nv_writelane_b32 v6, 99, 7\nv_readlane_b32 s20, v6, 7\n"
         "v_readlane_b32 s21, v6, 6\ns_add_u32 s20, s20, s21\nv_mov_b32 v6, s20",
         [](const Wave& w, u32) { return 99 + w.x[6]; }},
    };
    RunCases(cases, 3);
}

TEST_F(SpirvLanes, MasksAndSavedExec) {
    const auto big = [](const Wave& w) { return MaskOf([&](u32 t) { return w.x[t] > 2000; }); };
    const std::vector<SubgroupLaneCase> cases{
        {"s_mov_b32 s20, exec_lo\nv_mov_b32 v6, s20", [](const Wave&, u32) { return 0xFFU; }},
        {"s_mov_b32 s20, exec_hi\nv_mov_b32 v6, s20", [](const Wave&, u32) { return 0U; }},
        // The saved EXEC is the whole wave; EXEC is then the comparison's
        // lanes.
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_and_saveexec_b64 s[22:23], vcc\n"
         "s_mov_b32 s20, exec_lo\nv_mov_b32 v6, s20",
         [&](const Wave& w, u32 t) -> std::optional<u32> {
             if (((big(w) >> t) & 1) == 0) {
                 return std::nullopt;
             }
             return big(w);
         }},
        // ORN2 leaves EXEC = VCC OR NOT EXEC: VCC's lanes, the whole wave
        // having been in EXEC.
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_orn2_saveexec_b64 s[22:23], vcc\nv_mov_b32 v6, 4",
         [&](const Wave& w, u32 t) -> std::optional<u32> {
             if (((big(w) >> t) & 1) == 0) {
                 return std::nullopt;
             }
             return 4U;
         }},
        // A comparison's lanes into a pair, used as the select mask.
        {"s_movk_i32 s26, 2000\nv_cmp_lt_u32 s[24:25], s26, v3\n"
         "v_cndmask_b32 v6, 7, v3, s[24:25]",
         [](const Wave& w, u32 t) { return w.x[t] > 2000 ? w.x[t] : 7U; }},
        // The lane index from the two counts of -1.
        {"v_mbcnt_lo_u32_b32 v6, -1, 0\nv_mbcnt_hi_u32_b32 v6, -1, v6",
         [](const Wave&, u32 t) { return t; }},
        // The count of a mask word's bits below the lane, plus 50.
        {"v_mov_b32 v8, 0xb5\nv_mbcnt_lo_u32_b32 v6, v8, 50",
         [](const Wave&, u32 t) {
             return 50U + static_cast<u32>(std::popcount(0xB5U & ((1U << t) - 1)));
         }},
        // Whether any lane's bit is set: the 64-bit comparison with zero.
        {"v_cmp_lt_u32 vcc, 2000, v3\nv_cmp_gt_u64 s[26:27], vcc, 0\n"
         "v_cndmask_b32 v6, 2, 1, s[26:27]",
         [&](const Wave& w, u32) { return big(w) != 0 ? 1U : 2U; }},
        // The first lane whose bit is set.
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_ff1_i32_b64 s20, vcc\nv_mov_b32 v6, s20",
         [&](const Wave& w, u32) {
             return big(w) == 0 ? 0xFFFFFFFFU : static_cast<u32>(std::countr_zero(big(w)));
         }},
        // An empty mask has no first lane: -1.
        {"v_cmp_gt_u32 vcc, 0, v3\ns_ff1_i32_b64 s20, vcc\nv_mov_b32 v6, s20",
         [](const Wave&, u32) { return 0xFFFFFFFFU; }},
        // A constant is a 64-bit value: bit 40 of 1 << 40, bit 6 of 64.
        {"s_lshl_b64 s[24:25], 1, 40\ns_ff1_i32_b64 s20, s[24:25]\n"
         "s_ff1_i32_b64 s21, 64\ns_lshl_b32 s20, s20, 8\ns_or_b32 s20, s20, s21\n"
         "v_mov_b32 v6, s20",
         [](const Wave&, u32) { return (40U << 8) | 6U; }},
        // EXEC narrowed to lanes 3 to 7 without a branch.
        {"v_cmp_lt_u32 vcc, 2, v0\ns_and_saveexec_b64 s[22:23], vcc\n"
         "s_ff1_i32_b64 s20, exec\nv_mov_b32 v6, s20",
         [](const Wave&, u32 t) -> std::optional<u32> {
             return t < 3 ? std::nullopt : std::optional<u32>{3U};
         }},
    };
    RunCases(cases, 4);
}

// A lane mask read back as words: a comparison's or a carry's result in
// VCC or a scalar pair is the ballot of the active lanes' bits, the saved
// EXEC is the old EXEC, and the 64-bit logic operations and moves carry the
// words beside the lane bits.
TEST_F(SpirvLanes, MasksAsWords) {
    const auto big = [](const Wave& w) { return MaskOf([&](u32 t) { return w.x[t] > 2000; }); };
    const auto in_big = [big](const Wave& w, u32 t, u32 value) -> std::optional<u32> {
        if (((big(w) >> t) & 1) == 0) {
            return std::nullopt;
        }
        return value;
    };
    const std::vector<SubgroupLaneCase> cases{
        {"v_cmp_lt_u32 vcc, 2000, v3\nv_mov_b32 v6, vcc_lo",
         [&](const Wave& w, u32) { return big(w); }},
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_mov_b32 s20, vcc_hi\nv_mov_b32 v6, s20",
         [](const Wave&, u32) { return 0U; }},
        {"s_movk_i32 s26, 2000\nv_cmp_lt_u32 s[24:25], s26, v3\nv_mov_b32 v6, s24",
         [&](const Wave& w, u32) { return big(w); }},
        // The count of the mask's bits as a 64-bit value.
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_bcnt1_i32_b64 s20, vcc\nv_mov_b32 v6, s20",
         [&](const Wave& w, u32) { return static_cast<u32>(std::popcount(big(w))); }},
        // The carry of x + 0xfffff800 is set from x = 2048 on.
        {"v_add_i32 v6, vcc, 0xfffff800, v3\nv_mov_b32 v6, vcc_lo",
         [](const Wave& w, u32) { return MaskOf([&](u32 t) { return w.x[t] >= 2048; }); }},
        // The saved EXEC is the whole wave; CMPX leaves the narrowed EXEC in
        // VCC too.
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_and_saveexec_b64 s[22:23], vcc\nv_mov_b32 v6, s22",
         [&](const Wave& w, u32 t) { return in_big(w, t, 0xFFU); }},
        {"v_cmpx_lt_u32 vcc, 2000, v3\nv_mov_b32 v6, vcc_lo",
         [&](const Wave& w, u32 t) { return in_big(w, t, big(w)); }},
        // Logic on masks: AND with EXEC then NOT, ANDN2 of a copy of EXEC,
        // XOR, and a select by SCC.
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_and_b64 s[24:25], vcc, exec\n"
         "s_not_b64 s[26:27], s[24:25]\nv_mov_b32 v6, s26",
         [&](const Wave& w, u32) { return ~big(w); }},
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_mov_b64 s[24:25], exec\n"
         "s_andn2_b64 s[24:25], s[24:25], vcc\nv_mov_b32 v6, s24",
         [&](const Wave& w, u32) { return 0xFFU & ~big(w); }},
        {"v_cmp_lt_u32 vcc, 2000, v3\nv_cmp_gt_u32 s[24:25], 3, v0\n"
         "s_xor_b64 s[24:25], s[24:25], vcc\ns_mov_b64 vcc, s[24:25]\nv_mov_b32 v6, vcc_lo",
         [&](const Wave& w, u32) { return big(w) ^ 0x7U; }},
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_cmp_eq_u32 s16, 1\ns_cselect_b64 s[24:25], vcc, exec\n"
         "v_mov_b32 v6, s24",
         [&](const Wave& w, u32) { return w.group == 1 ? big(w) : 0xFFU; }},
        // A constant moved into VCC is its words too.
        {"s_mov_b64 vcc, 0x5a\nv_mov_b32 v6, vcc_lo", [](const Wave&, u32) { return 0x5AU; }},
    };
    RunCases(cases, 4);
}

// Counts of a scalar mask's bits below the lane (v_mbcnt with EXEC, VCC or
// a scalar pair), and the first lane of an EXEC narrowed without a branch.
TEST_F(SpirvLanes, CountsAndFirstLaneOfScalarMasks) {
    const auto big = [](const Wave& w) { return MaskOf([&](u32 t) { return w.x[t] > 2000; }); };
    const auto below = [](u32 mask, u32 t) {
        return static_cast<u32>(std::popcount(mask & ((1U << t) - 1)));
    };
    const std::vector<SubgroupLaneCase> cases{
        {"v_mbcnt_lo_u32_b32 v6, exec_lo, 0\nv_mbcnt_hi_u32_b32 v6, exec_hi, v6",
         [](const Wave&, u32 t) { return t; }},
        {"v_cmp_lt_u32 vcc, 2000, v3\nv_mbcnt_lo_u32_b32 v6, vcc_lo, 0\n"
         "v_mbcnt_hi_u32_b32 v6, vcc_hi, v6",
         [&](const Wave& w, u32 t) { return below(big(w), t); }},
        // Each lane's place among the lanes left in EXEC, plus 100 times
        // their count (the compaction that atomic counters are built on).
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_and_saveexec_b64 s[22:23], vcc\n"
         "s_mov_b64 s[24:25], exec\nv_mbcnt_lo_u32_b32 v6, s24, 0\n"
         "v_mbcnt_hi_u32_b32 v6, s25, v6\ns_bcnt1_i32_b64 s20, s[24:25]\n"
         "s_mul_i32 s20, s20, 100\nv_add_i32 v6, vcc, s20, v6",
         [&](const Wave& w, u32 t) -> std::optional<u32> {
             if (((big(w) >> t) & 1) == 0) {
                 return std::nullopt;
             }
             return below(big(w), t) + 100U * static_cast<u32>(std::popcount(big(w)));
         }},
        // No branch over the lanes the saved EXEC drops.
        {"v_cmp_lt_u32 vcc, 2, v0\ns_and_saveexec_b64 s[22:23], vcc\n"
         "v_readfirstlane_b32 s20, v3\nv_mov_b32 v6, s20",
         [](const Wave& w, u32 t) -> std::optional<u32> {
             if (t < 3) {
                 return std::nullopt;
             }
             return w.x[3];
         }},
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_and_saveexec_b64 s[22:23], vcc\n"
         "v_readfirstlane_b32 s20, v0\nv_mov_b32 v6, s20",
         [&](const Wave& w, u32 t) -> std::optional<u32> {
             if (((big(w) >> t) & 1) == 0) {
                 return std::nullopt;
             }
             return static_cast<u32>(std::countr_zero(big(w)));
         }},
    };
    RunCases(cases, 4);
}

// EXEC, VCC and scalar pairs as 64-bit sources, 64-bit scalar operations on
// constants (a 64-bit value in both words; as a mask, lane n has its bit n)
// and v_mbcnt's accumulator.
TEST_F(SpirvLanes, SixtyFourBitScalarSourcesAndConstants) {
    const auto big = [](const Wave& w) { return MaskOf([&](u32 t) { return w.x[t] > 2000; }); };
    const auto in_big = [big](const Wave& w, u32 t, u32 value) -> std::optional<u32> {
        if (((big(w) >> t) & 1) == 0) {
            return std::nullopt;
        }
        return value;
    };
    const std::vector<SubgroupLaneCase> cases{
        // EXEC: the whole wave, then the lanes a SAVEEXEC leaves (LLVM's
        // atomic optimizer counts them so).
        {"s_bcnt1_i32_b64 s21, exec\nv_mov_b32 v6, s21", [](const Wave&, u32) { return 8U; }},
        {"v_cmp_lt_u32 vcc, 2000, v3\ns_and_saveexec_b64 s[22:23], vcc\n"
         "s_bcnt1_i32_b64 s21, exec\nv_mov_b32 v6, s21",
         [&](const Wave& w, u32 t) {
             return in_big(w, t, static_cast<u32>(std::popcount(big(w))));
         }},
        {"s_flbit_i32_b64 s21, exec\nv_mov_b32 v6, s21", [](const Wave&, u32) { return 56U; }},
        {"s_lshl_b64 s[24:25], exec, 30\nv_mov_b32 v6, s25",
         [](const Wave&, u32) { return 0xFFU >> 2; }},
        {"s_bitcmp1_b64 exec, 7\ns_cselect_b32 s21, 1, 2\ns_bitcmp1_b64 exec, 8\n"
         "s_cselect_b32 s22, 10, 20\ns_add_u32 s21, s21, s22\nv_mov_b32 v6, s21",
         [](const Wave&, u32) { return 21U; }},
        // A uniform 64-bit counter: 1, then + 5 across the words.
        {"s_mov_b64 s[12:13], 1\ns_add_u32 s12, s12, 5\ns_addc_u32 s13, s13, 0\n"
         "v_mov_b32 v6, s12\nv_add_i32 v6, vcc, s13, v6",
         [](const Wave&, u32) { return 6U; }},
        {"s_mov_b64 s[12:13], 12\ns_and_b64 s[14:15], s[12:13], 7\nv_mov_b32 v6, s14\n"
         "v_add_i32 v6, vcc, s15, v6",
         [](const Wave&, u32) { return 4U; }},
        {"s_mov_b64 s[12:13], 0x12345678\ns_or_b64 s[14:15], s[12:13], 0x80000001\n"
         "v_mov_b32 v6, s14",
         [](const Wave&, u32) { return 0x92345679U; }},
        {"s_mov_b64 s[12:13], 0x12345678\ns_or_b64 s[14:15], s[12:13], 0x80000001\n"
         "v_mov_b32 v6, s15",
         [](const Wave&, u32) { return 0U; }},
        {"s_mov_b64 s[12:13], -5\ns_xor_b64 s[14:15], s[12:13], 3\nv_mov_b32 v6, s15",
         [](const Wave&, u32) { return 0xFFFFFFFFU; }},
        // Constants as lane masks.
        {"s_mov_b64 s[24:25], 0x55\nv_cndmask_b32 v6, 1, 2, s[24:25]",
         [](const Wave&, u32 t) { return (0x55U >> t) & 1 ? 2U : 1U; }},
        {"s_and_b64 vcc, exec, 0xf0\nv_cndmask_b32 v6, 1, 2, vcc",
         [](const Wave&, u32 t) { return t >= 4 ? 2U : 1U; }},
        {"s_andn2_b64 vcc, exec, 6\nv_cndmask_b32 v6, 1, 2, vcc",
         [](const Wave&, u32 t) { return t == 1 || t == 2 ? 1U : 2U; }},
        {"s_mov_b64 exec, 0x3c\nv_mov_b32 v6, 9",
         [](const Wave&, u32 t) -> std::optional<u32> {
             if (t < 2 || t > 5) {
                 return std::nullopt;
             }
             return 9U;
         }},
    };
    RunCases(cases, 3);
}

// v_mbcnt adds its accumulator to the count; the high count is 0 below
// lane 32 (the lanes 32 to 63 of a 64-wide subgroup do not exist here: the
// translation of that half is in the translator's golden IR).
TEST_F(SpirvLanes, CountsAddTheirAccumulator) {
    const std::vector<SubgroupLaneCase> cases{
        {"s_movk_i32 s14, 100\nv_mbcnt_lo_u32_b32_e64 v6, -1, s14",
         [](const Wave&, u32 t) { return 100U + t; }},
        {"v_mbcnt_hi_u32_b32 v6, -1, 0", [](const Wave&, u32) { return 0U; }},
        {"s_movk_i32 s14, 0xff\nv_mbcnt_hi_u32_b32_e64 v6, s14, 30",
         [](const Wave&, u32) { return 30U; }},
        {"v_mov_b32 v8, 0x5a\nv_mbcnt_lo_u32_b32_e64 v6, v8, v3",
         [](const Wave& w, u32 t) {
             return w.x[t] + static_cast<u32>(std::popcount(0x5AU & ((1U << t) - 1)));
         }},
    };
    RunCases(cases, 2);
}

// EXEC narrowed twice in a row (ANDN2 right after a SAVEEXEC or a CMPX)
// masks what follows by the second narrowing too.
TEST_F(SpirvLanes, ExecNarrowedTwice) {
    const auto big = [](const Wave& w, u32 t) { return w.x[t] > 2000; };
    const std::vector<SubgroupLaneCase> cases{
        {"v_cmp_lt_u32 vcc, 2000, v3\nv_cmp_gt_u32 s[24:25], 4, v0\n"
         "s_and_saveexec_b64 s[22:23], vcc\ns_andn2_b64 exec, exec, s[24:25]\nv_mov_b32 v6, 5",
         [&](const Wave& w, u32 t) -> std::optional<u32> {
             if (!big(w, t) || t < 4) {
                 return std::nullopt;
             }
             return 5U;
         }},
        {"v_cmp_gt_u32 s[24:25], 4, v0\nv_cmpx_lt_u32 vcc, 2000, v3\n"
         "s_andn2_b64 exec, exec, s[24:25]\nv_mov_b32 v6, 6",
         [&](const Wave& w, u32 t) -> std::optional<u32> {
             if (!big(w, t) || t < 4) {
                 return std::nullopt;
             }
             return 6U;
         }},
        // The store itself right after the narrowing.
        {"v_mov_b32 v6, 7\nv_cmp_lt_u32 vcc, 2000, v3\nv_cmp_gt_u32 s[24:25], 4, v0\n"
         "s_and_saveexec_b64 s[22:23], vcc\ns_andn2_b64 exec, exec, s[24:25]",
         [&](const Wave& w, u32 t) -> std::optional<u32> {
             if (!big(w, t) || t < 4) {
                 return std::nullopt;
             }
             return 7U;
         }},
    };
    RunCases(cases, 4);
}

// Lane numbers are places in the console's 64-lane wave. A group of 64
// threads is one wave there and several subgroups on a device with narrower
// ones (lavapipe: 8): a lane that v_readlane, ds_swizzle_b32 or
// s_ff1_i32_b64 names is found where it stands in the wave, and a write
// into a lane reaches that lane. A value from a lane in another subgroup of
// the device is out of reach, so a lane is checked only where the lane it
// reads from shares its subgroup.
TEST_F(SpirvLanes, LaneNumbersArePlacesInTheWave) {
    constexpr u32 WaveLanes = 64;
    struct PlacedCase {
        const char* gcn;
        // The value lane t holds, and the lane it comes from (none: its own).
        std::function<std::pair<u32, std::optional<u32>>(const std::vector<u32>& x, u32 t)>
            reference;
    };
    const std::vector<PlacedCase> cases{
        {"v_readlane_b32 s20, v3, 45\nv_mov_b32 v6, s20",
         [](const std::vector<u32>& x, u32) {
             return std::pair{x[45], std::optional{45U}};
         }},
        {"s_movk_i32 s21, 0x1a\nv_readlane_b32 s20, v3, s21\nv_mov_b32 v6, s20",
         [](const std::vector<u32>& x, u32) {
             return std::pair{x[26], std::optional{26U}};
         }},
        {"v_mul_u32_u24 v6, 10, v0\nv_writelane_b32 v6, 99, 45",
         [](const std::vector<u32>&, u32 t) {
             return std::pair{t == 45 ? 99U : t * 10, std::optional<u32>{}};
         }},
        {"ds_swizzle_b32 v6, v3 offset:swizzle(BROADCAST,32,21)\ns_waitcnt lgkmcnt(0)",
         [](const std::vector<u32>& x, u32 t) {
             const u32 from = (t & 32) | 21;
             return std::pair{x[from], std::optional{from}};
         }},
        {"ds_swizzle_b32 v6, v3 offset:swizzle(BITMASK_PERM,\"1pppp\")\ns_waitcnt lgkmcnt(0)",
         [](const std::vector<u32>& x, u32 t) {
             const u32 from = t | 16;
             return std::pair{x[from], std::optional{from}};
         }},
        {"v_cmp_lt_u32 vcc, 36, v0\ns_ff1_i32_b64 s20, vcc\nv_mov_b32 v6, s20",
         [](const std::vector<u32>&, u32) {
             return std::pair{37U, std::optional{37U}};
         }},
    };
    const u32 subgroup = gcn.profile.subgroup_size;
    ASSERT_GT(subgroup, 0U);
    gcn.group_size = WaveLanes;
    std::vector<u32> x(WaveLanes);
    for (u32 i = 0; i < x.size(); ++i) {
        x[i] = (i * 0x9E3779B9U) >> 20;
    }
    gcn.AddBuffer(0, x);
    const u32 out = gcn.AddBuffer(8, std::vector<u32>(WaveLanes * kSubgroupSlots, Fill));
    std::string source = "v_lshlrev_b32 v2, 2, v0\nv_lshlrev_b32 v7, 6, v0\n"
                         "buffer_load_dword v3, v2, s[0:3], 0 offen\ns_waitcnt vmcnt(0)\n";
    for (size_t k = 0; k < cases.size(); ++k) {
        source += fmt::format("v_mov_b32 v6, 0x{:x}\n{}\n"
                              "buffer_store_dword v6, v7, s[8:11], 0 offen offset:{}\n",
                              Fill, cases[k].gcn, k * 4);
    }
    source += "s_endpgm\n";
    const auto outcome = gcn.Run(source, 1);
    RUN_OR_SKIP(outcome);
    for (u32 t = 0; t < WaveLanes; ++t) {
        for (size_t k = 0; k < cases.size(); ++k) {
            const auto [want, from] = cases[k].reference(x, t);
            if (from && *from / subgroup != t / subgroup) {
                continue;
            }
            EXPECT_EQ(gcn.Output(out)[t * kSubgroupSlots + k], want)
                << cases[k].gcn << "\nlane " << t;
        }
    }
}

// Swizzles of ds_swizzle_b32 within groups of four and by bit masks of the
// lane index, each lane reading another's value.
TEST_F(SpirvLanes, DataShareSwizzles) {
    const std::vector<SubgroupLaneCase> cases{
        {"ds_swizzle_b32 v6, v3 offset:swizzle(QUAD_PERM,3,2,1,0)\ns_waitcnt lgkmcnt(0)",
         [](const Wave& w, u32 t) { return w.x[(t & ~3U) | (3 - (t & 3))]; }},
        {"ds_swizzle_b32 v6, v3 offset:swizzle(SWAP,1)\ns_waitcnt lgkmcnt(0)",
         [](const Wave& w, u32 t) { return w.x[t ^ 1]; }},
        {"ds_swizzle_b32 v6, v3 offset:swizzle(SWAP,4)\ns_waitcnt lgkmcnt(0)",
         [](const Wave& w, u32 t) { return w.x[t ^ 4]; }},
        {"ds_swizzle_b32 v6, v3 offset:swizzle(REVERSE,8)\ns_waitcnt lgkmcnt(0)",
         [](const Wave& w, u32 t) { return w.x[t ^ 7]; }},
        {"ds_swizzle_b32 v6, v3 offset:swizzle(BROADCAST,4,2)\ns_waitcnt lgkmcnt(0)",
         [](const Wave& w, u32 t) { return w.x[(t & ~3U) | 2]; }},
    };
    RunCases(cases, 2);
}

} // namespace
