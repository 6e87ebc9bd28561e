// Switches read once per process: CTest runs each of these in a process of
// its own, where the test sets its switch before the command processor reads
// it.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "liverpool_fixture.h"

namespace test {
namespace liverpool_switches_test {
namespace {

using Op = AmdGpu::PM4ItOpcode;

TEST_F(LiverpoolTest, DeferredFencesWaitForTheGpu) {
    setenv("ORVANE_FENCE_AT_GPU", "1", 1);
    if (AmdGpu::FenceAtGpuMode() != 1) {
        GTEST_SKIP() << "fence-at-GPU mode was read before this test (run it alone)";
    }
    Pm4Stream dcb;
    dcb.EndOfPipe(guest.Address(0xB00), 42);
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(guest.Load<u64>(0xB00), 0u);
    EXPECT_EQ(raster->DeferredCount(), 1u);
    raster->CompleteGpuWork();
    EXPECT_EQ(guest.Load<u64>(0xB00), 42u);
    EXPECT_TRUE(interrupts.WaitFor(64));
}

TEST_F(LiverpoolTest, GuestMarkersAndDrawScopes) {
    setenv("TOVI_VK_MARKERS", "1", 1);
    Pm4Stream dcb;
    // "ab" as a marker push of count 1 (2 bytes of label), then a draw and a pop.
    dcb.Packet(Op::Nop, {0x68750001, 'a' | 'b' << 8});
    dcb.DrawIndex2(3, 0);
    dcb.Packet(Op::Nop, {0x68750002});
    Submit(dcb);
    ASSERT_TRUE(WaitIdle());
    const auto calls = raster->WorkCalls();
    if (calls.size() == 1) {
        GTEST_SKIP() << "TOVI_VK_MARKERS was read before this test (run it alone)";
    }
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "ScopeMarkerBegin(ab, true)");
    EXPECT_EQ(calls[1].rfind("ScopeMarkerBegin(gfx:0x", 0), 0u) << calls[1];
    EXPECT_NE(calls[1].find(":DrawIndex2, false)"), std::string::npos) << calls[1];
    EXPECT_EQ(calls[2].rfind("Draw(true, 0)", 0), 0u);
    EXPECT_EQ(calls[3], "ScopeMarkerEnd(false)");
    EXPECT_EQ(calls[4], "ScopeMarkerEnd(true)");
}

} // namespace
} // namespace liverpool_switches_test
} // namespace test
