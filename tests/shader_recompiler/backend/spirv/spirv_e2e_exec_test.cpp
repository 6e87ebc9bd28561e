// EXEC scopes end to end: programs that narrow EXEC and give it back in
// every form the console's compilers use (SAVEEXEC, V_CMPX, an AND or XOR
// into EXEC; restored by a move or an OR; LLVM's if/else through
// OR_SAVEEXEC), nested up to three deep, one
// after the other, with and without the branch that skips a scope on an
// empty mask. Each shape is written once as a list of steps, from which the
// test makes both the GCN program and the result of a CPU model of a
// 64-lane wave (one EXEC mask, the lanes' accumulators). The lanes are the
// threads of a 64-thread group, and every condition is on the thread id, so
// the results do not depend on how wide the device's subgroups are.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compute_runner.h"
#include "e2e_programs.h"
#include "gcn_compute.h"
#include "shader_recompiler/frontend/instruction.h"

namespace {

using spirv_testing::GcnCompute;
using spirv_testing::programs::kPrologue;

constexpr u32 Lanes = GcnCompute::GroupSize;
constexpr u32 Slots = 32;

// How a scope narrows EXEC: keeps the lanes that meet its condition
// (SAVEEXEC, V_CMPX, an AND into EXEC) or those that do not (an XOR into
// EXEC of the condition's active lanes, LLVM's else half). `IfElse` is
// LLVM's if/else: a SAVEEXEC whose pair is XOR-ed into the else lanes, and
// at the Else step an OR_SAVEEXEC of them followed by an XOR into EXEC.
enum class Narrow { SaveExec, Cmpx, And, Xor, IfElse };
// How a scope gives EXEC back: a move of the saved mask or an OR with it.
enum class Restore { Mov, Or };

// A condition on the thread id: lanes below k, or from k on.
struct Cond {
    bool below;
    u32 k;
    [[nodiscard]] u64 Mask() const {
        const u64 low = k >= 64 ? ~u64{0} : (u64{1} << k) - 1;
        return below ? low : ~low;
    }
};

constexpr Cond Below(u32 k) {
    return {true, k};
}
constexpr Cond From(u32 k) {
    return {false, k};
}

// One shape: a list of steps. Scope n saves EXEC in s[20 + 2n : 21 + 2n].
class Shape {
public:
    Shape(std::string name_, bool skip_) : name{std::move(name_)}, skip{skip_} {}

    Shape& Open(Narrow how, Cond cond) {
        steps.push_back({Step::Open, how, cond, {}, depth++, 0});
        return *this;
    }
    // The else half of the innermost scope, opened by `IfElse`.
    Shape& Else() {
        steps.push_back({Step::Else, {}, {}, {}, depth - 1, 0});
        return *this;
    }
    // v6 += value in the lanes of EXEC.
    Shape& Add(int value) {
        steps.push_back({Step::Add, {}, {}, {}, 0, value});
        return *this;
    }
    // Gives back the EXEC scope `level` saved (default: the innermost),
    // which closes the scopes inside it too.
    Shape& Close(Restore how, int level = -1) {
        const int target = level < 0 ? depth - 1 : level;
        steps.push_back({Step::Close, {}, {}, how, target, 0});
        depth = target;
        return *this;
    }

