// The game's resolve draw through the FSR 4 route (the upscaler hook's input
// search and the FSR 4 front end, back end and model on the generated
// stand-in assets with the device seam: staging copies, 16 dispatches,
// result copy) beside the yardstick: the same resolve draw drawn by the
// game's own shader through the rasterizer's draw path (the default
// route). Both record only; every third resolve the work is submitted and
// waited for outside the timing (FSR 4 keeps three frames in flight).
// Needs a display: run under xvfb-run.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "tests/video_core/renderer_vulkan/upscale/fsr4_assets.h"
#include "tests/video_core/renderer_vulkan/upscale/fsr4_resolve_rig.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"

namespace vk_fsr4_benchmark {

namespace {

using vk_bench::g_instance;
constexpr u32 kFsr4InFlight = 3;

void ResolveBench(benchmark::State& state, bool fsr4) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tovi_fsr4_bench_" + std::to_string(getpid()));
    if (fsr4) {
        if (!fsr4_assets::WriteAssets(folder, "native", "1080")) {
            state.SkipWithError("glslang failed");
            return;
        }
        setenv("TOVI_FSR4_DIR", folder.c_str(), 1);
        Vulkan::Fsr4Backend::AssumeDeviceFeatures(true);
        Vulkan::Fsr4Aa::SetDeviceSupported(true);
    }
    fsr4_resolve_rig::ResolveRig r{*g_instance, fsr4_resolve_rig::kResolveMotionAt};
    if (!r.Build(false)) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    // The default route: the hook disarmed, the resolve draw drawn.
    Vulkan::Dlss::g_ready.store(fsr4);
    Vulkan::Rasterizer& rasterizer = *r.rig.rasterizer;
    rasterizer.Draw(false, 0); // the pipeline or the back end built
    r.rig.Wait();
    u32 recorded = 0;
    for (auto _ : state) {
        rasterizer.Draw(false, 0);
        if (++recorded == kFsr4InFlight) {
            state.PauseTiming();
            r.rig.Wait();
            recorded = 0;
            state.ResumeTiming();
        }
    }
    r.rig.Wait();
    if (fsr4 && rasterizer.fsr_done_count < state.iterations()) {
        state.SkipWithError("FSR 4 did not run every resolve");
    }
    r.rig.rasterizer.reset();
    Vulkan::Dlss::g_ready.store(false);
    std::filesystem::remove_all(folder);
}

void ResolveThroughFsr4(benchmark::State& state) {
    ResolveBench(state, true);
}
BENCHMARK(ResolveThroughFsr4);

void ResolveDrawnByTheGame(benchmark::State& state) {
    ResolveBench(state, false);
}
BENCHMARK(ResolveDrawnByTheGame);

} // namespace

} // namespace vk_fsr4_benchmark
