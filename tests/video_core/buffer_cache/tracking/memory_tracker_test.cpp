// The memory tracker's 4 MiB regions over a page manager whose protect calls
// the test runtime records: creation on first touch, the queries at region
// borders, CPU markings that lift the write watches an upload placed, the
// deferred-watch sink, the generation snapshot, the GPU write log, random
// markings against a plain per-page model (with the upload gatherings' runs,
// watch counts and host protection), markings, uploads and first touches from
// several threads at once, and racing markings and gatherings at word and
// region borders that leave each page's watch, the coarse clean bit and the
// reported set in step with the CPU-modified set (also run under ThreadSanitizer by
// scripts/tsan.sh; TOVI_STRESS_ITERATIONS bounds each thread's operations).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/buffer_cache/tracking/range_set.h"
#include "video_core/page_manager/page_manager.h"
#include "tests/video_core/page_manager/protect_runtime.h"

namespace memory_tracker_test {

namespace {

using VideoCore::MemoryTracker;
using VideoCore::PageManager;

constexpr u64 kPage = 4096;
constexpr u64 kRegion = MemoryTracker::kRegionSize;
// 4 MiB-aligned guest addresses no test maps: protect calls are recorded only.
constexpr u64 kBase = u64{0x10} << 30;

class Tracker : public ::testing::Test {
protected:
    // What the upload walk does: the pages become clean and get a write
    // watch each.
    void Upload(u64 address, u64 size) {
        for (u64 index = address / kRegion; index <= (address + size - 1) / kRegion; ++index) {
            MemoryTracker::Region* region = tracker.RegionAt(index);
            if (region == nullptr) {
                region = tracker.CreateRegion(index);
            }
            pthread_mutex_lock(&region->lock);
            const u64 lo = std::max(address, region->base) - region->base;
            const u64 hi = std::min(address + size, region->base + kRegion) - region->base;
            for (u64 page = lo / kPage; page < (hi + kPage - 1) / kPage; ++page) {
                region->cpu_modified.Clear(page);
            }
            MemoryTracker::Mask changed;
            for (u64 w = 0; w < MemoryTracker::Mask::Words; ++w) {
                changed.words[w] = region->cpu_modified.words[w] ^ region->write_mirror.words[w];
            }
            region->write_mirror = region->cpu_modified;
            manager.UpdatePageWatchersForRegion<true, false>(region->base, changed);
            pthread_mutex_unlock(&region->lock);
        }
    }

