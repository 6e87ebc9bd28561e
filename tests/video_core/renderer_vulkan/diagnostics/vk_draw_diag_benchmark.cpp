// One repeated draw through the rasterizer's Draw with the draw path's
// diagnostics off (argument 0) and all on (argument 1: draw sampling, draw
// cost, the draw cost census with its key part, the native join census and
// the depth-register lines' switch rows as the library reads them), beside
// DrawThroughRasterizer and the hand-recorded PlainVulkanDraw of
// vk_draw_benchmark.cpp in the same run. Needs a display: run under
// xvfb-run.
#include <benchmark/benchmark.h>

#include "core/startup_switches.h"
#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"

namespace vk_draw_diag_benchmark {

namespace {

using namespace draw_scene;

using vk_bench::g_instance;
constexpr u32 kDiagBatch = 4096;

// The switch rows the diagnostics read, set for one benchmark and put back.
struct DiagSwitches {
    explicit DiagSwitches(bool on)
        : sample{Core::Switches::draw_sample}, cost{Core::Switches::draw_cost},
          census{VideoCore::g_pb_census}, native{VideoCore::g_native_census},
          note{VideoCore::g_draw_vertex_note} {
        Core::Switches::draw_sample = on;
        Core::Switches::draw_cost = on;
        VideoCore::g_pb_census = on ? 3 : 0;
        VideoCore::g_native_census = on;
        VideoCore::g_draw_vertex_note = on;
    }
    ~DiagSwitches() {
        Core::Switches::draw_sample = sample;
        Core::Switches::draw_cost = cost;
        VideoCore::g_pb_census = census;
        VideoCore::g_native_census = native;
        VideoCore::g_draw_vertex_note = note;
    }
    bool sample;
    bool cost;
    int census;
    bool native;
    bool note;
};

void DrawWithDiagnostics(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Rig rig{*g_instance};
    if (!BuildScene(rig, {.ps_hash = 0x9001})) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    const DiagSwitches switches{state.range(0) != 0};
    Rasterizer& r = *rig.rasterizer;
    r.Draw(false, 0);
    rig.Wait();
    u32 drawn = 0;
    for (auto _ : state) {
        r.Draw(false, 0);
        if (++drawn == kDiagBatch) {
            state.PauseTiming();
            rig.Wait();
            drawn = 0;
            state.ResumeTiming();
        }
    }
    rig.Wait();
    rig.rasterizer.reset();
}
BENCHMARK(DrawWithDiagnostics)->Arg(0)->Arg(1);

} // namespace

} // namespace vk_draw_diag_benchmark
