// The native segment builder over stand-in rings and unions: segments that
// open, grow and close by their reasons, the packets between draws that keep
// a segment, and the member records of mode 1 within their bound.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/pm4_builder.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"

namespace {

namespace NR = AmdGpu::NativeRec;

constexpr u32 kSegSlot = 12;
constexpr u32 kSegRingWord = kSegSlot << 28 | 0x77;
constexpr u64 kSegPacket = 0x5000'0000;
constexpr u64 kSegIndices = 0x6000'0000;
// Only the addresses of these two are used, as two distinct pipelines; the values are not read
// here.
int kSegPipeline = 1;
int kOtherSegPipeline = 2;

// Ignores both arguments, so each pipeline and key finds a ready variant. A test that wants a draw
// without one sets the lookup to nullptr instead.
AmdGpu::SegVariant ReadyVariant(const void*, u64) {
    AmdGpu::SegVariant variant;
    variant.state = AmdGpu::SegVariant::Ready;
    variant.ring_page_table = true;
    variant.ring_slot = 0;
    return variant;
}

// Drives the process-wide front state against one ring and one union table in slot kSegSlot. Put
// publishes a ring record and returns the draw that matches it, Offer hands a draw to the builder,
// and Packet shows it what stands between two draws.
struct Builder : ::testing::Test {
    NR::RingEntry* ring = nullptr;
    NR::RunUnion* unions = nullptr;
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    AmdGpu::CpSplit::VertexAttributeDerived attribute{};
    // Entry numbers start at 1 and a record's stamp is its number plus one, so the first Put fills
    // entry 1 with stamp 2. Entry 0 stays zeroed.
    u32 next = 1;

    void SetUp() override {
        ring = static_cast<NR::RingEntry*>(
            NR::ReserveZeroed(u64{NR::kRingRecords} * sizeof(NR::RingEntry)));
        unions = static_cast<NR::RunUnion*>(NR::ReserveZeroed(NR::kUnions * sizeof(NR::RunUnion)));
        NR::g_rings[kSegSlot].store(ring);
        NR::g_unions[kSegSlot].store(unions);
        // The lookup is installed after the reset; a test that resets in its middle installs it
        // again in the same order.
        AmdGpu::NativeSegReset();
        AmdGpu::NativeSegSetVariantLookup(&ReadyVariant);
        regs->Set(AmdGpu::kSegRegIndexType, 1); // 32-bit indices
        regs->Set(AmdGpu::kSegRegNumInstances, 1);
        attribute.address = 0x7000'0000;
        attribute.size = 0x1000;
        // One run union for head 0.
        NR::RunUnion u{};
        // The stamp follows the rule of the records, number plus one, so head 0 needs 1. Bit 0 of
        // seen_mask marks stream 0 alone, with a span of 0x1000 bytes.
        u.stamp = 1;
        u.seen_mask = 1;
        u.lowest[0] = 0x8000'0000;
        u.highest[0] = 0x8000'1000;
        NR::StoreWords(&unions[0], &u, sizeof(u));
    }
    // The tables and the front state outlive the fixture, so the slots go back to null and the
    // state is reset before another test runs.
    void TearDown() override {
        AmdGpu::NativeSegReset();
        NR::g_rings[kSegSlot].store(nullptr);
        NR::g_unions[kSegSlot].store(nullptr);
    }
    AmdGpu::NativeSegFront& Front() {
        return AmdGpu::NativeSegState();
    }

