// The prefetchers' rules that need no device, and the prefetch waiter
// threads: learned windows and their ageing, the lane prefetch's refusals,
// the hot-page selection by presented frame, the arena retry gate, and the
// waiter's order, its drain at a stop and its producers on several threads
// (the waiter cases also run under scripts/tsan.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fault_monitor.h"
#include "video_core/buffer_cache/readback/arena_prefetch.h"
#include "video_core/buffer_cache/coherence/coherence_common.h"
#include "video_core/buffer_cache/readback/prefetch_waiter.h"

namespace prefetch_rules_test {
namespace {

using VideoCore::ArenaRetryGate;
using VideoCore::LanePrefetchInputs;
using VideoCore::LanePrefetchSkip;
using VideoCore::PrefetchWait;
using VideoCore::PrefetchWaiter;
using VideoCore::PrefetchWindowTable;

TEST(PrefetchRules, WindowsPackPagesAndCapTheirCount) {
    EXPECT_EQ(VideoCore::PackPrefetchWindow(0x12345678, 1), (u64{0x12345} << 24) | 1);
    EXPECT_EQ(VideoCore::PackPrefetchWindow(0x10000, 0x10000), (u64{0x10} << 24) | 16);
    EXPECT_EQ(VideoCore::PackPrefetchWindow(0x10FFF, 2), (u64{0x10} << 24) | 2);
    EXPECT_EQ(VideoCore::PackPrefetchWindow(0, u64{1} << 40) & 0xFFFFFF, 0xFFFFFFu);
    const auto [address, size] = VideoCore::UnpackPrefetchWindow((u64{0x10} << 24) | 16);
    EXPECT_EQ(address, 0x10000u);
    EXPECT_EQ(size, 0x10000u);
}

// A window found with nothing to do by 8 triggers in a row is dropped at
// the 8th; a trigger that found a writer starts the count again.
TEST(PrefetchRules, WindowAgesOutAfterEightMisses) {
    PrefetchWindowTable table;
    ASSERT_TRUE(table.Note(0x40000, 0x10000, 0xABC));
    for (int miss = 1; miss <= 7; ++miss) {
        EXPECT_FALSE(table.Miss(0)) << miss;
    }
    table.Hit(0);
    for (int miss = 1; miss <= 7; ++miss) {
        EXPECT_FALSE(table.Miss(0)) << "after the hit " << miss;
    }
    EXPECT_TRUE(table.Miss(0));
    EXPECT_EQ(table.entries[0].window, 0u);
    EXPECT_EQ(table.entries[0].key, 0u);
    EXPECT_EQ(table.entries[0].misses, 0);
}

// The same window downloaded after two labels keeps the newer label only;
// a seventeenth window takes the oldest slot.
TEST(PrefetchRules, LearningKeepsTheNewestLabelAndCyclesSixteenSlots) {
    PrefetchWindowTable table;
    EXPECT_TRUE(table.Note(0x40000, 0x10000, 1));
    table.Miss(0);
    EXPECT_FALSE(table.Note(0x40000, 0x10000, 2));
    EXPECT_EQ(table.entries[0].key, 2u);
    EXPECT_EQ(table.entries[0].misses, 1);
    EXPECT_FALSE(table.Note(0x40000, 0, 3));
    for (u64 i = 1; i < 17; ++i) {
        EXPECT_TRUE(table.Note(0x100000 * i, 0x1000, 10 + i));
    }
    EXPECT_EQ(table.entries[0].window, VideoCore::PackPrefetchWindow(0x1000000, 0x1000));
    EXPECT_EQ(table.entries[0].key, 26u);
}

// The refusals in their order; with 2 prefetches in flight a trigger is
// refused as cap / staging although job slots are free.
TEST(PrefetchRules, LanePrefetchRefusals) {
    struct Case {
        const char* what;
        LanePrefetchInputs in;
        LanePrefetchSkip skip;
    };
    const u64 staging = 8 << 20;
    const Case cases[] = {
        {"all clear", {true, 0, 4096, staging, false, true}, LanePrefetchSkip::None},
        {"one in flight", {true, 1, 4096, staging, false, true}, LanePrefetchSkip::None},
        {"two in flight", {true, 2, 4096, staging, false, true}, LanePrefetchSkip::CapStaging},
        {"not one buffer first",
         {false, 2, 4096, staging, true, false},
         LanePrefetchSkip::NotOneBuffer},
        {"staging exactly full", {true, 0, staging, staging, false, true}, LanePrefetchSkip::None},
        {"too large for staging",
         {true, 0, staging + 1, staging, false, true},
         LanePrefetchSkip::CapStaging},
        {"overlaps a job", {true, 0, 4096, staging, true, true}, LanePrefetchSkip::Overlap},
        {"no free slot", {true, 0, 4096, staging, false, false}, LanePrefetchSkip::CapStaging},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::LanePrefetchRefusal(c.in), c.skip) << c.what;
    }
}

// A page last read-faulted 16 presented frames ago is still hot, at 17 it
// is not; a named page selects only itself; the pages come ascending.
TEST(PrefetchRules, HotPagesAreThoseOfTheLastSixteenFrames) {
    const std::vector<std::pair<u64, u64>> table = {
        {0x30000, 100}, {0x10000, 84}, {0x20000, 83}, {0, 100}, {0x50000, 99}};
    EXPECT_EQ(VideoCore::SelectHotPages(table, 100, 0),
              (std::vector<u64>{0x10000, 0x30000, 0x50000}));
    EXPECT_EQ(VideoCore::SelectHotPages(table, 100, 0x50000), (std::vector<u64>{0x50000}));
    EXPECT_EQ(VideoCore::SelectHotPages(table, 100, 0x20000), (std::vector<u64>{}));
    EXPECT_EQ(VideoCore::SelectHotPages(table, 99, 0x20000), (std::vector<u64>{0x20000}));
}

// Before the first presented frame every learned page has frame 0, as the
// empty entries do: each new page still takes an entry of its own, so the
// arena prefetch sees every page the guest faulted on.
TEST(PrefetchRules, ArenaPagesLearnedBeforeTheFirstFrameKeepTheirEntries) {
    const u64 half = u64{0x7A} << 32;
    const u64 base_before = VideoCore::g_arena_base.exchange(half);
    const u64 frames_before = Common::FaultMonitor::present_count.exchange(0);
    for (const u64 page : {0x11u, 0x3u, 0x5Fu}) {
        VideoCore::NoteArenaPageRead(half + page * 4096 + 8);
    }
    const std::vector<u64> pages = VideoCore::ArenaLearnedPages(half, 0, 4);
    for (const u64 page : {0x3u, 0x11u, 0x5Fu}) {
        EXPECT_NE(std::ranges::find(pages, half + page * 4096), pages.end()) << page;
    }
    VideoCore::g_arena_base.store(base_before);
    Common::FaultMonitor::present_count.store(frames_before);
}

// At most 2 retries per arena generation; a retry two generations behind
// is stale, one behind still runs; a new generation starts the count again.
TEST(PrefetchRules, ArenaRetriesPerGeneration) {
    using V = ArenaRetryGate::Verdict;
    struct Step {
        u64 current;
        u64 carried;
        V verdict;
    };
    const Step steps[] = {
        {5, 5, V::Run}, {5, 5, V::Run}, {5, 5, V::Cap}, {5, 4, V::Cap},   {7, 5, V::Stale},
        {6, 5, V::Run}, {6, 6, V::Run}, {6, 6, V::Cap}, {8, 6, V::Stale}, {7, 7, V::Run},
    };
    ArenaRetryGate gate;
    for (const Step& s : steps) {
        EXPECT_EQ(gate.Admit(s.current, s.carried), s.verdict) << s.current << " " << s.carried;
    }
    EXPECT_EQ(gate.RunsIn(7), 1u);
    EXPECT_EQ(gate.RunsIn(8), 0u);
}

// A serve function the test releases record by record.
struct GatedServe {
    std::mutex mutex;
    std::condition_variable cv;
    u32 released = 0;
    u32 entered = 0;
    std::vector<std::pair<PrefetchWait, bool>> served;

