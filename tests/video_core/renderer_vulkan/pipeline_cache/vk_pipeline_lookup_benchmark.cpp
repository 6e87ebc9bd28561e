// The graphics lookup of a repeated draw under the cache's lock (the key
// passes over the register file, then a map hit), and the read-only lookup
// of the same draw under the lock taken shared (the key rebuilt into a
// scratch from its own Info copies), beside the yardstick of XXH3-64 over
// the key's bytes plus one robin-map find, in one run; read them as
// ratios. GraphicsLookupRewrittenDraw is the repeated draw whose state is
// set again before each lookup. The lookups need a display and llvm-mc-14:
// run xvfb-run -a build/bench/vk_pipeline_benchmark
// --benchmark_filter='GraphicsLookupRe|ReadOnlyLookup|XxhAndRobinMapFind'.
// ReadOnlyLookupCapturedDraw is the lean workers' kind: captured stages on
// a worker thread, the whole lookup every time.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <tuple>

#include <benchmark/benchmark.h>
#include <tsl/robin_map.h>
#include <xxhash.h>

#include "support/gcn_program.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace vk_pipeline_lookup_benchmark {

namespace {

using vk_bench::g_instance;

// A vertex and a pixel program placed in guest memory, the registers of a
// draw with them, and a cache that has built its pipeline.
struct Scene {
    gcn_fixture::GuestArena arena;
    gcn_fixture::GuestProgram vs;
    gcn_fixture::GuestProgram ps;
    std::unique_ptr<AmdGpu::Regs> regs;
    std::optional<Vulkan::Scheduler> scheduler;
    std::optional<Vulkan::PipelineCache> cache;
    Vulkan::GraphicsPipeline* built{};

