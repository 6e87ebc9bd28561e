// The rasterizer's rules without a device: dynamic state from the registers
// (the edge cases as tables against the tracked DynamicState, with the dirty
// bits each case must leave), the kept update and what ends it, the
// mapped-range set, the hexadecimal lists of
// ORVANE_DUMP_IMAGES and ORVANE_REG_SCAN, label colours, the register scan and
// the occlusion queries' report lines.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/rasterizer/vk_occlusion.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ranges.h"

namespace vk_rasterizer_rules_test {

namespace {

namespace R = Vulkan::DynamicRules::Reg;
using Bit = Vulkan::DynamicState::Bit;
using Vulkan::DynamicState;
using Vulkan::DynamicRules::DeviceFacts;

// Registers hold raw 32-bit words, so a float goes in by its bit pattern: F(1.0f) is 0x3F800000. A
// numeric cast would store 1 instead, and would lose the sign of -0.0 and a NaN, both of which the
// cases below depend on.
u32 F(float value) {
    return std::bit_cast<u32>(value);
}
// Packs a corner as the scissor registers hold it, x in the low half and y in the high half, each
// in 16-bit two's complement. XY(-10, -20) is 0xFFECFFF6. Without the mask on x the sign bits of a
// negative x would overwrite y; the shift drops the upper half of y by itself.
u32 XY(s32 x, s32 y) {
    return (static_cast<u32>(x) & 0xFFFF) | (static_cast<u32>(y) << 16);
}

// A register file with the window and generic scissors wide open (8192
// square) on a 1920x1080 screen, in DX clip space.
std::unique_ptr<AmdGpu::Regs> OpenRegs() {
    auto regs = std::make_unique<AmdGpu::Regs>();
    // Every register not named below reads 0, so a case lists only what it changes. That also
    // means all scale and offset enables, the viewport scissor switch and every XSCALE start
    // clear, and there is no depth or stencil surface until a case sets one.
    std::fill_n(regs->WritableWords(), AmdGpu::kNumRegs, 0);
    (*regs)[R::PaScScreenScissorTl] = XY(0, 0);
    (*regs)[R::PaScScreenScissorBr] = XY(1920, 1080);
    (*regs)[R::PaScWindowScissorTl] = XY(0, 0);
    (*regs)[R::PaScWindowScissorBr] = XY(8192, 8192);
    (*regs)[R::PaScGenericScissorTl] = XY(0, 0);
    (*regs)[R::PaScGenericScissorBr] = XY(8192, 8192);
    (*regs)[R::VgtPrimitiveType] = 4;    // triangle list
    (*regs)[R::PaClClipCntl] = 1u << 19; // DX clip space: depth from ZOFFSET
    return regs;
}

// Each viewport owns six consecutive words, scale before offset for X, Y and then Z, so viewport 3
// starts 18 words after viewport 0. The rectangle runs from offset minus scale to offset plus
// scale: 320, 320, 240, 240 gives x 0, y 0, width 640 and height 480. A nonzero xs is also what
// makes the viewport count as in use.
void SetViewport(AmdGpu::Regs& regs, u32 i, float xs, float xo, float ys, float yo, float zs,
                 float zo) {
    const u32 base = R::PaClVport0XScale + 6 * i;
    regs[base] = F(xs);
    regs[base + 1] = F(xo);
    regs[base + 2] = F(ys);
    regs[base + 3] = F(yo);
    regs[base + 4] = F(zs);
    regs[base + 5] = F(zo);
}

// The two limits lie on either side of the 16384 cap on purpose. With clipping off, the width 8192
// must come from the device and the height 32768 must be cut to 16384, so one case checks both
// paths.
constexpr DeviceFacts kUnrestricted{.depth_range_unrestricted = true,
                                    .list_restart = true,
                                    .patch_list_restart = true,
                                    .max_viewport_width = 8192,
                                    .max_viewport_height = 32768};
// Relies on the member defaults of DeviceFacts. The cases that use it need unrestricted depth and
// list restart to be off there, so a change of those defaults changes what they test.
constexpr DeviceFacts kPlain{};

// One row of the table: setup edits a file fresh from OpenRegs, and the update's result is
// compared with the two lists entry by entry.
struct ViewportCase {
    std::string name;
    DeviceFacts facts;
    std::function<void(AmdGpu::Regs&)> setup;
    // Holds x, y, width, height, minimum and maximum depth for each viewport in use, packed
    // without gaps: with viewports 0 and 3 in use, viewport 3 is expected at index 1.
    std::vector<vk::Viewport> viewports;
    // The second pair of a rectangle is its extent, not its bottom-right corner, unlike the
    // registers: corners 10, 20 and 600, 400 are written here as {10, 20}, {590, 380}.
    std::vector<vk::Rect2D> scissors;
};

TEST(RasterizerDynamic, ViewportsAndScissorsFromTheRegisters) {
    const std::vector<ViewportCase> cases = {
        {"every XSCALE 0.0: the stand-in viewport",
         kUnrestricted,
         [](AmdGpu::Regs&) {},
         {{-1, -1, 1, 1, 0, 1}},
         {{{0, 0}, {1, 1}}}},
        {"every XSCALE -0.0: the stand-in viewport",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             // As a word -0.0f is 0x80000000, which is not 0, so a check of the raw word would
             // take all sixteen viewports as in use. The scale has to be compared as a float,
             // where -0.0 equals 0.0.
             for (u32 i = 0; i < 16; ++i) {
                 r[R::PaClVport0XScale + 6 * i] = F(-0.0f);
             }
         },
         {{-1, -1, 1, 1, 0, 1}},
         {{{0, 0}, {1, 1}}}},
        {"viewports 0 and 3, each scissor clipped by its own pair",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             // The six low bits enable the X, Y and Z scales and offsets, in the order in which
             // SetViewport writes them. With a bit clear its scale counts as 1.0 or its offset as
             // 0.0, whatever the register holds.
             r[R::PaClVteCntl] = 0x3F;
             r[R::PaClClipCntl] = 1u << 19;
             // Bit 1 switches the per-viewport scissors on. They are all 0 in a fresh file, so if
             // they counted without this bit, the cases that leave it clear would get empty
             // scissors and not 1920x1080.
             r[R::PaScModeCntl0] = 1u << 1;
             SetViewport(r, 0, 320, 320, 240, 240, 1, 0);
             SetViewport(r, 3, 100, 300, 50, 60, 0.5f, 0.5f);
             r[R::PaScVportScissor0Tl] = XY(10, 20);
             r[R::PaScVportScissor0Tl + 1] = XY(600, 400);
             // Scissors take two words per viewport, so the pair of viewport 3 is at 6 and 7. Its
             // corner 5000, 5000 is cut by the screen to 1920, 1080, which leaves 1920 - 200 =
             // 1720 by 1080 - 10 = 1070.
             r[R::PaScVportScissor0Tl + 6] = XY(200, 10);
             r[R::PaScVportScissor0Tl + 7] = XY(5000, 5000);
         },
         {{0, 0, 640, 480, 0, 1}, {200, 10, 200, 100, 0.5f, 1}},
         {{{10, 20}, {590, 380}}, {{200, 10}, {1720, 1070}}}},
        {"clipping off: the device maximum, capped at 16384",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             // Bit 16 turns clipping off, and the viewport then ignores the X and Y registers and
             // covers the largest allowed area. Depth still follows the registers: 0.25 up to 0.25
             // + 0.5 = 0.75.
             r[R::PaClClipCntl] = (1u << 16) | (1u << 19);
             SetViewport(r, 0, 3, 7, 5, 9, 0.5f, 0.25f);
         },
         {{0, 0, 8192, 16384, 0.25f, 0.75f}},
         {{{0, 0}, {1920, 1080}}}},
        {"a rectangle list: clipping off as well",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             r[R::PaClClipCntl] = 1u << 19;
             // Type 17 gives the same full-size viewport without bit 16. The scale of -3 shows
             // that a negative XSCALE still marks the viewport as in use.
             r[R::VgtPrimitiveType] = 17;
             SetViewport(r, 0, -3, 7, 5, 9, 1, 0);
         },
         {{0, 0, 8192, 16384, 0, 1}},
         {{{0, 0}, {1920, 1080}}}},
        {"Z scale and offset 0.5, DX clip space: 0.5 to 1",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             r[R::PaClClipCntl] = 1u << 19;
             // In DX clip space depth runs from the offset to offset plus scale, here 0.5 to 1.
             // The GL case that follows has the same two values but runs from offset minus scale,
             // so it starts at 0.
             SetViewport(r, 0, 1, 1, 1, 1, 0.5f, 0.5f);
         },
         {{0, 0, 2, 2, 0.5f, 1}},
         {{{0, 0}, {1920, 1080}}}},
        {"Z scale and offset 0.5, GL clip space: 0 to 1",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClClipCntl] = 0;
             r[R::PaClVteCntl] = 0x3F;
             SetViewport(r, 0, 1, 1, 1, 1, 0.5f, 0.5f);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{0, 0}, {1920, 1080}}}},
        {"Z enables clear, DX: 0 to 1",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             // Leaves the two Z enables clear, so the 0.5 values written next are ignored in
             // favour of scale 1 and offset 0. That gives 0 to 1 here, and -1 to 1 in GL clip
             // space.
             r[R::PaClVteCntl] = 0x0F;
             r[R::PaClClipCntl] = 1u << 19;
             SetViewport(r, 0, 1, 1, 1, 1, 0.5f, 0.5f);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{0, 0}, {1920, 1080}}}},
        {"Z enables clear, GL, unrestricted: -1 to 1",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClClipCntl] = 0;
             r[R::PaClVteCntl] = 0x0F;
             SetViewport(r, 0, 1, 1, 1, 1, 0.5f, 0.5f);
         },
         {{0, 0, 2, 2, -1, 1}},
         {{{0, 0}, {1920, 1080}}}},
        {"ZSCALE 2 in GL clip space without unrestricted depth: clamped to 0 to 1",
         kPlain,
         [](AmdGpu::Regs& r) {
             r[R::PaClClipCntl] = 0;
             r[R::PaClVteCntl] = 0x3F;
             // The registers ask for 0 - 2 = -2 up to 0 + 2 = 2. Depth outside 0 to 1 needs the
             // unrestricted device fact, which is off here, so both ends are clamped.
             SetViewport(r, 0, 1, 1, 1, 1, 2.0f, 0.0f);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{0, 0}, {1920, 1080}}}},
        {"scale and offset enables clear: 1.0 scales and 0.0 offsets",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClClipCntl] = 1u << 19;
             // No enable is set, so X and Y use scale 1 and offset 0 and the rectangle is -1, -1
             // with size 2x2. The 77 still matters: a zero XSCALE would take the viewport out of
             // use whatever the enables say.
             SetViewport(r, 0, 77, 55, 66, 44, 1, 0);
         },
         {{-1, -1, 2, 2, 0, 1}},
         {{{0, 0}, {1920, 1080}}}},
        {"window offset counts",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             SetViewport(r, 0, 1, 1, 1, 1, 1, 0);
             // The offset moves both corners of the window scissor, to 16, 8 and 116, 108, so the
             // position changes and the size stays 100x100.
             r[R::PaScWindowOffset] = XY(16, 8);
             r[R::PaScWindowScissorTl] = XY(0, 0);
             r[R::PaScWindowScissorBr] = XY(100, 100);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{16, 8}, {100, 100}}}},
        {"WINDOW_OFFSET_DISABLE: the window offset is ignored",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             SetViewport(r, 0, 1, 1, 1, 1, 1, 0);
             r[R::PaScWindowOffset] = XY(16, 8);
             // The disable flag shares the word with the top-left corner and sits above the y
             // value, so it is ORed into the packed pair. With it set the rectangle stays at 0, 0.
             r[R::PaScWindowScissorTl] = XY(0, 0) | (1u << 31);
             r[R::PaScWindowScissorBr] = XY(100, 100);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{0, 0}, {100, 100}}}},
        // Vulkan forbids negative scissor offsets: the part left of or above
        // the origin is cut off.
        {"a negative screen top-left alone: the window and generic ones hold it at 0",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             SetViewport(r, 0, 1, 1, 1, 1, 1, 0);
             // The combined top-left is the largest of the rectangles' top-left corners, so the
             // window and generic zeros win over -10 and -20. The combined bottom-right is the
             // smallest one, here the screen's 100, 50.
             r[R::PaScScreenScissorTl] = XY(-10, -20);
             r[R::PaScScreenScissorBr] = XY(100, 50);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{0, 0}, {100, 50}}}},
        {"a negative window offset moves the top-left below 0: clamped",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             SetViewport(r, 0, 1, 1, 1, 1, 1, 0);
             r[R::PaScScreenScissorTl] = XY(-100, -100);
             // The window rectangle becomes -20, -30 to 40, 50. Cutting the part below 0 must
             // shrink the extent to 40x50; moving the corner to 0 and keeping the old 60x80 would
             // uncover pixels outside the scissor.
             r[R::PaScWindowOffset] = XY(-30, -40);
             r[R::PaScWindowScissorTl] = XY(10, 10);
             r[R::PaScWindowScissorBr] = XY(70, 90);
             r[R::PaScGenericScissorTl] = XY(0, 0);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{0, 0}, {40, 50}}}},
        {"an inverted rectangle is empty",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             SetViewport(r, 0, 1, 1, 1, 1, 1, 0);
             // The corner stays at 50, 60 and the extent becomes 0. The differences are 10 - 50
             // and 20 - 60, both -40, and as unsigned extents they would wrap to huge sizes if
             // they were not held at 0.
             r[R::PaScScreenScissorTl] = XY(50, 60);
             r[R::PaScScreenScissorBr] = XY(10, 20);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{50, 60}, {0, 0}}}},
        {"a rectangle wholly left of and above the origin is empty at 0, 0",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             SetViewport(r, 0, 1, 1, 1, 1, 1, 0);
             // Here the bottom-right corner is negative too, so clamping only the top-left would
             // leave an extent of 0 - 10. Both corners have to be held at 0 before the size is
             // taken.
             r[R::PaScScreenScissorTl] = XY(-50, -60);
             r[R::PaScScreenScissorBr] = XY(-10, -20);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{0, 0}, {0, 0}}}},
        {"a viewport scissor right of the combined one is empty",
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaClVteCntl] = 0x3F;
             r[R::PaScModeCntl0] = 1u << 1;
             SetViewport(r, 0, 1, 1, 1, 1, 1, 0);
             r[R::PaScScreenScissorBr] = XY(100, 100);
             // Only X collapses: it would run from 200 to min(300, 100), so the width is 0. Y runs
             // from 0 to 50 as usual, which is why the expected extent is 0 by 50 and not 0 by 0.
             r[R::PaScVportScissor0Tl] = XY(200, 0);
             r[R::PaScVportScissor0Tl + 1] = XY(300, 50);
         },
         {{0, 0, 2, 2, 0, 1}},
         {{{200, 0}, {0, 50}}}},
    };
    for (const ViewportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own register file and state, so no case sees registers or dirty bits
        // from an earlier one.
        auto regs = OpenRegs();
        c.setup(*regs);
        DynamicState state;
        Vulkan::DynamicRules::UpdateViewportScissor(*regs, c.facts, state);
        // The sizes are asserted, not just expected, because the loops below index the state's
        // lists by the length of the expected ones.
        ASSERT_EQ(state.viewports.size(), c.viewports.size());
        for (size_t i = 0; i < c.viewports.size(); ++i) {
            const vk::Viewport& got = state.viewports[i];
            const vk::Viewport& want = c.viewports[i];
            // Exact comparison works because the inputs and results are small whole numbers and
            // binary fractions, which floats hold without rounding.
            EXPECT_EQ(got.x, want.x) << i;
            EXPECT_EQ(got.y, want.y) << i;
            EXPECT_EQ(got.width, want.width) << i;
            EXPECT_EQ(got.height, want.height) << i;
            EXPECT_EQ(got.minDepth, want.minDepth) << i;
            EXPECT_EQ(got.maxDepth, want.maxDepth) << i;
        }
        ASSERT_EQ(state.scissors.size(), c.scissors.size());
        for (size_t i = 0; i < c.scissors.size(); ++i) {
            const vk::Rect2D& got = state.scissors[i];
            // A rule of Vulkan for every scissor, checked apart from the expected values so that a
            // wrong row in the table cannot let a negative offset through.
            EXPECT_GE(got.offset.x, 0) << i;
            EXPECT_GE(got.offset.y, 0) << i;
            EXPECT_EQ(got.offset.x, c.scissors[i].offset.x) << i;
            EXPECT_EQ(got.offset.y, c.scissors[i].offset.y) << i;
            EXPECT_EQ(got.extent.width, c.scissors[i].extent.width) << i;
            EXPECT_EQ(got.extent.height, c.scissors[i].extent.height) << i;
        }
        // Compared whole, not masked: the update has to mark both lists on a new state and must
        // not mark anything else.
        EXPECT_EQ(state.dirty, Bit::Viewports | Bit::Scissors);
    }
}

