// A read fault on a GPU-written 64 KiB window resolved synchronously
// (window, fault copies, download through the ring, GPU wait, the bytes
// written into guest memory, the marks cleared) beside its yardstick in the
// same run: one buffer copy of the same 64 KiB recorded directly, the wait
// for it and a memcpy of the bytes. Read the pair as a ratio. Needs a
// display: run under xvfb-run build/bench/buffer_cache_benchmark.
#include <vector>

#include "tests/video_core/buffer_cache/cache_bench_fixture.h"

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

} // namespace
} // namespace readback_benchmark