    test::IdleRasterizer rasterizer{true};
    PageManager manager{&rasterizer};
    MemoryTracker tracker{manager};
};

TEST_F(Tracker, UntouchedRegions) {
    EXPECT_FALSE(tracker.IsRegionCpuDirtyRelaxed(kBase, 0));
    EXPECT_TRUE(tracker.IsRegionCpuDirtyRelaxed(kBase, 1));
    EXPECT_EQ(tracker.RegionAt(kBase / kRegion), nullptr);
    EXPECT_FALSE(tracker.IsRegionGpuModified(kBase, kRegion));
    EXPECT_EQ(tracker.RegionAt(kBase / kRegion), nullptr);
    tracker.MarkRegionCpuModified(kBase, kPage);
    tracker.ClearRegionGpuModified(kBase, kPage);
    EXPECT_EQ(tracker.RegionAt(kBase / kRegion), nullptr);

    EXPECT_FALSE(tracker.IsRegionCpuModified(kBase, 0));
    EXPECT_EQ(tracker.RegionAt(kBase / kRegion), nullptr);
    EXPECT_TRUE(tracker.IsRegionCpuModified(kBase, 1));
    ASSERT_NE(tracker.RegionAt(kBase / kRegion), nullptr);
    EXPECT_EQ(tracker.RegionAt(kBase / kRegion)->base, kBase);
    EXPECT_FALSE(tracker.IsRegionClean(kBase / kRegion));
    // Ranges whose last byte lies above 2^40 are dirty for the relaxed test.
    EXPECT_TRUE(tracker.IsRegionCpuDirtyRelaxed(MemoryTracker::kAddressLimit - 8, 16));
    EXPECT_TRUE(tracker.IsRegionCpuDirtyRelaxed(~u64{0} - 8, 16));
}

TEST_F(Tracker, RegionsComeFromBlocksOfThirtyTwo) {
    for (u64 i = 0; i < 33; ++i) {
        tracker.CreateRegion(i);
    }
    EXPECT_EQ(tracker.RegionsCreated(), 33u);
    EXPECT_EQ(tracker.CreateRegion(5), tracker.RegionAt(5));
    EXPECT_EQ(tracker.RegionsCreated(), 33u);
}

TEST_F(Tracker, PiecesAtRegionBorders) {
    Upload(kBase, 2 * kRegion);
    EXPECT_FALSE(tracker.IsRegionCpuModified(kBase, 2 * kRegion));
    // A piece ending exactly at the region's end still sets its pages.
    tracker.MarkRegionCpuModified(kBase + kRegion - kPage, kPage);
    EXPECT_TRUE(tracker.IsRegionCpuModified(kBase + kRegion - 1, 1));
    EXPECT_FALSE(tracker.IsRegionCpuModified(kBase + kRegion, kRegion));
    EXPECT_FALSE(tracker.IsRegionCpuModified(kBase, kRegion - kPage));
    EXPECT_TRUE(tracker.IsRegionCpuModified(kBase + kRegion - 16, 32));
    EXPECT_TRUE(tracker.IsRegionCpuDirtyRelaxed(kBase + kRegion - 16, 32));
    // A range ending on the border touches only the region before it.
    Upload(kBase, 2 * kRegion);
    tracker.MarkRegionCpuModified(kBase + 0x100, kRegion - 0x100);
    EXPECT_FALSE(tracker.IsRegionCpuModified(kBase + kRegion, kRegion));
    EXPECT_TRUE(tracker.IsRegionCpuModified(kBase, kPage));
    // One byte touches one page.
    Upload(kBase, 2 * kRegion);
    tracker.MarkRegionCpuModified(kBase + kRegion + 5 * kPage + 7, 1);
    EXPECT_TRUE(tracker.IsRegionCpuModified(kBase + kRegion + 5 * kPage, kPage));
    EXPECT_FALSE(tracker.IsRegionCpuModified(kBase + kRegion + 4 * kPage, kPage));
    EXPECT_FALSE(tracker.IsRegionCpuModified(kBase + kRegion + 6 * kPage, kPage));
}

TEST_F(Tracker, CpuMarksLiftTheWatchesOfAnUpload) {
    Upload(kBase, 4 * kPage);
    EXPECT_EQ(manager.PageState(kBase + kPage) & PageManager::WatchCountMask, 1);
    const u64 epoch = VideoCore::g_dirty_epoch.load();
    tracker.MarkRegionCpuModified(kBase + kPage, 1);
    EXPECT_EQ(VideoCore::g_dirty_epoch.load(), epoch + 1);
    EXPECT_EQ(manager.PageState(kBase + kPage) & PageManager::WatchCountMask, 0);
    EXPECT_EQ(manager.PageState(kBase + 2 * kPage) & PageManager::WatchCountMask, 1);
    // The same page again changes nothing.
    tracker.MarkRegionCpuModified(kBase + kPage, kPage);
    EXPECT_EQ(manager.PageState(kBase + kPage) & PageManager::WatchCountMask, 0);

    // With a sink installed the change is collected instead.
    std::vector<VideoCore::DeferredWatch> sink;
    VideoCore::g_deferred_watch = &sink;
    tracker.MarkRegionCpuModified(kBase + 3 * kPage, kPage);
    VideoCore::g_deferred_watch = nullptr;
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0].base, kBase);
    EXPECT_FALSE(sink[0].track);
    EXPECT_FALSE(sink[0].is_read);
    EXPECT_TRUE(sink[0].mask.Test(3));
    EXPECT_EQ(sink[0].mask.LastRangeEnd(), 4u);
    EXPECT_EQ(manager.PageState(kBase + 3 * kPage) & PageManager::WatchCountMask, 1);
}

