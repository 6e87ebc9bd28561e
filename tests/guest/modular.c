/* A program with a linked module: the module's exports satisfy imports of
   the program (native bindings); one import is served by nobody and only
   called when asked to fail. */
#include "guest.h"

int mod_add(int a, int b);
extern int mod_value;
void sceGnmSubmitDone(void);

/* Process parameters: 64 bytes, the SDK version 16 bytes in. */
GUEST_EXPORT struct {
  uint64_t size;
  uint32_t magic, entry_count;
  uint32_t sdk_version, unused[11];
} sceProcessParam = {64, 0x4942524f, 1, 0x04508101, {0}};

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print_hex("mod_add(2, 3) = ", (uint64_t)mod_add(2, 3));
  guest_print_hex("mod_value = ", (uint64_t)mod_value);
  on_exit();
  if (sceKernelGetProcParam() == &sceProcessParam) guest_print("procparam recorded\n");
  sceGnmSubmitDone();
  exit(0);
}
