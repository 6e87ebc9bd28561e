// Guest threads and TLS. Every thread that runs guest code has a record and
// a block holding its static TLS image followed by a 256-byte thread control
// block; the GS base points at the control block, whose first word points at
// itself. Game threads get all of it when they start, host threads on first
// demand. Also the console's thread, attribute, key and once functions and
// the TLS of linked modules.
#include "runner/thread.h"

#include <asm/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>

#include "runner/guest_copy.h"
#include "runner/kernel_errors.h"
#include "runner/lifecycle.h"
#include "runner/loader.h"
#include "interface/runtime_api.h"

namespace {

constexpr size_t TCB_SIZE = 256;
constexpr size_t KEY_COUNT = 256;
constexpr int KEY_DESTRUCTOR_PASSES = 4;
constexpr uint64_t KIB = 1024;
// Added to a stack the host library makes for a guest thread: what the
// library keeps at its top (the static TLS of the runner and the graphics
// library, some 200 KiB, and its thread block) and the host code around
// the guest's part.
constexpr size_t HOST_STACK_RESERVE = 1024 * KIB;

const thread_attr_values DEFAULT_ATTR = {0, 1, 700, 4, 1024 * KIB, 4096, 0x7F};

struct tls_template {
  const void *image;
  uint64_t file_size;
  uint64_t memory_size;
  uint64_t alignment;
};

struct module_tls {
  bool registered;
  tls_template image;
};

struct key_slot {
  bool in_use;
  void (*destructor)(void *);
};

// The runner's own per-thread state (host thread-locals, reached through FS).
struct thread_state {
  guest_thread *current;
  int32_t guest_errno;
  void *keys[KEY_COUNT];
  void *module_blocks[8];
};

thread_local thread_state self;

std::mutex thread_mutex;  // thread list, attribute list, counters
guest_thread *threads;
guest_thread *pending_stacks;
thread_attr_record *attributes;
size_t created_count, exited_count, joined_count;

std::mutex key_mutex;
key_slot keys[KEY_COUNT];

tls_template main_tls = {nullptr, 0, 0, 16};
module_tls tls_modules[8];

// The control block's second word points here.
alignas(16) const uint8_t shared_zero_vector[24] = {};

uint64_t round_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void copy_name(char *to, const char *from) {
  const size_t length = strnlen(from, 31);
  memcpy(to, from, length);
  to[length] = '\0';
}

void set_host_name(const char *name) {
  char shortened[16];
  strncpy(shortened, name, 15);
  shortened[15] = '\0';
  pthread_setname_np(pthread_self(), shortened);
}

// Thread stacks come from the runner's low map; when that has nothing, the
// guest runs on the host thread's own stack.
void *stack_map(size_t length) { return runtime_low_map(length, PROT_READ | PROT_WRITE); }

void stack_unmap(void *stack, size_t length) { munmap(stack, length); }

// Builds the calling thread's TLS block and control block and points the GS
// base at it.
void attach(guest_thread *record) {
  const uint64_t alignment = main_tls.alignment == 0 ? 16 : main_tls.alignment;
  const uint64_t tls_size = round_up(main_tls.memory_size, alignment);
  const uint64_t block_size = round_up(tls_size + TCB_SIZE, 64);
  void *block = nullptr;
  if (posix_memalign(&block, alignment > 64 ? alignment : 64, block_size) != 0) {
    fprintf(stderr, "Cannot allocate guest TLS\n");
    runtime_exit(1);
  }
  memset(block, 0, block_size);
  if (main_tls.file_size != 0) {
    memcpy(block, main_tls.image, main_tls.file_size);
  }
  void **tcb = reinterpret_cast<void **>(static_cast<char *>(block) + tls_size);
  tcb[0] = tcb;
  tcb[1] = const_cast<uint8_t *>(shared_zero_vector);
  tcb[2] = record;
  if (syscall(SYS_arch_prctl, ARCH_SET_GS, tcb) != 0) {
    perror("STOP: arch_prctl(ARCH_SET_GS)");
    runtime_exit(21);
  }
  record->tls_block = block;
  record->tcb = tcb;
  self.current = record;
}

guest_thread *new_record() {
  guest_thread *record = static_cast<guest_thread *>(calloc(1, sizeof(guest_thread)));
  if (record == nullptr) {
    fprintf(stderr, "Cannot allocate guest thread\n");
    runtime_exit(1);
  }
  return record;
}

void link_record(guest_thread *record) {
  std::lock_guard lock(thread_mutex);
  record->next = threads;
  threads = record;
}

// A record for a host thread that has none yet: the main thread or one of
// the graphics library's threads.
guest_thread *current_or_implicit() {
  if (self.current != nullptr) return self.current;
  guest_thread *record = new_record();
  record->attr = DEFAULT_ATTR;
  copy_name(record->name, "host");
  record->host_owned = true;
  record->host = pthread_self();
  attach(record);
  link_record(record);
  return record;
}

bool listed(const guest_thread *thread) {
  for (const guest_thread *t = threads; t != nullptr; t = t->next) {
    if (t == thread) return true;
  }
  return false;
}

// A thread the game may still act on: listed and not ended while joined or
// detached (its host thread is gone either way). A thread another one is
// joining still runs, and acts on itself.
guest_thread *find_live_thread(guest_thread *thread) {
  std::lock_guard lock(thread_mutex);
  if (!listed(thread) || (thread->exited && (thread->joined || thread->detached))) return nullptr;
  return thread;
}

// The attribute record a guest handle slot names: the slot is read through
// the guest-copy path and its value compared with the live records only.
thread_attr_record *live_attr(const thread_attr_record *const *handle) {
  const thread_attr_record *value = nullptr;
  if (handle == nullptr || !guest_read(&value, handle) || value == nullptr) return nullptr;
  for (thread_attr_record *a = attributes; a != nullptr; a = a->next) {
    if (a == value) return a->magic == THREAD_ATTR_MAGIC ? a : nullptr;
  }
  return nullptr;
}

// A guest thread name: at most 31 characters, "fallback" for null; false
// when the text cannot be read.
bool read_name(char (&out)[32], const char *name, const char *fallback) {
  if (name == nullptr) {
    copy_name(out, fallback);
    return true;
  }
  return guest_text_prefix(out, 31, name);
}

thread_attr_record *find_attr(const thread_attr_record *const *handle) {
  std::lock_guard lock(thread_mutex);
  return live_attr(handle);
}

// Under thread_mutex: gives back the stacks of detached threads whose host
// threads have ended.
void reap_locked() {
  guest_thread **link = &pending_stacks;
  while (*link != nullptr) {
    guest_thread *t = *link;
    if (pthread_tryjoin_np(t->host, nullptr) == 0) {
      stack_unmap(t->stack, t->stack_length);
      t->stack = nullptr;
      t->stack_pending = false;
      *link = t->pending_next;
    } else {
      link = &t->pending_next;
    }
  }
}

// Under thread_mutex: the host side of a guest detach. A thread on a low-map
// stack stays joinable on the host until its stack can be given back.
void detach_host_locked(guest_thread *t) {
  if (t->stack == nullptr) {
    pthread_detach(t->host);
    return;
  }
  t->stack_pending = true;
  t->pending_next = pending_stacks;
  pending_stacks = t;
}

// The calling thread's blocks of module TLS, which only it can reach.
void free_module_blocks() {
  for (void *&block : self.module_blocks) {
    free(block);
    block = nullptr;
  }
}

// The guest's part of a thread: its entry, then its key destructors, on the
// guest stack. thread_exit resumes here, on the same stack.
void run_guest_part(void *argument, void (*)(void)) {
  guest_thread *record = static_cast<guest_thread *>(argument);
  if (setjmp(record->exit_point) == 0) record->exit_value = record->entry(record->argument);
  runtime_thread_keys_cleanup();
}

// The host thread runs on a stack of the host library's own, which holds
// whatever the library keeps at the top of a thread's stack (its TLS and
// thread block); the guest's part runs on the thread's mapped stack, all
// of which is the guest's.
void *thread_start(void *argument) {
  guest_thread *record = static_cast<guest_thread *>(argument);
  attach(record);
  set_host_name(record->name);
  if (record->stack != nullptr) {
    enter_on_stack(reinterpret_cast<const void *>(&run_guest_part), record, nullptr,
                   static_cast<char *>(record->stack) + record->stack_length);
  } else {
    run_guest_part(record, nullptr);
  }
  free_module_blocks();
  std::lock_guard lock(thread_mutex);
  ++exited_count;
  record->exited = true;
  return record->exit_value;
}

int32_t create(guest_thread **out, const thread_attr_record *const *attr, void *(*entry)(void *),
               void *argument, const char *name) {
  if (out == nullptr || entry == nullptr) return KERNEL_EINVAL;
  char thread_name[32];
  if (!guest_writable(out, sizeof *out) || !read_name(thread_name, name, "guest"))
    return KERNEL_EFAULT;
  guest_thread *record = new_record();
  if (attr != nullptr) {
    const thread_attr_record *live = find_attr(attr);
    if (live == nullptr) {
      free(record);
      return KERNEL_EINVAL;
    }
    record->attr = live->values;
  } else {
    record->attr = thread_attr_values{0, 1, 700, 0, 1024 * KIB, 0, 0x7F};
  }
  record->detached = record->attr.detach_state == 1;
  copy_name(record->name, thread_name);
  record->entry = entry;
  record->argument = argument;

  const uint64_t stack_size =
      record->attr.stack_size > 64 * KIB ? record->attr.stack_size : 64 * KIB;
  // Whole 16 KiB pages, as the low map hands them out: the length stored
  // for the unmap is the one mapped.
  const size_t stack_length = round_up(stack_size + 256 * KIB, 16 * KIB);
  pthread_attr_t host_attr;
  pthread_attr_init(&host_attr);
  record->stack = stack_map(stack_length);
  if (record->stack != nullptr) {
    record->stack_length = stack_length;
  } else {
    // The guest runs on the host library's stack: it gets the length on
    // top of what the library keeps there.
    pthread_attr_setstacksize(&host_attr, stack_length + HOST_STACK_RESERVE);
  }

  std::lock_guard lock(thread_mutex);
  reap_locked();
  record->next = threads;
  threads = record;
  // Checked writable above; only a concurrent unmap by the game fails here.
  guest_write(out, record);
  const int error = pthread_create(&record->host, &host_attr, thread_start, record);
  pthread_attr_destroy(&host_attr);
  if (error != 0) {
    fprintf(stderr, "STOP: host pthread_create failed: %d\n", error);
    runtime_exit(21);
  }
  if (record->detached) detach_host_locked(record);
  ++created_count;
  printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", record->name,
         static_cast<unsigned long long>(stack_size), static_cast<int>(record->attr.priority));
  return 0;
}

