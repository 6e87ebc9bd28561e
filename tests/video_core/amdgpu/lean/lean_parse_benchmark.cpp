// The lean parser's walk rate: a DCB of 300 draws, each behind a context
// register run, a user-data run and an index setup, parsed by one
// `Lean::Parser` into a job channel (its records consumed after each walk),
// with stand-in graphics services that answer every draw with one
// pipeline. Beside it, in the same run: the front's own parse of the same
// DCB into the main channel of a split command processor running ahead
// (its back executes the records into a renderer that only counts), the
// front's hand-off walk over it (`Lean::FrontWalk`, register effects and
// the static check), and the yardstick, a memcpy of the DCB's bytes.
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/video_core/amdgpu/counting_rasterizer.h"
#include "video_core/amdgpu/lean/lean_front.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"

namespace {

using namespace AmdGpu;

constexpr u32 kLeanBenchDraws = 300;

u32 LeanBenchType3(u32 opcode, u32 body) {
    return 0xC0000000u | ((body - 1) << 16) | (opcode << 8);
}

std::vector<u32> LeanBenchDcb(u32 draws = kLeanBenchDraws) {
    std::vector<u32> dcb;
    for (u32 draw = 0; draw < draws; ++draw) {
        dcb.insert(dcb.end(), {LeanBenchType3(0x69, 5), 0x100 + (draw % 7), draw, draw + 1,
                               draw + 2, draw + 3});
        dcb.insert(dcb.end(), {LeanBenchType3(0x76, 5), 0x4C, draw, 0, draw * 4, 0});
        dcb.insert(dcb.end(), {LeanBenchType3(0x2A, 1), 1});
        dcb.insert(dcb.end(), {LeanBenchType3(0x27, 5), 300, 0x5000, 0, 300, 0});
    }
    return dcb;
}

int g_lean_bench_pipeline = 0;

Lean::Services LeanBenchServices() {
    Lean::Services services;
    services.lookup = [](void*, const Regs&, Lean::LookupScratch&, bool) -> const void* {
        return &g_lean_bench_pipeline;
    };
    return services;
}

void LeanParseDraws(benchmark::State& state) {
    const std::vector<u32> dcb = LeanBenchDcb();
    const Lean::Services services = LeanBenchServices();
    Lean::Env env;
    env.services = &services;
    env.split_on = 1;
    env.split_mode2 = 1;
    Lean::Parser parser{env};
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    CpSplit::Channel channel{1u << 20};
    channel.SetDepth(CpSplit::Channel::kPostRing - 1);
    channel.SetQuiet(true);
    u64 draws = 0;
    for (auto _ : state) {
        Lean::ChainState chain;
        chain.registers = regs.get();
        const Lean::ParseResult result =
            parser.Parse(dcb, static_cast<u32>(dcb.size()), chain, channel);
        draws += result.draws;
        channel.Publish();
        while (const CpSplit::RecordHeader* header = channel.Next()) {
            channel.Done(header);
        }
    }
    state.counters["draws_per_s"] =
        benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * dcb.size() * 4);
}
BENCHMARK(LeanParseDraws);

void LeanFrontParseDraws(benchmark::State& state) {
    const std::vector<u32> dcb = LeanBenchDcb();
    AmdGpuBench::CountingRasterizer raster;
    Liverpool liverpool{2};
    liverpool.SetRasterizer(&raster);
    u64 draws = 0;
    for (auto _ : state) {
        raster.target = draws + kLeanBenchDraws;
        liverpool.SubmitGfx(dcb, {});
        raster.reached.acquire();
        while (!liverpool.Idle()) {
            std::this_thread::yield();
        }
        draws += kLeanBenchDraws;
    }
    state.counters["draws_per_s"] =
        benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * dcb.size() * 4);
    if (raster.done != draws) {
        state.SkipWithError("draws lost");
    }
}
BENCHMARK(LeanFrontParseDraws)->UseRealTime();

void LeanFrontWalkDraws(benchmark::State& state) {
    const std::vector<u32> dcb = LeanBenchDcb();
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    std::array<CbDbExtent, 9> extents{};
    u64 epoch = 0;
    std::array<u32, kComputeProgramRegs> compute{};
    u64 indirect_base = 0;
    const Lean::WalkTarget target{regs.get(), &extents, &epoch, &compute, &indirect_base};
    u64 draws = 0;
    for (auto _ : state) {
        draws += Lean::FrontWalk(dcb, {}, target).draws;
    }
    state.counters["draws_per_s"] =
        benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * dcb.size() * 4);
}
BENCHMARK(LeanFrontWalkDraws);

// The two-level hand-off of a large DCB: 128 chunks of 256 draws (2.5 MiB),
// each published into its job slot with the copy its worker parses, and a
// DCB-reference record each (no workers: the slots are freed after every
// hand-off). Beside it, `LeanHandOffMemcpyYardstick`: a memcpy of the DCB.
constexpr u32 kLeanHandOffChunks = 128;
constexpr u32 kLeanHandOffBudget = 256;

std::vector<u32> LeanHandOffDcb() {
    return LeanBenchDcb(kLeanHandOffChunks * kLeanHandOffBudget);
}

void LeanFrontHandOffChunks(benchmark::State& state) {
    const std::vector<u32> dcb = LeanHandOffDcb();
    auto pool = std::make_unique<Lean::Pool>();
    pool->l2_live = 1;
    Lean::FrontState front;
    front.split_any = kLeanHandOffBudget;
    auto regs = std::make_unique<Regs>();
    regs->SetDefaults();
    std::array<CbDbExtent, 8> color{};
    CbDbExtent depth{};
    u64 epoch = 0;
    std::array<u32, kComputeProgramRegs> compute{};
    u64 indirect_base = 0;
    CpSplit::Channel main{1u << 20};
    main.SetDepth(CpSplit::Channel::kPostRing - 1);
    main.SetQuiet(true);
    const Lean::FrontView view{regs.get(), color.data(),   &depth, &epoch,
                               &compute,   &indirect_base, false,  &main};
    u64 handed = 0;
    for (auto _ : state) {
        handed += static_cast<u32>(Lean::FrontBeginL2(
            *pool, front, view, reinterpret_cast<uintptr_t>(dcb.data()), dcb.size(), 0, false));
        state.PauseTiming();
        for (Lean::JobSlot& slot : pool->slots) {
            slot.state.store(0, std::memory_order_relaxed);
        }
        main.Publish();
        while (const CpSplit::RecordHeader* header = main.Next()) {
            main.Done(header);
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * dcb.size() * 4);
    if (handed != u64{state.iterations()} * dcb.size()) {
        state.SkipWithError("the DCB was not handed off whole");
    }
}
BENCHMARK(LeanFrontHandOffChunks);

void LeanHandOffMemcpyYardstick(benchmark::State& state) {
    const std::vector<u32> dcb = LeanHandOffDcb();
    std::vector<u32> copy(dcb.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), dcb.data(), dcb.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * dcb.size() * 4);
}
BENCHMARK(LeanHandOffMemcpyYardstick);

void LeanParseMemcpyYardstick(benchmark::State& state) {
    const std::vector<u32> dcb = LeanBenchDcb();
    std::vector<u32> copy(dcb.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), dcb.data(), dcb.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * dcb.size() * 4);
}
BENCHMARK(LeanParseMemcpyYardstick);

} // namespace

BENCHMARK_MAIN();
