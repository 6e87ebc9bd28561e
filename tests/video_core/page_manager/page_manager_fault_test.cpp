// Real faults on pages the page manager protected, through the library's
// fault registry as the runner's signal handler calls it, and host
// protections after concurrent updates from several threads compared with
// the page states (read from /proc/self/maps), in both lock modes.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_monitor.h"
#include "common/readback_offload.h"
#include "core/signals.h"
#include "core/startup_switches.h"
#include "protect_runtime.h"
#include "video_core/page_manager/page_manager.h"

namespace page_manager_fault_test {

namespace {

using VideoCore::PageManager;
namespace FaultMonitor = Common::FaultMonitor;

constexpr u64 Page = PageManager::PageSize;
constexpr u64 Region = PageManager::RegionSize;

// Two 4 MiB regions standing in for GPU-mapped guest memory.
struct Arena : test::GuestArena {
    Arena() : test::GuestArena{2 * Region} {}
};

// The rasterizer's side of a fault: a write invalidates the page (the caches
// lift their watch), a read makes the page readable (the readback lifts the
// read protection). Records what it was asked, without allocating.
class FaultRasterizer final : public VideoCore::GuestMemoryRasterizer {
public:
    explicit FaultRasterizer(const Arena& arena) : arena{arena} {}

    bool IsMapped(u64 address, u64 size) override {
        return address >= arena.base && size <= arena.size &&
               address - arena.base <= arena.size - size;
    }
    bool InvalidateMemory(u64 address, u64 size, int origin) override {
        invalidations.fetch_add(1);
        last_address = address;
        last_size = size;
        last_origin = origin;
        rip_during_call = Common::ReadbackOffload::t_read_fault_rip;
        memset_during_call = Common::ReadbackOffload::t_in_hle_memset;
        if (!IsMapped(address, size)) {
            return false;
        }
        FaultMonitor::t_fault_class |= 1;
        manager->UpdatePageWatchers<false>(address & ~(Page - 1), Page);
        return true;
    }
    bool ReadMemory(u64 address, u64 size) override {
        reads.fetch_add(1);
        last_address = address;
        last_size = size;
        rip_during_call = Common::ReadbackOffload::t_read_fault_rip;
        memset_during_call = Common::ReadbackOffload::t_in_hle_memset;
        if (!IsMapped(address, size)) {
            return false;
        }
        const u64 region = address & ~(Region - 1);
        PageManager::RegionMask mask;
        mask.Set((address - region) / Page);
        manager->UpdatePageWatchersForRegion<false, true>(region, mask);
        return true;
    }

    const Arena& arena;
    PageManager* manager = nullptr;
    std::atomic<int> invalidations{0};
    std::atomic<int> reads{0};
    std::atomic<u64> last_address{0};
    std::atomic<u64> last_size{0};
    std::atomic<int> last_origin{-1};
    std::atomic<u64> rip_during_call{0};
    std::atomic<bool> memset_during_call{false};
};

// The runner's fault handler in small: the library's registry first, the
// default action when nothing takes the fault.
void ForwardFault(int sig, siginfo_t* info, void* context) {
    if (Core::HandleGuestFault(context, reinterpret_cast<u64>(info->si_addr)) != 0) {
        return;
    }
    signal(sig, SIG_DFL);
}

class GuestFaults : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_sigaction = ForwardFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous);
        rasterizer.manager = &manager;
    }
    void TearDown() override {
        sigaction(SIGSEGV, &previous, nullptr);
    }

    struct sigaction previous {};
    Arena arena;
    FaultRasterizer rasterizer{arena};
    PageManager manager{&rasterizer};
};

TEST_F(GuestFaults, WriteToWatchedPageFaultsOnceAndCompletes) {
    volatile u64* word = reinterpret_cast<volatile u64*>(arena.At(5 * Page + 0x18));
    *word = 1;
    manager.UpdatePageWatchers<true>(arena.base + 5 * Page, Page);
    EXPECT_EQ(*word, 1u); // reads are allowed
    const u64 writes = FaultMonitor::guest_write_faults.load();
    const u64 cp_writes = FaultMonitor::cp_write_faults.load();
    *word = 2;
    *word = 3;
    EXPECT_EQ(*word, 3u);
    EXPECT_EQ(rasterizer.invalidations.load(), 1);
    EXPECT_EQ(rasterizer.last_address.load(), arena.base + 5 * Page + 0x18);
    EXPECT_EQ(rasterizer.last_size.load(), 8u);
    EXPECT_EQ(rasterizer.last_origin.load(), VideoCore::InvalidateGuest);
    EXPECT_EQ(FaultMonitor::guest_write_faults.load(), writes + 1);
    EXPECT_EQ(FaultMonitor::cp_write_faults.load(), cp_writes);
    EXPECT_EQ(manager.PageState(arena.base + 5 * Page), 0);
}

