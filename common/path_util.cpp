/*
 * Keeps a process-wide table of the user folders and offers file-system queries beside it. The
 * first lookup or replacement chooses the user directory, creates the folders and writes the
 * trophy notice; later ones work on the finished table. The directory walks take file-system
 * errors as error codes, so an entry whose type cannot be read is passed over.
 */
#include "common/path_util.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "common/io_file.h"
#include "common/logging/log.h"

namespace Common::FS {

namespace fs = std::filesystem;

const char* const kCustomTrophyNotice =
    "++++++++++++++++++++++++++++++++\n"
    "+ Custom Trophy Images / Sound +\n"
    "++++++++++++++++++++++++++++++++\n\n"
    "You can add custom images to the trophies.\n"
    "*We recommend a square resolution image, for example 200x200, 500x500, the same size as "
    "the height and width.\n"
    "In this folder ('user\\custom_trophy'), add the files with the following names:\n\n"
    "bronze.png\nsilver.png\ngold.png\nplatinum.png\n\n"
    "You can add a custom sound for trophy notifications.\n"
    "*By default, no audio is played unless it is in this folder and you are using the QT "
    "version.\n"
    "In this folder ('user\\custom_trophy'), add the files with the following names:\n\n"
    "trophy.mp3";

namespace {

constexpr std::size_t kMaxPathLength = 1024;

// Indexed by the numeric value of PathType, so the order must match the enumeration;
// BuildPathTable casts each index back.
constexpr const char* kFolderNames[] = {
    "",        "log",         "screenshots",   "shader",         "temp",
    "data",    "sys_modules", "download",      "captures",       "cheats",
    "patches", "game_data",   "custom_trophy", "custom_configs", "cache",
    "fonts",   "trophy",      "home",          "custom_modules",
};
constexpr u32 kPathTypeCount = sizeof(kFolderNames) / sizeof(kFolderNames[0]);

using PathTable = std::unordered_map<PathType, fs::path>;

fs::path ChooseUserDir() {
    const char* value = std::getenv("TOVI_GPU_USER_DIR");
    if (value != nullptr && value[0] != '\0') {
        return fs::path{value};
    }
    // Evaluated once, when the table is built, so a later change of working directory does not
    // move the folders.
    return fs::current_path() / "user";
}

PathTable BuildPathTable() {
    PathTable table;
    std::error_code ec;
    const fs::path user_dir = ChooseUserDir();
    fs::create_directories(user_dir, ec);
    table.emplace(PathType::UserDir, user_dir);
    for (u32 i = 1; i < kPathTypeCount; ++i) {
        const fs::path folder = user_dir / kFolderNames[i];
        // A failure is ignored and the path is entered all the same, so a path in the table does
        // not prove that its folder exists.
        fs::create_directory(folder, ec);
        table.emplace(static_cast<PathType>(i), folder);
    }
    // Reads the local table because GetUserPath would re-enter the static initialisation that is
    // running this function.
    IOFile notice{table.at(PathType::CustomTrophy) / "Notice.txt", FileAccessMode::Create,
                  FileType::TextFile};
    if (notice.IsOpen()) {
        notice.WriteString(kCustomTrophyNotice);
    }
    return table;
}

PathTable& UserPaths() {
    static PathTable table = BuildPathTable();
    return table;
}

bool IsGameFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && fs::exists(path / "sce_sys" / "param.sfo", ec) &&
           fs::exists(path / "eboot.bin", ec);
}

} // namespace

const char* UserFolderName(PathType type) {
    const auto index = static_cast<u32>(type);
    return index < kPathTypeCount ? kFolderNames[index] : "";
}

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR(Common_Filesystem, "Input path is empty, path={}", PathToUTF8String(path));
        return false;
    }
    if (path.native().size() >= kMaxPathLength) {
        LOG_ERROR(Common_Filesystem, "Input path is too long, path={}", PathToUTF8String(path));
        return false;
    }
    return true;
}

std::string PathToUTF8String(const fs::path& path) {
    // Returns the native bytes unconverted, which compiles only where paths are stored as char.
    return path.native();
}

const fs::path& GetUserPath(PathType type) {
    // The reference points into the table, so it shows a later SetUserPath for the same type. A
    // type absent from the table throws std::out_of_range.
    return UserPaths().at(type);
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

void SetUserPath(PathType type, const fs::path& new_path) {
    PathTable& table = UserPaths();
    std::error_code ec;
    if (!fs::is_directory(new_path, ec)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(new_path));
        return;
    }
    // Replaces this entry alone: a new UserDir does not move the other folders, whose paths were
    // fixed when the table was built.
    table.insert_or_assign(type, new_path);
}

u64 GetDirectorySize(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    u64 total = 0;
    // An error in the walk ends the loop and leaves the sum so far. A link to a file counts with
    // its target's size, while linked directories are not entered.
    for (auto it = fs::recursive_directory_iterator{path, ec};
         !ec && it != fs::recursive_directory_iterator{}; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const u64 size = it->file_size(entry_ec);
            // On failure file_size returns the largest value, which must not reach the sum.
            if (!entry_ec) {
                total += size;
            }
        }
    }
    return total;
}

std::optional<fs::path> FindGameByID(const fs::path& base, const std::string& id, int max_depth) {
    if (max_depth < 0) {
        return std::nullopt;
    }
    if (base.filename() == id && IsGameFolder(base)) {
        return base;
    }
    // Tested before the listing, so a match here wins over a deeper one, and the plain name over
    // the .zar one, which must be a folder too.
    for (const fs::path& candidate : {base / id, base / (id + ".zar")}) {
        if (IsGameFolder(candidate)) {
            return candidate;
        }
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator{base, ec}; !ec && it != fs::directory_iterator{};
         it.increment(ec)) {
        std::error_code entry_ec;
        // is_directory follows symbolic links and resolves unknown types.
        if (!it->is_directory(entry_ec)) {
            continue;
        }
        // With max_depth 0 the nested call returns at once, so just base and its two direct
        // candidates are tested. The limit also ends cycles made by symbolic links.
        if (auto found = FindGameByID(it->path(), id, max_depth - 1)) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace Common::FS
