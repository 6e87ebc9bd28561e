// MPEG audio frames: header rules, encoder tags (built by hand, bounded by
// the bytes given), frame records against ffprobe on files that FFmpeg's
// LAME encoder makes at test time, and gapless decoding through Ajm run jobs
// against FFmpeg's own gapless decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runner/ajm.h"
#include "runner/mp3.h"
#include "runner/ajm_support.h"
#include "runner/media_fixtures.h"

namespace mp3_test {
namespace {

std::vector<uint8_t> frame_bytes(uint32_t header, size_t size) {
  std::vector<uint8_t> f(size, 0);
  f[0] = header >> 24;
  f[1] = header >> 16;
  f[2] = header >> 8;
  f[3] = header;
  return f;
}

struct HeaderCase {
  const char *what;
  uint32_t header;
  int check_layer;
  int result;
  uint64_t size = 0;
  uint32_t channels = 0, samples = 0, bit_rate = 0, sample_rate = 0;
};

TEST(Mp3Header, Rules) {
  const HeaderCase cases[] = {
      {"MPEG-1 128k 44.1k", 0xfffb9000, 1, 0, 417, 2, 1152, 128000, 44100},
      {"with padding", 0xfffb9200, 1, 0, 418, 2, 1152, 128000, 44100},
      {"mono", 0xfffb90c0, 1, 0, 417, 1, 1152, 128000, 44100},
      {"MPEG-2 64k 24k", 0xfff38400, 1, 0, 192, 2, 576, 64000, 24000},
      {"MPEG-2.5 64k 8k", 0xffe38800, 1, 0, 576, 2, 576, 64000, 8000},
      {"MPEG-2.5 index 9", 0xffe39000, 1, -1},
      {"Layer II checked", 0xfffd9000, 1, -1},
      {"Layer II unchecked", 0xfffd9000, 0, 0, 417, 2, 1152, 128000, 44100},
      {"reserved version", 0xffeb9000, 1, -1},
      {"free bit rate", 0xfffb0000, 1, -1},
      {"bit rate index 15", 0xfffbf000, 1, -1},
      {"sample rate index 3", 0xfffb9c00, 1, -1},
      {"no sync", 0xffdb9000, 1, -1},
  };
  for (const HeaderCase &c : cases) {
    const std::vector<uint8_t> f = frame_bytes(c.header, 4);
    mp3_frame_info info;
    memset(&info, 0xee, sizeof info);
    ASSERT_EQ(runtime_mp3_parse(f.data(), 4, 1, c.check_layer, &info), c.result) << c.what;
    if (c.result != 0) continue;
    EXPECT_EQ(info.frame_size, c.size) << c.what;
    EXPECT_EQ(info.channels, c.channels) << c.what;
    EXPECT_EQ(info.samples, c.samples) << c.what;
    EXPECT_EQ(info.bit_rate, c.bit_rate) << c.what;
    EXPECT_EQ(info.sample_rate, c.sample_rate) << c.what;
    // Only the header was given: no tag.
    EXPECT_EQ(info.tag_kind, MP3_TAG_NONE) << c.what;
    EXPECT_EQ(info.encoder_delay, 0u) << c.what;
  }
  mp3_frame_info info;
  const std::vector<uint8_t> f = frame_bytes(0xfffb9000, 4);
  EXPECT_EQ(runtime_mp3_parse(f.data(), 3, 1, 1, &info), -1);
  EXPECT_EQ(runtime_mp3_parse(nullptr, 4, 1, 1, &info), -1);
  EXPECT_EQ(runtime_mp3_parse(f.data(), 4, 1, 1, nullptr), -1);
  // The console entry: 0 or the invalid-parameter code.
  const AjmApi a = ajm_api();
  EXPECT_EQ(a.mp3_parse_frame(f.data(), 4, 1, &info), 0);
  EXPECT_EQ(a.mp3_parse_frame(f.data(), 3, 1, &info), int32_t(AJM_ERROR_INVALID_PARAMETER));
  const std::vector<uint8_t> layer2 = frame_bytes(0xfffd9000, 4);
  EXPECT_EQ(a.mp3_parse_frame(layer2.data(), 4, 1, &info), int32_t(AJM_ERROR_INVALID_PARAMETER));
}

void put(std::vector<uint8_t> &f, size_t at, const char *text) {
  memcpy(&f[at], text, strlen(text));
}
void put_be(std::vector<uint8_t> &f, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) f[at + i] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

// A LAME extension at `at`: encoder delay and padding in its bytes 21-23.
void put_lame(std::vector<uint8_t> &f, size_t at, uint32_t delay, uint32_t padding) {
  put(f, at, "LAME3.100");
  f[at + 21] = uint8_t(delay >> 4);
  f[at + 22] = uint8_t((delay & 0xf) << 4 | padding >> 8);
  f[at + 23] = uint8_t(padding);
}

// The checked tag: 0xb4, delay, total, two more bytes, then its CRC-8
// (polynomial 0x45 over the nine bytes, register from 0xff).
void put_checked(std::vector<uint8_t> &f, size_t at, uint16_t delay, uint32_t total, bool good) {
  f[at] = 0xb4;
  put_be(f, at + 1, delay, 2);
  put_be(f, at + 3, total, 4);
  uint8_t reg = 0xff;
  for (int i = 0; i < 9; ++i)
    for (int b = 7; b >= 0; --b) {
      const bool equal = ((f[at + i] >> b) & 1) == (reg >> 7);
      reg = uint8_t(reg << 1) ^ (equal ? 0x45 : 0);
    }
  f[at + 9] = good ? reg : uint8_t(reg ^ 1);
}

struct TagCase {
  const char *what;
  std::vector<uint8_t> stream;
  uint32_t kind, delay, total, frames;
};

TEST(Mp3Tags, Kinds) {
  // MPEG-1 stereo without CRC: the tag position is 4 + 32.
  const uint32_t h = 0xfffb9000;
  std::vector<uint8_t> xing_no_frames = frame_bytes(h, 417);
  put(xing_no_frames, 36, "Xing");
  put_lame(xing_no_frames, 44, 576, 1000);
  std::vector<uint8_t> info_frames = frame_bytes(h, 417);
  put(info_frames, 36, "Info");
  info_frames[43] = 0x0f;  // frames, bytes, table of contents, quality
  put_be(info_frames, 44, 100, 4);
  put_lame(info_frames, 44 + 4 + 4 + 100 + 4, 576, 1000);
  std::vector<uint8_t> xing_without_lame = info_frames;
  xing_without_lame[156] = 'X';
  // Granule lengths move the position: 80 bits of main data before the tag.
  std::vector<uint8_t> moved = frame_bytes(h, 417);
  moved[4 + 3] = 0x50;  // part2_3_length of granule 0, channel 0 (side bits 20-31) = 0x050
  put(moved, 46, "Xing");
  put_lame(moved, 54, 100, 0);
  // With a CRC the position is two bytes later.
  std::vector<uint8_t> crc = frame_bytes(0xfffa9000, 417);
  put(crc, 38, "Xing");
  put_lame(crc, 46, 100, 0);
  // VBRI, alone and followed by a frame with a checked tag.
  std::vector<uint8_t> vbri = frame_bytes(h, 417);
  put(vbri, 36, "VBRI");
  put_be(vbri, 42, 1105, 2);
  std::vector<uint8_t> vbri_checked = vbri;
  std::vector<uint8_t> next = frame_bytes(h, 417);
  put_checked(next, 60, 500, 99999, true);
  vbri_checked.insert(vbri_checked.end(), next.begin(), next.end());
  // A VBRI frame whose next frame is VBRI again: the walk stops there.
  std::vector<uint8_t> vbri_chain = vbri;
  vbri_chain.insert(vbri_chain.end(), vbri.begin(), vbri.end());
  vbri_chain.insert(vbri_chain.end(), next.begin(), next.end());
  std::vector<uint8_t> checked_bad = frame_bytes(h, 417);
  put_checked(checked_bad, 60, 500, 99999, false);
  // A mono MPEG-2 frame: side information of 9 bytes.
  std::vector<uint8_t> mpeg2_mono = frame_bytes(0xfff384c0, 192);
  put(mpeg2_mono, 13, "Xing");
  put_lame(mpeg2_mono, 21, 576, 0);

  const TagCase cases[] = {
      {"Xing, LAME, no frames", xing_no_frames, MP3_TAG_XING_LAME, 1152 + 576 + 529, 0, 0},
      {"Info with every field", info_frames, MP3_TAG_XING_LAME, 1152 + 576 + 529,
       100 * 1152 - 576 - 1000, 100},
      {"Xing without LAME", xing_without_lame, MP3_TAG_NONE, 0, 0, 100},
      {"after main data", moved, MP3_TAG_XING_LAME, 1152 + 100 + 529, 0, 0},
      {"after a CRC", crc, MP3_TAG_XING_LAME, 1152 + 100 + 529, 0, 0},
      {"VBRI", vbri, MP3_TAG_VBRI, 1105, 0, 0},
      {"VBRI then checked", vbri_checked, MP3_TAG_VBRI_CHECKED, 1105 + 500, 99999, 0},
      {"VBRI then VBRI", vbri_chain, MP3_TAG_VBRI, 1105, 0, 0},
      {"checked", next, MP3_TAG_CHECKED, 500, 99999, 0},
      {"checked, wrong CRC", checked_bad, MP3_TAG_NONE, 0, 0, 0},
      {"MPEG-2 mono", mpeg2_mono, MP3_TAG_XING_LAME, 576 + 576 + 529, 0, 0},
  };
  for (const TagCase &c : cases) {
    mp3_frame_info info;
    ASSERT_EQ(runtime_mp3_parse(c.stream.data(), uint32_t(c.stream.size()), 1, 1, &info), 0)
        << c.what;
    EXPECT_EQ(info.tag_kind, c.kind) << c.what;
    EXPECT_EQ(info.encoder_delay, c.delay) << c.what;
    EXPECT_EQ(info.total_samples, c.total) << c.what;
    EXPECT_EQ(info.frame_count, c.frames) << c.what;
    // Without the tag flag only the header is read.
    ASSERT_EQ(runtime_mp3_parse(c.stream.data(), uint32_t(c.stream.size()), 0, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, MP3_TAG_NONE) << c.what;
  }
  // A frame cut inside its Xing fields: nothing past the given bytes counts.
  mp3_frame_info info;
  ASSERT_EQ(runtime_mp3_parse(info_frames.data(), 46, 1, 1, &info), 0);
  EXPECT_EQ(info.tag_kind, MP3_TAG_NONE);
  EXPECT_EQ(info.frame_count, 0u);
}

// MP3 files made by FFmpeg's LAME encoder from samples the test writes.
struct Fixture {
  std::string path;
  int samples, channels, rate;
  std::vector<uint64_t> sizes;  // ffprobe's packet sizes
  std::string reference;        // FFmpeg's gapless decode, as floats
};

std::string reference_decode(const std::string &path);
std::vector<uint64_t> probe_sizes(const std::string &path);

Fixture make_mp3(const std::string &dir, const char *name, int samples, int channels, int rate,
                 std::vector<std::string> quality) {
  const std::vector<int16_t> pcm = media::sine(samples, channels, rate, 440.0);
  const std::string raw = dir + "/" + name + ".pcm", mp3 = dir + "/" + name + ".mp3";
  media::write_file(raw, pcm.data(), pcm.size() * 2);
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "s16le",
                                   "-ar",
                                   std::to_string(rate),
                                   "-ac",
                                   std::to_string(channels),
                                   "-i",
                                   raw,
                                   "-c:a",
                                   "libmp3lame"};
  args.insert(args.end(), quality.begin(), quality.end());
  args.insert(args.end(), {"-id3v2_version", "0", mp3});
  const auto r = media::run("ffmpeg", args);
  EXPECT_EQ(r.status, 0) << r.err;
  // FFmpeg's muxer names itself ("Lavc...") where LAME's tag says "LAME";
  // the console's parser knows only the latter, so the fixture says it.
  std::vector<uint8_t> file = media::read_file(mp3);
  const size_t first = std::min<size_t>(file.size(), 2000);
  for (size_t i = 0; i + 4 <= first; ++i)
    if (memcmp(&file[i], "Lavc", 4) == 0) {
      memcpy(&file[i], "LAME", 4);
      break;
    }
  media::write_file(mp3, file.data(), file.size());
  return {mp3, samples, channels, rate, probe_sizes(mp3), reference_decode(mp3)};
}

// Made once for the tests of this file.
const std::vector<Fixture> &fixtures() {
  static const std::vector<Fixture> made = [] {
    const std::string dir = media::temp_dir();
    return std::vector<Fixture>{make_mp3(dir, "cbr", 44100 + 123, 2, 44100, {"-b:a", "128k"}),
                                make_mp3(dir, "vbr", 48000 + 7, 2, 48000, {"-q:a", "2"}),
                                make_mp3(dir, "mono22", 22050 + 1000, 1, 22050, {"-q:a", "5"})};
  }();
  return made;
}

// FFmpeg's own gapless decode of a file, as floats.
std::string reference_decode(const std::string &path) {
  const auto r = media::run("ffmpeg", {"-v", "error", "-i", path, "-f", "f32le", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// ffprobe's packet sizes (the demuxer leaves the Xing or Info frame out).
std::vector<uint64_t> probe_sizes(const std::string &path) {
  const auto r = media::run("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries",
                                        "packet=size", "-of", "csv=p=0", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint64_t> sizes;
  std::stringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) sizes.push_back(std::stoull(line));
  return sizes;
}

TEST(Mp3Files, FrameRecordsMatchFfprobe) {
  REQUIRE_FFMPEG();
  for (const Fixture &f : fixtures()) {
    const std::vector<uint8_t> file = media::read_file(f.path);
    ASSERT_GT(file.size(), 1000u) << f.path;
    const std::vector<uint64_t> &sizes = f.sizes;
    ASSERT_GT(sizes.size(), 10u) << f.path;
    // The first frame carries the encoder's tag.
    mp3_frame_info info;
    ASSERT_EQ(runtime_mp3_parse(file.data(), uint32_t(file.size()), 1, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, MP3_TAG_XING_LAME) << f.path;
    EXPECT_EQ(info.frame_count, sizes.size()) << f.path;
    EXPECT_EQ(info.total_samples, f.reference.size() / 4 / f.channels) << f.path;
    size_t at = info.frame_size;
    for (size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_LE(at + 4, file.size()) << f.path << " frame " << i;
      ASSERT_EQ(runtime_mp3_parse(file.data() + at, uint32_t(file.size() - at), 0, 1, &info), 0)
          << f.path << " frame " << i;
      EXPECT_EQ(info.frame_size, sizes[i]) << f.path << " frame " << i;
      EXPECT_EQ(info.sample_rate, uint32_t(f.rate)) << f.path;
      EXPECT_EQ(info.channels, uint32_t(f.channels)) << f.path;
      EXPECT_EQ(info.samples, f.rate >= 32000 ? 1152u : 576u) << f.path;
      at += info.frame_size;
    }
    EXPECT_EQ(at, file.size()) << f.path;
  }
}

// A whole file through one multi-frame run job in float format equals
// FFmpeg's own gapless decode sample for sample: the encoder delay, the tag
// frame and the padding are all left out.
TEST(Mp3Files, GaplessDecodeThroughAjm) {
  REQUIRE_FFMPEG();
  const AjmApi a = ajm_api();
  uint32_t context = 0;
  ASSERT_EQ(a.initialize(0, &context), 0);
  ASSERT_EQ(a.module_register(context, AJM_CODEC_MP3, 0), 0);
  for (const Fixture &f : fixtures()) {
    const std::vector<uint8_t> file = media::read_file(f.path);
    const std::string &reference = f.reference;
    // LAME pads MPEG-2 streams a little; MPEG-1 ones come back exactly.
    if (f.rate >= 32000) {
      EXPECT_EQ(reference.size(), size_t(f.samples) * f.channels * 4) << f.path;
    }
    uint32_t id = 0;
    ASSERT_EQ(a.instance_create(context, AJM_CODEC_MP3, 1 | 2 << 7, &id), 0);
    std::vector<float> out(size_t(f.samples + 5000) * f.channels, 7.0f);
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
                  file.data(), file.size(), out.data(), out.size() * 4, &sb, sizeof sb, nullptr));
    uint32_t batch = 0;
    ASSERT_EQ(a.batch_start(context, stream, uint32_t(end - reinterpret_cast<uint8_t *>(stream)), 0,
                            nullptr, &batch),
              0);
    EXPECT_EQ(a.batch_wait(context, batch), 0);
    EXPECT_EQ(sb.result, AJM_RESULT_PARTIAL_INPUT) << f.path;  // the input ran out
    EXPECT_EQ(sb.used, file.size()) << f.path;
    EXPECT_EQ(sb.written, reference.size()) << f.path;
    EXPECT_EQ(sb.samples, reference.size() / 4 / f.channels) << f.path;
    EXPECT_EQ(sb.remaining, 0u) << f.path;
    EXPECT_EQ(sb.skip, 0u) << f.path;
    EXPECT_EQ(sb.frames, f.sizes.size() + 1) << f.path;
    EXPECT_EQ(memcmp(out.data(), reference.data(), reference.size()), 0) << f.path;
    EXPECT_EQ(out[reference.size() / 4], 7.0f) << f.path;
    EXPECT_EQ(a.instance_destroy(context, id), 0);
  }
  EXPECT_EQ(a.finalize(context), 0);
}

// Bytes that are no MP3 frame end the job with the codec error and -1.
TEST(Mp3Files, GarbageIsACodecError) {
  const AjmApi a = ajm_api();
  uint32_t context = 0, id = 0;
  ASSERT_EQ(a.initialize(0, &context), 0);
  ASSERT_EQ(a.module_register(context, AJM_CODEC_MP3, 0), 0);
  ASSERT_EQ(a.instance_create(context, AJM_CODEC_MP3, 1, &id), 0);
  const uint8_t garbage[64] = {1, 2, 3};
  int16_t out[64];
  int32_t sb[2] = {};
  uint64_t stream[16];
  const auto *end = static_cast<uint8_t *>(
      a.job_run(stream, id, 0, garbage, sizeof garbage, out, sizeof out, sb, sizeof sb, nullptr));
  uint32_t batch = 0;
  ASSERT_EQ(a.batch_start(context, stream, uint32_t(end - reinterpret_cast<uint8_t *>(stream)), 0,
                          nullptr, &batch),
            0);
  EXPECT_EQ(uint32_t(sb[0]), AJM_RESULT_CODEC_ERROR);
  EXPECT_EQ(sb[1], -1);
  // Three bytes: more input is needed.
  end = static_cast<uint8_t *>(
      a.job_run(stream, id, 0, garbage, 3, out, sizeof out, sb, sizeof sb, nullptr));
  ASSERT_EQ(a.batch_start(context, stream, uint32_t(end - reinterpret_cast<uint8_t *>(stream)), 0,
                          nullptr, &batch),
            0);
  EXPECT_EQ(uint32_t(sb[0]), AJM_RESULT_PARTIAL_INPUT);
  EXPECT_EQ(a.finalize(context), 0);
}

}  // namespace
}  // namespace mp3_test
