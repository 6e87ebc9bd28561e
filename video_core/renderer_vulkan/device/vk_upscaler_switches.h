// The upscalers' device-level switches: which upscaler mode the user chose,
// whether the output composite is wanted, whether the device can run the
// FSR 4 pass (with the FSR 4 back end's device test seam), the user's
// on/off switch, and the calls the DLSS 5 enhancement pass takes at the
// device's creation and destruction. The device layer reads them while it
// creates the device; everything else about the upscalers (the notes
// program lookup leaves: vk_upscaler_notes.h; the passes themselves) sits
// above it.
#pragma once

#include <atomic>
#include <string>

#include "common/types.h"

namespace Vulkan::Dlss {
// Read once: ORVANE_DLSS beginning with 1 or 2 gives 1 or 2; else TOVI_FSR4
// beginning with 1 gives 3 (FSR 4); else 0.
int Mode();
// Whether an output upscaler consumes the frame, read once: in mode 1 when
// ORVANE_DLSS_UPSCALE begins with 1; in mode 3 unless TOVI_FSR4_UPSCALE
// begins with 0; never otherwise. The key pass's HUD blend rewrite asks it.
bool UpscaleWanted();
// The two rules on given texts (null: unset), for the readers above.
int ModeFrom(const char* dlss, const char* fsr4);
bool UpscaleWantedFrom(const char* dlss_upscale, const char* fsr4_upscale, int mode);
// The device can run FSR 4 (set by CreateDevice in mode 3; cleared by the
// presenter when the upscaler fails).
extern std::atomic<bool> g_ready;
// The user's switch of the upscaler (the menu toggles it), and whether the
// upscaler's colour input has been seen; the draw classification hands the
// game's resolve to the upscaler only while both are set and it is ready.
extern std::atomic<bool> g_user_on;
extern std::atomic<bool> g_inputs_seen;

// ORVANE_DLSS_UPSCALE_TEST, read once (ParseTestBits): value 1 keeps the
// presenter's composite off, 2 forbids the HUD blend patch, 4 copies the
// scene into the upscaler's target at the resolve.
int UpscaleTestBits();
// A signed decimal number after optional blanks, up to the first other
// character, truncated to 32 bits; 0 for no number or no text.
int ParseTestBits(const char* text);
} // namespace Vulkan::Dlss

namespace Vulkan::Fsr4Aa {
// Read once: TOVI_FSR4 begins with 1.
bool Wanted();
void SetDeviceSupported(bool supported);
bool DeviceSupported();
} // namespace Vulkan::Fsr4Aa

namespace Vulkan::Fsr4Backend {
// The test-only seam: the device-feature checks of the back end and of the
// device set-up pass on a device that lacks compute derivatives or INT8
// dot products (lavapipe), so that the plumbing runs with shaders that use
// neither. Set by tests, or by TOVI_FSR4_ASSUME_DEVICE=1 (read once, with a
// TEST MODE warning).
void AssumeDeviceFeatures(bool assume);
bool AssumesDeviceFeatures();
} // namespace Vulkan::Fsr4Backend

namespace Vulkan::Dlss5 {
// What the DLSS 5 enhancement pass does at the device's creation and
// destruction in mode 1 (ORVANE_DLSS=1), handed to the instance by its
// owner (the presenter passes the pass's Disable and Shutdown): `disable`
// once the device is created ("DLSS 4.5 did not start"), `shutdown` once the
// device is idle, before it is destroyed. Without them the instance calls
// neither.
struct DeviceCalls {
    void (*disable)(const std::string& reason) = nullptr;
    void (*shutdown)() = nullptr;
};
} // namespace Vulkan::Dlss5
