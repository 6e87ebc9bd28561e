// The A1 census on its own: what each record contributes to its DCB, the
// classes a closed DCB lands in, the window's five lines from known counts on
// stand-in clocks, the window end, and the mode-2 snapshot comparison with
// its capped warnings.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/cp/a1_census.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/defs/registers.h"

namespace test {
namespace a1_census_test {
namespace {

using AmdGpu::A1Census;
using AmdGpu::A1DrawNote;
using AmdGpu::DrawPath;
using AmdGpu::DrawReport;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;
namespace Content = AmdGpu::A1Content;
using ::testing::HasSubstr;

// Stand-in clocks: the steady clock stands still unless a test moves it;
// each TSC read advances the TSC by a fixed step.
u64 g_ns = 0;
u64 g_tsc = 0;
u64 g_tsc_step = 0;
// Reads do not move this clock, so window lengths come out exact: a test passes its own later time
// to Lines or adds to g_ns itself.
u64 FakeNs() {
    return g_ns;
}
// Returns the value from before the step, so two successive reads differ by exactly g_tsc_step.
// Work timed between two reads therefore costs a known 20,000 ticks under the fixture's settings,
// however long it really takes.
u64 FakeTsc() {
    const u64 now = g_tsc;
    g_tsc += g_tsc_step;
    return now;
}

// A record of `type` with `payload` bytes, rounded up to 16 as the channel
// writes them.
struct A1Record {
    A1Record(RecordType type, std::vector<u8> payload, u16 flags = 0) {
        // The size counts the 16-byte header plus the payload rounded up to 16. The six words of
        // kEop are 24 bytes, which round to 32 and give a record of 48. The result is a multiple
        // of 8, so the division below loses nothing, and the padding stays zero.
        const u32 size = static_cast<u32>(16 + (payload.size() + 15) / 16 * 16);
        storage.resize(size / 8);
        const RecordHeader header{static_cast<u16>(type), flags, size, 1};
        std::memcpy(storage.data(), &header, sizeof(header));
        if (!payload.empty()) {
            std::memcpy(reinterpret_cast<u8*>(storage.data()) + 16, payload.data(), payload.size());
        }
    }
    // The reference points into storage, so the record must outlive its use. A temporary record
    // passed straight into a census call lives until that call's full expression ends.
    const RecordHeader& Header() const {
        return *reinterpret_cast<const RecordHeader*>(storage.data());
    }
    // Kept as u64 words rather than bytes, so the header at the front is aligned for the cast in
    // Header().
    std::vector<u64> storage;
};

std::vector<u8> Words(std::initializer_list<u32> words) {
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.begin(), bytes.size());
    return bytes;
}

// A DCB-begin record numbered `sequence`, with the front's snapshot when
// `snapshot` is given.
A1Record DcbBegin(u32 sequence, const std::vector<u32>* snapshot = nullptr) {
    // The snapshot count in the head is the full kA1SnapshotDwords or 0, whatever the vector's
    // length. A caller that gives a snapshot must therefore fill all of it, or the head promises
    // more words than the payload holds.
    AmdGpu::A1DcbBeginHead head{0x1000, 64, 0, snapshot != nullptr ? AmdGpu::kA1SnapshotDwords : 0,
                                sequence};
    std::vector<u8> payload(sizeof(head) + (snapshot != nullptr ? snapshot->size() * 4 : 0));
    std::memcpy(payload.data(), &head, sizeof(head));
    if (snapshot != nullptr) {
        std::memcpy(payload.data() + sizeof(head), snapshot->data(), snapshot->size() * 4);
    }
    return A1Record{RecordType::DcbBegin, payload};
}

const A1Record kEop{
    RecordType::Packet,
    Words({AmdGpu::PM4Type3Header(AmdGpu::PM4ItOpcode::EventWriteEop, 5), 0x514, 0, 0, 0, 0})};
// Unlike kEop, this packet leaves the content at 0 even when a draw follows it; the
// ExemptDmaSetsNothing case relies on that.
const A1Record kExemptDma{
    RecordType::Packet,
    Words({AmdGpu::PM4Type3Header(AmdGpu::PM4ItOpcode::DmaData, 6), 0, 0, 0, 0x3022C, 0, 0})};

class A1CensusTest : public ::testing::Test {
protected:
    // The clocks are globals that keep their values between tests, so they are reset here, ahead
    // of building the census that is handed them.
    void SetUp() override {
        g_ns = 1'000'000'000;
        g_tsc = 5'000;
        g_tsc_step = 20'000;
        census = std::make_unique<A1Census>(AmdGpu::A1Clocks{&FakeNs, &FakeTsc});
        mirror = std::make_unique<AmdGpu::Regs>();
    }

