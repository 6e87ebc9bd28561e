// Helpers of the loader: segment coverage, jumps written into the image,
// memory for the image and page protection.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "runner/loader.h"

namespace {

TEST(Loader, MappedNeedsOneSegmentForTheWholeRange) {
  const boot_segment segments[] = {{0x0, 0x100, 4}, {0x1000, 0x800, 5}};
  const struct {
    uint64_t offset, length;
    bool expected;
  } cases[] = {
      {0x0, 0x100, true},      {0x0, 0x101, false},    {0xF8, 8, true},
      {0xFC, 8, false},        {0x100, 0, true},       {0x101, 0, false},
      {0x800, 1, false},       {0x1000, 0x800, true},  {0x17FF, 1, true},
      {0x17FF, 2, false},      {0xFFF, 2, false},      {~0ull, 1, false},
      {0x1000, ~0ull, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mapped(segments, 2, c.offset, c.length), c.expected) << std::hex << c.offset << "+" << c.length;
  EXPECT_FALSE(mapped(segments, 0, 0, 1));
}

TEST(Loader, InstallJumpWritesARelativeJumpAndPadding) {
  uint8_t *saved = image;
  uint8_t buffer[64];
  memset(buffer, 0xCC, sizeof buffer);
  image = buffer;
  ASSERT_EQ(install_jump(8, 9, buffer + 40), 1);
  const uint8_t expected[] = {0xE9, 40 - 13, 0, 0, 0, 0x90, 0x90, 0x90, 0x90};
  EXPECT_EQ(memcmp(buffer + 8, expected, sizeof expected), 0);
  EXPECT_EQ(buffer[17], 0xCC);
  ASSERT_EQ(install_jump(20, 5, buffer), 1);  // backwards, no padding
  int32_t rel;
  memcpy(&rel, buffer + 21, 4);
  EXPECT_EQ(rel, -25);
  EXPECT_EQ(buffer[25], 0xCC);
  // Too far for 32 bits: nothing is written.
  memset(buffer, 0xCC, sizeof buffer);
  const uintptr_t far = reinterpret_cast<uintptr_t>(buffer) + (uint64_t{1} << 32);
  EXPECT_EQ(install_jump(0, 5, reinterpret_cast<const void *>(far)), 0);
  EXPECT_EQ(buffer[0], 0xCC);
  image = saved;
}

TEST(Loader, AllocateGivesWritableMemory) {
  auto *p = static_cast<uint8_t *>(allocate(3 * 4096));
  ASSERT_NE(p, nullptr);
  p[0] = 1;
  p[3 * 4096 - 1] = 2;
  protect(p, 4096, 4);  // read only
  EXPECT_EQ(p[0], 1);
  EXPECT_EXIT(p[0] = 3, testing::KilledBySignal(SIGSEGV), "");
  protect(p, 4096, 7);
  p[0] = 4;
  EXPECT_EQ(p[0], 4);
}

TEST(Loader, ProtectFailureEndsTheProcess) {
  EXPECT_EXIT(protect(reinterpret_cast<void *>(0x1001), 4096, 4), testing::ExitedWithCode(1),
              "ERROR: mprotect failed");
}

TEST(Loader, FailPrintsItsMessage) {
  EXPECT_EXIT(fail("bad segment"), testing::ExitedWithCode(1), "^ERROR: bad segment\n$");
}

}  // namespace
