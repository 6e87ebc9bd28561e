// The buffer cache's hottest paths beside their yardsticks, in one run; read
// each pair as a ratio. ObtainBuffer of a clean range already bound (no
// lock, no allocation) beside a robin-map find; the upload of a dirty range
// (page walk, staging copy, recorded copy) beside a memcpy of the same
// bytes, from 4 KiB to 64 MiB. Needs a display: run under xvfb-run
// build/bench/upload_benchmark.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <tsl/robin_map.h>

#include "shim/window.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

// Must be set before a Cache is built, since its member initialisers dereference it; main does so
// before running the benchmarks.
Vulkan::Instance* g_instance = nullptr;
// The largest upload, 64 MiB from the base, fits with 4 MiB to spare.
constexpr u64 kArenaSize = 68ull << 20;

class NoFaults final : public VideoCore::GuestMemoryRasterizer {
public:
    bool IsMapped(u64, u64) override {
        return true;
    }
    bool InvalidateMemory(u64, u64, int) override {
        return false;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
};

// Guest memory below 2^40 (every address counts as mapped).
u64 Arena() {
    // Mapped on the first call and shared by the benchmarks that follow; it stays mapped until the
    // process ends.
    static const u64 base = [] {
        // Tries 15 bases 4 GiB apart, from 64 GiB up to 120 GiB, and keeps the first that is free.
        for (u64 at = 0x1000000000ull; at < 0x1F00000000ull; at += 0x100000000ull) {
            void* p = mmap(reinterpret_cast<void*>(at), kArenaSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            // Compared with the wanted address rather than MAP_FAILED: a kernel that doesn't know
            // MAP_FIXED_NOREPLACE takes the address as a hint and may map elsewhere.
            if (p == reinterpret_cast<void*>(at)) {
                // Writing every page makes the kernel back it now, so first-touch faults don't
                // land in the timed loops.
                std::memset(p, 0x5A, kArenaSize);
                return at;
            }
        }
        std::abort();
    }();
    return base;
}

// Member order matters: the page manager takes the rasterizer's address and the cache takes
// references to the members above it, so they are built first and destroyed last.
struct Cache {
    Vulkan::Scheduler scheduler{*g_instance, true};
    NoFaults rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache cache{*g_instance, scheduler, nullptr, nullptr, page_manager};

    void Wait() {
        // Read before the flush, so that the wait is for the work recorded so far.
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitMain(tick);
        scheduler.PopPendingOperations();
    }
};

// The offsets are 0x10000 apart and each buffer asks for 0x4000 bytes, so the four requests don't
// overlap.
constexpr std::array<u64, 4> kOffsets{0x10000, 0x20000, 0x30000, 0x40000};

void ObtainBufferCleanBound(benchmark::State& state) {
    Cache c;
    const u64 base = Arena();
    std::array<Common::SlotId, 4> ids{};
    for (u32 k = 0; k < 4; ++k) {
        ids[k] = c.cache.FindBuffer(base + kOffsets[k], 0x4000);
        // The first use of each range happens here, untimed; the loop then repeats the same call
        // with the same id.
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

void RobinMapFind(benchmark::State& state) {
    tsl::robin_map<u64, u32> map;
    for (u32 k = 0; k < kOffsets.size(); ++k) {
        map.emplace(kOffsets[k] + 0x100, k);
    }
    u64 i = 0;
    for (auto _ : state) {
        // The keys are those inserted above, so the find always hits and its result can be
        // dereferenced.
        benchmark::DoNotOptimize(map.find(kOffsets[i++ & 3] + 0x100)->second);
    }
}
BENCHMARK(RobinMapFind);

void UploadDirtyRange(benchmark::State& state) {
    Cache c;
    const u64 base = Arena();
    const u64 size = static_cast<u64>(state.range(0));
    VideoCore::Buffer& buffer = c.cache.GetBuffer(c.cache.FindBuffer(base, static_cast<u32>(size)));
    // Uploads once before timing, so each iteration pays only for the range it marks dirty itself.
    c.cache.SynchronizeBuffer(buffer, base, static_cast<u32>(size), false, false);
    c.Wait();
    // Waits after about 16 MiB of uploads: every 4096 iterations at 4 KiB, every 16 at 1 MiB. At
    // 64 MiB the division gives 0, which max raises to 1.
    const u64 flush_every = std::max<u64>(1, (16ull << 20) / size);
    u64 n = 0;
    for (auto _ : state) {
        // Without this mark the range would still be clean after the previous pass, leaving
        // nothing to upload.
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
    const u8* source = reinterpret_cast<const u8*>(Arena());
    std::vector<u8> target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), source, size);
        // Keeps the compiler from dropping copies whose result is never read.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * size));
}
BENCHMARK(MemcpySameBytes)->RangeMultiplier(16)->Range(4 << 10, 64 << 20);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Frontend::StartWindowThread("Tovi upload benchmark", 320, 200);
    Vulkan::Instance instance{*g_window.load(), -1, false, false};
    g_instance = &instance;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    static_cast<void>(instance.GetDevice().waitIdle());
    // Skips destructors and exit handlers, so nothing is torn down under the running window
    // thread.
    std::_Exit(0); // the window thread stays until the process ends
}
