/* A linked module: initializer and two exports. */
#include "guest.h"

GUEST_EXPORT int mod_value = 42;

GUEST_EXPORT int mod_add(int a, int b) { return a + b; }

GUEST_EXPORT int module_start(uint64_t a, uint64_t b, uint64_t c) {
  guest_print("module initializer ran\n");
  mod_value += (int)(a + b + c);
  return 0;
}
