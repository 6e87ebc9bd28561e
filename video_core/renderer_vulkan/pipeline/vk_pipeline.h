// What every pipeline has (graphics and compute): the Vulkan pipeline, its
// layouts, the stage facts, an optional deferred creation job, and the
// descriptions the two ways of binding a draw's resources need: descriptor
// writes (pushed or in a fresh set) and, on devices with descriptor heaps,
// per-binding mappings with heap indices in push data. The binding tables
// are built by pure functions so that they can be checked without a device.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <source_location>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_pool.h"
#include "video_core/renderer_vulkan/device/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/device/vk_native_layout.h"

namespace Shader {
struct Profile;
}

namespace Vulkan {

class Instance;
class Scheduler;
class DescriptorHeap;
class NativeBindings;
struct TexMemoSet;

// What the draw-repeat memo (vk_rasterizer_repeat.cpp) keeps per graphics
// pipeline.
struct RepeatBytes {
    // 255 not evaluated yet, 0 never repeatable, 1 repeatable, 2 repeatable
    // while no user clip plane is enabled (it has a clip-plane buffer).
    u8 eligibility = 255;
    // Why not: 1 dma, 2 written, 3 formatted, 4 special, 5 image_written,
    // 6 flatbuf.
    u8 reason = 0;
    // Flat census only: ineligible for flat buffers alone (a lift of the
    // flat buffers into bindings would make it repeatable).
    u8 liftable = 0;
    // The first special buffer type met, clamped to 7.
    u8 special_type = 0;
    // 1 when a stage has a formatted buffer (the heap mode's key asks the
    // texture cache about it).
    u8 formatted = 0;
    // Consecutive key misses, and draws left in which it is not tried.
    u8 strikes = 0;
    u8 cool_down = 0;
};

// The block every shader reads as "push_data": viewport offsets and scales,
// the user-data words it reads, and one byte offset per buffer binding.
struct PushData {
    float xoffset{};
    float yoffset{};
    float xscale{};
    float yscale{};
    std::array<u32, 16> ud_regs{};
    std::array<u8, 40> buf_offsets{};
};
static_assert(sizeof(PushData) == 120);

// One descriptor set layout binding as the draw-packet recorder replays it.
struct PacketBinding {
    u16 binding{};
    u16 count{};
    u32 type{};
};

struct PacketBindings {
    std::vector<PacketBinding> list;
    u32 buffer_descriptors{};
    u32 image_descriptors{};
    // The descriptor-write guard's table: the largest binding + count of
    // the list, however long; 0 (no guard) for an empty one.
    u32 guard_table{};
};

// The packet list of `bindings`, its descriptor counts (uniform and
// storage buffers; everything else) and its guard table.
void BuildPacketBindingList(std::span<const vk::DescriptorSetLayoutBinding> bindings,
                            PacketBindings& out);

// The bindings of one shader-stage mask on the heap path.
struct NativeMappingGroup {
    u32 stage_mask{};
    std::vector<DescriptorHeapExt::BindingMapping> mappings;
    DescriptorHeapExt::StageMappingList list{};
};

struct NativeMappings {
    std::vector<NativeMappingGroup> groups;
    // Heap indices a draw supplies: element e of binding b is slot b + e.
    u32 slot_count{};
    // The indices go inline into push data (else through an address).
    bool inline_indices{};
};

inline constexpr u32 kNativeSlotLimit = 128;
inline constexpr u32 kNativeIndexOffset = 128;

// The heap mappings of `bindings` under `layout` (whose max_push_data_size
// bounds the inline form). Stops on a descriptor type the heaps do not
// carry or on more than 128 slots.
NativeMappings BuildNativeMappingTable(std::span<const vk::DescriptorSetLayoutBinding> bindings,
                                       const NativeBindingsLayout& layout);

// The push block of a heap draw: push data, eight zero bytes, then the
// indices (inline form) or the address of them; returns the byte count.
u32 BuildNativePushBlock(const PushData& push, std::span<const u32> indices,
                         std::array<u8, 256>& out);
u32 BuildNativePushBlock(const PushData& push, u64 indices_address, std::array<u8, 256>& out);

// "fs_0x...,vs_0x..." for the present stages in logical-stage order.
std::string PipelineDebugString(std::span<const Shader::Info* const, 6> stages);

// Whether two stage infos bind alike: the direct-memory-access flag, the
// numbers of buffers, images, samplers and fmasks, the mask of further
// bindings, each buffer's binding kind and each image's storage use.
bool SameBindingLayout(const Shader::Info& a, const Shader::Info& b);
// Whether two stage infos that bind alike read each descriptor from the
// same words: flattened user data of one size, both or neither with a table
// walker, and each buffer, image, sampler and fmask from the same user-data
// or flattened slot (inline buffer and sampler words alike). A permutation
// whose Info differs here (translated for another user-data count) would be
// drawn with the descriptors its program's Info reads, not its own.
bool SameDescriptorSources(const Shader::Info& a, const Shader::Info& b);

// What in `bindings` goes past the device's per-stage descriptor limits
// (storage and uniform buffers, sampled and storage images, samplers and
// all resources of one stage), as "<stage>: <what> <count> of <limit>"; empty
// when they fit. A layout past them is invalid and drivers fail on it.
std::string DescriptorLimitsExceeded(const vk::PhysicalDeviceLimits& limits,
                                     std::span<const vk::DescriptorSetLayoutBinding> bindings);

class Pipeline {
public:
    using BufferBarriers = boost::container::small_vector<vk::BufferMemoryBarrier2, 16>;
    using DescriptorWrites = std::vector<vk::WriteDescriptorSet>;

    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
             bool is_compute = false);
    virtual ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    vk::Pipeline Handle() const {
        return pipeline;
    }
    // False for a pipeline its device cannot build (it has no handle and
    // none is coming): its draws and dispatches are skipped.
    bool Usable() const {
        return pipeline || deferred;
    }
    vk::PipelineLayout GetLayout() const {
        return pipeline_layout;
    }
    const Shader::Info* GetStage(Shader::LogicalStage stage) const {
        return stages[static_cast<size_t>(stage)];
    }
    bool IsCompute() const {
        return is_compute;
    }
    bool UsesDescriptorHeap() const {
        return uses_descriptor_heap;
    }
    u32 NativeSlotCount() const {
        return native.slot_count;
    }
    bool InlineIndices() const {
        return native.inline_indices;
    }
    const PacketBindings& GetPacketBindings() const {
        return packet;
    }
    bool UsesPushDescriptors() const {
        return uses_push_descriptors;
    }
    u64 skipped_bindings{};
    // The texture bind memo's records of each logical stage (made on the
    // first memo call for the stage) and the draw-repeat memo's bytes; the
    // draw thread alone touches them.
    mutable std::array<std::shared_ptr<TexMemoSet>, 6> tex_memo{};
    mutable RepeatBytes repeat{};

