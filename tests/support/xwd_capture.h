// A window captured by xwd (x11-apps) read back: the XWD header is
// big-endian, the pixels follow the colour map in the image's byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct Capture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB per pixel, rows from the top
};

// Reads a 32-bit-per-pixel capture; false for a file that is not one.
bool ReadXwd(const std::string& path, Capture& capture);

} // namespace testing_support
