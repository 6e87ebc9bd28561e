// The register-to-Vulkan translations, table by table; values outside the
// tables fall back to a safe default with a warning, and the format pairs
// the callers must check first stay fatal (death tests, status 23).
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <magic_enum/magic_enum.hpp>

#include "video_core/amdgpu/defs/number_conversion.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

namespace liverpool_to_vk_test {

namespace {

using namespace Vulkan::LiverpoolToVK;
using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// The statement runs in a child process, so its effects do not reach the test itself. The check
// passes when the child exits with status 23 and its standard error matches the expression; a
// normal return or another status fails it.
#define EXPECT_FATAL(statement, message_regex)                                                     \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(23), message_regex)

// Casts a raw field value without a range check, so the tables can feed in numbers that the
// enumeration does not name.
template <typename E>
E As(u32 value) {
    return static_cast<E>(value);
}

// Whether `value` is one of the enumeration's named values.
template <typename E>
bool Named(u32 value) {
    // The limit is checked before the cast, because a narrow underlying type would wrap: with
    // eight bits, 256 would become 0 and be taken for the enumerator numbered 0.
    return value <= std::numeric_limits<std::underlying_type_t<E>>::max() &&
           magic_enum::enum_contains<E>(static_cast<E>(value));
}

// Counts the places where `part` starts in `text`. The tests use it to tell one warning from a
// repeated one, which a plain find cannot do.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Runs `call` and returns what it wrote to standard error (the log).
template <typename F>
std::string Stderr(F&& call) {
    // Google Test allows one capture of standard error at a time, so `call` must not use Stderr
    // itself. Capture ends after `call` returns, so the log line has to be written by then.
    // Results leave `call` through captured references, since the return value is the log.
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

// The table takes 0 to 9 and the loop 10 to 15, which together fill the 4-bit field. Value 2 gives
// the same operation as 3 and 4 but must warn.
TEST(LiverpoolToVK, StencilOp) {
    struct Row {
        u32 gpu;
        vk::StencilOp op;
        // Must not be null, since the first character is read to see whether a warning is
        // expected. The text is searched for inside the log, so it needs no level or prefix.
        const char* warning; // empty: none
    };
    const Row rows[] = {
        {0, vk::StencilOp::eKeep, ""},
        {1, vk::StencilOp::eZero, ""},
        {2, vk::StencilOp::eReplace, "Unsupported stencil op 2, using Replace."},
        {3, vk::StencilOp::eReplace, ""},
        {4, vk::StencilOp::eReplace, ""},
        {5, vk::StencilOp::eIncrementAndClamp, ""},
        {6, vk::StencilOp::eDecrementAndClamp, ""},
        {7, vk::StencilOp::eInvert, ""},
        {8, vk::StencilOp::eIncrementAndWrap, ""},
        {9, vk::StencilOp::eDecrementAndWrap, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gpu);
        vk::StencilOp op{};
        const std::string log = Stderr([&] { op = StencilOp(As<AmdGpu::StencilFunc>(row.gpu)); });
        EXPECT_EQ(op, row.op);
        // The first character of an empty string is its terminating zero. Rows with no warning
        // require a wholly empty log, so an unrelated message fails them as well.
        if (*row.warning != 0) {
            EXPECT_NE(log.find(row.warning), std::string::npos) << log;
            EXPECT_NE(log.find("<Warning>"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
    // These operations are replaced by Keep, and the message carries the number: 12 must log
    // "Unsupported bitwise stencil op 12, using Keep."
    for (u32 bitwise = 10; bitwise <= 15; ++bitwise) {
        vk::StencilOp op{};
        const std::string log = Stderr([&] { op = StencilOp(As<AmdGpu::StencilFunc>(bitwise)); });
        EXPECT_EQ(op, vk::StencilOp::eKeep);
        EXPECT_NE(log.find(fmt::format("Unsupported bitwise stencil op {}, using Keep.", bitwise)),
                  std::string::npos)
            << log;
    }
}

TEST(LiverpoolToVK, SameNumberTranslations) {
    // All eight values of both comparison fields have the same number on the two sides, so the
    // output is compared with the input as a number.
    for (u32 v = 0; v <= 7; ++v) {
        EXPECT_EQ(static_cast<u32>(CompareOp(As<AmdGpu::CompareFunc>(v))), v);
        EXPECT_EQ(static_cast<u32>(DepthCompare(As<AmdGpu::DepthCompare>(v))), v);
    }
    // Anchors the numeric loop by name: Vulkan numbers eLessOrEqual 3, so the guest's LessEqual
    // has to be 3 as well.
    EXPECT_EQ(CompareOp(AmdGpu::CompareFunc::LessEqual), vk::CompareOp::eLessOrEqual);
    // The two low bits mean the same on both sides: 1 is front, 2 is back, and 3 is their union,
    // which the named check after the loop confirms.
    for (u32 v = 0; v <= 3; ++v) {
        EXPECT_EQ(static_cast<u32>(CullMode(As<AmdGpu::CullMode>(v))), v);
    }
    EXPECT_EQ(CullMode(AmdGpu::CullMode::FrontAndBack), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Point), vk::PolygonMode::ePoint);
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Line), vk::PolygonMode::eLine);
    EXPECT_EQ(PolygonMode(AmdGpu::PolygonMode::Fill), vk::PolygonMode::eFill);
    EXPECT_EQ(FrontFace(As<AmdGpu::FrontFace>(0)), vk::FrontFace::eCounterClockwise);
    EXPECT_EQ(FrontFace(As<AmdGpu::FrontFace>(1)), vk::FrontFace::eClockwise);
    // The result follows the lowest bit: 0 and 2 give nearest, 1 and 3 give linear. A plain cast
    // would be wrong for 2 and 3.
    EXPECT_EQ(Filter(As<AmdGpu::Filter>(0)), vk::Filter::eNearest);
    EXPECT_EQ(Filter(As<AmdGpu::Filter>(1)), vk::Filter::eLinear);
    EXPECT_EQ(Filter(As<AmdGpu::Filter>(2)), vk::Filter::eNearest);
    EXPECT_EQ(Filter(As<AmdGpu::Filter>(3)), vk::Filter::eLinear);
    EXPECT_EQ(FilterMode(As<AmdGpu::FilterMode>(0)), vk::SamplerReductionMode::eWeightedAverage);
    EXPECT_EQ(FilterMode(As<AmdGpu::FilterMode>(1)), vk::SamplerReductionMode::eMin);
    EXPECT_EQ(FilterMode(As<AmdGpu::FilterMode>(2)), vk::SamplerReductionMode::eMax);
    // Vulkan has two mipmap modes for these three values, so 0 and 1 share nearest and linear
    // belongs to 2, not to 1.
    EXPECT_EQ(MipFilter(As<AmdGpu::MipFilter>(0)), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(MipFilter(As<AmdGpu::MipFilter>(1)), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(MipFilter(As<AmdGpu::MipFilter>(2)), vk::SamplerMipmapMode::eLinear);
    EXPECT_EQ(BorderColor(As<AmdGpu::BorderColor>(0)), vk::BorderColor::eFloatTransparentBlack);
    EXPECT_EQ(BorderColor(As<AmdGpu::BorderColor>(1)), vk::BorderColor::eFloatOpaqueBlack);
    EXPECT_EQ(BorderColor(As<AmdGpu::BorderColor>(2)), vk::BorderColor::eFloatOpaqueWhite);
    // Compared as a number, unlike the three named colours before it. A plain cast of 3 would give
    // a different border colour.
    EXPECT_EQ(static_cast<u32>(BorderColor(As<AmdGpu::BorderColor>(3))), 1000287003u);
    // The numbers part ways after 1. Vulkan puts reverse subtract at 2, minimum at 3 and maximum
    // at 4, while the guest has minimum at 2, maximum at 3 and reverse subtract at 4. A cast
    // instead of a table would exchange them without an error.
    EXPECT_EQ(BlendOp(As<AmdGpu::BlendFunc>(0)), vk::BlendOp::eAdd);
    EXPECT_EQ(BlendOp(As<AmdGpu::BlendFunc>(1)), vk::BlendOp::eSubtract);
    EXPECT_EQ(BlendOp(As<AmdGpu::BlendFunc>(2)), vk::BlendOp::eMin);
    EXPECT_EQ(BlendOp(As<AmdGpu::BlendFunc>(3)), vk::BlendOp::eMax);
    EXPECT_EQ(BlendOp(As<AmdGpu::BlendFunc>(4)), vk::BlendOp::eReverseSubtract);
}

// Every value a register or descriptor field can hold, and the first value
// past the field: a value the field's enumeration names translates without
// the fallback warning; any other gives the translation's safe default and
// exactly one warning, never a stop. Which values are named comes from the
// enumerations themselves (magic_enum), the field widths from the register
// and descriptor layouts.
TEST(LiverpoolToVK, ReservedValuesFallBackToASafeDefault) {
    using Primitive = AmdGpu::PrimitiveType;
    // One row drives one translation through its whole field. Each translation is flattened to
    // u32, so that functions with different enumerations fit in one table and can be compared with
    // a plain number.
    struct Field {
        const char* name; // as the warning gives it
        // The loop goes up to and including 1 << width: a 3-bit field is tried with 0 to 8, an
        // 8-bit one with 0 to 256.
        u32 width;        // bits of the register or descriptor field
        // Tells which values must translate without the fallback warning. This is mostly the
        // enumeration's own list, but the first primitive row leaves out 0, and the logic op row
        // works from the code's bits. Both members are plain function pointers, so the lambdas in
        // the rows cannot capture anything.
        bool (*named)(u32);
        u32 (*translate)(u32);
        // Checked for the values that `named` rejects; the results for named values are left to
        // the tests of the single translations.
        u32 fallback;
    };
    const auto u = [](auto value) { return static_cast<u32>(value); };
    // The two "Primitive type" rows test different functions. The first checks the topology, the
    // second the culling answer, for which 0 counts as a named value and the fallback 0 means not
    // culled. For the logic op, 0xCC has equal nibbles and passes as named, while 0xCD must warn
    // and give eCopy.
    const Field fields[] = {
        {"Stencil op", 4, Named<AmdGpu::StencilFunc>,
         [](u32 v) { return static_cast<u32>(StencilOp(As<AmdGpu::StencilFunc>(v))); },
         u(vk::StencilOp::eKeep)},
        {"Compare function", 3, Named<AmdGpu::CompareFunc>,
         [](u32 v) { return static_cast<u32>(CompareOp(As<AmdGpu::CompareFunc>(v))); },
         u(vk::CompareOp::eAlways)},
        // None is named but has no topology.
        {"Primitive type", 6, [](u32 v) { return Named<Primitive>(v) && v != 0; },
         [](u32 v) { return static_cast<u32>(PrimitiveType(As<Primitive>(v))); },
         u(vk::PrimitiveTopology::eTriangleList)},
        {"Primitive type", 6, Named<Primitive>,
         [](u32 v) { return static_cast<u32>(IsPrimitiveCulled(As<Primitive>(v))); }, 0},
        {"Polygon mode", 3, Named<AmdGpu::PolygonMode>,
         [](u32 v) { return static_cast<u32>(PolygonMode(As<AmdGpu::PolygonMode>(v))); },
         u(vk::PolygonMode::eFill)},
        {"Cull mode", 2, Named<AmdGpu::CullMode>,
         [](u32 v) {
             // Goes through VkFlags, the integer type of Vulkan flag masks, to get a number out of
             // the flags. The row's fallback 0 is the empty mask, which culls nothing.
             return static_cast<u32>(static_cast<VkFlags>(CullMode(As<AmdGpu::CullMode>(v))));
         },
         0},
        {"Front face", 1, Named<AmdGpu::FrontFace>,
         [](u32 v) { return static_cast<u32>(FrontFace(As<AmdGpu::FrontFace>(v))); },
         u(vk::FrontFace::eCounterClockwise)},
        {"Blend factor", 5, Named<AmdGpu::BlendFactor>,
         [](u32 v) { return static_cast<u32>(BlendFactor(As<AmdGpu::BlendFactor>(v))); },
         u(vk::BlendFactor::eOne)},
        {"Blend op", 3, Named<AmdGpu::BlendFunc>,
         [](u32 v) { return static_cast<u32>(BlendOp(As<AmdGpu::BlendFunc>(v))); },
         u(vk::BlendOp::eAdd)},
        // The raster-operation codes with a logic op: both nibbles agree.
        {"Logic op", 8, [](u32 v) { return v <= 0xFF && (v >> 4) == (v & 0xF); },
         [](u32 v) { return static_cast<u32>(LogicOp(v)); }, u(vk::LogicOp::eCopy)},
        {"Clamp mode", 3, Named<AmdGpu::ClampMode>,
         [](u32 v) { return static_cast<u32>(ClampMode(As<AmdGpu::ClampMode>(v))); },
         u(vk::SamplerAddressMode::eRepeat)},
        {"Depth compare", 3, Named<AmdGpu::DepthCompare>,
         [](u32 v) { return static_cast<u32>(DepthCompare(As<AmdGpu::DepthCompare>(v))); },
         u(vk::CompareOp::eAlways)},
        {"Filter", 2, Named<AmdGpu::Filter>,
         [](u32 v) { return static_cast<u32>(Filter(As<AmdGpu::Filter>(v))); },
         u(vk::Filter::eNearest)},
        {"Filter mode", 2, Named<AmdGpu::FilterMode>,
         [](u32 v) { return static_cast<u32>(FilterMode(As<AmdGpu::FilterMode>(v))); },
         u(vk::SamplerReductionMode::eWeightedAverage)},
        {"Mip filter", 2, Named<AmdGpu::MipFilter>,
         [](u32 v) { return static_cast<u32>(MipFilter(As<AmdGpu::MipFilter>(v))); },
         u(vk::SamplerMipmapMode::eNearest)},
        {"Border colour", 2, Named<AmdGpu::BorderColor>,
         [](u32 v) { return static_cast<u32>(BorderColor(As<AmdGpu::BorderColor>(v))); },
         u(vk::BorderColor::eFloatTransparentBlack)},
        {"Component select", 3, Named<CompSwizzle>,
         [](u32 v) { return static_cast<u32>(ComponentSwizzle(As<CompSwizzle>(v))); },
         u(vk::ComponentSwizzle::eIdentity)},
    };
    for (const Field& field : fields) {
        for (u32 value = 0; value <= (1u << field.width); ++value) {
            // Both values log the fallback text but do not give the triangle list this table
            // expects. The match is on the name, so the culling row skips them too; PrimitiveTypes
            // checks their culling answers.
            if (std::string{field.name} == "Primitive type" && (value == 18 || value == 20)) {
                continue; // drawn as their closest topology (PrimitiveTypes)
            }
            SCOPED_TRACE(fmt::format("{} {}", field.name, value));
            u32 result{};
            const std::string log = Stderr([&] { result = field.translate(value); });
            // The text stops before the name of the default, so one pattern serves all rows. For
            // value 8 of the compare function it starts "Compare function 8 has no Vulkan
            // equivalent".
            const std::string warning =
                fmt::format("{} {} has no Vulkan equivalent, using ", field.name, value);
            // The check is for the fallback text, not for an empty log, because a named value may
            // warn in other words: clamp mode 4 reports that it uses the closest equivalent.
            if (field.named(value)) {
                EXPECT_EQ(log.find("has no Vulkan equivalent"), std::string::npos) << log;
                continue;
            }
            EXPECT_EQ(result, field.fallback);
            // The first count shows that the right field and value are reported once, the second
            // that no other warning came with it.
            EXPECT_EQ(Count(log, warning), 1u) << log;
            EXPECT_EQ(Count(log, "<Warning>"), 1u) << log;
        }
    }
}

// Sample counts come from a 3-bit power-of-two field: 32, 64 and 128 (and
// counts that are no power of two) give one sample and one warning.
TEST(LiverpoolToVK, ReservedSampleCountsGiveOneSample) {
    using S = vk::SampleCountFlagBits;
    // Runs through the eight values of the field: 0 gives a count of 1, 4 gives 16, and 5 to 7
    // give the 32, 64 and 128 that must fall back.
    for (u32 log2 = 0; log2 < 8; ++log2) {
        const u32 count = 1u << log2;
        SCOPED_TRACE(count);
        S raw{};
        S fitted{};
        const std::string log = Stderr([&] {
            // Both functions run inside one capture, so their warnings add up in the same log.
            raw = RawNumSamples(count);
            // The mask leaves out 2 and 8 on purpose. The empty log required below for counts up
            // to 16 thus also shows that NumSamples makes no noise when the device lacks a valid
            // count.
            fitted = NumSamples(count, S::e1 | S::e4 | S::e16);
        });
        if (count <= 16) {
            EXPECT_EQ(static_cast<u32>(raw), count);
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_EQ(raw, S::e1);
        EXPECT_EQ(fitted, S::e1);
        // Two warnings are expected, one from each of the two calls in the capture.
        EXPECT_EQ(
            Count(log, fmt::format("Sample count {} has no Vulkan equivalent, using 1.", count)),
            2u)
            << log;
    }
    // An expectation may stand inside the capture, because Google Test prints its failures to
    // standard output and they do not mix with the log.
    const std::string log = Stderr([] { EXPECT_EQ(NumSamples(3, S::e1 | S::e2), S::e1); });
    EXPECT_EQ(Count(log, "Sample count 3 has no Vulkan equivalent, using 1."), 1u) << log;
}

TEST(LiverpoolToVK, PrimitiveTypes) {
    using T = vk::PrimitiveTopology;
    // `culled` is the expected answer of IsPrimitiveCulled. It is kept apart from the topology
    // because the one does not follow from the other.
    struct Row {
        u32 gpu;
        T topology;
        bool culled;
    };
    // Several guest types share a topology: 9, 17 and 19 become patch lists, 5 and 21 triangle
    // fans. Type 17 answers false for culling while 9 and 19 answer true, so the answer has to
    // come from the guest type and not from the translated topology.
    const Row rows[] = {
        {1, T::ePointList, false},
        {2, T::eLineList, false},
        {3, T::eLineStrip, false},
        {4, T::eTriangleList, true},
        {5, T::eTriangleFan, true},
        {6, T::eTriangleStrip, true},
        {9, T::ePatchList, true},
        {10, T::eLineListWithAdjacency, false},
        {11, T::eLineStripWithAdjacency, false},
        {12, T::eTriangleListWithAdjacency, true},
        {13, T::eTriangleStripWithAdjacency, true},
        {17, T::ePatchList, false},
        {19, T::ePatchList, true},
        {21, T::eTriangleFan, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gpu);
        EXPECT_EQ(PrimitiveType(As<AmdGpu::PrimitiveType>(row.gpu)), row.topology);
        EXPECT_EQ(IsPrimitiveCulled(As<AmdGpu::PrimitiveType>(row.gpu)), row.culled);
    }
    // Types without a topology: culling is still answered for 0, 18 and 20.
    EXPECT_FALSE(IsPrimitiveCulled(As<AmdGpu::PrimitiveType>(0)));
    // The answers for 18 and 20 match those of their replacements, the line strip (3) and the
    // triangle strip (6). Type 0 differs: it is drawn as a triangle list, for which type 4 answers
    // true, yet it is not culled.
    EXPECT_FALSE(IsPrimitiveCulled(As<AmdGpu::PrimitiveType>(18)));
    EXPECT_TRUE(IsPrimitiveCulled(As<AmdGpu::PrimitiveType>(20)));
    // Types without a topology of their own are drawn as their closest
    // one, with a warning: a quad strip as a triangle strip (the same
    // coverage), a line loop as a line strip, none as a triangle list.
    const std::pair<u32, T> closest[] = {
        {0, T::eTriangleList}, {18, T::eLineStrip}, {20, T::eTriangleStrip}};
    // These three types warn like a reserved value, but 18 and 20 get a topology of their own
    // choice instead of the general default, so they are checked apart from the reserved values.
    for (const auto& [gpu, topology] : closest) {
        SCOPED_TRACE(gpu);
        T got{};
        const std::string log =
            Stderr([&] { got = PrimitiveType(As<AmdGpu::PrimitiveType>(gpu)); });
        EXPECT_EQ(got, topology);
        // The name in the message comes from vk::to_string, which leaves out the leading "e": type
        // 18 ends in "using LineStrip."
        EXPECT_EQ(Count(log, fmt::format("Primitive type {} has no Vulkan equivalent, using {}.",
                                         gpu, vk::to_string(topology))),
                  1u)
            << log;
    }
}

TEST(LiverpoolToVK, BlendFactors) {
    using B = vk::BlendFactor;
    // From 4 on the numbers differ from Vulkan's, so a cast cannot replace the table: guest 4 is
    // source alpha, which Vulkan numbers 6, while Vulkan's 4 is destination colour, the guest's 8.
    // There is no row for 11 and 12.
    const std::vector<std::pair<u32, B>> rows = {
        {0, B::eZero},
        {1, B::eOne},
        {2, B::eSrcColor},
        {3, B::eOneMinusSrcColor},
        {4, B::eSrcAlpha},
        {5, B::eOneMinusSrcAlpha},
        {6, B::eDstAlpha},
        {7, B::eOneMinusDstAlpha},
        {8, B::eDstColor},
        {9, B::eOneMinusDstColor},
        {10, B::eSrcAlphaSaturate},
        {13, B::eConstantColor},
        {14, B::eOneMinusConstantColor},
        {15, B::eSrc1Color},
        {16, B::eOneMinusSrc1Color},
        {17, B::eSrc1Alpha},
        {18, B::eOneMinusSrc1Alpha},
        {19, B::eConstantAlpha},
        {20, B::eOneMinusConstantAlpha},
    };
    for (const auto& [gpu, factor] : rows) {
        SCOPED_TRACE(gpu);
        EXPECT_EQ(BlendFactor(As<AmdGpu::BlendFactor>(gpu)), factor);
        // The four factors that read the second source output sit together at 15 to 18. Their
        // neighbours 14 and 19 are constant factors and must answer false, which catches a range
        // that is off by one.
        EXPECT_EQ(IsDualSourceBlendFactor(As<AmdGpu::BlendFactor>(gpu)), gpu >= 15 && gpu <= 18);
    }
}

TEST(LiverpoolToVK, LogicOps) {
    using L = vk::LogicOp;
    // Each code is the truth table of its operation, with 0xCC for the source (eCopy) and 0xAA for
    // the destination (eNoOp). The other codes follow by applying the operation to these two: 0xCC
    // & 0xAA is 0x88 (eAnd), 0xCC | 0xAA is 0xEE (eOr), 0xCC ^ 0xAA is 0x66 (eXor), and 0xCC &
    // ~0xAA is 0x44 (eAndReverse). This is a way to check a row before changing it.
    const std::vector<std::pair<u32, L>> rows = {
        {0x00, L::eClear},        {0x11, L::eNor},        {0x22, L::eAndInverted},
        {0x33, L::eCopyInverted}, {0x44, L::eAndReverse}, {0x55, L::eInvert},
        {0x66, L::eXor},          {0x77, L::eNand},       {0x88, L::eAnd},
        {0x99, L::eEquivalent},   {0xAA, L::eNoOp},       {0xBB, L::eOrInverted},
        {0xCC, L::eCopy},         {0xDD, L::eOrReverse},  {0xEE, L::eOr},
        {0xFF, L::eSet},
    };
    for (const auto& [code, op] : rows) {
        SCOPED_TRACE(code);
        EXPECT_EQ(LogicOp(code), op);
    }
}

TEST(LiverpoolToVK, ClampModes) {
    using A = vk::SamplerAddressMode;
    struct Row {
        u32 gpu;
        A mode;
        bool warns;
    };
    // The rows fill the 3-bit field. Modes 4, 5 and 7 have no exact Vulkan mode: 4 shares clamp to
    // border with 6, while 5 and 7 share mirror clamp to edge with 3, and these three must say so
    // in the log.
    const Row rows[] = {
        {0, A::eRepeat, false},        {1, A::eMirroredRepeat, false},
        {2, A::eClampToEdge, false},   {3, A::eMirrorClampToEdge, false},
        {4, A::eClampToBorder, true},  {5, A::eMirrorClampToEdge, true},
        {6, A::eClampToBorder, false}, {7, A::eMirrorClampToEdge, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gpu);
        A mode{};
        const std::string log = Stderr([&] { mode = ClampMode(As<AmdGpu::ClampMode>(row.gpu)); });
        EXPECT_EQ(mode, row.mode);
        const std::string warning =
            fmt::format("Unimplemented clamp mode {}, using closest equivalent.", row.gpu);
        // Compares presence with expectation, so a missing warning fails and so does a needless
        // one on an exact mode.
        EXPECT_EQ(log.find(warning) != std::string::npos, row.warns) << log;
    }
}

TEST(LiverpoolToVK, ComponentSwizzles) {
    EXPECT_EQ(ComponentSwizzle(CompSwizzle::Zero), vk::ComponentSwizzle::eZero);
    EXPECT_EQ(ComponentSwizzle(CompSwizzle::One), vk::ComponentSwizzle::eOne);
    EXPECT_EQ(ComponentSwizzle(CompSwizzle::Red), vk::ComponentSwizzle::eR);
    EXPECT_EQ(ComponentSwizzle(CompSwizzle::Green), vk::ComponentSwizzle::eG);
    EXPECT_EQ(ComponentSwizzle(CompSwizzle::Blue), vk::ComponentSwizzle::eB);
    EXPECT_EQ(ComponentSwizzle(CompSwizzle::Alpha), vk::ComponentSwizzle::eA);
    // The four selects are given in the order r, g, b, a. Red and blue are exchanged here and
    // alpha is the constant one, so a mapping that ignored its input or reversed the order would
    // fail the checks of r and a.
    const vk::ComponentMapping mapping = ComponentMapping(
        {CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red, CompSwizzle::One});
    EXPECT_EQ(mapping.r, vk::ComponentSwizzle::eB);
    EXPECT_EQ(mapping.a, vk::ComponentSwizzle::eOne);
}

// The lookup agrees with every row of the table, and pairs without a row
// are fatal except under FormatInvalid.
TEST(LiverpoolToVK, SurfaceFormatLookup) {
    // Each row is looked up by its own pair. Two rows with the same pair but different Vulkan
    // formats would also fail here, as the lookup can return just one of them.
    for (const SurfaceFormatEntry& entry : SurfaceFormats()) {
        EXPECT_EQ(
            SurfaceFormat(As<DataFormat>(entry.data_format), As<NumberFormat>(entry.number_format)),
            entry.vk_format);
    }
    // The invalid data format gives eUndefined for all sixteen number formats from 0 to 15, so
    // callers may translate an unbound surface without a check first.
    for (u32 number = 0; number < 16; ++number) {
        EXPECT_EQ(SurfaceFormat(DataFormat::FormatInvalid, As<NumberFormat>(number)),
                  vk::Format::eUndefined);
    }
    // The loop compares the lookup with its own table and would pass with a wrong row in it; this
    // pair is fixed by hand.
    EXPECT_EQ(SurfaceFormat(DataFormat::Format8_8_8_8, NumberFormat::Srgb),
              vk::Format::eR8G8B8A8Srgb);
    // The message gives both halves of the pair as raw numbers, here 8 and 0. The stop happens in
    // the child process, so the next check still runs.
    EXPECT_FATAL(SurfaceFormat(DataFormat::Format10_10_10_2, NumberFormat::Unorm),
                 "Assertion Failed!\nUnknown data_format=8 and num_format=0");
    EXPECT_FATAL(SurfaceFormat(DataFormat::Format8, NumberFormat::Float),
                 "Unknown data_format=1 and num_format=7");
}

TEST(LiverpoolToVK, DepthFormats) {
    // The first argument is the depth format, the second the stencil format. With neither present
    // the result is eUndefined, not a stop.
    EXPECT_EQ(DepthFormat(0, 0), vk::Format::eUndefined);
    // Stencil without depth still gets a combined format, the same one as 32-bit float depth with
    // stencil.
    EXPECT_EQ(DepthFormat(0, 1), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(DepthFormat(1, 0), vk::Format::eD16Unorm);
    EXPECT_EQ(DepthFormat(1, 1), vk::Format::eD16UnormS8Uint);
    EXPECT_EQ(DepthFormat(3, 0), vk::Format::eD32Sfloat);
    EXPECT_EQ(DepthFormat(3, 1), vk::Format::eD32SfloatS8Uint);
    // Each stop has one bad argument: depth 2 and 4 have no format with or without stencil, and
    // stencil 2 is refused next to the valid depth 3.
    EXPECT_FATAL(DepthFormat(2, 0), "Unknown z_format=2 and stencil_format=0");
    EXPECT_FATAL(DepthFormat(4, 1), "Unknown z_format=4 and stencil_format=1");
    EXPECT_FATAL(DepthFormat(3, 2), "Unknown z_format=3 and stencil_format=2");
}

// The switch is read once per process: each case runs in a fresh process.
TEST(LiverpoolToVK, PromoteDepthToStencil) {
    // This style starts the test program again for each child, which then runs up to the same
    // check. A plain fork would inherit a switch value that the parent had already read, and the
    // environment set in the child would have no effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* value; // null: unset
        u32 z, stencil;
        bool promoted;
    };
    // Promotion needs three things at once: the variable set to a value such as "1" or "10", depth
    // format 3, and no stencil. The rows with "1" break one of the other two conditions at a time;
    // "0", "yes" and an unset variable leave it off.
    const Row rows[] = {
        {nullptr, 3, 0, false}, {"1", 3, 0, true},  {"10", 3, 0, true},   {"0", 3, 0, false},
        {"1", 3, 1, false},     {"1", 1, 0, false}, {"yes", 3, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
        // The variable is set before the first call, since that call fixes the answer for the
        // process, and it is removed in the unset case because the parent may have it. The answer
        // comes back as exit status 7 or 9. Neither is 0 or the fatal status 23, so a child that
        // ends in another way fails the row.
        EXPECT_EXIT(
            {
                if (row.value == nullptr) {
                    ::unsetenv("ORVANE_DEPTH_PROMOTE_S8");
                } else {
                    ::setenv("ORVANE_DEPTH_PROMOTE_S8", row.value, 1);
                }
                std::exit(PromoteDepthToStencil(row.z, row.stencil) ? 7 : 9);
            },
            testing::ExitedWithCode(row.promoted ? 7 : 9), "");
    }
}

TEST(LiverpoolToVK, SampleCounts) {
    using S = vk::SampleCountFlagBits;
    // A Vulkan sample flag has the same numeric value as its count, e8 being 8, so flag and count
    // can be compared directly.
    for (const u32 count : {1u, 2u, 4u, 8u, 16u}) {
        EXPECT_EQ(static_cast<u32>(RawNumSamples(count)), count);
    }
    // The result is the highest supported count not above the request: 8 with 1 and 4 available
    // gives 4. If nothing fits, even with an empty mask, the result is one sample.
    EXPECT_EQ(NumSamples(8, S::e1 | S::e4), S::e4);
    EXPECT_EQ(NumSamples(2, S::e1), S::e1);
    EXPECT_EQ(NumSamples(1, {}), S::e1);
    EXPECT_EQ(NumSamples(16, S::e1), S::e1);
    EXPECT_EQ(NumSamples(4, S::e1 | S::e4), S::e4);
}

TEST(LiverpoolToVK, NumberConversions) {
    using C = AmdGpu::NumberConversion;
    // Vulkan has no normalized formats with 32-bit channels, so this pair needs a conversion,
    // while 16-bit unorm exists and needs none.
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::Unorm, DataFormat::Format32_32),
              C::Unorm32);
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::Unorm, DataFormat::Format16), C::None);
    // The data format decides for sRGB: Vulkan has an sRGB form of BC7 but none of BC6, so just
    // the latter is converted.
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::Srgb, DataFormat::FormatBc6), C::Srgb);
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::Srgb, DataFormat::FormatBc7), C::None);
    // The channel width selects the conversion: 8-bit channels give SnormNz8, 16-bit ones
    // SnormNz16.
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format8_8),
              C::SnormNz8);
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format16_16_16_16),
              C::SnormNz16);
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::Ubnorm, DataFormat::Format8), C::Ubnorm);
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::Uscaled, DataFormat::Format8), C::Uscaled);
    EXPECT_EQ(AmdGpu::MapNumberConversion(NumberFormat::Sscaled, DataFormat::Format8), C::Sscaled);
    // SnormNz over 32-bit (or any other) channels is refused, never a
    // stop: the pipeline cache refuses the stage that reads it.
    for (const DataFormat data : {DataFormat::Format32, DataFormat::Format32_32_32_32,
                                  DataFormat::Format10_11_11, DataFormat::FormatBc1}) {
        SCOPED_TRACE(static_cast<u32>(data));
        // Reaching the line after the call means that nothing was thrown, which is reported as a
        // failure. Another exception type is not caught here and fails the test through Google
        // Test.
        try {
            AmdGpu::MapNumberConversion(NumberFormat::SnormNz, data);
            ADD_FAILURE() << "not refused";
        } catch (const AmdGpu::GuestDataRefused& refused) {
            // The whole text is compared, including the data format as a number, so rewording the
            // exception breaks this check.
            EXPECT_EQ(std::string{refused.what()},
                      fmt::format("a descriptor has number format SnormNz with data format {}, "
                                  "which it is not defined for",
                                  static_cast<u32>(data)));
        }
    }
}