    // Opening a DCB also closes the one before it and adds it to the window, so tests end with one
    // more Begin() before they read Window(). The lead is front_ends minus the DCBs begun so far,
    // this one included: a first Begin(0) has lead -1, a second Begin(2) has lead 0.
    void Begin(u64 front_ends = 0, u32 sequence = 1) {
        census->DcbBegin(DcbBegin(sequence).Header(), *mirror, front_ends);
    }
    // A draw the renderer reports as `path` (with `reason` when generic).
    void Draw(DrawPath path, u64 ticks = 1, std::string_view reason = {}, bool colour = false,
              bool opened = false) {
        report.path = path;
        report.generic_reason = reason;
        report.colour = colour;
        A1DrawNote note;
        note.report = &report;
        // The count of native opens is noted before the increment below, and the census gets a
        // pointer to the report. It can then tell that this draw opened a pass from the two counts
        // differing, so the order of these lines matters.
        note.opens_before = report.native_opens;
        report.native_opens += opened ? 1 : 0;
        census->Draw(note, ticks);
    }
    // The path is set to Generic on purpose: the indirect flag has to win over it. The report's
    // generic_reason is left as the last Draw set it, and that stale text must not be counted
    // either.
    void IndirectDraw(u64 ticks = 1) {
        A1DrawNote note;
        note.indirect = true;
        note.report = &report;
        report.path = DrawPath::Generic;
        census->Draw(note, ticks);
    }

