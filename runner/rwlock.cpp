// Read-write locks on host read-write locks. A host lock neither says who
// holds it nor refuses its holder's own re-entry the console's way, so each
// lock keeps a list of holder records, one per host thread that holds it or
// is acquiring it, and re-entry, release and destruction are checked against
// them. One registry mutex guards the registry of live locks, every holder
// list, every in-progress count and the counters; the host lock calls run
// outside it, so a blocked thread never holds it. The in-progress counts keep
// a lock alive while a thread waits in it: destroying it is refused as busy.
//
// A guest lock is one pointer-sized slot: 0 not created yet (made at first
// use), 1 destroyed, otherwise the address of its record. The slot is read
// and written in place through the guarded word accesses of guest_copy.h and
// its value is used only when it names a registered record, so a slot at a
// bad address or holding anything else is invalid.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "runner/families.h"
#include "runner/guest_copy.h"
#include "runner/sync.h"

namespace {

constexpr uintptr_t LOCK_DESTROYED = 1;

struct holder {
  pthread_t thread;
  uint32_t reads;
  bool writing;
  int32_t in_progress;  // acquire calls of this thread under way
  holder *next;
};

struct rw_record {
  pthread_rwlock_t host;
  int32_t in_progress;  // threads inside an acquire call
  holder *holders;
  rw_record *next;
};

// Acquire modes; the odd ones take the lock for writing.
enum mode : int { READ, WRITE, TRY_READ, TRY_WRITE, TIMED_READ, TIMED_WRITE };

std::mutex registry_mutex;
rw_record *registry;  // newest first
size_t created_count, read_count, write_count, unlock_count;

// Host error -> console code; the host's time-out is the console's too.
int32_t error(int host_error) {
  if (host_error == ETIMEDOUT) return KERNEL_ETIMEDOUT;
  const int32_t code = sync_host_error(host_error);
  if (code == 1) {
    fprintf(stderr, "STOP: unmapped rwlock error %d\n", host_error);
    exit(21);
  }
  return code;
}

uint64_t *word(uintptr_t *slot) { return reinterpret_cast<uint64_t *>(slot); }

// Under the registry mutex; a slot that cannot be written gets no lock.
int32_t make_lock(uintptr_t *slot) {
  rw_record *r = new (std::nothrow) rw_record{};
  if (r == nullptr) return KERNEL_ENOMEM;
  if (const int e = pthread_rwlock_init(&r->host, nullptr); e != 0) {
    delete r;
    return error(e);
  }
  r->next = registry;
  registry = r;
  if (!guest_word_store(word(slot), reinterpret_cast<uintptr_t>(r))) {
    registry = r->next;
    pthread_rwlock_destroy(&r->host);
    delete r;
    return KERNEL_EINVAL;
  }
  ++created_count;
  return 0;
}

rw_record *registered(uintptr_t value) {
  for (rw_record *r = registry; r != nullptr; r = r->next) {
    if (reinterpret_cast<uintptr_t>(r) == value) return r;
  }
  return nullptr;
}

holder *holder_of(rw_record *r, pthread_t thread) {
  for (holder *h = r->holders; h != nullptr; h = h->next) {
    if (pthread_equal(h->thread, thread)) return h;
  }
  return nullptr;
}

// Frees the holder record once it holds nothing and waits for nothing.
void drop_if_empty(rw_record *r, holder *h) {
  if (h->reads != 0 || h->writing || h->in_progress != 0) return;
  for (holder **link = &r->holders; *link != nullptr; link = &(*link)->next) {
    if (*link == h) {
      *link = h->next;
      break;
    }
  }
  delete h;
}

int host_lock(rw_record *r, int m, const guest_timespec *time) {
  switch (m) {
    case READ: return pthread_rwlock_rdlock(&r->host);
    case WRITE: return pthread_rwlock_wrlock(&r->host);
    default: break;
  }
  const bool writer = (m & 1) != 0;
  const int tried = writer ? pthread_rwlock_trywrlock(&r->host) : pthread_rwlock_tryrdlock(&r->host);
  if (tried != EBUSY || m == TRY_READ || m == TRY_WRITE) return tried;
  // A free lock is taken without looking at the time.
  if (time == nullptr || time->tv_nsec > 999999999) return EINVAL;
  const timespec until{static_cast<time_t>(time->tv_sec), static_cast<long>(time->tv_nsec)};
  return writer ? pthread_rwlock_timedwrlock(&r->host, &until)
                : pthread_rwlock_timedrdlock(&r->host, &until);
}

int32_t acquire(uintptr_t *slot, int m, const guest_timespec *guest_time) {
  if (slot == nullptr) return KERNEL_EINVAL;
  guest_timespec time_copy{};
  const guest_timespec *time = nullptr;
  if (guest_time != nullptr) {
    if (!guest_read(&time_copy, guest_time)) return KERNEL_EINVAL;
    time = &time_copy;
  }
  const bool writer = (m & 1) != 0, attempt = m == TRY_READ || m == TRY_WRITE;
  const pthread_t me = pthread_self();
  rw_record *r = nullptr;
  holder *h = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    uint64_t value = 0;
    if (!guest_word_load(word(slot), &value)) return KERNEL_EINVAL;
    if (value == 0) {
      if (const int32_t e = make_lock(slot); e != 0) return e;
      if (!guest_word_load(word(slot), &value)) return KERNEL_EINVAL;
    }
    r = registered(value);
    if (r == nullptr) return KERNEL_EINVAL;
    h = holder_of(r, me);
    if (h != nullptr) {
      if (h->writing || (writer && h->reads > 0)) return attempt ? KERNEL_EBUSY : KERNEL_EDEADLK;
      if (!writer && h->reads == 0xFFFFFFFFu) return KERNEL_EAGAIN;
    } else {
      h = new (std::nothrow) holder{me, 0, false, 0, r->holders};
      if (h == nullptr) return KERNEL_ENOMEM;
      r->holders = h;
    }
    ++r->in_progress;
    ++h->in_progress;
  }
  const int result = host_lock(r, m, time);
  std::lock_guard lock(registry_mutex);
  --r->in_progress;
  --h->in_progress;
  if (result == 0 && writer) {
    h->writing = true;
    ++write_count;
  } else if (result == 0) {
    ++h->reads;
    ++read_count;
  }
  drop_if_empty(r, h);
  return error(result);
}

