// Mutexes and condition variables: the console's libkernel calls in both
// flavours (console codes, and the POSIX calls that return the console's
// errno number) on lock words and condition sequences of the runner's own,
// which sleep on futexes.
//
// A guest object is one pointer-sized slot holding the handle of a host
// record (handle_table.h: kind, index and generation, never a host address,
// so a garbage word, another kind's handle or a destroyed object's handle is
// refused as invalid). Slot values 0 and 1 are the console's static
// initialisers: the record is made at first use under one creation mutex. A
// destroyed mutex slot holds 2; a destroyed condition variable slot goes back
// to 0. Slots are read and written in place through the guarded word
// accesses of guest_copy.h, so a slot at a bad address is invalid too.
// Attribute slots point at heap cells of the runner's, used only when the
// cell is one of the live attributes.
//
// A mutex is a three-state lock word (free, held, held with sleepers): an
// uncontended lock is one compare-and-swap and its unlock one exchange; a
// thread that finds it held marks it and sleeps on the word, and an unlock
// that finds the mark wakes one sleeper. Timed locks sleep until their
// realtime deadline. Beside the word the record keeps the owner (an identity
// of the calling host thread) and the recursion depth, written only by the
// thread that holds the word: they give the console type its answers (a
// recursive mutex taken again counts one level more, an error-checking one
// refuses, a thread that does not hold it cannot unlock it), and a condition
// wait gives a recursive mutex up entirely and takes it back at the same
// depth.
//
// A condition variable is a sequence word: a waiter notes it while it holds
// the mutex, releases the mutex and sleeps while the word still holds the
// noted value; a signal or broadcast advances the word and wakes one or all
// sleepers (no system call when nobody waits). A woken waiter takes the
// mutex back marked as contended, since other sleepers may be behind it. As
// with the host's condition variables, a waiter may wake without a signal and
// re-tests its condition. A count of the threads blocked in a mutex or
// waiting on a condition variable refuses destroying it as busy. A lock that
// took the word checks afterwards that its handle still names the record, so
// that one racing the destroy of its mutex fails instead of holding a
// destroyed mutex (or the one made in its place).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "runner/families.h"
#include "runner/guest_copy.h"
#include "runner/handle_table.h"
#include "runner/lifecycle.h"
#include "runner/sync.h"

namespace {

constexpr uint64_t MUTEX_DESTROYED = 2;
constexpr uint64_t FIRST_RECORD = 2;  // slot values from here on are handles

// The lock word of a mutex.
struct lock_word {
  static constexpr uint32_t FREE = 0, HELD = 1, SLEEPERS = 2;  // held, threads may sleep on it
  std::atomic<uint32_t> state{FREE};

