// One repeated textured draw through the rasterizer's Draw with the draw
// path's memos off, with the texture bind memo, and with the texture bind
// memo, the render-state memo and the draw-repeat memo together (also in
// the draw-repeat memo's heap mode, and in it with the guest arena in the
// heap window on the lean read path, where every repeat binds the vertex
// buffer at its place); beside the
// yardstick: the same draw recorded by hand (pipeline bind, the pushed
// descriptors the rasterizer bound, push constants, viewport and scissor,
// vkCmdDraw). All four record through the scheduler's recording worker
// (ORVANE_ASYNC_RECORDING=1), which the draw-repeat memo needs. Every 4,096
// draws the rasterizer's commands are submitted and waited for (the
// yardstick's command buffer reset), outside the timing. Needs a display:
// run under xvfb-run.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/fault_monitor.h"
#include "core/startup_switches.h"
#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "tests/video_core/texture_cache/cache_rig.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace vk_draw_memo_benchmark {

namespace {

using namespace draw_scene;

using vk_bench::g_instance;
constexpr u32 kMemoBatch = 4096;

enum class Memos { Off, Texture, All, AllHeap, AllHeapWindow };

// The heap window's first address.
constexpr u64 kHeapWindowAt = 0x2'4800'0000ull;

// The switches of `memos`, set before the rig and its rasterizer are made
// (the heap mode's and the lean read path's are read at start-up: their
// variables are set).
void SetMemoSwitches(Memos memos) {
    const bool all = memos != Memos::Off && memos != Memos::Texture;
    const bool heap = memos == Memos::AllHeap || memos == Memos::AllHeapWindow;
    const bool lean = memos == Memos::AllHeapWindow;
    setenv("ORVANE_ASYNC_RECORDING", "1", 1);
    setenv("ORVANE_TEX_BIND_MEMO", memos == Memos::Off ? "0" : "1", 1);
    setenv("ORVANE_RENDER_STATE_MEMO", all ? "1" : "0", 1);
    setenv("ORVANE_DRAW_REPEAT", all ? "1" : "0", 1);
    Core::Switches::draw_repeat_heap = heap;
    Common::g_lean = lean;
    VideoCore::g_lean_bind = lean ? 1 : 0;
    VideoCore::g_back_clean = lean ? 1 : 0;
    VideoCore::g_read_sync_fast = lean ? 1 : 0;
    Core::Switches::read_bind_memo = lean ? 1 : 0;
    Common::FaultMonitor::t_is_cp_thread = lean;
}

// The textured scene: a 4x4 RGBA8 texture sampled over the whole target.
bool BuildTexturedScene(Rig& rig) {
    const u64 texture = rig.arena.Address(kTextureAt);
    const AmdGpu::Image tsharp = cache_rig::Descriptor(
        texture, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, 4, 4, 0,
        cache_rig::kLinear, AmdGpu::ImageType::Color2D);
    std::memset(rig.arena.At(kTextureAt), 0x7F, 4096);
    test::FireInvalidate(texture, 4096);
    std::vector<u32> ps_user(tsharp.dw.begin(), tsharp.dw.end());
    ps_user.resize(12, 0);
    return BuildScene(rig, {.ps_text = kTextureText, .ps_hash = 0x9301, .ps_user = ps_user});
}

void TexturedDraw(benchmark::State& state, Memos memos) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    SetMemoSwitches(memos);
    Rig rig{*g_instance, kArenaSize, memos == Memos::AllHeapWindow ? kHeapWindowAt : 0};
    if (!BuildTexturedScene(rig)) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    Rasterizer& r = *rig.rasterizer;
    r.Draw(false, 0); // the pipeline built, the texture and vertices uploaded
    rig.Wait();
    u32 drawn = 0;
    for (auto _ : state) {
        r.Draw(false, 0);
        if (++drawn == kMemoBatch) {
            state.PauseTiming();
            rig.Wait();
            drawn = 0;
            state.ResumeTiming();
        }
    }
    rig.Wait();
    const Vulkan::DrawRepeatCounters& repeat = r.RepeatCounters();
    state.counters["repeats"] = benchmark::Counter(
        static_cast<double>(repeat.repeats) / static_cast<double>(std::max<u64>(repeat.draws, 1)));
    state.counters["heap_repeats"] =
        benchmark::Counter(static_cast<double>(repeat.heap_repeats) /
                           static_cast<double>(std::max<u64>(repeat.draws, 1)));
    rig.rasterizer.reset();
    SetMemoSwitches(Memos::Off);
}

