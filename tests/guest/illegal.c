/* A guest that runs an undefined instruction. */
#include "guest.h"

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print("guest: undefined instruction\n");
  __asm__ volatile("ud2");
  exit(0);
}
