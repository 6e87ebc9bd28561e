// A lean worker's parse rate with the renderer's own services: a DCB of 300
// DRAW_INDEX_AUTO draws of the draw scene (its pipeline built by one draw
// through the rasterizer first) parsed by one `Lean::Parser` on this thread,
// marked a lean worker as the pool's threads are, into a job channel whose
// records are consumed after each walk. The draws repeat, so all but the
// first of each walk come from the decision memo (every 64th hit verified
// against the read-only lookup). Beside it in the same run: a memcpy of the
// DCB's bytes, and (DrawThroughRasterizer) the same draw through the
// rasterizer's direct path. lean_parse_benchmark has the stand-in services'
// rate beside the front's own parse of a DCB into the main channel. Needs a
// display: run under xvfb-run.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_lean_services.h"

namespace vk_lean_worker_benchmark {

namespace {

using namespace draw_scene;

constexpr u32 kWorkerDraws = 300;

std::vector<u32> WorkerDcb() {
    std::vector<u32> dcb;
    for (u32 i = 0; i < kWorkerDraws; ++i) {
        dcb.insert(dcb.end(), {0xC0012D00u, 3u, 2u}); // DRAW_INDEX_AUTO of 3 indices
    }
    return dcb;
}

void LeanWorkerRealServices(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Rig rig{*vk_bench::g_instance};
    if (!BuildScene(rig, {.ps_hash = 0x9005})) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    rig.rasterizer->Draw(false, 0); // the pipeline the worker's lookups find
    rig.Wait();
    const Vulkan::LeanServices services{*rig.rasterizer};
    AmdGpu::Lean::Env env;
    env.services = &services.Table();
    env.split_on = 1;
    env.split_mode2 = 1;
    const std::vector<u32> dcb = WorkerDcb();
    auto regs = std::make_unique<AmdGpu::Regs>(rig.liverpool.regs);
    AmdGpu::CpSplit::Channel channel{1u << 20};
    channel.SetDepth(AmdGpu::CpSplit::Channel::kPostRing - 1);
    channel.SetQuiet(true);
    AmdGpu::t_lean_worker = true;
    {
        AmdGpu::Lean::Parser parser{env};
        u64 draws = 0;
        std::string stop;
        for (auto _ : state) {
            AmdGpu::Lean::ChainState chain;
            chain.registers = regs.get();
            const AmdGpu::Lean::ParseResult result =
                parser.Parse(dcb, static_cast<u32>(dcb.size()), chain, channel);
            draws += result.draws;
            if (result.draws != kWorkerDraws && stop.empty()) {
                stop = AmdGpu::Lean::StopName(result.stop);
            }
            channel.Publish();
            while (const AmdGpu::CpSplit::RecordHeader* header = channel.Next()) {
                channel.Done(header);
            }
        }
        state.counters["draws_per_s"] =
            benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsRate);
        state.counters["memo_hits_per_draw"] = static_cast<double>(parser.GetStats().phase[24]) /
                                               static_cast<double>(std::max<u64>(draws, 1));
        state.SetBytesProcessed(static_cast<s64>(state.iterations()) * dcb.size() * 4);
        if (!stop.empty()) {
            state.SkipWithError(("a walk stopped early: " + stop).c_str());
        }
    }
    AmdGpu::t_lean_worker = false;
    rig.Wait();
    rig.rasterizer.reset();
}
BENCHMARK(LeanWorkerRealServices);

void LeanWorkerDcbMemcpy(benchmark::State& state) {
    const std::vector<u32> dcb = WorkerDcb();
    std::vector<u32> copy(dcb.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), dcb.data(), dcb.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * dcb.size() * 4);
}
BENCHMARK(LeanWorkerDcbMemcpy);

} // namespace

} // namespace vk_lean_worker_benchmark
