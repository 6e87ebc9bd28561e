/*
 * Creates, wraps and frees Vulkan buffers through the Vulkan Memory Allocator (VMA), and runs a
 * ring buffer on top of them. A MemoryUsage value is turned into allocator flags, the buffer usage
 * bits are widened to suit the device, and UniqueBuffer::Create allocates with both; Buffer adds
 * the mapping, coherence and fill logic. StreamBuffer hands out pieces through Map and publishes
 * them through Commit, which notes the scheduler tick that guards each stretch of the ring. When
 * the ring wraps, those notes tell Map which ticks must finish before bytes are reused. One
 * thread-local flag, set by RequireVideoMemory, changes how Create places device-local buffers on
 * that thread.
 */
#include <x86intrin.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/out_of_memory.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_device_rules.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

// Read by UniqueBuffer::Create. Being thread-local, it leaves buffers created on other threads at
// the same moment unaffected.
thread_local bool t_require_video_memory = false;
thread_local u64 t_walk_cycles = 0;
thread_local u64 t_rest_cycles = 0;

constexpr u64 kInitialWatches = 16384;
constexpr u64 kWatchGrowth = 4096;

// The budget bit makes VMA fail an allocation that would exceed the heap budget instead of
// overcommitting, which gives the callers a failure they can react to. Callers must pass the
// widened usage from MakeBufferCreateParams, because the address bit added there selects a
// dedicated allocation here.
VmaAllocationCreateInfo MakeAllocationInfo(MemoryUsage usage, vk::BufferUsageFlags flags) {
    VmaAllocationCreateInfo info{};
    info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT | MemoryUsageVmaFlags(usage);
    if (flags & vk::BufferUsageFlagBits::eShaderDeviceAddress) {
        info.flags |= VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
    }
    info.usage = static_cast<VmaMemoryUsage>(MemoryUsageVma(usage));
    info.preferredFlags = MemoryUsagePreferredVmaFlags(usage);
    return info;
}

// Only a video-memory attempt drops the budget check and asks for
// device-local memory.
VmaAllocationCreateInfo VideoMemoryInfo(VmaAllocationCreateInfo info) {
    // The argument is a copy, so Create still holds the budget-checked version for its fallback.
    info.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    info.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    return info;
}

// The result points into params.families, so params must outlive every use of the returned info.
// With a family_count of 0 the sharing mode is exclusive and no family list is needed.
vk::BufferCreateInfo MakeCreateInfo(const BufferCreateParams& params, u64 size) {
    vk::BufferCreateInfo info{{}, size, params.usage, params.sharing};
    if (params.family_count != 0) {
        info.queueFamilyIndexCount = params.family_count;
        info.pQueueFamilyIndices = params.families.data();
    }
    return info;
}

} // namespace

std::string_view BufferTypeName(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        return "DeviceLocal";
    case MemoryUsage::Upload:
        return "Upload";
    case MemoryUsage::Download:
        return "Download";
    case MemoryUsage::Stream:
        return "Stream";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "Invalid";
}

// Stream falls under the default: it prefers device memory although the CPU writes it, and the
// host access flags below still ask for a mapping.
u32 MemoryUsageVma(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::Upload:
    case MemoryUsage::Download:
        return VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    default:
        return VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    }
}

// VMA's automatic usages need a host access flag before memory can be mapped. Sequential write
// suits memory the CPU only fills, while Download asks for random access because the CPU reads it.
// DeviceLocal gets no mapping, so its mapped pointer stays null.
u32 MemoryUsageVmaFlags(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::Upload:
    case MemoryUsage::Stream:
        return VMA_ALLOCATION_CREATE_MAPPED_BIT |
               VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    case MemoryUsage::Download:
        return VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    default:
        return 0;
    }
}

// Coherence is a preference and not a requirement, so the chosen memory may lack it. Buffer
// therefore queries the real properties after creation, and Commit and InvalidateHost act on that
// answer.
u32 MemoryUsagePreferredVmaFlags(MemoryUsage usage) {
    return usage == MemoryUsage::DeviceLocal ? 0 : VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}

RequireVideoMemory::RequireVideoMemory() {
    t_require_video_memory = true;
}

// The flag is a plain bool and not a depth count, so the end of any instance clears it for the
// whole thread.
RequireVideoMemory::~RequireVideoMemory() {
    t_require_video_memory = false;
}

