// The A2 translator's costs beside the ordinary draw path in the same run:
// - A2TakePerDraw: one draw translated by TakeDraw over stand-in caches and
//   a ring of this process (a stretch closed, and its tick completed, every
//   4,096 draws outside the timing), beside DrawThroughRasterizer
//   (vk_draw_benchmark.cpp) recording a draw through the rasterizer, and
//   beside A2YardstickMemcpy (a memcpy of the 1,024-byte constant block and
//   the 20-byte draw command a batch's first draw writes).
// - A2ReplayStretch64: one stretch of 64 draws (one batch, one counted
//   indirect draw) recorded by RecordBatches into a command buffer, beside
//   A2Recorded64Draws: the same 64 draws recorded one by one (pushed
//   descriptors and constants, viewport, scissor and an indexed draw each),
//   on the scene pipeline of the draw benchmark; and
//   A2ReplayTranslatedStretch64, the replay of a stretch TakeDraw made
//   from 64 draws (all its binds and its whole dynamic state). Needs a
//   display.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/video_core/renderer_vulkan/a2/a2_rig.h"
#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace vk_a2_benchmark {

namespace {

using namespace a2_rig;
using namespace draw_scene;
using vk_bench::g_instance;

// Runs during static initialization, before main starts a benchmark, and overwrites a value
// inherited from the environment.
const bool kA2BenchEnv = [] {
    setenv("ORVANE_A2", "1", 1);
    return true;
}();

// Ring entries are written ahead in runs of 4,096 outside the timing, so an iteration only
// advances the job counter and translates one draw.
void A2TakeBench(benchmark::State& state) {
    A2Rig rig;
    // This first call to Translator() also creates the object; the code below uses
    // `rig.translator` directly and relies on it.
    if (!rig.Translator().On()) {
        state.SkipWithError(rig.Translator().OffReason().c_str());
        return;
    }
    // Fills the next 4,096 entries from the current index word, each stamped with its own word
    // plus one, as the rig's Publish does. The first run covers words 100 to 4195 with stamps 101
    // to 4196. Slots use the low 16 bits of the word, so they repeat after 16 runs.
    const auto publish_run = [&] {
        for (u32 i = 0; i < 4096; ++i) {
            rig.rec.stamp = rig.draw.index_word + i + 1;
            rig.WriteGpuRecord(rig.draw.index_word + i);
            NR::PublishRecord(rig.ring[(rig.draw.index_word + i) & 0xFFFF], rig.rec);
        }
    };
    publish_run();
    rig.sources.completed = 1; // the back has submitted every closed stretch
    u32 taken = 0;
    bool refused = false;
    for (auto _ : state) {
        // The counter moves to one past the current draw, so it covers this entry and not the ones
        // already written behind it.
        NR::g_job_next[kA2Ring].value.store(rig.draw.index_word + 1, std::memory_order_release);
        // The result is gathered rather than acted on, which keeps error handling out of the timed
        // loop; one refused draw is enough to fail the run afterwards.
        refused |= !rig.translator->TakeDraw(*rig.regs, rig.draw);
        ++rig.draw.index_word;
        if (++taken == 4096) {
            state.PauseTiming();
            if (auto stretch = rig.translator->EndStretch()) {
                // Tick 1 equals the `completed` value set above, which marks the closed stretch as
                // finished.
                stretch->tick->store(1);
            }
            taken = 0;
            // The index word has already moved past the last draw taken, so the new run joins the
            // old one without a gap: the second starts at 4196.
            publish_run();
            state.ResumeTiming();
        }
    }
    if (refused) {
        state.SkipWithError(A2::RefusalName(rig.translator->last_refusal).data());
    }
    state.counters["batches"] = static_cast<double>(rig.translator->batches);
}
BENCHMARK(A2TakeBench)->Name("A2TakePerDraw");

void A2YardstickMemcpy(benchmark::State& state) {
    std::vector<u8> from(1044, 7);
    std::vector<u8> to(1044);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), 1024);
        std::memcpy(to.data() + 1024, from.data() + 1024, 20);
        // These two calls make the copied bytes count as used, so the compiler cannot drop the
        // copies.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(A2YardstickMemcpy);

// The scene pipeline of the draw benchmark, its storage writes, an index
// buffer and an arena holding 64 draw commands.
struct A2ReplayScene {
    // Declared first and so destroyed last: the buffers below are made with this rig's scheduler
    // and must go before it.
    std::unique_ptr<Rig> rig;
    const Vulkan::GraphicsPipeline* pipeline = nullptr;
    std::optional<VideoCore::Buffer> data;
    std::optional<VideoCore::Buffer> arena;
    // Each write points at `info` in this same object, so the scene must not be copied or moved
    // once Build has filled the list.
    std::vector<vk::WriteDescriptorSet> writes;
    vk::DescriptorBufferInfo info;
    std::string error;

