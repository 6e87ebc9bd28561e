// The binding tables every pipeline builds, checked without a device: the
// draw-packet list and its counts, the descriptor-heap mappings (inline
// indices or indices through an address, per binding and per stage mask),
// the heap push blocks and the debug string.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

namespace vk_pipeline_base_test {

namespace {

using namespace Vulkan;
using DescriptorHeapExt::BindingMapping;
using Type = vk::DescriptorType;
using Stage = vk::ShaderStageFlagBits;

// The defaults describe one descriptor for the fragment stage, so a test spells out a count or a
// stage only where it matters.
vk::DescriptorSetLayoutBinding Binding(u32 number, Type type, u32 count = 1,
                                       vk::ShaderStageFlags stages = Stage::eFragment) {
    return vk::DescriptorSetLayoutBinding{number, type, count, stages};
}

// Images, buffers and samplers get different offsets and strides, so a mapping built from the
// wrong region cannot match by chance. The push-data size is the only value the tests vary.
NativeBindingsLayout HeapLayout(u64 max_push = 256) {
    NativeBindingsLayout layout;
    layout.max_push_data_size = max_push;
    layout.image_offset = 0x1000;
    layout.image_stride = 64;
    layout.buffer_offset = 0x9000;
    layout.buffer_stride = 32;
    layout.sampler_offset = 0x400;
    layout.sampler_stride = 16;
    return layout;
}

TEST(PipelineBindings, PacketListCountsBuffersApartFromImagesAndSamplers) {
    // Binding numbers skip over arrays: four images at binding 2 take 2 to 5, so the sampler comes
    // at 6.
    const std::vector bindings{Binding(0, Type::eStorageBuffer), Binding(1, Type::eUniformBuffer),
                               Binding(2, Type::eSampledImage, 4), Binding(6, Type::eSampler),
                               Binding(7, Type::eStorageImage)};
    PacketBindings packet;
    // Leaves three stale entries; a builder that appended to them would end with eight instead of
    // five.
    packet.list.resize(3); // emptied first
    BuildPacketBindingList(bindings, packet);
    ASSERT_EQ(packet.list.size(), 5u);
    // Two single buffers make 2, while the four sampled images, the sampler and the storage image
    // make 4 + 1 + 1 = 6, so samplers are counted with the images.
    EXPECT_EQ(packet.buffer_descriptors, 2u);
    EXPECT_EQ(packet.image_descriptors, 6u);
    EXPECT_EQ(packet.list[2].binding, 2);
    EXPECT_EQ(packet.list[2].count, 4);
    EXPECT_EQ(packet.list[2].type, static_cast<u32>(Type::eSampledImage));
}

// The write guard's table is spanned once, when the list is built: the
// largest binding + count, for a list of any length (a pipeline of more
// than 64 bindings is guarded too).
TEST(PipelineBindings, PacketListSpansTheWriteGuardsTable) {
    // Makes n single-descriptor bindings numbered from 0, for which the largest end is n itself.
    const auto run = [](u32 n) {
        std::vector<vk::DescriptorSetLayoutBinding> out;
        for (u32 i = 0; i < n; ++i) {
            out.push_back(Binding(i, Type::eStorageBuffer));
        }
        return out;
    };
    struct Row {
        const char* name;
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        u32 table;
    };
    // In the first row binding 3 with four descriptors ends at 7 and binding 1 ends at 2, so
    // reading only the last entry would give 2. A binding of no descriptors at 0 ends at 0 and
    // needs no table.
    const Row rows[] = {
        {"the largest end, not the last binding",
         {Binding(3, Type::eSampledImage, 4), Binding(1, Type::eStorageBuffer)},
         7},
        {"no bindings", {}, 0},
        {"one binding of no descriptors", {Binding(0, Type::eSampler, 0)}, 0},
        {"64 bindings", run(64), 64},
        {"one more: still guarded", run(65), 65},
        {"the most a binding number takes", run(300), 300},
    };
    for (const Row& row : rows) {
        PacketBindings packet;
        // Larger than the result of most rows, so a builder that kept the maximum of old and new
        // would be caught.
        packet.guard_table = 99; // set afresh
        BuildPacketBindingList(row.bindings, packet);
        EXPECT_EQ(packet.guard_table, row.table) << row.name;
    }
}

TEST(PipelineBindings, NoBindingsPushExactly128Bytes) {
    const NativeMappings table = BuildNativeMappingTable({}, HeapLayout(128));
    EXPECT_EQ(table.slot_count, 0u);
    EXPECT_TRUE(table.inline_indices);
    EXPECT_TRUE(table.groups.empty());
    PushData push;
    // A nonzero register, so that the comparison below sees real contents and not just zeros.
    push.ud_regs[3] = 0xabcd;
    std::array<u8, 256> block;
    // The empty span is typed to pick the overload that takes indices; the other one takes a
    // 64-bit address. Without indices the block is the push data alone.
    EXPECT_EQ(BuildNativePushBlock(push, std::span<const u32>{}, block), 128u);
    EXPECT_EQ(std::memcmp(block.data(), &push, sizeof(push)), 0);
    // A device that cannot take 128 bytes of push data gets the address form.
    EXPECT_FALSE(BuildNativeMappingTable({}, HeapLayout(127)).inline_indices);
}

TEST(PipelineBindings, SingleBindingsGoInlineWithTheirHeapRegions) {
    const std::vector bindings{Binding(0, Type::eStorageBuffer), Binding(1, Type::eSampledImage),
                               Binding(2, Type::eSampler), Binding(3, Type::eUniformBuffer)};
    const NativeMappings table = BuildNativeMappingTable(bindings, HeapLayout());
    EXPECT_EQ(table.slot_count, 4u);
    ASSERT_TRUE(table.inline_indices);
    ASSERT_EQ(table.groups.size(), 1u);
    const std::vector<BindingMapping>& m = table.groups[0].mappings;
    ASSERT_EQ(m.size(), 4u);
    struct Expect {
        u32 heap_offset, stride;
    };
    // In binding order: storage buffer, image, sampler, uniform buffer. Both buffer kinds use the
    // same region, so the first and last rows are equal.
    const Expect expected[] = {{0x9000, 32}, {0x1000, 64}, {0x400, 16}, {0x9000, 32}};
    for (u32 i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].sType, DescriptorHeapExt::kBindingMappingType);
        EXPECT_EQ(static_cast<u32>(m[i].sType), 1000135005u);
        EXPECT_EQ(m[i].descriptorSet, 0u);
        EXPECT_EQ(m[i].firstBinding, i);
        EXPECT_EQ(m[i].bindingCount, 1u);
        EXPECT_EQ(m[i].resourceMask, 0x7FFFFFFFu);
        EXPECT_EQ(m[i].source, DescriptorHeapExt::kSourcePushIndex);
        EXPECT_EQ(m[i].sourceData.heapOffset, expected[i].heap_offset);
        // The indices follow the 128 bytes of push data, four bytes each: 128, 132, 136 and 140.
        EXPECT_EQ(m[i].sourceData.pushOffset, 128 + 4 * i);
        // The meaning of third, fourth and fifth depends on the source. For pushed indices the
        // first two both carry the heap stride; in the address form below, third is an offset from
        // the address.
        EXPECT_EQ(m[i].sourceData.third, expected[i].stride);
        EXPECT_EQ(m[i].sourceData.fourth, expected[i].stride);
        EXPECT_EQ(m[i].sourceData.fifth, 0u);
    }
    PushData push;
    const std::array<u32, 4> indices{7, 8, 9, 10};
    std::array<u8, 256> block;
    // 128 bytes of push data and four indices of 4 bytes make 144.
    ASSERT_EQ(BuildNativePushBlock(push, indices, block), 144u);
    u32 second;
    // Copied out with memcpy because the block is a byte array; 132 is the place of the second
    // index.
    std::memcpy(&second, block.data() + 132, 4);
    EXPECT_EQ(second, 8u);
    // The push data is all zero here, so these bytes show that the indices did not run over its
    // tail.
    EXPECT_EQ(block[120] | block[127], 0);
}

