// The back's side of a translated stretch: the colour-variant blocks
// written into the GPU records, the batches recorded into a command buffer,
// and the descriptor sets of batches whose pipeline has no push
// descriptors.
#include <cstring>

#include "common/assert.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/a2/vk_a2.h"
#include "video_core/renderer_vulkan/a2/vk_a2_back.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan::A2 {

// Copies each slot's variant block into its GPU record. The replay functions do this before they
// record the batches that draw with those records.
void WriteSlots(const StretchCmds& cmds) {
    namespace NR = AmdGpu::NativeRec;
    for (const SlotWrite& w : cmds.slot_writes) {
        u8* base = w.override_ring;
        if (base == nullptr) {
            // Without a ring of its own, the write goes to the ring named by the top four bits of
            // its tag: 0x30000012 selects ring 3. The acquire load makes what was written before
            // the ring was published visible here.
            base = NR::g_gpu_recs[(w.tag >> 28) & 0xF].load(std::memory_order_acquire);
        }
        // A write without a ring, or with a variant above 7, is dropped and the others go on.
        if (base == nullptr || w.variant > 7) {
            continue;
        }
        // For an override ring the slot's bit 15 is not part of the index: 0x8005 means record 5
        // there, but record 0x8005 in a shared ring.
        const u32 slot = w.slot & (w.override_ring != nullptr ? 0x7FFFu : 0xFFFFu);
        NR::StoreWords(base + u64{slot} * NR::GpuRecord::Bytes + NR::GpuRecord::Unwritten,
                       cmds.variant_blocks[w.variant].data(), 128);
    }
}

namespace {
void A2StorageWrites(const StretchBatch& b, std::vector<vk::DescriptorBufferInfo>& infos,
                     std::vector<vk::WriteDescriptorSet>& writes) {
    const u32 n = std::min<u32>(b.storage_count, static_cast<u32>(b.storage.size()));
    // Both vectors take their final size before the loop, because each write keeps a pointer into
    // `infos`. Growing `infos` afterwards would leave those pointers dangling, so it must stay
    // untouched until the writes have been used.
    infos.resize(n);
    writes.resize(n);
    for (u32 i = 0; i < n; ++i) {
        const StorageBinding& s = b.storage[i];
        infos[i] = vk::DescriptorBufferInfo{s.buffer, s.offset, s.range};
        writes[i] = vk::WriteDescriptorSet{
            {}, s.binding, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos[i]};
    }
}
} // namespace

