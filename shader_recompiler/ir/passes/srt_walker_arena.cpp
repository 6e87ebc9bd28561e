// The walker code arena: 32 MiB of one memory file, mapped read-execute for
// running and read-write for writing, made when the library loads. Code is
// only appended, under one mutex, and never freed.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include <Zydis/Zydis.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "core/signals.h"
#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader {

namespace {

constexpr const char* ArenaFileName = "tovi-srt-walkers";
// A kernel that makes memory files non-executable by default
// (vm.memfd_noexec=1) refuses the read-execute view unless it is asked for.
#ifdef MFD_EXEC
constexpr unsigned ArenaFileFlags = MFD_CLOEXEC | MFD_EXEC;
#else
constexpr unsigned ArenaFileFlags = MFD_CLOEXEC;
#endif

class CodeArena {
public:
    CodeArena() {
        Map();
        pthread_atfork(nullptr, nullptr, &CodeArena::RemapInChild);
    }

    std::mutex mutex;
    // Bytes in use; written under the mutex, read by the fault handler.
    std::atomic<size_t> used{0};
    bool handler_registered{};
    // Each walker's bytes as committed, by the address it runs at: the fault
    // handler patches the arena, never these.
    std::unordered_map<u64, std::vector<u8>> made;

    u8* exec_view{};
    u8* write_view{};
    // Why the arena could not be made (empty when it was).
    std::string failure;

private:
    // A memory file of the arena's size, or -1 with `failure` set.
    int MakeFile() {
        const int fd = memfd_create(ArenaFileName, ArenaFileFlags);
        if (fd < 0) {
            failure = std::string{"memfd_create: "} + std::strerror(errno);
            return -1;
        }
        if (ftruncate(fd, SrtWalkerArenaSize) != 0) {
            failure = std::string{"ftruncate: "} + std::strerror(errno);
            close(fd);
            return -1;
        }
        return fd;
    }

    void Map() {
        const int fd = MakeFile();
        if (fd < 0) {
            return;
        }
        void* exec = mmap(nullptr, SrtWalkerArenaSize, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        void* write = mmap(nullptr, SrtWalkerArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (exec == MAP_FAILED || write == MAP_FAILED) {
            failure = std::string{"mmap: "} + std::strerror(errno);
            if (exec != MAP_FAILED) {
                munmap(exec, SrtWalkerArenaSize);
            }
            if (write != MAP_FAILED) {
                munmap(write, SrtWalkerArenaSize);
            }
            return;
        }
        exec_view = static_cast<u8*>(exec);
        write_view = static_cast<u8*>(write);
    }

    // A forked child would otherwise share the arena file with its parent:
    // its walkers and patches would land in the parent's code. The child gets
    // a file of its own holding a copy of the code, at the same addresses.
    static void RemapInChild();
};

CodeArena g_arena;

void CodeArena::RemapInChild() {
    CodeArena& arena = g_arena;
    if (arena.exec_view == nullptr) {
        return;
    }
    // Without a file of its own (no memory for it) the child keeps sharing.
    const int fd = memfd_create(ArenaFileName, ArenaFileFlags);
    if (fd < 0) {
        return;
    }
    const size_t used = arena.used.load(std::memory_order_acquire);
    size_t copied = 0;
    bool ok = ftruncate(fd, SrtWalkerArenaSize) == 0;
    while (ok && copied < used) {
        const ssize_t n =
            pwrite(fd, arena.exec_view + copied, used - copied, static_cast<off_t>(copied));
        ok = n > 0;
        copied += ok ? static_cast<size_t>(n) : 0;
    }
    if (!ok) {
        close(fd);
        return;
    }
    // Replacing a mapping in place fails only without memory for the page
    // tables; half a switch would run code the child cannot patch.
    if (mmap(arena.exec_view, SrtWalkerArenaSize, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, fd,
             0) == MAP_FAILED ||
        mmap(arena.write_view, SrtWalkerArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
             fd, 0) == MAP_FAILED) {
        _exit(21);
    }
    close(fd);
}

} // namespace

namespace SrtWalker {

std::unique_lock<std::mutex> LockArena() {
    std::unique_lock lock{g_arena.mutex};
    ASSERT_MSG(g_arena.exec_view != nullptr, "SRT walker arena unavailable ({})", g_arena.failure);
    return lock;
}

ArenaTail FreeTail() {
    const size_t used = g_arena.used.load(std::memory_order_relaxed);
    return ArenaTail{g_arena.write_view + used, g_arena.exec_view + used,
                     SrtWalkerArenaSize - used};
}

void Commit(size_t bytes) {
    const size_t used = g_arena.used.load(std::memory_order_relaxed);
    ASSERT_MSG(bytes <= SrtWalkerArenaSize - used, "SRT walker arena is full ({} of {} bytes)",
               used, SrtWalkerArenaSize);
    if (!g_arena.handler_registered) {
        // Made here, not in the handler: the handler must not allocate.
        Common::Decoder::Instance();
        (void)Common::Log::ShouldLog(Common::Log::Level::Warning);
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
            &SrtWalkerSignalHandler, 1);
        g_arena.handler_registered = true;
    }
    const u8* const written = g_arena.write_view + used;
    g_arena.made.insert_or_assign(reinterpret_cast<u64>(g_arena.exec_view + used),
                                  std::vector<u8>(written, written + bytes));
    // The bytes are complete before the region covers them.
    g_arena.used.store(used + bytes, std::memory_order_release);
}

void AlignTail() {
    const size_t used = g_arena.used.load(std::memory_order_relaxed);
    const size_t pad = std::min((WalkerAlignment - used % WalkerAlignment) % WalkerAlignment,
                                SrtWalkerArenaSize - used);
    std::memset(g_arena.write_view + used, 0xCC, pad); // int3
    g_arena.used.store(used + pad, std::memory_order_release);
}

size_t WalkerBytesFrom(u64 address) {
    const u64 start = reinterpret_cast<u64>(g_arena.exec_view);
    const size_t used = g_arena.used.load(std::memory_order_acquire);
    if (start == 0 || address < start || address - start >= used) {
        return 0;
    }
    return used - (address - start);
}

u8* WritableAlias(u64 address) {
    return g_arena.write_view + (address - reinterpret_cast<u64>(g_arena.exec_view));
}

} // namespace SrtWalker

PFN_SrtWalker RegisterWalkerCode(const void* code, size_t size) {
    const auto lock = SrtWalker::LockArena();
    SrtWalker::AlignTail();
    const SrtWalker::ArenaTail tail = SrtWalker::FreeTail();
    ASSERT_MSG(size <= tail.room, "SRT walker arena is full ({} bytes do not fit in {})", size,
               tail.room);
    std::memcpy(tail.write, code, size);
    SrtWalker::Commit(size);
    return reinterpret_cast<PFN_SrtWalker>(tail.exec);
}

std::string DisassembleWalker(const PersistentSrtInfo& srt_info) {
    std::string text;
    const auto* code = reinterpret_cast<const u8*>(srt_info.walker_func);
    auto* const decoder = Common::Decoder::Instance();
    for (u64 at = 0; at < srt_info.walker_code_size;) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        const u64 room = std::min<u64>(15, srt_info.walker_code_size - at);
        if (!ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands, code + at, room))) {
            break;
        }
        text += decoder->disassembleInst(inst, operands, reinterpret_cast<u64>(code + at));
        text += '\n';
        at += inst.length;
    }
    return text;
}

