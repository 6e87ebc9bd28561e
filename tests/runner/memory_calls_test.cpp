// The console memory calls: results and error codes, the area table they
// build, and the backing exports that read it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runner/memory.h"
#include "runner/memory_fixture.h"
#include "interface/runtime_api.h"
#include "support/subprocess.h"

using namespace memory_test;

// Drives the memory calls and reads their effects back through the queries, the backing exports
// and the report. The tests share one direct pool, one area table and one flexible budget within
// the process, so most work in a direct window or a reserved scratch range of their own and give
// back what they took by hand. Direct memory is allocated first as an offset and then mapped at a
// guest address, while flexible memory is mapped in one step. A typical test places areas with
// fixed maps, changes some pages, then checks the bounds, protection and bytes of the neighbours.
extern "C" int32_t *runtime_errno(void) __attribute__((weak));

namespace {

// EINVAL and the names below are macros in errno.h, so constants with those plain names would not
// survive the preprocessor. The values are console codes: the failure lines further down print
// 0x80020016 for this one, whose low half 0x16 is 22, the errno number of EINVAL.
const int32_t EINVAL_ = MEMORY_EINVAL;
const int32_t ENOMEM_ = MEMORY_ENOMEM;
const int32_t EACCES_ = MEMORY_EACCES;
const int32_t EAGAIN_ = MEMORY_EAGAIN;
// In bytes this is 5056 * 1048576 = 5301600256, the budget the report test at the end spells out
// in its pattern, so the two must change together.
const uint64_t DEFAULT_POOL = 5056 * MIB;

// A size counts only if the whole text is a plain decimal number from 5056 to 16384. Other text
// falls back to the default instead of being clamped to the nearer end: 16385 gives 5056, not
// 16384. A sign, a leading space, a trailing letter or a number too big for 64 bits is refused the
// same way.
TEST(MemoryPool, SizeFromText) {
  struct Case {
    const char *text;
    uint64_t megabytes;
  } cases[] = {
      {nullptr, 5056},
      {"", 5056},
      {"5055", 5056},
      {"5056", 5056},
      {"8192", 8192},
      {"16384", 16384},
      {"16385", 5056},
      {"8192x", 5056},
      {"-8192", 5056},
      {" 8192", 5056},
      {"99999999999999999999999", 5056},
  };
  for (const Case &c : cases)
    EXPECT_EQ(memory_pool_size_from_text(c.text), c.megabytes * MIB) << (c.text ? c.text : "null");
}

// Reads the pool of this very process, so it holds only if the test program is started without a
// TOVI_DMEM_MB that selects a bigger pool.
TEST(MemoryPool, DirectSizeIsTheDefaultPool) { EXPECT_EQ(direct_size(), int64_t(DEFAULT_POOL)); }

// The environment is read by a fresh process: this test runs itself again.
TEST(MemoryPool, DirectSizeFollowsTheEnvironment) {
  struct Case {
    const char *value;
    uint64_t megabytes;
  } cases[] = {{"8192", 8192}, {"5055", 5056}, {"16385", 5056}};
  for (const Case &c : cases) {
    // The child is the same binary, narrowed by the filter to the one test that prints the size;
    // the second variable lets that test past its skip. The test's name, the variable and the
    // printed words are tied together here as text, so renaming one of them makes the search below
    // fail.
    auto result = testing_support::RunProgram(
        {"/proc/self/exe", "--gtest_filter=MemoryPool.PrintDirectSize"},
        {std::string("TOVI_DMEM_MB=") + c.value, "TOVI_PRINT_DIRECT_SIZE=1"});
    EXPECT_NE(result.out.find("direct size " + std::to_string(c.megabytes * MIB)),
              std::string::npos)
        << c.value << "\n"
        << result.out;
  }
}

// Serves as the child half of the test above. In an ordinary run the variable is absent and it
// skips, so it makes no check of its own.
TEST(MemoryPool, PrintDirectSize) {
  if (getenv("TOVI_PRINT_DIRECT_SIZE") == nullptr)
    GTEST_SKIP() << "run by DirectSizeFollowsTheEnvironment";
  printf("direct size %ld\n", direct_size());
}

// Malformed arguments give EINVAL_, while a well-formed request that finds no room gives EAGAIN_.
// A window of one page cannot hold two pages, and the window in the last row starts at the pool's
// end, so clamping it to the pool leaves nothing.
TEST(DirectAllocate, ArgumentErrors) {
  int64_t out = -1;
  struct Case {
    int64_t start, end;
    uint64_t length, alignment;
    int32_t type;
    bool out;
    int32_t result;
  } cases[] = {
      {-1, 1 << 30, PAGE, 0, 0, true, EINVAL_},
      {0, -1, PAGE, 0, 0, true, EINVAL_},
      {0, 1 << 30, PAGE, 0, 0, false, EINVAL_},
      {0, 1 << 30, 0, 0, 0, true, EINVAL_},
      {0, 1 << 30, 0x1000, 0, 0, true, EINVAL_},
      {0, 1 << 30, PAGE, 0x2000, 0, true, EINVAL_},
      {0, 1 << 30, PAGE, 3 * PAGE, 0, true, EINVAL_},
      {0, 1 << 30, PAGE, 8 * GIB, 0, true, EINVAL_},  // above the pool size
      {0, 1 << 30, PAGE, 0, 11, true, EINVAL_},
      {0, 1 << 30, PAGE, 0, -1, true, EINVAL_},
      {int64_t(GIB), int64_t(GIB), PAGE, 0, 0, true, EAGAIN_},  // empty window
      {0, int64_t(PAGE), 2 * PAGE, 0, 0, true, EAGAIN_},        // window too short
      {int64_t(DEFAULT_POOL), int64_t(DEFAULT_POOL + GIB), PAGE, 0, 0, true, EAGAIN_},  // clamped
  };
  for (const Case &c : cases) {
    EXPECT_EQ(
        direct_allocate(c.start, c.end, c.length, c.alignment, c.type, c.out ? &out : nullptr),
        c.result)
        << c.start << " " << c.end << " " << c.length << " " << c.alignment << " " << c.type;
  }
  // One variable serves the whole table, so this single check shows that no failing row wrote an
  // offset.
  EXPECT_EQ(out, -1);
}

// In pages of 16 KiB from the window's start, the first block takes 0 to 3. The second wants 1 MiB
// alignment and lands on page 64. The third needs no more than page alignment, so it goes back
// into the hole at pages 4 to 7 and not behind the second.
TEST(DirectAllocate, FirstFitAtTheAlignment) {
  const int64_t window = 1 * GIB;
  int64_t a = -1, b = -1, c = -1;
  ASSERT_EQ(direct_allocate(window, window + GIB, 4 * PAGE, 0, 1, &a), 0);
  ASSERT_EQ(direct_allocate(window, window + GIB, PAGE, MIB, 2, &b), 0);
  ASSERT_EQ(direct_allocate(window, window + GIB, 4 * PAGE, 0, 3, &c), 0);
  EXPECT_EQ(a, window);
  EXPECT_EQ(b, window + int64_t(MIB));       // past the first block, at 1 MiB
  EXPECT_EQ(c, window + int64_t(4 * PAGE));  // the hole after the first block
  int32_t type = -1;
  int64_t start = 0, end = 0;
  // The lookup takes an offset anywhere in a block and answers with the bounds of the whole block,
  // as the query of the third block's last page below relies on. Free memory answers EACCES_, here
  // at page 8, the first one past the third block.
  EXPECT_EQ(direct_memory_type(b, &type, &start, &end), 0);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(start, b);
  EXPECT_EQ(end, b + int64_t(PAGE));
  EXPECT_EQ(direct_memory_type(c + int64_t(3 * PAGE), &type, &start, &end), 0);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(direct_memory_type(window + int64_t(8 * PAGE), &type, &start, &end), EACCES_);
  EXPECT_EQ(direct_release(a, 4 * PAGE), 0);
  EXPECT_EQ(direct_release(b, PAGE), 0);
  EXPECT_EQ(direct_release(c, 4 * PAGE), 0);
  EXPECT_EQ(direct_memory_type(b, &type, &start, &end), EACCES_);
}

TEST(DirectMap, ArgumentErrors) {
  DirectBlock block(2 * GIB, 16 * PAGE, 4);
  const int64_t off = block.offset();
  uint64_t address = 0;
  // The flag named address chooses between a real pointer and null. The offset has to lie in
  // allocated direct memory for the full length: the row at page 15 of the 16-page block asks for
  // two pages and so ends one page too far.
  struct Case {
    bool address;
    uint64_t hint, length;
    int32_t protection, flags;
    int64_t offset;
    uint64_t alignment;
    int32_t result;
  } cases[] = {
      {false, 0, PAGE, 3, 0, off, 0, EINVAL_},
      {true, 0, PAGE, 3, 0, -int64_t(PAGE), 0, EINVAL_},
      {true, 0, 0, 3, 0, off, 0, EINVAL_},
      {true, 0, 0x1000, 3, 0, off, 0, EINVAL_},
      {true, 0, PAGE, 3, 0, off + 0x1000, 0, EINVAL_},
      {true, 0, PAGE, 3, 0, off, 0x3000, EINVAL_},
      {true, 0, PAGE, 3, 0, off, 3 * PAGE, EINVAL_},
      {true, 0, PAGE, 0x40, 0, off, 0, EINVAL_},
      {true, 0, PAGE, 0x08, 0, off, 0, EINVAL_},
      {true, 0, 2 * PAGE, 3, 0, off + int64_t(15 * PAGE), 0, EINVAL_},  // runs past the block
      {true, 0, PAGE, 3, 0, int64_t(3 * GIB), 0, EINVAL_},              // not allocated
      {true, 0, PAGE, 3, MEMORY_MAP_FIXED, off, 0, EINVAL_},            // fixed at 0
      {true, 20 * GIB + 0x1000, PAGE, 3, MEMORY_MAP_FIXED, off, 0, EINVAL_},
  };
  for (const Case &c : cases) {
    address = c.hint;
    EXPECT_EQ(direct_map(c.address ? &address : nullptr, c.length, c.protection, c.flags, c.offset,
                         c.alignment),
              c.result)
        << c.hint << " " << c.length << " " << c.protection << " " << c.offset;
    // The address is both hint and result, so a failed map must leave the caller's hint as it was.
    // It is set anew from the row before each call.
    EXPECT_EQ(address, c.hint);
  }
}

// The second map covers pages 4 to 7 of the block that the first maps whole, so byte 8 of the
// second view and byte 8 of page 4 in the first are the same byte.
TEST(DirectMap, PlacesInTheLowWindowAndSharesTheBacking) {
  DirectBlock block(2 * GIB, 8 * PAGE, 7);
  uint64_t first = 0, second = 0;
  ASSERT_EQ(direct_map(&first, 8 * PAGE, 0x33, 0, block.offset(), 4 * PAGE), 0);
  ASSERT_EQ(
      direct_map_named(&second, 4 * PAGE, 0x33, 0, block.offset() + int64_t(4 * PAGE), 0, "name"),
      0);
  // With a hint of 0 the runner picks the place, and that place must fall between 8 and 32 GiB and
  // respect the requested alignment of four pages.
  EXPECT_GE(first, 8 * GIB);
  EXPECT_LT(first, 32 * GIB);
  EXPECT_EQ(first % (4 * PAGE), 0u);
  // Two views of the same direct memory.
  memcpy(reinterpret_cast<void *>(first + 4 * PAGE + 8), "shared", 7);
  EXPECT_STREQ(reinterpret_cast<const char *>(second + 8), "shared");
  char back[7] = {};
  EXPECT_TRUE(runtime_memory_read_backing(second + 8, back, 7));
  EXPECT_STREQ(back, "shared");

  memory_query_info info;
  // The query asks about the second page but gets the bounds and the backing offset of the whole
  // area, not of the page.
  ASSERT_EQ(virtual_query(first + PAGE, 0, &info, sizeof info), 0);
  EXPECT_EQ(info.start, first);
  EXPECT_EQ(info.end, first + 8 * PAGE);
  EXPECT_EQ(info.offset, uint64_t(block.offset()));
  EXPECT_EQ(info.protection, 0x33u);
  EXPECT_EQ(info.memory_type, 7u);
  // The flags tell the kinds of area apart in these tests: 18 for direct memory, 17 for flexible
  // memory and 0 for a bare reservation.
  EXPECT_EQ(info.flags, 18u);
  EXPECT_STREQ(info.name, "direct");
  EXPECT_EQ(direct_unmap(first, 8 * PAGE), 0);
  EXPECT_EQ(direct_unmap(second, 4 * PAGE), 0);
}

TEST(DirectMap, NoOverwriteOnlyOverReservations) {
  Scratch scratch(8 * PAGE);
  DirectBlock block(2 * GIB, 2 * PAGE);
  uint64_t at = scratch.at(0);
  // With both flags a fixed map may cover reserved pages but not mapped ones. The first page goes
  // in; two pages from the same start then fail because page 0 is taken, and page 1 alone still
  // succeeds because the refused call left its reservation in place.
  const int32_t flags = MEMORY_MAP_FIXED | MEMORY_MAP_NO_OVERWRITE;
  ASSERT_EQ(direct_map(&at, PAGE, 3, flags, block.offset(), 0), 0);
  EXPECT_EQ(at, scratch.at(0));
  at = scratch.at(0);
  EXPECT_EQ(direct_map(&at, 2 * PAGE, 3, flags, block.offset(), 0), ENOMEM_);
  at = scratch.at(PAGE);
  EXPECT_EQ(direct_map(&at, PAGE, 3, flags, block.offset() + int64_t(PAGE), 0), 0);
  // Without "do not overwrite" a fixed map replaces what is there.
  at = scratch.at(0);
  EXPECT_EQ(direct_map(&at, 2 * PAGE, 1, MEMORY_MAP_FIXED, block.offset(), 0), 0);
  uint64_t start = 0, end = 0;
  int32_t protection = 0;
  // Asked about the second page, the query reports both pages with protection 1, which shows that
  // the replacing map removed the two one-page areas that were there.
  EXPECT_EQ(query_protection(scratch.at(PAGE), &start, &end, &protection), 0);
  EXPECT_EQ(start, scratch.at(0));
  EXPECT_EQ(end, scratch.at(2 * PAGE));
  EXPECT_EQ(protection, 1);
}

// Releasing direct memory also takes away the guest areas that map it. Page 1 of a mapped
// four-page block is released, which leaves a block of page 0 and a block of pages 2 and 3, with a
// hole in the guest range between them.
TEST(DirectRelease, SplitsBlocksAndUnmapsTheirAreas) {
  Scratch scratch(8 * PAGE);
  int64_t offset = -1;
  ASSERT_EQ(direct_allocate(3 * GIB, 4 * GIB, 4 * PAGE, 0, 3, &offset), 0);
  uint64_t at = scratch.at(0);
  ASSERT_EQ(direct_map(&at, 4 * PAGE, 0x33, MEMORY_MAP_FIXED, offset, 0), 0);
  // A mark in the last page, read back after the split to show that the tail still points at its
  // own direct memory.
  memset(scratch.host(3 * PAGE), 0x5A, 16);

  struct Case {
    int64_t offset;
    uint64_t length;
    int32_t result;
  } errors[] = {
      {offset + 0x1000, PAGE, EINVAL_},  {offset, 0x1000, EINVAL_},
      {int64_t(5 * GIB), PAGE, EINVAL_},                            // not allocated
      {offset, 5 * PAGE, EINVAL_},                                  // runs past the block
      {-int64_t(PAGE), PAGE, EINVAL_},   {int64_t(5 * GIB), 0, 0},  // zero length succeeds at once
  };
  // These run while the block is whole, and the checks after the split would show it if a refused
  // release had freed some part. A zero length succeeds even at an offset with no block, unlike
  // the unmap calls, which refuse it.
  for (const Case &c : errors) EXPECT_EQ(direct_release(c.offset, c.length), c.result) << c.offset;

  ASSERT_EQ(direct_release(offset + int64_t(PAGE), PAGE), 0);
  int32_t type = -1;
  int64_t start = 0, end = 0;
  ASSERT_EQ(direct_memory_type(offset, &type, &start, &end), 0);
  EXPECT_EQ(end, offset + int64_t(PAGE));
  ASSERT_EQ(direct_memory_type(offset + int64_t(2 * PAGE), &type, &start, &end), 0);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(start, offset + int64_t(2 * PAGE));
  EXPECT_EQ(end, offset + int64_t(4 * PAGE));
  EXPECT_EQ(direct_memory_type(offset + int64_t(PAGE), &type, &start, &end), EACCES_);

  EXPECT_FALSE(runtime_memory_is_mapped(scratch.at(PAGE), 1));
  uint64_t region_start = 0, region_end = 0;
  bool backed = true;
  // A hole between areas is described too: its bounds come from the neighbours on both sides, and
  // it is reported as not backed.
  ASSERT_TRUE(runtime_memory_region(scratch.at(PAGE), &region_start, &region_end, &backed));
  EXPECT_EQ(region_start, scratch.at(PAGE));
  EXPECT_EQ(region_end, scratch.at(2 * PAGE));
  EXPECT_FALSE(backed);
  // The tail keeps its backing.
  uint8_t tail[16];
  ASSERT_TRUE(runtime_memory_read_backing(scratch.at(3 * PAGE), tail, 16));
  EXPECT_EQ(tail[15], 0x5A);
  EXPECT_EQ(direct_release(offset, PAGE), 0);
  EXPECT_EQ(direct_release(offset + int64_t(2 * PAGE), 2 * PAGE), 0);
  EXPECT_FALSE(runtime_memory_is_mapped(scratch.at(0), 4 * PAGE));
}

// Releasing the middle of a block needs a free slot for its tail; with the
// 4096 slots in use the release is refused and nothing is lost.
TEST(DirectRelease, NoSlotForTheTailKeepsTheBlock) {
  const int64_t window = 4 * GIB;
  int64_t big = -1;
  ASSERT_EQ(direct_allocate(window, window + GIB, 3 * PAGE, 0, 5, &big), 0);
  std::vector<int64_t> small;
  // The loop below makes around 4000 allocations, so whatever they print is kept out of the test's
  // output.
  testing::internal::CaptureStdout();
  // Takes single pages until the first refusal. 4096 pages of 16 KiB are only 64 MiB, far less
  // than the 1 GiB window, so it is the slots that run out and not the space.
  for (int64_t offset = 0; direct_allocate(window, window + GIB, PAGE, 0, 0, &offset) == 0;)
    small.push_back(offset);
  testing::internal::GetCapturedStdout();
  // The exact count depends on how many blocks are alive elsewhere, so the check asks only for
  // nearly the full 4096.
  ASSERT_GT(small.size(), 4000u);
  // Cutting the middle page out of three turns one block into two, which takes one slot more than
  // before. The refusal must come before the block is touched, so the query below still finds all
  // three pages.
  EXPECT_EQ(direct_release(big + int64_t(PAGE), PAGE), EAGAIN_);
  int32_t type = -1;
  int64_t start = 0, end = 0;
  ASSERT_EQ(direct_memory_type(big + int64_t(PAGE), &type, &start, &end), 0);
  EXPECT_EQ(start, big);
  EXPECT_EQ(end, big + int64_t(3 * PAGE));
  // Giving back a single one-page block frees the one slot the tail needs, and the same release
  // now goes through.
  ASSERT_EQ(direct_release(small.back(), PAGE), 0);
  small.pop_back();
  ASSERT_EQ(direct_release(big + int64_t(PAGE), PAGE), 0);
  ASSERT_EQ(direct_memory_type(big + int64_t(2 * PAGE), &type, &start, &end), 0);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(start, big + int64_t(2 * PAGE));
  EXPECT_EQ(direct_release(big, PAGE), 0);
  EXPECT_EQ(direct_release(big + int64_t(2 * PAGE), PAGE), 0);
  for (int64_t offset : small) EXPECT_EQ(direct_release(offset, PAGE), 0);
}

// The index of the blocks in use against a plain model of them: random
// allocations (first fit at the alignment) and releases of parts of blocks,
// then every page of the window asked for its block.
TEST(DirectAllocate, IndexedBlocksAnswerLikeTheModel) {
  // The window must hold no block when the test begins: the model starts empty and predicts exact
  // offsets, so a leftover block would shift the first fit.
  const int64_t window = 3 * GIB;
  const uint64_t pages = 256;
  struct model_block {
    uint64_t size;
    int32_t type;
  };
  std::map<int64_t, model_block> model;  // offset -> block
  // Finds the expected offset by brute force: it steps through the window by the alignment and
  // takes the first place where no block overlaps. Stepping from the window's start yields aligned
  // offsets because 3 GiB is a multiple of both alignments used, one page and four. It returns -1
  // when nothing fits.
  auto model_fit = [&](uint64_t length, uint64_t alignment) -> int64_t {
    for (int64_t candidate = window; candidate + int64_t(length) <= window + int64_t(pages * PAGE);
         candidate += int64_t(alignment)) {
      bool free = true;
      for (const auto &[offset, block] : model)
        free = free &&
               (offset >= candidate + int64_t(length) || offset + int64_t(block.size) <= candidate);
      if (free) return candidate;
    }
    return -1;
  };
  // A fixed seed, with plain remainders instead of library distributions, gives the same steps on
  // each run, so the step number in a failure message is enough to find it again.
  std::mt19937 random(55);
  for (int step = 0; step < 300; step++) {
    // About two steps in three allocate, and so does a step that finds the model empty, because
    // there is then no block to release from.
    if (model.empty() || random() % 3 != 0) {
      const uint64_t length = (1 + random() % 6) * PAGE;
      const uint64_t alignment = (random() % 2 ? 1 : 4) * PAGE;
      const int32_t type = int32_t(random() % 11);
      const int64_t expected = model_fit(length, alignment);
      int64_t offset = -1;
      const int32_t result =
          direct_allocate(window, window + int64_t(pages * PAGE), length, alignment, type, &offset);
      ASSERT_EQ(result, expected < 0 ? EAGAIN_ : 0) << "step " << step;
      if (expected < 0) continue;
      ASSERT_EQ(offset, expected) << "step " << step;
      model[offset] = {length, type};
    } else {
      auto it = std::next(model.begin(), long(random() % model.size()));
      // The binding is a copy on purpose: the entry is erased a few lines down, and its offset and
      // size are still needed afterwards to put the remains back.
      const auto [offset, block] = *it;
      // The part to release stays inside the block. In a block of 6 pages with first = 2, count
      // can be 1 to 4; a count of 3 leaves a head of 2 pages and a tail of 1.
      const uint64_t first = random() % (block.size / PAGE);
      const uint64_t count = 1 + random() % (block.size / PAGE - first);
      const int64_t start = offset + int64_t(first * PAGE), end = start + int64_t(count * PAGE);
      ASSERT_EQ(direct_release(start, count * PAGE), 0) << "step " << step;
      // The erase has to come before the head is put back, since the head has the same key as the
      // old block and would be erased with it.
      model.erase(it);
      if (start > offset) model[offset] = {uint64_t(start - offset), block.type};
      if (end < offset + int64_t(block.size))
        model[end] = {uint64_t(offset + int64_t(block.size) - end), block.type};
    }
    for (uint64_t page = 0; page < pages; page++) {
      const int64_t at = window + int64_t(page * PAGE);
      // The first block that starts after this address; the one before it is the only block that
      // can hold the address, and does so if its end lies beyond. Blocks that touch stay apart
      // even with equal types, because the model does not merge them.
      auto it = model.upper_bound(at);
      const bool held =
          it != model.begin() && std::prev(it)->first + int64_t(std::prev(it)->second.size) > at;
      int32_t type = -1;
      int64_t start = 0, end = 0;
      // The five extra bytes make the lookup work from inside a page and not just from its first
      // byte.
      ASSERT_EQ(direct_memory_type(at + 5, &type, &start, &end), held ? 0 : EACCES_)
          << "step " << step << " page " << page;
      if (!held) continue;
      // Stepping back is valid only because a held page implies that the iterator was not at the
      // beginning.
      --it;
      EXPECT_EQ(start, it->first);
      EXPECT_EQ(end, it->first + int64_t(it->second.size));
      EXPECT_EQ(type, it->second.type);
    }
  }
  for (const auto &[offset, block] : model) EXPECT_EQ(direct_release(offset, block.size), 0);
}

// The map lines are printed after the table's write lock is released: a
// thread whose terminal blocks holds up no other thread's memory call.
TEST(FlexibleMemory, MapLinesArePrintedOutsideTheTableLock) {
  Scratch scratch(4 * PAGE);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Text already buffered has to reach the real output before the descriptor is switched, or it
  // would end up in the pipe.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);
  // A pipe is not a terminal, so without line buffering the map line could sit in the stdio buffer
  // and the mapper would return without blocking, leaving nothing to test.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Fill the pipe: the next line blocks until the test reads.
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  size_t filled = 0;
  for (ssize_t n; (n = write(pipe_fds[1], filler.data(), filler.size())) > 0;) filled += size_t(n);
  for (ssize_t n; (n = write(pipe_fds[1], filler.data(), 1)) > 0;) filled += size_t(n);
  // Back to blocking writes. The flag belongs to the open pipe end, which stdout now shares, so
  // the mapper's write will wait instead of failing.
  fcntl(pipe_fds[1], F_SETFL, 0);
  std::atomic<bool> mapped{false};
  std::thread mapper([&] {
    MapFlexibleAt(scratch.at(0), PAGE);
    mapped = true;
  });
  // Once the mapper is blocked on its line, another thread's query answers.
  auto query = std::async(std::launch::async, [&] {
    uint64_t start = 0, end = 0;
    int32_t protection = 0;
    while (query_protection(scratch.at(0), &start, &end, &protection) != 0) {
      std::this_thread::yield();
    }
    return !mapped.load();
  });
  // The result is only stored here. The pipe must be drained, the mapper joined and stdout
  // restored before an assertion may leave the test, or the thread would stay blocked and later
  // output would be lost in the pipe.
  const bool answered = query.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Drain the pipe so the mapper's line goes through.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  std::string line;
  char buffer[4096];
  // Reads on until the mapper has returned, the whole filler is in and a newline follows it. The
  // search for the newline starts after the filler, so what remains once the filler is cut off is
  // the mapper's line.
  while (!mapped.load() || line.size() < filled || line.find('\n', filled) == std::string::npos) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0)
      line.append(buffer, size_t(n));
    else
      std::this_thread::yield();
  }
  line.erase(0, filled);
  mapper.join();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  ASSERT_TRUE(answered) << "a query waited for the mapper's terminal";
  EXPECT_TRUE(query.get()) << "the query only answered after the mapper returned";
  EXPECT_NE(line.find("Runtime: mapped flexible memory"), std::string::npos) << line;
  EXPECT_EQ(direct_unmap(scratch.at(0), PAGE), 0);
}

