// Vulkan::Presenter on lavapipe under Xvfb with the validation layer on,
// through the presenter probe: the frame pool, the post-processing pass,
// blank frames, swapchain recreation on a resize, screenshots, the boot
// screen, FSR 1 and the output composite. Any message of the validation layer fails a test.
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

// FSR 1 through the presenter's frame preparation: a one-colour display
// buffer smaller than the frame (320x180 to the first frame's 1920x1080,
// then to the window's 640x360, which rebuilds the pass's images) stays one
// colour, the same colour as without FSR 1, with and without RCAS, with the
// validation layer's synchronisation checks on. A buffer as large as the
// frame is not upscaled.
TEST_F(VulkanPresenter, Fsr1KeepsAConstantColour) {
    const std::string sync =
        "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";
    const auto line = [](const std::string& out, int round) {
        const std::string key = "round " + std::to_string(round) + " ";
        const size_t at = out.find(key);
        return at == std::string::npos ? std::string{} : out.substr(at, out.find('\n', at) - at);
    };
    const auto pixel = [](const std::string& text) {
        const size_t at = text.find(" px=");
        return at == std::string::npos ? std::string{"none"} : text.substr(at);
    };
    const ProcessResult plain = Probe({"fsrflip", "320", "180", "ff4080c0"}, {sync});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_TRUE(Has(line(plain.out, 0), "fsr=0 frame=1920x1080 uniform=1 px=")) << plain.out;
    EXPECT_TRUE(Has(line(plain.out, 1), "fsr=0 frame=640x360 uniform=1 px=")) << plain.out;
    EXPECT_EQ(MessengerLines(plain.err, plain.out), "");
    for (const char* rcas : {"TOVI_RCAS=1", "TOVI_RCAS=0"}) {
        const ProcessResult run =
            Probe({"fsrflip", "320", "180", "ff4080c0"}, {"TOVI_FSR1=1", rcas, sync});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(line(run.out, 0), "fsr=1 frame=1920x1080 uniform=1 px=")) << run.out;
        EXPECT_TRUE(Has(line(run.out, 1), "fsr=1 frame=640x360 uniform=1 px=")) << run.out;
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(pixel(line(run.out, round)), pixel(line(plain.out, round))) << rcas;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << rcas;
    }
    const ProcessResult same = Probe({"fsrflip", "1920", "1080", "ff4080c0"}, {"TOVI_FSR1=1"});
    ASSERT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_TRUE(Has(line(same.out, 0), "fsr=0 frame=1920x1080 uniform=1")) << same.out;
    EXPECT_EQ(MessengerLines(same.err, same.out), "");
}

// The output composite on lavapipe: a 1:1 composite is exact (within the
// rounding of half a level), a HUD layer of the game's size scaled over a
// larger scene stays within one and a half levels of the CPU reference
// (lavapipe filters 8-bit texels in 8-bit fixed point: half a level on the
// colour, half on the coverage), and images retired by a size change are
// destroyed by the 16th frame after it.
TEST_F(VulkanPresenter, OutputCompositeAgainstTheCpu) {
    const std::string sync =
        "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";
    struct Case {
        std::vector<std::string> args;
        const char* output;
        double levels;
    } cases[] = {
        {{"composite", "64", "36", "64", "36"}, "output=64x36 hud_layer=0", 0.5},
        {{"composite", "64", "36", "100", "60"}, "output=100x60 hud_layer=0", 1.5},
        {{"composite", "40", "30", "200", "100"}, "output=80x40 hud_layer=0", 1.5},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe(c.args, {sync});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.output)) << run.out;
        EXPECT_TRUE(Has(run.out, "format=37 layout=1 usage=15 written=1")) << run.out;
        double worst = 99;
        const size_t at = run.out.find("worst_levels=");
        ASSERT_NE(at, std::string::npos) << run.out;
        worst = std::stod(run.out.substr(at + 13));
        EXPECT_LE(worst, c.levels) << run.out;
        EXPECT_TRUE(Has(run.out, "alpha_one=1")) << run.out;
        EXPECT_TRUE(Has(run.out, "retired=2 after_15=2 after_16=0")) << run.out;
        EXPECT_TRUE(Has(run.err, "DLSS upscale: output images")) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// The enhancement pass's frame passes over a stand-in runtime bound through
