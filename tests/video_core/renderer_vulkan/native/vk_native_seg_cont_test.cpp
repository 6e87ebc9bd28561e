// The segment continuation census of the runs' opens: the group hashes of
// the dynamic state, the targets' hash and the counting of each open
// against the one before.
#include <gtest/gtest.h>

#include <string>

#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_seg_cont.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

using namespace Vulkan;

// One change of the dynamic state and the group it belongs to: the change
// moves that group's hash and no other.
struct DynCase {
    const char* name;
    void (*change)(DynamicState&);
    NativeDynGroup group;
};

class NativeDynGroups : public ::testing::TestWithParam<DynCase> {};

TEST_P(NativeDynGroups, AChangeMovesOnlyItsGroup) {
    DynamicState state;
    state.viewports.push_back(vk::Viewport{0, 0, 64, 64, 0, 1});
    state.scissors.push_back(vk::Rect2D{{0, 0}, {64, 64}});
    const auto before = NativeDynGroupHashes(state);
    EXPECT_EQ(NativeDynGroupHashes(state), before); // the same state, the same hashes
    GetParam().change(state);
    const auto after = NativeDynGroupHashes(state);
    for (u32 g = 0; g < kNativeDynGroups; ++g) {
        EXPECT_EQ(after[g] != before[g], g == static_cast<u32>(GetParam().group)) << "group " << g;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NativeDynGroups,
    ::testing::Values(
        DynCase{"viewport_width", [](DynamicState& s) { s.viewports[0].width = 32; },
                NativeDynGroup::Viewport},
        DynCase{"second_viewport", [](DynamicState& s) { s.viewports.push_back(s.viewports[0]); },
                NativeDynGroup::Viewport},
        DynCase{"scissor_offset", [](DynamicState& s) { s.scissors[0].offset.x = 4; },
                NativeDynGroup::Scissor},
        DynCase{"no_scissor", [](DynamicState& s) { s.scissors.clear(); }, NativeDynGroup::Scissor},
        DynCase{"depth_compare", [](DynamicState& s) { s.depth_compare_op = vk::CompareOp::eLess; },
                NativeDynGroup::Depth},
        DynCase{"depth_bounds", [](DynamicState& s) { s.max_depth_bounds = 0.5f; },
                NativeDynGroup::Depth},
        DynCase{"bias_slope", [](DynamicState& s) { s.depth_bias_slope = 2.0f; },
                NativeDynGroup::Bias},
        DynCase{"stencil_back_pass",
                [](DynamicState& s) { s.back.pass_op = vk::StencilOp::eReplace; },
                NativeDynGroup::StencilOps},
        DynCase{"stencil_front_reference", [](DynamicState& s) { s.front.reference = 7; },
                NativeDynGroup::StencilRef},
        DynCase{"stencil_back_compare_mask", [](DynamicState& s) { s.back.compare_mask = 0xF0; },
                NativeDynGroup::StencilMasks},
        DynCase{"cull_mode", [](DynamicState& s) { s.cull_mode = vk::CullModeFlagBits::eBack; },
                NativeDynGroup::CullFace},
        DynCase{"front_face", [](DynamicState& s) { s.front_face = vk::FrontFace::eClockwise; },
                NativeDynGroup::CullFace},
        DynCase{"blend_constant", [](DynamicState& s) { s.blend_constants[3] = 1.0f; },
                NativeDynGroup::BlendConstants},
        DynCase{"write_mask_of_target_7",
                [](DynamicState& s) { s.color_write_masks[7] = vk::ColorComponentFlagBits::eR; },
                NativeDynGroup::ColourWriteMasks},
        DynCase{"line_width", [](DynamicState& s) { s.line_width = 2.0f; }, NativeDynGroup::Other},
        DynCase{"render_scale", [](DynamicState& s) { s.render_scale = 2; },
                NativeDynGroup::Other}),
    [](const auto& info) { return std::string{info.param.name}; });

// The targets' hash moves with a colour target's base, with its data format
// while it has one, and with the depth target's base; other target
// registers leave it.
TEST(NativeTargetsHash, BasesAndFormatsOnly) {
    using AmdGpu::ColorBuffer;
    using AmdGpu::Reg::CbColor0Base;
    using AmdGpu::Reg::CbColorStride;
    AmdGpu::Regs regs{};
    const u32 target5 = CbColor0Base + 5 * CbColorStride;
    regs[target5 + ColorBuffer::kBase] = 0x1000;
    regs[target5 + ColorBuffer::kInfo] = 10u << 2; // a data format
    const u64 before = NativeTargetsHash(regs);
    struct Case {
        const char* name;
        u32 reg;
        u32 value;
        bool moves;
    };
    const Case cases[] = {
        {"colour base", target5 + ColorBuffer::kBase, 0x2000, true},
        {"data format", target5 + ColorBuffer::kInfo, 12u << 2, true},
        {"no format", target5 + ColorBuffer::kInfo, 0, true},
        {"number type only", target5 + ColorBuffer::kInfo, (10u << 2) | (4u << 8), false},
        {"pitch", target5 + 1, 0x40, false},
        {"depth base", AmdGpu::Reg::DbZReadBase, 0x3000, true},
    };
    for (const Case& c : cases) {
        AmdGpu::Regs changed = regs;
        changed[c.reg] = c.value;
        EXPECT_EQ(NativeTargetsHash(changed) != before, c.moves) << c.name;
    }
    // A target without a format contributes its base alone.
    AmdGpu::Regs unformatted{};
    unformatted[target5 + ColorBuffer::kBase] = 0x1000;
    unformatted[target5 + ColorBuffer::kInfo] = 4u << 8;
    AmdGpu::Regs bare{};
    bare[target5 + ColorBuffer::kBase] = 0x1000;
    EXPECT_EQ(NativeTargetsHash(unformatted), NativeTargetsHash(bare));
}

// Opens counted against the one before: the first only stored, an equal
// one could continue, each term its bit, a dynamic break its groups; an
// ordinary draw in between breaks once.
TEST(NativeSegCont, EachOpenAgainstTheOneBefore) {
    NativeStats stats;
    NativeSegContState state;
    NativeSegContKey key;
    key.pipeline = 1;
    key.targets = 2;
    key.depth_extent = 3;
    EXPECT_EQ(NativeSegContNote(state, key, stats), 0u);
    EXPECT_EQ(stats.seg_later_opens, 0u);
    struct Case {
        const char* name;
        void (*change)(NativeSegContKey&, NativeSegContState&);
        u32 mask;
    };
    const Case cases[] = {
        {"same", [](NativeSegContKey&, NativeSegContState&) {}, 0},
        {"pipeline", [](NativeSegContKey& k, NativeSegContState&) { k.pipeline ^= 0x10; }, 1},
        {"dynamic", [](NativeSegContKey& k, NativeSegContState&) { k.dynamic[4] ^= 1; }, 2},
        {"targets", [](NativeSegContKey& k, NativeSegContState&) { k.targets ^= 1; }, 4},
        {"ordinary draw", [](NativeSegContKey&, NativeSegContState& s) { s.ordinary_since = true; },
         8},
        {"depth extent", [](NativeSegContKey& k, NativeSegContState&) { k.depth_extent ^= 1; }, 16},
        {"all",
         [](NativeSegContKey& k, NativeSegContState& s) {
             k.pipeline ^= 0x20;
             k.dynamic[0] ^= 1;
             k.dynamic[10] ^= 1;
             k.targets ^= 2;
             k.depth_extent ^= 2;
             s.ordinary_since = true;
         },
         31},
    };
    u64 later = 0;
    for (const Case& c : cases) {
        const NativeStats before = stats;
        NativeSegContKey next = state.previous;
        c.change(next, state);
        EXPECT_EQ(NativeSegContNote(state, next, stats), c.mask) << c.name;
        EXPECT_EQ(stats.seg_later_opens, ++later) << c.name;
        EXPECT_EQ(stats.seg_could_continue - before.seg_could_continue, c.mask == 0 ? 1u : 0u)
            << c.name;
        EXPECT_EQ(stats.seg_breaks[c.mask] - before.seg_breaks[c.mask], 1u) << c.name;
        EXPECT_FALSE(state.ordinary_since) << c.name; // cleared by the open
    }
    // The dynamic breaks by group: group 4 once, groups 0 and 10 once.
    EXPECT_EQ(stats.seg_dyn_groups[4], 1u);
    EXPECT_EQ(stats.seg_dyn_groups[0], 1u);
    EXPECT_EQ(stats.seg_dyn_groups[10], 1u);
    EXPECT_EQ(stats.seg_dyn_groups[1], 0u);
}

TEST(NativeFnv1a, KnownValues) {
    EXPECT_EQ(NativeFnv1a({}), 0xcbf29ce484222325ull);
    const u8 a[] = {'a'};
    EXPECT_EQ(NativeFnv1a(a), 0xaf63dc4c8601ec8cull);
}

} // namespace
