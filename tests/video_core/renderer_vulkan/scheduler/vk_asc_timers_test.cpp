// The chain and async-compute timing windows fed with read-back fixtures on
// an injected clock: their lines come when the clock has moved 10 seconds,
// never by waiting.
#include <gtest/gtest.h>

#include <string>

#include "video_core/renderer_vulkan/scheduler/vk_asc_timers.h"

namespace vk_asc_timers_test {
namespace {

using Vulkan::AscTimingWindow;
using Vulkan::ChainTimingWindow;

u64 g_timers_clock = 1'000'000'000;

class TimingWindows : public testing::Test {
protected:
    void SetUp() override {
        g_timers_clock = 1'000'000'000;
        ChainTimingWindow::now_ns = [] { return g_timers_clock; };
        AscTimingWindow::now_ns = [] { return g_timers_clock; };
    }
    void TearDown() override {
        ChainTimingWindow::now_ns = &Vulkan::SteadyNowNs;
        AscTimingWindow::now_ns = &Vulkan::SteadyNowNs;
    }
};

// Spans of exactly 10,000 ns fall in the second bucket; the gap is from
// one run's end to the next run's begin; results not available or out of
// order count as bad.
TEST_F(TimingWindows, ChainRunsAndTheirLine) {
    ChainTimingWindow window{1.0};
    window.Account({true, 0, 100, 10'100, 4, false});
    window.Account({true, 10'000, 20'100, 25'100, 1, true});
    window.Account({true, 0, 30'000, 29'000, 1, false}); // ends before its begin
    window.Account({true, 500, 400, 600, 1, false});     // begins before its top
    window.Account({false, 0, 1, 2, 1, false});          // not available
    window.Skip();
    g_timers_clock += ChainTimingWindow::kWindowNs - 1;
    EXPECT_EQ(window.Report(), "");
    g_timers_clock += 1;
    EXPECT_EQ(window.Report(),
              "q24 ChainTiming (per s over 10.0 s): runs 0 dispatches 0 | GPU span 0.0 ms/s, "
              "7.5 us per run, 3.00 us per dispatch, max 10.0 us | lag behind earlier work 0.0 "
              "ms/s (5.1 us per run) | gap between runs 10.0 us mean | span "
              "<10us/<50/<200/<1ms/<5ms/more 1/1/0/0/0/0 | crossed a batch 1 | skipped 1 bad 3");
    // A new window starts empty; the last end carries over (a run that
    // begins before it adds no gap).
    EXPECT_EQ(window.Report(), "");
    window.Account({true, 0, 20'000, 6'000'000, 0, false});
    g_timers_clock += ChainTimingWindow::kWindowNs;
    EXPECT_EQ(window.Report(),
              "q24 ChainTiming (per s over 10.0 s): runs 0 dispatches 0 | GPU span 0.6 ms/s, "
              "5980.0 us per run, 0.00 us per dispatch, max 5980.0 us | lag behind earlier work "
              "0.0 ms/s (20.0 us per run) | gap between runs 0.0 us mean | span "
              "<10us/<50/<200/<1ms/<5ms/more 0/0/0/0/0/1 | crossed a batch 0 | skipped 0 bad 0");
}

TEST_F(TimingWindows, SegmentKinds) {
    struct Case {
        u32 dispatches, uploads, copies;
        AscTimingWindow::Kind kind;
    };
    const Case cases[] = {
        {0, 0, 0, AscTimingWindow::Empty},      {3, 0, 0, AscTimingWindow::DispatchOnly},
        {0, 2, 0, AscTimingWindow::UploadOnly}, {0, 0, 1, AscTimingWindow::CopyOnly},
        {1, 1, 0, AscTimingWindow::Mixed},      {0, 1, 1, AscTimingWindow::Mixed},
        {1, 1, 1, AscTimingWindow::Mixed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AscTimingWindow::KindOf(c.dispatches, c.uploads, c.copies), c.kind)
            << c.dispatches << "/" << c.uploads << "/" << c.copies;
    }
}

// Timestamps in microseconds (period 1000 ns): a segment that starts
// before the previous one ended is an overlap and adds no gap; a gap of
// 50 ms or more is not counted; an empty segment counts its busy time.
TEST_F(TimingWindows, SegmentsAndTheirLines) {
    AscTimingWindow window{1000.0};
    window.Account({true, 1'000, 3'000, 2, 0, 0, false});
    window.Account({true, 2'500, 4'500, 0, 1, 0, false});   // overlap
    window.Account({true, 5'500, 5'500, 0, 0, 0, true});    // empty, 1 ms gap, waited
    window.Account({true, 65'500, 66'500, 0, 0, 3, true});  // 60 ms gap: not counted
    window.Account({true, 67'500, 70'500, 1, 1, 0, false}); // 1 ms gap
    window.Account({false, 0, 1, 1, 0, 0, false});          // dropped
    window.Account({true, 9'000, 8'000, 1, 0, 0, false});   // dropped
    g_timers_clock += AscTimingWindow::kWindowNs - 1;
    EXPECT_EQ(window.Report(), "");
    g_timers_clock += 1;
    EXPECT_EQ(window.Report(),
              "AscTiming: segments=5 busy_ms=8.0 busy_pct=0.1 mean_us=1600.0 max_us=3000.0 "
              "(per 10.0 s window; ASC queue, segment start to end)\n"
              "AscTimingG0: per s: segs disp/up/copy/mixed/empty 0/0/0/0/0 busy_ms "
              "0.2/0.2/0.1/0.3/0.0 | dispatches 0 uploads 0 fault copies 0 | us per dispatch in "
              "dispatch-only segs 1000.00 | lane idle gaps ms: before a segment waiting on "
              "unfinished main 0.1 (0), other 0.1 (0) | overlaps 1");
    g_timers_clock += AscTimingWindow::kWindowNs;
    EXPECT_EQ(window.Report(),
              "AscTiming: segments=0 busy_ms=0.0 busy_pct=0.0 mean_us=0.0 max_us=0.0 (per 10.0 "
              "s window; ASC queue, segment start to end)\n"
              "AscTimingG0: per s: segs disp/up/copy/mixed/empty 0/0/0/0/0 busy_ms "
              "0.0/0.0/0.0/0.0/0.0 | dispatches 0 uploads 0 fault copies 0 | us per dispatch in "
              "dispatch-only segs 0.00 | lane idle gaps ms: before a segment waiting on "
              "unfinished main 0.0 (0), other 0.0 (0) | overlaps 0");
}

} // namespace
} // namespace vk_asc_timers_test