TEST(PipelineBindings, AnArrayBindingSendsIndicesThroughAnAddress) {
    // Three descriptors at binding 1 take three slots, so the whole set needs 1 + 3 + 1 = 5.
    const std::vector bindings{Binding(0, Type::eStorageBuffer), Binding(1, Type::eSampledImage, 3),
                               Binding(4, Type::eSampler)};
    const NativeMappings table = BuildNativeMappingTable(bindings, HeapLayout());
    EXPECT_EQ(table.slot_count, 5u);
    // One array is enough to move the whole pipeline to the address form; the single bindings
    // beside it change their source too.
    EXPECT_FALSE(table.inline_indices);
    const std::vector<BindingMapping>& m = table.groups.at(0).mappings;
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].source, DescriptorHeapExt::kSourceIndirectIndex);
    // The push data now holds the address of the indices at this offset, in place of the indices
    // themselves.
    EXPECT_EQ(m[0].sourceData.pushOffset, 128u);
    EXPECT_EQ(m[0].sourceData.third, 0u);   // address offset
    EXPECT_EQ(m[0].sourceData.fourth, 32u); // index stride
    EXPECT_EQ(m[0].sourceData.fifth, 32u);  // array stride
    // An array has a source of its own, and its fourth field carries the image stride where the
    // single form has the index stride.
    EXPECT_EQ(m[1].source, DescriptorHeapExt::kSourceIndirectIndexArray);
    // Byte offset of the binding's first index behind the address: one slot comes before it, so 1
    // * 4.
    EXPECT_EQ(m[1].sourceData.third, 4u);
    EXPECT_EQ(m[1].sourceData.fourth, 64u);
    EXPECT_EQ(m[1].sourceData.fifth, 0u); // no embedded sampler
    EXPECT_EQ(m[2].source, DescriptorHeapExt::kSourceIndirectIndex);
    // The buffer and the three images come first, so the sampler's index is in slot 4, at 4 * 4 =
    // 16 bytes. The slot counts descriptors, and only by chance equals the binding number here.
    EXPECT_EQ(m[2].sourceData.third, 16u);

    PushData push;
    std::array<u8, 256> block;
    // This overload appends the 8-byte address, so the size is 128 + 8 whatever the number of
    // slots.
    ASSERT_EQ(BuildNativePushBlock(push, u64{0x1122334455667788}, block), 136u);
    u64 address;
    std::memcpy(&address, block.data() + 128, 8);
    EXPECT_EQ(address, 0x1122334455667788u);
}

