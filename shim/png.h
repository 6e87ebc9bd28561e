// ToviPng: the pictures of the menu's choice list. PNG files are decoded
// with FFmpeg's PNG decoder into RGBA bytes (swscale converts every pixel
// format the decoder gives); stb_image_write encodes RGBA pixels back into a
// PNG file in memory.
#pragma once

#include <cstddef>
#include <vector>

#include "common/types.h"

namespace ToviPng {

// Encoded input of 1 byte to 64 MiB, pictures of 1 to 4096 pixels a side.
inline constexpr size_t MaxEncodedBytes = 64ull << 20;
inline constexpr int MaxSide = 4096;

// A decoded picture: width x height RGBA pixels, rows top to bottom with no
// padding. Empty (0 x 0, no bytes) when nothing was decoded.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<u8> rgba;

    bool Empty() const {
        return rgba.empty();
    }
    void Clear() {
        width = 0;
        height = 0;
        std::vector<u8>().swap(rgba);
    }
};

// Decodes one PNG file held in memory; on failure the image stays empty.
bool DecodeRgba(const void* data, size_t size, Image& image);
// Reads and decodes a file; false for a null path or a file that cannot be
// read or decoded.
bool LoadRgba(const char* path, Image& image);
// A PNG file of the pixels (4 bytes each, rows packed), or nothing for a null
// pointer, a size that is not positive or an encoder failure.
std::vector<u8> EncodeRgba(const void* rgba, int width, int height);

} // namespace ToviPng
