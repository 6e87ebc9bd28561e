/* The memory and string primitives, checked by the guest itself; every
   failure is printed. */
#include "guest.h"

static char a[100], b[100];

static void check(int ok, const char *what) {
  guest_print(ok ? "ok " : "FAILED ");
  guest_print(what);
  guest_print("\n");
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  memset(a, 'x', 99);
  check(strlen(a) == 99, "memset 99 + strlen");
  memcpy(b, a, 63);
  check(strlen(b) == 63, "memcpy 63");
  memmove(a + 1, a, 10);
  check(memcmp(a, b, 50) == 0, "memmove + memcmp");
  b[0] = 'y';
  check(memcmp(a, b, 50) < 0, "memcmp order");
  exit(0);
}