TEST_F(GuestFaults, ReadOfReadProtectedPageGoesToTheReadback) {
    volatile u32* word = reinterpret_cast<volatile u32*>(arena.At(Region + 9 * Page));
    *word = 0xfeed;
    PageManager::RegionMask mask;
    mask.Set(9);
    manager.UpdatePageWatchersForRegion<true, true>(arena.base + Region, mask);
    const u64 reads = FaultMonitor::guest_read_faults.load();
    const u64 page = (arena.base + Region + 9 * Page) >> 12;
    const u64 records = FaultMonitor::Inspect::ReadFaultCount(page);
    EXPECT_EQ(*word, 0xfeedu);
    EXPECT_EQ(rasterizer.reads.load(), 1);
    EXPECT_EQ(rasterizer.invalidations.load(), 0);
    EXPECT_EQ(rasterizer.last_address.load(), arena.base + Region + 9 * Page);
    EXPECT_EQ(FaultMonitor::guest_read_faults.load(), reads + 1);
    EXPECT_EQ(FaultMonitor::Inspect::ReadFaultCount(page), records + 1);
}

TEST_F(GuestFaults, FaultsInTheLastBytesOfGpuMappedMemoryAreTaken) {
    // Nothing is GPU-mapped after the arena's last page: a fault in its last
    // bytes is still taken, with a range that ends with the fault's page.
    struct Case {
        u64 offset;
        bool write;
        u64 size;
    };
    const Case cases[] = {
        {Page - 8, true, 8},  {Page - 5, true, 5},  {Page - 1, true, 1},
        {Page - 8, false, 8}, {Page - 4, false, 4}, {Page - 1, false, 1},
    };
    const u64 last = arena.base + 2 * Region - Page;
    const u64 last_in_region = (2 * Region - Page - Region) / Page;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " write " << c.write);
        volatile u8* byte = reinterpret_cast<volatile u8*>(last + c.offset);
        if (c.write) {
            manager.UpdatePageWatchers<true>(last, Page);
            *byte = 0x5A;
            EXPECT_EQ(*byte, 0x5Au);
        } else {
            *byte = 0xA5;
            PageManager::RegionMask mask;
            mask.Set(last_in_region);
            manager.UpdatePageWatchersForRegion<true, true>(arena.base + Region, mask);
            EXPECT_EQ(*byte, 0xA5u);
        }
        EXPECT_EQ(rasterizer.last_address.load(), last + c.offset);
        EXPECT_EQ(rasterizer.last_size.load(), c.size);
        EXPECT_EQ(manager.PageState(last), 0);
    }
}

TEST_F(GuestFaults, CommandProcessorWriteHasOriginTwoAndCountsTwice) {
    manager.UpdatePageWatchers<true>(arena.base, Page);
    const u64 writes = FaultMonitor::guest_write_faults.load();
    const u64 cp_writes = FaultMonitor::cp_write_faults.load();
    std::thread{[&] {
        FaultMonitor::t_is_cp_thread = true;
        *reinterpret_cast<volatile u8*>(arena.At(0)) = 7;
    }}.join();
    EXPECT_EQ(rasterizer.last_origin.load(), VideoCore::InvalidateCommandProcessor);
    EXPECT_EQ(FaultMonitor::guest_write_faults.load(), writes + 1);
    EXPECT_EQ(FaultMonitor::cp_write_faults.load(), cp_writes + 1);
}

TEST_F(GuestFaults, ThreadActingForTheCommandProcessorHasOriginTwoOnly) {
    manager.UpdatePageWatchers<true>(arena.base, Page);
    const u64 cp_writes = FaultMonitor::cp_write_faults.load();
    std::thread{[&] {
        FaultMonitor::t_acting_cp = true;
        *reinterpret_cast<volatile u8*>(arena.At(0)) = 7;
    }}.join();
    EXPECT_EQ(rasterizer.last_origin.load(), VideoCore::InvalidateCommandProcessor);
    EXPECT_EQ(FaultMonitor::cp_write_faults.load(), cp_writes);
}

