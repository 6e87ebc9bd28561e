#include "video_core/page_manager/page_manager.h"

#include <pthread.h>
#include <sched.h>
#include <ucontext.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/address_space.h"
#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/memory.h"
#include "core/signals.h"
#include "core/startup_switches.h"

namespace VideoCore {

namespace {

constexpr u64 DefaultStripeShift = 10; // 1024 pages, 4 MiB
constexpr u64 DefaultStripes = PageManager::PageCount >> DefaultStripeShift;
constexpr u64 MinStripePages = 16;
constexpr u64 MaxStripePages = 1024;
constexpr u64 ReconcileLogPeriod = u64{1} << 22;
constexpr u64 CountEvaluatePeriod = 4096;
constexpr u64 LockStatsWindowFrames = 512;

// A mutex that spins briefly before it sleeps (glibc's adaptive kind).
struct StripeMutex {
    pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

    StripeMutex() = default;
    StripeMutex(const StripeMutex&) = delete;
    ~StripeMutex() {
        pthread_mutex_destroy(&mutex);
    }
    void lock() {
        pthread_mutex_lock(&mutex);
    }
    bool try_lock() {
        return pthread_mutex_trylock(&mutex) == 0;
    }
    void unlock() {
        pthread_mutex_unlock(&mutex);
    }
};

// Stripes [low, high) of one mutex array.
struct StripeSpan {
    StripeMutex* mutexes = nullptr;
    u64 low = 0;
    u64 high = 0;
};

void UnlockStripes(const StripeSpan& span) {
    for (u64 s = span.low; s < span.high; ++s) {
        span.mutexes[s].unlock();
    }
}

// Try-locks the stripes [from, to); on a failure releases those it took and
// returns the stripe that failed, else `to`.
u64 TryLockStripes(StripeMutex* mutexes, u64 from, u64 to) {
    for (u64 s = from; s < to; ++s) {
        if (!mutexes[s].try_lock()) {
            for (u64 taken = from; taken < s; ++taken) {
                mutexes[taken].unlock();
            }
            return s;
        }
    }
    return to;
}

// Takes every stripe of the span without holding one while blocking on
// another: block on one stripe, try the others (those above it first, then
// those below); when a try fails, release all and block on the one that
// failed next.
void LockAllStripes(const StripeSpan& span) {
    StripeMutex* const m = span.mutexes;
    if (span.high == span.low + 1) {
        m[span.low].lock(); // one stripe: nothing else to try
        return;
    }
    u64 start = span.low;
    for (;;) {
        m[start].lock();
        const u64 above = TryLockStripes(m, start + 1, span.high);
        if (above == span.high) {
            const u64 below = TryLockStripes(m, span.low, start);
            if (below == start) {
                return;
            }
            for (u64 s = start; s < span.high; ++s) {
                m[s].unlock();
            }
            start = below;
        } else {
            m[start].unlock();
            start = above;
        }
    }
}

void LockStripesAscending(const StripeSpan& span) {
    for (u64 s = span.low; s < span.high; ++s) {
        span.mutexes[s].lock();
    }
}

// Protection class of a page state: the access bits of Core::MemoryPermission
// (bit 0 read, bit 1 write). Never write-only.
constexpr u8 ClassOf(u8 state) {
    if ((state & PageManager::ReadProtectBit) != 0) {
        return 0;
    }
    return (state & PageManager::WatchCountMask) != 0 ? 1 : 3;
}

void OsProtect(u64 address, u64 size, u8 page_class) {
    Core::AddressSpace::Protect(address, size, static_cast<Core::MemoryPermission>(page_class));
}

// The last fault of this thread on a page the manager did not protect when
// the handler looked: the manager (its counts start again at zero), the page,
// a digest of the faulting access's registers, the manager's
// protection-change count then, and how many such faults in a row it
// retried. A retried access faults again with the same registers; an
// access of a thread that moved on has other registers.
struct StaleFaultRecord {
    u64 manager = 0;
    u64 page = ~u64{0};
    u64 registers = 0;
    u64 changes = 0;
    u32 retries = 0;
};
thread_local StaleFaultRecord t_stale_fault;
// Set while a stale fault applies a page's protection itself: those calls
// change nothing the thread's record must see.
thread_local bool t_uncounted_protect = false;
// Faults in a row on one page that a protection change elsewhere keeps
// retrying before they go back; bounds a thread that spins on a page the
// game protected itself while the manager is busy.
constexpr u32 MaxStaleRetries = 64;

// The state changes of the updates.
enum class Op { AddWatch, RemoveWatch, SetRead, ClearRead };

// Changes one page state (under its stripe lock); true when the page's
// protection changed. The new state is stored atomically: the fault handler
// looks at it before it takes the lock.
template <Op op>
bool AddDelta(u8& slot) {
    u8 state = slot;
    const u8 count = state & PageManager::WatchCountMask;
    bool changed = true;
    if constexpr (op == Op::AddWatch) {
        // The count has 7 bits: a 128th watch would carry into the
        // read-protect flag.
        ASSERT_MSG(count < PageManager::WatchCountMask, "Too many watchers");
        state = static_cast<u8>(state + 1);
        changed = count == 0;
    } else if constexpr (op == Op::RemoveWatch) {
        ASSERT_MSG(count != 0, "Not enough watchers");
        state = static_cast<u8>(state - 1);
        changed = count == 1;
    } else if constexpr (op == Op::SetRead) {
        changed = (state & PageManager::ReadProtectBit) == 0;
        state |= PageManager::ReadProtectBit;
    } else {
        ASSERT_MSG((state & PageManager::ReadProtectBit) != 0, "Not enough watchers");
        state &= PageManager::WatchCountMask;
    }
    std::atomic_ref<u8>{slot}.store(state, std::memory_order_release);
    return changed;
}

// Page spans [first, end) whose protection an OS-lock update leaves to its
// reconcile.
using SpanList = boost::container::small_vector<std::pair<u64, u64>, 4>;

thread_local std::vector<PageManager::ProtectRange>* t_protect_sink = nullptr;

// The fence of deferred updates that ~PageManager runs (see SetTeardownFence).
std::atomic<void (*)()> g_teardown_fence{nullptr};
// Run by ~PageManager once its pages are open (see SetRestoredHook).
std::atomic<void (*)()> g_restored_hook{nullptr};

// Page managers built so far: each has its own id, never 0.
std::atomic<u64> g_manager_ids{0};

// A digest of the general registers and the instruction pointer of a fault's
// signal context (not the flags or the kernel's fault words).
u64 RegisterDigest(void* signal_context) {
    const auto* context = static_cast<const ucontext_t*>(signal_context);
    u64 digest = 0;
    for (int r = REG_R8; r <= REG_RIP; ++r) {
        digest = std::rotl(digest, 7) ^ static_cast<u64>(context->uc_mcontext.gregs[r]);
        digest *= 0x9e3779b97f4a7c15ull;
    }
    return digest;
}

// Fault handlers that are running (on any thread); a page manager that stops
// answering faults waits until none is left inside it.
std::atomic<u64> g_handlers_inside{0};

struct HandlerEntry {
    HandlerEntry() {
        g_handlers_inside.fetch_add(1, std::memory_order_seq_cst);
    }
    ~HandlerEntry() {
        g_handlers_inside.fetch_sub(1, std::memory_order_seq_cst);
    }
    HandlerEntry(const HandlerEntry&) = delete;
    HandlerEntry& operator=(const HandlerEntry&) = delete;
};

} // namespace

struct PageManager::Impl {
    explicit Impl(GuestMemoryRasterizer* rasterizer);
    ~Impl();