TEST(FlexibleMemory, ArgumentErrorsPrintTheFailure) {
  uint64_t at = 0;
  struct Case {
    bool address;
    uint64_t length;
    int32_t protection;
  } cases[] = {{false, PAGE, 3}, {true, 0, 3}, {true, 0x1000, 3}, {true, PAGE, 0x40}};
  // A refused map reports itself on stderr with the length as given, the console code and the
  // bytes in use, and that includes the row that passes no address.
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(map_flexible(c.address ? &at : nullptr, c.length, c.protection, 0), EINVAL_);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Runtime: flexible map of " + std::to_string(c.length) +
                       " bytes failed (0x80020016), in use="),
              std::string::npos)
        << err;
  }
}

// Gets the budget's use from the report text, as the first "in use=" there belongs to the flexible
// line. Seven is the length of that label, and the number parser stops at the comma behind the
// digits. A missing label gives 0.
uint64_t FlexibleInUse() {
  testing::internal::CaptureStdout();
  runtime_memory_report();
  std::string out = testing::internal::GetCapturedStdout();
  size_t at = out.find("in use=");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 7));
}

TEST(FlexibleMemory, BudgetOf448MiB) {
  const uint64_t budget = 448 * MIB;
  uint64_t in_use = FlexibleInUse();
  // Some budget must be left, because the next line maps exactly the remainder and a map of zero
  // bytes is refused.
  ASSERT_LT(in_use, budget);
  uint64_t big = 0, small = 0;
  ASSERT_EQ(map_flexible(&big, budget - in_use, 3, 0), 0);
  EXPECT_EQ(FlexibleInUse(), budget);
  testing::internal::CaptureStderr();
  EXPECT_EQ(map_flexible(&small, PAGE, 3, 0), ENOMEM_);
  // The comparison is exact, so just one line may be printed. The amount in use is still 448 *
  // 1048576 = 469762048: the refused page has not been counted.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Runtime: flexible map of 16384 bytes failed (0x8002000c), in use=469762048\n");
  EXPECT_EQ(release_flexible(big, budget - in_use), 0);
  EXPECT_EQ(FlexibleInUse(), in_use);
  EXPECT_EQ(map_flexible(&small, PAGE, 3, 0), 0);
  EXPECT_EQ(release_flexible(small, PAGE), 0);
}

