// Boot progress: while the cache is warmed, stages are rebuilt, the game
// folder is scanned or programs are precompiled, the window title and the
// boot screen show what the boot is doing. Updates are throttled to one
// every 250 ms; the end call puts the window's own title back. The title is
// handed to the window thread ("port:window" owns the window and its
// events): nothing here calls SDL.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Vulkan {

// The total that ends the progress display.
inline constexpr u64 BootProgressEnd = ~u64{0};

struct BootProgressState {
    u64 last_update_ns{};
    std::string saved_title;
    bool title_saved{};
    // Steady-clock nanoseconds; tests give their own clock.
    u64 (*clock)(){};
};

// Draws one boot-screen frame (title, subtitle, fraction, first-time flag);
// the presenter installs it while it exists.
using BootScreenHook = void (*)(std::string_view, std::string_view, float, bool);
void SetBootScreenHook(BootScreenHook hook);
// Keeps the boot screen up until it has shown for `minimum` (title,
// subtitle, first-time flag); installed beside the frame hook.
using BootScreenHoldHook = void (*)(std::string_view, std::string_view, bool,
                                    std::chrono::milliseconds);
void SetBootScreenHoldHook(BootScreenHoldHook hook);
// Through the installed hooks; nothing without them.
void DrawBootScreen(std::string_view title, std::string_view subtitle, float fraction,
                    bool first_time);
void HoldBootScreenFor(std::string_view title, std::string_view subtitle, bool first_time,
                       std::chrono::milliseconds minimum);

// "Preparing shaders (one time)" or "Loading shaders", and "{label} {done} /
// {total}" ("{label} {done}" for a total of 0).
std::string BootProgressHeading(bool first_time);
std::string BootProgressText(std::string_view label, u64 done, u64 total);

// One update on `state`: nothing within 250 ms of the last one; else the
// window title "{heading}: {text}" and, for a fraction of 0 or more, a
// boot-screen frame. True when it showed something.
bool UpdateBootProgress(BootProgressState& state, std::string_view label, u64 done, u64 total,
                        bool first_time, float fraction);

// The process-wide display; a total of BootProgressEnd restores the title.
void ShowBootProgress(std::string_view label, u64 done, u64 total, bool first_time, float fraction);
// The process-wide state (tests set its clock).
BootProgressState& ProcessBootProgress();

} // namespace Vulkan