    template <Op op>
    void UpdatePageWatchers(u64 address, u64 size);
    template <Op op>
    void UpdatePageWatchersForRegion(u64 base, const RegionMask& mask);
    void ReconcileProtection(std::span<const ProtectRange> ranges);

    static bool GuestFaultSignalHandler(void* context, void* fault_address);
    // Whether this manager's protection explains a fault at `address`: a
    // write to a watched or read-protected page, a read of a read-protected
    // one. A page whose state says no is looked at again under its stripe
    // lock, after an update that was lifting the protection has finished.
    bool OwnsFault(u64 address, bool is_write);
    // Whether a fault this manager does not own is retried: the access may
    // have met a protection the manager lifted before the handler looked
    // (the page is open now). Only pages of stripes the manager updated
    // count. The first fault of a thread on such a page is retried; another
    // on the same page goes back unless the manager changed a protection in
    // between.
    // A page's state, read under its stripe lock (diagnostics and tests).
    u8 StateOf(u64 page);
    bool RetryStaleFault(u64 address, u64 registers);

    // The page manager that answers guest faults: the first one built with a
    // rasterizer, until it is destroyed.
    static std::atomic<Impl*> fault_owner;

    GuestMemoryRasterizer* const rasterizer;
    const u64 id = g_manager_ids.fetch_add(1, std::memory_order_relaxed) + 1;

    // Page states: 2^28 bytes in a reserved mapping whose pages the system
    // backs only once they are written (all zero before).
    u8* states = nullptr;
    std::unique_ptr<StripeMutex[]> stripes;
    // One bit per 4 MiB stripe whose page states an update changed: where
    // the destructor looks for protections to lift.
    std::unique_ptr<std::atomic<u64>[]> touched;