// The page is filled with 0xEE, released and mapped again at the same address. A backing page
// handed out again without being cleared would show the old byte.
TEST(FlexibleMemory, ReleasedPagesReadAsZero) {
  Scratch scratch(4 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
  memset(scratch.host(0), 0xEE, PAGE);
  ASSERT_EQ(release_flexible(scratch.at(0), PAGE), 0);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
  EXPECT_EQ(scratch.host(0)[100], 0);
}

// This call returns the address itself, or UINT64_MAX on failure with a plain errno number instead
// of a console code: 19 is ENODEV and 12 is ENOMEM. Only the flag 0x1000 with descriptor -1 and
// offset 0 is served, and a length of 100 becomes one page.
TEST(FlexibleMemory, PosixMmap) {
  struct Case {
    uint64_t length;
    int32_t flags, fd;
    int64_t offset;
    bool mapped;
    int32_t error;
  } cases[] = {
      {100, 0x1000, -1, 0, true, 0},    // rounded up to a page
      {PAGE, 0x1000, 3, 0, false, 19},  // file-backed requests are not served
      {PAGE, 0x1000, -1, 4096, false, 19}, {PAGE, 0, -1, 0, false, 19},
      {0, 0x1000, -1, 0, false, 12},  // the flexible map fails
  };
  for (const Case &c : cases) {
    // The accessor is declared weak, so its address is null when nothing linked in defines it and
    // must be tested before the call. Clearing the value first keeps an error from an earlier row
    // from passing for this one.
    if (runtime_errno != nullptr) *runtime_errno() = 0;
    uint64_t result = posix_mmap(0, c.length, 3, c.flags, c.fd, c.offset);
    if (c.mapped) {
      ASSERT_NE(result, UINT64_MAX);
      memory_query_info info;
      ASSERT_EQ(virtual_query(result, 0, &info, sizeof info), 0);
      EXPECT_EQ(info.end - info.start, PAGE);
      EXPECT_EQ(info.flags, 17u);
      EXPECT_STREQ(info.name, "flexible");
      EXPECT_EQ(direct_unmap(result, PAGE), 0);
    } else {
      EXPECT_EQ(result, UINT64_MAX);
      if (runtime_errno != nullptr) {
        EXPECT_EQ(*runtime_errno(), c.error) << c.length;
      }
    }
  }
  EXPECT_EQ(posix_msync(0, 0, 0), 0);
}

TEST(ReserveRange, ErrorsAndPlacement) {
  uint64_t at = 0;
  EXPECT_EQ(reserve_range(nullptr, PAGE, 0, 0), EINVAL_);
  EXPECT_EQ(reserve_range(&at, 0, 0, 0), EINVAL_);
  EXPECT_EQ(reserve_range(&at, 0x1000, 0, 0), EINVAL_);
  EXPECT_EQ(reserve_range(&at, PAGE, 0, 0x1000), EINVAL_);
  ASSERT_EQ(reserve_range(&at, 4 * PAGE, 0, 2 * MIB), 0);
  EXPECT_EQ(at % (2 * MIB), 0u);
  EXPECT_GE(at, 8 * GIB);
  uint64_t again = at + PAGE;
  // A fixed reservation does not replace what is there, even if that is another reservation, and
  // the refused call leaves the address unchanged.
  EXPECT_EQ(reserve_range(&again, PAGE, MEMORY_MAP_FIXED, 0), ENOMEM_);
  EXPECT_EQ(again, at + PAGE);
  memory_query_info info;
  ASSERT_EQ(virtual_query(at, 0, &info, sizeof info), 0);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_STREQ(info.name, "reserved");
  // A reservation has an entry in the area table but no memory behind it. The virtual query finds
  // it, while the mapped check, the clamp, the protection query and the protection change treat it
  // as not mapped.
  EXPECT_FALSE(runtime_memory_is_mapped(at, 1));
  EXPECT_EQ(runtime_memory_clamp(at, PAGE), 0u);
  EXPECT_EQ(query_protection(at, nullptr, nullptr, nullptr), EACCES_);
  EXPECT_EQ(kernel_mprotect(at, PAGE, 3), EINVAL_);
  EXPECT_EQ(direct_unmap(at, 4 * PAGE), 0);
}

// A hint above the low window moves the search to the high one. The hint is a lower bound here and
// not a demand, so the result may lie anywhere from 100 up to 1008 GiB.
TEST(ReserveRange, HighWindowWhenTheHintIsHigh) {
  uint64_t at = 100 * GIB;
  ASSERT_EQ(reserve_range(&at, PAGE, 0, 0), 0);
  EXPECT_GE(at, 100 * GIB);
  EXPECT_LT(at, 1008 * GIB);
  EXPECT_EQ(direct_unmap(at, PAGE), 0);
}

TEST(Unmap, Errors) {
  EXPECT_EQ(direct_unmap(20 * GIB + 0x1000, PAGE), EINVAL_);
  EXPECT_EQ(direct_unmap(20 * GIB, 0), EINVAL_);
  EXPECT_EQ(release_flexible(20 * GIB, 0), EINVAL_);
}

TEST(VirtualQuery, SizeGapsAndTheNextArea) {
  Scratch scratch(8 * PAGE);
  // Unmapping the middle of the reservation splits it into pages 0 to 1 and pages 4 to 7, with no
  // area in between.
  ASSERT_EQ(direct_unmap(scratch.at(2 * PAGE), 2 * PAGE), 0);  // a gap
  memory_query_info info;
  // A nonzero fill makes sure that the fields expected to be 0 at the end were written by the
  // query.
  std::memset(&info, 0xCC, sizeof info);
  EXPECT_EQ(virtual_query(scratch.at(0), 0, &info, 64), EINVAL_);
  EXPECT_EQ(virtual_query(scratch.at(0), 0, nullptr, 72), EINVAL_);
  // In the gap, a flag of 0 asks for the area that holds the address and fails, while 1 accepts
  // the next area above it. The structure is 72 bytes, and a smaller size is refused.
  EXPECT_EQ(virtual_query(scratch.at(2 * PAGE), 0, &info, 72), EACCES_);
  ASSERT_EQ(virtual_query(scratch.at(2 * PAGE), 1, &info, 72), 0);
  EXPECT_EQ(info.start, scratch.at(4 * PAGE));
  EXPECT_EQ(info.end, scratch.at(8 * PAGE));
  EXPECT_EQ(info.zero, 0u);
  EXPECT_EQ(info.offset, 0u);
}

TEST(Mprotect, ErrorsAndSplits) {
  Scratch scratch(8 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), 4 * PAGE), 0);
  // Pages hold 1, 2, 3 and 4, so a split that gives a piece the wrong backing offset shows up as
  // the wrong number.
  for (int page = 0; page < 4; page++) memset(scratch.host(page * PAGE), page + 1, PAGE);

  EXPECT_EQ(kernel_mprotect(scratch.at(0), PAGE, 0x40), EINVAL_);
  EXPECT_EQ(kernel_mprotect(scratch.at(3 * PAGE), 2 * PAGE, 3), EINVAL_);  // into the reservation
  // Ten bytes inside page 0 change the whole page. With the next call the four pages become three
  // areas: page 0 with 0x13, page 1 with 1, and pages 2 and 3 with the 0x33 they were mapped with.
  EXPECT_EQ(kernel_mprotect(scratch.at(0) + 100, 10, 0x13), 0);            // widened to the page
  ASSERT_EQ(kernel_mprotect(scratch.at(PAGE), PAGE, 1), 0);

  uint64_t start = 0, end = 0;
  int32_t protection = 0;
  ASSERT_EQ(query_protection(scratch.at(PAGE) + 5, &start, &end, &protection), 0);
  EXPECT_EQ(start, scratch.at(PAGE));
  EXPECT_EQ(end, scratch.at(2 * PAGE));
  EXPECT_EQ(protection, 1);
  ASSERT_EQ(query_protection(scratch.at(3 * PAGE), &start, &end, &protection), 0);
  EXPECT_EQ(start, scratch.at(2 * PAGE));  // the tail keeps 0x33 and joins nothing else
  EXPECT_EQ(end, scratch.at(4 * PAGE));
  EXPECT_EQ(protection, 0x33);

  // The tail's backing offset follows the split.
  memory_query_info info;
  ASSERT_EQ(virtual_query(scratch.at(2 * PAGE), 0, &info, sizeof info), 0);
  EXPECT_EQ(info.start, scratch.at(2 * PAGE));
  uint8_t bytes[2 * PAGE];
  ASSERT_TRUE(runtime_memory_read_backing(scratch.at(PAGE), bytes, sizeof bytes));
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[PAGE], 3);
  ASSERT_TRUE(runtime_memory_read_backing(scratch.at(3 * PAGE + 7), bytes, 1));
  EXPECT_EQ(bytes[0], 4);
}

