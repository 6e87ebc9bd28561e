// The back-clean tracker and the dirty log: drains, resets, the summary
// bits, run collection at block borders, the raced scan, and CPU markings
// from several threads racing the upload query's drain, take and marking
// (also run under ThreadSanitizer by scripts/tsan.sh; TOVI_STRESS_ITERATIONS
// bounds each writer's markings).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/startup_switches.h"
#include "video_core/buffer_cache/tracking/back_clean.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/page_manager/page_manager.h"
#include "tests/video_core/page_manager/protect_runtime.h"

namespace back_clean_test {

namespace {

using VideoCore::BackCleanTracker;
using VideoCore::MemoryTracker;
using VideoCore::PageManager;
using VideoCore::PageRun;
using VideoCore::PageRunList;

// Checks a per-page record of what is clean, which learns of CPU writes through a log shared by
// the whole process. Marking memory CPU-modified appends page ranges to the log; Drain moves the
// tracker's cursor to the log's tail and takes those pages out of the clean set, while MarkClean
// puts pages in. IsClean and CollectRuns answer from what has been drained, so a query has to
// drain first. A tracker too far behind the tail forgets everything and raises its generation.
// Because the log outlives each test, positions and counts are compared with values read
// beforehand.
constexpr u64 kPage = 4096;
constexpr u64 kBlockPages = BackCleanTracker::kBlockPages;
// Block size in bytes: 1024 pages of 4096 bytes make 4 MiB, so kBase starts a block.
constexpr u64 kBlock = kBlockPages * kPage;
// 4 MiB-aligned guest addresses no test maps: protect calls are recorded only.
constexpr u64 kBase = u64{0x20} << 30;
// 2^35 / 4096 = 8388608, a multiple of 1024, so page offsets below 1024 stay in the first block.
constexpr u64 kBasePage = kBase / kPage;

// Copies the runs out of the list into a vector, which a test can compare with an expected one in
// a single check.
std::vector<PageRun> Collect(const BackCleanTracker& tracker, u64 address, u64 size) {
    PageRunList list;
    tracker.CollectRuns(address, size, list);
    return {list.Runs().begin(), list.Runs().end()};
}

// The upload query's part on the two trackers: drain, collect, take the
// CPU-modified pages of every run, mark the runs clean.
u64 BackCleanUpload(MemoryTracker& tracker, u64 address, u64 size) {
    BackCleanTracker& back = tracker.BackClean();
    // Without this, pages written since the last drain would still count as clean, and the
    // collection below would leave them out.
    back.Drain();
    PageRunList runs;
    back.CollectRuns(address, size, runs);
    u64 copies = 0;
    MemoryTracker::UploadContext context;
    // The sink ignores the address and size it is given and counts its calls, so the result is a
    // number of ranges, not of pages or bytes.
    context.sink = [](void* user, u64, u64) { ++*static_cast<u64*>(user); };
    context.user = &copies;
    for (const PageRun& run : runs.Runs()) {
        tracker.ForEachUploadRange(run.first * kPage, run.count * kPage, context);
    }
    // No drain may come between taking the pages and this step. A write that lands in between has
    // its record past the cursor, so the next Drain makes the page not clean again; had the record
    // been drained already, marking the page clean here would hide the write.
    for (const PageRun& run : runs.Runs()) {
        back.MarkClean(run.first, run.count);
    }
    return copies;
}

// Gives each test its own tracker with the back-clean mode switched on. The members depend on one
// another in the order they are declared: the manager uses the rasterizer, the tracker uses the
// manager, and back refers into the tracker.
class BackClean : public ::testing::Test {
protected:
    BackClean() {
        // The constructor body runs after the members are built, so the mode is set once the
        // tracker exists and before the test starts.
        saved_mode = std::exchange(VideoCore::g_back_clean, 1);
    }
    ~BackClean() override {
        // The mode is a global, so the old value is put back for the tests that follow.
        VideoCore::g_back_clean = saved_mode;
    }

