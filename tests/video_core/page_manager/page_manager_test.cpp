// Page states and the protect calls they give, over a recording stand-in of
// the runner's protect export: one call per run of pages of equal
// protection, the deferred sink, OS-lock mode, the mapping check and the
// stops of broken counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "protect_runtime.h"
#include "support/subprocess.h"
#include "video_core/page_manager/page_manager.h"

namespace page_manager_test {

namespace {

using test::ProtectCall;
using VideoCore::PageManager;

// Tests name pages by number from Base. The mapping warning below shows the size: one page spans
// 0x400000000 to 0x400001000, so 4 KiB.
constexpr u64 Page = PageManager::PageSize;
// A 4 MiB-aligned guest region that no test maps (recording only).
constexpr u64 Base = u64{0x10} << 30;

// Stub rasterizer whose mapping answer is set by the test. Only the mapping check matters here;
// the two memory callbacks just report false.
class MappedRasterizer final : public VideoCore::GuestMemoryRasterizer {
public:
    // Counting the calls lets a test tell an update that went through the mapping check from one
    // that skipped it, which the answer alone would not show.
    bool IsMapped(u64 address, u64 size) override {
        ++mapping_checks;
        return mapped;
    }
    bool InvalidateMemory(u64, u64, int) override {
        return false;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
    bool mapped = true;
    int mapping_checks = 0;
};

// Page numbers are relative to the region base, so 1023 is the last one of a 4 MiB region. Order
// does not matter, and an empty list leaves the mask empty.
PageManager::RegionMask Mask(std::initializer_list<u64> pages) {
    PageManager::RegionMask mask;
    for (const u64 page : pages) {
        mask.Set(page);
    }
    return mask;
}

// Protection of `pages` pages from page `page` of the test region.
ProtectCall Call(u64 page, u64 pages, const char* access) {
    // Each letter is looked up on its own, so "r" is read only, "rw" is both and "" is no access.
    // Call(1, 2, "") is Base + 0x1000, size 0x2000, with both flags false.
    const std::string text{access};
    return {Base + page * Page, pages * Page, text.find('r') != std::string::npos,
            text.find('w') != std::string::npos};
}

// One table row. The setup brings pages into a starting state and may be null; only the calls made
// by the action are compared with the expected list, in order and in number.
struct Case {
    const char* name;
    std::function<void(const PageManager&)> setup;
    std::function<void(const PageManager&)> action;
    std::vector<ProtectCall> calls;
};

class PageManagerTable : public ::testing::TestWithParam<Case> {};

// Each row gets a fresh manager, so page counts start at zero and no row depends on another.
TEST_P(PageManagerTable, ProtectCalls) {
    const Case& c = GetParam();
    MappedRasterizer rasterizer;
    PageManager manager{&rasterizer};
    test::RecordProtects(true);
    // Rows without a setup hold an empty std::function, and calling that would throw.
    if (c.setup) {
        c.setup(manager);
    }
    // Drops the calls the setup made, so that the comparison sees only those of the action.
    test::TakeProtects();
    c.action(manager);
    EXPECT_EQ(test::TakeProtects(), c.calls);
    // Recording ends while the manager still lives. Its destructor opens pages left protected, and
    // those calls are not part of a row's result.
    test::RecordProtects(false);
}

// The generic lambdas take the manager as a dependent type, so each call to a member template
// needs the "template" keyword; without it the "<" would parse as a comparison.
const Case cases[] = {
    {"CountsZeroOneZeroGiveOneReadOnlyCall",
     [](auto& m) { m.template UpdatePageWatchers<true>(Base + Page, Page); },
     [](auto& m) { m.template UpdatePageWatchers<true>(Base, 3 * Page); },
     {Call(0, 3, "r")}},
    {"SizeZeroAtPageStartChangesNothing",
     nullptr,
     [](auto& m) { m.template UpdatePageWatchers<true>(Base, 0); },
     {}},
    {"RangeInsideOnePageChangesThatPage",
     nullptr,
     [](auto& m) { m.template UpdatePageWatchers<true>(Base + 0x123, 0x10); },
     {Call(0, 1, "r")}},
    {"RangeCrossingAPageBoundaryChangesBothPages",
     nullptr,
     [](auto& m) { m.template UpdatePageWatchers<true>(Base + Page - 4, 8); },
     {Call(0, 2, "r")}},
    {"SecondWatchKeepsProtection",
     [](auto& m) { m.template UpdatePageWatchers<true>(Base, 2 * Page); },
     [](auto& m) { m.template UpdatePageWatchers<true>(Base, 2 * Page); },
     {}},
    {"LastWatchRemovedGivesReadWrite",
     [](auto& m) { m.template UpdatePageWatchers<true>(Base, 3 * Page); },
     [](auto& m) { m.template UpdatePageWatchers<false>(Base, 3 * Page); },
     {Call(0, 3, "rw")}},
    {"RemovalLeavingOtherWatchesIsSilent",
     [](auto& m) {
         // After the setup page 0 has one watch and page 1 has two. The removal takes them to zero
         // and one, so only page 0 changes protection.
         m.template UpdatePageWatchers<true>(Base, 2 * Page);
         m.template UpdatePageWatchers<true>(Base + Page, Page);
     },
     [](auto& m) { m.template UpdatePageWatchers<false>(Base, 2 * Page); },
     {Call(0, 1, "rw")}},
    {"ReadProtectedPageLosingItsLastWatchStaysWithoutAccess",
     [](auto& m) {
         // The page holds both a watch and the read protection. Dropping the watch to zero still
         // gives a call, but one without access, because the read protection outranks the missing
         // watch.
         m.template UpdatePageWatchers<true>(Base, Page);
         m.template UpdatePageWatchersForRegion<true, true>(Base, Mask({0}));
     },
     [](auto& m) { m.template UpdatePageWatchers<false>(Base, Page); },
     {Call(0, 1, "")}},
    {"ReadProtectOnWatchedPageGivesNoAccess",
     [](auto& m) { m.template UpdatePageWatchers<true>(Base, Page); },
     [](auto& m) { m.template UpdatePageWatchersForRegion<true, true>(Base, Mask({0})); },
     {Call(0, 1, "")}},
    {"ReadProtectClearedOnWatchedPageRestoresReadOnly",
     [](auto& m) {
         // The watch count is kept apart from the read protection: clearing the latter leaves one
         // watch, so the page falls back to read only and not to read and write.
         m.template UpdatePageWatchers<true>(Base, Page);
         m.template UpdatePageWatchersForRegion<true, true>(Base, Mask({0}));
     },
     [](auto& m) { m.template UpdatePageWatchersForRegion<false, true>(Base, Mask({0})); },
     {Call(0, 1, "r")}},
    {"ReadProtectAlreadySetIsSilent",
     [](auto& m) { m.template UpdatePageWatchersForRegion<true, true>(Base, Mask({5})); },
     [](auto& m) { m.template UpdatePageWatchersForRegion<true, true>(Base, Mask({5})); },
     {}},
    {"OneRunMaskIsARangeUpdate",
     nullptr,
     [](auto& m) {
         // Pages 4 to 6 are adjacent, so the mask forms a single run and gives one call of three
         // pages.
         m.template UpdatePageWatchersForRegion<true, false>(Base, Mask({4, 5, 6}));
     },
     {Call(4, 3, "r")}},
    {"TwoRunsJoinOverAnUnselectedPageOfTheSameClass",
     [](auto& m) { m.template UpdatePageWatchers<true>(Base + Page, Page); },
     [](auto& m) {
         // Page 1 is not selected but is already read only from the setup. Once pages 0 and 2
         // become read only too, one call can span all three without changing page 1.
         m.template UpdatePageWatchersForRegion<true, false>(Base, Mask({0, 2}));
     },
     {Call(0, 3, "r")}},
    {"TwoRunsStaySplitOverAPageOfAnotherClass",
     nullptr,
     [](auto& m) {
         // Here page 1 has no watch and keeps read and write, so a joined call would wrongly take
         // its write access. The runs must stay two calls.
         m.template UpdatePageWatchersForRegion<true, false>(Base, Mask({0, 2}));
     },
     {Call(0, 1, "r"), Call(2, 1, "r")}},
    {"TwoRunsOfReadProtection",
     nullptr,
     [](auto& m) {
         // The second run ends at page 1023, the last bit of the mask, so this also covers a run
         // closed by the end of the region.
         m.template UpdatePageWatchersForRegion<true, true>(Base, Mask({1, 2, 1022, 1023}));
     },
     {Call(1, 2, ""), Call(1022, 2, "")}},
    {"ReadProtectClearedOnUnwatchedPagesGivesReadWrite",
     [](auto& m) {
         // The read protection has to be set first, because clearing one that is not set stops the
         // process.
         m.template UpdatePageWatchersForRegion<true, true>(Base, Mask({3, 7}));
     },
     [](auto& m) {
         m.template UpdatePageWatchersForRegion<false, true>(Base, Mask({3, 7}));
     },
     // The unselected pages between them already have read and write.
     {Call(3, 5, "rw")}},
    {"RunCrossingStripesIsOneCall",
     nullptr,
     [](auto& m) { m.template UpdatePageWatchers<true>(Base + 1020 * Page, 8 * Page); },
     {Call(1020, 8, "r")}},
    {"EmptyMaskChangesNothing",
     nullptr,
     [](auto& m) { m.template UpdatePageWatchersForRegion<true, false>(Base, Mask({})); },
     {}},
    {"ReconcileProtectsEveryRunOfTheRange",
     [](auto& m) {
         // The setup leaves four neighbours in alternating states: page 0 open, page 1 watched,
         // page 2 read protected, page 3 open. No two adjacent pages can share a call.
         m.template UpdatePageWatchers<true>(Base + Page, Page);
         m.template UpdatePageWatchersForRegion<true, true>(Base, Mask({2}));
     },
     [](auto& m) {
         // A reconcile applies the stored states of the whole range, whether or not they changed,
         // so the untouched pages 0 and 3 get calls as well.
         const PageManager::ProtectRange range{Base, 4 * Page};
         m.ReconcileProtection({&range, 1});
     },
     {Call(0, 1, "rw"), Call(1, 1, "r"), Call(2, 1, ""), Call(3, 1, "rw")}},
};

// The row name becomes the test name suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Updates, PageManagerTable, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string{info.param.name}; });

// With a sink set, added watches change the page states at once but leave their ranges in the sink
// instead of protecting. Removals and read protections are still applied directly.
TEST(PageManager, DeferredSinkPostponesOnlyAdditions) {
    MappedRasterizer rasterizer;
    PageManager manager{&rasterizer};
    // Made before the sink and the recording are on, so that the later removal has a watch to take
    // away and this call does not show up.
    manager.UpdatePageWatchers<true>(Base + 8 * Page, Page);
    test::RecordProtects(true);
    std::vector<PageManager::ProtectRange> sink;
    PageManager::SetDeferredProtectSink(&sink);
    manager.UpdatePageWatchers<true>(Base, 2 * Page);
    // Page 5 between the two selected pages is open, so the mask leaves two sink entries. With the
    // range update before it that makes three.
    manager.UpdatePageWatchersForRegion<true, false>(Base, Mask({4, 6}));
    manager.UpdatePageWatchers<false>(Base + 8 * Page, Page);
    manager.UpdatePageWatchersForRegion<true, true>(Base, Mask({10}));
    // The sink is a pointer to a local vector, so it must be cleared before the vector goes away.
    PageManager::SetDeferredProtectSink(nullptr);
    // The removal and the read protection went out at once.
    EXPECT_EQ(test::TakeProtects(), (std::vector<ProtectCall>{Call(8, 1, "rw"), Call(10, 1, "")}));
    // An assert and not an expect, since the lines below index the entries and must not run on a
    // shorter vector.
    ASSERT_EQ(sink.size(), 3u);
    EXPECT_EQ(sink[0].address, Base);
    EXPECT_EQ(sink[0].size, 2 * Page);
    EXPECT_EQ(sink[1].address, Base + 4 * Page);
    EXPECT_EQ(sink[2].address, Base + 6 * Page);
    // The states changed at once; the reprotect applies them as they are now.
    manager.UpdatePageWatchers<false>(Base + Page, Page);
    // Drops the direct call of the removal, so only the calls of the reconcile remain to be
    // compared.
    test::TakeProtects();
    // The first entry covers pages 0 and 1, but page 1 has lost its watch since. The reconcile
    // therefore splits that entry into read only and read-write instead of replaying what was
    // deferred.
    manager.ReconcileProtection(sink);
    EXPECT_EQ(test::TakeProtects(), (std::vector<ProtectCall>{Call(0, 1, "r"), Call(1, 1, "rw"),
                                                              Call(4, 1, "r"), Call(6, 1, "r")}));
    test::RecordProtects(false);
}

// The sink belongs to the thread that set it. An update from a second thread protects at once,
// even while the first thread's sink is active.
TEST(PageManager, SinkOfAnotherThreadDoesNotApply) {
    MappedRasterizer rasterizer;
    PageManager manager{&rasterizer};
    std::vector<PageManager::ProtectRange> sink;
    PageManager::SetDeferredProtectSink(&sink);
    test::RecordProtects(true);
    // The join comes before the sink is cleared, so the whole update runs while this thread's sink
    // is set.
    std::thread{[&] { manager.UpdatePageWatchers<true>(Base, Page); }}.join();
    PageManager::SetDeferredProtectSink(nullptr);
    EXPECT_TRUE(sink.empty());
    EXPECT_EQ(test::TakeProtects(), std::vector<ProtectCall>{Call(0, 1, "r")});
    test::RecordProtects(false);
}

// An unmapped range gives a warning but is still tracked.
TEST(PageManager, MappingCheckWarnsAndProceeds) {
    MappedRasterizer rasterizer;
    rasterizer.mapped = false;
    PageManager manager{&rasterizer};
    testing::internal::CaptureStderr();
    // The range 0x10 to 0x30 is widened to its whole page, which is why the message names the page
    // bounds.
    manager.UpdatePageWatchers<true>(Base + 0x10, 0x20);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("UpdatePageWatchers: Tracking memory region 0x400000000 - "
                       "0x400001000 which is not fully GPU mapped."),
              std::string::npos)
        << log;
    // The state of a page with one watch and no read protection is just its count, 1.
    EXPECT_EQ(manager.PageState(Base), 1);
    // A single-run mask is checked like a range; a multi-run one is not.
    const int checks = rasterizer.mapping_checks;
    // Pages 1 and 2 form one run and add one check. Pages 1 and 3 below form two runs and add
    // none, so the counter stays where it was.
    manager.UpdatePageWatchersForRegion<true, false>(Base, Mask({1, 2}));
    EXPECT_EQ(rasterizer.mapping_checks, checks + 1);
    manager.UpdatePageWatchersForRegion<true, false>(Base, Mask({1, 3}));
    EXPECT_EQ(rasterizer.mapping_checks, checks + 1);
}

// Destruction opens every page left protected, one call per run within a
// 4 MiB stripe; pages whose watches came and went get no call.
TEST(PageManager, DestructionOpensThePagesItLeftProtected) {
    // Pages 1022 to 1025 are watched below to straddle the first stripe boundary at page 1024.
    constexpr u64 Stripe = PageManager::RegionPages;
    {
        // The inner scope ends the manager's life before the calls are read, so the destructor has
        // already run by then.
        MappedRasterizer rasterizer;
        PageManager manager{&rasterizer};
        manager.UpdatePageWatchers<true>(Base, 3 * Page);
        manager.UpdatePageWatchers<false>(Base + Page, Page);
        manager.UpdatePageWatchers<true>(Base + (Stripe - 2) * Page, 4 * Page);
        // Page 1023 loses all access while page 1022 is only read only. Both need the same
        // read-write protection at the end, so they still share one call.
        manager.UpdatePageWatchersForRegion<true, true>(Base, Mask({1023}));
        manager.UpdatePageWatchers<true>(Base + 5 * Stripe * Page, Page);
        manager.UpdatePageWatchers<false>(Base + 5 * Stripe * Page, Page);
        // Switched on last, so that only the destructor's calls are recorded.
        test::RecordProtects(true);
    }
    // Page 1 lost its watch and splits the first run. Pages 1022 to 1025 are contiguous but come
    // as two calls, cut at the stripe boundary.
    EXPECT_EQ(test::TakeProtects(),
              (std::vector<ProtectCall>{Call(0, 1, "rw"), Call(2, 1, "rw"),
                                        Call(Stripe - 2, 2, "rw"), Call(Stripe, 2, "rw")}));
    test::RecordProtects(false);
}

// OS-lock mode: updates only note the spans they changed; one reconcile per
// update re-reads the states of the whole span and protects each class run.
class OsLockMode : public ::testing::Test {
protected:
    // Runs before the test body builds its manager, so each manager in this fixture starts in
    // OS-lock mode.
    void SetUp() override {
        setenv("ORVANE_PAGE_OS_LOCK", "1", 1);
    }
    void TearDown() override {
        // Cleared even when a test fails, because the environment is shared by the whole process
        // and would switch later managers to this mode.
        unsetenv("ORVANE_PAGE_OS_LOCK");
        test::RecordProtects(false);
    }
};

TEST_F(OsLockMode, ReconcileCoversTheChangedSpan) {
    MappedRasterizer rasterizer;
    PageManager manager{&rasterizer};
    test::RecordProtects(true);
    manager.UpdatePageWatchersForRegion<true, false>(Base, Mask({0, 2}));
    // The span [0, 3) is reconciled as it is: page 1 keeps read and write.
    EXPECT_EQ(test::TakeProtects(),
              (std::vector<ProtectCall>{Call(0, 1, "r"), Call(1, 1, "rw"), Call(2, 1, "r")}));
    // The mask has two runs but makes one reconcile over their common span, and that reconcile
    // makes three protect calls.
    EXPECT_EQ(manager.Reconciles(), 1u);
    EXPECT_EQ(manager.ReconcileProtects(), 3u);
}

// The counts go from one to two and back to one. No page reaches or leaves zero, so the protection
// stays the same and no reconcile is due.
TEST_F(OsLockMode, UnchangedProtectionMakesNoReconcile) {
    MappedRasterizer rasterizer;
    PageManager manager{&rasterizer};
    manager.UpdatePageWatchers<true>(Base, 4 * Page);
    const u64 before = manager.Reconciles();
    test::RecordProtects(true);
    manager.UpdatePageWatchers<true>(Base, 4 * Page);
    manager.UpdatePageWatchers<false>(Base, 4 * Page);
    EXPECT_TRUE(test::TakeProtects().empty());
    EXPECT_EQ(manager.Reconciles(), before);
}

TEST_F(OsLockMode, ReconcileProtectionReadsCurrentStates) {
    MappedRasterizer rasterizer;
    PageManager manager{&rasterizer};
    std::vector<PageManager::ProtectRange> sink;
    PageManager::SetDeferredProtectSink(&sink);
    manager.UpdatePageWatchers<true>(Base, 2 * Page);
    // The deferred update made no reconcile of its own, so the explicit one below is the only one
    // counted.
    PageManager::SetDeferredProtectSink(nullptr);
    test::RecordProtects(true);
    manager.ReconcileProtection(sink);
    EXPECT_EQ(test::TakeProtects(), std::vector<ProtectCall>{Call(0, 2, "r")});
    EXPECT_EQ(manager.Reconciles(), 1u);
}

// Verification counts every reconciled page; with nothing changing
// meanwhile none differs. The shadow keeps what was applied, and with "2"
// a reconcile leaves alone the runs whose protection it holds.
TEST_F(OsLockMode, VerifyCountsReconciledPages) {
    // Set only around the construction, which shows that the manager takes this setting when it is
    // built.
    setenv("ORVANE_PAGE_OS_VERIFY", "1", 1);
    MappedRasterizer rasterizer;
    PageManager manager{&rasterizer};
    unsetenv("ORVANE_PAGE_OS_VERIFY");
    manager.UpdatePageWatchersForRegion<true, false>(Base, Mask({0, 5}));
    manager.UpdatePageWatchers<true>(Base + 8 * Page, 2 * Page);
    // The mask selects two pages, but its span from 0 to 5 is reconciled whole, giving six; the
    // range update adds its two.
    EXPECT_EQ(manager.VerifiedPages(), 6u + 2u);
    EXPECT_EQ(manager.VerifyMismatches(), 0u);
}

TEST_F(OsLockMode, ShadowSkipsAppliedRunsOnlyWithTwo) {
    struct Case {
        // The number is read from the front of the text: "2x" counts as 2, while "x2" does not.
        const char* shadow;
        const char* verify;
        bool skips;
        // Only zero or not matters. Any other value expects the full sum of six pages checked
        // below.
        u64 verified;
    };
    for (const Case& c :
         {Case{"2", "1", true, 3}, Case{"2x", "0", true, 0}, Case{"1", "1", false, 3},
          Case{"0", "1", false, 3}, Case{"x2", "x", false, 0}}) {
        SCOPED_TRACE(c.shadow);
        setenv("ORVANE_PAGE_OS_SHADOW", c.shadow, 1);
        setenv("ORVANE_PAGE_OS_VERIFY", c.verify, 1);
        // A new manager for each row starts with zero counters and a shadow that holds nothing, so
        // the first reconcile always makes its call.
        MappedRasterizer rasterizer;
        PageManager manager{&rasterizer};
        unsetenv("ORVANE_PAGE_OS_SHADOW");
        unsetenv("ORVANE_PAGE_OS_VERIFY");
        std::vector<PageManager::ProtectRange> sink;
        PageManager::SetDeferredProtectSink(&sink);
        manager.UpdatePageWatchers<true>(Base, 2 * Page);
        PageManager::SetDeferredProtectSink(nullptr);
        test::RecordProtects(true);
        manager.ReconcileProtection(sink);
        EXPECT_EQ(test::TakeProtects(), std::vector<ProtectCall>{Call(0, 2, "r")});
        // Nothing changed since: only the shadow's "2" spares the call.
        manager.ReconcileProtection(std::vector<PageManager::ProtectRange>{{Base, 3 * Page}});
        const std::vector<ProtectCall> again = test::TakeProtects();
        if (c.skips) {
            // Pages 0 and 1 are held as read only and make one skipped run. Page 2 was never
            // applied, so its read-write call still goes out.
            EXPECT_EQ(again, std::vector<ProtectCall>{Call(2, 1, "rw")});
            EXPECT_EQ(manager.ShadowSkips(), 1u);
        } else {
            EXPECT_EQ(again, (std::vector<ProtectCall>{Call(0, 2, "r"), Call(2, 1, "rw")}));
            EXPECT_EQ(manager.ShadowSkips(), 0u);
        }
        // A changed run is applied again whatever the shadow says.
        manager.UpdatePageWatchers<false>(Base, Page);
        // Page 0 goes from read only to read and write, which differs from what the shadow holds.
        // Page 1 keeps its watch and is not part of the call.
        EXPECT_EQ(test::TakeProtects(), (std::vector<ProtectCall>{Call(0, 1, "rw")}));
        // The sum is two pages from the first reconcile, three from the second and one from the
        // removal. It is the same with skipping, so skipped runs are verified too.
        EXPECT_EQ(manager.VerifiedPages(), c.verified == 0 ? 0u : 2u + 3u + 1u);
        test::RecordProtects(false);
    }
}

TEST(PageManager, CustomStripeSizeGivesTheSameCalls) {
    setenv("ORVANE_PAGE_LOCK_PAGES", "16", 1);
    MappedRasterizer rasterizer;
    testing::internal::CaptureStderr();
    {
        PageManager manager{&rasterizer};
        test::RecordProtects(true);
        // Pages 10 to 49 cross the 16-page stripe bounds at 16, 32 and 48, yet the update must
        // still come out as one call.
        manager.UpdatePageWatchers<true>(Base + 10 * Page, 40 * Page);
        EXPECT_EQ(test::TakeProtects(), std::vector<ProtectCall>{Call(10, 40, "r")});
        test::RecordProtects(false);
    }
    unsetenv("ORVANE_PAGE_LOCK_PAGES");
    // Ends the capture and discards the text; gtest allows only one stderr capture at a time, so
    // leaving it open would break later tests.
    testing::internal::GetCapturedStderr();
}

TEST(PageManagerSwitches, StripeSizeOutsideTheRangeWarns) {
    for (const char* value :
         {"8", "48", "2048", "many", "16x", "64 ", "", "-16", "18446744073709551632"}) {
        // The rows cover too small, not a power of two, too large, no number, trailing characters
        // and a sign. The last value is 2^64 + 16, which would pass as 16 if the parse wrapped.
        setenv("ORVANE_PAGE_LOCK_PAGES", value, 1);
        testing::internal::CaptureStderr();
        { PageManager manager{nullptr}; }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string{"FineLockBits: ORVANE_PAGE_LOCK_PAGES="} + value +
                           " ignored (power of two, 16-1024)"),
                  std::string::npos)
            << value << ": " << log;
    }
    unsetenv("ORVANE_PAGE_LOCK_PAGES");
}

