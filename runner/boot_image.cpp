/*
 * Reads a boot file into tables and then into image memory, and ends the boot at the first value
 * out of bounds. The file is one forward stream without seeking, so the read order is the format:
 * boot_read_tables must consume its part before boot_read_image takes the rest. Counts are limited
 * before anything is allocated from them, and offsets are checked against the image or its
 * segments. The loading steps that follow can therefore use the tables without repeating these
 * checks.
 */
#include "runner/boot_image.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runner/lifecycle.h"

namespace {

// 512 MiB.
constexpr uint64_t max_image_size = 0x20000000;
constexpr uint64_t max_segments = 64;
constexpr uint64_t max_relocations = 1000000;
constexpr uint64_t max_imports = 100000;
constexpr uint64_t max_tls_size = 0x100000;

void *checked_calloc(uint64_t count, size_t size) {
  // An empty table still gets one element, so null can only mean failure. The zero fill matters
  // too: a binding kind of 0 means "not bound".
  void *p = calloc(count != 0 ? count : 1, size);
  if (p == nullptr) fail("allocation failed");
  return p;
}

void read_module(FILE *file, boot_module *m, bool with_id) {
  m->start = read64(file);
  m->size = read64(file);
  m->init = read64(file);
  m->tls_offset = read64(file);
  m->tls_memory_size = read64(file);
  m->tls_file_size = read64(file);
  // Versions 3 and 4 store no id for their single module, which gets 2; version 5 stores one per
  // module.
  m->tls_module_id = with_id ? read64(file) : 2;
}

void check_module(const boot_tables *t, const boot_module *m) {
  const uint64_t size = t->image_size;
  // Sizes are compared with the room left, not by adding, so huge values cannot wrap round. In an
  // image of 0x10000 bytes, a module at 0xf000 with size 0x2000 fails because only 0x1000 remain.
  bool ok = m->start < size && m->size != 0 && m->size <= size - m->start && m->init >= m->start &&
            m->init < m->start + m->size;
  if (ok && m->tls_module_id != 0) {
    ok = m->tls_offset < size;
    if (ok) {
      const uint64_t room = size - m->tls_offset;
      // The thread-local block may fill the rest of the image but not exceed 1 MiB. Id 0 skips
      // these checks, 1 is refused and 7 is the highest.
      ok = m->tls_memory_size <= (room < max_tls_size ? room : max_tls_size) &&
           m->tls_memory_size >= m->tls_file_size && m->tls_module_id != 1 && m->tls_module_id <= 7;
    }
  }
  if (!ok) fail("invalid linked module metadata");
}

void read_main_tls(FILE *file, boot_tables *t) {
  t->tls_offset = read64(file);
  t->tls_file_size = read64(file);
  t->tls_memory_size = read64(file);
  t->tls_alignment = read64(file);
  const uint64_t a = t->tls_alignment;
  if (t->tls_memory_size < t->tls_file_size || t->tls_memory_size > max_tls_size ||
      t->tls_offset > t->image_size || t->tls_file_size > t->image_size - t->tls_offset ||
      (a & (a - 1)) != 0 || a > 4096)
    fail("invalid eboot TLS metadata");
}

void read_binding_count(FILE *file, boot_tables *t) {
  t->binding_count = read64(file);
  if (t->binding_count > t->import_count) fail("invalid binding count");
}

// Ties imports to offsets inside the linked modules, so the modules must be read first. A kind
// already set means the import was bound before, and a duplicate ends the boot.
void read_bindings(FILE *file, boot_tables *t) {
  for (uint64_t i = 0; i < t->binding_count; ++i) {
    const uint64_t index = read64(file);
    const uint64_t offset = read64(file);
    const uint64_t kind = read64(file);
    bool inside = false;
    for (uint64_t m = 0; m < t->module_count; ++m) {
      const boot_module &mod = t->modules[m];
      if (offset >= mod.start && offset - mod.start < mod.size) inside = true;
    }
    if (!inside || index >= t->import_count || (kind != 1 && kind != 2) ||
        t->binding_kind[index] != 0)
      fail("invalid native binding");
    t->binding_offset[index] = offset;
    t->binding_kind[index] = kind;
  }
}

bool relocation_valid(const boot_tables *t, const boot_relocation &r) {
  // The 8 bytes at the target must lie in a segment, so the segment table has to be complete by
  // now. Kinds 1 and 2 use value as an import index, and kind 2 also allows an addend smaller than
  // a page.
  if (!mapped(t->segments, t->segment_count, r.offset, 8)) return false;
  switch (r.kind) {
    case 0:
      return r.addend == 0;
    case 1:
      return r.value < t->import_count && r.addend == 0;
    case 2:
      return r.value < t->import_count && r.addend < page_size;
    default:
      return false;
  }
}

// Checks against the segments that need the relocation table read first.
void check_placement(const boot_tables *t) {
  // Versions 1 and 2 carry no modules, and so no bindings or procparam to check.
  if (t->module_count == 0) return;
  for (uint64_t m = 0; m < t->module_count; ++m) {
    const boot_module &mod = t->modules[m];
    if (!mapped(t->segments, t->segment_count, mod.init, 1) ||
        (mod.tls_module_id != 0 &&
         !mapped(t->segments, t->segment_count, mod.tls_offset, mod.tls_memory_size)))
      fail("unmapped module metadata");
  }
  if (!mapped(t->segments, t->segment_count, t->procparam, 64)) fail("unmapped procparam");
  for (uint64_t i = 0; i < t->import_count; ++i) {
    if (t->binding_kind[i] == 0) continue;
    if (!mapped(t->segments, t->segment_count, t->binding_offset[i], 1))
      fail("unmapped native export");
    // Kind 1 is called as a function and must lie in an executable segment; for kind 2 being
    // mapped is enough.
    if (t->binding_kind[i] == 1 && !boot_executable_at(t, t->binding_offset[i]))
      fail("native function is not executable");
  }
}

}  // namespace

