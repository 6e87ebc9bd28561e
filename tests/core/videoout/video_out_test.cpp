// The video-out library: its error codes, the registration and group rules,
// flips paced by vblanks against a recording presenter (vblanks driven by
// the test), labels, events, the end-of-pipe flip, the flip-stall report
// under a fake clock, and the present thread itself.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform.h"
#include "recording_presenter.h"

namespace {

namespace VideoOut = Libraries::VideoOut;
namespace Kernel = Libraries::Kernel;
using namespace std::chrono_literals;
using VideoOut::BufferAttribute;
using VideoOut::PixelFormat;

constexpr s32 E(u32 code) { return static_cast<s32>(code); }

BufferAttribute Attribute(u32 width = 64, u32 height = 32, u32 pitch = 64) {
  BufferAttribute attribute{};
  VideoOut::sceVideoOutSetBufferAttribute(&attribute, PixelFormat::A8R8G8B8Srgb, 1, 0, width,
                                          height, pitch);
  return attribute;
}

void *Address(u64 n) { return reinterpret_cast<void *>(0x10000000ull + n * 0x100000); }

class VideoOutTest : public testing::Test {
 protected:
  void SetUp() override {
    VideoOut::SetDriver(std::make_unique<VideoOut::VideoOutDriver>(1280, 720, presenter, false));
    ASSERT_EQ(VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
  }
  void TearDown() override { VideoOut::SetDriver(nullptr); }

  VideoOut::VideoOutDriver &Driver() { return *VideoOut::Driver(); }
  VideoOut::VideoOutPort &Port() { return *Driver().GetPort(1); }
  void Vblanks(int n) {
    for (int i = 0; i < n; ++i) Driver().Vblank(false);
  }
  // Registers `count` buffers from slot `start` as one group.
  s32 Register(s32 start, s32 count, BufferAttribute attribute = Attribute()) {
    // Never a null array, even for no buffers.
    std::vector<void *> addresses(static_cast<size_t>(std::max(count, 1)), nullptr);
    for (s32 i = 0; i < count; ++i) addresses[i] = Address(start + i);
    return VideoOut::sceVideoOutRegisterBuffers(1, start, addresses.data(), count, &attribute);
  }
  u64 Label(int index) { return __atomic_load_n(&Port().buffer_labels[index], __ATOMIC_ACQUIRE); }
  VideoOut::FlipStatus Status() {
    VideoOut::FlipStatus status{};
    EXPECT_EQ(VideoOut::sceVideoOutGetFlipStatus(1, &status), 0);
    return status;
  }

  test::RecordingPresenter presenter;
};

// Every refusal of the entry points, in the order their checks run.
TEST_F(VideoOutTest, ErrorCodes) {
  BufferAttribute attribute = Attribute();
  void *addresses[] = {Address(0)};
  u64 label = 0;
  VideoOut::FlipStatus flip{};
  VideoOut::SceVideoOutVblankStatus vblank{};
  VideoOut::SceVideoOutColorSettings color{};
  VideoOut::Mode mode{};
  Kernel::OrbisKernelEvent timer{};
  timer.filter = Kernel::OrbisKernelEvent::Filter::Timer;
  Kernel::OrbisKernelEvent odd{};
  odd.filter = Kernel::OrbisKernelEvent::Filter::VideoOut;
  odd.ident = 5;
  s64 data = 0;
  struct Case {
    const char *what;
    std::function<s32()> call;
    s32 expected;
  } cases[] = {
      {"second open", [] { return VideoOut::sceVideoOutOpen(255, 0, 0, nullptr); }, E(0x80290009)},
      {"open index 1", [] { return VideoOut::sceVideoOutOpen(255, 0, 1, nullptr); }, E(0x80290001)},
      {"register null addresses",
       [&] { return VideoOut::sceVideoOutRegisterBuffers(2, 0, nullptr, 1, &attribute); },
       E(0x80290002)},
      {"register null attribute",
       [&] { return VideoOut::sceVideoOutRegisterBuffers(1, 0, addresses, 1, nullptr); },
       E(0x80290002)},
      {"register handle 2",
       [&] { return VideoOut::sceVideoOutRegisterBuffers(2, 0, addresses, 1, &attribute); },
       E(0x8029000B)},
      {"unregister handle 0", [] { return VideoOut::sceVideoOutUnregisterBuffers(0, 0); },
       E(0x8029000B)},
      {"unregister free group", [] { return VideoOut::sceVideoOutUnregisterBuffers(1, 0); },
       E(0x80290001)},
      {"unregister group 4", [] { return VideoOut::sceVideoOutUnregisterBuffers(1, 4); },
       E(0x80290001)},
      {"change free group",
       [&] { return VideoOut::sceVideoOutSubmitChangeBufferAttribute(1, 0, &attribute); },
       E(0x80290001)},
      {"flip handle 2", [] { return VideoOut::sceVideoOutSubmitFlip(2, 0, 1, 0); }, E(0x8029000B)},
      {"flip index 16", [] { return VideoOut::sceVideoOutSubmitFlip(1, 16, 1, 0); }, E(0x8029000A)},
      {"flip index -2", [] { return VideoOut::sceVideoOutSubmitFlip(1, -2, 1, 0); }, E(0x8029000A)},
      {"flip unregistered slot", [] { return VideoOut::sceVideoOutSubmitFlip(1, 3, 1, 0); },
       E(0x8029000A)},
      {"eop flip handle 0", [] { return VideoOut::sceVideoOutSubmitEopFlip(0, 0, 1, 0, nullptr); },
       E(0x8029000B)},
      {"eop flip index 16", [] { return VideoOut::sceVideoOutSubmitEopFlip(1, 16, 1, 0, nullptr); },
       E(0x8029000A)},
      {"eop flip unregistered slot",
       [] { return VideoOut::sceVideoOutSubmitEopFlip(1, 3, 1, 0, nullptr); }, E(0x8029000A)},
      {"flip rate -1", [] { return VideoOut::sceVideoOutSetFlipRate(1, -1); }, E(0x80290001)},
      {"flip rate handle 2", [] { return VideoOut::sceVideoOutSetFlipRate(2, 0); }, E(0x8029000B)},
      {"flip status null", [] { return VideoOut::sceVideoOutGetFlipStatus(2, nullptr); },
       E(0x80290002)},
      {"flip status handle 2", [&] { return VideoOut::sceVideoOutGetFlipStatus(2, &flip); },
       E(0x8029000B)},
      {"vblank status null", [] { return VideoOut::sceVideoOutGetVblankStatus(2, nullptr); },
       E(0x80290002)},
      {"vblank status handle 2", [&] { return VideoOut::sceVideoOutGetVblankStatus(2, &vblank); },
       E(0x8029000B)},
      {"label address null", [] { return VideoOut::sceVideoOutGetBufferLabelAddress(2, nullptr); },
       E(0x80290002)},
      {"label address handle 2",
       [&] { return VideoOut::sceVideoOutGetBufferLabelAddress(2, &label); }, E(0x8029000B)},
      {"label address", [&] { return VideoOut::sceVideoOutGetBufferLabelAddress(1, &label); }, 16},
      {"wait vblank handle 2", [] { return VideoOut::sceVideoOutWaitVblank(2); }, E(0x8029000B)},
      {"add flip event handle 2",
       [] { return VideoOut::sceVideoOutAddFlipEvent(0x40000, 2, nullptr); }, E(0x8029000B)},
      {"add flip event no queue",
       [] { return VideoOut::sceVideoOutAddFlipEvent(0x7FFFFFFF, 1, nullptr); }, E(0x8029000C)},
      {"add vblank event no queue",
       [] { return VideoOut::sceVideoOutAddVblankEvent(0x7FFFFFFF, 1, nullptr); }, E(0x8029000C)},
      {"delete flip event handle 2",
       [] { return VideoOut::sceVideoOutDeleteFlipEvent(0x40000, 2); }, E(0x8029000B)},
      {"delete vblank event no queue",
       [] { return VideoOut::sceVideoOutDeleteVblankEvent(0x7FFFFFFF, 1); }, E(0x8029000C)},
      {"event id null", [] { return VideoOut::sceVideoOutGetEventId(nullptr); }, E(0x80290002)},
      {"event id of a timer", [&] { return VideoOut::sceVideoOutGetEventId(&timer); },
       E(0x8029000D)},
      {"event id 5", [&] { return VideoOut::sceVideoOutGetEventId(&odd); }, E(0x8029000D)},
      {"event data null data", [&] { return VideoOut::sceVideoOutGetEventData(&odd, nullptr); },
       E(0x80290002)},
      {"event data of a timer", [&] { return VideoOut::sceVideoOutGetEventData(&timer, &data); },
       E(0x8029000D)},
      {"event count null", [] { return VideoOut::sceVideoOutGetEventCount(nullptr); },
       E(0x80290002)},
      {"event count of a timer", [&] { return VideoOut::sceVideoOutGetEventCount(&timer); },
       E(0x8029000D)},
      {"gamma 2.01", [&] { return VideoOut::sceVideoOutColorSettingsSetGamma(&color, 2.01f); },
       E(0x80290001)},
      {"gamma 0.09", [&] { return VideoOut::sceVideoOutColorSettingsSetGamma(&color, 0.09f); },
       E(0x80290001)},
      {"gamma NaN", [&] { return VideoOut::sceVideoOutColorSettingsSetGamma(&color, NAN); },
       E(0x80290001)},
      {"gamma 2.0", [&] { return VideoOut::sceVideoOutColorSettingsSetGamma(&color, 2.0f); }, 0},
      {"gamma 0.1", [&] { return VideoOut::sceVideoOutColorSettingsSetGamma(&color, 0.1f); }, 0},
      {"adjust color null", [] { return VideoOut::sceVideoOutAdjustColor(2, nullptr); },
       E(0x80290002)},
      {"adjust color handle 2", [&] { return VideoOut::sceVideoOutAdjustColor(2, &color); },
       E(0x8029000B)},
      {"output mode handle 2",
       [&] { return VideoOut::sceVideoOutConfigureOutputMode_(2, 0, &mode, nullptr, 0, 0); },
       E(0x8029000B)},
      {"output mode reserved",
       [&] { return VideoOut::sceVideoOutConfigureOutputMode_(1, 1, &mode, nullptr, 0, 0); },
       E(0x80290001)},
      {"output mode null",
       [&] { return VideoOut::sceVideoOutConfigureOutputMode_(1, 0, nullptr, nullptr, 0, 0); },
       E(0x80290002)},
      {"output mode colour 3",
       [&] {
         mode.colorimetry = 3;
         return VideoOut::sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0);
       },
       E(0x80290001)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
  EXPECT_EQ(label, reinterpret_cast<u64>(Port().buffer_labels.data()));
  EXPECT_FLOAT_EQ(color.gamma[0], 0.1f);
}

TEST_F(VideoOutTest, EventIdsAndData) {
  const std::pair<u64, s32> ids[] = {{6, 0},   {7, 1},  {89, 2},      {81, 8},
                                     {88, 12}, {99, 1}, {0x10006, 0}, {8, E(0x8029000D)}};
  for (const auto &[ident, id] : ids) {
    Kernel::OrbisKernelEvent event{};
    event.filter = Kernel::OrbisKernelEvent::Filter::VideoOut;
    event.ident = ident;
    EXPECT_EQ(VideoOut::sceVideoOutGetEventId(&event), id) << ident;
  }
  Kernel::OrbisKernelEvent event{};
  event.filter = Kernel::OrbisKernelEvent::Filter::VideoOut;
  event.data = (0xFFFFFFFFFFFFull << 16) | 0x2006;
  s64 data = 0;
  EXPECT_EQ(VideoOut::sceVideoOutGetEventData(&event, &data), 0);
  EXPECT_EQ(data, 0xFFFFFFFFFFFFll);  // a logical shift
  EXPECT_EQ(VideoOut::sceVideoOutGetEventCount(&event), 0);
}

TEST_F(VideoOutTest, OpenCloseAndResolution) {
  VideoOut::SceVideoOutResolutionStatus resolution{};
  EXPECT_EQ(VideoOut::sceVideoOutGetResolutionStatus(1, &resolution), 0);
  EXPECT_EQ(resolution.full_width, 1280);
  EXPECT_EQ(resolution.pane_height, 720);
  EXPECT_EQ(resolution.refresh_rate, 3u);
  EXPECT_FLOAT_EQ(resolution.screen_size_in_inch, 50.0f);
  EXPECT_EQ(VideoOut::sceVideoOutClose(1), 0);
  EXPECT_EQ(VideoOut::sceVideoOutGetResolutionStatus(1, &resolution), E(0x8029000B));
  EXPECT_EQ(Register(0, 1), E(0x8029000B));  // closed port
  EXPECT_EQ(VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
}

// The registration checks in their order: group, count, slot, then the
// attribute's fields; a refusal changes nothing.
TEST_F(VideoOutTest, RegistrationRules) {
  auto with = [](std::function<void(BufferAttribute &)> edit) {
    BufferAttribute attribute = Attribute();
    edit(attribute);
    return attribute;
  };
  struct Case {
    const char *what;
    s32 start, count;
    BufferAttribute attribute;
    s32 expected;
    const char *message;
  } cases[] = {
      {"14 + 3 buffers", 14, 3, Attribute(), E(0x80290001),
       "Attempted to register too many buffers startIndex = 14, bufferNum = 3"},
      {"17 buffers", 0, 17, Attribute(), E(0x80290001), "Attempted to register too many"},
      {"start 17", 17, 0, Attribute(), E(0x80290001), "Attempted to register too many"},
      {"negative start", -1, 1, Attribute(), E(0x80290001), "Attempted to register too many"},
      {"reserved0", 0, 1, with([](auto &a) { a.reserved0 = 1; }), E(0x80290001),
       "Invalid reserved members"},
      {"reserved1", 0, 1, with([](auto &a) { a.reserved1 = 1; }), E(0x80290001),
       "Invalid reserved members"},
      {"aspect ratio", 0, 1, with([](auto &a) { a.aspect_ratio = 1; }), E(0x80290008),
       "Invalid aspect ratio = 1"},
      {"pitch", 0, 1, with([](auto &a) { a.pitch_in_pixel = 63; }), E(0x80290004),
       "Buffer width 64 is larger than pitch 63"},
      {"tiling", 0, 1, with([](auto &a) { a.tiling_mode = 2; }), E(0x80290007),
       "Invalid tilingMode = 2"},
      {"unknown pixel format", 0, 1,
       with([](auto &a) { a.pixel_format = static_cast<PixelFormat>(0x12345678); }), E(0x80290003),
       "Invalid pixelFormat = 0x12345678"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Register(c.start, c.count, c.attribute), c.expected) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
  }
  // Nothing was taken: four groups still fit, and a fifth is refused before
  // its own arguments are looked at.
  for (s32 group = 0; group < 4; ++group) {
    EXPECT_EQ(Register(group * 2, 2), group);
  }
  EXPECT_EQ(Register(14, 3, with([](auto &a) { a.tiling_mode = 9; })), E(0x8029000F));
  EXPECT_EQ(Register(1, 1), E(0x8029000F));
  EXPECT_EQ(VideoOut::sceVideoOutUnregisterBuffers(1, 1), 0);
  EXPECT_EQ(Register(1, 2), E(0x80290010));  // slot 1 still belongs to group 0
  EXPECT_EQ(Register(2, 2), 1);
  // A group with no buffers is a group all the same.
  EXPECT_EQ(VideoOut::sceVideoOutUnregisterBuffers(1, 3), 0);
  EXPECT_EQ(Register(10, 0), 3);
}

// Sizes no device can hold as an image (a side of 0 or above 16384) are
// refused with the invalid-value code at registration and at an attribute
// change, with a line naming the size; nothing changes, and the largest
// side is taken. Flips of the buffers then go on.
TEST_F(VideoOutTest, SizesNoDeviceHoldsAreRefused) {
  constexpr u32 kMax = 0xFFFFFFFFu;
  const struct {
    u32 width, height, pitch;
    const char *message;
  } cases[] = {
      {kMax, kMax, kMax,
       "Invalid buffer size 4294967295x4294967295 (pitch 4294967295): sides "
       "run from 1 to 16384"},
      {16385, 32, 16385, "Invalid buffer size 16385x32 (pitch 16385)"},
      {64, 16385, 64, "Invalid buffer size 64x16385 (pitch 64)"},
      {64, 32, 16385, "Invalid buffer size 64x32 (pitch 16385)"},
      {64, kMax, 64, "Invalid buffer size 64x4294967295 (pitch 64)"},
      {64, 32, kMax, "Invalid buffer size 64x32 (pitch 4294967295)"},
      {0, 32, 64, "Invalid buffer size 0x32 (pitch 64)"},
      {64, 0, 64, "Invalid buffer size 64x0 (pitch 64)"},
      {0, 0, 0, "Invalid buffer size 0x0 (pitch 0)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Register(0, 2, Attribute(c.width, c.height, c.pitch)), E(0x80290001));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  ASSERT_EQ(Register(0, 2), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const BufferAttribute attribute = Attribute(c.width, c.height, c.pitch);
    testing::internal::CaptureStderr();
    EXPECT_EQ(VideoOut::sceVideoOutSubmitChangeBufferAttribute(1, 0, &attribute), E(0x80290001));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(Port().groups[0].attrib.width, 64u);
    EXPECT_EQ(Port().groups[0].attrib.height, 32u);
  }
  presenter.Take();
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 1, 1, 0), 0);
  const BufferAttribute largest = Attribute(16384, 16384, 16384);
  EXPECT_EQ(VideoOut::sceVideoOutSubmitChangeBufferAttribute(1, 0, &largest), 0);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 0, 1, 0), 0);
  EXPECT_EQ(presenter.Take(), (std::vector<std::string>{"prepare 0x10100000 64x32 -> 1",
                                                        "prepare 0x10000000 16384x16384 -> 2"}));
  EXPECT_EQ(Register(4, 1, largest), 1);
}

TEST_F(VideoOutTest, UnknownFormatNamesAndAttributeChanges) {
  EXPECT_EQ(VideoOut::GetPixelFormatString(PixelFormat::A16R16G16B16Float), "A16R16G16B16Float");
  EXPECT_EQ(VideoOut::GetPixelFormatString(static_cast<PixelFormat>(7)), "Unknown");
  BufferAttribute attribute{};
  // Naming an unknown format in a log line is no stop either.
  VideoOut::sceVideoOutSetBufferAttribute(&attribute, static_cast<PixelFormat>(7), 1, 0, 8, 8, 8);
  EXPECT_EQ(static_cast<u32>(attribute.pixel_format), 7u);
  ASSERT_EQ(Register(0, 1), 0);
  BufferAttribute bigger = Attribute(128, 64, 128);
  EXPECT_EQ(VideoOut::sceVideoOutSubmitChangeBufferAttribute(1, 0, &bigger), 0);
  EXPECT_EQ(VideoOut::sceVideoOutSubmitChangeBufferAttribute(1, 0, &attribute), E(0x80290003));
  bigger.tiling_mode = 5;
  EXPECT_EQ(VideoOut::sceVideoOutSubmitChangeBufferAttribute(1, 0, &bigger), E(0x80290007));
  presenter.Take();
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 0, 1, 0), 0);
  EXPECT_EQ(presenter.Take(), (std::vector<std::string>{"prepare 0x10000000 128x64 -> 1"}));
}

