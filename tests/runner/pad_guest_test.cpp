// The runner boots a guest that reads the pad through its imports, with an
// injection file standing in for the player, and prints the pad's report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/subprocess.h"

namespace pad_guest_test {
namespace {

TEST(PadGuest, ReadsInjectedInputThroughItsImports) {
  const std::string inject = testing_support::ScratchPath("pad-guest-inject.txt");
  std::ofstream(inject) << "cross r2 lx=0\n";
  const auto r = testing_support::RunProgram(
      {testing_support::BuiltProgram("runner"), TOVI_PAD_GUEST, "--cpu-only", "--timeout", "0"},
      {"TOVI_PAD_FILE=" + inject, "SDL_JOYSTICK_HIDAPI=0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("pad guest: all ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Runtime: pad file: buttons 0x4200 sticks 0 -1 -1 -1\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Runtime: pad reads=2, gamepad=none\n"), std::string::npos) << r.out;
  unlink(inject.c_str());
}

}  // namespace
}  // namespace pad_guest_test
