// Ajm run jobs: frames from a job's input into its output buffers, with the
// instance's superframe position and gapless state (skip at the start, total
// sample count, looping) carried from job to job. Runs inside the batch
// start, under the Ajm lock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/ajm.h"
#include "runner/guest_copy.h"

namespace {

// The job's output buffers, filled in order through the guest-copy path; a
// buffer the game cannot write stops the output (`refused`).
struct AjmOutputCursor {
  const AjmBuffer *buffers;
  uint32_t count;
  uint32_t index;
  uint64_t used;  // bytes written into the current buffer
  uint64_t written, capacity;
  bool refused;

  uint64_t room() const { return capacity - written; }

  void write(const void *data, uint64_t length) {
    const uint8_t *from = static_cast<const uint8_t *>(data);
    while (length != 0 && index < count) {
      const AjmBuffer &b = buffers[index];
      const uint64_t n = std::min<uint64_t>(length, b.size - used);
      if (n != 0 && b.address != 0 &&
          !guest_copy_out(reinterpret_cast<uint8_t *>(b.address) + used, from, n)) {
        refused = true;
        index = count;
        return;
      }
      from += n;
      length -= n;
      used += n;
      written += n;
      if (used == b.size) {
        ++index;
        used = 0;
      }
    }
  }
};

// The job's input: one buffer, or several joined into a copy.
struct AjmInput {
  const uint8_t *at;
  uint64_t left;
  uint64_t total;
  uint8_t *copy;

  void advance(uint64_t n) {
    n = std::min(n, left);
    at += n;
    left -= n;
  }
};

uint32_t bytes_per_sample(const AjmInstance &in) { return in.sample_format == 0 ? 2 : 4; }

// Samples the next frame may still deliver, per channel, under the skip and
// the gapless total.
uint64_t deliverable(const AjmInstance &in, uint64_t frame_samples) {
  uint64_t n = frame_samples - std::min<uint64_t>(frame_samples, in.skip_remaining);
  if (in.gapless_total != 0) n = std::min<uint64_t>(n, in.gapless_remaining);
  return n;
}

// Takes s samples to skip, n to deliver, w that fit: returns w.
uint64_t take_samples(AjmInstance &in, uint64_t decoded, const AjmOutputCursor &out,
                      uint64_t *first) {
  const uint64_t s = std::min<uint64_t>(decoded, in.skip_remaining);
  in.skip_remaining = static_cast<uint16_t>(in.skip_remaining - s);
  uint64_t n = decoded - s;
  if (in.gapless_total != 0) n = std::min<uint64_t>(n, in.gapless_remaining);
  const uint64_t frame_bytes = uint64_t{in.stream.channels} * bytes_per_sample(in);
  const uint64_t w = std::min(n, out.room() / frame_bytes);
  *first = s;
  return w;
}

// One sample in the output format (0 16-bit, 1 32-bit, else float) at `at`.
void store_sample(uint8_t *at, uint32_t format, int16_t sample) {
  if (format == 0) {
    memcpy(at, &sample, 2);
  } else if (format == 1) {
    const int32_t wide =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(sample)) << 16);
    memcpy(at, &wide, 4);
  } else {
    const float f = sample / 32768.0f;
    memcpy(at, &f, 4);
  }
}

void store_sample(uint8_t *at, uint32_t format, float sample) {
  const float c = std::clamp(sample, -1.0f, 1.0f);
  if (format == 0) {
    const int16_t v = static_cast<int16_t>(c * 32767.0f);
    memcpy(at, &v, 2);
  } else if (format == 1) {
    const int32_t v = static_cast<int32_t>(static_cast<double>(c) * 2147483647.0);
    memcpy(at, &v, 4);
  } else {
    memcpy(at, &c, 4);
  }
}

// Writes frames [first, first + frames) of interleaved `pcm` in the output
// format: converted in one loop into a staging block, which goes to the
// output in one copy. `planar` writes each channel's run in turn.
template <typename Sample>
void put_frames(AjmOutputCursor &out, uint32_t format, const Sample *pcm, uint64_t first,
                uint64_t frames, uint32_t channels, bool planar) {
  constexpr uint64_t STAGED = 2304;  // a stereo MP3 frame; an ATRAC9 frame holds at most 2048
  alignas(4) uint8_t staging[STAGED * 4];
  const uint32_t size = format == 0 ? 2 : 4;
  uint64_t staged = 0;
  auto put = [&](Sample sample) {
    store_sample(staging + staged * size, format, sample);
    if (++staged == STAGED) {
      out.write(staging, staged * size);
      staged = 0;
    }
  };
  if (planar) {
    for (uint32_t c = 0; c < channels; ++c)
      for (uint64_t i = first; i < first + frames; ++i) put(pcm[i * channels + c]);
  } else {
    for (uint64_t i = first * channels; i < (first + frames) * channels; ++i) put(pcm[i]);
  }
  if (staged != 0) out.write(staging, staged * size);
}

