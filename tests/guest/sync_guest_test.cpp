// The runner boots guest programs that call the synchronisation functions
// through their imports, as the game does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"

namespace sync_guest_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::ProcessResult;
using testing_support::RunProgram;

// Runs guest binaries in a child process and checks what lands on standard output. Each test boots
// one program, stops if its exit status is not 0, then walks the output through a list of expected
// lines. Most of those are printed by the guest's own checks; those starting with "Runtime:"
// report objects and counts, and are not printed by the guest code. Labels, result codes and their
// order mirror sync_mutex.c and sync_objects.c, so a change to a guest's printing must be made on
// both sides.
ProcessResult Boot(const std::string &name) {
  return RunProgram({BuiltProgram("runner"), fmt::format("{}/{}.bin", TOVI_GUEST_DIR, name),
                     "--timeout", "0", "--cpu-only"});
}

// Each line must appear, in this order.
void ExpectLinesInOrder(const std::string &out, std::initializer_list<const char *> lines) {
  size_t at = 0;
  for (const char *line : lines) {
    // The search is for a substring from `at` on, so unrelated output between two expected lines
    // is allowed.
    const size_t found = out.find(line, at);
    // A fatal assertion leaves only this helper, not the calling test: checks after the call still
    // run.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    // Stepping past the start of the match makes a repeated line count anew: three "unlock: "
    // entries need three separate places in the output. A match at 40 resumes the search at 41.
    at = found + 1;
  }
}

TEST(GuestSyncPrograms, MutexesAndConditionVariables) {
  const ProcessResult r = Boot("sync_mutex");
  // A guest that crashed or stopped early fails here with its whole output, before the list can
  // report a merely missing line.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A held mutex reads 0x80020010 from the sce call but 0x10 from the posix one: the posix
  // functions give the bare code, without the 0x80020000 base.
  ExpectLinesInOrder(r.out, {
                                "count 0x00000000000c3500\n",  // 8 x 100,000
                                "failed threads 0x0000000000000000\n",
                                "recursive wait: 0x0000000000000000\n",
                                "unlock: 0x0000000000000000\n",
                                "unlock: 0x0000000000000000\n",
                                "unlock: 0x0000000000000000\n",
                                "unlock once more: 0x0000000080020001\n",
                                "timed wait: 0x000000008002003c\n",
                                "destroy held: 0x0000000080020010\n",
                                "destroy: 0x0000000000000000\n",
                                "destroy again: 0x0000000080020016\n",
                                "lock destroyed: 0x0000000080020016\n",
                                "cond destroy: 0x0000000000000000\n",
                                "unlock never locked: 0x0000000080020001\n",
                                "posix trylock held: 0x0000000000000010\n",
                                "posix unlock: 0x0000000000000000\n",
                            });
  // Three mutexes are the counter's, the recursive one and the one left at 0 until its first lock.
  // Two waits are certain, the recursive one and the one that times out, and the single signal
  // gives the one wakeup. Lock totals stay open, but the two lines must be adjacent.
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      r.out,
      "Runtime: mutexes created=3, locks=[0-9]+, unlocks=[0-9]+\n"
      "Runtime: condition variables created=1, waits=[2-9][0-9]*, wakeups=1\n"))
      << r.out;
}

// The closing totals count successes. Reads are two by the main thread and one by a worker, and
// unlocks are those three plus the writer's, so 4; the refused fifth unlock is left out. Event
// flag waits are the AND wait, the timed one and the one ended by deletion, so 3, with polls not
// counted.
TEST(GuestSyncPrograms, ReadWriteLocksSemaphoresAndEventFlags) {
  const ProcessResult r = Boot("sync_objects");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectLinesInOrder(
      r.out, {
                 "rwlock read: 0x0000000000000000\n",
                 "rwlock read again: 0x0000000000000000\n",
                 "rwlock write while reading: 0x000000008002000b\n",
                 "rwlock other reader: 0x0000000000000000\n",
                 "rwlock other writer: 0x0000000080020010\n",
                 "rwlock destroy held: 0x0000000080020010\n",
                 "rwlock unlock: 0x0000000000000000\n",
                 "rwlock unlock: 0x0000000000000000\n",
                 "rwlock unlock once more: 0x0000000080020001\n",
                 "rwlock write: 0x0000000000000000\n",
                 "rwlock other reader: 0x0000000080020010\n",
                 "rwlock unlock: 0x0000000000000000\n",
                 "rwlock destroy: 0x0000000000000000\n",
                 "rwlock read destroyed: 0x0000000080020016\n",
                 "Runtime: semaphore id=1, attr=0, initial=0, max=5\n",
                 "sema create: 0x0000000000000000\n",
                 "sema signal 1: 0x0000000000000000\n",
                 "sema waiter needing 1: 0x0000000000000000\n",
                 "sema signal 3: 0x0000000000000000\n",
                 "sema waiter needing 3: 0x0000000000000000\n",
                 "sema timed wait: 0x000000008002003c\n",
                 "sema time left: 0x0000000000000000\n",
                 "sema cancel: 0x0000000000000000\n",
                 "sema cancelled waiters: 0x0000000000000001\n",
                 "sema cancelled wait wrote 0: 0x0000000000000001\n",
                 "sema poll: 0x0000000080020010\n",
                 "sema delete: 0x0000000000000000\n",
                 "sema signal deleted: 0x0000000080020003\n",
                 "Runtime: event flag 1 'flag' attr=0x20 pattern=0x4\n",
                 "flag create: 0x0000000000000000\n",
                 "flag AND wait: 0x0000000000000000\n",
                 "flag pattern seen: 0x0000000000000007\n",
                 "flag poll after clear all: 0x0000000080020010\n",
                 "flag OR poll clearing its bits: 0x0000000000000000\n",
                 "flag pattern seen: 0x0000000000000006\n",
                 "flag pattern left: 0x0000000000000004\n",
                 "flag timed wait: 0x000000008002003c\n",
                 "flag time left: 0x0000000000000000\n",
                 "flag delete: 0x0000000000000000\n",
                 "flag set deleted: 0x0000000080020003\n",
                 "Runtime: event flag 2 'single' attr=0x0 pattern=0x0\n",
                 "single-waiter flag create: 0x0000000000000000\n",
                 "single-waiter flag delete: 0x0000000000000000\n",
                 "deleted while waiting: 0x000000008002000d\n",
                 "Runtime: rwlocks created=1, reads=3, writes=1, unlocks=4\n",
                 "Runtime: semaphores created=1, deleted=1, acquired=2, signals=2, timeouts=1\n",
                 "Runtime: event flags created=2, waits=3, timeouts=1\n",
             });
}

}  // namespace
}  // namespace sync_guest_test
