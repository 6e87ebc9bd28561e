// Compute dispatches through the real runner: a guest program dispatches
// GCN programs directly, indirectly and on a compute queue, draws vertices
// a dispatch wrote and runs the list-driven copy program the host replaces;
// the CPU reads every result after the end-of-pipe label. Hostile dispatches
// (arguments or lists in memory the game does not have, unaligned arguments,
// group counts the device cannot take) are dropped with an Error line, and
// the guest goes on, with no message of the validation layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "guest/gnm_guest_run.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace gnm_compute_test {
namespace {

using gnm_guest_test::AscLaneEarly;
using gnm_guest_test::CanRun;
using gnm_guest_test::kAscLaneWar;
using gnm_guest_test::kEveryDiagnostic;
using gnm_guest_test::RunGuest;

// The lean read binding (ORVANE_LEAN_BIND `lean`) and the native coherent
// sweep (ORVANE_NATIVE_COHERENT `coherent`) with what each needs; "0" leaves
// one off.
std::vector<std::string> LeanCoherentRoute(const char *lean, const char *coherent) {
  std::vector<std::string> env = {"ORVANE_BACK_CLEAN=1", "TOVI_GPU_LOG=info"};
  if (std::string(lean) != "0") {
    env.insert(env.end(), {"ORVANE_LEAN=1", "ORVANE_READ_BIND_MEMO=1", "ORVANE_READ_SYNC_FAST=1",
                           std::string("ORVANE_LEAN_BIND=") + lean});
  }
  if (std::string(coherent) != "0") {
    env.insert(env.end(), {"ORVANE_CP_SPLIT=1", std::string("ORVANE_NATIVE_COHERENT=") + coherent});
  }
  // Last, for the trace: the route's name.
  env.push_back(std::string("TOVI_TEST_ROUTE=lean") + lean + "-coherent" + coherent);
  return env;
}

// The verify modes found no answer the full path contradicts; a route with
// the lean binding took it.
void ExpectNoLeanCoherentMismatch(const testing_support::ProcessResult &run,
                                  const std::vector<std::string> &route) {
  for (const std::string &entry : route) {
    if (entry.rfind("ORVANE_LEAN_BIND=", 0) == 0) {
      const std::string line = "LeanBind: mode=" + entry.substr(17) + " lean read path on";
      EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
    }
  }
  for (const char *text : {"LeanBind verify: lean read", "NativeCoherent verify: BAD",
                           "NativeCoherent verify: CP-written", "NativeCoherent: needs"}) {
    EXPECT_EQ(run.err.find(text), std::string::npos) << text << run.err;
  }
}

std::vector<std::string> EveryDiagnosticOnTheBack() {
  std::vector<std::string> env = kEveryDiagnostic;
  env.push_back("ORVANE_CP_SPLIT=2");
  return env;
}

// The lane's end-of-run line: what it recorded and the waits it raised.
struct LaneSummary {
  bool found = false;
  uint64_t dispatches = 0, planned_main = 0, segments = 0, waits_submitted = 0, waits_open = 0;
  uint64_t probe_waits = 0, probe_open = 0, label_waits = 0;
};
LaneSummary ReadLaneSummary(const std::string &err) {
  static const std::regex line{
      "AscLane: ([0-9]+) dispatches recorded on the lane, ([0-9]+) planned ran on the main "
      "stream, ([0-9]+) segments submitted, waits raised ([0-9]+) on submitted batches and "
      "([0-9]+) on the open batch \\| lane writes: ([0-9]+) waited by the probes \\(([0-9]+) at "
      "the open batch\\), ([0-9]+) by the graphics label"};
  std::smatch m;
  LaneSummary summary;
  if (!std::regex_search(err, m, line)) return summary;
  summary.found = true;
  uint64_t *fields[] = {&summary.dispatches,      &summary.planned_main, &summary.segments,
                        &summary.waits_submitted, &summary.waits_open,   &summary.probe_waits,
                        &summary.probe_open,      &summary.label_waits};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = std::stoull(m[i + 1].str());
  return summary;
}

void ExpectClean(const testing_support::ProcessResult &run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("ok plain dispatch afterwards\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("STOP:"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
}

// The CPU reads what shaders wrote where the pages are read-protected while
// the GPU holds their newest bytes (TOVI_READBACKS=2), with no message of
// the validation layer and its synchronisation checks. The same stream with
// the readback early cut in each of its modes leaves the same guest bytes
// (the guest checks them against its own reference), and so do reads
// through the offloaded road (ORVANE_READBACK_OFFLOAD=1, with the guest's
// own copies and submissions allowed, with the readback lanes and their
// prebatch lists, with the fast lane behind the readback seam (also beside
// the async-compute stream), and with asynchronous recording, where copies on the
// graphics queue's lane go through ordered commands), reads through the
// back-clean tracker (verified: no mismatch), bindings from the host mirror,
// upload-ahead, with each read prefetcher on, and with the preparation's
// stale-read service and statistics on.
TEST(GnmCompute, DispatchesWriteWhatTheCpuThenReads) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  // The early cut's modes, then the command processor split into a front
  // and a back (synchronous, and running ahead), the offloaded read road, then
  // the async-compute stream with the dispatches' stream choice (behind the
  // one-queue seam), and the async-compute lane with its write-after-read
  // waits and census on.
  const std::vector<std::vector<std::string>> routes = {
      {"ORVANE_READBACK_EARLY_CUT=0"},
      {"ORVANE_READBACK_EARLY_CUT=1"},
      {"ORVANE_READBACK_EARLY_CUT=2"},
      {"TOVI_GPU_LOG=info", "ORVANE_CP_SPLIT=1"},
      {"TOVI_GPU_LOG=info", "ORVANE_CP_SPLIT=2"},
      {"TOVI_GPU_LOG=info", "ORVANE_CP_SPLIT_VERIFY=1", "ORVANE_CP_SPLIT=2"},
      {"ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_FAULT_GUEST_COPY=1", "ORVANE_FAULT_GUEST_SUBMIT=1", "ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_READBACK_FAST_LANE=1", "ORVANE_READBACK_PREBATCH=1", "ORVANE_READBACK_OFFLOAD=1"},
      // The fast lane itself, behind the readback seam (the graphics queue
      // stands in for the readback queue): copies of finished data and,
      // with ORVANE_FAST_LANE_PRODUCER, copies waiting for their producer;
      // then beside the async-compute stream (behind its seam too), whose
      // running writer sends copies to the stream.
      {"ORVANE_READBACK_QUEUE=1", "ORVANE_READBACK_SEAM=1", "ORVANE_READBACK_FAST_LANE=1",
       "ORVANE_READBACK_PREBATCH=1", "ORVANE_FAST_LANE_PRODUCER=1", "ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
       "ORVANE_ASC_STREAM=1", "ORVANE_READBACK_QUEUE=1", "ORVANE_READBACK_SEAM=1",
       "ORVANE_READBACK_FAST_LANE=1", "ORVANE_READBACK_PREBATCH=1", "ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_READBACK_PREBATCH=2",
       "ORVANE_READBACK_OFFLOAD=1"},
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
       "TOVI_GPU_LOG=info", "ORVANE_ASC_STREAM=1"},
      // The stream choice that flushes the main stream for a conflict, and
      // it again on the split command processor's back with the
      // async-compute census, the split-hazard statistics and the native
      // timing on. (ORVANE_NO_PARTICLES drops every compute-queue dispatch,
      // so it cannot ride along here.)
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
       "ORVANE_ASC_STREAM=2"},
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
       "ORVANE_ASC_V2_CENSUS=2", "ORVANE_SPLIT_HAZARD_STATS=1", "ORVANE_NATIVE_TIMING=1",
       "ORVANE_ASC_STREAM=2", "TOVI_GPU_LOG=info", "ORVANE_CP_SPLIT=2"},
      // The lean read binding and the native coherent sweep (behind the
      // split command processor, whose epoch records are its coherence
      // points), each trusted and in its verify mode.
      LeanCoherentRoute("1", "0"),
      LeanCoherentRoute("2", "0"),
      LeanCoherentRoute("0", "1"),
      LeanCoherentRoute("0", "2"),
      LeanCoherentRoute("2", "2"),
      kAscLaneWar,
      AscLaneEarly(),
      AscLaneEarly(true),
      gnm_guest_test::AscLaneUploads(),
      gnm_guest_test::AscLaneBindUploads(),
      {"ORVANE_BACK_CLEAN=2"},
      {"ORVANE_BACK_CLEAN=1", "TOVI_GPU_LOG=info", "ORVANE_HOST_MIRROR=1"},
      {"ORVANE_UPLOAD_AHEAD=64", "ORVANE_UPLOAD_AHEAD_STATS=1"},
      // The read prefetchers on the offloaded road: hot pages (batch and
      // fast lane), the arena read prefetch with retries, the lane prefetch.
      {"ORVANE_READBACK_OFFLOAD=1", "ORVANE_WRITE_FAULT_WIDEN=2", "ORVANE_WRITE_FAULT_OFFLOAD=1",
       "ORVANE_FAULT_WRITE_SKIP_SETTLE=1", "ORVANE_HOT_PREFETCH_AT_WRITE=1",
       "ORVANE_HOT_PAGE_PREFETCH=1"},
      {"ORVANE_READBACK_OFFLOAD=1", "ORVANE_WRITE_FAULT_WIDEN=2", "ORVANE_WRITE_FAULT_OFFLOAD=1",
       "ORVANE_FAULT_WRITE_SKIP_SETTLE=1", "ORVANE_HOT_PREFETCH_AT_WRITE=1",
       "ORVANE_READBACK_FAST_LANE=1", "ORVANE_HOT_PAGE_PREFETCH=1"},
      {"ORVANE_READBACK_OFFLOAD=1", "ORVANE_WRITE_FAULT_WIDEN=2", "ORVANE_WRITE_FAULT_OFFLOAD=1",
       "ORVANE_FAULT_WRITE_SKIP_SETTLE=1", "ORVANE_ARENA_PREFETCH_RETRY=1",
       "ORVANE_ARENA_READ_PREFETCH=1"},
      {"ORVANE_READBACK_FAST_LANE=1", "ORVANE_LANE_PREFETCH=1"},
      // The preparation's stale-read service beside the hot-page prefetch,
      // its read-burst statistics, and the control-job census with the
      // async-compute stream.
      {"ORVANE_READBACK_OFFLOAD=1", "ORVANE_WRITE_FAULT_WIDEN=2", "ORVANE_WRITE_FAULT_OFFLOAD=1",
       "ORVANE_FAULT_WRITE_SKIP_SETTLE=1", "ORVANE_HOT_PREFETCH_AT_WRITE=1",
       "ORVANE_HOT_PAGE_PREFETCH=1", "ORVANE_EXPOSURE_STALE_READ=1", "ORVANE_READ_BURST_STATS=1"},
      {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
       "ORVANE_ASC_V2_CENSUS=1", "ORVANE_READBACK_OFFLOAD=1", "TOVI_GPU_LOG=info",
       "ORVANE_ASC_STREAM=1"},
      // The fault and image diagnostics on both read roads: the same words.
      {"ORVANE_READBACK_LATENCY=1", "ORVANE_BATCH_MIX_SS=1", "ORVANE_GAME_MAIN_CENSUS=1",
       "ORVANE_READ_PRODUCER_STATS=1", "ORVANE_READ_FAULT_RIP=1", "ORVANE_IMAGE_CHURN_LOG=1",
       "ORVANE_DUMP_IMAGES=0x7f00000000,0x10000000000", "ORVANE_DUMP_IMAGES_AT_S=0",
       "TOVI_GPU_LOG=info"},
      {"ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_LATENCY=1", "ORVANE_BATCH_MIX_SS=1",
       "ORVANE_GAME_MAIN_CENSUS=1", "ORVANE_READ_PRODUCER_STATS=1", "ORVANE_READ_FAULT_RIP=1",
       "ORVANE_IMAGE_CHURN_LOG=1", "TOVI_GPU_LOG=info"},
      // The draw path's diagnostics (the dispatch cost census among them),
      // in one piece and on the split command processor's back.
      {"ORVANE_DRAW_SAMPLE=1", "ORVANE_DRAW_COST=1", "ORVANE_PB_CENSUS=3", "ORVANE_NATIVE_CENSUS=1",
       "ORVANE_DRAW_TAG=1", "ORVANE_NATIVE_TIMING=1", "ORVANE_MERGE_PROBE=1",
       "ORVANE_NEO_REG_DIAG=1"},
      {"ORVANE_DRAW_SAMPLE=1", "ORVANE_DRAW_COST=1", "ORVANE_PB_CENSUS=3", "ORVANE_NATIVE_CENSUS=1",
       "ORVANE_DRAW_TAG=1", "ORVANE_NATIVE_TIMING=1", "ORVANE_MERGE_PROBE=1",
       "ORVANE_NEO_REG_DIAG=1", "TOVI_GPU_LOG=info", "ORVANE_CP_SPLIT=2"},
      // The obtaining path's censuses (read memo, buffer samples, buffer
      // traffic) over the read-bind memo and the back-clean tracker, in one
      // piece and on the split command processor's back.
      {"ORVANE_RMEMO_CENSUS=1", "ORVANE_BUFFER_SAMPLE=1", "ORVANE_BUFFER_TRAFFIC=1",
       "ORVANE_READ_BIND_MEMO=1", "ORVANE_BACK_CLEAN=1", "TOVI_GPU_LOG=info",
       "TOVI_TEST_ROUTE=read-censuses"},
      {"ORVANE_RMEMO_CENSUS=1", "ORVANE_BUFFER_SAMPLE=1", "ORVANE_BUFFER_TRAFFIC=1",
       "ORVANE_READ_BIND_MEMO=1", "ORVANE_BACK_CLEAN=1", "TOVI_GPU_LOG=info", "ORVANE_CP_SPLIT=2"},
      // Every diagnostic at once, on the split command processor's back.
      EveryDiagnosticOnTheBack()};
  for (const std::vector<std::string> &route : routes) {
    SCOPED_TRACE(route.back());
    std::vector<std::string> env = {"TOVI_READBACKS=2", "TOVI_READBACK_LINEAR=1",
                                    "TOVI_VK_VALIDATION=1", "TOVI_VK_VALIDATION_SYNC=1"};
    env.insert(env.end(), route.begin(), route.end());
    const auto run = RunGuest("gnm_compute", "", {}, TOVI_DEMO_APP0, env);
    ExpectClean(run);
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    if (route.back() == "ORVANE_ASC_STREAM=1") {
      // The compute queue's dispatch (plain buffers only) took the async
      // stream, and its words are the ones checked below.
      EXPECT_NE(run.err.find("AscStream: first dispatch on the async-compute stream"),
                std::string::npos)
          << run.err;
    }
    if (route.back().starts_with("ORVANE_CP_SPLIT=")) {
      // The back ran the records with what the front found.
      EXPECT_NE(run.err.find("SplitDraw: draw records run on the back with the front's pipelines"),
                std::string::npos)
          << run.err;
      EXPECT_NE(
          run.err.find("SplitDraw: dispatch records run on the back with the front's pipelines"),
          std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find("re-lookup on the back differs"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("BackClean mismatch"), std::string::npos) << run.err;
    // The diagnostics saw the reads: a read-fault line on the synchronous
    // road, a latency line on the offloaded one.
    if (route.front() == "ORVANE_READBACK_LATENCY=1") {
      EXPECT_NE(run.err.find("ReadProducerFault: k=0 addr="), std::string::npos) << run.err;
    } else if (route.size() > 1 && route[1] == "ORVANE_READBACK_LATENCY=1") {
      EXPECT_NE(run.err.find("ReadbackLatency: jobs="), std::string::npos) << run.err;
    }
    if (route.front() == "ORVANE_RMEMO_CENSUS=1") {
      // The read bindings went through the census.
      EXPECT_NE(run.err.find("RmemoCensus: on (back_clean=1, pb_census=0; needs 1 / 0)"),
                std::string::npos)
          << run.err;
    }
    if (route.back() == "ORVANE_ASC_EARLY=1") {
      // The back's early service ran the compute queue's dispatch on the
      // lane; the lane's batch waited for main-stream work, and its uploads
      // asked the probes what main-stream reads they must wait for.
      const LaneSummary lane = ReadLaneSummary(run.err);
      ASSERT_TRUE(lane.found) << run.err;
      EXPECT_GT(lane.dispatches, 0u) << run.err;
      EXPECT_GT(lane.waits_submitted + lane.waits_open, 0u) << run.err;
      EXPECT_GT(lane.probe_waits, 0u) << run.err;
      EXPECT_NE(run.err.find("AscStream: first dispatch on the async-compute stream"),
                std::string::npos)
          << run.err;
      // With the lane upload thread, the lane's uploads went through it and
      // no page it read was written unnoticed.
      // With bind-time lane uploads, main-stream reads of bytes the CPU
      // wrote over the lane's probes had their uploads on the lane.
      if (std::ranges::find(route, "ORVANE_LANE_BIND_UPLOADS=1") != route.end()) {
        const size_t at = run.err.find("q31: ");
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_GT(std::strtoull(run.err.c_str() + at + 5, nullptr, 10), 0u)
            << run.err.substr(at, 80);
      }
      if (std::ranges::find(route, "ORVANE_LANE_DEFER_UPLOAD=3") != route.end()) {
        EXPECT_NE(run.err.find("q36 LaneUpload (last window): jobs "), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("q36 LaneUpload (last window): jobs 0 "), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("LOST CPU WRITE"), std::string::npos) << run.err;
      }
    }
    if (route.back() == "ORVANE_HOST_MIRROR=1") {
      // Bindings took the mirror: a chunk of the runner's backing alias.
      EXPECT_NE(run.err.find("HostMirror: imported backing chunk "), std::string::npos) << run.err;
    }
    for (const char *line :
         {"ok direct dispatch of 16 groups\n", "ok direct dispatch of 3 groups\n",
          "ok indirect dispatch of 9 groups\n", "ok indirect dispatch with rewritten arguments\n",
          "ok compute queue dispatch of 7 groups\n", "ok the dispatch wrote the vertices\n",
          "ok the draw took the dispatch's vertices\n", "ok copy program of 5 entries\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err;
    }
    ExpectNoLeanCoherentMismatch(run, route);
  }
}

// The CPU's reads of what the dispatches wrote go through fault jobs that
// ride the flushed batch: with the latency measurement and the batch-mix
// classes on, such a job is sampled (its class by the faulting
// instruction's address, logged for the first addresses outside the
// game's known ones), and the guest reads the same words.
TEST(GnmCompute, FaultJobsOnTheFlushedBatchTakeBatchMixSamples) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const auto run =
      RunGuest("gnm_compute", "", {}, TOVI_DEMO_APP0,
               {"TOVI_READBACKS=2", "TOVI_READBACK_LINEAR=1", "ORVANE_READBACK_OFFLOAD=1",
                "ORVANE_READBACK_LATENCY=1", "ORVANE_BATCH_MIX_SS=1", "TOVI_GPU_LOG=info"});
  ExpectClean(run);
  EXPECT_NE(run.err.find("ReadbackLatency: jobs="), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("BatchMixOtherRip: write="), std::string::npos) << run.err;
}

// The number after "<field>=" on the first line holding `line` (-1 when
// there is none).
double LineField(const std::string &text, const std::string &line, const std::string &field) {
  const size_t at = text.find(line);
  if (at == std::string::npos) return -1;
  const std::string whole = text.substr(at, text.find('\n', at) - at);
  const size_t value = whole.find(" " + field + "=");
  if (value == std::string::npos) return -1;
  return std::stod(whole.substr(value + field.size() + 2));
}

// A guest's "<label>..." line ("" when it printed none).
std::string GuestLine(const std::string &out, const std::string &label) {
  const size_t at = out.find(label);
  return at == std::string::npos ? std::string{} : out.substr(at, out.find('\n', at) - at);
}

// GPU batch timing (ORVANE_GPU_BATCH_TIMING=1) over dispatches, a draw and
// the CPU's reads through fault jobs that ride the flushed batch, on the
// asynchronous submission, also with the async-compute stream behind the
// one-queue seam: the guest words and the drawn target are the default
// route's, and the lines of the run's window (printed when the library
// shuts down) count what the run did: the rendering pass begun, the
// pipelines' buffer barriers, the image transitions and the pass end at
// their break sites, the fault jobs with their own batches' dispatches and,
// with the stream, the batch that waited for it.
TEST(GnmCompute, BatchTimingCountsBreaksAndFaultJobsAndLeavesTheWordsAndPixels) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> common = {"TOVI_READBACKS=2",          "TOVI_READBACK_LINEAR=1",
                                           "TOVI_VK_VALIDATION=1",      "ORVANE_ASYNC_RECORDING=1",
                                           "ORVANE_ASYNC_SUBMIT=1",     "ORVANE_READBACK_OFFLOAD=1",
                                           "ORVANE_READBACK_LATENCY=1", "TOVI_GPU_LOG=info"};
  struct Route {
    const char *name;
    std::vector<std::string> env;
    bool timed, stream;
  };
  const Route routes[] = {
      {"default", {}, false, false},
      {"timed", {"ORVANE_GPU_BATCH_TIMING=1"}, true, false},
      {"timed with the stream",
       {"ORVANE_ASC_SEAM=1", "ORVANE_ASC_STREAM=1", "ORVANE_GPU_BATCH_TIMING=1"},
       true,
       true},
  };
  std::string words, target;
  for (const Route &route : routes) {
    SCOPED_TRACE(route.name);
    std::vector<std::string> env = common;
    env.insert(env.end(), route.env.begin(), route.env.end());
    const auto run = RunGuest("gnm_compute", "", {}, TOVI_DEMO_APP0, env);
    ExpectClean(run);
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    const std::string run_words = GuestLine(run.out, "guest words checksum: ");
    const std::string run_target = GuestLine(run.out, "target checksum: ");
    ASSERT_NE(run_words, "") << run.out;
    ASSERT_NE(run_target, "") << run.out;
    if (!route.timed) {
      words = run_words;
      target = run_target;
      EXPECT_EQ(run.err.find("GpuBatchTiming: batches="), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("BatchMix["), std::string::npos) << run.err;
      continue;
    }
    EXPECT_EQ(run_words, words);
    EXPECT_EQ(run_target, target);
    const std::string timing = "GpuBatchTiming: batches=";
    EXPECT_GT(LineField(run.err, timing, "busy_pct"), 0.0) << run.err;
    for (const char *field : {"render_begins", "buf_barrier_calls", "buf_barriers",
                              "img_barrier_calls", "img_barriers"}) {
      EXPECT_GT(LineField(run.err, timing, field), 0.0) << field << "\n" << run.err;
    }
    // The break sites: a pass end and image barriers, each at a caller of
    // the renderer (never at the scheduler's own lines).
    const std::string sites = GuestLine(run.err, "GpuBreakSites:");
    ASSERT_NE(sites, "") << run.err;
    EXPECT_TRUE(std::regex_search(sites, std::regex{" \\| [a-z_]+\\.cpp:[0-9]+ ends=[1-9]"}))
        << sites;
    EXPECT_TRUE(
        std::regex_search(sites, std::regex{"(same|relayout)\\[w2r/w2w/r2w/r2r\\]=[0-9/]*[1-9]"}))
        << sites;
    EXPECT_EQ(sites.find("vk_scheduler"), std::string::npos) << sites;
    // The fault jobs rode the flushed batches, which the timer timed with
    // their dispatches.
    const std::string mix = "BatchMix[other]: jobs=";
    ASSERT_NE(run.err.find(mix), std::string::npos) << run.err;
    EXPECT_GT(LineField(run.err, mix, "own_batch_jobs"), 0.0) << run.err;
    EXPECT_GT(LineField(run.err, mix, "own_us"), 0.0) << run.err;
    EXPECT_GT(LineField(run.err, mix, "own_disp"), 0.0) << run.err;
    const std::string waited = "GpuBatchI1: batches=";
    if (route.stream) {
      EXPECT_GT(LineField(run.err, waited, "with_asc_wait"), 0.0) << run.err;
    } else {
      EXPECT_EQ(run.err.find(waited), std::string::npos) << run.err;
    }
  }
}

