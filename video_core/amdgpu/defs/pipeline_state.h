// Values the draw state's registers hold for the fixed-function stages:
// stencil, compare, blend and logic operations, primitive and rasterizer
// modes, sampler reduction, and the component selects of images and colour
// targets. The renderer translates them (renderer_vulkan/device/liverpool_to_vk).
#pragma once

#include <array>

#include "common/assert.h"
#include "common/types.h"

namespace AmdGpu {

enum class StencilFunc : u32 {
    Keep = 0,
    Zero = 1,
    Ones = 2,
    ReplaceTest = 3,
    ReplaceOp = 4,
    AddClamp = 5,
    SubClamp = 6,
    Invert = 7,
    AddWrap = 8,
    SubWrap = 9,
    And = 10,
    Or = 11,
    Xor = 12,
    Nand = 13,
    Nor = 14,
    Xnor = 15,
};

enum class CompareFunc : u32 {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

// VGT_PRIMITIVE_TYPE.
enum class PrimitiveType : u32 {
    None = 0,
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleFan = 5,
    TriangleStrip = 6,
    PatchPrimitive = 9,
    AdjLineList = 10,
    AdjLineStrip = 11,
    AdjTriangleList = 12,
    AdjTriangleStrip = 13,
    RectList = 17,
    LineLoop = 18,
    QuadList = 19,
    QuadStrip = 20,
    Polygon = 21,
};

enum class PolygonMode : u32 {
    Point = 0,
    Line = 1,
    Fill = 2,
};

enum class CullMode : u32 {
    None = 0,
    Front = 1,
    Back = 2,
    FrontAndBack = 3,
};

enum class FrontFace : u32 {
    CounterClockwise = 0,
    Clockwise = 1,
};

// CB_BLENDn_CONTROL fields.
enum class BlendFactor : u32 {
    Zero = 0,
    One = 1,
    SrcColor = 2,
    OneMinusSrcColor = 3,
    SrcAlpha = 4,
    OneMinusSrcAlpha = 5,
    DstAlpha = 6,
    OneMinusDstAlpha = 7,
    DstColor = 8,
    OneMinusDstColor = 9,
    SrcAlphaSaturate = 10,
    ConstantColor = 13,
    OneMinusConstantColor = 14,
    Src1Color = 15,
    InvSrc1Color = 16,
    Src1Alpha = 17,
    InvSrc1Alpha = 18,
    ConstantAlpha = 19,
    OneMinusConstantAlpha = 20,
};

enum class BlendFunc : u32 {
    Add = 0,
    Subtract = 1,
    Min = 2,
    Max = 3,
    ReverseSubtract = 4,
};

// Sampler reduction (S# word 2 bits 30-31).
enum class FilterMode : u32 {
    Blend = 0,
    Min = 1,
    Max = 2,
};

// One component select of an image or colour target.
enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

// The selects of the red, green, blue and alpha components, one byte each.
struct CompMapping {
    CompSwizzle r{CompSwizzle::Zero};
    CompSwizzle g{CompSwizzle::Zero};
    CompSwizzle b{CompSwizzle::Zero};
    CompSwizzle a{CompSwizzle::Zero};

    bool operator==(const CompMapping&) const = default;

    // Applies the mapping to four 32-bit lanes: Zero gives the float 0.0,
    // One the float 1.0, Red to Alpha copy source lane 0 to 3 as they are.
    std::array<u32, 4> Apply(const std::array<u32, 4>& lanes) const {
        return {ApplySingle(lanes, r), ApplySingle(lanes, g), ApplySingle(lanes, b),
                ApplySingle(lanes, a)};
    }
    static u32 ApplySingle(const std::array<u32, 4>& lanes, CompSwizzle select) {
        switch (select) {
        case CompSwizzle::Zero:
            return 0; // 0.0f
        case CompSwizzle::One:
            return 0x3F800000; // 1.0f
        case CompSwizzle::Red:
        case CompSwizzle::Green:
        case CompSwizzle::Blue:
        case CompSwizzle::Alpha:
            return lanes[static_cast<u32>(select) - 4];
        }
        UNREACHABLE();
    }
};
static_assert(sizeof(CompMapping) == 4);

} // namespace AmdGpu