    // A native record of a draw of `count` indices at `index_address`.
    AmdGpu::SegDraw Put(u64 index_address, u32 count = 30, u64 material = 1) {
        // The record and the returned draw agree on ring word, entry number and packet address. A
        // test makes a draw stale or untagged by changing the returned draw after the record is
        // published.
        const u32 number = next++;
        NR::DrawRecord rec{};
        rec.stamp = number + 1;
        rec.tag = kSegRingWord;
        rec.head = 0;
        // Each entry gets a packet address of its own, 64 bytes apart: entry 1 stands at
        // 0x50000040.
        rec.packet = kSegPacket + 64 * number;
        rec.index_addr = index_address;
        rec.index_count = count;
        rec.derived = 1;
        rec.exit_state = NR::kExitDone;
        rec.union_number = 0;
        // Equal material numbers give equal hash pairs and different numbers give different ones:
        // material 1 is {1, 101}, material 9 is {9, 109}.
        rec.item_hash = {material, material + 100};
        // An entry is written as a pair of calls, begin and then publish; the draw may only be
        // offered after both.
        NR::BeginRecord(ring[number]);
        NR::PublishRecord(ring[number], rec);
        AmdGpu::SegDraw draw;
        draw.index2 = true;
        draw.tagged = true;
        draw.ring_word = kSegRingWord;
        draw.index_word = number;
        draw.packet_address = rec.packet;
        draw.pipeline = &kSegPipeline;
        draw.eligible = true;
        draw.attributes = &attribute;
        draw.attribute_count = 1;
        draw.regs = regs.get();
        draw.record_bytes = 400;
        return draw;
    }
    // Returns whether the draw became a member of a segment. The info is copied out in either
    // case, so a caller that expects a refusal should look at the result first.
    bool Offer(const AmdGpu::SegDraw& draw, AmdGpu::SegDrawInfo* info = nullptr) {
        AmdGpu::SegDrawInfo out;
        const bool member = AmdGpu::NativeSegFrontDraw(draw, out);
        if (info != nullptr) {
            *info = out;
        }
        return member;
    }
    // Only the packet at the front of the words is shown to the builder. A stream of several has
    // to be walked header by header, as PacketsBetweenDrawsThatKeepTheSegment does.
    void Packet(const std::vector<u32>& words) {
        AmdGpu::NativeSegPacket(reinterpret_cast<const AmdGpu::PM4Header*>(words.data()), *regs,
                                false);
    }
};

// The draws stand 120 bytes apart, which is 30 indices of 4 bytes, so nothing but their number can
// end the segment. The close is counted when the 65th draw arrives, not when the 64th fills the
// segment, and that draw becomes member 0 of segment 2.
TEST_F(Builder, TheSixtyFifthCompatibleDrawClosesWithCount) {
    AmdGpu::SegDrawInfo info;
    for (u32 i = 0; i < 64; ++i) {
        ASSERT_TRUE(Offer(Put(kSegIndices + 120 * i), &info)) << i;
        EXPECT_EQ(info.segment_id, 1u);
        EXPECT_EQ(info.member, i);
        EXPECT_EQ(info.index_address, kSegIndices + 120u * i);
        EXPECT_EQ(info.instance_count, 1u);
    }
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegCloseCount], 0u);
    ASSERT_TRUE(Offer(Put(kSegIndices + 120 * 64), &info));
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegCloseCount], 1u);
    EXPECT_EQ(info.segment_id, 2u);
    EXPECT_EQ(info.member, 0u);
    // Bucket 6 takes segments of 64 members and more.
    EXPECT_EQ(Front().counts.member_buckets[6], 1u);
}

// With 32-bit indices an address has to be a whole number of 4-byte steps from the segment's
// others: 400 is 100 indices, while 802 leaves a remainder of 2. The draw is still accepted, as
// the opener of a new segment.
TEST_F(Builder, AnIndexAddressTwoBytesOffWith32BitIndicesIsMisaligned) {
    ASSERT_TRUE(Offer(Put(kSegIndices)));
    ASSERT_TRUE(Offer(Put(kSegIndices + 400)));
    AmdGpu::SegDrawInfo info;
    ASSERT_TRUE(Offer(Put(kSegIndices + 802), &info));
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegCloseIndexMisaligned], 1u);
    EXPECT_EQ(info.segment_id, 2u);
    // The back's registers read the indices where they stand: the
    // predicted address is the draw's own.
    EXPECT_EQ(info.index_address, kSegIndices + 802);
    // With 16-bit indices two bytes are one index.
    regs->Set(AmdGpu::kSegRegIndexType, 0);
    // The reset drops the open segment, which was built with 32-bit indices, and sets the counts
    // back, so the 16-bit half starts with a first member again.
    AmdGpu::NativeSegReset();
    AmdGpu::NativeSegSetVariantLookup(&ReadyVariant);
    ASSERT_TRUE(Offer(Put(kSegIndices)));
    ASSERT_TRUE(Offer(Put(kSegIndices + 2), &info));
    EXPECT_EQ(info.member, 1u);
}

