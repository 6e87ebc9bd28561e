// Semaphores: the console's counting semaphores, kernel objects named by ids
// from 1 (never reused). One family mutex guards the registry, the queues and
// the counters. A blocked thread queues a waiter record of its own, with its
// own condition variable on the monotonic clock, so that a signal wakes
// exactly the waiters it served, in queue order; a waiter that does not fit
// the count is skipped and later ones may still be served. A deleted
// semaphore's record stays in place until the last thread blocked in it has
// left, and then serves a later semaphore.
//
// The count lives in one atomic word with the semaphore's id and a "slow"
// bit. A signal or take that needs no queue (the usual case: nobody waits)
// changes the word with one compare-and-swap and no lock, finding the record
// through a lock-free id table. Everything else takes the family mutex and
// first sets the slow bit, which fails every lock-free change until the mutex
// holder writes the word back; the bit stays set while waiters are queued
// and after a delete. Records are never freed, so a lock-free reader that
// raced with a delete reads a word whose id no longer matches and takes the
// locked path, which answers "no such semaphore".
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <tsl/robin_map.h>

#include "runner/families.h"
#include "runner/guest_copy.h"
#include "runner/lifecycle.h"
#include "runner/sync.h"

namespace {

struct sema_waiter {
  int32_t need = 0;
  int32_t result = 0;
  bool done = false;
  pthread_cond_t wake;
  sema_waiter *next = nullptr;
};

// The count word: the id in bits 32-63, the slow bit, the count in bits 0-30
// (a count never exceeds the maximum, a positive int32_t).
constexpr uint64_t SEMA_SLOW = uint64_t{1} << 31;
constexpr uint64_t SEMA_COUNT = SEMA_SLOW - 1;

constexpr uint64_t sema_word(uint32_t id, int32_t count, bool slow) {
  return (uint64_t{id} << 32) | (slow ? SEMA_SLOW : 0) | static_cast<uint32_t>(count);
}

struct sema_record {
  std::atomic<uint64_t> word;    // read and changed without the mutex
  std::atomic<int32_t> maximum;  // read without the mutex
  uint32_t id;
  uint32_t attr;  // queue order; waiters are always served in arrival order
  int32_t initial;
  int32_t blocked;  // threads inside a blocking wait on it
  bool deleted;
  sema_waiter *head, *tail;
};

std::mutex sema_mutex;
// The tables live as long as the process, as the records do: guest threads
// may still call in while exit destroys static objects.
tsl::robin_map<uint32_t, sema_record *> &semaphores =  // the live semaphores by id
    *new tsl::robin_map<uint32_t, sema_record *>;
std::vector<sema_record *> &sema_spare =  // records of deleted semaphores
    *new std::vector<sema_record *>;
size_t sema_records_made;  // records ever allocated
uint32_t sema_next_id = 1;
size_t sema_created_count, sema_deleted_count, sema_timeout_count;
sync_counter sema_acquired_count, sema_signal_count;

// The lock-free id table: chunks of record pointers, made under the mutex
// and never freed. Ids past its end take the locked path only.
constexpr uint32_t SEMA_CHUNK_SLOTS = 4096, SEMA_CHUNKS = 1024;
std::atomic<std::atomic<sema_record *> *> sema_chunks[SEMA_CHUNKS];

sema_record *sema_fast_find(uint32_t id) {
  if (id / SEMA_CHUNK_SLOTS >= SEMA_CHUNKS) return nullptr;
  std::atomic<sema_record *> *chunk =
      sema_chunks[id / SEMA_CHUNK_SLOTS].load(std::memory_order_acquire);
  return chunk != nullptr ? chunk[id % SEMA_CHUNK_SLOTS].load(std::memory_order_acquire) : nullptr;
}

// Publishes (or, with null, withdraws) an id's record; mutex held. False when
// the chunk cannot be made: the id then takes the locked path only.
bool sema_fast_publish(uint32_t id, sema_record *s) {
  if (id / SEMA_CHUNK_SLOTS >= SEMA_CHUNKS) return false;
  std::atomic<std::atomic<sema_record *> *> &at = sema_chunks[id / SEMA_CHUNK_SLOTS];
  std::atomic<sema_record *> *chunk = at.load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    if (s == nullptr) return true;
    chunk = new (std::nothrow) std::atomic<sema_record *>[SEMA_CHUNK_SLOTS]();
    if (chunk == nullptr) return false;
    at.store(chunk, std::memory_order_release);
  }
  chunk[id % SEMA_CHUNK_SLOTS].store(s, std::memory_order_release);
  return true;
}

