// The runner program's one-shot modes and option errors, run for real.
#include <gtest/gtest.h>

#include <regex>

#include "support/subprocess.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

const std::string runner = BuiltProgram("runner");

TEST(RunnerProgram, StatusesOfOptionErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  } cases[] = {
      {{}, 1, "Usage: " + runner + " boot.bin [--cpu-only]"},
      {{"boot.bin", "--timeout"}, 1, "Unknown option: --timeout\n"},
      {{"boot.bin", "--vulkan-only"}, 1, "Unknown option: --vulkan-only\n"},
      {{"boot.bin", "--mount", "x"}, 1, "Bad --mount (guest=host, at most 40): x\n"},
      {{"/nonexistent/boot.bin"}, 1, "ERROR: cannot open boot file; run prepare.py first\n"},
      {{"/nonexistent/boot.bin", "--mount", "/data=/tmp"}, 1,
       "ERROR: cannot open boot file; run prepare.py first\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {runner};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
}

TEST(RunnerProgram, ModesNotBuiltYetSaySo) {
  for (const char *mode : {"--cpu-features", "--gamepad"}) {
    auto r = RunProgram({runner, mode});
    EXPECT_NE(r.status, 0) << mode;
    EXPECT_NE(r.err.find("not available"), std::string::npos) << r.err;
  }
}

TEST(RunnerProgram, VulkanSmokeTestPasses) {
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  auto r = RunProgram({runner, "--vulkan-only"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(Vulkan: .+; command submission \+ 4096-byte readback PASS\n)")))
      << r.out;
}

TEST(RunnerProgram, VulkanSmokeTestWithoutDevices) {
  auto r = RunProgram({runner, "--vulkan-only"},
               {"VK_ICD_FILENAMES=/nonexistent.json", "VK_DRIVER_FILES=/nonexistent.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out == "Vulkan: no physical devices\n" ||
              std::regex_match(r.out, std::regex(R"(Vulkan: vkCreateInstance\(&instance_info, nullptr, &instance\) returned -?\d+\n)")))
      << r.out;
}

}  // namespace