TEST_F(Builder, CloseReasonsAtTheDraw) {
    ASSERT_TRUE(Offer(Put(kSegIndices)));
    auto other = Put(kSegIndices + 400);
    other.pipeline = &kOtherSegPipeline;
    ASSERT_TRUE(Offer(other));
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegClosePipeline], 1u);
    // Indices 64 MiB and more apart.
    ASSERT_TRUE(Offer(Put(kSegIndices + 0x4000000)));
    // This draw is back on kSegPipeline while the open segment has the other one, so the pipeline
    // is the reason counted although the indices are also 64 MiB away. The single index-union
    // close expected below confirms that only one reason was counted here.
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegClosePipeline], 2u);
    regs->Set(AmdGpu::kSegRegIndexType, 1);
    ASSERT_TRUE(Offer(Put(kSegIndices + 0x4000000 + 400)));
    // Same pipeline as the open segment, but its indices begin 0x4000000 bytes below the segment's
    // lowest, so now the span itself is what ends it.
    ASSERT_TRUE(Offer(Put(kSegIndices)));
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegCloseIndexUnion], 1u);
    // A ninth material.
    for (u64 m = 2; m <= 8; ++m) {
        // The segment opened by the draw before the loop already holds material 1, so materials 2
        // to 8 bring it to eight. Material 9 then ends it and is the only one in the next segment.
        ASSERT_TRUE(Offer(Put(kSegIndices + 400 * m, 30, m)));
    }
    EXPECT_EQ(Front().segment.material_count, 8u);
    ASSERT_TRUE(Offer(Put(kSegIndices + 4000, 30, 9)));
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegCloseMaterial], 1u);
    EXPECT_EQ(Front().segment.material_count, 1u);
}

// A draw that cannot be a member closes an open segment and opens none. Each later case therefore
// starts with nothing open and shows in the return value or in a counter other than the closes.
TEST_F(Builder, DrawsThatJoinNothing) {
    ASSERT_TRUE(Offer(Put(kSegIndices)));
    auto untagged = Put(kSegIndices + 400);
    untagged.tagged = false;
    EXPECT_FALSE(Offer(untagged));
    EXPECT_FALSE(Front().segment.open);
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegCloseNoTag], 1u);
    auto stale = Put(kSegIndices);
    // Four bytes off the address in the ring record is enough for the entry not to belong to this
    // draw.
    stale.packet_address += 4;
    EXPECT_FALSE(Offer(stale));
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegCloseStale], 0u); // nothing open to close
    AmdGpu::NativeSegSetVariantLookup(nullptr);
    EXPECT_FALSE(Offer(Put(kSegIndices)));
    EXPECT_EQ(Front().counts.no_variant[AmdGpu::SegVariant::Undecided], 1u);
    AmdGpu::NativeSegSetVariantLookup(&ReadyVariant);
    // A union whose stamp is not the head's.
    NR::RunUnion u{};
    // Head 0 needs stamp 1; with 9 the union does not count as its own, and the draw is refused
    // although its record and variant are good.
    u.stamp = 9;
    NR::StoreWords(&unions[0], &u, sizeof(u));
    EXPECT_FALSE(Offer(Put(kSegIndices)));
}

