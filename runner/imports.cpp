/*
 * Turns import names into host addresses and ends the process when the guest calls an import that
 * got none. A name is first brought to its canonical library, then compared with the glue table,
 * offered to the family resolvers in order and last to the graphics resolver, and the first
 * non-null answer wins. Variables take a separate short path that never reaches those tables. A
 * second lookup maps an encoded import name to a readable function name; runtime_lookup uses it to
 * search a table by function name, and the messages use it too.
 */
#include "runner/imports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/lifecycle.h"
#include "runner/loader.h"
#include "runner/nid_tables.h"
#include "runner/gpu_entry.h"

namespace {

struct glue_entry {
  const char *import_name;
  void *function;
};

// Served by the runner before every family, in this order.
const glue_entry glue[] = {
    {"bzQExy189ZI#libc", runtime_host(init_env)},
    {"8G2LB+A3rzg#libc", runtime_host(guest_atexit)},
    {"tsvEmnenz48#libc", runtime_host(guest_cxa_atexit)},
    {"uMei1W9uyNo#libc", runtime_host(guest_libc_exit)},
    {"H2e8t5ScQGc#libc", runtime_host(guest_finalize)},
    {"3GPpjQdAMTw#libc", runtime_host(guard_acquire)},
    {"9rAeANT2tyE#libc", runtime_host(guard_release)},
    {"2emaaluWzUw#libc", runtime_host(guard_abort)},
    {"Ou3iL1abvng#libkernel", runtime_host(stack_fail)},
    {"8zTFvBIAIN8#libc", runtime_host(guest_memset)},
    {"Q3VBxCXhUHs#libc", runtime_host(guest_memcpy)},
    {"+P6FRGH4LfA#libc", runtime_host(guest_memmove)},
    {"DfivPArhucg#libc", runtime_host(guest_memcmp)},
    {"j4ViWNHEgww#libc", runtime_host(guest_strlen)},
    {"vNe1w4diLCs#libkernel", runtime_host(guest_tls_get_addr)},
    {"959qrazPIrg#libkernel", runtime_host(guest_procparam)},
    {"p5EcQeEeJAE#libkernel", runtime_host(guest_set_heap_api)},
};

// The guest gets the address of this variable, so it needs storage that lasts for the whole run.
int32_t libc_internal_one = 1;           // "ZT4ODD2Ts9o#libSceLibcInternal"
// The import resolves to the address of this pointer, not of the text, so the guest reads a char *
// from it first.
const char *program_name = "eboot.bin";  // __progname

}  // namespace

// Order matters: when two families know the same name, the earlier one serves it.
const family_resolver family_chain[] = {
    {"mutex", runtime_mutex_resolve},
    {"thread", runtime_thread_resolve},
    {"content", runtime_content_resolve},
    {"time", runtime_time_resolve},
    {"eventflag", runtime_eventflag_resolve},
    {"sema", runtime_sema_resolve},
    {"rwlock", runtime_rwlock_resolve},
    {"memory", runtime_memory_resolve},
    {"kernel", runtime_kernel_resolve},
    {"services", runtime_services_resolve},
    {"ajm", runtime_ajm_resolve},
    {"videodec", runtime_videodec_resolve},
    {"audio", runtime_audio_resolve},
    {"pad", runtime_pad_resolve},
    {"rtc", runtime_rtc_resolve},
    {"savedata", runtime_savedata_resolve},
    {"file", runtime_file_resolve},
    {"tovi107", runtime_tovi107_resolve},
};
const size_t family_chain_count = sizeof family_chain / sizeof family_chain[0];

// The result points either at import_name or into buffer, so both must outlive its use. The suffix
// is compared from the first '#', and a prefix of at most 100 characters plus "#libkernel" and the
// terminator takes 111 bytes, so the rewritten name is not cut.
const char *canonical_name(const char *import_name, char *buffer) {
  const char *hash = strchr(import_name, '#');
  if (hash == nullptr || strcmp(hash, "#libScePosix") != 0 || hash - import_name > 100)
    return import_name;
  snprintf(buffer, IMPORT_NAME_SIZE, "%.*s#libkernel", static_cast<int>(hash - import_name),
           import_name);
  return buffer;
}

