// The A2 stretch translator: a worker thread turns runs of consecutive draws
// (stretches) into pre-built records that the command processor's back only
// replays. A translated draw never reaches the rasterizer: its constants and
// its indexed-indirect draw command go into a region of a host-coherent,
// device-addressable arena; its GPU record (user data, buffer and vertex
// addresses) into a record ring the GPU-direct shaders read; the Vulkan
// commands it needs into a `StretchBatch` the back records later. Draws of
// identical state share one batch: one counted indirect draw of up to 64.
//
// Reuse of the arena, the worker record ring and the secondary command
// pools is decided by each stretch's completion tick cell: the back stores
// the submission's tick in it (1 for a stretch it discards), and the worker
// compares it with the draw scheduler's last completed tick. A cell at 0
// (not yet submitted) blocks.
//
// What the translator reads of the caches and pipelines goes through
// `A2Sources`, so that it runs over the real buffer cache and pipelines or
// over stand-ins.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "shader_recompiler/backend/spirv/native_layout.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace AmdGpu {
struct Regs;
}
namespace Shader::Gcn {
struct FetchShaderData;
}

namespace AmdGpu::NativeRec {
// ORVANE_NR_WINDOW: how many ring jobs may follow a job before its entry
// counts as overwritten; unset 4096, at most 16,384, below 2 gives 1.
u32 ParseLifetimeWindow(const char* value);
u32 LifetimeWindow();
} // namespace AmdGpu::NativeRec
namespace VideoCore {
class BufferCache;
}
namespace VideoCore::TexTable {
class Records;
}

namespace Vulkan {
class Instance;
class Scheduler;
class NativeGpuRings;
} // namespace Vulkan

