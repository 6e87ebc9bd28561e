// The enhancement pass's compose step: encodes a game or video frame for the
// model (modes 0 and 1) and lays the model's light and colour over the frame
// (modes 2 and 3), as a full-screen draw (default) or a compute dispatch.
#include <array>
#include <string>
#include <utility>

#include "common/assert.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss5.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan::Dlss5 {

namespace {

// The compose arithmetic on loaded texels, shared by both variants.
constexpr const char* kComposeBody = R"(
layout(push_constant) uniform ComposeParams {
    uint mode;
    uint source_is_linear;
    uint compare;
    float split;
    float transfer;
    float colour;
    float max_ratio;
    float saturation;
} pc;

vec3 EncodeSrgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, 12.92 * c, lessThanEqual(c, vec3(0.0031308)));
}
vec3 DecodeSrgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThanEqual(c, vec3(0.04045)));
}
float Cbrt(float x) {
    return sign(x) * pow(abs(x), 1.0 / 3.0);
}
vec3 ToOklab(vec3 c) {
    float l = 0.4122214708 * c.r + 0.5363325363 * c.g + 0.0514459929 * c.b;
    float m = 0.2119034982 * c.r + 0.6806995451 * c.g + 0.1073969566 * c.b;
    float s = 0.0883024619 * c.r + 0.2817188376 * c.g + 0.6299787005 * c.b;
    l = Cbrt(l);
    m = Cbrt(m);
    s = Cbrt(s);
    return vec3(0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
                1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
                0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s);
}
vec3 FromOklab(vec3 c) {
    float l = c.x + 0.3963377774 * c.y + 0.2158037573 * c.z;
    float m = c.x - 0.1055613458 * c.y - 0.0638541728 * c.z;
    float s = c.x - 0.0894841775 * c.y - 1.2914855480 * c.z;
    l = l * l * l;
    m = m * m * m;
    s = s * s * s;
    return vec3(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
                -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
                -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s);
}

vec4 Compose(vec4 source, vec4 frame_input, vec4 answer, ivec2 p, int width) {
    if (pc.mode == 0u) {
        // The game's images hold red and blue swapped.
        return vec4(source.bgr, 1.0);
    }
    if (pc.mode == 1u) {
        return vec4(pc.source_is_linear != 0u ? EncodeSrgb(source.rgb) : source.rgb, 1.0);
    }
    const vec3 o = DecodeSrgb(frame_input.rgb);
    const vec3 m = DecodeSrgb(answer.rgb);
    const float line = pc.split * float(width);
    vec3 result = o;
    if (pc.compare != 0u && abs(float(p.x) - line) <= 1.5) {
        result = vec3(1.0);
    } else if (!(pc.compare != 0u && float(p.x) < line) && pc.transfer > 0.0) {
        const vec3 weights = vec3(0.2126, 0.7152, 0.0722);
        const float yo = dot(o, weights);
        const float ym = dot(m, weights);
        const float ratio = (ym + 0.0001) / (yo + 0.0001);
        float r = max(1.0 + pc.transfer * (ratio - 1.0), 0.0);
        if (pc.max_ratio < 7.99) {
            r = clamp(r, 1.0 / pc.max_ratio, pc.max_ratio);
        }
        const vec3 lit = ToOklab(o * r);
        const vec3 model = ToOklab(m);
        const float w = pc.colour * clamp(pc.transfer, 0.0, 1.0);
        const vec2 ab = mix(lit.yz, model.yz, w) * pc.saturation;
        result = max(FromOklab(vec3(lit.x, ab)), vec3(0.0));
    }
    if (pc.mode == 2u) {
        return vec4(EncodeSrgb(result).bgr, 1.0);
    }
    return vec4(result, 1.0);
}
)";

// The head goes first in the joined source because GLSL accepts only blanks and comments ahead of
// #version. Its three bindings must agree with `draw_bindings` and with the writes Record pushes
// for the draw.
constexpr const char* kComposeFragHead = R"(#version 450
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform sampler2D source_image;
layout(set = 0, binding = 1) uniform sampler2D frame_input_image;
layout(set = 0, binding = 2) uniform sampler2D answer_image;
)";
// gl_FragCoord sits at pixel centres, so 10.5 truncates to texel 10 and source and target line up
// one to one. The three fetches run in every mode, which is why Record needs a valid view in each
// binding. The width only matters in modes 2 and 3, for the comparison line: at split 0.5 and 1920
// wide the line is at 960, columns 959 to 961 turn white, and columns further left keep the frame
// as it was.
constexpr const char* kComposeFragMain = R"(
void main() {
    const ivec2 p = ivec2(gl_FragCoord.xy);
    color = Compose(texelFetch(source_image, p, 0), texelFetch(frame_input_image, p, 0),
                    texelFetch(answer_image, p, 0), p, textureSize(frame_input_image, 0).x);
}
)";