// Console thread functions.

guest_thread *thread_self(void) { return current_or_implicit(); }

int32_t *guest_error(void) { return &self.guest_errno; }

[[noreturn]] void thread_exit(void *value) {
  guest_thread *record = current_or_implicit();
  if (record->host_owned) {
    fprintf(stderr, "STOP: pthread_exit on host-owned/main thread\n");
    runtime_exit(21);
  }
  record->exit_value = value;
  longjmp(record->exit_point, 1);
}

int32_t thread_create(guest_thread **out, const thread_attr_record *const *attr,
                      void *(*entry)(void *), void *argument, const char *name) {
  return create(out, attr, entry, argument, name);
}

int32_t thread_join(guest_thread *thread, void **value) {
  {
    std::lock_guard lock(thread_mutex);
    if (!listed(thread) || thread->host_owned) return KERNEL_ESRCH;
    if (thread == self.current) return KERNEL_EDEADLK;
    if (thread->detached || thread->joined) return KERNEL_EINVAL;
    thread->joined = true;
  }
  const int error = pthread_join(thread->host, nullptr);
  if (error != 0) {
    fprintf(stderr, "STOP: host pthread_join failed: %d\n", error);
    runtime_exit(21);
  }
  std::lock_guard lock(thread_mutex);
  if (thread->stack != nullptr) {
    stack_unmap(thread->stack, thread->stack_length);
    thread->stack = nullptr;
  }
  ++joined_count;
  if (value != nullptr && !guest_write(value, thread->exit_value)) {
    reap_locked();
    return KERNEL_EFAULT;
  }
  reap_locked();
  return 0;
}