namespace Vulkan::A2 {

// --- switches -------------------------------------------------------------
// ORVANE_A2: 1 or 2 only for exactly "1" or "2", else 0.
u32 ParseMode(const char* value);
u32 Mode();
// ORVANE_A2_WORKERS: decimal, unset or not positive 3, at most 8.
u32 ParseNumWorkers(const char* value);
u32 NumWorkers();
// On when the first character is '1' (ORVANE_A2_SEC, ORVANE_A2_INDIRECT).
bool ParseFirstOne(const char* value);
bool SecondaryMode();
bool A2IndirectOn();
// ORVANE_NR_WORKER: first character '1' 1, '2' 2, else 0.
u32 ParseNrWorkerMode(const char* value);
u32 NrWorkerMode();
// ORVANE_LEAN_PERDRAW bits the translator reads at construction.
inline constexpr u32 kPerDrawAdaptive = 1u << 1;
inline constexpr u32 kPerDrawRetireIndex = (1u << 1) | (1u << 3);
inline constexpr u32 kPerDrawPool = 1u << 4;
u32 ParsePerDraw(const char* value);

// What construction checks before the translator turns on, in its order.
struct A2Gates {
    u32 mode = 0;
    int native_pass = 0;
    int gpu_mode = 0;
    bool native_ring = false;
    int native_pt = 0;
    int native_seg = 0;
    int native_coherent = 0;
    bool context_complete = false;
    bool vertex_input_dynamic = false;
};
// The text of the first failing gate; empty when all pass.
std::string_view OffReasonFor(const A2Gates& gates);

// Whether a draw writes a surface water scaling watches (`watched`: up to 8
// guest addresses, the first zero ends the list): the depth buffer, when
// depth test or write is on with a depth format and base, and either its
// size register names the watched 480x270 target or its address is watched;
// or a colour target of `colour_mask` with a base and format whose address
// is watched. Such draws stay on the rasterizer.
bool WritesWatchedSurface(const AmdGpu::Regs& regs, u32 colour_mask, std::span<const u64> watched);

// --- refusal reasons ------------------------------------------------------
enum Refusal : u32 {
    kOff = 0,
    kNotIndexed = 1,
    kIndirect = 2,
    kNoVariant = 3,
    kVariantKind = 4,
    kNoVi = 5,
    kNoJob = 6,
    kNoRing = 7,
    kStamp = 8,
    kLifetime = 9,
    kRecordFields = 10,
    kInheritedSlot = 11,
    kUnion = 12,
    kSlotKind = 13,
    kGuestLookup = 14,
    kIndexLookup = 15,
    kVertexLookup = 16,
    kRecordVsRegs = 17,
    kInstanceOffset = 18,
    kVertexOffset = 19,
    kRestartIndex = 20,
    kArena = 21,
    kStages = 22,
    kLayout = 23,
    kNoCmdOnce = 24,
    kColourGates = 25,
    kColourStages = 26,
    kColourImages = 27,
    kColourKeyHash = 28,
    kColourVertex = 29,
    kColourStream = 30,
    kMaterials = 31,
};
inline constexpr u32 kRefusalCount = 32;
// The reason's text; "?" above 31.
std::string_view RefusalName(u32 code);

// --- arena, regions and tick cells ----------------------------------------
using TickCell = std::shared_ptr<std::atomic<u64>>;
TickCell NewTickCell();

struct PendingRegion {
    u64 begin = 0;
    u64 end = 0;
    TickCell tick;
};

// One worker's arena record, zeroed by whoever owns the worker context;
// the translator creates the buffer on first use.
struct A2Arena {
    VkBuffer buffer = VK_NULL_HANDLE;
    u8* host = nullptr;
    u64 address = 0;
    u64 size = 0;
    u64 head = 0;
    std::vector<PendingRegion> pending;
    u64 front = 0;
};

inline constexpr u64 kArenaBytes = 0x800000;
inline constexpr u64 kRegionConstBytes = 1024;
inline constexpr u64 kRegionCommands = 1024;
inline constexpr u64 kRegionCount = 2304;
inline constexpr u64 kRegionHeadBytes = 2320;
inline constexpr u64 kClipBlockBytes = 96;
inline constexpr u32 kBatchDraws = 64;
inline constexpr u32 kDrawCommandBytes = 20;

// The region's constant block is the GPU-direct variants' "native_table":
// the translator binds it at the variant's table binding, and the words it
// writes are the ones the emitted shaders read (native_layout.h names them).
namespace RegionConst {
namespace Table = Shader::Native::Table;
inline constexpr u32 FirstRecord = Table::RingBase;           // record of the batch's first draw
inline constexpr u32 SlotMask = Table::RingMask;              // record = (first + draw) & mask
inline constexpr u32 BufferBase = Table::BufferWindowBase;    // + c: guest base bits 0..31
inline constexpr u32 StreamBase = Table::AttributeWindowBase; // + b
inline constexpr u32 UserDataMask = Table::UserDataOverrideMask;
inline constexpr u32 UnionMask = Table::BufferOverrideMask;     // 2 words, 40 bits
inline constexpr u32 UserDataValue = Table::UserDataOverride;   // + d
inline constexpr u32 UnionSize = Table::BufferSizeOverride;     // + c
inline constexpr u32 UnionGuestLow = Table::GuestLowOverride;   // + c
inline constexpr u32 UnionGuestHigh = Table::GuestHighOverride; // + c / 4, byte c % 4
inline constexpr u32 PageTable = Table::PageTableAddress;       // u64
inline constexpr u32 FaultBuffer = Table::FaultBufferAddress;   // u64
static_assert(Table::NumWords * 4 <= kRegionConstBytes);
static_assert(PageTable * 4 == 680 && FaultBuffer * 4 == 848 && UnionGuestHigh * 4 == 640);
} // namespace RegionConst

// Region sizes for a device's minimum storage-buffer offset alignment.
struct RegionLayout {
    u64 align = 256;
    u64 head = 0;
    u64 size = 0;
    static RegionLayout For(u64 min_storage_alignment);
};

// Reads the draw scheduler's last completed tick (at most once per call of
// the reservations below).
using CompletedTickFn = std::function<u64()>;

// Retires pending entries whose first position lies below `mark`, oldest
// first; false at the first whose tick cell holds 0 or a tick the GPU has
// not completed. With `by_index` the front index advances instead of the
// first entry being erased.
bool RetirePending(std::vector<PendingRegion>& pending, u64& front, u64 mark, bool by_index,
                   const CompletedTickFn& completed);

// Reserves `bytes` of the arena at the alignment (a region never straddles
// the arena's end: it starts the next lap); `open_begin` is the position
// where the open stretch began (~0: none). On success the head advances
// and `position`, `offset` (modulo the size) are set.
bool ReserveRegion(A2Arena& arena, u64 align, u64 bytes, u64 open_begin, bool by_index,
                   const CompletedTickFn& completed, u64& position, u64& offset);

// The worker record ring: 32,768 records of 704 bytes.
inline constexpr u64 kRecordRingRecords = 0x8000;
inline constexpr u64 kRecordRingBytes = 0x1600000;
struct RecordRing {
    u64 cursor = 0; // records written, monotonic
    std::vector<PendingRegion> pending;
    u64 front = 0;
};
// Room for one more record: free in the first lap; later the records one
// lap back must be retired. `open_first` is the record where the open
// stretch began (~0: none).
bool ReserveRecord(RecordRing& ring, u64 open_first, bool by_index,
                   const CompletedTickFn& completed);

// --- records --------------------------------------------------------------
inline constexpr u32 kGpuRecordWords = 176;
using GpuRecordWords = std::array<u32, kGpuRecordWords>;
// Builds the GPU record from the push data's user data, the buffer slots
// (mask, addresses, sizes) and the vertex streams (attributes and their
// addresses).
void BuildWorkerRecord(GpuRecordWords& out, const PushData& push, u64 slot_mask,
                       const std::array<u64, 40>& addresses, const std::array<u64, 40>& sizes,
                       u32 attribute_count,
                       const AmdGpu::CpSplit::VertexAttributeDerived* attributes,
                       const std::array<u64, 16>& stream_addresses);

// The material key's two hash words over `dwords`.
std::array<u64, 2> MaterialHash(std::span<const u32> dwords);

// RecordItemHash (the item hash native recording stores) is with the
// GPU-direct run rules (vk_native_run.h), SlotWrite (a write into the
// native-record GPU ring) with the rings (vk_native_gpu_ring.h).

struct StorageBinding {
    u32 binding = 0;
    VkBuffer buffer = VK_NULL_HANDLE;
    u64 offset = 0;
    u64 range = 0;
};

struct StretchBatch {
    u8 bind_pipeline = 0;
    u8 push_constants = 0;
    u8 descriptors = 0;
    u8 set_vertex_input = 0;
    u8 bind_index = 0;
    u8 bind_vertex_buffers = 0;
    u8 bind_extra_set = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    const Pipeline* heap_pipeline = nullptr;
    VkDescriptorSet committed = VK_NULL_HANDLE;
    std::array<u8, 120> push{};
    u32 storage_count = 0;
    std::array<StorageBinding, 44> storage{};
    u32 vertex_input_count = 0;
    std::array<VkVertexInputAttributeDescription2EXT, 16> attributes{};
    std::array<VkVertexInputBindingDescription2EXT, 16> bindings{};
    VkBuffer index = VK_NULL_HANDLE;
    u32 index_type = 0; // VkIndexType: 1 32-bit, 0 16-bit
    u32 vertex_buffer_count = 0;
    std::array<VkBuffer, 16> vertex_buffers{};
    std::array<u64, 16> vertex_offsets{};
    DynamicState dynamic;
    VkBuffer arena = VK_NULL_HANDLE;
    u64 commands_offset = 0;
    u64 count_offset = 0;
    u32 max_draws = 0;
    u32 zero = 0;
    VkBuffer argument = VK_NULL_HANDLE; // non-null: one plain indirect draw
    u64 argument_offset = 0;
    u64 index_offset = 0;

