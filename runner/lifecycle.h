// Process lifecycle and the standard-library glue the runner serves itself:
// capabilities and stack canary, exit handlers and exit, static-init guards,
// memory primitives, process parameters, and the final report.
#pragma once

#include <cstddef>
#include <cstdint>

// Capabilities recorded by runtime_start; bit 0: host resolution of imports.
extern uint64_t runtime_capabilities;
// The guest's stack-protector guard word (0 unless capabilities bit 0).
extern uint64_t runtime_stack_canary;

extern "C" {
void runtime_start(uint64_t capabilities);
void runtime_set_procparam(void *address);
void *runtime_application_heap_api(void);
void runtime_finalize(void *module);  // null runs every handler
void runtime_report(void);
void runtime_set_report_hook(void (*hook)(void));
// Flushes the output and, when the graphics library runs, has it end its
// GPU work (tovigpu_shutdown): every path that ends the process with
// exit() once the game runs calls this first.
void runtime_gpu_shutdown(void);
// runtime_gpu_shutdown, then exit(status): how the runner's stops and
// failures end the process once the game may run, so that the exit
// handlers (the Vulkan driver's, run first) never meet the library's
// threads inside the driver. A stop that holds a lock those threads take
// (the memory map's) ends with _exit instead.
[[noreturn]] void runtime_exit(int status);

// Glue bound by the import chain (the console's names in comments).
void init_env(void);                                                           // _init_env
int guest_atexit(void (*function)(void));                                      // atexit
int guest_cxa_atexit(void (*function)(void *), void *argument, void *module);  // __cxa_atexit
void guest_finalize(void *module);                                             // __cxa_finalize
[[noreturn]] void guest_libc_exit(int status);                                 // exit
int guard_acquire(uint64_t *guard);   // __cxa_guard_acquire
void guard_release(uint64_t *guard);  // __cxa_guard_release
void guard_abort(uint64_t *guard);    // __cxa_guard_abort
void *guest_memset(void *destination, int value, size_t length);
void *guest_memcpy(void *destination, const void *source, size_t length);
void *guest_memmove(void *destination, const void *source, size_t length);
int guest_memcmp(const void *a, const void *b, size_t length);
size_t guest_strlen(const char *text);
void *guest_procparam(void);         // sceKernelGetProcParam
void guest_set_heap_api(void *api);  // _sceKernelRtldSetApplicationHeapAPI
}
