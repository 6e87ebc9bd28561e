// Video decoder: the resource query, the argument checks, and NV12 pictures
// of an H.264 clip that FFmpeg's x264 encoder makes at test time, compared
// with `ffmpeg -pix_fmt nv12` of the same clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runner/families.h"
#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/nid_tables.h"
#include "runner/media_fixtures.h"

namespace videodec_test {
namespace {

// Drives an H.264 decoder through function pointers resolved from its import names. The structures
// passed to it start with their own byte size, and a wrong size is refused. The calls run in the
// order create, decode per access unit, flush until no picture is left, delete, with the handle
// kept in `Control`. A decode may return no picture, so the picture tests collect output from both
// decode and flush and compare it row by row with FFmpeg's NV12 conversion. Those tests skip when
// FFmpeg cannot make the clip.
struct Config {
  uint64_t size = 40;
  uint8_t unused[8] = {};
  uint32_t level = 0;
  int32_t width = 0, height = 0, references = 0;
  uint8_t rest[8] = {};
};
// The 56 bytes are seven 64-bit slots, the last one shared by `alignment` and `unused`. Only
// `size` has an initial value, as the query is expected to fill in the fields the tests read.
struct Resource {
  uint64_t size = 56;
  uint64_t cpu, zero0, cpu_gpu, zero1, max_frame;
  uint32_t alignment, unused;
};
// Create writes the handle and version 1 into this structure, and delete sets the handle back to
// null. The other calls find their decoder through it.
struct Control {
  uint64_t size = 24;
  void *handle = nullptr;
  uint64_t version = 0;
};
struct Input {
  uint64_t size = 48;
  uint64_t address = 0, length = 0, pts = 0, dts = 0, attached = 0;
};
struct FrameBuffer {
  uint64_t size = 24;
  uint64_t address = 0, length = 0;
};
// Output fields are read by byte offset through `at`. The tests use 8 for the valid flag, 16, 20
// and 24 for width, pitch and height, 32 for the time stamp, 40 for the attached value, and 72 and
// 80 for the padding at the right and bottom.
struct Picture {
  uint64_t size = 112;
  uint8_t bytes[104] = {};
  template <typename T>
  T at(size_t offset) const {
    // The offset counts from the start of the structure, so 8 is the first byte after `size`.
    // memcpy reads the value without alignment or aliasing trouble, and offset plus the size of T
    // must stay within 112.
    T v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(this) + offset, sizeof v);
    return v;
  }
};

struct Videodec {
  int32_t (*query)(const Config *, Resource *);
  int32_t (*create)(const Config *, const Resource *, Control *);
  int32_t (*decode)(const Control *, const Input *, const FrameBuffer *, Picture *);
  int32_t (*flush)(const Control *, const FrameBuffer *, Picture *);
  int32_t (*reset)(Control *);
  int32_t (*remove)(Control *);
};

// The family's functions as a game's imports bind them.
void *imported(const char *name) {
  // The runtime is started before the name is resolved. The call is repeated for each lookup, six
  // times for one `Videodec`.
  runtime_start(1);
  for (size_t i = 0; i < export_nids_count; ++i)
    if (strcmp(export_nids[i].function, name) == 0) {
      EXPECT_NE(strstr(export_nids[i].import_name, "#libSceVideodec"), nullptr);
      return runtime_resolve(export_nids[i].import_name, 0);
    }
  // An unknown name is recorded as a failure and null goes back as the function pointer, so the
  // test reports which name was not found.
  ADD_FAILURE() << name << " has no import name";
  return nullptr;
}

// Each cast takes its type from the field it fills, so a signature changed in `Videodec` needs no
// second edit here.
Videodec videodec() {
  Videodec v;
  v.query = reinterpret_cast<decltype(v.query)>(imported("sceVideodecQueryResourceInfo"));
  v.create = reinterpret_cast<decltype(v.create)>(imported("sceVideodecCreateDecoder"));
  v.decode = reinterpret_cast<decltype(v.decode)>(imported("sceVideodecDecode"));
  v.flush = reinterpret_cast<decltype(v.flush)>(imported("sceVideodecFlush"));
  v.reset = reinterpret_cast<decltype(v.reset)>(imported("sceVideodecReset"));
  v.remove = reinterpret_cast<decltype(v.remove)>(imported("sceVideodecDeleteDecoder"));
  return v;
}

constexpr int32_t DECODER = int32_t(0x80c10000), STRUCT_SIZE = int32_t(0x80c10002),
                  HANDLE = int32_t(0x80c10003), AU_SIZE = int32_t(0x80c10009),
                  AU_POINTER = int32_t(0x80c1000a), BUFFER_SIZE = int32_t(0x80c1000b),
                  BUFFER_POINTER = int32_t(0x80c1000c), NULL_ARGUMENT = int32_t(0x80c1000f);

TEST(Videodec, ResourceQuery) {
  const Videodec v = videodec();
  struct QueryCase {
    uint32_t level;
    int32_t width, height, references;
    uint64_t frame, cpu_gpu;
  };
  // Width rounds up to a multiple of 256 and height to a multiple of 16, so 1920x1080 becomes
  // 2048x1088. At one and a half bytes per pixel plus 0x4000 that is 3358720 bytes.
  const uint64_t hd = 2048ull * 1088 * 3 / 2 + 0x4000;
  // The shared memory is the frame size times references + 2, plus 0x800000: 4 references give 6
  // frames. Zero references count as 8 and give 10. In the rows with a width or height that is not
  // positive, the level sets the frame size, and level 149 gives the same 0x334000 as `hd`.
  const QueryCase cases[] = {
      {0, 1920, 1080, 4, hd, hd * 6 + 0x800000},
      {0, 1920, 1080, 0, hd, hd * 10 + 0x800000},
      {149, 0, 1080, 1, 0x334000, 0x334000ull * 3 + 0x800000},
      {150, 1920, -1, 1, 0xbe1800, 0xbe1800ull * 3 + 0x800000},
      {0, 176, 100, 2, 256ull * 112 * 3 / 2 + 0x4000,
       (256ull * 112 * 3 / 2 + 0x4000) * 4 + 0x800000},
  };
  for (const QueryCase &c : cases) {
    Config config;
    config.level = c.level;
    config.width = c.width;
    config.height = c.height;
    config.references = c.references;
    Resource r;
    ASSERT_EQ(v.query(&config, &r), 0);
    EXPECT_EQ(r.max_frame, c.frame) << c.width;
    EXPECT_EQ(r.cpu_gpu, c.cpu_gpu) << c.width;
    EXPECT_EQ(r.cpu, 0x1000000u);
    EXPECT_EQ(r.alignment, 256u);
  }
  Config config;
  Resource r;
  EXPECT_EQ(v.query(nullptr, &r), NULL_ARGUMENT);
  EXPECT_EQ(v.query(&config, nullptr), NULL_ARGUMENT);
  // One byte more than the expected 40 is already refused, so the size must match exactly and not
  // merely be large enough.
  config.size = 41;
  EXPECT_EQ(v.query(&config, &r), STRUCT_SIZE);
}

TEST(Videodec, ArgumentChecks) {
  const Videodec v = videodec();
  // Width and height stay 0 here, and create still accepts the configuration.
  Config config;
  Resource resource;
  Control control;
  ASSERT_EQ(v.create(&config, &resource, &control), 0);
  EXPECT_EQ(control.size, 24u);
  EXPECT_EQ(control.version, 1u);
  ASSERT_NE(control.handle, nullptr);
  std::vector<uint8_t> frame(64 * 16 * 3 / 2);
  // A start code, then NAL type 9, an access unit delimiter, and zeros. The length is valid but
  // there is no picture data, so the argument checks can pass without a picture coming out.
  const uint8_t au[8] = {0, 0, 0, 1, 9, 0x10};
  Input input;
  input.address = reinterpret_cast<uint64_t>(au);
  input.length = sizeof au;
  FrameBuffer buffer;
  buffer.address = reinterpret_cast<uint64_t>(frame.data());
  buffer.length = frame.size();
  Picture picture;
  // The copies are taken after create, so they carry the live handle and differ from the good
  // argument only in the field being tested.
  Control wrong = control, none = control;
  wrong.size = 16;
  none.handle = nullptr;
  FrameBuffer no_address = buffer;
  no_address.address = 0;
  Picture small;
  small.size = 100;
  Input no_au = input, empty = input, huge = input;
  no_au.address = 0;
  empty.length = 0;
  // 0x80000000 is one more than the largest signed 32-bit number, so the length is refused by its
  // value. The buffer behind it is still only 8 bytes.
  huge.length = 0x80000000ull;
  struct Case {
    const char *what;
    int32_t result, expected;
  };
  // The calls run in list order while the array is being filled, before the first result is
  // compared. They all use the one decoder created above, so it has to survive each refusal for
  // the real decode afterwards.
  const Case cases[] = {
      {"null control", v.decode(nullptr, &input, &buffer, &picture), NULL_ARGUMENT},
      {"null input", v.decode(&control, nullptr, &buffer, &picture), NULL_ARGUMENT},
      {"null buffer", v.decode(&control, &input, nullptr, &picture), NULL_ARGUMENT},
      {"null picture", v.decode(&control, &input, &buffer, nullptr), NULL_ARGUMENT},
      {"control size", v.decode(&wrong, &input, &buffer, &picture), STRUCT_SIZE},
      {"picture size", v.decode(&control, &input, &buffer, &small), STRUCT_SIZE},
      {"no handle", v.decode(&none, &input, &buffer, &picture), HANDLE},
      {"no frame buffer", v.decode(&control, &input, &no_address, &picture), BUFFER_POINTER},
      {"no access unit", v.decode(&control, &no_au, &buffer, &picture), AU_POINTER},
      {"empty access unit", v.decode(&control, &empty, &buffer, &picture), AU_SIZE},
      {"huge access unit", v.decode(&control, &huge, &buffer, &picture), AU_SIZE},
      {"flush null", v.flush(&control, nullptr, &picture), NULL_ARGUMENT},
      {"flush no handle", v.flush(&none, &buffer, &picture), HANDLE},
      {"create null", v.create(&config, nullptr, &control), NULL_ARGUMENT},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // Bytes that hold no picture: FFmpeg may take or refuse them, and no
  // picture is marked valid either way.
  const int32_t r = v.decode(&control, &input, &buffer, &picture);
  EXPECT_TRUE(r == 0 || r == DECODER) << std::hex << r;
  EXPECT_EQ(picture.at<uint32_t>(8), 0u);
  EXPECT_EQ(v.reset(&control), 0);
  EXPECT_EQ(v.remove(&control), 0);
  // Delete clears the handle in the caller's structure only. `wrong` still holds the old value and
  // must not be passed on after this point.
  EXPECT_EQ(control.handle, nullptr);
}

// Access units of an Annex B stream whose units each begin with an access
// unit delimiter (NAL type 9).
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t> &stream) {
  // A unit starts at 00 00 01 followed by a byte whose low five bits are 9. If a zero byte
  // precedes it, the start code is the four-byte form and the cut moves back by one. In 00 00 00
  // 01 09 the match is at 1 and the unit begins at 0.
  std::vector<size_t> starts;
  // Written as `i + 4 < size` because `size - 4` would wrap around for a stream shorter than four
  // bytes.
  for (size_t i = 0; i + 4 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9)
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
  // The end of the stream closes the last unit, so n delimiters give n units. Without a delimiter
  // the result is empty, and bytes before the first one belong to no unit.
  starts.push_back(stream.size());
  std::vector<std::vector<uint8_t>> units;
  for (size_t i = 0; i + 1 < starts.size(); ++i)
    units.emplace_back(stream.begin() + starts[i], stream.begin() + starts[i + 1]);
  return units;
}

TEST(Videodec, Nv12PicturesMatchFfmpeg) {
  REQUIRE_FFMPEG();
  const int w = 176, h = 100, frames = 6;
  const std::string dir = media::temp_dir();
  const std::string clip = dir + "/clip.h264", ref = dir + "/clip.nv12";
  // `aud=1` makes x264 write the delimiters `access_units` cuts at. Without them the count of
  // units below would be 0.
  auto made = media::run(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=176x100:rate=25",
                 "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264",
                 "-x264-params", "aud=1", "-f", "h264", clip});
  if (made.status != 0) GTEST_SKIP() << "ffmpeg could not make an x264 clip: " << made.err;
  made = media::run("ffmpeg",
                    {"-v", "error", "-y", "-i", clip, "-pix_fmt", "nv12", "-f", "rawvideo", ref});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<uint8_t> reference = media::read_file(ref);
  // NV12 takes 176 * 100 * 3 / 2 = 26400 bytes a picture with no padding between rows, so the six
  // reference pictures fill 158400 bytes.
  const size_t picture_bytes = size_t(w) * h * 3 / 2;
  ASSERT_EQ(reference.size(), picture_bytes * frames);
  const auto units = access_units(media::read_file(clip));
  ASSERT_EQ(units.size(), size_t(frames));

