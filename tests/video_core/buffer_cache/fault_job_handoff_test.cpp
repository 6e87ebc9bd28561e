// The fault-job hand-offs between a guest thread and the command-processor
// thread: each race ends with exactly one submission and one final state,
// and a closed copy door is never passed. Run by scripts/tsan.sh as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "video_core/buffer_cache/fault_job_handoff.h"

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
