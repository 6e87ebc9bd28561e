// The start and the end the renderer's probe programs share (the test side
// is vk_probe_fixture.h): standard output unbuffered, the store of compiled
// GLSL installed (support/spirv_store.h), the window thread up,
// the renderer's instance on that window with the validation layer, the
// probe's mode run, the device idle, the "end" line the tests wait for, and
// _exit with the mode's status (the window thread stays until the process
// ends, as in the runner).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "shim/window.h"
#include "tests/support/spirv_store.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace vk_probe {

// Writes the "end" line and leaves with `status`.
[[noreturn]] inline void EndProbe(int status) {
    std::printf("end\n");
    std::fflush(stdout);
    _exit(status);
}

// The mode (the first argument) with standard output unbuffered and the
// store of compiled GLSL installed; without a mode the probe leaves with 2 at
// once. For probes that start their window themselves, or build something
// other than a plain instance on it.
inline std::string ProbeMode(int argc, char** argv) {
    if (argc < 2) {
        _exit(2);
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    testing_support::InstallSpirvStore();
    return argv[1];
}

// Runs `run(instance, mode)` on the window's instance, then ends the probe
// with its status.
template <typename Run>
[[noreturn]] void ProbeMain(int argc, char** argv, const char* title, Run&& run, int width = 320,
                            int height = 200) {
    const std::string mode = ProbeMode(argc, argv);
    Frontend::StartWindowThread(title, width, height);
    int status = 2;
    {
        Vulkan::Instance instance{*g_window.load(), -1, true, false};
        status = run(instance, mode);
        static_cast<void>(instance.GetDevice().waitIdle());
    }
    EndProbe(status);
}

} // namespace vk_probe
