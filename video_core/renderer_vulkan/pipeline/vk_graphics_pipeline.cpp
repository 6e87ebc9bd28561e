/*
 * Builds a Vulkan graphics pipeline from a key, a set of shader stages and their runtime data. The
 * constructor works in a fixed order: descriptor bindings, layouts, fixed-function state, stage
 * list, attachments, creation. The serialization data is shared by these steps: a fresh build
 * fills it, a preload takes image counts, vertex input, multisampling and tessellation words from
 * it. Bindings and static vertex input can also be derived beforehand and passed in, and the
 * constructor then skips that work. Exceeded descriptor limits, a refused preload or a refused
 * variant leave the object without a pipeline, while other creation failures assert.
 */
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"

#include <atomic>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv_aux_tess.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "video_core/amdgpu/defs/pipeline_state.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_bindless.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

namespace {

using L = Shader::LogicalStage;

// One push constant range covers all graphics stages, so a push must name the same stage flags.
constexpr vk::ShaderStageFlags kGraphicsStages = vk::ShaderStageFlagBits::eAllGraphics;

// The switch has no default label, which lets the compiler point out an enumerator that lacks a
// case. The final return serves values outside the enumeration.
vk::ShaderStageFlagBits StageBit(L stage) {
    switch (stage) {
    case L::Fragment:
        return vk::ShaderStageFlagBits::eFragment;
    case L::TessellationControl:
        return vk::ShaderStageFlagBits::eTessellationControl;
    case L::TessellationEval:
        return vk::ShaderStageFlagBits::eTessellationEvaluation;
    case L::Vertex:
        return vk::ShaderStageFlagBits::eVertex;
    case L::Geometry:
        return vk::ShaderStageFlagBits::eGeometry;
    case L::Compute:
        return vk::ShaderStageFlagBits::eCompute;
    }
    return vk::ShaderStageFlagBits::eVertex;
}

// ORVANE_REFUSE_VARIANT_TEST: every N-th created variant is treated as
// refused (0: off).
u64 RefuseVariantEvery() {
    // Read once, on the first call; changing the environment variable later has no effect in the
    // same run.
    static const u64 every =
        Common::Switch::Unsigned(Common::Switch::Env("ORVANE_REFUSE_VARIANT_TEST"), 0);
    return every;
}

// The vertex stage's static vertex input (its guest buffers are not kept).
void StaticVertexInput(const StageInfos& infos, const StageRuntimeInfos& runtime_infos,
                       const Shader::Gcn::FetchShaderData* fetch_shader,
                       GraphicsSerializationSupport& sdata) {
    const Shader::Info* vs = infos[static_cast<size_t>(L::Vertex)];
    const Shader::VertexRuntimeInfo& vs_info =
        runtime_infos[static_cast<size_t>(L::Vertex)].vs_info;
    AttributeList<AmdGpu::Buffer> guest_buffers;
    // Emptied first so that nothing from an earlier fill of the same sdata ends up in the pipeline
    // or in the stored blob.
    sdata.vertex_attributes.clear();
    sdata.vertex_bindings.clear();
    sdata.vertex_divisors.clear();
    // Without a vertex stage, a null fetch shader and empty user data are passed, even if the
    // caller supplied a fetch shader.
    GetVertexInputs(vs != nullptr ? fetch_shader : nullptr, sdata.vertex_attributes,
                    sdata.vertex_bindings, sdata.vertex_divisors, guest_buffers,
                    vs_info.step_rate_0, vs_info.step_rate_1,
                    vs != nullptr ? std::span<const u32>{vs->user_data} : std::span<const u32>{});
}

// Vulkan ignores both blend factors for these two operations, so BlendAttachment singles them out.
bool IsMinMax(vk::BlendOp op) {
    return op == vk::BlendOp::eMin || op == vk::BlendOp::eMax;
}

} // namespace