// The source is a sampled texture, so the shader names no format for it. The frame input, answer
// and destination are storage images declared rgba16f, and the images bound there in modes 2 and 3
// have to be of that format. The binding numbers are repeated in `bindings` and in Record.
constexpr const char* kComposeCompHead = R"(#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform texture2D source_image;
layout(set = 0, binding = 1, rgba16f) uniform readonly image2D frame_input_image;
layout(set = 0, binding = 2, rgba16f) uniform readonly image2D answer_image;
layout(set = 0, binding = 3, rgba16f) uniform writeonly image2D destination;
layout(set = 0, binding = 4) uniform sampler nearest_sampler;
)";
// Whole groups of 8 x 8 are dispatched, so some invocations can fall outside the image and must
// leave early: a width of 1917 gives 240 groups, or 1920 columns, and columns 1917 to 1919 return.
// The two storage images are loaded for modes 2 and 3 alone; modes 0 and 1 leave Compose before it
// looks at the zeros.
constexpr const char* kComposeCompMain = R"(
void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(destination);
    if (p.x >= size.x || p.y >= size.y) {
        return;
    }
    const vec4 source = texelFetch(sampler2D(source_image, nearest_sampler), p, 0);
    vec4 frame_input = vec4(0.0);
    vec4 answer = vec4(0.0);
    if (pc.mode >= 2u) {
        frame_input = imageLoad(frame_input_image, p);
        answer = imageLoad(answer_image, p);
    }
    imageStore(destination, p, Compose(source, frame_input, answer, p, size.x));
}
)";

// Joins head, shared arithmetic and main in that order: main calls Compose, which GLSL needs
// declared first. Both variants get the same arithmetic, so a change in kComposeBody reaches the
// draw and the dispatch together.
std::string JoinSource(const char* head, const char* main) {
    std::string text{head};
    text.append(kComposeBody);
    text.append(main);
    return text;
}

// Built on the first call and kept to the end of the program. This makes it usable from
// initialisers whatever order they run in, and keeps the pointer taken by kComposeFrag valid.
const std::string& FragSource() {
    static const std::string text = JoinSource(kComposeFragHead, kComposeFragMain);
    return text;
}
const std::string& CompSource() {
    static const std::string text = JoinSource(kComposeCompHead, kComposeCompMain);
    return text;
}

// Unwraps a Vulkan result, with `what` completing the message "Failed to ...". The value is moved
// out because the unique handles passed through here cannot be copied.
template <typename T>
T ComposeChecked(vk::ResultValue<T> made, const char* what) {
    ASSERT_MSG(made.result == vk::Result::eSuccess, "Failed to {}: vk::Result={}", what,
               vk::to_string(made.result));
    return std::move(made.value);
}

// Compiles and names one shader stage. The caller owns the plain handle that comes back and has to
// destroy it, which the constructor does as soon as its pipeline exists.
vk::ShaderModule ComposeModule(vk::Device device, const std::string& source,
                               vk::ShaderStageFlagBits stage, const char* name) {
    const vk::ShaderModule module = Compile(source, stage, device);
    ASSERT(module);
    SetObjectName(device, module, name);
    return module;
}

} // namespace

// These pointers are filled by running code at program start, so an initialiser in another source
// file may still read them as null. They point into the static strings above and must not be
// freed.
const char* const kComposeFrag = FragSource().c_str();
const char* const kComposeComp = CompSource().c_str();

