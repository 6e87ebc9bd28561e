// Read-write locks on lock words of the runner's own, which sleep on futexes
// as mutexes do: the number of readers, a writer bit and a bit saying that
// threads may sleep on the word. An uncontended read or write lock is one
// compare-and-swap and its unlock one atomic operation; readers are let in
// while no writer holds the lock, waiting writers or not, as the host's
// default lock does. A lock word neither says who holds it nor refuses its
// holder's own re-entry the console's way, so the lock records its writer
// and each thread counts its own read holds in a small table of its own;
// re-entry and release are checked against them. Taking and releasing a lock
// touch only the lock and the calling thread's state: no global mutex and no
// allocation.
//
// Records live in one fixed arena (reserved at the first lock) and are
// reused, never returned to the host. A lock is named by a handle {kind tag,
// generation, index} as mutexes are (handle_table.h): the index picks the
// record, and the handle names a lock only while the record's state word
// holds that generation and "live". Each use of a record raises its
// generation, so a copy of a destroyed lock's slot never names the lock made
// in its place later; a record whose generation has reached its last value
// is retired rather than reused, so that no generation comes round again.
// While a thread is inside a call on a lock it publishes
// the record in its own announcement slot; destroying a lock marks it dying
// and is refused as busy while any thread announces it or anyone holds it.
// The registry mutex serialises only creation, destruction and the report.
//
// An announcement and the state read after it, against the dying mark and the announcements read
// after it, need a full fence on both sides. The calls pay only a compiler barrier: destroying
// runs the process-wide barrier of membarrier(2) (MEMBARRIER_CMD_PRIVATE_EXPEDITED), which puts a
// full fence into every running thread of the process. Where the kernel does not offer it (and
// under ThreadSanitizer, which does not know it) both sides take the fence themselves.
//
// A guest lock is one pointer-sized slot: 0 not created yet (made at first
// use), 1 destroyed, otherwise its handle. The slot is read and written in
// place through the guarded word accesses of guest_copy.h and its value is
// used only when it names a live record, so a slot at a bad address or
// holding anything else (garbage, another kind's handle, a destroyed lock's
// handle) is invalid.
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runner/families.h"
#include "runner/guest_copy.h"
#include "runner/lifecycle.h"
#include "runner/sync.h"

namespace {

constexpr uintptr_t LOCK_DESTROYED = 1;
constexpr size_t MAX_LOCKS = 65536;  // live at once

// A record's state word: its generation above the two state bits. A zero
// page is an unused record of generation 0.
enum record_state : uint32_t { UNUSED, LIVE, DYING };
constexpr uint32_t STATE_BITS = 2, STATE_MASK = (1u << STATE_BITS) - 1;
constexpr uint32_t GENERATION_MASK = 0xFFFFFF;

// A handle: the kind tag in bits 56-63, the generation in bits 32-55, the
// record's index below.
constexpr uint64_t RW_TAG = 0x52;

constexpr uint32_t state_word(uint32_t generation, record_state state) {
  return (generation << STATE_BITS) | state;
}

constexpr uint64_t rw_handle(uint32_t generation, uint32_t index) {
  return (RW_TAG << 56) | (uint64_t{generation} << 32) | index;
}

struct rw_record;
// Under the registry mutex: an unused record goes back for reuse unless its
// generation has no next value.
void give_back(rw_record *r, uint32_t generation);

// The lock word: readers in bits 0-29, the writer bit, the sleepers bit.
// Every release that finds the sleepers bit and leaves the lock free of the
// holders a sleeper waits for clears the bit and wakes every sleeper; those
// that still find the lock held mark it again.
struct rw_word {
  static constexpr uint32_t WRITER = 1u << 30, SLEEPERS = 1u << 31, READERS = WRITER - 1;
  std::atomic<uint32_t> state{0};

