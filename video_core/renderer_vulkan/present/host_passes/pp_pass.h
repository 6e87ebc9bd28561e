// The post-processing pass: one full-screen triangle that samples the
// composed scene into a presentation frame and encodes linear colour for
// the display with an adjustable gamma, or copies it unchanged for HDR.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    // Pushed to the fragment shader byte for byte.
    struct Settings {
        float gamma = 1.0f;
        u32 hdr = 0;
    };
    static_assert(sizeof(Settings) == 8);

    // Builds the pipeline for colour attachments of `format`; failures are
    // fatal.
    void Create(vk::Device device, vk::Format format);
    // Records the pass: the input view (SHADER_READ_ONLY_OPTIMAL) stretched
    // over the frame's image (COLOR_ATTACHMENT_OPTIMAL), which ends in
    // GENERAL.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_extent,
                Frame& frame, Settings settings);

private:
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_set_layout;
    vk::UniqueSampler sampler;
};

// The pass's GLSL sources, for tests that compile them on their own (the
// vertex shader is kFullScreenTriangleVert, vk_shader_util.h).
extern const char* const kPostProcessFrag;

} // namespace Vulkan::HostPasses