TEST(PageManagerDeath, UnderflowStops) {
    // The statement runs in a child process. Both the exit code 23 and the stderr text must match,
    // so stopping for another reason fails the test.
    EXPECT_EXIT(
        {
            PageManager manager{nullptr};
            manager.UpdatePageWatchers<false>(Base, Page);
        },
        ::testing::ExitedWithCode(23), "AddDelta: Assertion Failed!\nNot enough watchers");
}

TEST(PageManagerDeath, ClearingAnUnsetReadProtectionStops) {
    const PageManager::RegionMask mask = Mask({3});
    // The extra parentheses around the call keep the comma between the template arguments from
    // splitting the macro's arguments.
    EXPECT_EXIT(
        {
            PageManager manager{nullptr};
            (manager.UpdatePageWatchersForRegion<false, true>(Base, mask));
        },
        ::testing::ExitedWithCode(23), "Not enough watchers");
}

TEST(PageManagerDeath, WatchCountOverflowStopsBeforeTheReadFlag) {
    EXPECT_EXIT(
        {
            PageManager manager{nullptr};
            for (int i = 0; i < 127; ++i) {
                // Brings the count to 127, the highest it may reach. One more would carry into the
                // next bit, which holds the read flag.
                manager.UpdatePageWatchers<true>(Base, Page);
            }
            if (manager.PageState(Base) != 127) {
                // Exits with a code other than 23, so a wrong count before the last update cannot
                // pass as the expected stop.
                std::exit(1);
            }
            manager.UpdatePageWatchers<true>(Base, Page);
        },
        ::testing::ExitedWithCode(23), "Too many watchers");
}