TEST_F(GuestFaults, LatencyRecordsTheInstructionOnlyDuringTheCall) {
    Common::ReadbackOffload::g_latency_enabled = true;
    manager.UpdatePageWatchers<true>(arena.base, Page);
    *reinterpret_cast<volatile u8*>(arena.At(0)) = 7;
    const u64 write_rip = rasterizer.rip_during_call.load();
    PageManager::RegionMask mask;
    mask.Set(1);
    manager.UpdatePageWatchersForRegion<true, true>(arena.base, mask);
    EXPECT_EQ(*reinterpret_cast<volatile u8*>(arena.At(Page)), 0);
    const u64 read_rip = rasterizer.rip_during_call.load();
    Common::ReadbackOffload::g_latency_enabled = false;
    EXPECT_EQ(write_rip >> 63, 1u);
    EXPECT_NE(write_rip & ~(u64{1} << 63), 0u);
    EXPECT_EQ(read_rip >> 63, 0u);
    EXPECT_NE(read_rip, 0u);
    EXPECT_EQ(Common::ReadbackOffload::t_read_fault_rip, 0u);
}

// A fault inside the fill the runner announced (through tovigpu_cpu_write)
// is handled as the host memset's, for its call only; a fault outside it, a
// fill ended by an offered copy, or latency measurement off is not.
TEST_F(GuestFaults, AFaultInTheAnnouncedFillIsTheHostMemsets) {
    namespace Offload = Common::ReadbackOffload;
    struct Row {
        const char* name;
        bool latency;
        u64 fill_from; // offset of the fill in the arena
        u64 fill_length;
        bool ended;   // a copy was offered after the fill
        u64 fault_at; // offset of the write
        bool in_memset;
    };
    const Row rows[] = {
        {"inside", true, 0, 2 * Page, false, Page + 8, true},
        {"first byte", true, Page, 64, false, Page, true},
        {"just past", true, 0, Page, false, Page, false},
        {"ended by a copy", true, 0, 2 * Page, true, 8, false},
        {"latency off", false, 0, 2 * Page, false, 8, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Offload::g_latency_enabled = row.latency;
        Offload::NoteHleFill(reinterpret_cast<u64>(arena.At(row.fill_from)), row.fill_length);
        if (row.ended) {
            Offload::EndHleFill();
        }
        manager.UpdatePageWatchers<true>(arena.base, 2 * Page);
        rasterizer.memset_during_call = !row.in_memset;
        *reinterpret_cast<volatile u8*>(arena.At(row.fault_at)) = 7;
        EXPECT_EQ(rasterizer.memset_during_call.load(), row.in_memset);
        EXPECT_FALSE(Offload::t_in_hle_memset);
        Offload::EndHleFill();
        // The fault lifted the watch of its own page; the other one's is
        // lifted here.
        const u64 other = row.fault_at < Page ? Page : 0;
        manager.UpdatePageWatchers<false>(arena.base + other, Page);
    }
    Offload::g_latency_enabled = false;
}

// A fault the runner forwards from outside every GPU mapping: the handler
// counts it and leaves it to the next handler (and then to the runner).
TEST_F(GuestFaults, FaultOutsideGpuMappingsIsNotTaken) {
    ucontext_t context{};
    const u64 outside = arena.base + arena.size + Page;
    const u64 write_unhandled = FaultMonitor::guest_write_unhandled.load();
    const u64 read_unhandled = FaultMonitor::guest_read_unhandled.load();
    const u64 read_records = FaultMonitor::Inspect::ReadFaultCount(outside >> 12);
    context.uc_mcontext.gregs[REG_ERR] = 2 | 4; // user-mode write
    EXPECT_EQ(Core::HandleGuestFault(&context, outside), 0);
    EXPECT_EQ(FaultMonitor::guest_write_unhandled.load(), write_unhandled + 1);
    context.uc_mcontext.gregs[REG_ERR] = 4; // user-mode read
    EXPECT_EQ(Core::HandleGuestFault(&context, outside), 0);
    EXPECT_EQ(FaultMonitor::guest_read_unhandled.load(), read_unhandled + 1);
    // An unhandled read is still recorded per page.
    EXPECT_EQ(FaultMonitor::Inspect::ReadFaultCount(outside >> 12), read_records + 1);
    // Pages the manager does not protect are not the rasterizer's business.
    EXPECT_EQ(rasterizer.invalidations.load(), 0);
    EXPECT_EQ(rasterizer.reads.load(), 0);
}

// Inside GPU-mapped memory, only the protection the manager set makes a
// fault its own: a page the game protected itself, or a read of a page the
// manager only write-watches, goes back to the runner (whose guarded reads
// then fail instead of faulting forever), and the rasterizer is not asked.
// Within the stripes the manager updated, the first such fault of a thread
// is retried once (the manager may have lifted its protection between the
// access and the handler) and the repeat goes back; elsewhere it goes back
// at once.
TEST_F(GuestFaults, FaultOnPageTheManagerDoesNotProtectGoesBack) {
    manager.UpdatePageWatchers<true>(arena.base + 3 * Page, Page);
    PageManager::RegionMask mask;
    mask.Set(4);
    manager.UpdatePageWatchersForRegion<true, true>(arena.base, mask);
    const struct {
        u64 page;
        bool write;
        int first;  // the fault as the handler first sees it
        int repeat; // the same fault again, nothing changed in between
        bool asked; // the rasterizer answers it
    } cases[] = {
        // The game's own protection.
        {2, true, 1, 0, false},
        {5, false, 1, 0, false},
        // Write-watched: reads are the game's.
        {3, false, 1, 0, false},
        // The manager's protection.
        {3, true, 1, 1, true},
        {4, false, 1, 1, true},
        // A stripe the manager never updated.
        {PageManager::RegionPages + 2, true, 0, 0, false},
        {PageManager::RegionPages + 2, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        const std::string what = "page " + std::to_string(c.page) + (c.write ? " write" : " read");
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_ERR] = c.write ? (2 | 4) : 4;
        for (const int taken : {c.first, c.repeat}) {
            const int before = rasterizer.invalidations.load() + rasterizer.reads.load();
            EXPECT_EQ(Core::HandleGuestFault(&context, arena.base + c.page * Page + 8), taken)
                << what;
            EXPECT_EQ(rasterizer.invalidations.load() + rasterizer.reads.load() - before,
                      c.asked ? 1 : 0)
                << what;
            if (c.asked) {
                // The answer lifted the protection; put it back for the repeat.
                if (c.write) {
                    manager.UpdatePageWatchers<true>(arena.base + c.page * Page, Page);
                } else {
                    manager.UpdatePageWatchersForRegion<true, true>(arena.base, mask);
                }
            }
        }
    }
}

// A store that met a protection the manager lifted before the handler
// looked (the page is open by then) is retried, not handed to the runner as
// a crash: what the caches do under concurrent guest stores. A fault that
// repeats with no protection change in between goes back; a change anywhere
// makes the next one a retry again, up to a bound for a thread that spins on
// a page the game protected itself.
TEST_F(GuestFaults, FaultOnAProtectionLiftedMeanwhileIsRetried) {
    const u64 page = arena.base + 6 * Page;
    manager.UpdatePageWatchers<true>(page, Page);
    manager.UpdatePageWatchers<false>(page, Page); // lifted before the handler looks
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_ERR] = 2 | 4;
    const u64 retries = manager.StaleRetries();
    EXPECT_EQ(Core::HandleGuestFault(&context, page + 16), 1);
    EXPECT_EQ(Core::HandleGuestFault(&context, page + 24), 0); // same page, nothing changed
    EXPECT_EQ(Core::HandleGuestFault(&context, page + 16), 1); // a fresh record
    // Another page's protection changes between the faults.
    int taken = 0;
    for (int i = 0; i < 64; ++i) {
        manager.UpdatePageWatchers<true>(arena.base + 7 * Page, Page);
        taken += Core::HandleGuestFault(&context, page + 16);
        manager.UpdatePageWatchers<false>(arena.base + 7 * Page, Page);
    }
    EXPECT_EQ(taken, 63); // the bound: 64 retries in a row, the first above
    EXPECT_EQ(manager.StaleRetries() - retries, 2u + 63u);
    EXPECT_EQ(rasterizer.invalidations.load(), 0);
    // The real thing: the store goes through once the page is open.
    *reinterpret_cast<volatile u64*>(page + 32) = 5;
    EXPECT_EQ(*reinterpret_cast<volatile u64*>(page + 32), 5u);
}

