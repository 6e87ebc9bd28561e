// The draw sampler's probe (ORVANE_DRAW_SAMPLE): one per draw, owned by the
// draw entry. A sampled draw stores the steady clock in twenty time slots
// t1-t20 as it passes the draw path's marks (the entry fills t1 and t2, the
// draw tail the rest); its finish adds the ten stage durations to the
// thread's sums, and every 4,096 sampled draws of a thread one "DrawSample"
// line gives the mean of each stage. An unsampled draw costs one flag test
// per mark.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "common/types.h"

namespace Common {

class DrawSampleProbe {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr u32 kSlots = 20;
    static constexpr u32 kStages = 10;
    static constexpr u64 kWindow = 4096;
    // The generator's seed on every thread.
    static constexpr u32 kSeed = 0xA57A6123;

    // A thread's sums over the current window (nanoseconds).
    struct ThreadStats {
        u64 window_count{};
        u64 total_count{};
        u64 seq{};
        u64 span_ns{};
        std::array<u64, kStages> stage_ns{};
    };

    // One xorshift32 step (13 left, 17 right, 5 left).
    static constexpr u32 Next(u32 state) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // The calling thread's generator.
    static u32& RandomState();
    // Advances the thread's generator: a draw is sampled when the new
    // state's low 7 bits are zero (about one draw in 128).
    static bool Decide() {
        u32& state = RandomState();
        state = Next(state);
        return (state & 0x7F) == 0;
    }
    static ThreadStats& Stats();

    // Starts the probe of a draw: the sample decision and, when sampled, t1.
    void Start(bool sample) {
        active = sample && Decide();
        Mark(1);
    }
    // A draw whose sample decision was taken before (Decide) and whose
    // pipeline was looked up before (a split draw record): t2 is t1.
    void StartDecided(bool sampled) {
        active = sampled;
        Mark(1);
        t[1] = t[0];
    }
    // Stores the steady clock in slot n (1-20) of a sampled draw.
    void Mark(u32 n) {
        if (active) {
            t[n - 1] = Clock::now();
        }
    }
    // After mark t20 of a sampled draw: adds its durations to `stats`; at
    // the window's end returns the line (built only when `build_line`) and
    // starts the next window either way. An inactive probe does nothing.
    std::optional<std::string> Finish(ThreadStats& stats, bool build_line);
    // The same on the thread's statistics, logging the line at Info.
    void Finish();

    bool active = false;
    std::array<Clock::time_point, kSlots> t{};
};

} // namespace Common
