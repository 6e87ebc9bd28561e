// The packet a decoder is fed from: a copy of the input with FFmpeg's zeroed
// padding after it (its bit readers may look past the end). The packet keeps
// its buffer between calls and is refilled in place while nobody else holds
// a reference to it, so steady decoding allocates nothing.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

// Fills `packet` with `length` bytes from `data`; false when no buffer can be had.
inline bool refill_packet(AVPacket *packet, const uint8_t *data, uint64_t length) {
  constexpr uint64_t padding = AV_INPUT_BUFFER_PADDING_SIZE;
  if (length > INT_MAX - padding) return false;
  AVBufferRef *buffer = packet->buf;
  if (buffer == nullptr || !av_buffer_is_writable(buffer) || buffer->size < length + padding) {
    av_packet_unref(packet);
    // Room for a typical larger frame too, so that sizes that vary reuse it.
    if (av_new_packet(packet, static_cast<int>(std::max<uint64_t>(length, 4096))) < 0) return false;
  }
  packet->data = packet->buf->data;
  packet->size = static_cast<int>(length);
  memcpy(packet->data, data, length);
  memset(packet->data + length, 0, padding);
  return true;
}
