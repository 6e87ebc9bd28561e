// Ajm family: the job builders and the batch reader, the entry points' codes,
// the sideband records, the gapless rules, the ATRAC9 configuration table
// and ATRAC9 run jobs over frames written by the tests' frame writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runner/ajm.h"
#include "runner/atrac9.h"
#include "runner/families.h"
#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/nid_tables.h"
#include "runner/ajm_support.h"

namespace ajm_test {
namespace {

uint64_t word(const void *at, size_t index) {
  uint64_t w;
  memcpy(&w, static_cast<const uint8_t *>(at) + index * 8, 8);
  return w;
}

uint64_t header(uint32_t kind, uint32_t payload, uint32_t size) {
  return kind | uint64_t{payload} << 6 | uint64_t{size} << 32;
}

uint64_t address(const void *p) { return reinterpret_cast<uint64_t>(p); }

TEST(AjmTable, EveryNameResolvesThroughItsImport) {
  runtime_start(1);
  size_t count = 0;
  const runtime_function *table = ajm_table(&count);
  ASSERT_EQ(count, 17u);
  for (size_t i = 0; i < count; ++i) {
    const char *import = nullptr;
    for (size_t n = 0; n < export_nids_count; ++n)
      if (strcmp(export_nids[n].function, table[i].name) == 0) import = export_nids[n].import_name;
    ASSERT_NE(import, nullptr) << table[i].name;
    EXPECT_NE(strstr(import, "#libSceAjm"), nullptr) << import;
    EXPECT_EQ(runtime_resolve(import, 0), table[i].function) << table[i].name;
  }
}

TEST(AjmBuilders, WriteTheJobStreamLayout) {
  const AjmApi a = ajm_api();
  uint64_t stream[32] = {};
  uint8_t control[40], sideband[64], input[100], output[200];
  const int ra = 0;
  // Control job with a return address: header, kind 6, 2, 3, 18.
  uint8_t *end = static_cast<uint8_t *>(a.job_control(
      stream, 0x4001, ~0ull, control, sizeof control, sideband, sizeof sideband, &ra));
  ASSERT_EQ(end, reinterpret_cast<uint8_t *>(stream) + 8 + 56);
  EXPECT_EQ(word(stream, 0), header(0, 0x4001, 56));
  EXPECT_EQ(word(stream, 1), header(6, 0, 0));
  EXPECT_EQ(word(stream, 2), address(&ra));
  EXPECT_EQ(word(stream, 3), header(2, 0, sizeof control));
  EXPECT_EQ(word(stream, 4), address(control));
  const uint64_t control_flags = 0x60000000e7ffull;
  EXPECT_EQ(word(stream, 5), header(3, control_flags >> 32, uint32_t(control_flags)));
  EXPECT_EQ(word(stream, 6), header(18, 0, sizeof sideband));
  EXPECT_EQ(word(stream, 7), address(sideband));
  // The instance-less control job keeps other flag bits.
  a.job_control(stream, AJM_NO_INSTANCE, ~0ull, control, 8, sideband, 8, nullptr);
  EXPECT_EQ(word(stream, 0), header(0, AJM_NO_INSTANCE, 40));
  EXPECT_EQ(word(stream, 3), header(3, 0, 0xc0018007u));
  // Run job: header, kind 1, 4, 17, 18.
  end = static_cast<uint8_t *>(a.job_run(stream, 7, ~0ull, input, sizeof input, output,
                                         sizeof output, sideband, 24, nullptr));
  ASSERT_EQ(end, reinterpret_cast<uint8_t *>(stream) + 8 + 56);
  EXPECT_EQ(word(stream, 0), header(0, 7, 56));
  EXPECT_EQ(word(stream, 1), header(1, 0, sizeof input));
  EXPECT_EQ(word(stream, 2), address(input));
  EXPECT_EQ(word(stream, 3), header(4, 0xe000, 0x1fff));
  EXPECT_EQ(word(stream, 4), header(17, 0, sizeof output));
  EXPECT_EQ(word(stream, 6), header(18, 0, 24));
  // Split run job: one chunk per element, sizes cut to 32 bits.
  const AjmBufferArg inputs[2] = {{address(input), 10}, {address(input) + 10, 0x100000005ull}};
  const AjmBufferArg outputs[3] = {
      {address(output), 1}, {address(output) + 1, 2}, {address(output) + 3, 3}};
  end = static_cast<uint8_t *>(
      a.job_run_split(stream, 3, 0, inputs, 2, outputs, 3, sideband, 8, nullptr));
  ASSERT_EQ(end, reinterpret_cast<uint8_t *>(stream) + 8 + 32 + 8 + 48 + 16);
  EXPECT_EQ(word(stream, 3), header(1, 0, 5));
  EXPECT_EQ(word(stream, 5), header(4, 0, 0));
  EXPECT_EQ(word(stream, 10), header(17, 0, 3));
  // Inline data: rounded up to 8, the copy's address handed back.
  const char text[] = "inline!!x";
  const void *copy = nullptr;
  end = static_cast<uint8_t *>(a.job_inline(stream, text, 9, &copy));
  EXPECT_EQ(end, reinterpret_cast<uint8_t *>(stream) + 8 + 16);
  EXPECT_EQ(word(stream, 0), header(7, 0, 16));
  EXPECT_EQ(copy, &stream[1]);
  EXPECT_EQ(memcmp(copy, text, 9), 0);
}

// A context with both codecs registered, torn down after each test.
class AjmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    a = ajm_api();
    ASSERT_EQ(a.initialize(0, &context), 0);
    ASSERT_EQ(a.module_register(context, AJM_CODEC_MP3, 0), 0);
    ASSERT_EQ(a.module_register(context, AJM_CODEC_ATRAC9, 0), 0);
  }
  void TearDown() override { EXPECT_EQ(a.finalize(context), 0); }

