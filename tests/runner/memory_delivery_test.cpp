// Delivery of the GPU hook events across threads: a memory call returns only
// after the hooks for its events have returned, also when another thread
// took them off the queue, and in the order they were queued; hooks that
// call back into the memory calls, on one thread and on two threads
// delivering each other's events, neither deadlock nor lose or repeat an
// event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runner/memory.h"
#include "runner/memory_fixture.h"
#include "interface/runtime_api.h"
#include "tests/support/event_bound.h"

using namespace memory_test;

namespace {

// Waits until `done` holds, at most the event bound; whether it came.
bool WaitUntil(const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `body` on a thread of its own and waits for it; a body that never ends
// is a deadlock, reported before the process is stopped.
void WithWatchdog(const char *what, std::function<void()> body) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    body();
    done.store(true);
  });
  if (!WaitUntil([&] { return done.load(); })) {
    fprintf(stderr, "%s: no end within the event bound (a deadlock)\n", what);
    fflush(stderr);
    abort();
  }
  worker.join();
}

// ---- a call waits for its event delivered by another thread ----

// The order the two threads are led through, by the addresses of the events:
// thread B delivers b0 and stays in its hook until A has queued its event
// and waits (one thread at a time takes events off the queue); B then
// delivers b1 and A's event and stays in that hook until A has either
// returned or is waiting for it.
struct Handover {
  std::atomic<bool> armed{false};
  uint64_t b0 = 0, b1 = 0, a0 = 0;
  std::atomic<bool> in_b0{false}, in_b1{false}, in_a0{false}, a_returned{false};
  std::atomic<bool> returned_first{false};
  std::thread::id a_thread, a0_thread;
  std::atomic<bool> bounded{true};
};
Handover handover;

void HandoverHook(uint64_t address, uint64_t length) {
  Handover &h = handover;
  if (!h.armed.load()) return;
  if (address == h.b0) {
    h.in_b0.store(true);
    if (!WaitUntil([&] { return memory_delivery_waiters() > 0; })) h.bounded.store(false);
  } else if (address == h.b1) {
    h.in_b1.store(true);
  } else if (address == h.a0) {
    h.a0_thread = std::this_thread::get_id();
    h.in_a0.store(true);
    if (!WaitUntil([&] { return h.a_returned.load() || memory_delivery_waiters() > 0; }))
      h.bounded.store(false);
    h.returned_first.store(h.a_returned.load());
  }
}

struct HandoverCase {
  const char *name;
  // Maps what the call needs before the hooks are armed.
  std::function<void(uint64_t a0)> prepare;
  // Thread A's call, which queues one event at a0.
  std::function<int32_t(uint64_t a0)> call;
};

