/*
 * Fills the relocation slots of the loaded image and gives unresolved imports somewhere to point.
 * build_import_area must run before apply_relocations, which takes stub and placeholder addresses
 * from it. check_imports needs no such area: it does the same lookups, reports what is missing and
 * ends the process.
 */
#include "runner/relocations.h"

#include <cstdlib>
#include <cstring>

#include "runner/imports.h"

namespace {

size_t round_to_pages(size_t n) { return (n + page_size - 1) & ~(page_size - 1); }

// mov %rdi,%rsi; mov $index,%edi; movabs $unresolved,%rax; jmp *%rax
void write_stub(uint8_t *at, uint32_t index) {
  // The caller's first argument moves to the second, and the import index takes its place, so
  // unresolved can tell which import was called. The code fills 20 bytes.
  const uint64_t target = reinterpret_cast<uint64_t>(&unresolved);
  memset(at, 0, TRAP_STUB_SIZE);
  at[0] = 0x48, at[1] = 0x89, at[2] = 0xFE;
  at[3] = 0xBF;
  memcpy(at + 4, &index, 4);
  at[8] = 0x48, at[9] = 0xB8;
  memcpy(at + 10, &target, 8);
  at[18] = 0xFF, at[19] = 0xE0;
}

// The native binding of an import, checked against the relocation using it.
bool bound(const boot_tables *t, const boot_relocation &r, uint64_t *value) {
  const uint64_t kind = t->binding_kind[r.value];
  if (kind == 0 || t->binding_offset[r.value] == 0) return false;
  const uint64_t offset = t->binding_offset[r.value];
  // An addend of UINT64_MAX would make addend + 1 wrap to 0 and defeat the range check.
  if (kind != r.kind || r.addend == UINT64_MAX ||
      !mapped(t->segments, t->segment_count, offset, r.addend + 1))
    fail("native export kind/range mismatch");
  *value = reinterpret_cast<uint64_t>(image) + offset + r.addend;
  return true;
}

}  // namespace

void build_import_area(uint64_t count, import_binding_area *out) {
  out->stubs_size = round_to_pages((count + 1) * TRAP_STUB_SIZE);
  out->stubs = static_cast<uint8_t *>(allocate(out->stubs_size));
  for (uint64_t i = 0; i < count; ++i) write_stub(out->stubs + i * TRAP_STUB_SIZE, i);
  // One page per import, so an address with an addend below the page size still leads back to its
  // index. The extra page keeps the size above zero when count is 0.
  const size_t placeholder_size = (count + 1) * page_size;
  out->placeholders = static_cast<uint8_t *>(allocate(placeholder_size));
  protect(out->placeholders, placeholder_size, 0);
}

void apply_relocations(const boot_tables *t, const import_binding_area *area,
                       bool native_bindings) {
  const uint64_t base = reinterpret_cast<uint64_t>(image);
  for (uint64_t i = 0; i < t->relocation_count; ++i) {
    const boot_relocation &r = t->relocations[i];
    uint64_t value;
    if (r.kind == 0) {
      value = base + r.value;
    } else {
      value = r.kind == 1
                  ? reinterpret_cast<uint64_t>(area->stubs + r.value * TRAP_STUB_SIZE)
                  : reinterpret_cast<uint64_t>(area->placeholders + r.value * page_size) + r.addend;
      // A host symbol wins over a native binding; the stub or placeholder stays only when both are
      // absent.
      void *host = runtime_resolve(t->names + r.value * IMPORT_NAME_SIZE, r.kind == 2);
      uint64_t native;
      if (host != nullptr)
        value = reinterpret_cast<uint64_t>(host) + r.addend;
      else if (native_bindings && bound(t, r, &native))
        value = native;
    }
    memcpy(image + r.offset, &value, 8);
  }
}

void check_imports(const boot_tables *t, bool native_bindings) {
  uint8_t *seen = static_cast<uint8_t *>(calloc(t->import_count + 1, 1));
  if (seen == nullptr) fail("allocation failed");
  unsigned long missing = 0;
  for (uint64_t i = 0; i < t->relocation_count; ++i) {
    const boot_relocation &r = t->relocations[i];
    // Each import is judged once, by the kind of its first relocation.
    if (r.kind == 0 || seen[r.value]) continue;
    seen[r.value] = 1;
    const char *name = t->names + r.value * IMPORT_NAME_SIZE;
    if (runtime_resolve(name, r.kind == 2) != nullptr) continue;
    if (native_bindings && t->binding_kind[r.value] != 0 && t->binding_offset[r.value] != 0)
      continue;
    printf("MISSING: %s (%s)\n", name, runtime_import_name(name));
    ++missing;
  }
  printf("Imports: %lu missing\n", missing);
  fflush(nullptr);
  // Does not return: the exit status is 0 only when nothing is missing.
  exit(missing == 0 ? 0 : 1);
}
