// Native recording's member path through a split command processor over
// driver runs with stand-in rings and renderer halves, and a back that
// records what each draw record carried: members travel as member records,
// compare mode counts its results and posts only the ordinary records, and
// a payload rewritten after the draw call is a mismatch.
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/counting_rasterizer.h"
#include "tests/video_core/amdgpu/native_run_fixture.h"
#include "tests/video_core/amdgpu/test_runtime.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"

namespace {

namespace NR = AmdGpu::NativeRec;
namespace CpSplit = AmdGpu::CpSplit;
using AmdGpu::Liverpool;

std::mutex g_member_mutex;
std::vector<CpSplit::DrawRecordHead> g_member_records;

void MemberCaptureDraw(Liverpool&, const CpSplit::RecordHeader& header) {
    CpSplit::DrawRecordHead head;
    std::memcpy(&head, header.Payload(), sizeof(head));
    std::scoped_lock lock{g_member_mutex};
    g_member_records.push_back(head);
}

class NativeRecMemberPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (CpSplit::FrontDerive() == 0) {
            GTEST_SKIP() << "the front does not derive vertex inputs "
                            "(ORVANE_CP_SPLIT_FRONT_DERIVE)";
        }
        test::NativeRunStandIns::Install();
        Liverpool::split_executors = {};
        Liverpool::split_executors.draw = &MemberCaptureDraw;
        g_member_records.clear();
        NR::Members() = {};
        NR::FrontRun() = {};
    }
    void TearDown() override {
        NR::g_mode = 0;
        NR::FrontRun() = {};
        Liverpool::split_record_hooks = {};
        Liverpool::split_executors = {};
    }

    // Parses `runs`' command buffer with native recording at `mode`.
    std::vector<CpSplit::DrawRecordHead> Parse(const test::NativeDrawRuns& runs, int mode) {
        NR::g_mode = mode;
        AmdGpuBench::CountingRasterizer raster;
        Liverpool liverpool{1};
        liverpool.SetRasterizer(&raster);
        liverpool.SubmitGfx(runs.Words(), {});
        while (!liverpool.Idle()) {
            std::this_thread::yield();
        }
        std::scoped_lock lock{g_member_mutex};
        return g_member_records;
    }
};

// Two driver runs of four draws: the heads take the ordinary path and open
// their run, the other draws travel as member records; the second head ends
// the first run (its order) and opens its own.
TEST_F(NativeRecMemberPath, MembersTravelAsMemberRecords) {
    test::NativeDrawRuns runs{2, 4};
    const auto records = Parse(runs, 2);
    ASSERT_EQ(records.size(), runs.Draws());
    for (u32 n = 0; n < runs.Draws(); ++n) {
        const bool head = n % 4 == 0;
        EXPECT_EQ(records[n].native_member, head ? 0u : 1u) << n;
        EXPECT_EQ(records[n].native_tag_index, n);
        EXPECT_EQ(records[n].stage_count, 2u);
        EXPECT_EQ(records[n].vertex_inputs_bytes, test::NativeRunStandIns::kLayoutBytes);
        if (head) {
            EXPECT_EQ(records[n].native_head_ring, test::NativeRunStandIns::kRingWord);
            EXPECT_EQ(records[n].native_head_index, n);
        }
    }
    const NR::MemberCounts& c = NR::Members();
    EXPECT_EQ(c.taken, 6u);
    EXPECT_EQ(c.refused, 1u);
    EXPECT_EQ(c.why[NR::kMemberRunOrder], 1u);
    EXPECT_EQ(c.normal_draws, 2u);
}

// With the lean pre-parser on, the lean statistics count every draw the
// front emits and, of them, the members: the always line's "front draws"
// and "NativeRec member-path" (the L2 line's "front draws" too).
TEST_F(NativeRecMemberPath, TheLeanStatisticsCountTheFrontsDrawsAndItsMembers) {
    namespace LS = AmdGpu::LeanStats;
    const int saved = Core::Switches::lean_parse;
    Core::Switches::lean_parse = 1;
    const u64 front = LS::g_parity.Get(LS::Parity::FrontDraws);
    const u64 members = LS::g_parity.Get(LS::Parity::NativeMember);
    const u64 l2_front = LS::g_l2.Get(LS::L2::FrontDraws);
    test::NativeDrawRuns runs{2, 4};
    const auto records = Parse(runs, 2);
    Core::Switches::lean_parse = saved;
    ASSERT_EQ(records.size(), runs.Draws());
    EXPECT_EQ(LS::g_parity.Get(LS::Parity::FrontDraws) - front, runs.Draws());
    EXPECT_EQ(LS::g_parity.Get(LS::Parity::NativeMember) - members, NR::Members().taken);
    EXPECT_EQ(NR::Members().taken, 6u);
    EXPECT_EQ(LS::g_l2.Get(LS::L2::FrontDraws) - l2_front, runs.Draws());
    // Without the pre-parser nothing is counted.
    const u64 off = LS::g_parity.Get(LS::Parity::FrontDraws);
    Parse(runs, 2);
    EXPECT_EQ(LS::g_parity.Get(LS::Parity::FrontDraws), off);
}

