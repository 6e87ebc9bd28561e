/* The display side the way the game drives it: open the video-out port,
   register two buffers, listen for flips on a kernel event queue, flip and
   wait for the flip event, read the flip status and the labels, and try
   the refusals (bad index, negative flip rate, unknown pixel format). Every
   check prints one line; the status is the number of failed checks. */
#include "gpu_guest.h"

int sceVideoOutGetEventId(const Event *event);
int sceVideoOutGetBufferLabelAddress(int handle, uint64_t *address);
int sceVideoOutSetFlipRate(int handle, int rate);
int sceVideoOutIsFlipPending(int handle);

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  void *memory = 0;
  check("map memory", sceKernelMapFlexibleMemory(&memory, 0x20000, 0x33, 0) == 0);
  int64_t queue = 0;
  int cookie = 0;
  check("create queue", sceKernelCreateEqueue(&queue, "flips") == 0);
  check("open", sceVideoOutOpen(255, 0, 0, 0) == 1);
  check("open twice", sceVideoOutOpen(255, 0, 0, 0) == (int)0x80290009);
  BufferAttribute attribute;
  sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, 64, 64, 64);
  void *buffers[2] = {memory, (char *)memory + 0x10000};
  BufferAttribute unknown = attribute;
  unknown.pixel_format = 0x1234;
  check("unknown pixel format refused",
        sceVideoOutRegisterBuffers(1, 0, buffers, 2, &unknown) == (int)0x80290003);
  check("register", sceVideoOutRegisterBuffers(1, 0, buffers, 2, &attribute) == 0);
  check("add flip event", sceVideoOutAddFlipEvent(queue, 1, &cookie) == 0);
  check("negative flip rate refused", sceVideoOutSetFlipRate(1, -1) == (int)0x80290001);
  check("flip index 16 refused", sceVideoOutSubmitFlip(1, 16, 1, 0) == (int)0x8029000A);
  check("flip", sceVideoOutSubmitFlip(1, 1, 1, 42) == 0);
  Event event;
  int count = 0;
  check("wait", wait_gpu_events(queue, &event, 1, &count) == 0 && count == 1);
  check("flip event id", sceVideoOutGetEventId(&event) == 0);
  int64_t data = 0;
  check("flip event data", sceVideoOutGetEventData(&event, &data) == 0 && data == 42);
  check("user data", event.udata == (uint64_t)(uintptr_t)&cookie);
  FlipStatus status;
  check("flip status", sceVideoOutGetFlipStatus(1, &status) == 0);
  check("one flip shown", status.count == 1 && status.current_buffer == 1 &&
                              status.flip_arg == 42 && status.flip_pending_num == 0);
  check("nothing pending", sceVideoOutIsFlipPending(1) == 0);
  uint64_t labels = 0;
  check("label address", sceVideoOutGetBufferLabelAddress(1, &labels) == 16 && labels != 0);
  check("labels clear", ((volatile uint64_t *)(uintptr_t)labels)[0] == 0);
  check("wait vblank", sceVideoOutWaitVblank(1) == 0);
  check("close", sceVideoOutClose(1) == 0);
  check("delete queue", sceKernelDeleteEqueue(queue) == 0);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
