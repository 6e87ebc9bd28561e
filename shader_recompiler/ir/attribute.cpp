/*
 * Produces printable names for attributes and patch constants, and moves an attribute by an
 * offset. Attributes in the numbered runs get their names by arithmetic on the enum value, while
 * the others are matched one by one in a switch. Values with no name still yield text that carries
 * their number, so a dump shows what was there. The formatters in the header rely on these name
 * functions.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {

std::string NameOf(Attribute attribute) {
    const u64 value = static_cast<u64>(attribute);
    // The value is unsigned, so the upper bound alone is enough for the run that starts at 0.
    if (value <= 7) {
        return fmt::format("RenderTarget{}", value);
    }
    // The number printed is relative to the start of the run: 14 becomes "Position2". Values 10
    // and 11, just below this run, have no enumerator and end up in the reserved text.
    if (value >= 12 && value <= 15) {
        return fmt::format("Position{}", value - 12);
    }
    // The enum names only the two ends of this run, so arithmetic covers the values between them:
    // 37 becomes "Param5".
    if (value >= 32 && value <= 63) {
        return fmt::format("Param{}", value - 32);
    }
    // Only values outside the three runs above reach the switch. A new attribute needs a case
    // here, otherwise it prints as reserved.
    switch (attribute) {
    case Attribute::Depth:
        return "Depth";
    case Attribute::Null:
        return "Null";
    case Attribute::ClipDistance:
        return "ClipDistance";
    case Attribute::CullDistance:
        return "CullDistance";
    case Attribute::RenderTargetIndex:
        return "RenderTargetIndex";
    case Attribute::ViewportIndex:
        return "ViewportIndex";
    case Attribute::VertexId:
        return "VertexId";
    case Attribute::PrimitiveId:
        return "PrimitiveId";
    case Attribute::InstanceId:
        return "InstanceId";
    case Attribute::IsFrontFace:
        return "IsFrontFace";
    case Attribute::SampleIndex:
        return "SampleIndex";
    case Attribute::GlobalInvocationId:
        return "GlobalInvocationId";
    case Attribute::WorkgroupId:
        return "WorkgroupId";
    case Attribute::WorkgroupIndex:
        return "WorkgroupIndex";
    case Attribute::LocalInvocationId:
        return "LocalInvocationId";
    case Attribute::LocalInvocationIndex:
        return "LocalInvocationIndex";
    case Attribute::FragCoord:
        return "FragCoord";
    case Attribute::BaryCoordNoPersp:
        return "BaryCoordNoPersp";
    case Attribute::BaryCoordNoPerspCentroid:
        return "BaryCoordNoPerspCentroid";
    case Attribute::BaryCoordNoPerspSample:
        return "BaryCoordNoPerspSample";
    case Attribute::BaryCoordSmooth:
        return "BaryCoordSmooth";
    case Attribute::BaryCoordSmoothCentroid:
        return "BaryCoordSmoothCentroid";
    case Attribute::BaryCoordSmoothSample:
        return "BaryCoordSmoothSample";
    case Attribute::BaryCoordPullModel:
        return "BaryCoordPullModel";
    case Attribute::InvocationId:
        return "InvocationId";
    case Attribute::PatchVertices:
        return "PatchVertices";
    case Attribute::TessellationEvaluationPointU:
        return "TessellationEvaluationPointU";
    case Attribute::TessellationEvaluationPointV:
        return "TessellationEvaluationPointV";
    case Attribute::PackedHullInvocationInfo:
        return "PackedHullInvocationInfo";
    case Attribute::OffChipLdsBase:
        return "OffChipLdsBase";
    case Attribute::TessFactorsBufferBase:
        return "TessFactorsBufferBase";
    case Attribute::PointSize:
        return "PointSize";
    case Attribute::StencilRef:
        return "StencilRef";
    case Attribute::SampleMask:
        return "SampleMask";
    case Attribute::PackedAncillary:
        return "PackedAncillary";
    default:
        // Collects the gaps in the enum, 10, 11 and 16 to 31, along with everything from Max up.
        // The value 20 prints as "<reserved attribute 20>".
        break;
    }
    return fmt::format("<reserved attribute {}>", value);
}

Attribute operator+(Attribute attribute, int offset) {
    // The limit 63 is Param31, the end of the last numbered run, so the system values from 64 up
    // are out of range. Param0 + 5 gives 37, which is Param5. The limit doesn't keep the result
    // inside the run it started in: RenderTarget7 + 1 is 8, which is Depth.
    return static_cast<Attribute>(Detail::OffsetRegister(static_cast<u32>(attribute), offset, 63));
}

std::string NameOf(Patch patch) {
    switch (patch) {
    case Patch::TessellationLodLeft:
        return "TessellationLodLeft";
    case Patch::TessellationLodTop:
        return "TessellationLodTop";
    case Patch::TessellationLodRight:
        return "TessellationLodRight";
    case Patch::TessellationLodBottom:
        return "TessellationLodBottom";
    case Patch::TessellationLodInteriorU:
        return "TessellationLodInteriorU";
    case Patch::TessellationLodInteriorV:
        return "TessellationLodInteriorV";
    default:
        // The six named constants are handled above, so the value is at least 6 here and the index
        // can't wrap. The index counts single components, not groups of four: value 17 prints as
        // "Component11".
        return fmt::format("Component{}", GenericPatchIndex(patch));
    }
}

} // namespace Shader::IR
