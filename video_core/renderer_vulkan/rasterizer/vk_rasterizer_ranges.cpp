/*
 * Keeps the mapped guest ranges in an interval set behind a reader-writer lock built from a mutex,
 * a condition variable, a reader count and a writer flag. The mutex guards the count and flag only
 * and is let go before the set is used; the flag or count is what holds others off meanwhile.
 * Queries take the shared side through SharedHold, while changes take the exclusive side directly.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_ranges.h"

#include "common/recursive_lock.h"

namespace Vulkan {

using Common::Detail::DecrementRecursiveLock;
using Common::Detail::IncrementRecursiveLock;
using Common::Detail::RecursiveLockType;

namespace {

using Interval = boost::icl::interval_set<u64>::interval_type;

// A held shared lock, released at scope end.
class SharedHold {
public:
    explicit SharedHold(const MappedRanges& ranges_) : ranges{ranges_} {
        ranges.LockShared();
    }
    ~SharedHold() {
        ranges.UnlockShared();
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

private:
    const MappedRanges& ranges;
};

} // namespace

void MappedRanges::LockShared() const {
    // The per-thread count answers true for the outermost hold alone; nested holds return here and
    // leave readers as it is.
    if (!IncrementRecursiveLock(const_cast<MappedRanges*>(this), RecursiveLockType::Shared)) {
        return;
    }
    std::unique_lock lock{mutex};
    // Waits for an active writer, not for one still queued.
    changed.wait(lock, [this] { return !writer; });
    ++readers;
}

void MappedRanges::UnlockShared() const {
    if (!DecrementRecursiveLock(const_cast<MappedRanges*>(this), RecursiveLockType::Shared)) {
        return;
    }
    std::scoped_lock lock{mutex};
    // Readers wait only for the writer, so nobody can go on until the last reader leaves.
    if (--readers == 0) {
        changed.notify_all();
    }
}

void MappedRanges::LockExclusive() const {
    std::unique_lock lock{mutex};
    changed.wait(lock, [this] { return !writer && readers == 0; });
    writer = true;
}

void MappedRanges::UnlockExclusive() const {
    std::scoped_lock lock{mutex};
    writer = false;
    changed.notify_all();
}

void MappedRanges::Add(u64 address, u64 end) {
    if (end <= address) {
        return;
    }
    LockExclusive();
    set.add(Interval::right_open(address, end));
    UnlockExclusive();
}

void MappedRanges::Subtract(u64 address, u64 end) {
    if (end <= address) {
        return;
    }
    LockExclusive();
    set.subtract(Interval::right_open(address, end));
    UnlockExclusive();
}

bool MappedRanges::Contains(u64 address, u64 size) const {
    if (size == 0 || address + size < address) {
        return false;
    }
    SharedHold hold{*this};
    const auto it = set.find(address);
    // One interval is enough to look at, because touching ranges have been joined: any gap ends
    // it.
    return it != set.end() && it->upper() >= address + size;
}

bool MappedRanges::IntervalOf(u64 address, u64& start, u64& end) const {
    SharedHold hold{*this};
    const auto it = set.find(address);
    if (it == set.end()) {
        return false;
    }
    start = it->lower();
    end = it->upper();
    return true;
}

size_t MappedRanges::IntervalCount() const {
    SharedHold hold{*this};
    return boost::icl::interval_count(set);
}

} // namespace Vulkan
