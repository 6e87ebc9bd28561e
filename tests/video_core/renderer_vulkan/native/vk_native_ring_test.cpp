// The ring-mode native table on the test device (lavapipe, validation
// layer): a compute shader reads five members from a GPU record ring whose
// positions wrap past 65,535 with the variant's arithmetic (record =
// (table word 0 + draw) & table word 1; offset = record word - table word;
// a fixed slot's range and a held user-data word from the table), and gives
// every member's offsets, ranges and user data as the back placed them.
// A job slot's GPU record ring as GPU mode 1 makes it, read through its
// buffer. Beside them, the layout tables of ring records and segment runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/vk_device.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace vk_native_ring_test {

namespace {

using namespace Vulkan;

// Each workgroup writes 112 words for one member: 16 user-data words, 40 slot offsets, 40 slot
// ranges and 16 vertex binding offsets. A record is 176 words, so the stride here has to equal
// sizeof(NativeMemberRecord). The literal table indices (bases at 2 and 42, held masks at 58 and
// 59, held values at 64 and 80) have to follow the layout of NativeTable. The subtractions are
// unsigned and wrap, so low address words alone give the right offset even when an address and its
// buffer's base lie on two sides of a 4 GiB boundary.
constexpr const char* kRingReadShader = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) readonly buffer Table { uint t[]; };
layout(set = 0, binding = 1) readonly buffer Records { uint r[]; };
layout(set = 0, binding = 2) buffer Out { uint o[]; };
void main() {
    uint draw = gl_WorkGroupID.x;
    uint rec = ((t[0] + draw) & t[1]) * 176u;
    uint at = draw * 112u;
    for (uint d = 0u; d < 16u; ++d) {
        o[at + d] = ((t[58] >> d) & 1u) != 0u ? t[64u + d] : r[rec + d];
    }
    for (uint b = 0u; b < 40u; ++b) {
        bool held = ((t[59u + b / 32u] >> (b % 32u)) & 1u) != 0u;
        o[at + 16u + b] = r[rec + 16u + b] - t[2u + b];
        o[at + 56u + b] = held ? t[80u + b] : r[rec + 56u + b];
    }
    for (uint a = 0u; a < 16u; ++a) {
        o[at + 96u + a] = r[rec + 96u + a] - t[42u + a];
    }
}
)";

constexpr u32 kMembers = 5;
constexpr u32 kOpener = 0x1FFFE; // ring positions 0xfffe, 0xffff, 0, 1, 2
// The base lies 0x1000 below 0x200000000. Slot 1 of member 0 sits at that boundary, so its low
// word is 0 and the base's is 0xFFFFF000, and 0 - 0xFFFFF000 wraps to the offset 0x1000.
constexpr u64 kBufferA = 0x1FFFFF000;
constexpr u64 kBufferB = 0x300000000;
// The vertex binding crosses 2^32 within the run: member 2 is at 0xFFFFFFC0, member 3 at
// 0x100000020. The low words still give 0x20 - 0xFFFFFF00 = 0x120, which is 3 * 0x60.
constexpr u64 kBufferC = 0x0FFFFFF00;
constexpr u32 kFixedSlot = 0;
// Slot 39 is the last of the 40, and its held bit is in the second mask word (39 / 32 = 1), so
// both words of the mask are read for a covered slot.
constexpr u64 kSlots = 1ull << 0 | 1ull << 1 | 1ull << 5 | 1ull << 39;
// Words 2 and 15 come from the table, so every member must show the opener's values there and not
// its own.
constexpr u32 kHeldUd = 1u << 2 | 1u << 15;
constexpr u32 kBinding = 3;

// Member j's placement as the back computes it.
struct RingMember {
    // The test uses this twice, to fill the ring and to work out what the shader should return.
    // The guest and buffer entries are full 64-bit addresses, buffer being the guest address of
    // byte 0 of the buffer that holds the slot; slots left out stay zero in all three arrays.
    std::array<u32, 16> user_data{};
    std::array<u64, 40> guest{};
    std::array<u32, 40> range{};
    std::array<u64, 40> buffer{};
    std::array<u64, 16> binding_guest{};
};

// Builds a member from its index alone, so the writing loop and the checking loop get the same
// values without sharing state. Nearly every value depends on j, so a record read from the wrong
// ring position shows up as a mismatch.
RingMember MemberOf(u32 j) {
    RingMember m;
    for (u32 d = 0; d < 16; ++d) {
        m.user_data[d] = 0x100 * j + d;
    }
    // A fixed slot has one placement for the whole run, since the shader takes its range from the
    // table. An address that varied with j would break the expectation below, which uses the
    // opener's offset for this slot.
    m.guest[0] = kBufferA + 0x40; // the same for every member
    m.range[0] = 0x200;
    m.buffer[0] = kBufferA;
    m.guest[1] = kBufferA + 0x1000 + 0x100 * j; // crosses 2^32 in the low word
    m.range[1] = 0x100;
    m.buffer[1] = kBufferA;
    m.guest[5] = kBufferB + 0x10 * j;
    // The range grows with j, so the check fails if the shader took this slot's range from the
    // table instead of the member's record.
    m.range[5] = 0x10 + j;
    m.buffer[5] = kBufferB;
    m.guest[39] = kBufferB + 0x8000 + 4 * j;
    m.range[39] = 4;
    m.buffer[39] = kBufferB;
    m.binding_guest[kBinding] = kBufferC + 0x60 * j;
    return m;
}

