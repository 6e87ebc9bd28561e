/*
 * Cuts a protect call down to the current arena, splits it around the game's range and hands the
 * pieces to mprotect. The setters and the exported function share process-wide state: the call
 * list is guarded by a mutex, while the ranges are separate atomics that a protect call reads
 * without a lock. A GuestArena registers its range when it is built and clears it when destroyed,
 * so with no arena alive a protect call changes no pages but can still be recorded.
 */
#include "protect_runtime.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <utility>

#include "interface/runtime_api.h"

namespace test {
namespace {
std::mutex g_mutex;
std::vector<ProtectCall> g_calls;
std::atomic<bool> g_recording{false};
std::atomic<u64> g_arena_base{0};
std::atomic<u64> g_arena_size{0};
std::atomic<u64> g_game_base{0};
std::atomic<u64> g_game_size{0};
std::atomic<int> g_game_protection{PROT_READ | PROT_WRITE};

// Empty and reversed ranges are dropped here, so callers can pass pieces unchecked; without the
// test the unsigned length would wrap to a huge value.
void ApplyProtect(u64 from, u64 to, int protection) {
    if (from < to) {
        mprotect(reinterpret_cast<void*>(from), to - from, protection);
    }
}
} // namespace

void SetGameProtection(u64 base, u64 size, int protection) {
    // The size goes to zero first, so a protect call that loads it during the update sees an empty
    // game range.
    g_game_size.store(0);
    g_game_base.store(base);
    g_game_protection.store(protection);
    g_game_size.store(size);
    ApplyProtect(base, base + size, protection);
}

void RecordProtects(bool on) {
    std::scoped_lock lock{g_mutex};
    g_calls.clear();
    g_recording.store(on);
}

std::vector<ProtectCall> TakeProtects() {
    std::scoped_lock lock{g_mutex};
    // Empties the list but leaves recording as it was, so later calls start a new list.
    return std::exchange(g_calls, {});
}

GuestArena::GuestArena(u64 size_) : size{size_} {
    constexpr u64 Step = u64{256} << 20;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps [2 GiB, 16 TiB) for its shadow memory and the
    // gap beside it: the program's own low memory is below 2 GiB.
    constexpr u64 First = Step;
    constexpr u64 Last = u64{2} << 30;
#else
    constexpr u64 First = u64{96} << 30;
    constexpr u64 Last = u64{512} << 30;
#endif
    for (u64 address = First; address + size <= Last; address += Step) {
        // MAP_FIXED_NOREPLACE makes an occupied address fail instead of replacing what is mapped
        // there. A kernel that does not know the flag takes the address as a hint and may map
        // elsewhere, hence the unmapping below.
        void* mapped = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (mapped == reinterpret_cast<void*>(address)) {
            base = address;
            SetArena(base, size);
            return;
        }
        if (mapped != MAP_FAILED) {
            munmap(mapped, size);
        }
    }
    std::fprintf(stderr, "no free guest arena below %llu GiB\n",
                 static_cast<unsigned long long>(Last >> 30));
    std::abort();
}

GuestArena::~GuestArena() {
    // The range is cleared before the pages go, so later protect calls do not reach an address
    // that something else may reuse.
    SetArena(0, 0);
    munmap(reinterpret_cast<void*>(base), size);
}

void SetArena(u64 base, u64 size) {
    g_arena_base.store(base);
    g_arena_size.store(size);
}

} // namespace test

extern "C" {
void runtime_memory_gpu_protect(uint64_t address, uint64_t length, bool read, bool write) {
    if (test::g_recording.load()) {
        std::scoped_lock lock{test::g_mutex};
        test::g_calls.push_back({address, length, read, write});
    }
    const u64 base = test::g_arena_base.load();
    const u64 end = base + test::g_arena_size.load();
    const u64 from = std::max<u64>(address, base);
    const u64 to = std::min<u64>(address + length, end);
    // Write access brings read access with it, whatever `read` says.
    const int protection = write ? PROT_READ | PROT_WRITE : read ? PROT_READ : PROT_NONE;
    const u64 game_base = test::g_game_base.load();
    const u64 game_end = game_base + test::g_game_size.load();
    if (from >= to || game_base >= game_end || to <= game_base || from >= game_end) {
        test::ApplyProtect(from, to, protection);
        return;
    }
    // The game's range keeps no more than its own protection.
    test::ApplyProtect(from, game_base, protection);
    // With a call on 0x1000-0x5000 and the game at 0x2000-0x3000, the pieces are 0x1000-0x2000,
    // 0x2000-0x3000 (masked) and 0x3000-0x5000. A read-write request over a read-only game range
    // thus stays read-only there.
    test::ApplyProtect(std::max(from, game_base), std::min(to, game_end),
                       protection & test::g_game_protection.load());
    test::ApplyProtect(game_end, to, protection);
}
// This and the stubs below leave their out parameters unwritten, so a caller has to check the
// result first.
bool runtime_memory_is_mapped(uint64_t, uint64_t) {
    return false;
}
bool runtime_memory_read_backing(uint64_t, void*, uint64_t) {
    return false;
}
bool runtime_guest_word_load(uint64_t, uint32_t, uint64_t*) {
    return false;
}
bool runtime_guest_word_swap(uint64_t, uint64_t*, uint64_t, bool*) {
    return false;
}
bool runtime_memory_write_backing(uint64_t, const void*, uint64_t) {
    return false;
}
uint64_t runtime_memory_clamp(uint64_t, uint64_t) {
    return 0;
}
bool runtime_memory_region(uint64_t, uint64_t*, uint64_t*, bool*) {
    return false;
}
bool runtime_memory_backing_alias(uint64_t, uint64_t*, uint64_t*, uint64_t*) {
    return false;
}
void runtime_memory_set_gpu_hooks(runtime_memory_hook, runtime_memory_hook, runtime_memory_hook) {}
}
