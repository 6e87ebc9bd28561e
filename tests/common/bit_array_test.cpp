// Run queries of the region page mask.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "common/bit_array.h"

namespace {

using Mask = Common::BitArray<1024>;
using Range = Mask::Range;

// Each pair is a half-open run, so {60, 70} sets bits 60 to 69; an empty list leaves the mask with
// no bit set.
Mask Of(std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
    Mask mask;
    for (const auto& [start, end] : runs) {
        mask.SetRange(start, end);
    }
    return mask;
}

TEST(BitArray, RunQueries) {
    struct Case {
        Mask mask;
        Range first;
        // One past the highest set bit. An empty mask gives 0 here, while first reports the
        // missing run as {1024, 1024}.
        std::size_t last_end;
    };
    const Case cases[] = {
        {Of({}), {1024, 1024}, 0},
        {Of({{0, 1}}), {0, 1}, 1},
        {Of({{60, 70}}), {60, 70}, 70},                // across a word boundary
        {Of({{64, 128}, {200, 201}}), {64, 128}, 201}, // a whole word
        {Of({{1000, 1024}}), {1000, 1024}, 1024},
        {Of({{0, 1024}}), {0, 1024}, 1024},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.mask.FirstRange(), c.first);
        EXPECT_EQ(c.mask.LastRangeEnd(), c.last_end);
    }
}

TEST(BitArray, NextRange) {
    // The middle run crosses from bit 63 into bit 64, and the last one holds only the final bit.
    const Mask mask = Of({{3, 5}, {63, 66}, {1023, 1024}});
    EXPECT_EQ(mask.NextRange(0), (Range{3, 5}));
    EXPECT_EQ(mask.NextRange(4), (Range{4, 5})); // a run holding bit i starts at i
    EXPECT_EQ(mask.NextRange(5), (Range{63, 66}));
    EXPECT_EQ(mask.NextRange(66), (Range{1023, 1024}));
    EXPECT_EQ(mask.NextRange(1024), (Range{1024, 1024}));
    // Ends are exclusive, so bit 5 is already outside the only run.
    EXPECT_EQ(Of({{3, 5}}).NextRange(5), (Range{1024, 1024}));
}

} // namespace
