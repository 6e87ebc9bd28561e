// A guest program builds a frame with the graphics driver's entry points,
// submits it and waits for its end-of-pipe event on a kernel event queue;
// the runner binds every import by NID through the graphics library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/subprocess.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

// Boots a guest image of this folder with the graphics side under Xvfb.
testing_support::ProcessResult RunGuest(const std::string& image) {
  const std::string config = testing_support::ScratchPath("gnm_guest.ini");
  auto run = RunProgram(
      {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", BuiltProgram("runner"),
       std::string(TOVI_GUEST_DIR) + "/" + image + ".bin", "--app0", TOVI_DEMO_APP0, "--timeout",
       "30"},
      {"TOVI_CONFIG=" + config, "SDL_VIDEO_DRIVER=x11"});
  std::filesystem::remove(config);
  return run;
}

TEST(GnmGuest, FrameReachesItsEndOfPipeEvent) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const auto run = RunGuest("gnm_frame");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok label written before the interrupt\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok event type 64\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
}

TEST(GnmGuest, SubmitAndFlipFlipsEveryFrameInBothFlipModes) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const auto run = RunGuest("gnm_flip");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok ten frames with flip mode 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok ten frames with flip mode 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok twenty flips shown\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("not in guest memory"), std::string::npos) << run.err;
}

}  // namespace
