/* scePthreadExit on the game's main thread stops the process (status 21). */
#include "guest.h"

void scePthreadExit(void *value) __attribute__((noreturn));
int threads_module_value(void);

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  threads_module_value();
  guest_print("exiting the main thread\n");
  scePthreadExit(0);
}
