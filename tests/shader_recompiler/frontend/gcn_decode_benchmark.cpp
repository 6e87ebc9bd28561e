// Decode throughput over real programs (OpenCL C kernels compiled for gfx701),
// with a copy of the same bytes as the yardstick.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "gcn_kernel_corpus.h"
#include "shader_recompiler/frontend/decode.h"

namespace {

using namespace Shader::Gcn;

const std::vector<u32>& Corpus() {
    static const std::vector<u32> words = gcn_test::LoadKernelCorpus();
    return words;
}

// Decodes the corpus one instruction at a time, as a caller that walks a
// program does.
void BM_DecodeInstructions(benchmark::State& state) {
    const std::vector<u32>& words = Corpus();
    if (words.empty()) {
        state.SkipWithError("kernel corpus not built");
        return;
    }
    GcnDecodeContext decoder;
    std::size_t instructions = 0;
    for (auto _ : state) {
        GcnCodeSlice slice(words);
        while (!slice.atEnd()) {
            GcnInst inst = decoder.decodeInstruction(slice);
            benchmark::DoNotOptimize(inst);
            ++instructions;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_DecodeInstructions);

// Decodes the corpus into an instruction list, as the recompiler's entry does.
void BM_DecodeProgram(benchmark::State& state) {
    const std::vector<u32>& words = Corpus();
    if (words.empty()) {
        state.SkipWithError("kernel corpus not built");
        return;
    }
    GcnDecodeContext decoder;
    std::vector<GcnInst> list;
    std::size_t instructions = 0;
    for (auto _ : state) {
        list.clear();
        GcnCodeSlice slice(words);
        while (!slice.atEnd()) {
            list.push_back(decoder.decodeInstruction(slice));
        }
        benchmark::DoNotOptimize(list.data());
        instructions += list.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_DecodeProgram);

// Yardstick: a memcpy of the same bytes.
void BM_MemcpyCorpus(benchmark::State& state) {
    const std::vector<u32>& words = Corpus();
    if (words.empty()) {
        state.SkipWithError("kernel corpus not built");
        return;
    }
    std::vector<u32> copy(words.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), words.data(), words.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_MemcpyCorpus);

} // namespace
