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
//   vk_pipeline_probe graphics            graphics pipelines for a matrix of
//                                         keys (topologies with the auxiliary
//                                         tessellation shaders, blending,
//                                         depth and stencil, 1 and 4 samples,
//                                         colour formats)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/profile.h"
#include "shim/window.h"
#include "video_core/amdgpu/pipeline_state.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "vk_host_buffer.h"

namespace {

using vk_probe::HostBuffer;

// Length of both buffers in 32-bit words. It is a multiple of the shader's local size of 64, so
// kElements / 64 = 4 groups visit each index once.
constexpr u32 kElements = 256;

// out[i] = in[i] * 3 + user-data word 0, over bindings 0 (out) and
// buffers - 1 (in).
std::string ComputeSource(u32 buffers) {
    // Doubled braces are fmt escapes, which leaves one {} for the input's binding: 32 buffers put
    // it at binding 31. buffers has to be at least 2 to keep input and output on separate
    // bindings. The push block of 30 words takes 120 bytes, within the 128 that Vulkan guarantees.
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

// Returns 0 when each element matches the CPU result, and 1 when the shader does not compile or an
// element differs. Locals go in reverse order of declaration: the host buffers, the pipeline, then
// the heap and the scheduler it was built from. On the dispatching path Finish has run before any
// of them goes.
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
    // The module is an opaque handle, so the number of bindings reaches the pipeline through info.
    // One default entry per buffer is enough, although the shader uses just the first and the
    // last.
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
        // The values differ for each index (1, 8, 15, up to 1786), so a shifted or swapped element
        // counts as wrong.
        input[i] = i * 7 + 1;
    }
    // The smallest expected result is 1 * 3 + 1000 = 1003, so an element the shader never wrote
    // still holds zero and counts as wrong.
    std::memset(out.Data(), 0, kElements * 4);
    std::memcpy(in.Data(), input.data(), kElements * 4);

    // A deferred build has to end before Handle is read, because the recorded bind command below
    // keeps a copy of that value.
    if (pipeline.HasDeferred()) {
        pipeline.WaitDeferred();
    }
    const vk::Pipeline handle = pipeline.Handle();
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });
    const vk::DescriptorBufferInfo out_info{out.Get(), 0, kElements * 4};
    const vk::DescriptorBufferInfo in_info{in.Get(), 0, kElements * 4};
    // The writes hold raw pointers to out_info and in_info, so both have to stay alive through
    // BindResources. Bindings between 0 and buffers - 1 get no write; the shader does not declare
    // them, so it never reads them.
    Vulkan::Pipeline::DescriptorWrites writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &out_info},
        vk::WriteDescriptorSet{
            {}, buffers - 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &in_info}};
    Vulkan::Pipeline::BufferBarriers barriers;
    // Orders the CPU's fill of the input buffer before the shader's storage reads.
    barriers.push_back(vk::BufferMemoryBarrier2{
        vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostWrite,
        vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageRead,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, in.Get(), 0, VK_WHOLE_SIZE});
    Vulkan::PushData push;
    // The shader reads this value as push.words[4], so the check relies on ud_regs starting 16
    // bytes into PushData.
    push.ud_regs[0] = 1000;
    pipeline.BindResources(writes, barriers, push);
    scheduler.Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(kElements / 64, 1, 1); });
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        // Coherent memory needs no explicit invalidate, but the shader's writes still have to be
        // made visible to the host. The barrier therefore comes after the dispatch and before
        // Finish, which precedes the CPU's reads.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    scheduler.Finish();

    u32 wrong = 0;
    for (u32 i = 0; i < kElements; ++i) {
        u32 value;
        std::memcpy(&value, out.Data() + i * 4, 4);
        // Repeats the shader's arithmetic: for i = 2 the input is 15 and the expected value 15 * 3
        // + 1000 = 1045. The largest, 6358, is far from wrapping.
        wrong += value != input[i] * 3 + 1000 ? 1 : 0;
    }
    printf("compute buffers=%u push_descriptors=%d deferred=%d named=%s wrong=%u\n", buffers,
           pipeline.UsesPushDescriptors() ? 1 : 0, pipeline.HasDeferred() ? 1 : 0,
           pipeline.GetDebugString().c_str(), wrong);
    // The module was handed to a pipeline whose build may be deferred, so it is released only
    // after the wait above and the pool's shutdown.
    Vulkan::PipelineCompilePool::Shutdown();
    device.destroyShaderModule(module);
    return wrong == 0 ? 0 : 1;
}