// One ATRAC9 frame: 0, or the codec-error bits with the decoder's code in
// internal.
uint32_t at9_frame(AjmInstance &in, AjmInput &input, AjmOutputCursor &out, int32_t &internal,
                   uint64_t &written) {
  written = 0;
  const uint32_t channels = in.stream.channels;
  const uint32_t spf = in.stream.samples_per_frame;
  if (channels == 0 || uint64_t{channels} * spf > 2048) return AJM_RESULT_CODEC_ERROR;
  int16_t pcm[2048];
  int used = 0;
  auto decode = [&]() {
    const int r = Atrac9Decode(in.at9, input.at, input.left, pcm, &used);
    if (r != 0) return r;
    ++ajm_frames_decoded;
    input.advance(static_cast<uint64_t>(used));
    in.superframe_left -= std::min<uint32_t>(in.superframe_left, static_cast<uint32_t>(used));
    return 0;
  };
  const int r = decode();
  if (r != 0) {
    internal = r;
    return AJM_RESULT_CODEC_ERROR;
  }
  uint64_t s = 0;
  const uint64_t w = take_samples(in, spf, out, &s);
  put_frames(out, in.sample_format, pcm, s, w, channels, (in.codec_flags & 0x100) != 0);
  written = w;
  in.samples_dropped = static_cast<uint16_t>(in.samples_dropped + (spf - w));
  in.frame_index += 1;
  bool ended_now = false;
  if (in.gapless_total != 0) {
    const uint32_t before = in.gapless_remaining;
    in.gapless_remaining -= static_cast<uint32_t>(std::min<uint64_t>(w, in.gapless_remaining));
    ended_now = before != 0 && in.gapless_remaining == 0;
  }
  const uint32_t fps = std::max<uint32_t>(in.stream.frames_per_superframe, 1);
  if (in.frame_index % fps != 0) {
    if (!ended_now) return 0;
    // The stream ended inside the superframe: its other frames are decoded
    // and dropped.
    while (input.left != 0 && in.frame_index % fps != 0) {
      if (decode() != 0) break;
      in.frame_index += 1;
    }
  }
  input.advance(in.superframe_left);
  in.frame_index = 0;
  in.superframe_left = in.stream.superframe_size;
  return 0;
}

uint32_t mp3_frame(AjmInstance &in, AjmInput &input, AjmOutputCursor &out, int32_t &internal,
                   uint64_t &written) {
  written = 0;
  float pcm[1152 * 2];
  int channels = 0;
  const uint64_t size = std::min<uint64_t>(in.stream.superframe_size, input.left);
  const int d =
      runtime_mp3_decode(in.mp3, input.at, static_cast<uint32_t>(size), pcm, 1152, &channels);
  input.advance(size);
  in.superframe_left = 0;
  if (d < 0 || (d > 0 && static_cast<uint32_t>(channels) != in.stream.channels)) {
    internal = -1;
    return AJM_RESULT_CODEC_ERROR;
  }
  ++ajm_frames_decoded;
  uint64_t s = 0;
  const uint64_t w = take_samples(in, static_cast<uint64_t>(d), out, &s);
  put_frames(out, in.sample_format, pcm, s, w, in.stream.channels, false);
  written = w;
  in.samples_dropped = static_cast<uint16_t>(in.samples_dropped + (d - w));
  if (in.gapless_total != 0)
    in.gapless_remaining -= static_cast<uint32_t>(std::min<uint64_t>(w, in.gapless_remaining));
  return 0;
}

