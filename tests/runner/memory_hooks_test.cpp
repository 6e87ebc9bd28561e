// The GPU hooks: a recorder registered like the graphics library's sees the
// map, unmap and invalidate events in order, each called outside the table
// lock, and large batches of events do not stop the process.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/memory.h"
#include "runner/memory_fixture.h"
#include "interface/runtime_api.h"
#include "tests/support/event_bound.h"

using namespace memory_test;

namespace {

// The three callbacks turn each hook call into an Event on a shared list, and a test compares that
// list with the events its memory calls should cause. The fixture registers the callbacks before a
// test and clears them afterwards, when it also checks the flag that Record sets if the table lock
// could not be taken. Take empties the list, so a call to it also marks where the next stretch of
// events begins. The last test records no events and follows the optimization mask through a file
// instead.
struct Event {
  char kind;  // 'm' map, 'u' unmap, 'i' invalidate
  uint64_t address, length;
  bool operator==(const Event &other) const = default;
};

// Found by GoogleTest through the argument's namespace, so a failed comparison shows readable
// events; a length of 16384 prints as +0x4000.
void PrintTo(const Event &event, std::ostream *out) {
  *out << event.kind << " 0x" << std::hex << event.address << "+0x" << event.length;
}

std::mutex recorder_lock;
std::vector<Event> recorded;
// Nothing sets this back to false, so one bad hook call also fails the teardown of later tests in
// the same process.
bool lock_was_held;

// Another thread must be able to take the table's read lock while a hook
// runs; it would wait for ever if the hook ran under the write lock.
bool TableLockFree() {
  // The explicit async policy is needed: a deferred call would not start on another thread, and
  // wait_for would not report ready.
  auto probe = std::async(std::launch::async, [] { return runtime_memory_clamp(8ull << 30, 1); });
  return probe.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

void Record(char kind, uint64_t address, uint64_t length) {
  // Probed before the recorder lock is taken, so that lock is not held during the wait.
  bool free = TableLockFree();
  std::lock_guard<std::mutex> guard(recorder_lock);
  recorded.push_back({kind, address, length});
  if (!free) lock_was_held = true;
}

void OnMap(uint64_t address, uint64_t length) { Record('m', address, length); }
void OnUnmap(uint64_t address, uint64_t length) { Record('u', address, length); }
void OnInvalidate(uint64_t address, uint64_t length) { Record('i', address, length); }

class Hooks : public testing::Test {
 protected:
  void SetUp() override {
    runtime_memory_set_gpu_hooks(OnMap, OnUnmap, OnInvalidate);
    // Registering announces areas that are already live, and the previous test's Scratch was
    // unmapped while its hooks were still set. Both leave events that must not count for this
    // test.
    Take();
  }
  void TearDown() override {
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    EXPECT_FALSE(lock_was_held) << "a hook ran while the table was locked";
  }
  // The events recorded since the last call.
  static std::vector<Event> Take() {
    std::lock_guard<std::mutex> guard(recorder_lock);
    std::vector<Event> events;
    // The swap empties the shared list under the lock, so an event is handed out once.
    events.swap(recorded);
    return events;
  }
};

TEST_F(Hooks, MapProtectAndUnmapInOrder) {
  Scratch scratch(8 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), 2 * PAGE), 0);
  ASSERT_EQ(kernel_mprotect(scratch.at(PAGE) + 5, 1, 0x01), 0);
  ASSERT_EQ(MapFlexibleAt(scratch.at(2 * PAGE), PAGE), 0);
  // One unmap call over two areas gives one event for the whole range.
  ASSERT_EQ(release_flexible(scratch.at(0), 3 * PAGE - 100), 0);
  // Events carry whole pages: 1 byte at PAGE + 5 becomes the second page, and a length of 3 * PAGE
  // - 100 becomes 3 * PAGE.
  std::vector<Event> expected = {
      {'m', scratch.at(0), 2 * PAGE},
      {'i', scratch.at(PAGE), PAGE},
      {'m', scratch.at(2 * PAGE), PAGE},
      {'u', scratch.at(0), 3 * PAGE},
  };
  EXPECT_EQ(Take(), expected);
}

