// The game's window (Frontend::WindowSDL) and the thread that owns it,
// "port:window": it creates the SDL window, then runs the event loop for the
// rest of the process: display-mode changes made in the menu, events for the
// menu, the on-screen text entry the runner's text dialog uses, the window's
// pixel size for the presenter, and the end of the process when the user
// closes the window.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/types.h"

struct SDL_Window;

namespace Frontend {

// The window system a surface is made for (WindowSDL::WindowSystemType()).
enum class WindowSystemType : u8 {
    Headless = 0,
    X11 = 2,
    Wayland = 3,
};

class WindowSDL {
public:
    // Creates the window (fitted to the primary display's usable area);
    // SDL and window failures are fatal.
    WindowSDL(int width, int height, const char* title);
    ~WindowSDL();

    // Handles every pending event; returns false once the window is closing.
    bool PollEvents();
    // 0 windowed, 1 borderless, 2 fullscreen.
    void ApplyDisplayMode(int mode);
    // Opens the text entry with an initial text and a prompt; the event loop
    // starts it on its next pass.
    void BeginTextInput(const std::string& initial, const std::string& title);
    // The entry's text so far and its state: 0 editing, 1 accepted, 2
    // cancelled.
    int PollTextInput(std::string& text);
    void UpdateTextTitle();
    // Shows `title` in place of the window's own title (boot progress); an
    // empty text puts the own title back. Any thread may call it: the window
    // thread sets the title on its next pass (SDL's window calls belong to
    // it), and an open text entry's title goes first.
    void SetProgressTitle(std::string title);
    // The title the window shows or is about to show.
    std::string PendingTitle();

    SDL_Window* GetSdlWindow() const {
        return window;
    }
    // 2 X11, 3 Wayland.
    int WindowSystemType() const {
        return window_system_type;
    }
    void* DisplayHandle() const {
        return display_handle;
    }
    u64 SurfaceHandle() const {
        return surface_handle;
    }
    float Scale() const {
        return scale;
    }

    std::atomic<int> width;
    std::atomic<int> height;
    std::atomic<bool> running{true};

private:
    void UpdateTextTitleLocked();
    const std::string& BaseTitleLocked() const {
        return progress_title.empty() ? window_title : progress_title;
    }

    std::mutex entry_mutex;
    bool start_requested = false;
    bool entry_active = false;
    int applied_display_mode = -1;
    int entry_state = 0;
    std::string entry_text;
    std::string entry_title;
    std::string window_title;
    std::string progress_title;
    bool progress_title_changed = false;
    SDL_Window* window = nullptr;
    void* display_handle = nullptr;
    u64 surface_handle = 0;
    float scale = 1.0f;
    int window_system_type = 0;
};

// The size a requested window opens at on a usable area: scaled down to fit
// 95% of it (40 pixels kept for a title bar), never below 640x360; unchanged
// when it fits or the area is unknown.
struct FittedSize {
    int width;
    int height;
    bool scaled;
};
FittedSize FitToScreen(int width, int height, int usable_width, int usable_height);

// Starts "port:window" with a copy of the title and waits until the window
// exists (g_window is then set). Terminates the process when a window thread
// is already running.
void StartWindowThread(const char* title, int width, int height);

// Run by the window thread when the window's close ends the process, before
// it exits without the exit handlers (the pipeline store writes its queue
// there). One hook; null removes it.
void SetCloseHook(void (*hook)());
// Adds a report the window thread runs when the window's close ends the
// process, before the hook (statistics windows a run shorter than their
// window would never print). At most four; a report added twice runs once.
void AddCloseReport(void (*report)());

} // namespace Frontend

// The one window; null until it exists.
extern std::atomic<Frontend::WindowSDL*> g_window;