    // The GCN program; labels carry `tag` to stay unique in a program of
    // several shapes.
    [[nodiscard]] std::string Gcn(u32 tag) const {
        std::string text;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            const std::string pair =
                fmt::format("s[{}:{}]", 20 + 2 * step.level, 21 + 2 * step.level);
            switch (step.kind) {
            case Step::Open: {
                const char* op = step.cond.below ? "gt" : "le";
                const std::string compare =
                    fmt::format("v_cmp_{}_u32 vcc, {}, v0\n", op, step.cond.k);
                switch (step.narrow) {
                case Narrow::SaveExec:
                    text += compare + fmt::format("s_and_saveexec_b64 {}, vcc\n", pair);
                    break;
                case Narrow::IfElse:
                    text += compare + fmt::format("s_and_saveexec_b64 {0}, vcc\n"
                                                  "s_xor_b64 {0}, exec, {0}\n",
                                                  pair);
                    break;
                case Narrow::Cmpx:
                    text += fmt::format("s_mov_b64 {}, exec\nv_cmpx_{}_u32 vcc, {}, v0\n", pair, op,
                                        step.cond.k);
                    break;
                case Narrow::And:
                    text += fmt::format("s_mov_b64 {}, exec\n", pair) + compare +
                            "s_and_b64 exec, exec, vcc\n";
                    break;
                case Narrow::Xor:
                    text += fmt::format("s_mov_b64 {}, exec\n", pair) + compare +
                            "s_and_b64 s[60:61], vcc, exec\ns_xor_b64 exec, exec, s[60:61]\n";
                    break;
                }
                if (skip) {
                    text += fmt::format("s_cbranch_execz skip_{}_{}\n", tag, i);
                }
                break;
            }
            case Step::Else:
                text += SkipLabels(tag, i) + fmt::format("s_or_saveexec_b64 {0}, {0}\n"
                                                         "s_xor_b64 exec, exec, {0}\n",
                                                         pair);
                if (skip) {
                    text += fmt::format("s_cbranch_execz skip_{}_{}\n", tag, i);
                }
                break;
            case Step::Add:
                text += fmt::format("v_add_f32 v6, 0x{:x}, v6\n",
                                    std::bit_cast<u32>(static_cast<f32>(step.value)));
                break;
            case Step::Close:
                text += SkipLabels(tag, i);
                text += step.restore == Restore::Mov
                            ? fmt::format("s_mov_b64 exec, {}\n", pair)
                            : fmt::format("s_or_b64 exec, exec, {}\n", pair);
                break;
            }
        }
        return text;
    }

    // v6 of each lane after the shape, by the CPU model.
    [[nodiscard]] std::vector<u32> Model() const {
        u64 exec = ~u64{0};
        std::vector<u64> saved(4);
        std::vector<f32> v6(Lanes, 0.0f);
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            switch (step.kind) {
            case Step::Open:
                saved[step.level] = exec;
                if (step.narrow == Narrow::Xor) {
                    exec ^= step.cond.Mask() & exec;
                } else {
                    exec &= step.cond.Mask();
                }
                if (step.narrow == Narrow::IfElse) {
                    saved[step.level] &= ~exec; // the else lanes
                }
                if (skip && exec == 0) {
                    i = SkipTarget(i) - 1; // the close (or the else) runs
                }
                break;
            case Step::Else: {
                // OR_SAVEEXEC keeps the then lanes and gives the whole mask
                // back; the XOR leaves the else lanes.
                const u64 then = exec;
                exec = (exec | saved[step.level]) ^ then;
                saved[step.level] = then;
                if (skip && exec == 0) {
                    i = ClosedAt(i) - 1;
                }
                break;
            }
            case Step::Add:
                for (u32 lane = 0; lane < Lanes; ++lane) {
                    if ((exec >> lane) & 1) {
                        v6[lane] += static_cast<f32>(step.value);
                    }
                }
                break;
            case Step::Close:
                exec = step.restore == Restore::Mov ? saved[step.level] : exec | saved[step.level];
                break;
            }
        }
        std::vector<u32> words(Lanes);
        for (u32 lane = 0; lane < Lanes; ++lane) {
            words[lane] = std::bit_cast<u32>(v6[lane]);
        }
        return words;
    }

    std::string name;

private:
    struct Step {
        enum Kind { Open, Else, Add, Close } kind;
        Narrow narrow;
        Cond cond;
        Restore restore;
        int level;
        int value;
    };

    // The step that closes the scope opened (or turned to its else half) at
    // step `open`.
    [[nodiscard]] size_t ClosedAt(size_t open) const {
        for (size_t i = open + 1; i < steps.size(); ++i) {
            if (steps[i].kind == Step::Close && steps[i].level <= steps[open].level) {
                return i;
            }
        }
        return steps.size();
    }

    // Where the skip branch of step `from` lands: the else half of an
    // if/else, else the close.
    [[nodiscard]] size_t SkipTarget(size_t from) const {
        const size_t close = ClosedAt(from);
        if (steps[from].kind == Step::Open && steps[from].narrow == Narrow::IfElse) {
            for (size_t i = from + 1; i < close; ++i) {
                if (steps[i].kind == Step::Else && steps[i].level == steps[from].level) {
                    return i;
                }
            }
        }
        return close;
    }

    // The labels of the skip branches that land at step `at`.
    [[nodiscard]] std::string SkipLabels(u32 tag, size_t at) const {
        std::string text;
        for (size_t j = 0; j < at && skip; ++j) {
            if ((steps[j].kind == Step::Open || steps[j].kind == Step::Else) &&
                SkipTarget(j) == at) {
                text += fmt::format("skip_{}_{}:\n", tag, j);
            }
        }
        return text;
    }

    bool skip;
    int depth = 0;
    std::vector<Step> steps;
};

