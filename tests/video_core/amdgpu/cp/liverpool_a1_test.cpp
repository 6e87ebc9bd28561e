// The A1 census on the back of the split command processor (registered with
// ORVANE_A1; skipped otherwise): the front's DCBs arrive as DCB-begin
// records, the back executes every record as without A1 and counts it for
// its DCB, the renderer's report of each draw decides native or generic,
// and in mode 2 the front's register snapshot at each DCB start equals the
// back's mirror there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/startup_switches.h"
#include "tests/video_core/amdgpu/liverpool_fixture.h"

namespace test {
namespace liverpool_a1_test {
namespace {

using Op = AmdGpu::PM4ItOpcode;
namespace Content = AmdGpu::A1Content;

class LiverpoolA1Test : public LiverpoolTest {
protected:
    void SetUp() override {
        if (AmdGpu::CpSplit::Mode() == 0 || (Core::Switches::a1 != 1 && Core::Switches::a1 != 2)) {
            GTEST_SKIP() << "needs the split channel (ORVANE_CP_SPLIT) and ORVANE_A1";
        }
        LiverpoolTest::SetUp();
        SetGuestWindow(guest.Address(0), GuestArena::kSize);
    }
    void TearDown() override {
        if (liverpool != nullptr) {
            LiverpoolTest::TearDown();
        }
    }
    void SubmitAt(size_t at, const Pm4Stream& stream) {
        const std::span<const u32> placed = Place(guest, at, stream);
        liverpool->SubmitGfx(placed, {});
    }
    const AmdGpu::A1CensusWindow& Window() const {
        return liverpool->A1CensusState()->Window();
    }

    GuestArena guest;
};

TEST_F(LiverpoolA1Test, TheFrontsDcbsAreCountedOnTheBack) {
    Pm4Stream with_dispatch;
    with_dispatch.SetContext(0x1, {0x77});
    with_dispatch.DrawIndex2(12, guest.Address(0x4000));
    with_dispatch.Packet(Op::DrawIndexAuto, {5, 2});
    with_dispatch.Packet(Op::DispatchDirect, {3, 4, 5, 1});
    Pm4Stream draws_only;
    draws_only.SetContext(0x2, {0x88});
    draws_only.Packet(Op::DrawIndexAuto, {3, 2});
    draws_only.Packet(Op::DrawIndexAuto, {6, 2});
    draws_only.Packet(Op::DrawIndexAuto, {9, 2});
    Pm4Stream no_draw;
    no_draw.SetContext(0x3, {0x99});
    SubmitAt(0x8000, with_dispatch);
    SubmitAt(0x9000, draws_only);
    SubmitAt(0xA000, no_draw);
    ASSERT_TRUE(WaitIdle());

    // Every record ran as without the census.
    EXPECT_THAT(raster->WorkCalls(),
                ::testing::ElementsAre(::testing::HasSubstr("Draw(true, 0) indices=12"),
                                       ::testing::HasSubstr("Draw(false, 0) indices=5"),
                                       ::testing::HasSubstr("DispatchDirect()"),
                                       ::testing::HasSubstr("Draw(false, 0) indices=3"),
                                       ::testing::HasSubstr("Draw(false, 0) indices=6"),
                                       ::testing::HasSubstr("Draw(false, 0) indices=9")));
    EXPECT_EQ(liverpool->BackMirror()->regs[0xA003], 0x99u);

    ASSERT_NE(liverpool->A1CensusState(), nullptr);
    const AmdGpu::A1CensusWindow& w = Window();
    // The third DCB is still open: the next begin record closes it.
    EXPECT_EQ(w.back_dcbs, 3u);
    EXPECT_EQ(w.dcbs, 2u);
    EXPECT_TRUE(liverpool->A1CensusState()->Dcb().open);
    EXPECT_EQ(w.draws, 5u);
    // The recording renderer reports every draw native.
    EXPECT_EQ(w.native, 5u);
    EXPECT_EQ(w.by_content[Content::Dispatch].dcbs, 1u);
    EXPECT_EQ(w.by_content[Content::Dispatch].draws, 2u);
    EXPECT_EQ(w.by_content[0].dcbs, 1u);
    EXPECT_EQ(w.by_content[0].draws, 3u);
    EXPECT_EQ(w.eligible_split[0], 1u);
    EXPECT_EQ(w.snapshots, 3u);
    EXPECT_GT(w.record_ticks, 0u);
    if (Core::Switches::a1 == 2) {
        // The front's snapshot at each DCB start is the back's mirror there.
        EXPECT_EQ(w.compared, 3u);
        EXPECT_EQ(w.bad_words, 0u);
    } else {
        EXPECT_EQ(w.compared, 0u);
    }
}

TEST_F(LiverpoolA1Test, AGenericDrawTakesTheRenderersReason) {
    raster->on_draw = [this] {
        raster->draw_report.path = AmdGpu::DrawPath::Generic;
        raster->draw_report.generic_reason = "not indexed";
    };
    Pm4Stream dcb;
    dcb.Packet(Op::DrawIndexAuto, {3, 2});
    dcb.Packet(Op::DrawIndexAuto, {3, 2});
    SubmitAt(0x8000, dcb);
    Pm4Stream next;
    next.SetContext(0x1, {1});
    SubmitAt(0x9000, next);
    ASSERT_TRUE(WaitIdle());

    const AmdGpu::A1CensusWindow& w = Window();
    ASSERT_EQ(w.dcbs, 1u);
    EXPECT_EQ(w.native, 0u);
    EXPECT_EQ(w.by_content[Content::Generic].dcbs, 1u);
    // Reason code 1 (N) alone.
    EXPECT_EQ(w.blocked[2].dcbs, 1u);
    EXPECT_EQ(w.blocked[2].generic_draws, 2u);
    ASSERT_EQ(w.first_reason_counts.size(), 1u);
    EXPECT_EQ(w.first_reason_counts.begin()->first, "not indexed");
    // The census took the reason.
    EXPECT_TRUE(raster->draw_report.generic_reason.empty());
}

} // namespace
} // namespace liverpool_a1_test
} // namespace test
