// The runner's guest-memory exports as the texture-cache tests need them:
// one arena of guest memory held in a shared memory file and mapped twice,
// as the runner maps guest memory: the guest's view (whose pages the page
// manager protects) and the backing view that the backing calls copy
// through, whatever the guest view's protection.
#pragma once

#include "common/types.h"

namespace test {

class BackedArena {
public:
    // Zeroed memory at a free 256 MiB-aligned address below 512 GiB (below
    // 2 GiB under AddressSanitizer), or exactly at `at` when it is not 0
    // (aborts when that range is taken).
    explicit BackedArena(u64 size, u64 at = 0);
    ~BackedArena();
    BackedArena(const BackedArena&) = delete;
    BackedArena& operator=(const BackedArena&) = delete;

    // The guest's view of a byte.
    u8* At(u64 offset) const {
        return reinterpret_cast<u8*>(base + offset);
    }
    u64 Address(u64 offset) const {
        return base + offset;
    }

    const u64 size;
    u64 base = 0;
    u8* backing = nullptr;
};

// Installs a SIGSEGV handler that hands faults to the library's fault
// registry (the runner's handler in small); the default action otherwise.
void ForwardGuestFaults();

// Deliver a map, unmap or invalidate event to the hooks the library
// registered (nothing when none is).
void FireMap(u64 address, u64 length);
void FireUnmap(u64 address, u64 length);
void FireInvalidate(u64 address, u64 length);

} // namespace test
