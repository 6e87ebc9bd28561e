/* Prints the text its pointer slot names; a patch file rebinds the slot. */
#include "guest.h"

GUEST_EXPORT const char original_text[] = "original text";
GUEST_EXPORT const char patched_text[] = "patched text";
GUEST_EXPORT const char *text_slot = original_text;

GUEST_EXPORT void _start(void *args, guest_exit_fn on_exit) {
  guest_print(text_slot);
  guest_print("\n");
  exit(0);
}
