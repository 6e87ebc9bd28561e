// A clock on the CPU's time-stamp counter with a measured frequency.
#pragma once

#include <chrono>

#include "common/types.h"

namespace Common {

// Measures the TSC frequency against the real-time clock over 100 ms and
// rounds it to 100 kHz.
u64 EstimateRDTSCFrequency();

// ticks x 10^9 / elapsed_ns without overflow.
u64 TicksPerSecond(u64 ticks, u64 elapsed_ns);

// Rounds a frequency to the nearest 100 kHz (halves round up).
u64 RoundFrequency(u64 hz);

// The time-stamp counter read between two load fences.
u64 FencedRDTSC();

class NativeClock {
public:
    // Measures the frequency; takes about 100 ms.
    NativeClock();
    // With a known frequency, for callers that measured it already.
    explicit NativeClock(u64 tsc_frequency);

    u64 GetTscFrequency() const {
        return rdtsc_frequency;
    }

    u64 GetUptime() const;
    std::chrono::nanoseconds GetTimeNS(u64 base = 0) const;
    std::chrono::microseconds GetTimeUS(u64 base = 0) const;
    std::chrono::milliseconds GetTimeMS(u64 base = 0) const;

private:
    u64 rdtsc_frequency;
    u64 ns_rdtsc_factor;
    u64 us_rdtsc_factor;
    u64 ms_rdtsc_factor;
};

} // namespace Common
