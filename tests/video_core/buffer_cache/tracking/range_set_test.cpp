// The GPU-written range set: both representations against a plain
// boost::icl interval set under random operations, the cases at region
// borders and the 2^40 limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// A set of a few adds and subtracts in 64 bytes across a region border,
// where an add often lies inside, ends at, starts at or overlaps an
// interval's end, has size 0, or refills a hole a subtract left: every
// step's pieces, interval count and answers against one flag per byte.
TEST(GpuRangeSet, DenseAddsAtIntervalEndsMatchABytePerByteModel) {
    constexpr u64 kBase = kRegion - 32;
    constexpr u64 kSpan = 64;
    const auto model_pieces = [](const std::array<bool, kSpan>& bytes, u64 lo, u64 hi) {
        Pieces out;
        for (u64 i = lo; i < hi; ++i) {
            if (!bytes[i]) {
                continue;
            }
            if (!out.empty() && out.back().second == kBase + i) {
                out.back().second++;
            } else {
                out.emplace_back(kBase + i, kBase + i + 1);
            }
        }
        return out;
    };
    for (const int mode : {0, 1, 2}) {
        std::mt19937_64 random{77 + static_cast<u64>(mode)};
        u64 differences = 0;
        for (int run = 0; run < 400; ++run) {
            GpuRangeSet set{mode};
            std::array<bool, kSpan> bytes{};
            for (int step = 0; step < 24; ++step) {
                const u64 lo = random() % (kSpan + 1);
                const u64 size = random() % 3 == 0 ? 0 : random() % (kSpan - lo + 1);
                if (random() % 3 != 0) {
                    set.Add(kBase + lo, size);
                    std::fill_n(bytes.begin() + lo, size, true);
                } else {
                    set.Subtract(kBase + lo, size);
                    std::fill_n(bytes.begin() + lo, size, false);
                }
                const Pieces all = model_pieces(bytes, 0, kSpan);
                differences += Walk(set, kBase, kSpan) != all;
                if (mode != 1) {
                    differences += set.IntervalCount() != all.size();
                }
                const u64 qlo = random() % (kSpan + 1);
                const u64 qsize = random() % (kSpan - qlo + 1);
                differences +=
                    Walk(set, kBase + qlo, qsize) != model_pieces(bytes, qlo, qlo + qsize);
                const bool held = std::all_of(bytes.begin() + qlo, bytes.begin() + qlo + qsize,
                                              [](bool b) { return b; });
                differences += set.Contains(kBase + qlo, qsize) != held;
            }
            EXPECT_EQ(set.Mismatches(), 0u) << mode;
        }
        EXPECT_EQ(differences, 0u) << mode;
    }
}

// A range whose end wraps past 2^64 is refused however it is added.
TEST(GpuRangeSet, AnAddWhoseEndWrapsIsRefused) {
    for (const int mode : {0, 1, 2}) {
        GpuRangeSet set{mode};
        set.Add(0x1000, 0x1000);
        EXPECT_EXIT(set.Add(~0ull - 0xF, 0x20), testing::ExitedWithCode(23),
                    "GpuRangeSet: range 0xfffffffffffffff0\\+0x20");
        EXPECT_EXIT(set.Add(0x1800, ~0ull), testing::ExitedWithCode(23), "GpuRangeSet: range");
        EXPECT_EXIT(static_cast<void>(set.Contains(0x1800, ~0ull)), testing::ExitedWithCode(23),
                    "GpuRangeSet: range");
    }
}

} // namespace
} // namespace range_set_test
