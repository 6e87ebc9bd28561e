// The window: the size it opens at for a screen, and, under Xvfb, text typed
// into its text entry and its closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shim/window.h"
#include "support/subprocess.h"

namespace {

using testing_support::RunProgram;

// Scaling keeps the shape of the requested size: 1216 * 1080 / 1920 = 684, and 1161 gives 653. The
// minimum wins over the screen, so 500x300 still gets 640x360. A zero in either size returns the
// request unchanged and unscaled.
TEST(Window, FitsTheUsableScreen) {
  struct Case {
    int width, height, usable_width, usable_height;
    Frontend::FittedSize expected;
  } cases[] = {
      {1920, 1080, 1280, 800, {1216, 684, true}},     // the width limits
      {1920, 1080, 1366, 728, {1161, 653, true}},     // the height limits
      {1920, 1080, 2560, 1400, {1920, 1080, false}},  // fits
      {1920, 1080, 500, 300, {640, 360, true}},       // never below 640x360
      {1920, 1080, 0, 0, {1920, 1080, false}},        // unknown screen
      {0, 1080, 1280, 800, {0, 1080, false}},
  };
  for (const Case &c : cases) {
    const auto fitted = Frontend::FitToScreen(c.width, c.height, c.usable_width, c.usable_height);
    EXPECT_EQ(fitted.width, c.expected.width) << c.usable_width << "x" << c.usable_height;
    EXPECT_EQ(fitted.height, c.expected.height) << c.usable_width << "x" << c.usable_height;
    EXPECT_EQ(fitted.scaled, c.expected.scaled) << c.usable_width << "x" << c.usable_height;
  }
}

// Runs the check program on a virtual X display, with the probe and its mode as arguments. The
// option -a picks a free display number, so parallel runs do not collide. The 1280x800 screen
// leaves room for the probe's 800x600 window.
testing_support::ProcessResult UnderXvfb(const std::string &mode,
                                         std::vector<std::string> env = {}) {
  env.push_back("TOVI_GPU_LOG=info");
  env.push_back("SDL_VIDEO_DRIVER=x11");
  env.push_back("TOVI_CONFIG=/nonexistent/tovi.ini");
  return RunProgram({TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", TOVI_WINDOW_CHECK,
                     TOVI_WINDOW_PROBE, mode},
                    env);
}

TEST(Window, PixelSizeOfTheWindow) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  auto windowed = UnderXvfb("shape", {"TOVI_FULLSCREEN"});
  // The two lines must follow each other directly, but other output may come before them.
  EXPECT_NE(windowed.out.find("Window: Windowed\npixels=800x600 known=1 mode=0\n"),
            std::string::npos)
      << windowed.out << windowed.err;
}

TEST(Window, TypedTextReachesTheTextEntry) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  auto run = UnderXvfb("text");
  // The probe opens the entry with "x" already in it, so "xabc" shows that typed letters are added
  // to the existing text. State 0 would mean that the probe's wait ran out with the entry still
  // open.
  EXPECT_NE(run.out.find("text=xabc state=1\nstatus 0\n"), std::string::npos) << run.out << run.err;
}

// In this mode the probe's main thread pauses for ever after "ready", so status 0 can only come
// from another thread ending the process.
TEST(Window, ClosingEndsTheProcess) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  auto run = UnderXvfb("close");
  EXPECT_NE(run.out.find("Window: Windowed\nready\n"
                         "Window: quit requested (Alt+F4, the console window closed or the "
                         "system): closing the game\nstatus 0\n"),
            std::string::npos)
      << run.out << run.err;
}

}  // namespace