    // Deferred creation: whether a job exists, waiting for it (running it
    // here when no worker has), cancelling it while queued, and moving a
    // warm-up job ahead.
    bool HasDeferred() const {
        return deferred != nullptr;
    }
    void WaitDeferred() {
        deferred->Wait();
    }
    bool CancelDeferred();
    void PromoteDeferredSlow();

    void BeginBufferBarriers(const BufferBarriers& barriers) const;
    void RecordBufferBarriers(const BufferBarriers& barriers) const;
    // Binds one draw's resources: barriers, the 120 push-data bytes, then
    // the writes (minus the skipped bindings) as push descriptors or in a
    // new set.
    void BindResources(DescriptorWrites& writes, const BufferBarriers& barriers,
                       const PushData& push_data) const;
    vk::DescriptorSet CommitSetWrites(DescriptorWrites& writes) const;
    // Binds one draw's resources through the descriptor heaps: barriers, the
    // heaps when the command buffer lacks them, then the push data with the
    // draw's heap indices inline or with the address of their committed
    // copy.
    void BindResourcesNative(const BufferBarriers& barriers, const PushData& push_data,
                             std::span<const u32> indices, NativeBindings& bindings) const;

    u32 BuildPacketBindings(std::span<const vk::DescriptorSetLayoutBinding> bindings);
    u32 BuildNativeMappings(std::span<const vk::DescriptorSetLayoutBinding> bindings);
    // The stage mapping list of the group of exactly `stage`, chained to
    // `next`; null when no binding has that stage mask.
    const void* NativeMappingInfo(vk::ShaderStageFlagBits stage, const void* next);

    std::string GetDebugString() const;

protected:
    // Counts a non-empty group for the batch timer and ends the open pass,
    // naming `where` as its break site.
    void BarrierCount(const BufferBarriers& barriers, std::source_location where) const;

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::Pipeline pipeline;
    std::unique_ptr<DeferredPipeline> deferred;
    vk::PipelineLayout pipeline_layout;
    vk::DescriptorSetLayout desc_layout;
    std::array<const Shader::Info*, 6> stages{};
    bool uses_push_descriptors{};
    const bool is_compute;
    bool uses_descriptor_heap{};
    NativeMappings native;
    PacketBindings packet;
};

} // namespace Vulkan
