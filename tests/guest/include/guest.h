/* What a guest test program sees: the console functions the runner serves
   (bound by name through the boot image's imports) and raw Linux system calls
   for printing, which need no import. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define GUEST_EXPORT __attribute__((visibility("default")))

/* The game's entry: argument block {count, path, null}, exit callback. */
typedef void (*guest_exit_fn)(void);

/* libc glue served by the runner. */
void _init_env(void);
int atexit(void (*function)(void));
int __cxa_atexit(void (*function)(void *), void *argument, void *module);
void __cxa_finalize(void *module);
void exit(int status) __attribute__((noreturn));
int __cxa_guard_acquire(uint64_t *guard);
void __cxa_guard_release(uint64_t *guard);
void __cxa_guard_abort(uint64_t *guard);
void *memset(void *d, int c, size_t n);
void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
void __stack_chk_fail(void) __attribute__((noreturn));
void *sceKernelGetProcParam(void);
void _sceKernelRtldSetApplicationHeapAPI(void *api);

/* Data imports. */
extern uint64_t __stack_chk_guard;
extern const char *__progname;

static inline long guest_syscall3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static inline void guest_write(const char *s, size_t n) { guest_syscall3(1, 1, (long)s, (long)n); }

static inline void guest_print(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  guest_write(s, n);
}

/* Prints "<label>0x<hex>\n", in one write when the label is short, so that a
   line another thread prints meanwhile does not land inside it. */
static inline void guest_print_hex(const char *label, uint64_t v) {
  char buf[256];
  size_t n = 0;
  while (label[n] && n < sizeof(buf) - 19) {
    buf[n] = label[n];
    n++;
  }
  if (label[n]) {
    guest_print(label);
    n = 0;
  }
  buf[n++] = '0';
  buf[n++] = 'x';
  for (int i = 0; i < 16; i++) buf[n++] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
  buf[n++] = '\n';
  guest_write(buf, n);
}

/* Ends the process at once with a status, without the runner. */
static inline void guest_raw_exit(int status) {
  for (;;) guest_syscall3(231, status, 0, 0);
}