  // 0, EBUSY while a writer holds it, EAGAIN with every reader place taken.
  int try_read() {
    uint32_t s = state.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & WRITER) != 0) return EBUSY;
      if ((s & READERS) == READERS) return EAGAIN;
      if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return 0;
    }
  }

  // 0, or EBUSY while anyone holds it.
  int try_write() {
    uint32_t s = state.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & ~SLEEPERS) != 0) return EBUSY;
      if (state.compare_exchange_weak(s, s | WRITER, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return 0;
    }
  }

  // Takes the lock, sleeping while it is held the way that keeps the caller
  // out, until the realtime `deadline` when one is given: 0, EAGAIN (reader
  // places) or ETIMEDOUT.
  int take(bool writer, const timespec *deadline) {
    for (;;) {
      const int tried = writer ? try_write() : try_read();
      if (tried != EBUSY) return tried;
      uint32_t s = state.load(std::memory_order_relaxed);
      if ((writer ? s & ~SLEEPERS : s & WRITER) == 0) continue;  // let go meanwhile
      if ((s & SLEEPERS) == 0 &&
          !state.compare_exchange_weak(s, s | SLEEPERS, std::memory_order_relaxed))
        continue;
      if (futex_sleep(&state, s | SLEEPERS, deadline) == ETIMEDOUT) return ETIMEDOUT;
    }
  }

  void release_read() {
    const uint32_t left = state.fetch_sub(1, std::memory_order_release) - 1;
    if ((left & READERS) == 0 && (left & SLEEPERS) != 0) wake_sleepers();
  }

  void release_write() {
    if ((state.fetch_and(~WRITER, std::memory_order_release) & SLEEPERS) != 0) wake_sleepers();
  }

  void wake_sleepers() {
    state.fetch_and(~SLEEPERS, std::memory_order_relaxed);
    futex_wake(&state, INT_MAX);
  }
};

struct alignas(64) rw_record {
  rw_word word;
  std::atomic<uint32_t> state;    // state_word: generation and state
  std::atomic<uintptr_t> writer;  // the writing thread's token, 0 for none
  rw_record *next_free;
};

// One per host thread that has used a lock, never freed; a thread that ends
// hands its entry to the next new thread. It holds the thread's announcement
// and its share of the counters.
struct alignas(64) thread_entry {
  std::atomic<rw_record *> inside{nullptr};
  std::atomic<bool> taken{true};
  sync_counter reads, writes, unlocks;
  thread_entry *next = nullptr;
};

// Acquire modes; the odd ones take the lock for writing.
enum rw_mode : int { READ, WRITE, TRY_READ, TRY_WRITE, TIMED_READ, TIMED_WRITE };

std::mutex registry_mutex;
// Reserved at the first lock, untouched pages until records are used.
std::atomic<rw_record *> arena{nullptr};
size_t arena_used;     // records ever handed out
rw_record *free_list;  // destroyed records ready for reuse
std::atomic<thread_entry *> rw_threads{nullptr};
size_t rw_created_count;

void give_back(rw_record *r, uint32_t generation) {
  if (generation == GENERATION_MASK) return;
  r->next_free = free_list;
  free_list = r;
}

// Whether destroying fences every thread through membarrier(2); set before
// the arena is published, so every call on a record sees it.
std::atomic<bool> process_barrier{false};

bool register_process_barrier() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
}