    // OS-lock mode.
    bool os_lock = false;
    bool os_verify = false;
    // 1: the shadow of applied classes is kept; 2: it also skips runs whose
    // protection is already applied.
    int os_shadow = 0;
    std::unique_ptr<StripeMutex[]> os_stripes;
    std::atomic<u64> reconciles{0};
    std::atomic<u64> reconcile_protects{0};
    std::atomic<u64> verified_pages{0};
    std::atomic<u64> mismatches{0};
    std::atomic<u64> shadow_skips{0};
    // Set before the destructor opens the pages: every protection applied
    // from then on opens its pages instead, so that a fault handler or an
    // update still running cannot close a page the destructor opened.
    std::atomic<bool> closing{false};
    // Protection calls made (each after its system call returned): a fault
    // that repeats with no change in between is not this manager's.
    std::atomic<u64> protect_changes{0};
    std::atomic<u64> stale_retries{0};
    // Per page the class a reconcile last applied, plus one (0: none yet);
    // written under the OS-lock stripes. Reserved like the states.
    u8* shadow = nullptr;

    // Custom stripe size (ORVANE_PAGE_LOCK_PAGES): log2 of its pages, 0 for
    // the default stripes.
    u64 stripe_shift = 0;
    std::unique_ptr<StripeMutex[]> custom_stripes;

