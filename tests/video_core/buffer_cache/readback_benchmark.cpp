// A read fault on a GPU-written 64 KiB window resolved synchronously
// (window, fault copies, download through the ring, GPU wait, the bytes
// written into guest memory, the marks cleared) beside its yardstick in the
// same run: one buffer copy of the same 64 KiB recorded directly, the wait
// for it and a memcpy of the bytes. Read the pair as a ratio. Needs a
// display: run under xvfb-run build/bench/readback_benchmark.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "shim/window.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

Vulkan::Instance* g_instance = nullptr;
constexpr u64 kArenaSize = 8ull << 20;
constexpr u64 kWindow = 0x10000;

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
    static const u64 base = [] {
        for (u64 at = 0x1000000000ull; at < 0x1F00000000ull; at += 0x100000000ull) {
            void* p = mmap(reinterpret_cast<void*>(at), kArenaSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == reinterpret_cast<void*>(at)) {
                std::memset(p, 0x5A, kArenaSize);
                return at;
            }
        }
        std::abort();
    }();
    return base;
}

struct Cache {
    Vulkan::Scheduler scheduler{*g_instance, true};
    NoFaults rasterizer;
    VideoCore::PageManager page_manager{&rasterizer};
    VideoCore::BufferCache cache{*g_instance, scheduler, nullptr, nullptr, page_manager};
};

void ReadFaultSync64K(benchmark::State& state) {
    Cache c;
    const u64 window = Arena() + 0x100000;
    c.cache.ObtainBuffer(window, kWindow, true, false);
    c.scheduler.Finish();
    for (auto _ : state) {
        state.PauseTiming();
        c.cache.Tracker().MarkRegionAsGpuModified(window, kWindow);
        c.cache.GpuRanges().Add(window, kWindow);
        state.ResumeTiming();
        c.cache.ResolveFaultSync(window + 0x10, 4, false,
                                 Common::ReadbackOffload::Origin::CommandProcessor);
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kWindow));
    c.scheduler.Finish();
}
BENCHMARK(ReadFaultSync64K)->UseRealTime();

void CopyWaitMemcpy64K(benchmark::State& state) {
    Cache c;
    VideoCore::Buffer source{*g_instance,
                             c.scheduler,
                             VideoCore::MemoryUsage::DeviceLocal,
                             0,
                             vk::BufferUsageFlagBits::eTransferSrc |
                                 vk::BufferUsageFlagBits::eTransferDst,
                             kWindow};
    VideoCore::Buffer target{*g_instance,
                             c.scheduler,
                             VideoCore::MemoryUsage::Download,
                             0,
                             vk::BufferUsageFlagBits::eTransferDst,
                             kWindow};
    u8* guest = reinterpret_cast<u8*>(Arena() + 0x200000);
    const vk::Buffer from = source.Handle();
    const vk::Buffer to = target.Handle();
    for (auto _ : state) {
        c.scheduler.Record([from, to](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 before{
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &before, 0, nullptr, 0, nullptr});
            cmdbuf.copyBuffer(from, to, vk::BufferCopy{0, 0, kWindow});
            const vk::MemoryBarrier2 host{
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 1, &host, 0, nullptr, 0, nullptr});
        });
        c.scheduler.Finish();
        std::memcpy(guest, target.MappedData(), kWindow);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kWindow));
}
BENCHMARK(CopyWaitMemcpy64K)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Frontend::StartWindowThread("Tovi readback benchmark", 320, 200);
    Vulkan::Instance instance{*g_window.load(), -1, false, false};
    g_instance = &instance;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    static_cast<void>(instance.GetDevice().waitIdle());
    std::_Exit(0); // the window thread stays until the process ends
}
