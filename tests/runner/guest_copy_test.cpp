// The guest-copy path: copies to and from ranges the guest may not access
// that way fail instead of faulting, in both directions and on several
// threads, and none of it asks the kernel to copy once the fault handler is
// installed; pages the graphics side keeps protected still copy through its
// fault handler.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "runner/fault.h"
#include "runner/guest_copy.h"
#include "runner/loader.h"
#include "runner/memory.h"
#include "runner/memory_fixture.h"
#include "runner/syscall_filter.h"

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

// The out-parameter check: writable exactly where a copy out succeeds, and
// nothing it checks changes.
TEST_F(GuestCopy, WritableExactlyWhereACopyOutSucceeds) {
  Layout layout;
  memset(layout.host(0), 0x3C, 64);
  memset(layout.host(4 * PAGE), 0x3D, PAGE);
  for (const Range &r : ranges) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(guest_writable(layout.host(r.offset), r.length), r.write_ok);
  }
  EXPECT_EQ(layout.host(0)[63], 0x3C);
  EXPECT_EQ(layout.host(5 * PAGE - 1)[0], 0x3D);
  EXPECT_EQ(layout.host(PAGE)[0], 0x5A);
  EXPECT_FALSE(guest_writable(nullptr, 8));
  EXPECT_FALSE(guest_writable(const_cast<char *>(host_constant), 8));
  EXPECT_TRUE(guest_writable(layout.host(0), 0));
}

// From here on the kernel ends the process at its first process_vm_readv or
// process_vm_writev: the copies the kernel makes for the calling process.
void ForbidKernelCopies() {
  InstallSyscallFilter(syscall_filter::forbid, {__NR_process_vm_readv, __NR_process_vm_writev});
}

