// Reads of guest memory through the backing on the path the runner takes by
// default, as the graphics library does for every draw: an area the
// thread's cache holds (lock-free) and a miss (the read lock and the table
// search), on one and on four threads. Beside them the yardsticks of the same
// 64 bytes: a memcpy() call and an inline copy. Then the checked guest copy
// every family makes of a guest pointer argument (`runtime_guest_read` and
// `runtime_guest_write` of 8 bytes of mapped memory, with the runner's fault
// handler installed as at boot) beside a memcpy() call of the same 8 bytes.
// Last a flexible map and unmap of one page with the graphics library's
// hooks set (the map event delivered before the map call returns), on one
// and on two threads, beside the host's own map and unmap of a shared page.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "interface/runtime_api.h"
#include "runner/fault.h"
#include "runner/memory.h"

namespace memory_benchmark {
namespace {

constexpr int AREAS = 16;  // twice the per-thread cache
constexpr uint64_t AREA_BYTES = 4 * MEMORY_PAGE;
uint64_t areas[AREAS];

void MapAreas() {
  uint64_t base = 0;
  if (reserve_range(&base, 2 * AREAS * AREA_BYTES, 0, 0) != 0) abort();
  for (int i = 0; i < AREAS; i++) {
    areas[i] = base + 2 * i * AREA_BYTES;
    uint64_t at = areas[i];
    if (map_flexible(&at, AREA_BYTES, 0x33, MEMORY_MAP_FIXED) != 0) abort();
  }
}

void ReadBackingCached(benchmark::State &state) {
  uint8_t bytes[64];
  uint64_t address = areas[state.thread_index() % AREAS] + 256;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime_memory_read_backing(address, bytes, sizeof bytes));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * sizeof bytes);
}

void ReadBackingMiss(benchmark::State &state) {
  uint8_t bytes[64];
  int next = state.thread_index();
  for (auto _ : state) {
    // A cycle over more areas than the cache holds misses every time.
    benchmark::DoNotOptimize(runtime_memory_read_backing(areas[next] + 256, bytes, sizeof bytes));
    benchmark::ClobberMemory();
    next = (next + 1) % AREAS;
  }
  state.SetBytesProcessed(state.iterations() * sizeof bytes);
}

// memcpy() called through a pointer the compiler cannot see through.
void *(*volatile copy_call)(void *, const void *, size_t) = memcpy;

void MemcpyCall(benchmark::State &state) {
  uint8_t bytes[64], source[64] = {};
  for (auto _ : state) {
    copy_call(bytes, source, sizeof bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * sizeof bytes);
}

void InlineCopy(benchmark::State &state) {
  uint8_t bytes[64], source[64] = {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(source);
    __builtin_memcpy(bytes, source, sizeof bytes);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * sizeof bytes);
}

void GuestRead8(benchmark::State &state) {
  uint64_t value = 0;
  const uint64_t address = areas[state.thread_index() % AREAS] + 256;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime_guest_read(address, &value, sizeof value));
    benchmark::ClobberMemory();
  }
}

void GuestWrite8(benchmark::State &state) {
  const uint64_t value = 0x0123456789ABCDEFull;
  const uint64_t address = areas[state.thread_index() % AREAS] + 256;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime_guest_write(address, &value, sizeof value));
    benchmark::ClobberMemory();
  }
}

void MemcpyCall8(benchmark::State &state) {
  uint64_t value = 0, source = 0;
  for (auto _ : state) {
    copy_call(&value, &source, sizeof value);
    benchmark::ClobberMemory();
  }
}

void IsMappedCached(benchmark::State &state) {
  uint64_t address = areas[state.thread_index() % AREAS];
  for (auto _ : state) benchmark::DoNotOptimize(runtime_memory_is_mapped(address, 4096));
}

// One page for each thread of the map cases, in a reservation of their own.
constexpr int MAP_SLOTS = 8;
uint64_t map_slots;

void NoHook(uint64_t address, uint64_t length) { benchmark::DoNotOptimize(address + length); }

void MapUnmapHooked(benchmark::State &state) {
  if (state.thread_index() == 0) runtime_memory_set_gpu_hooks(NoHook, NoHook, NoHook);
  const uint64_t address = map_slots + 2 * (state.thread_index() % MAP_SLOTS) * MEMORY_PAGE;
  for (auto _ : state) {
    uint64_t at = address;
    if (map_flexible(&at, MEMORY_PAGE, 0x33, MEMORY_MAP_FIXED) != 0) abort();
    if (release_flexible(at, MEMORY_PAGE) != 0) abort();
  }
  if (state.thread_index() == 0) runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
}

int host_pool = -1;

void HostMapUnmap(benchmark::State &state) {
  for (auto _ : state) {
    void *host = mmap(nullptr, MEMORY_PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, host_pool, 0);
    if (host == MAP_FAILED) abort();
    munmap(host, MEMORY_PAGE);
  }
}

BENCHMARK(ReadBackingCached)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(ReadBackingMiss)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(IsMappedCached)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(MemcpyCall)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(InlineCopy)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(GuestRead8);
BENCHMARK(GuestWrite8);
BENCHMARK(MemcpyCall8);
BENCHMARK(MapUnmapHooked)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(HostMapUnmap)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace memory_benchmark

// The main of runner_benchmark. The synchronisation cases (sync_benchmark.cpp)
// need one thing: the process has had a second thread. Until then glibc
// takes and gives up a pthread mutex without an atomic instruction, which no
// game (many threads from the start) ever sees, while the guest calls' host
// mutexes and the cases that start threads pay the atomics; the yardsticks
// would measure an uncontended lock cheaper than it is, the more so for the
// cases that run first.
int main(int argc, char **argv) {
  std::thread([] {}).join();
  runtime_signals_install(0);
  memory_benchmark::MapAreas();
  if (reserve_range(&memory_benchmark::map_slots, 2 * memory_benchmark::MAP_SLOTS * MEMORY_PAGE, 0,
                    0) != 0)
    abort();
  memory_benchmark::host_pool = memfd_create("map-yardstick", MFD_CLOEXEC);
  if (memory_benchmark::host_pool < 0 || ftruncate(memory_benchmark::host_pool, MEMORY_PAGE) != 0)
    abort();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
