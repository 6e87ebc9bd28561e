#include "common/recursive_lock.h"

#include <array>
#include <cstddef>

#include "common/assert.h"

namespace Common::Detail {

namespace {
struct RecursiveLockState {
    void* lock = nullptr;
    RecursiveLockType kind = RecursiveLockType::None;
    u32 count = 0;
};
// A fixed table, not a map: a guest fault handler takes these locks, so the
// counts may neither allocate nor register a destructor at thread exit when
// a thread first uses them.
constexpr std::size_t kMaxHeldLocks = 8;
thread_local std::array<RecursiveLockState, kMaxHeldLocks> t_recursive_locks{};
} // namespace

bool IncrementRecursiveLock(void* lock, RecursiveLockType kind) {
    RecursiveLockState* free_state = nullptr;
    for (auto& state : t_recursive_locks) {
        if (state.lock == lock) {
            ASSERT(state.kind == kind);
            ++state.count;
            return false;
        }
        if (free_state == nullptr && state.lock == nullptr) {
            free_state = &state;
        }
    }
    ASSERT_MSG(free_state != nullptr, "a thread holds more than {} re-entrant locks at once",
               kMaxHeldLocks);
    *free_state = {lock, kind, 1};
    return true;
}

bool DecrementRecursiveLock(void* lock, RecursiveLockType kind) {
    for (auto& state : t_recursive_locks) {
        if (state.lock != lock) {
            continue;
        }
        ASSERT(state.kind == kind && state.count > 0);
        if (--state.count == 0) {
            state = {};
            return true;
        }
        return false;
    }
    ASSERT_MSG(false, "a re-entrant lock is released by a thread that does not hold it");
    return false;
}

} // namespace Common::Detail
