/* A display buffer drawn on the CPU and flipped through the real imports:
   a 640 by 360 linear A8R8G8B8 sRGB buffer whose pixel (x, y) holds red
   x & 255, green y & 255 and blue (x ^ y) & 255. The guest flips it once
   per flip event until the file named by TOVI_GUEST_STOP exists (at most
   100000 flips), printing "flip" for each flip event, so a test can capture
   the window meanwhile once frames after a resize have been shown. The
   status is the number of failed checks. */
#include "gpu_guest.h"

enum { kWidth = 640, kHeight = 360 };

static int stop_requested(const char *path) {
  long fd = guest_syscall3(2, (long)path, 0, 0);
  if (fd < 0) return 0;
  guest_syscall3(3, fd, 0, 0);
  return 1;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  char stop[512];
  check("stop file named", guest_env("TOVI_GUEST_STOP", stop, sizeof stop));
  void *memory = 0;
  check("map memory", sceKernelMapFlexibleMemory(&memory, 0x100000, 0x33, 0) == 0);
  uint8_t *pixels = (uint8_t *)memory;
  for (uint32_t y = 0; y < kHeight; y++) {
    for (uint32_t x = 0; x < kWidth; x++) {
      uint8_t *p = pixels + (y * kWidth + x) * 4;
      p[0] = (uint8_t)(x ^ y); /* blue */
      p[1] = (uint8_t)y;       /* green */
      p[2] = (uint8_t)x;       /* red */
      p[3] = 255;
    }
  }
  int64_t queue = 0;
  check("create queue", sceKernelCreateEqueue(&queue, "present") == 0);
  check("open", sceVideoOutOpen(255, 0, 0, 0) == 1);
  BufferAttribute attribute;
  sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, kWidth, kHeight, kWidth);
  void *buffers[1] = {memory};
  check("register", sceVideoOutRegisterBuffers(1, 0, buffers, 1, &attribute) == 0);
  check("add flip event", sceVideoOutAddFlipEvent(queue, 1, 0) == 0);
  guest_print("presenting\n");
  uint32_t flips = 0;
  while (flips < 100000 && !stop_requested(stop)) {
    if (sceVideoOutSubmitFlip(1, 0, 1, flips) != 0) {
      check("flip submitted", 0);
      break;
    }
    Event event;
    int count = 0;
    if (wait_gpu_events(queue, &event, 1, &count) != 0 || count != 1) {
      check("flip event", 0);
      break;
    }
    guest_print("flip\n");
    flips++;
  }
  check("flipped", flips > 0);
  check("close", sceVideoOutClose(1) == 0);
  check("delete queue", sceKernelDeleteEqueue(queue) == 0);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
