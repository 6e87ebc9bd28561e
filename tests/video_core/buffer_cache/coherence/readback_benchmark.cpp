// A read fault on a GPU-written 64 KiB window resolved synchronously
// (window, fault copies, download through the ring, GPU wait, the bytes
// written into guest memory, the marks cleared) beside its yardstick in the
// same run: one buffer copy of the same 64 KiB recorded directly, the wait
// for it and a memcpy of the bytes. Read the pair as a ratio.
// 4 KiB read faults on GPU-written pages from four guest threads, through a
// command processor: offloaded (fault jobs) beside synchronous (the command
// processor downloads each read), in the same run; read them as a ratio.
// Needs a display: run under xvfb-run build/bench/buffer_cache_benchmark.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/readback_offload.h"
#include "core/startup_switches.h"
#include "tests/video_core/buffer_cache/cache_bench_fixture.h"
#include "video_core/amdgpu/cp/liverpool.h"

namespace readback_benchmark {
namespace {

using cache_bench::Cache;
using cache_bench::g_instance;

constexpr u64 kWindow = 0x10000;

void ReadFaultSync64K(benchmark::State& state) {
    Cache c;
    const u64 window = cache_bench::Arena() + 0x100000;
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
    u8* guest = reinterpret_cast<u8*>(cache_bench::Arena() + 0x200000);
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

// A cache behind a command processor, shared by the four threads of both
// cases and kept until the program ends.
struct FaultRig {
    FaultRig() {
        window = cache_bench::Arena() + 0x2000000;
        liverpool.SendCommand<true>([&] {
            for (u64 i = 0; i < kThreads; ++i) {
                cache->ObtainBuffer(window + i * kWindow, kWindow, true, false);
            }
            scheduler.Finish();
        });
    }
    static constexpr u64 kThreads = 4;
    cache_bench::GuestWindow guest{true};
    Vulkan::Scheduler scheduler{*g_instance, true};
    test::IdleRasterizer rasterizer{true};
    VideoCore::PageManager page_manager{&rasterizer};
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<VideoCore::BufferCache> cache = std::make_unique<VideoCore::BufferCache>(
        *g_instance, scheduler, &liverpool, nullptr, page_manager);
    u64 window = 0;
};

std::mutex g_rig_mutex;
std::unique_ptr<FaultRig> g_rig;

// Each iteration: the GPU marks one 4 KiB page of the thread's own window
// (posted to the command processor), then the thread reads it.
void ReadFault4K(benchmark::State& state, bool offload) {
    if (state.thread_index() == 0) {
        std::scoped_lock lock{g_rig_mutex};
        // Read by the threads only inside their loops, which start together.
        Common::ReadbackOffload::g_enabled = offload;
        if (g_rig == nullptr) {
            g_rig = std::make_unique<FaultRig>();
        }
    }
    FaultRig* rig = nullptr;
    while (rig == nullptr) {
        std::scoped_lock lock{g_rig_mutex};
        rig = g_rig.get();
    }
    const u64 base = rig->window + static_cast<u64>(state.thread_index()) * kWindow;
    u64 page = 0;
    for (auto _ : state) {
        const u64 address = base + (page++ % 16) * 0x1000;
        rig->liverpool.SendCommand<true>([&] {
            rig->cache->Tracker().MarkRegionAsGpuModified(address, 0x1000);
            rig->cache->GpuRanges().Add(address, 0x1000);
        });
        rig->cache->ReadMemory(address + 0x10, 4, false, false);
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * 0x1000));
}

void ReadFault4KOffloaded(benchmark::State& state) {
    ReadFault4K(state, true);
}
void ReadFault4KSynchronous(benchmark::State& state) {
    ReadFault4K(state, false);
}
BENCHMARK(ReadFault4KOffloaded)->Threads(4)->UseRealTime();
BENCHMARK(ReadFault4KSynchronous)->Threads(4)->UseRealTime();

} // namespace
} // namespace readback_benchmark