int32_t thread_detach(guest_thread *thread) {
  std::lock_guard lock(thread_mutex);
  if (!listed(thread)) return KERNEL_ESRCH;
  // A joined thread's host thread is gone; detaching it again would
  // release it twice.
  if (thread->detached || thread->joined) return KERNEL_EINVAL;
  thread->detached = true;
  if (!thread->host_owned) detach_host_locked(thread);
  reap_locked();
  return 0;
}

int32_t thread_yield(void) {
  sched_yield();
  return 0;
}

int32_t thread_get_prio(guest_thread *thread, int32_t *priority) {
  if (find_live_thread(thread) == nullptr) return KERNEL_ESRCH;
  if (priority == nullptr) return KERNEL_EINVAL;
  return guest_write(priority, static_cast<int32_t>(thread->attr.priority)) ? 0 : KERNEL_EFAULT;
}

int32_t thread_set_prio(guest_thread *thread, int32_t priority) {
  if (find_live_thread(thread) == nullptr) return KERNEL_ESRCH;
  thread->attr.priority = static_cast<uint32_t>(priority);
  return 0;
}

int32_t thread_set_affinity(guest_thread *thread, uint64_t mask) {
  if (find_live_thread(thread) == nullptr) return KERNEL_ESRCH;
  thread->attr.affinity = mask;
  return 0;
}

