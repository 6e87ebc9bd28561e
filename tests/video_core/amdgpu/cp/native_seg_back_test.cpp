// Segment records on the back with a recording executor: the head and the
// members drawn with the registers the record gives them, refusals and the
// member-by-member replay, mode 2's evaluation only, the registers put back,
// and the back's check of the front's predictions.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/cp/native_seg_back.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace {

using AmdGpu::NativeSegment;

// One executed draw: the member (its record's first index) and the registers.
struct SegDrawn {
    // Taken from the draw's index_offset, which Segment() sets to the member's position. A correct
    // run therefore records 0, 1, 2 and so on.
    u32 member;
    u64 index_base;
    u32 count;
    u32 instances;
    u32 cull;
    // Separates a head drawn between enter and leave from members drawn one by one outside them.
    bool in_context;
};

// Plays the part of the rasterizer for ExecuteSegmentPayload: it gives scripted answers and keeps
// a log of the calls. The callbacks capture nothing and find the recorder through the context
// pointer, so it must stay at the same address while an environment made from it is in use.
struct SegRecorder {
    explicit SegRecorder(AmdGpu::Regs* regs_) : regs{regs_} {}
    // Borrowed from the fixture. The executor writes these registers and the draw callback reads
    // them.
    AmdGpu::Regs* regs;
    u32 evaluation = 0; // 0 replayable, else a reason
    // Handed back by leave: with 1 the segment counts as replayed and the members are not drawn
    // again, with 0 they run one by one.
    u32 result = 0;     // the rasterizer's result word
    bool material_ok = true;
    bool in_context = false;
    std::vector<SegDrawn> drawn;
    std::vector<u32> remaining;

    // Binds the environment to this recorder. The callbacks read evaluation, material_ok and
    // result when they are called, so a test may change those after building it.
    AmdGpu::SegBackEnv Env(int mode) {
        AmdGpu::SegBackEnv env;
        env.regs = regs;
        env.mode = mode;
        env.context = this;
        env.evaluate = [](void* c, const u8*, u64, const u8*) {
            return static_cast<SegRecorder*>(c)->evaluation;
        };
        env.read_material = [](void* c, u32, const u8*) {
            return static_cast<SegRecorder*>(c)->material_ok;
        };
        env.enter = [](void* c, const u8*, bool, u32, u32) {
            static_cast<SegRecorder*>(c)->in_context = true;
        };
        // The flag drops before the result is returned, so members that run after a failed replay
        // are logged as outside the context.
        env.leave = [](void* c) {
            auto* self = static_cast<SegRecorder*>(c);
            self->in_context = false;
            return self->result;
        };
        env.remaining = [](void* c, u32 n) {
            static_cast<SegRecorder*>(c)->remaining.push_back(n);
        };
        // Reads the registers at the moment of the draw, which is the state the executor prepared
        // for that member and which it puts back afterwards.
        env.draw = [](void* c, const u8* record) {
            auto* self = static_cast<SegRecorder*>(c);
            AmdGpu::CpSplit::DrawRecordHead head;
            // Copied out of the byte buffer rather than cast, so the record's address needs no
            // particular alignment.
            std::memcpy(&head, record, sizeof(head));
            const auto& r = self->regs->reg_array;
            self->drawn.push_back(
                {head.draw.args.index_offset,
                 u64{r[AmdGpu::kSegRegIndexBaseHi]} << 32 | r[AmdGpu::kSegRegIndexBase],
                 r[AmdGpu::kSegRegNumIndices], r[AmdGpu::kSegRegNumInstances],
                 r[AmdGpu::kSegRegCull], self->in_context});
        };
        return env;
    }
};

