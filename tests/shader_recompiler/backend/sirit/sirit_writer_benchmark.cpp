// Writer throughput: instructions per second for a large generated module of
// arithmetic, loads and stores with many repeated constants, beside the
// yardstick of a memcpy of the same module's words.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/backend/sirit/sirit.h"

namespace {

using namespace Sirit;

// The instruction count travels with the words so that both benchmarks can report the same unit.
struct Built {
    size_t instructions;
    std::vector<u32> words;
};

// Each block stores its result and feeds it to the next block, so the module grows linearly with
// num_blocks. The module is only assembled here, not executed.
Built BuildLargeModule(u32 num_blocks) {
    Module m{0x00010300};
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.OpTypeInt(32, 0);
    const Id f32_type = m.OpTypeFloat(32);
    const Id ptr = m.OpTypePointer(spv::StorageClass::Private, u32_type);
    const Id var = m.AddGlobalVariable(ptr, spv::StorageClass::Private);
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.OpTypeFunction(void_type));
    m.OpLabel();
    Id value = m.OpLoad(u32_type, var);
    for (u32 i = 0; i < num_blocks; ++i) {
        // A type and constant request per step, as emitters make them.
        const Id u32_again = m.OpTypeInt(32, 0);
        // The mask limits this operand to 256 distinct constants, so from block 256 on each
        // request repeats an earlier one.
        value = m.OpIAdd(u32_again, value, m.Constant(u32_type, i & 255));
        value = m.OpIMul(u32_type, value, m.Constant(u32_type, 3U));
        const Id f = m.OpConvertUToF(f32_type, value);
        const Id g = m.OpFMul(f32_type, f, m.Constant(f32_type, 0.5f));
        // The clamp keeps the float within what a u32 can hold. With value 10 and i = 5: 15, then
        // 45, then 22.5, stored as 22. With value 1000 and i = 255: 3765, then 1882.5, clamped to
        // 1000.
        value = m.OpConvertFToU(u32_type, m.OpFClamp(f32_type, g, m.Constant(f32_type, 0.0f),
                                                     m.Constant(f32_type, 1000.0f)));
        m.OpStore(var, value);
    }
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", {});
    std::vector<u32> words = m.Assemble();
    // BM_WriteLargeModule reads only the count, so this keeps the assembled words from counting as
    // unused.
    benchmark::DoNotOptimize(words.data());
    return {m.InstructionCount(), std::move(words)};
}

void BM_WriteLargeModule(benchmark::State& state) {
    const u32 num_blocks = static_cast<u32>(state.range(0));
    size_t instructions = 0;
    for (auto _ : state) {
        // The timed work covers emitting, assembling and freeing the module.
        instructions += BuildLargeModule(num_blocks).instructions;
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteLargeModule)->Arg(1000)->Arg(20000);

// Yardstick: a memcpy of the module's words, counted in its instructions.
void BM_MemcpyModuleWords(benchmark::State& state) {
    // Building the module and sizing the destination happen before the loop, so only the copy is
    // timed.
    const Built built = BuildLargeModule(static_cast<u32>(state.range(0)));
    std::vector<u32> copy(built.words.size());
    size_t instructions = 0;
    for (auto _ : state) {
        std::memcpy(copy.data(), built.words.data(), built.words.size() * sizeof(u32));
        // Makes the compiler treat the copied bytes as observed; otherwise it could drop the
        // memcpy.
        benchmark::ClobberMemory();
        instructions += built.instructions;
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * built.words.size() * 4));
}
BENCHMARK(BM_MemcpyModuleWords)->Arg(1000)->Arg(20000);

} // namespace

BENCHMARK_MAIN();
