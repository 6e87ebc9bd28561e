// The copy pool's parallel copy (512 KiB chunks through ToviCopy::ParallelFor,
// as the memory bridge copies large guest ranges) against one memcpy of the
// same bytes, 4 KiB to 64 MiB. Run by hand: bench/shim_copy_pool_benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "shim/copy_pool.h"

namespace {

constexpr uint64_t Chunk = 512 << 10;

// Both vectors are filled before the timed loop, so the page faults of first touching them stay
// out of the measurement.
void Buffers(benchmark::State &state, std::vector<char> &source, std::vector<char> &destination) {
  source.assign(state.range(0), 1);
  destination.assign(state.range(0), 0);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State &state) {
  std::vector<char> source, destination;
  Buffers(state, source, destination);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    // Makes the compiler assume that memory is read here, so it cannot drop a copy whose result is
    // otherwise unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_CopyPool(benchmark::State &state) {
  std::vector<char> source, destination;
  Buffers(state, source, destination);
  const uint64_t length = source.size();
  // Rounds up, so a 4 KiB buffer is still one chunk; 64 MiB makes 128. The minimum in `body` keeps
  // a short last chunk within the buffer.
  const uint64_t chunks = (length + Chunk - 1) / Chunk;
  const std::function<void(uint64_t)> body = [&](uint64_t i) {
    const uint64_t offset = i * Chunk;
    std::memcpy(destination.data() + offset, source.data() + offset,
                std::min(Chunk, length - offset));
  };
  for (auto _ : state) {
    ToviCopy::ParallelFor(chunks, body);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["workers"] = ToviCopy::WorkerCount();
}

// Wall time is what counts, since the pool's copies may run on threads whose CPU time the calling
// thread's clock does not see.
BENCHMARK(BM_Memcpy)->RangeMultiplier(4)->Range(4 << 10, 64 << 20)->UseRealTime();
BENCHMARK(BM_CopyPool)->RangeMultiplier(4)->Range(4 << 10, 64 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
