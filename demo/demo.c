/* The demo game: runs the runner's main sequence end to end. Its linked
   module has run before the entry; the game registers its heap, the
   environment hook and an exit handler, reads its process parameters and
   exits through the console's exit. */
#include "guest.h"

int demo_lib_version(void);

GUEST_EXPORT struct {
  uint64_t size;
  uint32_t magic, entry_count;
  uint32_t sdk_version, unused[11];
} sceProcessParam = {64, 0x4942524f, 1, 0x04508101, {0}};

static uint64_t heap_api[4];

static void goodbye(void *argument) { guest_print((const char *)argument); }

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print("demo: entered the game with ");
  guest_print(((const char **)args)[1]);
  guest_print("\n");
  _init_env();
  _sceKernelRtldSetApplicationHeapAPI(heap_api);
  __cxa_atexit(goodbye, "demo: exit handler ran\n", 0);
  const uint32_t *procparam = sceKernelGetProcParam();
  guest_print_hex("demo: SDK version ", procparam[4]);
  guest_print_hex("demo: linked library version ", (uint64_t)demo_lib_version());
  exit(0);
}
