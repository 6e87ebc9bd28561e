// One repeated draw through the rasterizer's Draw (the whole per-draw CPU
// path: classification, pipeline lookup, render state, binding, rendering
// begin, dynamic state and the recorded draw), beside the yardstick: the
// same draw recorded by hand into a primary command buffer (pipeline bind,
// pushed descriptors and constants, viewport and scissor, vkCmdDraw).
// Every 4,096 draws the rasterizer's commands are submitted and waited for
// and the yardstick's command buffer is reset, outside the timing. The
// same pair for one repeated dispatch (the guest tests' add program through
// DispatchDirect, beside its pipeline bind, pushed descriptors and
// constants and vkCmdDispatch by hand). The draw also runs with the native
// pass on (argument 1), and as the split command processor's two halves
// (SplitDrawHalves); draws that differ in a constant block as split
// records on the default route and joined into GPU-direct runs
// (NativeRunRecords, beside a memcpy of a member's bytes). Needs a
// display: run under xvfb-run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "core/startup_switches.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace vk_draw_benchmark {

namespace {

using namespace draw_scene;

using vk_bench::g_instance;
constexpr u32 kBatch = 4096;

// A primary command buffer recorded by hand, ended, reset and begun again
// every kBatch commands outside the timing.
class HandRecorded {
public:
    HandRecorded() : device{g_instance->GetDevice()} {
        pool = device.createCommandPool({{}, g_instance->GetGraphicsQueueFamilyIndex()}).value;
        cmdbuf =
            device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
        static_cast<void>(cmdbuf.begin(vk::CommandBufferBeginInfo{}));
    }
    ~HandRecorded() {
        static_cast<void>(cmdbuf.end());
        device.destroyCommandPool(pool);
    }
    HandRecorded(const HandRecorded&) = delete;
    HandRecorded& operator=(const HandRecorded&) = delete;

    // After each timed command.
    void Recorded(benchmark::State& state) {
        if (++count == kBatch) {
            state.PauseTiming();
            static_cast<void>(cmdbuf.end());
            static_cast<void>(cmdbuf.reset());
            static_cast<void>(cmdbuf.begin(vk::CommandBufferBeginInfo{}));
            count = 0;
            state.ResumeTiming();
        }
    }

