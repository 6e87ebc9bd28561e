/* Every relocation kind: base pointers into the image, function imports,
   data imports with and without an addend. Prints what it finds. */
#include "guest.h"

static const char text_a[] = "text a";
static const char text_b[] = "text b";
/* Base relocations (kind 0). */
GUEST_EXPORT const char *pointer_table[2] = {text_a, text_b};
/* A data import with addend 8 (kind 2). */
static const char *const *progname_plus_8 = (const char *const *)((const char *)&__progname + 8);

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print(pointer_table[0]);
  guest_print("\n");
  guest_print(pointer_table[1]);
  guest_print("\n");
  guest_print(__progname);
  guest_print("\n");
  guest_print(*(const char *const *)((const char *)progname_plus_8 - 8));
  guest_print("\n");
  guest_print_hex("canary low byte ", __stack_chk_guard & 0xFF);
  guest_print_hex("canary set ", __stack_chk_guard != 0);
  guest_print_hex("argument count ", *(uint64_t *)args);
  guest_print(((const char **)args)[1]);
  guest_print("\n");
  exit(0);
}