    StretchBatch();
};

struct ClipRecord {
    u64 sequence = 0;
    u32 enables = 0;
    std::array<float, 24> planes{};
};

struct StretchCmds {
    std::vector<StretchBatch> batches;
    VkDescriptorSet set = VK_NULL_HANDLE;
    std::array<std::array<u8, 128>, 8> variant_blocks{};
    std::vector<SlotWrite> slot_writes;
    std::vector<std::array<u64, 4>> inherited_slots;
    std::vector<ClipRecord> clips;
    std::vector<std::array<u64, 3>> formatted_slots;
};
// A fresh zeroed StretchCmds, or with `pooled` one from the process-wide
// recycling pool (its lists emptied, their storage kept).
std::shared_ptr<StretchCmds> MakeStretchCmds(bool pooled);
u64 PooledStretchCmds();

struct MaterialEntry {
    const void* pipeline = nullptr;
    u64 position = 0;
    u64 hash0 = 0;
    u64 hash1 = 0;
    u32 dwords = 0;
};

struct Stretch {
    u64 first_sequence = 0;
    std::shared_ptr<StretchCmds> cmds;
    u64 end_position = 0;
    TickCell tick;
    u64 buffer_generation = 0;
    std::vector<MaterialEntry> materials;
    std::vector<std::array<u64, 2>> texel_ranges;
    // Each indirect draw's record address and the indices it may read (the
    // span its index buffer was checked for): the replay reads a record as
    // it is only while no shader wrote it and its counts stay within them.
    std::vector<std::array<u64, 2>> indirect_records;
    std::vector<u8> back_owned;
    // The guest ranges the stretch reads that meet a lane probe, the probes'
    // generation when it opened, and whether every probe must be stamped.
    std::vector<std::array<u64, 2>> probe_ranges;
    u64 probe_generation = 0;
    u8 probe_overflow = 0;
    u32 resolved_mask = 0;
    u64 table_generation = 0;
    s32 bindless_set = 0;
    u64 kill_sequence = 0;
    std::vector<std::array<u8, 2>> material_counts;
    std::vector<u64> image_epochs;
    const void* pipeline = nullptr; // the variant the stretch renders with
    VkCommandBuffer secondary = VK_NULL_HANDLE;
    s32 secondary_set = 0;
    u32 inherit_colour_count = 0;
    std::array<VkFormat, 8> inherit_colour{};
    VkFormat inherit_depth = VK_FORMAT_UNDEFINED;
    VkFormat inherit_stencil = VK_FORMAT_UNDEFINED;
    // Bookkeeping.
    u64 last_sequence = 0;
    u32 draws = 0;
};

// --- what the translator reads --------------------------------------------
inline constexpr u32 GraphicsPipelineNoBinding = ~0u;

// A pipeline variant as the translator binds it.
struct A2Variant {
    bool present = false;
    bool colour = false; // a colour variant (else native)
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    const Pipeline* heap_pipeline = nullptr; // commits sets instead of pushing
    const void* id = nullptr;                // the variant's identity
    u32 record_binding = ~0u;
    u32 second_binding = ~0u;
    u32 const_binding = ~0u;
    u32 extra_binding = ~0u;
    u32 stream_binding = ~0u;
    u32 clip_binding = ~0u;
    bool ready = true;
    const Shader::Gcn::FetchShaderData* fetch = nullptr;
    // The render-target description: colour count, format words, depth.
    u32 colour_count = 0;
    std::array<u32, 8> colour_formats{};
    u32 depth_format_bits = 0;
    // Each colour target's write mask (bits 0..3: R, G, B, A).
    std::array<u32, 8> write_masks{0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
    // Without a variant: the pipeline's colour state (0 unchecked, 1
    // eligible, 2 refused), whether it was refused as untextured, and for an
    // eligible pipeline the missing-variant cause of its slots (28 + kind
    // not refused for a matching slot, 30 + all slots taken for none).
    u8 colour_state = 0;
    bool untextured = false;
    u32 slot_cause = 0;
};

// The texture table as a worker reads it: the published image and sampler
// records, their generation, the bindless set the records' slots belong to
// (-1: unknown), the sampler block's first index, and with
// ORVANE_TEX_TABLE_V2 the image epochs and kill sequence.
struct A2TextureTable {
    const VideoCore::TexTable::Records* records = nullptr;
    u64 generation = 0;
    s32 bindless_set = -1;
    u32 block_images = 0;
    std::span<const std::atomic<u32>> epochs;
    u64 kill_sequence = 0;
};
// A GPU-direct native variant's bindings as the translator binds them: its
// records, then its native table, one higher, as the region's constant
// block; it has no second binding. A binding the translator does not feed
// (the page-table report of ORVANE_NATIVE_PT=2) is an extra binding, which
// Take refuses ("variant kind"). GraphicsPipelineNoBinding marks one absent.
void SetNativeBindings(A2Variant& out, u32 records, u32 table, u32 report);

struct A2CachedBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    u64 guest_base = 0;
    u64 size = 0;
    u64 device_address = 0;
    bool read_only = false;
};

struct A2DeviceFacts {
    bool vertex_input_dynamic = false;
    bool maintenance7 = false;
    u64 min_storage_alignment = 16;
};

class A2Sources {
public:
    virtual ~A2Sources() = default;
    virtual A2DeviceFacts Device() = 0;
    virtual u64 CompletedTick() = 0;
    // The cached buffer holding the byte at `address`; false when none.
    virtual bool FindBuffer(u64 address, A2CachedBuffer& out) = 0;
    // The pipeline's variant (the native one when it has one).
    virtual A2Variant Variant(const void* pipeline) = 0;
    // The variant for a draw with these vertex inputs: the native one, else
    // the colour variant of the inputs' layout (sources without colour
    // variants answer as Variant(pipeline)).
    virtual A2Variant Variant(const void* pipeline,
                              const AmdGpu::CpSplit::VertexInputsPayload* inputs) {
        return Variant(pipeline);
    }
    // The pipeline's colour-target mask (bit i: target i is written).
    virtual u32 ColourTargetMask(const void* pipeline) {
        return 0xFF;
    }
    // A hash of the pipeline's key, for log lines.
    virtual u64 PipelineKeyHash(const void* pipeline) {
        return reinterpret_cast<u64>(pipeline);
    }
    virtual u64 BufferGeneration() {
        return 0;
    }
    // The page-table buffer (handle, device address) and the fault buffer's
    // device address.
    virtual VkBuffer PageTableBuffer() {
        return VK_NULL_HANDLE;
    }
    virtual u64 PageTableAddress() {
        return 0;
    }
    virtual u64 FaultAddress() {
        return 0;
    }
    // The GPU record buffer of native-record ring `ring` (its Vulkan handle).
    virtual VkBuffer GpuRecordBuffer(u32 ring) {
        return VK_NULL_HANDLE;
    }
    // A fresh arena: a host-coherent mapped buffer of `bytes`; false when
    // none can be made.
    virtual bool MakeArena(u64 bytes, A2Arena& arena) {
        return false;
    }
    // The worker record ring's memory; null when it cannot be made mapped
    // and coherent.
    virtual u8* MakeRecordRing(u64 bytes, VkBuffer& buffer) {
        return nullptr;
    }
    // Creates the eight secondary command pools and fills the ring's reset
    // and allocate functions; false (nothing left created) when a pool
    // cannot be made.
    virtual bool MakeSecondaryPools(struct SecondaryRing& ring) {
        return false;
    }
    // How many bytes from `address`, at most `size`, are mapped guest
    // memory (the runtime's clamp; vk_a2_take.cpp).
    virtual u64 MappedBytes(u64 address, u64 size);
    // The lane probes' generation, and their guest ranges [begin, end);
    // false when the lane probe is off or no probe exists.
    virtual u64 LaneProbeGeneration();
    virtual bool LaneProbeRanges(std::vector<std::array<u64, 2>>& ranges);
    // The texture table the worker resolves materials through; false when
    // it is off (ORVANE_TEX_TABLE unset or 0).
    virtual bool TextureTable(A2TextureTable& table);
    // How many indices an indexed indirect draw's index range covers
    // (ORVANE_IB_INDIRECT_CAP), or 0: the index-count register applies.
    virtual u32 IndirectIndexCapacity(const AmdGpu::Regs& regs);
    // Why the pipeline has no native variant (empty when unknown), for the
    // indirect census's log line.
    virtual std::string NativeRefusalText(const void* pipeline, const AmdGpu::Regs& regs) {
        return {};
    }
};

struct WorkerContext {
    const Instance* instance = nullptr;
    Scheduler* scheduler = nullptr;
    VideoCore::BufferCache* buffer_cache = nullptr;
    A2Arena* arena = nullptr;
    u32 worker_index = 0;
    // The GPU-direct path's record rings: the buffers a batch binds as its
    // records (null: no ring has a buffer, every draw is refused "no ring").
    const NativeGpuRings* gpu_rings = nullptr;
    // Stand-ins for the caches; null: the real ones above.
    A2Sources* sources = nullptr;
};

// One draw handed to the translator.
struct DrawIn {
    const void* pipeline = nullptr; // the GraphicsPipeline the front found
    u8 indexed = 0;
    u8 indirect = 0;
    u32 first_index = 0;
    const AmdGpu::CpSplit::BoundStages* stages = nullptr;
    const AmdGpu::CpSplit::VertexInputsPayload* vertex_inputs = nullptr;
    u32 ring_word = 0;
    u32 index_word = 0;
    u64 front_pipeline = 0;
    u64 sequence = 0;
    u64 position = 0;
    u64 indirect_address = 0;
};

// Census positions beside the refusal counters.
inline constexpr u32 kCauseCount = 48;
// Union slots, whose V# the ring entry inherits (it came from registers the
// game's thread did not see): refused ("union") by size, for want of a
// buffer, or for an offset of 4 GiB or more; draws taken with such slots
// and with clip planes.
inline constexpr u32 kCauseInheritedSize = 9;
inline constexpr u32 kCauseInheritedNoBuffer = 10;
inline constexpr u32 kCauseInheritedOffset = 11;
inline constexpr u32 kCauseTakenInherited = 12;
inline constexpr u32 kCauseTakenClip = 13;
// Materials the worker resolved through the texture table, and misses.
inline constexpr u32 kCauseTableResolved = 14;
inline constexpr u32 kCauseTableMissed = 15;
// Indirect draws refused while ORVANE_A2_INDIRECT is off, by cause: no
// vertex inputs; a per-instance attribute; the pipeline's colour state
// (unchecked, eligible, refused untextured or textured); for an eligible
// pipeline its colour-variant slot (a slot refused for good, a variant
// present, a slot still without variant, no slot of the inputs' layout);
// and such draws without a pipeline.
inline constexpr u32 kCauseIndirectNoVi = 34;
inline constexpr u32 kCauseIndirectInstanced = 35;
inline constexpr u32 kCauseIndirectUnchecked = 36;
inline constexpr u32 kCauseIndirectEligible = 37;
inline constexpr u32 kCauseIndirectUntextured = 38;
inline constexpr u32 kCauseIndirectTextured = 39;
inline constexpr u32 kCauseIndirectSlotRefused = 40;
inline constexpr u32 kCauseIndirectVariant = 41;
inline constexpr u32 kCauseIndirectSlotEmpty = 42;
inline constexpr u32 kCauseIndirectNoSlot = 43;
inline constexpr u32 kCauseIndirectNoPipeline = 44;

// The indirect census of a draw refused while ORVANE_A2_INDIRECT is off:
// its cause and, for an eligible pipeline, its slot's sub-cause (0: none).
struct IndirectCensus {
    u32 cause = 0;
    u32 sub = 0;
};
IndirectCensus IndirectCauseOf(bool has_pipeline,
                               const AmdGpu::CpSplit::VertexInputsPayload* inputs,
                               const A2Variant& variant);

// A buffer slot's range against the cached buffer found at its start
// (`found` false: none): what the translator answers. `big_binds` is
// worker-record mode 1 with ORVANE_NR_WORKER_BIG on, which lets a V# above
// 64 MiB be bound when its start lies in a cached buffer.
enum class SlotLookup : u32 {
    Ok,
    OkBig, // a V# above 64 MiB bound by the waiver
    SizeZero,
    OverSpan,
    NoBuffer,
    BelowBuffer,
    PastEnd4K,
    PastEnd64K,
    PastEndMore,
};
SlotLookup CheckGuestSlot(u64 address, u64 size, bool found, const A2CachedBuffer& buffer,
                          bool big_binds);
// Adds a slot's answer to the lean window's refusal details: no buffer,
// outside its buffer, or bound by the waiver (the guest-lookup fallback).
void CountSlotLookup(SlotLookup lookup);

// The process-wide count of colour sub-batches that read a vertex stream
// through the page table; true when this one brought it to a power of two
// (the q18 line is then logged).
bool NoteColourSubBatch(bool page_table_streams);
u64 PageTableColourSubBatches();

// The translator a worker owns.
class StretchTranslator {
public:
    explicit StretchTranslator(const WorkerContext& context);
    ~StretchTranslator();
    StretchTranslator(const StretchTranslator&) = delete;
    StretchTranslator& operator=(const StretchTranslator&) = delete;

