// Ajm family: the console's audio-codec library. Contexts hold codec
// instances; the game writes batches of jobs into its own memory with the
// job builders and starts them. A batch is read and run to its end inside
// the start call, under the family's one lock; waiting only frees its slot.
// Run jobs are decoded by ajm_decode.cpp; MP3 frames go through mp3.cpp and
// ATRAC9 frames through atrac9.cpp. Everything the game hands over by
// address (out parameters, the batch, control inputs, sidebands, inputs and
// outputs, the builders' positions) goes through the guest-copy path.
#include "runner/ajm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runner/families.h"
#include "runner/guest_copy.h"
#include "runner/lifecycle.h"

namespace {

// A context's number is its index here, so 0 can never name one. Entries are made by
// ajm_initialize, freed by ajm_finalize and used by the rest only under ajm_mutex, since a pointer
// taken from this array is valid only while no other thread can finalize the context.
AjmContext *contexts[AJM_MAX_CONTEXTS + 1];  // index 0 is never used

// A slot is taken when a batch has been started and given back by ajm_batch_wait. The game knows
// it by its index plus one, which keeps 0 out of the valid batch numbers.
struct AjmBatch {
  uint32_t in_use;
  uint32_t context;
};
AjmBatch batches[AJM_MAX_BATCHES];

// The two counters differ in what they take in: jobs_run rises before each job is run, even in a
// batch later found malformed, while batches_run rises only once a batch has been read to its end.
size_t batches_run, jobs_run;
std::mutex ajm_mutex;

// The batch error record the game may pass.
struct AjmBatchError {
  // The layout is the game's, 32 bytes without padding. On a malformed batch the record is read in
  // first, changed and written back, so the two unused fields keep the values the game had in
  // them.
  uint32_t code;
  uint32_t unused0;
  // The game's own address of the malformed chunk, while offset counts the same place in bytes
  // from the start of the batch.
  uint64_t address;
  uint32_t offset;
  uint32_t unused1;
  uint64_t zero;
};

// Turns a context number into its pointer, or null for 0, a number out of range or a context that
// is not open. The caller must hold ajm_mutex for as long as it uses the result.
AjmContext *live(uint32_t context) {
  return context >= 1 && context <= AJM_MAX_CONTEXTS ? contexts[context] : nullptr;
}

// Handles are set to null after release so that a slot cannot keep a dangling decoder.
// ajm_finalize calls this for every slot, used or not; ajm_instance_destroy also clears the rest
// of the slot.
void release_decoders(AjmInstance &instance) {
  Atrac9ReleaseHandle(instance.at9);
  instance.at9 = nullptr;
  runtime_mp3_close(instance.mp3);
  instance.mp3 = nullptr;
}

// --- entry points -----------------------------------------------------------

int32_t ajm_initialize(uint64_t reserved, uint32_t *out) {
  // The out address is tested before a slot is taken, so a bad one does not leave a context open
  // whose number the game never received.
  if (out == nullptr || reserved != 0 || !guest_writable(out, sizeof *out))
    return AJM_ERROR_INVALID_PARAMETER;
  std::lock_guard guard(ajm_mutex);
  for (uint32_t i = 1; i <= AJM_MAX_CONTEXTS; ++i) {
    if (contexts[i] != nullptr) continue;
    contexts[i] = static_cast<AjmContext *>(calloc(1, sizeof(AjmContext)));
    if (contexts[i] == nullptr) return AJM_ERROR_OUT_OF_RESOURCES;
    guest_write(out, i);
    printf("Runtime: Ajm context initialized (ATRAC9 via LibAtrac9, MP3 via FFmpeg)\n");
    return 0;
  }
  return AJM_ERROR_OUT_OF_RESOURCES;
}

int32_t ajm_finalize(uint32_t context) {
  std::lock_guard guard(ajm_mutex);
  AjmContext *c = live(context);
  if (c == nullptr) return AJM_ERROR_BAD_CONTEXT;
  // A running batch holds the same lock for its whole length, so no job can be using these
  // instances when they are released. Clearing the entry afterwards lets ajm_initialize hand out
  // the same number again.
  for (AjmInstance &instance : c->instances) release_decoders(instance);
  free(c);
  contexts[context] = nullptr;
  return 0;
}

int32_t ajm_module_register(uint32_t context, uint32_t codec, uint64_t reserved) {
  // The codec indexes the registered array, so its range is checked first. Codecs that
  // ajm_instance_create does not implement can still be registered here; only creating an instance
  // of one stops the runner.
  if (reserved != 0 || codec > 23) return AJM_ERROR_INVALID_PARAMETER;
  std::lock_guard guard(ajm_mutex);
  AjmContext *c = live(context);
  if (c == nullptr) return AJM_ERROR_BAD_CONTEXT;
  if (c->registered[codec]) return AJM_ERROR_CODEC_REGISTERED;
  c->registered[codec] = 1;
  return 0;
}

int32_t ajm_module_unregister(uint32_t context, uint32_t codec) {
  std::lock_guard guard(ajm_mutex);
  AjmContext *c = live(context);
  if (c == nullptr) return AJM_ERROR_BAD_CONTEXT;
  if (codec > 23) return AJM_ERROR_INVALID_PARAMETER;
  if (!c->registered[codec]) return AJM_ERROR_CODEC_NOT_REGISTERED;
  c->registered[codec] = 0;
  return 0;
}

int32_t ajm_instance_create(uint32_t context, uint32_t codec, uint64_t flags, uint32_t *out) {
  if (out == nullptr || codec > 23 || !guest_writable(out, sizeof *out))
    return AJM_ERROR_INVALID_PARAMETER;
  // The low three bits of the flags hold the revision, and 0 is refused. The other fields taken
  // from the flags below are bits 7 to 9 (sample format), bit 10 (gapless loop) and the upper 32
  // bits (codec flags).
  if ((flags & 7) == 0) return AJM_ERROR_WRONG_REVISION;
  // This ends the process instead of returning an error, and it comes before the context and
  // registration checks. All output streams are flushed first so the STOP line is written out.
  if (codec > AJM_CODEC_ATRAC9) {
    fprintf(stderr, "STOP: Ajm codec %u (2=AAC) is not implemented\n", codec);
    fflush(nullptr);
    runtime_exit(21);
  }
  if (ajm_trace())
    printf("Audio trace: Ajm instance create codec %u flags %#llx\n", codec,
           static_cast<unsigned long long>(flags));
  std::lock_guard guard(ajm_mutex);
  AjmContext *c = live(context);
  if (c == nullptr) return AJM_ERROR_BAD_CONTEXT;
  if (!c->registered[codec]) return AJM_ERROR_CODEC_NOT_REGISTERED;
  // The search starts at 1 because slot 0 is kept free: ajm_instance_destroy and run_job both
  // treat it as no instance.
  uint32_t slot = 1;
  while (slot < AJM_MAX_INSTANCES && c->instances[slot].in_use) ++slot;
  if (slot == AJM_MAX_INSTANCES) return AJM_ERROR_OUT_OF_RESOURCES;
  AjmInstance &instance = c->instances[slot];
  memset(&instance, 0, sizeof instance);
  instance.in_use = 1;
  instance.codec = codec;
  instance.gapless_loop = (flags >> 10) & 1;
  instance.codec_flags = static_cast<uint32_t>(flags >> 32);
  instance.sample_format = (flags >> 7) & 7;
  // The three-bit field can hold 0 to 7, but only 0 to 2 are accepted. The slot was already marked
  // in use, so it is cleared again before the error returns; the failed MP3 open below does the
  // same.
  if (instance.sample_format > 2) {
    memset(&instance, 0, sizeof instance);
    return AJM_ERROR_INVALID_PARAMETER;
  }
  if (codec == AJM_CODEC_MP3) {
    instance.mp3 = runtime_mp3_open();
    if (instance.mp3 == nullptr) {
      memset(&instance, 0, sizeof instance);
      return AJM_ERROR_OUT_OF_RESOURCES;
    }
    // An MP3 instance can decode at once. An ATRAC9 instance leaves here with ready at 0, as its
    // configuration arrives later in a control job with the initialize flag.
    instance.ready = 1;
  }
  // The identifier packs the slot into the low 14 bits and the codec above them: slot 3 with codec
  // 1 gives 0x4003. The 0x3fff masks and ajm_instance_codec undo this, so the three must change
  // together.
  guest_write(out, slot | codec << 14);
  return 0;
}

int32_t ajm_instance_destroy(uint32_t context, uint32_t identifier) {
  std::lock_guard guard(ajm_mutex);
  AjmContext *c = live(context);
  if (c == nullptr) return AJM_ERROR_BAD_CONTEXT;
  AjmInstance &instance = c->instances[identifier & 0x3fff];
  if ((identifier & 0x3fff) == 0 || !instance.in_use) return AJM_ERROR_BAD_INSTANCE;
  release_decoders(instance);
  memset(&instance, 0, sizeof instance);
  return 0;
}

uint32_t ajm_instance_codec(uint32_t identifier) { return (identifier >> 14) & 0x1f; }

// --- job builders -------------------------------------------------------------

enum : uint32_t {
  // Job and inline chunks stand at the top level of a batch, and the other kinds only inside a
  // job's body. The two flags kinds are a bare 8-byte header; the other body kinds add an 8-byte
  // address, making 16.
  CHUNK_JOB = 0,
  CHUNK_INPUT = 1,
  CHUNK_CONTROL_INPUT = 2,
  CHUNK_CONTROL_FLAGS = 3,
  CHUNK_RUN_FLAGS = 4,
  CHUNK_RETURN_ADDRESS = 6,
  CHUNK_INLINE = 7,
  CHUNK_OUTPUT = 17,
  CHUNK_SIDEBAND = 18,
};

// The kind takes bits 0 to 5, the payload bits 6 to 25 and the size the upper 32 bits. A job for
// instance 0x4003 with a 56-byte body becomes 0x00000038001000c0. read_header is the inverse.
uint64_t chunk_header(uint32_t kind, uint32_t payload, uint32_t size) {
  return (kind & 0x3f) | uint64_t{payload & 0xfffff} << 6 | uint64_t{size} << 32;
}

// Writes a job's words at the game's position, staged and copied out
// through the guest-copy path. A builder whose position the game cannot
// write returns null.
class job_writer {
 public:
  explicit job_writer(void *position) : start_(static_cast<uint8_t *>(position)) {}

