// Whole-pipeline translation (decode, graph, structuring, translation and
// every pass) over an assembled corpus of pixel programs, in GCN
// instructions per second, beside the yardstick of decoding the same words.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;

// The corpus split into programs at each s_endpgm.
const std::vector<std::vector<u32>>& Programs() {
    // The static is filled once, on the first call, so both benchmarks share one copy and the file
    // is read a single time. A corpus that cannot be opened gives no bytes and so an empty list.
    static const std::vector<std::vector<u32>> programs = [] {
        std::ifstream file(PIPELINE_CORPUS_BIN, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
        // Division drops a partial word at the end: 10 bytes give 2 words, and the copy then takes
        // 8 bytes.
        std::vector<u32> words(bytes.size() / 4);
        std::copy_n(bytes.data(), words.size() * 4, reinterpret_cast<char*>(words.data()));
        std::vector<std::vector<u32>> split;
        std::vector<u32> current;
        for (const u32 word : words) {
            current.push_back(word);
            // The word is appended before this test, so each program keeps its own s_endpgm. Words
            // after the last s_endpgm stay in `current` and are dropped, which means no program
            // here lacks its terminator.
            if (word == 0xBF810000u) {
                split.push_back(std::move(current));
                // A moved-from vector has no specified contents; clearing it gives the next
                // program a known empty start.
                current.clear();
            }
        }
        return split;
    }();
    return programs;
}

void BM_TranslateProgram(benchmark::State& state) {
    const auto& programs = Programs();
    if (programs.empty()) {
        state.SkipWithError("pipeline corpus not built");
        return;
    }
    // One set of pools serves every translation, which keeps building them out of the timed loop.
    Pools pools;
    size_t instructions = 0;
    for (auto _ : state) {
        for (const auto& words : programs) {
            // Translation records its findings in `info`, so each program gets fresh state;
            // carried over, one program's results would reach the next.
            Info info{Stage::Fragment, LogicalStage::Fragment, 0, 0, {}};
            RuntimeInfo runtime_info{};
            runtime_info.stage = Stage::Fragment;
            runtime_info.allocated_vgpr_count = 16;
            runtime_info.fs_info.color_buffers[0].SetExportFormat(9);
            runtime_info.fs_info.color_buffers[0].swizzle = Vulkan::ColorTargetFormat::Identity();
            const Profile profile{};
            const IR::Program program = TranslateProgram(words, pools, info, runtime_info, profile);
            benchmark::DoNotOptimize(program.blocks.data());
            // Counted over all iterations, as SetItemsProcessed expects a total and not a figure
            // per iteration.
            instructions += program.ins_list.size();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
}
BENCHMARK(BM_TranslateProgram);

// Yardstick: decoding the same programs into instruction lists.
void BM_DecodeOnly(benchmark::State& state) {
    const auto& programs = Programs();
    Gcn::GcnDecodeContext decoder;
    std::vector<Gcn::GcnInst> list;
    size_t instructions = 0;
    for (auto _ : state) {
        for (const auto& words : programs) {
            // Clearing keeps the capacity, so once the list has grown to the longest program,
            // decoding is timed without reallocation.
            list.clear();
            Gcn::GcnCodeSlice slice(words);
            // decodeInstruction moves the slice on by the instruction it read, which is what ends
            // this loop.
            while (!slice.atEnd()) {
                list.push_back(decoder.decodeInstruction(slice));
            }
            benchmark::DoNotOptimize(list.data());
            instructions += list.size();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
}
BENCHMARK(BM_DecodeOnly);

} // namespace

int main(int argc, char** argv) {
    // Missing opcodes are logged; keep the log out of the figures.
    ::setenv("TOVI_GPU_LOG", "critical", 0);
    // The log level is set first because translation may log as soon as benchmarks run; its last
    // argument, 0, keeps a level already set in the environment.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
