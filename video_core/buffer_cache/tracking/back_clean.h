// The back-clean tracker (ORVANE_BACK_CLEAN): a positive record of the 4 KiB
// guest pages whose current bytes are already in the GPU buffers, kept beside
// the memory tracker's CPU-modified bits. Every CPU marking appends one
// record per 4 MiB region to the dirty log (memory_tracker.h, `DirtyLog`);
// the tracker drains the log before it answers, so a clean query is a few bit
// tests without a region lock. Pages become clean only through the upload
// query (`MarkClean` after their CPU-modified pages were taken for upload).
//
// Threads: any thread appends to the dirty log; the tracker (block records,
// summary, cursor, scratch lists) belongs to the command-processor thread.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "common/types.h"

namespace VideoCore {

// Runs of pages {first page, page count}; appending a run that starts where
// the last one ends extends it.
struct PageRun {
    u64 first;
    u64 count;
    bool operator==(const PageRun&) const = default;
};

class PageRunList {
public:
    void Append(u64 first, u64 count) {
        if (count == 0) {
            return;
        }
        if (!runs.empty() && runs.back().first + runs.back().count == first) {
            runs.back().count += count;
            return;
        }
        runs.push_back({first, count});
    }
    void Clear() {
        runs.clear();
    }
    bool Empty() const {
        return runs.empty();
    }
    std::span<const PageRun> Runs() const {
        return runs;
    }

private:
    std::vector<PageRun> runs;
};

// One dirty-log record, decoded.
struct DirtyLogRecord {
    u64 first_page;
    u64 pages; // 1 to 1024
    bool cp_thread;
};

// Reads the record of sequence number `sequence`: waits (at most 2048 pauses,
// and only while the writers are less than a ring behind) for a writer that
// claimed it but has not stored it yet. False: the reader lost its place.
bool DirtyLogRead(u64 sequence, DirtyLogRecord& record);
// The sequence number of the next record.
u64 DirtyLogTail();
// Appends one record (the memory tracker's CPU marking; tests).
void DirtyLogAppend(u64 first_page, u64 pages, bool cp_thread);

// The raced scan: a reader with its own cursor. Scanned when every record
// from the cursor to the tail was read (raced is set when one overlaps the
// pages [low, high)); Overrun when the reader fell more than half a ring
// behind or lost its place (the cursor then moves to the tail).
enum class DirtyLogScan : u8 { Scanned, Overrun };
DirtyLogScan DirtyLogOverlaps(u64& cursor, u64 low_page, u64 high_page, bool& raced);

class BackCleanTracker {
public:
    static constexpr u64 kPageBits = 12;
    static constexpr u64 kBlockPages = 1024; // 4 MiB
    static constexpr u64 kBlockBits = 10;
    static constexpr u64 kBlockCount = u64{1} << 18; // 2^40 bytes
    static constexpr u64 kPageLimit = kBlockCount * kBlockPages;
    // A reader further behind than this resets instead of draining.
    static constexpr u64 kResetDistance = 32768;

    struct Stats {
        u64 queries = 0;
        u64 clean = 0;
        u64 runs = 0;
        u64 run_pages = 0;
        u64 drained = 0;
        u64 resets = 0;
        u64 raced = 0;
        u64 mismatches = 0;
    };

    // The cursor starts at the dirty log's tail.
    BackCleanTracker();
    ~BackCleanTracker();
    BackCleanTracker(const BackCleanTracker&) = delete;
    BackCleanTracker& operator=(const BackCleanTracker&) = delete;

    // Applies every log record from the cursor to the tail (or resets when
    // too far behind or when it lost its place).
    void Drain();
    // Whether every page of [address, address + size) is clean; an empty page
    // range is clean, a page at or above 2^40 never is. Drain first.
    bool IsClean(u64 address, u64 size) const;
    // Applies one log record: the pages stop being clean.
    void MarkDirty(u64 first_page, u64 count);
    // Appends the runs of pages of [address, address + size) that are not
    // clean, ascending (pages at or above 2^40 included).
    void CollectRuns(u64 address, u64 size, PageRunList& out) const;
    // Records the pages as clean (pages at or above 2^40 are ignored).
    void MarkClean(u64 first_page, u64 count);
    // Every page stops being clean; the cursor moves to `tail`.
    void Reset(u64 tail);

    u64 Generation() const {
        return generation;
    }
    u64 Cursor() const {
        return cursor.load(std::memory_order_acquire);
    }
    // Whether the block's summary bit is set (all 1024 pages clean).
    bool BlockFullyClean(u64 block) const {
        return block < kBlockCount && ((summary[block / 64] >> (block % 64)) & 1) != 0;
    }

    Stats stats;
    // The upload query's scratch lists, kept between queries.
    PageRunList runs;
    PageRunList gaps;
    PageRunList mismatches;
    PageRunList recheck;

private:
    struct alignas(64) Block {
        u64 generation;
        s32 clean_count;
        u64 bits[kBlockPages / 64];
    };

    Block* RecordOf(u64 block) const {
        Block* record = table[block];
        return record != nullptr && record->generation == generation ? record : nullptr;
    }
    Block* TakeRecord();

    std::unique_ptr<Block*[]> table;
    std::unique_ptr<u64[]> summary;
    std::vector<std::unique_ptr<Block[]>> pool;
    u64 pool_left = 0;
    u64 generation = 0;
    std::atomic<u64> cursor{0};
};

} // namespace VideoCore
