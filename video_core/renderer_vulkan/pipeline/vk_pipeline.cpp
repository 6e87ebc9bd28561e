/*
 * Turns descriptor set layout bindings into the tables a draw needs, and records a draw's
 * resources by one of two routes. Setup fills the packet list and, for descriptor heaps, the
 * native mapping table; building the latter also switches the pipeline to the heap route, and each
 * bind function asserts that it is on its own route. Both routes record buffer barriers first,
 * because a non-empty group ends the open rendering, and then push data. After that the routes
 * differ: descriptor writes are pushed or put in a set, while heap indices travel in the push
 * block or behind an address in it.
 */
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_batch_timer.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

using DescriptorHeapExt::BindingMapping;

// Dynamic buffers and texel buffers fall on the image side of this split, which feeds only the two
// descriptor totals of the packet list.
bool IsBufferType(vk::DescriptorType type) {
    return type == vk::DescriptorType::eUniformBuffer || type == vk::DescriptorType::eStorageBuffer;
}

} // namespace

// Sums descriptorCount for each stage and kind over the bindings visible to that stage, so a
// binding shared by vertex and pixel counts in full for both. With a limit of 16, compute bindings
// holding 17 storage buffers give "compute: storage buffers 17 of 16".
std::string DescriptorLimitsExceeded(const vk::PhysicalDeviceLimits& limits,
                                     std::span<const vk::DescriptorSetLayoutBinding> bindings) {
    using T = vk::DescriptorType;
    using S = vk::ShaderStageFlagBits;
    // The lambdas in the table capture nothing, which is what lets them convert to this plain
    // function pointer.
    struct Kind {
        const char* name;
        u32 limit;
        bool (*counts)(T);
    };
    // Kinds overlap on purpose: a combined image sampler counts as a sampled image, as a sampler
    // and again under resources, whose test accepts every type.
    const Kind kinds[] = {
        {"storage buffers", limits.maxPerStageDescriptorStorageBuffers,
         [](T t) { return t == T::eStorageBuffer || t == T::eStorageBufferDynamic; }},
        {"uniform buffers", limits.maxPerStageDescriptorUniformBuffers,
         [](T t) { return t == T::eUniformBuffer || t == T::eUniformBufferDynamic; }},
        {"sampled images", limits.maxPerStageDescriptorSampledImages,
         [](T t) {
             // Vulkan charges uniform texel buffers to the sampled image limit, and storage texel
             // buffers to the storage image limit below, not to the buffer limits.
             return t == T::eSampledImage || t == T::eCombinedImageSampler ||
                    t == T::eUniformTexelBuffer;
         }},
        {"storage images", limits.maxPerStageDescriptorStorageImages,
         [](T t) { return t == T::eStorageImage || t == T::eStorageTexelBuffer; }},
        {"samplers", limits.maxPerStageDescriptorSamplers,
         [](T t) { return t == T::eSampler || t == T::eCombinedImageSampler; }},
        {"resources", limits.maxPerStageResources, [](T) { return true; }},
    };
    constexpr std::pair<S, const char*> kStages[] = {
        {S::eVertex, "vertex"},
        {S::eTessellationControl, "hull"},
        {S::eTessellationEvaluation, "domain"},
        {S::eGeometry, "geometry"},
        {S::eFragment, "pixel"},
        {S::eCompute, "compute"},
    };
    std::string exceeded;
    for (const auto& [stage, stage_name] : kStages) {
        for (const Kind& kind : kinds) {
            // 64 bits wide so that adding several 32-bit counts cannot wrap to a small number that
            // seems to fit.
            u64 count = 0;
            for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
                if ((binding.stageFlags & stage) && kind.counts(binding.descriptorType)) {
                    count += binding.descriptorCount;
                }
            }
            // Reaching the limit exactly still fits.
            if (count > kind.limit) {
                exceeded += fmt::format("{}{}: {} {} of {}", exceeded.empty() ? "" : ", ",
                                        stage_name, kind.name, count, kind.limit);
            }
        }
    }
    return exceeded;
}

