// Time per frame of textured indexed draws through the real runner on
// lavapipe under Xvfb, on the default route (the yardstick) and beside it
// in the same run on the routes that draw them as GPU-direct colour runs:
// the split command processor alone (the colour routes need it), colour
// runs on colour variants with their own image descriptors, and colour
// runs on the small bindless table whose elements the variants' shaders
// choose by switch (lavapipe cannot index image arrays dynamically); and
// colour runs on the GPU record rings (native recording's member path in
// GPU mode 1), in page-table mode, in page-table mode on the rings, and on
// the attribute compare's diagnostic variants.
//
// The guest case "t13-textured-frames" of gnm_readback draws 30 frames of
// 64 draws (eight strips, each of its own vertex table, the four of texture
// A eight times over, then B's), waiting for each frame, and prints the
// time-stamp ticks per frame after the first two (which build the
// pipelines; the colour routes wait for their variant there,
// ORVANE_NATIVE_COLOUR_WAIT) with the counter's frequency; every route
// draws the strips with their vertex tables packed into one buffer of the
// host's cache (TOVI_GUEST_PACKED), which ring runs need. Each row's
// `ratio_to_default` is its time per frame over the default route's; rows
// that are not the default check that the draws really took their route
// (`native_draws`: colour opens plus joins, 1,920 when every draw did) and
// that the last frame's checksum is the default route's.
//
// `SegmentFrames` measures the segment route beside the default route in
// the same way (see there).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

constexpr int kFrames = 30;

// The number after `label` on its line (hexadecimal with base 16), or -1.
double Printed(const std::string &text, const std::string &label, int base) {
  const size_t at = text.find(label);
  return at == std::string::npos
             ? -1.0
             : static_cast<double>(std::strtoull(text.c_str() + at + label.size(), nullptr, base));
}

// One run of a gnm_readback case through the runner: its time per frame in
// milliseconds (from "<prefix>: ticks per frame 0x" and "<prefix>: tsc
// frequency 0x") and the checksum after `checksum_label`; false (the text
// in `error`) when the guest failed or, on a row other than the
// yardstick's, the checksum is not the yardstick's.
struct Frames {
  testing_support::ProcessResult run;
  double ms = 0.0;
  std::string checksum;
};
// The yardstick's figures: the default route's row stores them, every
// other row must match its checksum.
struct Yardstick {
  double ms = 0.0;
  std::string checksum;
};
bool RunFrames(std::vector<std::string> env, const std::string &config,
               const std::string &guest_case, const std::string &prefix,
               const std::string &checksum_label, bool yardstick_row, Yardstick &yardstick,
               Frames &out, std::string &error) {
  env.insert(env.end(),
             {"TOVI_CONFIG=" + config, "SDL_VIDEO_DRIVER=x11", "TOVI_GUEST_CASE=" + guest_case,
              "TOVI_READBACK_LINEAR=1", "TOVI_GPU_LOG=info"});
  out.run = testing_support::RunProgram(
      {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", testing_support::BuiltProgram("runner"),
       std::string(TOVI_GUEST_DIR) + "/gnm_readback.bin", "--app0", TOVI_DEMO_APP0, "--timeout",
       "300"},
      env);
  const testing_support::ProcessResult &run = out.run;
  const double ticks = Printed(run.out, prefix + ": ticks per frame 0x", 16);
  const double frequency = Printed(run.out, prefix + ": tsc frequency 0x", 16);
  const size_t sum_at = run.out.find(checksum_label);
  if (run.status != 0 || ticks <= 0 || frequency <= 0 || sum_at == std::string::npos ||
      run.out.find("FAILED") != std::string::npos) {
    error = "the guest failed: " + run.out + run.err;
    return false;
  }
  out.checksum = run.out.substr(sum_at + checksum_label.size(), 18);
  out.ms = ticks / frequency * 1e3;
  if (yardstick_row) {
    yardstick = {out.ms, out.checksum};
  } else if (!yardstick.checksum.empty() && out.checksum != yardstick.checksum) {
    error = "the pixels differ from the default route's";
    return false;
  }
  return true;
}

Yardstick textured_yardstick;

