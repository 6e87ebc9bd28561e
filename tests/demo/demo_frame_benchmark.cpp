// Time per frame of the demo drawing its triangle 10,000 times a frame
// (so that vblank pacing plays no part), beside the yardstick: a plain
// Vulkan program recording and presenting the same 10,000 draws into a
// window of the same size (plain_triangle_frames), both on lavapipe under
// Xvfb, in one run. Each program measures its own frames after the first
// (which builds the pipeline); the demo's row reports its ratio to the
// yardstick ("ratio_to_plain"; the project's goal is 1.5 or less). The demo
// runs once in each route of the command processor (the first argument,
// ORVANE_CP_SPLIT: 0 in one piece, 1 and 2 split into a front and a back),
// and on the split route running ahead with the A2 route (the second,
// ORVANE_A2) and the lean pre-parser's two-level mode (the third,
// ORVANE_LEAN_PARSE), so that their cost shows beside the split route's.
//
// DemoBackTime times the back of the split command processor running ahead
// instead: with the back-cycle accounts on (ORVANE_BACK_CYCLES) the back
// logs at its end the milliseconds it spent executing records
// ("BackCycles total"), here divided by the frames the demo drew (the first
// one too), and the back thread's CPU time (a counter beside it). The demo draws indexed with the
// switches under which the A2 workers' stretches replay (native recording's member path, the
// GPU-direct pass, the front's vertex inputs), once with the split route
// alone (the yardstick, A2 off), once with the A2 route (ORVANE_A2=1) and
// once with the lean pre-parser's two-level mode and the A2 route, whose
// back follows the workers' job channels and replays their stretches; and
// without those switches with A2 off and on. Each row carries
// `ratio_to_split`, its back time per frame over that of the split route
// alone with the same switches, and `cpu_ratio_to_split`, the same for the
// back thread's CPU time (the back time includes its waits); the A2 rows carry the draws per frame
// the back replayed from the workers' stretches and their share of all draws;
// the lean row also the stretches its back replayed per second
// (`lean_stretches_per_s`) and the time its follows waited for the workers
// (`follow_wait_ms_per_s`, from the back statistics window).
//
// DemoNativeFrame times the demo's indexed frames on the split route and
// with the GPU-direct runs (written by the back, page-table runs, and
// page-table runs from the GPU record ring), each with `ratio_to_split`.
//
// DemoRouteFrame times the same frame on the default route (the yardstick of
// this group, run first) and on routes behind switches: the split route
// running ahead alone and with the front-derived vertex binding and its
// verify mode, the recording worker alone, with its submissions
// (ORVANE_ASYNC_SUBMIT) and with these and the GPU batch timer with its
// break sites, deferred uploads in the transfer form and their census, the
// draw-repeat memo with the texture-bind and render-state memos and its heap
// mode, and native recording's indexed frames (the switches of
// DemoNativeFrame's last row, without its back-cycle accounts) without and
// with run validation (ORVANE_NATIVE_REC_RUN; plain runs are rebased in
// both), beside the default route's indexed frame. Every row logs at Info.
// Each row carries `ratio_to_default`, its frame time over the default row's
// in the same run, and, where the route prints a line of its own,
// `route_lines` (how many it printed) and `route_count` (the count its last
// one reports), so a row whose route was not taken shows it (the draw-repeat
// rows show the memo's first repeat: the line of repeats by kind, heap
// repeats among them, comes every 262,144 draws, more than the run draws).
// The async-compute lane's uploads have no row: the demo dispatches on the
// graphics ring only, so the lane never takes work from its frame
// (tests/guest/lane_frames_benchmark.cpp measures them on a frame with a
// compute queue).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

constexpr int kDraws = 10000;
constexpr int kFrames = 12;

double plain_us = 0.0;
// Back milliseconds per frame of the split route alone, by the replay
// switches (index 0 without, 1 with).
double split_back_ms[2] = {0.0, 0.0};
// The back thread's CPU milliseconds per frame of the same rows.
double split_back_cpu_ms[2] = {0.0, 0.0};

