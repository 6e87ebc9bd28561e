// The runner program's one-shot modes and option errors, run for real.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/subprocess.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

// The full path serves both as the program to start and as the name expected in the usage line,
// which repeats how the runner was called.
const std::string runner = BuiltProgram("runner");

// Each row is a command line that ends before anything is booted. The --vulkan-only row shows that
// this mode is not accepted after a boot file, though it works as the first argument. The
// well-formed --mount gets past option parsing, so the run fails only at opening the boot file.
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
      {{"/nonexistent/boot.bin", "--mount", "/data=/tmp"},
       1,
       "ERROR: cannot open boot file; run prepare.py first\n"},
  };
  for (const auto &c : cases) {
    // The runner's path goes first, as argument zero; the row holds just what follows it.
    std::vector<std::string> args = {runner};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves later
    // error output open.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
}

// Asked for help, the runner prints its usage, its options and where boot
// images come from on standard output, and succeeds.
TEST(RunnerProgram, HelpPrintsTheUsageAndSucceeds) {
  for (const char *flag : {"-h", "--help"}) {
    auto r = RunProgram({runner, flag});
    EXPECT_EQ(r.status, 0) << flag << ": " << r.err;
    // Help that was asked for is not an error, so nothing may go to standard error, unlike the
    // usage printed for a call without arguments.
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_EQ(r.out.rfind("Usage: " + runner + " boot.bin [--cpu-only]", 0), 0u) << r.out;
    for (const char *word :
         {"tools/mkboot", "--timeout seconds", "--isa-rewrite file", "-h, --help"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << flag << " lacks " << word << ":\n" << r.out;
    }
  }
}

// No controller is connected to the test machine: SDL sees none.
TEST(RunnerProgram, GamepadDescriptionWithoutAController) {
  // The setting turns off SDL's own HIDAPI controller drivers for this run.
  auto r = RunProgram({runner, "--gamepad"}, {"SDL_JOYSTICK_HIDAPI=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.out.rfind("Gamepad: type=", 0) == 0) GTEST_SKIP() << "a controller is connected: " << r.out;
  EXPECT_EQ(r.out, "Gamepad: none\n") << r.err;
}

// The report against the compiler runtime's own reading of this CPU.
TEST(RunnerProgram, CpuFeaturesReportsThisMachine) {
  // Fills in the compiler runtime's record of CPU features, which the __builtin_cpu_supports calls
  // below read.
  __builtin_cpu_init();
  const bool fatal_missing = !__builtin_cpu_supports("sse4.2") ||
                             !__builtin_cpu_supports("popcnt") || !__builtin_cpu_supports("avx");
  struct rewritable {
    const char *name;
    bool present;
  };
  // The runner can do without these sets, so lacking one is reported but still exits with 0. The
  // order matters, because the expected list is joined in it.
  const rewritable sets[] = {
      {"MOVBE", __builtin_cpu_supports("movbe") != 0},
      {"F16C", __builtin_cpu_supports("f16c") != 0},
      {"BMI1", __builtin_cpu_supports("bmi") != 0},
      {"LZCNT", __builtin_cpu_supports("lzcnt") != 0},
      {"SSE4A", __builtin_cpu_supports("sse4a") != 0},
  };
  std::string missing;
  // Builds the list with commas only between names: without BMI1 and SSE4A it is "BMI1, SSE4A",
  // and the expected line is "CPU: missing BMI1, SSE4A".
  for (const rewritable &s : sets)
    if (!s.present) missing += (missing.empty() ? "" : ", ") + std::string(s.name);

  auto r = RunProgram({runner, "--cpu-features"});
  if (fatal_missing) {
    // A set that cannot be replaced stops the runner with its own status, 20. The checks after
    // this block assume a run that went on, so the test ends here.
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out.rfind("STOP: this CPU lacks instruction sets the game's code uses: ", 0), 0u)
        << r.out;
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, missing.empty() ? "CPU: complete\n" : "CPU: missing " + missing + "\n");

  // The check can be switched off, but only by exactly "0".
  auto skipped = RunProgram({runner, "--cpu-features"}, {"TOVI_CPU_CHECK=0"});
  // With the check off the report says complete whatever the CPU lacks.
  EXPECT_EQ(skipped.out, "CPU: complete\n");
  auto not_skipped = RunProgram({runner, "--cpu-features"}, {"TOVI_CPU_CHECK=00"});
  // "00" is numerically zero but is not the exact text, so the output equals that of the run
  // without the variable.
  EXPECT_EQ(not_skipped.out, r.out);
}

TEST(RunnerProgram, VulkanSmokeTestPasses) {
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  auto r = RunProgram({runner, "--vulkan-only"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The device name differs between machines, so it is left open; the rest must match the whole
  // output, which also rules out extra lines.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(Vulkan: .+; command submission \+ 4096-byte readback PASS\n)")))
      << r.out;
}

TEST(RunnerProgram, VulkanSmokeTestWithoutDevices) {
  // Both variables name the Vulkan loader's driver list, an older and a newer name, so either kind
  // of loader is pointed at a file that does not exist.
  auto r = RunProgram({runner, "--vulkan-only"},
                      {"VK_ICD_FILENAMES=/nonexistent.json", "VK_DRIVER_FILES=/nonexistent.json"});
  EXPECT_EQ(r.status, 1);
  // Without drivers, a loader may refuse to create the instance or create one that lists no
  // devices. Either message is accepted, with the error number left open.
  EXPECT_TRUE(
      r.out == "Vulkan: no physical devices\n" ||
      std::regex_match(
          r.out,
          std::regex(
              R"(Vulkan: vkCreateInstance\(&instance_info, nullptr, &instance\) returned -?\d+\n)")))
      << r.out;
}

}  // namespace