// The device is made on first use and never deleted, so it stays alive until the process ends. A
// failure to make it is left in its error string, which the test turns into a skip.
vk_testing::Device* RingDevice() {
    static vk_testing::Device* const dev = new vk_testing::Device({.validation = true});
    return dev;
}

TEST(NativeRing, AComputeShaderReadsTheMembersAsTheBackPlacedThem) {
    vk_testing::Device* const dev = RingDevice();
    if (!dev->error.empty()) {
        GTEST_SKIP() << dev->error;
    }
    // Drops messages left from earlier use of the shared device, so that the check for an empty
    // string at the end covers this test's own work.
    dev->TakeMessages();
    vk_testing::Work work{*dev};

    // The table from the opener (member 0).
    const RingMember opener = MemberOf(0);
    // The table is built from member 0 alone. What differs between members has to come from the
    // ring, and what the table holds is the same for all five.
    NativeRingTableInput in;
    in.opener_member = kOpener;
    in.slot_mask = kSlots;
    in.fixed_mask = 1ull << kFixedSlot;
    in.ud_mask = kHeldUd;
    in.opener_user_data = opener.user_data;
    for (u32 s = 0; s < 40; ++s) {
        // The offset inside the buffer: slot 0 gives 0x1FFFFF040 - 0x1FFFFF000 = 0x40. For slots
        // outside kSlots both addresses are zero, and so is the result.
        in.opener_offset[s] = static_cast<u32>(opener.guest[s] - opener.buffer[s]);
        in.opener_range[s] = opener.range[s];
        in.opener_guest[s] = opener.guest[s];
        in.buffer_guest[s] = opener.buffer[s];
    }
    // This is the base of the buffer behind the binding, not the opener's stream address. The
    // shader subtracts it from each member's address, which leaves 0x60 * j.
    in.binding_guest[kBinding] = kBufferC;
    in.binding_mask = 1u << kBinding;
    NativeTable table;
    ASSERT_EQ(NativeBuildRingTable(in, table), NativeRingRefusal::None);

    const auto words =
        Vulkan::CompileGlslToSpirv(kRingReadShader, vk::ShaderStageFlagBits::eCompute, {});
    ASSERT_TRUE(words.has_value());
    const std::vector<VkDescriptorSetLayoutBinding> bindings{
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    const auto pipeline = work.MakeComputePipeline(*words, bindings, 0);
    ASSERT_TRUE(pipeline.error.empty()) << pipeline.error;
    // The whole ring is allocated, not just five records, because the positions used lie at both
    // of its ends: 0xFFFE and 0xFFFF, then 0, 1 and 2.
    const VkDeviceSize ring_bytes = VkDeviceSize{65536} * sizeof(NativeMemberRecord);
    const auto table_buffer =
        work.MakeHostBuffer(sizeof(table), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const auto ring = work.MakeHostBuffer(ring_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const auto out = work.MakeHostBuffer(kMembers * 112 * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    ASSERT_TRUE(table_buffer.error.empty() && ring.error.empty() && out.error.empty());
    std::memcpy(table_buffer.mapped, &table, sizeof(table));

    // The records native recording writes, at the members' ring positions.
    auto* records = static_cast<NativeMemberRecord*>(ring.mapped);
    // The mask applied to the position is the one the shader applies through table word 1. Member
    // 2 has index 0x20000 and lands at position 0; without the mask the write would run past the
    // end of the buffer.
    for (u32 j = 0; j < kMembers; ++j) {
        const RingMember m = MemberOf(j);
        NativeRingRecord(m.user_data, kSlots, in.fixed_mask, m.guest, m.range, m.binding_guest,
                         in.binding_mask, records[(kOpener + j) & 0xFFFF]);
    }

    const std::vector<VkDescriptorPoolSize> sizes{{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
    const VkDescriptorSet set = work.MakeDescriptorSet(pipeline.set_layout, sizes);
    ASSERT_NE(set, VK_NULL_HANDLE);
    // The order is that of the shader's bindings, since the loop below uses the array index as the
    // binding number: table, records, output.
    const std::array<VkDescriptorBufferInfo, 3> infos{{{table_buffer.buffer, 0, VK_WHOLE_SIZE},
                                                       {ring.buffer, 0, VK_WHOLE_SIZE},
                                                       {out.buffer, 0, VK_WHOLE_SIZE}}};
    for (u32 b = 0; b < 3; ++b) {
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = b;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &infos[b];
        vkUpdateDescriptorSets(dev->device, 1, &write, 0, nullptr);
    }
    const VkCommandBuffer cmd = work.BeginCommands();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0,
                            nullptr);
    // One workgroup per member: gl_WorkGroupID.x takes the place of the draw index, 0 to 4.
    vkCmdDispatch(cmd, kMembers, 1, 1);
    // Waiting for the submission does not by itself make shader writes visible to the host. This
    // barrier does, and it has to be recorded after the dispatch and before the end of the command
    // buffer.
    VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &to_host, 0, nullptr, 0, nullptr);
    ASSERT_EQ(work.SubmitAndWait(cmd), "");

    const auto* o = static_cast<const u32*>(out.mapped);
    for (u32 j = 0; j < kMembers; ++j) {
        const RingMember m = MemberOf(j);
        const u32* got = o + j * 112;
        for (u32 d = 0; d < 16; ++d) {
            // Shifts bind tighter than &, so this tests bit d of the mask. For member 3, word 2
            // should be the opener's 0x2 and word 4 its own 0x304.
            const u32 want = (kHeldUd >> d & 1) != 0 ? opener.user_data[d] : m.user_data[d];
            EXPECT_EQ(got[d], want) << "member " << j << " user data " << d;
        }
        for (u32 s = 0; s < 40; ++s) {
            // Slots outside the mask have no defined placement here, so their output words are not
            // compared.
            if ((kSlots >> s & 1) == 0) {
                continue;
            }
            // The offset inside the buffer the slot is bound to; a fixed
            // slot keeps the opener's placement.
            const u32 offset =
                s == kFixedSlot ? in.opener_offset[s] : static_cast<u32>(m.guest[s] - m.buffer[s]);
            EXPECT_EQ(got[16 + s], offset) << "member " << j << " slot " << s;
            // For the fixed slot this range came from the table and for the others from the
            // record. One expectation serves both, because slot 0's range is 0x200 for every
            // member.
            EXPECT_EQ(got[56 + s], m.range[s]) << "member " << j << " slot " << s;
        }
        // The binding offsets start at word 96, so binding 3 is word 99. The other bindings are
        // not in binding_mask and are not compared.
        EXPECT_EQ(got[96 + kBinding], 0x60 * j) << "member " << j;
    }
    EXPECT_EQ(dev->TakeMessages(), "");
}

// A job slot's GPU record ring made by the rings' owner (host memory
// imported into a storage buffer): native recording's records and the
// bindless words BindlessRingWrite puts into them are what a compute shader
// reads through the ring's buffer at the wrapped positions, with the
// validation layer silent. Slot 16 has no ring; the allocator answers only
// while an owner is published.
constexpr const char* kRingCopyShader = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) readonly buffer Table { uint t[]; };
layout(set = 0, binding = 1) readonly buffer Records { uint r[]; };
layout(set = 0, binding = 2) buffer Out { uint o[]; };
void main() {
    uint draw = gl_WorkGroupID.x;
    uint rec = ((t[0] + draw) & t[1]) * 176u;
    for (uint w = 0u; w < 176u; ++w) {
        o[draw * 176u + w] = r[rec + w];
    }
}
)";

// Kept apart from RingDevice because importing host memory into a buffer needs this extension
// enabled when the device is made. Where that fails the import test is skipped, and the test above
// can still run.
vk_testing::Device* ImportDevice() {
    static vk_testing::Device* const dev = new vk_testing::Device(
        {.validation = true, .extensions = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME}});
    return dev;
}

TEST(NativeRing, AGpuRecordRingIsReadThroughItsBuffer) {
    vk_testing::Device* const dev = ImportDevice();
    if (!dev->error.empty()) {
        GTEST_SKIP() << dev->error;
    }
    // The three calls have to come in this order: the loader entry point finds the instance
    // functions, and those find the device functions. The dispatcher is global and must be set up
    // before NativeGpuRings uses its vulkan.hpp handles; afterwards it still points at this
    // device.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vkGetInstanceProcAddr);
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Instance{dev->instance});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Device{dev->device});
    dev->TakeMessages();
    vk_testing::Work work{*dev};
    constexpr u32 kJobSlot = 6;
    // The job slot is in the top four bits of the tag, so slot 6 gives 0x60000123. The low bits
    // only need to be some value that leaves the slot number intact.
    constexpr u32 kTag = kJobSlot << 28 | 0x123;
    NativeGpuRings rings{vk::Device{dev->device}, vk::PhysicalDevice{dev->physical}, true};
    EXPECT_EQ(rings.Alloc(16), nullptr);
    u8* const host = rings.Alloc(kJobSlot);
    ASSERT_NE(host, nullptr);
    // Asking again for a slot that has its ring returns the same memory, so addresses handed out
    // before stay good.
    EXPECT_EQ(rings.Alloc(kJobSlot), host);
    EXPECT_TRUE(rings.Handle(kJobSlot));
    // Only the slot that was asked for gets a buffer; its neighbour has none until it is
    // allocated.
    EXPECT_FALSE(rings.Handle(kJobSlot + 1));
    EXPECT_EQ(NativeGpuRingAlloc(kJobSlot), nullptr); // nothing published
    // Publishing sets the global owner and also installs the allocator hook that native recording
    // calls. The owner is a local of this test, so it has to be withdrawn before the test ends, or
    // the hook would reach a destroyed object.
    NativeGpuRings::Publish(&rings);
    EXPECT_EQ(AmdGpu::NativeRec::g_gpu_alloc.load(), &NativeGpuRingAlloc);
    EXPECT_EQ(NativeGpuRingAlloc(kJobSlot), host);
    EXPECT_EQ(NativeGpuRingAlloc(16), nullptr);
    // Withdrawing the owner stops new requests but does not free the rings: the host pointer and
    // the buffer handle are both used further down.
    NativeGpuRings::Publish(nullptr);
    EXPECT_EQ(NativeGpuRingAlloc(kJobSlot), nullptr);
    EXPECT_EQ(AmdGpu::NativeRec::g_gpu_alloc.load(), nullptr);

    // The records, as native recording writes them into the slot's ring,
    // and the run's bindless words.
    u8* const saved = AmdGpu::NativeRec::g_gpu_recs[kJobSlot].exchange(host);
    auto* records = reinterpret_cast<NativeMemberRecord*>(host);
    std::array<u32, 32> bindless{};
    for (u32 w = 0; w < 32; ++w) {
        // Each word carries its own index, so a shifted or swapped word is noticed. All members
        // share the same 32 words.
        bindless[w] = 0xB1000000 + w;
    }
    for (u32 j = 0; j < kMembers; ++j) {
        const RingMember m = MemberOf(j);
        NativeRingRecord(m.user_data, kSlots, 1, m.guest, m.range, m.binding_guest, 1u << kBinding,
                         records[(kOpener + j) & 0xFFFF]);
        // The index is passed unmasked, so the wrap to a ring position happens inside the call.
        // The memcmp at the end shows that it reached the same record as the masked index above.
        BindlessRingWrite(kTag, kOpener + j, bindless);
    }
    AmdGpu::NativeRec::g_gpu_recs[kJobSlot].store(saved);

    const auto words =
        Vulkan::CompileGlslToSpirv(kRingCopyShader, vk::ShaderStageFlagBits::eCompute, {});
    ASSERT_TRUE(words.has_value());
    const std::vector<VkDescriptorSetLayoutBinding> bindings{
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    const auto pipeline = work.MakeComputePipeline(*words, bindings, 0);
    ASSERT_TRUE(pipeline.error.empty()) << pipeline.error;
    // Two words are enough, because the copy shader reads only the ring base and the mask.
    const auto table = work.MakeHostBuffer(8, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const auto out = work.MakeHostBuffer(kMembers * sizeof(NativeMemberRecord),
                                         VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    ASSERT_TRUE(table.error.empty() && out.error.empty());
    // The base is reduced to 0xFFFE here; adding the draw index and masking again gives 0xFFFE,
    // 0xFFFF, 0, 1, 2.
    const std::array<u32, 2> table_words{kOpener & 0xFFFF, 0xFFFF};
    std::memcpy(table.mapped, table_words.data(), sizeof(table_words));
    const std::vector<VkDescriptorPoolSize> sizes{{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3}};
    const VkDescriptorSet set = work.MakeDescriptorSet(pipeline.set_layout, sizes);
    ASSERT_NE(set, VK_NULL_HANDLE);
    const std::array<VkDescriptorBufferInfo, 3> infos{
        {{table.buffer, 0, VK_WHOLE_SIZE},
         {static_cast<VkBuffer>(rings.Handle(kJobSlot)), 0, VK_WHOLE_SIZE},
         {out.buffer, 0, VK_WHOLE_SIZE}}};
    for (u32 b = 0; b < 3; ++b) {
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = b;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &infos[b];
        vkUpdateDescriptorSets(dev->device, 1, &write, 0, nullptr);
    }
    const VkCommandBuffer cmd = work.BeginCommands();
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0,
                            nullptr);
    vkCmdDispatch(cmd, kMembers, 1, 1);
    VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &to_host, 0, nullptr, 0, nullptr);
    ASSERT_EQ(work.SubmitAndWait(cmd), "");

    // The output holds whole records in member order, no longer in ring order, so member j is
    // simply got[j].
    const auto* got = static_cast<const NativeMemberRecord*>(out.mapped);
    for (u32 j = 0; j < kMembers; ++j) {
        const RingMember m = MemberOf(j);
        // The expected record starts zeroed and goes through the same writer, then gets the
        // bindless words. As memcmp covers every byte, words belonging to slots outside kSlots
        // have to agree as well, not just the filled ones.
        NativeMemberRecord want{};
        NativeRingRecord(m.user_data, kSlots, 1, m.guest, m.range, m.binding_guest, 1u << kBinding,
                         want);
        want.bindless_words = bindless;
        EXPECT_EQ(std::memcmp(&got[j], &want, sizeof(want)), 0) << "member " << j;
    }
    EXPECT_EQ(dev->TakeMessages(), "");
}

