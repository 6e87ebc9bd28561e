/* A linked module: initializer and two exports. */
#include "guest.h"

GUEST_EXPORT int mod_value = 42;

GUEST_EXPORT int mod_add(int a, int b) { return a + b; }

/* Calls an import that nothing serves, from inside the module. */
void sceGnmSubmitDone(void);
GUEST_EXPORT void mod_call_missing(void) {
  sceGnmSubmitDone(); /* a real call: the return address lies in the module */
  guest_print("returned from the missing import\n");
}

GUEST_EXPORT int module_start(uint64_t a, uint64_t b, uint64_t c) {
  guest_print("module initializer ran\n");
  mod_value += (int)(a + b + c);
  return 0;
}
