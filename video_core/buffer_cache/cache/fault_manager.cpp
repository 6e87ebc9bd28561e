/*
 * Turns the page bits that shaders leave in a GPU bitmap into cached buffers, in two halves joined
 * by a ring of download slots. ProcessFaultBuffer records a compute pass that empties the bitmap
 * into the next slot and defers an operation that marks the slot ready. ProcessReadySlots later
 * takes the ready slots and ProcessSlot asks the buffer cache for a buffer over each run of pages.
 * A slot's tick stays nonzero from recording until ProcessSlot is done with it, which is what
 * keeps a slot from being reused while its entries are still unread.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/renderer_vulkan/persistence/vk_stored_fault_markers.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace VideoCore {

namespace {

// Workgroup w takes summary word w: each set bit names a chunk of
// CHUNK_WORDS bitmap words that holds marks, and only those chunks are read
// and cleared. A workgroup whose summary word is 0 ends at once. The summary
// word and the bitmap words are taken with an exchange, so that a bit is
// never cleared without being taken. Compiled with WHOLE_SCAN=1 the parser
// reads every chunk whatever the summary says: for modules from the
// pipeline store, which an older build may have written without summary
// marks.
constexpr const char* kParser = R"(#version 450
#extension GL_ARB_gpu_shader_int64 : require
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(std430, binding = 0) buffer FaultBits { uint fault_bits[]; };
layout(std430, binding = 1) buffer Faults { uint64_t entries[]; };
layout(std430, binding = 1) buffer FaultCount { uint count; };

shared uint taken_summary;

void main() {
    uint group = gl_WorkGroupID.x;
    uint lane = gl_LocalInvocationID.x;
    if (lane == 0u) {
        taken_summary = atomicExchange(fault_bits[SUMMARY_WORD + group], 0u);
    }
    barrier();
#if WHOLE_SCAN
    // Shaders that mark no summary bit may have run: every chunk is read.
    uint summary = ~0u;
#else
    uint summary = taken_summary;
#endif
    if (summary == 0u) {
        return;
    }
    bool full = false;
    while (summary != 0u) {
        uint chunk = group * 32u + uint(findLSB(summary));
        summary &= summary - 1u;
        for (uint k = lane; k < CHUNK_WORDS; k += 64u) {
            uint i = chunk * CHUNK_WORDS + k;
            if (fault_bits[i] == 0u) {
                continue;
            }
            uint word = atomicExchange(fault_bits[i], 0u);
            while (word != 0u && !full) {
                uint bit = uint(findLSB(word));
                word &= word - 1u;
                uint store = atomicAdd(count, 1u) + 1u;
                if (store >= MAX_PAGE_FAULTS) {
                    full = true;
                } else {
                    entries[store] = uint64_t(i * 32u + bit) << CACHING_PAGEBITS;
                }
            }
        }
    }
}
)";

// Includes the device address usage, which Vulkan requires of a buffer whose address is to be
// queried.
constexpr vk::BufferUsageFlags kBitmapUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
// The same usages without the device address: the parser reaches this buffer through a descriptor
// and the CPU through its mapping.
constexpr vk::BufferUsageFlags kDownloadUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer;

// Unwraps the value of a Vulkan creation call, so that a failure is reported where it happens,
// with its result code, rather than at the first use of a bad handle.
template <typename T>
T Check(vk::ResultValue<T> result) {
    ASSERT_MSG(result.result == vk::Result::eSuccess, "vk::Result={}",
               vk::to_string(result.result));
    return result.value;
}

} // namespace

std::string_view FaultManager::ParserSource() {
    return kParser;
}

// WHOLE_SCAN has to stay the last element, because the constructor replaces the back of this list
// to build the second pipeline. The word counts carry a u suffix so that they are unsigned like
// the shader indices they are combined with.
std::vector<std::string> FaultManager::ParserDefines(u32 page_bits) {
    return {"CACHING_PAGEBITS=" + std::to_string(page_bits),
            "MAX_PAGE_FAULTS=" + std::to_string(kMaxPageFaults),
            "SUMMARY_WORD=" + std::to_string(Shader::Native::FaultSummaryWord) + "u",
            "CHUNK_WORDS=" + std::to_string(Shader::Native::FaultChunkWords) + "u", "WHOLE_SCAN=0"};
}

// Builds both parser pipelines up front over one shared layout, so that ProcessFaultBuffer can
// choose between them at each call without compiling anything. The download buffer holds all slots
// end to end: 8 slots of 8192 bytes, each with room for 1024 64-bit words.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& cache_, u32 page_bits_, u64 page_count_)
    : scheduler{scheduler_}, cache{cache_}, page_bits{page_bits_}, page_count{page_count_},
      bitmap_size{Shader::Native::FaultBufferBytes},
      fault_buffer{instance, scheduler, MemoryUsage::DeviceLocal, 0, kBitmapUsage, bitmap_size},
      download_buffer{instance, scheduler,      MemoryUsage::Download,
                      0,        kDownloadUsage, kSlots * kSlotSize},
      device{instance.GetDevice()} {
    // Shaders find the summary after a bitmap of this many pages.
    ASSERT(page_count == Shader::Native::FaultBitmapPages);
    Vulkan::SetObjectName(device, fault_buffer.Handle(), "Fault Buffer");
    // Binding 1 is declared twice in the shader, as 64-bit entries and as a 32-bit count. Both see
    // the same memory, so the count lies in the low half of entries[0] and the addresses start at
    // entries[1].
    const std::array bindings{vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer,
                                                             1, vk::ShaderStageFlagBits::eCompute},
                              vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer,
                                                             1, vk::ShaderStageFlagBits::eCompute}};
    // With push descriptors the buffer bindings are written into the command buffer at each
    // dispatch, so no descriptor pool is needed and no set has to be kept alive per slot.
    set_layout = Check(device.createDescriptorSetLayout(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings}));
    layout = Check(device.createPipelineLayout({{}, set_layout}));
    // The first pass builds the parser that follows the summary, the second the one that reads
    // every chunk.
    for (const bool whole : {false, true}) {
        std::vector<std::string> defines = ParserDefines(page_bits);
        defines.back() = whole ? "WHOLE_SCAN=1" : "WHOLE_SCAN=0";
        const vk::ShaderModule module =
            Vulkan::Compile(kParser, vk::ShaderStageFlagBits::eCompute, device, defines);
        ASSERT_MSG(module, "vk::Result={}", vk::to_string(vk::Result::eErrorInitializationFailed));
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout};
        (whole ? whole_pipeline : pipeline) = Check(device.createComputePipeline({}, info));
        // Vulkan lets a shader module go as soon as the pipeline made from it exists.
        device.destroyShaderModule(module);
    }
    // The bitmap and its summary start clear.
    scheduler.Record(
        [handle = fault_buffer.Handle(), size = bitmap_size](vk::CommandBuffer cmdbuf) {
            // New device memory has undefined contents, and any stray bit would be parsed as a
            // faulted page.
            cmdbuf.fillBuffer(handle, 0, size, 0);
            // Shaders of all stages may mark pages, so the clear must be finished and visible
            // before any of them runs; otherwise it could wipe their first marks.
            const vk::BufferMemoryBarrier2 after{vk::PipelineStageFlagBits2::eTransfer,
                                                 vk::AccessFlagBits2::eTransferWrite,
                                                 vk::PipelineStageFlagBits2::eAllCommands,
                                                 vk::AccessFlagBits2::eShaderRead |
                                                     vk::AccessFlagBits2::eShaderWrite,
                                                 0,
                                                 0,
                                                 handle,
                                                 0,
                                                 size};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &after, 0, nullptr});
        });
}

// Vulkan requires that no pending GPU work still uses these pipelines. Nothing here waits for
// that, so the owner must have the parser runs completed first.
FaultManager::~FaultManager() {
    device.destroyPipeline(pipeline);
    device.destroyPipeline(whole_pipeline);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}

// The order of the steps matters: free the slot, read what it held, zero it, and only then record
// a parser run that writes it again.
u64 FaultManager::ProcessFaultBuffer() {
    const u32 slot = next_slot;
    // A nonzero tick means the slot's last run has not been read yet. With 8 slots, the ninth call
    // comes back to slot 0 and waits here if the first run is still outstanding. Waiting alone
    // does not mark the slot ready; the pending operations must run too, since one of them puts
    // the slot on the ready list.
    if (slot_ticks[slot] != 0) {
        scheduler.WaitMain(slot_ticks[slot]);
        scheduler.PopPendingOperations();
    }
    // Has to come before the memset, which wipes the entries this call reads.
    ProcessReadySlots();
    // The parser adds to the count already in the slot, so a count left from the last run would
    // shift the new entries and bring old addresses back.
    std::memset(download_buffer.MappedData() + slot * kSlotSize, 0, kSlotSize);
    // Vulkan does not allow a compute dispatch inside a rendering scope.
    scheduler.EndRendering();
    const vk::Buffer bitmap = fault_buffer.Handle();
    const vk::Buffer download = download_buffer.Handle();
    const u64 size = bitmap_size;
    // One workgroup per summary word, as the shader indexes the summary by its workgroup number.
    const u32 groups = Shader::Native::FaultSummaryWords;
    // Asked again at each call, so the whole scan takes over from the first run after a stored
    // marker comes into use.
    const bool whole = StoredFaultMarkers();
    if (whole && !logged_whole) {
        logged_whole = true;
        LOG_INFO(Render_Vulkan, "A stored shader marks page faults: the fault buffer is read "
                                "whole after each submission");
    }
    // Everything is captured by value, the layout and pipeline handles included, so the closure
    // does not depend on this call's locals or on the manager if the scheduler runs it later.
    const auto record = [bitmap, download, size, slot, groups, layout = layout,
                         pipeline = whole ? whole_pipeline : pipeline](vk::CommandBuffer cmdbuf) {
        // Makes the marks of all earlier shader stages visible to the parser; without it the
        // parser could miss bits that were just set.
        const vk::BufferMemoryBarrier2 before{vk::PipelineStageFlagBits2::eAllCommands,
                                              vk::AccessFlagBits2::eShaderWrite,
                                              vk::PipelineStageFlagBits2::eComputeShader,
                                              vk::AccessFlagBits2::eShaderRead,
                                              0,
                                              0,
                                              bitmap,
                                              0,
                                              size};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &before, 0, nullptr});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const vk::DescriptorBufferInfo bits{bitmap, 0, size};
        // Limits the shader to this slot's part of the buffer: slot 3 covers bytes 24576 to 32767,
        // and entries[0] is the start of that part.
        const vk::DescriptorBufferInfo entries{download, slot * kSlotSize, kSlotSize};
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &bits},
            vk::WriteDescriptorSet{
                {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &entries}};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.dispatch(groups, 1, 1);
        // Shaders that run after the parser must see the cleared words, and their new marks must
        // not mix with the parser's exchanges.
        const vk::BufferMemoryBarrier2 after{vk::PipelineStageFlagBits2::eComputeShader,
                                             vk::AccessFlagBits2::eShaderWrite,
                                             vk::PipelineStageFlagBits2::eAllCommands,
                                             vk::AccessFlagBits2::eShaderWrite |
                                                 vk::AccessFlagBits2::eShaderRead,
                                             0,
                                             0,
                                             bitmap,
                                             0,
                                             size};
        // Waiting for the submit does not by itself make shader writes visible to the CPU;
        // ProcessSlot's reads of the mapping depend on this barrier.
        const vk::BufferMemoryBarrier2 host{vk::PipelineStageFlagBits2::eComputeShader,
                                            vk::AccessFlagBits2::eShaderWrite,
                                            vk::PipelineStageFlagBits2::eHost,
                                            vk::AccessFlagBits2::eHostRead,
                                            0,
                                            0,
                                            download,
                                            slot * kSlotSize,
                                            kSlotSize};
        const std::array barriers{after, host};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 2, barriers.data(), 0, nullptr});
    };
    // Both branches record the same commands, either as a closure handed to the scheduler or
    // straight into its borrowed command buffer.
    if (Switches().fault_buffer_recorded) {
        scheduler.Record(record);
    } else {
        const auto borrow = scheduler.BorrowCommandBuffer();
        record(*borrow);
    }
    // Holds its own reference to the ready list and does no more than add the slot number; the
    // buffers are made later by ProcessReadySlots.
    scheduler.DeferOperation([ready = ready, slot] {
        std::scoped_lock lock{ready->mutex};
        ready->slots.push_back(slot);
    });
    const u64 tick = scheduler.CurrentTick();
    // Marks the slot as in flight until ProcessSlot sets the tick back to 0.
    slot_ticks[slot] = tick;
    next_slot = (slot + 1) % kSlots;
    return tick;
}

// Swapping the list out keeps the lock short: the slots are served with the mutex free, so an
// operation that marks another slot meanwhile is not held up by buffer creation.
void FaultManager::ProcessReadySlots() {
    std::vector<u32> slots;
    {
        std::scoped_lock lock{ready->mutex};
        slots.swap(ready->slots);
    }
    for (const u32 slot : slots) {
        ProcessSlot(slot);
    }
}

void FaultManager::ProcessSlot(u32 slot) {
    const auto* entries =
        reinterpret_cast<const u64*>(download_buffer.MappedData() + slot * kSlotSize);
    // The shader's count goes on rising after the slot is full, so it is clamped to the entries
    // that can exist: a count of 3 gives entries 1 to 3, a count of 1500 gives entries 1 to 1023.
    // The cast keeps the 32 bits that the shader counts in.
    const u64 n = std::min<u64>(static_cast<u32>(entries[0]), kMaxPageFaults - 1);
    // Touching pages join into one range.
    std::map<u64, u64> touched;
    // Shared by the whole process, so the warning is logged once however many addresses lie above
    // the table.
    static std::atomic<bool> warned{false};
    for (u64 i = 1; i <= n; ++i) {
        const u64 address = entries[i];
        if (address == 0) {
            continue; // page 0 holds no guest memory
        }
        if ((address >> page_bits) >= BufferCache::BdaNumPages()) {
            if (!warned.exchange(true)) {
                LOG_WARNING(
                    Render_Vulkan,
                    "GPU access at {:#x} above the page table (ORVANE_PT_BITS) - it reads 0",
                    address);
            }
            continue;
        }
        LOG_INFO(Render_Vulkan, "Accessed non-GPU cached memory at {:#x}", address);
        // The map sorts the pages and drops duplicates. Workgroups append in no fixed order, and
        // the joining below needs ascending begins.
        touched[address] = address + (u64{1} << page_bits);
    }
    // Counts the entries read, including those skipped above, but not faults beyond the clamp.
    total_faults += n;
    std::vector<std::pair<u64, u64>> joined;
    // With 16 KiB pages, faults at 0x10000, 0x14000 and 0x20000 become the ranges 0x10000 to
    // 0x18000 and 0x20000 to 0x24000, so neighbouring pages are asked for as one buffer.
    for (const auto& [begin, end] : touched) {
        if (!joined.empty() && joined.back().second >= begin) {
            joined.back().second = std::max(joined.back().second, end);
        } else {
            joined.emplace_back(begin, end);
        }
    }
    // A run of faulted pages is the shaders' doing: one longer than a buffer
    // may be is served in pieces rather than stopping the process.
    constexpr u64 MaxPiece = u64{1} << 31;
    for (const auto& [begin, end] : joined) {
        for (u64 at = begin; at < end; at += MaxPiece) {
            // Called for its effect of having a buffer cover the range; the result is not needed.
            // The piece limit also keeps the size within 32 bits.
            cache.FindBuffer(at, static_cast<u32>(std::min(end - at, MaxPiece)));
        }
    }
    // Done last, as a tick of 0 tells ProcessFaultBuffer that it may reuse the slot without
    // waiting.
    slot_ticks[slot] = 0;
}

} // namespace VideoCore
