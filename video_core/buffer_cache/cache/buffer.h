// GPU buffers: `UniqueBuffer` (one Vulkan buffer and its VMA allocation),
// `Buffer` (a buffer with the barrier and use state the cache keeps per
// guest range) and `StreamBuffer` (a ring the CPU writes pieces into, each
// piece held until the GPU tick that read it is done).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/amdgpu/diagnostics/mtb_conflict.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/scheduler/vk_stream_marks.h"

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
    // Set before Create: other handles may share the memory (never a
    // dedicated allocation's); those ending before the buffer does, by
    // their end, are destroyed with it (Buffer::HandleEndingAt).
    bool may_alias = false;
    tsl::robin_map<u64, vk::Buffer> shortened;

private:
    void Destroy();
};

// Whether a buffer of `size` could be allocated now, and in which heap.
// With `fill`, a host-mapped buffer is filled with that byte before it is
// freed (so that its memory is committed).
bool ProbeBufferAllocation(const Vulkan::Instance& instance, MemoryUsage usage,
                           vk::BufferUsageFlags flags, u64 size, u32& out_heap,
                           bool require_video_memory, std::optional<u8> fill = std::nullopt);

// Access bits that write (shader, colour and depth attachments, transfer,
// host, memory, the two transform-feedback writes, shader storage).
inline constexpr u64 kWriteAccessMask = 0x40A015540ull;
inline constexpr u64 kAllCommandsStage = 0x10000ull;

// The stream being recorded and the async-compute ticks and counters
// (g_record_stream, g_asc_*, g_main_wait_asc) are the scheduler's stream
// marks, vk_stream_marks.h.
// Set for the duration of a compute dispatch's recording on its thread;
// tolerant: the dispatch runs the exposure-metering shader and
// ORVANE_EXPOSURE_STALE_READ is on (guest reads of what it writes need not
// wait for the GPU).
inline thread_local bool t_in_dispatch = false;
inline thread_local bool t_tolerant_writer = false;
// Raises of the wait tick of the buffer at `guest_address`
// (g_asc_raise_by_base).
u64 AscRaisesOf(u64 guest_address);

// One range the main stream touched at a tick.
struct GfxAccessEntry {
    u64 start;
    u64 end;
    u8 is_write;
    u8 site;
    const void* tag;
};

// The main-stream accesses of one tick of a buffer bound on both streams.
struct GfxTickAccesses {
    static constexpr u64 kMaxEntries = 1024;
    u64 tick = ~u64{0};
    u8 whole = 0;
    u8 reason = 0;
    std::vector<GfxAccessEntry> entries;
};

// One range asynchronous-compute work touched at an ASC tick.
struct AscAccessEntry {
    u64 start;
    u64 end;
    u8 is_write;
    u64 tick;
};

// The asynchronous-compute accesses of a buffer: a list of up to 256
// ranges, then newest ticks per 4 KiB page and per group of 64 pages.
struct AscAccessRecord {
    static constexpr u64 kMaxEntries = 256;
    std::vector<AscAccessEntry> entries;
    u64 newest_tick = 0;
    u64 newest_write_tick = 0;
    u8 per_page = 0;
    std::vector<u64> page_read;
    std::vector<u64> page_write;
    std::vector<u64> group_read;
    std::vector<u64> group_write;
};

// The synchronisation state of one recording stream.
struct BarrierScopeState {
    u64 write_stages = 0x10000;
    u64 write_access = 0x10000;
    u64 read_stages = 0;
    u64 covered_stages = 0;
    u64 covered_access = 0;
    const void* scope_key = nullptr;
    u8 scope_writes = 0;
    // The command of the scope that wrote last (see GetBarrier).
    u64 scope_command = 0;

    bool operator==(const BarrierScopeState&) const = default;
};

// The other stream's saved state, with its access and stage.
struct SavedBarrierState : BarrierScopeState {
    u64 access = 0x19800;
    u64 stage = 0x10000;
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

    // Records a GPU fill of the whole 32-bit words of [offset, offset + size)
    // with `value`, with barriers on both sides. The offset must be a multiple
    // of 4; a trailing partial word keeps its bytes, as on the CPU path.
    void Fill(u64 offset, u32 size, u32 value);

    // The device address; fatal for a buffer created without one.
    vk::DeviceAddress BufferDeviceAddress() const;

