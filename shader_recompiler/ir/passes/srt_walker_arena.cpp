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

size_t SrtWalkerArenaUsed() {
    std::scoped_lock lock{g_arena.mutex};
    return g_arena.used.load(std::memory_order_relaxed);
}

} // namespace Shader