// The input is reset before each case, so a single bad field causes each refusal. The bits used
// are the first ones out of range: 16 for user data, 40 for slots and 16 for vertex bindings.
TEST(NativeRing, TableRefusals) {
    NativeTable table;
    NativeRingTableInput in;
    in.ud_mask = 1u << 16;
    EXPECT_EQ(NativeBuildRingTable(in, table), NativeRingRefusal::UserDataMask);
    in = {};
    in.slot_mask = 1ull << 40;
    EXPECT_EQ(NativeBuildRingTable(in, table), NativeRingRefusal::Slot);
    in = {};
    // Fixed slots have to be a subset of the covered ones. Bit 0 is in range, yet it is refused
    // with the same reason as a slot number that is too high.
    in.fixed_mask = 1; // fixed but not covered
    EXPECT_EQ(NativeBuildRingTable(in, table), NativeRingRefusal::Slot);
    in = {};
    in.binding_mask = 1u << 16;
    EXPECT_EQ(NativeBuildRingTable(in, table), NativeRingRefusal::Binding);
}

// Page-table mode: a fixed slot's guest address goes to the table's
// override words, bits 32..39 into byte s % 4 of word s / 4. The variant
// takes that address in place of the record's word, so the slot's base word
// is the guest address of the opener's buffer byte 0: the address minus the
// word is the opener's offset again.
TEST(NativeRing, PageTableWordsOfAFixedSlot) {
    NativeRingTableInput in;
    // Slot 6 tests the byte packing away from zero: word 6 / 4 = 1, byte 6 % 4 = 2, so the high
    // address byte is shifted left by 16.
    in.slot_mask = in.fixed_mask = 1ull << 6;
    in.opener_offset[6] = 0x30;
    in.opener_range[6] = 0x80;
    in.opener_guest[6] = 0xAB12345678;
    in.page_table = true;
    in.page_table_address = 0x1111000;
    in.fault_address = 0x2222000;
    NativeTable table;
    ASSERT_EQ(NativeBuildRingTable(in, table), NativeRingRefusal::None);
    // 0x12345678 - 0x30, the low word of the guest address of the buffer's byte 0.
    EXPECT_EQ(table.slot_base[6], 0x12345648u);
    EXPECT_EQ(table.fixed_guest_low[6] - table.slot_base[6], 0x30u);
    EXPECT_EQ(table.fixed_range[6], 0x80u);
    EXPECT_EQ(table.fixed_slots[0], 1u << 6);
    EXPECT_EQ(table.fixed_guest_low[6], 0x12345678u);
    EXPECT_EQ(table.fixed_guest_high[1], 0xABu << 16);
    EXPECT_EQ(table.page_table, 0x1111000u);
    EXPECT_EQ(table.fault_buffer, 0x2222000u);
    EXPECT_EQ(table.ring_mask, 0xFFFFu);
}