TEST_F(Hooks, ReservationsAreNotAnnounced) {
  uint64_t at = 0;
  ASSERT_EQ(reserve_range(&at, 2 * PAGE, 0, 0), 0);
  ASSERT_EQ(direct_unmap(at, 2 * PAGE), 0);
  // The unmap callback is called directly, before the table is looked at.
  std::vector<Event> expected = {{'u', at, 2 * PAGE}};
  EXPECT_EQ(Take(), expected);
}

TEST_F(Hooks, BatchEventsInEntryOrder) {
  Scratch scratch(8 * PAGE);
  DirectBlock block(2 * GIB, 2 * PAGE);
  memory_batch_entry entries[4] = {};
  // The last field picks the operation: 0 maps direct memory, 3 maps flexible memory, 2 changes
  // the protection and 1 unmaps. The protection change splits the first area in two, so unmapping
  // five pages reports pages 0, 1 and 4 separately and nothing for the gap at pages 2 and 3.
  entries[0] = {scratch.at(0), uint64_t(block.offset()), 2 * PAGE, 3, -1, {}, 0};
  entries[1] = {scratch.at(4 * PAGE), 0, PAGE, 3, -1, {}, 3};
  entries[2] = {scratch.at(0), 0, PAGE, 1, -1, {}, 2};
  entries[3] = {scratch.at(0), 0, 5 * PAGE, 0, -1, {}, 1};
  int32_t processed = 0;
  ASSERT_EQ(batch_map(entries, 4, &processed), 0);
  std::vector<Event> expected = {
      {'m', scratch.at(0), 2 * PAGE},
      {'m', scratch.at(4 * PAGE), PAGE},
      {'i', scratch.at(0), PAGE},
      // A batch unmap announces every area it removes, clipped to the range.
      {'u', scratch.at(0), PAGE},
      {'u', scratch.at(PAGE), PAGE},
      {'u', scratch.at(4 * PAGE), PAGE},
  };
  EXPECT_EQ(Take(), expected);
}

TEST_F(Hooks, DirectReleaseUnmapsTheAreasOverIt) {
  Scratch scratch(8 * PAGE);
  DirectBlock block(2 * GIB, 4 * PAGE);
  uint64_t at = scratch.at(0);
  ASSERT_EQ(direct_map(&at, 4 * PAGE, 3, MEMORY_MAP_FIXED, block.offset(), 0), 0);
  // Releases the middle two of the four pages. The event gives their guest address, scratch page
  // 1, and not the direct offset that was passed in.
  ASSERT_EQ(direct_release(block.offset() + int64_t(PAGE), 2 * PAGE), 0);
  std::vector<Event> expected = {
      {'m', scratch.at(0), 4 * PAGE},
      {'u', scratch.at(PAGE), 2 * PAGE},
  };
  EXPECT_EQ(Take(), expected);
}

