// Refreshing a program's flat buffer through its generated walker (the 16
// user-data words, then N words of a table the user data points at), in
// words per second, beside the yardstick of memcpy of the same words.
#include <array>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader;

struct Fixture {
    std::vector<u32> table;
    std::array<u32, 16> user_data{};
    Info info;

    explicit Fixture(u32 words) : table(words, 7u) {
        const u64 address = reinterpret_cast<u64>(table.data());
        user_data[2] = static_cast<u32>(address);
        user_data[3] = static_cast<u32>(address >> 32);
        info.user_data = user_data;
        Common::ObjectPool<IR::Inst> inst_pool{words * 2 + 16};
        Common::ObjectPool<IR::Block> block_pool{1};
        IR::Program program{info};
        IR::Block* const block = block_pool.Create(inst_pool);
        program.blocks.push_back(block);
        program.post_order_blocks.push_back(block);
        IR::IREmitter ir{*block};
        const IR::Value pointer =
            ir.CompositeConstruct(ir.GetUserData(static_cast<IR::ScalarReg>(2)),
                                  ir.GetUserData(static_cast<IR::ScalarReg>(3)));
        for (u32 i = 0; i < words; ++i) {
            (void)ir.ReadConst(pointer, IR::U32{IR::Value{i}});
        }
        Optimization::FlattenExtendedUserdataPass(program);
    }
};

void BM_RefreshFlatBufWalker(benchmark::State& state) {
    Fixture fixture(static_cast<u32>(state.range(0)));
    for (auto _ : state) {
        fixture.info.RefreshFlatBuf();
        benchmark::DoNotOptimize(fixture.info.flattened_ud_buf.data());
    }
    state.SetItemsProcessed(state.iterations() * (16 + state.range(0)));
}
BENCHMARK(BM_RefreshFlatBufWalker)->Arg(8)->Arg(64)->Arg(512);

// Yardstick: memcpy of the same words into a buffer of the same size.
void BM_MemcpyYardstick(benchmark::State& state) {
    const size_t words = static_cast<size_t>(state.range(0));
    const std::vector<u32> table(words, 7u);
    const std::array<u32, 16> user_data{};
    std::vector<u32> flat(16 + words);
    for (auto _ : state) {
        std::memcpy(flat.data(), user_data.data(), sizeof(user_data));
        std::memcpy(flat.data() + 16, table.data(), words * sizeof(u32));
        benchmark::DoNotOptimize(flat.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(16 + words));
}
BENCHMARK(BM_MemcpyYardstick)->Arg(8)->Arg(64)->Arg(512);

} // namespace