// --- segment layout ----------------------------------------------------------------------

TEST(NativeSegLayout, SlotWords) {
    // In ring mode a word is the job slot in bits 24 and up with a 16-bit ring position below. The
    // position has to wrap on its own: 0xFFFE + 2 without a mask would give 0x07010000. The last
    // word is 0xFFFE + 63, which wraps to 0x3D.
    const auto ring = NativeSegSlotWords(true, 7, 0xFFFE);
    EXPECT_EQ(ring[0], 0x0700FFFEu);
    EXPECT_EQ(ring[1], 0x0700FFFFu);
    EXPECT_EQ(ring[2], 0x07000000u); // the position wraps, the job slot stays
    EXPECT_EQ(ring[63], 0x0700003Du);
    // For a run block the words are bit 28 plus the plain index, and neither the job slot nor the
    // opener shows in them.
    const auto block = NativeSegSlotWords(false, 7, 0xFFFE);
    EXPECT_EQ(block[0], 0x10000000u);
    EXPECT_EQ(block[63], 0x1000003Fu);
}

// The parts follow one another: an optional table of 1024 bytes, the block of 0xb510 (46352)
// bytes, 64 slot words (256 bytes) if segments are on, the further tables, then 128 bytes of
// bindless words per member. The first table is the leading one, so three tables add 2 * 1024 =
// 2048 bytes of extras and 64 members add 8192.
TEST(NativeSegLayout, AllocationOffsets) {
    const struct {
        bool table, seg;
        u32 tables, members;
        u64 block, extras, bindless, bytes;
    } cases[] = {
        {false, false, 0, 0, 0, 46352, 46352, 46352},
        {true, false, 1, 0, 1024, 47376, 47376, 47376},
        {true, true, 1, 0, 1024, 47632, 47632, 47632},
        {true, true, 1, 4, 1024, 47632, 47632, 47632 + 512},
        {true, true, 3, 64, 1024, 47632, 47632 + 2048, 47632 + 2048 + 8192},
    };
    for (const auto& c : cases) {
        const NativeRunLayout l = NativeRunLayoutOf(c.table, c.seg, c.tables, c.members);
        EXPECT_EQ(l.block_offset, c.block);
        // The slot words start right after the block even when segments are off; in that case they
        // take no space and the extras begin at the same offset.
        EXPECT_EQ(l.slot_words_offset, c.block + 0xb510);
        EXPECT_EQ(l.extras_offset, c.extras);
        EXPECT_EQ(l.bindless_offset, c.bindless);
        EXPECT_EQ(l.bytes, c.bytes);
    }
}