std::vector<u8> WalkerCodeAsMade(const PersistentSrtInfo& srt_info) {
    const auto* const code = reinterpret_cast<const u8*>(srt_info.walker_func);
    if (code == nullptr || srt_info.walker_code_size == 0) {
        return {};
    }
    {
        std::scoped_lock lock{g_arena.mutex};
        const auto found = g_arena.made.find(reinterpret_cast<u64>(code));
        if (found != g_arena.made.end() && found->second.size() == srt_info.walker_code_size) {
            return found->second;
        }
    }
    return std::vector<u8>(code, code + srt_info.walker_code_size);
}

size_t SrtWalkerArenaUsed() {
    std::scoped_lock lock{g_arena.mutex};
    return g_arena.used.load(std::memory_order_relaxed);
}

} // namespace Shader

namespace Shader {

namespace {

// Where RDI points: the padded user data (17 words) or a guest table.
enum class WalkerRdi : u8 { UserData, Table };

bool WalkerDisp(std::span<const u8> code, size_t& at, u8 modrm, s64& disp) {
    const u8 mod = modrm >> 6;
    if (mod == 0) {
        disp = 0;
        return true;
    }
    if (mod == 1) {
        if (at + 1 > code.size()) {
            return false;
        }
        disp = static_cast<s8>(code[at]);
        at += 1;
        return true;
    }
    if (mod == 2) {
        if (at + 4 > code.size()) {
            return false;
        }
        s32 value;
        std::memcpy(&value, code.data() + at, 4);
        disp = value;
        at += 4;
        return true;
    }
    return false;
}

bool WalkerMatches(std::span<const u8> code, size_t at, std::initializer_list<u8> bytes) {
    if (at + bytes.size() > code.size()) {
        return false;
    }
    return std::equal(bytes.begin(), bytes.end(), code.begin() + at);
}

} // namespace

std::string CheckWalkerCode(std::span<const u8> code, u32 flat_words, bool* patched) {
    constexpr s64 PaddedUserDataBytes = 17 * 4;
    bool cleared = false;
    if (patched != nullptr) {
        *patched = false;
    }
    constexpr size_t MaxDepth = 256;
    std::vector<WalkerRdi> saved;
    WalkerRdi rdi = WalkerRdi::UserData;
    size_t at = 0;
    while (at < code.size()) {
        const size_t start = at;
        const u8 op = code[at];
        if (op == 0x90) { // nop
            ++at;
        } else if (op == 0x57) { // push rdi
            if (saved.size() >= MaxDepth) {
                return fmt::format("pushes nest deeper than {} at byte {}", MaxDepth, start);
            }
            saved.push_back(rdi);
            ++at;
        } else if (op == 0x5F) { // pop rdi
            if (saved.empty()) {
                return fmt::format("a pop without its push at byte {}", start);
            }
            rdi = saved.back();
            saved.pop_back();
            ++at;
        } else if (op == 0xC3) { // ret
            if (at + 1 != code.size()) {
                return fmt::format("a return before the end at byte {}", start);
            }
            if (!saved.empty()) {
                return fmt::format("{} pushes left at the return", saved.size());
            }
            if (patched != nullptr) {
                *patched = cleared;
            }
            return {};
        } else if (WalkerMatches(code, at, {0x48, 0x8B}) && at + 2 < code.size() &&
                   (code[at + 2] & 0x3F) == 0x3F) { // mov rdi, qword [rdi + d]
            const u8 modrm = code[at + 2];
            at += 3;
            s64 disp;
            if (!WalkerDisp(code, at, modrm, disp)) {
                return fmt::format("a cut or unknown load at byte {}", start);
            }
            if (rdi == WalkerRdi::UserData && (disp < 0 || disp + 8 > PaddedUserDataBytes)) {
                return fmt::format("a pointer load outside the user data at byte {}", start);
            }
            rdi = WalkerRdi::Table;
        } else if (WalkerMatches(code, at, {0x44, 0x8B}) && at + 2 < code.size() &&
                   (code[at + 2] & 0x3F) == 0x17) { // mov r10d, dword [rdi + d]
            const u8 modrm = code[at + 2];
            at += 3;
            s64 disp;
            if (!WalkerDisp(code, at, modrm, disp)) {
                return fmt::format("a cut or unknown load at byte {}", start);
            }
            if (rdi == WalkerRdi::UserData && (disp < 0 || disp + 4 > PaddedUserDataBytes)) {
                return fmt::format("a load outside the user data at byte {}", start);
            }
        } else if (WalkerMatches(code, at, {0x44, 0x89}) && at + 2 < code.size() &&
                   (code[at + 2] & 0x3F) == 0x16) { // mov dword [rsi + d], r10d
            const u8 modrm = code[at + 2];
            at += 3;
            s64 disp;
            if (!WalkerDisp(code, at, modrm, disp)) {
                return fmt::format("a cut or unknown store at byte {}", start);
            }
            if (disp < 0 || disp + 4 > s64{flat_words} * 4) {
                return fmt::format("a store outside the flattened buffer at byte {}", start);
            }
        } else if (WalkerMatches(code, at, {0x49, 0xBA}) && at + 10 <= code.size()) {
            at += 10; // mov r10, imm64
        } else if (WalkerMatches(code, at, {0x49, 0xC7, 0xC2}) && at + 7 <= code.size()) {
            at += 7; // mov r10, simm32
        } else if (WalkerMatches(code, at, {0x41, 0xBA}) && at + 6 <= code.size()) {
            at += 6; // mov r10d, imm32
        } else if (WalkerMatches(code, at, {0x4C, 0x21, 0xD7}) ||
                   WalkerMatches(code, at, {0x49, 0x23, 0xFA})) { // and rdi, r10
            at += 3;
        } else if (WalkerMatches(code, at, {0x48, 0x31, 0xFF}) ||
                   WalkerMatches(code, at, {0x48, 0x33, 0xFF})) { // xor rdi, rdi
            rdi = WalkerRdi::Table;
            cleared = true;
            at += 3;
        } else if (WalkerMatches(code, at, {0x45, 0x31, 0xD2}) ||
                   WalkerMatches(code, at, {0x45, 0x33, 0xD2})) { // xor r10d, r10d
            cleared = true;
            at += 3;
        } else {
            return fmt::format("an instruction the walker generator never emits at byte {} "
                               "({:#04x})",
                               start, op);
        }
    }
    return "no return at the end";
}

PFN_SrtWalker RegisterWalkerCode(std::span<const u8> code, u32 flat_words) {
    if (!CheckWalkerCode(code, flat_words).empty()) {
        return nullptr;
    }
    const auto lock = SrtWalker::LockArena();
    const size_t room = SrtWalker::FreeTail().room;
    const size_t used = SrtWalkerArenaSize - room;
    const size_t pad = (WalkerAlignment - used % WalkerAlignment) % WalkerAlignment;
    if (pad > room || code.size() > room - pad) {
        return nullptr;
    }
    SrtWalker::AlignTail();
    const SrtWalker::ArenaTail tail = SrtWalker::FreeTail();
    std::memcpy(tail.write, code.data(), code.size());
    SrtWalker::Commit(code.size());
    return reinterpret_cast<PFN_SrtWalker>(tail.exec);
}

} // namespace Shader