TEST_F(Builder, PacketsBetweenDrawsThatKeepTheSegment) {
    Front().records = true;
    ASSERT_TRUE(Offer(Put(kSegIndices)));
    // User data of both stages, the vertex program, an unchanged context
    // register: no close.
    test::Pm4Stream stream;
    // Offsets 76 and 12 are user data 0 of the vertex and pixel stages. The context write below
    // stores the 0 that regs already holds, which makes it an unchanged one.
    stream.Packet(AmdGpu::PM4ItOpcode::SetShReg, {76, 1, 2, 3, 4});
    stream.Packet(AmdGpu::PM4ItOpcode::SetShReg, {12, 5});
    stream.Packet(AmdGpu::PM4ItOpcode::SetShReg, {72, 0x100, 0});
    stream.SetContext(0x100, {0});
    const std::vector<u32>& words = stream.Words();
    for (size_t at = 0; at < words.size();) {
        const auto* header = reinterpret_cast<const AmdGpu::PM4Header*>(words.data() + at);
        AmdGpu::NativeSegPacket(header, *regs, false);
        // NumWords counts the payload alone, so the header word is added to reach the next packet.
        at += header->NumWords() + 1;
    }
    AmdGpu::SegDrawInfo info;
    ASSERT_TRUE(Offer(Put(kSegIndices + 400), &info));
    EXPECT_EQ(info.member, 1u);
    // A context register written and put back before the draw: the block
    // compare lets the segment go on.
    Packet([] {
        test::Pm4Stream s;
        s.SetContext(0x100, {7});
        return s.Words();
    }());
    // The packet wrote 7, but regs was left at 0, which is how a register put back before the draw
    // looks. The packet only marks the segment; the compare at the next draw decides.
    EXPECT_TRUE(Front().segment.context_changed);
    ASSERT_TRUE(Offer(Put(kSegIndices + 800), &info));
    EXPECT_EQ(info.member, 2u);
    EXPECT_EQ(Front().counts.ctx_continued, 1u);
    // Left changed: the segment closes as a context change.
    Packet([] {
        test::Pm4Stream s;
        s.SetContext(0x100, {7});
        return s.Words();
    }());
    // 0xA100 is context offset 0x100 on the block's base 0xA000. With the live register at 7 the
    // compare finds a difference, and the close is charged to the context packet seen earlier.
    regs->Set(0xA100, 7);
    ASSERT_TRUE(Offer(Put(kSegIndices + 1200), &info));
    EXPECT_EQ(info.member, 0u);
    EXPECT_EQ(Front().counts.closes[AmdGpu::kSegClosePacket], 1u);
    EXPECT_EQ(Front().counts.packet_closes[AmdGpu::kSegContext], 1u);
    // A dispatch between draws closes at once with records on.
    Packet([] {
        test::Pm4Stream s;
        s.Packet(AmdGpu::PM4ItOpcode::DispatchDirect, {1, 1, 1, 0});
        return s.Words();
    }());
    EXPECT_FALSE(Front().segment.open);
    EXPECT_EQ(Front().counts.packet_closes[AmdGpu::kSegDispatch], 1u);
}

// The bound is 786,432 bytes: seven records make 700,000 and an eighth would make 800,000. Twenty
// draws thus give two closed segments of seven and an open one of six.
TEST_F(Builder, ModeOneMemberRecordsStayWithinTheirBound) {
    Front().records = true;
    Front().members_only = true;
    std::vector<u8> record(100'000, 0x5A);
    u64 most = 0;
    for (u32 i = 0; i < 20; ++i) {
        auto draw = Put(kSegIndices + 400 * i);
        draw.record_bytes = static_cast<u32>(record.size());
        AmdGpu::SegDrawInfo info;
        ASSERT_TRUE(Offer(draw, &info));
        // A record is kept only after its draw was accepted, so a draw that closes a full segment
        // puts its bytes into the new one.
        AmdGpu::NativeSegKeepMember(record.data(), record.size());
        most = std::max<u64>(most, Front().segment.records.size());
    }
    EXPECT_LE(most, 786'432u);
    EXPECT_GE(Front().counts.closes[AmdGpu::kSegCloseRecordFull], 2u);
    // Seven records of 100,000 bytes fit; the eighth does not.
    EXPECT_EQ(Front().counts.member_buckets[2], Front().counts.segments);
}

// The counts move at the close: with one segment still open the line shows a draw inside a segment
// but segments=0, and the list of reasons is a dash.
TEST_F(Builder, StatisticsLines) {
    ASSERT_TRUE(Offer(Put(kSegIndices)));
    const std::string line = AmdGpu::NativeSegFrontLine(Front());
    EXPECT_NE(line.find("NativeSegB front: draws=1 in_segments=1 (100.0%) segments=0"),
              std::string::npos)
        << line;
    const std::string detail = AmdGpu::NativeSegDetailLine(Front());
    EXPECT_NE(detail.find("| why: - |"), std::string::npos) << detail;
}

} // namespace
