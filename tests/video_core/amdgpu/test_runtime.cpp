/*
 * Serves the runtime's C exports from the test process's own memory, dereferencing a guest address
 * directly as a host pointer. Each access first asks Mapped, which accepts everything while the
 * window size is 0 and otherwise only a range lying wholly in the window or in one registered host
 * buffer. A backing read then passes the one-shot hook and the counters before its bytes are
 * copied. Window, counters and clock are atomics, and the buffer list sits behind a mutex, so
 * exports can run on other threads than the test. Set the window before registering buffers,
 * because setting it clears their list.
 */
#include "test_runtime.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "interface/runtime_api.h"

namespace test {
namespace {
std::atomic<u64> g_window_base{0};
std::atomic<u64> g_window_size{0};
std::atomic<u64> g_tsc{0};
std::atomic<u64> g_tsc_frequency{3'000'000'000};

std::atomic<u64> g_reads{0};
std::atomic<u64> g_read_bytes{0};

// The hook of BeforeReadAt: armed while its address is not 0.
std::atomic<u64> g_hook_address{0};
std::atomic<u32> g_hook_reads_left{0};
std::function<void()> g_hook;

// The test against 0 is needed because 0 also means unarmed: a read at address 0 would otherwise
// match an idle hook.
void RunReadHook(u64 address) {
    if (g_hook_address.load(std::memory_order_acquire) != address || address == 0) {
        return;
    }
    // fetch_sub returns the count before the subtraction, so the read that sees 1 is the nth. With
    // nth = 2 the first read sees 2 and leaves, and the second sees 1 and runs the hook.
    if (g_hook_reads_left.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Disarmed before the call, so a read of the same address made by the hook itself leaves at
    // the first check and does not recurse.
    g_hook_address.store(0, std::memory_order_release);
    g_hook();
}

// Host buffers that count as guest memory beside the window.
std::mutex g_extra_mutex;
std::vector<std::pair<u64, u64>> g_extra;

// Compares by subtraction, so that address + length cannot overflow. With base 0x1000 and size
// 0x1000, address 0x1F00 passes for length 0x100 (0xF00 <= 0xF00) and fails for 0x101 (0xF00 <=
// 0xEFF). The length test comes first, which keeps size - length from wrapping.
bool Inside(u64 address, u64 length, u64 base, u64 size) {
    return address >= base && length <= size && address - base <= size - length;
}

bool Mapped(u64 address, u64 length) {
    // The size is loaded before the base because SetGuestWindow stores it last: a reader that sees
    // the new size also sees the new base.
    const u64 size = g_window_size.load(std::memory_order_acquire);
    if (size == 0) {
        return true;
    }
    const u64 base = g_window_base.load(std::memory_order_acquire);
    if (Inside(address, length, base, size)) {
        return true;
    }
    std::scoped_lock lock{g_extra_mutex};
    // The range must fit in one buffer; one that spans two neighbouring buffers is refused.
    for (const auto& [extra_base, extra_size] : g_extra) {
        if (Inside(address, length, extra_base, extra_size)) {
            return true;
        }
    }
    return false;
}
} // namespace

// The mapped area holding the address: the window or a host buffer, or,
// with no window, everything from the address's page on.
bool Area(u64 address, u64* start, u64* end, bool* backed) {
    const u64 size = g_window_size.load(std::memory_order_acquire);
    const u64 base = g_window_base.load(std::memory_order_acquire);
    const auto answer = [&](u64 area_base, u64 area_size) {
        *start = area_base;
        *end = area_base + area_size;
        *backed = true;
        return true;
    };
    if (size == 0) {
        // The size is what remains up to the top of the address space, so start + size cannot
        // wrap: address 0x12345 gives start 0x12000 and end 0xFFFFFFFFFFFFFFFF.
        return answer(address & ~u64{0xFFF}, ~u64{0} - (address & ~u64{0xFFF}));
    }
    if (Inside(address, 1, base, size)) {
        return answer(base, size);
    }
    std::scoped_lock lock{g_extra_mutex};
    for (const auto& [extra_base, extra_size] : g_extra) {
        if (Inside(address, 1, extra_base, extra_size)) {
            return answer(extra_base, extra_size);
        }
    }
    return false;
}

// Keeps only the address and the size, so the buffer has to outlive its use as guest memory. The
// entry stays until the next SetGuestWindow.
void MapHostBuffer(const void* buffer, u64 bytes) {
    std::scoped_lock lock{g_extra_mutex};
    g_extra.emplace_back(reinterpret_cast<uintptr_t>(buffer), bytes);
}

void SetGuestWindow(u64 base, u64 size) {
    {
        std::scoped_lock lock{g_extra_mutex};
        g_extra.clear();
    }
    // The size drops to 0 while the base changes, so no reader pairs the old size with the new
    // base; in between, everything counts as mapped.
    g_window_size.store(0, std::memory_order_release);
    g_window_base.store(base, std::memory_order_release);
    g_window_size.store(size, std::memory_order_release);
}

void BeforeReadAt(u64 address, u32 nth, std::function<void()> hook) {
    // Disarming first keeps reads that start from here on away from g_hook while it is replaced.
    g_hook_address.store(0, std::memory_order_release);
    if (!hook) {
        return;
    }
    g_hook = std::move(hook);
    g_hook_reads_left.store(nth, std::memory_order_release);
    // Stored last: a reader that matches the address through its acquire load then also sees the
    // hook and the count.
    g_hook_address.store(address, std::memory_order_release);
}

BackingReads BackingReadsSoFar() {
    // Two separate loads, so the pair belongs together only while no read is running.
    return {g_reads.load(std::memory_order_relaxed), g_read_bytes.load(std::memory_order_relaxed)};
}

void ResetBackingReads() {
    g_reads.store(0, std::memory_order_relaxed);
    g_read_bytes.store(0, std::memory_order_relaxed);
}

void SetTsc(u64 reading, u64 frequency) {
    g_tsc.store(reading);
    g_tsc_frequency.store(frequency);
}

} // namespace test

extern "C" {
uint64_t runtime_read_tsc(void) {
    return test::g_tsc.load();
}
uint64_t runtime_tsc_frequency(void) {
    return test::g_tsc_frequency.load();
}
bool runtime_memory_is_mapped(uint64_t address, uint64_t length) {
    return test::Mapped(address, length);
}
bool runtime_memory_read_backing(uint64_t address, void* destination, uint64_t length) {
    if (!test::Mapped(address, length)) {
        return false;
    }
    // After the mapping check and before the copy: a refused read neither fires the hook nor
    // counts, and what the hook writes is seen by this read.
    test::RunReadHook(address);
    test::g_reads.fetch_add(1, std::memory_order_relaxed);
    test::g_read_bytes.fetch_add(length, std::memory_order_relaxed);
    // The guest's threads may write what is read (a valid bit the processor
    // waits for): the copy reads whole words atomically, as the stores are.
    // Aligned pairs of words are read as one 8-byte word, four at a time, so
    // that a long command run costs about what the runner's copy does.
    auto* out = static_cast<uint8_t*>(destination);
    if ((address & 3) == 0 && (length & 3) == 0) {
        const auto word = [&](uint64_t at) {
            const uint32_t value =
                __atomic_load_n(reinterpret_cast<const uint32_t*>(address + at), __ATOMIC_ACQUIRE);
            std::memcpy(out + at, &value, 4);
        };
        const auto pair = [&](uint64_t at) {
            const uint64_t value =
                __atomic_load_n(reinterpret_cast<const uint64_t*>(address + at), __ATOMIC_ACQUIRE);
            std::memcpy(out + at, &value, 8);
        };
        uint64_t at = 0;
        // One word brings a 4-byte aligned address to 8-byte alignment. Address 0x1004 with length
        // 44 reads a word at 0, four pairs from 4 and one pair at 36. The length test keeps `at`
        // from passing an empty length, where length - at would wrap.
        if ((address & 7) != 0 && length != 0) {
            word(0);
            at = 4;
        }
        for (; length - at >= 32; at += 32) {
            pair(at);
            pair(at + 8);
            pair(at + 16);
            pair(at + 24);
        }
        for (; length - at >= 8; at += 8) {
            pair(at);
        }
        if (at != length) {
            word(at);
        }
    } else {
        for (uint64_t at = 0; at < length; ++at) {
            out[at] =
                __atomic_load_n(reinterpret_cast<const uint8_t*>(address + at), __ATOMIC_ACQUIRE);
        }
    }
    return true;
}
bool runtime_memory_write_backing(uint64_t address, const void* source, uint64_t length) {
    if (!test::Mapped(address, length)) {
        return false;
    }
    // Words other threads poll are stored whole.
    if (length == 8 && (address & 7) == 0) {
        uint64_t value;
        // The source need not be aligned, hence the copy into a local before the atomic store.
        std::memcpy(&value, source, 8);
        __atomic_store_n(reinterpret_cast<uint64_t*>(address), value, __ATOMIC_RELEASE);
    } else if (length == 4 && (address & 3) == 0) {
        uint32_t value;
        std::memcpy(&value, source, 4);
        __atomic_store_n(reinterpret_cast<uint32_t*>(address), value, __ATOMIC_RELEASE);
    } else {
        std::memcpy(reinterpret_cast<void*>(address), source, length);
    }
    return true;
}
bool runtime_guest_word_load(uint64_t address, uint32_t bytes, uint64_t* value) {
    // The width is checked first, which also keeps address % bytes from dividing by 0. A refusal
    // leaves *value untouched, and narrower loads are zero-extended.
    if ((bytes != 1 && bytes != 4 && bytes != 8) || address % bytes != 0 ||
        !test::Mapped(address, bytes)) {
        return false;
    }
    switch (bytes) {
    case 1:
        *value = __atomic_load_n(reinterpret_cast<const uint8_t*>(address), __ATOMIC_ACQUIRE);
        break;
    case 4:
        *value = __atomic_load_n(reinterpret_cast<const uint32_t*>(address), __ATOMIC_ACQUIRE);
        break;
    default:
        *value = __atomic_load_n(reinterpret_cast<const uint64_t*>(address), __ATOMIC_ACQUIRE);
        break;
    }
    return true;
}
bool runtime_guest_word_swap(uint64_t address, uint64_t* expected, uint64_t desired, bool* done) {
    // The return value tells only whether the address could be used. A failed comparison still
    // returns true, with *done false and *expected holding the word found there.
    if (address % 8 != 0 || !test::Mapped(address, 8)) {
        return false;
    }
    *done = __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(address), expected, desired,
                                        false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return true;
}
uint64_t runtime_memory_clamp(uint64_t address, uint64_t length) {
    if (test::Mapped(address, length)) {
        return length;
    }
    uint64_t start = 0;
    uint64_t end = 0;
    bool backed = false;
    if (length == 0 || !test::Area(address, &start, &end, &backed)) {
        return 0;
    }
    // With a window of [0x10000, 0x18000), address 0x17F00 and length 0x200 are cut to 0x100.
    return std::min<uint64_t>(length, end - address);
}
bool runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, bool* backed) {
    return test::Area(address, start, end, backed);
}
// Guest memory is host memory: the window is its own alias (none without a
// window).
bool runtime_memory_backing_alias(uint64_t address, uint64_t* alias, uint64_t* begin,
                                  uint64_t* end) {
    const u64 size = test::g_window_size.load(std::memory_order_acquire);
    const u64 base = test::g_window_base.load(std::memory_order_acquire);
    // Only the window has an alias; registered host buffers get false here although Mapped accepts
    // them.
    if (size == 0 || address < base || address - base >= size) {
        return false;
    }
    *alias = address;
    *begin = base;
    *end = base + size;
    return true;
}
void runtime_memory_gpu_protect(uint64_t, uint64_t, bool, bool) {}
void runtime_memory_set_gpu_hooks(runtime_memory_hook, runtime_memory_hook, runtime_memory_hook) {}
}