// An image descriptor with `format` and the four selects.
AmdGpu::Image ImageWith(DataFormat format, std::array<u32, 4> selects) {
    AmdGpu::Image image{};
    // The data format starts at bit 20 of the second word; the other fields stay zero from the
    // initialization.
    image.dw[1] = static_cast<u32>(format) << 20;
    // Packs four 3-bit selects from bit 0 up: {4, 5, 6, 7} gives 4 | 40 | 384 | 3584, which is
    // 0xFAC. They are not masked, so a select above 7 would spill into the next one.
    image.dw[3] = selects[0] | selects[1] << 3 | selects[2] << 6 | selects[3] << 9;
    return image;
}

TEST(LiverpoolToVK, DestinationSwizzle) {
    // A format with one channel sends a select of alpha (7) back to its first channel (4).
    EXPECT_EQ(ImageWith(DataFormat::Format16, {7, 7, 7, 7}).DestinationSwizzle(),
              (std::array<u32, 4>{4, 4, 4, 4}));
    // Selects 4 and 6 are exchanged, while 5 and 7 stay.
    EXPECT_EQ(ImageWith(DataFormat::Format5_6_5, {4, 5, 6, 7}).DestinationSwizzle(),
              (std::array<u32, 4>{6, 5, 4, 7}));
    // The order is reversed: 4 becomes 7 and 5 becomes 6, and the other way round.
    EXPECT_EQ(ImageWith(DataFormat::Format10_10_10_2, {4, 5, 6, 7}).DestinationSwizzle(),
              (std::array<u32, 4>{7, 6, 5, 4}));
    // The selects rotate by one: 4 to 5, 5 to 6, 6 to 7, and 7 back to 4.
    EXPECT_EQ(ImageWith(DataFormat::Format4_4_4_4, {4, 5, 6, 7}).DestinationSwizzle(),
              (std::array<u32, 4>{5, 6, 7, 4}));
    EXPECT_EQ(ImageWith(DataFormat::Format8_8_8_8, {4, 5, 6, 7}).DestinationSwizzle(),
              (std::array<u32, 4>{4, 5, 6, 7}));
}

