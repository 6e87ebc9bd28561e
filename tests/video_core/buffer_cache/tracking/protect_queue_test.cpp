// The protect queue and its protector thread in steal modes 0, 1 and 2, with
// and without the spin budget: a fence sees every batch pushed before it
// applied (batches are published in claim order), and the page states equal
// those of applying the same batches serially. Run under ThreadSanitizer by
// scripts/tsan.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/video_core/page_manager/protect_runtime.h"
#include "video_core/buffer_cache/tracking/protect_queue.h"

namespace protect_queue_test {

namespace {

using VideoCore::DeferredWatch;
using VideoCore::PageManager;
using VideoCore::ProtectQueue;

constexpr u64 Page = PageManager::PageSize;
constexpr u64 Region = PageManager::RegionSize;
// Guest regions that nothing maps: protect calls go to the recording
// stand-in only.
constexpr u64 Base = u64{0x20} << 30;
constexpr u64 Regions = 2;

struct Mode {
    const char* name;
    const char* steal;
    const char* spin_us;
    const char* wake_stats;
};

class ScopedEnv {
public:
    ScopedEnv(const Mode& mode) {
        setenv("ORVANE_PROTECT_STEAL", mode.steal, 1);
        setenv("ORVANE_PROTECT_SPIN_US", mode.spin_us, 1);
        setenv("ORVANE_PROTECT_WAKE_STATS", mode.wake_stats, 1);
    }
    ~ScopedEnv() {
        unsetenv("ORVANE_PROTECT_STEAL");
        unsetenv("ORVANE_PROTECT_SPIN_US");
        unsetenv("ORVANE_PROTECT_WAKE_STATS");
    }
};

// Pusher `owner` of `owners` changes only the pages i with i % owners ==
// owner, so that fences can check their own pages while others push.
class Pusher {
public:
    Pusher(const PageManager& manager, u64 owner, u64 owners)
        : manager{manager}, owner{owner}, owners{owners}, random{owner * 104729 + 7},
          watches(Regions * PageManager::RegionPages, 0), reads(watches.size(), false) {}

    // A batch of 1 to 4 random region updates; the model follows it.
    std::vector<DeferredWatch> Batch() {
        std::vector<DeferredWatch> batch;
        const int count = 1 + static_cast<int>(random() % 4);
        for (int n = 0; n < count; ++n) {
            const u64 region = random() % Regions;
            const bool is_read = (random() % 3) == 0;
            const bool track = (random() % 2) == 0;
            DeferredWatch watch{&manager, Base + region * Region, {}, track, is_read};
            for (u64 i = owner; i < PageManager::RegionPages; i += owners) {
                const u64 page = region * PageManager::RegionPages + i;
                if ((random() % 5) != 0) {
                    continue;
                }
                if (is_read ? reads[page] == track
                            : (track ? watches[page] == 100 : watches[page] == 0)) {
                    continue;
                }
                watch.mask.Set(i);
                if (is_read) {
                    reads[page] = track;
                } else {
                    watches[page] += track ? 1 : -1;
                }
            }
            if (!watch.mask.None()) {
                batch.push_back(watch);
            }
        }
        return batch;
    }

