/* Reads a data import that nothing serves: its placeholder page has no
   access, so the read faults. */
#include "guest.h"

extern volatile int sceMissingVariable;

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print("reading an unserved data import\n");
  guest_print_hex("read ", (uint64_t)sceMissingVariable);
  exit(0);
}
