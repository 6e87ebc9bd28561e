// The async-compute lane's upload FIFO: push order, batches of 32, the
// drain, the report window (an injected time-stamp counter), the stop for
// a push from a second thread, and segment submissions made at once or
// behind the uploads whose staging bytes they read; run under
// ThreadSanitizer by scripts/tsan.sh.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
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

// Segments submitted as the scheduler submits them (Submit): each reads the
// staging words its uploads wrote on the FIFO thread, whether it goes at
// once on the producer (every upload ran) or behind them on the FIFO. A
// gated first upload holds the FIFO, so the first segment goes behind it.
// Every segment sees its words, segments go in cut order, and the inline
// and deferred submits add up to the segments.
struct SubmitCase {
    const char* name;
    bool batching;
    u32 uploads; // per segment
    u32 segments;
    bool gated; // the first upload waits until the first segment is cut
};

class LaneUploadSubmits : public ::testing::TestWithParam<SubmitCase> {};

TEST_P(LaneUploadSubmits, SegmentsReadWhatTheirUploadsWrote) {
    const SubmitCase& c = GetParam();
    constexpr u32 kWords = 40;
    ASSERT_LE(c.uploads, kWords);
    std::vector<std::array<u32, kWords>> staging(c.segments);
    std::vector<u32> order;
    std::mutex order_mutex;
    std::atomic<u32> good{0};
    u32 inline_submits = 0;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
        LaneUploadQueue queue{c.batching};
        for (u32 segment = 0; segment < c.segments; ++segment) {
            for (u32 i = 0; i < c.uploads; ++i) {
                const bool wait = c.gated && segment == 0 && i == 0;
                queue.Defer([&, segment, i, wait] {
                    if (wait) {
                        opened.wait();
                    }
                    staging[segment][i] = segment * 1000 + i;
                });
            }
            const bool now = queue.Submit([&, segment] {
                bool whole = true;
                for (u32 i = 0; i < c.uploads; ++i) {
                    whole = whole && staging[segment][i] == segment * 1000 + i;
                }
                good.fetch_add(whole ? 1 : 0);
                std::scoped_lock lock{order_mutex};
                order.push_back(segment);
            });
            inline_submits += now ? 1 : 0;
            if (c.gated && segment == 0) {
                EXPECT_FALSE(now) << "a segment behind an upload still held went at once";
                gate.set_value();
            }
        }
        queue.Drain();
        const LaneUploadQueue::Counters counted = queue.Read();
        EXPECT_EQ(counted.inline_submits, inline_submits);
        EXPECT_EQ(counted.inline_submits + counted.submits, c.segments);
        EXPECT_EQ(counted.done, counted.queued);
    }
    EXPECT_EQ(good.load(), c.segments);
    ASSERT_EQ(order.size(), c.segments);
    for (u32 segment = 0; segment < c.segments; ++segment) {
        EXPECT_EQ(order[segment], segment);
    }
}

const SubmitCase kSubmitCases[] = {
    {"NoUploads", false, 0, 200, false},        {"OneUploadEach", false, 1, 2000, false},
    {"ManyUploadsEach", false, 40, 200, false}, {"Batched", true, 5, 1000, false},
    {"BatchedFull", true, 32, 200, false},      {"GatedFirst", false, 3, 100, true},
    {"GatedFirstBatched", true, 3, 100, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LaneUploadSubmits, ::testing::ValuesIn(kSubmitCases),
                         [](const auto& info) { return std::string{info.param.name}; });

// The owner drains at teardown from another thread, with jobs still in the
// producer's batch: they run, and the window's line counts them.
TEST(LaneUploadQueue, OwnerDrainsTheBatchAtTeardown) {
    std::atomic<u32> ran{0};
    LaneUploadQueue queue{true, &LaneUploadClock};
    for (int i = 0; i < 5; ++i) {
        queue.Defer([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(queue.Batched(), 5u);
    testing::internal::CaptureStderr();
    std::thread owner{[&] {
        queue.Drain();
        queue.ReportWindow("last window");
    }};
    owner.join();
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran.load(), 5u);
    EXPECT_NE(line.find("q36 LaneUpload (last window): jobs 1 (submits 0, inline submits 0)"),
              std::string::npos)
        << line;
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
