/*
 * Runs runner_parse_args on made-up command lines and checks the mode it returns, the text it
 * writes to standard error and the values it stores. Most tests go through Parse, which builds the
 * argument array, captures standard error around the call and hands back everything in one record.
 * A table covers modes and refusals; the remaining tests cover the usage text, stored values,
 * defaults and the limit on mounts. Parsed text is read through pointers into the record's own
 * strings, so a record has to outlive the checks made on it.
 */
#include "runner/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace options_test {
namespace {

// The options point into the arguments, so the record keeps them: a moved
// vector keeps its elements where they are.
struct Parsed {
  runner_mode mode;
  runner_options options;
  std::string err;
  std::vector<std::string> args;
};

// Takes the arguments without the program name and adds "runner" as argv[0], so {"game.bin"}
// reaches the parser with a count of 2.
Parsed Parse(std::vector<std::string> args) {
  // The braces zero the options, so a nonzero value found later was written by the parser.
  Parsed p{};
  p.args = std::move(args);
  p.args.insert(p.args.begin(), "runner");
  std::vector<char *> argv;
  // Pointers are taken only after the insert above, which shifts the strings and may reallocate
  // them. The array has no closing null pointer; the count alone marks its end.
  for (std::string &a : p.args) argv.push_back(a.data());
  testing::internal::CaptureStderr();
  p.mode = runner_parse_args(static_cast<int>(argv.size()), argv.data(), &p.options);
  // Ends the capture begun before the call. GoogleTest allows one capture of standard error at a
  // time, so each must be collected before the next starts.
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(RunnerOptions, ModesAndErrors) {
  const struct {
    std::vector<std::string> args;
    runner_mode mode;
    // The whole expected standard error text, not a fragment; "" means that nothing may be
    // printed. An option that takes a value but comes last, such as "--timeout" after "boot.bin",
    // is reported as unknown.
    const char *err;
  } cases[] = {
      {{"--vulkan-only"}, RUNNER_MODE_VULKAN_ONLY, ""},
      {{"--cpu-features"}, RUNNER_MODE_CPU_FEATURES, ""},
      {{"--gamepad"}, RUNNER_MODE_GAMEPAD, ""},
      {{"boot.bin"}, RUNNER_MODE_BOOT, ""},
      {{"--help"}, RUNNER_MODE_HELP, ""},  // the help text goes to standard output
      {{"-h"}, RUNNER_MODE_HELP, ""},
      {{"--helpful.bin"}, RUNNER_MODE_BOOT, ""},  // any other single argument is the boot image
      {{"boot.bin", "--help"}, RUNNER_MODE_ERROR, "Unknown option: --help\n"},
      {{"boot.bin", "--timeout"}, RUNNER_MODE_ERROR, "Unknown option: --timeout\n"},
      {{"boot.bin", "--vulkan-only"}, RUNNER_MODE_ERROR, "Unknown option: --vulkan-only\n"},
      {{"boot.bin", "--frobnicate"}, RUNNER_MODE_ERROR, "Unknown option: --frobnicate\n"},
      {{"boot.bin", "--cpu-only", "--app0"}, RUNNER_MODE_ERROR, "Unknown option: --app0\n"},
      {{"boot.bin", "--mount", "nohost"},
       RUNNER_MODE_ERROR,
       "Bad --mount (guest=host, at most 40): nohost\n"},
      {{"boot.bin", "--mount", "=/tmp"},
       RUNNER_MODE_ERROR,
       "Bad --mount (guest=host, at most 40): =/tmp\n"},
      {{"boot.bin", "--mount", "/data="},
       RUNNER_MODE_ERROR,
       "Bad --mount (guest=host, at most 40): /data=\n"},
      {{"boot.bin", "--mount", "/data=/tmp"}, RUNNER_MODE_BOOT, ""},
      // A watchdog value that is not a whole number of seconds is refused
      // (read as 0 it would have turned the watchdog off).
      {{"boot.bin", "--timeout", "abc"},
       RUNNER_MODE_ERROR,
       "Bad --timeout (whole seconds, 0 turns it off): abc\n"},
      {{"boot.bin", "--timeout", "10s"},
       RUNNER_MODE_ERROR,
       "Bad --timeout (whole seconds, 0 turns it off): 10s\n"},
      {{"boot.bin", "--timeout", "-5"},
       RUNNER_MODE_ERROR,
       "Bad --timeout (whole seconds, 0 turns it off): -5\n"},
      {{"boot.bin", "--timeout", ""},
       RUNNER_MODE_ERROR,
       "Bad --timeout (whole seconds, 0 turns it off): \n"},
      {{"boot.bin", "--timeout", "99999999999999999999999"},
       RUNNER_MODE_ERROR,
       "Bad --timeout (whole seconds, 0 turns it off): 99999999999999999999999\n"},
      {{"boot.bin", "--timeout", "0"}, RUNNER_MODE_BOOT, ""},
      {{"boot.bin", "--timeout", "3600"}, RUNNER_MODE_BOOT, ""},
  };
  for (const auto &c : cases) {
    Parsed p = Parse(c.args);
    // The last argument labels a failure, as it is the one that tells most rows apart. EXPECT
    // rather than ASSERT lets the remaining rows run.
    EXPECT_EQ(p.mode, c.mode) << c.args.back();
    EXPECT_EQ(p.err, c.err) << c.args.back();
  }
}

TEST(RunnerOptions, UsageWithoutArguments) {
  // Calls the parser directly because the usage text repeats argv[0], and Parse would fix that to
  // "runner".
  std::vector<char *> argv = {const_cast<char *>("/x/runner")};
  runner_options o;
  testing::internal::CaptureStderr();
  EXPECT_EQ(runner_parse_args(1, argv.data(), &o), RUNNER_MODE_USAGE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Usage: /x/runner boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
            "[--content-profile file] [--app0 dir] [--user dir] [--patches file] "
            "[--isa-rewrite file] [--mount guest=host]... [--timeout seconds] | "
            "--vulkan-only | --cpu-features | --gamepad\n");
}

TEST(RunnerOptions, ValuesLandInTheRecord) {
  Parsed p = Parse({"game.bin",
                    "--cpu-only",
                    "--strict-imports",
                    "--check-imports",
                    "--content-profile",
                    "c.bin",
                    "--app0",
                    "/g",
                    "--user",
                    "/u",
                    "--patches",
                    "p.bin",
                    "--isa-rewrite",
                    "i.bin",
                    "--mount",
                    "/a=/b",
                    "--mount",
                    "/c=/d",
                    "--timeout",
                    "0"});
  // Stops here on a refusal, since the string checks below need a completed parse.
  ASSERT_EQ(p.mode, RUNNER_MODE_BOOT);
  const runner_options &o = p.options;
  EXPECT_STREQ(o.boot_path, "game.bin");
  // With each flag stored as 0 or 1, the sum is 3 only if all three were set; one missed flag
  // gives 2.
  EXPECT_EQ(o.cpu_only + o.strict_imports + o.check_imports, 3);
  EXPECT_STREQ(o.content_profile, "c.bin");
  EXPECT_STREQ(o.app0, "/g");
  EXPECT_STREQ(o.user_dir, "/u");
  EXPECT_STREQ(o.patches, "p.bin");
  EXPECT_STREQ(o.isa_rewrite, "i.bin");
  // Must hold before mounts[1] is read; the second entry shows that a repeated --mount appends
  // instead of replacing the first.
  ASSERT_EQ(o.mount_count, 2u);
  EXPECT_STREQ(o.mounts[1], "/c=/d");
  // Zero has to come from the option, as the default is 10.
  EXPECT_EQ(o.timeout_seconds, 0u);
}

TEST(RunnerOptions, Defaults) {
  Parsed p = Parse({"game.bin"});
  EXPECT_STREQ(p.options.user_dir, "user");
  EXPECT_EQ(p.options.timeout_seconds, 10u);
  EXPECT_EQ(p.options.app0, nullptr);
  EXPECT_EQ(p.options.cpu_only, 0);
}

TEST(RunnerOptions, AtMostFortyMounts) {
  std::vector<std::string> args = {"game.bin"};
  for (int i = 0; i < 40; ++i) {
    args.push_back("--mount");
    args.push_back("/m" + std::to_string(i) + "=/tmp");
  }
  // Parse gets a copy, so the list of 40 mounts, /m0 to /m39, is still whole and can be extended
  // by one.
  EXPECT_EQ(Parse(args).mode, RUNNER_MODE_BOOT);
  args.push_back("--mount");
  args.push_back("/m40=/tmp");
  Parsed p = Parse(args);
  EXPECT_EQ(p.mode, RUNNER_MODE_ERROR);
  // The message names /m40=/tmp, the 41st mount: a well-formed pair, refused only for the count.
  EXPECT_EQ(p.err, "Bad --mount (guest=host, at most 40): /m40=/tmp\n");
}

}  // namespace
}  // namespace options_test
