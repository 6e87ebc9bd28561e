// GPU buffers: `UniqueBuffer` (one Vulkan buffer and its VMA allocation),
// `Buffer` (a buffer with the barrier and use state the cache keeps per
// guest range) and `StreamBuffer` (a ring the CPU writes pieces into, each
// piece held until the GPU tick that read it is done).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

struct VmaAllocation_T;
struct VmaAllocationInfo;

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

// Where a buffer lives.
enum class MemoryUsage : u32 {
    DeviceLocal = 0,
    Upload = 1,
    Download = 2,
    Stream = 3,
};

// "DeviceLocal", "Upload", "Download", "Stream"; "Invalid" above 3.
std::string_view BufferTypeName(MemoryUsage usage);
// The allocator parameters of a usage (VmaMemoryUsage, VmaAllocationCreateFlags,
// VkMemoryPropertyFlags as raw values).
u32 MemoryUsageVma(MemoryUsage usage);
u32 MemoryUsageVmaFlags(MemoryUsage usage);
u32 MemoryUsagePreferredVmaFlags(MemoryUsage usage);

// While one lives on a thread, DeviceLocal buffers created there try truly
// device-local memory first.
class RequireVideoMemory {
public:
    RequireVideoMemory();
    ~RequireVideoMemory();
    RequireVideoMemory(const RequireVideoMemory&) = delete;
    RequireVideoMemory& operator=(const RequireVideoMemory&) = delete;
};

// The buffer usage, sharing and allocation flags a buffer of `usage` is
// created with (shader-device-address usage added for uniform and storage
// buffers when the device has it; concurrent sharing with the readback
// family when that is a family of its own).
struct BufferCreateParams {
    vk::BufferUsageFlags usage;
    vk::SharingMode sharing;
    std::array<u32, 2> families;
    u32 family_count;
};
BufferCreateParams MakeBufferCreateParams(const Vulkan::Instance& instance,
                                          vk::BufferUsageFlags usage);

class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, VmaAllocator allocator);
    ~UniqueBuffer();
    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;
    UniqueBuffer(UniqueBuffer&& other) noexcept;
    UniqueBuffer& operator=(UniqueBuffer&& other) noexcept;

    // Allocates the buffer; any failure ends the process after the
    // allocation messages.
    vk::Buffer Create(const vk::BufferCreateInfo& info, MemoryUsage usage,
                      VmaAllocationInfo* out_alloc_info);

    // Takes ownership of a buffer created elsewhere (no allocation).
    void Adopt(vk::Buffer handle) {
        buffer = handle;
    }

    vk::Buffer operator*() const {
        return buffer;
    }

    vk::Device device{};
    VmaAllocator allocator{};
    VmaAllocation_T* allocation{};
    vk::Buffer buffer{};
    vk::DeviceAddress address{};

private:
    void Destroy();
};

// Whether a buffer of `size` could be allocated now, and in which heap.
bool ProbeBufferAllocation(const Vulkan::Instance& instance, MemoryUsage usage,
                           vk::BufferUsageFlags flags, u64 size, u32& out_heap,
                           bool require_video_memory);

// Filled by the barrier tracking of asynchronous-compute and graphics uses.
struct AscAccessRecord {};
struct GfxTickAccesses {};

// The synchronisation state of one recording stream.
struct BarrierScopeState {
    u64 write_stages = 0x10000;
    u64 write_access = 0x10000;
    u64 read_stages = 0;
    u64 covered_stages = 0;
    u64 covered_access = 0;
    const void* scope_key = nullptr;
    u8 scope_writes = 0;
};

// The other stream's saved state, with its access and stage.
struct SavedBarrierState : BarrierScopeState {
    u64 access = 0x19800;
    u64 stage = 0x10000;
};

// The multithreaded-batch census of one buffer.
struct MtbConflictRecord {
    u64 last_write_batch = 0;
    u64 last_batch = 0;
    u8 written_outside_draw = 0;
};