    // Gets a real pipeline by drawing the scene once and looking it up with the same registers. On
    // failure it returns false with the reason in `error`, and the scene may be only partly built.
    bool Build() {
        rig = std::make_unique<Rig>(*g_instance);
        if (!BuildScene(*rig, {.ps_hash = 0x9A2})) {
            error = "llvm-mc is not available";
            return false;
        }
        rig->rasterizer->Draw(false, 0);
        rig->Wait();
        {
            // The lock is held just for the lookup and is released at the end of this block.
            auto& cache = rig->rasterizer->GetPipelineCache();
            const auto lock = cache.LockExclusiveServicing();
            pipeline = cache.GraphicsLookupLocked(rig->liverpool.regs);
        }
        // The one-by-one benchmark pushes its descriptors, so a pipeline with ordinary descriptor
        // sets could not be compared.
        if (pipeline == nullptr || !pipeline->UsesPushDescriptors()) {
            error = "the scene's pipeline does not push its descriptors";
            return false;
        }
        // One buffer serves as both the storage binding and the index buffer, hence the two usage
        // flags.
        data.emplace(*g_instance, rig->scheduler, VideoCore::MemoryUsage::DeviceLocal, 0,
                     vk::BufferUsageFlagBits::eStorageBuffer |
                         vk::BufferUsageFlagBits::eIndexBuffer,
                     64 * 1024);
        arena.emplace(*g_instance, rig->scheduler, VideoCore::MemoryUsage::Upload, 0,
                      vk::BufferUsageFlagBits::eIndirectBuffer, 4096);
        info = vk::DescriptorBufferInfo{data->Handle(), 0, VK_WHOLE_SIZE};
        // The replay benchmarks turn each write into one whole-buffer storage slot, so a binding
        // of another type or an array has no counterpart there and ends the build.
        for (const Vulkan::PacketBinding& binding : pipeline->GetPacketBindings().list) {
            if (static_cast<vk::DescriptorType>(binding.type) !=
                    vk::DescriptorType::eStorageBuffer ||
                binding.count != 1) {
                error = "the scene's pipeline binds more than single storage buffers";
                return false;
            }
            writes.push_back(
                {{}, binding.binding, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &info});
        }
        return true;
    }
};

