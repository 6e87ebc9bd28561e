// The runner boots a guest that calls the memory family through its imports.
#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"

namespace memory_guest_test {
namespace {

// Boots the guest under the runner and judges the run by its exit status, the guest's own verdicts
// and the runner's log totals.
TEST(MemoryGuest, CallsThroughImports) {
  auto result = testing_support::RunProgram(
      {testing_support::BuiltProgram("runner"), TOVI_MEMORY_GUEST, "--timeout", "0", "--cpu-only"},
      {"TOVI_DMEM_MB", "TOVI_GUEST_LOW"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("memory guest: all ok\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
  // The totals follow from the guest's calls: the three direct maps are the first view, its alias
  // and the batch's second entry. A call added to the guest can change these lines.
  for (const char *line :
       {"Runtime: direct allocation offset=0x0, size=65536 bytes, type=3\n",
        "Runtime: mapped direct memory 0x", "Runtime: mapped flexible memory 0x",
        "Runtime: reserved virtual range 0x",
        "Runtime: direct memory allocations=1, maps=3, live=0, budget=5301600256\n",
        "Runtime: flexible maps=3, in use=0, protects=1, queries=2, regions=0\n"})
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
}

}  // namespace
}  // namespace memory_guest_test