// The calls' side of the fence: a compiler barrier when destroying fences
// every thread.
void announce_fence() {
  if (process_barrier.load(std::memory_order_relaxed)) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// Destroying's side: every running thread of the process passes a full
// fence before this returns.
void destroy_fence() {
  if (!process_barrier.load(std::memory_order_relaxed) ||
      syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A failing barrier after a registration that held cannot be made up
    // for on this side alone.
    if (process_barrier.load(std::memory_order_relaxed)) {
      fprintf(stderr, "STOP: membarrier failed after its registration\n");
      runtime_exit(21);
    }
  }
}

// The calling thread's entry and its read holds (record, depth), the latter
// kept without zero depths.
struct rw_thread_state {
  thread_entry *entry = nullptr;
  std::vector<std::pair<const rw_record *, uint32_t>> reads;
  ~rw_thread_state();
};
thread_local rw_thread_state rw_self;
// &rw_self once the thread has its entry. A trivially destructible
// thread-local is read without the guard each use of rw_self passes (its
// first use registers the destructor).
thread_local rw_thread_state *rw_state = nullptr;

rw_thread_state::~rw_thread_state() {
  rw_state = nullptr;
  if (entry != nullptr) entry->taken.store(false, std::memory_order_release);
}

[[gnu::noinline]] rw_thread_state &my_state_slow() {
  rw_state = &rw_self;
  if (rw_self.entry != nullptr) return rw_self;
  std::lock_guard lock(registry_mutex);
  for (thread_entry *e = rw_threads.load(std::memory_order_acquire); e != nullptr; e = e->next) {
    bool free = false;
    if (!e->taken.load(std::memory_order_relaxed) && e->taken.compare_exchange_strong(free, true)) {
      rw_self.entry = e;
      return rw_self;
    }
  }
  thread_entry *e = new thread_entry;
  e->next = rw_threads.load(std::memory_order_relaxed);
  rw_threads.store(e, std::memory_order_release);
  rw_self.reads.reserve(8);
  rw_self.entry = e;
  return rw_self;
}

// The calling thread's state, its entry made or taken over at the first call.
inline rw_thread_state &my_state() {
  if (rw_thread_state *state = rw_state; state != nullptr) [[likely]]
    return *state;
  return my_state_slow();
}

thread_entry *my_entry() { return my_state().entry; }

uintptr_t my_token() { return reinterpret_cast<uintptr_t>(my_entry()); }

// The calling thread's read depth on `r`, or null when it holds no read.
uint32_t *my_reads(const rw_record *r) {
  for (auto &[record, depth] : my_state().reads) {
    if (record == r) return &depth;
  }
  return nullptr;
}

void forget_reads(const rw_record *r) {
  auto &reads = my_state().reads;
  for (auto &entry : reads) {
    if (entry.first != r) continue;
    entry = reads.back();
    reads.pop_back();
    return;
  }
}

// Host error -> console code; the time-out is the console's too.
int32_t error(int host_error) {
  if (host_error == 0) return 0;
  if (host_error == ETIMEDOUT) return KERNEL_ETIMEDOUT;
  const int32_t code = sync_host_error(host_error);
  if (code == 1) {
    fprintf(stderr, "STOP: unmapped rwlock error %d\n", host_error);
    runtime_exit(21);
  }
  return code;
}

// The record a slot value's index picks and the state word it holds while
// the value names it (its generation, live); null for a value that is not a
// handle of this kind with an index inside the arena. Whether the record is
// that lock is for the caller to compare, once it has announced itself.
rw_record *record_at(uint64_t value, uint32_t *live) {
  rw_record *const records = arena.load(std::memory_order_acquire);
  const uint32_t index = static_cast<uint32_t>(value);
  if (records == nullptr || (value >> 56) != RW_TAG || index >= MAX_LOCKS) return nullptr;
  *live = state_word(static_cast<uint32_t>(value >> 32) & GENERATION_MASK, LIVE);
  return &records[index];
}

// Under the registry mutex; a slot that cannot be written gets no lock.
int32_t make_lock(uintptr_t *slot) {
  rw_record *records = arena.load(std::memory_order_relaxed);
  if (records == nullptr) {
    void *reserved = mmap(nullptr, MAX_LOCKS * sizeof(rw_record), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return KERNEL_ENOMEM;
    records = static_cast<rw_record *>(reserved);  // zero pages: every record UNUSED
    process_barrier.store(register_process_barrier(), std::memory_order_relaxed);
    arena.store(records, std::memory_order_release);
  }
  rw_record *r = free_list;
  if (r == nullptr && arena_used == MAX_LOCKS) return KERNEL_ENOMEM;
  if (r != nullptr) {
    free_list = r->next_free;
  } else {
    r = &records[arena_used++];
  }
  // The record is live under its next generation before any thread can read
  // its handle from the slot.
  const uint32_t generation =
      ((r->state.load(std::memory_order_relaxed) >> STATE_BITS) + 1) & GENERATION_MASK;
  r->word.state.store(0, std::memory_order_relaxed);
  r->writer.store(0, std::memory_order_relaxed);
  r->state.store(state_word(generation, LIVE), std::memory_order_release);
  if (!guest_word_store(slot_word(slot),
                        rw_handle(generation, static_cast<uint32_t>(r - records)))) {
    r->state.store(state_word(generation, UNUSED), std::memory_order_release);
    give_back(r, generation);
    return KERNEL_EINVAL;
  }
  ++rw_created_count;
  return 0;
}

// Announces the calling thread inside a call on the lock `slot` names and
// returns the record, or sets `result` and returns null. A lock being
// destroyed is waited out: the destroyer sees the announcement and refuses.
// The slot's value after making the lock of a slot that holds 0; false with
// `result` set when it cannot be read or the lock cannot be made.
[[gnu::noinline]] bool create_at_first_use(uintptr_t *slot, uint64_t *value, int32_t *result) {
  std::lock_guard lock(registry_mutex);
  if (!guest_word_load(slot_word(slot), value)) {
    *result = KERNEL_EINVAL;
    return false;
  }
  if (*value == 0) {
    if (const int32_t e = make_lock(slot); e != 0) {
      *result = e;
      return false;
    }
    guest_word_load(slot_word(slot), value);
  }
  return true;
}

inline rw_record *enter(uintptr_t *slot, bool create, int32_t *result) {
  thread_entry *me = my_entry();
  uint64_t value = 0;
  if (!guest_word_load(slot_word(slot), &value)) {
    *result = KERNEL_EINVAL;
    return nullptr;
  }
  if (value == 0 && create && !create_at_first_use(slot, &value, result)) return nullptr;
  uint32_t live = 0;
  rw_record *r = record_at(value, &live);
  if (r == nullptr) {
    *result = KERNEL_EINVAL;
    return nullptr;
  }
  me->inside.store(r, std::memory_order_relaxed);
  announce_fence();
  for (;;) {
    const uint32_t state = r->state.load(std::memory_order_acquire);
    if (state == live) [[likely]]
      return r;
    if (state != (live ^ LIVE ^ DYING)) break;  // another generation, or not in use
    std::this_thread::yield();
  }
  me->inside.store(nullptr, std::memory_order_release);
  *result = KERNEL_EINVAL;
  return nullptr;
}

int32_t leave(int32_t result) {
  my_entry()->inside.store(nullptr, std::memory_order_release);
  return result;
}

int take_lock(rw_record *r, int m, const guest_timespec *time) {
  const bool writer = (m & 1) != 0;
  if (m == READ || m == WRITE) return r->word.take(writer, nullptr);
  const int tried = writer ? r->word.try_write() : r->word.try_read();
  if (tried != EBUSY || m == TRY_READ || m == TRY_WRITE) return tried;
  // A free lock is taken without looking at the time.
  if (time == nullptr || time->tv_nsec < 0 || time->tv_nsec > 999999999) return EINVAL;
  const timespec until{static_cast<time_t>(time->tv_sec), static_cast<long>(time->tv_nsec)};
  return r->word.take(writer, &until);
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
  int32_t failure = 0;
  rw_record *r = enter(slot, true, &failure);
  if (r == nullptr) return failure;
  const uintptr_t me = my_token();
  uint32_t *reads = my_reads(r);
  if (r->writer.load(std::memory_order_relaxed) == me || (writer && reads != nullptr))
    return leave(attempt ? KERNEL_EBUSY : KERNEL_EDEADLK);
  if (!writer && reads != nullptr && *reads == 0xFFFFFFFFu) return leave(KERNEL_EAGAIN);
  const int result = take_lock(r, m, time);
  if (result == 0 && writer) {
    r->writer.store(me, std::memory_order_relaxed);
    my_entry()->writes.add();
  } else if (result == 0) {
    if (reads != nullptr) {
      ++*reads;
    } else {
      my_state().reads.emplace_back(r, 1);
    }
    my_entry()->reads.add();
  }
  return leave(error(result));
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
      runtime_exit(21);
    }
    return KERNEL_EINVAL;
  }
  std::lock_guard lock(registry_mutex);
  return make_lock(slot);
}

