// Switches of the port that the renderer reads through static accessors;
// each reads its variable once (ToviEnvFlag: on when the value begins with
// '1', 't' or 'y') and keeps the value for the life of the process.
#pragma once

#include "common/switches.h"

class EmulatorSettingsImpl {
public:
    // TOVI_VK_VALIDATION: the Khronos validation layer and the debug messenger.
    static bool IsVkValidationEnabled() {
        static const bool value = ToviEnvFlag("TOVI_VK_VALIDATION", false);
        return value;
    }
    // TOVI_VK_VALIDATION_SYNC: the validation layer's synchronisation checks.
    static bool IsVkValidationSyncEnabled() {
        static const bool value = ToviEnvFlag("TOVI_VK_VALIDATION_SYNC", false);
        return value;
    }
    // TOVI_HDR: asks for the swapchain colour-space extension.
    static bool IsHdrAllowed() {
        static const bool value = ToviEnvFlag("TOVI_HDR", false);
        return value;
    }
};
