// The manager of the descriptor heaps guest bindings use when native
// bindings are on (vk_native_layout.h gives the heaps' layout): persistent
// slots for image views and samplers (written once per slot epoch, retired
// with the tick of their last use and recycled once the GPU passed it),
// per-draw buffer descriptors in a ring of 16 blocks of 4096, the per-draw
// index arrays in a second ring of 16 blocks of 256 KiB, and a verify mode
// that checks every index against the draw's ordinary descriptor writes.
//
// The descriptor writes, the ticks and the scheduler calls go through
// `NativeBindingsDevice`: the heap path over the device's heap extension,
// or a stand-in in tests. The heaps are host memory the manager writes with
// plain stores (persistent host-coherent mappings on the device).
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_native_layout.h"

namespace Vulkan {

class Instance;
class NativeBindings;
class Scheduler;

// Kept inside every texture-cache image view that may be bound natively.
struct NativeImageViewState {
    struct Entry {
        u32 slot = 0;
        u32 epoch = 0;
        u32 layout = 0;
        bool storage = false;
    };
    vk::ImageViewCreateInfo create_info{};
    vk::ImageViewUsageCreateInfo usage_info{};
    vk::ImageViewMinLodCreateInfoEXT min_lod_info{};
    bool has_min_lod = false;
    bool retained = false;
    u32 count = 0;
    std::array<Entry, 4> entries{};

    NativeImageViewState() = default;
    NativeImageViewState(NativeImageViewState&& other) noexcept;
    NativeImageViewState& operator=(NativeImageViewState&& other) noexcept;
    NativeImageViewState(const NativeImageViewState&) = delete;
    NativeImageViewState& operator=(const NativeImageViewState&) = delete;
    ~NativeImageViewState();
    // Retires every slot it holds (through the current bindings; without
    // them it only forgets them).
    void Release();
};

// Kept inside every texture-cache sampler.
struct NativeSamplerState {
    vk::SamplerCreateInfo create_info{};
    vk::SamplerCustomBorderColorCreateInfoEXT border_info{};
    bool has_border = false;
    bool border_registered = false;
    bool retained = false;
    bool has_slot = false;
    u32 border_index = 0;
    u32 slot = 0;
    u32 epoch = 0;

