// The back's CPU time per draw for textured indexed draws in runs with
// members ("t13-textured-joins-bench" of gnm_readback: 60 frames of 128
// draws of one pipeline, runs of four draws of one texture), through the
// real runner on lavapipe under Xvfb, beside the yardstick in the same run:
// the split command processor drawing them the ordinary way. The other rows
// take the GPU-direct colour runs on bindless colour variants (the small
// table on lavapipe), opened after the ordinary binding of their opener,
// then with the direct path of colour runs (ORVANE_NATIVE_DIRECT=1), whose
// openers skip that binding. Each row reports "back_cpu_us_per_draw" (the
// back thread's CPU time over the draws, from the back's closing
// "BackCycles total" line) and "ratio_to_split", that time over the
// yardstick's; "native_draws" counts the draws that ran on the colour
// runs (openers and members), so a route that fell back shows as such.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

constexpr double kDraws = 60.0 * 128.0;

double split_us_per_draw = 0.0;

// The number after `label` in `text` (after `line` when given), or -1.
double After(const std::string &text, const std::string &line, const std::string &label) {
  const size_t begin = line.empty() ? 0 : text.find(line);
  if (begin == std::string::npos) return -1.0;
  const size_t at = text.find(label, begin);
  return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + label.size(), nullptr);
}

void TexturedRunsBackTime(benchmark::State &state) {
  const std::string folder = testing_support::ScratchPath("native_direct_benchmark");
  std::filesystem::create_directories(folder);
  const int route = static_cast<int>(state.range(0));
  std::vector<std::string> env = {"TOVI_CONFIG=" + folder + "/tovi.ini",
                                  "SDL_VIDEO_DRIVER=x11",
                                  "TOVI_GUEST_CASE=t13-textured-joins-bench",
                                  "TOVI_READBACK_LINEAR=1",
                                  "TOVI_GPU_LOG=info",
                                  "ORVANE_BACK_CYCLES=1",
                                  "ORVANE_CP_SPLIT=1",
                                  "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                  "ORVANE_ASYNC_RECORDING=1",
                                  "ORVANE_VIEWPORT_MEMO=1",
                                  "ORVANE_TEX_BIND_MEMO=1"};
  if (route >= 1) {
    env.insert(env.end(), {"ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_COLOUR=1", "ORVANE_NATIVE_REC=2",
                           "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_BINDLESS=1",
                           "ORVANE_NATIVE_COLOUR_WAIT=1"});
  }
  if (route == 2) env.push_back("ORVANE_NATIVE_DIRECT=1");
  for (auto _ : state) {
    const auto run = testing_support::RunProgram(
        {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24",
         testing_support::BuiltProgram("runner"), std::string(TOVI_GUEST_DIR) + "/gnm_readback.bin",
         "--app0", TOVI_DEMO_APP0, "--user", folder + "/user", "--timeout", "300"},
        env);
    const double cpu_ms = After(run.err, "BackCycles total: ", "back thread CPU ");
    if (run.status != 0 || cpu_ms < 0 ||
        run.out.find("ok 60 frames of 128 textured draws") == std::string::npos) {
      state.SkipWithError(("the guest failed: " + run.out + run.err).c_str());
      return;
    }
    const double per_draw = cpu_ms * 1e3 / kDraws;
    state.SetIterationTime(per_draw / 1e6);
    state.counters["back_cpu_us_per_draw"] = per_draw;
    const double opens = After(run.err, "NativeColour: opens=", "opens=");
    const double joins = After(run.err, "NativeColour: opens=", "joins=");
    state.counters["native_draws"] = opens < 0 ? 0.0 : opens + joins;
    state.counters["direct_openers"] =
        std::max(0.0, After(run.err, "NativeDirect: candidates=", "direct openers="));
    if (route == 0) split_us_per_draw = per_draw;
    if (split_us_per_draw > 0) state.counters["ratio_to_split"] = per_draw / split_us_per_draw;
  }
}

}  // namespace

// The split route alone first: it is the others' yardstick.
BENCHMARK(TexturedRunsBackTime)
    ->ArgName("route")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
