// The walkers of extended user data: the process-wide code arena they live in
// and the fault handler that repairs a walker whose guest load faults.
//
// The arena is one memory file mapped twice: a read-execute view that walkers
// run from and a read-write view that code is written through. No page is
// ever writable and executable at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"

namespace Shader {

// Bytes of the walker code arena.
constexpr size_t SrtWalkerArenaSize = 0x2000000;
// Where walkers start in the arena: a cache line. No load that the fault
// handler may patch starts at its last byte (the patch's two-byte stores
// would then straddle two lines and not be atomic).
constexpr size_t WalkerAlignment = 64;

// Appends a walker's bytes (as persisted) to the arena, at the next
// `WalkerAlignment` boundary, and returns where they now start. Stops
// through the assertion path when the arena is full.
PFN_SrtWalker RegisterWalkerCode(const void* code, size_t size);

// Walker code read from a stored file is machine code from outside: it is
// taken only when it decodes, up to its last byte, into the forms the
// generator emits (push and pop of RDI, balanced; the qword load through
// RDI, within the 17 padded user-data words while RDI holds them; MOV R10
// with an immediate; AND RDI with R10; the dword load through RDI; the dword
// store through RSI inside the `flat_words` of the flattened buffer; the two
// XORs a patched load leaves; one-byte NOPs) and ends in its one RET. Why it
// was refused, or empty. `patched`, when given, tells whether the code holds
// a patched load (one of those XORs).
std::string CheckWalkerCode(std::span<const u8> code, u32 flat_words, bool* patched = nullptr);
// Checks stored walker code and appends it to the arena; null when the
// code is refused or the arena has no room for it (never a stop).
PFN_SrtWalker RegisterWalkerCode(std::span<const u8> code, u32 flat_words);

// A walker's code as it was put into the arena (generated, or taken from a
// stored file), without the patches the fault handler has made to it since:
// what the store keeps, so that a table unreadable in one run is read
// afresh in the next. The bytes at `walker_func` for a walker the arena did
// not make.
std::vector<u8> WalkerCodeAsMade(const PersistentSrtInfo& srt_info);

// Bytes in use in the arena.
size_t SrtWalkerArenaUsed();

// Fault-registry handler (key 1): a fault whose instruction lies in walker
// code turns that load into a clear of its register and resumes. False for
// any other fault. Patches are made one at a time; threads faulting on one
// load patch it once.
bool SrtWalkerSignalHandler(void* context, void* fault_address);

// The walker's instructions as text, one a line (the shader dump).
std::string DisassembleWalker(const PersistentSrtInfo& srt_info);

// Loads patched since the process started.
u64 SrtWalkerPatchCount();

// Reads `bytes` of guest memory at `address`; false when any of them cannot
// be read (the caller's mapping check and guest copy).
using SrtGuestReader = bool (*)(u64 address, void* destination, u64 bytes);

// How a checked walk ended: `ok` when the walker ran to its end; otherwise
// `unreadable` with the guest address of the first table word the reader
// refused, or neither when the code is not a walker's (nothing is trusted).
struct SrtCheckedWalk {
    bool ok = false;
    bool unreadable = false;
    u64 address = 0;
};

// Runs a walker's instructions without executing them: the user-data words
// as the walker sees them, every table pointer and word read through
// `reader` for its whole length, each word to its slot of `flat` (a slot
// past `flat` ends the walk). Never faults, never patches the walker; for
// threads that must not take a fault (the game's own).
SrtCheckedWalk WalkSrtChecked(const PersistentSrtInfo& srt_info, std::span<const u32, 16> user_data,
                              std::span<u32> flat, SrtGuestReader reader);

namespace SrtWalker {

// The free tail of the arena while the arena lock is held.
struct ArenaTail {
    u8* write; // where the next byte is written (read-write view)
    u8* exec;  // the same byte in the read-execute view
    size_t room;
};

// Lock, tail and commit of the arena for the walker generator. Commit makes
// the written bytes part of the walker region and, the first time, registers
// the fault handler; both need the lock.
std::unique_lock<std::mutex> LockArena();
ArenaTail FreeTail();
void Commit(size_t bytes);
// Pads the tail (int3) to the next `WalkerAlignment` boundary, where every
// walker starts: a walker's bytes then sit on the same cache-line offsets
// wherever they are copied.
void AlignTail();

// Walker bytes from `address` to the end of the walker region, 0 when the
// address lies outside it (for the fault handler: no lock).
size_t WalkerBytesFrom(u64 address);
// The read-write alias of an address of the read-execute view.
u8* WritableAlias(u64 address);

} // namespace SrtWalker

} // namespace Shader
