// Drives the rasterizer's resource binding on the renderer's device (window
// instance, the validation layer on) with the buffer and texture caches over
// guest memory held by the test runtime, and reports on standard output; run
// under Xvfb by vk_binding_test.
//   vk_binding_probe buffers <alignment>  three guest buffers read at
//                                         unaligned offsets by a compute
//                                         shader through the bound
//                                         descriptors and push offsets
//   vk_binding_probe range-limit          a 16 KiB guest buffer bound under
//                                         a 4 KiB storage-buffer range limit
//                                         and read by a compute shader
//   vk_binding_probe specials             the special buffers
//   vk_binding_probe textures             numbering, per-level views and a
//                                         nearest lookup through a sampler
//   vk_binding_probe stencil <next|submit>  a stencil written through its
//                                         scratch image, back home
//   vk_binding_probe trace                20 draws of a traced shader with
//                                         four images (ORVANE_TRACE_SHADER)
//   vk_binding_probe render               rendering begin: extents, fast
//                                         clears, equal builds, refused
//                                         targets, attachment-less draws
//   vk_binding_probe links                stencil planes linked to their depth
//                                         image by the depth-target lookup
//   vk_binding_probe water                the water-reflection scaling over
//                                         four passes
//   vk_binding_probe water-periodic       the periodic WaterScale line at
//                                         16,384 scaled passes
//   vk_binding_probe movie                the movie quad's clear, as a table
//   vk_binding_probe neoid <sample locs>  a two-sample ID buffer read by a
//                                         shader, derived from depth
//   vk_binding_probe neoid-pass <sample locs>  the derivation's compute pass
//                                         over per-sample depths, against a
//                                         reference
//   vk_binding_probe measures             the bind probe, the draw-cost sums
//                                         and the async-compute censuses
//   vk_binding_probe lookup-repeat        a draw's stage bound again after
//                                         each change its kept lookups key on,
//                                         against a binder without them
//   vk_binding_probe hostile <case>       one stage bound with a T# or S#
//                                         whose fields lie at their extremes
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shim/window.h"
#include "tests/video_core/renderer_vulkan/binding/binding_rig.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_cost.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_neo_id.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "support/probe_main.h"

namespace vk_binding_probe {

namespace {

using namespace cache_rig;
using namespace binding_rig;

// A compute pipeline over push descriptors: `bindings` then the 120 bytes of
// push data.
struct Kernel {
    // Each object feeds the next: the set layout goes into the pipeline layout, and that with the
    // compiled module into the pipeline. The push-descriptor flag lets Dispatch hand its writes
    // straight to the command buffer, without a descriptor pool. The push range covers a whole
    // PushData, which also leaves room for a shader that pushes less, such as the three words of
    // the sample reader.
    Kernel(const Vulkan::Instance& instance, const std::string& source,
           std::span<const vk::DescriptorSetLayoutBinding> bindings)
        : device{instance.GetDevice()} {
        set_layout = device
                         .createDescriptorSetLayout(
                             {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                              static_cast<u32>(bindings.size()), bindings.data()})
                         .value;
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0,
                                          sizeof(Vulkan::PushData)};
        layout = device.createPipelineLayout({{}, set_layout, range}).value;
        module = Vulkan::Compile(source, vk::ShaderStageFlagBits::eCompute, device);
        pipeline =
            device
                .createComputePipeline(
                    {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout})
                .value;
    }
    // The destructor does not wait for the GPU. The caller must have waited for the recorded
    // dispatches first, through Fixture::Wait or ReadBack, since the kernel is declared after the
    // fixture and is destroyed before the fixture's own Finish.
    ~Kernel() {
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }
    // Records the binder's barriers and writes (plus `extra`), the push data
    // and one group.
    void Dispatch(Fixture& f, const Vulkan::PushData& push,
                  std::vector<vk::WriteDescriptorSet> extra = {}) {
        // Writes and barriers are copied so that the recorded function does not depend on the
        // binder's vectors. The copies are shallow: buffer and image infos are still reached
        // through pointers, so these, and those behind `extra`, must live until the commands have
        // been recorded.
        std::vector<vk::WriteDescriptorSet> writes = f.binder.descriptor_writes;
        writes.insert(writes.end(), extra.begin(), extra.end());
        const auto barriers = f.binder.buffer_barriers;
        // Vulkan does not allow a dispatch inside a rendering scope, so one left open by earlier
        // work is closed first.
        f.scheduler.EndRendering();
        f.scheduler.Record([this, writes, barriers, push](vk::CommandBuffer cmdbuf) {
            if (!barriers.empty()) {
                cmdbuf.pipelineBarrier2(vk::DependencyInfo{
                    {}, 0, nullptr, static_cast<u32>(barriers.size()), barriers.data()});
            }
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(push), &push);
            // A single group is enough: the sum shader has 16 invocations for its 16 words, and
            // the sampling shader has 4x4 for its 16 output pixels.
            cmdbuf.dispatch(1, 1, 1);
            const vk::MemoryBarrier2 after{
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, after});
        });
    }

    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::ShaderModule module;
    vk::Pipeline pipeline;
};

// The layout bindings the pipelines build for `info` from `first`, against
// the binder's writes: binding, type and count of each.
bool SameNumbering(const Shader::Info& info, u32 first,
                   std::span<const vk::WriteDescriptorSet> writes) {
    // The counts and the running index are filled by the collection and dropped here; only the
    // finished layout is compared with the writes.
    Vulkan::DescriptorBindings layout;
    std::vector<u32> counts;
    size_t index = 0;
    Vulkan::CollectStageBindings(info, vk::ShaderStageFlagBits::eCompute, first, counts, index,
                                 false, layout);
    // Comparing the sizes first also keeps writes[i] below within bounds.
    if (layout.size() != writes.size()) {
        return false;
    }
    for (size_t i = 0; i < layout.size(); ++i) {
        if (layout[i].binding != writes[i].dstBinding ||
            layout[i].descriptorType != writes[i].descriptorType ||
            layout[i].descriptorCount != writes[i].descriptorCount) {
            return false;
        }
    }
    return true;
}

// The push data packs one byte of offset for each buffer slot, four to a word: slot 3 sits in bits
// 24 to 31 of offsets[0]. The offsets count bytes, hence the division by 4; an adjustment of 56
// moves the index on by 14 words. Without it the shader would read from the rounded-down start of
// the descriptor.
constexpr const char* kSumShader = R"(#version 460
layout(local_size_x = 16) in;
layout(std430, binding = 0) readonly buffer A { uint a[]; };
layout(std430, binding = 1) readonly buffer B { uint b[]; };
layout(std430, binding = 2) readonly buffer C { uint c[]; };
layout(std430, binding = 3) buffer O { uint o[]; };
layout(push_constant) uniform P { vec4 scale; uint ud[16]; uint offsets[10]; } p;
uint Offset(uint slot) { return (p.offsets[slot / 4] >> (8 * (slot % 4))) & 0xFFu; }
void main() {
    uint i = gl_LocalInvocationID.x;
    o[Offset(3) / 4 + i] = a[Offset(0) / 4 + i] * 3u + b[Offset(1) / 4 + i] +
                           c[Offset(2) / 4 + i] * 7u;
}
)";

// Binds three inputs and an output that start off the alignment, and checks that the binder rounds
// the descriptor offsets down and reports the difference as push offsets. Measured from a 256-byte
// boundary, the four addresses are 4, 56, 240 and 16 bytes in. The shader's sums then show that
// both halves of the address were put together correctly.
int Buffers(const Vulkan::Instance& instance, u32 alignment) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance, alignment};
    // Three inputs and the output at offsets below any alignment boundary.
    const u64 offsets[4] = {0x10004, 0x20038, 0x300F0, 0x40010};
    std::array<std::vector<u32>, 3> inputs;
    for (u32 k = 0; k < 3; ++k) {
        for (u32 i = 0; i < 16; ++i) {
            // Word i of input k is 1000 * (k + 1) + i * i, so input 1 holds 2009 at i = 3. A
            // shifted index or a swapped buffer changes the sum.
            inputs[k].push_back(1000 * (k + 1) + i * i);
        }
        std::memcpy(arena.At(offsets[k]), inputs[k].data(), 64);
    }
    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Compute;
    for (u32 k = 0; k < 4; ++k) {
        PutWords(info, 16 + 4 * k, VSharp(arena.Address(offsets[k]), 4, 16));
        Shader::BufferResource resource;
        resource.sharp_idx = 16 + 4 * k;
        // Only the last buffer is written. It goes through the same path as the inputs, with an
        // unaligned start of its own.
        resource.is_written = k == 3;
        info.buffers.push_back(resource);
    }
    std::vector<vk::DescriptorSetLayoutBinding> layout;
    for (u32 k = 0; k < 4; ++k) {
        layout.push_back(
            {k, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute});
    }
    Kernel kernel{instance, kSumShader, layout};
    f.binder.BeginResources(true);
    Shader::Backend::Bindings bindings{};
    Vulkan::PushData push{};
    const bool bound = f.binder.BindBuffers(info, bindings, push);
    // `binding` and `slot` print the counters after the bind, so they show how many binding
    // numbers and buffer slots the stage took.
    printf("bound=%d binding=%u slot=%u alignment=%u numbering=%d\n", bound ? 1 : 0,
           bindings.binding, bindings.buffer_index, f.binder.StorageAlignment(),
           SameNumbering(info, 0, f.binder.descriptor_writes) ? 1 : 0);
    bool aligned = true;
    for (u32 k = 0; k < 4; ++k) {
        const auto& d = f.binder.BufferDescriptors()[k];
        // The descriptor begins `buf_offsets[k]` bytes before the data, so its range must grow by
        // the same amount to still reach the end: an adjustment of 56 needs 56 + 64 = 120 bytes.
        aligned = aligned && d.offset % alignment == 0 && d.range == 64u + push.buf_offsets[k];
        printf("adjust%u=%u ", k, push.buf_offsets[k]);
    }
    printf("aligned=%d\n", aligned ? 1 : 0);
    kernel.Dispatch(f, push);
    const auto& out = f.binder.BufferDescriptors()[3];
    // The output's data starts past the descriptor's offset by its adjustment, just as the shader
    // computed it, so the copy has to add it too.
    const std::vector<u8> bytes = f.ReadBack(out.buffer, out.offset + push.buf_offsets[3], 64);
    bool match = true;
    for (u32 i = 0; i < 16; ++i) {
        u32 word;
        std::memcpy(&word, bytes.data() + 4 * i, 4);
        // For i = 3 the inputs are 1009, 2009 and 3009, and the shader must give 1009 * 3 + 2009 +
        // 3009 * 7 = 26099.
        match = match && word == inputs[0][i] * 3 + inputs[1][i] + inputs[2][i] * 7;
    }
    printf("match=%d\n", match ? 1 : 0);
    return 0;
}

// The sum kernel over three inputs, the first a 16 KiB V#, with the
// binder's storage-buffer range limit at 4 KiB: that binding is cut to the
// limit and counted, the others stay, and the words the shader reads (all
// inside the limit) sum as before.
int RangeLimit(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance, 64};
    // Set before BindBuffers, because the limit is applied while the descriptors are built.
    f.binder.SetStorageRangeLimit(4096);
    const u64 offsets[4] = {0x10004, 0x20038, 0x300F0, 0x40010};
    // 4096 records of 4 bytes make 16 KiB, four times the limit. The other three ranges stay far
    // below it even with their alignment adjustment.
    const u32 records[4] = {4096, 16, 16, 16};
    std::array<std::vector<u32>, 3> inputs;
    for (u32 k = 0; k < 3; ++k) {
        for (u32 i = 0; i < 16; ++i) {
            inputs[k].push_back(1000 * (k + 1) + i * i);
        }
        // Only the first 64 bytes of the 16 KiB buffer are filled. The shader reads no further, so
        // the cut range does not affect the sums.
        std::memcpy(arena.At(offsets[k]), inputs[k].data(), 64);
    }
    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Compute;
    std::vector<vk::DescriptorSetLayoutBinding> layout;
    for (u32 k = 0; k < 4; ++k) {
        PutWords(info, 16 + 4 * k, VSharp(arena.Address(offsets[k]), 4, records[k]));
        Shader::BufferResource resource;
        resource.sharp_idx = 16 + 4 * k;
        resource.is_written = k == 3;
        info.buffers.push_back(resource);
        layout.push_back(
            {k, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute});
    }
    Kernel kernel{instance, kSumShader, layout};
    // The count of cut ranges is cumulative, so its value before the bind is taken and only the
    // difference is printed.
    const u64 cuts = Vulkan::ClampedDescriptorRanges();
    f.binder.BeginResources(true);
    Shader::Backend::Bindings bindings{};
    Vulkan::PushData push{};
    const bool bound = f.binder.BindBuffers(info, bindings, push);
    printf("bound=%d cut=%llu", bound ? 1 : 0,
           (unsigned long long)(Vulkan::ClampedDescriptorRanges() - cuts));
    for (u32 k = 0; k < 4; ++k) {
        // Each range includes the alignment adjustment, so the three small buffers may show more
        // than their 64 bytes of data.
        printf(" range%u=%llu", k, (unsigned long long)f.binder.BufferDescriptors()[k].range);
    }
    printf("\n");
    kernel.Dispatch(f, push);
    const auto& out = f.binder.BufferDescriptors()[3];
    const std::vector<u8> bytes = f.ReadBack(out.buffer, out.offset + push.buf_offsets[3], 64);
    bool match = true;
    for (u32 i = 0; i < 16; ++i) {
        u32 word;
        std::memcpy(&word, bytes.data() + 4 * i, 4);
        match = match && word == inputs[0][i] * 3 + inputs[1][i] + inputs[2][i] * 7;
    }
    printf("match=%d\n", match ? 1 : 0);
    return 0;
}

