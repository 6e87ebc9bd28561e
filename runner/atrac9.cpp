// ATRAC9 configuration words and frames. The configuration is read and
// checked here; the superframes go to FFmpeg's decoder, whose planar float
// output is kept per superframe and handed out one frame per call as 16-bit
// samples, rounded half up and clamped.
#include "runner/atrac9.h"

#include <cstdlib>
#include <cstring>

#include "runner/codec_packet.h"

namespace {

// The configuration word's 4-bit rate index selects both this rate and the frame length below.
// 44100 and 48000 appear in each half, so the index decides the frame, not the rate: index 7 is
// 48000 Hz with 256-sample frames, index 9 is 48000 Hz with 64-sample ones.
constexpr int SampleRates[16] = {11025, 12000, 16000, 22050, 24000, 32000,  44100,  48000,
                                 44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
constexpr int SamplingRateIndexToFrameSamplesPower[16] = {6, 6, 7, 7, 7, 8, 8, 8,
                                                          6, 6, 7, 7, 7, 8, 8, 8};

// Entries of types past block_count are zero-filled, which reads the same as MONO, so block_count
// has to bound any walk over them.
struct ChannelConfig {
  int block_count;
  int channel_count;
  int types[5];
};
constexpr int MONO = 0, STEREO = 1, LFE = 2;
constexpr ChannelConfig ChannelConfigs[6] = {
    {1, 1, {MONO}},
    {2, 2, {MONO, MONO}},
    {1, 2, {STEREO}},
    {4, 6, {STEREO, MONO, LFE, STEREO}},
    {5, 8, {STEREO, MONO, LFE, STEREO, STEREO}},
    {2, 4, {STEREO, STEREO}},
};

constexpr int MAX_SUPERFRAME_SAMPLES = 4 * 256 * 8;  // four frames of 256 samples, 8 channels

}  // namespace

// Allocated with calloc and released with free, so it has to stay plain data without constructors.
// All zeroes is the valid "not initialised" state: null FFmpeg pointers and initialised false.
struct Atrac9Handle {
  bool initialised;
  int window_length;
  Atrac9Config config;
  AVCodecContext *context;
  AVPacket *packet;
  AVFrame *frame;
  int frame_index;                      // next frame within the superframe
  int16_t pcm[MAX_SUPERFRAME_SAMPLES];  // the superframe's frames, interleaved
};

// Reads the four bytes as one big-endian word and writes *out only on success. For example fe 74
// 17 f0 gives rate index 7 (48000 Hz, 256 samples), layout 2 (one stereo block), 191 + 1 = 192
// bytes a frame and superframe index 2: four frames, 768 bytes, 1024 samples per channel.
int Atrac9ParseConfig(const uint8_t config_data[4], Atrac9Config *out) {
  const uint32_t word = uint32_t{config_data[0]} << 24 | uint32_t{config_data[1]} << 16 |
                        uint32_t{config_data[2]} << 8 | config_data[3];
  Atrac9Config c{};
  memcpy(c.config_data, config_data, 4);
  const uint32_t sync = word >> 24;
  c.sample_rate_index = (word >> 20) & 15;
  c.channel_config_index = (word >> 17) & 7;
  const uint32_t reserved = (word >> 16) & 1;
  // Stored as size minus one, so the range is 1 to 2048 bytes.
  c.frame_bytes = static_cast<int>((word >> 5) & 0x7ff) + 1;
  c.superframe_index = (word >> 3) & 3;
  if (sync != 0xfe || reserved != 0) return ATRAC9_ERROR_CONFIG;
  // Indexes 6 and 7 name no channel layout.
  if (c.channel_config_index >= 6) return ATRAC9_ERROR_CONFIG;
  // FFmpeg's decoder takes superframes of at most four frames.
  if (c.superframe_index == 3) return ATRAC9_ERROR_CONFIG;
  c.frames_per_superframe = 1 << c.superframe_index;
  c.superframe_bytes = c.frame_bytes << c.superframe_index;
  c.sample_rate = SampleRates[c.sample_rate_index];
  c.high_sample_rate = c.sample_rate_index >= 8;
  c.frame_samples_power = SamplingRateIndexToFrameSamplesPower[c.sample_rate_index];
  c.frame_samples = 1 << c.frame_samples_power;
  c.superframe_samples = c.frame_samples * c.frames_per_superframe;
  const ChannelConfig &layout = ChannelConfigs[c.channel_config_index];
  c.block_count = layout.block_count;
  c.channel_count = layout.channel_count;
  memcpy(c.block_types, layout.types, sizeof c.block_types);
  *out = c;
  return 0;
}

namespace {

// Each FFmpeg free function accepts a null member and leaves null behind, so this works on a
// fresh, half-opened or already closed handle. Freeing the context also frees its extradata.
void close_decoder(Atrac9Handle *h) {
  av_frame_free(&h->frame);
  av_packet_free(&h->packet);
  avcodec_free_context(&h->context);
}

// FFmpeg's decoder: extradata is a version word and the configuration word.
// It refuses two-frame superframes, so those are described to it as
// four-frame ones: it decodes as many frames as a packet holds frame sizes.
bool open_decoder(Atrac9Handle *h) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
  if (codec == nullptr) return false;
  h->context = avcodec_alloc_context3(codec);
  h->packet = av_packet_alloc();
  h->frame = av_frame_alloc();
  // A false return leaves whatever was allocated in the handle; Atrac9InitDecoder closes it.
  if (h->context == nullptr || h->packet == nullptr || h->frame == nullptr) return false;
  // The context takes ownership, so the block has to come from FFmpeg's allocator, with the zeroed
  // padding its bit reader may run into.
  uint8_t *extradata = static_cast<uint8_t *>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (extradata == nullptr) return false;
  extradata[0] = 2;
  memcpy(extradata + 4, h->config.config_data, 4);
  // The superframe index sits in bits 3 and 4 of the last configuration byte: e8 becomes f0. Only
  // this copy changes; h->config keeps two frames, which the packet size and the sample count
  // check rely on.
  if (h->config.superframe_index == 1) extradata[7] = (extradata[7] & ~0x18) | (2 << 3);
  h->context->extradata = extradata;
  h->context->extradata_size = 12;
  h->context->block_align = h->config.superframe_bytes;
  return avcodec_open2(h->context, codec, nullptr) >= 0 &&
         h->context->ch_layout.nb_channels == h->config.channel_count;
}

// floor(sample * 32768 + 0.5) clamped to 16 bits (0 for NaN), without a
// library call: the value is clamped first, then truncated and corrected
// downwards below zero.
int16_t to_pcm16(float sample) {
  // NaN and both limits are dealt with before the cast, since converting an out-of-range double to
  // int is undefined. A scaled sample of -1.8 becomes -1.3 here, truncates to -1 and is corrected
  // to -2.
  const double value = static_cast<double>(sample) * 32768.0 + 0.5;
  if (value != value) return 0;
  if (value <= -32768.0) return -32768;
  if (value >= 32767.0) return 32767;
  const int truncated = static_cast<int>(value);
  return static_cast<int16_t>(truncated - (value < truncated ? 1 : 0));
}

// Decodes the superframe at input into the handle's samples.
int decode_superframe(Atrac9Handle *h, const uint8_t *input, uint64_t length) {
  const Atrac9Config &c = h->config;
  // The whole superframe must be present, even though the caller asks for one frame.
  if (input == nullptr || length < static_cast<uint64_t>(c.superframe_bytes))
    return ATRAC9_ERROR_FRAME;
  if (!refill_packet(h->packet, input, static_cast<uint64_t>(c.superframe_bytes)) ||
      avcodec_send_packet(h->context, h->packet) < 0)
    return ATRAC9_ERROR_FRAME;
  if (avcodec_receive_frame(h->context, h->frame) < 0) return ATRAC9_ERROR_FRAME;
  AVFrame *f = h->frame;
  const int channels = c.channel_count;
  int result = 0;
  // The loop below indexes planes and pcm by the configuration's numbers, so the decoded frame has
  // to match them exactly. A mismatch only sets result, so that the frame is still unreferenced.
  if (f->format != AV_SAMPLE_FMT_FLTP || f->nb_samples != c.superframe_samples ||
      f->ch_layout.nb_channels != channels ||
      c.superframe_samples * channels > MAX_SUPERFRAME_SAMPLES) {
    result = ATRAC9_ERROR_FRAME;
  } else {
    for (int s = 0; s < f->nb_samples; ++s)
      for (int ch = 0; ch < channels; ++ch)
        h->pcm[s * channels + ch] =
            to_pcm16(reinterpret_cast<const float *>(f->extended_data[ch])[s]);
  }
  av_frame_unref(f);
  return result;
}

}  // namespace

