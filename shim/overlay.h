// What the window asks of the in-game menu (ToviOverlay). The menu itself is
// not part of this build: it takes no event and wants no typed text; the
// on-screen text entry it would draw is kept here for it.
#pragma once

#include <mutex>
#include <string>

union SDL_Event;
struct SDL_Window;

namespace ToviOverlay {

// True when the menu (or its choice list) consumed the event.
bool HandleEvent(const SDL_Event& event);
// Starts or stops SDL text input so that it matches what the menu wants.
void UpdateTextInput(SDL_Window* window);

// The on-screen text entry the menu draws, under its own lock.
struct TextEntry {
    bool active = false;
    std::string title;
    std::string text;
};
void SetTextEntry(bool active, const std::string& title, const std::string& text);
TextEntry GetTextEntry();

} // namespace ToviOverlay