boost::container::static_vector<vk::DynamicState, 22>
GraphicsDynamicStates(const DynamicStateFacts& facts) {
    using D = vk::DynamicState;
    // The capacity of 22 is exactly used up in the largest case: 18 states here, 2 for depth
    // bounds, 1 for the write mask and 1 for vertex input. Adding a state means raising the
    // capacity in the return type as well.
    boost::container::static_vector<vk::DynamicState, 22> states{
        D::eViewportWithCount,  D::eScissorWithCount,
        D::eBlendConstants,     D::eDepthTestEnable,
        D::eDepthWriteEnable,   D::eDepthCompareOp,
        D::eDepthBiasEnable,    D::eDepthBias,
        D::eStencilTestEnable,  D::eStencilReference,
        D::eStencilCompareMask, D::eStencilWriteMask,
        D::eStencilOp,          D::eCullMode,
        D::eFrontFace,          D::eRasterizerDiscardEnable,
        D::eLineWidth,          D::ePrimitiveRestartEnable};
    if (facts.depth_bounds) {
        states.push_back(D::eDepthBoundsTestEnable);
        states.push_back(D::eDepthBounds);
    }
    if (facts.color_write_mask) {
        states.push_back(D::eColorWriteMaskEXT);
    }
    // Fully dynamic vertex input already includes the strides, so the stride state is added just
    // for static input, and then only if there is a binding to apply it to.
    if (facts.vertex_input_dynamic) {
        states.push_back(D::eVertexInputEXT);
    } else if (facts.static_vertex_bindings) {
        states.push_back(D::eVertexInputBindingStride);
    }
    return states;
}

vk::PipelineColorBlendAttachmentState
BlendAttachment(u32 control, u32 write_mask, bool dynamic_write_mask, bool shader_writes_alpha) {
    // Factors are 5-bit fields and operations 3-bit fields of control. For 0x40000504, bit 30
    // enables blending, the source code is 4, the operation code 0 and the destination code 5; bit
    // 29 is clear, so alpha repeats the colour settings.
    const auto factor = [control](u32 shift) {
        return LiverpoolToVK::BlendFactor(
            static_cast<AmdGpu::BlendFactor>((control >> shift) & 0x1F));
    };
    const auto op = [control](u32 shift) {
        return LiverpoolToVK::BlendOp(static_cast<AmdGpu::BlendFunc>((control >> shift) & 7));
    };
    vk::PipelineColorBlendAttachmentState state;
    state.blendEnable = (control >> 30) & 1;
    state.srcColorBlendFactor = factor(0);
    state.colorBlendOp = op(5);
    state.dstColorBlendFactor = factor(8);
    const bool separate_alpha = (control >> 29) & 1;
    state.srcAlphaBlendFactor = separate_alpha ? factor(16) : state.srcColorBlendFactor;
    state.alphaBlendOp = separate_alpha ? op(21) : state.colorBlendOp;
    state.dstAlphaBlendFactor = separate_alpha ? factor(24) : state.dstColorBlendFactor;
    const auto not_one = [](vk::BlendFactor f) { return f != vk::BlendFactor::eOne; };
    // Reported but not corrected: the state goes to Vulkan as decoded, and the factors have no
    // effect on a min or max result.
    if ((IsMinMax(state.colorBlendOp) &&
         (not_one(state.srcColorBlendFactor) || not_one(state.dstColorBlendFactor))) ||
        (IsMinMax(state.alphaBlendOp) &&
         (not_one(state.srcAlphaBlendFactor) || not_one(state.dstAlphaBlendFactor)))) {
        LOG_WARNING(Render_Vulkan, "Unimplemented use of min/max blend op with blend factor not "
                                   "equal to one.");
    }
    // When the mask is a dynamic state, the value here is ignored by Vulkan and the real mask has
    // to be set while recording. Otherwise the low four bits of write_mask select the channels.
    state.colorWriteMask = dynamic_write_mask
                               ? vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                     vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA
                               : vk::ColorComponentFlags{write_mask & 0xF};
    // A shader that writes no alpha is blended as if its alpha were one: source alpha becomes one
    // and its complement zero, so src * a + dst * (1 - a) turns into plain src. This runs after
    // the alpha factors were copied, and those keep their decoded values.
    if (!shader_writes_alpha) {
        const auto opaque = [](vk::BlendFactor f) {
            return f == vk::BlendFactor::eSrcAlpha           ? vk::BlendFactor::eOne
                   : f == vk::BlendFactor::eOneMinusSrcAlpha ? vk::BlendFactor::eZero
                                                             : f;
        };
        state.srcColorBlendFactor = opaque(state.srcColorBlendFactor);
        state.dstColorBlendFactor = opaque(state.dstColorBlendFactor);
    }
    return state;
}