TEST_F(Tracker, GpuModifiedPagesAndGenerations) {
    MemoryTracker::Region* region = tracker.CreateRegion(kBase / kRegion + 1);
    region->gpu_modified.Set(3);
    region->generation = 7;
    EXPECT_TRUE(tracker.IsRegionGpuModified(kBase + kRegion + 3 * kPage + 10, 1));
    EXPECT_FALSE(tracker.IsRegionGpuModified(kBase + kRegion + 4 * kPage, kPage));
    std::vector<u64> generations;
    tracker.CollectRegionGenerations(kBase, 3 * kRegion, generations);
    EXPECT_EQ(generations, (std::vector<u64>{0, 7, 0}));
    // Readback mode 1: clearing sends no watch update.
    std::vector<VideoCore::DeferredWatch> sink;
    VideoCore::g_deferred_watch = &sink;
    tracker.ClearRegionGpuModified(kBase + kRegion, kRegion);
    VideoCore::g_deferred_watch = nullptr;
    EXPECT_TRUE(sink.empty());
    EXPECT_FALSE(tracker.IsRegionGpuModifiedLocked(kBase + kRegion, kRegion));
}

// The GPU write log (kept only when its mode is not 0): the tracker's GPU
// markings append their page-rounded ranges, and a job's window asks whether
// a write since its snapshot touched it, even when its region moved on.
TEST_F(Tracker, GpuWriteLogTellsWhetherAWindowWasWritten) {
    using VideoCore::GpuWriteLog;
    GpuWriteLog::Reset();
    GpuWriteLog::mode = 0;
    tracker.CreateRegion(kBase / kRegion);
    tracker.MarkRegionAsGpuModified(kBase, kPage);
    EXPECT_EQ(GpuWriteLog::Head(), 0U) << "mode 0 keeps no log";

    GpuWriteLog::mode = 1;
    const u64 since = GpuWriteLog::Head();
    // Same region as the window, other pages; then a sub-page write inside it.
    tracker.MarkRegionAsGpuModified(kBase + 8 * kPage + 1, 10);
    tracker.BumpRegionGenerations(kBase + 20 * kPage, 1);
    GpuWriteLog::Entry hit{};
    u64 sequence = 0;
    const u64 window = kBase + 16 * kPage;
    EXPECT_EQ(GpuWriteLog::Since(since, window, window + 4 * kPage, hit, sequence),
              GpuWriteLog::Seen::Clean);
    EXPECT_EQ(GpuWriteLog::Since(since, kBase + 8 * kPage, kBase + 9 * kPage, hit, sequence),
              GpuWriteLog::Seen::Touched);
    EXPECT_EQ(hit.start, kBase + 8 * kPage);
    EXPECT_EQ(hit.end, kBase + 9 * kPage) << "page-rounded";
    EXPECT_EQ(sequence, since);
    tracker.MarkRegionAsGpuModified(window + 3 * kPage + 100, 1);
    EXPECT_EQ(GpuWriteLog::Since(since, window, window + 4 * kPage, hit, sequence),
              GpuWriteLog::Seen::Touched);
    EXPECT_EQ(sequence, since + 2);
    // More writes than the log holds since the snapshot: it cannot tell.
    for (u64 i = 0; i < GpuWriteLog::kEntries; ++i) {
        GpuWriteLog::Append(kBase + kRegion, kBase + kRegion + kPage);
    }
    EXPECT_EQ(GpuWriteLog::Since(since, window, window + kPage, hit, sequence),
              GpuWriteLog::Seen::Overrun);
    EXPECT_EQ(GpuWriteLog::Since(GpuWriteLog::Head() - 1, window, window + kPage, hit, sequence),
              GpuWriteLog::Seen::Clean);
    GpuWriteLog::mode = 0;
    GpuWriteLog::Reset();
}

TEST_F(Tracker, EpochMarksClearOnlyInTheirEpoch) {
    MemoryTracker::Region* region = tracker.CreateRegion(kBase / kRegion);
    region->epoch_deferred.Set(1);
    region->mark_epoch = 4;
    tracker.ClearEpochMarks(kBase, kRegion, 3);
    EXPECT_TRUE(region->epoch_deferred.Test(1));
    tracker.ClearEpochMarks(kBase, kRegion, 4);
    EXPECT_FALSE(region->epoch_deferred.Test(1));
}