    std::unique_ptr<A1Census> census;
    std::unique_ptr<AmdGpu::Regs> mirror;
    DrawReport report;
};

// Eligibility ------------------------------------------------------------------------------

// One DCB's records, the content they leave and whether a worker could take
// the DCB.
struct A1EligibilityCase {
    const char* name;
    std::vector<char> records; // n native, c colour, s shadow, g generic, i indirect,
                               // d graphics dispatch, a compute dispatch, p posted packet,
                               // x the exempt DMA_DATA, k callable, m segment
    u32 content;
    // Content::Sync alone still allows true. Generic, Indirect, Dispatch or DrawAfterSync makes it
    // false.
    bool eligible;
};

class A1Eligibility : public A1CensusTest,
                      public ::testing::WithParamInterface<A1EligibilityCase> {};

TEST_P(A1Eligibility, ContentAndClass) {
    const A1EligibilityCase& param = GetParam();
    Begin();
    for (const char record : param.records) {
        switch (record) {
        case 'n':
            Draw(DrawPath::Native);
            break;
        case 'c':
            Draw(DrawPath::ColourJoin);
            break;
        case 's':
            Draw(DrawPath::ShadowConfirm);
            break;
        case 'g':
            Draw(DrawPath::Generic, 1, "not indexed");
            break;
        case 'i':
            IndirectDraw();
            break;
        case 'd':
            // The first argument picks the kind: 0 is a graphics dispatch and sets
            // Content::Dispatch, while a nonzero one, as in the next case, is a compute dispatch
            // and leaves the content alone.
            census->Dispatch(0, 1);
            break;
        case 'a':
            census->Dispatch(5, 1);
            break;
        case 'p':
            census->Packet(kEop.Header(), 1);
            break;
        case 'x':
            census->Packet(kExemptDma.Header(), 1);
            break;
        case 'k':
            // A callable counts as a sync just as a posted packet does, so it is harmless after
            // the last draw.
            census->Callable(1);
            break;
        case 'm':
            census->Segment(1);
            break;
        default:
            FAIL() << "unknown record " << record;
        }
    }
    // The content is checked while the DCB is still open. The Begin() below then closes it, and
    // the same bits serve as the index into by_content.
    EXPECT_EQ(census->Dcb().content, param.content);
    EXPECT_EQ(AmdGpu::A1Eligible(census->Dcb().content), param.eligible);
    Begin();
    const AmdGpu::A1CensusWindow& w = census->Window();
    EXPECT_EQ(w.dcbs, 1u);
    EXPECT_EQ(w.by_content[param.content].dcbs, 1u);
    // The three entries are shadow-only, colour-only and mixed. Their sum is compared because the
    // cases differ in which kinds of draw they hold; an eligible DCB lands in exactly one.
    const u64 eligible = w.eligible_split[0] + w.eligible_split[1] + w.eligible_split[2];
    EXPECT_EQ(eligible, param.eligible ? 1u : 0u);
}

// DrawAfterSync needs a direct draw behind the sync: n, p, n sets it, while p, i sets only Sync
// and Indirect. The names go to gtest as test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, A1Eligibility,
    ::testing::Values(
        A1EligibilityCase{"NativeDrawsOnly", {'n', 'c', 's'}, 0, true},
        A1EligibilityCase{"TrailingPostedPacket", {'n', 'n', 'p'}, Content::Sync, true},
        A1EligibilityCase{"TrailingCallable", {'c', 'k'}, Content::Sync, true},
        A1EligibilityCase{"DispatchAfterTheLastDraw", {'n', 'n', 'd'}, Content::Dispatch, false},
        A1EligibilityCase{
            "PacketBeforeADraw", {'n', 'p', 'n'}, Content::Sync | Content::DrawAfterSync, false},
        A1EligibilityCase{"ExemptDmaSetsNothing", {'n', 'x', 'n'}, 0, true},
        A1EligibilityCase{"ComputeDispatchSetsNothing", {'n', 'a', 'n'}, 0, true},
        A1EligibilityCase{"GenericDraw", {'n', 'g'}, Content::Generic, false},
        A1EligibilityCase{"IndirectDraw", {'i'}, Content::Indirect, false},
        A1EligibilityCase{
            "IndirectDrawAfterSyncIsNoM", {'p', 'i'}, Content::Sync | Content::Indirect, false},
        A1EligibilityCase{"SegmentRecord", {'m', 'p'}, Content::Sync, true}),
    [](const ::testing::TestParamInfo<A1EligibilityCase>& info) { return info.param.name; });

// Direct and indirect draws share the draws count, so draws can exceed native plus generic. Here
// it is 1 against 0 and 0.
TEST_F(A1CensusTest, AnIndirectDrawIsNeitherGenericNorNative) {
    Begin();
    IndirectDraw();
    const AmdGpu::A1CensusDcb& dcb = census->Dcb();
    EXPECT_EQ(dcb.draws, 1u);
    EXPECT_EQ(dcb.native_draws, 0u);
    EXPECT_EQ(dcb.generic_draws, 0u);
    EXPECT_EQ(dcb.reason_set, 0u);
    EXPECT_FALSE(dcb.first_reason.has_value());
    Begin();
    EXPECT_EQ(census->Window().native, 0u);
    EXPECT_TRUE(census->Window().first_reason_counts.empty());
}

// A segment record has no draw note or report to classify, so the census takes it as one native
// colour draw and charges its 7 ticks to the DCB.
TEST_F(A1CensusTest, ASegmentRecordCountsOneNativeColourDraw) {
    Begin();
    census->Segment(7);
    const AmdGpu::A1CensusDcb& dcb = census->Dcb();
    EXPECT_EQ(dcb.draws, 1u);
    EXPECT_EQ(dcb.native_draws, 1u);
    EXPECT_EQ(dcb.colour_draws, 1u);
    EXPECT_EQ(dcb.shadow_draws, 0u);
    EXPECT_EQ(dcb.content, 0u);
    EXPECT_EQ(dcb.cycles, 7u);
    Begin();
    // Eligible, colour-only.
    EXPECT_EQ(census->Window().eligible_split[1], 1u);
    EXPECT_EQ(census->Window().native, 1u);
}

// The draw paths the renderer reports, as the census counts them.
TEST_F(A1CensusTest, DrawPathsCountAsNativeShadowColourOrGeneric) {
    struct Case {
        DrawPath path;
        bool colour;
        bool opened;
        u32 native, shadow, colour_draws, generic;
    };
    // Opener is the only path here whose colour flag and open count matter: with an open it is
    // colour or shadow by the flag, without one it is generic. Joins and confirms are classed by
    // path alone, since ColourJoin counts as colour with the flag false. A path value outside the
    // enumerators, such as 9, falls to generic.
    const Case cases[] = {
        {DrawPath::Native, false, false, 1, 0, 0, 0},
        {DrawPath::ShadowJoin, false, false, 1, 1, 0, 0},
        {DrawPath::ColourJoin, false, false, 1, 0, 1, 0},
        {DrawPath::ShadowConfirm, false, false, 1, 1, 0, 0},
        {DrawPath::ColourConfirm, false, false, 1, 0, 1, 0},
        {DrawPath::Opener, true, true, 1, 0, 1, 0},
        {DrawPath::Opener, false, true, 1, 1, 0, 0},
        {DrawPath::Opener, true, false, 0, 0, 0, 1},
        {DrawPath::Generic, false, false, 0, 0, 0, 1},
        {static_cast<DrawPath>(9), false, false, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.path));
        Begin();
        // The report lives across all the cases, so native_opens is already 2 when the opener that
        // opens nothing runs. Only the change during a draw may count, not the total.
        Draw(c.path, 1, {}, c.colour, c.opened);
        const AmdGpu::A1CensusDcb& dcb = census->Dcb();
        EXPECT_EQ(dcb.native_draws, c.native);
        EXPECT_EQ(dcb.shadow_draws, c.shadow);
        EXPECT_EQ(dcb.colour_draws, c.colour_draws);
        EXPECT_EQ(dcb.generic_draws, c.generic);
        EXPECT_EQ(dcb.content, c.generic != 0 ? Content::Generic : 0u);
    }
}

