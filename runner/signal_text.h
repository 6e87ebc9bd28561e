// Text built without formatting functions or allocation, for output from
// signal handlers: a fixed buffer filled piece by piece and written with one
// write(2). Pieces that do not fit are cut.
#pragma once

#include <cstddef>
#include <cstdint>

struct signal_text {
  char buffer[1024];
  size_t length = 0;

  signal_text &text(const char *s);               // "%s" (null prints "(null)")
  signal_text &decimal(int64_t value);            // "%d"
  signal_text &unsigned_decimal(uint64_t value);  // "%llu"
  signal_text &hex(uint64_t value);               // "%lx", no prefix
  signal_text &hex16(uint64_t value);             // 16 digits, zero-padded
  signal_text &pointer(uint64_t value);           // "%p": "0x..." or "(nil)"
  // Writes the text to the descriptor (retrying short writes) and empties it.
  void write_to(int fd);
};

// Parses one number of a list: decimal, hexadecimal with "0x" or octal with a
// leading 0, as strtoull with base 0 does. Returns the character after it, or
// null when no number starts at `s`.
const char *signal_parse_number(const char *s, uint64_t *out);
