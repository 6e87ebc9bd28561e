/*
 * Plays the runner's part for the tests with one arena of memory. The constructor maps one memory
 * file twice and publishes the arena in three atomics; the C functions at the end turn guest
 * addresses into pointers into the second view through Backing, so page protection on the guest's
 * view does not stop them. The cache's hooks are kept in three more atomics, which the Fire
 * functions call through. An arena built before the hooks are set is reported to the map hook at
 * that moment; one built afterwards needs a FireMap from the test.
 */
#include "guest_runtime.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/signals.h"
#include "interface/runtime_api.h"

namespace test {
namespace {
std::atomic<u64> g_base{0};
std::atomic<u64> g_size{0};
std::atomic<u8*> g_backing{nullptr};
std::atomic<runtime_memory_hook> g_map_hook{nullptr};
std::atomic<runtime_memory_hook> g_unmap_hook{nullptr};
std::atomic<runtime_memory_hook> g_invalidate_hook{nullptr};

// The backing bytes of [address, address + length) when all of it lies in
// the arena.
u8* Backing(u64 address, u64 length) {
    const u64 base = g_base.load();
    const u64 size = g_size.load();
    // The order of the tests keeps both subtractions from wrapping, and address + length is not
    // formed because it could overflow. With size 0x1000, an offset of 0xff0 and a length of 0x20
    // give 0xff0 > 0xfe0, which is refused.
    if (base == 0 || address < base || length > size || address - base > size - length) {
        return nullptr;
    }
    return g_backing.load() + (address - base);
}

// Where the arena may lie: inside the guest's address space (the page
// manager covers the first TiB). AddressSanitizer keeps its shadow memory
// between 2 GiB and 16 TiB for itself, so there the arena goes below 2 GiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr u64 kArenaFirst = u64{256} << 20;
constexpr u64 kArenaLimit = u64{0x7fff8000};
#else
constexpr u64 kArenaFirst = u64{96} << 30;
constexpr u64 kArenaLimit = u64{512} << 30;
#endif

// Returning after a handled fault runs the faulting instruction again, now against whatever the
// registry changed.
void ForwardFault(int sig, siginfo_t* info, void* context) {
    if (Core::HandleGuestFault(context, reinterpret_cast<u64>(info->si_addr)) != 0) {
        return;
    }
    // With the default action back in place the same instruction faults again on return, and the
    // process ends at the real fault.
    signal(sig, SIG_DFL);
}
} // namespace

BackedArena::BackedArena(u64 size_, u64 at) : size{size_} {
    const int fd = memfd_create("tovi-test-guest", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::fprintf(stderr, "no guest memory file\n");
        std::abort();
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const u64 first = at != 0 ? at : kArenaFirst;
    // For a fixed address the limit leaves room for one candidate, so the loop tries `at` once and
    // then stops.
    const u64 limit = at != 0 ? at + size : kArenaLimit;
    for (u64 address = first; address + size <= limit; address += u64{256} << 20) {
        // NOREPLACE makes a taken range fail instead of overwriting existing mappings. A kernel
        // that does not know the flag treats the address as a hint and may map elsewhere, which is
        // why a misplaced view is unmapped below.
        void* mapped = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (mapped == reinterpret_cast<void*>(address)) {
            base = address;
            break;
        }
        if (mapped != MAP_FAILED) {
            munmap(mapped, size);
        }
    }
    // The two mappings keep the file's memory alive without the descriptor.
    close(fd);
    if (base == 0 || view == MAP_FAILED) {
        std::fprintf(stderr, "no free guest arena below %#llx\n",
                     static_cast<unsigned long long>(limit));
        std::abort();
    }
    backing = static_cast<u8*>(view);
    g_backing.store(backing);
    g_size.store(size);
    // The base goes last because readers take a base of 0 as no arena; by now the pointer and size
    // are in place.
    g_base.store(base);
}

BackedArena::~BackedArena() {
    // Withdrawn before the views are unmapped, so a later lookup finds no arena.
    g_base.store(0);
    munmap(reinterpret_cast<void*>(base), size);
    munmap(backing, size);
}

void FireMap(u64 address, u64 length) {
    // Loading the hook once means the pointer tested is the pointer called, even if the hooks are
    // replaced in between.
    if (runtime_memory_hook hook = g_map_hook.load()) {
        hook(address, length);
    }
}
void FireUnmap(u64 address, u64 length) {
    if (runtime_memory_hook hook = g_unmap_hook.load()) {
        hook(address, length);
    }
}
void FireInvalidate(u64 address, u64 length) {
    if (runtime_memory_hook hook = g_invalidate_hook.load()) {
        hook(address, length);
    }
}

void ForwardGuestFaults() {
    struct sigaction action {};
    action.sa_sigaction = ForwardFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

} // namespace test

extern "C" {
uint64_t runtime_read_tsc(void) {
    return 0;
}
uint64_t runtime_tsc_frequency(void) {
    return 1'000'000'000;
}
bool runtime_memory_is_mapped(uint64_t address, uint64_t length) {
    return test::Backing(address, length) != nullptr;
}
bool runtime_memory_read_backing(uint64_t address, void* destination, uint64_t length) {
    const u8* from = test::Backing(address, length);
    if (from == nullptr) {
        return false;
    }
    std::memcpy(destination, from, length);
    return true;
}
bool runtime_memory_write_backing(uint64_t address, const void* source, uint64_t length) {
    u8* to = test::Backing(address, length);
    if (to == nullptr) {
        return false;
    }
    std::memcpy(to, source, length);
    return true;
}
bool runtime_guest_word_load(uint64_t address, uint32_t bytes, uint64_t* value) {
    // The size is tested first, so the remainder is not taken with 0 bytes. Both views start on a
    // page boundary, so an aligned guest address gives an aligned pointer for the atomic load.
    const u8* at = (bytes == 1 || bytes == 4 || bytes == 8) && address % bytes == 0
                       ? test::Backing(address, bytes)
                       : nullptr;
    if (at == nullptr) {
        return false;
    }
    switch (bytes) {
    case 1:
        *value = __atomic_load_n(at, __ATOMIC_ACQUIRE);
        break;
    case 4:
        *value = __atomic_load_n(reinterpret_cast<const u32*>(at), __ATOMIC_ACQUIRE);
        break;
    default:
        *value = __atomic_load_n(reinterpret_cast<const u64*>(at), __ATOMIC_ACQUIRE);
        break;
    }
    return true;
}
// The return value tells whether the address was usable; `done` tells whether the swap happened.
// On a mismatch `expected` receives the value found.
bool runtime_guest_word_swap(uint64_t address, uint64_t* expected, uint64_t desired, bool* done) {
    u8* at = address % 8 == 0 ? test::Backing(address, 8) : nullptr;
    if (at == nullptr) {
        return false;
    }
    *done = __atomic_compare_exchange_n(reinterpret_cast<u64*>(at), expected, desired, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return true;
}
uint64_t runtime_memory_clamp(uint64_t address, uint64_t length) {
    const u64 base = test::g_base.load();
    const u64 end = base + test::g_size.load();
    if (base == 0 || address < base || address >= end) {
        return 0;
    }
    // A range that runs past the arena is cut: 0x1000 bytes asked for 0x100 before the end give
    // 0x100.
    return std::min<u64>(length, end - address);
}
bool runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, bool* backed) {
    const u64 base = test::g_base.load();
    if (base == 0 || address < base || address >= base + test::g_size.load()) {
        return false;
    }
    *start = base;
    *end = base + test::g_size.load();
    *backed = true;
    return true;
}
bool runtime_memory_backing_alias(uint64_t, uint64_t*, uint64_t*, uint64_t*) {
    return false;
}
void runtime_memory_gpu_protect(uint64_t address, uint64_t length, bool read, bool write) {
    const u64 base = test::g_base.load();
    const u64 end = base + test::g_size.load();
    const u64 from = std::max<u64>(address, base);
    const u64 to = std::min<u64>(address + length, end);
    if (base != 0 && from < to) {
        // Write access brings read access with it, whatever `read` says. The change touches the
        // guest's view alone.
        const int protection = write ? PROT_READ | PROT_WRITE : read ? PROT_READ : PROT_NONE;
        mprotect(reinterpret_cast<void*>(from), to - from, protection);
    }
}
// As the runner does: the hooks are kept, and the arena (when one exists) is
// reported as mapped before the call returns.
void runtime_memory_set_gpu_hooks(runtime_memory_hook map, runtime_memory_hook unmap,
                                  runtime_memory_hook invalidate) {
    test::g_map_hook.store(map);
    test::g_unmap_hook.store(unmap);
    test::g_invalidate_hook.store(invalidate);
    const u64 base = test::g_base.load();
    if (map != nullptr && base != 0) {
        map(base, test::g_size.load());
    }
}
}