TEST(Delivery, CallReturnsAfterAnotherThreadDeliveredItsEvent) {
  const HandoverCase cases[] = {
      {"flexible map", [](uint64_t) {}, [](uint64_t a0) { return MapFlexibleAt(a0, PAGE); }},
      {"protect", [](uint64_t a0) { ASSERT_EQ(MapFlexibleAt(a0, PAGE), 0); },
       [](uint64_t a0) { return kernel_mprotect(a0, PAGE, 0x13); }},
      {"batch unmap", [](uint64_t a0) { ASSERT_EQ(MapFlexibleAt(a0, PAGE), 0); },
       [](uint64_t a0) {
         memory_batch_entry unmap = {a0, 0, PAGE, 0, -1, {}, 1};
         int32_t processed = 0;
         return batch_map(&unmap, 1, &processed);
       }},
  };
  for (const HandoverCase &c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch(8 * PAGE);
    Handover &h = handover;
    h.b0 = scratch.at(0);
    h.b1 = scratch.at(2 * PAGE);
    h.a0 = scratch.at(4 * PAGE);
    for (std::atomic<bool> *flag : {&h.in_b0, &h.in_b1, &h.in_a0, &h.a_returned, &h.returned_first})
      flag->store(false);
    h.bounded.store(true);
    h.a0_thread = {};
    runtime_memory_set_gpu_hooks(HandoverHook, HandoverHook, HandoverHook);
    c.prepare(h.a0);
    h.armed.store(true);

    // B queues b0 and b1 in one call and delivers b0.
    std::thread b([&] {
      memory_batch_entry entries[2] = {{h.b0, 0, PAGE, 3, -1, {}, 3},
                                       {h.b1, 0, PAGE, 3, -1, {}, 3}};
      int32_t processed = 0;
      EXPECT_EQ(batch_map(entries, 2, &processed), 0);
    });
    ASSERT_TRUE(WaitUntil([&] { return h.in_b0.load(); }));
    std::thread a([&] {
      h.a_thread = std::this_thread::get_id();
      EXPECT_EQ(c.call(h.a0), 0);
      h.a_returned.store(true);
    });
    a.join();
    b.join();
    h.armed.store(false);
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);

    EXPECT_TRUE(h.bounded.load()) << "a hook waited past the event bound";
    EXPECT_TRUE(h.in_b1.load());
    EXPECT_TRUE(h.in_a0.load());
    // The other thread delivered A's event, and A returned only after it.
    EXPECT_NE(h.a0_thread, h.a_thread);
    EXPECT_FALSE(h.returned_first.load()) << "the call returned while its hook still ran";
  }
}

// ---- one call's events reach the hooks in order ----

// A batch unmaps a page and maps it again; its unmap hook stays running until
// another thread, which protects a page of its own, has either started the
// map hook or is waiting. That thread must not start the batch's map before
// its unmap has returned: the GPU would be left with the page unmapped.
struct Remap {
  std::atomic<bool> armed{false};
  uint64_t page = 0;
  std::atomic<bool> in_unmap{false}, unmap_returned{false}, map_started{false};
  std::atomic<bool> map_after_unmap{false}, bounded{true};
};
Remap remap;

void RemapMap(uint64_t address, uint64_t) {
  Remap &r = remap;
  if (!r.armed.load() || address != r.page) return;
  r.map_after_unmap.store(r.unmap_returned.load());
  r.map_started.store(true);
}

void RemapUnmap(uint64_t address, uint64_t) {
  Remap &r = remap;
  if (!r.armed.load() || address != r.page) return;
  r.in_unmap.store(true);
  if (!WaitUntil([&] { return r.map_started.load() || memory_delivery_waiters() > 0; }))
    r.bounded.store(false);
  r.unmap_returned.store(true);
}

void RemapInvalidate(uint64_t, uint64_t) {}

TEST(Delivery, AnotherThreadsFlushKeepsACallsEventsInOrder) {
  Scratch scratch(4 * PAGE);
  Remap &r = remap;
  r.page = scratch.at(0);
  const uint64_t other = scratch.at(2 * PAGE);
  ASSERT_EQ(MapFlexibleAt(r.page, PAGE), 0);
  ASSERT_EQ(MapFlexibleAt(other, PAGE), 0);
  runtime_memory_set_gpu_hooks(RemapMap, RemapUnmap, RemapInvalidate);
  r.armed.store(true);

  WithWatchdog("a remap beside another thread's protect", [&] {
    std::thread remapper([&] {
      memory_batch_entry entries[2] = {{r.page, 0, PAGE, 0, -1, {}, 1},
                                       {r.page, 0, PAGE, 0x33, -1, {}, 3}};
      int32_t processed = 0;
      EXPECT_EQ(batch_map(entries, 2, &processed), 0);
      EXPECT_EQ(processed, 2);
    });
    ASSERT_TRUE(WaitUntil([&] { return r.in_unmap.load(); }));
    EXPECT_EQ(kernel_mprotect(other, PAGE, 0x13), 0);
    remapper.join();
  });
  r.armed.store(false);
  runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);

  EXPECT_TRUE(r.bounded.load()) << "the unmap hook waited past the event bound";
  EXPECT_TRUE(r.map_started.load());
  EXPECT_TRUE(r.map_after_unmap.load()) << "the map hook ran before the unmap hook returned";
  EXPECT_TRUE(runtime_memory_is_mapped(r.page, PAGE));
}

