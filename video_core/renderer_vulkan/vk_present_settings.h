// Switches of the presenter and its passes, each read once.
#pragma once

#include "common/emulator_settings.h"

namespace Vulkan::PresentSettings {

// TOVI_VK_MARKERS: debug-utils labels around the host passes and presents.
inline bool HostMarkers() {
    static const bool value = ToviEnvFlag("TOVI_VK_MARKERS", false);
    return value;
}
// TOVI_FSR1: FSR 1 upscaling of presented frames (off).
inline bool Fsr() {
    static const bool value = ToviEnvFlag("TOVI_FSR1", false);
    return value;
}
// TOVI_RCAS: FSR 1's sharpening (on).
inline bool Rcas() {
    static const bool value = ToviEnvFlag("TOVI_RCAS", true);
    return value;
}
// TOVI_RCAS_ATTENUATION: sharpening attenuation in thousandths (250).
inline int RcasAttenuation() {
    static const int value =
        static_cast<int>(EmulatorSettingsImpl::EnvInt("TOVI_RCAS_ATTENUATION", 250));
    return value;
}
// TOVI_GPU_ID: the physical device's index (-1 chooses automatically).
inline int GpuId() {
    static const int value = static_cast<int>(EmulatorSettingsImpl::EnvInt("TOVI_GPU_ID", -1));
    return value;
}

} // namespace Vulkan::PresentSettings
