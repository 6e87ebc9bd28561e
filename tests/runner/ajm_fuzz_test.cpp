// A short fuzz pass of every reader of the audio codecs, built with
// AddressSanitizer: job streams, MP3 frames and tags, RIFF chunks, ATRAC9
// configuration words and superframes. Every input lies in an allocation of
// exactly its length, so a read past it stops the test. The pass is seeded
// and the same on every run.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "runner/ajm.h"
#include "runner/atrac9.h"
#include "runner/families.h"
#include "runner/lifecycle.h"
#include "runner/mp3.h"
#include "runner/ajm_support.h"

extern "C" {
#include <libavutil/log.h>
}

// The family's resolver is linked in, the import tables are not. The
// guest-copy path is linked in too, without the guest-memory table and the
// fault handler: every buffer here is the test's own memory.
extern "C" void *runtime_lookup(const runtime_function *, size_t, const char *) { return nullptr; }
extern "C" {
thread_local jmp_buf *runtime_fault_recover = nullptr;
}
extern "C" bool runtime_memory_is_mapped(uint64_t, uint64_t) { return false; }
// A stop's exit, without the graphics library.
void runtime_exit(int status) { exit(status); }

namespace {

// FFmpeg's complaints about the random frames are expected; keep them off
// the test's output.
const int quiet = (av_log_set_level(AV_LOG_QUIET), 0);

// Xorshift generator. The state must start non-zero, since zero only ever yields zero. Each draw
// moves the one state on, so adding, removing or reordering a draw changes every later input of
// that test.
struct Rng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Gives 0 to n - 1. For n == 0 it returns 0 without moving the state, which avoids a division by
  // zero.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(next() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
};

// A heap copy of exactly the given bytes.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t> &bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
  // An empty vector may hand out a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

// Overwrites n bytes at a random place and never grows the vector; one that is too short stays as
// it is. The + 1 makes the last position reachable: with 10 bytes and n = 4 the offset is 0 to 6,
// and 6 + 4 ends exactly at the end.
void plant(std::vector<uint8_t> &bytes, Rng &rng, const void *what, size_t n) {
  if (bytes.size() < n) return;
  memcpy(&bytes[rng.below(uint32_t(bytes.size() - n + 1))], what, n);
}

TEST(AjmFuzz, JobStreams) {
  Rng rng{0x9e3779b97f4a7c15ull};
  // Values for the low six bits of a word, used when a finished stream is corrupted. The shorter
  // list below serves the well-formed bodies.
  const uint32_t kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 17, 18, 63};
  size_t jobs = 0, accepted = 0;
  const uint32_t sub_kinds[] = {1, 2, 3, 4, 6, 17, 18};
  for (int i = 0; i < 20000; ++i) {
    // Mostly well-formed jobs and inline chunks, then a few words changed.
    std::vector<uint64_t> words;
    for (int chunk = rng.below(5); chunk > 0; --chunk) {
      if (rng.chance(20)) {
        const uint32_t n = rng.below(4);
        // The low bits hold kind 7 and the upper half the length in bytes. The length is sometimes
        // trimmed by up to 7 while all n words still follow: n = 2 with a cut of 3 declares 13
        // bytes before 16 real ones. Testing n != 0 keeps the subtraction from wrapping.
        words.push_back(7 | uint64_t{n * 8 - (n != 0 && rng.chance(30) ? rng.below(8) : 0)} << 32);
        for (uint32_t k = 0; k < n; ++k) words.push_back(rng.next());
        continue;
      }
      std::vector<uint64_t> body;
      for (int sub = rng.below(6); sub > 0; --sub) {
        const uint32_t kind = sub_kinds[rng.below(sizeof sub_kinds / sizeof sub_kinds[0])];
        // Bits 0 to 5 are the kind, the next 20 are random and the upper half is 0 to 4095. Kinds
        // 3 and 4 are a single word; the others get a second, random one.
        body.push_back(kind | (rng.next() & 0xfffff) << 6 | uint64_t{rng.below(4096)} << 32);
        if (kind != 3 && kind != 4) body.push_back(rng.next());
      }
      uint64_t size = body.size() * 8;
      // The adjustment runs from -12 to +11 in unsigned 32-bit arithmetic, so a negative one
      // carries into bit 32. With size 16 and a draw of 2 the sum is 0x100000006, and the mask
      // below brings it back to 6. An empty body can thus declare a size close to 4 GiB.
      if (rng.chance(20)) size += rng.below(24) - 12;
      words.push_back(uint64_t{rng.below(0x4000)} << 6 | (size & 0xffffffff) << 32);
      words.insert(words.end(), body.begin(), body.end());
    }
    // Half of the streams get up to two damaged words. A damaged word either keeps everything but
    // its kind or is replaced whole.
    for (int flip = rng.chance(50) ? rng.below(3) : 0; flip > 0 && !words.empty(); --flip) {
      uint64_t &w = words[rng.below(uint32_t(words.size()))];
      w = rng.chance(50) ? (w & ~uint64_t{0x3f}) | kinds[rng.below(sizeof kinds / sizeof kinds[0])]
                         : rng.next();
    }
    std::vector<uint8_t> bytes(words.size() * 8);
    if (!bytes.empty()) memcpy(bytes.data(), words.data(), bytes.size());
    // Cuts up to 7 bytes so that the end can fall inside a word. A non-empty stream has at least 8
    // bytes, so the length cannot go below zero.
    bytes.resize(bytes.size() - (bytes.empty() ? 0 : rng.below(8)));
    const auto stream = exact(bytes);
    uint64_t bad = 0;
    // Captures nothing and reaches the counter through the user pointer. Each job handed over must
    // already respect the buffer limits, even if the batch as a whole is then refused.
    const auto count = [](void *user, const AjmJob &job) {
      EXPECT_LE(job.input_count, AJM_MAX_BUFFERS);
      EXPECT_LE(job.output_count, AJM_MAX_BUFFERS);
      EXPECT_TRUE(job.has_flags);
      ++*static_cast<size_t *>(user);
    };
    const bool good = ajm_read_batch(stream.get(), bytes.size(), count, &jobs, &bad);
    if (good) {
      ++accepted;
    } else {
      // A refused batch must report a position inside the stream or right at its end.
      EXPECT_LE(bad, bytes.size());
    }
  }
  // These floors make the test fail if the generator drifts into producing nothing but rejected
  // streams.
  EXPECT_GT(jobs, 100u);
  EXPECT_GT(accepted, 100u);
}

