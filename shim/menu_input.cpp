// The choice list that the runner's save-data dialog opens and polls from the
// game's threads. It belongs to the in-game menu, which this build does not
// have: a list never opens, as without a window, and a poll reads as
// cancelled. (The text field is the window's text entry, in entry.cpp.)
#include "interface/tovigpu_api.h"

TOVIGPU_EXPORT int tovigpu_choice_begin(const char*, const char* const*, const char* const*, int,
                                        int) {
    return 0;
}

TOVIGPU_EXPORT int tovigpu_choice_poll(void) {
    return -2;
}
