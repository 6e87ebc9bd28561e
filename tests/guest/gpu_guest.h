/* What the graphics guests share: the console records and functions of the
   graphics driver, video out and the kernel event queues they call, the
   check line, the case name from the environment, and a frame builder. */
#pragma once

#include "guest.h"

typedef struct {
  uint64_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  uint64_t data;
  uint64_t udata;
} Event;

typedef struct {
  uint32_t pixel_format, tiling_mode, aspect_ratio, width, height, pitch, option, reserved0;
  uint64_t reserved1;
} BufferAttribute;

typedef struct {
  uint64_t count, process_time, tsc;
  int64_t flip_arg;
  uint64_t submit_tsc, reserved0;
  int32_t gc_queue_num, flip_pending_num, current_buffer;
  uint32_t reserved1;
} FlipStatus;

int sceKernelCreateEqueue(int64_t *handle, const char *name);
int sceKernelDeleteEqueue(int64_t handle);
int sceKernelWaitEqueue(int64_t handle, Event *events, int capacity, int *count, uint32_t *timeout);
int sceKernelMapFlexibleMemory(void **address, size_t length, int protection, int flags);
int sceKernelMunmap(void *address, size_t length);
int sceGnmAddEqEvent(int64_t handle, uint64_t id, void *udata);
int sceGnmSubmitCommandBuffers(uint32_t count, const uint32_t **dcbs, uint32_t *dcb_sizes,
                               const uint32_t **ccbs, uint32_t *ccb_sizes);
int sceGnmSubmitAndFlipCommandBuffers(uint32_t count, uint32_t **dcbs, uint32_t *dcb_sizes,
                                      uint32_t **ccbs, uint32_t *ccb_sizes, uint32_t handle,
                                      uint32_t index, uint32_t mode, int64_t arg);
int sceGnmSubmitDone(void);
int sceGnmSetEmbeddedVsShader(uint32_t *cmd, uint32_t size, uint32_t id, uint32_t modifier);
int sceGnmInsertPushMarker(uint32_t *cmd, uint32_t size, const char *text);
int sceVideoOutOpen(int user, int bus, int index, const void *param);
int sceVideoOutClose(int handle);
void sceVideoOutSetBufferAttribute(BufferAttribute *attribute, uint32_t format, uint32_t tiling,
                                   uint32_t aspect, uint32_t width, uint32_t height,
                                   uint32_t pitch);
int sceVideoOutRegisterBuffers(int handle, int start, void *const *addresses, int count,
                               const BufferAttribute *attribute);
int sceVideoOutAddFlipEvent(int64_t queue, int handle, void *udata);
int sceVideoOutSubmitFlip(int handle, int index, int mode, int64_t arg);
int sceVideoOutGetFlipStatus(int handle, FlipStatus *status);
int sceVideoOutGetEventData(const Event *event, int64_t *data);
int sceVideoOutWaitVblank(int handle);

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