TEST_F(VideoOutTest, UnregisterKeepsLabelsAndAddresses) {
  ASSERT_EQ(Register(4, 2), 0);
  Port().buffer_labels[4] = 1;
  EXPECT_EQ(VideoOut::sceVideoOutUnregisterBuffers(1, 0), 0);
  EXPECT_EQ(Label(4), 1u);
  EXPECT_EQ(Port().slots[4].address, reinterpret_cast<u64>(Address(4)));
  EXPECT_EQ(Port().slots[4].group_index, -1);
  EXPECT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 4, 1, 0), E(0x8029000A));
  // Registration itself clears the labels and names the buffers.
  presenter.Take();
  ASSERT_EQ(Register(4, 1), 0);
  EXPECT_EQ(Label(4), 0u);
  EXPECT_EQ(presenter.Take(), (std::vector<std::string>{"display buffer 0x10400000 64x32"}));
}

// Flip rate 1: a request is taken on every second vblank only.
TEST_F(VideoOutTest, FlipRateSpacesFlipsByVblanks) {
  ASSERT_EQ(Register(0, 2), 0);
  ASSERT_EQ(VideoOut::sceVideoOutSetFlipRate(1, 1), 0);
  Vblanks(1);  // vblank 0 passes with nothing queued
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 0, 1, 10), 0);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 1, 2, 11), 0);  // flip mode 2 still flips
  EXPECT_EQ(VideoOut::sceVideoOutIsFlipPending(1), 2);
  std::vector<u64> shown_at;
  u64 seen = 0;
  for (u64 vblank = 1; vblank < 8; ++vblank) {
    Vblanks(1);
    if (Status().count != seen) {
      seen = Status().count;
      shown_at.push_back(vblank);
    }
  }
  EXPECT_EQ(shown_at, (std::vector<u64>{2, 4}));
  const VideoOut::FlipStatus status = Status();
  EXPECT_EQ(status.flip_arg, 11);
  EXPECT_EQ(status.current_buffer, 1);
  EXPECT_EQ(status.flip_pending_num, 0);
  VideoOut::SceVideoOutVblankStatus vblank{};
  ASSERT_EQ(VideoOut::sceVideoOutGetVblankStatus(1, &vblank), 0);
  EXPECT_EQ(vblank.count, 8u);
}

