// A graphics pipeline of one key and its translated stages: every piece of
// fixed-function state the key captured becomes Vulkan state (vertex input,
// topology and patch size, rasterization, multisampling, blending, target
// formats, the dynamic-state list); the auxiliary shaders the console's
// rectangle and quad lists and draws without a pixel shader need are made
// here. What a later start needs to rebuild it without the registers goes
// into its SerializationSupport.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

struct GraphicsSerializationSupport {
    AttributeList<vk::VertexInputAttributeDescription> vertex_attributes;
    AttributeList<vk::VertexInputBindingDescription> vertex_bindings;
    AttributeList<vk::VertexInputBindingDivisorDescriptionEXT> vertex_divisors;
    vk::PipelineMultisampleStateCreateInfo multisample_state{};
    std::vector<u32> tcs_spirv;
    std::vector<u32> tes_spirv;
    std::vector<u32> discard_fs_spirv;
    std::vector<u32> image_binding_counts;

    // Stored with the pipeline: the three vertex-input lists, the
    // multisample state, the two tessellation shaders and the image counts
    // (the discard fragment shader is made again from the stages).
    // Deserialize throws Serialization::CorruptedEntry for a damaged blob.
    void Serialize(Serialization::Archive& ar) const;
    bool Deserialize(Serialization::Archive& ar);
};

using StageInfos = std::array<const Shader::Info*, 6>;
using StageRuntimeInfos = std::array<Shader::RuntimeInfo, 6>;
using StageModules = std::array<vk::ShaderModule, 6>;

// The dynamic states a pipeline declares on a device with these abilities.
struct DynamicStateFacts {
    bool depth_bounds{};
    bool color_write_mask{};
    bool vertex_input_dynamic{};
    bool static_vertex_bindings{};
};
boost::container::static_vector<vk::DynamicState, 22>
GraphicsDynamicStates(const DynamicStateFacts& facts);

// One target's blending from its CB_BLEND_CONTROL word; `shader_writes_alpha`
// clear turns source-alpha colour factors into ONE and ZERO.
vk::PipelineColorBlendAttachmentState BlendAttachment(u32 blend_control, u32 write_mask,
                                                      bool dynamic_write_mask,
                                                      bool shader_writes_alpha);

class GraphicsPipeline final : public Pipeline {
public:
    using SerializationSupport = GraphicsSerializationSupport;
    static constexpr u32 kNoBinding = ~0u;

    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache, const StageInfos& infos,
                     const StageRuntimeInfos& runtime_infos,
                     std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch_shader,
                     const StageModules& modules, SerializationSupport& sdata, bool preloading,
                     const DescriptorBindings* derived_bindings = nullptr,
                     u32 native_records_binding = kNoBinding, bool bindless = false,
                     bool variant = false);
    ~GraphicsPipeline() override;

    // The bindings of every stage (as construction collects them) and, on a
    // device without dynamic vertex input, the static vertex input into
    // `sdata`: taken while the registers are still the draw's.
    static DescriptorBindings
    DeriveStageInputs(const Instance& instance, const StageInfos& infos,
                      const StageRuntimeInfos& runtime_infos,
                      const std::shared_ptr<const Shader::Gcn::FetchShaderData>& fetch_shader,
                      SerializationSupport& sdata);

    const GraphicsPipelineKey& Key() const {
        return key;
    }
    bool UsesBindless() const {
        return uses_bindless;
    }
    // The GPU-direct buffers' binding numbers (kNoBinding when absent), in
    // the order vertex buffer, table, second vertex buffer, page-table
    // report. Construction sets the table and the report; the native colour
    // compiler sets all four for its variants.
    enum GpuDirectBinding : size_t {
        kVertexBinding,
        kTableBinding,
        kSecondVertexBinding,
        kPageReportBinding,
    };
    u32 GpuDirectBindingOf(GpuDirectBinding which) const {
        return gpu_direct_bindings[which];
    }
    void SetGpuDirectBinding(GpuDirectBinding which, u32 binding) {
        gpu_direct_bindings[which] = binding;
    }
    u32 NativeRecordsBinding() const {
        return native_records_binding;
    }
    const std::shared_ptr<const Shader::Gcn::FetchShaderData>& FetchShader() const {
        return fetch_shader;
    }

    // The native variant (the GPU-direct pass's pipeline of this key, owned
    // by the pipeline cache): tried once, set only when usable.
    bool native_variant_attempted{};
    GraphicsPipeline* native_variant{};

    // The native colour variants (one per vertex-input layout, owned by the
    // cache's colour compiler; vk_native_colour.h says how to read them),
    // and what the colour compiler sets on a variant it built: the
    // bindings served by the bindless tables and left out of the layout
    // (bit n: binding n), and whether the vertex stage reads the bindless
    // tables too; and the vertex bindings (bit n: location n) whose
    // attributes the variant still takes through its ordinary vertex input
    // (the colour diagnostics keep them fetched).
    NativeColourVariants native_colour;
    u64 sparse_layout_mask{};
    bool bindless_vertex{};
    u32 native_fetch_mask{};

private:
    static void CollectDescSetBindings(const StageInfos& infos, SerializationSupport& sdata,
                                       bool preloading, DescriptorBindings& out);
    // False (with an Error) when the bindings go past the device's limits:
    // nothing is built then.
    bool BuildDescSetLayout(std::span<const vk::DescriptorSetLayoutBinding> bindings);

    GraphicsPipelineKey key;
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch_shader;
    u32 native_records_binding;
    std::array<u32, 4> gpu_direct_bindings{kNoBinding, kNoBinding, kNoBinding, kNoBinding};
    bool uses_bindless{};
    // Modules made here for auxiliary shaders; destroyed with the pipeline.
    std::vector<vk::ShaderModule> own_modules;
};

} // namespace Vulkan
