#include "shim/overlay.h"

namespace ToviOverlay {

namespace {
std::mutex entry_mutex;
TextEntry entry;
} // namespace

bool HandleEvent(const SDL_Event&) {
    return false;
}

void UpdateTextInput(SDL_Window*) {}

void SetTextEntry(bool active, const std::string& title, const std::string& text) {
    std::scoped_lock lock{entry_mutex};
    entry.active = active;
    entry.title = title;
    entry.text = text;
}

TextEntry GetTextEntry() {
    std::scoped_lock lock{entry_mutex};
    return entry;
}

} // namespace ToviOverlay
