/*
 * Upscales an image on the GPU with two compute shaders built from one GLSL source, where a define
 * picks the filter. Create has to run first, because Render hands back its input until the
 * pipelines exist. Render takes the image records in turn, lets CreateImages rebuild the record if
 * it is dirty, then records EASU and, if asked, RCAS, with barriers between the steps. With RCAS
 * on, EASU writes the intermediary image and RCAS writes the output image; with it off, EASU
 * writes the output image directly. EasuConstants and RcasConstants supply the push constants, and
 * decide between them which dispatch squares the colour.
 */
#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/present/vk_present_settings.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan::HostPasses {

namespace {

// Before the headers: the portability layer's target and its 16-bit path.
constexpr const char* kFsrPrologue = R"(#version 450
#define A_GPU 1
#define A_GLSL 1
#define A_HALF 1
)";

// Between the headers: the pass's resources and FSR 1's input callbacks.
constexpr const char* kFsrResources = R"(
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform FsrConstants {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

#ifdef SAMPLE_EASU
#define FSR_EASU_H 1
AH4 FsrEasuRH(AF2 p) { return AH4(textureGather(sampler2D(InputTexture, InputSampler), p, 0)); }
AH4 FsrEasuGH(AF2 p) { return AH4(textureGather(sampler2D(InputTexture, InputSampler), p, 1)); }
AH4 FsrEasuBH(AF2 p) { return AH4(textureGather(sampler2D(InputTexture, InputSampler), p, 2)); }
#endif
#ifdef SAMPLE_RCAS
#define FSR_RCAS_H 1
AH4 FsrRcasLoadH(ASW2 p) { return AH4(texelFetch(sampler2D(InputTexture, InputSampler), ASU2(p), 0)); }
void FsrRcasInputH(inout AH1 r, inout AH1 g, inout AH1 b) {}
#endif
)";

// After the headers: one invocation filters four pixels of a 16 x 16 tile.
constexpr const char* kFsrMain = R"(
void FsrFilterPixel(AU2 pos) {
    AH3 c;
#ifdef SAMPLE_EASU
    FsrEasuH(c, pos, Const0, Const1, Const2, Const3);
#endif
#ifdef SAMPLE_RCAS
    FsrRcasH(c.r, c.g, c.b, pos, Const0);
#endif
    if (Sample.x == 1u) {
        c *= c;
    }
    imageStore(OutputTexture, ASU2(pos), AF4(c, 1.0));
}

void main() {
    AU2 pos = ARmp8x8(gl_LocalInvocationID.x) + AU2(gl_WorkGroupID.x << 4u, gl_WorkGroupID.y << 4u);
    FsrFilterPixel(pos);
    pos.x += 8u;
    FsrFilterPixel(pos);
    pos.y += 8u;
    FsrFilterPixel(pos);
    pos.x -= 8u;
    FsrFilterPixel(pos);
}
)";

// One mip level and one layer, matching how CreateImages makes its images. The views and the
// barriers share this range, so adding mips or layers there means widening it here.
constexpr vk::ImageSubresourceRange kFsrColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

// Unwraps a Vulkan result after asserting success. The value is moved out because the unique
// handles it carries cannot be copied.
template <typename T>
T FsrChecked(vk::ResultValue<T> made, const char* what) {
    ASSERT_MSG(made.result == vk::Result::eSuccess, "Failed to {}: vk::Result={}", what,
               vk::to_string(made.result));
    return std::move(made.value);
}

u32 FsrBits(float value) {
    return std::bit_cast<u32>(value);
}

vk::ImageMemoryBarrier2 FsrBarrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                   vk::AccessFlags2 dst_access, vk::ImageLayout from,
                                   vk::ImageLayout to) {
    // Both queue family indices are 0. Equal indices mean no ownership transfer, so the barrier
    // only orders accesses and changes the layout.
    return vk::ImageMemoryBarrier2{src_stage, src_access, dst_stage, dst_access, from,
                                   to,        0,          0,         image,      kFsrColorRange};
}

} // namespace

FsrPass::~FsrPass() = default;

// The order of the pieces matters. The #version line must come first, and the A_ defines must
// precede the header that tests them. The resource block uses types such as AH4 from the first
// header, and sets FSR_EASU_H or FSR_RCAS_H before the second header checks them. The main part
// comes last because it calls the filters.
std::string FsrPass::ShaderSource() {
    std::string source = kFsrPrologue;
    source += kFfxAHeader;
    source += kFsrResources;
    source += kFfxFsr1Header;
    source += kFsrMain;
    return source;
}