  void put64(uint64_t value) {
    if (fill_ == WORDS) flush();
    words_[fill_++] = value;
  }
  // The length travels in the header's size field, so only its low 32 bits are kept.
  void put_buffer(uint32_t kind, uint64_t address, uint64_t length) {
    put64(chunk_header(kind, 0, static_cast<uint32_t>(length)));
    put64(address);
  }
  // The 64-bit flags are split over the header: the low half goes in the size and the upper half
  // in the 20-bit payload, so bits 52 and up are lost. Flags 0x600000000000 give payload 0x6000
  // and size 0, which read_job joins again.
  void put_flags(uint32_t kind, uint64_t flags) {
    put64(chunk_header(kind, static_cast<uint32_t>(flags >> 32), static_cast<uint32_t>(flags)));
  }
  // The game's own bytes, copied across in pieces and padded to 8.
  void put_bytes(const void *data, uint64_t length) {
    // Words still staged belong in front of these bytes, so they go out first; otherwise written_
    // would not yet point behind them.
    flush();
    uint8_t piece[256];
    for (uint64_t done = 0; done < length && !failed_;) {
      const uint64_t n = length - done < sizeof piece ? length - done : sizeof piece;
      if (!guest_copy_in(piece, static_cast<const uint8_t *>(data) + done, n) ||
          !guest_copy_out(start_ + written_ + done, piece, n))
        failed_ = true;
      done += n;
    }
    // Only whole words are counted here. With 13 bytes, written_ moves by 8, and the last 5 bytes
    // are read again into a zeroed word that put64 places over them, which supplies the three zero
    // bytes of padding.
    written_ += length & ~uint64_t{7};
    if (length % 8 != 0) {
      uint64_t tail = 0;
      if (!failed_ &&
          !guest_copy_in(&tail, static_cast<const uint8_t *>(data) + (length & ~uint64_t{7}),
                         length % 8))
        failed_ = true;
      put64(tail);
    }
  }
  // The game's address of the next word, counting words that are staged but not yet copied out.
  uint8_t *here() const { return start_ + written_ + fill_ * 8; }
  // The position after everything written, or null.
  void *finish() {
    flush();
    return failed_ ? nullptr : start_ + written_;
  }

