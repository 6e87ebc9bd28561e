/*
 * Turns CPU time-stamp ticks into time. The default constructor first measures the tick rate
 * against the system clock, and both constructors then store one fixed-point factor per unit, so a
 * reading costs a fenced counter read, a subtraction and a widening multiply instead of a
 * division. The base passed to a reading is a raw tick value from GetUptime, not a time.
 */
#include "common/native_clock.h"

#include <x86intrin.h>

#include <cerrno>
#include <ctime>

namespace Common {

namespace {

// ⌊numerator · 2^64 / divisor⌋, the fixed-point factor of a unit.
u64 GetFixedPoint64Factor(u64 numerator, u64 divisor) {
    // The quotient fits 64 bits only while numerator is below divisor, so the nanosecond factor
    // needs a counter faster than 1 GHz. At 2 GHz it is 2^63, and 3 ticks then give 1 ns, rounded
    // down.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(numerator) << 64;
    return static_cast<u64>(scaled / divisor);
}

// High 64 bits of a · b.
u64 MultiplyHigh(u64 a, u64 b) {
    return static_cast<u64>((static_cast<unsigned __int128>(a) * b) >> 64);
}

void SleepResumed(long nanoseconds) {
    timespec request{nanoseconds / 1'000'000'000, nanoseconds % 1'000'000'000};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

u64 RealTimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000ull + static_cast<u64>(now.tv_nsec);
}

} // namespace

u64 FencedRDTSC() {
    // The first fence lets earlier instructions finish before the read; the second holds later
    // ones back until it is done.
    _mm_lfence();
    const u64 tsc = __rdtsc();
    _mm_lfence();
    return tsc;
}

u64 TicksPerSecond(u64 ticks, u64 elapsed_ns) {
    constexpr u64 kNsPerSecond = 1'000'000'000ull;
    const u64 whole = ticks / elapsed_ns;
    const u64 rest = ticks % elapsed_ns;
    // Beyond a second of elapsed time the per-nanosecond split is empty.
    const u64 per_ns = elapsed_ns > kNsPerSecond ? 0 : kNsPerSecond / elapsed_ns;
    const u64 per_ns_rest = elapsed_ns > kNsPerSecond ? kNsPerSecond : kNsPerSecond % elapsed_ns;
    // Splitting both factors keeps the products small: 7 ticks in 3 ns give 2 * 10^9 + 1 *
    // 333,333,333 + 1 * 1 / 3 = 2,333,333,333. elapsed_ns must not be zero.
    return whole * kNsPerSecond + rest * per_ns + rest * per_ns_rest / elapsed_ns;
}

u64 RoundFrequency(u64 hz) {
    constexpr u64 kStep = 100'000;
    const u64 rounded = hz / kStep * kStep;
    // 2,999,950,000 lies 50,000 above its step and becomes 3,000,000,000.
    return hz - rounded >= kStep / 2 ? rounded + kStep : rounded;
}

u64 EstimateRDTSCFrequency() {
    FencedRDTSC();
    SleepResumed(1'000'000);
    FencedRDTSC();
    // Both ends read the system clock first and the counter second, so the delay between the two
    // reads largely cancels out.
    const u64 t0 = RealTimeNs();
    const u64 c0 = FencedRDTSC();
    SleepResumed(100'000'000);
    const u64 t1 = RealTimeNs();
    const u64 c1 = FencedRDTSC();
    return RoundFrequency(TicksPerSecond(c1 - c0, t1 - t0));
}

NativeClock::NativeClock() : NativeClock(EstimateRDTSCFrequency()) {}

NativeClock::NativeClock(u64 tsc_frequency)
    : rdtsc_frequency{tsc_frequency}, ns_rdtsc_factor{GetFixedPoint64Factor(1'000'000'000ull,
                                                                            tsc_frequency)},
      us_rdtsc_factor{GetFixedPoint64Factor(1'000'000ull, tsc_frequency)},
      ms_rdtsc_factor{GetFixedPoint64Factor(1'000ull, tsc_frequency)} {}

u64 NativeClock::GetUptime() const {
    return FencedRDTSC();
}

std::chrono::nanoseconds NativeClock::GetTimeNS(u64 base) const {
    return std::chrono::nanoseconds{MultiplyHigh(GetUptime() - base, ns_rdtsc_factor)};
}

std::chrono::microseconds NativeClock::GetTimeUS(u64 base) const {
    return std::chrono::microseconds{MultiplyHigh(GetUptime() - base, us_rdtsc_factor)};
}

std::chrono::milliseconds NativeClock::GetTimeMS(u64 base) const {
    return std::chrono::milliseconds{MultiplyHigh(GetUptime() - base, ms_rdtsc_factor)};
}

} // namespace Common
