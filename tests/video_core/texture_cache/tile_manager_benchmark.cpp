// Bytes detiled per second on the device (a 2048x2048 32-bit Thin2DThin
// image, one pass per iteration, submitted and waited for), beside a buffer
// copy of the same bytes between the same kinds of buffers (the
// yardstick, run first). ElementCopyPass is a compute pass of the old
// tiling pass's shape (one invocation per element, groups of 64, two
// storage buffers) that copies each element to its own index;
// VectorCopyPass copies 16 bytes an invocation and WideCopyPass does so in
// 64-bit words, as the tiling pass moves its data on a device with 64-bit
// shader integers (32 bytes an invocation of 32-bit elements): what the
// device charges for the accesses alone. Wide32CopyPass and
// WideGroup256CopyPass are other shapes of that copy; TexelCopyPass reads
// through a texel view as the detiler does from a source with texel usage
// (Detile; DetileStorageReads without it). The passes report x_copy, their time over
// the copy's last run; all rows report cpu_ms, the process's CPU time per iteration (on lavapipe a
// pass runs on the driver's worker threads, the copy on one). Needs a display: run under xvfb-run
// build/bench/texture_cache_benchmark
// --benchmark_filter='Detile|BufferCopy|CopyPass'
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench_device.h"
#include "shim/window.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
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

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and process CPU time from construction to Report.
class PassClock {
public:
    PassClock() : wall{std::chrono::steady_clock::now()}, cpu{ProcessCpuSeconds()} {}

    // Seconds per iteration; sets cpu_ms.
    double Report(benchmark::State& state) const {
        const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
        state.counters["cpu_ms"] = (ProcessCpuSeconds() - cpu) * 1e3 / n;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count() / n;
    }

private:
    std::chrono::steady_clock::time_point wall;
    double cpu;
};

// Seconds per iteration of the yardstick's last run.
double g_copy_seconds = 0.0;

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
    const PassClock clock;
    for (auto _ : state) {
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(input.Handle(), output.Handle(),
                              vk::BufferCopy{0, 0, info.guest_size});
        });
        Submit(scheduler);
    }
    g_copy_seconds = clock.Report(state);
    state.SetBytesProcessed(state.iterations() * info.guest_size);
}
BENCHMARK(BufferCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::string_view kElementCopyShader = R"glsl(#version 450 core
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(set = 0, binding = 0, std430) readonly buffer InputBuf {
    uint tiled_data[];
};
layout(set = 0, binding = 1, std430) writeonly buffer OutputBuf {
    uint linear_data[];
};
void main() {
    uint g = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u;
    if (g < uint(linear_data.length())) {
        linear_data[g] = tiled_data[g];
    }
}
)glsl";

// The same with 16 bytes an invocation.
constexpr std::string_view kVectorCopyShader = R"glsl(#version 450 core
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(set = 0, binding = 0, std430) readonly buffer InputBuf {
    uvec4 tiled_data[];
};
layout(set = 0, binding = 1, std430) writeonly buffer OutputBuf {
    uvec4 linear_data[];
};
void main() {
    uint g = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u;
    if (g < uint(linear_data.length())) {
        linear_data[g] = tiled_data[g];
    }
}
)glsl";

// The same in 64-bit words, as the tiling pass moves its data on a device
// with 64-bit shader integers.
constexpr std::string_view kWideCopyShader = R"glsl(#version 450 core
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(set = 0, binding = 0, std430) readonly buffer InputBuf {
    u64vec2 tiled_data[];
};
layout(set = 0, binding = 1, std430) writeonly buffer OutputBuf {
    u64vec2 linear_data[];
};
void main() {
    uint g = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u;
    if (g < uint(linear_data.length())) {
        linear_data[g] = tiled_data[g];
    }
}
)glsl";

