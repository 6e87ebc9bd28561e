/*
 * Lower-cases text byte by byte, splits it on a delimiter and views UTF-8 text as plain
 * characters.
 */
#include "common/string_util.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace Common {

std::string ToLower(std::string_view text) {
    std::string result{text};
    ToLowerInPlace(result);
    return result;
}

void ToLowerInPlace(std::string& text) {
    // tolower is undefined for negative values other than EOF, so each byte passes through
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
    std::istringstream stream{text};
    std::vector<std::string> pieces;
    std::string piece;
    while (std::getline(stream, piece, delimiter)) {
        pieces.push_back(piece);
    }
    return pieces;
}

std::string_view U8stringToString(std::u8string_view text) {
    // The view shares the caller's bytes and must not outlive them.
    return std::string_view{reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace Common
