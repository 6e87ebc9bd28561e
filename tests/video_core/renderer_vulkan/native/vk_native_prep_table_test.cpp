// The prepared-member table over a run block in host memory: the write of a
// prepared batch (records after the opener, the count word untouched, or
// captured in compare-only mode), the confirmation's refusal table with each
// of its 15 reasons reached from one matching member, a confirmed member
// that joins without anything executed, and the table's end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "video_core/renderer_vulkan/native/vk_native_prep_table.h"

namespace vk_native_prep_table_test {
namespace {

using namespace Vulkan;

// Shift binds tighter than the bitwise or, so this is 0x30000009.
constexpr u32 kTag = 3u << 28 | 9;
constexpr u32 kFirst = 41; // the opener is member 40
constexpr u32 kMembers = 3;
// Used for its address alone, as the pipeline's identity; the value is never read.
const int kRunPipeline = 0;

// A run, a prepared table and the matching draw and state, all agreeing. A test then changes one
// side and sees what the checks make of it. The run holds pointers into the rig's own block, so a
// copy of a rig would still point at the first one's bytes.
struct PrepRig {
    std::vector<u8> block = std::vector<u8>(NativeRunBlock::kBytes, 0);
    NativeRun run;
    // ctx is the register window the run is compared from, live the one a state points at. Both
    // start zeroed and so equal.
    NativeCtxWindow ctx{};
    NativeCtxWindow live{};
    NativePrepTable table;
    NativeStats stats;
    std::vector<NativePrepEntry> batch = std::vector<NativePrepEntry>(kMembers);

    PrepRig() {
        // The values from here to index_size are repeated in Draw() and State(). Changing one here
        // alone turns the matching member into a refusal.
        run.open = true;
        run.pipeline = &kRunPipeline;
        run.payload_key = 77;
        run.recorded_at_open = 5;
        run.tick_at_open = 9;
        run.tex_gen = 1;
        run.tex_meta_gen = 2;
        run.image_epoch = 3;
        run.ctx_stamp = 4;
        run.index_size = 2;
        run.block = block.data();
        run.draws = reinterpret_cast<NativeDrawCommand*>(block.data() + NativeRunBlock::kDraws);
        run.draw_count_word = reinterpret_cast<u32*>(block.data() + NativeRunBlock::kCount);
        // The opener already holds record 0, so the prepared members go to records 1 to 3.
        run.draws_written = 1;
        *run.draw_count_word = 1;
        for (u32 i = 0; i < kMembers; ++i) {
            NativePrepEntry& e = batch[i];
            // Keys 0x9000, 0x9040, 0x9080 and index addresses 0x5000, 0x5100, 0x5200 for the three
            // members. Draw() and State() derive the same numbers from p.
            e.key = 0x9000 + 0x40 * i;
            e.index_address = 0x5000 + 0x100 * i;
            e.record.user_data[0] = 100 + i;
            e.draw = {6, 1, 3 * i, static_cast<s32>(i), 0};
        }
        // These two stamps are set by the caller and outlive the write below: State() brings 11
        // and 12 and is confirmed.
        table.dirty_epoch = 11;
        table.bc_gen = 12;
        NativePrepWrite(batch, kMembers, false, kTag, kFirst, run, table, stats);
    }

