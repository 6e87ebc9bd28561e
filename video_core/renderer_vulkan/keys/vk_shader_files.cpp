/*
 * Writes shader words to the dump folder and looks up replacement SPIR-V in the patch folder. File
 * names are the link between the two: both sides build them from stage, hash and permutation with
 * ShaderName, so a dumped name can be reused for a patch. Both patch lookups check that a name
 * exists and then pass it to ReadPatchFile, which alone decides whether the content is usable.
 * File errors never reach the caller as exceptions from the filesystem calls that take an error
 * code; the dump or patch is skipped instead.
 */
#include "video_core/renderer_vulkan/keys/vk_shader_files.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/switches.h"

namespace Vulkan::ShaderFiles {

namespace fs = std::filesystem;

namespace {

// If the file cannot be opened, nothing is written and the caller is not told.
void WriteWords(const fs::path& path, std::span<const u32> code) {
    Common::FS::IOFile file{path, Common::FS::FileAccessMode::Create};
    if (file.IsOpen()) {
        file.WriteSpan(code);
    }
}

// Both paths are resolved first, so "..", and symbolic links in the part that exists, cannot hide
// where the file really lies.
bool Inside(const fs::path& folder, const fs::path& file) {
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(folder, ec);
    if (ec) {
        return false;
    }
    const fs::path target = fs::weakly_canonical(file, ec);
    if (ec) {
        return false;
    }
    // Compared by path component, not by character: for the folder /a/patch, /a/patch/x is inside,
    // while /a/patch2/x and /a/patch itself are not.
    const auto [dir_end, target_at] =
        std::mismatch(dir.begin(), dir.end(), target.begin(), target.end());
    return dir_end == dir.end() && target_at != target.end();
}

} // namespace

// The hash is padded to its full 16 digits, so no stage's name can be the beginning of another
// hash's name.
std::string ShaderName(Shader::Stage stage, u64 hash, std::optional<size_t> permutation) {
    if (permutation) {
        return fmt::format("{}_{:#018x}_{}", stage, hash, *permutation);
    }
    return fmt::format("{}_{:#018x}", stage, hash);
}

fs::path DumpDir() {
    return Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
}

fs::path PatchDir() {
    return Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "patch";
}

Switches& GetSwitches() {
    // Set up at the first call; later changes to the settings or the environment are not seen.
    // Callers get the object itself, and changes to it are not synchronised.
    static Switches switches{
        .dump = EmulatorSettingsImpl::IsDumpShaders(),
        .dump_one_hash = Common::Switch::Hex(Common::Switch::Env("ORVANE_DUMP_SHADER_HASH"), 0),
        .patch = Common::Switch::Flag(Common::Switch::Env("ORVANE_PATCH_SHADERS")),
    };
    return switches;
}

// Bytes are taken by shifting, so the host's byte order does not matter: 0x07230203 enters as 03,
// 02, 23, 07. The result is part of patch file names, so a change here would orphan existing
// patches.
u64 SourceHash(std::span<const u32> spirv) {
    u64 hash = 0xcbf29ce484222325ull;
    for (const u32 word : spirv) {
        for (u32 byte = 0; byte < 4; ++byte) {
            hash ^= (word >> (8 * byte)) & 0xFF;
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

void DumpShader(std::span<const u32> code, u64 hash, Shader::Stage stage, size_t permutation,
                std::string_view extension) {
    if (!GetSwitches().dump) {
        return;
    }
    const fs::path dir = DumpDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        LOG_WARNING(Render_Vulkan, "Shader dumps: cannot create {}: {}",
                    Common::FS::PathToUTF8String(dir), ec.message());
        return;
    }
    WriteWords(dir / fmt::format("{}.{}", ShaderName(stage, hash, permutation), extension), code);
}

void DumpOneShader(std::span<const u32> code, u64 hash, Shader::Stage stage, size_t permutation,
                   std::string_view tag) {
    const u64 wanted = GetSwitches().dump_one_hash;
    // As 0 means off, a shader whose hash is 0 cannot be chosen.
    if (wanted == 0 || wanted != hash || code.empty()) {
        return;
    }
    const std::string name = fmt::format("one_{}_{}", ShaderName(stage, hash, permutation), tag);
    static std::mutex mutex;
    static std::set<std::string> written;
    // Held until the file is written, as the lock guards both the set of names and the output.
    std::scoped_lock lock{mutex};
    if (!written.insert(name).second) {
        return;
    }
    const fs::path dir = DumpDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    WriteWords(dir / (name + ".spv"), code);
    LOG_INFO(Render_Vulkan, "DumpOneShader: wrote {}.spv ({} words)", name, code.size());
}

std::optional<std::vector<u32>> ReadPatchFile(const fs::path& folder, const fs::path& file) {
    const std::string name = Common::FS::PathToUTF8String(file.filename());
    const auto refuse = [&](std::string_view why) -> std::optional<std::vector<u32>> {
        LOG_WARNING(Loader, "Shader patch {} refused: {}; the generated shader is used", name, why);
        return std::nullopt;
    };
    // Comes before the file is opened, so a link leading out of the folder is refused unread.
    if (!Inside(folder, file)) {
        return refuse("it lies outside the patch folder");
    }
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        return refuse("not a regular file");
    }
    Common::FS::IOFile stream{file, Common::FS::FileAccessMode::Read};
    if (!stream.IsOpen()) {
        return refuse("it cannot be opened");
    }
    const u64 size = stream.GetSize();
    // Has to precede the allocation below, which is sized by the file. Exactly kMaxPatchBytes is
    // still accepted.
    if (size > kMaxPatchBytes) {
        return refuse(fmt::format("{} bytes, more than {}", size, kMaxPatchBytes));
    }
    // Also covers an empty file, so that words[0] exists further down.
    if (size < 4) {
        return refuse(fmt::format("{} bytes, shorter than one word", size));
    }
    if (size % 4 != 0) {
        return refuse(fmt::format("{} bytes, not a whole number of words", size));
    }
    std::vector<u32> words(size / 4);
    // Refuses a short read, for instance when the file shrinks after its size was taken.
    if (stream.ReadSpan(std::span<u32>{words}) != words.size()) {
        return refuse("it could not be read whole");
    }
    if (words[0] != kSpirvMagic) {
        return refuse(fmt::format("first word {:#010x} is not the SPIR-V magic word", words[0]));
    }
    return words;
}

std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::Stage stage, size_t permutation,
                                               std::string_view extension) {
    const fs::path dir = PatchDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path path =
        dir / fmt::format("{}.{}", ShaderName(stage, hash, permutation), extension);
    // symlink_status looks at the link itself, so a dangling link goes on to ReadPatchFile and is
    // refused with a warning instead of passing as no patch.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return std::nullopt;
    }
    return ReadPatchFile(dir, path);
}

// The name carries no permutation, so one file serves each permutation of the stage that generates
// the same SPIR-V.
std::optional<std::vector<u32>> GetShaderPatchBySource(u64 hash, Shader::Stage stage,
                                                       std::span<const u32> spirv) {
    const fs::path dir = PatchDir();
    const std::string file =
        fmt::format("{}_src{:016x}.spv", ShaderName(stage, hash, std::nullopt), SourceHash(spirv));
    const fs::path path = dir / file;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return std::nullopt;
    }
    auto words = ReadPatchFile(dir, path);
    if (words) {
        LOG_INFO(Loader, "Shader patch by source: {}", file);
    }
    return words;
}

// Looks at names only: true does not promise a usable patch, and the extension is ignored. A
// missing folder or a failed step ends the loop with false.
bool HasAnyShaderPatch(u64 hash, Shader::Stage stage) {
    const std::string prefix = ShaderName(stage, hash, std::nullopt);
    std::error_code ec;
    for (fs::directory_iterator it{PatchDir(), ec}, end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace Vulkan::ShaderFiles