 private:
  static constexpr size_t WORDS = 32;
  void flush() {
    // Once a copy has failed nothing more is written, but the position still advances, so callers
    // need not check each step: finish reports the failure with a null.
    if (fill_ != 0 && !failed_ && !guest_copy_out(start_ + written_, words_, fill_ * 8))
      failed_ = true;
    written_ += fill_ * 8;
    fill_ = 0;
  }
  uint8_t *start_;
  uint64_t written_ = 0;
  uint64_t words_[WORDS];
  size_t fill_ = 0;
  bool failed_ = false;
};

void *job_inline(uint8_t *position, const void *data, uint64_t length, const void **out) {
  const uint64_t rounded = (length + 7) & ~uint64_t{7};
  job_writer w(position);
  // The header states the padded length, so the end returned here agrees with the step
  // ajm_read_batch takes over the chunk. For 13 bytes at P, the copy starts at P + 8 and the next
  // chunk at P + 24.
  w.put64(chunk_header(CHUNK_INLINE, 0, static_cast<uint32_t>(rounded)));
  const uint8_t *copy = w.here();
  if (length != 0) w.put_bytes(data, length);
  void *end = w.finish();
  // The game gets the address of the copy inside the batch, which it can then name in later jobs.
  // It is handed out only when the whole chunk was written.
  if (end != nullptr && out != nullptr && !guest_write(out, copy)) return nullptr;
  return end;
}

void *job_control(uint8_t *position, uint32_t instance, uint64_t flags, const void *control,
                  uint64_t control_length, void *sideband, uint64_t sideband_length,
                  const void *return_address) {
  const uint32_t field = instance & 0xfffff;
  // The size leaves out the job's own header: 40 bytes, or 56 with a return address. It must equal
  // what the put calls below write, because the reader finds the next chunk by it.
  const uint32_t body = (return_address != nullptr ? 16 : 0) + 16 + 8 + 16;
  job_writer w(position);
  w.put64(chunk_header(CHUNK_JOB, field, body));
  if (return_address != nullptr)
    w.put_buffer(CHUNK_RETURN_ADDRESS, reinterpret_cast<uint64_t>(return_address), 0);
  w.put_buffer(CHUNK_CONTROL_INPUT, reinterpret_cast<uint64_t>(control), control_length);
  // A job addressed to no instance may carry a different set of flags from one addressed to an
  // instance, so the mask depends on the cut-down instance field.
  w.put_flags(CHUNK_CONTROL_FLAGS,
              flags & (field == AJM_NO_INSTANCE ? 0xc0018007ull : 0x60000000e7ffull));
  w.put_buffer(CHUNK_SIDEBAND, reinterpret_cast<uint64_t>(sideband), sideband_length);
  return w.finish();
}

struct AjmBufferArg {
  uint64_t address;
  uint64_t length;
};

void *job_run_split(uint8_t *position, uint32_t instance, uint64_t flags,
                    const AjmBufferArg *inputs, uint64_t input_count, const AjmBufferArg *outputs,
                    uint64_t output_count, void *sideband, uint64_t sideband_length,
                    const void *return_address) {
  // Two inputs and one output without a return address make 32 + 8 + 16 + 16 = 72 bytes. The
  // counts are not limited here; read_job refuses a job with more than AJM_MAX_BUFFERS of either.
  const uint64_t body =
      (return_address != nullptr ? 16 : 0) + 16 * input_count + 8 + 16 * output_count + 16;
  job_writer w(position);
  w.put64(chunk_header(CHUNK_JOB, instance, static_cast<uint32_t>(body)));
  if (return_address != nullptr)
    w.put_buffer(CHUNK_RETURN_ADDRESS, reinterpret_cast<uint64_t>(return_address), 0);
  // The arrays are the game's: each element is read through the copy path.
  auto element = [](const AjmBufferArg *array, uint64_t i, AjmBufferArg *out) {
    return guest_read(out, reinterpret_cast<const uint8_t *>(array) + i * sizeof *out);
  };
  for (uint64_t i = 0; i < input_count; ++i) {
    AjmBufferArg in{};
    // An unreadable element gives the game a null position. Words flushed before this point stay
    // in its memory.
    if (!element(inputs, i, &in)) return nullptr;
    w.put_buffer(CHUNK_INPUT, in.address, in.length);
  }
  w.put_flags(CHUNK_RUN_FLAGS, flags & 0xe00000001fffull);
  for (uint64_t i = 0; i < output_count; ++i) {
    AjmBufferArg out{};
    if (!element(outputs, i, &out)) return nullptr;
    w.put_buffer(CHUNK_OUTPUT, out.address, out.length);
  }
  w.put_buffer(CHUNK_SIDEBAND, reinterpret_cast<uint64_t>(sideband), sideband_length);
  return w.finish();
}

void *job_run(uint8_t *position, uint32_t instance, uint64_t flags, const void *input,
              uint64_t input_length, void *output, uint64_t output_length, void *sideband,
              uint64_t sideband_length, const void *return_address) {
  // This is the job_run_split layout with one input and one output, so the body is 56 bytes, or 72
  // with a return address.
  const uint64_t body = (return_address != nullptr ? 16 : 0) + 16 + 8 + 16 + 16;
  job_writer w(position);
  w.put64(chunk_header(CHUNK_JOB, instance, static_cast<uint32_t>(body)));
  if (return_address != nullptr)
    w.put_buffer(CHUNK_RETURN_ADDRESS, reinterpret_cast<uint64_t>(return_address), 0);
  w.put_buffer(CHUNK_INPUT, reinterpret_cast<uint64_t>(input), input_length);
  w.put_flags(CHUNK_RUN_FLAGS, flags & 0xe00000001fffull);
  w.put_buffer(CHUNK_OUTPUT, reinterpret_cast<uint64_t>(output), output_length);
  w.put_buffer(CHUNK_SIDEBAND, reinterpret_cast<uint64_t>(sideband), sideband_length);
  return w.finish();
}

// --- running a job ------------------------------------------------------------

// Gapless parameters of a control job; returns the result bits.
uint32_t set_gapless(AjmInstance &in, uint32_t new_total, uint16_t new_skip) {
  // What has already been used up is worked out from the old values first, so that new limits
  // apply to the whole stream and not from this moment on.
  const uint32_t consumed = in.gapless_total - in.gapless_remaining;
  const uint16_t skipped = static_cast<uint16_t>(in.gapless_skip - in.skip_remaining);
  auto set_skip = [&](uint16_t k) {
    in.gapless_skip = k;
    in.skip_remaining = static_cast<uint16_t>(k - skipped);
  };
  // Two zeros mean that gapless handling is switched off. Each value is cleared only if none of it
  // has been used yet, and the job is told of an invalid parameter if either one had been started.
  if (new_total == 0 && new_skip == 0) {
    if (consumed == 0) in.gapless_total = in.gapless_remaining = 0;
    if (skipped == 0) set_skip(0);
    return consumed == 0 && skipped == 0 ? 0 : AJM_RESULT_INVALID_PARAMETER;
  }
  uint32_t result = 0;
  if (new_total != 0) {
    // The new total may not lie below what was already consumed. With total 1000 and 400
    // remaining, 600 are consumed: a new total of 1500 leaves 900, and 700 leaves 100, the
    // unsigned subtraction wrapping back to the right value. A refused total leaves the old one in
    // place.
    if (new_total >= consumed) {
      in.gapless_remaining += new_total - in.gapless_total;
      in.gapless_total = new_total;
    } else {
      result = AJM_RESULT_INVALID_PARAMETER;
    }
  }
  if (new_skip != 0) {
    // The same rule as for the total: with a skip of 100 and 30 left, 70 are done, so a new skip
    // of 80 leaves 10 and one of 60 is refused. The total above is applied or refused
    // independently of this.
    if (new_skip >= skipped)
      set_skip(new_skip);
    else
      result = AJM_RESULT_INVALID_PARAMETER;
  }
  return result;
}

// The control input: the parts its flags announce, each only while the
// buffer still holds it.
uint32_t read_control(AjmInstance &instance, const AjmJob &job) {
  // Only the first 48 bytes are ever read: they are copied in first, and a
  // control input the game cannot read makes the parameters invalid.
  uint8_t control[48] = {};
  // A null address counts as an empty control input, so none of the parts below is read. The real
  // length, not the 48-byte copy, decides which parts are present.
  const uint64_t length = job.control.address != 0 ? job.control.size : 0;
  if (!guest_copy_in(control, reinterpret_cast<const void *>(job.control.address),
                     length < sizeof control ? length : sizeof control))
    return AJM_RESULT_INVALID_PARAMETER;
  uint64_t at = 0;
  uint32_t result = 0;
  // The parts lie one behind another in a fixed order, so one that is not used must still be
  // stepped over. With all four flags set, gapless starts at 24, resample at 32 and initialize at
  // 40, whose four bytes end at 44, inside the copy.
  if ((job.flags & AJM_FLAG_FORMAT) && length - at >= 24) at += 24;
  bool stop = false;
  if (job.flags & AJM_FLAG_GAPLESS) {
    if (length - at >= 8) {
      uint32_t total;
      uint16_t skip;
      memcpy(&total, control + at, 4);
      memcpy(&skip, control + at + 4, 2);
      result = set_gapless(instance, total, skip);
      at += 8;
    } else if (job.flags & AJM_FLAG_RESAMPLE) {
      stop = true;
    }
  }
  if (stop) return result;
  if ((job.flags & AJM_FLAG_RESAMPLE) && length - at >= 8) at += 8;
  if ((job.flags & AJM_FLAG_INITIALIZE) && length - at >= 8 && instance.codec == AJM_CODEC_ATRAC9) {
    memcpy(instance.at9_config, control + at, 4);
    at9_reset(instance);
  }
  return result;
}

// Indexed by channel count. Each mask has as many bits set as there are channels; 0 stands for
// counts without a mask, and write_sideband also reports 0 for more than 8 channels.
constexpr uint32_t channel_masks[9] = {0, 0x4, 0x3, 0, 0x33, 0, 0x60f, 0, 0x63f};

// The sideband: the result record, then each record its flag asks for,
// while it fits.
// The records are put together here and copied out in one piece.
void write_sideband(const AjmInstance &in, const AjmJob &job, const AjmJobResult &r) {
  uint8_t *guest = reinterpret_cast<uint8_t *>(job.sideband.address);
  if (!job.has_sideband || guest == nullptr) return;
  // The size is the sum of the largest record set, in the order the records are written below. A
  // new record needs room here as well, since fits is measured against this size at most.
  uint8_t sideband[8 + 16 + 24 + 8 + 8 + 16] = {};
  const uint64_t size = job.sideband.size < sizeof sideband ? job.sideband.size : sizeof sideband;
  uint64_t at = 8;
  // The offset moves only when a record is written, so records close up when one is not asked for
  // or does not fit. With only the stream and gapless flags, they start at 8 and 24.
  auto fits = [&](uint64_t n) { return at + n <= size; };
  auto put = [&](const void *data, uint64_t n) {
    memcpy(sideband + at, data, n);
    at += n;
  };
  if (size >= 8) {
    memcpy(sideband, &r.result, 4);
    memcpy(sideband + 4, &r.internal, 4);
  }
  if ((job.flags & AJM_FLAG_STREAM) && fits(16)) {
    const uint32_t record[2] = {static_cast<uint32_t>(r.input_used),
                                static_cast<uint32_t>(r.output_written)};
    put(record, 8);
    put(&in.samples_since_reset, 8);
  }
  if ((job.flags & AJM_FLAG_FORMAT) && fits(24)) {
    const AjmStreamInfo &s = in.stream;
    uint32_t bit_rate = in.mp3_bit_rate;
    if (in.codec == AJM_CODEC_ATRAC9) {
      // A superframe's bits divided by its playing time. With 384 bytes, 48000 Hz and 4 frames of
      // 256 samples this is 384 * 48000 * 8 / 1024 = 144000. The product is formed in 64 bits, and
      // a stream not yet described has divisor 0 and reports 0.
      const uint64_t divisor = uint64_t{s.frames_per_superframe} * s.samples_per_frame;
      bit_rate =
          divisor == 0
              ? 0
              : static_cast<uint32_t>(uint64_t{s.superframe_size} * s.sample_rate * 8 / divisor);
    }
    const uint32_t record[6] = {s.channels,    s.channels <= 8 ? channel_masks[s.channels] : 0,
                                s.sample_rate, in.sample_format,
                                bit_rate,      0};
    put(record, 24);
  }
  bool frames_fit = true;
  if (job.flags & AJM_FLAG_GAPLESS) {
    if (fits(8)) {
      const uint16_t shorts[2] = {in.skip_remaining, in.samples_dropped};
      put(&in.gapless_remaining, 4);
      put(shorts, 4);
    } else {
      frames_fit = false;
    }
  }
  if ((job.flags & AJM_FLAG_MULTIPLE_FRAMES) && frames_fit && fits(8)) {
    const uint64_t frames = r.frames;
    put(&frames, 8);
  }
  if ((job.flags & AJM_FLAG_CODEC_INFO) && fits(16)) {
    uint8_t record[16] = {};
    if (in.codec == AJM_CODEC_ATRAC9) {
      const uint32_t words[4] = {in.stream.superframe_size, in.stream.frames_per_superframe,
                                 in.superframe_left, in.stream.samples_per_frame};
      memcpy(record, words, 16);
    } else {
      const uint32_t h = in.mp3_header;
      memcpy(record, &h, 4);
      record[4] = ((h >> 16) & 1) == 0;
      record[5] = (h >> 6) & 3;
      record[6] = (h >> 4) & 3;
      record[7] = (h >> 3) & 1;
      record[8] = (h >> 2) & 1;
      record[9] = h & 3;
    }
    put(record, 16);
  }
  // The offset starts at 8 even when the sideband is too small for the result, so a size below 8
  // must copy nothing.
  guest_copy_out(guest, sideband, size >= 8 ? at : 0);
}

// Zeroes `length` bytes of the game's memory in pieces; stops at the first
// piece it may not write.
void zero_guest(uint8_t *guest, uint64_t length) {
  static const uint8_t zeros[4096] = {};
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = length - done < sizeof zeros ? length - done : sizeof zeros;
    if (!guest_copy_out(guest + done, zeros, n)) return;
    done += n;
  }
}

