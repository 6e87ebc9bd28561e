/*
 * Reads a patch file entry by entry and writes each range into the loaded image. An entry is
 * checked in full against the segment and relocation tables before its bytes are copied; the
 * pointers it carries are then moved to the address where the image lies. Entries are applied in
 * file order, so a later one can overwrite an earlier one.
 */
#include "runner/patch_file.h"

#include <cstdlib>
#include <cstring>

#include "runner/file.h"

namespace {

constexpr uint64_t max_entry_length = 4096;

// The whole range must lie in one segment, whose size is rounded up to pages: with 4096-byte
// pages, 0x1234 bytes allow 0x2000. The first test keeps offset + length from wrapping.
bool inside_segment_pages(const boot_tables *t, uint64_t offset, uint64_t length) {
  if (offset > UINT64_MAX - length) return false;
  for (uint64_t i = 0; i < t->segment_count; ++i) {
    const boot_segment &s = t->segments[i];
    const uint64_t end = s.offset + ((s.size + page_size - 1) & ~(page_size - 1));
    if (s.offset <= offset && offset + length <= end) return true;
  }
  return false;
}

bool inside_segment(const boot_tables *t, uint64_t offset) {
  for (uint64_t i = 0; i < t->segment_count; ++i) {
    const boot_segment &s = t->segments[i];
    if (offset >= s.offset && offset - s.offset < s.size) return true;
  }
  return false;
}

// Image offsets of the base relocations inside one entry; grows as needed
// (slots are not checked against each other, so an entry may hold any number).
struct slot_list {
  uint64_t *offsets = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  void add(uint64_t offset) {
    if (count == capacity) {
      capacity = capacity == 0 ? 64 : capacity * 2;
      offsets = static_cast<uint64_t *>(realloc(offsets, capacity * sizeof(uint64_t)));
      if (offsets == nullptr) fail("allocation failed");
    }
    offsets[count++] = offset;
  }
};

}  // namespace

void apply_patch_file(const char *path, const boot_tables *t) {
  FILE *file = own_file_read(path);
  char signature[8];
  if (file == nullptr || fread(signature, 1, 8, file) != 8 || memcmp(signature, "KXPATCH2", 8) != 0)
    fail("invalid patch file");
  const uint64_t source_base = read64(file);
  const uint64_t entry_count = read64(file);
  const uint64_t base = reinterpret_cast<uint64_t>(image);
  uint8_t data[max_entry_length];
  slot_list slots;
  unsigned long writes = 0, bytes = 0, rebased = 0;

  for (uint64_t e = 0; e < entry_count; ++e) {
    const uint64_t offset = read64(file);
    const uint64_t length = read64(file);
    // The length is tested before fread because data holds only max_entry_length bytes.
    if (length == 0 || length > max_entry_length || !inside_segment_pages(t, offset, length) ||
        fread(data, 1, length, file) != length)
      fail("bad patch entry");

    slots.count = 0;
    for (uint64_t i = 0; i < t->relocation_count; ++i) {
      const boot_relocation &r = t->relocations[i];
      if (r.offset >= offset + length || r.offset + 8 <= offset) continue;
      // A patch may replace a whole 8-byte image pointer, but neither part of one nor a slot that
      // belongs to an import.
      if (r.kind != 0 || r.offset < offset || r.offset + 8 > offset + length)
        fail("patch overlaps a relocation");
      uint64_t pointer;
      memcpy(&pointer, data + (r.offset - offset), 8);
      if (pointer < source_base || !inside_segment(t, pointer - source_base))
        fail("patch writes a pointer outside the image");
      slots.add(r.offset);
    }

    memcpy(image + offset, data, length);
    for (size_t i = 0; i < slots.count; ++i) {
      uint64_t pointer;
      memcpy(&pointer, image + slots.offsets[i], 8);
      // With a source base of 0x1000 and the image at 0x9000, 0x1500 becomes 0x9500. Unsigned
      // wrapping makes a lower image address work too.
      pointer += base - source_base;
      memcpy(image + slots.offsets[i], &pointer, 8);
    }
    ++writes;
    bytes += length;
    rebased += slots.count;
  }
  if (fgetc(file) != EOF) fail("trailing data in patch file");
  fclose(file);
  free(slots.offsets);
  printf("Patches: %lu writes, %lu bytes applied, %lu pointers rebased\n", writes, bytes, rebased);
}