// A negative rate is refused and a huge one cannot overflow: vblanks go on.
TEST_F(VideoOutTest, FlipRateNeverDividesByZero) {
  ASSERT_EQ(Register(0, 1), 0);
  EXPECT_EQ(VideoOut::sceVideoOutSetFlipRate(1, -1), E(0x80290001));
  EXPECT_EQ(Port().flip_rate.load(), 0);
  EXPECT_EQ(VideoOut::sceVideoOutSetFlipRate(1, INT_MAX), 0);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 0, 1, 0), 0);
  Vblanks(3);  // vblank 0 is a multiple of every rate
  EXPECT_EQ(Status().count, 1u);
  Port().flip_rate = -1;  // even set behind the entry point's back
  Vblanks(3);
  VideoOut::SceVideoOutVblankStatus vblank{};
  ASSERT_EQ(VideoOut::sceVideoOutGetVblankStatus(1, &vblank), 0);
  EXPECT_EQ(vblank.count, 6u);
}

// With the vsync divider at 2 each flip is presented twice (the second time
// as the last frame) and its event is triggered once.
TEST_F(VideoOutTest, VsyncDividerPresentsEachFlipTwice) {
  auto queue = Kernel::CreateEqueue("flips");
  ASSERT_EQ(VideoOut::sceVideoOutAddFlipEvent(queue->Handle(), 1, nullptr), 0);
  presenter.divider = 2;
  ASSERT_EQ(Register(0, 1), 0);
  presenter.Take();
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 0, 1, 5), 0);
  Vblanks(1);
  EXPECT_EQ(presenter.Take(),
            (std::vector<std::string>{"prepare 0x10000000 64x32 -> 1", "present 1 keep", "last",
                                      "present 1 reuse", "release 1"}));
  Kernel::OrbisKernelEvent events[4]{};
  ASSERT_EQ(queue->WaitForEvents(events, 4, 0), 1);
  EXPECT_EQ((events[0].data >> 12) & 0xF, 1u);
  s64 data = 0;
  EXPECT_EQ(VideoOut::sceVideoOutGetEventData(&events[0], &data), 0);
  EXPECT_EQ(data, 5);
  Kernel::DeleteEqueue(queue->Handle());
}

