// Readers of guest memory (lock-free cached reads and locked lookups) against
// threads that map, unmap and protect at the same time. Built normally it
// checks the answers; built with ThreadSanitizer (scripts/tsan.sh) it also
// checks the synchronisation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "runner/memory.h"
#include "runner/memory_fixture.h"
#include "interface/runtime_api.h"

using namespace memory_test;

namespace {

// The stable range is 8 areas of 4 pages, 32 pages in all, and stays mapped throughout; a churn
// slot is two pages long.
constexpr int STABLE_AREAS = 8;
constexpr uint64_t STABLE_PAGES = 4;
constexpr int CHURN_SLOTS = 16;

// Gives the byte expected at an offset, so stable contents can be rebuilt from position alone.
// Offset 130 is block 2, byte 2: 2 * 131 + 2 = 264, stored as 8. Neighbouring 64-byte blocks start
// 131 apart, so a read that lands one block off does not match.
uint8_t Pattern(uint64_t offset) { return static_cast<uint8_t>((offset / 64) * 131 + offset % 64); }

std::atomic<uint64_t> hook_events{0};
// Relaxed order is enough because the total is read only after the threads are joined.
void CountEvent(uint64_t, uint64_t) { hook_events.fetch_add(1, std::memory_order_relaxed); }

// Rounds per reader thread. Text that does not start with a number makes atoi return 0, and the
// readers then do nothing.
int Iterations() {
  const char *text = getenv("TOVI_STRESS_ITERATIONS");
  return text != nullptr ? atoi(text) : 100000;
}

TEST(MemoryStress, CachedReadsAgainstConcurrentChanges) {
  const uint64_t stable_bytes = STABLE_AREAS * STABLE_PAGES * PAGE;
  Scratch stable(stable_bytes);
  Scratch churn(CHURN_SLOTS * 2 * PAGE);
  for (int area = 0; area < STABLE_AREAS; area++)
    ASSERT_EQ(MapFlexibleAt(stable.at(area * STABLE_PAGES * PAGE), STABLE_PAGES * PAGE), 0);
  std::vector<uint8_t> contents(stable_bytes);
  for (uint64_t i = 0; i < stable_bytes; i++) contents[i] = Pattern(i);
  // Filled before the threads start; from then on contents is only read, so the readers share it
  // without a lock.
  ASSERT_TRUE(runtime_memory_write_backing(stable.at(0), contents.data(), stable_bytes));
  // Installed after the setup, so the mapping and filling above add nothing to the count checked
  // at the end.
  runtime_memory_set_gpu_hooks(CountEvent, CountEvent, CountEvent);

  const int iterations = Iterations();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};

  auto reader = [&](unsigned seed) {
    std::mt19937_64 random(seed);
    uint8_t bytes[256];
    for (int i = 0; i < iterations; i++) {
      // Mostly a few hot areas, as the GPU side reads them.
      uint64_t area = random() % (i % 16 == 0 ? STABLE_AREAS : 2);
      // Leaving out the last 256 bytes keeps even the longest read inside its area.
      uint64_t offset = area * STABLE_PAGES * PAGE + random() % (STABLE_PAGES * PAGE - 256);
      uint64_t length = 1 + random() % 256;
      if (!runtime_memory_read_backing(stable.at(offset), bytes, length) ||
          memcmp(bytes, &contents[offset], length) != 0)
        wrong.fetch_add(1);
      if (runtime_memory_clamp(stable.at(offset), length) != length) wrong.fetch_add(1);
      if (!runtime_memory_is_mapped(stable.at(offset), length)) wrong.fetch_add(1);
      uint64_t start = 0, end = 0;
      bool backed = false;
      // Only the first byte must lie in the region, with end exclusive: the protector splits
      // areas, so a read may run past the region it starts in.
      if (!runtime_memory_region(stable.at(offset), &start, &end, &backed) || !backed ||
          start > stable.at(offset) || end <= stable.at(offset))
        wrong.fetch_add(1);
      // The churning areas come and go; any answer is fine, but no crash.
      uint64_t slot = random() % CHURN_SLOTS;
      runtime_memory_read_backing(churn.at(slot * 2 * PAGE + 8), bytes, 64);
      runtime_memory_clamp(churn.at(slot * 2 * PAGE), 2 * PAGE);
    }
  };

  // Steps of two from 0 or 1 give one mapper the even slots and the other the odd ones, so they
  // never work on the same slot.
  auto mapper = [&](int first_slot) {
    std::mt19937_64 random(first_slot);
    while (!stop.load(std::memory_order_relaxed)) {
      int slot = first_slot + 2 * static_cast<int>(random() % (CHURN_SLOTS / 2));
      uint64_t at = churn.at(slot * 2 * PAGE);
      if (MapFlexibleAt(at, PAGE + (random() % 2) * PAGE) == 0) {
        kernel_mprotect(at, PAGE, random() % 2 ? 0x13 : 0x33);
        // Releases both pages even when only the first was mapped.
        release_flexible(at, 2 * PAGE);
      }
      // Pauses let the readers' caches live for a while, as between frames.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  };

  auto protector = [&] {
    std::mt19937_64 random(99);
    while (!stop.load(std::memory_order_relaxed)) {
      // Splits the stable areas; their contents must not move.
      uint64_t page = random() % (STABLE_AREAS * STABLE_PAGES);
      kernel_mprotect(stable.at(page * PAGE), PAGE, random() % 2 ? 0x13 : 0x33);
      runtime_memory_gpu_protect(stable.at(page * PAGE), PAGE, true, random() % 2 == 0);
      uint64_t start = 0, end = 0;
      int32_t protection = 0;
      query_protection(stable.at(page * PAGE), &start, &end, &protection);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };

  std::vector<std::thread> writers;
  writers.emplace_back(mapper, 0);
  writers.emplace_back(mapper, 1);
  writers.emplace_back(protector);
  std::vector<std::thread> readers;
  for (unsigned seed = 1; seed <= 4; seed++) readers.emplace_back(reader, seed);
  // Readers run a fixed number of rounds, so they are joined first and the writers keep changing
  // memory until the last one ends. The hooks are removed once no thread is left to trigger them.
  for (std::thread &thread : readers) thread.join();
  stop.store(true);
  for (std::thread &thread : writers) thread.join();
  runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hook_events.load(), 0u);
  // With all threads gone, a full comparison also covers bytes the random reads missed.
  std::vector<uint8_t> after(stable_bytes);
  ASSERT_TRUE(runtime_memory_read_backing(stable.at(0), after.data(), stable_bytes));
  EXPECT_EQ(after, contents);
}

}  // namespace