// Random markings and uploads over three regions against a page model.
TEST_F(Tracker, RandomMarksAgainstAPageModel) {
    constexpr u64 kPages = 3 * MemoryTracker::kRegionPages;
    std::vector<bool> model(kPages, true);
    std::mt19937_64 random{40};
    u64 differences = 0;
    for (int i = 0; i < 200000; ++i) {
        const u64 address = random() % (kPages * kPage);
        const u64 size = 1 + random() % (random() % 8 == 0 ? 2 * kRegion : 6 * kPage);
        const u64 end = std::min(address + size, kPages * kPage);
        const u64 first = address / kPage;
        const u64 last = (end + kPage - 1) / kPage;
        switch (random() % 3) {
        case 0:
            tracker.MarkRegionCpuModified(kBase + address, end - address);
            for (u64 p = first; p < last; ++p) {
                model[p] = true;
            }
            break;
        case 1:
            Upload(kBase + address, end - address);
            for (u64 p = first; p < last; ++p) {
                model[p] = false;
            }
            break;
        default: {
            bool expected = false;
            for (u64 p = first; p < last; ++p) {
                expected = expected || model[p];
            }
            differences += tracker.IsRegionCpuModified(kBase + address, end - address) != expected;
            differences +=
                tracker.IsRegionCpuDirtyRelaxed(kBase + address, end - address) != expected;
        }
        }
    }
    EXPECT_EQ(differences, 0u);
}

// Random markings and real upload gatherings over three regions against a
// page model: each gathering hands out exactly the model's dirty pages of
// its range, as maximal runs split at region borders and in address order;
// every page's watch count and the host protection that the recorded protect
// calls leave follow the model. Ranges start and end anywhere, cross word
// and region borders and hold several runs; some gatherings go through the
// deferred-watch sink, whose masks are applied afterwards.
TEST_F(Tracker, GatheringsHandOutTheModelsDirtyRunsAndWatchTheRest) {
    constexpr u64 kPages = 3 * MemoryTracker::kRegionPages;
    std::vector<bool> dirty(kPages, true);
    std::vector<bool> writable(kPages, true); // the host protection applied
    std::mt19937_64 random{72};
    test::RecordProtects(true);
    const auto replay = [&] {
        for (const test::ProtectCall& call : test::TakeProtects()) {
            for (u64 page = (call.address - kBase) / kPage;
                 page < (call.address - kBase + call.length) / kPage; ++page) {
                ASSERT_LT(page, kPages);
                writable[page] = call.write;
            }
        }
    };
    struct Run {
        u64 address;
        u64 size;
        bool operator==(const Run&) const = default;
    };
    u64 failures = 0;
    for (int i = 0; i < 20000 && failures == 0; ++i) {
        // Ranges near word and region borders half the time.
        const u64 near = (random() % 48) * 64 + random() % 3 - 1;
        const u64 first = std::min<u64>(random() % 2 == 0 ? near : random() % kPages, kPages - 1);
        const u64 pages = 1 + random() % (random() % 8 == 0 ? 1100 : 140);
        const u64 last = std::min(first + pages, kPages);
        // Byte ranges that start and end inside their first and last pages.
        const u64 address = kBase + first * kPage + random() % kPage;
        const u64 last_page = kBase + (last - 1) * kPage;
        const u64 end_from = std::max(address, last_page) + 1;
        const u64 end = end_from + random() % (last_page + kPage + 1 - end_from);
        if (random() % 2 == 0) {
            tracker.MarkRegionCpuModified(address, end - address);
            for (u64 p = first; p < last; ++p) {
                dirty[p] = true;
            }
        } else {
            std::vector<Run> expected;
            for (u64 p = first; p < last; ++p) {
                if (!dirty[p]) {
                    continue;
                }
                const bool joins =
                    !expected.empty() && p % MemoryTracker::kRegionPages != 0 &&
                    expected.back().address + expected.back().size == kBase + p * kPage;
                if (joins) {
                    expected.back().size += kPage;
                } else {
                    expected.push_back({kBase + p * kPage, kPage});
                }
                dirty[p] = false;
            }
            std::vector<Run> runs;
            MemoryTracker::UploadContext context;
            context.user = &runs;
            context.sink = [](void* user, u64 at, u64 size) {
                static_cast<std::vector<Run>*>(user)->push_back({at, size});
            };
            context.clean_skip = random() % 2 == 0;
            std::vector<VideoCore::DeferredWatch> sink;
            const bool deferred = random() % 4 == 0;
            VideoCore::g_deferred_watch = deferred ? &sink : nullptr;
            tracker.GatherUploads(address, end - address, context);
            VideoCore::g_deferred_watch = nullptr;
            for (const VideoCore::DeferredWatch& watch : sink) {
                EXPECT_TRUE(watch.track);
                EXPECT_FALSE(watch.is_read);
                manager.UpdatePageWatchersForRegion<true, false>(watch.base, watch.mask);
            }
            EXPECT_EQ(sink.empty(), !deferred || expected.empty());
            failures += runs != expected;
            EXPECT_EQ(context.copies, expected.size());
        }
        replay();
        for (u64 p = first > 70 ? first - 70 : 0; p < std::min(last + 70, kPages); ++p) {
            const u8 watches = manager.PageState(kBase + p * kPage) & PageManager::WatchCountMask;
            failures += watches != (dirty[p] ? 0 : 1);
            failures += writable[p] != dirty[p];
        }
    }
    test::RecordProtects(false);
    EXPECT_EQ(failures, 0u);
    u64 watched = 0;
    for (u64 p = 0; p < kPages; ++p) {
        watched += (manager.PageState(kBase + p * kPage) & PageManager::WatchCountMask) != 0;
        EXPECT_EQ(writable[p], dirty[p]) << "page " << p;
        EXPECT_EQ(tracker.IsRegionCpuModified(kBase + p * kPage, kPage), dirty[p]) << "page " << p;
    }
    EXPECT_GT(watched, 0u);
}