int32_t thread_get_affinity(guest_thread *thread, uint64_t *mask) {
  if (find_live_thread(thread) == nullptr) return KERNEL_ESRCH;
  if (mask == nullptr) return KERNEL_EINVAL;
  return guest_write(mask, thread->attr.affinity) ? 0 : KERNEL_EFAULT;
}

int32_t thread_rename(guest_thread *thread, const char *name) {
  if (find_live_thread(thread) == nullptr) return KERNEL_ESRCH;
  if (name == nullptr) return KERNEL_EINVAL;
  char new_name[32];
  if (!read_name(new_name, name, "")) return KERNEL_EFAULT;
  copy_name(thread->name, new_name);
  if (thread == self.current) set_host_name(thread->name);
  return 0;
}

int32_t thread_equal(guest_thread *a, guest_thread *b) { return a == b ? 1 : 0; }

// Attributes.

using attr_handle = thread_attr_record *;

int32_t thread_attr_init(attr_handle *out) {
  if (out == nullptr) return KERNEL_EINVAL;
  if (!guest_writable(out, sizeof *out)) return KERNEL_EFAULT;
  thread_attr_record *record = static_cast<thread_attr_record *>(calloc(1, sizeof(*record)));
  if (record == nullptr) return KERNEL_ENOMEM;
  record->magic = THREAD_ATTR_MAGIC;
  record->values = DEFAULT_ATTR;
  std::lock_guard lock(thread_mutex);
  record->next = attributes;
  attributes = record;
  guest_write(out, record);
  return 0;
}

