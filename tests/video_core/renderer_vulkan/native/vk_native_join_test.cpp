// The open native run's decisions: the open-fail table, the room check of a
// run's bindings, the context comparison, the cheap join checks in their
// order, the barrier kept by a barrier close, and the GPU verification over
// synthetic front rings, GPU records and run unions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"

namespace {

using namespace Vulkan;
namespace NR = AmdGpu::NativeRec;

// --- the context census of the diagnostics --------------------------------------------------

// Register 0x10 changes at every context close, 0x3 and 0x200 at every
// second, 0x3ff at one: the line comes at the 65,536th close with the
// registers by count (equal counts by register), and a copy that does not
// hold the whole window counts nothing.
TEST(NativeDiag, ContextCloseLineAtEvery65536thCloseWithTheMostChangedRegisters) {
    // The census keeps its counts across calls, so one object has to see the whole series of
    // closes before a line comes out.
    NativeDiagCensus census;
    NativeCtxWindow opener{};
    NativeCtxWindow live{};
    for (u64 i = 1; i <= kNativeDiagEvery; ++i) {
        // Starting again from the opener's window makes a register differ only in the passes that
        // plant it; otherwise 0x200 and 0x3 would count at odd closes too.
        live = opener;
        live[0x10] = 1;
        // 65536 / 2 = 32768 changes for both registers. 0x200 is written first here, yet 0x3 must
        // come first in the line, which shows the tie is settled by register number and not by
        // order of writing.
        if (i % 2 == 0) {
            live[0x200] = 7;
            live[0x3] = 7;
        }
        if (i == 5) {
            live[0x3ff] = 9;
        }
        const std::string line = NativeDiagContextClose(census, live, opener);
        // ASSERT ends the test at the first early line instead of reporting up to 65,535 failures.
        if (i < kNativeDiagEvery) {
            ASSERT_EQ(line, "") << i;
        } else {
            EXPECT_EQ(line, "NativeDiag: 65536 epoch closes, changed context regs: 0x10=65536 "
                            "0x3=32768 0x200=32768 0x3ff=1");
        }
    }
    // 100 words cannot reach register 0x3ff, so the copy is too short to compare. The close is not
    // counted either: closes stays where the full series left it.
    const std::vector<u32> short_copy(100, 0);
    EXPECT_EQ(NativeDiagContextClose(census, live, short_copy), "");
    EXPECT_EQ(census.closes, kNativeDiagEvery);
    // Only the 16 most changed registers are listed.
    NativeDiagCensus many;
    // Register r changes at every (r + 1)th close, so its count is 65536 / (r + 1) rounded down:
    // 21845 for r = 2, 4096 for r = 15 and 3855 for r = 16. The counts fall strictly, so the cut
    // after sixteen is unambiguous.
    for (u64 i = 1; i <= kNativeDiagEvery; ++i) {
        live = opener;
        for (u32 r = 0; r < 20; ++r) {
            live[r] = i % (r + 1) == 0 ? 1 : 0;
        }
        const std::string line = NativeDiagContextClose(many, live, opener);
        if (i == kNativeDiagEvery) {
            EXPECT_NE(line.find(" 0x0=65536 0x1=32768 0x2=21845 "), std::string::npos) << line;
            EXPECT_NE(line.find(" 0xf=4096"), std::string::npos) << line;
            // 0x10 is the seventeenth register by count. The leading space and the equals sign
            // keep the search from matching part of another entry.
            EXPECT_EQ(line.find(" 0x10="), std::string::npos) << line;
        }
    }
}

// --- open-fail table and room -------------------------------------------------------------

TEST(NativeOpenFail, LinesAreCountedAndThe25thOnlyInTheTotals) {
    NativeStats stats;
    NativeCountRefusal(stats, NativeOpenLine::kPrecondition, false);
    // The same line refused again shares its entry; the last argument feeds only the separate
    // colour total checked at the end.
    NativeCountRefusal(stats, NativeOpenLine::kPrecondition, true);
    EXPECT_EQ(NativeRefusalsAt(stats, NativeOpenLine::kPrecondition), 2);
    for (s32 line = 1; line < 24; ++line) {
        NativeCountRefusal(stats, 6000 + line, false);
    }
    NativeCountRefusal(stats, 7000, false);
    EXPECT_EQ(NativeRefusalsAt(stats, 6023), 1);
    EXPECT_EQ(NativeRefusalsAt(stats, 7000), 0);
    // Two refusals at kPrecondition, 23 in the loop and the one without an entry: the total loses
    // nothing when the table is full.
    EXPECT_EQ(stats.open_fail, 2 + 23 + 1);
    EXPECT_EQ(stats.open_fail_colour, 1);
}

TEST(NativeOpenFail, BindingsThatWouldOverflowTheSlotListAreRefusedByLine) {
    // A line of 0 means the bindings fit. The limit is 40 entries: 34 slots and 6 appended ones
    // fit, 35 and 6 do not. The row with 0xFFFFFFFF slots guards against wrapping, since
    // 0xFFFFFFFF + 4 is 3 in 32 bits and would look like plenty of room.
    const struct {
        u32 slots;
        bool colour;
        u32 gpu_mode;
        bool pt2;
        s32 line;
    } cases[] = {
        {35, false, 0, false, 0},
        {39, false, 0, false, 0}, // records only: 40 entries
        {40, false, 0, false, NativeOpenLine::kBindingRoom},
        {36, true, 0, false, 0}, // records, vbuf, dbg, vbuf2: 40
        {37, true, 0, false, NativeOpenLine::kBindingRoom},
        {36, false, 1, false, 0},
        {37, false, 3, false, NativeOpenLine::kNoRoom},
        {36, false, 1, true, NativeOpenLine::kNoRoom},
        {35, true, 1, false, NativeOpenLine::kBindingRoom}, // 6 appends
        {34, true, 3, false, 0},
        {0xFFFFFFFFu, true, 0, false, NativeOpenLine::kBindingRoom},
    };
    for (const auto& c : cases) {
        // The count appended depends on the run's kind and the mode, so it is computed for each
        // row and the room check sees the same number a run would add.
        const u32 appended = NativeRunBindingCount(c.colour, c.gpu_mode, true);
        EXPECT_EQ(NativeRoomLine(c.slots, appended, c.gpu_mode, c.pt2), c.line)
            << c.slots << " slots, colour " << c.colour << ", mode " << c.gpu_mode;
    }
    // A plain run appends one binding and colour two more. With the last flag and mode 3 as well,
    // the count reaches the 6 used in the rows above.
    EXPECT_EQ(NativeRunBindingCount(false, 0, false), 1u);
    EXPECT_EQ(NativeRunBindingCount(true, 0, false), 3u);
    EXPECT_EQ(NativeRunBindingCount(true, 3, true), 6u);
}

// --- the join's cheap checks --------------------------------------------------------------

struct NativeJoinFixture : ::testing::Test {
    NativeRun run;
    NativeCtxWindow snapshot{};
    NativeCtxWindow live{};
    NativeStats stats;
    NativeJoinState draw;
    // Only the address is used, as a pipeline identity to compare; the value is not read.
    int pipeline_tag = 0;

