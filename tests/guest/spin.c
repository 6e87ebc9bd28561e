/* A guest whose main thread and two more threads spin forever, each with a
   marker of its own in rdi, so that the watchdog's dump shows every thread.
   peek_marker is what TOVI_WATCHDOG_PEEK reads. */
#include "guest.h"

typedef struct guest_thread *ScePthread;
typedef void *(*entry_fn)(void *);
int scePthreadCreate(ScePthread *thread, const void *attr, entry_fn entry, void *argument,
                     const char *name);
int threads_module_value(void);

__attribute__((used)) GUEST_EXPORT const uint64_t peek_marker[3] = {
    0x1122334455667788ull, 0x0123456789abcdefull, 0xfedcba9876543210ull};

static volatile int started;

static void __attribute__((noreturn)) spin(uint64_t marker) {
  __asm__ volatile("1: pause\n\tjmp 1b" : : "D"(marker));
  __builtin_unreachable();
}

static void *spinner(void *argument) {
  __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
  spin((uint64_t)argument);
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  threads_module_value();
  ScePthread a, b;
  scePthreadCreate(&a, 0, spinner, (void *)0x5350494e00000001ull, "spin1");
  scePthreadCreate(&b, 0, spinner, (void *)0x5350494e00000002ull, "spin2");
  while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < 2) {}
  guest_print("guest: spinning\n");
  spin(0x5350494e00000000ull);
}