    NativeSamplerState() = default;
    NativeSamplerState(NativeSamplerState&& other) noexcept;
    NativeSamplerState& operator=(NativeSamplerState&& other) noexcept;
    NativeSamplerState(const NativeSamplerState&) = delete;
    NativeSamplerState& operator=(const NativeSamplerState&) = delete;
    ~NativeSamplerState();
    void Release();
};

// One heap as it is bound: its device range, with the reserved range at
// offset 0.
struct NativeHeapBind {
    u64 address = 0;
    u64 size = 0;
    u64 reserved_size = 0;
};

class NativeBindingsDevice {
public:
    virtual ~NativeBindingsDevice() = default;
    // Host-side descriptor writes into `out` (the layout's descriptor size).
    virtual vk::Result WriteBuffer(std::span<u8> out, u64 address, u64 range, bool storage) = 0;
    virtual vk::Result WriteNull(std::span<u8> out, bool image, bool storage) = 0;
    virtual vk::Result WriteImage(std::span<u8> out, const NativeImageViewState& state, u32 layout,
                                  bool storage) = 0;
    virtual vk::Result WriteSampler(std::span<u8> out, const NativeSamplerState& state) = 0;
    // The scheduler's current tick (the thread's reserved one when held).
    virtual u64 CurrentTick() = 0;
    // The GPU passed `tick` (semaphore refreshed, async compute checked).
    virtual bool TickDone(u64 tick) = 0;
    virtual void Flush() = 0;
    virtual void Wait(u64 tick) = 0;
    // Every recorded command submitted and finished.
    virtual void Finish() = 0;
    virtual void UnregisterBorderColor(u32 index) = 0;
    // The device address of a buffer (verify mode).
    virtual u64 BufferAddress(vk::Buffer buffer) = 0;
    // Whether both heaps are bound on the command buffer draws are recorded
    // into (the scheduler's mark, cleared on every change of command buffer
    // and around a borrowed one).
    virtual bool HeapsBound() = 0;
    // Records the binding of both heaps and sets that mark.
    virtual void BindHeaps(const NativeHeapBind& sampler, const NativeHeapBind& resource) = 0;
    // Registers a custom border colour, the driver choosing the index; false
    // without the entry point or when the driver refuses.
    virtual bool RegisterBorderColor(const vk::SamplerCustomBorderColorCreateInfoEXT& info,
                                     u32& index) = 0;
    // The device idle (teardown).
    virtual void WaitIdle() = 0;
};

// What a NativeBindings made by Create owns besides itself: the device and
// the heap buffers, released after the bindings.
class NativeBindingsBacking {
public:
    virtual ~NativeBindingsBacking() = default;
};

// The heaps and the index ring, mapped.
struct NativeBindingsMemory {
    std::span<u8> resource_heap;
    u64 resource_address = 0;
    std::span<u8> sampler_heap;
    u64 sampler_address = 0;
    std::span<u8> index_ring;
    u64 index_address = 0;
};

struct NativeBindingsCounters {
    u64 draws = 0;
    u64 dispatches = 0;
    u64 buffers_encoded = 0;
    u64 buffers_reused = 0;
    u64 images_encoded = 0;
    u64 images_reused = 0;
    u64 samplers_encoded = 0;
    u64 samplers_reused = 0;
    u64 direct_pushes = 0;
    u64 indirect_indices = 0;
    u64 ring_wraps = 0;
    u64 flushes = 0;
    u64 waits = 0;
    u64 rollovers = 0;
    u64 heap_binds = 0;
    u64 index_bytes = 0;
    u64 descriptor_bytes = 0;
    u64 verified = 0;
    // A draw's new buffer descriptors that did not fit the rest of its block
    // moved it to a fresh one.
    u64 block_moves = 0;
};

class NativeBindings {
public:
    static constexpr u32 kBlocks = 16;
    static constexpr u32 kBufferBlock = 4096;
    static constexpr u32 kIndexBlock = 16384; // units of 16 bytes
    static constexpr u32 kBufferPositions = kBufferBlock * kBlocks;
    static constexpr u32 kReservedBuffers = 8;
    static constexpr u32 kPositionTable = 8192;
    static constexpr u32 kMaxIndices = 128;
    static constexpr u32 kDrawBuffers = 64;
    static constexpr u32 kDrawIndexUnits = 32;
    static constexpr u32 kMinFreeSlots = 128;
    static constexpr u32 kRecycleEvery = 1024;
    static constexpr u64 kReportEvery = 200000;
    static constexpr u64 kIndexRingBytes = u64{kIndexBlock} * 16 * kBlocks;

    // `memory` must hold the layout's heaps and kIndexRingBytes of index
    // ring. Writes the null descriptors.
    NativeBindings(const NativeBindingsLayout& layout, NativeBindingsDevice& device,
                   const NativeBindingsMemory& memory, bool verify);
    ~NativeBindings();
    NativeBindings(const NativeBindings&) = delete;
    NativeBindings& operator=(const NativeBindings&) = delete;

    // The bindings over the device's heaps when the instance turned them on,
    // made current; none when they are off or the heaps cannot be set up
    // (the instance's flag is then cleared).
    static std::unique_ptr<NativeBindings> Create(const Instance& instance, Scheduler& scheduler);

    // The current bindings (the texture-cache states give their slots back
    // through it), or null.
    static NativeBindings* Get();
    void MakeCurrent();

    // ORVANE_NATIVE_BINDINGS_VERIFY is exactly "1".
    static bool VerifyRequested(const char* value);

