// Boots a graphics guest of tests/guest through the real runner with the
// graphics side under Xvfb (the display test programs of this folder).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace gnm_guest_test {

// The async-compute lane (asynchronous recording and submission, the lane
// recorder, behind the one-queue submission seam) with its write-after-read
// waits, probe stamps, write census and LaneWho notes switched on.
inline const std::vector<std::string> kAscLaneWar = {
    "ORVANE_ASYNC_RECORDING=1",  "ORVANE_ASYNC_SUBMIT=1",     "ORVANE_ASC_SEAM=1",
    "ORVANE_ASC_LANE=1",         "ORVANE_LANE_RECORDER=1",    "ORVANE_LANE_WIN=1",
    "ORVANE_LANE_WIN_EXTENT=1",  "ORVANE_LANE_WHO=1",         "ORVANE_LANE_CENSUS=1",
    "ORVANE_LANE_WAIT_CENSUS=1", "ORVANE_LANE_FRAME_SCOPE=1", "ORVANE_LANE_REPEAT_EXACT=1",
    "ORVANE_LANE_PROBE_MERGE=1", "ORVANE_LANE_SEG_CENSUS=1",  "ORVANE_LANE_WAR=1"};

// Boots a guest image of this folder with the graphics side under Xvfb.
// Extra runner arguments follow the image's.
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
                                      "30"};
  command.insert(command.end(), extra.begin(), extra.end());
  std::vector<std::string> environment = {"TOVI_CONFIG=" + config, "SDL_VIDEO_DRIVER=x11",
                                          "TOVI_GUEST_CASE=" + guest_case};
  environment.insert(environment.end(), env.begin(), env.end());
  auto run = testing_support::RunProgram(command, environment);
  std::filesystem::remove(config);
  return run;
}

}  // namespace gnm_guest_test