// One row for the depth, stencil and primitive updates. The order is setup on the registers,
// before on the tracked state, then the updates, then check. Seeding a value in before is what
// lets a case tell a value that was left alone from one that was written.
struct StateCase {
    std::string name;
    bool replace_op;
    bool indexed;
    DeviceFacts facts;
    std::function<void(AmdGpu::Regs&)> setup;
    std::function<void(DynamicState&)> before;
    std::function<void(const DynamicState&)> check;
};

// DB_DEPTH_CONTROL fields.
constexpr u32 kStencilEnable = 1u << 0;
constexpr u32 kZEnable = 1u << 1;
constexpr u32 kZWrite = 1u << 2;
constexpr u32 kBoundsEnable = 1u << 3;
constexpr u32 kBackface = 1u << 7;
// The functions here and below shift without masking, so an argument must stay within 0 to 7.
// ZFunc(8) would be 0x80, the same bit as kBackface. The function numbers match the order of
// vk::CompareOp: 3 is less-or-equal.
u32 ZFunc(u32 f) {
    return f << 4;
}
u32 StencilFunc(u32 f) {
    return f << 8;
}
u32 StencilFuncBf(u32 f) {
    return f << 20;
}
// One byte per field from the low end up: RefMask(0x11, 0x22, 0x33, 0x44) is 0x44332211. An
// argument above 0xFF would spill into the next field.
u32 RefMask(u32 test, u32 compare, u32 write, u32 op) {
    return test | compare << 8 | write << 16 | op << 24;
}

