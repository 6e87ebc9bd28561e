// The record a compiled GCN program carries behind its code: the signature
// "OrbShdr", a version byte, the program's length and its 64-bit hash. The
// pipelines name programs by that hash.
#pragma once

#include <array>
#include <atomic>
#include <cstring>

#include "common/types.h"

namespace AmdGpu {

struct BinaryInfo {
    static constexpr std::array<u8, 7> kSignature{'O', 'r', 'b', 'S', 'h', 'd', 'r'};
    // The search covers this many bytes from the program's first word.
    static constexpr u64 kSearchBytes = 0x10000;
    // Bytes of the record the pipelines read (signature to hash).
    static constexpr u64 kReadBytes = 24;

    std::array<u8, 7> signature;
    u8 version;
    u32 length_word; // bits 10-31: the program's length in 32-bit words
    u32 reserved;
    u32 hash_lo;
    u32 hash_hi;

    u32 LengthDwords() const {
        return length_word >> 10;
    }
    // Bits 8-31: the program's length in bytes.
    u32 LengthBytes() const {
        return length_word >> 8;
    }
    u64 Hash() const {
        return u64{hash_hi} << 32 | hash_lo;
    }
    static bool HasSignature(const void* bytes) {
        return std::memcmp(bytes, kSignature.data(), kSignature.size()) == 0;
    }
};
static_assert(sizeof(BinaryInfo) == BinaryInfo::kReadBytes);

// With prefetching on (ORVANE_PGM_PREFETCH, a start-up switch), the guest
// address of every found record by bits 8-16 of its program's address (0
// for none). Hints only: nothing reads through them.
extern std::array<std::atomic<u64>, 512> g_bininfo_hints;

// A record found in guest memory: where it lies, and its bytes as they were
// read through the guest-copy path.
struct FoundBinaryInfo {
    u64 address; // 0 when none was found
    BinaryInfo info;

    bool Found() const {
        return address != 0;
    }
};

// The binary info of the program at guest address `code`: at the word its
// leading S_MOV_B32 VCC_HI names, else the first signature at a 4-byte step
// within 64 KiB of the program. Guest memory is only copied, never read in
// place, and the search never leaves mapped guest memory. A searched record
// is the program's own only when its length in bytes is its distance from
// the program's start: the first record that is not (a later program's,
// behind a program whose own record was overwritten) ends the search. A
// program without a record there (its address is the guest's) gives address
// 0 and a zeroed record, with an Error line ("Shader binary info not found
// for the program at ..."); its stage is refused.
FoundBinaryInfo SearchBinaryInfo(u64 code);
// Forgets how many searches missed: the next misses log again in full (for
// a test that reads the lines after others in its process).
void ForgetBinaryInfoMisses();

// SearchBinaryInfo's answer for a program whose record was found `offset`
// bytes from its start before (a repeated draw's stage). While its leading
// move still names that offset and the record lies in the first
// kOneCopyBytes, the lead and the record come in one copy of guest memory;
// anything else is searched as SearchBinaryInfo does.
inline constexpr u64 kOneCopyBytes = 512;
FoundBinaryInfo SearchBinaryInfoExpecting(u64 code, u64 offset);

} // namespace AmdGpu
