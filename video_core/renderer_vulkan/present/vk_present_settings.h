// Switches of the presenter and its passes, each read once.
#pragma once

#include "common/emulator_settings.h"

namespace Vulkan::PresentSettings {

// TOVI_VK_MARKERS: debug-utils labels around the host passes and presents.
inline bool HostMarkers() {
    static const bool value = ToviEnvFlag("TOVI_VK_MARKERS", false);
    return value;
}
// FSR 1's switches as the presenter reads them at its construction (not
// cached here): TOVI_FSR1 turns the pass on (off by default), TOVI_RCAS its
// sharpening (on), TOVI_RCAS_ATTENUATION the sharpening's attenuation in
// thousandths of a stop (250).
struct FsrSwitches {
    bool enable;
    bool use_rcas;
    float rcas_attenuation;
};
inline FsrSwitches ReadFsrSwitches() {
    return FsrSwitches{
        ToviEnvFlag("TOVI_FSR1", false), ToviEnvFlag("TOVI_RCAS", true),
        static_cast<float>(EmulatorSettingsImpl::EnvInt("TOVI_RCAS_ATTENUATION", 250)) / 1000.0f};
}
// TOVI_GPU_ID: the physical device's index (-1 chooses automatically).
inline int GpuId() {
    static const int value = static_cast<int>(EmulatorSettingsImpl::EnvInt("TOVI_GPU_ID", -1));
    return value;
}

} // namespace Vulkan::PresentSettings