  const Videodec v = videodec();
  Config config;
  config.width = w;
  config.height = h;
  Resource resource;
  Control control;
  ASSERT_EQ(v.query(&config, &resource), 0);
  ASSERT_EQ(v.create(&config, &resource, &control), 0);
  // The decoder writes rows 64-aligned and heights 16-aligned, so 176x100 becomes 192x112 and the
  // buffer needs 32256 bytes.
  const size_t pitch = 192, height = 112;
  std::vector<uint8_t> frame(pitch * height * 3 / 2);
  FrameBuffer buffer;
  buffer.address = reinterpret_cast<uint64_t>(frame.data());
  buffer.length = frame.size();
  std::vector<uint64_t> stamps;
  // Pictures are matched to the reference by the order they come out, so output has to be in
  // display order, as in FFmpeg's file. An ASSERT in here leaves only the lambda and the decode
  // loop goes on.
  auto check = [&](const Picture &p) {
    const size_t index = stamps.size();
    ASSERT_LT(index, size_t(frames));
    EXPECT_EQ(p.at<uint32_t>(16), 176u);
    EXPECT_EQ(p.at<uint32_t>(20), pitch);
    EXPECT_EQ(p.at<uint32_t>(24), height);
    EXPECT_EQ(p.at<uint32_t>(72), pitch - w);
    EXPECT_EQ(p.at<uint32_t>(80), height - h);
    const uint64_t pts = p.at<uint64_t>(32);
    EXPECT_EQ(p.at<uint64_t>(40), pts * 3 + 7);  // the attached value of its access unit
    // Stored before the rows are compared, so a mismatch in one picture does not shift the index
    // of those after it.
    stamps.push_back(pts);
    const uint8_t *expected = reference.data() + index * picture_bytes;
    // The 12 rows below the visible picture must repeat its last row: row 111 is compared with
    // reference row 99. Only `w` bytes of each row are compared, which leaves the 16 bytes of
    // padding at the right unchecked.
    for (size_t row = 0; row < height; ++row)
      ASSERT_EQ(memcmp(&frame[row * pitch], expected + std::min<size_t>(row, h - 1) * w, w), 0)
          << "picture " << index << " luma row " << row;
    // The interleaved chroma plane starts after all 112 luma rows, at 192 * 112 = 21504. It has 56
    // rows of which 50 are real, and rows 50 to 55 must repeat row 49.
    for (size_t row = 0; row < height / 2; ++row)
      ASSERT_EQ(memcmp(&frame[pitch * height + row * pitch],
                       expected + size_t(w) * h + std::min<size_t>(row, h / 2 - 1) * w, w),
                0)
          << "picture " << index << " chroma row " << row;
  };
  for (int i = 0; i < frames; ++i) {
    Input input;
    input.address = reinterpret_cast<uint64_t>(units[i].data());
    input.length = units[i].size();
    // Each unit gets its own time stamp, 0 to 5000, and an attached value derived from it, 3007
    // for 1000. The check in the lambda can thus tell whether both came from the same unit.
    input.pts = input.dts = uint64_t(i) * 1000;
    input.attached = input.pts * 3 + 7;
    Picture picture;
    ASSERT_EQ(v.decode(&control, &input, &buffer, &picture), 0);
    if (picture.at<uint32_t>(8) == 1) check(picture);
  }
  // The decoder may hold pictures back while it waits for more input. Flush hands over one per
  // call, and a clear valid flag means none are left.
  for (;;) {
    Picture picture;
    ASSERT_EQ(v.flush(&control, &buffer, &picture), 0);
    if (picture.at<uint32_t>(8) == 0) break;
    check(picture);
  }
  ASSERT_EQ(stamps.size(), size_t(frames));
  // The stamps follow decode order while the pictures come in display order, so they need not
  // rise. The set proves only that none came out twice.
  EXPECT_EQ(std::set<uint64_t>(stamps.begin(), stamps.end()).size(), size_t(frames));
  // After the flush the decoder takes a stream again.
  Input input;
  input.address = reinterpret_cast<uint64_t>(units[0].data());
  input.length = units[0].size();
  Picture picture;
  EXPECT_EQ(v.decode(&control, &input, &buffer, &picture), 0);
  EXPECT_EQ(v.remove(&control), 0);