TEST_F(Hooks, RegisteringAnnouncesTheLiveAreas) {
  Scratch scratch(8 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
  ASSERT_EQ(MapFlexibleAt(scratch.at(3 * PAGE), 2 * PAGE), 0);
  // Drops the events of the two maps, so that what is found below can only come from registering
  // again.
  Take();
  runtime_memory_set_gpu_hooks(OnMap, OnUnmap, OnInvalidate);
  std::vector<Event> events = Take();
  // Areas outside the scratch stretch may be live too, so the test looks for its own events
  // instead of comparing the whole list.
  auto has = [&events](const Event &event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  };
  EXPECT_TRUE(has({'m', scratch.at(0), PAGE}));
  EXPECT_TRUE(has({'m', scratch.at(3 * PAGE), 2 * PAGE}));
  // Strictly rising addresses also rule out announcing an area twice.
  for (size_t i = 1; i < events.size(); i++) EXPECT_LT(events[i - 1].address, events[i].address);
  for (const Event &event : events) EXPECT_EQ(event.kind, 'm');
}

TEST_F(Hooks, WithoutAMapHookNothingIsQueued) {
  runtime_memory_set_gpu_hooks(nullptr, OnUnmap, nullptr);
  Scratch scratch(2 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
  ASSERT_EQ(kernel_mprotect(scratch.at(0), PAGE, 1), 0);
  // The map and the protection change have no hook to go to. The unmap hook is set, but the
  // scratch stretch is unmapped only after this check.
  EXPECT_TRUE(Take().empty());
}

// More events than the queue's first 64 entries: a batch of 100 maps, an
// unmap of 100 areas, and registering with more than 64 live areas.
TEST_F(Hooks, LargeBatchesKeepEveryEventInOrder) {
  const int count = 100;
  Scratch scratch(2 * count * PAGE);
  std::vector<memory_batch_entry> entries(count);
  // Using every second page leaves a gap after each area: entry 0 is page 0, entry 1 is page 2,
  // and entry 99 is page 198. Each area therefore stays separate and has an event of its own.
  for (int i = 0; i < count; i++) entries[i] = {scratch.at(2 * i * PAGE), 0, PAGE, 3, -1, {}, 3};
  int32_t processed = 0;
  ASSERT_EQ(batch_map(entries.data(), count, &processed), 0);
  EXPECT_EQ(processed, count);
  std::vector<Event> maps;
  for (int i = 0; i < count; i++) maps.push_back({'m', scratch.at(2 * i * PAGE), PAGE});
  EXPECT_EQ(Take(), maps);

  runtime_memory_set_gpu_hooks(OnMap, OnUnmap, OnInvalidate);
  std::vector<Event> announced = Take();
  EXPECT_GE(announced.size(), size_t(count));
  std::vector<Event> ours;
  for (const Event &event : announced) {
    if (event.address >= scratch.at(0) && event.address < scratch.at(2 * count * PAGE))
      ours.push_back(event);
  }
  EXPECT_EQ(ours, maps);

  // One entry covers all 200 pages, but only the 100 mapped ones are reported, in address order.
  memory_batch_entry unmap = {scratch.at(0), 0, 2 * count * PAGE, 0, -1, {}, 1};
  ASSERT_EQ(batch_map(&unmap, 1, &processed), 0);
  std::vector<Event> unmaps;
  for (int i = 0; i < count; i++) unmaps.push_back({'u', scratch.at(2 * i * PAGE), PAGE});
  EXPECT_EQ(Take(), unmaps);
}

// A hook may call back into the memory exports and the console calls.
uint64_t nested_address;
void MapThenQuery(uint64_t address, uint64_t length) {
  Record('m', address, length);
  EXPECT_TRUE(runtime_memory_is_mapped(address, length));
  // Only the first area maps another one. Without this test the nested map would call the hook
  // again for the next page, and so on to the end of the stretch and beyond.
  if (address == nested_address) {
    uint64_t at = address + length;
    EXPECT_EQ(map_flexible(&at, PAGE, 3, MEMORY_MAP_FIXED), 0);
  }
}

TEST_F(Hooks, HooksMayCallBack) {
  Scratch scratch(4 * PAGE);
  runtime_memory_set_gpu_hooks(MapThenQuery, OnUnmap, OnInvalidate);
  nested_address = scratch.at(0);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE), 0);
  std::vector<Event> events = Take();
  // Registering may have announced other live areas first, so only the last two events are
  // compared. The outer one comes first because the hook records before it maps.
  std::vector<Event> tail(events.end() - 2, events.end());
  std::vector<Event> expected = {{'m', scratch.at(0), PAGE}, {'m', scratch.at(PAGE), PAGE}};
  EXPECT_EQ(tail, expected);
}

TEST(ToggleFile, MaskFollowsTheFile) {
  // The process id keeps test processes that run side by side from sharing the file.
  std::string path = testing::TempDir() + "memory_toggle_" + std::to_string(getpid());
  { std::ofstream(path) << "1\n"; }
  setenv("TOVI_TOGGLE_FILE", path.c_str(), 1);
  testing::internal::CaptureStdout();
  runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
  auto wait_for = [](uint64_t mask) {
    // Dividing the durations gives the number of 50 ms polls that fit in the bound, so a mask that
    // never arrives ends in false and not in a hang.
    for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(50); i++) {
      if (__atomic_load_n(&runtime_disabled_optimizations, __ATOMIC_RELAXED) == mask) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(wait_for(1));
  { std::ofstream(path) << "131073\n"; }
  EXPECT_TRUE(wait_for(131073));
  std::remove(path.c_str());
  EXPECT_TRUE(wait_for(0));  // a missing file reads as 0
  std::string out = testing::internal::GetCapturedStdout();
  // The three lines must follow one another directly, so a repeated report of an unchanged mask
  // between them would fail the test.
  EXPECT_NE(out.find("Runtime: disabled optimizations mask=1\n"
                     "Runtime: disabled optimizations mask=131073\n"
                     "Runtime: disabled optimizations mask=0\n"),
            std::string::npos)
      << out;
}

}  // namespace