TEST(PageManagerDeath, UnalignedMultiRunRegionStops) {
    // Two separate runs, since it is the multi-run path that requires the base to be aligned to a
    // region; Base + Page is only page-aligned.
    const PageManager::RegionMask mask = Mask({0, 2});
    EXPECT_EXIT(
        {
            PageManager manager{nullptr};
            (manager.UpdatePageWatchersForRegion<true, false>(Base + Page, mask));
        },
        ::testing::ExitedWithCode(23), "UpdatePageWatchersForRegion: Assertion Failed!");
}

// A region base near 2^64 or past 2^40, aligned or not and whatever its mask,
// stops before any page is formed from it (a wrapped address would change
// low pages).
TEST(PageManagerDeath, RegionBeyondTheAddressSpaceStops) {
    // The third base is the last aligned region below 2^64, and the fourth is the first address
    // past the 2^40 limit, so alignment alone does not let a base through.
    const struct {
        u64 base;
        PageManager::RegionMask mask;
    } cases[] = {
        {~u64{0} - 0xffe, Mask({1, 2})}, // one run, unaligned: page 1 wraps to address 1
        {~u64{0} - 0xffe, Mask({1, 3})},
        {~u64{0} - PageManager::RegionSize + 1, Mask({0})},
        {u64{1} << 40, Mask({0})},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                PageManager manager{nullptr};
                (manager.UpdatePageWatchersForRegion<true, false>(c.base, c.mask));
            },
            ::testing::ExitedWithCode(23), "outside the guest address space")
            << std::hex << c.base;
    }
}