TEST(PipelineBindings, ThirtyThreeSlotsForceTheAddressForm) {
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < 33; ++i) {
        bindings.push_back(Binding(i, Type::eStorageBuffer));
    }
    // 33 indices would need 128 + 33 * 4 = 260 bytes, far below the 1024 offered, so it is the
    // limit of 32 slots that refuses them and not the space.
    EXPECT_FALSE(BuildNativeMappingTable(bindings, HeapLayout(1024)).inline_indices);
    bindings.pop_back();
    EXPECT_TRUE(BuildNativeMappingTable(bindings, HeapLayout(1024)).inline_indices);
    // 32 inline indices need 256 bytes of push data.
    EXPECT_FALSE(BuildNativeMappingTable(bindings, HeapLayout(255)).inline_indices);
}

TEST(PipelineBindings, OneGroupPerStageMask) {
    const vk::ShaderStageFlags both = Stage::eVertex | Stage::eFragment;
    const std::vector bindings{Binding(0, Type::eStorageBuffer, 1, Stage::eFragment),
                               Binding(1, Type::eStorageBuffer, 1, Stage::eVertex),
                               Binding(2, Type::eSampler, 1, Stage::eFragment),
                               Binding(3, Type::eSampler, 1, both)};
    const NativeMappings table = BuildNativeMappingTable(bindings, HeapLayout());
    // Bindings are grouped by their exact stage mask, in the order the masks first appear:
    // fragment, vertex, then both together.
    ASSERT_EQ(table.groups.size(), 3u);
    EXPECT_EQ(table.groups[0].stage_mask, static_cast<u32>(Stage::eFragment));
    // Bindings 0 and 2. Binding 3 is visible to the fragment stage too, but its mask is a
    // different one, so it is in the third group only.
    EXPECT_EQ(table.groups[0].mappings.size(), 2u);
    EXPECT_EQ(table.groups[1].stage_mask, static_cast<u32>(Stage::eVertex));
    EXPECT_EQ(table.groups[2].stage_mask, static_cast<u32>(both));
}

