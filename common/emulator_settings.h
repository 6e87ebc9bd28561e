// Switches of the port that the renderer reads through static accessors;
// each reads its variable once (ToviEnvFlag: on when the value begins with
// '1', 't' or 'y') and keeps the value for the life of the process.
#pragma once

#include <climits>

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
    // TOVI_PIPELINE_CACHE: the shader and pipeline cache on disk (on unless
    // the value begins with something else than '1', 't' or 'y').
    static bool IsPipelineCacheEnabled() {
        static const bool value = ToviEnvFlag("TOVI_PIPELINE_CACHE", true);
        return value;
    }
    // TOVI_HDR: asks for the swapchain colour-space extension.
    static bool IsHdrAllowed() {
        static const bool value = ToviEnvFlag("TOVI_HDR", false);
        return value;
    }
    // TOVI_DUMP_SHADERS: every compiled stage's guest code and SPIR-V go to
    // the shader folder's "dumps".
    static bool IsDumpShaders() {
        static const bool value = ToviEnvFlag("TOVI_DUMP_SHADERS", false);
        return value;
    }
    // TOVI_READBACKS: 1 normal readbacks, 2 deferred read protection, 0 no
    // GPU-modified checks on CPU writes (other values act as 1).
    static int GetReadbacksMode() {
        static const int value = static_cast<int>(EnvInt("TOVI_READBACKS", 1));
        return value;
    }
    // The base-10 value of a variable (0 for text that is not a number), or
    // `default_value` when it is unset; a number with text after it, or one
    // beyond int, warns and gives `default_value`. Not cached.
    static long EnvInt(const char* name, long default_value) {
        return static_cast<long>(
            Common::Switch::WholeNumber(name, default_value, INT_MIN, INT_MAX));
    }
};