void BuildPacketBindingList(std::span<const vk::DescriptorSetLayoutBinding> bindings,
                            PacketBindings& out) {
    // The output may hold an earlier list, so every field is reset or overwritten; otherwise the
    // += below would add to old totals.
    out.list.clear();
    out.list.reserve(bindings.size());
    out.buffer_descriptors = 0;
    out.image_descriptors = 0;
    u32 table = 0;
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        (IsBufferType(binding.descriptorType) ? out.buffer_descriptors : out.image_descriptors) +=
            binding.descriptorCount;
        out.list.push_back({static_cast<u16>(binding.binding),
                            static_cast<u16>(binding.descriptorCount),
                            static_cast<u32>(binding.descriptorType)});
        // Reads back the stored 16-bit values, so the table size agrees with what the list holds,
        // and adds them as 32-bit numbers. Bindings 3 (count 1) and 10 (count 4) give a table of
        // 14.
        const PacketBinding& kept = out.list.back();
        table = std::max<u32>(table, u32{kept.binding} + kept.count);
    }
    out.guard_table = table;
}

// Works in two passes, because the form of each mapping depends on whether the indices of the
// whole pipeline fit inline, which is known only after all bindings have been seen.
NativeMappings BuildNativeMappingTable(std::span<const vk::DescriptorSetLayoutBinding> bindings,
                                       const NativeBindingsLayout& layout) {
    NativeMappings out;
    bool all_single = true;
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        // The highest end of any binding, not the number of bindings: bindings 0 and 5 with one
        // descriptor each need 6 slots, and the gap between them keeps its unused slots.
        out.slot_count = std::max(out.slot_count, binding.binding + binding.descriptorCount);
        all_single = all_single && binding.descriptorCount == 1;
    }
    // At 32 slots the indices take 128 bytes after offset 128, which exactly fills the 256-byte
    // push block. The device limit can be tighter: 20 slots need 128 + 80 = 208 bytes. One array
    // binding is enough to force the address form for the whole pipeline.
    out.inline_indices = all_single && out.slot_count <= 32 &&
                         kNativeIndexOffset + 4ull * out.slot_count <= layout.max_push_data_size;

    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        const u32 mask = static_cast<u32>(binding.stageFlags);
        // Groups are keyed by the exact stage mask, so a binding visible to two stages gets a
        // group apart from those of either stage alone.
        auto group = std::ranges::find(out.groups, mask, &NativeMappingGroup::stage_mask);
        if (group == out.groups.end()) {
            // Inserting can reallocate the vector, so the iterator is taken from the insert call
            // instead of being kept from the search.
            group = out.groups.insert(out.groups.end(), NativeMappingGroup{mask, {}, {}});
        }
        u32 offset = 0;
        u32 stride = 0;
        // The type picks the heap region and the distance between its descriptors; samplers have a
        // region of their own, and uniform and storage buffers share one.
        switch (binding.descriptorType) {
        case vk::DescriptorType::eSampledImage:
        case vk::DescriptorType::eStorageImage:
            offset = layout.image_offset;
            stride = layout.image_stride;
            break;
        case vk::DescriptorType::eUniformBuffer:
        case vk::DescriptorType::eStorageBuffer:
            offset = layout.buffer_offset;
            stride = layout.buffer_stride;
            break;
        case vk::DescriptorType::eSampler:
            offset = layout.sampler_offset;
            stride = layout.sampler_stride;
            break;
        default:
            UNREACHABLE_MSG("Unexpected guest descriptor type {}",
                            vk::to_string(binding.descriptorType));
        }
        BindingMapping mapping;
        mapping.firstBinding = binding.binding;
        mapping.sourceData.heapOffset = offset;
        // Inline, each binding points at its own index word: binding 5 reads push offset 128 + 4 *
        // 5 = 148. The meaning of the numbered source fields shifts with the source kind, so the
        // stride lands in different ones in the two branches.
        if (out.inline_indices) {
            mapping.source = DescriptorHeapExt::kSourcePushIndex;
            mapping.sourceData.pushOffset = kNativeIndexOffset + 4 * binding.binding;
            mapping.sourceData.third = stride;
            mapping.sourceData.fourth = stride;
        } else {
            mapping.source = binding.descriptorCount <= 1
                                 ? DescriptorHeapExt::kSourceIndirectIndex
                                 : DescriptorHeapExt::kSourceIndirectIndexArray;
            // All bindings share the one address stored at offset 128 and differ in the byte
            // offset into the index array behind it: binding 5 starts at byte 20. This matches the
            // slot order b + e that a draw uses to supply its indices.
            mapping.sourceData.pushOffset = kNativeIndexOffset;
            mapping.sourceData.third = 4 * binding.binding;
            mapping.sourceData.fourth = stride;
            if (binding.descriptorCount <= 1) {
                mapping.sourceData.fifth = stride;
            }
        }
        group->mappings.push_back(mapping);
    }
    // Only the address form can reach this limit, since the inline form stops at 32 slots.
    ASSERT_MSG(out.slot_count <= kNativeSlotLimit,
               "Pipeline declares {} bindings, native limit is {}", out.slot_count,
               kNativeSlotLimit);
    return out;
}

