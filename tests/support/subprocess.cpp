#include "support/subprocess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

extern char** environ;

namespace testing_support {

std::chrono::seconds ChildDeadline() {
    // TOVI_CHILD_DEADLINE (seconds) overrides the default, for the tests of
    // this file and for slow machines.
    static const std::chrono::seconds deadline = [] {
        const char* text = getenv("TOVI_CHILD_DEADLINE");
        const long value = text != nullptr ? strtol(text, nullptr, 10) : 0;
        return std::chrono::seconds{value > 0 ? value : kDefaultChildDeadlineSeconds};
    }();
    return deadline;
}

ProcessResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    return RunProgramFor(args, env, ChildDeadline());
}

ProcessResult RunProgramFor(const std::vector<std::string>& args,
                            const std::vector<std::string>& env, std::chrono::seconds limit) {
    ProcessResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that a child that outlives its deadline is
        // ended with whatever it started (xvfb_run.sh's server among them).
        setpgid(0, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        for (const std::string& e : env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos) {
                unsetenv(e.c_str());
            } else {
                setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
            }
        }
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        // No child: nothing to wait for, and no group to signal (a kill of
        // -pid would reach every process this user may signal).
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = "test support: fork failed for " + args[0] + "\n";
        return result;
    }
    // The child's group is set on both sides, so that it exists before
    // either side goes on.
    setpgid(pid, pid);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Whatever hangs, the test ends: the group is killed and the
            // pipes are closed on this side, even if a grandchild that left
            // the group still holds them.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            killed = true;
            for (pollfd& fd : fds) {
                if (fd.fd >= 0)
                    close(fd.fd);
            }
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int wstatus = 0;
    if (!killed) {
        // The pipes closed; the child should be gone or going. It is given
        // what is left of its deadline, then killed with its group.
        while (waitpid(pid, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
            usleep(2000);
        }
    }
    if (killed) {
        // Killed, whatever status the child itself may have left: the run
        // did not end in time, and its output may be cut short.
        waitpid(pid, &wstatus, 0);
        result.err += "\ntest support: " + args[0] + " was killed after " +
                      std::to_string(limit.count()) + " s\n";
        result.status = 128 + SIGKILL;
    } else if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

ProcessResult RunTestWith(const std::string& name, std::vector<std::string> env) {
    if (getenv("TOVI_RERUN_CHILD") != nullptr) {
        ProcessResult refused;
        refused.status = 1;
        refused.err = name + ": its switch is off in the child run with it set";
        return refused;
    }
    env.emplace_back("TOVI_RERUN_CHILD=1");
    ProcessResult run = RunProgram({"/proc/self/exe", "--gtest_filter=" + name}, env);
    if (run.status == 0 && run.out.find("[  PASSED  ] 1 test.") == std::string::npos) {
        run.status = 1;
        run.err += name + ": the child did not pass it";
    }
    return run;
}

std::string BuiltProgram(const std::string& name) {
    return std::string(TOVI_BIN_DIR) + "/" + name;
}

std::string SpirvStoreFolder() {
    if (const char* folder = getenv("TOVI_SPIRV_STORE"); folder != nullptr) {
        return folder;
    }
    return TOVI_SPIRV_STORE_DIR;
}

bool VulkanAvailable(std::string* why) {
    // vulkaninfo --summary lists the devices; lavapipe appears as llvmpipe.
    ProcessResult r = RunProgram({"/usr/bin/vulkaninfo", "--summary"});
    if (r.status == 127) {
        *why = "vulkaninfo is not installed (scripts/setup.sh installs vulkan-tools)";
        return false;
    }
    if (r.status != 0 || r.out.find("deviceName") == std::string::npos) {
        *why = "no Vulkan device is available (install mesa-vulkan-drivers for lavapipe)";
        return false;
    }
    return true;
}

namespace {

// The scratch paths this process handed out, removed when it exits. A child
// made by fork (a death test) inherits the list but not the paths: only the
// process that made them removes them.
struct ScratchPaths {
    std::mutex lock;
    std::set<std::string> paths;
    pid_t owner = getpid();

    ~ScratchPaths() {
        if (getpid() != owner)
            return;
        for (const std::string& path : paths) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

ScratchPaths& Scratch() {
    static ScratchPaths scratch;
    return scratch;
}

} // namespace

std::string ScratchPath(const std::string& name) {
    const char* tmp = getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if (dir.back() != '/')
        dir += '/';
    std::string path = dir + "tovi-" + std::to_string(getpid()) + "-" + name;
    ScratchPaths& scratch = Scratch();
    std::lock_guard guard{scratch.lock};
    if (getpid() == scratch.owner)
        scratch.paths.insert(path);
    return path;
}

} // namespace testing_support
