/* An entry that returns instead of exiting. */
#include "guest.h"

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) { guest_print("returning\n"); }
