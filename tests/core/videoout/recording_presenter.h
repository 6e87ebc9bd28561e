// A presenter that records what the video-out driver asks of it, one line
// per call, and hands out numbered frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/libraries/videoout/driver.h"

namespace test {

// Frames are counter values cast to pointers, so they may be compared and printed but never
// dereferenced. The mutex guards the log, the presents and the frame state; the settings are
// atomic so a test can change them while the driver's thread reads them.
class RecordingPresenter final : public Libraries::VideoOut::PresenterInterface {
 public:
  using Group = Libraries::VideoOut::BufferAttributeGroup;

  Vulkan::Frame *PrepareFrame(const Group &group, uint64_t address) override {
    return Note(
        fmt::format("prepare {:#x} {}x{}", address, group.attrib.width, group.attrib.height));
  }
  Vulkan::Frame *PrepareBlankFrame(bool) override { return Note("blank"); }
  // Takes no new number; null until a frame has been presented without reuse.
  Vulkan::Frame *PrepareLastFrame() override {
    std::scoped_lock lock{mutex};
    log.push_back("last");
    return last;
  }
  void Present(Vulkan::Frame *frame, bool reuse, bool keep) override {
    std::scoped_lock lock{mutex};
    log.push_back(
        fmt::format("present {}{}{}", Id(frame), reuse ? " reuse" : "", keep ? " keep" : ""));
    presents.push_back(Id(frame));
    // A reused frame is a repeat, so only fresh ones become the last frame.
    if (!reuse) last = frame;
  }
  void ReleaseFrame(Vulkan::Frame *frame) override {
    std::scoped_lock lock{mutex};
    log.push_back(fmt::format("release {}", Id(frame)));
  }
  bool HdrSupported() const override { return hdr_supported; }
  void SetHdr(bool enable) override {
    std::scoped_lock lock{mutex};
    log.push_back(fmt::format("hdr {}", enable));
  }
  void SetGamma(float value) override { gamma = value; }
  void RegisterDisplayBuffer(const Group &group, uint64_t address) override {
    {
      std::scoped_lock lock{mutex};
      log.push_back(fmt::format("display buffer {:#x} {}x{}", address, group.attrib.width,
                                group.attrib.height));
    }
    // Called after the lock is released, so the callback may itself call Take; std::mutex cannot
    // be locked twice by one thread.
    if (on_display_buffer) on_display_buffer();
  }
  uint32_t VsyncDivider() const override { return divider; }

  // Empties the log, so the next call returns only later lines. The list behind Presents is kept.
  std::vector<std::string> Take() {
    std::scoped_lock lock{mutex};
    return std::exchange(log, {});
  }
  std::vector<int> Presents() {
    std::scoped_lock lock{mutex};
    return presents;
  }

  std::atomic<uint32_t> divider{1};
  std::atomic<bool> hdr_supported{false};
  std::atomic<float> gamma{1.0f};
  // Run after each display buffer is noted (a guest thread writing meanwhile).
  std::function<void()> on_display_buffer;

 private:
  Vulkan::Frame *Note(std::string line) {
    std::scoped_lock lock{mutex};
    // Counts from 1, which keeps null distinct from every frame handed out.
    const uintptr_t id = ++frames;
    log.push_back(fmt::format("{} -> {}", line, id));
    return reinterpret_cast<Vulkan::Frame *>(id);
  }
  static int Id(Vulkan::Frame *frame) {
    return static_cast<int>(reinterpret_cast<uintptr_t>(frame));
  }

  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<int> presents;
  uintptr_t frames = 0;
  Vulkan::Frame *last = nullptr;
};

}  // namespace test
