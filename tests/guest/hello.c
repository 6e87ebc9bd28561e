/* Smallest guest: the environment hook, then exit with status 0. */
#include "guest.h"

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print("guest: hello\n");
  _init_env();
  exit(0);
}
