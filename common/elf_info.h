// Common::ElfInfo: what the process knows about the game, filled once by
// tovigpu_init and read by the caches, the presenter, video output and the
// menu (through Common::Singleton<Common::ElfInfo>).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

class ElfInfo {
public:
    bool filled = false;
    std::string serial;
    std::string title;
    std::string app_ver;
    u32 sdk_version = 0;
    // XXH3 of the game's executable code; 0 when none was computed.
    u64 shader_seed = 0;
    u32 attributes = 0;
    std::filesystem::path game_folder;

    std::string_view GameSerial() const {
        ASSERT(filled);
        return serial;
    }
    std::string_view AppVer() const {
        ASSERT(filled);
        return app_ver;
    }
    // The hash of the game executable's code segments (the shader seed).
    u64 EbootCodeHash() const {
        ASSERT(filled);
        return shader_seed;
    }
};

} // namespace Common
