// Deferred release: with TOVI_ASYNC_FREE off an object dies where its last
// reference is dropped; with it on (the "on" test runs with TOVI_ASYNC_FREE=1,
// see CMakeLists.txt) a handed-over last reference dies on the idle-priority
// reclaim thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "shim/reclaim.h"
#include "tests/support/event_bound.h"

namespace {

struct Seen;

// Notes where and how it is destroyed.
struct Witness {
  explicit Witness(Seen *seen) : seen(seen) {}
  ~Witness();
  Seen *seen;
};

struct Seen {
  std::atomic<bool> died{false};
  std::atomic<std::thread::id> where{};
  std::atomic<int> idle{0};
  std::shared_ptr<const Witness> Make() { return std::make_shared<const Witness>(this); }
};

Witness::~Witness() {
  seen->where = std::this_thread::get_id();
  seen->idle = sched_getscheduler(0) == SCHED_IDLE || getpriority(PRIO_PROCESS, gettid()) == 19;
  seen->died = true;
}

bool WaitFor(const std::atomic<bool> &flag) {
  for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(1) && !flag; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

TEST(Reclaim, SwitchFollowsTheEnvironment) {
  const char *value = std::getenv("TOVI_ASYNC_FREE");
  EXPECT_EQ(ToviReclaim::Enabled(), value != nullptr && value[0] == '1');
}

TEST(Reclaim, LastReferenceDiesWhereTheSwitchSays) {
  Seen seen;
  ToviReclaim::Later(seen.Make());
  if (!ToviReclaim::Enabled()) {
    EXPECT_TRUE(seen.died);  // at once, on this thread
    EXPECT_EQ(seen.where.load(), std::this_thread::get_id());
    return;
  }
  ASSERT_TRUE(WaitFor(seen.died));
  EXPECT_NE(seen.where.load(), std::this_thread::get_id());
  EXPECT_EQ(seen.idle, 1);  // idle class, or niceness 19
}

TEST(Reclaim, SharedObjectIsNotQueued) {
  Seen seen;
  auto owner = seen.Make();
  ToviReclaim::Later(owner);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(seen.died);
  std::thread other([&] { owner.reset(); });
  const auto other_id = other.get_id();
  other.join();
  EXPECT_TRUE(seen.died);  // with its last owner, on that owner's thread
  EXPECT_EQ(seen.where.load(), other_id);
  ToviReclaim::Later(nullptr);
}

}  // namespace