  // A frame buffer one byte short of a picture is refused, and the decoder
  // goes on.
  ASSERT_EQ(v.create(&config, &resource, &control), 0);
  buffer.length = frame.size() - 1;
  // A refusal can come from decode or from flush, depending on when the picture is ready, so both
  // loops add to one count. Six in total means that each picture was refused exactly once.
  int refused = 0;
  for (int i = 0; i < frames; ++i) {
    input.address = reinterpret_cast<uint64_t>(units[i].data());
    input.length = units[i].size();
    const int32_t r = v.decode(&control, &input, &buffer, &picture);
    EXPECT_TRUE(r == 0 || r == BUFFER_SIZE) << std::hex << r;
    refused += r == BUFFER_SIZE;
  }
  // A refused picture has to be dropped by the flush that reports it, or this loop would not end.
  // The first other result must be 0, for an empty decoder.
  for (;;) {
    const int32_t r = v.flush(&control, &buffer, &picture);
    if (r != BUFFER_SIZE) {
      EXPECT_EQ(r, 0);
      break;
    }
    ++refused;
  }
  EXPECT_EQ(refused, frames);
  EXPECT_EQ(v.remove(&control), 0);
}

TEST(Videodec, OddHeightsKeepTheirLastChromaRow) {
  // Grey and 4:4:4 clips may be any height, one row included; their NV12
  // pictures have (h + 1) / 2 chroma rows, as ffmpeg's own conversion gives.
  // The conversion's filter may differ from ffmpeg's by a little, so bytes
  // are compared within a margin; the last clip's bottom row is blue on
  // red, so its last chroma row differs from the one before by far more.
  REQUIRE_FFMPEG();
  struct Case {
    const char *source, *pix_fmt;
    int width, height;
  };
  const Case cases[] = {
      {"testsrc=size=64x1:rate=25", "gray", 64, 1},
      {"testsrc=size=70x17:rate=25", "gray", 70, 17},
      {"color=blue:size=64x1:rate=25,format=yuv444p", "yuv444p", 64, 1},
      {"color=red:size=64x17:rate=25,format=yuv444p,drawbox=x=0:y=16:w=64:h=1:color=blue:t=fill",
       "yuv444p", 64, 17},
  };
  constexpr int kMargin = 16;
  // Both bytes are widened to int so the difference can be negative. A difference of 16 still
  // passes and 17 fails.
  const auto near = [](const uint8_t *a, const uint8_t *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (std::abs(int(a[i]) - int(b[i])) > kMargin) return false;
    return true;
  };
  const Videodec v = videodec();
  const std::string dir = media::temp_dir();
  // Gives each clip its own file names, so one case cannot read the output of another.
  int index = 0;
  for (const Case &c : cases) {
    const int frames = 2, w = c.width, h = c.height;
    SCOPED_TRACE(std::string(c.source) + " " + c.pix_fmt);
    const std::string clip = dir + "/odd" + std::to_string(index++) + ".h264";
    const std::string ref = clip + ".nv12";
    auto made =
        media::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", c.source, "-frames:v",
                              std::to_string(frames), "-pix_fmt", c.pix_fmt, "-c:v", "libx264",
                              "-x264-params", "aud=1", "-f", "h264", clip});
    // The skip leaves the whole test, so the clips after this one are not tried either.
    if (made.status != 0) GTEST_SKIP() << "ffmpeg could not make an x264 clip: " << made.err;
    made = media::run("ffmpeg",
                      {"-v", "error", "-y", "-i", clip, "-pix_fmt", "nv12", "-f", "rawvideo", ref});
    ASSERT_EQ(made.status, 0) << made.err;
    // Both chroma dimensions round up. For 64x17 there are 9 chroma rows of 64 bytes, and a
    // picture takes 1088 + 576 = 1664 bytes.
    const size_t chroma_rows = size_t(h + 1) / 2, chroma_width = size_t(w + 1) / 2 * 2;
    const size_t picture_bytes = size_t(w) * h + chroma_width * chroma_rows;
    const std::vector<uint8_t> reference = media::read_file(ref);
    ASSERT_EQ(reference.size(), picture_bytes * frames);
    const auto units = access_units(media::read_file(clip));
    ASSERT_EQ(units.size(), size_t(frames));

    // No dimensions are set, so the heights checked below have to come from the stream itself.
    // Each clip gets a new decoder, deleted at the end of the loop body.
    Config config;
    Resource resource;
    Control control;
    ASSERT_EQ(v.create(&config, &resource, &control), 0);
    // The same alignment as in the test above, computed for each clip: 70x17 gives a pitch of 128
    // and a height of 32.
    const size_t pitch = (size_t(w) + 63) / 64 * 64, height = (size_t(h) + 15) / 16 * 16;
    std::vector<uint8_t> frame(pitch * height * 3 / 2);
    FrameBuffer buffer;
    buffer.address = reinterpret_cast<uint64_t>(frame.data());
    buffer.length = frame.size();
    int seen = 0;
    auto check = [&](const Picture &p) {
      ASSERT_LT(seen, frames);
      EXPECT_EQ(p.at<uint32_t>(24), height);
      // For 17 rows the padding is 32 - 17 = 15, and for a single row it is 16 - 1 = 15.
      EXPECT_EQ(p.at<uint32_t>(80), height - h);
      const uint8_t *expected = reference.data() + size_t(seen) * picture_bytes;
      for (size_t row = 0; row < height; ++row)
        ASSERT_TRUE(near(&frame[row * pitch], expected + std::min<size_t>(row, h - 1) * w, w))
            << "picture " << seen << " luma row " << row;
      const uint8_t *chroma = &frame[pitch * height];
      // With 17 rows the buffer has 16 chroma rows, and rows 9 to 15 must repeat row 8. Row 8
      // comes from the single odd luma row, so a decoder that rounded 17 / 2 down would repeat row
      // 7 and show the wrong colour in the last clip.
      for (size_t row = 0; row < height / 2; ++row)
        ASSERT_TRUE(near(
            chroma + row * pitch,
            expected + size_t(w) * h + std::min<size_t>(row, chroma_rows - 1) * chroma_width, w))
            << "picture " << seen << " chroma row " << row;
      ++seen;
    };
    for (const auto &unit : units) {
      Input input;
      input.address = reinterpret_cast<uint64_t>(unit.data());
      input.length = unit.size();
      Picture picture;
      ASSERT_EQ(v.decode(&control, &input, &buffer, &picture), 0);
      if (picture.at<uint32_t>(8) == 1) check(picture);
    }
    for (;;) {
      Picture picture;
      ASSERT_EQ(v.flush(&control, &buffer, &picture), 0);
      if (picture.at<uint32_t>(8) == 0) break;
      check(picture);
    }
    EXPECT_EQ(seen, frames);
    EXPECT_EQ(v.remove(&control), 0);
  }
}

}  // namespace
}  // namespace videodec_test
