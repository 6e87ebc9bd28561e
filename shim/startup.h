// Process-wide values that tovigpu_init writes for the rest of the library,
// the screenshot requests the menu makes and the presenter takes, and the
// frame-capture interface (no capture tool is loaded on this platform).
#pragma once

#include <string>
#include <string_view>

#include "common/types.h"

namespace MemoryPatcher {
// Host address of the loaded game image and its length in bytes.
extern u64 g_eboot_address;
extern u64 g_eboot_size;
// The serial the game patches are written for.
extern std::string g_game_serial;
} // namespace MemoryPatcher

namespace VideoCore {

enum class ScreenshotRequest : u32 { GameOnly = 1, WithOverlays = 2 };

void RequestScreenshot(ScreenshotRequest request);
u32 ConsumeGameOnlyScreenshotRequests();
u32 ConsumeWithOverlaysScreenshotRequests();
// Both at once: game-only in the low 32 bits, with overlays in the high.
u64 ConsumeScreenshotRequests();

void LoadRenderDoc();
void StartCapture();
void EndCapture();
void TriggerCapture();
void OnFrameBoundary();
void SetOutputDir(const std::string& path, const std::string& prefix);
bool IsRenderDocLoaded();

} // namespace VideoCore

namespace ToviStartup {
// The terminate handler of the library: prints "STOP: std::terminate (...)"
// with the exception in flight and aborts.
[[noreturn]] void OnTerminate();
// Its description of the exception in flight.
std::string DescribeCurrentException();
} // namespace ToviStartup
