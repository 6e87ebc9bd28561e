// Structuring cost on large random graphs, most of them irreducible (jumps
// into the middle of loops), beside the yardstick of cutting the same program
// into its control flow graph.
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gcn_random_graph.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/info.h"

namespace {

using namespace Shader::Gcn;

// Stands in for the instruction translator; structuring alone is measured.
class NullTranslator final : public BlockTranslator {
public:
    void Translate(Shader::IR::Block*, u32, std::span<const GcnInst>) override {}
    void EmitPrologue(Shader::IR::Block*) override {}
};

std::vector<GcnInst> Program(u32 blocks) {
    u32 seed = 2024;
    const std::vector<u32> words = gcn_test::RandomGraphProgram(blocks, seed);
    std::vector<GcnInst> insts;
    GcnCodeSlice slice(words);
    GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

// Goto removal and the walk that lays out the syntax list.
void BM_StructureRandomGraph(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(static_cast<u32>(state.range(0)));
    std::size_t nodes = 0;
    std::size_t blocks = 0;
    for (auto _ : state) {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        Common::ObjectPool<Shader::IR::Inst> inst_pool{8192};
        Common::ObjectPool<Shader::IR::Block> block_pool{32};
        Shader::Info info{};
        NullTranslator translator;
        const auto list = BuildASL(inst_pool, block_pool, cfg, info, translator);
        nodes = list.size();
        blocks =
            static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const auto& n) {
                return n.type == Shader::IR::AbstractSyntaxNode::Type::Block;
            }));
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["syntax_nodes"] = static_cast<double>(nodes);
    state.counters["block_nodes"] = static_cast<double>(blocks);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StructureRandomGraph)
    ->Arg(64)
    ->Arg(200)
    ->Arg(400)
    ->Arg(759)
    ->Arg(2208)
    ->Unit(benchmark::kMillisecond);

// Goto removal alone, printed as the goto-free tree.
void BM_RemoveGotos(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(static_cast<u32>(state.range(0)));
    std::size_t lines = 0;
    for (auto _ : state) {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        const std::string tree = DumpStructuredTree(cfg);
        lines = static_cast<std::size_t>(std::count(tree.begin(), tree.end(), '\n'));
        benchmark::DoNotOptimize(tree.data());
    }
    state.counters["tree_lines"] = static_cast<double>(lines);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RemoveGotos)->Arg(64)->Arg(759)->Arg(2208)->Unit(benchmark::kMillisecond);

// Yardstick: the control flow graph of the same program.
void BM_GraphOfRandomProgram(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(static_cast<u32>(state.range(0)));
    for (auto _ : state) {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        benchmark::DoNotOptimize(cfg.blocks.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GraphOfRandomProgram)->Arg(64)->Arg(759)->Arg(2208)->Unit(benchmark::kMillisecond);

} // namespace
