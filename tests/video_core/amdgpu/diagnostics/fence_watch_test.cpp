// The fence watch with an injected clock and without its watchdog thread:
// the associative entries and the frame-label window, the watchdog's stall
// reports and their repetition, and covering guest writes (the armed lines
// and the switch are in liverpool_switches_test.cpp).
#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/liverpool_fixture.h"
#include "video_core/amdgpu/diagnostics/fence_watch.h"

namespace test {
namespace fence_watch_test {
namespace {

namespace FenceWatch = Common::FenceWatch;
using ::testing::HasSubstr;

constexpr u64 kSecond = 1'000'000'000;
std::atomic<u64> g_now{0};
u64 FenceWatchTestClock() {
    return g_now.load();
}

class FenceWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        FenceWatch::SetWatchdogThreadForTests(false);
        FenceWatch::SetClockForTests(&FenceWatchTestClock);
        FenceWatch::ResetForTests();
        g_now = 1000 * kSecond;
    }
    void TearDown() override {
        FenceWatch::ResetForTests();
        FenceWatch::SetClockForTests(nullptr);
    }
    FenceWatch::State& state = FenceWatch::Get();
};

TEST_F(FenceWatchTest, ASeventeenthAddressReplacesTheLeastRecentlyNoted) {
    for (u64 i = 0; i < FenceWatch::kAssociative; ++i) {
        g_now += kSecond;
        // Entry 5 is noted twice, the second time last of all.
        FenceWatch::NoteRelease(0x1000 + i * 0x100, i, 4);
    }
    g_now += kSecond;
    FenceWatch::NoteRelease(0x1500, 0x55, 4);
    EXPECT_EQ(state.entries[5].releases.load(), 2u);
    g_now += kSecond;
    FenceWatch::NoteRelease(0x9000, 0x99, 8);
    // Entry 0 was the oldest: taken over, its count started again.
    EXPECT_EQ(state.entries[0].address.load(), 0x9000u);
    EXPECT_EQ(state.entries[0].releases.load(), 1u);
    EXPECT_EQ(state.entries[0].value.load(), 0x99u);
    EXPECT_EQ(state.entries[5].address.load(), 0x1500u);
}

TEST_F(FenceWatchTest, TheFrameLabelWindowMapsEightByteSlots) {
    struct Case {
        u64 address;
        int entry; // -1: an associative one
    };
    const Case cases[] = {
        {FenceWatch::kWindowBase, 16},       {FenceWatch::kWindowBase + 8, 17},
        {FenceWatch::kWindowBase + 248, 47}, {FenceWatch::kWindowBase + 256, -1},
        {FenceWatch::kWindowBase - 8, -1},
    };
    for (const Case& c : cases) {
        FenceWatch::ResetForTests();
        FenceWatch::NoteRelease(c.address, 7, 8);
        const u32 index = c.entry < 0 ? 0 : static_cast<u32>(c.entry);
        EXPECT_EQ(state.entries[index].address.load(), c.address) << std::hex << c.address;
        EXPECT_EQ(state.entries[index].releases.load(), 1u);
    }
}

TEST_F(FenceWatchTest, AStallIsReportedOnceThenEveryTenSeconds) {
    GuestArena guest;
    SetGuestWindow(0, 0);
    guest.AtomicStore<u64>(0x100, 0x41);
    guest.AtomicStore<u64>(0x108, 0x50);
    FenceWatch::NoteRelease(guest.Address(0x100), 0x42, 8);
    FenceWatch::NoteRelease(guest.Address(0x108), 0x50, 8);
    const u64 noted = g_now;
    // Under 2 s: nothing.
    EXPECT_FALSE(FenceWatch::WatchdogRound(noted + kSecond));
    std::string log =
        Captured([&] { EXPECT_TRUE(FenceWatch::WatchdogRound(noted + 2 * kSecond)); });
    EXPECT_THAT(log, HasSubstr("FenceWatch: no frame-fence release for 2.0 s (any compute release "
                               "2.0 s ago); covering download writes 0"));
    EXPECT_THAT(log, HasSubstr(fmt::format("FenceWatch:   {:#x} last signalled 0x42 (8 B, 2.0 s "
                                           "ago, 1 releases); live 0x41: LOWER (clobbered?)",
                                           guest.Address(0x100))));
    EXPECT_THAT(log, HasSubstr("live 0x50: equal"));
    // The same stall: not again before 10 s have passed since the report.
    EXPECT_FALSE(FenceWatch::WatchdogRound(noted + 6 * kSecond));
    EXPECT_FALSE(FenceWatch::WatchdogRound(noted + 11 * kSecond));
    EXPECT_TRUE(FenceWatch::WatchdogRound(noted + 12 * kSecond));
    // A new fence that stalls is reported at once.
    g_now = noted + 13 * kSecond;
    FenceWatch::NoteRelease(guest.Address(0x110), 1, 4);
    EXPECT_TRUE(FenceWatch::WatchdogRound(noted + 15 * kSecond));
}

TEST_F(FenceWatchTest, AFrameFenceStallsWhileOtherReleasesGoOn) {
    // Guest memory is only the arena: the window's fence cannot be read.
    GuestArena guest;
    SetGuestWindow(guest.Address(0), GuestArena::kSize);
    // More than 100 notes make a window entry a frame fence.
    for (u32 i = 0; i <= FenceWatch::kFrameFenceReleases; ++i) {
        FenceWatch::NoteRelease(FenceWatch::kWindowBase, i, 8);
    }
    const u64 frame = g_now;
    g_now = frame + 3 * kSecond;
    FenceWatch::NoteRelease(0x2000, 1, 4);
    const std::string log =
        Captured([&] { EXPECT_TRUE(FenceWatch::WatchdogRound(frame + 3 * kSecond)); });
    EXPECT_THAT(log, HasSubstr("no frame-fence release for 3.0 s (any compute release 0.0 s ago)"));
    // The window's fence reads as unreadable (no guest memory there).
    EXPECT_THAT(log, HasSubstr("live 0x0: unreadable"));
    SetGuestWindow(0, 0);
}

TEST_F(FenceWatchTest, GuestWritesCoveringAFenceAreReported) {
    FenceWatch::NoteRelease(0x3008, 0x10, 8);
    FenceWatch::NoteRelease(0x3100, 0x20, 4);
    const u64 same[2] = {0, 0x10};
    const u64 other[2] = {0, 0x11};
    const std::string log = Captured([&] {
        FenceWatch::NoteGuestWrite(0x3000, same, sizeof(same), "download");
        FenceWatch::NoteGuestWrite(0x3000, other, sizeof(other), "download");
        // Only part of the fence: not a covering write.
        FenceWatch::NoteGuestWrite(0x300C, other, 4, "download");
    });
    EXPECT_EQ(state.covering_writes.load(), 2u);
    EXPECT_THAT(log, HasSubstr("FenceWatch: download writes 0x10 over fence 0x3008 (last signalled "
                               "0x10, 0.000 ms ago)\n"));
    EXPECT_THAT(log, HasSubstr("FenceWatch: download writes 0x11 over fence 0x3008 (last signalled "
                               "0x10, 0.000 ms ago) CLOBBER"));
    EXPECT_EQ(state.entries[0].value.load(), 0x10u);
}

} // namespace
} // namespace fence_watch_test
} // namespace test
