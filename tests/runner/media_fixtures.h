// Media fixtures made at test time with FFmpeg's command-line tools
// (installed by scripts/setup.sh). Tests skip with the reason when a tool or
// an encoder is missing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace media {

// The tool's path on PATH, or empty.
inline std::string tool(const char *name) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string &path, const void *data, size_t length) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(length));
}

// A fresh folder for one test's files.
inline std::string temp_dir() {
  char name[] = "/tmp/tovi-media-XXXXXX";
  const char *made = mkdtemp(name);
  return made != nullptr ? made : "/tmp";
}

// Runs ffmpeg or ffprobe with arguments; empty result and a failure when the
// tool fails.
inline testing_support::ProcessResult run(const char *name, std::vector<std::string> args) {
  args.insert(args.begin(), tool(name));
  return testing_support::RunProgram(args);
}

// Interleaved signed 16-bit samples of a sine at amplitude 0.4.
inline std::vector<int16_t> sine(int samples, int channels, int rate, double hz) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * channels);
  for (int i = 0; i < samples; ++i)
    for (int c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(13107.0 * std::sin(2 * M_PI * hz * (c + 1) * i / rate));
  return pcm;
}

}  // namespace media

// Skips the test unless the FFmpeg tools are there.
#define REQUIRE_FFMPEG()                                                                           \
  do {                                                                                             \
    if (media::tool("ffmpeg").empty() || media::tool("ffprobe").empty())                           \
      GTEST_SKIP() << "ffmpeg/ffprobe not on PATH (scripts/setup.sh installs the ffmpeg package)"; \
  } while (0)
