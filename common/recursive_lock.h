// Per-thread recursion counts for re-entrant locks: the first acquisition by
// a thread really locks, later ones only count.
#pragma once

#include "common/types.h"

namespace Common::Detail {

enum class RecursiveLockType : u32 {
    None = 0,
    Shared = 1,
    Exclusive = 2,
};

// True when the caller must really acquire `lock`. Re-entering with another
// kind is fatal.
bool IncrementRecursiveLock(void* lock, RecursiveLockType kind);
// True when the caller must really release `lock`. A mismatched kind or an
// unbalanced release is fatal.
bool DecrementRecursiveLock(void* lock, RecursiveLockType kind);

} // namespace Common::Detail