extern "C" {

// Exact match only: a caller that may hold a libScePosix name has to pass it through
// canonical_name first. A name in both tables takes its function from import_names.
const char *runtime_symbol(const char *import_name) {
  for (size_t i = 0; i < import_names_count; ++i)
    if (strcmp(import_names[i].import_name, import_name) == 0) return import_names[i].function;
  for (size_t i = 0; i < export_nids_count; ++i)
    if (strcmp(export_nids[i].import_name, import_name) == 0) return export_nids[i].function;
  return nullptr;
}

// Works in two steps, import name to function name and function name to table entry; a miss in
// either gives null.
void *runtime_lookup(const runtime_function *table, size_t count, const char *import_name) {
  const char *function = runtime_symbol(import_name);
  if (function == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i)
    if (strcmp(table[i].name, function) == 0) return table[i].function;
  return nullptr;
}

const char *runtime_import_name(const char *import_name) {
  char buffer[IMPORT_NAME_SIZE];
  const char *name = runtime_symbol(canonical_name(import_name, buffer));
  // The local buffer may die here because the result is a table entry or a literal, not a pointer
  // into it.
  return name != nullptr ? name : "name not resolved; see analysis.json import_name_hints";
}

void *runtime_resolve(const char *import_name, int data) {
  // With bit 0 of runtime_capabilities clear nothing resolves, variables included.
  if ((runtime_capabilities & 1) == 0) return nullptr;
  char buffer[IMPORT_NAME_SIZE];
  const char *name = canonical_name(import_name, buffer);
  if (data) {
    if (strcmp(name, "f7uOxY9mM1U#libkernel") == 0) return &runtime_stack_canary;
    if (strcmp(name, "ZT4ODD2Ts9o#libSceLibcInternal") == 0) return &libc_internal_one;
    if (strcmp(name, "djxxOmW6-aw#libkernel") == 0) return &program_name;
    return nullptr;
  }
  // Glue comes before the families, so an entry here overrides a family that serves the same name.
  for (const glue_entry &g : glue)
    if (strcmp(name, g.import_name) == 0) return g.function;
  for (size_t i = 0; i < family_chain_count; ++i) {
    void *found = family_chain[i].resolve(name);
    if (found != nullptr) return found;
  }
  return tovigpu_resolve != nullptr ? tovigpu_resolve(name) : nullptr;
}

}  // extern "C"

void unresolved(uint64_t index, uint64_t first_argument) {
  // Has to be read in this function itself, as level 0 means the return address of the current
  // frame.
  const uint64_t return_address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  if (index >= import_count) fail("bad import trap index");
  // The names lie in one flat array at a fixed stride, so index 3 starts at 3 * IMPORT_NAME_SIZE.
  const char *name = names + index * IMPORT_NAME_SIZE;
  const uint64_t caller = return_address - reinterpret_cast<uint64_t>(image);
  printf("STOP: first unsupported PS4 import: %s (index %u)\n", name, static_cast<unsigned>(index));
  printf("API: %s\n", runtime_import_name(name));
  printf("Caller return offset: 0x%lx; first argument: 0x%lx\n", caller, first_argument);
  for (uint64_t m = 0; m < module_count; ++m) {
    const boot_module &mod = modules[m];
    // The subtraction follows the lower-bound test, so it cannot wrap. With start 0x4000 and size
    // 0x1000, caller 0x4FFF matches as +0xFFF and 0x5000 does not.
    if (caller >= mod.start && caller - mod.start < mod.size)
      printf("Caller in linked module %lu (%s): +0x%lx\n", m, m == 0 ? "libc.prx" : "system module",
             caller - mod.start);
  }
  runtime_report();
  puts(entered_game
           ? "Original guest entry instructions executed; game initialization is incomplete."
           : "Native libc initialization is incomplete; game entry has not run.");
  // _Exit runs no exit handlers and does not promise to flush stdio, so the lines above could be
  // lost without this.
  fflush(nullptr);
  _Exit(20);
}