    vk::CommandBuffer cmdbuf;

private:
    vk::Device device;
    vk::CommandPool pool;
    u32 count = 0;
};

// The pushed writes of a pipeline whose bindings are all single storage
// buffers, each of `buffer`; none when it has other bindings.
std::optional<std::vector<vk::WriteDescriptorSet>>
StorageWrites(const Vulkan::Pipeline& pipeline, const vk::DescriptorBufferInfo& buffer) {
    std::vector<vk::WriteDescriptorSet> writes;
    for (const Vulkan::PacketBinding& binding : pipeline.GetPacketBindings().list) {
        const auto type = static_cast<vk::DescriptorType>(binding.type);
        if (type != vk::DescriptorType::eStorageBuffer || binding.count != 1) {
            return std::nullopt;
        }
        writes.push_back({{}, binding.binding, 0, 1, type, nullptr, &buffer});
    }
    return writes;
}

void DrawThroughRasterizer(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Rig rig{*g_instance};
    if (!BuildScene(rig, {.ps_hash = 0x9001})) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    // The second case: with the native pass on (the pipeline's native
    // variant prepared at the first draw; the draws stay on this route).
    const int native_pass = VideoCore::g_native_pass;
    VideoCore::g_native_pass = static_cast<int>(state.range(0));
    Rasterizer& r = *rig.rasterizer;
    r.Draw(false, 0); // the pipeline built, the vertices uploaded
    rig.Wait();
    u32 drawn = 0;
    for (auto _ : state) {
        r.Draw(false, 0);
        if (++drawn == kBatch) {
            state.PauseTiming();
            rig.Wait();
            drawn = 0;
            state.ResumeTiming();
        }
    }
    rig.Wait();
    rig.rasterizer.reset();
    VideoCore::g_native_pass = native_pass;
}
BENCHMARK(DrawThroughRasterizer)->Arg(0)->Arg(1);

// The same draw as the split command processor runs it, both halves on
// this thread: the front's PrepareSplitDraw (classification, the lookup
// and the stage words copied out under the pipeline cache's lock), the
// words copied into a record as EmitDraw writes its stage blocks, then the
// back's ExecuteSplitDraw (the stage view and the draw tail under the
// lock).
void SplitDrawHalves(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Rig rig{*g_instance};
    if (!BuildScene(rig, {.ps_hash = 0x9003})) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    Rasterizer& r = *rig.rasterizer;
    r.Draw(false, 0);
    rig.Wait();
    std::array<std::vector<u32>, 6> words;
    u32 drawn = 0;
    for (auto _ : state) {
        AmdGpu::CpSplit::SplitDraw draw{};
        AmdGpu::CpSplit::FrontStages front{};
        r.PrepareSplitDraw(draw, front);
        AmdGpu::CpSplit::BoundStages stages{};
        for (size_t i = 0; i < stages.size(); ++i) {
            const AmdGpu::CpSplit::BoundStage& stage = front.stages[i];
            if (stage.info == nullptr) {
                continue;
            }
            words[i].assign(stage.user_data.begin(), stage.user_data.end());
            words[i].insert(words[i].end(), stage.flat.begin(), stage.flat.end());
            const std::span<const u32> all = words[i];
            stages[i] = {stage.info, all.first(stage.user_data.size()),
                         all.subspan(stage.user_data.size()), stage.pgm_base};
        }
        r.ExecuteSplitDraw(draw, stages, nullptr);
        if (++drawn == kBatch) {
            state.PauseTiming();
            rig.Wait();
            drawn = 0;
            state.ResumeTiming();
        }
    }
    rig.Wait();
    rig.rasterizer.reset();
}
BENCHMARK(SplitDrawHalves);

// 64 draws that differ only in a constant block (the scene of the
// GPU-direct runs), as split draw records with both halves on this thread:
// argument 0 the default route (every record through the draw tail), 1
// with the native pass on, where the first record of every 64 opens a run
// and the others join it (a member record and a draw command written,
// nothing recorded). Every 4,096 draws the commands are submitted and
// waited for outside the timing. The yardstick in the same run is
// NativeMemberCopy: a memcpy of one member's bytes (704 + 20).
void NativeRunRecords(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    // The recording worker (read by the scheduler) and the viewport memo
    // (read at the first open) the runs need.
    setenv("ORVANE_ASYNC_RECORDING", "1", 1);
    setenv("ORVANE_VIEWPORT_MEMO", "1", 1);
    Rig rig{*g_instance};
    unsetenv("ORVANE_ASYNC_RECORDING");
    const auto scene = BuildRunScene(rig);
    if (!scene) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    const int native_pass = VideoCore::g_native_pass;
    VideoCore::g_native_pass = static_cast<int>(state.range(0));
    SplitScratch scratch;
    for (u32 i = 0; i < 64; ++i) {
        RunStep(rig, *scene, i, kIndicesAt);
    }
    SplitDrawRecord(rig, scratch); // the pipeline, its variant and the uploads
    rig.Wait();
    // The stream buffer's pages touched once (idle GPU): a run block is
    // written into a fresh piece of it, whose first touches would fault
    // until the ring has gone round once.
    VideoCore::StreamBuffer& ring = rig.rasterizer->GetBufferCache().StreamRing();
    if (ring.MappedData() != nullptr) {
        std::memset(ring.MappedData(), 0, ring.SizeBytes());
    }
    u32 drawn = 0;
    u32 step = 0;
    for (auto _ : state) {
        RunStep(rig, *scene, step, kIndicesAt, false);
        step = (step + 1) % 64;
        SplitDrawRecord(rig, scratch);
        if (++drawn == kBatch) {
            state.PauseTiming();
            rig.Wait();
            drawn = 0;
            state.ResumeTiming();
        }
    }
    rig.Wait();
    const Vulkan::NativeStats& stats = rig.rasterizer->NativeStatistics();
    state.counters["joins_per_draw"] = static_cast<double>(stats.joins) /
                                       static_cast<double>(std::max<u64>(state.iterations(), 1));
    rig.rasterizer.reset();
    VideoCore::g_native_pass = native_pass;
}
BENCHMARK(NativeRunRecords)->Arg(0)->Arg(1);

void NativeMemberCopy(benchmark::State& state) {
    std::vector<u8> from(704 + 20, 0x5a);
    std::vector<u8> to(704 + 20);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(NativeMemberCopy);

// The yardstick: the same pipeline and bindings recorded directly.
void PlainVulkanDraw(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Rig rig{*g_instance};
    if (!BuildScene(rig, {.ps_hash = 0x9001})) {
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
    // One buffer behind every storage-buffer binding of the pipeline.
    const VideoCore::Buffer data{*g_instance,
                                 rig.scheduler,
                                 VideoCore::MemoryUsage::DeviceLocal,
                                 0,
                                 vk::BufferUsageFlagBits::eStorageBuffer,
                                 64 * 1024};
    const vk::DescriptorBufferInfo buffer_info{data.Handle(), 0, VK_WHOLE_SIZE};
    const auto writes = StorageWrites(*pipeline, buffer_info);
    if (!writes) {
        state.SkipWithError("the scene's pipeline binds more than single storage buffers");
        return;
    }
    const Vulkan::PushData push{};
    const vk::Viewport viewport{0.0f, 0.0f, kSize, kSize, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {kSize, kSize}};
    {
        HandRecorded hand;
        const vk::CommandBuffer cmdbuf = hand.cmdbuf;
        for (auto _ : state) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->Handle());
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline->GetLayout(), 0,
                                        *writes);
            cmdbuf.pushConstants(pipeline->GetLayout(), vk::ShaderStageFlagBits::eAllGraphics, 0,
                                 sizeof(push), &push);
            cmdbuf.setViewport(0, viewport);
            cmdbuf.setScissor(0, scissor);
            cmdbuf.draw(3, 1, 0, 0);
            hand.Recorded(state);
        }
    }
    rig.Wait();
    rig.rasterizer.reset();
}
BENCHMARK(PlainVulkanDraw);

