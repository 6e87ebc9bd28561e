// Boots a graphics guest of tests/guest through the real runner with the
// graphics side under Xvfb (the display test programs of this folder).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace gnm_guest_test {

// Whether a guest can run here (xvfb-run and a Vulkan device); `why` says
// why not.
inline bool CanRun(std::string &why) {
  if (std::string(TOVI_XVFB_RUN).empty()) {
    why = "xvfb-run is not installed";
    return false;
  }
  return testing_support::VulkanAvailable(&why);
}

// The async-compute lane (asynchronous recording and submission, the lane
// recorder, behind the one-queue submission seam) with its write-after-read
// waits, probe stamps, write census and LaneWho notes switched on.
inline const std::vector<std::string> kAscLaneWar = {
    "ORVANE_ASYNC_RECORDING=1",  "ORVANE_ASYNC_SUBMIT=1",     "ORVANE_ASC_SEAM=1",
    "ORVANE_ASC_LANE=1",         "ORVANE_LANE_RECORDER=1",    "ORVANE_LANE_WIN=1",
    "ORVANE_LANE_WIN_EXTENT=1",  "ORVANE_LANE_WHO=1",         "ORVANE_LANE_CENSUS=1",
    "ORVANE_LANE_WAIT_CENSUS=1", "ORVANE_LANE_FRAME_SCOPE=1", "ORVANE_LANE_REPEAT_EXACT=1",
    "ORVANE_LANE_PROBE_MERGE=1", "ORVANE_LANE_SEG_CENSUS=1",  "ORVANE_LANE_WAR=1"};

// The same lane recording for real: the command processor split and
// running ahead, whose back's early service runs the compute queues'
// records before the graphics backlog, their dispatches and releases on the
// lane. The lane is recorded inline on the back, or, with `recorder`, by
// the lane recorder thread, which then owns the lane's command buffers.
inline std::vector<std::string> AscLaneEarly(bool recorder = false) {
  std::vector<std::string> env;
  for (const std::string &entry : kAscLaneWar) {
    if (entry != "ORVANE_LANE_RECORDER=1" && entry != "ORVANE_LANE_WAR=1") env.push_back(entry);
  }
  env.insert(env.end(), {"ORVANE_CP_SPLIT=2", "TOVI_GPU_LOG=info", "ORVANE_LANE_WAR=1"});
  if (recorder) env.push_back("ORVANE_LANE_RECORDER=1");
  env.push_back("ORVANE_ASC_EARLY=1");
  return env;
}

// The same lane, inline on the back, with its uploads' CPU side (page
// protections, guest reads into staging memory) on the lane upload thread
// and each segment submitted behind the uploads it reads
// (ORVANE_LANE_DEFER_UPLOAD `mode`: "2", or "3" verifying the pages read).
inline std::vector<std::string> AscLaneUploads(const std::string &mode = "3") {
  std::vector<std::string> env = AscLaneEarly();
  env.insert(env.end() - 1,
             {"ORVANE_DEFERRED_PROTECT=1", std::string("ORVANE_LANE_DEFER_UPLOAD=") + mode});
  return env;
}

// The lane uploads with bind-time uploads too (ORVANE_LANE_BIND_UPLOADS):
// a main-stream read's upload that no main-stream read still needs goes to
// the lane, whose probes count each read in its windows (ORVANE_LANE_WIN=2).
inline std::vector<std::string> AscLaneBindUploads() {
  std::vector<std::string> env = AscLaneUploads();
  std::ranges::replace(env, std::string("ORVANE_LANE_WIN=1"), std::string("ORVANE_LANE_WIN=2"));
  env.insert(env.end() - 1, "ORVANE_LANE_BIND_UPLOADS=1");
  return env;
}

