/* One frame the way the game builds it: default state, embedded shaders, a
   marker and a draw written by the graphics driver's builders, then an
   end-of-pipe write with an interrupt; the buffer is submitted and the
   program waits for the end-of-pipe event on a kernel event queue. Every
   check prints one line; the status is the number of failed checks. */
#include "gpu_guest.h"

int sceKernelAddUserEvent(int64_t handle, int id);
int sceKernelTriggerUserEvent(int64_t handle, int id, void *udata);
int sceGnmDeleteEqEvent(int64_t handle, uint64_t id);
int sceGnmGetEqEventType(const Event *event);
uint32_t sceGnmDrawInitDefaultHardwareState350(uint32_t *cmd, uint32_t size);
int sceGnmSetEmbeddedPsShader(uint32_t *cmd, uint32_t size, uint32_t id, uint32_t unused);
int sceGnmInsertPopMarker(uint32_t *cmd, uint32_t size);
int sceGnmDrawIndexAuto(uint32_t *cmd, uint32_t size, uint32_t count, uint32_t flags);
int sceGnmAreSubmitsAllowed(void);
uint64_t sceGnmGetGpuCoreClockFrequency(void);

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  int64_t queue = 0;
  int cookie = 0;
  /* The command buffer and the label live in guest memory the GPU sees. */
  void *memory = 0;
  check("map memory", sceKernelMapFlexibleMemory(&memory, 0x4000, 0x33, 0) == 0);
  uint32_t *commands = (uint32_t *)memory;
  volatile uint32_t *label_word = (volatile uint32_t *)((char *)memory + 0x3000);
  check("create queue", sceKernelCreateEqueue(&queue, "frame") == 0);
  check("add end-of-pipe event", sceGnmAddEqEvent(queue, 64, &cookie) == 0);
  check("a second add is refused", sceGnmAddEqEvent(queue, 64, &cookie) == (int)0x80020011);
  check("clock", sceGnmGetGpuCoreClockFrequency() == 800000000u);

  uint32_t at = 0;
  check("default state", sceGnmDrawInitDefaultHardwareState350(commands, 256) == 256);
  at += 256;
  check("embedded vs", sceGnmSetEmbeddedVsShader(commands + at, 29, 0, 0) == 0);
  at += 29;
  check("embedded ps", sceGnmSetEmbeddedPsShader(commands + at, 40, 1, 0) == 0);
  at += 40;
  check("push marker", sceGnmInsertPushMarker(commands + at, 6, "abc") == 0);
  at += 6;
  check("draw", sceGnmDrawIndexAuto(commands + at, 7, 3, 0) == 0);
  at += 7;
  check("pop marker", sceGnmInsertPopMarker(commands + at, 6) == 0);
  at += 6;
  /* EVENT_WRITE_EOP: 32-bit data to the label, interrupt after the write. */
  uint64_t address = (uint64_t)(uintptr_t)label_word;
  commands[at++] = 0xc0044700;
  commands[at++] = 0x514;
  commands[at++] = (uint32_t)address;
  commands[at++] = ((uint32_t)(address >> 32) & 0xffff) | (2u << 24) | (1u << 29);
  commands[at++] = 0x600d;
  commands[at++] = 0;

  const uint32_t *dcbs[] = {commands};
  uint32_t sizes[] = {at * 4};
  check("submit", sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) == 0);
  Event events[2];
  int count = 0;
  check("wait", wait_gpu_events(queue, events, 2, &count) == 0);
  check("one event", count == 1);
  check("event type 64", sceGnmGetEqEventType(&events[0]) == 64);
  check("user data", events[0].udata == (uint64_t)(uintptr_t)&cookie);
  check("label written before the interrupt", *label_word == 0x600d);
  check("submit done", sceGnmSubmitDone() == 0);
  check("delete event", sceGnmDeleteEqEvent(queue, 64) == 0);
  check("delete queue", sceKernelDeleteEqueue(queue) == 0);
  check("deleted queue is gone", sceKernelDeleteEqueue(queue) == (int)0x80020009);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