void run_job(AjmContext &context, const AjmJob &job) {
  uint8_t *sideband = reinterpret_cast<uint8_t *>(job.sideband.address);
  const bool has_result = job.has_sideband && sideband != nullptr && job.sideband.size >= 8;
  // The result is cleared before the job is examined, so an early return does not leave the values
  // of an earlier job in it.
  if (has_result) zero_guest(sideband, 8);
  if (job.instance == AJM_NO_INSTANCE) {
    if (job.has_sideband && sideband != nullptr) zero_guest(sideband, job.sideband.size);
    return;
  }
  const uint32_t slot = job.instance & 0x3fff;
  AjmInstance &instance = context.instances[slot];
  if (slot == 0 || !instance.in_use) {
    // Only the first four bytes, the result, are set; the internal code beside it stays at the
    // zero written above.
    if (has_result) guest_write(sideband, uint32_t{0x80000004});
    return;
  }
  // The reset comes before the control input is read. Afterwards nothing counts as consumed or
  // skipped, so set_gapless accepts whatever new values the same job brings.
  if (job.flags & AJM_FLAG_RESET) {
    instance.gapless_remaining = instance.gapless_total;
    instance.samples_dropped = 0;
    instance.samples_since_reset = 0;
    instance.mp3_frames = 0;
    instance.skip_remaining = instance.gapless_skip;
    runtime_mp3_reset(instance.mp3);
    if (instance.codec == AJM_CODEC_ATRAC9 && instance.ready) at9_reset(instance);
  }
  AjmJobResult r{};
  // Result bits from the control input are put in r before decoding, and the decoder is handed the
  // same record, so one sideband result serves both steps.
  if (job.has_control) r.result = read_control(instance, job);
  ajm_decode_job(instance, job, r);
  if (r.result != 0 && ajm_trace())
    printf(
        "Audio trace: Ajm job instance %u flags %#llx -> result %#x internal %d; input %llu/%llu "
        "used, output %llu/%llu written, frames %u\n",
        job.instance, static_cast<unsigned long long>(job.flags), r.result, r.internal,
        static_cast<unsigned long long>(r.input_used),
        static_cast<unsigned long long>(r.input_total),
        static_cast<unsigned long long>(r.output_written),
        static_cast<unsigned long long>(r.output_capacity), r.frames);
  write_sideband(instance, job, r);
}

