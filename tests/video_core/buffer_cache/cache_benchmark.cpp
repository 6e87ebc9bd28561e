// FindBufferHinted hits (four recent answers checked against the cache
// generation) beside the yardstick of a robin-map find of the same key, in
// one run; read the pair as a ratio. Needs a display: run under xvfb-run
// build/bench/cache_benchmark.
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <tsl/robin_map.h>

#include "shim/window.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager/page_manager.h"
#include "tests/video_core/page_manager/protect_runtime.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

Vulkan::Instance* g_instance = nullptr;

// Four bound buffers, looked up in turn as a draw's bindings are.
constexpr std::array<u64, 4> kAddresses{0x1000000, 0x2000000, 0x3000000, 0x4000000};

void FindBufferHintedHits(benchmark::State& state) {
    Vulkan::Scheduler scheduler{*g_instance, true};
    test::IdleRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache cache{*g_instance, scheduler, nullptr, nullptr, page_manager};
    for (const u64 address : kAddresses) {
        static_cast<void>(cache.FindBuffer(address, 0x10000));
    }
    u64 i = 0;
    for (auto _ : state) {
        const u64 address = kAddresses[i++ & 3] + 0x100;
        benchmark::DoNotOptimize(cache.FindBufferHinted(address, 0x100));
    }
    scheduler.Finish();
}
BENCHMARK(FindBufferHintedHits);

void RobinMapFind(benchmark::State& state) {
    tsl::robin_map<u64, u32> map;
    for (u32 k = 0; k < kAddresses.size(); ++k) {
        map.emplace(kAddresses[k] + 0x100, k);
    }
    u64 i = 0;
    for (auto _ : state) {
        const u64 address = kAddresses[i++ & 3] + 0x100;
        benchmark::DoNotOptimize(map.find(address)->second);
    }
}
BENCHMARK(RobinMapFind);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Frontend::StartWindowThread("Tovi buffer cache benchmark", 320, 200);
    Vulkan::Instance instance{*g_window.load(), -1, false, false};
    g_instance = &instance;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    static_cast<void>(instance.GetDevice().waitIdle());
    std::_Exit(0); // the window thread stays until the process ends
}