void MemoDrawOff(benchmark::State& state) {
    TexturedDraw(state, Memos::Off);
}
void MemoDrawTexMemo(benchmark::State& state) {
    TexturedDraw(state, Memos::Texture);
}
void MemoDrawAllMemos(benchmark::State& state) {
    TexturedDraw(state, Memos::All);
}
void MemoDrawAllMemosHeapMode(benchmark::State& state) {
    TexturedDraw(state, Memos::AllHeap);
}
void MemoDrawAllMemosHeapWindow(benchmark::State& state) {
    TexturedDraw(state, Memos::AllHeapWindow);
}
BENCHMARK(MemoDrawOff);
BENCHMARK(MemoDrawTexMemo);
BENCHMARK(MemoDrawAllMemos);
BENCHMARK(MemoDrawAllMemosHeapMode);
BENCHMARK(MemoDrawAllMemosHeapWindow);

// The yardstick: the pipeline and the descriptors the rasterizer bound for
// the same draw, recorded by hand.
void MemoDrawPlainVulkan(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    SetMemoSwitches(Memos::Off);
    Rig rig{*g_instance};
    if (!BuildTexturedScene(rig)) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    Rasterizer& r = *rig.rasterizer;
    r.Draw(false, 0);
    rig.Wait();
    const Vulkan::GraphicsPipeline* pipeline = nullptr;
    {
        auto& cache = r.GetPipelineCache();
        const auto lock = cache.LockExclusiveServicing();
        pipeline = cache.GraphicsLookupLocked(rig.liverpool.regs);
    }
    if (pipeline == nullptr || !pipeline->UsesPushDescriptors()) {
        state.SkipWithError("the scene's pipeline does not push its descriptors");
        return;
    }
    // The last draw's descriptors, copied out of the binder.
    Vulkan::ResourceBinder& binder = r.Binder();
    const auto buffer_span = binder.BufferDescriptors();
    const auto image_span = binder.ImageDescriptors();
    const std::vector<vk::DescriptorBufferInfo> buffers(buffer_span.begin(), buffer_span.end());
    const std::vector<vk::DescriptorImageInfo> images(image_span.begin(), image_span.end());
    std::vector<vk::WriteDescriptorSet> writes = binder.descriptor_writes;
    for (vk::WriteDescriptorSet& write : writes) {
        if (write.pBufferInfo != nullptr) {
            write.pBufferInfo = buffers.data() + (write.pBufferInfo - buffer_span.data());
        }
        if (write.pImageInfo != nullptr) {
            write.pImageInfo = images.data() + (write.pImageInfo - image_span.data());
        }
    }
    const Vulkan::PushData push{};
    const vk::Viewport viewport{0.0f, 0.0f, kSize, kSize, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {kSize, kSize}};
    const vk::Device device = g_instance->GetDevice();
    const vk::CommandPool pool =
        device.createCommandPool({{}, g_instance->GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmdbuf =
        device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    static_cast<void>(cmdbuf.begin(vk::CommandBufferBeginInfo{}));
    u32 count = 0;
    for (auto _ : state) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline->GetLayout(), 0,
                                    writes);
        cmdbuf.pushConstants(pipeline->GetLayout(), vk::ShaderStageFlagBits::eAllGraphics, 0,
                             sizeof(push), &push);
        cmdbuf.setViewport(0, viewport);
        cmdbuf.setScissor(0, scissor);
        cmdbuf.draw(3, 1, 0, 0);
        if (++count == kMemoBatch) {
            state.PauseTiming();
            static_cast<void>(cmdbuf.end());
            static_cast<void>(cmdbuf.reset());
            static_cast<void>(cmdbuf.begin(vk::CommandBufferBeginInfo{}));
            count = 0;
            state.ResumeTiming();
        }
    }
    static_cast<void>(cmdbuf.end());
    device.destroyCommandPool(pool);
    rig.Wait();
    rig.rasterizer.reset();
}
BENCHMARK(MemoDrawPlainVulkan);

} // namespace

} // namespace vk_draw_memo_benchmark