// A segment of `members` draws of 32-bit indices, each member with its own
// record (its first index naming it), one draw range over all.
NativeSegment Segment(u32 members) {
    NativeSegment seg;
    seg.open = true;
    seg.id = 3;
    // Must be at least 2: the closing range below is members - 2 long in unsigned arithmetic and
    // would wrap for fewer.
    seg.members = members;
    seg.index_type = 1;
    seg.index_size = 4;
    seg.index_low = 0x1'0000'0000;
    // High half first, then low: together 0x1'0000'0000, the same address as index_low.
    seg.opener_index_base = {0x1, 0x0};
    seg.opener_index_count = 30;
    seg.opener_instance_count = 1;
    seg.material_count = 1;
    seg.cull_used = true;
    seg.opener_cull = 0x40;
    // Draws members 0 and 1, then changes cull from the opener's 0x40 to 0x41. The range still
    // open when the record is written, starting at member 2, follows these two ops.
    seg.ops = {{AmdGpu::kSegOpDraws, 0, 2, 0}, {AmdGpu::kSegOpCull, 0x41, 0, 0}};
    seg.range_first = 2;
    seg.range_length = members - 2;
    for (u32 j = 0; j < members; ++j) {
        // Members sit 400 bytes apart, which is 100 indices of 4 bytes, and differ in count and
        // instances so a mix-up shows. Member 3 starts at +1200 with 33 indices and 2 instances.
        seg.member[j] = {seg.index_low + 400 * j, 30 + j, 1 + (j % 2), 0, 0};
        AmdGpu::CpSplit::DrawRecordHead head{};
        head.draw.args.index_offset = j;
        const u64 offset = AmdGpu::SegRecord::Align16(seg.records.size());
        // Growing the vector also zero-fills the padding left by the alignment. It may move the
        // storage, so data() is read again after it.
        seg.records.resize(offset + sizeof(head));
        std::memcpy(seg.records.data() + offset, &head, sizeof(head));
        seg.record_offset[j] = static_cast<u32>(offset);
    }
    seg.records_kept = members;
    return seg;
}

// Serializes a segment into a buffer of exactly the size NativeSegRecordBytes reports. That size
// is what the tests pass on as the payload length.
std::vector<u8> Record(const NativeSegment& seg) {
    std::vector<u8> out(AmdGpu::NativeSegRecordBytes(seg));
    AmdGpu::NativeSegWriteRecord(seg, out.data());
    return out;
}

// Owns the registers and the recorder. Each test starts from cleared counters, because SegBack()
// and SegBackChecks() hand out state that outlives a single test.
struct SegBackFixture : ::testing::Test {
    // Declared before the recorder, whose initializer takes the pointer; members are initialized
    // in declaration order.
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    SegRecorder recorder{regs.get()};
    void SetUp() override {
        AmdGpu::SegBack() = {};
        AmdGpu::SegBackChecks() = {};
        // These starting values differ from what Segment() asks for, so a draw that kept them, or
        // a run that failed to put them back, is noticed.
        regs->Set(AmdGpu::kSegRegIndexBase, 0xAAAA);
        regs->Set(AmdGpu::kSegRegNumIndices, 5);
        regs->Set(AmdGpu::kSegRegCull, 0x7);
        regs->Set(AmdGpu::kSegRegIndexType, 0);
    }
};

TEST_F(SegBackFixture, AReplayedSegmentDrawsOnlyItsHeadInTheContext) {
    // The scripted replay succeeds, so the other three members must not reach the draw callback.
    recorder.result = 1;
    const auto record = Record(Segment(4));
    ASSERT_TRUE(AmdGpu::ExecuteSegmentPayload(record.data(), record.size(), recorder.Env(1)));
    ASSERT_EQ(recorder.drawn.size(), 1u);
    EXPECT_EQ(recorder.drawn[0].member, 0u);
    EXPECT_TRUE(recorder.drawn[0].in_context);
    EXPECT_EQ(recorder.drawn[0].index_base, 0x1'0000'0000u);
    EXPECT_EQ(recorder.drawn[0].count, 30u);
    EXPECT_EQ(recorder.drawn[0].cull, 0x40u); // the opener's cull op before the first range
    EXPECT_EQ(AmdGpu::SegBack().evaluated_ok, 1u);
    // One range comes from the op list and the other is the closing range after the cull op.
    EXPECT_EQ(AmdGpu::SegBack().op_kinds[AmdGpu::kSegOpDraws], 2u);
}

