/* A guest that writes through a null pointer: the runner's crash report. */
#include "guest.h"

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print("guest: writing through a null pointer\n");
  *(volatile int *)0 = 1;
  guest_print("guest: still running\n");
  exit(0);
}