Atrac9Handle *Atrac9GetHandle(void) {
  return static_cast<Atrac9Handle *>(calloc(1, sizeof(Atrac9Handle)));
}

void Atrac9ReleaseHandle(Atrac9Handle *handle) {
  if (handle == nullptr) return;
  close_decoder(handle);
  free(handle);
}

// The old decoder is closed and initialised cleared before anything can fail, so after an error
// Atrac9Decode refuses the handle until a later call here succeeds.
int Atrac9InitDecoder(Atrac9Handle *handle, const uint8_t config_data[4]) {
  if (handle == nullptr || config_data == nullptr) return ATRAC9_ERROR_CONFIG;
  close_decoder(handle);
  handle->initialised = false;
  handle->frame_index = 0;
  Atrac9Config config;
  const int result = Atrac9ParseConfig(config_data, &config);
  if (result != 0) return result;
  handle->config = config;
  if (!open_decoder(handle)) {
    close_decoder(handle);
    return ATRAC9_ERROR_CONFIG;
  }
  handle->window_length = 16;
  handle->initialised = true;
  return 0;
}

// Only the first frame of a superframe reads input; later calls copy from pcm and ignore input and
// length. Each still reports frame_bytes used, so the caller has passed the superframe after its
// last frame: 4 x 192 = 768. output needs room for frame_samples * channel_count values, at most
// 256 * 8 = 2048.
int Atrac9Decode(Atrac9Handle *handle, const uint8_t *input, uint64_t length, int16_t *output,
                 int *bytes_used) {
  if (handle == nullptr || !handle->initialised) return ATRAC9_ERROR_CONFIG;
  const Atrac9Config &c = handle->config;
  if (handle->frame_index == 0) {
    const int result = decode_superframe(handle, input, length);
    // frame_index stays 0 on failure, so the next call decodes a superframe from its own input.
    if (result != 0) return result;
  }
  const int frame_values = c.frame_samples * c.channel_count;
  memcpy(output, handle->pcm + handle->frame_index * frame_values, sizeof(int16_t) * frame_values);
  *bytes_used = c.frame_bytes;
  handle->frame_index = (handle->frame_index + 1) % c.frames_per_superframe;
  return 0;
}

// Call it after Atrac9InitDecoder has returned 0, as at9_reset does: handle is not checked, and
// the values come from the configuration stored there.
int Atrac9GetCodecInfo(Atrac9Handle *handle, Atrac9CodecInfo *out) {
  const Atrac9Config &c = handle->config;
  out->channels = c.channel_count;
  out->channel_config_index = c.channel_config_index;
  out->sample_rate = c.sample_rate;
  out->superframe_size = c.superframe_bytes;
  out->frames_in_superframe = c.frames_per_superframe;
  out->frame_samples = c.frame_samples;
  out->wlength = handle->window_length;
  memcpy(out->config_data, c.config_data, 4);
  return 0;
}