  uint32_t create(uint32_t codec, uint64_t flags) {
    uint32_t id = 0;
    EXPECT_EQ(a.instance_create(context, codec, flags, &id), 0);
    return id;
  }

  // Starts and waits for a batch of the stream's bytes.
  int32_t start(const void *stream, size_t length, AjmBatchError *error = nullptr) {
    uint32_t batch = 0;
    const int32_t r = a.batch_start(context, stream, uint32_t(length), 0, error, &batch);
    if (r == 0) {
      EXPECT_EQ(a.batch_wait(context, batch), 0);
    }
    return r;
  }

  // One control job; the sideband receives its records.
  int32_t control(uint32_t instance, uint64_t flags, const void *input, size_t length,
                  void *sideband, size_t sideband_length) {
    uint64_t stream[16];
    const auto *end = static_cast<uint8_t *>(
        a.job_control(stream, instance, flags, input, length, sideband, sideband_length, nullptr));
    return start(stream, end - reinterpret_cast<uint8_t *>(stream));
  }

  int32_t configure(uint32_t instance, const std::vector<uint8_t> &config) {
    uint8_t record[8] = {};
    memcpy(record, config.data(), 4);
    uint32_t sideband[2] = {~0u, ~0u};
    const int32_t r = control(instance, AJM_FLAG_INITIALIZE, record, 8, sideband, 8);
    EXPECT_EQ(sideband[0], 0u);
    return r;
  }

  int32_t gapless(uint32_t instance, uint32_t total, uint16_t skip, uint32_t *result) {
    uint8_t record[8] = {};
    memcpy(record, &total, 4);
    memcpy(record + 4, &skip, 2);
    uint32_t sideband[2] = {~0u, ~0u};
    const int32_t r = control(instance, AJM_FLAG_GAPLESS, record, 8, sideband, 8);
    *result = sideband[0];
    return r;
  }

  // One run job; the sideband receives its records.
  int32_t run(uint32_t instance, uint64_t flags, const void *input, size_t length, void *output,
              size_t output_length, void *sideband, size_t sideband_length) {
    uint64_t stream[16];
    const auto *end =
        static_cast<uint8_t *>(a.job_run(stream, instance, flags, input, length, output,
                                         output_length, sideband, sideband_length, nullptr));
    return start(stream, end - reinterpret_cast<uint8_t *>(stream));
  }

  AjmApi a;
  uint32_t context = 0;
};

// Result record, stream record, frames record as a run job with bits 47 and
// 12 writes them.
struct RunSideband {
  uint32_t result;
  int32_t internal;
  uint32_t input_used;
  uint32_t output_written;
  uint64_t samples_since_reset;
  uint64_t frames;
};
constexpr uint64_t RUN_FLAGS = AJM_FLAG_STREAM | AJM_FLAG_MULTIPLE_FRAMES;

struct EntryCase {
  const char *what;
  int32_t result, expected;
};

