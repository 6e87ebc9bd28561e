/* Runs one rewritable instruction three times, then a byte-swapping load
   through a null pointer: with the rewrite, the crash report ends with the
   most executed sites. */
#include "guest.h"

static __attribute__((noinline)) uint64_t leading_zeros(uint64_t v) {
  uint64_t d;
  __asm__ volatile("lzcnt %[s], %[d]" : [d] "=r"(d) : [s] "r"(v) : "cc");
  return d;
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  uint64_t sum = 0;
  for (uint64_t v = 1; v <= 3; ++v) sum += leading_zeros(v);
  guest_print_hex("guest: leading zeros ", sum);
  uint64_t d, *nothing = 0;
  __asm__ volatile("movbe (%[p]), %[d]" : [d] "=r"(d) : [p] "r"(nothing) : "memory");
  guest_print_hex("guest: not reached ", d);
  exit(0);
}