constexpr Narrow kNarrows[] = {Narrow::SaveExec, Narrow::Cmpx, Narrow::And, Narrow::Xor};

const char* NameOf(Narrow how) {
    switch (how) {
    case Narrow::SaveExec:
        return "saveexec";
    case Narrow::Cmpx:
        return "cmpx";
    case Narrow::And:
        return "and";
    case Narrow::Xor:
        return "xor";
    case Narrow::IfElse:
        return "if/else";
    }
    return "";
}

const char* NameOf(Restore how) {
    return how == Restore::Mov ? "mov" : "or";
}

std::string SkipName(bool skip) {
    return skip ? ", skipped on empty" : "";
}

std::vector<Shape> ScopeShapes() {
    std::vector<Shape> shapes;
    for (const bool skip : {false, true}) {
        // Depth 1: each narrowing with each restore.
        for (const Narrow how : kNarrows) {
            for (const Restore back : {Restore::Mov, Restore::Or}) {
                shapes.emplace_back(
                    fmt::format("{} closed by {}{}", NameOf(how), NameOf(back), SkipName(skip)),
                    skip);
                shapes.back().Add(1).Open(how, Below(32)).Add(10).Close(back).Add(100);
            }
        }
        // Depth 2: every pair of narrowings, each closed in turn.
        for (const Narrow outer : kNarrows) {
            for (const Narrow inner : kNarrows) {
                const Restore back = inner == outer ? Restore::Mov : Restore::Or;
                shapes.emplace_back(fmt::format("{} in {}, closed by {}{}", NameOf(inner),
                                                NameOf(outer), NameOf(back), SkipName(skip)),
                                    skip);
                shapes.back()
                    .Add(1)
                    .Open(outer, Below(32))
                    .Add(10)
                    .Open(inner, From(16))
                    .Add(100)
                    .Close(back)
                    .Add(1000)
                    .Close(back == Restore::Mov ? Restore::Or : Restore::Mov)
                    .Add(10000);
            }
        }
        // Two narrowings in a row given back at once by the outer saved mask.
        for (const Narrow how : {Narrow::SaveExec, Narrow::Cmpx}) {
            for (const Restore back : {Restore::Mov, Restore::Or}) {
                shapes.emplace_back(fmt::format("two {} given back at once by {}{}", NameOf(how),
                                                NameOf(back), SkipName(skip)),
                                    skip);
                shapes.back()
                    .Open(how, Below(32))
                    .Add(1)
                    .Open(how, Below(16))
                    .Add(1)
                    .Close(back, 0)
                    .Add(0);
            }
        }
        // Depth 3.
        const Narrow triples[][3] = {{Narrow::SaveExec, Narrow::Cmpx, Narrow::And},
                                     {Narrow::Xor, Narrow::SaveExec, Narrow::Cmpx},
                                     {Narrow::And, Narrow::Xor, Narrow::SaveExec}};
        for (const auto& t : triples) {
            shapes.emplace_back(fmt::format("{} in {} in {}{}", NameOf(t[2]), NameOf(t[1]),
                                            NameOf(t[0]), SkipName(skip)),
                                skip);
            shapes.back()
                .Open(t[0], Below(48))
                .Add(1)
                .Open(t[1], From(8))
                .Add(10)
                .Open(t[2], Below(40))
                .Add(100)
                .Close(Restore::Or)
                .Add(1000)
                .Close(Restore::Mov)
                .Add(10000)
                .Close(Restore::Or)
                .Add(100000);
        }
        // LLVM's if/else (OR_SAVEEXEC at the else), alone and nested, with
        // ifs inside both halves.
        shapes.emplace_back(fmt::format("if/else{}", SkipName(skip)), skip);
        shapes.back()
            .Add(1)
            .Open(Narrow::IfElse, Below(32))
            .Add(10)
            .Else()
            .Add(100)
            .Close(Restore::Or);
        shapes.emplace_back(fmt::format("if/else with empty halves{}", SkipName(skip)), skip);
        shapes.back()
            .Open(Narrow::IfElse, Below(64))
            .Add(1)
            .Else()
            .Add(10)
            .Close(Restore::Or)
            .Open(Narrow::IfElse, From(64))
            .Add(100)
            .Else()
            .Add(1000)
            .Close(Restore::Or);
        shapes.emplace_back(
            fmt::format("ifs in both halves of an if/else in an and{}", SkipName(skip)), skip);
        shapes.back()
            .Open(Narrow::And, Below(48))
            .Add(1)
            .Open(Narrow::IfElse, From(16))
            .Add(10)
            .Open(Narrow::SaveExec, Below(40))
            .Add(100)
            .Close(Restore::Or)
            .Else()
            .Add(1000)
            .Open(Narrow::Cmpx, From(8))
            .Add(10000)
            .Close(Restore::Mov)
            .Close(Restore::Or)
            .Add(100000)
            .Close(Restore::Or)
            .Add(7);
        // Scopes one after the other, the second inside a third.
        shapes.emplace_back(fmt::format("two ifs in a row{}", SkipName(skip)), skip);
        shapes.back()
            .Add(1100)
            .Open(Narrow::SaveExec, Below(32))
            .Add(1)
            .Close(Restore::Or)
            .Open(Narrow::SaveExec, Below(16))
            .Add(-1000)
            .Close(Restore::Or);
        shapes.emplace_back(fmt::format("three scopes in a row, one nested{}", SkipName(skip)),
                            skip);
        shapes.back()
            .Open(Narrow::Cmpx, From(32))
            .Add(1)
            .Close(Restore::Mov)
            .Open(Narrow::And, Below(8))
            .Add(10)
            .Close(Restore::Or)
            .Open(Narrow::Xor, From(56))
            .Add(100)
            .Open(Narrow::SaveExec, From(4))
            .Add(1000)
            .Close(Restore::Or)
            .Close(Restore::Mov)
            .Add(10000);
    }
    return shapes;
}