// Binds one buffer of each special type, with two clip-plane bindings and an unmapped guest
// buffer, and does so twice: with a clip enable of 0 and of 1. Sizes are compared with the buffers
// the cache owns, and the contents streamed for the stage are read back.
int Specials(const Vulkan::Instance& instance) {
    test::BackedArena arena{4 * kMiB};
    Fixture f{instance};
    // Stale bytes in the stream ring, so that zeroes are written, not found.
    {
        VideoCore::StreamBuffer& ring = f.buffers.StreamRing();
        const auto [pointer, offset] = ring.Map(256 * 1024, 0, true);
        // 0xAB differs from the zeroes expected for shared memory, so leaving out the clearing of
        // a fresh ring allocation would show as "shared zero=0".
        std::memset(pointer, 0xAB, 256 * 1024);
        ring.Commit();
        static_cast<void>(offset);
    }
    f.Wait();
    using Shader::BufferType;
    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Compute;
    // The 24 words are the 96 bytes compared below: 16 recognisable values, the four words of the
    // unmapped V# and four zeroes.
    info.flattened_ud_buf.assign(24, 0);
    for (u32 i = 0; i < 16; ++i) {
        info.flattened_ud_buf[i] = 0x100 + i;
    }
    // A guest V# whose memory is not mapped: clamped to nothing, null.
    PutWords(info, 16, VSharp(0x7F'0000'0000, 4, 16));
    // The order matters, since the checks below refer to the descriptors by position: 0 is the
    // flattened user data, 4 the shared memory, 5 and 6 the clip planes and 7 the guest buffer.
    const BufferType types[] = {BufferType::SrtFlatbuf,  BufferType::BdaPagetable,
                                BufferType::FaultBuffer, BufferType::GdsBuffer,
                                BufferType::SsboShmem,   BufferType::ClipPlanes,
                                BufferType::ClipPlanes,  BufferType::Guest};
    for (const BufferType type : types) {
        Shader::BufferResource resource;
        resource.buffer_type = type;
        // Set for each type, although word 16 holds a V# that describes only the guest buffer.
        resource.sharp_idx = 16;
        info.buffers.push_back(resource);
    }
    // 4 * 2 * 1 gives 8 groups. With the LDS size of 8 units of 512 bytes set below, each group
    // has 4096 bytes of shared memory, which makes the 32768 bytes read back later.
    f.compute.regs[AmdGpu::ComputeProgram::kDimX] = 4;
    f.compute.regs[AmdGpu::ComputeProgram::kDimY] = 2;
    f.compute.regs[AmdGpu::ComputeProgram::kDimZ] = 1;
    f.compute.regs[0x13] = 8u << 15; // COMPUTE_PGM_RSRC2.LDS_SIZE
    // Six planes of four floats. Consecutive bit patterns from 1.0f upward make each word
    // different, so a plane in the wrong place does not compare equal.
    for (u32 i = 0; i < 24; ++i) {
        (*f.regs)[0xA16F + i] = 0x3F800000u + i;
    }
    // The same shader description is bound in both rounds; only the clip control register changes,
    // so any difference between the two output lines comes from that register.
    for (const u32 enable : {0u, 1u}) {
        (*f.regs)[AmdGpu::Reg::PaClClipCntl] = enable;
        f.binder.BeginResources(true);
        Shader::Backend::Bindings bindings{};
        Vulkan::PushData push{};
        f.binder.BindBuffers(info, bindings, push);
        const auto descriptors = f.binder.BufferDescriptors();
        // A null descriptor has no buffer handle. It prints as -1, which keeps it apart from a
        // bound buffer whose range happens to be small.
        const auto range_of = [&](u32 i) {
            return descriptors[i].buffer ? static_cast<long long>(descriptors[i].range) : -1ll;
        };
        printf("ucp=%u flat=%lld table=%d fault=%d gds=%d shared=%lld clip=%lld,%lld guest=%lld "
               "clip_index=%d\n",
               enable, range_of(0),
               descriptors[1].range == f.buffers.PageTableBuffer().SizeBytes() ? 1 : 0,
               descriptors[2].range == f.buffers.Faults().Bitmap().SizeBytes() ? 1 : 0,
               descriptors[3].range == f.buffers.GdsBuffer().SizeBytes() ? 1 : 0, range_of(4),
               range_of(5), range_of(6), range_of(7), f.binder.clip_plane_descriptor);
        const auto bytes = f.ReadBack(descriptors[0].buffer, descriptors[0].offset, 96);
        printf("flat words=%d ", std::memcmp(bytes.data(), info.flattened_ud_buf.data(), 96) == 0);
        const auto shared = f.ReadBack(descriptors[4].buffer, descriptors[4].offset, 32768);
        printf("shared zero=%d",
               std::all_of(shared.begin(), shared.end(), [](u8 b) { return b == 0; }));
        // The plane contents are read back only in the round that enables a plane; the other round
        // prints just the ranges and the descriptor index.
        if (enable != 0) {
            const auto clip = f.ReadBack(descriptors[5].buffer, descriptors[5].offset, 96);
            printf(" planes=%d", std::memcmp(clip.data(), &(*f.regs)[0xA16F], 96) == 0 ? 1 : 0);
        }
        printf("\n");
    }
    return 0;
}

// A sampled image through a sampler into a storage buffer: out[i] is the
// texel a nearest lookup at the centre of output pixel i finds.
constexpr const char* kSampleShader = R"(#version 460
layout(local_size_x = 4, local_size_y = 4) in;
layout(binding = 5) uniform texture2D first;
layout(binding = 6) uniform texture2D three[3];
layout(binding = 9) uniform sampler point;
layout(binding = 10) uniform texture2D four[4];
layout(binding = 14) uniform texture2D backwards;
layout(std430, binding = 15) buffer O { uint o[]; };
void main() {
    uvec2 at = gl_LocalInvocationID.xy;
    vec2 uv = (vec2(at) + 0.5) / 4.0;
    vec4 texel = textureLod(sampler2D(first, point), uv, 0.0);
    o[at.y * 4 + at.x] = packUnorm4x8(texel);
    if (at == uvec2(0)) {
        o[16] = uint(textureSize(sampler2D(four[0], point), 0).x);
        o[17] = uint(textureSize(sampler2D(four[3], point), 0).x);
    }
}
)";

// Binds two stages one after the other with running binding numbers, then samples the first image
// in a shader. It checks the numbering against the pipeline's own layout, the level range of each
// view, and that texels, sampler and array elements arrive at the bindings the shader declares.
int Textures(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    // An 8x8 texture of distinct texels and a 64x64 texture of 7 levels.
    const u64 a = arena.Address(kMiB);
    std::vector<u32> texels(64);
    for (u32 i = 0; i < 64; ++i) {
        // Texel i carries i in red, 255 - i in green and 4 * i in blue: texel 9 is 0xFF24F609.
        // Exchanged channels as well as wrong positions therefore show.
        texels[i] = 0xFF000000u | (i * 4) << 16 | (255 - i) << 8 | i;
    }
    const u64 b = arena.Address(4 * kMiB);

    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Compute;
    info.flattened_ud_buf.assign(64, 0);
    const AmdGpu::Image first = Descriptor(a, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 8,
                                           0, kLinear, ImageType::Color2D);
    // Rows at the guest pitch of the linear layout.
    const u32 pitch = ImageInfo{first, false}.mips[0].pitch;
    // The pitch counts texels, so a row starts pitch * 4 bytes after the one before, while only
    // the 32 bytes of its eight texels are copied. A tight copy would misplace the rows whenever
    // the pitch exceeds 8.
    for (u32 y = 0; y < 8; ++y) {
        std::memcpy(arena.At(kMiB + u64{y} * pitch * 4), texels.data() + 8 * y, 32);
    }
    const AmdGpu::Image all = Descriptor(b, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 64, 64,
                                         6, kLinear, ImageType::Color2D);
    // Replaces the base level in bits 12 to 15 and the last level in bits 16 to 19 of word 3.
    // levels(2, 5) puts 0x52000 there and leaves the address, size and format of the seven-level
    // image as they were.
    const auto levels = [&](u32 base, u32 last) {
        AmdGpu::Image image = all;
        image.dw[3] = (image.dw[3] & ~(0xFu << 12) & ~(0xFu << 16)) | base << 12 | last << 16;
        return image;
    };
    PutWords(info, 16, first.dw);
    PutWords(info, 24, levels(2, 4).dw);
    PutWords(info, 32, levels(2, 5).dw);
    // The last level below the base level: one descriptor.
    PutWords(info, 40, levels(3, 1).dw);
    info.images.push_back({.sharp_idx = 16});
    // In this fallback mode each level gets its own descriptor, so levels 2 to 4 become an array
    // of three at binding 6, the `three[3]` of the shader.
    info.images.push_back({.sharp_idx = 24, .mip_fallback_mode = 1});
    Shader::SamplerResource sampler{};
    sampler.is_inline = 1;
    sampler.inline_sampler = {0, 0, 0, 0}; // clamp-less wrap, point filters
    info.samplers.push_back(sampler);

    // The second stage has the same user data but images of its own. Binding it with the same
    // counters shows whether numbering carries on from stage to stage.
    Shader::Info tail;
    tail.l_stage = Shader::LogicalStage::Compute;
    tail.flattened_ud_buf = info.flattened_ud_buf;
    tail.images.push_back({.sharp_idx = 32, .mip_fallback_mode = 1});
    tail.images.push_back({.sharp_idx = 40, .mip_fallback_mode = 1});

    f.binder.BeginResources(true);
    // Numbering starts at 5. An array takes as many numbers as it has elements: image 5, array 6
    // to 8, sampler 9, then in the second stage array 10 to 13 and image 14. The counter should
    // thus read 10 after the first stage and 15 after the second.
    Shader::Backend::Bindings bindings{5, 0, 0};
    // The sums belong to the thread and add up, so they are cleared here to cover just the two
    // calls below.
    Vulkan::DrawCost::ThreadBinding() = {};
    const bool bound = f.binder.BindTextures(info, bindings);
    const u32 after_stage = bindings.binding;
    const bool tail_bound = f.binder.BindTextures(tail, bindings);
    // The draw cost census's phases (ORVANE_DRAW_COST) and the slowest of
    // the images the two stages bound, with the layout it was found in.
    const Vulkan::DrawCost::BindingCycles& cost = Vulkan::DrawCost::ThreadBinding();
    const Vulkan::DrawCost::SlowestImage& slowest = cost.slowest;
    // The slowest image is only meaningful once its cycle count is not zero, hence the test in
    // front of the address, width and height. The address may be that of either texture.
    printf("cost first_pass=%d view=%d transit=%d slowest=%d %ux%u layout_before=%s\n",
           cost.first_pass != 0 ? 1 : 0, cost.view_lookup != 0 ? 1 : 0,
           cost.transition != 0 ? 1 : 0,
           slowest.cycles != 0 && (slowest.address == a || slowest.address == b) ? 1 : 0,
           slowest.cycles != 0 ? slowest.width : 0, slowest.cycles != 0 ? slowest.height : 0,
           vk::to_string(static_cast<vk::ImageLayout>(slowest.layout_before)).c_str());
    const auto& writes = f.binder.descriptor_writes;
    printf("bound=%d,%d running=%u,%u writes=%zu", bound ? 1 : 0, tail_bound ? 1 : 0, after_stage,
           bindings.binding, writes.size());
    for (const auto& write : writes) {
        printf(" %u:%u:%s", write.dstBinding, write.descriptorCount,
               vk::to_string(write.descriptorType).c_str());
    }
    // The first stage makes three writes, two images and a sampler, and the second makes two. Each
    // part is compared with a layout collected from the number its stage began at.
    printf("\nnumbering=%d\n", SameNumbering(info, 5, {writes.data(), 3}) &&
                                       SameNumbering(tail, after_stage, {writes.data() + 3, 2})
                                   ? 1
                                   : 0);
    printf("views");
    // One bind for each image resource, not for each descriptor: the level arrays show up as a
    // view with several levels.
    for (u32 e = 0; e < 4; ++e) {
        const auto& view = f.binder.TextureBinds()[e].desc.view_info;
        printf(" %u+%u", view.base_level, view.level_count);
    }
    printf(" draw_images=%zu\n", f.binder.DrawImages().size());

    // The shader fills 18 words, 72 bytes: 16 texels and two level widths.
    Buffer out{
        instance, f.scheduler, MemoryUsage::Download, 0, vk::BufferUsageFlagBits::eStorageBuffer,
        256};
    std::vector<vk::DescriptorSetLayoutBinding> layout{
        {5, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
        {6, vk::DescriptorType::eSampledImage, 3, vk::ShaderStageFlagBits::eCompute},
        {9, vk::DescriptorType::eSampler, 1, vk::ShaderStageFlagBits::eCompute},
        {10, vk::DescriptorType::eSampledImage, 4, vk::ShaderStageFlagBits::eCompute},
        {14, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
        {15, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute}};
    Kernel kernel{instance, kSampleShader, layout};
    // The write below points at this structure, and the copy made in Dispatch does not duplicate
    // it. It stays in scope until the wait that follows.
    const vk::DescriptorBufferInfo out_info{out.Handle(), 0, 256};
    vk::WriteDescriptorSet out_write{};
    out_write.dstBinding = 15;
    out_write.descriptorCount = 1;
    out_write.descriptorType = vk::DescriptorType::eStorageBuffer;
    out_write.pBufferInfo = &out_info;
    // The output buffer is the shader's own and unknown to the binder, so its write is added as an
    // extra one at binding 15, the first number the two stages left free.
    kernel.Dispatch(f, Vulkan::PushData{}, {out_write});
    f.Wait();
    f.binder.EndDraw();
    std::vector<u32> words(18);
    std::memcpy(words.data(), out.MappedData(), words.size() * 4);
    bool nearest = true;
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            // The centre of output pixel x falls at (x + 0.5) / 4 * 8 = 2x + 1 in the 8-texel
            // image, so pixels 0 to 3 find texels 1, 3, 5 and 7. Output (1, 1) must be texel 3 * 8
            // + 3 = 27.
            const u32 sx = (2 * x + 1) * 8 / 8;
            const u32 sy = (2 * y + 1) * 8 / 8;
            nearest = nearest && words[y * 4 + x] == texels[sy * 8 + sx];
        }
    }
    // The array starts at level 2 of a 64-texel image, so its element 0 is 64 >> 2 = 16 wide and
    // its element 3, level 5, is 2 wide.
    printf("nearest=%d level_widths=%u,%u\n", nearest ? 1 : 0, words[16], words[17]);
    if (!nearest) {
        // Words 0, 1 and 5 are output pixels (0, 0), (1, 0) and (1, 1), whose expected texels are
        // 9, 11 and 27. Printing the pitch beside them helps to tell a wrong row layout from a
        // wrong sampler.
        printf("found %08x %08x %08x want %08x %08x %08x\n", words[0], words[1], words[5],
               texels[9], texels[11], texels[27]);
        const auto& image = f.textures.GetImage(f.binder.DrawImages()[0]);
        printf("image %ux%u pitch %u\n", image.info.width, image.info.height, pitch);
    }
    return 0;
}

