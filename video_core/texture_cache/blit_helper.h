// VideoCore::BlitHelper: the two image conversions a copy command cannot
// do, each one full-screen triangle: a colour image rendered with a sample
// count filled from a single-sample or multisampled image of its format
// (sample s from source sample s, or every sample from the one texel), and
// a multisampled depth image filled from a colour image whose channels hold
// the depth of each sample.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
struct RenderState;
} // namespace Vulkan

namespace VideoCore {

class BlitHelper {
public:
    struct MsPipelineKey {
        u32 num_samples = 1;
        vk::Format format = vk::Format::eUndefined;
        bool src_msaa = false;
        bool operator==(const MsPipelineKey&) const = default;
    };

    // The colour-to-depth pass takes sample s from channel s of a texel, so
    // it serves up to this many samples.
    static constexpr u32 kMaxDepthSamples = 4;

    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // The source is in a shader-read layout and the destination in the
    // depth-attachment layout (GENERAL with general layouts); neither is
    // transited here. More than kMaxDepthSamples samples are refused with a
    // message and nothing is drawn.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples, vk::Format color_format,
                                   vk::Format depth_format, vk::Image source, vk::Image dest);
    // The source is in a shader-read layout and the destination in the
    // colour-attachment layout (GENERAL with general layouts).
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                             bool src_msaa, vk::Image source, vk::Image dest);

    static vk::SampleCountFlagBits ToSampleCount(u32 num_samples);

    // Pipelines made so far (colour-to-depth, copy).
    std::pair<std::size_t, std::size_t> PipelineCounts() const {
        return {color_to_ms_depth_pl.size(), ms_image_copy_pl.size()};
    }

    // The three GLSL sources, for validation.
    static std::string_view VertexSource();
    static std::string_view ColorToDepthSource();
    static std::string_view CopySource();

private:
    void CreateShaders();
    void CreatePipelineLayouts();
    void CreateColorToMSDepthPipeline(const MsPipelineKey& key);
    void CreateMsCopyPipeline(const MsPipelineKey& key);
    vk::Pipeline CreatePipeline(const MsPipelineKey& key, vk::ShaderModule fragment, bool depth);
    void Destroy();
    void Draw(u32 width, u32 height, vk::ImageView source_view, vk::Pipeline pipeline,
              const Vulkan::RenderState& state);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::DescriptorSetLayout single_texture_set_layout{};
    vk::PipelineLayout single_texture_pl_layout{};
    vk::ShaderModule fs_tri_vertex{};
    vk::ShaderModule color_to_ms_depth_frag{};
    vk::ShaderModule src_msaa_copy_frag{};
    vk::ShaderModule src_non_msaa_copy_frag{};
    std::vector<std::pair<MsPipelineKey, vk::Pipeline>> color_to_ms_depth_pl;
    std::vector<std::pair<MsPipelineKey, vk::Pipeline>> ms_image_copy_pl;
};

} // namespace VideoCore
