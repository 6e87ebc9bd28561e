/*
 * Keeps the shared state of a Dear ImGui overlay (settings menu, choice list, text entry and
 * loading progress) and decides which SDL events it takes from the game. HandleEvent is the way in
 * for input: it works under the state mutex and returns true when an event is consumed, sending it
 * to the choice list, the menu shortcuts or ImGui. A choice list runs from BeginChoice through
 * HandleChoiceEvent to PollChoice, while its pictures go from pending images to ImGui textures to
 * a retired list that UpdateChoiceTextures empties over several frames. Flags that are read
 * without the mutex are atomics. Functions ending in Locked, and the texture helpers, take no lock
 * and rely on their caller for it.
 */
#include "shim/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/logging/log.h"
#include "interface/tovigpu_api.h"
#include "shim/overlay_state.h"
#include "shim/settings.h"
#include "shim/startup.h"
#include "shim/window.h"

namespace ToviOverlay {

namespace {

// Running totals, raised by CountInit and CountRender and not reset when a context is destroyed.
std::atomic<u32> overlay_init_count{0};
std::atomic<u64> overlay_render_count{0};

// SDL reports a trigger as 0 to 32767, so L2 counts as held from just under half of its travel.
constexpr int OverlayTriggerThreshold = 16001;

// Keys without an entry give ImGuiKey_None; HandleEvent then sends nothing to ImGui but still
// consumes the key while the menu is open.
ImGuiKey OverlayMapKey(SDL_Keycode key) {
    switch (key) {
    case SDLK_TAB:
        return ImGuiKey_Tab;
    case SDLK_LEFT:
        return ImGuiKey_LeftArrow;
    case SDLK_RIGHT:
        return ImGuiKey_RightArrow;
    case SDLK_UP:
        return ImGuiKey_UpArrow;
    case SDLK_DOWN:
        return ImGuiKey_DownArrow;
    case SDLK_PAGEUP:
        return ImGuiKey_PageUp;
    case SDLK_PAGEDOWN:
        return ImGuiKey_PageDown;
    case SDLK_HOME:
        return ImGuiKey_Home;
    case SDLK_END:
        return ImGuiKey_End;
    case SDLK_DELETE:
        return ImGuiKey_Delete;
    case SDLK_BACKSPACE:
        return ImGuiKey_Backspace;
    case SDLK_SPACE:
        return ImGuiKey_Space;
    case SDLK_RETURN:
        return ImGuiKey_Enter;
    case SDLK_KP_ENTER:
        return ImGuiKey_KeypadEnter;
    case SDLK_ESCAPE:
        return ImGuiKey_Escape;
    case SDLK_LCTRL:
        return ImGuiKey_LeftCtrl;
    case SDLK_RCTRL:
        return ImGuiKey_RightCtrl;
    case SDLK_LSHIFT:
        return ImGuiKey_LeftShift;
    case SDLK_RSHIFT:
        return ImGuiKey_RightShift;
    case SDLK_LALT:
        return ImGuiKey_LeftAlt;
    case SDLK_RALT:
        return ImGuiKey_RightAlt;
    case SDLK_E:
        return ImGuiKey_E;
    case SDLK_Q:
        return ImGuiKey_Q;
    default:
        return ImGuiKey_None;
    }
}

// Face buttons are mapped by position and not by label, so the bottom button is FaceDown on every
// pad.
ImGuiKey OverlayMapPadButton(u8 button) {
    switch (button) {
    case SDL_GAMEPAD_BUTTON_SOUTH:
        return ImGuiKey_GamepadFaceDown;
    case SDL_GAMEPAD_BUTTON_EAST:
        return ImGuiKey_GamepadFaceRight;
    case SDL_GAMEPAD_BUTTON_WEST:
        return ImGuiKey_GamepadFaceLeft;
    case SDL_GAMEPAD_BUTTON_NORTH:
        return ImGuiKey_GamepadFaceUp;
    case SDL_GAMEPAD_BUTTON_BACK:
        return ImGuiKey_GamepadBack;
    case SDL_GAMEPAD_BUTTON_START:
        return ImGuiKey_GamepadStart;
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER:
        return ImGuiKey_GamepadL1;
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER:
        return ImGuiKey_GamepadR1;
    case SDL_GAMEPAD_BUTTON_DPAD_UP:
        return ImGuiKey_GamepadDpadUp;
    case SDL_GAMEPAD_BUTTON_DPAD_DOWN:
        return ImGuiKey_GamepadDpadDown;
    case SDL_GAMEPAD_BUTTON_DPAD_LEFT:
        return ImGuiKey_GamepadDpadLeft;
    case SDL_GAMEPAD_BUTTON_DPAD_RIGHT:
        return ImGuiKey_GamepadDpadRight;
    default:
        return ImGuiKey_None;
    }
}

// Factor from window coordinates to pixels. SDL returns 0 on failure, so that case and an unknown
// window both fall back to 1, which leaves positions unscaled.
float OverlayPixelDensity(SDL_WindowID id) {
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (window == nullptr) {
        return 1.0f;
    }
    const float density = SDL_GetWindowPixelDensity(window);
    return density > 0.0f ? density : 1.0f;
}

// Flips the mode the window is really in, not the remembered wish. The two can differ: opening the
// menu with Insert releases the mouse but leaves mouse_camera_wanted set.
void OverlayToggleMouseCamera(State& state, SDL_WindowID id) {
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (window == nullptr) {
        return;
    }
    const bool on = !SDL_GetWindowRelativeMouseMode(window);
    state.mouse_camera_wanted = on;
    SDL_SetWindowRelativeMouseMode(window, on);
    std::printf("Mouse camera: %s (Y)\n", on ? "on" : "off");
    std::fflush(stdout);
}

// Takes the mouse back on a click after something released it, but only if the player last left
// the mouse camera on. Does nothing when the window already holds the mouse.
void OverlayRegrabMouse(const State& state, SDL_WindowID id) {
    if (!state.mouse_camera_wanted) {
        return;
    }
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (window == nullptr || SDL_GetWindowRelativeMouseMode(window)) {
        return;
    }
    SDL_SetWindowRelativeMouseMode(window, true);
    std::printf("Mouse camera: on (click; Y lets the mouse go)\n");
    std::fflush(stdout);
}

// Flips the player's switch and reports the result. aa_user_on is a pointer that may be null, and
// then there is nothing to switch. Mode 3 is printed as FSR 4; the other mode HandleEvent lets
// through, 1, as DLSS.
void OverlayToggleAntiAliasing(State& state) {
    if (state.aa_user_on == nullptr) {
        return;
    }
    const bool on = !state.aa_user_on->load();
    state.aa_user_on->store(on);
    std::printf("Anti-aliasing: %s (Home)\n",
                !on ? "the game's own" : (state.aa_mode == 3 ? "FSR 4" : "DLSS"));
    std::fflush(stdout);
}

// The R3+L2 chord; true when it toggled the menu (the event is consumed).
bool OverlayChord(State& state, const SDL_Event& event) {
    // Either control may complete the chord, so each branch records its own state and tests the
    // other's. Other buttons leave both flags alone.
    if (event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || event.type == SDL_EVENT_GAMEPAD_BUTTON_UP) {
        if (event.gbutton.button != SDL_GAMEPAD_BUTTON_RIGHT_STICK) {
            return false;
        }
        const bool down = event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
        state.r3_held = down;
        if (down && state.l2_held) {
            SetMenuOpen(!state.menu_open.load());
            return true;
        }
        // A release, or a press without L2, is not consumed here, so HandleEvent goes on to treat
        // it as an ordinary button.
        return false;
    }
    if (event.type == SDL_EVENT_GAMEPAD_AXIS_MOTION &&
        event.gaxis.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER) {
        const bool past = event.gaxis.value >= OverlayTriggerThreshold;
        // A trigger sends many motion events during one pull. Testing that l2_held was still false
        // makes the menu toggle once, on crossing the threshold; L2 must fall below it before it
        // can toggle again.
        if (past && !state.l2_held && state.r3_held) {
            state.l2_held = true;
            SetMenuOpen(!state.menu_open.load());
            return true;
        }
        state.l2_held = past;
    }
    return false;
}

// Moves the selection with wrap-around at both ends; an empty list is left alone.
void OverlayChooseMove(State& state, int move) {
    const int n = static_cast<int>(state.choice_items.size());
    if (n <= 0) {
        return;
    }
    const int selection = state.choice_selection.load();
    // The remainder of a negative number is negative in C++, hence the added n: with 3 items,
    // selection 0 and move -1, -1 % 3 is -1, plus 3 is 2, the last item.
    state.choice_selection.store(((selection + move) % n + n) % n);
}

// Closes the list with the selected index, or with -2 when cancelled or empty. Runs under the
// state mutex that HandleEvent holds, which RetireChoiceTextures needs.
void OverlayChooseEnd(State& state, bool accept) {
    const int n = static_cast<int>(state.choice_items.size());
    // The result is stored before the list is marked closed, so a thread that sees it closed also
    // finds the final result.
    state.choice_result.store(accept && n > 0 ? state.choice_selection.load() : -2);
    state.choice_open.store(false);
    RetireChoiceTextures();
}

} // namespace

// One state for the whole process, built on first use; C++ makes that first construction
// thread-safe.
State& GetState() {
    static State state;
    return state;
}

// A clock set in the state replaces the steady clock, so callers that need the time should ask
// here.
std::chrono::steady_clock::time_point Now() {
    State& state = GetState();
    return state.clock ? state.clock() : std::chrono::steady_clock::now();
}

// The environment is read on the first call only; later changes to TOVI_GLYPHS have no effect. The
// match is case-sensitive, and an unset or unknown value gives the PlayStation glyphs.
Glyphs GlyphSet() {
    static const Glyphs glyphs = [] {
        const char* value = std::getenv("TOVI_GLYPHS");
        if (value != nullptr && std::strcmp(value, "xbox") == 0) {
            return Glyphs::Xbox;
        }
        if (value != nullptr && std::strcmp(value, "nintendo") == 0) {
            return Glyphs::Nintendo;
        }
        return Glyphs::PlayStation;
    }();
    return glyphs;
}

// Creates the ImGui context and sets it up. The Locked suffix means that the caller holds the
// state mutex, since event handling uses the same context.
void CreateContextLocked() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither loads nor saves window positions.
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // ImGui ignores gamepad navigation unless the back end also reports a gamepad, so the config
    // flag above is not enough.
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.BackendPlatformName = "tovi";
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.Colors[ImGuiCol_WindowBg].w = 0.92f;
    ImFontConfig config;
    // The font bytes are a built-in array. With the default of true, the atlas would try to free
    // them when it is destroyed.
    config.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(g_dejavu_sans),
                                   static_cast<int>(g_dejavu_sans_size), 18.0f, &config);
    State& state = GetState();
    state.ui_scale = 1.0f;
}