// Builds the sampler first, since both set layouts refer to it, then for each variant its set
// layout, pipeline layout, shader modules and pipeline. The variants keep separate layouts because
// their descriptor types and push constant stages differ. A failing step ends in an assertion, so
// a constructed object is expected to hold both pipelines.
ComposeStep::ComposeStep(vk::Device device_) : device{device_} {
    // The shaders fetch texels by integer position, which bypasses filtering and addressing;
    // nearest and clamp are simply the neutral choice. The sampler exists because sampled access
    // needs one bound.
    const vk::SamplerCreateInfo sampler_info{{},
                                             vk::Filter::eNearest,
                                             vk::Filter::eNearest,
                                             vk::SamplerMipmapMode::eNearest,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             vk::SamplerAddressMode::eClampToEdge,
                                             0.0f,
                                             vk::False,
                                             1.0f,
                                             vk::False,
                                             vk::CompareOp::eNever,
                                             0.0f,
                                             0.0f};
    sampler = ComposeChecked(device.createSamplerUnique(sampler_info), "create dlss5 sampler");
    // A plain copy of the handle, so that its address can be given to the layouts. They refer to
    // the sampler for as long as they live, so `sampler` is declared ahead of them in the class
    // and destroyed after them.
    const vk::Sampler immutable = *sampler;

    // The compute variant.
    const auto compute = vk::ShaderStageFlagBits::eCompute;
    // Binding order here, in kComposeCompHead and in Record's compute writes has to stay the same:
    // source, frame input, answer, destination, sampler.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, compute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1, compute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eStorageImage, 1, compute},
        vk::DescriptorSetLayoutBinding{3, vk::DescriptorType::eStorageImage, 1, compute},
        vk::DescriptorSetLayoutBinding{4, vk::DescriptorType::eSampler, 1, compute, &immutable},
    };
    // With push descriptors the bindings are recorded straight into the command buffer. There is
    // no pool or set to allocate, and recording the step again cannot overwrite bindings that an
    // earlier frame still uses.
    set_layout =
        ComposeChecked(device.createDescriptorSetLayoutUnique(
                           {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}),
                       "create dlss5 set layout");
    // Covers the full 32 bytes for the compute stage only. Record must push with exactly this
    // stage, and the shader's block must keep ComposeParams' field order.
    const vk::PushConstantRange compute_range{compute, 0, sizeof(ComposeParams)};
    const vk::DescriptorSetLayout compute_set = *set_layout;
    layout =
        ComposeChecked(device.createPipelineLayoutUnique({{}, 1, &compute_set, 1, &compute_range}),
                       "create dlss5 layout");
    const vk::ShaderModule comp =
        ComposeModule(device, CompSource(), compute, "dlss5 compose.comp");
    pipeline = ComposeChecked(
        device.createComputePipelineUnique(
            {}, vk::ComputePipelineCreateInfo{{}, {{}, compute, comp, "main"}, *layout}),
        "create dlss5 pipeline");
    // Vulkan needs a module only while the pipeline is being created, so it can go at once.
    device.destroyShaderModule(comp);

    // The draw variant.
    const auto fragment = vk::ShaderStageFlagBits::eFragment;
    // Three combined image samplers and no destination: the draw writes its result through the
    // colour attachment.
    const std::array draw_bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eCombinedImageSampler, 1, fragment,
                                       &immutable},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eCombinedImageSampler, 1, fragment,
                                       &immutable},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eCombinedImageSampler, 1, fragment,
                                       &immutable},
    };
    draw_set_layout = ComposeChecked(
        device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, draw_bindings}),
        "create dlss5 draw set layout");
    const vk::PushConstantRange draw_range{fragment, 0, sizeof(ComposeParams)};
    const vk::DescriptorSetLayout draw_set = *draw_set_layout;
    draw_layout =
        ComposeChecked(device.createPipelineLayoutUnique({{}, 1, &draw_set, 1, &draw_range}),
                       "create dlss5 draw layout");
    const vk::ShaderModule vert = ComposeModule(device, HostPasses::kFullScreenTriangleVert,
                                                vk::ShaderStageFlagBits::eVertex, "fs_tri.vert");
    const vk::ShaderModule frag =
        ComposeModule(device, FragSource(), fragment, "dlss5 compose.frag");
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vert, "main"},
        vk::PipelineShaderStageCreateInfo{{}, fragment, frag, "main"},
    };
    // The pipeline is made for dynamic rendering with this one attachment format, so the
    // destination view handed to Record has to be of the same format.
    const vk::Format format = vk::Format::eR16G16B16A16Sfloat;
    const vk::PipelineRenderingCreateInfo rendering{0, 1, &format};
    // No vertex buffers are described; the draw issues three vertices and the vertex shader has to
    // place them itself.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, vk::False};
    const vk::PipelineViewportStateCreateInfo viewport_state{{}, 1, nullptr, 1, nullptr};
    vk::PipelineRasterizationStateCreateInfo rasterization{};
    // Without culling the triangle's winding order does not matter.
    rasterization.cullMode = vk::CullModeFlagBits::eNone;
    // A default-constructed state holds 0 here, while Vulkan wants 1.0 unless the wide lines
    // feature is on.
    rasterization.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{{}, vk::SampleCountFlagBits::e1};
    vk::PipelineColorBlendAttachmentState blend{};
    // Blending stays off, but the write mask defaults to no channels, and then the draw would
    // store nothing.
    blend.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                           vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        {}, vk::False, vk::LogicOp::eCopy, 1, &blend};
    // Viewport and scissor are set at record time, so one pipeline serves frames of different
    // sizes.
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    vk::GraphicsPipelineCreateInfo info{};
    info.setStages(stages);
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &input_assembly;
    info.pViewportState = &viewport_state;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &color_blend;
    info.pDynamicState = &dynamic;
    info.layout = *draw_layout;
    // This chained structure takes the place of a render pass, which is left null.
    info.pNext = &rendering;
    draw_pipeline =
        ComposeChecked(device.createGraphicsPipelineUnique({}, info), "create dlss5 draw pipeline");
    device.destroyShaderModule(vert);
    device.destroyShaderModule(frag);
}