// An access the game's own protection stops, on a page the caches keep
// watching again or spanning into one, faults in turn as the manager's (the
// answer lifts the watch) and as stale: its retries stay bounded although
// every cycle changes a protection. A thread that moved on between the
// faults (a loop's next store: other registers) starts a fresh row each
// time, as a store meeting a watch lifted meanwhile must never crash.
TEST_F(GuestFaults, AnAccessMeetingAWatchAndTheGamesProtectionGoesBackWithinTheBound) {
    const u64 watched = arena.base + 8 * Page;
    const u64 game = arena.base + 9 * Page;
    const struct {
        const char* what;
        u64 stale_address;
        bool moves_on;
        int goes_back_at; // the cycle whose stale fault goes back, 0: none in 200
    } cases[] = {
        {"store spanning into the game's page", game, false, 65},
        {"store into a watched page the game protected", watched + 8, false, 65},
        {"a loop's stores spanning into a page lifted meanwhile", game, true, 0},
        {"a loop's stores into a page lifted meanwhile", watched + 8, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_ERR] = 2 | 4;
        context.uc_mcontext.gregs[REG_RIP] = 0x7000'1234;
        int goes_back_at = 0;
        for (int cycle = 1; cycle <= 200 && goes_back_at == 0; ++cycle) {
            manager.UpdatePageWatchers<true>(watched, Page); // the caches watch it again
            ASSERT_EQ(Core::HandleGuestFault(&context, watched + Page - 4), 1);
            if (Core::HandleGuestFault(&context, c.stale_address) == 0) {
                goes_back_at = cycle;
            }
            if (c.moves_on) {
                ++context.uc_mcontext.gregs[REG_RCX];
            }
        }
        EXPECT_EQ(goes_back_at, c.goes_back_at);
        // Another access starts a fresh row.
        ++context.uc_mcontext.gregs[REG_RDI];
        EXPECT_EQ(Core::HandleGuestFault(&context, game), 1);
    }
}