u32 BuildNativePushBlock(const PushData& push, std::span<const u32> indices,
                         std::array<u8, 256>& out) {
    // More than 32 indices would write past the end of the 256-byte block.
    ASSERT(indices.size() <= 32);
    // Clearing first gives the gap between the 120 bytes of push data and offset 128 a defined
    // value, and leaves nothing from an earlier use of the array.
    out = {};
    std::memcpy(out.data(), &push, sizeof(PushData));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!indices.empty()) {
        std::memcpy(out.data() + kNativeIndexOffset, indices.data(), indices.size_bytes());
    }
    // The size covers only the bytes in use: three indices give 128 + 12 = 140.
    return kNativeIndexOffset + static_cast<u32>(indices.size_bytes());
}

// The address form has a fixed size of 136 bytes, however many indices lie behind the address.
u32 BuildNativePushBlock(const PushData& push, u64 indices_address, std::array<u8, 256>& out) {
    out = {};
    std::memcpy(out.data(), &push, sizeof(PushData));
    std::memcpy(out.data() + kNativeIndexOffset, &indices_address, sizeof(indices_address));
    return kNativeIndexOffset + sizeof(indices_address);
}

std::string PipelineDebugString(std::span<const Shader::Info* const, 6> stages) {
    std::string out;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        if (!out.empty()) {
            out += ',';
        }
        // The width of 18 includes the 0x prefix, so each hash is padded to 16 hex digits.
        out += fmt::format("{}_{:#018x}", info->stage, info->pgm_hash);
    }
    return out;
}

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, vk::PipelineCache, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      is_compute{is_compute_} {}

// Waits out a creation job that a worker is running before any handle is destroyed. The caller
// must make sure that the GPU no longer uses the pipeline.
Pipeline::~Pipeline() {
    if (deferred) {
        // A queued job is not waited for: the compile pool is stopped before
        // pipelines are destroyed.
        for (u32 seen = deferred->state.load(std::memory_order_acquire);
             seen == DeferredPipeline::Running;
             seen = deferred->state.load(std::memory_order_acquire)) {
            // Returns at once if the state has already left Running, so a job that ends between
            // the load and the wait is not missed; the loop then reads the state again.
            deferred->state.wait(seen, std::memory_order_acquire);
        }
    }
    // With no device left there is nothing to destroy the handles with, so they are dropped.
    if (!instance.HasDevice()) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    if (desc_layout) {
        device.destroyDescriptorSetLayout(desc_layout);
    }
    if (pipeline_layout) {
        device.destroyPipelineLayout(pipeline_layout);
    }
    deferred.reset();
    if (pipeline) {
        device.destroyPipeline(pipeline);
    }
}

// False both when there is no job and when the job could not be cancelled.
bool Pipeline::CancelDeferred() {
    return deferred && deferred->TryCancel();
}

// Does nothing for jobs that are not warm-up jobs or have finished. A job can still finish just
// after the load, and is then passed to Promote all the same.
void Pipeline::PromoteDeferredSlow() {
    if (deferred && deferred->preload &&
        deferred->state.load(std::memory_order_acquire) != DeferredPipeline::Finished) {
        PipelineCompilePool::Promote(*deferred);
    }
}

void Pipeline::BarrierCount(const BufferBarriers& barriers, std::source_location where) const {
    // An empty group must leave the open rendering alone, or every draw would split its pass.
    if (barriers.empty()) {
        return;
    }
    if (GpuBatchTimer::Enabled()) {
        GpuBreaks::Add(GpuBreaks::BufferBarrierCalls, 1);
        GpuBreaks::Add(GpuBreaks::BufferBarriers, barriers.size());
    }
    scheduler.EndRendering(where);
}

// Ends the rendering and counts the group but records no barrier; the caller still has to record
// them. Taking the location here gives this path a break site distinct from that of
// RecordBufferBarriers.
void Pipeline::BeginBufferBarriers(const BufferBarriers& barriers) const {
    BarrierCount(barriers, std::source_location::current());
}