// A queue whose flip event was added twice is listed twice: each flip
// counts twice in its event; deleting it once takes one listing away.
TEST_F(VideoOutTest, FlipEventAddedTwiceCountsTwice) {
  auto queue = Kernel::CreateEqueue("flips");
  ASSERT_EQ(VideoOut::sceVideoOutAddFlipEvent(queue->Handle(), 1, nullptr), 0);
  ASSERT_EQ(VideoOut::sceVideoOutAddFlipEvent(queue->Handle(), 1, nullptr), 0);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, -1, 1, 7), 0);  // blank, nothing registered
  Vblanks(1);
  Kernel::OrbisKernelEvent events[4]{};
  ASSERT_EQ(queue->WaitForEvents(events, 4, 0), 1);
  EXPECT_EQ((events[0].data >> 12) & 0xF, 2u);
  EXPECT_EQ(Status().current_buffer, -1);
  Kernel::DeleteEqueue(queue->Handle());
}

TEST_F(VideoOutTest, VblankEventsCarryTheCountBeforeTheVblank) {
  auto queue = Kernel::CreateEqueue("vblanks");
  ASSERT_EQ(VideoOut::sceVideoOutAddVblankEvent(queue->Handle(), 1, nullptr), 0);
  Vblanks(3);
  Kernel::OrbisKernelEvent events[4]{};
  ASSERT_EQ(queue->WaitForEvents(events, 4, 0), 1);
  s64 data = 0;
  EXPECT_EQ(VideoOut::sceVideoOutGetEventId(&events[0]), 1);
  EXPECT_EQ(VideoOut::sceVideoOutGetEventData(&events[0], &data), 0);
  EXPECT_EQ(data, 2);
  ASSERT_EQ(VideoOut::sceVideoOutDeleteVblankEvent(queue->Handle(), 1), 0);
  Vblanks(1);
  EXPECT_EQ(queue->WaitForEvents(events, 4, 0), 0);
  Kernel::DeleteEqueue(queue->Handle());
}