TEST_F(AjmFixture, EntryPointCodes) {
  uint32_t id = 0, other = 0, batch = 0;
  const uint64_t stream[1] = {header(7, 0, 0)};
  const EntryCase cases[] = {
      {"initialize null", a.initialize(0, nullptr), int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"initialize reserved", a.initialize(1, &other), int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"finalize 0", a.finalize(0), int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"finalize 9", a.finalize(9), int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"register reserved", a.module_register(context, 0, 1), int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"register codec 24", a.module_register(99, 24, 0), int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"register bad context", a.module_register(99, 2, 0), int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"register twice", a.module_register(context, 1, 0), int32_t(AJM_ERROR_CODEC_REGISTERED)},
      {"unregister bad context", a.module_unregister(99, 24), int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"unregister codec 24", a.module_unregister(context, 24),
       int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"unregister not registered", a.module_unregister(context, 5),
       int32_t(AJM_ERROR_CODEC_NOT_REGISTERED)},
      {"create null", a.instance_create(context, 0, 1, nullptr),
       int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"create codec 24", a.instance_create(context, 24, 1, &id),
       int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"create no version", a.instance_create(context, 0, 0x400, &id),
       int32_t(AJM_ERROR_WRONG_REVISION)},
      {"create bad context", a.instance_create(99, 0, 1, &id), int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"create format 3", a.instance_create(context, 0, 1 | 3 << 7, &id),
       int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"destroy slot 0", a.instance_destroy(context, 0), int32_t(AJM_ERROR_BAD_INSTANCE)},
      {"destroy unused", a.instance_destroy(context, 77), int32_t(AJM_ERROR_BAD_INSTANCE)},
      {"destroy bad context", a.instance_destroy(99, 1), int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"wait 0", a.batch_wait(context, 0), int32_t(AJM_ERROR_BAD_BATCH)},
      {"wait 257", a.batch_wait(context, 257), int32_t(AJM_ERROR_BAD_BATCH)},
      {"wait bad context", a.batch_wait(99, 1), int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"cancel unused", a.batch_cancel(context, 1), int32_t(AJM_ERROR_BAD_BATCH)},
      {"start bad context", a.batch_start(99, stream, 8, 0, nullptr, &batch),
       int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"start null stream", a.batch_start(context, nullptr, 8, 0, nullptr, &batch),
       int32_t(AJM_ERROR_INVALID_PARAMETER)},
      {"memory register", a.memory_register(context), 0},
      {"memory register bad context", a.memory_register(99), int32_t(AJM_ERROR_BAD_CONTEXT)},
      {"error dump", a.error_dump(), 0},
  };
  for (const EntryCase &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // The codec is an unregistered one's: create fails after the context check.
  ASSERT_EQ(a.module_unregister(context, 1), 0);
  EXPECT_EQ(a.instance_create(context, 1, 1, &id), int32_t(AJM_ERROR_CODEC_NOT_REGISTERED));
  ASSERT_EQ(a.module_register(context, 1, 0), 0);
  // Identifiers: slot | codec << 14, lowest free slot first.
  const uint32_t first = create(1, 1), second = create(0, 1);
  EXPECT_EQ(first, 1u | 1u << 14);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(a.instance_codec(first), 1u);
  EXPECT_EQ(a.instance_codec(0xffffffffu), 0x1fu);
  EXPECT_EQ(a.instance_destroy(context, first), 0);
  EXPECT_EQ(create(0, 1), 1u);
  // Batch identifiers: waiting twice fails the second time; cancel keeps it.
  ASSERT_EQ(a.batch_start(context, stream, 8, 0, nullptr, &batch), 0);
  EXPECT_EQ(batch, 1u);
  EXPECT_EQ(a.batch_cancel(context, batch), 0);
  EXPECT_EQ(a.batch_wait(context, batch), 0);
  EXPECT_EQ(a.batch_wait(context, batch), int32_t(AJM_ERROR_BAD_BATCH));
}

TEST(AjmContexts, EightAtMost) {
  const AjmApi a = ajm_api();
  uint32_t ids[9] = {};
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(a.initialize(0, &ids[i]), 0);
    EXPECT_EQ(ids[i], uint32_t(i + 1));
  }
  EXPECT_EQ(a.initialize(0, &ids[8]), int32_t(AJM_ERROR_OUT_OF_RESOURCES));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.finalize(ids[i]), 0);
}

void create_aac() {
  const AjmApi a = ajm_api();
  uint32_t context = 0, id = 0;
  a.initialize(0, &context);
  a.instance_create(context, 2, 1, &id);
}

TEST(AjmCodecs, AacStops) {
  EXPECT_EXIT(create_aac(), ::testing::ExitedWithCode(21),
              "STOP: Ajm codec 2 \\(2=AAC\\) is not implemented\n");
}

// A malformed stream, the offset the error record must name, and whether
// the record is written at all.
struct MalformedCase {
  const char *what;
  std::vector<uint64_t> words;
  uint32_t length;  // bytes of the stream handed over
  uint32_t offset;
  bool record;
};