// The switches under which the A2 workers' stretches replay.
const std::vector<std::string> kReplaySwitches = {
    "TOVI_DEMO_INDEXED=1",        "ORVANE_NR_WINDOW=16384", "ORVANE_NATIVE_REC=2",
    "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1",   "ORVANE_NATIVE_PT=1",
    "ORVANE_NATIVE_COHERENT=1",   "ORVANE_BACK_CLEAN=1",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1"};

// The number printed after `label` in `text`, or -1.
double Printed(const std::string& text, const std::string& label, int base) {
    const size_t at = text.find(label);
    return at == std::string::npos ? -1.0
                                   : static_cast<double>(std::strtoull(
                                         text.c_str() + at + label.size(), nullptr, base));
}

testing_support::ProcessResult UnderXvfb(std::vector<std::string> command,
                                         std::vector<std::string> env = {}) {
    command.insert(command.begin(), {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1920x1080x24"});
    env.push_back("SDL_VIDEO_DRIVER=x11");
    return testing_support::RunProgram(command, env);
}

// The demo through the runner under Xvfb with `env`, its user folder in
// `folder`.
testing_support::ProcessResult RunDemo(const std::string& folder, std::vector<std::string> env) {
    return UnderXvfb({testing_support::BuiltProgram("runner"), TOVI_DEMO_IMAGE, "--app0",
                      TOVI_DEMO_APP0, "--user", folder + "/user", "--timeout", "600"},
                     std::move(env));
}

// The demo's time per frame in microseconds; a failed run skips the
// benchmark with its output and gives -1.
double FrameMicroseconds(benchmark::State& state, const testing_support::ProcessResult& run) {
    const double us = Printed(run.out, "demo: microseconds per frame 0x", 16);
    if (run.status != 0 || us <= 0) {
        state.SkipWithError(("the demo failed: " + run.out + run.err).c_str());
        return -1.0;
    }
    return us;
}

void PlainVulkanFrame(benchmark::State& state) {
    for (auto _ : state) {
        const auto run =
            UnderXvfb({TOVI_PLAIN_FRAMES, std::to_string(kDraws), std::to_string(kFrames)});
        plain_us = Printed(run.out, "plain: microseconds per frame ", 10);
        if (run.status != 0 || plain_us <= 0) {
            state.SkipWithError(("the plain program failed: " + run.out + run.err).c_str());
            return;
        }
        state.SetIterationTime(plain_us / 1e6);
    }
}

void DemoFrame(benchmark::State& state) {
    const std::string folder = testing_support::ScratchPath("demo_frame_benchmark");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/tovi.ini") << "output_res=1280x720\n";
    for (auto _ : state) {
        const auto run =
            RunDemo(folder, {"TOVI_CONFIG=" + folder + "/tovi.ini", "TOVI_DEMO_EXIT=1",
                             "TOVI_DEMO_DRAWS=" + std::to_string(kDraws),
                             "TOVI_DEMO_FRAMES=" + std::to_string(kFrames), "TOVI_DEMO_TILING",
                             "ORVANE_CP_SPLIT=" + std::to_string(state.range(0)),
                             "ORVANE_A2=" + std::to_string(state.range(1)),
                             "ORVANE_LEAN_PARSE=" + std::to_string(state.range(2))});
        const double us = FrameMicroseconds(state, run);
        if (us < 0) {
            return;
        }
        state.SetIterationTime(us / 1e6);
        if (plain_us > 0) {
            state.counters["ratio_to_plain"] = us / plain_us;
        }
    }
}

// The floating-point number printed after `label` in `text`, or -1.
double PrintedReal(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + label.size(), nullptr);
}

// The draws of the A2 back's statistics windows: the window's seconds times
// its rates of draws replayed from stretches and of draws executed by the
// back itself.
struct A2Draws {
    double replayed = 0.0;
    double executed = 0.0;
    int windows = 0;
};
A2Draws A2DrawsOf(const std::string& err) {
    A2Draws draws;
    const std::string heading = "A2Log: A2 (mode ";
    for (size_t at = err.find(heading); at != std::string::npos; at = err.find(heading, at + 1)) {
        const std::string line = err.substr(at, err.find('\n', at) - at);
        const double seconds = PrintedReal(line, "): window ");
        const double executed = PrintedReal(line, "back-TRANSLATED draw records/s=");
        const double replayed = PrintedReal(line, "back-walked (worker) draw records/s=");
        if (seconds > 0 && executed >= 0 && replayed >= 0) {
            draws.executed += seconds * executed;
            draws.replayed += seconds * replayed;
            ++draws.windows;
        }
    }
    return draws;
}

// The settings every timed demo run starts from: its settings file in
// `folder`, the frames to draw and the library's Info lines.
std::vector<std::string> DemoTimedEnv(const std::string& folder) {
    return {"TOVI_CONFIG=" + folder + "/tovi.ini",
            "TOVI_DEMO_EXIT=1",
            "TOVI_DEMO_DRAWS=" + std::to_string(kDraws),
            "TOVI_DEMO_FRAMES=" + std::to_string(kFrames),
            "TOVI_DEMO_TILING",
            "TOVI_GPU_LOG=info",
            "ORVANE_BACK_CYCLES=1",
            "ORVANE_ASYNC_RECORDING=1"};
}

void DemoBackTime(benchmark::State& state) {
    const std::string folder = testing_support::ScratchPath("demo_back_benchmark");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/tovi.ini") << "output_res=1280x720\n";
    const int a2 = static_cast<int>(state.range(0));
    const int lean = static_cast<int>(state.range(1));
    const int replay = static_cast<int>(state.range(2)) != 0 ? 1 : 0;
    for (auto _ : state) {
        std::vector<std::string> env = DemoTimedEnv(folder);
        env.insert(env.end(), {"ORVANE_CP_SPLIT=2", "ORVANE_A2=" + std::to_string(a2),
                               "ORVANE_LEAN_PARSE=" + std::to_string(lean)});
        if (replay != 0) {
            env.insert(env.end(), kReplaySwitches.begin(), kReplaySwitches.end());
        }
        const auto run = RunDemo(folder, env);
        // "BackCycles total: {} records, {} ms executing them ..."
        const size_t line = run.err.find("BackCycles total: ");
        const double total_ms =
            line == std::string::npos ? -1.0 : PrintedReal(run.err.substr(line), " records, ");
        if (run.status != 0 || total_ms < 0) {
            state.SkipWithError(("the demo failed: " + run.out + run.err).c_str());
            return;
        }
        const double per_frame = total_ms / kFrames;
        state.SetIterationTime(per_frame / 1e3);
        state.counters["back_ms_per_frame"] = per_frame;
        const double cpu_per_frame =
            PrintedReal(run.err.substr(line), "back thread CPU ") / kFrames;
        state.counters["back_cpu_ms_per_frame"] = cpu_per_frame;
        const double frame_us = Printed(run.out, "demo: microseconds per frame 0x", 16);
        state.counters["frame_ms"] = frame_us / 1e3;
        // Stretches the back replayed, when the lean window says.
        const double replayed = PrintedReal(run.err, "| back: published ");
        if (replayed >= 0) {
            state.counters["lean_stretches_per_s"] = replayed;
        }
        // The draws the A2 back replayed from the workers' stretches and
        // those it executed itself, from its windows' rates and lengths
        // (the lean route's back prints its own window instead).
        if (const A2Draws draws = A2DrawsOf(run.err); draws.windows > 0) {
            state.counters["a2_replayed_draws_per_frame"] = draws.replayed / kFrames;
            state.counters["a2_replayed_share"] =
                draws.replayed + draws.executed > 0
                    ? draws.replayed / (draws.replayed + draws.executed)
                    : 0.0;
        }
        // How much of the back's time its follows spent waiting for the lean
        // workers, by the last back statistics window (ms per s).
        const size_t window = run.err.rfind("BackLean: window ");
        if (lean != 0 && window != std::string::npos) {
            const double waiting = PrintedReal(run.err.substr(window), "| wait for workers ");
            if (waiting >= 0) {
                state.counters["follow_wait_ms_per_s"] = waiting;
            }
        }
        if (a2 == 0 && lean == 0) {
            split_back_ms[replay] = per_frame;
            split_back_cpu_ms[replay] = cpu_per_frame;
        }
        if (split_back_ms[replay] > 0) {
            state.counters["ratio_to_split"] = per_frame / split_back_ms[replay];
        }
        if (split_back_cpu_ms[replay] > 0 && cpu_per_frame > 0) {
            state.counters["cpu_ratio_to_split"] = cpu_per_frame / split_back_cpu_ms[replay];
        }
    }
}

// Frame time of the demo's indexed draws on the split route (argument 0,
// the yardstick of this group) and with the GPU-direct runs: runs written
// by the back (1), page-table runs (2) and page-table runs whose members
// are the GPU record ring's (3). `ratio_to_split` is the frame time over
// the split route's in the same run, `back_ratio_to_split` the same for the
// back's time executing the draw records (ORVANE_BACK_CYCLES);
// `joins_per_frame` says how many draws became members instead of being
// recorded.
double native_split_us = 0.0;
double native_split_back_ms = 0.0;

void DemoNativeFrame(benchmark::State& state) {
    const std::string folder = testing_support::ScratchPath("demo_native_benchmark");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/tovi.ini") << "output_res=1280x720\n";
    const int route = static_cast<int>(state.range(0));
    std::vector<std::string> env = DemoTimedEnv(folder);
    env.insert(env.end(),
               {"TOVI_DEMO_INDEXED=1", "ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1"});
    if (route >= 1) {
        env.insert(env.end(), {"ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1"});
    }
    if (route >= 2) {
        env.insert(env.end(), {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1"});
    }
    if (route >= 3) {
        env.push_back("ORVANE_NATIVE_REC=2");
    }
    for (auto _ : state) {
        const auto run = RunDemo(folder, env);
        const double us = FrameMicroseconds(state, run);
        if (us < 0) {
            return;
        }
        state.SetIterationTime(us / 1e6);
        if (route == 0) {
            native_split_us = us;
        }
        if (native_split_us > 0) {
            state.counters["ratio_to_split"] = us / native_split_us;
        }
        if (plain_us > 0) {
            state.counters["ratio_to_plain"] = us / plain_us;
        }
        const size_t line = run.err.find("NativePass: opens=");
        if (line != std::string::npos) {
            state.counters["joins_per_frame"] =
                Printed(run.err.substr(line), " joins=", 10) / kFrames;
        }
        // The back's time executing the draw records, per frame.
        const size_t back = run.err.find("BackCycles total: ");
        if (back != std::string::npos) {
            const double ms = PrintedReal(run.err.substr(back), " records, ") / kFrames;
            state.counters["back_ms_per_frame"] = ms;
            if (route == 0) {
                native_split_back_ms = ms;
            }
            if (native_split_back_ms > 0) {
                state.counters["back_ratio_to_split"] = ms / native_split_back_ms;
            }
        }
    }
}

// A row of DemoRouteFrame: its name, the switches it adds to the default
// route, and the line its route prints ("" for none) with the label of the
// count to read from the last one ("" for none).
struct RouteRow {
    const char* name;
    std::vector<std::string> switches;
    const char* proof;
    const char* count;
};

// The native recording switches of DemoNativeFrame's last row.
const std::vector<std::string> kNativeRecording = {
    "TOVI_DEMO_INDEXED=1",        "ORVANE_ASYNC_RECORDING=1",
    "ORVANE_CP_SPLIT=1",          "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
    "ORVANE_NATIVE_PASS=1",       "ORVANE_VIEWPORT_MEMO=1",
    "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1",
    "ORVANE_NATIVE_REC=2"};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kAsyncSubmit = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1"};
const std::vector<std::string> kMemos = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_TEX_BIND_MEMO=1",
                                         "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1"};
const std::vector<std::string> kDeferred = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_DEFERRED_PROTECT=1",
                                            "ORVANE_TRANSFER_COALESCE=1"};

// The default route first: it is the others' yardstick.
const std::vector<RouteRow> kRouteRows = {
    {"default", {}, "", ""},
    {"split2", {"ORVANE_CP_SPLIT=2"}, "", ""},
    {"split2_front_derive1",
     {"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1"},
     "FrontDerive: mode=1 ",
     " draws="},
    {"split2_front_derive2",
     {"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=2"},
     "FrontDerive: mode=2 ",
     " verify_checks="},
    {"async_recording", {"ORVANE_ASYNC_RECORDING=1"}, "", ""},
    {"async_submit", kAsyncSubmit, "", ""},
    {"gpu_batch_timing", Plus(kAsyncSubmit, {"ORVANE_GPU_BATCH_TIMING=1"}), "GpuBreakSites: |", ""},
    {"deferred_transfer", kDeferred, "TransferForms (at the report)", "deferred uploads "},
    {"deferred_transfer_census", Plus(kDeferred, {"ORVANE_DEFERRED_COPY_CENSUS=1"}),
     "DeferredCopyCensus: copies=", "copies="},
    {"draw_repeat", kMemos, "DrawRepeat: first repeat at draw ", ""},
    {"draw_repeat_heap", Plus(kMemos, {"ORVANE_DRAW_REPEAT_HEAP=1"}),
     "DrawRepeat: first repeat at draw ", ""},
    {"indexed", {"TOVI_DEMO_INDEXED=1"}, "", ""},
    {"native_rec", kNativeRecording, "NativePass: opens=", " joins="},
    {"native_rec_run", Plus(kNativeRecording, {"ORVANE_NATIVE_REC_RUN=1"}),
     "NativeRun: runs validated=", "validated="},
};

double default_route_us = 0.0;

void DemoRouteFrame(benchmark::State& state, size_t row) {
    const RouteRow& route = kRouteRows[row];
    const std::string folder = testing_support::ScratchPath("demo_route_benchmark");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/tovi.ini") << "output_res=1280x720\n";
    const std::vector<std::string> env = Plus(
        {"TOVI_CONFIG=" + folder + "/tovi.ini", "TOVI_DEMO_EXIT=1",
         "TOVI_DEMO_DRAWS=" + std::to_string(kDraws), "TOVI_DEMO_FRAMES=" + std::to_string(kFrames),
         "TOVI_DEMO_TILING", "TOVI_GPU_LOG=info"},
        route.switches);
    for (auto _ : state) {
        const auto run = RunDemo(folder, env);
        const double us = FrameMicroseconds(state, run);
        if (us < 0) {
            return;
        }
        state.SetIterationTime(us / 1e6);
        if (row == 0) {
            default_route_us = us;
        }
        if (default_route_us > 0) {
            state.counters["ratio_to_default"] = us / default_route_us;
        }
        if (*route.proof == '\0') {
            continue;
        }
        const std::string log = run.err + run.out;
        int lines = 0;
        size_t last = std::string::npos;
        for (size_t at = log.find(route.proof); at != std::string::npos;
             at = log.find(route.proof, at + 1)) {
            ++lines;
            last = at;
        }
        state.counters["route_lines"] = lines;
        if (*route.count != '\0' && last != std::string::npos) {
            const std::string line = log.substr(last, log.find('\n', last) - last);
            state.counters["route_count"] = Printed(line, route.count, 10);
        }
    }
}

[[maybe_unused]] const bool kRouteRowsRegistered = [] {
    for (size_t row = 0; row < kRouteRows.size(); ++row) {
        benchmark::RegisterBenchmark(
            (std::string("DemoRouteFrame/") + kRouteRows[row].name).c_str(), DemoRouteFrame, row)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

// One run each: each program times its own frames.
BENCHMARK(PlainVulkanFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DemoFrame)
    ->ArgNames({"split", "a2", "lean"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({2, 1, 0})
    ->Args({2, 0, 2})
    ->Args({2, 1, 2})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The split route first: it is the native routes' yardstick.
BENCHMARK(DemoNativeFrame)
    ->ArgNames({"route"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The split route alone first in each group: it is the others' yardstick.
BENCHMARK(DemoBackTime)
    ->ArgNames({"a2", "lean", "replay"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({1, 2, 1})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
