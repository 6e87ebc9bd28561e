// The mode-2 stretch checks on the back over a stand-in buffer cache and
// guest memory: which checks run for which draw, how words are counted,
// and the log limit of each kind.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_verify.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_xl.h"

namespace {

using namespace Vulkan::A2;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::Lean::RegisterPair;

// Answers the checks from plain data that a test can change between calls. Its defaults agree with
// the fixture: generation 3 is the one the stretch was translated under, and the one buffer covers
// 0x10000 up to but not including 0x11000, inside memory mapped to 0x20000. A slot therefore
// passes unless a test plants a mismatch.
class LeanVerifyStandIns : public LeanVerifySources {
public:
    u64 BufferGeneration() override {
        return generation;
    }
    // Only the address decides: the size asked for is ignored, so a range may start in a buffer
    // and run past its end. With no match, guest_base is left untouched and the caller must go by
    // the result.
    bool BufferAt(u64 address, u32, u64& guest_base) override {
        for (const auto& [base, size] : buffers) {
            if (address >= base && address < base + size) {
                guest_base = base;
                return true;
            }
        }
        return false;
    }
    // Guest memory is modelled as mapped from zero up to mapped_end. The comparison before the
    // subtraction keeps an address at or past the end from wrapping around to a huge unsigned
    // length; it gives 0 instead. With mapped_end 0x400000000, asking for 0x40 bytes at
    // 0x3FFFFFFF0 gives 0x10.
    u64 Clamp(u64 address, u64 size) override {
        return std::min(size, mapped_end > address ? mapped_end - address : 0);
    }
    // The same bytes are returned whatever pipeline is asked about, so a test can use any non-null
    // pointer as its pipeline. The key is empty until a test fills it.
    std::span<const u8> PipelineKey(const void*) override {
        return key;
    }