    int saved_mode = 0;
    test::IdleRasterizer rasterizer{true};
    PageManager manager{&rasterizer};
    MemoryTracker tracker{manager};
    BackCleanTracker& back = tracker.BackClean();
};

TEST_F(BackClean, StartsEmptyAtTheLogsTail) {
    EXPECT_EQ(back.Cursor(), VideoCore::DirtyLogTail());
    EXPECT_EQ(back.Generation(), 0u);
    // An empty range is clean wherever it lies, aligned or not, even with no page marked.
    EXPECT_TRUE(back.IsClean(kBase, 0));
    EXPECT_TRUE(back.IsClean(kBase + 5, 0));
    EXPECT_FALSE(back.IsClean(kBase, 1));
    // Partly covered pages count whole: bytes 4097 to 12288 from kBase touch pages 1, 2 and 3.
    EXPECT_EQ(Collect(back, kBase + kPage + 1, 2 * kPage),
              (std::vector<PageRun>{{kBasePage + 1, 3}}));
}

TEST_F(BackClean, DrainWithNothingNewChangesNothing) {
    back.MarkClean(kBasePage, 8);
    const BackCleanTracker::Stats before = back.stats;
    const u64 cursor = back.Cursor();
    back.Drain();
    EXPECT_EQ(back.Cursor(), cursor);
    EXPECT_EQ(back.stats.drained, before.drained);
    EXPECT_EQ(back.stats.resets, before.resets);
    EXPECT_TRUE(back.IsClean(kBase, 8 * kPage));
}

TEST_F(BackClean, CpuMarkingsMakePagesNotClean) {
    // CreateRegion takes a region's index, not its address.
    tracker.CreateRegion(kBase / MemoryTracker::kRegionSize);
    back.MarkClean(kBasePage, 16);
    // Ten bytes inside page 3 make that whole page not clean.
    tracker.MarkRegionCpuModified(kBase + 3 * kPage + 100, 10);
    EXPECT_TRUE(back.IsClean(kBase + 3 * kPage, kPage)); // not drained yet
    back.Drain();
    EXPECT_EQ(back.stats.drained, 1u);
    EXPECT_FALSE(back.IsClean(kBase + 3 * kPage, kPage));
    EXPECT_TRUE(back.IsClean(kBase, 3 * kPage));
    EXPECT_TRUE(back.IsClean(kBase + 4 * kPage, 12 * kPage));
    EXPECT_EQ(Collect(back, kBase, 16 * kPage), (std::vector<PageRun>{{kBasePage + 3, 1}}));
}

TEST_F(BackClean, AMarkingAcrossTwoBlocksLogsTwoRecords) {
    tracker.CreateRegion(kBase / MemoryTracker::kRegionSize);
    tracker.CreateRegion(kBase / MemoryTracker::kRegionSize + 1);
    back.MarkClean(kBasePage, 2 * kBlockPages);
    EXPECT_TRUE(back.BlockFullyClean(kBasePage / kBlockPages));
    EXPECT_TRUE(back.BlockFullyClean(kBasePage / kBlockPages + 1));
    const u64 tail = VideoCore::DirtyLogTail();
    tracker.MarkRegionCpuModified(kBase + 1000 * kPage, 31 * kPage); // pages 1000 to 1030
    // An assertion, because both reads below rely on these two records being there.
    ASSERT_EQ(VideoCore::DirtyLogTail(), tail + 2);
    VideoCore::DirtyLogRecord first{};
    VideoCore::DirtyLogRecord second{};
    ASSERT_TRUE(VideoCore::DirtyLogRead(tail, first));
    ASSERT_TRUE(VideoCore::DirtyLogRead(tail + 1, second));
    EXPECT_EQ(first.first_page, kBasePage + 1000);
    // The split falls at the block border: pages 1000 to 1023 are 24, and 1024 to 1030 are the
    // other 7.
    EXPECT_EQ(first.pages, 24u);
    EXPECT_EQ(second.first_page, kBasePage + 1024);
    EXPECT_EQ(second.pages, 7u);
    EXPECT_FALSE(first.cp_thread);
    back.Drain();
    EXPECT_FALSE(back.BlockFullyClean(kBasePage / kBlockPages));
    EXPECT_FALSE(back.BlockFullyClean(kBasePage / kBlockPages + 1));
    // The two records come back as one run, since the pages on both sides of the border adjoin.
    EXPECT_EQ(Collect(back, kBase, 2 * kBlock), (std::vector<PageRun>{{kBasePage + 1000, 31}}));
}

TEST_F(BackClean, AFullBlockAnswersFromItsSummaryBit) {
    // One page short of a block must leave the summary bit clear.
    back.MarkClean(kBasePage, kBlockPages - 1);
    EXPECT_FALSE(back.BlockFullyClean(kBasePage / kBlockPages));
    back.MarkClean(kBasePage + kBlockPages - 1, 1); // the last page fills the block
    EXPECT_TRUE(back.BlockFullyClean(kBasePage / kBlockPages));
    EXPECT_TRUE(back.IsClean(kBase, kBlock));
    EXPECT_TRUE(Collect(back, kBase, kBlock).empty());
    // Appended straight to the log, so this test needs no region in the memory tracker.
    VideoCore::DirtyLogAppend(kBasePage + 77, 1, false);
    back.Drain();
    EXPECT_FALSE(back.BlockFullyClean(kBasePage / kBlockPages));
    EXPECT_FALSE(back.IsClean(kBase + 77 * kPage, 1));
    EXPECT_TRUE(back.IsClean(kBase, 77 * kPage));
    EXPECT_TRUE(back.IsClean(kBase + 78 * kPage, kBlock - 78 * kPage));
    // Sixty-four full blocks in one summary word and the next block's pages.
    const u64 word_page = (kBasePage / (64 * kBlockPages) + 1) * 64 * kBlockPages;
    // The page is rounded up to the next multiple of 64 blocks, or 65536 pages: 8388608 / 65536 =
    // 128, so it is 129 * 65536 = 8454144. The marking then fills 64 blocks and 10 pages of the
    // next.
    back.MarkClean(word_page, 64 * kBlockPages + 10);
    EXPECT_TRUE(back.IsClean(word_page * kPage, (64 * kBlockPages + 10) * kPage));
    EXPECT_FALSE(back.IsClean(word_page * kPage, (64 * kBlockPages + 11) * kPage));
    // Of the 65th block pages 0 to 9 are clean, which leaves one run of 1024 - 10 = 1014 pages.
    EXPECT_EQ(Collect(back, word_page * kPage, 65 * kBlock),
              (std::vector<PageRun>{{word_page + 64 * kBlockPages + 10, kBlockPages - 10}}));
}

TEST_F(BackClean, RunsAreCollectedToTheirPageBounds) {
    back.MarkClean(kBasePage + 10, 20);         // clean 10..29
    back.MarkClean(kBasePage + kBlockPages, 5); // next block: clean 0..4
    struct Case {
        u64 address;
        u64 size;
        std::vector<PageRun> runs;
    };
    // Ranges widen to whole pages. The third starts at the last byte of page 9 and its second byte
    // is in page 10, which is clean, so only page 9 is returned. The fifth covers pages 1000 to
    // 1039, where 1024 to 1028 are clean: 24 pages before them and 11 after.
    const Case cases[] = {
        {kBase + 10 * kPage, 20 * kPage, {}},
        {kBase + 10 * kPage + 1, 20 * kPage - 2, {}},
        {kBase + 9 * kPage + 4095, 2, {{kBasePage + 9, 1}}},
        {kBase + 5 * kPage, 30 * kPage, {{kBasePage + 5, 5}, {kBasePage + 30, 5}}},
        {kBase + 1000 * kPage, 40 * kPage, {{kBasePage + 1000, 24}, {kBasePage + 1029, 11}}},
        // A run continuing into the next block (no record there) is joined.
        {kBase + 2000 * kPage, 100 * kPage, {{kBasePage + 2000, 100}}},
        {kBase + (kBlockPages + 5) * kPage,
         2 * kBlock,
         {{kBasePage + kBlockPages + 5, 2 * kBlockPages}}},
        // Past 2^40 nothing is clean.
        {(u64{1} << 40) - kPage, 3 * kPage, {{(u64{1} << 28) - 1, 3}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Collect(back, c.address, c.size), c.runs)
            << std::hex << c.address << "+" << c.size;
        // The two queries must agree: a range is clean exactly when it has no runs to collect.
        EXPECT_EQ(back.IsClean(c.address, c.size), c.runs.empty()) << std::hex << c.address;
    }
    EXPECT_FALSE(back.IsClean(~u64{0} - 10, 100)); // wraps: not clean, no fault
    back.MarkClean((u64{1} << 28) - 1, 5);         // only the page below 2^40 counts
    EXPECT_TRUE(back.IsClean((u64{1} << 40) - kPage, kPage));
}

TEST_F(BackClean, AReaderFarBehindResets) {
    back.MarkClean(kBasePage, 4);
    struct Case {
        u64 records;
        bool resets;
    };
    // The limit itself is still followed record by record; one record more causes the reset.
    for (const Case c : {Case{BackCleanTracker::kResetDistance, false},
                         Case{BackCleanTracker::kResetDistance + 1, true}}) {
        // Both counters go on growing through the loop, so each round looks at the difference.
        const u64 resets = back.stats.resets;
        const u64 generation = back.Generation();
        // The second round needs clean pages of its own to lose.
        back.MarkClean(kBasePage, 4);
        for (u64 k = 0; k < c.records; ++k) {
            // Page 100 lies outside the four clean pages, so only a reset can make those not
            // clean.
            VideoCore::DirtyLogAppend(kBasePage + 100, 1, false); // elsewhere
        }
        back.Drain();
        EXPECT_EQ(back.Cursor(), VideoCore::DirtyLogTail());
        EXPECT_EQ(back.stats.resets - resets, c.resets ? 1u : 0u);
        EXPECT_EQ(back.Generation() - generation, c.resets ? 1u : 0u);
        EXPECT_EQ(back.IsClean(kBase, 4 * kPage), !c.resets);
    }
}

TEST_F(BackClean, FortyThousandMarkingsWithoutADrainReset) {
    tracker.CreateRegion(kBase / MemoryTracker::kRegionSize);
    BackCleanUpload(tracker, kBase, 64 * kPage);
    back.Drain();
    ASSERT_TRUE(back.IsClean(kBase, 64 * kPage));
    for (u64 k = 0; k < 40000; ++k) {
        // The markings stay on pages 200 to 299, away from the 64 uploaded ones, so that losing
        // those must come from the reset.
        tracker.MarkRegionCpuModified(kBase + 200 * kPage + (k % 100) * kPage, kPage);
    }
    back.Drain();
    // One drain makes one reset, however far behind the cursor was.
    EXPECT_EQ(back.stats.resets, 1u);
    EXPECT_EQ(back.Generation(), 1u);
    // After a reset even unwritten pages read as not clean. That costs another look at them,
    // whereas keeping them clean could hide a write whose record was skipped.
    EXPECT_FALSE(back.IsClean(kBase, 64 * kPage));
    EXPECT_EQ(Collect(back, kBase, 64 * kPage), (std::vector<PageRun>{{kBasePage, 64}}));
    // The next upload finds nothing CPU-modified, marks the pages clean all
    // the same, and the tracker answers again.
    EXPECT_EQ(BackCleanUpload(tracker, kBase, 64 * kPage), 0u);
    back.Drain();
    EXPECT_TRUE(back.IsClean(kBase, 64 * kPage));
}

TEST_F(BackClean, TheRacedScanSeesOverlapsByAPage) {
    struct Case {
        u64 low;
        u64 high;
        bool raced;
    };
    // The record covers pages 10 to 19, and low to high leaves out the high page, so a range
    // starting at 20 or ending at 10 only touches it.
    const Case cases[] = {
        {kBasePage + 19, kBasePage + 20, true},  // the last page of the record
        {kBasePage + 10, kBasePage + 11, true},  // its first page
        {kBasePage + 20, kBasePage + 30, false}, // adjacent after
        {kBasePage, kBasePage + 10, false},      // adjacent before
    };
    for (const Case& c : cases) {
        // Taken before the append, so the scan has just this one record to look at.
        u64 cursor = VideoCore::DirtyLogTail();
        VideoCore::DirtyLogAppend(kBasePage + 10, 10, true);
        bool raced = false;
        EXPECT_EQ(VideoCore::DirtyLogOverlaps(cursor, c.low, c.high, raced),
                  VideoCore::DirtyLogScan::Scanned);
        EXPECT_EQ(raced, c.raced) << c.low - kBasePage;
        EXPECT_EQ(cursor, VideoCore::DirtyLogTail());
    }
    u64 cursor = VideoCore::DirtyLogTail();
    // The <= appends one record more than the distance allows.
    for (u64 k = 0; k <= BackCleanTracker::kResetDistance; ++k) {
        VideoCore::DirtyLogAppend(kBasePage, 1, false);
    }
    bool raced = false;
    EXPECT_EQ(VideoCore::DirtyLogOverlaps(cursor, kBasePage, kBasePage + 1, raced),
              VideoCore::DirtyLogScan::Overrun);
    // An overrun also moves the cursor to the tail, so a later scan starts from there.
    EXPECT_EQ(cursor, VideoCore::DirtyLogTail());
}

// Guest threads mark pages CPU-modified while the command-processor thread
// runs upload queries and asks the tracker: a page the tracker calls clean
// whose CPU-modified bit the region shows set must read not clean after the
// next drain (the marking's record was stored before the bit was seen).
TEST_F(BackClean, WritersNeverLeaveAWrittenPageClean) {
    constexpr u64 kPages = 2 * kBlockPages;
    tracker.CreateRegion(kBase / MemoryTracker::kRegionSize);
    tracker.CreateRegion(kBase / MemoryTracker::kRegionSize + 1);
    const char* env = std::getenv("TOVI_STRESS_ITERATIONS");
    // The text is read as decimal, and text without digits gives 0 markings.
    const u64 iterations = env != nullptr ? std::strtoull(env, nullptr, 10) : 50000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (u32 w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            // Fixed seeds, different for each writer, repeat the same pages in every run; only the
            // interleaving of the threads changes.
            std::mt19937_64 random{w + 1};
            for (u64 k = 0; k < iterations; ++k) {
                const u64 page = random() % kPages;
                const u64 pages = 1 + random() % 8;
                tracker.MarkRegionCpuModified(kBase + page * kPage, pages * kPage);
            }
        });
    }
    // Joining happens on a thread of its own so that this one can go on querying while the writers
    // run.
    std::thread done_watch{[&] {
        for (std::thread& writer : writers) {
            writer.join();
        }
        // Stored after the last join; the acquiring load in the loop below pairs with it.
        stop.store(true, std::memory_order_release);
    }};
    std::mt19937_64 random{99};
    u64 checks = 0;
    u64 clean_answers = 0;
    u64 failures = 0;
    // Short runs may end before much is checked, so at least 1000 checks are made, which is 125
    // passes of 8.
    while (!stop.load(std::memory_order_acquire) || checks < 1000) {
        const u64 first = random() % kPages;
        BackCleanUpload(tracker, kBase + first * kPage, (1 + random() % 64) * kPage);
        for (u32 probe = 0; probe < 8; ++probe) {
            const u64 page = random() % kPages;
            back.Drain();
            ++checks;
            // A page reported as not clean promises nothing, so only clean answers are tested
            // further.
            if (!back.IsClean(kBase + page * kPage, kPage)) {
                continue;
            }
            ++clean_answers;
            // Both regions were created above and the page is below kPages, so the index falls on
            // one of them.
            MemoryTracker::Region& region =
                *tracker.RegionAt((kBase + page * kPage) / MemoryTracker::kRegionSize);
            // The writers change this bitmap too, so the bit is read under the region's lock.
            pthread_mutex_lock(&region.lock);
            const bool written = region.cpu_modified.Test(page % MemoryTracker::kRegionPages);
            pthread_mutex_unlock(&region.lock);
            // A set bit is no failure yet: the write may have come after the drain above. Its
            // record is in the log by now, and no upload runs in between on this thread, so one
            // more drain has to show it.
            if (written) {
                back.Drain();
                // The count goes up only if the page still reads clean, and just the first five
                // are printed.
                if (back.IsClean(kBase + page * kPage, kPage) && ++failures <= 5) {
                    ADD_FAILURE() << "page " << page << " written and still clean";
                }
            }
        }
    }
    done_watch.join();
    EXPECT_EQ(failures, 0u);
    // Without a single clean answer the loop would have tested nothing and passed all the same.
    EXPECT_GT(clean_answers, 0u);
    // Once the writers are done, an upload of everything makes it all clean
    // and the region maps agree.
    BackCleanUpload(tracker, kBase, kPages * kPage);
    back.Drain();
    EXPECT_TRUE(back.IsClean(kBase, kPages * kPage));
    EXPECT_FALSE(tracker.IsRegionCpuDirtyRelaxed(kBase, kPages * kPage));
}

} // namespace

} // namespace back_clean_test
