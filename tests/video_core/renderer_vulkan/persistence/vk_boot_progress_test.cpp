// Boot progress under Xvfb through its probe: the window title as X sees it
// at each step (the title set by the window thread), the 250 ms throttle on
// an injected clock, the boot screen asked for only with a fraction of 0 or
// more, and the game's title back at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"

namespace vk_boot_progress_test {

TEST(BootProgress, TheWindowTitleFollowsTheProgress) {
    if (std::string(TOVI_XVFB_RUN).empty()) {
        GTEST_SKIP() << "xvfb-run is not installed (scripts/setup.sh installs xvfb)";
    }
    const testing_support::ProcessResult run = testing_support::RunProgram(
        {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1024x768x24", TOVI_BOOT_PROGRESS_PROBE},
        {"SDL_VIDEO_DRIVER=x11", "TOVI_CONFIG=/nonexistent/tovi.ini"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> expected = {
        "start=Tovi boot probe",
        "first=Loading shaders: L 3 / 10 screens=1",
        "throttled=Loading shaders: L 3 / 10 screens=1",
        "second=Preparing shaders (one time): M 5 screens=1",
        "end=Tovi boot probe",
    };
    for (const std::string& line : expected) {
        EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
    }
}

} // namespace vk_boot_progress_test
