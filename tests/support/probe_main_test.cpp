// The main that probe programs share (probe_main.h): a program holding
// several probes runs the one named by the last part of argv[0], the name of
// the link it was started through; a name it does not hold, an empty one or
// no argv[0] at all end with status 2 and a message naming what it holds; a
// program holding one probe runs it under any name. The programs are started
// with execve, so argv[0] is whatever the case gives, not the path.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace probe_main_test {

namespace {

using testing_support::ProcessResult;
using testing_support::ScratchPath;

// The folder of the probe programs and their links: this program's own.
std::string ProgramDir() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

std::string Slurp(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `path` with exactly `args` as its argv (argv[0] included; none at
// all for an empty list).
ProcessResult Exec(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::string out_path = ScratchPath("probe_main_out");
    const std::string err_path = ScratchPath("probe_main_err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(126);
        }
        execve(path.c_str(), argv.data(), environ);
        _exit(127);
    }
    ProcessResult result;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = Slurp(out_path);
    result.err = Slurp(err_path);
    return result;
}

TEST(ProbeMain, PicksTheProbeByTheNameItWasStartedThrough) {
    const std::string dir = ProgramDir();
    const std::string shared = dir + "/probe_main_test_probes";
    const std::string first = dir + "/probe_main_first";
    const std::string second = dir + "/probe_main_second";
    const struct {
        const char* what;
        std::string path;
        std::vector<std::string> argv;
        int status;
        std::string out;
        const char* refused; // the name the message gives, or null
    } cases[] = {
        {"the first link", first, {first, "a", "b"}, 0, "first argc=3 a b\n", nullptr},
        {"the second link", second, {second}, 5, "second argc=1\n", nullptr},
        {"a bare name", second, {"probe_main_first", "x"}, 0, "first argc=2 x\n", nullptr},
        {"another folder", first, {"/elsewhere/probe_main_second"}, 5, "second argc=1\n", nullptr},
        {"the program's own name", shared, {shared}, 2, "", "probe_main_test_probes"},
        {"a name it does not hold", first, {"probe_main_firs"}, 2, "", "probe_main_firs"},
        {"a longer name", first, {"probe_main_first2"}, 2, "", "probe_main_first2"},
        {"an empty argv[0]", first, {""}, 2, "", ""},
        {"a folder's name", first, {"tests/"}, 2, "", ""},
        // The kernel may pass an empty argv[0] for an empty argv.
        {"no argv at all", first, {}, 2, "", ""},
    };
    for (const auto& c : cases) {
        const ProcessResult r = Exec(c.path, c.argv);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        const std::string err = c.refused == nullptr
                                    ? ""
                                    : std::string{"probe: no probe named \""} + c.refused +
                                          "\" in this program; it holds: probe_main_first "
                                          "probe_main_second\n";
        EXPECT_EQ(r.err, err) << c.what;
    }
}

TEST(ProbeMain, ASingleProbeRunsUnderAnyName) {
    const std::string dir = ProgramDir();
    const std::string single = dir + "/probe_main_test_single";
    const std::vector<std::vector<std::string>> argvs = {
        {single}, {dir + "/probe_main_single"}, {"another"}, {""}, {}};
    for (const auto& argv : argvs) {
        const ProcessResult r = Exec(single, argv);
        const std::string name = argv.empty() ? "(none)" : argv[0];
        EXPECT_EQ(r.status, 4) << name << "\n" << r.err;
        EXPECT_EQ(r.out, "single\n") << name;
        EXPECT_EQ(r.err, "") << name;
    }
}

} // namespace

} // namespace probe_main_test
