// The fault-job hand-offs between a guest thread and the command-processor
// thread: each race ends with exactly one submission and one final state,
// and a closed copy door is never passed. Run by scripts/tsan.sh as well.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "video_core/buffer_cache/readback/fault_job_handoff.h"
#include "video_core/buffer_cache/readback/fault_submitter.h"

namespace fault_job_handoff_test {
namespace {

namespace HandOff = VideoCore::HandOff;

constexpr int kRaces = 2000;

TEST(FaultJobHandOff, SingleThreadedSteps) {
    struct Case {
        const char* what;
        s32 start;
        bool cp_submits;
        s32 end;
    };
    const Case cases[] = {
        {"unsubmitted: the command processor submits", HandOff::Unsubmitted, true,
         HandOff::Submitted},
        {"guest submitted: nothing to do", HandOff::GuestSubmitted, false, HandOff::GuestSubmitted},
        {"submitted: nothing to do", HandOff::Submitted, false, HandOff::Submitted},
    };
    for (const Case& c : cases) {
        std::atomic<s32> state{c.start};
        std::atomic<u64> waits{0};
        int submits = 0;
        EXPECT_EQ(HandOff::TakeOverSubmission(
                      state, [&] { ++submits; }, waits),
                  c.cp_submits)
            << c.what;
        EXPECT_EQ(submits, c.cp_submits ? 1 : 0) << c.what;
        EXPECT_EQ(state.load(), c.end) << c.what;
        EXPECT_EQ(waits.load(), 0u) << c.what;
        // A guest arriving afterwards does not submit again.
        EXPECT_FALSE(HandOff::GuestSubmission(state, [&] { ++submits; })) << c.what;
        EXPECT_EQ(submits, c.cp_submits ? 1 : 0) << c.what;
    }
    std::atomic<s32> copy{HandOff::CopyNone};
    std::atomic<u64> waits{0};
    int copies = 0;
    EXPECT_EQ(HandOff::GuestCopy(copy, [&] { ++copies; }), 1);
    EXPECT_TRUE(HandOff::CloseCopy(copy, waits));
    EXPECT_EQ(HandOff::GuestCopy(copy, [&] { ++copies; }), -1);
    copy = HandOff::CopyNone;
    EXPECT_FALSE(HandOff::CloseCopy(copy, waits));
    EXPECT_EQ(HandOff::GuestCopy(copy, [&] { ++copies; }), 0);
    EXPECT_FALSE(HandOff::CloseCopy(copy, waits));
    EXPECT_EQ(copies, 1);
    // A guest that declines after its claim gives the claim back: the
    // command processor then closes the door and copies itself.
    copy = HandOff::CopyNone;
    EXPECT_EQ(HandOff::GuestCopyOrLeave(copy, [] { return false; }), 2);
    EXPECT_EQ(copy.load(), HandOff::CopyNone);
    EXPECT_FALSE(HandOff::CloseCopy(copy, waits));
    EXPECT_EQ(HandOff::GuestCopyOrLeave(copy, [] { return true; }), 0);
    copy = HandOff::CopyNone;
    EXPECT_EQ(HandOff::GuestCopyOrLeave(copy, [] { return true; }), 1);
    EXPECT_TRUE(HandOff::CloseCopy(copy, waits));
}

// The submitter thread makes every claimed submission handed to it, each
// once, from several threads at once, and serves what was asked before it
// stops.
TEST(FaultSubmitter, SubmitsEveryRequestOnItsOwnThread) {
    constexpr u32 kSlots = 8;
    constexpr u32 kRounds = 200;
    std::array<std::atomic<s32>, kSlots> states{};
    std::array<std::atomic<u32>, kSlots> submits{};
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<u32> on_caller{0};
    {
        VideoCore::FaultSubmitter submitter{[&](u32 slot) {
            if (std::this_thread::get_id() == caller) {
                on_caller.fetch_add(1);
            }
            submits[slot].fetch_add(1);
            states[slot].exchange(HandOff::GuestSubmitted);
        }};
        std::vector<std::thread> guests;
        for (u32 slot = 0; slot < kSlots; ++slot) {
            guests.emplace_back([&, slot] {
                for (u32 round = 0; round < kRounds; ++round) {
                    states[slot] = HandOff::Unsubmitted;
                    ASSERT_TRUE(HandOff::ClaimGuestSubmission(states[slot]));
                    submitter.Request(slot);
                    for (u32 pass = 0; states[slot].load() != HandOff::GuestSubmitted; ++pass) {
                        VideoCore::HandOffPause(pass);
                    }
                }
            });
        }
        for (std::thread& guest : guests) {
            guest.join();
        }
        EXPECT_EQ(submitter.Served(), u64{kSlots} * kRounds);
        // Asked just before the end: still served.
        states[0] = HandOff::Unsubmitted;
        ASSERT_TRUE(HandOff::ClaimGuestSubmission(states[0]));
        submitter.Request(0);
    }
    EXPECT_EQ(states[0].load(), HandOff::GuestSubmitted);
    for (u32 slot = 0; slot < kSlots; ++slot) {
        EXPECT_EQ(submits[slot].load(), slot == 0 ? kRounds + 1 : kRounds) << slot;
    }
    EXPECT_EQ(on_caller.load(), 0u);
}

// The guest and the command processor race for the submission; the
// submission writes a plain field that the other side reads after it saw
// the final state.
TEST(FaultJobHandOff, RacingSubmissionsSubmitOnce) {
    int guest_wins = 0;
    int cp_wins = 0;
    for (int race = 0; race < kRaces; ++race) {
        std::atomic<s32> state{HandOff::Unsubmitted};
        std::atomic<u64> waits{0};
        std::atomic<int> submits{0};
        u64 tick = 0;
        bool guest = false;
        std::thread guest_thread{[&] {
            guest = HandOff::GuestSubmission(state, [&] {
                tick = 100 + race;
                submits.fetch_add(1);
            });
        }};
        const bool cp = HandOff::TakeOverSubmission(
            state,
            [&] {
                tick = 100 + race;
                submits.fetch_add(1);
            },
            waits);
        // The command processor reads the tick once the state is final.
        const u64 seen = tick;
        guest_thread.join();
        ASSERT_EQ(submits.load(), 1) << race;
        ASSERT_NE(guest, cp) << race;
        ASSERT_EQ(seen, static_cast<u64>(100 + race)) << race;
        ASSERT_EQ(state.load(), cp ? HandOff::Submitted : HandOff::GuestSubmitted) << race;
        (cp ? cp_wins : guest_wins) += 1;
    }
    EXPECT_EQ(guest_wins + cp_wins, kRaces);
}

// The guest copies while the command processor closes the door: either
// the guest copied (and the command processor knows it) or it copied
// nothing.
TEST(FaultJobHandOff, RacingCopiesAndClosuresAgree) {
    for (int race = 0; race < kRaces; ++race) {
        std::atomic<s32> state{HandOff::CopyNone};
        std::atomic<u64> waits{0};
        int bytes = 0;
        int copied = -2;
        std::thread guest{[&] { copied = HandOff::GuestCopy(state, [&] { bytes = race + 1; }); }};
        const bool guest_copied = HandOff::CloseCopy(state, waits);
        const int seen = bytes;
        guest.join();
        ASSERT_EQ(guest_copied, copied == 1) << race;
        ASSERT_EQ(seen, guest_copied ? race + 1 : 0) << race;
        ASSERT_EQ(state.load(), guest_copied ? HandOff::GuestCopied : HandOff::CopyClosed) << race;
    }
}

} // namespace
} // namespace fault_job_handoff_test
