#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace Common::Detail {

namespace {
struct RecursiveLockState {
    RecursiveLockType kind = RecursiveLockType::None;
    u32 count = 0;
};
thread_local std::unordered_map<void*, RecursiveLockState> t_recursive_locks;
} // namespace

bool IncrementRecursiveLock(void* lock, RecursiveLockType kind) {
    auto& state = t_recursive_locks[lock];
    if (state.count > 0) {
        ASSERT(state.kind == kind);
        ++state.count;
        return false;
    }
    ASSERT(state.kind == RecursiveLockType::None);
    state.kind = kind;
    state.count = 1;
    return true;
}

bool DecrementRecursiveLock(void* lock, RecursiveLockType kind) {
    const auto it = t_recursive_locks.find(lock);
    ASSERT(it != t_recursive_locks.end());
    auto& state = it->second;
    ASSERT(state.kind == kind && state.count > 0);
    if (--state.count == 0) {
        t_recursive_locks.erase(it);
        return true;
    }
    return false;
}

} // namespace Common::Detail