// the test seam (paths 0 and 1, draw and compute compose): without the
// binding nothing is called or created; with 3 passes wanted the features
// are built one per frame (1, 1, 2, then 3 passes), each pass reads the one
// before, the first use of a feature resets it, the motion-vector scale is
// minus the size; the third feature failing from frame 5 leaves 2 passes and
// is released 64 frames later; the composed frame matches the CPU reference
// (path 1: the stand-in's answer itself); two video frames run one pass
// over the cleared depth and motion images; shutdown releases the rest.
TEST_F(VulkanPresenter, EnhancementFramePassesOverAStandInRuntime) {
    const std::string path0_frames =
        "frame 1 result=img5 passes=1 queued=0\n"
        "  create 1 64x8\n"
        "  eval 1 in=img3 out=img4 depth=depth motion=motion mv=-64,-8 reset=1\n"
        "frame 2 result=img5 passes=1 queued=0\n"
        "  create 2 64x8\n"
        "  eval 1 in=img3 out=img4 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "frame 3 result=img5 passes=2 queued=0\n"
        "  create 3 64x8\n"
        "  eval 1 in=img3 out=img4 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "  eval 2 in=img4 out=img6 depth=depth motion=motion mv=-64,-8 reset=1\n"
        "frame 4 result=img5 passes=3 queued=0\n"
        "  eval 1 in=img3 out=img4 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "  eval 2 in=img4 out=img6 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "  eval 3 in=img6 out=img7 depth=depth motion=motion mv=-64,-8 reset=1\n"
        "frame 5 result=img5 passes=2 queued=1\n"
        "  eval 1 in=img3 out=img4 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "  eval 2 in=img4 out=img6 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "  eval 3 in=img6 out=img7 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "frame 6 result=img5 passes=2 queued=1\n"
        "  eval 1 in=img3 out=img4 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "  eval 2 in=img4 out=img6 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "frame 69 result=img5 passes=2 queued=0\n"
        "  release 3\n"
        "  eval 1 in=img3 out=img4 depth=depth motion=motion mv=-64,-8 reset=0\n"
        "  eval 2 in=img4 out=img6 depth=depth motion=motion mv=-64,-8 reset=0\n";
    const std::string path0_end = "video 0 view=1 frames=1\n"
                                  "  create 4 64x8\n"
                                  "  eval 4 in=img8 out=img9 depth=img10 motion=img11 mv=0,0 "
                                  "reset=1\n"
                                  "video 1 view=1 frames=2\n"
                                  "  eval 4 in=img8 out=img9 depth=img10 motion=img11 mv=0,0 "
                                  "reset=0\n"
                                  "shutdown state=4 queued=0 images=0\n"
                                  "  release 1\n"
                                  "  release 2\n"
                                  "  release 4\n";
    struct Case {
        const char* path;
        const char* compute;
    } cases[] = {{"0", "0"}, {"0", "1"}, {"1", "0"}};
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"enhance", c.path, c.compute});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "inert apply=0 video=0 frame=0 calls=0 images=0\n")) << run.out;
        const size_t at = run.out.find("worst=");
        ASSERT_NE(at, std::string::npos) << run.out;
        EXPECT_LE(std::stod(run.out.substr(at + 6)), 0.002) << run.out;
        if (c.path[0] == '0') {
            EXPECT_TRUE(Has(run.out, path0_frames)) << run.out;
            EXPECT_TRUE(Has(run.out, path0_end)) << run.out;
            EXPECT_EQ(vk_probe::Count(run.err,
                                      "DLSS 5: gameplay pass 3 evaluate failed (0xbad00002) - "
                                      "running 2 pass(es)"),
                      1u);
        } else {
            // One pass from the copied colour; no video on this path.
            EXPECT_TRUE(Has(run.out, "frame 1 result=img4 passes=1 queued=0\n"
                                     "  create 1 64x8\n"
                                     "  eval 1 in=img3 out=img4 depth=depth motion=motion "
                                     "mv=0,0 reset=1\n"
                                     "frame 2 result=img4 passes=1 queued=0\n"
                                     "  eval 1 in=img3 out=img4 depth=depth motion=motion "
                                     "mv=0,0 reset=0\n"))
                << run.out;
            EXPECT_TRUE(Has(run.out, "video 0 view=0 frames=0\nvideo 1 view=0 frames=0\n"
                                     "shutdown state=4 queued=0 images=0\n  release 1\n"))
                << run.out;
            EXPECT_EQ(vk_probe::Count(run.err, "round 1 path"), 1u);
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Without a model (the no-model switch) the runtime is never called: each
// pass copies its input, so the composed frame is the compose of the
// encoded colour with itself; the three passes still come one per frame.
TEST_F(VulkanPresenter, EnhancementFramePassesWithoutAModel) {
    const ProcessResult run = Probe({"enhance", "0", "0", "nomodel"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_FALSE(Has(run.out, "create ")) << run.out;
    EXPECT_FALSE(Has(run.out, "eval ")) << run.out;
    EXPECT_TRUE(Has(run.out, "frame 1 result=img3 passes=1 queued=0\n"
                             "frame 2 result=img3 passes=1 queued=0\n"
                             "frame 3 result=img3 passes=2 queued=0\n"
                             "frame 4 result=img3 passes=3 queued=0\n"))
        << run.out;
    const size_t at = run.out.find("worst=");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_LE(std::stod(run.out.substr(at + 6)), 0.002) << run.out;
    EXPECT_EQ(vk_probe::Count(run.err, "DLSS 5: gameplay pass 1 up at 64x8"), 1u);
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The enhancement pass's compose step through its test seam (standing in
// for the running state, which needs a runtime): modes 0 to 3, draw and
// compute variants, against the CPU reference within half precision; with
// transfer 0 the result is the frame input; with the comparison on, the
// columns within 1.5 of the split (31, 32, 33 of 64) are white.
TEST_F(VulkanPresenter, EnhancementComposeAgainstTheCpu) {
    struct Case {
        std::vector<std::string> args;
        const char* white;
    } cases[] = {
        {{"compose", "0", "0", "0.8", "0"}, "white="},
        {{"compose", "1", "0", "0.8", "0"}, "white="},
        {{"compose", "2", "0", "0.8", "0"}, "white="},
        {{"compose", "3", "0", "0.8", "0"}, "white="},
        {{"compose", "0", "1", "0.8", "0"}, "white="},
        {{"compose", "1", "1", "0.8", "0"}, "white="},
        {{"compose", "2", "1", "1.4", "0"}, "white="},
        {{"compose", "3", "1", "0.8", "0"}, "white="},
        {{"compose", "3", "0", "0", "0"}, "white="},
        {{"compose", "2", "0", "0.8", "1"}, "white=31,32,33,\n"},
        {{"compose", "3", "1", "0.8", "1"}, "white=31,32,33,\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe(c.args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const size_t at = run.out.find("worst=");
        ASSERT_NE(at, std::string::npos) << run.out;
        EXPECT_LE(std::stod(run.out.substr(at + 6)), 0.002) << run.out;
        EXPECT_TRUE(Has(run.out, "alpha_one=1")) << run.out;
        EXPECT_TRUE(Has(run.out, c.white)) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

} // namespace

} // namespace vk_presenter_test
