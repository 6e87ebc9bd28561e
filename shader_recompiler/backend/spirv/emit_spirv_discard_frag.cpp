#include <bit>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/sirit/sirit.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"

namespace Shader::Backend::SPIRV {

using Sirit::Id;

namespace {
// Components of the clip-distance attribute the vertex stage writes.
constexpr u32 AttributeComponents = 4;
} // namespace

// The writer of the discard module: its types, the 0.0 constant and the
// clip list.
class DiscardFragContext : public Sirit::Module {
public:
    // One clip distance the vertex stage exports: component `component` of
    // special output group `group` carries ClipDist0 + `distance`.
    struct Plane {
        u32 component;
        u32 group;
        u32 distance;
    };

    explicit DiscardFragContext(const VertexOutputGroups& outputs) : Sirit::Module{0x00010500} {
        void_id = Name(OpTypeVoid(), "void_id");
        bool_id = Name(OpTypeBool(), "bool_id");
        f32_id = Name(OpTypeFloat(32), "f32_id");
        f32vec4_id = Name(OpTypeVector(f32_id, 4), "f32vec4_id");
        f32_zero = Name(Constant(f32_id, 0.0f), "f32_zero");
        main =
            Name(OpFunction(void_id, spv::FunctionControlMask::MaskNone, OpTypeFunction(void_id)),
                 "main");
        for (u32 group = 0; group < outputs.size(); ++group) {
            for (u32 component = 0; component < 4; ++component) {
                const Output output = outputs[group][component];
                if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
                    clip_list.push_back({component, group, u32(output) - u32(Output::ClipDist0)});
                }
            }
        }
    }

    void EmitDiscardShader();

    Id void_id{};
    Id bool_id{};
    Id f32_id{};
    Id f32vec4_id{};
    Id f32_zero{};
    Id main{};
    std::vector<Plane> clip_list;
};

void DiscardFragContext::EmitDiscardShader() {
    u32 groups = 0;
    for (const Plane& plane : clip_list) {
        groups |= 1U << plane.group;
    }
    ASSERT_MSG(std::popcount(groups) <= 2, "more than 2 clip planes locations");

    AddCapability(spv::Capability::Shader);
    AddCapability(spv::Capability::DemoteToHelperInvocation);
    AddExtension("SPV_EXT_demote_to_helper_invocation");
    SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);

    // The vertex stage writes every clip distance into one vector at
    // Location 0, component k for ClipDist0 + k, whatever group exported it.
    std::vector<Plane> planes;
    for (const Plane& plane : clip_list) {
        if (plane.distance < AttributeComponents) {
            planes.push_back(plane);
            continue;
        }
        LOG_WARNING(Render_Vulkan,
                    "Clip distance {} (component {} of output group {}) has no component in the "
                    "clip-distance attribute; it does not clip",
                    plane.distance, plane.component, plane.group);
    }
    std::vector<Id> interfaces;
    Id input{};
    if (!planes.empty()) {
        input = Name(AddGlobalVariable(OpTypePointer(spv::StorageClass::Input, f32vec4_id),
                                       spv::StorageClass::Input),
                     "ccdist0_in");
        Decorate(input, spv::Decoration::Location, {0U});
        interfaces.push_back(input);
    }
    AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", interfaces);
    AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    OpLabel();

    Id distances{};
    if (input) {
        distances = Name(OpLoad(f32vec4_id, input), "ccdist0");
    }
    for (const Plane& plane : planes) {
        const Id value = Name(OpCompositeExtract(f32_id, distances, {plane.distance}),
                              fmt::format("plane{}", 4 * plane.group + plane.component));
        // Ordered: 0.0, -0.0 and NaN keep the fragment. Demotion does not
        // end the invocation; the later planes are still tested.
        const Id negative = OpFOrdLessThan(bool_id, value, f32_zero);
        const Id demote = ForwardLabel();
        const Id merge = ForwardLabel();
        OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
        OpBranchConditional(negative, demote, merge);
        AddLabel(demote);
        OpDemoteToHelperInvocation();
        OpBranch(merge);
        AddLabel(merge);
    }
    OpReturn();
    OpFunctionEnd();
}

std::vector<u32> EmitDiscardFragmentShader(VertexOutputGroups outputs) {
    DiscardFragContext ctx{outputs};
    ctx.EmitDiscardShader();
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