// The range starts on the last valid page and only its second page lies at 2^40, so the end has to
// be checked as well as the start.
TEST(PageManagerDeath, RangeBeyondTheAddressSpaceStops) {
    EXPECT_EXIT(
        {
            PageManager manager{nullptr};
            manager.UpdatePageWatchers<true>((u64{1} << 40) - Page, 2 * Page);
        },
        ::testing::ExitedWithCode(23), "outside the guest address space");
}

} // namespace

namespace {

// Lock statistics of a command-processor thread: evaluated every 4096 stripe
// acquisitions, a window opens at the first evaluation after frames began,
// the report comes at the first evaluation 512 frames later.
TEST(PageManager, LockStatisticsReportPerFrameWindow) {
    // When info lines are off, the test runs itself again in a child process with the level raised
    // and passes on the child's result.
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        // The report is an info line, and the threshold is read once.
        const auto run = testing_support::RunTestWith(
            "PageManager.LockStatisticsReportPerFrameWindow", {"TOVI_GPU_LOG=info"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return;
    }
    namespace FaultMonitor = Common::FaultMonitor;
    setenv("ORVANE_PAGE_LOCK_STATS", "1", 1);
    MappedRasterizer rasterizer;
    PageManager manager{&rasterizer};
    unsetenv("ORVANE_PAGE_LOCK_STATS");
    // Marks this thread as a command-processor thread, the kind whose lock acquisitions are
    // counted.
    FaultMonitor::t_is_cp_thread = true;
    // Each one-page update takes one stripe lock, so 2048 pairs give exactly the 4096 acquisitions
    // that trigger one evaluation. Pairing each watch with its removal also keeps the count far
    // from its limit of 127.
    const auto acquire_4096 = [&] {
        for (int i = 0; i < 2048; ++i) {
            manager.UpdatePageWatchers<true>(Base, Page);
            manager.UpdatePageWatchers<false>(Base, Page);
        }
    };
    const auto report_after = [&](u64 frames) {
        // The frame count is stored before the batch, so the evaluation at the batch's end sees
        // it.
        FaultMonitor::present_count.store(frames);
        testing::internal::CaptureStderr();
        acquire_4096();
        return testing::internal::GetCapturedStderr().find("PageLockSpin:") != std::string::npos;
    };
    EXPECT_FALSE(report_after(0));  // no frame yet: no window
    EXPECT_FALSE(report_after(10)); // opens the window, counters from zero
    // The window opened at frame 10, so frame 521 is only 511 frames in, one short of a report.
    EXPECT_FALSE(report_after(521));
    // 522 - 10 is 512 frames, so this batch brings the report.
    FaultMonitor::present_count.store(522);
    testing::internal::CaptureStderr();
    acquire_4096();
    const std::string log = testing::internal::GetCapturedStderr();
    // Both values outlive the test, so they are put back before any check can end it.
    FaultMonitor::t_is_cp_thread = false;
    FaultMonitor::present_count.store(0);
    // Two batches ran since the window opened, at frames 521 and 522: 8192 locks over 512 frames
    // give 16.0. Earlier batches do not count, and with a single thread no lock has to spin.
    EXPECT_NE(log.find("CountCpLock: PageLockSpin: stripe_pages=1024 frames=512 "
                       "cp_locks/frame=16.0 cp_spins/frame=0.00 (0.00% of locks) "
                       "cp_spin_us/frame=0.0"),
              std::string::npos)
        << log;
}

} // namespace
} // namespace page_manager_test