// Numbers the bindings of all present stages in one run, in LogicalStage index order. If the first
// stage ends at binding 4, the next one starts at 5. Both binding numbers and stored image counts
// rely on this order, so changing it would make stored counts land on the wrong images.
void GraphicsPipeline::CollectDescSetBindings(const StageInfos& infos, SerializationSupport& sdata,
                                              bool preloading, DescriptorBindings& out) {
    if (!preloading) {
        sdata.image_binding_counts.clear();
    }
    const size_t stored = sdata.image_binding_counts.size();
    u32 binding = 0;
    size_t image_index = 0;
    for (size_t i = 0; i < infos.size(); ++i) {
        if (infos[i] == nullptr) {
            continue;
        }
        binding = CollectStageBindings(*infos[i], StageBit(static_cast<L>(i)), binding,
                                       sdata.image_binding_counts, image_index, preloading, out);
    }
    // image_index has counted the images of every stage by now. With 5 images and 3 stored counts,
    // two errors are logged; the missing counts were taken from the current T#s and the build goes
    // on.
    if (preloading && image_index > stored) {
        for (size_t i = stored; i < image_index; ++i) {
            LOG_ERROR(Render_Vulkan, "Preloaded pipeline is missing image binding counts, "
                                     "descriptor set layout will be wrong");
        }
    }
}

// Does the part of a fresh build that fills sdata, ahead of the constructor. The returned list
// must be passed as derived_bindings together with the same sdata, because the constructor then
// neither collects bindings nor computes the static vertex input again.
DescriptorBindings GraphicsPipeline::DeriveStageInputs(
    const Instance& instance, const StageInfos& infos, const StageRuntimeInfos& runtime_infos,
    const std::shared_ptr<const Shader::Gcn::FetchShaderData>& fetch_shader,
    SerializationSupport& sdata) {
    DescriptorBindings bindings;
    CollectDescSetBindings(infos, sdata, false, bindings);
    if (!instance.IsVertexInputDynamicStateSupported()) {
        StaticVertexInput(infos, runtime_infos, fetch_shader.get(), sdata);
    }
    return bindings;
}

// Prepares either the heap mappings or the set layout. A false result means the device limits are
// exceeded; it comes before any layout is created, and the constructor then stops without a
// pipeline.
bool GraphicsPipeline::BuildDescSetLayout(
    std::span<const vk::DescriptorSetLayoutBinding> bindings) {
    if (instance.IsNativeBindings()) {
        BuildNativeMappings(bindings);
        return true;
    }
    if (const std::string exceeded = DescriptorLimitsExceeded(instance.GetLimits(), bindings);
        !exceeded.empty()) {
        LOG_ERROR(Render_Vulkan,
                  "Graphics pipeline {} needs more descriptors than the device allows ({}): not "
                  "built, its draws are skipped",
                  GetDebugString(), exceeded);
        return false;
    }
    // Sums descriptors rather than bindings, since an image bound per level counts once for each
    // level: bindings of 1, 1 and 4 descriptors make 6 against the push limit.
    u32 total = 0;
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        total += binding.descriptorCount;
    }
    uses_push_descriptors = total < instance.GetPushDescriptorProperties().maxPushDescriptors;
    BuildPacketBindings(bindings);
    const vk::DescriptorSetLayoutCreateInfo info{
        uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                              : vk::DescriptorSetLayoutCreateFlags{},
        static_cast<u32>(bindings.size()), bindings.data()};
    auto [result, layout] = instance.GetDevice().createDescriptorSetLayout(info);
    ASSERT_MSG(result == vk::Result::eSuccess,
               "Failed to create graphics descriptor set layout: {}", ResultName(result));
    // A layout from an earlier call is released once its replacement exists, so repeated calls do
    // not leak one.
    if (desc_layout) {
        instance.GetDevice().destroyDescriptorSetLayout(desc_layout);
    }
    desc_layout = layout;
    return true;
}

