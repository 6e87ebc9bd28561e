// The lean worker's stretch walk over a job channel, with a scripted
// translator: which draws are offered, where stretches open and close, the
// A2 codes written into the draw records, and the side records published
// in the job slot.
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/lean/lean_xl.h"
#include "video_core/amdgpu/defs/registers.h"

namespace {

using namespace AmdGpu;
using CpSplit::Channel;
using CpSplit::RecordType;
using ::testing::ElementsAre;

// Answers Take from a script (a refusal, or -1 to take; takes when the
// script is empty) and keeps each stretch's draw sequence numbers.
class XlScriptedTranslator : public XlTranslator {
public:
    bool Take(const Regs&, const XlDraw& draw) override {
        ++takes;
        s32 answer = -1;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        if (answer >= 0) {
            refusal = static_cast<u32>(answer);
            return false;
        }
        open.push_back(draw.header->seq);
        return true;
    }
    u32 LastRefusal() const override {
        return refusal;
    }
    std::unique_ptr<Lean::PublishedStretch> End() override {
        if (open.empty()) {
            return nullptr;
        }
        auto stretch = std::make_unique<Lean::PublishedStretch>();
        stretch->first_sequence = open.front();
        stretch->last_sequence = open.back();
        stretch->draws = static_cast<u32>(open.size());
        stretch->tick = std::make_shared<std::atomic<u64>>(0);
        ended.push_back(std::move(open));
        open.clear();
        return stretch;
    }
    std::span<const u8> PipelineKey(const void* pipeline) override {
        const auto it = keys.find(pipeline);
        return it != keys.end() ? std::span<const u8>{it->second} : std::span<const u8>{};
    }

    std::deque<s32> answers;
    u32 refusal = 0;
    u32 takes = 0;
    std::vector<u64> open;
    std::vector<std::vector<u64>> ended;
    std::map<const void*, std::vector<u8>> keys;
};

// Three pipelines (only their addresses matter).
int g_xl_pipelines[3];
const void* const kXlPipelineA = &g_xl_pipelines[0];
const void* const kXlPipelineB = &g_xl_pipelines[1];
const void* const kXlPipelineC = &g_xl_pipelines[2];

class LeanXlTest : public ::testing::Test {
protected:
    void SetUp() override {
        slot.stretches.resize(Lean::kJobStretches);
        slot.sides.resize(Lean::kJobStretches);
        // A and B differ only outside the attachment description; C in its
        // last byte's bit 2.
        std::vector<u8> key(340, 0);
        key[200] = 1;
        translator.keys[kXlPipelineA] = key;
        key[100] = 5;
        translator.keys[kXlPipelineB] = key;
        key[336] = 4;
        translator.keys[kXlPipelineC] = key;
        xl.translator = &translator;
        LeanXlReset(xl, 1, slot, channel, *regs);
        channel.SetHooks(&LeanXlDrawHook, &LeanXlPrePublish, &xl);
    }

    // Commits the record of `payload`; returns its position.
    u64 Committed(const void* payload) {
        const auto* header = static_cast<const CpSplit::RecordHeader*>(payload) - 1;
        channel.Commit();
        return channel.CommittedPos() - header->size;
    }
    // A register run the parser applied to its file and wrote.
    u64 Run(u32 first, u32 count, u32 value) {
        auto* payload = static_cast<u32*>(channel.Reserve(RecordType::RegWrites, 8 + count * 4));
        payload[0] = first;
        payload[1] = count;
        for (u32 i = 0; i < count; ++i) {
            payload[2 + i] = value;
            regs->Set(first + i, value);
        }
        return Committed(payload);
    }
    u64 Draw(const void* pipeline = kXlPipelineA, u64 name = 0, u32 verify = 0) {
        auto* head = static_cast<CpSplit::DrawRecordHead*>(
            channel.Reserve(RecordType::Draw, sizeof(CpSplit::DrawRecordHead)));
        std::memset(head, 0, sizeof(*head));
        head->draw.pipeline = pipeline;
        head->context_epoch = 40 + channel.CommittedSeq();
        head->name = name;
        head->verify = verify;
        return Committed(head);
    }
    void Packet(u32 opcode, u32 fifth = 0) {
        auto* words = static_cast<u32*>(channel.Reserve(RecordType::Packet, 20));
        words[0] = 0xC0000000u | (opcode << 8) | (3u << 16);
        words[1] = words[2] = words[3] = 0;
        words[4] = fifth;
        channel.Commit();
    }
    void ClearState() {
        channel.Reserve(RecordType::ClearState, 0);
        channel.Commit();
    }
    u32 Code(u64 position) const {
        u32 code = 0;
        std::memcpy(&code, channel.RingAt(position) + 16 + kXlA2CodeOffset, 4);
        return code;
    }
    void Finish() {
        LeanXlFinish(xl);
        channel.SetHooks(nullptr, nullptr, nullptr);
    }

