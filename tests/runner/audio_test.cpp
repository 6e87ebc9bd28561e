// Audio output ports through the game's imports: the open checks and slot
// ranges, handle checks, volumes, port states, conversions byte for byte in
// the raw dump, and pacing under a fake clock. The program runs twice: with
// the silent sink (TOVI_AUDIO=none) and on SDL's dummy driver, whose stereo
// device makes 8-channel ports downmix and whose queue steers the pacing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "family_call.h"
#include "runner/audio.h"
#include "support/subprocess.h"

namespace {

using init_fn = int32_t();
using open_fn = int32_t(int32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t);
using close_fn = int32_t(int32_t);
using output_fn = int32_t(int32_t, const void *);
using outputs_fn = int32_t(const audio_output_entry *, uint32_t);
using volume_fn = int32_t(int32_t, uint32_t, const int32_t *);
using state_fn = int32_t(int32_t, void *);
using last_time_fn = int32_t(int32_t, uint64_t *);

struct calls {
  init_fn *init = bound<init_fn>("sceAudioOutInit");
  open_fn *open = bound<open_fn>("sceAudioOutOpen");
  close_fn *close = bound<close_fn>("sceAudioOutClose");
  output_fn *output = bound<output_fn>("sceAudioOutOutput");
  outputs_fn *outputs = bound<outputs_fn>("sceAudioOutOutputs");
  volume_fn *volume = bound<volume_fn>("sceAudioOutSetVolume");
  state_fn *state = bound<state_fn>("sceAudioOutGetPortState");
  last_time_fn *last_time = bound<last_time_fn>("sceAudioOutGetLastOutputTime");
};

const calls &Audio() {
  static const calls c;
  return c;
}

bool StereoDevice() { return getenv("TOVI_AUDIO") == nullptr; }

// A clock that stands still except when output sleeps: a sleep moves it to
// the deadline at once and is written down.
std::atomic<uint64_t> fake_now{1000000000000ull};
std::vector<uint64_t> sleeps;
uint64_t FakeNow() { return fake_now.load(); }
void FakeSleep(uint64_t deadline) {
  sleeps.push_back(deadline);
  if (deadline > fake_now.load()) fake_now.store(deadline);
}
constexpr audio_clock FAKE_CLOCK = {FakeNow, FakeSleep};

class AudioOut : public ::testing::Test {
 protected:
  void SetUp() override {
    Audio().init();
    sleeps.clear();
    audio_set_clock(&FAKE_CLOCK);
  }
  void TearDown() override { audio_set_clock(nullptr); }
};

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
std::string Bytes(const std::vector<T> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
}

constexpr int32_t Code(uint32_t c) { return static_cast<int32_t>(c); }

TEST(AudioOutList, ServesItsList) {
  ExpectFamilyServesItsList("audio", runtime_audio_resolve, false);
}

TEST(AudioOutInit, OnceOnly) {
  const calls &a = Audio();
  EXPECT_EQ(a.open(1, 0, 0, 256, 48000, 1), AUDIO_NOT_INITIALIZED);
  EXPECT_EQ(a.init(), 0);
  EXPECT_EQ(a.init(), AUDIO_INITIALIZED);
}

TEST_F(AudioOut, OpenChecksInOrder) {
  struct row {
    int32_t type;
    uint32_t length, frequency, parameter;
    int32_t expected;  // 0: a handle
  };
  const row rows[] = {
      {0, 256, 48000, 1, 0},
      {0, 2048, 48000, 1, 0},
      {0, 0, 48000, 1, AUDIO_BAD_LENGTH},
      {0, 255, 48000, 1, AUDIO_BAD_LENGTH},
      {0, 257, 48000, 1, AUDIO_BAD_LENGTH},
      {0, 2304, 48000, 1, AUDIO_BAD_LENGTH},
      {0, 255, 44100, 9, AUDIO_BAD_LENGTH},
      {0, 256, 44100, 9, AUDIO_BAD_FREQUENCY},
      {0, 256, 48000, 8, AUDIO_BAD_FORMAT},
      {5, 256, 48000, 8, AUDIO_BAD_FORMAT},
      {5, 256, 48000, 0x107, AUDIO_BAD_TYPE},
      {125, 256, 48000, 0, AUDIO_BAD_TYPE},
  };
  for (const row &r : rows) {
    const int32_t h = Audio().open(1, r.type, 0, r.length, r.frequency, r.parameter);
    if (r.expected == 0) {
      EXPECT_EQ(h & 0xff00ffff, 0x20000000) << r.length;
      EXPECT_EQ(Audio().close(h), 0);
    } else {
      EXPECT_EQ(h, r.expected) << r.type << " " << r.length << " " << r.frequency;
    }
  }
}

TEST_F(AudioOut, EachTypeTakesTheLowestFreeSlotOfItsRange) {
  const struct {
    int32_t type;
    int first, count;
  } ranges[] = {{0, 0, 8},  {1, 8, 1},    {2, 9, 4},   {3, 13, 4},
                {4, 17, 4}, {126, 21, 2}, {127, 23, 2}};
  std::vector<int32_t> open;
  for (const auto &r : ranges) {
    for (int i = 0; i < r.count; ++i) {
      const int32_t h = Audio().open(1, r.type, 0, 256, 48000, 1);
      EXPECT_EQ(h, (r.first + i) | r.type << 16 | 0x20000000) << r.type;
      open.push_back(h);
    }
    EXPECT_EQ(Audio().open(1, r.type, 0, 256, 48000, 1), AUDIO_NO_PORT) << r.type;
  }
  // A freed slot is taken again first.
  ASSERT_EQ(Audio().close(open[2]), 0);
  EXPECT_EQ(Audio().open(1, 0, 0, 256, 48000, 1), open[2]);
  for (int32_t h : open) EXPECT_EQ(Audio().close(h), 0);
}

TEST_F(AudioOut, HandlesAreCheckedBeforeAnythingElse) {
  const calls &a = Audio();
  const int32_t bad[] = {0, 0x20000019, 0x200000ff, 0x21000000, 0x1f000000, Code(0xdf000003), -1};
  const int32_t closed = 0x20000003;  // valid form, slot 3 not open
  for (int32_t h : bad) {
    EXPECT_EQ(a.close(h), AUDIO_BAD_HANDLE) << std::hex << h;
    EXPECT_EQ(a.output(h, nullptr), AUDIO_BAD_HANDLE) << std::hex << h;
    EXPECT_EQ(a.volume(h, 1, nullptr), AUDIO_BAD_HANDLE) << std::hex << h;
    EXPECT_EQ(a.state(h, nullptr), AUDIO_BAD_HANDLE) << std::hex << h;
    EXPECT_EQ(a.last_time(h, nullptr), AUDIO_BAD_HANDLE) << std::hex << h;
  }
  EXPECT_EQ(a.close(closed), AUDIO_NOT_OPEN);
  EXPECT_EQ(a.output(closed, nullptr), AUDIO_NOT_OPEN);
  EXPECT_EQ(a.volume(closed, 1, nullptr), AUDIO_NOT_OPEN);
  EXPECT_EQ(a.state(closed, nullptr), AUDIO_NOT_OPEN);
  EXPECT_EQ(a.last_time(closed, nullptr), AUDIO_NOT_OPEN);
  const int32_t h = a.open(1, 0, 0, 256, 48000, 1);
  EXPECT_EQ(a.close(h), 0);
  EXPECT_EQ(a.close(h), AUDIO_NOT_OPEN);
}

TEST_F(AudioOut, PortStatesByType) {
  const struct {
    int32_t type;
    uint32_t format;
    uint16_t output;
    uint8_t channel;
    int16_t volume;
  } rows[] = {{0, 0, 1, 1, 0},    {0, 1, 1, 2, 0},    {0, 7, 1, 2, 0},   {1, 2, 1, 2, 0},
              {2, 1, 0x40, 1, 0}, {3, 1, 0x40, 1, 0}, {4, 1, 4, 1, 127}, {127, 3, 1, 1, 0}};
  for (const auto &r : rows) {
    const int32_t h = Audio().open(1, r.type, 0, 256, 48000, r.format);
    uint8_t record[32];
    memset(record, 0xee, sizeof record);
    ASSERT_EQ(Audio().state(h, record), 0);
    uint8_t expected[32] = {};
    memcpy(expected, &r.output, 2);
    expected[2] = r.channel;
    memcpy(expected + 4, &r.volume, 2);
    EXPECT_EQ(memcmp(record, expected, 32), 0) << r.type << " " << r.format;
    EXPECT_EQ(Audio().state(h, nullptr), AUDIO_BAD_POINTER);
    EXPECT_EQ(Audio().close(h), 0);
  }
}

TEST_F(AudioOut, NullDataOnlyUpdatesTheLastOutputTime) {
  const int32_t h = Audio().open(1, 0, 0, 256, 48000, 1);
  fake_now = 5000000123456ull;
  EXPECT_EQ(Audio().output(h, nullptr), 0);
  uint64_t when = 0;
  EXPECT_EQ(Audio().last_time(h, &when), 0);
  EXPECT_EQ(when, 5000000123ull);
  EXPECT_EQ(Audio().last_time(h, nullptr), AUDIO_BAD_POINTER);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(Audio().close(h), 0);
}

// One port per row: its first frames go in, the dump must hold exactly the
// expected frames followed by zeros for the rest of the 256-frame buffer.
struct conversion_row {
  const char *what;
  uint32_t format;
  std::vector<int32_t> volumes;  // channel mask of the set bits, in order
  std::string input;             // the first frames
  std::string plain;             // expected without a stereo device
  std::string stereo;            // expected on a stereo device ("" = as plain)
};

std::vector<conversion_row> ConversionRows() {
  const float h = 0.70710677f;
  return {
      {"s16 stereo, half volume on the left truncates toward zero",
       1,
       {16384, 32768},
       Bytes<int16_t>({1000, -1001, -3, 7}),
       Bytes<int16_t>({500, -1001, -1, 7}),
       ""},
      {"s16 mono at volume 0", 0, {0}, Bytes<int16_t>({1234}), Bytes<int16_t>({0}), ""},
      {"f32 mono, quarter volume", 3, {8192}, Bytes<float>({0.5f}), Bytes<float>({0.125f}), ""},
      {"s16 remapped 8ch: source 4 plays at position 6, left at 0.7071",
       2,
       {},
       Bytes<int16_t>({0, 0, 0, 0, 16384, 0, 0, 0}),
       Bytes<int16_t>({0, 0, 0, 0, 0, 0, 16384, 0}),
       Bytes<int16_t>({static_cast<int16_t>(0.5f * h * 32767.0f), 0})},
      {"f32 remapped 8ch: source 6 plays at position 4, left",
       5,
       {},
       Bytes<float>({0, 0, 0, 0, 0, 0, 0.25f, 0}),
       Bytes<float>({0, 0, 0, 0, 0.25f, 0, 0, 0}),
       Bytes<float>({0.25f * h, 0})},
      {"f32 standard 8ch: centre to both, LFE dropped, clamped",
       7,
       {},
       Bytes<float>({1.0f, 0.5f, 0.5f, 0.9f, 0, 0, 0, 0}),
       Bytes<float>({1.0f, 0.5f, 0.5f, 0.9f, 0, 0, 0, 0}),
       Bytes<float>({1.0f, 0.5f + 0.5f * h})},
      {"s16 standard 8ch: full negative left",
       6,
       {},
       Bytes<int16_t>({-32768, 0, 0, 0, 0, 0, 0, 0}),
       Bytes<int16_t>({-32768, 0, 0, 0, 0, 0, 0, 0}),
       Bytes<int16_t>({-32767, 0})},
      {"s16 standard 8ch: surrounds to their sides",
       6,
       {},
       Bytes<int16_t>({0, 0, 0, 0, 8192, 16384, -8192, -16384}),
       Bytes<int16_t>({0, 0, 0, 0, 8192, 16384, -8192, -16384}),
       Bytes<int16_t>({0, static_cast<int16_t>((0.5f * h - 0.5f * h) * 32767.0f)})},
  };
}

TEST_F(AudioOut, ConversionsReachTheDumpByteForByte) {
  const std::string dump = testing_support::ScratchPath("audio-dump");
  setenv("TOVI_AUDIO_DUMP", dump.c_str(), 1);
  for (const conversion_row &r : ConversionRows()) {
    const int32_t handle = Audio().open(1, 0, 0, 256, 48000, r.format);
    ASSERT_GT(handle, 0) << r.what;
    if (!r.volumes.empty()) {
      const int32_t volumes[8] = {r.volumes[0], r.volumes.size() > 1 ? r.volumes[1] : 0};
      ASSERT_EQ(Audio().volume(handle, (1u << r.volumes.size()) - 1, volumes), 0);
    }
    const int channels = r.format == 0 || r.format == 3   ? 1
                         : r.format == 1 || r.format == 4 ? 2
                                                          : 8;
    const size_t sample = r.format == 3 || r.format == 4 || r.format == 5 || r.format == 7 ? 4 : 2;
    std::string buffer(256 * channels * sample, '\0');
    buffer.replace(0, r.input.size(), r.input);
    EXPECT_EQ(Audio().output(handle, buffer.data()), 256 * channels) << r.what;
    EXPECT_EQ(Audio().close(handle), 0);

    const bool downmix = channels == 8 && StereoDevice();
    std::string expected = downmix ? r.stereo : r.plain;
    expected.resize((downmix ? 2 : channels) * sample * 256, '\0');
    const std::string path = dump + ".port0." + std::to_string(downmix ? 2 : channels) + "ch." +
                             (sample == 4 ? "f32" : "s16");
    EXPECT_TRUE(Slurp(path) == expected) << r.what << " in " << path;
    unlink(path.c_str());
  }
  unsetenv("TOVI_AUDIO_DUMP");
}

TEST_F(AudioOut, VolumesOutsideTheRangeStopTheCallButKeepWhatCameBefore) {
  const std::string dump = testing_support::ScratchPath("audio-volume");
  setenv("TOVI_AUDIO_DUMP", dump.c_str(), 1);
  const int32_t h = Audio().open(1, 0, 0, 256, 48000, 1);
  const int32_t volumes[8] = {0, 32769};
  EXPECT_EQ(Audio().volume(h, 3, volumes), AUDIO_BAD_VOLUME);
  const int32_t negative[8] = {0, -1};
  EXPECT_EQ(Audio().volume(h, 2, negative), AUDIO_BAD_VOLUME);
  EXPECT_EQ(Audio().volume(h, 1, nullptr), AUDIO_BAD_POINTER);
  std::vector<int16_t> frames(512, 1000);
  EXPECT_EQ(Audio().output(h, frames.data()), 512);
  EXPECT_EQ(Audio().close(h), 0);
  const std::string bytes = Slurp(dump + ".port0.2ch.s16");
  ASSERT_EQ(bytes.size(), 1024u);
  int16_t first[2];
  memcpy(first, bytes.data(), 4);
  EXPECT_EQ(first[0], 0);     // channel 0 took volume 0 before channel 1 failed
  EXPECT_EQ(first[1], 1000);  // channel 1 kept unity
  unlink((dump + ".port0.2ch.s16").c_str());
  unsetenv("TOVI_AUDIO_DUMP");
}

constexpr uint64_t D256 = 256ull * 1000000000ull / 48000;  // 5333333 ns

TEST_F(AudioOut, ATightLoopIsHeldToTheAudioRate) {
  if (StereoDevice()) GTEST_SKIP() << "the SDL queue moves the due times; see the drift test";
  const int32_t h = Audio().open(1, 0, 0, 256, 48000, 1);
  std::vector<int16_t> frames(512, 1);
  const uint64_t start = fake_now;
  for (int i = 0; i < 375; ++i) ASSERT_EQ(Audio().output(h, frames.data()), 512);
  EXPECT_EQ(D256, 5333333u);
  // 375 buffers: the first goes at once, each later one at its due time.
  ASSERT_EQ(sleeps.size(), 374u);
  for (size_t i = 0; i < sleeps.size(); ++i) ASSERT_EQ(sleeps[i], start + (i + 1) * D256) << i;
  EXPECT_EQ(fake_now - start, 374 * D256);  // 187.5 buffers a second
  EXPECT_EQ(Audio().close(h), 0);
}

TEST_F(AudioOut, AStallOfMoreThanEightBuffersIsNotCaughtUp) {
  if (StereoDevice()) GTEST_SKIP() << "the SDL queue moves the due times; see the drift test";
  const int32_t h = Audio().open(1, 0, 0, 256, 48000, 1);
  std::vector<int16_t> frames(512, 1);
  ASSERT_EQ(Audio().output(h, frames.data()), 512);  // due: now + D
  fake_now += 9 * D256;                              // exactly eight buffers late: still paced
  ASSERT_EQ(Audio().output(h, frames.data()), 512);
  ASSERT_EQ(sleeps.size(), 1u);
  fake_now += 9 * D256 + 1;  // more than eight: starts again from now
  const uint64_t restart = fake_now;
  ASSERT_EQ(Audio().output(h, frames.data()), 512);
  EXPECT_EQ(sleeps.size(), 1u);
  ASSERT_EQ(Audio().output(h, frames.data()), 512);
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps.back(), restart + D256);
  EXPECT_EQ(Audio().close(h), 0);
}

