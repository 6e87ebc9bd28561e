// The demo draws its frames through the whole path into the window: the
// runner runs it on lavapipe with the validation layer on, holding a chosen
// frame (TOVI_DEMO_FRAMES: the triangle turned by that frame's angle,
// drawn and flipped again and again); the window is found with xdotool and
// captured with xwd once the demo says that frame is on screen, then asked
// to close as by its close button (close_window.py). The capture equals a
// reference computed on the CPU from the demo's own data
// (tests/demo/triangle_reference.py: the background, the turned triangle
// and the textured quad) within 2 levels per channel, for linear and for
// tiled display buffers, and on the routes of the command processor and
// the scheduler. Insert opens the menu over the running frames and closes
// it again; without TOVI_DEMO_FRAMES the triangle keeps turning; the tone
// reaches the audio dump at its frequency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "demo/triangle.h"
#include "support/lean_log.h"
#include "support/subprocess.h"
#include "support/xwd_capture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

std::string ReadFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// The value printed after `label` ("demo: flips 0x...") or "" when absent.
std::string Printed(const std::string& out, const std::string& label) {
    const size_t at = out.find(label);
    if (at == std::string::npos) {
        return "";
    }
    const size_t begin = at + label.size();
    return out.substr(begin, out.find('\n', begin) - begin);
}

struct Reference {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels; // red, green, blue, compared
};

bool ReadReference(const std::string& path, Reference& reference) {
    const std::string data = ReadFile(path);
    const size_t line = data.find('\n');
    if (line == std::string::npos ||
        std::sscanf(data.c_str(), "%u %u", &reference.width, &reference.height) != 2) {
        return false;
    }
    const size_t bytes = size_t{reference.width} * reference.height * 4;
    if (data.size() != line + 1 + bytes) {
        return false;
    }
    reference.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(line + 1), data.end());
    return true;
}

struct Comparison {
    int worst = 0;          // largest channel difference among compared pixels
    size_t compared = 0;    // pixels compared
    size_t over = 0;        // of those, more than 2 levels off
    std::string first_miss; // where the first of those lies
};

// Which of the reference's compared pixels a comparison takes: those of the
// background colour or the drawn ones (the triangle and the quad).
enum class Pixels { Background, Drawn };

Comparison Compare(const testing_support::Capture& capture, const Reference& reference,
                   Pixels which) {
    Comparison result;
    const uint8_t* background = reference.pixels.data(); // pixel (0, 0)
    for (uint32_t y = 0; y < reference.height; ++y) {
        for (uint32_t x = 0; x < reference.width; ++x) {
            const uint8_t* want = &reference.pixels[(size_t{y} * reference.width + x) * 4];
            const bool is_background =
                want[0] == background[0] && want[1] == background[1] && want[2] == background[2];
            if (want[3] == 0 || is_background != (which == Pixels::Background)) {
                continue;
            }
            ++result.compared;
            const uint32_t got = capture.rgb[size_t{y} * capture.width + x];
            const int have[3] = {int(got >> 16 & 255), int(got >> 8 & 255), int(got & 255)};
            int worst = 0;
            for (int c = 0; c < 3; ++c) {
                worst = std::max(worst, std::abs(have[c] - int{want[c]}));
            }
            result.worst = std::max(result.worst, worst);
            if (worst > 2 && result.over++ == 0) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "(%u, %u): window %02x%02x%02x, reference %02x%02x%02x", x, y,
                              have[0], have[1], have[2], want[0], want[1], want[2]);
                result.first_miss = text;
            }
        }
    }
    return result;
}

// The frame the runs hold: the triangle turned by 30 degrees. A run of
// 10,000 draws a frame, whose frames take seconds on lavapipe, holds frame 2
// (also turned), unless the run names its frame itself.
constexpr uint32_t kFrame = 31;