// The last field of an entry selects the operation, and 5 is not one of them. The first two
// entries stay mapped, the count says how many succeeded, and the entry after the failure is not
// tried, although it would be valid by itself.
TEST(BatchMap, StopsAtTheFirstFailure) {
  Scratch scratch(8 * PAGE);
  memory_batch_entry entries[4] = {};
  entries[0] = {scratch.at(0), 0, PAGE, 3, -1, {}, 3};
  entries[1] = {scratch.at(PAGE), 0, PAGE, 3, -1, {}, 3};
  entries[2] = {scratch.at(2 * PAGE), 0, PAGE, 3, -1, {}, 5};
  entries[3] = {scratch.at(3 * PAGE), 0, PAGE, 3, -1, {}, 3};
  int32_t processed = -1;
  EXPECT_EQ(batch_map(entries, 4, &processed), EINVAL_);
  EXPECT_EQ(processed, 2);
  EXPECT_TRUE(runtime_memory_is_mapped(scratch.at(0), 2 * PAGE));
  EXPECT_FALSE(runtime_memory_is_mapped(scratch.at(3 * PAGE), 1));
  EXPECT_EQ(batch_map(nullptr, 1, &processed), EINVAL_);
  EXPECT_EQ(batch_map(entries, -1, &processed), EINVAL_);
  processed = -1;
  EXPECT_EQ(batch_map(entries, 0, &processed), 0);
  EXPECT_EQ(processed, 0);
}