// Compare mode: every member is built and compared with the ordinary
// path's record of the same draw; only the ordinary records are posted.
// A payload word rewritten after the draw call differs from the stage's
// word at the draw: one mismatch.
TEST_F(NativeRecMemberPath, CompareModeCountsAndPostsOnlyTheOrdinaryRecords) {
    struct Case {
        const char* name;
        bool rewrite;
        u64 ok;
        u64 mismatch;
    };
    for (const Case& k : {Case{"same", false, 6, 0}, Case{"rewritten", true, 5, 1}}) {
        SetUp();
        test::NativeDrawRuns runs{2, 4};
        if (k.rewrite) {
            runs.RewriteFlat(6, test::NativeRunStandIns::kVsFlat - 1, 0xBAD);
        }
        const auto records = Parse(runs, 3);
        ASSERT_EQ(records.size(), runs.Draws()) << k.name;
        for (const auto& record : records) {
            EXPECT_EQ(record.native_member, 0u) << k.name;
        }
        const NR::MemberCounts& c = NR::Members();
        EXPECT_EQ(c.compare_ok, k.ok) << k.name;
        EXPECT_EQ(c.compare_mismatch, k.mismatch) << k.name;
        EXPECT_EQ(c.taken, 0u) << k.name;
        TearDown();
    }
}

// The renderer's halves refusing: a member the renderer cannot prepare is
// refused for its class (the run ends there and its remaining draws take
// the ordinary path); a pipeline without plain stages never opens a run.
TEST_F(NativeRecMemberPath, RefusalsOfTheRenderersHalves) {
    struct Case {
        const char* name;
        bool prepare_member;
        bool native_stages;
        u64 refused_class;
        u64 heads_opened;
    };
    for (const Case& k : {Case{"member not prepared", false, true, 2, 2},
                          Case{"no plain stages", true, false, 0, 0}}) {
        SetUp();
        if (!k.prepare_member) {
            Liverpool::split_record_hooks.prepare_member =
                [](const Liverpool&, CpSplit::SplitDraw&) { return false; };
        }
        if (!k.native_stages) {
            Liverpool::split_record_hooks.native_stages = [](const void*, const void**,
                                                             const void**) { return false; };
        }
        test::NativeDrawRuns runs{2, 4};
        const auto records = Parse(runs, 2);
        ASSERT_EQ(records.size(), runs.Draws()) << k.name;
        u64 opened = 0;
        for (const auto& record : records) {
            EXPECT_EQ(record.native_member, 0u) << k.name;
            opened += record.native_head_ring != 0 ? 1 : 0;
        }
        const NR::MemberCounts& c = NR::Members();
        EXPECT_EQ(c.taken, 0u) << k.name;
        EXPECT_EQ(c.refused, k.refused_class) << k.name;
        EXPECT_EQ(c.why[NR::kMemberClassSkip], k.refused_class) << k.name;
        EXPECT_EQ(opened, k.heads_opened) << k.name;
        TearDown();
    }
}