int32_t thread_attr_destroy(attr_handle *handle) {
  std::lock_guard lock(thread_mutex);
  thread_attr_record *record = live_attr(handle);
  if (record == nullptr) return KERNEL_EINVAL;
  if (!guest_writable(handle, sizeof *handle)) return KERNEL_EFAULT;
  for (thread_attr_record **link = &attributes; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      break;
    }
  }
  record->magic = 0;
  free(record);
  guest_write(handle, static_cast<attr_handle>(nullptr));
  return 0;
}

// Runs `change` on the live attribute record of `handle` under the mutex.
template <typename F>
int32_t with_attr(const attr_handle *handle, F change) {
  std::lock_guard lock(thread_mutex);
  thread_attr_record *record = live_attr(handle);
  if (record == nullptr) return KERNEL_EINVAL;
  return change(record->values);
}

int32_t attr_get(guest_thread *thread, attr_handle *handle) {
  if (thread == nullptr) return KERNEL_EINVAL;
  std::lock_guard lock(thread_mutex);
  thread_attr_record *record = live_attr(handle);
  if (record == nullptr) return KERNEL_EINVAL;
  if (!listed(thread)) return KERNEL_ESRCH;
  record->values = thread->attr;
  record->values.detach_state = thread->detached ? 1 : 0;
  return 0;
}

int32_t attr_affinity(const attr_handle *handle, uint64_t *mask) {
  if (mask == nullptr) return KERNEL_EINVAL;
  return with_attr(handle, [&](thread_attr_values &v) {
    return guest_write(mask, v.affinity) ? 0 : KERNEL_EFAULT;
  });
}

int32_t attr_set_stack(attr_handle *handle, uint64_t size) {
  return with_attr(handle, [&](thread_attr_values &v) {
    if (size < 16 * KIB) return KERNEL_EINVAL;
    v.stack_size = size;
    return 0;
  });
}

int32_t attr_set_detach(attr_handle *handle, int32_t state) {
  return with_attr(handle, [&](thread_attr_values &v) {
    if (state != 0 && state != 1) return KERNEL_EINVAL;
    v.detach_state = static_cast<uint32_t>(state);
    return 0;
  });
}

int32_t attr_set_policy(attr_handle *handle, int32_t policy) {
  return with_attr(handle, [&](thread_attr_values &v) {
    if (policy < 1 || policy > 3) return KERNEL_EINVAL;
    v.policy = static_cast<uint32_t>(policy);
    return 0;
  });
}

int32_t attr_set_param(attr_handle *handle, const int32_t *param) {
  return with_attr(handle, [&](thread_attr_values &v) {
    int32_t priority = 0;
    if (param == nullptr) return KERNEL_EINVAL;
    if (!guest_read(&priority, param)) return KERNEL_EFAULT;
    v.priority = static_cast<uint32_t>(priority);
    return 0;
  });
}

int32_t attr_set_affinity(attr_handle *handle, uint64_t mask) {
  return with_attr(handle, [&](thread_attr_values &v) {
    v.affinity = mask;
    return 0;
  });
}

int32_t attr_set_inherit(attr_handle *handle, int32_t inherit) {
  return with_attr(handle, [&](thread_attr_values &v) {
    if (inherit != 0 && inherit != 4) return KERNEL_EINVAL;
    v.inherit = static_cast<uint32_t>(inherit);
    return 0;
  });
}

int32_t attr_get_detach(const attr_handle *handle, int32_t *state) {
  if (state == nullptr) return KERNEL_EINVAL;
  return with_attr(handle, [&](thread_attr_values &v) {
    return guest_write(state, static_cast<int32_t>(v.detach_state)) ? 0 : KERNEL_EFAULT;
  });
}

int32_t attr_get_stack(const attr_handle *handle, uint64_t *size) {
  if (size == nullptr) return KERNEL_EINVAL;
  return with_attr(handle, [&](thread_attr_values &v) {
    return guest_write(size, v.stack_size) ? 0 : KERNEL_EFAULT;
  });
}