// Entries run in order and later ones work on what earlier ones mapped. At the end page 0 is
// direct with type 6, page 1 is direct and keeps type 2 although its entry names 9, page 2 is
// flexible and page 3 is unmapped.
TEST(BatchMap, EveryOperation) {
  Scratch scratch(8 * PAGE);
  DirectBlock block(2 * GIB, 2 * PAGE, 2);
  memory_batch_entry entries[5] = {};
  entries[0] = {scratch.at(0), uint64_t(block.offset()), 2 * PAGE, 3, -1, {}, 0};  // map direct
  entries[1] = {scratch.at(2 * PAGE), 0, 2 * PAGE, 3, -1, {}, 3};                  // map flexible
  entries[2] = {scratch.at(PAGE), 0, PAGE, 1, 9, {}, 2};       // protect; the type is kept
  entries[3] = {scratch.at(0), 0, PAGE, 1, 6, {}, 4};          // protect and set the type
  entries[4] = {scratch.at(3 * PAGE), 0, PAGE, 0, -1, {}, 1};  // unmap
  int32_t processed = -1;
  ASSERT_EQ(batch_map2(entries, 5, &processed, MEMORY_MAP_FIXED), 0);
  EXPECT_EQ(processed, 5);
  memory_query_info info;
  ASSERT_EQ(virtual_query(scratch.at(0), 0, &info, sizeof info), 0);
  EXPECT_EQ(info.memory_type, 6u);
  EXPECT_EQ(info.protection, 1u);
  ASSERT_EQ(virtual_query(scratch.at(PAGE), 0, &info, sizeof info), 0);
  EXPECT_EQ(info.memory_type, 2u);
  EXPECT_EQ(info.offset, uint64_t(block.offset()) + PAGE);
  EXPECT_TRUE(runtime_memory_is_mapped(scratch.at(0), 3 * PAGE));
  EXPECT_FALSE(runtime_memory_is_mapped(scratch.at(3 * PAGE), 1));
}