TEST_F(SegBackFixture, NineMaterialsRefuseAndTheMembersRunOneByOne) {
    auto record = Record(Segment(5));
    const u32 nine = 9;
    // Overwrites the count word in the finished bytes; the rest of the record still describes one
    // material.
    std::memcpy(record.data() + AmdGpu::SegRecord::MaterialCount, &nine, 4);
    ASSERT_TRUE(AmdGpu::ExecuteSegmentPayload(record.data(), record.size(), recorder.Env(1)));
    EXPECT_EQ(AmdGpu::SegBack().refused_by[AmdGpu::kSegRefuseMaterials], 1u);
    // The head, then members 1 (range 0..1: member 0 skipped), the cull op,
    // then 2..4.
    ASSERT_EQ(recorder.drawn.size(), 5u);
    for (u32 j = 0; j < 5; ++j) {
        EXPECT_EQ(recorder.drawn[j].member, j);
    }
    // After the refusal the members run without the context having been entered.
    EXPECT_FALSE(recorder.drawn[1].in_context);
    // Member 2 starts 2 * 400 bytes into the indices and has 30 + 2 of them.
    EXPECT_EQ(recorder.drawn[2].index_base, 0x1'0000'0000u + 800);
    EXPECT_EQ(recorder.drawn[2].count, 32u);
    EXPECT_EQ(recorder.drawn[3].instances, 2u);
    EXPECT_EQ(recorder.drawn[4].instances, 1u);
    // Member 1 lies before the cull op and keeps the opener's value; member 2 is the first after
    // it.
    EXPECT_EQ(recorder.drawn[1].cull, 0x40u);
    EXPECT_EQ(recorder.drawn[2].cull, 0x41u);
    // Two calls for each of the four members after the head: how many are still to come, then 0.
    EXPECT_EQ(recorder.remaining, (std::vector<u32>{3, 0, 2, 0, 1, 0, 0, 0}));
    // The head is drawn but not counted here, so five draws give four replayed members.
    EXPECT_EQ(AmdGpu::SegBack().replayed_members, 4u);
}

TEST_F(SegBackFixture, AnEvaluationRefusalOrANotReplayedSegmentRunsMembers) {
    recorder.evaluation = 4;
    const auto record = Record(Segment(3));
    ASSERT_TRUE(AmdGpu::ExecuteSegmentPayload(record.data(), record.size(), recorder.Env(1)));
    EXPECT_EQ(recorder.drawn.size(), 3u);
    EXPECT_EQ(AmdGpu::SegBack().refused_by[4], 1u);
    // A fresh recorder empties the log and clears the refusal, while the counters in SegBack()
    // carry on from the first run.
    recorder = SegRecorder{regs.get()};
    recorder.result = 0; // the replay did not take it
    ASSERT_TRUE(AmdGpu::ExecuteSegmentPayload(record.data(), record.size(), recorder.Env(1)));
    EXPECT_EQ(recorder.drawn.size(), 3u);
    EXPECT_EQ(AmdGpu::SegBack().refused_by[AmdGpu::kSegRefuseOpen], 1u);
}

TEST_F(SegBackFixture, ModeTwoNeverDraws) {
    const auto record = Record(Segment(4));
    ASSERT_TRUE(AmdGpu::ExecuteSegmentPayload(record.data(), record.size(), recorder.Env(2)));
    EXPECT_TRUE(recorder.drawn.empty());
    EXPECT_EQ(AmdGpu::SegBack().segments, 1u);
    auto single = Segment(3);
    // Cut down by hand, since Segment() needs at least two members: no ops and an empty range
    // leave just the head.
    single.members = 1;
    single.range_length = 0;
    single.ops.clear();
    const auto one = Record(single);
    ASSERT_TRUE(AmdGpu::ExecuteSegmentPayload(one.data(), one.size(), recorder.Env(2)));
    EXPECT_TRUE(recorder.drawn.empty());
    EXPECT_EQ(AmdGpu::SegBack().singles, 1u);
    // Mode 1 draws a single's head.
    ASSERT_TRUE(AmdGpu::ExecuteSegmentPayload(one.data(), one.size(), recorder.Env(1)));
    EXPECT_EQ(recorder.drawn.size(), 1u);
}

TEST_F(SegBackFixture, TheSavedRegistersAreRestored) {
    const AmdGpu::Regs before = *regs;
    // A refusal makes all six members write their own registers, which leaves more to put back
    // than a replay would.
    recorder.evaluation = 2;
    const auto record = Record(Segment(6));
    ASSERT_TRUE(AmdGpu::ExecuteSegmentPayload(record.data(), record.size(), recorder.Env(1)));
    EXPECT_EQ(recorder.drawn.size(), 6u);
    EXPECT_TRUE(before.reg_array == regs->reg_array);
}

TEST_F(SegBackFixture, ARecordShorterThanItsPartsIsDropped) {
    const auto record = Record(Segment(4));
    // Cuts 32 bytes from the end, then 100 bytes is tried as a total length.
    EXPECT_FALSE(AmdGpu::ExecuteSegmentPayload(record.data(), record.size() - 32, recorder.Env(1)));
    EXPECT_FALSE(AmdGpu::ExecuteSegmentPayload(record.data(), 100, recorder.Env(1)));
    auto bad = record;
    // The count now claims 65 members in a record sized for 4.
    const u32 members = 65;
    std::memcpy(bad.data() + AmdGpu::SegRecord::Members, &members, 4);
    EXPECT_FALSE(AmdGpu::ExecuteSegmentPayload(bad.data(), bad.size(), recorder.Env(1)));
    EXPECT_TRUE(recorder.drawn.empty());
}

