// What the window and the presenter ask of the in-game menu (ToviOverlay).
// The menu itself is not part of this build: it takes no event, wants no
// typed text and draws nothing; the on-screen text entry and the loading
// screen's state it would draw are kept here for it.
#pragma once

#include <mutex>
#include <string>

#include "common/types.h"

union SDL_Event;
struct SDL_Window;
struct VkCommandBuffer_T;
struct VkImageView_T;

namespace Vulkan {
class Instance;
}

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

// Sets the overlay up for swapchain images of `format` (a VkFormat) once;
// later calls do nothing.
void Init(const Vulkan::Instance& instance, u32 format, u32 image_count);
// Draws the loading screen, statistics and menu into the image (in
// COLOR_ATTACHMENT_OPTIMAL, where it stays).
void Render(VkCommandBuffer_T* cmdbuf, VkImageView_T* view, u32 width, u32 height);
// The loading screen: on or off, with `done` of `total` steps.
void SetLoading(bool active, u32 done, u32 total);

struct LoadingState {
    bool active = false;
    u32 done = 0;
    u32 total = 0;
};
LoadingState GetLoading();
// Calls of Init that set the overlay up (0 or 1) and of Render so far.
u32 InitCount();
u64 RenderCount();

} // namespace ToviOverlay