uint32_t FrameOf(const std::vector<std::string>& env) {
    uint32_t frame = kFrame;
    for (const std::string& entry : env) {
        if (entry.starts_with("TOVI_DEMO_DRAWS=")) {
            frame = 2;
        }
    }
    for (const std::string& entry : env) {
        if (entry.starts_with("TOVI_DEMO_FRAMES=")) {
            frame = static_cast<uint32_t>(std::strtoul(entry.c_str() + 17, nullptr, 10));
        }
    }
    return frame;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The line the demo prints once `frame` is on screen.
std::string OnScreen(uint32_t frame) {
    return "demo: frame " + std::to_string(frame) + " on screen";
}

// The environment of a demo run: the settings file in `folder`, X11, the
// validation layer, the silent audio sink, and the display buffers of
// `tiling`, holding the frame FrameOf(extra_env) gives; `extra_env` last.
std::vector<std::string> DemoEnv(const std::string& folder, const std::string& tiling,
                                 const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = {"TOVI_CONFIG=" + folder + "/tovi.ini",
                                    "SDL_VIDEO_DRIVER=x11",
                                    "TOVI_VK_VALIDATION=1",
                                    "TOVI_GPU_LOG=info",
                                    "TOVI_AUDIO=none",
                                    "TOVI_AUDIO_DUMP",
                                    "TOVI_DEMO_TILING=" + tiling,
                                    "TOVI_DEMO_EXIT"};
    const auto given = [&](const char* prefix) {
        return std::ranges::any_of(extra_env,
                                   [&](const std::string& e) { return e.starts_with(prefix); });
    };
    if (!given("TOVI_DEMO_DRAWS=")) {
        env.emplace_back("TOVI_DEMO_DRAWS");
    }
    if (!given("TOVI_DEMO_FRAMES")) {
        env.push_back("TOVI_DEMO_FRAMES=" + std::to_string(FrameOf(extra_env)));
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
}

// Runs the demo with the display buffers of `tiling`; once it prints that
// its frame is on screen, captures and closes the window. Returns the
// folder holding runner.out, runner.err and window.xwd, and the script's
// output.
testing_support::ProcessResult RunDemo(const std::string& folder, const std::string& tiling,
                                       const std::vector<std::string>& extra_env = {},
                                       const std::string& output_res = "1280x720") {
    std::ofstream(folder + "/tovi.ini") << "output_res=" << output_res << "\n";
    const char* script = R"(
runner=$1 image=$2 app0=$3 out=$4 python=$5 close=$6 frame=$7
"$runner" "$image" --app0 "$app0" --user "$out/user" --timeout 600 \
  >"$out/runner.out" 2>"$out/runner.err" &
pid=$!
i=0
while ! grep -q "demo: frame $frame on screen" "$out/runner.out" 2>/dev/null; do
  i=$((i+1)); [ $i -gt 6000 ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then
  wid=$(timeout 600 xdotool search --sync --onlyvisible --name '.+' | head -n 1)
  sleep 1
  xwd -silent -id "$wid" >"$out/window.xwd"
  "$python" "$close" "$wid"
fi
wait $pid
echo "runner status $?"
)";
    return RunProgram({TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1920x1080x24", "/bin/sh", "-c", script,
                       "sh", BuiltProgram("runner"), std::string(TOVI_GUEST_DIR) + "/demo.bin",
                       TOVI_DEMO_APP0, folder, TOVI_PYTHON, TOVI_CLOSE_WINDOW,
                       std::to_string(FrameOf(extra_env))},
                      DemoEnv(folder, tiling, extra_env));
}

// The parameter names the display buffers' tiling, and a route: "-lanes"
// asynchronous recording and submission on three recording lanes and the
// back's translating record context, "-asc" the async-compute stream and
// "-asclane" the async-compute lane with its recorder thread, three
// recording lanes and the translating context (both behind the one-queue
// submission seam: lavapipe has no second queue), "-asclanewar" that lane
// with its write-after-read waits, probe stamps, write census and LaneWho
// notes switched on, "-split" the command
// processor split into a front and a back running ahead. Each capture must equal
// the reference the default route's equals.
// The lane's write-after-read and census switches the "-asclanewar" route
// adds, with the command processor split and running ahead, whose back runs
// the compute records early (on the lane).
const std::vector<std::string> kLaneWarSwitches = {
    "ORVANE_LANE_WAR=1",         "ORVANE_LANE_WIN=1",          "ORVANE_LANE_WIN_EXTENT=1",
    "ORVANE_LANE_WHO=1",         "ORVANE_LANE_CENSUS=1",       "ORVANE_LANE_WAIT_CENSUS=1",
    "ORVANE_LANE_FRAME_SCOPE=1", "ORVANE_LANE_REPEAT_EXACT=1", "ORVANE_LANE_PROBE_MERGE=1",
    "ORVANE_LANE_SEG_CENSUS=1",  "ORVANE_CP_SPLIT=2",          "ORVANE_ASC_EARLY=1"};

std::string TilingOf(const std::string& param) {
    return param.substr(0, param.find('-'));
}
std::vector<std::string> RouteOf(const std::string& param) {
    if (param.ends_with("-split1v")) {
        return {"ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_VERIFY=1"};
    }
    if (param.ends_with("-split2v")) {
        return {"ORVANE_CP_SPLIT=2",
                "ORVANE_CP_SPLIT_VERIFY=1",
                "ORVANE_CP_SPLIT_POST_DMA=1",
                "ORVANE_CP_SPLIT_POST_ASC=1",
                "ORVANE_CP_SPLIT_POST_TASK_DONE=1",
                "ORVANE_CP_SPLIT_TASK_GUARD=3",
                "ORVANE_CP_SPLIT_POST_FENCE=1",
                "ORVANE_CP_SPLIT_POST_WDATA=1",
                "ORVANE_CP_SPLIT_POST_ORDER=1",
                "ORVANE_CP_SPLIT_POST_FLIP=1",
                "ORVANE_WRM_PARTIAL=1"};
    }
    if (param.find("-split") != std::string::npos) {
        return {"ORVANE_CP_SPLIT=2"};
    }
    const std::string route =
        param.find('-') == std::string::npos ? std::string() : param.substr(param.find('-'));
    std::vector<std::string> env = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1"};
    if (route == "-lanes") {
        env.insert(env.end(), {"ORVANE_PAR_REC=3", "ORVANE_MTB_P1=1"});
    } else if (route == "-asc") {
        env.insert(env.end(), {"ORVANE_ASC_SEAM=1", "ORVANE_ASC_STREAM=1"});
    } else if (route == "-asclane") {
        env.insert(env.end(), {"ORVANE_ASC_SEAM=1", "ORVANE_ASC_LANE=1", "ORVANE_LANE_RECORDER=1",
                               "ORVANE_PAR_REC=3", "ORVANE_MTB_P1=1"});
    } else if (route == "-asclanewar") {
        env.insert(env.end(), {"ORVANE_ASC_SEAM=1", "ORVANE_ASC_LANE=1", "ORVANE_LANE_RECORDER=1",
                               "ORVANE_PAR_REC=3", "ORVANE_MTB_P1=1"});
        env.insert(env.end(), kLaneWarSwitches.begin(), kLaneWarSwitches.end());
    } else {
        return {};
    }
    return env;
}

// One run of the demo with its capture and the reference, made once per
// tiling and shared by the tests of that tiling.
struct DemoRun {
    std::string skip;     // why the run cannot be made here
    std::string folder;   // runner.out, runner.err, window.xwd, reference.bin
    std::string script;   // what the driving script printed
    std::string out, err; // the runner's output
    uint32_t frame = 0;   // the frame held on screen
    Reference reference;
    testing_support::Capture capture;
    bool reference_made = false, captured = false;
};

// Why the demo cannot be run and captured here, or "".
std::string SkipReason() {
    std::string why;
    if (std::string(TOVI_XVFB_RUN).empty()) {
        return "xvfb-run is not installed";
    }
    if (RunProgram({"/bin/sh", "-c", "command -v xwd && command -v xdotool"}).status != 0) {
        return "xwd or xdotool is not installed (scripts/setup.sh installs x11-apps and xdotool)";
    }
    if (!testing_support::VulkanAvailable(&why)) {
        return why;
    }
    return "";
}

// The reference picture of `frame`, computed into `folder`.
bool MakeReference(const std::string& folder, uint32_t frame, Reference& reference) {
    const std::string path = folder + "/reference_" + std::to_string(frame) + ".bin";
    const auto made = RunProgram(
        {TOVI_PYTHON, TOVI_TRIANGLE_REFERENCE, TOVI_TRIANGLE_HEADER, std::to_string(frame), path});
    return made.status == 0 && ReadReference(path, reference);
}

// `name` keys the run (and names its folder); `extra_env` goes to the
// runner.
const DemoRun& RunOnce(const std::string& tiling, const std::string& name = "",
                       const std::vector<std::string>& extra_env = {}) {
    static std::map<std::string, DemoRun> runs;
    const std::string key = name.empty() ? tiling : name;
    if (const auto found = runs.find(key); found != runs.end()) {
        return found->second;
    }
    DemoRun& run = runs[key];
    run.skip = SkipReason();
    if (!run.skip.empty()) {
        return run;
    }
    run.folder = testing_support::ScratchPath("demo_triangle_" + key);
    std::vector<std::string> route = RouteOf(tiling);
    route.insert(route.end(), extra_env.begin(), extra_env.end());
    run.frame = FrameOf(route);
    std::filesystem::remove_all(run.folder);
    std::filesystem::create_directories(run.folder);
    run.reference_made = MakeReference(run.folder, run.frame, run.reference);
    const auto driven = RunDemo(run.folder, TilingOf(tiling), route);
    run.script = driven.out + driven.err;
    run.out = ReadFile(run.folder + "/runner.out");
    run.err = ReadFile(run.folder + "/runner.err");
    run.captured = testing_support::ReadXwd(run.folder + "/window.xwd", run.capture);
    return run;
}

// The capture has the reference's size and, over the pixels `which`
// selects (at least `at_least` of them), its colours within 2 levels.
void ExpectWindowMatches(const DemoRun& run, Pixels which, size_t at_least) {
    ASSERT_TRUE(run.reference_made);
    ASSERT_TRUE(run.captured) << run.script << run.out << run.err;
    ASSERT_EQ(run.capture.width, run.reference.width);
    ASSERT_EQ(run.capture.height, run.reference.height);
    const Comparison comparison = Compare(run.capture, run.reference, which);
    EXPECT_GE(comparison.compared, at_least);
    EXPECT_LE(comparison.worst, 2)
        << comparison.over << " pixels differ; first at " << comparison.first_miss;
}

class DemoTriangle : public testing::TestWithParam<const char*> {};

// The game runs to its frame with its display buffers, prints what it
// submitted and ends with the window's close after the runner's report,
// without a validation message; the window shows the frame one to one,
// with the background wherever the reference has neither the triangle nor
// the quad.
TEST_P(DemoTriangle, RunsUntilTheWindowCloses) {
    const std::string tiling = GetParam();
    const DemoRun& run = RunOnce(tiling);
    if (!run.skip.empty()) {
        GTEST_SKIP() << run.skip;
    }
    const std::string log = run.script + run.out + run.err;
    EXPECT_NE(run.script.find("runner status 0\n"), std::string::npos) << log;
    EXPECT_NE(run.out.find("demo: " + TilingOf(tiling) + " display buffers\n"), std::string::npos)
        << run.out;
    // The route was taken.
    const std::vector<std::string> route = RouteOf(tiling);
    const auto has = [&](const char* entry) {
        return std::find(route.begin(), route.end(), entry) != route.end();
    };
    if (has("ORVANE_CP_SPLIT=2")) {
        EXPECT_NE(run.err.find("CpSplit: on (run-ahead"), std::string::npos) << run.err;
    }
    if (has("ORVANE_CP_SPLIT_VERIFY=1")) {
        // Every record was checked; none differed (a difference stops).
        EXPECT_NE(run.err.find("VERIFY"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("CpSplit VERIFY: draw record"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("differs"), std::string::npos) << run.err;
    }
    if (has("ORVANE_PAR_REC=3")) {
        EXPECT_NE(run.err.find("ParRec: 3 recording lanes"), std::string::npos) << run.err;
    }
    if (has("ORVANE_MTB_P1=1")) {
        EXPECT_NE(run.err.find("MtbP1: translating context installed at tick"), std::string::npos)
            << run.err;
    }
    if (has("ORVANE_ASC_STREAM=1")) {
        EXPECT_NE(run.err.find("AscStream: enabled"), std::string::npos) << run.err;
    }
    if (has("ORVANE_ASC_LANE=1")) {
        EXPECT_NE(run.err.find("AscLane: q12 lane recorder thread on"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("AscLane: on (early ASC records inline on the back, queue 1 of "
                               "family 0, no I1, 3 recording lanes)"),
                  std::string::npos)
            << run.err;
    }
    if (has("ORVANE_ASC_SEAM=1")) {
        EXPECT_NE(run.err.find("AscSeam: segments go through the submission seam"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_NE(run.out.find(OnScreen(run.frame) + "\n"), std::string::npos) << log;
    EXPECT_NE(run.out.find("demo: drawing this frame again until the window closes\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Window: window close button: closing the game\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Runtime: memory operations="), std::string::npos) << run.out;
    EXPECT_EQ(log.find("STOP:"), std::string::npos) << log;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");

    // What it printed is what it submitted: the label of the frame's
    // end-of-pipe write, as many flips as frames, the last with the
    // frame's number.
    EXPECT_EQ(Printed(run.out, "demo: end-of-pipe label "), Hex(0xd3a00000u | run.frame))
        << run.out;
    EXPECT_EQ(Printed(run.out, "demo: submitted label "), Hex(0xd3a00000u | run.frame)) << run.out;
    EXPECT_EQ(Printed(run.out, "demo: flips "), Hex(run.frame)) << run.out;
    EXPECT_EQ(Printed(run.out, "demo: last flip argument "), Hex(run.frame)) << run.out;

    ExpectWindowMatches(run, Pixels::Background, 500000);
}

// The command processor split into a front and a back, with every draw
// and dispatch record verified (synchronously, and in run-ahead with the
// graphics front posting all it can), leaves the default route's pixels;
// the back draws with the front's pipelines and stages.
TEST(DemoSplitVerify, CapturesEqualTheDefaultRoutesPixelForPixel) {
    const DemoRun& plain = RunOnce("linear");
    if (!plain.skip.empty()) {
        GTEST_SKIP() << plain.skip;
    }
    ASSERT_TRUE(plain.captured) << plain.script << plain.err;
    for (const char* route : {"linear-split1v", "linear-split2v"}) {
        SCOPED_TRACE(route);
        const DemoRun& split = RunOnce(route);
        ASSERT_TRUE(split.captured) << split.script << split.err;
        // The back drew with the pipelines and stages the front found.
        EXPECT_NE(
            split.err.find("SplitDraw: draw records run on the back with the front's pipelines"),
            std::string::npos)
            << split.err;
        EXPECT_EQ(split.err.find("re-lookup on the back differs"), std::string::npos) << split.err;
        ASSERT_EQ(split.capture.width, plain.capture.width);
        ASSERT_EQ(split.capture.height, plain.capture.height);
        size_t differing = 0;
        for (size_t i = 0; i < plain.capture.rgb.size(); ++i) {
            differing += split.capture.rgb[i] != plain.capture.rgb[i] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u);
    }
}

// Inside the triangle the window holds the interpolated colours, inside the
// quad the texels.
TEST_P(DemoTriangle, TriangleEqualsTheReference) {
    const DemoRun& run = RunOnce(GetParam());
    if (!run.skip.empty()) {
        GTEST_SKIP() << run.skip;
    }
    ExpectWindowMatches(run, Pixels::Drawn, 100000);
}

// The demo's frame (1280x720) in a 1920x1080 window through FSR 1 beside
// the default route: the background, a constant colour, is the same colour
// in both captures wherever FSR 1's filter sees only background (pixels
// whose 9x9 neighbourhood in the default capture is all background); the
// pass ran: the triangle's edges differ between the two.
TEST(DemoThroughFsr1, ConstantColourEqualsTheDefaultRoute) {
    std::string why;
    if (std::string(TOVI_XVFB_RUN).empty()) {
        GTEST_SKIP() << "xvfb-run is not installed";
    }
    if (RunProgram({"/bin/sh", "-c", "command -v xwd && command -v xdotool"}).status != 0) {
        GTEST_SKIP() << "xwd or xdotool is not installed";
    }
    if (!testing_support::VulkanAvailable(&why)) {
        GTEST_SKIP() << why;
    }
    testing_support::Capture captures[2];
    for (int fsr = 0; fsr < 2; ++fsr) {
        const std::string folder =
            testing_support::ScratchPath(fsr ? "demo_fsr1_on" : "demo_fsr1_off");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const auto driven =
            RunDemo(folder, "linear", {fsr ? "TOVI_FSR1=1" : "TOVI_FSR1=0"}, "1920x1080");
        const std::string out = ReadFile(folder + "/runner.out");
        const std::string err = ReadFile(folder + "/runner.err");
        EXPECT_NE(driven.out.find("runner status 0\n"), std::string::npos)
            << driven.out << driven.err << out << err;
        EXPECT_EQ(vk_probe::MessengerLines(err, out), "");
        ASSERT_TRUE(testing_support::ReadXwd(folder + "/window.xwd", captures[fsr]))
            << driven.out << driven.err << out << err;
        std::filesystem::remove_all(folder);
    }
    const testing_support::Capture& plain = captures[0];
    const testing_support::Capture& upscaled = captures[1];
    ASSERT_EQ(plain.width, upscaled.width);
    ASSERT_EQ(plain.height, upscaled.height);
    const uint32_t background = plain.rgb[size_t{plain.height / 2} * plain.width + 4];
    size_t compared = 0, differ = 0;
    for (uint32_t y = 4; y + 4 < plain.height; ++y) {
        for (uint32_t x = 4; x + 4 < plain.width; ++x) {
            bool quiet = true;
            for (int dy = -4; quiet && dy <= 4; ++dy) {
                for (int dx = -4; quiet && dx <= 4; ++dx) {
                    quiet = plain.rgb[size_t(y + dy) * plain.width + (x + dx)] == background;
                }
            }
            if (!quiet) {
                continue;
            }
            ++compared;
            differ += upscaled.rgb[size_t{y} * plain.width + x] != background ? 1 : 0;
        }
    }
    size_t anywhere = 0;
    for (size_t i = 0; i < plain.rgb.size(); ++i) {
        anywhere += plain.rgb[i] != upscaled.rgb[i] ? 1 : 0;
    }
    EXPECT_GT(plain.width, 1280u); // larger than the frame: FSR 1 upscales
    EXPECT_GE(compared, 500000u);
    EXPECT_EQ(differ, 0u) << "of " << compared;
    EXPECT_GT(anywhere, 0u);
}

// Runs the linear demo as RunOnce does (named `name`, with `env`) until
// `route_ran` holds for the run, ten runs at most, and returns the last: for
// a route that must have done something at least once (workers that
// followed a DCB, a stretch replayed), which it does more or less often
// depending on how far the game runs ahead of its workers, that is on the
// machine's load.
template <typename RouteRan>
const DemoRun& RunUntil(const std::string& name, const std::vector<std::string>& env,
                        const RouteRan& route_ran) {
    const DemoRun* run = &RunOnce("linear", name, env);
    for (int again = 1; again < 10 && run->skip.empty() && !route_ran(*run); ++again) {
        run = &RunOnce("linear", name + "_again" + std::to_string(again), env);
    }
    return *run;
}

// A run with some switches on ended cleanly, silent in the validation layer,
// and left the labels, flips and window of the same run with them off.
void ExpectTheRunOf(const DemoRun& run, const DemoRun& off, const char* what) {
    const std::string log = run.script + run.out + run.err;
    EXPECT_NE(run.script.find("runner status 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("STOP:"), std::string::npos) << log;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    for (const char* label :
         {"demo: end-of-pipe label ", "demo: flips ", "demo: last flip argument "}) {
        EXPECT_EQ(Printed(run.out, label), Printed(off.out, label)) << label;
    }
    ASSERT_TRUE(run.captured) << log;
    ASSERT_EQ(run.capture.width, off.capture.width);
    ASSERT_EQ(run.capture.height, off.capture.height);
    EXPECT_TRUE(run.capture.rgb == off.capture.rgb) << what;
}

// The demo drawing its triangle 10,000 times a frame through each of the
// draw path's memos (the texture bind memo in use and verifying, the
// draw-repeat memo over it and the render-state memo, in use and
// verifying): the same labels, flips and window as the same run with every
// memo off, pixel for pixel, no mismatch found, the validation layer
// silent, and the repeat memo reports its first repeat.
TEST(DemoTriangleMemos, TenThousandDrawsAFrameGiveTheCaptureOfTheMemosOff) {
    const std::vector<std::string> draws = {"TOVI_DEMO_DRAWS=10000", "ORVANE_ASYNC_RECORDING=1"};
    const DemoRun& off = RunOnce("linear", "draws_memos_off", draws);
    if (!off.skip.empty()) {
        GTEST_SKIP() << off.skip;
    }
    ASSERT_TRUE(off.captured) << off.script << off.out << off.err;
    ExpectWindowMatches(off, Pixels::Drawn, 100000);
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* line; // a line the run logs
    };
    const std::vector<Case> cases = {
        {"draws_tex_memo", {"ORVANE_TEX_BIND_MEMO=1"}, "TexBindMemo: enabled, mode=memo"},
        {"draws_tex_memo_verify", {"ORVANE_TEX_BIND_MEMO=2"}, "TexBindMemo: enabled, mode=verify"},
        {"draws_repeat",
         {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1"},
         "DrawRepeat: first repeat at draw "},
        {"draws_repeat_verify",
         {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=2"},
         "DrawRepeat: first repeat at draw "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = draws;
        env.insert(env.end(), c.env.begin(), c.env.end());
        const DemoRun& run = RunOnce("linear", c.name, env);
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("MISMATCH"), std::string::npos) << run.err;
        ExpectTheRunOf(run, off, "the memos changed the window");
    }
}

// The same 10,000 draws a frame with every diagnostic of the draw path on
// (draw sampling, draw and dispatch cost, the draw cost census with its key
// part, the native join census, draw-tag statistics), in one piece and
// through the split command processor with the MtbP1 worker: the same
// labels, flips and window as the run with them off.
TEST(DemoTriangleDiagnostics, TheDiagnosticsLeaveTheCaptureOfThemOff) {
    const std::vector<std::string> draws = {"TOVI_DEMO_DRAWS=10000", "ORVANE_ASYNC_RECORDING=1"};
    const DemoRun& off = RunOnce("linear", "draws_memos_off", draws);
    if (!off.skip.empty()) {
        GTEST_SKIP() << off.skip;
    }
    ASSERT_TRUE(off.captured) << off.script << off.out << off.err;
    const std::vector<std::string> diagnostics = {"ORVANE_DRAW_SAMPLE=1", "ORVANE_DRAW_COST=1",
                                                  "ORVANE_PB_CENSUS=3",   "ORVANE_NATIVE_CENSUS=1",
                                                  "ORVANE_DRAW_TAG=1",    "ORVANE_NATIVE_TIMING=1",
                                                  "ORVANE_MERGE_PROBE=1", "ORVANE_NEO_REG_DIAG=1"};
    for (const char* name : {"draws_diagnostics", "draws_diagnostics_split"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> env = draws;
        env.insert(env.end(), diagnostics.begin(), diagnostics.end());
        if (std::string(name) == "draws_diagnostics_split") {
            env.insert(env.end(), {"ORVANE_CP_SPLIT=2", "ORVANE_MTB_P1=1"});
        }
        const DemoRun& run = RunOnce("linear", name, env);
        ExpectTheRunOf(run, off, "the diagnostics changed the window");
    }
}

// The same 10,000 draws a frame with the A1 census on the back of the split
// command processor, synchronous with its first mode and running ahead with
// the front's register snapshots compared at every DCB start: the census
// ran, found no snapshot differing from the back's mirror, and the labels,
// flips and window are those of the run without it.
TEST(DemoTriangleA1, TheCensusLeavesTheCaptureOfItOff) {
    const std::vector<std::string> draws = {"TOVI_DEMO_DRAWS=10000", "ORVANE_ASYNC_RECORDING=1"};
    const DemoRun& off = RunOnce("linear", "draws_memos_off", draws);
    if (!off.skip.empty()) {
        GTEST_SKIP() << off.skip;
    }
    ASSERT_TRUE(off.captured) << off.script << off.out << off.err;
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"draws_a1_split1", {"ORVANE_CP_SPLIT=1", "ORVANE_A1=1"}, "A1: census on (mode 1)"},
        {"draws_a1_split2",
         {"ORVANE_CP_SPLIT=2", "ORVANE_A1=2"},
         "A1: census on (mode 2): every record counted for its DCB, 5 lines every 65536 DCBs, "
         "the front's register snapshots compared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = draws;
        env.insert(env.end(), c.env.begin(), c.env.end());
        env.push_back("TOVI_GPU_LOG=info");
        const DemoRun& run = RunOnce("linear", c.name, env);
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("A1 snapshot mismatch"), std::string::npos) << run.err;
        ExpectTheRunOf(run, off, "the census changed the window");
    }
}

// The same 10,000 draws a frame with the A2 route asked for on the back of
// the split command processor running ahead, in its first mode and in its
// verifying mode: every DCB travels with its begin record and the front's
// register snapshot, and the labels, flips and window are those of the run
// with A2 off, with the validation layer silent. Once more with indexed
// draws and the GPU-direct pass's switches on, so that the workers'
// translators run: the route's statistics window is printed at the
// window's close, with the DCBs the workers followed and the draws the back
// executed; with native recording's member path and the front's vertex
// inputs besides, the back replays the workers' stretches (mode 1, some
// draws replayed) or only verifies (mode 2, no replay), the capture still
// that of A2 off. How many DCBs the workers follow and how many stretches
// the back replays depends on how far the game runs ahead of the workers,
// that is on the machine's load: a run in which they did none is run
// again (RunUntil).
TEST(DemoTriangleA2, TenThousandDrawsAFrameGiveTheCaptureOfA2Off) {
    const std::vector<std::string> draws = {"TOVI_DEMO_DRAWS=10000", "ORVANE_ASYNC_RECORDING=1"};
    const DemoRun& off = RunOnce("linear", "draws_memos_off", draws);
    if (!off.skip.empty()) {
        GTEST_SKIP() << off.skip;
    }
    ASSERT_TRUE(off.captured) << off.script << off.out << off.err;
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<const char*> lines; // lines the run logs
        bool replays = false;           // the back replays stretches
    };
    const std::vector<Case> cases = {
        {"draws_a2_1", {"ORVANE_A2=1"}, {}},
        {"draws_a2_2", {"ORVANE_A2=2"}, {}},
        {"draws_a2_1_native",
         {"ORVANE_A2=1", "TOVI_DEMO_INDEXED=1", "ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1",
          "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_COHERENT=1",
          "ORVANE_BACK_CLEAN=1", "TOVI_GPU_LOG=info"},
         {"A2 worker 0: translator on", "A2: 3 stretch workers started (mode 1)",
          "A2 (mode 1): window "}},
        // With the front's vertex inputs and native recording's member path
        // the workers get each draw's inputs and ring entry, and the back
        // replays their stretches in mode 1 (mode 2 verifies and replays
        // none); the widest lifetime window keeps more ring entries valid.
        {"draws_a2_1_replay",
         {"ORVANE_A2=1", "ORVANE_NR_WINDOW=16384", "TOVI_DEMO_INDEXED=1", "ORVANE_NATIVE_REC=2",
          "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_PT=1",
          "ORVANE_NATIVE_COHERENT=1", "ORVANE_BACK_CLEAN=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
          "TOVI_GPU_LOG=info"},
         {"A2 worker 0: translator on", "A2 (mode 1): window "},
         true},
        {"draws_a2_2_replay",
         {"ORVANE_A2=2", "TOVI_DEMO_INDEXED=1", "ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=1",
          "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_COHERENT=1",
          "ORVANE_BACK_CLEAN=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "TOVI_GPU_LOG=info"},
         {"A2 worker 0: translator on", "A2 (mode 2): window "},
         false},
    };
    // A figure of the back's A2 windows (" draws/stretch=", the draws each
    // replayed per stretch; " followed by workers=", the DCBs they
    // followed), summed over the windows.
    const auto summed = [](const DemoRun& run, const char* figure) {
        double sum = 0;
        for (size_t at = run.err.find(figure); at != std::string::npos;
             at = run.err.find(figure, at + 1)) {
            sum += std::atof(run.err.c_str() + at + std::strlen(figure));
        }
        return sum;
    };
    const auto replayed_of = [&](const DemoRun& run) { return summed(run, " draws/stretch="); };
    const auto followed_of = [&](const DemoRun& run) {
        return summed(run, " followed by workers=");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = draws;
        env.emplace_back("ORVANE_CP_SPLIT=2");
        env.insert(env.end(), c.env.begin(), c.env.end());
        // A run whose DCBs the back took whole (the front waited) or whose
        // workers were behind follows or replays nothing: the route has not
        // run yet, and the demo runs again.
        const DemoRun& run = RunUntil(c.name, env, [&](const DemoRun& ran) {
            return (c.lines.empty() || followed_of(ran) > 0.0) &&
                   (!c.replays || replayed_of(ran) > 0.0);
        });
        for (const char* line : c.lines) {
            EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
        }
        if (!c.lines.empty()) {
            // The workers followed the frames' DCBs.
            EXPECT_GT(followed_of(run), 0.0) << run.err;
        }
        // The draws each window replayed per stretch: none in mode 2, some
        // in mode 1 (how many depends on how far the game runs ahead of the
        // workers: a ring entry more than the lifetime window behind is
        // refused), the figure recorded.
        const double replayed = replayed_of(run);
        if (c.replays) {
            RecordProperty(std::string(c.name) + "_draws_per_stretch", std::to_string(replayed));
            EXPECT_GT(replayed, 0.0) << "no stretch replayed\n" << run.err;
        } else {
            EXPECT_EQ(replayed, 0.0) << run.err;
        }
        ExpectTheRunOf(run, off, "A2 changed the window");
    }
}

// The same 10,000 draws a frame with the lean pre-parser on behind the split
// command processor running ahead, its workers deciding draws with the
// renderer's graphics services: in shadow parse every DCB is parsed a second
// time by a worker and its records compared with the front's (some jobs
// compared, none differing; also with the four-way draw memo and with the
// vertex inputs derived at parse time); in the two-level mode the workers parse the
// DCBs the back then follows, and with the A2 route on they offer each draw
// to their stretch translators. The labels, flips and window are those of
// the run with it off, pixel for pixel.
TEST(DemoTriangleLean, TenThousandDrawsAFrameGiveTheCaptureOfTheLeanPathOff) {
    const std::vector<std::string> draws = {"TOVI_DEMO_DRAWS=10000", "ORVANE_ASYNC_RECORDING=1"};
    const DemoRun& off = RunOnce("linear", "draws_memos_off", draws);
    if (!off.skip.empty()) {
        GTEST_SKIP() << off.skip;
    }
    ASSERT_TRUE(off.captured) << off.script << off.out << off.err;
    struct Case {
        const char* name;
        const char* mode;
        const char* line;
        bool compares;
        const char* extra;       // another switch, or null
        bool translates = false; // the workers' stretch translators run
    };
    const char* const shadow = "shadow parse workers started (mode 1)";
    for (const Case& c :
         {Case{"draws_lean_1", "1", shadow, true, nullptr},
          // The four-way draw memo, and the vertex inputs derived by the
          // workers (compared with the front's too).
          Case{"draws_lean_1_perdraw", "1", shadow, true, "ORVANE_LEAN_PERDRAW=1"},
          Case{"draws_lean_1_derive", "1", shadow, true, "ORVANE_CP_SPLIT_FRONT_DERIVE=1"},
          Case{"draws_lean_2", "2", "Lean L2: on (128 job channels of 1 MB)", false, nullptr},
          // With the A2 route the workers also hand their draws to a stretch
          // translator each.
          Case{"draws_lean_2_a2", "2", "Lean L2: on (128 job channels of 1 MB)", false,
               "ORVANE_A2=1", true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = draws;
        env.insert(env.end(), {"ORVANE_CP_SPLIT=2", std::string("ORVANE_LEAN_PARSE=") + c.mode,
                               "TOVI_GPU_LOG=info"});
        if (c.extra != nullptr) {
            env.emplace_back(c.extra);
        }
        // Whether the workers compared spans, or parsed draws that the back
        // followed (RunUntil).
        const auto workers_ran = [&](const DemoRun& ran) {
            return c.compares ? testing_support::LeanSpansCompared(ran.err).first > 0
                              : ran.err.find("Lean L2 phases: 0 worker draws") == std::string::npos;
        };
        const DemoRun& run = RunUntil(c.name, env, workers_ran);
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Lean verify:"), std::string::npos) << run.err;
        if (c.compares) {
            const auto [compared, bad] = testing_support::LeanSpansCompared(run.err);
            EXPECT_GT(compared, 0u) << run.err;
            EXPECT_EQ(bad, 0u) << run.err;
        } else {
            // The workers parsed the draws the back followed.
            EXPECT_NE(run.err.find("Lean L2 phases: "), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("Lean L2 phases: 0 worker draws"), std::string::npos) << run.err;
        }
        if (c.translates) {
            // Every draw the workers walked was offered to a translator
            // (and refused, with a reason, on this route).
            EXPECT_NE(run.err.find("Lean L3: worker draws walked "), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("refusals (cumulative, of 0):"), std::string::npos) << run.err;
        }
        ExpectTheRunOf(run, off, "the lean path changed the window");
    }
}

// The same 10,000 draws a frame, indexed and with the switches under which
// the A2 workers' stretches replay (native recording's member path, the
// GPU-direct pass, the front's vertex inputs), through the lean
// pre-parser's two-level mode with the A2 route: in mode 1 the back follows
// the workers' job channels and replays their stretches (some are replayed),
// in mode 2 it executes every record and checks each stretch against its
// own execution, and every check line of the lean window reads BAD 0. The
// labels, flips and window are those of the split route alone with the same
// switches, pixel for pixel, with the validation layer silent.
TEST(DemoTriangleLean, TwoLevelModeWithA2GivesTheCaptureOfTheSplitRouteAlone) {
    std::vector<std::string> env = {
        "TOVI_DEMO_DRAWS=10000",      "ORVANE_ASYNC_RECORDING=1", "ORVANE_CP_SPLIT=2",
        "TOVI_DEMO_INDEXED=1",        "ORVANE_NR_WINDOW=16384",   "ORVANE_NATIVE_REC=2",
        "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1",     "ORVANE_NATIVE_PT=1",
        "ORVANE_NATIVE_COHERENT=1",   "ORVANE_BACK_CLEAN=1",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
        "TOVI_GPU_LOG=info"};
    const DemoRun& split = RunOnce("linear", "t34_draws_split_replay_switches", env);
    if (!split.skip.empty()) {
        GTEST_SKIP() << split.skip;
    }
    ASSERT_TRUE(split.captured) << split.script << split.out << split.err;
    env.emplace_back("ORVANE_LEAN_PARSE=2");
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(std::string("ORVANE_A2=") + mode);
        std::vector<std::string> run_env = env;
        run_env.push_back(std::string("ORVANE_A2=") + mode);
        // The stretches the back replayed, by the lean windows.
        const auto replayed_of = [](const DemoRun& ran) {
            double replayed = 0;
            const std::string published = "| back: published ";
            for (size_t at = ran.err.find(published); at != std::string::npos;
                 at = ran.err.find(published, at + 1)) {
                replayed += std::atof(ran.err.c_str() + at + published.size());
            }
            return replayed;
        };
        // The checks of the stretches in mode 2: their register runs, render
        // keys, clip planes and the state after their last draws.
        const char* const stretch_checks[] = {"A2=2 pre-delta words ", "render key ",
                                              "clip planes ", "delta words "};
        const auto checked = [](const std::vector<testing_support::LeanCheck>& checks,
                                const char* label) {
            const auto found = std::ranges::find_if(
                checks, [label](const auto& check) { return std::string(check.label) == label; });
            return found == checks.end() ? uint64_t{0} : uint64_t{found->checked};
        };
        // Once the workers keep up, some stretch is replayed in mode 1, and
        // checked in mode 2 (RunUntil).
        const DemoRun& run =
            RunUntil(std::string("t34_draws_lean_2_a2_") + mode, run_env, [&](const DemoRun& ran) {
                if (std::string(mode) == "1") {
                    return replayed_of(ran) > 0.0;
                }
                const auto checks = testing_support::LeanChecks(ran.err);
                return std::ranges::all_of(
                    stretch_checks, [&](const char* label) { return checked(checks, label) > 0; });
            });
        EXPECT_NE(run.err.find("Lean L2: on (128 job channels of 1 MB)"), std::string::npos)
            << run.err;
        const double replayed = replayed_of(run);
        const std::vector<testing_support::LeanCheck> checks = testing_support::LeanChecks(run.err);
        if (std::string(mode) == "1") {
            EXPECT_GT(replayed, 0.0) << run.err;
        } else {
            EXPECT_EQ(replayed, 0.0) << run.err;
            for (const testing_support::LeanCheck& check : checks) {
                EXPECT_EQ(check.bad, 0u) << check.label << "\n" << run.err;
            }
            // The stretches were checked.
            for (const char* label : stretch_checks) {
                const auto found = std::ranges::find_if(checks, [label](const auto& check) {
                    return std::string(check.label) == label;
                });
                ASSERT_NE(found, checks.end());
                EXPECT_GT(found->checked, 0u) << label << "\n" << run.err;
            }
            // No warning of a failed check: every "Lean L3 verify:" line is
            // the window's count of skipped buffer checks.
            const std::string verify = "Lean L3 verify: ";
            for (size_t at = run.err.find(verify); at != std::string::npos;
                 at = run.err.find(verify, at + 1)) {
                EXPECT_EQ(run.err.compare(at + verify.size(), 22, "buffer checks skipped "), 0)
                    << run.err.substr(at, run.err.find('\n', at) - at);
            }
        }
        ExpectTheRunOf(run, split, "lean L2 with A2 changed the window");
    }
}

// The demo's own frames (not the 10,000-draw frames of the slow runs above)
// through the split command processor running ahead with the lean
// pre-parser in shadow parse: its workers parse each DCB a second time and
// their records compare with the front's (some spans compared, none
// differing), and the labels, flips and window are the default route's,
// pixel for pixel, with the validation layer silent.
TEST(DemoLeanShadowParse, TheCaptureIsTheDefaultRoutes) {
    const DemoRun& off = RunOnce("linear");
    if (!off.skip.empty()) {
        GTEST_SKIP() << off.skip;
    }
    ASSERT_TRUE(off.captured) << off.script << off.out << off.err;
    // How many spans the workers compare depends on how far the game runs
    // ahead of them (RunUntil).
    const DemoRun& run = RunUntil(
        "lean_shadow", {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=1", "TOVI_GPU_LOG=info"},
        [](const DemoRun& ran) { return testing_support::LeanSpansCompared(ran.err).first > 0; });
    EXPECT_NE(run.err.find("shadow parse workers started (mode 1)"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Lean verify:"), std::string::npos) << run.err;
    const auto [compared, bad] = testing_support::LeanSpansCompared(run.err);
    EXPECT_GT(compared, 0u) << run.err;
    EXPECT_EQ(bad, 0u) << run.err;
    ExpectTheRunOf(run, off, "the lean path changed the window");
}

// Each frame the CPU rewrites in place the turn constants the compute
// program reads, and the draw reads the vertices the compute program wrote,
// so a route that left a GPU copy stale draws another frame's triangle.
// Through each of the buffer cache's upload routes the demo must leave the
// labels, flips and window of the default route, pixel for pixel, with the
// validation layer silent and every verifying mode finding nothing: the
// back-clean tracker (its verifying mode), upload-ahead (with its
// statistics) and native coherence behind the split command processor
// running ahead (verifying) read the vertices through the fetch
// subroutine's vertex inputs; the lean read binding (verifying) and the
// host mirror read them through the vertex program's own buffer bindings
// (TOVI_DEMO_VERTEX=direct), whose default route draws the same picture.
TEST(DemoBufferRoutes, EachUploadRouteGivesTheCaptureOfTheDefaultRoute) {
    const DemoRun& plain = RunOnce("linear");
    if (!plain.skip.empty()) {
        GTEST_SKIP() << plain.skip;
    }
    ASSERT_TRUE(plain.captured) << plain.script << plain.out << plain.err;
    const std::vector<std::string> direct = {"TOVI_DEMO_VERTEX=direct"};
    const DemoRun& direct_plain = RunOnce("linear", "buffers_direct", direct);
    ExpectTheRunOf(direct_plain, plain, "the vertex program's own bindings changed the window");
    struct Case {
        const char* name;
        bool direct;
        std::vector<std::string> env;
        std::vector<const char*> lines;  // lines the run logs
        std::vector<const char*> absent; // lines it must not log
    };
    const std::vector<Case> cases = {
        {"buffers_back_clean",
         false,
         {"ORVANE_BACK_CLEAN=2", "ORVANE_READ_SYNC_FAST=2"},
         {},
         {"BackClean mismatch", "ReadSyncFast verify:"}},
        {"buffers_upload_ahead",
         false,
         {"ORVANE_UPLOAD_AHEAD=256", "ORVANE_UPLOAD_AHEAD_STATS=1"},
         {},
         {}},
        {"buffers_coherent",
         false,
         {"ORVANE_CP_SPLIT=2", "ORVANE_BACK_CLEAN=1", "ORVANE_NATIVE_COHERENT=2"},
         {"CpSplit: on (run-ahead"},
         {"NativeCoherent: needs", "NativeCoherent verify: BAD",
          "NativeCoherent verify: CP-written"}},
        {"buffers_lean",
         true,
         {"ORVANE_LEAN_BIND=2", "ORVANE_LEAN=1", "ORVANE_READ_BIND_MEMO=1",
          "ORVANE_READ_SYNC_FAST=1", "ORVANE_BACK_CLEAN=1"},
         {"LeanBind: mode=2 lean read path on"},
         {"LeanBind verify: lean read"}},
        {"buffers_mirror",
         true,
         {"ORVANE_HOST_MIRROR=1"},
         {"ORVANE_HOST_MIRROR: on", "HostMirror: imported backing chunk"},
         {"HostMirror: import of chunk"}},
        {"buffers_mirror_back_clean_ahead",
         true,
         {"ORVANE_HOST_MIRROR=1", "ORVANE_BACK_CLEAN=1", "ORVANE_UPLOAD_AHEAD=16"},
         {"HostMirror: imported backing chunk"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.direct ? direct : std::vector<std::string>{};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const DemoRun& run = RunOnce("linear", c.name, env);
        for (const char* line : c.lines) {
            EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
        }
        for (const char* line : c.absent) {
            EXPECT_EQ(run.err.find(line), std::string::npos) << line << "\n" << run.err;
        }
        ExpectTheRunOf(run, c.direct ? direct_plain : plain, "the route changed the window");
    }
}

// The shell driving a run that captures the window more than once: it starts
// the runner, waits for `$wait` in its output, finds the window and captures
// it as plain.xwd. Then `$steps` runs with the helpers `capture NAME` and
// `until_differs NAME` / `until_same NAME` (captures NAME.xwd again and
// again, up to 600 times 0.1 s, until it differs from or equals plain.xwd)
// and `key KEY` (sends the key to the window), and the window is closed.
const char* const kCaptureScript = R"(
runner=$1 image=$2 app0=$3 out=$4 python=$5 close=$6 wait=$7 steps=$8
"$runner" "$image" --app0 "$app0" --user "$out/user" --timeout 120 \
  >"$out/runner.out" 2>"$out/runner.err" &
pid=$!
i=0
while ! grep -q "$wait" "$out/runner.out" 2>/dev/null; do
  i=$((i+1)); [ $i -gt 900 ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
capture() { xwd -silent -id "$wid" >"$out/$1.xwd"; }
until_differs() {
  n=0
  while capture "$1" && cmp -s "$out/$1.xwd" "$out/plain.xwd"; do
    n=$((n+1)); [ $n -gt 600 ] && break; sleep 0.1
  done
}
until_same() {
  n=0
  while capture "$1" && ! cmp -s "$out/$1.xwd" "$out/plain.xwd"; do
    n=$((n+1)); [ $n -gt 600 ] && break; sleep 0.1
  done
}
key() { xdotool key --window "$wid" "$1"; }
if kill -0 $pid 2>/dev/null; then
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name '.+' | head -n 1)
  sleep 1
  capture plain
  eval "$steps"
  "$python" "$close" "$wid"
fi
wait $pid
echo "runner status $?"
)";

struct Captured {
    std::string skip, script, out, err, folder;
    std::map<std::string, testing_support::Capture> captures; // by name
    bool Has(const std::string& name) const {
        return captures.count(name) != 0;
    }
};

// Runs the demo under the capture script with `extra_env`, waiting for
// `wait`, then `steps`; reads back the captures named in `names`.
Captured RunCaptures(const std::string& name, const std::vector<std::string>& extra_env,
                     const std::string& wait, const std::string& steps,
                     const std::vector<std::string>& names) {
    Captured run;
    run.skip = SkipReason();
    if (!run.skip.empty()) {
        return run;
    }
    run.folder = testing_support::ScratchPath("demo_triangle_" + name);
    std::filesystem::remove_all(run.folder);
    std::filesystem::create_directories(run.folder);
    std::ofstream(run.folder + "/tovi.ini") << "output_res=1280x720\n";
    const auto driven = RunProgram({TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1920x1080x24", "/bin/sh",
                                    "-c", kCaptureScript, "sh", BuiltProgram("runner"),
                                    std::string(TOVI_GUEST_DIR) + "/demo.bin", TOVI_DEMO_APP0,
                                    run.folder, TOVI_PYTHON, TOVI_CLOSE_WINDOW, wait, steps},
                                   DemoEnv(run.folder, "linear", extra_env));
    run.script = driven.out + driven.err;
    run.out = ReadFile(run.folder + "/runner.out");
    run.err = ReadFile(run.folder + "/runner.err");
    for (const std::string& capture : names) {
        testing_support::Capture read;
        if (testing_support::ReadXwd(run.folder + "/" + capture + ".xwd", read)) {
            run.captures.emplace(capture, std::move(read));
        }
    }
    return run;
}

// Pixels that differ between two captures of one size.
size_t Differing(const testing_support::Capture& a, const testing_support::Capture& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); ++i) {
        n += a.rgb[i] != b.rgb[i] ? 1 : 0;
    }
    return n;
}

// The menu over the running frames: the demo holds its frame, drawn and
// flipped again and again; a synthesized Insert opens the menu, whose
// window then covers part of the frame (the capture differs from the frame
// without it, yet most of the frame stays as it was), and a second Insert
// closes it: the window shows the frame without the menu again, pixel for
// pixel, and the closing saved the settings file.
TEST(DemoMenu, InsertOpensTheMenuOverTheRunningFramesAndClosesIt) {
    const Captured run =
        RunCaptures("menu", {}, OnScreen(kFrame),
                    "key Insert; until_differs menu; key Insert; until_same closed",
                    {"plain", "menu", "closed"});
    if (!run.skip.empty()) {
        GTEST_SKIP() << run.skip;
    }
    const std::string log = run.script + run.out + run.err;
    EXPECT_NE(run.script.find("runner status 0\n"), std::string::npos) << log;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    EXPECT_NE(run.out.find("Overlay: menu ready (Insert or R3+L2)\n"), std::string::npos)
        << run.out;
    ASSERT_TRUE(run.Has("plain") && run.Has("menu") && run.Has("closed")) << log;
    const auto& plain = run.captures.at("plain");
    const auto& menu = run.captures.at("menu");
    const auto& closed = run.captures.at("closed");
    Reference reference;
    ASSERT_TRUE(MakeReference(run.folder, kFrame, reference));
    ASSERT_EQ(plain.width, reference.width);
    ASSERT_EQ(plain.height, reference.height);
    EXPECT_LE(Compare(plain, reference, Pixels::Drawn).worst, 2);
    ASSERT_EQ(menu.rgb.size(), plain.rgb.size());
    const size_t covered = Differing(menu, plain);
    EXPECT_GT(covered, 20000u) << "the menu did not open";
    EXPECT_LT(covered, plain.rgb.size() / 2) << "the menu covers the whole frame";
    EXPECT_EQ(Differing(closed, plain), 0u) << "the menu did not close";
    EXPECT_NE(ReadFile(run.folder + "/tovi.ini").find("menu_tab="), std::string::npos)
        << ReadFile(run.folder + "/tovi.ini");
}

// Without TOVI_DEMO_FRAMES the demo keeps drawing and flipping: after its
// figures at frame 2 the triangle turns on (a later capture differs from
// the first) while the quad stays as the reference has it, until the
// window closes.
TEST(DemoTurns, TheTriangleTurnsUntilTheWindowCloses) {
    const Captured run = RunCaptures("turning", {"TOVI_DEMO_FRAMES"},
                                     "demo: the triangle turns until the window closes",
                                     "until_differs later", {"plain", "later"});
    if (!run.skip.empty()) {
        GTEST_SKIP() << run.skip;
    }
    const std::string log = run.script + run.out + run.err;
    EXPECT_NE(run.script.find("runner status 0\n"), std::string::npos) << log;
    EXPECT_NE(run.out.find(OnScreen(2) + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Window: window close button: closing the game\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    ASSERT_TRUE(run.Has("plain") && run.Has("later")) << log;
    const auto& plain = run.captures.at("plain");
    const auto& later = run.captures.at("later");
    EXPECT_GT(Differing(plain, later), 100u) << "the triangle did not turn";
    Reference reference;
    ASSERT_TRUE(MakeReference(run.folder, 1, reference));
    ASSERT_EQ(plain.width, reference.width);
    for (const auto* capture : {&plain, &later}) {
        // The quad's square alone: the same texels whatever the angle.
        size_t wrong = 0;
        for (uint32_t y = kDemoQuadTop; y < kDemoQuadBottom; ++y) {
            for (uint32_t x = kDemoQuadLeft; x < kDemoQuadRight; ++x) {
                const uint8_t* want = &reference.pixels[(size_t{y} * reference.width + x) * 4];
                const uint32_t got = capture->rgb[size_t{y} * capture->width + x];
                const int have[3] = {int(got >> 16 & 255), int(got >> 8 & 255), int(got & 255)};
                for (int c = 0; c < 3; ++c) {
                    wrong += std::abs(have[c] - int{want[c]}) > 2 ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// The tone: the demo's thread plays it through an audio output port, on the
// silent sink (TOVI_AUDIO=none) paced to the audio rate, into the raw dump
// (TOVI_AUDIO_DUMP): stereo 16-bit, both channels equal, the tone's buffers
// then the silent tail; the zero crossings of the tone give its frequency,
// 440 Hz within 0.5 Hz, at the level the demo plays; the demo ends at
// frame 2 (TOVI_DEMO_EXIT=1) once the tone has played, no sooner than the
// silent sink's pacing allows.
TEST(DemoTone, TheToneReachesTheAudioDumpAtItsFrequency) {
    const std::string skip = SkipReason();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const std::string folder = testing_support::ScratchPath("demo_triangle_tone");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/tovi.ini") << "output_res=1280x720\n";
    std::vector<std::string> env =
        DemoEnv(folder, "linear", {"TOVI_DEMO_FRAMES", "TOVI_DEMO_EXIT=1"});
    env.push_back("TOVI_AUDIO_DUMP=" + folder + "/tone");
    const auto run =
        RunProgram({TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1920x1080x24", BuiltProgram("runner"),
                    std::string(TOVI_GUEST_DIR) + "/demo.bin", "--app0", TOVI_DEMO_APP0, "--user",
                    folder + "/user", "--timeout", "120"},
                   env);
    const std::string log = run.out + run.err;
    ASSERT_EQ(run.status, 0) << log;
    EXPECT_NE(run.out.find("Runtime: audio backend timer (silent)\n"), std::string::npos) << log;
    EXPECT_NE(run.out.find("Runtime: audio port 0 opened (type 0, 2 ch, s16, 512 frames)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("demo: playing a 440 Hz tone for 640 ms on audio port "
                           "0x0000000020000000\n"),
              std::string::npos)
        << run.out;
    const int buffers = kDemoToneBuffers + kDemoToneTail;
    EXPECT_NE(run.out.find("Runtime: audio ports opened=1, buffers output=" +
                           std::to_string(buffers) + "\n"),
              std::string::npos)
        << run.out;
    // Paced: each buffer after the first waits for its turn.
    const std::string played = "demo: tone played (" + std::to_string(buffers) + " buffers in ";
    const size_t at = run.out.find(played);
    ASSERT_NE(at, std::string::npos) << run.out;
    const long ms = std::strtol(run.out.c_str() + at + played.size(), nullptr, 10);
    EXPECT_GE(ms, (buffers - 1) * kDemoToneFrames * 1000L / 48000) << run.out;
    EXPECT_LT(run.out.find(played), run.out.find("Runtime: guest requested exit(0)")) << run.out;

    const std::string dump = ReadFile(folder + "/tone.port0.2ch.s16");
    ASSERT_EQ(dump.size(), size_t{buffers} * kDemoToneFrames * 4);
    std::vector<int16_t> samples(dump.size() / 2);
    std::memcpy(samples.data(), dump.data(), dump.size());
    const size_t frames = samples.size() / 2, tone = size_t{kDemoToneBuffers} * kDemoToneFrames;
    int peak = 0;
    size_t channels_differ = 0, tail_sound = 0;
    for (size_t f = 0; f < frames; ++f) {
        channels_differ += samples[2 * f] != samples[2 * f + 1] ? 1 : 0;
        if (f < tone) {
            peak = std::max(peak, std::abs(int{samples[2 * f]}));
        } else {
            tail_sound += samples[2 * f] != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(channels_differ, 0u);
    EXPECT_EQ(tail_sound, 0u);
    EXPECT_GE(peak, 7900);
    EXPECT_LE(peak, 8000);
    // Rising zero crossings, placed between samples by linear interpolation,
    // over the tone past its fades.
    std::vector<double> rising;
    for (size_t f = 480; f + 1 < tone - 480; ++f) {
        const double a = samples[2 * f], b = samples[2 * (f + 1)];
        if (a < 0 && b >= 0) {
            rising.push_back(double(f) + a / (a - b));
        }
    }
    ASSERT_GE(rising.size(), 100u);
    const double hz = 48000.0 * double(rising.size() - 1) / (rising.back() - rising.front());
    RecordProperty("tone_hz", std::to_string(hz));
    EXPECT_NEAR(hz, double{kDemoToneHz}, 0.5);
}

// scripts/demo.sh without a display: the device list, the smoke test, how to
// open the menu, take a screenshot and end the demo, the demo's own lines
// (30 frames on Xvfb, the tone played) and the runner's report, about a
// screenful; the library's warnings and the loader's progress are left to
// the log the script names, and the status is the runner's.
TEST(DemoScript, PrintsAShortReport) {
    const std::string skip = SkipReason();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    const auto run = RunProgram(
        {TOVI_DEMO_SCRIPT}, {"DISPLAY", "WAYLAND_DISPLAY", "TOVI_BUILD_DIR=" TOVI_BUILD_ROOT,
                             "TOVI_CONFIG", "TOVI_GPU_LOG", "TOVI_AUDIO=none", "TOVI_DEMO_FRAMES",
                             "TOVI_DEMO_EXIT", "TOVI_DEMO_DRAWS", "TOVI_DEMO_TILING"});
    const std::string out = run.out + run.err;
    ASSERT_EQ(run.status, 0) << out;
    for (const char* line :
         {"== gpuprobe --list\n", "== runner --vulkan-only\n", "readback PASS\n",
          "  Insert opens and closes the in-game menu (R3+L2 on a pad)\n",
          "  F12 saves a screenshot into " TOVI_BUILD_ROOT "/demo/user/screenshots\n",
          "  closing the window ends the demo\n", "Overlay: menu ready (Insert or R3+L2)\n",
          "demo: linear display buffers\n", "demo: frame 30 on screen\n",
          "demo: tone played (68 buffers in ", "Runtime: audio backend timer (silent)\n",
          "Runtime: audio ports opened=1, buffers output=68\n",
          "Runtime: memory operations=", " more lines in " TOVI_BUILD_ROOT "/demo/demo.log)\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("<Warning>"), std::string::npos) << out;
    EXPECT_EQ(out.find("<Info>"), std::string::npos) << out;
    EXPECT_EQ(out.find("Runtime: mapped direct memory"), std::string::npos) << out;
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 60) << out;
    // The whole output is in the log.
    const std::string log = ReadFile(TOVI_BUILD_ROOT "/demo/demo.log");
    EXPECT_NE(log.find("Runtime: mapped direct memory"), std::string::npos) << log;
    EXPECT_NE(log.find("demo: frame 30 on screen\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(DisplayBuffers, DemoTriangle,
                         testing::Values("linear", "tiled", "linear-lanes", "linear-asc",
                                         "linear-asclane", "linear-asclanewar", "linear-split",
                                         "linear-split1v", "linear-split2v"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
