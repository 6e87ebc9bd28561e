// The key the scheduler's kept descriptor slot compares pushed descriptor
// writes by, and its in-place comparison.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// The pushed-descriptor key: the bind point, then per write its target and
// type and the fields of each descriptor it writes (never padding).
template <typename Sink>
inline void PutDescriptorKey(Sink& sink, vk::PipelineBindPoint bind_point,
                             std::span<const vk::WriteDescriptorSet> writes) {
    sink.Put(static_cast<u32>(bind_point));
    for (const vk::WriteDescriptorSet& write : writes) {
        struct Head {
            u32 binding, element, count, type, infos;
        };
        sink.Put(Head{write.dstBinding, write.dstArrayElement, write.descriptorCount,
                      static_cast<u32>(write.descriptorType),
                      static_cast<u32>((write.pImageInfo != nullptr ? 1 : 0) |
                                       (write.pBufferInfo != nullptr ? 2 : 0) |
                                       (write.pTexelBufferView != nullptr ? 4 : 0))});
        for (u32 i = 0; i < write.descriptorCount; ++i) {
            if (write.pImageInfo != nullptr) {
                const vk::DescriptorImageInfo& image = write.pImageInfo[i];
                struct Image {
                    VkSampler sampler;
                    VkImageView view;
                    u64 layout;
                };
                sink.Put(
                    Image{image.sampler, image.imageView, static_cast<u64>(image.imageLayout)});
            }
            if (write.pBufferInfo != nullptr) {
                const vk::DescriptorBufferInfo& buffer = write.pBufferInfo[i];
                struct Buffer {
                    VkBuffer buffer;
                    u64 offset;
                    u64 range;
                };
                sink.Put(Buffer{buffer.buffer, buffer.offset, buffer.range});
            }
            if (write.pTexelBufferView != nullptr) {
                sink.Put(static_cast<VkBufferView>(write.pTexelBufferView[i]));
            }
        }
    }
}

// Whether `held` is the key PutDescriptorKey builds for the writes, read in
// place: the size first, then each write's head and its descriptors, field
// by field (no key is built for a push the slot holds).
inline bool DescriptorKeyHolds(std::span<const std::byte> held, vk::PipelineBindPoint bind_point,
                               std::span<const vk::WriteDescriptorSet> writes) {
    struct Head {
        u32 binding, element, count, type, infos;
    };
    struct Image {
        u64 sampler, view, layout;
    };
    struct Buffer {
        u64 buffer, offset, range;
    };
    size_t size = sizeof(u32);
    for (const vk::WriteDescriptorSet& write : writes) {
        const size_t per = (write.pImageInfo != nullptr ? sizeof(Image) : 0) +
                           (write.pBufferInfo != nullptr ? sizeof(Buffer) : 0) +
                           (write.pTexelBufferView != nullptr ? sizeof(VkBufferView) : 0);
        size += sizeof(Head) + per * write.descriptorCount;
    }
    if (held.size() != size) {
        return false;
    }
    const std::byte* at = held.data();
    const auto take = [&at]<typename T>(T& value) {
        std::memcpy(&value, at, sizeof(T));
        at += sizeof(T);
    };
    u32 point = 0;
    take(point);
    if (point != static_cast<u32>(bind_point)) {
        return false;
    }
    for (const vk::WriteDescriptorSet& write : writes) {
        Head head;
        take(head);
        const u32 infos = (write.pImageInfo != nullptr ? 1 : 0) |
                          (write.pBufferInfo != nullptr ? 2 : 0) |
                          (write.pTexelBufferView != nullptr ? 4 : 0);
        if (head.binding != write.dstBinding || head.element != write.dstArrayElement ||
            head.count != write.descriptorCount ||
            head.type != static_cast<u32>(write.descriptorType) || head.infos != infos) {
            return false;
        }
        for (u32 i = 0; i < write.descriptorCount; ++i) {
            if (write.pImageInfo != nullptr) {
                const vk::DescriptorImageInfo& image = write.pImageInfo[i];
                Image key;
                take(key);
                if (key.sampler != reinterpret_cast<u64>(static_cast<VkSampler>(image.sampler)) ||
                    key.view != reinterpret_cast<u64>(static_cast<VkImageView>(image.imageView)) ||
                    key.layout != static_cast<u64>(image.imageLayout)) {
                    return false;
                }
            }
            if (write.pBufferInfo != nullptr) {
                const vk::DescriptorBufferInfo& buffer = write.pBufferInfo[i];
                Buffer key;
                take(key);
                if (key.buffer != reinterpret_cast<u64>(static_cast<VkBuffer>(buffer.buffer)) ||
                    key.offset != buffer.offset || key.range != buffer.range) {
                    return false;
                }
            }
            if (write.pTexelBufferView != nullptr) {
                u64 view = 0;
                take(view);
                if (view !=
                    reinterpret_cast<u64>(static_cast<VkBufferView>(write.pTexelBufferView[i]))) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace Vulkan