    // False (the benchmark skipped) without a device or llvm-mc-14.
    bool Build(benchmark::State& state) {
        if (!vk_bench::InstanceFor(state)) {
            return false;
        }
        const auto vs_words = gcn_fixture::Assemble(gcn_fixture::kPlainVertexText);
        const auto ps_words = gcn_fixture::Assemble(gcn_fixture::kPlainPixelText);
        if (!vs_words.ok() || !ps_words.ok()) {
            state.SkipWithError("llvm-mc-14 is not installed");
            return false;
        }
        vs = gcn_fixture::PlaceProgram(arena, vs_words.words, 1);
        ps = gcn_fixture::PlaceProgram(arena, ps_words.words, 2);
        regs = gcn_fixture::VertexPixelDraw(vs, ps);
        scheduler.emplace(*g_instance, true);
        cache.emplace(*g_instance, *scheduler, nullptr,
                      Vulkan::ProgramCacheOptions::FromEnvironment());
        const auto lock = cache->LockExclusiveServicing();
        built = cache->GraphicsLookupLocked(*regs);
        return true;
    }
};

void GraphicsLookupRepeatedDraw(benchmark::State& state) {
    Scene scene;
    if (!scene.Build(state)) {
        return;
    }
    const auto& regs = scene.regs;
    Vulkan::Scheduler& scheduler = *scene.scheduler;
    Vulkan::PipelineCache& cache = *scene.cache;
    Vulkan::GraphicsPipeline* const built = scene.built;
    for (auto _ : state) {
        const auto lock = cache.LockExclusiveServicing();
        benchmark::DoNotOptimize(cache.GraphicsLookupLocked(*regs));
    }
    if (built == nullptr || cache.GetCounters().pipelines_built != 1) {
        state.SkipWithError("the repeated draw was not a map hit");
    }
    scheduler.Finish();
}
BENCHMARK(GraphicsLookupRepeatedDraw);

// The same draw with its state set again before every lookup, as a game's
// command stream sets it for every draw: a user-data word of the pixel
// stage written with the value it holds (the file's write generation moves,
// its words stay).
void GraphicsLookupRewrittenDraw(benchmark::State& state) {
    Scene scene;
    if (!scene.Build(state)) {
        return;
    }
    AmdGpu::Regs& regs = *scene.regs;
    Vulkan::Scheduler& scheduler = *scene.scheduler;
    Vulkan::PipelineCache& cache = *scene.cache;
    Vulkan::GraphicsPipeline* const built = scene.built;
    const u32 word = AmdGpu::Reg::SpiShaderPgmLoPs + AmdGpu::Reg::UserDataFromLo;
    {
        // The first lookup after the one that built the pipeline keeps it.
        const auto lock = cache.LockExclusiveServicing();
        static_cast<void>(cache.GraphicsLookupLocked(regs));
    }
    const u64 before = cache.GetCounters().repeated_by_words;
    for (auto _ : state) {
        regs.Set(word, regs[word]);
        const auto lock = cache.LockExclusiveServicing();
        benchmark::DoNotOptimize(cache.GraphicsLookupLocked(regs));
    }
    if (built == nullptr || cache.GetCounters().pipelines_built != 1 ||
        cache.GetCounters().repeated_by_words - before < static_cast<u64>(state.iterations())) {
        state.SkipWithError("the rewritten draw was not answered by its words");
    }
    scheduler.Finish();
}
BENCHMARK(GraphicsLookupRewrittenDraw);

void ReadOnlyLookupRepeatedDraw(benchmark::State& state) {
    Scene scene;
    if (!scene.Build(state)) {
        return;
    }
    const auto& regs = scene.regs;
    Vulkan::Scheduler& scheduler = *scene.scheduler;
    Vulkan::PipelineCache& cache = *scene.cache;
    Vulkan::GraphicsPipeline* const built = scene.built;
    Vulkan::GraphicsLookupScratch scratch;
    const Vulkan::GraphicsPipeline* found{};
    for (auto _ : state) {
        found = cache.LookupGraphics(*regs, scratch);
        benchmark::DoNotOptimize(found);
    }
    if (built == nullptr || found != built) {
        state.SkipWithError("the read-only lookup did not find the built pipeline");
    }
    scheduler.Finish();
}
BENCHMARK(ReadOnlyLookupRepeatedDraw);

// The read-only lookup as a lean worker makes it: on a worker thread (no
// binary-info search), with the stages' identities, user data and flattened
// user data captured by the pre-parse. /0: each draw's capture carries
// another word in the pixel stage's user data (one the program does not
// read), so every lookup is whole: key passes, permutation choice, map
// find; /1: the same capture again, the scratch's kept answer.
void ReadOnlyLookupCapturedDraw(benchmark::State& state) {
    Scene scene;
    if (!scene.Build(state)) {
        return;
    }
    const auto& regs = scene.regs;
    Vulkan::Scheduler& scheduler = *scene.scheduler;
    Vulkan::PipelineCache& cache = *scene.cache;
    Vulkan::GraphicsPipeline* const built = scene.built;
    Vulkan::GraphicsLookupScratch scratch;
    scratch.has_capture = true;
    std::array<std::array<u32, 16>, 6> user_data{};
    for (const auto& [lo, l_stage, program] :
         {std::tuple{AmdGpu::Reg::SpiShaderPgmLoPs, Shader::LogicalStage::Fragment, &scene.ps},
          std::tuple{AmdGpu::Reg::SpiShaderPgmLoVs, Shader::LogicalStage::Vertex, &scene.vs}}) {
        const size_t i = static_cast<size_t>(l_stage);
        std::copy_n(&regs->reg_array[lo + AmdGpu::Reg::UserDataFromLo], 16, user_data[i].begin());
        scratch.captures[i] = {user_data[i].data(), program->address, program->length_dwords * 4,
                               program->hash, true};
        if (const Shader::Info* info = cache.ProgramInfoFor(program->hash)) {
            scratch.captured_flat[i].assign(info->flattened_ud_buf.begin(),
                                            info->flattened_ud_buf.end());
        }
    }
    AmdGpu::t_lean_worker = true;
    const Vulkan::GraphicsPipeline* found{};
    const u32 step = state.range(0) == 0 ? 1 : 0;
    u32& word = user_data[static_cast<size_t>(Shader::LogicalStage::Fragment)][9];
    for (auto _ : state) {
        word ^= step;
        found = cache.LookupGraphics(*regs, scratch);
        benchmark::DoNotOptimize(found);
    }
    AmdGpu::t_lean_worker = false;
    if (built == nullptr || found != built) {
        state.SkipWithError("the captured lookup did not find the built pipeline");
    }
    scheduler.Finish();
}
BENCHMARK(ReadOnlyLookupCapturedDraw)->Arg(0)->Arg(1);

// Yardstick: hashing a key's 344 bytes and one find in a map of 64 keys.
void XxhAndRobinMapFind(benchmark::State& state) {
    std::mt19937 random{5};
    std::vector<Vulkan::GraphicsPipelineKey> keys(64);
    tsl::robin_map<u64, u32> map;
    for (u32 i = 0; i < keys.size(); ++i) {
        keys[i].stage_keys[0] = random();
        keys[i].primitive_bits = random();
        map.emplace(XXH3_64bits(&keys[i], sizeof(keys[i])), i);
    }
    size_t next = 0;
    for (auto _ : state) {
        const Vulkan::GraphicsPipelineKey& key = keys[next];
        benchmark::DoNotOptimize(map.find(XXH3_64bits(&key, sizeof(key)))->second);
        next = (next + 1) & 63;
    }
}
BENCHMARK(XxhAndRobinMapFind);

} // namespace

} // namespace vk_pipeline_lookup_benchmark