TEST(PipelineBindingsDeath, TypesTheHeapsDoNotCarryAndTooManySlotsStop) {
    // Makes each death test run the test program again for its child process instead of only
    // forking, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector combined{Binding(0, Type::eCombinedImageSampler)};
    // The statement has to end the process with code 23 and print the message to standard error,
    // so the builder stops here and does not return an error.
    EXPECT_EXIT(BuildNativeMappingTable(combined, HeapLayout()), testing::ExitedWithCode(23),
                "Unexpected guest descriptor type CombinedImageSampler");
    // A single binding that is one descriptor too long: the limit counts descriptors, not
    // bindings.
    const std::vector many{Binding(0, Type::eSampledImage, 129)};
    EXPECT_EXIT(BuildNativeMappingTable(many, HeapLayout()), testing::ExitedWithCode(23),
                "Pipeline declares 129 bindings, native limit is 128");
    // Exactly 128 is still accepted, and reaching this check also shows that the builder returns
    // normally at the limit.
    const std::vector limit{Binding(0, Type::eSampledImage, 128)};
    EXPECT_EQ(BuildNativeMappingTable(limit, HeapLayout()).slot_count, 128u);
}

// Past a per-stage limit a layout is invalid; each stage counts on its own,
// and a combined image-sampler counts as an image and as a sampler.
TEST(PipelineBindings, PerStageDescriptorLimits) {
    // Limits not set here are zero. The ones that are set are small, so that each row can pass one
    // of them with a few descriptors.
    vk::PhysicalDeviceLimits limits{};
    limits.maxPerStageDescriptorStorageBuffers = 4;
    limits.maxPerStageDescriptorUniformBuffers = 2;
    limits.maxPerStageDescriptorSampledImages = 3;
    limits.maxPerStageDescriptorStorageImages = 1;
    limits.maxPerStageDescriptorSamplers = 2;
    limits.maxPerStageResources = 8;
    const vk::ShaderStageFlags both = Stage::eVertex | Stage::eFragment;
    struct Case {
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        const char* exceeded;
    };
    // The text names the stage, the kind, the count and the limit, and is empty when the layout
    // fits. Three storage buffers in each of two stages pass a limit of 4, since stages are not
    // added up. Dynamic uniform buffers count as uniform ones, and texel buffers count as images.
    // In the last row each kind is exactly at its limit, but 4 + 2 + 3 = 9 exceeds the 8 resources
    // allowed in total.
    const Case cases[] = {
        {{Binding(0, Type::eStorageBuffer, 4, Stage::eCompute)}, ""},
        {{Binding(0, Type::eStorageBuffer, 5, Stage::eCompute)}, "compute: storage buffers 5 of 4"},
        {{Binding(0, Type::eStorageBuffer, 3, Stage::eVertex),
          Binding(3, Type::eStorageBuffer, 3, Stage::eFragment)},
         ""},
        {{Binding(0, Type::eUniformBuffer, 2, both), Binding(2, Type::eUniformBufferDynamic, 1)},
         "pixel: uniform buffers 3 of 2"},
        {{Binding(0, Type::eCombinedImageSampler, 2), Binding(2, Type::eSampler, 1)},
         "pixel: samplers 3 of 2"},
        {{Binding(0, Type::eSampledImage, 2), Binding(2, Type::eUniformTexelBuffer, 2)},
         "pixel: sampled images 4 of 3"},
        {{Binding(0, Type::eStorageTexelBuffer, 1, both), Binding(1, Type::eStorageImage, 1)},
         "pixel: storage images 2 of 1"},
        {{Binding(0, Type::eStorageBuffer, 4, Stage::eVertex),
          Binding(4, Type::eUniformBuffer, 2, Stage::eVertex),
          Binding(6, Type::eSampledImage, 3, Stage::eVertex)},
         "vertex: resources 9 of 8"},
    };
    for (const Case& c : cases) {
        // Names the failing row by its expected text, which is empty for the rows that fit.
        SCOPED_TRACE(c.exceeded);
        EXPECT_EQ(DescriptorLimitsExceeded(limits, c.bindings), c.exceeded);
    }
}

TEST(PipelineDebugString, PresentStagesInLogicalOrder) {
    const Shader::Info fs{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 0xabc, 0, {}};
    const Shader::Info vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 0x12, 0, {}};
    const Shader::Info cs{Shader::Stage::Compute, Shader::LogicalStage::Compute, 0xA16FA93A, 0, {}};
    // The position in the array is the logical stage: fragment at 0, vertex at 3 and compute at 5.
    // Null entries are skipped, so the names come out in this order without empty places between
    // the commas.
    const std::array<const Shader::Info*, 6> graphics{&fs, nullptr, nullptr, &vs, nullptr, nullptr};
    EXPECT_EQ(PipelineDebugString(graphics), "fs_0x0000000000000abc,vs_0x0000000000000012");
    const std::array<const Shader::Info*, 6> compute{nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, &cs};
    // The hash is padded to 16 digits and printed in lower case, although the literal above is in
    // upper case.
    EXPECT_EQ(PipelineDebugString(compute), "cs_0x00000000a16fa93a");
    EXPECT_EQ(PipelineDebugString(std::array<const Shader::Info*, 6>{}), "");
}