// The added address bit has effects further on: MakeAllocationInfo turns it into a dedicated
// allocation and Create fetches the device address because of it. A plain vertex buffer gets
// neither.
BufferCreateParams MakeBufferCreateParams(const Vulkan::Instance& instance,
                                          vk::BufferUsageFlags usage) {
    BufferCreateParams params{usage, vk::SharingMode::eExclusive, {}, 0};
    if (instance.GetVk12Features().bufferDeviceAddress &&
        (usage &
         (vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer))) {
        params.usage |= vk::BufferUsageFlagBits::eShaderDeviceAddress;
    }
    // Vulkan wants the listed families to be distinct, so concurrent sharing is chosen only when
    // the two indices differ. It lets both queues use the buffer without ownership transfers.
    if (instance.HasReadbackQueue() &&
        instance.GetReadbackQueueFamilyIndex() != instance.GetGraphicsQueueFamilyIndex()) {
        params.sharing = vk::SharingMode::eConcurrent;
        params.families = {instance.GetGraphicsQueueFamilyIndex(),
                           instance.GetReadbackQueueFamilyIndex()};
        params.family_count = 2;
    }
    return params;
}

UniqueBuffer::UniqueBuffer(vk::Device device_, VmaAllocator allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

// Each member is swapped for an empty value, so the source's destructor finds no handle and no
// shortened entries, and nothing is destroyed twice.
UniqueBuffer::UniqueBuffer(UniqueBuffer&& other) noexcept
    : device{std::exchange(other.device, {})}, allocator{std::exchange(other.allocator, {})},
      allocation{std::exchange(other.allocation, {})}, buffer{std::exchange(other.buffer, {})},
      address{std::exchange(other.address, {})}, may_alias{std::exchange(other.may_alias, false)},
      shortened{std::exchange(other.shortened, {})} {}

UniqueBuffer& UniqueBuffer::operator=(UniqueBuffer&& other) noexcept {
    if (this != &other) {
        // What this object owns must go first, while its own device and allocator are still in
        // place; the lines below overwrite them.
        Destroy();
        device = std::exchange(other.device, {});
        allocator = std::exchange(other.allocator, {});
        allocation = std::exchange(other.allocation, {});
        buffer = std::exchange(other.buffer, {});
        address = std::exchange(other.address, {});
        may_alias = std::exchange(other.may_alias, false);
        shortened = std::exchange(other.shortened, {});
    }
    return *this;
}

void UniqueBuffer::Destroy() {
    // The shortened handles are bound to the memory of the main allocation, so they are destroyed
    // before that memory is freed.
    for (const auto& [end, handle] : shortened) {
        device.destroyBuffer(handle);
    }
    shortened.clear();
    if (!buffer) {
        return;
    }
    // A null allocation marks a handle taken over by Adopt. VMA knows nothing of it, so the device
    // destroys the bare handle and its memory is left alone.
    if (allocation != nullptr) {
        vmaDestroyBuffer(allocator, static_cast<VkBuffer>(buffer), allocation);
    } else {
        device.destroyBuffer(buffer);
    }
    buffer = vk::Buffer{};
    allocation = nullptr;
}

// Makes up to two attempts: one in strict video memory if the thread asks for it, then the
// budget-checked path. may_alias must be set beforehand, since it alters the allocation flags.
vk::Buffer UniqueBuffer::Create(const vk::BufferCreateInfo& info, MemoryUsage usage,
                                VmaAllocationInfo* out_alloc_info) {
    VmaAllocationCreateInfo alloc_info = MakeAllocationInfo(usage, info.usage);
    if (may_alias) {
        // Other handles will share the memory (a dedicated allocation
        // names its one buffer).
        alloc_info.flags |= VMA_ALLOCATION_CREATE_CAN_ALIAS_BIT;
    }
    const std::string_view name = BufferTypeName(usage);
    vk::Buffer handle{};
    vk::Result result = vk::Result::eErrorUnknown;
    bool placed = false;
    // Other usages ignore the thread flag, since only DeviceLocal can do without host access.
    if (usage == MemoryUsage::DeviceLocal && t_require_video_memory) {
        const VmaAllocationCreateInfo video = VideoMemoryInfo(alloc_info);
        const VkBufferCreateInfo& raw = info;
        VkBuffer raw_buffer = VK_NULL_HANDLE;
        result = vk::Result{
            vmaCreateBuffer(allocator, &raw, &video, &raw_buffer, &allocation, out_alloc_info)};
        handle = vk::Buffer{raw_buffer};
        placed = result == vk::Result::eSuccess;
        if (!placed) {
            LOG_WARNING(Render_Vulkan,
                        "A {} MB buffer did not fit in video memory ({}); the normal allocation "
                        "decides; {}",
                        info.size >> 20, vk::to_string(result), HeapBudgetSummary(allocator));
        }
    }
    // Also the normal path when no video-memory attempt was made. alloc_info still carries the
    // budget bit here, and the earlier result is overwritten.
    if (!placed) {
        result = AllocateWithBudgetRetry(allocator, info, alloc_info, name, handle, allocation,
                                         out_alloc_info);
    }
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(Render_Vulkan,
                     "Allocation failed: {} of {} bytes ({} MB) {}: error {}; {}; {}; {}", "buffer",
                     info.size, info.size >> 20, name, static_cast<s32>(result),
                     HeapBudgetSummary(allocator), DriverBudgetSummary(allocator), "");
        // 0x10000000 bytes is 256 MB; smaller failures are only logged before the assertion.
        if (info.size >= 0x10000000) {
            Common::ReleaseMode::ShowOutOfMemoryNotice(info.size);
        }
        ASSERT_MSG(false, "Failed allocating buffer of {} MB ({}) with error {}", info.size >> 20,
                   name, vk::to_string(result));
    }
    buffer = handle;
    // info.usage is the widened set, so this covers uniform and storage buffers whose caller never
    // asked for an address. Otherwise address stays 0, which BufferDeviceAddress rejects.
    if (info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress) {
        address = device.getBufferAddress(vk::BufferDeviceAddressInfo{handle});
        ASSERT_MSG(address != 0, "Failed to get buffer device address");
    }
    return handle;
}

