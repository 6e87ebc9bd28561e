// Builds pipelines on the renderer's device (window instance, validation
// layer on) and runs them; reports on standard output. Run under Xvfb by
// the pipeline tests; switches such as ORVANE_ASYNC_COMPUTE_PIPELINES come
// from the environment.
//   vk_pipeline_probe compute <buffers>   a compute pipeline whose shader has
//                                         that many buffer bindings (32 or more
//                                         go past lavapipe's push-descriptor
//                                         limit: descriptor sets), bound with
//                                         BindResources and dispatched; the
//                                         result is checked against the CPU (past
//                                         the device's 32 storage buffers a stage,
//                                         the pipeline is not built)
//   vk_pipeline_probe graphics            graphics pipelines for a matrix of
//                                         keys (topologies with the auxiliary
//                                         tessellation shaders, blending,
//                                         depth and stencil, 1 and 4 samples,
//                                         colour formats)
//   vk_pipeline_probe sort <first width>  the particle-sort shader's pipeline
//                                         (ORVANE_SMOKE_SORT_SYNC from the
//                                         environment) sorting 256 particles
//                                         from runs of <first width> / 2 up to
//                                         runs of 64, against the CPU
//   vk_pipeline_probe wide-guard          a graphics pipeline of 68 bindings
//                                         and the descriptor-write guard
//                                         against its table
//   vk_pipeline_probe gpu-direct          a graphics pipeline with a records
//                                         buffer; the GPU-direct switches come
//                                         from the environment
//   vk_pipeline_probe prepared-kept       kept program answers of one register
//                                         file beside a prepared-pipeline hit
//                                         of another, against a cache without
//                                         memos
//   vk_pipeline_probe lookup              llvm-mc programs in guest memory
//                                         through the pipeline cache's graphics
//                                         and compute lookups
//   vk_pipeline_probe async               graphics lookups while pipelines
//                                         compile on the compiler threads (with
//                                         ORVANE_ASYNC_PIPELINES from the
//                                         environment)
//   vk_pipeline_probe async-stop          the compiler threads stopped at the
//                                         process's end with graphics keys and
//                                         compute jobs in flight
//   vk_pipeline_probe async-exit [running] exit with graphics keys in flight,
//                                         after the compiler threads' stop
//                                         (with "running": without it)
//   vk_pipeline_probe store               the lookup's programs compiled with
//                                         the blob store open; the stored blobs
//                                         read back against the cache's own
//   vk_pipeline_probe precompile          a compute program stored through a
//                                         live dispatch; the precompile at boot
//                                         (ORVANE_PRECOMPILE) builds two other
//                                         programs of its binding shape from a
//                                         dump folder; a live dispatch with the
//                                         guessed context reuses its pipeline,
//                                         one with another stride retires it
//   vk_pipeline_probe profile             the shader profile made from the
//                                         device, beside the device's own
//                                         answers (queried here)
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/gcn_program.h"

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "shader_recompiler/profile.h"
#include "shim/window.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/defs/pipeline_state.h"
#include "video_core/amdgpu/defs/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_pool.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_particle_sort.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_precompile.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_serialization.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_profile.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "tests/video_core/renderer_vulkan/vk_host_buffer.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "support/probe_main.h"

namespace vk_pipeline_probe {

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

    if (!pipeline.Usable()) {
        printf("compute buffers=%u not built\n", buffers);
        device.destroyShaderModule(module);
        return 0;
    }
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
        vk::WriteDescriptorSet{
            {}, buffers - 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &in_info}};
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
        wrong += value != input[i] * 3 + 1000 ? 1 : 0;
    }
    printf("compute buffers=%u push_descriptors=%d deferred=%d named=%s wrong=%u\n", buffers,
           pipeline.UsesPushDescriptors() ? 1 : 0, pipeline.HasDeferred() ? 1 : 0,
           pipeline.GetDebugString().c_str(), wrong);
    Vulkan::PipelineCompilePool::Shutdown();
    device.destroyShaderModule(module);
    return wrong == 0 ? 0 : 1;
}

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

// A vertex and a fragment stage from GLSL with their infos, and the key of
// a plain draw into one RGBA8 target, on the probe's own scheduler and heap.
struct GlslStages {
    explicit GlslStages(const Vulkan::Instance& instance)
        : scheduler{instance, true}, heap{instance, scheduler.GetMasterSemaphore(), kSizes},
          device{instance.GetDevice()} {
        modules[static_cast<size_t>(Shader::LogicalStage::Vertex)] =
            Vulkan::Compile(kVertexSource, vk::ShaderStageFlagBits::eVertex, device);
        modules[static_cast<size_t>(Shader::LogicalStage::Fragment)] =
            Vulkan::Compile(kFragmentSource, vk::ShaderStageFlagBits::eFragment, device);
        infos[static_cast<size_t>(Shader::LogicalStage::Vertex)] = &vs;
        infos[static_cast<size_t>(Shader::LogicalStage::Fragment)] = &fs;
        key.primitive_bits = static_cast<u32>(AmdGpu::PrimitiveType::TriangleList);
        key.num_color_attachments = 1;
        key.mrt_mask = 1;
        key.color_formats[0].Set(AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm,
                                 AmdGpu::NumberConversion::None, 0);
        key.write_masks[0] = 0xF;
        key.cb_shader_mask = 0xF;
        key.logic_op = 0xCC;
        key.num_samples = key.depth_samples = key.color_samples[0] = 1;
    }
    ~GlslStages() {
        for (const vk::ShaderModule module : modules) {
            if (module) {
                device.destroyShaderModule(module);
            }
        }
    }

    static constexpr std::array kSizes{
        vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}};
    Vulkan::Scheduler scheduler;
    Vulkan::DescriptorHeap heap;
    vk::Device device;
    Vulkan::StageModules modules{};
    const Shader::Info vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 0x11, 0, {}};
    const Shader::Info fs{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 0x22, 0, {}};
    Vulkan::StageInfos infos{};
    Vulkan::GraphicsPipelineKey key{};
    Shader::Profile profile{};
};

int Graphics(const Vulkan::Instance& instance) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    using AmdGpu::PrimitiveType;
    GlslStages glsl{instance};
    Vulkan::Scheduler& scheduler = glsl.scheduler;
    Vulkan::DescriptorHeap& heap = glsl.heap;
    const Vulkan::StageInfos& infos = glsl.infos;
    const Vulkan::StageModules& modules = glsl.modules;
    const Vulkan::GraphicsPipelineKey& base = glsl.key;
    const Shader::Profile& profile = glsl.profile;
    const Vulkan::StageRuntimeInfos runtime{};

    struct Case {
        const char* name;
        void (*change)(Vulkan::GraphicsPipelineKey&);
    };
    using Key = Vulkan::GraphicsPipelineKey;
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
             k.cb_shader_mask = 0x7;
         }},
        {"logic op", [](Key& k) { k.logic_op = 0x66; }},
        {"depth", [](Key& k) { k.depth_bits = 3; }},
        {"depth and stencil", [](Key& k) { k.depth_bits = 3 | 4; }},
        {"d16 and stencil", [](Key& k) { k.depth_bits = 1 | 4 | 8; }},
        {"4 samples",
         [](Key& k) {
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
             k.num_color_attachments = 0;
             k.depth_bits = 3;
         }},
    };
    u32 built = 0;
    for (const Case& c : cases) {
        Key key = base;
        c.change(key);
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
    return built == std::size(cases) ? 0 : 1;
}