// Works on the exponent field alone to choose between zero, denormal, normal and clamped results.
// The sign bit is moved from bit 31 to bit 15 and survives in every branch, so a tiny negative
// input gives negative zero.
u32 FsrPass::HalfBits(float value) {
    const u32 u = std::bit_cast<u32>(value);
    const u32 sign = (u >> 16) & 0x8000;
    const u32 exponent = (u >> 23) & 0xFF;
    const u32 mantissa = u & 0x7FFFFF;
    // An exponent field below 103 means a magnitude under 2^-24, the smallest half denormal, so
    // the value flushes to signed zero.
    if (exponent < 103) {
        return sign;
    }
    if (exponent < 113) {
        // Below half's normal range: a denormal with the mantissa truncated.
        return sign + (1u << (exponent - 103)) + (mantissa >> (126 - exponent));
    }
    // Rebiases the exponent from 127 to 15 by subtracting 112, and keeps the top 10 mantissa bits.
    // For 1.0f the field is 127, so the result is 15 << 10 = 0x3C00.
    if (exponent < 143) {
        return sign + ((exponent - 112) << 10) + (mantissa >> 13);
    }
    // Too large, infinite or NaN: the largest finite half.
    return sign + 0x7BFF;
}

// Both extents must be nonzero, since each side is used as a divisor. Going from 1920 x 1080 to
// 3840 x 2160 gives a scale of 0.5 and an offset of 0.5 * 0.5 - 0.5 = -0.25 on both axes.
FsrPass::Constants FsrPass::EasuConstants(vk::Extent2D input, vk::Extent2D output, bool hdr,
                                          bool use_rcas) {
    const float in_w = static_cast<float>(input.width);
    const float in_h = static_cast<float>(input.height);
    const float rcp_out_w = 1.0f / static_cast<float>(output.width);
    const float rcp_out_h = 1.0f / static_cast<float>(output.height);
    const float rcp_in_w = 1.0f / in_w;
    const float rcp_in_h = 1.0f / in_h;
    Constants c{};
    // The first two words scale an output pixel position to input pixels. The last two shift it so
    // that pixel centres line up: output pixel 0 has its centre at 0.5, which maps to 0.25 at
    // double size, and that lies 0.25 before the centre of input pixel 0.
    c.const0 = {FsrBits(in_w * rcp_out_w), FsrBits(in_h * rcp_out_h),
                FsrBits(0.5f * in_w * rcp_out_w - 0.5f), FsrBits(0.5f * in_h * rcp_out_h - 0.5f)};
    // From here to const3, small offsets in input pixels are multiplied by the reciprocal input
    // size, which turns them into the normalized coordinates that textureGather expects.
    c.const1 = {FsrBits(rcp_in_w), FsrBits(rcp_in_h), FsrBits(1.0f * rcp_in_w),
                FsrBits(-1.0f * rcp_in_h)};
    c.const2 = {FsrBits(-1.0f * rcp_in_w), FsrBits(2.0f * rcp_in_h), FsrBits(1.0f * rcp_in_w),
                FsrBits(2.0f * rcp_in_h)};
    c.const3 = {FsrBits(0.0f * rcp_in_w), FsrBits(4.0f * rcp_in_h), 0, 0};
    // The squaring belongs to the last dispatch that runs. If EASU also squared while RCAS
    // follows, a flat 0.5 would end up as 0.0625 instead of 0.25.
    c.sample[0] = (hdr && !use_rcas) ? 1 : 0;
    return c;
}

// Each stop of attenuation halves the sharpness. The default of 0.25 gives about 0.841, whose half
// bits are 0x3ABA, so the second word becomes 0x3ABA3ABA. An attenuation of 0 gives 1.0 and
// 0x3C003C00.
FsrPass::Constants FsrPass::RcasConstants(float attenuation, bool hdr) {
    const float sharpness = std::exp2(-attenuation);
    const u32 half = HalfBits(sharpness);
    Constants c{};
    // The same sharpness is stored as a full float and as two packed copies of the half, because
    // the half-precision filter reads its value from the second word.
    c.const0 = {FsrBits(sharpness), half | (half << 16), 0, 0};
    c.sample[0] = hdr ? 1 : 0;
    return c;
}