TEST(GraphicsState, DynamicStatesFollowTheDevice) {
    struct Case {
        DynamicStateFacts facts;
        size_t count;
        vk::DynamicState last;
    };
    using D = vk::DynamicState;
    // 18 states are there without any facts. Static vertex bindings add the stride, but dynamic
    // vertex input takes its place when both are set, so the count stays 19. Depth bounds add two,
    // and the last row is 18 + 2 + 1 + 1 = 22.
    const Case cases[] = {
        {{}, 18, D::ePrimitiveRestartEnable},
        {{.static_vertex_bindings = true}, 19, D::eVertexInputBindingStride},
        {{.vertex_input_dynamic = true, .static_vertex_bindings = true}, 19, D::eVertexInputEXT},
        {{.depth_bounds = true}, 20, D::eDepthBounds},
        {{.depth_bounds = true, .color_write_mask = true, .vertex_input_dynamic = true},
         22,
         D::eVertexInputEXT},
    };
    for (const Case& c : cases) {
        const auto states = GraphicsDynamicStates(c.facts);
        // Only the size and the two ends are compared, so a change in the order of the optional
        // states shows through the last one.
        EXPECT_EQ(states.size(), c.count);
        EXPECT_EQ(states.front(), D::eViewportWithCount);
        EXPECT_EQ(states.back(), c.last);
    }
}

TEST(GraphicsState, BlendingFromTheControlWord) {
    using F = vk::BlendFactor;
    // SRC_ALPHA, ONE_MINUS_SRC_ALPHA, ADD, enabled; separate alpha ONE/ZERO.
    const u32 control = 1u << 30 | 4u | 5u << 8 | 1u << 29 | 1u << 16;
    // The mask 0x5 has bits 0 and 2 set, which the write-mask check below expects as red and blue.
    const auto with_alpha = BlendAttachment(control, 0x5, false, true);
    EXPECT_TRUE(with_alpha.blendEnable);
    EXPECT_EQ(with_alpha.srcColorBlendFactor, F::eSrcAlpha);
    EXPECT_EQ(with_alpha.dstColorBlendFactor, F::eOneMinusSrcAlpha);
    // With the separate-alpha bit 29 set, the alpha factors come from their own fields: 1 at bit
    // 16 is ONE, and the destination field left at 0 is ZERO.
    EXPECT_EQ(with_alpha.srcAlphaBlendFactor, F::eOne);
    EXPECT_EQ(with_alpha.dstAlphaBlendFactor, F::eZero);
    EXPECT_EQ(with_alpha.colorWriteMask,
              vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eB);
    // A shader that writes no alpha blends as if source alpha were 1; the
    // alpha factors stay.
    const auto without_alpha = BlendAttachment(control, 0xF, true, false);
    // With source alpha taken as 1, SRC_ALPHA becomes ONE and ONE_MINUS_SRC_ALPHA becomes 1 - 1,
    // which is ZERO.
    EXPECT_EQ(without_alpha.srcColorBlendFactor, F::eOne);
    EXPECT_EQ(without_alpha.dstColorBlendFactor, F::eZero);
    EXPECT_EQ(without_alpha.srcAlphaBlendFactor, F::eOne);
    EXPECT_EQ(without_alpha.colorWriteMask, vk::ColorComponentFlags{0xF});
    // Without the separate-alpha bit the alpha fields follow the colour ones.
    const auto joined = BlendAttachment(1u << 30 | 2u | 3u << 8 | 7u << 16, 0xF, false, true);
    // The 7 in the alpha source field is there to be ignored: bit 29 is clear, so alpha takes the
    // colour fields, 2 for the source and 3 for the destination.
    EXPECT_EQ(joined.srcAlphaBlendFactor, F::eSrcColor);
    EXPECT_EQ(joined.dstAlphaBlendFactor, F::eOneMinusSrcColor);
    // Bit 30 enables blending, and a control word of zero leaves it off.
    EXPECT_FALSE(BlendAttachment(0, 0xF, false, true).blendEnable);
}

} // namespace

} // namespace vk_pipeline_base_test
