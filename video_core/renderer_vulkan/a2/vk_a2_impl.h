// The A2 translator's private state, shared by its construction and
// stretch bookkeeping (vk_a2.cpp) and the draw translation (vk_a2_take.cpp).
#pragma once

#include <memory>
#include <span>

#include "video_core/renderer_vulkan/a2/vk_a2.h"

namespace Vulkan::A2 {

// The open batch as the next draw is compared with.
struct BatchMemo {
    bool valid = false;
    const void* variant = nullptr;
    u32 ring = 0;
    u32 next_index_word = 0;
    u32 instance_count = 0;
    u32 index_count = 0;
    u64 index_base = 0;
    VkBuffer index_buffer = VK_NULL_HANDLE;
    u32 index_type = 0;
    u32 attribute_count = 0;
    std::array<u64, 16> stream_base{};
    std::array<u32, 16> stride{};
    std::array<u64, 40> slot_base{};
    std::array<u64, 40> slot_size{};
    u64 slot_mask = 0;
    // Slots whose address the constant block carries (the entry inherits
    // their V#) and user-data words it overrides.
    u64 union_mask = 0;
    u32 override_mask = 0;
    std::array<u8, 120> push{};
    std::array<float, 24> clip{};
    bool clip_used = false;
    DynamicState dynamic;
    bool direct = true;
    std::array<u64, 2> material_hash{};
};

struct MaterialMemoEntry {
    const void* pipeline = nullptr;
    std::vector<u32> words;
};

struct StretchTranslator::Impl {
    StretchTranslator& owner;
    WorkerContext context;
    std::unique_ptr<A2Sources> own_sources;
    A2Sources* sources = nullptr;

    // Secondaries.
    SecondaryRing secondaries;
    bool secondaries_on = false;

    // Read once per translator: ORVANE_A2's mode (2 files the records the
    // back's verification reads), ORVANE_A2_INDIRECT (indirect draws may be
    // translated), ORVANE_A2_PROBE_COALESCE, and whether the texture table
    // runs (ORVANE_TEX_TABLE).
    u32 a2_mode = Mode();
    bool indirect_on = A2IndirectOn();
    bool probe_coalesce = ProbeCoalesceOn();
    bool tex_table = TexTableOn();
    // Scratch of the lean probes (kept between draws).
    std::vector<std::array<u64, 2>> probe_scratch;

    bool on = false;
    bool colour_on = false;
    bool no_cmd_noted = false;
    bool adaptive = false;
    bool retire_by_index = false;
    bool pooled = false;
    std::string off_reason;

    u32 capacity_hint = 8;
    RegionLayout layout;
    VkBuffer page_table = VK_NULL_HANDLE;
    u64 page_table_address = 0;
    u64 fault_address = 0;

    std::unique_ptr<Stretch> open;
    std::shared_ptr<StretchCmds> cmds;
    u64 open_begin = ~0ull;
    u64 region_position = 0;
    u64 region_offset = 0;

    BatchMemo memo;
    std::vector<MaterialMemoEntry> material_memo;
    u8* commands = nullptr;
    std::atomic<u32>* count = nullptr;
    u32 batch_draws = 0;

    // Worker record ring (NR worker mode 1).
    bool ring_on = false;
    u8* ring_host = nullptr;
    VkBuffer ring_buffer = VK_NULL_HANDLE;
    RecordRing ring;
    u64 ring_open_first = ~0ull;
    std::array<u64, 19> nrw{};

    Impl(StretchTranslator& owner, const WorkerContext& context);
    ~Impl();

    void Construct();
    bool Take(const AmdGpu::Regs& regs, const DrawIn& draw);
    std::unique_ptr<Stretch> End();
    bool AllocRegion(u64 bytes, u64& position, u64& offset, u8*& host);
    bool RecReserve();
    VkCommandBuffer AcquireSecondary(const TickCell& tick);
    void RecordSecondary();
    std::string NrwLine() const;

    static bool BigBindsOn();
    static bool ProbeCoalesceOn();
    static bool TexTableOn();
    // Step 29 of a taken draw: its guest ranges that meet a lane probe.
    void NoteProbeRanges(std::span<const std::array<u64, 2>> ranges);
    // Step 24.6: resolves material `index` of the open stretch through the
    // texture table into its colour-variant block; false on a miss.
    bool ResolveThroughTable(u32 index, std::span<const u32> material,
                             std::span<const u32> image_flags, u32 samplers);
    // Adds one to a census position and to the lean window's detail it
    // stands for, when it has one.
    void CountCause(u32 cause);
    bool Refuse(u32 reason) {
        owner.CountRefusal(reason);
        owner.last_refusal = static_cast<s32>(reason);
        return false;
    }
    CompletedTickFn Completed() {
        return [this] { return sources->CompletedTick(); };
    }
};

} // namespace Vulkan::A2
