// A fixed-size bit set with run queries: the page masks of 4 MiB guest
// regions (1024 bits, one per 4 KiB page). Bit i is bit (i mod 64) of word
// i / 64; a run of set bits may cross word boundaries.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "common/types.h"

namespace Common {

template <std::size_t N>
class BitArray {
    static_assert(N % 64 == 0, "BitArray holds whole 64-bit words");

public:
    static constexpr std::size_t Bits = N;
    static constexpr std::size_t Words = N / 64;

    // [start, end) of a run of set bits; (N, N) when there is none.
    using Range = std::pair<std::size_t, std::size_t>;

    constexpr bool Test(std::size_t i) const {
        return ((words[i / 64] >> (i % 64)) & 1) != 0;
    }
    constexpr void Set(std::size_t i) {
        words[i / 64] |= u64{1} << (i % 64);
    }
    constexpr void Clear(std::size_t i) {
        words[i / 64] &= ~(u64{1} << (i % 64));
    }
    // Sets the bits [start, end).
    constexpr void SetRange(std::size_t start, std::size_t end) {
        for (std::size_t i = start; i < end; ++i) {
            Set(i);
        }
    }
    constexpr void Reset() {
        words = {};
    }
    constexpr bool None() const {
        for (const u64 word : words) {
            if (word != 0) {
                return false;
            }
        }
        return true;
    }

    // The lowest run of set bits.
    constexpr Range FirstRange() const {
        return NextRange(0);
    }

    // The first run that starts at or after bit `i`; a run that holds bit i
    // starts at i.
    constexpr Range NextRange(std::size_t i) const {
        const std::size_t start = FindFrom(i, true);
        if (start >= N) {
            return {N, N};
        }
        return {start, FindFrom(start, false)};
    }

    // One past the highest set bit; 0 when no bit is set.
    constexpr std::size_t LastRangeEnd() const {
        for (std::size_t w = Words; w-- > 0;) {
            if (words[w] != 0) {
                return w * 64 + 64 - static_cast<std::size_t>(std::countl_zero(words[w]));
            }
        }
        return 0;
    }

    std::array<u64, Words> words{};

private:
    // The first bit at or after `i` whose value is `value`; N when none.
    constexpr std::size_t FindFrom(std::size_t i, bool value) const {
        if (i >= N) {
            return N;
        }
        std::size_t w = i / 64;
        u64 word = (value ? words[w] : ~words[w]) & (~u64{0} << (i % 64));
        while (word == 0) {
            if (++w == Words) {
                return N;
            }
            word = value ? words[w] : ~words[w];
        }
        return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
    }
};

} // namespace Common
