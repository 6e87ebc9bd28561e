// The runner boots a guest that decodes audio through the Ajm imports.
#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"

namespace ajm_guest_test {
namespace {

// Runs the built runner on the guest as a child process and judges it by exit status and by text
// in its captured output.
TEST(AjmGuest, DecodesThroughImports) {
  auto result = testing_support::RunProgram(
      {testing_support::BuiltProgram("runner"), TOVI_AJM_GUEST, "--timeout", "0", "--cpu-only"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("ajm guest: all ok\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
  // The counts are matched as text, and the closing newline keeps decoded=4 from also matching
  // decoded=40; a guest that submits other jobs needs new numbers here.
  for (const char *line :
       {"Runtime: Ajm context initialized (ATRAC9 via LibAtrac9, MP3 via FFmpeg)\n",
        "Runtime: Ajm batches=1, jobs=3, ATRAC9 frames decoded=4\n"})
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
}

}  // namespace
}  // namespace ajm_guest_test
