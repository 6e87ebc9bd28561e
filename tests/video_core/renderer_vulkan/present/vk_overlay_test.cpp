// ToviOverlay on lavapipe under Xvfb with the validation layer on, through
// the overlay probe, which draws into an offscreen image and reads it back:
// the loading screen, the overlay text, the UI scale, the enemy health bar,
// a choice list's pictures, every menu tab, keys typed into the window and
// the sampler on this device. Any message of the validation layer fails a
// test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_overlay_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class VulkanOverlay : public ::testing::Test {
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

    static ProcessResult Probe(const std::string& mode) {
        const std::vector<std::string> env = {
            "TOVI_GPU_LOG=info",
            "TOVI_VK_VALIDATION=1",
            "TOVI_VK_VALIDATION_SYNC=1",
            "SDL_VIDEO_DRIVER=x11",
            "TOVI_CONFIG=" + testing_support::ScratchPath("overlay.ini"),
            "TOVI_GPU_USER_DIR=" + testing_support::ScratchPath("overlay_user")};
        const ProcessResult run = testing_support::RunProgram(
            {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1024x768x24", TOVI_OVERLAY_PROBE, mode}, env);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "init count=1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "Overlay: menu ready (Insert or R3+L2)\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "shutdown sampler=0\n")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
        return run;
    }

    // The number after `key=` on the line that starts with `prefix`.
    static long Figure(const std::string& out, const std::string& prefix, const std::string& key) {
        const size_t line = out.find(prefix);
        if (line == std::string::npos) {
            ADD_FAILURE() << "no line " << prefix << " in\n" << out;
            return -1;
        }
        const size_t end = out.find('\n', line);
        const size_t at = out.find(key + "=", line);
        if (at == std::string::npos || at > end) {
            ADD_FAILURE() << "no " << key << " on " << out.substr(line, end - line);
            return -1;
        }
        return std::strtol(out.c_str() + at + key.size() + 1, nullptr, 10);
    }
};

TEST_F(VulkanOverlay, LoadingScreenWithAndWithoutProgress) {
    const ProcessResult run = Probe("loading");
    EXPECT_EQ(Figure(run.out, "empty", "lit"), 0);
    const long plain = Figure(run.out, "loading", "plain");
    const long progress = Figure(run.out, "loading", "progress");
    const long full = Figure(run.out, "loading", "full");
    EXPECT_GT(plain, 500);
    // The bar and its figure add pixels; a full bar more than a half one.
    EXPECT_GT(progress, plain + 500);
    // The bar's fill: none without progress, a full bar twice a half one.
    EXPECT_EQ(Figure(run.out, "bar", "plain"), 0);
    const long half_bar = Figure(run.out, "bar", "progress");
    const long full_bar = Figure(run.out, "bar", "full");
    EXPECT_GT(half_bar, 500);
    EXPECT_NEAR(static_cast<double>(full_bar) / static_cast<double>(half_bar), 2.0, 0.1);
    EXPECT_GT(full, 0);
}

TEST_F(VulkanOverlay, OverlayTextTable) {
    const ProcessResult run = Probe("text");
    for (const char* line : {
             "text upscaler=0 items=4 mode=0 ready=0 layout=0: [Native]",
             "text upscaler=5 items=4 mode=0 ready=0 layout=0: [DLSS]",
             "text upscaler=2 items=0 mode=0 ready=0 layout=0: []",
             "text upscaler=2 items=0 mode=1 ready=1 layout=0: [DLSS]",
             "text upscaler=2 items=0 mode=3 ready=1 layout=0: [FSR 4]",
             "text upscaler=2 items=0 mode=3 ready=0 layout=0: [Game AA]",
             "text upscaler=9 items=5 mode=0 ready=0 layout=0: [0 FPS   Native]",
             "text upscaler=0 items=5 mode=0 ready=0 layout=1: [",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
    }
    // One item per line: FPS, then the upscaler on the next.
    EXPECT_TRUE(Has(run.out, " FPS|Native]")) << run.out;
    EXPECT_EQ(Figure(run.out, "overlay items=0", "lit"), 0);
    EXPECT_GT(Figure(run.out, "overlay items=1", "lit"), 50);
    EXPECT_TRUE(Has(run.out, "sampler running=1")) << run.out;
}

TEST_F(VulkanOverlay, UiScaleFollowsTheOutputHeight) {
    const ProcessResult run = Probe("scale");
    EXPECT_TRUE(Has(run.out, "scale height=540 s=0.7500 font=0.7500 spacing=0.7500")) << run.out;
    EXPECT_TRUE(Has(run.out, "scale height=2160 s=2.0000 font=2.0000 spacing=2.0000")) << run.out;
    EXPECT_TRUE(Has(run.out, "scale height=1080 s=1.0000 font=1.0000 spacing=1.0000")) << run.out;
    // 1085 / 1080 is within the dead band: nothing is rescaled.
    EXPECT_TRUE(Has(run.out, "scale height=1085 s=1.0000 font=1.0000 spacing=1.0000")) << run.out;
    EXPECT_TRUE(Has(run.out, "scale height=1100 s=1.0185 font=1.0185")) << run.out;
}

TEST_F(VulkanOverlay, HealthBarFillAndChecks) {
    const ProcessResult run = Probe("health");
    // Half width 130 at scale 1: 260 for a full bar, 130 for a half one.
    EXPECT_NEAR(Figure(run.out, "health half", "fill"), 130, 2);
    EXPECT_NEAR(Figure(run.out, "health full", "fill"), 260, 2);
    EXPECT_NEAR(Figure(run.out, "health over", "fill"), 260, 2);
    EXPECT_NEAR(Figure(run.out, "health quarter", "fill"), 65, 2);
    for (const char* name : {"health nan", "health negative", "health max zero", "health max huge",
                             "health too high", "health max nan"}) {
        EXPECT_EQ(Figure(run.out, name, "fill"), 0) << name;
    }
    EXPECT_NEAR(Figure(run.out, "health fresh", "fill"), 130, 2);
    EXPECT_NEAR(Figure(run.out, "health 3.999s", "fill"), 130, 2);
    EXPECT_EQ(Figure(run.out, "health 4s", "fill"), 0);
}

TEST_F(VulkanOverlay, ChoiceListPicturesAndTheirRelease) {
    const ProcessResult run = Probe("choice");
    EXPECT_EQ(Figure(run.out, "choice lit", "textures"), 2);
    // Two 228 x 128 thumbnails at scale 1 (720 rows: scale 0.75).
    EXPECT_GT(Figure(run.out, "choice lit", "red"), 2 * 150 * 80);
    EXPECT_TRUE(Has(run.out, "choice result=-2 retired=2")) << run.out;
    // The back end destroys them within a few frames.
    const long frames = Figure(run.out, "choice freed", "frames");
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 5);
    EXPECT_TRUE(Has(run.out, "retiring=0 visible=0")) << run.out;
    EXPECT_GT(Figure(run.out, "choice plain", "lit"), 100);
}

TEST_F(VulkanOverlay, EveryMenuTabDraws) {
    const ProcessResult run = Probe("menu");
    EXPECT_TRUE(Has(run.out, "menu open=1\n")) << run.out;
    for (const char* hooks : {"none", "damage", "max-orbs"}) {
        for (int tab = 0; tab < 4; ++tab) {
            char prefix[64];
            std::snprintf(prefix, sizeof prefix, "menu hooks=%s tab=%d", hooks, tab);
            EXPECT_EQ(Figure(run.out, prefix, "stored"), tab) << prefix;
            EXPECT_GT(Figure(run.out, prefix, "lit"), 10000) << prefix;
        }
    }
    EXPECT_TRUE(Has(run.out, "menu shortcut from=3 to=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "menu shortcut from=0 to=3")) << run.out;
    EXPECT_TRUE(Has(run.out, "menu E from=3 to=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "menu Q from=0 to=3")) << run.out;
    EXPECT_TRUE(Has(run.out, "menu open=0 after escape")) << run.out;
    EXPECT_EQ(Figure(run.out, "menu closed", "lit"), 0);
}

// The restart line counts vsync and the frame-rate limit, not the display
// mode; its button works only with TOVI_RESTART_COMMAND set, and writes the
// settings file before it restarts. Both clicks are seen on the button.
TEST_F(VulkanOverlay, RestartLineAndButton) {
    const ProcessResult run = Probe("restart");
    for (const char* line :
         {"restart changes=0\n", "restart display mode changes=0\n", "restart vsync changes=1\n",
          "restart without command calls=0 on_button=1\n", "restart both changes=2\n",
          "restart called, file has restart_unconfirmed=1: 1\n",
          "restart with command calls=1 unconfirmed=1 on_button=1\n", "restart back changes=0\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
}

TEST_F(VulkanOverlay, KeysTypedIntoTheWindow) {
    const ProcessResult run = Probe("keys");
    EXPECT_TRUE(Has(run.out, "keys insert status=0 open=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "keys escape status=0 open=0")) << run.out;
}

// lavapipe has no VK_EXT_memory_budget: both VRAM figures stay -1.
TEST_F(VulkanOverlay, SamplerOnThisDevice) {
    const ProcessResult run = Probe("sampler");
    EXPECT_TRUE(Has(run.out, "sampler budget=0 name=1 vram_used=-1.0 vram_total=-1.0")) << run.out;
}

} // namespace

} // namespace vk_overlay_test
