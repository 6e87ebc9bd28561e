// The memory tracker and range additions under their switches: the
// range-add memo (ORVANE_RANGE_ADD_SKIP), the relaxed GPU-modified check
// compared with the locked one (ORVANE_GPU_MOD_RELAXED=2), and read
// protection lifted when GPU-modified pages are cleared (TOVI_READBACKS=2,
// read on first use). The load-time switches are set as the loader would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "common/fault_monitor.h"
#include "core/startup_switches.h"
#include "tests/video_core/page_manager/protect_runtime.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/buffer_cache/tracking/range_set.h"
#include "video_core/buffer_cache/readback/readback_switches.h"

namespace tracker_modes_test {
namespace {

using VideoCore::MemoryTracker;

constexpr u64 kBase = u64{0x10} << 30;
constexpr u64 kPage = 4096;

TEST(RangeAddMemo, SkipsARangeUntilTheNextClear) {
    Core::Switches::range_add_skip = true;
    VideoCore::GpuRangeSet set{1};
    VideoCore::AddGpuModified(set, 0x1000, 0x1000);
    VideoCore::AddGpuModified(set, 0x1000, 0x800);
    EXPECT_EQ(set.memo_adds, 2u);
    EXPECT_EQ(set.memo_contained, 1u);
    // Without a clear the memo still answers for a range taken out.
    set.Subtract(0x1000, 0x1000);
    VideoCore::AddGpuModified(set, 0x1000, 0x800);
    EXPECT_FALSE(set.Contains(0x1000, 0x800));
    EXPECT_EQ(set.memo_contained, 2u);
    // After a clear the range is checked again, and added.
    MemoryTracker::gpu_clear_epoch.fetch_add(1);
    VideoCore::AddGpuModified(set, 0x1000, 0x800);
    EXPECT_TRUE(set.Contains(0x1000, 0x800));
    EXPECT_EQ(set.memo_contained, 2u);
    Core::Switches::range_add_skip = false;
}

TEST(TrackerModes, RelaxedGpuChecksAgreeWithTheLockedOnes) {
    test::IdleRasterizer rasterizer;
    VideoCore::PageManager manager{&rasterizer};
    MemoryTracker tracker{manager};
    tracker.CreateRegion(kBase / MemoryTracker::kRegionSize)->gpu_modified.Set(9);
    VideoCore::g_gpu_mod_relaxed = 2;
    Common::FaultMonitor::t_is_cp_thread = true;
    EXPECT_TRUE(tracker.IsRegionGpuModified(kBase + 9 * kPage, 1));
    EXPECT_FALSE(tracker.IsRegionGpuModified(kBase + 10 * kPage, kPage));
    EXPECT_FALSE(tracker.IsRegionGpuModified(kBase + MemoryTracker::kRegionSize, kPage));
    Common::FaultMonitor::t_is_cp_thread = false;
    VideoCore::g_gpu_mod_relaxed = 0;
    EXPECT_EQ(tracker.RelaxedChecks(), 3u);
    EXPECT_EQ(tracker.RelaxedMismatches(), 0u);
}

TEST(TrackerModes, ClearingGpuPagesLiftsReadProtectionOnce) {
    setenv("TOVI_READBACKS", "2", 1);
    ASSERT_EQ(VideoCore::ReadbacksMode(), 2);
    test::IdleRasterizer rasterizer;
    VideoCore::PageManager manager{&rasterizer};
    MemoryTracker tracker{manager};
    MemoryTracker::Region* region = tracker.CreateRegion(kBase / MemoryTracker::kRegionSize);
    // What the GPU marking leaves: the page GPU-modified and read-protected.
    region->gpu_modified.Set(3);
    region->read_mirror.Clear(3);
    std::vector<VideoCore::DeferredWatch> sink;
    VideoCore::g_deferred_watch = &sink;
    tracker.ClearRegionGpuModified(kBase, MemoryTracker::kRegionSize);
    tracker.ClearRegionGpuModified(kBase, MemoryTracker::kRegionSize);
    VideoCore::g_deferred_watch = nullptr;
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_TRUE(sink[0].is_read);
    EXPECT_FALSE(sink[0].track);
    EXPECT_TRUE(sink[0].mask.Test(3));
    EXPECT_EQ(sink[0].mask.FirstRange(), (std::pair<std::size_t, std::size_t>{3, 4}));
}

} // namespace
} // namespace tracker_modes_test