void Pipeline::RecordBufferBarriers(const BufferBarriers& barriers) const {
    if (barriers.empty()) {
        return;
    }
    BarrierCount(barriers, std::source_location::current());
    // The callback uses the span it is handed and captures nothing, so it does not depend on the
    // caller's barrier vector still existing when it runs.
    scheduler.RecordArraysBindingNothing(
        [](vk::CommandBuffer cmdbuf, std::span<const vk::BufferMemoryBarrier2> copy) {
            const vk::DependencyInfo info{vk::DependencyFlagBits::eByRegion, {}, copy, {}};
            cmdbuf.pipelineBarrier2(info);
        },
        std::span<const vk::BufferMemoryBarrier2>{barriers.data(), barriers.size()});
}

// Barriers and push constants are recorded even when no descriptor write remains. The writes
// vector is changed in place: skipped entries are erased and, on the set path, dstSet is filled
// in.
void Pipeline::BindResources(DescriptorWrites& writes, const BufferBarriers& barriers,
                             const PushData& push_data) const {
    ASSERT_MSG(!uses_descriptor_heap, "Legacy descriptor emission on a descriptor heap pipeline");
    const vk::PipelineBindPoint bind_point =
        is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    RecordBufferBarriers(barriers);

    // Vulkan wants the stages of a push constant update to match the ranges of the layout, so this
    // has to agree with how pipeline_layout was created.
    const vk::ShaderStageFlags stage_flags =
        is_compute ? vk::ShaderStageFlagBits::eCompute : vk::ShaderStageFlagBits::eAllGraphics;
    scheduler.PushConstantsKept(pipeline_layout, stage_flags,
                                std::as_bytes(std::span{&push_data, std::size_t{1}}));

    if (skipped_bindings != 0) {
        std::erase_if(writes, [mask = skipped_bindings](const vk::WriteDescriptorSet& write) {
            // The mask has 64 bits, and shifting by 64 or more is undefined, so higher bindings
            // are always kept. A mask of 4 drops the writes to binding 2.
            return write.dstBinding < 64 && ((mask >> write.dstBinding) & 1) != 0;
        });
    }
    if (writes.empty()) {
        return;
    }
    if (uses_push_descriptors) {
        scheduler.PushDescriptorsKept(bind_point, pipeline_layout, writes);
        return;
    }
    const vk::DescriptorSet set = CommitSetWrites(writes);
    // The set replaces the heaps as the command buffer's descriptor source, so the tracked state
    // must stop reporting them as bound.
    scheduler.CurrentState().heaps_bound = false;
    scheduler.Record([bind_point, layout = pipeline_layout, set](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindDescriptorSets(bind_point, layout, 0, set, {});
    });
}

// Expects the indices in slot order, as laid out by BuildNativeMappings, which must have run
// before.
void Pipeline::BindResourcesNative(const BufferBarriers& barriers, const PushData& push_data,
                                   std::span<const u32> indices, NativeBindings& bindings) const {
    ASSERT_MSG(uses_descriptor_heap, "Heap emission on a pipeline with descriptor sets");
    RecordBufferBarriers(barriers);
    bindings.BindHeapsIfNeeded();
    std::array<u8, 256> block{};
    u32 size = 0;
    if (native.inline_indices) {
        size = BuildNativePushBlock(push_data, indices, block);
        bindings.CommitDirect(is_compute);
    } else {
        // The indices have to be committed before the block is built, because the block carries
        // the address that the commit returns.
        size = BuildNativePushBlock(push_data, bindings.CommitIndices(indices, is_compute), block);
    }
    const auto push = reinterpret_cast<DescriptorHeapExt::PFN_CmdPushData>(
        instance.GetDescriptorHeapFunctions().CmdPushData());
    // The block is captured by value, so pValues points into the command's own copy and not at
    // this function's stack.
    scheduler.Record([push, block, size](vk::CommandBuffer cmdbuf) {
        const DescriptorHeapExt::PushDataInfo info{
            .offset = 0, .size = size, .pValues = block.data()};
        push(cmdbuf, &info);
    });
}

vk::DescriptorSet Pipeline::CommitSetWrites(DescriptorWrites& writes) const {
    const vk::DescriptorSet set = desc_heap.Commit(desc_layout);
    for (vk::WriteDescriptorSet& write : writes) {
        write.dstSet = set;
    }
    // Takes effect on the device at once and is not a recorded command, so it must finish before
    // the bind of this set is executed.
    instance.GetDevice().updateDescriptorSets(writes, {});
    return set;
}