// ---- hooks calling back into the memory calls ----

struct Recorded {
  char kind;
  uint64_t address;
  bool operator==(const Recorded &other) const = default;
};

std::mutex record_lock;
std::vector<Recorded> records;

void Record(char kind, uint64_t address) {
  std::lock_guard<std::mutex> guard(record_lock);
  records.push_back({kind, address});
}

std::vector<Recorded> TakeRecords() {
  std::lock_guard<std::mutex> guard(record_lock);
  std::vector<Recorded> taken;
  taken.swap(records);
  return taken;
}

// A map hook that maps the next page of a chain and protects its own page:
// every call it makes queues an event and flushes from inside the hook.
uint64_t chain_start, chain_end;

void ChainMap(uint64_t address, uint64_t length) {
  if (address < chain_start || address >= chain_end) return;
  Record('m', address);
  EXPECT_TRUE(runtime_memory_is_mapped(address, length));
  EXPECT_EQ(kernel_mprotect(address, length, 0x13), 0);
  if (address + 2 * PAGE < chain_end) EXPECT_EQ(MapFlexibleAt(address + 2 * PAGE, PAGE), 0);
}

void ChainOther(char kind, uint64_t address) {
  if (address >= chain_start && address < chain_end) Record(kind, address);
}
void ChainUnmap(uint64_t address, uint64_t) { ChainOther('u', address); }
void ChainInvalidate(uint64_t address, uint64_t) { ChainOther('i', address); }

TEST(Delivery, NestedCallsFromAHookDeliverEveryEventOnce) {
  Scratch scratch(8 * PAGE);
  chain_start = scratch.at(0);
  chain_end = scratch.at(8 * PAGE);
  runtime_memory_set_gpu_hooks(ChainMap, ChainUnmap, ChainInvalidate);
  TakeRecords();
  WithWatchdog("a chain of maps from hooks",
               [&] { ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0); });
  // Each hook's protect and map are delivered by its own nested flushes,
  // before the hook returns: the chain in order, each page once.
  std::vector<Recorded> expected;
  for (int page = 0; page < 8; page += 2) {
    expected.push_back({'m', scratch.at(page * PAGE)});
    expected.push_back({'i', scratch.at(page * PAGE)});
  }
  EXPECT_EQ(TakeRecords(), expected);
  runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
  chain_start = chain_end = 0;
}

// The events the hooks saw for each page of one test's range, in order.
struct PageEvents {
  std::atomic<uint64_t> start{0}, end{0};
  std::mutex lock;
  std::map<uint64_t, std::vector<char>> events;

  bool Holds(uint64_t address) const { return address >= start.load() && address < end.load(); }
  void Record(char kind, uint64_t address) {
    std::lock_guard<std::mutex> guard(lock);
    events[address].push_back(kind);
  }
};

// Two threads map, protect and unmap their own pages over and over while
// each one's flush may deliver the other's events; the hooks call back into
// the memory calls.
PageEvents mutual;

void MutualMap(uint64_t address, uint64_t length) {
  if (!mutual.Holds(address)) return;
  mutual.Record('m', address);
  EXPECT_TRUE(runtime_memory_is_mapped(address, length));
  EXPECT_EQ(kernel_mprotect(address, length, 0x33), 0);
}

void MutualUnmap(uint64_t address, uint64_t) {
  if (!mutual.Holds(address)) return;
  mutual.Record('u', address);
  // Its thread maps the page again only after this hook has returned.
  EXPECT_FALSE(runtime_memory_is_mapped(address, PAGE));
}

void MutualInvalidate(uint64_t address, uint64_t) {
  if (mutual.Holds(address)) mutual.Record('i', address);
}

