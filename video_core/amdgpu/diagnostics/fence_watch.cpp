/*
 * Fence writes are recorded in a fixed table of atomics, which a polling thread searches for
 * stalls and which guest writes are checked against. NoteReleasePacket is the entry that tests the
 * switch; it passes full or low-half values to NoteRelease, which picks an entry, fills it and
 * starts the thread once. WatchdogRound takes its time as an argument, so it can run without that
 * thread. No lock covers an entry: its fields are relaxed atomics, and a reader may see the new
 * value of one beside the old value of another.
 */
#include "video_core/amdgpu/diagnostics/fence_watch.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"

namespace Common::FenceWatch {

namespace {

std::atomic<u64> g_fence_watch_notes{0};
std::atomic<u64 (*)()> g_fence_watch_clock{nullptr};
std::atomic<bool> g_fence_watch_thread_on{true};
std::once_flag g_fence_watch_started;
// The watchdog's last report: when, and the fence time it reported.
std::atomic<u64> g_fence_watch_report_time{0};
std::atomic<u64> g_fence_watch_report_t{0};

u64 FenceWatchNow() {
    // The acquire load pairs with the release store in SetClockForTests, so whatever was set up
    // before the clock was installed is visible to it.
    if (const auto clock = g_fence_watch_clock.load(std::memory_order_acquire)) {
        return clock();
    }
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// The subtraction is unsigned, so `then` must not be later than `now`.
double FenceWatchSeconds(u64 now, u64 then) {
    return static_cast<double>(now - then) / 1e9;
}

// The loop has no exit condition, so its thread can only run detached until the process ends.
void FenceWatchLoop() {
    Common::SetCurrentThreadName("orvane:FenceWatch");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::nanoseconds{kRoundNs});
        WatchdogRound(FenceWatchNow());
    }
}

} // namespace

State& Get() {
    static State state;
    return state;
}

bool Enabled() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_FENCE_WATCH"));
    return on;
}

void NoteRelease(u64 address, u64 value, u32 size) {
    State& state = Get();
    const u64 now = FenceWatchNow();
    Entry* entry = nullptr;
    // One unsigned comparison checks both bounds, since an address below the base wraps to a huge
    // offset. Address 0x248000018 has offset 0x18, slot 3 and so entry 19. Addresses within the
    // same 8 bytes share an entry, and the latest one takes it over.
    if (address - kWindowBase < kWindowBytes) {
        entry = &state.entries[kAssociative + (address - kWindowBase) / 8];
    } else {
        for (u32 i = 0; i < kAssociative && entry == nullptr; ++i) {
            const u64 held = state.entries[i].address.load(std::memory_order_relaxed);
            // Stopping at the first free entry is enough: these entries fill from index 0 and are
            // not emptied one by one, so a match cannot lie behind a free one.
            if (held == address || held == 0) {
                entry = &state.entries[i];
            }
        }
        // With all 16 entries taken by other addresses, the one noted longest ago is replaced, the
        // lowest index winning a tie. Its release count restarts because it belonged to the old
        // address.
        if (entry == nullptr) {
            entry = &state.entries[0];
            for (u32 i = 1; i < kAssociative; ++i) {
                if (state.entries[i].time.load(std::memory_order_relaxed) <
                    entry->time.load(std::memory_order_relaxed)) {
                    entry = &state.entries[i];
                }
            }
            entry->releases.store(0, std::memory_order_relaxed);
        }
    }
    entry->value.store(value, std::memory_order_relaxed);
    entry->size.store(size, std::memory_order_relaxed);
    entry->time.store(now, std::memory_order_relaxed);
    entry->address.store(address, std::memory_order_relaxed);
    entry->releases.fetch_add(1, std::memory_order_relaxed);
    state.last_release_time.store(now, std::memory_order_relaxed);

    const u64 before = g_fence_watch_notes.fetch_add(1, std::memory_order_relaxed);
    // `before` is the count ahead of this note, so the first note logs with 0 and the next line
    // comes when it reaches 16,384.
    if (before % kArmedEvery == 0) {
        LOG_INFO(Render, "FenceWatch: armed; compute releases {} (latest {:#x} <- {:#x})",
                 before + 1, address, value);
    }
    // The flag is tested outside call_once, so notes made while it is off do not use up the single
    // start. Clearing it later does not stop a running thread.
    if (g_fence_watch_thread_on.load(std::memory_order_relaxed)) {
        std::call_once(g_fence_watch_started, [] { std::thread{&FenceWatchLoop}.detach(); });
    }
}

void NoteReleasePacket(const AmdGpu::PM4CmdReleaseMem& packet) {
    if (!Enabled()) {
        return;
    }
    switch (packet.DataSel()) {
    case AmdGpu::DataSelect::Data64:
        NoteRelease(packet.Address(), packet.DataQWord(), 8);
        return;
    case AmdGpu::DataSelect::Data32Low:
        // The upper half is cleared because later comparisons use only four bytes of memory,
        // zero-extended; leftover high bits would make equal fences look different.
        NoteRelease(packet.Address(), packet.DataQWord() & 0xFFFFFFFF, 4);
        return;
    default:
        return;
    }
}

