// The boot image "KXPROBE1".."KXPROBE5": one pass over the file that
// validates every field before it is used. Every failure ends the process
// through fail().
#pragma once

#include <cstdint>
#include <cstdio>

#include "runner/loader.h"

struct boot_relocation {
  uint64_t offset;  // image offset of an 8-byte slot
  uint64_t kind;    // 0 base, 1 function import, 2 data import
  uint64_t value;   // image offset (kind 0) or import index
  uint64_t addend;
};

// Everything the file holds apart from the image bytes.
struct boot_tables {
  int version;  // 1..5
  uint64_t capabilities;
  uint64_t image_size;
  uint64_t entry;
  uint64_t segment_count;
  uint64_t relocation_count;
  uint64_t import_count;
  boot_segment *segments;
  boot_relocation *relocations;
  char *names;               // import_count x IMPORT_NAME_SIZE
  uint64_t *binding_offset;  // per import; 0 means no binding
  uint64_t *binding_kind;    // per import; 1 function, 2 data
  uint64_t binding_count;
  boot_module modules[LOADER_MAX_MODULES];
  uint64_t module_count;
  uint64_t procparam;  // image offset of the process parameters, 0 none
  uint64_t tls_offset, tls_file_size, tls_memory_size, tls_alignment;  // main TLS
};

// One little-endian 64-bit number ("truncated boot file" when short); also
// the number format of the patch file.
uint64_t read64(FILE *file);

// Reads and checks the file up to the image bytes. Hands the capabilities
// (0 under strict_imports) to runtime_start as soon as they are known.
void boot_read_tables(FILE *file, int strict_imports, boot_tables *out);

// Reads exactly image_size bytes, which must end the file.
void boot_read_image(FILE *file, const boot_tables *tables, uint8_t *destination);

// True when a segment with the execute flag holds the offset.
bool boot_executable_at(const boot_tables *tables, uint64_t offset);

// Native bindings are used: not strict, version 3 or later, capabilities 1.
bool boot_native_bindings(const boot_tables *tables, int strict_imports);
