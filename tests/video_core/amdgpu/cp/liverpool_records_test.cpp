// Draw and dispatch records on the split channel and their verification:
// the records the graphics parser emits (verify modes, tags,
// stages), the back's look at the next draw, the vertex-input generation,
// the mirror, stage and snapshot checks with their fatal texts, the
// re-lookups, and the graphics parser's split forms (posted WRITE_DATA,
// partial waits, fence forwarding, flips, the lean hand-off). Cases that
// need run-ahead, verification or posting skip under the registrations
// without them (see CMakeLists.txt).
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/memory.h"
#include "core/startup_switches.h"
#include "tests/video_core/amdgpu/counting_rasterizer.h"
#include "tests/video_core/amdgpu/fatal.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/diagnostics/dispatch_census.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/amdgpu/native/native_rec_front.h"

namespace test {
namespace liverpool_records_test {
namespace {

using AmdGpu::Liverpool;
using AmdGpu::CpSplit::BoundStage;
using AmdGpu::CpSplit::BoundStages;
using AmdGpu::CpSplit::DrawRecordHead;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;
using Op = AmdGpu::PM4ItOpcode;
using ::testing::HasSubstr;

// Records through the command processor -------------------------------------------------

// What the draw and dispatch records carried, captured on the back before
// they run.
std::vector<DrawRecordHead> g_draws;
std::vector<AmdGpu::CpSplit::DispatchRecordHead> g_dispatches;
// The captures push on the back while the test thread may be reading, so both vectors are touched
// under this lock.
std::mutex g_records_mutex;

// Takes the place of the draw executor: copies the record's head out of the payload bytes, then
// hands the same record to ExecuteDrawRecord so the draw still reaches the recording renderer. The
// lock is dropped before that call, so a renderer callback or the test thread can call Draws()
// during the draw without blocking on it.
void CaptureDraw(Liverpool& self, const RecordHeader& header) {
    DrawRecordHead head;
    std::memcpy(&head, header.Payload(), sizeof(head));
    {
        std::scoped_lock lock{g_records_mutex};
        g_draws.push_back(head);
    }
    self.ExecuteDrawRecord(header);
}
// The dispatch counterpart of CaptureDraw: the head is stored first, then the record runs as
// usual, so tests can compare what it carried with what the renderer was asked to do.
void CaptureDispatch(Liverpool& self, const RecordHeader& header) {
    AmdGpu::CpSplit::DispatchRecordHead head;
    std::memcpy(&head, header.Payload(), sizeof(head));
    {
        std::scoped_lock lock{g_records_mutex};
        g_dispatches.push_back(head);
    }
    self.ExecuteDispatchRecord(header);
}

class SplitRecordsTest : public LiverpoolTest {
protected:
    void SetUp() override {
        if (AmdGpu::CpSplit::Mode() == 0) {
            GTEST_SKIP() << "the split channel is off (ORVANE_CP_SPLIT)";
        }
        g_draws.clear();
        g_dispatches.clear();
        Liverpool::split_executors.draw = &CaptureDraw;
        Liverpool::split_executors.dispatch = &CaptureDispatch;
        LiverpoolTest::SetUp();
        SetGuestWindow(guest.Address(0), GuestArena::kSize);
    }
    void TearDown() override {
        if (liverpool != nullptr) {
            LiverpoolTest::TearDown();
        }
        Liverpool::split_executors = {};
        Liverpool::split_record_hooks = {};
    }
    const Liverpool::SplitConfig& Config() const {
        return liverpool->Split();
    }
    u64 Drains(AmdGpu::CpSplit::DrainReason reason) const {
        return liverpool->SplitChannel()->GetStats().drains[static_cast<u32>(reason)];
    }
    std::vector<DrawRecordHead> Draws() {
        std::scoped_lock lock{g_records_mutex};
        return g_draws;
    }
    // Places `stream` in guest memory at `at` and submits it from there.
    void SubmitAt(size_t at, const Pm4Stream& stream) {
        std::memcpy(guest.bytes.data() + at, stream.Words().data(), stream.Words().size() * 4);
        liverpool->SubmitGfx(
            {reinterpret_cast<const u32*>(guest.bytes.data() + at), stream.Words().size()}, {});
    }
    // Register records of all-ones values until the ring has gone round,
    // then the registers back to the 0 the draws started from.
    void WrapTheRingWithAllOnes() {
        Pm4Stream fill;
        for (u32 n = 0; n < 500; ++n) {
            fill.SetContext(
                0x100, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
        }
        const u64 capacity = liverpool->SplitChannel()->Capacity();
        const u64 start = liverpool->SplitChannel()->CommittedPos();
        while (liverpool->SplitChannel()->CommittedPos() - start < capacity + 64 * 1024) {
            SubmitAt(0, fill);
            ASSERT_TRUE(WaitIdle());
        }
        Pm4Stream reset;
        reset.SetContext(0x100, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        SubmitAt(0x7000, reset);
    }
};

// Only the addresses of these three objects matter. They serve as distinct opaque pipeline and
// Info pointers that the tests compare.
int g_pipeline_a = 0;
int g_pipeline_b = 0;
int g_info = 0;

TEST_F(SplitRecordsTest, DrawsBecomeRecordsThatRunFromTheMirror) {
    Pm4Stream dcb;
    // Context registers start at word 0xA000, so offset 0x1 is the word 0xA001 that the last check
    // reads from the mirror.
    dcb.SetContext(0x1, {0x77});
    dcb.DrawIndex2(12, 0x4000);
    dcb.Packet(Op::DrawIndexAuto, {5, 2});
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    const auto draws = Draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].draw.args.indexed, 1);
    EXPECT_EQ(draws[1].draw.args.indexed, 0);
    // No prepare_draw hook is set, so the front has no stages to send, and no tag NOP follows
    // either draw.
    EXPECT_EQ(draws[0].stage_count, 0u);
    EXPECT_EQ(draws[0].tag, 0u);
    // The recording renderer read the mirror the register records built.
    EXPECT_THAT(raster->WorkCalls(),
                ::testing::ElementsAre(HasSubstr("Draw(true, 0) indices=12"),
                                       HasSubstr("Draw(false, 0) indices=5 initiator=0x2")));
    // The value is read from the back's own copy of the registers, so it can only be there if the
    // register write travelled as a record.
    EXPECT_EQ(liverpool->BackMirror()->regs[0xA001], 0x77u);
}

// A CLEAR_STATE between a register write and the next draw: the draw reads
// the defaults and then the registers its own packet wrote, as the front
// has them.
TEST_F(SplitRecordsTest, AClearStateBetweenAWriteAndADrawReachesTheMirrorFirst) {
    Pm4Stream dcb;
    dcb.SetContext(0x1, {0x77});
    dcb.Packet(Op::DrawIndexAuto, {5, 2});
    dcb.SetContext(0x1, {0x66});
    dcb.Packet(Op::ClearState, {0});
    dcb.Packet(Op::DrawIndexAuto, {9, 3});
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(Draws().size(), 2u);
    EXPECT_THAT(raster->WorkCalls(),
                ::testing::ElementsAre(HasSubstr("Draw(false, 0) indices=5 initiator=0x2"),
                                       HasSubstr("Draw(false, 0) indices=9 initiator=0x3")));
    EXPECT_NE(liverpool->regs[0xA001], 0x66u);
    for (const u32 reg : {0xA001u, AmdGpu::Reg::VgtNumIndices, AmdGpu::Reg::VgtDrawInitiator}) {
        EXPECT_EQ(liverpool->BackMirror()->regs[reg], liverpool->regs[reg]) << std::hex << reg;
    }
}

// The front writes a draw record's head field by field where it lies in
// the ring: once the ring has gone round, over bytes of earlier records,
// each byte of the head is what a draw on a fresh ring carries (only the
// packet address and the context epoch may differ).
TEST_F(SplitRecordsTest, ADrawHeadOverEarlierRecordsCarriesTheBytesOfAFreshOne) {
    Liverpool::split_record_hooks.prepare_draw =
        [](const Liverpool&, AmdGpu::CpSplit::SplitDraw& draw, AmdGpu::CpSplit::FrontStages&) {
            draw.pipeline = &g_pipeline_a;
        };
    const auto draw_stream = [] {
        Pm4Stream dcb;
        dcb.SetContext(0x1, {0x77});
        dcb.DrawIndex2(12, 0x4000);
        dcb.Packet(Op::DrawIndexAuto, {5, 2});
        dcb.Packet(Op::DrawIndexOffset2, {64, 7, 9, 0});
        return dcb;
    };
    SubmitAt(0x8000, draw_stream());
    ASSERT_TRUE(WaitIdle());
    const std::vector<DrawRecordHead> fresh = Draws();
    ASSERT_EQ(fresh.size(), 3u);

    ASSERT_NO_FATAL_FAILURE(WrapTheRingWithAllOnes());
    SubmitAt(0x8000, draw_stream());
    ASSERT_TRUE(WaitIdle());
    const std::vector<DrawRecordHead> all = Draws();
    ASSERT_EQ(all.size(), 6u);
    for (u32 n = 0; n < 3; ++n) {
        DrawRecordHead again = all[3 + n];
        again.packet_address = fresh[n].packet_address;
        again.context_epoch = fresh[n].context_epoch;
        EXPECT_EQ(std::memcmp(&again, &fresh[n], sizeof(again)), 0) << "draw " << n;
        EXPECT_EQ(all[3 + n].zero, 0u);
        EXPECT_EQ(all[3 + n].native_member, 0u);
        EXPECT_EQ(all[3 + n].segment_index_address, 0u);
    }
}

// Every draw kind, each argument at its extreme, written over stale ring
// bytes: the record carries what a fresh one does.
TEST_F(SplitRecordsTest, IndirectDrawHeadsAtTheirExtremesOverEarlierRecordsMatchFreshOnes) {
    Liverpool::split_record_hooks.prepare_draw =
        [](const Liverpool&, AmdGpu::CpSplit::SplitDraw& draw, AmdGpu::CpSplit::FrontStages&) {
            draw.pipeline = &g_pipeline_a;
        };
    constexpr u32 kCountIndirect = 1u << 30;
    constexpr u32 kDraws = 8;
    Pm4Stream stream;
    stream.Packet(Op::SetBase, {1, ~0u, ~0u});
    stream.Packet(Op::DrawIndirect, {~0u, 0, 0, 0});
    stream.Packet(Op::DrawIndexIndirect, {0, 0, 0, 0});
    // Count and stride 0, then both at their largest.
    stream.Packet(Op::DrawIndirectMulti, {0, 0, 0, 0, 0, 0});
    stream.Packet(Op::DrawIndexIndirectMulti, {~0u, 0, 0, ~0u, ~0u, 0});
    // The count read from the last address there is, with a most of 0; then
    // an address given with the count not indirect.
    stream.Packet(Op::DrawIndexIndirectCountMulti, {~0u, 0, 0, kCountIndirect, 0, ~0u, ~0u, 0, 0});
    stream.Packet(Op::DrawIndexIndirectCountMulti, {0, 0, 0, 0, ~0u, ~0u, ~0u, ~0u, 0});
    stream.Packet(Op::SetBase, {1, 0, 0});
    stream.Packet(Op::DrawIndexIndirectCountMulti, {0, 0, 0, kCountIndirect, ~0u, 0, 0, 16, 0});
    stream.Packet(Op::DrawIndexOffset2, {~0u, ~0u, ~0u, 0});
    SubmitAt(0x8000, stream);
    ASSERT_TRUE(WaitIdle());
    const std::vector<DrawRecordHead> fresh = Draws();
    ASSERT_EQ(fresh.size(), kDraws);

    ASSERT_NO_FATAL_FAILURE(WrapTheRingWithAllOnes());
    SubmitAt(0x8000, stream);
    ASSERT_TRUE(WaitIdle());
    const std::vector<DrawRecordHead> all = Draws();
    ASSERT_EQ(all.size(), 2 * kDraws);
    for (u32 n = 0; n < kDraws; ++n) {
        DrawRecordHead again = all[kDraws + n];
        again.packet_address = fresh[n].packet_address;
        again.context_epoch = fresh[n].context_epoch;
        EXPECT_EQ(std::memcmp(&again, &fresh[n], sizeof(again)), 0) << "draw " << n;
    }
    // What the packets said, as the records carry it.
    EXPECT_EQ(fresh[0].draw.args.argument_address, ~u64{0});
    EXPECT_EQ(fresh[0].draw.args.argument_offset, ~0u);
    EXPECT_EQ(fresh[2].draw.args.stride, 0u);
    EXPECT_EQ(fresh[2].draw.args.max_draw_count, 0u);
    EXPECT_EQ(fresh[3].draw.args.stride, ~0u);
    EXPECT_EQ(fresh[3].draw.args.max_draw_count, ~0u);
    EXPECT_EQ(fresh[4].draw.args.count_address, ~u64{0});
    EXPECT_EQ(fresh[4].draw.args.max_draw_count, 0u);
    EXPECT_EQ(fresh[5].draw.args.count_address, 0u);
    EXPECT_EQ(fresh[6].draw.args.argument_address, 0u);
    EXPECT_EQ(fresh[6].draw.args.count_address, 0u);
    EXPECT_EQ(fresh[7].draw.args.indirect, 0u);
    EXPECT_EQ(fresh[7].draw.args.index_offset, ~0u);
}

TEST_F(SplitRecordsTest, AClassZeroDrawWithAPipelineButNoInfoCarriesNoBlocks) {
    // The hook marks the stages valid but leaves every Info null. A stage without an Info gets no
    // block, so the count stays 0 while the pipeline pointer is still carried.
    Liverpool::split_record_hooks.prepare_draw = [](const Liverpool&,
                                                    AmdGpu::CpSplit::SplitDraw& draw,
                                                    AmdGpu::CpSplit::FrontStages& stages) {
        draw.pipeline = &g_pipeline_a;
        stages.valid = true;
    };
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    const auto draws = Draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].stage_count, 0u);
    EXPECT_EQ(draws[0].draw.pipeline, &g_pipeline_a);
}

TEST_F(SplitRecordsTest, StagesWithAnInfoTravelInBlocks) {
    // Static, so the hooks can name the array without capturing it and the words stay alive while
    // the back compares them.
    static const std::array<u32, 2> user{0xAB, 0xCD};
    Liverpool::split_record_hooks.prepare_draw = [](const Liverpool&,
                                                    AmdGpu::CpSplit::SplitDraw& draw,
                                                    AmdGpu::CpSplit::FrontStages& stages) {
        draw.pipeline = &g_pipeline_a;
        stages.valid = true;
        // One slot of the stage array is filled, index 4, so the record must carry exactly one
        // block whatever the slot's position.
        stages.stages[4] = {&g_info, user, {}, 0x5000};
    };
    // The Info holds what the record carries: the stage check passes.
    Liverpool::split_record_hooks.stage_of_info = [](const void*, BoundStage& stage) {
        stage = {&g_info, user, {}, 0x5000};
        return true;
    };
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    const auto draws = Draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].stage_count, 1u);
}

