/* Static-initialisation guards: abort lets the next acquire run the
   initialiser again, release marks it done, and re-entering one's own guard
   ends the process (status 21). */
#include "guest.h"

static uint64_t guard;
static uint64_t recursive;

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  if (__cxa_guard_acquire(&guard)) guest_print("acquired\n");
  __cxa_guard_abort(&guard);
  if (__cxa_guard_acquire(&guard)) guest_print("acquired again after abort\n");
  __cxa_guard_release(&guard);
  if (!__cxa_guard_acquire(&guard)) guest_print("initialised\n");
  guest_print_hex("guard word ", guard);
  __cxa_guard_acquire(&recursive);
  guest_print("entering own initialiser again\n");
  __cxa_guard_acquire(&recursive);
  guest_print("not stopped\n");
  guest_raw_exit(0);
}
