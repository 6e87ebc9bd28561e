// Wait and wake on a 32-bit word: a short spin, then a kernel futex sleep
// while the word still holds the expected value.
#pragma once

#include <atomic>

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

} // namespace Common
