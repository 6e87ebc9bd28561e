// ToviOverlay: the in-game overlay drawn with Dear ImGui into every
// presented image: the loading screen, the performance overlay, the enemy
// health bar, the settings menu (Insert or R3+L2), the on-screen text entry
// and the save list of the runner's save-data dialog. Free functions over one
// process-wide state (overlay_state.h).
//
// Threads: the window thread hands every SDL event to HandleEvent and
// publishes its text entry with SetTextEntry; the presenter calls Init,
// SetLoading and Render; runner threads use the exported entry points
// (tovigpu_overlay_captures_input, tovigpu_choice_begin/_poll).
// Lock order: the window's text-entry mutex, then the overlay mutex, then
// Vulkan::Scheduler::submit_mutex.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "shim/png.h"

union SDL_Event;
struct SDL_Window;
struct VkCommandBuffer_T;
struct VkImageView_T;

namespace Vulkan {
class Instance;
}

namespace ToviOverlay {

// True when the menu (or its choice list) consumed the event: the window
// then passes it to nobody else.
bool HandleEvent(const SDL_Event& event);
// The choice list's share of HandleEvent (called with the overlay mutex held).
bool HandleChoiceEvent(const SDL_Event& event);
// Starts or stops SDL text input so that it matches what the menu wants.
void UpdateTextInput(SDL_Window* window);

// The window's on-screen text entry, mirrored for drawing.
struct TextEntry {
    bool active = false;
    std::string title;
    std::string text;
};
void SetTextEntry(bool active, const std::string& title, const std::string& text);
TextEntry GetTextEntry();

// Opens the choice list (replacing an open one); the pictures are taken over,
// one per item (padded with empty ones or cut).
void BeginChoice(std::string title, std::vector<std::string> items,
                 std::vector<ToviPng::Image> pictures, int default_index);
// -1 while a list is open (and before any), the chosen index, or -2.
int PollChoice();
// Hands the list's picture textures to the back end for destruction.
void RetireChoiceTextures();
// Uploads pending pictures and frees destroyed textures (render thread, under
// the overlay mutex).
void UpdateChoiceTextures();

// Sets Dear ImGui and its Vulkan back end up for swapchain images of
// `format` (a VkFormat) once; later calls do nothing once it succeeded.
void Init(const Vulkan::Instance& instance, u32 format, u32 image_count);
// Stops the performance sampler and releases the back end, before the
// presenter's device goes (the presenter's teardown).
void Shutdown();
// Draws the overlay into the image (in COLOR_ATTACHMENT_OPTIMAL, where it
// stays) and records it into the command buffer.
void Render(VkCommandBuffer_T* cmdbuf, VkImageView_T* view, u32 width, u32 height);

// The loading screen: on or off, with `done` of `total` steps.
void SetLoading(bool active, u32 done, u32 total);
// Background shader-cache loading; total 0 means none.
void SetBackgroundLoading(u32 done, u32 total);

bool Visible();
bool CapturesInput();
// Counts one rendered frame outside the loading screen towards the
// confirmation of graphics options changed before a restart.
void ConfirmRestart();

// The performance overlay's text.
std::string BuildOverlayText();
void AppendOverlayItem(std::string& text, bool one_line, const char* item);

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
