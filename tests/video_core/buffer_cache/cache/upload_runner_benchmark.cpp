// The upload of a dirty range beside a memcpy of the same bytes, over the
// runner's guest memory: flexible memory mapped through the runner's calls,
// so the upload reads the guest bytes through the runner's own guest-copy
// path (its backing copy) and the page watches are the runner's real page
// protections, as in the product. From 4 KiB to 64 MiB, once the upload ring
// has been written around once; read each pair as a ratio. The same rows
// over the test runtime's word-by-word copy are in buffer_cache_benchmark.
// Two more rows give the host's floor under an upload in the same run: the
// pair of protection changes a write and an upload make (the watch lifted
// and set again, through the runner), and a memcpy into a target that
// moves through a ring as large as the upload ring, as the staging copy's
// does, so that its lines are not in the cache.
// Needs a display: run under xvfb-run build/bench/buffer_upload_runner_benchmark.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "interface/runtime_api.h"
#include "runner/memory.h"
#include "shim/window.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace upload_runner_benchmark {
namespace {

Vulkan::Instance* g_instance = nullptr;

constexpr u64 kMiB = 1ull << 20;
// Enough guest memory for the largest case.
constexpr u64 kGuestSize = 68 * kMiB;

// Flexible guest memory of kGuestSize bytes through the runner, filled with
// 0x5A through its backing, mapped at the first call for the whole run.
u64 GuestBase() {
    static const u64 base = [] {
        u64 at = 0;
        if (reserve_range(&at, kGuestSize, 0, 4 * kMiB) != 0 ||
            map_flexible(&at, kGuestSize, 0x33, MEMORY_MAP_FIXED) != 0) {
            std::fprintf(stderr, "no guest memory from the runner\n");
            std::abort();
        }
        const std::vector<u8> bytes(kMiB, 0x5A);
        for (u64 done = 0; done < kGuestSize; done += kMiB) {
            runtime_memory_write_backing(at + done, bytes.data(), kMiB);
        }
        return at;
    }();
    return base;
}

// The renderer's side of the page manager: the guest memory is mapped, and
// no fault reaches it (the benchmark writes guest memory only through the
// backing).
class GuestRasterizer final : public VideoCore::GuestMemoryRasterizer {
public:
    bool IsMapped(u64 address, u64 size) override {
        const u64 base = GuestBase();
        return address >= base && size <= kGuestSize && address - base <= kGuestSize - size;
    }
    bool InvalidateMemory(u64, u64, int) override {
        return false;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
};

struct Cache {
    void Wait() {
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitMain(tick);
        scheduler.PopPendingOperations();
    }

    Vulkan::Scheduler scheduler{*g_instance, true};
    GuestRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache cache{*g_instance, scheduler, nullptr, nullptr, page_manager};
};

void UploadDirtyRangeRunnerMemory(benchmark::State& state) {
    Cache c;
    const u64 base = GuestBase();
    const u64 size = static_cast<u64>(state.range(0));
    VideoCore::Buffer& buffer = c.cache.GetBuffer(c.cache.FindBuffer(base, static_cast<u32>(size)));
    const u64 flush_every = std::max<u64>(1, (16ull << 20) / size);
    // One untimed pass around the upload ring first (lavapipe backs host
    // memory when it is first written).
    u64 n = 0;
    for (u64 done = 0; done < VideoCore::BufferCache::kUploadSize + size; done += size) {
        c.cache.Tracker().MarkRegionCpuModified(base, size);
        c.cache.SynchronizeBuffer(buffer, base, static_cast<u32>(size), false, false);
        if (++n % flush_every == 0) {
            c.Wait();
        }
    }
    c.Wait();
    const u64 uploaded = c.cache.UploadBytesTotal();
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
    if (c.cache.UploadBytesTotal() - uploaded != static_cast<u64>(state.iterations()) * size) {
        state.SkipWithError("an upload did not copy the whole range");
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
    c.scheduler.Finish();
}
BENCHMARK(UploadDirtyRangeRunnerMemory)->RangeMultiplier(16)->Range(4 << 10, 64 << 20);

// Yardstick: a memcpy of the same guest bytes.
void MemcpySameGuestBytes(benchmark::State& state) {
    const u64 size = static_cast<u64>(state.range(0));
    const u8* source = reinterpret_cast<const u8*>(GuestBase());
    std::vector<u8> target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), source, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}
BENCHMARK(MemcpySameGuestBytes)->RangeMultiplier(16)->Range(4 << 10, 64 << 20);

// The host's part of a write-and-upload cycle's watch: the range's write
// protection lifted and set again through the runner's protect call. With
// 0 the guest view holds no page-table entries for the range (as in the
// upload rows, whose bytes are written through the backing); with 1 every
// page was read through the guest view first, as the game's own accesses
// leave them, and each protection change walks their entries.
void ProtectPairRunnerMemory(benchmark::State& state) {
    const u64 base = GuestBase();
    const u64 size = static_cast<u64>(state.range(0));
    // Drops only the guest view's entries: the bytes stay in the backing.
    madvise(reinterpret_cast<void*>(base), size, MADV_DONTNEED);
    if (state.range(1) != 0) {
        for (u64 page = 0; page < size; page += 4096) {
            benchmark::DoNotOptimize(*reinterpret_cast<const volatile u8*>(base + page));
        }
    }
    for (auto _ : state) {
        runtime_memory_gpu_protect(base, size, true, true);
        runtime_memory_gpu_protect(base, size, true, false);
    }
    runtime_memory_gpu_protect(base, size, true, true);
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}
BENCHMARK(ProtectPairRunnerMemory)
    ->ArgsProduct({{4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20}, {0, 1}});

// The same guest bytes copied into a target that moves on through a ring of
// the upload ring's size (written once before), as the staging copy's does.
void MemcpyIntoRing(benchmark::State& state) {
    const u64 size = static_cast<u64>(state.range(0));
    const u8* source = reinterpret_cast<const u8*>(GuestBase());
    const u64 ring = VideoCore::BufferCache::kUploadSize;
    static std::vector<u8> target(ring, 1);
    u64 at = 0;
    for (auto _ : state) {
        if (at + size > ring) {
            at = 0;
        }
        std::memcpy(target.data() + at, source, size);
        benchmark::ClobberMemory();
        at += size;
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}
BENCHMARK(MemcpyIntoRing)->RangeMultiplier(16)->Range(4 << 10, 64 << 20);

} // namespace
} // namespace upload_runner_benchmark

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Frontend::StartWindowThread("Tovi upload benchmark", 320, 200);
    Vulkan::Instance instance{*g_window.load(), -1, false, false};
    upload_runner_benchmark::g_instance = &instance;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    static_cast<void>(instance.GetDevice().waitIdle());
    // _Exit skips stdio's flush: results written to a pipe would be lost.
    std::fflush(stdout);
    std::_Exit(0); // the window thread stays until the process ends
}
