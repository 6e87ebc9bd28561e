// Runs a program and captures what it printed and how it ended. Used by tests
// that check messages and exit statuses of the project's programs.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProcessResult {
    std::string out; // standard output
    std::string err; // standard error
    int status = -1; // exit status, or 128 + signal number
};

// How long a child may run before it is killed with every process of its
// group (status 128 + 9, and a line on its standard error): a hang in a
// child fails its test instead of holding the suite forever. The runner's
// own watchdog (--timeout) ends a guest long before.
inline constexpr long kDefaultChildDeadlineSeconds = 900;
std::chrono::seconds ChildDeadline();

// The runner's watchdog (--timeout) in a test's run of a guest that waits for
// the GPU or the display: far beyond any normal run, on a loaded two-core
// machine too, and below the child deadline, so that a hang ends with the
// watchdog's thread dumps. A guest's own wait for the GPU is shorter still
// (GPU_WAIT_MICROSECONDS, tests/guest/include/console_gpu.h).
inline constexpr long kRunnerWatchdogSeconds = 600;

// args[0] is the program path. env entries "NAME=value" are added to (or
// replace) the inherited environment; "NAME" alone removes the variable.
ProcessResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});
// The same with a deadline of its own.
ProcessResult RunProgramFor(const std::vector<std::string>& args,
                            const std::vector<std::string>& env, std::chrono::seconds limit);

// Runs test `name` ("Suite.Test") of this test program again, alone in a
// child with `env` added: for a test of a switch read once at start-up
// when this process runs without it (the whole program as one process, as
// against CTest's own environment per test). Status 0 only when the child
// passed that one test. A child of such a run (TOVI_RERUN_CHILD) runs
// nothing and gives status 1 with the reason: the switch is off there too.
ProcessResult RunTestWith(const std::string& name, std::vector<std::string> env);

// Path of a built program: bin/<name> in the build tree.
std::string BuiltProgram(const std::string& name);

// The folder where the probes keep compiled GLSL between runs (the
// TOVI_SPIRV_STORE a probe reads; spirv_store.h): the test process's own
// TOVI_SPIRV_STORE when it has one (empty: none), else spirv-store/ in the
// build tree.
std::string SpirvStoreFolder();

// A path under the test temp directory that no other running test process
// shares: the temp directory is common to every checkout and every ctest run
// on the machine, so fixed names there collide when suites run side by side.
// What stands at the path when the process exits is removed then.
std::string ScratchPath(const std::string& name);

// Skips the test with a reason unless Vulkan reports a device (lavapipe in
// CI); returns true when Vulkan is usable.
bool VulkanAvailable(std::string* why);

} // namespace testing_support