// The copy for a segment that starts at member 9 points 9 words further into the slot words, 9 * 4
// = 36 bytes, and the slot base stays as it was.
TEST(NativeSegLayout, TableCopyAdvancesTheSlotWordsAddress) {
    NativeTable table{};
    table.seg_slots_address = 0x10000;
    table.slot_base[3] = 77;
    const NativeTable copy = NativeSegTableCopy(table, 9);
    EXPECT_EQ(copy.seg_slots_address, 0x10000u + 36);
    EXPECT_EQ(copy.slot_base[3], 77u);
}

TEST(NativeSegLayout, MembersMustLieInRingsWithinTheWindow) {
    std::array<u64, 16> address{};
    std::array<u64, 16> next{};
    address[2] = 0x1000;
    address[3] = 0x2000;
    // The low 24 bits are 5, so index 0xFFFFFE is 7 members behind and index 3 is 2 behind.
    // Comparing the full values instead would put both far outside the window.
    next[2] = 0x1000005; // 24-bit member indices wrap
    next[3] = 5000;
    // A word is the job slot above bit 24 and a 24-bit member index below. Slot 4 fails because
    // its ring address is zero. For slot 3, whose next index is 5000, index 904 is 4096 behind and
    // still allowed, while 903 is 4097 behind.
    const struct {
        const char* name;
        std::vector<u32> words;
        bool ok;
    } cases[] = {
        {"ring members", {2u << 24 | 0xFFFFFE, 2u << 24 | 3, 3u << 24 | 4000}, true},
        {"run block member", {kNativeSegRunBlockBit | 1}, false},
        {"slot without a ring address", {4u << 24 | 1}, false},
        {"behind the window", {3u << 24 | 903}, false},
        {"at the window's edge", {3u << 24 | 904}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeSegMembersInRings(c.words, address, next, 4096), c.ok) << c.name;
    }
    // The limit is inclusive: 5000 - 904 = 4096 passes. An opener ahead of the count wraps to a
    // huge distance, 5000 - 5001 = 0xFFFFFFFF, so the same comparison refuses it.
    EXPECT_TRUE(NativeWithinLifetime(5000, 904, 4096));
    EXPECT_FALSE(NativeWithinLifetime(5000, 903, 4096));
    EXPECT_FALSE(NativeWithinLifetime(5000, 5001, 4096)); // not recorded yet
    EXPECT_EQ(NativeLifetimeWindow(), 4096u);
}

