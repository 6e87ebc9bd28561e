// Long MP3 files (one to three minutes, constant and variable bit rate) made
// at test time by FFmpeg's LAME encoder from FFmpeg's own signal sources,
// decoded by one multi-frame run job and compared sample for sample with
// FFmpeg's gapless decode. Some of their audio frames happen to read as the
// checked encoder tag. The first case runs in the default suite; the others,
// in their own test, take minutes and carry the label "slow" (CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runner/ajm.h"
#include "runner/ajm_support.h"
#include "runner/media_fixtures.h"
#include "runner/mp3.h"

namespace mp3_long_test {
namespace {

struct LongCase {
  const char *name;
  const char *source;  // an FFmpeg signal source
  std::vector<std::string> options;
  int channels;
  bool chance_tags;  // whether this encoder output holds frames that read as a checked tag
};

const char *const tones =
    "aevalsrc=0.4*sin(2*PI*440*t)+0.1*sin(2*PI*3000*t)*sin(2*PI*0.5*t)|0.3*sin(2*PI*660*t)";

const LongCase cases[] = {
    {"cbr120", "sine=f=440:r=44100:d=120", {"-ac", "2", "-b:a", "128k"}, 2, true},
    {"vbr120", tones, {"-t", "120", "-ar", "44100", "-q:a", "2"}, 2, true},
    {"cbr180", "sine=f=440:r=48000:d=180", {"-ac", "2", "-b:a", "192k"}, 2, true},
    {"vbr60mono", "sine=f=440:r=44100:d=60", {"-ac", "1", "-q:a", "4"}, 1, true},
    {"vbr150mpeg2", tones, {"-t", "150", "-ar", "22050", "-q:a", "5"}, 2, false},
};

struct Made {
  std::vector<uint8_t> file;
  std::string reference;  // FFmpeg's gapless decode, as floats
};

Made make(const LongCase &c) {
  const std::string path = media::temp_dir() + "/" + c.name + ".mp3";
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", c.source};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"-c:a", "libmp3lame", "-id3v2_version", "0", path});
  auto r = media::run("ffmpeg", args);
  EXPECT_EQ(r.status, 0) << r.err;
  // The muxer names itself where LAME's tag says "LAME" (see mp3_test.cpp).
  Made m{media::read_file(path), {}};
  const size_t first = std::min<size_t>(m.file.size(), 2000);
  for (size_t i = 0; i + 4 <= first; ++i)
    if (memcmp(&m.file[i], "Lavc", 4) == 0) {
      memcpy(&m.file[i], "LAME", 4);
      break;
    }
  media::write_file(path, m.file.data(), m.file.size());
  r = media::run("ffmpeg", {"-v", "error", "-i", path, "-f", "f32le", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  m.reference = std::move(r.out);
  remove(path.c_str());
  return m;
}

// Audio frames after the tag frame whose bytes parse as a checked tag.
int chance_tags(const std::vector<uint8_t> &file, uint32_t *frames) {
  mp3_frame_info info;
  size_t at = 0;
  int found = 0;
  *frames = 0;
  while (at + 4 <= file.size() &&
         runtime_mp3_parse(file.data() + at, uint32_t(file.size() - at), 1, 1, &info) == 0) {
    if (at != 0 && info.tag_kind == MP3_TAG_CHECKED) ++found;
    at += info.frame_size;
    ++*frames;
  }
  EXPECT_EQ(at, file.size());
  return found;
}

void decode_whole(const LongCase &c) {
  SCOPED_TRACE(c.name);
  const Made m = make(c);
  ASSERT_GT(m.reference.size(), 0u);
  uint32_t frames = 0;
  const int tags = chance_tags(m.file, &frames);
  if (c.chance_tags) {
    EXPECT_GT(tags, 0) << "the encoder no longer makes the frames this case is about";
  }
  const AjmApi a = ajm_api();
  uint32_t context = 0, id = 0;
  ASSERT_EQ(a.initialize(0, &context), 0);
  ASSERT_EQ(a.module_register(context, AJM_CODEC_MP3, 0), 0);
  ASSERT_EQ(a.instance_create(context, AJM_CODEC_MP3, 1 | 2 << 7, &id), 0);
  std::vector<float> out(m.reference.size() / 4 + 65536 * 2, 7.0f);
  struct {
    uint32_t result;
    int32_t internal;
    uint32_t used, written;
    uint64_t samples;
    uint32_t remaining;
    uint16_t skip, dropped;
    uint64_t frames;
  } sb{};
  uint64_t stream[16];
  const auto *end = static_cast<uint8_t *>(
      a.job_run(stream, id, AJM_FLAG_STREAM | AJM_FLAG_GAPLESS | AJM_FLAG_MULTIPLE_FRAMES,
                m.file.data(), m.file.size(), out.data(), out.size() * 4, &sb, sizeof sb, nullptr));
  uint32_t batch = 0;
  ASSERT_EQ(a.batch_start(context, stream, uint32_t(end - reinterpret_cast<uint8_t *>(stream)), 0,
                          nullptr, &batch),
            0);
  EXPECT_EQ(a.batch_wait(context, batch), 0);
  EXPECT_EQ(sb.result, AJM_RESULT_PARTIAL_INPUT);
  EXPECT_EQ(sb.used, m.file.size());
  EXPECT_EQ(sb.frames, frames);
  EXPECT_EQ(sb.written, m.reference.size());
  EXPECT_EQ(sb.samples, m.reference.size() / 4 / c.channels);
  EXPECT_EQ(sb.remaining, 0u);
  EXPECT_EQ(sb.skip, 0u);
  const size_t n = std::min<size_t>(sb.written, m.reference.size()) / 4;
  const float *want = reinterpret_cast<const float *>(m.reference.data());
  const size_t differ = std::mismatch(out.begin(), out.begin() + long(n), want).first - out.begin();
  EXPECT_EQ(differ, n) << "first different sample at " << differ;
  EXPECT_EQ(out[m.reference.size() / 4], 7.0f);
  EXPECT_EQ(a.finalize(context), 0);
}

TEST(Mp3LongFiles, ConstantBitRate120Seconds) {
  REQUIRE_FFMPEG();
  decode_whole(cases[0]);
}

TEST(Mp3LongFilesSlow, EveryOtherCase) {
  REQUIRE_FFMPEG();
  for (size_t i = 1; i < std::size(cases); ++i) decode_whole(cases[i]);
}

}  // namespace
}  // namespace mp3_long_test
