// Draws through the rasterizer's Draw on lavapipe under Xvfb with the
// validation layer and synchronisation validation on, through the draw
// probe: llvm-mc programs and a register file go through classification,
// pipeline lookup, binding, rendering begin, dynamic state and the recorded
// draw into guest render targets, whose read-back equals a CPU raster. Any
// validation message fails a test.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class DrawProbe : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_DRAW_PROBE, .user_folder = "vk_draw_user"},
                                  std::move(args), env);
    }
};

// Each row draws its scene and compares every target with the CPU raster.
TEST_F(DrawProbe, ReadBackEqualsTheCpuRaster) {
    struct Row {
        std::string name;
        std::vector<std::string> targets;
    };
    const std::vector<Row> rows = {
        {"plain", {"target0"}},   {"indexed", {"target0"}},
        {"texture", {"target0"}}, {"two_targets", {"target0", "target1"}},
        {"depth", {"target0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProcessResult run = Probe({"draw", row.name});
        if (Has(run.out, "assemble failed")) {
            GTEST_SKIP() << "llvm-mc is not available: " << run.out;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& target : row.targets) {
            EXPECT_TRUE(Has(run.out, target + " mismatches=0 ")) << run.out << run.err;
            EXPECT_FALSE(Has(run.out, target + " mismatches=0 covered=0 ")) << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

} // namespace