    // The draw that matches prepared member p, for p below kMembers. For p = 1 that is member 42
    // with key 0x9040.
    NativePrepDraw Draw(u32 p) const {
        NativePrepDraw d;
        d.rec_tag = kTag;
        d.rec_member = kFirst + p;
        d.rec_key = 0x9000 + 0x40 * p;
        d.plain = true;
        d.indexed = true;
        d.pipeline = &kRunPipeline;
        d.payload = true;
        d.payload_key = 77;
        return d;
    }
    // The state that matches member p. It points at the rig's live window instead of copying it,
    // so it must not outlive the rig, and a register changed after this call is still seen by the
    // check.
    NativePrepState State(u32 p = 0) const {
        NativePrepState s;
        s.first_index_address = 0x5000 + 0x100 * p;
        s.join.recorded = 5;
        s.join.tick = 9;
        s.join.tex_gen = 1;
        s.join.tex_meta_gen = 2;
        s.join.image_epoch = 3;
        s.join.ctx_stamp = 4;
        s.join.ctx_window = live.data();
        s.join.index_size = 2;
        s.dirty_epoch = 11;
        s.bc_gen = 12;
        s.index_count = 6;
        s.instance_count = 1;
        // The same address for each p, although entries 1 and 2 hold 0x5100 and 0x5200. A test
        // that sets ring_written has to put the member's own address here.
        s.index_address = 0x5000;
        return s;
    }
    // The back's order: the draw's checks, then the state's, then accept.
    u32 Confirm(const NativePrepDraw& d, const NativePrepState& s, bool* joined = nullptr) {
        // Without a table there is nothing to refuse. ~0u lies outside the reasons, which index an
        // array of kNativePrepRefusals counters.
        if (!table.valid) {
            return ~0u;
        }
        // The state is looked at only once the draw has passed, so a draw that fails both reports
        // the draw's reason.
        u32 r = NativePrepCheckDraw(table, run, d);
        if (r == kNativePrepConfirmed) {
            r = NativePrepCheckState(table, {run, ctx}, s, stats);
        }
        if (r != kNativePrepConfirmed) {
            // Counts the reason and ends the table, so the next call returns ~0u.
            NativePrepRefuse(table, r, stats);
            return r;
        }
        // False means confirmed but not joined, as in compare-only mode. The result r is the same
        // in both cases.
        const bool j = NativePrepAccept(table, run, stats);
        if (joined != nullptr) {
            *joined = j;
        }
        return r;
    }
};

TEST(NativePrepTable, WriteFillsTheBlockAfterTheOpenerAndLeavesTheCount) {
    PrepRig rig;
    EXPECT_TRUE(rig.table.valid);
    EXPECT_FALSE(rig.table.compare_only);
    EXPECT_EQ(rig.table.first, kFirst);
    EXPECT_EQ(rig.table.next, kFirst);
    // Members 41, 42 and 43 are covered; the end, 44, is exclusive.
    EXPECT_EQ(rig.table.end, kFirst + kMembers);
    // The run's draws_written at the time of the write: the first record behind the opener.
    EXPECT_EQ(rig.table.first_record, 1u);
    EXPECT_EQ(rig.table.count, kMembers);
    EXPECT_EQ(rig.table.keys[2], 0x9080u);
    // Not visible to the GPU yet.
    EXPECT_EQ(*rig.run.draw_count_word, 1u);
    EXPECT_EQ(rig.run.draws_written, 1u);
    for (u32 i = 0; i < kMembers; ++i) {
        NativeMemberRecord record;
        // Record 0 is the opener's, so member i lies at record 1 + i. For i = 2 that is record 3,
        // with user data 102 and first index 6.
        std::memcpy(&record, rig.block.data() + (1 + i) * NativeRunBlock::kRecordBytes,
                    sizeof(record));
        EXPECT_EQ(record.user_data[0], 100 + i);
        EXPECT_EQ(rig.run.draws[1 + i].first_index, 3 * i);
    }
    EXPECT_EQ(rig.stats.prep_runs, 1u);
    EXPECT_EQ(rig.stats.prep_members, kMembers);
}

TEST(NativePrepTable, CompareOnlyCapturesAndWritesNothing) {
    PrepRig rig;
    std::vector<u8> before(NativeRunBlock::kBytes, 0);
    // The rig's constructor has already written the batch once for real. Those bytes are cleared
    // so that anything the second write puts down shows in the comparison. The size stays the
    // same, so the storage the run points into is kept.
    rig.block.assign(NativeRunBlock::kBytes, 0);
    *rig.run.draw_count_word = 1;
    NativePrepWrite(rig.batch, kMembers, true, kTag, kFirst, rig.run, rig.table, rig.stats);
    ASSERT_TRUE(rig.table.compare_only);
    ASSERT_EQ(rig.table.captured.size(), kMembers * kNativePrepCapturedWords);
    // The first captured word of member 1 is its user data 0, 100 + 1.
    EXPECT_EQ(rig.table.captured[1 * kNativePrepCapturedWords], 101u);
    // The draw command follows the record's words from word 176: index count, instance count, then
    // the first index, 3 * 1.
    EXPECT_EQ(rig.table.captured[1 * kNativePrepCapturedWords + 176 + 2], 3u); // firstIndex
    before.assign(rig.block.begin(), rig.block.end());
    std::vector<u8> zeros(NativeRunBlock::kBytes, 0);
    *reinterpret_cast<u32*>(zeros.data() + NativeRunBlock::kCount) = 1;
    // The whole block is compared, so a stray write to a record, a draw or the count would all be
    // noticed.
    EXPECT_EQ(rig.block, zeros);
    // A matching member is counted, not joined; the table stays.
    bool joined = true;
    EXPECT_EQ(rig.Confirm(rig.Draw(0), rig.State(), &joined), kNativePrepConfirmed);
    EXPECT_FALSE(joined);
    EXPECT_TRUE(rig.table.valid);
    EXPECT_EQ(rig.stats.prep_confirmed, 1u);
    EXPECT_EQ(rig.stats.joins, 0u);
    EXPECT_EQ(rig.run.draws_written, 1u);
}

TEST(NativePrepTable, ConfirmedMembersJoinWithoutExecutingUntilTheEnd) {
    PrepRig rig;
    for (u32 p = 0; p < kMembers; ++p) {
        bool joined = false;
        EXPECT_EQ(rig.Confirm(rig.Draw(p), rig.State(p), &joined), kNativePrepConfirmed) << p;
        EXPECT_TRUE(joined);
        // The opener plus the p + 1 members joined so far: 2, 3, then 4. The count word moves in
        // step, which is what makes a prepared record part of the draw.
        EXPECT_EQ(rig.run.draws_written, 2 + p);
        EXPECT_EQ(*rig.run.draw_count_word, 2 + p);
        // The last member uses up the table: for p = 2, 3 < 3 is false.
        EXPECT_EQ(rig.table.valid, p + 1 < kMembers);
    }
    EXPECT_EQ(rig.stats.prep_confirmed, kMembers);
    EXPECT_EQ(rig.stats.joins, kMembers);
    EXPECT_EQ(rig.stats.prep_confirmed_colour, 0u);
    for (const u64 refused : rig.stats.prep_confirm_refused) {
        EXPECT_EQ(refused, 0u);
    }
}

// Each row changes one thing of the second member's draw or state.
TEST(NativePrepTable, EveryRefusalReasonIsReached) {
    struct Row {
        u32 refusal;
        std::function<void(PrepRig&, NativePrepDraw&, NativePrepState&)> change;
    };
    // The changes apply to member 1 after member 0 has joined. Its record is then 2 and
    // draws_written is 2, so adding one already refuses the slot. A table count of 1 leaves member
    // 1, at position 1, without a key.
    const std::vector<Row> rows = {
        {kNativePrepRefusedOrder,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.rec_tag ^= 1; }},
        {kNativePrepRefusedOrder,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.rec_member += 1; }},
        {kNativePrepRefusedKey,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.rec_key += 2; }},
        {kNativePrepRefusedKey,
         [](PrepRig& r, NativePrepDraw&, NativePrepState&) { r.table.count = 1; }},
        {kNativePrepRefusedRun,
         [](PrepRig& r, NativePrepDraw&, NativePrepState&) { r.run.open = false; }},
        {kNativePrepRefusedRun,
         [](PrepRig& r, NativePrepDraw&, NativePrepState&) { r.run.legacy = true; }},
        {kNativePrepRefusedDraw,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.plain = false; }},
        {kNativePrepRefusedDraw,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.draw_class = 2; }},
        {kNativePrepRefusedDraw, [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.skip = 1; }},
        {kNativePrepRefusedDraw,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.indexed = false; }},
        {kNativePrepRefusedDraw,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.indirect = true; }},
        {kNativePrepRefusedDraw,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.pipeline = &d; }},
        {kNativePrepRefusedPayload,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.payload = false; }},
        {kNativePrepRefusedPayload,
         [](PrepRig&, NativePrepDraw& d, NativePrepState&) { d.payload_key = 78; }},
        {kNativePrepRefusedSlot,
         [](PrepRig& r, NativePrepDraw&, NativePrepState&) { r.run.draws_written += 1; }},
        {kNativePrepRefusedSlot,
         [](PrepRig& r, NativePrepDraw&, NativePrepState&) { r.run.draws_written = 64; }},
        {kNativePrepRefusedRecorded,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.join.recorded += 1; }},
        {kNativePrepRefusedRecorded,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.join.tick += 1; }},
        {kNativePrepRefusedImages,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.join.tex_gen += 1; }},
        {kNativePrepRefusedImages,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.join.tex_meta_gen += 1; }},
        {kNativePrepRefusedImages,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.join.image_epoch += 1; }},
        {kNativePrepRefusedContext,
         [](PrepRig& r, NativePrepDraw&, NativePrepState& s) {
             s.join.ctx_stamp += 1;
             // A moved stamp alone does not refuse a member. The live window must also differ from
             // the run's in a compared register.
             r.live[0x10] = 1; // a context register changed
         }},
        {kNativePrepRefusedExtents,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.join.draw_words[3] = 1; }},
        {kNativePrepRefusedExtents,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.join.index_size = 4; }},
        {kNativePrepRefusedExtents,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.join.query_open = true; }},
        {kNativePrepRefusedColour,
         [](PrepRig& r, NativePrepDraw&, NativePrepState& s) {
             r.run.colour = true;
             s.colour_ok = false;
         }},
        {kNativePrepRefusedMemory,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.dirty_epoch += 1; }},
        {kNativePrepRefusedMemory,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.bc_gen += 1; }},
        {kNativePrepRefusedCounts,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.index_count = 7; }},
        {kNativePrepRefusedCounts,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.index_count = 0xFFFFFFFFu; }},
        {kNativePrepRefusedCounts,
         [](PrepRig& r, NativePrepDraw&, NativePrepState& s) {
             r.run.ring = true;
             s.instance_count = 2;
         }},
        {kNativePrepRefusedRingInput,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.first_index_address += 2; }},
        {kNativePrepRefusedRingInput,
         [](PrepRig& r, NativePrepDraw&, NativePrepState& s) {
             // With ring_written clear a differing index_address is let through: the joining test
             // passes 0x5000 for all three members.
             r.table.ring_written = true;
             s.index_address = 0x5002;
         }},
        {kNativePrepRefusedRingUd,
         [](PrepRig& r, NativePrepDraw&, NativePrepState& s) {
             r.table.ring_written = true;
             s.ring_ud_same = false;
         }},
        // What the back's record reads differs from what was prepared
        // (user data or a V# rewritten after the game's call).
        {kNativePrepRefusedRingUd,
         [](PrepRig&, NativePrepDraw&, NativePrepState& s) { s.words_hash = 1; }},
    };
    // Indexed by reason, so a reason added without a row here fails the loop at the end.
    std::array<bool, kNativePrepRefusals> reached{};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // A refusal ends the table, so each row needs a fresh rig.
        PrepRig rig;
        // Member 0 joins first, so the refusal meets a table already in use. This is also the
        // single join counted below.
        ASSERT_EQ(rig.Confirm(rig.Draw(0), rig.State()), kNativePrepConfirmed);
        NativePrepDraw draw = rig.Draw(1);
        NativePrepState state = rig.State(1);
        // Entry 1's own index address. Without it, the rows that set ring_written would differ in
        // the index address as well as in what they mean to test.
        state.index_address = 0x5100;
        rows[i].change(rig, draw, state);
        // Read after the change, since two rows alter draws_written itself.
        const u32 written = rig.run.draws_written;
        EXPECT_EQ(rig.Confirm(draw, state), rows[i].refusal);
        EXPECT_EQ(rig.stats.prep_confirm_refused[rows[i].refusal], 1u);
        // The draw then executes the ordinary way: nothing joined, the
        // table ends, the prepared record stays past the count word.
        EXPECT_FALSE(rig.table.valid);
        EXPECT_EQ(rig.run.draws_written, written);
        EXPECT_EQ(rig.stats.joins, 1u);
        // Even a fully matching draw of the refused member finds no table any more.
        EXPECT_EQ(rig.Confirm(rig.Draw(1), rig.State(1)), ~0u);
        reached[rows[i].refusal] = true;
    }
    for (u32 r = 0; r < kNativePrepRefusals; ++r) {
        EXPECT_TRUE(reached[r]) << r;
    }
}