class SpirvExecScopes : public ::testing::Test {
protected:
    void SetUp() override {
        gcn.profile = spirv_testing::DeviceProfile();
    }
    GcnCompute gcn;
};

TEST_F(SpirvExecScopes, ShapesMatchTheWaveModel) {
    const std::vector<Shape> shapes = ScopeShapes();
    for (size_t first = 0; first < shapes.size(); first += Slots) {
        const size_t count = std::min<size_t>(Slots, shapes.size() - first);
        GcnCompute run;
        run.profile = gcn.profile;
        const u32 out = run.AddBuffer(8, std::vector<u32>(Lanes * Slots, 0xCDCDCDCDU));
        std::string source{kPrologue};
        source += "v_lshlrev_b32 v7, 7, v1\n";
        for (size_t k = 0; k < count; ++k) {
            source += fmt::format("v_mov_b32 v6, 0\n{}buffer_store_dword v6, v7, s[8:11], 0 "
                                  "offen offset:{}\n",
                                  shapes[first + k].Gcn(static_cast<u32>(first + k)), k * 4);
        }
        source += "s_endpgm\n";
        const auto outcome = run.Run(source);
        RUN_OR_SKIP(outcome);
        for (size_t k = 0; k < count; ++k) {
            const Shape& shape = shapes[first + k];
            const std::vector<u32> want = shape.Model();
            for (u32 lane = 0; lane < Lanes; ++lane) {
                EXPECT_EQ(std::bit_cast<f32>(run.Output(out)[lane * Slots + k]),
                          std::bit_cast<f32>(want[lane]))
                    << shape.name << ": lane " << lane << "\n"
                    << shape.Gcn(0);
            }
        }
    }
}

// Programs whose lanes the hardware gives as a function of the thread id:
// lane masks written under a narrowed EXEC, labels inside a scope, saved
// masks overwritten or spoiled, and lane numbers and constant masks (which
// must not depend on the device's subgroup width). Each leaves its result
// in v6 under a full EXEC.
struct LaneCase {
    const char* name;
    const char* gcn;
    u32 (*hardware)(u32 lane);
};

