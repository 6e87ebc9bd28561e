// The guest ranges mapped for the GPU: a joining interval set of 64-bit
// addresses (right-open intervals; touching or overlapping ranges become
// one) behind a reader-writer lock of its own. Readers take the lock through
// the per-thread recursion registry, so a thread that already reads (the
// resource binding, say) may ask again without waiting; writers are not
// recursive. Only mapped memory is ever handed to the caches.
#pragma once

#include <condition_variable>
#include <mutex>

#include <boost/icl/interval_set.hpp>

#include "common/types.h"

namespace Vulkan {

class MappedRanges {
public:
    MappedRanges() = default;
    MappedRanges(const MappedRanges&) = delete;
    MappedRanges& operator=(const MappedRanges&) = delete;

    // Under the exclusive hold: joins [address, end) into the set, or cuts
    // it out. An empty range changes nothing.
    void Add(u64 address, u64 end);
    void Subtract(u64 address, u64 end);

    // True when every byte of [address, address + size) lies in the set;
    // false for size 0 and for a range that wraps past 2^64.
    bool Contains(u64 address, u64 size) const;
    // The interval holding `address`: its start and exclusive end. False
    // when no interval holds it (an address at an interval's end is
    // outside).
    bool IntervalOf(u64 address, u64& start, u64& end) const;

    // The shared hold, recursive per thread; the outermost hold waits while
    // a writer holds the lock.
    void LockShared() const;
    void UnlockShared() const;
    // The exclusive hold: waits for the writer and every reader to leave.
    void LockExclusive() const;
    void UnlockExclusive() const;

    // The number of intervals (tests).
    size_t IntervalCount() const;

private:
    boost::icl::interval_set<u64> set;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable u32 readers = 0;
    mutable bool writer = false;
};

} // namespace Vulkan
