/* Frames flipped the way most games flip: each frame's draw command buffer
   ends in the prepare-flip area and goes to the GPU with submit-and-flip,
   alternating two display buffers. Ten frames with flip mode 1 (vsync),
   then ten with flip mode 2; every flip must reach the flip event on the
   kernel event queue with its argument, and the flip status must count
   them. The status is the number of failed checks. */
#include "gpu_guest.h"

static void flip_frames(int64_t queue, uint32_t *commands, uint32_t mode, uint64_t first) {
  for (uint32_t frame = 0; frame < 10; frame++) {
    const uint32_t index = frame & 1;
    const int64_t argument = (int64_t)(first + frame);
    uint32_t *dcbs[] = {commands};
    uint32_t sizes[] = {build_flip_buffer(commands, 16, 0x68750777) * 4};
    const int submitted =
        sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, 0, 0, 1, index, mode, argument);
    Event event;
    int count = 0;
    const int waited = wait_gpu_events(queue, &event, 1, &count);
    int64_t data = -1;
    sceVideoOutGetEventData(&event, &data);
    const int done = sceGnmSubmitDone();
    if (submitted != 0 || waited != 0 || count != 1 || data != argument || done != 0) {
      guest_print_hex("frame ", first + frame);
      guest_print_hex("  submitted ", (uint64_t)(uint32_t)submitted);
      guest_print_hex("  waited ", (uint64_t)(uint32_t)waited);
      guest_print_hex("  flip argument ", (uint64_t)data);
      check("frame flipped", 0);
    }
  }
}

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  void *memory = 0;
  check("map memory", sceKernelMapFlexibleMemory(&memory, 0x30000, 0x33, 0) == 0);
  uint32_t *commands = (uint32_t *)((char *)memory + 0x20000);
  int64_t queue = 0;
  check("create queue", sceKernelCreateEqueue(&queue, "flips") == 0);
  check("open", sceVideoOutOpen(255, 0, 0, 0) == 1);
  BufferAttribute attribute;
  sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, 64, 64, 64);
  void *buffers[2] = {memory, (char *)memory + 0x10000};
  check("register", sceVideoOutRegisterBuffers(1, 0, buffers, 2, &attribute) == 0);
  check("add flip event", sceVideoOutAddFlipEvent(queue, 1, 0) == 0);

  flip_frames(queue, commands, 1, 100);
  check("ten frames with flip mode 1", failures == 0);
  flip_frames(queue, commands, 2, 200);
  check("ten frames with flip mode 2", failures == 0);

  FlipStatus status;
  check("flip status", sceVideoOutGetFlipStatus(1, &status) == 0);
  check("twenty flips shown", status.count == 20 && status.flip_arg == 209 &&
                                  status.current_buffer == 1 && status.flip_pending_num == 0);
  check("close", sceVideoOutClose(1) == 0);
  check("delete queue", sceKernelDeleteEqueue(queue) == 0);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
