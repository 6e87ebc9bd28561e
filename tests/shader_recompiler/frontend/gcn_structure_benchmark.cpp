// Structuring cost on large random graphs beside the yardstick of cutting
// the same program into its control flow graph. The yardstick rows run
// first; every other row gives its time as a multiple of the yardstick of
// the same program (`x_graph`). Rows are /blocks/reach: the programs of
// gcn_random_graph.h with branches that land anywhere (reach 0: most graphs
// irreducible, with jumps into the middle of loops) or within 8 blocks of
// their own, as in compiled code. The goto-free tree of a graph whose
// branches land anywhere grows with the square of its blocks (its printed
// text with the cube: every line is indented by its depth), so those rows
// stop at 5,000 blocks (at 2,208 the syntax list already holds 1.9 million
// nodes and 970,000 IR blocks; at 5,000 a run holds about 4.5 GB).
// BM_StructureRandomGraph counts the list's blocks, ifs, loops and breaks
// (the goto-free result has no gotos).
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "gcn_random_graph.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/info.h"

namespace {

using namespace Shader::Gcn;
using Clock = std::chrono::steady_clock;

// Stands in for the instruction translator; structuring alone is measured.
class NullTranslator final : public BlockTranslator {
public:
    void Translate(Shader::IR::Block*, u32, std::span<const GcnInst>) override {}
    void EmitPrologue(Shader::IR::Block*) override {}
};

std::vector<GcnInst> Program(const benchmark::State& state) {
    u32 seed = 2024;
    const std::vector<u32> words = gcn_test::RandomGraphProgram(
        static_cast<u32>(state.range(0)), seed, static_cast<u32>(state.range(1)));
    std::vector<GcnInst> insts;
    GcnCodeSlice slice(words);
    GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

// Seconds per iteration of the yardstick, by program.
std::map<std::pair<int64_t, int64_t>, double>& GraphSeconds() {
    static std::map<std::pair<int64_t, int64_t>, double> seconds;
    return seconds;
}

double SecondsPerIteration(const benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return state.iterations() > 0 ? seconds / static_cast<double>(state.iterations()) : 0.0;
}

void ReportRatio(benchmark::State& state, Clock::time_point start) {
    const auto it = GraphSeconds().find({state.range(0), state.range(1)});
    if (it != GraphSeconds().end() && it->second > 0) {
        state.counters["x_graph"] = SecondsPerIteration(state, start) / it->second;
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Yardstick: the control flow graph of the same program.
void BM_GraphOfRandomProgram(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(state);
    std::size_t blocks = 0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        blocks = cfg.blocks.size();
        benchmark::DoNotOptimize(blocks);
    }
    GraphSeconds()[{state.range(0), state.range(1)}] = SecondsPerIteration(state, start);
    state.counters["graph_blocks"] = static_cast<double>(blocks);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The graph, goto removal and the walk that lays out the syntax list.
void BM_StructureRandomGraph(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(state);
    std::size_t nodes = 0;
    std::size_t blocks = 0;
    std::size_t ifs = 0;
    std::size_t loops = 0;
    std::size_t breaks = 0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        Common::ObjectPool<Shader::IR::Inst> inst_pool{8192};
        Common::ObjectPool<Shader::IR::Block> block_pool{32};
        Shader::Info info{};
        NullTranslator translator;
        const auto list = BuildASL(inst_pool, block_pool, cfg, info, translator);
        nodes = list.size();
        // One pass over the list, as the block count alone took.
        std::array<std::size_t, 8> by_type{};
        for (const auto& n : list) {
            ++by_type[static_cast<u32>(n.type) & 7u];
        }
        using NodeType = Shader::IR::AbstractSyntaxNode::Type;
        blocks = by_type[static_cast<u32>(NodeType::Block)];
        ifs = by_type[static_cast<u32>(NodeType::If)];
        loops = by_type[static_cast<u32>(NodeType::Loop)];
        breaks = by_type[static_cast<u32>(NodeType::Break)];
        benchmark::DoNotOptimize(list.data());
    }
    ReportRatio(state, start);
    state.counters["syntax_nodes"] = static_cast<double>(nodes);
    state.counters["block_nodes"] = static_cast<double>(blocks);
    state.counters["if_nodes"] = static_cast<double>(ifs);
    state.counters["loop_nodes"] = static_cast<double>(loops);
    state.counters["break_nodes"] = static_cast<double>(breaks);
}

// The graph and goto removal alone.
void BM_RemoveGotos(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(state);
    StructureWork work;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        work = RemoveGotos(cfg);
        benchmark::DoNotOptimize(work);
    }
    ReportRatio(state, start);
    state.counters["statements"] = static_cast<double>(work.statements);
    state.counters["steps"] = static_cast<double>(work.steps);
    // The goto-free tree by kind, and the moves that made it.
    static constexpr std::array<const char*, 14> kKinds{
        "code",        "goto",     "label",    "if",  "loop", "break", "return",
        "unreachable", "function", "identity", "not", "or",   "set",   "variable"};
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
        if (work.made[kind] != 0) {
            state.counters[std::string{"made_"} + kKinds[kind]] =
                static_cast<double>(work.made[kind]);
        }
    }
    state.counters["outward_moves"] = static_cast<double>(work.outward_moves);
    state.counters["inward_moves"] = static_cast<double>(work.inward_moves);
    state.counters["lifts"] = static_cast<double>(work.lifts);
}

// The graph and goto removal, printed as the goto-free tree (its lines are
// counted once, after the runs).
void BM_PrintGotoFreeTree(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(state);
    std::string tree;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        tree = std::string{}; // the last text goes before the next is printed
        tree = DumpStructuredTree(cfg);
        benchmark::DoNotOptimize(tree.data());
    }
    ReportRatio(state, start);
    state.counters["tree_lines"] = static_cast<double>(std::count(tree.begin(), tree.end(), '\n'));
    state.counters["tree_bytes"] = static_cast<double>(tree.size());
}

// Programs whose branches land anywhere, and near their block.
void Anywhere(benchmark::internal::Benchmark* b) {
    b->Args({64, 0})->Args({200, 0})->Args({400, 0})->Args({759, 0})->Args({2208, 0});
}
// The largest far-branch program, for the graph and the structuring rows
// only: its printed tree would be tens of gigabytes.
void AnywhereLarge(benchmark::internal::Benchmark* b) {
    b->Args({5000, 0});
}
void Near(benchmark::internal::Benchmark* b) {
    b->Args({64, 8})->Args({759, 8})->Args({2208, 8})->Args({5000, 8})->Args({10000, 8});
}

BENCHMARK(BM_GraphOfRandomProgram)
    ->Apply(Anywhere)
    ->Apply(AnywhereLarge)
    ->Apply(Near)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructureRandomGraph)
    ->Apply(Anywhere)
    ->Apply(AnywhereLarge)
    ->Apply(Near)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveGotos)
    ->Apply(Anywhere)
    ->Apply(AnywhereLarge)
    ->Apply(Near)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintGotoFreeTree)->Apply(Anywhere)->Apply(Near)->Unit(benchmark::kMillisecond);

} // namespace
