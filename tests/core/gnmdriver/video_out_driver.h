// The video-out driver the graphics driver's flips and label waits go
// through: created once per test program with the headless presenter.
#pragma once

#include <memory>

#include "core/libraries/videoout/video_out.h"

namespace test {

inline Libraries::VideoOut::VideoOutDriver &VideoOut() {
  namespace VideoOut = Libraries::VideoOut;
  if (VideoOut::Driver() == nullptr) {
    VideoOut::SetDriver(
        std::make_unique<VideoOut::VideoOutDriver>(1280, 720, VideoOut::Presenter()));
  }
  return *VideoOut::Driver();
}

}  // namespace test