u64 StressIterations() {
    const char* text = std::getenv("TOVI_STRESS_ITERATIONS");
    const u64 value = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return value != 0 ? value : 4000;
}

// The command-processor thread gathers uploads and marks pages GPU-modified
// over two regions while three guest threads mark pages CPU-modified (their
// write faults), ask the locked question, and touch fresh
// regions first at the same time. Afterwards every region exists once and a
// marking of everything comes out of one gathering whole.
// Counts this thread in and waits until `threads` threads are (so that the
// racing loops start at once).
void StartTogether(std::atomic<int>& ready, int threads) {
    ready.fetch_add(1);
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
}

TEST_F(Tracker, MarkingsAndUploadsFromSeveralThreads) {
    constexpr u64 kSpan = 2 * kRegion;
    constexpr u64 kFresh = 16; // regions first touched by the guest threads
    const u64 iterations = StressIterations();
    std::atomic<int> ready{0};
    const auto start = [&ready] { StartTogether(ready, 4); };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        start();
        std::mt19937_64 random{1};
        for (u64 i = 0; i < iterations; ++i) {
            const u64 address = kBase + random() % kSpan;
            const u64 size = 1 + random() % (8 * kPage);
            MemoryTracker::UploadContext context;
            context.clean_skip = (i & 1) != 0;
            context.sink = [](void*, u64, u64) {};
            tracker.GatherUploads(address, size, context);
            if (i % 3 == 0) {
                tracker.MarkRegionAsGpuModified(address, size);
            }
            if (tracker.IsRegionGpuModified(address, size) && i % 5 == 0) {
                tracker.ClearRegionGpuModified(address, size);
            }
        }
    });
    for (u64 t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            start();
            std::mt19937_64 random{100 + t};
            for (u64 i = 0; i < iterations; ++i) {
                const u64 address = kBase + random() % kSpan;
                tracker.MarkRegionCpuModified(address, 8);
                static_cast<void>(tracker.IsRegionCpuModified(address, kPage));
                const u64 fresh = kBase + kSpan + (i % kFresh) * kRegion;
                static_cast<void>(tracker.IsRegionCpuModified(fresh + t * kPage, kPage));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(tracker.RegionsCreated(), kSpan / kRegion + kFresh);
    tracker.ClearRegionGpuModified(kBase, kSpan);
    EXPECT_FALSE(tracker.IsRegionGpuModified(kBase, kSpan));
    tracker.MarkRegionCpuModified(kBase, kSpan);
    u64 gathered = 0;
    MemoryTracker::UploadContext context;
    context.user = &gathered;
    context.sink = [](void* user, u64, u64 size) { *static_cast<u64*>(user) += size; };
    tracker.GatherUploads(kBase, kSpan, context);
    EXPECT_EQ(gathered, kSpan);
    EXPECT_FALSE(tracker.IsRegionCpuModified(kBase, kSpan));
    EXPECT_FALSE(tracker.IsRegionCpuDirtyRelaxed(kBase, kSpan));
}

// Guest threads mark byte ranges that start and end anywhere (across mask
// words and region borders) while the command-processor thread gathers
// other such ranges of the same regions. Afterwards each region's reported
// set equals its CPU-modified set, its coarse clean bit and dirty flag say
// whether it holds a modified page, every page carries a write watch exactly
// when it is not modified, and one gathering of everything hands out exactly
// the modified pages.
TEST_F(Tracker, RacingMarkingsAndGatheringsLeaveEachPageWatchedByItsOwnState) {
    constexpr u64 kRegions = 3;
    constexpr u64 kPages = kRegions * MemoryTracker::kRegionPages;
    const u64 iterations = StressIterations();
    // A byte range of up to `most` pages, near a word or region border half
    // the time.
    const auto range = [](std::mt19937_64& random, u64 most) {
        const u64 near = (random() % (kPages / 64)) * 64 + random() % 3;
        const u64 first =
            std::min<u64>(random() % 2 == 0 ? near - 1 : random() % kPages, kPages - 1);
        const u64 pages = 1 + random() % most;
        const u64 address = kBase + first * kPage + random() % kPage;
        const u64 end = std::min(kBase + (first + pages) * kPage, kBase + kPages * kPage);
        return std::pair<u64, u64>{address, std::max<u64>(end - address, 1)};
    };
    std::atomic<int> ready{0};
    std::atomic<bool> gathered_all{false};
    const auto start = [&ready] { StartTogether(ready, 4); };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        start();
        std::mt19937_64 random{7};
        for (u64 i = 0; i < iterations; ++i) {
            const auto [address, size] = range(random, random() % 8 == 0 ? 1100 : 140);
            MemoryTracker::UploadContext context;
            context.clean_skip = random() % 2 == 0;
            context.sink = [](void*, u64, u64) {};
            tracker.GatherUploads(address, size, context);
        }
        gathered_all = true;
    });
    for (u64 t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            start();
            std::mt19937_64 random{200 + t};
            // Markings go on while the gatherings run and a while after.
            u64 after = iterations / 8;
            for (u64 i = 0; i < iterations || !gathered_all.load() || after-- != 0; ++i) {
                const auto [address, size] = range(random, random() % 4 == 0 ? 80 : 3);
                tracker.MarkRegionCpuModified(address, size);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    u64 dirty_pages = 0;
    u64 failures = 0;
    for (u64 r = 0; r < kRegions; ++r) {
        const u64 index = kBase / kRegion + r;
        MemoryTracker::Region* region = tracker.RegionAt(index);
        ASSERT_NE(region, nullptr);
        for (u64 w = 0; w < MemoryTracker::Mask::Words; ++w) {
            EXPECT_EQ(region->write_mirror.words[w], region->cpu_modified.words[w])
                << "region " << r << " word " << w;
        }
        const bool none = region->cpu_modified.None();
        EXPECT_EQ(tracker.IsRegionClean(index), none) << "region " << r;
        EXPECT_EQ(region->dirty == 0, none) << "region " << r;
        for (u64 p = 0; p < MemoryTracker::kRegionPages; ++p) {
            const bool dirty = region->cpu_modified.Test(p);
            dirty_pages += dirty;
            const u8 watches =
                manager.PageState(region->base + p * kPage) & PageManager::WatchCountMask;
            failures += watches != (dirty ? 0 : 1);
        }
    }
    EXPECT_EQ(failures, 0u);
    u64 gathered = 0;
    MemoryTracker::UploadContext context;
    context.user = &gathered;
    context.sink = [](void* user, u64, u64 size) { *static_cast<u64*>(user) += size; };
    tracker.GatherUploads(kBase, kPages * kPage, context);
    EXPECT_EQ(gathered, dirty_pages * kPage);
    for (u64 p = 0; p < kPages; ++p) {
        failures += (manager.PageState(kBase + p * kPage) & PageManager::WatchCountMask) != 1;
    }
    EXPECT_EQ(failures, 0u);
}

TEST(AddGpuModified, AddsToTheSet) {
    VideoCore::GpuRangeSet set{2};
    VideoCore::AddGpuModified(set, 0x10000, 0x1000);
    VideoCore::AddGpuModified(set, 0x11000, 0x1000);
    EXPECT_TRUE(set.Contains(0x10000, 0x2000));
    EXPECT_EQ(set.FlatPieces(), 1u);
    EXPECT_EQ(set.Mismatches(), 0u);
}

} // namespace
} // namespace memory_tracker_test