    // Makes the run and the draw agree wherever the join check compares them, so that a test can
    // break one condition at a time. It assigns only part of the fields, so a caller running it
    // again must first reset run and draw.
    void SetUp() override {
        run.open = true;
        run.pipeline = &pipeline_tag;
        run.payload_key = 77;
        run.recorded_at_open = 10;
        run.tick_at_open = 3;
        run.ctx_stamp = 5;
        run.index_size = 2;
        // The words are all different and none is zero, so a comparison against the wrong word or
        // an empty window would not pass by luck.
        for (u32 i = 0; i < kNativeCtxWords; ++i) {
            snapshot[i] = i * 3 + 1;
        }
        live = snapshot;
        draw.pipeline = &pipeline_tag;
        draw.payload = true;
        draw.indexed = true;
        draw.payload_key = 77;
        draw.recorded = 10;
        draw.tick = 3;
        draw.ctx_stamp = 5;
        // The draw refers to live's storage, so tests change live directly and need not set this
        // again.
        draw.ctx_window = live.data();
        draw.index_size = 2;
    }
    // This is not a pure query: a passing check may move the run's context stamp and count in
    // stats, so calling it twice can differ from calling it once.
    u32 Check() {
        return NativeJoinCheck({run, snapshot}, draw, stats);
    }
};

TEST_F(NativeJoinFixture, AFittingDrawPasses) {
    EXPECT_EQ(Check(), 0u);
}

TEST_F(NativeJoinFixture, The65thDrawClosesWithReason4) {
    // The opener already takes one command, so the count starts at 1. Every count below kMaxDraws
    // still has room for one more draw.
    for (u32 member = 1; member < NativeRunBlock::kMaxDraws; ++member) {
        run.draws_written = member;
        ASSERT_EQ(Check(), 0u) << member;
    }
    run.draws_written = NativeRunBlock::kMaxDraws;
    EXPECT_EQ(Check(), u32{kNativeCloseFull});
    // The full run is checked again to get the reason. After two checks and one close the counter
    // is 1, so closes are counted by NativeCloseRun and not by the check.
    NativeCloseRun(run, Check(), stats);
    EXPECT_FALSE(run.open);
    EXPECT_EQ(stats.closes[4], 1u);
}

TEST_F(NativeJoinFixture, ARewriteOfOnlyTheIndexBufferRegistersCountsEpochSame) {
    // These four registers may differ from the snapshot without ending the run. The subtraction
    // turns a register number into an index of the window.
    for (const u32 reg : {0xA1F9u, 0xA1FAu, 0xA29Eu, 0xA29Fu}) {
        live[reg - kNativeCtxBase] ^= 0x1234;
    }
    // A stamp other than the run's 5 is what makes the check compare the windows word by word.
    draw.ctx_stamp = 6;
    EXPECT_EQ(Check(), 0u);
    EXPECT_EQ(stats.epoch_same, 1u);
    EXPECT_EQ(run.ctx_stamp, 6u);
    // The adopted stamp needs no second comparison.
    EXPECT_EQ(Check(), 0u);
    EXPECT_EQ(stats.epoch_same, 1u);
}

TEST_F(NativeJoinFixture, AnyOtherContextRegisterClosesWithReason6) {
    // The rows hold the neighbours on both sides of the exempt pairs 0xA1F9-0xA1FA and
    // 0xA29E-0xA29F, and the far ends 0xA000 and 0xA3FF, so an exemption one register too wide
    // would show.
    for (const u32 reg : {0xA000u, 0xA1F8u, 0xA1FBu, 0xA29Du, 0xA2A0u, 0xA3FFu}) {
        live = snapshot;
        live[reg - kNativeCtxBase] ^= 1;
        // The same stamp serves every row because a failed comparison must not be adopted by the
        // run; if it were, the second row would find equal stamps and pass.
        draw.ctx_stamp = 9;
        EXPECT_EQ(Check(), u32{kNativeCloseContext}) << std::hex << reg;
    }
    EXPECT_EQ(stats.epoch_same, 0u);
}

// Each check and its reason, one failing condition per row; the order of
// the checks shows in the rows that fail two at once.
TEST_F(NativeJoinFixture, EachCheckClosesWithItsReason) {
    // A second object, so its address differs from pipeline_tag's and stands for another pipeline.
    int other = 0;
    // The lambdas capture nothing and so convert to plain function pointers; the fixture and the
    // other pipeline's address reach them as arguments.
    const struct {
        const char* name;
        void (*apply)(NativeJoinFixture&, int*);
        u32 reason;
    } cases[] = {
        {"segment", [](NativeJoinFixture& f, int*) { f.run.seg_written = true; }, 15},
        {"pipeline", [](NativeJoinFixture& f, int* p) { f.draw.pipeline = p; }, 2},
        {"ring",
         [](NativeJoinFixture& f, int*) {
             // The row needs both halves: a run that has a ring and a draw that does not fit it.
             f.run.ring = true;
             f.draw.ring_ok = false;
         },
         13},
        {"no payload", [](NativeJoinFixture& f, int*) { f.draw.payload = false; }, 3},
        {"not indexed", [](NativeJoinFixture& f, int*) { f.draw.indexed = false; }, 3},
        {"payload key", [](NativeJoinFixture& f, int*) { f.draw.payload_key = 1; }, 3},
        {"recorded", [](NativeJoinFixture& f, int*) { f.draw.recorded = 11; }, 5},
        {"tick", [](NativeJoinFixture& f, int*) { f.draw.tick = 4; }, 5},
        {"texture generation", [](NativeJoinFixture& f, int*) { f.draw.tex_gen = 1; }, 11},
        {"metadata generation", [](NativeJoinFixture& f, int*) { f.draw.tex_meta_gen = 1; }, 11},
        {"image epoch", [](NativeJoinFixture& f, int*) { f.draw.image_epoch = 1; }, 11},
        {"target extent", [](NativeJoinFixture& f, int*) { f.draw.draw_words[3] = 1; }, 7},
        {"depth extent", [](NativeJoinFixture& f, int*) { f.draw.draw_word8 = 1; }, 7},
        {"index size", [](NativeJoinFixture& f, int*) { f.draw.index_size = 4; }, 7},
        {"query", [](NativeJoinFixture& f, int*) { f.draw.query_open = true; }, 7},
        {"pipeline before payload",
         [](NativeJoinFixture& f, int* p) {
             // The payload alone would give 3. Getting 2 shows that the pipeline is checked first.
             f.draw.pipeline = p;
             f.draw.payload = false;
         },
         2},
        {"full before recorded",
         [](NativeJoinFixture& f, int*) {
             // A full run gives 4 and a recorded count of 99 against 10 gives 5; the 4 shows that
             // room is checked first.
             f.run.draws_written = 64;
             f.draw.recorded = 99;
         },
         4},
        {"legacy runs skip the count and tick",
         [](NativeJoinFixture& f, int*) {
             // For another run the 64 draws would give 4 and the tick 5, yet a legacy run still
             // passes with 0.
             f.run.legacy = true;
             f.run.draws_written = 64;
             f.draw.tick = 99;
         },
         0},
    };
    for (const auto& c : cases) {
        // SetUp leaves fields such as seg_written, legacy and query_open alone, so without fresh
        // objects a row's change would leak into the rows after it.
        run = NativeRun{};
        draw = NativeJoinState{};
        SetUp();
        c.apply(*this, &other);
        EXPECT_EQ(Check(), c.reason) << c.name;
    }
}

TEST_F(NativeJoinFixture, APipelineChangeIsCensusedByItsTerms) {
    int other = 0;
    draw.pipeline = &other;
    draw.fixed_same = true;
    draw.has_native = true;
    draw.ctx_stamp = 8;
    EXPECT_EQ(Check(), u32{kNativeClosePipeline});
    // The index is a sum of powers of two, 8 + 4 + 1 = 13, so each combination of terms has its
    // own counter.
    EXPECT_EQ(stats.pipeline_change[8 + 4 + 1], 1u);
}

// The census terms from two pipeline keys: the fixed-function block (from
// the patch control points to the key's end) and the 32 vertex formats are
// compared apart; the stage keys count in neither.
TEST(NativePipelineChangeTerms, FixedStateAndVertexFormatsApart) {
    // The stage, format and fixed parts all start with non-zero values, so the rows change real
    // contents and not only an empty key.
    GraphicsPipelineKey run{};
    run.stage_keys[3] = 1;
    run.vertex_formats[0] = 109;
    run.num_color_attachments = 1;
    run.primitive_bits = 4;
    // The two flags are the expected answers, true for an unchanged part. The rows touch the ends
    // of each part, such as format 31 of 32, so a comparison that stops one element early would
    // fail.
    const struct {
        const char* name;
        void (*change)(GraphicsPipelineKey&);
        bool fixed;
        bool formats;
    } rows[] = {
        {"only another program", [](GraphicsPipelineKey& k) { k.stage_keys[3] = 2; }, true, true},
        {"another vertex format", [](GraphicsPipelineKey& k) { k.vertex_formats[31] = 1; }, true,
         false},
        {"the first fixed word", [](GraphicsPipelineKey& k) { k.patch_control_points = 3; }, false,
         true},
        {"the last fixed word", [](GraphicsPipelineKey& k) { k.primitive_bits = 5; }, false, true},
        {"a blend and a format",
         [](GraphicsPipelineKey& k) {
             k.blend_controls[7] = 1;
             k.vertex_formats[0] = 0;
         },
         false, false},
    };
    for (const auto& row : rows) {
        // The draw's key starts as a copy of the run's, so the row's change is the only difference
        // between them.
        GraphicsPipelineKey draw = run;
        row.change(draw);
        NativeJoinState state;
        NativePipelineChangeTerms(draw, run, state);
        EXPECT_EQ(state.fixed_same, row.fixed) << row.name;
        EXPECT_EQ(state.formats_same, row.formats) << row.name;
    }
}

// A barrier close: the barrier the placement asked for (and its buffer
// already counts as made) goes to the draw's own list; the run keeps only
// the barriers it had.
TEST(NativeJoinSettle, ABarrierCloseKeepsTheBarrierForTheOrdinaryPath) {
    NativeStats stats;
    // Two barriers stand for those the run held before this join. The 2 passed with the list marks
    // that boundary, and whatever lies past it was added by the draw being settled.
    std::vector<vk::BufferMemoryBarrier2> run_barriers(2);
    vk::BufferMemoryBarrier2 added{};
    // Size and offset are set to recognisable values so the test can tell that this very barrier
    // was moved, not a default one.
    added.size = 4096;
    added.offset = 256;
    run_barriers.push_back(added);
    std::vector<vk::BufferMemoryBarrier2> draw_barriers;
    EXPECT_EQ(NativeJoinSettle({run_barriers, 2}, true, false, draw_barriers, stats),
              u32{kNativeCloseBarrier});
    ASSERT_EQ(draw_barriers.size(), 1u);
    EXPECT_EQ(draw_barriers[0].offset, 256u);
    EXPECT_EQ(draw_barriers[0].size, 4096u);
    EXPECT_EQ(run_barriers.size(), 2u);
    EXPECT_EQ(stats.barriers_kept, 1u);

    // With nothing past the boundary the two flags decide: either one alone closes for join work,
    // and neither lets the draw join. In the first call above the added barrier took precedence
    // over the same flag.
    draw_barriers.clear();
    EXPECT_EQ(NativeJoinSettle({run_barriers, 2}, true, false, draw_barriers, stats),
              u32{kNativeCloseJoinWork});
    EXPECT_EQ(NativeJoinSettle({run_barriers, 2}, false, true, draw_barriers, stats),
              u32{kNativeCloseJoinWork});
    EXPECT_EQ(NativeJoinSettle({run_barriers, 2}, false, false, draw_barriers, stats), 0u);
    EXPECT_TRUE(draw_barriers.empty());
}

// --- comparisons of joined members ----------------------------------------------------------

NativeMemberRecord CompareRecord() {
    // Shared by both comparison tests. User-data word k is 0x50 + k, which is where the 0x54
    // expected for word 4 comes from; only slots 1 and 7 and binding 2 are filled.
    NativeMemberRecord r{};
    for (u32 k = 0; k < 16; ++k) {
        r.user_data[k] = 0x50 + k;
    }
    r.slot_offset[1] = 0x100;
    r.slot_range[1] = 0x40;
    r.slot_offset[7] = 0x2000;
    r.slot_range[7] = 0x10;
    r.vbuf_offset[2] = 0x300;
    r.vbuf_bound[2] = 0xFFFFFFFFu;
    return r;
}

TEST(NativeJoinCompare, PreparedMembersReportTheirFirstDifference) {
    const NativeMemberRecord prepared = CompareRecord();
    const NativeDrawCommand draw{6, 1, 12, 3, 0};
    // Bits 1 and 7 select the slots to compare; a difference in another slot has to go unnoticed.
    const u64 slots = 1ull << 1 | 1ull << 7;
    NativeStats stats;
    EXPECT_EQ(NativePrepCompare(prepared, draw, prepared, draw, slots, true, 1, 4, stats), "");
    // An empty text means the planted change must not be reported: slot 8 is outside the mask, and
    // vertex offsets count only for a colour run.
    const struct {
        const char* name;
        void (*plant)(NativeMemberRecord&, NativeDrawCommand&);
        bool colour;
        const char* text;
    } cases[] = {
        {"user data", [](NativeMemberRecord& r, NativeDrawCommand&) { r.user_data[15] = 0; }, true,
         "user data"},
        {"slot", [](NativeMemberRecord& r, NativeDrawCommand&) { r.slot_range[7] = 0x20; }, true,
         "buffer 7 (0x2000+0x10 vs 0x2000+0x20)"},
        {"uncovered slot", [](NativeMemberRecord& r, NativeDrawCommand&) { r.slot_range[8] = 1; },
         true, ""},
        {"binding", [](NativeMemberRecord& r, NativeDrawCommand&) { r.vbuf_offset[2] = 0; }, true,
         "vertex offsets"},
        {"binding of a plain run",
         [](NativeMemberRecord& r, NativeDrawCommand&) { r.vbuf_offset[2] = 0; }, false, ""},
        {"command", [](NativeMemberRecord&, NativeDrawCommand& d) { d.vertex_offset = -1; }, true,
         "command (6 1 12 3 0 vs 6 1 12 -1 0)"},
    };
    for (const auto& c : cases) {
        NativeMemberRecord joined = prepared;
        NativeDrawCommand joined_draw = draw;
        c.plant(joined, joined_draw);
        EXPECT_EQ(
            NativePrepCompare(prepared, draw, joined, joined_draw, slots, c.colour, 2, 4, stats),
            c.text)
            << c.name;
    }
    // The equal pair at the start, the uncovered slot and the plain run's binding are the 3 that
    // agree; user data, slot, binding and command are the 4 that differ.
    EXPECT_EQ(stats.prep_compare_ok, 3u);
    EXPECT_EQ(stats.prep_compare_mismatch, 4u);
}

// A ring record and its table against the joined record: slot 1 in a
// buffer whose guest base ends 0xF00, slot 7 fixed, user-data word 3 held
// by the table, binding 2 in a buffer at 0x7000.
TEST(NativeJoinCompare, RingRecordsReadThroughTheTable) {
    const NativeMemberRecord joined = CompareRecord();
    NativeRingTableInput in;
    in.slot_mask = 1ull << 1 | 1ull << 7;
    in.fixed_mask = 1ull << 7;
    in.ud_mask = 1u << 3;
    // The table supplies what the ring record cannot: word 3 and fixed slot 7 come from the
    // opener, so both have to match the joined record here.
    in.opener_user_data[3] = joined.user_data[3];
    in.opener_offset[7] = 0x2000;
    in.opener_range[7] = 0x10;
    in.buffer_guest[1] = 0x5F00;
    in.binding_guest[2] = 0x7000;
    in.binding_mask = 1u << 2;
    NativeTable table;
    ASSERT_EQ(NativeBuildRingTable(in, table), NativeRingRefusal::None);
    std::array<u64, 40> guest{};
    std::array<u32, 40> range{};
    // The ring side holds guest addresses and the joined side offsets into buffers. The table's
    // base bridges them: 0x6000 - 0x5F00 = 0x100 for slot 1, and 0x7300 - 0x7000 = 0x300 for
    // binding 2. Slot 7 stays zero here because it is fixed.
    guest[1] = 0x5F00 + 0x100;
    range[1] = 0x40;
    std::array<u64, 16> binding{};
    binding[2] = 0x7300;
    std::array<u32, 16> ud = joined.user_data;
    ud[3] = 0xDEAD; // not read: the table holds it
    NativeMemberRecord ring;
    NativeRingRecord(ud, in.slot_mask, in.fixed_mask, guest, range, binding, in.binding_mask, ring);
    NativeStats stats;
    EXPECT_EQ(NativeRingCompare(&ring, table, joined, in.ud_mask, in.slot_mask, true, 5, stats),
              "");
    // A missing ring record is a mismatch of its own, not a skipped comparison; it is one of the
    // four counted at the end.
    EXPECT_EQ(NativeRingCompare(nullptr, table, joined, in.ud_mask, in.slot_mask, true, 5, stats),
              "no ring");
    NativeMemberRecord other = ring;
    other.user_data[4] = 1;
    EXPECT_EQ(NativeRingCompare(&other, table, joined, in.ud_mask, in.slot_mask, true, 5, stats),
              "ud 4: ring 0x1 join 0x54");
    // Copied afresh because only the first difference is reported; the changed user-data word
    // would hide the buffer. The 8 added to the ring offset comes through the table unchanged, as
    // 0x108 against 0x100.
    other = ring;
    other.slot_offset[1] += 8;
    EXPECT_EQ(NativeRingCompare(&other, table, joined, in.ud_mask, in.slot_mask, true, 5, stats),
              "buffer 1: ring 0x108+0x40 join 0x100+0x40");
    other = ring;
    other.vbuf_offset[2] += 4;
    EXPECT_EQ(NativeRingCompare(&other, table, joined, in.ud_mask, in.slot_mask, true, 5, stats),
              "vertex location 2: ring 0x304 join 0x300");
    // The same record with its wrong vertex offset agrees once colour is false, and makes the
    // second of the two counted as ok.
    EXPECT_EQ(NativeRingCompare(&other, table, joined, in.ud_mask, in.slot_mask, false, 5, stats),
              "");
    EXPECT_EQ(stats.ring_compare_ok, 2u);
    EXPECT_EQ(stats.ring_compare_mismatch, 4u);
}

// --- GPU verification -----------------------------------------------------------------------

// Synthetic recording of job slot 3: one front ring, GPU record array and
// union table, and a draw the back computed that agrees with them.
class NativeGpuVerifyFixture : public ::testing::Test, public NativeBufferLookup {
public:
    static constexpr u32 kSlot = 3;
    // The top four bits carry the job slot, which selects the ring, record and union arrays; the
    // tag is 0x30000042.
    static constexpr u32 kTag = kSlot << 28 | 0x42;
    // More than one lap of the 65536-entry ring: 70000 - 65536 = 4464. An index used without the
    // modulo would run past the arrays.
    static constexpr u32 kMember = 70000; // ring position 4464
    static constexpr u64 kKey = 0x20001000;
    // The low 32 bits of this address are zero. The GPU record stores only low words, so the
    // expected texts show 0x2000-0x100000000 = 0x2000: the subtraction is done in 32 bits.
    static constexpr u64 kBufferBase = 0x100000000;
    static constexpr u64 kIndexBase = 0x180000000;