// Level 0, layer 0 of an unsigned-integer colour image cleared to `value`.
void ClearUint(Fixture& f, Image& image, u32 value) {
    // The clear needs the image in the transfer destination layout, so the transition is recorded
    // before it. Handle and value are captured by value, which leaves the function independent of
    // the Image reference.
    image.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite, {});
    f.scheduler.Record([handle = image.GetImage(), value](vk::CommandBuffer cmdbuf) {
        vk::ClearColorValue colour;
        colour.uint32 = std::array<u32, 4>{value, 0, 0, 0};
        cmdbuf.clearColorImage(
            handle, vk::ImageLayout::eTransferDstOptimal, colour,
            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
    });
}

// A depth image's description: one sample, 32 bits per texel.
ImageInfo DepthInfo(u64 address, u32 width, u32 height, vk::Format format, u32 levels = 1) {
    ImageInfo info;
    info.pixel_format = format;
    info.props.is_depth = 1;
    // Only the combined format has a stencil plane; with D32 alone the flag stays 0.
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint ? 1 : 0;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.num_bits = 32;
    info.guest_address = address;
    // Called after the extent, levels and bits are set, since the size follows from them. A caller
    // that changes such a member later, like the two-sample targets, has to call it again.
    info.UpdateSize();
    return info;
}

// Follows a stencil plane through its scratch image: copy out, overwrite, queue the copy home,
// then read the depth image's own stencil. `how` picks what comes after the queueing: "next"
// begins another draw's resources before the submission, any other word goes straight to it.
int Stencil(const Vulkan::Instance& instance, const std::string& how) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    const ImageInfo depth_info =
        DepthInfo(arena.Address(kMiB), 16, 16, vk::Format::eD32SfloatS8Uint);
    const Common::SlotId depth_id = f.textures.CreatePrivateImage(depth_info);
    Image& depth = f.textures.GetImage(depth_id);
    // Stencil 0x11 everywhere to begin with.
    depth.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite, {});
    // 0x11 differs from the 0x5A written later, so a copy home that does not happen leaves the old
    // value to be seen.
    f.scheduler.Record([image = depth.GetImage()](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearDepthStencilImage(
            image, vk::ImageLayout::eTransferDstOptimal, vk::ClearDepthStencilValue{0.5f, 0x11},
            vk::ImageSubresourceRange{
                vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil, 0, 1, 0, 1});
    });

    // The scratch image is described as plain 8-bit unsigned colour with the depth image's extent,
    // because a shader cannot write the stencil aspect of a depth image as storage.
    ImageInfo stencil_info;
    stencil_info.pixel_format = vk::Format::eR8Uint;
    stencil_info.width = 16;
    stencil_info.height = 16;
    stencil_info.num_bits = 8;
    stencil_info.guest_address = arena.Address(2 * kMiB);
    stencil_info.UpdateSize();
    // Asked for twice: the second call must return the scratch image already kept for this depth
    // image, or a write and its copy home could use different images.
    const u32 scratch = f.binder.StencilScratchFor(depth_id.index, stencil_info);
    const u32 again = f.binder.StencilScratchFor(depth_id.index, stencil_info);
    printf("scratch same=%d is_scratch=%d depth_is_scratch=%d\n", scratch == again ? 1 : 0,
           f.binder.IsStencilScratch(scratch) ? 1 : 0,
           f.binder.IsStencilScratch(depth_id.index) ? 1 : 0);
    // The plane is copied out before the write, so a shader that covers only part of the scratch
    // image would not bring undefined texels home for the rest.
    f.binder.CopyStencilPlane(depth_id.index, scratch);
    // The shader's write: the scratch plane becomes 0x5A.
    ClearUint(f, f.textures.GetImage(Common::SlotId{scratch}), 0x5A);
    // Queued only after the write has been recorded. The arguments go from source to destination,
    // the reverse of the copy above.
    f.binder.QueueWriteback(scratch, depth_id.index);
    printf("pending=%zu\n", f.binder.Writebacks().size());
    if (how == "next") {
        f.binder.BeginResources(false);
    }
    // Either way the next submission carries the copy home.
    f.Wait();
    printf("pending after=%zu\n", f.binder.Writebacks().size());

    Buffer out{
        instance, f.scheduler, MemoryUsage::Download, 0, vk::BufferUsageFlagBits::eTransferDst,
        256};
    depth.Transit(vk::ImageLayout::eTransferSrcOptimal, vk::AccessFlagBits2::eTransferRead, {});
    f.scheduler.Record([image = depth.GetImage(), buffer = out.Handle()](vk::CommandBuffer cmd) {
        // A row length and image height of zero mean tightly packed texels, so the 16x16 plane
        // fills exactly the 256 bytes of the buffer, one byte for each texel.
        vk::BufferImageCopy region{};
        region.imageSubresource = {vk::ImageAspectFlagBits::eStencil, 0, 0, 1};
        region.imageExtent = vk::Extent3D{16, 16, 1};
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        const vk::MemoryBarrier2 after{
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, after});
    });
    f.Wait();
    const u8* bytes = out.MappedData();
    printf("stencil home=%d\n",
           std::all_of(bytes, bytes + 256, [](u8 b) { return b == 0x5A; }) ? 1 : 0);
    return 0;
}

// Prints nothing of its own: what there is to see comes from the shader trace that
// ORVANE_TRACE_SHADER turns on. The numbers of draws and images are fixed so that a reader of the
// trace knows what to count.
int Trace(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Fragment;
    info.pgm_hash = 0x3c4d;
    for (u32 i = 0; i < 4; ++i) {
        const AmdGpu::Image image =
            Descriptor(arena.Address((i + 1) * kMiB), DataFormat::Format8_8_8_8,
                       NumberFormat::Unorm, 16, 16, 0, kLinear, ImageType::Color2D);
        PutWords(info, 16 + 8 * i, image.dw);
        info.images.push_back({.sharp_idx = 16 + 8 * i});
    }
    // The second stage binds the same images and differs only in its hash, so what the trace
    // prints can be told apart by shader alone.
    Shader::Info other = info;
    other.pgm_hash = 0x5e6f;
    // Each round is two complete draws, one for each hash, so each stage is bound 20 times and the
    // two alternate.
    for (u32 draw = 0; draw < 20; ++draw) {
        for (const Shader::Info* stage : {&info, &other}) {
            f.binder.BeginResources(false);
            Shader::Backend::Bindings bindings{};
            f.binder.BindTextures(*stage, bindings);
            f.binder.EndDraw();
        }
    }
    f.Wait();
    return 0;
}

// Fast clears pending for (address, layer) pairs.
class Clears final : public Vulkan::FastClearMarks {
public:
    // A pending clear is handed out once: a match is erased, so asking again for the same pair
    // gives false. Layers are compared modulo 32, so layer 33 takes the mark of layer 1.
    bool Take(u64 address, u32 layer) override {
        const auto it = std::find(pending.begin(), pending.end(), std::pair{address, layer % 32});
        if (it == pending.end()) {
            return false;
        }
        pending.erase(it);
        return true;
    }
    std::vector<std::pair<u64, u32>> pending;
};

