// The real runner with the graphics side: the demo game boots without
// "--cpu-only", the library loads its settings, hashes the game's code,
// opens the window (under Xvfb) and the process ends with the game's status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shim/shader_seed.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuiltProgram;
using testing_support::RunProgram;

class RunnerWithGpu : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, and this holds for every test of the
    // fixture, even the one that starts the runner without Xvfb.
    if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
    // The process id keeps test processes running side by side out of each other's folders.
    dir = fs::temp_directory_path() / ("tovi_runner_gpu_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Takes the environment by value and adds the entries common to these tests, so callers pass
  // only what is special to them. The status returned is the runner's own, which xvfb-run passes
  // through.
  testing_support::ProcessResult Run(const fs::path &app0, std::vector<std::string> env) {
    // Points the settings into the scratch folder, so the user's own file can neither affect the
    // result nor be changed.
    env.push_back("TOVI_CONFIG=" + (dir / "tovi.ini").string());
    // Without this SDL could pick a Wayland session and open the window outside Xvfb.
    env.push_back("SDL_VIDEO_DRIVER=x11");
    // The demo ends after its second frame instead of waiting for the window.
    env.push_back("TOVI_DEMO_EXIT=1");
    // "-a" picks a free display number, so parallel runs do not collide. The 1280x800 screen is
    // what the window size expected in the first test rests on.
    return RunProgram({TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", BuiltProgram("runner"),
                       TOVI_DEMO_IMAGE, "--app0", app0.string(), "--timeout", "0"},
                      env);
  }
  static bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
  }
  fs::path dir;
};

