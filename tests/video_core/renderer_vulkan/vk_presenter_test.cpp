// Vulkan::Presenter on lavapipe under Xvfb with the validation layer on,
// through the presenter probe: the frame pool, the post-processing pass,
// blank frames, swapchain recreation on a resize, screenshots and the boot
// screen. Any message of the validation layer fails a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_presenter_test {

namespace {

using testing_support::ProcessResult;
using testing_support::RunProgram;
using vk_probe::Has;
using vk_probe::MessengerLines;

class VulkanPresenter : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TOVI_XVFB_RUN).empty()) {
            GTEST_SKIP() << "xvfb-run is not installed (scripts/setup.sh installs xvfb)";
        }
        std::string why;
        if (!testing_support::VulkanAvailable(&why)) {
            GTEST_SKIP() << why;
        }
        user = testing_support::ScratchPath("presenter_user");
        std::filesystem::remove_all(user);
    }
    void TearDown() override {
        std::filesystem::remove_all(user);
    }

    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        env.push_back("TOVI_GPU_LOG=info");
        env.push_back("TOVI_VK_VALIDATION=1");
        env.push_back("SDL_VIDEO_DRIVER=x11");
        env.push_back("TOVI_CONFIG=/nonexistent/tovi.ini");
        env.push_back("TOVI_GPU_USER_DIR=" + user);
        std::vector<std::string> command = {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1024x768x24",
                                            TOVI_PRESENTER_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        return RunProgram(command, env);
    }

    std::string user;
};

// The pool holds min(max(swapchain images, ORVANE_PRESENT_FRAMES), 8)
// frames (the table with three images is in the rules test; lavapipe's
// count is read from the probe).
TEST_F(VulkanPresenter, FramePoolSizeAndBlockingTake) {
    struct Case {
        const char* frames_switch;
        unsigned (*count)(unsigned images);
    } cases[] = {{nullptr, [](unsigned images) { return images; }},
                 {"ORVANE_PRESENT_FRAMES=5", [](unsigned images) { return std::max(images, 5u); }},
                 {"ORVANE_PRESENT_FRAMES=12", [](unsigned) { return 8u; }},
                 {"ORVANE_PRESENT_FRAMES=-1", [](unsigned) { return 8u; }}};
    for (const Case& c : cases) {
        std::vector<std::string> env;
        if (c.frames_switch != nullptr) {
            env.push_back(c.frames_switch);
        }
        const ProcessResult run = Probe({"frames"}, env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        unsigned frames = 0, images = 0;
        const size_t at = run.out.find("frames=");
        ASSERT_NE(at, std::string::npos) << run.out;
        ASSERT_EQ(std::sscanf(run.out.c_str() + at, "frames=%u images=%u", &frames, &images), 2);
        EXPECT_GE(images, 2u);
        EXPECT_EQ(frames, c.count(images)) << run.out;
        EXPECT_TRUE(Has(run.err, "Presenter: " + std::to_string(frames) +
                                     " presentation frames (swapchain images " +
                                     std::to_string(images) + ")"))
            << run.err;
        EXPECT_TRUE(Has(run.out, "first=1920x1080\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "blocked_until_release=1 same=1\n")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

TEST_F(VulkanPresenter, PostProcessingFollowsTheFormula) {
    for (const char* gamma : {"1.0", "2.2"}) {
        for (const char* hdr : {"0", "1"}) {
            const ProcessResult run = Probe({"pp", gamma, hdr});
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            // Within one level of the formula; HDR copies exactly.
            const std::string want =
                std::string("hdr=") + hdr + " worst=" + (std::string(hdr) == "1" ? "0" : "");
            EXPECT_TRUE(Has(run.out, want)) << run.out;
            if (std::string(hdr) == "0") {
                EXPECT_TRUE(Has(run.out, "worst=0\n") || Has(run.out, "worst=1\n")) << run.out;
            }
            EXPECT_EQ(MessengerLines(run.err, run.out), "");
        }
    }
}

// A blank frame asked for on a thread other than the command processor's
// (an idle vblank on the present thread) is recorded on the present
// scheduler, never on the draw scheduler the command processor records on.
TEST_F(VulkanPresenter, BlankFrameOffTheCommandProcessorThread) {
    const ProcessResult run = Probe({"blank"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "blank_on_present_scheduler=1 transparent_black=1 size=1920x1080"))
        << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Buffers a game could register: one at address 0 or of a format the
// cache has no image for is shown as a black frame with one warning, never
// a stop; a plain one is not black.
TEST_F(VulkanPresenter, BuffersWithoutAnImageShowBlack) {
    struct Row {
        const char* which;
        const char* expected;
        bool warned;
    };
    const Row rows[] = {
        {"plain", "buffer plain black=0", false},
        {"address-0", "buffer address-0 black=1", true},
        {"format", "buffer format black=1", true},
    };
    for (const Row& row : rows) {
        const ProcessResult run = Probe({"buffer", row.which});
        EXPECT_EQ(run.status, 0) << row.which << run.out << run.err;
        EXPECT_TRUE(Has(run.out, row.expected)) << row.which << run.out << run.err;
        EXPECT_EQ(Has(run.err, "has no image: a black frame is shown (logged once)"), row.warned)
            << row.which << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << row.which;
    }
}

TEST_F(VulkanPresenter, ResizedWindowRecreatesTheSwapchain) {
    const ProcessResult run = Probe({"resize", "500", "400"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "xdotool=0 ")) << run.out;
    EXPECT_TRUE(Has(run.out, "after=500x400 next_frame=500x281")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Three game-only requests and one with overlays before a flip: one
// capture each, three numbered game files of one picture that decode to
// the guest buffer, and a window-sized file of the presented image.
TEST_F(VulkanPresenter, ScreenshotsDecodeToTheirSource) {
    const std::string folder = user + "/screenshots";
    const ProcessResult run = Probe({"shots", folder});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "files=4 game=3 hud=1 game_exact=3 numbered=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "hud_size_matches=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "hud_centre_close=1 bar_black=1")) << run.out;
    EXPECT_EQ(vk_probe::Count(run.err, "Saved screenshot: "), 4u) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(VulkanPresenter, BootScreen) {
    // Off: nothing is drawn while the presenter is built.
    ProcessResult run = Probe({"boot", "1.7"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "during loading=0 0/0 renders=0")) << run.out;
    EXPECT_FALSE(Has(run.err, "Boot screen: shown")) << run.err;
    // On: a fraction of 1.7 shows 1000 of 1000; -0.2 shows 0; the loading
    // screen is off once the presenter is built, and a boot screen asked
    // for afterwards draws nothing.
    for (const auto& [fraction, done] : {std::pair{"1.7", "1000/1000"}, {"-0.2", "0/1000"}}) {
        run = Probe({"boot", fraction}, {"ORVANE_BOOT_SCREEN=1"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, std::string("during loading=1 ") + done)) << run.out;
        EXPECT_TRUE(Has(run.err, "Boot screen: shown")) << run.err;
        EXPECT_TRUE(Has(run.out, "boot loading=0 0/0")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

} // namespace

} // namespace vk_presenter_test
