// The particle arena's read prefetch through the real runner: the
// synthetic image of gnm_arena.c carries the bytes the late-read patch
// checks and an arena record where the game keeps it, so that with
// ORVANE_PARTICLE_LATE_READ and ORVANE_PARTICLE_ARENA_DISCARD the game's
// frame-start code calls the arena-discard hook, and each frame's submit
// posts the arena read prefetch. The guest's bytes (its checks and the
// checksum of every word read) must be those of the run with every switch
// off, and the prefetch's statistics line must show jobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "guest/gnm_guest_run.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace gnm_arena_test {
namespace {

using gnm_guest_test::CanRun;
using gnm_guest_test::RunGuest;

// The offloaded read road the arena prefetch needs, the fast readback lane
// (on lavapipe's one queue behind the readback seam) and the patch with its
// arena-discard hook.
const std::vector<std::string> kPrefetchRoute = {
    "ORVANE_PARTICLE_LATE_READ=1",  "ORVANE_PARTICLE_ARENA_DISCARD=1",
    "ORVANE_READBACK_OFFLOAD=1",    "ORVANE_WRITE_FAULT_WIDEN=2",
    "ORVANE_WRITE_FAULT_OFFLOAD=1", "ORVANE_FAULT_WRITE_SKIP_SETTLE=1",
    "ORVANE_READBACK_FAST_LANE=1",  "ORVANE_READBACK_QUEUE=1",
    "ORVANE_READBACK_SEAM=1",       "ORVANE_READBACK_PREBATCH=1",
    "ORVANE_ARENA_READ_PREFETCH=1", "TOVI_GPU_LOG=info"};

// The same with retries armed at batch submits (asynchronous submission).
std::vector<std::string> RetryRoute() {
  std::vector<std::string> env = kPrefetchRoute;
  env.insert(env.end(), {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1",
                         "ORVANE_ARENA_PREFETCH_RETRY=1"});
  return env;
}

testing_support::ProcessResult RunArena(const std::string &guest_case, std::vector<std::string> env,
                                        unsigned frames) {
  env.insert(env.begin(), {"TOVI_READBACKS=2", "TOVI_GUEST_FRAMES=" + std::to_string(frames)});
  return RunGuest("gnm_arena", guest_case, {}, TOVI_DEMO_APP0, env);
}

void ExpectClean(const testing_support::ProcessResult &run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
}

// The guest's own lines from the first check on: what it read and checked.
std::string GuestLines(const std::string &out) {
  const size_t first = out.find("ok map memory\n");
  return first == std::string::npos ? out : out.substr(first);
}

struct PrefetchLine {
  bool found = false;
  unsigned long long calls = 0, jobs = 0, fast_lane = 0, covered = 0;
  unsigned long long published = 0, vetoed = 0, settled = 0;
};

PrefetchLine ReadPrefetchLine(const std::string &err) {
  static const std::regex line(
      "ArenaReadPrefetch: (\\d+) calls \\| guest read faults in the current half \\d+ \\| (\\d+) "
      "jobs \\((\\d+) on the fast lane\\), \\d+ KB, covering (\\d+) learned pages \\|[^|]*\\| "
      "published (\\d+) vetoed (\\d+) settled before the waiter (\\d+)");
  std::smatch m;
  PrefetchLine result;
  if (!std::regex_search(err, m, line)) return result;
  result.found = true;
  const auto n = [&](int i) { return std::strtoull(m[i].str().c_str(), nullptr, 10); };
  result.calls = n(1);
  result.jobs = n(2);
  result.fast_lane = n(3);
  result.covered = n(4);
  result.published = n(5);
  result.vetoed = n(6);
  result.settled = n(7);
  return result;
}

// 1,030 frames with the patch, the hook and the prefetch (and again with
// retries) read the GPU's words in every frame, exactly as the run with
// every switch off; the hook ran (the patch's lines, the first discard's
// line) and at the prefetch's 1,024th call its line shows jobs recorded on
// the fast lane, each published, vetoed or settled by a guest fault that
// came first, up to the few still in flight.
TEST(GnmArena, TheArenaPrefetchRunsAndLeavesTheGuestsBytes) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const auto off = RunArena("", {}, 1030);
  ExpectClean(off);
  EXPECT_NE(off.out.find("frames: 0x0000000000000406\n"), std::string::npos) << off.out;
  EXPECT_EQ(off.err.find("ArenaDiscard:"), std::string::npos) << off.err;

  const std::vector<std::vector<std::string>> routes = {kPrefetchRoute, RetryRoute()};
  for (const std::vector<std::string> &route : routes) {
    SCOPED_TRACE(route.back());
    const auto on = RunArena("", route, 1030);
    ExpectClean(on);
    EXPECT_EQ(GuestLines(on.out), GuestLines(off.out));
    for (const char *text : {"ORVANE_PARTICLE_LATE_READ: applied V1",
                             "ORVANE_PARTICLE_ARENA_DISCARD: frame-start hook",
                             "ReadbackQueue: the graphics queue stands in (ORVANE_READBACK_SEAM)",
                             "ReadbackFastLane: completed-producer copies on a second queue",
                             "ArenaReadPrefetch: on", "ArenaDiscard: arena 0x"}) {
      EXPECT_NE(on.err.find(text), std::string::npos) << text << "\n" << on.err;
    }
    const PrefetchLine line = ReadPrefetchLine(on.err);
    ASSERT_TRUE(line.found) << on.err;
    EXPECT_EQ(line.calls, 1024u);
    EXPECT_GT(line.jobs, 0u);
    EXPECT_EQ(line.fast_lane, line.jobs);
    EXPECT_GE(line.covered, line.jobs);
    // At most 3 jobs of a call are still in flight when the line is written.
    EXPECT_LE(line.published + line.vetoed + line.settled, line.jobs);
    EXPECT_GE(line.published + line.vetoed + line.settled + 3, line.jobs);
  }
}

// With the validation layer and its synchronisation checks, a shorter run
// of the prefetch route says nothing.
TEST(GnmArena, TheArenaPrefetchLeavesTheValidationLayerSilent) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  std::vector<std::string> env = kPrefetchRoute;
  env.insert(env.end(), {"TOVI_VK_VALIDATION=1", "TOVI_VK_VALIDATION_SYNC=1"});
  const auto run = RunArena("", env, 40);
  ExpectClean(run);
  EXPECT_NE(run.err.find("ArenaDiscard: arena 0x"), std::string::npos) << run.err;
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
}

// Hostile arena records: a base where nothing is mapped, a base past the
// arena's range, a half index of 7, and a second half the game unmapped
// (its frames write and read the last pages of the first half, beside the
// unmapped neighbour). Each run with the prefetch and its retries reads the
// GPU's words and ends as the run with every switch off.
TEST(GnmArena, HostileArenaRecordsEndAsWithThePrefetchOff) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  for (const char *guest_case : {"base-unmapped", "base-high", "index-bad", "half-unmapped"}) {
    SCOPED_TRACE(guest_case);
    const auto off = RunArena(guest_case, {}, 24);
    ExpectClean(off);
    const auto on = RunArena(guest_case, RetryRoute(), 24);
    ExpectClean(on);
    EXPECT_EQ(GuestLines(on.out), GuestLines(off.out));
    // A record out of range is refused before any discard; an unmapped
    // base or half is discarded (nothing of it is GPU data).
    const bool refused =
        std::string(guest_case) == "base-high" || std::string(guest_case) == "index-bad";
    EXPECT_EQ(on.err.find("ArenaDiscard: arena 0x") == std::string::npos, refused) << on.err;
  }
}

}  // namespace
}  // namespace gnm_arena_test
