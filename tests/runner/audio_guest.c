/* A guest that plays audio the way a game does: one 8-channel port in the
   remapped order, eight buffers of a known pattern and then silence so that
   the device drains, with the error codes and the port state on the way;
   "check" lines say ok or FAILED. The pattern is audio_guest_sample(). */
#include "guest.h"
#include "audio_guest.h"

int sceAudioOutInit(void);
int sceAudioOutOpen(int user, int type, int index, unsigned length, unsigned frequency,
                    unsigned parameter);
int sceAudioOutClose(int handle);
int sceAudioOutOutput(int handle, const void *data);
int sceAudioOutGetPortState(int handle, void *state);
int sceAudioOutGetLastOutputTime(int handle, uint64_t *time);

static int failures;

static void check(int ok, const char *what) {
  if (!ok) failures++;
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

static int16_t buffer[AUDIO_GUEST_FRAMES * 8];

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  _init_env();
  check(sceAudioOutOpen(1, 0, 0, 256, 48000, 2) == (int)0x8026000f, "open before init");
  check(sceAudioOutInit() == 0, "init");
  check(sceAudioOutInit() == (int)0x8026000e, "init twice");
  check(sceAudioOutOpen(1, 0, 0, 256, 44100, 2) == (int)0x80260008, "44.1 kHz refused");
  int port = sceAudioOutOpen(1, 0, 0, AUDIO_GUEST_FRAMES, 48000, 2);
  check(port == 0x20000000, "open 8-channel port");
  uint8_t state[32];
  check(sceAudioOutGetPortState(port, state) == 0 && state[0] == 1 && state[2] == 2, "port state");
  for (int k = 0; k < AUDIO_GUEST_BUFFERS; k++) {
    for (int f = 0; f < AUDIO_GUEST_FRAMES; f++)
      for (int j = 0; j < 8; j++) buffer[f * 8 + j] = audio_guest_sample(k, f, j);
    if (sceAudioOutOutput(port, buffer) != AUDIO_GUEST_FRAMES * 8) {
      check(0, "output");
      break;
    }
  }
  memset(buffer, 0, sizeof buffer);
  for (int k = 0; k < AUDIO_GUEST_TAIL; k++) sceAudioOutOutput(port, buffer);
  uint64_t when = 0;
  check(sceAudioOutGetLastOutputTime(port, &when) == 0 && when != 0, "last output time");
  check(sceAudioOutClose(port) == 0, "close");
  check(sceAudioOutOutput(port, buffer) == (int)0x80260001, "closed port refused");
  guest_print(failures ? "audio guest: FAILED\n" : "audio guest: all ok\n");
  on_exit();
  exit(failures ? 1 : 0);
}
