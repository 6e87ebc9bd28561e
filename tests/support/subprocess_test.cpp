// The child-process helper every program test runs through, and the display
// wrapper the Vulkan and guest tests start their programs under: a child
// that hangs ends its test at the deadline with everything it started, and
// the wrapper hands over the command's status and always leaves its server
// behind it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "tests/support/event_bound.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProgramFor;
using testing_support::ScratchPath;

bool Gone(pid_t pid) {
    // A killed grandchild is reaped by init soon after, however busy the
    // machine: waited for up to the bound of a hang.
    for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(10); ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t ReadPid(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

struct HangCase {
    const char* name;
    const char* script; // $1 is where it writes the pid of what it left running
};

class ChildDeadlineTest : public testing::TestWithParam<HangCase> {};

TEST_P(ChildDeadlineTest, AHangingChildIsKilledWithWhatItStarted) {
    const std::string pid_file = ScratchPath(std::string("hang-") + GetParam().name);
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = RunProgramFor({"/bin/bash", "-c", GetParam().script, "hang", pid_file},
                                          {}, std::chrono::seconds{1});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_NE(r.err.find("/bin/bash was killed after 1 s"), std::string::npos) << r.err;
    EXPECT_LT(took, testing_support::kEventBound);
    const pid_t left = ReadPid(pid_file);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(Gone(left)) << "process " << left << " outlived its test";
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, ChildDeadlineTest,
    testing::Values(
        // Blocks with its pipes open, beside a child of its own (each hang
        // outlasts the test's bound many times over).
        HangCase{"waits", "sleep 3600 & echo $! > \"$1\"; wait"},
        // Closes its pipes and goes on: the end of output is not the end.
        HangCase{"closed_pipes", "exec >/dev/null 2>&1; echo $$ > \"$1\"; sleep 3600"},
        // Leaves a grandchild holding the pipes after it has exited.
        HangCase{"orphan", "sleep 3600 & echo $! > \"$1\"; exit 0"}),
    [](const testing::TestParamInfo<HangCase>& info) { return std::string(info.param.name); });

TEST(ChildDeadline, AChildThatEndsInTimeKeepsItsStatusAndOutput) {
    const ProcessResult r = RunProgramFor({"/bin/bash", "-c", "echo out; echo err >&2; exit 7"}, {},
                                          std::chrono::seconds{60});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

class XvfbRunTest : public testing::Test {
protected:
    void SetUp() override {
        if (std::string(TOVI_XVFB_RUN).empty())
            GTEST_SKIP() << "Xvfb, xauth or mcookie is missing (scripts/setup.sh installs xvfb)";
    }
};

TEST_F(XvfbRunTest, TheCommandGetsADisplayAndItsStatusComesBack) {
    // The display answers with the wrapper's cookie and refuses a client
    // without it.
    const ProcessResult r = testing_support::RunProgram(
        {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 640x480x24", "/bin/bash", "-c",
         "echo display=$DISPLAY; xdotool getdisplaygeometry;"
         "XAUTHORITY=/dev/null xdotool getdisplaygeometry 2>/dev/null || echo refused; exit 5"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.out.find("display=:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n640 480\nrefused\n"), std::string::npos) << r.out << r.err;
}

TEST_F(XvfbRunTest, ManyAtOnceGetDisplaysOfTheirOwnAndLeaveNoServer) {
    // The servers pick their own displays; each command reports its display
    // and its server's pid, which must be gone when the wrapper has ended.
    const std::string script = "echo $DISPLAY $(pgrep -P $PPID -x Xvfb); xdotool "
                               "getdisplaygeometry >/dev/null 2>&1 || echo no-server";
    constexpr int kRuns = 6;
    std::vector<ProcessResult> results(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            results[i] = testing_support::RunProgram(
                {TOVI_XVFB_RUN, "-s", "-screen 0 320x240x24", "/bin/bash", "-c", script});
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::set<std::string> displays;
    for (const ProcessResult& r : results) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("no-server"), std::string::npos) << r.out;
        const size_t space = r.out.find(' ');
        ASSERT_NE(space, std::string::npos) << r.out;
        displays.insert(r.out.substr(0, space));
        const pid_t server = static_cast<pid_t>(std::stol(r.out.substr(space + 1)));
        EXPECT_TRUE(Gone(server)) << "server " << server << " outlived its wrapper";
    }
    EXPECT_EQ(displays.size(), static_cast<size_t>(kRuns));
}

TEST_F(XvfbRunTest, ASignalToTheWrapperEndsTheCommandAndTheServer) {
    const std::string pid_file = ScratchPath("xvfb-signal");
    const std::string script = "echo $$ $(pgrep -P $PPID -x Xvfb) > \"$1\"; sleep 3600";
    std::thread killer([&] {
        // The wrapper is the child's parent: end it once the command runs.
        for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(10); ++i) {
            std::ifstream in(pid_file);
            long command = 0, server = 0;
            if (in >> command >> server) {
                pid_t wrapper = 0;
                std::ifstream stat("/proc/" + std::to_string(command) + "/stat");
                std::string skip;
                stat >> skip >> skip >> skip >> wrapper;
                kill(wrapper, SIGTERM);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r =
        RunProgramFor({TOVI_XVFB_RUN, "/bin/bash", "-c", script, "signal", pid_file}, {},
                      2 * testing_support::kEventBound);
    killer.join();
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kEventBound);
    std::ifstream in(pid_file);
    long command = 0, server = 0;
    ASSERT_TRUE(in >> command >> server);
    EXPECT_TRUE(Gone(static_cast<pid_t>(command)));
    EXPECT_TRUE(Gone(static_cast<pid_t>(server)));
}

TEST_F(XvfbRunTest, AServerThatLosesItsSignalIsEndedAnyway) {
    // A server that took its SIGTERM while it was starting up goes on
    // serving: the wrapper must still end, with the command's status or the
    // signal's, and leave no server behind, also when a second signal
    // arrives while it ends the server. The stand-in server reports a
    // display and ignores SIGTERM for good.
    const std::string dir = ScratchPath("xvfb-deaf");
    std::filesystem::create_directories(dir);
    const std::string pid_file = dir + "/pid";
    {
        std::ofstream server(dir + "/Xvfb");
        server << "#!/bin/bash\n"
                  "while (($#)); do [[ $1 == -displayfd ]] && fd=$2; shift; done\n"
                  "echo $$ > '"
               << pid_file
               << "'\n"
                  "trap '' TERM\n"
                  "eval \"echo 4242 >&$fd\"\n"
                  "exec sleep 3600\n";
    }
    std::filesystem::permissions(dir + "/Xvfb", std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        const char* command; // run by bash under the wrapper, its parent
        int status;
    };
    const Case cases[] = {
        {"the command ends", "echo display=$DISPLAY; exit 4", 4},
        {"two signals to the wrapper",
         "echo display=$DISPLAY; trap '' TERM; kill -TERM $PPID; sleep 0.3; kill -TERM $PPID; "
         "sleep 1",
         143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_file);
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult r = RunProgramFor({TOVI_XVFB_RUN, "/bin/bash", "-c", c.command},
                                              {"PATH=" + dir + ":" + std::getenv("PATH")},
                                              2 * testing_support::kEventBound);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "display=:4242\n") << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kEventBound);
        const pid_t server = ReadPid(pid_file);
        ASSERT_GT(server, 0);
        EXPECT_TRUE(Gone(server)) << "server " << server << " outlived its wrapper";
    }
}

} // namespace