// Gives both tests a surface with a nonzero base and info word. An enable bit alone is not enough,
// as the cases that leave this call out show: their tests come out off. It sets no enables itself.
void DepthSurfaces(AmdGpu::Regs& r) {
    r[R::DbZReadBase] = 0x1000;
    r[R::DbZInfo] = 1;
    r[R::DbStencilReadBase] = 0x2000;
    r[R::DbStencilInfo] = 1;
}

TEST(RasterizerDynamic, DepthStencilPrimitiveAndBlendingFromTheRegisters) {
    using vk::CompareOp;
    using vk::StencilOp;
    const std::vector<StateCase> cases = {
        {"depth on: write and compare follow the registers", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             DepthSurfaces(r);
             r[R::DbDepthControl] = kZEnable | kZWrite | ZFunc(3);
         },
         [](DynamicState&) {},
         [](const DynamicState& s) {
             EXPECT_TRUE(s.depth_test_enable);
             EXPECT_TRUE(s.depth_write_enable);
             EXPECT_EQ(s.depth_compare_op, CompareOp::eLessOrEqual);
         }},
        {"depth enabled but DB_Z_READ_BASE 0: off, write and compare untouched", false, false,
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             // Only the info word is set, so the base keeps the 0 from OpenRegs and the depth test
             // has to stay off although its enable bit is set.
             r[R::DbZInfo] = 1;
             r[R::DbDepthControl] = kZEnable | kZWrite | ZFunc(1);
         },
         [](DynamicState& s) {
             // Each seed is the opposite of what the registers ask for: they want writes on and
             // function 1, less. If the update stored either one while depth is off, the value or
             // its dirty bit would show it.
             s.depth_test_enable = true;
             s.depth_write_enable = false;
             s.depth_compare_op = CompareOp::eGreater;
         },
         [](const DynamicState& s) {
             EXPECT_FALSE(s.depth_test_enable);
             EXPECT_FALSE(s.depth_write_enable);
             EXPECT_EQ(s.depth_compare_op, CompareOp::eGreater);
             EXPECT_EQ(s.dirty & (Bit::DepthWriteEnable | Bit::DepthCompareOp), 0u);
         }},
        {"DEPTH_CLEAR_ENABLE: no depth writes", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             DepthSurfaces(r);
             r[R::DbDepthControl] = kZEnable | kZWrite;
             // Bit 0 stops depth writes while the test itself stays on. The write flag is seeded
             // true so that leaving it alone would fail the check.
             r[R::DbRenderControl] = 1;
         },
         [](DynamicState& s) { s.depth_write_enable = true; },
         [](const DynamicState& s) {
             EXPECT_TRUE(s.depth_test_enable);
             EXPECT_FALSE(s.depth_write_enable);
         }},
        {"depth bounds and bias (front pair)", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::DbDepthControl] = kBoundsEnable;
             r[R::DbDepthBoundsMin] = F(0.25f);
             r[R::DbDepthBoundsMax] = F(0.75f);
             // Bit 11 is the front enable and bit 12 the back one. The back pair is filled with
             // other values to show that it is not read when the front is enabled. The slope is
             // the scale register divided by 16: 32 gives 2, and 64 in the next case gives 4.
             r[R::PaSuScModeCntl] = 1u << 11;
             r[R::PaSuPolyOffsetClamp] = F(0.5f);
             r[R::PaSuPolyOffsetFrontScale] = F(32.0f);
             r[R::PaSuPolyOffsetFrontOffset] = F(3.0f);
             r[R::PaSuPolyOffsetBackScale] = F(64.0f);
             r[R::PaSuPolyOffsetBackOffset] = F(7.0f);
         },
         [](DynamicState&) {},
         [](const DynamicState& s) {
             EXPECT_TRUE(s.depth_bounds_test_enable);
             EXPECT_EQ(s.min_depth_bounds, 0.25f);
             EXPECT_EQ(s.max_depth_bounds, 0.75f);
             EXPECT_TRUE(s.depth_bias_enable);
             EXPECT_EQ(s.depth_bias_constant, 3.0f);
             EXPECT_EQ(s.depth_bias_clamp, 0.5f);
             EXPECT_EQ(s.depth_bias_slope, 2.0f);
         }},
        {"depth bias from the back pair when only the back enable is set", false, false,
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::PaSuScModeCntl] = 1u << 12;
             r[R::PaSuPolyOffsetBackScale] = F(64.0f);
             r[R::PaSuPolyOffsetBackOffset] = F(7.0f);
         },
         [](DynamicState&) {},
         [](const DynamicState& s) {
             EXPECT_TRUE(s.depth_bias_enable);
             EXPECT_EQ(s.depth_bias_constant, 7.0f);
             EXPECT_EQ(s.depth_bias_slope, 4.0f);
         }},
        {"BACKFACE_ENABLE clear: the back face equals the front", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             DepthSurfaces(r);
             r[R::DbDepthControl] = kStencilEnable | StencilFunc(2) | StencilFuncBf(5);
             // The operations are 4-bit fields: fail, pass and depth fail for the front, then the
             // same three for the back. So 1, 3 and 7 become zero, replace and invert. The back
             // fields hold 9s, and its function and masks differ from the front's, so reading any
             // of them by mistake would show.
             r[R::DbStencilControl] = 1 | 3 << 4 | 7 << 8 | 0x999 << 12;
             r[R::DbStencilRefMask] = RefMask(0x11, 0x22, 0x33, 0x44);
             r[R::DbStencilRefMaskBf] = RefMask(0x55, 0x66, 0x77, 0x88);
         },
         [](DynamicState&) {},
         [](const DynamicState& s) {
             EXPECT_TRUE(s.stencil_test_enable);
             EXPECT_EQ(s.front.fail_op, StencilOp::eZero);
             EXPECT_EQ(s.front.pass_op, StencilOp::eReplace);
             EXPECT_EQ(s.front.depth_fail_op, StencilOp::eInvert);
             EXPECT_EQ(s.front.compare_op, CompareOp::eEqual);
             EXPECT_EQ(s.front.reference, 0x11u);
             EXPECT_EQ(s.front.compare_mask, 0x22u);
             EXPECT_EQ(s.front.write_mask, 0x33u);
             EXPECT_EQ(s.back.fail_op, s.front.fail_op);
             EXPECT_EQ(s.back.pass_op, s.front.pass_op);
             EXPECT_EQ(s.back.depth_fail_op, s.front.depth_fail_op);
             EXPECT_EQ(s.back.compare_op, s.front.compare_op);
             EXPECT_EQ(s.back.reference, s.front.reference);
             EXPECT_EQ(s.back.write_mask, s.front.write_mask);
             EXPECT_EQ(s.back.compare_mask, s.front.compare_mask);
         }},
        {"BACKFACE_ENABLE set: the back register and ops", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             DepthSurfaces(r);
             // The same words as before but with the backface bit, so now the back function 5,
             // not-equal, and the back reference and masks must appear.
             r[R::DbDepthControl] = kStencilEnable | kBackface | StencilFunc(2) | StencilFuncBf(5);
             r[R::DbStencilControl] = 1 | 3 << 4 | 7 << 8 | 1 << 12 | 0 << 16 | 5 << 20;
             r[R::DbStencilRefMask] = RefMask(0x11, 0x22, 0x33, 0x44);
             r[R::DbStencilRefMaskBf] = RefMask(0x55, 0x66, 0x77, 0x88);
         },
         [](DynamicState&) {},
         [](const DynamicState& s) {
             EXPECT_EQ(s.back.fail_op, StencilOp::eZero);
             EXPECT_EQ(s.back.pass_op, StencilOp::eKeep);
             EXPECT_EQ(s.back.depth_fail_op, StencilOp::eIncrementAndClamp);
             EXPECT_EQ(s.back.compare_op, CompareOp::eNotEqual);
             EXPECT_EQ(s.back.reference, 0x55u);
             EXPECT_EQ(s.back.compare_mask, 0x66u);
             EXPECT_EQ(s.back.write_mask, 0x77u);
         }},
        {"STENCIL_CLEAR_ENABLE: both write masks 0", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             DepthSurfaces(r);
             r[R::DbDepthControl] = kStencilEnable | kBackface;
             // Bit 1 forces both write masks to 0 even though the registers hold 3 and 7. The
             // seeds of 9 make sure that the zeros were really stored.
             r[R::DbRenderControl] = 2;
             r[R::DbStencilRefMask] = RefMask(1, 2, 3, 4);
             r[R::DbStencilRefMaskBf] = RefMask(5, 6, 7, 8);
         },
         [](DynamicState& s) {
             s.front.write_mask = 9;
             s.back.write_mask = 9;
         },
         [](const DynamicState& s) {
             EXPECT_EQ(s.front.write_mask, 0u);
             EXPECT_EQ(s.back.write_mask, 0u);
         }},
        {"stencil off: only the test flag changes", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             // The enable without a surface leaves the test off, and then the masks, references
             // and operations are not looked at: none of the stencil bits may be dirty, although
             // the reference register holds new values.
             r[R::DbDepthControl] = kStencilEnable; // no stencil surface
             r[R::DbStencilRefMask] = RefMask(1, 2, 3, 4);
         },
         [](DynamicState& s) { s.stencil_test_enable = true; },
         [](const DynamicState& s) {
             EXPECT_FALSE(s.stencil_test_enable);
             EXPECT_EQ(s.dirty & Vulkan::DynamicState::kStencilBits, 0u);
         }},
        {"replace-by-op-value correction: the op value becomes the reference", true, false,
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             DepthSurfaces(r);
             r[R::DbDepthControl] = kStencilEnable | StencilFunc(7);
             // Puts 4 in the pass field, the operation that writes the op value, not the test
             // value. Vulkan's replace writes the reference, so with the correction on the
             // reference is taken from the top byte, 0x80, in place of the test value 0.
             r[R::DbStencilControl] = 0x040;
             r[R::DbStencilRefMask] = RefMask(0, 0xFF, 0xFF, 0x80);
         },
         [](DynamicState&) {},
         [](const DynamicState& s) {
             EXPECT_EQ(s.front.reference, 0x80u);
             EXPECT_EQ(s.back.reference, 0x80u);
         }},
        {"the correction stays off while the shader exports stencil values", true, false,
         kUnrestricted,
         [](AmdGpu::Regs& r) {
             DepthSurfaces(r);
             r[R::DbDepthControl] = kStencilEnable | StencilFunc(7);
             r[R::DbStencilControl] = 0x040;
             // With bit 1 set the shader supplies the stencil values itself, so the reference
             // stays at the test value 0x10 although the correction is asked for.
             r[R::DbShaderControl] = 2;
             r[R::DbStencilRefMask] = RefMask(0x10, 0xFF, 0xFF, 0x80);
         },
         [](DynamicState&) {}, [](const DynamicState& s) { EXPECT_EQ(s.front.reference, 0x10u); }},
        {"restart, indexed, index 0xFFFF: on", false, true, kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::VgtPrimitiveType] = 6;
             r[R::VgtMultiPrimIbResetEn] = 1;
             r[R::VgtMultiPrimIbResetIndx] = 0xFFFF;
         },
         [](DynamicState&) {},
         [](const DynamicState& s) { EXPECT_TRUE(s.primitive_restart_enable); }},
        {"restart, indexed, index 0xFFFFFFFF: on", false, true, kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::VgtPrimitiveType] = 6;
             r[R::VgtMultiPrimIbResetEn] = 1;
             r[R::VgtMultiPrimIbResetIndx] = 0xFFFFFFFF;
         },
         [](DynamicState&) {},
         [](const DynamicState& s) { EXPECT_TRUE(s.primitive_restart_enable); }},
        {"restart, not indexed, index 0xFFFE: on", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::VgtPrimitiveType] = 6;
             r[R::VgtMultiPrimIbResetEn] = 1;
             // A draw without indices never reads the restart index, so an unusual one such as
             // 0xFFFE must not turn the flag off.
             r[R::VgtMultiPrimIbResetIndx] = 0xFFFE;
         },
         [](DynamicState&) {},
         [](const DynamicState& s) { EXPECT_TRUE(s.primitive_restart_enable); }},
        {"a triangle list without list restart: off", false, true, kPlain,
         [](AmdGpu::Regs& r) {
             r[R::VgtPrimitiveType] = 4;
             // The restart enable is set, but restart on a list needs a device feature that kPlain
             // leaves off. The seeded true has to be cleared.
             r[R::VgtMultiPrimIbResetEn] = 1;
         },
         [](DynamicState& s) { s.primitive_restart_enable = true; },
         [](const DynamicState& s) { EXPECT_FALSE(s.primitive_restart_enable); }},
        {"a quad list without the patch-list feature: off", false, true,
         DeviceFacts{.list_restart = true},
         [](AmdGpu::Regs& r) {
             // Type 19 depends on the patch-list fact. List restart is on in these facts, which
             // shows that it does not stand in for the patch-list one.
             r[R::VgtPrimitiveType] = 19;
             r[R::VgtMultiPrimIbResetEn] = 1;
         },
         [](DynamicState& s) { s.primitive_restart_enable = true; },
         [](const DynamicState& s) { EXPECT_FALSE(s.primitive_restart_enable); }},
        {"points are never culled", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::VgtPrimitiveType] = 1;
             r[R::PaSuScModeCntl] = 3;
         },
         [](DynamicState&) {},
         [](const DynamicState& s) { EXPECT_EQ(s.cull_mode, vk::CullModeFlags{}); }},
        {"lines are never culled", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::VgtPrimitiveType] = 2;
             r[R::PaSuScModeCntl] = 2;
         },
         [](DynamicState&) {},
         [](const DynamicState& s) { EXPECT_EQ(s.cull_mode, vk::CullModeFlags{}); }},
        {"triangles: back culling, clockwise front, discard", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             r[R::VgtPrimitiveType] = 4;
             // Bit 1 asks for back-face culling and bit 2 makes clockwise the front; bit 22 of the
             // next register turns on rasterizer discard.
             r[R::PaSuScModeCntl] = 2 | 4;
             r[R::PaClClipCntl] = 1u << 22;
         },
         [](DynamicState&) {},
         [](const DynamicState& s) {
             EXPECT_EQ(s.cull_mode, vk::CullModeFlags{vk::CullModeFlagBits::eBack});
             EXPECT_EQ(s.front_face, vk::FrontFace::eClockwise);
             EXPECT_TRUE(s.rasterizer_discard_enable);
         }},
        {"an unknown primitive type is not culled", false, false, kUnrestricted,
         [](AmdGpu::Regs& r) {
             // A type outside the known ones must get through the whole update with its cull bit
             // ignored. The restart enable is set so that this path runs for it too, but only the
             // cull mode is checked.
             r[R::VgtPrimitiveType] = 0x3F;
             r[R::PaSuScModeCntl] = 2;
             r[R::VgtMultiPrimIbResetEn] = 1;
         },
         [](DynamicState&) {},
         [](const DynamicState& s) { EXPECT_EQ(s.cull_mode, vk::CullModeFlags{}); }},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto regs = OpenRegs();
        c.setup(*regs);
        DynamicState state;
        c.before(state);
        // Both updates run on the same state for every row, so a check that looks at dirty has to
        // mask the bits it means: the other update may have marked its own.
        Vulkan::DynamicRules::UpdateDepthStencil(*regs, c.replace_op, state);
        Vulkan::DynamicRules::UpdatePrimitive(*regs, c.facts, c.indexed, state);
        c.check(state);
    }
}

