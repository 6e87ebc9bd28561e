/*
 * Turns guest addresses into checked host accesses. IsMapped is the gate the other functions pass
 * first; after it, Read and the first attempt of Write go through the memory manager, while the
 * rest use the address itself as a host pointer. The direct word stores of Write release and the
 * aligned loads acquire, so a poller that sees such a store also sees what its thread wrote
 * before.
 */
#include "video_core/amdgpu/guest_memory.h"

#include <cstring>

#include "core/memory.h"

namespace AmdGpu::GuestMemory {

namespace {
template <typename T>
T* HostPointer(u64 address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
} // namespace

bool IsMapped(u64 address, u64 bytes) {
    // The sum wraps when a range runs past the top of the address space: 0xFFFFFFFFFFFFFFF0 plus
    // 0x20 gives 0x10, below the start.
    if (address == 0 || address + bytes < address) {
        return false;
    }
    return Core::Memory()->IsValidMapping(address, bytes);
}

const u32* Dwords(u64 address, u64 dwords) {
    // The bound keeps dwords * 4 from wrapping; 2^62 dwords would otherwise be checked as 0 bytes.
    if (dwords > (~u64{0} >> 2) || !IsMapped(address, dwords * 4)) {
        return nullptr;
    }
    return HostPointer<const u32>(address);
}

bool Read(u64 address, void* destination, size_t bytes) {
    if (!IsMapped(address, bytes)) {
        std::memset(destination, 0, bytes);
        return false;
    }
    return Core::Memory()->TryReadGuest(address, destination, bytes);
}

bool Write(u64 address, const void* source, size_t bytes) {
    if (!IsMapped(address, bytes)) {
        return false;
    }
    if (Core::Memory()->TryWriteBacking(address, source, bytes)) {
        return true;
    }
    // Fences and labels are single aligned words that other threads poll:
    // one store each, never torn.
    if (bytes == 8 && (address & 7) == 0) {
        u64 value;
        std::memcpy(&value, source, 8);
        __atomic_store_n(HostPointer<u64>(address), value, __ATOMIC_RELEASE);
    } else if (bytes == 4 && (address & 3) == 0) {
        u32 value;
        std::memcpy(&value, source, 4);
        __atomic_store_n(HostPointer<u32>(address), value, __ATOMIC_RELEASE);
    } else {
        std::memcpy(HostPointer<void>(address), source, bytes);
    }
    return true;
}

u64* Word64(u64 address) {
    if ((address & 7) != 0 || !IsMapped(address, 8)) {
        return nullptr;
    }
    return HostPointer<u64>(address);
}

u32 Load32(u64 address) {
    if (!IsMapped(address, 4)) {
        return 0;
    }
    // The atomic load needs 4-byte alignment, so a misaligned word is copied instead and may be
    // seen torn.
    if ((address & 3) != 0) {
        u32 value;
        std::memcpy(&value, HostPointer<const void>(address), sizeof(value));
        return value;
    }
    return __atomic_load_n(HostPointer<const u32>(address), __ATOMIC_ACQUIRE);
}

u8 Load8(u64 address) {
    if (!IsMapped(address, 1)) {
        return 0;
    }
    return __atomic_load_n(HostPointer<const u8>(address), __ATOMIC_ACQUIRE);
}

} // namespace AmdGpu::GuestMemory
