/*
 * Creates the game's SDL window on its own thread, pumps its events and ends the process when it
 * closes. StartWindowThread launches WindowThread and blocks until the window is published in
 * g_window; the thread then calls PollEvents about every 2 ms. Other threads don't touch SDL for
 * titles or text entry: they leave requests in members guarded by entry_mutex, and the next
 * PollEvents pass carries them out. Once PollEvents returns false, the reports and then the close
 * hook run, and _exit ends the process.
 */
#include "shim/window.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <SDL3/SDL.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "interface/runtime_api.h"
#include "shim/overlay.h"
#include "shim/settings.h"

// The runner prints its final report when the window closes; programs
// without the runner (tests) have none.
#pragma weak runtime_report

std::atomic<Frontend::WindowSDL*> g_window{nullptr};

namespace Frontend {

namespace {

// Guards ready, the flag StartWindowThread waits for on ready_cv.
std::mutex ready_mutex;
std::condition_variable ready_cv;
bool ready = false;
std::thread window_thread;

// Treats a variable set to an empty text like an unset one, so callers need only a null check.
const char* NonEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Steam's pad filter hides the pads from SDL; the game keeps them visible.
void DropSteamPadFilter(const char* hint) {
    const char* value = NonEmpty(hint);
    if (value == nullptr) {
        return;
    }
    const char* keep = std::getenv("TOVI_KEEP_STEAM_PAD_FILTER");
    if (keep != nullptr && keep[0] == '1') {
        return;
    }
    std::printf("Window: %s=%s from Steam ignored (the pads stay visible)\n", hint, value);
    // Override priority is needed because the value came from the environment, which a plain
    // SDL_SetHint does not replace.
    SDL_SetHintWithPriority(hint, "", SDL_HINT_OVERRIDE);
}

// Set from other threads and read by the window thread at close, hence atomic. In the report array
// a null slot is a free one.
std::atomic<void (*)()> g_window_close_hook{nullptr};
std::array<std::atomic<void (*)()>, 4> g_window_close_reports{};

void WindowThread(std::string title, int width, int height) {
    Common::SetCurrentThreadName("port:window");
    // Created on this thread because the same thread must pump the window's events. It is not
    // deleted: the process ends through _exit below.
    auto* window = new WindowSDL(width, height, title.c_str());
    {
        std::scoped_lock lock{ready_mutex};
        // The release store pairs with the acquire load in ScreenPixels, so a reader that sees the
        // pointer also sees a fully constructed window.
        g_window.store(window, std::memory_order_release);
        ready = true;
    }
    ready_cv.notify_all();
    while (window->PollEvents()) {
        SDL_Delay(2);
    }
    LOG_INFO(Frontend, "Window closed by user");
    // A weak symbol: its address is null when the program doesn't define it.
    if (&runtime_report != nullptr) {
        runtime_report();
    }
    for (const std::atomic<void (*)()>& slot : g_window_close_reports) {
        if (void (*report)() = slot.load(std::memory_order_acquire)) {
            report();
        }
    }
    if (void (*hook)() = g_window_close_hook.load(std::memory_order_acquire)) {
        hook();
    }
    // _exit skips stdio flushing, static destructors and atexit handlers, so whatever the reports
    // and the hook printed must be flushed here.
    std::fflush(stdout);
    _exit(0);
}

// Drops the last UTF-8 character (back to the last byte that does not
// continue a character).
void DropLastCharacter(std::string& text) {
    while (!text.empty()) {
        const unsigned char last = static_cast<unsigned char>(text.back());
        text.pop_back();
        // Continuation bytes have the form 10xxxxxx. For "é" (C3 A9) the loop drops A9, goes on,
        // drops C3 and stops, so no broken sequence stays behind. An empty text is left as it is.
        if ((last & 0xC0) != 0x80) {
            return;
        }
    }
}

} // namespace

FittedSize FitToScreen(int width, int height, int usable_width, int usable_height) {
    if (width <= 0 || height <= 0 || usable_width <= 0 || usable_height <= 0) {
        return {width, height, false};
    }
    // The tighter side decides, and 1.0 prevents enlarging. For 3840x2160 on 1920x1080 the width
    // gives 1824 / 3840 = 0.475 and the height 988 / 2160 = 0.457, so the window opens 1756 wide.
    const double scale =
        std::min({usable_width * 0.95 / width, (usable_height - 40) * 0.95 / height, 1.0});
    if (scale >= 1.0) {
        return {width, height, false};
    }
    int w = static_cast<int>(width * scale);
    int h = static_cast<int>(height * scale);
    // Each side is raised on its own, so the proportions can change here. A usable height of 40 or
    // less makes the scale zero or negative and ends at 640x360.
    w = w <= 640 ? 640 : w;
    h = h <= 360 ? 360 : h;
    return {w, h, true};
}

// Metadata and hints come before SDL_Init, so that the video and gamepad subsystems start with
// them in place. The size members begin with the requested size and are replaced at the end by the
// real pixel size.
WindowSDL::WindowSDL(int width_, int height_, const char* title) : width(width_), height(height_) {
    const char* app_name = NonEmpty("TOVI_APP_NAME");
    const char* app_id = NonEmpty("TOVI_APP_ID");
    app_name = app_name != nullptr ? app_name : "Embervale";
    app_id = app_id != nullptr ? app_id : "vlq-pc";
    SDL_SetAppMetadata(app_name, nullptr, app_id);
    SDL_SetHint("SDL_APP_ID", app_id);

    DropSteamPadFilter("SDL_GAMECONTROLLER_IGNORE_DEVICES");
    DropSteamPadFilter("SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT");
    // Any one of the three variables is taken as a start from Steam; only SteamGameId is printed.
    if (std::getenv("SteamGameId") != nullptr || std::getenv("SteamAppId") != nullptr ||
        std::getenv("SteamClientLaunch") != nullptr) {
        const char* game = std::getenv("SteamGameId");
        std::printf("Window: started from Steam (SteamGameId=%s); Steam's virtual pad allowed\n",
                    game != nullptr ? game : "-");
        SDL_SetHintWithPriority("SDL_GAMECONTROLLER_ALLOW_STEAM_VIRTUAL_GAMEPAD", "1",
                                SDL_HINT_OVERRIDE);
    }
    // Without this, SDL drops pad input while the window lacks the focus.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");

    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) {
        UNREACHABLE_MSG("Failed to initialize SDL video: {}", SDL_GetError());
    }

