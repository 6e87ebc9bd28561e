// The GPU-visible formats of the GPU-direct draw path against their byte
// offsets (the run block, the member record, the 1024-byte native table the
// variant shaders read), the image key's 512-word limit, the span-cache
// placement of a joining draw and the page-table words of a record.
#include <gtest/gtest.h>

#include <cstddef>

#include "shader_recompiler/ir/info.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"

namespace {

using namespace Vulkan;

TEST(NativeRunLayout, RunBlock) {
    EXPECT_EQ(NativeRunBlock::kDraws, 0xb000u);
    EXPECT_EQ(NativeRunBlock::kCount, 0xb500u);
    EXPECT_EQ(NativeRunBlock::kBytes, 46352u);
    EXPECT_EQ(sizeof(NativeDrawCommand), 20u);
}

TEST(NativeRunLayout, MemberRecord) {
    EXPECT_EQ(sizeof(NativeMemberRecord), 704u);
    EXPECT_EQ(offsetof(NativeMemberRecord, slot_offset), 0x040u);
    EXPECT_EQ(offsetof(NativeMemberRecord, slot_range), 0x0e0u);
    EXPECT_EQ(offsetof(NativeMemberRecord, vbuf_offset), 0x180u);
    EXPECT_EQ(offsetof(NativeMemberRecord, vbuf_bound), 0x1c0u);
    EXPECT_EQ(offsetof(NativeMemberRecord, bindless_words), 0x200u);
    EXPECT_EQ(offsetof(NativeMemberRecord, guest_high), 0x280u);
}

// The table's byte offsets, and the word numbers the shaders read them at.
TEST(NativeRunLayout, NativeTable) {
    namespace T = Shader::Native::Table;
    EXPECT_EQ(sizeof(NativeTable), 1024u);
    const struct {
        size_t offset;
        size_t bytes;
        u32 shader_word;
    } rows[] = {
        {offsetof(NativeTable, ring_base), 0, T::RingBase},
        {offsetof(NativeTable, ring_mask), 4, T::RingMask},
        {offsetof(NativeTable, slot_base), 8, T::BufferWindowBase},
        {offsetof(NativeTable, vbuf_base), 42 * 4, T::AttributeWindowBase},
        {offsetof(NativeTable, ud_mask), 0xe8, T::UserDataOverrideMask},
        {offsetof(NativeTable, fixed_slots), 0xec, T::BufferOverrideMask},
        {offsetof(NativeTable, fixed_ud), 0x100, T::UserDataOverride},
        {offsetof(NativeTable, fixed_range), 0x140, T::BufferSizeOverride},
        {offsetof(NativeTable, fixed_guest_low), 0x1e0, T::GuestLowOverride},
        {offsetof(NativeTable, fixed_guest_high), 0x280, T::GuestHighOverride},
        {offsetof(NativeTable, page_table), 0x2a8, T::PageTableAddress},
        {offsetof(NativeTable, ring_address), 0x2c0, T::RecordBlockAddress},
        {offsetof(NativeTable, records_address), 0x340, T::RecordBlockAddress + 32},
        {offsetof(NativeTable, seg_slots_address), 0x348, T::SegmentEntryAddress},
        {offsetof(NativeTable, fault_buffer), 0x350, T::FaultBufferAddress},
        {offsetof(NativeTable, bindless_address), 0x358, T::SegmentSlotAddress},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.offset, row.bytes);
        EXPECT_EQ(row.offset, size_t{row.shader_word} * 4) << row.bytes;
    }
    EXPECT_LE(T::NumWords * 4, sizeof(NativeTable));
}

Shader::Info StageWithImages(u32 images, u32 samplers) {
    Shader::Info info{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 1, 0, {}};
    info.flattened_ud_buf.assign(16, 0);
    for (u32 i = 0; i < images; ++i) {
        Shader::ImageResource image{};
        image.sharp_idx = 0;
        info.images.push_back(image);
    }
    for (u32 i = 0; i < samplers; ++i) {
        Shader::SamplerResource sampler{};
        sampler.is_inline = 1;
        sampler.inline_sampler = {i, 1, 2, 3};
        info.samplers.push_back(sampler);
    }
    return info;
}

