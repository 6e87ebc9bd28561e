// The page-hash verification set of lane-deferred uploads
// (ORVANE_LANE_DEFER_UPLOAD=3): the 4 KiB pages whose bytes the lane upload
// thread copied into staging memory, each with the hash of what it copied.
// A later synchronisation of a page that is clean by then compares the
// guest bytes with that hash: a difference is a CPU write the tracker lost.
// One process-wide ordered map under one mutex, at most 8192 pages; the
// command-processor thread, the lane upload thread and the memory bridge's
// backing-write hook share it.
#pragma once

#include <span>
#include <vector>

#include "common/types.h"

namespace VideoCore {

inline constexpr u64 kLaneVerifyCap = 8192;

// One registered page of a lane upload: where its bytes land in staging
// memory, and the sequence number its registration took.
struct LaneVerifyEntry {
    u64 host;
    u64 sequence;
    u64 page;
};

struct LaneVerifyCounters {
    u64 compares, lost_write, raced, dropped, unbacked_at_fifo, unbacked_inline, tracked;
};

// The pages [address, address + size) overlaps enter the set unarmed (hash
// 0), while it holds fewer than 8192; those it holds already are renewed
// unarmed even when it is full.
void LaneDeferVerifyInsert(u64 address, u64 size);
bool LaneDeferVerifyContains(u64 address);
// Removes the pages the range overlaps and counts them as dropped.
void LaneDeferVerifyErase(u64 address, u64 size);

// Registers every page lying entirely inside [address, address + size),
// whose bytes the upload writes to `host` onwards, while the set holds
// fewer than 8192 pages (a page it holds already is registered again when
// it is full); appends one entry per page to `out`.
void LaneDeferVerifyRegister(u64 address, u64 host, u64 size, std::vector<LaneVerifyEntry>& out);
// Arms the entries whose page still holds their sequence number, with the
// hash of their 4096 staging bytes (the upload thread, after its copies).
void LaneDeferVerifyArm(std::span<const LaneVerifyEntry> entries);

// What the check asks about a page: whether the CPU or the GPU modified it
// since, and its guest bytes (false when they cannot be read).
struct LaneVerifyPageState {
    void* user;
    bool (*cpu_modified)(void* user, u64 page);
    bool (*gpu_modified)(void* user, u64 page);
    bool (*read)(void* user, u64 page, void* bytes);
};
// Checks the armed pages from `address` rounded down to 4096 while below
// address + size: a page neither modified nor unreadable is compared with
// its hash and removed (a difference counts a lost write, logged at powers
// of two, or a race when the page is modified by then).
void LaneDeferVerifyCheck(u64 address, u64 size, const LaneVerifyPageState& state);

void LaneDeferVerifyCountUnbackedInline();
void LaneDeferVerifyCountUnbackedAtFifo();
LaneVerifyCounters LaneDeferVerifyRead();

} // namespace VideoCore
