/* The console records and functions of the graphics driver, video out and
   the kernel event queues that graphics guests (the demo among them) call. */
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

/* How long a graphics guest waits for the GPU (a submission's end-of-pipe
   event or label, a flip) before it takes the wait for a hang: far beyond
   any normal run, on a loaded two-core machine too. The tests' runner
   watchdog is longer still, so that the guest's own line tells the hang. */
#define GPU_WAIT_MICROSECONDS 300000000u

/* sceKernelWaitEqueue bounded by GPU_WAIT_MICROSECONDS; a wait that runs
   out prints a hang line before it returns the error. */
static inline int wait_gpu_events(int64_t queue, Event *events, int capacity, int *count) {
  uint32_t timeout = GPU_WAIT_MICROSECONDS;
  const int result = sceKernelWaitEqueue(queue, events, capacity, count, &timeout);
  if (result == (int)0x8002003Cu) guest_print("hang: no GPU event within 300 s\n");
  return result;
}