// The slot's next member index is a 32-bit count that wraps; an opener just
// below the wrap stays within the window once the count has wrapped.
TEST(NativeRingLifetime, TheWindowHoldsAcrossTheMemberIndexWrap) {
    constexpr u32 kWindow = 4096;
    // The distance has to be taken in 32 bits although job_next is 64 bits wide: next 0 and opener
    // 0xFFFFFFFF are 1 apart. Opener 0xFFFFFFFF - 2047 lies 2048 below the wrap, so next 2048
    // gives exactly 4096 and next 2049 gives 4097. A distance of 0 counts as within.
    const struct {
        const char* name;
        u64 job_next;
        u32 opener;
        bool within;
    } cases[] = {
        {"just below 2^32, one behind", 0xFFFFFFFFu, 0xFFFFFFFEu, true},
        {"next index at the wrap", 0, 0xFFFFFFFFu, true},
        {"next index just past the wrap", 2, 0xFFFFFFFEu, true},
        {"opener at the wrap, next past it", 5, 0, true},
        {"exactly the window across the wrap", 2048, 0xFFFFFFFFu - 2047, true},
        {"one past the window across the wrap", 2049, 0xFFFFFFFFu - 2047, false},
        {"exactly the window", 5000, 5000 - kWindow, true},
        {"one past the window", 5000, 5000 - kWindow - 1, false},
        {"the opener itself is next", 7, 7, true},
        {"opener not recorded yet", 0xFFFFFFFEu, 0xFFFFFFFFu, false},
        {"opener past the wrap, next below it", 0xFFFFFFFFu, 3, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeWithinLifetime(c.job_next, c.opener, kWindow), c.within) << c.name;
    }
}

TEST(NativeSegLayout, IndexBaseAndCommands) {
    u32 base = 0;
    // The base is a count of indices, not bytes: (0x1040 - 0x1000) / 4 = 16.
    EXPECT_TRUE(NativeSegIndexBase(0x1040, 0x1000, 4, base));
    EXPECT_EQ(base, 16u);
    EXPECT_FALSE(NativeSegIndexBase(0x1042, 0x1000, 4, base)); // not a whole index
    EXPECT_FALSE(NativeSegIndexBase(0xFFC, 0x1000, 4, base));  // below the buffer
    // An index size of zero is refused, as there is nothing to divide by.
    EXPECT_FALSE(NativeSegIndexBase(0x1040, 0x1000, 0, base));
    // 2^33 bytes of 2-byte indices are 2^32 indices, one more than a 32-bit first index can hold.
    EXPECT_FALSE(NativeSegIndexBase(0x1000 + (u64{1} << 33), 0x1000, 2, base));

    // The base 16 is added to each first index, so 0 becomes 16 and 30 becomes 46. The first
    // instances 7 and 1 come out as 0, while the vertex offset and the instance count pass
    // through.
    const std::array<NativeDrawCommand, 2> segment{{{3, 1, 0, 5, 7}, {6, 2, 30, -2, 1}}};
    std::array<NativeDrawCommand, 64> out{};
    ASSERT_TRUE(NativeSegCommands(segment, 16, out));
    EXPECT_EQ(out[0].first_index, 16u);
    EXPECT_EQ(out[0].first_instance, 0u);
    EXPECT_EQ(out[0].vertex_offset, 5);
    EXPECT_EQ(out[1].first_index, 46u);
    EXPECT_EQ(out[1].instance_count, 2u);
    EXPECT_EQ(out[1].first_instance, 0u);
    // 0xFFFFFFF0 + 16 is exactly 2^32, so the sum no longer fits and the whole segment is refused.
    const std::array<NativeDrawCommand, 1> far{{{3, 1, 0xFFFFFFF0u, 0, 0}}};
    EXPECT_FALSE(NativeSegCommands(far, 16, out));
    // Two commands do not fit an output of one, which is refused as well.
    EXPECT_FALSE(NativeSegCommands(segment, 0, std::span<NativeDrawCommand>(out.data(), 1)));
}

