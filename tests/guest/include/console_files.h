/* The kernel's file functions that file guests call. */
#pragma once

#include "guest.h"

/* Plain prototypes: calls with an fd parameter work on a descriptor, while open, stat and mkdir
   take a path. Sizes and offsets are 64-bit, except the int size of sceKernelGetdirentries. */
int sceKernelOpen(const char *path, int flags, int mode);
int sceKernelClose(int fd);
int64_t sceKernelRead(int fd, void *buffer, uint64_t size);
int64_t sceKernelPread(int fd, void *buffer, uint64_t size, int64_t offset);
int64_t sceKernelWrite(int fd, const void *buffer, uint64_t size);
int64_t sceKernelLseek(int fd, int64_t offset, int whence);
int sceKernelStat(const char *path, void *record);
int sceKernelFstat(int fd, void *record);
int sceKernelGetdirentries(int fd, void *buffer, int size, int64_t *position);
int sceKernelMkdir(const char *path, int mode);
