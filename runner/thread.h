// Guest threads: records, the TLS block and thread control block reached
// through the GS base, and the exports around them. The console functions of
// the family are private to thread.cpp and reached through
// `runtime_thread_resolve`.
#pragma once

#include <pthread.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "runner/families.h"

// Attribute values shared by attribute records and thread records.
struct thread_attr_values {
  uint32_t detach_state;  // 0 joinable, 1 detached
  uint32_t policy;        // 1 to 3
  uint32_t priority;
  uint32_t inherit;  // 0 or 4
  uint64_t stack_size;
  uint64_t guard_size;
  uint64_t affinity;
};

// The game's attribute handle points at one of these.
struct thread_attr_record {
  uint32_t magic;  // "RTTA" while live
  thread_attr_values values;
  thread_attr_record *next;
};

constexpr uint32_t THREAD_ATTR_MAGIC = 0x41545452u;

// The game's thread handle points at one of these. Records are never freed.
struct guest_thread {
  void *tcb;        // thread pointer: the GS base of the thread
  void *tls_block;  // start of the static TLS image
  void *exit_value;
  thread_attr_values attr;
  char name[32];
  bool detached;
  bool exited;
  bool joined;
  bool host_owned;
  void *(*entry)(void *);
  void *argument;
  pthread_t host;
  jmp_buf exit_point;
  // Stack taken from the low map (null when the host library owns it);
  // returned once the thread has ended and is joined or detached.
  void *stack;
  size_t stack_length;
  bool stack_pending;  // detached, waiting for the host thread to end
  guest_thread *next;
  guest_thread *pending_next;
};

// Returns the stacks of detached threads whose host threads have ended.
void thread_reap_stacks(void);

// Keys and once, served through the kernel table (kernel.cpp).
int32_t key_create(uint32_t *key, void (*destructor)(void *));
int32_t key_delete(uint32_t key);
int32_t key_set(uint32_t key, const void *value);
void *key_get(uint32_t key);
int posix_key_create(uint32_t *key, void (*destructor)(void *));
int posix_key_delete(uint32_t key);
int posix_key_set(uint32_t key, const void *value);
int32_t thread_once(int32_t *control, void (*function)(void));
int posix_once(int32_t *control, void (*function)(void));

// runtime_thread_attach_main, runtime_set_main_tls, runtime_set_module_tls,
// guest_tls_get_addr, the resolver and the report are declared in families.h.
extern "C" {

guest_thread *runtime_thread_current(void);
void runtime_set_libc_tls(const void *image, uint64_t file_size, uint64_t memory_size);
void runtime_thread_keys_cleanup(void);

}  // extern "C"