TEST(Delivery, TwoThreadsDeliveringEachOthersEventsDoNotDeadlock) {
  constexpr int THREADS = 2, PAGES = 4, ROUNDS = 300;
  Scratch scratch(THREADS * PAGES * 2 * PAGE);
  mutual.start.store(scratch.at(0));
  mutual.end.store(scratch.at(THREADS * PAGES * 2 * PAGE));
  mutual.events.clear();
  runtime_memory_set_gpu_hooks(MutualMap, MutualUnmap, MutualInvalidate);
  auto page_of = [&](int thread, int page) {
    return scratch.at((thread * PAGES + page) * 2 * PAGE);
  };

  WithWatchdog("two threads delivering each other's events", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < ROUNDS; round++) {
          const uint64_t at = page_of(t, round % PAGES);
          EXPECT_EQ(MapFlexibleAt(at, PAGE), 0);
          memory_batch_entry unmap = {at, 0, PAGE, 0, -1, {}, 1};
          int32_t processed = 0;
          EXPECT_EQ(batch_map(&unmap, 1, &processed), 0);
        }
      });
    }
    for (std::thread &thread : threads) thread.join();
  });
  runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
  mutual.start.store(0);
  mutual.end.store(0);

  // Each page saw its maps and unmaps once each, alternating: a call's map
  // hook returned before the same thread's unmap was queued. The protect
  // from each map hook is there once as well.
  for (int t = 0; t < THREADS; t++) {
    for (int page = 0; page < PAGES; page++) {
      SCOPED_TRACE(testing::Message() << "thread " << t << " page " << page);
      const std::vector<char> &events = mutual.events[page_of(t, page)];
      std::vector<char> outer;
      size_t invalidates = 0;
      for (char kind : events) {
        if (kind == 'i')
          invalidates++;
        else
          outer.push_back(kind);
      }
      std::vector<char> expected;
      for (int round = page; round < ROUNDS; round += PAGES)
        expected.insert(expected.end(), {'m', 'u'});
      EXPECT_EQ(outer, expected);
      EXPECT_EQ(invalidates, expected.size() / 2);
    }
  }
}

// Four threads each map a run of pages and unmap it again in one batch, more
// events at once than the queue starts with, while a fifth makes calls that
// queue nothing; each map hook protects its page from inside the hook. Every
// page sees its maps and unmaps alternate, each once, whichever thread
// delivers them.
PageEvents batch;

void BatchMap(uint64_t address, uint64_t length) {
  if (!batch.Holds(address)) return;
  batch.Record('m', address);
  // Unmapped already by the rest of the batch: refused, and flushed.
  EXPECT_EQ(kernel_mprotect(address, length, 0x13), MEMORY_EINVAL);
}

void BatchUnmap(uint64_t address, uint64_t) {
  if (batch.Holds(address)) batch.Record('u', address);
}

void BatchInvalidate(uint64_t address, uint64_t) {
  if (batch.Holds(address)) batch.Record('i', address);
}