// A graphics pipeline of 68 bindings (20 buffers and 16 samplers in the
// vertex stage, 16 of each in the pixel stage; the GLSL stages read none)
// and the descriptor-write guard against the table it keeps: writes inside
// it stay, those at and past its end are dropped.
int WideGuard(const Vulkan::Instance& instance) {
    GlslStages glsl{instance};
    Shader::Info vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 0x11, 0, {}};
    Shader::Info fs{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 0x22, 0, {}};
    for (u32 i = 0; i < 20; ++i) {
        vs.buffers.push_back(Shader::BufferResource{});
    }
    for (u32 i = 0; i < 16; ++i) {
        vs.samplers.push_back(Shader::SamplerResource{});
        fs.buffers.push_back(Shader::BufferResource{});
        fs.samplers.push_back(Shader::SamplerResource{});
    }
    Vulkan::StageInfos infos = glsl.infos;
    infos[static_cast<size_t>(Shader::LogicalStage::Vertex)] = &vs;
    infos[static_cast<size_t>(Shader::LogicalStage::Fragment)] = &fs;
    Vulkan::GraphicsPipeline::SerializationSupport sdata;
    Vulkan::GraphicsPipeline pipeline{
        instance, glsl.scheduler, glsl.heap,    glsl.profile, glsl.key, {}, infos,
        {},       nullptr,        glsl.modules, sdata,        false};
    const Vulkan::PacketBindings& packet = pipeline.GetPacketBindings();
    std::vector<vk::WriteDescriptorSet> writes;
    for (const u32 binding : {0u, 64u, 67u, 68u, 90u}) {
        vk::WriteDescriptorSet write{};
        write.dstBinding = binding;
        writes.push_back(write);
    }
    const u32 dropped = Vulkan::CheckWritesAgainst(packet.guard_table, writes, false);
    printf("wide-guard handle=%d bindings=%zu table=%u dropped=%u kept=", pipeline.Handle() ? 1 : 0,
           packet.list.size(), packet.guard_table, dropped);
    for (const vk::WriteDescriptorSet& write : writes) {
        printf("%u,", write.dstBinding);
    }
    printf("\n");
    return 0;
}

// The records buffer at binding 0 and what the GPU-direct switches add
// behind it.
int GpuDirect(const Vulkan::Instance& instance) {
    GlslStages glsl{instance};
    Vulkan::GraphicsPipeline::SerializationSupport sdata;
    Vulkan::GraphicsPipeline pipeline{
        instance, glsl.scheduler, glsl.heap,    glsl.profile, glsl.key, {},      glsl.infos,
        {},       nullptr,        glsl.modules, sdata,        false,    nullptr, 0};
    using G = Vulkan::GraphicsPipeline;
    const auto number = [&](G::GpuDirectBinding which) {
        const u32 binding = pipeline.GpuDirectBindingOf(which);
        return binding == G::kNoBinding ? -1 : static_cast<int>(binding);
    };
    printf("gpu-direct handle=%d records=%u table=%d report=%d vertex=%d bindings=%zu\n",
           pipeline.Handle() ? 1 : 0, pipeline.NativeRecordsBinding(), number(G::kTableBinding),
           number(G::kPageReportBinding), number(G::kVertexBinding),
           pipeline.GetPacketBindings().list.size());
    return 0;
}

// The CPU's descending merge of the pairs from runs of first / 2 up to runs
// of last, the right run's element first on equal keys.
std::vector<u32> CpuMerge(std::vector<u32> elements, u32 count, u32 first, u32 last) {
    const auto key = [&](u32 p) {
        float k;
        std::memcpy(&k, &elements[2 * p], 4);
        return k;
    };
    for (u32 width = first; width <= last; width *= 2) {
        std::vector<u32> out = elements;
        for (u32 start = 0; start < count; start += width) {
            const u32 right = std::min(start + width / 2, count);
            const u32 end = std::min(start + width, count);
            u32 l = start, r = right, o = start;
            while (l < right || r < end) {
                const bool take_left = r >= end || (l < right && key(l) > key(r));
                const u32 from = take_left ? l++ : r++;
                out[2 * o] = elements[2 * from];
                out[2 * o + 1] = elements[2 * from + 1];
                ++o;
            }
        }
        elements = std::move(out);
    }
    return elements;
}

int Sort(const Vulkan::Instance& instance, u32 first_width) {
    constexpr u32 kCount = 256, kLast = 64;
    Shader::Info info{
        Shader::Stage::Compute, Shader::LogicalStage::Compute, Vulkan::kParticleSortHash, 0, {}};
    for (u32 i = 0; i < 5; ++i) {
        info.buffers.push_back(Shader::BufferResource{});
    }
    if (!Vulkan::UsesParticleSortRepair(info)) {
        printf("sort replaced=0\n");
        return 0;
    }
    Vulkan::Scheduler scheduler{instance, true};
    const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 64}};
    Vulkan::DescriptorHeap heap{instance, scheduler.GetMasterSemaphore(), sizes};
    Shader::Profile profile{};
    Vulkan::ComputePipeline::SerializationSupport sdata;
    Vulkan::ComputePipeline pipeline{instance, scheduler, heap, profile, {},
                                     1,        info,      {},   sdata,   false};

    // Keys in runs of first / 2 already sorted (descending), with repeats.
    std::vector<u32> elements(2 * kCount);
    const u32 run = std::max(first_width / 2, 1u);
    for (u32 i = 0; i < kCount; ++i) {
        const u32 group = i / run;
        const float key = static_cast<float>((group * 37 + 11) % 23) - static_cast<float>(i % run);
        std::memcpy(&elements[2 * i], &key, 4);
        elements[2 * i + 1] = i;
    }
    HostBuffer count{instance, 16}, indirect{instance, 16}, params{instance, 16};
    HostBuffer a{instance, kCount * 8}, b{instance, kCount * 8};
    const u32 count_word = kCount;
    const std::array<u32, 2> widths{first_width, kLast};
    std::memcpy(count.Data(), &count_word, 4);
    std::memset(indirect.Data(), 0, 16);
    std::memcpy(params.Data(), widths.data(), 8);
    std::memcpy(a.Data(), elements.data(), kCount * 8);
    std::memset(b.Data(), 0, kCount * 8);

    const vk::Pipeline handle = pipeline.Handle();
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });
    std::array<vk::DescriptorBufferInfo, 5> infos{
        vk::DescriptorBufferInfo{count.Get(), 0, VK_WHOLE_SIZE},
        vk::DescriptorBufferInfo{indirect.Get(), 0, VK_WHOLE_SIZE},
        vk::DescriptorBufferInfo{params.Get(), 0, VK_WHOLE_SIZE},
        vk::DescriptorBufferInfo{a.Get(), 0, VK_WHOLE_SIZE},
        vk::DescriptorBufferInfo{b.Get(), 0, VK_WHOLE_SIZE}};
    Vulkan::Pipeline::DescriptorWrites writes;
    for (u32 i = 0; i < 5; ++i) {
        writes.push_back(vk::WriteDescriptorSet{
            {}, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[i]});
    }
    Vulkan::PushData push;
    push.ud_regs[0] = 1; // the indirect count is written
    pipeline.BindResources(writes, {}, push);
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        cmdbuf.dispatch(kCount / 64, 1, 1);
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
    scheduler.Finish();

    // Six steps from width 2 end in A; from width 4, five end in B.
    u32 steps = 0;
    for (u32 width = first_width; width != 0 && width <= kLast; width *= 2) {
        ++steps;
    }
    const u8* result = first_width == 0 ? a.Data() : steps % 2 == 0 ? a.Data() : b.Data();
    const std::vector<u32> expected =
        first_width == 0 ? elements : CpuMerge(elements, kCount, first_width, kLast);
    u32 wrong = 0;
    for (u32 i = 0; i < 2 * kCount; ++i) {
        u32 value;
        std::memcpy(&value, result + i * 4, 4);
        wrong += value != expected[i] ? 1 : 0;
    }
    u32 indirect_count;
    std::memcpy(&indirect_count, indirect.Data(), 4);
    const u32* guard = VideoCore::g_sort_guard_words.load();
    const auto word = [&](Vulkan::SortGuardWord w) { return guard ? guard[w] : ~0u; };
    printf("sort replaced=1 handle=%d deferred=%d wrong=%u indirect=%u hits=%u checked=%u "
           "in_viol=%u out_viol=%u\n",
           handle ? 1 : 0, pipeline.HasDeferred() ? 1 : 0, wrong, indirect_count,
           word(Vulkan::SortGuardHits), word(Vulkan::SortGuardChecked),
           word(Vulkan::SortGuardInViol), word(Vulkan::SortGuardOutViol));
    Vulkan::PipelineCompilePool::Shutdown();
    Vulkan::ReleaseParticleSortGuard(instance);
    return wrong == 0 ? 0 : 1;
}

constexpr const char* kGuestCompute = R"(
    v_mov_b32 v1, v0
    s_endpgm
)";

struct Guest {
    gcn_fixture::GuestArena arena;
    gcn_fixture::GuestProgram vs, ps, cs;
    bool ok{};
};

