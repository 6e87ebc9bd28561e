// The texture table's kills as the back statistics window counts them: with
// the table on, a kill of an image stamped with the table's generation
// drops the whole table (or, with the second version, the image's slot)
// and counts in the window's "kills" (or "image kills"); an image of an
// older generation is not in the table and counts nothing.
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/texture_cache/image.h"

namespace {

namespace T = VideoCore::TexTable;
using AmdGpu::LeanStats::Back;

TEST(TexTableKills, AKillOfAnImageInTheTableCountsInTheBackWindow) {
    if (T::Mode() == 0) {
        // Read once at start-up: a run of the whole program without it.
        const auto run = testing_support::RunTestWith(
            "TexTableKills.AKillOfAnImageInTheTableCountsInTheBackWindow", {"ORVANE_TEX_TABLE=1"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return;
    }
    const auto& window = AmdGpu::LeanStats::BackBlock().back;
    const Back field = T::V2() ? Back::TexImageKills : Back::TexKills;
    const u64 kills = window.Get(field);
    const u64 total = T::V2() ? T::g_img_kills.load() : T::g_kills.load();
    T::g_gen.fetch_add(1);
    const u64 stamp = T::g_gen.load();
    T::KillImage(stamp, 7);
    EXPECT_EQ(window.Get(field) - kills, 1u);
    EXPECT_EQ((T::V2() ? T::g_img_kills.load() : T::g_kills.load()) - total, 1u);
    // The table has moved on (or the slot's epoch has): an image of the old
    // generation, or one never stamped, is not in it.
    const u64 stale = T::V2() ? stamp - 1 : stamp;
    T::KillImage(stale, 7);
    T::KillImage(0, 7);
    EXPECT_EQ(window.Get(field) - kills, 1u);
}

} // namespace