TEST(NativeImageKey, FiveHundredTwelveWordsAtMost) {
    std::array<u32, kNativeImageKeyWords> key{};
    u32 count = 0;
    // 64 images of 8 words: exactly 512.
    const Shader::Info full = StageWithImages(64, 0);
    EXPECT_TRUE(NativeImageKey({&full, nullptr, nullptr, nullptr, nullptr, nullptr}, key, count));
    EXPECT_EQ(count, 512u);
    // One sampler more does not fit.
    const Shader::Info sampler = StageWithImages(0, 1);
    EXPECT_FALSE(NativeImageKey({&full, nullptr, nullptr, &sampler, nullptr, nullptr}, key, count));
    // Samplers carry their four words.
    const Shader::Info two = StageWithImages(0, 2);
    EXPECT_TRUE(NativeImageKey({nullptr, nullptr, nullptr, &two, nullptr, nullptr}, key, count));
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(key[4], 1u);
    EXPECT_EQ(key[5], 1u);
}

TEST(NativeRunVi, PlacesStreamsAndIndicesFromTheSpans) {
    NativeRun run{};
    run.stream_spans[0] = {0x10000, 0x20000, 0xf000, 7};
    run.index_span = {0x40000, 0x40100, 0x40000, 9};
    AmdGpu::CpSplit::VertexInputsDerived inputs{};
    inputs.attribute_count = 2;
    inputs.attributes[0].address = 0x10100;
    inputs.attributes[0].size = 0x100;
    inputs.attributes[0].stride = 16;
    inputs.attributes[0].range_index = 0;
    inputs.attributes[1].range_index = AmdGpu::CpSplit::VertexInputsDerived::kNoRange;
    NativeJoinVi vi{};
    ASSERT_TRUE(NativeRunVi(run, inputs, 0x40001, 1, 4, 8, vi));
    EXPECT_EQ(vi.stream_count, 2u);
    EXPECT_EQ(vi.stream_buffer[0], 7u);
    EXPECT_EQ(vi.stream_offset[0], 0x1100u);
    EXPECT_EQ(vi.stream_stride[0], 16u);
    EXPECT_EQ(vi.stream_buffer[1], 0u); // no range: no buffer
    EXPECT_EQ(vi.index_size, 4u);
    EXPECT_EQ(vi.index_offset, 16u);
    EXPECT_EQ(vi.index_buffer, 9u);
    // Past the index span, or a stream outside its span: a miss.
    EXPECT_FALSE(NativeRunVi(run, inputs, 0x40000, 1, 60, 8, vi));
    inputs.attributes[0].address = 0x1ff80;
    EXPECT_FALSE(NativeRunVi(run, inputs, 0x40000, 1, 0, 8, vi));
}

TEST(NativePtRecord, GuestAddressWordsAndHighBytes) {
    NativeRun run{};
    run.slot_mask = (1u << 0) | (1u << 5);
    NativeMemberRecord record{};
    std::array<u64, 40> bases{};
    bases[0] = 0xab'1234'5678ULL;
    bases[5] = 0xcd'0000'1000ULL;
    NativePtRecord(run, record, bases);
    EXPECT_EQ(record.slot_offset[0], 0x12345678u);
    EXPECT_EQ(record.slot_offset[5], 0x1000u);
    EXPECT_EQ(record.guest_high[0], 0xabu);
    EXPECT_EQ(record.guest_high[1], 0xcdu << 8);
}