int32_t attr_get_param(const attr_handle *handle, int32_t *param) {
  if (param == nullptr) return KERNEL_EINVAL;
  return with_attr(handle, [&](thread_attr_values &v) {
    return guest_write(param, static_cast<int32_t>(v.priority)) ? 0 : KERNEL_EFAULT;
  });
}

int32_t attr_set_guard(attr_handle *handle, uint64_t size) {
  return with_attr(handle, [&](thread_attr_values &v) {
    v.guard_size = size;
    return 0;
  });
}

// POSIX forms: the console's errno number instead of the console code.

int posix_thread_attr_init(attr_handle *out) { return posix_code(thread_attr_init(out)); }
int posix_thread_attr_destroy(attr_handle *handle) {
  return posix_code(thread_attr_destroy(handle));
}
int posix_attr_set_detach(attr_handle *handle, int32_t state) {
  return attr_set_detach(handle, state) == 0 ? 0 : GUEST_EINVAL;
}
int posix_attr_set_stack(attr_handle *handle, uint64_t size) {
  return attr_set_stack(handle, size) == 0 ? 0 : GUEST_EINVAL;
}
int posix_attr_set_param(attr_handle *handle, const int32_t *param) {
  return attr_set_param(handle, param) == 0 ? 0 : GUEST_EINVAL;
}
int posix_create(guest_thread **out, const attr_handle *attr, void *(*entry)(void *),
                 void *argument) {
  return posix_code(create(out, attr, entry, argument, "posix"));
}
int posix_create_name(guest_thread **out, const attr_handle *attr, void *(*entry)(void *),
                      void *argument, const char *name) {
  return posix_code(create(out, attr, entry, argument, name));
}
int posix_join(guest_thread *thread, void **value) {
  return posix_code(thread_join(thread, value));
}

// Module TLS: {module id, offset} as the game's code passes it.
struct tls_index {
  uint64_t module;
  uint64_t offset;
};

const runtime_import_function thread_functions[] = {
    {"aI+OeCz8xrQ#libkernel", runtime_host(thread_self)},
    {"EotR8a3ASf4#libkernel", runtime_host(thread_self)},
    {"9BcDykPmo1I#libkernel", runtime_host(guest_error)},
    {"nsYoNRywwNg#libkernel", runtime_host(thread_attr_init)},
    {"62KCwEMmzcM#libkernel", runtime_host(thread_attr_destroy)},
    {"x1X76arYMxU#libkernel", runtime_host(attr_get)},
    {"8+s5BzZjxSg#libkernel", runtime_host(attr_affinity)},
    {"UTXzJbWhhTE#libkernel", runtime_host(attr_set_stack)},
    {"-Wreprtu0Qs#libkernel", runtime_host(attr_set_detach)},
    {"4+h9EzwKF4I#libkernel", runtime_host(attr_set_policy)},
    {"DzES9hQF4f4#libkernel", runtime_host(attr_set_param)},
    {"3qxgM4ezETA#libkernel", runtime_host(attr_set_affinity)},
    {"eXbUSpEaTsA#libkernel", runtime_host(attr_set_inherit)},
    {"JaRMy+QcpeU#libkernel", runtime_host(attr_get_detach)},
    {"-fA+7ZlGDQs#libkernel", runtime_host(attr_get_stack)},
    {"FXPWHNk8Of0#libkernel", runtime_host(attr_get_param)},
    {"El+cQ20DynU#libkernel", runtime_host(attr_set_guard)},
    {"6UgtwV+0zb4#libkernel", runtime_host(thread_create)},
    {"onNY9Byn-W8#libkernel", runtime_host(thread_join)},
    {"4qGrR6eoP9Y#libkernel", runtime_host(thread_detach)},
    {"3kg7rT0NQIs#libkernel", runtime_host(thread_exit)},
    {"T72hz6ffq08#libkernel", runtime_host(thread_yield)},
    {"1tKyG7RlMJo#libkernel", runtime_host(thread_get_prio)},
    {"W0Hpm2X0uPE#libkernel", runtime_host(thread_set_prio)},
    {"bt3CTBKmGyI#libkernel", runtime_host(thread_set_affinity)},
    {"rcrVFJsQWRY#libkernel", runtime_host(thread_get_affinity)},
    {"GBUY7ywdULE#libkernel", runtime_host(thread_rename)},
    {"3PtV6p3QNX4#libkernel", runtime_host(thread_equal)},
    {"wtkt-teR1so#libkernel", runtime_host(posix_thread_attr_init)},
    {"zHchY8ft5pk#libkernel", runtime_host(posix_thread_attr_destroy)},
    {"E+tyo3lp5Lw#libkernel", runtime_host(posix_attr_set_detach)},
    {"2Q0z6rnBrTE#libkernel", runtime_host(posix_attr_set_stack)},
    {"euKRgm0Vn2M#libkernel", runtime_host(posix_attr_set_param)},
    {"OxhIB8LB-PQ#libkernel", runtime_host(posix_create)},
    {"Jmi+9w9u0E4#libkernel", runtime_host(posix_create_name)},
    {"h9CcP3J0oVM#libkernel", runtime_host(posix_join)},
    {"FJrT5LuUBAU#libkernel", runtime_host(thread_exit)},
};
static_assert(sizeof(thread_functions) / sizeof(thread_functions[0]) == 37);

}  // namespace