TEST(AjmFuzz, Mp3FramesAndTags) {
  Rng rng{0x1234567887654321ull};
  const uint32_t headers[] = {0xfffb9000, 0xfffa9200, 0xfffb90c0,
                              0xfff384c0, 0xffe38800, 0xfffd9000};
  const char *tags[] = {"Xing", "Info", "VBRI", "LAME"};
  size_t parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes(rng.below(1400));
    for (uint8_t &b : bytes) b = rng.chance(70) ? 0 : uint8_t(rng.next());
    for (int h = 0; h < 3; ++h) {
      // Random changes touch only the low 20 bits, so the top 12 bits of the chosen header
      // survive. The bound 6 has to follow the length of the table.
      uint32_t header =
          headers[rng.below(6)] ^ (rng.chance(30) ? uint32_t(rng.next()) & 0x000fffff : 0);
      const uint8_t be[4] = {uint8_t(header >> 24), uint8_t(header >> 16), uint8_t(header >> 8),
                             uint8_t(header)};
      // The first header goes to offset 0, where parsing starts; the other two land anywhere. With
      // fewer than 4 bytes all three fall through to plant, which then does nothing.
      if (h == 0 && bytes.size() >= 4)
        memcpy(bytes.data(), be, 4);
      else
        plant(bytes, rng, be, 4);
    }
    for (int t = rng.below(4); t > 0; --t) plant(bytes, rng, tags[rng.below(4)], 4);
    if (rng.chance(50)) {
      const uint8_t checked = 0xb4;
      plant(bytes, rng, &checked, 1);
    }
    if (rng.chance(30) && bytes.size() > 8) bytes[rng.below(uint32_t(bytes.size()))] = 0xff;
    const auto stream = exact(bytes);
    mp3_frame_info info;
    if (runtime_mp3_parse(stream.get(), uint32_t(bytes.size()), 1, int(rng.below(2)), &info) == 0)
      ++parsed;
  }
  EXPECT_GT(parsed, 1000u);
}

TEST(AjmFuzz, Atrac9ConfigurationsAndSuperframes) {
  Rng rng{0xfeedfacecafebeefull};
  size_t configured = 0, decoded = 0;
  for (int i = 0; i < 300; ++i) {
    uint32_t word = uint32_t(rng.next());
    // Purely random words would seldom be accepted, so most get 0xfe as their first byte, and half
    // have the lowest bit of their second byte cleared.
    if (rng.chance(80)) word = (word & 0x00ffffff) | 0xfe000000;
    if (rng.chance(50)) word &= ~0x10000u;
    const uint8_t config[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                               uint8_t(word)};
    Atrac9Config c{};
    const int parsed = Atrac9ParseConfig(config, &c);
    Atrac9Handle *handle = Atrac9GetHandle();
    const int r = Atrac9InitDecoder(handle, config);
    // The parser and the decoder's setup must agree on which configurations are valid, because the
    // sizes used below come from the parser's result.
    EXPECT_EQ(r != 0, parsed != 0);
    if (r == 0) {
      ++configured;
      for (int s = 0; s < 4; ++s) {
        std::vector<uint8_t> bytes(rng.chance(20) ? rng.below(uint32_t(c.superframe_bytes))
                                                  : size_t(c.superframe_bytes));
        for (uint8_t &b : bytes) b = uint8_t(rng.next());
        const auto input = exact(bytes);
        // Every call gets the start of the superframe and its full length; the used count does not
        // move the pointer. An error ends this superframe, and the next one goes to the same
        // handle without a new setup.
        for (int f = 0; f < c.frames_per_superframe; ++f) {
          int16_t out[2048];
          int used = 0;
          if (Atrac9Decode(handle, input.get(), bytes.size(), out, &used) != 0) break;
          ++decoded;
        }
      }
    }
    // The handle exists even when setup refused the configuration, so it is released on both
    // paths.
    Atrac9ReleaseHandle(handle);
  }
  EXPECT_GT(configured, 50u);
}