// In the default readback mode the GPU itself takes what a dispatch wrote:
// a draw of the same command buffer draws the vertices a dispatch wrote.
TEST(GnmCompute, DrawTakesVerticesADispatchWroteInTheDefaultReadbackMode) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const auto run = RunGuest("gnm_compute", "draw", {}, TOVI_DEMO_APP0, {"TOVI_READBACK_LINEAR=1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("ok the draw took the dispatch's vertices\n"), std::string::npos)
      << run.out << run.err;
}

// The command processor's measuring switches leave the words and labels of
// 2,100 dispatch-and-release spans on a compute queue as they are without
// them, in one piece and through the split channel (synchronous, running
// ahead, and posting fences): the async-compute span statistics (one
// "AscSpan" line after 2,048 spans, the spans' bindings folded in), the
// cross-queue census (each release counted once, on the back) and the
// register scan (no DCB whose end differs from its walk); also with the
// async-compute stream and the recording worker.
TEST(GnmCompute, MeasuringSwitchesLeaveTheSpansWordsAlone) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> posting = {
      "ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_POST_ASC=1", "ORVANE_CP_SPLIT_POST_ASC_MASK=0xC",
      "ORVANE_CP_SPLIT_POST_FENCE=1", "ORVANE_CP_SPLIT_TASK_GUARD=3"};
  const std::vector<std::vector<std::string>> routes = {
      {},
      {"ORVANE_ASC_SPAN_STATS=1"},
      {"ORVANE_ASC_SPAN_STATS=1", "ORVANE_CP_SPLIT=1"},
      {"ORVANE_ASC_SPAN_STATS=1", "ORVANE_XQ_CENSUS=1", "ORVANE_REG_SCAN=1", "ORVANE_CP_SPLIT=2"},
      {"ORVANE_REG_SCAN=1"},
      {"ORVANE_ASC_SPAN_STATS=1", "ORVANE_XQ_CENSUS=1", "ORVANE_REG_SCAN=1", posting[0], posting[1],
       posting[2], posting[3], posting[4]},
      // The async-compute stream with the recording worker, in one piece and
      // through the split channel: each release submits its segment.
      {"ORVANE_ASC_SPAN_STATS=1", "ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1",
       "ORVANE_ASC_SEAM=1", "ORVANE_ASC_STREAM=1"},
      {"ORVANE_ASC_SPAN_STATS=1", "ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1",
       "ORVANE_ASC_SEAM=1", "ORVANE_ASC_STREAM=1", "ORVANE_CP_SPLIT=2"}};
  std::string reference;
  for (const std::vector<std::string> &route : routes) {
    const std::string name = route.empty() ? "plain" : route.front() + " ... " + route.back();
    SCOPED_TRACE(name);
    std::vector<std::string> env = {"TOVI_READBACKS=2", "TOVI_GPU_LOG=info",
                                    "TOVI_VK_VALIDATION=1"};
    env.insert(env.end(), route.begin(), route.end());
    const auto run = RunGuest("gnm_compute", "queue-spans", {}, TOVI_DEMO_APP0, env);
    ExpectClean(run);
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    EXPECT_NE(run.out.find("ok 2100 compute spans end\n"), std::string::npos) << run.out;
    // The words the spans left.
    const size_t sum = run.out.find("  output sum ");
    ASSERT_NE(sum, std::string::npos) << run.out;
    const std::string words = run.out.substr(sum, run.out.find("ok unmap", sum) - sum);
    if (reference.empty()) {
      reference = words;
    }
    EXPECT_EQ(words, reference);
    const bool spans = std::ranges::find(route, "ORVANE_ASC_SPAN_STATS=1") != route.end();
    EXPECT_EQ(run.err.find("AscSpan: spans=2048 ") != std::string::npos, spans) << run.err;
    // Every span's dispatch binds its buffers on the thread that executes
    // it, into the queue's own span: no span is empty.
    EXPECT_EQ(run.err.find("AscSpan: spans=2048 empty=0 ") != std::string::npos, spans) << run.err;
    EXPECT_EQ(run.err.find("RegScan verify:"), std::string::npos) << run.err;
  }
}