// Builds its request with the same helpers as Buffer, then frees the result at once, so a true
// answer holds only for that moment. Unlike Create, a failed video-memory request does not fall
// back to other memory, and failure is returned instead of being fatal. out_heap is written only
// on success.
bool ProbeBufferAllocation(const Vulkan::Instance& instance, MemoryUsage usage,
                           vk::BufferUsageFlags flags, u64 size, u32& out_heap,
                           bool require_video_memory, std::optional<u8> fill) {
    const BufferCreateParams params = MakeBufferCreateParams(instance, flags);
    const vk::BufferCreateInfo info = MakeCreateInfo(params, size);
    VmaAllocationCreateInfo alloc_info = MakeAllocationInfo(usage, params.usage);
    if (usage == MemoryUsage::DeviceLocal && require_video_memory) {
        alloc_info = VideoMemoryInfo(alloc_info);
    }
    const VmaAllocator allocator = instance.GetAllocator();
    const VkBufferCreateInfo& raw = info;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo placed{};
    VkResult result = vmaCreateBuffer(allocator, &raw, &alloc_info, &buffer, &allocation, &placed);
    // The second try only makes sense while the budget bit is set. VideoMemoryInfo has already
    // cleared it, so a strict video-memory probe is tried once.
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY && Vulkan::AllowOverBudget() &&
        (alloc_info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT) != 0) {
        alloc_info.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = vmaCreateBuffer(allocator, &raw, &alloc_info, &buffer, &allocation, &placed);
    }
    if (result != VK_SUCCESS) {
        return false;
    }
    out_heap = instance.GetMemoryProperties().memoryTypes[placed.memoryType].heapIndex;
    // Writing touches the pages, which a bare allocation need not do. Unmapped memory skips the
    // fill and still counts as success.
    if (fill.has_value() && placed.pMappedData != nullptr) {
        std::memset(placed.pMappedData, *fill, size);
    }
    vmaDestroyBuffer(allocator, buffer, allocation);
    return true;
}