// Fills the stages of an indexed draw as a front half would (a pipeline,
// one stage with an Info, the native-recording fields) and has no front
// half for the others.
bool FillStagesOfIndexedDraws(AmdGpu::CpSplit::SplitDraw& draw,
                              AmdGpu::CpSplit::FrontStages& stages) {
    static const std::array<u32, 2> user{0xAB, 0xCD};
    if (draw.args.indexed == 0) {
        return false;
    }
    draw.pipeline = &g_pipeline_a;
    stages.valid = true;
    stages.published = true;
    stages.needs = 0x1234;
    stages.stages[4] = {&g_info, user, {}, 0x5000};
    return true;
}

bool StagesCleared(const AmdGpu::CpSplit::FrontStages& stages) {
    bool cleared = !stages.valid && !stages.published && stages.needs == ~u64{0};
    for (const BoundStage& stage : stages.stages) {
        cleared = cleared && stage.info == nullptr && stage.user_data.empty() &&
                  stage.flat.empty() && stage.pgm_base == 0;
    }
    return cleared;
}

// A rasterizer with the front half above; it counts the calls that met
// stages other than cleared ones.
class IndexedDrawHalf : public AmdGpuBench::CountingRasterizer {
public:
    bool PrepareSplitDraw(AmdGpu::CpSplit::SplitDraw& draw,
                          AmdGpu::CpSplit::FrontStages& stages) override {
        calls.fetch_add(1);
        if (!StagesCleared(stages)) {
            met_written.fetch_add(1);
        }
        return FillStagesOfIndexedDraws(draw, stages);
    }
    std::atomic<u64> calls{0};
    std::atomic<u64> met_written{0};
};

