/* The linked module of the thread programs: one export the program binds
   natively, so that the runner starts linked modules and registers TLS. */
#include "guest.h"

GUEST_EXPORT int threads_module_ready = 0;

GUEST_EXPORT int threads_module_value(void) { return 7; }

GUEST_EXPORT int module_start(uint64_t a, uint64_t b, uint64_t c) {
  threads_module_ready = 1 + (int)(a + b + c);
  return 0;
}
