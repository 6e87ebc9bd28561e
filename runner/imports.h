// Import resolution: the chain that binds an import name to a host address
// (glue, then the families in their fixed order, then the graphics library),
// and the trap that every unbound function import lands in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"

extern "C" {
// Host address for an import, or null. data: the import is a variable.
void *runtime_resolve(const char *import_name, int data);
// Readable name for messages.
const char *runtime_import_name(const char *import_name);
}

// NID#libScePosix becomes NID#libkernel in buffer (128 bytes); any other
// name is returned unchanged.
const char *canonical_name(const char *import_name, char *buffer);

// Target of every trap stub: reports the import and ends the process with 20.
[[noreturn]] void unresolved(uint64_t index, uint64_t first_argument);

// One resolver of the family chain.
struct family_resolver {
  const char *family;
  void *(*resolve)(const char *name);
};
extern const family_resolver family_chain[];
extern const size_t family_chain_count;
