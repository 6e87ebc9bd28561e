// Semaphores: the console's counting semaphores, kernel objects named by ids
// from 1 (never reused). One family mutex guards the registry, every record
// and the counters. A blocked thread queues a waiter record of its own, with
// its own condition variable on the monotonic clock, so that a signal wakes
// exactly the waiters it served, in queue order; a waiter that does not fit
// the count is skipped and later ones may still be served. A deleted
// semaphore stays allocated until the last thread blocked in it has left.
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
#include "runner/sync.h"

namespace {

struct sema_waiter {
  int32_t need = 0;
  int32_t result = 0;
  bool done = false;
  pthread_cond_t wake;
  sema_waiter *next = nullptr;
};

struct sema_record {
  uint32_t id;
  uint32_t attr;  // queue order; waiters are always served in arrival order
  int32_t count, initial, maximum;
  int32_t blocked;  // threads inside a blocking wait on it
  bool deleted;
  sema_waiter *head, *tail;
};

std::mutex sema_mutex;
tsl::robin_map<uint32_t, sema_record *> semaphores;  // the live semaphores by id
uint32_t sema_next_id = 1;
size_t sema_created_count, sema_deleted_count, sema_acquired_count, sema_signal_count,
    sema_timeout_count;

[[noreturn]] void host_failure(int error) {
  fprintf(stderr, "STOP: semaphore host error %d\n", error);
  exit(21);
}

sema_record *find_sema(uint32_t id) {
  const auto at = semaphores.find(id);
  return at != semaphores.end() ? at->second : nullptr;
}

void dequeue(sema_record *s, sema_waiter *w) {
  sema_waiter *previous = nullptr;
  for (sema_waiter *at = s->head; at != nullptr; previous = at, at = at->next) {
    if (at != w) continue;
    (previous != nullptr ? previous->next : s->head) = w->next;
    if (s->tail == w) s->tail = previous;
    w->next = nullptr;
    return;
  }
}

// Ends every queued wait with `result`; returns how many there were.
int32_t release_all(sema_record *s, int32_t result) {
  int32_t released = 0;
  while (sema_waiter *w = s->head) {
    s->head = w->next;
    w->next = nullptr;
    w->result = result;
    w->done = true;
    pthread_cond_signal(&w->wake);
    ++released;
  }
  s->tail = nullptr;
  return released;
}

void init_wake(pthread_cond_t *wake, void (*failure)(int)) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int error = pthread_cond_init(wake, &attr);
  pthread_condattr_destroy(&attr);
  if (error != 0) failure(error);
}

int32_t create_sema(uint32_t *out, const char *name, uint32_t attr, int32_t initial,
                    int32_t maximum, const void *options) {
  if (out == nullptr || name == nullptr || attr > 2 || initial < 0 || maximum <= 0 ||
      maximum < initial)
    return KERNEL_EINVAL;
  if (options != nullptr) {
    fprintf(stderr, "STOP: semaphore options are not implemented\n");
    exit(21);
  }
  std::lock_guard lock(sema_mutex);
  if (sema_next_id == 0xFFFFFFFFu) return KERNEL_ENOSPC;
  sema_record *s = new (std::nothrow) sema_record{};
  if (s == nullptr) return KERNEL_ENOMEM;
  s->id = sema_next_id++;
  s->attr = attr;
  s->count = s->initial = initial;
  s->maximum = maximum;
  semaphores.emplace(s->id, s);
  ++sema_created_count;
  *out = s->id;
  printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", s->id, attr, initial, maximum);
  return 0;
}

// Blocks the caller (family mutex held) until a signal serves it, the wait is
// cancelled, the semaphore deleted, or the deadline passes.
int32_t block(sema_record *s, int32_t need, uint32_t *timeout, std::unique_lock<std::mutex> &lock) {
  static const bool trace = getenv("TOVI_TRACE_SEMA") != nullptr;
  if (trace)
    fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", s->id, need,
            s->count);
  sema_waiter w;
  w.need = need;
  init_wake(&w.wake, host_failure);
  (s->tail != nullptr ? s->tail->next : s->head) = &w;
  s->tail = &w;
  ++s->blocked;
  const uint64_t deadline = timeout != nullptr ? monotonic_now_ns() + uint64_t{*timeout} * 1000 : 0;
  const timespec until = monotonic_timespec(deadline);
  while (!w.done) {
    const int error = timeout != nullptr
                          ? pthread_cond_timedwait(&w.wake, lock.mutex()->native_handle(), &until)
                          : pthread_cond_wait(&w.wake, lock.mutex()->native_handle());
    if (error == ETIMEDOUT) {
      if (!w.done) {  // served at the deadline keeps its result
        dequeue(s, &w);
        ++sema_timeout_count;
        w.result = KERNEL_ETIMEDOUT;
      }
      break;
    }
    if (error != 0) host_failure(error);
  }
  pthread_cond_destroy(&w.wake);
  if (w.result == 0) ++sema_acquired_count;
  if (timeout != nullptr) *timeout = w.result == 0 ? microseconds_left(deadline) : 0;
  if (--s->blocked == 0 && s->deleted) delete s;
  return w.result;
}

