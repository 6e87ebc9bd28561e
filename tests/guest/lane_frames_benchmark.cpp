// Time per frame of frames whose compute work goes to a compute queue, as a
// game submits it, through the real runner on lavapipe under Xvfb: the
// default route first (the yardstick), then, in the same run, the split
// command processor running ahead with asynchronous recording and
// submission (what the lane stands on), the async-compute lane behind the
// one-queue seam, the lane with its uploads' CPU side on the lane upload
// thread (ORVANE_LANE_DEFER_UPLOAD 2, and 3 verifying the pages read), and
// with bind-time uploads routed to the lane too (ORVANE_LANE_BIND_UPLOADS).
// The lane rows carry the switches the lane's runner tests run it with
// (tests/guest/gnm_guest_run.h), its census among them.
//
// The guest case "t48-lane-frames" of gnm_readback draws kFrames frames of a
// full-target quad; each frame's CPU first writes two sets of input words
// afresh (uploads each frame), the graphics ring dispatches the add program
// over the first beside the draw, then a compute queue dispatches the add
// program over the first and over the second and the formatted twin (which
// the lane leaves on the main stream) and releases the queue's label; the
// CPU waits for both labels and checks the frame's pixels and words. The
// second set, read on the lane alone, is what the lane upload thread takes;
// main-stream reads of the first are what bind-time uploads can route to the
// lane. It prints
// the time-stamp ticks per frame after the first two with the counter's
// frequency. Each row's `ratio_to_default` is its time per frame over the
// default route's; a row whose checksums of the target and of the words are
// not the default route's fails. The lane rows count what the lane took in
// the measured run: `lane_dispatches` (recorded on the lane, from its
// last line, printed at each power of two), the upload rows `upload_jobs` and `segment_submits`
// (the lane upload FIFO's jobs and the segments it submitted, behind the
// jobs or at once, summed over its "q36 LaneUpload" lines), the bind-time
// row `bind_uploads` (its "q31" line).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest/gnm_guest_run.h"
#include "support/subprocess.h"

namespace {

constexpr int kFrames = 120;

// The number after `label` (hexadecimal with base 16), or -1.
double Printed(const std::string &text, const std::string &label, int base) {
  const size_t at = text.find(label);
  return at == std::string::npos
             ? -1.0
             : static_cast<double>(std::strtoull(text.c_str() + at + label.size(), nullptr, base));
}

// The guest's line that begins with `label` ("" when it printed none).
std::string GuestLine(const std::string &out, const std::string &label) {
  const size_t at = out.find(label);
  return at == std::string::npos ? std::string{} : out.substr(at, out.find('\n', at) - at);
}

// The lane upload FIFO's counts over every "q36 LaneUpload (" line.
struct UploadCounts {
  double jobs = 0, submits = 0;
};
UploadCounts LaneUploadCounts(const std::string &err) {
  UploadCounts counts;
  for (size_t at = err.find("q36 LaneUpload ("); at != std::string::npos;
       at = err.find("q36 LaneUpload (", at + 1)) {
    const size_t fields = err.find("): jobs ", at);
    unsigned long long jobs = 0, submits = 0, inline_submits = 0;
    if (fields != std::string::npos &&
        std::sscanf(err.c_str() + fields, "): jobs %llu (submits %llu, inline submits %llu)", &jobs,
                    &submits, &inline_submits) == 3) {
      counts.jobs += static_cast<double>(jobs);
      counts.submits += static_cast<double>(submits + inline_submits);
    }
  }
  return counts;
}

struct Row {
  const char *name;
  std::vector<std::string> switches;
};

const std::vector<Row> &Rows() {
  static const std::vector<Row> rows = {
      {"default", {}},
      {"split2_async_submit",
       {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1", "ORVANE_CP_SPLIT=2"}},
      {"lane", gnm_guest_test::AscLaneEarly()},
      {"lane_uploads2", gnm_guest_test::AscLaneUploads("2")},
      {"lane_uploads3", gnm_guest_test::AscLaneUploads("3")},
      {"lane_bind_uploads", gnm_guest_test::AscLaneBindUploads()},
  };
  return rows;
}

double default_ms = 0.0;
std::string default_sums;

void LaneFrames(benchmark::State &state, size_t index) {
  const Row &row = Rows()[index];
  const std::string config = testing_support::ScratchPath("lane_frames.ini");
  for (auto _ : state) {
    std::vector<std::string> env = row.switches;
    env.insert(env.end(), {"TOVI_GUEST_FRAMES=" + std::to_string(kFrames), "TOVI_READBACK_LINEAR=1",
                           "TOVI_READBACKS=2", "TOVI_GPU_LOG=info"});
    const auto run =
        gnm_guest_test::RunGuest("gnm_readback", "t48-lane-frames", {}, TOVI_DEMO_APP0, env);
    const double ticks = Printed(run.out, "lane frames: ticks per frame 0x", 16);
    const double frequency = Printed(run.out, "lane frames: tsc frequency 0x", 16);
    const std::string sums =
        GuestLine(run.out, "target checksum: ") + GuestLine(run.out, "dispatch words checksum: ");
    if (run.status != 0 || ticks <= 0 || frequency <= 0 ||
        run.out.find("FAILED") != std::string::npos || sums.empty()) {
      state.SkipWithError(("the guest failed: " + run.out + run.err).c_str());
      return;
    }
    if (index == 0) {
      default_sums = sums;
    } else if (!default_sums.empty() && sums != default_sums) {
      state.SkipWithError(("the bytes differ from the default route's: " + sums).c_str());
      return;
    }
    const double ms = ticks / frequency * 1e3;
    state.SetIterationTime(ms / 1e3);
    if (index == 0) {
      default_ms = ms;
    }
    if (default_ms > 0) {
      state.counters["ratio_to_default"] = ms / default_ms;
    }
    state.counters["ms_per_frame"] = ms;
    if (row.switches.size() > 3) {
      // "AscLane: N dispatches recorded on the lane, ..." (printed at
      // each power of two: the last says at least N).
      const size_t lane = run.err.rfind(" dispatches recorded on the lane");
      const size_t head = lane == std::string::npos ? lane : run.err.rfind("AscLane: ", lane);
      state.counters["lane_dispatches"] =
          head == std::string::npos ? -1.0 : Printed(run.err.substr(head), "AscLane: ", 10);
    }
    if (run.err.find("q36: ORVANE_LANE_DEFER_UPLOAD=") != std::string::npos) {
      const UploadCounts counts = LaneUploadCounts(run.err);
      state.counters["upload_jobs"] = counts.jobs;
      state.counters["segment_submits"] = counts.submits;
    }
    const size_t bind = run.err.rfind("q31: ");
    if (bind != std::string::npos) {
      state.counters["bind_uploads"] = Printed(run.err.substr(bind), "q31: ", 10);
    }
  }
}

[[maybe_unused]] const bool kRowsRegistered = [] {
  for (size_t row = 0; row < Rows().size(); ++row) {
    benchmark::RegisterBenchmark((std::string("LaneFrames/") + Rows()[row].name).c_str(),
                                 LaneFrames, row)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
