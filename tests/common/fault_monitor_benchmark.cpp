// The diagnostics on hot paths, beside a yardstick in the same run: the
// read-fault page record (the guest fault path) against an uncontended
// std::mutex lock and unlock, and the guest-write log's Note (every write of
// the library into guest memory), off and on, against a relaxed atomic
// increment.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "common/fault_monitor.h"
#include "shim/diagnostics.h"

namespace {

void BM_RecordReadFaultPage(benchmark::State& state) {
    u64 page = 0;
    for (auto _ : state) {
        Common::FaultMonitor::RecordReadFaultPage(0x248000000ull + (page << 12));
        page = (page + 1) & 63;
    }
}
BENCHMARK(BM_RecordReadFaultPage);

void BM_UncontendedMutex(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_UncontendedMutex);

void BM_WriteLogNoteOff(benchmark::State& state) {
    ToviWriteLog::SetModeForTests(0);
    const u64 value = 0x1234;
    for (auto _ : state) {
        ToviWriteLog::Note(0x248000000ull, &value, 8, ToviWriteLog::Backing);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WriteLogNoteOff);

void BM_WriteLogNoteOn(benchmark::State& state) {
    ToviWriteLog::SetModeForTests(1);
    const u64 value = 0x1234;
    for (auto _ : state) {
        ToviWriteLog::Note(0x248000000ull, &value, 8, ToviWriteLog::Backing);
        benchmark::ClobberMemory();
    }
    ToviWriteLog::SetModeForTests(0);
}
BENCHMARK(BM_WriteLogNoteOn);

void BM_RelaxedAtomicIncrement(benchmark::State& state) {
    std::atomic<u64> counter{0};
    for (auto _ : state) {
        counter.fetch_add(1, std::memory_order_relaxed);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_RelaxedAtomicIncrement);

} // namespace