    // True when the draw joined the open stretch (opening one when none is);
    // false when refused, the reason counted and kept in `last_refusal`.
    bool TakeDraw(const AmdGpu::Regs& regs, const DrawIn& draw);
    // The open stretch, closed; null when none is open.
    std::unique_ptr<Stretch> EndStretch();

    bool On() const;
    // Why construction left the translator off (empty when on).
    const std::string& OffReason() const;
    // The worker record ring's statistics line (empty below Info).
    std::string NrwLine() const;
    void NrwLog() const;
    bool SecondariesOn() const;

    // Counted by the owning worker (`CountRefusal`), read by the back's census
    // while it runs (`RefusalCount`).
    std::array<u64, kRefusalCount> refusals{};
    void CountRefusal(u32 reason) {
        std::atomic_ref<u64> cell{refusals[reason]};
        cell.store(cell.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    u64 RefusalCount(u32 reason) const {
        return std::atomic_ref<u64>{const_cast<u64&>(refusals[reason])}.load(
            std::memory_order_relaxed);
    }
    std::array<u64, kCauseCount> causes{};
    u64 ring_binds = 0;
    u64 draws_taken = 0;
    u64 batches = 0;
    u64 colour_sub_batches = 0;
    s32 last_refusal = -1;

    struct Impl;
    Impl* impl = nullptr;
};

// --- replay ---------------------------------------------------------------
struct SecondaryCounters {
    std::atomic<u64> recorded{0};
    std::atomic<u64> not_recorded{0};
    std::atomic<u64> skipped{0};
    std::atomic<u64> pool_resets{0};
    // The back's replays of lean stretches: secondaries executed, and
    // replays that recorded the batches instead because the stretch had no
    // secondary, the bindless set had moved or the rendering differed.
    std::atomic<u64> executed{0};
    std::atomic<u64> closure_none{0};
    std::atomic<u64> closure_set_moved{0};
    std::atomic<u64> closure_pass_differs{0};
};
extern SecondaryCounters g_sec_c;

// Copies each slot write's colour-variant block into its GPU record.
void WriteSlots(const StretchCmds& cmds);
// Records every batch in order; `extra` is bound at set 1 where a batch
// asks for it.
void RecordBatches(const StretchCmds& cmds, VkDescriptorSet extra, vk::CommandBuffer cmd,
                   const Instance& instance);
// WriteSlots, then RecordBatches with the stretch's own set.
void Replay(const StretchCmds& cmds, vk::CommandBuffer cmd, const Instance& instance);
// Commits a set for every batch of a heap pipeline: `commit` makes and
// writes one from the batch's writes (a null set: the heap is exhausted).
using SetCommitter =
    std::function<VkDescriptorSet(const Pipeline& pipeline, std::vector<vk::WriteDescriptorSet>&)>;
bool CommitSets(StretchCmds& cmds, const SetCommitter& commit);
bool CommitSets(StretchCmds& cmds);

// The eight secondary pools' rotation, kept apart from Vulkan so that the
// waiting rule can be tested: a pool hands out up to 64 buffers; the next
// pool is reused only when every tick cell recorded into it holds a tick
// the GPU completed.
struct SecondaryPool {
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> buffers;
    u32 handed = 0;
    std::vector<TickCell> ticks;
};
inline constexpr u32 kSecondaryPools = 8;
inline constexpr u32 kSecondariesPerPool = 64;
struct SecondaryRing {
    std::array<SecondaryPool, kSecondaryPools> pools;
    u32 current = 0;
    // Resets a pool's Vulkan pool; allocates one secondary (null: failure).
    std::function<void(VkCommandPool)> reset;
    std::function<VkCommandBuffer(VkCommandPool)> allocate;

    VkCommandBuffer Acquire(const TickCell& tick, const CompletedTickFn& completed);
};

} // namespace Vulkan::A2
