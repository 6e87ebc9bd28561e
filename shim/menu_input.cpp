// The text field and choice list that the runner's dialogs open and poll from
// the game's threads. The text field is the window's on-screen text entry
// (the window thread edits it under the window's lock). The choice list
// belongs to the in-game menu, which this build does not have: a list never
// opens, as without a window, and a poll reads as cancelled.
#include <algorithm>
#include <cstring>
#include <string>

#include "interface/tovigpu_api.h"
#include "shim/window.h"

TOVIGPU_EXPORT int tovigpu_text_input_begin(const char* initial, const char* title) {
    Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire);
    if (window == nullptr) {
        return 0;
    }
    window->BeginTextInput(initial != nullptr ? initial : "", title != nullptr ? title : "Text");
    return 1;
}

TOVIGPU_EXPORT int tovigpu_text_input_poll(char* buffer, size_t size) {
    Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire);
    if (window == nullptr) {
        return 2;
    }
    std::string text;
    const int state = window->PollTextInput(text);
    if (buffer != nullptr && size > 0) {
        const size_t length = std::min(text.size(), size - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
    }
    return state;
}

TOVIGPU_EXPORT int tovigpu_choice_begin(const char*, const char* const*, const char* const*, int,
                                        int) {
    return 0;
}

TOVIGPU_EXPORT int tovigpu_choice_poll(void) {
    return -2;
}
