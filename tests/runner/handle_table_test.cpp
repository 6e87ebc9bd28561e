// Handles of objects the game names in its own memory: garbage words,
// another kind's handles, destroyed and reused slots, and lookups racing
// with creation and destruction (run under AddressSanitizer by the ASan
// build and under ThreadSanitizer by scripts/tsan.sh's build).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "runner/handle_table.h"

namespace {

struct counter {
  std::atomic<int> value{0};
};

// Each test's tables are static, as the runner's are: their chunks are
// never freed.

TEST(HandleTable, GarbageAndForeignWordsFindNothing) {
  static handle_table<counter> mutexes(0x4D), conds(0x43);
  uint64_t mutex = 0, cond = 0;
  ASSERT_NE(mutexes.create(&mutex), nullptr);
  ASSERT_NE(conds.create(&cond), nullptr);
  const uint64_t words[] = {0,
                            1,
                            2,
                            0x4141414141414141,
                            ~uint64_t{0},
                            mutex + 1,
                            mutex ^ (uint64_t{1} << 32),
                            mutex | 0xFFFFFFFF,
                            cond};
  for (uint64_t word : words) EXPECT_EQ(mutexes.find(word), nullptr) << std::hex << word;
  EXPECT_EQ(conds.find(mutex), nullptr);
  EXPECT_NE(mutexes.find(mutex), nullptr);
  EXPECT_NE(conds.find(cond), nullptr);
  EXPECT_FALSE(conds.destroy(mutex));
  EXPECT_NE(mutexes.find(mutex), nullptr);
}

TEST(HandleTable, DestroyedHandlesStayDeadWhenTheSlotComesBack) {
  static handle_table<counter> table(0x56);
  uint64_t first = 0;
  counter *record = table.create(&first);
  ASSERT_NE(record, nullptr);
  record->value = 5;
  EXPECT_TRUE(table.destroy(first));
  EXPECT_EQ(table.find(first), nullptr);
  EXPECT_FALSE(table.destroy(first));  // a second destroy
  uint64_t second = 0;
  counter *again = table.create(&second);
  EXPECT_EQ(again, record);  // the slot is reused, in place
  EXPECT_NE(second, first);  // with the next generation
  EXPECT_EQ(table.find(first), nullptr);
  EXPECT_FALSE(table.destroy(first));
  EXPECT_EQ(table.find(second), again);
  // The quick check of a record found before: only its own live handle.
  EXPECT_TRUE(table.names(again, second));
  EXPECT_FALSE(table.names(again, first));
  EXPECT_TRUE(table.destroy(second));
  EXPECT_FALSE(table.names(again, second));
}

// A slot reused until its generation has run through every value: the
// handle of the slot's first object still finds nothing, and the object
// made after that is named by a handle of its own.
TEST(HandleTable, AGenerationThatRanThroughEveryValueNeverNamesANewObject) {
  static handle_table<counter> table(0x4D);
  uint64_t first = 0;
  counter *const record = table.create(&first);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(table.destroy(first));
  uint64_t handle = 0;
  for (uint32_t round = 1; round < (1u << 24); ++round) {
    if (table.create(&handle) == nullptr || !table.destroy(handle)) FAIL() << round;
  }
  counter *const next = table.create(&handle);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(handle, first);
  EXPECT_EQ(table.find(first), nullptr);
  EXPECT_EQ(table.find(handle), next);
}

TEST(HandleTable, ManyObjectsAcrossChunks) {
  static handle_table<counter> table(0x4D);
  std::vector<uint64_t> handles(3000);
  for (uint64_t &h : handles) ASSERT_NE(table.create(&h), nullptr);
  for (size_t i = 0; i < handles.size(); i += 2) EXPECT_TRUE(table.destroy(handles[i]));
  for (size_t i = 0; i < handles.size(); ++i)
    EXPECT_EQ(table.find(handles[i]) != nullptr, i % 2 == 1) << i;
}

TEST(HandleTable, LookupsRaceWithCreateAndDestroy) {
  static handle_table<counter> table(0x4D);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> latest{0};
  std::thread churn([&] {
    for (int i = 0; i < 20000; ++i) {
      uint64_t h = 0;
      counter *c = table.create(&h);
      c->value = i;
      latest.store(h, std::memory_order_release);
      table.destroy(h);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<long> found{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (counter *c = table.find(latest.load(std::memory_order_acquire)); c != nullptr) {
          (void)c->value.load(std::memory_order_relaxed);
          found.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  churn.join();
  for (std::thread &r : readers) r.join();
  EXPECT_GE(found.load(), 0);
}

}  // namespace