// RIFF headers before ATRAC9 frames, and MP3 bytes, through whole run jobs.
TEST(AjmFuzz, RunJobs) {
  Rng rng{0x0ddba11c0ffee000ull};
  for (int i = 0; i < 400; ++i) {
    const bool at9 = rng.chance(70);
    std::vector<uint8_t> bytes;
    if (at9) {
      const int frame_bytes = at9_frame_bytes(0, 0);
      bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
      for (int chunk = rng.below(4); chunk > 0; --chunk) {
        const char *ids[] = {"fmt ", "fact", "data", "junk"};
        const char *id = ids[rng.below(4)];
        // One size in five is any 32-bit value while the payload stays at 80 bytes or less, so a
        // chunk can claim far more than is there.
        const uint32_t size = rng.chance(80) ? rng.below(80) : uint32_t(rng.next());
        bytes.insert(bytes.end(), id, id + 4);
        for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(size >> (8 * b)));
        std::vector<uint8_t> payload(std::min<uint32_t>(size, 80));
        for (uint8_t &b : payload) b = uint8_t(rng.next());
        // A payload of 48 bytes leaves at least four for a configuration at offset 44. It is
        // placed whatever the chunk's id is.
        if (payload.size() >= 48 && rng.chance(70)) {
          const std::vector<uint8_t> config =
              at9_config(8 + int(rng.below(8)), int(rng.below(8)), frame_bytes, int(rng.below(4)));
          std::copy(config.begin(), config.end(), payload.begin() + 44);
        }
        bytes.insert(bytes.end(), payload.begin(), payload.end());
      }
      const std::vector<uint8_t> frames = at9_superframes(0, 4, 2, 0);
      bytes.insert(bytes.end(), frames.begin(), frames.end());
      for (int flip = rng.below(6); flip > 0; --flip)
        bytes[rng.below(uint32_t(bytes.size()))] ^= uint8_t(rng.next());
      // The + 1 lets the full length occur; otherwise the cut may fall in a header, a chunk or a
      // frame.
      bytes.resize(rng.below(uint32_t(bytes.size()) + 1));
    } else {
      bytes.resize(rng.below(3000));
      for (uint8_t &b : bytes) b = uint8_t(rng.next());
      // Puts a header at offset 0 and then every 200 to 499 bytes, leaving random data between
      // them.
      for (size_t at = 0; at + 4 <= bytes.size(); at += 200 + rng.below(300)) {
        const uint8_t header[4] = {0xff, 0xfb, uint8_t(0x90 | rng.below(2) << 1),
                                   uint8_t(rng.below(4) << 6)};
        memcpy(&bytes[at], header, 4);
      }
    }
    AjmInstance instance{};
    instance.in_use = 1;
    instance.codec = at9 ? AJM_CODEC_ATRAC9 : AJM_CODEC_MP3;
    instance.sample_format = rng.below(3);
    instance.codec_flags = (at9 ? 1 : rng.below(2)) | (rng.chance(50) ? 0x100 : 0);
    instance.gapless_loop = rng.below(2);
    // Only MP3 gets an open decoder here. An ATRAC9 instance starts unconfigured and not ready,
    // with no control job before the run job.
    if (!at9) {
      instance.mp3 = runtime_mp3_open();
      instance.ready = 1;
    }
    const auto input = exact(bytes);
    std::vector<std::unique_ptr<uint8_t[]>> outputs;
    AjmJob job{};
    job.flags = AJM_FLAG_MULTIPLE_FRAMES;
    job.inputs[0] = {reinterpret_cast<uint64_t>(input.get()), uint32_t(bytes.size())};
    job.input_count = 1;
    // One to three buffers of 0 to 8999 bytes, each its own allocation, so running from one into
    // the next is caught. The vector owns them until the job is done; its growth moves the
    // pointers, not the memory they point to.
    for (int o = 1 + rng.below(3); o > 0; --o) {
      const uint32_t size = rng.below(9000);
      outputs.push_back(exact(std::vector<uint8_t>(size)));
      job.outputs[job.output_count++] = {reinterpret_cast<uint64_t>(outputs.back().get()), size};
    }
    AjmJobResult result{};
    ajm_decode_job(instance, job, result);
    EXPECT_LE(result.input_used, bytes.size());
    EXPECT_LE(result.output_written, result.output_capacity);
    // Both calls run for either codec. The decoder that was not opened starts as null in the
    // zeroed instance, so both have to accept null.
    Atrac9ReleaseHandle(instance.at9);
    runtime_mp3_close(instance.mp3);
  }
}

}  // namespace