TEST(RasterizerDynamic, LineWidthBlendConstantsAndWriteMasks) {
    auto regs = OpenRegs();
    (*regs)[R::PaSuLineCntl] = 16;
    (*regs)[R::CbBlendRed] = F(0.25f);
    (*regs)[R::CbBlendRed + 3] = F(1.0f);
    DynamicState state;
    Vulkan::DynamicRules::UpdateLineWidth(*regs, state);
    // The register counts eighths of a unit, so 16 gives 2.0 and the 8 below gives 1.0.
    EXPECT_EQ(state.line_width, 2.0f);
    {
        // PA_SU_LINE_CNTL 8 is a line width of 1.0.
        auto eight = OpenRegs();
        (*eight)[R::PaSuLineCntl] = 8;
        DynamicState other;
        // Seeded away from the expected 1.0, so an update that stored nothing would be caught.
        other.line_width = 3.0f;
        Vulkan::DynamicRules::UpdateLineWidth(*eight, other);
        EXPECT_EQ(other.line_width, 1.0f);
    }
    Vulkan::DynamicRules::UpdateColorBlending(*regs, {0xF, 7, 0, 0, 0, 0, 0, 1}, true, state);
    EXPECT_EQ(state.blend_constants, (std::array<float, 4>{0.25f, 0, 0, 1}));
    EXPECT_EQ(state.color_write_masks[0], vk::ColorComponentFlags{0xF});
    EXPECT_EQ(state.color_write_masks[1], vk::ColorComponentFlags{7});
    EXPECT_EQ(state.color_write_masks[7], vk::ColorComponentFlags{1});
    EXPECT_EQ(state.feedback_loop_aspects, vk::ImageAspectFlags{vk::ImageAspectFlagBits::eColor});
    // The bits add up over the two calls made on this state; the separate state used for width 8
    // does not contribute.
    EXPECT_EQ(state.dirty,
              Bit::LineWidth | Bit::BlendConstants | Bit::ColorWriteMasks | Bit::FeedbackLoop);
    // A NaN blend constant always counts as changed.
    (*regs)[R::CbBlendRed + 1] = F(std::numeric_limits<float>::quiet_NaN());
    // The first round could be marked just because 0 became NaN. The second has the same NaN on
    // both sides and is still marked, since a NaN is not equal to itself. The masks and the
    // feedback loop are unchanged and stay unmarked.
    for (int round = 0; round < 2; ++round) {
        state.dirty = 0;
        Vulkan::DynamicRules::UpdateColorBlending(*regs, {0xF, 7, 0, 0, 0, 0, 0, 1}, true, state);
        EXPECT_EQ(state.dirty, Bit::BlendConstants) << round;
    }
}

