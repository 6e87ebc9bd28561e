/* The audio guest's pattern, shared with the test that checks what the
   port wrote: never zero in a frame, different in every channel. */
#pragma once

#include <stdint.h>

enum { AUDIO_GUEST_FRAMES = 256, AUDIO_GUEST_BUFFERS = 8, AUDIO_GUEST_TAIL = 40 };

static inline int16_t audio_guest_sample(int buffer, int frame, int channel) {
  const int n = (buffer * AUDIO_GUEST_FRAMES + frame) * 37 + channel * 1013;
  /* Fronts 5000..13999, the rest -1000..999: a stereo mix is never zero. */
  return (int16_t)(channel < 2 ? n % 9000 + 5000 : n % 2000 - 1000);
}
