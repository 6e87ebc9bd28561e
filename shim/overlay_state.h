// The overlay's process-wide state, shared by its input half (overlay.cpp,
// with the window) and its drawing half (overlay_render.cpp and the menu,
// with the presenter). Not for other users: they go through overlay.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "shim/png.h"

struct ImTextureData;

namespace Vulkan {
class Instance;
}

namespace ToviOverlay {

struct State {
    std::atomic<bool> initialized{false};
    const Vulkan::Instance* instance = nullptr;
    // Guards the Dear ImGui context and every string and list below.
    std::mutex mutex;

    std::atomic<bool> menu_open{false};
    std::atomic<bool> text_active{false};
    std::string text_title;
    std::string text_text;

    std::atomic<bool> choice_open{false};
    std::string choice_title;
    std::vector<std::string> choice_items;
    std::atomic<int> choice_selection{0};
    std::atomic<int> choice_result{-1};
    std::vector<ToviPng::Image> pending_pictures;
    std::vector<ImTextureData*> picture_textures;
    std::vector<ImTextureData*> retired_textures;
    std::atomic<bool> textures_retiring{false};

    std::atomic<bool> loading{false};
    std::atomic<u32> loading_done{0};
    std::atomic<u32> loading_total{0};
    std::atomic<u32> background_done{0};
    std::atomic<u32> background_total{0};

    bool r3_held = false;
    bool l2_held = false;
    bool mouse_camera_wanted = false;
    bool settings_changed = false;
    int requested_tab = -1;
    float ui_scale = 1.0f;
    const char* help_line = nullptr;
    u32 restart_confirm_frames = 0;
    std::chrono::steady_clock::time_point previous_frame{};
    float smoothed_ms = 0.0f;

    // The anti-aliasing pass (DLSS or FSR 4) as Init finds it: its mode
    // (0 none, 1 DLSS, 3 FSR 4) and the user's and the pass's switches.
    int aa_mode = 0;
    std::atomic<bool>* aa_user_on = nullptr;
    const std::atomic<bool>* aa_ready = nullptr;

    // The enemy health bar's last seen update counter and when it changed.
    u32 health_counter = 0;
    std::chrono::steady_clock::time_point health_changed{};

    // Where the restart button was drawn last (left, top, right, bottom).
    std::array<float, 4> restart_button{};

    // Test seams: the clock of the health bar and the restart call.
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::function<void()> restart;
};

State& GetState();

// Creates the Dear ImGui context with its style and font (Init's first
// steps; the Vulkan back end comes after). Under the overlay mutex.
void CreateContextLocked();
// Destroys the context (and with it every texture record it still holds).
void DestroyContextLocked();
// Opens or closes the menu: the software cursor follows, opening selects the
// stored tab, closing saves changed settings. Under the overlay mutex.
void SetMenuOpen(bool open);
// steady_clock::now(), or the test clock.
std::chrono::steady_clock::time_point Now();
// "xbox", "nintendo" or PlayStation button names (TOVI_GLYPHS, read once).
enum class Glyphs { PlayStation, Xbox, Nintendo };
Glyphs GlyphSet();

// The menu window and its pages (overlay_menu.cpp), under the overlay mutex
// inside a Dear ImGui frame.
void DrawMenu();
// Setting rows of the menu's pages (a two-column row table is open).
void CheckboxRow(const char* label, std::atomic<bool>& flag, const char* help);
void CheckboxRow(const char* label, std::atomic<u8>& flag, const char* help);
void ComboRow(const char* label, std::atomic<int>& field, const char* const* names,
              const int* values, int count, const char* help);
void PercentRow(const char* label, std::atomic<int>& field, int minimum, int maximum,
                const char* help);
void MultiplierRow(const char* label, std::atomic<float>& field, const char* help);
// The rows' rules: the combo entry shown for a value (the last match, else
// 0), the stored multiplier and percent.
int ComboSelection(int value, const int* values, int count);
float ClampMultiplier(float value);
int ClampPercent(int value, int minimum, int maximum);
// The "Game hooks" line of the About section.
std::string GameHooksText();
// "1 change needs a restart (unsaved progress is lost)." and the plural.
std::string RestartLineText(int changes);
// Settings changed since the first menu frame that need a restart (0..2).
int RestartChanges();

// The menu's frame-count restart reference and title are made once; tests
// reset them with the settings they change.
void ResetMenuOnce();

// Counters behind InitCount and RenderCount.
void CountInit();
void CountRender();

// The embedded DejaVu Sans TrueType file.
extern const unsigned char g_dejavu_sans[];
extern const unsigned g_dejavu_sans_size;

} // namespace ToviOverlay