TEST_F(SegBackFixture, TheBackCheckReadsZeroInstancesAsOne) {
    AmdGpu::CpSplit::DrawRecordHead head{};
    head.segment_id = 1;
    head.draw.args.index_offset = 3;
    // The prediction for first index 3: the base 0x2'0000'1000 plus 3 indices of 4 bytes.
    head.segment_index_address = 0x2'0000'1000 + 12;
    head.segment_index_count = 30;
    head.segment_instance_count = 1;
    regs->Set(AmdGpu::kSegRegIndexType, 1);
    regs->Set(AmdGpu::kSegRegIndexBaseHi, 2);
    regs->Set(AmdGpu::kSegRegIndexBase, 0x1001); // bit 0 is not address
    regs->Set(AmdGpu::kSegRegNumIndices, 30);
    // The head predicts one instance, so the check passes only if a register value of 0 counts as
    // 1.
    regs->Set(AmdGpu::kSegRegNumInstances, 0);
    std::vector<u8> record(sizeof(head));
    std::memcpy(record.data(), &head, sizeof(head));
    AmdGpu::NativeSegBBack(record.data(), *regs, 3, true);
    EXPECT_EQ(AmdGpu::SegBackChecks().ok, 1u);
    EXPECT_EQ(AmdGpu::SegBackChecks().opener, 1u);
    // One index more than the 30 predicted is enough for a mismatch.
    regs->Set(AmdGpu::kSegRegNumIndices, 31);
    AmdGpu::NativeSegBBack(record.data(), *regs, 4, false);
    EXPECT_EQ(AmdGpu::SegBackChecks().mismatch, 1u);
    EXPECT_EQ(AmdGpu::SegBackChecks().ring_confirm, 1u);
    // Not a segment member: only the outcome counts.
    head.segment_id = 0;
    // The check reads the bytes, not head, so the change has to be copied in again.
    std::memcpy(record.data(), &head, sizeof(head));
    AmdGpu::NativeSegBBack(record.data(), *regs, 9, false);
    EXPECT_EQ(AmdGpu::SegBackChecks().predicted, 2u);
    EXPECT_EQ(AmdGpu::SegBackChecks().other, 1u);
}

TEST(SegBackLineTest, Format) {
    AmdGpu::SegBackCounts c;
    c.segments = 2;
    c.members = 9;
    // Slot 10 is the one printed as "materials" in the refusal list.
    c.refused_by[10] = 1;
    // Printed as the average per segment: 500 / 2 = 250.
    c.cycles = 500;
    EXPECT_EQ(AmdGpu::SegBackLine(c, 1),
              "NativeSegX: mode 1 segments=2 members=9 evaluated ok=0 refused=0 (variant 0 "
              "lifetime 0 index_union 0 vertex_union 0 vertex_bufs 0 guest_union 0 ops 0 prepare 0 "
              "open 0 materials 1 other 0) ops: draw ranges=0 stencil=0 cull=0 | cycles per "
              "segment open 250 | replayed segments=0 members=0 | singles returned=0 | materials "
              "per segment 1/2/3-4/5-8: 0 0 0 0 (extra materials resolved=0)");
}

// The line of the first segment record: how its members were drawn in each
// mode and outcome.
TEST(SegBackLineTest, FirstRecordLine) {
    struct Case {
        u32 members;
        int mode;
        // 0 stands for replayable, as in the recorder's evaluation; other values are printed as
        // the refusal reason.
        u32 reason;
        bool replayed;
        const char* line;
    };
    const Case cases[] = {
        {8, 1, 0, true,
         "NativeSegX: first segment record of 8 members (mode 1): replayed as one "
         "native segment"},
        {8, 1, 9, false,
         "NativeSegX: first segment record of 8 members (mode 1): refused for "
         "reason 9, its members drawn one by one"},
        {3, 2, 0, false,
         "NativeSegX: first segment record of 3 members (mode 2): evaluated as "
         "replayable, its members drawn from their own draw records"},
        {64, 2, 4, false,
         "NativeSegX: first segment record of 64 members (mode 2): evaluated and "
         "refused for reason 4, its members drawn from their own draw records"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AmdGpu::SegBackFirstLine(c.members, c.mode, c.reason, c.replayed), c.line);
    }
}

} // namespace
