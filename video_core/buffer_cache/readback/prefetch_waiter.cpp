// The prefetch waiter threads and the prefetchers' device-free rules.
#include "video_core/buffer_cache/readback/prefetch_waiter.h"

#include <algorithm>

#include "common/thread.h"

namespace VideoCore {

PrefetchWaiter::PrefetchWaiter(std::string name_, Serve serve_)
    : name{std::move(name_)}, serve{std::move(serve_)} {}

PrefetchWaiter::~PrefetchWaiter() {
    Stop();
}

// Records of kind 1 go ahead of everything queued, in their given order. With A waiting, pushing
// x, B, y (x and y of kind 1) gives x, y, A, B. After Stop, records are discarded.
void PrefetchWaiter::Push(std::span<const PrefetchWait> records) {
    if (records.empty()) {
        return;
    }
    {
        std::scoped_lock lock{mutex};
        if (stopped) {
            return;
        }
        std::size_t front = 0;
        for (const PrefetchWait& record : records) {
            if (record.kind == 1) {
                queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(front++), record);
            } else {
                queue.push_back(record);
            }
        }
        // The thread starts with the first record; doing so under the lock keeps two callers from
        // both starting one.
        if (!thread.joinable()) {
            thread = std::jthread{[this](std::stop_token token) { PrefetchWaiterLoop(token); }};
            started.store(true, std::memory_order_release);
        }
    }
    wake.notify_all();
}

void PrefetchWaiter::Stop() {
    std::jthread ending;
    {
        std::scoped_lock lock{mutex};
        stopped = true;
        // Moved out under the lock but joined outside it, since the loop needs the mutex to
        // finish. A second Stop finds nothing to join.
        ending = std::move(thread);
    }
    if (ending.joinable()) {
        ending.request_stop();
        ending.join();
    }
}

void PrefetchWaiter::PrefetchWaiterLoop(std::stop_token token) {
    Common::SetCurrentThreadName(name.c_str());
    std::unique_lock lock{mutex};
    for (;;) {
        wake.wait(lock, token, [this] { return !queue.empty(); });
        // The wait ends with an empty queue only on a stop request, so records left at that time
        // are still served, with the stop flag passed along.
        if (queue.empty()) {
            return;
        }
        const PrefetchWait record = queue.front();
        queue.pop_front();
        // Served without the lock, on a copy, so Push can go on meanwhile.
        lock.unlock();
        serve(record, token.stop_requested());
        served.fetch_add(1, std::memory_order_acq_rel);
        lock.lock();
    }
}

// Page number above bit 24, page count below. Address 0x12345800 with size 0x1000 touches pages
// 0x12345 and 0x12346, so it unpacks to 0x12345000 and 0x2000. Longer windows are cut to 0xFFFFFF
// pages.
u64 PackPrefetchWindow(u64 address, u64 size) {
    const u64 first = address >> 12;
    const u64 end = (address + size + 4095) >> 12;
    return first << 24 | std::min<u64>(end - first, 0xFFFFFF);
}

std::pair<u64, u64> UnpackPrefetchWindow(u64 packed) {
    return {(packed >> 24) << 12, (packed & 0xFFFFFF) << 12};
}

bool PrefetchWindowTable::Note(u64 address, u64 size, u64 key) {
    if (size == 0) {
        return false;
    }
    const u64 w = PackPrefetchWindow(address, size);
    for (Entry& entry : entries) {
        // Compared by whole pages, so different byte ranges over the same pages are one window; it
        // takes the new key and keeps its misses.
        if (entry.window == w) {
            entry.key = key;
            return false;
        }
    }
    // Slots are taken in turn, whether or not another is empty.
    entries[cursor++ & 15] = {w, key, 0};
    return true;
}

bool PrefetchWindowTable::Miss(u32 index) {
    Entry& entry = entries[index % entries.size()];
    // The eighth miss empties the slot.
    if (++entry.misses > 7) {
        entry = {};
        return true;
    }
    return false;
}

std::vector<u64> SelectHotPages(std::span<const std::pair<u64, u64>> table, u64 frame, u64 page) {
    std::vector<u64> pages;
    for (const auto& [address, seen] : table) {
        // Adding to `seen` avoids a wrap in early frames. At frame 100, a page seen at 84 stays
        // and one seen at 83 goes. A `page` of 0 selects all.
        if (address != 0 && seen + 16 >= frame && (page == 0 || address == page)) {
            pages.push_back(address);
        }
    }
    std::ranges::sort(pages);
    return pages;
}

// The order decides which reason is reported when several apply; a missing slot shares CapStaging
// with the in-flight and size limits.
LanePrefetchSkip LanePrefetchRefusal(const LanePrefetchInputs& in) {
    if (!in.one_buffer) {
        return LanePrefetchSkip::NotOneBuffer;
    }
    if (in.in_flight >= 2 || in.bytes > in.staging_size) {
        return LanePrefetchSkip::CapStaging;
    }
    if (in.overlaps_job) {
        return LanePrefetchSkip::Overlap;
    }
    if (!in.free_slot) {
        return LanePrefetchSkip::CapStaging;
    }
    return LanePrefetchSkip::None;
}

} // namespace VideoCore
