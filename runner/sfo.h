// One key of a "param.sfo" file (PSF format).
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when the key was found: an integer entry (format 0x0404, 4 bytes or
// more) goes to *number when given; otherwise the text goes to buffer (cut
// to size - 1 bytes, NUL-terminated) when one of non-zero size is given.
// 0 when the file cannot be read, is not PSF, or lacks the key.
int sfo_value(const char *path, const char *key, char *buffer, size_t size, uint32_t *number);
