/*
 * Turns the text of environment variables into flags, digits, numbers and lists. The parsers take
 * text that may be null and answer null with a fixed result or the caller's `unset` value;
 * WholeNumber takes the name instead, because its warning prints it. Several rules look only at
 * the first character, so "10" passes Flag but not Exact.
 */
#include "common/switches.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/logging/log.h"

namespace Common::Switch {

const char* Env(const char* name) {
    return std::getenv(name);
}

bool BeginsWith(const char* value, char c) {
    return value != nullptr && value[0] == c;
}

bool Flag(const char* value) {
    return BeginsWith(value, '1');
}

bool Exact(const char* value) {
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool OnUnlessZero(const char* value) {
    return !BeginsWith(value, '0');
}

bool YesFlag(const char* value, bool unset) {
    if (value == nullptr) {
        return unset;
    }
    // An empty value is off here even when `unset` is true, since only null selects the default.
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

int Digit2(const char* value) {
    return DigitInRange(value, 1, 2);
}

int Digit2Exact(const char* value) {
    if (value == nullptr || value[0] == '\0' || value[1] != '\0') {
        return 0;
    }
    return Digit2(value);
}

int CharCode(const char* value) {
    // No character is refused: 'A' gives 65 - 48 = 17, and an empty value gives -48.
    return value == nullptr ? 0 : static_cast<unsigned char>(value[0]) - '0';
}

int DigitInRange(const char* value, int low, int high) {
    if (value == nullptr) {
        return 0;
    }
    const int digit = value[0] - '0';
    return digit >= low && digit <= high ? digit : 0;
}

char Choice12(const char* value) {
    if (BeginsWith(value, '1') || BeginsWith(value, '2')) {
        return value[0];
    }
    return '0';
}

int Number(const char* value, int unset) {
    if (value == nullptr) {
        return unset;
    }
    const long long number = std::strtoll(value, nullptr, 10);
    // The clamp comes before the narrowing cast, so 3000000000 becomes INT_MAX and does not wrap.
    return static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
}

u64 Unsigned(const char* value, u64 unset, u64 max) {
    if (value == nullptr) {
        return unset;
    }
    return std::min<u64>(std::strtoull(value, nullptr, 10), max);
}

s64 WholeNumber(const char* name, s64 unset, s64 low, s64 high) {
    const char* const value = Env(name);
    if (value == nullptr) {
        return unset;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would otherwise reject
    // a good value.
    errno = 0;
    const long long number = std::strtoll(value, &end, 10);
    // This 0 skips the range test, so it may lie outside [low, high].
    if (end == value) {
        return 0;
    }
    if (*end != '\0' || errno == ERANGE || number < low || number > high) {
        LOG_WARNING(Common, "{}={} ignored (a whole number from {} to {}); using {}", name, value,
                    low, high, unset);
        return unset;
    }
    return number;
}

u64 UnsignedAuto(const char* value, u64 unset) {
    return value == nullptr ? unset : std::strtoull(value, nullptr, 0);
}

s64 SignedAuto(const char* value, s64 unset) {
    return value == nullptr ? unset : std::strtoll(value, nullptr, 0);
}

u64 Hex(const char* value, u64 unset) {
    return value == nullptr ? unset : std::strtoull(value, nullptr, 16);
}

std::vector<u64> HexList(const char* value, std::size_t max_count) {
    std::vector<u64> numbers;
    if (value == nullptr) {
        return numbers;
    }
    const char* cursor = value;
    while (*cursor != '\0' && numbers.size() < max_count) {
        char* end = nullptr;
        const u64 number = std::strtoull(cursor, &end, 16);
        if (end == cursor) {
            break;
        }
        numbers.push_back(number);
        // Anything but a comma ends the list after the number before it is kept: "1f,2g,3" gives
        // 0x1f and 0x2.
        if (*end != ',') {
            break;
        }
        cursor = end + 1;
    }
    return numbers;
}

u32 ParkSpins(const char* value) {
    if (value == nullptr || value[0] == '\0' || value[0] == '0') {
        return 0;
    }
    constexpr u64 kDefaultSpins = 512;
    constexpr u64 kMaxSpins = 1'048'576;
    const u64 spins = std::strtoull(value, nullptr, 10);
    // Text without a number converts to 0, so "yes" turns parking on with 512 rounds, as "1" does.
    if (spins <= 1) {
        return kDefaultSpins;
    }
    // The cap keeps the result within s32, where the lock reads a negative setting as not yet
    // loaded.
    return static_cast<u32>(std::min(spins, kMaxSpins));
}

} // namespace Common::Switch

bool ToviEnvFlag(const char* name, bool default_value) {
    return Common::Switch::YesFlag(Common::Switch::Env(name), default_value);
}