// --- the job stream -------------------------------------------------------------

struct ChunkHeader {
  uint32_t kind, payload, size;
};

// The caller must have checked that 8 bytes are left. Copying the word puts no demand on the
// alignment of the address.
ChunkHeader read_header(const uint8_t *at) {
  uint64_t word;
  memcpy(&word, at, 8);
  return {static_cast<uint32_t>(word & 0x3f), static_cast<uint32_t>((word >> 6) & 0xfffff),
          static_cast<uint32_t>(word >> 32)};
}

// Reads a job body of the given length; false with the offset of the
// sub-chunk that makes the job malformed. Every sub-chunk must lie inside
// the body.
bool read_job(const uint8_t *body, uint64_t length, AjmJob &job, uint64_t *bad_offset) {
  uint64_t at = 0;
  while (at < length) {
    *bad_offset = at;
    // The offset is recorded before each check, so on failure it names the sub-chunk at fault,
    // counted from the start of the body.
    if (length - at < 8) return false;
    const ChunkHeader h = read_header(body + at);
    const bool flags_chunk = h.kind == CHUNK_CONTROL_FLAGS || h.kind == CHUNK_RUN_FLAGS;
    const uint64_t chunk = flags_chunk ? 8 : 16;
    if (length - at < chunk) return false;
    uint64_t address = 0;
    if (!flags_chunk) memcpy(&address, body + at + 8, 8);
    const AjmBuffer buffer{address, h.size};
    // Sub-chunks are accepted in any order. Inputs and outputs add up to AJM_MAX_BUFFERS each,
    // while a repeated control input, sideband or flags chunk replaces the earlier one. An unknown
    // kind fails because its length cannot be known.
    switch (h.kind) {
      case CHUNK_INPUT:
        if (job.input_count == AJM_MAX_BUFFERS) return false;
        job.inputs[job.input_count++] = buffer;
        break;
      case CHUNK_OUTPUT:
        if (job.output_count == AJM_MAX_BUFFERS) return false;
        job.outputs[job.output_count++] = buffer;
        break;
      case CHUNK_CONTROL_INPUT:
        job.control = buffer;
        job.has_control = true;
        break;
      case CHUNK_SIDEBAND:
        job.sideband = buffer;
        job.has_sideband = true;
        break;
      case CHUNK_CONTROL_FLAGS:
      case CHUNK_RUN_FLAGS:
        job.flags = uint64_t{h.payload} << 32 | h.size;
        job.has_flags = true;
        break;
      case CHUNK_RETURN_ADDRESS:
        break;
      default:
        return false;
    }
    at += chunk;
  }
  return true;
}

}  // namespace

