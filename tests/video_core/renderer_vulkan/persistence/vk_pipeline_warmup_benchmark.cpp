// The warm-up of a stored corpus beside compiling the same pipelines from
// their GCN code, in one run; read the pair as a ratio. The corpus: 32
// vertex and pixel program pairs under their own hashes, each pair one
// graphics pipeline, compiled once with the store open in a scratch cache
// folder. WarmUpStoredCorpus builds a cache whose warm-up loads the 32
// stored pipelines (metas, SPIR-V checked and validated, modules,
// pipelines), WarmUpStoredCorpusOn4Threads the same with the pipelines
// built on four warm-up threads; CompileCorpusFromGcn builds a cache and
// looks the 32 draws up, translating and compiling each pair. Needs a display and llvm-mc-14:
// xvfb-run -a build/bench/vk_pipeline_benchmark
// --benchmark_filter='WarmUpStoredCorpus|CompileCorpusFromGcn'.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "support/gcn_program.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_rebuild.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace vk_pipeline_warmup_benchmark {

namespace {

using vk_bench::g_instance;

constexpr u64 CorpusPairs = 32;

struct Corpus {
    gcn_fixture::GuestArena arena;
    std::vector<std::unique_ptr<AmdGpu::Regs>> draws;
    std::filesystem::path root;
    bool stored{};
    std::string error;
};

// The corpus's draws in a guest arena, and the scratch cache folder.
void FillCorpus(Corpus& made) {
    const auto vs = gcn_fixture::Assemble(gcn_fixture::kPlainVertexText);
    const auto ps = gcn_fixture::Assemble(gcn_fixture::kPlainPixelText);
    if (!vs.ok() || !ps.ok()) {
        made.error = "llvm-mc-14 is not installed";
        return;
    }
    for (u64 i = 0; i < CorpusPairs; ++i) {
        const auto v = gcn_fixture::PlaceProgram(made.arena, vs.words, 0x1000 + i);
        const auto p = gcn_fixture::PlaceProgram(made.arena, ps.words, 0x2000 + i);
        made.draws.push_back(gcn_fixture::VertexPixelDraw(v, p));
    }
    char pattern[] = "/tmp/tovi_warmup_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        made.error = "no scratch folder";
        return;
    }
    made.root = pattern;
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, made.root);
    auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->filled = true;
    elf->serial = "BENCH0001";
    unsetenv("ORVANE_CACHE_NAME");
}

Corpus& TheCorpus() {
    static Corpus corpus;
    static const bool filled = (FillCorpus(corpus), true);
    static_cast<void>(filled);
    return corpus;
}

void LookUpAll(Vulkan::PipelineCache& cache, Corpus& corpus) {
    const auto lock = cache.LockExclusiveServicing();
    for (const auto& regs : corpus.draws) {
        benchmark::DoNotOptimize(cache.GraphicsLookupLocked(*regs));
    }
}

// `threads` 0: the serial warm-up; else graphics pipelines built on that
// many warm-up threads.
void WarmUpCorpus(benchmark::State& state, int threads) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Corpus& corpus = TheCorpus();
    if (!corpus.error.empty()) {
        state.SkipWithError(corpus.error.c_str());
        return;
    }
    Storage::DataBase& db = *Common::Singleton<Storage::DataBase>::Instance();
    Vulkan::Scheduler scheduler{*g_instance, true};
    if (!corpus.stored) {
        // The first boot: the profile, then every pipeline, stored.
        Vulkan::PipelineCache cache{*g_instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{},
                                    &Vulkan::ProcessPersistence()};
        LookUpAll(cache, corpus);
        db.Close();
        corpus.stored = true;
    }
    if (threads > 0) {
        setenv("ORVANE_PARALLEL_WARMUP", "1", 1);
        setenv("ORVANE_WARMUP_THREADS", std::to_string(threads).c_str(), 1);
    }
    size_t loaded = 0;
    for (auto _ : state) {
        Vulkan::PipelineCache cache{*g_instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{},
                                    &Vulkan::ProcessPersistence()};
        loaded = cache.GraphicsPipelineCount();
        state.PauseTiming();
        db.Close();
        state.ResumeTiming();
    }
    unsetenv("ORVANE_PARALLEL_WARMUP");
    unsetenv("ORVANE_WARMUP_THREADS");
    scheduler.Finish();
    if (loaded != CorpusPairs) {
        state.SkipWithError("the warm-up did not load the corpus");
    }
    state.counters["pipelines"] = static_cast<double>(loaded);
}

void WarmUpStoredCorpus(benchmark::State& state) {
    WarmUpCorpus(state, 0);
}
BENCHMARK(WarmUpStoredCorpus)->Unit(benchmark::kMillisecond);

void WarmUpStoredCorpusOn4Threads(benchmark::State& state) {
    WarmUpCorpus(state, 4);
}
BENCHMARK(WarmUpStoredCorpusOn4Threads)->Unit(benchmark::kMillisecond);

// Yardstick: the same 32 pipelines translated and compiled from GCN code.
void CompileCorpusFromGcn(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Corpus& corpus = TheCorpus();
    if (!corpus.error.empty()) {
        state.SkipWithError(corpus.error.c_str());
        return;
    }
    Vulkan::Scheduler scheduler{*g_instance, true};
    size_t built = 0;
    for (auto _ : state) {
        Vulkan::PipelineCache cache{*g_instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{}};
        LookUpAll(cache, corpus);
        built = cache.GraphicsPipelineCount();
    }
    scheduler.Finish();
    if (built != CorpusPairs) {
        state.SkipWithError("the corpus did not compile");
    }
    state.counters["pipelines"] = static_cast<double>(built);
}
BENCHMARK(CompileCorpusFromGcn)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vk_pipeline_warmup_benchmark
