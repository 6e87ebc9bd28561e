// A buffer in host-visible, coherent memory for the probe programs, on the
// renderer's device.
#pragma once

#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace vk_probe {

// A buffer in host-visible, coherent memory, mapped for its lifetime.
class HostBuffer {
public:
    // The default usage covers copies in both directions and storage access from shaders.
    HostBuffer(const Vulkan::Instance& instance, vk::DeviceSize size_,
               vk::BufferUsageFlags usage = vk::BufferUsageFlagBits::eTransferDst |
                                            vk::BufferUsageFlagBits::eTransferSrc |
                                            vk::BufferUsageFlagBits::eStorageBuffer)
        : device{instance.GetDevice()}, size{size_} {
        buffer = device.createBuffer(vk::BufferCreateInfo{{}, size, usage}).value;
        const vk::MemoryRequirements needs = device.getBufferMemoryRequirements(buffer);
        const auto& types = instance.GetMemoryProperties();
        const auto wanted =
            vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
        // Picks the first memory type that the buffer allows and that has both wanted flags. With
        // memoryTypeBits 0b110 and only type 2 visible and coherent, type 0 fails the mask, type 1
        // fails the flags and the loop stops at 2. Vulkan guarantees an ordinary buffer at least
        // one such type, so the search ends.
        u32 type = 0;
        while (!((needs.memoryTypeBits >> type) & 1) ||
               (types.memoryTypes[type].propertyFlags & wanted) != wanted) {
            ++type;
        }
        // needs.size can be larger than size, so the allocation uses it, while the mapping spans
        // size bytes.
        memory = device.allocateMemory(vk::MemoryAllocateInfo{needs.size, type}).value;
        static_cast<void>(device.bindBufferMemory(buffer, memory, 0));
        data = static_cast<u8*>(device.mapMemory(memory, 0, size).value);
    }
    // Nothing here waits for the device, so work that uses the buffer has to be finished first.
    ~HostBuffer() {
        device.unmapMemory(memory);
        device.destroyBuffer(buffer);
        device.freeMemory(memory);
    }
    vk::Buffer Get() const {
        return buffer;
    }
    u8* Data() const {
        return data;
    }

private:
    vk::Device device;
    vk::DeviceSize size;
    vk::Buffer buffer;
    vk::DeviceMemory memory;
    u8* data = nullptr;
};

} // namespace vk_probe
