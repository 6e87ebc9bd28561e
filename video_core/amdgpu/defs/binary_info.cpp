#include "video_core/amdgpu/defs/binary_info.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "core/memory.h"
#include "video_core/amdgpu/defs/guest_memory.h"

namespace AmdGpu {

std::array<std::atomic<u64>, 512> g_bininfo_hints{};

namespace {

// S_MOV_B32 VCC_HI with a literal: the literal is the record's distance.
constexpr u32 kMovVccHiLiteral = 0xBEEB03FF;
// The search copies the window in pieces of this many candidate bytes.
constexpr u64 kPiece = 0x1000;

struct MemoEntry {
    u64 code;
    u64 offset; // of the record from the program's start; 0 for none
};
thread_local std::array<MemoEntry, 256> t_memo{};

// The record at `code + offset` when its bytes lie in the `mapped` bytes
// and begin with the signature.
std::optional<BinaryInfo> RecordAt(u64 code, u64 offset, u64 mapped) {
    BinaryInfo info;
    if (offset + BinaryInfo::kReadBytes > mapped ||
        !GuestMemory::Read(code + offset, &info, sizeof(info)) ||
        !BinaryInfo::HasSignature(info.signature.data())) {
        return std::nullopt;
    }
    return info;
}

// A record sits right behind the code it describes: the one `offset` bytes
// from the program's start is the program's own when its length in bytes is
// that distance. Any other record a search meets belongs to a program placed
// further on (the program's own record was overwritten): taking it would
// hand the recompiler a length that ends inside the program's code.
bool OwnRecord(const BinaryInfo& info, u64 offset) {
    return info.LengthBytes() == offset;
}

std::atomic<u64> g_misses{0};

// One more program without its record; the first ones and every power of
// two are logged.
bool CountMiss(u64& miss) {
    miss = g_misses.fetch_add(1, std::memory_order_relaxed) + 1;
    return miss < 9 || std::has_single_bit(miss);
}

FoundBinaryInfo Find(u64 code) {
    // Bytes of guest memory mapped from the program's start (0 when its
    // first byte is not mapped); nothing past them is read.
    // The last record tried starts at byte 0xFFFC.
    constexpr u64 kWindow = BinaryInfo::kSearchBytes - 4 + BinaryInfo::kReadBytes;
    const u64 mapped = Core::Memory()->TryClampRangeSize(code, kWindow);
    std::array<u32, 2> lead{};
    if (mapped >= sizeof(lead) && GuestMemory::Read(code, lead.data(), sizeof(lead)) &&
        lead[0] == kMovVccHiLiteral) {
        const u64 offset = (2 + 2 * u64{lead[1]}) * 4;
        if (const auto info = RecordAt(code, offset, mapped)) {
            return {code + offset, *info};
        }
    }
    const u64 index = (code >> 4) & 0xFF;
    if (g_bininfo_memo_enabled) {
        // The remembered record is read again, and only while it still lies
        // in the mapped bytes: the guest may have unmapped the program since.
        const MemoEntry& entry = t_memo[index];
        if (entry.code == code && entry.offset != 0) {
            if (const auto info = RecordAt(code, entry.offset, mapped);
                info && OwnRecord(*info, entry.offset)) {
                return {code + entry.offset, *info};
            }
        }
    }
    std::array<u8, kPiece + BinaryInfo::kReadBytes - 4> bytes;
    for (u64 base = 0; base + BinaryInfo::kReadBytes <= mapped; base += kPiece) {
        const u64 length = std::min<u64>(mapped - base, bytes.size());
        if (!GuestMemory::Read(code + base, bytes.data(), length)) {
            break;
        }
        for (u64 at = 0; at < kPiece && at + BinaryInfo::kReadBytes <= length; at += 4) {
            if (BinaryInfo::HasSignature(bytes.data() + at)) {
                FoundBinaryInfo found{code + base + at, {}};
                std::memcpy(&found.info, bytes.data() + at, sizeof(found.info));
                if (!OwnRecord(found.info, base + at)) {
                    // The first record behind the program is another's:
                    // the program has none, and its stage is refused.
                    if (u64 miss; CountMiss(miss)) {
                        LOG_ERROR(Render,
                                  "Shader binary info not found for the program at {:#x}: the "
                                  "record at {:#x} describes {} bytes of code, not the {} before "
                                  "it (miss #{})",
                                  code, found.address, found.info.LengthBytes(), base + at, miss);
                    }
                    return {0, {}};
                }
                if (g_bininfo_memo_enabled) {
                    t_memo[index] = {code, base + at};
                }
                return found;
            }
        }
    }
    // The program address is the guest's: a program without a record is
    // refused (the draw or dispatch that names it is skipped).
    if (u64 miss; CountMiss(miss)) {
        LOG_ERROR(Render, "Shader binary info not found for the program at {:#x} (miss #{})", code,
                  miss);
    }
    return {0, {}};
}

} // namespace

void ForgetBinaryInfoMisses() {
    g_misses.store(0, std::memory_order_relaxed);
}

FoundBinaryInfo SearchBinaryInfo(u64 code) {
    const FoundBinaryInfo found = Find(code);
    if (g_pgm_prefetch_enabled) {
        g_bininfo_hints[(code >> 8) & 0x1FF].store(found.address, std::memory_order_relaxed);
    }
    return found;
}

FoundBinaryInfo SearchBinaryInfoExpecting(u64 code, u64 offset) {
    // The lead path of the search, its two copies made one: the same
    // mapped bytes are required (all of them up to the record's end, which
    // the one checked copy through the backing covers), the same words
    // compared.
    const u64 end = offset + BinaryInfo::kReadBytes;
    if (offset >= 8 && end <= kOneCopyBytes) {
        std::array<u8, kOneCopyBytes> bytes;
        std::array<u32, 2> lead;
        if (Core::Memory()->TryReadBacking(code, bytes.data(), end)) {
            std::memcpy(lead.data(), bytes.data(), sizeof(lead));
            if (lead[0] == kMovVccHiLiteral && (2 + 2 * u64{lead[1]}) * 4 == offset &&
                BinaryInfo::HasSignature(bytes.data() + offset)) {
                FoundBinaryInfo found{code + offset, {}};
                std::memcpy(&found.info, bytes.data() + offset, sizeof(found.info));
                if (g_pgm_prefetch_enabled) {
                    g_bininfo_hints[(code >> 8) & 0x1FF].store(found.address,
                                                               std::memory_order_relaxed);
                }
                return found;
            }
        }
    }
    return SearchBinaryInfo(code);
}

} // namespace AmdGpu