const LaneCase kLaneCases[] = {
    {"a compare into a pair under a narrowed EXEC clears the inactive lanes' bits",
     R"(v_cmp_gt_u32 s[30:31], 64, v0
        v_cmp_gt_u32 vcc, 32, v0
        s_and_saveexec_b64 s[20:21], vcc
        v_cmp_gt_u32 s[30:31], 16, v0
        s_or_b64 exec, exec, s[20:21]
        v_cndmask_b32_e64 v6, 0, 1, s[30:31])",
     [](u32 lane) { return lane < 16 ? 1U : 0U; }},
    {"a compare into VCC under a narrowed EXEC clears the inactive lanes' bits",
     R"(v_cmp_gt_u32 vcc, 64, v0
        v_cmp_le_u32 s[40:41], 32, v0
        s_and_saveexec_b64 s[20:21], s[40:41]
        v_cmp_gt_u32 vcc, 48, v0
        s_mov_b64 exec, s[20:21]
        v_cndmask_b32 v6, 0, 1, vcc)",
     [](u32 lane) { return lane >= 32 && lane < 48 ? 1U : 0U; }},
    {"a compare under a narrowed EXEC at a label clears the inactive lanes' bits",
     R"(v_cmp_gt_u32 s[30:31], 64, v0
        v_cmp_gt_u32 vcc, 32, v0
        s_and_saveexec_b64 s[20:21], vcc
        s_branch inside
      inside:
        v_cmp_gt_u32 s[30:31], 16, v0
        s_or_b64 exec, exec, s[20:21]
        v_cndmask_b32_e64 v6, 0, 1, s[30:31])",
     [](u32 lane) { return lane < 16 ? 1U : 0U; }},
    {"a carry under a narrowed EXEC: 0 in the inactive lanes, their register kept",
     R"(v_mov_b32 v5, -1
        v_add_i32 v4, vcc, 1, v5
        v_cmp_gt_u32 s[40:41], 32, v0
        s_and_saveexec_b64 s[20:21], s[40:41]
        v_add_i32 v4, vcc, v0, v0
        s_or_b64 exec, exec, s[20:21]
        v_mov_b32 v7, 0x3e8
        v_cndmask_b32 v6, 0, v7, vcc
        v_or_b32 v6, v6, v4)",
     [](u32 lane) { return lane < 32 ? 2 * lane : 0U; }},
    {"a uniform loop inside an if without its skip branch runs in the if's lanes",
     R"(v_mov_b32 v6, 0
        v_cmp_gt_u32 vcc, 32, v0
        s_and_saveexec_b64 s[20:21], vcc
        s_mov_b32 s30, 3
      loop:
        v_mad_u32_u24 v6, v0, 1, v6
        s_sub_u32 s30, s30, 1
        s_cmp_lg_u32 s30, 0
        s_cbranch_scc1 loop
        s_or_b64 exec, exec, s[20:21]
        v_mad_u32_u24 v6, 1, 1, v6)",
     [](u32 lane) { return lane < 32 ? 3 * lane + 1 : 1U; }},
    {"a compare with EXEC written into the saved pair leaves nothing to restore",
     R"(v_mov_b32 v6, 0
        s_mov_b64 s[20:21], exec
        v_cmpx_gt_u32_e64 s[20:21], 32, v0
        s_mov_b64 exec, s[20:21]
        v_mad_u32_u24 v6, 1, 5, v6
        s_mov_b64 exec, -1
        v_mad_u32_u24 v6, 1, 10, v6)",
     [](u32 lane) { return lane < 32 ? 15U : 10U; }},
    {"the else mask OR-ed in after a further AND gives back only its own lanes",
     R"(v_mov_b32 v6, 0
        v_cmp_gt_u32 vcc, 32, v0
        s_and_saveexec_b64 s[20:21], vcc
        s_xor_b64 s[20:21], exec, s[20:21]
        v_cmp_gt_u32 vcc, 16, v0
        s_and_b64 exec, exec, vcc
        s_or_b64 exec, exec, s[20:21]
        v_mad_u32_u24 v6, 1, 1, v6
        s_mov_b64 exec, -1)",
     [](u32 lane) { return lane < 16 || lane >= 32 ? 1U : 0U; }},
    {"the lane index from the two counts of -1",
     R"(v_mbcnt_lo_u32_b32_e64 v6, -1, 0
        v_mbcnt_hi_u32_b32_e64 v6, -1, v6)",
     [](u32 lane) { return lane; }},
    {"the counts of a constant mask's bits below the lane",
     R"(s_mov_b64 s[30:31], -16
        v_mbcnt_lo_u32_b32_e64 v6, s30, 0
        v_mbcnt_hi_u32_b32_e64 v6, s31, v6)",
     [](u32 lane) { return lane < 4 ? 0U : lane - 4; }},
    {"constant EXEC masks",
     R"(v_mov_b32 v6, 0
        s_mov_b64 exec, 15
        v_mad_u32_u24 v6, 1, 1, v6
        s_mov_b64 exec, -16
        v_mad_u32_u24 v6, 1, 2, v6
        s_mov_b32 exec_lo, 0xff0000
        s_mov_b32 exec_hi, 0xf0
        v_mad_u32_u24 v6, 1, 4, v6
        s_mov_b64 exec, -1)",
     [](u32 lane) {
         return (lane < 4 ? 1U : 2U) +
                ((lane >= 16 && lane < 24) || (lane >= 36 && lane < 40) ? 4U : 0U);
     }},
    {"a constant mask's lane bits",
     R"(s_mov_b64 s[30:31], -16
        v_cndmask_b32_e64 v6, 0, 1, s[30:31])",
     [](u32 lane) { return lane < 4 ? 0U : 1U; }},
};