TEST_F(RunnerWithGpu, DemoOpensTheWindowAndExits) {
  // Has to exist before the run, since the runner reads it at startup; the "Settings:" and
  // "Borderless" lines below depend on it.
  std::ofstream(dir / "tovi.ini") << "display_mode=borderless\n";
  auto run = Run(TOVI_DEMO_APP0, {"TOVI_GPU_LOG=info"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "Settings: " + (dir / "tovi.ini").string() + "\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "Shader seed: game code 0000000000000000 (TOVI00001 01.00)\n"));
  EXPECT_TRUE(Has(run.out, "Window: Borderless\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "demo: exit handler ran\n")) << run.out;
  // Through the library's logger, at the threshold TOVI_GPU_LOG sets.
  EXPECT_TRUE(Has(run.err, "GPU [Frontend] <Info> window.cpp:")) << run.err;
  // The expected size is 95 percent of the screen's width, 1280 * 0.95 = 1216, with the height
  // following from 16:9, 1216 * 9 / 16 = 684. That is below the 800 lines available.
  EXPECT_TRUE(Has(run.err,
                  "Window 1920x1080 does not fit the screen (1280x800 usable): opening "
                  "at 1216x684\n"))
      << run.err;
}

// The demo is not the game the hooks and patches are written for, and its
// image ends long before their fixed offsets: every hook reports itself
// unavailable, every patch refuses, and the demo runs as without them.
TEST_F(RunnerWithGpu, GameHooksAndPatchesOnAForeignImageReportAndTouchNothing) {
  auto run = Run(TOVI_DEMO_APP0,
                 {"TOVI_ASPECT=21:9", "ORVANE_PARTICLE_LATE_READ=1", "ORVANE_HOUSE_SPLIT=2",
                  "TOVI_REDZONE_GUARD=1", "TOVI_REDZONE_DIGEST=1234"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const char *const lines[] = {
      "Red orbs: multiplier unavailable (code not found in this eboot.bin)\n",
      "Cheats: health unavailable (code not found in this eboot.bin)\n",
      "Cheats: magic unavailable (code not found in this eboot.bin)\n",
      "Cheats: item meter unavailable (code not found in this eboot.bin)\n",
      "Cheats: Vornfire unavailable (code not found in this eboot.bin)\n",
      "Cheats: red orbs unavailable (code not found in this eboot.bin)\n",
      "Cheats: Very Hard unlock unavailable (code not found in this eboot.bin)\n",
      "Cheats: infinite double jumps unavailable (code not found in this eboot.bin)\n",
      "Health display: unavailable (code not found in this eboot.bin)\n",
      "Multipliers: damage unavailable, green/blue/gold orbs unavailable\n",
      "Mouse aim: unavailable (the camera code is not the expected one)\n",
      "Render size: unavailable (eboot+0x1eff4a holds 0, not 0x780)\n",
      "demo: exit handler ran\n",
  };
  // On a failure the line sought is printed before the whole output, which tells which of the
  // reports is absent.
  for (const char *line : lines) EXPECT_TRUE(Has(run.out, line)) << line << run.out;
  // These two features leave no line at all in the output here, though the red zone variables are
  // set.
  EXPECT_FALSE(Has(run.out, "Draw distance")) << run.out;
  EXPECT_FALSE(Has(run.out, "Red zone guard")) << run.out;
  // The refusals of requested patches go to the error stream, while the hook reports above go to
  // standard output. Each names the offset it wanted to check.
  EXPECT_TRUE(Has(run.err,
                  "ORVANE_PARTICLE_LATE_READ: refused, eboot+0x3ee160 holds (outside "
                  "the image)"))
      << run.err;
  EXPECT_TRUE(Has(run.err, "ORVANE_HOUSE_SPLIT: refused, eboot+0x197130 holds (outside the image)"))
      << run.err;
}

TEST_F(RunnerWithGpu, DefaultLogThresholdHidesInfo) {
  auto run = Run(TOVI_DEMO_APP0, {"TOVI_GPU_LOG"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Warnings (the device's missing extensions) stand; nothing below them.
  EXPECT_FALSE(Has(run.err, "] <Info> ")) << run.err;
  EXPECT_FALSE(Has(run.err, "] <Debug> ")) << run.err;
  EXPECT_FALSE(Has(run.err, "] <Trace> ")) << run.err;
  // Also shows that the run got as far as the window, so the absent log lines are not due to an
  // early end. No settings file was written, hence the default mode.
  EXPECT_TRUE(Has(run.out, "Window: Windowed\n")) << run.out;
}

TEST_F(RunnerWithGpu, SeedOfTheGamesEboot) {
  const fs::path app0 = dir / "app0";
  fs::create_directories(app0);
  // The title and version come from the demo's sce_sys, so the line still ends in TOVI00001 01.00.
  // Only eboot.bin differs, and it is there to be hashed: the program started is still the demo
  // image.
  fs::copy(fs::path(TOVI_DEMO_APP0) / "sce_sys", app0 / "sce_sys", fs::copy_options::recursive);
  fs::copy_file(TOVI_SEED_FIXTURE, app0 / "eboot.bin");
  auto run = Run(app0, {});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  char line[128];
  // The expected seed comes from the same hash function, called here on the fixture. The test thus
  // checks that the runner hashes app0's eboot.bin and prints 16 padded digits, not that the hash
  // has a certain value.
  snprintf(line, sizeof line, "Shader seed: game code %016llx (TOVI00001 01.00)\n",
           static_cast<unsigned long long>(ToviStartup::ShaderSeedOfFile(TOVI_SEED_FIXTURE)));
  EXPECT_TRUE(Has(run.out, line)) << run.out;
}

TEST_F(RunnerWithGpu, NoDisplayIsFatal) {
  // Does not go through Run, which would supply an Xvfb display and force the x11 driver.
  auto run = RunProgram({BuiltProgram("runner"), TOVI_DEMO_IMAGE, "--app0", TOVI_DEMO_APP0},
                        {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEO_DRIVER",
                         "TOVI_CONFIG=" + (dir / "tovi.ini").string()});
  EXPECT_EQ(run.status, 23) << run.out << run.err;
  // SDL's own error text follows the colon and is not compared, as it depends on the system.
  EXPECT_TRUE(Has(run.err, "Unreachable code!\nFailed to initialize SDL video: ")) << run.err;
  EXPECT_TRUE(Has(run.err, "STOP: GPU library assertion failed (see GPU log above)\n")) << run.err;
}

}  // namespace