void thread_reap_stacks(void) {
  std::lock_guard lock(thread_mutex);
  reap_locked();
}

extern "C" void *guest_tls_get_addr(void *argument) {
  const tls_index *index = static_cast<const tls_index *>(argument);
  const uint64_t id = index->module;
  if (id < 2 || id > 7 || !tls_modules[id].registered ||
      index->offset >= tls_modules[id].image.memory_size) {
    fprintf(stderr, "STOP: unsupported TLS module/offset\n");
    runtime_exit(21);
  }
  if (self.module_blocks[id] == nullptr) {
    const tls_template &image = tls_modules[id].image;
    void *block = calloc(1, image.memory_size);
    if (block == nullptr) {
      fprintf(stderr, "Cannot allocate module TLS\n");
      runtime_exit(1);
    }
    if (image.file_size != 0) memcpy(block, image.image, image.file_size);
    self.module_blocks[id] = block;
  }
  return static_cast<char *>(self.module_blocks[id]) + index->offset;
}

// Keys and once (served through the kernel family's table).

int32_t key_create(uint32_t *key, void (*destructor)(void *)) {
  if (key == nullptr) return KERNEL_EINVAL;
  if (!guest_writable(key, sizeof *key)) return KERNEL_EFAULT;
  std::lock_guard lock(key_mutex);
  for (uint32_t i = 1; i < KEY_COUNT; ++i) {
    if (!keys[i].in_use) {
      keys[i] = key_slot{true, destructor};
      guest_write(key, i);
      return 0;
    }
  }
  return KERNEL_EAGAIN;
}

int32_t key_delete(uint32_t key) {
  if (key < 1 || key >= KEY_COUNT) return KERNEL_EINVAL;
  std::lock_guard lock(key_mutex);
  if (!keys[key].in_use) return KERNEL_EINVAL;
  keys[key] = key_slot{false, nullptr};
  return 0;
}

int32_t key_set(uint32_t key, const void *value) {
  if (key < 1 || key >= KEY_COUNT) return KERNEL_EINVAL;
  {
    std::lock_guard lock(key_mutex);
    if (!keys[key].in_use) return KERNEL_EINVAL;
  }
  self.keys[key] = const_cast<void *>(value);
  return 0;
}

void *key_get(uint32_t key) {
  if (key < 1 || key >= KEY_COUNT) return nullptr;
  return self.keys[key];
}