    Channel channel{1u << 20};
    Lean::JobSlot slot;
    std::unique_ptr<Regs> regs = std::make_unique<Regs>();
    XlScriptedTranslator translator;
    LeanXl xl;
};

struct XlDirtyCase {
    u32 first;
    u32 count;
    bool dirty;
};

TEST_F(LeanXlTest, RegisterRunsIntoTheRenderTargetsSetTheDirtyMark) {
    const std::array<XlDirtyCase, 9> cases{{
        {0x9FF0, 0x11, true},  // ends at 0xA000
        {0x9FF0, 0x10, false}, // ends just below
        {0xA01F, 1, true},
        {0xA020, 0x60, false}, // between the first two ranges
        {0xA0A0, 0x160, false},
        {0xA1FF, 2, true},
        {0xA38F, 1, true},
        {0xA390, 8, false}, // above 0xA38F
        {0xA300, 0x18, false},
    }};
    for (const XlDirtyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " x" << c.count);
        EXPECT_EQ(XlRunTouchesTargets(c.first, c.count), c.dirty);
        Draw();
        Run(c.first, c.count, 0);
        LeanXlWalk(xl, channel.CommittedPos());
        EXPECT_TRUE(xl.open);
        EXPECT_EQ(xl.dirty, c.dirty);
        ClearState();
        LeanXlWalk(xl, channel.CommittedPos());
        EXPECT_FALSE(xl.open);
    }
}

TEST_F(LeanXlTest, OnlyAChangedRenderStateEndsTheStretch) {
    regs->Set(0xA318, 3);
    Draw();
    Run(0xA318, 1, 3); // rewritten unchanged
    Draw();
    Run(0xA318, 1, 4);
    Draw();
    Finish();
    EXPECT_THAT(translator.ended, ElementsAre(ElementsAre(1u, 3u), ElementsAre(5u)));
    EXPECT_EQ(slot.stretch_count.load(), 2);
}

TEST_F(LeanXlTest, EqualAttachmentDescriptionsKeepOneStretchAcrossAPipelineChange) {
    Draw(kXlPipelineA);
    Draw(kXlPipelineB);
    Draw(kXlPipelineB);
    Draw(kXlPipelineC);
    Finish();
    EXPECT_THAT(translator.ended, ElementsAre(ElementsAre(1u, 2u, 3u), ElementsAre(4u)));
    EXPECT_EQ(XlAttachments(translator.keys[kXlPipelineA]),
              XlAttachments(translator.keys[kXlPipelineB]));
    EXPECT_NE(XlAttachments(translator.keys[kXlPipelineA]),
              XlAttachments(translator.keys[kXlPipelineC]));
}

TEST_F(LeanXlTest, AnEventWriteEndsTheJobsOffers) {
    const u64 d1 = Draw();
    Packet(0x50, 0x3022C); // the exempt DMA_DATA form
    const u64 d2 = Draw();
    Packet(0x10); // a NOP closes the stretch
    const u64 d3 = Draw();
    Packet(0x46);
    const u64 d4 = Draw();
    const u64 d5 = Draw();
    Finish();
    EXPECT_EQ(Code(d1), kXlCodeTaken);
    EXPECT_EQ(Code(d2), kXlCodeTaken);
    EXPECT_EQ(Code(d3), kXlCodeTaken);
    EXPECT_EQ(Code(d4), kXlCodeNotOffered);
    EXPECT_EQ(Code(d5), kXlCodeNotOffered);
    EXPECT_EQ(translator.takes, 3u);
    EXPECT_THAT(translator.ended, ElementsAre(ElementsAre(1u, 3u), ElementsAre(5u)));
}

