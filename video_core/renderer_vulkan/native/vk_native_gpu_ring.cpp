// The GPU record rings of the GPU-direct path (see vk_native_gpu_ring.h).
#include <algorithm>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_a2_slot_verify.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"

namespace Vulkan {

namespace {

namespace NR = AmdGpu::NativeRec;

// The published owner, under its mutex (the allocator runs on the game's
// threads).
std::mutex g_ring_owner_mutex;
NativeGpuRings* g_ring_owner = nullptr;

// Byte offset of the 32 bindless words in a record: they take 128 bytes, from 512 up to 640,
// inside the record's 704.
constexpr u32 kRingBindlessOffset = 0x200;

} // namespace

NativeGpuRings::NativeGpuRings(vk::Device device_, vk::PhysicalDevice physical_, bool import_host_,
                               bool device_address_)
    : device{device_}, physical{physical_}, import_host{import_host_}, device_address{
                                                                           device_address_} {}

NativeGpuRings::~NativeGpuRings() {
    // NativeGpuRingAlloc holds this mutex for its whole call, so the owner cannot go away while
    // another thread is inside Alloc through that function. The test for `this` leaves an owner
    // published later in place.
    std::scoped_lock lock{g_ring_owner_mutex};
    if (g_ring_owner == this) {
        g_ring_owner = nullptr;
        NR::g_gpu_alloc.store(nullptr, std::memory_order_release);
    }
}

void NativeGpuRings::Publish(NativeGpuRings* rings) {
    // Owner and function pointer change under one lock. A thread that loaded the function before
    // an unpublish still gets null, because NativeGpuRingAlloc looks at the owner again.
    std::scoped_lock lock{g_ring_owner_mutex};
    g_ring_owner = rings;
    NR::g_gpu_alloc.store(rings != nullptr ? &NativeGpuRingAlloc : nullptr,
                          std::memory_order_release);
}

u8* NativeGpuRings::Alloc(u32 slot) {
    if (slot >= kNativeGpuRingSlots) {
        return nullptr;
    }
    // One lock covers both the test and the creation, so two threads asking for the same slot
    // share one ring. A set buffer handle marks a finished ring.
    std::scoped_lock lock{mutex};
    Ring& ring = rings[slot];
    if (ring.buffer) {
        return ring.host;
    }
    if (ring.tried) {
        return nullptr;
    }
    // Set before the first attempt, so a slot whose import failed answers null from then on
    // without repeating the Vulkan calls or the warning.
    ring.tried = true;
    const auto fail = [&](std::string_view why) -> u8* {
        LOG_WARNING(Render_Vulkan, "NativeGpu: ring of slot {} is not mapped coherent memory ({})",
                    slot, why);
        ring.buffer.reset();
        ring.memory.reset();
        return nullptr;
    };
    if (!import_host) {
        return fail("no host-memory import");
    }
    // Host memory for the life of the process: writers keep its address.
    if (ring.host == nullptr) {
        ring.host = static_cast<u8*>(NR::ReserveZeroed(kNativeGpuRingBytes));
    }
    if (ring.host == nullptr) {
        return fail("no address space");
    }
    const auto properties = device.getMemoryHostPointerPropertiesEXT(
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT, ring.host);
    if (properties.result != vk::Result::eSuccess) {
        return fail("pointer properties");
    }
    const vk::PhysicalDeviceMemoryProperties memory = physical.getMemoryProperties();
    const vk::MemoryPropertyFlags wanted =
        vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
    u32 type = ~0u;
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        // The type must be allowed for this host pointer and be both host-visible and coherent, so
        // that host writes need no explicit flush. The lowest fitting index wins: with type bits
        // 0b1100, type 2 is tried before type 3.
        if ((properties.value.memoryTypeBits >> i & 1) != 0 &&
            (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    }
    if (type == ~0u) {
        return fail("no host-coherent type");
    }
    const vk::ExternalMemoryBufferCreateInfo external{
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT};
    const vk::BufferUsageFlags usage =
        device_address ? vk::BufferUsageFlagBits::eStorageBuffer |
                             vk::BufferUsageFlagBits::eShaderDeviceAddress
                       : vk::BufferUsageFlags{vk::BufferUsageFlagBits::eStorageBuffer};
    const vk::BufferCreateInfo info{
        {}, kNativeGpuRingBytes, usage, vk::SharingMode::eExclusive, 0, nullptr, &external};
    auto [created, buffer] = device.createBufferUnique(info);
    if (created != vk::Result::eSuccess) {
        return fail("buffer");
    }
    const vk::ImportMemoryHostPointerInfoEXT host_import{
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT, ring.host};
    // Memory behind a buffer with a device address must be allocated with this flag. The import
    // info is chained behind the flags here; without device addresses it is chained directly.
    const vk::MemoryAllocateFlagsInfo flags{vk::MemoryAllocateFlagBits::eDeviceAddress, 0,
                                            &host_import};
    auto [allocated, memory_handle] =
        device.allocateMemoryUnique({kNativeGpuRingBytes, type,
                                     device_address ? static_cast<const void*>(&flags)
                                                    : static_cast<const void*>(&host_import)});
    if (allocated != vk::Result::eSuccess ||
        device.bindBufferMemory(*buffer, *memory_handle, 0) != vk::Result::eSuccess) {
        return fail("import");
    }
    if (device_address) {
        // Asked only after the bind, because Vulkan wants the buffer bound to memory before its
        // address is queried.
        ring.address = device.getBufferAddress(vk::BufferDeviceAddressInfo{*buffer});
    }
    // The handles move into the ring only once each step has worked; on an earlier failure the
    // local unique handles free them when the function returns.
    ring.buffer = std::move(buffer);
    ring.memory = std::move(memory_handle);
    LOG_INFO(Render_Vulkan, "NativeGpu: record ring of job slot {} ({} MB) allocated", slot,
             kNativeGpuRingBytes >> 20);
    return ring.host;
}

vk::Buffer NativeGpuRings::Handle(u32 slot) const {
    if (slot >= kNativeGpuRingSlots) {
        return {};
    }
    std::scoped_lock lock{mutex};
    return rings[slot].buffer ? *rings[slot].buffer : vk::Buffer{};
}

u64 NativeGpuRings::DeviceAddress(u32 slot) const {
    if (slot >= kNativeGpuRingSlots) {
        return 0;
    }
    std::scoped_lock lock{mutex};
    return rings[slot].buffer ? rings[slot].address : 0;
}

std::array<u64, kNativeGpuRingSlots> NativeGpuRings::DeviceAddresses() const {
    std::array<u64, kNativeGpuRingSlots> addresses{};
    std::scoped_lock lock{mutex};
    // One lock spans the whole pass, so the addresses belong to one moment; a slot without a
    // buffer gives 0.
    for (u32 slot = 0; slot < kNativeGpuRingSlots; ++slot) {
        addresses[slot] = rings[slot].buffer ? rings[slot].address : 0;
    }
    return addresses;
}

u8* NativeGpuRingAlloc(u32 slot) {
    std::scoped_lock lock{g_ring_owner_mutex};
    if (slot >= kNativeGpuRingSlots || g_ring_owner == nullptr) {
        return nullptr;
    }
    // The lock order is the owner mutex first, then the ring mutex inside Alloc; taking them the
    // other way round could deadlock.
    return g_ring_owner->Alloc(slot);
}

void BindlessRingWrite(u32 tag, u32 position, std::span<const u32, 32> words) {
    u8* const recs = NR::g_gpu_recs[(tag >> 28) & 0xF].load(std::memory_order_acquire);
    if (recs != nullptr) {
        // Position 65,537 wraps to record 1, which starts at byte 704, so its words go to byte
        // 1,216 of the ring.
        NR::StoreWords(recs + u64{position % NR::kRingRecords} * NR::GpuRecord::Bytes +
                           kRingBindlessOffset,
                       words.data(), words.size_bytes());
    }
    // A2 mode 2: what a stretch would have written into this record.
    A2::GetSlotVerifyMap().RingWrite(tag, position, words, static_cast<u32>(Shader::g_bl_img_max));
}

} // namespace Vulkan