void NoteGuestWrite(u64 address, const void* data, u64 length, std::string_view origin) {
    State& state = Get();
    const u64 now = FenceWatchNow();
    for (Entry& entry : state.entries) {
        const u64 fence = entry.address.load(std::memory_order_relaxed);
        // The size is capped at 8 because the bytes are copied into a u64 below.
        const u32 size = std::min<u32>(entry.size.load(std::memory_order_relaxed), 8);
        // Only a write that covers the whole fence passes. For 16 bytes at 0x1000, an 8-byte fence
        // at 0x1008 fits exactly, while one at 0x100C has 4 bytes left and is skipped. The offset
        // must be checked against length before it is subtracted, or the remainder would wrap;
        // working with offsets also avoids overflow in address + length.
        if (fence == 0 || fence < address || fence - address > length ||
            size > length - (fence - address)) {
            continue;
        }
        const u64 running = state.covering_writes.fetch_add(1, std::memory_order_relaxed);
        u64 written = 0;
        std::memcpy(&written, static_cast<const u8*>(data) + (fence - address), size);
        const u64 last = entry.value.load(std::memory_order_relaxed);
        // The first 16 covering writes, counted over all fences together, are logged even when
        // they repeat the signalled value. After that only writes that change it are.
        if (running < 16 || written != last) {
            LOG_WARNING(Render,
                        "FenceWatch: {} writes {:#x} over fence {:#x} (last signalled {:#x}, "
                        "{:.3f} ms ago){}",
                        origin, written, fence, last,
                        static_cast<double>(now - entry.time.load(std::memory_order_relaxed)) / 1e6,
                        written != last ? " CLOBBER" : "");
        }
    }
}

bool WatchdogRound(u64 now) {
    State& state = Get();
    u64 t = 0;
    for (u32 i = kAssociative; i < kEntries; ++i) {
        const Entry& entry = state.entries[i];
        // Only window entries with more than 100 releases count as frame fences, and the newest of
        // them sets the time. Other compute releases therefore cannot hide a stalled frame fence.
        // Until one qualifies, the last release of any kind stands in.
        if (entry.releases.load(std::memory_order_relaxed) > kFrameFenceReleases) {
            t = std::max(t, entry.time.load(std::memory_order_relaxed));
        }
    }
    const u64 last_release = state.last_release_time.load(std::memory_order_relaxed);
    if (t == 0) {
        t = last_release;
    }
    const u64 reported_at = g_fence_watch_report_time.load(std::memory_order_relaxed);
    // A release can be stamped after this round read its clock, so now < t is rejected before the
    // subtraction could wrap. With t at 5 s the first report is due at 7 s and, while t stays the
    // same, the next at 17 s; a stall with a different t does not wait for that interval.
    if (t == 0 || now < t || now - t < kStallNs ||
        (t == g_fence_watch_report_t.load(std::memory_order_relaxed) && reported_at != 0 &&
         now - reported_at < kRepeatNs)) {
        return false;
    }
    LOG_WARNING(Render,
                "FenceWatch: no frame-fence release for {:.1f} s (any compute release {:.1f} s "
                "ago); covering download writes {}; gnm submission_lock {} waiters {} resets {} "
                "races {}",
                FenceWatchSeconds(now, t), FenceWatchSeconds(now, last_release),
                state.covering_writes.load(), state.submission_lock.load(),
                state.submission_waiters.load(), state.submission_resets.load(),
                state.submission_races.load());
    for (const Entry& entry : state.entries) {
        const u64 address = entry.address.load(std::memory_order_relaxed);
        if (address == 0) {
            continue;
        }
        const u32 size = std::min<u32>(entry.size.load(std::memory_order_relaxed), 8);
        const u64 value = entry.value.load(std::memory_order_relaxed);
        // Starting from zero leaves the upper half clear when only four bytes are read, matching
        // how 32-bit values are noted.
        u64 live = 0;
        const bool read = AmdGpu::GuestMemory::Read(address, &live, size);
        // The read result is tested first, so `live` decides nothing after a failed read. The rest
        // compares unsigned numbers: a signalled 0x10 with 0xF in memory gives LOWER.
        const char* verdict = !read           ? "unreadable"
                              : live == value ? "equal"
                              : live < value  ? "LOWER (clobbered?)"
                                              : "HIGHER";
        LOG_WARNING(Render,
                    "FenceWatch:   {:#x} last signalled {:#x} ({} B, {:.1f} s ago, {} releases); "
                    "live {:#x}: {}",
                    address, value, size,
                    FenceWatchSeconds(now, entry.time.load(std::memory_order_relaxed)),
                    entry.releases.load(std::memory_order_relaxed), live, verdict);
    }
    // These are stored only when a report was made, so quiet rounds do not push the next repeat
    // further away.
    g_fence_watch_report_time.store(now, std::memory_order_relaxed);
    g_fence_watch_report_t.store(t, std::memory_order_relaxed);
    return true;
}

void SetClockForTests(u64 (*clock)()) {
    g_fence_watch_clock.store(clock, std::memory_order_release);
}

void SetWatchdogThreadForTests(bool start) {
    g_fence_watch_thread_on.store(start, std::memory_order_relaxed);
}

// Fields are cleared one at a time, so no note or watchdog round should run meanwhile. A thread
// already started keeps running, since a once_flag cannot be rearmed.
void ResetForTests() {
    State& state = Get();
    for (Entry& entry : state.entries) {
        entry.address = 0;
        entry.value = 0;
        entry.size = 0;
        entry.time = 0;
        entry.releases = 0;
    }
    state.last_release_time = 0;
    state.covering_writes = 0;
    g_fence_watch_notes = 0;
    g_fence_watch_report_time = 0;
    g_fence_watch_report_t = 0;
}

} // namespace Common::FenceWatch
