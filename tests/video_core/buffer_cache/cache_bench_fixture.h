// What the buffer cache's benchmarks share: the device made once in main(),
// guest memory at a fixed address below 2^40, and a cache over a page
// manager whose faults nobody takes. Guest memory is the host's (the test
// runtime counts every address as mapped) unless a cache says otherwise.
#pragma once

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "shim/window.h"
#include "tests/video_core/amdgpu/test_runtime.h"
#include "tests/video_core/page_manager/protect_runtime.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace cache_bench {

inline Vulkan::Instance* g_instance = nullptr;

// Enough guest memory for every case of the program.
constexpr u64 kArenaSize = 68ull << 20;

// Guest memory of kArenaSize bytes filled with 0x5A below 2^40, mapped at
// the first call.
inline u64 Arena() {
    static const u64 base = [] {
        constexpr u64 size = kArenaSize;
        for (u64 at = 0x1000000000ull; at < 0x1F00000000ull; at += 0x100000000ull) {
            void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == reinterpret_cast<void*>(at)) {
                std::memset(p, 0x5A, size);
                return at;
            }
        }
        std::abort();
    }();
    return base;
}

// While it lives, no guest memory is mapped (the runtime's window is one
// byte at address 0, which no case touches) when `mapped` is false.
struct GuestWindow {
    explicit GuestWindow(bool mapped) : narrowed{!mapped} {
        if (narrowed) {
            test::SetGuestWindow(0, 1);
        }
    }
    ~GuestWindow() {
        if (narrowed) {
            test::SetGuestWindow(0, 0);
        }
    }
    GuestWindow(const GuestWindow&) = delete;
    GuestWindow& operator=(const GuestWindow&) = delete;
    bool narrowed;
};

// A buffer cache of its own; `mapped` says whether every address counts as
// mapped guest memory.
struct Cache {
    explicit Cache(bool mapped = true) : window{mapped}, rasterizer{mapped} {}

    // Submits what was recorded and waits for the GPU to finish it.
    void Wait() {
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.WaitMain(tick);
        scheduler.PopPendingOperations();
    }

    GuestWindow window;
    Vulkan::Scheduler scheduler{*g_instance, true};
    test::IdleRasterizer rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache cache{*g_instance, scheduler, nullptr, nullptr, page_manager};
};

// The body of a benchmark program's main(): a window and a device for the
// run, then every case.
inline int RunWithDevice(int argc, char** argv, const char* title) {
    benchmark::Initialize(&argc, argv);
    Frontend::StartWindowThread(title, 320, 200);
    Vulkan::Instance instance{*g_window.load(), -1, false, false};
    g_instance = &instance;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    static_cast<void>(instance.GetDevice().waitIdle());
    // _Exit skips stdio's flush: results written to a pipe would be lost.
    std::fflush(stdout);
    std::_Exit(0); // the window thread stays until the process ends
}

} // namespace cache_bench