    void operator()(const PrefetchWait& record, bool stopping) {
        std::unique_lock lock{mutex};
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return released > served.size(); });
        served.emplace_back(record, stopping);
        cv.notify_all();
    }
    void Release(u32 n) {
        std::scoped_lock lock{mutex};
        released += n;
        cv.notify_all();
    }
    void WaitEntered(u32 n) {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return entered >= n; });
    }
    void WaitServed(std::size_t n) {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return served.size() >= n; });
    }
};

// Records are served one at a time in queue order; fast-lane records
// (kind 1) pushed later go in front of those still queued (not of the one
// being served).
TEST(PrefetchWaiter, ServesInOrderWithFastLaneRecordsFirst) {
    GatedServe gate;
    PrefetchWaiter waiter{"test:Waiter", [&](const PrefetchWait& r, bool s) { gate(r, s); }};
    EXPECT_FALSE(waiter.Started());
    const PrefetchWait first[] = {{1, 0, 10, 0, 0}, {2, 1, 11, 2, 0}, {3, 2, 12, 0, 0}};
    waiter.Push(first);
    EXPECT_TRUE(waiter.Started());
    gate.Release(1);
    gate.WaitServed(1);
    // The second record is taken (its serve waits for the gate); the third
    // is still queued.
    gate.WaitEntered(2);
    const PrefetchWait later[] = {{4, 3, 5, 1, 1}, {5, 4, 6, 2, 0}, {6, 5, 7, 1, 1}};
    waiter.Push(later);
    gate.Release(5);
    gate.WaitServed(6);
    std::vector<u64> order;
    for (const auto& [record, stopping] : gate.served) {
        order.push_back(record.sequence);
        EXPECT_FALSE(stopping);
    }
    EXPECT_EQ(order, (std::vector<u64>{1, 2, 4, 6, 3, 5}));
    waiter.Stop();
    EXPECT_EQ(waiter.Served(), 6u);
}