    // Shared by the tests (each publishes its own entry over the last).
    static inline std::vector<NR::RingEntry> ring = std::vector<NR::RingEntry>(NR::kRingRecords);
    static inline std::vector<u8> recs =
        std::vector<u8>(u64{NR::kRingRecords} * NR::GpuRecord::Bytes);
    static inline std::vector<NR::RunUnion> unions = std::vector<NR::RunUnion>(NR::kUnions);
    // The entry, the GPU record and the union are staged here and reach the shared arrays only
    // through Publish. A test that edits them after SetUp must publish again, while changes to the
    // draw's own arrays take effect at once.
    NR::DrawRecord entry{};
    std::array<u8, NR::GpuRecord::Bytes> gpu{};
    NR::RunUnion run_union{};

    std::array<u32, 16> user_data{};
    std::array<u32, 40> offsets{};
    std::array<u32, 40> ranges{};
    std::array<u64, 40> bases{};
    std::array<u32, 16> binding_offsets{};
    std::array<AmdGpu::CpSplit::VertexAttributeDerived, 2> attributes{};
    NativeVerifyDraw draw;
    NativeStats stats;
    std::map<u64, u64> buffers; // begin -> end

    // Finds the buffer holding an address, with the end exclusive. On a miss it returns false and
    // leaves base untouched, so a caller must not use base then.
    bool BaseAt(u64 address, u32, u64& base) const override {
        for (const auto& [begin, end] : buffers) {
            if (address >= begin && address < end) {
                base = begin;
                return true;
            }
        }
        return false;
    }