int32_t rw_read(uintptr_t *slot) { return acquire(slot, READ, nullptr); }
int32_t rw_write(uintptr_t *slot) { return acquire(slot, WRITE, nullptr); }
int32_t rw_tryread(uintptr_t *slot) { return acquire(slot, TRY_READ, nullptr); }
int32_t rw_trywrite(uintptr_t *slot) { return acquire(slot, TRY_WRITE, nullptr); }
int32_t rw_timedread(uintptr_t *slot, const guest_timespec *time) {
  return acquire(slot, TIMED_READ, time);
}
int32_t rw_timedwrite(uintptr_t *slot, const guest_timespec *time) {
  return acquire(slot, TIMED_WRITE, time);
}

int32_t rw_init(uintptr_t *slot, const uintptr_t *attr) {
  if (slot == nullptr) return KERNEL_EINVAL;
  if (attr != nullptr) {
    uintptr_t attribute = 0;
    if (!guest_read(&attribute, attr)) return KERNEL_EINVAL;
    if (attribute != 0) {
      fprintf(stderr, "STOP: non-default PS4 rwlock attributes are not implemented\n");
      exit(21);
    }
    return KERNEL_EINVAL;
  }
  std::lock_guard lock(registry_mutex);
  return make_lock(slot);
}

int32_t rw_destroy(uintptr_t *slot) {
  if (slot == nullptr) return KERNEL_EINVAL;
  std::lock_guard lock(registry_mutex);
  uint64_t value = 0;
  if (!guest_word_load(word(slot), &value)) return KERNEL_EINVAL;
  if (value == 0) return 0;
  rw_record *r = registered(value);
  if (r == nullptr) return KERNEL_EINVAL;
  if (r->in_progress != 0 || r->holders != nullptr) return KERNEL_EBUSY;
  if (const int e = pthread_rwlock_destroy(&r->host); e != 0) return error(e);
  for (rw_record **link = &registry; *link != nullptr; link = &(*link)->next) {
    if (*link == r) {
      *link = r->next;
      break;
    }
  }
  delete r;
  guest_word_store(word(slot), LOCK_DESTROYED);
  return 0;
}

int32_t rw_unlock(uintptr_t *slot) {
  if (slot == nullptr) return KERNEL_EINVAL;
  std::lock_guard lock(registry_mutex);
  uint64_t value = 0;
  if (!guest_word_load(word(slot), &value)) return KERNEL_EINVAL;
  rw_record *r = registered(value);
  if (r == nullptr) return KERNEL_EINVAL;
  holder *h = holder_of(r, pthread_self());
  if (h == nullptr || (h->reads == 0 && !h->writing)) return KERNEL_EPERM;
  const int result = pthread_rwlock_unlock(&r->host);
  if (result == 0) {
    if (h->writing) {
      h->writing = false;
    } else {
      --h->reads;
    }
    ++unlock_count;
    drop_if_empty(r, h);
  }
  return error(result);
}

// A host function as a table entry; spelled out so that the table is
// constant-initialised and complete before any static constructor runs.
#define HOST(function) reinterpret_cast<void *>(function)

struct nid_function {
  const char *import_name;
  void *function;
};

const nid_function rwlock_functions[] = {
    {"6ULAa0fq4jA#libkernel", HOST(rw_init)},      {"BB+kb08Tl9A#libkernel", HOST(rw_destroy)},
    {"Ox9i0c7L5w0#libkernel", HOST(rw_read)},      {"mqdNorrB+gI#libkernel", HOST(rw_write)},
    {"XD3mDeybCnk#libkernel", HOST(rw_tryread)},   {"bIHoZCTomsI#libkernel", HOST(rw_trywrite)},
    {"+L98PIbGttk#libkernel", HOST(rw_unlock)},    {"iPtZRWICjrM#libkernel", HOST(rw_timedread)},
    {"adh--6nIqTk#libkernel", HOST(rw_timedwrite)},
};

}  // namespace

extern "C" {

void *runtime_rwlock_resolve(const char *name) {
  for (const nid_function &row : rwlock_functions) {
    if (strcmp(row.import_name, name) == 0) return row.function;
  }
  return nullptr;
}

void runtime_rwlock_report(void) {
  std::lock_guard lock(registry_mutex);
  printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", created_count,
         read_count, write_count, unlock_count);
}

}  // extern "C"
