// Builds pipelines on the renderer's device (window instance, validation
// layer on) and runs them; reports on standard output. Run under Xvfb by
// the pipeline tests; switches such as ORVANE_ASYNC_COMPUTE_PIPELINES come
// from the environment.
//   vk_pipeline_probe compute <buffers>   a compute pipeline whose shader has
//                                         that many buffer bindings (32 or more
//                                         go past lavapipe's push-descriptor
//                                         limit: descriptor sets), bound with
//                                         BindResources and dispatched; the
//                                         result is checked against the CPU
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/profile.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "vk_host_buffer.h"

namespace {

using vk_probe::HostBuffer;

constexpr u32 kElements = 256;

// out[i] = in[i] * 3 + user-data word 0, over bindings 0 (out) and
// buffers - 1 (in).
std::string ComputeSource(u32 buffers) {
    return fmt::format(R"(#version 450
layout(local_size_x = 64) in;
layout(push_constant) uniform Push {{ uint words[30]; }} push;
layout(std430, set = 0, binding = 0) buffer Out {{ uint v[]; }} out_buf;
layout(std430, set = 0, binding = {}) readonly buffer In {{ uint v[]; }} in_buf;
void main() {{
    uint i = gl_GlobalInvocationID.x;
    out_buf.v[i] = in_buf.v[i] * 3u + push.words[4];
}}
)",
                       buffers - 1);
}

int Compute(const Vulkan::Instance& instance, u32 buffers) {
    Vulkan::Scheduler scheduler{instance, true};
    const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 8192}};
    Vulkan::DescriptorHeap heap{instance, scheduler.GetMasterSemaphore(), sizes};
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module =
        Vulkan::Compile(ComputeSource(buffers), vk::ShaderStageFlagBits::eCompute, device);
    if (!module) {
        printf("compile failed\n");
        return 1;
    }
    Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, 0xc0ffee, 0, {}};
    for (u32 i = 0; i < buffers; ++i) {
        info.buffers.push_back(Shader::BufferResource{});
    }
    Shader::Profile profile{};
    Vulkan::ComputePipeline::SerializationSupport sdata;
    Vulkan::ComputePipeline pipeline{instance, scheduler, heap,   profile, {},
                                     1,        info,      module, sdata,   false};

    HostBuffer out{instance, kElements * 4};
    HostBuffer in{instance, kElements * 4};
    std::vector<u32> input(kElements);
    for (u32 i = 0; i < kElements; ++i) {
        input[i] = i * 7 + 1;
    }
    std::memset(out.Data(), 0, kElements * 4);
    std::memcpy(in.Data(), input.data(), kElements * 4);

    if (pipeline.HasDeferred()) {
        pipeline.WaitDeferred();
    }
    const vk::Pipeline handle = pipeline.Handle();
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });
    const vk::DescriptorBufferInfo out_info{out.Get(), 0, kElements * 4};
    const vk::DescriptorBufferInfo in_info{in.Get(), 0, kElements * 4};
    Vulkan::Pipeline::DescriptorWrites writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &out_info},
        vk::WriteDescriptorSet{{}, buffers - 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr,
                               &in_info}};
    Vulkan::Pipeline::BufferBarriers barriers;
    barriers.push_back(vk::BufferMemoryBarrier2{
        vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostWrite,
        vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageRead,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, in.Get(), 0, VK_WHOLE_SIZE});
    Vulkan::PushData push;
    push.ud_regs[0] = 1000;
    pipeline.BindResources(writes, barriers, push);
    scheduler.Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(kElements / 64, 1, 1); });
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eComputeShader,
                                         vk::AccessFlagBits2::eShaderStorageWrite,
                                         vk::PipelineStageFlagBits2::eHost,
                                         vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    scheduler.Finish();

    u32 wrong = 0;
    for (u32 i = 0; i < kElements; ++i) {
        u32 value;
        std::memcpy(&value, out.Data() + i * 4, 4);
        wrong += value != input[i] * 3 + 1000 ? 1 : 0;
    }
    printf("compute buffers=%u push_descriptors=%d deferred=%d named=%s wrong=%u\n", buffers,
           pipeline.UsesPushDescriptors() ? 1 : 0, pipeline.HasDeferred() ? 1 : 0,
           pipeline.GetDebugString().c_str(), wrong);
    Vulkan::PipelineCompilePool::Shutdown();
    device.destroyShaderModule(module);
    return wrong == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argv[1];
    Frontend::StartWindowThread("Tovi pipeline probe", 320, 200);
    int status = 2;
    {
        Vulkan::Instance instance{*g_window.load(), -1, true, false};
        if (mode == "compute" && argc > 2) {
            status = Compute(instance, static_cast<u32>(std::stoul(argv[2])));
        }
        static_cast<void>(instance.GetDevice().waitIdle());
    }
    printf("end\n");
    fflush(stdout);
    _exit(status);
}