    void SetUp() override {
        // The verification finds its data through these globals by job slot, so they must point at
        // the arrays before it runs.
        NR::g_rings[kSlot] = ring.data();
        NR::g_gpu_recs[kSlot] = recs.data();
        NR::g_unions[kSlot] = unions.data();
        buffers[kBufferBase] = kBufferBase + 0x1000000;
        buffers[kIndexBase] = kIndexBase + 0x100000;

        for (u32 k = 0; k < 16; ++k) {
            user_data[k] = 0x1000 + k;
            GpuWord(NR::GpuRecord::PushData + 4 * k, user_data[k]);
        }
        // Slots 0 and 2 read the buffer at +0x400 and +0x2000.
        const std::array<std::pair<u32, u32>, 2> slots{{{0, 0x400}, {2, 0x2000}}};
        for (const auto& [s, offset] : slots) {
            offsets[s] = offset;
            ranges[s] = 0x100;
            bases[s] = kBufferBase;
            // The job's side keeps the low word of the guest address while the draw's side keeps
            // the offset in the buffer; 0x100000400 becomes 0x400, and with the base taken off
            // both agree.
            GpuWord(NR::GpuRecord::BufferLow + 4 * s, static_cast<u32>(kBufferBase + offset));
            GpuWord(NR::GpuRecord::BufferSize + 4 * s, 0x100);
            run_union.lowest[s] = kBufferBase;
            run_union.highest[s] = kBufferBase + 0x10000;
        }
        draw.slot_mask = 0b101;
        // One vertex stream at location 4.
        entry.vb_count = 1;
        entry.vb_addr[0] = kBufferBase + 0x8000;
        attributes[0].location = 4;
        binding_offsets[4] = 0x8000;
        // The GPU record is indexed by attribute location, 4, with four bytes to a word, whereas
        // the entry and the union number the same stream 0.
        GpuWord(NR::GpuRecord::VertexLow + 4 * 4, static_cast<u32>(kBufferBase + 0x8000));
        run_union.vb_lowest[0] = kBufferBase + 0x8000;
        run_union.vb_highest[0] = kBufferBase + 0x9000;

        // The stamp is the member number plus one, 70001. It tells this member from another one
        // that lands on the same ring position a lap earlier or later.
        entry.stamp = kMember + 1;
        entry.position = 2;
        entry.tag = kTag;
        // The run's first member is 70000 - 2 = 69998, so the head and the position of 2 lead back
        // to this member.
        entry.head = kMember - 2;
        entry.packet = kKey;
        // 0x60 bytes into the index buffer at 2 bytes an index is first index 48, the 0x30 in the
        // draw's command. The 36 indices take 72 bytes.
        entry.index_addr = kIndexBase + 0x60;
        entry.index_count = 36;
        entry.instance_count = 1;
        entry.instance_seen = 1;
        entry.exit_state = NR::kExitDone;
        entry.union_number = 4100;
        entry.ud_values = {5, 0};
        // Ties the union to the run that began at head; a union slot taken over by another run
        // carries a different stamp.
        run_union.stamp = entry.head + 1;
        // Three members are the fewest that include position 2.
        run_union.members = 3;
        run_union.index_lowest = kIndexBase;
        run_union.index_highest = kIndexBase + 0x1000;

        draw.rec_tag = kTag;
        draw.rec_member = kMember;
        draw.rec_key = kKey;
        draw.colour = true;
        draw.index_size = 2;
        // From here the draw points into the fixture's arrays, so the tests can alter them later
        // without rebuilding the draw.
        draw.user_data = user_data.data();
        draw.slot_offsets = &offsets;
        draw.slot_ranges = &ranges;
        draw.slot_bases = &bases;
        draw.binding_offsets = binding_offsets.data();
        draw.attributes = attributes.data();
        draw.attribute_count = 1;
        draw.command = {36, 1, 0x30, 5, 0};
        draw.vertex_offset = 5;
        Publish();
    }
    void TearDown() override {
        // The globals outlive the fixture; clearing them keeps a later test from reading this
        // one's records.
        NR::g_rings[kSlot] = nullptr;
        NR::g_gpu_recs[kSlot] = nullptr;
        NR::g_unions[kSlot] = nullptr;
    }
    void GpuWord(u32 offset, u32 value) {
        std::memcpy(gpu.data() + offset, &value, 4);
    }
    // Copies all three staged parts, wrapping the member and the union number to their arrays'
    // sizes. Call it after any change to entry, gpu or run_union.
    void Publish() {
        NR::PublishRecord(ring[kMember % NR::kRingRecords], entry);
        std::memcpy(recs.data() + u64{kMember % NR::kRingRecords} * NR::GpuRecord::Bytes,
                    gpu.data(), gpu.size());
        unions[entry.union_number % NR::kUnions] = run_union;
    }
    std::string Verify() {
        return NativeGpuVerify(draw, *this, stats);
    }
};

TEST_F(NativeGpuVerifyFixture, AnAgreeingDrawIsOk) {
    EXPECT_EQ(Verify(), "");
    EXPECT_EQ(stats.gpu_verify_ok, 1u);
    EXPECT_EQ(stats.gpu_verify_mismatch, 0u);
    EXPECT_EQ(stats.gpu_verify_union_gone, 0u);
}

// Each planted difference is reported with its text, and only it.
TEST_F(NativeGpuVerifyFixture, PlantedDifferencesAreReported) {
    // Each text is the first difference found, in the order user data, buffers, vertex streams,
    // command, union. With the index buffer erased no base is found, and the job's first index
    // shows as 4294967295, all 32 bits set.
    const struct {
        const char* name;
        void (*plant)(NativeGpuVerifyFixture&);
        const char* text;
    } cases[] = {
        {"user data", [](NativeGpuVerifyFixture& f) { f.user_data[7] ^= 1; }, "user data"},
        {"slot offset", [](NativeGpuVerifyFixture& f) { f.offsets[2] += 4; },
         "buffer 2: job 0x2000-0x100000000 = 0x2000 size 0x100, join 0x2004 size 0x100"},
        {"slot range", [](NativeGpuVerifyFixture& f) { f.ranges[0] = 0x80; },
         "buffer 0: job 0x400-0x100000000 = 0x400 size 0x100, join 0x400 size 0x80"},
        {"slot buffer", [](NativeGpuVerifyFixture& f) { f.bases[0] += 0x100; },
         "buffer 0: job 0x400-0x100000100 = 0x300 size 0x100, join 0x400 size 0x100"},
        {"vertex offset", [](NativeGpuVerifyFixture& f) { f.binding_offsets[4] = 0x8010; },
         "vertex location 4: job 0x8000 join 0x8010"},
        {"index count", [](NativeGpuVerifyFixture& f) { f.draw.command.index_count = 35; },
         "command: job count 36 inst 1 first 48 vo 5 io 0, join 35 1 48 5 0"},
        {"first index", [](NativeGpuVerifyFixture& f) { f.draw.command.first_index = 0x31; },
         "command: job count 36 inst 1 first 48 vo 5 io 0, join 36 1 49 5 0"},
        {"vertex offset value", [](NativeGpuVerifyFixture& f) { f.draw.vertex_offset = 6; },
         "command: job count 36 inst 1 first 48 vo 5 io 0, join 36 1 48 6 0"},
        {"index outside every buffer",
         [](NativeGpuVerifyFixture& f) { f.buffers.erase(f.kIndexBase); },
         "command: job count 36 inst 1 first 4294967295 vo 5 io 0, join 36 1 48 5 0"},
        {"union slot",
         [](NativeGpuVerifyFixture& f) {
             // Slot 2 covers 0x100002000 to 0x100002100, so a top of 0x100002080 cuts off its last
             // 0x80 bytes.
             f.run_union.highest[2] = f.kBufferBase + 0x2080;
             f.Publish();
         },
         "union buffer 2: 0x100002000+0x100 outside 0x100000000-0x100002080"},
        {"union vertex",
         [](NativeGpuVerifyFixture& f) {
             // The top equals the stream's address, which leaves the range empty.
             f.run_union.vb_highest[0] = f.kBufferBase + 0x8000;
             f.Publish();
         },
         "union vertex 0"},
        {"union index",
         [](NativeGpuVerifyFixture& f) {
             // The 36 two-byte indices need 72 bytes; 71 leaves the union one byte short.
             f.run_union.index_highest = f.kIndexBase + 0x60 + 71;
             f.Publish();
         },
         "union index"},
        {"user data before buffers",
         [](NativeGpuVerifyFixture& f) {
             f.user_data[0] ^= 1;
             f.offsets[0] = 0;
         },
         "user data"},
    };
    // The stats are deliberately kept from row to row, so each planted difference must raise this
    // count by exactly one.
    u64 mismatches = 0;
    for (const auto& c : cases) {
        // SetUp does not write every element, so leftovers from the last row, such as a moved
        // offset, have to be cleared first. The user data needs no clearing because SetUp writes
        // all 16 words.
        TearDown();
        draw = {};
        entry = {};
        gpu = {};
        run_union = {};
        buffers.clear();
        offsets = {};
        ranges = {};
        bases = {};
        binding_offsets = {};
        attributes = {};
        SetUp();
        c.plant(*this);
        EXPECT_EQ(Verify(), c.text) << c.name;
        EXPECT_EQ(stats.gpu_verify_mismatch, ++mismatches) << c.name;
    }
    EXPECT_EQ(stats.gpu_verify_ok, 0u);
}

TEST_F(NativeGpuVerifyFixture, MaskedWordsAndFixedSlotsAreNotCompared) {
    user_data[3] ^= 0xff;
    offsets[2] = 0x9999;
    // Bit 3 excuses user-data word 3 and bit 2 excuses buffer slot 2, the two places changed
    // above. Both masks belong to the entry, hence the new Publish.
    entry.inherited_push = 1u << 3;
    entry.exec_buffers = 1u << 2;
    Publish();
    EXPECT_EQ(Verify(), "");
    EXPECT_EQ(stats.gpu_verify_ok, 1u);
}

TEST_F(NativeGpuVerifyFixture, StaleAndMissingRecordsAreCountedNotCompared) {
    // A tag of 0 means the draw has no record at all: nothing is compared and neither counter
    // moves.
    draw.rec_tag = 0;
    EXPECT_EQ(Verify(), "");
    EXPECT_EQ(stats.gpu_verify_stale + stats.gpu_verify_ok, 0u);

    draw.rec_tag = kTag;
    draw.rec_key = kKey + 8; // another draw's entry
    // A real difference stays planted from here on, so the mismatch count of 0 at the end proves
    // that none of these calls got as far as comparing.
    user_data[0] ^= 1;
    EXPECT_EQ(Verify(), "");
    draw.rec_key = kKey;
    // This member maps to the same ring position, 4464, but needs a stamp 65536 higher than the
    // one stored there.
    draw.rec_member = kMember + NR::kRingRecords; // the position reused later
    EXPECT_EQ(Verify(), "");
    draw.rec_member = kMember;
    // An absent union array counts as stale, the third after the wrong key and the wrong member.
    // This differs from a union that was merely reused.
    NR::g_unions[kSlot] = nullptr;
    EXPECT_EQ(Verify(), "");
    EXPECT_EQ(stats.gpu_verify_stale, 3u);
    NR::g_unions[kSlot] = unions.data();

    // The entry matches the draw again, but its exit state says no record was completed, so it
    // goes to a counter of its own.
    entry.exit_state = NR::kExitNone;
    Publish();
    EXPECT_EQ(Verify(), "");
    EXPECT_EQ(stats.gpu_verify_no_record, 1u);
    EXPECT_EQ(stats.gpu_verify_mismatch, 0u);
}

TEST_F(NativeGpuVerifyFixture, AGoneUnionStillCountsOk) {
    // The run's stamp would be head + 1, so this union no longer describes it. Only the union
    // checks are dropped; the draw is still compared and counts as ok.
    run_union.stamp = entry.head + 7; // reused by a later run
    Publish();
    EXPECT_EQ(Verify(), "");
    run_union.stamp = entry.head + 1;
    // Two members cover positions 0 and 1 only, so the range may not include this draw at position
    // 2.
    run_union.members = 2; // too short for position 2
    Publish();
    EXPECT_EQ(Verify(), "");
    EXPECT_EQ(stats.gpu_verify_union_gone, 2u);
    EXPECT_EQ(stats.gpu_verify_ok, 2u);
}

TEST_F(NativeGpuVerifyFixture, PlainRunsCheckStreamsOnlyAgainstTheUnion) {
    // Without binding offsets there is no joined value to compare a stream with, so the wrong
    // 0x1234 goes unnoticed and only the union range is checked.
    draw.binding_offsets = nullptr;
    binding_offsets[4] = 0x1234; // not read
    EXPECT_EQ(Verify(), "");
    // One byte above the stream's start at 0x8000, the smallest step that puts it outside the
    // range.
    run_union.vb_lowest[0] = kBufferBase + 0x8001;
    Publish();
    EXPECT_EQ(Verify(), "union vertex 0");
}

TEST_F(NativeGpuVerifyFixture, Later17thMismatchesAreCountedAll) {
    user_data[1] ^= 1;
    // Twenty equal mismatches go past the sixteenth: the text still comes back each time and the
    // counter has no ceiling there.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Verify(), "user data");
    }
    EXPECT_EQ(stats.gpu_verify_mismatch, 20u);
}

} // namespace