    void BeginDraw();
    u32 BufferIndex(vk::Buffer buffer, u64 buffer_address, u64 offset, u64 range, bool storage);
    u32 ImageIndex(NativeImageViewState& state, vk::ImageView view, u32 layout, bool storage);
    u32 SamplerIndex(NativeSamplerState& state, vk::Sampler sampler);
    u64 CommitIndices(std::span<const u32> indices, bool dispatch);
    void CommitDirect(bool dispatch);
    // The first mismatch between the draw's ordinary writes and its indices
    // ("kind at binding b element e"); empty when they agree. Verify mode.
    std::string FindMismatch(std::span<const vk::WriteDescriptorSet> writes,
                             std::span<const u32> indices);
    // FindMismatch that ends the process on a mismatch.
    void Verify(std::span<const vk::WriteDescriptorSet> writes, std::span<const u32> indices);

    // Binds both heaps on the current command buffer unless they are bound.
    void BindHeapsIfNeeded();
    // Registers a texture-cache sampler's custom border colour (a copy of
    // the record without its chain).
    bool RegisterBorderColor(const vk::SamplerCustomBorderColorCreateInfoEXT& info, u32& index);

    void RetireImageSlot(u32 slot, u32 epoch);
    void RetireSamplerSlot(u32 slot, u32 epoch, bool has_slot, bool border_registered,
                           u32 border_index);
    void ReportCounters();

    const NativeBindingsCounters& Counters() const {
        return counters;
    }
    u32 Epoch() const {
        return epoch;
    }
    u32 BufferBlock() const {
        return buffer_ring.current;
    }
    u32 BufferBlockUsed() const {
        return buffer_ring.used;
    }
    u64 BufferBlockTick(u32 block) const {
        return buffer_ring.ticks[block];
    }
    u32 FreeImageSlots() const {
        return images.FreeCount();
    }
    u32 FreeSamplerSlots() const {
        return samplers.FreeCount();
    }
    u64 NextReport() const {
        return next_report;
    }

private:
    struct BlockRing {
        u32 block_size = 0;
        u32 current = 0;
        u32 used = 0;
        std::array<u64, kBlocks> ticks{};
    };
    struct SlotPool {
        u32 first = 0;
        u32 capacity = 0;
        u32 next_fresh = 0;
        std::vector<u32> free;
        std::deque<std::pair<u32, u64>> retired;
        u32 FreeCount() const {
            return capacity - next_fresh + static_cast<u32>(free.size());
        }
        void Reset() {
            next_fresh = first;
            free.clear();
            retired.clear();
        }
    };
    struct BufferKey {
        u64 address = 0;
        u64 range = 0;
        u32 storage = 0;
        bool operator==(const BufferKey&) const = default;
    };
    struct BufferShadow {
        vk::Buffer buffer{};
        u64 offset = 0;
    };
    struct ImageShadow {
        vk::ImageView view{};
        u32 layout = 0;
        bool storage = false;
    };

    void EnsureRingSpace(BlockRing& ring, u32 n);
    void StampDrawBlocks(u64 tick);
    u32 AcquireSlot(SlotPool& pool);
    void RecycleRetired();
    void Rollover();
    void CountDraw(bool dispatch);
    std::span<u8> ResourceAt(u64 offset, u32 size);
    std::span<u8> SamplerAt(u64 offset);
    static void Check(vk::Result result, const char* what);

    // Declared first: released last.
    std::unique_ptr<NativeBindingsBacking> backing;
    NativeBindingsLayout layout;
    NativeBindingsDevice& device;
    NativeBindingsMemory memory;
    bool verify;
    NativeHeapBind sampler_bind;
    NativeHeapBind resource_bind;

    BlockRing buffer_ring{.block_size = kBufferBlock};
    BlockRing index_ring{.block_size = kIndexBlock};
    u32 draw_first_buffer_block = 0;
    std::vector<BufferKey> keys;
    std::vector<u32> positions;
    SlotPool images;
    SlotPool samplers;
    u32 epoch = 1;
    std::mutex mutex;
    bool pending = false;
    std::deque<std::pair<u32, u64>> border_retired;
    std::vector<BufferShadow> buffer_shadow;
    std::vector<ImageShadow> image_shadow;
    std::vector<vk::Sampler> sampler_shadow;
    NativeBindingsCounters counters;
    u64 next_report = kReportEvery;
};

} // namespace Vulkan