// Runs BeginRendering over a series of targets and prints the state it returns. It starts with
// fast clears and equal builds, goes on to targets the pass refuses, then a depth image replaced
// in mid-draw, and ends with passes that have no attachment. `targets` is reused throughout, so
// each part clears what the next must not see.
int Render(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    AmdGpu::Regs& regs = *f.regs;
    const u64 cmask = arena.Address(8 * kMiB);
    // The base registers hold addresses in units of 256 bytes, so the low eight bits are dropped;
    // the arena addresses used here lie on whole MiB offsets.
    regs[AmdGpu::Reg::CbColorBase(0)] = static_cast<u32>(arena.Address(kMiB) >> 8);
    regs[AmdGpu::Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo] = 10u << 2;
    regs[AmdGpu::Reg::CbColorCmask(0)] = static_cast<u32>(cmask >> 8);
    regs[AmdGpu::Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kClearWord0] = 0xFF8040C0u;

    Vulkan::GraphicsPipelineKey key{};
    key.mrt_mask = 1;
    key.color_samples[0] = 1;
    Vulkan::RenderTargets targets;
    // Makes a slot the way a draw would have it: the description with its view, and the cached
    // image found for it. `levels` belongs to the image, while `base_level` belongs only to the
    // view.
    const auto target = [&](u64 offset, u32 side, u32 levels, u32 base_level) {
        Vulkan::RenderTargetSlot slot;
        slot.desc = Rgba8(arena.Address(offset), side, side, kLinear, levels);
        slot.desc.type = TextureCache::BindingType::RenderTarget;
        slot.desc.view_info.base_level = base_level;
        slot.image_id = f.textures.FindImage(slot.desc);
        return slot;
    };
    Clears clears;
    // One clear for layer 0 of the colour target's CMASK address. Nothing refills the list, so
    // once it has been taken the later passes, including those of the 4x4 target, find none.
    clears.pending.push_back({cmask, 0});
    // Both targets are rendered at level 3. A side of 16 is 2 there, whereas 4 >> 3 is 0, the case
    // in which an extent has to be kept from vanishing.
    for (const auto& [side, levels] : {std::pair{16u, 4u}, std::pair{4u, 3u}}) {
        targets.color[0] = target(side == 16 ? kMiB : 2 * kMiB, side, levels, 3);
        f.binder.BeginResources(false);
        const Vulkan::RenderState first = f.binder.BeginRendering(key, targets, regs, &clears);
        // The expected value comes from the same registers the binder reads and is compared
        // bytewise, so the line shows whether the clear word reached the attachment.
        const vk::ClearValue expected =
            Vulkan::LiverpoolToVK::ColorBufferClearValue(regs.GetColorBuffer(0));
        const Vulkan::RenderState second = f.binder.BeginRendering(key, targets, regs, &clears);
        // The first build may take the pending clear and so differ from the later ones. The second
        // and third have the same inputs, so comparing these two tests that a repeated build gives
        // an equal state.
        const Vulkan::RenderState third = f.binder.BeginRendering(key, targets, regs, &clears);
        printf("%ux%u level 3: extent %ux%ux%u colours=%u clear=%u,%u value=%d same=%d\n", side,
               side, first.width, first.height, first.layers, first.num_color_attachments,
               first.color[0].clear, second.color[0].clear,
               std::memcmp(&first.color[0].clear_value, &expected, sizeof(expected)) == 0 ? 1 : 0,
               second == third ? 1 : 0);
        f.binder.EndDraw();
    }
    f.Wait();

    // Targets the pass cannot take.
    targets.color[0] = target(kMiB, 16, 4, 0);
    // The flags are forced onto the image as if the draw had already bound it both as a texture
    // and as storage, a combination the pass cannot also use as its target.
    f.textures.GetImage(targets.color[0].image_id).bind_flags =
        Vulkan::BindFlag::Sampled | Vulkan::BindFlag::Storage;
    f.binder.BeginResources(false);
    f.binder.BeginRendering(key, targets, regs, nullptr);
    printf("sampled+storage skipped=%u\n", static_cast<u32>(f.binder.Skipped()));
    f.binder.EndDraw();
    // The image stays in the cache after this draw, so the forced flags are taken off again and
    // the slot is emptied before the depth-only part.
    f.textures.GetImage(targets.color[0].image_id).bind_flags = 0;
    targets.color[0] = {};

    targets.depth.desc.info = DepthInfo(arena.Address(4 * kMiB), 32, 32, vk::Format::eD32Sfloat, 2);
    targets.depth.desc.type = TextureCache::BindingType::DepthTarget;
    targets.depth.desc.view_info.format = vk::Format::eD32Sfloat;
    // A depth attachment view must have a single level, so a view over both levels is a target the
    // pass has to refuse.
    targets.depth.desc.view_info.level_count = 2;
    targets.depth.image_id = f.textures.FindImage(targets.depth.desc);
    f.binder.BeginResources(false);
    f.binder.BeginRendering(key, targets, regs, nullptr);
    printf("depth levels skipped=%u\n", static_cast<u32>(f.binder.Skipped()));
    f.binder.EndDraw();

    // A depth image merged away while the draw's resources were bound: the
    // pass takes the image a second lookup finds.
    targets.depth.desc.view_info.level_count = 1;
    regs[AmdGpu::Reg::DbZReadBase] = 1;
    regs[0xA010] = 3; // DB_Z_INFO: 32-bit float
    regs[AmdGpu::Reg::DbDepthControl] = 6;
    const Common::SlotId old_depth = targets.depth.image_id;
    f.binder.BeginResources(false);
    // Marked after BeginResources, in the place where a merge during binding would happen. The
    // slot in `targets` still names the old image, which forces BeginRendering to look the
    // description up again.
    f.textures.GetImage(old_depth).bind_flags = Vulkan::BindFlag::Replaced;
    const Vulkan::RenderState with_depth = f.binder.BeginRendering(key, targets, regs, nullptr);
    printf("replaced depth skipped=%u draw_images=%zu has_depth=%d view=%d width=%u layout=%s\n",
           static_cast<u32>(f.binder.Skipped()), f.binder.DrawImages().size(),
           with_depth.has_depth ? 1 : 0, with_depth.depth_view ? 1 : 0, with_depth.width,
           vk::to_string(with_depth.depth_layout).c_str());
    f.binder.EndDraw();
    targets.depth = {};

    // No attachment at all: one warning per pipeline key.
    Vulkan::GraphicsPipelineKey none{};
    none.stage_keys[0] = 0x1234;
    targets.color[0] = {};
    for (u32 i = 0; i < 2; ++i) {
        // The same key twice must give one warning, and the other key below gives a second: three
        // passes, two warnings.
        f.binder.BeginRendering(none, targets, regs, nullptr);
    }
    none.stage_keys[0] = 0x5678;
    // The state is printed although there is no target, to show which layer count such a pass
    // gets.
    const Vulkan::RenderState empty = f.binder.BeginRendering(none, targets, regs, nullptr);
    printf("empty colours=%u layers=%u\n", empty.num_color_attachments, empty.layers);
    f.Wait();
    return 0;
}

// A stencil plane linked to its depth image by the depth-target lookup: a
// shader read of the plane binds the depth image's stencil, a shader write
// (ORVANE_STENCIL_STORAGE) binds a scratch image.
int Links(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    const u64 plane_address = arena.Address(2 * kMiB);
    const AmdGpu::Image plane = Descriptor(plane_address, DataFormat::Format8, NumberFormat::Uint,
                                           16, 16, 0, kLinear, ImageType::Color2D);
    // The user data and the address are the same for both stages; only the written flag differs.
    // That flag alone decides between the depth image's stencil and a scratch image.
    const auto stage = [&](bool written) {
        Shader::Info info;
        info.l_stage = Shader::LogicalStage::Compute;
        PutWords(info, 0, plane.dw);
        info.images.push_back({.sharp_idx = 0, .is_written = written});
        return info;
    };
    const auto bind = [&](const char* name, bool written, Common::SlotId depth_id) {
        f.binder.BeginResources(true);
        // Cleared for each bind, so the printed mask holds only the redirections of this one.
        f.binder.stencil_redirect_mask = 0;
        Shader::Backend::Bindings bindings{};
        const bool bound = f.binder.BindTextures(stage(written), bindings);
        const Common::SlotId id = f.binder.TextureBinds()[0].image_id;
        printf("%s bound=%d depth=%d scratch=%d mask=%llu\n", name, bound ? 1 : 0,
               id == depth_id ? 1 : 0, f.binder.IsStencilScratch(id.index) ? 1 : 0,
               static_cast<unsigned long long>(f.binder.stencil_redirect_mask));
        f.binder.EndDraw();
    };
    // Bound before any depth image exists, as the baseline: the plane's address is then just an
    // ordinary 8-bit texture.
    bind("unlinked", false, {});

    TextureCache::ImageDesc depth;
    depth.info = DepthInfo(arena.Address(kMiB), 16, 16, vk::Format::eD32SfloatS8Uint);
    // The link rests on this address: it is the same one the T# of the plane carries. 256 bytes
    // are 16 * 16 texels of one byte.
    depth.info.stencil_address = plane_address;
    depth.info.stencil_size = 256;
    depth.type = TextureCache::BindingType::DepthTarget;
    depth.view_info.format = vk::Format::eD32SfloatS8Uint;
    const Common::SlotId depth_id = f.textures.FindImage(depth);
    // FindImage only supplies the image. This second lookup, with the id just found, is the step
    // that links the plane, so the two binds below must come after it.
    f.textures.FindDepthTarget(depth_id, depth);
    bind("read", false, depth_id);
    bind("write", true, depth_id);
    f.Wait();
    return 0;
}

// A 480x270 target of the water-reflection pass: RGBA16F colour or D32 depth.
Vulkan::RenderTargetSlot WaterTarget(Fixture& f, u64 address, bool depth) {
    // The colour target is described through a guest T# and the depth target directly through
    // DepthInfo, but both end in a slot with type, view format and cached image. One colour image
    // holds 480 * 270 * 8 = 1,036,800 bytes before any padding, so the callers place their targets
    // 2 MiB apart.
    Vulkan::RenderTargetSlot slot;
    if (depth) {
        slot.desc.info = DepthInfo(address, 480, 270, vk::Format::eD32Sfloat);
        slot.desc.type = TextureCache::BindingType::DepthTarget;
        slot.desc.view_info.format = vk::Format::eD32Sfloat;
    } else {
        slot.desc.info =
            ImageInfo{Descriptor(address, DataFormat::Format16_16_16_16, NumberFormat::Float, 480,
                                 270, 0, kLinear, ImageType::Color2D),
                      false};
        slot.desc.type = TextureCache::BindingType::RenderTarget;
        slot.desc.view_info.format = vk::Format::eR16G16B16A16Sfloat;
    }
    slot.image_id = f.textures.FindImage(slot.desc);
    return slot;
}

// The water-reflection scaling over four passes: the reflection (colour and
// depth), its blur, the blur target in another pass, and a pass mixing a
// scaled and a plain target.
int Water(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    AmdGpu::Regs& regs = *f.regs;
    regs[AmdGpu::Reg::DbZReadBase] = 1;
    regs[0xA010] = 3; // DB_Z_INFO: 32-bit float
    regs[AmdGpu::Reg::DbDepthControl] = 6;
    Shader::Info blur;
    // The blur pass is recognised by its shader's hash. The passes around it go without shaders
    // and so cannot be mistaken for it.
    blur.pgm_hash = 0x6D29FB0F;
    Vulkan::GraphicsPipelineKey key{};
    key.mrt_mask = 1;
    key.color_samples = {1, 1};
    // Read from the image's current backing after the pass has begun, because beginning the pass
    // is what may exchange the backing for one of another scale.
    const auto scale_of = [&](const Vulkan::RenderTargetSlot& slot) {
        const auto& image = f.textures.GetImage(slot.image_id);
        return image.backing->scale;
    };
    // Prints the scale of the pass beside the scale of its images, which should agree. The key is
    // captured by reference, so the mask widened before the last call takes effect there.
    const auto pass = [&](const char* name, Vulkan::RenderTargets& targets,
                          const Vulkan::PassShaders& shaders) {
        f.binder.BeginResources(false);
        const Vulkan::RenderState state =
            f.binder.BeginRendering(key, targets, regs, nullptr, shaders);
        printf("%s: extent %ux%u render_scale=%u suppress=%u colour_scale=%u", name, state.width,
               state.height, state.render_scale, state.suppress, scale_of(targets.color[0]));
        if (targets.depth.image_id) {
            printf(" depth_scale=%u", scale_of(targets.depth));
        }
        printf("\n");
        f.binder.EndDraw();
    };
    Vulkan::RenderTargets reflection;
    reflection.color[0] = WaterTarget(f, arena.Address(kMiB), false);
    reflection.depth = WaterTarget(f, arena.Address(3 * kMiB), true);
    pass("reflection", reflection, {});
    Vulkan::RenderTargets blurred;
    blurred.color[0] = WaterTarget(f, arena.Address(5 * kMiB), false);
    pass("blur", blurred, {nullptr, &blur});
    // The same target again, now without the blur shader: this shows what happens to the image's
    // scale when a pass that is not the blur takes it over.
    pass("after", blurred, {});
    Vulkan::RenderTargets mixed;
    // Target 0 comes from the reflection pass and target 1 is new, so the two may enter the pass
    // with different scales. The mask of 3 below enables both.
    mixed.color[0] = reflection.color[0];
    mixed.color[1] = WaterTarget(f, arena.Address(7 * kMiB), false);
    key.mrt_mask = 3;
    pass("mixed", mixed, {});
    f.Wait();
    using namespace VideoCore::WaterScale;
    printf("counters depth=%llu colour=%llu scaled_passes=%llu mixed=%llu scratch_switches=%llu "
           "skipped_blurs=%llu\n",
           static_cast<unsigned long long>(g_counters[kDepth].load()),
           static_cast<unsigned long long>(g_counters[kColour].load()),
           static_cast<unsigned long long>(g_counters[kScaledPasses].load()),
           static_cast<unsigned long long>(g_counters[kMixed].load()),
           static_cast<unsigned long long>(g_counters[kScratchSwitches].load()),
           static_cast<unsigned long long>(g_counters[kSkippedBlurs].load()));
    // The address slots start out empty, so counting those that are not zero tells how many
    // targets were noted.
    u32 noted = 0;
    for (const auto& slot : g_addrs) {
        noted += slot.load() != 0 ? 1 : 0;
    }
    printf("addresses=%u\n", noted);
    return 0;
}

// Two binders over the same caches, as the main rasterizer and its MtbP1
// worker have, each driven from a thread of its own: the blur rule follows
// the binder's own previous pass. After binder A's scaled reflection,
// binder B's blur keeps scale 1, and A's blur takes the scale.
int WaterBinders(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    // The second binder has its own state of the previous pass but shares scheduler, caches and
    // registers with the first, so a blur that followed the shared state would give a different
    // scale here.
    ResourceBinder other{
        {&f.instance, &f.scheduler, &f.buffers, &f.textures, f.regs.get(), &f.compute}};
    AmdGpu::Regs& regs = *f.regs;
    regs[AmdGpu::Reg::DbZReadBase] = 1;
    regs[0xA010] = 3; // DB_Z_INFO: 32-bit float
    regs[AmdGpu::Reg::DbDepthControl] = 6;
    Shader::Info blur;
    blur.pgm_hash = 0x6D29FB0F;
    Vulkan::GraphicsPipelineKey key{};
    key.mrt_mask = 1;
    key.color_samples = {1, 1};
    Vulkan::RenderTargets reflection;
    reflection.color[0] = WaterTarget(f, arena.Address(kMiB), false);
    reflection.depth = WaterTarget(f, arena.Address(3 * kMiB), true);
    Vulkan::RenderTargets blurred;
    blurred.color[0] = WaterTarget(f, arena.Address(5 * kMiB), false);
    const auto pass = [&](const char* name, ResourceBinder& binder, Vulkan::RenderTargets& targets,
                          const Vulkan::PassShaders& shaders) {
        // Each pass runs on a new thread that is joined at once, so passes do not overlap and the
        // scheduler needs no lock here. What changes is the thread, so a rule kept for the thread
        // instead of the binder would also show.
        std::thread thread([&] {
            binder.BeginResources(false);
            const Vulkan::RenderState state =
                binder.BeginRendering(key, targets, regs, nullptr, shaders);
            printf("%s: render_scale=%u colour_scale=%u\n", name, state.render_scale,
                   f.textures.GetImage(targets.color[0].image_id).backing->scale);
            binder.EndDraw();
        });
        thread.join();
    };
    pass("A reflection", f.binder, reflection, {});
    // The last pass before this one was A's scaled reflection, but B has had none of its own. Its
    // blur should therefore print scale 1, and A's blur of the same target after it a greater one.
    pass("B blur", other, blurred, {nullptr, &blur});
    pass("A blur", f.binder, blurred, {nullptr, &blur});
    f.Wait();
    return 0;
}

