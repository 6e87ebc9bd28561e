/*
 * Runs the guest's process from start to exit and serves a few C library calls on the host.
 * Startup stores the capabilities and may draw a stack canary; exit handlers then collect in one
 * table under exit_mutex, which runtime_finalize works through from newest to oldest. A guest exit
 * runs those handlers, prints the report, stops the graphics work and only then ends the process.
 * The static-initialisation guards keep their whole state in the guest's own guard word, and the
 * memory calls may hand large writes to the graphics library.
 */
#include "runner/lifecycle.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/families.h"
#include "runner/fault.h"
#include "interface/runtime_api.h"
#include "runner/gpu_entry.h"
#include "runner/loader.h"

uint64_t runtime_capabilities;
uint64_t runtime_stack_canary;

namespace {

struct exit_handler {
  void *function;
  void *argument;
  void *module;
  int with_argument;  // 1 from __cxa_atexit, 0 from atexit
  int active;
};

// Capacity starts at 64 and doubles, reaching exactly this limit of 1048576 after 14 doublings.
// The next doubling is refused, and so is the registration.
constexpr size_t max_exit_handlers = 0x100000;

// Guards the handler table, its count and capacity, and the two registration counters.
pthread_mutex_t exit_mutex = PTHREAD_MUTEX_INITIALIZER;
exit_handler *exit_handlers;
size_t exit_handler_count;
size_t exit_handler_capacity;

size_t init_env_calls;
size_t atexit_calls;
size_t cxa_atexit_calls;
std::atomic<size_t> guards_acquired;
std::atomic<size_t> guards_released;
std::atomic<size_t> memory_operations;
// Starts at 1 because 0 in guard_id means that the thread has no id yet.
std::atomic<uint32_t> next_guard_id{1};
thread_local uint32_t guard_id;

void *procparam;
void *heap_api;
void (*report_hook)(void);

// Appends a handler and returns 0, or -1 for a null function or when the table cannot grow.
int register_handler(void *function, void *argument, void *module, int with_argument) {
  if (function == nullptr) return -1;
  pthread_mutex_lock(&exit_mutex);
  if (exit_handler_count == exit_handler_capacity) {
    const size_t capacity = exit_handler_capacity == 0 ? 64 : exit_handler_capacity * 2;
    void *grown = capacity <= max_exit_handlers
                      ? realloc(exit_handlers, capacity * sizeof(exit_handler))
                      : nullptr;
    if (grown == nullptr) {
      pthread_mutex_unlock(&exit_mutex);
      return -1;
    }
    // Stored only after realloc has succeeded; on failure the old table is still valid and stays
    // in use.
    exit_handlers = static_cast<exit_handler *>(grown);
    exit_handler_capacity = capacity;
  }
  // Entries are never removed, only marked inactive, so index order remains registration order.
  exit_handlers[exit_handler_count++] = {function, argument, module, with_argument, 1};
  if (with_argument)
    ++cxa_atexit_calls;
  else
    ++atexit_calls;
  pthread_mutex_unlock(&exit_mutex);
  return 0;
}

uint32_t this_guard_id() {
  if (guard_id == 0) guard_id = next_guard_id.fetch_add(1);
  return guard_id;
}

}  // namespace