    // The barrier a coming access (access and stage masks, from `offset` to
    // the end, `scope` an opaque grouping key or null) needs after what the
    // buffer saw last on the recording stream; the state assumes the
    // returned barrier is recorded before the access. A write after a write
    // always gets one unless both share a scope. `command` numbers the
    // commands of a scope that spans several (a chain of dispatches): the
    // accesses of one command merge, but a later command that reads or
    // writes after an earlier one's write waits for it, as without a scope.
    std::optional<vk::BufferMemoryBarrier2>
    GetBarrier(u64 access, u64 stage, u32 offset = 0, const void* scope = nullptr, u64 command = 0);
    // Whether two barrier states (current set with access and stage) agree.
    static bool SameBarrierState(const SavedBarrierState& a, const SavedBarrierState& b);
    SavedBarrierState CurrentBarrierState() const;

    // A main-stream access at `tick` of a buffer bound on the ASC stream
    // (checks the ASC dependency first).
    void NoteGfxAccess(u64 tick, u8 is_write, u64 address, u64 size, u8 site, const void* tag);
    // The whole buffer touched on the main stream at `tick`.
    void NoteGfxWholeAccess(u64 tick, u8 reason);
    // An access of ASC work that completes at ASC tick `tick`.
    void NoteAscAccess(u64 address, u64 size, u8 is_write, u64 tick);
    // Before the main stream touches a range: raises g_main_wait_asc to the
    // newest unfinished ASC tick that wrote it (or, for a write, read it).
    void NoteAscDependency(u64 address, u64 size, u8 is_write);
    // Whether an ASC access conflicts with the graphics work of `tick`: -1
    // no list for that tick, 1 conflict, 0 none.
    int GfxConflict(u64 tick, u64 address, u64 size, bool is_write) const;

    // VideoCore::Buffer::smart_barriers_enabled: the smart rule is in force.
    static bool SmartBarriersEnabled();

    vk::Buffer Handle() const {
        return *buffer;
    }
    // A vertex-buffer handle on this buffer's memory that ends at byte
    // `end`, for drivers that bound vertex fetches by the buffer's end
    // rather than by the binding's size: made once per end and kept until
    // the buffer goes. The buffer's own handle when `end` is its size or
    // more, when the buffer has no memory of its own, or once it holds
    // kMaxShortened such handles. Only vertex buffers made for such a
    // driver share their memory so.
    vk::Buffer HandleEndingAt(u64 end);
    static constexpr std::size_t kMaxShortened = 1024;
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
    // Tests: treats the memory as (not) host coherent.
    void SetHostCoherentForTest(bool coherent) {
        is_coherent = coherent ? 1 : 0;
    }
    // Makes the first `bytes` of a host-visible buffer that is not host
    // coherent visible to the host (nothing for a coherent one).
    void InvalidateHost(u64 bytes);
    MemoryUsage Usage() const {
        return usage;
    }
    // The usage flags the buffer was made with (none known for a wrapped one).
    vk::BufferUsageFlags UsageFlags() const {
        return usage_flags;
    }
    bool Overlaps(u64 addr, u64 size) const {
        return addr < cpu_addr + size_bytes && cpu_addr < addr + size;
    }

    AmdGpu::MtbConflict::Tracker mtb{};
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
    // With the async-compute span statistics on: the ticks of the newest
    // use and write outside a compute span (the main queue's).
    u64 main_use_tick = 0;
    u64 main_write_tick = 0;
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
    vk::BufferUsageFlags usage_flags{};
    UniqueBuffer buffer;
    u64 access_mask = 0x19800;
    u64 stage_mask = 0x10000;

private:
    vk::BufferMemoryBarrier2 MakeBarrier(u64 src_stage, u64 src_access, u64 dst_stage,
                                         u64 dst_access, u64 offset) const;
    std::optional<vk::BufferMemoryBarrier2> PlainBarrier(u64 access, u64 stage, u64 offset);
    std::optional<vk::BufferMemoryBarrier2> SmartBarrier(u64 access, u64 stage, u64 offset,
                                                         const void* scope, u64 command);
    std::optional<vk::BufferMemoryBarrier2> SmartRead(u64 access, u64 stage, u64 offset);
    std::optional<vk::BufferMemoryBarrier2> SmartWrite(u64 access, u64 stage, u64 offset,
                                                       u64 command);
    GfxTickAccesses& GfxListFor(u64 tick);
    void MarkAscPages(u64 start, u64 end, bool is_write, u64 tick);
    void RaiseMainWait(u64 tick);
};

class StreamBuffer : public Buffer {
public:
    struct Watch {
        u64 tick;
        u64 upper_bound;
    };

    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryUsage usage,
                 u64 size, vk::BufferUsageFlags extra_flags = {});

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