// A compute queue's indirect dispatch of group counts a dispatch of the
// same queue wrote (2^32-1, 1, 1): on the default route, and with the
// async-compute stream (the stream choice keeps the dispatch on the main
// stream, where the clamp pass runs) and its lane, the counts are clamped
// on the GPU and every word of the add program is written.
TEST(GnmCompute, ShaderWrittenGroupCountsOnAComputeQueueAreClampedOnEveryStream) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  struct Route {
    std::vector<std::string> env;
    const char *taken;  // a line the route logs ("" for none)
  };
  const std::vector<std::string> async = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1",
                                          "ORVANE_ASC_SEAM=1"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> env = async;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  const std::vector<Route> routes = {
      {{}, ""},
      {{"ORVANE_CP_SPLIT=1"}, ""},
      {with({"ORVANE_ASC_STREAM=1"}), "AscStream: enabled"},
      // Flushing the main stream instead of demoting.
      {with({"ORVANE_ASC_STREAM=2"}), "AscStream: enabled"},
      {with({"ORVANE_ASC_STREAM=1", "ORVANE_CP_SPLIT=2"}), "AscStream: enabled"},
      {with({"ORVANE_ASC_LANE=1", "ORVANE_LANE_RECORDER=1", "ORVANE_PAR_REC=3"}),
       "AscLane: on (early ASC records inline on the back"},
  };
  for (const Route &route : routes) {
    std::string name = "default";
    for (const std::string &variable : route.env) name += " " + variable;
    SCOPED_TRACE(name);
    std::vector<std::string> env = {"TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1",
                                    "TOVI_GPU_LOG=info"};
    env.insert(env.end(), route.env.begin(), route.env.end());
    const auto run =
        RunGuest("gnm_compute", "queue-shader-written-groups", {}, TOVI_DEMO_APP0, env);
    ExpectClean(run);
    EXPECT_NE(run.err.find(route.taken), std::string::npos) << run.err;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    EXPECT_NE(run.out.find("ok compute queue dispatch of shader-written counts ends\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Runtime: GPU indirect counts clamped on the GPU: draws=0, "
                           "dispatches=1, not clamped=0\n"),
              std::string::npos)
        << run.out;
  }
}

