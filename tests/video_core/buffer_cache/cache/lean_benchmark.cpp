// The lean read binding beside the ordinary one, in one run; read them as
// a ratio (RobinMapFind of upload_benchmark.cpp is the yardstick of both).
// A binding is what the resource binder does per read-only buffer: the
// lookup of the range (FindBufferHinted on the lean path, FindBuffer on the
// ordinary one) and the entry (ObtainReadLean, ObtainBuffer). The lean path
// is decided when the library loads: run with
//   ORVANE_LEAN_BIND=1 ORVANE_LEAN=1 ORVANE_READ_BIND_MEMO=1
//   ORVANE_READ_SYNC_FAST=1 ORVANE_BACK_CLEAN=1
// (without them LeanReadBinding reports an error and the others still run).
#include <array>

#include "common/fault_monitor.h"
#include "tests/video_core/buffer_cache/cache_bench_fixture.h"

namespace lean_benchmark {
namespace {

using cache_bench::Cache;

constexpr std::array<u64, 4> kLeanOffsets{0x110000, 0x120000, 0x130000, 0x140000};

// Four clean bound ranges, uploaded once.
std::array<Common::SlotId, 4> LeanPrepare(Cache& c, u64 base) {
    std::array<Common::SlotId, 4> ids{};
    for (u32 k = 0; k < 4; ++k) {
        ids[k] = c.cache.FindBuffer(base + kLeanOffsets[k], 0x4000);
        static_cast<void>(c.cache.ObtainBuffer(base + kLeanOffsets[k] + 0x100, 0x100, false, false,
                                               ids[k], Common::BufferSampleCaller::Storage));
    }
    c.Wait();
    return ids;
}

void LeanReadBinding(benchmark::State& state) {
    Common::FaultMonitor::t_is_cp_thread = true;
    Cache c;
    if (!c.cache.LeanReadOk()) {
        state.SkipWithError("the lean path is off (see the file's comment)");
        return;
    }
    const u64 base = cache_bench::Arena();
    LeanPrepare(c, base);
    u64 i = 0;
    u64 fallbacks = 0;
    for (auto _ : state) {
        const u64 at = base + kLeanOffsets[i++ & 3] + 0x100;
        const Common::SlotId id = c.cache.FindBufferHinted(at, 0x100);
        auto bound = c.cache.ObtainReadLean(at, 0x100, id);
        if (bound.first == nullptr) {
            ++fallbacks;
            bound = c.cache.ObtainBuffer(at, 0x100, false, false, id,
                                         Common::BufferSampleCaller::Storage);
        }
        benchmark::DoNotOptimize(bound);
    }
    state.counters["fallbacks"] = static_cast<double>(fallbacks);
    c.scheduler.Finish();
}
BENCHMARK(LeanReadBinding);

// The ordinary binding of the same ranges: the read-bind memo answers when
// it is on, the upload memo otherwise.
void OrdinaryReadBinding(benchmark::State& state) {
    Common::FaultMonitor::t_is_cp_thread = true;
    Cache c;
    const u64 base = cache_bench::Arena();
    LeanPrepare(c, base);
    u64 i = 0;
    for (auto _ : state) {
        const u64 at = base + kLeanOffsets[i++ & 3] + 0x100;
        const Common::SlotId id = c.cache.FindBuffer(at, 0x100);
        benchmark::DoNotOptimize(
            c.cache.ObtainBuffer(at, 0x100, false, false, id, Common::BufferSampleCaller::Storage));
    }
    c.scheduler.Finish();
}
BENCHMARK(OrdinaryReadBinding);

} // namespace
} // namespace lean_benchmark
