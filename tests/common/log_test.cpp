// Logging and assertions, checked in a child process: the exact line format,
// the TOVI_GPU_LOG threshold and the assertion exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging/log.h"
#include "support/subprocess.h"

namespace {

using testing_support::RunProgram;

// Runs the probe program with one argument that picks what it does, and hands back its exit status
// and captured streams. A null threshold passes the bare variable name without an equals sign,
// which keeps an unset variable apart from one that is set.
testing_support::ProcessResult Probe(const std::string& what, const char* threshold) {
    std::vector<std::string> env;
    env.push_back(threshold ? std::string{"TOVI_GPU_LOG="} + threshold : "TOVI_GPU_LOG");
    return RunProgram({TOVI_LOG_PROBE, what}, env);
}

// Line of LOG_TRACE in the probe's "levels"; the other five follow it.
constexpr int kLevelsFirstLine = 38;

// Which of the six lines of "levels" appear at each threshold.
struct ThresholdCase {
    const char* value; // null: unset
    int first_shown;   // lowest level printed
};

TEST(Log, ThresholdFromEnvironment) {
    // The names match in lower case only: "TRACE" and the unknown word "verbose" both give 3, the
    // same Warning level as an unset variable.
    const ThresholdCase cases[] = {
        {nullptr, 3}, {"trace", 0},    {"debug", 1}, {"info", 2},    {"warning", 3},
        {"error", 4}, {"critical", 5}, {"TRACE", 3}, {"verbose", 3}, {"", 3},
    };
    const char* names[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};
    const char* messages[] = {"trace", "debug", "info", "warning", "error", "critical"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto result = Probe("levels", c.value);
        EXPECT_EQ(result.status, 0);
        std::string expected;
        for (int level = c.first_shown; level < 6; ++level) {
            expected += fmt::format("GPU [Render.Vulkan] <{}> log_probe.cpp:{} main: {} {}\n",
                                    names[level], kLevelsFirstLine + level, messages[level], level);
        }
        // Compares the whole stream, so a line too many fails as well as a missing one.
        EXPECT_EQ(result.err, expected);
    }
}

TEST(Log, SuppressedLevelIsNotFormatted) {
    const auto result = Probe("suppressed_not_formatted", nullptr);
    EXPECT_EQ(result.out, "formats=1\n");
}

TEST(Log, LambdaReportsOperatorCall) {
    const auto result = Probe("lambda", nullptr);
    // Inside a lambda the function name is that of its call operator, not of the enclosing
    // function. The 55 is a source line of the probe and has to follow edits there.
    EXPECT_EQ(result.err, "GPU [Lib.GnmDriver] <Warning> log_probe.cpp:55 operator(): inside\n");
}

TEST(Log, FileWithoutSlashPrintsWhole) {
    const auto result = Probe("no_slash", nullptr);
    EXPECT_EQ(result.err, "GPU [Core] <Error> plain.cpp:7 Fn: whole\n");
}

TEST(Log, ClassNamesPrintWithDots) {
    using Common::Log::Class;
    using Common::Log::ClassName;
    // The underscore of the enumerator becomes a dot; a name without one, such as Debug, stays as
    // it is.
    EXPECT_EQ(ClassName(Class::Render_Vulkan), "Render.Vulkan");
    EXPECT_EQ(ClassName(Class::Lib_SaveDataDialog), "Lib.SaveDataDialog");
    EXPECT_EQ(ClassName(Class::Common_Filesystem), "Common.Filesystem");
    EXPECT_EQ(ClassName(Class::Debug), "Debug");
}

// One failing check: the probe's argument, the log threshold (null for unset) and the complete
// text expected on each stream.
struct AssertCase {
    const char* what;
    const char* threshold;
    std::string err;
    std::string out;
};

// Closes the expected stderr of each failing case, after the log line and its optional message.
constexpr const char* kStop = "STOP: GPU library assertion failed (see GPU log above)\n";

TEST(Assert, FailuresLogAndExitWith23) {
    // The last row names assert.cpp:20 because its line is logged inside assert_fail_debug_msg,
    // not at a line of the probe. The rows with "critical" show that the highest threshold still
    // lets the failure through, and "before" that earlier stdout text survives the exit.
    const AssertCase cases[] = {
        {"assert", nullptr,
         std::string{"GPU [Debug] <Critical> log_probe.cpp:64 main: Assertion Failed!\n"} + kStop,
         "before"},
        {"assert", "critical",
         std::string{"GPU [Debug] <Critical> log_probe.cpp:64 main: Assertion Failed!\n"} + kStop,
         "before"},
        {"assert_msg", "critical",
         std::string{
             "GPU [Debug] <Critical> log_probe.cpp:68 main: Assertion Failed!\nbad count 2\n"} +
             kStop,
         ""},
        {"unreachable", nullptr,
         std::string{"GPU [Debug] <Critical> log_probe.cpp:77 main: Unreachable code!\n"} + kStop,
         ""},
        {"unreachable_msg", nullptr,
         std::string{"GPU [Debug] <Critical> log_probe.cpp:80 main: Unreachable code!\nstate 7\n"} +
             kStop,
         ""},
        {"debug_msg", "critical",
         std::string{"GPU [Debug] <Critical> assert.cpp:20 assert_fail_debug_msg: Assertion "
                     "Failed!\nfrom a table\n"} +
             kStop,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = Probe(c.what, c.threshold);
        EXPECT_EQ(result.status, 23);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.out);
    }
}

TEST(Assert, PassingChecksDoNothing) {
    const auto result = Probe("assert_pass", nullptr);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

} // namespace