  bool try_take() {
    uint32_t expected = FREE;
    return state.compare_exchange_strong(expected, HELD, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  // Takes the word, sleeping while another thread holds it, until the
  // realtime `deadline` when one is given: 0 or ETIMEDOUT. The word is taken
  // marked, since other sleepers may be behind this one.
  int take_contended(const timespec *deadline) {
    while (state.exchange(SLEEPERS, std::memory_order_acquire) != FREE) {
      if (futex_sleep(&state, SLEEPERS, deadline) == ETIMEDOUT) return ETIMEDOUT;
    }
    return 0;
  }

  void release() {
    if (state.exchange(FREE, std::memory_order_release) == SLEEPERS) futex_wake(&state, 1);
  }
};

// The answers a console type gives (1 error-checking, 2 recursive, 3 normal,
// 4 adaptive: error-checking).
enum class mutex_kind { error_checking, recursive, normal };

struct mutex_record {
  lock_word word;
  mutex_kind kind;
  std::atomic<const void *> owner{nullptr};
  uint32_t depth = 0;
  std::atomic<int32_t> blocked{0};  // in a blocking lock, or waiting with it
};

struct cond_record {
  std::atomic<uint32_t> sequence{0};
  std::atomic<int32_t> waiters{0};
};

handle_table<mutex_record> mutex_table(0x4D);
handle_table<cond_record> cond_table(0x43);

// Live attribute cells and their kind, under attr_mutex.
enum class attr_kind { mutex, cond };
std::mutex attr_mutex;
std::map<const void *, attr_kind> attr_cells;

std::mutex creation_mutex;
sync_counter mutexes_created, locks, unlocks;
sync_counter conds_created, waits, wakeups;

// An identity unique to the calling host thread.
thread_local char identity;
const void *caller() { return &identity; }

// The slot's value; false for a null slot or one at a bad address.
bool slot_value(uintptr_t *slot, uint64_t *value) {
  return slot != nullptr && guest_word_load(slot_word(slot), value);
}
bool set_slot(uintptr_t *slot, uint64_t value) { return guest_word_store(slot_word(slot), value); }

// The attribute slot's cell when it is a live one of the kind, else null.
void *attr_cell(void *const *slot, attr_kind kind) {
  void *cell = nullptr;
  if (slot == nullptr || !guest_read(&cell, slot) || cell == nullptr) return nullptr;
  std::lock_guard lock(attr_mutex);
  auto found = attr_cells.find(cell);
  return found != attr_cells.end() && found->second == kind ? cell : nullptr;
}

mutex_kind kind_of(int32_t type) {
  switch (type) {
    case 2:
      return mutex_kind::recursive;
    case 3:
      return mutex_kind::normal;
    default:
      return mutex_kind::error_checking;
  }
}

bool valid_type(int32_t type) { return type >= 1 && type <= 4; }

// A new mutex record and its handle. The table's slots are reused, so the
// type, owner and depth are set afresh. The word and the count of blocked
// threads are left as they are: a thread that took the word of the object
// destroyed in this place (a lock racing the destroy) still gives it back,
// and every thread counted in the record counts itself out again.
int32_t make_mutex(int32_t type, uint64_t *handle) {
  mutex_record *record = mutex_table.create(handle);
  if (record == nullptr) return KERNEL_ENOMEM;
  record->kind = kind_of(type);
  record->owner.store(nullptr, std::memory_order_relaxed);
  record->depth = 0;
  mutexes_created.add();
  return 0;
}

// The word of `m` was just taken for `handle`: true while the handle still
// names the record. A lock that raced the destroy of its mutex (it found the
// record before the destroy ended the handle, and took the word once the
// destroy had let it go) gives the word back and fails instead.
inline bool still_named(mutex_record *m, uint64_t handle) {
  if (mutex_table.names(m, handle)) [[likely]]
    return true;
  m->word.release();
  return false;
}

// A new condition variable record and its handle. Its count of waiters is
// left as it is: a wait that raced the destroy of the object made before in
// this place counts itself out again (the new object's signals wake it).
int32_t make_cond(uint64_t *handle) {
  if (cond_table.create(handle) == nullptr) return KERNEL_ENOMEM;
  conds_created.add();
  return 0;
}

// Gives up a record made for a slot that could not take its handle.
void unmake_mutex(uint64_t handle) { mutex_table.destroy(handle); }
void unmake_cond(uint64_t handle) { cond_table.destroy(handle); }

// The mutex of a slot, made now (error-checking) when the slot still holds a
// static initialiser.
int32_t mutex_of(uintptr_t *slot, mutex_record **out, uint64_t *handle) {
  uint64_t value = 0;
  if (!slot_value(slot, &value)) return KERNEL_EINVAL;
  if (value < MUTEX_DESTROYED) {
    std::lock_guard lock(creation_mutex);
    if (!slot_value(slot, &value)) return KERNEL_EINVAL;
    if (value < MUTEX_DESTROYED) {
      uint64_t handle = 0;
      if (const int32_t error = make_mutex(1, &handle); error != 0) return error;
      if (!set_slot(slot, handle)) {
        unmake_mutex(handle);
        return KERNEL_EINVAL;
      }
      value = handle;
    }
  }
  mutex_record *record = mutex_table.find(value);
  if (record == nullptr) return KERNEL_EINVAL;
  *out = record;
  *handle = value;
  return 0;
}

// The condition variable of a (non-null) slot, made now when the slot holds
// 0 or 1.
int32_t cond_of(uintptr_t *slot, cond_record **out) {
  uint64_t value = 0;
  if (!slot_value(slot, &value)) return KERNEL_EINVAL;
  if (value < FIRST_RECORD) {
    std::lock_guard lock(creation_mutex);
    if (!slot_value(slot, &value)) return KERNEL_EINVAL;
    if (value < FIRST_RECORD) {
      uint64_t handle = 0;
      if (const int32_t error = make_cond(&handle); error != 0) return error;
      if (!set_slot(slot, handle)) {
        unmake_cond(handle);
        return KERNEL_EINVAL;
      }
      value = handle;
    }
  }
  cond_record *record = cond_table.find(value);
  if (record == nullptr) return KERNEL_EINVAL;
  *out = record;
  return 0;
}

// The word taken: the caller now holds it once more.
inline void take_ownership(mutex_record *m) {
  const void *me = caller();
  if (m->owner.load(std::memory_order_relaxed) == me) {
    ++m->depth;
  } else {
    m->owner.store(me, std::memory_order_relaxed);
    m->depth = 1;
  }
  locks.add();
}

enum class lock_mode { block, attempt, until };

int32_t lock(uintptr_t *slot, lock_mode mode, uint32_t microseconds) {
  mutex_record *m = nullptr;
  uint64_t handle = 0;
  if (const int32_t error = mutex_of(slot, &m, &handle); error != 0) return error;
  timespec deadline;
  if (mode == lock_mode::until && !realtime_deadline(microseconds, &deadline)) return KERNEL_EINVAL;
  if (m->word.try_take()) {
    if (!still_named(m, handle)) return KERNEL_EINVAL;
    take_ownership(m);
    return 0;
  }
  // The caller holds it already: a recursive mutex counts one level more (up
  // to the host's limit), an error-checking one refuses as the host type
  // does; a normal one goes on to the word (busy, or a deadlock).
  if (m->owner.load(std::memory_order_relaxed) == caller() && m->depth != 0) {
    if (m->kind == mutex_kind::recursive) {
      if (m->depth == UINT32_MAX) return orbis_error(EAGAIN);
      ++m->depth;
      locks.add();
      return 0;
    }
    if (m->kind == mutex_kind::error_checking)
      return orbis_error(mode == lock_mode::attempt ? EBUSY : EDEADLK);
  }
  if (mode == lock_mode::attempt) return KERNEL_EBUSY;
  m->blocked.fetch_add(1, std::memory_order_relaxed);
  const int error = m->word.take_contended(mode == lock_mode::until ? &deadline : nullptr);
  m->blocked.fetch_sub(1, std::memory_order_release);
  if (error == ETIMEDOUT) return KERNEL_ETIMEDOUT;
  if (!still_named(m, handle)) return KERNEL_EINVAL;
  take_ownership(m);
  return 0;
}

// Console flavour.

// The usual case first: a live mutex that nobody holds is taken with one
// compare-and-swap; everything else goes the whole way.
int32_t mutex_lock(uintptr_t *slot) {
  uint64_t value = 0;
  if (slot_value(slot, &value) && value > MUTEX_DESTROYED) {
    if (mutex_record *m = mutex_table.find(value); m != nullptr && m->word.try_take()) {
      if (!still_named(m, value)) return KERNEL_EINVAL;
      take_ownership(m);
      return 0;
    }
  }
  return lock(slot, lock_mode::block, 0);
}

int32_t mutex_trylock(uintptr_t *slot) { return lock(slot, lock_mode::attempt, 0); }
int32_t mutex_timedlock(uintptr_t *slot, uint32_t microseconds) {
  return lock(slot, lock_mode::until, microseconds);
}

int32_t mutex_unlock(uintptr_t *slot) {
  uint64_t value = 0;
  if (!slot_value(slot, &value) || value == MUTEX_DESTROYED) return KERNEL_EINVAL;
  if (value < MUTEX_DESTROYED) return KERNEL_EPERM;  // never locked
  mutex_record *m = mutex_table.find(value);
  if (m == nullptr) return KERNEL_EINVAL;
  if (m->owner.load(std::memory_order_relaxed) == caller() && m->depth != 0) {
    if (m->depth > 1) {
      --m->depth;  // an outer level of a recursive mutex: the word stays held
    } else {
      m->depth = 0;
      m->owner.store(nullptr, std::memory_order_relaxed);
      m->word.release();
    }
  } else if (m->kind != mutex_kind::normal) {
    return KERNEL_EPERM;  // a thread that does not hold it
  } else {
    m->word.release();  // a normal mutex lets any thread unlock it, as the host's does
  }
  unlocks.add();
  return 0;
}

int32_t mutex_init(uintptr_t *slot, int32_t *const *attr, const char *name) {
  uint64_t old = 0;
  if (!slot_value(slot, &old)) return KERNEL_EINVAL;
  int32_t type = 1;
  if (attr != nullptr) {
    // The cell is the runner's own; it is read under the attribute mutex so
    // that a concurrent destroy cannot free it meanwhile.
    void *cell = attr_cell(reinterpret_cast<void *const *>(attr), attr_kind::mutex);
    if (cell == nullptr) return KERNEL_EINVAL;
    std::lock_guard lock(attr_mutex);
    if (attr_cells.count(cell) == 0) return KERNEL_EINVAL;
    type = *static_cast<int32_t *>(cell);
  }
  if (!valid_type(type)) return KERNEL_EINVAL;
  uint64_t handle = 0;
  if (const int32_t error = make_mutex(type, &handle); error != 0) return error;
  if (!set_slot(slot, handle)) {
    unmake_mutex(handle);
    return KERNEL_EINVAL;
  }
  return 0;
}

int32_t mutex_destroy(uintptr_t *slot) {
  uint64_t value = 0;
  if (!slot_value(slot, &value) || value == MUTEX_DESTROYED) return KERNEL_EINVAL;
  if (value < MUTEX_DESTROYED) return 0;
  mutex_record *m = mutex_table.find(value);
  if (m == nullptr) return KERNEL_EINVAL;
  // A held mutex is busy; so is one that threads wait for, though the host
  // would let it go between their turns.
  if (m->blocked.load(std::memory_order_acquire) != 0 ||
      m->owner.load(std::memory_order_relaxed) == caller())
    return KERNEL_EBUSY;
  if (!m->word.try_take()) return KERNEL_EBUSY;
  // A condition wait counts itself blocked before it gives the word up, so
  // one that let the word go after the first look is seen now.
  if (m->blocked.load(std::memory_order_acquire) != 0) {
    m->word.release();
    return KERNEL_EBUSY;
  }
  // The table decides a race of two destroys; the record stays valid memory.
  // The word is held meanwhile, so that no lock slips in between the checks
  // and the end of the handle.
  const bool ended = mutex_table.destroy(value);
  m->word.release();
  if (!ended) return KERNEL_EINVAL;
  set_slot(slot, MUTEX_DESTROYED);
  return 0;
}

// Mutex attributes: the slot points at a heap cell holding the type.

// A new attribute cell of `size` bytes, listed and stored into the slot.
int32_t attr_make(void **slot, size_t size, attr_kind kind, int32_t first_word) {
  if (slot == nullptr) return KERNEL_EINVAL;
  if (!guest_writable(slot, sizeof *slot)) return KERNEL_EFAULT;
  void *cell = calloc(1, size);
  if (cell == nullptr) return KERNEL_ENOMEM;
  *static_cast<int32_t *>(cell) = first_word;
  {
    std::lock_guard lock(attr_mutex);
    attr_cells.emplace(cell, kind);
  }
  guest_write(slot, cell);
  return 0;
}

int32_t attr_init(int32_t **slot) {
  return attr_make(reinterpret_cast<void **>(slot), sizeof(int32_t), attr_kind::mutex, 1);
}

// Mutex and condition attributes alike.
int32_t attr_destroy(void **slot) {
  void *cell = nullptr;
  if (slot == nullptr || !guest_read(&cell, slot) || cell == nullptr) return KERNEL_EINVAL;
  if (!guest_writable(slot, sizeof *slot)) return KERNEL_EINVAL;
  {
    std::lock_guard lock(attr_mutex);
    if (attr_cells.erase(cell) == 0) return KERNEL_EINVAL;
  }
  free(cell);
  guest_write(slot, static_cast<void *>(nullptr));
  return 0;
}

int32_t attr_type(int32_t **slot, int32_t type) {
  if (!valid_type(type)) return KERNEL_EINVAL;
  void *cell = attr_cell(reinterpret_cast<void *const *>(slot), attr_kind::mutex);
  if (cell == nullptr) return KERNEL_EINVAL;
  std::lock_guard lock(attr_mutex);
  if (attr_cells.count(cell) == 0) return KERNEL_EINVAL;
  *static_cast<int32_t *>(cell) = type;
  return 0;
}

int32_t attr_protocol(int32_t **slot, int32_t protocol) {
  if (attr_cell(reinterpret_cast<void *const *>(slot), attr_kind::mutex) == nullptr ||
      protocol < 0 || protocol >= 3)
    return KERNEL_EINVAL;
  return 0;
}

// Condition attributes: 16 zeroed bytes nothing reads.

int32_t condattr_init(void **slot) { return attr_make(slot, 16, attr_kind::cond, 0); }

// Condition variables.

int32_t cond_init(uintptr_t *slot, const void *attr, const char *name) {
  uint64_t old = 0;
  if (!slot_value(slot, &old)) return KERNEL_EINVAL;
  uint64_t handle = 0;
  if (const int32_t error = make_cond(&handle); error != 0) return error;
  if (!set_slot(slot, handle)) {
    unmake_cond(handle);
    return KERNEL_EINVAL;
  }
  return 0;
}

int32_t cond_destroy(uintptr_t *slot) {
  uint64_t value = 0;
  if (!slot_value(slot, &value)) return KERNEL_EINVAL;
  if (value < FIRST_RECORD) return 0;
  cond_record *c = cond_table.find(value);
  if (c == nullptr) return KERNEL_EINVAL;
  if (c->waiters.load(std::memory_order_acquire) != 0) return KERNEL_EBUSY;
  if (!cond_table.destroy(value)) return KERNEL_EINVAL;
  set_slot(slot, 0);
  return 0;
}

int32_t wake(uintptr_t *slot, bool all) {
  if (slot == nullptr) return KERNEL_EINVAL;
  cond_record *c = nullptr;
  if (const int32_t error = cond_of(slot, &c); error != 0) return error;
  // Advancing the sequence before reading the waiter count pairs with a
  // waiter counting itself before it notes the sequence: either the waiter
  // notes the new value, or this call sees it and wakes it.
  c->sequence.fetch_add(1, std::memory_order_seq_cst);
  if (c->waiters.load(std::memory_order_seq_cst) != 0) futex_wake(&c->sequence, all ? INT_MAX : 1);
  wakeups.add();
  return 0;
}

int32_t cond_signal(uintptr_t *slot) { return wake(slot, false); }
int32_t cond_broadcast(uintptr_t *slot) { return wake(slot, true); }

// Waits on a (non-null) condition slot with a held mutex, until `deadline`
// when one is given. The mutex is given up entirely for the wait, however
// often the caller holds it, and held at the same depth afterwards: releasing
// one level of a recursive mutex would leave it held while waiting.
int32_t wait(uintptr_t *cond_slot, uintptr_t *mutex_slot, const timespec *deadline) {
  cond_record *c = nullptr;
  if (const int32_t error = cond_of(cond_slot, &c); error != 0) return error;
  uint64_t value = 0;
  if (!slot_value(mutex_slot, &value) || value <= MUTEX_DESTROYED) return KERNEL_EINVAL;
  mutex_record *m = mutex_table.find(value);
  if (m == nullptr) return KERNEL_EINVAL;
  const void *me = caller();
  if (m->owner.load(std::memory_order_relaxed) != me || m->depth == 0) return KERNEL_EPERM;

  // A time the host refuses is refused before the mutex is given up.
  if (deadline != nullptr && (deadline->tv_nsec < 0 || deadline->tv_nsec > 999999999))
    return KERNEL_EINVAL;

  const uint32_t depth = m->depth;
  m->owner.store(nullptr, std::memory_order_relaxed);
  m->depth = 0;
  waits.add();
  c->waiters.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t sequence = c->sequence.load(std::memory_order_seq_cst);
  m->blocked.fetch_add(1, std::memory_order_relaxed);
  m->word.release();
  const int error = futex_sleep(&c->sequence, sequence, deadline);
  m->word.take_contended(nullptr);
  c->waiters.fetch_sub(1, std::memory_order_release);
  m->blocked.fetch_sub(1, std::memory_order_release);
  m->owner.store(me, std::memory_order_relaxed);
  m->depth = depth;
  return error == ETIMEDOUT ? KERNEL_ETIMEDOUT : 0;
}

int32_t cond_wait(uintptr_t *slot, uintptr_t *mutex_slot) {
  if (slot == nullptr) return KERNEL_EINVAL;
  return wait(slot, mutex_slot, nullptr);
}

int32_t cond_timedwait(uintptr_t *slot, uintptr_t *mutex_slot, uint32_t microseconds) {
  timespec deadline{};
  if (!realtime_deadline(microseconds, &deadline)) return KERNEL_EINVAL;
  if (slot == nullptr) return KERNEL_EINVAL;
  return wait(slot, mutex_slot, &deadline);
}

// POSIX flavour: the console's errno number.

int posix_attr_init(int32_t **slot) { return posix_code(attr_init(slot)); }
int posix_attr_destroy(void **slot) { return posix_code(attr_destroy(slot)); }
int posix_attr_type(int32_t **slot, int32_t type) { return posix_code(attr_type(slot, type)); }
int posix_mutex_init(uintptr_t *slot, int32_t *const *attr) {
  return posix_code(mutex_init(slot, attr, nullptr));
}
int posix_mutex_destroy(uintptr_t *slot) { return posix_code(mutex_destroy(slot)); }
int posix_mutex_lock(uintptr_t *slot) { return posix_code(mutex_lock(slot)); }
int posix_mutex_trylock(uintptr_t *slot) { return posix_code(mutex_trylock(slot)); }
int posix_mutex_unlock(uintptr_t *slot) { return posix_code(mutex_unlock(slot)); }
int posix_cond_init(uintptr_t *slot, const void *attr) {
  return posix_code(cond_init(slot, attr, nullptr));
}
int posix_cond_destroy(uintptr_t *slot) { return posix_code(cond_destroy(slot)); }
int posix_cond_wait(uintptr_t *slot, uintptr_t *mutex_slot) {
  return posix_code(cond_wait(slot, mutex_slot));
}
int posix_cond_timedwait(uintptr_t *slot, uintptr_t *mutex_slot, const guest_timespec *guest_time) {
  guest_timespec time{};
  if (guest_time == nullptr || !guest_read(&time, guest_time) || time.tv_nsec > 999999999)
    return GUEST_EINVAL;
  if (slot == nullptr) return GUEST_EINVAL;
  const timespec deadline{static_cast<time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)};
  return posix_code(wait(slot, mutex_slot, &deadline));
}
int posix_cond_signal(uintptr_t *slot) { return posix_code(cond_signal(slot)); }
int posix_cond_broadcast(uintptr_t *slot) { return posix_code(cond_broadcast(slot)); }

const runtime_import_function mutex_functions[] = {
    {"m5-2bsNfv7s#libkernel", SYNC_HOST(condattr_init)},
    {"waPcxYiR3WA#libkernel", SYNC_HOST(attr_destroy)},
    {"0TyVk4MSLt0#libkernel", SYNC_HOST(posix_cond_init)},
    {"RXXqi4CtF8w#libkernel", SYNC_HOST(posix_cond_destroy)},
    {"Op8TBGY5KHg#libkernel", SYNC_HOST(posix_cond_wait)},
    {"27bAgiJmOh0#libkernel", SYNC_HOST(posix_cond_timedwait)},
    {"2MOy+rUfuhQ#libkernel", SYNC_HOST(posix_cond_signal)},
    {"mkx2fVhNMsg#libkernel", SYNC_HOST(posix_cond_broadcast)},
    {"2Tb92quprl0#libkernel", SYNC_HOST(cond_init)},
    {"g+PZd2hiacg#libkernel", SYNC_HOST(cond_destroy)},
    {"WKAXJ4XBPQ4#libkernel", SYNC_HOST(cond_wait)},
    {"BmMjYxmew1w#libkernel", SYNC_HOST(cond_timedwait)},
    {"kDh-NfxgMtE#libkernel", SYNC_HOST(cond_signal)},
    {"JGgj7Uvrl+A#libkernel", SYNC_HOST(cond_broadcast)},
    {"IafI2PxcPnQ#libkernel", SYNC_HOST(mutex_timedlock)},
    {"dQHWEsJtoE4#libkernel", SYNC_HOST(posix_attr_init)},
    {"mDmgMOGVUqg#libkernel", SYNC_HOST(posix_attr_type)},
    {"HF7lK46xzjY#libkernel", SYNC_HOST(posix_attr_destroy)},
    {"ttHNfU+qDBU#libkernel", SYNC_HOST(posix_mutex_init)},
    {"ltCfaGr2JGE#libkernel", SYNC_HOST(posix_mutex_destroy)},
    {"7H0iTOciTLo#libkernel", SYNC_HOST(posix_mutex_lock)},
    {"K-jXhbt2gn4#libkernel", SYNC_HOST(posix_mutex_trylock)},
    {"2Z+PpY6CaJg#libkernel", SYNC_HOST(posix_mutex_unlock)},
    {"F8bUHwAG284#libkernel", SYNC_HOST(attr_init)},
    {"iMp8QpE+XO4#libkernel", SYNC_HOST(attr_type)},
    {"smWEktiyyG0#libkernel", SYNC_HOST(attr_destroy)},
    {"1FGvU0i9saQ#libkernel", SYNC_HOST(attr_protocol)},
    {"cmo1RIYva9o#libkernel", SYNC_HOST(mutex_init)},
    {"9UK1vLZQft4#libkernel", SYNC_HOST(mutex_lock)},
    {"upoVrzMHFeE#libkernel", SYNC_HOST(mutex_trylock)},
    {"tn3VlD0hG60#libkernel", SYNC_HOST(mutex_unlock)},
    {"2Of0f+3mhhE#libkernel", SYNC_HOST(mutex_destroy)},
};

}  // namespace

int32_t sync_host_error(int host_error) {
  switch (host_error) {
    case 0:
      return 0;
    case EPERM:
      return KERNEL_EPERM;
    case EAGAIN:
      return KERNEL_EAGAIN;
    case ENOMEM:
      return KERNEL_ENOMEM;
    case EBUSY:
      return KERNEL_EBUSY;
    case EINVAL:
      return KERNEL_EINVAL;
    case EDEADLK:
      return KERNEL_EDEADLK;
    default:
      return 1;
  }
}

int32_t orbis_error(int host_error) {
  const int32_t code = sync_host_error(host_error);
  if (code == 1) {
    fprintf(stderr, "STOP: unmapped host pthread error %d\n", host_error);
    runtime_exit(21);
  }
  return code;
}

bool realtime_deadline(uint32_t microseconds, timespec *deadline) {
  if (clock_gettime(CLOCK_REALTIME, deadline) != 0) return false;
  deadline->tv_sec += microseconds / 1000000;
  deadline->tv_nsec += static_cast<long>(microseconds % 1000000) * 1000;
  if (deadline->tv_nsec >= 1000000000) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000;
  }
  return true;
}

extern "C" {

void *runtime_mutex_resolve(const char *name) {
  for (const runtime_import_function &row : mutex_functions) {
    if (strcmp(row.import_name, name) == 0) return row.function;
  }
  return nullptr;
}

void runtime_mutex_report(void) {
  printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", mutexes_created.get(),
         locks.get(), unlocks.get());
  printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n", conds_created.get(),
         waits.get(), wakeups.get());
}

}  // extern "C"