// A copy pass of `shader` that moves `bytes_per_invocation` bytes an
// invocation over the bench image's bytes in groups of `group_size`; with a
// `texel_format` the input is bound as a uniform texel buffer of it.
void CopyPass(benchmark::State& state, std::string_view shader, u32 bytes_per_invocation,
              u32 group_size = 64, vk::Format texel_format = vk::Format::eUndefined) {
    Vulkan::Scheduler scheduler{*g_instance, true};
    const VideoCore::ImageInfo info = BenchImage();
    const vk::Device device = g_instance->GetDevice();
    const bool texel = texel_format != vk::Format::eUndefined;
    const vk::DescriptorType input_type =
        texel ? vk::DescriptorType::eUniformTexelBuffer : vk::DescriptorType::eStorageBuffer;
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings = {{
        {0, input_type, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    const vk::UniqueDescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayoutUnique(
                {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
            .value;
    const vk::DescriptorSetLayout set = *set_layout;
    const vk::UniquePipelineLayout layout = device.createPipelineLayoutUnique({{}, set}).value;
    const vk::ShaderModule module =
        Vulkan::Compile(shader, vk::ShaderStageFlagBits::eCompute, device);
    const vk::ComputePipelineCreateInfo ci{
        {},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eCompute, module, "main"},
        *layout};
    const vk::UniquePipeline pipeline = device.createComputePipelineUnique({}, ci).value;
    device.destroyShaderModule(module);
    VideoCore::Buffer input{*g_instance,
                            scheduler,
                            VideoCore::MemoryUsage::DeviceLocal,
                            0,
                            vk::BufferUsageFlagBits::eStorageBuffer |
                                vk::BufferUsageFlagBits::eUniformTexelBuffer,
                            info.guest_size};
    VideoCore::Buffer output{*g_instance,
                             scheduler,
                             VideoCore::MemoryUsage::DeviceLocal,
                             0,
                             vk::BufferUsageFlagBits::eStorageBuffer,
                             info.guest_size};
    vk::UniqueBufferView view;
    if (texel) {
        view = device.createBufferViewUnique({{}, input.Handle(), texel_format, 0, info.guest_size})
                   .value;
    }
    const u32 groups = info.guest_size / bytes_per_invocation / group_size;
    const u32 max_x = g_instance->GetLimits().maxComputeWorkGroupCount[0];
    const u32 gx = std::min(groups, max_x);
    const u32 gy = (groups + gx - 1) / gx;
    const PassClock clock;
    for (auto _ : state) {
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            const vk::DescriptorBufferInfo ranges[2] = {{input.Handle(), 0, info.guest_size},
                                                        {output.Handle(), 0, info.guest_size}};
            const vk::BufferView texel_view = *view;
            const std::array<vk::WriteDescriptorSet, 2> writes = {
                texel
                    ? vk::WriteDescriptorSet{{}, 0, 0, 1, input_type, nullptr, nullptr, &texel_view}
                    : vk::WriteDescriptorSet{{}, 0, 0, 1, input_type, nullptr, &ranges[0]},
                vk::WriteDescriptorSet{
                    {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &ranges[1]}};
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
            cmdbuf.dispatch(gx, gy, 1);
        });
        Submit(scheduler);
    }
    const double seconds = clock.Report(state);
    if (g_copy_seconds > 0) {
        state.counters["x_copy"] = seconds / g_copy_seconds;
    }
    state.SetBytesProcessed(state.iterations() * info.guest_size);
}

void ElementCopyPass(benchmark::State& state) {
    CopyPass(state, kElementCopyShader, 4);
}
BENCHMARK(ElementCopyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void VectorCopyPass(benchmark::State& state) {
    CopyPass(state, kVectorCopyShader, 16);
}
BENCHMARK(VectorCopyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void WideCopyPass(benchmark::State& state) {
    if (!g_instance->GetFeatures().shaderInt64) {
        state.SkipWithError("the device has no 64-bit shader integers");
        return;
    }
    CopyPass(state, kWideCopyShader, 16);
}
BENCHMARK(WideCopyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Other shapes of the 64-bit copy: 32 bytes an invocation, and 16 in groups
// of 256.
constexpr std::string_view kWide32Shader = R"glsl(#version 450 core
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(set = 0, binding = 0, std430) readonly buffer InputBuf {
    u64vec4 tiled_data[];
};
layout(set = 0, binding = 1, std430) writeonly buffer OutputBuf {
    u64vec4 linear_data[];
};
void main() {
    uint g = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u;
    if (g < uint(linear_data.length())) {
        linear_data[g] = tiled_data[g];
    }
}
)glsl";

constexpr std::string_view kWideGroup256Shader = R"glsl(#version 450 core
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
layout(set = 0, binding = 0, std430) readonly buffer InputBuf {
    u64vec2 tiled_data[];
};
layout(set = 0, binding = 1, std430) writeonly buffer OutputBuf {
    u64vec2 linear_data[];
};
void main() {
    uint g = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 256u;
    if (g < uint(linear_data.length())) {
        linear_data[g] = tiled_data[g];
    }
}
)glsl";

// The detiler's shape with texel reads: four 8-byte texels read through a
// uniform texel buffer, one 32-byte storage write an invocation.
constexpr std::string_view kTexelCopyShader = R"glsl(#version 450 core
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform usamplerBuffer tiled_texels;
layout(set = 0, binding = 1, std430) writeonly buffer OutputBuf {
    u64vec4 linear_data[];
};
void main() {
    uint g = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 64u;
    if (g < uint(linear_data.length())) {
        u64vec4 v;
        for (int i = 0; i < 4; ++i) {
            v[i] = pack64(texelFetch(tiled_texels, int(4u * g) + i).xy);
        }
        linear_data[g] = v;
    }
}
)glsl";

void Wide32CopyPass(benchmark::State& state) {
    CopyPass(state, kWide32Shader, 32);
}
BENCHMARK(Wide32CopyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void WideGroup256CopyPass(benchmark::State& state) {
    CopyPass(state, kWideGroup256Shader, 16, 256);
}
BENCHMARK(WideGroup256CopyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void TexelCopyPass(benchmark::State& state) {
    CopyPass(state, kTexelCopyShader, 32, 64, vk::Format::eR32G32Uint);
}
BENCHMARK(TexelCopyPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tile manager's pass over the bench image; `texel_source`: the input
// has uniform-texel-buffer usage (as the buffer cache's buffers do), so the
// pass reads its tiled side through a texel view.
void DetilePass(benchmark::State& state, bool texel_source) {
    Vulkan::Scheduler scheduler{*g_instance, true};
    VideoCore::StreamBuffer stream{*g_instance, scheduler, VideoCore::MemoryUsage::Upload,
                                   4ull << 20};
    VideoCore::TileManager tiles{*g_instance, scheduler, stream};
    const VideoCore::ImageInfo info = BenchImage();
    VideoCore::Buffer input{*g_instance,
                            scheduler,
                            VideoCore::MemoryUsage::DeviceLocal,
                            0,
                            vk::BufferUsageFlagBits::eStorageBuffer |
                                vk::BufferUsageFlagBits::eUniformTexelBuffer,
                            info.guest_size};
    // compiles the variant
    static_cast<void>(tiles.DetileImage(input.Handle(), 0, info, texel_source));
    Submit(scheduler);
    state.counters["texel_reads"] = texel_source && tiles.ReadsTexels(info, 0) ? 1 : 0;
    const PassClock clock;
    for (auto _ : state) {
        static_cast<void>(tiles.DetileImage(input.Handle(), 0, info, texel_source));
        Submit(scheduler);
        scheduler.PopPendingOperations();
    }
    const double seconds = clock.Report(state);
    if (g_copy_seconds > 0) {
        state.counters["x_copy"] = seconds / g_copy_seconds;
    }
    state.SetBytesProcessed(state.iterations() * info.guest_size);
}

void Detile(benchmark::State& state) {
    DetilePass(state, true);
}
BENCHMARK(Detile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass reading the tiled side through its storage binding only.
void DetileStorageReads(benchmark::State& state) {
    DetilePass(state, false);
}
BENCHMARK(DetileStorageReads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace tile_manager_benchmark
