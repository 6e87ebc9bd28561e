// EXEC scopes end to end: programs that narrow EXEC and give it back in
// every form the console's compilers use (SAVEEXEC, V_CMPX, an AND or XOR
// into EXEC; restored by a move or an OR), nested up to three deep, one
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

namespace {

using spirv_testing::GcnCompute;
using spirv_testing::programs::kPrologue;

constexpr u32 Lanes = GcnCompute::GroupSize;
constexpr u32 Slots = 32;

// How a scope narrows EXEC: keeps the lanes that meet its condition
// (SAVEEXEC, V_CMPX, an AND into EXEC) or those that do not (an XOR into
// EXEC of the condition's active lanes, LLVM's else half).
enum class Narrow { SaveExec, Cmpx, And, Xor };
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
            const std::string pair = fmt::format("s[{}:{}]", 20 + 2 * step.level,
                                                 21 + 2 * step.level);
            switch (step.kind) {
            case Step::Open: {
                const char* op = step.cond.below ? "gt" : "le";
                const std::string compare =
                    fmt::format("v_cmp_{}_u32 vcc, {}, v0\n", op, step.cond.k);
                switch (step.narrow) {
                case Narrow::SaveExec:
                    text += compare + fmt::format("s_and_saveexec_b64 {}, vcc\n", pair);
                    break;
                case Narrow::Cmpx:
                    text += fmt::format("s_mov_b64 {}, exec\nv_cmpx_{}_u32 vcc, {}, v0\n", pair,
                                        op, step.cond.k);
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
            case Step::Add:
                text += fmt::format("v_add_f32 v6, 0x{:x}, v6\n",
                                    std::bit_cast<u32>(static_cast<f32>(step.value)));
                break;
            case Step::Close:
                // The skip branches of this scope and those inside it land
                // here.
                for (size_t j = 0; j < i; ++j) {
                    if (steps[j].kind == Step::Open && skip && ClosedAt(j) == i) {
                        text += fmt::format("skip_{}_{}:\n", tag, j);
                    }
                }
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
                if (skip && exec == 0) {
                    i = ClosedAt(i) - 1; // the close runs
                }
                break;
            case Step::Add:
                for (u32 lane = 0; lane < Lanes; ++lane) {
                    if ((exec >> lane) & 1) {
                        v6[lane] += static_cast<f32>(step.value);
                    }
                }
                break;
            case Step::Close:
                exec = step.restore == Restore::Mov ? saved[step.level]
                                                    : exec | saved[step.level];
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
        enum Kind { Open, Add, Close } kind;
        Narrow narrow;
        Cond cond;
        Restore restore;
        int level;
        int value;
    };

    // The step that closes the scope opened at step `open`.
    [[nodiscard]] size_t ClosedAt(size_t open) const {
        for (size_t i = open + 1; i < steps.size(); ++i) {
            if (steps[i].kind == Step::Close && steps[i].level <= steps[open].level) {
                return i;
            }
        }
        return steps.size();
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
        std::string source = std::string{kPrologue} + "v_lshlrev_b32 v7, 7, v1\n";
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

// The model itself, on the results the hardware gives for three shapes.
TEST(ExecWaveModel, GivesTheHardwareResults) {
    const auto lanes = [](const std::vector<u32>& words, u32 lane) {
        return std::bit_cast<f32>(words[lane]);
    };
    Shape two{"two narrowings", false};
    two.Open(Narrow::SaveExec, Below(32)).Add(1).Open(Narrow::SaveExec, Below(16)).Add(1).Close(
        Restore::Mov, 0);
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