TEST_F(LeanXlTest, DrawsWithoutPipelineWithNameOrVerifyModeAreNotOffered) {
    const u64 none = Draw(nullptr);
    const u64 named = Draw(kXlPipelineA, 0x1234);
    const u64 verified = Draw(kXlPipelineA, 0, 1);
    const u64 plain = Draw();
    Finish();
    EXPECT_EQ(Code(none), kXlCodeNotOffered);
    EXPECT_EQ(Code(named), kXlCodeNotOffered);
    EXPECT_EQ(Code(verified), kXlCodeNotOffered);
    EXPECT_EQ(Code(plain), kXlCodeTaken);
    EXPECT_EQ(translator.takes, 1u);
}

// Records no parser writes, each inside an open stretch: the walk reads
// none of them past its end, each closes the stretch it stands in (a draw
// shorter than its head, a posted packet too short for its header) or is
// read as far as its runs fit (register runs whose counts pass the record),
// and the draw after it is offered again.
struct XlHostileCase {
    const char* name;
    RecordType type;
    std::vector<u32> payload;
    size_t stretches; // closed once the draw after it is taken and the job ends
};

TEST_F(LeanXlTest, RecordsNoParserWritesAreWalkedWithinTheirBounds) {
    const std::vector<XlHostileCase> cases = {
        {"run count past the record", RecordType::RegWrites, {0x2C10, 1000, 7}, 1},
        {"run count 2^32-1", RecordType::RegWrites, {0x2C10, 0xFFFFFFFF, 7}, 1},
        {"second run past the record", RecordType::RegWrites, {0x2C10, 1, 7, 0x2C11, 9}, 1},
        {"draw shorter than its head", RecordType::Draw, {1, 2}, 2},
        {"empty posted packet", RecordType::Packet, {}, 2},
        {"posted packet of its header only", RecordType::Packet, {0xC0035000u}, 2},
    };
    for (const XlHostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        LeanXlReset(xl, 1, slot, channel, *regs);
        translator.ended.clear();
        const u64 walked = xl.counts.walked;
        Draw();
        auto* payload =
            static_cast<u32*>(channel.Reserve(c.type, static_cast<u32>(c.payload.size() * 4)));
        std::copy(c.payload.begin(), c.payload.end(), payload);
        channel.Commit();
        const u64 after = Draw();
        LeanXlWalk(xl, channel.CommittedPos());
        LeanXlEnd(xl);
        EXPECT_EQ(xl.pos, channel.CommittedPos());
        EXPECT_EQ(Code(after), kXlCodeTaken);
        EXPECT_EQ(translator.ended.size(), c.stretches);
        EXPECT_EQ(xl.counts.walked - walked, c.type == RecordType::Draw ? 3u : 2u);
    }
    Finish();
}

TEST_F(LeanXlTest, AMaterialsRefusalRetriesTheDrawOnceInANewStretch) {
    // Taken; refused "materials" while open, then taken alone; refused
    // "materials" with nothing open; refused for another reason while open.
    const u64 retakes = g_xl_totals.retakes.load();
    translator.answers = {-1, 31, -1, 31, -1, 5};
    const u64 d1 = Draw();
    const u64 d2 = Draw();
    ClearState();
    const u64 d3 = Draw();
    const u64 d4 = Draw();
    const u64 d5 = Draw();
    Finish();
    EXPECT_EQ(Code(d1), 0u);
    EXPECT_EQ(Code(d2), 0u);
    EXPECT_EQ(Code(d3), 32u);
    EXPECT_EQ(Code(d4), 0u);
    EXPECT_EQ(Code(d5), 6u);
    EXPECT_EQ(translator.takes, 6u);
    EXPECT_THAT(translator.ended, ElementsAre(ElementsAre(1u), ElementsAre(2u), ElementsAre(5u)));
    EXPECT_EQ(g_xl_totals.retakes.load() - retakes, 1u);
}

// The retry is the draw's last offer: refused "materials" again, as the
// first draw of its own stretch, it keeps that refusal.
TEST_F(LeanXlTest, AMaterialsRefusalOfTheRetryIsNotRetriedAgain) {
    const u64 retakes = g_xl_totals.retakes.load();
    translator.answers = {-1, 31, 31};
    const u64 d1 = Draw();
    const u64 d2 = Draw();
    const u64 d3 = Draw();
    Finish();
    EXPECT_EQ(Code(d1), 0u);
    EXPECT_EQ(Code(d2), 32u);
    EXPECT_EQ(Code(d3), 0u);
    EXPECT_EQ(translator.takes, 4u);
    EXPECT_THAT(translator.ended, ElementsAre(ElementsAre(1u), ElementsAre(3u)));
    EXPECT_EQ(g_xl_totals.retakes.load() - retakes, 1u);
}

