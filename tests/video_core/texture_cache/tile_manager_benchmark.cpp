// Bytes detiled per second on the device (a 2048x2048 32-bit Thin2DThin
// image, one pass per iteration, submitted and waited for), beside a buffer
// copy of the same bytes between the same kinds of buffers (the
// yardstick). Needs a display: run under xvfb-run
// build/bench/texture_cache_benchmark --benchmark_filter='Detile|BufferCopy'.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench_device.h"
#include "shim/window.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace tile_manager_benchmark {
namespace {

using texture_bench::g_instance;
constexpr u32 kSide = 2048;

VideoCore::ImageInfo BenchImage() {
    VideoCore::ImageInfo info;
    info.tile_mode = AmdGpu::TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = true;
    info.num_bits = 32;
    info.width = info.height = info.pitch = kSide;
    info.UpdateSize();
    return info;
}

void Submit(Vulkan::Scheduler& scheduler) {
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.WaitMain(tick);
}

void Detile(benchmark::State& state) {
    Vulkan::Scheduler scheduler{*g_instance, true};
    VideoCore::StreamBuffer stream{*g_instance, scheduler, VideoCore::MemoryUsage::Upload,
                                   4ull << 20};
    VideoCore::TileManager tiles{*g_instance, scheduler, stream};
    const VideoCore::ImageInfo info = BenchImage();
    VideoCore::Buffer input{*g_instance,
                            scheduler,
                            VideoCore::MemoryUsage::DeviceLocal,
                            0,
                            vk::BufferUsageFlagBits::eStorageBuffer,
                            info.guest_size};
    static_cast<void>(tiles.DetileImage(input.Handle(), 0, info)); // compiles the variant
    Submit(scheduler);
    for (auto _ : state) {
        static_cast<void>(tiles.DetileImage(input.Handle(), 0, info));
        Submit(scheduler);
        scheduler.PopPendingOperations();
    }
    state.SetBytesProcessed(state.iterations() * info.guest_size);
}
BENCHMARK(Detile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BufferCopy(benchmark::State& state) {
    Vulkan::Scheduler scheduler{*g_instance, true};
    const VideoCore::ImageInfo info = BenchImage();
    VideoCore::Buffer input{*g_instance,
                            scheduler,
                            VideoCore::MemoryUsage::DeviceLocal,
                            0,
                            vk::BufferUsageFlagBits::eTransferSrc,
                            info.guest_size};
    VideoCore::Buffer output{*g_instance,
                             scheduler,
                             VideoCore::MemoryUsage::DeviceLocal,
                             0,
                             vk::BufferUsageFlagBits::eTransferDst,
                             info.guest_size};
    for (auto _ : state) {
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(input.Handle(), output.Handle(),
                              vk::BufferCopy{0, 0, info.guest_size});
        });
        Submit(scheduler);
    }
    state.SetBytesProcessed(state.iterations() * info.guest_size);
}
BENCHMARK(BufferCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace tile_manager_benchmark
