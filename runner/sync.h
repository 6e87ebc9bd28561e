// What the synchronisation families share: mutexes and condition variables
// (mutex.cpp), read-write locks (rwlock.cpp), semaphores (sema.cpp) and event
// flags (eventflag.cpp). Their console functions are private to each unit and
// reached through the family's resolver.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "runner/kernel.h"

// Console codes of the synchronisation calls beyond those in kernel.h.
constexpr int32_t KERNEL_EPERM = static_cast<int32_t>(0x80020001u);
constexpr int32_t KERNEL_EACCES = static_cast<int32_t>(0x8002000Du);  // deleted while waiting
constexpr int32_t KERNEL_EBUSY = static_cast<int32_t>(0x80020010u);
constexpr int32_t KERNEL_ENOSPC = static_cast<int32_t>(0x8002001Cu);
constexpr int32_t KERNEL_ETIMEDOUT = static_cast<int32_t>(0x8002003Cu);
constexpr int32_t KERNEL_ECANCELED = static_cast<int32_t>(0x80020055u);

// A host function as an entry of a family's table; spelled out so that the
// table is constant-initialised and complete before any static constructor
// runs.
#define SYNC_HOST(function) reinterpret_cast<void *>(function)

// A guest object's pointer-sized slot as the word the guarded accesses of
// guest_copy.h read and write.
inline uint64_t *slot_word(uintptr_t *slot) { return reinterpret_cast<uint64_t *>(slot); }

// Sleeps while the futex word holds `expected`, until a wake or the realtime
// `deadline` (null: none). 0 when woken (also spuriously, or when the word
// had changed already), ETIMEDOUT once the deadline has passed. The lock
// words of mutexes, condition variables and read-write locks sleep on it.
inline int futex_sleep(std::atomic<uint32_t> *word, uint32_t expected, const timespec *deadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  // The kernel refuses a time before 1970 rather than let it pass.
  if (deadline != nullptr && deadline->tv_sec < 0) return ETIMEDOUT;
  const long done = syscall(SYS_futex, reinterpret_cast<uint32_t *>(word),
                            FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, expected,
                            deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return done == 0 || errno != ETIMEDOUT ? 0 : ETIMEDOUT;
}

inline void futex_wake(std::atomic<uint32_t> *word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count,
          nullptr, nullptr, 0);
}

// A statistics counter. Updates are plain relaxed load and store, so two
// threads counting at once may lose one; the counters only feed the report.
struct sync_counter {
  std::atomic<size_t> value{0};
  void add() { value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  size_t get() const { return value.load(std::memory_order_relaxed); }
};

// The console code of a host pthread error (EPERM, EAGAIN, ENOMEM, EBUSY,
// EINVAL, EDEADLK or 0), or 1 when the error has no console code.
int32_t sync_host_error(int host_error);

// Host pthread error -> console code (mutex.cpp). An error without a console
// code prints "STOP: unmapped host pthread error %d" and exits with 21.
int32_t orbis_error(int host_error);

// The realtime clock plus `microseconds`, or false when the clock fails.
bool realtime_deadline(uint32_t microseconds, timespec *deadline);

// Monotonic deadlines of the kernel objects (sema.cpp): nanoseconds now (a
// failed clock read exits with 1), the host time of a deadline, and the whole
// microseconds left before it (0 once passed).
uint64_t monotonic_now_ns(void);
timespec monotonic_timespec(uint64_t nanoseconds);
uint32_t microseconds_left(uint64_t deadline_ns);

extern "C" {
// The number of threads queued on a semaphore; 0 for an unknown id.
int runtime_sema_waiters(uint32_t id);
}

// The number of threads waiting on an event flag; 0 for an unknown id.
int32_t eventflag_waiters(uint64_t id);