// Busy while any thread is inside a call on the lock or anyone holds it.
int32_t rw_destroy(uintptr_t *slot) {
  if (slot == nullptr) return KERNEL_EINVAL;
  std::lock_guard lock(registry_mutex);
  uint64_t value = 0;
  if (!guest_word_load(slot_word(slot), &value)) return KERNEL_EINVAL;
  if (value == 0) return 0;
  uint32_t live = 0;
  rw_record *r = record_at(value, &live);
  const uint32_t dying = live ^ LIVE ^ DYING, unused = live ^ LIVE;
  if (r == nullptr || !r->state.compare_exchange_strong(live, dying, std::memory_order_seq_cst))
    return KERNEL_EINVAL;
  destroy_fence();
  bool busy = false;
  for (thread_entry *e = rw_threads.load(std::memory_order_acquire); e != nullptr; e = e->next)
    busy = busy || e->inside.load(std::memory_order_seq_cst) == r;
  if (busy || r->word.try_write() != 0) {
    r->state.store(live, std::memory_order_seq_cst);
    return KERNEL_EBUSY;
  }
  r->state.store(unused, std::memory_order_seq_cst);
  give_back(r, unused >> STATE_BITS);
  guest_word_store(slot_word(slot), LOCK_DESTROYED);
  return 0;
}

