// Repairs a walker whose guest load faults: the load becomes a clear of its
// destination register (then NOPs to the old length), so the words it copied
// read as zero now and on every later run. Runs in signal context on the
// faulting thread; one patcher at a time.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>
#include <Zydis/Zydis.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader {

namespace {

using PatchBytes = std::array<u8, 3>;

constexpr PatchBytes ClearRdi{0x48, 0x31, 0xFF};  // xor rdi, rdi
constexpr PatchBytes ClearR10d{0x45, 0x31, 0xD2}; // xor r10d, r10d
constexpr u8 Nop = 0x90;
constexpr u16 JumpToSelf = 0xFEEB; // jmp $, as stored little-endian

// One patcher at a time. A spin lock: the handler runs in signal context,
// where a mutex may not be taken.
std::atomic_flag g_patch_lock = ATOMIC_FLAG_INIT;
std::atomic<u64> g_patch_count{0};

class PatchGuard {
public:
    PatchGuard() {
        while (g_patch_lock.test_and_set(std::memory_order_acquire)) {
            __builtin_ia32_pause();
        }
    }
    ~PatchGuard() {
        g_patch_lock.clear(std::memory_order_release);
    }
    PatchGuard(const PatchGuard&) = delete;
    PatchGuard& operator=(const PatchGuard&) = delete;
};

bool StartsWith(const u8* code, const PatchBytes& bytes) {
    return std::memcmp(code, bytes.data(), bytes.size()) == 0;
}

// Two code bytes in one store (atomic within a cache line on x86-64).
void StoreTwoBytes(u8* at, u16 value) {
    asm volatile("movw %1, %0" : "=m"(*reinterpret_cast<u16*>(at)) : "r"(value) : "memory");
}

// Rewrites `length` bytes so that another thread reaching them meanwhile
// runs either the old load or the new clear, never a mix: the first two
// bytes become a jump to themselves, then the tail is written, then the
// first two bytes of the clear replace the jump.
void WritePatch(u8* at, const PatchBytes& bytes, size_t length) {
    StoreTwoBytes(at, JumpToSelf);
    at[2] = bytes[2];
    std::memset(at + 3, Nop, length - 3);
    StoreTwoBytes(at, static_cast<u16>(bytes[0] | (bytes[1] << 8)));
}

// The log line of a patch, formatted into a stack buffer and written in one
// call: the log's own path allocates and takes a mutex, neither of which a
// signal handler may do.
void LogPatch(u64 ip, const void* fault_address) {
    std::array<char, 256> line;
    const auto written = fmt::format_to_n(
        line.data(), line.size(),
        "GPU [Render.Recompiler] <Warning> srt_walker_patch.cpp:{} SrtWalkerSignalHandler: "
        "Patched SRT walker at {}, fault address {}\n",
        __LINE__, reinterpret_cast<const void*>(ip), fault_address);
    const size_t length = std::min(written.size, line.size());
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), length);
}

} // namespace

bool SrtWalkerSignalHandler(void* context, void* fault_address) {
    const u64 ip = Common::GetRip(context);
    const size_t walker_bytes = SrtWalker::WalkerBytesFrom(ip);
    if (walker_bytes == 0) {
        return false;
    }
    const auto* code = reinterpret_cast<const u8*>(ip);
    {
        PatchGuard guard;
        // Another thread faulting on the same load may have patched it while
        // this one waited: the clear is there, run it.
        if (StartsWith(code, ClearRdi) || StartsWith(code, ClearR10d)) {
            return true;
        }
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        const ZyanStatus status = Common::Decoder::Instance()->decodeInstruction(
            inst, operands, code, std::min<size_t>(walker_bytes, ZYDIS_MAX_INSTRUCTION_LENGTH));
        ASSERT(ZYAN_SUCCESS(status) && inst.mnemonic == ZYDIS_MNEMONIC_MOV &&
               operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
               operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY && inst.length >= 3);
        PatchBytes bytes;
        switch (operands[0].reg.value) {
        case ZYDIS_REGISTER_RDI:
            bytes = ClearRdi;
            break;
        case ZYDIS_REGISTER_R10D:
            bytes = ClearR10d;
            break;
        default:
            UNREACHABLE_MSG("Unsupported register for SRT walker patch");
        }
        WritePatch(SrtWalker::WritableAlias(ip), bytes, inst.length);
        g_patch_count.fetch_add(1, std::memory_order_relaxed);
    }
    if (Common::Log::ShouldLog(Common::Log::Level::Warning)) {
        LogPatch(ip, fault_address);
    }
    return true;
}

u64 SrtWalkerPatchCount() {
    return g_patch_count.load(std::memory_order_relaxed);
}

} // namespace Shader
