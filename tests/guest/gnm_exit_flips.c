/* A game that quits in the middle of its frames: two 640 by 360 display
   buffers, each drawn on the CPU before its frame, go to the GPU with
   submit-and-flip, up to three frames ahead of the flips shown; after 120
   frames the guest calls exit() at once, with frames still queued for the
   present thread and submissions still on the GPU. The process must end
   with status 0 and no host fault. The status is the number of failed
   checks. */
#include "gpu_guest.h"

enum { kWidth = 640, kHeight = 360, kFrames = 120, kAhead = 3 };
/* Buffers at 0 and 1 MiB, command buffers from 1984 KiB, in 2 MiB. */
enum { kBufferStride = 0x100000, kCommandsAt = 0x1f0000, kCommandBytes = 0x1000 };
enum { kMemoryBytes = 0x200000 };

static void draw(uint32_t *pixels, uint32_t frame) {
  const uint32_t colour = 0xff000000u | (frame * 0x010203u & 0xffffffu);
  for (uint32_t i = 0; i < kWidth * kHeight; i++) pixels[i] = colour;
}

/* Waits for one flip event; 0 when none came (a hang). */
static int wait_flip(int64_t queue) {
  Event event;
  int count = 0;
  return wait_gpu_events(queue, &event, 1, &count) == 0 && count == 1;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  void *memory = 0;
  if (sceKernelMapFlexibleMemory(&memory, kMemoryBytes, 0x33, 0) != 0) {
    check("map memory", 0);
    exit(failures);
  }
  uint8_t *base = (uint8_t *)memory;
  int64_t queue = 0;
  check("create queue", sceKernelCreateEqueue(&queue, "flips") == 0);
  check("open", sceVideoOutOpen(255, 0, 0, 0) == 1);
  BufferAttribute attribute;
  sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, kWidth, kHeight, kWidth);
  void *buffers[2] = {base, base + kBufferStride};
  check("register", sceVideoOutRegisterBuffers(1, 0, buffers, 2, &attribute) == 0);
  check("add flip event", sceVideoOutAddFlipEvent(queue, 1, 0) == 0);
  uint32_t shown = 0;
  for (uint32_t frame = 0; frame < kFrames; frame++) {
    /* At most kAhead frames wait for their flips; a command buffer is
       reused once its frame is shown. (The buffers are drawn while the
       GPU may still read them: what shows does not matter here.) */
    while (frame - shown >= kAhead) {
      if (!wait_flip(queue)) {
        check("flip shown", 0);
        exit(failures);
      }
      shown++;
    }
    draw((uint32_t *)buffers[frame & 1], frame);
    uint32_t *commands = (uint32_t *)(base + kCommandsAt + (frame % (kAhead + 1)) * kCommandBytes);
    uint32_t *dcbs[] = {commands};
    uint32_t sizes[] = {build_flip_buffer(commands, 16, 0x68750777) * 4};
    if (sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, 1, frame & 1, 1, frame) != 0 ||
        sceGnmSubmitDone() != 0) {
      check("frame submitted", 0);
      exit(failures);
    }
  }
  guest_print_hex("frames submitted: ", kFrames);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
