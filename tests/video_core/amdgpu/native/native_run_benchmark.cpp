// Front cost of native recording's member path beside the ordinary draw
// emission, over the same draw runs, in one run of this program.
//
// A command processor split into a front and a back (run-ahead) parses a
// command buffer of driver runs: each run is a head and its members, every
// DRAW_INDEX_2 followed by the driver's tag NOP naming its entry in a
// stand-in record ring whose entries and payloads are written here as the
// driver writes them. Stand-in renderer halves give each draw its pipeline,
// two stages and front-derived vertex inputs; the back only counts records.
//
// With native recording at 2 the heads take the ordinary path and open their
// run, the members are built from their ring entries (a head ends the run
// before it, a refusal for its order); member_cyc and emitdraw_cyc are the
// two figures the command processor's "NativeRec members" line prints (mean
// time-stamp cycles of a member, up to its posted record, and of an ordinary
// EmitDraw, up to the run's head check, before its record is posted). In
// both modes draw_cyc is the mean time-stamp cycles per draw from the
// submission until the processor is idle (front and back). The yardstick is
// a memcpy of the same command buffer's bytes.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/startup_switches.h"
#include "tests/video_core/amdgpu/counting_rasterizer.h"
#include "tests/video_core/amdgpu/native_run_fixture.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/cp/liverpool.h"

namespace {

namespace NR = AmdGpu::NativeRec;
namespace CpSplit = AmdGpu::CpSplit;
using AmdGpu::Liverpool;

constexpr u32 kRuns = 64;
constexpr u32 kRunLength = 32;

std::atomic<u64> g_run_records{0};

void RunCountDraw(Liverpool&, const CpSplit::RecordHeader&) {
    g_run_records.fetch_add(1, std::memory_order_relaxed);
}

test::NativeDrawRuns& Runs() {
    static test::NativeDrawRuns runs{kRuns, kRunLength};
    return runs;
}

// Arguments: native recording's mode (0 off, 2 members from their entries).
void BM_NativeRunFront(benchmark::State& state) {
    const test::NativeDrawRuns& runs = Runs();
    test::NativeRunStandIns::Install();
    Liverpool::split_executors = {};
    Liverpool::split_executors.draw = &RunCountDraw;
    NR::g_mode = static_cast<int>(state.range(0));
    NR::Members() = {};
    g_run_records.store(0);
    {
        AmdGpuBench::CountingRasterizer raster;
        Liverpool liverpool{2};
        liverpool.SetRasterizer(&raster);
        if (liverpool.Split().front_derive == 0) {
            state.SkipWithError("the front does not derive vertex inputs");
        }
        u64 draws = 0;
        u64 front_cycles = 0;
        for (auto _ : state) {
            const u64 start = CpSplit::Tsc();
            liverpool.SubmitGfx(runs.Words(), {});
            while (!liverpool.Idle()) {
                std::this_thread::yield();
            }
            front_cycles += CpSplit::Tsc() - start;
            draws += runs.Draws();
        }
        state.SetItemsProcessed(static_cast<s64>(draws));
        state.SetBytesProcessed(static_cast<s64>(state.iterations() * runs.Words().size() * 4));
        const NR::MemberCounts& c = NR::Members();
        const auto mean = [](u64 sum, u64 n) {
            return n == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(n);
        };
        state.counters["member_cyc"] = mean(c.member_cycles, c.taken);
        state.counters["emitdraw_cyc"] = mean(c.normal_cycles, c.normal_draws);
        state.counters["draw_cyc"] = mean(front_cycles, draws);
        state.counters["taken"] = static_cast<double>(c.taken);
        state.counters["refused"] = static_cast<double>(c.refused);
        // Each head after the first ends the run before it (run order).
        const u64 want_taken = state.range(0) >= 2 ? draws / kRunLength * (kRunLength - 1) : 0;
        if (c.taken != want_taken || c.refused != c.why[NR::kMemberRunOrder]) {
            state.SkipWithError("members refused");
        }
        if (g_run_records.load() != draws) {
            state.SkipWithError("records lost");
        }
    }
    NR::g_mode = 0;
    Liverpool::split_record_hooks = {};
    Liverpool::split_executors = {};
}
BENCHMARK(BM_NativeRunFront)->ArgName("native_rec")->Arg(0)->Arg(2)->UseRealTime();

// Yardstick: a memcpy of the command buffer's bytes.
void BM_NativeRunMemcpy(benchmark::State& state) {
    const test::NativeDrawRuns& runs = Runs();
    std::vector<u32> copy(runs.Words().size());
    for (auto _ : state) {
        std::memcpy(copy.data(), runs.Words().data(), runs.Words().size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * runs.Draws()));
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * runs.Words().size() * 4));
}
BENCHMARK(BM_NativeRunMemcpy)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The front derives vertex inputs (read once, before the first command
    // processor starts).
    setenv("ORVANE_CP_SPLIT_FRONT_DERIVE", "1", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
