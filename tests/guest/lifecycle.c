/* Exit handlers of two modules: finalising one module runs only its
   handlers, newest first; exit runs the rest, including one registered by a
   running handler, then ends the process with exit's status. */
#include "guest.h"

#define MODULE_A ((void *)0xA)
#define MODULE_B ((void *)0xB)

static void numbered(void *argument) {
  char line[] = "handler ?\n";
  line[8] = (char)('0' + (long)argument);
  guest_print(line);
}

static void plain(void) {
  guest_print("handler plain\n");
  __cxa_atexit(numbered, (void *)4, MODULE_B);
}

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  if (atexit(0) != -1) guest_print("atexit(null) was accepted\n");
  __cxa_atexit(numbered, (void *)1, MODULE_A);
  __cxa_atexit(numbered, (void *)2, MODULE_B);
  __cxa_atexit(numbered, (void *)3, MODULE_A);
  atexit(plain);
  guest_print("finalize A\n");
  __cxa_finalize(MODULE_A);
  guest_print("exit\n");
  exit(7);
}