// The periodic WaterScale line: the reflection pass begun three times with
// the scaled-pass count placed just below a multiple of 16,384; only the
// pass that makes the count 16,384 logs its depth target ("periodic").
int WaterPeriodic(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    // Printed so that an address in the logged line can be turned into an offset: the depth target
    // lies 3 MiB above this base.
    printf("arena base=%#llx\n", static_cast<unsigned long long>(arena.base));
    Fixture f{instance};
    AmdGpu::Regs& regs = *f.regs;
    regs[AmdGpu::Reg::DbZReadBase] = 1;
    regs[0xA010] = 3; // DB_Z_INFO: 32-bit float
    regs[AmdGpu::Reg::DbDepthControl] = 6;
    Vulkan::GraphicsPipelineKey key{};
    key.mrt_mask = 1;
    key.color_samples = {1, 1};
    Vulkan::RenderTargets reflection;
    reflection.color[0] = WaterTarget(f, arena.Address(kMiB), false);
    reflection.depth = WaterTarget(f, arena.Address(3 * kMiB), true);
    using namespace VideoCore::WaterScale;
    // The three passes are alike, so only the count can decide which of them logs: the first two
    // fall short of 16,384 and the third reaches it.
    for (u32 i = 0; i < 3; ++i) {
        if (i == 0) {
            // Passes 0, 1 and 2 make the count 16,382, 16,383 and 16,384.
            g_counters[kScaledPasses] = 16381;
        }
        f.binder.BeginResources(false);
        const Vulkan::RenderState state =
            f.binder.BeginRendering(key, reflection, regs, nullptr, {});
        printf("pass %u render_scale=%u scaled_passes=%llu\n", i, state.render_scale,
               static_cast<unsigned long long>(g_counters[kScaledPasses].load()));
        f.binder.EndDraw();
    }
    f.Wait();
    printf("counters depth=%llu colour=%llu scaled_passes=%llu\n",
           static_cast<unsigned long long>(g_counters[kDepth].load()),
           static_cast<unsigned long long>(g_counters[kColour].load()),
           static_cast<unsigned long long>(g_counters[kScaledPasses].load()));
    return 0;
}

// The movie quad's pass clears its first target to opaque black when its
// vertex constants put the quad at the reshaped corner.
int Movie(const Vulkan::Instance& instance) {
    // Works through a table in which the first row meets the conditions for the clear and each
    // other row breaks one: the corner, the reshaped quad, the size of the constants or the pixel
    // shader.
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    Vulkan::GraphicsPipelineKey key{};
    key.mrt_mask = 1;
    key.color_samples[0] = 1;
    Vulkan::RenderTargets targets;
    targets.color[0].desc = Rgba8(arena.Address(kMiB), 16, 16);
    targets.color[0].desc.type = TextureCache::BindingType::RenderTarget;
    targets.color[0].image_id = f.textures.FindImage(targets.color[0].desc);
    Shader::Info vertex;
    // Vertex and pixel shader are told by their hashes, and the constants are reached through the
    // vertex shader's first buffer, so the V# sits at word 0 of its user data.
    vertex.pgm_hash = 0xB03B3012;
    vertex.flattened_ud_buf.assign(8, 0);
    Shader::BufferResource constants;
    constants.sharp_idx = 0;
    vertex.buffers.push_back(constants);
    Shader::Info fragment;
    fragment.pgm_hash = 0xB94242A8;
    Shader::Info other = fragment;
    other.pgm_hash = 0x1234;
    // The constants live in guest memory, where the binder has to fetch them through the V#.
    // Floats 0, 1, 12 and 13 are filled in; the last ends at byte 56.
    float* c = reinterpret_cast<float*>(arena.At(2 * kMiB));
    struct Row {
        const char* name;
        float movie_x;
        float c0;
        u32 records;
        const Shader::Info* fragment;
    };
    const Row rows[] = {
        {"matching", 0.5f, 0.5f, 16, &fragment},
        {"another corner", 0.5f, 0.51f, 16, &fragment},
        {"no reshaped quad", 0.0f, 0.5f, 16, &fragment},
        {"60 bytes", 0.5f, 0.5f, 15, &fragment},
        {"another pixel shader", 0.5f, 0.5f, 16, &other},
    };
    for (const Row& row : rows) {
        // These globals say where the reshaped quad lies. They are set again for each row, because
        // a row with 0 stands for no reshaped quad and must not affect the next.
        ToviShape::g_movie_x = row.movie_x;
        ToviShape::g_movie_y = 0.25f;
        c[0] = row.c0;
        c[1] = 0.25f;
        c[12] = -0.5f;
        c[13] = -0.25f;
        // 16 records of 4 bytes cover the 64 bytes of constants. The row with 15 describes 60
        // bytes, which still include float 13, so that row tests the size check and not a missing
        // value.
        PutWords(vertex, 0, VSharp(arena.Address(2 * kMiB), 4, row.records));
        f.binder.BeginResources(false);
        const Vulkan::RenderState state =
            f.binder.BeginRendering(key, targets, *f.regs, nullptr, {&vertex, row.fragment});
        const auto& value = state.color[0].clear_value.color.float32;
        printf("%s: clear=%u value=%g,%g,%g,%g\n", row.name, state.color[0].clear, value[0],
               value[1], value[2], value[3]);
        f.binder.EndDraw();
    }
    f.Wait();
    return 0;
}

// One compute stage with one texture and one sampler whose descriptor words a
// game could write: every field at a value the tables do not expect.
int Hostile(const Vulkan::Instance& instance, const std::string& which) {
    // Starts from a valid texture and sampler and puts one thing out of range, chosen by name,
    // then binds it. The result is printed as bound or null with the number of writes, so the test
    // can see that binding survives the input and what it makes of it.
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    const u64 a = arena.Address(kMiB);
    AmdGpu::Image sharp = Descriptor(a, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 16, 16, 0,
                                     kLinear, ImageType::Color2D);
    // Word 1 holds the lowest level in bits 0 to 11 and the highest in bits 12 to 23. 0xFFF000
    // allows the full range; "min-lod-above-max" turns it round to 0xFFF, lowest at the maximum
    // and highest at 0.
    std::array<u32, 4> sampler_words{0, 0xFFF000, 0, 0};
    Shader::ImageResource resource{.sharp_idx = 16};
    // Replaces `width` bits from `shift` and cuts a value that is too wide. For "tile-27" the mask
    // is 0x01F00000 and the new bits are 0x01B00000. The width must stay below 32, or the shift
    // that forms the mask is undefined.
    const auto set_bits = [](u32& word, u32 shift, u32 width, u32 value) {
        const u32 mask = ((1u << width) - 1) << shift;
        word = (word & ~mask) | (value << shift & mask);
    };
    if (which == "tile-27") {
        set_bits(sharp.dw[3], 20, 5, 27);
    } else if (which == "depth-of-rgba") {
        // Only the resource is changed: the shader asks for a depth read of a colour format, which
        // the T# itself does not reveal.
        resource.is_depth = true;
    } else if (which == "depth-of-r16f") {
        sharp = Descriptor(a, DataFormat::Format16, NumberFormat::Float, 16, 16, 0, kLinear,
                           ImageType::Color2D);
        resource.is_depth = true;
    } else if (which == "swizzle-2") {
        set_bits(sharp.dw[3], 0, 3, 2);
    } else if (which == "swizzle-3") {
        set_bits(sharp.dw[3], 9, 3, 3);
    } else if (which == "mip-filter-3") {
        set_bits(sampler_words[2], 26, 2, 3);
    } else if (which == "min-lod-above-max") {
        sampler_words[1] = 0xFFF;
    } else if (which == "layers-8192") {
        // The last argument is the index of the last layer, so 8191 describes 8192 layers. The 1x1
        // size keeps the image small in spite of that.
        sharp = Descriptor(a, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 1, 1, 0, kLinear,
                           ImageType::Color2DArray, 8191);
        resource.is_array = true;
    } else if (which == "depth-8192") {
        sharp = Descriptor(a, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 1, 1, 0, kLinear,
                           ImageType::Color3D, 8191);
    } else if (which == "msaa-array") {
        sharp = Descriptor(a, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 16, 16, 2, kThin,
                           ImageType::Color2DMsaaArray, 1);
        resource.is_array = true;
    } else if (which == "base-above-last") {
        // The last level of this T# is 0, so a base level of 9 lies above it, and a count worked
        // out as last - base + 1 would wrap below zero in unsigned arithmetic. Word 5 gets a base
        // layer of 7 in the same way.
        set_bits(sharp.dw[3], 12, 4, 9);
        set_bits(sharp.dw[5], 0, 13, 7);
    } else if (which == "top-of-space") {
        // The address is 256 bytes below 2^46, while the 64x64 texture needs 64 * 64 * 4 = 16384
        // bytes, so its range runs over that boundary.
        sharp = Descriptor((u64{1} << 46) - 256, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 64,
                           64, 0, kLinear, ImageType::Color2D);
    } else if (which != "plain") {
        // The same code an unknown mode returns, given before anything is bound, so a mistyped
        // case name does not pass for a result.
        return 2;
    }

    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Compute;
    info.flattened_ud_buf.assign(32, 0);
    PutWords(info, 16, sharp.dw);
    info.images.push_back(resource);
    Shader::SamplerResource sampler{};
    sampler.is_inline = 1;
    sampler.inline_sampler = sampler_words;
    info.samplers.push_back(sampler);

    f.binder.BeginResources(true);
    Shader::Backend::Bindings bindings{0, 0, 0};
    const bool bound = f.binder.BindTextures(info, bindings);
    // The list is tested for emptiness first, so a bind that kept no texture at all counts as null
    // instead of being indexed.
    const bool null_image = f.binder.TextureBinds().empty() || !f.binder.TextureBinds()[0].image_id;
    printf("hostile %s bound=%d null=%d writes=%zu\n", which.c_str(), bound ? 1 : 0,
           null_image ? 1 : 0, f.binder.descriptor_writes.size());
    f.Wait();
    f.binder.EndDraw();
    return 0;
}

// A two-sample depth image whose sample 0 holds 0.25 and sample 1 holds
// 0.75 everywhere, drawn with sample shading.
constexpr const char* kFillVertex = R"(#version 450
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";
// Reading gl_SampleID makes the shader run for each sample, which is how one triangle can leave a
// different depth in each.
constexpr const char* kFillFragment = R"(#version 450
void main() {
    gl_FragDepth = gl_SampleID == 0 ? 0.25 : 0.75;
}
)";

// Every sample of a two-sample R32_UINT image into a buffer:
// o[(y * 16 + x) * 2 + s].
constexpr const char* kSamplesShader = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform utexture2DMS ids;
layout(std430, binding = 1) buffer O { uint o[]; };
void main() {
    ivec2 at = ivec2(gl_LocalInvocationID.xy);
    for (int s = 0; s < 2; ++s) {
        o[(at.y * 16 + at.x) * 2 + s] = texelFetch(ids, at, s).r;
    }
}
)";