extern "C" {

void runtime_start(uint64_t capabilities) {
  runtime_capabilities = capabilities;
  // Without bit 0 the canary keeps its initial value of 0.
  if ((capabilities & 1) == 0) return;
  FILE *random = fopen("/dev/urandom", "rb");
  if (random == nullptr || fread(&runtime_stack_canary, 1, 8, random) != 8) {
    fprintf(stderr, "Cannot initialize stack canary\n");
    exit(1);
  }
  fclose(random);
  // Clears the lowest byte, which comes first in memory on x86, so a string read that runs into
  // the canary stops there: 0x1122334455667788 becomes 0x1122334455667700.
  runtime_stack_canary &= ~uint64_t{0xFF};
}

void runtime_set_procparam(void *address) { procparam = address; }

void *runtime_application_heap_api(void) { return heap_api; }

// Runs the active handlers of one module, newest first. The search restarts from the end after
// each call, so a handler registered by a running handler is also found, and runs next if it
// matches.
void runtime_finalize(void *module) {
  for (;;) {
    pthread_mutex_lock(&exit_mutex);
    exit_handler *found = nullptr;
    for (size_t i = exit_handler_count; i-- > 0;) {
      exit_handler &h = exit_handlers[i];
      if (h.active && (module == nullptr || h.module == module)) {
        found = &h;
        break;
      }
    }
    if (found == nullptr) {
      pthread_mutex_unlock(&exit_mutex);
      return;
    }
    // Cleared under the lock before the call, so a nested or concurrent finalize cannot run the
    // same handler twice.
    found->active = 0;
    const exit_handler call = *found;  // the table may move while the handler runs
    // The handler must run unlocked: it may register another handler or finalize again, and both
    // take this mutex.
    pthread_mutex_unlock(&exit_mutex);
    if (call.with_argument)
      reinterpret_cast<void (*)(void *)>(call.function)(call.argument);
    else
      reinterpret_cast<void (*)(void)>(call.function)();
  }
}

void runtime_report(void) {
  pthread_mutex_lock(&exit_mutex);
  const size_t registered = exit_handler_count;
  pthread_mutex_unlock(&exit_mutex);
  printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
         init_env_calls, atexit_calls, cxa_atexit_calls, registered);
  printf("Runtime: static guards acquired=%zu, released=%zu\n", guards_acquired.load(),
         guards_released.load());
  runtime_thread_report();
  runtime_mutex_report();
  runtime_rwlock_report();
  runtime_sema_report();
  runtime_eventflag_report();
  runtime_content_report();
  runtime_memory_report();
  runtime_ajm_report();
  runtime_audio_report();
  runtime_pad_report();
  runtime_savedata_report();
  runtime_file_report();
  if (tovigpu_report != nullptr) tovigpu_report();
  printf("Runtime: memory operations=%zu\n", memory_operations.load());
  if (report_hook != nullptr) report_hook();
}

void runtime_set_report_hook(void (*hook)(void)) { report_hook = hook; }

void init_env(void) {
  ++init_env_calls;
  printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
}

int guest_atexit(void (*function)(void)) {
  return register_handler(reinterpret_cast<void *>(function), nullptr, nullptr, 0);
}

int guest_cxa_atexit(void (*function)(void *), void *argument, void *module) {
  return register_handler(reinterpret_cast<void *>(function), argument, module, 1);
}

void guest_finalize(void *module) { runtime_finalize(module); }

void guest_libc_exit(int status) {
  printf("Runtime: guest requested exit(%d)\n", status);
  // Handlers go first so that the report includes what they did. Graphics shutdown comes after
  // both, since handlers are guest code that may still use it.
  runtime_finalize(nullptr);
  runtime_report();
  runtime_gpu_shutdown();
  exit(status);
}

void runtime_gpu_shutdown(void) {
  // Before exit runs the host's exit handlers: those of the Vulkan driver,
  // loaded after the library, run first and must not meet the library's
  // threads still presenting or compiling inside it.
  fflush(nullptr);
  if (gpu_enabled && tovigpu_shutdown != nullptr) tovigpu_shutdown();
}

void runtime_exit(int status) {
  runtime_gpu_shutdown();
  exit(status);
}

// Marks the calling thread as inside one of the game's C library calls for
// as long as it runs, with the game's call site: a fault there is reported
// as the game's.
class guest_call {
 public:
  guest_call(const char *name, void *site)
      : outer_(runtime_guest_call_swap({name, reinterpret_cast<uint64_t>(site), false})) {}
  // Puts back the outer record rather than clearing it, so nested marks unwind correctly.
  ~guest_call() { runtime_guest_call_now = outer_; }
  guest_call(const guest_call &) = delete;
  guest_call &operator=(const guest_call &) = delete;

