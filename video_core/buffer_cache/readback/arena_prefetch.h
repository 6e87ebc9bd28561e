// The particle arena as the game's code reports it: the discard hook's
// reading of the game image, the process-wide arena state, the end-of-frame
// step that posts the arena read prefetch, and the submit hook that posts
// an armed retry. Light on purpose: the graphics driver's submit-done entry
// includes it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "common/types.h"
#include "video_core/buffer_cache/readback/prefetch_waiter.h"

namespace VideoCore {

// The arena: two halves of 30 MiB; the game keeps the base (u64) and the
// index of the half it discards (u64) at these offsets of its image, and
// its frame counter (u32) at a fixed guest address.
inline constexpr u64 kArenaHalf = 0x1E00000;
inline constexpr u64 kArenaSize = 2 * kArenaHalf;
inline constexpr u64 kArenaBaseOffset = 0x7D3EB10;
inline constexpr u64 kArenaIndexOffset = 0x7D3EB38;
inline constexpr u64 kArenaFrameCounter = 0x248000000;
inline constexpr u64 kArenaBaseLow = u64{4} << 30;
inline constexpr u64 kArenaBaseHigh = u64{64} << 30;

// What one discard read from guest memory (through the runtime's checked
// reads only). `valid` is false when the image could not be read or holds
// an implausible base or index; `frame_counter` is empty when the frame
// scope is off or the counter could not be read.
struct ArenaDiscardReading {
    bool valid = false;
    u64 base = 0;
    u64 half = 0;
    std::optional<u32> frame_counter;
};
ArenaDiscardReading ReadArenaDiscard(u64 image_base, bool frame_scope);

// Steps of a valid discard that need no cache: the arena read address and
// the current half, the frame label, the generation, the pending flag and
// the first-discard line.
void NoteArenaDiscard(const ArenaDiscardReading& reading);

// The discard hook's body (a guest thread): reads the image at
// `image_base` and has the discard cache drop the half's GPU data.
void ArenaDiscard(u64 image_base);

// The end of a frame (the game's main thread): posts one arena read
// prefetch when a discard happened since the last one.
void ArenaReadPrefetchFrameEnd();

// The scheduler's submit hook: posts the armed arena retry once its tick
// was submitted.
void ArenaRetryAtSubmit(u64 tick);

// The cache's side of a discard (drop the half's GPU data), of a refused
// discard, of the end of a frame and of a submit that reached an armed
// retry; installed by the cache that takes the discards, null without one.
struct ArenaCacheCalls {
    void (*discard)(const ArenaDiscardReading& reading);
    void (*refused)();
    void (*read_prefetch)(u64 address);
    void (*retry)(u64 tick);
};
inline std::atomic<const ArenaCacheCalls*> g_arena_cache_calls{nullptr};
extern const ArenaCacheCalls g_arena_cache_table;

// The process-wide arena state; the retry record and gate under
// `retry_mutex` (the armed tick is also read without it as a filter).
struct ArenaState {
    std::atomic<u64> read_address{0};
    std::atomic<u64> generation{0};
    std::atomic<u8> prefetch_pending{0};
    std::atomic<u8> first_logged{0};
    std::atomic<u64> retry_tick{0};
    u64 retry_address = 0;
    u64 retry_generation = 0;
    std::mutex retry_mutex;
    ArenaRetryGate retry_gate;
};
ArenaState& Arena();
// Back to the state at load (tests).
void ResetArenaState();

} // namespace VideoCore