// Stores the widened flags in usage_flags, not the ones passed in. mapped_data stays null unless
// the allocator returned a persistent mapping.
Buffer::Buffer(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, MemoryUsage usage_,
               u64 guest_address, vk::BufferUsageFlags flags, u64 size)
    : cpu_addr{guest_address}, size_bytes{size}, instance{&instance_}, scheduler{&scheduler_},
      usage{usage_}, buffer{instance_.GetDevice(), instance_.GetAllocator()} {
    const BufferCreateParams params = MakeBufferCreateParams(instance_, flags);
    usage_flags = params.usage;
    VmaAllocationInfo alloc_info{};
    // Must precede Create, which reads it to request memory that several handles can share.
    // HandleEndingAt refuses to work without it.
    buffer.may_alias = (params.usage & vk::BufferUsageFlagBits::eVertexBuffer) &&
                       Vulkan::Rules::BoundsVertexFetchByBuffer(instance_.GetDriverID());
    buffer.Create(MakeCreateInfo(params, size), usage, &alloc_info);
    Vulkan::SetObjectName(instance_.GetDevice(), *buffer,
                          fmt::format("Buffer {:#x}:{:#x}", guest_address, size));
    VkMemoryPropertyFlags props{};
    vmaGetAllocationMemoryProperties(instance_.GetAllocator(), buffer.allocation, &props);
    is_coherent = (props & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0 ? 1 : 0;
    if (alloc_info.pMappedData != nullptr) {
        mapped_data = static_cast<u8*>(alloc_info.pMappedData);
        mapped_size = size;
    }
}

Buffer::Buffer(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
               vk::Buffer existing, u64 guest_address, u64 size)
    : cpu_addr{guest_address}, size_bytes{size}, instance{&instance_}, scheduler{&scheduler_},
      usage{MemoryUsage::Upload}, buffer{instance_.GetDevice(), instance_.GetAllocator()} {
    // With no allocation to flush or invalidate, the wrapper counts as coherent, which keeps
    // InvalidateHost away from the allocator.
    is_coherent = 1;
    buffer.Adopt(existing);
}

Buffer::~Buffer() = default;
// The UniqueBuffer member empties its source, while plain fields such as mapped_data are merely
// copied. A moved-from Buffer is fit only to be destroyed or assigned to.
Buffer::Buffer(Buffer&&) noexcept = default;
Buffer& Buffer::operator=(Buffer&&) noexcept = default;

// The new handle is a smaller buffer bound at the start of the same memory, so offsets mean the
// same in both. For a buffer of 0x1000 bytes, an end of 0x400 gives a 0x400-byte handle, while
// 0x1000 or 0 gives the full one.
vk::Buffer Buffer::HandleEndingAt(u64 end) {
    if (end == 0 || end >= size_bytes || buffer.allocation == nullptr || !buffer.may_alias) {
        return Handle();
    }
    if (const auto found = buffer.shortened.find(end); found != buffer.shortened.end()) {
        return found->second;
    }
    // Nothing is evicted: handles already given out stay valid until the buffer goes, and further
    // ends get the full handle.
    if (buffer.shortened.size() >= kMaxShortened) {
        return Handle();
    }
    const BufferCreateParams params =
        MakeBufferCreateParams(*instance, vk::BufferUsageFlagBits::eVertexBuffer);
    const VkBufferCreateInfo info = MakeCreateInfo(params, end);
    VkBuffer handle = VK_NULL_HANDLE;
    if (vmaCreateAliasingBuffer(instance->GetAllocator(), buffer.allocation, &info, &handle) !=
        VK_SUCCESS) {
        // The failure is not remembered, so a later call with this end tries again.
        return Handle();
    }
    buffer.shortened.emplace(end, vk::Buffer{handle});
    return vk::Buffer{handle};
}

// The offset is relative to the buffer and not a guest address.
void Buffer::Fill(u64 offset, u32 size, u32 value) {
    ASSERT_MSG(offset % 4 == 0, "FillBuffer offset must be a multiple of 4 bytes");
    // Whole words only, as the CPU path fills: a trailing partial word keeps
    // its bytes and a fill below one word records nothing.
    const u32 bytes = size & ~3u;
    if (bytes == 0) {
        return;
    }
    // Vulkan forbids vkCmdFillBuffer inside a render pass instance.
    scheduler->EndRendering();
    const vk::Buffer handle = *buffer;
    const vk::BufferMemoryBarrier2 before{vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eMemoryRead,
                                          vk::PipelineStageFlagBits2::eTransfer,
                                          vk::AccessFlagBits2::eTransferWrite,
                                          0,
                                          0,
                                          handle,
                                          offset,
                                          bytes};
    // Makes the filled bytes visible to any later read or write in whatever stage.
    const vk::BufferMemoryBarrier2 after{vk::PipelineStageFlagBits2::eTransfer,
                                         vk::AccessFlagBits2::eTransferWrite,
                                         vk::PipelineStageFlagBits2::eAllCommands,
                                         vk::AccessFlagBits2::eMemoryRead |
                                             vk::AccessFlagBits2::eMemoryWrite,
                                         0,
                                         0,
                                         handle,
                                         offset,
                                         bytes};
    // Record closes the open transfer group on the command buffer first.
    scheduler->Record([handle, offset, bytes, value, before, after](vk::CommandBuffer cmdbuf) {
        // The lambda holds copies and no reference to this Buffer, so it can run after Fill has
        // returned. The handle itself must still exist then.
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, before, {}});
        cmdbuf.fillBuffer(handle, offset, bytes, value);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, after, {}});
    });
}