TEST(BackingExports, ReadStopsAtAReservation) {
  Scratch scratch(4 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
  memset(scratch.host(PAGE - 8), 0x77, 8);
  uint8_t bytes[16];
  memset(bytes, 0, sizeof bytes);
  // A result of false does not mean that the buffer is untouched: the read starts 8 bytes before
  // the reservation, so 8 of the 16 bytes arrive before it stops.
  EXPECT_FALSE(runtime_memory_read_backing(scratch.at(PAGE - 8), bytes, 16));
  EXPECT_EQ(bytes[7], 0x77);  // the part before the reservation is copied
  EXPECT_EQ(bytes[8], 0);
  EXPECT_TRUE(runtime_memory_read_backing(scratch.at(0), bytes, 0));
  EXPECT_FALSE(runtime_memory_write_backing(scratch.at(PAGE), bytes, 1));
}

TEST(BackingExports, WriteIgnoresTheGuestProtection) {
  Scratch scratch(4 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), 2 * PAGE, 0), 0);
  const char text[] = "through the backing";
  // The text is 20 bytes with its terminator, so 4 go into the first page and 16 into the second.
  // The area has protection 0, which the backing write does not consult.
  ASSERT_TRUE(runtime_memory_write_backing(scratch.at(PAGE - 4), text, sizeof text));
  // Makes the pages readable to the guest, since the check below reads them through an ordinary
  // pointer.
  ASSERT_EQ(kernel_mprotect(scratch.at(0), 2 * PAGE, 1), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(scratch.host(PAGE - 4)), text);
}