bool ajm_read_batch(const uint8_t *stream, uint64_t length, void (*run)(void *, const AjmJob &),
                    void *user, uint64_t *bad_offset) {
  uint64_t at = 0;
  while (at < length) {
    *bad_offset = at;
    if (length - at < 8) return false;
    const ChunkHeader h = read_header(stream + at);
    if (h.kind == CHUNK_INLINE) {
      // Inline data is not interpreted, only stepped over with the same rounding to 8 that
      // job_inline uses: a size of 13 advances by 8 + 16 = 24.
      at += 8 + ((uint64_t{h.size} + 7) & ~uint64_t{7});
      continue;
    }
    // The sum is formed in 64 bits, so a large size cannot wrap round to a position inside the
    // batch. The body must end within the stream before read_job sees it.
    const uint64_t next = at + 8 + h.size;
    if (h.kind != CHUNK_JOB || h.size == 0 || next > length) return false;
    AjmJob job{};
    job.instance = h.payload;
    uint64_t sub = 0;
    // The offset inside the body is turned into one in the batch: for a job at 16 whose sub-chunk
    // at body offset 16 is bad, it is 16 + 8 + 16 = 40.
    if (!read_job(stream + at + 8, h.size, job, &sub)) {
      *bad_offset = at + 8 + sub;
      return false;
    }
    // A job must carry a flags chunk. Here the reported offset stays at the job's own header, as
    // no single sub-chunk is at fault.
    if (!job.has_flags) return false;
    // Each job runs as soon as it is read, so the jobs ahead of a malformed chunk have already
    // taken effect when false is returned. The job is a local object, valid only during the call.
    run(user, job);
    at = next;
  }
  return true;
}