// A run block's table in page-table mode: a member's guest address (its
// record word) minus the slot's base word is its offset in the opener's
// buffer, including an address whose low 32 bits wrapped past the base's;
// slots the run does not cover keep 0.
TEST(NativePtTable, MembersGuestAddressesLessTheWordsAreTheirOffsets) {
    NativeRun run{};
    run.slot_mask = (u64{1} << 1) | (u64{1} << 39);
    std::array<u64, 40> opener{};
    std::array<u32, 40> offsets{};
    opener[1] = 0x12'0000'1040ULL; // 0x40 into a buffer at 0x12'0000'1000
    offsets[1] = 0x40;
    opener[39] = 0x07'ffff'ff00ULL; // 0x300 into a buffer at 0x07'ffff'fc00
    offsets[39] = 0x300;
    NativeTable table{};
    NativePtTable(run, opener, offsets, 0xAAAA'0000, 0xBBBB'0000, table);
    EXPECT_EQ(table.slot_base[1], 0x00001000u);
    EXPECT_EQ(table.slot_base[39], 0xfffffc00u);
    EXPECT_EQ(table.slot_base[0], 0u);
    EXPECT_EQ(table.page_table, 0xAAAA'0000u);
    EXPECT_EQ(table.fault_buffer, 0xBBBB'0000u);
    struct Member {
        u32 slot;
        u64 guest;
        u32 offset;
    };
    for (const Member& m :
         {Member{1, 0x12'0000'1040ULL, 0x40}, Member{1, 0x12'0000'9000ULL, 0x8000},
          Member{39, 0x08'0000'0100ULL, 0x500}}) {
        NativeMemberRecord record{};
        std::array<u64, 40> guest{};
        guest[m.slot] = m.guest;
        NativePtRecord(run, record, guest);
        EXPECT_EQ(record.slot_offset[m.slot] - table.slot_base[m.slot], m.offset) << m.guest;
    }
}

// A colour run's vertex binding words in page-table mode: a record's word
// is the guest address of the binding's stream (its offset in the run's
// vertex buffer from the buffer's guest address), bits 32-39 in the bytes
// after the slots'; the table's word for the binding is the buffer's guest
// address, so that the variant's subtraction gives back the offset, also
// across a 4 GiB boundary of the low words. Unbound bindings and plain runs
// keep their words.
TEST(NativePtRecord, ColourBindingWordsAreGuestAddressesTheTableTakesBackToOffsets) {
    NativeRun run{};
    run.colour = true;
    run.vbuf_mask = (1u << 0) | (1u << 5) | (1u << 15);
    run.vbuf_guest = 0x3a'ffff'f000ULL;
    NativeMemberRecord record{};
    record.vbuf_offset[0] = 0x40;
    record.vbuf_offset[5] = 0x2000; // past the low words' wrap
    record.vbuf_offset[15] = 0x0;
    record.vbuf_offset[7] = 0x1234; // unbound
    const std::array<u32, 16> offsets = record.vbuf_offset;
    NativePtRecord(run, record, {});
    EXPECT_EQ(record.vbuf_offset[0], 0xfffff040u);
    EXPECT_EQ(record.vbuf_offset[5], 0x00001000u);
    EXPECT_EQ(record.vbuf_offset[15], 0xfffff000u);
    EXPECT_EQ(record.vbuf_offset[7], 0x1234u);
    // Record word 170 + b / 4, byte b % 4: bits 32-39 of the address.
    const u32* words = reinterpret_cast<const u32*>(&record);
    const u32 high = Shader::Native::Record::AttributeGuestHigh;
    EXPECT_EQ(words[high + 0] & 0xff, 0x3au);
    EXPECT_EQ(words[high + 1] >> 8 & 0xff, 0x3bu);
    EXPECT_EQ(words[high + 3] >> 24, 0x3au);
    for (u32 w = 0; w < 10; ++w) {
        EXPECT_EQ(record.guest_high[w], 0u) << w; // no slot covered
    }
    NativeTable table{};
    NativePtTable(run, {}, {}, 0, 0, table);
    for (u32 b = 0; b < 16; ++b) {
        const bool bound = (run.vbuf_mask >> b & 1) != 0;
        EXPECT_EQ(table.vbuf_base[b], bound ? 0xfffff000u : 0u) << b;
        if (bound) {
            EXPECT_EQ(record.vbuf_offset[b] - table.vbuf_base[b], offsets[b]) << b;
        }
    }
    // A plain run's words are not vertex binding words.
    NativeRun plain = run;
    plain.colour = false;
    NativeMemberRecord untouched{};
    untouched.vbuf_offset[0] = 0x40;
    NativePtRecord(plain, untouched, {});
    EXPECT_EQ(untouched.vbuf_offset[0], 0x40u);
    NativeTable plain_table{};
    NativePtTable(plain, {}, {}, 0, 0, plain_table);
    EXPECT_EQ(plain_table.vbuf_base[0], 0u);
}

// A plain run with two streams of stride 16 and 8 in buffers 7 and 9 and a
// third, per-instance stream of stride 32 in buffer 7.
struct PlainStreams {
    NativeRun run{};
    AmdGpu::CpSplit::VertexInputsDerived inputs{};
    PlainStreams() {
        run.stream_count = 3;
        run.stream_buffer = {7, 9, 7};
        run.stream_offset = {0x100, 0x40, 0x1000};
        run.stream_stride = {16, 8, 32};
        inputs.attribute_count = 3;
        inputs.attributes[2].per_instance = 1;
    }
    NativeJoinVi Member() const {
        NativeJoinVi vi{};
        vi.stream_count = run.stream_count;
        vi.stream_buffer = run.stream_buffer;
        vi.stream_offset = run.stream_offset;
        vi.stream_stride = run.stream_stride;
        return vi;
    }
};

// The join's vertex shift: streams that advance together by whole vertices
// join with that shift (forwards or back); a per-instance stream that moves,
// streams that move by different numbers of vertices or by part of one,
// another buffer or stride do not.
TEST(NativeVertexShift, AcceptsACommonWholeVertexAdvanceOnly) {
    const struct {
        const char* name;
        void (*change)(NativeJoinVi&);
        bool joins;
        s64 shift;
    } rows[] = {
        {"the opener's streams", [](NativeJoinVi&) {}, true, 0},
        {"both four vertices on",
         [](NativeJoinVi& vi) {
             vi.stream_offset[0] += 4 * 16;
             vi.stream_offset[1] += 4 * 8;
         },
         true, 4},
        {"both two vertices back",
         [](NativeJoinVi& vi) {
             vi.stream_offset[0] -= 2 * 16;
             vi.stream_offset[1] -= 2 * 8;
         },
         true, -2},
        {"different numbers of vertices",
         [](NativeJoinVi& vi) {
             vi.stream_offset[0] += 4 * 16;
             vi.stream_offset[1] += 3 * 8;
         },
         false, 0},
        {"part of a vertex", [](NativeJoinVi& vi) { vi.stream_offset[0] += 8; }, false, 0},
        {"the per-instance stream moves",
         [](NativeJoinVi& vi) {
             vi.stream_offset[0] += 16;
             vi.stream_offset[1] += 8;
             vi.stream_offset[2] += 32;
         },
         false, 0},
        {"another buffer", [](NativeJoinVi& vi) { vi.stream_buffer[1] = 8; }, false, 0},
        {"another stride", [](NativeJoinVi& vi) { vi.stream_stride[0] = 32; }, false, 0},
        {"a stream without a buffer where the run has one",
         [](NativeJoinVi& vi) {
             vi.stream_buffer[1] = 0;
             vi.stream_offset[1] = 0;
         },
         false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PlainStreams p;
        NativeJoinVi vi = p.Member();
        row.change(vi);
        s64 shift = 99;
        EXPECT_EQ(NativeVertexShift(p.run, vi, p.inputs, shift), row.joins);
        if (row.joins) {
            EXPECT_EQ(shift, row.shift);
        }
    }
}

// A stride-0 stream must stay where it is; streams without a buffer on both
// sides are left out; with no strided stream the shift is 0.
TEST(NativeVertexShift, StrideZeroAndEmptyStreams) {
    PlainStreams p;
    p.run.stream_stride[1] = 0;
    NativeJoinVi vi = p.Member();
    vi.stream_offset[0] += 3 * 16;
    s64 shift = 0;
    EXPECT_TRUE(NativeVertexShift(p.run, vi, p.inputs, shift));
    EXPECT_EQ(shift, 3);
    vi.stream_offset[1] += 4;
    EXPECT_FALSE(NativeVertexShift(p.run, vi, p.inputs, shift));

    PlainStreams none;
    none.run.stream_buffer = {0, 0, 7};
    none.run.stream_offset = {0, 0, 0x1000};
    vi = none.Member();
    EXPECT_TRUE(NativeVertexShift(none.run, vi, none.inputs, shift));
    EXPECT_EQ(shift, 0);
}

// The opener's streams are rebased when every strided per-vertex stream
// sits at the same whole number of vertices: their offsets keep the
// remainders, the quotient is the run's base vertex; a per-instance or
// stride-0 stream keeps its offset. Other quotients change nothing.
TEST(NativeRebaseStreams, ACommonQuotientBecomesTheBaseVertex) {
    const struct {
        const char* name;
        std::array<u64, 3> offsets;
        std::array<u32, 3> strides;
        bool rebased;
        u32 base_vertex;
        std::array<u64, 3> after;
    } rows[] = {
        {"one quotient", {5 * 16 + 4, 5 * 8 + 2, 0x1000}, {16, 8, 32}, true, 5, {4, 2, 0x1000}},
        {"quotient 0", {4, 2, 0x1000}, {16, 8, 32}, true, 0, {4, 2, 0x1000}},
        {"two quotients", {5 * 16, 4 * 8, 0x1000}, {16, 8, 32}, false, 0, {5 * 16, 4 * 8, 0x1000}},
        {"a stride-0 stream is left out",
         {7 * 16, 3, 0x1000},
         {16, 0, 32},
         true,
         7,
         {0, 3, 0x1000}},
        {"a quotient of 2^31",
         {(u64{1} << 31) * 16, (u64{1} << 31) * 8, 0},
         {16, 8, 32},
         false,
         0,
         {(u64{1} << 31) * 16, (u64{1} << 31) * 8, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PlainStreams p;
        for (u32 i = 0; i < 3; ++i) {
            p.run.stream_offset[i] = row.offsets[i];
            p.run.stream_stride[i] = row.strides[i];
        }
        NativeRebaseStreams(p.run, p.inputs);
        EXPECT_EQ(p.run.rebased, row.rebased);
        EXPECT_EQ(p.run.base_vertex, row.base_vertex);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(p.run.stream_offset[i], row.after[i]) << i;
        }
    }
    // Only per-instance streams: nothing to rebase.
    PlainStreams instanced;
    instanced.inputs.attributes[0].per_instance = 1;
    instanced.inputs.attributes[1].per_instance = 1;
    NativeRebaseStreams(instanced.run, instanced.inputs);
    EXPECT_FALSE(instanced.run.rebased);
}

// A member of a rebased run: its streams' offsets from the remainders give
// its whole base vertex as the shift.
TEST(NativeRebaseStreams, AMemberOfARebasedRunShiftsFromTheRemainders) {
    PlainStreams p;
    p.run.stream_offset = {5 * 16 + 4, 5 * 8 + 2, 0x1000};
    const NativeJoinVi before = p.Member();
    NativeRebaseStreams(p.run, p.inputs);
    ASSERT_TRUE(p.run.rebased);
    s64 shift = 0;
    // The opener itself draws from its base vertex.
    ASSERT_TRUE(NativeVertexShift(p.run, before, p.inputs, shift));
    EXPECT_EQ(shift, 5);
    NativeJoinVi earlier = before;
    earlier.stream_offset[0] -= 5 * 16;
    earlier.stream_offset[1] -= 5 * 8;
    ASSERT_TRUE(NativeVertexShift(p.run, earlier, p.inputs, shift));
    EXPECT_EQ(shift, 0);
}

// Stream values past what the tests above use: stride 1 (every offset a
// whole vertex), the largest V# stride, quotients at 2^31 - 1 and 2^31 on
// stride 1, and a member far before the run's streams or crossing their
// buffer's start (an offset below the remainder cannot be a whole number of
// vertices back).
TEST(NativeRebaseStreams, StrideOneAndTheQuotientBound) {
    const struct {
        const char* name;
        std::array<u64, 3> offsets;
        std::array<u32, 3> strides;
        bool rebased;
        u32 base_vertex;
        std::array<u64, 3> after;
    } rows[] = {
        {"stride 1", {0x1234, 0x1234, 0x1000}, {1, 1, 32}, true, 0x1234, {0, 0, 0x1000}},
        {"stride 1, 2^31 - 1",
         {0x7FFF'FFFF, 0x7FFF'FFFF, 0},
         {1, 1, 32},
         true,
         0x7FFF'FFFF,
         {0, 0, 0}},
        {"stride 1, 2^31",
         {u64{1} << 31, u64{1} << 31, 0},
         {1, 1, 32},
         false,
         0,
         {u64{1} << 31, u64{1} << 31, 0}},
        {"the largest stride",
         {3 * 0x3FFF + 5, 3 * 0x3FFF + 5, 0},
         {0x3FFF, 0x3FFF, 32},
         true,
         3,
         {5, 5, 0}},
        {"an offset at 2^40 on stride 16",
         {u64{1} << 40, u64{1} << 40, 0},
         {16, 16, 32},
         false,
         0,
         {u64{1} << 40, u64{1} << 40, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PlainStreams p;
        for (u32 i = 0; i < 3; ++i) {
            p.run.stream_offset[i] = row.offsets[i];
            p.run.stream_stride[i] = row.strides[i];
        }
        NativeRebaseStreams(p.run, p.inputs);
        EXPECT_EQ(p.run.rebased, row.rebased);
        EXPECT_EQ(p.run.base_vertex, row.base_vertex);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(p.run.stream_offset[i], row.after[i]) << i;
        }
    }
}

TEST(NativeVertexShift, FarMovesAndTheBufferStart) {
    const struct {
        const char* name;
        std::array<u64, 2> run_offsets;
        std::array<u64, 2> member_offsets;
        u32 stride;
        bool joins;
        s64 shift;
    } rows[] = {
        {"stride 1, 2^32 on", {0, 0}, {u64{1} << 32, u64{1} << 32}, 1, true, s64{1} << 32},
        {"stride 1, from 2^40 - 1 to 0",
         {(u64{1} << 40) - 1, (u64{1} << 40) - 1},
         {0, 0},
         1,
         true,
         -((s64{1} << 40) - 1)},
        {"stride 16, below the remainder", {4, 4}, {0, 0}, 16, false, 0},
        {"stride 16, to the buffer start from a whole vertex", {32, 32}, {0, 0}, 16, true, -2},
        {"the largest stride, one vertex back", {0x3FFF + 7, 0x3FFF + 7}, {7, 7}, 0x3FFF, true, -1},
        {"the largest stride, one byte short", {0x3FFF + 7, 0x3FFF + 7}, {8, 8}, 0x3FFF, false, 0},
        {"a 2^32 wrap is not a whole vertex",
         {0x10, 0x10},
         {0x10 + (u64{1} << 32), 0x10 + (u64{1} << 32)},
         12,
         false,
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PlainStreams p;
        p.run.stream_stride = {row.stride, row.stride, 32};
        p.run.stream_offset = {row.run_offsets[0], row.run_offsets[1], 0x1000};
        NativeJoinVi vi = p.Member();
        vi.stream_offset[0] = row.member_offsets[0];
        vi.stream_offset[1] = row.member_offsets[1];
        s64 shift = 99;
        EXPECT_EQ(NativeVertexShift(p.run, vi, p.inputs, shift), row.joins);
        if (row.joins) {
            EXPECT_EQ(shift, row.shift);
        }
    }
}

} // namespace
