// The ATRAC9 decoder the Ajm family drives frame by frame: the 4-byte
// configuration word, the superframe and channel layout it describes, and
// one frame of 16-bit output per call. The frames themselves are decoded by
// FFmpeg's ATRAC9 decoder, a superframe at a time; this layer checks the
// configuration, feeds whole superframes and hands their frames out in order.
#pragma once

#include <cstdint>

constexpr int ATRAC9_ERROR_CONFIG = static_cast<int>(0x81000000);  // bad configuration word
constexpr int ATRAC9_ERROR_FRAME = static_cast<int>(0x82000000);   // superframe not decodable

// The fields of a configuration word and what follows from them.
struct Atrac9Config {
  uint8_t config_data[4];
  int sample_rate_index;
  int channel_config_index;
  int frame_bytes;  // one frame's share of a superframe
  int superframe_index;
  int frames_per_superframe;
  int superframe_bytes;
  int sample_rate;
  bool high_sample_rate;
  int frame_samples_power;
  int frame_samples;
  int superframe_samples;
  int block_count;
  int channel_count;
  int block_types[5];  // 0 mono, 1 stereo, 2 LFE
};

struct Atrac9CodecInfo {
  int channels;
  int channel_config_index;
  int sample_rate;
  int superframe_size;
  int frames_in_superframe;
  int frame_samples;
  int wlength;
  uint8_t config_data[4];
};

// Reads a configuration word: 0, or ATRAC9_ERROR_CONFIG for a wrong sync
// byte, the reserved bit, a channel configuration outside the table, or an
// eight-frame superframe (which FFmpeg's decoder does not take).
int Atrac9ParseConfig(const uint8_t config_data[4], Atrac9Config *out);

struct Atrac9Handle;
Atrac9Handle *Atrac9GetHandle(void);
void Atrac9ReleaseHandle(Atrac9Handle *handle);
int Atrac9InitDecoder(Atrac9Handle *handle, const uint8_t config_data[4]);
// One frame into samples-per-frame x channels interleaved samples. The first
// frame of a superframe needs the whole superframe in [input, input +
// length); later frames come from it. bytes_used is the frame's share of the
// superframe. On error nothing is written.
int Atrac9Decode(Atrac9Handle *handle, const uint8_t *input, uint64_t length, int16_t *output,
                 int *bytes_used);
int Atrac9GetCodecInfo(Atrac9Handle *handle, Atrac9CodecInfo *out);
