// MPEG audio frames: the header and encoder-tag parser, done by hand and
// bounded by the bytes given, and the frame decoder, which is FFmpeg's.
#include "runner/mp3.h"

#include <cstdlib>
#include <cstring>

#include "runner/codec_packet.h"

namespace {

// Declared ahead because the two parsers call each other: parse_frame hands a valid header to
// parse_tags, which calls parse_frame again for the frame behind a VBRI tag.
int parse_frame(const uint8_t *stream, uint32_t length, bool tags, bool check_layer,
                bool follow_vbri, mp3_frame_info *out);

// kbit/s by version field (0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1) and
// bit-rate index.
constexpr uint16_t bit_rates[4][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0},
    {},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};
// Rows follow the version field and columns the header's rate index. A zero here or in bit_rates
// marks a combination parse_frame refuses, which also keeps its frame size division from dividing
// by zero.
constexpr uint32_t sample_rates[4][4] = {
    {11025, 12000, 8000, 0}, {}, {22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};

uint32_t be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t be16(const uint8_t *p) { return uint32_t{p[0]} << 8 | p[1]; }

// n bits at a bit position of the frame, most significant first; bits past
// the frame's end read as zero.
uint32_t frame_bits(const uint8_t *frame, uint32_t size, uint64_t position, int n) {
  uint32_t value = 0;
  for (int i = 0; i < n; ++i, ++position) {
    const uint64_t byte = position / 8;
    const uint32_t bit = byte < size ? (frame[byte] >> (7 - position % 8)) & 1 : 0;
    value = value << 1 | bit;
  }
  return value;
}

// The checked tag's CRC-8 (polynomial 0x45, register starting at 0xff).
uint8_t tag_crc(const uint8_t *data, int length) {
  // The polynomial is folded in when the data bit equals the bit shifted out. From 0xff, a first
  // data bit of 1 gives 0xfe, then 0xfe ^ 0x45 = 0xbb.
  uint8_t reg = 0xff;
  for (int i = 0; i < length; ++i) {
    for (int b = 7; b >= 0; --b) {
      const int data_bit = (data[i] >> b) & 1;
      const int top = reg >> 7;
      reg = static_cast<uint8_t>(reg << 1);
      if (data_bit == top) reg ^= 0x45;
    }
  }
  return reg;
}

// The encoder tags of a frame whose header is already in out. follow_vbri:
// whether a VBRI frame may look at the next frame (only one level deep).
void parse_tags(const uint8_t *stream, uint32_t length, uint32_t header, bool follow_vbri,
                mp3_frame_info *out) {
  // Reads stay inside both the bytes given and this frame, so a truncated frame is searched as far
  // as it goes.
  const uint32_t frame = length < out->frame_size ? length : static_cast<uint32_t>(out->frame_size);
  if (frame <= 4) return;
  const bool mpeg1 = ((header >> 19) & 3) == 3;
  const bool mono = out->channels == 1;
  const uint32_t channels = out->channels;
  // The side information follows the 4 header bytes, and 2 CRC bytes more when the protection bit
  // is 0.
  uint64_t position = 4 + (((header >> 16) & 1) == 0 ? 2 : 0);
  // Layer III side information: where the part2_3_length fields lie.
  const uint32_t side_size = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  // Skips the fields before the first granule entry. MPEG-1 stereo: 9 + 3 + 8 = 20 bits, and four
  // entries of 59 bits then fill the 256 bits of the 32-byte side information.
  const uint32_t first_bit = mpeg1 ? 9 + (mono ? 5 : 3) + 4 * channels : 8 + (mono ? 1 : 2);
  const uint32_t entry_bits = mpeg1 ? 59 : 63;
  const uint32_t granules = mpeg1 ? 2 : 1;
  uint64_t main_bits = 0;
  for (uint32_t i = 0; i < granules * channels; ++i)
    main_bits += frame_bits(stream, frame, position * 8 + first_bit + i * entry_bits, 12);
  // The tag is looked for behind the audio data, whose bit lengths are summed and rounded up to
  // bytes. In an MPEG-1 stereo frame without CRC and with all lengths 0, that is byte 4 + 32 = 36.
  position += side_size + (main_bits + 7) / 8;
  // Also keeps the unsigned subtraction for room from wrapping.
  if (position > frame) return;
  const uint8_t *tag = stream + position;
  const uint64_t room = frame - position;

  if (room >= 8 && (memcmp(tag, "Xing", 4) == 0 || memcmp(tag, "Info", 4) == 0)) {
    const uint8_t flags = tag[7];
    uint64_t at = 8;
    bool have_frames = false;
    if (flags & 1) {
      if (at + 4 > room) return;
      out->frame_count = be32(tag + at);
      have_frames = true;
      at += 4;
    }
    // These optional fields are skipped without a bounds check of their own; the at + 24 test
    // below covers them before anything is read.
    if (flags & 2) at += 4;
    if (flags & 4) at += 100;
    if (flags & 8) at += 4;
    if (at + 24 <= room && memcmp(tag + at, "LAME", 4) == 0) {
      const uint8_t *lame = tag + at;
      // Delay and padding are 12 bits each, packed in three bytes: 24 04 B0 (hex) gives delay
      // 0x240 = 576 and padding 0x4B0 = 1200.
      const uint32_t delay = uint32_t{lame[21]} << 4 | lame[22] >> 4;
      const uint32_t padding = uint32_t{lame[22] & 0xfu} << 8 | lame[23];
      if (have_frames && out->frame_count != 0) {
        // Signed 64-bit arithmetic, so that a delay and padding larger than the audio give 0
        // instead of wrapping. 100 frames of 1152 samples with the values above leave 115200 -
        // 1776 = 113424.
        const int64_t total = int64_t{out->frame_count} * out->samples - delay - padding;
        out->total_samples = total > 0 ? static_cast<uint32_t>(total) : 0;
      }
      out->encoder_delay = out->samples + delay + 529;
      out->tag_kind = MP3_TAG_XING_LAME;
    }
    // Without a LAME part the kind stays MP3_TAG_NONE, though a frame count read above is kept.
    return;
  }
  if (room >= 26 && memcmp(tag, "VBRI", 4) == 0) {
    out->encoder_delay = be16(tag + 6);
    out->tag_kind = MP3_TAG_VBRI;
    // The next frame may carry a checked tag; its own VBRI tag is not
    // followed further, so the walk is one frame deep whatever the stream.
    mp3_frame_info next;
    // The order matters: the length test protects the subtraction, and next is filled in only once
    // parse_frame has returned 0.
    if (follow_vbri && length >= out->frame_size &&
        parse_frame(stream + out->frame_size, length - static_cast<uint32_t>(out->frame_size), true,
                    false, false, &next) == 0 &&
        next.tag_kind == MP3_TAG_CHECKED) {
      out->tag_kind = MP3_TAG_VBRI_CHECKED;
      out->encoder_delay += next.encoder_delay;
      out->total_samples = next.total_samples;
    }
    return;
  }
  if (room >= 10) {
    uint64_t at = 0;
    while (at + 10 <= room && tag[at] != 0xb4) ++at;
    // The scan stops at the first 0xb4 with 10 bytes of room. If that candidate fails its CRC, the
    // search does not resume.
    if (at + 10 > room) return;
    if (tag_crc(tag + at, 9) == tag[at + 9]) {
      out->encoder_delay = be16(tag + at + 1);
      out->total_samples = be32(tag + at + 3);
      out->tag_kind = MP3_TAG_CHECKED;
    }
  }
}

int parse_frame(const uint8_t *stream, uint32_t length, bool tags, bool check_layer,
                bool follow_vbri, mp3_frame_info *out) {
  // Failures up to the layer test leave out untouched; a refused rate leaves it partly filled, so
  // callers must look at the result first.
  if (stream == nullptr || out == nullptr || length < 4) return -1;
  const uint32_t h = be32(stream);
  if ((h >> 21) != 0x7ff) return -1;
  if (check_layer && ((h >> 17) & 3) != 1) return -1;
  memset(out, 0, sizeof *out);
  const uint32_t version = (h >> 19) & 3;
  out->bit_rate = bit_rates[version][(h >> 12) & 15] * 1000u;
  out->sample_rate = sample_rates[version][(h >> 10) & 3];
  if (out->bit_rate == 0 || out->sample_rate == 0) return -1;
  out->channels = ((h >> 6) & 3) == 3 ? 1 : 2;
  out->samples = version == 3 ? 1152 : 576;
  // Integer division drops the fraction before the padding byte is added: 128000 * 144 / 44100
  // gives 417, or 418 with the padding bit set.
  out->frame_size = out->bit_rate * (version == 3 ? 144u : 72u) / out->sample_rate + ((h >> 9) & 1);
  // Comes last because parse_tags relies on the frame size, channels and samples set above. A
  // missing tag does not make the frame invalid.
  if (tags) parse_tags(stream, length, h, follow_vbri, out);
  return 0;
}

}  // namespace