namespace {

// The game's batch copied in, 64 KiB at a time so that a length beyond what
// it can read allocates no more than what it can; false when some is not
// readable.
bool copy_batch(const uint8_t *stream, uint32_t length, std::vector<uint8_t> *copy) {
  constexpr uint64_t PIECE = 64 * 1024;
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = length - done < PIECE ? length - done : PIECE;
    // The vector grows only when the piece before it could be read, which ties the memory used to
    // what the game really has there.
    copy->resize(done + n);
    if (!guest_copy_in(copy->data() + done, stream + done, n)) return false;
    done += n;
  }
  return true;
}

int32_t ajm_batch_start(uint32_t context, const uint8_t *guest_stream, uint32_t length, int32_t,
                        AjmBatchError *error, uint32_t *out) {
  if (length % 8 != 0) return AJM_ERROR_MALFORMED_BATCH;
  if (guest_stream == nullptr && length != 0) return AJM_ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> copy;
  // The batch is copied before the lock is taken and is then read only from the copy, so changes
  // the game makes meanwhile cannot alter a size after it was checked. An empty batch passes, runs
  // no jobs and still takes a slot.
  if (!copy_batch(guest_stream, length, &copy) ||
      (out != nullptr && !guest_writable(out, sizeof *out)))
    return AJM_ERROR_INVALID_PARAMETER;
  const uint8_t *stream = copy.data();
  std::lock_guard guard(ajm_mutex);
  AjmContext *c = live(context);
  if (c == nullptr) return AJM_ERROR_BAD_CONTEXT;
  // The slot is found before the jobs run, so a full table is reported without any job having
  // taken effect. The lock held throughout keeps the slot free until it is filled below.
  uint32_t slot = 0;
  while (slot < AJM_MAX_BATCHES && batches[slot].in_use) ++slot;
  if (slot == AJM_MAX_BATCHES) return AJM_ERROR_OUT_OF_RESOURCES;
  uint64_t bad = 0;
  const auto run = [](void *context, const AjmJob &job) {
    ++jobs_run;
    run_job(*static_cast<AjmContext *>(context), job);
  };
  if (!ajm_read_batch(stream, length, run, c, &bad)) {
    AjmBatchError record;
    if (error != nullptr && guest_read(&record, error)) {
      record.code = AJM_ERROR_MALFORMED_BATCH;
      // The chunk's place is given in the game's own memory, not in the copy that was read.
      record.address = reinterpret_cast<uint64_t>(guest_stream) + bad;
      record.offset = static_cast<uint32_t>(bad);
      record.zero = 0;
      guest_write(error, record);
    }
    return AJM_ERROR_MALFORMED_BATCH;
  }
  ++batches_run;
  batches[slot] = {1, context};
  if (out != nullptr) guest_write(out, slot + 1);
  return 0;
}

