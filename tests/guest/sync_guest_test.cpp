// The runner boots guest programs that call the synchronisation functions
// through their imports, as the game does.
#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::ProcessResult;
using testing_support::RunProgram;

ProcessResult Boot(const std::string &name) {
  return RunProgram({BuiltProgram("runner"), std::string(TOVI_GUEST_DIR) + "/" + name + ".bin",
                     "--timeout", "0", "--cpu-only"});
}

// Each line must appear, in this order.
void ExpectLinesInOrder(const std::string &out, std::initializer_list<const char *> lines) {
  size_t at = 0;
  for (const char *line : lines) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found + 1;
  }
}

TEST(GuestSyncPrograms, MutexesAndConditionVariables) {
  const ProcessResult r = Boot("sync_mutex");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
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
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      r.out, "Runtime: mutexes created=3, locks=[0-9]+, unlocks=[0-9]+\n"
             "Runtime: condition variables created=1, waits=[2-9][0-9]*, wakeups=1\n"))
      << r.out;
}

}  // namespace
