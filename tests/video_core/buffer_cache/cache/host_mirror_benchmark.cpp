// A read binding of a range the CPU has just written, through the host
// mirror (the binding is the imported alias of guest memory, nothing is
// copied) beside the plain ObtainBuffer (the dirty pages are walked, staged
// and copied on the GPU), in one run with MemcpySameBytes of
// upload_benchmark.cpp as the yardstick of the same sizes; read each as a
// ratio to it. The mirror is decided when the cache is made: run with
//   ORVANE_HOST_MIRROR=1
// (without it HostMirrorDirtyBinding reports an error and the others still
// run). The plain binding asks as a caller the mirror does not serve, in
// the same configuration. Needs a display: run under xvfb-run
// build/bench/buffer_cache_benchmark --benchmark_filter='Dirty|Memcpy'.
#include <algorithm>

#include "common/fault_monitor.h"
#include "tests/video_core/buffer_cache/cache_bench_fixture.h"

namespace host_mirror_benchmark {
namespace {

using cache_bench::Cache;
using Caller = Common::BufferSampleCaller;

// The arena as the runtime's one area, so that the mirror's region lookup
// finds its backing alias; put back when the case ends.
struct ArenaWindow {
    ArenaWindow() {
        test::SetGuestWindow(cache_bench::Arena(), cache_bench::kArenaSize);
    }
    ~ArenaWindow() {
        test::SetGuestWindow(0, 0);
    }
    ArenaWindow(const ArenaWindow&) = delete;
    ArenaWindow& operator=(const ArenaWindow&) = delete;
};

// Marks the range written and binds it for reading as `caller`, once per
// iteration; the GPU's work is waited for, untimed, every 16 MiB bound.
// Returns the bindings the mirror served.
u64 DirtyBinding(benchmark::State& state, Cache& c, Caller caller) {
    const u64 base = cache_bench::Arena() + 0x100000;
    const u64 size = static_cast<u64>(state.range(0));
    const u64 flush_every = std::max<u64>(1, (16ull << 20) / size);
    const u64 hits_before = c.cache.HostMirrorStats().hits;
    u64 n = 0;
    for (auto _ : state) {
        c.cache.Tracker().MarkRegionCpuModified(base, size);
        benchmark::DoNotOptimize(
            c.cache.ObtainBuffer(base, static_cast<u32>(size), false, false, {}, caller));
        if (++n % flush_every == 0) {
            state.PauseTiming();
            c.Wait();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
    c.Wait();
    return c.cache.HostMirrorStats().hits - hits_before;
}

void HostMirrorDirtyBinding(benchmark::State& state) {
    Common::FaultMonitor::t_is_cp_thread = true;
    const ArenaWindow window;
    Cache c;
    if (!c.cache.HostMirrorEnabled()) {
        state.SkipWithError("the host mirror is off (see the file's comment)");
        return;
    }
    const u64 hits = DirtyBinding(state, c, Caller::Storage);
    state.counters["mirrored"] =
        static_cast<double>(hits) / static_cast<double>(std::max<u64>(1, state.iterations()));
    c.scheduler.Finish();
}
BENCHMARK(HostMirrorDirtyBinding)->RangeMultiplier(16)->Range(4 << 10, 1 << 20);

void PlainDirtyBinding(benchmark::State& state) {
    Common::FaultMonitor::t_is_cp_thread = true;
    const ArenaWindow window;
    Cache c;
    // One untimed pass around the upload ring first, as UploadDirtyRange
    // does: lavapipe backs host memory when it is first written.
    const u64 base = cache_bench::Arena() + 0x100000;
    const u64 size = static_cast<u64>(state.range(0));
    for (u64 done = 0; done < VideoCore::BufferCache::kUploadSize + size; done += size) {
        c.cache.Tracker().MarkRegionCpuModified(base, size);
        c.cache.ObtainBuffer(base, static_cast<u32>(size), false, false, {}, Caller::Other);
        if (done % (16ull << 20) == 0) {
            c.Wait();
        }
    }
    c.Wait();
    state.counters["mirrored"] = static_cast<double>(DirtyBinding(state, c, Caller::Other));
    c.scheduler.Finish();
}
BENCHMARK(PlainDirtyBinding)->RangeMultiplier(16)->Range(4 << 10, 1 << 20);

} // namespace
} // namespace host_mirror_benchmark
