// The library's user folders and path helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/types.h"

namespace Common::FS {

enum class PathType : u32 {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDataDir = 4,
    DataDir = 5,
    SysModuleDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    GameDataDir = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModulesDir = 18,
};

// Folder name of each user path beside the user directory (empty for the
// user directory itself).
const char* UserFolderName(PathType type);

// Text written to "Notice.txt" in the custom-trophy folder.
extern const char* const kCustomTrophyNotice;

// False (with an Error line) for an empty path or one of 1,024 bytes or more.
bool ValidatePath(const std::filesystem::path& path);

std::string PathToUTF8String(const std::filesystem::path& path);

// The user directory is TOVI_GPU_USER_DIR when set and not empty, else
// "user" under the working directory. All folders are created on first use.
const std::filesystem::path& GetUserPath(PathType type);
std::string GetUserPathString(PathType type);
// Replaces a folder only with an existing directory.
void SetUserPath(PathType type, const std::filesystem::path& new_path);

// Sum of the sizes of the regular files below `path`; 0 when it is missing.
u64 GetDirectorySize(const std::filesystem::path& path);

// Searches `base` for the game folder named `id` (or `id`.zar), up to
// `max_depth` levels down. A game folder holds "sce_sys/param.sfo" and
// "eboot.bin".
std::optional<std::filesystem::path> FindGameByID(const std::filesystem::path& base,
                                                  const std::string& id, int max_depth);

} // namespace Common::FS
