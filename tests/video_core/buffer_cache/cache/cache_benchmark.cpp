// FindBufferHinted hits (four recent answers checked against the cache
// generation) beside the yardstick of a robin-map find of the same key, in
// one run; read the pair as a ratio. Needs a display: run under xvfb-run
// build/bench/buffer_cache_benchmark (with the upload and readback cases,
// whose main this file holds).
#include <array>

#include <tsl/robin_map.h>

#include "tests/video_core/buffer_cache/cache_bench_fixture.h"

namespace cache_benchmark {
namespace {

// Four bound buffers, looked up in turn as a draw's bindings are.
constexpr std::array<u64, 4> kAddresses{0x1000000, 0x2000000, 0x3000000, 0x4000000};

void FindBufferHintedHits(benchmark::State& state) {
    cache_bench::Cache c{false};
    VideoCore::BufferCache& cache = c.cache;
    for (const u64 address : kAddresses) {
        static_cast<void>(cache.FindBuffer(address, 0x10000));
    }
    u64 i = 0;
    for (auto _ : state) {
        const u64 address = kAddresses[i++ & 3] + 0x100;
        benchmark::DoNotOptimize(cache.FindBufferHinted(address, 0x100));
    }
    c.scheduler.Finish();
}
BENCHMARK(FindBufferHintedHits);

void RobinMapFindFourAddresses(benchmark::State& state) {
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
BENCHMARK(RobinMapFindFourAddresses);

} // namespace
} // namespace cache_benchmark

int main(int argc, char** argv) {
    return cache_bench::RunWithDevice(argc, argv, "Tovi buffer cache benchmarks");
}
