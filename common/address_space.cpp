/*
 * Holds a range without access, opens parts of it in place and unmaps it, over the POSIX mapping
 * calls.
 */
#include "common/address_space.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Common {

void* ReserveAddressSpace(u64 size) {
    void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

// base + offset must be page-aligned, or mprotect fails and the result is false.
bool CommitAddressSpace(void* base, u64 offset, u64 size) {
    return mprotect(static_cast<u8*>(base) + offset, size, PROT_READ | PROT_WRITE) == 0;
}

int ReleaseAddressSpace(void* base, u64 size) {
    return munmap(base, size);
}

u64 AddressSpacePageSize() {
    static const u64 page_size = static_cast<u64>(sysconf(_SC_PAGESIZE));
    return page_size;
}

} // namespace Common
