// Images and the tile manager on lavapipe under Xvfb with the validation
// layer and synchronisation validation, through the texture probe; the
// detiled, read-back and retiled bytes are checked against the Python
// reference of the tiling address arithmetic. Any validation message fails
// a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProgram;
using vk_probe::Has;
using vk_probe::MessengerLines;

class TextureProbe : public ::testing::Test {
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

public:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        env.push_back("TOVI_GPU_LOG=info");
        env.push_back("SDL_VIDEO_DRIVER=x11");
        env.push_back("TOVI_CONFIG=/nonexistent/tovi.ini");
        env.push_back("TOVI_VK_VALIDATION_SYNC=1");
        env.push_back("TOVI_GPU_USER_DIR=" + testing_support::ScratchPath("vk_user"));
        std::vector<std::string> command = {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 640x480x24",
                                            TOVI_TEXTURE_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        return RunProgram(command, env);
    }
};

struct TilingCase {
    u32 tile_mode;
    u32 bits;
    u32 width, height, levels, layers;
    bool volume = false;
};

std::string Spec(const TilingCase& c) {
    return std::to_string(c.tile_mode) + "," + std::to_string(c.bits) + "," +
           std::to_string(c.width) + "," + std::to_string(c.height) + "," +
           std::to_string(c.levels) + "," + std::to_string(c.layers) + (c.volume ? ",v" : "");
}

// Detiling equals the reference, the uploaded image reads back as the
// reference's linear texels, and tiling after detiling gives the guest
// bytes back. All cases run in one probe; each has a tile manager of its
// own, whose second pass compiles nothing.
void RunTilingCases(TextureProbe& fixture, const std::string& group,
                    const std::vector<TilingCase>& cases) {
    const std::string dir = testing_support::ScratchPath("tiling_" + group);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"tiling", dir};
    std::vector<std::string> check = {TOVI_PYTHON, TOVI_TILING_REFERENCE, "check"};
    for (const TilingCase& c : cases) {
        std::string name = Spec(c);
        args.push_back(name);
        std::replace(name.begin(), name.end(), ',', '_');
        check.push_back(dir + "/" + name);
    }
    const ProcessResult run = fixture.Probe(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    std::size_t at = 0;
    for (const TilingCase& c : cases) {
        at = run.out.find("pass=0 compiled=1\npass=1 compiled=1\nafter tile compiled=2", at);
        ASSERT_NE(at, std::string::npos) << Spec(c) << "\n" << run.out;
        ++at;
    }
    const ProcessResult result = RunProgram(check);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::size_t oks = 0;
    for (std::size_t pos = 0; (pos = result.out.find("check ok", pos)) != std::string::npos; ++pos) {
        ++oks;
    }
    EXPECT_EQ(oks, cases.size()) << result.out;
}

// Tile modes 2, 5, 10, 13, 14, 15, 20 and 25 (2D depth, 1D depth, display,
// thin 1D, 2D and 3D, thick and extra-thick) with 8 to 128-bit elements,
// one and five levels; 100x36 is not a multiple of 64 elements.
TEST_F(TextureProbe, DetileMatchesTheReference) {
    std::vector<TilingCase> cases;
    for (const u32 mode : {2u, 5u, 10u, 13u, 14u, 15u, 20u, 25u}) {
        for (const u32 bits : {8u, 16u, 32u, 64u, 128u}) {
            cases.push_back({mode, bits, 64, 64, 1, 1});
        }
        cases.push_back({mode, 32, 256, 128, 5, 1});
        cases.push_back({mode, 8, 128, 128, 5, 1});
        cases.push_back({mode, 16, 100, 36, 1, 1});
    }
    RunTilingCases(*this, "modes", cases);
}

// Odd sizes, a 1x1 image, levels past the chain, arrays and a volume.
TEST_F(TextureProbe, DetileEdgeSizes) {
    RunTilingCases(*this, "edges",
                   {
                       {13, 32, 65, 17, 1, 1},
                       {13, 8, 1, 1, 1, 1},
                       {14, 64, 4, 4, 5, 1},
                       {13, 32, 64, 64, 1, 6},
                       {14, 32, 64, 64, 1, 3},
                       {19, 32, 16, 16, 1, 1, true},
                       {14, 128, 200, 120, 5, 1},
                   });
}

} // namespace