TEST_F(A1CensusTest, ReasonTextsAreCodedByContent) {
    // Texts from another buffer than the census's table: matched by content.
    const std::string peek = "colour: peek says single draw";
    // Codes 0 to 3 need the whole text to match; a trailing space, a missing last letter or an
    // empty text gives 4, other. A code is also a bit in a DCB's reason set, so other alone is set
    // 1 << 4 = 16.
    EXPECT_EQ(AmdGpu::A1ReasonCode(peek), 0u);
    EXPECT_EQ(AmdGpu::A1ReasonCode("not indexed"), 1u);
    EXPECT_EQ(AmdGpu::A1ReasonCode("NativeOpen failed"), 2u);
    EXPECT_EQ(AmdGpu::A1ReasonCode("colour: no variant for this vertex description"), 3u);
    EXPECT_EQ(AmdGpu::A1ReasonCode("not indexed "), 4u);
    EXPECT_EQ(AmdGpu::A1ReasonCode("not indexe"), 4u);
    EXPECT_EQ(AmdGpu::A1ReasonCode(""), 4u);
    EXPECT_EQ(AmdGpu::A1ReasonCode("native pass off"), 4u);
}

TEST_F(A1CensusTest, BucketsOfDrawsAndLead) {
    // The pairs sit on both sides of each edge. The draw buckets are 0, 1-15, 16-63, 64-127,
    // 128-255, 256-511 and 512 up, the order of the histogram in the second line.
    const std::pair<u64, u32> draws[] = {{0, 0},   {1, 1},   {15, 1},      {16, 2},  {63, 2},
                                         {64, 3},  {127, 3}, {128, 4},     {255, 4}, {256, 5},
                                         {511, 5}, {512, 6}, {1u << 20, 6}};
    for (const auto& [count, bucket] : draws) {
        EXPECT_EQ(AmdGpu::A1DrawsBucket(count), bucket) << count;
    }
    // Every negative lead shares bucket 0, and 0, 1 and 2 have one each. Then come 3-4, 5-8, 9-16
    // and 17 up, so 4 and 5 fall in different buckets.
    const std::pair<s64, u32> leads[] = {{-5, 0}, {-1, 0}, {0, 1},   {1, 2}, {2, 3},
                                         {3, 4},  {4, 4},  {5, 5},   {8, 5}, {9, 6},
                                         {16, 6}, {17, 7}, {1000, 7}};
    for (const auto& [lead, bucket] : leads) {
        EXPECT_EQ(AmdGpu::A1LeadBucket(lead), bucket) << lead;
    }
}

