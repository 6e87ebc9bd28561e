// The tail of a draw or dispatch whose pipeline binds through the
// descriptor heaps: one heap index per binding element (buffers written
// into the buffer ring here, images and samplers with the slots they took
// while the binder bound them), checked in verify mode, then emitted by the
// pipeline.
#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::EmitNativeResources(const Pipeline* pipeline) {
    NativeBindings* const bindings = NativeBindings::Get();
    ASSERT_MSG(bindings != nullptr, "A descriptor-heap pipeline without native bindings");
    std::array<u32, kNativeSlotLimit> indices{};
    const u32 count = std::min(pipeline->NativeSlotCount(), kNativeSlotLimit);
    const vk::Device device = instance.GetDevice();
    for (const vk::WriteDescriptorSet& write : binder->descriptor_writes) {
        const bool storage_buffer = write.descriptorType == vk::DescriptorType::eStorageBuffer;
        const bool buffer =
            storage_buffer || write.descriptorType == vk::DescriptorType::eUniformBuffer;
        for (u32 e = 0; e < write.descriptorCount; ++e) {
            const u32 entry = write.dstBinding + e;
            if (entry >= count) {
                continue;
            }
            if (!buffer) {
                indices[entry] = binder->NativeSlot(&write.pImageInfo[e]);
                continue;
            }
            const vk::DescriptorBufferInfo& info = write.pBufferInfo[e];
            const u64 address =
                info.buffer ? device.getBufferAddress(vk::BufferDeviceAddressInfo{info.buffer}) : 0;
            indices[entry] = bindings->BufferIndex(info.buffer, address, info.offset, info.range,
                                                   storage_buffer);
        }
    }
    const std::span<const u32> used{indices.data(), count};
    bindings->Verify(binder->descriptor_writes, used);
    pipeline->BindResourcesNative(binder->buffer_barriers, push_data, used, *bindings);
}

} // namespace Vulkan
