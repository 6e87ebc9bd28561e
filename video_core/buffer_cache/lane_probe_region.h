// A lane probe region: a guest range the coherence code watches for the
// async-compute lane, cut into 256 KiB pieces (at most 256). Each piece
// remembers the newest draw-scheduler tick that wrote it, who wrote it,
// the extent written at that tick and the previous one, and for the wait
// census up to 16 merged extents per tick with their time stamps.
// `StampWrite` is all the bookkeeping; the switches and the writer's
// identity come in a `LaneStampContext` so that the callers pass the
// process's values and tests pass their own.
#pragma once

#include <algorithm>
#include <array>

#include "common/types.h"

namespace VideoCore {

struct LaneExtent {
    u32 start = 0;
    u32 end = 0;
};

// Up to 16 disjoint extents, merged as they come; a 17th marks the list
// overflowed and it stays so.
struct LaneExtentList {
    static constexpr u8 kCapacity = 16;
    static constexpr u8 kOverflowed = 17;
    std::array<LaneExtent, kCapacity> entries{};
    u8 count = 0;

    bool Overflowed() const {
        return count == kOverflowed;
    }
    void Merge(LaneExtent extent) {
        if (Overflowed()) {
            return;
        }
        for (u8 i = 0; i < count; ++i) {
            LaneExtent& e = entries[i];
            if (extent.start <= e.end && e.start <= extent.end) {
                e.start = std::min(e.start, extent.start);
                e.end = std::max(e.end, extent.end);
                return;
            }
        }
        if (count == kCapacity) {
            count = kOverflowed;
            return;
        }
        entries[count++] = extent;
    }
};

// What StampWrite records beside the tick: ORVANE_LANE_WIN_EXTENT and
// ORVANE_LANE_WAIT_CENSUS, the current stamp id and arguments, the back's
// flip sequence and the time-stamp counter.
struct LaneStampContext {
    bool win_extent = false;
    bool wait_census = false;
    u32 stamp_id = 0;
    u64 stamp_args = 0;
    u64 back_flip_seq = 0;
    u64 tsc = 0;
};

struct LaneProbeRegion {
    static constexpr u64 kPieceBytes = 256 * 1024;
    static constexpr u32 kPieces = 256;
    // Extents are offsets from the base, so a region spans less than 4 GiB.
    static constexpr u64 kMaxBytes = 0xFFFF'FFFFull;

    struct Piece {
        u64 tick = 0;
        u64 prev_tick = 0;
        u32 stamp = 0;
        u32 stamp_id = 0;
        u64 stamp_args = 0;
        u16 flip_seq = 0;
        LaneExtent newest{};
        LaneExtent prev{};
        LaneExtentList census_newest{};
        LaneExtentList census_prev{};
        u64 census_newest_tsc = 0;
        u64 census_prev_tsc = 0;
    };

    u64 base = 0;
    u64 end = 0;
    std::array<Piece, kPieces> pieces{};

    LaneProbeRegion() = default;
    LaneProbeRegion(u64 base_, u64 end_)
        : base{base_}, end{std::clamp(end_, base_, base_ + std::min(kMaxBytes, ~base_))} {}

    // Everything from piece 255 on folds into piece 255 of a region over
    // 64 MiB; that piece keeps no extents.
    bool Folded() const {
        return end - base > kPieceBytes * kPieces;
    }

    // Records a write of [start, end_) at tick `t` by `stamp`.
    void StampWrite(u64 start, u64 end_, u64 t, u32 stamp, const LaneStampContext& ctx) {
        const u64 lo = std::max(start, base);
        const u64 hi = std::min(end_, end);
        if (lo >= hi) {
            return;
        }
        const bool folded = Folded();
        const u64 first = std::min<u64>((lo - base) / kPieceBytes, kPieces - 1);
        const u64 last = std::min<u64>((hi - 1 - base) / kPieceBytes, kPieces - 1);
        for (u64 index = first; index <= last; ++index) {
            Piece& piece = pieces[index];
            const bool tail = folded && index == kPieces - 1;
            const u64 piece_lo = base + index * kPieceBytes;
            const u64 piece_hi = tail ? end : std::min(end, piece_lo + kPieceBytes);
            const LaneExtent written{static_cast<u32>(std::max(lo, piece_lo) - base),
                                     static_cast<u32>(std::min(hi, piece_hi) - base)};
            const u64 e = piece.tick;
            if (ctx.win_extent && !tail) {
                if (e < t) {
                    piece.prev_tick = e;
                    piece.prev = piece.newest;
                    piece.newest = written;
                } else if (e == t) {
                    piece.newest.start = std::min(piece.newest.start, written.start);
                    piece.newest.end = std::max(piece.newest.end, written.end);
                } else {
                    piece.prev_tick = std::max(piece.prev_tick, t);
                }
            }
            if (ctx.wait_census) {
                if (e < t) {
                    piece.census_prev = piece.census_newest;
                    piece.census_prev_tsc = piece.census_newest_tsc;
                    piece.census_newest = {};
                    if (!ctx.win_extent || tail) {
                        piece.prev_tick = e;
                    }
                }
                LaneExtentList* list = nullptr;
                if (t >= e) {
                    list = &piece.census_newest;
                    piece.census_newest_tsc = ctx.tsc;
                } else if (t == piece.prev_tick) {
                    list = &piece.census_prev;
                }
                if (list != nullptr) {
                    if (tail) {
                        list->count = LaneExtentList::kOverflowed;
                    } else {
                        list->Merge(written);
                    }
                }
            }
            if (e < t) {
                piece.tick = t;
                piece.stamp = stamp;
                piece.stamp_id = ctx.stamp_id;
                piece.stamp_args = ctx.stamp_args;
                piece.flip_seq = static_cast<u16>(ctx.back_flip_seq);
            }
        }
    }
};

} // namespace VideoCore
