/*
 * Reads a text manifest of pictures and finds, for a guest texture, the pictures to paste over it.
 * LoadManifest turns each line it accepts into decoded pixels grouped by texture; a refused line
 * is logged and the remaining lines still load. FindIn hashes a texture's guest bytes and looks
 * for an entry with that hash and size. Enabled and Find share one manifest per process, loaded on
 * first need and constant afterwards, so the pointers Find returns stay valid.
 */
#include "video_core/texture_cache/tex_replace.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

#include <stb_image.h>

#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/texture_cache/guest_bytes.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore::TexReplace {

namespace {

// The whole word must be decimal digits: "12px" stops before the end and is refused, 4294967296 is
// out of range, and an empty word is an error.
bool ParseU32(const std::string& word, u32& value) {
    const char* end = word.data() + word.size();
    const auto [at, error] = std::from_chars(word.data(), end, value, 10);
    return error == std::errc{} && at == end;
}

// from_chars takes no "0x" in base 16, so the prefix is cut first. A bare "0x" is too short to be
// cut and fails at the x; more than 64 bits of digits is out of range.
bool ParseKey(std::string word, u64& value) {
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        word = word.substr(2);
    }
    const char* end = word.data() + word.size();
    const auto [at, error] = std::from_chars(word.data(), end, value, 16);
    return !word.empty() && error == std::errc{} && at == end;
}

// The picture's path when `name` names a file inside `folder`.
bool InsideFolder(const std::filesystem::path& folder, const std::string& name,
                  std::filesystem::path& path) {
    const std::filesystem::path relative{name};
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) {
        return false;
    }
    // Any ".." part is refused, even one that would stay inside, such as "a/../b.png".
    for (const auto& part : relative) {
        if (part == "..") {
            return false;
        }
    }
    std::error_code error;
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, error);
    if (error) {
        return false;
    }
    path = std::filesystem::weakly_canonical(base / relative, error);
    if (error) {
        return false;
    }
    // Symbolic links may still lead out of the folder.
    const auto [base_end, path_at] =
        std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    // The comparison goes by path components, not characters, so a sibling folder "rep2" does not
    // pass for "rep". All of the base must match and something must follow it, which refuses "."
    // (the folder itself).
    return base_end == base.end() && path_at != path.end();
}

} // namespace