uint64_t read64(FILE *file) {
  uint8_t bytes[8];
  if (fread(bytes, 1, 8, file) != 8) fail("truncated boot file");
  uint64_t v = 0;
  // The file is little-endian, so the last byte goes in first: 34 12 followed by six zeros reads
  // as 0x1234.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

void boot_read_tables(FILE *file, int strict_imports, boot_tables *t) {
  memset(t, 0, sizeof *t);
  char signature[8];
  if (fread(signature, 1, 8, file) != 8 || memcmp(signature, "KXPROBE", 7) != 0 ||
      signature[7] < '1' || signature[7] > '5')
    fail("bad boot file signature");
  t->version = signature[7] - '0';

  t->image_size = read64(file);
  t->entry = read64(file);
  t->segment_count = read64(file);
  t->relocation_count = read64(file);
  t->import_count = read64(file);
  // Version 1 has no such field, and the memset above leaves it 0.
  if (t->version >= 2) {
    t->capabilities = read64(file);
    if (t->capabilities > 1) fail("unknown runtime capabilities");
  }
  runtime_start(strict_imports ? 0 : t->capabilities);

  if (t->image_size == 0 || t->image_size > max_image_size || t->segment_count == 0 ||
      t->segment_count > max_segments || t->entry >= t->image_size ||
      t->relocation_count > max_relocations || t->import_count > max_imports)
    fail("boot file limits exceeded");

  t->segments = static_cast<boot_segment *>(checked_calloc(t->segment_count, sizeof(boot_segment)));
  t->relocations =
      static_cast<boot_relocation *>(checked_calloc(t->relocation_count, sizeof(boot_relocation)));
  t->names = static_cast<char *>(checked_calloc(t->import_count, IMPORT_NAME_SIZE));
  t->binding_offset = static_cast<uint64_t *>(checked_calloc(t->import_count, sizeof(uint64_t)));
  t->binding_kind = static_cast<uint64_t *>(checked_calloc(t->import_count, sizeof(uint64_t)));

  // The versions order these parts differently. Version 3 has one module, the binding count and
  // procparam, and version 4 adds the main thread-local data after them. Version 5 puts procparam
  // and that data first, then a counted list of modules, then the binding count.
  if (t->version == 3 || t->version == 4) {
    read_module(file, &t->modules[0], false);
    t->module_count = 1;
    check_module(t, &t->modules[0]);
    read_binding_count(file, t);
    t->procparam = read64(file);
    if (t->version == 4) read_main_tls(file, t);
  } else if (t->version == 5) {
    t->procparam = read64(file);
    read_main_tls(file, t);
    t->module_count = read64(file);
    if (t->module_count == 0 || t->module_count > LOADER_MAX_MODULES) fail("invalid module count");
    for (uint64_t m = 0; m < t->module_count; ++m) {
      read_module(file, &t->modules[m], true);
      check_module(t, &t->modules[m]);
    }
    read_binding_count(file, t);
  }
  if (t->version >= 3) read_bindings(file, t);

  for (uint64_t i = 0; i < t->segment_count; ++i) {
    boot_segment &s = t->segments[i];
    s.offset = read64(file);
    s.size = read64(file);
    s.flags = read64(file);
    // Offsets must be page-aligned because protections are applied by whole pages. A segment of
    // size 0 may sit exactly at the end of the image.
    if (s.offset > t->image_size || s.size > t->image_size - s.offset ||
        s.offset % page_size != 0 || s.flags > 7)
      fail("bad segment");
  }

  if (fread(t->names, IMPORT_NAME_SIZE, t->import_count, file) != t->import_count)
    fail("truncated import names");
  for (uint64_t i = 0; i < t->import_count; ++i) {
    // Each name fills a fixed-width record and needs a zero byte inside it, so that reading it as
    // a C string cannot run into the next one.
    if (memchr(t->names + i * IMPORT_NAME_SIZE, 0, IMPORT_NAME_SIZE) == nullptr)
      fail("unterminated import name");
  }

  for (uint64_t i = 0; i < t->relocation_count; ++i) {
    boot_relocation &r = t->relocations[i];
    r.offset = read64(file);
    r.kind = read64(file);
    r.value = read64(file);
    r.addend = read64(file);
    if (!relocation_valid(t, r)) fail("bad relocation");
  }

  check_placement(t);
}

void boot_read_image(FILE *file, const boot_tables *t, uint8_t *destination) {
  // The image must be the last thing in the file: both a short read and a single byte left over
  // are errors. The destination needs room for image_size bytes.
  if (fread(destination, 1, t->image_size, file) != t->image_size || fgetc(file) != EOF)
    fail("incorrect memory image size");
}

bool boot_executable_at(const boot_tables *t, uint64_t offset) {
  for (uint64_t i = 0; i < t->segment_count; ++i) {
    const boot_segment &s = t->segments[i];
    // The subtraction is only reached once offset is at least s.offset, so it cannot wrap. The end
    // of a segment is exclusive.
    if ((s.flags & 1) && offset >= s.offset && offset - s.offset < s.size) return true;
  }
  return false;
}

bool boot_native_bindings(const boot_tables *t, int strict_imports) {
  // Strict imports turn native bindings off even when the file carries them.
  return !strict_imports && t->version >= 3 && t->capabilities == 1;
}
