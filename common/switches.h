// The one reader of environment switches. Each parse rule is written once
// here, on the text of a variable (null when the variable is unset); `Env`
// fetches the text. Switches are read once, at load or on first use, and
// keep their value for the life of the process.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace Common::Switch {

// The variable's text, or null when it is not set.
const char* Env(const char* name);

// On when the value begins with '1'.
bool Flag(const char* value);
// On only when the whole value is "1".
bool Exact(const char* value);
// On unless the value begins with '0'; unset is on.
bool OnUnlessZero(const char* value);
// On when the value begins with '1', 't' or 'y'; `unset` when not set.
bool YesFlag(const char* value, bool unset);
// True when the value begins with `c`.
bool BeginsWith(const char* value, char c);

// 1 or 2 when the value begins with that digit, else 0.
int Digit2(const char* value);
// 1 or 2 when the whole value is that single digit, else 0.
int Digit2Exact(const char* value);
// The first character's code minus '0' (no range check); unset 0.
int CharCode(const char* value);
// The first character as a digit when it lies in [low, high], else 0.
int DigitInRange(const char* value, int low, int high);
// The character '1' or '2' when the value begins with it, else '0'.
char Choice12(const char* value);

// A decimal integer from the start of the value (0 when it does not start
// with one); `unset` when not set. Values beyond int are clamped.
int Number(const char* value, int unset);
// An unsigned decimal, at most `max`; `unset` when not set.
u64 Unsigned(const char* value, u64 unset, u64 max = ~0ull);
// A base-10 integer that must be the whole value: `unset` when the
// variable is not set; 0 when no number begins the value (the plain
// conversion's reading); a number followed by other text, or one outside
// [low, high] (which also catches what does not fit), logs the warning
// "NAME=VALUE ignored (a whole number from LOW to HIGH); using UNSET" and
// gives `unset`.
s64 WholeNumber(const char* name, s64 unset, s64 low, s64 high);
// An unsigned number with automatic base (0x hexadecimal, leading 0 octal).
u64 UnsignedAuto(const char* value, u64 unset);
// A signed number with automatic base.
s64 SignedAuto(const char* value, s64 unset);
// An unsigned hexadecimal number (an "0x" prefix is allowed).
u64 Hex(const char* value, u64 unset);
// Hexadecimal numbers separated by commas, in order; at most `max_count`.
std::vector<u64> HexList(const char* value, std::size_t max_count = ~std::size_t{0});

// Spin rounds of ORVANE_SPINLOCK_PARK: unset, empty or beginning with '0'
// gives 0 (no parking); 0 and 1 give 512; at most 1,048,576.
u32 ParkSpins(const char* value);

} // namespace Common::Switch

// A port switch: `default_value` when unset, else on when the value begins
// with '1', 't' or 'y'.
bool ToviEnvFlag(const char* name, bool default_value);