vk::DeviceAddress Buffer::BufferDeviceAddress() const {
    ASSERT_MSG(buffer.address != 0, "Can't get BDA from a non BDA buffer");
    return buffer.address;
}

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           MemoryUsage usage_, u64 size, vk::BufferUsageFlags extra_flags)
    : Buffer{instance_,
             scheduler_,
             usage_,
             0,
             extra_flags | vk::BufferUsageFlagBits::eTransferSrc |
                 vk::BufferUsageFlagBits::eTransferDst | vk::BufferUsageFlagBits::eUniformBuffer |
                 vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eIndexBuffer |
                 vk::BufferUsageFlagBits::eVertexBuffer | vk::BufferUsageFlagBits::eIndirectBuffer,
             size} {
    // Both lists are sized in advance because Map swaps them at each wrap and either one can
    // become the current list.
    ReserveWatches(current_watches, kInitialWatches);
    ReserveWatches(previous_watches, kInitialWatches);
    // Replaces the debug name that the base constructor gave the buffer.
    Vulkan::SetObjectName(instance_.GetDevice(), Handle(),
                          fmt::format("StreamBuffer({}):{:#x}", BufferTypeName(usage_), size));
}

// Appends zeroed entries. The vector's size is only capacity; the cursors and wrap_mark say how
// many entries are real.
void StreamBuffer::ReserveWatches(std::vector<Watch>& watches, u64 count) {
    watches.resize(watches.size() + count, Watch{0, 0});
}

// Returns the place for one piece but does not claim it: until Commit advances the offset, another
// Map hands out the same bytes. Each Map therefore needs its Commit before the next one. A null
// pointer can also come with success when the ring has no host mapping.
std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool may_wait) {
    if (!IsHostCoherent() && usage == MemoryUsage::Stream) {
        const u64 atom = instance->GetLimits().nonCoherentAtomSize;
        if (atom > 1) {
            // Flushes work in whole atoms, so pieces are padded to keep neighbours out of each
            // other's flush range. With an atom of 64, a size of 100 becomes 128.
            size = (size + atom - 1) / atom * atom;
        }
    }
    // Tested after the padding, so a request just under the ring size can still be refused.
    if (size > size_bytes) {
        return {nullptr, 0};
    }
    piece_size = size;
    if (alignment != 0) {
        // Rounds up by division, so the alignment need not be a power of two. An offset of 300
        // with alignment 256 becomes 512.
        offset = (offset + alignment - 1) / alignment * alignment;
    }
    // A piece never straddles the end. In a ring of 1024 bytes at offset 900, a 200-byte piece
    // would end at 1100, so it goes to 0 and the last 124 bytes stay unused in this lap.
    if (offset + size > size_bytes) {
        if (Vulkan::BackCyclesEnabled()) {
            ++Vulkan::t_back_cycles.stream_wraps;
        }
        // The count must be saved before the cursor is reset and the lists are swapped: it becomes
        // the number of valid entries in previous_watches. Waiting then starts over from the first
        // of them.
        wrap_mark = current_watch_cursor;
        current_watch_cursor = 0;
        offset = 0;
        std::swap(current_watches, previous_watches);
        wait_cursor = 0;
        wait_bound = 0;
    }
    // On refusal the alignment or wrap already applied remains, so a retry continues from there
    // and does not wrap a second time.
    if (!WaitPendingOperations(offset + size, may_wait)) {
        return {nullptr, 0};
    }
    return {mapped_data != nullptr ? mapped_data + offset : nullptr, offset};
}

