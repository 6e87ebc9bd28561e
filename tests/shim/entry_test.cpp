// The library's exported entry points, called the way the runner calls them.
#include <gtest/gtest.h>

#include "interface/tovigpu_api.h"

namespace {

// The kernel registration enters the 17 event-queue entry points and the
// media player's 26; other NIDs resolve to nothing.
TEST(LibraryEntry, KernelRegistrationServesTheEventQueuesAndTheMediaPlayer) {
  tovigpu_register_kernel();
  EXPECT_EQ(tovigpu_symbol_count(), 17u + 26u);
  EXPECT_NE(tovigpu_resolve("D0OdFMjp46I#libkernel"), nullptr);       // sceKernelCreateEqueue
  EXPECT_NE(tovigpu_resolve("nh2IFMgKTv8#libScePosix"), nullptr);     // kqueue
  EXPECT_NE(tovigpu_resolve("aS66RI0gGgo#libSceAvPlayer"), nullptr);  // sceAvPlayerInit
  EXPECT_NE(tovigpu_resolve("yN7Jhuv8g24#libSceAvPlayer"), nullptr);  // sceAvPlayerVprintf
  EXPECT_EQ(tovigpu_resolve("NNtFaKJbPt0#libkernel"), nullptr);
  EXPECT_EQ(tovigpu_resolve("NNtFaKJbPt0"), nullptr);
  EXPECT_EQ(tovigpu_resolve(""), nullptr);
}

TEST(LibraryEntry, UnclaimedFaultIsLeftToTheRunner) {
  int somewhere = 0;
  EXPECT_EQ(tovigpu_handle_fault(nullptr, reinterpret_cast<uint64_t>(&somewhere)), 0);
}

TEST(LibraryEntry, MainThreadFlagAndWriteOffer) {
  bool *flag = tovigpu_mark_game_main_thread();
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(*flag);
  char buffer[16] = {};
  EXPECT_EQ(tovigpu_cpu_write(buffer, nullptr, 0x55, sizeof buffer), 0);  // the runner fills
  EXPECT_EQ(buffer[0], 0);
}

}  // namespace
