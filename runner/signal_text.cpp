/*
 * Builds text in the object's fixed buffer and sends it out with write(2), using neither stdio nor
 * the heap. The appending methods share length as the fill position and return the object, so
 * calls can be chained; the buffer carries no NUL, and write_to goes by length alone. The number
 * parser is separate and keeps no state.
 */
#include "runner/signal_text.h"

#include <unistd.h>

#include <cerrno>

signal_text &signal_text::text(const char *s) {
  if (s == nullptr) s = "(null)";
  while (*s != '\0' && length < sizeof buffer) buffer[length++] = *s++;
  return *this;
}

signal_text &signal_text::unsigned_decimal(uint64_t value) {
  // The largest 64-bit value has 20 decimal digits. They come out lowest first (42 gives '2', '4')
  // and are appended in reverse; do-while makes 0 print one digit.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && length < sizeof buffer) buffer[length++] = digits[--n];
  return *this;
}

signal_text &signal_text::decimal(int64_t value) {
  if (value < 0) {
    text("-");
    // Negating as unsigned also handles the smallest int64_t, whose magnitude does not fit in
    // int64_t.
    return unsigned_decimal(0 - static_cast<uint64_t>(value));
  }
  return unsigned_decimal(static_cast<uint64_t>(value));
}

signal_text &signal_text::hex(uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n > 0 && length < sizeof buffer) buffer[length++] = digits[--n];
  return *this;
}

signal_text &signal_text::hex16(uint64_t value) {
  for (int shift = 60; shift >= 0 && length < sizeof buffer; shift -= 4)
    buffer[length++] = "0123456789abcdef"[(value >> shift) & 15];
  return *this;
}

signal_text &signal_text::pointer(uint64_t value) {
  if (value == 0) return text("(nil)");
  return text("0x").hex(value);
}

void signal_text::write_to(int fd) {
  // The interrupted code may be about to read errno, so write's changes to it are undone at the
  // end.
  const int saved_errno = errno;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero return ends the loop instead of spinning; the unsent text is dropped
    // below.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  length = 0;
  errno = saved_errno;
}

const char *signal_parse_number(const char *s, uint64_t *out) {
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    // The leading 0 is not skipped, so a lone "0" still counts as a digit. "017" gives 15.
    base = 8;
  }
  uint64_t value = 0;
  const char *start = s;
  for (;; ++s) {
    unsigned digit;
    if (*s >= '0' && *s <= '9')
      digit = static_cast<unsigned>(*s - '0');
    else if (*s >= 'a' && *s <= 'f')
      digit = static_cast<unsigned>(*s - 'a' + 10);
    else if (*s >= 'A' && *s <= 'F')
      digit = static_cast<unsigned>(*s - 'A' + 10);
    else
      break;
    // A digit outside the base ends the number like any other character: "12a" gives 12 and
    // returns a pointer to the 'a'.
    if (digit >= base) break;
    value = value * base + digit;
  }
  if (s == start) return nullptr;
  *out = value;
  return s;
}
