// Compute dispatches through the real runner: a guest program dispatches
// GCN programs directly, indirectly and on a compute queue, draws vertices
// a dispatch wrote and runs the list-driven copy program the host replaces;
// the CPU reads every result after the end-of-pipe label. Hostile dispatches
// (arguments or lists in memory the game does not have, unaligned arguments,
// group counts the device cannot take) are dropped with an Error line, and
// the guest goes on, with no message of the validation layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/gnm_guest_run.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace gnm_compute_test {
namespace {

using gnm_guest_test::RunGuest;

bool CanRun(std::string &why) {
  if (std::string(TOVI_XVFB_RUN).empty()) {
    why = "xvfb-run is not installed";
    return false;
  }
  return testing_support::VulkanAvailable(&why);
}

void ExpectClean(const testing_support::ProcessResult &run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("ok plain dispatch afterwards\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("STOP:"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
}

// The CPU reads what shaders wrote where the pages are read-protected while
// the GPU holds their newest bytes (TOVI_READBACKS=2), with no message of
// the validation layer and its synchronisation checks. The same stream with
// the readback early cut in each of its modes leaves the same guest bytes
// (the guest checks them against its own reference), and so do reads
// through the offloaded road (ORVANE_READBACK_OFFLOAD=1, with the guest's
// own copies and submissions allowed, with the readback lanes and their
// prebatch lists, and with asynchronous recording, where copies on the
// graphics queue's lane go through ordered commands).
TEST(GnmCompute, DispatchesWriteWhatTheCpuThenReads) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  // The early cut's modes, then the command processor split into a front
  // and a back (synchronous, and running ahead), the offloaded read road, then
  // the async-compute stream with the dispatches' stream choice (behind the
  // one-queue seam).
  const std::vector<std::vector<std::string>> routes = {
      {"ORVANE_READBACK_EARLY_CUT=0"},
      {"ORVANE_READBACK_EARLY_CUT=1"},
      {"ORVANE_READBACK_EARLY_CUT=2"},
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_FAULT_GUEST_COPY=1", "ORVANE_FAULT_GUEST_SUBMIT=1", "ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_READBACK_FAST_LANE=1", "ORVANE_READBACK_PREBATCH=1", "ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_READBACK_PREBATCH=2",
       "ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
       "ORVANE_ASC_STREAM=1"}};
  for (const std::vector<std::string> &route : routes) {
    SCOPED_TRACE(route.back());
    std::vector<std::string> env = {"TOVI_READBACKS=2", "TOVI_READBACK_LINEAR=1",
                                    "TOVI_VK_VALIDATION=1", "TOVI_VK_VALIDATION_SYNC=1"};
    env.insert(env.end(), route.begin(), route.end());
    const auto run = RunGuest("gnm_compute", "", {}, TOVI_DEMO_APP0, env);
    ExpectClean(run);
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    for (const char *line :
         {"ok direct dispatch of 16 groups\n", "ok direct dispatch of 3 groups\n",
          "ok indirect dispatch of 9 groups\n", "ok indirect dispatch with rewritten arguments\n",
          "ok compute queue dispatch of 7 groups\n", "ok the dispatch wrote the vertices\n",
          "ok the draw took the dispatch's vertices\n", "ok copy program of 5 entries\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err;
    }
  }
}

// In the default readback mode the GPU itself takes what a dispatch wrote:
// a draw of the same command buffer draws the vertices a dispatch wrote.
TEST(GnmCompute, DrawTakesVerticesADispatchWroteInTheDefaultReadbackMode) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const auto run = RunGuest("gnm_compute", "draw", {}, TOVI_DEMO_APP0, {"TOVI_READBACK_LINEAR=1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("ok the draw took the dispatch's vertices\n"), std::string::npos)
      << run.out << run.err;
}

TEST(GnmCompute, HostileDispatchesAreDroppedAndTheGameGoesOn) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  struct Case {
    const char *name;
    const char *line;  // the Error line it leaves ("" for none)
  };
  const std::vector<Case> cases = {
      {"indirect-unmapped", "are not in mapped guest memory"},
      {"indirect-past-40-bits", "are not in mapped guest memory"},
      {"indirect-straddles-end", "are not in mapped guest memory"},
      {"indirect-at-0", "are not in mapped guest memory"},
      {"queue-indirect-past-40-bits", "are not in mapped guest memory"},
      {"indirect-unaligned", "are not on a 4-byte boundary"},
      {"indirect-huge-groups", "exceeds the device's"},
      {"copy-list-past-mapping", "lie in mapped guest memory; the list ends there"},
      {"copy-list-runs", ""},
      {"groups-all-max", "exceeds the device's"},
      {"groups-y-over-limit", "exceeds the device's"},
      {"groups-zero-x", ""},
      {"groups-zero-z", ""},
  };
  // Each case in one piece, then through the split command processor
  // (synchronous and running ahead), then with the async-compute stream and
  // the dispatches' stream choice: the same end.
  const std::vector<std::vector<std::string>> routes = {
      {"ORVANE_CP_SPLIT=0"},
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
       "ORVANE_ASC_STREAM=1"}};
  for (const std::vector<std::string> &route : routes) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + route.back());
      std::vector<std::string> env = {
          "TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1", "TOVI_VK_VALIDATION_SYNC=1",
          // The layer's own switch, for layers that do not take the
          // runner's settings.
          "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"};
      env.insert(env.end(), route.begin(), route.end());
      const auto run = RunGuest("gnm_compute", c.name, {}, TOVI_DEMO_APP0, env);
      ExpectClean(run);
      EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
      EXPECT_NE(run.out.find("ends\n"), std::string::npos) << run.out;
      if (*c.line != '\0') {
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
      }
    }
  }
}

}  // namespace
}  // namespace gnm_compute_test