// The handles are released immediately and nothing is waited for, so the GPU must be done with
// command buffers that used the step.
ComposeStep::~ComposeStep() = default;

// Picks the variant, binds and pushes everything it needs, and covers `width` x `height` pixels.
// It records no barriers or layout changes: the caller brings the images to GENERAL beforehand and
// makes the result visible afterwards. The draw variant begins its own rendering, so it must not
// be called inside another one.
void ComposeStep::Record(vk::CommandBuffer cmdbuf, bool compute, const ComposeParams& params,
                         vk::ImageView source, vk::ImageView frame_input, vk::ImageView answer,
                         vk::ImageView destination, u32 width, u32 height) const {
    // Modes 0 and 1 have no second or third image, yet those bindings are still declared. The
    // source fills them, so what the caller passes for them in these modes is ignored.
    const bool compose = params.mode >= 2;
    const vk::ImageView input_view = compose ? frame_input : source;
    const vk::ImageView answer_view = compose ? answer : source;
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    if (compute) {
        const vk::DescriptorImageInfo src{{}, source, general};
        const vk::DescriptorImageInfo in{{}, input_view, general};
        const vk::DescriptorImageInfo ans{{}, answer_view, general};
        const vk::DescriptorImageInfo dst{{}, destination, general};
        // Binding 4 has an immutable sampler, so the handle written here is ignored, but a pushed
        // set still needs the binding to be pushed.
        const vk::DescriptorImageInfo smp{*sampler, {}, {}};
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &src},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &in},
            vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eStorageImage, &ans},
            vk::WriteDescriptorSet{{}, 3, 0, 1, vk::DescriptorType::eStorageImage, &dst},
            vk::WriteDescriptorSet{{}, 4, 0, 1, vk::DescriptorType::eSampler, &smp},
        };
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        cmdbuf.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                             &params);
        // Rounds up to whole groups: 1920 x 1080 gives 240 x 135, and a height of 1081 would give
        // 136. The shader drops the overhang.
        cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
        return;
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *draw_pipeline);
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(width),
                                       static_cast<float>(height), 0.0f, 1.0f});
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, {width, height}});
    const vk::DescriptorImageInfo src{*sampler, source, general};
    const vk::DescriptorImageInfo in{*sampler, input_view, general};
    const vk::DescriptorImageInfo ans{*sampler, answer_view, general};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eCombinedImageSampler, &src},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eCombinedImageSampler, &in},
        vk::WriteDescriptorSet{{}, 2, 0, 1, vk::DescriptorType::eCombinedImageSampler, &ans},
    };
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *draw_layout, 0, writes);
    cmdbuf.pushConstants(*draw_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(params),
                         &params);
    vk::RenderingAttachmentInfo attachment{destination, general};
    // The triangle covers the whole render area and blending is off, so the old contents need not
    // be loaded.
    attachment.loadOp = vk::AttachmentLoadOp::eDontCare;
    attachment.storeOp = vk::AttachmentStoreOp::eStore;
    cmdbuf.beginRendering(vk::RenderingInfo{{}, {{0, 0}, {width, height}}, 1, 0, 1, &attachment});
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();
}

} // namespace Vulkan::Dlss5
