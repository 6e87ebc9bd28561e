// The guest-copy path: copies to and from ranges the guest may not access
// that way fail instead of faulting, in both directions and on several
// threads; pages the graphics side keeps protected still copy through its
// fault handler.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runner/fault.h"
#include "runner/guest_copy.h"
#include "runner/loader.h"
#include "runner/memory.h"
#include "runner/memory_fixture.h"

using namespace memory_test;

// The graphics library's fault handler, as far as these tests need it: a
// fault inside the armed range opens the range again and counts.
namespace {
std::atomic<uint64_t> gpu_range_start{0}, gpu_range_end{0};
std::atomic<int> gpu_faults_taken{0};
}  // namespace

extern "C" int tovigpu_handle_fault(void *, uint64_t address) {
  const uint64_t start = gpu_range_start.load(), end = gpu_range_end.load();
  if (address < start || address >= end) return 0;
  mprotect(reinterpret_cast<void *>(start), end - start, PROT_READ | PROT_WRITE);
  gpu_faults_taken.fetch_add(1);
  return 1;
}

namespace {

const char host_constant[64] = "read-only host data";

class GuestCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_signals_install(0); }
};

struct Range {
  const char *name;
  uint64_t offset;  // from the scratch stretch's start
  uint64_t length;
  bool read_ok, write_ok;
};

// Scratch layout: [0, 1 page) read+write, [1, 2) read-only, [2, 3) no access,
// [3, 4) reserved (not mapped), [4, 5) read+write.
constexpr Range ranges[] = {
    {"read-write", 0, 64, true, true},
    {"read-only", PAGE, 64, true, false},
    {"no access", 2 * PAGE, 64, false, false},
    {"reserved", 3 * PAGE, 64, false, false},
    {"read-write into read-only", PAGE - 8, 64, true, false},
    {"read-only into no access", 2 * PAGE - 8, 64, false, false},
    {"reservation into read-write", 4 * PAGE - 8, 64, false, false},
    {"read-write whole page", 4 * PAGE, PAGE, true, true},
    {"read-write page running past its end", 4 * PAGE + 8, PAGE, false, false},
};

class Layout {
 public:
  Layout() : scratch_(8 * PAGE) {
    EXPECT_EQ(MapFlexibleAt(scratch_.at(0), PAGE, 0x03), 0);
    EXPECT_EQ(MapFlexibleAt(scratch_.at(PAGE), PAGE, 0x03), 0);
    EXPECT_EQ(MapFlexibleAt(scratch_.at(2 * PAGE), PAGE, 0x03), 0);
    EXPECT_EQ(MapFlexibleAt(scratch_.at(4 * PAGE), PAGE, 0x03), 0);
    memset(scratch_.host(PAGE), 0x5A, PAGE);
    EXPECT_EQ(kernel_mprotect(scratch_.at(PAGE), PAGE, 0x01), 0);
    EXPECT_EQ(kernel_mprotect(scratch_.at(2 * PAGE), PAGE, 0x00), 0);
  }
  ~Layout() {
    direct_unmap(scratch_.at(0), 3 * PAGE);
    direct_unmap(scratch_.at(4 * PAGE), PAGE);
  }
  uint8_t *host(uint64_t offset) const { return scratch_.host(offset); }

 private:
  Scratch scratch_;
};

TEST_F(GuestCopy, ReadOnlyUnmappedAndPartlyMappedRanges) {
  Layout layout;
  std::vector<uint8_t> buffer(PAGE, 0x11);
  for (const Range &r : ranges) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(guest_copy_in(buffer.data(), layout.host(r.offset), r.length), r.read_ok);
    EXPECT_EQ(guest_copy_out(layout.host(r.offset), buffer.data(), r.length), r.write_ok);
  }
  // The read-only page kept its bytes.
  EXPECT_EQ(layout.host(PAGE)[0], 0x5A);
  EXPECT_EQ(layout.host(2 * PAGE - 1)[0], 0x5A);
}

TEST_F(GuestCopy, NullWrappingAndHostReadOnlyRanges) {
  char buffer[64] = {};
  EXPECT_FALSE(guest_copy_in(buffer, nullptr, 8));
  EXPECT_FALSE(guest_copy_out(nullptr, buffer, 8));
  const auto *near_top = reinterpret_cast<const void *>(~0ull - 15);
  EXPECT_FALSE(guest_copy_in(buffer, near_top, 64));
  EXPECT_FALSE(guest_copy_out(const_cast<void *>(near_top), buffer, 64));
  EXPECT_FALSE(guest_range_ok(near_top, 64));
  EXPECT_TRUE(guest_range_ok(near_top, 16));
  // Memory outside the guest-memory table: the runner's own constants.
  EXPECT_TRUE(guest_copy_in(buffer, host_constant, sizeof host_constant));
  EXPECT_FALSE(guest_copy_out(const_cast<char *>(host_constant), "x", 2));
  EXPECT_STREQ(host_constant, "read-only host data");
  // A kernel address.
  EXPECT_FALSE(guest_copy_in(buffer, reinterpret_cast<const void *>(0xFFFF800000000000ull), 8));
  // Zero bytes always copy.
  EXPECT_TRUE(guest_copy_out(nullptr, buffer, 0));
}

TEST_F(GuestCopy, TextsWithoutNulStopAtTheMappingsEnd) {
  Layout layout;
  char out[256];
  // NUL-free bytes up to a page without access, or up to a reservation.
  EXPECT_EQ(guest_text_in(out, sizeof out, reinterpret_cast<char *>(layout.host(2 * PAGE - 16))),
            14);
  memset(layout.host(4 * PAGE), 'b', PAGE);
  EXPECT_EQ(guest_text_in(out, 64, reinterpret_cast<char *>(layout.host(5 * PAGE - 16))), 14);
  EXPECT_FALSE(guest_text_prefix(out, 64, reinterpret_cast<char *>(layout.host(5 * PAGE - 16))));
  EXPECT_EQ(guest_text_in(out, 64, reinterpret_cast<char *>(layout.host(3 * PAGE))), 14);
  // Within the bytes given: too long, not unreadable.
  EXPECT_EQ(guest_text_in(out, 16, reinterpret_cast<char *>(layout.host(5 * PAGE - 64))), 36);
}

TEST_F(GuestCopy, SeveralThreadsAtOnce) {
  Layout layout;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<uint8_t> buffer(PAGE, 0x22);
      for (int round = 0; round < 200; ++round) {
        for (const Range &r : ranges) {
          if (guest_copy_in(buffer.data(), layout.host(r.offset), r.length) != r.read_ok)
            wrong.fetch_add(1);
          if (guest_copy_out(layout.host(r.offset), buffer.data(), r.length) != r.write_ok)
            wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(layout.host(PAGE)[0], 0x5A);
}

TEST_F(GuestCopy, PagesTheGraphicsSideProtectsStillCopy) {
  Scratch scratch(PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE, 0x33), 0);
  runtime_memory_gpu_protect(scratch.at(0), PAGE, true, false);
  gpu_range_start = scratch.at(0);
  gpu_range_end = scratch.at(PAGE);
  gpu_enabled = 1;
  const char text[] = "written through the handler";
  EXPECT_TRUE(guest_copy_out(scratch.host(128), text, sizeof text));
  gpu_enabled = 0;
  gpu_range_start = gpu_range_end = 0;
  EXPECT_EQ(gpu_faults_taken.load(), 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(scratch.host(128)), text);
  direct_unmap(scratch.at(0), PAGE);
}

}  // namespace
