// The buffer cache's hottest paths beside their yardsticks, in one run; read
// each pair as a ratio. ObtainBuffer of a clean range already bound (no
// lock, no allocation), also with the buffer sample probe's record on,
// beside a robin-map find; the upload of a dirty range
// (page walk, staging copy, recorded copy) beside a memcpy of the same
// bytes, from 4 KiB to 64 MiB, once the upload ring has been written around
// once; the synchronisation of a clean 256 KiB read while the CPU writes
// elsewhere (so the upload memo misses) through the ordinary gathering (0)
// beside the back-clean tracker (1). Needs a display: run under xvfb-run
// build/bench/buffer_cache_benchmark.
#include <array>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/fault_monitor.h"
#include "core/startup_switches.h"
#include "tests/video_core/buffer_cache/cache_bench_fixture.h"

namespace upload_benchmark {
namespace {

using cache_bench::Cache;
using cache_bench::g_instance;

constexpr std::array<u64, 4> kOffsets{0x10000, 0x20000, 0x30000, 0x40000};

void ObtainBufferCleanBound(benchmark::State& state) {
    Cache c;
    const u64 base = cache_bench::Arena();
    std::array<Common::SlotId, 4> ids{};
    for (u32 k = 0; k < 4; ++k) {
        ids[k] = c.cache.FindBuffer(base + kOffsets[k], 0x4000);
        static_cast<void>(c.cache.ObtainBuffer(base + kOffsets[k] + 0x100, 0x100, false, false,
                                               ids[k], Common::BufferSampleCaller::Storage));
    }
    c.Wait();
    u64 i = 0;
    for (auto _ : state) {
        const u32 k = i++ & 3;
        benchmark::DoNotOptimize(c.cache.ObtainBuffer(base + kOffsets[k] + 0x100, 0x100, false,
                                                      false, ids[k],
                                                      Common::BufferSampleCaller::Storage));
    }
    c.scheduler.Finish();
}
BENCHMARK(ObtainBufferCleanBound);

// The same calls with the buffer sample probe on (ORVANE_BUFFER_SAMPLE): each
// call opens and closes its sample record, one in 128 is timed and summed.
void ObtainBufferCleanBoundSampled(benchmark::State& state) {
    const bool saved = std::exchange(Common::g_buffer_sample_enabled, true);
    ObtainBufferCleanBound(state);
    Common::g_buffer_sample_enabled = saved;
}
BENCHMARK(ObtainBufferCleanBoundSampled);

void SyncCleanReadWhileWrittenElsewhere(benchmark::State& state) {
    const int saved_mode = std::exchange(VideoCore::g_back_clean, static_cast<int>(state.range(0)));
    const bool saved_cp = std::exchange(Common::FaultMonitor::t_is_cp_thread, true);
    Cache c;
    const u64 base = cache_bench::Arena();
    const u64 read = base + 0x100000;
    constexpr u32 kRead = 0x40000;
    const u64 elsewhere = base + (40ull << 20);
    VideoCore::Buffer& buffer = c.cache.GetBuffer(c.cache.FindBuffer(read, kRead));
    c.cache.SynchronizeBuffer(buffer, read, kRead, false, false);
    c.Wait();
    for (auto _ : state) {
        c.cache.Tracker().MarkRegionCpuModified(elsewhere, 0x1000);
        c.cache.SynchronizeBuffer(buffer, read, kRead, false, false);
    }
    if (c.cache.UploadBytesTotal() != kRead) {
        state.SkipWithError("a clean read uploaded");
    }
    c.scheduler.Finish();
    Common::FaultMonitor::t_is_cp_thread = saved_cp;
    VideoCore::g_back_clean = saved_mode;
}
BENCHMARK(SyncCleanReadWhileWrittenElsewhere)->Arg(0)->Arg(1);

void RobinMapFind(benchmark::State& state) {
    tsl::robin_map<u64, u32> map;
    for (u32 k = 0; k < kOffsets.size(); ++k) {
        map.emplace(kOffsets[k] + 0x100, k);
    }
    u64 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(kOffsets[i++ & 3] + 0x100)->second);
    }
}
BENCHMARK(RobinMapFind);

void UploadDirtyRange(benchmark::State& state) {
    Cache c;
    const u64 base = cache_bench::Arena();
    const u64 size = static_cast<u64>(state.range(0));
    VideoCore::Buffer& buffer = c.cache.GetBuffer(c.cache.FindBuffer(base, static_cast<u32>(size)));
    const u64 flush_every = std::max<u64>(1, (16ull << 20) / size);
    // One untimed pass around the upload ring first: lavapipe backs host
    // memory only when it is first written (a driver's host-visible memory
    // is resident from the start), and that first touch is paid once per
    // page of the ring, not per upload.
    u64 n = 0;
    for (u64 done = 0; done < VideoCore::BufferCache::kUploadSize + size; done += size) {
        c.cache.Tracker().MarkRegionCpuModified(base, size);
        c.cache.SynchronizeBuffer(buffer, base, static_cast<u32>(size), false, false);
        if (++n % flush_every == 0) {
            c.Wait();
        }
    }
    c.Wait();
    n = 0;
    for (auto _ : state) {
        c.cache.Tracker().MarkRegionCpuModified(base, size);
        c.cache.SynchronizeBuffer(buffer, base, static_cast<u32>(size), false, false);
        if (++n % flush_every == 0) {
            state.PauseTiming();
            c.Wait();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
    c.scheduler.Finish();
}
BENCHMARK(UploadDirtyRange)->RangeMultiplier(16)->Range(4 << 10, 64 << 20);

void MemcpySameBytes(benchmark::State& state) {
    const u64 size = static_cast<u64>(state.range(0));
    const u8* source = reinterpret_cast<const u8*>(cache_bench::Arena());
    std::vector<u8> target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), source, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}
BENCHMARK(MemcpySameBytes)->RangeMultiplier(16)->Range(4 << 10, 64 << 20);

} // namespace
} // namespace upload_benchmark
