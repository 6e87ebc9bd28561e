// The Ajm family's shared records: contexts, codec instances, the jobs of a
// batch and their output cursor. ajm.cpp owns the entry points and the job
// stream; ajm_decode.cpp decodes a run job's frames and keeps the family's
// trace budget and frame count, and calls nothing of ajm.cpp. Everything
// here is guarded by the family's one lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/atrac9.h"
#include "runner/mp3.h"

constexpr uint32_t AJM_ERROR_BAD_CONTEXT = 0x80930002;
constexpr uint32_t AJM_ERROR_BAD_INSTANCE = 0x80930003;
constexpr uint32_t AJM_ERROR_BAD_BATCH = 0x80930004;
constexpr uint32_t AJM_ERROR_INVALID_PARAMETER = 0x80930005;
constexpr uint32_t AJM_ERROR_OUT_OF_RESOURCES = 0x80930007;
constexpr uint32_t AJM_ERROR_CODEC_REGISTERED = 0x80930009;
constexpr uint32_t AJM_ERROR_CODEC_NOT_REGISTERED = 0x8093000a;
constexpr uint32_t AJM_ERROR_WRONG_REVISION = 0x8093000b;
constexpr uint32_t AJM_ERROR_MALFORMED_BATCH = 0x80930011;

// Result bits of a job's result record.
constexpr uint32_t AJM_RESULT_NOT_INITIALIZED = 0x1;
constexpr uint32_t AJM_RESULT_INVALID_PARAMETER = 0x4;
constexpr uint32_t AJM_RESULT_PARTIAL_INPUT = 0x8;
constexpr uint32_t AJM_RESULT_OUTPUT_TOO_SMALL = 0x10;
constexpr uint32_t AJM_RESULT_CODEC_ERROR = 0xC0000000;

constexpr uint32_t AJM_CODEC_MP3 = 0;
constexpr uint32_t AJM_CODEC_ATRAC9 = 1;
constexpr uint32_t AJM_MAX_CONTEXTS = 8;
constexpr uint32_t AJM_MAX_INSTANCES = 16384;  // slot 0 is never handed out
constexpr uint32_t AJM_MAX_BATCHES = 256;
constexpr uint32_t AJM_MAX_BUFFERS = 16;       // input or output buffers of one job
constexpr uint32_t AJM_NO_INSTANCE = 0x80000;  // a job's instance field naming no instance

// Job flag bits.
constexpr uint64_t AJM_FLAG_CODEC_INFO = 1ull << 11;
constexpr uint64_t AJM_FLAG_MULTIPLE_FRAMES = 1ull << 12;
constexpr uint64_t AJM_FLAG_RESET = 1ull << 13;
constexpr uint64_t AJM_FLAG_INITIALIZE = 1ull << 14;
constexpr uint64_t AJM_FLAG_RESAMPLE = 1ull << 15;
constexpr uint64_t AJM_FLAG_GAPLESS = 1ull << 45;
constexpr uint64_t AJM_FLAG_FORMAT = 1ull << 46;
constexpr uint64_t AJM_FLAG_STREAM = 1ull << 47;

// The stream's description: an ATRAC9 codec-information record, or the
// parsed MP3 frame in the same fields.
struct AjmStreamInfo {
  uint32_t channels;
  uint32_t channel_config;
  uint32_t sample_rate;
  uint32_t superframe_size;
  uint32_t frames_per_superframe;
  uint32_t samples_per_frame;
  uint32_t window_length;
  uint8_t config[4];
};

struct AjmInstance {
  uint32_t in_use;
  uint32_t codec;
  uint32_t sample_format;  // 0 s16, 1 s32, 2 float
  uint32_t gapless_loop;
  uint32_t
      codec_flags;  // ATRAC9 bit 0: RIFF header allowed, bit 8: planar; MP3 bit 0: no tag search
  Atrac9Handle *at9;
  uint8_t at9_config[4];
  uint32_t ready;
  AjmStreamInfo stream;
  uint32_t superframe_left;
  uint32_t frame_index;
  uint32_t gapless_total;
  uint16_t gapless_skip;
  uint32_t gapless_remaining;
  uint16_t skip_remaining;
  uint16_t samples_dropped;
  uint64_t samples_since_reset;
  mp3_decoder *mp3;
  uint32_t mp3_frames;  // frames decoded since creation, a reset or a gapless loop restart
  uint32_t mp3_header;
  uint32_t mp3_bit_rate;
};

struct AjmContext {
  uint32_t registered[24];
  AjmInstance instances[AJM_MAX_INSTANCES];
};

struct AjmBuffer {
  uint64_t address;
  uint32_t size;
};

// One job as the batch parser read it.
struct AjmJob {
  uint32_t instance;  // the header's 20-bit instance field
  uint64_t flags;
  bool has_flags;
  AjmBuffer inputs[AJM_MAX_BUFFERS];
  uint32_t input_count;
  AjmBuffer outputs[AJM_MAX_BUFFERS];
  uint32_t output_count;
  AjmBuffer control;
  bool has_control;
  AjmBuffer sideband;
  bool has_sideband;
};

// What a run job did, for its result and sideband records.
struct AjmJobResult {
  uint32_t result;   // result bits
  int32_t internal;  // decoder's own code
  uint32_t frames;
  uint64_t input_used, input_total;
  uint64_t output_written, output_capacity;
};

// Reads a batch's chunks, handing each job to run in order; false with the
// offset of the chunk that makes the batch malformed (jobs before it have
// run). Every chunk and sub-chunk must lie inside the stream and its job.
bool ajm_read_batch(const uint8_t *stream, uint64_t length, void (*run)(void *, const AjmJob &),
                    void *user, uint64_t *bad_offset);
// Decodes a run job's input into its output buffers (ajm_decode.cpp).
// result arrives holding the control step's bits.
void ajm_decode_job(AjmInstance &instance, const AjmJob &job, AjmJobResult &result);
// Re-creates the ATRAC9 decoder from the instance's configuration word.
void at9_reset(AjmInstance &instance);
// The family's trace budget: true while trace lines may still be printed
// (ajm_decode.cpp).
bool ajm_trace(void);
// Frames decoded by any instance (both codecs; ajm_decode.cpp).
extern size_t ajm_frames_decoded;

struct runtime_function;
// The family's 17-entry name table, as the resolver serves it.
const runtime_function *ajm_table(size_t *count);