std::unique_ptr<Guest> PlaceGuestPrograms() {
    auto guest = std::make_unique<Guest>();
    const auto vs = gcn_fixture::Assemble(gcn_fixture::kPlainVertexText);
    const auto ps = gcn_fixture::Assemble(gcn_fixture::kPlainPixelText);
    const auto cs = gcn_fixture::Assemble(kGuestCompute);
    if (!vs.ok() || !ps.ok() || !cs.ok()) {
        printf("assembler unavailable: %s%s%s\n", vs.error.c_str(), ps.error.c_str(),
               cs.error.c_str());
        return guest;
    }
    guest->vs = gcn_fixture::PlaceProgram(guest->arena, vs.words, 0x1111);
    guest->ps = gcn_fixture::PlaceProgram(guest->arena, ps.words, 0x2222);
    guest->cs = gcn_fixture::PlaceProgram(guest->arena, cs.words, 0x3333);
    guest->ok = true;
    return guest;
}

// Keeps the SPIR-V of every compiled stage; its storage holds a damaged
// entry.
class Caught : public Vulkan::PipelinePersistence {
public:
    void WarmUp(Vulkan::PipelineCache&) override {
        throw Serialization::CorruptedEntry{};
    }
    void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, size_t) override {
        modules[hash].assign(spirv.begin(), spirv.end());
    }
    std::map<u64, std::vector<u32>> modules;
};

// Lookups: the same registers twice give one pipeline (built once), another
// topology a second one sharing the modules; a second exclusive lock on the
// holding thread is refused; the compute lookup likewise. Then the pixel
// program's module is replaced: both graphics pipelines go and are built
// again at their next lookup.
int Lookup(const Vulkan::Instance& instance) {
    const auto guest = PlaceGuestPrograms();
    if (!guest->ok) {
        return 3;
    }
    Vulkan::Scheduler scheduler{instance, true};
    Caught caught;
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{},
                                &caught};
    auto regs = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    Vulkan::GraphicsPipeline* first{};
    Vulkan::GraphicsPipeline* second{};
    bool refused_relock = false;
    {
        const auto lock = cache.LockExclusiveServicing();
        first = cache.GraphicsLookupLocked(*regs);
        second = cache.GraphicsLookupLocked(*regs);
        try {
            const auto again = cache.LockExclusiveServicing();
        } catch (const std::system_error& error) {
            refused_relock = error.code() == std::errc::resource_deadlock_would_occur;
        }
    }
    (*regs)[AmdGpu::Reg::VgtPrimitiveType] = static_cast<u32>(AmdGpu::PrimitiveType::TriangleStrip);
    Vulkan::GraphicsPipeline* strip{};
    {
        const auto lock = cache.LockExclusiveServicing();
        strip = cache.GraphicsLookupLocked(*regs);
    }
    if (first == nullptr || strip == nullptr) {
        printf("lookup: no pipeline\n");
        return 1;
    }
    const vk::ShaderModule ps_module = cache.FindProgram(0x2222)->modules[0].module;
    printf("graphics lookup same=%d handle=%d strip_differs=%d built=%u by_ps_module=%zu "
           "relock_refused=%d\n",
           first == second ? 1 : 0, first->Handle() ? 1 : 0, strip != first ? 1 : 0,
           cache.GetCounters().pipelines_built, cache.PipelinesOfModule(ps_module).size(),
           refused_relock ? 1 : 0);

    const AmdGpu::ComputeProgram record = gcn_fixture::Dispatch(guest->cs);
    cache.SetComputeProgram(&record);
    Vulkan::ComputePipeline* const c1 = cache.GetComputePipeline();
    Vulkan::ComputePipeline* const c2 = cache.GetComputePipeline();
    if (c1 == nullptr) {
        printf("compute lookup: no pipeline\n");
        return 1;
    }
    if (c1->HasDeferred()) {
        c1->WaitDeferred();
    }
    const vk::ShaderModule cs_module = cache.FindProgram(0x3333)->modules[0].module;
    printf("compute lookup same=%d handle=%d deferred=%d built=%u by_module=%zu\n",
           c1 == c2 ? 1 : 0, c1->Handle() ? 1 : 0, c1->HasDeferred() ? 1 : 0,
           cache.GetCounters().pipelines_built, cache.PipelinesOfModule(cs_module).size());

    const u64 generation = cache.PreparedGeneration();
    const auto unused = cache.ReplaceShader(vk::ShaderModule{}, caught.modules[0x2222]);
    const auto replaced = cache.ReplaceShader(ps_module, caught.modules[0x2222]);
    const size_t left = cache.GraphicsPipelineCount();
    const size_t listed = cache.PipelinesOfModule(ps_module).size();
    const bool in_program = replaced && cache.FindProgram(0x2222)->modules[0].module == *replaced;
    Vulkan::GraphicsPipeline* rebuilt{};
    {
        const auto lock = cache.LockExclusiveServicing();
        rebuilt = cache.GraphicsLookupLocked(*regs);
    }
    printf("replace unused=%d replaced=%d in_program=%d generation=%llu graphics_left=%zu "
           "listed=%zu rebuilt=%d built=%u\n",
           unused ? 1 : 0, replaced && *replaced ? 1 : 0, in_program ? 1 : 0,
           static_cast<unsigned long long>(cache.PreparedGeneration() - generation), left, listed,
           rebuilt != nullptr && rebuilt->Handle() ? 1 : 0, cache.GetCounters().pipelines_built);
    return 0;
}

// What a graphics lookup leaves in the cache: the key, the stage Infos (the
// words bound in each) and whether fetch data are current.
struct LeftState {
    Vulkan::GraphicsPipelineKey key;
    std::array<const Shader::Info*, 6> infos{};
    std::array<std::vector<u32>, 6> user_data;
    bool fetch{};

    explicit LeftState(const Vulkan::PipelineCache& cache) : key{cache.GraphicsKey()} {
        for (size_t i = 0; i < infos.size(); ++i) {
            infos[i] = cache.StageInfo(static_cast<Shader::LogicalStage>(i));
            if (infos[i] != nullptr) {
                user_data[i].assign(infos[i]->user_data.begin(), infos[i]->user_data.end());
            }
        }
        fetch = cache.FetchData() != nullptr;
    }
    bool operator==(const LeftState& other) const {
        return key == other.key && infos == other.infos && user_data == other.user_data &&
               fetch == other.fetch;
    }
};

// What a read-only lookup wrote into its scratch for the vertex and pixel
// stages.
bool SameScratch(const Vulkan::GraphicsLookupScratch& a, const Vulkan::GraphicsLookupScratch& b) {
    bool same = a.pipeline == b.pipeline && a.reject_reason == b.reject_reason && a.key == b.key &&
                a.fetch_shader == b.fetch_shader;
    for (const size_t i : {size_t{0}, size_t{3}}) {
        const auto& x = a.stages[i];
        const auto& y = b.stages[i];
        same = same && x.program == y.program && x.pgm_base == y.pgm_base &&
               x.user_data == y.user_data && x.flat == y.flat && x.module == y.module &&
               a.runtime_infos[i] == b.runtime_infos[i];
    }
    return same;
}