// Buffer 2 is released once the flip after it is on screen; buffer 3,
// shown now, keeps what the GPU wrote.
TEST_F(VideoOutTest, LabelOfThePreviousBufferIsReleased) {
  ASSERT_EQ(Register(2, 2), 0);
  Port().buffer_labels[2] = 1;
  Port().buffer_labels[3] = 1;
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 2, 1, 0), 0);
  Vblanks(1);
  EXPECT_EQ(Label(2), 1u);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 3, 1, 0), 0);
  Vblanks(1);
  EXPECT_EQ(Label(2), 0u);
  EXPECT_EQ(Label(3), 1u);
}

// 17 pending flips fill the queue: the 18th is refused, a blank flip is
// not; an end-of-pipe flip is refused when it is submitted, not when its
// interrupt comes.
TEST_F(VideoOutTest, SeventeenPendingFlipsFillTheQueue) {
  ASSERT_EQ(Register(0, 1), 0);
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 0, 1, i), 0) << i;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 0, 1, 17), E(0x80290012));
  EXPECT_EQ(VideoOut::sceVideoOutSubmitEopFlip(1, 0, 1, 17, nullptr), E(0x80290012));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Flip queue is full"), std::string::npos);
  EXPECT_EQ(VideoOut::sceVideoOutSubmitFlip(1, -1, 1, 18), 0);
  EXPECT_EQ(VideoOut::sceVideoOutIsFlipPending(1), 18);
  EXPECT_EQ(Driver().QueuedRequests(), 18u);
  Vblanks(18);
  EXPECT_EQ(VideoOut::sceVideoOutIsFlipPending(1), 0);
  EXPECT_EQ(Status().count, 18u);
}

