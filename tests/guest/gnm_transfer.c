/* Transfer packets of a submitted command buffer reach guest memory the way
   the CPU then reads it: a DMA_DATA fill, a DMA_DATA copy and a WRITE_DATA,
   then an end-of-pipe label with an interrupt. Once the event arrives the
   CPU reads every target back. Then the CPU rewrites the copy's source and
   the GPU copies it again: the copy must see the CPU's new words. Every
   check prints one line; the status is the number of failed checks. */
#include "gpu_guest.h"

enum { kWords = 64, kFillValue = 0xcafef00du };

/* A DMA_DATA that waits for its transfer, from memory (0) or of a fill
   word (2). */
static uint32_t dma_sync(uint32_t *at, uint32_t source_select, uint64_t source, uint64_t target,
                         uint32_t bytes) {
  return dma_data(at, (1u << 31) | (source_select << 29), source, target, bytes);
}

/* END_OF_PIPE write of `value` to the label, with an interrupt. */
static uint32_t end_of_pipe(uint32_t *at, volatile uint32_t *label, uint32_t value) {
  const uint64_t address = (uint64_t)(uintptr_t)label;
  at[0] = 0xc0044700u;
  at[1] = 0x514;
  at[2] = (uint32_t)address;
  at[3] = ((uint32_t)(address >> 32) & 0xffff) | (2u << 24) | (1u << 29);
  at[4] = value;
  at[5] = 0;
  return 6;
}

static int submit_and_wait(int64_t queue, const uint32_t *commands, uint32_t dwords) {
  const uint32_t *dcbs[] = {commands};
  uint32_t sizes[] = {dwords * 4};
  if (sceGnmSubmitCommandBuffers(1, dcbs, sizes, 0, 0) != 0) return 0;
  Event event;
  int count = 0;
  const int waited = wait_gpu_events(queue, &event, 1, &count) == 0 && count == 1;
  return waited && sceGnmSubmitDone() == 0;
}

static int words_are(const volatile uint32_t *words, uint32_t first, uint32_t step) {
  for (uint32_t i = 0; i < kWords; i++) {
    if (words[i] != first + i * step) return 0;
  }
  return 1;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn exit_callback) {
  (void)args;
  (void)exit_callback;
  void *memory = 0;
  check("map memory", sceKernelMapFlexibleMemory(&memory, 0x20000, 0x33, 0) == 0);
  uint8_t *base = (uint8_t *)memory;
  uint32_t *commands = (uint32_t *)base;
  volatile uint32_t *label = (volatile uint32_t *)(base + 0x3000);
  volatile uint32_t *source = (volatile uint32_t *)(base + 0x8000);
  volatile uint32_t *filled = (volatile uint32_t *)(base + 0xc000);
  volatile uint32_t *copied = (volatile uint32_t *)(base + 0x10000);
  volatile uint32_t *written = (volatile uint32_t *)(base + 0x14000);
  volatile uint32_t *copied_again = (volatile uint32_t *)(base + 0x18000);
  for (uint32_t i = 0; i < kWords; i++) source[i] = 0x1000 + i;
  int64_t queue = 0;
  check("create queue", sceKernelCreateEqueue(&queue, "transfers") == 0);
  check("add end-of-pipe event", sceGnmAddEqEvent(queue, 64, 0) == 0);

  uint32_t at = 0;
  at += dma_sync(commands + at, 2, kFillValue, (uint64_t)(uintptr_t)filled, kWords * 4);
  at += dma_sync(commands + at, 0, (uint64_t)(uintptr_t)source, (uint64_t)(uintptr_t)copied,
                 kWords * 4);
  /* WRITE_DATA of four words to memory, with write confirmation. */
  const uint64_t write_address = (uint64_t)(uintptr_t)written;
  commands[at++] = 0xc0053700u;
  commands[at++] = (5u << 8) | (1u << 20);
  commands[at++] = (uint32_t)write_address;
  commands[at++] = (uint32_t)(write_address >> 32);
  for (uint32_t i = 0; i < 3; i++) commands[at++] = 0x7000 + i;
  at += end_of_pipe(commands + at, label, 1);
  check("first submission ends", submit_and_wait(queue, commands, at));
  check("label written", *label == 1);
  check("fill reaches memory", words_are(filled, kFillValue, 0));
  check("copy reaches memory", words_are(copied, 0x1000, 1));
  check("write reaches memory",
        written[0] == 0x7000 && written[1] == 0x7001 && written[2] == 0x7002 && written[3] == 0);

  /* The CPU rewrites the source the GPU has copied from; the next copy
     takes the new words. */
  for (uint32_t i = 0; i < kWords; i++) source[i] = 0x5000 + 2 * i;
  at = 0;
  at += dma_sync(commands + at, 0, (uint64_t)(uintptr_t)source, (uint64_t)(uintptr_t)copied_again,
                 kWords * 4);
  at += end_of_pipe(commands + at, label, 2);
  check("second submission ends", submit_and_wait(queue, commands, at));
  check("second copy sees the CPU's words", words_are(copied_again, 0x5000, 2));
  check("source keeps the CPU's words", words_are(source, 0x5000, 2));
  check("delete queue", sceKernelDeleteEqueue(queue) == 0);
  guest_print_hex("failures: ", (uint64_t)failures);
  exit(failures);
}
