// A guest program builds a frame with the graphics driver's entry points,
// submits it and waits for its end-of-pipe event on a kernel event queue;
// the runner binds every import by NID through the graphics library.
// Hostile guests of the graphics driver and the media player end by error
// codes, clean exits or a guest-fault report, never by a host fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/lean_log.h"
#include "support/native_stats_order.h"
#include "support/subprocess.h"
#include "guest/gnm_guest_run.h"
#include "support/xwd_capture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace gnm_guest_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::Capture;
using testing_support::ReadXwd;
using testing_support::RunProgram;

// The 18 characters after `key` in a guest's output ("0x" and 16 hex
// digits), or "" when the line is missing.
std::string ChecksumAfter(const std::string &out, const std::string &key) {
  const size_t at = out.find(key);
  return at == std::string::npos ? std::string{} : out.substr(at + key.size(), 18);
}

TEST(GnmGuest, FrameReachesItsEndOfPipeEvent) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const auto run = RunGuest("gnm_frame");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok label written before the interrupt\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok event type 64\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
  // The graphics library's lines of the final report, once each, in order,
  // right before the memory operations.
  const std::string report =
      "Runtime: GPU draws skipped, input in pieces on every binding pass=0\n"
      "Runtime: GPU indirect counts clamped on the GPU: draws=0, dispatches=0, not clamped=0\n"
      "GPU: refused guest values: draws skipped=0, dispatches skipped=0, compute queue maps "
      "refused=0, precompiled programs skipped=0, variants not built=0\n"
      "Runtime: memory operations=";
  const size_t at = run.out.find(report);
  EXPECT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Runtime: GPU draws skipped", at + 1), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("GPU: refused guest values", at + report.size()), std::string::npos)
      << run.out;
}

TEST(GnmGuest, SubmitAndFlipFlipsEveryFrameInBothFlipModes) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const auto run = RunGuest("gnm_flip");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok ten frames with flip mode 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok ten frames with flip mode 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok twenty flips shown\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("not in guest memory"), std::string::npos) << run.err;
}

// Transfer packets write guest memory through the GPU caches: the CPU reads
// a fill, a copy and a data write back after the end-of-pipe event, and a
// copy from a source the CPU rewrote meanwhile takes the new words.
TEST(GnmGuest, TransferPacketsReachMemoryTheCpuReads) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const auto run = RunGuest("gnm_transfer");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  for (const char *line :
       {"ok fill reaches memory\n", "ok copy reaches memory\n", "ok write reaches memory\n",
        "ok second copy sees the CPU's words\n", "failures: 0x0000000000000000\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err;
  }
  EXPECT_EQ(run.out.find("STOP:"), std::string::npos) << run.out;
}

// A byte of the sRGB buffer after sampling (sRGB decode) and the
// post-processing pass at gamma 1.0 (the sRGB encode), as a byte.
int AfterPostProcessing(int byte) {
  const double c = byte / 255.0;
  const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  const double encoded =
      linear < 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(std::clamp(encoded, 0.0, 1.0) * 255.0));
}

// The largest difference of any channel between the capture and the guest's
// pattern letterboxed into it (rows above `top` and below the pattern
// black); -1 when the sizes differ.
int WorstDifference(const Capture &capture, uint32_t top) {
  constexpr uint32_t kWidth = 640, kHeight = 360;
  if (capture.width != kWidth || capture.height != kHeight + 2 * top) return -1;
  int worst = 0;
  for (uint32_t y = 0; y < capture.height; y++) {
    for (uint32_t x = 0; x < capture.width; x++) {
      int want[3] = {0, 0, 0};
      if (y >= top && y < top + kHeight) {
        const uint32_t py = y - top;
        want[0] = AfterPostProcessing(x & 255);
        want[1] = AfterPostProcessing(py & 255);
        want[2] = AfterPostProcessing((x ^ py) & 255);
      }
      const uint32_t got = capture.rgb[size_t{y} * capture.width + x];
      const int have[3] = {int(got >> 16 & 255), int(got >> 8 & 255), int(got & 255)};
      for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(have[c] - want[c]));
    }
  }
  return worst;
}

// The guest fills a display buffer on the CPU, registers it and flips it
// through the real imports; the window, resized with xdotool to the
// buffer's size and then to a taller one, is captured with xwd once the
// presenter has rebuilt its swapchain at the window's new size and eight
// flips have been shown after that (each wait bounded). Each capture
// equals the pattern after the post-processing formula (within one level
// per channel), letterboxed with black bars of 60 rows in the taller
// window. The validation layer stays silent.
TEST(GnmGuest, FlippedBufferReachesTheWindow) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  if (RunProgram({"/bin/sh", "-c", "command -v xwd && command -v xdotool"}).status != 0) {
    GTEST_SKIP() << "xwd or xdotool is not installed (scripts/setup.sh installs x11-apps and "
                    "xdotool)";
  }
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::string folder = testing_support::ScratchPath("gnm_present");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string config = folder + "/tovi.ini";
  // The runner in the background; once the guest presents, resize and
  // capture twice, then ask the guest to stop and wait for it. A capture
  // waits (at most 600 s each, the runner's watchdog) for the swapchain
  // rebuilt at the new size (the presenter's debug line) and for eight
  // flips after it, so frames of the new size have reached the window
  // whatever the machine's load.
  const char *script = R"sh(
runner=$1 image=$2 app0=$3 out=$4
"$runner" "$image" --app0 "$app0" --user "$out/user" --timeout 600 >"$out/runner.out" \
  2>"$out/runner.err" &
pid=$!
i=0
while ! grep -q presenting "$out/runner.out" 2>/dev/null; do
  i=$((i+1)); [ $i -gt 6000 ] && break; kill -0 $pid 2>/dev/null || break; sleep 0.1
done
wid=$(xdotool search --sync --onlyvisible --name '.+' | head -n 1)
flips() { grep -c '^flip$' "$out/runner.out"; }
capture() {
  xdotool windowsize "$wid" "$1" "$2"
  i=0
  until grep -q "Recreate the swapchain: width=$1 height=$2 " "$out/runner.err"; do
    i=$((i+1)); [ $i -gt 6000 ] && { echo "no swapchain of $1x$2"; break; }; sleep 0.1
  done
  shown=$(( $(flips) + 8 )) i=0
  until [ "$(flips)" -ge "$shown" ]; do
    i=$((i+1)); [ $i -gt 6000 ] && { echo "no flips after $1x$2"; break; }; sleep 0.1
  done
  xwd -silent -id "$wid" >"$out/$3.xwd"
}
capture 640 360 same
capture 640 480 taller
touch "$out/stop"
wait $pid
echo "runner status $?"
)sh";
  const auto run = RunProgram(
      {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1024x768x24", "/bin/sh", "-c", script, "sh",
       BuiltProgram("runner"), std::string(TOVI_GUEST_DIR) + "/gnm_present.bin", TOVI_DEMO_APP0,
       folder},
      {"TOVI_CONFIG=" + config, "SDL_VIDEO_DRIVER=x11", "TOVI_GUEST_STOP=" + folder + "/stop",
       "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=debug"});
  std::ifstream out_file{folder + "/runner.out"}, err_file{folder + "/runner.err"};
  const std::string out{std::istreambuf_iterator<char>{out_file}, std::istreambuf_iterator<char>{}};
  const std::string err{std::istreambuf_iterator<char>{err_file}, std::istreambuf_iterator<char>{}};
  EXPECT_NE(run.out.find("runner status 0\n"), std::string::npos)
      << run.out << run.err << out << err;
  EXPECT_EQ(run.out.find("no swapchain of"), std::string::npos) << run.out << err;
  EXPECT_EQ(run.out.find("no flips after"), std::string::npos) << run.out << err;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  EXPECT_NE(out.find("failures: 0x0000000000000000\n"), std::string::npos) << out;
  Capture same, taller;
  ASSERT_TRUE(ReadXwd(folder + "/same.xwd", same)) << run.out << run.err;
  ASSERT_TRUE(ReadXwd(folder + "/taller.xwd", taller)) << run.out << run.err;
  EXPECT_EQ(same.width, 640u);
  EXPECT_EQ(same.height, 360u);
  EXPECT_EQ(taller.height, 480u);
  const int worst_same = WorstDifference(same, 0);
  const int worst_taller = WorstDifference(taller, 60);
  EXPECT_GE(worst_same, 0);
  EXPECT_LE(worst_same, 1);
  EXPECT_GE(worst_taller, 0);
  EXPECT_LE(worst_taller, 1);
  // The log runs at debug for the swapchain's line; the messenger's debug
  // lines are the loader's notes, which the info level never shows.
  std::string above_debug;
  for (size_t at = 0; at < err.size();) {
    const size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (line.find("] <Debug> ") == std::string::npos) above_debug += line + "\n";
    at = end + 1;
  }
  EXPECT_EQ(vk_probe::MessengerLines(above_debug, out), "");
  std::filesystem::remove_all(folder);
}

// A game that calls exit() with frames still queued for the present thread
// and submissions on the GPU ends with its own status, no host fault and no
// stop line, run after run; the runner's watchdog (status 142) would
// catch a hang at exit. It allows 600 s, far beyond a run: one that takes
// 10 s alone takes 45 s or more on a machine loaded three times over.
// TOVI_SLOW_TESTS=1 runs it 200 times.
namespace {

// Runs gnm_exit_flips `runs` times with `environment` added; "" when every
// run ended cleanly, else the failed run's output.
std::string ExitFlipRuns(const std::string &name, int runs, std::vector<std::string> environment) {
  const std::string folder = testing_support::ScratchPath(name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const char *script = R"(
runner=$1 image=$2 app0=$3 out=$4 runs=$5
i=0
while [ $i -lt "$runs" ]; do
  i=$((i+1))
  rm -rf "$out/user"
  "$runner" "$image" --app0 "$app0" --user "$out/user" --timeout 600 >"$out/run.out" \
    2>"$out/run.err"
  status=$?
  if [ $status -ne 0 ] || ! grep -q "frames submitted" "$out/run.out" ||
     grep -q -e "Host fault" -e "STOP:" "$out/run.out" "$out/run.err"; then
    echo "run $i ended with status $status"
    tail -n 30 "$out/run.out"; tail -n 60 "$out/run.err"
    exit 1
  fi
done
echo "$runs runs clean"
)";
  environment.push_back("TOVI_CONFIG=" + folder + "/tovi.ini");
  environment.push_back("SDL_VIDEO_DRIVER=x11");
  // Every run has its own watchdog, and the loop ends at the first run that
  // fails; the child's deadline grows with the runs, so that many runs on a
  // slow build (ThreadSanitizer on a loaded machine: about 4.5 s a run) are
  // never cut short by a bound meant for one.
  const auto deadline = testing_support::ChildDeadline() +
                        std::chrono::seconds{runs * testing_support::kRunnerWatchdogSeconds};
  const auto run = testing_support::RunProgramFor(
      {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 1280x800x24", "/bin/sh", "-c", script, "sh",
       BuiltProgram("runner"), std::string(TOVI_GUEST_DIR) + "/gnm_exit_flips.bin", TOVI_DEMO_APP0,
       folder, std::to_string(runs)},
      environment, deadline);
  std::filesystem::remove_all(folder);
  if (run.status == 0 &&
      run.out.find(std::to_string(runs) + " runs clean\n") != std::string::npos) {
    return "";
  }
  return "status " + std::to_string(run.status) + "\n" + run.out + run.err;
}

// The split channel's routes, where the flip's label write and its flip
// interrupt run at different times: the present thread's release of the
// buffer's older flip can come between them.
constexpr std::array<const char *, 2> kExitFlipSplitRoutes = {"ORVANE_CP_SPLIT=1",
                                                              "ORVANE_CP_SPLIT=2"};

void ExitFlipsOnTheSplitRoutes(int runs) {
  for (const char *route : kExitFlipSplitRoutes) {
    EXPECT_EQ(ExitFlipRuns("gnm_exit_flips_split", runs, {route}), "") << route;
  }
}

}  // namespace

TEST(GnmGuest, ExitWithFramesInFlightEndsCleanlyEveryTime) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const char *slow = std::getenv("TOVI_SLOW_TESTS");
  const int runs = slow != nullptr && slow[0] == '1' ? 200 : 4;
  EXPECT_EQ(ExitFlipRuns("gnm_exit_flips", runs, {}), "");
}

// Three frames ahead over two buffers on the split routes: no flip
// interrupt finds its buffer's label cleared (the "Out of order flip IRQ"
// stop), a few runs per route.
TEST(GnmGuest, ExitWithFramesInFlightEndsCleanlyOnTheSplitRoutes) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  ExitFlipsOnTheSplitRoutes(2);
}

// The same, 40 runs per route (slow).
TEST(GnmGuest, ExitWithFramesInFlightEndsCleanlyOnTheSplitRoutesRunAfterRun) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  ExitFlipsOnTheSplitRoutes(40);
}

// Hostile games: each case ends with the status and lines given, and never
// by a host signal (128 + signal, or the watchdog's 142: the bound of a run
// that hangs). Every recoverable case draws three frames after each refusal.
namespace {

struct HostileCase {
  const char *name;
  std::vector<std::string> out;  // lines the guest prints
  std::vector<std::string> err;  // texts the runner logs
  int seconds;                   // about what a run takes on a busy machine: recorded
                                 // beside the time taken, never a bound
  const char *program = "gnm_hostile";
  std::vector<std::string> env = {};  // added to the run's
  int watchdog = 0;                   // the runner's watchdog (0: RunGuest's, for a hang)
  int status = 0;                     // the run's status (128 + SIGSEGV: the guest's fault)
};

// The hostile games and what each must leave behind.
const std::vector<HostileCase> &HostileCases() {
  static const std::vector<HostileCase> cases = {
      {"refusals",
       {"ok three frames after unreadable address array\n",
        "ok three frames after count past the end of the arrays\n",
        "ok three frames after DCB running off its mapping\n",
        "ok three frames after submit-and-flip with unreadable arrays\n",
        "ok embedded vertex shader in 8 dwords\n",
        "ok vertex shader registers unreadable\n",
        "ok marker text running off its mapping\n",
        "ok flip-done wait on port 1\n",
        "ok event array shorter than its capacity\n",
        "ok unreadable kevent change list\n",
        "ok blank flip before open\n",
        "ok wait vblank after close\n",
        "ok unwritable flip status\n",
        "ok unreadable buffer addresses\n",
        "ok compute ring at 0\n",
        "ok unmapped read pointer\n",
        "ok three frames after unmapped read pointer\n",
        "ok three frames after non-canonical address array\n",
        "ok three frames after non-canonical DCB\n",
        "ok three frames after non-canonical vertex shader registers\n",
        "ok three frames after non-canonical event count\n",
        "ok three frames after non-canonical kevent change list\n",
        "ok three frames after kernel-half address array\n",
        "ok three frames after kernel-half DCB\n",
        "ok three frames after kernel-half vertex shader registers\n",
        "ok three frames after kernel-half event count\n",
        "ok three frames after kernel-half kevent change list\n"},
       {"is not in guest memory"},
       60},
      {"unmap-while-waiting",
       {"ok three frames after a draw buffer unmapped while waited in\n",
        "ok three frames after a compute ring unmapped while waited in\n"},
       {"Draw command buffer at", "Compute ring at", "is not readable guest memory at"},
       30},
      {"polled-words",
       {"ok three frames after a label unmapped while waited on\n",
        "ok three frames after a semaphore unmapped while waited on\n",
        "ok three frames after a label the game may not access\n",
        "ok three frames after a semaphore the game may only read\n"},
       {"WAIT_REG_MEM at", "MEM_SEMAPHORE at", "is not in guest memory; not waited for"},
       40},
      {"unmap-busy-queue", {"ok three frames after a busy compute queue unmapped\n"}, {}, 30},
      {"hostile-addresses", {"ok three frames after packets with hostile addresses\n"}, {}, 30},
      {"draw-at-buffer-end", {"ok three frames after a draw at the end of its buffer\n"}, {}, 30},
      // The lean pre-parser's refusals: its workers stop where the front
      // goes on.
      {"t1-lean-packets",
       {"ok submit packets the lean parser refuses\n",
        "ok three frames after packets the lean parser refuses\n",
        "ok submit draws before a hint the buffer's end cuts\n",
        "ok three frames after draws before a hint the buffer's end cuts\n"},
       {"SET_SH_REG of 17 values at register 0x2e40 leaves the register file or the compute "
        "record; dropped"},
       30},
      {"threads", {"ok every refusal on every thread\n"}, {}, 60},
      // Pages the GPU wrote, read at a mapping's end, across a hole and while
      // another thread unmaps them: the GPU's bytes where mapped, the guest
      // fault's report where not.
      {"gpu-written-mapping-end",
       {"ok GPU fill\n", "ok last bytes of the mapping\n", "reading across the mapping's end\n"},
       {"Guest fault (signal 11) at guest offset 0x"},
       30,
       "gnm_hostile",
       {},
       0,
       128 + SIGSEGV},
      {"gpu-written-hole",
       {"ok A holds the fill\n", "ok B holds the fill\n", "ok B holds the second fill\n",
        "reading the hole\n"},
       {"Guest fault (signal 11) at guest offset 0x"},
       30,
       "gnm_hostile",
       {},
       0,
       128 + SIGSEGV},
      {"gpu-written-unmapped-by-thread",
       {"ok A holds the fill\n", "reading while a thread unmaps\n"},
       {"Guest fault (signal 11) at guest offset 0x"},
       30,
       "gnm_hostile",
       {},
       0,
       128 + SIGSEGV},
      {"exit-in-indirect-chain", {"ok submit the chain\n"}, {}, 20},
      {"exit-with-blocked-submission",
       {"ok submit done closes the lock\n", "submitting behind the closed lock\n"},
       {},
       20},
      {"indirect-draws",
       {"ok three frames after indirect records and counts unmapped\n",
        "ok three frames after indirect records and counts at 0\n",
        "ok three frames after indirect records and counts at 2^40\n",
        "ok three frames after indirect records and counts at the top of the address space\n",
        "ok three frames after indirect records and counts running off their mapping\n",
        "ok three frames after indirect draws of strides 0 and 2^32-1\n",
        "ok three frames after indirect draws of 2^32-1 records\n",
        "ok three frames after an indirect draw counting 2^32-1 in memory\n"},
       {"Indirect draw refused (address)", "Indirect draw refused (count address)",
        "Indirect draw refused (alignment)", "Indirect draw refused (stride)",
        "Indirect draw refused (range)"},
       40},
      {"display-buffer-sizes",
       {"ok three frames after display buffer sizes refused at registration\n",
        "ok three frames after display buffer sizes refused at an attribute change\n",
        "ok four flips of the registered buffers\n",
        "ok three frames after flips of the registered buffers\n"},
       {"Invalid buffer size 4294967295x4294967295 (pitch 4294967295): sides run from 1 to 16384",
        "Invalid buffer size 0x0 (pitch 0)"},
       40},
      // A compute stream at its buffers' ends, with fences and GDS stores it
      // cannot write and a DMA into its own ring (the CPU reads the copied
      // words back).
      {"compute-stream-ends",
       {"ok the compute stream runs to its last label\n", "ok the DMA into its own ring arrives\n",
        "ok the labels of the stream arrive\n",
        "ok three frames after a compute stream at its buffers' ends\n"},
       {"RELEASE_MEM fence at 0x10000000100 is not in guest memory; not written"},
       30,
       "gnm_hostile",
       {"TOVI_READBACKS=2"}},
      {"garbage-compute-ring",
       {"ok the other compute queue writes its label\n",
        "ok three frames after a garbage compute ring\n"},
       {"Compute ring at", "dwords dropped (drop #1)", "unknown PM4 type 3 opcode",
        "RELEASE_MEM fence at"},
       40},
      {"textures-hostile",
       {"ok three frames after textures naming absurd or unmapped images\n",
        "ok 65536 draws with samplers of their own\n",
        "sampler frames with wrong pixels: 0x0000000000000000\n"},
       {"replaced by the null image", "Sampler limit of"},
       120,
       "gnm_readback",
       {"TOVI_READBACK_LINEAR=1"}},
      // Descriptors read through a pointer (the user-data walker) into a
      // page unmapped between two submissions and one never mapped.
      {"t11-walker-unmapped",
       {"ok walker table in the main mapping: texture A left, blue right\n",
        "ok walker table on its own page: texture A left, blue right\n",
        "ok three frames after a walker table unmapped between two submissions\n",
        "ok three frames after a walker table never mapped\n"},
       {},
       60,
       "gnm_readback",
       {"TOVI_READBACK_LINEAR=1"}},
  };
  return cases;
}

// Runs one hostile game with `env` and checks how it ended; returns what
// the runner logged.
std::string ExpectHostileEnd(const HostileCase &c, const std::vector<std::string> &env) {
  SCOPED_TRACE(c.name);
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::string> environment = env;
  environment.insert(environment.end(), c.env.begin(), c.env.end());
  std::vector<std::string> args;
  if (c.watchdog != 0) args = {"--timeout", std::to_string(c.watchdog)};
  const auto run = RunGuest(c.program, c.name, args, TOVI_DEMO_APP0, environment);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin)
          .count();
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  testing::Test::RecordProperty(
      std::string(c.name) + "_seconds",
      std::to_string(seconds) + " (about " + std::to_string(c.seconds) + ")");
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("STOP: watchdog timeout"), std::string::npos) << run.err;
  // A game that ends by its fault prints no summary.
  if (c.status == 0) {
    EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
  }
  for (const std::string &line : c.out) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  for (const std::string &text : c.err) {
    EXPECT_NE(run.err.find(text), std::string::npos) << text << run.err;
  }
  return run.err;
}

}  // namespace

TEST(GnmGuest, HostileGamesEndByErrorCodesOrCleanExits) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  for (const HostileCase &c : HostileCases()) {
    SCOPED_TRACE(c.name);
    ExpectHostileEnd(c, {});
  }
}

// The same games end the same way with asynchronous recording and
// submission on three recording lanes, with the back's translating record
// context, and with the async-compute stream or lane (behind the one-queue
// submission seam: lavapipe has no second queue).
TEST(GnmGuest, HostileGamesEndAlikeOnRecordingLanesAndTheTranslatingContext) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> async = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1",
                                          "TOVI_GPU_LOG=info"};
  struct Route {
    std::vector<std::string> env;
    const char *taken;  // a line the route logs
  };
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> env = async;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  const Route routes[] = {
      {with({"ORVANE_PAR_REC=3"}), "ParRec: 3 recording lanes"},
      {with({"ORVANE_MTB_P1=1"}), "MtbP1: translating context installed at tick"},
      {with({"ORVANE_ASC_SEAM=1", "ORVANE_ASC_STREAM=1"}), "AscStream: enabled"},
      {with({"ORVANE_ASC_SEAM=1", "ORVANE_ASC_LANE=1", "ORVANE_LANE_RECORDER=1",
             "ORVANE_PAR_REC=3"}),
       "AscLane: on (early ASC records inline on the back"},
  };
  for (const Route &route : routes) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + route.taken);
      const std::string err = ExpectHostileEnd(c, route.env);
      EXPECT_NE(err.find(route.taken), std::string::npos) << err;
    }
  }
}

// The same games end the same way with GPU batch timing on (its break
// counters and sites, and the fault-job queue fed through the offloaded
// read road with the latency measurement), also beside the async-compute
// stream behind the one-queue seam.
TEST(GnmGuest, HostileGamesEndAlikeWithGpuBatchTiming) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> timed = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1",
                                          "ORVANE_GPU_BATCH_TIMING=1", "TOVI_GPU_LOG=info"};
  std::vector<std::string> reads = timed;
  reads.insert(reads.end(), {"ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_LATENCY=1"});
  std::vector<std::string> stream = timed;
  stream.insert(stream.end(), {"ORVANE_ASC_SEAM=1", "ORVANE_ASC_STREAM=1"});
  for (const std::vector<std::string> &env : {timed, reads, stream}) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + env.back());
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_NE(err.find("GpuBatchTiming: on (timestamps around every batch)"), std::string::npos)
          << err;
    }
  }
}

// The same games end the same way with every diagnostic of the draw path
// on (draw sampling, draw and dispatch cost, the draw cost census with its
// key part, the native join census, draw-tag statistics), in one piece and
// through the split command processor with the MtbP1 worker rasterizer.
TEST(GnmGuest, HostileGamesEndAlikeWithTheDrawDiagnosticsOn) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> diagnostics = {"ORVANE_DRAW_SAMPLE=1", "ORVANE_DRAW_COST=1",
                                                "ORVANE_PB_CENSUS=3",   "ORVANE_NATIVE_CENSUS=1",
                                                "ORVANE_DRAW_TAG=1",    "ORVANE_NATIVE_TIMING=1",
                                                "ORVANE_MERGE_PROBE=1", "ORVANE_NEO_REG_DIAG=1"};
  std::vector<std::string> split = diagnostics;
  split.insert(split.end(), {"ORVANE_CP_SPLIT=2", "ORVANE_MTB_P1=1"});
  for (const std::vector<std::string> &env : {diagnostics, split}) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + (env.size() > diagnostics.size() ? " split" : ""));
      ExpectHostileEnd(c, env);
    }
  }
}

// The same games end the same way with every diagnostic switch on at once
// (kEveryDiagnostic), in one piece and through the split command processor
// with the MtbP1 worker rasterizer: no image is dumped, no verifying memo
// or clean answer is contradicted, nothing faults.
TEST(GnmGuest, HostileGamesEndAlikeWithEveryDiagnosticOn) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::vector<std::string> split = kEveryDiagnostic;
  split.insert(split.end(), {"ORVANE_CP_SPLIT=2", "ORVANE_MTB_P1=1"});
  for (const std::vector<std::string> &env : {kEveryDiagnostic, split}) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + (env.size() > kEveryDiagnostic.size() ? " split" : ""));
      const std::string err = ExpectHostileEnd(c, env);
      for (const char *text : {"ImageDump: wrote", "Assertion Failed",
                               "ReadBindMemo verify:", "ReadSyncFast verify: clean answer"}) {
        EXPECT_EQ(err.find(text), std::string::npos) << text << err;
      }
    }
  }
}

// The same games end the same way on the async-compute lane with its
// write-after-read waits, probe stamps, write census and LaneWho notes on.
// Also with the lane recording for real: the split back's early service
// runs the compute queues' records on it, inline and through the lane
// recorder thread.
TEST(GnmGuest, HostileGamesEndAlikeWithTheLaneWaitsAndCensus) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::vector<std::string> env = kAscLaneWar;
  env.push_back("TOVI_GPU_LOG=info");
  for (const std::vector<std::string> &route :
       {env, gnm_guest_test::AscLaneEarly(), gnm_guest_test::AscLaneEarly(true)}) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + route.back());
      const std::string err = ExpectHostileEnd(c, route);
      EXPECT_NE(err.find("AscLane: on ("), std::string::npos) << err;
    }
  }
}

// The same games end the same way with the lane's uploads on the lane
// upload thread (the page protections and guest reads of the lane's
// uploads there, the segments submitted behind them), verified (mode 3)
// and not, and with bind-time uploads routed to the lane as well: no lost
// write is reported and nothing stops.
TEST(GnmGuest, HostileGamesEndAlikeWithLaneUploads) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  for (const char *mode : {"2", "3", "3+bind"}) {
    const std::vector<std::string> route = std::string(mode) == "3+bind"
                                               ? gnm_guest_test::AscLaneBindUploads()
                                               : gnm_guest_test::AscLaneUploads(mode);
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      const std::string err = ExpectHostileEnd(c, route);
      EXPECT_NE(
          err.find(std::string("q36: ORVANE_LANE_DEFER_UPLOAD=") + mode[0] + " (lane uploads: "),
          std::string::npos)
          << err;
      EXPECT_EQ(err.find("LOST CPU WRITE"), std::string::npos) << err;
      EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
    }
  }
}

// The games that unmap memory the GPU works on, or hand it hostile
// addresses, end the same way with reads through the offloaded road.
TEST(GnmGuest, HostileGamesEndAlikeThroughTheOffloadedReadRoad) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::vector<std::string>> envs = {
      {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1", "ORVANE_FAULT_GUEST_COPY=1",
       "ORVANE_FAULT_GUEST_SUBMIT=1"},
      // The readback lanes: jobs on the fast lane and the graphics queue's
      // lane beside the batch.
      {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_FAST_LANE=1",
       "ORVANE_READBACK_PREBATCH=1"},
  };
  for (const std::vector<std::string> &env : envs) {
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "hostile-addresses" && name != "unmap-while-waiting" &&
          name != "unmap-busy-queue" && name != "threads" && name.rfind("gpu-written-", 0) != 0) {
        continue;
      }
      SCOPED_TRACE(name + " " + env.back());
      ExpectHostileEnd(c, env);
    }
  }
}

// The same games end the same way with deferred uploads (the recording
// thread reads the guest bytes, after the game may have unmapped them) in
// the transfer form with the deferred-copy census, and the command
// processor's copies grouped as transfers; the games that unmap memory the
// GPU works on or hand it hostile addresses also with the readback early
// cut over the offloaded read road, taken at the dispatch ends and on the
// A2 executor.
TEST(GnmGuest, HostileGamesEndAlikeWithDeferredTransfersAndTheEarlyCut) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> deferred = {
      "ORVANE_ASYNC_RECORDING=1",   "ORVANE_DEFERRED_PROTECT=1",   "ORVANE_DEFERRED_COPY_CENSUS=1",
      "ORVANE_TRANSFER_COALESCE=1", "ORVANE_READBACK_EARLY_CUT=1", "TOVI_GPU_LOG=info"};
  for (const HostileCase &c : HostileCases()) {
    SCOPED_TRACE(std::string(c.name) + " deferred transfers");
    ExpectHostileEnd(c, deferred);
  }
  std::vector<std::string> cut = deferred;
  cut.insert(cut.end(), {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1"});
  std::vector<std::string> late = cut;
  std::replace(late.begin(), late.end(), std::string("ORVANE_READBACK_EARLY_CUT=1"),
               std::string("ORVANE_READBACK_EARLY_CUT=2"));
  late.insert(late.end(), {"ORVANE_CP_SPLIT=2", "ORVANE_A2=1"});
  for (const std::vector<std::string> &env : {cut, late}) {
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "hostile-addresses" && name != "unmap-while-waiting" &&
          name != "unmap-busy-queue" && name != "threads" && name.rfind("gpu-written-", 0) != 0) {
        continue;
      }
      SCOPED_TRACE(name + " " + env.back());
      ExpectHostileEnd(c, env);
    }
  }
}

// The games that write and bind buffers at mapping edges, unmap them while
// the GPU works on them and hand it ranges past 2^40 end the same way with
// the lean read binding and the native coherent sweep on (behind the split
// command processor, whose epoch records are the coherence points), and in
// their verify modes with no answer the full path contradicts.
TEST(GnmGuest, HostileGamesEndAlikeWithLeanAndCoherentReads) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  for (const char *mode : {"1", "2"}) {
    const std::vector<std::string> env = {"ORVANE_BACK_CLEAN=1",
                                          "ORVANE_LEAN=1",
                                          "ORVANE_READ_BIND_MEMO=1",
                                          "ORVANE_READ_SYNC_FAST=1",
                                          "ORVANE_CP_SPLIT=1",
                                          "TOVI_GPU_LOG=info",
                                          std::string("ORVANE_LEAN_BIND=") + mode,
                                          std::string("ORVANE_NATIVE_COHERENT=") + mode};
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "hostile-addresses" && name != "unmap-while-waiting" &&
          name != "unmap-busy-queue" && name != "indirect-draws" &&
          name.rfind("gpu-written-", 0) != 0) {
        continue;
      }
      SCOPED_TRACE(name + " mode " + mode);
      const std::string err = ExpectHostileEnd(c, env);
      for (const char *text : {"LeanBind verify: lean read", "NativeCoherent verify: BAD",
                               "NativeCoherent verify: CP-written", "NativeCoherent: needs"}) {
        EXPECT_EQ(err.find(text), std::string::npos) << text << err;
      }
    }
  }
}

// The same games end the same way with the lean pre-parser on behind the
// split command processor, its workers deciding draws with the renderer's
// graphics services: in shadow parse (the workers parse every DCB a second
// time and the front compares their records with its own; no comparison
// differs, and the drawing games' jobs are compared) and in the two-level
// mode (the workers parse DCBs the back follows). Walks into unmapped
// memory, register writes past the compute window and hint NOPs cut by a
// DCB's end leave no host fault, hang or different end.
TEST(GnmGuest, HostileGamesEndAlikeWithTheLeanPreParser) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  struct Mode {
    const char *value;
    const char *line;  // a line the pool logs at its start
  };
  for (const Mode mode : {Mode{"1", "shadow parse workers started (mode 1)"},
                          Mode{"2", "Lean L2: on (128 job channels of 1 MB)"}}) {
    const std::vector<std::string> env = {"ORVANE_CP_SPLIT=2", "TOVI_GPU_LOG=info",
                                          std::string("ORVANE_LEAN_PARSE=") + mode.value};
    uint64_t compared = 0;
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " lean mode " + mode.value);
      const std::string err = ExpectHostileEnd(c, env);
      if (err.find("Lean: ") != std::string::npos) {
        EXPECT_NE(err.find(mode.line), std::string::npos) << err;
      }
      EXPECT_EQ(err.find("Lean verify:"), std::string::npos) << err;
      const auto [spans, bad] = testing_support::LeanSpansCompared(err);
      EXPECT_EQ(bad, 0u) << err;
      compared += spans;
    }
    if (std::string(mode.value) == "1") {
      EXPECT_GT(compared, 0u);
    }
  }
}