Manifest LoadManifest(const std::filesystem::path& folder) {
    Manifest manifest;
    const std::filesystem::path manifest_path = folder / "replacements.txt";
    std::FILE* file = Common::FS::OpenStreamForReading(manifest_path);
    if (file == nullptr) {
        LOG_WARNING(Render_Vulkan, "TexReplace: no manifest at {} - nothing replaced",
                    manifest_path.string());
        return manifest;
    }
    // One byte more than the limit is asked for, so a file that is too large shows itself by
    // filling the extra byte, without its size being queried.
    std::string text(kMaxManifestBytes + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    if (text.size() > kMaxManifestBytes) {
        LOG_WARNING(Render_Vulkan,
                    "TexReplace: manifest {} is larger than {} bytes - nothing "
                    "replaced",
                    manifest_path.string(), kMaxManifestBytes);
        return manifest;
    }
    std::istringstream lines{text};
    std::string line;
    for (u64 number = 1; std::getline(lines, line); ++number) {
        // Everything from the first '#' on is a comment, so a picture name cannot contain that
        // character. A line left without words is skipped silently.
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words{line};
        std::string key_word;
        if (!(words >> key_word)) {
            continue;
        }
        std::string fields[5];
        std::string extra;
        u64 key = 0;
        u32 tex_width = 0, tex_height = 0, x = 0, y = 0;
        // The order is key, texture width, texture height, x, y and picture name. Words end at
        // whitespace, so a name cannot hold a space.
        const bool understood =
            (words >> fields[0] >> fields[1] >> fields[2] >> fields[3] >> fields[4]) &&
            ParseKey(key_word, key) && ParseU32(fields[0], tex_width) &&
            ParseU32(fields[1], tex_height) && ParseU32(fields[2], x) && ParseU32(fields[3], y);
        if (!understood) {
            LOG_WARNING(Render_Vulkan, "TexReplace: line {} not understood", number);
            continue;
        }
        const std::string& name = fields[4];
        // Any other sixth word is ignored and the picture is flipped as usual.
        const bool noflip = (words >> extra) && extra == "noflip";
        if (tex_width > kMaxSide || tex_height > kMaxSide) {
            LOG_WARNING(Render_Vulkan, "TexReplace: line {}: a {}x{} texture is larger than {}x{}",
                        number, tex_width, tex_height, kMaxSide, kMaxSide);
            continue;
        }
        std::filesystem::path picture_path;
        if (!InsideFolder(folder, name, picture_path)) {
            LOG_WARNING(Render_Vulkan, "TexReplace: line {}: {} lies outside {}", number, name,
                        folder.string());
            continue;
        }
        FILE* picture_file = Common::FS::OpenStreamForReading(picture_path);
        int width = 0, height = 0, channels = 0;
        // stbi_info_from_file reads just the header and puts the file position back, so the decode
        // below starts from the same place. Each refusal from here on has to close the file
        // itself.
        if (picture_file == nullptr ||
            !stbi_info_from_file(picture_file, &width, &height, &channels)) {
            if (picture_file != nullptr) {
                std::fclose(picture_file);
            }
            LOG_WARNING(Render_Vulkan, "TexReplace: line {}: cannot read {} as PNG", number, name);
            continue;
        }
        // The size is checked before anything is decoded.
        if (width <= 0 || height <= 0 || u64{tex_width} < u64(width) + x ||
            u64{tex_height} < u64(height) + y) {
            std::fclose(picture_file);
            LOG_WARNING(Render_Vulkan,
                        "TexReplace: line {}: {} is {}x{} at {},{} - outside the "
                        "{}x{} texture",
                        number, name, width, height, x, y, tex_width, tex_height);
            continue;
        }
        // The final 4 asks for four channels whatever the file holds, which is what the row size
        // of width * 4 below relies on.
        stbi_uc* decoded = stbi_load_from_file(picture_file, &width, &height, &channels, 4);
        std::fclose(picture_file);
        if (decoded == nullptr) {
            LOG_WARNING(Render_Vulkan, "TexReplace: line {}: cannot read {} as PNG", number, name);
            continue;
        }
        Picture picture;
        picture.width = static_cast<u32>(width);
        picture.height = static_cast<u32>(height);
        picture.x = x;
        // Without "noflip" the manifest's y counts from the bottom edge: a picture 64 high at y 0
        // in a texture 256 high lands at row 192. The bounds check above keeps the subtraction
        // from wrapping.
        picture.y = noflip ? y : tex_height - picture.height - y;
        const u64 row = u64{picture.width} * 4;
        picture.pixels.resize(row * picture.height);
        for (u32 r = 0; r < picture.height; ++r) {
            // Rows are reversed along with the position: of 64 rows, target row 0 takes decoded
            // row 63.
            const u32 from = noflip ? r : picture.height - 1 - r;
            std::copy_n(decoded + from * row, row, picture.pixels.data() + r * row);
        }
        stbi_image_free(decoded);
        // Lines with the same key and size add to one entry, their pictures in manifest order. The
        // same key with another size makes a separate entry.
        auto entry =
            std::find_if(manifest.textures.begin(), manifest.textures.end(), [&](const Texture& t) {
                return t.key == key && t.width == tex_width && t.height == tex_height;
            });
        if (entry == manifest.textures.end()) {
            manifest.textures.push_back(Texture{key, tex_width, tex_height, {}});
            entry = manifest.textures.end() - 1;
        }
        entry->pictures.push_back(std::move(picture));
        ++manifest.pictures;
    }
    LOG_INFO(Render_Vulkan, "TexReplace: {} pictures for {} textures from {}", manifest.pictures,
             manifest.textures.size(), manifest_path.string());
    return manifest;
}

// Accepts single-sampled 2D images with one level, one layer and 32 bits per pixel, not block
// compressed. The pictures hold four bytes per pixel, so other layouts could not take them
// directly.
const Texture* FindIn(const Manifest& manifest, const ImageInfo& info) {
    if (info.num_samples != 1 || info.levels != 1 || info.layers != 1 ||
        info.type != AmdGpu::ImageType::Color2D || info.num_bits != 32 ||
        info.props.is_block_compressed) {
        return nullptr;
    }
    // Comparing sizes first spares textures that no entry could match the cost of hashing all
    // their guest bytes.
    const bool sized =
        std::any_of(manifest.textures.begin(), manifest.textures.end(), [&](const Texture& t) {
            return t.width == info.width && t.height == info.height;
        });
    if (!sized || info.guest_address == 0 || info.guest_size == 0) {
        return nullptr;
    }
    const u64 key = HashGuestBytes(info.guest_address, info.guest_size);
    const Texture* found = nullptr;
    for (const Texture& texture : manifest.textures) {
        if (texture.key == key && texture.width == info.width && texture.height == info.height) {
            found = &texture;
        }
    }
    // The first 32 hashed lookups are logged with their key, matched or not, so that a key can be
    // copied from the log into the manifest.
    static std::atomic<u32> logged{0};
    if (logged.fetch_add(1, std::memory_order_relaxed) < 32) {
        const std::string outcome = found != nullptr
                                        ? fmt::format("{} pictures applied", found->pictures.size())
                                        : std::string{"no match"};
        LOG_INFO(Render_Vulkan,
                 "TexReplace: {}x{} texture at {:#x} ({} bytes, vk format {}) key "
                 "{:016x}: {}",
                 info.width, info.height, info.guest_address, info.guest_size,
                 static_cast<u32>(info.pixel_format), key, outcome);
    }
    return found;
}

namespace {

const Manifest& ProcessManifest() {
    // A function-local static is initialised once, even when several threads arrive together.
    // Changes to the folder after that have no effect until the process restarts.
    static const Manifest manifest = [] {
        const char* dir = Common::Switch::Env("ORVANE_TEX_REPLACE_DIR");
        return LoadManifest(dir != nullptr && *dir != '\0' ? std::filesystem::path{dir}
                                                           : std::filesystem::path{"tex_replace"});
    }();
    return manifest;
}

} // namespace

bool Enabled() {
    // With the switch off, the && below stops before ProcessManifest, so no manifest is opened or
    // decoded.
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_TEX_REPLACE"));
    return on && !ProcessManifest().textures.empty();
}

// Does not look at the switch itself: a call made without asking Enabled first still loads the
// manifest.
const Texture* Find(const ImageInfo& info) {
    return FindIn(ProcessManifest(), info);
}

} // namespace VideoCore::TexReplace
