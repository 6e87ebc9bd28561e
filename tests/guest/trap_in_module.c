/* The first unserved import is called from inside a linked module. */
#include "guest.h"

void mod_call_missing(void);

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print("calling into the module\n");
  mod_call_missing();
  exit(0);
}