TEST_F(VideoOutTest, EndOfPipeFlipRunsAtTheFlipInterrupt) {
  ASSERT_EQ(Register(0, 2), 0);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 1, 1, i), 0);
  // One place is left: the first end-of-pipe flip takes it while it waits
  // for its interrupt, the second finds the queue full.
  ASSERT_EQ(VideoOut::sceVideoOutSubmitEopFlip(1, 0, 1, 99, nullptr), 0);
  EXPECT_EQ(VideoOut::sceVideoOutSubmitEopFlip(1, 0, 1, 100, nullptr), E(0x80290012));
  Port().buffer_labels[0] = 1;  // what the GPU writes before the interrupt
  Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip);
  VideoOut::FlipStatus status = Status();
  EXPECT_EQ(status.flip_pending_num, 17);
  EXPECT_EQ(status.gc_queue_num, 1);
  Vblanks(17);
  status = Status();
  EXPECT_EQ(status.gc_queue_num, 0);
  EXPECT_EQ(status.flip_arg, 99);
  EXPECT_EQ(status.current_buffer, 0);
}

// Three frames ahead over two buffers: the GPU writes the label of buffer
// 0's second flip before the flip of buffer 1 is shown and releases buffer
// 0's first flip. That release must not clear the label the waiting flip
// wrote (its interrupt would find 0); the label is released once a later
// flip shows.
TEST_F(VideoOutTest, ReleaseWaitsForTheInterruptOfTheBuffersNextFlip) {
  ASSERT_EQ(Register(0, 2), 0);
  const auto flip = [&](u32 index, s64 arg) {
    ASSERT_EQ(VideoOut::sceVideoOutSubmitEopFlip(1, index, 1, arg, nullptr), 0);
    __atomic_store_n(&Port().buffer_labels[index], 1, __ATOMIC_RELEASE);
  };
  flip(0, 1);
  Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip);
  Vblanks(1);
  flip(1, 2);
  Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip);
  flip(0, 3);  // written, its interrupt not yet raised
  Vblanks(1);  // buffer 1 shows; buffer 0's first flip is done
  EXPECT_EQ(Status().current_buffer, 1);
  EXPECT_EQ(Label(0), 1u);
  Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip);
  Vblanks(1);
  EXPECT_EQ(Status().flip_arg, 3);
  EXPECT_EQ(Label(1), 0u);
  EXPECT_EQ(Label(0), 1u);
  // With no flip of buffer 0 waiting, the next shown flip releases it.
  flip(1, 4);
  Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip);
  Vblanks(1);
  EXPECT_EQ(Label(0), 0u);
}

// An interrupt whose buffer's label was never written is a flip out of
// order: the process stops.
TEST_F(VideoOutTest, FlipInterruptBeforeItsLabelStops) {
  ASSERT_EQ(Register(0, 2), 0);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitEopFlip(1, 0, 1, 1, nullptr), 0);
  EXPECT_DEATH(Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip),
               "Out of order flip IRQ");
  Port().buffer_labels[0] = 1;
  Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip);
}

// Ten end-of-pipe flips wait for their interrupts: they hold ten of the 17
// places, so only seven plain flips fit, and every interrupt then finds its
// place (none is refused and lost).
TEST_F(VideoOutTest, FlipLimitCountsWaitingEndOfPipeFlips) {
  ASSERT_EQ(Register(0, 2), 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(VideoOut::sceVideoOutSubmitEopFlip(1, 0, 1, 200 + i, nullptr), 0) << i;
  }
  int accepted = 0;
  for (int i = 0; i < 10; ++i) {
    accepted += VideoOut::sceVideoOutSubmitFlip(1, 1, 1, i) == 0;
  }
  EXPECT_EQ(accepted, 7);
  Port().buffer_labels[0] = 1;
  for (int i = 0; i < 10; ++i) Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip);
  VideoOut::FlipStatus status = Status();
  EXPECT_EQ(status.gc_queue_num, 10);
  EXPECT_EQ(status.flip_pending_num, 17);
  EXPECT_EQ(Port().eop_flips_waiting.load(), 0);
  Vblanks(17);
  status = Status();
  EXPECT_EQ(status.count, 17u);
  EXPECT_EQ(status.flip_pending_num, 0);
  EXPECT_EQ(status.gc_queue_num, 0);
  EXPECT_EQ(status.flip_arg, 209);
}