// The member stops of a ring run over a hand-filled ring of job slot 10:
// a run of five draws whose stream 0 moves by one 16-byte vertex per member.
TEST(NativeRingMembers, EachStopAndThePlacedMembers) {
    namespace NR = AmdGpu::NativeRec;
    static std::vector<NR::RingEntry> ring(NR::kRingRecords);
    // The run lies across the end of the ring: positions 65534, 65535, 0, 1, 2.
    constexpr u32 kHead = 65534;
    // Makes the entry of one draw so that it fits the run; each case then spoils a single entry.
    const auto entry = [](u32 position) {
        NR::DrawRecord e{};
        // The stamp is the member index plus one and keeps growing when the ring position wraps:
        // the draw at position 0 has index 65536 and stamp 65537. That is how an entry is told
        // from one of another lap.
        e.stamp = kHead + position + 1;
        e.position = position;
        e.head = kHead;
        e.packet = 0x9000 + position;
        e.index_addr = 0x50000 + 0x20 * position;
        e.index_count = 3;
        // A recorded count of zero is placed as one instance, as the check on out[1] shows.
        e.instance_count = 0;
        e.exit_state = NR::kExitDone;
        e.union_number = 17;
        e.inherited_vs = 0xff;
        e.item_word = 8;
        e.item_hash = {1, 2};
        e.vb_count = 1;
        e.vb_addr[0] = 0x80000 + 16 * position;
        // The first value is the draw's vertex offset and the second its instance offset, which
        // must stay 0 for the draw to be placed.
        e.ud_values = {2, 0};
        return e;
    };
    NativeRingMembersInput in;
    in.head = kHead;
    // Counts the members after the opener, so 4 for a run of five draws.
    in.count = 4;
    in.index_size = 2;
    in.index_begin = 0x50000;
    in.stream_count = 1;
    in.stream_address[0] = 0x80000;
    in.stream_stride[0] = 16;
    // The change hits the third member after the opener, so a refusal leaves two placed. In the
    // last case the stream address is 48 bytes below the opener's, three 16-byte vertices back,
    // and with the offset value 2 that makes 2 - 3 = -1, which is refused.
    const struct {
        const char* name;
        void (*plant)(NR::DrawRecord&, NativeRingMembersInput&);
        u32 placed;
        u32 stop;
    } cases[] = {
        {"whole run", [](NR::DrawRecord&, NativeRingMembersInput&) {}, 4, kNativeRingStopNone},
        {"not done", [](NR::DrawRecord& e, NativeRingMembersInput&) { e.exit_state = 0; }, 2,
         kNativeRingStopEntry},
        {"other union", [](NR::DrawRecord& e, NativeRingMembersInput&) { e.union_number = 18; }, 2,
         kNativeRingStopEntry},
        {"instance offset", [](NR::DrawRecord& e, NativeRingMembersInput&) { e.ud_values[1] = 1; },
         2, kNativeRingStopEntry},
        {"stage mask", [](NR::DrawRecord& e, NativeRingMembersInput&) { e.inherited_vs = 0x7f; }, 2,
         kNativeRingStopMasks},
        {"fixed slots", [](NR::DrawRecord& e, NativeRingMembersInput&) { e.exec_buffers = 1; }, 2,
         kNativeRingStopMasks},
        {"image hashes",
         [](NR::DrawRecord& e, NativeRingMembersInput& i) {
             // The hash differs from the opener's, which matters only in a colour run. The next
             // case makes the same change without the colour flag, and all four members are
             // placed.
             e.item_hash[1] = 3;
             i.colour = true;
         },
         2, kNativeRingStopImages},
        {"image hashes of a plain run",
         [](NR::DrawRecord& e, NativeRingMembersInput&) { e.item_hash[1] = 3; }, 4,
         kNativeRingStopNone},
        {"index below the union",
         [](NR::DrawRecord& e, NativeRingMembersInput&) { e.index_addr = 0x4FFFE; }, 2,
         kNativeRingStopIndex},
        {"partial index", [](NR::DrawRecord& e, NativeRingMembersInput&) { e.index_addr += 1; }, 2,
         kNativeRingStopIndex},
        {"partial vertex", [](NR::DrawRecord& e, NativeRingMembersInput&) { e.vb_addr[0] += 4; }, 2,
         kNativeRingStopVertex},
        {"stream gone", [](NR::DrawRecord& e, NativeRingMembersInput&) { e.vb_addr[0] = 0; }, 2,
         kNativeRingStopVertex},
        {"negative vertex offset",
         [](NR::DrawRecord& e, NativeRingMembersInput&) { e.vb_addr[0] = 0x80000 - 48; }, 2,
         kNativeRingStopVertex},
    };
    for (const auto& c : cases) {
        NativeRingMembersInput input = in;
        NR::DrawRecord opener = entry(0);
        for (u32 p = 0; p < 5; ++p) {
            NR::DrawRecord e = entry(p);
            if (p == 3) {
                c.plant(e, input);
            }
            // Every case publishes all five entries anew, which overwrites the one the case before
            // it had changed.
            NR::PublishRecord(ring[(kHead + p) % NR::kRingRecords], e);
        }
        // The opener is not in the output, so out[0] is the first member after it and out[1] is
        // the draw at ring position 0.
        std::array<NativeRingMember, 63> out{};
        u32 stop = 0;
        EXPECT_EQ(NativeRingMembers(ring.data(), opener, input, out, stop), c.placed) << c.name;
        EXPECT_EQ(stop, c.stop) << c.name;
        if (c.stop == kNativeRingStopNone) {
            // Member 2 (ring position 0): two vertices on, vertex offset
            // value 2, index 0x40 bytes on.
            EXPECT_EQ(out[1].draw.first_index, 0x20u) << c.name;
            // The offset value 2 plus two vertices of stream movement, 32 / 16, gives 4. The first
            // index is 0x40 bytes / 2 = 0x20.
            EXPECT_EQ(out[1].draw.vertex_offset, 4) << c.name;
            EXPECT_EQ(out[1].draw.instance_count, 1u) << c.name;
            EXPECT_EQ(out[1].key, 0x9002u) << c.name;
        }
    }
    NativeRingMembersInput far = in;
    // With this added, the vertex offset of the very first member goes beyond a signed 32-bit
    // value, so nothing is placed. The ring still holds the last case's entries, whose change only
    // touches a later member.
    far.vgt_indx_offset = 0x7FFFFFFF;
    std::array<NativeRingMember, 63> out{};
    u32 stop = 0;
    EXPECT_EQ(NativeRingMembers(ring.data(), entry(0), far, out, stop), 0u);
    EXPECT_EQ(stop, u32{kNativeRingStopVertex});
    EXPECT_EQ(NativeRingMembers(nullptr, entry(0), in, out, stop), 0u);
    EXPECT_EQ(stop, u32{kNativeRingStopEntry});
}