    // The requested size stands when the display's usable area can't be queried.
    int open_width = width_, open_height = height_;
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &usable)) {
        const FittedSize fitted = FitToScreen(width_, height_, usable.w, usable.h);
        if (fitted.scaled) {
            LOG_INFO(Frontend,
                     "Window {}x{} does not fit the screen ({}x{} usable): opening at {}x{}",
                     width_, height_, usable.w, usable.h, fitted.width, fitted.height);
            open_width = fitted.width;
            open_height = fitted.height;
        }
    }

    SDL_PropertiesID props = SDL_CreateProperties();
    SDL_SetStringProperty(props, SDL_PROP_WINDOW_CREATE_TITLE_STRING, title);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_X_NUMBER, SDL_WINDOWPOS_CENTERED);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_Y_NUMBER, SDL_WINDOWPOS_CENTERED);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, open_width);
    SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, open_height);
    SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_RESIZABLE_BOOLEAN, true);
    // SDL must know at creation that a Vulkan surface will be made for this window.
    SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_VULKAN_BOOLEAN, true);
    window = SDL_CreateWindowWithProperties(props);
    SDL_DestroyProperties(props);
    ASSERT_MSG(window != nullptr, "Failed to create window: {}", SDL_GetError());
    window_title = title;

    // The icon is optional: with no variable or an unreadable BMP the window opens without one.
    if (const char* icon_path = std::getenv("TOVI_WINDOW_ICON")) {
        if (SDL_Surface* icon = SDL_LoadBMP(icon_path)) {
            SDL_SetWindowIcon(window, icon);
            SDL_DestroySurface(icon);
        }
    }

    // The presenter's surface needs native handles, and their kind depends on the driver: X11 has
    // a display pointer and a numeric window ID, Wayland two pointers, the second kept as an
    // integer. Any other driver is fatal.
    const char* driver = SDL_GetCurrentVideoDriver();
    const SDL_PropertiesID window_props = SDL_GetWindowProperties(window);
    if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
        window_system_type = 2;
        display_handle = SDL_GetPointerProperty(window_props, "SDL.window.x11.display", nullptr);
        surface_handle =
            static_cast<u64>(SDL_GetNumberProperty(window_props, "SDL.window.x11.window", 0));
    } else if (driver != nullptr && std::strcmp(driver, "wayland") == 0) {
        window_system_type = 3;
        display_handle =
            SDL_GetPointerProperty(window_props, "SDL.window.wayland.display", nullptr);
        surface_handle = reinterpret_cast<u64>(
            SDL_GetPointerProperty(window_props, "SDL.window.wayland.surface", nullptr));
    } else {
        UNREACHABLE_MSG("Unsupported SDL video driver {}", driver != nullptr ? driver : "(none)");
    }

    ToviSettings& settings = ToviSettings::Get();
    const char* fullscreen = std::getenv("TOVI_FULLSCREEN");
    // The variable only turns windowed into borderless; a setting of 1 or 2 is kept.
    if (fullscreen != nullptr && fullscreen[0] == '1' && settings.display_mode == 0) {
        settings.display_mode = 1;
    }
    ApplyDisplayMode(settings.display_mode);
    SDL_HideCursor();

    // Asked from SDL because the pixel size can differ from the requested one through fitting,
    // fullscreen or display scaling.
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    width = w;
    height = h;
    LOG_INFO(Frontend, "Window {}x{} on {}", w, h, driver);
}