// A thread's record of its last stale fault belongs to the manager that
// retried it: a manager built later counts its protection changes from zero
// again and retries the first stale fault on the same page.
TEST(GuestFaultHandler, ALaterManagerRetriesTheFirstStaleFaultOnAPageAgain) {
    Arena arena;
    const u64 page = arena.base + 6 * Page;
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_ERR] = 2 | 4;
    for (int manager_number = 0; manager_number < 3; ++manager_number) {
        FaultRasterizer rasterizer{arena};
        PageManager manager{&rasterizer};
        rasterizer.manager = &manager;
        manager.UpdatePageWatchers<true>(page, Page);
        manager.UpdatePageWatchers<false>(page, Page);
        EXPECT_EQ(Core::HandleGuestFault(&context, page + 16), 1) << manager_number;
        EXPECT_EQ(manager.StaleRetries(), 1u) << manager_number;
    }
}

// The runner's handler for a game that survives its own faults (its
// exception handler skips the access): a fault the library does not take
// returns to the access loop of the faulting thread.
// An access that faults more often than this jumps back too: a watch put
// back before every retry keeps an access to a page the game protected
// faulting as the manager's (not a retry, and no bound of the manager's).
constexpr int MostFaults = 1 << 16;
thread_local sigjmp_buf* t_recover = nullptr;
thread_local int t_handler_calls = 0;

void RecoverFault(int sig, siginfo_t* info, void* context) {
    ++t_handler_calls;
    if (t_handler_calls <= MostFaults &&
        Core::HandleGuestFault(context, reinterpret_cast<u64>(info->si_addr)) != 0) {
        return;
    }
    if (t_recover != nullptr) {
        siglongjmp(*t_recover, 1);
    }
    signal(sig, SIG_DFL);
}

// One 8-byte store, at any alignment.
void StoreWord(u64 address, u64 value) {
    asm volatile("movq %1, (%0)" : : "r"(address), "r"(value) : "memory");
}

u64 LoadWord(u64 address) {
    u64 value;
    asm volatile("movq (%1), %0" : "=r"(value) : "r"(address) : "memory");
    return value;
}