// Waits until the previous lap no longer holds any byte below upper_bound. With watches {tick 5,
// bound 512} and {tick 6, bound 1024}, an upper_bound of 700 waits for both ticks, and later calls
// up to 1024 return at once through wait_bound.
bool StreamBuffer::WaitPendingOperations(u64 upper_bound, bool may_wait) {
    // Before the first wrap no byte has been handed out twice, so there is nothing to wait for.
    if (!wrap_mark || wait_bound >= upper_bound) {
        return true;
    }
    Vulkan::MasterSemaphore& semaphore = *scheduler->GetMasterSemaphore();
    while (wait_cursor < *wrap_mark) {
        const Watch& watch = previous_watches[wait_cursor];
        bool done = semaphore.IsTickDone(watch.tick);
        if (!done) {
            // The first check may rest on an old counter value, so it is refreshed before the tick
            // is judged unfinished.
            semaphore.Refresh();
            done = semaphore.IsTickDone(watch.tick);
        }
        // Ticks with asynchronous-compute work linked to them are done
        // once that work is: no such stream runs yet.
        if (!done && !may_wait) {
            // wait_cursor still points at the unfinished watch, so the next call resumes there.
            return false;
        }
        // Only real waits are timed; a tick already done takes the branch below and is not
        // counted.
        if (!done && Vulkan::BackCyclesEnabled()) {
            const u64 start = __rdtsc();
            scheduler->Wait(watch.tick);
            ++Vulkan::t_back_cycles.stream_waits;
            Vulkan::t_back_cycles.stream_wait_cycles += __rdtsc() - start;
        } else {
            scheduler->Wait(watch.tick);
        }
        // Advances only after the wait, so wait_bound covers nothing but finished bytes.
        wait_bound = watch.upper_bound;
        ++wait_cursor;
        if (wait_bound >= upper_bound) {
            return true;
        }
    }
    // The list ran out, so each noted piece of the previous lap has been waited for.
    return true;
}

// Must run in the tick whose commands use the piece, because the current tick is what later guards
// its bytes. For uploads, the CPU writes must be complete before the call.
void StreamBuffer::Commit() {
    if (!IsHostCoherent()) {
        // The direction follows the usage: Download makes device writes visible to the CPU, the
        // others push CPU writes out to the device. Both use the offset before it is advanced
        // below.
        if (usage == MemoryUsage::Download) {
            vmaInvalidateAllocation(instance->GetAllocator(), buffer.allocation, offset,
                                    piece_size);
        } else {
            vmaFlushAllocation(instance->GetAllocator(), buffer.allocation, offset, piece_size);
        }
    }
    offset += piece_size;
    const u64 tick = scheduler->CurrentTick();
    // Pieces of one tick share a watch: two 256-byte pieces from offset 0 at tick 7 leave the
    // single entry {7, 512}. The zero test matters after a wrap, when the swapped-in list still
    // holds entries of an older lap.
    if (current_watch_cursor != 0 && current_watches[current_watch_cursor - 1].tick == tick) {
        current_watches[current_watch_cursor - 1].upper_bound = offset;
        return;
    }
    if (current_watch_cursor + 1 >= current_watches.size()) {
        ReserveWatches(current_watches, kWatchGrowth);
    }
    current_watches[current_watch_cursor++] = Watch{tick, offset};
}

// The pointer refers to the calling thread's own counter, so it must not be used after that thread
// ends.
u64* DiagSyncWalkCycles() {
    return &t_walk_cycles;
}

u64* DiagSyncRestCycles() {
    return &t_rest_cycles;
}

} // namespace VideoCore

namespace VideoCore {

// The range starts at byte 0 of the allocation and is clamped to the buffer: asking for 8192 bytes
// of a 4096-byte buffer invalidates 4096. Buffers without a mapping are skipped, as the host has
// no view of them to refresh.
void Buffer::InvalidateHost(u64 bytes) {
    if (is_coherent != 0 || mapped_data == nullptr || bytes == 0) {
        return;
    }
    vmaInvalidateAllocation(buffer.allocator, buffer.allocation, 0,
                            std::min<u64>(bytes, size_bytes));
}

} // namespace VideoCore
