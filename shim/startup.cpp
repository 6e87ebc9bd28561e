/*
 * Holds the process-wide values and the small services around startup: screenshot requests, inert
 * frame-capture calls and the terminate handler. Requests are counted in two atomics; each
 * consumer takes a count and clears it in one exchange, so a request made meanwhile stays for the
 * next call. OnTerminate relies on DescribeCurrentException for its message.
 */
#include "shim/startup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace MemoryPatcher {
u64 g_eboot_address = 0;
u64 g_eboot_size = 0;
std::string g_game_serial;
} // namespace MemoryPatcher

namespace VideoCore {

namespace {
std::atomic<u32> game_only_requests{0};
std::atomic<u32> with_overlays_requests{0};
} // namespace

void RequestScreenshot(ScreenshotRequest request) {
    if (request == ScreenshotRequest::GameOnly) {
        game_only_requests.fetch_add(1);
    } else if (request == ScreenshotRequest::WithOverlays) {
        with_overlays_requests.fetch_add(1);
    }
}

u32 ConsumeGameOnlyScreenshotRequests() {
    return game_only_requests.exchange(0);
}

u32 ConsumeWithOverlaysScreenshotRequests() {
    return with_overlays_requests.exchange(0);
}

// Two separate exchanges, then packed: 2 game-only and 1 with overlays give 0x100000002.
u64 ConsumeScreenshotRequests() {
    const u64 game_only = game_only_requests.exchange(0);
    const u64 with_overlays = with_overlays_requests.exchange(0);
    return game_only | with_overlays << 32;
}

void LoadRenderDoc() {}
void StartCapture() {}
void EndCapture() {}
void TriggerCapture() {}
void OnFrameBoundary() {}
void SetOutputDir(const std::string&, const std::string&) {}
bool IsRenderDocLoaded() {
    return false;
}

} // namespace VideoCore

namespace ToviStartup {

std::string DescribeCurrentException() {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return "no exception in flight";
    }
    // An exception_ptr can't be inspected directly, so it is rethrown here and sorted by the catch
    // clauses; nothing escapes.
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    } catch (...) {
        return "exception of unknown type";
    }
}

void OnTerminate() {
    std::fprintf(stderr, "STOP: std::terminate (%s)\n", DescribeCurrentException().c_str());
    // Flushed first because abort need not flush stdio.
    std::fflush(stderr);
    std::abort();
}

} // namespace ToviStartup
