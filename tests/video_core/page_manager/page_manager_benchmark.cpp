// Watch updates beside raw mprotect calls over the same runs of pages, and a
// write fault resolved through the fault registry and the page manager
// beside a bare signal handler that only calls mprotect. Read the pairs as
// ratios: build/bench/page_manager_benchmark (with the range set's cases).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/mman.h>

#include "core/signals.h"
#include "protect_runtime.h"
#include "video_core/page_manager/page_manager.h"

namespace page_manager_benchmark {
namespace {

using VideoCore::PageManager;

constexpr u64 Page = PageManager::PageSize;
constexpr u64 Region = PageManager::RegionSize;
constexpr u64 ArenaSize = 2 * Region;

struct Arena : test::GuestArena {
    Arena() : test::GuestArena{ArenaSize} {
        for (u64 offset = 0; offset < ArenaSize; offset += Page) {
            *At(offset) = 1; // backed before anything is timed
        }
    }
};

// Lifts the watch of the written page, as the caches do on invalidation.
class Rasterizer final : public VideoCore::GuestMemoryRasterizer {
public:
    bool IsMapped(u64, u64) override {
        return true;
    }
    bool InvalidateMemory(u64 address, u64, int) override {
        manager->UpdatePageWatchers<false>(address & ~(Page - 1), Page);
        return true;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
    PageManager* manager = nullptr;
};

Arena& TheArena() {
    static Arena arena;
    return arena;
}

PageManager& TheManager() {
    static Rasterizer rasterizer;
    static PageManager manager{&rasterizer};
    rasterizer.manager = &manager;
    return manager;
}

void WatchUpdate(benchmark::State& state) {
    const u64 bytes = static_cast<u64>(state.range(0)) * Page;
    const u64 base = TheArena().base;
    PageManager& manager = TheManager();
    for (auto _ : state) {
        manager.UpdatePageWatchers<true>(base, bytes);
        manager.UpdatePageWatchers<false>(base, bytes);
    }
}
BENCHMARK(WatchUpdate)->RangeMultiplier(4)->Range(1, 4096);

void RawMprotect(benchmark::State& state) {
    const u64 bytes = static_cast<u64>(state.range(0)) * Page;
    void* base = reinterpret_cast<void*>(TheArena().base);
    for (auto _ : state) {
        mprotect(base, bytes, PROT_READ);
        mprotect(base, bytes, PROT_READ | PROT_WRITE);
    }
}
BENCHMARK(RawMprotect)->RangeMultiplier(4)->Range(1, 4096);

void ForwardFault(int, siginfo_t* info, void* context) {
    Core::HandleGuestFault(context, reinterpret_cast<u64>(info->si_addr));
}

void BareFault(int, siginfo_t* info, void*) {
    mprotect(reinterpret_cast<void*>(reinterpret_cast<u64>(info->si_addr) & ~(Page - 1)), Page,
             PROT_READ | PROT_WRITE);
}

void WithHandler(void (*handler)(int, siginfo_t*, void*), auto&& body) {
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);
    body();
    sigaction(SIGSEGV, &previous, nullptr);
}

// Arm a watch (one protect call), write: the fault goes through the
// registry, the handler and the rasterizer, whose invalidation lifts the
// watch (the second protect call).
void WriteFaultThroughHandler(benchmark::State& state) {
    volatile u64* word = reinterpret_cast<volatile u64*>(TheArena().base);
    PageManager& manager = TheManager();
    WithHandler(ForwardFault, [&] {
        for (auto _ : state) {
            manager.UpdatePageWatchers<true>(TheArena().base, Page);
            *word = 1;
        }
    });
}
BENCHMARK(WriteFaultThroughHandler);

// The same two protections and fault with nothing between them.
void WriteFaultBareHandler(benchmark::State& state) {
    volatile u64* word = reinterpret_cast<volatile u64*>(TheArena().base);
    WithHandler(BareFault, [&] {
        for (auto _ : state) {
            mprotect(reinterpret_cast<void*>(TheArena().base), Page, PROT_READ);
            *word = 1;
        }
    });
}
BENCHMARK(WriteFaultBareHandler);

} // namespace
} // namespace page_manager_benchmark

BENCHMARK_MAIN();