// The hostile games that carry what the lean pre-parser must refuse or read
// with care ("t1-lean-packets": user data written one register past the
// compute window, a native hint NOP cut by its command buffer's end, then
// the draws before that hint in a buffer of their own;
// "hostile-addresses": packets whose addresses lie in unmapped memory) end
// as on the default route with the lean pre-parser on: in shadow parse (the
// workers' spans compared, none differing) and in the two-level mode with
// native recording's hint NOPs read by the workers (the draws' buffer handed
// to a worker that stops nowhere before its cut). The default run's share
// of the heavier all-games runs above.
TEST(GnmGuest, LeanPreParserEndsItsHostileGamesAlike) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::vector<std::string>> modes = {
      {"ORVANE_CP_SPLIT=2", "TOVI_GPU_LOG=info", "ORVANE_LEAN_PARSE=1"},
      {"ORVANE_CP_SPLIT=2", "TOVI_GPU_LOG=info", "ORVANE_LEAN_PARSE=2", "ORVANE_NATIVE_REC=2"}};
  for (const std::vector<std::string> &env : modes) {
    const bool shadow = env[2] == "ORVANE_LEAN_PARSE=1";
    uint64_t compared = 0;
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "t1-lean-packets" && name != "hostile-addresses") continue;
      SCOPED_TRACE(name + " " + env[2]);
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_NE(err.find(shadow ? "shadow parse workers started (mode 1)"
                                : "Lean L2: on (128 job channels of 1 MB)"),
                std::string::npos)
          << err;
      EXPECT_EQ(err.find("Lean verify:"), std::string::npos) << err;
      const auto [spans, bad] = testing_support::LeanSpansCompared(err);
      EXPECT_EQ(bad, 0u) << err;
      compared += spans;
      if (!shadow && name == "t1-lean-packets") {
        // The buffer of draws alone went to a worker, whose check of the
        // hint is the front's: the chunk ends before the draw the buffer's
        // end cuts the hint of, and the worker reaches its cut.
        EXPECT_GT(testing_support::LeanChunksTaken(err), 0u) << err;
        EXPECT_EQ(err.find("Lean L2 EARLY STOP"), std::string::npos) << err;
      }
    }
    if (shadow) {
      EXPECT_GT(compared, 0u);
    }
  }
}

// Draws around packets the command processor refuses keep their pixels with
// the lean pre-parser on, in shadow parse and in the two-level mode: a type 0
// header between two draws of one command buffer is dropped alone (the
// two-level hand-off ends before it, the front parsing it and the rest), as
// without the lean path; so is a draw of an unmapped vertex program (the
// two-level worker refuses that draw alone and decides the draws after it).
// A draw masked by context registers that a NOP carries (the way a shader
// update writes them) stays hidden: the workers write those registers too.
TEST(GnmGuest, LeanPreParserKeepsTheDrawsAroundRefusedPackets) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> routes = {
      {},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2"}};
  for (const std::vector<std::string> &route : routes) {
    std::string name = route.empty() ? "default route" : route.back();
    SCOPED_TRACE(name);
    std::vector<std::string> env = route;
    env.insert(env.end(), {"TOVI_READBACK_LINEAR=1", "TOVI_GPU_LOG=info"});
    const auto run = RunGuest("gnm_readback", "t2-lean-refusals", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    for (const char *line :
         {"ok both halves around a type 0 header\n",
          "ok both halves around a draw of an unmapped vertex program\n",
          "ok both halves and a red one masked by context registers in a NOP\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err;
    }
    if (name == "ORVANE_LEAN_PARSE=2") {
      EXPECT_NE(run.err.find("Lean L2: on (128 job channels of 1 MB)"), std::string::npos)
          << run.err;
      EXPECT_GT(testing_support::LeanChunksTaken(run.err), 0u) << run.err;
    }
    if (name == "ORVANE_LEAN_PARSE=1") {
      // The context registers a NOP carries are the workers' too.
      const auto [spans, bad] = testing_support::LeanSpansCompared(run.err);
      EXPECT_GT(spans, 0u) << run.err;
      EXPECT_EQ(bad, 0u) << run.err;
    }
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
  }
}

// A pixel program reading its descriptors through a pointer: with the lean
// pre-parser on, the workers interpret its user-data walker over checked
// reads (the mapped tables read, the unmapped pages refused: the log's
// "SRT protected .. unmapped" count) and every frame's pixels are those of
// the default route. In shadow parse the front walks the same draws: its
// first walk of the unmapped table patches the walker's loads into clears,
// and a worker that reached the draw after it would read nothing. The
// front therefore waits for each worker's parse there.
static uint64_t WalkerUnmappedCount(const std::string &log) {
  return testing_support::SumOfPairs(log, "pre-check stops SRT protected ", "%llu unmapped %llu")
      .second;
}

TEST(GnmGuest, WalkerReadsOfUnmappedPagesEndAlikeWithTheLeanPreParser) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> routes = {
      {},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_SHADOW_WAIT=1", "ORVANE_LEAN_PARSE=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2"}};
  std::string reference;
  for (const std::vector<std::string> &route : routes) {
    const std::string name = route.empty() ? "default route" : route.back();
    SCOPED_TRACE(name);
    std::vector<std::string> env = route;
    env.insert(env.end(), {"TOVI_READBACK_LINEAR=1", "TOVI_GPU_LOG=info"});
    const auto run = RunGuest("gnm_readback", "t11-walker-unmapped", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Validation"), std::string::npos) << run.err;
    const size_t at = run.out.find("walker checksum: ");
    ASSERT_NE(at, std::string::npos) << run.out << run.err;
    const std::string checksum = run.out.substr(at, run.out.find('\n', at) - at);
    if (reference.empty()) {
      reference = checksum;
    } else {
      EXPECT_EQ(checksum, reference) << run.out << run.err;
    }
    if (name.rfind("ORVANE_LEAN_PARSE", 0) == 0) {
      // The workers walked the refused tables.
      EXPECT_GT(WalkerUnmappedCount(run.err), 0u) << run.err;
      const auto [spans, bad] = testing_support::LeanSpansCompared(run.err);
      EXPECT_EQ(bad, 0u) << run.err;
    }
  }
}

// A run whose draw reads its T# table through a pointer into unmapped
// memory ("refused-tsharps": the program is translated then, and its walker's
// loads are patched into clears) leaves its pipelines in the user folder's
// cache; the next run on that folder ("t11-walker-unmapped", whose tables are
// readable at first) preloads them and draws the pixels of the same run on a
// fresh folder: the stored walker reads the tables again.
TEST(GnmGuest, PipelinesStoredWhileATableWasUnmappedDrawTheNextRunsTables) {
  std::string why;
  if (!gnm_guest_test::CanRun(why)) GTEST_SKIP() << why;
  const std::string shared = testing_support::ScratchPath("stored_walker_user");
  const std::string fresh = testing_support::ScratchPath("fresh_walker_user");
  std::filesystem::remove_all(shared);
  std::filesystem::remove_all(fresh);
  const auto first = RunGuest("gnm_readback", "refused-tsharps", {"--user", shared}, TOVI_DEMO_APP0,
                              {"TOVI_READBACK_LINEAR=1", "TOVI_READBACKS=2", "TOVI_GPU_LOG=info"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("failures: 0x0000000000000000\n"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("Patched SRT walker at "), std::string::npos) << first.err;
  const auto walker_run = [](const std::string &user) {
    const auto run = RunGuest("gnm_readback", "t11-walker-unmapped", {"--user", user},
                              TOVI_DEMO_APP0, {"TOVI_READBACK_LINEAR=1", "TOVI_GPU_LOG=info"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    const size_t at = run.out.find("walker checksum: ");
    EXPECT_NE(at, std::string::npos) << run.out;
    return std::make_pair(run, at == std::string::npos
                                   ? std::string{}
                                   : run.out.substr(at, run.out.find('\n', at) - at));
  };
  const auto [second, stored] = walker_run(shared);
  const auto [alone, reference] = walker_run(fresh);
  EXPECT_EQ(stored, reference);
  EXPECT_NE(reference, "");
  // The second run took the first run's pipelines, none of them stale.
  const size_t preloaded = second.err.find("Preloaded ");
  ASSERT_NE(preloaded, std::string::npos) << second.err;
  EXPECT_NE(std::strtoul(second.err.c_str() + preloaded + 10, nullptr, 10), 0ul) << second.err;
  EXPECT_EQ(second.err.find("stale pipelines"), std::string::npos) << second.err;
  std::filesystem::remove_all(shared);
  std::filesystem::remove_all(fresh);
}

// The same games end the same way with each read prefetcher on (the hot-page
// prefetch with its after-write trigger and the fast lane, the arena read
// prefetch with its retries, the lane prefetch after async-compute labels,
// the hot-page prefetch beside the stale-read service and the preparation's
// statistics):
// hostile label addresses, GPU-written pages beside unmapped neighbours and
// unmaps while jobs wait leave no host fault, hang or different end.
TEST(GnmGuest, HostileGamesEndAlikeWithThePrefetchersOn) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> road = {
      "TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1", "ORVANE_WRITE_FAULT_WIDEN=2",
      "ORVANE_WRITE_FAULT_OFFLOAD=1", "ORVANE_FAULT_WRITE_SKIP_SETTLE=1"};
  const std::vector<std::vector<std::string>> prefetchers = {
      {"ORVANE_HOT_PAGE_PREFETCH=1", "ORVANE_HOT_PREFETCH_AT_WRITE=1",
       "ORVANE_READBACK_FAST_LANE=1"},
      {"ORVANE_ARENA_READ_PREFETCH=1", "ORVANE_ARENA_PREFETCH_RETRY=1"},
      {"ORVANE_LANE_PREFETCH=1", "ORVANE_READBACK_FAST_LANE=1"},
      {"ORVANE_HOT_PAGE_PREFETCH=1", "ORVANE_EXPOSURE_STALE_READ=1", "ORVANE_READ_BURST_STATS=1",
       "ORVANE_ASC_V2_CENSUS=1"}};
  for (const std::vector<std::string> &prefetcher : prefetchers) {
    SCOPED_TRACE(prefetcher.front());
    std::vector<std::string> env = road;
    env.insert(env.end(), prefetcher.begin(), prefetcher.end());
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "hostile-addresses" && name != "unmap-while-waiting" && name != "threads" &&
          name.rfind("gpu-written-", 0) != 0) {
        continue;
      }
      ExpectHostileEnd(c, env);
    }
  }
}

// The same games end the same way with reads through the back-clean tracker,
// read bindings from the host mirror and upload-ahead on (buffers written and
// bound at mapping edges, unmapped while bound, ranges at and past 2^40).
// The same games end the same way with the fault and image diagnostics on,
// the image dumps listing unmapped addresses, addresses at and above 2^40
// and the top of the address space: nothing is dumped and nothing faults.
TEST(GnmGuest, HostileGamesEndAlikeWithTheFaultAndImageDiagnostics) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> env = {
      "ORVANE_DUMP_IMAGES=0x7f00000000,0x10000000000,0x10000100000,0xffffffffffffffff",
      "ORVANE_DUMP_IMAGES_AT_S=0",
      "ORVANE_IMAGE_CHURN_LOG=1",
      "ORVANE_READBACK_LATENCY=1",
      "ORVANE_BATCH_MIX_SS=1",
      "ORVANE_GAME_MAIN_CENSUS=1",
      "ORVANE_READ_PRODUCER_STATS=1",
      "ORVANE_READ_FAULT_RIP=1",
      "TOVI_GPU_LOG=info"};
  for (const HostileCase &c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const std::string err = ExpectHostileEnd(c, env);
    EXPECT_EQ(err.find("ImageDump: wrote"), std::string::npos) << err;
    EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
  }
}

// The same games end the same way with the obtaining path's censuses on
// (the read-memo census over the read-bind memo and the back-clean tracker,
// the buffer sample probe, the buffer traffic census).
TEST(GnmGuest, HostileGamesEndAlikeWithTheReadCensuses) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> env = {"ORVANE_RMEMO_CENSUS=1",   "ORVANE_BUFFER_SAMPLE=1",
                                        "ORVANE_BUFFER_TRAFFIC=1", "ORVANE_READ_BIND_MEMO=1",
                                        "ORVANE_BACK_CLEAN=1",     "TOVI_GPU_LOG=info"};
  for (const HostileCase &c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const std::string err = ExpectHostileEnd(c, env);
    EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
  }
}

TEST(GnmGuest, HostileGamesEndAlikeWithBackCleanAndTheHostMirror) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> env = {"ORVANE_BACK_CLEAN=1", "ORVANE_HOST_MIRROR=1",
                                        "ORVANE_UPLOAD_AHEAD=16", "TOVI_GPU_LOG=info"};
  for (const HostileCase &c : HostileCases()) {
    const std::string name = c.name;
    if (name != "hostile-addresses" && name != "refusals" && name != "indirect-draws" &&
        name != "unmap-while-waiting" && name.rfind("gpu-written-", 0) != 0)
      continue;
    SCOPED_TRACE(name);
    const std::string err = ExpectHostileEnd(c, env);
    EXPECT_NE(err.find("ORVANE_HOST_MIRROR: on"), std::string::npos) << err;
  }
}

// The same games end the same way with the descriptor-heap bindings and the
// bindless tables asked for (textures naming absurd images and 65,536
// samplers among them); on a device without them (lavapipe) both are
// refused with their lines and the draws bind as before.
TEST(GnmGuest, HostileGamesEndAlikeWithNativeBindingsAndBindlessAskedFor) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> env = {"ORVANE_NATIVE_BINDINGS=1", "ORVANE_NATIVE_BINDLESS=1",
                                        "TOVI_GPU_LOG=info"};
  for (const HostileCase &c : HostileCases()) {
    const std::string name = c.name;
    if (name != "hostile-addresses" && name != "refusals" && name != "indirect-draws" &&
        name != "textures-hostile")
      continue;
    SCOPED_TRACE(name);
    const std::string err = ExpectHostileEnd(c, env);
    EXPECT_NE(err.find("NativeBindings: VK_EXT_descriptor_heap unavailable, using legacy"),
              std::string::npos)
        << err;
    // Refused at the device: no heaps are set up.
    EXPECT_EQ(err.find("NativeBindings: heap setup failed"), std::string::npos) << err;
    EXPECT_NE(err.find("NativeBindless: "), std::string::npos) << err;
  }
}

// The draw-making hostile games (packets with hostile addresses, indirect
// draws with unmapped records and counts of 2^32-1, the refusals) with
// native recording, the GPU-direct run switches and their verify modes on
// end as without, and no verification reports a difference.
TEST(GnmGuest, HostileGamesEndAlikeWithTheNativeRunSwitchesOn) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::vector<std::string>> envs = {
      {"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_REC_RUN=1"},
      {"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=2", "ORVANE_NATIVE_REC_RUN=2",
       "ORVANE_NATIVE_REC_PREP=2", "ORVANE_NATIVE_RING_JOIN=2"},
      // The same with native recording's counters kept per thread, bumped
      // atomically (1) and plainly (2).
      {"ORVANE_NATIVE_REC=1", "ORVANE_NR_SHARDED=1", "ORVANE_NATIVE_GPU_DIRECT=1",
       "ORVANE_NATIVE_REC_RUN=1"},
      {"ORVANE_NATIVE_REC=1", "ORVANE_NR_SHARDED=2", "ORVANE_NATIVE_GPU_DIRECT=2",
       "ORVANE_NATIVE_REC_RUN=2", "ORVANE_NATIVE_REC_PREP=2", "ORVANE_NATIVE_RING_JOIN=2"},
      // Runs opened and joined on the split channel's draw records.
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1",
       "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1", "ORVANE_NATIVE_REC_RUN=1"},
      // The same with native recording's member path and GPU mode 2: each
      // run's draws looked up in their recordings.
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_GPU_DIRECT=2", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_RUN=1"},
      // The segment builder with the back's segment evaluation and replay:
      // members only inside segment records (mode 1, split channel
      // synchronous) and beside them (mode 2, running ahead).
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_SEGB=1", "ORVANE_NATIVE_SEGX=1", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_NATIVE_REC=2",
       "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_SEG=1", "ORVANE_NATIVE_PT=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_NATIVE_SEGB=1", "ORVANE_NATIVE_SEGX=2", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_NATIVE_REC=2",
       "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_SEG=1", "ORVANE_NATIVE_PT=1"},
      // Members prepared at each run's open from native recording's front
      // ring, written and confirmed, or captured and compared.
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_REC_PREP=1", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=2"},
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_REC_PREP=2", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=2"},
      // Recorded runs validated at their heads, the joins' placement
      // compared with the span cache's; and the GPU record rings of GPU
      // mode 1 on the split channel.
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1",
       "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1", "ORVANE_NATIVE_REC=2",
       "ORVANE_NATIVE_REC_RUN=2"},
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=1"},
      // Ring runs over native recording's member path (GPU mode 1, the
      // ring compare on every join), and their captures compared in mode 3.
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_RING_JOIN=2"},
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_GPU_DIRECT=3", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=2"},
      // Ring runs whose span-cache hits over CPU-modified ranges are
      // synchronised again.
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_SPAN_CHECK=1"},
      // Page-table runs, written by the back and from the ring, and at
      // page-table level 2 with the recorded runs' span placement.
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_PT=1"},
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_PT=1"},
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_GPU_DIRECT=3", "ORVANE_NATIVE_PASS=1",
       "ORVANE_VIEWPORT_MEMO=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
       "ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_PT=2", "ORVANE_NATIVE_REC_RUN=1"},
  };
  for (const std::vector<std::string> &env : envs) {
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "hostile-addresses" && name != "refusals" && name != "indirect-draws") continue;
      SCOPED_TRACE(name + " " + env[1]);
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_FALSE(ReportsMismatch(err)) << err;
    }
  }
}

// The same games end the same way with the command processor split into a
// front and a back, synchronous (1) and running ahead (2).
TEST(GnmGuest, HostileGamesEndAlikeThroughTheSplitChannel) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  // Synchronous; run-ahead; run-ahead with the front posting all it can
  // (compute writes and DMA, fences with forwarding, the task guard, read
  // pointers through the backing, the fence census, and the measuring switches
  // of the releases and the register scan).
  const std::vector<std::vector<std::string>> modes = {
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_POST_DMA=1", "ORVANE_CP_SPLIT_POST_ASC=1",
       "ORVANE_CP_SPLIT_POST_ASC_MASK=0xC", "ORVANE_CP_SPLIT_POST_TASK_DONE=1",
       "ORVANE_CP_SPLIT_TASK_GUARD=3", "ORVANE_CP_SPLIT_POST_FENCE=1", "ORVANE_FENCE_FORWARD=1",
       "ORVANE_CP_SPLIT_RPTR_BACKING=1", "ORVANE_FENCE_CENSUS=1", "ORVANE_XQ_CENSUS=1",
       "ORVANE_ASC_SPAN_STATS=1", "ORVANE_REG_SCAN=1"}};
  for (const auto &mode : modes) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + mode.front() + " (" + std::to_string(mode.size()) +
                   " switches)");
      std::vector<std::string> env = mode;
      env.push_back("TOVI_GPU_LOG=info");
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_NE(err.find("CpSplit: on ("), std::string::npos) << err;
      EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
    }
  }
}

// The graphics games end the same way through the split channel with every
// draw and dispatch record verified against the front's registers,
// synchronously (1) and, running ahead with the graphics front posting all
// it can, through snapshots (2), with the draw tags behind draws read: draws
// that end their buffer at a mapping's end, indirect buffers and arguments
// in unmapped memory, addresses past 2^40. A difference would stop the run.
TEST(GnmGuest, HostileGraphicsGamesEndAlikeThroughTheVerifiedSplitChannel) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::vector<std::string>> modes = {
      {"ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_VERIFY=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_VERIFY=1", "ORVANE_CP_SPLIT_POST_DMA=1",
       "ORVANE_CP_SPLIT_POST_ASC=1", "ORVANE_CP_SPLIT_POST_TASK_DONE=1",
       "ORVANE_CP_SPLIT_TASK_GUARD=3", "ORVANE_CP_SPLIT_POST_FENCE=1", "ORVANE_FENCE_FORWARD=1",
       "ORVANE_CP_SPLIT_POST_WDATA=1", "ORVANE_CP_SPLIT_POST_ORDER=1",
       "ORVANE_CP_SPLIT_POST_FLIP=1", "ORVANE_WRM_PARTIAL=1"}};
  const std::set<std::string> graphics = {"refusals",           "unmap-while-waiting",
                                          "polled-words",       "hostile-addresses",
                                          "draw-at-buffer-end", "indirect-draws"};
  for (const auto &mode : modes) {
    for (const HostileCase &c : HostileCases()) {
      if (graphics.count(c.name) == 0) continue;
      SCOPED_TRACE(std::string(c.name) + " " + mode.front());
      std::vector<std::string> env = mode;
      env.insert(env.end(), {"ORVANE_DRAW_TAG=1", "TOVI_GPU_LOG=info"});
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_NE(err.find("CpSplit: on ("), std::string::npos) << err;
      EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
      EXPECT_EQ(err.find("Unreachable code"), std::string::npos) << err;
      EXPECT_EQ(err.find("re-lookup on the back differs"), std::string::npos) << err;
    }
  }
}

// The same games end as split mode 2 alone ends them with the lean
// pre-parser's two-level mode on, with the A2 translator's switch besides
// (mode 1 replays the workers' stretches during the follow, mode 2 verifies
// them), and with native recording's member path (the workers then read the hint
// NOPs behind indexed draws and publish their programs).
TEST(GnmGuest, HostileGamesEndAlikeWithTheLeanTwoLevelMode) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::vector<std::string>> modes = {
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2", "ORVANE_A2=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2", "ORVANE_A2=2"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2", "ORVANE_NATIVE_REC=2"},
      // With the switches the translator's construction checks, so that the
      // workers build stretches the back replays (A2 1) or checks (A2 2),
      // and with the back's statistics window on.
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
       "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1",
       "ORVANE_NATIVE_COHERENT=1", "ORVANE_NATIVE_REC=2", "ORVANE_BACK_CLEAN=1",
       "ORVANE_BACK_CYCLES=1", "ORVANE_A2=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
       "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1",
       "ORVANE_NATIVE_COHERENT=1", "ORVANE_NATIVE_REC=2", "ORVANE_BACK_CLEAN=1",
       "ORVANE_BACK_CYCLES=1", "ORVANE_A2=2"}};
  for (const auto &mode : modes) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " (" + mode.back() + ")");
      std::vector<std::string> env = mode;
      env.push_back("TOVI_GPU_LOG=info");
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_NE(err.find("CpSplit: on ("), std::string::npos) << err;
      EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
      EXPECT_EQ(err.find("Unreachable code"), std::string::npos) << err;
    }
  }
}

// The same games end as without with native colour variants prepared for
// their draws: on the front of the split channel (each draw's derived
// vertex inputs offered to the pipeline cache, variants built on the
// colour compiler's thread), and by the lean parser's draw decision in
// shadow parse (draws without a ready variant stop there) and in the
// two-level mode (the parser prepares them).
TEST(GnmGuest, HostileGamesEndAlikeWithNativeColourVariants) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> colour = {"ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_COLOUR=1",
                                           "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "TOVI_GPU_LOG=info"};
  const std::vector<std::vector<std::string>> modes = {
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2"}};
  bool prepared = false;
  for (const auto &mode : modes) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + mode.back());
      std::vector<std::string> env = mode;
      env.insert(env.end(), colour.begin(), colour.end());
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
      EXPECT_EQ(err.find("Unreachable code"), std::string::npos) << err;
      EXPECT_EQ(err.find("Lean verify:"), std::string::npos) << err;
      const auto [spans, bad] = testing_support::LeanSpansCompared(err);
      EXPECT_EQ(bad, 0u) << err;
      prepared = prepared || err.find("NativeColour: ") != std::string::npos;
    }
  }
  // Some drawing game's pipeline went through the preparation.
  EXPECT_TRUE(prepared);
}

// The same games end the same way with the A1 census counting every record
// the back executes: synchronous with mode 1, and running ahead with mode 2,
// whose DCB-begin records carry the front's register snapshot.
TEST(GnmGuest, HostileGamesEndAlikeThroughTheA1Census) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::vector<std::string>> modes = {{"ORVANE_CP_SPLIT=1", "ORVANE_A1=1"},
                                                       {"ORVANE_CP_SPLIT=2", "ORVANE_A1=2"}};
  for (const auto &mode : modes) {
    // The games that submit draw command buffers run them through the census.
    size_t counted = 0;
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + mode.back());
      std::vector<std::string> env = mode;
      env.push_back("TOVI_GPU_LOG=info");
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_NE(err.find("CpSplit: on ("), std::string::npos) << err;
      EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
      // Mode 2: at every DCB start the back's mirror holds the front's
      // registers.
      EXPECT_EQ(err.find("A1 snapshot mismatch"), std::string::npos) << err;
      counted += err.find("A1: census on (mode " + mode.back().substr(10)) != std::string::npos;
    }
    EXPECT_GT(counted, 0u) << mode.back();
  }
}

// The same games with the A2 route on the split channel: every DCB is
// announced in its slot and followed by the workers or taken whole by the
// back, and the games end as without it. A safety net may act on a loaded
// machine (a warning); nothing stops the process and nothing hangs.
TEST(GnmGuest, HostileGamesEndAlikeWithTheA2Route) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  // Run-ahead only: with synchronous draws every draw waits for a worker's
  // decision while the front waits too, which a loaded machine turns into
  // seconds per frame.
  const std::vector<std::vector<std::string>> modes = {
      {"ORVANE_CP_SPLIT=2", "ORVANE_A2=1", "ORVANE_A2_PARK=1", "ORVANE_CLAIM_WAKE=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_A2=2"}};
  for (const auto &mode : modes) {
    for (const HostileCase &c : HostileCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + mode[0] + " " + mode[1] + " (" +
                   std::to_string(mode.size()) + " switches)");
      std::vector<std::string> env = mode;
      env.push_back("TOVI_GPU_LOG=info");
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_NE(err.find("CpSplit: on ("), std::string::npos) << err;
      EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
      EXPECT_EQ(err.find("Unreachable code"), std::string::npos) << err;
    }
  }
}

// The routes of the split channel's workers and census, and the default.
static std::vector<std::vector<std::string>> A2AndA1Routes() {
  return {{},
          {"ORVANE_CP_SPLIT=2"},
          {"ORVANE_CP_SPLIT=1", "ORVANE_A1=1"},
          {"ORVANE_CP_SPLIT=2", "ORVANE_A1=2"},
          {"ORVANE_CP_SPLIT=2", "ORVANE_A2=1", "ORVANE_A2_PARK=1", "ORVANE_CLAIM_WAKE=1"},
          {"ORVANE_CP_SPLIT=2", "ORVANE_A2=1", "ORVANE_A1=2"},
          {"ORVANE_CP_SPLIT=2", "ORVANE_A2=2", "ORVANE_A1=1"},
          {"ORVANE_CP_SPLIT=2", "ORVANE_A2=1", "ORVANE_A1=2", "ORVANE_LEAN_PARSE=2"}};
}

// Runs `hostile` on every A2/A1 route with the info log and checks what
// each route must not print; `more` checks what is the case's own.
static void ExpectHostileEndOnA2AndA1Routes(const HostileCase &hostile,
                                            const std::function<void(const std::string &)> &more) {
  for (const std::vector<std::string> &route : A2AndA1Routes()) {
    std::string name;
    for (const std::string &e : route) name += e + " ";
    SCOPED_TRACE(name.empty() ? "default route" : name);
    std::vector<std::string> env = route;
    env.push_back("TOVI_GPU_LOG=info");
    const std::string err = ExpectHostileEnd(hostile, env);
    more(err);
    EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("STOP:"), std::string::npos) << err;
    if (!route.empty()) {
      EXPECT_NE(err.find("CpSplit: on ("), std::string::npos) << err;
    }
  }
}

// Command buffers cut short, chained into unmapped memory and rewritten by
// a game thread while the command processor and the workers walk them end
// as with the A2 route and the A1 census off: with each alone, with A2
// (mode 1 with parked workers and claim doorbells, and mode 2) and A1 on
// together, and with the lean pre-parser's two-level mode under A2, no host
// fault, no stop and no hang past the safety nets.
TEST(GnmGuest, RewrittenAndCutShortDcbsEndAlikeWithA2AndA1) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const HostileCase rewritten = {
      "t34-dcbs-rewritten",
      {"ok submit a DCB whose last packet runs past its end\n",
       "ok three frames after a DCB cut short\n", "ok submit a DCB chained into unmapped memory\n",
       "ok three frames after a DCB chained into unmapped memory\n",
       "ok submit DCBs rewritten while they are walked\n",
       "ok three frames after DCBs rewritten while they are walked\n"},
      {},
      90};
  ExpectHostileEndOnA2AndA1Routes(rewritten, [](const std::string &err) {
    EXPECT_EQ(err.find("Unreachable code"), std::string::npos) << err;
  });
}

// A register wait that only a packet behind it in its own buffer could
// meet (as a rewritten buffer can make one) is ended with its error line on
// every route: the packets after it run, the submission lock opens again
// and the frames go on; behind a packet that sets the register, the same
// wait is met at once.
TEST(GnmGuest, ARegisterWaitNoOneCanMeetIsEndedOnEveryRoute) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const HostileCase unmet = {
      "register-wait-unmet",
      {"ok submit a wait on a register only a later packet sets\n",
       "ok three frames after a register wait no one can meet\n",
       "ok the packets after the unmet wait ran\n",
       "ok submit the wait behind a packet that sets the register\n",
       "ok three frames after a register wait met already\n",
       "ok the packets after the met wait ran\n"},
      {"WAIT_REG_MEM on register 0x864d (holds 0x0, function 3 against 0xf under mask "
       "0xffffffff) waits for what only the graphics queue's later packets could write; not "
       "waited for (wait #1"},
      20};
  ExpectHostileEndOnA2AndA1Routes(unmet, [](const std::string &err) {
    // Ended once: the second buffer sets the register before its wait.
    EXPECT_EQ(err.find("(wait #2"), std::string::npos) << err;
  });
}

// Every diagnostic switch at once.
const std::vector<std::string> kAllDiagnostics = {"TOVI_GPU_TRACE=1",
                                                  "TOVI_LATENCY=1",
                                                  "TOVI_READBACK_DIFF=1",
                                                  "TOVI_WRITE_LOG=1",
                                                  "TOVI_REGION_TRACE=1",
                                                  "ORVANE_GAME_MAIN_CENSUS=1",
                                                  "ORVANE_JOB_CENSUS=1",
                                                  "ORVANE_WRITE_FAULT_PAGES=1",
                                                  "ORVANE_FAULT_INTERVAL_MS=250",
                                                  "ORVANE_GAME_MAIN_CENSUS_WINDOW_S=0.5",
                                                  "TOVI_GPU_LOG=info"};

