// Audio output ports: the console's AudioOut library on SDL3 audio streams
// (or a silent sink), 25 port slots at 48000 Hz, paced in real time. The
// console functions are reached through `runtime_audio_resolve` (families.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"

enum : int32_t {
  AUDIO_NOT_OPEN = static_cast<int32_t>(0x80260001),
  AUDIO_BAD_HANDLE = static_cast<int32_t>(0x80260003),
  AUDIO_BAD_POINTER = static_cast<int32_t>(0x80260004),
  AUDIO_NO_PORT = static_cast<int32_t>(0x80260005),
  AUDIO_BAD_LENGTH = static_cast<int32_t>(0x80260006),
  AUDIO_BAD_FORMAT = static_cast<int32_t>(0x80260007),
  AUDIO_BAD_FREQUENCY = static_cast<int32_t>(0x80260008),
  AUDIO_BAD_VOLUME = static_cast<int32_t>(0x80260009),
  AUDIO_BAD_TYPE = static_cast<int32_t>(0x8026000a),
  AUDIO_INITIALIZED = static_cast<int32_t>(0x8026000e),
  AUDIO_NOT_INITIALIZED = static_cast<int32_t>(0x8026000f),
};

enum { AUDIO_PORTS = 25, AUDIO_RATE = 48000, AUDIO_MAX_FRAMES = 2048 };

// One entry of sceAudioOutOutputs' array.
struct audio_output_entry {
  uint32_t handle;
  uint32_t reserved;
  const void *data;
};
static_assert(sizeof(audio_output_entry) == 16);

// The clock that paces output: the monotonic clock and absolute sleeps on
// it, unless a test puts its own in place (null restores the real one).
struct audio_clock {
  uint64_t (*now_ns)(void);
  void (*sleep_until_ns)(uint64_t deadline_ns);
};
void audio_set_clock(const audio_clock *clock);

// For tests: stops or resumes the device that plays an open port's stream,
// so what is queued stays put while a test reads the pacing. False for the
// silent sink or a handle that names no open port.
bool audio_hold_device(int32_t handle, bool held);