// A hostile game makes two pages of GPU-watched memory read-only itself and
// stores into them in a loop (into the page the caches keep watching again,
// into the one beside it, and spanning both) while another thread keeps
// changing protections. Every store goes back to the runner after at most
// 64 retries of faults the manager does not own (its first, 63 more, then
// the one that goes back), however many own faults on the watched page come
// between them, and none lands, in every lock mode; tearing the manager down
// while the stores go on ends the retries.
TEST(GuestFaultHandler, StoresToAPageTheGameProtectedGoBackWhileTheManagerIsBusy) {
    const struct {
        const char* os_lock;
        const char* shadow;
    } modes[] = {{"0", "0"}, {"1", "0"}, {"1", "1"}, {"1", "2"}};
    struct sigaction action {};
    action.sa_sigaction = RecoverFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGSEGV, &action, &previous);
    for (const auto& mode : modes) {
        SCOPED_TRACE(std::string{"os lock "} + mode.os_lock + " shadow " + mode.shadow);
        setenv("ORVANE_PAGE_OS_LOCK", mode.os_lock, 1);
        setenv("ORVANE_PAGE_OS_SHADOW", mode.shadow, 1);
        Arena arena;
        FaultRasterizer rasterizer{arena};
        auto manager = std::make_unique<PageManager>(&rasterizer);
        unsetenv("ORVANE_PAGE_OS_LOCK");
        unsetenv("ORVANE_PAGE_OS_SHADOW");
        rasterizer.manager = manager.get();
        const u64 watched = arena.base + 8 * Page;
        const u64 game = arena.base + 9 * Page;
        const u64 elsewhere = arena.base + 20 * Page;
        manager->UpdatePageWatchers<true>(watched, Page);
        test::SetGameProtection(watched, 2 * Page, PROT_READ);

        std::atomic<bool> stop_churn{false};
        std::thread churn{[&] {
            while (!stop_churn.load()) {
                // Only this thread watches, only the guest's faults lift.
                if (manager->PageState(watched) == 0) {
                    manager->UpdatePageWatchers<true>(watched, Page);
                }
                manager->UpdatePageWatchers<true>(elsewhere, Page);
                manager->UpdatePageWatchers<false>(elsewhere, Page);
            }
        }};
        std::atomic<int> attempts{0};
        std::atomic<int> landed{0};
        std::atomic<int> most_stale{0};
        std::atomic<int> escaped{0};
        std::atomic<bool> stop_guest{false};
        std::thread guest{[&] {
            sigjmp_buf recover;
            t_recover = &recover;
            while (!stop_guest.load()) {
                const int i = attempts.load();
                t_handler_calls = 0;
                const int invalidations = rasterizer.invalidations.load();
                if (sigsetjmp(recover, 1) == 0) {
                    const u64 targets[] = {game + 64, game - 4, watched + 64};
                    StoreWord(targets[i % 3], ~u64{0});
                    landed.fetch_add(1);
                }
                // Only this thread faults: the rest were not the manager's.
                const int stale =
                    t_handler_calls - (rasterizer.invalidations.load() - invalidations);
                most_stale.store(std::max(most_stale.load(), stale));
                escaped.fetch_add(t_handler_calls > MostFaults ? 1 : 0);
                attempts.fetch_add(1);
            }
            t_recover = nullptr;
        }};
        const auto wait_for_attempts = [&](int count) {
            while (attempts.load() < count) {
                std::this_thread::yield();
            }
        };
        wait_for_attempts(400);
        stop_churn.store(true);
        churn.join();
        manager.reset(); // while the guest still stores
        const int after_teardown = attempts.load();
        wait_for_attempts(after_teardown + 50);
        stop_guest.store(true);
        guest.join();
        test::SetGameProtection(0, 0, PROT_READ | PROT_WRITE);

        EXPECT_EQ(landed.load(), 0);
        EXPECT_LE(most_stale.load(), 64 + 1);
        EXPECT_EQ(escaped.load(), 0);
        EXPECT_EQ(LoadWord(game - 4), 0u);
    }
    sigaction(SIGSEGV, &previous, nullptr);
}

TEST(GuestFaultHandler, TakesNothingOnceThePageManagerIsGone) {
    { PageManager manager{nullptr}; }
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_ERR] = 2;
    EXPECT_EQ(Core::HandleGuestFault(&context, 0x100000000), 0);
}

// A second page manager built while one answers faults answers none, and
// its destruction leaves the first answering.
TEST_F(GuestFaults, SecondPageManagerDoesNotTakeOverTheFaults) {
    FaultRasterizer other{arena};
    testing::internal::CaptureStderr();
    {
        PageManager second{&other};
        other.manager = &second;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "PageManager: another page manager answers guest faults; this one answers "
                      "none"),
                  std::string::npos);
        manager.UpdatePageWatchers<true>(arena.base, Page);
        *reinterpret_cast<volatile u8*>(arena.At(0)) = 1;
        EXPECT_EQ(rasterizer.invalidations.load(), 1);
        EXPECT_EQ(other.invalidations.load(), 0);
    }
    manager.UpdatePageWatchers<true>(arena.base, Page);
    *reinterpret_cast<volatile u8*>(arena.At(0)) = 2;
    EXPECT_EQ(rasterizer.invalidations.load(), 2);
    EXPECT_EQ(other.invalidations.load(), 0);
}