const std::vector<std::string> kSplit = {"ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                         "ORVANE_ASYNC_RECORDING=1", "ORVANE_VIEWPORT_MEMO=1"};

// Arguments: 0 the default route, 1 the split route alone, 2 colour runs
// with their own descriptors, 3 colour runs on the small bindless table,
// 4 colour ring runs, 5 colour runs in page-table mode, 6 the same on the
// rings, 7 colour runs on the attribute compare's variants.
std::vector<std::string> RouteSwitches(int route) {
  std::vector<std::string> env;
  if (route == 0) {
    return env;
  }
  env = kSplit;
  if (route >= 2) {
    env.insert(env.end(), {"ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_COLOUR=1",
                           "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_COLOUR_WAIT=1"});
  }
  if (route == 3) {
    env.emplace_back("ORVANE_NATIVE_BINDLESS=1");
  }
  if (route == 4 || route == 6) {
    env.insert(env.end(), {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_REC=2"});
  }
  if (route == 5) {
    env.insert(env.end(), {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1"});
  }
  if (route == 6) {
    env.emplace_back("ORVANE_NATIVE_PT=1");
  }
  if (route == 7) {
    env.emplace_back("ORVANE_NATIVE_COLOUR_DIAG=0x1000");
  }
  return env;
}

void TexturedFrames(benchmark::State &state) {
  const int route = static_cast<int>(state.range(0));
  const std::string config = testing_support::ScratchPath("textured_frames.ini");
  for (auto _ : state) {
    std::vector<std::string> env = RouteSwitches(route);
    env.insert(env.end(), {"TOVI_GUEST_FRAMES=" + std::to_string(kFrames), "TOVI_GUEST_REPS=8",
                           "TOVI_GUEST_PACKED=1"});
    Frames frames;
    std::string error;
    if (!RunFrames(env, config, "t13-textured-frames", "textured frames",
                   "textured frames checksum: ", route == 0, textured_yardstick, frames, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const testing_support::ProcessResult &run = frames.run;
    const double ms = frames.ms;
    state.SetIterationTime(ms / 1e3);
    if (route >= 2) {
      const double opens = Printed(run.err, "NativeColour: opens=", 10);
      const size_t joins_at = run.err.find("NativeColour: opens=");
      const double joins =
          joins_at == std::string::npos ? -1.0 : Printed(run.err.substr(joins_at), " joins=", 10);
      state.counters["native_draws"] = opens + joins;
    }
    if (route == 4 || route == 6) {
      // The members the rings gave.
      const size_t ring_at = run.err.find("NativeGpu ring: ");
      state.counters["ring_members"] =
          ring_at == std::string::npos ? -1.0 : Printed(run.err.substr(ring_at), " members=", 10);
    }
    if (textured_yardstick.ms > 0) {
      state.counters["ratio_to_default"] = ms / textured_yardstick.ms;
    }
    state.counters["ms_per_frame"] = ms;
  }
}

// Segment runs: "t37-textured-segments-bench" draws 192 frames of eight
// textured indexed draws (two materials) and prints the ticks per frame
// over the last 96. Argument 0 is the default route (the yardstick), 1 the
// segment route: native recording's member path, the front's segment
// builder and each frame's segment replayed whole by one native run
// (records mode 1, the split channel synchronous); 2 the same switches
// without segment records, each segment's members drawn one by one (what
// the back did before segment runs opened). The segment row checks that
// its segments were replayed (`segments`, `segment_draws`, from the
// rasterizer's line); every row that its checksum is the default route's.
Yardstick segment_yardstick;

void SegmentFrames(benchmark::State &state) {
  const int route = static_cast<int>(state.range(0));
  const std::string config = testing_support::ScratchPath("segment_frames.ini");
  for (auto _ : state) {
    std::vector<std::string> env;
    if (route != 0) {
      env = kSplit;
      env.insert(env.end(),
                 {"ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_COLOUR=1", "ORVANE_TEX_BIND_MEMO=1",
                  "ORVANE_NATIVE_COLOUR_WAIT=1", "ORVANE_NATIVE_BINDLESS=1", "ORVANE_NATIVE_REC=2",
                  "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_SEGB=1",
                  "ORVANE_NATIVE_SEGX=1"});
    }
    if (route == 1) {
      env.emplace_back("ORVANE_NATIVE_SEG=1");
    }
    Frames frames;
    std::string error;
    if (!RunFrames(env, config, "t37-textured-segments-bench", "textured run",
                   "textured run checksum: ", route == 0, segment_yardstick, frames, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const testing_support::ProcessResult &run = frames.run;
    const double ms = frames.ms;
    state.SetIterationTime(ms / 1e3);
    if (route == 1) {
      const double segments = Printed(run.err, "NativeSegRuns: replayed=", 10);
      const size_t draws_at = run.err.find("NativeSegRuns: replayed=");
      if (segments <= 0 || draws_at == std::string::npos) {
        state.SkipWithError("no segment was replayed");
        return;
      }
      state.counters["segments"] = segments;
      state.counters["segment_draws"] = Printed(run.err.substr(draws_at), " draws=", 10);
    }
    if (segment_yardstick.ms > 0) {
      state.counters["ratio_to_default"] = ms / segment_yardstick.ms;
    }
    state.counters["ms_per_frame"] = ms;
  }
}

}  // namespace

BENCHMARK(SegmentFrames)
    ->ArgName("route")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The default route first: it is the others' yardstick.
BENCHMARK(TexturedFrames)
    ->ArgName("route")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Arg(6)
    ->Arg(7)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