// Lines --------------------------------------------------------------------------------

// Four closed DCBs with known ticks, on clocks where one TSC tick is one
// nanosecond, two seconds into the window.
TEST_F(A1CensusTest, TheFiveLinesOfKnownCounts) {
    // These ticks belong to no DCB but still enter record_ticks, the base of the back-cycle
    // shares. They are the 0.5 ms/s outside DCBs: 1,000,000 ns over two seconds.
    census->Other(1'000'000); // outside any DCB
    Begin(0);
    Draw(DrawPath::Native, 1'000'000);
    Draw(DrawPath::ColourJoin, 1'000'000);
    Draw(DrawPath::ShadowConfirm, 1'000'000);
    // Dispatches on 3 and 4 do not block the DCB, but their ticks are charged to it, which makes
    // 3,000,000 + 200,000 + 1,000,000 = 4,200,000. The two over two seconds give the 1 asc
    // dispatch per second.
    census->Dispatch(3, 100'000);
    census->Dispatch(4, 100'000);
    census->Packet(kEop.Header(), 1'000'000);
    Begin(2);
    Draw(DrawPath::Generic, 500'000, "not indexed");
    // Both reasons enter the DCB's reason set, printed as [PN], but only the first one, 'not
    // indexed', counts in the third line.
    Draw(DrawPath::Generic, 500'000, "colour: peek says single draw");
    Begin(5);
    // A DCB without draws counts as empty and in histogram bucket 0, but is left out of the
    // averages: 6 draws over 3 DCBs give 2.0, and 1 eligible of 3 gives 0.333.
    census->Other(200'000);
    Begin(8);
    IndirectDraw(300'000);
    census->Dispatch(0, 300'000);
    // Closes the fourth DCB and leaves a fifth open, whose snapshot and lead are already counted:
    // five snapshots and five leads against four closed DCBs. Its lead is 30 - 5 = 25, in the 17+
    // bucket.
    Begin(30);

    const AmdGpu::A1CensusWindow& w = census->Window();
    // The sum is 4,200,000 + 1,000,000 + 200,000 + 600,000 for the DCBs plus 1,000,000 outside.
    // The eligible first DCB therefore has 4.2 / 7.0 = 0.600 of the cycles.
    ASSERT_EQ(w.record_ticks, 7'000'000u);
    ASSERT_EQ(w.snapshot_ticks, 5u * 20'000);
    // Both clocks are given as two billion past the window's start, which makes one tick one
    // nanosecond. The 100,000 snapshot ticks then become 0.05 ms/s.
    const auto lines = census->Lines(g_ns + 2'000'000'000, w.window_tsc + 2'000'000'000);
    EXPECT_EQ(lines[0],
              "A1: window 2.0s dcbs/s=2 draw_recs/s=3 draws/dcb=2.0 max=3 empty=1 "
              "native_draw_share=0.500 | eligible(no generic/indirect/dispatch, sync only after "
              "the last draw) dcbs=0.333 draws=0.500 back_cyc=0.600 (shadow-only 0 colour-only 0 "
              "mixed 1) | back ms/s: dcb records 3.5 outside dcbs 0.5 | entry snapshot 24576 B, "
              "20000 cyc each, 0.05 ms/s | asc dispatches/s 1");
    EXPECT_EQ(lines[1],
              "A1 dcbs by content (G generic I indirect D dispatch S sync M sync before a draw; "
              "dcbs/draws/back-cycle share): [G]=1/2d/0.143c [ID]=1/1d/0.086c [S]=1/3d/0.600c | "
              "draws per dcb hist 1,3,0,0,0,0,0");
    EXPECT_EQ(lines[2], "A1 first generic draw per dcb, by reason: 'not indexed'=1");
    EXPECT_EQ(lines[3],
              "A1 lead (complete dcbs published ahead at each dcb start; <0 = this one "
              "incomplete): <0=1 0=1 1=0 2=1 3-4=1 5-8=0 9-16=0 17+=1 | front snapshot verify: "
              "compared=0 bad=0 bad_words=0");
    EXPECT_EQ(lines[4],
              "A1 dcbs blocked only by generic draws, by reason set (P peek single, N not "
              "indexed, F NativeOpen failed, V no vertex variant, O other; dcbs/draws/generic "
              "draws/back-cycle share): [PN]=1/2d/2g/0.143c");
}

// The fourth DCB is still open when the lines are made, so three are counted. With no DCB that has
// draws, the averages and shares print as zero, and the content list stays bare although the
// histogram shows the three.
TEST_F(A1CensusTest, AWindowOfOnlyEmptyDcbs) {
    for (int i = 0; i < 4; ++i) {
        Begin();
        census->Other(10);
    }
    const auto lines = census->Lines(g_ns + 1'000'000'000, census->Window().window_tsc);
    EXPECT_THAT(lines[0], HasSubstr(" draws/dcb=0.0 max=0 empty=3 native_draw_share=0.000 "));
    EXPECT_THAT(lines[0], HasSubstr(" dcbs=0.000 draws=0.000 back_cyc=0.000 "));
    EXPECT_EQ(lines[1],
              "A1 dcbs by content (G generic I indirect D dispatch S sync M sync before a draw; "
              "dcbs/draws/back-cycle share): | draws per dcb hist 3,0,0,0,0,0,0");
    EXPECT_EQ(lines[2], "A1 first generic draw per dcb, by reason:");
    EXPECT_THAT(lines[4], ::testing::EndsWith("back-cycle share):"));
}

TEST_F(A1CensusTest, NoTimeInTheWindowGivesZeroRates) {
    Begin();
    Draw(DrawPath::Native, 100);
    Begin();
    // No time has passed on either clock, so the rates must print as 0 instead of dividing by it.
    // Draws per DCB needs no time and stays 1.0.
    const auto lines = census->Lines(g_ns, census->Window().window_tsc);
    EXPECT_THAT(lines[0], HasSubstr("A1: window 0.0s dcbs/s=0 draw_recs/s=0 draws/dcb=1.0 "));
    EXPECT_THAT(lines[0], HasSubstr("back ms/s: dcb records 0.0 outside dcbs 0.0"));
}

TEST_F(A1CensusTest, ReasonsListTheTenMostCommonAndNone) {
    static const std::array<std::string_view, 12> kTexts{"r0", "r1", "r2", "r3", "r4",  "r5",
                                                         "r6", "r7", "r8", "r9", "r10", "r11"};
    // Text i is the first reason of i + 1 DCBs; a DCB with a reasonless
    // generic draw counts under none, 20 times.
    for (size_t i = 0; i < kTexts.size(); ++i) {
        for (size_t n = 0; n <= i; ++n) {
            Begin();
            Draw(DrawPath::Generic, 1, kTexts[i]);
            Draw(DrawPath::Generic, 1, "later");
        }
    }
    // A first generic draw with an empty reason settles the DCB's entry as none; the "later" text
    // of the second draw must not take its place.
    for (int n = 0; n < 20; ++n) {
        Begin();
        Draw(DrawPath::Generic, 1);
        Draw(DrawPath::Generic, 1, "later");
    }
    Begin();
    // Only the reasons line is read and it holds no rates, so the TSC argument of 0 has no effect.
    // Of 13 different entries ten are listed, which drops r2, r1 and r0.
    const std::string line = census->Lines(g_ns, 0)[2];
    EXPECT_EQ(line, "A1 first generic draw per dcb, by reason: '(none: not indexed / no native "
                    "branch)'=20 'r11'=12 'r10'=11 'r9'=10 'r8'=9 'r7'=8 'r6'=7 'r5'=6 'r4'=5 "
                    "'r3'=4");
    // Both DCB kinds are blocked by "other" reasons only.
    EXPECT_EQ(census->Window().blocked[16].dcbs, 98u);
}

TEST_F(A1CensusTest, TheDcbThatFillsTheWindowEndsItKeepingTwoCounters) {
    testing::internal::CaptureStderr();
    for (u64 i = 0; i < AmdGpu::kA1WindowDcbs; ++i) {
        Begin(i + 1, static_cast<u32>(i + 1));
        Draw(DrawPath::Native, 1);
    }
    // The last DCB begun is still open, so the window is one short of full. The next Begin()
    // closes it, which logs the lines and starts a new window.
    EXPECT_EQ(census->Window().dcbs, AmdGpu::kA1WindowDcbs - 1);
    g_ns += 1'000'000;
    Begin(AmdGpu::kA1WindowDcbs + 1);
    const std::string log = testing::internal::GetCapturedStderr();
    const AmdGpu::A1CensusWindow& w = census->Window();
    EXPECT_EQ(w.dcbs, 0u);
    EXPECT_EQ(w.draws, 0u);
    // The DCB that triggered the window end belongs to the new window: its snapshot and its lead
    // are counted after the reset.
    EXPECT_EQ(w.snapshots, 1u);
    // The number of DCBs begun survives the reset because leads are measured against it. Restarted
    // at zero, it would turn this lead of 0 into one of about 65536.
    EXPECT_EQ(w.back_dcbs, AmdGpu::kA1WindowDcbs + 1);
    EXPECT_EQ(w.window_start, g_ns);
    EXPECT_EQ(w.lead[1], 1u);
    // The lines go out at Info level, so what the log may hold depends on the level in force. The
    // counters above are reset either way.
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        EXPECT_THAT(log, HasSubstr("A1Log: A1: window 0.0s"));
        EXPECT_THAT(log, HasSubstr(" draws per dcb hist 0,65536,0,0,0,0,0"));
    } else {
        EXPECT_EQ(log.find("A1"), std::string::npos);
    }
}

// Snapshots ------------------------------------------------------------------------------

TEST_F(A1CensusTest, TheEntrySnapshotCopiesTheThreeRangesOfTheMirror) {
    // The registers set are the first and last of each range. The ranges are packed without gaps:
    // 4096 words from 0x2000, then 1024 from 0xA000 at index 4096 and 1024 from 0xC000 at index
    // 5120, 6144 in all.
    mirror->Set(0x2000, 1);
    mirror->Set(0x2FFF, 2);
    mirror->Set(0xA000, 3);
    mirror->Set(0xA3FF, 4);
    mirror->Set(0xC000, 5);
    mirror->Set(0xC3FF, 6);
    // One past the first range. If it were copied too, it would land at index 4096, where the word
    // of 0xA000 is expected.
    mirror->Set(0x3000, 7); // outside
    Begin();
    const u32* snapshot = census->EntrySnapshot();
    EXPECT_EQ(snapshot[0], 1u);
    EXPECT_EQ(snapshot[4095], 2u);
    EXPECT_EQ(snapshot[4096], 3u);
    EXPECT_EQ(snapshot[5119], 4u);
    EXPECT_EQ(snapshot[5120], 5u);
    EXPECT_EQ(snapshot[6143], 6u);
    EXPECT_EQ(census->Window().snapshots, 1u);
}

TEST_F(A1CensusTest, MismatchWarningsStopAfterFortyWhileEveryWordIsCounted) {
    std::vector<u32> front(AmdGpu::kA1SnapshotDwords, 0);
    for (u32 i = 0; i < 30; ++i) {
        front[i] = 0x100 + i; // config registers 0x2000..
    }
    for (u32 i = 0; i < 20; ++i) {
        front[4096 + i] = 0x200 + i; // context registers 0xA000..
    }
    // This makes the 51st difference, after 30 config and 20 context words. Here the back's word
    // is the nonzero one, and its index is 5120.
    mirror->Set(0xC000, 9); // the front's word is 0
    testing::internal::CaptureStderr();
    census->DcbBegin(DcbBegin(7, &front).Header(), *mirror, 0);
    census->DcbBegin(DcbBegin(8, &front).Header(), *mirror, 0);
    // An equal snapshot is compared and finds nothing.
    std::vector<u32> equal(AmdGpu::kA1SnapshotDwords, 0);
    equal[5120] = 9;
    census->DcbBegin(DcbBegin(9, &equal).Header(), *mirror, 0);
    const std::string log = testing::internal::GetCapturedStderr();

    const AmdGpu::A1CensusWindow& w = census->Window();
    EXPECT_EQ(w.compared, 3u);
    EXPECT_EQ(w.bad_dcbs, 2u);
    // Counting goes on after the warnings stop: two DCBs of 51 words give 102, while
    // mismatch_lines stays at 40.
    EXPECT_EQ(w.bad_words, 2u * 51);
    EXPECT_EQ(w.mismatch_lines, 40u);
    size_t lines = 0;
    for (size_t at = log.find("A1 snapshot mismatch"); at != std::string::npos;
         at = log.find("A1 snapshot mismatch", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 40u);
    EXPECT_THAT(log, HasSubstr("A1 snapshot mismatch dcb 7 reg 0x2000: front 0x100 back 0x0"));
    // Words are compared in index order, so the 30 config words take the first thirty lines and
    // the context words the other ten, 0xA000 to 0xA009.
    EXPECT_THAT(log, HasSubstr("A1 snapshot mismatch dcb 7 reg 0xa009: front 0x209 back 0x0"));
    // The first DCB's differences used up the forty lines.
    EXPECT_EQ(log.find("reg 0xa00a"), std::string::npos);
    EXPECT_EQ(log.find("reg 0xc000"), std::string::npos);
    EXPECT_EQ(log.find("dcb 8"), std::string::npos);
    EXPECT_EQ(log.find("dcb 9"), std::string::npos);
}

TEST_F(A1CensusTest, ASnapshotShorterThanItsCountIsNotCompared) {
    // The head claims the full 6144 words, yet only 100 bytes follow it. The census has to check
    // the claim against the record's size before it compares, or it would read past the record.
    AmdGpu::A1DcbBeginHead head{0x1000, 64, 0, AmdGpu::kA1SnapshotDwords, 4};
    std::vector<u8> payload(sizeof(head) + 100);
    std::memcpy(payload.data(), &head, sizeof(head));
    const A1Record record{RecordType::DcbBegin, payload};
    testing::internal::CaptureStderr();
    census->DcbBegin(record.Header(), *mirror, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(census->Window().compared, 0u);
    // Only the comparison is dropped. The DCB opens as usual, so the records after it still have a
    // DCB to be counted in.
    EXPECT_TRUE(census->Dcb().open);
    EXPECT_THAT(log, HasSubstr("A1: DCB-begin record 4 of 128 bytes does not hold its register "
                               "snapshot; not compared"));
    // A head without a snapshot, and a record too short for its head, open
    // their DCB all the same.
    census->DcbBegin(A1Record{RecordType::DcbBegin, {}}.Header(), *mirror, 0);
    EXPECT_TRUE(census->Dcb().open);
    // Both short records count as begun, which keeps the lead of later DCBs in step with the
    // front's count.
    EXPECT_EQ(census->Window().back_dcbs, 2u);
}

} // namespace
} // namespace a1_census_test
} // namespace test
