/*
 * Keeps a bounded record of guest pages copied by deferred uploads and later checks that their
 * bytes still match. A page is registered unarmed under a fresh sequence number, armed with the
 * hash of its staging copy once that copy is done, and taken out by the check that compares it.
 * The sequence number ties the two steps together: arming skips a page that was registered again
 * or removed in between. All entry points share one set and take its mutex, and the check calls
 * the caller's state functions while holding it.
 */
#include "video_core/buffer_cache/readback/lane_verify_set.h"

#include <array>
#include <bit>
#include <map>
#include <mutex>
#include <utility>

#include <xxhash.h>

#include "common/logging/log.h"

namespace VideoCore {

namespace {

constexpr u64 kPage = 4096;

// The hash means nothing until `armed` is set; the sequence names the latest registration of the
// page.
struct Page {
    u64 hash = 0;
    u64 sequence = 0;
    bool armed = false;
};

struct VerifySet {
    std::mutex mutex;
    std::map<u64, Page> pages; // by page address
    u64 sequence = 0;
    LaneVerifyCounters counters{};
};

VerifySet& Verify() {
    static VerifySet set;
    return set;
}

// The page addresses [first, last] that [address, address + size) overlaps;
// a range running past 2^64 ends at the last page instead of wrapping.
// Empty (false) for a size of 0.
bool PagesOf(u64 address, u64 size, u64& first, u64& last) {
    if (size == 0) {
        return false;
    }
    // Works with the last byte, not the end, so a range may reach the top of the address space.
    // Address 0x1FFF with size 2 ends at 0x2000 and gives pages 0x1000 and 0x2000.
    const u64 end = size - 1 > ~u64{0} - address ? ~u64{0} : address + (size - 1);
    first = address & ~(kPage - 1);
    last = end & ~(kPage - 1);
    return true;
}

// A full set takes no new page; its held pages further in the range still
// take the new upload's sequence, else one stays armed with an older
// upload's hash. Moves `page` to the next held page up to `last`; false
// when there is none.
bool NextHeld(const VerifySet& set, u64& page, u64 last) {
    const auto next = set.pages.lower_bound(page);
    if (next == set.pages.end() || next->first > last) {
        return false;
    }
    page = next->first;
    return true;
}

// Replaces the whole entry, so a hash from an earlier upload can no longer be compared.
void Track(VerifySet& set, u64 page, u64 sequence) {
    set.pages[page] = Page{0, sequence, false};
}

} // namespace

void LaneDeferVerifyInsert(u64 address, u64 size) {
    VerifySet& set = Verify();
    u64 first = 0;
    u64 last = 0;
    if (!PagesOf(address, size, first, last)) {
        return;
    }
    std::scoped_lock lock{set.mutex};
    for (u64 page = first;; page += kPage) {
        // At the cap, new pages are skipped by jumping to the next one already held.
        if (set.pages.size() >= kLaneVerifyCap && !set.pages.contains(page)) {
            if (!NextHeld(set, page, last)) {
                break;
            }
        }
        Track(set, page, ++set.sequence);
        // Leaves before the increment, since stepping past the last page of the address space
        // would wrap to 0 and never end.
        if (page == last) {
            break;
        }
    }
}

bool LaneDeferVerifyContains(u64 address) {
    VerifySet& set = Verify();
    std::scoped_lock lock{set.mutex};
    return set.pages.contains(address & ~(kPage - 1));
}

void LaneDeferVerifyErase(u64 address, u64 size) {
    VerifySet& set = Verify();
    u64 first = 0;
    u64 last = 0;
    if (!PagesOf(address, size, first, last)) {
        return;
    }
    std::scoped_lock lock{set.mutex};
    auto it = set.pages.lower_bound(first);
    while (it != set.pages.end() && it->first <= last) {
        it = set.pages.erase(it);
        // Counts only removals made here; pages the check removes are not dropped ones.
        ++set.counters.dropped;
    }
}

void LaneDeferVerifyRegister(u64 address, u64 host, u64 size, std::vector<LaneVerifyEntry>& out) {
    VerifySet& set = Verify();
    // Only pages lying wholly inside the range.
    const u64 first = (address + kPage - 1) & ~(kPage - 1);
    // Rejects a range without a whole page, and a round-up that wrapped. Address 0x1800 with size
    // 0x2000 passes and registers page 0x2000 alone, as 0x1000 and 0x3000 are only partly covered.
    if (size < kPage || first < address || first - address > size - kPage) {
        return;
    }
    const u64 end = address + size;
    std::scoped_lock lock{set.mutex};
    for (u64 page = first; page <= end - kPage && end - page >= kPage; page += kPage) {
        if (set.pages.size() >= kLaneVerifyCap && !set.pages.contains(page) &&
            !NextHeld(set, page, end - kPage)) {
            break;
        }
        const u64 sequence = ++set.sequence;
        Track(set, page, sequence);
        // The host address moves with the page, so pages skipped at the cap leave the later ones
        // matched to their own staging bytes.
        out.push_back({host + (page - address), sequence, page});
        // Stops at the top of the address space, where the next step would wrap to page 0.
        if (page + kPage < page) {
            break;
        }
    }
}

void LaneDeferVerifyArm(std::span<const LaneVerifyEntry> entries) {
    VerifySet& set = Verify();
    std::scoped_lock lock{set.mutex};
    for (const LaneVerifyEntry& entry : entries) {
        const auto it = set.pages.find(entry.page);
        // The page was removed or registered anew since; arming it would pair a newer registration
        // with older bytes.
        if (it == set.pages.end() || it->second.sequence != entry.sequence) {
            continue;
        }
        // Hashes the staging copy, not guest memory, so the staging bytes must be complete and
        // still in place at this point.
        it->second.hash = XXH3_64bits(reinterpret_cast<const void*>(entry.host), kPage);
        it->second.armed = true;
    }
}

void LaneDeferVerifyCheck(u64 address, u64 size, const LaneVerifyPageState& state) {
    VerifySet& set = Verify();
    std::scoped_lock lock{set.mutex};
    if (set.pages.empty() || size == 0) {
        return;
    }
    const u64 end = size > ~u64{0} - address ? ~u64{0} : address + size;
    std::array<u8, kPage> bytes;
    auto it = set.pages.lower_bound(address & ~(kPage - 1));
    while (it != set.pages.end() && it->first < end) {
        const u64 page = it->first;
        Page& entry = it->second;
        // An unarmed page still waits for its hash, and a page the CPU modified is expected to
        // differ; both stay in the set for a later check.
        if (!entry.armed || state.cpu_modified(state.user, page)) {
            ++it;
            continue;
        }
        // No useful comparison is possible, so the page leaves without touching a counter.
        if (state.gpu_modified(state.user, page) || !state.read(state.user, page, bytes.data())) {
            it = set.pages.erase(it);
            continue;
        }
        ++set.counters.compares;
        if (XXH3_64bits(bytes.data(), kPage) != entry.hash) {
            // The state is asked again because a write may have landed between the first query and
            // the read; that is a race, not a lost write.
            if (state.cpu_modified(state.user, page) || state.gpu_modified(state.user, page)) {
                // Logs at n = 1, 2, 4, 8 and so on, which keeps a repeating mismatch from flooding
                // the log.
                ++set.counters.raced;
            } else if (const u64 n = ++set.counters.lost_write; std::has_single_bit(n)) {
                LOG_CRITICAL(Render,
                             "q36 verify: LOST CPU WRITE? clean page {:#x} differs from its "
                             "deferred lane upload (n={})",
                             page, n);
            }
        }
        // A registration is compared once; the page must be registered and armed again to be
        // checked again.
        it = set.pages.erase(it);
    }
}

void LaneDeferVerifyCountUnbackedInline() {
    VerifySet& set = Verify();
    std::scoped_lock lock{set.mutex};
    ++set.counters.unbacked_inline;
}

void LaneDeferVerifyCountUnbackedAtFifo() {
    VerifySet& set = Verify();
    std::scoped_lock lock{set.mutex};
    ++set.counters.unbacked_at_fifo;
}

LaneVerifyCounters LaneDeferVerifyRead() {
    VerifySet& set = Verify();
    std::scoped_lock lock{set.mutex};
    LaneVerifyCounters counters = set.counters;
    // Filled in on the copy from the set's present size; the stored counter is not maintained.
    counters.tracked = set.pages.size();
    return counters;
}

} // namespace VideoCore
