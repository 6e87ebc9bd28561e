// Hot-path figures of the foundation: slot-vector lookup and insert/erase,
// the spin lock's uncontended path, and the half-float conversion.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/number_utils.h"
#include "common/slot_vector.h"
#include "common/spin_lock.h"

namespace {

struct Entry {
    u64 address;
    u64 size;
};

using Table = Common::SlotVector<Entry, 1'048'576>;

void BM_SlotVectorLookup(benchmark::State& state) {
    Table table;
    std::vector<Common::SlotId> ids;
    for (u32 i = 0; i < 16384; ++i) {
        ids.push_back(table.insert(Entry{i * 4096ull, 4096}));
    }
    std::size_t next = 0;
    u64 sum = 0;
    for (auto _ : state) {
        sum += table[ids[next]].address;
        // The stride is odd and the table holds 16384 ids, a power of two, so the walk visits
        // every id once before repeating, in an order that is not sequential.
        next = (next + 7919) & (ids.size() - 1);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SlotVectorLookup);

// The table never holds more than one entry, so growth plays no part in the figure.
void BM_SlotVectorInsertErase(benchmark::State& state) {
    Table table;
    for (auto _ : state) {
        const Common::SlotId id = table.insert(Entry{1, 2});
        table.erase(id);
    }
}
BENCHMARK(BM_SlotVectorInsertErase);

// Reserves 2048 but inserts 8192, so growth is part of the measured time, as are building and
// destroying the table.
void BM_SlotVectorGrowingInsert(benchmark::State& state) {
    for (auto _ : state) {
        Common::SlotVector<Entry> table;
        table.Reserve(2048);
        for (u32 i = 0; i < 8192; ++i) {
            benchmark::DoNotOptimize(table.insert(Entry{i, i}));
        }
    }
    state.SetItemsProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_SlotVectorGrowingInsert);

void BM_SpinLockUncontended(benchmark::State& state) {
    Common::SpinLock lock;
    for (auto _ : state) {
        lock.lock();
        lock.unlock();
    }
}
BENCHMARK(BM_SpinLockUncontended);

void BM_SpinLockContended(benchmark::State& state) {
    // Static, so that all four threads compete for one lock; the plain counter relies on it.
    static Common::SpinLock lock;
    static u64 counter = 0;
    for (auto _ : state) {
        lock.lock();
        ++counter;
        lock.unlock();
    }
}
BENCHMARK(BM_SpinLockContended)->Threads(4);

void BM_HalfToFloat(benchmark::State& state) {
    u16 code = 0;
    float sum = 0;
    for (auto _ : state) {
        // The mask clears the sign bit and the lowest exponent bit. The exponent can then never be
        // all ones, so no infinity or NaN enters the sum.
        sum += NumberUtils::Uf16ToF32(code++ & 0x7BFF);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_HalfToFloat);

} // namespace

BENCHMARK_MAIN();
