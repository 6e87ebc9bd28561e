// The guest-submit hand-off thread (fault_submitter.h).
#include <bit>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/thread.h"
#include "video_core/buffer_cache/readback/fault_submitter.h"

namespace VideoCore {

namespace {

// The futex call works on a plain 32-bit word, so FutexWord's cast relies on the atomic having no
// extra bytes.
static_assert(sizeof(std::atomic<u32>) == sizeof(u32));

u32* FutexWord(std::atomic<u32>& word) {
    return reinterpret_cast<u32*>(&word);
}

void FutexWake(std::atomic<u32>& word) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The kernel sleeps only while the word still equals `seen`. An early return is harmless, because
// Loop reads all its state again.
void FutexWait(std::atomic<u32>& word, u32 seen) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

} // namespace

FaultSubmitter::FaultSubmitter(std::function<void(u32)> submit_) : submit{std::move(submit_)} {
    thread = std::thread([this] { Loop(); });
}

FaultSubmitter::~FaultSubmitter() {
    // The flag is set before the wake count moves, so the thread that sees the new count also sees
    // the flag.
    stopping.store(true, std::memory_order_release);
    wake.fetch_add(1, std::memory_order_acq_rel);
    FutexWake(wake);
    thread.join();
}

void FaultSubmitter::Request(u32 slot) {
    // The bit goes in before the wake count changes. Requests for one slot merge until Loop takes
    // them.
    pending.fetch_or(u32{1} << (slot & 31), std::memory_order_acq_rel);
    wake.fetch_add(1, std::memory_order_acq_rel);
    FutexWake(wake);
}

void FaultSubmitter::Loop() {
    Common::SetCurrentThreadName("orvane:GuestSubmit");
    for (;;) {
        // Must be read before `pending` is taken: a request arriving later changes the count, and
        // FutexWait then returns at once instead of missing it.
        const u32 seen = wake.load(std::memory_order_acquire);
        u32 slots = pending.exchange(0, std::memory_order_acq_rel);
        while (slots != 0) {
            const u32 slot = static_cast<u32>(std::countr_zero(slots));
            // Clears the lowest set bit, so 0b1010 serves slot 1, then slot 3.
            slots &= slots - 1;
            submit(slot);
            served.fetch_add(1, std::memory_order_acq_rel);
        }
        // Tested before `stopping`, so requests that are already visible are served before the
        // thread ends.
        if (pending.load(std::memory_order_acquire) != 0) {
            continue;
        }
        if (stopping.load(std::memory_order_acquire)) {
            return;
        }
        FutexWait(wake, seen);
    }
}

} // namespace VideoCore
