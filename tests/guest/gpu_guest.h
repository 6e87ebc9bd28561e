/* What the graphics guests share: the console records and functions they
   call (console_gpu.h), the check line, the case name from the
   environment, and a frame builder. */
#pragma once

#include "console_gpu.h"

static int failures;

static inline void check(const char *what, int ok) {
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
  if (!ok) failures++;
}

/* The value of the environment variable `name` ("NAME=") read from
   /proc/self/environ into `out` (size bytes); 0 when it is not set. */
static inline int guest_env(const char *name, char *out, size_t size) {
  static char environ[16384];
  long fd = guest_syscall3(2, (long)"/proc/self/environ", 0, 0);
  if (fd < 0) return 0;
  long total = 0;
  for (;;) {
    long n = guest_syscall3(0, fd, (long)(environ + total), (long)(sizeof(environ) - 1 - total));
    if (n <= 0) break;
    total += n;
  }
  guest_syscall3(3, fd, 0, 0);
  size_t name_length = 0;
  while (name[name_length]) name_length++;
  for (long at = 0; at < total;) {
    long end = at;
    while (end < total && environ[end]) end++;
    if ((size_t)(end - at) > name_length && environ[at + name_length] == '=' &&
        memcmp(environ + at, name, name_length) == 0) {
      size_t length = (size_t)(end - at) - name_length - 1;
      if (length >= size) length = size - 1;
      memcpy(out, environ + at + name_length + 1, length);
      out[length] = 0;
      return 1;
    }
    at = end + 1;
  }
  return 0;
}

static inline int text_is(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

/* A draw command buffer that ends in the prepare-flip area: a NOP of
   `body` dwords, then the 64-dword area with the request marker. Returns
   its size in dwords. */
static inline uint32_t build_flip_buffer(uint32_t *commands, uint32_t body, uint32_t marker) {
  uint32_t at = 0;
  if (body > 0) {
    commands[at++] = 0xc0001000u | ((body - 1) << 16);
    for (uint32_t i = 0; i < body; i++) commands[at++] = 0;
  }
  commands[at] = 0xc03e1000u;
  commands[at + 1] = marker;
  for (uint32_t i = 2; i < 64; i++) commands[at + i] = 0;
  return at + 64;
}

/* DMA_DATA: the control word (bits 29-30 the source kind, 0 memory and 2
   the fill word; bit 31 waits for the transfer), the source address or the
   fill word, the destination, the byte count. Returns its size in dwords. */
static inline uint32_t dma_data(uint32_t *at, uint32_t control, uint64_t source, uint64_t target,
                                uint32_t bytes) {
  at[0] = 0xc0055000u;
  at[1] = control;
  at[2] = (uint32_t)source;
  at[3] = (uint32_t)(source >> 32);
  at[4] = (uint32_t)target;
  at[5] = (uint32_t)(target >> 32);
  at[6] = bytes;
  return 7;
}