TEST_F(AudioOut, OutputsPacesOnlyTheFirstEntry) {
  const calls &a = Audio();
  const int32_t one = a.open(1, 0, 0, 256, 48000, 1), two = a.open(1, 0, 0, 256, 48000, 0);
  std::vector<int16_t> frames(512, 1);
  const audio_output_entry entries[2] = {{static_cast<uint32_t>(one), 0, frames.data()},
                                         {static_cast<uint32_t>(two), 0, frames.data()}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.outputs(entries, 2), 256);  // the last entry's result
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(a.outputs(nullptr, 1), AUDIO_BAD_POINTER);
  EXPECT_EQ(a.outputs(entries, 0), AUDIO_NO_PORT);
  EXPECT_EQ(a.outputs(entries, 26), AUDIO_NO_PORT);
  const audio_output_entry broken[3] = {entries[0], {0x20000007, 0, frames.data()}, entries[1]};
  EXPECT_EQ(a.outputs(broken, 3), AUDIO_NOT_OPEN);  // stops at the first error
  EXPECT_EQ(a.close(one), 0);
  EXPECT_EQ(a.close(two), 0);
}

TEST_F(AudioOut, AQueueRunningAheadSlowsTheDueTimes) {
  if (!StereoDevice()) GTEST_SKIP() << "needs an SDL stream (SDL's dummy driver)";
  const int32_t h = Audio().open(1, 0, 0, 2048, 48000, 1);
  const uint64_t d = 2048ull * 1000000000ull / 48000;
  std::vector<int16_t> frames(4096, 1);
  // The device is held, however slowly this machine runs the calls.
  ASSERT_TRUE(audio_hold_device(h, true));
  // The fake clock runs far ahead of the device: the queue only grows. The
  // first window holds the first call's silence (counted as 2 buffers) and
  // leaves the due times alone; the second window's minimum is above four
  // buffers, so from its 32nd call on each buffer is due d/32 later.
  for (int i = 0; i < 66; ++i) ASSERT_EQ(Audio().output(h, frames.data()), 4096);
  ASSERT_EQ(sleeps.size(), 65u);
  for (size_t i = 1; i < 63; ++i) EXPECT_EQ(sleeps[i] - sleeps[i - 1], d) << i;
  EXPECT_EQ(sleeps[63] - sleeps[62], d + d / 32);
  EXPECT_EQ(sleeps[64] - sleeps[63], d + d / 32);
  EXPECT_EQ(Audio().close(h), 0);
}

// Threads keep calling into one port while it is closed and opened again:
// a call that looked the port up before the close and then waited for it
// answers "not open" (never touching a freed or re-made lock), and every
// other answer is one a game could get.
TEST_F(AudioOut, ClosingAPortWhileOtherThreadsWaitForIt) {
  audio_set_clock(nullptr);
  const calls &a = Audio();
  int32_t h = a.open(1, 1, 0, 256, 48000, 1);
  ASSERT_EQ(h, 8 | 1 << 16 | 0x20000000);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0}, waited_out{0};
  std::vector<std::thread> threads;
  std::vector<int16_t> frames(512, 7);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      int32_t volumes[8] = {32768, 32768};
      uint8_t record[32];
      while (!stop) {
        const int32_t r = t == 0   ? a.output(h, frames.data())
                          : t == 1 ? a.volume(h, 3, volumes)
                                   : a.state(h, record);
        if (r == AUDIO_NOT_OPEN)
          ++waited_out;
        else if (r != 0 && r != 512)
          ++unexpected;
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(a.close(h), 0);
    ASSERT_EQ(a.open(1, 1, 0, 256, 48000, 1), h);
  }
  stop = true;
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(a.close(h), 0);
}

}  // namespace