 private:
  runtime_guest_call outer_;
};

// Has to be a macro: the return address must be that of the glue function using it, which is the
// game's call site. The mark lasts until that function returns.
#define GUEST_CALL(name) const guest_call mark(name, __builtin_return_address(0))

// Returns 1 when the caller must run the initialiser and 0 when it is already done. The guard word
// is 0 when free, has bit 0 set when done, and otherwise holds the owner's id in its upper half:
// thread 3 stores 0x300000000.
int guard_acquire(uint64_t *guard) {
  GUEST_CALL("__cxa_guard_acquire");
  const uint64_t mine = uint64_t{this_guard_id()} << 32;
  for (;;) {
    // The acquire load pairs with the release store in guard_release, so a thread that sees bit 0
    // also sees the initialised object.
    uint64_t seen = __atomic_load_n(guard, __ATOMIC_ACQUIRE);
    if (seen & 1) return 0;
    // The exchange expects a free guard. When it fails, it overwrites seen with the current word,
    // which the checks below rely on.
    seen = 0;
    if (__atomic_compare_exchange_n(guard, &seen, mine, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      guards_acquired.fetch_add(1);
      return 1;
    }
    if (seen & 1) return 0;
    // The owner is this very thread, re-entering its own initialiser. Waiting would never end, so
    // the process stops.
    if ((seen >> 32) == (mine >> 32)) {
      fprintf(stderr, "STOP: recursive/concurrent static initialization is not supported yet\n");
      runtime_exit(21);
    }
    // Another thread is initialising. Retry until it finishes, or take over if it aborts.
    sched_yield();
  }
}

void guard_release(uint64_t *guard) {
  GUEST_CALL("__cxa_guard_release");
  // Storing plain 1 sets the done bit and erases the owner's id in one step.
  __atomic_store_n(guard, uint64_t{1}, __ATOMIC_RELEASE);
  guards_released.fetch_add(1);
}

void guard_abort(uint64_t *guard) {
  GUEST_CALL("__cxa_guard_abort");
  // Clears the owner's half, so 0x300000000 becomes 0 and a waiting thread can claim the guard.
  __atomic_fetch_and(guard, uint64_t{0xFFFFFFFF}, __ATOMIC_ACQ_REL);
}

void *guest_memset(void *destination, int value, size_t length) {
  GUEST_CALL("memset");
  memory_operations.fetch_add(1);
  // A null source marks a fill. Masking the value keeps it within 0 to 255, as memset does, and
  // apart from the -1 that guest_memcpy passes. A nonzero result means the write is already done.
  if (length >= 64 && (runtime_capabilities & 1) && tovigpu_cpu_write != nullptr &&
      tovigpu_cpu_write(destination, nullptr, value & 0xFF, length) != 0)
    return destination;
  return memset(destination, value, length);
}

void *guest_memcpy(void *destination, const void *source, size_t length) {
  GUEST_CALL("memcpy");
  memory_operations.fetch_add(1);
  if (length >= 64 && (runtime_capabilities & 1) && tovigpu_cpu_write != nullptr &&
      tovigpu_cpu_write(destination, source, -1, length) != 0)
    return destination;
  return memcpy(destination, source, length);
}

void *guest_memmove(void *destination, const void *source, size_t length) {
  GUEST_CALL("memmove");
  memory_operations.fetch_add(1);
  return memmove(destination, source, length);
}

int guest_memcmp(const void *a, const void *b, size_t length) {
  GUEST_CALL("memcmp");
  memory_operations.fetch_add(1);
  return memcmp(a, b, length);
}

size_t guest_strlen(const char *text) {
  GUEST_CALL("strlen");
  return strlen(text);
}

void *guest_procparam(void) { return procparam; }

void guest_set_heap_api(void *api) {
  heap_api = api;
  printf("Runtime: application heap API registered\n");
}

}  // extern "C"

#undef GUEST_CALL