// Deletes the choice textures at once, without the stepwise retirement of UpdateChoiceTextures,
// and must do so before DestroyContext because unregistering needs a live context.
void DestroyContextLocked() {
    State& state = GetState();
    for (ImTextureData* texture : state.picture_textures) {
        // Items without a usable picture have a null slot here. The retired list needs no such
        // test, since RetireChoiceTextures leaves nulls out.
        if (texture != nullptr) {
            ImGui::UnregisterUserTexture(texture);
            IM_DELETE(texture);
        }
    }
    for (ImTextureData* texture : state.retired_textures) {
        ImGui::UnregisterUserTexture(texture);
        IM_DELETE(texture);
    }
    state.picture_textures.clear();
    state.retired_textures.clear();
    state.textures_retiring.store(false);
    ImGui::DestroyContext();
}

// Opens or closes the menu and does the work tied to the change. Needs a current ImGui context and
// takes no lock itself, so HandleEvent can call it while holding the mutex.
void SetMenuOpen(bool open) {
    State& state = GetState();
    // The exchange returns the old value, so asking for the state the menu is already in has no
    // effects, such as a second save.
    if (state.menu_open.exchange(open) == open) {
        return;
    }
    ImGui::GetIO().MouseDrawCursor = open;
    if (open) {
        // Reopens on the tab remembered in the settings.
        state.requested_tab = ToviSettings::Get().menu_tab.load();
        return;
    }
    // Changes made in the menu are written once, on closing, and only if there were some.
    if (state.settings_changed) {
        state.settings_changed = false;
        ToviSettings::Save();
    }
}

