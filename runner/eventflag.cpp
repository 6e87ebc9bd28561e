// Event flags: the console's 64-bit event flags, kernel objects named by ids
// from 1. One family mutex guards the registry, every record and the
// counters. Each flag has one condition variable on the monotonic clock;
// every change wakes all its waiters, which test their condition again. A
// cancel or a delete raises the flag's generation, which ends the waits that
// began before it. A deleted flag stays allocated until its last waiter has
// left.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <tsl/robin_map.h>

#include "runner/families.h"
#include "runner/guest_copy.h"
#include "runner/lifecycle.h"
#include "runner/sync.h"

namespace {

constexpr uint32_t ATTR_BITS = 0x33;  // 0x01, 0x02 queue order; 0x10 single, 0x20 multiple waiters
constexpr uint32_t ATTR_SINGLE = 0x10, ATTR_MULTIPLE = 0x20;
constexpr uint32_t WAIT_AND = 0x01, WAIT_OR = 0x02, CLEAR_ALL = 0x10, CLEAR_BITS = 0x20;

struct flag_record {
  uint64_t id;
  uint64_t pattern;
  bool multiple;
  int32_t waiting;
  uint64_t generation;
  uint64_t cancel_pattern;  // the pattern the last cancel set
  bool deleted;
  pthread_cond_t changed;
  char name[32];
};

std::mutex flag_mutex;
// The live flags by id; the table lives as long as the process: guest
// threads may still call in while exit destroys static objects.
tsl::robin_map<uint64_t, flag_record *> &flags = *new tsl::robin_map<uint64_t, flag_record *>;
uint64_t flag_next_id = 1;
size_t flag_created_count, flag_wait_count, flag_timeout_count;

flag_record *find_flag(uint64_t id) {
  const auto at = flags.find(id);
  return at != flags.end() ? at->second : nullptr;
}

// A deleted flag leaves the table at once and is freed with its last waiter.
void release(flag_record *f) {
  pthread_cond_destroy(&f->changed);
  delete f;
}

bool valid_mode(uint64_t bits, uint32_t mode) {
  const uint32_t test = mode & (WAIT_AND | WAIT_OR), clear = mode & (CLEAR_ALL | CLEAR_BITS);
  return bits != 0 && (test == WAIT_AND || test == WAIT_OR) && clear != (CLEAR_ALL | CLEAR_BITS) &&
         (mode & ~(WAIT_AND | WAIT_OR | CLEAR_ALL | CLEAR_BITS)) == 0;
}

bool holds(const flag_record *f, uint64_t bits, uint32_t mode) {
  return (mode & WAIT_AND) != 0 ? (f->pattern & bits) == bits : (f->pattern & bits) != 0;
}

void clear_after_match(flag_record *f, uint64_t bits, uint32_t mode) {
  if ((mode & CLEAR_ALL) != 0) f->pattern = 0;
  if ((mode & CLEAR_BITS) != 0) f->pattern &= ~bits;
}

// The flag and the checks poll and wait share.
int32_t checked(uint64_t id, uint64_t bits, uint32_t mode, flag_record **out) {
  flag_record *f = find_flag(id);
  if (f == nullptr) return KERNEL_ESRCH;
  if (!valid_mode(bits, mode)) return KERNEL_EINVAL;
  if (!f->multiple && f->waiting > 0) return KERNEL_EPERM;
  *out = f;
  return 0;
}

int32_t create_flag(uint64_t *out, const char *name, uint32_t attr, uint64_t pattern,
                    const void *options) {
  if (out == nullptr || name == nullptr || (attr & ~ATTR_BITS) != 0 ||
      (attr & (ATTR_SINGLE | ATTR_MULTIPLE)) == (ATTR_SINGLE | ATTR_MULTIPLE))
    return KERNEL_EINVAL;
  flag_record *f = new (std::nothrow) flag_record{};
  if (f == nullptr) return KERNEL_ENOMEM;
  pthread_condattr_t cond_attr;
  pthread_condattr_init(&cond_attr);
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
  const int error = pthread_cond_init(&f->changed, &cond_attr);
  pthread_condattr_destroy(&cond_attr);
  if (error != 0) {
    fprintf(stderr, "STOP: event flag host error %d\n", error);
    runtime_exit(21);
  }
  f->pattern = pattern;
  f->multiple = (attr & ATTR_MULTIPLE) != 0;
  const size_t name_length = strnlen(name, sizeof f->name - 1);
  memcpy(f->name, name, name_length);
  f->name[name_length] = '\0';
  std::lock_guard lock(flag_mutex);
  f->id = flag_next_id++;
  flags.emplace(f->id, f);
  ++flag_created_count;
  *out = f->id;
  printf("Runtime: event flag %llu '%s' attr=0x%x pattern=0x%llx\n",
         static_cast<unsigned long long>(f->id), f->name, attr,
         static_cast<unsigned long long>(pattern));
  return 0;
}

int32_t flag_delete(uint64_t id) {
  std::lock_guard lock(flag_mutex);
  flag_record *f = find_flag(id);
  if (f == nullptr) return KERNEL_ESRCH;
  ++f->generation;
  f->deleted = true;
  flags.erase(id);
  pthread_cond_broadcast(&f->changed);
  if (f->waiting == 0) release(f);
  return 0;
}

int32_t flag_set(uint64_t id, uint64_t bits) {
  std::lock_guard lock(flag_mutex);
  flag_record *f = find_flag(id);
  if (f == nullptr) return KERNEL_ESRCH;
  f->pattern |= bits;
  pthread_cond_broadcast(&f->changed);
  return 0;
}

int32_t flag_clear(uint64_t id, uint64_t mask) {
  std::lock_guard lock(flag_mutex);
  flag_record *f = find_flag(id);
  if (f == nullptr) return KERNEL_ESRCH;
  f->pattern &= mask;
  return 0;
}

int32_t cancel_flag_waits(uint64_t id, uint64_t pattern, int32_t *waiters) {
  std::lock_guard lock(flag_mutex);
  flag_record *f = find_flag(id);
  if (f == nullptr) return KERNEL_ESRCH;
  if (waiters != nullptr) *waiters = f->waiting;
  ++f->generation;
  f->pattern = f->cancel_pattern = pattern;
  pthread_cond_broadcast(&f->changed);
  return 0;
}

int32_t poll_bits(uint64_t id, uint64_t bits, uint32_t mode, uint64_t *out) {
  std::lock_guard lock(flag_mutex);
  flag_record *f = nullptr;
  if (const int32_t error = checked(id, bits, mode, &f); error != 0) return error;
  if (out != nullptr) *out = f->pattern;
  if (!holds(f, bits, mode)) return KERNEL_EBUSY;
  clear_after_match(f, bits, mode);
  return 0;
}

int32_t wait_bits(uint64_t id, uint64_t bits, uint32_t mode, uint64_t *out, uint32_t *timeout) {
  std::unique_lock lock(flag_mutex);
  flag_record *f = nullptr;
  if (const int32_t error = checked(id, bits, mode, &f); error != 0) return error;
  ++flag_wait_count;
  const uint64_t deadline = timeout != nullptr ? monotonic_now_ns() + uint64_t{*timeout} * 1000 : 0;
  const timespec until = monotonic_timespec(deadline);
  ++f->waiting;
  const uint64_t generation = f->generation;
  int32_t result = 0;
  for (bool deadline_passed = false;;) {
    if (holds(f, bits, mode)) {
      if (out != nullptr) *out = f->pattern;
      clear_after_match(f, bits, mode);
      if (timeout != nullptr) *timeout = microseconds_left(deadline);
      break;
    }
    if (f->generation != generation) {
      result = f->deleted ? KERNEL_EACCES : KERNEL_ECANCELED;
      if (!f->deleted && out != nullptr) *out = f->cancel_pattern;
      break;
    }
    if (deadline_passed || (timeout != nullptr && *timeout == 0)) {
      if (deadline_passed) ++flag_timeout_count;
      if (out != nullptr) *out = f->pattern;
      result = KERNEL_ETIMEDOUT;
      break;
    }
    const int error =
        timeout != nullptr
            ? pthread_cond_timedwait(&f->changed, lock.mutex()->native_handle(), &until)
            : pthread_cond_wait(&f->changed, lock.mutex()->native_handle());
    if (error == ETIMEDOUT) {
      deadline_passed = true;  // the condition is tested once more first
    } else if (error != 0) {
      fprintf(stderr, "STOP: event flag host error %d\n", error);
      runtime_exit(21);
    }
  }
  if (result != 0 && timeout != nullptr) *timeout = 0;
  if (--f->waiting == 0 && f->deleted) release(f);
  return result;
}

// The entries the game calls: its pointers go through the guest-copy path.
// Out parameters are checked writable before anything changes (a wait that
// cleared bits must be able to report them); the name is a bounded text.

int32_t flag_create(uint64_t *out, const char *name, uint32_t attr, uint64_t pattern,
                    const void *options) {
  char text[32];
  if (out == nullptr || name == nullptr) return KERNEL_EINVAL;
  if (!guest_writable(out, sizeof *out) || !guest_text_prefix(text, sizeof text - 1, name))
    return KERNEL_EFAULT;
  uint64_t id = 0;
  const int32_t result = create_flag(&id, text, attr, pattern, options);
  if (result == 0) guest_write(out, id);
  return result;
}

int32_t flag_cancel(uint64_t id, uint64_t pattern, int32_t *waiters) {
  if (waiters != nullptr && !guest_writable(waiters, sizeof *waiters)) return KERNEL_EFAULT;
  int32_t count = 0;
  const int32_t result = cancel_flag_waits(id, pattern, &count);
  if (result == 0 && waiters != nullptr) guest_write(waiters, count);
  return result;
}

// Out parameters are read first and written back afterwards, changed or not.
int32_t flag_poll(uint64_t id, uint64_t bits, uint32_t mode, uint64_t *out) {
  uint64_t pattern = 0;
  if (out != nullptr && (!guest_read(&pattern, out) || !guest_writable(out, sizeof *out)))
    return KERNEL_EFAULT;
  const int32_t result = poll_bits(id, bits, mode, out != nullptr ? &pattern : nullptr);
  if (out != nullptr) guest_write(out, pattern);
  return result;
}

int32_t flag_wait(uint64_t id, uint64_t bits, uint32_t mode, uint64_t *out, uint32_t *timeout) {
  uint64_t pattern = 0;
  uint32_t left = 0;
  if ((out != nullptr && (!guest_read(&pattern, out) || !guest_writable(out, sizeof *out))) ||
      (timeout != nullptr &&
       (!guest_read(&left, timeout) || !guest_writable(timeout, sizeof *timeout))))
    return KERNEL_EFAULT;
  const int32_t result = wait_bits(id, bits, mode, out != nullptr ? &pattern : nullptr,
                                   timeout != nullptr ? &left : nullptr);
  if (out != nullptr) guest_write(out, pattern);
  if (timeout != nullptr) guest_write(timeout, left);
  return result;
}

const runtime_function flag_functions[] = {
    {"sceKernelCreateEventFlag", SYNC_HOST(flag_create)},
    {"sceKernelDeleteEventFlag", SYNC_HOST(flag_delete)},
    {"sceKernelSetEventFlag", SYNC_HOST(flag_set)},
    {"sceKernelClearEventFlag", SYNC_HOST(flag_clear)},
    {"sceKernelPollEventFlag", SYNC_HOST(flag_poll)},
    {"sceKernelWaitEventFlag", SYNC_HOST(flag_wait)},
    {"sceKernelCancelEventFlag", SYNC_HOST(flag_cancel)},
};

}  // namespace

int32_t eventflag_waiters(uint64_t id) {
  std::lock_guard lock(flag_mutex);
  const flag_record *f = find_flag(id);
  return f != nullptr ? f->waiting : 0;
}

extern "C" {

void *runtime_eventflag_resolve(const char *name) {
  return runtime_lookup(flag_functions, sizeof flag_functions / sizeof flag_functions[0], name);
}

void runtime_eventflag_report(void) {
  std::lock_guard lock(flag_mutex);
  printf("Runtime: event flags created=%zu, waits=%zu, timeouts=%zu\n", flag_created_count,
         flag_wait_count, flag_timeout_count);
}

}  // extern "C"
