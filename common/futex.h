// Wait and wake on a 32-bit word: a short spin, then a kernel futex sleep
// while the word still holds the expected value.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "common/types.h"

namespace Common {

// Returns once the word differs from `expected`; may return spuriously.
inline void FutexWait(std::atomic<u32>* word, u32 expected) {
    word->wait(expected, std::memory_order_acquire);
}

// Wakes one waiter of the word, if any.
inline void FutexWakeOne(std::atomic<u32>* word) {
    word->notify_one();
}

// The bare kernel calls, for paths that must stay async-signal-safe (no
// lock, no allocation, nothing shared with the library's waiter table): a
// waiter and its wakers both use these. Words are process-private; errno
// is left as it was, so a signal handler may call them.
//
// Sleeps while the word holds `expected`, at most `timeout` (relative; null
// for no limit). Returns on a wake, a changed word, the timeout or a
// signal: the caller re-reads the word.
inline void FutexSleep(std::atomic<u32>* word, u32 expected, const timespec* timeout = nullptr) {
    static_assert(sizeof(std::atomic<u32>) == sizeof(u32));
    const int saved = errno;
    syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr,
            0);
    errno = saved;
}

// Wakes up to `count` sleepers of the word. The word may be gone by now (a
// waiter that saw its change returned): the kernel only looks the address
// up, and a sleeper it wakes there re-reads its own word.
inline void FutexWake(std::atomic<u32>* word, int count = INT_MAX) {
    const int saved = errno;
    syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
            0);
    errno = saved;
}

} // namespace Common
