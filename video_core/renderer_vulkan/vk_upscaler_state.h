// What the device layer asks of the upscalers before the presenter exists:
// which upscaler mode the user chose, whether the device can run the FSR 4
// pass, and the on/off switch of the DLSS 5 enhancement pass. The upscalers
// themselves live with the presenter; this is their shared state.
#pragma once

#include <atomic>
#include <string>

namespace Vulkan::Dlss {
// Read once: ORVANE_DLSS beginning with 1 or 2 gives 1 or 2; else TOVI_FSR4
// beginning with 1 gives 3 (FSR 4); else 0.
int Mode();
// The device can run FSR 4 (set by CreateDevice in mode 3; cleared by the
// presenter when the upscaler fails).
extern std::atomic<bool> g_ready;
} // namespace Vulkan::Dlss

namespace Vulkan::Fsr4Aa {
// Read once: TOVI_FSR4 begins with 1.
bool Wanted();
void SetDeviceSupported(bool supported);
bool DeviceSupported();
} // namespace Vulkan::Fsr4Aa

namespace Vulkan::Dlss5 {
// Switches the enhancement pass off with a reason (logged when it was on).
void Disable(const std::string& reason);
// Releases the pass's GPU objects when it runs; nothing otherwise.
void Shutdown();
// "Off: <reason>", "Shut down", or empty while nothing happened.
std::string Status();
} // namespace Vulkan::Dlss5