// A flip whose buffers lost their group before it was prepared (unregistered,
// or the port closed, while it was posted or waited for its interrupt) shows
// black and completes: its event comes and the counts drain.
TEST_F(VideoOutTest, FlipOfABufferThatLostItsGroupShowsBlack) {
  auto queue = Kernel::CreateEqueue("flips");
  ASSERT_EQ(VideoOut::sceVideoOutAddFlipEvent(queue->Handle(), 1, nullptr), 0);
  ASSERT_EQ(Register(0, 1), 0);
  // Posted to the command processor, which runs it after the unregistering.
  Port().flip_status.flip_pending_num = 1;
  ASSERT_EQ(VideoOut::sceVideoOutUnregisterBuffers(1, 0), 0);
  presenter.Take();
  testing::internal::CaptureStderr();
  Driver().SubmitFlipInternal(&Port(), 0, 41, false);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Trying to flip an unregistered buffer 0"),
            std::string::npos);
  Vblanks(1);
  EXPECT_EQ(presenter.Take(), (std::vector<std::string>{"blank -> 1", "present 1"}));
  EXPECT_EQ(Status().flip_pending_num, 0);
  EXPECT_EQ(Status().flip_arg, 41);
  Kernel::OrbisKernelEvent events[4]{};
  EXPECT_EQ(queue->WaitForEvents(events, 4, 0), 1);

  // An end-of-pipe flip still waiting for its interrupt when the port closes.
  ASSERT_EQ(Register(0, 1), 0);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitEopFlip(1, 0, 1, 42, nullptr), 0);
  presenter.Take();
  VideoOut::sceVideoOutClose(1);
  ASSERT_EQ(VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
  Port().buffer_labels[0] = 1;
  Platform::IrqC::Instance()->Signal(Platform::InterruptId::GfxFlip);
  EXPECT_EQ(Status().gc_queue_num, 1);
  Vblanks(1);
  EXPECT_EQ(presenter.Take(), (std::vector<std::string>{"blank -> 2", "present 2"}));
  VideoOut::FlipStatus status = Status();
  EXPECT_EQ(status.flip_pending_num, 0);
  EXPECT_EQ(status.gc_queue_num, 0);
  EXPECT_EQ(status.flip_arg, 42);

  // A flip queued when the port closes: Close clears the counts, the flip
  // still drains, and the counts stay at 0.
  ASSERT_EQ(Register(0, 1), 0);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, 0, 1, 43), 0);
  VideoOut::sceVideoOutClose(1);
  Vblanks(1);
  // A closed port answers no status: the port's own record is read.
  {
    std::scoped_lock lock{Port().port_mutex};
    status = Port().flip_status;
  }
  EXPECT_EQ(status.flip_pending_num, 0);
  EXPECT_EQ(status.gc_queue_num, 0);
  EXPECT_EQ(status.flip_arg, 43);
  Kernel::DeleteEqueue(queue->Handle());
}

// The attribute record and the address array are read once: a guest thread
// writing them while the buffers are named changes nothing registered.
TEST_F(VideoOutTest, RegistrationReadsTheGuestRecordsOnce) {
  BufferAttribute attribute = Attribute();
  void *addresses[] = {Address(0), Address(1)};
  presenter.on_display_buffer = [&] {
    attribute.width = 9999;
    attribute.pitch_in_pixel = 1;
    addresses[1] = Address(7);
  };
  presenter.Take();
  ASSERT_EQ(VideoOut::sceVideoOutRegisterBuffers(1, 0, addresses, 2, &attribute), 0);
  presenter.on_display_buffer = nullptr;
  EXPECT_EQ(presenter.Take(), (std::vector<std::string>{"display buffer 0x10000000 64x32",
                                                        "display buffer 0x10100000 64x32"}));
  EXPECT_EQ(Port().slots[1].address, reinterpret_cast<u64>(Address(1)));
  EXPECT_EQ(Port().groups[0].attrib.width, 64u);
}

TEST_F(VideoOutTest, CallsOnAPortThatIsNotOpenAnswerBadHandle) {
  const auto refused = [](const char *when) {
    SCOPED_TRACE(when);
    VideoOut::FlipStatus status{};
    EXPECT_EQ(VideoOut::sceVideoOutSubmitFlip(1, -1, 1, 0), E(0x8029000B));
    EXPECT_EQ(VideoOut::sceVideoOutGetFlipStatus(1, &status), E(0x8029000B));
    EXPECT_EQ(VideoOut::sceVideoOutWaitVblank(1), E(0x8029000B));
  };
  VideoOut::SetDriver(std::make_unique<VideoOut::VideoOutDriver>(1280, 720, presenter, false));
  refused("before open");
  ASSERT_EQ(VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
  EXPECT_EQ(VideoOut::sceVideoOutSubmitFlip(1, -1, 1, 0), 0);
  VideoOut::sceVideoOutClose(1);
  refused("after close");
}

TEST_F(VideoOutTest, GuestPointersThatCannotBeReadOrWrittenAreBadAddresses) {
  auto *unmapped = reinterpret_cast<void *>(0x10);
  const BufferAttribute attribute = Attribute();
  EXPECT_EQ(VideoOut::sceVideoOutGetFlipStatus(1, static_cast<VideoOut::FlipStatus *>(unmapped)),
            E(0x80290002));
  EXPECT_EQ(VideoOut::sceVideoOutRegisterBuffers(1, 0, static_cast<void *const *>(unmapped), 2,
                                                 &attribute),
            E(0x80290002));
  void *addresses[] = {Address(0)};
  EXPECT_EQ(VideoOut::sceVideoOutRegisterBuffers(1, 0, addresses, 1,
                                                 static_cast<const BufferAttribute *>(unmapped)),
            E(0x80290002));
  EXPECT_EQ(VideoOut::sceVideoOutGetBufferLabelAddress(1, static_cast<u64 *>(unmapped)),
            E(0x80290002));
  // Nothing was registered by the refusals.
  EXPECT_EQ(Register(0, 1), 0);
}

TEST_F(VideoOutTest, ClosedPortShowsBlackWhenLate) {
  VideoOut::sceVideoOutClose(1);
  presenter.Take();
  Driver().Vblank(false);
  EXPECT_TRUE(presenter.Take().empty());
  Driver().Vblank(true);
  EXPECT_EQ(presenter.Take(), (std::vector<std::string>{"blank -> 1", "present 1"}));
}

TEST_F(VideoOutTest, HdrAndGammaReachThePresenter) {
  presenter.hdr_supported = true;
  VideoOut::Mode mode{};
  VideoOut::sceVideoOutModeSetAny_(&mode, sizeof(mode));
  EXPECT_EQ(mode.size, sizeof(mode));
  EXPECT_EQ(mode.colorimetry, 0xFF);
  EXPECT_EQ(VideoOut::sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0), 0);
  presenter.Take();
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, -1, 1, 0), 0);
  Vblanks(1);
  EXPECT_EQ(presenter.Take(), (std::vector<std::string>{"blank -> 1", "hdr false", "present 1"}));
  VideoOut::SceVideoOutColorSettings color{};
  ASSERT_EQ(VideoOut::sceVideoOutColorSettingsSetGamma(&color, 1.5f), 0);
  ASSERT_EQ(VideoOut::sceVideoOutAdjustColor(1, &color), 0);
  // The global presenter is the headless one here; the driver's presenter
  // saw the HDR switch.
  VideoOut::SceVideoOutDeviceCapabilityInfo info{0xFF};
  EXPECT_EQ(VideoOut::sceVideoOutGetDeviceCapabilityInfo(1, &info), 0);
  EXPECT_EQ(info.capability, 0u);
}

