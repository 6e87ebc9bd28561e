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
    // DescriptorKeyHolds walks the key with fixed offsets, so it relies on each Put adding exactly
    // the bytes of its value, in this order and with nothing between them. Any change to the order
    // or size of a Put must be made there as well.
    sink.Put(static_cast<u32>(bind_point));
    for (const vk::WriteDescriptorSet& write : writes) {
        // Five u32 words leave no padding, and the first four follow the member order of
        // VkWriteDescriptorSet so that they can be compared as one block. dstSet is left out, as
        // Vulkan ignores it for pushed descriptors.
        struct Head {
            u32 binding, element, count, type, infos;
        };
        // The last word is a mask of the info arrays present: 1 for images, 2 for buffers, 4 for
        // texel views. An image info and a buffer info both take 24 bytes here, so size alone
        // would not tell them apart.
        sink.Put(Head{write.dstBinding, write.dstArrayElement, write.descriptorCount,
                      static_cast<u32>(write.descriptorType),
                      static_cast<u32>((write.pImageInfo != nullptr ? 1 : 0) |
                                       (write.pBufferInfo != nullptr ? 2 : 0) |
                                       (write.pTexelBufferView != nullptr ? 4 : 0))});
        for (u32 i = 0; i < write.descriptorCount; ++i) {
            if (write.pImageInfo != nullptr) {
                const vk::DescriptorImageInfo& image = write.pImageInfo[i];
                // The layout is widened to 64 bits so that the struct has no tail padding, whose
                // undefined bytes could make equal descriptors differ.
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
                // Same fields, order and size as vk::DescriptorBufferInfo, which lets the
                // comparison run over a whole info array at once.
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
// place (no key is built for a push the slot holds): a write's target and
// type lie in the key as they lie in the write, and so do its buffer infos.
inline bool DescriptorKeyHolds(std::span<const std::byte> held, vk::PipelineBindPoint bind_point,
                               std::span<const vk::WriteDescriptorSet> writes) {
    struct Image {
        u64 sampler, view, layout;
    };
    // The head's first four words: binding, element, count and type.
    constexpr size_t kTarget = 4 * sizeof(u32);
    // The comparison reads 16 bytes starting at dstBinding, so these four members have to be
    // adjacent and in the order of the head.
    static_assert(offsetof(VkWriteDescriptorSet, dstArrayElement) ==
                      offsetof(VkWriteDescriptorSet, dstBinding) + 4 &&
                  offsetof(VkWriteDescriptorSet, descriptorCount) ==
                      offsetof(VkWriteDescriptorSet, dstBinding) + 8 &&
                  offsetof(VkWriteDescriptorSet, descriptorType) ==
                      offsetof(VkWriteDescriptorSet, dstBinding) + 12);
    static_assert(sizeof(vk::WriteDescriptorSet) == sizeof(VkWriteDescriptorSet) &&
                  sizeof(vk::DescriptorBufferInfo) == 3 * sizeof(u64));
    const std::byte* at = held.data();
    const std::byte* const end = at + held.size();
    u32 point = 0;
    // A key for no writes is still the 4 bytes of the bind point; anything shorter, such as an
    // empty slot, never matches.
    if (held.size() < sizeof(point)) {
        return false;
    }
    std::memcpy(&point, at, sizeof(point));
    at += sizeof(point);
    if (point != static_cast<u32>(bind_point)) {
        return false;
    }
    for (const vk::WriteDescriptorSet& write : writes) {
        // The C struct gives a plain address for dstBinding, from which the block of four members
        // is read.
        const auto& raw = reinterpret_cast<const VkWriteDescriptorSet&>(write);
        if (write.descriptorCount == 1 && write.pBufferInfo != nullptr &&
            write.pImageInfo == nullptr && write.pTexelBufferView == nullptr) {
            // One buffer info (nearly every write): its target, type, kind
            // and fields as words.
            struct One {
                u64 target[2];
                u32 infos;
                u64 buffer[3];
            } __attribute__((packed)) one;
            static_assert(sizeof(One) == kTarget + sizeof(u32) + 3 * sizeof(u64));
            if (static_cast<size_t>(end - at) < sizeof(one)) {
                return false;
            }
            // Copied out rather than read through a pointer, since the key's bytes carry no
            // alignment guarantee.
            std::memcpy(&one, at, sizeof(one));
            u64 target[2];
            std::memcpy(target, &raw.dstBinding, sizeof(target));
            u64 buffer[3];
            std::memcpy(buffer, write.pBufferInfo, sizeof(buffer));
            // Each XOR is zero only for equal words, so the OR of them all is zero only when the
            // whole 44-byte record matches; one branch decides it. The 2 is the mask of a write
            // with buffer infos alone.
            if (((one.target[0] ^ target[0]) | (one.target[1] ^ target[1]) | (one.infos ^ 2u) |
                 (one.buffer[0] ^ buffer[0]) | (one.buffer[1] ^ buffer[1]) |
                 (one.buffer[2] ^ buffer[2])) != 0) {
                return false;
            }
            at += sizeof(one);
            continue;
        }
        const u32 infos = (write.pImageInfo != nullptr ? 1 : 0) |
                          (write.pBufferInfo != nullptr ? 2 : 0) |
                          (write.pTexelBufferView != nullptr ? 4 : 0);
        const size_t per = (write.pImageInfo != nullptr ? sizeof(Image) : 0) +
                           (write.pBufferInfo != nullptr ? sizeof(vk::DescriptorBufferInfo) : 0) +
                           (write.pTexelBufferView != nullptr ? sizeof(VkBufferView) : 0);
        // Size of the whole record in the key. Two descriptors with both image and buffer infos
        // give per = 48 and 16 + 4 + 48 * 2 = 116 bytes.
        const size_t bytes = kTarget + sizeof(infos) + per * write.descriptorCount;
        u32 held_infos = 0;
        // This one length check covers every read up to the next write, so the copies below need
        // no check of their own. It has to come before the memcmp, which would otherwise run past
        // the end of a shorter key.
        if (static_cast<size_t>(end - at) < bytes ||
            std::memcmp(at, &raw.dstBinding, kTarget) != 0) {
            return false;
        }
        std::memcpy(&held_infos, at + kTarget, sizeof(held_infos));
        if (held_infos != infos) {
            return false;
        }
        at += kTarget + sizeof(infos);
        if (infos == 2) {
            // Buffer infos alone: as the key keeps them.
            const size_t size = sizeof(vk::DescriptorBufferInfo) * write.descriptorCount;
            if (size != 0 && std::memcmp(at, write.pBufferInfo, size) != 0) {
                return false;
            }
            at += size;
            continue;
        }
        // Mixed or non-buffer infos are interleaved per descriptor: image, then buffer, then texel
        // view, as PutDescriptorKey puts them. With a descriptorCount of 0 nothing follows the
        // head and the loop is skipped.
        for (u32 i = 0; i < write.descriptorCount; ++i) {
            if (write.pImageInfo != nullptr) {
                const vk::DescriptorImageInfo& image = write.pImageInfo[i];
                Image key;
                std::memcpy(&key, at, sizeof(key));
                at += sizeof(key);
                if (key.sampler != reinterpret_cast<u64>(static_cast<VkSampler>(image.sampler)) ||
                    key.view != reinterpret_cast<u64>(static_cast<VkImageView>(image.imageView)) ||
                    key.layout != static_cast<u64>(image.imageLayout)) {
                    return false;
                }
            }
            if (write.pBufferInfo != nullptr) {
                if (std::memcmp(at, &write.pBufferInfo[i], sizeof(vk::DescriptorBufferInfo)) != 0) {
                    return false;
                }
                at += sizeof(vk::DescriptorBufferInfo);
            }
            if (write.pTexelBufferView != nullptr) {
                u64 view = 0;
                std::memcpy(&view, at, sizeof(view));
                at += sizeof(view);
                if (view !=
                    reinterpret_cast<u64>(static_cast<VkBufferView>(write.pTexelBufferView[i]))) {
                    return false;
                }
            }
        }
    }
    // Bytes left over mean the held key has further writes, so a push that matches only its
    // beginning is not a match.
    return at == end;
}

} // namespace Vulkan
