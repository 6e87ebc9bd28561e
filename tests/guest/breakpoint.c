/* A guest that runs a breakpoint instruction (no rewrite table loaded). */
#include "guest.h"

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print("guest: breakpoint\n");
  __asm__ volatile("int3");
  exit(0);
}
