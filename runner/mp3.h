// MPEG audio frames for the Ajm family: the header and encoder-tag parser
// behind sceAjmDecMp3ParseFrame, and a one-frame-at-a-time MP3 decoder on
// FFmpeg. The parser keeps no state; a decoder handle belongs to one thread
// at a time (the Ajm family calls it under its lock).
#pragma once

#include <cstdint>

extern "C" {

// The frame record the console's parser returns (40 bytes, little-endian).
struct mp3_frame_info {
  uint64_t frame_size;     // bytes
  uint32_t channels;       // 1 for channel mode 3, else 2
  uint32_t samples;        // per channel: 1152 MPEG-1, 576 MPEG-2 and 2.5
  uint32_t bit_rate;       // bits per second
  uint32_t sample_rate;    // Hz
  uint32_t encoder_delay;  // samples
  uint32_t frame_count;    // from a Xing or Info tag
  uint32_t total_samples;
  uint32_t tag_kind;  // mp3_tag_kind
};
static_assert(sizeof(mp3_frame_info) == 40);

enum mp3_tag_kind : uint32_t {
  MP3_TAG_NONE = 0,
  MP3_TAG_XING_LAME = 1,
  MP3_TAG_VBRI = 2,
  MP3_TAG_CHECKED = 3,
  MP3_TAG_VBRI_CHECKED = 4,
};

// Reads the frame header at stream (and, with parse_tags, the encoder tags
// inside the first min(length, frame size) bytes). 0, or -1 when the bytes
// are no frame (with check_layer: no Layer III frame).
int runtime_mp3_parse(const uint8_t *stream, uint32_t length, int parse_tags, int check_layer,
                      mp3_frame_info *out);

struct mp3_decoder;
// An FFmpeg MP3 decoder, or null.
mp3_decoder *runtime_mp3_open(void);
// Decodes one frame's bytes into interleaved floats (at most max_samples per
// channel): samples per channel (0 while the decoder holds the frame back),
// or -1.
int runtime_mp3_decode(mp3_decoder *decoder, const uint8_t *data, uint32_t length, float *out,
                       int max_samples, int *out_channels);
void runtime_mp3_reset(mp3_decoder *decoder);
void runtime_mp3_close(mp3_decoder *decoder);

}  // extern "C"