TEST(Delivery, LargeBatchesFromFourThreadsKeepEachPagesOrder) {
  constexpr int THREADS = 4, PAGES = 24, ROUNDS = 60;
  Scratch scratch((THREADS * PAGES + 2) * PAGE);
  batch.start.store(scratch.at(0));
  batch.end.store(scratch.at(THREADS * PAGES * PAGE));
  batch.events.clear();
  const uint64_t unmapped = scratch.at(THREADS * PAGES * PAGE);
  runtime_memory_set_gpu_hooks(BatchMap, BatchUnmap, BatchInvalidate);
  auto page_of = [&](int thread, int page) { return scratch.at((thread * PAGES + page) * PAGE); };

  WithWatchdog("large batches beside a caller that queues nothing", [&] {
    std::atomic<int> running{THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
      threads.emplace_back([&, t] {
        std::vector<memory_batch_entry> entries;
        for (int page = 0; page < PAGES; page++)
          entries.push_back({page_of(t, page), 0, PAGE, 0x33, -1, {}, 3});
        for (int page = 0; page < PAGES; page++)
          entries.push_back({page_of(t, page), 0, PAGE, 0, -1, {}, 1});
        for (int round = 0; round < ROUNDS; round++) {
          int32_t processed = 0;
          EXPECT_EQ(batch_map2(entries.data(), static_cast<int32_t>(entries.size()), &processed,
                               MEMORY_MAP_FIXED),
                    0);
        }
        running.fetch_sub(1);
      });
    }
    threads.emplace_back([&] {
      while (running.load() != 0) {
        EXPECT_EQ(kernel_mprotect(unmapped, PAGE, 0x13), MEMORY_EINVAL);
        int32_t processed = -1;
        EXPECT_EQ(batch_map(nullptr, 0, &processed), MEMORY_EINVAL);
      }
    });
    for (std::thread &thread : threads) thread.join();
  });
  runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
  batch.start.store(0);
  batch.end.store(0);

  std::vector<char> expected;
  for (int round = 0; round < ROUNDS; round++) expected.insert(expected.end(), {'m', 'u'});
  for (int t = 0; t < THREADS; t++) {
    for (int page = 0; page < PAGES; page++) {
      SCOPED_TRACE(testing::Message() << "thread " << t << " page " << page);
      EXPECT_EQ(batch.events[page_of(t, page)], expected);
    }
  }
}

// Two threads map and unmap their own pages while a third sets the hooks and
// takes them away again, over and over: once a registration without hooks
// has returned, no hook for a queued event still runs, and none starts.
std::atomic<uint64_t> toggle_start{0}, toggle_end{0};
std::atomic<int> toggle_inside{0};
std::atomic<bool> toggle_cleared{false}, toggle_late{false};

void ToggleHook(uint64_t address, uint64_t) {
  if (address < toggle_start.load() || address >= toggle_end.load()) return;
  if (toggle_cleared.load()) toggle_late.store(true);
  toggle_inside.fetch_add(1);
  std::this_thread::yield();
  toggle_inside.fetch_sub(1);
}

TEST(Delivery, HooksTakenAwayDuringDeliveryAreNotCalledAfterward) {
  constexpr int THREADS = 2, PAGES = 4, ROUNDS = 400, REGISTRATIONS = 200;
  Scratch scratch(THREADS * PAGES * 2 * PAGE);
  toggle_start.store(scratch.at(0));
  toggle_end.store(scratch.at(THREADS * PAGES * 2 * PAGE));
  toggle_late.store(false);
  auto page_of = [&](int thread, int page) {
    return scratch.at((thread * PAGES + page) * 2 * PAGE);
  };

  WithWatchdog("hooks set and taken away during delivery", [&] {
    std::atomic<int> running{THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < ROUNDS; round++) {
          const uint64_t at = page_of(t, round % PAGES);
          EXPECT_EQ(MapFlexibleAt(at, PAGE), 0);
          EXPECT_EQ(kernel_mprotect(at, PAGE, 0x13), 0);
          memory_batch_entry unmap = {at, 0, PAGE, 0, -1, {}, 1};
          int32_t processed = 0;
          EXPECT_EQ(batch_map(&unmap, 1, &processed), 0);
        }
        running.fetch_sub(1);
      });
    }
    for (int registration = 0; registration < REGISTRATIONS || running.load() != 0;
         registration++) {
      toggle_cleared.store(false);
      runtime_memory_set_gpu_hooks(ToggleHook, ToggleHook, ToggleHook);
      runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
      toggle_cleared.store(true);
      EXPECT_EQ(toggle_inside.load(), 0) << "a hook still ran after the registration returned";
    }
    for (std::thread &thread : threads) thread.join();
  });
  EXPECT_FALSE(toggle_late.load()) << "a hook started after the registration returned";
  toggle_start.store(0);
  toggle_end.store(0);
}

}  // namespace
