// The GPU record rings of the GPU-direct path (ORVANE_NATIVE_GPU_DIRECT=1):
// native recording writes each job slot's 65,536 GPU records (704 bytes
// each) at the game's draw calls; with a ring of GPU-visible memory a run
// can bind a job slot's ring as its member records instead of copying them.
//
// A ring is host memory reserved for the life of the process (the game's
// threads keep writing where they were given) imported into a Vulkan buffer
// (VK_EXT_external_memory_host) of a host-visible, host-coherent type. The
// Vulkan objects belong to the owner and go with it; the memory stays. On a
// device without the import, or when the import fails, the allocator
// answers null and native recording keeps its own host array.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

inline constexpr u32 kNativeGpuRingSlots = 16;
inline constexpr u64 kNativeGpuRingBytes = 0x2c00000; // 65,536 records of 704 bytes

class NativeGpuRings {
public:
    // `import_host` says that the device enabled VK_EXT_external_memory_host;
    // with `device_address` the rings also get device addresses (segment
    // runs find their members' records through them).
    NativeGpuRings(vk::Device device, vk::PhysicalDevice physical, bool import_host,
                   bool device_address = false);
    ~NativeGpuRings();
    NativeGpuRings(const NativeGpuRings&) = delete;
    NativeGpuRings& operator=(const NativeGpuRings&) = delete;

    // The ring of job slot `slot`, made on the first call: its host address,
    // or null (slot 16 or above, no import).
    u8* Alloc(u32 slot);
    // The ring's buffer (null handle before its allocation).
    vk::Buffer Handle(u32 slot) const;
    // The ring's device address (0 before its allocation, or when the rings
    // are made without device addresses).
    u64 DeviceAddress(u32 slot) const;
    // The sixteen rings' device addresses, in job-slot order.
    std::array<u64, kNativeGpuRingSlots> DeviceAddresses() const;

    // Publishes this owner's Alloc as native recording's allocator (null:
    // unpublishes); the owner unpublishes itself when it goes.
    static void Publish(NativeGpuRings* rings);

private:
    struct Ring {
        u8* host{};
        vk::UniqueDeviceMemory memory;
        vk::UniqueBuffer buffer;
        u64 address{};
        bool tried{};
    };
    vk::Device device;
    vk::PhysicalDevice physical;
    bool import_host;
    bool device_address;
    mutable std::mutex mutex;
    std::array<Ring, kNativeGpuRingSlots> rings{};
};

// Native recording's allocator (AmdGpu::NativeRec::g_gpu_alloc): the
// published owner's ring of `slot`, or null.
u8* NativeGpuRingAlloc(u32 slot);

// Writes a run's 32 bindless slot words into record `position` (mod
// 65,536) of the ring of the job slot in bits 28..31 of `tag`, when that
// slot has records; in A2 mode 2, mapped ring or not, the words are then
// compared with what a stretch filed for the record (vk_a2_slot_verify.h).
void BindlessRingWrite(u32 tag, u32 position, std::span<const u32, 32> words);

} // namespace Vulkan

namespace Vulkan::A2 {

// A write of an A2 stretch's draw into the native-record GPU ring.
struct SlotWrite {
    u32 tag = 0;     // bits 28-31: the native-record GPU ring
    u32 slot = 0;    // masked 0x7FFF with an override, 0xFFFF without
    u32 variant = 0; // colour-variant block, 0-7 (more: ignored)
    u8* override_ring = nullptr;
};

} // namespace Vulkan::A2