// With the fault handler installed, the copies, the out-parameter checks and
// the word accesses answer every range of the layout, refusals included,
// without asking the kernel to copy: a process that may not make those
// calls still gets every answer right.
TEST_F(GuestCopy, CopiesAndChecksNeedNoKernelCopy) {
  const auto kernel_copy = [] {
    ForbidKernelCopies();
    uint64_t from = 1, to = 0;
    const iovec here{&to, sizeof to}, there{&from, sizeof from};
    process_vm_readv(getpid(), &here, 1, &there, 1, 0);
    _exit(0);
  };
  const auto every_range = [] {
    Layout layout;
    ForbidKernelCopies();
    std::vector<uint8_t> buffer(PAGE, 0x11);
    int wrong = 0;
    for (const Range &r : ranges) {
      wrong += guest_copy_in(buffer.data(), layout.host(r.offset), r.length) != r.read_ok;
      wrong += guest_copy_out(layout.host(r.offset), buffer.data(), r.length) != r.write_ok;
      wrong += guest_writable(layout.host(r.offset), r.length) != r.write_ok;
    }
    uint64_t value = 0, expected = 0x1111111111111111ull, eight = 0;
    bool done = false;
    auto *word = reinterpret_cast<uint64_t *>(layout.host(0));
    wrong += !guest_write(word, expected);
    wrong += !guest_word_load(word, &value) || value != expected;
    wrong += !guest_word_swap(word, &expected, 7, &done) || !done || *word != 7;
    wrong += guest_word_load(reinterpret_cast<uint64_t *>(layout.host(3 * PAGE)), &value);
    wrong += !guest_read(&eight, layout.host(PAGE)) || eight != 0x5A5A5A5A5A5A5A5Aull;
    wrong += guest_write(layout.host(PAGE), eight);
    _exit(wrong == 0 ? 0 : 1);
  };
  EXPECT_EXIT(kernel_copy(), testing::KilledBySignal(SIGSYS), "")
      << "the filter does not stop a kernel copy";
  EXPECT_EXIT(every_range(), testing::ExitedWithCode(0), "");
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

// Addresses no mapping can hold, where the access faults as a general
// protection fault (non-canonical) or a page fault (kernel half): every copy
// in either direction, small and long, every out-parameter check and every
// word access fails, and a failed small copy in leaves the host bytes alone.
TEST_F(GuestCopy, NonCanonicalAndKernelAddressesFailEveryAccess) {
  const struct {
    const char *name;
    uint64_t address;
  } addresses[] = {
      {"first non-canonical", 0x0000800000000000ull},
      {"sign bit alone", 0x8000000000000000ull},
      {"last non-canonical word", 0xFFFF7FFFFFFFFFF8ull},
      {"first kernel-half", 0xFFFF800000000000ull},
      {"last kernel-half page", 0xFFFFFFFFFFFFF000ull},
      {"last user word, running into the hole", 0x00007FFFFFFFFFF8ull},
  };
  std::vector<uint8_t> buffer(4 * PAGE, 0x11);
  for (const auto &a : addresses) {
    SCOPED_TRACE(a.name);
    auto *at = reinterpret_cast<uint8_t *>(a.address);
    for (const uint64_t length :
         {uint64_t{1}, uint64_t{3}, uint64_t{8}, uint64_t{16}, uint64_t{24}, uint64_t{2 * PAGE}}) {
      SCOPED_TRACE(length);
      EXPECT_FALSE(guest_copy_in(buffer.data(), at, length));
      if (length <= 16) {
        EXPECT_EQ(buffer[0], 0x11);
      }
      EXPECT_FALSE(guest_copy_out(at, buffer.data(), length));
      EXPECT_FALSE(guest_writable(at, length));
    }
    for (uint32_t bytes : {1u, 4u, 8u}) {
      uint64_t value = 7;
      EXPECT_FALSE(runtime_guest_word_load(a.address, bytes, &value)) << bytes << " bytes";
    }
    uint64_t expected = 0;
    bool done = false;
    EXPECT_FALSE(runtime_guest_word_swap(a.address, &expected, 1, &done));
    EXPECT_FALSE(runtime_guest_read(a.address, buffer.data(), 8));
    EXPECT_FALSE(runtime_guest_write(a.address, buffer.data(), 8));
  }
  // A copy that begins in mapped memory and would run on for terabytes
  // ends at the first page it cannot reach.
  Layout layout;
  EXPECT_FALSE(guest_writable(layout.host(0), uint64_t{1} << 46));
  EXPECT_FALSE(guest_writable(layout.host(4 * PAGE), ~reinterpret_cast<uint64_t>(layout.host(0))));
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

// The in-place word calls the command processor polls with: a load where
// the page may be read, a swap where it may be written, never a fault.
TEST_F(GuestCopy, PolledWordsAreReadAndSwappedOnlyWhereAccessible) {
  Layout layout;
  memset(layout.host(0), 0x11, 64);
  const struct {
    const char *name;
    uint64_t offset;
    bool readable, swap_ok;
  } words[] = {
      {"read-write", 0, true, true},
      {"read-only", PAGE, true, false},
      {"no access", 2 * PAGE, false, false},
      {"reserved", 3 * PAGE, false, false},
      {"misaligned but for bytes", 17, true, false},
      {"misaligned but for bytes and dwords", 20, true, false},
  };
  for (const auto &w : words) {
    SCOPED_TRACE(w.name);
    const uint64_t address = reinterpret_cast<uint64_t>(layout.host(w.offset));
    for (uint32_t bytes : {1u, 4u, 8u}) {
      uint64_t value = 0;
      const bool read = runtime_guest_word_load(address, bytes, &value);
      EXPECT_EQ(read, w.readable && address % bytes == 0) << bytes << " bytes";
      if (!read) continue;
      // The bytes of the word: 0x11 on the read-write page, 0x5A on the
      // read-only one.
      const uint64_t fill = w.offset < PAGE ? 0x11 : 0x5A;
      uint64_t bytes_of_page = 0;
      for (uint32_t i = 0; i < bytes; ++i) bytes_of_page = bytes_of_page << 8 | fill;
      EXPECT_EQ(value, bytes_of_page) << bytes << " bytes";
    }
    uint64_t expected = 0x1111111111111111ull;
    bool done = false;
    EXPECT_EQ(runtime_guest_word_swap(address, &expected, 0x2222222222222222ull, &done), w.swap_ok);
    if (w.swap_ok) {
      EXPECT_TRUE(done);
      uint64_t value = 0;
      ASSERT_TRUE(runtime_guest_word_load(address, 8, &value));
      EXPECT_EQ(value, 0x2222222222222222ull);
      // A word holding another value is left alone and reported.
      expected = 1;
      ASSERT_TRUE(runtime_guest_word_swap(address, &expected, 3, &done));
      EXPECT_FALSE(done);
      EXPECT_EQ(expected, 0x2222222222222222ull);
    }
  }
  uint64_t value = 0;
  EXPECT_FALSE(runtime_guest_word_load(reinterpret_cast<uint64_t>(layout.host(0)), 2, &value));
  EXPECT_FALSE(runtime_guest_word_load(0, 4, &value));
  EXPECT_EQ(layout.host(PAGE)[0], 0x5A);
}

// A page mapped and unmapped again and again under a thread that polls a
// word in it: each load reads the word or fails, never faults.
TEST_F(GuestCopy, PolledWordsUnmappedUnderThePollFailInsteadOfFaulting) {
  Scratch scratch(PAGE);
  const uint64_t word = scratch.at(64);
  std::atomic<bool> stop{false};
  std::atomic<int> read{0}, refused{0}, wrong{0};
  std::thread poller([&] {
    while (!stop.load()) {
      uint64_t value = 7;
      if (!runtime_guest_word_load(word, 4, &value)) {
        refused.fetch_add(1);
      } else {
        read.fetch_add(1);
        if (value != 0 && value != 0x5A5A5A5A) wrong.fetch_add(1);
      }
      uint64_t expected = 0;
      bool done = false;
      if (runtime_guest_word_swap(word, &expected, 0, &done) && !done &&
          expected != 0x5A5A5A5A5A5A5A5Aull)
        wrong.fetch_add(1);
    }
  });
  for (int round = 0; round < 2000 && (round < 200 || read.load() == 0 || refused.load() == 0);
       ++round) {
    ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE, 0x33), 0);
    __atomic_store_n(reinterpret_cast<uint64_t *>(scratch.host(64)), 0x5A5A5A5A5A5A5A5Aull,
                     __ATOMIC_RELEASE);
    direct_unmap(scratch.at(0), PAGE);
  }
  stop = true;
  poller.join();
  EXPECT_GT(read.load() + refused.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Copies in and out of a page that another thread maps and unmaps again and
// again: each copy moves the page's bytes or fails, never faults; a copy out
// that succeeded left its bytes in the page (read back under the same race).
// Lengths cover the small copies (1, 3, 8 bytes) and a long one that runs
// into the page's end.
TEST_F(GuestCopy, CopiesUnmappedUnderTheCopyFailInsteadOfFaulting) {
  Scratch scratch(2 * PAGE);
  constexpr uint64_t lengths[] = {1, 3, 8, 24, PAGE - 64};
  std::atomic<bool> stop{false};
  std::atomic<int> copied{0}, refused{0}, wrong{0};
  std::vector<std::thread> copiers;
  for (int t = 0; t < 2; ++t) {
    copiers.emplace_back([&, t] {
      std::vector<uint8_t> buffer(PAGE);
      for (unsigned round = 0; !stop.load(); ++round) {
        const uint64_t length = lengths[round % std::size(lengths)];
        uint8_t *at = scratch.host(64);
        bool ok = false;
        if (t == 0) {
          memset(buffer.data(), 0x77, length);
          ok = guest_copy_in(buffer.data(), at, length);
          // Mapped pages hold 0x5A (or zeros just after the mapping).
          if (ok && buffer[0] != 0x5A && buffer[0] != 0) wrong.fetch_add(1);
          if (ok && buffer[length - 1] != 0x5A && buffer[length - 1] != 0) wrong.fetch_add(1);
        } else {
          memset(buffer.data(), 0x5A, length);
          ok = guest_copy_out(at, buffer.data(), length);
        }
        (ok ? copied : refused).fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 4000 && (round < 300 || copied.load() == 0 || refused.load() == 0);
       ++round) {
    ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE, 0x33), 0);
    memset(scratch.host(0), 0x5A, PAGE);
    direct_unmap(scratch.at(0), PAGE);
  }
  stop = true;
  for (std::thread &copier : copiers) copier.join();
  EXPECT_GT(copied.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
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
