// A repeated texture lookup answered by the lookup memo
// (ORVANE_PREPARED_IMAGES=1), beside a find in a robin map of as many
// entries keyed by the same 64-bit addresses (the yardstick). Needs a
// display: run under xvfb-run build/bench/texture_cache_benchmark
// --benchmark_filter='FindImageMemoHit|RobinMapFind'. The program holds the
// tile manager's benchmarks as well (tile_manager_benchmark.cpp); this
// file's main() makes the window and the device for both.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <tsl/robin_map.h>

#include "cache_rig.h"
#include "guest_runtime.h"
#include "bench_device.h"
#include "shim/window.h"

namespace texture_cache_benchmark {
namespace {

using namespace cache_rig;

using texture_bench::g_instance;
constexpr u32 kImages = 64;

// Image i at i MiB + i x 4 KiB, so that the images take distinct memo slots.
u64 ImageOffset(u32 i) {
    return u64{i} * (kMiB + 4096);
}

void FindImageMemoHit(benchmark::State& state) {
    test::BackedArena arena{(kImages + 1) * kMiB};
    Rig rig{*g_instance};
    std::vector<TextureCache::ImageDesc> descs;
    for (u32 i = 0; i < kImages; ++i) {
        descs.push_back(Rgba8(arena.Address(ImageOffset(i)), 64, 64));
        rig.cache.FindImage(descs.back());
    }
    for (auto& desc : descs) {
        rig.cache.FindImage(desc); // stores the memo entry
    }
    u32 next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.cache.FindImage(descs[next]));
        next = (next + 1) % kImages;
    }
    const auto* memo = rig.cache.Prepared();
    state.counters["hit_ratio"] =
        memo == nullptr ? 0.0 : static_cast<double>(memo->hit) / static_cast<double>(memo->calls);
}
BENCHMARK(FindImageMemoHit);

void RobinMapFind(benchmark::State& state) {
    tsl::robin_map<u64, u32> map;
    map.max_load_factor(0.5f);
    const u64 base = u64{96} << 30;
    std::vector<u64> keys;
    for (u32 i = 0; i < kImages; ++i) {
        keys.push_back(base + ImageOffset(i));
        map.emplace(keys.back(), i);
    }
    u32 next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(keys[next])->second);
        next = (next + 1) % kImages;
    }
}
BENCHMARK(RobinMapFind);

} // namespace
} // namespace texture_cache_benchmark

int main(int argc, char** argv) {
    setenv("ORVANE_PREPARED_IMAGES", "1", 1);
    benchmark::Initialize(&argc, argv);
    Frontend::StartWindowThread("Tovi texture cache benchmark", 320, 200);
    Vulkan::Instance instance{*g_window.load(), -1, false, false};
    texture_bench::g_instance = &instance;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    static_cast<void>(instance.GetDevice().waitIdle());
    // _Exit skips stdio's flush: results written to a pipe would be lost.
    std::fflush(stdout);
    std::_Exit(0); // the window thread stays until the process ends
}