// Every state at once, twice with the same registers: the second pass marks
// nothing.
TEST(RasterizerDynamic, TheSameRegistersTwiceDirtyNothing) {
    auto regs = OpenRegs();
    AmdGpu::Regs& r = *regs;
    DepthSurfaces(r);
    r[R::PaClVteCntl] = 0x3F;
    SetViewport(r, 0, 320, 320, 240, 240, 0.5f, 0.5f);
    SetViewport(r, 5, 10, 10, 10, 10, 1, 0);
    r[R::PaScModeCntl0] = 2;
    // Word 11 is the bottom-right corner of viewport 5, as each viewport has two words: 5 * 2 + 1.
    r[R::PaScVportScissor0Tl + 11] = XY(30, 30);
    r[R::DbDepthControl] = kZEnable | kZWrite | kBoundsEnable | kStencilEnable | kBackface;
    r[R::DbStencilRefMask] = RefMask(1, 2, 3, 4);
    r[R::DbStencilRefMaskBf] = RefMask(5, 6, 7, 8);
    r[R::PaSuScModeCntl] = (1u << 11) | 2;
    r[R::VgtMultiPrimIbResetEn] = 1;
    r[R::PaSuLineCntl] = 16;
    r[R::CbBlendRed + 2] = F(0.5f);
    DynamicState state;
    // Runs the updates with fixed arguments on one shared state, so the second pass differs from
    // the first only in what the state already holds.
    const auto all = [&] {
        Vulkan::DynamicRules::UpdateViewportScissor(r, kUnrestricted, state);
        Vulkan::DynamicRules::UpdateDepthStencil(r, false, state);
        Vulkan::DynamicRules::UpdatePrimitive(r, kUnrestricted, true, state);
        Vulkan::DynamicRules::UpdateLineWidth(r, state);
        Vulkan::DynamicRules::UpdateColorBlending(r, {0xF, 0xF}, false, state);
    };
    all();
    // Without this check the test would also pass if the updates never marked anything at all.
    EXPECT_NE(state.dirty, 0u);
    state.dirty = 0;
    all();
    EXPECT_EQ(state.dirty, 0u);
}

// The viewport memo: mode 1 skips while the epoch holds, mode 2 runs the
// update anyway and counts what would have been missed.
TEST(RasterizerDynamic, ViewportMemoSkipsAndVerifies) {
    auto regs = OpenRegs();
    (*regs)[R::PaClVteCntl] = 0x3F;
    SetViewport(*regs, 0, 1, 1, 1, 1, 1, 0);
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        DynamicState state;
        Vulkan::DynamicRules::ViewportMemo memo;
        // A new memo has nothing to skip, so this call makes the viewports, stores epoch 7 and
        // leaves skippable at 0.
        Vulkan::DynamicRules::UpdateViewportScissorMemo(*regs, kUnrestricted, mode, 7, memo, state);
        EXPECT_EQ(memo.epoch, 7u);
        EXPECT_EQ(memo.skippable, 0u);
        // The epoch is an argument, so passing 7 again after this change claims that nothing
        // moved. That is the mistake mode 2 exists to count.
        SetViewport(*regs, 0, 2, 2, 2, 2, 1, 0); // changed without an epoch step
        Vulkan::DynamicRules::UpdateViewportScissorMemo(*regs, kUnrestricted, mode, 7, memo, state);
        EXPECT_EQ(memo.skippable, 1u);
        // Mode 1 trusts the epoch and keeps the old width, 2 * 1 = 2. Mode 2 updates anyway, gets
        // 2 * 2 = 4 and counts one mismatch. Both count the call as skippable.
        EXPECT_EQ(state.viewports[0].width, mode == 1 ? 2.0f : 4.0f);
        EXPECT_EQ(memo.mismatches, mode == 1 ? 0u : 1u);
        // The register file is shared by the two modes, so the first viewport is put back before
        // the next one starts.
        SetViewport(*regs, 0, 1, 1, 1, 1, 1, 0);
    }
}