// Draws `fragment` over every sample of a D32_SFLOAT image of `samples`
// samples in the depth-attachment layout, with sample shading.
void DrawDepthSamples(Fixture& f, vk::Image image, u32 width, u32 height,
                      vk::SampleCountFlagBits samples, const char* fragment_source) {
    // Builds a pipeline for this one draw, records it, waits and destroys everything again. The
    // image must already be in the depth-attachment layout, and the earlier contents do not matter
    // because the attachment is cleared on load.
    const vk::Device device = f.instance.GetDevice();
    const vk::ShaderModule vertex =
        Vulkan::Compile(kFillVertex, vk::ShaderStageFlagBits::eVertex, device);
    const vk::ShaderModule fragment =
        Vulkan::Compile(fragment_source, vk::ShaderStageFlagBits::eFragment, device);
    const vk::PipelineLayout layout = device.createPipelineLayout({}).value;
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"},
        vk::PipelineShaderStageCreateInfo{
            {}, vk::ShaderStageFlagBits::eFragment, fragment, "main"}};
    const vk::PipelineVertexInputStateCreateInfo input{};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{{},
                                                            vk::PrimitiveTopology::eTriangleList};
    // One viewport and one scissor are declared without values, since both are dynamic state and
    // are set in the recorded commands.
    const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.lineWidth = 1.0f;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    multisample.rasterizationSamples = samples;
    // Sample shading with a minimum of 1.0 asks for an invocation for each sample, so each one
    // stores its own depth.
    multisample.sampleShadingEnable = VK_TRUE;
    multisample.minSampleShading = 1.0f;
    vk::PipelineDepthStencilStateCreateInfo depth_state{};
    // Vulkan writes depth only while the depth test is enabled. The compare operation that accepts
    // everything then lets each fragment through, whatever the clear left behind.
    depth_state.depthTestEnable = VK_TRUE;
    depth_state.depthWriteEnable = VK_TRUE;
    depth_state.depthCompareOp = vk::CompareOp::eAlways;
    const vk::PipelineColorBlendStateCreateInfo blend{};
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    const vk::Format format = vk::Format::eD32Sfloat;
    // Dynamic rendering has no render pass object, so the depth format reaches the pipeline
    // through this chained structure and must match the view's format used below.
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.depthAttachmentFormat = format;
    vk::GraphicsPipelineCreateInfo info{};
    info.pNext = &rendering;
    info.setStages(stages);
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_state;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    const vk::Pipeline pipeline = device.createGraphicsPipeline({}, info).value;
    const vk::ImageView view = device
                                   .createImageView({{},
                                                     image,
                                                     vk::ImageViewType::e2D,
                                                     format,
                                                     {},
                                                     {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1}})
                                   .value;
    f.scheduler.EndRendering();
    // Everything is captured by value: the handles stay valid until the destroy calls, which come
    // after the wait.
    f.scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        vk::RenderingAttachmentInfo attachment{};
        attachment.imageView = view;
        attachment.imageLayout = vk::ImageLayout::eDepthAttachmentOptimal;
        attachment.loadOp = vk::AttachmentLoadOp::eClear;
        attachment.storeOp = vk::AttachmentStoreOp::eStore;
        attachment.clearValue.depthStencil = vk::ClearDepthStencilValue{1.0f, 0};
        vk::RenderingInfo pass{};
        pass.renderArea = vk::Rect2D{{0, 0}, {width, height}};
        pass.layerCount = 1;
        pass.pDepthAttachment = &attachment;
        cmdbuf.beginRendering(pass);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(width),
                                           static_cast<float>(height), 0.0f, 1.0f});
        cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, {width, height}});
        // The vertex shader turns indices 0, 1 and 2 into (-1, -1), (3, -1) and (-1, 3), a
        // triangle that covers the whole viewport without a vertex buffer or an inner edge.
        cmdbuf.draw(3, 1, 0, 0);
        cmdbuf.endRendering();
    });
    // The pipeline, view and modules are destroyed right after this, and Vulkan forbids that while
    // submitted work may still use them.
    f.Wait();
    device.destroyImageView(view);
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(layout);
    device.destroyShaderModule(fragment);
    device.destroyShaderModule(vertex);
}

void FillTwoSampleDepth(Fixture& f, Image& depth) {
    f.scheduler.EndRendering();
    // Recorded before the draw, because DrawDepthSamples attaches the image in this layout and
    // makes no transition itself.
    depth.Transit(vk::ImageLayout::eDepthAttachmentOptimal,
                  vk::AccessFlagBits2::eDepthStencilAttachmentWrite, {});
    DrawDepthSamples(f, depth.GetImage(), depth.info.width, depth.info.height,
                     vk::SampleCountFlagBits::e2, kFillFragment);
}

// The ID buffer a shader reads, derived from the last two-sample depth
// target whose sample locations are `sample_locs`: first with no such
// target, then over a 16x16 depth image, then over one of another size.
// Prints rows 0 and 1 of the ID buffer (sample 0, sample 1 of pixel 0) and
// whether every pixel repeats its row's pair by row parity.
int NeoId(const Vulkan::Instance& instance, u32 sample_locs) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    constexpr u32 kSide = 16;
    // DepthInfo describes a single sample, so after the sample count is raised the size is worked
    // out again. An old size would cover only part of the image in guest memory.
    const auto two_sample_depth = [&](u64 offset, u32 side) {
        TextureCache::ImageDesc desc;
        desc.info = DepthInfo(arena.Address(offset), side, side, vk::Format::eD32Sfloat);
        desc.info.num_samples = 2;
        desc.info.UpdateSize();
        desc.type = TextureCache::BindingType::DepthTarget;
        desc.view_info.format = vk::Format::eD32Sfloat;
        return f.textures.FindImage(desc);
    };
    const Common::SlotId depth_id = two_sample_depth(kMiB, kSide);
    const Common::SlotId small_id = two_sample_depth(4 * kMiB, 8);
    // Without two-sample images the cache's images fall back to one sample:
    // the pass refuses and only the binding shows.
    const bool supported =
        Vulkan::NeoId::DeviceTakesTwoSamples(instance.GetLimits(), instance.GetFeatures());
    printf("supported=%d\n", supported ? 1 : 0);
    // Without two-sample support the images have one sample, and a pipeline with two would not fit
    // them, so the depth is left unfilled.
    if (supported) {
        FillTwoSampleDepth(f, f.textures.GetImage(depth_id));
    }

    // The ID buffer: a two-sample R32_UINT texture read by a shader.
    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Compute;
    info.flattened_ud_buf.assign(24, 0);
    const AmdGpu::Image ids =
        Descriptor(arena.Address(8 * kMiB), DataFormat::Format32, NumberFormat::Uint, kSide, kSide,
                   1, kLinear, ImageType::Color2DMsaa);
    PutWords(info, 16, ids.dw);
    info.images.push_back({.sharp_idx = 16});

    std::vector<vk::DescriptorSetLayoutBinding> layout{
        {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute}};
    Kernel kernel{instance, kSamplesShader, layout};
    // Two words for each of 256 pixels make 2048 bytes. The buffer is in device memory and so
    // needs the transfer source usage, as ReadBack copies out of it.
    Buffer out{instance,
               f.scheduler,
               MemoryUsage::DeviceLocal,
               0,
               vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eTransferSrc,
               kSide * kSide * 2 * 4};
    const auto bind_and_read = [&](const char* name) {
        f.binder.BeginResources(true);
        Shader::Backend::Bindings bindings{};
        const bool bound = f.binder.BindTextures(info, bindings);
        // The shader below reads a multisampled image, which the fallback does not supply. This
        // branch ends the draw and prints only whether the bind held and how often the derivation
        // has run.
        if (!supported) {
            f.binder.EndDraw();
            f.Wait();
            printf("%s bound=%d runs=%llu\n", name, bound ? 1 : 0,
                   (unsigned long long)f.binder.NeoIdRuns());
            return;
        }
        // The writes below point at these two locals, and the recorded function copies only the
        // writes. They remain valid because ReadBack waits for the work before this function
        // returns.
        const vk::DescriptorImageInfo bound_ids = f.binder.ImageDescriptors()[0];
        const vk::DescriptorBufferInfo target{out.Handle(), 0, VK_WHOLE_SIZE};
        std::vector<vk::WriteDescriptorSet> writes{
            {{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &bound_ids},
            {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &target}};
        f.scheduler.EndRendering();
        f.scheduler.Record([&kernel, writes](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, kernel.pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, kernel.layout, 0, writes);
            cmdbuf.dispatch(1, 1, 1);
        });
        f.binder.EndDraw();
        const std::vector<u8> bytes = f.ReadBack(out.Handle(), 0, kSide * kSide * 2 * 4);
        std::vector<u32> words(kSide * kSide * 2);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        bool by_row = true;
        for (u32 y = 0; y < kSide; ++y) {
            for (u32 x = 0; x < kSide; ++x) {
                for (u32 s = 0; s < 2; ++s) {
                    // A row is 16 * 2 = 32 words long, so the pair of row y is compared with the
                    // one at the start of row 0 or 1. For x = 3, y = 5, s = 1 that is word 167
                    // against word 33.
                    by_row = by_row && words[(y * kSide + x) * 2 + s] == words[(y % 2) * 32 + s];
                }
            }
        }
        printf("%s bound=%d runs=%llu row0=%08x,%08x row1=%08x,%08x by_row=%d\n", name,
               bound ? 1 : 0, (unsigned long long)f.binder.NeoIdRuns(), words[0], words[1],
               words[32], words[33], by_row ? 1 : 0);
    };
    // Known contents, so that a pass that records nothing shows.
    TextureCache::ImageDesc id_desc;
    id_desc.info = ImageInfo{ids, false};
    const Common::SlotId id_image = f.textures.FindImage(id_desc);
    // The marker stays in the image wherever no derivation writes, so the "none" and "other size"
    // lines can be told from "derived".
    ClearUint(f, f.textures.GetImage(id_image), 0xD00D);
    bind_and_read("none");
    // Set by hand in the way a depth pass would leave it: address, extent and sample locations of
    // the last two-sample target. The first image has the extent of the ID buffer.
    f.binder.neo_depth = {arena.Address(kMiB), kSide, kSide, 1, sample_locs};
    bind_and_read("derived");
    f.binder.neo_depth = {arena.Address(4 * kMiB), 8, 8, 1, sample_locs};
    // Alone, the derivation over a depth image of another size records
    // nothing but still counts as a use of the depth image.
    f.textures.GetImage(small_id).access_tick = ~u64{0};
    // Both counters run on from the work before, so they are taken just ahead of the call and only
    // the differences are printed.
    const u64 borrows = f.scheduler.BorrowCount();
    const u64 recorded = f.scheduler.RecordedCount();
    // Called directly and not through BindTextures, so that no other recorded work of a bind blurs
    // the two differences.
    f.binder.DeriveNeoIdBuffer(f.textures.GetImage(id_image));
    printf("mismatch borrows=%llu recorded=%llu stamped=%d\n",
           (unsigned long long)(f.scheduler.BorrowCount() - borrows),
           (unsigned long long)(f.scheduler.RecordedCount() - recorded),
           f.textures.GetImage(small_id).access_tick != ~u64{0} ? 1 : 0);
    // The call above may have stamped the image, so the marker value is put back; the check after
    // the next bind would otherwise prove nothing.
    f.textures.GetImage(small_id).access_tick = ~u64{0};
    bind_and_read("other size");
    printf("small stamped=%d\n", f.textures.GetImage(small_id).access_tick != ~u64{0} ? 1 : 0);
    return 0;
}

// The derivation's compute pass (the binder's NeoIdDerive, views and
// record) over a depth image of 33x9 pixels whose every sample holds its
// own value, checked against a reference worked out here from the pairing
// rule: on rows where (y + parity) is odd ID sample s takes depth sample s,
// on the others the other one; the ID is the depth's bit pattern under the
// mask. Parity and mask come from the binder's switches and `sample_locs`,
// as in the binder. In every third column (x % 3 == 0) the two depth
// samples differ only in their low 12 bits. The pass runs at two
// samples where the device has them, else at four (the shader reads and
// writes samples 0 and 1 only; samples 2 and 3 of the ID image must keep
// their cleared value), else the probe says why it skips.
constexpr u32 kNeoPassWidth = 33;
// With 33x9 pixels neither side is a multiple of 8, so the reader's 8x8 groups are only partly
// filled at the right and bottom edges.
constexpr u32 kNeoPassHeight = 9;
constexpr u32 kNeoPassKept = 0xD00D;

// x, at most 32, takes bits 13 to 18 and y, at most 8, bits 19 to 22, so pixels do not collide. As
// floats the values lie between 0.125 and 0.25, inside the depth range. Pixel (1, 0) gives
// 0x3E002025 for sample 0 and 0x3E00302A for sample 1; pixel (0, 0) gives 0x3E000123 and
// 0x3E0003C8.
u32 NeoPassDepthBits(u32 x, u32 y, u32 s) {
    const u32 high = 0x3E000000u | y << 19 | x << 13;
    if (x % 3 == 0) {
        return high | ((0x123u + s * 0x2A5u) & 0xFFFu);
    }
    return high + s * 0x1000u + ((x * 37u + y * 11u + s * 5u) & 0xFFFu);
}

// The same arithmetic as NeoPassDepthBits, so a change has to be made in both. The pattern is
// passed on as a float unchanged, and a D32 float attachment keeps all of its bits for the
// comparison.
constexpr const char* kNeoPassFragment = R"(#version 450
uint DepthBits(uint x, uint y, uint s) {
    uint high = 0x3E000000u | (y << 19) | (x << 13);
    if (x % 3u == 0u) {
        return high | ((0x123u + s * 0x2A5u) & 0xFFFu);
    }
    return high + s * 0x1000u + ((x * 37u + y * 11u + s * 5u) & 0xFFFu);
}
void main() {
    uvec2 at = uvec2(gl_FragCoord.xy);
    gl_FragDepth = uintBitsToFloat(DepthBits(at.x, at.y, uint(gl_SampleID)));
}
)";

