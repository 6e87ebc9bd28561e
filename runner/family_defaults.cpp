// Weak defaults of the family entry points declared in families.h: a family
// that is not part of this build resolves nothing and reports nothing. Each
// family's own source unit defines the strong symbol that replaces these.
#include <cstdio>
#include <cstdlib>

#include "runner/families.h"

#define WEAK __attribute__((weak))

extern "C" {
WEAK void *runtime_mutex_resolve(const char *) { return nullptr; }
WEAK void *runtime_thread_resolve(const char *) { return nullptr; }
WEAK void *runtime_content_resolve(const char *) { return nullptr; }
WEAK void *runtime_time_resolve(const char *) { return nullptr; }
WEAK void *runtime_eventflag_resolve(const char *) { return nullptr; }
WEAK void *runtime_sema_resolve(const char *) { return nullptr; }
WEAK void *runtime_rwlock_resolve(const char *) { return nullptr; }
WEAK void *runtime_memory_resolve(const char *) { return nullptr; }
WEAK void *runtime_kernel_resolve(const char *) { return nullptr; }
WEAK void *runtime_services_resolve(const char *) { return nullptr; }
WEAK void *runtime_ajm_resolve(const char *) { return nullptr; }
WEAK void *runtime_videodec_resolve(const char *) { return nullptr; }
WEAK void *runtime_audio_resolve(const char *) { return nullptr; }
WEAK void *runtime_pad_resolve(const char *) { return nullptr; }
WEAK void *runtime_rtc_resolve(const char *) { return nullptr; }
WEAK void *runtime_savedata_resolve(const char *) { return nullptr; }
WEAK void *runtime_file_resolve(const char *) { return nullptr; }
WEAK void *runtime_tovi107_resolve(const char *) { return nullptr; }

WEAK void runtime_thread_report(void) {}
WEAK void runtime_mutex_report(void) {}
WEAK void runtime_rwlock_report(void) {}
WEAK void runtime_sema_report(void) {}
WEAK void runtime_eventflag_report(void) {}
WEAK void runtime_content_report(void) {}
WEAK void runtime_memory_report(void) {}
WEAK void runtime_ajm_report(void) {}
WEAK void runtime_audio_report(void) {}
WEAK void runtime_pad_report(void) {}
WEAK void runtime_savedata_report(void) {}
WEAK void runtime_file_report(void) {}

// No low map: the loader falls back to an anonymous mapping anywhere.
WEAK void *runtime_low_map(size_t, int) { return nullptr; }

WEAK void runtime_set_module_tls(uint64_t, const void *, uint64_t, uint64_t) {}
WEAK void runtime_set_main_tls(const void *, uint64_t, uint64_t, uint64_t) {}
WEAK void *runtime_thread_attach_main(void) { return nullptr; }

WEAK void *guest_tls_get_addr(void *) {
  fprintf(stderr, "STOP: unsupported TLS module/offset\n");
  exit(21);
}

WEAK void stack_fail(void) {
  fprintf(stderr, "STOP: guest stack protector detected corruption\n");
  exit(22);
}

}  // extern "C"
