/*
 * Tells the user once that a graphics memory allocation failed. The first report builds the text
 * and hands it to the installed shower, by default an SDL error box. The once-only flag and the
 * shower are both atomics, so threads can report concurrently.
 */
#include "common/out_of_memory.h"

#include <SDL3/SDL_messagebox.h>

#include <atomic>

#include <fmt/format.h>

namespace Common::ReleaseMode {

namespace {

std::atomic<bool> g_notice_shown{false};

void ShowMessageBox(const char* title, const char* text) {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text, nullptr);
}

std::atomic<NoticeShower> g_shower{&ShowMessageBox};

} // namespace

std::string OutOfMemoryText(u64 requested_bytes) {
    return fmt::format(
        "Windows could not give the game {} MB of memory for the graphics card, so the game has "
        "to close.\n\nWhat usually helps:\n- close other programs (browser, Discord, overlays)\n- "
        "lower the internal resolution or turn Performance mode on (launcher: Performance)\n- turn "
        "the page file on: Advanced system settings > Performance Settings > Advanced > Virtual "
        "memory > \"Automatically manage paging file size\"\n- keep at least 20 GB free on "
        "C:\n\nuser\\last_run.log has the details - please attach it to a bug report.",
        requested_bytes >> 20);
}

void ShowOutOfMemoryNotice(u64 requested_bytes) {
    // The exchange lets a single thread through; later ones return even while the box is still
    // open.
    if (g_notice_shown.exchange(true)) {
        return;
    }
    const std::string text = OutOfMemoryText(requested_bytes);
    g_shower.load()(kOutOfMemoryTitle, text.c_str());
}

void SetNoticeShowerForTesting(NoticeShower shower) {
    // Leaves the once-only flag alone, so a shower installed after the first notice is not called.
    g_shower.store(shower != nullptr ? shower : &ShowMessageBox);
}

} // namespace Common::ReleaseMode
