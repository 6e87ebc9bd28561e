// The pure rules of the read path: the staging budget of a widened read
// window and the page span of a range.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "video_core/buffer_cache/coherence/coherence_common.h"
#include "video_core/buffer_cache/readback/readback_queue.h"

namespace coherence_rules_test {
namespace {

using VideoCore::PageSpan;
using VideoCore::StagingBudget;

constexpr u64 kMiB = 1ull << 20;

TEST(CoherenceRules, StagingBudgetRoundsEveryPieceTo64Bytes) {
    struct Case {
        const char* what;
        std::vector<std::pair<u64, u64>> pieces; // size, count
        bool fits;
        u64 total;
    };
    const Case cases[] = {
        {"nothing", {}, true, 0},
        {"one byte", {{1, 1}}, true, 64},
        {"one piece of 32 MiB", {{32 * kMiB, 1}}, true, 32 * kMiB},
        {"one piece over 32 MiB", {{32 * kMiB + 1, 1}}, false, 0},
        // A 1 MiB window of one-byte pieces every other byte reaches the
        // budget exactly and still fits.
        {"524,288 one-byte pieces", {{1, 524288}}, true, 32 * kMiB},
        {"one more byte piece", {{1, 524289}}, false, 32 * kMiB},
        {"two pieces rounding past", {{16 * kMiB + 1, 2}}, false, 16 * kMiB + 64},
    };
    for (const Case& c : cases) {
        StagingBudget budget;
        for (const auto& [size, count] : c.pieces) {
            for (u64 i = 0; i < count; ++i) {
                budget.Add(size);
            }
        }
        EXPECT_EQ(budget.fits, c.fits) << c.what;
        EXPECT_EQ(budget.total, c.total) << c.what;
    }
}

// The tick poller's ring: each tick at its index with the time it was
// seen; a jump of more than 8192 ticks enters only the newest 8192.
TEST(CoherenceRules, TickRingKeepsTheNewestTicks) {
    auto ring = std::make_unique<VideoCore::TickRing>();
    VideoCore::RecordTickRange(*ring, 0, 3, 100);
    VideoCore::RecordTickRange(*ring, 3, 5, 200);
    EXPECT_EQ(VideoCore::TickTime(*ring, 2), std::optional<u64>{100});
    EXPECT_EQ(VideoCore::TickTime(*ring, 5), std::optional<u64>{200});
    EXPECT_EQ(VideoCore::TickTime(*ring, 6), std::nullopt);
    EXPECT_EQ(VideoCore::TickTime(*ring, 0), std::nullopt);
    VideoCore::RecordTickRange(*ring, 5, 5, 300);
    EXPECT_EQ(VideoCore::TickTime(*ring, 5), std::optional<u64>{200}) << "no new tick";
    VideoCore::RecordTickRange(*ring, 5, 20000, 400);
    EXPECT_EQ(VideoCore::TickTime(*ring, 20000), std::optional<u64>{400});
    EXPECT_EQ(VideoCore::TickTime(*ring, 20000 - 8191), std::optional<u64>{400});
    EXPECT_EQ(VideoCore::TickTime(*ring, 20000 - 8192), std::nullopt);
    EXPECT_EQ(VideoCore::TickTime(*ring, 5), std::nullopt);
}

TEST(CoherenceRules, PageSpanCoversWholePages) {
    struct Case {
        u64 address, size, begin, end;
    };
    const Case cases[] = {
        {0x10000, 1, 0x10000, 0x11000},
        {0x10FFF, 2, 0x10000, 0x12000},
        {0x10000, 0x1000, 0x10000, 0x11000},
        {0x10010, 0, 0x10000, 0x10000},
        {~u64{0} - 0x10, 0x100, ~u64{0} & ~u64{0xFFF}, ~u64{0}},
    };
    for (const Case& c : cases) {
        const auto [begin, end] = PageSpan(c.address, c.size);
        EXPECT_EQ(begin, c.begin) << std::hex << c.address;
        EXPECT_EQ(end, c.end) << std::hex << c.address;
    }
}

} // namespace
} // namespace coherence_rules_test