// Runs every hostile dispatch case on each route and checks that the game
// goes on to its end with the case's Error line and no validation message.
void ExpectHostileDispatchesDropped(const std::vector<std::vector<std::string>> &routes) {
  struct Case {
    const char *name;
    const char *line;  // the Error line it leaves ("" for none)
  };
  const std::vector<Case> cases = {
      {"indirect-unmapped", "are not in mapped guest memory"},
      {"indirect-past-40-bits", "are not in mapped guest memory"},
      {"indirect-straddles-end", "are not in mapped guest memory"},
      {"indirect-at-0", "are not in mapped guest memory"},
      {"queue-indirect-past-40-bits", "are not in mapped guest memory"},
      {"indirect-unaligned", "are not on a 4-byte boundary"},
      {"indirect-huge-groups", "exceeds the device's"},
      {"indirect-shader-written-groups", ""},
      {"copy-list-past-mapping", "lie in mapped guest memory; the list ends there"},
      {"copy-list-runs", ""},
      {"groups-all-max", "exceeds the device's"},
      {"groups-y-over-limit", "exceeds the device's"},
      {"groups-zero-x", ""},
      {"groups-zero-z", ""},
  };
  for (const std::vector<std::string> &route : routes) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + route.back());
      std::vector<std::string> env = {
          "TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1", "TOVI_VK_VALIDATION_SYNC=1",
          // The layer's own switch, for layers that do not take the
          // runner's settings.
          "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"};
      env.insert(env.end(), route.begin(), route.end());
      const auto run = RunGuest("gnm_compute", c.name, {}, TOVI_DEMO_APP0, env);
      ExpectClean(run);
      EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
      EXPECT_NE(run.out.find("ends\n"), std::string::npos) << run.out;
      if (*c.line != '\0') {
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
      }
      // Only the counts a dispatch wrote went through the clamp pass.
      const bool clamped = std::string(c.name) == "indirect-shader-written-groups";
      EXPECT_NE(run.out.find(std::string("Runtime: GPU indirect counts clamped on the GPU: "
                                         "draws=0, dispatches=") +
                             (clamped ? "1" : "0") + ", not clamped=0\n"),
                std::string::npos)
          << run.out;
    }
  }
}

// Each case in one piece.
TEST(GnmCompute, HostileDispatchesAreDroppedAndTheGameGoesOn) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  ExpectHostileDispatchesDropped({{"ORVANE_CP_SPLIT=0"}});
}

// The same cases through the split command processor (synchronous and
// running ahead), then with the async-compute stream and the dispatches'
// stream choice, then with the lean read binding and the native coherent
// sweep, then with the measuring switches: the same end.
TEST(GnmCompute, HostileDispatchesEndAlikeOnTheOtherRoutes) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  ExpectHostileDispatchesDropped(
      {{"ORVANE_CP_SPLIT=1"},
       {"ORVANE_CP_SPLIT=2"},
       {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1",
        "ORVANE_ASC_STREAM=1"},
       LeanCoherentRoute("1", "1"),
       // The measuring switches of the releases and the register scan, on
       // the posting front.
       {"ORVANE_ASC_SPAN_STATS=1", "ORVANE_XQ_CENSUS=1", "ORVANE_REG_SCAN=1",
        "ORVANE_CP_SPLIT_POST_ASC=1", "ORVANE_CP_SPLIT_POST_FENCE=1", "ORVANE_CP_SPLIT=2"}});
}

}  // namespace
}  // namespace gnm_compute_test