// The steps depend on each other: the sampler is baked into the set layout, the set layout into
// the pipeline layout, and that into both pipelines. No images are allocated here, as the output
// size is not known until Render.
void FsrPass::Create(vk::Device device_, VmaAllocator allocator_, u32 num_images_) {
    device = device_;
    allocator = allocator_;
    num_images = num_images_;

    const vk::SamplerCreateInfo sampler_info{{},
                                             vk::Filter::eLinear,
                                             vk::Filter::eLinear,
                                             vk::SamplerMipmapMode::eNearest,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             0.0f,
                                             vk::False,
                                             1.0f,
                                             vk::False,
                                             vk::CompareOp::eNever,
                                             -1000.0f,
                                             1000.0f,
                                             vk::BorderColor::eFloatTransparentBlack,
                                             vk::False};
    sampler = FsrChecked(device.createSamplerUnique(sampler_info), "create upscaling sampler");

    // The layout takes a pointer to this handle, so it needs a named local that lives until the
    // layout has been created.
    const vk::Sampler immutable = *sampler;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eSampler, 1,
                                       vk::ShaderStageFlagBits::eCompute, &immutable},
    };
    // The push descriptor flag lets Render write the bindings straight into the command buffer, so
    // there is no descriptor pool and no set to keep per frame.
    descriptor_set_layout =
        FsrChecked(device.createDescriptorSetLayoutUnique(
                       {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}),
                   "create fsr descriptor set layout");

    const std::string source = ShaderSource();
    // The same text is compiled twice. The define selects the input callbacks and the filter call,
    // so each module holds just one of the two filters.
    const vk::ShaderModule easu =
        Compile(source, vk::ShaderStageFlagBits::eCompute, device, {"SAMPLE_EASU=1"});
    ASSERT(easu);
    SetObjectName(device, easu, "fsr.comp [EASU]");
    const vk::ShaderModule rcas =
        Compile(source, vk::ShaderStageFlagBits::eCompute, device, {"SAMPLE_RCAS=1"});
    ASSERT(rcas);
    SetObjectName(device, rcas, "fsr.comp [RCAS]");

    // The range covers the whole Constants struct, which has to stay in step with the five uvec4
    // members of the shader's FsrConstants block.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants)};
    const vk::DescriptorSetLayout set_layout = *descriptor_set_layout;
    pipeline_layout =
        FsrChecked(device.createPipelineLayoutUnique({{}, 1, &set_layout, 1, &push_range}),
                   "fsp pipeline layout");
    SetObjectName(device, *pipeline_layout, "fsr pipeline layout");

    const auto make_pipeline = [&](vk::ShaderModule module, const char* what, const char* name) {
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, *pipeline_layout};
        vk::UniquePipeline pipeline =
            FsrChecked(device.createComputePipelineUnique({}, info), what);
        SetObjectName(device, *pipeline, name);
        return pipeline;
    };
    easu_pipeline = make_pipeline(easu, "fsp easu compute pipelines", "fsr easu pipeline");
    rcas_pipeline = make_pipeline(rcas, "fsp rcas compute pipelines", "fsr rcas pipeline");
    // The modules are raw handles, so they are destroyed by hand. Vulkan allows this once the
    // pipelines have been created.
    device.destroyShaderModule(easu);
    device.destroyShaderModule(rcas);

    available_imgs.clear();
    available_imgs.reserve(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        available_imgs.emplace_back(device, allocator);
        available_imgs.back().id = static_cast<u8>(i);
    }
}

// Nothing is freed or allocated here. Each record keeps its old images until Render reaches it,
// which spreads the rebuilding over the following calls.
void FsrPass::ResizeAndInvalidate(u32 width, u32 height) {
    cur_size = vk::Extent2D{width, height};
    for (Img& img : available_imgs) {
        img.dirty = true;
    }
}

// Both images are made even when RCAS is off, so switching RCAS on later needs no rebuild. The
// flag is cleared first and set again on failure, which is how Render learns the outcome.
void FsrPass::CreateImages(Img& img) const {
    img.dirty = false;
    // The views go before the images they refer to, since a view must not outlive its image in
    // use.
    img.output_image_view.reset();
    img.intermediary_image_view.reset();
    img.output_image.Destroy();
    img.intermediary_image.Destroy();

    vk::ImageCreateInfo info{{},
                             vk::ImageType::e2D,
                             vk::Format::eR16G16B16A16Sfloat,
                             vk::Extent3D{cur_size.width, cur_size.height, 1},
                             1,
                             1,
                             vk::SampleCountFlagBits::e1,
                             vk::ImageTiling::eOptimal,
                             vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
                             vk::SharingMode::eExclusive,
                             {},
                             vk::ImageLayout::eUndefined};
    const vk::Image intermediary = img.intermediary_image.Create(info);
    // The same create info is reused with a wider usage mask, so the output image can also be
    // copied from or drawn to.
    info.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eColorAttachment;
    const vk::Image output = img.output_image.Create(info);
    if (!intermediary || !output) {
        // Logged by the image; the record is tried again at its next use.
        img.output_image.Destroy();
        img.intermediary_image.Destroy();
        img.dirty = true;
        return;
    }
    SetObjectName(device, intermediary, fmt::format("FSR Intermediary Image #{}", img.id));
    SetObjectName(device, output, fmt::format("FSR Output Image #{}", img.id));

    const auto make_view = [&](vk::Image image, const char* what, std::string name) {
        vk::UniqueImageView view =
            FsrChecked(device.createImageViewUnique({{},
                                                     image,
                                                     vk::ImageViewType::e2D,
                                                     vk::Format::eR16G16B16A16Sfloat,
                                                     {},
                                                     kFsrColorRange}),
                       what);
        SetObjectName(device, *view, name);
        return view;
    };
    img.intermediary_image_view = make_view(intermediary, "create fsr intermediary image view",
                                            fmt::format("FSR Intermediary ImageView #{}", img.id));
    img.output_image_view = make_view(output, "create fsr output image view",
                                      fmt::format("FSR Output ImageView #{}", img.id));
}

vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                              vk::Extent2D input_size, vk::Extent2D output_size, Settings settings,
                              bool hdr) {
    if (!settings.enable || !Created() || available_imgs.empty() ||
        (output_size.width <= input_size.width && output_size.height <= input_size.height)) {
        return input;
    }
    // A new size dirties all records at once, including the one picked just below, so stale images
    // of another size are not written.
    if (output_size != cur_size) {
        ResizeAndInvalidate(output_size.width, output_size.height);
    }
    Img& img = available_imgs[cur_image];
    // The index advances before the rebuild is attempted. A record whose allocation failed is
    // therefore passed over for now, and with three records it comes up again three calls later.
    cur_image = (cur_image + 1) % static_cast<u32>(available_imgs.size());
    if (img.dirty) {
        CreateImages(img);
        if (img.dirty) {
            return input;
        }
    }

    // The setting is read once into a local, so a change during recording cannot leave a label
    // opened without being closed.
    const bool markers = PresentSettings::HostMarkers();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{"Host/FSR"});
    }
    const vk::Image easu_target =
        settings.use_rcas ? img.intermediary_image.Get() : img.output_image.Get();
    const vk::ImageView easu_view =
        settings.use_rcas ? *img.intermediary_image_view : *img.output_image_view;
    // The images were last read by an earlier frame's post-processing
    // (a fragment shader): the writes wait for every stage's reads.
    const vk::ImageMemoryBarrier2 to_write = FsrBarrier(
        easu_target, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
        vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
        vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    // Starting from the undefined layout discards the old pixels, which is fine because EASU
    // overwrites the full output. Storage writes need the general layout given in the descriptor.
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_write});

    // Rounds up so that partial tiles at the edges are covered. For 1920 x 1080 this gives 120 x
    // 68 groups, or 1088 rows; stores beyond the last row have no effect in Vulkan.
    const u32 groups_x = (output_size.width + 15) / 16;
    const u32 groups_y = (output_size.height + 15) / 16;
    const auto dispatch = [&](vk::Pipeline pipeline, vk::ImageView source, vk::ImageView target,
                              const Constants& constants) {
        const vk::DescriptorImageInfo source_info{
            {}, source, vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo target_info{{}, target, vk::ImageLayout::eGeneral};
        // An immutable sampler still has to be pushed in a push descriptor set, though Vulkan then
        // takes the sampler from the layout.
        const vk::DescriptorImageInfo sampler_info{*sampler, {}, {}};
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &source_info},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &target_info},
            vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eSampler, &sampler_info},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(Constants), &constants);
        cmdbuf.dispatch(groups_x, groups_y, 1);
    };
    dispatch(*easu_pipeline, input, easu_view,
             EasuConstants(input_size, output_size, hdr, settings.use_rcas));

    if (settings.use_rcas) {
        // RCAS samples what EASU has just written, so the first barrier waits for those writes and
        // makes the image readable. The second prepares the output image, which the earlier
        // barrier did not touch on this path.
        const std::array between{
            FsrBarrier(img.intermediary_image.Get(), vk::PipelineStageFlagBits2::eComputeShader,
                       vk::AccessFlagBits2::eShaderStorageWrite,
                       vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead,
                       vk::ImageLayout::eGeneral, vk::ImageLayout::eShaderReadOnlyOptimal),
            FsrBarrier(img.output_image.Get(), vk::PipelineStageFlagBits2::eAllCommands,
                       vk::AccessFlagBits2::eShaderRead, vk::PipelineStageFlagBits2::eComputeShader,
                       vk::AccessFlagBits2::eShaderStorageWrite, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eGeneral),
        };
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, between});
        dispatch(*rcas_pipeline, *img.intermediary_image_view, *img.output_image_view,
                 RcasConstants(settings.rcas_attenuation, hdr));
    }

    const vk::ImageMemoryBarrier2 to_read =
        FsrBarrier(img.output_image.Get(), vk::PipelineStageFlagBits2::eComputeShader,
                   vk::AccessFlagBits2::eShaderStorageWrite,
                   vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                   vk::ImageLayout::eGeneral, vk::ImageLayout::eShaderReadOnlyOptimal);
    // Both paths end with the output image in the general layout, so one barrier serves them and
    // leaves the image ready for sampling by later commands.
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_read});
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
    return *img.output_image_view;
}

} // namespace Vulkan::HostPasses