int32_t ajm_batch_wait(uint32_t context, uint32_t batch) {
  std::lock_guard guard(ajm_mutex);
  if (live(context) == nullptr) return AJM_ERROR_BAD_CONTEXT;
  if (batch < 1 || batch > AJM_MAX_BATCHES || !batches[batch - 1].in_use)
    return AJM_ERROR_BAD_BATCH;
  // The start call returned only after all jobs had run, so there is nothing to wait for. Waiting
  // a second time for the same number gives the bad-batch error unless a new batch has taken the
  // slot.
  batches[batch - 1] = {};
  return 0;
}

int32_t ajm_batch_cancel(uint32_t context, uint32_t batch) {
  std::lock_guard guard(ajm_mutex);
  if (live(context) == nullptr) return AJM_ERROR_BAD_CONTEXT;
  if (batch < 1 || batch > AJM_MAX_BATCHES || !batches[batch - 1].in_use)
    return AJM_ERROR_BAD_BATCH;
  // The jobs have already run, so nothing is undone. The slot stays taken until the game waits for
  // the batch.
  return 0;
}

int32_t ajm_error_dump(void) { return 0; }

// Only the context is checked; nothing is recorded, as jobs reach the game's memory by address
// through the copy path.
int32_t ajm_memory_register(uint32_t context) {
  std::lock_guard guard(ajm_mutex);
  return live(context) != nullptr ? 0 : AJM_ERROR_BAD_CONTEXT;
}

// The parser never reads more than a frame and the frame after it: at most
// 64 KiB of the stream are copied in, a page at a time and only as far as
// the game can read, and the parse sees only those bytes.
int32_t ajm_mp3_parse_frame(const uint8_t *stream, uint32_t length, int32_t parse_tags,
                            mp3_frame_info *out) {
  constexpr uint64_t PAGE = 4096, LIMIT = 64 * 1024;
  if (stream == nullptr || out == nullptr) return AJM_ERROR_INVALID_PARAMETER;
  // Each thread has its own buffer, so this call works without the family's lock. It keeps bytes
  // of earlier calls, which is why the parser is given the count just read.
  static thread_local uint8_t copy[LIMIT];
  const uint64_t wanted = length < LIMIT ? length : LIMIT;
  uint64_t have = 0;
  while (have < wanted) {
    const uint64_t at = reinterpret_cast<uint64_t>(stream) + have;
    // The first piece ends at a page boundary and later ones start on one: a stream 4000 bytes
    // into a page is read as 96 bytes, then 4096 at a time. An unreadable page therefore costs
    // none of the bytes in front of it.
    uint64_t n = PAGE - at % PAGE;
    if (n > wanted - have) n = wanted - have;
    // An unreadable page ends the copying without an error. Whether the bytes gathered so far are
    // enough is left to the parser.
    if (!guest_copy_in(copy + have, stream + have, n)) break;
    have += n;
  }
  mp3_frame_info info{};
  if (runtime_mp3_parse(copy, static_cast<uint32_t>(have), parse_tags, 1, &info) != 0)
    return AJM_ERROR_INVALID_PARAMETER;
  return guest_write(out, info) ? 0 : AJM_ERROR_INVALID_PARAMETER;
}

const runtime_function ajm_functions[] = {
    {"sceAjmInitialize", runtime_host(ajm_initialize)},
    {"sceAjmFinalize", runtime_host(ajm_finalize)},
    {"sceAjmModuleRegister", runtime_host(ajm_module_register)},
    {"sceAjmModuleUnregister", runtime_host(ajm_module_unregister)},
    {"sceAjmInstanceCreate", runtime_host(ajm_instance_create)},
    {"sceAjmInstanceDestroy", runtime_host(ajm_instance_destroy)},
    {"sceAjmInstanceCodecType", runtime_host(ajm_instance_codec)},
    {"sceAjmBatchJobControlBufferRa", runtime_host(job_control)},
    {"sceAjmBatchJobRunBufferRa", runtime_host(job_run)},
    {"sceAjmBatchJobRunSplitBufferRa", runtime_host(job_run_split)},
    {"sceAjmBatchJobInlineBuffer", runtime_host(job_inline)},
    {"sceAjmBatchStartBuffer", runtime_host(ajm_batch_start)},
    {"sceAjmBatchWait", runtime_host(ajm_batch_wait)},
    {"sceAjmBatchCancel", runtime_host(ajm_batch_cancel)},
    {"sceAjmBatchErrorDump", runtime_host(ajm_error_dump)},
    {"sceAjmMemoryRegister", runtime_host(ajm_memory_register)},
    {"sceAjmDecMp3ParseFrame", runtime_host(ajm_mp3_parse_frame)},
};
// Makes the build fail when an entry is added or dropped without this count being changed too.
static_assert(sizeof ajm_functions / sizeof ajm_functions[0] == 17);

}  // namespace

const runtime_function *ajm_table(size_t *count) {
  *count = sizeof ajm_functions / sizeof ajm_functions[0];
  return ajm_functions;
}

extern "C" {

void *runtime_ajm_resolve(const char *name) {
  return runtime_lookup(ajm_functions, sizeof ajm_functions / sizeof ajm_functions[0], name);
}

void runtime_ajm_report(void) {
  printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n", batches_run, jobs_run,
         ajm_frames_decoded);
}

}  // extern "C"