// Every sample of an R32_UINT multisampled image into a buffer:
// o[(y * width + x) * samples + s].
constexpr const char* kNeoPassReadShader = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform utexture2DMS ids;
layout(std430, binding = 1) buffer O { uint o[]; };
layout(push_constant) uniform P { uint width; uint height; uint samples; } p;
void main() {
    uvec2 at = gl_GlobalInvocationID.xy;
    if (at.x >= p.width || at.y >= p.height) {
        return;
    }
    for (uint s = 0u; s < p.samples; ++s) {
        o[(at.y * p.width + at.x) * p.samples + s] = texelFetch(ids, ivec2(at), int(s)).r;
    }
}
)";

// Runs the derivation's pass alone on two images of its own and compares each sample with a value
// computed on the host. In order: find a usable sample count, fill depth and IDs, record the pass,
// read the samples through a buffer, compare, and last check the reuse of views. Where the device
// cannot take part it prints a reason and returns 0.
int NeoIdPass(const Vulkan::Instance& instance, u32 sample_locs) {
    const vk::Device device = instance.GetDevice();
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    if (!instance.GetFeatures().shaderStorageImageMultisample) {
        printf("skip: the device writes no multisampled storage images "
               "(shaderStorageImageMultisample)\n");
        return 0;
    }
    using U = vk::ImageUsageFlagBits;
    const vk::ImageUsageFlags depth_usage = U::eSampled | U::eDepthStencilAttachment;
    const vk::ImageUsageFlags id_usage = U::eSampled | U::eStorage | U::eTransferDst;
    // A combination the device does not support gives an empty set, so it removes all counts from
    // the intersection below and does not end the probe.
    const auto format_counts = [&](vk::Format format, vk::ImageUsageFlags usage) {
        const auto properties = instance.GetPhysicalDevice().getImageFormatProperties(
            format, vk::ImageType::e2D, vk::ImageTiling::eOptimal, usage, {});
        return properties.result == vk::Result::eSuccess ? properties.value.sampleCounts
                                                         : vk::SampleCountFlags{};
    };
    // A count must be usable for every role of the two images: sampled depth, depth attachment and
    // storage image in general, and these formats with exactly these usages.
    const vk::SampleCountFlags offered =
        limits.sampledImageDepthSampleCounts & limits.storageImageSampleCounts &
        limits.framebufferDepthSampleCounts & format_counts(vk::Format::eD32Sfloat, depth_usage) &
        format_counts(vk::Format::eR32Uint, id_usage);
    u32 samples = 0;
    for (const vk::SampleCountFlagBits candidate :
         {vk::SampleCountFlagBits::e2, vk::SampleCountFlagBits::e4}) {
        // The candidates are tried in order and the first hit stays, so two samples win over four.
        // Each flag's value equals its sample count, which is why the cast yields 2 or 4.
        if (samples == 0 && (offered & candidate)) {
            samples = static_cast<u32>(candidate);
        }
    }
    if (samples == 0) {
        printf("skip: the device has neither two nor four samples for depth sampling, depth "
               "attachments and R32_UINT storage images\n");
        return 0;
    }
    const auto count = static_cast<vk::SampleCountFlagBits>(samples);
    constexpr u32 W = kNeoPassWidth;
    constexpr u32 H = kNeoPassHeight;
    const u32 parity = Vulkan::NeoId::Parity(Vulkan::NeoId::ParitySwitch(), sample_locs);
    const u32 mask = Vulkan::NeoId::MaskSwitch();
    printf("samples=%u parity=%u mask=%08x\n", samples, parity, mask);

    Fixture f{instance};
    // The images are made outside the texture cache and differ only in format and usage; both have
    // the chosen sample count, one level and one layer.
    const auto make_image = [&](vk::Format format, vk::ImageUsageFlags usage) {
        VideoCore::UniqueImage image{device, instance.GetAllocator()};
        image.Create(vk::ImageCreateInfo{{},
                                         vk::ImageType::e2D,
                                         format,
                                         vk::Extent3D{W, H, 1},
                                         1,
                                         1,
                                         count,
                                         vk::ImageTiling::eOptimal,
                                         usage,
                                         vk::SharingMode::eExclusive,
                                         {},
                                         vk::ImageLayout::eUndefined});
        return image;
    };
    VideoCore::UniqueImage depth = make_image(vk::Format::eD32Sfloat, depth_usage);
    VideoCore::UniqueImage ids = make_image(vk::Format::eR32Uint, id_usage);
    using S = vk::PipelineStageFlagBits2;
    using A = vk::AccessFlagBits2;
    using L = vk::ImageLayout;
    const auto barrier = [](vk::Image image, vk::ImageAspectFlags aspect,
                            vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access, L from,
                            vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access, L to) {
        return vk::ImageMemoryBarrier2{src_stage,
                                       src_access,
                                       dst_stage,
                                       dst_access,
                                       from,
                                       to,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       image,
                                       {aspect, 0, 1, 0, 1}};
    };
    constexpr auto kDepthAspect = vk::ImageAspectFlagBits::eDepth;
    constexpr auto kColour = vk::ImageAspectFlagBits::eColor;
    // The returned structure only points at the list, so the array must live until the barrier
    // command has been recorded; the callers keep it in a local of the recorded function.
    const auto barriers = [](std::span<const vk::ImageMemoryBarrier2> list) {
        vk::DependencyInfo info{};
        info.setImageMemoryBarriers(list);
        return info;
    };

    // The inputs: each depth sample its own value, the ID image cleared.
    f.scheduler.EndRendering();
    // Both images start from the undefined layout, which discards their contents. Nothing is lost:
    // the ID image is cleared here and the depth image on load in the draw that follows.
    f.scheduler.Record(
        [barrier, barriers, d = depth.Get(), i = ids.Get()](vk::CommandBuffer cmdbuf) {
            const std::array before{
                barrier(d, kDepthAspect, S::eNone, A::eNone, L::eUndefined,
                        S::eEarlyFragmentTests | S::eLateFragmentTests,
                        A::eDepthStencilAttachmentRead | A::eDepthStencilAttachmentWrite,
                        L::eDepthAttachmentOptimal),
                barrier(i, kColour, S::eNone, A::eNone, L::eUndefined, S::eClear, A::eTransferWrite,
                        L::eTransferDstOptimal)};
            cmdbuf.pipelineBarrier2(barriers(before));
            vk::ClearColorValue colour;
            // This value marks samples the pass must not touch; with four samples, samples 2 and 3
            // are expected to hold it still at the end.
            colour.uint32 = std::array<u32, 4>{kNeoPassKept, 0, 0, 0};
            cmdbuf.clearColorImage(i, L::eTransferDstOptimal, colour,
                                   vk::ImageSubresourceRange{kColour, 0, 1, 0, 1});
        });
    DrawDepthSamples(f, depth.Get(), W, H, count, kNeoPassFragment);

    // The pass, as the binder records it (both images in the general layout).
    Vulkan::NeoIdDerive derive{device};
    // The views are asked for with the image's serial beside its handle, because a handle may be
    // given out again after an image is destroyed.
    const vk::ImageView depth_view =
        derive.DepthView(depth.Get(), depth.Serial(), vk::Format::eD32Sfloat);
    const vk::ImageView id_view = derive.IdView(ids.Get(), ids.Serial());
    // The object is captured by reference and the rest by value, so it has to outlive the recorded
    // work; the read-back further down waits for that.
    f.scheduler.Record([=, &derive, d = depth.Get(), i = ids.Get()](vk::CommandBuffer cmdbuf) {
        // The depth writes must be finished before the compute shader samples them, and the clear
        // before it stores into the ID image; otherwise the clear could overwrite results.
        const std::array before{
            barrier(d, kDepthAspect, S::eEarlyFragmentTests | S::eLateFragmentTests,
                    A::eDepthStencilAttachmentWrite, L::eDepthAttachmentOptimal, S::eComputeShader,
                    A::eShaderSampledRead, L::eGeneral),
            barrier(i, kColour, S::eClear, A::eTransferWrite, L::eTransferDstOptimal,
                    S::eComputeShader, A::eShaderStorageWrite, L::eGeneral)};
        cmdbuf.pipelineBarrier2(barriers(before));
        derive.Record(cmdbuf, depth_view, id_view, W, H, parity, mask);
        // The layout stays general and only the access changes: the reader's fetches must wait for
        // the stores of the pass. The descriptor below names the same layout.
        const std::array after{barrier(i, kColour, S::eComputeShader, A::eShaderStorageWrite,
                                       L::eGeneral, S::eComputeShader, A::eShaderSampledRead,
                                       L::eGeneral)};
        cmdbuf.pipelineBarrier2(barriers(after));
    });

    // Every sample of the ID image into a buffer, then to the host.
    const std::array read_layout{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute}};
    Kernel reader{instance, kNeoPassReadShader, read_layout};
    // With two samples this is 33 * 9 * 2 * 4 = 2376 bytes, with four 4752.
    const u64 size = u64{W} * H * samples * 4;
    Buffer out{instance,
               f.scheduler,
               MemoryUsage::DeviceLocal,
               0,
               vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eTransferSrc,
               size};
    const vk::DescriptorImageInfo id_read{{}, id_view, L::eGeneral};
    const vk::DescriptorBufferInfo target{out.Handle(), 0, VK_WHOLE_SIZE};
    const std::array<u32, 3> extent{W, H, samples};
    f.scheduler.Record(
        [=, pipeline = reader.pipeline, layout = reader.layout](vk::CommandBuffer cmdbuf) {
            // The writes are built inside the recorded function, so their pointers refer to its
            // own copies of the two descriptor infos and not to locals outside.
            const std::array writes{
                vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &id_read},
                vk::WriteDescriptorSet{
                    {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &target}};
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            // Twelve bytes are pushed, well inside the range the kernel declared for a whole
            // PushData.
            cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(extent),
                                 extent.data());
            // Rounded up, 33x9 pixels need 5x2 groups, which cover 40x16; the shader returns early
            // for invocations outside the image.
            cmdbuf.dispatch((W + 7) / 8, (H + 7) / 8, 1);
        });
    const std::vector<u8> bytes = f.ReadBack(out.Handle(), 0, size);
    std::vector<u32> read(bytes.size() / 4);
    std::memcpy(read.data(), bytes.data(), bytes.size());

    // The reference.
    u32 mismatches = 0;
    u32 equal_pairs = 0;
    for (u32 y = 0; y < H; ++y) {
        // With parity 1 row 0 is straight and row 1 crossed; with parity 0 it is the other way
        // round.
        const bool straight = (y + parity) % 2 == 1;
        for (u32 x = 0; x < W; ++x) {
            const u32* at = &read[(y * W + x) * samples];
            for (u32 s = 0; s < samples; ++s) {
                // Samples from 2 upward are dealt with first, which also keeps 1 - s from
                // wrapping. On a crossed row ID sample 0 must hold the bits of depth sample 1, cut
                // by the mask.
                const u32 want =
                    s >= 2 ? kNeoPassKept : NeoPassDepthBits(x, y, straight ? s : 1 - s) & mask;
                // Each mismatch is counted but only the first eight are printed, so a wrong
                // pairing does not flood the output with hundreds of lines.
                if (at[s] != want && ++mismatches <= 8) {
                    printf("mismatch x=%u y=%u s=%u read=%08x want=%08x\n", x, y, s, at[s], want);
                }
            }
            // The mask shows in this count. If it drops the low 12 bits, the pairs in columns 0,
            // 3, ... 30 become equal, 11 columns in 9 rows or 99 pairs; if it keeps all bits, none
            // are equal.
            equal_pairs += at[0] == at[1] ? 1 : 0;
        }
    }
    // Which pairing each of the first two rows shows, from column 1.
    const auto pairing = [&](u32 y) {
        // Column 1 is used because the samples in column 0 differ only in their low 12 bits. A
        // mask that drops those would make both pairings look the same there.
        const u32* at = &read[(y * W + 1) * samples];
        const u32 d0 = NeoPassDepthBits(1, y, 0) & mask;
        const u32 d1 = NeoPassDepthBits(1, y, 1) & mask;
        return at[0] == d0 && at[1] == d1   ? "straight"
               : at[0] == d1 && at[1] == d0 ? "crossed"
                                            : "neither";
    };
    printf("row0=%s row1=%s mismatches=%u equal_pairs=%u\n", pairing(0), pairing(1), mismatches,
           equal_pairs);

    // Views: the same backings keep theirs; a handle that comes back for
    // another image (a new serial) gets a new one.
    const size_t made = derive.ViewCount();
    // Asking again with the same handle and serial must return the same views. The second asks for
    // a handle with another serial, as after reuse, and has to get a new one; the two printed
    // counts show that only this made a view.
    const bool kept =
        derive.DepthView(depth.Get(), depth.Serial(), vk::Format::eD32Sfloat) == depth_view &&
        derive.IdView(ids.Get(), ids.Serial()) == id_view;
    const bool renewed = derive.IdView(ids.Get(), ids.Serial() + 1000) != id_view;
    printf("views=%zu kept=%d renewed=%d views=%zu\n", made, kept ? 1 : 0, renewed ? 1 : 0,
           derive.ViewCount());
    // The views belong to `derive`, which is destroyed before the fixture, so the remaining work
    // is finished first.
    f.Wait();
    return 0;
}