// A colour target's registers: format, number type, swap and clear words.
AmdGpu::ColorBuffer Target(DataFormat format, u32 number_type, u32 swap, u32 w0, u32 w1 = 0) {
    AmdGpu::ColorBuffer cb{};
    // Packs the format from bit 2, the number type from bit 8 and the swap from bit 11. Format8
    // (1) with type 7 and swap 3 gives 0x4 | 0x700 | 0x1800, or 0x1F04. A number type above 7
    // would run into the swap.
    cb.regs[AmdGpu::ColorBuffer::kInfo] =
        static_cast<u32>(format) << 2 | number_type << 8 | swap << 11;
    cb.regs[AmdGpu::ColorBuffer::kClearWord0] = w0;
    cb.regs[AmdGpu::ColorBuffer::kClearWord1] = w1;
    return cb;
}

std::array<u32, 4> Bits(const vk::ClearValue& value) {
    std::array<u32, 4> lanes;
    // Copies the raw 16 bytes of the clear colour, so float and integer clears compare in the same
    // way and no assumption is made about which union member was written. The copy fills the whole
    // array, which is why it starts uninitialized.
    std::memcpy(lanes.data(), &value.color, sizeof(lanes));
    return lanes;
}

// Gives the bit pattern of a float for comparison with the lanes: 1.0f is 0x3F800000.
u32 F(float value) {
    return std::bit_cast<u32>(value);
}