// A stop with records queued serves them all (marked as stopping) before
// the thread ends; a record pushed after the stop is dropped.
TEST(PrefetchWaiter, StoppingDrainsTheQueue) {
    GatedServe gate;
    PrefetchWaiter waiter{"test:Waiter", [&](const PrefetchWait& r, bool s) { gate(r, s); }};
    std::vector<PrefetchWait> records;
    for (u64 i = 1; i <= 5; ++i) {
        records.push_back({i, static_cast<u32>(i), 100 + i, 0, 0});
    }
    waiter.Push(records);
    std::thread stopper{[&] { waiter.Stop(); }};
    // The stop waits for the queue: nothing is served until released.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waiter.Served(), 0u);
    gate.Release(5);
    stopper.join();
    ASSERT_EQ(gate.served.size(), 5u);
    for (u64 i = 0; i < 5; ++i) {
        EXPECT_EQ(gate.served[i].first.sequence, i + 1);
    }
    EXPECT_TRUE(gate.served.back().second);
    const PrefetchWait after{9, 0, 1, 0, 0};
    waiter.Push({&after, 1});
    EXPECT_EQ(waiter.Served(), 5u);
    waiter.Stop();
}

// A waiter that never got a record ends at once; destroying a started one
// with nothing queued joins it.
TEST(PrefetchWaiter, EndsWithoutRecordsAndAtDestruction) {
    std::atomic<u32> served{0};
    {
        PrefetchWaiter idle{"test:Idle", [&](const PrefetchWait&, bool) { ++served; }};
    }
    {
        PrefetchWaiter used{"test:Used", [&](const PrefetchWait&, bool) { ++served; }};
        const PrefetchWait record{1, 0, 1, 2, 0};
        used.Push({&record, 1});
        while (used.Served() == 0) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(served.load(), 1u);
}

// Four producers push while the waiter serves and a stop comes in the
// middle of it: every record pushed before the stop is served exactly once.
TEST(PrefetchWaiter, ProducersOnSeveralThreads) {
    std::mutex mutex;
    std::vector<u64> seen;
    PrefetchWaiter waiter{"test:Many", [&](const PrefetchWait& r, bool) {
                              std::scoped_lock lock{mutex};
                              seen.push_back(r.sequence);
                          }};
    constexpr u64 kEach = 500;
    std::atomic<u64> pushed{0};
    std::vector<std::thread> producers;
    for (u64 t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            for (u64 i = 0; i < kEach; ++i) {
                const PrefetchWait record{t * kEach + i + 1, static_cast<u32>(t), i,
                                          static_cast<u8>(i % 3), 0};
                waiter.Push({&record, 1});
                pushed.fetch_add(1);
            }
        });
    }
    for (std::thread& p : producers) {
        p.join();
    }
    waiter.Stop();
    std::ranges::sort(seen);
    EXPECT_EQ(seen.size(), pushed.load());
    EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end());
}

} // namespace
} // namespace prefetch_rules_test
