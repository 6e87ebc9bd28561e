// A dispatch's binding stream through the buffer cache (twelve read and four
// written bindings, then a GPU copy out of one written range) on three
// routes, in one run with the yardstick of a memcpy of the bound bytes; read
// each route against the default one and the yardstick as ratios:
//   arg 0  the default route (lane switches off);
//   arg 1  the lane's probe stamps on (ORVANE_LANE_WAR=1, per-window ticks, a
//          probe over the bound ranges): the reads and the copy's source
//          stamp the probe on the command processor's main stream;
//   arg 2  the async-compute lane (ORVANE_ASC_LANE behind the one-queue
//          submission seam) with the same switches: the bindings are recorded
//          on the lane and wait for their producers and reads
//          (LaneBindingWait), the copy on the main stream.
// Needs a display: run under xvfb-run build/bench/buffer_cache_benchmark.
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fault_monitor.h"
#include "core/startup_switches.h"
#include "tests/video_core/buffer_cache/cache_bench_fixture.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"

namespace lane_benchmark {
namespace {

using cache_bench::Cache;

constexpr u32 kReads = 12;
constexpr u32 kWrites = 4;
constexpr u64 kBound = 0x1000;
constexpr u64 kStride = 0x10000;
constexpr u64 kFlushEvery = 64;

// The lane switches of routes 1 and 2, and the state the cases leave behind
// put back as it was at load.
struct LaneSwitches {
    explicit LaneSwitches(bool on) {
        if (!on) {
            return;
        }
        VideoCore::g_lane_war_mode = 1;
        VideoCore::g_lane_war = true;
        VideoCore::g_lane_probe = true;
        VideoCore::g_lane_win = 1;
        VideoCore::g_lane_census = true;
        Common::FaultMonitor::t_is_cp_thread = true;
    }
    ~LaneSwitches() {
        VideoCore::g_lane_war_mode = saved.war_mode;
        VideoCore::g_lane_war = saved.war;
        VideoCore::g_lane_probe = saved.probe;
        VideoCore::g_lane_win = saved.win;
        VideoCore::g_lane_census = saved.census;
        Common::FaultMonitor::t_is_cp_thread = saved.cp;
        VideoCore::g_lane_on = false;
        VideoCore::ResetLaneWar();
        VideoCore::ResetLaneWriteCensus();
    }
    LaneSwitches(const LaneSwitches&) = delete;
    LaneSwitches& operator=(const LaneSwitches&) = delete;
    struct Saved {
        int war_mode = VideoCore::g_lane_war_mode;
        bool war = VideoCore::g_lane_war;
        bool probe = VideoCore::g_lane_probe;
        int win = VideoCore::g_lane_win;
        bool census = VideoCore::g_lane_census;
        bool cp = Common::FaultMonitor::t_is_cp_thread;
    } saved;
};

// The async-compute lane behind the one-queue seam, for the schedulers made
// while it lives.
struct LaneEnvironment {
    explicit LaneEnvironment(bool on_) : on{on_} {
        if (!on) {
            return;
        }
        setenv("ORVANE_ASYNC_RECORDING", "1", 1);
        setenv("ORVANE_ASYNC_SUBMIT", "1", 1);
        setenv("ORVANE_ASC_LANE", "1", 1);
        Vulkan::Scheduler::asc_submit_seam = &Vulkan::Scheduler::SubmitAscOnGraphicsQueue;
    }
    ~LaneEnvironment() {
        if (!on) {
            return;
        }
        Vulkan::Scheduler::asc_submit_seam = nullptr;
        unsetenv("ORVANE_ASYNC_RECORDING");
        unsetenv("ORVANE_ASYNC_SUBMIT");
        unsetenv("ORVANE_ASC_LANE");
    }
    LaneEnvironment(const LaneEnvironment&) = delete;
    LaneEnvironment& operator=(const LaneEnvironment&) = delete;
    bool on;
};

void LaneBindingStream(benchmark::State& state) {
    const int route = static_cast<int>(state.range(0));
    const LaneEnvironment environment{route == 2};
    const LaneSwitches switches{route != 0};
    Cache c;
    if (route == 2 && !c.scheduler.IsAscLane()) {
        state.SkipWithError("the async-compute lane was refused");
        return;
    }
    const u64 base = cache_bench::Arena();
    constexpr u32 kRanges = kReads + kWrites;
    std::array<Common::SlotId, kRanges> ids{};
    for (u32 k = 0; k < kRanges; ++k) {
        ids[k] = c.cache.FindBuffer(base + k * kStride, static_cast<u32>(kStride));
    }
    if (route != 0) {
        // One probe over every bound range, as a lane write over them makes.
        VideoCore::LaneProbeRegion& probe = VideoCore::g_lprobe[0];
        probe.lo = base;
        probe.hi = base + kRanges * kStride;
        VideoCore::g_lprobe_n = 1;
    }
    const auto bind = [&] {
        for (u32 k = 0; k < kRanges; ++k) {
            benchmark::DoNotOptimize(c.cache.ObtainBuffer(
                base + k * kStride + 0x100, static_cast<u32>(kBound), k >= kReads, false, ids[k],
                Common::BufferSampleCaller::Storage));
        }
    };
    const u64 source = base + kReads * kStride + 0x100;
    const u64 destination = base + (kRanges - 1) * kStride + 0x2000;
    bind();
    c.Wait();
    u64 n = 0;
    for (auto _ : state) {
        if (route == 2) {
            c.scheduler.SwitchStream(1);
        }
        bind();
        if (route == 2) {
            c.scheduler.SwitchStream(0);
        }
        c.cache.CopyBuffer(destination, source, 0x100, false, false);
        if (++n % kFlushEvery == 0) {
            c.scheduler.Flush();
        }
    }
    c.scheduler.Finish();
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kRanges * kBound));
}
BENCHMARK(LaneBindingStream)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The yardstick: the bound bytes copied once.
void LaneBindingStreamMemcpy(benchmark::State& state) {
    constexpr u64 kBytes = (kReads + kWrites) * kBound;
    std::vector<u8> from(kBytes, 0x5A);
    std::vector<u8> to(kBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kBytes));
}
BENCHMARK(LaneBindingStreamMemcpy)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace lane_benchmark
