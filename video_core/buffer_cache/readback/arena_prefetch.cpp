// The particle arena's side that needs no buffer cache: the discard hook's
// checked reading of the game image, the process-wide arena state, the end
// of a frame and the submit hook. The cache's own steps are reached through
// the calls it installs (g_arena_cache_calls), so that programs holding the
// game patches without the cache link this alone.
#include <mutex>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/buffer_cache/readback/arena_prefetch.h"

// Programs without the runner read no guest memory here.
#pragma weak runtime_memory_read_backing

namespace VideoCore {

ArenaState& Arena() {
    static ArenaState state;
    return state;
}

void ResetArenaState() {
    ArenaState& a = Arena();
    a.read_address = 0;
    a.generation = 0;
    a.prefetch_pending = 0;
    a.first_logged = 0;
    std::scoped_lock lock{a.retry_mutex};
    a.retry_tick = 0;
    a.retry_address = 0;
    a.retry_generation = 0;
    a.retry_gate = {};
}

ArenaDiscardReading ReadArenaDiscard(u64 image_base, bool frame_scope) {
    ArenaDiscardReading reading;
    if (image_base == 0 || runtime_memory_read_backing == nullptr) {
        return reading;
    }
    u64 base = 0;
    u64 index = 0;
    if (!runtime_memory_read_backing(image_base + kArenaBaseOffset, &base, sizeof(base)) ||
        !runtime_memory_read_backing(image_base + kArenaIndexOffset, &index, sizeof(index))) {
        return reading;
    }
    if (base < kArenaBaseLow || base >= kArenaBaseHigh || index >= 2) {
        return reading;
    }
    reading.valid = true;
    reading.base = base;
    reading.half = base + index * kArenaHalf;
    if (frame_scope) {
        // Only through the checked read: a counter that is not mapped
        // leaves the frame label alone.
        u32 counter = 0;
        if (runtime_memory_read_backing(kArenaFrameCounter, &counter, sizeof(counter))) {
            reading.frame_counter = counter;
        }
    }
    return reading;
}

void NoteArenaDiscard(const ArenaDiscardReading& reading) {
    ArenaState& a = Arena();
    a.read_address.store(reading.half, std::memory_order_release);
    if (Core::Switches::arena_prefetch_retry) {
        a.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    a.prefetch_pending.store(1, std::memory_order_release);
    if (a.first_logged.exchange(1) == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render, "ArenaDiscard: arena {:#x}-{:#x}, first discard of half {:#x}-{:#x}",
                 reading.base, reading.base + kArenaSize, reading.half, reading.half + kArenaHalf);
    }
}

void ArenaDiscard(u64 image_base) {
    const ArenaCacheCalls* calls = g_arena_cache_calls.load(std::memory_order_acquire);
    if (calls == nullptr || image_base == 0) {
        return;
    }
    const ArenaDiscardReading reading = ReadArenaDiscard(image_base, g_lane_frame_scope);
    if (!reading.valid) {
        calls->refused();
        return;
    }
    NoteArenaDiscard(reading);
    calls->discard(reading);
}

void ArenaReadPrefetchFrameEnd() {
    ArenaState& a = Arena();
    const u64 address = a.read_address.load(std::memory_order_acquire);
    if (address == 0 || !Core::Switches::arena_read_prefetch) {
        return;
    }
    const ArenaCacheCalls* calls = g_arena_cache_calls.load(std::memory_order_acquire);
    if (calls == nullptr || a.prefetch_pending.exchange(0) == 0) {
        return;
    }
    calls->read_prefetch(address);
}

void ArenaRetryAtSubmit(u64 tick) {
    const u64 armed = Arena().retry_tick.load(std::memory_order_acquire);
    if (armed == 0 || armed > tick) {
        return;
    }
    if (const ArenaCacheCalls* calls = g_arena_cache_calls.load(std::memory_order_acquire)) {
        calls->retry(tick);
    }
}

ArenaRetryGate::Verdict ArenaRetryGate::Admit(u64 current, u64 carried) {
    if (current > carried + 1) {
        return Verdict::Stale;
    }
    if (current == generation && runs >= 2) {
        return Verdict::Cap;
    }
    if (current != generation) {
        generation = current;
        runs = 0;
    }
    ++runs;
    return Verdict::Run;
}

} // namespace VideoCore