TEST_F(SpirvExecScopes, LaneCasesMatchTheHardware) {
    for (const LaneCase& c : kLaneCases) {
        SCOPED_TRACE(c.name);
        GcnCompute run;
        run.profile = gcn.profile;
        const u32 out = run.AddBuffer(8, std::vector<u32>(Lanes, 0xCDCDCDCDU));
        const std::string source = std::string{kPrologue} + c.gcn +
                                   "\nbuffer_store_dword v6, v2, s[8:11], 0 offen\ns_endpgm\n";
        const auto outcome = run.Run(source);
        RUN_OR_SKIP(outcome);
        for (u32 lane = 0; lane < Lanes; ++lane) {
            EXPECT_EQ(run.Output(out)[lane], c.hardware(lane)) << c.name << ": lane " << lane;
        }
    }
}

// The compaction LLVM's atomic optimizer builds from EXEC: one lane of each
// run adds the count of the lanes in EXEC, each lane finds its place below
// it. Every lane lands once whatever the subgroup width.
TEST_F(SpirvExecScopes, AtomicCompactionCountsEveryLaneOnce) {
    GcnCompute run;
    run.profile = gcn.profile;
    const u32 out = run.AddBuffer(8, std::vector<u32>(Lanes, 0));
    const u32 counter = run.AddBuffer(12, std::vector<u32>(1, 0));
    const std::string source = std::string{kPrologue} + R"(
        v_cmp_gt_u32 vcc, 50, v0
        s_and_saveexec_b64 s[20:21], vcc
        s_mov_b64 s[22:23], exec
        v_mbcnt_lo_u32_b32_e64 v6, s22, 0
        v_mbcnt_hi_u32_b32_e64 v6, s23, v6
        s_bcnt1_i32_b64 s24, s[22:23]
        v_cmp_eq_u32 vcc, 0, v6
        s_and_saveexec_b64 s[26:27], vcc
        v_mov_b32 v8, s24
        v_mov_b32 v9, 0
        buffer_atomic_add v8, v9, s[12:15], 0 offen glc
        s_waitcnt vmcnt(0)
        s_or_b64 exec, exec, s[26:27]
        v_readfirstlane_b32 s25, v8
        v_add_i32 v6, vcc, s25, v6
        v_lshlrev_b32 v6, 2, v6
        v_mov_b32 v7, 1
        buffer_store_dword v7, v6, s[8:11], 0 offen
        s_or_b64 exec, exec, s[20:21]
        s_endpgm
)";
    const auto outcome = run.Run(source);
    RUN_OR_SKIP(outcome);
    EXPECT_EQ(run.Output(counter)[0], 50U);
    for (u32 slot = 0; slot < Lanes; ++slot) {
        EXPECT_EQ(run.Output(out)[slot], slot < 50 ? 1U : 0U) << "slot " << slot;
    }
}