uint32_t le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A RIFF header before ATRAC9 data: "fmt " gives the configuration word,
// "fact" the gapless total and skip, "data" where the frames begin.
void riff_walk(AjmInstance &in, AjmInput &input) {
  if (input.left < 20) {
    input.advance(12);
    return;
  }
  uint64_t at = 12;
  for (;;) {
    if (input.left - std::min(at, input.left) < 8) {
      input.advance(at);
      return;
    }
    const uint8_t *chunk = input.at + at;
    const uint32_t size = le32(chunk + 4);
    const uint64_t have = input.left - at;
    if (memcmp(chunk, "data", 4) == 0) {
      input.advance(at + 8);
      return;
    }
    if (memcmp(chunk, "fmt ", 4) == 0 && size >= 52 && have >= 60) {
      memcpy(in.at9_config, chunk + 8 + 44, 4);
      at9_reset(in);
    } else if (memcmp(chunk, "fact", 4) == 0 && size >= 12 && have >= 20) {
      in.gapless_total = in.gapless_remaining = le32(chunk + 8);
      in.gapless_skip = in.skip_remaining = static_cast<uint16_t>(le32(chunk + 12));
      in.samples_dropped = 0;
    }
    at += 8 + uint64_t{size};
  }
}

}  // namespace

void at9_reset(AjmInstance &in) {
  Atrac9ReleaseHandle(in.at9);
  in.at9 = Atrac9GetHandle();
  const int result = in.at9 != nullptr ? Atrac9InitDecoder(in.at9, in.at9_config) : -1;
  in.ready = result == 0;
  if (in.ready) {
    Atrac9CodecInfo info;
    Atrac9GetCodecInfo(in.at9, &info);
    in.stream = {
        static_cast<uint32_t>(info.channels),
        static_cast<uint32_t>(info.channel_config_index),
        static_cast<uint32_t>(info.sample_rate),
        static_cast<uint32_t>(info.superframe_size),
        static_cast<uint32_t>(info.frames_in_superframe),
        static_cast<uint32_t>(info.frame_samples),
        static_cast<uint32_t>(info.wlength),
        {info.config_data[0], info.config_data[1], info.config_data[2], info.config_data[3]}};
  }
  in.frame_index = 0;
  in.superframe_left = in.stream.superframe_size;
  if (ajm_trace())
    printf(
        "Audio trace: ATRAC9 init %s: %d ch, %d Hz, frame %d samples, %d frames/superframe, "
        "superframe %d bytes, format %d, flags %#x\n",
        in.ready ? "ok" : "FAILED", in.stream.channels, in.stream.sample_rate,
        in.stream.samples_per_frame, in.stream.frames_per_superframe, in.stream.superframe_size,
        in.sample_format, in.codec_flags);
}

