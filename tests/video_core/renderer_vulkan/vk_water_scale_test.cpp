// The WaterScale line through the binding probe on lavapipe under Xvfb:
// its text for a switch and at the periodic mark of 16,384 scaled passes,
// the log threshold that silences it while the counters go on, and the
// scale shown as x1 when only the blur skip is asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_water_scale_test {
namespace {

using testing_support::ProcessResult;
using vk_probe::Count;
using vk_probe::Has;
using vk_probe::MessengerLines;

class WaterScaleLine : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> env) {
        return vk_probe::RunProbe({.program = TOVI_BINDING_PROBE}, {"water-periodic"}, env);
    }
};

// The arena address `offset` bytes in, as the lines print it: the probe
// places its arena at the first free address it finds (below 2 GiB under
// AddressSanitizer) and prints where.
std::string Target(const ProcessResult& run, unsigned long long offset) {
    const size_t at = run.out.find("arena base=");
    if (at == std::string::npos) {
        ADD_FAILURE() << "the probe names no arena: " << run.out;
        return "?";
    }
    char text[24];
    snprintf(text, sizeof text, "%#llx",
             std::stoull(run.out.substr(at + 11), nullptr, 16) + offset);
    return text;
}

constexpr unsigned long long kColourTarget = 1ull << 20, kDepthTarget = 3ull << 20;

constexpr const char* kCounters = " mixed=0 worker_refusals=0 downloads=0 copies=0 "
                                  "clip_disabled=0 scratch_switches=0 skipped_blurs=0\n";

// Three reflection passes with the scaled-pass count at 16,381 before the
// first: the switches log with the count as it stands, and only the pass
// that makes it 16,384 logs its depth target as "periodic".
TEST_F(WaterScaleLine, SwitchesAndThePeriodicMark) {
    const ProcessResult run = Probe({"ORVANE_WATER_REFLECTION_SCALE=2"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    const std::string depth = Target(run, kDepthTarget), colour = Target(run, kColourTarget);
    const std::vector<std::string> lines = {
        "WaterScaleLog: WaterScale: x2 depth " + depth +
            " 480x270 D32Sfloat | switches depth=1 colour=0 scaled_passes=16381" + kCounters,
        "WaterScaleLog: WaterScale: x2 colour " + colour +
            " 480x270 R16G16B16A16Sfloat | switches depth=1 colour=1 scaled_passes=16381" +
            kCounters,
        "WaterScaleLog: WaterScale: x2 periodic " + depth +
            " 480x270 D32Sfloat | switches depth=1 colour=1 scaled_passes=16384" + kCounters,
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(Has(run.err, line)) << line << run.err;
    }
    EXPECT_EQ(Count(run.err, "WaterScale: "), 3u) << run.err;
    EXPECT_EQ(Count(run.err, " periodic "), 1u) << run.err;
    EXPECT_TRUE(Has(run.out, "pass 2 render_scale=2 scaled_passes=16384\n")) << run.out;
}

// At the Warning threshold no line is printed, but the counters count.
TEST_F(WaterScaleLine, SilentAtWarningWhileCounting) {
    const ProcessResult run = Probe({"ORVANE_WATER_REFLECTION_SCALE=2", "TOVI_GPU_LOG=warning"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.err, "WaterScale: "), 0u) << run.err;
    EXPECT_TRUE(Has(run.out, "counters depth=1 colour=1 scaled_passes=16384\n")) << run.out;
}

// A scale out of range gives 1; with the blur skip asked for the scaling is
// still active and its line shows x1. "abc" leaves the blur skip off and
// the scaling inactive: no line.
TEST_F(WaterScaleLine, ScaleOneWithTheBlurSkip) {
    const ProcessResult run =
        Probe({"ORVANE_WATER_REFLECTION_SCALE=9", "ORVANE_WATER_REFLECTION_NO_BLUR=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.err, "WaterScale: x1 colour " + Target(run, kColourTarget) +
                                 " 480x270 R16G16B16A16Sfloat | switches depth=0 colour=1 "
                                 "scaled_passes=16381" +
                                 kCounters))
        << run.err;
    EXPECT_EQ(Count(run.err, "WaterScale: "), 1u) << run.err;
    const ProcessResult off =
        Probe({"ORVANE_WATER_REFLECTION_SCALE=abc", "ORVANE_WATER_REFLECTION_NO_BLUR=abc"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(Count(off.err, "WaterScale: "), 0u) << off.err;
    EXPECT_TRUE(Has(off.out, "counters depth=0 colour=0 scaled_passes=16381\n")) << off.out;
}

} // namespace
} // namespace vk_water_scale_test
