// The runner boots guest programs that use threads the way the game does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"

namespace threads_guest_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::ProcessResult;
using testing_support::RunProgram;

// The name is the file stem of a guest program, so it has to match a .bin under TOVI_GUEST_DIR. A
// name that was never built shows up only as a failing status in the calling test.
ProcessResult Boot(const std::string &name) {
  return RunProgram({BuiltProgram("runner"), fmt::format("{}/{}.bin", TOVI_GUEST_DIR, name),
                     "--timeout", "0", "--cpu-only"});
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(GuestThreadPrograms, CreateJoinDetachAndName) {
  const ProcessResult r = Boot("threads_basic");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // {line, printed by the main thread (in this order) or by a worker}.
  struct expected_line {
    const char *text;
    // True where the order is fixed. The renamer thread's two lines count as main too, because the
    // main thread is blocked joining it while they print.
    bool main;
  };
  // Values trace back to the guest: 0x2a is the worker's return of 42, 0x2b the 43 given to
  // scePthreadExit, and 0xb the destructor sum 1 + 10. The worker asks for 16384 bytes of stack
  // but is reported with 65536.
  const expected_line lines[] = {
      {"module value 0x0000000000000007\n", true},
      {"main: control block and TLS ok\n", true},
      {"Runtime: guest thread 'worker' created (stack=65536, prio=700)\n", true},
      {"worker: control block and TLS ok\n", false},
      {"worker: 240 KiB frame ok\n", false},
      {"join worker: 0x0000000000000000\n", true},
      {"worker returned 0x000000000000002a\n", true},
      {"join worker again: 0x0000000080020016\n", true},
      {"exiting: control block and TLS ok\n", false},
      {"exiting worker returned 0x000000000000002b\n", true},
      {"destructor runs 0x000000000000000b\n", true},
      {"Runtime: guest thread 'detached' created (stack=65536, prio=700)\n", true},
      {"detached: control block and TLS ok\n", false},
      {"join detached: 0x0000000080020016\n", true},
      {"detach detached: 0x0000000080020016\n", true},
      {"Runtime: guest thread 'renamer' created (stack=1048576, prio=700)\n", true},
      {"rename self: 0x0000000000000000\n", true},
      {"host name: renamed\n", true},
      {"rename main: 0x0000000000000000\n", true},
      {"join self: 0x0000000080020003\n", true},
  };
  // Main lines are searched from the previous main match, worker lines from the start of the
  // output. The position stays on the match itself, so every main line in the table needs distinct
  // text.
  size_t at = 0;
  for (const expected_line &line : lines) {
    const size_t found = r.out.find(line.text, line.main ? at : 0);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line.text << "\n"
                                        << r.out;
    if (line.main) at = found;
  }
  // The detached thread may still be finishing when the report prints.
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      r.out, "Runtime: guest threads created=4, exited=[34], joined=3\n"))
      << r.out;
}

TEST(GuestThreadPrograms, ExitOnTheMainThreadStops) {
  const ProcessResult r = Boot("threads_exit_main");
  EXPECT_EQ(r.status, 21) << r.out << r.err;
  // The guest's line arrives on standard output and the stop message on standard error, so each
  // stream is checked separately.
  EXPECT_TRUE(Contains(r.out, "exiting the main thread\n")) << r.out;
  EXPECT_TRUE(Contains(r.err, "STOP: pthread_exit on host-owned/main thread\n")) << r.err;
}

}  // namespace
}  // namespace threads_guest_test