// The kept viewport product against the update made from scratch: every
// register of the file, changed in turn in several bits, then restored,
// gives the same viewports and scissors both ways; an unchanged file
// reuses the product. Registers that change the product are counted so
// the check is not vacuous.
TEST(RasterizerDynamic, TheKeptViewportProductFollowsEveryRegister) {
    auto regs = OpenRegs();
    AmdGpu::Regs& r = *regs;
    r[R::PaClVteCntl] = 0x3F;
    r[R::PaScModeCntl0] = 1u << 1;
    SetViewport(r, 0, 320, 320, 240, 240, 0.5f, 0.5f);
    // DX clip space gives 0.5 to 0.5 + 1 = 1.5, which is allowed with kUnrestricted and clamped
    // with kPlain. The check of other device facts at the end needs this difference.
    SetViewport(r, 3, 10, 10, 10, 10, 1, 0.5f); // depth up to 1.5: clamped on plain devices
    r[R::PaScVportScissor0Tl + 1] = XY(600, 400);
    r[R::PaScVportScissor0Tl + 7] = XY(30, 30);
    r[R::PaScWindowOffset] = XY(4, 2);
    // Compares bytes, so 0.0 and -0.0 count as different and a NaN equals its own copy, neither of
    // which float comparison would give. The sizes are compared first, so memcmp does not read
    // past the shorter list.
    const auto same = [](const DynamicState& a, const DynamicState& b) {
        return a.viewports.size() == b.viewports.size() && a.scissors.size() == b.scissors.size() &&
               std::memcmp(a.viewports.data(), b.viewports.data(),
                           a.viewports.size() * sizeof(vk::Viewport)) == 0 &&
               std::memcmp(a.scissors.data(), b.scissors.data(),
                           a.scissors.size() * sizeof(vk::Rect2D)) == 0;
    };
    DynamicState base;
    Vulkan::DynamicRules::UpdateViewportScissor(r, kUnrestricted, base);
    Vulkan::DynamicRules::ViewportProduct kept;
    DynamicState state;
    Vulkan::DynamicRules::UpdateViewportScissorKept(r, kUnrestricted, kept, state);
    ASSERT_TRUE(same(state, base));
    state.dirty = 0;
    Vulkan::DynamicRules::UpdateViewportScissorKept(r, kUnrestricted, kept, state);
    // The first call made the product and the second found the same registers and facts, so the
    // count stays at 1.
    EXPECT_EQ(kept.made, 1u); // reused
    EXPECT_EQ(state.dirty, 0u);

    u32 changers = 0;
    // The whole file is walked, not only the registers known to matter, so an input that the kept
    // product does not watch is found by its effect. The same product and state carry on through
    // the loop, as they would from draw to draw.
    for (u32 reg = 0; reg < AmdGpu::kNumRegs; ++reg) {
        const u32 saved = r[reg];
        bool changed = false;
        // The flips reach flags at the bottom of a word, the low bit of a packed y, the clip-space
        // bit 19, and the exponent of a float: a word of 0 becomes 1.0f. The last value replaces
        // the word, and 0x11 is 17, the rectangle list type.
        for (const u32 value : {saved ^ 1u, saved ^ 2u, saved ^ 0x10000u, saved ^ 0x80000u,
                                saved ^ 0x3F800000u, 0x11u}) {
            r[reg] = value;
            DynamicState fresh;
            Vulkan::DynamicRules::UpdateViewportScissor(r, kUnrestricted, fresh);
            // Checked against a state made from nothing: a kept product that overlooked this
            // register would return the old rectangles here.
            Vulkan::DynamicRules::UpdateViewportScissorKept(r, kUnrestricted, kept, state);
            ASSERT_TRUE(same(state, fresh)) << std::hex << reg << " = " << value;
            changed = changed || !same(fresh, base);
            r[reg] = saved;
            // The way back is checked as well, since a product that noticed the change but not the
            // restoring would carry wrong viewports into the next step.
            Vulkan::DynamicRules::UpdateViewportScissorKept(r, kUnrestricted, kept, state);
            ASSERT_TRUE(same(state, base)) << std::hex << reg << " restored";
        }
        // Counts a register once, however many of its values changed the result, so the total
        // below is a number of registers.
        changers += changed ? 1 : 0;
    }
    // The 11 single registers, 12 words of the two viewports and 4 of their
    // scissors at least.
    EXPECT_GE(changers, 27u);

    // Other device facts make the product again.
    const u64 made = kept.made;
    DynamicState fresh;
    Vulkan::DynamicRules::UpdateViewportScissor(r, kPlain, fresh);
    Vulkan::DynamicRules::UpdateViewportScissorKept(r, kPlain, kept, state);
    EXPECT_EQ(kept.made, made + 1);
    EXPECT_TRUE(same(state, fresh));
    // Shows that the remake was needed: the depth clamped for the plain device differs from the
    // first result, so the equality just before it could not hold with the old product.
    EXPECT_FALSE(same(fresh, base));
}

// --- the kept update ------------------------------------------------------------

// The five updates of a draw, as the rasterizer runs them.
struct UpdateInputs {
    // The defaults are the inputs of an ordinary draw, and each row that tests an input changes
    // one field, so a failure points to that input alone.
    std::array<u32, 8> masks{0xF, 0x7, 0, 0, 0, 0, 0, 0};
    bool indexed = false;
    bool feedback = false;
    bool replace = false;
    DeviceFacts facts = kUnrestricted;
};
// The product belongs to the caller and must go with the same state from call to call, since the
// viewport update may reuse it. The facts go to two updates, viewports and primitive. Dirty bits
// only add up here; the caller clears them between draws.
void UpdateAll(const AmdGpu::Regs& r, const UpdateInputs& in,
               Vulkan::DynamicRules::ViewportProduct& product, DynamicState& state) {
    namespace D = Vulkan::DynamicRules;
    D::UpdateViewportScissorKept(r, in.facts, product, state);
    D::UpdateDepthStencil(r, in.replace, state);
    D::UpdatePrimitive(r, in.facts, in.indexed, state);
    D::UpdateLineWidth(r, state);
    D::UpdateColorBlending(r, in.masks, in.feedback, state);
}

// A draw whose inputs and tracked values are those the last update had and
// left holds the kept update, and that update would indeed store nothing;
// each other input, a write of the file (even of the same word), another
// file, and a tracked value another writer changed end it, and the update
// then stores something or reads other inputs.
TEST(RasterizerDynamic, TheKeptUpdateHoldsOnlyForTheInputsAndValuesItLeft) {
    namespace D = Vulkan::DynamicRules;
    auto regs = OpenRegs();
    AmdGpu::Regs& r = *regs;
    SetViewport(r, 0, 320, 320, 240, 240, 0.5f, 0.5f);
    r[R::PaClVteCntl] = 0x3F;
    // The low 7 also sets the stencil enable, but no stencil surface is given, so that test stays
    // off. Depth has its base and info set below, so its write and compare are real tracked values
    // for the rows to disturb.
    r[R::DbDepthControl] = 0x7 | (3u << 4) | (1u << 3); // test, write, LESS, bounds
    r[R::DbZReadBase] = 0x100;
    r[R::DbZInfo] = 3;
    r[R::DbDepthBoundsMax] = F(1.0f);
    r[R::PaSuScModeCntl] = 2;
    r[R::PaSuLineCntl] = 8;
    r[R::CbBlendRed] = F(0.25f);
    // Taken after the registers are filled, so it holds the same words in another object. A kept
    // update is bound to its file, and equal contents do not carry it over.
    auto copy = std::make_unique<AmdGpu::Regs>(r);

    struct Row {
        const char* name;
        // The file comes as a reference to a pointer so that a row can switch to another file as
        // well as write to the current one.
        std::function<void(AmdGpu::Regs*&, UpdateInputs&, DynamicState&)> change;
        bool holds;
    };
    // Apart from the first and last rows, each makes one change that must end the kept update. The
    // rows for tracked values go through the fields one by one, and the one with -0.0f shows that
    // values are compared more strictly than by float equality, where it would match 0.0.
    const Row rows[] = {
        {"nothing changed", [](AmdGpu::Regs*&, UpdateInputs&, DynamicState&) {}, true},
        {"the same word written again",
         [](AmdGpu::Regs*& file, UpdateInputs&, DynamicState&) {
             // Set counts as a write even if the word does not change: the kept update goes by
             // whether the file was written, not by what it holds.
             file->Set(R::PaSuLineCntl, (*file)[R::PaSuLineCntl]);
         },
         false},
        {"a word written",
         [](AmdGpu::Regs*& file, UpdateInputs&, DynamicState&) { file->Set(R::PaSuLineCntl, 16); },
         false},
        {"another file of the same words",
         [&](AmdGpu::Regs*& file, UpdateInputs&, DynamicState&) { file = copy.get(); }, false},
        {"other write masks",
         [](AmdGpu::Regs*&, UpdateInputs& in, DynamicState&) { in.masks[1] = 3; }, false},
        {"indexed", [](AmdGpu::Regs*&, UpdateInputs& in, DynamicState&) { in.indexed = true; },
         false},
        {"a feedback loop",
         [](AmdGpu::Regs*&, UpdateInputs& in, DynamicState&) { in.feedback = true; }, false},
        {"the stencil switch",
         [](AmdGpu::Regs*&, UpdateInputs& in, DynamicState&) { in.replace = true; }, false},
        {"other device facts",
         [](AmdGpu::Regs*&, UpdateInputs& in, DynamicState&) { in.facts = kPlain; }, false},
        {"a viewport another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.viewports[0].width = 1; }, false},
        {"scissors another writer emptied",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.scissors.clear(); }, false},
        {"a cull mode another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) {
             s.cull_mode = vk::CullModeFlagBits::eFront;
         },
         false},
        {"a line width another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.line_width = 3; }, false},
        {"a blend constant another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.blend_constants[3] = 1; }, false},
        {"a second viewport another writer added",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) {
             // The first viewport is unchanged, so only the length of the list can reveal this
             // one.
             s.viewports.push_back(s.viewports[0]);
         },
         false},
        {"a scissor another writer moved",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.scissors[0].offset.x += 1; },
         false},
        // The first and last bytes of each compared block.
        {"a viewport's far depth another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.viewports[0].maxDepth = 0.25f; },
         false},
        {"a scissor's height another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.scissors[0].extent.height -= 1; },
         false},
        {"a depth test another writer turned off",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.depth_test_enable = false; },
         false},
        {"a depth write another writer turned off",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.depth_write_enable = false; },
         false},
        {"a depth compare another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) {
             s.depth_compare_op = vk::CompareOp::eGreater;
         },
         false},
        {"a depth bound another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.max_depth_bounds = 0.5f; }, false},
        {"a depth bias slope another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.depth_bias_slope = 2; }, false},
        {"a depth bias of the other sign of zero",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.depth_bias_constant = -0.0f; },
         false},
        {"a stencil reference another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.front.reference = 9; }, false},
        {"a back compare mask another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.back.compare_mask = 1; }, false},
        {"primitive restart another writer turned on",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) { s.primitive_restart_enable = true; },
         false},
        {"a front face another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) {
             s.front_face = vk::FrontFace::eClockwise;
         },
         false},
        {"a colour write mask another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) {
             s.color_write_masks[7] = vk::ColorComponentFlagBits::eR;
         },
         false},
        {"feedback-loop aspects another writer set",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) {
             s.feedback_loop_aspects = vk::ImageAspectFlagBits::eColor;
         },
         false},
        {"the rendering's scale and scissor switch are not updated values",
         [](AmdGpu::Regs*&, UpdateInputs&, DynamicState& s) {
             // The updates do not store these two fields, so a kept update has to survive a change
             // to them; ending it here would only cost needless work.
             s.render_scale = 2;
             s.scissors_off = true;
         },
         true},
    };
    for (const Row& row : rows) {
        D::ViewportProduct product;
        DynamicState state;
        UpdateInputs in;
        UpdateAll(r, in, product, state);
        D::KeptUpdate kept;
        // Has to come after the updates and before any other writer: it records the inputs
        // together with the values the updates left in the state.
        D::KeepUpdate(kept, r, in.masks, in.indexed, in.feedback, in.replace, in.facts, state);
        // Clearing after the record was taken also shows that dirty bits are not among the
        // compared values, since the row with no change must still hold.
        state.dirty = 0;
        AmdGpu::Regs* file = &r;
        row.change(file, in, state);
        const bool holds = D::KeptUpdateHolds(kept, *file, in.masks, in.indexed, in.feedback,
                                              in.replace, in.facts, state);
        EXPECT_EQ(holds, row.holds) << row.name;
        if (holds) {
            // What the skipped update would have done: nothing.
            DynamicState after = state;
            // Runs the skipped updates on a copy to prove the skip harmless: no bit is marked, and
            // the values still match the record.
            UpdateAll(*file, in, product, after);
            EXPECT_EQ(after.dirty, 0u) << row.name;
            EXPECT_TRUE(D::SameUpdatedValues(kept, after)) << row.name;
        }
        // The row that writes a word sets 16 in the shared file, so the width is put back for the
        // rows after it. Each row takes its own record after this write, so the write itself does
        // not end any of them.
        r.Set(R::PaSuLineCntl, 8);
    }
    // A state another writer changed, or that moved on, is made again by
    // the update: the values kept are not those it leaves.
    D::ViewportProduct product;
    DynamicState state;
    UpdateInputs in;
    UpdateAll(r, in, product, state);
    D::KeptUpdate kept;
    D::KeepUpdate(kept, r, in.masks, false, false, false, in.facts, state);
    // The register still holds 8, a width of 1.0, so the updates must notice the 3, store 1.0 and
    // mark that one bit. Afterwards the state matches the record again.
    state.line_width = 3;
    state.dirty = 0;
    UpdateAll(r, in, product, state);
    EXPECT_EQ(state.dirty, u32{Bit::LineWidth});
    EXPECT_TRUE(D::SameUpdatedValues(kept, state));
}