// A one-wave group exchanging values through local memory under a narrowed
// EXEC. With the device's LDS barriers, none may stand inside the guarded
// code (only the lanes in EXEC reach it): the barrier comes where the
// lanes meet again.
constexpr const char* kGuardedExchange = R"(
    v_lshlrev_b32 v3, 2, v0
    ds_write_b32 v3, v0
    s_waitcnt lgkmcnt(0)
    v_sub_i32 v4, vcc, 63, v0
    v_lshlrev_b32 v4, 2, v4
    v_mov_b32 v6, 0
    v_cmp_gt_u32 vcc, 32, v0
    s_and_saveexec_b64 s[20:21], vcc
    ds_read_b32 v6, v4
    s_waitcnt lgkmcnt(0)
    ds_write_b32 v3, v6
    s_or_b64 exec, exec, s[20:21]
    s_waitcnt lgkmcnt(0)
    ds_read_b32 v7, v3
    s_waitcnt lgkmcnt(0)
    v_add_i32 v6, vcc, v6, v7
    buffer_store_dword v6, v2, s[8:11], 0 offen
    s_endpgm
)";

TEST_F(SpirvExecScopes, LdsBarriersStayOutOfGuardedCode) {
    GcnCompute run;
    run.profile = gcn.profile;
    run.profile.needs_lds_barriers = true;
    run.shared_memory_size = 256;
    run.AddBuffer(8, std::vector<u32>(Lanes, 0));
    spirv_testing::TranslatedProgram translated;
    const auto outcome = run.TranslateOnly(std::string{kPrologue} + kGuardedExchange, translated);
    if (!outcome.assembled) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    u32 depth = 0;
    u32 outside = 0;
    for (const Shader::IR::AbstractSyntaxNode& node : translated.program->syntax_list) {
        using Type = Shader::IR::AbstractSyntaxNode::Type;
        if (node.type == Type::If) {
            ++depth;
        } else if (node.type == Type::EndIf) {
            --depth;
        } else if (node.type == Type::Block) {
            for (const Shader::IR::Inst& inst : *node.data.block) {
                if (inst.GetOpcode() == Shader::IR::Opcode::Barrier) {
                    EXPECT_EQ(depth, 0U) << "a barrier inside guarded code";
                    outside += depth == 0 ? 1 : 0;
                }
            }
        }
    }
    // After the first writes, where the guarded lanes meet the others, and
    // after the last read.
    EXPECT_GE(outside, 2U);
}

TEST_F(SpirvExecScopes, GuardedExchangeThroughLocalMemory) {
    GcnCompute run;
    run.profile = gcn.profile;
    run.shared_memory_size = 256;
    const u32 out = run.AddBuffer(8, std::vector<u32>(Lanes, 0xCDCDCDCDU));
    const auto outcome = run.Run(std::string{kPrologue} + kGuardedExchange);
    RUN_OR_SKIP(outcome);
    for (u32 lane = 0; lane < Lanes; ++lane) {
        EXPECT_EQ(run.Output(out)[lane], lane < 32 ? 2 * (63 - lane) : lane) << "lane " << lane;
    }
}

// The model itself, on the results the hardware gives for three shapes.
TEST(ExecWaveModel, GivesTheHardwareResults) {
    const auto lanes = [](const std::vector<u32>& words, u32 lane) {
        return std::bit_cast<f32>(words[lane]);
    };
    Shape two{"two narrowings", false};
    two.Open(Narrow::SaveExec, Below(32))
        .Add(1)
        .Open(Narrow::SaveExec, Below(16))
        .Add(1)
        .Close(Restore::Mov, 0);
    const auto a = two.Model();
    EXPECT_EQ(lanes(a, 0), 2.0f);
    EXPECT_EQ(lanes(a, 16), 1.0f);
    EXPECT_EQ(lanes(a, 32), 0.0f);
    Shape one{"one if", false};
    one.Open(Narrow::SaveExec, Below(32)).Add(1).Close(Restore::Or).Add(10);
    const auto b = one.Model();
    EXPECT_EQ(lanes(b, 31), 11.0f);
    EXPECT_EQ(lanes(b, 32), 10.0f);
    Shape xor_half{"else half", true};
    xor_half.Open(Narrow::Xor, Below(32)).Add(2).Close(Restore::Or);
    const auto c = xor_half.Model();
    EXPECT_EQ(lanes(c, 31), 0.0f);
    EXPECT_EQ(lanes(c, 32), 2.0f);
}

} // namespace
