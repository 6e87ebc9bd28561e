// Image operations on the bindless tables' elements. With descriptor
// indexing (or dynamically uniform indexing of the small table's fixed
// arrays) the slot indexes the array directly. A device without dynamic
// indexing of image and sampler arrays gets the small table with its
// elements chosen by switch: an OpSwitch on the clamped slot (on
// image slot x sampler count + sampler slot for a sampled image), one case
// per element whose image and sampler are loaded through constant indices
// and used right there, and an OpPhi of the numeric results after the
// merge. The slot comes from the draw's record, so the switch is uniform
// over the draw's invocations and implicit levels of detail keep their
// derivatives inside the cases.
#include <vector>

#include "common/assert.h"
#include "core/startup_switches.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

bool EmitContext::BindlessBySwitch(const TextureDefinition& texture) const {
    return texture.is_bindless && native.bindless_switch && native.bindless_image_count != 0 &&
           native.bindless_sampler_count != 0;
}

Id EmitContext::WithImage(const TextureDefinition& texture, Id result_type, const ImageOp& op) {
    if (!BindlessBySwitch(texture)) {
        return op(LoadImage(texture));
    }
    const u32 images = native.bindless_image_count;
    const Id selector = BindlessFixedSlot(BindlessSlot(texture.bindless_index), images);
    const Id pointer_type = OpTypePointer(spv::StorageClass::UniformConstant, texture.image_type);
    return BindlessSwitch(selector, images, result_type, [&](u32 element) {
        return op(OpLoad(texture.image_type,
                         OpAccessChain(pointer_type, texture.id, {ConstU32(element)})));
    });
}

Id EmitContext::WithSampledImage(const TextureDefinition& texture, u32 sampler, Id result_type,
                                 const ImageOp& op) {
    if (!BindlessBySwitch(texture)) {
        const Id image = LoadImage(texture);
        return op(OpSampledImage(texture.sampled_type, image, LoadSampler(sampler)));
    }
    const u32 images = native.bindless_image_count;
    const u32 count = native.bindless_sampler_count;
    const Id image_slot = BindlessFixedSlot(BindlessSlot(texture.bindless_index), images);
    const u32 sampler_index =
        sampler + static_cast<u32>(Shader::g_bl_img_max) + bindless_sampler_base;
    const Id sampler_slot = BindlessFixedSlot(BindlessSlot(sampler_index), count);
    const Id selector = OpIAdd(U32[1], OpIMul(U32[1], image_slot, ConstU32(count)), sampler_slot);
    const Id image_pointer = OpTypePointer(spv::StorageClass::UniformConstant, texture.image_type);
    return BindlessSwitch(selector, images * count, result_type, [&](u32 element) {
        const Id image = OpLoad(texture.image_type, OpAccessChain(image_pointer, texture.id,
                                                                  {ConstU32(element / count)}));
        const Id sampler_value =
            OpLoad(sampler_type, OpAccessChain(sampler_pointer_type, samplers[sampler],
                                               {ConstU32(element % count)}));
        return op(OpSampledImage(texture.sampled_type, image, sampler_value));
    });
}

// Case 0 is the default (the selector is clamped, so nothing else reaches
// it); cases 1 .. count - 1 carry their literal.
Id EmitContext::BindlessSwitch(Id selector, u32 count, Id result_type,
                               const std::function<Id(u32)>& body) {
    ASSERT(count != 0);
    std::vector<Id> labels(count);
    for (Id& label : labels) {
        label = ForwardLabel();
    }
    const Id merge = ForwardLabel();
    std::vector<Sirit::Word> targets;
    targets.reserve(2 * (count - 1));
    for (u32 element = 1; element < count; ++element) {
        targets.emplace_back(element);
        targets.emplace_back(labels[element]);
    }
    OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    OpSwitch(selector, labels[0], targets);
    const bool has_result = result_type != void_id;
    std::vector<Id> pairs;
    pairs.reserve(has_result ? 2 * count : 0);
    for (u32 element = 0; element < count; ++element) {
        AddLabel(labels[element]);
        current_label = labels[element];
        const Id value = body(element);
        if (has_result) {
            pairs.push_back(value);
            pairs.push_back(current_label);
        }
        OpBranch(merge);
    }
    AddLabel(merge);
    current_label = merge;
    return has_result ? OpPhi(result_type, pairs) : Id{};
}

} // namespace Shader::Backend::SPIRV
