// Video-decoder family: the console's Videodec library on FFmpeg's H.264
// decoder. Each decode sends one access unit and copies at most one picture
// into the game's frame buffer as NV12 (luma rows, then interleaved chroma
// rows) with a 64-byte pitch and a height rounded up to 16 rows. A decoder
// belongs to the thread that drives it; the only shared state is the handle
// table that names decoders in the game's control records (a handle word,
// never a host address), so a garbage, foreign or deleted handle is refused.
// Each decoder's calls hold its slot's lock, so a game whose threads call on
// one decoder at once (or delete it while another decodes) has them take
// turns: the later call finds the decoder gone instead of using it after its
// end.
// Every record and buffer of the game is read and written through the
// guest-copy path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "runner/families.h"
#include "runner/guest_copy.h"
#include "runner/handle_table.h"

namespace {

constexpr int32_t VIDEODEC_ERROR_DECODER = static_cast<int32_t>(0x80c10000);
constexpr int32_t VIDEODEC_ERROR_STRUCT_SIZE = static_cast<int32_t>(0x80c10002);
constexpr int32_t VIDEODEC_ERROR_HANDLE = static_cast<int32_t>(0x80c10003);
constexpr int32_t VIDEODEC_ERROR_AU_SIZE = static_cast<int32_t>(0x80c10009);
constexpr int32_t VIDEODEC_ERROR_AU_POINTER = static_cast<int32_t>(0x80c1000a);
constexpr int32_t VIDEODEC_ERROR_FRAME_BUFFER_SIZE = static_cast<int32_t>(0x80c1000b);
constexpr int32_t VIDEODEC_ERROR_FRAME_BUFFER_POINTER = static_cast<int32_t>(0x80c1000c);
constexpr int32_t VIDEODEC_ERROR_ARGUMENT_POINTER = static_cast<int32_t>(0x80c1000f);

struct VideodecConfig {
  uint64_t size;  // 40
  uint8_t unused[8];
  uint32_t level;
  int32_t max_width, max_height, max_reference_frames;
  uint8_t rest[8];
};
static_assert(sizeof(VideodecConfig) == 40);

struct VideodecResource {
  uint64_t size;  // 56
  uint64_t cpu_memory, zero0, cpu_gpu_memory, zero1, max_frame_buffer;
  uint32_t alignment;
  uint32_t unused;
};
static_assert(sizeof(VideodecResource) == 56);

struct VideodecControl {
  uint64_t size;  // 24
  uint64_t handle;
  uint64_t version;
};

struct VideodecInput {
  uint64_t size;
  uint64_t address, length, pts, dts, attached;
};

struct VideodecFrameBuffer {
  uint64_t size;  // 24
  uint64_t address, length;
};

struct VideodecPicture {
  uint64_t size;  // 112
  uint8_t bytes[104];
};
static_assert(sizeof(VideodecPicture) == 112);

struct VideodecDecoder {
  AVCodecContext *context;
  AVPacket *packet;
  AVFrame *frame;
  AVFrame *converted;
  SwsContext *scaler;
  std::vector<uint8_t> picture;  // the NV12 picture before it goes to the game
};

struct decoder_slot {
  std::mutex busy;
  VideodecDecoder *decoder = nullptr;  // null until made and after the delete
};

handle_table<decoder_slot> decoders(0x56);

// The slot of a live decoder with its lock held, or null (the lock then not
// held) for a handle that is not one, or whose decoder another thread
// deleted or has not finished making.
decoder_slot *lock_decoder(uint64_t handle, std::unique_lock<std::mutex> *held) {
  decoder_slot *slot = decoders.find(handle);
  if (slot == nullptr) return nullptr;
  *held = std::unique_lock<std::mutex>(slot->busy);
  if (decoders.find(handle) != slot || slot->decoder == nullptr) {
    held->unlock();
    return nullptr;
  }
  return slot;
}

uint64_t videodec_round_up(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

void free_decoder(VideodecDecoder *d) {
  if (d == nullptr) return;
  sws_freeContext(d->scaler);
  av_frame_free(&d->converted);
  av_frame_free(&d->frame);
  av_packet_free(&d->packet);
  avcodec_free_context(&d->context);
  delete d;
}

// The game's configuration and resource records read whole, with their
// size checks: 0 or the family's code.
int32_t read_config(const VideodecConfig *guest_config, const void *guest_resource,
                    VideodecConfig *config, VideodecResource *resource) {
  if (guest_config == nullptr || guest_resource == nullptr) return VIDEODEC_ERROR_ARGUMENT_POINTER;
  if (!guest_read(config, guest_config) || !guest_read(resource, guest_resource))
    return VIDEODEC_ERROR_ARGUMENT_POINTER;
  if (config->size != 40 || resource->size != 56) return VIDEODEC_ERROR_STRUCT_SIZE;
  return 0;
}

int32_t videodec_query(const VideodecConfig *guest_config, VideodecResource *guest_resource) {
  VideodecConfig config;
  VideodecResource resource;
  if (const int32_t r = read_config(guest_config, guest_resource, &config, &resource); r != 0)
    return r;
  uint64_t frame;
  if (config.max_width <= 0 || config.max_height <= 0)
    frame = config.level < 150 ? 0x334000 : 0xbe1800;
  else
    frame = videodec_round_up(static_cast<uint64_t>(config.max_width), 256) *
                videodec_round_up(static_cast<uint64_t>(config.max_height), 16) * 3 / 2 +
            0x4000;
  const uint64_t frames =
      config.max_reference_frames > 0 ? static_cast<uint64_t>(config.max_reference_frames) + 2 : 10;
  resource.cpu_memory = 0x1000000;
  resource.zero0 = 0;
  resource.cpu_gpu_memory = frame * frames + 0x800000;
  resource.zero1 = 0;
  resource.max_frame_buffer = frame;
  resource.alignment = 256;
  return guest_write(guest_resource, resource) ? 0 : VIDEODEC_ERROR_ARGUMENT_POINTER;
}

int32_t videodec_create(const VideodecConfig *guest_config, const VideodecResource *guest_resource,
                        VideodecControl *control) {
  if (control == nullptr) return VIDEODEC_ERROR_ARGUMENT_POINTER;
  VideodecConfig config;
  VideodecResource resource;
  if (const int32_t r = read_config(guest_config, guest_resource, &config, &resource); r != 0)
    return r;
  if (!guest_writable(control, sizeof *control)) return VIDEODEC_ERROR_ARGUMENT_POINTER;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return VIDEODEC_ERROR_DECODER;
  auto *d = new (std::nothrow) VideodecDecoder{};
  if (d == nullptr) return VIDEODEC_ERROR_DECODER;
  d->context = avcodec_alloc_context3(codec);
  d->packet = av_packet_alloc();
  d->frame = av_frame_alloc();
  d->converted = av_frame_alloc();
  if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr ||
      d->converted == nullptr) {
    free_decoder(d);
    return VIDEODEC_ERROR_DECODER;
  }
  if (avcodec_open2(d->context, codec, nullptr) < 0) {
    free_decoder(d);
    return VIDEODEC_ERROR_DECODER;
  }
  uint64_t handle = 0;
  decoder_slot *slot = decoders.create(&handle);
  if (slot == nullptr) {
    free_decoder(d);
    return VIDEODEC_ERROR_DECODER;
  }
  {
    std::lock_guard<std::mutex> held(slot->busy);
    slot->decoder = d;
  }
  if (!guest_write(control, VideodecControl{24, handle, 1})) {
    std::unique_lock<std::mutex> held;
    if (lock_decoder(handle, &held) == slot && decoders.destroy(handle)) {
      slot->decoder = nullptr;
      free_decoder(d);
    }
    return VIDEODEC_ERROR_ARGUMENT_POINTER;
  }
  return 0;
}

// What every decode and flush reads of the game's records.
struct call_records {
  std::unique_lock<std::mutex> held;  // the decoder's lock, for the whole call
  VideodecDecoder *decoder;
  VideodecFrameBuffer buffer;
  VideodecPicture picture;
};

// The checks every decode and flush share; on success the picture is marked
// not valid in the game's record.
int32_t check_call(const VideodecControl *guest_control, const VideodecFrameBuffer *guest_buffer,
                   VideodecPicture *guest_picture, call_records *call) {
  VideodecControl control;
  if (guest_control == nullptr || guest_buffer == nullptr || guest_picture == nullptr ||
      !guest_read(&control, guest_control) || !guest_read(&call->buffer, guest_buffer) ||
      !guest_read(&call->picture, guest_picture))
    return VIDEODEC_ERROR_ARGUMENT_POINTER;
  if (control.size != 24 || call->buffer.size != 24 || call->picture.size != 112)
    return VIDEODEC_ERROR_STRUCT_SIZE;
  const decoder_slot *slot = lock_decoder(control.handle, &call->held);
  if (slot == nullptr) return VIDEODEC_ERROR_HANDLE;
  call->decoder = slot->decoder;
  if (call->buffer.address == 0) return VIDEODEC_ERROR_FRAME_BUFFER_POINTER;
  memset(call->picture.bytes, 0, 8);  // valid and the word after it
  if (!guest_write(guest_picture, call->picture)) return VIDEODEC_ERROR_ARGUMENT_POINTER;
  return 0;
}

// The NV12 picture into the game's frame buffer; false when the buffer is
// not the game's to write. Rows run whole when the pitch is the width, else
// the bytes past the width in each row are left as they are.
bool copy_picture(const std::vector<uint8_t> &from, uint64_t to, uint64_t width, uint64_t pitch) {
  auto *guest = reinterpret_cast<uint8_t *>(to);
  if (width == pitch) return guest_copy_out(guest, from.data(), from.size());
  for (uint64_t at = 0; at < from.size(); at += pitch) {
    if (!guest_copy_out(guest + at, from.data() + at, width)) return false;
  }
  return true;
}

template <typename T>
void videodec_put(VideodecPicture *picture, size_t offset, T value) {
  memcpy(reinterpret_cast<uint8_t *>(picture) + offset, &value, sizeof value);
}

// Takes at most one picture from the decoder into the frame buffer.
int32_t receive_picture(VideodecDecoder *d, const VideodecFrameBuffer *buffer,
                        VideodecPicture *picture, VideodecPicture *guest_picture) {
  const int r = avcodec_receive_frame(d->context, d->frame);
  if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
  if (r < 0) return VIDEODEC_ERROR_DECODER;
  AVFrame *source = d->frame;
  int32_t result = 0;
  const int w = source->width, h = source->height;
  if (source->format != AV_PIX_FMT_NV12) {
    av_frame_unref(d->converted);
    d->converted->format = AV_PIX_FMT_NV12;
    d->converted->width = w;
    d->converted->height = h;
    d->scaler =
        sws_getCachedContext(d->scaler, w, h, static_cast<AVPixelFormat>(source->format), w, h,
                             AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (d->scaler == nullptr || av_frame_get_buffer(d->converted, 0) < 0 ||
        sws_scale(d->scaler, source->data, source->linesize, 0, h, d->converted->data,
                  d->converted->linesize) != h) {
      av_frame_unref(d->frame);
      return VIDEODEC_ERROR_DECODER;
    }
    source = d->converted;
  }
  const uint64_t pitch = videodec_round_up(static_cast<uint64_t>(w), 64);
  const uint64_t height = videodec_round_up(static_cast<uint64_t>(h), 16);
  const uint64_t luma = pitch * height;
  if (w <= 0 || h <= 0) {
    result = VIDEODEC_ERROR_DECODER;
  } else if (buffer->length < luma * 3 / 2) {
    result = VIDEODEC_ERROR_FRAME_BUFFER_SIZE;
  } else {
    d->picture.resize(luma * 3 / 2);
    uint8_t *to = d->picture.data();
    for (uint64_t row = 0; row < height; ++row) {
      const uint64_t from = row < static_cast<uint64_t>(h) ? row : h - 1;
      memcpy(to + row * pitch, source->data[0] + from * source->linesize[0], w);
    }
    // NV12 keeps a chroma row for every two luma rows, the last one of an
    // odd height included: a picture one row high still has one.
    const uint64_t chroma_rows = (static_cast<uint64_t>(h) + 1) / 2;
    for (uint64_t row = 0; row < height / 2; ++row) {
      const uint64_t from = row < chroma_rows ? row : chroma_rows - 1;
      memcpy(to + luma + row * pitch, source->data[1] + from * source->linesize[1], w);
    }
    if (!copy_picture(d->picture, buffer->address, static_cast<uint64_t>(w), pitch)) {
      av_frame_unref(d->frame);
      return VIDEODEC_ERROR_FRAME_BUFFER_POINTER;
    }
    memset(picture->bytes, 0, sizeof picture->bytes);
    videodec_put<uint32_t>(picture, 8, 1);
    videodec_put<uint32_t>(picture, 16, static_cast<uint32_t>(videodec_round_up(w, 16)));
    videodec_put<uint32_t>(picture, 20, static_cast<uint32_t>(pitch));
    videodec_put<uint32_t>(picture, 24, static_cast<uint32_t>(height));
    videodec_put<uint64_t>(picture, 32, static_cast<uint64_t>(d->frame->pts));
    videodec_put<uint64_t>(picture, 40, static_cast<uint64_t>(d->frame->reordered_opaque));
    videodec_put<uint8_t>(picture, 62, static_cast<uint8_t>(d->frame->color_primaries));
    videodec_put<uint32_t>(picture, 72, static_cast<uint32_t>(pitch - w));
    videodec_put<uint32_t>(picture, 80, static_cast<uint32_t>(height - h));
    if (!guest_write(guest_picture, *picture)) result = VIDEODEC_ERROR_ARGUMENT_POINTER;
  }
  av_frame_unref(d->frame);
  return result;
}

int32_t videodec_decode(const VideodecControl *control, const VideodecInput *guest_input,
                        const VideodecFrameBuffer *buffer, VideodecPicture *picture) {
  VideodecInput input;
  if (guest_input == nullptr || !guest_read(&input, guest_input))
    return VIDEODEC_ERROR_ARGUMENT_POINTER;
  call_records call;
  if (const int32_t r = check_call(control, buffer, picture, &call); r != 0) return r;
  if (input.address == 0) return VIDEODEC_ERROR_AU_POINTER;
  if (input.length < 1 || input.length > 0x7fffffff) return VIDEODEC_ERROR_AU_SIZE;
  VideodecDecoder *d = call.decoder;
  auto send = [&]() {
    if (av_new_packet(d->packet, static_cast<int>(input.length)) < 0) return AVERROR(ENOMEM);
    // An access unit the game cannot read whole is no access unit.
    if (!guest_copy_in(d->packet->data, reinterpret_cast<const void *>(input.address),
                       input.length)) {
      av_packet_unref(d->packet);
      return AVERROR(EFAULT);
    }
    d->packet->pts = static_cast<int64_t>(input.pts);
    d->packet->dts = static_cast<int64_t>(input.dts);
    // The attached value travels with the packet's pictures through reordering.
    d->context->reordered_opaque = static_cast<int64_t>(input.attached);
    const int r = avcodec_send_packet(d->context, d->packet);
    av_packet_unref(d->packet);
    return r;
  };
  int r = send();
  if (r == AVERROR_EOF) {
    avcodec_flush_buffers(d->context);
    r = send();
  }
  if (r == AVERROR(EFAULT)) return VIDEODEC_ERROR_AU_POINTER;
  if (r < 0) return VIDEODEC_ERROR_DECODER;
  return receive_picture(d, &call.buffer, &call.picture, picture);
}

int32_t videodec_flush(const VideodecControl *control, const VideodecFrameBuffer *buffer,
                       VideodecPicture *picture) {
  call_records call;
  if (const int32_t r = check_call(control, buffer, picture, &call); r != 0) return r;
  VideodecDecoder *d = call.decoder;
  const int r = avcodec_send_packet(d->context, nullptr);
  if (r < 0 && r != AVERROR_EOF) return VIDEODEC_ERROR_DECODER;
  return receive_picture(d, &call.buffer, &call.picture, picture);
}

// Reset and delete accept a control without a decoder (handle 0); any other
// handle must name a live decoder.
int32_t videodec_reset(VideodecControl *guest_control) {
  VideodecControl control;
  if (guest_control == nullptr || !guest_read(&control, guest_control))
    return VIDEODEC_ERROR_ARGUMENT_POINTER;
  if (control.handle == 0) return 0;
  std::unique_lock<std::mutex> held;
  const decoder_slot *slot = lock_decoder(control.handle, &held);
  if (slot == nullptr) return VIDEODEC_ERROR_HANDLE;
  avcodec_flush_buffers(slot->decoder->context);
  return 0;
}

int32_t videodec_delete(VideodecControl *guest_control) {
  VideodecControl control;
  if (guest_control == nullptr || !guest_read(&control, guest_control) ||
      !guest_writable(guest_control, sizeof control))
    return VIDEODEC_ERROR_ARGUMENT_POINTER;
  if (control.handle != 0) {
    std::unique_lock<std::mutex> held;
    decoder_slot *slot = lock_decoder(control.handle, &held);
    if (slot == nullptr || !decoders.destroy(control.handle)) return VIDEODEC_ERROR_HANDLE;
    free_decoder(slot->decoder);
    slot->decoder = nullptr;
  }
  control.handle = 0;
  guest_write(guest_control, control);
  return 0;
}

const runtime_function videodec_functions[] = {
    {"sceVideodecQueryResourceInfo", runtime_host(videodec_query)},
    {"sceVideodecCreateDecoder", runtime_host(videodec_create)},
    {"sceVideodecDecode", runtime_host(videodec_decode)},
    {"sceVideodecFlush", runtime_host(videodec_flush)},
    {"sceVideodecReset", runtime_host(videodec_reset)},
    {"sceVideodecDeleteDecoder", runtime_host(videodec_delete)},
};

}  // namespace

extern "C" void *runtime_videodec_resolve(const char *name) {
  return runtime_lookup(videodec_functions,
                        sizeof videodec_functions / sizeof videodec_functions[0], name);
}