size_t Occurrences(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The diagnostics through the real runner: the watchdog's report of a hung
// game holds the GPU state; a fault through RAX into unmapped memory ends
// in the fault report with the write log's full dump (its memory window
// unreadable, not faulting again); a game that exits while the fault
// monitor's reporter runs ends at once with its rate lines and CSV; and the
// hostile waits (unmapped words, words past 2^40, words the game protected)
// end as usual with every switch on.
TEST(GnmGuest, DiagnosticsReportHangsFaultsAndExits) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  {
    SCOPED_TRACE("hang");
    const auto run = RunGuest("gnm_hostile", "diagnostics-hang", {"--timeout", "10"});
    EXPECT_EQ(run.status, 128 + SIGALRM) << run.out << run.err;
    EXPECT_NE(run.out.find("spinning\n"), std::string::npos) << run.out;
    for (const char *text : {"STOP: watchdog timeout", "GPU state at ", "  submit done: 4\n",
                             "  gfx submits: 4\n", "  queue gfx 0 WAITING ", " == 0x1 (now 0)\n"}) {
      EXPECT_NE(run.err.find(text), std::string::npos) << text << run.err;
    }
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
  }
  {
    SCOPED_TRACE("fault");
    const auto run =
        RunGuest("gnm_hostile", "diagnostics-fault", {}, TOVI_DEMO_APP0, kAllDiagnostics);
    EXPECT_EQ(run.status, 128 + SIGSEGV) << run.out << run.err;
    EXPECT_NE(run.out.find("loading through rax\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Guest fault (signal 11)"), std::string::npos) << run.err;
    for (const char *reg : {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r14", "r15"}) {
      EXPECT_EQ(Occurrences(run.err, std::string{"Write log: "} + reg + "="), 1u) << reg;
    }
    EXPECT_EQ(Occurrences(run.err, "] = unreadable\n"), 18u) << run.err;
    const size_t logged = run.err.find(" writes logged\n");
    ASSERT_NE(logged, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Write log: 0 writes logged"), std::string::npos);
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
  }
  {
    SCOPED_TRACE("exit");
    const std::string user = testing_support::ScratchPath("diagnostics_user");
    std::filesystem::remove_all(user);
    const auto run = RunGuest("gnm_hostile", "diagnostics-exit", {"--user", user}, TOVI_DEMO_APP0,
                              kAllDiagnostics);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("exiting while the reporter runs\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("FaultMonitor: reporting every 250 ms"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("FaultRate: t="), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("GameMain census: window "), std::string::npos) << run.err;
    size_t rows = 0;
    for (const auto &entry : std::filesystem::directory_iterator(user + "/log")) {
      if (entry.path().filename().string().rfind("fault_rate_", 0) != 0) continue;
      std::ifstream in{entry.path()};
      for (std::string row; std::getline(in, row);) ++rows;
    }
    EXPECT_GE(rows, 2u);
    std::filesystem::remove_all(user);
  }
  for (const char *name : {"polled-words", "diagnostics-waits"}) {
    SCOPED_TRACE(name);
    const auto run = RunGuest("gnm_hostile", name, {}, TOVI_DEMO_APP0, kAllDiagnostics);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("is not in guest memory; not waited for"), std::string::npos);
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
  }
}

// A display buffer of the largest size whose image the device cannot
// allocate (every heap limited to 1 GiB, the buffer's image 2 GiB): its
// flips show black with an error line and reach their events, a small
// buffer then flips as usual, and frames go on; never an assertion.
TEST(GnmGuest, DisplayBuffersTheDeviceCannotHoldShowBlack) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const auto run = RunGuest("gnm_hostile", "display-buffer-allocation", {}, TOVI_DEMO_APP0,
                            {"TOVI_VMA_HEAP_LIMIT_MB=1024"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  for (const char *line : {"ok register the largest buffer\n", "ok two flips of each buffer\n",
                           "ok three frames after flips of a buffer without an image\n",
                           "failures: 0x0000000000000000\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  for (const char *text :
       {"Failed allocating image 16384x16384 R16G16B16A16Sfloat with error "
        "ErrorOutOfDeviceMemory (failure #1)",
        "of 16384x16384 has no image: a black frame is shown (flip #2 without an image)"}) {
    EXPECT_NE(run.err.find(text), std::string::npos) << text << run.err;
  }
  EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
}

// Display buffers of extreme and odd sizes and formats flipped with FSR 1
// on and the output composite wanted (FSR 4 mode, which this device cannot
// run, so no scene is ever composited): each flip is shown, upscaled by
// FSR 1 or shown black with an error line, and reaches its event; no
// assertion, no host signal. Every heap is limited to 1 GiB so that the
// 16384x16384 buffer has no image.
TEST(GnmGuest, ExtremeDisplayBuffersThroughTheUpscalers) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const auto run =
      RunGuest("gnm_hostile", "display-buffer-upscale", {}, TOVI_DEMO_APP0,
               {"TOVI_VMA_HEAP_LIMIT_MB=1024", "TOVI_FSR1=1", "TOVI_FSR4=1", "TOVI_GPU_LOG=info"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  for (const char *line : {"ok register the mapped buffers of known formats\n",
                           "ok two flips of each registered buffer\n",
                           "ok three frames after flips of extreme display buffers\n",
                           "failures: 0x0000000000000000\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Unreachable"), std::string::npos) << run.err;
}

// Packets that write or update memory the game made read-only or
// inaccessible (a semaphore word among them, updated by the guarded word
// calls) leave the host running.
TEST(GnmGuest, PacketsAimedAtProtectedMemoryLeaveTheHostRunning) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const auto run = RunGuest("gnm_hostile", "protected-targets");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ok three frames after packets aimed at read-only memory\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("ok three frames after packets aimed at inaccessible memory\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
}

// A game stores into memory it made read only itself while a thread keeps
// the caches copying from it and watching its pages again: the store ends
// the run with the guest fault's report (not the watchdog's, not a host
// fault), and a path in the pages while they are inaccessible is refused
// with EFAULT, in each page-lock mode.
TEST(GnmGuest, StoreIntoMemoryTheGameProtectedEndsInTheGuestFaultReport) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::vector<std::string> modes[] = {
      {},
      {"ORVANE_PAGE_OS_LOCK=1"},
      {"ORVANE_PAGE_OS_LOCK=1", "ORVANE_PAGE_OS_SHADOW=1"},
      {"ORVANE_PAGE_OS_LOCK=1", "ORVANE_PAGE_OS_SHADOW=2"},
  };
  for (const auto &env : modes) {
    SCOPED_TRACE(env.empty() ? std::string{"stripe locks"} : env.back());
    const auto run = RunGuest("gnm_hostile", "store-to-own-protection", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 128 + SIGSEGV) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ok refuse a path in them\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("storing into them\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Guest fault (signal 11) at guest offset 0x"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("STOP: watchdog timeout"), std::string::npos) << run.err;
  }
}

// The media player's records, texts and out records the game cannot pass
// are refused with the library's code (0x806A0001 or false), and the
// player's normal calls still succeed afterwards.
TEST(GnmGuest, HostileMediaPlayerCallsAnswerTheirCodes) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const auto run = RunGuest("hostile_avplayer", "refusals");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("hostile avplayer: done\n"), std::string::npos) << run.out;
  constexpr uint64_t kInvalid = 0x806a0001;
  const struct {
    const char *name;
    uint64_t result;
  } cases[] = {
      {"init record unmapped", 0},
      {"init record running off the mapping", 0},
      {"init default language unmapped", 0},
      {"init-ex record unmapped", kInvalid},
      {"init-ex handle out read-only", kInvalid},
      {"init-ex handle out unmapped", kInvalid},
      {"normal init", 1},
      {"add source path unmapped", kInvalid},
      {"add source path running off the mapping", kInvalid},
      {"add source-ex details unmapped", kInvalid},
      {"add source-ex uri running off the mapping", kInvalid},
      {"stream info out read-only", kInvalid},
      {"stream info out unmapped", kInvalid},
      {"video data out read-only", 0},
      {"video data ex out unmapped", 0},
      {"audio data out running off the mapping", 0},
      {"post init record unmapped", kInvalid},
      {"normal post init", 0},
      {"normal sync mode", 0},
      {"normal close", 0},
      {"normal init-ex", 0},
      {"normal close of the init-ex player", 0},
  };
  for (const auto &c : cases) {
    char line[160];
    snprintf(line, sizeof line, "%s: 0x%016llx\n", c.name,
             static_cast<unsigned long long>(c.result));
    EXPECT_NE(run.out.find(line), std::string::npos) << "expected " << line << run.out;
  }
}

// The game's allocators answer null, an unmapped address or a read-only
// one while a movie starts: the buffer is refused with an error line,
// playback does not start and no frame is written; a player with sound
// allocators then shows frames in the same process.
TEST(GnmGuest, MediaPlayerAllocatorsAnsweringBadMemoryStopOnlyTheirPlayback) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string app0 = testing_support::ScratchPath("bad_allocators_app0");
  std::filesystem::remove_all(app0);
  std::filesystem::copy(TOVI_DEMO_APP0, app0, std::filesystem::copy_options::recursive);
  const std::string clip = app0 + "/clip.mp4";
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x96:rate=25:duration=2 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -pix_fmt "
      "yuv420p -c:a aac -ac 2 -shortest " +
      clip;
  if (std::system(make.c_str()) != 0 || !std::filesystem::exists(clip)) {
    std::filesystem::remove_all(app0);
    GTEST_SKIP() << "the ffmpeg tool cannot make an H.264 and AAC movie here";
  }
  const auto run = RunGuest("hostile_avplayer", "bad-allocators", {}, app0);
  std::filesystem::remove_all(app0);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("hostile avplayer: done\n"), std::string::npos) << run.out;
  for (const char *allocator : {"allocate", "allocate-texture"}) {
    for (const char *answer : {"null", "an unmapped address", "a read-only address"}) {
      const std::string line =
          std::string(allocator) + " answering " + answer + ": 0x0000000000000000\n";
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    const std::string refused = std::string("The game's ") + allocator + " callback gave ";
    EXPECT_NE(run.err.find(refused), std::string::npos) << refused << run.err;
  }
  EXPECT_NE(run.err.find("Could not allocate frame buffer."), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("sound allocators: 0x0000000000000001\n"), std::string::npos) << run.out;
}

// What the CPU and the transfer packets read of rendered pixels, each
// compared by the guest with the picture the hardware's rules give: DMA
// copies of a drawn target (whole and from inside it, after a DMA fill over
// part of it and a second draw) and a draw after a plain DMA copy into its
// vertex data, read through the read faults of TOVI_READBACKS=2 and through
// TOVI_READBACK_LINEAR's write-back at the label (the target's memory
// itself too); 50 frames whose pixels the CPU reads as soon as it sees the
// end-of-pipe label; indices past a V#'s records (past 2^24, up to
// 0xfffffff0) on both vertex-input routes, the dynamic state's and the
// pipeline's (its device extension skipped). The validation layer stays
// silent.
TEST(GnmGuest, RenderedPixelsReachCopiesAndTheCpuAfterTheLabel) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::string skip_dynamic = "ORVANE_SKIP_DEVICE_EXT=VK_EXT_vertex_input_dynamic_state";
  const std::string dynamic_extension = "Extension VK_EXT_vertex_input_dynamic_state";
  const std::vector<std::string> copies = {"ok copy of the target\n",
                                           "ok copy from inside the target\n",
                                           "ok draw after a copy into its vertex data\n"};
  std::vector<std::string> copies_and_target = copies;
  copies_and_target.push_back("ok target in memory\n");
  struct Row {
    const char *guest_case;
    std::vector<std::string> env;
    std::vector<std::string> out;  // lines the guest prints
    bool dynamic_route;            // vertex input set as dynamic state
  };
  const Row rows[] = {
      {"dma", {"TOVI_READBACKS=2"}, copies, true},
      {"dma", {"TOVI_READBACK_LINEAR=1"}, copies_and_target, true},
      {"label",
       {"TOVI_READBACK_LINEAR=1"},
       {"ok every label came\n", "ok 50 frames: the pixels are in memory when the label is\n"},
       true},
      {"vertex", {"TOVI_READBACKS=2"}, {"ok only in-range triangles show\n"}, true},
      {"vertex", {"TOVI_READBACKS=2", skip_dynamic}, {"ok only in-range triangles show\n"}, false},
      // The same through the offloaded read road.
      {"dma", {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1"}, copies, true},
      {"label",
       {"TOVI_READBACK_LINEAR=1", "ORVANE_READBACK_OFFLOAD=1"},
       {"ok every label came\n", "ok 50 frames: the pixels are in memory when the label is\n"},
       true},
      // The same through the split command processor.
      {"dma", {"TOVI_READBACKS=2", "ORVANE_CP_SPLIT=1"}, copies, true},
      {"dma", {"TOVI_READBACK_LINEAR=1", "ORVANE_CP_SPLIT=2"}, copies_and_target, true},
      {"label",
       {"TOVI_READBACK_LINEAR=1", "ORVANE_CP_SPLIT=1"},
       {"ok every label came\n", "ok 50 frames: the pixels are in memory when the label is\n"},
       true},
      {"vertex",
       {"TOVI_READBACKS=2", "ORVANE_CP_SPLIT=2"},
       {"ok only in-range triangles show\n"},
       true},
  };
  for (const Row &row : rows) {
    std::string name = row.guest_case;
    for (const std::string &variable : row.env) name += " " + variable;
    SCOPED_TRACE(name);
    std::vector<std::string> env = row.env;
    env.push_back("TOVI_VK_VALIDATION=1");
    const auto run = RunGuest("gnm_readback", row.guest_case, {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
    for (const std::string &line : row.out) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    const size_t extension_line = run.err.find(dynamic_extension);
    if (row.dynamic_route) {
      EXPECT_EQ(extension_line, std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(dynamic_extension + " skipped"), std::string::npos) << run.err;
    }
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// The game's temporal resolve (the edges and resolve shaders by their
// hashes, colour, motion and depth textures of the target's size) with
// FSR 4 on: from the third frame on the upscaler hook replaces the resolve
// draw by FSR 4's pass, run on generated stand-in assets (their post pass
// copies the colour) with the device seam; the pixels of every frame equal
// those of the run without FSR 4 (the game's own resolve), and the jitter
// source's constant buffer gives the resolve its T2x phase. With hostile
// noted inputs (colour at 2^40, depth at the top of the address space,
// motion unmapped, the jitter source's buffer unmapped) the pass is skipped
// without a host fault.
TEST(GnmGuest, GamesResolveThroughFsr4MatchesTheGamesOwn) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::string assets = testing_support::ScratchPath("fsr4_assets");
  const auto written =
      testing_support::RunProgram({TOVI_FSR4_PROBE, "assets", assets, "native", "1080"}, {});
  ASSERT_EQ(written.status, 0) << written.out << written.err;
  const std::vector<std::string> fsr4 = {
      "TOVI_FSR4=1",           "TOVI_FSR4_ASSUME_DEVICE=1", "TOVI_FSR4_DIR=" + assets,
      "TOVI_FSR4_UPSCALE=0",   "TOVI_GPU_LOG=info",         "TOVI_VK_VALIDATION=1",
      "TOVI_READBACK_LINEAR=1"};
  const auto checksum = [](const std::string &out) {
    const size_t at = out.find("resolve checksum: ");
    return at == std::string::npos ? std::string{} : out.substr(at, out.find('\n', at) - at);
  };
  const auto plain =
      RunGuest("gnm_readback", "fsr4", {}, TOVI_DEMO_APP0,
               {"TOVI_GPU_LOG=info", "TOVI_VK_VALIDATION=1", "TOVI_READBACK_LINEAR=1"});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("ok 4 resolved frames show the colour texture\n"), std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.err.find("FSR 4"), std::string::npos) << plain.err;
  const auto run = RunGuest("gnm_readback", "fsr4", {}, TOVI_DEMO_APP0, fsr4);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ok 4 resolved frames show the colour texture\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("FSR 4: v07 INT8 Native AA, 1080 tier, 64x16 -> 64x16\n"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_NE(run.err.find("FSR 4: first frame resolved (colour R8G8B8A8Unorm 64x16 into "
                         "R8G8B8A8Unorm)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("FSR 4: not run"), std::string::npos) << run.err;
  // The jitter source's constant buffer gave T2x phase 1 to the resolve.
  EXPECT_NE(run.err.find("DLSS: jitter source fs_961c93ba at "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("jitter phase 1 1 / 2 0 / T2x off 0 / unknown 0, signs 3"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(checksum(plain.out).empty());
  EXPECT_EQ(checksum(run.out), checksum(plain.out));
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");

  const auto hostile = RunGuest("gnm_readback", "fsr4-hostile", {}, TOVI_DEMO_APP0, fsr4);
  EXPECT_EQ(hostile.status, 0) << hostile.out << hostile.err;
  EXPECT_NE(hostile.out.find("ok 4 frames with hostile resolve inputs\n"), std::string::npos)
      << hostile.out;
  EXPECT_NE(hostile.err.find("FSR 4: not run (no colour input; "), std::string::npos)
      << hostile.err;
  EXPECT_EQ(hostile.err.find("Host fault"), std::string::npos) << hostile.err;
  EXPECT_EQ(vk_probe::MessengerLines(hostile.err, hostile.out), "");
  std::filesystem::remove_all(assets);
}

// Textured draws between hostile rewrites of their T#s (at 2^40, in
// unmapped memory), of the vertex table pointer (between tables) and
// of the vertex counts (0, 7, 65536), repeated 48 times a frame over 12
// frames while the CPU rewrites a texture: with the texture bind memo (in
// use and verifying), the draw-repeat memo (in use and verifying, over the
// render-state memo; in its heap mode too, with the guest's memory in the
// heap window) and the prepared pipelines, every frame's pixels are
// those the guest expects and the checksum of all of them equals the one
// with every memo off; no verify mode finds a mismatch and the validation
// layer stays silent.
TEST(GnmGuest, TexturedDrawsBetweenHostileRewritesEndAsWithTheMemosOff) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"ORVANE_TEX_BIND_MEMO=1"},
      {"ORVANE_TEX_BIND_MEMO=2"},
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1"},
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=2"},
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1",
       "ORVANE_PREPARED_PIPELINES=1", "ORVANE_PREPARED_PIPELINES_VERIFY=1"},
      // The heap mode, with the guest's memory in the heap window and the
      // lean read path (its buffers bound at their place of each repeat).
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1",
       "ORVANE_DRAW_REPEAT_HEAP=1"},
      {"TOVI_GUEST_HEAP_WINDOW=1", "ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1",
       "ORVANE_DRAW_REPEAT=1", "ORVANE_DRAW_REPEAT_HEAP=1", "ORVANE_LEAN=1", "ORVANE_LEAN_BIND=1",
       "ORVANE_READ_BIND_MEMO=1", "ORVANE_READ_SYNC_FAST=1", "ORVANE_BACK_CLEAN=1"},
      {"TOVI_GUEST_HEAP_WINDOW=1", "ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1",
       "ORVANE_DRAW_REPEAT=2", "ORVANE_DRAW_REPEAT_HEAP=1", "ORVANE_LEAN=1", "ORVANE_LEAN_BIND=1",
       "ORVANE_READ_BIND_MEMO=1", "ORVANE_READ_SYNC_FAST=1", "ORVANE_BACK_CLEAN=1"},
      // The command processor split into a front and a back.
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2"},
      // Repeats keeping their pushed descriptors on the split route's back,
      // on recording lanes and beside draw packets.
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1",
       "ORVANE_CP_SPLIT=1"},
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1",
       "ORVANE_CP_SPLIT=2"},
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1",
       "ORVANE_ASYNC_SUBMIT=1", "ORVANE_PAR_REC=2"},
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1",
       "ORVANE_DRAW_PACKET=1"},
      {"TOVI_GUEST_HEAP_WINDOW=1", "ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1",
       "ORVANE_DRAW_REPEAT=1", "ORVANE_DRAW_REPEAT_HEAP=1", "ORVANE_LEAN=1", "ORVANE_LEAN_BIND=1",
       "ORVANE_READ_BIND_MEMO=1", "ORVANE_READ_SYNC_FAST=1", "ORVANE_BACK_CLEAN=1",
       "ORVANE_CP_SPLIT=2"},
  };
  std::string checksum;
  for (const std::vector<std::string> &row : rows) {
    std::string name = "memos off";
    if (!row.empty()) name.clear();
    for (const std::string &variable : row) name += " " + variable;
    SCOPED_TRACE(name);
    std::vector<std::string> env = row;
    env.push_back("TOVI_READBACK_LINEAR=1");
    env.push_back("ORVANE_ASYNC_RECORDING=1");
    env.push_back("TOVI_VK_VALIDATION=1");
    env.push_back("TOVI_GPU_LOG=info");
    const auto run = RunGuest("gnm_readback", "memo", {}, TOVI_DEMO_APP0, env);
    // Each memo in use was used.
    const auto has = [&row](const std::string &prefix) {
      return std::any_of(row.begin(), row.end(),
                         [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
    };
    if (has("ORVANE_TEX_BIND_MEMO=")) {
      EXPECT_NE(run.err.find("TexBindMemo: first replay at stage "), std::string::npos) << run.err;
    }
    if (has("ORVANE_DRAW_REPEAT=")) {
      EXPECT_NE(run.err.find("DrawRepeat: first repeat at draw "), std::string::npos) << run.err;
    }
    if (has("TOVI_GUEST_HEAP_WINDOW=")) {
      EXPECT_NE((run.out + run.err).find("Runtime: mapped direct memory 0x248000000,"),
                std::string::npos)
          << run.out << run.err;
    }
    if (has("ORVANE_CP_SPLIT=")) {
      EXPECT_NE(run.err.find("CpSplit: on ("), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 12 textured frames after hostile rewrites"), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(run.err.find("MISMATCH"), std::string::npos) << run.err;
    const std::string sum = ChecksumAfter(run.out, "memo checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "the memos changed the pixels";
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// The same textured frames on the direct recording route, where repeated
// draws keep their bound state (pushed descriptors, push constants, vertex
// and index buffers) while nothing else records: every frame's pixels and
// their checksum equal those with the kept state off, alone, with the
// memos, with the command processor split (synchronous and running ahead)
// and with the lean read binding; the validation layer stays silent.
TEST(GnmGuest, TexturedDrawsKeepingTheirBoundStateEndAsWithout) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> rows = {
      {"ORVANE_KEEP_BOUND=0"},
      {},
      {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_RENDER_STATE_MEMO=1", "ORVANE_DRAW_REPEAT=1"},
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_LEAN=1", "ORVANE_LEAN_BIND=1", "ORVANE_READ_BIND_MEMO=1", "ORVANE_READ_SYNC_FAST=1",
       "ORVANE_BACK_CLEAN=1"},
  };
  std::string checksum;
  for (const std::vector<std::string> &row : rows) {
    std::string name = "kept state on";
    for (const std::string &variable : row) name += " " + variable;
    SCOPED_TRACE(name);
    std::vector<std::string> env = row;
    env.push_back("TOVI_READBACK_LINEAR=1");
    env.push_back("TOVI_VK_VALIDATION=1");
    env.push_back("TOVI_GPU_LOG=info");
    const auto run = RunGuest("gnm_readback", "memo", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 12 textured frames after hostile rewrites"), std::string::npos)
        << run.out << run.err;
    const bool kept_off = !row.empty() && row.front() == "ORVANE_KEEP_BOUND=0";
    const bool kept = run.err.find("KeptBinds: first emission kept") != std::string::npos;
    EXPECT_EQ(kept, !kept_off) << run.err;
    const std::string sum = ChecksumAfter(run.out, "memo checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "keeping the bound state changed the pixels";
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// A number after `key` on the first line of `text` that holds `head`, or
// -1 when there is none.
long long LineValue(const std::string &text, const std::string &head, const std::string &key) {
  const size_t line = text.find(head);
  if (line == std::string::npos) return -1;
  const size_t end = text.find('\n', line);
  const std::string body = text.substr(line, end == std::string::npos ? end : end - line);
  const size_t at = body.find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(body.c_str() + at + key.size());
}

// The same textured frames through the split channel with the front's
// derived vertex inputs: bound from the draw record (mode 1, the vertex
// input state recorded again only when the record's layout changed or the
// command buffer lost it, and with that skip off) and verified against the
// back's own derivation (mode 2). Every frame's pixels and their checksum
// are those of the default route, the window line counts the draws that
// carried a record, mode 2 reports no mismatch, the repeat statistics
// count the draws, and the validation layer stays silent.
TEST(GnmGuest, TexturedDrawsBoundFromTheFrontsVertexInputsEndAsWithout) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  struct Row {
    std::vector<std::string> env;
    int mode;
  };
  const std::vector<Row> rows = {
      {{}, 0},
      {{"ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1"}, 1},
      {{"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1"}, 1},
      {{"ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
        "ORVANE_CP_SPLIT_FRONT_DERIVE_VI_SKIP=0"},
       1},
      {{"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=2"}, 2},
      // Recorded on three recording lanes, and in the translating record
      // context, whose chunks may land on another command buffer than the
      // state it recorded (it never keeps the state).
      {{"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
        "ORVANE_ASYNC_SUBMIT=1", "ORVANE_PAR_REC=3"},
       1},
      {{"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
        "ORVANE_ASYNC_SUBMIT=1", "ORVANE_MTB_P1=1"},
       1},
  };
  std::string checksum;
  for (const Row &row : rows) {
    std::string name = "default route";
    if (!row.env.empty()) name.clear();
    for (const std::string &variable : row.env) name += " " + variable;
    SCOPED_TRACE(name);
    std::vector<std::string> env = row.env;
    env.insert(env.end(), {"ORVANE_VB_REPEAT_STATS=1", "ORVANE_PB_CENSUS=1",
                           "TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info"});
    const auto run = RunGuest("gnm_readback", "memo", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 12 textured frames after hostile rewrites"), std::string::npos)
        << run.out << run.err;
    const std::string sum = ChecksumAfter(run.out, "memo checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "binding from the front's vertex inputs changed the pixels";
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    // The repeat statistics count the draws bound from the fetch
    // subroutine's descriptors: every draw but those mode 1 binds from
    // their records.
    if (row.mode == 1) {
      EXPECT_EQ(LineValue(run.err, "VB_REPEAT_STATS: ", "with_ranges "), -1) << run.err;
    } else {
      EXPECT_GT(LineValue(run.err, "VB_REPEAT_STATS: ", "with_ranges "), 0) << run.err;
      EXPECT_GT(LineValue(run.err, "VB_REPEAT_STATS: ", "same_as_previous "), 0) << run.err;
    }
    EXPECT_EQ(run.err.find("FrontDerive mismatch"), std::string::npos) << run.err;
    // The draw cost census's last window: its draws, and those whose
    // vertex-inputs payload and index tuple repeat the previous draw's
    // (only draws that carry a payload can).
    EXPECT_GT(LineValue(run.err, "PbCensus: v=2 ", " n="), 0) << run.err;
    const long long repeated = LineValue(run.err, "PbCensus: v=2 ", " vi_other=");
    const size_t other = run.err.find(" vi_other=", run.err.find("PbCensus: v=2 "));
    ASSERT_NE(other, std::string::npos) << run.err;
    const long long same_inputs = std::atoll(run.err.c_str() + run.err.find('/', other) + 1);
    EXPECT_GT(repeated, 0) << run.err;
    if (row.mode == 0) {
      EXPECT_EQ(same_inputs, 0) << run.err;
    } else {
      EXPECT_GT(same_inputs, 0) << run.err;
    }
    const std::string window = "FrontDerive: mode=" + std::to_string(row.mode) + " ";
    if (row.mode == 0) {
      EXPECT_EQ(run.err.find("FrontDerive: mode="), std::string::npos) << run.err;
      continue;
    }
    EXPECT_GT(LineValue(run.err, window, " draws="), 0) << run.err;
    EXPECT_GT(LineValue(run.err, window, " shipped="), 0) << run.err;
    EXPECT_EQ(LineValue(run.err, window, " mismatches_total="), 0) << run.err;
    const auto has = [&row](const char *variable) {
      return std::find(row.env.begin(), row.env.end(), variable) != row.env.end();
    };
    const bool skip_off = has("ORVANE_CP_SPLIT_FRONT_DERIVE_VI_SKIP=0") || has("ORVANE_MTB_P1=1");
    if (has("ORVANE_MTB_P1=1")) {
      EXPECT_NE(run.err.find("MtbP1: translating context installed at tick"), std::string::npos)
          << run.err;
    }
    if (row.mode == 2) {
      EXPECT_GT(LineValue(run.err, window, " verify_checks="), 0) << run.err;
    } else if (skip_off) {
      EXPECT_EQ(LineValue(run.err, window, " reused="), 0) << run.err;
    } else {
      // Repeated draws of one layout on one command buffer keep the state.
      EXPECT_GT(LineValue(run.err, window, " reused="), 0) << run.err;
    }
  }
}

// The draw-making hostile games (packets with hostile addresses, indirect
// draws with unmapped records and counts of 2^32-1, the refusals, draws
// that end their buffer at a mapping's end) end as without when the split
// channel's draws bind from the front's vertex inputs (1) and verify them
// (2, no mismatch), with the repeat statistics and the draw cost census on.
TEST(GnmGuest, HostileGamesEndAlikeBindingFromTheFrontsVertexInputs) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  for (const char *mode : {"1", "2"}) {
    const std::vector<std::string> env = {
        "ORVANE_CP_SPLIT=2", std::string("ORVANE_CP_SPLIT_FRONT_DERIVE=") + mode,
        "ORVANE_VB_REPEAT_STATS=1", "ORVANE_PB_CENSUS=1", "TOVI_GPU_LOG=info"};
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "hostile-addresses" && name != "refusals" && name != "indirect-draws" &&
          name != "draw-at-buffer-end") {
        continue;
      }
      SCOPED_TRACE(name + " mode " + mode);
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_NE(err.find(std::string("CpSplit: FRONT_DERIVE ") + mode), std::string::npos) << err;
      EXPECT_EQ(err.find("FrontDerive mismatch"), std::string::npos) << err;
      EXPECT_EQ(err.find("Assertion Failed"), std::string::npos) << err;
    }
  }
}

// The same textured frames with native colour variants prepared for their
// pipelines (on the split front, and by the lean parser's two-level
// decision): the variants are built on the colour compiler's thread (the
// driver refuses none, the validation layer stays silent over their
// creation) and every frame's pixels and the checksum of all of them are
// those of the default route. With ORVANE_NATIVE_BINDLESS the variants
// read their images and samplers from the bindless tables when the device
// has them (the small table without descriptor indexing), and the pixels
// stay the same either way.
bool BindlessTablesOn(const std::string &err) {
  return err.find("NativeBindless: small table (no descriptor indexing") != std::string::npos ||
         err.find("NativeBindless: descriptor indexing enabled") != std::string::npos;
}

TEST(GnmGuest, TexturedDrawsWithNativeColourVariantsKeepTheirPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> colour = {"ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_COLOUR=1",
                                           "ORVANE_CP_SPLIT_FRONT_DERIVE=1"};
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2"},
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_BINDLESS=1"},
  };
  std::string checksum;
  for (const std::vector<std::string> &row : rows) {
    const bool default_route = row.empty();
    std::string name = default_route ? "default route" : "";
    for (const std::string &variable : row) name += " " + variable;
    SCOPED_TRACE(name);
    std::vector<std::string> env = row;
    if (!default_route) env.insert(env.end(), colour.begin(), colour.end());
    env.push_back("TOVI_READBACK_LINEAR=1");
    env.push_back("TOVI_VK_VALIDATION=1");
    env.push_back("TOVI_GPU_LOG=info");
    const auto run = RunGuest("gnm_readback", "memo", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 12 textured frames after hostile rewrites"), std::string::npos)
        << run.out << run.err;
    if (!default_route) {
      EXPECT_NE(run.err.find("NativeColour: variant #1 of "), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("refused by the driver"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("has no push descriptors"), std::string::npos) << run.err;
      // The variants take the tables exactly when the device has them (on
      // lavapipe, without any dynamic indexing of image arrays, neither the
      // specified nor the small table).
      const bool asked = std::find(row.begin(), row.end(), "ORVANE_NATIVE_BINDLESS=1") != row.end();
      const bool tables = BindlessTablesOn(run.err);
      EXPECT_TRUE(asked || !tables) << run.err;
      EXPECT_EQ(run.err.find(", bindless true, ") != std::string::npos, tables) << run.err;
      if (asked && !tables) {
        EXPECT_NE(run.err.find("NativeBindless: off"), std::string::npos) << run.err;
      }
    }
    const std::string sum = ChecksumAfter(run.out, "memo checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "colour variants changed the pixels";
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

}  // namespace
}  // namespace gnm_guest_test

namespace gnm_guest_test {
namespace {

// Native recording and the GPU-direct completion on, through the real
// runner: draws with hostile arguments (null, short and unmapped command
// buffers, an unmapped index address, a count of 2^32-1) run as with both
// off, the same pixels land in the target, the GPU refuses the draws whose
// indices lie outside mapped memory with an Error line, and every drawn
// packet carries its record's marker.
TEST(GnmGuest, NativeRecordsLeaveTheRunAndItsPixelsAsWithout) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  struct Row {
    std::vector<std::string> env;
    const char *records;
  };
  const Row rows[] = {
      {{}, "native records: 0x0000000000000000\n"},
      {{"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1"},
       "native records: 0x0000000000000005\n"},
      // The native pass's pipeline variants are prepared for each pipeline
      // (built or refused, each logged); the draws stay on the ordinary
      // route.
      {{"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PASS=1",
        "TOVI_GPU_LOG=info"},
       "native records: 0x0000000000000005\n"},
      // The run switches and verify modes of the GPU-direct path on.
      {{"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=2", "ORVANE_NATIVE_REC_RUN=1",
        "ORVANE_NATIVE_REC_PREP=2", "ORVANE_NATIVE_RING_JOIN=2"},
       "native records: 0x0000000000000005\n"},
      // The split front with native recording's member path and the segment
      // builder, members kept only in segment records (mode 1) and posted
      // beside them (mode 2).
      {{"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_CP_SPLIT=1",
        "ORVANE_NATIVE_SEGB=1", "ORVANE_NATIVE_SEGX=1"},
       "native records: 0x0000000000000005\n"},
      {{"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_CP_SPLIT=2",
        "ORVANE_NATIVE_SEGB=1", "ORVANE_NATIVE_SEGX=2"},
       "native records: 0x0000000000000005\n"},
  };
  std::vector<std::string> checksums;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.records);
    std::vector<std::string> env = row.env;
    env.push_back("TOVI_VK_VALIDATION=1");
    env.push_back("TOVI_READBACKS=2");
    const auto run = RunGuest("gnm_readback", "native", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok only the sound draws show\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(row.records), std::string::npos) << run.out;
    const size_t sum = run.out.find("target checksum: ");
    ASSERT_NE(sum, std::string::npos) << run.out;
    checksums.push_back(run.out.substr(sum, run.out.find('\n', sum) - sum));
    EXPECT_NE((run.out + run.err).find("indices at 0x"), std::string::npos) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("is not in mapped guest memory; the draw is dropped"),
              std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    if (row.env.size() > 2 && row.env[2] == "ORVANE_NATIVE_PASS=1") {
      EXPECT_NE(run.err.find("NativePass: "), std::string::npos) << run.err;
    }
    EXPECT_EQ((run.out + run.err).find("MISMATCH"), std::string::npos) << run.out << run.err;
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << i;
  }
}

// Native recording's member path and the front's segment builder over
// hostile draw runs through the real runner ("t38-native-hostile-census"):
// a constant block in unmapped memory, indices in unmapped memory and
// 2^32-1 indices inside a run, then runs whose constant blocks the game
// rewrites in the command buffer after each draw call, then runs whose
// constant block's V# the game rewrites in a table in memory after each
// call, then 262,144 empty draws so that the member line prints. Members
// are refused with their reasons (each refusal counted under one; a member
// whose table was written after the call under "payload"), the others
// taken, and the game ends as with native recording off (the default
// route's eight quads and the same checksums, in both records modes, the
// split channel running ahead), with the validation layer silent.
TEST(GnmGuest, HostileNativeRunsRefuseMembersAndEndAsWithout) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  std::string checksums;
  for (const char *mode : {"off", "1", "2"}) {
    SCOPED_TRACE(mode);
    const bool off = std::string(mode) == "off";
    // The split channel runs ahead: the 262,144 empty draws would each wait
    // for the back in split mode 1.
    std::vector<std::string> env = {"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                    "TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1",
                                    "TOVI_GPU_LOG=info"};
    if (!off) {
      env.insert(env.end(), {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_SEGB=1",
                             std::string("ORVANE_NATIVE_SEGX=") + mode});
    }
    const auto run = RunGuest("gnm_readback", "t38-native-hostile-census", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok the eight quads show\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ok the last submission ends\n"), std::string::npos) << run.out;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    std::string sums;
    for (size_t at = run.out.find("target checksum: "); at != std::string::npos;
         at = run.out.find("target checksum: ", at + 1)) {
      sums += run.out.substr(at, run.out.find('\n', at) - at) + "\n";
    }
    EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), 3) << run.out;
    if (checksums.empty()) checksums = sums;
    EXPECT_EQ(sums, checksums);
    if (off) continue;
    const size_t line = run.err.find("NativeRec members: taken=");
    ASSERT_NE(line, std::string::npos) << run.err;
    unsigned long long taken = 0, refused = 0;
    std::array<unsigned long long, 8> by{};
    const std::string text = run.err.substr(line, run.err.find('\n', line) - line);
    const size_t why_at = text.find("payload: ");
    ASSERT_NE(why_at, std::string::npos) << text;
    ASSERT_EQ(
        std::sscanf(text.c_str(), "NativeRec members: taken=%llu refused=%llu", &taken, &refused),
        2)
        << text;
    ASSERT_EQ(std::sscanf(text.c_str() + why_at, "payload: %llu %llu %llu %llu %llu %llu %llu %llu",
                          &by[0], &by[1], &by[2], &by[3], &by[4], &by[5], &by[6], &by[7]),
              8)
        << text;
    EXPECT_GT(taken, 0u) << text;
    EXPECT_GT(refused, 0u) << text;
    EXPECT_GT(by[7], 0u) << text;
    EXPECT_EQ(std::accumulate(by.begin(), by.end(), 0ull), refused) << text;
  }
}

// Native-run draws whose V#s lie deeper than a table of the draw's own,
// rewritten after the call ("native-run-deep-rewrite"): a constant block's
// V# behind a pointer in a table, its base word alone rewritten or the
// pointer moved to another table, then a vertex-buffer table per draw
// whose position V#'s base word alone is put right, then tables holding a
// decoy V# at the call that a DMA ahead of the draws in their command
// buffer puts right (the GPU reads the right ones). Through the real
// runner with native recording's member path (the segment builder's
// records on, and with the A2 translator) the members that read the old
// words at the call are refused under "payload", and the game ends with
// the eight quads and the checksums of native recording off (the empty
// draws of "t36-native-census" after them print the member line).
TEST(GnmGuest, NativeRunsReadTwoTablesDeepKeepThePixelsOfTheirRewrites) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> rec = {"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                        "ORVANE_NATIVE_REC=2", "TOVI_GPU_LOG=info"};
  struct Route {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Route> routes = {{"recording off", {}}, {"segment records", rec}, {"A2", rec}};
  routes[1].env.insert(routes[1].env.end(), {"ORVANE_NATIVE_SEGB=1", "ORVANE_NATIVE_SEGX=1"});
  routes[2].env.insert(routes[2].env.end(),
                       {"ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1",
                        "ORVANE_NATIVE_COHERENT=1", "ORVANE_BACK_CLEAN=1", "ORVANE_A2=1",
                        "ORVANE_A2_WORKERS=1", "ORVANE_A2_PARK=1"});
  std::string without;
  for (Route &route : routes) {
    SCOPED_TRACE(route.name);
    route.env.insert(route.env.end(), {"TOVI_VK_VALIDATION=1", "TOVI_READBACKS=2"});
    const auto run =
        RunGuest("gnm_readback", "native-run-deep-rewrite", {}, TOVI_DEMO_APP0, route.env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    std::string sums;
    for (size_t at = run.out.find("target checksum: "); at != std::string::npos;
         at = run.out.find("target checksum: ", at + 1)) {
      sums += run.out.substr(at, run.out.find('\n', at) - at) + "\n";
    }
    EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), 3) << run.out;
    size_t quads = 0;
    for (size_t at = run.out.find("ok the eight quads show\n"); at != std::string::npos;
         at = run.out.find("ok the eight quads show\n", at + 1)) {
      ++quads;
    }
    EXPECT_EQ(quads, 3u) << run.out;
    EXPECT_NE(run.out.find("ok the last submission ends\n"), std::string::npos) << run.out;
    if (without.empty()) without = sums;
    EXPECT_EQ(sums, without);
    if (route.env.size() <= 2) continue;
    // The member line, printed once the empty draws have taken the
    // ordinary path 262,144 times.
    const size_t line = run.err.rfind("NativeRec members: taken=");
    ASSERT_NE(line, std::string::npos) << run.err;
    const std::string text = run.err.substr(line, run.err.find('\n', line) - line);
    unsigned long long by[8] = {};
    const size_t why_at = text.find("payload: ");
    ASSERT_NE(why_at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + why_at, "payload: %llu %llu %llu %llu %llu %llu %llu %llu",
                          &by[0], &by[1], &by[2], &by[3], &by[4], &by[5], &by[6], &by[7]),
              8)
        << text;
    EXPECT_GT(by[7], 0u) << text;
  }
}

// The native-run draws with their constant blocks and V# tables in a
// mapping that another thread of the game unmaps while the submission
// runs, 16 times at delays that differ ("native-run-racing-unmap"): with
// native recording off, with its member path and segment records, and with
// the A2 route, every submission ends, no host fault is reported and the
// validation layer stays silent (what the draws read is the driver's to
// decide).
TEST(GnmGuest, NativeRunsWhoseTablesAThreadUnmapsEnd) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> rec = {"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                        "ORVANE_NATIVE_REC=2"};
  std::vector<std::vector<std::string>> routes = {{}, rec, rec};
  routes[1].insert(routes[1].end(), {"ORVANE_NATIVE_SEGB=1", "ORVANE_NATIVE_SEGX=1"});
  routes[2].insert(routes[2].end(),
                   {"ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1",
                    "ORVANE_NATIVE_COHERENT=1", "ORVANE_BACK_CLEAN=1", "ORVANE_A2=1",
                    "ORVANE_A2_WORKERS=1", "ORVANE_A2_PARK=1"});
  for (std::vector<std::string> &env : routes) {
    SCOPED_TRACE(env.size());
    env.insert(env.end(), {"TOVI_VK_VALIDATION=1", "TOVI_READBACKS=2"});
    const auto run = RunGuest("gnm_readback", "native-run-racing-unmap", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok the unmapper ends\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// Textured indexed runs drawn through sceGnmDrawIndex, with native
// recording's member path and the front's segment builder: once the
// pipeline's colour variant is built, each frame's run closes as a segment
// record (two materials, texture A and B) that the back replays whole as
// one native segment run (records mode 1, the split channel synchronous:
// the head's run holds every member's draw and the rasterizer's counters
// say so) or evaluates beside the members' own draw records (mode 2,
// running ahead, nothing replayed). Every frame leaves the pixels of
// native recording off, with the validation layer and synchronization
// validation silent.
// The switches of the segment route: native recording's member path, the
// front's segment builder and bindless colour variants on page tables. The
// front waits for the variant it asked for (ORVANE_NATIVE_COLOUR_WAIT): how
// many frames run before their segments can be replayed would otherwise
// follow the compiler thread's speed (200 ms more of a build leaves fewer
// than 30 of the 48 frames replayed), and so would the first segment's end.
const std::vector<std::string> kSegmentRoute = {"ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                                "ORVANE_ASYNC_RECORDING=1",
                                                "ORVANE_NATIVE_PASS=1",
                                                "ORVANE_VIEWPORT_MEMO=1",
                                                "ORVANE_NATIVE_COLOUR=1",
                                                "ORVANE_NATIVE_COLOUR_WAIT=1",
                                                "ORVANE_NATIVE_REC=2",
                                                "ORVANE_NATIVE_GPU_DIRECT=1",
                                                "ORVANE_NATIVE_BINDLESS=1",
                                                "ORVANE_NATIVE_PT=1",
                                                "ORVANE_NATIVE_SEG=1",
                                                "ORVANE_NATIVE_SEGB=1",
                                                "ORVANE_TEX_BIND_MEMO=1"};

// The segment runs counted in the rasterizer's line (zeros without it).
struct SegmentRuns {
  unsigned long long replayed = 0, draws = 0, switches = 0;
};
SegmentRuns SegmentRunsOf(const std::string &err) {
  SegmentRuns runs;
  const size_t at = err.find("NativeSegRuns: replayed=");
  if (at != std::string::npos) {
    EXPECT_EQ(
        std::sscanf(err.c_str() + at, "NativeSegRuns: replayed=%llu draws=%llu table switches=%llu",
                    &runs.replayed, &runs.draws, &runs.switches),
        3)
        << err.substr(at, 200);
  }
  return runs;
}

TEST(GnmGuest, TexturedRunsInSegmentRecordsKeepTheirPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> &native = kSegmentRoute;
  struct Row {
    const char *mode;  // ORVANE_NATIVE_SEGX; null: native recording off
    const char *split;
  };
  const Row rows[] = {{nullptr, nullptr}, {"1", "1"}, {"2", "2"}};
  std::string checksum;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.mode == nullptr ? "off" : row.mode);
    std::vector<std::string> env;
    if (row.mode != nullptr) {
      env = native;
      env.push_back(std::string("ORVANE_CP_SPLIT=") + row.split);
      env.push_back(std::string("ORVANE_NATIVE_SEGX=") + row.mode);
    }
    env.insert(env.end(),
               {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info",
                "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    const auto run = RunGuest("gnm_readback", "t37-textured-segments", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 48 frames of textured indexed runs"), std::string::npos)
        << run.out << run.err;
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    const size_t first = run.err.find("NativeSegX: first segment record of ");
    if (row.mode == nullptr) {
      EXPECT_EQ(first, std::string::npos) << run.err;
    } else {
      ASSERT_NE(first, std::string::npos) << run.err;
      const std::string line = run.err.substr(first, run.err.find('\n', first) - first);
      EXPECT_NE(line.find(std::string(" members (mode ") + row.mode + "): "), std::string::npos)
          << line;
      // The segment runs the rasterizer opened, from its statistics line.
      const SegmentRuns runs = SegmentRunsOf(run.err);
      if (std::string(row.mode) == "1") {
        // Most frames' segments are replayed whole, eight draws each.
        EXPECT_GE(runs.replayed, 30u) << run.err;
        EXPECT_LE(runs.draws, 8 * runs.replayed) << run.err;
        EXPECT_GE(runs.draws, 7 * runs.replayed) << run.err;
        EXPECT_GT(runs.switches, 0u) << run.err;
        // A segment is refused only when resolving its second material
        // recorded commands (the image's first use in the bindless table,
        // when no run had resolved it yet: the first segment, the variant
        // being ready before it), a preparation refused for reason 8 and
        // counted as a bindless open failure; its members are drawn one by
        // one.
        unsigned long long refused = 0;
        for (size_t at = run.err.find("NativeSegX refused segment"); at != std::string::npos;
             at = run.err.find("NativeSegX refused segment", at + 1)) {
          const std::string refusal = run.err.substr(at, run.err.find('\n', at) - at);
          EXPECT_NE(refusal.find("): reason 8"), std::string::npos) << refusal;
          ++refused;
        }
        unsigned long long prepare_other = 0, batches = 0, open_fails = 0;
        const size_t prepared = run.err.find("prepare refused: rings ");
        ASSERT_NE(prepared, std::string::npos) << run.err;
        EXPECT_EQ(std::sscanf(run.err.c_str() + prepared,
                              "prepare refused: rings 0 index 0 streams 0 slot 0 other %llu",
                              &prepare_other),
                  1)
            << run.err.substr(prepared, 100);
        const size_t bindless = run.err.find("NativeBindless: batches=");
        ASSERT_NE(bindless, std::string::npos) << run.err;
        EXPECT_EQ(std::sscanf(run.err.c_str() + bindless,
                              "NativeBindless: batches=%llu open fail=%llu", &batches, &open_fails),
                  2);
        EXPECT_EQ(prepare_other, refused) << run.err;
        EXPECT_LE(refused, open_fails) << run.err;
        // The first segment is replayed, or it is the refused one.
        const bool first_replayed =
            line.find("replayed as one native segment") != std::string::npos;
        const bool first_refused =
            line.find("refused for reason 8, its members drawn one by one") != std::string::npos;
        EXPECT_TRUE(first_replayed || (refused > 0 && first_refused)) << line;
      } else {
        EXPECT_NE(line.find("its members drawn from their own draw records"), std::string::npos)
            << line;
        EXPECT_EQ(runs.replayed, 0u) << run.err;
      }
    }
    const std::string sum = ChecksumAfter(run.out, "textured run checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum);
  }
}

// A segment-route guest case through the real runner, with the segment
// route off and on (records mode 1).
struct SegmentCase {
  const char *guest_case;
  const char *ok;
  bool ghost_members;            // every segment holds its frame's ghosts
  unsigned long long min_draws;  // replayed members at least
  unsigned long long min_replayed = 30;
};

// Every case ends as with the route off: the same pixels (the guest checks
// every frame), no host fault, no verification difference, the validation
// layer and synchronization validation silent, and most frames' segments
// replayed whole.
void SegmentCasesEndAsWithout(std::span<const SegmentCase> cases) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  for (const SegmentCase &c : cases) {
    std::string checksum;
    for (const bool segments : {false, true}) {
      SCOPED_TRACE(std::string(c.guest_case) + (segments ? ", segments" : ", off"));
      std::vector<std::string> env;
      if (segments) {
        env = kSegmentRoute;
        env.insert(env.end(), {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_SEGX=1"});
      }
      env.insert(env.end(),
                 {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info",
                  "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
      const auto run = RunGuest("gnm_readback", c.guest_case, {}, TOVI_DEMO_APP0, env);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.out.find(c.ok), std::string::npos) << run.out << run.err;
      EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
      EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
      EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
      const SegmentRuns runs = SegmentRunsOf(run.err);
      if (!segments) {
        EXPECT_EQ(runs.replayed, 0u);
      } else {
        EXPECT_GE(runs.replayed, c.min_replayed) << run.err;
        EXPECT_GE(runs.draws, c.min_draws) << run.err;
      }
      if (segments && c.ghost_members) {
        // More than the eight textured draws per segment.
        EXPECT_GT(runs.draws, 8 * runs.replayed) << run.err;
        // No segment is refused for what it holds; a preparation refused
        // for the bindless table's state (reason 8) only draws its members
        // one by one.
        for (size_t at = run.err.find("NativeSegX refused segment"); at != std::string::npos;
             at = run.err.find("NativeSegX refused segment", at + 1)) {
          const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
          EXPECT_NE(line.find("): reason 8"), std::string::npos) << line;
        }
      }
      const std::string sum = ChecksumAfter(run.out, "textured run checksum: ");
      ASSERT_NE(sum, "") << run.out;
      if (checksum.empty()) checksum = sum;
      EXPECT_EQ(sum, checksum);
    }
  }
}

// Indirect draws through the runner on every command-processor route: an
// indexed quad from DRAW_INDEX_INDIRECT and a non-indexed one from
// DRAW_INDIRECT (its record 32 bytes past the SET_BASE address, from
// vertex 6) leave the pixels the same quads drawn directly leave; records
// in unmapped memory, 2 bytes off a multiple of 4, at an offset past the
// mapping or running past its end, and 2^32-1 records of the _MULTI forms
// are refused with an error line each kind, the frame keeping the direct
// quads. Every route prints the same checksum.
TEST(GnmGuest, IndirectQuadsDrawAsDirectOnesAndHostileRecordsAreRefused) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> routes = {
      {},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2"}};
  std::string checksum;
  for (const std::vector<std::string> &route : routes) {
    std::string name = "default";
    for (const std::string &variable : route) name += " " + variable;
    SCOPED_TRACE(name);
    std::vector<std::string> env = route;
    env.insert(env.end(), {"TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1"});
    const auto run = RunGuest("gnm_readback", "indirect-quads", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
    for (const char *line :
         {"ok the direct quads show\n", "ok the indexed indirect quad shows as the direct one\n",
          "ok the non-indexed indirect quad shows as the direct one\n",
          "ok the refused indirect draws leave the direct quads\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    for (const char *refusal : {"address", "alignment", "range"}) {
      EXPECT_NE(run.err.find(std::string("Indirect draw refused (") + refusal + "): "),
                std::string::npos)
          << refusal << "\n"
          << run.err;
    }
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    const size_t at = run.out.find("target checksum: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string sum = run.out.substr(at, run.out.find('\n', at) - at);
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum);
  }
}

// Indirect draws of records a dispatch of the same command buffer wrote,
// 2^32-1 indices or vertices and 2^32-1 instances each, through the runner
// on every command-processor route, the GPU-direct routes and the A2
// translator's (with indirect translation): the clamp pass bounds both
// records on
// the GPU (a run without it does not end for many minutes on lavapipe), the
// frame ends within the runner's watchdog and shows the quads the same
// records of six indices or vertices would draw, and the report counts two
// clamped draws.
TEST(GnmGuest, ShaderWrittenCountsOfIndirectDrawsAreClampedOnEveryRoute) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> routes = {
      {},
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2"},
      // The GPU-direct routes: native recording with the GPU-direct
      // completion, alone and on the split channel (their runs take no
      // indirect draw).
      {"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1"},
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1"},
      // The A2 translator with indirect translation and the switches its
      // construction checks, replaying (1) and verifying (2): it leaves
      // these packets, which carry no native-record marker, to the draw
      // path (the replay's own check of indirect records is
      // A2LeanReplay's).
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
       "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1",
       "ORVANE_NATIVE_COHERENT=1", "ORVANE_NATIVE_REC=2", "ORVANE_A2_INDIRECT=1", "ORVANE_A2=1"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
       "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1",
       "ORVANE_NATIVE_COHERENT=1", "ORVANE_NATIVE_REC=2", "ORVANE_A2_INDIRECT=1", "ORVANE_A2=2"}};
  for (const std::vector<std::string> &route : routes) {
    std::string name = "default";
    for (const std::string &variable : route) name += " " + variable;
    SCOPED_TRACE(name);
    std::vector<std::string> env = route;
    env.insert(env.end(), {"TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1"});
    const auto run =
        RunGuest("gnm_readback", "indirect-shader-written-counts", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
    for (const char *line : {"ok the direct quads show\n",
                             "ok the quads of the shader-written records show as the direct ones\n",
                             "ok the dispatch wrote the records\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    EXPECT_NE(run.out.find("Runtime: GPU indirect counts clamped on the GPU: draws=2, "
                           "dispatches=0, not clamped=0\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// Segments with cull and stencil steps, and hostile draws inside segment
// runs:
// - "t39-segment-state-steps": each frame's run carries two ghost draws of
//   texture A over B's half under a cull of both faces, with stencil
//   reference writes before them, so that its segments hold cull and
//   stencil steps between their draw steps. Replayed whole, the ghosts are
//   members of the segments and stay culled.
// - "t40-segment-hostile": after the fourth draw of each frame, 32-bit
//   indices 2 bytes off their alignment, 2^32-1 indices, and the stencil
//   and cull registers at reserved values around a ghost draw; the
//   segments around them are still replayed.
TEST(GnmGuest, SegmentRunsWithStateStepsAndHostileDrawsEndAsWithout) {
  const SegmentCase cases[] = {
      {"t39-segment-state-steps", "ok 48 frames of textured runs with culled ghosts", true, 0},
      {"t40-segment-hostile", "ok 48 frames of textured runs with hostile draws", false, 0},
  };
  SegmentCasesEndAsWithout(cases);
}

// Segments at their edges (slow: two more cases on both routes):
// - "t42-segment-edges": 66 draws a frame, so that a segment of 64 members
//   closes on the count and the next opens, a member inside it whose
//   indices are written to vertex 0 after its call (its ghost would show
//   on B's half), then a draw under an index offset of -6 and one whose
//   index page is unmapped before the submission.
// - "t43-segment-vertex-offsets": the eight draws through a fetch
//   subroutine that adds a user-data vertex offset, B's draws at -6 over
//   indices shifted by 6, so that members of one segment differ in their
//   vertex offset.
// - "t44-segment-unmapped-vertices": the vertex data on a page mapped anew
//   each frame, A's streams straddling its 16 KiB and 32 KiB boundaries;
//   every fourth frame's page is unmapped before the submission, the next
//   one's right after it (the frames that read a page that is gone are
//   left out of the pixel checks and the checksum).
// - "t47-segment-4g-vertices": the same vertex data on pages mapped once
//   just below 12 GiB, A's positions straddling it (the low 32 bits of
//   their addresses wrap).
// - "t45-segment-materials": sixteen draws a frame over ten images (copies
//   of A's and B's texels), so that a segment holds eight materials and
//   the ninth closes it.
// - "t46-segment-faces": after each draw of B a ghost under a cull of the
//   front or the back face with a counter-clockwise or clockwise front
//   face: over B's half under the two that cull it, over A's own half
//   under the others, so that the segments' cull steps carry each face.
TEST(GnmGuest, SegmentRunsAtTheMemberLimitAndWithMovedIndicesEndAsWithout) {
  const SegmentCase cases[] = {
      // Segments of 64 members (the rewritten ghost among them) replayed
      // in most frames.
      {"t42-segment-edges", "ok 48 frames of 66-draw textured runs with moved indices", false,
       64 * 30},
      // Every member of B at a vertex offset of -6, inside replayed segments.
      {"t43-segment-vertex-offsets", "ok 48 frames of textured runs with user-data vertex offsets",
       false, 8 * 30},
      // The frames whose page is mapped through their wait, and those that
      // draw from a page gone before or during their submission (a third
      // of them replayed whole).
      {"t44-segment-unmapped-vertices",
       "ok 48 frames of textured runs from vertex pages mapped anew", false, 8 * 12, 12},
      // Ten images a frame: segments of eight materials, the ninth opens
      // the next (a good part of them replayed whole).
      {"t45-segment-materials", "ok 48 frames of textured runs over ten images", false, 8 * 12, 12},
      {"t47-segment-4g-vertices", "ok 48 frames of textured runs from vertices across 12 GiB",
       false, 8 * 30},
      // Four ghosts a frame, each a member of its segment (the first
      // segment may be drawn member by member).
      {"t46-segment-faces", "ok 48 frames of textured runs with ghosts under each face", false,
       12 * 30},
  };
  SegmentCasesEndAsWithout(cases);
}

// The lean and back statistics windows through the runner: with the split
// channel, lean L2, A2 (with the switches its translator needs) and the
// back-cycle accounts on at Info, the lean window prints its lines once
// 65,536 command buffers reached the hand-off, and the back window its six
// after ten nominal seconds (the guest runs 37e9 ticks of the host's
// time-stamp counter); the frames and the target's bytes are those of the
// split run without them, with no validation message. Each frame's
// WAIT_REG_MEM on its own label counts in the WRM census, and its dispatch
// in the lane split's dispatches on the CP. The workers' stretch
// translator takes the frames' indexed draws and refuses their indirect
// ones, whose causes the stamp-refusal line counts.
namespace {

// The lean-window case's target checksum line ("" when it printed none).
std::string LeanWindowChecksum(const std::string &out) {
  const size_t at = out.find("target checksum: ");
  return at == std::string::npos ? std::string{} : out.substr(at, out.find('\n', at) - at);
}

// The lean-window case on the split without the statistics: the pixels the
// statistics runs must leave.
testing_support::ProcessResult LeanWindowPlainRun() {
  return RunGuest("gnm_readback", "lean-window", {}, TOVI_DEMO_APP0,
                  {"ORVANE_CP_SPLIT=2", "TOVI_VK_VALIDATION=1", "TOVI_READBACK_LINEAR=1"});
}

}  // namespace

TEST(GnmGuest, LeanStatisticsWindowsPrintAndLeaveThePixelsAsWithout) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const auto checksum = LeanWindowChecksum;
  const auto plain = LeanWindowPlainRun();
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.out.find("FAILED"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("ok every frame shows its colour\n"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.err.find("LeanLog"), std::string::npos) << plain.err;
  const auto run = RunGuest(
      "gnm_readback", "lean-window", {}, TOVI_DEMO_APP0,
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2", "ORVANE_A2=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
       "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1",
       "ORVANE_NATIVE_COHERENT=1", "ORVANE_NATIVE_REC=2", "ORVANE_BACK_CLEAN=1",
       "ORVANE_BACK_CYCLES=1", "TOVI_GPU_LOG=info", "TOVI_VK_VALIDATION=1",
       "TOVI_READBACK_LINEAR=1", "TOVI_LEAN_TICKS=37000000000"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok every frame shows its colour\n"), std::string::npos) << run.out;
  EXPECT_NE(checksum(plain.out), "");
  EXPECT_EQ(checksum(plain.out), checksum(run.out));
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  // The lean window: every line of lean L2 with A2 on, in order.
  const char *const lean[] = {"LeanLog: Lean L2: window ",
                              "LeanLog: Lean L2 phases: ",
                              "LeanLog: Lean L3 stamp refusals (cumulative): ",
                              "LeanLog: Lean L3 direct checks (A2=2): ",
                              "LeanLog: Lean L3 verify: ",
                              "LeanLog: WRM census (partial off): ",
                              "LeanLog: POST_ORDER: ",
                              "LeanLog: RPTR_BACKING (off): ",
                              "LeanLog: Posted gfx WRITE_DATA ",
                              "LeanLog: Lean L3 pre-delta: ",
                              "LeanLog: Lean L3: ",
                              "LeanLog: Lean (mode 2) L2 counters: ",
                              "LeanLog: Lean (mode 2): window "};
  size_t at = 0;
  for (const char *line : lean) {
    at = run.err.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << run.err.substr(0, 20000);
  }
  EXPECT_NE(run.err.find("LeanLog: Lean (mode 2): window "), std::string::npos);
  EXPECT_NE(run.err.find(" | DCBs 65536 eligible 0 "), std::string::npos) << run.err;
  // The back followed the chunks the workers parsed: their records count.
  const size_t l2 = run.err.find("LeanLog: Lean L2: window ");
  const std::string l2_line = run.err.substr(l2, run.err.find('\n', l2) - l2);
  if (l2_line.find(" taken 0 ") == std::string::npos) {
    EXPECT_EQ(l2_line.find("worker-channel records 0/s"), std::string::npos) << l2_line;
  }
  // Every frame's WAIT_REG_MEM on its end-of-pipe label is a front memory
  // wait: the WRM census counts it, and (partial waits off) it is left to
  // the full drain, counted by who wrote the label.
  const size_t wrm = run.err.find("LeanLog: WRM census (partial off): ");
  const std::string wrm_line = run.err.substr(wrm, run.err.find('\n', wrm) - wrm);
  double waits = 0;
  ASSERT_EQ(std::sscanf(wrm_line.c_str(), "LeanLog: WRM census (partial off): waits %lf/s", &waits),
            1)
      << wrm_line;
  EXPECT_GT(waits, 0.0) << wrm_line;
  const size_t drained = wrm_line.find("| old path (full drain): ");
  ASSERT_NE(drained, std::string::npos) << wrm_line;
  unsigned long long old_path[5] = {};
  ASSERT_EQ(std::sscanf(wrm_line.c_str() + drained,
                        "| old path (full drain): log %llu VO %llu none %llu register %llu "
                        "overflow %llu",
                        &old_path[0], &old_path[1], &old_path[2], &old_path[3], &old_path[4]),
            5)
      << wrm_line;
  EXPECT_GT(old_path[0] + old_path[1] + old_path[2] + old_path[3] + old_path[4], 0u) << wrm_line;
  // The translator refused the indirect draws (indirect translation is
  // off): each counted by whether its pipeline had a variant and by its
  // census cause, both since the start.
  const std::string stamp_label = "LeanLog: Lean L3 stamp refusals (cumulative): ";
  const size_t stamp = run.err.rfind(stamp_label);
  ASSERT_NE(stamp, std::string::npos);
  const std::string stamp_line = run.err.substr(stamp, run.err.find('\n', stamp) - stamp);
  const size_t q1 = stamp_line.find("| indirect: with a variant ");
  ASSERT_NE(q1, std::string::npos) << stamp_line;
  unsigned long long with = 0, without = 0, causes[6] = {};
  ASSERT_EQ(
      std::sscanf(stamp_line.c_str() + q1,
                  "| indirect: with a variant %llu without %llu (q1 why: no vi %llu instanced "
                  "%llu undecided %llu eligible %llu untextured %llu other ineligible %llu",
                  &with, &without, &causes[0], &causes[1], &causes[2], &causes[3], &causes[4],
                  &causes[5]),
      8)
      << stamp_line;
  EXPECT_GT(with + without, 0u) << stamp_line;
  EXPECT_EQ(with + without, causes[0] + causes[1] + causes[2] + causes[3] + causes[4] + causes[5])
      << stamp_line;
  // The back window: its six lines, the main ring's records by kind.
  const char *const back[] = {"BackLeanMaybeLog: BackLean old-path job draws by why (ms per s):",
                              "BackLeanMaybeLog: q8 texture table (window): ",
                              "BackLeanMaybeLog: BackLean main-ring packets by opcode (ms per s):",
                              "BackLeanMaybeLog: BackLean lane split (ms per s): ",
                              "BackLeanMaybeLog: q19 BackLean Call phases (ms per s): ",
                              "BackLeanMaybeLog: BackLean: window "};
  at = 0;
  for (const char *line : back) {
    at = run.err.find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
  }
  const std::string summary = run.err.substr(at, run.err.find('\n', at) - at);
  EXPECT_NE(summary.find(" draw="), std::string::npos) << summary;
  EXPECT_NE(summary.find(" dcbbegin="), std::string::npos) << summary;
  // The idle work the back ran after each submission is timed by its steps.
  const size_t q19 = run.err.find("BackLeanMaybeLog: q19 BackLean Call phases (ms per s): ");
  const std::string q19_line = run.err.substr(q19, run.err.find('\n', q19) - q19);
  double on_submit = 0, irq = 0;
  ASSERT_EQ(
      std::sscanf(q19_line.c_str() + q19_line.find("| OnSubmit "), "| OnSubmit %lf", &on_submit), 1)
      << q19_line;
  ASSERT_EQ(
      std::sscanf(q19_line.c_str() + q19_line.find("| GpuIdle IRQ "), "| GpuIdle IRQ %lf", &irq), 1)
      << q19_line;
  EXPECT_GT(on_submit + irq, 0.0) << q19_line;
  // Each frame's dispatch record runs on the back: the lane split times it
  // (at a few per second the rates round to 0; its cycles per dispatch
  // do not).
  const size_t lanes = run.err.find("BackLeanMaybeLog: BackLean lane split (ms per s): ");
  const std::string lane_line = run.err.substr(lanes, run.err.find('\n', lanes) - lanes);
  const size_t on_cp = lane_line.find("| dispatches on the CP ");
  ASSERT_NE(on_cp, std::string::npos) << lane_line;
  double cp_ms = 0, cp_rate = 0, cp_cycles = 0;
  ASSERT_EQ(std::sscanf(lane_line.c_str() + on_cp, "| dispatches on the CP %lf (%lfk/s, %lf cyc)",
                        &cp_ms, &cp_rate, &cp_cycles),
            3)
      << lane_line;
  EXPECT_GT(cp_cycles, 0.0) << lane_line;
}

// With the recording lanes on under the running-ahead split, the lean
// window adds the early service's line and the lanes' line, fed from the
// scheduler's lane counters; the pixels stay as without. (This case's
// dispatches run on the graphics ring, so the lane counts stay at 0.)
TEST(GnmGuest, LeanStatisticsWindowPrintsTheLaneLineWhileTheLanesAreOn) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const auto checksum = LeanWindowChecksum;
  const auto plain = LeanWindowPlainRun();
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  std::vector<std::string> env = gnm_guest_test::AscLaneEarly();
  env.insert(env.end(), {"ORVANE_LEAN_PARSE=2", "ORVANE_A2=1", "TOVI_VK_VALIDATION=1",
                         "TOVI_READBACK_LINEAR=1"});
  const auto run = RunGuest("gnm_readback", "lean-window", {}, TOVI_DEMO_APP0, env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("AscLane: on ("), std::string::npos) << run.err;
  EXPECT_NE(checksum(plain.out), "");
  EXPECT_EQ(checksum(plain.out), checksum(run.out));
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  const size_t early = run.err.find("LeanLog: ASC_EARLY: ");
  ASSERT_NE(early, std::string::npos) << run.err.substr(0, 20000);
  const size_t lane = run.err.find("LeanLog: ASC_LANE: submits ", early);
  ASSERT_NE(lane, std::string::npos) << run.err.substr(early, 4000);
  const std::string lane_line = run.err.substr(lane, run.err.find('\n', lane) - lane);
  EXPECT_LT(lane, run.err.find("LeanLog: POST_ORDER: ", lane)) << lane_line;
}

// The lean-window frames with each frame's dispatch on a compute queue, as a
// game submits compute work (beside it a formatted-buffer dispatch the
// lane does not take), the CPU reading their words back: with the lanes on
// under the running-ahead split, whose front posts the compute queue's
// releases (the task guard's fences), the early service records the plain
// dispatches and the releases on the lane and keeps the formatted
// dispatches on the main stream, and the lean window's ASC_LANE line
// counts them, the lane's submits, label cuts and waits; the pixels and the
// dispatches' words are those of the split run with the lanes off.
namespace {

// The sum over every "LeanLog: ASC_LANE: " line of the number after
// `label` (-1 when no line has it).
double AscLaneField(const std::string &err, const std::string &label) {
  double sum = -1;
  for (size_t at = err.find("LeanLog: ASC_LANE: "); at != std::string::npos;
       at = err.find("LeanLog: ASC_LANE: ", at + 1)) {
    const std::string line = err.substr(at, err.find('\n', at) - at);
    const size_t field = line.find(label);
    if (field == std::string::npos) continue;
    sum = std::max(sum, 0.0) + std::strtod(line.c_str() + field + label.size(), nullptr);
  }
  return sum;
}

// The counts of every "q36 LaneUpload (" line, summed.
struct LaneUploadSums {
  unsigned long long jobs = 0, submits = 0, inline_submits = 0;
};
LaneUploadSums SumLaneUploadLines(const std::string &err) {
  LaneUploadSums sums;
  for (size_t at = err.find("q36 LaneUpload ("); at != std::string::npos;
       at = err.find("q36 LaneUpload (", at + 1)) {
    const size_t counts = err.find("): jobs ", at);
    unsigned long long jobs = 0, submits = 0, inline_submits = 0;
    if (counts != std::string::npos &&
        std::sscanf(err.c_str() + counts, "): jobs %llu (submits %llu, inline submits %llu)", &jobs,
                    &submits, &inline_submits) == 3) {
      sums.jobs += jobs;
      sums.submits += submits;
      sums.inline_submits += inline_submits;
    }
  }
  return sums;
}

// The guest's line that begins with `label` ("" when it printed none).
std::string GuestLine(const std::string &out, const std::string &label) {
  const size_t at = out.find(label);
  return at == std::string::npos ? std::string{} : out.substr(at, out.find('\n', at) - at);
}

}  // namespace

TEST(GnmGuest, LeanStatisticsWindowCountsComputeQueueDispatchesOnTheLane) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> common = {"TOVI_VK_VALIDATION=1", "TOVI_READBACK_LINEAR=1",
                                           "TOVI_READBACKS=2"};
  std::vector<std::string> plain_env = {"ORVANE_CP_SPLIT=2"};
  plain_env.insert(plain_env.end(), common.begin(), common.end());
  std::vector<std::string> lane_env = gnm_guest_test::AscLaneEarly();
  lane_env.insert(lane_env.end(),
                  {"ORVANE_LEAN_PARSE=2", "ORVANE_A2=1", "ORVANE_CP_SPLIT_POST_ASC=1",
                   "ORVANE_CP_SPLIT_POST_ASC_MASK=0xC", "ORVANE_CP_SPLIT_POST_FENCE=1",
                   "ORVANE_CP_SPLIT_POST_TASK_DONE=1", "ORVANE_CP_SPLIT_TASK_GUARD=3"});
  lane_env.insert(lane_env.end(), common.begin(), common.end());
  // The same lane with its uploads' CPU side on the lane upload thread,
  // the segments submitted behind them, and the pages they read verified.
  std::vector<std::string> upload_env = gnm_guest_test::AscLaneUploads();
  upload_env.insert(upload_env.end(), lane_env.begin() + gnm_guest_test::AscLaneEarly().size(),
                    lane_env.end());
  std::vector<testing_support::ProcessResult> runs;
  for (const auto *env : {&plain_env, &lane_env, &upload_env}) {
    SCOPED_TRACE(env->front());
    runs.push_back(RunGuest("gnm_readback", "t48-lean-lane-window", {}, TOVI_DEMO_APP0, *env));
    const auto &run = runs.back();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ok every frame shows its colour\n"), std::string::npos) << run.out;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
  const auto &plain = runs[0];
  const auto &lane = runs[1];
  const auto &upload = runs[2];
  for (const char *label : {"target checksum: ", "dispatch words checksum: "}) {
    EXPECT_NE(GuestLine(plain.out, label), "") << label << plain.out;
    EXPECT_EQ(GuestLine(plain.out, label), GuestLine(lane.out, label)) << label;
    EXPECT_EQ(GuestLine(plain.out, label), GuestLine(upload.out, label)) << label;
  }
  // The lane's uploads went through the FIFO: jobs pushed, and the lane's
  // segments submitted at once or behind them.
  EXPECT_NE(upload.err.find("q36: ORVANE_LANE_DEFER_UPLOAD=3 (lane uploads: "), std::string::npos)
      << upload.err.substr(0, 20000);
  const LaneUploadSums sums = SumLaneUploadLines(upload.err);
  EXPECT_GT(sums.jobs, 0u) << upload.err.substr(0, 20000);
  EXPECT_GT(sums.submits + sums.inline_submits, 0u) << upload.err.substr(0, 20000);
  EXPECT_EQ(upload.err.find("LOST CPU WRITE"), std::string::npos) << upload.err;
  EXPECT_EQ(lane.err.find("q36 LaneUpload"), std::string::npos) << lane.err;
  EXPECT_EQ(plain.err.find("LeanLog: ASC_LANE: "), std::string::npos) << plain.err;
  EXPECT_NE(lane.err.find("AscLane: on ("), std::string::npos) << lane.err;
  ASSERT_NE(lane.err.find("LeanLog: ASC_LANE: submits "), std::string::npos)
      << lane.err.substr(0, 20000);
  // What every frame's compute work leaves on the lane: the plain
  // dispatch recorded there, waiting for the frame's main batch; the
  // formatted one kept on the main stream without being planned for it;
  // the release, a posted packet recorded on the lane, whose label cuts
  // the segment and submits it.
  for (const char *label :
       {"ASC_LANE: submits ", "| label cuts ", "| dispatches on the lane ", " (unrouted ",
        "| packets lane ", "| rule A waits in flight ", "| main flushes waiting on the lane "}) {
    EXPECT_GT(AscLaneField(lane.err, label), 0.0) << label << "\n" << lane.err.substr(0, 20000);
  }
}

// The cross-queue census on the split command processor's back: a compute
// queue whose dispatches write buffers flags each of them and marks each of
// the queue's releases; one whose program writes nothing (the read-only
// form of the lane frames) flags none and marks none. The census leaves the
// pixels and the words as the same run without it.
TEST(GnmGuest, CrossQueueCensusFlagsWritingComputeDispatchesAndMarksTheirReleases) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> split = {
      "TOVI_GUEST_FRAMES=20", "TOVI_READBACK_LINEAR=1", "TOVI_READBACKS=2", "TOVI_GPU_LOG=info",
      "ORVANE_CP_SPLIT=2",    "ORVANE_LEAN_PARSE=2",    "ORVANE_A2=1"};
  // The rate after `label` in the census's line of compute queue 0 (-1
  // when the line or the label is missing).
  const auto rate = [](const std::string &line, const std::string &label) {
    const size_t at = line.find(label);
    return at == std::string::npos ? -1.0 : std::strtod(line.c_str() + at + label.size(), nullptr);
  };
  for (const char *reads : {"0", "1"}) {
    SCOPED_TRACE(std::string("TOVI_GUEST_LANE_READS=") + reads);
    std::vector<std::string> env = split;
    env.push_back(std::string("TOVI_GUEST_LANE_READS=") + reads);
    std::vector<std::string> census_env = env;
    census_env.push_back("ORVANE_XQ_CENSUS=1");
    const auto plain = RunGuest("gnm_readback", "t48-lane-frames", {}, TOVI_DEMO_APP0, env);
    const auto census = RunGuest("gnm_readback", "t48-lane-frames", {}, TOVI_DEMO_APP0, census_env);
    for (const auto *run : {&plain, &census}) {
      EXPECT_EQ(run->status, 0) << run->out << run->err;
      EXPECT_EQ(run->out.find("FAILED"), std::string::npos) << run->out;
      EXPECT_NE(run->out.find("ok every frame shows its colour and words\n"), std::string::npos)
          << run->out;
    }
    for (const char *label : {"target checksum: ", "dispatch words checksum: "}) {
      EXPECT_NE(GuestLine(plain.out, label), "") << label << plain.out;
      EXPECT_EQ(GuestLine(plain.out, label), GuestLine(census.out, label)) << label;
    }
    EXPECT_EQ(plain.err.find("XQ census ASC queues"), std::string::npos) << plain.err;
    const size_t at = census.err.rfind("LeanLog: XQ census ASC queues | asc0: ");
    ASSERT_NE(at, std::string::npos) << census.err;
    const std::string line = census.err.substr(at, census.err.find('\n', at) - at);
    EXPECT_GT(rate(line, " releases "), 0.0) << line;
    EXPECT_GT(rate(line, " dispatches "), 0.0) << line;
    if (std::string(reads) == "0") {
      // Every dispatch writes; every release follows one.
      EXPECT_EQ(rate(line, "(flagged "), rate(line, " dispatches ")) << line;
      EXPECT_EQ(rate(line, "(marked "), rate(line, " releases ")) << line;
    } else {
      EXPECT_EQ(line.find("(flagged "), std::string::npos) << line;
      EXPECT_EQ(line.find("(marked "), std::string::npos) << line;
    }
  }
}

// One run of a gnm_readback case that draws the eight quads, with the
// validation layer on (`sync` adds synchronization validation): it ends
// with status 0, no FAILED line, the quads shown and no validation
// message; its "target checksum: " line is appended to `checksums`.
testing_support::ProcessResult RunEightQuads(const char *guest_case, std::vector<std::string> env,
                                             bool sync, std::vector<std::string> &checksums,
                                             const std::vector<std::string> &args = {}) {
  env.push_back("TOVI_VK_VALIDATION=1");
  env.push_back("TOVI_READBACKS=2");
  if (sync) {
    env.push_back("VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
  }
  const auto run = RunGuest("gnm_readback", guest_case, args, TOVI_DEMO_APP0, env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("ok the eight quads show\n"), std::string::npos) << run.out;
  const size_t sum = run.out.find("target checksum: ");
  EXPECT_NE(sum, std::string::npos) << run.out;
  checksums.push_back(sum == std::string::npos
                          ? std::string("no checksum")
                          : run.out.substr(sum, run.out.find('\n', sum) - sum));
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  return run;
}

// The A2 translator's hostile draw streams through the real runner, with
// the translator on (the native pass, GPU-direct records, the page-table
// route and native coherence, which its construction checks; the front's
// vertex inputs and native recording's member path, which hand the workers
// each draw's inputs and ring entry): a constant block in unmapped memory,
// then the native-run draws, 32-bit indices at an odd multiple of 2 (a
// direct and an indexed indirect draw) and a position stream whose V# runs
// 16 MiB past the mapping, twice, then 66 Ki NOP command buffers so that
// the back's A2 window prints the workers' refusals. The pixels are the
// default route's in both A2 modes, with the validation layer silent; the
// misaligned indices are refused on every route (no device can bind them).
// The workers refuse the indirect draws as "indirect"; the first
// submission's draws have no GPU record yet ("stamp": not derived); in the
// second, native recording kills the draw of the unmapped constant block,
// which ends its run's union, so the draws after it carry no GPU record
// ("record fields"). The stream refusals themselves are shown by the
// translator's tests over stand-ins.
TEST(GnmGuest, A2HostileDrawStreamsEndAsWithA2Off) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> native = {
      "ORVANE_CP_SPLIT=2",   "ORVANE_NATIVE_PASS=1",          "ORVANE_NATIVE_GPU_DIRECT=1",
      "ORVANE_NATIVE_PT=1",  "ORVANE_NATIVE_COHERENT=1",      "ORVANE_NATIVE_REC=2",
      "ORVANE_BACK_CLEAN=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
    const char *a2;  // ORVANE_A2, or null
    bool lean = false;
  };
  std::vector<Row> rows = {{"default", {}, nullptr}, {"native", native, nullptr}};
  for (const char *mode : {"1", "2"}) {
    rows.push_back({mode, native, mode});
    rows.back().env.push_back(std::string("ORVANE_A2=") + mode);
  }
  // The lean workers translate and the back's follow replays (mode 1) or
  // verifies (mode 2) their stretches.
  for (const char *mode : {"1", "2"}) {
    rows.push_back({mode, native, mode, true});
    rows.back().env.push_back(std::string("ORVANE_A2=") + mode);
    rows.back().env.push_back("ORVANE_LEAN_PARSE=2");
  }
  std::vector<std::string> checksums;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    env.push_back("TOVI_GPU_LOG=info");
    const auto run = RunEightQuads("a2-streams", env, false, checksums, {});
    EXPECT_NE(run.err.find("the address is not a multiple of 4; the draw is dropped"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Unreachable code"), std::string::npos) << run.err;
    if (row.a2 == nullptr) {
      EXPECT_EQ(run.err.find("translator on"), std::string::npos) << run.err;
      continue;
    }
    if (row.lean) {
      continue;
    }
    EXPECT_NE(run.err.find("A2 worker 0: translator on ("), std::string::npos) << run.err;
    const std::string heading = "worker refusals (cumulative):";
    const size_t at = run.err.find(heading);
    ASSERT_NE(at, std::string::npos) << run.err;
    std::string refusals =
        run.err.substr(at + heading.size(), run.err.find('\n', at) - at - heading.size());
    // The sub-reasons follow the names.
    refusals = refusals.substr(0, refusals.find(" | "));
    // The indexed indirect draws are refused as "indirect" (the switch that
    // lets them through is off), the others as "stamp" or "record fields".
    // (A DCB the back reaches before a worker claims it is taken whole, its
    // draws never decided: on a loaded machine any name may be missing.)
    std::string rest = refusals;
    for (const std::string name : {" 'indirect'=", " 'stamp'=", " 'record fields'="}) {
      const size_t named = rest.find(name);
      if (named == std::string::npos) continue;
      const size_t end = rest.find_first_not_of("0123456789", named + name.size());
      rest.erase(named, end == std::string::npos ? std::string::npos : end - named);
    }
    EXPECT_EQ(rest, "") << refusals;
    if (refusals.find(" 'indirect'=") != std::string::npos) {
      EXPECT_NE(run.err.find("A2 q1 indirect pipeline 0x"), std::string::npos) << run.err;
    }
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name << (rows[i].lean ? " (lean)" : "");
  }
}

// The hostile draws' own reasons: the misaligned indices, the streams past
// the mapping, the indirect draw (its switch is off).
const char *const kT15Reasons[] = {"record vs regs", "colour stream", "indirect"};

// The A2 translator's hostile draw streams through the real runner, each
// placed right after one of the native-run draws, so that from the second
// of 8 submissions on the draws before it carry GPU records and the hostile draw
// reaches the translator's own check: 32-bit indices at an odd multiple of
// 2, position V#s running 16 MiB and 4 KiB past the mapping, an indexed
// indirect draw, and last the constant block in unmapped memory (native
// recording kills it). Each reason shows in the back's A2 window of worker
// refusals in both A2 modes; the pixels are A2 off's, with the validation
// layer silent.
TEST(GnmGuest, A2HostileStreamsReachTheirOwnRefusals) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> native = {
      "ORVANE_CP_SPLIT=2",   "ORVANE_NATIVE_PASS=1",           "ORVANE_NATIVE_GPU_DIRECT=1",
      "ORVANE_NATIVE_PT=1",  "ORVANE_NATIVE_COHERENT=1",       "ORVANE_NATIVE_REC=2",
      "ORVANE_BACK_CLEAN=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "TOVI_GPU_LOG=info"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows = {{"A2 off", native}};
  for (const char *mode : {"1", "2"}) {
    rows.push_back({mode, native});
    rows.back().env.push_back(std::string("ORVANE_A2=") + mode);
  }
  std::vector<std::string> checksums;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A submission the back reaches before a worker has claimed it is taken
    // whole and its draws are never decided (how often depends on the
    // machine's load): a run whose census lacks a reason is run again, ten
    // runs at most; every run's pixels must be A2 off's.
    std::string refusals;
    bool every_reason = false;
    for (int attempt = 0; attempt < 10 && !every_reason; ++attempt) {
      const auto run = RunEightQuads("t15-a2-hostile-streams", row.env, false, checksums, {});
      EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
      if (row.env.size() == native.size()) {
        EXPECT_EQ(run.err.find("translator on"), std::string::npos) << run.err;
        every_reason = true;
        continue;
      }
      // Every window's census of worker refusals.
      const std::string heading = "worker refusals (cumulative):";
      refusals.clear();
      for (size_t at = run.err.find(heading); at != std::string::npos;
           at = run.err.find(heading, at + 1)) {
        refusals += run.err.substr(at, run.err.find('|', at) - at);
      }
      ASSERT_NE(refusals, "") << run.err;
      std::printf("%s: %s\n", row.name, refusals.c_str());
      every_reason = true;
      for (const char *reason : kT15Reasons) {
        every_reason &= refusals.find(std::string(" '") + reason + "'=") != std::string::npos;
      }
    }
    if (row.env.size() == native.size()) continue;
    for (const char *reason : kT15Reasons) {
      EXPECT_NE(refusals.find(std::string(" '") + reason + "'="), std::string::npos)
          << reason << ": " << refusals;
    }
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << "run " << i;
  }
}

// Textured draws whose pipeline has colour variants through the real
// runner with the A2 route on and ORVANE_NATIVE_COLOUR=1: the workers are
// offered each draw's colour variant (the one of its vertex-input layout).
// A variant that keeps its images in its own layout (lavapipe has no
// descriptor indexing, so no bindless tables) is refused "colour gates";
// with the tables its draws go on to the translator's further checks. The
// pixels are the default route's in both A2 modes, the validation layer
// silent, and the back's A2 window prints the refusal census.
TEST(GnmGuest, A2OffersColourVariantsAndKeepsTheDefaultRoutesPixels) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> colour = {
      "ORVANE_CP_SPLIT=2",     "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
      "ORVANE_NATIVE_PASS=1",  "ORVANE_NATIVE_GPU_DIRECT=1",
      "ORVANE_NATIVE_PT=1",    "ORVANE_NATIVE_COHERENT=1",
      "ORVANE_NATIVE_REC=2",   "ORVANE_BACK_CLEAN=1",
      "ORVANE_NATIVE_COLOUR=1"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows = {{"default", {}}};
  for (const char *mode : {"1", "2"}) {
    rows.push_back({mode, colour});
    rows.back().env.push_back(std::string("ORVANE_A2=") + mode);
  }
  std::string checksum;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    env.insert(env.end(), {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info"});
    // A submission the back reaches before a worker has claimed it is taken
    // whole and its draws are never offered (how often depends on the
    // machine's load): a run whose census lacks the refusal is run again,
    // ten runs at most; every run's pixels must be the default route's.
    std::string refusals;
    bool refused = false;
    for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
      const auto run = RunGuest("gnm_readback", "t15-a2-colour", {}, TOVI_DEMO_APP0, env);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
      EXPECT_NE(run.out.find("ok 6 frames of textured indexed runs"), std::string::npos)
          << run.out << run.err;
      EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
      EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
      const std::string sum = ChecksumAfter(run.out, "textured run checksum: ");
      ASSERT_NE(sum, "") << run.out;
      if (checksum.empty()) checksum = sum;
      EXPECT_EQ(sum, checksum) << "the pixels differ from the default route's";
      if (row.env.empty()) break;
      EXPECT_NE(run.err.find("NativeColour: variant #1 of "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("A2 worker 0: translator on ("), std::string::npos) << run.err;
      // Every window's census of worker refusals.
      const std::string heading = "worker refusals (cumulative):";
      refusals.clear();
      for (size_t from = run.err.find(heading); from != std::string::npos;
           from = run.err.find(heading, from + 1)) {
        refusals += run.err.substr(from, run.err.find('|', from) - from);
      }
      ASSERT_NE(refusals, "") << run.err;
      std::printf("%s: %s\n", row.name, refusals.c_str());
      refused = BindlessTablesOn(run.err) || refusals.find(" 'colour gates'=") != std::string::npos;
    }
    if (!row.env.empty()) {
      EXPECT_TRUE(refused) << "no run's census refused 'colour gates': " << refusals;
    }
  }
}

// The sum over the back's A2 window lines (or the lines that begin with
// `window`) of the count after `key` (the first `key` after `after`).
long long A2WindowSum(const std::string &err, const std::string &key, const std::string &after = "",
                      const std::string &window = "A2Log: A2 (mode ") {
  long long sum = 0;
  for (size_t at = err.find(window); at != std::string::npos; at = err.find(window, at + 1)) {
    const std::string line = err.substr(at, err.find('\n', at) - at);
    const size_t from = line.find(after);
    const size_t k = from == std::string::npos ? std::string::npos : line.find(key, from);
    if (k != std::string::npos) sum += std::atoll(line.c_str() + k + key.size());
  }
  return sum;
}

// Textured draws with colour variants built over the small bindless table
// (lavapipe: slots chosen by switch) with the A2 route on, the texture
// binding memo letting the back resolve the materials: the translator
// compares each material with the ring entry's item hashes as native
// recording computed them (no "colour key hash" refusal), its stretches
// bind each buffer slot at the variant's binding for it (a stage's images
// and samplers sit between its buffers and the next stage's), and the back
// replays them. The front waits for the variant it asked for, so the
// stretches are translated from the first frames. Through the real runner
// in both A2 modes the pixels are the default route's, the validation layer
// is silent, no stretch's materials are rejected and mode 2's slot check
// finds nothing bad; also through the lean two-level mode, whose back
// resolves the materials of the lean workers' stretches during its follow
// (mode 2: every check at BAD 0).
TEST(GnmGuest, A2ReplaysColourStretchesOnTheSmallBindlessTable) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> colour = {
      "ORVANE_CP_SPLIT=2",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
      "ORVANE_NATIVE_PASS=1",   "ORVANE_NATIVE_GPU_DIRECT=1",
      "ORVANE_NATIVE_PT=1",     "ORVANE_NATIVE_COHERENT=1",
      "ORVANE_NATIVE_REC=2",    "ORVANE_BACK_CLEAN=1",
      "ORVANE_NATIVE_COLOUR=1", "ORVANE_NATIVE_BINDLESS=1",
      "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_COLOUR_WAIT=1"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows = {{"default", {}}};
  for (const char *mode : {"1", "2", "lean 1", "lean 2"}) {
    rows.push_back({mode, colour});
    rows.back().env.push_back(std::string("ORVANE_A2=") + mode[std::strlen(mode) - 1]);
    if (mode[0] == 'l') rows.back().env.push_back("ORVANE_LEAN_PARSE=2");
  }
  std::string checksum;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    env.insert(env.end(), {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info"});
    auto run = RunGuest("gnm_readback", "t15-a2-colour", {}, TOVI_DEMO_APP0, env);
    // A submission the back reaches before a worker has translated it is
    // taken whole (how often depends on the machine's load): a run of the
    // A2 rows in which the workers translated no colour stretch, or in mode 1
    // the back replayed none, is run again, ten runs at most.
    const auto translated_none = [&row](const std::string &err) {
      if (row.env.empty() || row.name[0] == 'l') return false;
      return A2WindowSum(err, "colour: stretches ") == 0 ||
             (std::string(row.name) == "1" && A2WindowSum(err, "draws/stretch=") == 0);
    };
    for (int attempt = 1; attempt < 10 && translated_none(run.err); ++attempt) {
      run = RunGuest("gnm_readback", "t15-a2-colour", {}, TOVI_DEMO_APP0, env);
    }
    if (row.name[0] == 'l') {
      // The lean follow's replays: no stretch's materials rejected, and in
      // mode 2 every check of the lean window at BAD 0.
      EXPECT_NE(run.err.find("Lean L2: on (128 job channels of 1 MB)"), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("LeanLog: Lean L3: "), std::string::npos) << run.err;
      EXPECT_EQ(A2WindowSum(run.err, " material ", "| back: published ", "LeanLog: Lean L3: "), 0)
          << run.err;
      for (const testing_support::LeanCheck &check : testing_support::LeanChecks(run.err)) {
        EXPECT_EQ(check.bad, 0u) << check.label << "\n" << run.err;
      }
    }
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 6 frames of textured indexed runs"), std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    const std::string sum = ChecksumAfter(run.out, "textured run checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "the pixels differ from the default route's";
    if (row.env.empty()) continue;
    EXPECT_NE(run.err.find("A2 worker 0: translator on ("), std::string::npos) << run.err;
    const bool small = run.err.find("NativeBindless: small table") != std::string::npos;
    if (!small && !BindlessTablesOn(run.err)) continue;
    EXPECT_EQ(run.err.find("'colour gates'="), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("'colour key hash'="), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("'layout'="), std::string::npos) << run.err;
    EXPECT_EQ(A2WindowSum(run.err, "rejected: material "), 0) << run.err;
    EXPECT_EQ(A2WindowSum(run.err, " bad ", "slot verify "), 0) << run.err;
    // The front waits for the variant it asked for (ORVANE_NATIVE_COLOUR_WAIT):
    // the workers translate colour stretches; in mode 1 the back replays them.
    // The lean rows' back prints its own window, checked above.
    EXPECT_NE(run.err.find("NativeColour: variant #1 of "), std::string::npos) << run.err;
    if (row.name[0] == 'l') continue;
    EXPECT_GT(A2WindowSum(run.err, "colour: stretches "), 0) << run.err;
    if (std::string(row.name) == "1") {
      EXPECT_GT(A2WindowSum(run.err, "draws/stretch="), 0) << run.err;
    }
  }
}

// The eight native-run draws through the real runner with the A2 route on
// (the split channel running ahead, the front's vertex inputs and native
// recording's member path, which carries each draw's ring entry to the
// workers, and the GPU-direct switches the translator checks): in the
// second submission, whose draws native recording completed with GPU
// records, the workers translate the run into a stretch that the back
// replays as counted indirect draws of the native variant, reading its
// records from the job slot's GPU ring and its table from the stretch's
// region. With the lean pre-parser's two-level mode besides, the front
// hands the command buffers to the lean workers, which parse them into job
// channels and translate the same stretch; the back follows the channels
// and replays it there (mode 1), or executes every record and checks the
// stretch against its own execution (mode 2: every check reads BAD 0). The
// pixels are the default route's in every row, with the validation layer's
// synchronization validation on and nothing reported; mode 1 replays draws,
// mode 2 (verifying) replays none.
TEST(GnmGuest, A2ReplaysTheNativeRunWithTheDefaultRoutesPixels) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> a2 = {"ORVANE_CP_SPLIT=2",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                       "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1",
                                       "ORVANE_NATIVE_PT=1",   "ORVANE_NATIVE_COHERENT=1",
                                       "ORVANE_NATIVE_REC=2",  "ORVANE_BACK_CLEAN=1",
                                       "TOVI_GPU_LOG=info"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
    uint32_t mode;
    bool lean = false;  // lean L2: the workers' stretches replay during the follow
  };
  std::vector<Row> rows = {{"default", {}, 0}};
  for (const bool lean : {false, true}) {
    for (const uint32_t mode : {1u, 2u}) {
      rows.push_back({lean ? (mode == 1 ? "lean L2, A2 mode 1" : "lean L2, A2 mode 2")
                           : (mode == 1 ? "A2 mode 1" : "A2 mode 2"),
                      a2, mode, lean});
      rows.back().env.push_back("ORVANE_A2=" + std::to_string(mode));
      if (lean) rows.back().env.push_back("ORVANE_LEAN_PARSE=2");
    }
  }
  std::vector<std::string> checksums;
  std::vector<const char *> names;  // the row of each checksum
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A submission the back reaches before a worker has translated it is
    // taken whole and replays nothing (how often depends on the machine's
    // load): a mode-1 run that replayed no draw is run again, ten runs at
    // most; every run's pixels must be the default route's.
    for (int attempt = 0; attempt < 10; ++attempt) {
      const auto run = RunEightQuads("native-run", row.env, true, checksums, {});
      names.push_back(row.name);
      EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
      if (row.mode == 0) break;
      double replayed = 0;
      if (row.lean) {
        EXPECT_NE(run.err.find("Lean L2: on (128 job channels of 1 MB)"), std::string::npos)
            << run.err;
        // The draws the back replayed from the lean workers' stretches.
        replayed = testing_support::LeanReplayedDrawRate(run.err);
        if (row.mode == 2) {
          // Mode 2 checks the stretch the workers translated (a run in
          // which none was translated is run again, as in mode 1).
          bool checked = false;
          for (const testing_support::LeanCheck &check : testing_support::LeanChecks(run.err)) {
            EXPECT_EQ(check.bad, 0u) << check.label << "\n" << run.err;
            if (std::string(check.label) == "render key ") checked = check.checked > 0;
          }
          if (!checked && attempt < 9) continue;
          EXPECT_TRUE(checked) << "no run checked a stretch\n" << run.err;
        }
      } else {
        EXPECT_NE(run.err.find("A2 worker 0: translator on ("), std::string::npos) << run.err;
        // Every window's replayed draws per stretch: some in mode 1, none in
        // mode 2.
        for (size_t at = run.err.find(" draws/stretch="); at != std::string::npos;
             at = run.err.find(" draws/stretch=", at + 1)) {
          replayed += std::atof(run.err.c_str() + at + std::strlen(" draws/stretch="));
        }
      }
      if (row.mode == 2) {
        EXPECT_EQ(replayed, 0.0) << run.err;
        break;
      }
      if (replayed > 0.0) break;
      EXPECT_LT(attempt, 9) << "no run replayed a draw\n" << run.err;
    }
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << names[i];
  }
}

// The native-run draws whose user data the game rewrites in the command
// buffer after each call ("native-run-rewrite"), or after draw 5's only
// ("t32-ring-member-rewrite"), with the A2 route on: the native-record
// entries were derived from the words before the rewrite, so the workers
// refuse those draws ("record vs regs") and no stretch replays a record of
// the old constant block. With one worker that parks, so that it keeps up
// with every submission (and the default three for the first case), the
// replaying mode leaves the default route's pixels, and so does lean L2
// (the workers' stretches replayed or checked while the back follows their
// job channels). A V# rewritten in a table in memory is refused by its GPU
// record.
TEST(GnmGuest, A2KeepsThePixelsOfDrawsRewrittenAfterTheCall) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> a2 = {"ORVANE_CP_SPLIT=2",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                       "ORVANE_NATIVE_PASS=1", "ORVANE_NATIVE_GPU_DIRECT=1",
                                       "ORVANE_NATIVE_PT=1",   "ORVANE_NATIVE_COHERENT=1",
                                       "ORVANE_NATIVE_REC=2",  "ORVANE_BACK_CLEAN=1"};
  struct Row {
    const char *guest_case;
    std::vector<std::string> env;
  };
  std::vector<Row> rows;
  for (const char *guest_case : {"native-run-rewrite", "t32-ring-member-rewrite"}) {
    rows.push_back({guest_case, {}});
    rows.push_back({guest_case, a2});
    rows.back().env.insert(rows.back().env.end(),
                           {"ORVANE_A2=1", "ORVANE_A2_WORKERS=1", "ORVANE_A2_PARK=1"});
    if (std::string(guest_case) == "native-run-rewrite") {
      rows.push_back({guest_case, a2});
      rows.back().env.push_back("ORVANE_A2=1");
      // Lean L2: the workers' stretches replay (mode 1) or are checked
      // (mode 2) while the back follows the job channels.
      for (const char *mode : {"ORVANE_A2=1", "ORVANE_A2=2"}) {
        rows.push_back({guest_case, a2});
        rows.back().env.insert(rows.back().env.end(),
                               {mode, "ORVANE_LEAN_PARSE=2", "TOVI_GPU_LOG=info"});
      }
    }
  }
  std::vector<std::string> checksums;
  for (const Row &row : rows) {
    std::string name = row.guest_case;
    for (const std::string &e : row.env) name += " " + e;
    SCOPED_TRACE(name);
    const auto run = RunEightQuads(row.guest_case, row.env, false, checksums, {});
    if (std::ranges::find(row.env, "ORVANE_LEAN_PARSE=2") != row.env.end()) {
      EXPECT_NE(run.err.find("Lean L2: on ("), std::string::npos) << run.err;
    }
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << rows[i].guest_case;
  }
  // The constant block's V# in a table in memory that the game rewrites
  // after each call ("native-run-table-rewrite"): the GPU records the
  // game's thread completed name the decoy's buffer, so the workers refuse
  // a draw whose registers name another; and the constant blocks' mapping
  // given back after the calls, before the submission
  // ("native-run-freed-constants"). The A2 route ends each as the route
  // without it, with its pixels. For the rewritten table, that is the
  // default route's: the front refuses a run member whose flattened words
  // were read from memory the game wrote after the call.
  for (const char *guest_case : {"native-run-table-rewrite", "native-run-freed-constants"}) {
    struct Route {
      const char *name;
      std::vector<std::string> env;
    };
    std::vector<Route> routes = {{"A2 off", a2}, {"A2 on", a2}};
    routes[1].env.insert(routes[1].env.end(),
                         {"ORVANE_A2=1", "ORVANE_A2_WORKERS=1", "ORVANE_A2_PARK=1"});
    routes.push_back({"lean L2, A2 on", a2});
    routes.back().env.insert(routes.back().env.end(),
                             {"ORVANE_A2=1", "ORVANE_LEAN_PARSE=2", "TOVI_GPU_LOG=info"});
    if (std::string(guest_case) == "native-run-table-rewrite") {
      routes.insert(routes.begin(), Route{"default route", {}});
    }
    std::string without;
    for (Route &route : routes) {
      std::vector<std::string> &env = route.env;
      env.insert(env.end(), {"TOVI_VK_VALIDATION=1", "TOVI_READBACKS=2"});
      SCOPED_TRACE(std::string(guest_case) + " " + route.name);
      const auto run = RunGuest("gnm_readback", guest_case, {}, TOVI_DEMO_APP0, env);
      EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
      EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
      const size_t at = run.out.find("target checksum: ");
      ASSERT_NE(at, std::string::npos) << run.out << run.err;
      // The status counts the guest's failed checks: the same as without.
      const std::string sum =
          run.out.substr(at, run.out.find('\n', at) - at) + " status " + std::to_string(run.status);
      if (without.empty()) without = sum;
      EXPECT_EQ(sum, without);
      if (std::ranges::find(env, "ORVANE_LEAN_PARSE=2") != env.end()) {
        EXPECT_NE(run.err.find("Lean L2: on ("), std::string::npos) << run.err;
      }
    }
  }
}

// The placement samples one thread kind counted over every census block of
// a run ("GameMain census placement by thread kind: ... | <kind> P ..% (n N)").
uint64_t PlacementSamples(const std::string &err, const std::string &kind) {
  const std::string line = "GameMain census placement by thread kind:";
  uint64_t samples = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    const std::string text = err.substr(at, err.find('\n', at) - at);
    const size_t entry = text.find("| " + kind + " P ");
    if (entry == std::string::npos) continue;
    const size_t n = text.find("(n ", entry);
    if (n != std::string::npos) samples += std::strtoull(text.c_str() + n + 3, nullptr, 10);
  }
  return samples;
}

// The census's placement samples through the real runner
// ("t64-census-window": the native-run quads, then NOP command buffers for
// 2.5 s while the census writes a block every half second at the least).
// On split mode 2 with the A2 route the front's slot announcements and the
// A2 workers' claims count under their kinds, and with the lean two-level
// mode the lean workers' claims as well; no guest thread samples, so the
// game-main and other guest groups stay empty. The pixels and the copy's
// bytes are the default route's.
TEST(GnmGuest, CensusCountsWhereTheEmulationThreadsRun) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> census = {"ORVANE_GAME_MAIN_CENSUS=1",
                                           "ORVANE_FAULT_INTERVAL_MS=250",
                                           "ORVANE_GAME_MAIN_CENSUS_WINDOW_S=0.5",
                                           "TOVI_GPU_LOG=info",
                                           "ORVANE_CP_SPLIT=2",
                                           "ORVANE_A2=1"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
    bool lean;
  };
  std::vector<Row> rows = {{"default route", {}, false}, {"A2", census, false}};
  rows.push_back({"lean L2 and A2", census, true});
  rows.back().env.push_back("ORVANE_LEAN_PARSE=2");
  std::vector<std::string> checksums;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const auto run =
        RunEightQuads("t64-census-window", row.env, false, checksums, {"--timeout", "120"});
    EXPECT_NE(run.out.find("ok every NOP batch was taken\n"), std::string::npos) << run.out;
    if (row.env.empty()) {
      EXPECT_EQ(run.err.find("GameMain census"), std::string::npos) << run.err;
      continue;
    }
    EXPECT_NE(run.err.find("GameMain census placement by thread kind:"), std::string::npos)
        << run.err;
    EXPECT_GT(PlacementSamples(run.err, "front"), 0u) << run.err;
    EXPECT_GT(PlacementSamples(run.err, "A2Worker"), 0u) << run.err;
    EXPECT_EQ(PlacementSamples(run.err, "LeanWorker") > 0, row.lean) << run.err;
    for (const char *kind : {"Game:Main", "JobWorker", "other guest"}) {
      EXPECT_EQ(PlacementSamples(run.err, kind), 0u) << kind;
    }
    EXPECT_EQ(run.err.find("Game:Main P 0.0% E 0.0% (n 0) | other guest threads P 0.0% E 0.0% "
                           "(n 0)"),
              run.err.find("GameMain census placement (every 64th guest mutex lock): Game:Main") +
                  std::strlen("GameMain census placement (every 64th guest mutex lock): "))
        << run.err;
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name;
  }
}

// The multithreaded-batch census on the split channel's back: every buffer
// the native-run draws obtain is checked against the ranges the segment's
// events touched (and, with the MTB worker, on the worker's records too),
// and the draws keep the default route's pixels and copy bytes.
TEST(GnmGuest, MtbCensusKeepsTheNativeRunsPixels) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> routes = {
      {},
      {"ORVANE_CP_SPLIT=2", "ORVANE_MTB_CENSUS=1", "TOVI_GPU_LOG=info"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_MTB_CENSUS=1", "ORVANE_MTB_P1=1", "TOVI_GPU_LOG=info"}};
  std::vector<std::string> checksums;
  for (const std::vector<std::string> &route : routes) {
    SCOPED_TRACE(route.empty() ? "default route" : route.back());
    const auto run = RunEightQuads("native-run", route, false, checksums, {"--timeout", "120"});
    EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << i;
  }
}

// Native recording's counters through the real runner with and without
// ORVANE_NR_SHARDED ("t65-native-report": the native-run quads, then
// 1,048,576 indexed draw calls into a span never submitted): at the
// 1,048,576th draw the report prints its six lines once, and its counts do
// not depend on where they were kept (process-wide, or per thread with
// atomic or plain bumps); the quads keep the default route's pixels.
TEST(GnmGuest, NativeRecordReportCountsAlikeWhereverItsCountersLive) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> native = {"ORVANE_CP_SPLIT=2", "ORVANE_NATIVE_REC=1",
                                           "TOVI_GPU_LOG=info"};
  std::vector<std::vector<std::string>> routes = {{}, native, native, native};
  routes[2].push_back("ORVANE_NR_SHARDED=1");
  routes[3].push_back("ORVANE_NR_SHARDED=2");
  const std::vector<std::string> prefixes = {
      "q15 all records' gpu exit: ",      "q3b indirect records: ",
      "NativeRec job-side derive: ",      "NativeRec user-data unknown: ",
      "NativeRec off-whitelist packets ", "NativeRec job side: "};
  std::vector<std::string> checksums;
  std::string job_side;
  for (const std::vector<std::string> &route : routes) {
    SCOPED_TRACE(route.empty() ? "default route" : route.back());
    const auto run =
        RunEightQuads("t65-native-report", route, false, checksums, {"--timeout", "120"});
    EXPECT_NE(run.out.find("ok every report draw was written\n"), std::string::npos) << run.out;
    if (route.empty()) {
      EXPECT_EQ(run.err.find("NativeRec job side: "), std::string::npos) << run.err;
      continue;
    }
    for (const std::string &prefix : prefixes) {
      EXPECT_EQ(Occurrences(run.err, prefix), 1u) << prefix << run.err;
    }
    const size_t at = run.err.find("NativeRec job side: ");
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
    // Nearly every one of the draw calls follows a failed walk.
    const size_t counts = line.find(" 2=", line.find("overwritten:"));
    ASSERT_NE(counts, std::string::npos) << line;
    EXPECT_GT(std::strtoull(line.c_str() + counts + 3, nullptr, 10), 1000000u) << line;
    if (job_side.empty()) job_side = line;
    EXPECT_EQ(line, job_side);
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << i;
  }
}

// Native recording's front census through the real runner: the native-run
// draws twice, then 262,144 draws of no vertices, so that the census prints
// its two lines at Info once. On split mode 2 with front-derived vertex
// inputs, with ORVANE_NATIVE_REC at 1 (the census only) and 2 (the member
// path too, whose members skip the census), the second submission's draws,
// derived at the game's call, pass the flat and vertex-input checks: the
// line's counters for them are no longer 0 and nothing mismatches. The
// target's bytes are the default route's, with the validation layer silent.
TEST(GnmGuest, T36NativeCensusChecksFlatWordsAndVertexInputs) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> split = {"ORVANE_CP_SPLIT=2", "ORVANE_CP_SPLIT_FRONT_DERIVE=1"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows = {{"default", {}}, {"split", split}};
  for (const char *mode : {"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_REC=2"}) {
    rows.push_back({mode, split});
    rows.back().env.insert(rows.back().env.end(), {mode, "TOVI_GPU_LOG=info"});
  }
  std::vector<std::string> checksums;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = RunEightQuads("t36-native-census", row.env, false, checksums, {});
    EXPECT_NE(run.out.find("ok the empty draws were taken\n"), std::string::npos) << run.out;
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
    const size_t line = run.err.find("NativeRec front a2: ");
    if (row.env.size() <= split.size()) {
      EXPECT_EQ(line, std::string::npos) << run.err;
      continue;
    }
    EXPECT_NE(run.err.find("NativeRec front: draws=262144 "), std::string::npos) << run.err;
    ASSERT_NE(line, std::string::npos) << run.err;
    unsigned long derived = 0, not_derived = 0, differs = 0, flat_ok = 0, flat_bad = 0, vi_ok = 0,
                  vi_bad = 0, stale = 0;
    ASSERT_EQ(
        std::sscanf(run.err.c_str() + line,
                    "NativeRec front a2: derived=%lu not_derived=%lu pipeline differs=%lu | "
                    "flat ok=%lu MISMATCH=%lu | vertex inputs ok=%lu MISMATCH=%lu | "
                    "payload stale=%lu",
                    &derived, &not_derived, &differs, &flat_ok, &flat_bad, &vi_ok, &vi_bad, &stale),
        8)
        << run.err.substr(line, 400);
    // The first submission's draws are not derived (their program was
    // published after the call); the second's are, and each derived draw
    // passes both checks unless the driver reused its payload meanwhile.
    EXPECT_GT(not_derived, 0u);
    EXPECT_GT(derived, 0u);
    EXPECT_EQ(differs, 0u);
    EXPECT_GT(flat_ok, 0u);
    EXPECT_EQ(flat_bad, 0u);
    EXPECT_GT(vi_ok, 0u);
    EXPECT_EQ(vi_bad, 0u);
    EXPECT_EQ(flat_ok + stale, derived);
    EXPECT_EQ(vi_ok + stale, derived);
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name;
  }
}

// A run of draws that differ only in a constant block through the real
// runner: on the split channel with the native pass, the first draw opens
// a GPU-direct run and the other seven join it (one recorded indirect
// draw); the pixels are the default route's, with the validation layer's
// synchronization validation on and nothing reported. The hostile case
// adds a draw whose constant block lies in unmapped memory before the run
// and draws of unmapped indices and of 2^32-1 indices inside it: refused
// as on the default route, no fault.
TEST(GnmGuest, NativeRunDrawsTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> split = {"ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                          "ORVANE_ASYNC_RECORDING=1"};
  const std::vector<std::string> native = {"ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1",
                                           "TOVI_GPU_LOG=info"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
    bool joins;
  };
  std::vector<Row> rows = {{"default", {}, false}, {"split", split, false}};
  rows.push_back({"native", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.push_back({"native, REC_RUN=1", rows.back().env, true});
  rows.back().env.push_back("ORVANE_NATIVE_REC_RUN=1");
  // GPU mode 1: the run's native table beside its records.
  rows.push_back({"native, table", rows.back().env, true});
  rows.back().env.push_back("ORVANE_NATIVE_GPU_DIRECT=1");
  // GPU mode 2 over native recording's records (the front's member path):
  // the opener and every member are looked up in what recording wrote for
  // them at the game's draw calls, by the job tag, member index and packet
  // address their records carry. Recording derives a draw (and completes
  // its GPU record) only when the draw's program is already in the program
  // tables, which the front fills from the pipeline it found, after the
  // game's call: the first submission's draws have no GPU record, the
  // second submission's compare alike. In the hostile case the recording's
  // run of the second submission starts at the draw whose V# names unmapped
  // memory: its record is killed, which ends the run's union, so the run's
  // members carry no GPU record either.
  rows.push_back({"native, GPU verify", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.back().env.insert(rows.back().env.end(),
                         {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=2"});
  // Native recording's member path on the front (the second submission's
  // run members are built from their ring entries), with the members of
  // each run prepared at its open from the front ring: written into the
  // run block and only confirmed on the back, or (REC_PREP=2) captured and
  // compared with the members the back joins. REC=3 builds each member
  // from its entry and compares it with the ordinary path's record.
  rows.push_back({"native, prepared members", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.back().env.insert(rows.back().env.end(),
                         {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_PREP=1"});
  rows.push_back({"native, prepared members compared", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.back().env.insert(rows.back().env.end(),
                         {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_PREP=2"});
  rows.push_back({"native, member builds compared", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.back().env.push_back("ORVANE_NATIVE_REC=3");
  // Native recording's member path marks the heads of the runs it
  // recorded: with ORVANE_NATIVE_REC_RUN the head that opens the run looks
  // over the recorded members after it and places the union of what they
  // read once; mode 1 places the joins' slots, streams and indices from
  // it, mode 2 compares it with the buffer cache's placement.
  rows.push_back({"native, recorded run", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.back().env.insert(rows.back().env.end(), {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_RUN=1"});
  rows.push_back({"native, recorded run compared", rows.back().env, true});
  rows.back().env.back() = "ORVANE_NATIVE_REC_RUN=2";
  // GPU mode 1 with native recording: the job slots' records are written
  // into GPU record rings.
  rows.push_back({"native, GPU record rings", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.back().env.insert(rows.back().env.end(),
                         {"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1"});
  // GPU mode 1 over native recording's member path: the second
  // submission's run opens in ring mode (its records are the job slot's
  // GPU record ring, its members' draw commands placed from their ring
  // entries and confirmed on the back). Mode 3 captures the members the
  // ring would give and compares each with the draw the back joins.
  rows.push_back({"native, ring runs", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.back().env.insert(rows.back().env.end(),
                         {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=1"});
  rows.push_back({"native, ring runs compared", split, true});
  rows.back().env.insert(rows.back().env.end(), native.begin(), native.end());
  rows.back().env.insert(rows.back().env.end(),
                         {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=3"});
  for (const char *guest_case : {"native-run", "native-run-hostile", "native-run-rewrite"}) {
    SCOPED_TRACE(guest_case);
    const bool hostile = std::string(guest_case) == "native-run-hostile";
    // The game rewrites each draw's user data in the command buffer after
    // the call: what native recording saw at the call is stale, and its
    // oracles (the front census, GPU verification) report the difference.
    const bool rewrite = std::string(guest_case) == "native-run-rewrite";
    std::vector<std::string> checksums;
    for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      const auto run = RunEightQuads(guest_case, row.env, true, checksums);
      const bool recording = std::any_of(row.env.begin(), row.env.end(), [](const std::string &e) {
        return e.rfind("ORVANE_NATIVE_REC=", 0) == 0;
      });
      if (rewrite && recording) {
        EXPECT_NE(run.err.find("NativeRec MISMATCH ud: stage VS reg 4"), std::string::npos)
            << run.err;
      } else {
        EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.out << run.err;
      }
      EXPECT_EQ(run.err.find("NativeJoin: first member joined") != std::string::npos, row.joins)
          << run.err;
      const std::string verified = "NativeGpu verify: first draw of a run against its recording: ";
      if (std::string(row.name) == "native, GPU verify" && rewrite) {
        EXPECT_NE(run.err.find(verified + "MISMATCH"), std::string::npos) << run.err;
      } else if (std::string(row.name) == "native, GPU verify") {
        EXPECT_NE(run.err.find(verified + "no GPU record"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(verified + "alike") != std::string::npos, !hostile) << run.err;
        EXPECT_EQ(run.err.find(verified + "stale"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(verified + "MISMATCH"), std::string::npos) << run.err;
      } else {
        EXPECT_EQ(run.err.find(verified), std::string::npos) << run.err;
      }
      if (hostile) {
        EXPECT_NE((run.out + run.err).find("is not in mapped guest memory; the draw is dropped"),
                  std::string::npos)
            << run.out << run.err;
      }
      const std::string name = row.name;
      const auto says = [&](const char *text) { return run.err.find(text) != std::string::npos; };
      if (name == "native, prepared members" || name == "native, prepared members compared") {
        // The second submission's run: its members are built on the front
        // from their ring entries (unless the game rewrote their user data
        // after the call), prepared at the open, and confirmed or compared.
        EXPECT_EQ(says("NativeRec: first run member built from its ring entry"), !rewrite)
            << run.err;
        // In the hostile run preparation stops at the draw of unmapped
        // indices (reason 9: its range is in no cached buffer).
        const bool written = name == "native, prepared members";
        const std::string prepared = std::string("NativePrep: first run with ") +
                                     (hostile ? "3" : "7") + " prepared members (" +
                                     (written ? "written" : "captured") + ")";
        EXPECT_TRUE(says(prepared.c_str())) << run.err;
        EXPECT_EQ(says("NativePrep: preparation stopped for reason 9 after 3 members"), hostile)
            << run.err;
        // Members whose user data was rewritten after the call are refused
        // (what the back's record reads is not what was prepared) and
        // execute; the others are confirmed without executing.
        EXPECT_EQ(says("NativePrep: first prepared member confirmed"), !rewrite && written)
            << run.err;
        EXPECT_EQ(says("NativePrep: first prepared member refused for reason 14; it executes"),
                  rewrite)
            << run.err;
      }
      if (name == "native, member builds compared") {
        EXPECT_EQ(says("NativeRec: first member build compared alike"), !rewrite) << run.err;
      }
      // The hostile case's recorded run starts at the draw whose record was
      // killed: nothing to validate.
      if (name.rfind("native, recorded run", 0) == 0 && !rewrite) {
        EXPECT_EQ(says("NativeRun: first recorded run validated"), !hostile) << run.err;
        EXPECT_EQ(says("NativeRun: first member placed from the run's spans (slots fast="),
                  !hostile && name == "native, recorded run")
            << run.err;
      }
      if (name == "native, GPU record rings") {
        EXPECT_TRUE(says("NativeGpu: record ring of job slot ")) << run.err;
      }
      if (name.rfind("native, ring runs", 0) == 0) {
        // The first submission's opener has no GPU record yet. In the
        // hostile case the recorded run ends at the killed draw; in the
        // rewrite case the opener's ring record no longer holds what its
        // binding pushes: no ring run opens, and the runs draw from the
        // run block.
        const bool rings = !hostile && !rewrite;
        EXPECT_TRUE(says("NativeGpu: first ring run refused (record)")) << run.err;
        if (name == "native, ring runs") {
          EXPECT_EQ(says("NativeGpu: first ring run opened at member 8 of job slot 1 with 7 "
                         "members"),
                    rings)
              << run.err;
          EXPECT_EQ(says("NativePrep: first prepared member confirmed"), rings) << run.err;
          EXPECT_FALSE(says("NativePrep: first prepared member refused")) << run.err;
        } else {
          EXPECT_EQ(says("NativeGpu: first ring run captured at member 8 of job slot 1 with 7 "
                         "members"),
                    rings)
              << run.err;
          EXPECT_EQ(says("NativeGpu: first ring member compared with the joined draw: alike"),
                    rings)
              << run.err;
        }
      }
    }
    for (size_t i = 1; i < checksums.size(); ++i) {
      EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name;
    }
  }
}

// The number after `key` in the first line holding `line` that has the
// key (a statistics line, not a first-event line of the same prefix), -1
// when there is none.
long long StatCountOnKeyedLine(const std::string &err, const std::string &line,
                               const std::string &key) {
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    const size_t end = err.find('\n', at);
    const std::string text = err.substr(at, end == std::string::npos ? end : end - at);
    const size_t k = text.find(key);
    if (k != std::string::npos) return std::atoll(text.c_str() + k + key.size());
  }
  return -1;
}

// Draws whose streams lie whole vertices on from the opener's in the same
// vertex buffer (each draw's quad in records of its own) through the real
// runner: on the split channel with the native pass the first draw opens a
// run and the other seven join it, each drawing from its vertex shift (in
// the rebase case, whose colours come from one record by a V# of stride 0,
// the opener's position stream is bound from its buffer's first whole
// vertex and the opener draws from its base vertex); a
// draw of another vertex program with the same fixed state and vertex
// formats then closes the run. The pixels and the target's bytes are the
// default route's on every route, under synchronization validation, with no
// MISMATCH line (the GPU verification compares the draws' own vertex
// offsets, the prepared members their shifted commands); the statistics
// block counts the joins, the pipeline-change census's "F" and "V" terms and,
// with ORVANE_NATIVE_REC_RUN, the recorded run's validation and the members
// placed from its spans.
TEST(GnmGuest, NativeRunMembersWholeVerticesOnJoinWithTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  std::vector<std::string> native = {"ORVANE_CP_SPLIT=1",        "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                     "ORVANE_ASYNC_RECORDING=1", "ORVANE_NATIVE_PASS=1",
                                     "ORVANE_VIEWPORT_MEMO=1",   "TOVI_GPU_LOG=info"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows = {{"default", {}}, {"native", native}};
  const auto with = [&](const char *name, std::initializer_list<const char *> more) {
    rows.push_back({name, native});
    rows.back().env.insert(rows.back().env.end(), more.begin(), more.end());
  };
  with("recorded run", {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_RUN=1"});
  with("recorded run compared", {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_RUN=2"});
  with("GPU verify", {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=2"});
  with("prepared members", {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_PREP=1"});
  with("prepared members compared", {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_PREP=2"});
  with("ring runs", {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=1"});
  with("ring runs compared", {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_GPU_DIRECT=3"});
  for (const char *guest_case : {"native-run-shift", "native-run-rebase"}) {
    SCOPED_TRACE(guest_case);
    std::vector<std::string> checksums;
    for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      const auto run = RunEightQuads(guest_case, row.env, true, checksums);
      const std::string name = row.name;
      EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.out << run.err;
      if (name == "default") continue;
      EXPECT_NE(run.err.find("NativeJoin: first member joined"), std::string::npos) << run.err;
      // The rebase case's opener draws from its position stream's base
      // vertex; the shift case's streams sit at different numbers of
      // vertices into their buffer.
      EXPECT_EQ(
          run.err.find("NativeRun: first plain run rebased to base vertex ") != std::string::npos,
          std::string(guest_case) == "native-run-rebase")
          << run.err;
      // Two submissions of a run of eight: seven members each, joined or
      // confirmed (prepared members, ring runs).
      const long long joins = StatCountOnKeyedLine(run.err, "NativePass: ", " joins=");
      EXPECT_GE(joins, 14) << run.err;
      // The run's close on the other program: its key's fixed state and
      // vertex formats equal the run's.
      const size_t census = run.err.find("NativeSegCensus: ");
      ASSERT_NE(census, std::string::npos) << run.err;
      const std::string line = run.err.substr(census, run.err.find('\n', census) - census);
      const std::string list = line.substr(line.find("(lower case = not):") + 19);
      EXPECT_NE(list.find(" FV"), std::string::npos) << line;
      EXPECT_EQ(list.find(" f"), std::string::npos) << line;
      if (name.rfind("recorded run", 0) == 0) {
        EXPECT_GT(StatCountOnKeyedLine(run.err, "NativeRun: ", "runs validated="), 0) << run.err;
        EXPECT_GT(StatCountOnKeyedLine(run.err, "NativeRun: ", "member bindings fast="), 0)
            << run.err;
        EXPECT_GT(StatCountOnKeyedLine(run.err, "NativeRun: ", "vertex-index fast="), 0) << run.err;
        EXPECT_EQ(StatCountOnKeyedLine(run.err, "NativeRun: ", "verify MISMATCH="), 0) << run.err;
      }
      if (name == "GPU verify") {
        EXPECT_NE(
            run.err.find("NativeGpu verify: first draw of a run against its recording: alike"),
            std::string::npos)
            << run.err;
      }
      if (name == "prepared members compared") {
        EXPECT_GT(StatCountOnKeyedLine(run.err, "NativePrep: ", "verify ok="), 0) << run.err;
      }
      if (name.rfind("ring runs", 0) == 0) {
        // The second submission's run takes its members from the ring (or
        // compares the ring's with the joins).
        const char *first = name == "ring runs" ? "NativeGpu: first ring run opened at member "
                                                : "NativeGpu: first ring run captured at member ";
        EXPECT_NE(run.err.find(first), std::string::npos) << run.err;
      }
    }
    for (size_t i = 1; i < checksums.size(); ++i)
      EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name;
  }
}

// Textured draws whose vertex program reads an earlier target's memory as a
// formatted buffer (every draw the same one) through the real runner, on
// native colour runs and on colour runs with their prepared members
// compared: each join's binding of that buffer copies the target's pixels
// into it, which records, so the join refuses the prepared member with
// close 10 and counts it as recorded at a formatted slot. The pixels and
// the earlier target's bytes are the default route's, with the validation
// layer silent.
TEST(GnmGuest, NativeJoinOfAFormattedReadOfATargetCountsItsRecordingWithTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  std::vector<std::string> native = {"ORVANE_CP_SPLIT=1",        "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                     "ORVANE_ASYNC_RECORDING=1", "ORVANE_NATIVE_PASS=1",
                                     "ORVANE_VIEWPORT_MEMO=1",   "ORVANE_NATIVE_COLOUR=1",
                                     "ORVANE_TEX_BIND_MEMO=1",   "TOVI_GPU_LOG=info"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows = {{"default", {}}, {"native", native}};
  rows.push_back({"prepared members compared", native});
  for (const char *more : {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_PREP=2"})
    rows.back().env.push_back(more);
  const char *recorded_key = "recorded at formatted slot / other slot / vertex-index: ";
  std::vector<std::string> checksums;
  std::vector<std::string> earlier;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    env.push_back("TOVI_VK_VALIDATION=1");
    env.push_back("TOVI_READBACKS=2");
    env.push_back("VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
    const auto run = RunGuest("gnm_readback", "native-run-texel", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.out << run.err;
    const size_t target = run.out.find("target checksum: ");
    EXPECT_NE(target, std::string::npos) << run.out;
    checksums.push_back(target == std::string::npos
                            ? std::string("no checksum")
                            : run.out.substr(target, run.out.find('\n', target) - target));
    const size_t sum = run.out.find("earlier target checksum: ");
    EXPECT_NE(sum, std::string::npos) << run.out;
    earlier.push_back(sum == std::string::npos
                          ? std::string("no checksum")
                          : run.out.substr(sum, run.out.find('\n', sum) - sum));
    if (std::string(row.name) == "default") continue;
    EXPECT_GT(StatCountOnKeyedLine(run.err, "NativeColour: ", "opens="), 0) << run.err;
    if (std::string(row.name) != "prepared members compared") continue;
    EXPECT_GT(StatCountOnKeyedLine(run.err, "NativePrep: ", "runs="), 0) << run.err;
    // The line reads "formatted other vertex-index": the joins refused for
    // the formatted slot's recording, and nothing else of a join recorded.
    const size_t at_key = run.err.find(recorded_key);
    ASSERT_NE(at_key, std::string::npos) << run.err;
    const size_t line = run.err.rfind('\n', at_key) + 1;
    const std::string text = run.err.substr(line, run.err.find('\n', at_key) - line);
    ASSERT_NE(text.find("NativePrep"), std::string::npos) << text;
    const size_t at = text.find(recorded_key);
    long long formatted = 0, other = 0, vertex_index = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at + std::strlen(recorded_key), "%lld %lld %lld",
                          &formatted, &other, &vertex_index),
              3)
        << text;
    EXPECT_GT(formatted, 0) << text;
    EXPECT_EQ(other, 0) << text;
    EXPECT_EQ(vertex_index, 0) << text;
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name;
    EXPECT_EQ(earlier[0], earlier[i]) << rows[i].name;
  }
}

// The rows of the direct path's tests: the default route, `native` (named
// `name`), then `native` with the direct path in mode 1 and in mode 2.
struct DirectRow {
  const char *name;
  std::vector<std::string> env;
};
std::vector<DirectRow> DirectModeRows(const char *name, const std::vector<std::string> &native) {
  std::vector<DirectRow> rows = {{"default", {}}, {name, native}};
  for (const char *mode : {"1", "2"}) {
    rows.push_back({mode, native});
    rows.back().env.push_back(std::string("ORVANE_NATIVE_DIRECT=") + mode);
  }
  return rows;
}

// The GPU-direct runs of eight quads, their hostile form and their odd form
// (indices 2 bytes off their alignment, stencil and cull registers at
// reserved values inside the run) draw the default route's pixels with the
// direct path of colour runs on (ORVANE_NATIVE_DIRECT 1, and 2 beside the
// ordinary binding), under the validation layer with synchronization
// validation: no message, no MISMATCH line, the runs joined.
TEST(GnmGuest, NativeDirectDrawsDrawTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> native = {
      "ORVANE_CP_SPLIT=1",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1",
      "ORVANE_NATIVE_REC=2",  "ORVANE_NATIVE_GPU_DIRECT=1",     "TOVI_GPU_LOG=info"};
  const std::vector<DirectRow> rows = DirectModeRows("native colour", native);
  for (const char *guest_case : {"native-run", "native-run-hostile", "native-run-odd"}) {
    SCOPED_TRACE(guest_case);
    std::vector<std::string> checksums;
    for (const DirectRow &row : rows) {
      SCOPED_TRACE(row.name);
      const auto run = RunEightQuads(guest_case, row.env, true, checksums);
      EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.out << run.err;
      EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("NativeJoin: first member joined") != std::string::npos,
                !row.env.empty())
          << run.err;
      // Indices off their alignment cannot be an index buffer's: the draw
      // is dropped.
      if (std::string(guest_case) == "native-run-odd") {
        EXPECT_NE(run.err.find("the address is not a multiple of 4; the draw is dropped"),
                  std::string::npos)
            << run.err;
      }
    }
    for (size_t i = 1; i < checksums.size(); ++i) {
      EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name;
    }
  }
}

// Textured indexed draws in runs of one pipeline with colour variants over
// the bindless tables and the direct path of colour runs in both its modes:
// where the device has the tables (the specified ones, or the small table
// with dynamic indexing of image arrays) the draws are direct candidates
// (the "NativeDirect" statistics line) and compare mode finds the direct
// binds equal to the ordinary ones; every run leaves the default route's
// pixels with the validation layer and synchronization validation silent.
TEST(GnmGuest, TexturedRunsWithBindlessColourVariantsAndDirectDraws) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> native = {
      "ORVANE_CP_SPLIT=1",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1",
      "ORVANE_NATIVE_REC=2",  "ORVANE_NATIVE_GPU_DIRECT=1",     "ORVANE_NATIVE_BINDLESS=1"};
  const std::vector<DirectRow> rows = DirectModeRows("bindless colour variants", native);
  std::string checksum;
  for (const DirectRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    env.insert(env.end(),
               {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info",
                "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    const auto run = RunGuest("gnm_readback", "t3-textured-run", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 6 frames of textured indexed runs"), std::string::npos)
        << run.out << run.err;
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    const bool tables = BindlessTablesOn(run.err);
    if (!row.env.empty()) {
      EXPECT_EQ(run.err.find(", bindless true, ") != std::string::npos, tables) << run.err;
      EXPECT_EQ(run.err.find("refused by the driver"), std::string::npos) << run.err;
    }
    const size_t direct = run.err.find("NativeDirect: candidates=");
    // The variants are compiled on the compiler's thread while the frames
    // draw: only draws that found one built are candidates.
    const size_t colour = run.err.find("NativeColour: opens=");
    const size_t share =
        colour == std::string::npos ? std::string::npos : run.err.find("with a variant ", colour);
    const bool variants_found =
        share != std::string::npos && std::atof(run.err.c_str() + share + 15) > 0.0;
    if (tables && variants_found && row.env.size() > native.size()) {
      ASSERT_NE(direct, std::string::npos) << run.err;
      const std::string line = run.err.substr(direct, run.err.find('\n', direct) - direct);
      EXPECT_EQ(line.find("candidates=0 "), std::string::npos) << line;
      if (std::string(row.name) == "2") {
        EXPECT_EQ(line.find("verify ok=0 "), std::string::npos) << line;
        EXPECT_NE(line.find("MISMATCH=0 "), std::string::npos) << line;
      }
    }
    const std::string sum = ChecksumAfter(run.out, "textured run checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "the pixels differ from the default route's";
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// A count of a statistics line: the number after `key` on the line that
// begins with `line` (-1 when either is missing).
long long StatCount(const std::string &err, const std::string &line, const std::string &key) {
  const size_t begin = err.find(line);
  if (begin == std::string::npos) return -1;
  const std::string text = err.substr(begin, err.find('\n', begin) - begin);
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + key.size());
}

// Boots gnm_readback's `guest_case` with `env` under the validation layer
// with synchronization validation and the linear readback: the case ends
// with `done`, nothing reports a difference or a host fault, the layer is
// silent, and the checksum printed after `key` is `checksum` (which the
// first run sets). Gives the run for the route's own checks.
testing_support::ProcessResult RunTexturedCase(const char *guest_case, const char *done,
                                               const char *key, std::vector<std::string> env,
                                               std::string &checksum) {
  env.insert(env.end(),
             {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info",
              "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
  auto run = RunGuest("gnm_readback", guest_case, {}, TOVI_DEMO_APP0, env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find(done), std::string::npos) << run.out << run.err;
  EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
  EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  const size_t at = run.out.find(key);
  EXPECT_NE(at, std::string::npos) << run.out;
  if (at != std::string::npos) {
    const std::string sum = run.out.substr(at + std::strlen(key), 18);
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "the pixels differ from the default route's";
  }
  return run;
}

// The "NativeBindless: batches=" line (empty when missing) and its six
// resolve failure counts (fails 0..5, -1 where missing).
std::string BindlessLine(const std::string &err, std::vector<long long> &fails) {
  fails.assign(6, -1);
  const size_t begin = err.find("NativeBindless: batches=");
  if (begin == std::string::npos) return "";
  const std::string text = err.substr(begin, err.find('\n', begin) - begin);
  const size_t at = text.find("fails 0..5: ");
  if (at != std::string::npos) {
    std::istringstream counts(text.substr(at + 12));
    for (long long &count : fails) counts >> count;
  }
  return text;
}

// Colour runs on colour variants that bind their images and samplers
// through their own descriptors (on lavapipe the bindless tables are off):
// through the real runner, textured indexed draws of one pipeline open
// colour runs, the draws after an opener with the same texture join it as
// members (each with its own vertex table, at its own offset of the one
// vertex buffer), a draw with another texture ends the run (image key) and
// opens the next; in ring mode the same. The statistics lines count the
// colour opens and joins, the pixels and the checksum of every frame are
// the default route's, and the validation layer with synchronization
// validation stays silent. Without the texture bind memo no colour run
// opens, and the end-of-run statistics say why (the refusal line 5063).
TEST(GnmGuest, ColourRunsOpenAndJoinOnVariantsWithTheirOwnDescriptors) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> colour = {
      "ORVANE_CP_SPLIT=1",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
    bool opens;  // colour runs open (and join)
  };
  std::vector<Row> rows = {{"default", {}, false},
                           {"colour runs", colour, true},
                           {"colour runs, ring", colour, true},
                           {"without the texture bind memo", colour, false}};
  rows[1].env.push_back("ORVANE_TEX_BIND_MEMO=1");
  rows[2].env.insert(rows[2].env.end(), {"ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_REC=2",
                                         "ORVANE_NATIVE_GPU_DIRECT=1"});
  std::string checksum;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    env.insert(env.end(),
               {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info",
                "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    const auto run = RunGuest("gnm_readback", "t13-textured-joins", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 6 frames of textured runs with members"), std::string::npos)
        << run.out << run.err;
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    if (!row.env.empty()) {
      EXPECT_NE(run.err.find("NativeColour: variant #1 of "), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("refused by the driver"), std::string::npos) << run.err;
      const long long opens = StatCount(run.err, "NativeColour: opens=", "opens=");
      const long long joins = StatCount(run.err, "NativeColour: opens=", "joins=");
      if (row.opens) {
        // The variant is built on the compiler's thread while the first
        // frames draw: later frames open two runs of four draws each.
        EXPECT_GT(opens, 0) << run.err;
        EXPECT_GT(joins, 0) << run.err;
        EXPECT_EQ(StatCount(run.err, "NativePass: opens=", "joins="), joins) << run.err;
        EXPECT_NE(run.err.find(" c12="), std::string::npos) << "no run ended on its images";
        if (std::string(row.name) == "colour runs, ring") {
          // The openers' image keys hash as native recording hashed them at
          // the calls; the recorded runs' vertex tables lie in two buffers,
          // so the rings are refused at the vertex union and the runs draw
          // from the run block.
          EXPECT_EQ(run.err.find("first ring run refused (image key)"), std::string::npos)
              << run.err;
          EXPECT_NE(run.err.find("first ring run refused (vertex)"), std::string::npos) << run.err;
        }
      } else {
        EXPECT_EQ(opens, 0) << run.err;
        EXPECT_NE(run.err.find("NativeOpenFail (vk_rasterizer line=count): L5063="),
                  std::string::npos)
            << run.err;
      }
    }
    const std::string sum = ChecksumAfter(run.out, "textured joins checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "the pixels differ from the default route's";
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// Indexed textured draws whose T#s name absurd, unmapped or null images,
// then 4,096 draws each with an S# of its own ("textures-hostile-indexed"),
// end as on the default route on the routes that open GPU-direct colour
// runs for them: colour variants with their own image descriptors, and the
// small bindless table (its variants' elements chosen by switch on
// lavapipe), where the T#s resolve into the table's slots: a T# that
// describes the null image fails its resolve (fails 1) and its draw takes
// the ordinary path, which binds the null image; a copy still bound sends
// the draw the same way (fails 3). No stop, no host fault, every frame's
// pixels checked.
TEST(GnmGuest, HostileGamesEndAlikeWithTexturesOnTheColourRoutes) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::string> colour = {
      "ORVANE_CP_SPLIT=1",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1",   "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1",
      "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_COLOUR_WAIT=1"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows = {{"default", {}}, {"colour runs", colour}, {"small table", colour}};
  rows[2].env.insert(rows[2].env.end(), {"ORVANE_NATIVE_BINDLESS=1", "ORVANE_NATIVE_BINDINGS=1"});
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = row.env;
    env.insert(env.end(), {"TOVI_READBACK_LINEAR=1", "TOVI_GPU_LOG=info"});
    const auto run = RunGuest("gnm_readback", "textures-hostile-indexed", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    for (const char *line : {"ok three frames after textures naming absurd or unmapped images\n",
                             "ok 4096 indexed draws with samplers of their own\n",
                             "sampler frames with wrong pixels: 0x0000000000000000\n",
                             "failures: 0x0000000000000000\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Assertion Failed"), std::string::npos) << run.err;
    if (row.env.empty()) continue;
    EXPECT_GT(StatCount(run.err, "NativeColour: opens=", "opens="), 0) << run.err;
    if (std::string(row.name) != "small table" ||
        run.err.find("NativeBindless: small table") == std::string::npos) {
      continue;
    }
    std::vector<long long> counts;
    const std::string text = BindlessLine(run.err, counts);
    ASSERT_FALSE(text.empty()) << run.err;
    EXPECT_GT(counts[1], 0) << text;
  }
}

// 65,536 indexed draws each with an S# of its own on the small bindless
// table ("textures-hostile-indexed-many"), native bindings asked for too:
// the table binds up to 16 of them at once, and the draws ask for more
// distinct sampler states than lavapipe holds; the sampler cache keeps
// under that bound (the states past it share the default sampler, logged
// once) and the run ends as on the default route, every frame's pixels
// checked, with no heap fault. In the default set: the one hostile game of
// the table's routes there.
TEST(GnmGuest, ManySamplersOnTheSmallTableEndAsOnTheDefaultRoute) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  const auto run =
      RunGuest("gnm_readback", "textures-hostile-indexed-many", {}, TOVI_DEMO_APP0,
               {"ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
                "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1", "ORVANE_NATIVE_COLOUR=1",
                "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_BINDLESS=1", "ORVANE_NATIVE_BINDINGS=1",
                "ORVANE_NATIVE_COLOUR_WAIT=1", "TOVI_READBACK_LINEAR=1", "TOVI_GPU_LOG=info"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char *line : {"ok three frames after textures naming absurd or unmapped images\n",
                           "ok 65536 indexed draws with samplers of their own\n",
                           "sampler frames with wrong pixels: 0x0000000000000000\n",
                           "failures: 0x0000000000000000\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err;
  }
  for (const char *fault : {"Host fault", "Assertion Failed", "double free", "corruption"}) {
    EXPECT_EQ(run.err.find(fault), std::string::npos) << fault << run.err;
  }
  EXPECT_LE(vk_probe::Count(run.err, "distinct states reached on this driver"), 1u) << run.err;
  if (run.err.find("NativeBindless: 3 sets of") != std::string::npos) {
    EXPECT_GT(StatCount(run.err, "NativeColour: opens=", "opens="), 0) << run.err;
  }
}

// The small bindless table on a device that cannot index image and sampler
// arrays dynamically (lavapipe), through the real runner: the colour
// variants are built bindless, their shaders choosing the table's elements
// by switch (no "support / stages" refusal); the front waits for the
// variant it asked for (ORVANE_NATIVE_COLOUR_WAIT), so every draw finds
// it and the draws open colour runs with their images and samplers
// resolved into the table's slots without a failure on their resources
// (a draw whose new view would go into a copy still bound, with the other
// copies pending, takes the ordinary path: fails 3). The textured indexed
// runs ("t3-textured-run", whose every draw needs another texture than the
// run before it) and the runs with members ("t13-textured-joins") leave the
// default route's pixels: the checksum the guest computes over the target
// bytes it read back is the same, and the validation layer with
// synchronization validation is silent (every element of a bound copy is
// valid: no copy naming a released image's view is bound again).
TEST(GnmGuest, SmallBindlessTableBySwitchDrawsTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> bindless = {
      "ORVANE_CP_SPLIT=1",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1",   "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1",
      "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_BINDLESS=1",       "ORVANE_NATIVE_COLOUR_WAIT=1"};
  struct Case {
    const char *guest_case;
    const char *done;
    const char *key;
  };
  const Case cases[] = {
      {"t3-textured-run", "ok 6 frames of textured indexed runs", "textured run checksum: "},
      {"t13-textured-joins", "ok 6 frames of textured runs with members",
       "textured joins checksum: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.guest_case);
    std::string checksum;
    for (const bool on : {false, true}) {
      SCOPED_TRACE(on ? "small table by switch" : "default route");
      std::vector<std::string> env = on ? bindless : std::vector<std::string>{};
      env.insert(env.end(),
                 {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info",
                  "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
      const auto run = RunGuest("gnm_readback", c.guest_case, {}, TOVI_DEMO_APP0, env);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
      EXPECT_NE(run.out.find(c.done), std::string::npos) << run.out << run.err;
      EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
      EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
      if (on && run.err.find("NativeBindless: small table (no descriptor indexing, slots by "
                             "switch)") == std::string::npos) {
        // A device that indexes image arrays dynamically takes the other
        // routes (the tests above).
        EXPECT_TRUE(BindlessTablesOn(run.err)) << run.err;
      } else if (on) {
        EXPECT_NE(run.err.find("NativeColour: variant #1 of "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(", bindless true, "), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(", bindless false, "), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("support / stages"), std::string::npos) << run.err;
        // Every draw found the built variant; the draws open colour runs,
        // their slots resolved in the table.
        EXPECT_NE(run.err.find("with a variant 100.0%"), std::string::npos) << run.err;
        EXPECT_GT(StatCount(run.err, "NativeColour: opens=", "opens="), 0) << run.err;
        std::vector<long long> counts;
        const std::string text = BindlessLine(run.err, counts);
        ASSERT_FALSE(text.empty()) << run.err;
        // No resolve failed on its resources (a full copy that could not
        // rotate yet, fails 3, sends the draw the ordinary way).
        for (const int k : {0, 1, 2, 4}) EXPECT_EQ(counts[k], 0) << k << ": " << text;
        EXPECT_EQ(text.find("images hit/miss 0/0 "), std::string::npos) << text;
        EXPECT_EQ(text.find("samplers hit/miss 0/0 "), std::string::npos) << text;
      }
      const size_t at = run.out.find(c.key);
      ASSERT_NE(at, std::string::npos) << run.out;
      const std::string sum = run.out.substr(at + std::strlen(c.key), 18);
      if (checksum.empty()) checksum = sum;
      EXPECT_EQ(sum, checksum) << "the pixels differ from the default route's";
      EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    }
  }
}

// A ring run whose member no longer reads what its ring record holds,
// through the real runner: "t32-ring-member-rewrite" calls draw 5 of each of
// its three submissions with a decoy constant block that the game rewrites
// in the command buffer after the call. In GPU mode 1 the second and third
// submissions' runs open in ring mode at their first draw with seven
// members; draw 5's prepared member is refused (its ring record is not what
// its binding reads) and executes, its join passes the ring-join check but
// finds its ring record differs from the joined record: the run closes with
// reason 13 before the member is counted, and the draw takes the ordinary
// path. The statistics lines count both closes and both ring batches; the
// pixels are the default route's with synchronization validation silent.
// With the span check on (ORVANE_NATIVE_SPAN_CHECK) the ring runs draw the
// same pixels.
TEST(GnmGuest, T32RingRunsCloseOnAMemberWhoseRingRecordWasRewritten) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> ring = {
      "ORVANE_CP_SPLIT=1",          "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
      "ORVANE_ASYNC_RECORDING=1",   "ORVANE_NATIVE_PASS=1",
      "ORVANE_VIEWPORT_MEMO=1",     "ORVANE_NATIVE_REC=2",
      "ORVANE_NATIVE_GPU_DIRECT=1", "TOVI_GPU_LOG=info"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows = {{"default", {}}, {"ring runs", ring}, {"ring runs, span check", ring}};
  rows.back().env.push_back("ORVANE_NATIVE_SPAN_CHECK=1");
  std::vector<std::string> checksums;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = RunEightQuads("t32-ring-member-rewrite", row.env, true, checksums);
    if (row.env.empty()) continue;
    // Native recording's front census sees draw 5's rewritten user data,
    // in its member comparison and in its check of the flattened words;
    // nothing else may report a difference.
    std::string others;
    std::istringstream err(run.out + run.err);
    for (std::string line; std::getline(err, line);) {
      if (line.find("NativeRec MISMATCH ud: stage VS reg 4") == std::string::npos &&
          line.find("NativeRec a2 MISMATCH: flat BAD vi ok") == std::string::npos) {
        others += line + "\n";
      }
    }
    EXPECT_FALSE(ReportsMismatch(others)) << others;
    const auto says = [&](const char *text) { return run.err.find(text) != std::string::npos; };
    EXPECT_TRUE(says("NativeGpu: first ring run opened at member 8 of job slot 1 with 7 members"))
        << run.err;
    EXPECT_TRUE(says("NativePrep: first prepared member refused for reason 14; it executes"))
        << run.err;
    EXPECT_EQ(StatCount(run.err, "NativePass: opens=", " c13="), 2) << run.err;
    EXPECT_EQ(StatCount(run.err, "NativeGpu ring: ", "batches="), 2) << run.err;
    EXPECT_EQ(StatCount(run.err, "NativeGpu ring: ", "members="), 14) << run.err;
    EXPECT_EQ(StatCount(run.err, "NativeGpu ring: ", "ring-join ok="), 2) << run.err;
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name;
  }
}

// Page-table runs through the real runner (ORVANE_NATIVE_PT with GPU mode 1
// or 3): the variant reads every covered slot through the buffer cache's
// device-address page table from the guest addresses its records hold. The
// eight quads draw the default route's pixels with the runs written by the
// back, with ring runs (native recording's member path: the members'
// records are the job slot's GPU record ring), with ring members captured
// and compared (mode 3), and at page-table level 2, where the variant also
// loads through the bound buffers and reports where the two differ. The
// validation layer with synchronization validation stays silent, no
// MISMATCH is reported, no run is refused at the page-table line and the
// runs open and join.
TEST(GnmGuest, PageTableRunsDrawTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> native = {
      "ORVANE_CP_SPLIT=1",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1",         "TOVI_GPU_LOG=info"};
  struct Row {
    const char *name;
    std::vector<std::string> extra;
    bool ring;
  };
  const std::vector<Row> rows = {
      {"default", {}, false},
      {"page table", {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1"}, false},
      {"page table, ring runs",
       {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_REC=2"},
       true},
      {"page table, ring runs compared",
       {"ORVANE_NATIVE_GPU_DIRECT=3", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_REC=2"},
       true},
      {"page table level 2", {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=2"}, false},
      // With segment records on the variants find their records through
      // the runs' segment slot words.
      {"page table, segment records",
       {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_SEG=1"},
       false},
      {"page table, segment records, ring runs",
       {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_SEG=1",
        "ORVANE_NATIVE_REC=2"},
       true},
  };
  std::vector<std::string> checksums;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env;
    if (!row.extra.empty()) {
      env = native;
      env.insert(env.end(), row.extra.begin(), row.extra.end());
    }
    const auto run = RunEightQuads("native-run", env, true, checksums);
    if (env.empty()) continue;
    const auto says = [&](const char *text) { return run.err.find(text) != std::string::npos; };
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.out << run.err;
    EXPECT_TRUE(says("NativePt: mode ")) << run.err;
    EXPECT_FALSE(says("NativePt: mode 1 (needs")) << run.err;
    EXPECT_GT(StatCount(run.err, "NativePass: opens=", "opens="), 0) << run.err;
    EXPECT_GT(StatCount(run.err, "NativePass: opens=", "joins="), 0) << run.err;
    EXPECT_TRUE(says("NativeJoin: first member joined")) << run.err;
    EXPECT_FALSE(says(" 5322=")) << run.err;
    // Every open after the first is weighed by the continuation census.
    EXPECT_EQ(StatCount(run.err, "NativeSegCont: ", "batch opens after the first="),
              StatCount(run.err, "NativePass: opens=", "opens=") - 1)
        << run.err;
    // Every translation found its page: nothing was marked in the fault
    // buffer, which the runs hand to the buffer cache.
    EXPECT_FALSE(says("Accessed non-GPU cached memory")) << run.err;
    if (row.ring) {
      const std::string name = row.name;
      EXPECT_TRUE(says(name != "page table, ring runs compared"
                           ? "NativeGpu: first ring run opened at member 8 of job slot 1 with 7 "
                             "members"
                           : "NativeGpu: first ring run captured at member 8 of job slot 1 with 7 "
                             "members"))
          << run.err;
    }
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << rows[i].name;
  }
}

// Direct draws of colour runs on the small bindless table (the texture
// binding memo lets the variant's images resolve), through the real runner:
// the direct openers skip the ordinary binding of the draw's vertex
// buffers, which is where the vertex input the variant's pipeline takes as
// dynamic state is recorded. A direct opener first in its command buffer
// records that state itself: the validation layer with synchronization
// validation stays silent, the direct openers are counted and the pixels
// are the default route's.
TEST(GnmGuest, DirectOpenersSetTheVertexInputStateOfTheirCommandBuffer) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> direct = {
      "ORVANE_CP_SPLIT=1",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1",   "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1",
      "ORVANE_NATIVE_REC=2",    "ORVANE_NATIVE_GPU_DIRECT=1",     "ORVANE_NATIVE_BINDLESS=1",
      "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_DIRECT=1"};
  std::string checksum;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "direct draws" : "default route");
    std::vector<std::string> env = on ? direct : std::vector<std::string>{};
    env.insert(env.end(),
               {"TOVI_READBACK_LINEAR=1", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info",
                "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    const auto run = RunGuest("gnm_readback", "t3-textured-run", {}, TOVI_DEMO_APP0, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("ok 6 frames of textured indexed runs"), std::string::npos)
        << run.out << run.err;
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
    EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    // The variant is compiled while the frames draw: the draws that found it
    // built are direct candidates, and they open directly.
    if (on && StatCount(run.err, "NativeColour: opens=", "with a variant ") > 0 &&
        (BindlessTablesOn(run.err) ||
         run.err.find("NativeBindless: small table") != std::string::npos)) {
      const long long candidates = StatCount(run.err, "NativeDirect: candidates=", "candidates=");
      EXPECT_GT(candidates, 0) << run.err;
      if (candidates > 0) {
        EXPECT_GT(StatCount(run.err, "NativeDirect: candidates=", "direct openers="), 0) << run.err;
      }
    }
    const std::string sum = ChecksumAfter(run.out, "textured run checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum) << "the pixels differ from the default route's";
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// Textured runs with members, drawn for real through direct draws on
// bindless colour variants (the small table on lavapipe), through the real
// runner. ORVANE_NATIVE_COLOUR_WAIT holds each preparation until its
// variant is built, so the draws find it whatever the compiler's pace and
// the native counters are exact rather than whatever the build reached:
// direct mode 1 opens colour runs without the ordinary binding and later
// draws join them; mode 2 binds directly beside the ordinary binding and
// finds every compared draw alike without opening anything directly. A
// draw with other images than its run's opener resolves its own slots of
// the run's table copy. The statistics time every colour open by its
// phases (all bindless), the direct openers' draw tails, and in mode 2 the
// ordinary binding of every colour opener. Each route leaves the default route's pixels, with the
// validation layer and synchronization validation silent.
TEST(GnmGuest, DirectDrawsOnBindlessColourVariantsDrawTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> native = {
      "ORVANE_CP_SPLIT=1",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1",   "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1",
      "ORVANE_NATIVE_REC=2",    "ORVANE_NATIVE_GPU_DIRECT=1",     "ORVANE_NATIVE_BINDLESS=1",
      "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_COLOUR_WAIT=1",    "ORVANE_NATIVE_TIMING=1"};
  std::vector<DirectRow> rows = DirectModeRows("colour runs", native);
  rows.erase(rows.begin() + 1);  // the default route, then direct modes 1 and 2
  std::string checksum;
  for (const DirectRow &row : rows) {
    SCOPED_TRACE(row.name);
    const auto run =
        RunTexturedCase("t13-textured-joins", "ok 6 frames of textured runs with members",
                        "textured joins checksum: ", row.env, checksum);
    if (!row.env.empty()) {
      if (!BindlessTablesOn(run.err) &&
          run.err.find("NativeBindless: small table") == std::string::npos) {
        GTEST_SKIP() << "the device has no bindless table for the variants";
      }
      // Every textured draw found its variant built, bindless.
      EXPECT_EQ(run.err.find(", bindless false, "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("with a variant 100.0%"), std::string::npos) << run.err;
      const long long candidates = StatCount(run.err, "NativeDirect: candidates=", "candidates=");
      const long long openers = StatCount(run.err, "NativeDirect: candidates=", "direct openers=");
      const long long verified = StatCount(run.err, "NativeDirect: candidates=", "verify ok=");
      EXPECT_GT(candidates, 0) << run.err;
      EXPECT_EQ(StatCount(run.err, "NativeDirect: candidates=", "MISMATCH="), 0) << run.err;
      EXPECT_GT(StatCount(run.err, "NativeDirect: candidates=", "per direct bind: buffers "), 0)
          << run.err;
      // Every colour open is timed by its phases and was bindless; the
      // openers' draw tails and the ordinary binding of the colour openers
      // that took it are timed too.
      const long long opens = StatCount(run.err, "NativeColour: opens=", "opens=");
      const std::string phases = "NativeOpenPhases (colour, successful, cycles): ";
      EXPECT_EQ(StatCount(run.err, phases, "(n="), opens) << run.err;
      EXPECT_GT(StatCount(run.err, phases, "bindless resolve "), 0) << run.err;
      EXPECT_GE(StatCount(run.err, "NativeBindless: batches=", "batches="), opens) << run.err;
      // The first draw of texture B offered to a run of texture A resolves
      // its own slots in the run's table copy: it goes on with them, or
      // (the copy bound, the slots new to it) the run ends there.
      EXPECT_GT(StatCount(run.err, "NativeBindless: batches=", "joins with other images=") +
                    StatCount(run.err, "NativeBindless: batches=", " failed="),
                0)
          << run.err;
      const long long generic = StatCount(run.err, phases, "BindResources ");
      if (std::string(row.name) == "1") {
        EXPECT_GT(openers, 0) << run.err;
        EXPECT_EQ(verified, 0) << run.err;
        EXPECT_GT(StatCount(run.err, "NativeColour: opens=", "joins="), 0) << run.err;
        EXPECT_GT(StatCount(run.err, "NativeDirect: candidates=", "(DrawTail "), 0) << run.err;
      } else {
        EXPECT_EQ(openers, 0) << run.err;
        EXPECT_GT(verified, 0) << run.err;
        // No opener went direct: each took the ordinary binding.
        EXPECT_GT(generic, 0) << run.err;
        const size_t at = run.err.find(phases);
        ASSERT_NE(at, std::string::npos) << run.err;
        const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
        EXPECT_NE(line.find("BindResources " + std::to_string(generic) +
                            " (n=" + std::to_string(opens) + ")"),
                  std::string::npos)
            << line;
      }
    }
  }
}

// Legacy colour runs through the real runner: with the pass opening after
// each indexed draw (ORVANE_NATIVE_PASS=2) and colour variants on, a
// textured draw opens a run without a variant that keeps its image list;
// the next draw of the same images is probed as a member, drawn the
// ordinary way and verified against the probe, images included. Every
// verified draw is alike, the pixels are the default route's and the
// validation layer with synchronization validation is silent.
TEST(GnmGuest, LegacyColourRunsVerifyTheirDrawsImagesIncluded) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> legacy = {
      "ORVANE_CP_SPLIT=1",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=2",   "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1",
      "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_COLOUR_WAIT=1"};
  std::string checksum;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "legacy colour runs" : "default route");
    const auto run = RunTexturedCase(
        "t13-textured-joins", "ok 6 frames of textured runs with members",
        "textured joins checksum: ", on ? legacy : std::vector<std::string>{}, checksum);
    if (on) {
      const long long verified = StatCount(run.err, "NativePass: opens=", "verify_draws=");
      EXPECT_GT(verified, 0) << run.err;
      EXPECT_EQ(StatCount(run.err, "NativePass: opens=", "verify_mismatch="), 0) << run.err;
      // Every verified draw was in a colour run, and none joined.
      EXPECT_EQ(StatCount(run.err, "NativeColour: opens=", "verify="), verified) << run.err;
      EXPECT_EQ(StatCount(run.err, "NativePass: opens=", "joins="), 0) << run.err;
      EXPECT_NE(run.err.find("NativePass verify: first probed draw of a legacy run alike"),
                std::string::npos)
          << run.err;
    }
  }
}

// The colour-run switches the tests below start from: colour variants
// built before their draws, the texture bind memo on.
const std::vector<std::string> kColourRuns = {
    "ORVANE_CP_SPLIT=1",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
    "ORVANE_NATIVE_PASS=1",   "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_COLOUR=1",
    "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_COLOUR_WAIT=1"};

// A row of the colour-run tests: its switches beside kColourRuns (none:
// the default route).
struct ColourRow {
  const char *name;
  std::vector<std::string> extra;
};

// The switches of a colour row: kColourRuns and its own (none for the
// default route).
std::vector<std::string> ColourEnv(const ColourRow &row) {
  std::vector<std::string> env;
  if (!row.extra.empty()) {
    env = kColourRuns;
    env.insert(env.end(), row.extra.begin(), row.extra.end());
  }
  return env;
}

// "t41-textured-ring-joins" on a colour row's route (RunTexturedCase).
testing_support::ProcessResult RunColourRow(const ColourRow &row, std::string &checksum) {
  return RunTexturedCase("t41-textured-ring-joins",
                         "ok 6 frames of packed textured strips, each drawn twice",
                         "textured ring joins checksum: ", ColourEnv(row), checksum);
}

// Colour runs on the GPU record rings and in page-table mode, through the
// real runner: "t41-textured-ring-joins" draws textured strips whose vertex
// tables lie in one buffer of the host's cache, each strip twice. With
// native recording's member path in GPU mode 1 the colour runs open in
// ring mode, their members' records the job slot's ring, and the back
// confirms the prepared colour members; in GPU mode 3 the ring members are
// captured and compared. In page-table mode the variant reads its slots
// through the buffer cache's page table and takes its vertex bindings'
// guest addresses from the records (the run block's table gives each
// binding the guest address of its buffer's first byte, so that the
// vertex buffer's offsets follow): with the page-table vertex route
// (ORVANE_A2_PT_VERTEX=2) the vertices themselves are read through the
// page table from those addresses; the direct path of colour runs on the
// small bindless table opens page-table ring runs of its own. Every route
// draws the default route's
// pixels with the validation layer and synchronization validation silent,
// its colour runs opened and joined, none refused at the page-table line,
// no page marked in the fault buffer and no MISMATCH.
TEST(GnmGuest, ColourRingAndPageTableRunsDrawTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<ColourRow> rows = {
      {"default", {}},
      {"ring runs", {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_REC=2"}},
      {"page table", {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1"}},
      {"page table, ring runs",
       {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_REC=2"}},
      {"page table, ring runs compared",
       {"ORVANE_NATIVE_GPU_DIRECT=3", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_REC=2"}},
      {"page table level 2", {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=2"}},
      {"page-table vertex route",
       {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1", "ORVANE_A2_PT_VERTEX=2"}},
      {"page table, ring runs, bindless direct draws",
       {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_REC=2",
        "ORVANE_NATIVE_BINDLESS=1", "ORVANE_NATIVE_DIRECT=1"}},
  };
  std::string checksum;
  for (const ColourRow &row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = RunColourRow(row, checksum);
    if (row.extra.empty()) continue;
    const auto says = [&](const char *text) { return run.err.find(text) != std::string::npos; };
    const std::string name = row.name;
    EXPECT_NE(run.err.find("with a variant 100.0%"), std::string::npos) << run.err;
    EXPECT_GT(StatCount(run.err, "NativeColour: opens=", "opens="), 0) << run.err;
    EXPECT_GT(StatCount(run.err, "NativeColour: opens=", "joins="), 0) << run.err;
    if (name.find("direct") == std::string::npos) {
      EXPECT_EQ(StatCount(run.err, "NativePass: opens=", "open_fail="), 0) << run.err;
    }
    EXPECT_FALSE(says(" 5322=")) << run.err;
    EXPECT_FALSE(says("Accessed non-GPU cached memory")) << run.err;
    if (name.find("page") != std::string::npos) {
      EXPECT_TRUE(says("NativePt: mode ")) << run.err;
      EXPECT_FALSE(says("NativePt: mode 1 (needs")) << run.err;
    }
    if (name == "page table level 2") {
      EXPECT_TRUE(says("NativePt compare: 0 mismatching loads")) << run.err;
    }
    if (name.find("direct") != std::string::npos &&
        (BindlessTablesOn(run.err) || says("NativeBindless: small table"))) {
      // The direct path opens page-table colour runs of its own.
      EXPECT_GT(StatCount(run.err, "NativeDirect: candidates=", "direct openers="), 0) << run.err;
      EXPECT_EQ(StatCount(run.err, "NativeDirect: candidates=", "MISMATCH="), 0) << run.err;
    }
    if (name.find("ring runs") != std::string::npos) {
      // The runs of the strips open on the ring: each takes its prepared
      // colour members from the ring (mode 1) or compares them (mode 3).
      const bool compared = name.find("compared") != std::string::npos;
      EXPECT_TRUE(says(compared ? "NativeGpu: first ring run captured at member "
                                : "NativeGpu: first ring run opened at member "))
          << run.err;
      EXPECT_GT(StatCount(run.err, "NativeGpu ring: ", "batches="), 0) << run.err;
      EXPECT_GT(StatCount(run.err, "NativeGpu ring: ", "members="), 0) << run.err;
      if (compared) {
        EXPECT_TRUE(says("NativeGpu: first ring member compared with the joined draw: alike"))
            << run.err;
      } else {
        EXPECT_GT(StatCount(run.err, "NativeGpu ring: ", "(colour "), 0) << run.err;
        EXPECT_GT(StatCount(run.err, "NativeGpu ring: ", "ring-join ok="), 0) << run.err;
      }
    }
  }
}

// The colour diagnostics' variants through the real runner
// (ORVANE_NATIVE_COLOUR_DIAG): variants that keep attributes fetched
// through the ordinary vertex input (every attribute, 0x100; the 32-bit
// ones, 0x800) and the attribute compare (0x1000), whose vertex stage
// fetches every attribute, pulls it beside and reports each difference
// into the "native_dbg" buffer bound after the vertex buffer. Their runs
// open; a member whose fetched streams are not the opener's would read the
// opener's vertices, so only the repeat of each strip joins (every run
// takes exactly one member), no member is prepared on the ring, and the
// compare finds no difference. With bit 0 every colour join is refused
// (reason 12) and every prepared colour member too (reason 10): each draw
// opens its own run. The pixels are the default route's, the validation
// layer with synchronization validation silent.
TEST(GnmGuest, ColourDiagnosticVariantsDrawTheDefaultRoutesPixels) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<ColourRow> rows = {
      {"default", {}},
      {"compare", {"ORVANE_NATIVE_COLOUR_DIAG=0x1000"}},
      {"compare, page table level 2, ring",
       {"ORVANE_NATIVE_COLOUR_DIAG=0x1000", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=2",
        "ORVANE_NATIVE_REC=2"}},
      {"every attribute fetched", {"ORVANE_NATIVE_COLOUR_DIAG=0x100"}},
      {"32-bit attributes fetched, ring",
       {"ORVANE_NATIVE_COLOUR_DIAG=0x800", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_REC=2"}},
      {"colour joins refused, ring",
       {"ORVANE_NATIVE_COLOUR_DIAG=1", "ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_REC=2"}},
  };
  std::string checksum;
  for (const ColourRow &row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = RunColourRow(row, checksum);
    if (row.extra.empty()) continue;
    const std::string name = row.name;
    const long long opens = StatCount(run.err, "NativeColour: opens=", "opens=");
    EXPECT_GT(opens, 0) << run.err;
    if (name.find("refused") != std::string::npos) {
      EXPECT_EQ(StatCount(run.err, "NativeColour: opens=", "joins="), 0) << run.err;
      EXPECT_GT(StatCount(run.err, "NativePass: opens=", " c12="), 0) << run.err;
      EXPECT_NE(
          run.err.find("NativePrep: first prepared member refused for reason 10; it executes"),
          std::string::npos)
          << run.err;
      continue;
    }
    EXPECT_EQ(StatCount(run.err, "NativeColour: opens=", "joins="), opens) << run.err;
    EXPECT_EQ(StatCount(run.err, "NativePass: opens=", "open_fail="), 0) << run.err;
    EXPECT_EQ(run.err.find("mismatching attribute fetches"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("NativeCompare: first colour run opened with the attribute compare "
                           "bound") != std::string::npos,
              name.find("compare") != std::string::npos)
        << run.err;
    if (name.find("ring") != std::string::npos) {
      EXPECT_EQ(StatCount(run.err, "NativeGpu ring: ", "batches="), 0) << run.err;
    }
  }
}

// The games that hand the GPU hostile draws, and the hostile and odd forms
// of the native-run draws, end as without the switches with colour runs on
// the GPU record rings, in page-table mode (with the ring, and at level 2
// with the page-table vertex route) and on the attribute compare's
// variants: the same end, the same checksums, no MISMATCH reported.
TEST(GnmGuest, HostileGamesEndAlikeWithColourRingPageTableAndDiagnosticRuns) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<ColourRow> rows = {
      {"ring runs", {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_REC=2"}},
      {"page table, ring runs",
       {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_REC=2"}},
      {"page table level 2, vertex route",
       {"ORVANE_NATIVE_GPU_DIRECT=1", "ORVANE_NATIVE_PT=2", "ORVANE_A2_PT_VERTEX=2"}},
      {"compare, page table, ring runs compared",
       {"ORVANE_NATIVE_COLOUR_DIAG=0x1000", "ORVANE_NATIVE_GPU_DIRECT=3", "ORVANE_NATIVE_PT=1",
        "ORVANE_NATIVE_REC=2"}},
  };
  for (const char *guest_case : {"native-run-hostile", "native-run-odd"}) {
    SCOPED_TRACE(guest_case);
    std::vector<std::string> checksums;
    RunEightQuads(guest_case, {}, true, checksums);
    for (const ColourRow &row : rows) {
      SCOPED_TRACE(row.name);
      std::vector<std::string> env = ColourEnv(row);
      env.push_back("TOVI_GPU_LOG=info");
      const auto run = RunEightQuads(guest_case, env, true, checksums);
      EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.out << run.err;
      EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
    }
    for (size_t i = 1; i < checksums.size(); ++i) {
      EXPECT_EQ(checksums[0], checksums[i]) << rows[i - 1].name;
    }
  }
  for (const ColourRow &row : rows) {
    const std::vector<std::string> env = ColourEnv(row);
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "hostile-addresses" && name != "draw-at-buffer-end" && name != "indirect-draws" &&
          name != "textures-hostile" && name != "refusals") {
        continue;
      }
      SCOPED_TRACE(name + " " + row.name);
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_FALSE(ReportsMismatch(err)) << err;
    }
  }
}

// Legacy runs through the real runner (ORVANE_NATIVE_PASS=2 on the split
// channel): each indexed draw opens a run without a variant after it was
// drawn, the next draw's join probes it as a member and the draw is drawn
// the ordinary way and verified against the probe. The eight quads, their
// hostile form and their rewritten form leave the default route's pixels
// with the validation layer silent, probed draws are verified alike and
// none is reported as a mismatch. The games that hand the GPU hostile
// draws end as without the switch.
TEST(GnmGuest, LegacyRunsVerifyTheirDrawsAndLeaveThePixelsAsWithout) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::vector<std::string> legacy = {
      "ORVANE_CP_SPLIT=1",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=2", "ORVANE_VIEWPORT_MEMO=1",         "TOVI_GPU_LOG=info"};
  for (const char *guest_case : {"native-run", "native-run-hostile", "native-run-rewrite"}) {
    SCOPED_TRACE(guest_case);
    std::vector<std::string> checksums;
    RunEightQuads(guest_case, {}, true, checksums);
    const auto run = RunEightQuads(guest_case, legacy, true, checksums);
    ASSERT_EQ(checksums.size(), 2u);
    EXPECT_EQ(checksums[0], checksums[1]);
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.out << run.err;
    EXPECT_EQ(run.err.find("NativeJoin: first member joined"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("NativePass verify: first probed draw of a legacy run alike"),
              std::string::npos)
        << run.err;
  }
  for (const HostileCase &c : HostileCases()) {
    const std::string name = c.name;
    if (name != "hostile-addresses" && name != "draw-at-buffer-end" && name != "indirect-draws" &&
        name != "textures-hostile" && name != "refusals") {
      continue;
    }
    const std::string err = ExpectHostileEnd(c, legacy);
    EXPECT_FALSE(ReportsMismatch(err)) << err;
  }
}

// The games that hand the GPU hostile draws end the same way with the
// direct path of colour runs on, in both its modes, and in mode 1 with
// colour variants on the bindless tables built before their draws (the
// texture bind memo on), so that textured draws are direct candidates.
TEST(GnmGuest, HostileGamesEndAlikeWithNativeDirectDraws) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  for (const char *mode : {"1", "2", "1 bindless"}) {
    std::vector<std::string> env = {
        "ORVANE_CP_SPLIT=1",          "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
        "ORVANE_NATIVE_PASS=1",       "ORVANE_VIEWPORT_MEMO=1",
        "ORVANE_NATIVE_COLOUR=1",     "ORVANE_NATIVE_REC=2",
        "ORVANE_NATIVE_GPU_DIRECT=1", std::string("ORVANE_NATIVE_DIRECT=") + mode[0]};
    if (std::string(mode) == "1 bindless") {
      env.insert(env.end(), {"ORVANE_NATIVE_BINDLESS=1", "ORVANE_TEX_BIND_MEMO=1",
                             "ORVANE_NATIVE_COLOUR_WAIT=1"});
    }
    for (const HostileCase &c : HostileCases()) {
      const std::string name = c.name;
      if (name != "hostile-addresses" && name != "draw-at-buffer-end" && name != "indirect-draws" &&
          name != "textures-hostile" && name != "refusals") {
        continue;
      }
      SCOPED_TRACE(name + " mode " + mode);
      const std::string err = ExpectHostileEnd(c, env);
      EXPECT_FALSE(ReportsMismatch(err)) << err;
    }
  }
}

// The GPU-direct runs of eight quads (and their hostile form) draw the
// default route's pixels with every diagnostic switch on, the native join
// census counting the joins.
TEST(GnmGuest, NativeRunsDrawTheSamePixelsWithEveryDiagnosticOn) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  std::vector<std::string> diagnosed = {"ORVANE_CP_SPLIT=1", "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
                                        "ORVANE_ASYNC_RECORDING=1", "ORVANE_NATIVE_PASS=1",
                                        "ORVANE_VIEWPORT_MEMO=1"};
  diagnosed.insert(diagnosed.end(), kEveryDiagnostic.begin(), kEveryDiagnostic.end());
  for (const char *guest_case : {"native-run", "native-run-hostile"}) {
    SCOPED_TRACE(guest_case);
    std::vector<std::string> checksums;
    for (const std::vector<std::string> &route : {std::vector<std::string>{}, diagnosed}) {
      const auto run = RunEightQuads(guest_case, route, false, checksums);
      EXPECT_EQ(run.err.find("NativeJoin: first member joined") != std::string::npos,
                !route.empty())
          << run.err;
      for (const char *text : {"MISMATCH", "ImageDump: wrote",
                               "ReadBindMemo verify:", "ReadSyncFast verify: clean answer"}) {
        EXPECT_EQ((run.out + run.err).find(text), std::string::npos) << text << run.err;
      }
    }
    ASSERT_EQ(checksums.size(), 2u);
    EXPECT_EQ(checksums[0], checksums[1]);
  }
}

namespace {

// The arguments of a run on a user folder of its own, made afresh: what a
// refused call's pipeline cache stores never reaches another run.
std::vector<std::string> FreshUserFolder() {
  const std::string user = testing_support::ScratchPath("refusal_user");
  std::filesystem::remove_all(user);
  return {"--user", user};
}

}  // namespace

// User data naming a V# table in unmapped memory: with both switches on the
// game's thread kills the draw's record (its marker still written) and
// never reads the table; with or without them the draw is refused where the
// GPU library's fetch reads the V# (an Error line, counted in the runtime
// report), and the rest of the frame and the next frame draw.
TEST(GnmGuest, NativeRecordsOfUnmappedVertexSharpsAreRefusedAsWithout) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  struct Row {
    std::vector<std::string> env;
    const char *records;
  };
  const Row rows[] = {
      {{}, "native records: 0x0000000000000000\n"},
      {{"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1"},
       "native records: 0x0000000000000001\n"},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.records);
    row.env.insert(row.env.end(), {"TOVI_READBACK_LINEAR=1", "TOVI_READBACKS=2"});
    const auto run =
        RunGuest("gnm_readback", "native-vsharps", FreshUserFolder(), TOVI_DEMO_APP0, row.env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(row.records), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("cannot be read; the draw is skipped (refusal #1)"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("GPU: refused guest values: draws skipped=1, dispatches skipped=0"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err.find("STOP: "), std::string::npos) << run.err;
  }
}

namespace {

// A game value the hardware goes on past, which stopped the process
// before: the guest's refusal case, the text of its Error line and the
// calls the runtime report counts. "refused-tsharps" is not refused (its
// descriptors read as zeros and its texels as 0, as the hardware's reads of
// unmapped memory), the frames go on alike.
struct RefusalCase {
  const char *name;
  const char *error;  // in the Error line ("" for none)
  uint64_t draws, dispatches, queue_maps;
  const char *stage;  // the refused program's stage ("" for none): translated once
};

const RefusalCase kRefusalCases[] = {
    {"native-vsharps", "V# word 3 at 0x", 1, 0, 0, ""},
    {"refused-tsharps", "", 0, 0, 0, ""},
    {"refused-opcode", "Shader translation has failed; the draw is skipped", 3, 0, 0, "fs"},
    {"refused-structure", "S_SETPC_B64 without a resolvable offset", 3, 0, 0, "fs"},
    {"refused-encoding", "illegal encoding: 0xd4000000; the draw is skipped", 3, 0, 0, "fs"},
    {"refused-tess-param", "Tessellation primitive 3; the draw is skipped", 1, 0, 0, ""},
    {"refused-dispatch", "Shader translation has failed; the dispatch is skipped", 0, 3, 0, "cs"},
    {"refused-queues", "all 56 compute queues are mapped; refused with 0x80d17001", 0, 0, 1, ""},
};

// Runs one refusal case on `route`; checks how it ended and returns its
// target checksum.
std::string ExpectRefusalEnd(const RefusalCase &c, const std::vector<std::string> &route) {
  std::vector<std::string> env = route;
  env.insert(env.end(), {"TOVI_READBACK_LINEAR=1", "TOVI_READBACKS=2", "TOVI_GPU_LOG=info"});
  const auto run = RunGuest("gnm_readback", c.name, FreshUserFolder(), TOVI_DEMO_APP0, env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("STOP: "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Host fault"), std::string::npos) << run.err;
  for (const char *line :
       {"ok both halves around the refused calls, the frame's label written\n",
        "ok the next frame draws both halves\n", "failures: 0x0000000000000000\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  const std::string report = "GPU: refused guest values: draws skipped=" + std::to_string(c.draws) +
                             ", dispatches skipped=" + std::to_string(c.dispatches) +
                             ", compute queue maps refused=" + std::to_string(c.queue_maps) +
                             ", precompiled programs skipped=0, variants not built=0\n";
  EXPECT_NE(run.out.find(report), std::string::npos) << report << run.out;
  if (c.error[0] != '\0') {
    const size_t at = run.err.find(c.error);
    EXPECT_NE(at, std::string::npos) << c.error << run.err;
    EXPECT_NE(run.err.rfind("<Error>", at), std::string::npos);
  } else {
    EXPECT_EQ(run.err.find("(refusal #"), std::string::npos) << run.err;
  }
  if (c.stage[0] != '\0') {
    // The refused program is translated once; its later calls are refused
    // from the memo.
    const std::string named = std::string{": "} + c.stage + " shader 0x";
    const size_t at = run.err.find(named);
    EXPECT_NE(at, std::string::npos) << run.err;
    const size_t begin = at == std::string::npos ? 0 : at + 2;
    const std::string program = run.err.substr(begin, run.err.find(':', begin) - begin);
    size_t compiles = 0;
    for (size_t found = run.err.find("Compiling " + program + " "); found != std::string::npos;
         found = run.err.find("Compiling " + program + " ", found + 1)) {
      ++compiles;
    }
    EXPECT_EQ(compiles, 1u) << program << run.err;
  }
  const size_t sum = run.out.find("target checksum: ");
  return sum == std::string::npos ? "" : run.out.substr(sum, run.out.find('\n', sum) - sum);
}

}  // namespace

// Game values that stopped the process with status 23 (user data naming a
// V# table in unmapped memory, programs with an instruction the recompiler
// has no translation for, a jump to a computed address or an illegal
// encoding, a dispatch of such a program, a garbage VGT_TF_PARAM, a 57th
// compute queue) skip their one call with an Error line and a count in the
// runtime report; the frame ends with its label, the next frame draws.
TEST(GnmGuest, RefusedGuestValuesSkipTheOneCallAndTheFramesGoOn) {
  std::string why;
  if (!gnm_guest_test::CanRun(why)) GTEST_SKIP() << why;
  for (const RefusalCase &c : kRefusalCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(ExpectRefusalEnd(c, {}), "");
  }
}

// The same cases end alike on the split routes (ORVANE_CP_SPLIT 1 and 2),
// the lean two-level pre-parser (which drops the draw of an unreadable V#
// table on its worker) and the GPU-direct routes (native recording with the
// GPU-direct completion, alone and on the split channel): the same counts
// and Error lines, and the default route's pixels.
TEST(GnmGuest, RefusedGuestValuesEndAlikeOnEveryRoute) {
  std::string why;
  if (!gnm_guest_test::CanRun(why)) GTEST_SKIP() << why;
  const std::vector<std::vector<std::string>> routes = {
      {"ORVANE_CP_SPLIT=1"},
      {"ORVANE_CP_SPLIT=2"},
      {"ORVANE_CP_SPLIT=2", "ORVANE_LEAN_PARSE=2"},
      {"ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1"},
      {"ORVANE_CP_SPLIT=1", "ORVANE_NATIVE_REC=1", "ORVANE_NATIVE_GPU_DIRECT=1"},
  };
  for (const RefusalCase &c : kRefusalCases) {
    SCOPED_TRACE(c.name);
    const std::string pixels = ExpectRefusalEnd(c, {});
    for (const std::vector<std::string> &route : routes) {
      std::string named;
      for (const std::string &entry : route) named += entry + " ";
      SCOPED_TRACE(named);
      // The lean workers drop the draw of an unreadable V# table before the
      // back meets it: nothing is refused there.
      const bool lean_drop = std::string{c.name} == "native-vsharps" && route.size() == 2 &&
                             route[1] == "ORVANE_LEAN_PARSE=2";
      if (lean_drop) {
        std::vector<std::string> env = route;
        env.insert(env.end(), {"TOVI_READBACK_LINEAR=1", "TOVI_READBACKS=2"});
        const auto run = RunGuest("gnm_readback", c.name, FreshUserFolder(), TOVI_DEMO_APP0, env);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(pixels), std::string::npos) << run.out;
        continue;
      }
      EXPECT_EQ(ExpectRefusalEnd(c, route), pixels);
    }
  }
}

// The GPU-direct path's statistics block through the real runner: the
// eight-quads runs with the native switches on end with the block written
// at Info by NativeLog, every line in its place in the block's order (the
// lines that are always written, and those whose switches the row turns
// on), and the pixels of the default route.
TEST(GnmGuest, NativeStatisticsBlockPrintsItsLinesInOrder) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  // The block's lines by name, in the order written.
  const std::vector<std::string> &order = testing_support::NativeStatsOrder();
  const std::vector<std::string> native = {
      "ORVANE_CP_SPLIT=1",    "ORVANE_CP_SPLIT_FRONT_DERIVE=1", "ORVANE_ASYNC_RECORDING=1",
      "ORVANE_NATIVE_PASS=1", "ORVANE_VIEWPORT_MEMO=1",         "ORVANE_NATIVE_TIMING=1",
      "TOVI_GPU_LOG=info"};
  struct Row {
    const char *name;
    std::vector<std::string> env;
    std::vector<std::string> lines;  // besides those always written
  };
  const std::vector<std::string> always = {"NativePass",     "NativeSegCont",
                                           "NativeSegDyn",   "NativeSegCensus",
                                           "NativeWhyOther", "NativeColour claims (cumulative)"};
  const std::vector<Row> rows = {
      {"t7 prepared members",
       {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_PREP=1"},
       {"NativePrep", "NativeRecTiming", "NativeTiming"}},
      {"t7 recorded run, GPU verify, colour",
       {"ORVANE_NATIVE_REC=2", "ORVANE_NATIVE_REC_RUN=1", "ORVANE_NATIVE_GPU_DIRECT=2",
        "ORVANE_NATIVE_COLOUR=1"},
       {"NativeRun", "NativeGpu verify", "NativeGpu ring", "NativeRecTiming", "NativeColour",
        "NativeTiming"}},
  };
  std::vector<std::string> checksums;
  RunEightQuads("native-run", {}, false, checksums);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = native;
    env.insert(env.end(), row.env.begin(), row.env.end());
    const auto run = RunEightQuads("native-run", env, false, checksums);
    EXPECT_FALSE(ReportsMismatch(run.out + run.err)) << run.err;
    // The names of the block's lines as written, in their order.
    std::vector<std::string> names;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      const std::string tag = " NativeLog: ";
      const size_t at = line.find(tag);
      if (at == std::string::npos || line.find("<Info>") == std::string::npos) continue;
      const std::string text = line.substr(at + tag.size());
      names.push_back(text.substr(0, text.find(':')));
    }
    ASSERT_FALSE(names.empty()) << run.err;
    size_t place = 0;
    for (const std::string &name : names) {
      const auto found = std::find(order.begin() + place, order.end(), name);
      ASSERT_NE(found, order.end()) << name << " out of its place";
      place = static_cast<size_t>(found - order.begin());
    }
    std::vector<std::string> expected = always;
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    for (const std::string &name : expected) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << run.err;
    }
  }
  for (size_t i = 1; i < checksums.size(); ++i) {
    EXPECT_EQ(checksums[0], checksums[i]) << rows[i - 1].name;
  }
}

}  // namespace
}  // namespace gnm_guest_test

namespace gnm_guest_test {
namespace {

// The switches of the lean follow's hostile games: the split route running
// ahead with those the A2 translator's construction checks and the colour
// variants of textured draws, so that the lean workers build stretches.
const std::vector<std::string> &LeanFollowSwitches() {
  static const std::vector<std::string> env = {
      "ORVANE_CP_SPLIT=2",      "ORVANE_CP_SPLIT_FRONT_DERIVE=1",
      "ORVANE_NATIVE_PASS=1",   "ORVANE_NATIVE_GPU_DIRECT=1",
      "ORVANE_NATIVE_PT=1",     "ORVANE_NATIVE_COHERENT=1",
      "ORVANE_NATIVE_REC=2",    "ORVANE_BACK_CLEAN=1",
      "ORVANE_NATIVE_COLOUR=1", "ORVANE_NATIVE_BINDLESS=1",
      "ORVANE_TEX_BIND_MEMO=1", "ORVANE_NATIVE_COLOUR_WAIT=1",
      "TOVI_READBACK_LINEAR=1", "TOVI_GPU_LOG=info"};
  return env;
}

// The split route alone, then the lean two-level mode with A2 1 and 2.
struct LeanFollowRoute {
  const char *name;
  const char *a2;  // ORVANE_A2 with ORVANE_LEAN_PARSE=2, or null
};
constexpr std::array<LeanFollowRoute, 3> kLeanFollowRoutes = {
    {{"split alone", nullptr}, {"lean A2=1", "1"}, {"lean A2=2", "2"}}};

testing_support::ProcessResult RunLeanFollowCase(const char *guest_case,
                                                 const LeanFollowRoute &route,
                                                 std::vector<std::string> extra = {}) {
  std::vector<std::string> env = LeanFollowSwitches();
  if (route.a2 != nullptr) {
    env.push_back("ORVANE_LEAN_PARSE=2");
    env.push_back(std::string("ORVANE_A2=") + route.a2);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  const auto run = RunGuest("gnm_readback", guest_case, {}, TOVI_DEMO_APP0, env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out << run.err;
  for (const char *text : {"Host fault", "STOP:", "Assertion Failed", "Unreachable code"}) {
    EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
  }
  if (route.a2 != nullptr) {
    EXPECT_NE(run.err.find("Lean L2: on (128 job channels of 1 MB)"), std::string::npos) << run.err;
  }
  return run;
}

// The line of `out` that begins with `label` (empty when none does).
std::string PrintedLine(const std::string &out, const std::string &label) {
  const size_t at = out.find(label);
  return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

// Hostile command buffers that the lean workers parse and the back follows
// ("t53-lean-follow-hostile"): 300 draws that each stand in a stretch of
// their own (more stretches than a job holds), EVENT_WRITEs at odd places
// (the first packet, inside a draw's register run, ZPASS_DONE into memory
// and into none, one cut short by the buffer's end), register runs across
// 0xA38F and 0xA3FF and runs the parsers drop, calls of a nested and of a
// self-calling buffer among the draws, buffers of no size, too large,
// unmapped and running off their mapping, and vertex data unmapped before
// and while submissions run. Through the two-level mode with A2 1 (the back
// replays the workers' stretches) and 2 (it checks them: no register check
// finds a difference) the run ends as the split route alone ends it: the
// same refusals and pixels, no host fault or stop, the validation layer
// silent; the jobs of 256 one-draw stretches meet the stretch cap.
TEST(GnmGuest, HostileCommandBuffersEndAlikeThroughTheLeanFollow) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  std::string checksum, refused;
  for (const LeanFollowRoute &route : kLeanFollowRoutes) {
    SCOPED_TRACE(route.name);
    const auto run = RunLeanFollowCase("t53-lean-follow-hostile", route, {"TOVI_VK_VALIDATION=1"});
    EXPECT_NE(run.out.find(
                  "ok hostile command buffers through the lean follow: texture A left, B right\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    const std::string sum = PrintedLine(run.out, "t53 checksum: ");
    const std::string bad = PrintedLine(run.out, "t53 bad buffers refused: ");
    EXPECT_NE(sum, "") << run.out;
    EXPECT_NE(bad, "") << run.out;
    if (route.a2 == nullptr) {
      checksum = sum;
      refused = bad;
      continue;
    }
    EXPECT_EQ(sum, checksum) << "the pixels differ from the split route's";
    EXPECT_EQ(bad, refused);
    // The workers took chunks, and a job of 256 one-draw stretches met the
    // cap of 128 (the draws past it stay for the back); in mode 1 the back
    // replayed stretches.
    EXPECT_GT(testing_support::LeanChunksTaken(run.err), 0u) << run.err;
    std::printf("%s: %s\n", route.name, PrintedLine(run.err, "LeanLog: Lean L3: ").c_str());
    EXPECT_GT(A2WindowSum(run.err, "cap hits ", "", "LeanLog: Lean L3: "), 0) << run.err;
    if (std::string(route.a2) == "1") {
      EXPECT_GT(testing_support::LeanReplayedDrawRate(run.err), 0.0) << run.err;
    }
    if (std::string(route.a2) == "2") {
      // The register state the workers predicted is the back's; the slot
      // checks depend on when the racing unmap lands.
      for (const testing_support::LeanCheck &check : testing_support::LeanChecks(run.err)) {
        const std::string label = check.label;
        if (label == "inherited-slot words " || label == "formatted + fallback table bases ") {
          continue;
        }
        EXPECT_EQ(check.bad, 0u) << check.label << "\n" << run.err;
      }
    }
  }
}

// A game that submits three command buffers of 450 draws and exits at once,
// while the back still follows the workers' jobs ("t54-lean-exit-in-follow"):
// on both A2 modes it ends with its own status, no host fault, stop or hang.
// `runs` times per route (the slow test's split route alone too).
void ExitDuringALeanFollow(int runs, bool split_alone) {
  for (const LeanFollowRoute &route : kLeanFollowRoutes) {
    if (route.a2 == nullptr && !split_alone) continue;
    for (int i = 0; i < runs; i++) {
      SCOPED_TRACE(std::string(route.name) + " run " + std::to_string(i));
      const auto run = RunLeanFollowCase("t54-lean-exit-in-follow", route);
      EXPECT_NE(run.out.find("ok submitted, exiting while the back follows\n"), std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("failures: 0x0000000000000000\n"), std::string::npos) << run.out;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(GnmGuest, AnExitDuringALeanFollowEndsCleanly) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  ExitDuringALeanFollow(1, false);
}

// The same, 10 runs per route (slow).
TEST(GnmGuest, HostileGamesEndAlikeWhenTheyExitDuringALeanFollow) {
  std::string why;
  if (!CanRun(why)) GTEST_SKIP() << why;
  ExitDuringALeanFollow(10, true);
}

// Draws of the same left half between which something else records on the
// command buffer or the draws' inputs change (DMA fills and copies, another
// set's draw, a dispatch, another address, indexed and non-indexed draws,
// other pipelines of the same layout, a moved viewport, a second target),
// then six submissions of them and the left half after submissions without
// draws (command buffers begun anew): with the draws' bound state kept (the
// default) and with it re-recorded each draw (ORVANE_KEEP_BOUND=0), every
// step shows its pixels, the dispatch writes its words and the checksums
// are equal, with the validation layer and synchronization validation
// silent; the default run kept state it would have recorded again. The
// same with prepared programs on (ORVANE_PREPARED_PROGRAMS=1), whose stage
// lookups are answered by the answers their register files kept.
TEST(GnmGuest, KeptBoundStateLeavesThePixelsOfRecordingItEachDraw) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  std::string checksum;
  const struct {
    const char *keep;
    bool prepared;
  } routes[] = {{"0", false}, {"1", false}, {"1", true}};
  for (const auto &route : routes) {
    const std::string keep = route.keep;
    SCOPED_TRACE("ORVANE_KEEP_BOUND=" + keep +
                 (route.prepared ? " ORVANE_PREPARED_PROGRAMS=1" : ""));
    const auto run =
        RunGuest("gnm_readback", "t55-kept-binds", {}, TOVI_DEMO_APP0,
                 {"ORVANE_KEEP_BOUND=" + keep,
                  std::string("ORVANE_PREPARED_PROGRAMS=") + (route.prepared ? "1" : "0"),
                  "TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info",
                  "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    for (const char *line : {"ok t53 six submissions of the same draws\n",
                             "ok t53 the same draw after submissions without draws\n"}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
    const std::string sum = ChecksumAfter(run.out, "kept binds checksum: ");
    ASSERT_NE(sum, "") << run.out;
    if (checksum.empty()) checksum = sum;
    EXPECT_EQ(sum, checksum);
    // The default run kept bound state of its repeated draws (how much, per
    // slot, the draw probe counts).
    const bool kept = run.err.find("KeptBinds: first emission kept") != std::string::npos;
    EXPECT_EQ(kept, keep == "1") << run.err;
    const bool answered =
        run.err.find("PreparedPrograms: first answer kept by its register file") !=
        std::string::npos;
    EXPECT_EQ(answered, route.prepared) << run.err;
  }
}

// A draw whose vertex data span 600 MiB, more than the upload ring takes:
// uploaded in 256 MiB pieces (ORVANE_UPLOAD_PIECES_TEST=1), each finishing
// the command buffer in the middle of the draw's binding, or through one
// temporary buffer, with the kept bound state on or off. Either way the
// draw and the one after it show their halves, with the validation layer
// silent and no draw skipped. The run's checksum.
std::string PiecesRun(const char *pieces, const char *keep = "1") {
  SCOPED_TRACE(std::string("ORVANE_UPLOAD_PIECES_TEST=") + pieces + " ORVANE_KEEP_BOUND=" + keep);
  const auto run = RunGuest(
      "gnm_readback", "t56-pieces", {}, TOVI_DEMO_APP0,
      {std::string("ORVANE_UPLOAD_PIECES_TEST=") + pieces, std::string("ORVANE_KEEP_BOUND=") + keep,
       "TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok t56 both halves show\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Large upload of 600 MB in 3 pieces of up to 256 MB "
                         "(ORVANE_UPLOAD_PIECES_TEST)") != std::string::npos,
            std::string(pieces) == "1")
      << run.err;
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  EXPECT_NE(run.out.find("Runtime: GPU draws skipped, input in pieces on every binding pass=0\n"),
            std::string::npos)
      << run.out;
  const std::string sum = ChecksumAfter(run.out, "pieces checksum: ");
  EXPECT_NE(sum, "") << run.out;
  return sum;
}

// The draw in pieces against the same draw from one upload, with the kept
// bound state on and off: the same pixels.
TEST(GnmGuest, ADrawWhoseVerticesGoInPiecesKeepsItsVertexInput) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  for (const char *keep : {"1", "0"}) {
    const std::string pieces = PiecesRun("1", keep);
    EXPECT_FALSE(pieces.empty());
    EXPECT_EQ(PiecesRun("0", keep), pieces);
  }
}

// Slow: the same on both routes, with equal checksums.
TEST(GnmGuest, ADrawWhoseVerticesGoInPiecesDrawsWhatTheOtherRouteDraws) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const std::string pieces = PiecesRun("1");
  EXPECT_FALSE(pieces.empty());
  EXPECT_EQ(PiecesRun("0"), pieces);
}

// The same draw, its registers written again with the same words, in one
// submission after another while the game changes what it draws in place:
// it writes its vertex records with the same and with other bytes, or
// unmaps their region and maps it again (other bytes, the same bytes,
// zeros) ("t60-rewrites"); it replaces its pixel program and its fetch
// subroutine at the same addresses ("t61-programs-replaced"); it rewrites
// its V#s in place ("t62-descriptors-rewritten"); it replaces a dispatch's
// compute program at the same address ("t63-program-replaced"); and in one
// command buffer whose second draw waits until the CPU has made such a
// change after the first: each picture (or dispatch's words) is the one the new bytes give,
// with the validation layer and synchronization validation silent.
TEST(GnmGuest, TheSameDrawOverBytesChangedInPlaceDrawsTheNewBytes) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const struct {
    const char *guest_case, *last;
  } cases[] = {
      {"t60-rewrites", "ok t60 the draw after the CPU wrote its records while the buffer waited\n"},
      {"t61-programs-replaced",
       "ok t61 the draw after the CPU replaced its pixel program while the buffer waited\n"},
      {"t62-descriptors-rewritten", "ok t62 after both were put back over green records\n"},
      {"t63-program-replaced",
       "ok t63 the dispatch after the CPU replaced its program while the buffer waited\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.guest_case);
    const auto run =
        RunGuest("gnm_readback", c.guest_case, {}, TOVI_DEMO_APP0,
                 {"TOVI_READBACKS=2", "TOVI_VK_VALIDATION=1",
                  "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.last), std::string::npos) << run.out;
    EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
  }
}

// The save-data dialog's list with names a hostile game may give (invalid
// UTF-8, 64 KiB without an end, a count of 2^31 - 1 over a short table, a
// count of 0, no table) reaches the library's choice list and is drawn
// while the guest flips, with the validation layer on; a text dialog with a
// buffer of 0 characters is refused. No host fault.
TEST(GnmSaveList, HostileNamesReachTheMenuWithoutAFault) {
  if (std::string(TOVI_XVFB_RUN).empty()) GTEST_SKIP() << "xvfb-run is not installed";
  std::string why;
  if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  const auto run = RunGuest("gnm_save_list", "", {}, TOVI_DEMO_APP0,
                            {"TOVI_VK_VALIDATION=1", "TOVI_GPU_LOG=info"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  for (const char *line : {"Overlay: menu ready (Insert or R3+L2)\n", "list open\n",
                           "ok list still running\n", "done\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err;
  }
  // The names without an end: as many entries as the runner's list holds;
  // the table of three: three (the one of 0xff bytes too).
  EXPECT_NE(run.out.find("list (Delete save): 32 entries shown\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("list (Delete save): 3 entries shown\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("STOP:"), std::string::npos) << run.out;
  EXPECT_EQ(vk_probe::MessengerLines(run.err, run.out), "");
}

}  // namespace
}  // namespace gnm_guest_test
