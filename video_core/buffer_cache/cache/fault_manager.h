// The GPU fault buffer: shaders set one bit per 16 KiB guest page they reach
// through the device-address page table, and one summary bit per chunk of
// 32,768 pages; each submit that may have set bits runs a parser that reads
// the chunks the summary names and turns their bits into page addresses in
// one of eight download slots (clearing the bits and the summary). Once the GPU passed the submit,
// the slot is ready, and the command-processor thread creates cached buffers for the pages it
// names, so the next batch finds them in the page table.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/cache/buffer.h"

namespace VideoCore {

class BufferCache;

class FaultManager {
public:
    static constexpr u32 kSlots = 8;
    static constexpr u64 kSlotSize = 8192;
    static constexpr u32 kMaxPageFaults = 1024;

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, BufferCache& cache,
                 u32 page_bits, u64 page_count);
    ~FaultManager();
    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    // Records the parser for the next slot (waiting for that slot's earlier
    // submit first) and returns the tick of this submit. Command-processor
    // thread.
    u64 ProcessFaultBuffer();
    // Creates the buffers of every slot whose submit the GPU has passed.
    // Command-processor thread; the scheduler's pending operations only mark
    // slots ready, whatever thread runs them.
    void ProcessReadySlots();

    Buffer& Bitmap() {
        return fault_buffer;
    }
    u64 TotalFaults() const {
        return total_faults;
    }
    u64 SlotTick(u32 slot) const {
        return slot_ticks[slot];
    }

    // The parser's GLSL source and the definitions it is compiled with (the
    // last is WHOLE_SCAN=0).
    static std::string_view ParserSource();
    static std::vector<std::string> ParserDefines(u32 page_bits);

    // Whether a stored module that marks page faults is in use (then every
    // parser run reads the whole bitmap): StoredFaultMarkers, in
    // vk_stored_fault_markers.h.

private:
    void ProcessSlot(u32 slot);

    // Slots whose submit has completed; shared with the pending operations,
    // which may run after the manager is gone.
    struct Ready {
        std::mutex mutex;
        std::vector<u32> slots;
    };

    u64 total_faults = 0;
    Vulkan::Scheduler& scheduler;
    BufferCache& cache;
    u32 page_bits;
    u64 page_count;
    u64 bitmap_size; // the bitmap and its summary, in bytes
    Buffer fault_buffer;
    Buffer download_buffer;
    std::array<u64, kSlots> slot_ticks{};
    u32 next_slot = 0;
    std::shared_ptr<Ready> ready = std::make_shared<Ready>();
    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
    vk::Pipeline whole_pipeline; // WHOLE_SCAN=1
    bool logged_whole = false;
};

} // namespace VideoCore