    u64 generation = 3;
    std::map<u64, u64> buffers{{0x10000, 0x1000}};
    u64 mapped_end = 0x20000;
    std::vector<u8> key;
};

// A stage Info stands in by its address only.
const int g_lean_verify_info = 0;

// Counter snapshots, so that tests compare what they added.
struct LeanVerifySnapshot {
    // Take and Added fill these by position, so a field added or moved here has to be added or
    // moved in both of them as well.
    u64 pre_words, pre_bad, inherited, inherited_bad, user_words, user_bad, formatted,
        formatted_bad, clips, clip_bad, delta_words, delta_bad, skipped;
    // The counters belong to the whole process and keep what earlier tests added, so a single
    // reading means little by itself; the difference of two is what tests compare.
    static LeanVerifySnapshot Take() {
        const LeanVerifyCounters& c = g_lean_verify;
        return {c.pre_delta_words.load(), c.pre_delta_bad.load(),   c.inherited_words.load(),
                c.inherited_bad.load(),   c.user_data_words.load(), c.user_data_bad.load(),
                c.formatted_words.load(), c.formatted_bad.load(),   c.clip_planes.load(),
                c.clip_bad.load(),        c.delta_words.load(),     c.delta_bad.load(),
                c.buffer_skipped.load()};
    }
};

// Holds one stretch with its side data, a register mirror and the verify state. A test plants
// expectations in stretch and side, calls LeanVerifyStart, then passes draws through Check, and
// LeanVerifyAfter where the delta matters. Added gives what the checks counted since SetUp.
class LeanVerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Draw 10 opens the stretch and draw 11 closes it. Tests that need the delta check after a
        // single draw set last_sequence to 10.
        stretch.first_sequence = 10;
        stretch.last_sequence = 11;
        stretch.buffer_generation = 3;
        stretch.cmds = std::make_shared<StretchCmds>();
        before = LeanVerifySnapshot::Take();
    }

    // A draw record of sequence `seq` whose vertex stage carries `user` words.
    const RecordHeader& Draw(u64 seq, std::vector<u32> user = {}) {
        // Growing the outer vector moves the inner ones without moving their bytes, so a header
        // reference returned earlier stays valid while further draws are added. Zero filling gives
        // the unset header fields a defined value.
        auto& bytes = records.emplace_back(std::vector<u8>(1024, 0));
        auto* header = reinterpret_cast<RecordHeader*>(bytes.data());
        header->type = static_cast<u16>(AmdGpu::CpSplit::RecordType::Draw);
        header->seq = seq;
        AmdGpu::CpSplit::DrawRecordHead head{};
        head.draw.pipeline = draw_pipeline;
        u64 size = sizeof(head);
        if (!user.empty()) {
            user_words.push_back(std::move(user));
            AmdGpu::CpSplit::BoundStage stage;
            stage.info = &g_lean_verify_info;
            stage.user_data = user_words.back();
            // The record is laid out as a 16-byte header, the draw head, then the stage block. The
            // block is written at 16 plus the size so far, and size grows by its length.
            size += AmdGpu::CpSplit::WriteStageBlock(bytes.data() + 16 + size,
                                                     AmdGpu::CpSplit::kVertexStage, stage);
            head.stage_count = 1;
        }
        // Copied after the stage branch because stage_count is set there; copied earlier, the
        // record would claim no stages and its user words would not be found.
        std::memcpy(bytes.data() + 16, &head, sizeof(head));
        // The recorded size includes the header and is rounded up to a multiple of 16: a payload
        // of 100 bytes makes 116, stored as 128.
        header->size = static_cast<u32>((16 + size + 15) & ~u64{15});
        return *header;
    }
    void Check(const RecordHeader& draw) {
        LeanVerifyDraw(state, *mirror, draw, sources);
    }
    // Counts from `before`, which a test may take again to measure a second phase alone. A test
    // that stores zero into a counter must read that counter directly, since `before` may then be
    // larger than the current value and the unsigned difference would wrap.
    LeanVerifySnapshot Added() const {
        const LeanVerifySnapshot now = LeanVerifySnapshot::Take();
        return {now.pre_words - before.pre_words,
                now.pre_bad - before.pre_bad,
                now.inherited - before.inherited,
                now.inherited_bad - before.inherited_bad,
                now.user_words - before.user_words,
                now.user_bad - before.user_bad,
                now.formatted - before.formatted,
                now.formatted_bad - before.formatted_bad,
                now.clips - before.clips,
                now.clip_bad - before.clip_bad,
                now.delta_words - before.delta_words,
                now.delta_bad - before.delta_bad,
                now.skipped - before.skipped};
    }

    // Tests rely on registers they do not set reading as zero: many mismatches are planted just by
    // expecting a non-zero value in an untouched register.
    std::unique_ptr<AmdGpu::Regs> mirror = std::make_unique<AmdGpu::Regs>();
    Stretch stretch;
    AmdGpu::Lean::StretchSide side;
    LeanVerifyState state;
    LeanVerifyStandIns sources;
    LeanVerifySnapshot before{};
    std::vector<std::vector<u8>> records;
    std::vector<std::vector<u32>> user_words;
    const void* draw_pipeline = nullptr;
};

// The four deltas name two registers, so two words are compared. 0x2C00 ends at 7 and agrees with
// the mirror; 0x2C01 expects 5 where the mirror holds 4, which is the one bad word.
TEST_F(LeanVerifyTest, PreDeltasCompareEachRegisterOnceWithItsLastValue) {
    side.lean_pos = 64;
    // 0x2C00 written three times: only the last value (7) counts.
    side.lean_deltas = {{0x2C00, 1}, {0x2C01, 5}, {0x2C00, 2}, {0x2C00, 7}};
    mirror->Set(0x2C00, 7);
    mirror->Set(0x2C01, 4);
    LeanVerifyStart(state, stretch, side);
    Check(Draw(10));
    const LeanVerifySnapshot added = Added();
    EXPECT_EQ(added.pre_words, 2u);
    EXPECT_EQ(added.pre_bad, 1u);
}