    // Lock statistics of command-processor threads.
    bool lock_stats = false;
    bool slow_locking = false;
    std::atomic<u64> cp_locks{0};
    std::atomic<u64> cp_spins{0};
    std::atomic<u64> cp_spin_ns{0};
    std::atomic<u64> window_start{0};

private:
    void FineLockBits();
    void Protect(u64 address, u64 size, u8 page_class);
    // The short steps of every update are inlined into it.
    [[gnu::always_inline]] inline StripeSpan PageStripes(u64 first, u64 end);
    [[gnu::always_inline]] inline StripeSpan LockPages(u64 first, u64 end);
    StripeSpan LockPagesCounted(const StripeSpan& span);
    void CountCpLock(bool waited, u64 ns);
    void ReconcileOs(u64 first, u64 end, int caller);
    bool ShadowHolds(u64 first, u64 end, u8 page_class) const;
    void Reprotect(u64 first, u64 end);
    [[gnu::always_inline]] inline void Finish(const StripeSpan& held, const SpanList& spans);
    [[gnu::always_inline]] inline void NoteTouched(u64 first, u64 end);
    void RestoreProtections();
    template <Op op>
    void Walk(u64 first, u64 end, const RegionMask* mask, u64 mask_page, SpanList& spans);
};

std::atomic<PageManager::Impl*> PageManager::Impl::fault_owner{nullptr};

namespace {

[[gnu::cold, gnu::noinline]] void RangeOutside(u64 address, u64 size) {
    ASSERT_MSG(false, "PageManager: range {:#x}+{:#x} lies outside the guest address space",
               address, size);
}

// Stops the process when a range leaves the guest address space; the state
// array covers exactly 2^40 bytes.
[[gnu::always_inline]] inline void CheckRange(u64 address, u64 size) {
    constexpr u64 limit = u64{1} << PageManager::AddressBits;
    if (!(address <= limit && size <= limit - address)) [[unlikely]] {
        RangeOutside(address, size);
    }
}

} // namespace

PageManager::Impl::Impl(GuestMemoryRasterizer* rasterizer_) : rasterizer{rasterizer_} {
    states = static_cast<u8*>(Common::ReserveAddressSpace(PageCount));
    ASSERT_MSG(states != nullptr && Common::CommitAddressSpace(states, 0, PageCount),
               "PageManager: cannot reserve the page states");
    stripes = std::make_unique<StripeMutex[]>(DefaultStripes);
    touched = std::make_unique<std::atomic<u64>[]>(DefaultStripes / 64);

    os_lock = Common::Switch::Flag(Common::Switch::Env("ORVANE_PAGE_OS_LOCK"));
    if (os_lock) {
        os_verify = Common::Switch::Flag(Common::Switch::Env("ORVANE_PAGE_OS_VERIFY"));
        os_shadow = Common::Switch::Digit2(Common::Switch::Env("ORVANE_PAGE_OS_SHADOW"));
        os_stripes = std::make_unique<StripeMutex[]>(DefaultStripes);
        if (os_shadow != 0) {
            shadow = static_cast<u8*>(Common::ReserveAddressSpace(PageCount));
            ASSERT_MSG(shadow != nullptr && Common::CommitAddressSpace(shadow, 0, PageCount),
                       "PageManager: cannot reserve the protection shadow");
        }
    }

    FineLockBits();

    lock_stats = Common::Switch::Flag(Common::Switch::Env("ORVANE_PAGE_LOCK_STATS"));
    slow_locking = custom_stripes != nullptr || lock_stats;

    if (rasterizer == nullptr) {
        return;
    }
    Impl* expected = nullptr;
    if (!fault_owner.compare_exchange_strong(expected, this, std::memory_order_seq_cst)) {
        // Both would protect the same host pages; only one may answer faults.
        LOG_ERROR(Render, "PageManager: another page manager answers guest faults; this one "
                          "answers none");
    }
}

PageManager::Impl::~Impl() {
    // Faults on pages still protected are answered until the pages are open.
    closing.store(true, std::memory_order_seq_cst);
    RestoreProtections();
    if (void (*const hook)() = g_restored_hook.load(std::memory_order_acquire)) {
        hook();
    }
    // The handler stays registered; without an owner it takes no fault. A
    // handler that found this manager before it left finishes first.
    Impl* expected = this;
    if (fault_owner.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) {
        for (u32 pass = 0; g_handlers_inside.load(std::memory_order_seq_cst) != 0; ++pass) {
            if (pass < 255) {
                _mm_pause();
            } else {
                sched_yield();
            }
        }
    }
    Common::ReleaseAddressSpace(states, PageCount);
    if (shadow != nullptr) {
        Common::ReleaseAddressSpace(shadow, PageCount);
    }
}

void PageManager::Impl::NoteTouched(u64 first, u64 end) {
    for (u64 s = first >> DefaultStripeShift; s <= (end - 1) >> DefaultStripeShift; ++s) {
        std::atomic<u64>& word = touched[s / 64];
        const u64 bit = u64{1} << (s % 64);
        // Sequentially consistent with the destructor's `closing` and its
        // look at the bits: a stripe it passed over sees `closing` in its
        // protect calls.
        if ((word.load(std::memory_order_seq_cst) & bit) == 0) {
            word.fetch_or(bit, std::memory_order_seq_cst);
        }
    }
}

// Gives read and write access back to every page this manager left
// protected, one call per run of protected pages within a stripe. Each
// stripe is opened under the locks its protect calls are made under (with
// the OS lock, its reconcile stripe too): a protection applied before comes
// undone here, one applied after sees `closing` and opens.
void PageManager::Impl::RestoreProtections() {
    constexpr u8 Open = ClassOf(0);
    for (u64 w = 0; w < DefaultStripes / 64; ++w) {
        for (u64 bits = touched[w].load(std::memory_order_seq_cst); bits != 0; bits &= bits - 1) {
            const u64 stripe = (w * 64) + static_cast<u64>(std::countr_zero(bits));
            const u64 first = stripe << DefaultStripeShift;
            const u64 end = first + RegionPages;
            const StripeSpan os_held{os_stripes.get(), stripe, os_lock ? stripe + 1 : stripe};
            LockStripesAscending(os_held);
            const StripeSpan held = LockPages(first, end);
            u64 run_start = end;
            for (u64 page = first; page <= end; ++page) {
                const bool closed = page < end && ClassOf(states[page]) != Open;
                if (closed && run_start == end) {
                    run_start = page;
                } else if (!closed && run_start != end) {
                    Protect(run_start << PageBits, (page - run_start) << PageBits, Open);
                    run_start = end;
                }
            }
            UnlockStripes(held);
            UnlockStripes(os_held);
        }
    }
}

void PageManager::Impl::FineLockBits() {
    const char* text = Common::Switch::Env("ORVANE_PAGE_LOCK_PAGES");
    if (text == nullptr) {
        return;
    }
    // The whole value is one decimal number: junk, trailing characters and
    // numbers too large for 64 bits keep the default stripes.
    u64 pages = 0;
    const char* const text_end = text + std::strlen(text);
    const auto [end, error] = std::from_chars(text, text_end, pages);
    if (error != std::errc{} || end != text_end || !std::has_single_bit(pages) ||
        pages < MinStripePages || pages > MaxStripePages) {
        LOG_WARNING(Render, "ORVANE_PAGE_LOCK_PAGES={} ignored (power of two, 16-{})", text,
                    MaxStripePages);
        return;
    }
    if (pages == MaxStripePages) {
        return;
    }
    LOG_INFO(Render, "PageLock: {} pages per lock stripe ({} locks)", pages, PageCount / pages);
    stripe_shift = static_cast<u64>(std::countr_zero(pages));
    custom_stripes = std::make_unique<StripeMutex[]>(PageCount >> stripe_shift);
}

StripeSpan PageManager::Impl::PageStripes(u64 first, u64 end) {
    if (custom_stripes != nullptr) {
        const u64 per = u64{1} << stripe_shift;
        return {custom_stripes.get(), first >> stripe_shift, (end + per - 1) >> stripe_shift};
    }
    return {stripes.get(), first >> DefaultStripeShift,
            (end + (u64{1} << DefaultStripeShift) - 1) >> DefaultStripeShift};
}

StripeSpan PageManager::Impl::LockPages(u64 first, u64 end) {
    const StripeSpan span = PageStripes(first, end);
    if (!slow_locking) {
        if (span.high == span.low + 1) {
            span.mutexes[span.low].lock(); // one stripe: nothing else to try
        } else {
            LockAllStripes(span);
        }
        return span;
    }
    return LockPagesCounted(span);
}

// The locking with custom stripes or the lock statistics on.
StripeSpan PageManager::Impl::LockPagesCounted(const StripeSpan& span) {
    const auto acquire = [&] {
        if (custom_stripes != nullptr) {
            LockStripesAscending(span);
        } else {
            LockAllStripes(span);
        }
    };
    if (!lock_stats || !Common::FaultMonitor::t_is_cp_thread) {
        acquire();
        return span;
    }
    if (TryLockStripes(span.mutexes, span.low, span.high) == span.high) {
        CountCpLock(false, 0);
        return span;
    }
    const auto start = std::chrono::steady_clock::now();
    acquire();
    const auto waited = std::chrono::steady_clock::now() - start;
    CountCpLock(true, static_cast<u64>(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
    return span;
}

void PageManager::Impl::CountCpLock(bool waited, u64 ns) {
    const u64 locks = cp_locks.fetch_add(1, std::memory_order_relaxed) + 1;
    if (waited) {
        cp_spins.fetch_add(1, std::memory_order_relaxed);
    }
    cp_spin_ns.fetch_add(ns, std::memory_order_relaxed);
    if (locks % CountEvaluatePeriod != 0) {
        return;
    }
    const u64 frames = Common::FaultMonitor::present_count.load(std::memory_order_relaxed);
    const u64 start = window_start.load(std::memory_order_relaxed);
    if (start != 0 && frames >= start + LockStatsWindowFrames) {
        const double n = static_cast<double>(frames - start);
        const double all = static_cast<double>(locks);
        const double spins = static_cast<double>(cp_spins.load(std::memory_order_relaxed));
        const double spin_ns = static_cast<double>(cp_spin_ns.load(std::memory_order_relaxed));
        LOG_INFO(Render,
                 "PageLockSpin: stripe_pages={} frames={} cp_locks/frame={:.1f} "
                 "cp_spins/frame={:.2f} ({:.2f}% of locks) cp_spin_us/frame={:.1f}",
                 custom_stripes != nullptr ? u64{1} << stripe_shift : RegionPages, frames - start,
                 all / n, spins / n, spins * 100.0 / all, spin_ns / n / 1000.0);
    } else if (start != 0 || frames == 0) {
        return;
    }
    window_start.store(frames, std::memory_order_relaxed);
    cp_locks.store(0, std::memory_order_relaxed);
    cp_spins.store(0, std::memory_order_relaxed);
    cp_spin_ns.store(0, std::memory_order_relaxed);
}

template <Op op>
void PageManager::Impl::Walk(u64 first, u64 end, const RegionMask* mask, u64 mask_page,
                             SpanList& spans) {
    // The deferred sink takes only write-watch additions.
    std::vector<ProtectRange>* const sink = op == Op::AddWatch ? t_protect_sink : nullptr;
    NoteTouched(first, end);
    u8 current = ClassOf(states[first]);
    u64 run_start = 0;
    u64 run_length = 0;
    u64 run_span = 0;
    const auto flush = [&] {
        if (run_length == 0) {
            return;
        }
        if (sink != nullptr) {
            sink->push_back({run_start << PageBits, run_length});
        } else if (os_lock) {
            spans.emplace_back(run_start, run_start + (run_length >> PageBits));
        } else {
            Protect(run_start << PageBits, run_length, current);
        }
        run_length = 0;
        run_span = 0;
    };
    for (u64 page = first; page < end; ++page) {
        const bool selected = mask == nullptr || mask->Test(page - mask_page);
        const bool changed = selected && AddDelta<op>(states[page]);
        const u8 page_class = ClassOf(states[page]);
        if (page_class != current) {
            flush();
            current = page_class;
        } else if (run_length != 0) {
            run_span += PageSize;
        }
        if (changed) {
            if (run_length == 0) {
                run_start = page;
                run_length = PageSize;
                run_span = PageSize;
            } else {
                run_length = run_span;
            }
        }
    }
    flush();
}

void PageManager::Impl::Finish(const StripeSpan& held, const SpanList& spans) {
    UnlockStripes(held);
    if (!spans.empty()) {
        ReconcileOs(spans.front().first, spans.back().second, 0);
    }
}

template <Op op>
void PageManager::Impl::UpdatePageWatchers(u64 address, u64 size) {
    static const bool map_check =
        !Common::g_lean &&
        !Common::Switch::BeginsWith(Common::Switch::Env("ORVANE_WATCH_MAPCHECK"), '0');
    CheckRange(address, size);
    const u64 first = address >> PageBits;
    const u64 end = (address + size + PageSize - 1) >> PageBits;
    if (first >= end) {
        return;
    }
    const StripeSpan held = LockPages(first, end);
    if (map_check) {
        const u64 low = first << PageBits;
        const u64 high = end << PageBits;
        if (rasterizer != nullptr && !rasterizer->IsMapped(low, high - low)) {
            LOG_WARNING(Render,
                        "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.", low,
                        high);
        }
    }
    SpanList spans;
    Walk<op>(first, end, nullptr, 0, spans);
    Finish(held, spans);
}

template <Op op>
void PageManager::Impl::UpdatePageWatchersForRegion(u64 base, const RegionMask& mask) {
    const auto [first, first_end] = mask.FirstRange();
    const u64 last_end = mask.LastRangeEnd();
    if (first >= RegionPages) {
        return; // an empty mask changes nothing
    }
    // Checked before any address is formed from the base: one near 2^64
    // would wrap to low pages.
    CheckRange(base, last_end * PageSize);
    if (first_end == last_end) {
        UpdatePageWatchers<op>(base + first * PageSize, (last_end - first) * PageSize);
        return;
    }
    ASSERT(base % RegionSize == 0);
    CheckRange(base, RegionSize);
    const u64 base_page = base >> PageBits;
    const StripeSpan held = LockPages(base_page + first, base_page + last_end);
    SpanList spans;
    Walk<op>(base_page + first, base_page + last_end, &mask, base_page, spans);
    Finish(held, spans);
}

void PageManager::Impl::Reprotect(u64 first, u64 end) {
    const StripeSpan held = LockPages(first, end);
    u64 run_start = first;
    u8 current = ClassOf(states[first]);
    for (u64 page = first + 1; page < end; ++page) {
        const u8 page_class = ClassOf(states[page]);
        if (page_class != current) {
            Protect(run_start << PageBits, (page - run_start) << PageBits, current);
            run_start = page;
            current = page_class;
        }
    }
    Protect(run_start << PageBits, (end - run_start) << PageBits, current);
    UnlockStripes(held);
}

void PageManager::Impl::ReconcileOs(u64 first, u64 end, int caller) {
    const StripeSpan os_held{os_stripes.get(), first >> DefaultStripeShift,
                             (end + (u64{1} << DefaultStripeShift) - 1) >> DefaultStripeShift};
    LockAllStripes(os_held);
    // (page, class) at the first page and wherever the class changes.
    boost::container::small_vector<std::pair<u64, u8>, 8> entries;
    {
        const StripeSpan held = LockPages(first, end);
        for (u64 page = first; page < end; ++page) {
            const u8 page_class = ClassOf(states[page]);
            if (entries.empty() || entries.back().second != page_class) {
                entries.emplace_back(page, page_class);
            }
        }
        UnlockStripes(held);
    }
    u64 calls = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const u64 page = entries[i].first;
        const u64 next = i + 1 < entries.size() ? entries[i + 1].first : end;
        const u8 page_class = entries[i].second;
        if (os_shadow == 2 && ShadowHolds(page, next, page_class)) {
            shadow_skips.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        Protect(page << PageBits, (next - page) << PageBits, page_class);
        ++calls;
        if (shadow != nullptr) {
            std::memset(shadow + page, page_class + 1, next - page);
        }
    }
    if (os_verify) {
        // Pages whose state changed while the protections were applied;
        // their own reconcile follows once these stripes are free.
        const StripeSpan held = LockPages(first, end);
        u64 changed = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const u64 next = i + 1 < entries.size() ? entries[i + 1].first : end;
            for (u64 page = entries[i].first; page < next; ++page) {
                changed += ClassOf(states[page]) != entries[i].second ? 1 : 0;
            }
        }
        UnlockStripes(held);
        verified_pages.fetch_add(end - first, std::memory_order_relaxed);
        mismatches.fetch_add(changed, std::memory_order_relaxed);
    }
    UnlockStripes(os_held);
    const u64 protects = reconcile_protects.fetch_add(calls, std::memory_order_relaxed) + calls;
    const u64 count = reconciles.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count % ReconcileLogPeriod == 0) {
        LOG_INFO(Render, "PageOsLock: reconciles={} syscalls={} verified_pages={} mismatches={}",
                 count, protects, verified_pages.load(std::memory_order_relaxed),
                 mismatches.load(std::memory_order_relaxed));
    }
    static_cast<void>(caller);
}

// True when the shadow says every page of [first, end) already has the
// protection of `page_class`.
bool PageManager::Impl::ShadowHolds(u64 first, u64 end, u8 page_class) const {
    for (u64 page = first; page < end; ++page) {
        if (shadow[page] != page_class + 1) {
            return false;
        }
    }
    return true;
}

void PageManager::Impl::ReconcileProtection(std::span<const ProtectRange> ranges) {
    for (const ProtectRange& range : ranges) {
        CheckRange(range.address, range.size);
        const u64 first = range.address >> PageBits;
        const u64 end = (range.address + range.size + PageSize - 1) >> PageBits;
        if (first >= end) {
            continue;
        }
        if (os_lock) {
            ReconcileOs(first, end, 1);
        } else {
            Reprotect(first, end);
        }
    }
}

bool PageManager::Impl::GuestFaultSignalHandler(void* context, void* fault_address) {
    const HandlerEntry entry;
    Impl* const owner = fault_owner.load(std::memory_order_seq_cst);
    if (owner == nullptr) {
        return false;
    }
    GuestMemoryRasterizer* const r = owner->rasterizer;
    namespace FaultMonitor = Common::FaultMonitor;
    const u64 address = reinterpret_cast<u64>(fault_address);
    // Only a fault on a page this manager protects is its own: a page the
    // game protected itself goes back to the runner (a guarded read then
    // fails, a stray access is the game's crash), never to the caches. A
    // fault on a page whose protection was lifted meanwhile is retried.
    const bool owned = owner->OwnsFault(address, Common::IsWriteError(context));
    const u64 rip = Common::GetRip(context);
    const u64 registers = RegisterDigest(context);
    if (owned && t_stale_fault.registers != registers) {
        // A fault of its own ends a row of retries, unless it is the access
        // that met the stale page once more: one the game's own protection
        // stops while the caches keep protecting its page again (or a page
        // it spans) would otherwise be retried forever.
        t_stale_fault = {};
    }
    const bool retry = !owned && owner->RetryStaleFault(address, registers);
    const bool latency = Common::ReadbackOffload::g_latency_enabled;
    const bool cp_thread = FaultMonitor::t_is_cp_thread;
    // The access's width is not decoded: up to 8 bytes, but never past the
    // fault's page, so that an access in the last bytes of GPU-mapped
    // memory is not taken for one reaching past it (a later page the
    // access touches faults on its own).
    constexpr u64 MaxFaultSize = 8;
    const u64 FaultSize = std::min(MaxFaultSize, PageSize - (address & (PageSize - 1)));
    // A fault inside the fill the runner announced is its memset's.
    if (latency) {
        Common::ReadbackOffload::t_in_hle_memset = Common::ReadbackOffload::InHleFill(address);
    }
    if (Common::IsWriteError(context)) {
        if (latency) {
            Common::ReadbackOffload::t_read_fault_rip = rip | (u64{1} << 63);
        }
        const bool census = Core::Switches::fault_census;
        const u64 start = census ? __rdtsc() : 0;
        FaultMonitor::t_fault_class = 0;
        const int origin =
            cp_thread || FaultMonitor::t_acting_cp ? InvalidateCommandProcessor : InvalidateGuest;
        const bool taken = owned ? r->InvalidateMemory(address, FaultSize, origin) : retry;
        if (census) {
            FaultMonitor::NoteWriteFaultCensus(address, __rdtsc() - start,
                                               FaultMonitor::t_fault_class);
        }
        Common::ReadbackOffload::t_read_fault_rip = 0;
        Common::ReadbackOffload::t_in_hle_memset = false;
        FaultMonitor::guest_write_faults.fetch_add(1, std::memory_order_relaxed);
        if (cp_thread) {
            FaultMonitor::cp_write_faults.fetch_add(1, std::memory_order_relaxed);
        }
        if (taken) {
            if (owned && Core::Switches::write_fault_pages) {
                FaultMonitor::RecordWriteFaultPage(address);
            }
            return true;
        }
        FaultMonitor::guest_write_unhandled.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (latency) {
        Common::ReadbackOffload::t_read_fault_rip = rip;
    }
    const bool taken = owned ? r->ReadMemory(address, FaultSize) : retry;
    Common::ReadbackOffload::t_read_fault_rip = 0;
    Common::ReadbackOffload::t_in_hle_memset = false;
    FaultMonitor::guest_read_faults.fetch_add(1, std::memory_order_relaxed);
    if (cp_thread) {
        FaultMonitor::cp_read_faults.fetch_add(1, std::memory_order_relaxed);
    }
    if (!taken) {
        FaultMonitor::guest_read_unhandled.fetch_add(1, std::memory_order_relaxed);
    }
    FaultMonitor::RecordReadFaultPage(address);
    return taken;
}

bool PageManager::Impl::OwnsFault(u64 address, bool is_write) {
    if (address >= (u64{1} << AddressBits)) {
        return false;
    }
    const u64 page = address >> PageBits;
    const auto owned = [&] {
        const u8 state = std::atomic_ref<u8>{states[page]}.load(std::memory_order_acquire);
        return is_write ? state != 0 : (state & ReadProtectBit) != 0;
    };
    if (owned()) {
        return true;
    }
    const StripeSpan held = LockPages(page, page + 1);
    const bool now = owned();
    UnlockStripes(held);
    return now;
}

u8 PageManager::Impl::StateOf(u64 page) {
    const StripeSpan held = LockPages(page, page + 1);
    const u8 state = states[page];
    UnlockStripes(held);
    return state;
}

void PageManager::Impl::Protect(u64 address, u64 size, u8 page_class) {
    OsProtect(address, size, closing.load(std::memory_order_seq_cst) ? ClassOf(0) : page_class);
    if (!t_uncounted_protect) {
        protect_changes.fetch_add(1, std::memory_order_release);
    }
}

bool PageManager::Impl::RetryStaleFault(u64 address, u64 registers) {
    if (address >= (u64{1} << AddressBits)) {
        return false;
    }
    const u64 page = address >> PageBits;
    const u64 stripe = page >> DefaultStripeShift;
    if ((touched[stripe / 64].load(std::memory_order_relaxed) & (u64{1} << (stripe % 64))) == 0) {
        return false; // never protected by this manager
    }
    StaleFaultRecord& record = t_stale_fault;
    const bool first = record.manager != id || record.page != page || record.registers != registers;
    if (os_lock && first) {
        // An update that lifted the page may not have applied it yet: apply
        // the page's state now (the runner never grants more than the
        // game's own protection).
        t_uncounted_protect = true;
        ReconcileOs(page, page + 1, 2);
        t_uncounted_protect = false;
    }
    const u64 changes = protect_changes.load(std::memory_order_acquire);
    if (first) {
        record = {id, page, registers, changes, 1};
    } else if (record.changes != changes && record.retries < MaxStaleRetries) {
        record.changes = changes;
        ++record.retries;
    } else {
        record = {};
        return false;
    }
    stale_retries.fetch_add(1, std::memory_order_relaxed);
    return true;
}

PageManager::PageManager(GuestMemoryRasterizer* rasterizer)
    : impl{std::make_unique<Impl>(rasterizer)} {
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
        &Impl::GuestFaultSignalHandler, 0);
}

PageManager::~PageManager() {
    // Deferred updates still queued name this manager: apply them first.
    if (void (*const fence)() = g_teardown_fence.load(std::memory_order_acquire)) {
        fence();
    }
}

void PageManager::SetTeardownFence(void (*fence)()) {
    g_teardown_fence.store(fence, std::memory_order_release);
}

void PageManager::SetRestoredHook(void (*hook)()) {
    g_restored_hook.store(hook, std::memory_order_release);
}

template <bool track>
void PageManager::UpdatePageWatchers(u64 address, u64 size) const {
    impl->UpdatePageWatchers<track ? Op::AddWatch : Op::RemoveWatch>(address, size);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(u64 base, const RegionMask& mask) const {
    constexpr Op op =
        is_read ? (track ? Op::SetRead : Op::ClearRead) : (track ? Op::AddWatch : Op::RemoveWatch);
    impl->UpdatePageWatchersForRegion<op>(base, mask);
}

std::vector<PageManager::ProtectRange>*
PageManager::SetDeferredProtectSink(std::vector<ProtectRange>* sink) {
    return std::exchange(t_protect_sink, sink);
}

void PageManager::ReconcileProtection(std::span<const ProtectRange> ranges) const {
    impl->ReconcileProtection(ranges);
}

u8 PageManager::PageState(u64 address) const {
    CheckRange(address, 0);
    const u64 page = address >> PageBits;
    return page < PageCount ? impl->StateOf(page) : 0;
}

u64 PageManager::Reconciles() const {
    return impl->reconciles.load(std::memory_order_relaxed);
}

u64 PageManager::ReconcileProtects() const {
    return impl->reconcile_protects.load(std::memory_order_relaxed);
}

u64 PageManager::VerifiedPages() const {
    return impl->verified_pages.load(std::memory_order_relaxed);
}

u64 PageManager::VerifyMismatches() const {
    return impl->mismatches.load(std::memory_order_relaxed);
}

u64 PageManager::StaleRetries() const {
    return impl->stale_retries.load(std::memory_order_relaxed);
}

u64 PageManager::ShadowSkips() const {
    return impl->shadow_skips.load(std::memory_order_relaxed);
}

template void PageManager::UpdatePageWatchers<true>(u64, u64) const;
template void PageManager::UpdatePageWatchers<false>(u64, u64) const;
template void PageManager::UpdatePageWatchersForRegion<true, true>(u64, const RegionMask&) const;
template void PageManager::UpdatePageWatchersForRegion<true, false>(u64, const RegionMask&) const;
template void PageManager::UpdatePageWatchersForRegion<false, true>(u64, const RegionMask&) const;
template void PageManager::UpdatePageWatchersForRegion<false, false>(u64, const RegionMask&) const;

} // namespace VideoCore
