/*
 * Looks up one key in a PSF file by reading at most 64 KiB into memory, walking the index entries
 * after the 20-byte header, and copying out the matching value. Offsets and lengths come from the
 * file, so each is checked against the bytes actually read before use.
 */
#include "runner/sfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/file.h"

namespace {

constexpr size_t max_sfo_bytes = 65536;

// The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24 would
// overflow int.
uint32_t sfo_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t sfo_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

int sfo_value(const char *path, const char *key, char *buffer, size_t size, uint32_t *number) {
  FILE *file = own_file_read(path);
  if (file == nullptr) return 0;
  uint8_t *bytes = static_cast<uint8_t *>(malloc(max_sfo_bytes));
  if (bytes == nullptr) {
    fclose(file);
    return 0;
  }
  const size_t n = fread(bytes, 1, max_sfo_bytes, file);
  fclose(file);
  int found = 0;
  if (n >= 20 && memcmp(bytes, "\0PSF", 4) == 0) {
    // Held in 64 bits so that adding two 32-bit file offsets cannot wrap past the bounds checks
    // below.
    const uint64_t key_table = sfo_le32(bytes + 8);
    const uint64_t data_table = sfo_le32(bytes + 12);
    const uint64_t count = sfo_le32(bytes + 16);
    for (uint64_t i = 0; count != 0 && n >= 36 && i < count; ++i) {
      const size_t at = 20 + 16 * i;
      if (at + 16 > n) break;
      const uint64_t key_start = key_table + sfo_le16(bytes + at);
      const uint16_t format = sfo_le16(bytes + at + 2);
      const uint64_t length = sfo_le32(bytes + at + 4);
      const uint64_t data = data_table + sfo_le32(bytes + at + 12);
      if (key_start >= n) continue;
      const uint8_t *key_end =
          static_cast<const uint8_t *>(memchr(bytes + key_start, 0, n - key_start));
      // The order matters: data <= n must hold before n - data is formed, or the subtraction would
      // wrap. The terminator found by memchr keeps strcmp inside the buffer.
      if (key_end == nullptr || data > n || length > n - data) continue;
      if (strcmp(reinterpret_cast<const char *>(bytes + key_start), key) != 0) continue;
      if (format == 0x0404 && length >= 4 && number != nullptr) {
        *number = sfo_le32(bytes + data);
      } else if (buffer != nullptr && size != 0) {
        // With size 8 and length 12, 7 bytes are copied and the NUL lands in buffer[7].
        const size_t copy = length < size - 1 ? length : size - 1;
        memcpy(buffer, bytes + data, copy);
        buffer[copy] = '\0';
      }
      found = 1;
      break;
    }
  }
  free(bytes);
  return found;
}