// The front keeps the stages from draw to draw and clears them only after
// a half that may have written them; a rasterizer without a front half
// for a draw leaves them alone. Every half still meets them cleared, and
// the records are those of the hook, whose stages are cleared before each
// draw.
TEST_F(SplitRecordsTest, KeptStagesMeetEveryHalfClearedAndLeaveTheHooksRecords) {
    IndexedDrawHalf half;
    liverpool->SetRasterizer(&half);
    Liverpool::split_record_hooks.stage_of_info = [](const void*, BoundStage& stage) {
        static const std::array<u32, 2> user{0xAB, 0xCD};
        stage = {&g_info, user, {}, 0x5000};
        return true;
    };
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    dcb.Packet(Op::DrawIndexAuto, {5, 2});
    dcb.Packet(Op::DrawIndexAuto, {6, 2});
    dcb.DrawIndex2(4, 0);
    dcb.DrawIndex2(5, 0);
    dcb.Packet(Op::DrawIndexAuto, {7, 2});
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    const std::vector<DrawRecordHead> kept = Draws();
    ASSERT_EQ(kept.size(), 6u);
    EXPECT_GE(half.calls.load(), 6u);
    EXPECT_EQ(half.met_written.load(), 0u);
    for (size_t i = 0; i < kept.size(); ++i) {
        const bool indexed = kept[i].draw.args.indexed != 0;
        EXPECT_EQ(kept[i].stage_count, indexed ? 1u : 0u) << "draw " << i;
        EXPECT_EQ(kept[i].draw.pipeline, indexed ? &g_pipeline_a : nullptr) << "draw " << i;
    }

    g_draws.clear();
    Liverpool::split_record_hooks.prepare_draw =
        [](const Liverpool&, AmdGpu::CpSplit::SplitDraw& draw,
           AmdGpu::CpSplit::FrontStages& stages) { FillStagesOfIndexedDraws(draw, stages); };
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    const std::vector<DrawRecordHead> hooked = Draws();
    ASSERT_EQ(hooked.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        // The context epoch counts on from the first pass.
        DrawRecordHead a = kept[i];
        DrawRecordHead b = hooked[i];
        a.context_epoch = b.context_epoch = 0;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << "draw " << i;
    }
    liverpool->SetRasterizer(raster.get());
}

// The draw that completes each interval is marked 1 and the others 2. Of 257 draws, number 256 (i
// = 255, 256 % 256 == 0) gets 1; number 257 gets 2 again, which shows that the count goes on into
// a new interval.
TEST_F(SplitRecordsTest, VerifyModesFollowTheInterval) {
    if (!Config().verify || !Config().run_ahead || Config().verify_every != 256) {
        GTEST_SKIP() << "needs run-ahead verification every 256 draws";
    }
    Pm4Stream dcb;
    for (int i = 0; i < 257; ++i) {
        dcb.DrawIndex2(3, 0);
    }
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    const auto draws = Draws();
    ASSERT_EQ(draws.size(), 257u);
    for (size_t i = 0; i < draws.size(); ++i) {
        EXPECT_EQ(draws[i].verify, (i + 1) % 256 == 0 ? 1u : 2u) << "draw " << i + 1;
    }
}

// Unlike the interval case, both draws carry mode 1 here, however far they are from the end of an
// interval.
TEST_F(SplitRecordsTest, EveryRecordIsCheckedSynchronouslyWithoutRunAhead) {
    if (!Config().verify || Config().run_ahead) {
        GTEST_SKIP() << "needs verification without run-ahead";
    }
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    dcb.DrawIndex2(4, 0);
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    for (const auto& draw : Draws()) {
        EXPECT_EQ(draw.verify, 1u);
    }
}

