// Commands recorded per second through the scheduler's recording worker,
// beside the same commands recorded directly into the command buffer on the
// calling thread (the yardstick); and commands recorded and submitted per
// second through 1, 2 and 4 recording lanes beside the single worker that
// records and submits. Both include the drain and the submission
// of each batch of 65536 commands; and the same commands with half of each
// batch on the async-compute stream or lane behind the one-queue seam. Running the cases needs a
// display (run under xvfb-run); the window and the device are made at the first case run, so
// listing the cases needs none. Its main runs the program's other cases too
// (vk_pipeline_cache_benchmark.cpp, vk_pipeline_lookup_benchmark.cpp).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/vk_bench_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace vk_scheduler_benchmark {

namespace {

using vk_bench::g_instance;
using vk_bench::MakeInstance;

constexpr int kBatch = 65536;

void RecordBatches(benchmark::State& state, Vulkan::Scheduler& scheduler) {
    s32 x = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const vk::Rect2D rect{{x & 255, 0}, {64, 64}};
            ++x;
            scheduler.Record(
                [rect](vk::CommandBuffer cmdbuf) { cmdbuf.setScissorWithCount(1, &rect); });
        }
        scheduler.DrainRecording();
        scheduler.Flush();
    }
    scheduler.Finish();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void DirectIntoCommandBuffer(benchmark::State& state) {
    if (!MakeInstance()) {
        state.SkipWithError("needs a display: run under xvfb-run");
        return;
    }
    unsetenv("ORVANE_ASYNC_RECORDING");
    Vulkan::Scheduler scheduler{*g_instance, true};
    RecordBatches(state, scheduler);
}
BENCHMARK(DirectIntoCommandBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void ThroughRecordingWorker(benchmark::State& state) {
    if (!MakeInstance()) {
        state.SkipWithError("needs a display: run under xvfb-run");
        return;
    }
    setenv("ORVANE_ASYNC_RECORDING", "1", 1);
    Vulkan::Scheduler scheduler{*g_instance, true};
    RecordBatches(state, scheduler);
    unsetenv("ORVANE_ASYNC_RECORDING");
}
BENCHMARK(ThroughRecordingWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recorded and submitted without waiting: batches of 4096 commands, each
// ended and submitted by the worker or lane that recorded it; the last
// batch is waited for.
void RecordAndSubmitBatches(benchmark::State& state, Vulkan::Scheduler& scheduler) {
    constexpr int kCommands = 4096;
    s32 x = 0;
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            const vk::Rect2D rect{{x & 255, 0}, {64, 64}};
            ++x;
            scheduler.Record(
                [rect](vk::CommandBuffer cmdbuf) { cmdbuf.setScissorWithCount(1, &rect); });
        }
        scheduler.Flush();
    }
    scheduler.Finish();
    state.SetItemsProcessed(state.iterations() * kCommands);
}

// The single recording worker that also submits (the yardstick of the
// lanes), and 1, 2 and 4 recording lanes.
void ThroughSubmittingWorker(benchmark::State& state) {
    if (!MakeInstance()) {
        state.SkipWithError("needs a display: run under xvfb-run");
        return;
    }
    setenv("ORVANE_ASYNC_RECORDING", "1", 1);
    setenv("ORVANE_ASYNC_SUBMIT", "1", 1);
    unsetenv("ORVANE_PAR_REC");
    {
        Vulkan::Scheduler scheduler{*g_instance, true};
        RecordAndSubmitBatches(state, scheduler);
    }
    unsetenv("ORVANE_ASYNC_RECORDING");
    unsetenv("ORVANE_ASYNC_SUBMIT");
}
BENCHMARK(ThroughSubmittingWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ThroughRecordingLanes(benchmark::State& state) {
    if (!MakeInstance()) {
        state.SkipWithError("needs a display: run under xvfb-run");
        return;
    }
    setenv("ORVANE_ASYNC_RECORDING", "1", 1);
    setenv("ORVANE_ASYNC_SUBMIT", "1", 1);
    setenv("ORVANE_PAR_REC", std::to_string(state.range(0)).c_str(), 1);
    {
        Vulkan::Scheduler scheduler{*g_instance, true};
        if (scheduler.LaneCount() != state.range(0)) {
            state.SkipWithError("the lanes were refused");
            return;
        }
        RecordAndSubmitBatches(state, scheduler);
    }
    unsetenv("ORVANE_ASYNC_RECORDING");
    unsetenv("ORVANE_ASYNC_SUBMIT");
    unsetenv("ORVANE_PAR_REC");
}
BENCHMARK(ThroughRecordingLanes)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Half of each batch on the async-compute stream or lane (stream 1), cut
// into a segment that the main batch waits for, behind the one-queue
// submission seam (lavapipe has no second queue); beside the submitting
// worker above, which records the same commands on the main stream.
void RecordAndSubmitOnTwoStreams(benchmark::State& state, Vulkan::Scheduler& scheduler) {
    constexpr int kCommands = 4096;
    s32 x = 0;
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            if (i == 0 || i == kCommands / 2) {
                scheduler.SwitchStream(i == 0 ? 0 : 1);
            }
            const vk::Rect2D rect{{x & 255, 0}, {64, 64}};
            ++x;
            scheduler.Record(
                [rect](vk::CommandBuffer cmdbuf) { cmdbuf.setScissorWithCount(1, &rect); });
        }
        scheduler.SwitchStream(0);
        scheduler.Flush();
    }
    scheduler.Finish();
    state.SetItemsProcessed(state.iterations() * kCommands);
}

void ThroughAsyncCompute(benchmark::State& state) {
    if (!MakeInstance()) {
        state.SkipWithError("needs a display: run under xvfb-run");
        return;
    }
    const bool lane = state.range(0) != 0;
    setenv("ORVANE_ASYNC_RECORDING", "1", 1);
    setenv("ORVANE_ASYNC_SUBMIT", "1", 1);
    setenv(lane ? "ORVANE_ASC_LANE" : "ORVANE_ASC_STREAM", "1", 1);
    Vulkan::Scheduler::asc_submit_seam = &Vulkan::Scheduler::SubmitAscOnGraphicsQueue;
    {
        Vulkan::Scheduler scheduler{*g_instance, true};
        if (lane ? !scheduler.IsAscLane() : !scheduler.IsAscStream()) {
            state.SkipWithError("the async-compute route was refused");
        } else {
            RecordAndSubmitOnTwoStreams(state, scheduler);
        }
    }
    Vulkan::Scheduler::asc_submit_seam = nullptr;
    unsetenv("ORVANE_ASYNC_RECORDING");
    unsetenv("ORVANE_ASYNC_SUBMIT");
    unsetenv(lane ? "ORVANE_ASC_LANE" : "ORVANE_ASC_STREAM");
}
// Arg 0: the stream; 1: the lane.
BENCHMARK(ThroughAsyncCompute)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

} // namespace vk_scheduler_benchmark

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (vk_bench::g_instance != nullptr) {
        static_cast<void>(vk_bench::g_instance->GetDevice().waitIdle());
    }
    std::fflush(stdout);
    std::_Exit(0); // the window thread stays until the process ends
}