void ajm_decode_job(AjmInstance &in, const AjmJob &job, AjmJobResult &r) {
  AjmInput input{};
  for (uint32_t i = 0; i < job.input_count; ++i) input.total += job.inputs[i].size;
  AjmOutputCursor out{job.outputs, job.output_count, 0, 0, 0, 0, false};
  for (uint32_t i = 0; i < job.output_count; ++i) out.capacity += job.outputs[i].size;
  r.input_total = input.total;
  r.output_capacity = out.capacity;
  // The input is always copied out of the game's memory: a buffer it cannot
  // read whole makes the job's parameters invalid. A single null input is
  // no input, as before.
  const bool no_input = job.input_count == 1 && job.inputs[0].address == 0;
  if (job.input_count >= 1 && !no_input) {
    input.copy = static_cast<uint8_t *>(malloc(std::max<uint64_t>(input.total, 1)));
    if (input.copy == nullptr) {
      r.result |= AJM_RESULT_CODEC_ERROR;
      return;
    }
    uint64_t at = 0;
    for (uint32_t i = 0; i < job.input_count; ++i) {
      if (job.inputs[i].address == 0) {
        memset(input.copy + at, 0, job.inputs[i].size);
      } else if (!guest_copy_in(input.copy + at,
                                reinterpret_cast<const void *>(job.inputs[i].address),
                                job.inputs[i].size)) {
        free(input.copy);
        r.result |= AJM_RESULT_INVALID_PARAMETER;
        return;
      }
      at += job.inputs[i].size;
    }
    input.at = input.copy;
  }
  input.left = input.at != nullptr ? input.total : 0;
  if (input.left == 0) {
    free(input.copy);
    return;
  }

  for (;;) {
    if (in.gapless_loop && in.gapless_total != 0 && in.gapless_remaining == 0) {
      in.gapless_remaining = in.gapless_total;
      in.samples_dropped = 0;
      in.skip_remaining = in.gapless_skip;
      in.samples_since_reset = 0;
      in.mp3_frames = 0;
    }
    if (in.codec == AJM_CODEC_ATRAC9 && (in.codec_flags & 1) && input.left >= 4 &&
        memcmp(input.at, "RIFF", 4) == 0) {
      riff_walk(in, input);
      in.samples_since_reset = 0;
    }
    if (in.codec == AJM_CODEC_MP3) {
      if (input.left < 4) {
        r.result |= AJM_RESULT_PARTIAL_INPUT;
        break;
      }
      mp3_frame_info info;
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(input.left, 0xffffffff));
      if (runtime_mp3_parse(input.at, length, (in.codec_flags & 1) == 0, 1, &info) != 0) {
        r.result |= AJM_RESULT_CODEC_ERROR;
        r.internal = -1;
        break;
      }
      in.stream.channels = info.channels;
      in.stream.sample_rate = info.sample_rate;
      in.mp3_bit_rate = info.bit_rate;
      in.stream.superframe_size = in.superframe_left = static_cast<uint32_t>(info.frame_size);
      in.stream.frames_per_superframe = 1;
      in.stream.samples_per_frame = info.samples;
      in.mp3_header = uint32_t{input.at[0]} << 24 | uint32_t{input.at[1]} << 16 |
                      uint32_t{input.at[2]} << 8 | input.at[3];
      // The checked tag is a byte 0xb4 and a CRC-8 after the frame's main
      // data: now and then an audio frame reads as one by chance (a few in a
      // two-minute file), and taking it would restart the skip (up to 65535
      // samples) and the total in the middle of the stream. It counts only in
      // the stream's first frame; the tags with a name (Xing, Info, VBRI)
      // count wherever a stream starts again.
      const bool tag_counts = info.tag_kind != MP3_TAG_CHECKED || in.mp3_frames == 0;
      if (tag_counts && (info.encoder_delay != 0 || info.total_samples != 0)) {
        in.gapless_skip = in.skip_remaining = static_cast<uint16_t>(info.encoder_delay);
        in.gapless_total = in.gapless_remaining = info.total_samples;
        in.samples_dropped = 0;
      }
      if (r.result & AJM_RESULT_INVALID_PARAMETER) {
        r.result = AJM_RESULT_INVALID_PARAMETER;
        break;
      }
    }
    if (!in.ready) {
      r.result |= AJM_RESULT_NOT_INITIALIZED;
      break;
    }
    if (!(in.gapless_total != 0 && in.gapless_remaining == 0)) {
      const uint64_t needed =
          deliverable(in, in.stream.samples_per_frame) * in.stream.channels * bytes_per_sample(in);
      if (out.room() < needed) {
        r.result |= AJM_RESULT_OUTPUT_TOO_SMALL;
        if (input.left < in.superframe_left) r.result |= AJM_RESULT_PARTIAL_INPUT;
        break;
      }
    }
    if (input.left < in.superframe_left) {
      r.result |= AJM_RESULT_PARTIAL_INPUT;
      break;
    }
    if (r.result != 0) {
      r.result = AJM_RESULT_INVALID_PARAMETER;
      break;
    }
    uint64_t written = 0;
    const uint32_t frame = in.codec == AJM_CODEC_ATRAC9
                               ? at9_frame(in, input, out, r.internal, written)
                               : mp3_frame(in, input, out, r.internal, written);
    in.samples_since_reset += written;
    if (in.codec == AJM_CODEC_MP3) in.mp3_frames += 1;
    r.frames += 1;
    r.result |= frame;
    if (out.refused) {
      r.result |= AJM_RESULT_INVALID_PARAMETER;
      break;
    }
    if (frame != 0 || !(job.flags & AJM_FLAG_MULTIPLE_FRAMES)) break;
  }
  r.input_used = input.at != nullptr ? input.total - input.left : 0;
  r.output_written = out.written;
  free(input.copy);
}

size_t ajm_frames_decoded;

namespace {
int trace_left = -1;
}  // namespace

bool ajm_trace(void) {
  if (trace_left < 0) {
    const char *value = getenv("TOVI_AUDIO_TRACE");
    const bool on = value != nullptr && value[0] == '1';
    trace_left = on ? 399 : 0;
    return on;
  }
  if (trace_left > 0) {
    --trace_left;
    return true;
  }
  return false;
}
