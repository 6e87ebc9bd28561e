// Import trap stubs, data-import placeholder pages and the relocation pass.
#pragma once

#include "runner/boot_image.h"

struct import_binding_area {
  uint8_t *stubs;  // (import count + 1) x 32 bytes, page-rounded
  size_t stubs_size;
  uint8_t *placeholders;  // (import count + 1) no-access pages
};

// Builds the trap stubs (each jumps to `unresolved` with its index) and the
// no-access placeholder pages of data imports.
void build_import_area(uint64_t import_count, import_binding_area *out);

// Writes every relocation slot of the image at `image`.
void apply_relocations(const boot_tables *tables, const import_binding_area *area,
                       bool native_bindings);

// Lists the imports that neither the chain nor a native binding satisfies;
// exits with 0 when none is missing, else 1.
[[noreturn]] void check_imports(const boot_tables *tables, bool native_bindings);