// The parser may look for a tag only inside the submitted words. Guest memory after the buffer can
// hold anything, including bytes that look just like a tag.
TEST_F(SplitRecordsTest, ADrawAtTheEndOfItsBufferHasNoTag) {
    const bool saved = Core::Switches::draw_tag;
    Core::Switches::draw_tag = true;
    // A tagged draw, then a draw that ends its buffer with a tag-like NOP
    // lying just past the buffer.
    Pm4Stream tagged;
    tagged.DrawIndex2(3, 0);
    // The tag's value is the third word of the NOP packet, 0x1234 here, and is what the record of
    // the draw before it must carry.
    tagged.Raw({AmdGpu::CpSplit::kDrawTagNop, AmdGpu::CpSplit::kDrawTagKind, 0x1234, 0});
    SubmitAt(0x1000, tagged);
    Pm4Stream last;
    last.DrawIndex2(3, 0);
    const u32 past[4] = {AmdGpu::CpSplit::kDrawTagNop, AmdGpu::CpSplit::kDrawTagKind, 0x5678, 0};
    // The false tag is written right behind the last draw, before the submission, so it is in
    // memory when the parser reaches that draw. SubmitAt copies only the draw's own words and
    // leaves it intact.
    std::memcpy(guest.bytes.data() + 0x2000 + last.Words().size() * 4, past, sizeof(past));
    SubmitAt(0x2000, last);
    // The result is kept and asserted only after the switch is restored: a failing ASSERT returns
    // from the test at once and would leave the switch changed for later tests.
    const bool idle = WaitIdle();
    Core::Switches::draw_tag = saved;
    ASSERT_TRUE(idle);
    const auto draws = Draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].tag, 0x1234u);
    EXPECT_EQ(draws[1].tag, 0u);
}

// Each register packet becomes one record of one run that carries the
// packet's words, which the file holds after the write. Every block and
// every count the branchless copy treats apart (1 to 17, and a long run),
// each run over registers the packet before it wrote with other values:
// a record taken from the file before the write, or from anywhere but
// those words, carries a stale word.
TEST_F(SplitRecordsTest, RegisterRecordsCarryEachPacketsWordsAsTheFileHoldsThem) {
    struct Block {
        Op opcode;
        u32 base;
        u32 offset;
    };
    constexpr Block kBlocks[] = {{Op::SetContextReg, AmdGpu::kContextRegBase, 0x100},
                                 {Op::SetShReg, AmdGpu::kShRegBase, 0x0C},
                                 {Op::SetConfigReg, AmdGpu::kConfigRegBase, 0x10},
                                 {Op::SetUconfigReg, AmdGpu::kUconfigRegBase, 0x10}};
    struct Run {
        u32 reg;
        std::vector<u32> values;
    };
    std::vector<Run> runs;
    Pm4Stream dcb;
    for (const Block& block : kBlocks) {
        for (u32 count = 1; count <= 18; ++count) {
            const u32 n = count == 18 ? 40 : count;
            // Shifted by one register from packet to packet: each run
            // overlaps the one before it.
            const u32 offset = block.offset + count % 2;
            std::vector<u32> body{offset};
            Run run{block.base + offset, {}};
            for (u32 i = 0; i < n; ++i) {
                run.values.push_back(0xA500'0000u | static_cast<u32>(runs.size()) << 8 | i);
            }
            body.insert(body.end(), run.values.begin(), run.values.end());
            dcb.PacketOf(block.opcode, body);
            runs.push_back(std::move(run));
        }
    }
    AmdGpu::CpSplit::Channel& channel = *liverpool->SplitChannel();
    const u64 start = channel.CommittedPos();
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());

    std::vector<Run> recorded;
    for (u64 pos = start; pos < channel.CommittedPos();) {
        RecordHeader header;
        std::memcpy(&header, channel.RingAt(pos), sizeof(header));
        ASSERT_GE(header.size, sizeof(RecordHeader));
        const u8* const payload = channel.RingAt(pos) + sizeof(RecordHeader);
        pos += header.size;
        if (header.Type() != RecordType::RegWrites) {
            continue;
        }
        u32 run_head[2];
        std::memcpy(run_head, payload, sizeof(run_head));
        const u32 used = 8 + run_head[1] * 4;
        ASSERT_LE(used, header.PayloadBytes());
        Run run{run_head[0], std::vector<u32>(run_head[1])};
        std::memcpy(run.values.data(), payload + 8, run_head[1] * 4);
        // One run a record, and the terminator where it has room.
        EXPECT_EQ(header.size, (sizeof(RecordHeader) + used + 15) & ~u64{15}) << recorded.size();
        if (header.PayloadBytes() - used >= 8) {
            u32 terminator[2];
            std::memcpy(terminator, payload + used, sizeof(terminator));
            EXPECT_EQ(terminator[0], 0u);
            EXPECT_EQ(terminator[1], 0u);
        }
        recorded.push_back(std::move(run));
    }
    ASSERT_EQ(recorded.size(), runs.size());
    for (size_t n = 0; n < runs.size(); ++n) {
        EXPECT_EQ(recorded[n].reg, runs[n].reg) << n;
        EXPECT_EQ(recorded[n].values, runs[n].values) << n;
    }
    // The back built its mirror from the records: it holds what the front's
    // file holds.
    for (const Run& run : runs) {
        for (u32 i = 0; i < run.values.size(); ++i) {
            EXPECT_EQ(liverpool->BackMirror()->regs[run.reg + i], liverpool->regs[run.reg + i])
                << std::hex << run.reg + i;
        }
    }
}

TEST_F(SplitRecordsTest, DispatchRecordsCarryTheQueuesComputeRegisters) {
    Pm4Stream dcb;
    dcb.Packet(Op::DispatchDirect, {4, 5, 6, 1});
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    // This test reads the vector directly instead of through a copying accessor, so it holds the
    // lock itself for the rest of its checks.
    std::scoped_lock lock{g_records_mutex};
    ASSERT_EQ(g_dispatches.size(), 1u);
    EXPECT_EQ(g_dispatches[0].queue, 0u);
    // The record's compute program already has the packet's X size of 4, so the back can run the
    // dispatch from the record.
    EXPECT_EQ(g_dispatches[0].program.DimX(), 4u);
    EXPECT_THAT(raster->WorkCalls(), ::testing::ElementsAre("DispatchDirect() groups=4x5x6"));
}

// The back's look at the next record: the test thread writes as the front.
class SplitPeekTest : public SplitRecordsTest {
protected:
    // Writes one draw record by hand in the channel's order: reserve, fill, commit. Everything but
    // the pipeline is zero. The caller still has to publish it.
    void Draw(const void* pipeline) {
        AmdGpu::CpSplit::Channel& channel = *liverpool->SplitChannel();
        auto* payload = channel.Reserve(RecordType::Draw, sizeof(DrawRecordHead));
        DrawRecordHead head{};
        head.draw.pipeline = pipeline;
        std::memcpy(payload, &head, sizeof(head));
        channel.Commit();
    }
};

