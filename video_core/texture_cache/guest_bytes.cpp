/*
 * Hashes a guest range with XXH3-64 by way of a 64 KiB buffer kept per thread; a range that fits
 * is hashed in one call, a longer one through the streaming state.
 */
#include "video_core/texture_cache/guest_bytes.h"

#include <algorithm>
#include <array>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "core/memory.h"

namespace VideoCore {

u64 HashGuestBytes(u64 address, u64 size) {
    constexpr u64 kPiece = 64 * 1024;
    thread_local std::array<u8, kPiece> piece;
    if (size <= kPiece) {
        Core::Memory()->TryReadGuest(address, piece.data(), size);
        return XXH3_64bits(piece.data(), size);
    }
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    // A range of 150 KiB goes through in pieces of 64, 64 and 22 KiB.
    for (u64 done = 0; done < size;) {
        const u64 length = std::min(kPiece, size - done);
        Core::Memory()->TryReadGuest(address + done, piece.data(), length);
        XXH3_64bits_update(&state, piece.data(), length);
        done += length;
    }
    return XXH3_64bits_digest(&state);
}

} // namespace VideoCore
