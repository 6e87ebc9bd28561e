// The draw path's diagnostics on lavapipe under Xvfb, through the draw and
// dispatch probes with the validation layer: with every diagnostic switch
// on, the scripted draw streams leave the same images as with them off, and
// every dispatch counts once for the fault monitor, one without a pipeline
// too, whatever the switches.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_draw_diag_probe_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

// Every switch of the draw path's diagnostics, and the obtaining path's
// censuses its bindings pass through.
const std::vector<std::string> kAllDiagnostics = {
    "ORVANE_DRAW_SAMPLE=1",   "ORVANE_DRAW_COST=1",        "ORVANE_PB_CENSUS=3",
    "ORVANE_NATIVE_CENSUS=1", "ORVANE_DRAW_TAG=1",         "ORVANE_NATIVE_TIMING=1",
    "ORVANE_MERGE_PROBE=1",   "ORVANE_NEO_REG_DIAG=1",     "ORVANE_RMEMO_CENSUS=1",
    "ORVANE_BUFFER_SAMPLE=1", "ORVANE_BUFFER_TRAFFIC=1",   "ORVANE_LANE_CENSUS=1",
    "ORVANE_ASC_EARLY_INV=1", "ORVANE_STATIC_KEY_CENSUS=1"};

std::vector<std::string> With(std::vector<std::string> env, const std::vector<std::string>& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

class DrawDiagProbe : public vk_probe::ProbeTest {
protected:
    ProcessResult Run(const char* program, const char* folder, std::vector<std::string> args,
                      std::vector<std::string> env) {
        ProcessResult run =
            vk_probe::RunProbe({.program = program, .user_folder = folder}, std::move(args), env);
        skipped = skipped || Has(run.out, "assemble failed");
        return run;
    }
    bool skipped = false;
};

// 10,000 draws over three target sets, with the render-state memo off and
// in use: the same checksum of both targets with the diagnostics on, and
// each draw counted by them.
TEST_F(DrawDiagProbe, TheMemoStreamDrawsTheSameImagesWithEveryDiagnosticOn) {
    for (const std::vector<std::string>& base :
         {std::vector<std::string>{}, std::vector<std::string>{"ORVANE_RENDER_STATE_MEMO=1"}}) {
        SCOPED_TRACE(base.empty() ? "memo off" : "memo on");
        std::string checksum;
        for (const bool on : {false, true}) {
            const ProcessResult run = Run(TOVI_DRAW_PROBE, "vk_draw_user", {"memo-diag"},
                                          on ? With(base, kAllDiagnostics) : base);
            if (skipped) {
                GTEST_SKIP() << "llvm-mc is not available: " << run.out;
            }
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            for (const std::string target : {"target0", "target1"}) {
                EXPECT_TRUE(Has(run.out, target + " mismatches=0 ")) << run.out;
            }
            const size_t at = run.out.find("checksum=");
            ASSERT_NE(at, std::string::npos) << run.out;
            if (checksum.empty()) {
                checksum = run.out.substr(at, 25);
            }
            EXPECT_EQ(run.out.substr(at, 25), checksum);
            // Every draw went through the censuses (some through the
            // sampler), none with the switches off.
            EXPECT_TRUE(Has(run.out, on ? "diag pb_draws=10000 costed=10000 native_draws=10000 "
                                          "sampled=1\n"
                                        : "diag pb_draws=0 costed=0 native_draws=0 sampled=0\n"))
                << run.out;
            // The render-state memo stamps what it stores with the census
            // draw: served draws count their memo as recent.
            EXPECT_TRUE(
                Has(run.out, on && !base.empty() ? "diag memo_recent=1\n" : "diag memo_recent=0\n"))
                << run.out;
            // Three target sets, one pipeline each, over the same resources,
            // switching every 7 draws (1,428 switches), no frame presented:
            // three keys, every later draw a hit in the same frame, and the
            // draws after one of their own set the previous key's, next to
            // it.
            EXPECT_TRUE(Has(run.out, on ? "diag static_key notes=10000 keys=3 hits=9997 "
                                          "same_frame=9997 prev=8571 adjacent=8571\n"
                                        : "diag static_key notes=0 keys=0 hits=0 same_frame=0 "
                                          "prev=0 adjacent=0\n"))
                << run.out;
            EXPECT_EQ(MessengerLines(run.err, run.out), "");
        }
    }
}

// The sampler alone, with the render-state memo off and in use: its sampled
// draws store the time at every mark of the draw tail (each of its ten
// stages sums a time).
TEST_F(DrawDiagProbe, ASampledDrawStoresEveryMarkWithNoOtherDiagnosticOn) {
    const struct {
        std::vector<std::string> env;
        const char* stages;
    } cases[] = {
        {{"ORVANE_DRAW_SAMPLE=1"}, "diag sample_stages=10\n"},
        {{"ORVANE_DRAW_SAMPLE=1", "ORVANE_RENDER_STATE_MEMO=1"}, "diag sample_stages=10\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.empty() ? std::string{"none"} : c.env.back());
        const ProcessResult run = Run(TOVI_DRAW_PROBE, "vk_draw_user", {"memo-diag"}, c.env);
        if (skipped) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.stages)) << run.out;
        EXPECT_TRUE(Has(run.out, "target0 mismatches=0 ")) << run.out;
    }
}

// Split draw records through ExecuteDraw (the draw-tag note and the probe's
// split form) draw what the direct path draws, the diagnostics on.
TEST_F(DrawDiagProbe, SplitRecordsDrawTheSameWithEveryDiagnosticOn) {
    const ProcessResult run =
        Run(TOVI_DRAW_PROBE, "vk_draw_user", {"split"},
            With({"ORVANE_EMPTY_DRAWS=2", "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_"
                                          "SYNCHRONIZATION_VALIDATION_EXT"},
                 kAllDiagnostics));
    if (skipped) {
        GTEST_SKIP() << "llvm-mc is not available: " << run.out;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* step : {"0", "3", "5"}) {
        EXPECT_TRUE(Has(run.out, std::string{"step "} + step + ": texels=1024/1024 differing=0\n"))
            << run.out;
    }
    EXPECT_TRUE(Has(run.out, "step 0 split mismatches=0 ")) << run.out;
    EXPECT_TRUE(Has(run.out, "step 3 split mismatches=0 ")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// dispatch_count rises by exactly one per dispatch, also with a null
// pipeline, with the cost censuses off and on; the words are the same.
TEST_F(DrawDiagProbe, EveryDispatchCountsOnce) {
    for (const std::vector<std::string>& env : {std::vector<std::string>{"TOVI_READBACKS=2"},
                                                With({"TOVI_READBACKS=2"}, kAllDiagnostics)}) {
        SCOPED_TRACE(env.size() == 1 ? "diagnostics off" : "diagnostics on");
        const ProcessResult run =
            Run(TOVI_DISPATCH_PROBE, "vk_dispatch_user", {"dispatch-count"}, env);
        if (skipped) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "direct +1\nthree direct +3\nnull pipeline +1\nwords ok=1\n"))
            << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

} // namespace

} // namespace vk_draw_diag_probe_test