// The add program over 4 KiB of the arena, 16 groups.
bool BuildDispatch(Rig& rig) {
    rig.rasterizer = std::make_unique<Rasterizer>(rig.instance, rig.scheduler, &rig.liverpool);
    return SetAddProgram(rig, 0x9101, rig.arena.Address(kVerticesAt), rig.arena.Address(kIndicesAt),
                         4096, 1, 16);
}

void DispatchThroughRasterizer(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Rig rig{*g_instance};
    if (!BuildDispatch(rig)) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    Rasterizer& r = *rig.rasterizer;
    r.DispatchDirect(); // the pipeline built, the input uploaded
    rig.Wait();
    u32 dispatched = 0;
    for (auto _ : state) {
        r.DispatchDirect();
        if (++dispatched == kBatch) {
            state.PauseTiming();
            r.Flush();
            rig.Wait();
            dispatched = 0;
            state.ResumeTiming();
        }
    }
    r.Flush();
    rig.Wait();
    rig.rasterizer.reset();
}
BENCHMARK(DispatchThroughRasterizer);

// The yardstick: the same pipeline and bindings recorded directly.
void PlainVulkanDispatch(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    Rig rig{*g_instance};
    if (!BuildDispatch(rig)) {
        state.SkipWithError("llvm-mc is not available");
        return;
    }
    Rasterizer& r = *rig.rasterizer;
    r.DispatchDirect();
    r.Flush();
    rig.Wait();
    auto& cache = r.GetPipelineCache();
    cache.SetComputeProgram(&rig.liverpool.MutableComputeProgram(0));
    const Vulkan::ComputePipeline* pipeline = cache.GetComputePipeline();
    if (pipeline == nullptr || !pipeline->UsesPushDescriptors()) {
        state.SkipWithError("the add program's pipeline does not push its descriptors");
        return;
    }
    const VideoCore::Buffer data{*g_instance,
                                 rig.scheduler,
                                 VideoCore::MemoryUsage::DeviceLocal,
                                 0,
                                 vk::BufferUsageFlagBits::eStorageBuffer,
                                 64 * 1024};
    const vk::DescriptorBufferInfo buffer_info{data.Handle(), 0, VK_WHOLE_SIZE};
    const auto writes = StorageWrites(*pipeline, buffer_info);
    if (!writes) {
        state.SkipWithError("the add program's pipeline binds more than single storage buffers");
        return;
    }
    const Vulkan::PushData push{};
    {
        HandRecorded hand;
        const vk::CommandBuffer cmdbuf = hand.cmdbuf;
        for (auto _ : state) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->Handle());
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline->GetLayout(), 0,
                                        *writes);
            cmdbuf.pushConstants(pipeline->GetLayout(), vk::ShaderStageFlagBits::eCompute, 0,
                                 sizeof(push), &push);
            cmdbuf.dispatch(16, 1, 1);
            hand.Recorded(state);
        }
    }
    rig.Wait();
    rig.rasterizer.reset();
}
BENCHMARK(PlainVulkanDispatch);

} // namespace

} // namespace vk_draw_benchmark

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    test::ForwardGuestFaults();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (vk_bench::g_instance != nullptr) {
        static_cast<void>(vk_bench::g_instance->GetDevice().waitIdle());
    }
    std::fflush(stdout);
    std::_Exit(0); // the window thread stays until the process ends
}