TEST_F(LeanVerifyTest, NoPreDeltaCheckWithoutARunBeforeTheStretch) {
    side.lean_pos = AmdGpu::Lean::kNoLeanPos;
    side.lean_deltas = {{0x2C00, 1}};
    // The clip record shows that the draw was really checked: a count of zero pre-delta words
    // would also result if the check had not run at all.
    stretch.cmds->clips.push_back({10, 0, {}});
    LeanVerifyStart(state, stretch, side);
    Check(Draw(10));
    EXPECT_EQ(Added().pre_words, 0u);
    EXPECT_EQ(Added().clips, 1u);
}

TEST_F(LeanVerifyTest, AOneDrawStretchIsCheckedBeforeAndAfterItsDraw) {
    stretch.last_sequence = 10;
    // Zero is a real position, distinct from kNoLeanPos, so the pre-delta check runs.
    side.lean_pos = 0;
    side.lean_deltas = {{0x2C00, 3}};
    side.deltas = {{0xA100, 9}, {0xA101, 1}};
    mirror->Set(0x2C00, 3);
    LeanVerifyStart(state, stretch, side);
    const RecordHeader& draw = Draw(10);
    Check(draw);
    EXPECT_EQ(Added().pre_words, 1u);
    // Set between the two calls, as the draw's own register write would be. 0xA101 stays at zero
    // against an expected 1, so of the two delta words one is bad.
    mirror->Set(0xA100, 9);
    LeanVerifyAfter(state, *mirror, draw);
    EXPECT_EQ(Added().delta_words, 2u);
    EXPECT_EQ(Added().delta_bad, 1u);
    // The check after the last draw lets go of the stretch, so the state holds no pointer to it
    // once it is finished.
    EXPECT_EQ(state.stretch, nullptr);
}

TEST_F(LeanVerifyTest, SlotsAndUserDataFollowTheirDrawsAndTheGeneration) {
    // Started before the slot lists are filled: the state refers to the stretch itself, so entries
    // added afterwards are still found when their draw is checked.
    LeanVerifyStart(state, stretch, side);
    auto& cmds = *stretch.cmds;
    // Draw 10: an inherited slot (offset 0x100, size 0x40) and a formatted
    // one; draw 11: a formatted one only.
    cmds.inherited_slots.push_back({10, 0x10100, 0x40, (u64{0x100} << 32) | 0x40});
    // The third value is the base of the buffer that holds the address: 0x10200 lies in the buffer
    // at 0x10000, so both formatted entries agree.
    cmds.formatted_slots.push_back({10, 0x10200, 0x10000});
    cmds.formatted_slots.push_back({11, 0x10200, 0x10000});
    // These two registers are what the vertex stage's user words are compared with. Draw 10
    // carries 1 and 3 against 1 and 2, giving one bad word; draw 11 is not compared.
    mirror->Set(0x2C4C, 1);
    mirror->Set(0x2C4D, 2);
    Check(Draw(10, {1, 3}));
    Check(Draw(11, {1, 2}));
    LeanVerifySnapshot added = Added();
    EXPECT_EQ(added.inherited, 1u);
    EXPECT_EQ(added.inherited_bad, 0u);
    EXPECT_EQ(added.user_words, 2u); // only draw 10 has an inherited slot
    EXPECT_EQ(added.user_bad, 1u);
    EXPECT_EQ(added.formatted, 2u);
    EXPECT_EQ(added.formatted_bad, 0u);

    // The buffer structure moved: every slot entry is skipped, and so is
    // the user data.
    before = LeanVerifySnapshot::Take();
    // Differs from the generation 3 the stretch was translated under. Addresses resolved then can
    // no longer be compared, so draw 10's inherited and formatted entries count as two skipped and
    // none as bad. Draw 11's entry is not reached, as that draw is not checked again.
    sources.generation = 4;
    LeanVerifyStart(state, stretch, side);
    Check(Draw(10, {9, 9}));
    added = Added();
    EXPECT_EQ(added.skipped, 2u);
    EXPECT_EQ(added.inherited, 0u);
    EXPECT_EQ(added.user_words, 0u);
    EXPECT_EQ(added.formatted, 0u);
}