// A NaN never equals the tracked value, so the update stores it at every
// draw: such a state is not kept. The updates that log are not kept
// either (their lines would be lost).
TEST(RasterizerDynamic, NoUpdateIsKeptWithANaNOrALine) {
    namespace D = Vulkan::DynamicRules;
    const u32 nan = F(std::numeric_limits<float>::quiet_NaN());
    struct Row {
        const char* name;
        u32 reg;
        u32 value;
    };
    const Row rows[] = {
        {"a blend constant", R::CbBlendRed + 2, nan},
        {"a viewport scale", R::PaClVport0XScale, nan},
    };
    for (const Row& row : rows) {
        auto regs = OpenRegs();
        AmdGpu::Regs& r = *regs;
        r[R::PaClVteCntl] = 0x3F;
        SetViewport(r, 0, 320, 320, 240, 240, 0.5f, 0.5f);
        // Written after SetViewport, which would otherwise replace the NaN in the scale row.
        r[row.reg] = row.value;
        D::ViewportProduct product;
        DynamicState state;
        const UpdateInputs in;
        UpdateAll(r, in, product, state);
        D::KeptUpdate kept;
        D::KeepUpdate(kept, r, in.masks, false, false, false, in.facts, state);
        state.dirty = 0;
        // Nothing has changed since the record was taken, so only the NaN can be the reason for
        // the refusal. The updates that follow confirm it by marking something again.
        EXPECT_FALSE(D::KeptUpdateHolds(kept, r, in.masks, false, false, false, in.facts, state))
            << row.name;
        UpdateAll(r, in, product, state);
        EXPECT_NE(state.dirty, 0u) << row.name << ": stored again";
    }

    auto regs = OpenRegs();
    AmdGpu::Regs& r = *regs;
    // A file straight from OpenRegs has neither condition that writes a line, even for an indexed
    // draw.
    EXPECT_FALSE(D::UpdatesLog(r, true));
    r[R::PaScWindowOffset] = XY(4, 2);
    EXPECT_FALSE(D::UpdatesLog(r, false)); // the offset without its enable
    // Bit 16 makes the window offset set above apply to the geometry, and only the two together
    // write a line. It is cleared again so that the checks below depend on the restart index
    // alone.
    r[R::PaSuScModeCntl] = 1u << 16;
    EXPECT_TRUE(D::UpdatesLog(r, false));
    r[R::PaSuScModeCntl] = 0;
    r[R::VgtMultiPrimIbResetEn] = 1;
    // These are the values at which Vulkan restarts 16-bit and 32-bit indices, so they need no
    // line. Another index, such as the 7 below, cannot be passed on and is logged, but only for
    // indexed draws.
    for (const u32 index : {0xFFFFu, 0xFFFFFFFFu}) {
        r[R::VgtMultiPrimIbResetIndx] = index;
        EXPECT_FALSE(D::UpdatesLog(r, true)) << index;
    }
    r[R::VgtMultiPrimIbResetIndx] = 7;
    EXPECT_TRUE(D::UpdatesLog(r, true));
    EXPECT_FALSE(D::UpdatesLog(r, false)); // restart is read by indexed draws only
}

// --- mapped ranges -------------------------------------------------------------

struct RangeCase {
    // The bytes asked for are address up to, but not including, address + size.
    u64 address;
    u64 size;
    bool mapped;
};

TEST(RasterizerRanges, ContainsFollowsTheJoinedSet) {
    Vulkan::MappedRanges ranges;
    ranges.Add(0x10000, 0x20000);
    ranges.Add(0x20000, 0x30000); // touches: joined
    ranges.Add(0x40000, 0x50000);
    ranges.Add(0x60000, 0x60000); // empty: nothing
    // The set is now 0x10000 to 0x30000 and 0x40000 to 0x50000: the touching pair became one
    // interval and the empty range added none.
    EXPECT_EQ(ranges.IntervalCount(), 2u);
    const std::vector<RangeCase> cases = {
        {0x10000, 0x20000, true},                            // spans the two touching mappings
        {0x1FFFF, 2, true},                                  // across the join
        {0x2FFFF, 1, true},                                  // the last byte
        {0x2FFFF, 2, false},                                 // the end is exclusive
        {0x30000, 1, false},                                 // at the end
        {0x28000, 0x20000, false},                           // across the hole
        {0x18000, 0, false},                                 // size 0 inside a mapping
        {0x0FFFF, 2, false},                                 // before the start
        {0x40000, 0x10000, true},  {~u64{0} - 4, 16, false}, // wraps
    };
    // A query is true only if one interval holds all of its bytes. In the last row ~0 - 4 plus 16
    // wraps around to 11, so an end computed without an overflow check would lie below its start.
    for (const RangeCase& c : cases) {
        EXPECT_EQ(ranges.Contains(c.address, c.size), c.mapped)
            << std::hex << c.address << "+" << c.size;
    }
    u64 start = 0;
    u64 end = 0;
    EXPECT_TRUE(ranges.IntervalOf(0x2ABCD, start, end));
    // The whole joined interval is reported, not the single mapping that was added around the
    // address.
    EXPECT_EQ(start, 0x10000u);
    EXPECT_EQ(end, 0x30000u);
    EXPECT_FALSE(ranges.IntervalOf(0x30000, start, end));
    EXPECT_FALSE(ranges.IntervalOf(0x3FFFF, start, end));
    // Cuts the middle out of the first interval, which leaves 0x10000 to 0x18000 and 0x19000 to
    // 0x30000. With the untouched one that makes three.
    ranges.Subtract(0x18000, 0x19000);
    EXPECT_EQ(ranges.IntervalCount(), 3u);
    EXPECT_FALSE(ranges.Contains(0x17000, 0x2000));
    // Ends exactly at 0x19000 + 0x17000 = 0x30000, so the right-hand piece has to be kept to its
    // last byte.
    EXPECT_TRUE(ranges.Contains(0x19000, 0x17000));
}