// Register records between two draws are looked past, so the answer for the same pipeline is 1. A
// packet record in between ends the look and gives 0, as its effect has to come before the next
// draw.
TEST_F(SplitPeekTest, PeekAnswersOneAcrossRegistersAndZeroBehindAPacket) {
    struct Case {
        bool packet_between;
        int expected;
    };
    for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
        std::vector<int> answers;
        raster->on_draw = [&] {
            // The callback runs for both draws, but only the first has a draw behind it, so only
            // its answer is kept.
            if (answers.empty()) {
                answers.push_back(liverpool->NativePeekNextDraw(&g_pipeline_a));
            }
        };
        // The front is idle: the test thread writes as the front.
        AmdGpu::CpSplit::Channel& channel = *liverpool->SplitChannel();
        // Both draws and whatever lies between them are committed before Publish, so the peek made
        // inside the first draw does not depend on how quickly the second one is written.
        Draw(&g_pipeline_a);
        const u32 value = 1;
        channel.EmitRegWrite(0xA001, &value, 1);
        if (c.packet_between) {
            const u32 nop[2] = {AmdGpu::PM4Type3Header(Op::Nop, 1), 0};
            auto* payload = channel.Reserve(RecordType::Packet, sizeof(nop));
            std::memcpy(payload, nop, sizeof(nop));
            channel.Commit();
        }
        Draw(&g_pipeline_a);
        channel.Publish();
        // The back must have finished both draws before the callback is removed and the answers
        // vector, which it captures by reference, goes out of scope.
        channel.WaitDone(channel.CommittedSeq());
        raster->on_draw = nullptr;
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.expected) << "packet between " << c.packet_between;
    }
    // Outside a record there is nothing to look at.
    EXPECT_EQ(liverpool->NativePeekNextDraw(&g_pipeline_a), -1);
}

// The generation lets later code tell whether the vertex inputs changed without comparing them.
// Stamping equal inputs keeps it. A change to one attribute, then one to the count alone, each
// move it on by exactly one. The generation stored in the struct itself does not count as a
// change.
TEST_F(SplitRecordsTest, EqualInputsKeepTheirGenerationAndOneChangedWordAdvancesIt) {
    auto derived = std::make_unique<AmdGpu::CpSplit::VertexInputsDerived>();
    derived->attribute_count = 2;
    derived->attributes[0].stride = 16;
    derived->attributes[1].vk_format = 37;
    liverpool->StampVertexInputs(*derived);
    const u64 first = derived->layout_generation;
    liverpool->StampVertexInputs(*derived);
    EXPECT_EQ(derived->layout_generation, first);
    derived->attributes[1].stride = 4;
    liverpool->StampVertexInputs(*derived);
    EXPECT_EQ(derived->layout_generation, first + 1);
    derived->attribute_count = 1;
    liverpool->StampVertexInputs(*derived);
    EXPECT_EQ(derived->layout_generation, first + 2);
}

// Verification ----------------------------------------------------------------------------

TEST_F(SplitRecordsTest, APlantedMirrorDifferenceStopsNamingTheRegister) {
    // Once the processor is idle the back has applied every register record, so the difference
    // planted next is the only one the check can find.
    ASSERT_TRUE(WaitIdle());
    // The register is still 0 on a fresh processor, so flipping bits with 0x5 makes the back hold
    // 0x5 against the front's 0x0. The kind and number passed to VerifyMirror come back in the
    // text as "draw record 7".
    EXPECT_FATAL(
        {
            liverpool->MutableBackMirror()->regs[0xA001] ^= 0x5;
            liverpool->VerifyMirror("draw", 7, nullptr, 0);
        },
        "Unreachable code!\nCpSplit VERIFY: register word 0xa001 differs at draw record 7: back "
        "0x5 front 0x0");
    // The extents are kept beside the registers and checked separately; index 2 is reported as
    // CB2.
    EXPECT_FATAL(
        {
            liverpool->MutableBackMirror()->color_extents[2].raw ^= 1;
            liverpool->VerifyMirror("draw", 8, nullptr, 0);
        },
        "Assertion Failed!\nCpSplit VERIFY: CB2 extent differs at draw record 8");
}

// A draw depends on the context epoch, so a difference there is fatal. A dispatch check ignores
// it, because the front may have moved on.
TEST_F(SplitRecordsTest, AnEpochOnlyDifferenceFailsADrawAndPassesADispatch) {
    ASSERT_TRUE(WaitIdle());
    EXPECT_FATAL(
        {
            ++liverpool->MutableBackMirror()->context_epoch;
            liverpool->VerifyMirror("draw", 3, nullptr, 0);
        },
        "Assertion Failed!\nCpSplit VERIFY: context epoch differs at draw record 3");
    // The dispatch check runs while the front parses the graphics queue
    // and waits for a synchronous draw.
    if (Config().run_ahead) {
        GTEST_SKIP() << "draws run ahead: the front does not wait in them";
    }
    bool checked = false;
    // This runs on the back during the draw, with the front waiting for it. The epoch is raised
    // only around the check and put back, so the checks that follow see equal mirrors again.
    raster->on_draw = [&] {
        Liverpool::BackRegs& mirror = *liverpool->MutableBackMirror();
        ++mirror.context_epoch;
        const u64 before = Liverpool::mirror_checks_passed.load();
        liverpool->VerifyMirror("dispatch", 4, &liverpool->QueueComputeProgram(0), 0);
        // The counter going up by one shows that the check ran to its end and passed, not merely
        // that nothing stopped the process.
        checked = Liverpool::mirror_checks_passed.load() == before + 1;
        --mirror.context_epoch;
    };
    Pm4Stream dcb;
    dcb.DrawIndex2(3, 0);
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    raster->on_draw = nullptr;
    EXPECT_TRUE(checked);
}

TEST_F(SplitRecordsTest, ADispatchRecordOfQueue57FailsTheComputeRegisterCheck) {
    ASSERT_TRUE(WaitIdle());
    const AmdGpu::ComputeProgram program{};
    // The expected text is a pattern, hence the escaped parenthesis. It ends at curr_qid, so the
    // values printed after that are left open.
    EXPECT_FATAL(liverpool->VerifyMirror("dispatch", 9, &program, 57),
                 "Assertion Failed!\nCpSplit VERIFY: cs registers differ at dispatch record 9 "
                 "\\(queue 57, curr_qid");
}

// Builds a snapshot by hand in the layout VerifySnapshot reads: eight colour extents, the depth
// extent, then three register windows of 504, 1024 and 593 words. An unchanged snapshot must pass
// before a changed one can prove anything.
TEST_F(SplitRecordsTest, ASnapshotDifferenceStopsNamingTheRegister) {
    ASSERT_TRUE(WaitIdle());
    std::vector<u8> snapshot(AmdGpu::CpSplit::kSnapshotBytes);
    const Liverpool::BackRegs& mirror = *liverpool->BackMirror();
    for (u32 n = 0; n < 8; ++n) {
        std::memcpy(snapshot.data() + n * 4, &mirror.color_extents[n].raw, 4);
    }
    std::memcpy(snapshot.data() + 32, &mirror.depth_extent.raw, 4);
    // Nine extents of 4 bytes come first, so the registers start at byte 36.
    u8* at = snapshot.data() + 36;
    std::memcpy(at, mirror.regs.reg_array.data() + 0x2C08, 504 * 4);
    std::memcpy(at + 504 * 4, mirror.regs.reg_array.data() + 0xA000, 1024 * 4);
    // The third window follows 504 + 1024 = 1528 words of the first two.
    std::memcpy(at + 1528 * 4, mirror.regs.reg_array.data() + 0xC000, 593 * 4);
    const u64 before = Liverpool::snapshot_checks_passed.load();
    liverpool->VerifySnapshot(snapshot.data(), 1);
    EXPECT_EQ(Liverpool::snapshot_checks_passed.load(), before + 1);
    // The last word of the user-config window.
    snapshot.back() ^= 0x80;
    // The flipped byte belongs to the last of the 593 words from 0xC000, which is 0xC000 + 592 =
    // 0xC250. A comparison that stopped one word early would miss it.
    EXPECT_FATAL(liverpool->VerifySnapshot(snapshot.data(), 2),
                 "Unreachable code!\nCpSplit VERIFY: register word 0xc250 differs at posted "
                 "record 2");
}

