// The page manager: a write-watch count and a read-protect flag for every
// 4 KiB page of the 2^40-byte guest address space, and the host protection
// that follows from them, applied through the runner
// (runtime_memory_gpu_protect) once per run of pages of equal protection.
// Its guest fault handler turns faults on protected pages into the
// rasterizer's invalidation (writes) and readback (reads).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "common/bit_array.h"
#include "common/types.h"

namespace VideoCore {

// Who wrote the memory an invalidation reports.
enum InvalidateOrigin : int {
    InvalidateOther = 0,            // another thread of the library
    InvalidateGuest = 1,            // a guest thread
    InvalidateCommandProcessor = 2, // the command processor, or a thread acting for it
};

// What the page manager and its fault handler ask of the rasterizer. The
// Vulkan rasterizer implements it (InvalidateMemory has the signature of
// Core::RasterizerMemory's, so one override serves both); tests use
// stand-ins. The calls come from any thread, the last two from inside the
// runner's fault signal handler on the faulting thread.
class GuestMemoryRasterizer {
public:
    // True when the whole range lies in GPU-mapped memory (empty or wrapping
    // ranges are not mapped). Asked under the page manager's stripe locks.
    virtual bool IsMapped(u64 address, u64 size) = 0;
    // A CPU write hit a watched page: invalidates the range in the buffer
    // and texture caches (which lift their watches). False when the range is
    // not GPU-mapped.
    virtual bool InvalidateMemory(u64 address, u64 size, int origin) = 0;
    // A CPU read hit a read-protected page: makes the range's GPU-written
    // data readable and lifts the protection. False when not GPU-mapped.
    virtual bool ReadMemory(u64 address, u64 size) = 0;

protected:
    ~GuestMemoryRasterizer() = default;
};

class PageManager {
public:
    static constexpr u64 PageBits = 12;
    static constexpr u64 PageSize = u64{1} << PageBits;
    static constexpr u64 AddressBits = 40;
    static constexpr u64 PageCount = u64{1} << (AddressBits - PageBits);
    static constexpr u64 RegionPages = 1024;
    static constexpr u64 RegionSize = RegionPages * PageSize;

    // Page state bits: the read-protect flag and the write-watch count.
    static constexpr u8 ReadProtectBit = 0x80;
    static constexpr u8 WatchCountMask = 0x7f;

    using RegionMask = Common::BitArray<RegionPages>;

    // A range whose protection is to be applied again.
    struct ProtectRange {
        u64 address;
        u64 size;
    };

    // Reads ORVANE_PAGE_OS_LOCK (and in that mode ORVANE_PAGE_OS_VERIFY and
    // ORVANE_PAGE_OS_SHADOW), ORVANE_PAGE_LOCK_PAGES and
    // ORVANE_PAGE_LOCK_STATS, and registers the guest fault handler (key 0
    // of the fault registry). The manager answers faults through
    // `rasterizer` until it is destroyed; only one does at a time: a second
    // one built while the first lives logs an error and answers none (a null
    // rasterizer answers none either).
    explicit PageManager(GuestMemoryRasterizer* rasterizer);
    // Runs the teardown fence, gives read and write access back to every
    // page it left protected, then stops answering faults once the fault
    // handlers running inside this manager have returned. From the opening
    // on, a protection that a handler or an update still applies opens its
    // pages instead.
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    // Adds (track) or removes one write watch on every page that overlaps
    // [address, address + size).
    template <bool track>
    void UpdatePageWatchers(u64 address, u64 size) const;

    // Changes the pages (base >> 12) + i of the set bits i of `mask`: write
    // watches (is_read false) or the read-protect flag (is_read true), added
    // (track) or removed. `base` starts a 4 MiB region.
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(u64 base, const RegionMask& mask) const;

    // While a sink is set on a thread, the protect calls of that thread's
    // write-watch additions are appended to it instead of being made; pass
    // the list to ReconcileProtection afterwards. Null clears the sink.
    // Returns the sink that was set before.
    static std::vector<ProtectRange>* SetDeferredProtectSink(std::vector<ProtectRange>* sink);

    // The fence that applies every queued deferred update (the protect
    // queue installs it); each page manager runs it when it is destroyed, so
    // that no queued update outlives the manager it names.
    static void SetTeardownFence(void (*fence)());

    // Tests: a function each page manager's destruction runs once it has
    // opened its pages, while it still answers faults. Null clears it.
    static void SetRestoredHook(void (*hook)());

    // Applies the host protection of the current page states to each range.
    void ReconcileProtection(std::span<const ProtectRange> ranges) const;

    // The state byte of the page holding `address` (diagnostics and tests).
    u8 PageState(u64 address) const;

    // Counters of OS-lock mode: reconciles done and protect calls they made;
    // with ORVANE_PAGE_OS_VERIFY the pages checked after their reconcile and
    // those whose state had changed meanwhile; with ORVANE_PAGE_OS_SHADOW=2
    // the runs left alone because the shadow held their protection.
    u64 Reconciles() const;
    u64 ReconcileProtects() const;
    u64 VerifiedPages() const;
    u64 VerifyMismatches() const;
    u64 ShadowSkips() const;
    // Faults retried because the page was open when the handler looked (a
    // protection lifted between the access and the handler).
    u64 StaleRetries() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