// A context stamp that moved over unchanged compared registers (only the
// index-buffer registers rewritten) keeps the member.
TEST(NativePrepTable, IndexRegisterRewriteKeepsTheMember) {
    PrepRig rig;
    NativePrepState state = rig.State();
    // The run was opened at stamp 4, so the stamps differ and the register windows have to decide.
    state.join.ctx_stamp = 5;
    // The window is indexed from kNativeCtxBase, so the absolute register number is reduced by it.
    // The state already points at this window.
    rig.live[0xA1FA - kNativeCtxBase] = 0x1234; // VGT_DMA_BASE
    EXPECT_EQ(rig.Confirm(rig.Draw(0), state), kNativePrepConfirmed);
    // The run takes over the new stamp, so a later member arriving with 5 agrees with it again.
    EXPECT_EQ(rig.run.ctx_stamp, 5u);
    EXPECT_EQ(rig.stats.epoch_same, 1u);
}

TEST(NativePrepTable, AFullBlockTakesOnlyWhatFits) {
    PrepRig rig;
    // A block has 64 places, so 62 used leave room for two of the three members.
    rig.run.draws_written = 62;
    NativePrepWrite(rig.batch, kMembers, false, kTag, kFirst, rig.run, rig.table, rig.stats);
    EXPECT_TRUE(rig.table.valid);
    EXPECT_EQ(rig.table.count, 2u);
    // With no place left, the write also ends the table that the previous write had made valid.
    rig.run.draws_written = 64;
    NativePrepWrite(rig.batch, kMembers, false, kTag, kFirst, rig.run, rig.table, rig.stats);
    EXPECT_FALSE(rig.table.valid);
}

} // namespace
} // namespace vk_native_prep_table_test
