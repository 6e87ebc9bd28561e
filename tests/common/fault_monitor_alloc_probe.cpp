// Child program of FaultMonitorSignals.*: takes a real read fault on a page
// it protected, records the fault in the fault monitor from inside its
// SIGSEGV handler (as the page manager does) and prints how many
// allocations the handler's thread made meanwhile. Then three write faults
// in three presented frames, each handler recording 70,000 pages of the
// watched window in the write-fault page table and the write-fault census
// (readback class, on the game's main thread: more pages than the tables
// hold), with the census and page switches on from the environment. Every
// global operator new of this program is counted per thread.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/fault_monitor.h"

namespace {

thread_local unsigned long t_allocations = 0;
unsigned long g_in_handler = ~0ul;
char* g_page = nullptr;
long g_page_size = 0;

bool g_write_faults = false;
unsigned long g_write_allocations = 0;
constexpr u64 kWritePages = 70000;
constexpr u64 kWindow = 0x248000000ull;

void OnFault(int, siginfo_t* info, void*) {
    namespace FM = Common::FaultMonitor;
    const unsigned long before = t_allocations;
    if (!g_write_faults) {
        FM::RecordReadFaultPage(reinterpret_cast<u64>(info->si_addr));
        g_in_handler = t_allocations - before;
    } else {
        for (u64 i = 0; i < kWritePages; ++i) {
            const u64 address = kWindow + i * 4096;
            FM::RecordWriteFaultPage(address);
            FM::NoteWriteFaultCensus(address, 1, 2 | 1);
        }
        g_write_allocations += t_allocations - before;
    }
    mprotect(g_page, static_cast<size_t>(g_page_size), PROT_READ | PROT_WRITE);
}

} // namespace

void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

int main() {
    g_page_size = sysconf(_SC_PAGESIZE);
    void* mapped = mmap(nullptr, static_cast<size_t>(g_page_size), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return 2;
    }
    g_page = static_cast<char*>(mapped);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    const char seen = *static_cast<volatile char*>(g_page);
    const u64 page = reinterpret_cast<u64>(g_page) >> 12;
    std::printf(
        "read=%d allocations=%lu recorded=%llu\n", seen, g_in_handler,
        static_cast<unsigned long long>(Common::FaultMonitor::Inspect::ReadFaultCount(page)));

    namespace FM = Common::FaultMonitor;
    FM::MarkGameMainThread();
    g_write_faults = true;
    for (u64 frame = 100; frame < 103; ++frame) {
        FM::presented_frames.store(frame);
        mprotect(g_page, static_cast<size_t>(g_page_size), PROT_READ);
        *static_cast<volatile char*>(g_page) = 1;
    }
    const auto first = FM::Inspect::WriteFaultPageOf(kWindow >> 12);
    const auto readback = FM::Inspect::ReadbackFaultPageOf(kWindow >> 12);
    const auto totals = FM::Inspect::GranuleTotals();
    const auto census = FM::Inspect::CensusPages();
    std::printf(
        "write allocations=%lu first=%u/%u readback=%u/%u granule frames=%llu pages=%llu "
        "1M=%llu census frames=%llu main=%llu all=%llu\n",
        g_write_allocations, first ? first->faults : 0u, first ? first->frames : 0u,
        readback ? readback->faults : 0u, readback ? readback->game_main : 0u,
        static_cast<unsigned long long>(FM::Inspect::GranuleFrames()),
        static_cast<unsigned long long>(totals[0]), static_cast<unsigned long long>(totals[3]),
        static_cast<unsigned long long>(census[0]), static_cast<unsigned long long>(census[1]),
        static_cast<unsigned long long>(census[2]));
    return 0;
}
