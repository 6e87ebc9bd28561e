// The window and the device the renderer benchmarks of one program share:
// made at the first case that needs them, so listing the cases needs no
// display. Running those cases needs one (run under xvfb-run).
#pragma once

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "shim/window.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace vk_bench {

inline Vulkan::Instance* g_instance = nullptr;

// The window and the device, made at the first call; false without a
// display.
inline bool MakeInstance() {
    if (g_instance != nullptr) {
        return true;
    }
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        return false;
    }
    Frontend::StartWindowThread("Tovi Vulkan benchmark", 320, 200);
    g_instance = new Vulkan::Instance{*g_window.load(), -1, false, false};
    return true;
}

// MakeInstance for a case: false, with the case skipped, without a display.
inline bool InstanceFor(benchmark::State& state) {
    if (MakeInstance()) {
        return true;
    }
    state.SkipWithError("needs a display: run under xvfb-run");
    return false;
}

} // namespace vk_bench
