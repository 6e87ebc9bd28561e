// Helpers of the loader: segment coverage, jumps written into the image,
// memory for the image and page protection.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runner/boot_image.h"
#include "runner/loader.h"

namespace {

TEST(Loader, MappedNeedsOneSegmentForTheWholeRange) {
  const boot_segment segments[] = {{0x0, 0x100, 4}, {0x1000, 0x800, 5}};
  const struct {
    uint64_t offset, length;
    bool expected;
  } cases[] = {
      {0x0, 0x100, true},     {0x0, 0x101, false}, {0xF8, 8, true},   {0xFC, 8, false},
      {0x100, 0, true},       {0x101, 0, false},   {0x800, 1, false}, {0x1000, 0x800, true},
      {0x17FF, 1, true},      {0x17FF, 2, false},  {0xFFF, 2, false}, {~0ull, 1, false},
      {0x1000, ~0ull, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mapped(segments, 2, c.offset, c.length), c.expected)
        << std::hex << c.offset << "+" << c.length;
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
  // The default action, not a sanitizer's report of the fault.
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_DFL);
        p[0] = 3;
      },
      testing::KilledBySignal(SIGSEGV), "");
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

// A boot file's head: the signature, then little-endian numbers.
std::string BootFile(char version, const std::vector<uint64_t> &numbers) {
  std::string bytes = std::string("KXPROBE") + version;
  for (uint64_t n : numbers) bytes.append(reinterpret_cast<const char *>(&n), 8);
  return bytes;
}

// Each field is checked as soon as it is read: a bad field ends the load with
// its own message even when the file is cut right after it, and before a
// later field that is bad too.
TEST(Loader, BootFileFieldsAreCheckedAsSoonAsRead) {
  // image size 0x4000, entry 0, one segment, no relocations, one import; capabilities 1
  const std::vector<uint64_t> header = {0x4000, 0, 1, 0, 1, 1};
  const std::vector<uint64_t> good_module = {0, 0x1000, 0, 0, 0, 0};
  const std::vector<uint64_t> bad_module = {0x8000, 0x1000, 0x8000, 0, 0, 0};
  const std::vector<uint64_t> good_tls = {0, 0, 0, 0};
  const std::vector<uint64_t> bad_tls = {0, 0x10, 0x8, 0};  // memory size below file size
  auto join = [](std::initializer_list<std::vector<uint64_t>> parts) {
    std::vector<uint64_t> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const struct {
    const char *what;
    std::string file;
    const char *message;
  } cases[] = {
      {"v3 bad module, cut after it", BootFile('3', join({header, bad_module})),
       "invalid linked module metadata"},
      {"v3 binding count, cut after it", BootFile('3', join({header, good_module, {2}})),
       "invalid binding count"},
      {"v4 bad module and bad TLS", BootFile('4', join({header, bad_module, {0, 0}, bad_tls})),
       "invalid linked module metadata"},
      {"v4 binding count and bad TLS", BootFile('4', join({header, good_module, {2, 0}, bad_tls})),
       "invalid binding count"},
      {"v4 bad TLS", BootFile('4', join({header, good_module, {0, 0}, bad_tls})),
       "invalid eboot TLS metadata"},
      {"v4 cut after TLS", BootFile('4', join({header, good_module, {0, 0}, good_tls})),
       "truncated boot file"},
      {"v5 bad TLS, cut after it", BootFile('5', join({header, {0}, bad_tls})),
       "invalid eboot TLS metadata"},
      {"v5 bad module, cut after it",
       BootFile('5', join({header, {0}, good_tls, {1}, bad_module, {2}})),
       "invalid linked module metadata"},
      {"v5 binding count, cut after it",
       BootFile('5', join({header, {0}, good_tls, {1}, good_module, {2}, {2}})),
       "invalid binding count"},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          FILE *file = fmemopen(const_cast<char *>(c.file.data()), c.file.size(), "rb");
          static boot_tables tables;
          boot_read_tables(file, 0, &tables);
          exit(0);
        },
        testing::ExitedWithCode(1), std::string("^ERROR: ") + c.message + "\n$")
        << c.what;
  }
}

// A cut anywhere in a boot image ends the load with a loader error, never a
// crash. The tables are 8-byte numbers and 128-byte names after the 8-byte
// signature, so every field starts at a multiple of 8: the cuts are every
// byte of the signature, every field boundary, a cut inside each field of
// the header, and a sample through the image bytes. Each cut loads in a
// child process, as the runner reads it; tests/guest runs the real runner on
// a few cuts.
TEST(Loader, EveryTruncationIsALoaderError) {
  const char *guest_dir = getenv("TOVI_GUEST_DIR");
  ASSERT_NE(guest_dir, nullptr) << "the test runs under CTest, which names the guest folder";
  std::ifstream in(std::string(guest_dir) + "/modular_v5.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 4096u);
  uint64_t image_size;
  memcpy(&image_size, bytes.data() + 8, 8);
  ASSERT_LT(image_size, bytes.size());
  const size_t tables_end = bytes.size() - image_size;
  ASSERT_EQ(tables_end % 8, 0u);

  std::vector<size_t> cuts;
  for (size_t cut = 0; cut < 8; ++cut) cuts.push_back(cut);
  for (size_t field = 8; field <= tables_end; field += 8) {
    cuts.push_back(field);
    if (field < 8 + 8 * 16) cuts.push_back(field + 4);  // the header's numbers, read partly
  }
  for (size_t cut = tables_end + 1; cut < bytes.size(); cut += 4099) cuts.push_back(cut);
  cuts.push_back(bytes.size() - 1);

  for (size_t cut : cuts) {
    EXPECT_EXIT(
        {
          std::string head = bytes.substr(0, cut);
          FILE *file = fmemopen(head.empty() ? nullptr : head.data(), head.size(), "rb");
          if (file == nullptr) file = fopen("/dev/null", "rb");
          static boot_tables tables;
          boot_read_tables(file, 0, &tables);
          std::vector<uint8_t> destination(tables.image_size);
          boot_read_image(file, &tables, destination.data());
          exit(0);
        },
        testing::ExitedWithCode(1), "^ERROR: ")
        << "cut at " << cut << " of " << bytes.size();
  }
}

}  // namespace