// Returns true when the overlay consumed the event and the game should not act on it.
bool HandleEvent(const SDL_Event& event) {
    State& state = GetState();
    if (!state.initialized.load()) {
        return false;
    }
    std::scoped_lock lock{state.mutex};
    // The first test avoids the lock while there is no overlay. It is repeated because the overlay
    // may have been shut down while this thread waited for the mutex.
    if (!state.initialized.load()) {
        return false;
    }
    const bool open = state.menu_open.load();
    // The menu has priority: a list that is open beneath it gets no input until the menu closes.
    if (state.choice_open.load() && !open) {
        return HandleChoiceEvent(event);
    }
    ImGuiIO& io = ImGui::GetIO();
    switch (event.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: {
        // Auto-repeat does not count as a press, so holding a shortcut key toggles only once.
        const bool press = event.type == SDL_EVENT_KEY_DOWN && !event.key.repeat;
        const SDL_Keycode key = event.key.key;
        if (press && !open && (key == SDLK_Y || key == SDLK_F7)) {
            OverlayToggleMouseCamera(state, event.key.windowID);
            return true;
        }
        if (press && !open && key == SDLK_HOME) {
            // In the other modes there is nothing to switch, and Home goes on to the game.
            if (state.aa_mode == 1 || state.aa_mode == 3) {
                OverlayToggleAntiAliasing(state);
                return true;
            }
            return false;
        }
        if (press && key == SDLK_F12) {
            VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::GameOnly);
            return true;
        }
        if (press && key == SDLK_INSERT) {
            if (!open) {
                // Releases the captured mouse so that the pointer can reach the menu.
                // mouse_camera_wanted stays as it was, so a click after closing captures the mouse
                // again.
                if (SDL_Window* window = SDL_GetWindowFromID(event.key.windowID)) {
                    SDL_SetWindowRelativeMouseMode(window, false);
                }
            }
            SetMenuOpen(!open);
            return true;
        }
        if (press && key == SDLK_ESCAPE) {
            if (!open) {
                return false;
            }
            SetMenuOpen(false);
            return true;
        }
        if (!open) {
            return false;
        }
        const SDL_Keymod mods = event.key.mod;
        // Modifiers go in before the key itself, so ImGui sees a combination such as Ctrl with an
        // arrow key complete.
        io.AddKeyEvent(ImGuiMod_Ctrl, (mods & SDL_KMOD_CTRL) != 0);
        io.AddKeyEvent(ImGuiMod_Shift, (mods & SDL_KMOD_SHIFT) != 0);
        io.AddKeyEvent(ImGuiMod_Alt, (mods & SDL_KMOD_ALT) != 0);
        const ImGuiKey mapped = OverlayMapKey(key);
        if (mapped != ImGuiKey_None) {
            // Uses the event type and not press: a repeated key-down must still read as held, not
            // as a release.
            io.AddKeyEvent(mapped, event.type == SDL_EVENT_KEY_DOWN);
        }
        return true;
    }
    case SDL_EVENT_TEXT_INPUT:
        if (!open) {
            return false;
        }
        io.AddInputCharactersUTF8(event.text.text);
        return true;
    case SDL_EVENT_MOUSE_MOTION:
        if (!open) {
            return false;
        }
        {
            // SDL gives window coordinates, while the overlay works in pixels: at a density of 2,
            // x = 100 becomes 200.
            const float density = OverlayPixelDensity(event.motion.windowID);
            io.AddMousePosEvent(event.motion.x * density, event.motion.y * density);
        }
        return true;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
        if (!open) {
            if (event.type == SDL_EVENT_MOUSE_BUTTON_DOWN) {
                // The click only takes the mouse back; it is not consumed, so the game receives it
                // too.
                OverlayRegrabMouse(state, event.button.windowID);
            }
            return false;
        }
        if (event.button.button >= 1 && event.button.button <= 3) {
            // SDL numbers the buttons left 1, middle 2, right 3, and ImGui left 0, right 1, middle
            // 2. Entry 0 is filler, and the range test above keeps extra buttons from reading past
            // the table.
            static constexpr int imgui_button[4] = {0, 0, 2, 1};
            io.AddMouseButtonEvent(imgui_button[event.button.button],
                                   event.type == SDL_EVENT_MOUSE_BUTTON_DOWN);
        }
        return true;
    case SDL_EVENT_MOUSE_WHEEL:
        if (!open) {
            return false;
        }
        io.AddMouseWheelEvent(event.wheel.x, event.wheel.y);
        return true;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        return OverlayChord(state, event);
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP: {
        // The chord is tried first, whether the menu is open or closed, because it must work in
        // both directions.
        if (OverlayChord(state, event)) {
            return true;
        }
        if (!open) {
            return false;
        }
        const ImGuiKey mapped = OverlayMapPadButton(event.gbutton.button);
        if (mapped != ImGuiKey_None) {
            io.AddKeyEvent(mapped, event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN);
        }
        return true;
    }
    default:
        return false;
    }
}