int32_t take(uint32_t id, int32_t need, bool wait, uint32_t *timeout) {
  std::unique_lock lock(sema_mutex);
  sema_record *s = find_sema(id);
  if (s == nullptr) return KERNEL_ESRCH;
  if (need <= 0 || need > s->maximum) return KERNEL_EINVAL;
  if (s->count >= need) {
    s->count -= need;
    ++sema_acquired_count;
    return 0;
  }
  if (!wait) return KERNEL_EBUSY;
  if (timeout != nullptr && *timeout == 0) {
    ++sema_timeout_count;
    return KERNEL_ETIMEDOUT;
  }
  return block(s, need, timeout, lock);
}

// The entries below the game calls with pointers: they go through the
// guest-copy path, out parameters checked writable before anything changes
// and written back afterwards.

int32_t sem_create(uint32_t *out, const char *name, uint32_t attr, int32_t initial, int32_t maximum,
                   const void *options) {
  char text[32];
  if (out == nullptr || name == nullptr) return KERNEL_EINVAL;
  if (!guest_writable(out, sizeof *out) || !guest_text_prefix(text, sizeof text - 1, name))
    return KERNEL_EFAULT;
  uint32_t id = 0;
  const int32_t result = create_sema(&id, text, attr, initial, maximum, options);
  if (result == 0) guest_write(out, id);
  return result;
}

int32_t sem_wait(uint32_t id, int32_t need, uint32_t *timeout) {
  uint32_t left = 0;
  if (timeout != nullptr &&
      (!guest_read(&left, timeout) || !guest_writable(timeout, sizeof *timeout)))
    return KERNEL_EFAULT;
  const int32_t result = take(id, need, true, timeout != nullptr ? &left : nullptr);
  if (timeout != nullptr) guest_write(timeout, left);
  return result;
}

int32_t sem_poll(uint32_t id, int32_t need) { return take(id, need, false, nullptr); }

int32_t sem_signal(uint32_t id, int32_t n) {
  std::lock_guard lock(sema_mutex);
  sema_record *s = find_sema(id);
  if (s == nullptr) return KERNEL_ESRCH;
  if (n <= 0 || n > s->maximum - s->count) return KERNEL_EINVAL;
  s->count += n;
  ++sema_signal_count;
  for (sema_waiter *w = s->head; w != nullptr;) {
    sema_waiter *next = w->next;
    if (w->need <= s->count) {
      s->count -= w->need;
      dequeue(s, w);
      w->result = 0;
      w->done = true;
      pthread_cond_signal(&w->wake);
    }
    w = next;
  }
  return 0;
}

int32_t cancel_sema_waits(uint32_t id, int32_t count, int32_t *waiters) {
  std::lock_guard lock(sema_mutex);
  sema_record *s = find_sema(id);
  if (s == nullptr) return KERNEL_ESRCH;
  if (count > s->maximum) return KERNEL_EINVAL;
  const int32_t released = release_all(s, KERNEL_ECANCELED);
  if (waiters != nullptr) *waiters = released;
  s->count = count < 0 ? s->initial : count;
  return 0;
}

int32_t sem_cancel(uint32_t id, int32_t count, int32_t *waiters) {
  if (waiters != nullptr && !guest_writable(waiters, sizeof *waiters)) return KERNEL_EFAULT;
  int32_t released = 0;
  const int32_t result = cancel_sema_waits(id, count, &released);
  if (result == 0 && waiters != nullptr) guest_write(waiters, released);
  return result;
}

int32_t sem_delete(uint32_t id) {
  std::lock_guard lock(sema_mutex);
  sema_record *s = find_sema(id);
  if (s == nullptr) return KERNEL_ESRCH;
  semaphores.erase(id);
  ++sema_deleted_count;
  release_all(s, KERNEL_EACCES);
  s->deleted = true;
  if (s->blocked == 0) delete s;
  return 0;
}

const runtime_import_function sema_functions[] = {
    {"188x57JYp0g#libkernel", SYNC_HOST(sem_create)},
    {"Zxa0VhQVTsk#libkernel", SYNC_HOST(sem_wait)},
    {"4czppHBiriw#libkernel", SYNC_HOST(sem_signal)},
    {"12wOHk8ywb0#libkernel", SYNC_HOST(sem_poll)},
    {"4DM06U2BNEY#libkernel", SYNC_HOST(sem_cancel)},
    {"R1Jvn8bSCW8#libkernel", SYNC_HOST(sem_delete)},
};

}  // namespace

uint64_t monotonic_now_ns(void) {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    perror("clock_gettime");
    exit(1);
  }
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

timespec monotonic_timespec(uint64_t nanoseconds) {
  return timespec{static_cast<time_t>(nanoseconds / 1000000000u),
                  static_cast<long>(nanoseconds % 1000000000u)};
}

uint32_t microseconds_left(uint64_t deadline_ns) {
  const uint64_t now = monotonic_now_ns();
  return deadline_ns > now ? static_cast<uint32_t>((deadline_ns - now) / 1000) : 0;
}

extern "C" {

int runtime_sema_waiters(uint32_t id) {
  std::lock_guard lock(sema_mutex);
  const sema_record *s = find_sema(id);
  int queued = 0;
  for (const sema_waiter *w = s != nullptr ? s->head : nullptr; w != nullptr; w = w->next) ++queued;
  return queued;
}

void *runtime_sema_resolve(const char *name) {
  for (const runtime_import_function &row : sema_functions) {
    if (strcmp(row.import_name, name) == 0) return row.function;
  }
  return nullptr;
}

void runtime_sema_report(void) {
  std::lock_guard lock(sema_mutex);
  printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n",
         sema_created_count, sema_deleted_count, sema_acquired_count, sema_signal_count,
         sema_timeout_count);
}

}  // extern "C"
