/* A linked module whose initializer reports failure. */
#include "guest.h"

GUEST_EXPORT int mod_value = 0;

GUEST_EXPORT int mod_add(int a, int b) { return a - b; }

GUEST_EXPORT int module_start(uint64_t a, uint64_t b, uint64_t c) { return 1; }