// Every diagnostic switch of the draw and read paths at once: draw sampling,
// draw and dispatch costs, the draw cost census with its key part, the
// native join census, draw-tag statistics, the static-key census, the merge
// probe, the register lines, the fault and read diagnostics (the game-main
// census and the multithreaded-batch census among them), the image churn log and image dumps
// of addresses that hold no image (unmapped, at and above 2^40, the top of
// the address space), the read-memo census over the verifying read-bind
// memo, the buffer samples and traffic, read-sync-fast verifying the
// verifying back-clean tracker, and the lane and early-invalidation census.
inline const std::vector<std::string> kEveryDiagnostic = {
    "ORVANE_DRAW_SAMPLE=1",
    "ORVANE_DRAW_COST=1",
    "ORVANE_PB_CENSUS=3",
    "ORVANE_NATIVE_CENSUS=1",
    "ORVANE_DRAW_TAG=1",
    "ORVANE_NATIVE_TIMING=1",
    "ORVANE_STATIC_KEY_CENSUS=1",
    "ORVANE_MERGE_PROBE=1",
    "ORVANE_NEO_REG_DIAG=1",
    "ORVANE_DUMP_IMAGES=0x7f00000000,0x10000000000,0x10000100000,0xffffffffffffffff",
    "ORVANE_DUMP_IMAGES_AT_S=0",
    "ORVANE_IMAGE_CHURN_LOG=1",
    "ORVANE_READBACK_LATENCY=1",
    "ORVANE_BATCH_MIX_SS=1",
    "ORVANE_GAME_MAIN_CENSUS=1",
    "ORVANE_MTB_CENSUS=1",
    "ORVANE_READ_PRODUCER_STATS=1",
    "ORVANE_READ_FAULT_RIP=1",
    "ORVANE_RMEMO_CENSUS=1",
    "ORVANE_READ_BIND_MEMO=2",
    "ORVANE_BUFFER_SAMPLE=1",
    "ORVANE_BUFFER_TRAFFIC=1",
    "ORVANE_BACK_CLEAN=2",
    "ORVANE_READ_SYNC_FAST=2",
    "ORVANE_LANE_CENSUS=1",
    "ORVANE_ASC_EARLY_INV=1",
    "TOVI_GPU_LOG=info"};

// Whether a verification reported a difference: a "MISMATCH" that is not a
// statistics line's count ("MISMATCH=0").
inline bool ReportsMismatch(const std::string &text) {
  for (size_t at = text.find("MISMATCH"); at != std::string::npos;
       at = text.find("MISMATCH", at + 1)) {
    if (at + 8 >= text.size() || text[at + 8] != '=') return true;
  }
  return false;
}

// Boots a guest image of this folder with the graphics side under Xvfb.
// Extra runner arguments follow the image's. Unless they name a user folder
// ("--user"), the run gets one of its own, made afresh and removed after it:
// what a run's pipeline cache stores never reaches another run, so no test
// depends on the runs before it or beside it.
inline testing_support::ProcessResult RunGuest(const std::string &image,
                                               const std::string &guest_case = "",
                                               const std::vector<std::string> &extra = {},
                                               const std::string &app0 = TOVI_DEMO_APP0,
                                               const std::vector<std::string> &env = {}) {
  const std::string config = testing_support::ScratchPath("gnm_guest.ini");
  std::vector<std::string> command = {TOVI_XVFB_RUN,
                                      "-a",
                                      "-s",
                                      "-screen 0 1280x800x24",
                                      testing_support::BuiltProgram("runner"),
                                      std::string(TOVI_GUEST_DIR) + "/" + image + ".bin",
                                      "--app0",
                                      app0,
                                      "--timeout",
                                      std::to_string(testing_support::kRunnerWatchdogSeconds)};
  const bool named = std::find(extra.begin(), extra.end(), "--user") != extra.end();
  const std::string user = named ? "" : testing_support::ScratchPath("gnm_guest_user");
  if (!named) {
    std::filesystem::remove_all(user);
    command.insert(command.end(), {"--user", user});
  }
  command.insert(command.end(), extra.begin(), extra.end());
  std::vector<std::string> environment = {"TOVI_CONFIG=" + config, "SDL_VIDEO_DRIVER=x11",
                                          "TOVI_GUEST_CASE=" + guest_case};
  environment.insert(environment.end(), env.begin(), env.end());
  auto run = testing_support::RunProgram(command, environment);
  std::filesystem::remove(config);
  if (!named) {
    std::filesystem::remove_all(user);
  }
  return run;
}

}  // namespace gnm_guest_test
