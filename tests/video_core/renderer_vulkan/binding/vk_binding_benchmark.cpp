// Binding one stage with 8 guest buffers and 8 textures (both passes, the
// descriptor writes and the barriers), beside the yardstick: the same 16
// descriptors handed to one vkCmdPushDescriptorSetKHR. Needs a display: run
// under xvfb-run.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/video_core/renderer_vulkan/binding/binding_rig.h"
#include "video_core/renderer_vulkan/vk_bench_instance.h"

namespace vk_binding_benchmark {

namespace {

using namespace binding_rig;

using vk_bench::g_instance;
// Measures the processor cost of binding one stage against the cost of pushing the descriptors
// that such a bind produces. Stage builds the same shader description for both benchmarks: 8
// buffers and 8 textures over one arena. BindStage repeats the whole sequence from BeginResources
// to EndDraw, while PushDescriptorSet binds once, keeps the resulting writes and times only their
// recording into a command buffer of its own.
constexpr u32 kEach = 8;

// A stage of 8 read-only buffers and 8 sampled 64x64 textures.
Shader::Info Stage(const test::BackedArena& arena) {
    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Fragment;
    for (u32 i = 0; i < kEach; ++i) {
        // Four words for each V# fill words 16 to 47 and leave the T#s to start at 48. The extra 4
        // * i bytes stagger the addresses: buffer 3 starts at 0x3000C, so the buffers do not all
        // share one alignment.
        PutWords(info, 16 + 4 * i, VSharp(arena.Address(i * 0x10000 + 4 * i), 4, 256));
        Shader::BufferResource buffer;
        buffer.sharp_idx = 16 + 4 * i;
        info.buffers.push_back(buffer);
        // The textures start at 1 MiB, above the last buffer, which ends below 0x71000. No buffer
        // range overlaps a texture.
        const AmdGpu::Image image =
            Descriptor(arena.Address((i + 1) * kMiB), DataFormat::Format8_8_8_8,
                       NumberFormat::Unorm, 64, 64, 0, kLinear, ImageType::Color2D);
        PutWords(info, 48 + 8 * i, image.dw);
        info.images.push_back({.sharp_idx = 48 + 8 * i});
    }
    return info;
}

void BindStage(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    test::BackedArena arena{16 * kMiB};
    Fixture f{*g_instance};
    const Shader::Info info = Stage(arena);
    for (auto _ : state) {
        // The binding counters and push data start from zero in each pass, so each one numbers its
        // descriptors alike.
        f.binder.BeginResources(false);
        Shader::Backend::Bindings bindings{};
        Vulkan::PushData push{};
        f.binder.BindBuffers(info, bindings, push);
        f.binder.BindTextures(info, bindings);
        benchmark::DoNotOptimize(f.binder.descriptor_writes.data());
        f.binder.EndDraw();
    }
    f.Wait();
}
BENCHMARK(BindStage);

// The yardstick: one push of the 16 descriptors a bound stage produces.
void PushDescriptorSet(benchmark::State& state) {
    if (!vk_bench::InstanceFor(state)) {
        return;
    }
    test::BackedArena arena{16 * kMiB};
    Fixture f{*g_instance};
    const Shader::Info info = Stage(arena);
    f.binder.BeginResources(false);
    Shader::Backend::Bindings bindings{};
    Vulkan::PushData push{};
    f.binder.BindBuffers(info, bindings, push);
    f.binder.BindTextures(info, bindings);
    // The copied writes still point at buffer and image infos held outside this vector, so the
    // bound stage stays open until the timed loop is over.
    const std::vector<vk::WriteDescriptorSet> writes = f.binder.descriptor_writes;

    const vk::Device device = g_instance->GetDevice();
    std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
    // The layout is derived from the writes themselves, so numbers, types and counts agree with
    // what is pushed.
    for (const auto& write : writes) {
        layout_bindings.push_back({write.dstBinding, write.descriptorType, write.descriptorCount,
                                   vk::ShaderStageFlagBits::eFragment});
    }
    const vk::DescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayout({vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                                        static_cast<u32>(layout_bindings.size()),
                                        layout_bindings.data()})
            .value;
    const vk::PipelineLayout layout = device.createPipelineLayout({{}, set_layout}).value;
    const vk::CommandPool pool =
        device.createCommandPool({{}, g_instance->GetGraphicsQueueFamilyIndex()}).value;
    vk::CommandBuffer cmdbuf =
        device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    // This command buffer is recorded but not submitted: the loop times the recording alone,
    // without any work on the GPU.
    static_cast<void>(cmdbuf.begin(vk::CommandBufferBeginInfo{}));
    u32 pushed = 0;
    for (auto _ : state) {
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, writes);
        if (++pushed == 4096) {
            // Keep the command buffer small.
            static_cast<void>(cmdbuf.end());
            static_cast<void>(cmdbuf.reset());
            static_cast<void>(cmdbuf.begin(vk::CommandBufferBeginInfo{}));
            pushed = 0;
        }
    }
    static_cast<void>(cmdbuf.end());
    device.destroyCommandPool(pool);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    f.binder.EndDraw();
    f.Wait();
}
BENCHMARK(PushDescriptorSet);

} // namespace

} // namespace vk_binding_benchmark
