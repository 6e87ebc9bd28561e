// Shader attributes (inputs, outputs, system values) and tessellation patch
// constants.
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

// The numeric values matter, not just the names. The range checks below, the offset operator and
// NameOf all need render targets, positions and params to stay in consecutive runs. The values 10,
// 11 and 16 to 31 are unassigned.
enum class Attribute : u64 {
    RenderTarget0 = 0,
    RenderTarget1 = 1,
    RenderTarget2 = 2,
    RenderTarget3 = 3,
    RenderTarget4 = 4,
    RenderTarget5 = 5,
    RenderTarget6 = 6,
    RenderTarget7 = 7,
    Depth = 8,
    Null = 9,
    Position0 = 12,
    Position1 = 13,
    Position2 = 14,
    Position3 = 15,
    Param0 = 32,
    // Param1 to Param30 have no enumerators; they are reached by adding an offset to Param0. The
    // fixed underlying type makes such unnamed values valid.
    Param31 = 63,
    ClipDistance = 64,
    CullDistance = 65,
    RenderTargetIndex = 66,
    ViewportIndex = 67,
    VertexId = 68,
    PrimitiveId = 69,
    InstanceId = 70,
    IsFrontFace = 71,
    SampleIndex = 72,
    GlobalInvocationId = 73,
    WorkgroupId = 74,
    WorkgroupIndex = 75,
    LocalInvocationId = 76,
    LocalInvocationIndex = 77,
    FragCoord = 78,
    BaryCoordNoPersp = 79,
    BaryCoordNoPerspCentroid = 80,
    BaryCoordNoPerspSample = 81,
    BaryCoordSmooth = 82,
    BaryCoordSmoothCentroid = 83,
    BaryCoordSmoothSample = 84,
    BaryCoordPullModel = 85,
    InvocationId = 86,
    PatchVertices = 87,
    TessellationEvaluationPointU = 88,
    TessellationEvaluationPointV = 89,
    PackedHullInvocationInfo = 90,
    OffChipLdsBase = 91,
    TessFactorsBufferBase = 92,
    PointSize = 93,
    StencilRef = 94,
    SampleMask = 95,
    PackedAncillary = 96,
    // Takes the value after the last attribute, here 97, and sizes the per-attribute tables
    // through NumAttributes. It has to stay last, so new attributes go before it.
    Max,
};

// Number of attribute values that per-attribute tables cover (0..96).
constexpr size_t NumAttributes = static_cast<size_t>(Attribute::Max);
// Must match the run from Param0 to Param31: 63 - 32 + 1 = 32.
constexpr size_t NumParams = 32;
constexpr size_t NumRenderTargets = 8;

constexpr bool IsParam(Attribute attribute) noexcept {
    return attribute >= Attribute::Param0 && attribute <= Attribute::Param31;
}
constexpr bool IsPosition(Attribute attribute) noexcept {
    return attribute >= Attribute::Position0 && attribute <= Attribute::Position3;
}
// Depth has the next value, 8, but is not counted as a render target.
constexpr bool IsMrt(Attribute attribute) noexcept {
    return attribute >= Attribute::RenderTarget0 && attribute <= Attribute::RenderTarget7;
}

std::string NameOf(Attribute attribute);

// attribute + offset; the sum must stay within 0..63.
Attribute operator+(Attribute attribute, int offset);

// Values 0 to 5 are the tessellation levels. Generic components start at 6 and only the first has
// a name; component n is the value 6 + n, so with 120 components the last one is 125.
enum class Patch : u64 {
    TessellationLodLeft = 0,
    TessellationLodTop = 1,
    TessellationLodRight = 2,
    TessellationLodBottom = 3,
    TessellationLodInteriorU = 4,
    TessellationLodInteriorV = 5,
    Component0 = 6,
};

// Generic patch components: 30 four-component patch attributes, one bit each
// in the program's patch mask. 120 components is what every Vulkan device
// takes per patch (maxTessellationControlPerPatchOutputComponents).
constexpr u32 NumGenericPatchComponents = 4 * 30;

// Tests the lower bound only, so a true result doesn't prove that the index is below
// NumGenericPatchComponents.
constexpr bool IsGeneric(Patch patch) noexcept {
    return patch >= Patch::Component0;
}
// Valid only when IsGeneric holds. Value 13 gives index 7, but the unsigned subtraction wraps for
// the named levels: 5 - 6 becomes 0xFFFFFFFF after the cast.
constexpr u32 GenericPatchIndex(Patch patch) noexcept {
    return static_cast<u32>(static_cast<u64>(patch) - static_cast<u64>(Patch::Component0));
}

std::string NameOf(Patch patch);

} // namespace Shader::IR

// Inheriting from the string_view formatter reuses its parsing, so width and alignment specifiers
// work on attributes as they do on text.
template <>
struct fmt::formatter<Shader::IR::Attribute> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Attribute attribute, FormatContext& ctx) const {
        // NameOf returns a temporary string, which lives until the end of this full expression, so
        // the view onto it stays valid while it is being written.
        return fmt::formatter<std::string_view>::format(NameOf(attribute), ctx);
    }
};

// Patch constants get the same treatment, so value 15 formats as "Component9".
template <>
struct fmt::formatter<Shader::IR::Patch> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Patch patch, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(NameOf(patch), ctx);
    }
};