TEST_F(LeanVerifyTest, UserDataIsComparedOnItsFirstSixteenWords) {
    LeanVerifyStart(state, stretch, side);
    // A matching inherited slot is what makes the user data of this draw be compared at all.
    stretch.cmds->inherited_slots.push_back({10, 0x10100, 0x40, (u64{0x100} << 32) | 0x40});
    std::vector<u32> user(20, 0);
    user[17] = 5; // beyond the sixteenth: not compared
    Check(Draw(10, user));
    EXPECT_EQ(Added().user_words, 16u);
    EXPECT_EQ(Added().user_bad, 0u);
}

TEST_F(LeanVerifyTest, SlotsAreMeasuredAgainstTheMappedLengthUpTo32Bits) {
    LeanVerifyStart(state, stretch, side);
    sources.buffers = {{0x10000, 0x1000}, {0x100000000ull, 0x1000}};
    // High enough that the 8 GiB slot below is not cut by the end of the mapping. Its length then
    // exceeds 32 bits and only the cap decides the result.
    sources.mapped_end = 0x400000000ull;
    auto& slots = stretch.cmds->inherited_slots;
    // Mapped for 4 GiB and more: compared as 0xFFFFFFFF.
    slots.push_back({10, 0x100000000ull, 0x200000000ull, 0xFFFFFFFFull});
    // No cached buffer at the address.
    slots.push_back({10, 0x50000, 0x10, 0x10});
    // Mapped for less than the worker bound (the mapping ends 16 bytes on).
    sources.buffers[0x3FFFFF000ull] = 0x1000;
    // The buffer starts at 0x3FFFFF000, so the offset 0xFF0 is right. The length is not: 0x10
    // bytes remain before the mapping ends, while the worker bound 0x40.
    slots.push_back({10, 0x3FFFFFFF0ull, 0x40, (u64{0xFF0} << 32) | 0x40});
    Check(Draw(10));
    EXPECT_EQ(Added().inherited, 3u);
    EXPECT_EQ(Added().inherited_bad, 2u);
}

TEST_F(LeanVerifyTest, ClipRecordsCompareAllTwentyFourPlaneWords) {
    LeanVerifyStart(state, stretch, side);
    ClipRecord clip{10, 1, {}};
    // Six planes of four words make 24, and index 23 is the last of them. The mirror's planes are
    // zero, so this word differs although the mask 1 enables just the first plane.
    clip.planes[23] = 1.0f; // the sixth plane, not enabled
    stretch.cmds->clips.push_back(clip);
    // 0x41 has bits 0 and 6 set; its low six bits give 1, the clip's own mask. The mask thus
    // agrees and the plane word makes the record bad, counted once however many words differ.
    mirror->Set(0xA204, 0x41); // bits above 5 are not compared
    Check(Draw(10));
    EXPECT_EQ(Added().clips, 1u);
    EXPECT_EQ(Added().clip_bad, 1u);
}

