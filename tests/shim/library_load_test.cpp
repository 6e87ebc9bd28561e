// The built libtovigpu.so holds every part of the library, and loading it
// runs their initialisers: the start-up switches are read from the
// environment at load and the logger works, seen through the loaded library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"

namespace shim_library_load_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

TEST(LibraryLoad, EveryPartIsLinkedIn) {
  auto syms =
      RunProgram({"/usr/bin/nm", "-C", "--defined-only", BuiltProgram("gpu/libtovigpu.so")});
  ASSERT_EQ(syms.status, 0) << syms.err;
  for (const char *name :
       {"Core::Switches::frame_stats", "Common::Log::Write(", "Platform::IrqController::Register(",
        "Core::Loader::SymbolsResolver::AddSymbol("}) {
    EXPECT_NE(syms.out.find(name), std::string::npos) << name;
  }
}

struct SwitchCase {
  std::vector<std::string> env;
  const char *name;
  const char *value;
};

TEST(LibraryLoad, SwitchesAreReadWhenTheLibraryLoads) {
  const SwitchCase cases[] = {
      {{"TOVI_FRAME_STATS"}, "Core::Switches::frame_stats", "0"},
      {{"TOVI_FRAME_STATS=1"}, "Core::Switches::frame_stats", "1"},
      {{"TOVI_FRAME_STATS=0"}, "Core::Switches::frame_stats", "0"},
      {{"ORVANE_NO_PARTICLES=1"}, "VideoCore::g_no_particles", "1"},
      {{"ORVANE_NO_PARTICLES"}, "VideoCore::g_no_particles", "0"},
  };
  for (const SwitchCase &c : cases) {
    auto run = RunProgram({TOVI_LIBRARY_PROBE, "switch", c.name}, c.env);
    ASSERT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.out, std::string(c.value) + "\n") << c.name << " with " << c.env[0];
  }
}

TEST(LibraryLoad, LoggerWritesItsLineFormat) {
  auto run = RunProgram({TOVI_LIBRARY_PROBE, "log", "hello from the probe"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "GPU [Frontend] <Info> probe.cpp:7 Probe: hello from the probe\n");
}

// The exported text-input calls, with the library started by tovigpu_init
// under Xvfb and text typed with xdotool.
TEST(LibraryLoad, TextInputThroughTheExports) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  auto run = RunProgram({TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", TOVI_WINDOW_CHECK,
                         TOVI_LIBRARY_PROBE, "text"},
                        {"SDL_VIDEO_DRIVER=x11", "TOVI_CONFIG=/nonexistent/tovi.ini"});
  EXPECT_NE(run.out.find("before init: begin=0 poll=2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("begin=1\nready\ncut=xa state=1\ntext=xabc state=1\n"
                         "sizes big=xabc/1 one=0#/1 none=#/1\nstatus 0\n"),
            std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace shim_library_load_test