// The same draw looked up again, exclusively and read-only, answers as the
// whole lookup would whatever happened in between: a compute lookup, a
// lookup of another register file binding other user data, another program
// put at the pixel program's address (another hash in its record), a
// register write, a record that is gone (its miss reported once per
// lookup).
int Repeated(const Vulkan::Instance& instance) {
    const auto guest = PlaceGuestPrograms();
    if (!guest->ok) {
        return 3;
    }
    namespace Reg = AmdGpu::Reg;
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{}};
    auto regs = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    const auto lookup = [&](const AmdGpu::Regs& r) {
        const auto lock = cache.LockExclusiveServicing();
        return cache.GraphicsLookupLocked(r);
    };
    Vulkan::GraphicsPipeline* const built = lookup(*regs);
    Vulkan::GraphicsPipeline* const again = lookup(*regs);
    const LeftState left{cache};
    Vulkan::GraphicsPipeline* const third = lookup(*regs);
    printf("repeated same=%d built=%u state_same=%d\n",
           built != nullptr && again == built && third == built ? 1 : 0,
           cache.GetCounters().pipelines_built, LeftState{cache} == left ? 1 : 0);

    const AmdGpu::ComputeProgram record = gcn_fixture::Dispatch(guest->cs);
    cache.SetComputeProgram(&record);
    const bool compute = cache.GetComputePipeline() != nullptr;
    const bool moved = !(LeftState{cache} == left);
    Vulkan::GraphicsPipeline* const after_compute = lookup(*regs);
    printf("repeated after compute: compute=%d moved=%d same=%d state_same=%d\n", compute ? 1 : 0,
           moved ? 1 : 0, after_compute == built ? 1 : 0, LeftState{cache} == left ? 1 : 0);

    auto other = std::make_unique<AmdGpu::Regs>(*regs);
    const u32 ps_user = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    (*other)[ps_user + 9] = 0x5A5A5A5A; // a word the program does not read
    Vulkan::GraphicsPipeline* const other_pipeline = lookup(*other);
    const u32 other_word = cache.StageInfo(Shader::LogicalStage::Fragment)->user_data[9];
    Vulkan::GraphicsPipeline* const back = lookup(*regs);
    printf("repeated after other user data: other_same=%d other_word=%d same=%d state_same=%d\n",
           other_pipeline == built ? 1 : 0, other_word == 0x5A5A5A5A ? 1 : 0, back == built ? 1 : 0,
           LeftState{cache} == left ? 1 : 0);

    // Each write of a stage program's Info the repeated draw's answer rests
    // on, made between two lookups of the same file: the second lookup
    // leaves the Info holding the file's words at the program's address, in
    // its own buffers, as the whole lookup does.
    struct InfoWrite {
        const char* name;
        std::function<void(Vulkan::Program&)> write;
    };
    std::array<u32, 16> lent_words{};
    std::vector<u32> lent_flat;
    const InfoWrite info_writes[] = {
        {"refreshed with other words",
         [&](Vulkan::Program& p) {
             p.user_data[9] ^= 1;
             p.info.flattened_ud_buf[9] ^= 1;
             p.Wrote();
         }},
        {"code address", [&](Vulkan::Program& p) { p.info.pgm_base += 4; }},
        {"user data lent",
         [&](Vulkan::Program& p) {
             lent_words = p.user_data;
             lent_words[9] ^= 1;
             p.info.user_data = lent_words;
         }},
        {"flattened buffer lent",
         [&](Vulkan::Program& p) {
             lent_flat = p.info.flattened_ud_buf;
             lent_flat[9] ^= 1;
             p.info.flattened_ud_buf.swap(lent_flat);
         }},
    };
    u32 info_rows = 0;
    u32 info_total = 0;
    for (const auto& [lo, l_stage] :
         {std::pair{Reg::SpiShaderPgmLoPs, Shader::LogicalStage::Fragment},
          std::pair{Reg::SpiShaderPgmLoVs, Shader::LogicalStage::Vertex}}) {
        for (const InfoWrite& row : info_writes) {
            ++info_total;
            static_cast<void>(lookup(*regs)); // kept
            Vulkan::Program* const program = cache.FindProgram(cache.StageInfo(l_stage)->pgm_hash);
            row.write(*program);
            Vulkan::GraphicsPipeline* const next = lookup(*regs);
            const Shader::Info& info = program->info;
            const u32* const words = &regs->reg_array[lo + Reg::UserDataFromLo];
            const bool holds = next == built &&
                               info.pgm_base == Vulkan::ProgramAddress(*regs, lo) &&
                               info.user_data.data() == program->user_data.data() &&
                               std::equal(words, words + 16, program->user_data.begin()) &&
                               info.flattened_ud_buf.size() >= 16 &&
                               std::equal(words, words + 16, info.flattened_ud_buf.begin());
            if (holds) {
                ++info_rows;
            } else {
                fprintf(stderr, "info write \"%s\" of stage %u kept a stale Info\n", row.name,
                        static_cast<u32>(l_stage));
            }
        }
    }
    printf("repeated after info writes: rows=%u/%u state_same=%d\n", info_rows, info_total,
           LeftState{cache} == left ? 1 : 0);

    // The file written again with the words it holds (as a game sets its
    // state for every draw): answered by its words, leaving what the whole
    // lookup leaves. A word written away and back between two lookups: the
    // first of them is another answer, the second the kept one again.
    const u64 by_words = cache.GetCounters().repeated_by_words;
    regs->Set(ps_user + 9, std::as_const(*regs)[ps_user + 9]);
    regs->Set(Reg::CbBlend0Control, std::as_const(*regs)[Reg::CbBlend0Control]);
    Vulkan::GraphicsPipeline* const rewritten = lookup(*regs);
    const bool rewritten_state = LeftState{cache} == left;
    const u64 by_words_once = cache.GetCounters().repeated_by_words - by_words;
    const u32 target_mask = std::as_const(*regs)[Reg::CbTargetMask];
    regs->Set(Reg::CbTargetMask, 0x3);
    Vulkan::GraphicsPipeline* const masked = lookup(*regs);
    regs->Set(Reg::CbTargetMask, target_mask);
    Vulkan::GraphicsPipeline* const unmasked = lookup(*regs);
    printf("repeated rewritten with its words: same=%d by_words=%llu state_same=%d other=%d "
           "back=%d\n",
           rewritten == built ? 1 : 0, static_cast<unsigned long long>(by_words_once),
           rewritten_state ? 1 : 0, masked != nullptr && masked != built ? 1 : 0,
           unmasked == built && LeftState{cache} == left ? 1 : 0);

    Vulkan::GraphicsLookupScratch scratch;
    const Vulkan::GraphicsPipeline* const read_first = cache.LookupGraphics(*regs, scratch);
    const u64 clock = scratch.view_clock;
    const Vulkan::GraphicsPipeline* const read_again = cache.LookupGraphics(*regs, scratch);
    Vulkan::GraphicsLookupScratch fresh;
    static_cast<void>(cache.LookupGraphics(*regs, fresh));
    printf("repeated read-only same=%d scratch_same=%d clock_step=%llu\n",
           read_first == built && read_again == built ? 1 : 0, SameScratch(scratch, fresh) ? 1 : 0,
           static_cast<unsigned long long>(scratch.view_clock - clock));

    // The lean workers' kind: both stages captured, on a worker thread. The
    // repeat is kept; it and every lookup after a change of a captured
    // input write what a fresh scratch's whole lookup writes.
    {
        const size_t ps_slot = static_cast<size_t>(Shader::LogicalStage::Fragment);
        std::array<std::array<u32, 16>, 6> words{};
        const auto capture = [&](Vulkan::GraphicsLookupScratch& into) {
            into.has_capture = true;
            for (const auto& [lo, l_stage, hash] :
                 {std::tuple{Reg::SpiShaderPgmLoPs, Shader::LogicalStage::Fragment, u64{0x2222}},
                  std::tuple{Reg::SpiShaderPgmLoVs, Shader::LogicalStage::Vertex, u64{0x1111}}}) {
                const size_t i = static_cast<size_t>(l_stage);
                std::copy_n(&regs->reg_array[lo + Reg::UserDataFromLo], 16, words[i].begin());
                into.captures[i] = {words[i].data(), Vulkan::ProgramAddress(*regs, lo), 0, hash,
                                    true};
                const Shader::Info* info = cache.ProgramInfoFor(hash);
                into.captured_flat[i].assign(info->flattened_ud_buf.begin(),
                                             info->flattened_ud_buf.end());
            }
        };
        Vulkan::GraphicsLookupScratch captured;
        capture(captured);
        AmdGpu::t_lean_worker = true;
        const Vulkan::GraphicsPipeline* const c_first = cache.LookupGraphics(*regs, captured);
        const bool c_kept = captured.repeat.regs != nullptr && captured.repeat.captured;
        const Vulkan::GraphicsPipeline* const c_again = cache.LookupGraphics(*regs, captured);
        Vulkan::GraphicsLookupScratch c_whole;
        capture(c_whole);
        static_cast<void>(cache.LookupGraphics(*regs, c_whole));
        const bool c_same_scratch = SameScratch(captured, c_whole);
        // Each change is made to the kept scratch and to a fresh one (its
        // whole lookup), looked up twice, undone and looked up again: the
        // first three keep the pipeline, the others refuse the draw.
        struct Change {
            const char* name;
            std::function<void(Vulkan::GraphicsLookupScratch&)> apply;
        };
        const Change changes[] = {
            {"user data", [&](auto&) { words[ps_slot][9] ^= 0x5A5A; }},
            {"flattened word", [&](auto& s) { s.captured_flat[ps_slot][9] ^= 0x5A5A; }},
            {"program address", [&](auto& s) { s.captures[ps_slot].pgm_address += 0x100; }},
            {"hash", [&](auto& s) { s.captures[ps_slot].hash = 0x2224; }},
            {"unknown", [&](auto& s) { s.capture_unknown[ps_slot] = true; }},
            {"not captured", [&](auto& s) { s.captures[ps_slot].captured = false; }},
        };
        u32 alike = 0;
        for (const Change& change : changes) {
            bool same = true;
            for (int round = 0; round < 3; ++round) {
                capture(captured);
                captured.capture_unknown = {};
                if (round < 2) {
                    change.apply(captured);
                }
                const Vulkan::GraphicsPipeline* const got = cache.LookupGraphics(*regs, captured);
                Vulkan::GraphicsLookupScratch whole;
                capture(whole);
                if (round < 2) {
                    change.apply(whole);
                }
                const Vulkan::GraphicsPipeline* const expected = cache.LookupGraphics(*regs, whole);
                // A refused lookup leaves the stages it did not reach as
                // they were (a used scratch's differ from a fresh one's):
                // its reason is compared.
                same = same && got == expected && captured.reject_reason == whole.reject_reason &&
                       (got == nullptr || SameScratch(captured, whole));
            }
            if (same) {
                ++alike;
            } else {
                fprintf(stderr, "captured change differs: %s\n", change.name);
            }
        }
        AmdGpu::t_lean_worker = false;
        printf("repeated captured: same=%d kept=%d scratch_same=%d changes_alike=%u/%zu\n",
               c_first == built && c_again == built ? 1 : 0, c_kept ? 1 : 0, c_same_scratch ? 1 : 0,
               alike, std::size(changes));
    }

    // Another program at the pixel program's address: its record names
    // another hash.
    u32* const hash_lo = guest->arena.At<u32>(guest->ps.record + 16);
    *hash_lo = 0x2224;
    const Vulkan::GraphicsPipeline* const read_new = cache.LookupGraphics(*regs, scratch);
    const u8 read_new_reason = scratch.reject_reason;
    Vulkan::GraphicsPipeline* const exclusive_new = lookup(*regs);
    printf("repeated new program: read_only=%s reason=%u exclusive_new=%d program=%d built=%u\n",
           read_new != nullptr ? "set" : "null", read_new_reason,
           exclusive_new != nullptr && exclusive_new != built ? 1 : 0,
           cache.FindProgram(0x2224) != nullptr ? 1 : 0, cache.GetCounters().pipelines_built);

    Vulkan::GraphicsPipeline* const kept = lookup(*regs);
    (*regs)[Reg::CbBlend0Control] = 0x40000101;
    Vulkan::GraphicsPipeline* const blended = lookup(*regs);
    const Vulkan::GraphicsPipeline* const read_blended = cache.LookupGraphics(*regs, scratch);
    printf("repeated register write: kept=%d other=%d read_only_same=%d\n",
           kept == exclusive_new ? 1 : 0, blended != nullptr && blended != kept ? 1 : 0,
           read_blended == blended ? 1 : 0);

    // The record gone: each lookup reports its miss once. (The program
    // placed last, so that no other record follows it in the window the
    // search covers.)
    const auto ps_words = gcn_fixture::Assemble(gcn_fixture::kPlainPixelText);
    const gcn_fixture::GuestProgram last =
        gcn_fixture::PlaceProgram(guest->arena, ps_words.words, 0x2225);
    (*regs)[Reg::SpiShaderPgmLoPs] = static_cast<u32>(last.address >> 8);
    (*regs)[Reg::SpiShaderPgmLoPs + Reg::PgmHiFromLo] = static_cast<u32>(last.address >> 40);
    static_cast<void>(lookup(*regs));
    static_cast<void>(lookup(*regs));
    static_cast<void>(cache.LookupGraphics(*regs, scratch));
    static_cast<void>(cache.LookupGraphics(*regs, scratch));
    std::fflush(stdout);
    guest->arena.At<u8>(last.record)[0] = 'X';
    fprintf(stderr, "-- record gone --\n");
    std::fflush(stderr);
    Vulkan::GraphicsPipeline* const lost = lookup(*regs);
    const Vulkan::GraphicsPipeline* const read_lost = cache.LookupGraphics(*regs, scratch);
    printf("repeated lost record: exclusive=%s read_only=%s reason=%u\n",
           lost != nullptr ? "set" : "null", read_lost != nullptr ? "set" : "null",
           scratch.reject_reason);
    scheduler.Finish();
    return 0;
}

