// The async-compute lane's upload FIFO: push order, batches of 32, the
// drain, the report window (an injected time-stamp counter) and the stop
// for a push from a second thread; run under ThreadSanitizer by
// scripts/tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/scheduler/vk_lane_upload.h"

namespace {

const bool lane_upload_info_lines = setenv("TOVI_GPU_LOG", "info", 1) == 0;

using Vulkan::LaneUploadQueue;

// A time-stamp counter the test moves by hand.
std::atomic<u64> g_lane_upload_now{1000};
u64 LaneUploadClock() {
    return g_lane_upload_now.load();
}

TEST(LaneUploadQueue, JobsRunInPushOrderOnTheirThread) {
    std::vector<int> ran;
    std::mutex ran_mutex;
    std::thread::id runner{};
    {
        LaneUploadQueue queue{false};
        for (int i = 0; i < 200; ++i) {
            queue.Push([&, i] {
                std::scoped_lock lock{ran_mutex};
                ran.push_back(i);
                runner = std::this_thread::get_id();
            });
        }
        queue.Drain();
        EXPECT_EQ(queue.Read().done, 200u);
        EXPECT_TRUE(queue.Idle());
        EXPECT_NE(runner, std::this_thread::get_id());
        // Pushed after the drain: the destructor runs it before the thread ends.
        queue.Push([&] {
            std::scoped_lock lock{ran_mutex};
            ran.push_back(200);
        });
    }
    ASSERT_EQ(ran.size(), 201u);
    for (int i = 0; i <= 200; ++i) {
        EXPECT_EQ(ran[i], i);
    }
}

TEST(LaneUploadQueue, DrainWithNothingQueuedReturns) {
    LaneUploadQueue queue{true};
    queue.Drain();
    queue.Drain();
    EXPECT_EQ(queue.Read().queued, 0u);
}

// With batching, 31 deferred jobs wait in the batch; the 32nd pushes all of
// them as one job; a flush or a drain pushes a partial batch.
TEST(LaneUploadQueue, DeferredJobsGoInBatchesOf32) {
    std::atomic<int> ran{0};
    std::vector<int> order;
    LaneUploadQueue queue{true};
    for (int i = 0; i < 31; ++i) {
        queue.Defer([&, i] {
            order.push_back(i);
            ++ran;
        });
    }
    EXPECT_EQ(queue.Batched(), 31u);
    EXPECT_EQ(queue.Read().queued, 0u);
    queue.Defer([&] {
        order.push_back(31);
        ++ran;
    });
    EXPECT_EQ(queue.Batched(), 0u);
    EXPECT_EQ(queue.Read().queued, 1u);
    for (int i = 32; i < 40; ++i) {
        queue.Defer([&, i] {
            order.push_back(i);
            ++ran;
        });
    }
    queue.Drain(); // pushes the partial batch
    EXPECT_EQ(ran.load(), 40);
    EXPECT_EQ(queue.Read().queued, 2u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(order[i], i);
    }
    // Without batching every deferred job is its own push.
    LaneUploadQueue plain{false};
    plain.Defer([] {});
    plain.Defer([] {});
    EXPECT_EQ(plain.Read().queued, 2u);
}

// The report comes from the clock: a push more than 17.5e9 cycles after the
// last report writes the line and starts a new window.
TEST(LaneUploadQueue, ReportWindowFollowsTheTimeStampCounter) {
    g_lane_upload_now = 1000;
    LaneUploadQueue queue{false, &LaneUploadClock};
    testing::internal::CaptureStderr();
    queue.Push([] {});
    queue.CountSubmit(true);
    queue.CountSubmit(false);
    queue.Drain();
    g_lane_upload_now = 1000 + LaneUploadQueue::kReportCycles; // not more than the window
    queue.Push([] {});
    queue.Drain();
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet.find("q36 LaneUpload"), std::string::npos) << quiet;
    testing::internal::CaptureStderr();
    g_lane_upload_now = 1001 + LaneUploadQueue::kReportCycles;
    queue.Push([] {});
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("q36 LaneUpload (~5 s): jobs 3 (submits 1, inline submits 1), queued now"),
              std::string::npos)
        << line;
    EXPECT_EQ(queue.Read().jobs, 0u);
    queue.Drain();
}

TEST(LaneUploadQueueDeathTest, PushFromASecondThreadStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LaneUploadQueue queue{false};
            queue.Push([] {});
            std::thread other{[&] { queue.Push([] {}); }};
            other.join();
        },
        testing::ExitedWithCode(23), "q36: LaneUploadPush from a second thread");
}

} // namespace