// The ring-join check against an entry of job slot 9's front ring.
TEST(NativeRingJoin, EachRefusalAndAFittingDraw) {
    namespace NR = AmdGpu::NativeRec;
    static std::vector<NR::RingEntry> ring(NR::kRingRecords);
    constexpr u32 kSlot = 9;
    constexpr u32 kTag = kSlot << 28 | 1;
    // The check finds the entry through this global array by the slot number in the tag's top four
    // bits. The pointer is cleared again near the end, which also provides the last case.
    NR::g_rings[kSlot] = ring.data();
    NR::DrawRecord entry{};
    // Member index 100 plus one, matching ring[100] below.
    entry.stamp = 101;
    entry.tag = kTag;
    entry.packet = 0xABC0;
    entry.exit_state = NR::kExitDone;
    entry.inherited_vs = 0b0101; // the registers left to the execution
    entry.inherited_ps = 0b1;
    entry.vs_seen = 0b1010; // those the draw set itself are not compared
    entry.inherited_push = 0b10;
    entry.exec_buffers = 0b100;
    NR::PublishRecord(ring[100], entry);

    NativeRingJoinRun run;
    run.ring_tag = kTag;
    // The next draw to join is the opener plus the draws already written, 98 + 2 = 100, which is
    // the index of the published entry.
    run.ring_opener = 98;
    run.draws_written = 2;
    run.ring_ud_mask = 0b10;
    run.ring_fixed_slots = 0b100;
    // Both stages share one word: the vertex registers left to the execution in the low 16 bits,
    // the pixel registers from bit 16 up. They have to equal inherited_vs and inherited_ps of the
    // entry.
    run.ring_ud_masks = 0b0101 | 0b1 << 16;
    run.ud_vs = {7, 99, 9};
    run.ud_ps = {11};
    // Register 1 differs from the run's 99, but the mask 0b0101 selects only registers 0 and 2, so
    // the draw still fits.
    std::array<u32, 16> vs{7, 1234, 9}; // register 1 is not read
    std::array<u32, 16> ps{11};
    using R = NativeRingJoinRefusal;
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag, 100, 0xABC0, vs, ps), R::None);
    EXPECT_EQ(NativeRingJoinCheck(run, 0, kTag, 100, 0xABC0, vs, ps), R::NotNext);
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag + 1, 100, 0xABC0, vs, ps), R::NotNext);
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag, 101, 0xABC0, vs, ps), R::NotNext);
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag, 100, 0xABC4, vs, ps), R::Entry);
    // Index 65636 shares position 100 with the entry and passes the test for the next draw, but
    // its stamp would have to be 65637 and the entry holds 101.
    run.ring_opener = 98 + NR::kRingRecords; // the same position a lap later
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag, 100 + NR::kRingRecords, 0xABC0, vs, ps), R::Entry);
    run.ring_opener = 98;
    // The run holds one slot more as fixed than the entry's exec_buffers names. The masks must be
    // equal, so the table does not serve this draw.
    run.ring_fixed_slots = 0b110;
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag, 100, 0xABC0, vs, ps), R::Masks);
    run.ring_fixed_slots = 0b100;
    ps[0] = 12;
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag, 100, 0xABC0, vs, ps), R::Regs);
    // The pixel register is put back first, so the next refusal comes from vertex register 2
    // alone.
    ps[0] = 11;
    vs[2] = 10;
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag, 100, 0xABC0, vs, ps), R::Regs);
    NR::g_rings[kSlot] = nullptr;
    EXPECT_EQ(NativeRingJoinCheck(run, 1, kTag, 100, 0xABC0, vs, ps), R::Entry);
}

} // namespace

} // namespace vk_native_ring_test