TEST(VideoOutStall, ReportedOnceAndClearedUnderAFakeClock) {
  VideoOut::FlipStallWatch watch;
  VideoOut::FlipStatus status{};
  status.count = 4;
  status.flip_pending_num = 1;
  status.gc_queue_num = 1;
  status.current_buffer = 2;
  EXPECT_FALSE(watch.Observe(status, 10'000));  // first sight
  EXPECT_FALSE(watch.Observe(status, 11'000));
  EXPECT_FALSE(watch.Observe(status, 13'000));  // exactly 3000 ms: not yet
  auto line = watch.Observe(status, 13'001);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "FlipStall: 1 flip(s) pending for 3001 ms (flip count 4, gc queue 1, buffer 2; ms "
            "since a live render-size change: 9223372036854775807)");
  EXPECT_FALSE(watch.Observe(status, 14'000));  // once per stall
  status.count = 5;
  line = watch.Observe(status, 15'500);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "FlipStall: cleared after 5500 ms");
  EXPECT_FALSE(watch.Observe(status, 16'000));
  // Nothing pending: never a stall, however long the count stands.
  status.flip_pending_num = 0;
  EXPECT_FALSE(watch.Observe(status, 60'000));
}

TEST(VideoOutVblank, FrequencyRules) {
  struct Case {
    const char *env;
    int fps_limit;
    u32 hz;
  } cases[] = {{nullptr, 0, 240},
               {nullptr, -5, 240},
               {nullptr, 60, 60},
               {nullptr, 20, 30},
               {"20", 60, 30},
               {"144", 60, 144},
               {"0", 120, 120},
               {"x", 0, 240},
               {"-3", 60, 60},
               {"1", 0, 30},
               {"1000", 0, 1000},
               // Past 1000 Hz the period would round to nothing, and 2^32
               // would wrap to 0 in 32 bits.
               {"1001", 0, 1000},
               {"1000000001", 0, 1000},
               {"4294967296", 0, 1000},
               {"99999999999999999999999", 0, 1000},
               {nullptr, 5000, 1000}};
  for (const Case &c : cases) {
    bool clamped = false;
    EXPECT_EQ(VideoOut::VblankFrequencyFrom(c.env, c.fps_limit, &clamped), c.hz)
        << (c.env ? c.env : "unset") << " " << c.fps_limit;
    EXPECT_EQ(clamped, c.hz == 1000 && !(c.env && std::string(c.env) == "1000"))
        << (c.env ? c.env : "unset");
  }
}

// The present thread itself: flips submitted from a game thread reach the
// screen and the flip event; the waits have generous upper limits only.
TEST(VideoOutPresentThread, FlipsReachTheFlipEvent) {
  test::RecordingPresenter presenter;
  VideoOut::SetDriver(std::make_unique<VideoOut::VideoOutDriver>(640, 360, presenter));
  ASSERT_EQ(VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
  auto queue = Kernel::CreateEqueue("flips");
  ASSERT_EQ(VideoOut::sceVideoOutAddFlipEvent(queue->Handle(), 1, nullptr), 0);
  BufferAttribute attribute = Attribute();
  void *addresses[] = {Address(0), Address(1)};
  ASSERT_EQ(VideoOut::sceVideoOutRegisterBuffers(1, 0, addresses, 2, &attribute), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, i % 2, 1, 100 + i), 0);
    Kernel::OrbisKernelEvent event{};
    ASSERT_EQ(queue->WaitForEvents(&event, 1, 10'000'000), 1);
  }
  ASSERT_EQ(VideoOut::sceVideoOutWaitVblank(1), 0);
  VideoOut::SceVideoOutVblankStatus vblank{};
  ASSERT_EQ(VideoOut::sceVideoOutGetVblankStatus(1, &vblank), 0);
  // At most 240 vblanks a second: six flips took at least five periods.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * 4'166'666ns);
  EXPECT_GE(vblank.count, 6u);
  VideoOut::FlipStatus status{};
  ASSERT_EQ(VideoOut::sceVideoOutGetFlipStatus(1, &status), 0);
  EXPECT_EQ(status.count, 6u);
  EXPECT_EQ(status.flip_arg, 105);
  Kernel::DeleteEqueue(queue->Handle());
  VideoOut::SetDriver(nullptr);
}

}  // namespace