// Stores through the process-wide persistence and keeps what it was given.
class StoredAndKept : public Vulkan::PipelinePersistence {
public:
    void RegisterShaderMeta(const Shader::Info& info, const Shader::StageSpecialization& spec,
                            u64 hash, size_t permutation, bool guess) override {
        Vulkan::ProcessPersistence().RegisterShaderMeta(info, spec, hash, permutation, guess);
    }
    void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, size_t permutation) override {
        Vulkan::ProcessPersistence().RegisterShaderBinary(spirv, hash, permutation);
        modules[hash].assign(spirv.begin(), spirv.end());
    }
    void RegisterPipelineData(const Vulkan::GraphicsPipelineKey& key, u64 hash,
                              const Vulkan::GraphicsSerializationSupport& support) override {
        Vulkan::ProcessPersistence().RegisterPipelineData(key, hash, support);
        graphics[hash] = Vulkan::GraphicsPipelineBlob(key, support);
    }
    void RegisterPipelineData(Vulkan::ComputePipelineKey key,
                              const Vulkan::ComputeSerializationSupport& support) override {
        Vulkan::ProcessPersistence().RegisterPipelineData(key, support);
        compute[key] = Vulkan::ComputePipelineBlob(key, support);
    }
    std::map<u64, std::vector<u32>> modules;
    std::map<u64, std::vector<u8>> graphics;
    std::map<u64, std::vector<u8>> compute;
};

// With the store open, a graphics and a compute lookup compile through the
// cache; after Close every meta, SPIR-V and pipeline blob reads back equal
// to what the cache holds.
int Store(const Vulkan::Instance& instance) {
    const auto guest = PlaceGuestPrograms();
    if (!guest->ok) {
        return 3;
    }
    auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->filled = true;
    elf->serial = "PROBE0001";
    Storage::DataBase& db = *Common::Singleton<Storage::DataBase>::Instance();
    db.Open(false);
    Vulkan::Scheduler scheduler{instance, true};
    StoredAndKept kept;
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{}, &kept};
    auto regs = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    Vulkan::GraphicsPipeline* graphics{};
    {
        const auto lock = cache.LockExclusiveServicing();
        graphics = cache.GraphicsLookupLocked(*regs);
    }
    const AmdGpu::ComputeProgram record = gcn_fixture::Dispatch(guest->cs);
    cache.SetComputeProgram(&record);
    Vulkan::ComputePipeline* const compute = cache.GetComputePipeline();
    if (graphics == nullptr || compute == nullptr) {
        printf("store: no pipeline\n");
        return 1;
    }
    if (compute->HasDeferred()) {
        compute->WaitDeferred();
    }
    db.Close();
    db.Open(false);

    int metas = 0;
    int metas_equal = 0;
    db.ForEachBlob(Storage::BlobType::Meta, [&](std::vector<u8>&& bytes) {
        ++metas;
        Serialization::Archive ar{std::move(bytes)};
        Shader::Info info;
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        Shader::StageSpecialization spec;
        u64 permutation = 0;
        try {
            if (!Vulkan::LoadShaderMeta(ar, info, fetch, spec, permutation, nullptr)) {
                return;
            }
        } catch (const Serialization::CorruptedEntry&) {
            return;
        }
        const Vulkan::Program* program = cache.FindProgram(info.pgm_hash);
        if (program == nullptr || permutation >= program->modules.size()) {
            return;
        }
        const Shader::StageSpecialization& held = program->modules[permutation].spec;
        Serialization::Archive a, b;
        spec.Serialize(a);
        held.Serialize(b);
        const bool same_info =
            std::memcmp(info.PersistedBytes().data(), program->info.PersistedBytes().data(),
                        Shader::InfoPersistedSize) == 0 &&
            info.flattened_ud_buf == program->info.flattened_ud_buf;
        metas_equal += same_info && a.Container() == b.Container() ? 1 : 0;
    });
    int spirv_equal = 0;
    for (const auto& [hash, words] : kept.modules) {
        std::vector<u32> stored;
        db.Load(Storage::BlobType::Spv, Vulkan::ShaderBinaryName(hash, 0), stored);
        spirv_equal += stored == words && !words.empty() ? 1 : 0;
    }
    int keys_equal = 0;
    for (const auto& [hash, blob] : kept.graphics) {
        std::vector<u8> stored;
        db.Load(Storage::BlobType::Key, Vulkan::GraphicsPipelineName(hash), stored);
        Serialization::Archive ar{stored};
        const u32 version = ar.Read<u32>();
        const u32 kind = ar.Read<u32>();
        Vulkan::GraphicsPipelineKey key{};
        Serialization::Deserialize(ar, key);
        Vulkan::GraphicsSerializationSupport support;
        support.Deserialize(ar);
        keys_equal += stored == blob && version == 4 && kind == 0 &&
                              Vulkan::GraphicsKeyHash(key) == hash &&
                              Vulkan::GraphicsPipelineBlob(key, support) == blob
                          ? 1
                          : 0;
    }
    for (const auto& [key, blob] : kept.compute) {
        std::vector<u8> stored;
        db.Load(Storage::BlobType::Key, Vulkan::ComputePipelineName(key), stored);
        keys_equal += stored == blob ? 1 : 0;
    }
    printf("store metas=%d equal=%d spirv=%zu equal=%d keys=%zu equal=%d\n", metas, metas_equal,
           kept.modules.size(), spirv_equal, kept.graphics.size() + kept.compute.size(),
           keys_equal);
    db.Close();
    return 0;
}