TEST(LiverpoolToVK, ColorBufferSwizzle) {
    using S = CompSwizzle;
    struct Row {
        DataFormat format;
        u32 swap;
        AmdGpu::CompMapping mapping;
    };
    const S X = S::Red, Y = S::Green, Z = S::Blue, W = S::Alpha, O = S::Zero;
    // The swap picks an order for the channels the format has, and the missing ones read Zero,
    // alpha included. Some formats then change that order. Format5_6_5 starts from {X, Y, Z, O},
    // as Format10_11_11 does, and ends as {Z, Y, X, O}; Format4_4_4_4 starts from {X, Y, Z, W} and
    // rotates to {Y, Z, W, X}.
    const Row rows[] = {
        {DataFormat::Format8, 0, {X, O, O, O}},
        {DataFormat::Format8, 1, {Y, O, O, O}},
        {DataFormat::Format8, 2, {Z, O, O, O}},
        {DataFormat::Format8, 3, {X, O, O, O}}, // W, remapped to X by the format
        {DataFormat::Format8_8, 0, {X, Y, O, O}},
        {DataFormat::Format8_8, 1, {X, W, O, O}},
        {DataFormat::Format8_8, 2, {Y, X, O, O}},
        {DataFormat::Format8_8, 3, {W, X, O, O}},
        {DataFormat::Format10_11_11, 0, {X, Y, Z, O}},
        {DataFormat::Format10_11_11, 1, {X, Y, W, O}},
        {DataFormat::Format10_11_11, 2, {Z, Y, X, O}},
        {DataFormat::Format10_11_11, 3, {W, Y, X, O}},
        {DataFormat::Format8_8_8_8, 0, {X, Y, Z, W}},
        {DataFormat::Format8_8_8_8, 1, {Z, Y, X, W}},
        {DataFormat::Format8_8_8_8, 2, {W, Z, Y, X}},
        {DataFormat::Format8_8_8_8, 3, {W, X, Y, Z}},
        {DataFormat::Format5_6_5, 0, {Z, Y, X, O}}, // r and b exchanged
        {DataFormat::Format4_4_4_4, 0, {Y, Z, W, X}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} swap {}", row.format, row.swap));
        EXPECT_EQ(Target(row.format, 0, row.swap, 0).Swizzle(), row.mapping);
    }
}