// Returns the number of bindings, not of descriptors; an array binding counts once.
u32 Pipeline::BuildPacketBindings(std::span<const vk::DescriptorSetLayoutBinding> bindings) {
    BuildPacketBindingList(bindings, packet);
    return static_cast<u32>(packet.list.size());
}

// From here on BindResources asserts and BindResourcesNative is the valid way to bind.
u32 Pipeline::BuildNativeMappings(std::span<const vk::DescriptorSetLayoutBinding> bindings) {
    uses_descriptor_heap = true;
    native = BuildNativeMappingTable(bindings, instance.GetNativeBindingsLayout());
    return native.slot_count;
}

const void* Pipeline::NativeMappingInfo(vk::ShaderStageFlagBits stage, const void* next) {
    const auto group =
        std::ranges::find(native.groups, static_cast<u32>(stage), &NativeMappingGroup::stage_mask);
    if (group == native.groups.end()) {
        return nullptr;
    }
    // The returned list lives in this pipeline and points into its mappings, so it is valid until
    // the mappings are rebuilt. A second call for the same stage overwrites the chain pointer of
    // the first.
    group->list.pNext = next;
    group->list.mappingCount = static_cast<unsigned>(group->mappings.size());
    group->list.pMappings = group->mappings.data();
    return &group->list;
}

std::string Pipeline::GetDebugString() const {
    return PipelineDebugString(stages);
}

// The sizes are compared first, which lets the loops index b with positions from a. Order matters:
// the same resources in another order do not match.
bool SameBindingLayout(const Shader::Info& a, const Shader::Info& b) {
    if (a.has_readconst != b.has_readconst || a.buffers.size() != b.buffers.size() ||
        a.images.size() != b.images.size() || a.samplers.size() != b.samplers.size() ||
        a.fmasks.size() != b.fmasks.size() || a.ud_mask != b.ud_mask) {
        return false;
    }
    for (size_t i = 0; i < a.buffers.size(); ++i) {
        if (a.buffers[i].buffer_type != b.buffers[i].buffer_type) {
            return false;
        }
    }
    for (size_t i = 0; i < a.images.size(); ++i) {
        if (a.images[i].is_written != b.images[i].is_written) {
            return false;
        }
    }
    return true;
}

bool SameDescriptorSources(const Shader::Info& a, const Shader::Info& b) {
    // The walkers are compared only for presence, so two different walker functions still pass.
    // The size checks are repeated here, so the loops stay in range even if SameBindingLayout was
    // not called first.
    if (a.srt_info.flattened_bufsize_dw != b.srt_info.flattened_bufsize_dw ||
        (a.srt_info.walker_func == nullptr) != (b.srt_info.walker_func == nullptr) ||
        a.buffers.size() != b.buffers.size() || a.images.size() != b.images.size() ||
        a.samplers.size() != b.samplers.size() || a.fmasks.size() != b.fmasks.size()) {
        return false;
    }
    for (size_t i = 0; i < a.buffers.size(); ++i) {
        if (a.buffers[i].sharp_idx != b.buffers[i].sharp_idx ||
            a.buffers[i].inline_cbuf != b.buffers[i].inline_cbuf) {
            return false;
        }
    }
    for (size_t i = 0; i < a.images.size(); ++i) {
        if (a.images[i].sharp_idx != b.images[i].sharp_idx ||
            a.images[i].is_r128 != b.images[i].is_r128) {
            return false;
        }
    }
    for (size_t i = 0; i < a.samplers.size(); ++i) {
        const Shader::SamplerResource& x = a.samplers[i];
        const Shader::SamplerResource& y = b.samplers[i];
        // Only the field in use is compared: the literal words for an inline sampler, the slot
        // index otherwise. A difference in the other field does not matter.
        if (x.is_inline != y.is_inline ||
            (x.is_inline ? x.inline_sampler != y.inline_sampler : x.sharp_idx != y.sharp_idx)) {
            return false;
        }
    }
    for (size_t i = 0; i < a.fmasks.size(); ++i) {
        if (a.fmasks[i].sharp_idx != b.fmasks[i].sharp_idx) {
            return false;
        }
    }
    return true;
}

} // namespace Vulkan
