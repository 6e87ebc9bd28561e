/*
 * Checks guest addresses and then carries out the copies, polled loads and swaps on them. The
 * accessors first ask IsMapped, which accepts either the one registered library range or a mapping
 * known to the memory manager. Those that touch memory then ask InLibraryRange for the route:
 * library memory is accessed directly through a host pointer, the rest through the memory manager
 * or the runtime's word calls. The two atomics holding the range are the only state kept here.
 */
#include "video_core/amdgpu/defs/guest_memory.h"

#include <atomic>
#include <cstring>

#include "core/memory.h"
#include "interface/runtime_api.h"
#include "shim/diagnostics.h"

namespace AmdGpu::GuestMemory {

namespace {
template <typename T>
T* HostPointer(u64 address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

std::atomic<u64> library_start{0};
std::atomic<u64> library_end{0};

bool InLibraryRange(u64 address, u64 bytes) {
    const u64 start = library_start.load(std::memory_order_acquire);
    const u64 end = library_end.load(std::memory_order_acquire);
    // Testing address <= end first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With start 0x1000 and end 0x1100, 0x20 bytes at 0x10F0 fail because only
    // 0x10 remain.
    return start != 0 && address >= start && address <= end && bytes <= end - address;
}
} // namespace

void SetLibraryRange(u64 address, u64 bytes) {
    // While the end is 0 no range matches, since an address at or above a non-zero start lies
    // beyond it.
    library_end.store(0, std::memory_order_release);
    library_start.store(bytes == 0 ? 0 : address, std::memory_order_release);
    library_end.store(bytes == 0 ? 0 : address + bytes, std::memory_order_release);
}

bool IsMapped(u64 address, u64 bytes) {
    // A sum below the address means the range wrapped: 0x20 bytes at 0xFFFFFFFFFFFFFFF0 would end
    // at 0x10.
    if (address == 0 || address + bytes < address) {
        return false;
    }
    if (InLibraryRange(address, bytes)) {
        return true;
    }
    return Core::Memory()->IsValidMapping(address, bytes);
}

const u32* Dwords(u64 address, u64 dwords) {
    // Bounds the count so that the multiplication by 4 cannot overflow; 2^62 dwords would
    // otherwise be checked as 0 bytes.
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
    if (InLibraryRange(address, bytes)) {
        std::memcpy(destination, HostPointer<const void>(address), bytes);
        return true;
    }
    return Core::Memory()->TryReadGuest(address, destination, bytes);
}

bool Write(u64 address, const void* source, size_t bytes) {
    if (!IsMapped(address, bytes)) {
        return false;
    }
    // Guest memory is written through its backing only: a range unmapped
    // since the check fails there and is never stored to in place.
    if (!InLibraryRange(address, bytes)) {
        return Core::Memory()->TryWriteBacking(address, source, bytes);
    }
    // Fences and labels are single aligned words that other threads poll:
    // one store each, never torn. The write diagnostics see them first,
    // like the writes through the backing.
    if (bytes == 4 || bytes == 8) {
        ToviWriteLog::Note(address, source, bytes, ToviWriteLog::Backing);
        ToviReadbackDiff::NoteApply(address, source, bytes);
    }
    // The release store pairs with the acquire load in LoadWord, so a poller that sees the new
    // value also sees the writes made before it. Misaligned words fall through to the plain copy.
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

namespace {
// A polled word: the library's own memory is read in place; the guest's
// through the runner's guarded load.
template <typename Word>
bool LoadWord(u64 address, Word* value) {
    *value = 0;
    if (address % sizeof(Word) != 0 || !IsMapped(address, sizeof(Word))) {
        return false;
    }
    if (InLibraryRange(address, sizeof(Word))) {
        *value = __atomic_load_n(HostPointer<const Word>(address), __ATOMIC_ACQUIRE);
        return true;
    }
    u64 read = 0;
    if (!runtime_guest_word_load(address, sizeof(Word), &read)) {
        return false;
    }
    *value = static_cast<Word>(read);
    return true;
}
} // namespace

bool Load8(u64 address, u8* value) {
    return LoadWord(address, value);
}

bool Load32(u64 address, u32* value) {
    return LoadWord(address, value);
}

bool Load64(u64 address, u64* value) {
    return LoadWord(address, value);
}

bool Swap64(u64 address, u64* expected, u64 desired, bool* done) {
    // A refusal leaves *expected and *done untouched, so *done means something only after a true
    // return.
    if (address % 8 != 0 || !IsMapped(address, 8)) {
        return false;
    }
    if (InLibraryRange(address, 8)) {
        *done = __atomic_compare_exchange_n(HostPointer<u64>(address), expected, desired, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        return true;
    }
    return runtime_guest_word_swap(address, expected, desired, done);
}

} // namespace AmdGpu::GuestMemory