TEST_F(AjmFixture, MalformedBatchesAreRefused) {
  const uint64_t sb = 0;  // sideband address unused: no job runs
  const uint64_t flags = header(4, 0, 0);
  std::vector<uint64_t> seventeen = {header(0, 1, 17 * 16 + 8)};
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(header(1, 0, 0));
    seventeen.push_back(0);
  }
  seventeen.push_back(flags);
  const MalformedCase cases[] = {
      {"length not a multiple of 8", {header(7, 0, 0), 0}, 12, 0, false},
      {"top-level kind 5", {header(5, 0, 0)}, 8, 0, true},
      {"job past the end", {header(0, 1, 16), flags}, 16, 0, true},
      {"empty job", {header(7, 0, 8), 0, header(0, 1, 0)}, 24, 16, true},
      {"sub-chunk kind 0", {header(0, 1, 16), flags, header(0, 0, 0)}, 24, 16, true},
      {"sub-chunk kind 5", {header(0, 1, 16), header(5, 0, 0), flags}, 24, 8, true},
      {"no flags", {header(0, 1, 16), header(17, 0, 0), sb}, 24, 0, true},
      {"seventeenth input", seventeen, uint32_t(seventeen.size() * 8), 8 + 16 * 16, true},
      {"buffer chunk cut by the job's end",
       {header(0, 1, 16), flags, header(1, 0, 4), 0},
       32,
       16,
       true},
      {"job end not on a header", {header(0, 1, 12), flags, header(6, 0, 0)}, 24, 16, true},
  };
  for (const MalformedCase &c : cases) {
    AjmBatchError error;
    memset(&error, 0xaa, sizeof error);
    EXPECT_EQ(start(c.words.data(), c.length, &error), int32_t(AJM_ERROR_MALFORMED_BATCH))
        << c.what;
    if (!c.record) {
      EXPECT_EQ(error.code, 0xaaaaaaaau) << c.what;
      continue;
    }
    EXPECT_EQ(error.code, AJM_ERROR_MALFORMED_BATCH) << c.what;
    EXPECT_EQ(error.offset, c.offset) << c.what;
    EXPECT_EQ(error.address, address(c.words.data()) + c.offset) << c.what;
    EXPECT_EQ(error.zero, 0u) << c.what;
    EXPECT_EQ(error.unused0, 0xaaaaaaaau) << c.what;
    EXPECT_EQ(error.unused1, 0xaaaaaaaau) << c.what;
  }
  // No batch slot was taken by any of them.
  uint32_t batch = 0;
  const uint64_t only_inline[3] = {header(7, 0, 16), 1, 2};
  ASSERT_EQ(a.batch_start(context, only_inline, sizeof only_inline, 0, nullptr, &batch), 0);
  EXPECT_EQ(batch, 1u);
  EXPECT_EQ(a.batch_wait(context, batch), 0);
}

TEST_F(AjmFixture, JobsBeforeAMalformedOneHaveRun) {
  uint32_t sideband[4] = {~0u, ~0u, ~0u, ~0u};
  uint64_t stream[16];
  auto *end = static_cast<uint8_t *>(
      a.job_control(stream, 5, 0, nullptr, 0, sideband, sizeof sideband, nullptr));
  const size_t job2 = end - reinterpret_cast<uint8_t *>(stream);
  const uint64_t bad_job[2] = {header(0, 5, 8), header(17, 0, 0)};  // no flags, buffer cut short
  memcpy(end, bad_job, sizeof bad_job);
  AjmBatchError error{};
  EXPECT_EQ(start(stream, job2 + 16, &error), int32_t(AJM_ERROR_MALFORMED_BATCH));
  EXPECT_EQ(error.offset, job2 + 8);
  // Slot 5 is not in use: the first job's sideband got that answer.
  EXPECT_EQ(sideband[0], 0x80000004u);
  EXPECT_EQ(sideband[1], 0u);
  EXPECT_EQ(sideband[2], ~0u);
}

TEST_F(AjmFixture, InstancelessJobZeroesItsSideband) {
  uint8_t sideband[40];
  memset(sideband, 0xee, sizeof sideband);
  EXPECT_EQ(control(AJM_NO_INSTANCE, 0, nullptr, 0, sideband, sizeof sideband), 0);
  for (uint8_t b : sideband) EXPECT_EQ(b, 0);
}