// Input for an open choice list, called by HandleEvent with the mutex held. All key and button
// events are consumed, even those without a meaning here, so they do not reach the game; mouse and
// axis events pass through. Key repeats are not filtered, so holding an arrow key scrolls.
bool HandleChoiceEvent(const SDL_Event& event) {
    State& state = GetState();
    switch (event.type) {
    case SDL_EVENT_KEY_DOWN: {
        const SDL_Keycode key = event.key.key;
        if (key == SDLK_UP || key == SDLK_W) {
            OverlayChooseMove(state, -1);
        } else if (key == SDLK_DOWN || key == SDLK_S) {
            OverlayChooseMove(state, 1);
        } else if (key == SDLK_RETURN || key == SDLK_SPACE || key == SDLK_KP_ENTER) {
            OverlayChooseEnd(state, true);
        } else if (key == SDLK_BACKSPACE || key == SDLK_ESCAPE) {
            OverlayChooseEnd(state, false);
        }
        return true;
    }
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        switch (event.gbutton.button) {
        case SDL_GAMEPAD_BUTTON_DPAD_UP:
            OverlayChooseMove(state, -1);
            break;
        case SDL_GAMEPAD_BUTTON_DPAD_DOWN:
            OverlayChooseMove(state, 1);
            break;
        case SDL_GAMEPAD_BUTTON_SOUTH:
            OverlayChooseEnd(state, true);
            break;
        case SDL_GAMEPAD_BUTTON_EAST:
            OverlayChooseEnd(state, false);
            break;
        default:
            break;
        }
        return true;
    case SDL_EVENT_KEY_UP:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        return true;
    default:
        return false;
    }
}

