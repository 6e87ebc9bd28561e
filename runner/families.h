// Every family of the runner resolves the game's imports through one function
// named runtime_<family>_resolve (canonical import name -> host address or
// null) and prints its counters through runtime_<family>_report. The import
// chain (imports.cpp) and the final report (lifecycle.cpp) call them in their
// fixed orders. family_defaults.cpp gives each a weak default (null, nothing
// printed) that a family's own source unit replaces at link time.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A row of a family that resolves by console function name.
struct runtime_function {
  const char *name;  // console function name, e.g. "sceKernelUsleep"
  void *function;    // host implementation
};

// A row of a family that resolves by whole import name.
struct runtime_import_function {
  const char *import_name;  // "NID#library", e.g. "9BcDykPmo1I#libkernel"
  void *function;           // host implementation
};

// The console function name of an import name ("NID#library"), or null.
const char *runtime_symbol(const char *import_name);
// The host function of the first row whose name is the import's function
// name, or null.
void *runtime_lookup(const runtime_function *table, size_t count, const char *import_name);

// Resolvers, in the order runtime_resolve asks them.
void *runtime_mutex_resolve(const char *name);
void *runtime_thread_resolve(const char *name);
void *runtime_content_resolve(const char *name);
void *runtime_time_resolve(const char *name);
void *runtime_eventflag_resolve(const char *name);
void *runtime_sema_resolve(const char *name);
void *runtime_rwlock_resolve(const char *name);
void *runtime_memory_resolve(const char *name);
void *runtime_kernel_resolve(const char *name);
void *runtime_services_resolve(const char *name);
void *runtime_ajm_resolve(const char *name);
void *runtime_videodec_resolve(const char *name);
void *runtime_audio_resolve(const char *name);
void *runtime_pad_resolve(const char *name);
void *runtime_rtc_resolve(const char *name);
void *runtime_savedata_resolve(const char *name);
void *runtime_file_resolve(const char *name);
void *runtime_tovi107_resolve(const char *name);

// Reporters, in the order runtime_report prints them.
void runtime_thread_report(void);
void runtime_mutex_report(void);
void runtime_rwlock_report(void);
void runtime_sema_report(void);
void runtime_eventflag_report(void);
void runtime_content_report(void);
void runtime_memory_report(void);
void runtime_ajm_report(void);
void runtime_audio_report(void);
void runtime_pad_report(void);
void runtime_savedata_report(void);
void runtime_file_report(void);

// Guest memory: fixed-address anonymous mappings below 64 GiB, or null.
void *runtime_low_map(size_t length, int host_protection);

// Threads and TLS, used by the main sequence before it enters the game.
void runtime_set_module_tls(uint64_t module_id, const void *image, uint64_t file_size,
                            uint64_t memory_size);
void runtime_set_main_tls(const void *image, uint64_t file_size, uint64_t memory_size,
                          uint64_t alignment);
void *runtime_thread_attach_main(void);

// Glue entries served by other families but bound in the glue table.
void *guest_tls_get_addr(void *index);  // __tls_get_addr: {module id, offset}
[[noreturn]] void stack_fail(void);     // __stack_chk_fail

}  // extern "C"

// A host function as the `function` of a table row.
template <typename F>
inline void *runtime_host(F *function) {
  return reinterpret_cast<void *>(function);
}