// Records of a configured ATRAC9 instance in the order result, stream,
// format, gapless, frames, codec information; each only while it fits.
TEST_F(AjmFixture, SidebandRecordsInOrder) {
  const uint32_t id = create(AJM_CODEC_ATRAC9, 1 | 2 << 7);
  ASSERT_EQ(configure(id, {0xfe, 0x74, 0x2e, 0xf0}), 0);
  // A control job: 24 format bytes skipped, then the gapless record.
  uint8_t record[32] = {};
  const uint32_t total = 1000;
  memcpy(record + 24, &total, 4);
  uint32_t words[20];
  memset(words, 0xee, sizeof words);
  ASSERT_EQ(control(id, AJM_FLAG_FORMAT | AJM_FLAG_GAPLESS, record, sizeof record, words, 40), 0);
  const uint32_t format[6] = {2, 0x3, 48000, 2, 1504 * 48000 * 8 / (4 * 256), 0};
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(memcmp(&words[2], format, sizeof format), 0);
  EXPECT_EQ(words[8], 1000u);
  EXPECT_EQ(words[9], 0u);
  // A run job without input writes every record its flags ask for.
  const uint64_t flags = AJM_FLAG_STREAM | AJM_FLAG_FORMAT | AJM_FLAG_GAPLESS |
                         AJM_FLAG_MULTIPLE_FRAMES | AJM_FLAG_CODEC_INFO;
  memset(words, 0xee, sizeof words);
  ASSERT_EQ(run(id, flags, nullptr, 0, nullptr, 0, words, 80), 0);
  const uint32_t expected[20] = {0,    0,                                                // result
                                 0,    0,   0,     0,                                    // stream
                                 2,    0x3, 48000, 2,  1504 * 48000 * 8 / (4 * 256), 0,  // format
                                 1000, 0,                                                // gapless
                                 0,    0,                                                // frames
                                 1504, 4,   1504,  256};  // codec information
  for (int i = 0; i < 20; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
  // Exactly 8 bytes: only the result record.
  memset(words, 0xee, sizeof words);
  ASSERT_EQ(run(id, flags, nullptr, 0, nullptr, 0, words, 8), 0);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[2], 0xeeeeeeeeu);
  // A record that does not fit is left out; smaller later ones still come.
  memset(words, 0xee, sizeof words);
  ASSERT_EQ(run(id, flags, nullptr, 0, nullptr, 0, words, 40), 0);
  EXPECT_EQ(words[2], 0u);     // stream
  EXPECT_EQ(words[6], 1000u);  // gapless, where the format record did not fit
  EXPECT_EQ(words[8], 0u);     // frames
  EXPECT_EQ(words[10], 0xeeeeeeeeu);
}

// The gapless rules of a control job: {total, skip} in, result and the
// instance's state out. The instance has delivered `delivered` samples of
// 256-sample frames, with `skip` set before.
TEST_F(AjmFixture, GaplessParameters) {
  const int frame_bytes = at9_frame_bytes(0, 0);
  const std::vector<uint8_t> config = at9_config(15, 0, frame_bytes, 0);  // 192 kHz, 256 samples
  const std::vector<uint8_t> frames = at9_superframes(0, 1, 4, 0);
  const uint32_t id = create(AJM_CODEC_ATRAC9, 1);
  ASSERT_EQ(configure(id, config), 0);
  uint32_t result = ~0u;
  ASSERT_EQ(gapless(id, 1000, 0, &result), 0);
  EXPECT_EQ(result, 0u);
  std::vector<int16_t> pcm(2048);
  RunSideband sb{};
  ASSERT_EQ(run(id, RUN_FLAGS, frames.data(), 2 * frame_bytes, pcm.data(), pcm.size() * 2, &sb,
                sizeof sb),
            0);
  EXPECT_EQ(sb.result, AJM_RESULT_PARTIAL_INPUT);  // a third frame was asked for
  EXPECT_EQ(sb.input_used, 2u * frame_bytes);
  EXPECT_EQ(sb.output_written, 512u * 2);
  // 512 consumed: a total of 10 is refused and 1000 stays.
  ASSERT_EQ(gapless(id, 10, 0, &result), 0);
  EXPECT_EQ(result, AJM_RESULT_INVALID_PARAMETER);
  ASSERT_EQ(gapless(id, 0, 0, &result), 0);
  EXPECT_EQ(result, AJM_RESULT_INVALID_PARAMETER);
  // 600 is accepted: 88 samples remain, so the next frame delivers 88.
  ASSERT_EQ(gapless(id, 600, 0, &result), 0);
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(
      run(id, RUN_FLAGS, frames.data(), frame_bytes, pcm.data(), pcm.size() * 2, &sb, sizeof sb),
      0);
  EXPECT_EQ(sb.output_written, 88u * 2);
  // Reset: the whole total again, skip 300 applies from the start.
  uint32_t words[4];
  ASSERT_EQ(control(id, AJM_FLAG_RESET, nullptr, 0, words, 8), 0);
  ASSERT_EQ(gapless(id, 0, 300, &result), 0);
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(
      run(id, RUN_FLAGS, frames.data(), frame_bytes, pcm.data(), pcm.size() * 2, &sb, sizeof sb),
      0);
  EXPECT_EQ(sb.output_written, 0u);  // the first frame is all skip
  ASSERT_EQ(
      run(id, RUN_FLAGS, frames.data(), frame_bytes, pcm.data(), pcm.size() * 2, &sb, sizeof sb),
      0);
  EXPECT_EQ(sb.output_written, 212u * 2);
  // 300 were skipped: a skip of 100 is refused, 400 accepted.
  ASSERT_EQ(gapless(id, 0, 100, &result), 0);
  EXPECT_EQ(result, AJM_RESULT_INVALID_PARAMETER);
  ASSERT_EQ(gapless(id, 0, 400, &result), 0);
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(
      run(id, RUN_FLAGS, frames.data(), frame_bytes, pcm.data(), pcm.size() * 2, &sb, sizeof sb),
      0);
  EXPECT_EQ(sb.output_written, 256u * 2 - 100 * 2);
}