WindowSDL::~WindowSDL() {
    SDL_DestroyWindow(window);
}

void WindowSDL::ApplyDisplayMode(int mode) {
    mode = std::clamp(mode, 0, 2);
    // Recorded so that PollEvents can tell when the setting has moved away from the mode in use.
    applied_display_mode = mode;
    if (mode == 0) {
        SDL_SetWindowFullscreen(window, false);
    } else {
        // A null mode means borderless fullscreen at the desktop's resolution; mode 2 passes the
        // desktop mode of the window's current display for exclusive fullscreen.
        const SDL_DisplayMode* exclusive =
            mode == 2 ? SDL_GetDesktopDisplayMode(SDL_GetDisplayForWindow(window)) : nullptr;
        if (!SDL_SetWindowFullscreenMode(window, exclusive)) {
            LOG_WARNING(Frontend, "Fullscreen mode: {}", SDL_GetError());
        }
        SDL_SetWindowFullscreen(window, true);
    }
    // Window state changes may be asynchronous in SDL; this waits for them, so a size read
    // afterwards reflects the new mode.
    SDL_SyncWindow(window);
    std::printf("Window: %s\n", ToviGraphics::DisplayModeNames[mode]);
}

void WindowSDL::BeginTextInput(const std::string& initial, const std::string& title) {
    // Only records the request. State 0 is set here already, so a caller polling before the window
    // thread's next pass sees "editing" and not the result of an earlier entry.
    std::scoped_lock lock{entry_mutex};
    entry_text = initial;
    entry_title = title;
    entry_state = 0;
    start_requested = true;
}

int WindowSDL::PollTextInput(std::string& text) {
    std::scoped_lock lock{entry_mutex};
    text = entry_text;
    return entry_state;
}

void WindowSDL::UpdateTextTitle() {
    std::scoped_lock lock{entry_mutex};
    UpdateTextTitleLocked();
}

// Needs entry_mutex held by the caller. The mutex is not recursive, so code already under the lock
// must call this and not UpdateTextTitle.
void WindowSDL::UpdateTextTitleLocked() {
    if (entry_active) {
        const std::string shown = window_title + " — " + entry_title + ": " + entry_text +
                                  "_  (Enter = OK, Esc = cancel)";
        SDL_SetWindowTitle(window, shown.c_str());
    } else {
        SDL_SetWindowTitle(window, BaseTitleLocked().c_str());
    }
    // Also called when the entry has closed, so the overlay learns that it is inactive.
    ToviOverlay::SetTextEntry(entry_active, entry_title, entry_text);
}

void WindowSDL::SetProgressTitle(std::string title) {
    std::scoped_lock lock{entry_mutex};
    progress_title = std::move(title);
    progress_title_changed = true;
}

std::string WindowSDL::PendingTitle() {
    std::scoped_lock lock{entry_mutex};
    // Returned as a copy, because BaseTitleLocked hands out a reference to a member that may
    // change once the lock is released.
    return BaseTitleLocked();
}

