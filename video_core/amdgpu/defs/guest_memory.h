// Every guest-memory access of the command processor goes through these few
// functions: command-buffer spans, polled words, semaphores, fence and data
// writes. Each range is first checked with the memory bridge
// (`Core::MemoryManager::IsValidMapping`): addresses come from guest
// packets, so a refused range is reported by the caller and the access is
// skipped (reads give zeros), never performed. Writes go through the
// bridge's backing write; command packets are copied out with Read. Polled
// words and semaphores are accessed in place by one atomic instruction
// through the runner's guarded word calls, every time: the guest may unmap
// or protect the word between the check and the access, and such a word
// then fails like an unmapped one instead of faulting.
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

// One aligned guest word that other threads change, read by one atomic
// load each time; false (and *value 0) when it cannot be read, a
// misaligned word included.
bool Load8(u64 address, u8* value);
bool Load32(u64 address, u32* value);
bool Load64(u64 address, u64* value);

// Compare-and-swap of an aligned 64-bit guest word: true when it ran, with
// *done false and the word's value in *expected when it held another.
bool Swap64(u64 address, u64* expected, u64 desired, bool* done);

} // namespace AmdGpu::GuestMemory