// Prepared pipelines (with prepared programs): the first lookup builds the
// pipeline, the second fills the programs' memos and seeds an entry, later
// ones are answered by the entry (in verify mode the normal path runs too
// and must agree). A module replacement makes the entry stale; a draw with
// a geometry stage has no prepared state.
int Prepared(const Vulkan::Instance& instance, bool verify) {
    const auto guest = PlaceGuestPrograms();
    if (!guest->ok) {
        return 3;
    }
    Vulkan::Scheduler scheduler{instance, true};
    Caught caught;
    Vulkan::ProgramCacheOptions options{};
    options.prepared_programs = true;
    options.pipelines.enabled = true;
    options.pipelines.verify = verify;
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, options, &caught};
    auto regs = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    const auto lookup = [&](const AmdGpu::Regs& r) {
        const auto lock = cache.LockExclusiveServicing();
        return cache.GraphicsLookupLocked(r);
    };
    Vulkan::GraphicsPipeline* const built = lookup(*regs);
    bool same = built != nullptr;
    for (int i = 0; i < 3; ++i) {
        same = same && lookup(*regs) == built;
    }
    const Vulkan::PreparedPipelineStats& s = Vulkan::PreparedStats();
    printf("prepared same=%d seeds=%llu hits=%llu verified=%llu seed_rejects=%llu entries=%zu\n",
           same ? 1 : 0, static_cast<unsigned long long>(s.seeds),
           static_cast<unsigned long long>(s.hits), static_cast<unsigned long long>(s.verified),
           static_cast<unsigned long long>(s.seed_rejects), cache.PreparedTable().Size());

    const vk::ShaderModule ps_module = cache.FindProgram(0x2222)->modules[0].module;
    static_cast<void>(cache.ReplaceShader(ps_module, caught.modules[0x2222]));
    Vulkan::GraphicsPipeline* const rebuilt = lookup(*regs);
    printf("prepared stale=%llu rebuilt=%d\n", static_cast<unsigned long long>(s.stale),
           rebuilt != nullptr && rebuilt->Handle() ? 1 : 0);

    (*regs)[AmdGpu::Reg::VgtShaderStagesEn] = 0xB0;
    const u64 ineligible = s.ineligible;
    static_cast<void>(lookup(*regs));
    printf("prepared geometry_ineligible=%llu\n",
           static_cast<unsigned long long>(s.ineligible - ineligible));
    return 0;
}

// A kept program answer meets a prepared-pipeline hit of another draw: one
// register file's key passes (the normal path a prepared miss takes) until
// both stages are answered by their kept answers; then a draw of another
// file, with a pixel program of its own and other pixel inputs, hit by its
// prepared entry, which fills both runtime slots from the entry and moves
// no program's Info. The first file's next key passes are not answered by
// the kept answers, and every pass leaves the key and both runtime slots
// as the same calls leave them on a cache without memos.
int PreparedKept(const Vulkan::Instance& instance) {
    const auto guest = PlaceGuestPrograms();
    const auto other_pixel = gcn_fixture::Assemble(gcn_fixture::kPlainPixelText);
    if (!guest->ok || !other_pixel.ok()) {
        return 3;
    }
    const gcn_fixture::GuestProgram other_ps =
        gcn_fixture::PlaceProgram(guest->arena, other_pixel.words, 0x2223);
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::ProgramCacheOptions options{};
    options.prepared_programs = true;
    options.pipelines.enabled = true;
    Vulkan::PipelineCache kept{instance, scheduler, nullptr, options};
    Vulkan::PipelineCache plain{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{}};
    const auto first = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    const auto other = gcn_fixture::VertexPixelDraw(guest->vs, other_ps);
    (*other)[AmdGpu::Reg::SpiPsInputEna] ^= 2;
    int differ = 0;
    const auto same_state = [&] {
        bool same = std::memcmp(&kept.GraphicsKey(), &plain.GraphicsKey(),
                                sizeof(Vulkan::GraphicsPipelineKey)) == 0;
        for (const auto l_stage : {Shader::LogicalStage::Fragment, Shader::LogicalStage::Vertex}) {
            same = same &&
                   std::memcmp(&kept.StageRuntimeInfo(l_stage), &plain.StageRuntimeInfo(l_stage),
                               sizeof(Shader::RuntimeInfo)) == 0;
        }
        differ += same ? 0 : 1;
    };
    const auto draw = [&](const AmdGpu::Regs& regs) {
        Vulkan::GraphicsPipeline* got{};
        Vulkan::GraphicsPipeline* expected{};
        {
            const auto lock = kept.LockExclusiveServicing();
            got = kept.GraphicsLookupLocked(regs);
        }
        {
            const auto lock = plain.LockExclusiveServicing();
            expected = plain.GraphicsLookupLocked(regs);
        }
        same_state();
        return got != nullptr && expected != nullptr &&
               std::memcmp(&got->Key(), &expected->Key(), sizeof(Vulkan::GraphicsPipelineKey)) == 0;
    };
    const auto passes = [&](const AmdGpu::Regs& regs) {
        bool built = false;
        {
            const auto lock = kept.LockExclusiveServicing();
            built = kept.RefreshGraphicsKey(regs);
        }
        {
            const auto lock = plain.LockExclusiveServicing();
            built = plain.RefreshGraphicsKey(regs) && built;
        }
        same_state();
        return built;
    };
    const auto answers = [&] { return kept.StageInputs().register_answers; };
    const Vulkan::PreparedPipelineStats& s = Vulkan::PreparedStats();
    // Built, seeded, hit.
    bool built = draw(*other) && draw(*other) && draw(*other);
    const u64 hits = s.hits;
    // Compiled, memos filled, lookups kept, answers kept and served.
    for (int i = 0; i < 5; ++i) {
        built = passes(*first) && built;
    }
    const u64 answered = answers();
    const u64 moves = Shader::g_info_moves.load();
    built = draw(*other) && built;
    const bool moved = Shader::g_info_moves.load() != moves;
    const u64 before = answers();
    built = passes(*first) && built;
    const u64 after_hit = answers() - before;
    for (int i = 0; i < 3; ++i) {
        built = passes(*first) && built;
    }
    printf("prepared kept built=%d answered=%llu hit=%llu moved=%d after_hit=%llu again=%llu "
           "differ=%d\n",
           built ? 1 : 0, static_cast<unsigned long long>(answered),
           static_cast<unsigned long long>(s.hits - hits), moved ? 1 : 0,
           static_cast<unsigned long long>(after_hit),
           static_cast<unsigned long long>(answers() - before - after_hit), differ);
    return 0;
}