// The front census with native recording at 1: each draw's ring entry is
// checked against the flattened words the front bound and the vertex
// inputs it derived. A vertex word past the user data rewritten after the
// call fails the flat check of that draw alone; inputs the front derives
// at another address fail the vertex-input check of every draw.
TEST_F(NativeRecMemberPath, TheCensusChecksFlatWordsAndVertexInputs) {
    struct Case {
        const char* name;
        bool rewrite;
        bool moved_inputs;
        u64 flat_ok;
        u64 flat_mismatch;
        u64 vi_ok;
        u64 vi_mismatch;
    };
    for (const Case& k : {Case{"as recorded", false, false, 8, 0, 8, 0},
                          Case{"a word rewritten", true, false, 7, 1, 8, 0},
                          Case{"inputs elsewhere", false, true, 8, 0, 0, 8}}) {
        SetUp();
        NR::Census() = {};
        if (k.moved_inputs) {
            Liverpool::split_record_hooks.derive_vertex_inputs =
                [](const CpSplit::SplitDraw& draw, const CpSplit::BoundStage& vertex,
                   const AmdGpu::Regs& regs, CpSplit::VertexInputsDerived& out) {
                    const u32 bytes =
                        test::NativeRunStandIns::DeriveInputs(draw, vertex, regs, out);
                    out.attributes[0].address += 0x100;
                    return bytes;
                };
        }
        test::NativeDrawRuns runs{2, 4};
        if (k.rewrite) {
            runs.RewriteFlat(5, test::NativeRunStandIns::kVsFlat - 1, 0xBAD);
        }
        const auto records = Parse(runs, 1);
        ASSERT_EQ(records.size(), runs.Draws()) << k.name;
        const NR::FrontCensus& c = NR::Census();
        EXPECT_EQ(c.tagged, 8u) << k.name;
        EXPECT_EQ(c.derived, 8u) << k.name;
        EXPECT_EQ(c.flat_ok, k.flat_ok) << k.name;
        EXPECT_EQ(c.flat_mismatch, k.flat_mismatch) << k.name;
        EXPECT_EQ(c.vi_ok, k.vi_ok) << k.name;
        EXPECT_EQ(c.vi_mismatch, k.vi_mismatch) << k.name;
        EXPECT_EQ(c.payload_stale, 0u) << k.name;
        TearDown();
    }
}

// A member's vertex words past the user data were read at the draw call
// from a table of its draw's own, which the game may write before the
// submission. The front reads the payload's sources again: a table that
// now holds other words, a table no longer mapped, or sources the driver
// could not note refuse the member for its payload (counted as the sources
// that changed); the run closes and the draw takes the ordinary path,
// which reads the table again. A table not written, or written back to the
// words the call read, refuses nothing.
TEST_F(NativeRecMemberPath, AMemberWhoseTableWasWrittenAfterTheCallIsRefused) {
    using Runs = test::NativeDrawRuns;
    struct Case {
        const char* name;
        void (*write)(Runs&);
        u32 refused; // the draw refused, 0 for none
    };
    const Case cases[] = {
        {"not written", [](Runs&) {}, 0},
        {"written back",
         [](Runs& runs) {
             const u32 held = runs.Table(6)[2];
             runs.Table(6)[2] = 0xBAD;
             runs.Table(6)[2] = held;
         },
         0},
        {"a word rewritten", [](Runs& runs) { runs.Table(6)[2] ^= 1; }, 6},
        {"the last word rewritten",
         [](Runs& runs) { runs.Table(2)[test::NativeRunStandIns::kTableWords - 1] = 0; }, 2},
        {"sources not noted", [](Runs& runs) { runs.Sources(6)->count = NR::kSourcesUnknown; }, 6},
        {"a range of no words", [](Runs& runs) { runs.Sources(6)->words = 0; }, 6},
        {"the table unmapped",
         [](Runs& runs) {
             // Only the command buffer and the tables of draws 0 to 5 stay
             // guest memory.
             test::SetGuestWindow(reinterpret_cast<uintptr_t>(runs.Table(0)),
                                  4 * u64{test::NativeRunStandIns::kTableWords} * 6);
             test::MapHostBuffer(runs.Words().data(), runs.Words().size() * 4);
         },
         6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SetUp();
        Runs runs{2, 4};
        k.write(runs);
        const auto records = Parse(runs, 2);
        test::SetGuestWindow(0, 0);
        ASSERT_EQ(records.size(), runs.Draws());
        const u64 changed = k.refused != 0 ? 1 : 0;
        const NR::MemberCounts& c = NR::Members();
        EXPECT_EQ(c.taken, 6 - 2 * changed);
        EXPECT_EQ(c.why[NR::kMemberPayload], changed);
        EXPECT_EQ(c.sources_changed, changed);
        // The second head is refused as a member of the first run while
        // that run is still open.
        const u64 order = k.refused != 0 && k.refused < 4 ? 0 : 1;
        EXPECT_EQ(c.refused, order + changed);
        EXPECT_EQ(c.why[NR::kMemberRunOrder], order);
        const std::string why = fmt::format("7 payload: 0 0 {} 0 0 0 0 {})", order, changed);
        const std::string line = NR::MembersLine(c);
        EXPECT_NE(line.find(why), std::string::npos) << line;
        // The refused member and the rest of its run take the ordinary
        // path.
        for (u32 n = 1; n < runs.Draws(); ++n) {
            const bool ordinary =
                n % 4 == 0 || (k.refused != 0 && n >= k.refused && n / 4 == k.refused / 4);
            EXPECT_EQ(records[n].native_member, ordinary ? 0u : 1u) << n;
        }
        TearDown();
    }
}

} // namespace