void RecordBatches(const StretchCmds& cmds, VkDescriptorSet extra, vk::CommandBuffer cmd,
                   const Instance& instance) {
    constexpr auto kBind = vk::PipelineBindPoint::eGraphics;
    std::vector<vk::DescriptorBufferInfo> infos;
    std::vector<vk::WriteDescriptorSet> writes;
    // A batch sets only the state its flags name and inherits the rest from the batches before it,
    // so the batches must be recorded in order.
    for (const StretchBatch& b : cmds.batches) {
        const vk::PipelineLayout layout{b.layout};
        if (b.bind_pipeline) {
            cmd.bindPipeline(kBind, b.pipeline);
        }
        if (b.push_constants) {
            // The mask 0x1F covers the five classic graphics stages, vertex through fragment.
            cmd.pushConstants(layout, static_cast<vk::ShaderStageFlagBits>(0x1F), 0,
                              static_cast<u32>(b.push.size()), b.push.data());
        }
        if (b.descriptors && b.storage_count > 0) {
            // Batches with a heap pipeline bind the set that `CommitSets` stored in them, so it
            // must have succeeded before recording. The others push their descriptors straight
            // into the command buffer, which takes them over at the call and leaves both vectors
            // free for the next batch.
            if (b.heap_pipeline != nullptr) {
                const vk::DescriptorSet set{b.committed};
                cmd.bindDescriptorSets(kBind, layout, 0, set, {});
            } else {
                A2StorageWrites(b, infos, writes);
                cmd.pushDescriptorSetKHR(kBind, layout, 0, writes);
            }
        }
        // The extra set goes to set index 1, beside the storage buffers at index 0. A null handle
        // leaves that index as it was.
        if (b.bind_extra_set && extra != VK_NULL_HANDLE) {
            const vk::DescriptorSet set{extra};
            cmd.bindDescriptorSets(kBind, layout, 1, set, {});
        }
        if (b.set_vertex_input) {
            // The same count serves bindings and attributes, so the two arrays run in parallel.
            // Their elements are reinterpreted as the Vulkan structures and must keep the same
            // layout.
            const u32 n = std::min<u32>(b.vertex_input_count, 16);
            cmd.setVertexInputEXT(
                n,
                reinterpret_cast<const vk::VertexInputBindingDescription2EXT*>(b.bindings.data()),
                n,
                reinterpret_cast<const vk::VertexInputAttributeDescription2EXT*>(
                    b.attributes.data()));
        }
        if (b.bind_index) {
            cmd.bindIndexBuffer(b.index, b.index_offset, static_cast<vk::IndexType>(b.index_type));
        }
        if (b.bind_vertex_buffers && b.vertex_buffer_count > 0) {
            const u32 n = std::min<u32>(b.vertex_buffer_count, 16);
            cmd.bindVertexBuffers(0, n,
                                  reinterpret_cast<const vk::Buffer*>(b.vertex_buffers.data()),
                                  b.vertex_offsets.data());
        }
        ASSERT_MSG(b.dynamic.viewports.size() <= 16 && b.dynamic.scissors.size() <= 16,
                   "A2 batch with more than 16 viewports or scissors");
        // The batch is const, so `Commit` works on a copy. It must come before the draw, which
        // uses the dynamic state it sets.
        DynamicState state = b.dynamic;
        state.Commit(instance, cmd);
        // With an argument buffer the batch is one indirect draw. Otherwise the GPU reads the draw
        // count from the arena when it executes and caps it at `max_draws`, so both the commands
        // and the count must be in the arena by then.
        if (b.argument != VK_NULL_HANDLE) {
            cmd.drawIndexedIndirect(b.argument, b.argument_offset, 1, kDrawCommandBytes);
        } else {
            cmd.drawIndexedIndirectCount(b.arena, b.commands_offset, b.arena, b.count_offset,
                                         b.max_draws, kDrawCommandBytes);
        }
    }
}

// Uses the set stored in the stretch, where `A2ReplayStretch` takes the caller's.
void Replay(const StretchCmds& cmds, vk::CommandBuffer cmd, const Instance& instance) {
    WriteSlots(cmds);
    RecordBatches(cmds, cmds.set, cmd, instance);
}

void A2ReplayStretch(const StretchCmds& cmds, VkDescriptorSet set, vk::CommandBuffer cmd,
                     const Instance& instance) {
    WriteSlots(cmds);
    RecordBatches(cmds, set, cmd, instance);
}

bool CommitSets(StretchCmds& cmds, const SetCommitter& commit) {
    std::vector<vk::DescriptorBufferInfo> infos;
    std::vector<vk::WriteDescriptorSet> writes;
    for (StretchBatch& b : cmds.batches) {
        // Skips the batches for which `RecordBatches` would not bind a committed set, so none is
        // allocated in vain.
        if (b.heap_pipeline == nullptr || !b.descriptors || b.storage_count == 0) {
            continue;
        }
        A2StorageWrites(b, infos, writes);
        const VkDescriptorSet set = commit(*b.heap_pipeline, writes);
        // Stops at the first failure. Earlier batches keep their sets but later ones have none, so
        // the caller must not record the stretch.
        if (set == VK_NULL_HANDLE) {
            return false;
        }
        b.committed = set;
    }
    return true;
}

bool CommitSets(StretchCmds& cmds) {
    // Takes each set from the batch's own pipeline.
    return CommitSets(cmds, [](const Pipeline& pipeline, std::vector<vk::WriteDescriptorSet>& w) {
        return static_cast<VkDescriptorSet>(pipeline.CommitSetWrites(w));
    });
}

} // namespace Vulkan::A2
