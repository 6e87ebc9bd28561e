// Boot progress on the library's window, run under Xvfb by
// vk_boot_progress_test.cpp: with an injected clock, prints the window's
// title as X sees it (xdotool getwindowname) after each step, and how many
// boot-screen frames were asked for.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "shim/window.h"
#include "video_core/renderer_vulkan/persistence/vk_boot_progress.h"
#include "tests/support/event_bound.h"

namespace {

u64 g_now_ns = 1'000'000'000;
int g_screens = 0;

u64 FakeClock() {
    return g_now_ns;
}

void CountScreen(std::string_view, std::string_view, float, bool) {
    ++g_screens;
}

std::string g_window_id;

// The window's title as X has it.
std::string ShownTitle() {
    const std::string command = "xdotool getwindowname " + g_window_id;
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {};
    if (pipe == nullptr || std::fgets(line, sizeof(line), pipe) == nullptr) {
        if (pipe != nullptr) {
            pclose(pipe);
        }
        return "(none)";
    }
    pclose(pipe);
    std::string title = line;
    while (!title.empty() && title.back() == '\n') {
        title.pop_back();
    }
    return title;
}

// The title once the window thread has set the one it is about to show,
// however late that thread runs (at most the bound of a hang).
std::string Title() {
    const std::string pending = g_window.load()->PendingTitle();
    const auto until = std::chrono::steady_clock::now() + testing_support::kEventBound;
    std::string shown = ShownTitle();
    while (shown != pending && std::chrono::steady_clock::now() < until) {
        usleep(10'000);
        shown = ShownTitle();
    }
    return shown;
}

} // namespace

int main() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    Frontend::StartWindowThread("Tovi boot probe", 640, 360);
    {
        FILE* pipe = popen("xdotool search --sync --name 'Tovi boot probe' | head -1", "r");
        char line[64] = {};
        if (pipe == nullptr || std::fgets(line, sizeof(line), pipe) == nullptr) {
            std::printf("no window\n");
            return 1;
        }
        pclose(pipe);
        g_window_id = line;
        while (!g_window_id.empty() && g_window_id.back() == '\n') {
            g_window_id.pop_back();
        }
    }
    Vulkan::ProcessBootProgress().clock = &FakeClock;
    Vulkan::SetBootScreenHook(&CountScreen);
    // Ending before any update leaves the title alone.
    Vulkan::ShowBootProgress("", 0, Vulkan::BootProgressEnd, false, 0.0f);
    std::printf("start=%s\n", Title().c_str());
    Vulkan::ShowBootProgress("L", 3, 10, false, 0.5f);
    std::printf("first=%s screens=%d\n", Title().c_str(), g_screens);
    g_now_ns += 100'000'000; // within 250 ms: nothing changes
    Vulkan::ShowBootProgress("L", 4, 10, false, 0.6f);
    std::printf("throttled=%s screens=%d\n", Title().c_str(), g_screens);
    g_now_ns += 300'000'000;
    Vulkan::ShowBootProgress("M", 5, 0, true, -1.0f); // no boot screen
    std::printf("second=%s screens=%d\n", Title().c_str(), g_screens);
    Vulkan::ShowBootProgress("", 0, Vulkan::BootProgressEnd, false, 0.0f);
    std::printf("end=%s\n", Title().c_str());
    _exit(0);
}