// Draws of two new keys and one depth-clearing draw; the first two are
// skipped (and counted) until their pipelines are published. Once the
// compiler threads are idle the same draws are made again: each is drawn
// (how many were skipped before depends on the threads' speed).
int Async(const Vulkan::Instance& instance) {
    const auto guest = PlaceGuestPrograms();
    if (!guest->ok) {
        return 3;
    }
    using AmdGpu::PrimitiveType;
    namespace Reg = AmdGpu::Reg;
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{}};
    auto list = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    auto strip = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    (*strip)[Reg::VgtPrimitiveType] = static_cast<u32>(PrimitiveType::TriangleStrip);
    auto clear = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    (*clear)[Reg::VgtPrimitiveType] = static_cast<u32>(PrimitiveType::LineList);
    (*clear)[AmdGpu::kContextRegBase] = 1; // DB_RENDER_CONTROL: depth clear
    const auto lookup = [&](const AmdGpu::Regs& regs) {
        const auto lock = cache.LockExclusiveServicing();
        return cache.GraphicsLookupLocked(regs);
    };
    const std::array<const AmdGpu::Regs*, 4> draws = {list.get(), list.get(), strip.get(),
                                                      list.get()};
    u32 skipped = 0;
    for (const AmdGpu::Regs* regs : draws) {
        skipped += lookup(*regs) == nullptr ? 1 : 0;
    }
    const bool clear_at_once = lookup(*clear) != nullptr;
    cache.WaitAsyncIdle();
    Vulkan::GraphicsPipeline* const a = lookup(*list);
    Vulkan::GraphicsPipeline* const b = lookup(*strip);
    const bool published = a != nullptr && b != nullptr && a != b && a->Handle() && b->Handle() &&
                           a->Key() != b->Key();
    u32 drawn_later = 0;
    for (const AmdGpu::Regs* regs : draws) {
        drawn_later += lookup(*regs) != nullptr ? 1 : 0;
    }
    printf("async skipped=%u clear_at_once=%d published=%d pending_draws=%llu pending=%u "
           "built=%u drawn_later=%u\n",
           skipped, clear_at_once ? 1 : 0, published ? 1 : 0,
           static_cast<unsigned long long>(cache.GetCounters().pending_draws),
           cache.GetCounters().pending_pipelines, cache.GetCounters().pipelines_built, drawn_later);
    // Two more new keys, left queued or compiling when the cache goes. The
    // first may finish in time to be published by the second's lookup, so
    // the log's lines from here on are marked apart.
    std::fprintf(stderr, "%s\n", vk_probe::kAsyncTeardownMark);
    for (const auto type : {PrimitiveType::LineStrip, PrimitiveType::RectList}) {
        (*list)[Reg::VgtPrimitiveType] = static_cast<u32>(type);
        lookup(*list);
    }
    return 0;
}

// The threads of this process whose name begins with `prefix` (names are
// cut to 15 characters).
u32 ThreadsNamed(const std::string& prefix) {
    u32 count = 0;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream file{task.path() / "comm"};
        std::string name;
        std::getline(file, name);
        count += name.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

// A deferred compute job that takes `kSlowCreateMs` in its creation, then
// succeeds (no driver call): the compile pool's worker is inside it while
// the compiler threads are stopped.
constexpr int kSlowCreateMs = 300;
vk::Result SlowCreate(Vulkan::DeferredPipeline&, vk::Pipeline& out) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlowCreateMs));
    out = vk::Pipeline{reinterpret_cast<VkPipeline>(uintptr_t{0x1000})};
    return vk::Result::eSuccess;
}

// The process's end with compiles in flight: two new graphics keys queued
// or compiling on the asynchronous pipelines' threads and two deferred
// compute jobs on the compile pool's workers (one in hand, one queued),
// then StopCompileThreads. When it returns none of those threads is left;
// the compute jobs are built (by the worker, or by the thread that waits
// for the one dropped from the queue), and a new graphics key looked up
// afterwards is built in its lookup, starting no thread.
int AsyncStop(const Vulkan::Instance& instance) {
    const auto guest = PlaceGuestPrograms();
    if (!guest->ok) {
        return 3;
    }
    using AmdGpu::PrimitiveType;
    namespace Reg = AmdGpu::Reg;
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{}};
    auto draw = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    const auto lookup = [&](PrimitiveType type) {
        (*draw)[Reg::VgtPrimitiveType] = static_cast<u32>(type);
        const auto lock = cache.LockExclusiveServicing();
        return cache.GraphicsLookupLocked(*draw);
    };
    u32 skipped = 0;
    for (const auto type : {PrimitiveType::TriangleList, PrimitiveType::TriangleStrip}) {
        skipped += lookup(type) == nullptr ? 1 : 0;
    }
    std::array<Vulkan::DeferredPipeline, 2> jobs;
    std::array<vk::Pipeline, 2> handles{};
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].create = &SlowCreate;
        jobs[i].target = &handles[i];
        jobs[i].name = fmt::format("async-stop compute {}", i);
        Vulkan::CompilePool& pool = Vulkan::PipelineCompilePool::Get();
        pool.Push(jobs[i], 1);
    }
    // The pool's worker has taken the first job (or finished it).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{300};
    while (jobs[0].state.load() == Vulkan::DeferredPipeline::Queued &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const u32 before = ThreadsNamed("orvane:Pipeline");
    cache.StopCompileThreads();
    const u32 after = ThreadsNamed("orvane:Pipeline");
    u32 built = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].Wait();
        built += handles[i] ? 1 : 0;
    }
    cache.WaitAsyncIdle();
    const bool later = lookup(PrimitiveType::LineList) != nullptr;
    printf("async stop skipped=%u threads_before=%u threads_after=%u compute_built=%u "
           "later_built=%d threads_later=%u\n",
           skipped, before, after, built, later ? 1 : 0, ThreadsNamed("orvane:Pipeline"));
    return 0;
}

// The process's end as the graphics library's shut-down leaves it: seven
// new graphics keys queued on the asynchronous pipelines' threads, the
// compiler threads stopped, then exit with the cache and the device alive
// (as the presenter's are): the exit handlers (the validation layer's
// among them) meet no compiler thread. With "running" the threads are not
// stopped first, the order before the shut-down stopped them: a thread
// still naming its pipeline inside the layer while exit tears the layer
// down faults there (SetObjectName, SIGSEGV): 4 runs of 36 on lavapipe.
int AsyncExit(const Vulkan::Instance& instance, bool stop) {
    const auto guest = PlaceGuestPrograms();
    if (!guest->ok) {
        return 3;
    }
    using AmdGpu::PrimitiveType;
    namespace Reg = AmdGpu::Reg;
    // Never destroyed: exit leaves them as it leaves the presenter's.
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::PipelineCache cache{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{}};
    auto draw = gcn_fixture::VertexPixelDraw(guest->vs, guest->ps);
    u32 queued = 0;
    for (const auto type :
         {PrimitiveType::TriangleList, PrimitiveType::TriangleStrip, PrimitiveType::LineList,
          PrimitiveType::LineStrip, PrimitiveType::RectList, PrimitiveType::TriangleFan,
          PrimitiveType::QuadList}) {
        (*draw)[Reg::VgtPrimitiveType] = static_cast<u32>(type);
        const auto lock = cache.LockExclusiveServicing();
        queued += cache.GraphicsLookupLocked(*draw) == nullptr ? 1 : 0;
    }
    if (stop) {
        cache.StopCompileThreads();
    }
    printf("async exit queued=%u threads=%u\n", queued, ThreadsNamed("orvane:Pipeline"));
    std::fflush(stdout);
    std::exit(0);
}

// The profile's device-derived fields and the same facts asked of the
// physical device directly.
int Profile(const Vulkan::Instance& instance) {
    const Shader::Profile profile = Vulkan::MakeShaderProfile(instance);
    vk::PhysicalDeviceDriverProperties driver;
    vk::PhysicalDeviceSubgroupProperties subgroup;
    subgroup.pNext = &driver;
    vk::PhysicalDeviceProperties2 properties;
    properties.pNext = &subgroup;
    instance.GetPhysicalDevice().getProperties2(&properties);
    printf("profile subgroup_size=%u needs_lds_barriers=%d max_shared=%u\n", profile.subgroup_size,
           profile.needs_lds_barriers ? 1 : 0, profile.max_shared_memory_size);
    printf("device subgroup_size=%u driver=%u max_shared=%u\n", subgroup.subgroupSize,
           static_cast<u32>(driver.driverID),
           properties.properties.limits.maxComputeSharedMemorySize);
    return 0;
}