// The lock-free take: true when `need` was taken from a semaphore nobody
// waits on; false leaves every other case (errors, too small a count,
// queued waiters, a racing delete) to the locked path. A successful swap
// proves the maximum read belongs to this id: a record serves a new id only
// after the delete changed the word.
bool sema_fast_take(uint32_t id, int32_t need) {
  sema_record *s = sema_fast_find(id);
  if (s == nullptr) return false;
  uint64_t word = s->word.load(std::memory_order_acquire);
  for (;;) {
    if ((word >> 32) != id || (word & SEMA_SLOW) != 0 || need <= 0 ||
        need > s->maximum.load(std::memory_order_acquire) ||
        static_cast<int32_t>(word & SEMA_COUNT) < need)
      return false;
    if (s->word.compare_exchange_weak(word, word - static_cast<uint32_t>(need),
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
      sema_acquired_count.add();
      return true;
    }
  }
}

// The lock-free signal, when nobody waits and `n` fits under the maximum.
bool sema_fast_signal(uint32_t id, int32_t n) {
  sema_record *s = sema_fast_find(id);
  if (s == nullptr) return false;
  uint64_t word = s->word.load(std::memory_order_acquire);
  for (;;) {
    if ((word >> 32) != id || (word & SEMA_SLOW) != 0 || n <= 0 ||
        n > s->maximum.load(std::memory_order_acquire) - static_cast<int32_t>(word & SEMA_COUNT))
      return false;
    if (s->word.compare_exchange_weak(word, word + static_cast<uint32_t>(n),
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
      sema_signal_count.add();
      return true;
    }
  }
}

// Mutex held: stops the lock-free changes and answers the count, which then
// stays put until `settle`.
int32_t pin_count(sema_record *s) {
  return static_cast<int32_t>(s->word.fetch_or(SEMA_SLOW, std::memory_order_acq_rel) & SEMA_COUNT);
}

// Mutex held: writes the count back; the lock-free paths reopen unless
// waiters are queued.
void settle(sema_record *s, int32_t count) {
  s->word.store(sema_word(s->id, count, s->head != nullptr), std::memory_order_release);
}

[[noreturn]] void host_failure(int error) {
  fprintf(stderr, "STOP: semaphore host error %d\n", error);
  runtime_exit(21);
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
    runtime_exit(21);
  }
  std::lock_guard lock(sema_mutex);
  if (sema_next_id == 0xFFFFFFFFu) return KERNEL_ENOSPC;
  sema_record *s = nullptr;
  if (!sema_spare.empty()) {
    s = sema_spare.back();
    sema_spare.pop_back();
  } else {
    // Room to keep every record made, so that a delete never allocates.
    if (sema_spare.capacity() <= sema_records_made) {
      try {
        sema_spare.reserve(2 * sema_records_made + 64);
      } catch (const std::bad_alloc &) {
        return KERNEL_ENOMEM;
      }
    }
    s = new (std::nothrow) sema_record{};
    if (s == nullptr) return KERNEL_ENOMEM;
    ++sema_records_made;
    s->word.store(SEMA_SLOW, std::memory_order_relaxed);
  }
  s->id = sema_next_id++;
  s->attr = attr;
  s->initial = initial;
  s->blocked = 0;
  s->deleted = false;
  s->head = s->tail = nullptr;
  s->maximum.store(maximum, std::memory_order_release);
  settle(s, initial);
  semaphores.emplace(s->id, s);
  sema_fast_publish(s->id, s);
  ++sema_created_count;
  *out = s->id;
  printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", s->id, attr, initial, maximum);
  return 0;
}

// Blocks the caller (family mutex held, the count pinned) until a signal
// serves it, the wait is cancelled, the semaphore deleted, or the deadline
// passes.
int32_t block(sema_record *s, int32_t need, int32_t count, uint32_t *timeout,
              std::unique_lock<std::mutex> &lock) {
  static const bool trace = getenv("TOVI_TRACE_SEMA") != nullptr;
  if (trace)
    fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", s->id, need,
            count);
  sema_waiter w;
  w.need = need;
  init_wake(&w.wake, host_failure);
  (s->tail != nullptr ? s->tail->next : s->head) = &w;
  s->tail = &w;
  settle(s, count);  // stays slow: the queue is not empty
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
        settle(s, pin_count(s));
        ++sema_timeout_count;
        w.result = KERNEL_ETIMEDOUT;
      }
      break;
    }
    if (error != 0) host_failure(error);
  }
  pthread_cond_destroy(&w.wake);
  if (w.result == 0) sema_acquired_count.add();
  if (timeout != nullptr) *timeout = w.result == 0 ? microseconds_left(deadline) : 0;
  if (--s->blocked == 0 && s->deleted) sema_spare.push_back(s);
  return w.result;
}

