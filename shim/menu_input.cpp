// Text input and choice lists for the runner's dialogs. The library has no
// window and no menu yet, so every request gets the answer for "no window":
// nothing opens, the text field reads as cancelled and the choice list as
// cancelled.
#include "interface/tovigpu_api.h"

TOVIGPU_EXPORT int tovigpu_text_input_begin(const char *, const char *) { return 0; }

TOVIGPU_EXPORT int tovigpu_text_input_poll(char *buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return 2;
}

TOVIGPU_EXPORT int tovigpu_choice_begin(const char *, const char *const *, const char *const *,
                                        int, int) {
  return 0;
}

TOVIGPU_EXPORT int tovigpu_choice_poll(void) { return -2; }