// Three programs of one binding shape (two buffers, indexed): the first
// compiled through a live dispatch with the store open, the other two
// precompiled from a dump folder on its context by the next cache's warm-up
// (beside the stored pipeline it preloads). A live dispatch of the
// second with that context finds its pipeline built; one of the third
// with another record stride misses and retires it: the boot after leaves
// its guess out.
constexpr const char* kPrecompileCopy = R"(
    buffer_load_dword v1, v0, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    buffer_store_dword v1, v0, s[4:7], 0 idxen
    s_endpgm
)";
constexpr const char* kPrecompileAdd = R"(
    buffer_load_dword v1, v0, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    v_add_f32 v1, 1.0, v1
    buffer_store_dword v1, v0, s[4:7], 0 idxen
    s_endpgm
)";
constexpr const char* kPrecompileMul = R"(
    buffer_load_dword v1, v0, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    v_mul_f32 v1, 2.0, v1
    buffer_store_dword v1, v0, s[4:7], 0 idxen
    s_endpgm
)";

int Precompile(const Vulkan::Instance& instance) {
    const auto copy = gcn_fixture::Assemble(kPrecompileCopy);
    const auto add = gcn_fixture::Assemble(kPrecompileAdd);
    const auto mul = gcn_fixture::Assemble(kPrecompileMul);
    if (!copy.ok() || !add.ok() || !mul.ok()) {
        printf("assembler unavailable: %s%s%s\n", copy.error.c_str(), add.error.c_str(),
               mul.error.c_str());
        return 3;
    }
    char pattern[] = "/tmp/tovi_precompile_probe_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "cache");
    std::filesystem::create_directories(root / "dump");
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
    auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
    elf->filled = true;
    elf->serial = "PROBE0089";
    Storage::DataBase& db = *Common::Singleton<Storage::DataBase>::Instance();
    db.Open(false);

    gcn_fixture::GuestArena arena;
    const auto copy_cs = gcn_fixture::PlaceProgram(arena, copy.words, 0x7001);
    const auto add_cs = gcn_fixture::PlaceProgram(arena, add.words, 0x7002);
    const auto mul_cs = gcn_fixture::PlaceProgram(arena, mul.words, 0x7003);
    const std::vector<u32> zeros(256, 0);
    const u64 in = arena.Place(zeros);
    const u64 out = arena.Place(zeros);
    const auto user_data = [&](u32 stride) {
        const u32 format = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4u << 12 | 4u << 15;
        return std::vector<u32>{
            static_cast<u32>(in),  static_cast<u32>(in >> 32) | stride << 16, 64, format,
            static_cast<u32>(out), static_cast<u32>(out >> 32) | 4u << 16,    64, format};
    };
    Vulkan::Scheduler scheduler{instance, true};
    const auto drain = [](Vulkan::ComputePipeline* pipeline) {
        if (pipeline != nullptr && pipeline->HasDeferred()) {
            pipeline->WaitDeferred();
        }
    };
    {
        Vulkan::PipelineCache live{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{},
                                   &Vulkan::ProcessPersistence()};
        const auto record = gcn_fixture::Dispatch(copy_cs, user_data(4));
        live.SetComputeProgram(&record);
        drain(live.GetComputePipeline());
    }
    db.Flush();

    std::string manifest = "shader_hash,stage,code_length\n";
    for (const auto& [hash, words] : {std::pair{0x7001, &copy.words}, std::pair{0x7002, &add.words},
                                      std::pair{0x7003, &mul.words}}) {
        manifest += fmt::format("{:016x},cs,{}\n", hash, words->size() * 4);
        std::ofstream bin(root / "dump" / fmt::format("{:016x}.bin", hash), std::ios::binary);
        bin.write(reinterpret_cast<const char*>(words->data()),
                  static_cast<std::streamsize>(words->size() * 4));
    }
    std::ofstream(root / "dump" / "manifest.csv") << manifest;
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", (root / "dump").c_str(), 1);
    setenv("ORVANE_PRECOMPILE_WAIT", "1", 1);

    int status = 0;
    {
        // The warm-up, run while the cache is built, ends with the precompile.
        Vulkan::PipelineCache cache{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{},
                                    &Vulkan::ProcessPersistence()};
        const Vulkan::PrecompileReport& r = Vulkan::LastPrecompileReport();
        const size_t pipelines = cache.ComputePipelineCount();
        const u32 built = cache.GetCounters().pipelines_built;

        const auto hit_record = gcn_fixture::Dispatch(add_cs, user_data(4));
        cache.SetComputeProgram(&hit_record);
        Vulkan::ComputePipeline* const hit = cache.GetComputePipeline();
        drain(hit);
        const Vulkan::Program* add_program = cache.FindProgram(0x7002);
        const bool reused = hit != nullptr && hit->Handle() &&
                            cache.GetCounters().pipelines_built == built &&
                            add_program != nullptr && add_program->modules.size() == 1;

        const auto miss_record = gcn_fixture::Dispatch(mul_cs, user_data(8));
        cache.SetComputeProgram(&miss_record);
        Vulkan::ComputePipeline* const miss = cache.GetComputePipeline();
        drain(miss);
        db.Flush();
        const bool retired =
            cache.IsRetired(0x7003) &&
            Vulkan::ReadPrecompileHashes("precompile-retired.txt").contains(0x7003);
        int guessed_metas = 0;
        for (const u64 hash : {0x7002, 0x7003}) {
            std::vector<u8> meta;
            db.Load(Storage::BlobType::Meta, Vulkan::ShaderMetaName(Vulkan::StageKey(hash, 0)),
                    meta);
            guessed_metas += meta.size() >= 4 && meta[0] == 4 && meta[3] == 0x80 ? 1 : 0;
        }
        printf("precompile listed=%u programs=%u permutations=%u pipelines=%zu guessed_metas=%d\n",
               r.listed, r.programs, r.permutations, pipelines, guessed_metas);
        printf("precompile live hit_reused=%d miss_retired=%d miss_pipeline=%d\n", reused ? 1 : 0,
               retired ? 1 : 0, miss != nullptr && miss->Handle() ? 1 : 0);
        status = hit != nullptr ? 0 : 1;
    }
    {
        // The next boot: the retired program's guessed permutation is not
        // preloaded; the one it met in play is.
        Vulkan::PipelineCache next{instance, scheduler, nullptr, Vulkan::ProgramCacheOptions{},
                                   &Vulkan::ProcessPersistence()};
        const Vulkan::Program* program = next.FindProgram(0x7003);
        int guessed = 0;
        int live = 0;
        if (program != nullptr) {
            for (const Vulkan::Program::Module& module : program->modules) {
                if (!module.module || module.spec.buffer_entries.empty()) {
                    continue;
                }
                const u32 stride = module.spec.buffer_entries[0].bits & 0x3FFF;
                guessed += stride == 4 ? 1 : 0;
                live += stride == 8 ? 1 : 0;
            }
        }
        printf("precompile next boot retired_guess_loaded=%d live_loaded=%d\n", guessed, live);
    }
    db.Close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
} // namespace

TOVI_PROBE_MAIN(vk_pipeline_probe) {
    vk_probe::ProbeMain(
        argc, argv, "Tovi pipeline probe",
        [&](const Vulkan::Instance& instance, const std::string& mode) {
            if (mode == "graphics") {
                return Graphics(instance);
            } else if (mode == "sort" && argc > 2) {
                return Sort(instance, static_cast<u32>(std::stoul(argv[2])));
            } else if (mode == "wide-guard") {
                return WideGuard(instance);
            } else if (mode == "gpu-direct") {
                return GpuDirect(instance);
            } else if (mode == "async") {
                return Async(instance);
            } else if (mode == "async-stop") {
                return AsyncStop(instance);
            } else if (mode == "async-exit") {
                return AsyncExit(instance, argc <= 2 || std::string{argv[2]} != "running");
            } else if (mode == "prepared") {
                return Prepared(instance, argc > 2 && std::string{argv[2]} == "verify");
            } else if (mode == "prepared-kept") {
                return PreparedKept(instance);
            } else if (mode == "lookup") {
                return Lookup(instance);
            } else if (mode == "repeated") {
                return Repeated(instance);
            } else if (mode == "store") {
                return Store(instance);
            } else if (mode == "precompile") {
                return Precompile(instance);
            } else if (mode == "profile") {
                return Profile(instance);
            } else if (mode == "compute" && argc > 2) {
                return Compute(instance, static_cast<u32>(std::stoul(argv[2])));
            }
            return 2;
        });
}

} // namespace vk_pipeline_probe