// Matches SDL's text input to whether an ImGui field wants text. The wish is read under the mutex,
// and SDL is called after it is released, only when the state differs. A null window changes
// nothing.
void UpdateTextInput(SDL_Window* window) {
    State& state = GetState();
    bool wanted = false;
    {
        std::scoped_lock lock{state.mutex};
        wanted = state.initialized.load() && state.menu_open.load() &&
                 ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().WantTextInput;
    }
    if (window == nullptr) {
        return;
    }
    if (SDL_TextInputActive(window) != wanted) {
        if (wanted) {
            SDL_StartTextInput(window);
        } else {
            SDL_StopTextInput(window);
        }
    }
}

// The strings are guarded by the mutex. The active flag is also read without it, by Visible and
// CapturesInput, so it is set last.
void SetTextEntry(bool active, const std::string& title, const std::string& text) {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    state.text_title = title;
    state.text_text = text;
    state.text_active.store(active);
}

// Returns copies taken under the mutex, so the flag and both strings belong to the same
// SetTextEntry call.
TextEntry GetTextEntry() {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    return {state.text_active.load(), state.text_title, state.text_text};
}

// Opens a list, replacing any earlier one. No texture is made here; the images wait in
// pending_pictures for UpdateChoiceTextures.
void BeginChoice(std::string title, std::vector<std::string> items,
                 std::vector<ToviPng::Image> pictures, int default_index) {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    // Must come before the new pictures are stored, because it also empties pending_pictures.
    RetireChoiceTextures();
    state.pending_pictures = std::move(pictures);
    // Gives each item exactly one slot, so an index is valid in both lists; missing pictures
    // become empty images. The size has to be read before items is moved from below.
    state.pending_pictures.resize(items.size());
    state.choice_title = std::move(title);
    state.choice_items = std::move(items);
    const int count = static_cast<int>(state.choice_items.size());
    // A default outside the list falls back to the first item: with 3 items, both -1 and 3 give 0.
    state.choice_selection.store(default_index >= 0 && default_index < count ? default_index : 0);
    state.choice_result.store(-1);
    state.choice_open.store(true);
}

// Gives -1 while the list is open, -2 after a cancel, otherwise the chosen index. The value stays
// until the next BeginChoice.
int PollChoice() {
    return GetState().choice_result.load();
}