// One oversized triangle that covers the whole clip square, derived from the vertex index alone,
// so no vertex input has to be described. The modulo keeps the array index in range for any vertex
// count.
constexpr const char* kVertexSource = R"(#version 450
void main() {
    const vec2 corners[3] = vec2[](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    gl_Position = vec4(corners[gl_VertexIndex % 3], 0.5, 1.0);
}
)";

constexpr const char* kFragmentSource = R"(#version 450
layout(location = 0) out vec4 color;
void main() {
    color = vec4(0.25, 0.5, 0.75, 1.0);
}
)";

// Builds one pipeline per key in the table and returns 0 only if each has a non-null handle. No
// draw is recorded, so this exercises pipeline creation, not the rendered result.
int Graphics(const Vulkan::Instance& instance) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    using AmdGpu::PrimitiveType;
    Vulkan::Scheduler scheduler{instance, true};
    const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}};
    Vulkan::DescriptorHeap heap{instance, scheduler.GetMasterSemaphore(), sizes};
    const vk::Device device = instance.GetDevice();
    // Indexed by logical stage and value-initialised, so stages without a shader stay null; the
    // clean-up loop at the end relies on that.
    Vulkan::StageModules modules{};
    modules[static_cast<size_t>(Shader::LogicalStage::Vertex)] =
        Vulkan::Compile(kVertexSource, vk::ShaderStageFlagBits::eVertex, device);
    modules[static_cast<size_t>(Shader::LogicalStage::Fragment)] =
        Vulkan::Compile(kFragmentSource, vk::ShaderStageFlagBits::eFragment, device);
    const Shader::Info vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 0x11, 0, {}};
    const Shader::Info fs{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 0x22, 0, {}};
    // Holds the addresses of vs and fs, which therefore have to outlive the pipelines built from
    // it.
    Vulkan::StageInfos infos{};
    infos[static_cast<size_t>(Shader::LogicalStage::Vertex)] = &vs;
    infos[static_cast<size_t>(Shader::LogicalStage::Fragment)] = &fs;
    const Vulkan::StageRuntimeInfos runtime{};
    Shader::Profile profile{};

    // Starting point for the cases: a triangle list into one four-channel, 8-bit target with one
    // sample. A case states only its difference from this key.
    Vulkan::GraphicsPipelineKey base{};
    base.primitive_bits = static_cast<u32>(PrimitiveType::TriangleList);
    base.num_color_attachments = 1;
    base.mrt_mask = 1;
    base.color_formats[0].Set(DataFormat::Format8_8_8_8, NumberFormat::Unorm,
                              AmdGpu::NumberConversion::None, 0);
    base.write_masks[0] = 0xF;
    base.cb_shader_mask = 0xF;
    base.logic_op = 0xCC;
    base.num_samples = base.depth_samples = base.color_samples[0] = 1;

    struct Case {
        const char* name;
        void (*change)(Vulkan::GraphicsPipelineKey&);
    };
    using Key = Vulkan::GraphicsPipelineKey;
    // The topology cases replace primitive_bits outright, while the wireframe case ORs in bit 5
    // and so keeps the TriangleList value from base.
    const Case cases[] = {
        {"triangles", [](Key&) {}},
        {"strip",
         [](Key& k) { k.primitive_bits = static_cast<u32>(PrimitiveType::TriangleStrip); }},
        {"lines", [](Key& k) { k.primitive_bits = static_cast<u32>(PrimitiveType::LineList); }},
        {"rects", [](Key& k) { k.primitive_bits = static_cast<u32>(PrimitiveType::RectList); }},
        {"quads", [](Key& k) { k.primitive_bits = static_cast<u32>(PrimitiveType::QuadList); }},
        {"wireframe", [](Key& k) { k.primitive_bits |= 1u << 5; }},
        {"additive", [](Key& k) { k.blend_controls[0] = 1u << 30 | 1u | 1u << 8; }},
        {"alpha blend, shader without alpha",
         [](Key& k) {
             k.blend_controls[0] = 1u << 30 | 4u | 5u << 8 | 1u << 29 | 1u << 16;
             // Clears the fourth channel's bit while write_masks[0] stays 0xF: the target accepts
             // four channels, but the key says that the shader supplies three.
             k.cb_shader_mask = 0x7;
         }},
        {"logic op", [](Key& k) { k.logic_op = 0x66; }},
        {"depth", [](Key& k) { k.depth_bits = 3; }},
        {"depth and stencil", [](Key& k) { k.depth_bits = 3 | 4; }},
        {"d16 and stencil", [](Key& k) { k.depth_bits = 1 | 4 | 8; }},
        {"4 samples",
         [](Key& k) {
             // The key holds the sample count three times, for the pipeline, depth and target 0,
             // and they change together.
             k.num_samples = k.depth_samples = k.color_samples[0] = 4;
             k.depth_bits = 3;
         }},
        {"srgb",
         [](Key& k) {
             k.color_formats[0].Set(DataFormat::Format8_8_8_8, NumberFormat::Srgb,
                                    AmdGpu::NumberConversion::None, 0);
         }},
        {"half float, two targets",
         [](Key& k) {
             k.num_color_attachments = 2;
             k.color_formats[1].Set(DataFormat::Format16_16_16_16, NumberFormat::Float,
                                    AmdGpu::NumberConversion::None, 0);
             k.write_masks[1] = 0xF;
         }},
        {"no targets",
         [](Key& k) {
             // Target 0's format and write mask remain from base, so the attachment count is what
             // removes the colour output.
             k.num_color_attachments = 0;
             k.depth_bits = 3;
         }},
    };
    u32 built = 0;
    for (const Case& c : cases) {
        // Each case edits a new copy, so its changes do not leak into the next one.
        Key key = base;
        c.change(key);
        // The pipeline's constructor fills this in. A new object per case keeps tessellation
        // SPIR-V from an earlier case from being reported as tess=1.
        Vulkan::GraphicsPipeline::SerializationSupport sdata;
        Vulkan::GraphicsPipeline pipeline{instance, scheduler, heap,    profile, key,   {},
                                          infos,    runtime,   nullptr, modules, sdata, false};
        const bool tess = !sdata.tcs_spirv.empty() && !sdata.tes_spirv.empty();
        printf("graphics %s: %s tess=%d samples=%u\n", c.name, pipeline.Handle() ? "built" : "none",
               tess ? 1 : 0, static_cast<u32>(sdata.multisample_state.rasterizationSamples));
        built += pipeline.Handle() ? 1 : 0;
    }
    printf("graphics pipelines=%zu built=%u named=%s\n", std::size(cases), built,
           Vulkan::PipelineDebugString(infos).c_str());
    for (const vk::ShaderModule module : modules) {
        if (module) {
            device.destroyShaderModule(module);
        }
    }
    return built == std::size(cases) ? 0 : 1;
}

} // namespace

// Exit status is 0 on success, 1 when a check fails, and 2 when the arguments name no runnable
// mode, including compute without a buffer count.
int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // Unbuffered output means that lines already printed reach the reader even if a later step
    // crashes the process.
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argv[1];
    // Has to come before the Instance, which dereferences g_window.
    Frontend::StartWindowThread("Tovi pipeline probe", 320, 200);
    int status = 2;
    {
        Vulkan::Instance instance{*g_window.load(), -1, true, false};
        if (mode == "graphics") {
            status = Graphics(instance);
        } else if (mode == "compute" && argc > 2) {
            status = Compute(instance, static_cast<u32>(std::stoul(argv[2])));
        }
        // Lets the device finish before the Instance is destroyed at the end of this block. The
        // closing "end" line is printed after that, so it also shows that teardown completed.
        static_cast<void>(instance.GetDevice().waitIdle());
    }
    printf("end\n");
    fflush(stdout);
    // Leaves without running static destructors or exit handlers, with the window thread never
    // joined here. _exit does not flush stdio either, hence the explicit fflush.
    _exit(status);
}
