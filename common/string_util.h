// Small string helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Common {

// Byte-wise lower-casing in the default locale.
std::string ToLower(std::string_view text);
void ToLowerInPlace(std::string& text);

// Every piece between delimiters, empty ones included; a trailing delimiter
// adds no empty piece, and an empty text gives no pieces.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

// The same bytes seen as plain characters.
std::string_view U8stringToString(std::u8string_view text);

} // namespace Common