int32_t rw_unlock(uintptr_t *slot) {
  if (slot == nullptr) return KERNEL_EINVAL;
  int32_t failure = 0;
  rw_record *r = enter(slot, false, &failure);
  if (r == nullptr) return failure;
  const uintptr_t me = my_token();
  if (r->writer.load(std::memory_order_relaxed) == me) {
    r->writer.store(0, std::memory_order_relaxed);
    r->word.release_write();
  } else if (uint32_t *reads = my_reads(r); reads != nullptr) {
    r->word.release_read();
    if (--*reads == 0) forget_reads(r);
  } else {
    return leave(KERNEL_EPERM);
  }
  my_entry()->unlocks.add();
  return leave(0);
}

const runtime_import_function rwlock_functions[] = {
    {"6ULAa0fq4jA#libkernel", SYNC_HOST(rw_init)},
    {"BB+kb08Tl9A#libkernel", SYNC_HOST(rw_destroy)},
    {"Ox9i0c7L5w0#libkernel", SYNC_HOST(rw_read)},
    {"mqdNorrB+gI#libkernel", SYNC_HOST(rw_write)},
    {"XD3mDeybCnk#libkernel", SYNC_HOST(rw_tryread)},
    {"bIHoZCTomsI#libkernel", SYNC_HOST(rw_trywrite)},
    {"+L98PIbGttk#libkernel", SYNC_HOST(rw_unlock)},
    {"iPtZRWICjrM#libkernel", SYNC_HOST(rw_timedread)},
    {"adh--6nIqTk#libkernel", SYNC_HOST(rw_timedwrite)},
};

}  // namespace

extern "C" {

void *runtime_rwlock_resolve(const char *name) {
  for (const runtime_import_function &row : rwlock_functions) {
    if (strcmp(row.import_name, name) == 0) return row.function;
  }
  return nullptr;
}

void runtime_rwlock_report(void) {
  std::lock_guard lock(registry_mutex);
  size_t reads = 0, writes = 0, unlocks = 0;
  for (const thread_entry *e = rw_threads.load(std::memory_order_acquire); e != nullptr;
       e = e->next) {
    reads += e->reads.get();
    writes += e->writes.get();
    unlocks += e->unlocks.get();
  }
  printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", rw_created_count,
         reads, writes, unlocks);
}

}  // extern "C"
