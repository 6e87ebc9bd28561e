#include "video_core/amdgpu/binary_info.h"

#include "common/assert.h"
#include "core/startup_switches.h"
#include "core/memory.h"

namespace AmdGpu {

std::array<std::atomic<const BinaryInfo*>, 512> g_bininfo_hints{};

namespace {

// S_MOV_B32 VCC_HI with a literal: the literal is the record's distance.
constexpr u32 kMovVccHiLiteral = 0xBEEB03FF;

struct MemoEntry {
    u64 code;
    const BinaryInfo* info;
};
thread_local std::array<MemoEntry, 256> t_memo{};

const BinaryInfo* At(u64 address) {
    return reinterpret_cast<const BinaryInfo*>(static_cast<uintptr_t>(address));
}

u32 Word(u64 address) {
    u32 word;
    std::memcpy(&word, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 4);
    return word;
}

const BinaryInfo* Find(u64 code) {
    // Bytes of guest memory mapped from the program's start (0 when its
    // first byte is not mapped); nothing past them is read.
    // The last record tried starts at byte 0xFFFC.
    constexpr u64 kWindow = BinaryInfo::kSearchBytes - 4 + BinaryInfo::kReadBytes;
    const u64 mapped = Core::Memory()->TryClampRangeSize(code, kWindow);
    if (mapped >= 8 && Word(code) == kMovVccHiLiteral) {
        const u64 offset = (2 + 2 * u64{Word(code + 4)}) * 4;
        if (offset + BinaryInfo::kReadBytes <= mapped &&
            BinaryInfo::HasSignature(At(code + offset))) {
            return At(code + offset);
        }
    }
    const u64 index = (code >> 4) & 0xFF;
    if (g_bininfo_memo_enabled) {
        // The remembered record is read only while it still lies in the
        // mapped bytes: the guest may have unmapped the program since.
        const MemoEntry& entry = t_memo[index];
        if (entry.code == code && entry.info != nullptr &&
            reinterpret_cast<u64>(entry.info) - code + BinaryInfo::kReadBytes <= mapped &&
            BinaryInfo::HasSignature(entry.info)) {
            return entry.info;
        }
    }
    for (u64 offset = 0; offset + BinaryInfo::kReadBytes <= mapped; offset += 4) {
        if (BinaryInfo::HasSignature(At(code + offset))) {
            if (g_bininfo_memo_enabled) {
                t_memo[index] = {code, At(code + offset)};
            }
            return At(code + offset);
        }
    }
    UNREACHABLE_MSG("Shader binary info not found.");
}

} // namespace

const BinaryInfo* SearchBinaryInfo(u64 code) {
    const BinaryInfo* info = Find(code);
    if (g_pgm_prefetch_enabled) {
        g_bininfo_hints[(code >> 8) & 0x1FF].store(info, std::memory_order_relaxed);
    }
    return info;
}

} // namespace AmdGpu