int32_t take(uint32_t id, int32_t need, bool wait, uint32_t *timeout) {
  if (sema_fast_take(id, need)) return 0;
  std::unique_lock lock(sema_mutex);
  sema_record *s = find_sema(id);
  if (s == nullptr) return KERNEL_ESRCH;
  if (need <= 0 || need > s->maximum.load(std::memory_order_relaxed)) return KERNEL_EINVAL;
  const int32_t count = pin_count(s);
  if (count >= need) {
    settle(s, count - need);
    sema_acquired_count.add();
    return 0;
  }
  if (!wait || (timeout != nullptr && *timeout == 0)) {
    settle(s, count);
    if (!wait) return KERNEL_EBUSY;
    ++sema_timeout_count;
    return KERNEL_ETIMEDOUT;
  }
  return block(s, need, count, timeout, lock);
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
  if (sema_fast_signal(id, n)) return 0;
  std::lock_guard lock(sema_mutex);
  sema_record *s = find_sema(id);
  if (s == nullptr) return KERNEL_ESRCH;
  int32_t count = pin_count(s);
  if (n <= 0 || n > s->maximum.load(std::memory_order_relaxed) - count) {
    settle(s, count);
    return KERNEL_EINVAL;
  }
  count += n;
  sema_signal_count.add();
  for (sema_waiter *w = s->head; w != nullptr;) {
    sema_waiter *next = w->next;
    if (w->need <= count) {
      count -= w->need;
      dequeue(s, w);
      w->result = 0;
      w->done = true;
      pthread_cond_signal(&w->wake);
    }
    w = next;
  }
  settle(s, count);
  return 0;
}

int32_t cancel_sema_waits(uint32_t id, int32_t count, int32_t *waiters) {
  std::lock_guard lock(sema_mutex);
  sema_record *s = find_sema(id);
  if (s == nullptr) return KERNEL_ESRCH;
  if (count > s->maximum.load(std::memory_order_relaxed)) return KERNEL_EINVAL;
  pin_count(s);
  const int32_t released = release_all(s, KERNEL_ECANCELED);
  if (waiters != nullptr) *waiters = released;
  settle(s, count < 0 ? s->initial : count);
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
  sema_fast_publish(id, nullptr);
  s->word.store(SEMA_SLOW, std::memory_order_release);  // no id: every lock-free change fails
  ++sema_deleted_count;
  release_all(s, KERNEL_EACCES);
  s->deleted = true;
  if (s->blocked == 0) sema_spare.push_back(s);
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
    runtime_exit(1);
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
         sema_created_count, sema_deleted_count, sema_acquired_count.get(), sema_signal_count.get(),
         sema_timeout_count);
}

}  // extern "C"