bool WindowSDL::PollEvents() {
    bool active;
    {
        std::scoped_lock lock{entry_mutex};
        if (start_requested) {
            start_requested = false;
            entry_active = true;
            SDL_StartTextInput(window);
            UpdateTextTitleLocked();
        }
        // The flag is cleared even while an entry is open. Nothing is lost: when the entry
        // finishes, UpdateTextTitleLocked sets the base title, which by then includes the new
        // progress text.
        if (progress_title_changed) {
            progress_title_changed = false;
            if (!entry_active) {
                SDL_SetWindowTitle(window, BaseTitleLocked().c_str());
            }
        }
        active = entry_active;
    }
    // The overlay manages SDL's text input only while no entry is open, since both use the same
    // window's input state.
    if (!active) {
        ToviOverlay::UpdateTextInput(window);
    }
    if (const int mode = ToviSettings::Get().display_mode; mode != applied_display_mode) {
        ApplyDisplayMode(mode);
    }

    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        bool consumed = false;
        {
            // Taken anew for each event and released before the overlay sees it, so other threads
            // can poll the entry between events.
            std::scoped_lock lock{entry_mutex};
            if (entry_active) {
                // Leaves entry_text in place, so PollTextInput can still fetch the final text
                // along with the state.
                auto finish = [&](int state) {
                    entry_state = state;
                    entry_active = false;
                    SDL_StopTextInput(window);
                };
                if (event.type == SDL_EVENT_TEXT_INPUT) {
                    entry_text += event.text.text;
                    consumed = true;
                } else if (event.type == SDL_EVENT_KEY_DOWN) {
                    const SDL_Keycode key = event.key.key;
                    if (key == SDLK_BACKSPACE) {
                        DropLastCharacter(entry_text);
                    } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
                        finish(1);
                    } else if (key == SDLK_ESCAPE) {
                        finish(2);
                    }
                    // Every key press is consumed while the entry is open, including keys with no
                    // function here, so typing doesn't operate the menu.
                    consumed = true;
                } else if (event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN &&
                           (event.gbutton.button == SDL_GAMEPAD_BUTTON_SOUTH ||
                            event.gbutton.button == SDL_GAMEPAD_BUTTON_EAST)) {
                    finish(event.gbutton.button == SDL_GAMEPAD_BUTTON_SOUTH ? 1 : 2);
                    consumed = true;
                }
                if (consumed) {
                    UpdateTextTitleLocked();
                }
            }
        }
        // An event the entry consumed skips the overlay as well; the switch below sees only what
        // neither of them took.
        if (consumed || ToviOverlay::HandleEvent(event)) {
            continue;
        }
        switch (event.type) {
        case SDL_EVENT_WINDOW_RESIZED:
        case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED: {
            int w = 0, h = 0;
            SDL_GetWindowSizeInPixels(window, &w, &h);
            width = w;
            height = h;
            break;
        }
        case SDL_EVENT_QUIT:
        case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
            std::printf("Window: %s: closing the game\n",
                        event.type == SDL_EVENT_QUIT
                            ? "quit requested (Alt+F4, the console window closed or the system)"
                            : "window close button");
            std::fflush(stdout);
            // The loop still drains the queue; the caller learns of the close from the return
            // value.
            running = false;
            break;
        default:
            break;
        }
    }
    return running;
}

void SetCloseHook(void (*hook)()) {
    g_window_close_hook.store(hook, std::memory_order_release);
}

void AddCloseReport(void (*report)()) {
    for (std::atomic<void (*)()>& slot : g_window_close_reports) {
        // Reset for each slot, because a failed exchange overwrites it with the slot's content.
        // That content is then compared with the report: a match means it is already registered.
        // With four other reports present, a fifth is dropped silently.
        void (*expected)() = nullptr;
        if (slot.compare_exchange_strong(expected, report, std::memory_order_acq_rel) ||
            expected == report) {
            return;
        }
    }
}

void StartWindowThread(const char* title, int width, int height) {
    // The title is copied into a string before the thread starts, so the caller's pointer need not
    // outlive this call.
    window_thread = std::thread(WindowThread, std::string(title), width, height);
    window_thread.detach();
    std::unique_lock lock{ready_mutex};
    // The predicate covers a window thread that finishes first: if ready is already set, the wait
    // returns at once.
    ready_cv.wait(lock, [] { return ready; });
}

} // namespace Frontend

u32 ToviDisplayRefreshHz() {
    // Worked out once, on the first call, and kept even if the display changes later. Rates are
    // rounded and held to at least 60: 143.98 gives 144, 59.94 gives 60, and 50 or an unknown mode
    // gives 60.
    static const u32 rate = [] {
        u32 hz = 60;
        const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetPrimaryDisplay());
        if (mode != nullptr && mode->refresh_rate > 0) {
            const u32 rounded = static_cast<u32>(mode->refresh_rate + 0.5f);
            hz = rounded >= 61 ? rounded : 60;
        }
        std::printf("GPU: vblank follows the display refresh rate, %u Hz\n", hz);
        return hz;
    }();
    return rate;
}

namespace ToviShape {

// The outputs are meaningful only when this returns true, as they may already be written when the
// size check fails. Fullscreen reports the desktop mode of the window's display, windowed the
// window's own pixel size.
bool ScreenPixels(int& width, int& height) {
    Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire);
    if (window == nullptr || window->GetSdlWindow() == nullptr) {
        return false;
    }
    SDL_Window* sdl = window->GetSdlWindow();
    if ((SDL_GetWindowFlags(sdl) & SDL_WINDOW_FULLSCREEN) != 0) {
        const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(SDL_GetDisplayForWindow(sdl));
        if (mode == nullptr) {
            return false;
        }
        width = mode->w;
        height = mode->h;
        return width > 0 && height > 0;
    }
    return SDL_GetWindowSizeInPixels(sdl, &width, &height) && width > 0 && height > 0;
}

} // namespace ToviShape
