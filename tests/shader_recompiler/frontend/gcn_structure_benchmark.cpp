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
//
// The floors: BM_StructureFloor cuts the same graph and then writes the
// output that structuring it writes, with nothing else: as many statement
// and expression nodes from pools of the same kind, the statements linked
// into a list, the same IR blocks with the same instructions and edges, and
// the same syntax list; BM_RemoveGotosFloor writes the statement and
// expression nodes alone. Both are counted from one real run on the same
// graph before the timing starts. The structuring rows give their time as a
// multiple of their floor (`x_floor`): what the structuring costs over
// writing its own output.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/intrusive/list.hpp>

#include "gcn_random_graph.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/basic_block.h"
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

// Seconds per iteration of the floors, by program.
std::map<std::pair<int64_t, int64_t>, double>& StructureFloorSeconds() {
    static std::map<std::pair<int64_t, int64_t>, double> seconds;
    return seconds;
}
std::map<std::pair<int64_t, int64_t>, double>& RemovalFloorSeconds() {
    static std::map<std::pair<int64_t, int64_t>, double> seconds;
    return seconds;
}

void ReportRatio(benchmark::State& state, Clock::time_point start,
                 const std::map<std::pair<int64_t, int64_t>, double>* floor = nullptr) {
    const double seconds = SecondsPerIteration(state, start);
    const auto it = GraphSeconds().find({state.range(0), state.range(1)});
    if (it != GraphSeconds().end() && it->second > 0) {
        state.counters["x_graph"] = seconds / it->second;
    }
    if (floor) {
        const auto at = floor->find({state.range(0), state.range(1)});
        if (at != floor->end() && at->second > 0) {
            state.counters["x_floor"] = seconds / at->second;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The output of structuring one program, as counts and shapes: what a floor
// writes again.
struct StructureOutput {
    struct InstShape {
        Shader::IR::Opcode op{};
        u32 flags = 0;
        u32 num_args = 0;
        // Each argument: the index of an earlier instruction, or (with
        // kImmediate set) of a value in `immediates`.
        std::array<u32, 3> args{};
    };
    static constexpr u32 kImmediate = 0x80000000u;

    StructureWork work;
    u64 statements = 0;           // tree nodes (the work counts expressions too)
    u64 expressions = 0;          // expression nodes
    std::vector<u32> block_insts; // instructions of each IR block, in list order
    std::vector<InstShape> insts; // every instruction, block by block
    std::vector<Shader::IR::Value> immediates;
    std::vector<std::pair<u32, u32>> edges; // block to block, in the order added
    std::vector<Shader::IR::AbstractSyntaxNode::Type> nodes;
    std::vector<u32> node_blocks; // the block of each Block node
    bool complete = true;         // false when a shape has no floor form
};

bool IsExpression(std::size_t kind) {
    // Identity, Not, Or, Variable (the fatal "Statement type" numbering).
    return kind == 9 || kind == 10 || kind == 11 || kind == 13;
}

StructureOutput MeasureOutput(const std::vector<GcnInst>& insts) {
    Common::ObjectPool<Block> cfg_pool{64};
    CFG cfg(cfg_pool, insts);
    Common::ObjectPool<Shader::IR::Inst> inst_pool{8192};
    Common::ObjectPool<Shader::IR::Block> block_pool{32};
    Shader::Info info{};
    NullTranslator translator;
    StructureOutput out;
    const auto list = BuildASL(inst_pool, block_pool, cfg, info, translator, &out.work);
    for (std::size_t kind = 0; kind < out.work.made.size(); ++kind) {
        (IsExpression(kind) ? out.expressions : out.statements) += out.work.made[kind];
    }
    std::unordered_map<const Shader::IR::Block*, u32> block_index;
    std::unordered_map<const Shader::IR::Inst*, u32> inst_index;
    std::vector<const Shader::IR::Block*> blocks;
    out.nodes.reserve(list.size());
    for (const auto& node : list) {
        out.nodes.push_back(node.type);
        if (node.type != Shader::IR::AbstractSyntaxNode::Type::Block) {
            continue;
        }
        const auto [at, added] =
            block_index.emplace(node.data.block, static_cast<u32>(blocks.size()));
        out.node_blocks.push_back(at->second);
        if (!added) {
            continue;
        }
        blocks.push_back(node.data.block);
        u32 count = 0;
        for (const Shader::IR::Inst& inst : node.data.block->Instructions()) {
            StructureOutput::InstShape shape{
                inst.GetOpcode(), inst.Flags(), static_cast<u32>(inst.NumArgs()), {}};
            if (shape.num_args > shape.args.size()) {
                out.complete = false;
                shape.num_args = 0;
            }
            for (u32 i = 0; i < shape.num_args; ++i) {
                const Shader::IR::Value arg = inst.Arg(i);
                if (const Shader::IR::Inst* def = arg.InstRaw()) {
                    const auto found = inst_index.find(def);
                    if (found == inst_index.end()) {
                        out.complete = false; // a use before its definition
                        shape.num_args = 0;
                        break;
                    }
                    shape.args[i] = found->second;
                } else {
                    shape.args[i] =
                        StructureOutput::kImmediate | static_cast<u32>(out.immediates.size());
                    out.immediates.push_back(arg);
                }
            }
            inst_index.emplace(&inst, static_cast<u32>(out.insts.size()));
            out.insts.push_back(shape);
            ++count;
        }
        out.block_insts.push_back(count);
    }
    for (const Shader::IR::Block* block : blocks) {
        for (const Shader::IR::Block* next : block->ImmSuccessors()) {
            const auto found = block_index.find(next);
            if (found == block_index.end()) {
                out.complete = false;
                continue;
            }
            out.edges.emplace_back(block_index.at(block), found->second);
        }
    }
    return out;
}

void ReportOutput(benchmark::State& state, const StructureOutput& out) {
    state.counters["statements"] = static_cast<double>(out.work.statements);
    state.counters["expressions"] = static_cast<double>(out.expressions);
    state.counters["ir_blocks"] = static_cast<double>(out.block_insts.size());
    state.counters["ir_insts"] = static_cast<double>(out.insts.size());
    state.counters["syntax_nodes"] = static_cast<double>(out.nodes.size());
    state.counters["moves"] =
        static_cast<double>(out.work.outward_moves + out.work.inward_moves + out.work.lifts);
}

// Nodes of the tree's size, alignment and pool kind: a statement is linked
// into a list by a hook of the tree's kind.
using FloorHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
struct alignas(kStatementNodeBytes) FloorStatement : FloorHook {
    std::array<std::byte, kStatementNodeBytes - sizeof(FloorHook)> rest{};
};
struct alignas(kExpressionNodeBytes) FloorExpression {
    std::array<std::byte, kExpressionNodeBytes> bytes{};
};
static_assert(sizeof(FloorStatement) == kStatementNodeBytes);
using FloorList = boost::intrusive::list<FloorStatement, boost::intrusive::base_hook<FloorHook>,
                                         boost::intrusive::constant_time_size<false>>;

// The goto-free tree's nodes, made and linked.
void WriteTreeNodes(const StructureOutput& out) {
    Common::ObjectPool<FloorStatement> statements{64};
    Common::ObjectPool<FloorExpression> expressions{1024};
    FloorList list;
    for (u64 i = 0; i < out.statements; ++i) {
        list.push_back(*statements.Create());
    }
    for (u64 i = 0; i < out.expressions; ++i) {
        benchmark::DoNotOptimize(expressions.Create());
    }
    benchmark::DoNotOptimize(&list);
}

// The IR blocks, their instructions and edges, and the syntax list.
void WriteIr(const StructureOutput& out) {
    using Shader::IR::AbstractSyntaxList;
    using Shader::IR::AbstractSyntaxNode;
    using Shader::IR::Inst;
    using Shader::IR::Value;
    using IrBlock = Shader::IR::Block;
    Common::ObjectPool<Inst> inst_pool{8192};
    Common::ObjectPool<IrBlock> block_pool{32};
    std::vector<IrBlock*> blocks;
    blocks.reserve(out.block_insts.size());
    std::vector<Inst*> made;
    made.reserve(out.insts.size());
    const auto value = [&](u32 arg) {
        return (arg & StructureOutput::kImmediate) != 0
                   ? out.immediates[arg & ~StructureOutput::kImmediate]
                   : Value{made[arg]};
    };
    std::size_t next = 0;
    for (const u32 count : out.block_insts) {
        IrBlock* const block = block_pool.Create(inst_pool);
        blocks.push_back(block);
        for (u32 i = 0; i < count; ++i) {
            const StructureOutput::InstShape& shape = out.insts[next++];
            IrBlock::iterator it;
            switch (shape.num_args) {
            case 0:
                it = block->PrependNewInst(block->end(), shape.op, {}, shape.flags);
                break;
            case 1:
                it = block->PrependNewInst(block->end(), shape.op, {value(shape.args[0])},
                                           shape.flags);
                break;
            case 2:
                it = block->PrependNewInst(block->end(), shape.op,
                                           {value(shape.args[0]), value(shape.args[1])},
                                           shape.flags);
                break;
            default:
                it = block->PrependNewInst(
                    block->end(), shape.op,
                    {value(shape.args[0]), value(shape.args[1]), value(shape.args[2])},
                    shape.flags);
                break;
            }
            made.push_back(&*it);
        }
    }
    for (const auto& [from, to] : out.edges) {
        blocks[from]->AddBranch(blocks[to]);
    }
    AbstractSyntaxList list;
    list.reserve(out.nodes.size());
    std::size_t block_node = 0;
    for (const AbstractSyntaxNode::Type type : out.nodes) {
        AbstractSyntaxNode& node = list.emplace_back();
        node.type = type;
        if (type == AbstractSyntaxNode::Type::Block) {
            node.data.block = blocks[out.node_blocks[block_node++]];
        }
    }
    benchmark::DoNotOptimize(list.data());
}

// A floor's timed loop: the graph cut, then the tree's nodes written (and the
// IR with `with_ir`); its seconds an iteration noted in `seconds`.
void TimeFloor(benchmark::State& state, const std::vector<GcnInst>& insts,
               const StructureOutput& out, bool with_ir,
               std::map<std::pair<int64_t, int64_t>, double>& seconds) {
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        benchmark::DoNotOptimize(cfg.blocks.size());
        WriteTreeNodes(out);
        if (with_ir) {
            WriteIr(out);
        }
    }
    seconds[{state.range(0), state.range(1)}] = SecondsPerIteration(state, start);
    ReportRatio(state, start);
    ReportOutput(state, out);
}

// Floor of BM_StructureRandomGraph: the graph, then the output written.
void BM_StructureFloor(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(state);
    const StructureOutput out = MeasureOutput(insts);
    if (!out.complete) {
        state.SkipWithError("an instruction shape the floor cannot write");
        return;
    }
    TimeFloor(state, insts, out, true, StructureFloorSeconds());
}

// Floor of BM_RemoveGotos: the graph, then the goto-free tree's nodes.
void BM_RemoveGotosFloor(benchmark::State& state) {
    const std::vector<GcnInst> insts = Program(state);
    StructureOutput out;
    {
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        out.work = RemoveGotos(cfg);
        for (std::size_t kind = 0; kind < out.work.made.size(); ++kind) {
            (IsExpression(kind) ? out.expressions : out.statements) += out.work.made[kind];
        }
    }
    TimeFloor(state, insts, out, false, RemovalFloorSeconds());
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
    ReportRatio(state, start, &StructureFloorSeconds());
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
    ReportRatio(state, start, &RemovalFloorSeconds());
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
// The floors run before the rows they bound.
// The structuring floor holds a real run's output and its shapes at once:
// not at 5,000 far-branch blocks.
BENCHMARK(BM_StructureFloor)->Apply(Anywhere)->Apply(Near)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveGotosFloor)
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