TEST_F(LeanVerifyTest, EachKindLogsItsFirstSixteenFailures) {
    // The log limit is judged by this shared count, so failures left by earlier tests would use up
    // part of the sixteen.
    g_lean_verify.clip_bad.store(0);
    // Keeps draws 10 to 29 all inside one stretch, so no new start is needed between them.
    stretch.last_sequence = 100;
    for (u64 seq = 10; seq < 30; ++seq) {
        stretch.cmds->clips.push_back({seq, 1, {}});
    }
    LeanVerifyStart(state, stretch, side);
    testing::internal::CaptureStderr();
    for (u64 seq = 10; seq < 30; ++seq) {
        Check(Draw(seq));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    u32 lines = 0;
    for (size_t at = log.find("clip planes differ"); at != std::string::npos;
         at = log.find("clip planes differ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 16u);
    EXPECT_EQ(g_lean_verify.clip_bad.load(), 20u);
}

// What the checks count reaches the statistics window's counters too (the
// lines "A2=2 pre-delta words", "render key", "delta words" and the direct
// checks print those), bad words and all.
TEST_F(LeanVerifyTest, TheStatisticsWindowCountsWhatTheChecksCount) {
    using AmdGpu::LeanStats::g_l3;
    using AmdGpu::LeanStats::L3;
    // The order here fixes the meaning of the expected list and of the indices 0, 3 and 5 compared
    // at the end.
    const auto window = [] {
        return std::vector<u64>{
            g_l3.Get(L3::PreDeltaWords), g_l3.Get(L3::PreDeltaBad),    g_l3.Get(L3::ClipWords),
            g_l3.Get(L3::ClipBad),       g_l3.Get(L3::DeltaWords),     g_l3.Get(L3::DeltaBad),
            g_l3.Get(L3::UserDataWords), g_l3.Get(L3::InheritedWords), g_l3.Get(L3::VerifySkipped)};
    };
    const std::vector<u64> start = window();
    stretch.last_sequence = 10;
    side.lean_pos = 0;
    side.lean_deltas = {{0x2C00, 3}, {0x2C01, 4}};
    side.deltas = {{0xA100, 9}};
    mirror->Set(0x2C00, 3);
    stretch.cmds->clips.push_back({10, 1, {}});
    stretch.cmds->inherited_slots.push_back({10, 0x10100, 0x40, (u64{0x100} << 32) | 0x40});
    LeanVerifyStart(state, stretch, side);
    const RecordHeader& draw = Draw(10, {1, 2});
    Check(draw);
    LeanVerifyAfter(state, *mirror, draw);
    // Called directly to raise the last counter in the window; none of the planted data causes a
    // skip.
    LeanVerifySkipped();
    const std::vector<u64> now = window();
    std::vector<u64> added;
    for (size_t i = 0; i < now.size(); ++i) {
        added.push_back(now[i] - start[i]);
    }
    const LeanVerifySnapshot own = Added();
    // Two pre-delta words with 0x2C01 bad, one clip and one delta word, both bad, two user words,
    // one inherited slot and one skip. The user words differ from the zero registers too, but the
    // window does not read that count.
    EXPECT_EQ(added, (std::vector<u64>{2, 1, 1, 1, 1, 1, 2, 1, 1}));
    EXPECT_EQ(added[0], own.pre_words);
    EXPECT_EQ(added[3], own.clip_bad);
    EXPECT_EQ(added[5], own.delta_bad);
}

// Every kind of check with a mismatch planted in each of 20 one-draw
// stretches: all 20 are counted BAD, and the kind logs its first 16.
struct PlantedCase {
    // Also selects the setup branch in the test and, stripped of spaces and hyphens, names the
    // test instance. A new kind needs its own branch, or nothing is planted.
    const char* name;
    const char* text; // the kind's warning
    // A pointer to member, so one test body can reset and read whichever counter the kind raises.
    std::atomic<u64> LeanVerifyCounters::*bad;
};

class LeanVerifyPlanted : public LeanVerifyTest,
                          public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(LeanVerifyPlanted, EachKindCountsEveryMismatchAndLogsSixteen) {
    const PlantedCase& c = GetParam();
    const std::string name = c.name;
    (g_lean_verify.*c.bad).store(0);
    stretch.last_sequence = 10;
    std::vector<u32> user;
    if (name == "pre-delta") {
        side.lean_pos = 0;
        side.lean_deltas = {{0x2C00, 1}};
    } else if (name == "render key") {
        sources.key.assign(400, 7);
        draw_pipeline = &g_lean_verify_info;
        side.render_key = 1;
    } else if (name == "inherited slot") {
        stretch.cmds->inherited_slots.push_back({10, 0x50000, 0x10, 0x10});
    } else if (name == "user data") {
        // This slot agrees with the cached buffer, so it enables the user-data check without
        // adding a mismatch of its own. The bad word is the 1 compared with a zero register.
        stretch.cmds->inherited_slots.push_back({10, 0x10100, 0x40, (u64{0x100} << 32) | 0x40});
        user = {1};
    } else if (name == "formatted slot") {
        stretch.cmds->formatted_slots.push_back({10, 0x50000, 0});
    } else if (name == "clip planes") {
        stretch.cmds->clips.push_back({10, 1, {}});
    } else if (name == "delta") {
        side.deltas = {{0xA100, 9}};
    }
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        // LeanVerifyAfter releases the stretch at its last draw, so each round has to start it
        // again. The planted lists are reused unchanged and add one bad count a round.
        LeanVerifyStart(state, stretch, side);
        const RecordHeader& draw = Draw(10, user);
        Check(draw);
        LeanVerifyAfter(state, *mirror, draw);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    u32 lines = 0;
    for (size_t at = log.find(c.text); at != std::string::npos; at = log.find(c.text, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 16u) << log;
    EXPECT_EQ((g_lean_verify.*c.bad).load(), 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LeanVerifyPlanted,
    ::testing::Values(
        PlantedCase{"pre-delta", "pre-delta words differ at", &LeanVerifyCounters::pre_delta_bad},
        PlantedCase{"render key", "render key mismatch at", &LeanVerifyCounters::render_key_bad},
        PlantedCase{"inherited slot", "Lean L3 verify: inherited slot",
                    &LeanVerifyCounters::inherited_bad},
        PlantedCase{"user data", "user-data words differ", &LeanVerifyCounters::user_data_bad},
        PlantedCase{"formatted slot", "Lean L3 verify: formatted slot",
                    &LeanVerifyCounters::formatted_bad},
        PlantedCase{"clip planes", "clip planes differ", &LeanVerifyCounters::clip_bad},
        PlantedCase{"delta", "delta words differ after", &LeanVerifyCounters::delta_bad}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "pre-delta"
        // becomes "predelta". The names must stay distinct after the removal.
        std::string name = info.param.name;
        std::erase_if(name, [](char ch) { return ch == ' ' || ch == '-'; });
        return name;
    });

// A kind that counts words logs while its BAD count held at most 15 before
// the check: with three bad words a check, the first six checks log (their
// counts before them 0 to 15), the seventh does not, and every word counts.
TEST_F(LeanVerifyTest, AWordCountingKindLogsUntilSixteenBadWords) {
    g_lean_verify.pre_delta_bad.store(0);
    stretch.last_sequence = 10;
    side.lean_pos = 0;
    side.lean_deltas = {{0x2C00, 1}, {0x2C01, 1}, {0x2C02, 1}};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        // No check after the draw is made here, so the state still holds the stretch from the
        // round before; starting again replaces it and the pre-deltas are compared anew.
        LeanVerifyStart(state, stretch, side);
        Check(Draw(10));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    u32 lines = 0;
    for (size_t at = log.find("3 pre-delta words differ at"); at != std::string::npos;
         at = log.find("3 pre-delta words differ at", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 6u) << log;
    // Ten checks of three bad words each; the limit silences the log, not the count.
    EXPECT_EQ(g_lean_verify.pre_delta_bad.load(), 30u);
}

// Through the follow's hook: the job slot's stretch is verified from its
// first draw to the delta check after its last.
TEST_F(LeanVerifyTest, TheFollowHookStartsAtTheStretchsFirstDraw) {
    auto job = std::make_unique<AmdGpu::Lean::JobSlot>();
    job->stretches.resize(AmdGpu::Lean::kJobStretches);
    job->sides.resize(AmdGpu::Lean::kJobStretches);
    // Copies the stretch but shares its command object, so the clip added below through
    // translated->cmds is also visible through the fixture's stretch.
    auto translated = std::make_shared<Stretch>(stretch);
    auto published = std::make_unique<AmdGpu::Lean::PublishedStretch>();
    published->first_sequence = 10;
    published->last_sequence = 11;
    published->translated = translated;
    job->stretches[0] = std::move(published);
    // Sides are matched to stretches by index, so entry 0 belongs to the stretch published above.
    job->sides[0].lean_pos = 0;
    job->sides[0].lean_deltas = {{0x2C00, 1}};
    job->sides[0].deltas = {{0x2C00, 2}};
    // Attached to the second draw, so a clip count of one shows that checking goes on past the
    // first draw.
    translated->cmds->clips.push_back({11, 0, {}});
    for (const u64 seq : {10u, 11u}) {
        const RecordHeader& draw = Draw(seq);
        // Each draw passes the hook twice, with false before it and true after it. The first call
        // for draw 10 picks up the stretch from the slot; the second call for draw 11 compares the
        // deltas and drops it.
        LeanVerifyFollow(state, *job, 0, *mirror, draw, false, sources);
        LeanVerifyFollow(state, *job, 0, *mirror, draw, true, sources);
        EXPECT_EQ(state.stretch, seq == 10 ? translated.get() : nullptr);
    }
    const LeanVerifySnapshot added = Added();
    // The same register is expected to hold 1 before the stretch and 2 after it, while the mirror
    // stays at zero, so each check adds one bad word. One pre-delta word for two draws shows that
    // the check runs at the first draw alone.
    EXPECT_EQ(added.pre_words, 1u);
    EXPECT_EQ(added.pre_bad, 1u);
    EXPECT_EQ(added.clips, 1u);
    EXPECT_EQ(added.delta_words, 1u);
    EXPECT_EQ(added.delta_bad, 1u);
}

// A draw record's packed vertex inputs as the lean translator hands them on.
TEST(LeanXlTranslator, UnpacksVertexInputsWithinWhatTheirHeaderCounts) {
    AmdGpu::CpSplit::VertexInputsDerived full{};
    full.attribute_count = 2;
    full.range_count = 1;
    full.layout_generation = 0x1234;
    full.attributes[1].stride = 7;
    full.ranges[0] = {0x1000, 0x2000};
    std::vector<u8> packed(full.PackedSize());
    std::memcpy(packed.data(), &full, 16);
    // Packed form holds just the counted entries: two attributes of 32 bytes follow the 16-byte
    // header, so the ranges start at 16 + 64 = 80, not after the full attribute array.
    std::memcpy(packed.data() + 16, full.attributes.data(), 64);
    std::memcpy(packed.data() + 80, full.ranges.data(), 16);
    AmdGpu::CpSplit::VertexInputsDerived out{};
    ASSERT_TRUE(UnpackVertexInputs(packed, out));
    EXPECT_EQ(out.attribute_count, 2u);
    EXPECT_EQ(out.layout_generation, 0x1234u);
    EXPECT_EQ(out.attributes[1].stride, 7u);
    EXPECT_EQ(out.ranges[0].end, 0x2000u);
    // One byte short of the ranges; more attributes than a payload holds.
    EXPECT_FALSE(UnpackVertexInputs(std::span{packed}.first(packed.size() - 1), out));
    const u32 too_many = 33;
    // The attribute count is the header's first field, so overwriting four bytes changes nothing
    // else.
    std::memcpy(packed.data(), &too_many, 4);
    EXPECT_FALSE(UnpackVertexInputs(packed, out));
    // Eight bytes are less than the 16-byte header, so the length has to be tested before any
    // count is taken from it.
    EXPECT_FALSE(UnpackVertexInputs(std::span{packed}.first(8), out));
}

} // namespace
