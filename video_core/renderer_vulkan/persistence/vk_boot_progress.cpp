/*
 * Turns a boot step's label and counts into a heading and a text, then sends them to the window
 * title and, through installed hooks, to the boot screen. The hooks are atomic pointers loaded
 * afresh for each draw, and a null one means nothing is drawn. UpdateBootProgress throttles by the
 * state it is given. ShowBootProgress does the same on one process-wide state and takes
 * BootProgressEnd as the order to clear the title.
 */
#include "video_core/renderer_vulkan/persistence/vk_boot_progress.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "shim/window.h"

namespace Vulkan {

namespace {

constexpr u64 BootProgressIntervalNs = 250'000'000;

std::atomic<BootScreenHook> g_boot_screen_hook{nullptr};
std::atomic<BootScreenHoldHook> g_boot_screen_hold_hook{nullptr};

u64 BootProgressSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

void SetBootScreenHook(BootScreenHook hook) {
    g_boot_screen_hook.store(hook, std::memory_order_release);
}

void SetBootScreenHoldHook(BootScreenHoldHook hook) {
    g_boot_screen_hold_hook.store(hook, std::memory_order_release);
}

void DrawBootScreen(std::string_view title, std::string_view subtitle, float fraction,
                    bool first_time) {
    if (const BootScreenHook hook = g_boot_screen_hook.load(std::memory_order_acquire)) {
        hook(title, subtitle, fraction, first_time);
    }
}

void HoldBootScreenFor(std::string_view title, std::string_view subtitle, bool first_time,
                       std::chrono::milliseconds minimum) {
    if (const BootScreenHoldHook hook = g_boot_screen_hold_hook.load(std::memory_order_acquire)) {
        hook(title, subtitle, first_time, minimum);
    }
}

std::string BootProgressHeading(bool first_time) {
    return first_time ? "Preparing shaders (one time)" : "Loading shaders";
}

std::string BootProgressText(std::string_view label, u64 done, u64 total) {
    return total != 0 ? fmt::format("{} {} / {}", label, done, total)
                      : fmt::format("{} {}", label, done);
}

bool UpdateBootProgress(BootProgressState& state, std::string_view label, u64 done, u64 total,
                        bool first_time, float fraction) {
    const u64 now = state.clock != nullptr ? state.clock() : BootProgressSteadyNs();
    // A last_update_ns of 0 means nothing was shown yet, so the first update passes. After one at
    // 1000 ms, a call at 1200 ms is dropped and one at 1250 ms is shown.
    if (state.last_update_ns != 0 && now - state.last_update_ns < BootProgressIntervalNs) {
        return false;
    }
    // Set before the outputs are looked at, so an update that finds no window and no hook still
    // uses up the interval.
    state.last_update_ns = now;
    const std::string heading = BootProgressHeading(first_time);
    const std::string text = BootProgressText(label, done, total);
    if (Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire)) {
        state.title_saved = true;
        window->SetProgressTitle(fmt::format("{}: {}", heading, text));
    }
    // A negative fraction updates the title alone and leaves the boot screen as it is.
    if (fraction >= 0.0f) {
        if (const BootScreenHook hook = g_boot_screen_hook.load(std::memory_order_acquire)) {
            hook(heading, text, fraction, first_time);
        }
    }
    return true;
}

BootProgressState& ProcessBootProgress() {
    static BootProgressState state;
    return state;
}

void ShowBootProgress(std::string_view label, u64 done, u64 total, bool first_time,
                      float fraction) {
    BootProgressState& state = ProcessBootProgress();
    if (total == BootProgressEnd) {
        // Only a title that an update replaced is cleared; an end call with no shown update before
        // it leaves the window alone.
        if (state.title_saved) {
            if (Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire)) {
                window->SetProgressTitle({});
            }
        }
        state.title_saved = false;
        return;
    }
    UpdateBootProgress(state, label, done, total, first_time, fraction);
}

} // namespace Vulkan
