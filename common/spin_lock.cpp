/*
 * Handles what the inline lock and unlock leave over: a word that was already held, and a release
 * that may have to wake a sleeper, both steered by one setting cached for the process.
 */
#include "common/spin_lock.h"

#include <immintrin.h>

#include <cstdlib>

#include "common/futex.h"
#include "common/switches.h"

namespace Common {

s32 Detail::ReadSpinLockPark() {
    // Every thread computes the same value, so racing readers agree.
    const s32 setting = static_cast<s32>(Switch::ParkSpins(std::getenv("ORVANE_SPINLOCK_PARK")));
    g_spinlock_park.store(setting, std::memory_order_relaxed);
    return setting;
}

void SpinLock::LockSlow() {
    const u32 spins = SpinLockParkSetting();
    if (spins != 0) {
        LockPark(spins);
        return;
    }
    while (word.exchange(1, std::memory_order_acquire) != 0) {
        _mm_pause();
    }
}

// A waiter that leaves the spin loop takes the word as 2, even if nobody else sleeps: that costs
// at most a needless wake, while 1 could strand a remaining sleeper.
void SpinLock::LockPark(u32 spins) {
    for (u32 round = 0; round < spins; ++round) {
        _mm_pause();
        if (word.load(std::memory_order_relaxed) == 0) {
            u32 expected = 0;
            if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
        }
    }
    // Mark the word as having sleepers; whoever unlocks it wakes one.
    while (word.exchange(2, std::memory_order_acquire) != 0) {
        FutexWait(&word, 2);
    }
}

void SpinLock::UnlockParked() {
    if (word.exchange(0, std::memory_order_release) == 2) {
        FutexWakeOne(&word);
    }
}

} // namespace Common
