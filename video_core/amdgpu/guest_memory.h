// Every guest-memory access of the command processor goes through these few
// functions: command-buffer spans, polled words, semaphores, fence and data
// writes. Each range is first checked with the memory bridge
// (`Core::MemoryManager::IsValidMapping`): addresses come from guest
// packets, so a refused range is reported by the caller and the access is
// skipped (reads give zeros), never performed. Writes go through the
// bridge's backing write, and are stored directly when that does not take
// them; reads of polled words and semaphores are plain accesses at the
// address (guest addresses are host addresses); command packets are copied
// out with Read.
#pragma once

#include <cstddef>

#include "common/types.h"

namespace AmdGpu::GuestMemory {

// Host memory the library owns and hands to the guest by address (the
// video-out port's flip labels): the command processor reads and writes it
// like guest memory. One range; bytes 0 forgets it.
void SetLibraryRange(u64 address, u64 bytes);

// True when the range may be accessed.
bool IsMapped(u64 address, u64 bytes);

// Host pointer to `dwords` guest dwords (a command buffer); null when the
// range is not mapped.
const u32* Dwords(u64 address, u64 dwords);

// Copies guest bytes out; on an unmapped range the destination is zeroed and
// false returned.
bool Read(u64 address, void* destination, size_t bytes);

// Copies bytes into guest memory; false (and nothing written) on an
// unmapped range.
bool Write(u64 address, const void* source, size_t bytes);

// The 64-bit guest word at `address` (8-byte aligned) for atomic access;
// null when it is not mapped.
u64* Word64(u64 address);

// One guest word, read with a plain load each time (polled locations that
// other threads change); 0 when not mapped.
u32 Load32(u64 address);
u8 Load8(u64 address);

} // namespace AmdGpu::GuestMemory