// A thread that already reads re-enters without waiting, even with a writer
// queued behind it (the writer waits for the outermost release).
TEST(RasterizerRanges, TheReaderLockIsRecursive) {
    Vulkan::MappedRanges ranges;
    ranges.Add(0x1000, 0x2000);
    ranges.LockShared();
    EXPECT_TRUE(ranges.Contains(0x1000, 0x1000)); // takes the shared hold again
    // Each LockShared needs its own UnlockShared, and the inner release must not give up the outer
    // hold.
    ranges.LockShared();
    ranges.UnlockShared();
    ranges.UnlockShared();
    // If one of the holds were left over, this exclusive request would wait for its own thread, so
    // a fault here shows as a test that hangs and not as a failed check.
    ranges.Add(0x2000, 0x3000); // the exclusive hold is free again
    EXPECT_TRUE(ranges.Contains(0x1000, 0x2000));
}

// --- lists, colours and the register scan --------------------------------------

TEST(RasterizerLists, HexPiecesSkipWhatIsNotANumber) {
    struct Case {
        const char* text;
        std::vector<u64> numbers;
    };
    // The text is split at commas, and each piece must be a hexadecimal number from start to end,
    // with or without 0x. A space counts as trailing text, so "0x20 " is dropped. A null text, as
    // an unset variable gives, yields an empty list.
    const std::vector<Case> cases = {
        {nullptr, {}},
        {"", {}},
        {"2F9E10000", {0x2F9E10000}},
        {"0x2F9E10000,abc", {0x2F9E10000, 0xABC}},
        {"zz,0x10", {0x10}},      // not a number: skipped, never address 0
        {"0x,10,", {0x10}},       // a bare prefix and an empty piece
        {"12g,0x20 ,30", {0x30}}, // trailing text makes a piece invalid
        {"1,,2", {1, 2}},
    };
    for (const Case& c : cases) {
        // The failure message replaces a null text, because streaming a null char pointer is not
        // allowed.
        EXPECT_EQ(Vulkan::ParseHexPieces(c.text), c.numbers) << (c.text ? c.text : "(unset)");
    }
}

TEST(RasterizerLists, MarkerColourComponents) {
    // The word is packed as alpha, red, green and blue from the top byte down, while the result is
    // in the order red, green, blue, alpha. So 0xFF0000FF is opaque blue. Each byte is divided by
    // 255, which is exact for 0 and 255.
    EXPECT_EQ(Vulkan::MarkerColor(0xFF0000FF), (std::array<float, 4>{0, 0, 1, 1}));
    EXPECT_EQ(Vulkan::MarkerColor(0x00FF0000), (std::array<float, 4>{1, 0, 0, 0}));
    const auto mixed = Vulkan::MarkerColor(0x80336699);
    EXPECT_FLOAT_EQ(mixed[0], 0x33 / 255.0f);
    EXPECT_FLOAT_EQ(mixed[1], 0x66 / 255.0f);
    EXPECT_FLOAT_EQ(mixed[2], 0x99 / 255.0f);
    EXPECT_FLOAT_EQ(mixed[3], 0x80 / 255.0f);
}

TEST(RasterizerLists, RegisterScanReportsEachPairOnceEvery512Draws) {
    auto regs = OpenRegs();
    (*regs)[0xA318] = 0xDEADBEEF;
    (*regs)[0xC000] = 0xDEADBEEF;
    (*regs)[0x2C08] = 0x1234;
    Vulkan::RegisterScan scan{{0xDEADBEEF, 0x1234}};
    using Found = std::vector<std::pair<u32, u32>>;
    // Pairs come in order of the register and not of the searched value: 0x1234 is second in the
    // list but is found first, at 0x2C08. A value held by two registers is reported for both.
    EXPECT_EQ(scan.Scan(*regs),
              (Found{{0x2C08, 0x1234}, {0xA318, 0xDEADBEEF}, {0xC000, 0xDEADBEEF}}));
    EXPECT_EQ(scan.Draws(), 1u);
    (*regs)[0xA000] = 0x1234; // seen by the next scan only
    // Draws 2 to 512 only count, they do not look at the registers, so the value just written to
    // 0xA000 stays unreported until draw 513, when 512 draws have passed since the first look.
    for (u64 draw = 2; draw <= 512; ++draw) {
        EXPECT_TRUE(scan.Scan(*regs).empty()) << draw;
    }
    // The three pairs from the first scan are still in the file but are not repeated; only the new
    // one is returned.
    EXPECT_EQ(scan.Scan(*regs), (Found{{0xA000, 0x1234}})); // draw 513
    EXPECT_EQ(scan.Draws(), 513u);
    Vulkan::RegisterScan empty{{}};
    EXPECT_TRUE(empty.Empty());
    EXPECT_TRUE(empty.Scan(*regs).empty());
    // With nothing to search for, a scan returns before it counts the draw.
    EXPECT_EQ(empty.Draws(), 0u);
}

TEST(OcclusionReport, ThreeLinesFromTheCounters) {
    using Q = Vulkan::OcclusionQueries;
    Q::DumpCounters dumps;
    dumps.queries = 9000;
    dumps.empty = 3;
    // The expected line shows this as 4096, so the average latency is 5000 / 4096 = 1.2207,
    // printed as 1.22.
    dumps.resolved = Q::kReportResolved;
    dumps.zero = 17;
    dumps.latency_frames = 5000;
    dumps.latency_max = 4;
    dumps.unresolved_at_end = 2;
    dumps.not_ready = 6;
    dumps.begin_while_open = 1;
    dumps.orphan_end = 5;
    dumps.incomplete = 7;
    dumps.dropped = 8;
    Q::BatchCounters counters;
    counters.draws = 12000;
    // The names differ in the report: batch overflows are printed as capped_draws and ring
    // overflows as exhausted. The values 11 and 10 differ so that a swap would show.
    counters.batch_overflows = 11;
    counters.ring_overflows = 10;
    // Listed with the higher address first; the map orders its keys, so the report still starts
    // with 0x1000 and its text does not depend on the order of insertion.
    const std::map<u64, u64> blocks{{0x2000, 0}, {0x1000, 1024}};
    Q::KeyMap keys;
    // A key is the block address and the signature. The signature is printed with at least four
    // digits, so the 0x7 below appears as 0007. The latest count goes into none of the expected
    // lines.
    keys[{0x1000, 0xBEEF}] = {
        .latest = 1024, .has_latest = true, .ends = 40, .late = 1, .zero = 2, .flips = 3};
    keys[{0x2000, 0x7}] = {.ends = 1};
    // The 4 is the number of pending queries, printed as pending=4; blocks=2 is the size of the
    // map.
    const auto lines = Q::ReportLines(dumps, counters, 4, blocks, keys);
    EXPECT_EQ(lines[0],
              "OcclusionQ: real: queries=9000 draws=12000 empty=3 resolved=4096 zero=17 "
              "latency_frames avg=1.22 max=4 unresolved_at_end=2 not_ready=6 exhausted=10 "
              "capped_draws=11 begin_while_open=1 orphan_end=5 incomplete=7 dropped=8 pending=4 "
              "blocks=2");
    EXPECT_EQ(lines[1],
              "OcclusionQ: real: last counts (block:samples) 0x1000:1024 0x2000:0 | queries "
              "tracked 2");
    EXPECT_EQ(lines[2],
              "OcclusionQ: real: per query (block/signature; late = the guest re-zeroed the block "
              "before the end dump; flips = published 0 <-> nonzero) 0x1000/beef: ends 40 late 1 "
              "zero 2 flips 3 | 0x2000/0007: ends 1 late 0 zero 0 flips 0 |");
    // Nothing resolved: the average divides by 1.
    const auto empty = Q::ReportLines({}, {}, 0, {}, {});
    // The search text ends in a space so that max=0 must be the whole number and not the start of
    // a longer one.
    EXPECT_TRUE(empty[0].find("latency_frames avg=0.00 max=0 ") != std::string::npos) << empty[0];
    EXPECT_EQ(empty[1], "OcclusionQ: real: last counts (block:samples) | queries tracked 0");
}

} // namespace

} // namespace vk_rasterizer_rules_test