// A rasterizer whose invalidation holds the fault handler until released.
class HeldRasterizer final : public VideoCore::GuestMemoryRasterizer {
public:
    bool IsMapped(u64, u64) override {
        return true;
    }
    bool InvalidateMemory(u64, u64, int) override {
        inside.store(true);
        while (!release.load()) {
            std::this_thread::yield();
        }
        return true;
    }
    bool ReadMemory(u64, u64) override {
        return false;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
};

// Destroying the page manager waits for a handler running inside it: the
// rasterizer it called (and the manager it calls back) outlive the call.
TEST(GuestFaultHandler, DestructionWaitsForAHandlerInside) {
    HeldRasterizer rasterizer;
    auto manager = std::make_unique<PageManager>(&rasterizer);
    manager->UpdatePageWatchers<true>(0x100000000, PageManager::PageSize);
    std::thread fault{[] {
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_ERR] = 2 | 4; // user-mode write
        Core::HandleGuestFault(&context, 0x100000000);
    }};
    while (!rasterizer.inside.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> destroyed{false};
    std::thread destroy{[&] {
        manager.reset();
        destroyed.store(true);
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(destroyed.load());
    rasterizer.release.store(true);
    fault.join();
    destroy.join();
    EXPECT_TRUE(destroyed.load());
}

// Host protection of each arena page from /proc/self/maps: 0 none, 1 read,
// 3 read and write.
std::vector<u8> HostClasses(const Arena& arena) {
    std::vector<u8> classes(arena.size / Page, 0xff);
    std::ifstream maps{"/proc/self/maps"};
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields{line};
        std::string range, perms;
        fields >> range >> perms;
        const u64 start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const u64 end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        const u8 host_class = (perms[0] == 'r' ? 1 : 0) | (perms[1] == 'w' ? 2 : 0);
        for (u64 a = std::max(start, arena.base); a < std::min(end, arena.base + arena.size);
             a += Page) {
            classes[(a - arena.base) / Page] = host_class;
        }
    }
    return classes;
}

u8 ClassOfState(u8 state) {
    if ((state & PageManager::ReadProtectBit) != 0) {
        return 0;
    }
    return (state & PageManager::WatchCountMask) != 0 ? 1 : 3;
}

// A destroyed manager opens the pages it protected: the CPU then writes and
// reads them with no fault handler behind it, in both lock modes.
TEST(GuestFaultHandler, DestroyedManagerLeavesItsPagesOpen) {
    for (const char* os_lock : {"0", "1"}) {
        SCOPED_TRACE(os_lock);
        setenv("ORVANE_PAGE_OS_LOCK", os_lock, 1);
        Arena arena;
        {
            PageManager manager{nullptr};
            manager.UpdatePageWatchers<true>(arena.base, 3 * Page);
            manager.UpdatePageWatchers<true>(arena.base + Region - Page, 2 * Page);
            PageManager::RegionMask mask;
            mask.Set(1);
            mask.Set(7);
            manager.UpdatePageWatchersForRegion<true, true>(arena.base, mask);
            std::vector<u8> expected(arena.size / Page, 3);
            expected[0] = expected[2] = expected[1023] = expected[1024] = 1;
            expected[1] = expected[7] = 0;
            ASSERT_EQ(HostClasses(arena), expected);
        }
        unsetenv("ORVANE_PAGE_OS_LOCK");
        EXPECT_EQ(HostClasses(arena), std::vector<u8>(arena.size / Page, 3));
        for (const u64 page : {0, 1, 2, 7, 1023, 1024}) {
            *reinterpret_cast<volatile u8*>(arena.At(page * Page)) = 0x5a;
            EXPECT_EQ(*reinterpret_cast<volatile u8*>(arena.At(page * Page)), 0x5a);
        }
    }
}

// What the destruction's hook does: a stale read fault on the watched page
// (a handler that found the manager before it opened its pages), and the
// page's host protection right after it.
struct LateFault {
    static inline const Arena* arena = nullptr;
    static inline u64 page = 0;
    static inline int taken = -1;
    static inline u8 host_after = 0xff;

    static void Run() {
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_ERR] = 4; // user-mode read
        taken = Core::HandleGuestFault(&context, arena->base + page * Page);
        host_after = HostClasses(*arena)[page];
    }
};

// A fault handler still running when the destruction opens the pages cannot
// close one again. With the OS lock a stale read fault on a watched page
// applies the page's state (read-only) itself; landing after the opening it
// opens the page instead, so the page stays writable once the manager is
// gone. The shadow's skip and finer stripes take their own ways there.
TEST(GuestFaultHandler, AStaleFaultAfterTheTeardownOpenedThePagesLeavesThemOpen) {
    const struct {
        const char* shadow;
        const char* stripe_pages;
    } modes[] = {{"0", "1024"}, {"1", "1024"}, {"2", "1024"}, {"0", "64"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(std::string{"shadow "} + mode.shadow + ", stripe pages " + mode.stripe_pages);
        setenv("ORVANE_PAGE_OS_LOCK", "1", 1);
        setenv("ORVANE_PAGE_OS_SHADOW", mode.shadow, 1);
        setenv("ORVANE_PAGE_LOCK_PAGES", mode.stripe_pages, 1);
        Arena arena;
        FaultRasterizer rasterizer{arena};
        LateFault::arena = &arena;
        LateFault::page = 5;
        LateFault::taken = -1;
        LateFault::host_after = 0xff;
        PageManager::SetRestoredHook(&LateFault::Run);
        {
            PageManager manager{&rasterizer};
            rasterizer.manager = &manager;
            manager.UpdatePageWatchers<true>(arena.base + 5 * Page, Page);
            ASSERT_EQ(HostClasses(arena)[5], 1);
        }
        PageManager::SetRestoredHook(nullptr);
        unsetenv("ORVANE_PAGE_OS_LOCK");
        unsetenv("ORVANE_PAGE_OS_SHADOW");
        unsetenv("ORVANE_PAGE_LOCK_PAGES");
        EXPECT_EQ(LateFault::taken, 1); // retried: the page is open
        EXPECT_EQ(LateFault::host_after, 3);
        EXPECT_EQ(HostClasses(arena), std::vector<u8>(arena.size / Page, 3));
        *reinterpret_cast<volatile u8*>(arena.At(5 * Page)) = 0x5a;
        EXPECT_EQ(*reinterpret_cast<volatile u8*>(arena.At(5 * Page)), 0x5a);
    }
}

struct LockMode {
    const char* name;
    const char* os_lock;
    const char* stripe_pages;
};

class ConcurrentUpdates : public ::testing::TestWithParam<LockMode> {};

// Threads add and remove write watches over overlapping ranges and toggle
// read protection on their own pages of both regions (masks of several runs
// that share stripes with the other threads), then leave a known pattern.
TEST_P(ConcurrentUpdates, HostProtectionEqualsPageStates) {
    const LockMode mode = GetParam();
    setenv("ORVANE_PAGE_OS_LOCK", mode.os_lock, 1);
    setenv("ORVANE_PAGE_LOCK_PAGES", mode.stripe_pages, 1);
    Arena arena;
    PageManager manager{nullptr};
    unsetenv("ORVANE_PAGE_OS_LOCK");
    unsetenv("ORVANE_PAGE_LOCK_PAGES");
    constexpr int Threads = 4;
    const int iterations = std::getenv("TOVI_STRESS_ITERATIONS") != nullptr ? 2000 : 600;
    const u64 pages = arena.size / Page;
    std::vector<u8> expected_read(pages, 0);
    std::vector<int> expected_watches(pages, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random{static_cast<u64>(t) * 7919 + 1};
            std::vector<std::pair<u64, u64>> held;
            std::vector<bool> read_set(pages, false);
            const auto toggle_reads = [&](u64 region, bool set) {
                PageManager::RegionMask mask;
                for (u64 i = static_cast<u64>(t); i < PageManager::RegionPages; i += Threads) {
                    const u64 page = region * PageManager::RegionPages + i;
                    if (read_set[page] != set && (random() & 3) == 0) {
                        mask.Set(i);
                        read_set[page] = set;
                    }
                }
                if (set) {
                    manager.UpdatePageWatchersForRegion<true, true>(arena.base + region * Region,
                                                                    mask);
                } else {
                    manager.UpdatePageWatchersForRegion<false, true>(arena.base + region * Region,
                                                                     mask);
                }
            };
            for (int i = 0; i < iterations; ++i) {
                const u64 first = random() % pages;
                const u64 count = 1 + random() % std::min<u64>(pages - first, 1500);
                manager.UpdatePageWatchers<true>(arena.base + first * Page, count * Page);
                held.emplace_back(first, count);
                if (held.size() > 3) {
                    const std::size_t pick = random() % held.size();
                    manager.UpdatePageWatchers<false>(arena.base + held[pick].first * Page,
                                                      held[pick].second * Page);
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
                }
                toggle_reads(random() & 1, (random() & 1) != 0);
            }
            for (const auto& [first, count] : held) {
                manager.UpdatePageWatchers<false>(arena.base + first * Page, count * Page);
            }
            // What this thread leaves: watches on one range, read protection
            // on the pages of its own it has set now.
            const u64 first = static_cast<u64>(t) * 300;
            manager.UpdatePageWatchers<true>(arena.base + first * Page, 700 * Page);
            toggle_reads(0, true);
            toggle_reads(1, false);
            for (u64 page = 0; page < pages; ++page) {
                if (page % Threads == static_cast<u64>(t)) {
                    expected_read[page] = read_set[page] ? 1 : 0;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < Threads; ++t) {
        for (u64 page = static_cast<u64>(t) * 300; page < static_cast<u64>(t) * 300 + 700; ++page) {
            ++expected_watches[page];
        }
    }
    const std::vector<u8> host = HostClasses(arena);
    int mismatches = 0;
    for (u64 page = 0; page < pages; ++page) {
        const u8 state = manager.PageState(arena.base + page * Page);
        const u8 expected_state =
            static_cast<u8>(expected_watches[page] | (expected_read[page] ? 0x80 : 0));
        if (state != expected_state || host[page] != ClassOfState(state)) {
            if (++mismatches <= 8) {
                ADD_FAILURE() << "page " << page << ": state " << int(state) << " expected "
                              << int(expected_state) << ", host " << int(host[page]);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(LockModes, ConcurrentUpdates,
                         ::testing::Values(LockMode{"StripeLocks", "0", "1024"},
                                           LockMode{"OsLock", "1", "1024"},
                                           LockMode{"FineStripes", "0", "64"}),
                         [](const auto& info) { return std::string{info.param.name}; });

} // namespace
} // namespace page_manager_fault_test