TEST_F(LeanXlTest, NoRetryAfterTheHundredTwentyEighthStretch) {
    const u64 cap_hits = g_xl_totals.cap_hits.load();
    for (u32 i = 0; i + 1 < Lean::kJobStretches; ++i) {
        Draw();
        ClearState();
    }
    LeanXlWalk(xl, channel.CommittedPos());
    EXPECT_EQ(slot.stretch_count.load(), 127);
    const u64 last = Draw(); // opens the 128th
    translator.answers = {31};
    const u64 refused = Draw(); // closes it: no stretch may open any more
    const u64 after = Draw();
    Finish();
    EXPECT_EQ(Code(last), 0u);
    EXPECT_EQ(Code(refused), kXlCodeStretchCap);
    EXPECT_EQ(Code(after), kXlCodeStretchCap);
    EXPECT_EQ(translator.takes, 129u);
    EXPECT_EQ(slot.stretch_count.load(), 128);
    EXPECT_EQ(g_xl_totals.cap_hits.load() - cap_hits, 2u);
}

TEST_F(LeanXlTest, SideRecordsCarryTheRunBeforeTheStretchAndTheDeltasInside) {
    const u64 run = Run(0x2C00, 2, 5);
    const u64 d1 = Draw();
    Run(0x2C05, 1, 9);
    Run(0x2C00, 1, 6);
    const u64 d2 = Draw();
    ClearState();
    Draw(); // follows a non-register record
    Finish();
    ASSERT_EQ(slot.stretch_count.load(), 2);
    const Lean::StretchSide& side = slot.sides[0];
    EXPECT_EQ(side.lean_pos, run);
    EXPECT_EQ(side.lean_word, d1);
    EXPECT_THAT(side.lean_deltas,
                ElementsAre(Lean::RegisterPair{0x2C00, 5}, Lean::RegisterPair{0x2C01, 5}));
    EXPECT_THAT(side.deltas,
                ElementsAre(Lean::RegisterPair{0x2C05, 9}, Lean::RegisterPair{0x2C00, 6}));
    EXPECT_EQ(side.end_pos, d2 + 176);
    EXPECT_EQ(side.state_word, 40u + 4u);
    EXPECT_EQ(side.render_key, 0u);
    EXPECT_EQ(slot.sides[1].lean_pos, Lean::kNoLeanPos);
    EXPECT_TRUE(slot.sides[1].lean_deltas.empty());
}

TEST_F(LeanXlTest, APublicationCutsTheOpenStretchAndTheRunBeforeIt) {
    auto pool = std::make_unique<Lean::Pool>();
    pool->following.store(1);
    xl.pool = pool.get();
    const u64 cuts = g_xl_totals.publish_cuts.load();
    const auto on_wait = [] { return LeanStats::g_l3.Get(LeanStats::L3::PublishesOnBackWait); };
    const u64 waits = on_wait();
    for (u32 i = 0; i < 8; ++i) {
        Draw();
    }
    // The eighth draw published the channel, which closed the stretch; the
    // lean window counts the publication the back's wait asked for.
    EXPECT_EQ(channel.PublishedPos(), channel.CommittedPos());
    EXPECT_EQ(on_wait() - waits, 1u);
    EXPECT_EQ(slot.stretch_count.load(), 1);
    Run(0x2C00, 1, 1);
    channel.Publish();
    const u64 after = Run(0x2C01, 1, 2);
    Draw();
    Finish();
    EXPECT_EQ(g_xl_totals.publish_cuts.load() - cuts, 1u);
    EXPECT_EQ(on_wait() - waits, 1u);
    ASSERT_EQ(slot.stretch_count.load(), 2);
    EXPECT_EQ(slot.stretches[0]->draws, 8u);
    EXPECT_EQ(slot.sides[1].lean_pos, after);
    EXPECT_THAT(slot.sides[1].lean_deltas, ElementsAre(Lean::RegisterPair{0x2C01, 2}));
}

} // namespace