// Owns its three FFmpeg objects; the packet and frame are reused from call to call.
struct mp3_decoder {
  AVCodecContext *context;
  AVPacket *packet;
  AVFrame *frame;
};

extern "C" {

int runtime_mp3_parse(const uint8_t *stream, uint32_t length, int parse_tags, int check_layer,
                      mp3_frame_info *out) {
  return parse_frame(stream, length, parse_tags != 0, check_layer != 0, true, out);
}

mp3_decoder *runtime_mp3_open(void) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (codec == nullptr) return nullptr;
  auto *d = static_cast<mp3_decoder *>(calloc(1, sizeof(mp3_decoder)));
  if (d == nullptr) return nullptr;
  d->context = avcodec_alloc_context3(codec);
  d->packet = av_packet_alloc();
  d->frame = av_frame_alloc();
  // The allocations are checked together, since runtime_mp3_close copes with those that are still
  // null.
  if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr ||
      avcodec_open2(d->context, codec, nullptr) < 0) {
    runtime_mp3_close(d);
    return nullptr;
  }
  return d;
}

int runtime_mp3_decode(mp3_decoder *d, const uint8_t *data, uint32_t length, float *out,
                       int max_samples, int *out_channels) {
  if (d == nullptr || data == nullptr || length == 0) return -1;
  if (!refill_packet(d->packet, data, length)) return -1;
  if (avcodec_send_packet(d->context, d->packet) < 0) return -1;
  int total = 0;
  for (;;) {
    const int r = avcodec_receive_frame(d->context, d->frame);
    // The decoder has given all it can for this packet. The total is 0 when it produced nothing
    // yet.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return total;
    if (r < 0) return -1;
    AVFrame *f = d->frame;
    const int channels = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    // Checked before any sample is written. max_samples counts per channel, so out needs room for
    // max_samples times the channel count.
    if (channels < 1 || channels > 2 || n > max_samples - total) {
      av_frame_unref(f);
      return -1;
    }
    // total counts samples per channel: after 1152 stereo samples the next frame starts at float
    // 2304.
    float *to = out + static_cast<size_t>(total) * channels;
    switch (f->format) {
      case AV_SAMPLE_FMT_FLTP:
        for (int i = 0; i < n; ++i)
          for (int c = 0; c < channels; ++c)
            to[i * channels + c] = reinterpret_cast<const float *>(f->extended_data[c])[i];
        break;
      // Packed formats are interleaved already, all in plane 0.
      case AV_SAMPLE_FMT_FLT:
        memcpy(to, f->extended_data[0], sizeof(float) * n * channels);
        break;
      // 16-bit samples are scaled to floats from -1.0 up to just below 1.0.
      case AV_SAMPLE_FMT_S16P:
        for (int i = 0; i < n; ++i)
          for (int c = 0; c < channels; ++c)
            to[i * channels + c] =
                reinterpret_cast<const int16_t *>(f->extended_data[c])[i] * (1.0f / 32768.0f);
        break;
      case AV_SAMPLE_FMT_S16:
        for (int i = 0; i < n * channels; ++i)
          to[i] = reinterpret_cast<const int16_t *>(f->extended_data[0])[i] * (1.0f / 32768.0f);
        break;
      default:
        av_frame_unref(f);
        return -1;
    }
    if (out_channels != nullptr) *out_channels = channels;
    total += n;
    av_frame_unref(f);
  }
}

// Drops what the decoder has buffered, for a jump to unrelated data; the handle stays open.
void runtime_mp3_reset(mp3_decoder *d) {
  if (d != nullptr) avcodec_flush_buffers(d->context);
}

// Accepts null and a partly built decoder; the handle is gone afterwards.
void runtime_mp3_close(mp3_decoder *d) {
  if (d == nullptr) return;
  av_frame_free(&d->frame);
  av_packet_free(&d->packet);
  avcodec_free_context(&d->context);
  free(d);
}

}  // extern "C"
