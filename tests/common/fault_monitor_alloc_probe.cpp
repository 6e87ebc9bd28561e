// Child program of FaultMonitorTest.ReadFaultRecordAllocatesNothing: takes a
// real read fault on a page it protected, records the fault in the fault
// monitor from inside its SIGSEGV handler (as the page manager does) and
// prints how many allocations the handler's thread made meanwhile. Every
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

void OnFault(int, siginfo_t* info, void*) {
    const unsigned long before = t_allocations;
    Common::FaultMonitor::RecordReadFaultPage(reinterpret_cast<u64>(info->si_addr));
    g_in_handler = t_allocations - before;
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
    return 0;
}
