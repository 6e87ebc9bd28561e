/*
 * Loads a whole capture file into memory, decodes its header words, and turns each 32-bit pixel
 * into 0xRRGGBB by way of the header's colour masks.
 */
#include "support/xwd_capture.h"

#include <fstream>
#include <iterator>

namespace testing_support {

bool ReadXwd(const std::string& path, Capture& capture) {
    std::ifstream in{path, std::ios::binary};
    const std::string data{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    // A file that can't be opened reads as empty and ends here too. The 100 bytes hold 25 header
    // words, enough for word 19, the last one used.
    if (data.size() < 100) {
        return false;
    }
    const auto word = [&](size_t field) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + field * 4;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    };
    const uint32_t header_size = word(0), width = word(4), height = word(5);
    const uint32_t byte_order = word(7), bits_per_pixel = word(11), bytes_per_line = word(12);
    const uint32_t red_mask = word(14), green_mask = word(15), blue_mask = word(16);
    const uint32_t ncolors = word(19);
    // Pixels start after the header and 12 bytes per colour map entry; size_t keeps these sums
    // from wrapping at 32 bits.
    const size_t pixels = size_t{header_size} + size_t{ncolors} * 12;
    if (bits_per_pixel != 32 || data.size() < pixels + size_t{bytes_per_line} * height) {
        return false;
    }
    // The zero test is needed because __builtin_ctz(0) is undefined. Mask 0xff00 takes 0x34 out of
    // 0x123456.
    const auto channel = [](uint32_t value, uint32_t mask) {
        return mask == 0 ? 0u : (value & mask) >> __builtin_ctz(mask);
    };
    // The caller's capture stays untouched until both checks have passed.
    capture.width = width;
    capture.height = height;
    capture.rgb.resize(size_t{width} * height);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + pixels +
                            size_t{y} * bytes_per_line + size_t{x} * 4;
            const uint32_t v = byte_order == 0 ? uint32_t{p[0]} | uint32_t{p[1]} << 8 |
                                                     uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
                                               : uint32_t{p[3]} | uint32_t{p[2]} << 8 |
                                                     uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
            capture.rgb[size_t{y} * width + x] =
                channel(v, red_mask) << 16 | channel(v, green_mask) << 8 | channel(v, blue_mask);
        }
    }
    return true;
}

} // namespace testing_support
