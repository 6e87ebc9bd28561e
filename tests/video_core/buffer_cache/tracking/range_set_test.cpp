// The GPU-written range set: both representations against a plain
// boost::icl interval set under random operations, the cases at region
// borders and the 2^40 limit.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include <boost/icl/interval_set.hpp>

#include "video_core/buffer_cache/tracking/range_set.h"

namespace range_set_test {

namespace {

using VideoCore::GpuRangeSet;
using Pieces = std::vector<std::pair<u64, u64>>;

constexpr u64 kRegion = GpuRangeSet::kRegionSize;

Pieces Walk(GpuRangeSet& set, u64 address, u64 size) {
    Pieces found;
    set.ForEachInRange(address, size, [&](u64 start, u64 end) { found.emplace_back(start, end); });
    return found;
}

TEST(GpuRangeSet, TouchingRangesJoinAndSplitInEveryMode) {
    for (const int mode : {0, 1, 2}) {
        GpuRangeSet set{mode};
        set.Add(0x1000, 0x1000);
        set.Add(0x2000, 0x1000);
        EXPECT_EQ(set.IntervalCount(), 1u) << mode;
        EXPECT_TRUE(set.Contains(0x1000, 0x2000)) << mode;
        EXPECT_FALSE(set.Contains(0x1000, 0x2001)) << mode;
        set.Subtract(0x1800, 0x100);
        EXPECT_EQ(set.IntervalCount(), 2u) << mode;
        EXPECT_EQ(Walk(set, 0, 0x10000), (Pieces{{0x1000, 0x1800}, {0x1900, 0x3000}})) << mode;
        EXPECT_EQ(Walk(set, 0x1700, 0x300), (Pieces{{0x1700, 0x1800}, {0x1900, 0x1A00}})) << mode;
        EXPECT_TRUE(Walk(set, 0x1000, 0).empty()) << mode;
        EXPECT_EQ(set.Mismatches(), 0u) << mode;
    }
}

// An add inside one interval (up to its very end) leaves the set as it is;
// one reaching a byte beyond it, or starting just before it, grows it.
TEST(GpuRangeSet, AnAddInsideAnIntervalLeavesItAndOneBeyondGrowsIt) {
    struct Case {
        u64 address;
        u64 size;
        Pieces after;
    };
    const Case cases[] = {
        {0x1000, 0x2000, {{0x1000, 0x3000}}},
        {0x1400, 0x100, {{0x1000, 0x3000}}},
        {0x2000, 0x1000, {{0x1000, 0x3000}}},
        {0x2000, 0x1001, {{0x1000, 0x3001}}},
        {0xFFF, 0x10, {{0xFFF, 0x3000}}},
        {0x3000, 0x10, {{0x1000, 0x3010}}},
        {0x3001, 0x10, {{0x1000, 0x3000}, {0x3001, 0x3011}}},
    };
    for (const int mode : {0, 1, 2}) {
        for (const Case& c : cases) {
            GpuRangeSet set{mode};
            set.Add(0x1000, 0x2000);
            set.Add(c.address, c.size);
            EXPECT_EQ(Walk(set, 0, 0x10000), c.after) << mode << " " << c.address;
            EXPECT_EQ(set.IntervalCount(), c.after.size()) << mode << " " << c.address;
            EXPECT_EQ(set.Mismatches(), 0u) << mode;
        }
    }
}

TEST(GpuRangeSet, ARegionBorderIsTwoFlatPiecesAndOneRange) {
    for (const int mode : {1, 2}) {
        GpuRangeSet set{mode};
        EXPECT_FALSE(set.Contains(0x1000, 0x10)) << mode;
        set.Add(kRegion - 0x100, 0x200);
        EXPECT_EQ(set.FlatPieces(), 2u) << mode;
        EXPECT_EQ(Walk(set, 0, 2 * kRegion), (Pieces{{kRegion - 0x100, kRegion + 0x100}})) << mode;
        EXPECT_TRUE(set.Contains(kRegion - 0x100, 0x200)) << mode;
        // A range ending exactly at a region's end stays in that region.
        set.Add(2 * kRegion - 0x40, 0x40);
        EXPECT_EQ(set.FlatPieces(), 3u) << mode;
        EXPECT_EQ(Walk(set, 2 * kRegion - 0x40, 0x40), (Pieces{{2 * kRegion - 0x40, 2 * kRegion}}));
        EXPECT_EQ(set.Mismatches(), 0u) << mode;
    }
}

TEST(GpuRangeSet, RangesUpToTheAddressLimit) {
    constexpr u64 kLimit = GpuRangeSet::kAddressLimit;
    for (const int mode : {0, 1, 2}) {
        GpuRangeSet set{mode};
        set.Add(kLimit - 0x1000, 0x1000);
        EXPECT_TRUE(set.Contains(kLimit - 0x1000, 0x1000)) << mode;
        EXPECT_EXIT(set.Add(kLimit - 0x1000, 0x1001), testing::ExitedWithCode(23),
                    "GpuRangeSet: range 0xfffffff000\\+0x1001");
        EXPECT_EXIT(set.Subtract(~0ull - 0xF, 0x20), testing::ExitedWithCode(23),
                    "GpuRangeSet: range");
    }
}

// A million random additions, subtractions and queries over a few regions
// (so that pieces touch, cross borders and split), each answer compared
// with a plain interval set.
TEST(GpuRangeSet, RandomOperationsMatchTheIntervalSet) {
    for (const int mode : {0, 1, 2}) {
        GpuRangeSet set{mode};
        boost::icl::interval_set<u64> expected;
        std::mt19937_64 random{1234 + static_cast<u64>(mode)};
        const u64 span = 4 * kRegion;
        u64 differences = 0;
        const int operations = mode == 1 ? 1'000'000 : 200'000;
        for (int i = 0; i < operations; ++i) {
            const u64 kind = random() % 8;
            const u64 address = kRegion + (random() % span) / 16 * 16;
            const u64 size = (random() % 4 == 0) ? random() % (kRegion * 2) : random() % 0x4000;
            const auto interval = boost::icl::interval<u64>::right_open(address, address + size);
            if (kind < 3) {
                set.Add(address, size);
                expected.add(interval);
            } else if (kind < 5) {
                set.Subtract(address, size);
                expected.subtract(interval);
            } else if (kind < 7) {
                Pieces want;
                if (size != 0) {
                    const auto [first, last] = expected.equal_range(interval);
                    for (auto it = first; it != last; ++it) {
                        want.emplace_back(std::max(it->lower(), address),
                                          std::min(it->upper(), address + size));
                    }
                }
                differences += Walk(set, address, size) != want;
            } else {
                differences += set.Contains(address, size) !=
                               (size == 0 || boost::icl::contains(expected, interval));
            }
        }
        EXPECT_EQ(differences, 0u) << mode;
        EXPECT_EQ(set.Mismatches(), 0u) << mode;
        if (mode == 0) {
            // The interval set alone: an add inside one interval is no add.
            EXPECT_EQ(set.IntervalCount(), boost::icl::interval_count(expected));
            continue;
        }
        EXPECT_EQ(
            set.FlatPieces(), boost::icl::interval_count(expected) +
                                  // Intervals crossing a border are two pieces.
                                  [&] {
                                      u64 crossing = 0;
                                      for (const auto& it : expected) {
                                          crossing +=
                                              (it.upper() - 1) / kRegion - it.lower() / kRegion;
                                      }
                                      return crossing;
                                  }())
            << mode;
    }
}

} // namespace
} // namespace range_set_test
