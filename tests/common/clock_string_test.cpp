/*
 * Checks the clock's frequency arithmetic and tick conversions, then the string splitting and
 * lower-casing helpers. The arithmetic tests run on fixed tables, so their results do not depend
 * on the host. The conversion test reads the real counter and therefore checks bounds instead of
 * exact values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/native_clock.h"
#include "common/string_util.h"

namespace {

TEST(NativeClock, FrequencyRoundsToHundredKilohertz) {
    // Rounds to the nearest 100,000 with halves going up: 2,999,949,999 falls to 2,999,900,000,
    // one more reaches 3,000,000,000, and 49,999 falls to 0.
    const struct {
        u64 measured;
        u64 reported;
    } cases[] = {
        {2'999'949'999, 2'999'900'000},
        {2'999'950'000, 3'000'000'000},
        {3'000'000'000, 3'000'000'000},
        {49'999, 0},
        {50'000, 100'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::RoundFrequency(c.measured), c.reported) << c.measured;
    }
}

TEST(NativeClock, TicksPerSecondMatchesWideArithmetic) {
    const struct {
        u64 ticks;
        u64 elapsed_ns;
    } cases[] = {
        {300'000'123, 100'000'000},
        {299'999'999, 100'000'007},
        {1, 3},
        {3'000'000'000ull * 5, 5'000'000'001ull},
        {~0ull / 2, 1'000'000'000},
    };
    for (const auto& c : cases) {
        // The product can pass 64 bits, as in the last case, so the reference divides in 128 bits.
        // The quotient is truncated: 1 tick in 3 ns gives 333,333,333.
        const auto wide = static_cast<unsigned __int128>(c.ticks) * 1'000'000'000u / c.elapsed_ns;
        EXPECT_EQ(Common::TicksPerSecond(c.ticks, c.elapsed_ns), static_cast<u64>(wide))
            << c.ticks << " / " << c.elapsed_ns;
    }
}

TEST(NativeClock, ConvertsTicksWithTheMeasuredFrequency) {
    const Common::NativeClock clock;
    const u64 frequency = clock.GetTscFrequency();
    EXPECT_GT(frequency, 100'000'000u);
    EXPECT_EQ(frequency % 100'000, 0u);

    // A base one second of ticks in the past reads as about one second.
    const Common::NativeClock fixed{2'000'000'000};
    const u64 base = fixed.GetUptime() - 2'000'000'000;
    const auto ms = fixed.GetTimeMS(base).count();
    EXPECT_GE(ms, 1000);
    // Wide upper bound, since the thread may be descheduled between the two readings.
    EXPECT_LT(ms, 60'000);
    EXPECT_GE(fixed.GetTimeUS(base).count(), 1'000'000);
    EXPECT_GE(fixed.GetTimeNS(base).count(), 1'000'000'000);
}

TEST(StringUtil, SplitKeepsInnerEmptyPieces) {
    using Pieces = std::vector<std::string>;
    // Only a trailing empty piece is dropped: "a,b," gives two pieces and "," gives one empty
    // piece.
    const struct {
        std::string text;
        Pieces pieces;
    } cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,b,", {"a", "b"}}, {"", {}}, {",", {""}}, {"solo", {"solo"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::SplitString(c.text, ','), c.pieces) << c.text;
    }
}

TEST(StringUtil, LowerCasing) {
    // The bytes of the non-ASCII letter must come through unchanged.
    EXPECT_EQ(Common::ToLower("MiXeD 123 ÄB"), "mixed 123 Äb");
    std::string text = "ABC";
    Common::ToLowerInPlace(text);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(Common::U8stringToString(u8"bytes"), "bytes");
}

} // namespace