// One configuration word and what it must give.
struct ConfigCase {
  std::vector<uint8_t> bytes;
  int result;
  int sample_rate = 0, channels = 0, blocks = 0, frame_bytes = 0, frames = 0, superframe_bytes = 0,
      samples = 0;
};

TEST(Atrac9Config, TableAndRejections) {
  const ConfigCase cases[] = {
      {{0xfe, 0x74, 0x2e, 0xf0}, 0, 48000, 2, 1, 376, 4, 1504, 256},
      {at9_config(0, 0, 100, 0), 0, 11025, 1, 1, 100, 1, 100, 64},
      {at9_config(3, 1, 200, 1), 0, 22050, 2, 2, 200, 2, 400, 128},
      {at9_config(6, 3, 2048, 2), 0, 44100, 6, 4, 2048, 4, 8192, 256},
      {at9_config(12, 4, 64, 0), 0, 96000, 8, 5, 64, 1, 64, 128},
      {at9_config(15, 5, 1, 2), 0, 192000, 4, 2, 1, 4, 4, 256},
      {{0xff, 0x74, 0x2e, 0xf0}, ATRAC9_ERROR_CONFIG},
      {{0xfe, 0x75, 0x2e, 0xf0}, ATRAC9_ERROR_CONFIG},  // reserved bit
      {at9_config(7, 6, 100, 2), ATRAC9_ERROR_CONFIG},  // no channel configuration 6
      {at9_config(7, 7, 100, 2), ATRAC9_ERROR_CONFIG},  // nor 7
      {at9_config(7, 2, 100, 3), ATRAC9_ERROR_CONFIG},  // eight frames per superframe
  };
  for (const ConfigCase &c : cases) {
    Atrac9Config config{};
    ASSERT_EQ(Atrac9ParseConfig(c.bytes.data(), &config), c.result) << int(c.bytes[1]);
    Atrac9Handle *handle = Atrac9GetHandle();
    EXPECT_EQ(Atrac9InitDecoder(handle, c.bytes.data()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(config.sample_rate, c.sample_rate);
      EXPECT_EQ(config.channel_count, c.channels);
      EXPECT_EQ(config.block_count, c.blocks);
      EXPECT_EQ(config.frame_bytes, c.frame_bytes);
      EXPECT_EQ(config.frames_per_superframe, c.frames);
      EXPECT_EQ(config.superframe_bytes, c.superframe_bytes);
      EXPECT_EQ(config.frame_samples, c.samples);
      Atrac9CodecInfo info{};
      EXPECT_EQ(Atrac9GetCodecInfo(handle, &info), 0);
      EXPECT_EQ(info.channels, c.channels);
      EXPECT_EQ(info.superframe_size, c.superframe_bytes);
      EXPECT_EQ(info.wlength, 16);
      EXPECT_EQ(memcmp(info.config_data, c.bytes.data(), 4), 0);
    } else {
      int16_t out[2048];
      int used = -1;
      const uint8_t input[16] = {};
      EXPECT_NE(Atrac9Decode(handle, input, sizeof input, out, &used), 0);
      EXPECT_EQ(used, -1);
    }
    Atrac9ReleaseHandle(handle);
  }
}

// ATRAC9 run jobs over frames of the frame writer (192 kHz: 256 samples per
// frame; 44.1 kHz high-rate index 8: 64).
TEST_F(AjmFixture, Atrac9RunJobs) {
  const int frame_bytes = at9_frame_bytes(0, 0);
  const std::vector<uint8_t> frames = at9_superframes(0, 4, 2, 0);
  const uint32_t id = create(AJM_CODEC_ATRAC9, 1);
  std::vector<int16_t> pcm(4096, 0x5555);
  RunSideband sb{};
  // Not configured yet: 0x1.
  ASSERT_EQ(run(id, RUN_FLAGS, frames.data(), frames.size(), pcm.data(), 1024, &sb, sizeof sb), 0);
  EXPECT_EQ(sb.result, AJM_RESULT_NOT_INITIALIZED);
  // A rejected configuration leaves it not ready.
  ASSERT_EQ(control(id, AJM_FLAG_INITIALIZE, at9_config(15, 6, frame_bytes, 2).data(), 8, &sb, 8),
            0);
  ASSERT_EQ(run(id, RUN_FLAGS, frames.data(), frames.size(), pcm.data(), 1024, &sb, sizeof sb), 0);
  EXPECT_EQ(sb.result, AJM_RESULT_NOT_INITIALIZED);
  ASSERT_EQ(configure(id, at9_config(15, 0, frame_bytes, 2)), 0);
  // Output smaller than one frame: 0x10, and 0x8 too when the input is short.
  ASSERT_EQ(run(id, RUN_FLAGS, frames.data(), frames.size(), pcm.data(), 511, &sb, sizeof sb), 0);
  EXPECT_EQ(sb.result, AJM_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(sb.frames, 0u);
  ASSERT_EQ(run(id, RUN_FLAGS, frames.data(), 4 * frame_bytes - 1, pcm.data(), 511, &sb, sizeof sb),
            0);
  EXPECT_EQ(sb.result, AJM_RESULT_OUTPUT_TOO_SMALL | AJM_RESULT_PARTIAL_INPUT);
  // Input shorter than the superframe: 0x8.
  ASSERT_EQ(
      run(id, RUN_FLAGS, frames.data(), 4 * frame_bytes - 1, pcm.data(), 4096, &sb, sizeof sb), 0);
  EXPECT_EQ(sb.result, AJM_RESULT_PARTIAL_INPUT);
  // Multiple frames: until the output runs short.
  ASSERT_EQ(run(id, RUN_FLAGS, frames.data(), frames.size(), pcm.data(), 3 * 512, &sb, sizeof sb),
            0);
  EXPECT_EQ(sb.result, AJM_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(sb.frames, 3u);
  EXPECT_EQ(sb.input_used, 3u * frame_bytes);
  EXPECT_EQ(sb.output_written, 3u * 512);
  EXPECT_EQ(sb.samples_since_reset, 3u * 256);
  EXPECT_EQ(pcm[0], 0);
  EXPECT_EQ(pcm[3 * 256], 0x5555);
  // The superframe's last frame comes from the rest of the input, and the
  // next superframe follows; the input then runs short.
  ASSERT_EQ(run(id, RUN_FLAGS, frames.data() + 3 * frame_bytes, 5 * frame_bytes, pcm.data(), 8192,
                &sb, sizeof sb),
            0);
  EXPECT_EQ(sb.result, AJM_RESULT_PARTIAL_INPUT);
  EXPECT_EQ(sb.frames, 5u);
  EXPECT_EQ(sb.input_used, 5u * frame_bytes);
  EXPECT_EQ(sb.samples_since_reset, 8u * 256);
  // Without bit 12: one frame per job.
  ASSERT_EQ(run(id, AJM_FLAG_STREAM, frames.data(), frames.size(), pcm.data(), 8192, &sb, 24), 0);
  EXPECT_EQ(sb.result, 0u);
  EXPECT_EQ(sb.output_written, 512u);
}

// Sample formats and the planar layout, over dual-mono frames whose first
// channel holds one coefficient and whose second is silent.
TEST_F(AjmFixture, Atrac9FormatsAndPlanarOutput) {
  const int frame_bytes = at9_frame_bytes(1, 3);
  const std::vector<uint8_t> frames = at9_superframes(1, 1, 1, 3);
  std::vector<int16_t> reference(512);
  struct FormatCase {
    uint64_t flags;
    size_t bytes;
  };
  const FormatCase cases[] = {{1, 2}, {1 | 1 << 7, 4}, {1 | 2 << 7, 4}, {1 | 0x100ull << 32, 2}};
  for (const FormatCase &c : cases) {
    const uint32_t id = create(AJM_CODEC_ATRAC9, c.flags);
    ASSERT_EQ(configure(id, at9_config(15, 1, frame_bytes, 0)), 0);
    std::vector<uint8_t> out(512 * c.bytes);
    RunSideband sb{};
    ASSERT_EQ(
        run(id, AJM_FLAG_STREAM, frames.data(), frames.size(), out.data(), out.size(), &sb, 24), 0);
    ASSERT_EQ(sb.result, 0u);
    ASSERT_EQ(sb.output_written, out.size());
    const bool planar = c.flags >> 32;
    const uint32_t format = (c.flags >> 7) & 7;
    for (int s = 0; s < 256; ++s) {
      for (int ch = 0; ch < 2; ++ch) {
        const size_t index = planar ? ch * 256 + s : s * 2 + ch;
        int16_t value;
        if (format == 0) {
          memcpy(&value, &out[index * 2], 2);
        } else if (format == 1) {
          int32_t wide;
          memcpy(&wide, &out[index * 4], 4);
          EXPECT_EQ(wide & 0xffff, 0);
          value = int16_t(wide >> 16);
        } else {
          float f;
          memcpy(&f, &out[index * 4], 4);
          value = int16_t(f * 32768.0f);
          EXPECT_EQ(f, value / 32768.0f);
        }
        if (c.flags == 1) {
          reference[s * 2 + ch] = value;
        } else {
          EXPECT_EQ(value, reference[s * 2 + ch]) << s << " " << ch;
        }
        if (ch == 1) {
          EXPECT_EQ(value, 0);
        }
      }
    }
    if (c.flags == 1) {
      int nonzero = 0;
      for (int s = 0; s < 256; ++s) nonzero += reference[s * 2] != 0;
      EXPECT_GT(nonzero, 100);
    }
    EXPECT_EQ(a.instance_destroy(context, id), 0);
  }
}

// A RIFF header: "fmt " carries the configuration word, "fact" the total and
// skip, "data" marks the frames.
TEST_F(AjmFixture, Atrac9RiffHeader) {
  const int frame_bytes = at9_frame_bytes(0, 0);
  const std::vector<uint8_t> config = at9_config(8, 0, frame_bytes, 2);  // 64 samples per frame
  const std::vector<uint8_t> frames = at9_superframes(0, 4, 2, 0);
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  auto chunk = [&](const char *id, std::vector<uint8_t> payload) {
    file.insert(file.end(), id, id + 4);
    const uint32_t size = uint32_t(payload.size());
    file.insert(file.end(), reinterpret_cast<const uint8_t *>(&size),
                reinterpret_cast<const uint8_t *>(&size) + 4);
    file.insert(file.end(), payload.begin(), payload.end());
  };
  std::vector<uint8_t> fmt(52, 0);
  std::copy(config.begin(), config.end(), fmt.begin() + 44);
  chunk("fmt ", fmt);
  chunk("fact", {200, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0});  // 200 samples, skip 100
  file.insert(file.end(), {'d', 'a', 't', 'a', 0, 0, 0, 0});
  const size_t header_bytes = file.size();
  file.insert(file.end(), frames.begin(), frames.end());
  const uint32_t id = create(AJM_CODEC_ATRAC9, 1 | 1ull << 32);
  std::vector<int16_t> pcm(4096);
  RunSideband sb{};
  ASSERT_EQ(
      run(id, RUN_FLAGS, file.data(), file.size(), pcm.data(), pcm.size() * 2, &sb, sizeof sb), 0);
  // 100 skipped, 200 delivered (the last 44 from the second superframe,
  // whose other frames are dropped); then the input runs out.
  EXPECT_EQ(sb.result, AJM_RESULT_PARTIAL_INPUT);
  EXPECT_EQ(sb.output_written, 200u * 2);
  EXPECT_EQ(sb.input_used, header_bytes + frames.size());
  EXPECT_EQ(sb.frames, 5u);
  // Without codec flag bit 0 the header is not looked for: no configuration.
  const uint32_t plain = create(AJM_CODEC_ATRAC9, 1);
  ASSERT_EQ(
      run(plain, RUN_FLAGS, file.data(), file.size(), pcm.data(), pcm.size() * 2, &sb, sizeof sb),
      0);
  EXPECT_EQ(sb.result, AJM_RESULT_NOT_INITIALIZED);
}

// Cut RIFF headers end where their chunks stop; nothing past the input is
// read (the fuzz test runs the same under AddressSanitizer).
TEST_F(AjmFixture, Atrac9RiffHeaderCutShort) {
  const uint32_t id = create(AJM_CODEC_ATRAC9, 1 | 1ull << 32);
  const uint8_t full[] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                          'f', 'm', 't', ' ', 60, 0, 0, 0, 1,   2,   3,   4};
  for (size_t length : {size_t(4), size_t(12), size_t(19), size_t(20), sizeof full}) {
    std::vector<uint8_t> input(full, full + length);
    std::vector<int16_t> pcm(512);
    RunSideband sb{};
    ASSERT_EQ(run(id, RUN_FLAGS, input.data(), input.size(), pcm.data(), 1024, &sb, sizeof sb), 0);
    EXPECT_EQ(sb.result, AJM_RESULT_NOT_INITIALIZED) << length;
    EXPECT_LE(sb.input_used, length);
  }
}

}  // namespace
}  // namespace ajm_test