// Fills in a batch by hand with only what the one-by-one benchmark also sets, so that the two
// differ in how the draws are recorded. The command buffer is not submitted: the cost measured is
// that of recording, and the arena's contents do not matter.
void A2ReplayStretch64(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    A2ReplayScene scene;
    if (!scene.Build()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    A2::StretchCmds cmds;
    A2::StretchBatch& b = cmds.batches.emplace_back();
    // All four bind flags are on, so each replay sets up its whole state instead of relying on the
    // replay before it.
    b.bind_pipeline = b.push_constants = b.descriptors = b.bind_index = 1;
    b.pipeline = scene.pipeline->Handle();
    b.layout = scene.pipeline->GetLayout();
    for (const auto& w : scene.writes) {
        b.storage[b.storage_count++] = {w.dstBinding, scene.data->Handle(), 0, VK_WHOLE_SIZE};
    }
    b.index = scene.data->Handle();
    // Zero is VK_INDEX_TYPE_UINT16, the type the one-by-one benchmark binds.
    b.index_type = 0;
    b.dynamic.viewports.push_back(vk::Viewport{0.0f, 0.0f, kSize, kSize, 0.0f, 1.0f});
    b.dynamic.scissors.push_back(vk::Rect2D{{0, 0}, {kSize, kSize}});
    // Only these two states are marked dirty, matching the viewport and scissor calls of the
    // one-by-one benchmark.
    b.dynamic.dirty = Vulkan::DynamicState::Viewports | Vulkan::DynamicState::Scissors;
    b.arena = scene.arena->Handle();
    b.commands_offset = 1024;
    // The count follows the commands: 64 commands of 20 bytes take 1,280 bytes, and 1024 + 1280 =
    // 2304. Both lie inside the 4,096-byte arena; raising the draw count means moving this offset
    // too.
    b.count_offset = 2304;
    b.max_draws = 64;
    const vk::Device device = g_instance->GetDevice();
    const vk::CommandPool pool =
        device.createCommandPool({{}, g_instance->GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmd =
        device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    static_cast<void>(cmd.begin(vk::CommandBufferBeginInfo{}));
    u32 stretches = 0;
    for (auto _ : state) {
        A2::RecordBatches(cmds, VK_NULL_HANDLE, cmd, *g_instance);
        // Pausing once per 64 stretches spreads the cost of the pause itself over 4,096 draws.
        if (++stretches == 64) {
            state.PauseTiming();
            static_cast<void>(cmd.end());
            static_cast<void>(cmd.reset());
            static_cast<void>(cmd.begin(vk::CommandBufferBeginInfo{}));
            stretches = 0;
            state.ResumeTiming();
        }
    }
    static_cast<void>(cmd.end());
    device.destroyCommandPool(pool);
    // One iteration stands for 64 draws, so the rate reads as draws per second and can be compared
    // across the three recording benchmarks.
    state.counters["draws"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(A2ReplayStretch64);

// The same replay of a stretch the translator made itself: 64 draws taken
// by TakeDraw over stand-ins (one batch of the native variant's bindings,
// its dynamic state derived from the registers, vertex input and streams),
// their handles moved onto the scene's pipeline and buffers.
void A2ReplayTranslatedStretch64(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    A2ReplayScene scene;
    if (!scene.Build()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    // Built after the scene because its constructor changes global switches, which the scene's own
    // draw and pipeline should not see. They stay changed until this function returns.
    A2Rig take;
    for (u32 d = 0; d < 64; ++d) {
        // Take publishes the ring entry before translating it, and Next then advances the index
        // word and the sequence, so the 64 draws use words 100 to 163.
        if (!take.Take()) {
            state.SkipWithError(A2::RefusalName(take.Translator().last_refusal).data());
            return;
        }
        take.Next();
    }
    const auto stretch = take.Translator().EndStretch();
    // Only batch 0 is adapted below, and the draw rate assumes 64 draws per replay, so a split
    // stretch would give a wrong figure.
    if (!stretch || stretch->cmds->batches.size() != 1) {
        state.SkipWithError("the 64 draws did not make one batch");
        return;
    }
    // A copy is changed, so the stretch's own commands keep the translator's handles.
    A2::StretchCmds cmds = *stretch->cmds;
    A2::StretchBatch& b = cmds.batches[0];
    // The translator worked with made-up handles such as 0x500 for the pipeline, which the driver
    // must not be given; from here on they are replaced with the scene's real objects.
    b.pipeline = scene.pipeline->Handle();
    b.layout = scene.pipeline->GetLayout();
    // The count restarts at zero so that the scene's bindings replace the translator's instead of
    // being added after them.
    b.storage_count = 0;
    for (const auto& w : scene.writes) {
        b.storage[b.storage_count++] = {w.dstBinding, scene.data->Handle(), 0, VK_WHOLE_SIZE};
    }
    b.index = scene.data->Handle();
    for (u32 i = 0; i < b.vertex_buffer_count; ++i) {
        b.vertex_buffers[i] = scene.data->Handle();
    }
    b.set_vertex_input = b.set_vertex_input && g_instance->IsVertexInputDynamicStateSupported();
    b.arena = scene.arena->Handle();
    // The translator's offsets refer to its own arena in host memory; these place the commands and
    // the count in the scene's 4,096-byte buffer, laid out as in the hand-made batch.
    b.commands_offset = 1024;
    b.count_offset = 2304;
    const vk::Device device = g_instance->GetDevice();
    const vk::CommandPool pool =
        device.createCommandPool({{}, g_instance->GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmd =
        device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    static_cast<void>(cmd.begin(vk::CommandBufferBeginInfo{}));
    u32 stretches = 0;
    for (auto _ : state) {
        A2::RecordBatches(cmds, VK_NULL_HANDLE, cmd, *g_instance);
        if (++stretches == 64) {
            state.PauseTiming();
            static_cast<void>(cmd.end());
            static_cast<void>(cmd.reset());
            static_cast<void>(cmd.begin(vk::CommandBufferBeginInfo{}));
            stretches = 0;
            state.ResumeTiming();
        }
    }
    static_cast<void>(cmd.end());
    device.destroyCommandPool(pool);
    state.counters["draws"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(A2ReplayTranslatedStretch64);

// The baseline for both replays: the pipeline and index buffer are bound once per 64 draws, while
// descriptors, constants, viewport and scissor are set again for each draw.
void A2Recorded64Draws(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    A2ReplayScene scene;
    if (!scene.Build()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    const Vulkan::PushData push{};
    const vk::Viewport viewport{0.0f, 0.0f, kSize, kSize, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {kSize, kSize}};
    const vk::Device device = g_instance->GetDevice();
    const vk::CommandPool pool =
        device.createCommandPool({{}, g_instance->GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmd =
        device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    static_cast<void>(cmd.begin(vk::CommandBufferBeginInfo{}));
    const vk::PipelineLayout layout = scene.pipeline->GetLayout();
    u32 stretches = 0;
    for (auto _ : state) {
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, scene.pipeline->Handle());
        cmd.bindIndexBuffer(scene.data->Handle(), 0, vk::IndexType::eUint16);
        for (u32 d = 0; d < 64; ++d) {
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, scene.writes);
            cmd.pushConstants(layout, vk::ShaderStageFlagBits::eAllGraphics, 0, sizeof(push),
                              &push);
            cmd.setViewport(0, viewport);
            cmd.setScissor(0, scissor);
            // Every draw reads the same three indices and differs in its vertex offset, which runs
            // from 0 for the first draw to 189 for the last.
            cmd.drawIndexed(3, 1, 0, static_cast<s32>(3 * d), 0);
        }
        if (++stretches == 64) {
            state.PauseTiming();
            static_cast<void>(cmd.end());
            static_cast<void>(cmd.reset());
            static_cast<void>(cmd.begin(vk::CommandBufferBeginInfo{}));
            stretches = 0;
            state.ResumeTiming();
        }
    }
    static_cast<void>(cmd.end());
    // Destroying the pool also frees the command buffer allocated from it, so that needs no call
    // of its own.
    device.destroyCommandPool(pool);
    state.counters["draws"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(A2Recorded64Draws);

} // namespace

} // namespace vk_a2_benchmark