TEST_F(SplitRecordsTest, AStageThatDiffersFromItsInfoStops) {
    static const std::array<u32, 1> carried{1};
    static const std::array<u32, 1> held{2};
    // The hook reports what the Info holds now. The pointer and the last field equal those in the
    // record, so the differing data word, 1 against 2, is the only thing that can fail.
    Liverpool::split_record_hooks.stage_of_info = [](const void*, BoundStage& stage) {
        stage = {&g_info, held, {}, 0};
        return true;
    };
    BoundStages stages{};
    stages[1] = {&g_info, carried, {}, 0};
    EXPECT_FATAL(
        liverpool->VerifyStages(stages, 5),
        "Assertion Failed!\nCpSplit VERIFY: stage 1 data differs from its Info at record 5");
}

// Each submission holds exactly one full interval of draws, so it has one synchronous draw, the
// last. Seventeen submissions give 17 re-lookups that all differ. All are counted, but the log
// stops after 16.
TEST_F(SplitRecordsTest, TheSeventeenthReLookupDifferenceIsCountedNotPrinted) {
    if (!Config().verify || !Config().run_ahead) {
        GTEST_SKIP() << "needs run-ahead verification";
    }
    // The back finds another pipeline than the front did.
    Liverpool::split_record_hooks.prepare_draw =
        [](const Liverpool&, AmdGpu::CpSplit::SplitDraw& draw, AmdGpu::CpSplit::FrontStages&) {
            // The same hook serves both sides. The flag tells which one is asking, so the front
            // records pipeline A and the back then finds B.
            draw.pipeline = AmdGpu::CpSplit::t_is_front ? &g_pipeline_a : &g_pipeline_b;
        };
    const u32 every = Config().verify_every;
    Pm4Stream dcb;
    for (u32 i = 0; i < every; ++i) {
        dcb.DrawIndex2(3, 0);
    }
    ::testing::internal::CaptureStderr();
    bool idle = true;
    // The loop ends at the first submission that does not finish, so the captured output is always
    // collected before the assertion below can leave the test.
    for (int i = 0; i < 17 && idle; ++i) {
        SubmitAt(0x8000, dcb);
        idle = WaitIdle();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(idle);
    EXPECT_EQ(liverpool->verify_stats.sync_draws.load(), 17u);
    EXPECT_EQ(liverpool->verify_stats.sync_draw_diffs.load(), 17u);
    size_t printed = 0;
    // Each search starts one character after the last match, so every printed line is counted
    // once.
    for (size_t at = log.find("re-lookup on the back differs from the front's: pipeline");
         at != std::string::npos;
         at = log.find("re-lookup on the back differs from the front's: pipeline", at + 1)) {
        ++printed;
    }
    EXPECT_EQ(printed, 16u);
}

// The graphics parser's split forms ---------------------------------------------------------

TEST_F(SplitRecordsTest, AWriteIntoTheRestOfItsOwnBufferIsKeptSynchronous) {
    if (!Core::Switches::cp_split_post_wdata || Config().task_guard == 0) {
        GTEST_SKIP() << "needs POST_WDATA with the task guard";
    }
    const auto& counts = liverpool->split_front_counts;
    // The first WRITE_DATA writes the third packet's data word (the rest of
    // its own buffer), the second writes elsewhere.
    Pm4Stream dcb;
    // A one-word WRITE_DATA takes 5 dwords, so the three packets fill words 0 to 14 and word 14 is
    // the third one's data. The write must land before the front parses that packet: then 0x3004
    // receives 0xAAAA. Had it been posted, the front could still have read the old 0x1111.
    dcb.WriteData(guest.Address(0x1000 + 4 * 14), {0xAAAA});
    dcb.WriteData(guest.Address(0x3000), {0xBBBB});
    dcb.WriteData(guest.Address(0x3004), {0x1111});
    const u64 sync_before = counts.sync_wdata.load();
    const u64 posted_before = counts.posted_wdata.load();
    SubmitAt(0x1000, dcb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(counts.sync_wdata.load(), sync_before + 1);
    EXPECT_EQ(counts.posted_wdata.load(), posted_before + 2);
    EXPECT_EQ(guest.Load<u32>(0x3000), 0xBBBBu);
    EXPECT_EQ(guest.Load<u32>(0x3004), 0xAAAAu);
}

// An occlusion dump into the rest of its own buffer is kept synchronous by
// the buffer guard, one elsewhere is posted; the POST_ORDER line counts
// both.
TEST_F(SplitRecordsTest, AnOcclusionDumpIntoItsOwnBufferIsGuardedAndCounted) {
    if (!Core::Switches::cp_split_post_order || Config().task_guard == 0) {
        GTEST_SKIP() << "needs POST_ORDER with the task guard";
    }
    namespace Stats = AmdGpu::LeanStats;
    // Feeding the window first moves the counts gathered so far into the statistics, where the
    // reset drops them. The second feed then brings in only what this test caused.
    liverpool->FeedLeanWindow();
    Stats::ResetAll();
    const auto dump = [&](Pm4Stream& dcb, u64 address) {
        dcb.Packet(Op::EventWrite, {Liverpool::kOcclusionDumpEvent, Pm4Stream::Lo(address),
                                    Pm4Stream::Hi(address)});
    };
    // The first dump writes over the packets after it.
    Pm4Stream dcb;
    // Each dump packet takes 4 dwords, so the two fill words 0 to 7 and word 8 is the start of the
    // NOP behind them, still inside the buffer.
    dump(dcb, guest.Address(0x1000 + 4 * 8));
    dump(dcb, guest.Address(0x5000));
    dcb.Packet(Op::Nop, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    SubmitAt(0x1000, dcb);
    ASSERT_TRUE(WaitIdle());
    liverpool->FeedLeanWindow();
    EXPECT_EQ(Stats::g_split.Get(Stats::Split::ZpassDone), 1u);
    EXPECT_EQ(Stats::g_split.Get(Stats::Split::ZpassGuarded), 1u);
    Stats::LeanWindow window;
    // With a window of one second the printed rates equal the counts.
    window.seconds = 1;
    window.lean_mode = 2;
    window.a2_mode = 1;
    bool found = false;
    for (const std::string& line : Stats::LeanLines(window)) {
        if (line.starts_with("POST_ORDER")) {
            found = true;
            EXPECT_THAT(line, HasSubstr("ZPASS_DONE posted 1/s (buffer-guarded 1/s)"));
        }
    }
    EXPECT_TRUE(found);
    Stats::ResetAll();
}

// GPU results kept off an excluded read-pointer word count as download
// words skipped in the read-pointer line.
TEST_F(SplitRecordsTest, TheReadPointerLineCountsDownloadWordsSkipped) {
    namespace Stats = AmdGpu::LeanStats;
    liverpool->FeedLeanWindow();
    Stats::ResetAll();
    Core::Memory()->ExcludeFromDownloads(guest.Address(0x3F00));
    const std::array<u32, 2> words{7, 8};
    // The 8 bytes cover the excluded word and the one after it. The call still reports success:
    // the second word is written as 8, and the first is skipped and counted.
    EXPECT_TRUE(Core::Memory()->TryWriteBackingDownload(guest.Address(0x3F00), words.data(), 8));
    EXPECT_EQ(guest.Load<u32>(0x3F04), 8u);
    liverpool->FeedLeanWindow();
    EXPECT_EQ(Stats::g_split.Get(Stats::Split::RptrSkipped), 1u);
    Stats::ResetAll();
}

TEST_F(SplitRecordsTest, PartialWaitsPublishForAVideoOutLabelAndDrainElsewhere) {
    if (!Core::Switches::wrm_partial || !Config().run_ahead) {
        GTEST_SKIP() << "needs WRM_PARTIAL with run-ahead";
    }
    AmdGpu::VideoOutLabels port;
    // The label already holds the awaited value, so the wait passes without anyone having to write
    // it.
    port.buffer_labels[0] = 1;
    liverpool->SetVideoOutPort(&port);
    const auto wait_drains = [&] { return Drains(AmdGpu::CpSplit::DrainReason::WaitRegMem); };
    guest.AtomicStore<u32>(0x3000, 1);
    const u64 before = wait_drains();
    Pm4Stream label;
    label.WaitMem(reinterpret_cast<uintptr_t>(port.buffer_labels.data()), 3, 1);
    SubmitAt(0x8000, label);
    ASSERT_TRUE(WaitIdle());
    // A wait on a video-out label only publishes the records so far and leaves the drain count
    // alone. The same wait on ordinary guest memory, below, adds one full drain.
    EXPECT_EQ(wait_drains(), before);
    Pm4Stream other;
    other.WaitMem(guest.Address(0x3000), 3, 1);
    SubmitAt(0x9000, other);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(wait_drains(), before + 1);
    // The port is a local of this test, so the processor must forget it before it goes out of
    // scope.
    liverpool->SetVideoOutPort(nullptr);
}

// The WRM census line of the lean window counts each partial wait by who
// wrote the polled word and how it ended: a write still in the posted-write
// log (held there by a gate record on the back) whose logged value passes
// at once, a video-out label that passes after publishing, another word
// left to the full drain (timed), a register that passes, and a log that
// dropped its entries (counted by the wait, fed here as counts).
TEST_F(SplitRecordsTest, TheWrmCensusCountsPartialWaitsByWriterAndOutcome) {
    if (!Core::Switches::wrm_partial || !Config().run_ahead ||
        !Core::Switches::cp_split_post_wdata || !Core::Switches::cp_split_post_order) {
        GTEST_SKIP() << "needs WRM_PARTIAL, POST_WDATA and POST_ORDER with run-ahead";
    }
    namespace Stats = AmdGpu::LeanStats;
    using Stats::Split;
    auto& counts = liverpool->split_front_counts;
    // The first submission hands the renderer to the back.
    Pm4Stream nop;
    nop.Packet(Op::Nop, {0});
    SubmitAt(0x7000, nop);
    ASSERT_TRUE(WaitIdle());
    liverpool->FeedLeanWindow();
    Stats::ResetAll();
    AmdGpu::VideoOutLabels port;
    port.buffer_labels[0] = 1;
    liverpool->SetVideoOutPort(&port);
    static std::atomic<u32> gate{0};
    // With the back held, the posted write cannot reach memory. The wait on 0x3008 can then pass
    // only through the value 5 found in the log.
    HoldBackAtGate(*liverpool->SplitChannel(), gate);
    const u64 predicted = counts.wrm_predicted.load();
    Pm4Stream logged;
    logged.WriteData(guest.Address(0x3008), {5});
    logged.WaitMem(guest.Address(0x3008), 3, 5);
    logged.WaitMem(reinterpret_cast<uintptr_t>(port.buffer_labels.data()), 3, 1);
    // A register-space wait that always passes.
    logged.Packet(Op::WaitRegMem, {0, 0, 0, 0, ~0u, 10});
    SubmitAt(0x8000, logged);
    // An EXPECT rather than an ASSERT: the gate has to be opened even if this fails, or the back
    // would stay held and the processor could not be shut down.
    EXPECT_TRUE(WaitUntil([&] { return counts.wrm_predicted.load() > predicted; }));
    OpenBackGate(gate);
    ASSERT_TRUE(WaitIdle());
    guest.AtomicStore<u32>(0x3000, 1);
    Pm4Stream other;
    other.WaitMem(guest.Address(0x3000), 3, 1);
    SubmitAt(0x9000, other);
    ASSERT_TRUE(WaitIdle());
    liverpool->SetVideoOutPort(nullptr);
    // No real overflow is provoked. The counters are raised by hand, and the line shows them as
    // its overflow figures, apart from the four waits.
    counts.wrm_undecided += 2;
    counts.wrm_drained[Liverpool::WrmOverflow] += 2;
    liverpool->FeedLeanWindow();
    // Three waits came from the first buffer and one from the second. The backlog is sampled at
    // memory waits only, so the register wait is left out and 3 remain. The number of records
    // behind them depends on timing, so only a lower bound is checked.
    EXPECT_EQ(Stats::g_split.Get(Split::WrmWaits), 4u);
    EXPECT_EQ(Stats::g_split.Get(Split::WrmBacklogWaits), 3u);
    EXPECT_GE(Stats::g_split.Get(Split::WrmBacklogRecords), 1u);
    EXPECT_EQ(Stats::g_split.Get(Split::WrmDrainProbes), 1u);
    Stats::LeanWindow window;
    window.seconds = 1;
    window.lean_mode = 2;
    window.a2_mode = 1;
    window.wrm_partial = true;
    std::string wrm;
    for (const std::string& line : Stats::LeanLines(window)) {
        if (line.starts_with("WRM census")) {
            wrm = line;
        }
    }
    // Each wait appears once under its writer and once under its outcome: log, label and register
    // passed early, while the word nobody was known to write took the full drain. The text stops
    // before the backlog figures, which vary.
    EXPECT_THAT(wrm, HasSubstr("WRM census (partial on): waits 4/s | writer: posted write in log "
                               "1 VO label 1 none 1 register 1 log overflow 2 | passed after the "
                               "partial wait: log 1 VO 1 none 0 register 1 | VO waits without "
                               "drain 0 | old path (full drain): log 0 VO 0 none 1 register 0 "
                               "overflow 2 | backlog at a memory wait "));
    EXPECT_THAT(wrm, HasSubstr(" (probes 1)"));
    Stats::ResetAll();
}

TEST_F(SplitRecordsTest, AFlipNopWithPostFlipAtLevelZeroDrains) {
    if (Config().task_guard != 0) {
        GTEST_SKIP() << "the run-ahead level is not 0";
    }
    const bool saved = Core::Switches::cp_split_post_flip;
    Core::Switches::cp_split_post_flip = true;
    const u64 before = Drains(AmdGpu::CpSplit::DrainReason::PktOther);
    const u64 flips = liverpool->split_front_counts.posted_flips.load();
    Pm4Stream dcb;
    dcb.Packet(Op::Nop, {static_cast<u32>(AmdGpu::NopPayload::PatchedFlip)});
    SubmitAt(0x8000, dcb);
    const bool idle = WaitIdle();
    Core::Switches::cp_split_post_flip = saved;
    ASSERT_TRUE(idle);
    // Even with the switch on, a flip cannot be posted at this level. The front drains for it
    // instead, and the count of posted flips stays as it was.
    EXPECT_EQ(Drains(AmdGpu::CpSplit::DrainReason::PktOther), before + 1);
    EXPECT_EQ(liverpool->split_front_counts.posted_flips.load(), flips);
    EXPECT_TRUE(interrupts.WaitFor(8));
}

// Lean mode 2, set before the command processor's threads start (the back
// reads it once as it starts) and put back after they are joined.
class SplitRecordsLeanTest : public SplitRecordsTest {
protected:
    void SetUp() override {
        // Saved before the base SetUp, which may skip the test: TearDown runs all the same and
        // needs the true old value to put back.
        saved_lean_parse = Core::Switches::lean_parse;
        Core::Switches::lean_parse = 2;
        SplitRecordsTest::SetUp();
    }
    void TearDown() override {
        SplitRecordsTest::TearDown();
        Core::Switches::lean_parse = saved_lean_parse;
    }
    int saved_lean_parse = 0;
};

TEST_F(SplitRecordsLeanTest, LeanModeTwoGoesOnAfterTheDwordsTheHandOffReports) {
    Liverpool::split_record_hooks.lean_begin_l2 = [](Liverpool&, std::span<const u32> dcb,
                                                     std::span<const u32>, bool) -> u64 {
        // The first WRITE_DATA (5 dwords) is the lean workers'.
        return dcb.size() >= 5 ? 5 : 0;
    };
    Pm4Stream dcb;
    dcb.WriteData(guest.Address(0x3100), {1});
    dcb.WriteData(guest.Address(0x3104), {2});
    SubmitAt(0x8000, dcb);
    ASSERT_TRUE(WaitIdle());
    // The hook only claims the first packet and nothing executes it, so the word staying 0 proves
    // that the front skipped it.
    EXPECT_EQ(guest.Load<u32>(0x3100), 0u);
    EXPECT_EQ(guest.Load<u32>(0x3104), 2u);
}

// Other packets among the handed-off ones (the high half of the hand-off's
// answer) start a new graphics dispatch run under the guest dispatch
// order, which the lean window counts as a dispatch-run bump in spans; a
// hand-off of register packets only does not.
TEST_F(SplitRecordsLeanTest, HandedOffOtherPacketsStartANewGraphicsDispatchRun) {
    namespace Stats = AmdGpu::LeanStats;
    Stats::ResetAll();
    const bool saved_order = Core::Switches::guest_dispatch_order;
    Core::Switches::guest_dispatch_order = true;
    for (const u64 others : {u64{0}, u64{1}}) {
        SCOPED_TRACE(others);
        // The hook captures nothing, so the value for each pass reaches it through a static.
        static u64 handed_others = 0;
        handed_others = others;
        Liverpool::split_record_hooks.lean_begin_l2 = [](Liverpool&, std::span<const u32> dcb,
                                                         std::span<const u32>, bool) -> u64 {
            // The answer packs two numbers: the count of other packets in the high 32 bits and the
            // dwords taken in the low 32. One other packet and a buffer of 5 dwords give
            // 0x100000005.
            return (handed_others << 32) | dcb.size();
        };
        const u64 before =
            AmdGpu::DispatchOrderSnapshot().Slot(AmdGpu::DispatchCensus::kGraphicsQueue);
        Pm4Stream dcb;
        dcb.WriteData(guest.Address(0x3100), {1});
        SubmitAt(0x8000, dcb);
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(guest.Load<u32>(0x3100), 0u);
        const u64 after =
            AmdGpu::DispatchOrderSnapshot().Slot(AmdGpu::DispatchCensus::kGraphicsQueue);
        // The graphics queue's slot in the dispatch order must change on the second pass only.
        EXPECT_EQ(after != before, others != 0);
        // The statistics are not reset between passes, so this is a running total: 0 after the
        // first and 1 after the second, which happens to equal the loop value.
        EXPECT_EQ(Stats::g_front.Get(Stats::Front::DispatchRunBumps), others);
    }
    Core::Switches::guest_dispatch_order = saved_order;
    EXPECT_THAT(Stats::LeanLines({})[1], HasSubstr(" | dispatch-run bumps in spans 1 | "));
    Stats::ResetAll();
}

// A hand-off that takes dwords of the DCB closes the front's open native
// run (the workers parse the draws in between); one that takes nothing
// leaves it open.
TEST_F(SplitRecordsLeanTest, AHandOffThatTakesDwordsClosesTheOpenNativeRun) {
    struct Case {
        u64 handed;
        bool open_after;
    };
    for (const Case c : {Case{0, true}, Case{5, false}, Case{(u64{1} << 32) | 5, false}}) {
        SCOPED_TRACE(c.handed);
        static u64 handed = 0;
        handed = c.handed;
        Liverpool::split_record_hooks.lean_begin_l2 = [](Liverpool&, std::span<const u32> dcb,
                                                         std::span<const u32>, bool) -> u64 {
            // The low half is limited to the words on offer, so the front is never told to skip
            // past the end of its buffer. Shifting right and left by 32 clears the low half and
            // keeps the count of other packets.
            return std::min<u64>(static_cast<u32>(handed), dcb.size()) | (handed >> 32 << 32);
        };
        // The run state outlives a single submission, so each case starts from a clean one and
        // then opens it by hand. The processor is idle here, so the front is not using it.
        AmdGpu::NativeRec::FrontRun() = {};
        AmdGpu::NativeRec::FrontRun().open = true;
        AmdGpu::NativeRec::FrontRun().k = 3;
        Pm4Stream dcb;
        dcb.WriteData(guest.Address(0x3100), {1});
        dcb.WriteData(guest.Address(0x3104), {2});
        SubmitAt(0x8000, dcb);
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(AmdGpu::NativeRec::FrontRun().open, c.open_after);
        // The front parsed what the hand-off left.
        EXPECT_EQ(guest.Load<u32>(0x3104), 2u);
        // Cleared so that the 2 checked in the next case must come from that case's own
        // submission.
        guest.AtomicStore<u32>(0x3104, 0);
    }
    // Leaves no open run behind for the tests that follow.
    AmdGpu::NativeRec::FrontRun() = {};
}

} // namespace
} // namespace liverpool_records_test
} // namespace test
