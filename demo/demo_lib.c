/* The demo's linked module: its initializer runs before the game's entry,
   and the game binds to its export natively. */
#include "guest.h"

GUEST_EXPORT int demo_lib_version(void) { return 107; }

GUEST_EXPORT int module_start(uint64_t a, uint64_t b, uint64_t c) {
  guest_print("demo: linked module initialised\n");
  return 0;
}
