#include "video_core/renderer_vulkan/vk_upscaler_state.h"

#include <mutex>

#include "common/logging/log.h"
#include "common/switches.h"

namespace Vulkan::Dlss {

std::atomic<bool> g_ready{false};

int Mode() {
    static const int mode = [] {
        const int dlss = Common::Switch::Digit2(Common::Switch::Env("ORVANE_DLSS"));
        if (dlss != 0) {
            return dlss;
        }
        return Common::Switch::Flag(Common::Switch::Env("TOVI_FSR4")) ? 3 : 0;
    }();
    return mode;
}

} // namespace Vulkan::Dlss

namespace Vulkan::Fsr4Aa {

namespace {
std::atomic<bool> device_supported{false};
}

bool Wanted() {
    static const bool wanted = Common::Switch::Flag(Common::Switch::Env("TOVI_FSR4"));
    return wanted;
}

void SetDeviceSupported(bool supported) {
    device_supported.store(supported);
}

bool DeviceSupported() {
    return device_supported.load();
}

} // namespace Vulkan::Fsr4Aa

namespace Vulkan::Dlss5 {

namespace {
// The enhancement pass is not part of this build: it never runs, so Disable
// only records the reason.
std::mutex mutex;
bool active = false;
std::string status;
} // namespace

void Disable(const std::string& reason) {
    std::scoped_lock lock{mutex};
    if (active) {
        LOG_WARNING(Render_Vulkan, "DLSS 5: off - {}", reason);
        active = false;
    }
    status = "Off: " + reason;
}

void Shutdown() {
    std::scoped_lock lock{mutex};
    if (active) {
        active = false;
        status = "Shut down";
    }
}

std::string Status() {
    std::scoped_lock lock{mutex};
    return status;
}

} // namespace Vulkan::Dlss5
