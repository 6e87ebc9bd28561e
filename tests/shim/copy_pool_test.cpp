// The copy pool: worker counts, results equal to plain copies, ordering of
// completion callbacks, the parallel loop, and the switch-off paths. The
// suite runs with TOVI_COPY_THREADS=4 (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shim/copy_pool.h"
#include "support/subprocess.h"

// The runner's optimisation mask; the pool binds to it weakly.
extern "C" {
uint64_t runtime_disabled_optimizations = 0;
}

namespace {

using testing_support::RunProgram;

// Switches the pool off for a scope. The destructor clears the bit whatever it was before, so two
// of these must not be nested: the inner one would switch the pool on again too early.
struct MaskBit {
  MaskBit() {
    __atomic_or_fetch(&runtime_disabled_optimizations, ToviCopy::DisableBit, __ATOMIC_RELAXED);
  }
  ~MaskBit() {
    __atomic_and_fetch(&runtime_disabled_optimizations, ~ToviCopy::DisableBit, __ATOMIC_RELAXED);
  }
};

// With no text the rows follow a quarter of the CPUs, held between 1 and 4: 3 CPUs give 1, 19 give
// 4, and 64 give 4, not 16. A number in the text replaces that and is capped at 16; negative
// numbers and text that is no number give 0.
TEST(CopyPool, WorkersForCpusAndSwitch) {
  struct Case {
    uint32_t cpus;
    const char *text;
    uint32_t workers;
  } cases[] = {
      {1, nullptr, 1},  {2, nullptr, 1},  {3, nullptr, 1},  {4, nullptr, 1}, {8, nullptr, 2},
      {19, nullptr, 4}, {20, nullptr, 4}, {64, nullptr, 4}, {8, "0", 0},     {8, "-2", 0},
      {8, "5", 5},      {8, "16", 16},    {8, "40", 16},    {8, "", 0},      {8, "x", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ToviCopy::WorkersFor(c.cpus, c.text), c.workers)
        << c.cpus << " CPUs, " << (c.text ? c.text : "unset");
  }
}

TEST(CopyPool, WorkerCountFollowsTheCpuSet) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  // taskset can only pick CPUs this process may use, so the lists below are built from its own
  // affinity mask and not from 0 upwards.
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  struct Case {
    size_t cpus;
    const char *expected;
  } cases[] = {{1, "1 1\n"}, {4, "1 1\n"}, {8, "2 1\n"}};
  for (const Case &c : cases) {
    if (c.cpus > cpus.size()) continue;  // the machine has fewer
    std::string list;
    for (size_t i = 0; i < c.cpus; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
    // The suite itself runs with TOVI_COPY_THREADS=4, and these expected counts only hold with the
    // variable unset; the name is passed without a value for that.
    auto run =
        RunProgram({"/usr/bin/taskset", "-c", list, TOVI_COPY_POOL_PROBE}, {"TOVI_COPY_THREADS"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected) << c.cpus << " CPUs";
  }
  auto off = RunProgram({TOVI_COPY_POOL_PROBE}, {"TOVI_COPY_THREADS=0"});
  EXPECT_EQ(off.out, "0 0\n");
  auto many = RunProgram({TOVI_COPY_POOL_PROBE}, {"TOVI_COPY_THREADS=40"});
  EXPECT_EQ(many.out, "16 1\n");
}

// The payload carries plain addresses, the destination first and the source second, so both
// buffers must outlive the wait for the copies.
void CopyItem(ToviCopy::Item &item) {
  std::memcpy(reinterpret_cast<void *>(item.payload[0]),
              reinterpret_cast<const void *>(item.payload[1]), item.bytes);
}

TEST(CopyPool, QueuedCopiesEqualAPlainCopy) {
  // Fails early when the test is run by hand without TOVI_COPY_THREADS=4.
  ASSERT_EQ(ToviCopy::WorkerCount(), 4u);
  std::mt19937 random(7);
  std::vector<uint8_t> source(8 << 20);
  for (auto &b : source) b = uint8_t(random());
  std::vector<uint8_t> destination(source.size(), 0);
  // Pieces of every size from 1 byte to 96 KiB: batches close on the item
  // count and on the byte total.
  for (uint64_t at = 0; at < source.size();) {
    // The length is 1 to 98304 bytes, cut to what is left, so `at` ends exactly on the source's
    // size.
    const uint64_t n = std::min<uint64_t>(1 + random() % (96 << 10), source.size() - at);
    ToviCopy::Item item{&CopyItem, {uint64_t(&destination[at]), uint64_t(&source[at]), 0}, n, 0};
    ToviCopy::QueueCopy(item);
    at += n;
  }
  // The last batch may have reached neither limit, so it is closed by hand before the wait.
  ToviCopy::FlushBatch();
  ToviCopy::WaitAsync();
  EXPECT_TRUE(source == destination);
}

TEST(CopyPool, AfterCopiesWithNothingQueuedRunsAtOnce) {
  ToviCopy::WaitAsync();
  bool ran = false;
  // `ran` is a plain bool checked without a wait, so the callback has to be finished when
  // AfterCopies returns.
  ToviCopy::AfterCopies([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CopyPool, CompletionCallbacksFollowTheirJobsInOrder) {
  std::mutex mutex;
  std::vector<std::string> events;
  auto note = [&](std::string what) {
    std::scoped_lock lock{mutex};
    events.push_back(std::move(what));
  };
  std::atomic<int> first_done{0}, second_done{0};
  for (int round = 0; round < 50; ++round) {
    events.clear();
    first_done = second_done = 0;
    // The sleep makes the first group slow and the second has none. A callback that did not wait
    // for its own jobs would note fewer than 8, and one that overtook would swap the events.
    for (int i = 0; i < 8; ++i)
      ToviCopy::Async([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        first_done++;
      });
    ToviCopy::AfterCopies([&] { note("first:" + std::to_string(first_done.load())); });
    for (int i = 0; i < 8; ++i) ToviCopy::Async([&] { second_done++; });
    ToviCopy::AfterCopies([&] { note("second:" + std::to_string(second_done.load())); });
    // `events` is read without the lock after this, and the next round clears it, so the wait has
    // to cover the callbacks as well as the jobs.
    ToviCopy::WaitAsync();
    ASSERT_EQ(events, (std::vector<std::string>{"first:8", "second:8"})) << "round " << round;
  }
}

TEST(CopyPool, ParallelForCoversEveryIndexOnce) {
  std::vector<std::atomic<int>> hits(1000);
  // The counters are atomic because indices may run on several threads; an index handed out twice
  // would show as 2.
  ToviCopy::ParallelFor(hits.size(), [&](uint64_t i) { hits[i]++; });
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << i;
  ToviCopy::ParallelFor(0, [&](uint64_t) { FAIL(); });
}

TEST(CopyPool, ShortParallelForRunsInOrderOnTheCaller) {
  // Up to three indices stay on the caller even with four workers. The vectors have no lock and
  // rely on that.
  for (uint64_t n : {1, 2, 3}) {
    std::vector<uint64_t> order;
    std::vector<std::thread::id> threads;
    ToviCopy::ParallelFor(n, [&](uint64_t i) {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
    ASSERT_EQ(order.size(), n);
    for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(order[i], i) << n;
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id()) << n;
  }
}

TEST(CopyPool, NestedParallelForRunsInOrderOnItsThread) {
  std::atomic<bool> done{false};
  std::vector<uint64_t> order;
  std::vector<std::thread::id> threads;
  ToviCopy::Async([&] {
    // A loop of 100 would be long enough to share out, but inside a pool job it stays on the job's
    // thread. The unlocked vectors depend on it.
    ToviCopy::ParallelFor(100, [&](uint64_t i) {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
    done = true;
  });
  ToviCopy::WaitAsync();
  ASSERT_TRUE(done);
  ASSERT_EQ(order.size(), 100u);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
}

TEST(CopyPool, MaskBitRunsNewWorkInline) {
  const auto self = std::this_thread::get_id();
  std::atomic<int> queued_ran{0};
  std::atomic<bool> release{false};
  // Occupies a worker until `release` is set. Run inline it would never return, so the pool has to
  // be on at this point.
  ToviCopy::Async([&] {
    while (!release) std::this_thread::yield();
    queued_ran++;
  });
  {
    MaskBit off;
    EXPECT_FALSE(ToviCopy::Enabled());
    std::thread::id where;
    // `where` is read straight after the call with no wait, which is only valid because the job
    // runs inline.
    ToviCopy::Async([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, self);
    bool copied = false;
    ToviCopy::Item item{[](ToviCopy::Item &it) { *reinterpret_cast<bool *>(it.payload[0]) = true; },
                        {uint64_t(&copied), 0, 0},
                        1,
                        0};
    // With the pool off the item is copied during the call, so no FlushBatch is needed.
    ToviCopy::QueueCopy(item);
    EXPECT_TRUE(copied);
    std::vector<std::thread::id> loop_threads(64);
    ToviCopy::ParallelFor(64, [&](uint64_t i) { loop_threads[i] = std::this_thread::get_id(); });
    for (auto id : loop_threads) EXPECT_EQ(id, self);
    // Has to come before WaitAsync, which would otherwise wait forever for the spinning job.
    release = true;
    ToviCopy::WaitAsync();  // the job queued before still runs on a worker
    EXPECT_EQ(queued_ran, 1);
  }
  EXPECT_TRUE(ToviCopy::Enabled());
}

}  // namespace
