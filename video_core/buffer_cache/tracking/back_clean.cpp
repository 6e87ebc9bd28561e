/*
 * Remembers which guest pages are clean and learns of writes to them through a shared log. Writers
 * append page ranges to a ring of 64-bit entries without a lock, and each reader follows with a
 * cursor of its own. Drain replays the log into per-block bitmaps, clearing bits that MarkClean
 * set; a summary bit marks each wholly clean block. IsClean and CollectRuns do not drain, so they
 * miss writes logged past the cursor. When the log is too far ahead or an entry is lost, the
 * tracker discards its clean state and starts again.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/logging/log.h"
#include "video_core/buffer_cache/tracking/back_clean.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"

namespace VideoCore {

namespace {

constexpr u64 kBackCleanSequenceMask = 0xFFFFFF;
constexpr u64 kBackCleanWaitLimit = 2048;

inline void BackCleanPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The bits [lo, hi) of one 64-bit word (0 <= lo < hi <= 64).
inline u64 BackCleanBits(u64 lo, u64 hi) {
    // A shift by 64 is undefined in C++, hence the separate case for a full upper end. For [4, 8)
    // this is 0xFF with the low four bits removed, 0xF0.
    const u64 upper = hi == 64 ? ~u64{0} : (u64{1} << hi) - 1;
    return upper & (~u64{0} << lo);
}

// The end page of [address, address + size), kept at or below 2^64 / 4096.
inline u64 BackCleanEndPage(u64 address, u64 size) {
    const u64 end = address + size;
    // The sum wrapped, so the range reaches the top of the address space and is cut there.
    // Otherwise a partly covered last page counts whole: address 0x1FFF with size 2 ends at
    // 0x2001, which gives end page 3.
    if (end < address) {
        return (~u64{0} >> BackCleanTracker::kPageBits) + 1;
    }
    return (end >> BackCleanTracker::kPageBits) +
           ((end & ((u64{1} << BackCleanTracker::kPageBits) - 1)) != 0 ? 1 : 0);
}

} // namespace

u64 DirtyLogTail() {
    return DirtyLog::tail_storage.load(std::memory_order_acquire);
}

// Packs the record into one word so that a reader sees it whole or not at all: the sequence's low
// 24 bits from bit 40, the page from bit 12, the thread flag in bit 10, the count less one below
// it. Page 0x12345 with 3 pages from the command processor has the low part 0x12345402. `pages`
// must be 1 to 1024 to fit its ten bits.
void DirtyLogAppend(u64 first_page, u64 pages, bool cp_thread) {
    // The sequence is claimed before the slot is written, so a reader can see the new tail while
    // the slot still holds an older entry; DirtyLogRead waits for that gap to close.
    const u64 sequence = DirtyLog::tail_storage.fetch_add(1, std::memory_order_acq_rel);
    const u64 entry = ((sequence & kBackCleanSequenceMask) << 40) |
                      ((first_page << BackCleanTracker::kPageBits) & 0xFFFFFFF000ull) |
                      (cp_thread ? 0x400 : 0) | ((pages - 1) & 0x3FF);
    std::atomic_ref<u64>{DirtyLog::slots[sequence % DirtyLog::kSlots]}.store(
        entry, std::memory_order_release);
}

bool DirtyLogRead(u64 sequence, DirtyLogRecord& record) {
    std::atomic_ref<u64> slot{DirtyLog::slots[sequence % DirtyLog::kSlots]};
    const u64 want = sequence & kBackCleanSequenceMask;
    u64 entry = slot.load(std::memory_order_acquire);
    for (u64 waits = 0; (entry >> 40) != want; ++waits) {
        // Gives up after 2048 pauses, or once the tail is a full ring ahead and the slot is due
        // for a newer entry. False means the record is lost, and callers must not take it for "no
        // write".
        if (waits == kBackCleanWaitLimit || DirtyLogTail() - sequence >= DirtyLog::kSlots) {
            return false;
        }
        BackCleanPause();
        entry = slot.load(std::memory_order_acquire);
    }
    record.first_page = (entry >> BackCleanTracker::kPageBits) & 0xFFFFFFF;
    record.pages = (entry & 0x3FF) + 1;
    record.cp_thread = (entry & 0x400) != 0;
    return true;
}

// Looks for records touching [low_page, high_page) from the caller's cursor to the tail. `raced`
// is only ever set, so one flag can gather several scans and the caller clears it. On Overrun the
// cursor jumps to the tail and `raced` says nothing about the records skipped.
DirtyLogScan DirtyLogOverlaps(u64& cursor, u64 low_page, u64 high_page, bool& raced) {
    const u64 tail = DirtyLogTail();
    if (cursor == tail) {
        return DirtyLogScan::Scanned;
    }
    if (tail - cursor > BackCleanTracker::kResetDistance) {
        cursor = tail;
        return DirtyLogScan::Overrun;
    }
    for (; cursor < tail; ++cursor) {
        DirtyLogRecord record;
        if (!DirtyLogRead(cursor, record)) {
            cursor = DirtyLogTail();
            return DirtyLogScan::Overrun;
        }
        // Both ranges are half open: a record of pages 10 to 12 overlaps [12, 20) but not [13,
        // 20).
        if (record.first_page < high_page && low_page < record.first_page + record.pages) {
            raced = true;
        }
    }
    return DirtyLogScan::Scanned;
}

BackCleanTracker::BackCleanTracker()
    : table{std::make_unique<Block*[]>(kBlockCount)}, summary{std::make_unique<u64[]>(kBlockCount /
                                                                                      64)} {
    // Records logged before this can be skipped, because no page is marked clean yet.
    cursor.store(DirtyLogTail(), std::memory_order_release);
}

BackCleanTracker::~BackCleanTracker() = default;

void BackCleanTracker::Reset(u64 tail) {
    cursor.store(tail, std::memory_order_release);
    // Makes the block records outdated without touching them; MarkClean wipes one when it next
    // meets it. The summary bits carry no generation and IsClean believes them before looking at
    // any record, so they have to be zeroed at once.
    ++generation;
    ++stats.resets;
    std::memset(summary.get(), 0, (kBlockCount / 64) * sizeof(u64));
}

// Applies the records up to the tail read on entry; later ones are left for the next call.
void BackCleanTracker::Drain() {
    const u64 tail = DirtyLogTail();
    u64 at = cursor.load(std::memory_order_relaxed);
    if (at == tail) {
        return;
    }
    if (tail - at > kResetDistance) {
        Reset(tail);
        return;
    }
    for (; at < tail; ++at) {
        DirtyLogRecord record;
        if (!DirtyLogRead(at, record)) {
            Reset(DirtyLogTail());
            return;
        }
        MarkDirty(record.first_page, record.pages);
        // Moved on one record at a time and after MarkDirty, so the cursor never passes a record
        // that has not been applied.
        cursor.store(at + 1, std::memory_order_release);
    }
}

void BackCleanTracker::MarkDirty(u64 first_page, u64 count) {
    ++stats.drained;
    if (first_page >= kPageLimit || count == 0) {
        return;
    }
    const u64 block = first_page >> kBlockBits;
    Block* record = RecordOf(block);
    if (record == nullptr) {
        return;
    }
    // The summary bit promises a wholly clean block, so it goes as soon as one page may be dirty.
    summary[block / 64] &= ~(u64{1} << (block % 64));
    const u64 lo = first_page & (kBlockPages - 1);
    const u64 hi = std::min(lo + count, kBlockPages);
    for (u64 w = lo / 64; w * 64 < hi; ++w) {
        const u64 mask =
            BackCleanBits(std::max(lo, w * 64) - w * 64, std::min(hi, w * 64 + 64) - w * 64);
        // Counts the bits that are still set, before they are cleared, so dirtying a page twice
        // lowers the count once.
        record->clean_count -= std::popcount(record->bits[w] & mask);
        record->bits[w] &= ~mask;
    }
}

// An empty range is clean, a page beyond the tracked blocks is not.
bool BackCleanTracker::IsClean(u64 address, u64 size) const {
    if (size == 0) {
        return true;
    }
    u64 page = address >> kPageBits;
    const u64 end = BackCleanEndPage(address, size);
    while (page < end) {
        const u64 block = page >> kBlockBits;
        if (block >= kBlockCount) {
            return false;
        }
        const u64 word = summary[block / 64] >> (block % 64);
        // Counts wholly clean blocks in a row to skip them together. For block 70 the word is
        // shifted by 6; three set bits then move the page on to the start of block 73. Passing
        // `end` is harmless, as the loop just finishes.
        const u64 set = static_cast<u64>(std::countr_one(word));
        if (set != 0) {
            page = (block + std::min(set, 64 - block % 64)) << kBlockBits;
            continue;
        }
        const Block* record = RecordOf(block);
        if (record == nullptr) {
            return false;
        }
        const u64 block_end = (block + 1) << kBlockBits;
        if (record->clean_count != static_cast<s32>(kBlockPages)) {
            const u64 lo = page - (block << kBlockBits);
            const u64 hi = std::min(end, block_end) - (block << kBlockBits);
            // Checks only the bits inside the range: lo 60 and hi 70 test bits 60 to 63 of the
            // first word and 0 to 5 of the second.
            for (u64 w = lo / 64; w * 64 < hi; ++w) {
                const u64 mask = BackCleanBits(std::max(lo, w * 64) - w * 64,
                                               std::min(hi, w * 64 + 64) - w * 64);
                if ((record->bits[w] & mask) != mask) {
                    return false;
                }
            }
        }
        page = block_end;
    }
    return true;
}

// Walks the range as IsClean does, but appends the pages not known to be clean in ascending order.
// Pages beyond the tracked blocks go out as one run, and so does the part of a block without a
// record.
void BackCleanTracker::CollectRuns(u64 address, u64 size, PageRunList& out) const {
    if (size == 0) {
        return;
    }
    u64 page = address >> kPageBits;
    const u64 end = BackCleanEndPage(address, size);
    while (page < end) {
        const u64 block = page >> kBlockBits;
        if (block >= kBlockCount) {
            out.Append(page, end - page);
            return;
        }
        const u64 word = summary[block / 64] >> (block % 64);
        const u64 set = static_cast<u64>(std::countr_one(word));
        if (set != 0) {
            page = (block + std::min(set, 64 - block % 64)) << kBlockBits;
            continue;
        }
        const u64 block_first = block << kBlockBits;
        const u64 stop = std::min(end, block_first + kBlockPages);
        const Block* record = RecordOf(block);
        if (record == nullptr) {
            out.Append(page, stop - page);
        } else if (record->clean_count != static_cast<s32>(kBlockPages)) {
            const u64 lo = page - block_first;
            const u64 hi = stop - block_first;
            for (u64 w = lo / 64; w * 64 < hi; ++w) {
                const u64 base = w * 64;
                const u64 mask =
                    BackCleanBits(std::max(lo, base) - base, std::min(hi, base + 64) - base);
                u64 dirty = ~record->bits[w] & mask;
                // Peels off one run of set bits at a time. With bits 2, 3, 5 and 6 dirty it
                // appends 2 pages from bit 2, drops everything below bit 4, then appends 2 from
                // bit 5. A run ending at bit 63 finishes the word, since the shift would otherwise
                // be by 64.
                while (dirty != 0) {
                    const u64 first = static_cast<u64>(std::countr_zero(dirty));
                    const u64 length = static_cast<u64>(std::countr_one(dirty >> first));
                    out.Append(block_first + base + first, length);
                    dirty = length + first >= 64 ? 0 : dirty & (~u64{0} << (first + length));
                }
            }
        }
        page = stop;
    }
}

// Hands out records from arrays of two that the pool owns. Growing the pool moves only the owning
// pointers, not the arrays, so the raw pointers kept in the table stay valid.
BackCleanTracker::Block* BackCleanTracker::TakeRecord() {
    if (pool_left == 0) {
        pool.push_back(std::make_unique<Block[]>(2));
        pool_left = 2;
    }
    Block* record = &pool.back()[2 - pool_left];
    --pool_left;
    *record = Block{};
    return record;
}

void BackCleanTracker::MarkClean(u64 first_page, u64 count) {
    // The count is limited before the addition so that a huge one cannot wrap the sum; pages at or
    // past the limit are ignored.
    const u64 end = std::min(first_page + std::min(count, kPageLimit), kPageLimit);
    u64 page = first_page;
    while (page < end) {
        const u64 block = page >> kBlockBits;
        const u64 block_first = block << kBlockBits;
        const u64 stop = std::min(end, block_first + kBlockPages);
        Block*& slot = table[block];
        if (slot == nullptr) {
            slot = TakeRecord();
        }
        Block& record = *slot;
        // A record from before the last Reset still holds old bits; they must be dropped before
        // new ones are added, or stale pages would count as clean.
        if (record.generation != generation) {
            record.generation = generation;
            record.clean_count = 0;
            std::memset(record.bits, 0, sizeof(record.bits));
        }
        const u64 lo = page - block_first;
        const u64 hi = stop - block_first;
        for (u64 w = lo / 64; w * 64 < hi; ++w) {
            const u64 mask =
                BackCleanBits(std::max(lo, w * 64) - w * 64, std::min(hi, w * 64 + 64) - w * 64);
            // Adds only bits not set yet, so the count stays equal to the number of set bits: a
            // mask of 4 pages with 1 already clean adds 3.
            record.clean_count += std::popcount(mask & ~record.bits[w]);
            record.bits[w] |= mask;
        }
        if (record.clean_count == static_cast<s32>(kBlockPages)) {
            summary[block / 64] |= u64{1} << (block % 64);
        }
        page = stop;
    }
}

} // namespace VideoCore
