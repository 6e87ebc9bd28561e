// A spin lock in one 32-bit word that can park contended waiters in the
// kernel: 0 free, 1 held, 2 held with possible sleepers. Parking is chosen
// once per process by ORVANE_SPINLOCK_PARK (off when unset).
#pragma once

#include <atomic>

#include "common/types.h"

namespace Common {

// Spin rounds before parking; 0 when parking is off. Read once.
u32 SpinLockParkSetting();

class SpinLock {
public:
    void lock() {
        u32 expected = 0;
        if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) [[likely]] {
            return;
        }
        LockSlow();
    }

    bool try_lock() {
        u32 expected = 0;
        return word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed);
    }

    void unlock();

    // The contended path with parking: spin up to `spins` rounds, then sleep
    // on the word.
    void LockPark(u32 spins);

private:
    void LockSlow();

    std::atomic<u32> word{0};
};

} // namespace Common
