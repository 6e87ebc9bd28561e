// Texture replacement: pictures from files pasted over parts of guest
// textures when they are uploaded. A manifest, "replacements.txt" in the
// replacement folder, names each texture by the XXH3-64 hash of its guest
// bytes and its size, and the pictures to paste with their places. The
// manifest and the pictures are outside input: lines are parsed within
// bounds, picture files must lie inside the folder, and a picture's size is
// checked before it is decoded.
#pragma once

#include <filesystem>
#include <vector>

#include "common/types.h"

namespace VideoCore {

struct ImageInfo;

namespace TexReplace {

struct Picture {
    u32 x = 0;
    u32 y = 0;
    u32 width = 0;
    u32 height = 0;
    // width x height RGBA8 pixels, rows in the order they are pasted.
    std::vector<u8> pixels;
};

struct Texture {
    u64 key = 0;
    u32 width = 0;
    u32 height = 0;
    std::vector<Picture> pictures;
};

struct Manifest {
    std::vector<Texture> textures;
    u64 pictures = 0;
};

// The largest texture side a manifest line may name.
inline constexpr u32 kMaxSide = 16384;
// The largest manifest read.
inline constexpr u64 kMaxManifestBytes = u64{1} << 20;

// Reads "replacements.txt" of `folder`; every refused line is logged and
// skipped.
Manifest LoadManifest(const std::filesystem::path& folder);

// The entry of `manifest` for the texture `info` describes, by the hash of
// its guest bytes; null when none or when the texture cannot have one.
const Texture* FindIn(const Manifest& manifest, const ImageInfo& info);

// ORVANE_TEX_REPLACE is on and the manifest (loaded once, from
// ORVANE_TEX_REPLACE_DIR or "tex_replace") has an entry.
bool Enabled();
// FindIn on the process's manifest.
const Texture* Find(const ImageInfo& info);

} // namespace TexReplace
} // namespace VideoCore
