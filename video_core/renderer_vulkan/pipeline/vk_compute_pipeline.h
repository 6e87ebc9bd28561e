// A compute pipeline of one translated compute shader: its resources laid
// out as bindings (buffers, images by their level count when bound per
// level, samplers), then either a descriptor-heap pipeline or a set layout,
// a pipeline layout and the pipeline, created at once or left to the
// compile pool (ORVANE_ASYNC_COMPUTE_PIPELINES).
#pragma once

#include <vector>

#include <boost/container/small_vector.hpp>

#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

namespace Serialization {
class Archive;
}

namespace Vulkan {

using ComputePipelineKey = u64;
using DescriptorBindings = boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32>;

// The descriptor count of every image binding in binding order; stored with
// the pipeline so that a rebuild lays out the same bindings.
struct ComputeSerializationSupport {
    std::vector<u32> image_binding_counts;

    // Stored with the pipeline; Deserialize throws
    // Serialization::CorruptedEntry for a damaged blob.
    void Serialize(Serialization::Archive& ar) const;
    bool Deserialize(Serialization::Archive& ar);
};

// The bindings of one stage's resources from binding `first` on, all for
// `stages`. Image counts: the stored count when `preloading` and one is
// stored, else 1 or, for an image bound per level, its T#'s level count;
// when not preloading the counts are stored into `image_counts` (appended).
// Returns the next free binding number.
u32 CollectStageBindings(const Shader::Info& info, vk::ShaderStageFlags stages, u32 first,
                         std::vector<u32>& image_counts, size_t& image_index, bool preloading,
                         DescriptorBindings& out);

class ComputePipeline final : public Pipeline {
public:
    using SerializationSupport = ComputeSerializationSupport;

    // The caller keeps `module` alive until the pipeline exists (a deferred
    // creation included).
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey key, const Shader::Info& info, vk::ShaderModule module,
                    SerializationSupport& sdata, bool preloading);
    ~ComputePipeline() override;

    ComputePipelineKey Key() const {
        return key;
    }

private:
    ComputePipelineKey key;
};

} // namespace Vulkan
