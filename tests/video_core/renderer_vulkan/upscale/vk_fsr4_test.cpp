// FSR 4 on lavapipe under Xvfb with the validation layer and its
// synchronisation checks, through the FSR 4 probe: the back end's
// resources, frames and jobs; the front end over generated stand-in assets
// with the device seam (the colour reaches the output through the whole
// chain, the messages of the failure policy); the rasterizer's pass at the
// game's resolve with a stand-in FSR 4 pass. Any validation message fails a
// test.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_fsr4_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class Fsr4Probe : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(const std::string& mode) {
        return vk_probe::RunProbe({.program = TOVI_FSR4_PROBE, .user_folder = "vk_fsr4_user"},
                                  {mode});
    }
};

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(Fsr4Probe, BackendResourcesFramesAndJobs) {
    const ProcessResult run = Probe("backend");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "ok=0"), 0u) << run.out;
    for (const char* line :
         {"plain device refused ok=1\n", "context created ok=1\n", "copy read back ok=1\n",
          "clear of a buffer fills zeros ok=1\n", "clear of an image ok=1\n",
          "fourth frame waits ok=1\n", "one byte more ok=1\n", "ninth refused ok=1\n",
          "profiled context created ok=1\n", "300 profiled frames ok=1\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    // TOVI_FSR4_PROFILE: after 300 retired frames of model pass 1 alone, the
    // report once, with that pass's line only.
    EXPECT_EQ(Count(run.out, "FSR 4 profile: "), 1u) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex{R"(FSR 4 profile: \d+\.\d{3} ms/frame over )"
                                                      R"(300 frames\n  ( \d|\d\d+)\.\d{3} )"
                                                      R"(ms/frame  model 1\n)"}))
        << run.out;
    EXPECT_EQ(Count(run.out, " ms/frame  "), 1u) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// TOVI_FSR4_STATS on a device without pipeline executable properties
// (lavapipe as the device is set up): the pipelines are made as usual and no
// statistics line is printed.
TEST_F(Fsr4Probe, StatisticsSwitchWithoutExecutableProperties) {
    const ProcessResult run =
        vk_probe::RunProbe({.program = TOVI_FSR4_PROBE, .user_folder = "vk_fsr4_user"}, {"backend"},
                           {"TOVI_FSR4_STATS=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "ok=0"), 0u) << run.out;
    EXPECT_TRUE(Has(run.out, "pipelines ok=1\n")) << run.out;
    EXPECT_EQ(Count(run.out, "FSR 4 pass "), 0u) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(Fsr4Probe, FrontEndRunsTheChainAndReportsFailures) {
    const ProcessResult run = Probe("frontend");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "ok=0"), 0u) << run.out;
    for (const char* line :
         {"colour through FSR 4 ok=1\n", "second frame ok=1\n", "three frames in one buffer ok=1\n",
          "next batch ok=1\n", "size change in one buffer ok=1\n", "performance preset ok=1\n",
          "model with weights ok=1\n", "model with short weights ok=1\n",
          "debug feedback image ok=1\n", "debug pre-pass output ok=1\n",
          "debug resource 2 refused ok=1\n", "debug resource without a context ok=1\n",
          "debug resources differ ok=1\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    // Standard output: each failure once, the creations.
    EXPECT_EQ(Count(run.out,
                    "FSR 4: the GPU lacks INT8 dot products / compute derivatives (FSR 4 needs a "
                    "Radeon RX 7000 / 9000 or similar)\n"),
              1u);
    EXPECT_EQ(Count(run.out, "FSR 4: Vulkan backend creation failed (-8)\n"), 1u);
    EXPECT_EQ(Count(run.out, "FSR 4: v07 INT8 Native AA, 1080 tier, 32x32 -> 32x32\n"), 2u);
    EXPECT_EQ(Count(run.out, "FSR 4: v07 INT8 Native AA, 1080 tier, 24x16 -> 24x16\n"), 1u);
    EXPECT_EQ(Count(run.out, "FSR 4: no free provider frame (1)\n"), 1u);
    EXPECT_EQ(Count(run.out, "FSR 4: model weights have an unexpected size\n"), 1u);
    // The log: the Warning lines of the same events.
    EXPECT_EQ(Count(run.err, "FSR 4: v07 INT8 Performance running, 2160 tier, 1920x1080 -> "
                             "3840x2160"),
              1u)
        << run.err;
    EXPECT_EQ(Count(run.err, "FSR 4 unavailable: missing "), 1u) << run.err;
    EXPECT_EQ(Count(run.err, "fsr4_model_v07_i8_native_1080_pass7.spv (launcher: Graphics > "
                             "Download FSR 4) - the game's own anti-aliasing stays"),
              1u)
        << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The rasterizer's pass at the game's resolve with a stand-in FSR 4 pass:
// the pass writes the target, failures and missing inputs copy or blit the
// colour in, the periodic search learns the inputs' offset, hostile noted
// addresses find nothing, and the hook disarms on missing assets and after
// 300 resolves in a row without a pass.
TEST_F(Fsr4Probe, PassAtTheGamesResolve) {
    const ProcessResult run = Probe("resolve");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "ok=0"), 0u) << run.out;
    for (const char* line :
         {"pass writes the target ok=1\n", "failure copies the colour ok=1\n",
          "inputs found by the search ok=1\n", "missing assets disarm ok=1\n",
          "299 in a row stay armed ok=1\n", "300 in a row disarm ok=1\n",
          "other format blitted ok=1\n", "hostile addresses keep the target ok=1\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(Count(run.out, "FSR 4: off (FSR did not record) - the game's own anti-aliasing is "
                             "back\n"),
              1u);
    EXPECT_TRUE(Has(run.err, "DLSS/FSR 4: inputs found at colour ")) << run.err;
    // The fixed candidate 0x2C0000 over the reference addresses (where the
    // process can place guest memory there).
    if (!Has(run.out, "reference addresses not mappable\n")) {
        EXPECT_TRUE(Has(run.out, "moved inputs found ok=1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "moved inputs through the offset ok=1\n")) << run.out;
        EXPECT_TRUE(Has(run.err, "DLSS/FSR 4: inputs found at colour 0x2fa0d0000, motion "
                                 "0x305c70000 (offset +0x2c0000 from Quillet's build)"))
            << run.err;
    }
    EXPECT_TRUE(Has(run.err, "FSR 4: first frame resolved (colour R8G8B8A8Unorm 32x32 into "
                             "R8G8B8A8Unorm)"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "FSR 4: not run (no colour input; ")) << run.err;
    EXPECT_TRUE(Has(run.err, "FSR 4: not run (no motion vectors; ")) << run.err;
    EXPECT_TRUE(Has(run.err, "FSR 4: not run (no depth; ")) << run.err;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

} // namespace

} // namespace vk_fsr4_test