int posix_key_create(uint32_t *key, void (*destructor)(void *)) {
  return posix_code(key_create(key, destructor));
}
int posix_key_delete(uint32_t key) { return posix_code(key_delete(key)); }
int posix_key_set(uint32_t key, const void *value) { return posix_code(key_set(key, value)); }

int32_t thread_once(int32_t *control, void (*function)(void)) {
  if (control == nullptr || function == nullptr) return KERNEL_EINVAL;
  // The word is driven by atomic operations in place, each one guarded: it
  // must be an aligned word the game may read and write, and stay so.
  if (reinterpret_cast<uintptr_t>(control) % alignof(int32_t) != 0) return KERNEL_EINVAL;
  uint32_t *const word = reinterpret_cast<uint32_t *>(control);
  for (;;) {
    uint32_t state = 0;
    if (!guest_word32_load(word, &state)) return KERNEL_EFAULT;
    if (state == 1) return 0;
    if (state == 0) {
      bool mine = false;
      if (!guest_word32_swap(word, &state, 2, &mine)) return KERNEL_EFAULT;
      if (mine) {
        function();
        // The routine ran: a word it unmapped leaves the waiters their error.
        guest_word32_store(word, 1);
        return 0;
      }
      continue;
    }
    // 2 is a routine running on another thread; anything else is no state
    // of once, which would be waited on for ever.
    if (state != 2) return KERNEL_EINVAL;
    sched_yield();
  }
}

int posix_once(int32_t *control, void (*function)(void)) {
  return thread_once(control, function) == 0 ? 0 : GUEST_EINVAL;
}

extern "C" {

guest_thread *runtime_thread_current(void) { return current_or_implicit(); }

int runtime_thread_attach_host(const char *name) {
  guest_thread *record = current_or_implicit();
  copy_name(record->name, name != nullptr ? name : "host");
  set_host_name(record->name);
  return static_cast<int>(strlen(record->name));
}

void *runtime_thread_attach_main(void) {
  guest_thread *record = current_or_implicit();
  copy_name(record->name, "main");
  return record;
}

int32_t *runtime_errno(void) { return &self.guest_errno; }

void runtime_set_main_tls(const void *image, uint64_t file_size, uint64_t memory_size,
                          uint64_t alignment) {
  main_tls = tls_template{image, file_size, memory_size, alignment == 0 ? 16 : alignment};
}

void runtime_set_module_tls(uint64_t module_id, const void *image, uint64_t file_size,
                            uint64_t memory_size) {
  if (module_id < 2 || module_id > 7) {
    fprintf(stderr, "STOP: unsupported TLS module id\n");
    runtime_exit(21);
  }
  tls_modules[module_id] = module_tls{true, tls_template{image, file_size, memory_size, 0}};
}

void runtime_set_libc_tls(const void *image, uint64_t file_size, uint64_t memory_size) {
  runtime_set_module_tls(2, image, file_size, memory_size);
}

void runtime_thread_keys_cleanup(void) {
  for (int pass = 0; pass < KEY_DESTRUCTOR_PASSES; ++pass) {
    bool ran = false;
    for (size_t i = 1; i < KEY_COUNT; ++i) {
      void *value = self.keys[i];
      if (value == nullptr) continue;
      void (*destructor)(void *) = nullptr;
      {
        std::lock_guard lock(key_mutex);
        if (keys[i].in_use) destructor = keys[i].destructor;
      }
      if (destructor == nullptr) continue;
      self.keys[i] = nullptr;
      destructor(value);
      ran = true;
    }
    if (!ran) break;
  }
}

void *runtime_thread_resolve(const char *name) {
  for (const runtime_import_function &row : thread_functions) {
    if (strcmp(row.import_name, name) == 0) return row.function;
  }
  return nullptr;
}

void runtime_thread_report(void) {
  std::lock_guard lock(thread_mutex);
  printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", created_count,
         exited_count, joined_count);
}

}  // extern "C"