    // The model's state of every page of this pusher.
    void ExpectApplied(const PageManager& checked) const {
        int wrong = 0;
        for (u64 region = 0; region < Regions; ++region) {
            for (u64 i = owner; i < PageManager::RegionPages; i += owners) {
                const u64 page = region * PageManager::RegionPages + i;
                const u8 expected = static_cast<u8>(watches[page] | (reads[page] ? 0x80 : 0));
                const u8 state = checked.PageState(Base + page * Page);
                if (state != expected && ++wrong <= 4) {
                    ADD_FAILURE() << "page " << page << " state " << int(state) << " expected "
                                  << int(expected);
                }
            }
        }
    }

private:
    const PageManager& manager;
    u64 owner;
    u64 owners;
    std::mt19937_64 random;
    std::vector<int> watches;
    std::vector<bool> reads;
};

class ProtectQueueModes : public ::testing::TestWithParam<Mode> {};

// One pusher (the command processor) fences after every few pushes; the
// batches also go to a second page manager directly, in order.
TEST_P(ProtectQueueModes, FenceSeesEveryEarlierBatchAndMatchesSerialApplication) {
    const ScopedEnv env{GetParam()};
    PageManager queued{nullptr};
    PageManager serial{nullptr};
    ProtectQueue queue;
    Pusher pusher{queued, 0, 1};
    const int batches = std::getenv("TOVI_STRESS_ITERATIONS") != nullptr ? 3000 : 800;
    std::mt19937 random{5};
    for (int i = 0; i < batches; ++i) {
        std::vector<DeferredWatch> batch = pusher.Batch();
        std::vector<DeferredWatch> copy = batch;
        for (DeferredWatch& watch : copy) {
            watch.page_manager = &serial;
        }
        queue.Push(batch);
        EXPECT_TRUE(batch.empty());
        ProtectQueue::ApplyBatch(copy);
        if (random() % 4 == 0) {
            if (queue.WakeStats()) {
                queue.FenceWithStats();
            } else {
                queue.Fence();
            }
            ASSERT_GE(queue.Applied(), queue.Pushed());
            pusher.ExpectApplied(queued);
        }
    }
    queue.Fence();
    EXPECT_EQ(queue.Applied(), queue.Pushed());
    pusher.ExpectApplied(queued);
    for (u64 page = 0; page < Regions * PageManager::RegionPages; ++page) {
        ASSERT_EQ(queued.PageState(Base + page * Page), serial.PageState(Base + page * Page))
            << "page " << page;
    }
}

// Several threads push into their own pages and fence; each fence must see
// the thread's own earlier batches, whoever claimed and applied them.
TEST_P(ProtectQueueModes, ConcurrentPushersAndFences) {
    const ScopedEnv env{GetParam()};
    PageManager manager{nullptr};
    ProtectQueue queue;
    constexpr u64 Threads = 3;
    const int batches = std::getenv("TOVI_STRESS_ITERATIONS") != nullptr ? 1500 : 400;
    std::vector<std::thread> threads;
    for (u64 t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            Pusher pusher{manager, t, Threads};
            for (int i = 0; i < batches; ++i) {
                std::vector<DeferredWatch> batch = pusher.Batch();
                queue.Push(batch);
                if (i % 3 == 0) {
                    queue.Fence();
                    pusher.ExpectApplied(manager);
                }
            }
            queue.Fence();
            pusher.ExpectApplied(manager);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(queue.Applied(), queue.Pushed());
}

INSTANTIATE_TEST_SUITE_P(
    StealModes, ProtectQueueModes,
    ::testing::Values(Mode{"Steal0", "0", "0", "0"}, Mode{"Steal1", "1", "0", "0"},
                      Mode{"Steal2", "2", "0", "0"}, Mode{"Steal0Spin", "0", "50", "1"},
                      Mode{"Steal1Spin", "1", "50", "0"}, Mode{"Steal2Spin", "2", "50", "1"},
                      Mode{"Steal2Stats", "2", "0", "1"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(ProtectQueue, FenceWithNothingPushedCountsACallButNoWait) {
    const ScopedEnv env{Mode{"", "2", "0", "1"}};
    ProtectQueue queue;
    queue.FenceWithStats();
    const ProtectQueue::Stats stats = queue.StatsSnapshot();
    EXPECT_EQ(stats.fence_calls, 1u);
    EXPECT_EQ(stats.fence_waits, 0u);
}

TEST(ProtectQueue, EmptyPushAddsNoSequence) {
    ProtectQueue queue;
    std::vector<DeferredWatch> none;
    queue.Push(none);
    EXPECT_EQ(queue.Pushed(), 0u);
    queue.Fence(); // returns at once
    EXPECT_FALSE(queue.StealApply());
}

TEST(ProtectQueue, StatisticsCountBatchesAndItems) {
    const ScopedEnv env{Mode{"", "0", "0", "1"}};
    PageManager manager{nullptr};
    ProtectQueue queue;
    for (int i = 0; i < 10; ++i) {
        std::vector<DeferredWatch> batch;
        PageManager::RegionMask mask;
        mask.Set(static_cast<std::size_t>(i));
        batch.push_back({&manager, Base, mask, true, false});
        batch.push_back({&manager, Base + Region, mask, true, true});
        queue.Push(batch);
        queue.FenceWithStats();
    }
    const ProtectQueue::Stats stats = queue.StatsSnapshot();
    EXPECT_EQ(stats.push_calls, 10u);
    EXPECT_EQ(stats.push_notifies, 10u); // steal mode 0 always notifies
    EXPECT_EQ(stats.fence_calls, 10u);
    EXPECT_EQ(stats.items, 20u);
    EXPECT_EQ(stats.batches + stats.steals, 10u);
    EXPECT_EQ(manager.PageState(Base + 9 * Page), 1);
    EXPECT_EQ(manager.PageState(Base + Region + 9 * Page), 0x80);
}

TEST(ProtectQueue, StoppingWhileTheProtectorWaits) {
    for (const char* steal : {"0", "1", "2"}) {
        const ScopedEnv env{Mode{"", steal, "0", "0"}};
        PageManager manager{nullptr};
        {
            ProtectQueue queue;
            std::vector<DeferredWatch> batch;
            PageManager::RegionMask mask;
            mask.Set(3);
            batch.push_back({&manager, Base, mask, true, false});
            queue.Push(batch);
            queue.Fence();
        } // joins the protector
        EXPECT_EQ(manager.PageState(Base + 3 * Page), 1);
    }
}

// One write-watch addition on page `page` of the test region.
std::vector<DeferredWatch> OneWatch(const PageManager& manager, std::size_t page) {
    PageManager::RegionMask mask;
    mask.Set(page);
    return {DeferredWatch{&manager, Base, mask, true, false}};
}

// A page manager destroyed with its updates still queued applies them
// first: none is left naming it once it is gone.
TEST(ProtectQueue, DestroyedPageManagerFencesItsQueuedUpdates) {
    for (const char* steal : {"0", "1", "2"}) {
        const ScopedEnv env{Mode{"", steal, "0", "0"}};
        ProtectQueue queue;
        for (int round = 0; round < 20; ++round) {
            test::RecordProtects(true);
            {
                PageManager manager{nullptr};
                std::vector<DeferredWatch> batch = OneWatch(manager, 7);
                queue.Push(batch);
            }
            EXPECT_EQ(queue.Applied(), queue.Pushed()) << "steal " << steal;
            // The queued watch is applied before the manager goes; the
            // manager then opens the page it leaves protected.
            EXPECT_EQ(test::TakeProtects(),
                      (std::vector<test::ProtectCall>{{Base + 7 * Page, Page, true, false},
                                                      {Base + 7 * Page, Page, true, true}}))
                << "steal " << steal;
        }
        test::RecordProtects(false);
    }
}

// A fence that applies a batch itself while its thread collects deferred
// protect calls still makes them: when the fence returns the protection is
// in force, and the thread's sink is kept.
TEST(ProtectQueue, StealingFenceAppliesProtectionDespiteTheSink) {
    const ScopedEnv env{Mode{"", "2", "0", "0"}};
    PageManager manager{nullptr};
    ProtectQueue queue;
    std::vector<PageManager::ProtectRange> sink;
    PageManager::SetDeferredProtectSink(&sink);
    bool stolen = false;
    for (u64 page = 0; page < 100 && !stolen; ++page) {
        test::RecordProtects(true);
        std::vector<DeferredWatch> batch = OneWatch(manager, page);
        queue.Push(batch);
        stolen = queue.StealApply();
        queue.Fence();
        EXPECT_EQ(test::TakeProtects(),
                  (std::vector<test::ProtectCall>{{Base + page * Page, Page, true, false}}));
    }
    EXPECT_TRUE(stolen) << "the protector took every batch first";
    EXPECT_EQ(PageManager::SetDeferredProtectSink(nullptr), &sink);
    EXPECT_TRUE(sink.empty());
    test::RecordProtects(false);
}

// Batches the protector has not taken when the queue is destroyed are
// applied by the destruction: nothing pushed is lost, and no fence is left
// waiting for a protector that is gone.
TEST(ProtectQueue, DestructionAppliesWhatTheProtectorLeft) {
    for (const char* steal : {"0", "1", "2"}) {
        const ScopedEnv env{Mode{"", steal, "0", "0"}};
        for (int round = 0; round < 30; ++round) {
            PageManager manager{nullptr};
            {
                ProtectQueue queue;
                for (std::size_t page = 0; page < 4; ++page) {
                    std::vector<DeferredWatch> batch = OneWatch(manager, page);
                    queue.Push(batch);
                }
            }
            for (u64 page = 0; page < 4; ++page) {
                ASSERT_EQ(manager.PageState(Base + page * Page), 1)
                    << "steal " << steal << " round " << round << " page " << page;
            }
        }
    }
}

} // namespace
} // namespace protect_queue_test