// The binding's measurements over one compute stage: two reads of one new
// guest range, a written range and the flattened user data. Prints the bind
// probe (uploads per binding, cycles of the bindings that are not plain
// reads), the per-thread draw-cost sums (ORVANE_DRAW_COST: the buffer
// cache's walk and rest cycles of each obtain) and the async-compute
// censuses (ORVANE_ASC_V2_CENSUS) fed from the stage's buffers.
int Measures(const Vulkan::Instance& instance) {
    // Binds one prepared stage under the probe, feeds the censuses by hand, then binds twice more
    // with other probe settings. The printed lines build on each other, because the probe and the
    // sums are read through references and the buffers stay in the cache from the first bind.
    test::BackedArena arena{4 * kMiB};
    Fixture f{instance};
    std::memset(arena.At(0x10000), 0x5A, 0x20000);
    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Compute;
    info.flattened_ud_buf.assign(24, 0);
    PutWords(info, 16, VSharp(arena.Address(0x10000), 4, 64));
    PutWords(info, 20, VSharp(arena.Address(0x20000), 4, 64));
    const auto guest = [](u32 sharp, bool written) {
        Shader::BufferResource resource;
        resource.sharp_idx = sharp;
        resource.is_written = written;
        return resource;
    };
    Shader::BufferResource flat;
    flat.buffer_type = Shader::BufferType::SrtFlatbuf;
    // Copied before any buffer is added, so this stage has the same user data but only the two
    // plain reads given to it below.
    Shader::Info reads = info;
    // The order sets the positions in the printed uploads: 0 and 1 read the same range, so the
    // second finds it already uploaded by the first; 2 is the written range and 3 the flattened
    // user data.
    for (const Shader::BufferResource& resource :
         {guest(16, false), guest(16, false), guest(20, true), flat}) {
        info.buffers.push_back(resource);
    }
    reads.buffers.push_back(guest(16, false));
    reads.buffers.push_back(guest(16, false));

    const auto bind = [&](const Shader::Info& stage, bool active, bool cycles) {
        f.binder.BeginResources(true);
        // Assigned after BeginResources and before the bind. The assignment also zeroes the cycles
        // and the upload counts, so each bind starts clean even when the probe is off.
        f.binder.bind_probe = {active, cycles, 0, {}};
        Shader::Backend::Bindings bindings{};
        Vulkan::PushData push{};
        f.binder.BindBuffers(stage, bindings, push);
    };
    bind(info, true, true);
    // A reference to the binder's own probe, so the later prints see the values of the later binds
    // without fetching it again.
    const Vulkan::BindProbe& probe = f.binder.bind_probe;
    printf("probe uploaded=%u,%u,%u,%u cycles=%d\n", probe.probe_uploaded[0],
           probe.probe_uploaded[1], probe.probe_uploaded[2], probe.probe_uploaded[3],
           probe.probe_cycles != 0 ? 1 : 0);
    const Vulkan::BindStats::DrawCost& cost = Vulkan::BindStats::ThreadDrawCost();
    // Class 0 collects the read bindings and class 1 the written ones; bindings that are not guest
    // ranges are counted separately. Cycle sums vary from run to run, so they are printed only as
    // zero or not.
    const auto& read = cost.classes[0];
    const auto& written = cost.classes[1];
    printf("cost read=%llu written=%llu special=%llu walk=%d,%d rest=%d,%d\n",
           (unsigned long long)read.count, (unsigned long long)written.count,
           (unsigned long long)cost.special_bindings, read.walk != 0 ? 1 : 0,
           written.walk != 0 ? 1 : 0, read.sync_rest != 0 ? 1 : 0, written.sync_rest != 0 ? 1 : 0);

    // The censuses: binding 0's buffer read at tick T by the main stream.
    const u64 tick = f.scheduler.CurrentTick();
    VideoCore::Buffer& buffer =
        f.buffers.GetBuffer(f.buffers.FindBuffer(arena.Address(0x10000), 256));
    buffer.asc_bound = 1;
    // Logs an access to the very range that binding 0 covers, at the current tick, so the waits
    // below have an entry to be compared with.
    buffer.NoteGfxAccess(tick, 0, arena.Address(0x10000), 256, 9, nullptr);
    // Three waits on one binding: one not flushed, one flushed at the logged tick and one flushed
    // at a tick five later, for which the buffer has no access logged.
    f.binder.NoteAscWait(0, tick, false);
    f.binder.NoteAscWait(0, tick, true);
    f.binder.NoteAscWait(0, tick + 5, true);
    u32 asked = 0;
    f.binder.NoteAscShadow(info, tick,
                           [&](Common::SlotId, u64 base, u64, bool is_written, u64, u64& detail) {
                               ++asked;
                               detail = base & 0xFFFFFF;
                               return static_cast<u8>(is_written ? 13 : 0);
                           });
    const auto& waits = Vulkan::BindStats::AscI2();
    const auto& shadow = Vulkan::BindStats::AscShadow();
    printf("i2 waits=%llu log=%llu no_overlap=%llu shadow candidates=%llu open=%llu range=%llu "
           "k13=%llu asked=%u\n",
           (unsigned long long)waits.flushed_waits, (unsigned long long)waits.with_log,
           (unsigned long long)waits.no_range_overlap, (unsigned long long)shadow.candidates,
           (unsigned long long)shadow.per_buffer_open_conflicts,
           (unsigned long long)shadow.range_open_conflicts, (unsigned long long)shadow.kinds[13],
           asked);

    // The probe off leaves it alone; timing plain reads adds nothing.
    bind(info, false, false);
    // `probe` still refers to the binder's member, which the bind has just reset; values other
    // than 0 would mean that a switched-off probe was still written to.
    printf("idle cycles=%llu uploaded=%u\n", (unsigned long long)probe.probe_cycles,
           probe.probe_uploaded[0]);
    // Timing is on, but this stage has only plain reads of a range that is already in the cache.
    // Both the cycles and the uploads should therefore stay at 0.
    bind(reads, true, true);
    printf("reads cycles=%llu uploaded=%u,%u\n", (unsigned long long)probe.probe_cycles,
           probe.probe_uploaded[0], probe.probe_uploaded[1]);
    f.Wait();
    return 0;
}

// One draw's stage bound by the fixture's binder (its lookups kept between
// draws) and by a second binder that looks every range up again, after each
// change of an input the kept lookups key on: the descriptors and push
// offsets of the two agree, and the kept lookups are taken only where
// nothing changed. Per row: "<name> same=<0|1> repeats=<lookups taken
// again>".
int LookupRepeat(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Fixture f{instance};
    ResourceBinder plain{{&f.instance, &f.scheduler, &f.buffers, &f.textures, f.regs.get(),
                          &f.compute, &f.mapping_epoch}};
    plain.SetLookupRepeat(false);
    // Two guest reads around the page table (a special), their ranges inside
    // buffers the first draw creates.
    Shader::Info info;
    info.l_stage = Shader::LogicalStage::Fragment;
    PutWords(info, 16, VSharp(arena.Address(0x10040), 4, 16));
    PutWords(info, 20, VSharp(arena.Address(0x20080), 4, 32));
    for (const u32 at : {16u, 0u, 20u}) {
        Shader::BufferResource resource;
        resource.sharp_idx = at;
        resource.buffer_type =
            at == 0 ? Shader::BufferType::BdaPagetable : Shader::BufferType::Guest;
        info.buffers.push_back(resource);
    }
    const auto bind = [&](ResourceBinder& binder, Vulkan::PushData& push) {
        binder.BeginResources(false);
        Shader::Backend::Bindings bindings{};
        push = {};
        return binder.BindBuffers(info, bindings, push);
    };
    const auto draw = [&](const char* name) {
        const u64 before = f.binder.LookupRepeats();
        Vulkan::PushData kept_push{};
        Vulkan::PushData plain_push{};
        const bool kept_bound = bind(f.binder, kept_push);
        const bool plain_bound = bind(plain, plain_push);
        const auto kept = f.binder.BufferDescriptors();
        const auto fresh = plain.BufferDescriptors();
        bool same = kept_bound && plain_bound && kept.size() == fresh.size() &&
                    std::memcmp(kept_push.buf_offsets.data(), plain_push.buf_offsets.data(),
                                sizeof(plain_push.buf_offsets)) == 0;
        for (size_t i = 0; same && i < kept.size(); ++i) {
            same = kept[i] == fresh[i];
        }
        printf("%s same=%d repeats=%llu\n", name, same ? 1 : 0,
               static_cast<unsigned long long>(f.binder.LookupRepeats() - before));
        f.binder.EndDraw();
        plain.EndDraw();
    };
    // The first draw's lookups make the buffers (the generation moves while
    // they are made: not kept); the second's are kept.
    draw("first");
    draw("again");
    draw("steady");
    // A V# word: the base moved within its buffer, then the record count.
    PutWords(info, 16, VSharp(arena.Address(0x10080), 4, 16));
    draw("base");
    PutWords(info, 20, VSharp(arena.Address(0x20080), 4, 24));
    draw("records");
    draw("again2");
    // A range past the kept buffer's end: the cache grows it (a new buffer
    // in place of the old one, the generation moved).
    PutWords(info, 20, VSharp(arena.Address(0x20080), 4, 0x8000));
    draw("grown");
    draw("again3");
    // A buffer made elsewhere moves the generation alone.
    static_cast<void>(f.buffers.FindBuffer(arena.Address(0x300000), 64));
    draw("generation");
    // A change of the memory map.
    f.mapping_epoch.fetch_add(1);
    draw("mapping");
    // The type of a binding with its V# words unchanged.
    info.buffers[2].buffer_type = Shader::BufferType::FaultBuffer;
    draw("type");
    // Another stage with the same resources keeps its own lookups.
    info.l_stage = Shader::LogicalStage::Vertex;
    draw("stage");
    draw("again4");
    // Words that are no buffer (an image's type bits) bind the null buffer,
    // and again while they stay; the next V# is looked up again.
    std::array<u32, 4> no_buffer = VSharp(arena.Address(0x10080), 4, 16);
    no_buffer[3] |= 2u << 30;
    PutWords(info, 16, no_buffer);
    draw("nobuffer");
    draw("again5");
    no_buffer[3] |= 1u << 30;
    PutWords(info, 16, no_buffer);
    draw("nobuffer2");
    PutWords(info, 16, VSharp(arena.Address(0x10080), 4, 16));
    draw("buffer");
    // A V# written into the program (an inline constant buffer) is read in
    // full: taken again while it holds, looked up again when it changes.
    info.buffers[0].inline_cbuf = VSharp(arena.Address(0x10040), 4, 16);
    draw("inline");
    draw("again6");
    info.buffers[0].inline_cbuf = VSharp(arena.Address(0x10080), 4, 16);
    draw("inline2");
    // A V# past the stage's user data is the null buffer.
    info.buffers[0].inline_cbuf = {};
    info.buffers[0].sharp_idx = 1000;
    draw("outside");
    draw("again7");
    info.buffers[0].sharp_idx = 16;
    draw("inside");
    // The first binding's range grows over the third's buffer: the cache
    // joins the two into a new buffer while the stage is bound, so that the
    // third's kept lookup (its V# unchanged) names a buffer gone: the
    // binding finds the new one as a fresh lookup does.
    PutWords(info, 16, VSharp(arena.Address(0x10080), 4, (0x20200 - 0x10080) / 4));
    draw("joined");
    draw("again8");
    f.Wait();
    return 0;
}

} // namespace

TOVI_PROBE_MAIN(vk_binding_probe) {
    vk_probe::ProbeMain(
        argc, argv, "Tovi binding probe",
        [&](const Vulkan::Instance& instance, const std::string& mode) {
            if (mode == "buffers" && argc >= 3) {
                return Buffers(instance, static_cast<u32>(std::stoul(argv[2])));
            } else if (mode == "range-limit") {
                return RangeLimit(instance);
            } else if (mode == "specials") {
                return Specials(instance);
            } else if (mode == "textures") {
                return Textures(instance);
            } else if (mode == "trace") {
                return Trace(instance);
            } else if (mode == "render") {
                return Render(instance);
            } else if (mode == "links") {
                return Links(instance);
            } else if (mode == "water") {
                return Water(instance);
            } else if (mode == "water-binders") {
                return WaterBinders(instance);
            } else if (mode == "water-periodic") {
                return WaterPeriodic(instance);
            } else if (mode == "movie") {
                return Movie(instance);
            } else if (mode == "stencil" && argc >= 3) {
                return Stencil(instance, argv[2]);
            } else if (mode == "neoid" && argc >= 3) {
                return NeoId(instance, static_cast<u32>(std::stoul(argv[2], nullptr, 0)));
            } else if (mode == "neoid-pass" && argc >= 3) {
                return NeoIdPass(instance, static_cast<u32>(std::stoul(argv[2], nullptr, 0)));
            } else if (mode == "measures") {
                return Measures(instance);
            } else if (mode == "lookup-repeat") {
                return LookupRepeat(instance);
            } else if (mode == "hostile" && argc >= 3) {
                return Hostile(instance, argv[2]);
            }
            return 2;
        });
}

} // namespace vk_binding_probe