TEST(LiverpoolToVK, ColorBufferClearValues) {
    using D = DataFormat;
    const u32 one = F(1.0f);
    struct Row {
        const char* name;
        AmdGpu::ColorBuffer cb;
        std::array<u32, 4> lanes;
    };
    // The words are unpacked from the low bits up, decoded by number type, then reordered by the
    // swizzle. In the first row 0x40302010 gives X = 0x10 up to W = 0x40, and swap 1 reads {Z, Y,
    // X, W}, so red is 0x30 and blue 0x10. For R11G11B10, 15 << 6 is a biased exponent of 15 with
    // no mantissa, or 1.0. For R5G6B5, 0x001F fills the lowest channel, which the exchange moves
    // to blue.
    const Row rows[] = {
        {"RGBA8 unorm, alternate swap",
         Target(D::Format8_8_8_8, 0, 1, 0x40302010),
         {F(0x30 / 255.0f), F(0x20 / 255.0f), F(0x10 / 255.0f), F(0x40 / 255.0f)}},
        {"RGBA32 float: w0 three times, then w1",
         Target(D::Format32_32_32_32, 7, 0, F(0.5f), F(2.0f)),
         {F(0.5f), F(0.5f), F(0.5f), F(2.0f)}},
        {"R8 uint: alpha is Zero", Target(D::Format8, 4, 0, 200), {200, 0, 0, 0}},
        {"R8 snorm", Target(D::Format8, 1, 0, 0x81), {F(-1.0f), 0, 0, 0}},
        {"R16 float", Target(D::Format16, 7, 0, 0x3C00), {one, 0, 0, 0}},
        {"RG16 unorm", Target(D::Format16_16, 0, 0, 0xFFFF0000), {0, one, 0, 0}},
        {"R32 float", Target(D::Format32, 7, 0, F(3.5f)), {F(3.5f), 0, 0, 0}},
        {"RG32 uint", Target(D::Format32_32, 4, 0, 7, 9), {7, 9, 0, 0}},
        {"RGBA16 float",
         Target(D::Format16_16_16_16, 7, 0, 0x40003C00, 0x3800BC00),
         {one, F(2.0f), F(-1.0f), F(0.5f)}},
        {"RGB10A2 unorm", Target(D::Format2_10_10_10, 0, 0, 0xC00003FF), {one, 0, 0, one}},
        {"R11G11B10: b exponent all ones is infinity",
         Target(D::Format10_11_11, 7, 0, 0xF8000000 | (15u << 6)),
         {one, 0, 0x7F800000, 0}},
        {"R5G6B5", Target(D::Format5_6_5, 0, 0, 0x001F), {0, 0, one, 0}}, // r and b exchanged
        {"A1RGB5 alpha", Target(D::Format1_5_5_5, 0, 0, 0x8000), {0, 0, 0, one}},
        {"RGBA4", Target(D::Format4_4_4_4, 0, 0, 0x000F), {0, 0, 0, one}}, // rotated
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The comparison is exact to the bit, so an expected value such as 0x30 / 255.0f must be
        // computed in the same way as in the translation.
        EXPECT_EQ(Bits(ColorBufferClearValue(row.cb)), row.lanes);
    }
}

TEST(LiverpoolToVK, UnsupportedClearFormatsLogAndUseTheDefault) {
    std::array<u32, 4> lanes{};
    std::string log = Stderr([&] {
        lanes = Bits(ColorBufferClearValue(Target(DataFormat::Format8_8_8_8, 2, 0, 0x12345678)));
    });
    EXPECT_NE(log.find("Unsupported number type Uscaled for format Format8_8_8_8"),
              std::string::npos)
        << log;
    // The clear word is ignored, and the default is black with alpha one. The next case shows that
    // the default passes through the swizzle as well, since a format with three components loses
    // that alpha.
    EXPECT_EQ(lanes, (std::array<u32, 4>{0, 0, 0, F(1.0f)}));
    log = Stderr(
        [&] { lanes = Bits(ColorBufferClearValue(Target(DataFormat::Format32_32_32, 7, 0, 5))); });
    EXPECT_NE(log.find("Unsupported color buffer format: Format32_32_32"), std::string::npos)
        << log;
    EXPECT_EQ(lanes, (std::array<u32, 4>{0, 0, 0, 0})); // three components: alpha is Zero
}

} // namespace

} // namespace liverpool_to_vk_test

#undef EXPECT_FATAL