// The layout is two separate one-page areas, a gap at page 2, one area at page 3 and the
// reservation from page 4 on. The clamp counts the mapped bytes from the address on without a
// break: from byte 100 it gives 2 * 16384 - 100 = 32668, however much more is asked for.
TEST(BackingExports, ClampIsMappedAndRegion) {
  Scratch scratch(8 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
  ASSERT_EQ(MapFlexibleAt(scratch.at(PAGE), PAGE), 0);
  ASSERT_EQ(direct_unmap(scratch.at(2 * PAGE), PAGE), 0);  // gap
  ASSERT_EQ(MapFlexibleAt(scratch.at(3 * PAGE), PAGE), 0);
  struct Case {
    uint64_t offset, length, clamp;
    bool mapped;
  } cases[] = {
      {0, 2 * PAGE, 2 * PAGE, true},  // two adjacent areas
      {100, 3 * PAGE, 2 * PAGE - 100, false},
      {2 * PAGE, PAGE, 0, false},  // the gap
      {3 * PAGE, PAGE, PAGE, true},
      {3 * PAGE, 2 * PAGE, PAGE, false},  // into the reservation
      {PAGE, 0, 0, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(runtime_memory_clamp(scratch.at(c.offset), c.length), c.clamp) << c.offset;
    EXPECT_EQ(runtime_memory_is_mapped(scratch.at(c.offset), c.length), c.mapped) << c.offset;
  }
  uint64_t start = 0, end = 0;
  bool backed = false;
  // Unlike the clamp, this reports the single area that holds the address, so the neighbour at
  // page 0 is not joined to it.
  ASSERT_TRUE(runtime_memory_region(scratch.at(PAGE + 9), &start, &end, &backed));
  EXPECT_EQ(start, scratch.at(PAGE));
  EXPECT_EQ(end, scratch.at(2 * PAGE));
  EXPECT_TRUE(backed);
  ASSERT_TRUE(runtime_memory_region(scratch.at(2 * PAGE + 9), &start, &end, &backed));
  EXPECT_EQ(start, scratch.at(2 * PAGE));
  EXPECT_EQ(end, scratch.at(3 * PAGE));
  EXPECT_FALSE(backed);
  ASSERT_TRUE(runtime_memory_region(scratch.at(5 * PAGE), &start, &end, &backed));
  EXPECT_EQ(start, scratch.at(4 * PAGE));
  EXPECT_FALSE(backed);
  // Recognisable values show that a failing call leaves both outputs alone.
  start = end = 7;
  EXPECT_FALSE(runtime_memory_region(1ull << 46, &start, &end, &backed));  // past the last area
  EXPECT_EQ(start, 7u);
  EXPECT_EQ(end, 7u);
}

// The cached answers follow table changes, including with the lock-free
// reads off (mask bit 0).
TEST(BackingExports, CachedAnswersFollowChanges) {
  Scratch scratch(4 * PAGE);
  for (uint64_t mask : {0ull, 1ull}) {
    __atomic_store_n(&runtime_disabled_optimizations, mask, __ATOMIC_RELAXED);
    ASSERT_EQ(MapFlexibleAt(scratch.at(0), 2 * PAGE), 0);
    memset(scratch.host(0), 0x42, 16);
    uint8_t byte = 0;
    // The repeats let later rounds be answered from what the first one cached, so the unmap that
    // follows has stale answers to invalidate.
    for (int repeat = 0; repeat < 3; repeat++) {
      EXPECT_TRUE(runtime_memory_is_mapped(scratch.at(0), 2 * PAGE));
      EXPECT_EQ(runtime_memory_clamp(scratch.at(0), 2 * PAGE), 2 * PAGE);
      EXPECT_TRUE(runtime_memory_read_backing(scratch.at(0), &byte, 1));
      EXPECT_EQ(byte, 0x42);
    }
    ASSERT_EQ(direct_unmap(scratch.at(PAGE), PAGE), 0);
    EXPECT_FALSE(runtime_memory_is_mapped(scratch.at(0), 2 * PAGE));
    EXPECT_EQ(runtime_memory_clamp(scratch.at(0), 2 * PAGE), PAGE);
    ASSERT_EQ(direct_unmap(scratch.at(0), PAGE), 0);
    EXPECT_FALSE(runtime_memory_read_backing(scratch.at(0), &byte, 1));
  }
  // The mask is a global of the whole process, so it is put back for the tests that run
  // afterwards.
  __atomic_store_n(&runtime_disabled_optimizations, 0ull, __ATOMIC_RELAXED);
}

// These pages are for the runner's own use: they are mapped in the host but not entered in the
// area table. The window is 32 GiB wide, so a request for 64 GiB returns null, as does a length of
// 0.
TEST(LowMap, FreshPagesBetween32And64GiB) {
  auto *first = static_cast<uint8_t *>(runtime_low_map(100, PROT_READ | PROT_WRITE));
  auto *second = static_cast<uint8_t *>(runtime_low_map(PAGE, PROT_READ));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_GE(uint64_t(first), 32 * GIB);
  EXPECT_LE(uint64_t(second) + PAGE, 64 * GIB);
  EXPECT_EQ(uint64_t(first) % PAGE, 0u);
  EXPECT_GE(second, first + 2 * PAGE);  // a page stays free after each map
  first[PAGE - 1] = 1;                  // rounded up to a whole page
  EXPECT_EQ(second[0], 0);
  EXPECT_FALSE(runtime_memory_is_mapped(uint64_t(first), 1));  // not in the area table
  EXPECT_EQ(runtime_low_map(0, PROT_READ), nullptr);
  EXPECT_EQ(runtime_low_map(64 * GIB, PROT_READ), nullptr);
}

TEST(LowMap, SkipsWhatIsAlreadyMapped) {
  auto *probe = static_cast<uint8_t *>(runtime_low_map(PAGE, PROT_READ));
  ASSERT_NE(probe, nullptr);
  // Occupy the next place the cursor would try.
  void *blocker = mmap(probe + 2 * PAGE, PAGE, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, probe + 2 * PAGE);
  auto *next = static_cast<uint8_t *>(runtime_low_map(PAGE, PROT_READ));
  // The blocker sits at page 2 from the probe and a page stays free behind it as well, which gives
  // page 4.
  EXPECT_EQ(next, probe + 4 * PAGE);
}

// Behaviours a planted fault once slipped past: one row each.
TEST(MemoryGaps, Cases) {
  struct Case {
    const char *what;
    // A failed ASSERT returns only from its own function, so the remaining rows still run.
    void (*check)();
  };
  const Case cases[] = {
      {"adjacent areas with one protection answer as one run",
       [] {
         Scratch scratch(4 * PAGE);
         ASSERT_EQ(MapFlexibleAt(scratch.at(0), 4 * PAGE, 3), 0);
         // Split into three areas, then give the first its old protection
         // back: two neighbouring areas, one protection.
         ASSERT_EQ(kernel_mprotect(scratch.at(PAGE), PAGE, 1), 0);
         ASSERT_EQ(kernel_mprotect(scratch.at(PAGE), PAGE, 3), 0);
         uint64_t start = 0, end = 0;
         int32_t protection = 0;
         // The query joins neighbours of equal protection: asked about page 3, it answers with all
         // four pages, although the two changes above had split the area.
         ASSERT_EQ(query_protection(scratch.at(3 * PAGE), &start, &end, &protection), 0);
         EXPECT_EQ(start, scratch.at(0));
         EXPECT_EQ(end, scratch.at(4 * PAGE));
         EXPECT_EQ(protection, 3);
       }},
      {"an unaligned search start is rounded up to the alignment",
       [] {
         const int64_t window = 4 * GIB;
         int64_t offset = -1;
         // Rounding goes up, so the result cannot lie before the requested start: window + 100
         // becomes page 1. Below, one byte past page 1 with an alignment of four pages becomes
         // page 4.
         ASSERT_EQ(direct_allocate(window + 100, window + GIB, PAGE, 0, 0, &offset), 0);
         EXPECT_EQ(offset, window + int64_t(PAGE));
         int64_t aligned = -1;
         ASSERT_EQ(
             direct_allocate(window + int64_t(PAGE) + 1, window + GIB, PAGE, 4 * PAGE, 0, &aligned),
             0);
         EXPECT_EQ(aligned, window + int64_t(4 * PAGE));
         EXPECT_EQ(direct_release(offset, PAGE), 0);
         EXPECT_EQ(direct_release(aligned, PAGE), 0);
       }},
      {"the area table grows past 256 entries",
       [] {
         constexpr uint64_t kPages = 600;
         Scratch scratch(kPages * PAGE);
         ASSERT_EQ(MapFlexibleAt(scratch.at(0), kPages * PAGE, 3), 0);
         // Changing the odd pages leaves no two neighbours with the same protection, so 600 pages
         // need 600 areas, and the loop below expects each page to be an area of its own.
         for (uint64_t page = 1; page < kPages; page += 2) {
           ASSERT_EQ(kernel_mprotect(scratch.at(page * PAGE), PAGE, 1), 0) << page;
         }
         for (uint64_t page = 0; page < kPages; page++) {
           uint64_t start = 0, end = 0;
           int32_t protection = 0;
           ASSERT_EQ(query_protection(scratch.at(page * PAGE), &start, &end, &protection), 0);
           EXPECT_EQ(start, scratch.at(page * PAGE)) << page;
           EXPECT_EQ(end, scratch.at((page + 1) * PAGE)) << page;
           EXPECT_EQ(protection, page % 2 == 0 ? 3 : 1) << page;
         }
       }},
      {"a fixed map over memory the runner placed is refused",
       [] {
         // This memory is not in the area table, so a search of the table alone would find the
         // range free. The refusal has to hold for flexible, reserved, direct and POSIX maps, and
         // also when only the second page of the request overlaps.
         auto *own = static_cast<uint8_t *>(runtime_low_map(2 * PAGE, PROT_READ | PROT_WRITE));
         ASSERT_NE(own, nullptr);
         own[0] = 0x5A;
         const uint64_t address = reinterpret_cast<uint64_t>(own);
         uint64_t at = address;
         EXPECT_EQ(map_flexible(&at, PAGE, 3, MEMORY_MAP_FIXED), ENOMEM_);
         at = address + PAGE;
         EXPECT_EQ(reserve_range(&at, PAGE, MEMORY_MAP_FIXED, 0), ENOMEM_);
         DirectBlock block(4 * GIB + 256 * MIB, 2 * PAGE);
         at = address - PAGE;  // straddling the start of the runner's block
         EXPECT_EQ(direct_map(&at, 2 * PAGE, 3, MEMORY_MAP_FIXED, block.offset(), 0), ENOMEM_);
         EXPECT_EQ(posix_mmap(address, PAGE, 3, MEMORY_MAP_FIXED | MEMORY_MAP_ANONYMOUS, -1, 0),
                   UINT64_MAX);
         EXPECT_EQ(own[0], 0x5A) << "the runner's memory was replaced";
         EXPECT_FALSE(runtime_memory_is_mapped(address, 1));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

// An import is an identifier, a # and a library name, and both parts have to match: a known
// identifier under another library gives null, as does a bare function name. Two identifiers lead
// to the same unmap function.
TEST(Resolver, NidsAndNames) {
  struct Case {
    const char *import;
    void *function;
  } cases[] = {
      {"pO96TwzOm5E#libkernel", reinterpret_cast<void *>(direct_size)},
      {"rTXw65xmLIA#libkernel", reinterpret_cast<void *>(direct_allocate)},
      {"L-Q3LEjIbgA#libkernel", reinterpret_cast<void *>(direct_map)},
      {"MBuItvba6z8#libkernel", reinterpret_cast<void *>(direct_release)},
      {"cQke9UuBQOk#libkernel", reinterpret_cast<void *>(direct_unmap)},
      {"UqDGjXA5yUM#libkernel", reinterpret_cast<void *>(direct_unmap)},  // munmap
      {"NcaWUxfMNIQ#libkernel", reinterpret_cast<void *>(direct_map_named)},
      {"teiItL2boFw#libkernel", reinterpret_cast<void *>(release_flexible)},
      {"IWIBBdTHit4#libkernel", reinterpret_cast<void *>(map_flexible)},
      {"mL8NDH86iQI#libkernel", reinterpret_cast<void *>(map_flexible_named)},
      {"7oxv3PPCumo#libkernel", reinterpret_cast<void *>(reserve_range)},
      {"vSMAm3cxYTY#libkernel", reinterpret_cast<void *>(kernel_mprotect)},
      {"WFcfL2lzido#libkernel", reinterpret_cast<void *>(query_protection)},
      {"rVjRvHJ0X6c#libkernel", reinterpret_cast<void *>(virtual_query)},
      {"BC+OG5m9+bw#libkernel", reinterpret_cast<void *>(direct_memory_type)},
      {"2SKEx6bSq-4#libkernel", reinterpret_cast<void *>(batch_map)},
      {"kBJzF8x4SyE#libkernel", reinterpret_cast<void *>(batch_map2)},
      {"BPE9s9vQQXo#libkernel", reinterpret_cast<void *>(posix_mmap)},
      {"tZY4+SZNFhA#libkernel", reinterpret_cast<void *>(posix_msync)},
      {"pO96TwzOm5E#libSceFoo", nullptr},
      {"sceKernelMprotect", nullptr},
      {"NNtFaKJbPt0#libkernel", nullptr},  // another family's
  };
  for (const Case &c : cases) EXPECT_EQ(runtime_memory_resolve(c.import), c.function) << c.import;
}

TEST(Report, TwoLines) {
  Scratch scratch(2 * PAGE);
  // At least one flexible page must be mapped, because the pattern asks for a nonzero number of
  // maps, bytes in use and regions.
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
  testing::internal::CaptureStdout();
  runtime_memory_report();
  std::string out = testing::internal::GetCapturedStdout();
  // The whole output has to match, so a third line would fail. The fixed budget also means that
  // the test expects the default pool size.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      out,
      "Runtime: direct memory allocations=[0-9]+, maps=[0-9]+, live=[0-9]+, budget=5301600256\n"
      "Runtime: flexible maps=[1-9][0-9]*, in use=[1-9][0-9]*, protects=[0-9]+, queries=[0-9]+, "
      "regions=[1-9][0-9]*\n"))
      << out;
}

}  // namespace