// Moves the current textures to the retired list instead of deleting them, as frames still being
// drawn may use them. The caller holds the mutex.
void RetireChoiceTextures() {
    State& state = GetState();
    for (ImTextureData* texture : state.picture_textures) {
        if (texture != nullptr) {
            texture->WantDestroyNextFrame = true;
            state.retired_textures.push_back(texture);
        }
    }
    state.picture_textures.clear();
    // Swapping with an empty vector frees the image memory at once, whereas clear would keep the
    // capacity.
    std::vector<ToviPng::Image>().swap(state.pending_pictures);
    state.textures_retiring.store(!state.retired_textures.empty());
}

// Turns waiting images into textures and moves retired ones a step towards deletion. It has to be
// called again for later frames until the retired list is empty, with the mutex held and a context
// current.
void UpdateChoiceTextures() {
    State& state = GetState();
    if (!state.pending_pictures.empty()) {
        // Slots start as null, so an item whose picture is skipped keeps its place and the others
        // keep their index.
        state.picture_textures.assign(state.pending_pictures.size(), nullptr);
        for (size_t i = 0; i < state.pending_pictures.size(); ++i) {
            const ToviPng::Image& picture = state.pending_pictures[i];
            // The copy below needs exactly 4 bytes per pixel: 320 by 180 must be 230400 bytes. The
            // factors are widened first so the product is not computed in int.
            if (picture.Empty() || picture.rgba.size() != static_cast<size_t>(picture.width) *
                                                              static_cast<size_t>(picture.height) *
                                                              4) {
                continue;
            }
            ImTextureData* texture = IM_NEW(ImTextureData)();
            texture->Create(ImTextureFormat_RGBA32, picture.width, picture.height);
            std::memcpy(texture->GetPixels(), picture.rgba.data(), picture.rgba.size());
            ImGui::RegisterUserTexture(texture);
            state.picture_textures[i] = texture;
        }
        std::vector<ToviPng::Image>().swap(state.pending_pictures);
    }
    // Dear ImGui steps its own atlas textures from the destroy-next-frame
    // flag to destruction; textures registered by the application take the
    // same steps here: a texture the back end never created goes at once, a
    // created one is handed to the back end, which destroys it once it has
    // been unused for as many frames as it has in flight.
    std::vector<ImTextureData*> kept;
    for (ImTextureData* texture : state.retired_textures) {
        if (texture->WantDestroyNextFrame && texture->Status == ImTextureStatus_OK) {
            texture->WantDestroyNextFrame = false;
            texture->SetStatus(ImTextureStatus_WantDestroy);
        }
        if (texture->Status == ImTextureStatus_WantDestroy) {
            ++texture->UnusedFrames;
        }
        if (texture->Status == ImTextureStatus_Destroyed ||
            texture->Status == ImTextureStatus_WantCreate) {
            ImGui::UnregisterUserTexture(texture);
            IM_DELETE(texture);
        } else {
            kept.push_back(texture);
        }
    }
    state.retired_textures = std::move(kept);
    // While this is set, Visible stays true even with the list closed, which lets the remaining
    // textures be finished.
    state.textures_retiring.store(!state.retired_textures.empty());
}

// The counts are stored before the flag, so a reader that sees a load begin does not pair it with
// counts from the previous one.
void SetLoading(bool active, u32 done, u32 total) {
    State& state = GetState();
    state.loading_done.store(done);
    state.loading_total.store(total);
    state.loading.store(active);
}

// Has no flag of its own: a total other than 0 means active, and a total of 0 ends it.
void SetBackgroundLoading(u32 done, u32 total) {
    State& state = GetState();
    state.background_done.store(done);
    state.background_total.store(total);
}

LoadingState GetLoading() {
    State& state = GetState();
    return {state.loading.load(), state.loading_done.load(), state.loading_total.load()};
}

u32 InitCount() {
    return overlay_init_count.load();
}

u64 RenderCount() {
    return overlay_render_count.load();
}

void CountInit() {
    overlay_init_count.fetch_add(1);
}

void CountRender() {
    overlay_render_count.fetch_add(1);
}

// Finds the position of a setting's value in a combo box. With null values the position is the
// value itself. For the values 1, 2, 4 a value of 4 gives 2, and an unlisted 3 gives 0, the first
// entry.
int ComboSelection(int value, const int* values, int count) {
    int selected = 0;
    for (int i = 0; i < count; ++i) {
        if ((values != nullptr ? values[i] : i) == value) {
            selected = i;
        }
    }
    return selected;
}

// The minimum must not exceed the maximum, or std::clamp is undefined.
int ClampPercent(int value, int minimum, int maximum) {
    return std::clamp(value, minimum, maximum);
}

