/* What the hostile guest programs share: memory the game may not use the way
   a call would (a read-only page, a page with nothing mapped, the last bytes
   of a page before it, a garbage address) and one line per case,
   "<case>: 0x<result>", that the test compares with its table. */
#pragma once

#include "guest.h"

#define HOSTILE_PAGE 16384ull
#define GARBAGE 0x4141414141414141ull

int sceKernelReserveVirtualRange(void **address, uint64_t length, int flags, uint64_t alignment);
int sceKernelMapFlexibleMemory(void **address, uint64_t length, int protection, int flags);

typedef struct {
  uint8_t *ro;   /* a page the game may read only */
  uint8_t *rw;   /* a page it may read and write */
  uint8_t *none; /* the page after it: reserved, nothing mapped */
  uint8_t *edge; /* the last 8 bytes of the read+write page */
} hostile_memory;

/* Pages ro, rw, none one after the other; 0 on success. */
static inline int hostile_setup(hostile_memory *m) {
  void *base = 0;
  if (sceKernelReserveVirtualRange(&base, 3 * HOSTILE_PAGE, 0, 0) != 0) return -1;
  void *ro = base, *rw = (uint8_t *)base + HOSTILE_PAGE;
  if (sceKernelMapFlexibleMemory(&rw, HOSTILE_PAGE, 0x03, 0x10) != 0) return -1;
  if (sceKernelMapFlexibleMemory(&ro, HOSTILE_PAGE, 0x01, 0x10) != 0) return -1;
  m->ro = (uint8_t *)ro;
  m->rw = (uint8_t *)rw;
  m->none = (uint8_t *)rw + HOSTILE_PAGE;
  m->edge = m->none - 8;
  return 0;
}

static inline void hostile_report(const char *name, uint64_t result) {
  guest_print(name);
  guest_print_hex(": ", result);
}

/* Reports a 32-bit result as the unsigned word the test expects. */
#define CASE(name, call) hostile_report(name, (uint64_t)(uint32_t)(call))
/* Reports a pointer or 64-bit result as it is. */
#define CASE64(name, call) hostile_report(name, (uint64_t)(call))

static inline void *as_pointer(uint64_t address) { return (void *)(uintptr_t)address; }
