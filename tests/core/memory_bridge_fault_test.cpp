// The memory bridge against a runtime whose backing read fails inside an area
// it calls backed: the bridge zero-fills that piece and never reads the guest
// address itself (here an inaccessible mapping, so a direct read would crash).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "core/memory.h"
#include "interface/runtime_api.h"

namespace {
uint64_t area_start = 0, area_end = 0;
}

extern "C" {
bool runtime_memory_region(uint64_t address, uint64_t* start, uint64_t* end, bool* backed) {
    if (address < area_start || address >= area_end)
        return false;
    *start = area_start;
    *end = area_end;
    *backed = true;
    return true;
}
bool runtime_memory_read_backing(uint64_t, void*, uint64_t) {
    return false;
}
// Not used by the copy.
bool runtime_memory_write_backing(uint64_t, const void*, uint64_t) {
    return false;
}
uint64_t runtime_memory_clamp(uint64_t, uint64_t) {
    return 0;
}
bool runtime_memory_is_mapped(uint64_t, uint64_t) {
    return false;
}
void runtime_memory_gpu_protect(uint64_t, uint64_t, bool, bool) {}
void runtime_memory_set_gpu_hooks(runtime_memory_hook, runtime_memory_hook, runtime_memory_hook) {}
}

namespace {

TEST(MemoryBridgeFault, FailedBackingReadZeroFills) {
    const uint64_t length = 64 * 1024;
    void* area = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    area_start = reinterpret_cast<uint64_t>(area);
    area_end = area_start + length;
    Core::MemoryManager bridge;
    std::vector<uint8_t> out(length + 100, 0x11);
    bridge.CopySparseMemory(area_start, out.data(), out.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), std::ptrdiff_t(out.size()));
    munmap(area, length);
}

} // namespace
