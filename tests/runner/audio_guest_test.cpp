// The runner boots a guest that plays an 8-channel port through its imports.
// On the silent sink the raw dump holds the guest's samples in the remapped
// channel order; on SDL's disk driver (a stereo device) it holds the stereo
// downmix, and the file SDL's device wrote holds the very same frames once
// the silence SDL adds while it waits for data is left out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio_guest.h"
#include "support/subprocess.h"

namespace audio_guest_test {
namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;
using testing_support::ScratchPath;

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr int REMAP[8] = {0, 1, 2, 3, 6, 7, 4, 5};

// The guest's buffers as the port writes them: 8 channels remapped, or mixed
// to stereo; then the silent tail.
std::string Expected(bool stereo) {
  std::vector<int16_t> out;
  for (int k = 0; k < AUDIO_GUEST_BUFFERS; ++k) {
    for (int f = 0; f < AUDIO_GUEST_FRAMES; ++f) {
      int16_t frame[8];
      for (int j = 0; j < 8; ++j) frame[REMAP[j]] = audio_guest_sample(k, f, j);
      if (!stereo) {
        out.insert(out.end(), frame, frame + 8);
        continue;
      }
      float c[8];
      for (int i = 0; i < 8; ++i) c[i] = static_cast<float>(frame[i]) / 32768.0f;
      const float h = 0.70710677f;
      const float left = std::clamp(c[0] + (c[2] + c[4] + c[6]) * h, -1.0f, 1.0f);
      const float right = std::clamp(c[1] + (c[2] + c[5] + c[7]) * h, -1.0f, 1.0f);
      out.push_back(static_cast<int16_t>(left * 32767.0f));
      out.push_back(static_cast<int16_t>(right * 32767.0f));
    }
  }
  std::string bytes(reinterpret_cast<const char *>(out.data()), out.size() * 2);
  bytes.resize(bytes.size() + AUDIO_GUEST_TAIL * AUDIO_GUEST_FRAMES * (stereo ? 4 : 16), '\0');
  return bytes;
}

// Stereo 16-bit frames that are not silence.
std::string Sound(const std::string &bytes) {
  std::string out;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
    if (bytes.compare(at, 4, std::string(4, '\0')) != 0) out.append(bytes, at, 4);
  return out;
}

TEST(AudioGuest, DumpAndDeviceReceiveTheGuestsSamples) {
  const std::string dump = ScratchPath("audio-guest");
  const std::string device = ScratchPath("audio-guest-device.raw");
  const struct {
    const char *what;
    std::vector<std::string> env;
    const char *backend;
    const char *dump_suffix;
    bool stereo;
  } cases[] = {
      {"silent sink", {"TOVI_AUDIO=none"}, "timer (silent)", ".port0.8ch.s16", false},
      {"SDL disk driver",
       {"TOVI_AUDIO", "SDL_AUDIODRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=" + device},
       "disk",
       ".port0.2ch.s16",
       true},
  };
  for (const auto &c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("TOVI_AUDIO_DUMP=" + dump);
    const auto r =
        RunProgram({BuiltProgram("runner"), TOVI_AUDIO_GUEST, "--cpu-only", "--timeout", "0"}, env);
    EXPECT_EQ(r.status, 0) << c.what << r.out << r.err;
    EXPECT_NE(r.out.find("audio guest: all ok\n"), std::string::npos) << c.what << r.out;
    EXPECT_NE(r.out.find(std::string("Runtime: audio backend ") + c.backend + "\n"),
              std::string::npos)
        << c.what << r.out;
    EXPECT_NE(
        r.out.find(std::string("Runtime: audio port 0 opened (type 0, 8 ch, s16, 256 frames") +
                   (c.stereo ? ", downmixed to stereo)\n" : ")\n")),
        std::string::npos)
        << c.what << r.out;
    EXPECT_NE(r.out.find("Runtime: audio ports opened=1, buffers output=48\n"), std::string::npos)
        << c.what << r.out;
    const std::string written = Slurp(dump + c.dump_suffix);
    EXPECT_TRUE(written == Expected(c.stereo)) << c.what << ": " << written.size() << " bytes";
    if (c.stereo) {
      const std::string heard = Sound(Slurp(device));
      EXPECT_EQ(heard.size(), static_cast<size_t>(AUDIO_GUEST_BUFFERS * AUDIO_GUEST_FRAMES * 4))
          << c.what;
      EXPECT_TRUE(heard == Sound(written)) << c.what;
    }
    unlink((dump + c.dump_suffix).c_str());
  }
  unlink(device.c_str());
}

}  // namespace
}  // namespace audio_guest_test
