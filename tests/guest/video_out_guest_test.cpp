// A guest program drives the video-out library through its imports: port,
// buffers, a flip and its event on a kernel event queue, the flip status,
// the labels and the refusals; the runner binds every import by NID
// through the graphics library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/subprocess.h"

namespace video_out_guest_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

TEST(VideoOutGuest, FlipReachesItsEvent) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string config = testing_support::ScratchPath("video_out_guest.ini");
  const auto run =
      RunProgram({TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", BuiltProgram("runner"),
                  std::string(TOVI_GUEST_DIR) + "/video_out.bin", "--app0", TOVI_DEMO_APP0,
                  "--timeout", std::to_string(testing_support::kRunnerWatchdogSeconds)},
                 {"TOVI_CONFIG=" + config, "SDL_VIDEO_DRIVER=x11"});
  std::filesystem::remove(config);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok flip event data\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok unknown pixel format refused\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace video_out_guest_test
