// A spin lock in one 32-bit word that can park contended waiters in the
// kernel: 0 free, 1 held, 2 held with possible sleepers. Parking is chosen
// once per process by ORVANE_SPINLOCK_PARK (off when unset).
#pragma once

#include <atomic>

#include "common/types.h"

namespace Common {

namespace Detail {
// Spin rounds before parking: -1 until read, then 0 (off) or the rounds.
inline std::atomic<s32> g_spinlock_park{-1};
s32 ReadSpinLockPark();
} // namespace Detail

// Spin rounds before parking; 0 when parking is off. Read once.
inline u32 SpinLockParkSetting() {
    const s32 setting = Detail::g_spinlock_park.load(std::memory_order_relaxed);
    return static_cast<u32>(setting >= 0 ? setting : Detail::ReadSpinLockPark());
}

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

    void unlock() {
        if (SpinLockParkSetting() == 0) [[likely]] {
            word.store(0, std::memory_order_release);
            return;
        }
        UnlockParked();
    }

    // The contended path with parking: spin up to `spins` rounds, then sleep
    // on the word.
    void LockPark(u32 spins);

private:
    void LockSlow();
    void UnlockParked();

    std::atomic<u32> word{0};
};

} // namespace Common