float ClampMultiplier(float value) {
    // std::clamp would let NaN through, since every comparison with it is false. Infinities also
    // become 1 rather than a limit.
    if (!std::isfinite(value)) {
        return 1.0f;
    }
    return std::clamp(value, 0.1f, 100.0f);
}

// Lists the active hooks separated by commas, such as "red orbs, damage", or "none". The separator
// goes in before a name, and only when text is already there.
std::string GameHooksText() {
    const ToviSettings& settings = ToviSettings::Get();
    std::string text;
    const auto add = [&text](bool on, const char* name) {
        if (on) {
            text += text.empty() ? "" : ", ";
            text += name;
        }
    };
    add(settings.cheat_hooks.load() != 0, "cheats");
    add(settings.orb_hook.load(), "red orbs");
    add(settings.pickup_hook.load(), "orb pickups");
    add(settings.damage_hook.load(), "damage");
    add(settings.health_bar_hook.load(), "enemy health");
    return text.empty() ? "none" : text;
}

std::string RestartLineText(int changes) {
    char text[96];
    // Noun and verb change in opposite ways: "1 change needs" but "3 changes need".
    std::snprintf(text, sizeof text, "%d change%s need%s a restart (unsaved progress is lost).",
                  changes, changes != 1 ? "s" : "", changes == 1 ? "s" : "");
    return text;
}

// Tells whether there is anything to draw. Needs no mutex, as it reads only atomics.
bool Visible() {
    State& state = GetState();
    if (!state.initialized.load()) {
        return false;
    }
    const ToviSettings& settings = ToviSettings::Get();
    if (state.loading.load() || state.background_total.load() != 0 || state.menu_open.load() ||
        state.text_active.load() || state.choice_open.load() || state.textures_retiring.load() ||
        settings.show_fps.load()) {
        return true;
    }
    // The health bar needs both the player's option and the hook that supplies its data.
    return settings.health_bar_hook.load() && settings.enemy_health_bar.load();
}

// Narrower than Visible: loading progress, the frame rate and the health bar are shown without
// taking input from the game.
bool CapturesInput() {
    const State& state = GetState();
    return state.menu_open.load() || state.text_active.load() || state.choice_open.load();
}

// Accepts restarted graphics options after they have lasted 600 calls outside loading. Calls
// during loading are skipped without resetting the count, and once the flag is cleared and saved,
// later calls return at once.
void ConfirmRestart() {
    State& state = GetState();
    ToviSettings& settings = ToviSettings::Get();
    if (!settings.restart_unconfirmed.load() || state.loading.load()) {
        return;
    }
    if (++state.restart_confirm_frames > 599) {
        settings.restart_unconfirmed.store(false);
        ToviSettings::Save();
        std::printf("Settings: graphics options confirmed after restart\n");
    }
}

} // namespace ToviOverlay

TOVIGPU_EXPORT int tovigpu_overlay_captures_input(void) {
    return ToviOverlay::CapturesInput() ? 1 : 0;
}

TOVIGPU_EXPORT int tovigpu_choice_begin(const char* title, const char* const* items,
                                        const char* const* pictures, int count, int default_index) {
    // Without items or a window no list could be answered, so 0 tells the caller that none was
    // opened; the previous poll result then stays.
    if (count < 1 || g_window.load(std::memory_order_acquire) == nullptr) {
        return 0;
    }
    std::vector<ToviPng::Image> images(static_cast<size_t>(count));
    std::vector<std::string> texts(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The runner builds the texts from the game's save list: a missing
        // one shows as an empty item.
        const char* text = items != nullptr ? items[i] : nullptr;
        texts[static_cast<size_t>(i)] = text != nullptr ? text : "";
        const char* path = pictures != nullptr ? pictures[i] : nullptr;
        // Pictures are loaded before BeginChoice takes the mutex, so slow files do not hold up
        // input. A failed one is only logged, and the list still opens.
        if (path != nullptr && !ToviPng::LoadRgba(path, images[static_cast<size_t>(i)])) {
            LOG_WARNING(Lib_SaveDataDialog, "save list: no picture from {}", path);
        }
    }
    ToviOverlay::BeginChoice(title != nullptr ? title : "", std::move(texts), std::move(images),
                             default_index);
    return 1;
}

TOVIGPU_EXPORT int tovigpu_choice_poll(void) {
    return ToviOverlay::PollChoice();
}