class Buffer {
public:
    Buffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryUsage usage,
           u64 guest_address, vk::BufferUsageFlags flags, u64 size);
    // Wraps a Vulkan buffer created elsewhere; destroyed with this buffer.
    Buffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, vk::Buffer existing,
           u64 guest_address, u64 size);
    ~Buffer();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&&) noexcept;
    Buffer& operator=(Buffer&&) noexcept;

    // Records a GPU fill of [offset, offset + bytes) with `value`, with
    // barriers on both sides. Offset and count must be multiples of 4.
    void Fill(u64 offset, u32 bytes, u32 value);

    // The device address; fatal for a buffer created without one.
    vk::DeviceAddress BufferDeviceAddress() const;

    vk::Buffer Handle() const {
        return *buffer;
    }
    u64 CpuAddr() const {
        return cpu_addr;
    }
    u64 SizeBytes() const {
        return size_bytes;
    }
    u8* MappedData() const {
        return mapped_data;
    }
    bool IsHostCoherent() const {
        return is_coherent != 0;
    }
    MemoryUsage Usage() const {
        return usage;
    }
    bool Overlaps(u64 addr, u64 size) const {
        return addr < cpu_addr + size_bytes && cpu_addr < addr + size;
    }

    MtbConflictRecord mtb{};
    SavedBarrierState saved_state{};
    u32 stream = 0;
    BarrierScopeState state{};
    u64 cpu_addr = 0;
    u8 is_picked = 0;
    u8 is_coherent = 0;
    u8 is_deleted = 0;
    u8 is_lane_synced = 0;
    u64 last_use_tick = 0;
    u64 serial = 0;
    u64 census_bumps = 0;
    u64 last_write_use_tick = 0;
    u64 read_tick = 0;
    u64 prev_read_tick = 0;
    u64 prev_write_tick = 0;
    u64 write_tick = 0;
    std::unique_ptr<AscAccessRecord> asc_record;
    u64 asc_check_tick = ~0ull;
    std::unique_ptr<GfxTickAccesses> gfx_current;
    std::unique_ptr<GfxTickAccesses> gfx_previous;
    u8 asc_bound = 0;
    s32 stream_score = 0;
    u64 size_bytes = 0;
    u64 lru_id = 0;
    u8* mapped_data = nullptr;
    u64 mapped_size = 0;
    const Vulkan::Instance* instance;
    Vulkan::Scheduler* scheduler;
    MemoryUsage usage;
    UniqueBuffer buffer;
    u64 access_mask = 0x19800;
    u64 stage_mask = 0x10000;
};

class StreamBuffer : public Buffer {
public:
    struct Watch {
        u64 tick;
        u64 upper_bound;
    };

    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 MemoryUsage usage, u64 size, vk::BufferUsageFlags extra_flags = {});

    // A piece of `size` bytes at an offset aligned to `alignment` (0: none):
    // (host pointer, offset), or (null, 0) when the piece is larger than the
    // ring or, with `may_wait` false, the GPU may still read its bytes.
    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool may_wait = true);
    // Publishes the latest mapped piece at the current tick.
    void Commit();

    u64 WriteOffset() const {
        return offset;
    }
    u64 WatchCount() const {
        return current_watch_cursor;
    }
    u64 WaitCursor() const {
        return wait_cursor;
    }
    std::optional<u64> WrapMark() const {
        return wrap_mark;
    }
    const std::vector<Watch>& CurrentWatches() const {
        return current_watches;
    }

private:
    bool WaitPendingOperations(u64 upper_bound, bool may_wait);
    static void ReserveWatches(std::vector<Watch>& watches, u64 count);

    u64 offset = 0;
    u64 piece_size = 0;
    std::vector<Watch> current_watches;
    u64 current_watch_cursor = 0;
    std::optional<u64> wrap_mark;
    std::vector<Watch> previous_watches;
    u64 wait_cursor = 0;
    u64 wait_bound = 0;
};

// The calling thread's walk and rest cycle counters of the draw-cost
// diagnostics.
u64* DiagSyncWalkCycles();
u64* DiagSyncRestCycles();

} // namespace VideoCore
