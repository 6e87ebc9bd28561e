// Tests that run one of the renderer's probe programs under Xvfb: skipped,
// with the reason, where xvfb-run or a Vulkan device is missing. The test
// program defines TOVI_XVFB_RUN (empty when xvfb-run is not installed).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace vk_probe {

struct ProbeSetup {
    const char* program;
    const char* screen = "640x480x24";
    // The scratch folder the renderer takes as its user folder.
    const char* user_folder = "vk_user";
    // The validation layer's synchronisation checks.
    bool sync_validation = true;
};

// The probe with `args`: the renderer's log at Info, SDL on X11, no settings
// file, a scratch user folder; `extra_env` comes last and wins.
inline testing_support::ProcessResult RunProbe(const ProbeSetup& setup,
                                               std::vector<std::string> args,
                                               const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {
        "TOVI_GPU_LOG=info", "SDL_VIDEO_DRIVER=x11", "TOVI_CONFIG=/nonexistent/tovi.ini",
        "TOVI_GPU_USER_DIR=" + testing_support::ScratchPath(setup.user_folder),
        "TOVI_SPIRV_STORE=" + testing_support::SpirvStoreFolder()};
    if (setup.sync_validation) {
        env.emplace_back("TOVI_VK_VALIDATION_SYNC=1");
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> command = {TOVI_XVFB_RUN, "-a", "-s",
                                        std::string{"-screen 0 "} + setup.screen, setup.program};
    command.insert(command.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
    return testing_support::RunProgram(command, env);
}

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TOVI_XVFB_RUN).empty()) {
            GTEST_SKIP() << "xvfb-run is not installed (scripts/setup.sh installs xvfb)";
        }
        std::string why;
        if (!testing_support::VulkanAvailable(&why)) {
            GTEST_SKIP() << why;
        }
    }
};

} // namespace vk_probe