// Callers pass either derived_bindings or preloading, not both. With derived_bindings, sdata must
// already hold the matching vertex input. On a preload, sdata must hold the stored counts, vertex
// input, multisample state and tessellation words before the call.
GraphicsPipeline::GraphicsPipeline(
    const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
    const Shader::Profile& profile_, const GraphicsPipelineKey& key_,
    vk::PipelineCache pipeline_cache, const StageInfos& infos,
    const StageRuntimeInfos& runtime_infos,
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch_shader_, const StageModules& modules,
    SerializationSupport& sdata, bool preloading, const DescriptorBindings* derived_bindings,
    u32 native_records_binding_, bool bindless, bool variant)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, false}, key{key_},
      fetch_shader{std::move(fetch_shader_)}, native_records_binding{native_records_binding_} {
    stages = infos;
    const vk::Device device = instance.GetDevice();
    if (bindless) {
        Bindless::Init(instance.GetPhysicalDevice(), device);
        // Taken from the state after Init, so when bindless is not ready the pipeline layout
        // simply has no second set.
        uses_bindless = Bindless::G().ready;
    }
    ASSERT_MSG(derived_bindings == nullptr || !preloading,
               "Derived stage inputs are never preloaded");

    // 4. Descriptor bindings.
    if (derived_bindings != nullptr) {
        // The derived list is used as it stands; the native records and table bindings are added
        // just on the collecting path below.
        if (!BuildDescSetLayout({derived_bindings->data(), derived_bindings->size()})) {
            return;
        }
    } else {
        DescriptorBindings bindings;
        CollectDescSetBindings(infos, sdata, preloading, bindings);
        if (native_records_binding != kNoBinding) {
            // The first free number follows the last array, so a last binding of 5 with 4
            // descriptors gives 9. The caller chose the records number beforehand, and the
            // assertion stops the build if the two disagree. The table would then be 10 and the
            // page report 11.
            const u32 next =
                bindings.empty() ? 0 : bindings.back().binding + bindings.back().descriptorCount;
            ASSERT_MSG(next == native_records_binding, "native records binding {} vs {}", next,
                       native_records_binding);
            bindings.push_back({native_records_binding, vk::DescriptorType::eStorageBuffer, 1,
                                vk::ShaderStageFlagBits::eVertex});
            // The GPU-direct ring's table ("native_table") and, at page-table
            // level 2, its report ("native_pt_dbg") follow the records.
            if (Shader::NativeGpuDirectTable()) {
                gpu_direct_bindings[kTableBinding] = native_records_binding + 1;
                bindings.push_back({native_records_binding + 1, vk::DescriptorType::eStorageBuffer,
                                    1, vk::ShaderStageFlagBits::eVertex});
                if (Shader::NativePtLevel() == 2) {
                    gpu_direct_bindings[kPageReportBinding] = native_records_binding + 2;
                    bindings.push_back({native_records_binding + 2,
                                        vk::DescriptorType::eStorageBuffer, 1,
                                        vk::ShaderStageFlagBits::eVertex});
                }
            }
        }
        if (!BuildDescSetLayout({bindings.data(), bindings.size()})) {
            return;
        }
    }
    const std::string debug = GetDebugString();

    // 6. Pipeline layout.
    if (!uses_descriptor_heap) {
        // Position in this list is the set number: the pipeline's own resources are set 0 and the
        // bindless layout is set 1. Swapping them would break shaders that address those sets.
        boost::container::static_vector<vk::DescriptorSetLayout, 2> set_layouts{desc_layout};
        if (uses_bindless) {
            set_layouts.push_back(Bindless::G().layout);
        }
        const vk::PushConstantRange push_range{kGraphicsStages, 0, sizeof(PushData)};
        const vk::PipelineLayoutCreateInfo layout_info{
            {}, static_cast<u32>(set_layouts.size()), set_layouts.data(), 1, &push_range};
        auto [result, layout] = device.createPipelineLayout(layout_info);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
                   ResultName(result));
        pipeline_layout = layout;
        SetObjectName(device, pipeline_layout, fmt::format("Graphics PipelineLayout {}", debug));
    }

    // 7-8. Vertex input.
    const bool dynamic_vertex_input = instance.IsVertexInputDynamicStateSupported();
    // Three cases skip this: derived inputs were computed beforehand, a preload brings its own in
    // sdata, and dynamic vertex input is supplied at draw time.
    if (derived_bindings == nullptr && !preloading && !dynamic_vertex_input) {
        StaticVertexInput(infos, runtime_infos, fetch_shader.get(), sdata);
    }
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        static_cast<u32>(sdata.vertex_divisors.size()), sdata.vertex_divisors.data()};
    // The divisor struct is chained only when it has entries, because Vulkan requires its count to
    // be greater than zero.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        {},
        static_cast<u32>(sdata.vertex_bindings.size()),
        sdata.vertex_bindings.data(),
        static_cast<u32>(sdata.vertex_attributes.size()),
        sdata.vertex_attributes.data(),
        sdata.vertex_divisors.empty() ? nullptr : &divisor_state};

    // 9-10. Input assembly and tessellation.
    const auto primitive = static_cast<AmdGpu::PrimitiveType>(key.PrimitiveType());
    // Quad and rect lists pass through tessellation, as patches of 4 and 3 control points. These
    // sizes belong with the control shaders chosen further down; other primitives use the key's
    // own count.
    const bool quad_list = primitive == AmdGpu::PrimitiveType::QuadList;
    const bool rect_list = primitive == AmdGpu::PrimitiveType::RectList;
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, LiverpoolToVK::PrimitiveType(primitive), false};
    const vk::PipelineTessellationStateCreateInfo tessellation{{},
                                                               quad_list ? 4u
                                                               : rect_list
                                                                   ? 3u
                                                                   : key.patch_control_points};

    // 11. Rasterization.
    const bool depth_clip_ext = instance.IsDepthClipEnableSupported();
    // Without the depth clip extension, Vulkan turns clipping off whenever clamping is on. If the
    // key asks for both, clamping is dropped so that clipping remains; if it asks for clamping
    // alone, clamping stays. With the extension the two are set independently. Cull mode, front
    // face, bias, discard and line width are dynamic, so their values here do not matter.
    vk::PipelineRasterizationStateCreateInfo raster{
        {},
        key.DepthClampEnable() && !(key.DepthClipEnable() && !depth_clip_ext),
        false,
        LiverpoolToVK::PolygonMode(static_cast<AmdGpu::PolygonMode>(key.PolygonMode())),
        vk::CullModeFlagBits::eNone,
        vk::FrontFace::eCounterClockwise,
        false,
        0.0f,
        0.0f,
        0.0f,
        1.0f};
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{
        key.ProvokingVertexLast() ? vk::ProvokingVertexModeEXT::eLastVertex
                                  : vk::ProvokingVertexModeEXT::eFirstVertex};
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{{}, key.DepthClipEnable()};
    // raster_tail points at the link to fill next, so each supported extension struct is appended
    // to whatever came before. With only depth clip supported, that struct hangs directly on
    // raster.
    const void** raster_tail = &raster.pNext;
    if (instance.IsProvokingVertexSupported()) {
        *raster_tail = &provoking;
        raster_tail = const_cast<const void**>(&provoking.pNext);
    }
    if (depth_clip_ext) {
        *raster_tail = &depth_clip;
    }

    // 12. Multisampling.
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    // Depth and stencil share one format below, so a sample count has to be supported for both;
    // the pipeline's own count must suit colour as well.
    const vk::SampleCountFlags depth_counts =
        limits.framebufferDepthSampleCounts & limits.framebufferStencilSampleCounts;
    if (!preloading) {
        const u32 input_address =
            runtime_infos[static_cast<size_t>(L::Fragment)].fs_info.input_address;
        // Stored in sdata so that a preload reuses the same state instead of deriving it. Sample
        // shading is on if bit 0 or bit 4 of input_address is set: 0x10 enables it, 0x22 does not.
        sdata.multisample_state = vk::PipelineMultisampleStateCreateInfo{
            {},
            LiverpoolToVK::NumSamples(key.num_samples,
                                      limits.framebufferColorSampleCounts & depth_counts),
            (input_address & 0x11) != 0,
            0.0f};
    }

    // 13. Viewports (dynamic) and clip space.
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{!key.DxClipSpace()};
    // Both counts are zero because viewports and scissors use the dynamic states that also set
    // their number.
    const vk::PipelineViewportStateCreateInfo viewport{
        {}, 0,       nullptr,
        0,  nullptr, instance.IsDepthClipControlSupported() ? &clip_control : nullptr};

    // 14. Dynamic states.
    const bool dynamic_write_mask =
        instance.IsDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    // Has to come after the vertex input step, since it looks at whether sdata has any vertex
    // bindings.
    const auto dynamic_states = GraphicsDynamicStates({
        .depth_bounds = instance.GetFeatures().depthBounds == VK_TRUE,
        .color_write_mask = dynamic_write_mask,
        .vertex_input_dynamic = dynamic_vertex_input,
        .static_vertex_bindings = !sdata.vertex_bindings.empty(),
    });
    const vk::PipelineDynamicStateCreateInfo dynamic{
        {}, static_cast<u32>(dynamic_states.size()), dynamic_states.data()};

    // 15. Stages.
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, 6> shader_stages;
    const auto add_stage = [&](L stage, vk::ShaderModule module) {
        shader_stages.push_back({{}, StageBit(stage), module, "main"});
    };
    // Modules compiled here belong to this object and are recorded for the destructor; those
    // passed in through modules stay with the caller.
    const auto own_module = [&](const std::vector<u32>& words) {
        const vk::ShaderModule module = CompileSPV(words, device);
        own_modules.push_back(module);
        return module;
    };
    const auto module_of = [&](L stage) { return modules[static_cast<size_t>(stage)]; };
    const auto present = [&](L stage) { return infos[static_cast<size_t>(stage)] != nullptr; };
    const Shader::FragmentRuntimeInfo& fs_info =
        runtime_infos[static_cast<size_t>(L::Fragment)].fs_info;
    using Shader::Backend::SPIRV::AuxShaderType;
    if (present(L::Vertex)) {
        add_stage(L::Vertex, module_of(L::Vertex));
    }
    if (present(L::Geometry)) {
        add_stage(L::Geometry, module_of(L::Geometry));
    }
    // A translated control shader takes precedence. Failing that, quad and rect lists get a
    // generated one, whose words are kept in sdata so that a preload compiles the stored words
    // rather than emitting them again.
    if (present(L::TessellationControl)) {
        add_stage(L::TessellationControl, module_of(L::TessellationControl));
    } else if (quad_list || rect_list) {
        if (!preloading) {
            sdata.tcs_spirv = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                quad_list ? AuxShaderType::QuadReorderControl : AuxShaderType::RectToQuadControl,
                fs_info);
        }
        add_stage(L::TessellationControl, own_module(sdata.tcs_spirv));
    }
    // The evaluation stage follows the same rule, but one generated shader serves both quads and
    // rects.
    if (present(L::TessellationEval)) {
        add_stage(L::TessellationEval, module_of(L::TessellationEval));
    } else if (quad_list || rect_list) {
        if (!preloading) {
            sdata.tes_spirv = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                AuxShaderType::CornerSelectEvaluation, fs_info);
        }
        add_stage(L::TessellationEval, own_module(sdata.tes_spirv));
    }
    // With neither a translated fragment shader nor clip distances passed as attributes, the
    // pipeline has no fragment stage at all.
    if (present(L::Fragment)) {
        add_stage(L::Fragment, module_of(L::Fragment));
    } else if (fs_info.clip_distance_as_attribute) {
        // Made from the key's stages every time, a preloaded pipeline too:
        // the stored blob does not carry these words.
        sdata.discard_fs_spirv = Shader::Backend::SPIRV::EmitDiscardFragmentShader(
            runtime_infos[static_cast<size_t>(L::Vertex)].vs_info.outputs);
        add_stage(L::Fragment, own_module(sdata.discard_fs_spirv));
    }

    // 16-18. Attachments.
    const vk::Format depth_format = instance.GetSupportedFormat(
        LiverpoolToVK::DepthFormat(key.DepthFormat(), key.HasStencil() ? 1 : 0),
        vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    std::array<vk::Format, GraphicsPipelineKey::kNumColorTargets> color_formats{};
    // Limits the key's count to the array size, which keeps the loops below and the attachment
    // count within the fixed arrays.
    const u32 num_colors =
        std::min(key.num_color_attachments, GraphicsPipelineKey::kNumColorTargets);
    for (u32 i = 0; i < num_colors; ++i) {
        const ColorTargetFormat& target = key.color_formats[i];
        vk::Format format =
            LiverpoolToVK::SurfaceFormat(target.DataFormat(), target.NumberFormat());
        // An undefined format keeps its slot, so the remaining targets stay at their own
        // attachment indices.
        if (format != vk::Format::eUndefined) {
            format =
                instance.GetSupportedFormat(format, vk::FormatFeatureFlagBits2::eColorAttachment);
            const vk::FormatProperties3 props = [&] {
                vk::FormatProperties3 p3;
                vk::FormatProperties2 p2{{}, &p3};
                instance.GetPhysicalDevice().getFormatProperties2(format, &p2);
                return p3;
            }();
            // Only a warning: the format is still used, and the driver decides whether creation
            // succeeds.
            if (!(props.optimalTilingFeatures & vk::FormatFeatureFlagBits2::eColorAttachment)) {
                LOG_WARNING(Render_Vulkan,
                            "color buffer format {} does not support "
                            "COLOR_ATTACHMENT_BIT",
                            vk::to_string(format));
            }
        }
        color_formats[i] = format;
    }
    // Depth and stencil name the same combined format, each one left undefined when the key does
    // not have it.
    vk::PipelineRenderingCreateInfo rendering{
        0, num_colors, color_formats.data(),
        key.DepthFormat() != 0 ? depth_format : vk::Format::eUndefined,
        key.HasStencil() ? depth_format : vk::Format::eUndefined};
    std::array<vk::SampleCountFlagBits, GraphicsPipelineKey::kNumColorTargets> color_samples{};
    vk::AttachmentSampleCountInfoAMD sample_counts{};
    // Lets colour and depth attachments differ in sample count. A stored colour count of 0 is
    // treated as one sample. The struct joins the chain behind rendering, so it must live until
    // creation.
    if (instance.IsNvFramebufferMixedSamplesSupported() ||
        instance.IsAmdMixedAttachmentSamplesSupported()) {
        for (u32 i = 0; i < num_colors; ++i) {
            color_samples[i] = key.color_samples[i] == 0
                                   ? vk::SampleCountFlagBits::e1
                                   : LiverpoolToVK::NumSamples(key.color_samples[i],
                                                               limits.framebufferColorSampleCounts);
        }
        sample_counts = vk::AttachmentSampleCountInfoAMD{
            num_colors, color_samples.data(),
            LiverpoolToVK::NumSamples(key.depth_samples, depth_counts)};
        rendering.pNext = &sample_counts;
    }

    // 19-21. Blending and depth-stencil.
    std::array<vk::PipelineColorBlendAttachmentState, GraphicsPipelineKey::kNumColorTargets>
        attachments{};
    // cb_shader_mask holds four bits per target with alpha as the highest. For 0x7F, target 0
    // tests bit 3, which is set, and target 1 tests bit 7, which is clear, so target 1 is blended
    // as opaque.
    for (u32 i = 0; i < num_colors; ++i) {
        attachments[i] =
            BlendAttachment(key.blend_controls[i], key.write_masks[i], dynamic_write_mask,
                            ((key.cb_shader_mask >> (4 * i + 3)) & 1) != 0);
    }
    // Vulkan disables blending while a logic operation is enabled, so the value 0xCC has to leave
    // it off for the blend states above to take effect.
    const bool logic_op = key.logic_op != 0xCC && instance.GetFeatures().logicOp;
    const vk::PipelineColorBlendStateCreateInfo blend{
        {},         logic_op,           LiverpoolToVK::LogicOp(key.logic_op),
        num_colors, attachments.data(), std::array{1.0f, 1.0f, 1.0f, 1.0f}};
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    // 22-23. Creation.
    vk::PipelineCreateFlags2CreateInfoKHR heap_flags{
        static_cast<vk::PipelineCreateFlags2KHR>(DescriptorHeapExt::kPipelineCreateFlag),
        &rendering};
    if (uses_descriptor_heap) {
        // Each stage's existing chain is passed along to its mapping; a stage without a mapping
        // keeps the chain it had.
        for (vk::PipelineShaderStageCreateInfo& stage : shader_stages) {
            if (const void* mapping = NativeMappingInfo(stage.stage, stage.pNext)) {
                stage.pNext = mapping;
            }
        }
    }
    // The heap path passes a null layout, as resources are found through the stage mappings.
    // Everything referenced here is local or in sdata and must stay alive until the call returns.
    const vk::GraphicsPipelineCreateInfo create{
        DiagPipelineCreateFlags(),
        static_cast<u32>(shader_stages.size()),
        shader_stages.data(),
        dynamic_vertex_input ? nullptr : &vertex_input,
        &input_assembly,
        &tessellation,
        &viewport,
        &raster,
        &sdata.multisample_state,
        // Left out only when every depth and stencil state is dynamic: with
        // the third dynamic-state extension and the depth-bounds states.
        instance.IsDynamicState3Supported() && instance.GetFeatures().depthBounds ? nullptr
                                                                                  : &depth_stencil,
        &blend,
        &dynamic,
        uses_descriptor_heap ? vk::PipelineLayout{} : pipeline_layout,
        {},
        0,
        {},
        0,
        uses_descriptor_heap ? static_cast<const void*>(&heap_flags)
                             : static_cast<const void*>(&rendering)};
    auto [result, handle] = device.createGraphicsPipeline(pipeline_cache, create);

    // 24. Outcome.
    if (result == vk::Result::eSuccess && variant && RefuseVariantEvery() != 0) {
        static std::atomic<u64> created{0};
        if (created.fetch_add(1) % RefuseVariantEvery() == RefuseVariantEvery() - 1) {
            device.destroyPipeline(handle);
            handle = vk::Pipeline{};
            result = vk::Result::eErrorUnknown;
        }
    }
    if (result == vk::Result::eSuccess) {
        pipeline = handle;
        SetObjectName(device, pipeline, fmt::format("Graphics Pipeline {}", debug));
    } else if (preloading) {
        LOG_WARNING(Render_Vulkan,
                    "Cached graphics pipeline {} refused by the driver ({}): left to compile at "
                    "play time",
                    debug, ResultName(result));
    } else if (variant) {
        LOG_WARNING(Render_Vulkan, "Graphics pipeline variant {} refused by the driver ({})", debug,
                    ResultName(result));
    } else {
        ASSERT_MSG(false, "Failed to create graphics pipeline: {}", ResultName(result));
    }
}

GraphicsPipeline::~GraphicsPipeline() {
    // Shader modules can be destroyed only through a live device, so nothing is released once the
    // device is gone.
    if (instance.HasDevice()) {
        for (const vk::ShaderModule module : own_modules) {
            instance.GetDevice().destroyShaderModule(module);
        }
    }
}

} // namespace Vulkan
