// The A2 translator's switches, refusal names, construction, arena and
// record-ring reservations, stretch closing and secondary command buffers.
#include "video_core/renderer_vulkan/a2/vk_a2.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/diagnostics/a2_refusal_names.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/a2/vk_a2_impl.h"
#include "video_core/renderer_vulkan/device/vk_bindless.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_variant.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {
// These flags are defined elsewhere and declared here by hand, so each type must match its
// definition exactly: a mismatch would link without complaint. Construct copies them into an
// A2Gates value once, so a later change does not switch an existing translator on or off.
extern int g_native_pass;
extern bool g_native_colour;
extern u64 g_native_colour_diag;
} // namespace VideoCore
namespace AmdGpu::NativeRec {
extern int g_gpu_mode;
}
namespace Shader {
extern bool g_native_ring;
extern int g_native_pt;
extern int g_native_seg;
} // namespace Shader

namespace AmdGpu::NativeRec {

// Unset gives 4096, and set values end up between 1 and 16384. Text that does not start with a
// number parses as 0 and so gives 1, like "0", "1" and negatives, while "20000" is cut to 16384.
u32 ParseLifetimeWindow(const char* value) {
    if (value == nullptr) {
        return 4096;
    }
    const long n = std::strtol(value, nullptr, 10);
    if (n < 2) {
        return 1;
    }
    return static_cast<u32>(std::min<long>(n, 16384));
}

u32 LifetimeWindow() {
    // The static is initialised on the first call, safely across threads, and keeps its value for
    // the life of the process. Changing the environment afterwards has no effect. The other cached
    // switches below work the same way.
    static const u32 window = ParseLifetimeWindow(std::getenv("ORVANE_NR_WINDOW"));
    return window;
}

} // namespace AmdGpu::NativeRec

namespace Vulkan::A2 {

// --- switches -------------------------------------------------------------

u32 ParseMode(const char* value) {
    // Only a string of exactly one character counts, so "12" and "1 " give 0. The order of the
    // tests matters: value[1] may be read only once value[0] is known not to be the terminator.
    if (value == nullptr || value[0] == '\0' || value[1] != '\0') {
        return 0;
    }
    return value[0] == '1' ? 1 : value[0] == '2' ? 2 : 0;
}

u32 Mode() {
    static const u32 mode = ParseMode(std::getenv("ORVANE_A2"));
    return mode;
}

u32 ParseNumWorkers(const char* value) {
    if (value == nullptr) {
        return 3;
    }
    const long n = std::strtol(value, nullptr, 10);
    // Zero, negative and non-numeric values fall back to the default of 3 instead of turning the
    // workers off, so the result is always from 1 to 8.
    if (n <= 0) {
        return 3;
    }
    return static_cast<u32>(std::min<long>(n, 8));
}

u32 NumWorkers() {
    static const u32 n = ParseNumWorkers(std::getenv("ORVANE_A2_WORKERS"));
    return n;
}

bool ParseFirstOne(const char* value) {
    // Only the first character is looked at, so "1", "10" and "1x" all count as on. Unset and
    // empty count as off, as does "true".
    return value != nullptr && value[0] == '1';
}

bool SecondaryMode() {
    static const bool on = ParseFirstOne(std::getenv("ORVANE_A2_SEC"));
    return on;
}

bool A2IndirectOn() {
    static const bool on = ParseFirstOne(std::getenv("ORVANE_A2_INDIRECT"));
    return on;
}

u32 ParseNrWorkerMode(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    // Unlike ParseMode, this ignores what follows the first character: "12" gives 1 here but 0
    // there.
    return value[0] == '1' ? 1 : value[0] == '2' ? 2 : 0;
}

u32 NrWorkerMode() {
    static const u32 mode = ParseNrWorkerMode(std::getenv("ORVANE_NR_WORKER"));
    return mode;
}

u32 ParsePerDraw(const char* value) {
    // The result is a set of bits which Construct tests with the kPerDraw masks. It is parsed as
    // decimal, so a value written as "0x4" stops at the x and gives 0.
    return value == nullptr ? 0 : static_cast<u32>(std::strtoul(value, nullptr, 10));
}

// Returns the first gate that fails, or an empty view when all pass. The views point at string
// literals, so they stay valid without a copy. Construct calls this twice, first with
// vertex_input_dynamic assumed true and then with the device's answer, so a switch that is off is
// reported before any device query.
std::string_view OffReasonFor(const A2Gates& g) {
    if (g.mode == 0) {
        return "ORVANE_A2 off";
    }
    if (g.native_pass != 1) {
        return "ORVANE_NATIVE_PASS != 1";
    }
    if (g.gpu_mode != 1 || !g.native_ring) {
        return "ORVANE_NATIVE_GPU_DIRECT != 1";
    }
    if (g.native_pt != 1) {
        return "ORVANE_NATIVE_PT != 1";
    }
    if (g.native_seg != 0) {
        return "ORVANE_NATIVE_SEG on (list-addressed records)";
    }
    if (g.native_coherent == 0) {
        return "ORVANE_NATIVE_COHERENT off";
    }
    if (!g.context_complete) {
        return "context incomplete";
    }
    if (!g.vertex_input_dynamic) {
        return "no dynamic vertex input";
    }
    return {};
}

bool WritesWatchedSurface(const AmdGpu::Regs& regs, u32 colour_mask, std::span<const u64> watched) {
    const auto is_watched = [&](u64 address) {
        for (const u64 w : watched) {
            // A zero entry ends the watched list, so addresses placed after one are not seen. It
            // also means address 0 can never match.
            if (w == 0) {
                return false;
            }
            if (w == address) {
                return true;
            }
        }
        return false;
    };
    constexpr u32 kDbZReadBase = 0xA012;
    constexpr u32 kDbDepthSize = 0xA016;
    // The low 11 bits hold the width in tiles minus one and the next 11 the height: 59 gives 60
    // tiles or 480 pixels, and 33 gives 34 tiles or 272 lines, which is 270 rounded up to whole
    // tiles.
    constexpr u32 kWatchedDepthSize = 0x1083B; // 480x270 in 8x8 tiles
    const u32 depth_control = regs[AmdGpu::Reg::DbDepthControl];
    const bool depth_used = (depth_control & 0x6) != 0; // test or write
    const u32 depth_base = regs[kDbZReadBase];
    // A bound depth surface counts only if depth test or write is on, its format is not 0 and its
    // base is not 0. After that the size alone is enough, so this can return true even with an
    // empty watched list. The base register counts in 256-byte units, hence the shift by 8.
    if (depth_used && (regs[AmdGpu::Reg::DbZInfo] & 3) != 0 && depth_base != 0 &&
        ((regs[kDbDepthSize] & 0x3FFFFF) == kWatchedDepthSize ||
         is_watched(u64{depth_base} << 8))) {
        return true;
    }
    constexpr u32 kViewFromBase = 3;
    constexpr u32 kInfoFromBase = 4;
    for (u32 n = 0; n < AmdGpu::Reg::NumColorBuffers; ++n) {
        if ((colour_mask & (1u << n)) == 0) {
            continue;
        }
        const u32 at = AmdGpu::Reg::CbColorBase(n);
        const u32 base = regs[at];
        const u32 info = regs[at + kInfoFromBase];
        // A target with no base or with a format field of 0 is treated as unbound, even if its bit
        // is set in colour_mask.
        if (base == 0 || ((info >> 2) & 0x1F) == 0) {
            continue;
        }
        u64 address = u64{base} << 8;
        // With this bit set, the low byte of the view register supplies the address bits below the
        // 256-byte unit. A base of 0x12345 with a view byte of 0x40 gives 0x1234540, whereas
        // without the bit the address is 0x1234500.
        if ((info & 0x80) != 0) {
            address += regs[at + kViewFromBase] & 0xFF;
        }
        if (is_watched(address)) {
            return true;
        }
    }
    return false;
}

std::string_view RefusalName(u32 code) {
    // Ties the name table to the number of codes at compile time, so a code added without a name
    // does not build. Codes from outside the range get "?" at run time instead of reading past the
    // table.
    static_assert(AmdGpu::kA2RefusalNames.size() == kRefusalCount);
    return code < kRefusalCount ? AmdGpu::kA2RefusalNames[code] : "?";
}

TickCell NewTickCell() {
    // The cell starts at 0, which RetirePending and SecondaryRing::Acquire read as "no tick known
    // yet", so whatever it guards stays reserved. One cell is shared by a stretch's arena entry,
    // its record ring entry and the pool its secondary came from, so a single store releases all
    // three to the completion check.
    return std::make_shared<std::atomic<u64>>(0);
}

// The alignment is at least 16, so a device value of 0 cannot cause a division by zero. The
// rounding uses division and therefore also works when the alignment is not a power of two: with
// 64, 100 becomes 128. Both the clip block after the head and a region placed directly after
// another start on an aligned offset.
RegionLayout RegionLayout::For(u64 min_storage_alignment) {
    RegionLayout out;
    out.align = std::max<u64>(16, min_storage_alignment);
    const auto up = [&](u64 v) { return (v + out.align - 1) / out.align * out.align; };
    out.head = up(kRegionHeadBytes);
    out.size = up(out.head + kClipBlockBytes);
    return out;
}

// --- reservations ---------------------------------------------------------

bool RetirePending(std::vector<PendingRegion>& pending, u64& front, u64 mark, bool by_index,
                   const CompletedTickFn& completed) {
    bool read = false;
    u64 done = 0;
    u64 at = by_index ? front : 0;
    while (at < pending.size() && pending[at].begin < mark) {
        // An entry without a cell is given tick 1, so it still has to wait until the completed
        // tick reaches 1. The acquire load pairs with a release store by whoever publishes the
        // tick.
        const u64 tick = pending[at].tick ? pending[at].tick->load(std::memory_order_acquire) : 1;
        if (tick == 0) {
            return false;
        }
        // The completed tick is fetched only when an entry needs it, and at most once per call, so
        // the whole loop judges entries against the same value.
        if (!read) {
            done = completed();
            read = true;
        }
        if (done < tick) {
            return false;
        }
        // In this mode finished entries are stepped over through front instead of being erased one
        // at a time, which would shift the whole vector each time. The cell is dropped at once
        // because the dead entry may remain in the vector for a while.
        if (by_index) {
            pending[at].tick.reset();
            ++at;
            front = at;
            if (front >= pending.size()) {
                pending.clear();
                front = 0;
                // The dead prefix is removed once it has at least 64 entries and makes up half the
                // vector or more. With 128 entries this happens when front reaches 64: the 64 live
                // ones move down and both indices restart at 0.
                at = 0;
            } else if (front > 63 && front * 2 >= pending.size()) {
                pending.erase(pending.begin(), pending.begin() + static_cast<s64>(front));
                front = 0;
                at = 0;
            }
        } else {
            pending.erase(pending.begin());
        }
    }
    return true;
}

// Positions grow without limit and the buffer offset is the position modulo the arena size, so
// laps can be compared by plain subtraction. On failure head, position and offset are left as they
// were. Offsets keep the alignment on later laps only if the arena size is a multiple of align.
bool ReserveRegion(A2Arena& arena, u64 align, u64 bytes, u64 open_begin, bool by_index,
                   const CompletedTickFn& completed, u64& position, u64& offset) {
    const u64 size = arena.size;
    if (size == 0 || bytes > size) {
        return false;
    }
    const u64 aligned = (arena.head + align - 1) / align * align;
    const u64 r = aligned % size;
    // A region may not straddle the end of the arena, so one that does not fit is moved to the
    // start of the next lap. With size 1024, head 1000, align 16 and 100 bytes, aligned is 1008,
    // start becomes 1024 and the offset 0.
    const u64 start = r + bytes > size ? aligned + size - r : aligned;
    const u64 new_head = start + bytes;
    // The open stretch is not in pending yet, so RetirePending cannot protect it. This check
    // refuses a region that would run round the arena and overwrite the stretch's own beginning.
    if (open_begin != ~0ull && new_head - open_begin > size) {
        return false;
    }
    // On the first lap there is nothing to overwrite. After that, everything that begins below
    // new_head - size lies under the new region: with a head of 1124 in an arena of 1024, the
    // entries beginning below 100 must have completed.
    if (new_head > size &&
        !RetirePending(arena.pending, arena.front, new_head - size, by_index, completed)) {
        return false;
    }
    arena.head = new_head;
    position = start;
    offset = start % size;
    return true;
}

// Checks that the record at the cursor may be written, but does not advance the cursor. Below
// kRecordRingRecords the ring has not wrapped and the answer is yes at once.
bool ReserveRecord(RecordRing& ring, u64 open_first, bool by_index,
                   const CompletedTickFn& completed) {
    if (ring.cursor + 1 < kRecordRingRecords + 1) {
        return true;
    }
    // Writing record cursor replaces record cursor - kRecordRingRecords, so everything up to and
    // including that one must be finished. When the cursor equals the ring's length, need is 1 and
    // the stretch that holds record 0 must have completed. The open stretch is not in pending, so
    // it is checked separately and refused.
    const u64 need = ring.cursor - (kRecordRingRecords - 1);
    if (open_first != ~0ull && open_first < need) {
        return false;
    }
    return RetirePending(ring.pending, ring.front, need, by_index, completed);
}

// --- records --------------------------------------------------------------

void BuildWorkerRecord(GpuRecordWords& out, const PushData& push, u64 slot_mask,
                       const std::array<u64, 40>& addresses, const std::array<u64, 40>& sizes,
                       u32 attribute_count,
                       const AmdGpu::CpSplit::VertexAttributeDerived* attributes,
                       const std::array<u64, 16>& stream_addresses) {
    // Slots that are skipped below must read as address 0 and size 0, so the record is cleared
    // first instead of keeping what an earlier draw left in it.
    out.fill(0);
    u8* bytes = reinterpret_cast<u8*>(out.data());
    // The first 16 words are the 64 bytes of user data, which is why the slot addresses start at
    // word 16.
    std::memcpy(out.data(), push.ud_regs.data(), 64);
    for (u32 c = 0; c < 40; ++c) {
        if (((slot_mask >> c) & 1) == 0) {
            continue;
        }
        // An address is split into a low word and one byte for bits 32 to 39; higher bits are
        // dropped. Slot 3 at 0x1234567800 writes 0x34567800 to word 19 and 0x12 to byte 643. Sizes
        // are limited to 32 bits, as a plain cast would turn exactly 4 GB into 0.
        out[16 + c] = static_cast<u32>(addresses[c]);
        out[56 + c] = static_cast<u32>(std::min<u64>(sizes[c], 0xFFFFFFFF));
        bytes[640 + c] = static_cast<u8>(addresses[c] >> 32);
    }
    const u32 n = std::min<u32>(attribute_count, 16);
    for (u32 i = 0; i < n; ++i) {
        // Streams are read in attribute order but stored by shader location, so attribute 0 at
        // location 5 fills words 101 and 117 and byte 685. Locations above 15 are skipped because
        // they would run into the next block of the record. The size is written as the largest
        // 32-bit value, not a real length.
        const u32 b = attributes[i].location;
        if (stream_addresses[i] == 0 || b > 15) {
            continue;
        }
        out[96 + b] = static_cast<u32>(stream_addresses[i]);
        out[112 + b] = 0xFFFFFFFF;
        bytes[680 + b] = static_cast<u8>(stream_addresses[i] >> 32);
    }
}

// Runs two differently mixed 64-bit hashes over the same words, giving a 128-bit result that
// depends on order. The length goes into both seeds, so inputs that differ only in trailing zero
// words start from different states. The right shifts carry high bits back down, since
// multiplication only spreads them upwards.
std::array<u64, 2> MaterialHash(std::span<const u32> dwords) {
    const u64 n = dwords.size();
    u64 h1 = 0x9E3779B97F4A7C15ull ^ n;
    u64 h2 = n + 0xC2B2AE3D27D4EB4Full;
    for (const u32 w : dwords) {
        h1 = (h1 ^ w) * 0x100000001B3ull;
        h1 ^= h1 >> 29;
        h2 = (h2 + w) * 0xFF51AFD7ED558CCDull;
        h2 ^= h2 >> 33;
    }
    return {h1, h2};
}

StretchBatch::StretchBatch() {
    // The structure types are set once here, so code that fills an entry later must assign its
    // fields and not replace the whole structure with a zeroed one. The clearing beforehand also
    // makes pNext null.
    for (auto& a : attributes) {
        a = {};
        a.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
    }
    for (auto& b : bindings) {
        b = {};
        b.sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
    }
}

// --- the StretchCmds pool -------------------------------------------------

namespace {
std::mutex g_a2_cmds_mutex;
std::vector<std::unique_ptr<StretchCmds>> g_a2_cmds_pool;

// The deleter of pooled StretchCmds, run on whichever thread drops the last reference, hence the
// mutex. Objects whose vectors grew past these capacities are freed, so one huge stretch does not
// pin its memory in the pool.
void A2CmdsReturn(StretchCmds* cmds) {
    const bool small = cmds->batches.capacity() <= 32 && cmds->slot_writes.capacity() <= 4096 &&
                       cmds->inherited_slots.capacity() <= 4096 && cmds->clips.capacity() <= 4096 &&
                       cmds->formatted_slots.capacity() <= 4096;
    // Declared before the lock so that it is destroyed after it: when the pool already holds 1024
    // objects, this one is deleted with the mutex released.
    std::unique_ptr<StretchCmds> owned{cmds};
    if (!small) {
        return;
    }
    std::scoped_lock lock{g_a2_cmds_mutex};
    if (g_a2_cmds_pool.size() < 1024) {
        g_a2_cmds_pool.push_back(std::move(owned));
    }
}
} // namespace

// Hands out an empty StretchCmds, either plain or with A2CmdsReturn as its deleter. Only the pop
// is done under the mutex; the clearing happens after the object has left the pool.
std::shared_ptr<StretchCmds> MakeStretchCmds(bool pooled) {
    if (!pooled) {
        return std::make_shared<StretchCmds>();
    }
    std::unique_ptr<StretchCmds> cmds;
    {
        std::scoped_lock lock{g_a2_cmds_mutex};
        if (!g_a2_cmds_pool.empty()) {
            cmds = std::move(g_a2_cmds_pool.back());
            g_a2_cmds_pool.pop_back();
        }
    }
    if (cmds) {
        // A reused object is reset here and not when it is returned, so a field added to
        // StretchCmds must also be cleared here or it carries over from an earlier stretch.
        // clear() keeps the capacity, so the vectors need not grow again.
        cmds->batches.clear();
        cmds->set = VK_NULL_HANDLE;
        for (auto& block : cmds->variant_blocks) {
            block.fill(0);
        }
        cmds->slot_writes.clear();
        cmds->inherited_slots.clear();
        cmds->clips.clear();
        cmds->formatted_slots.clear();
    } else {
        cmds = std::make_unique<StretchCmds>();
    }
    return std::shared_ptr<StretchCmds>(cmds.release(), A2CmdsReturn);
}

u64 PooledStretchCmds() {
    std::scoped_lock lock{g_a2_cmds_mutex};
    return g_a2_cmds_pool.size();
}

void SetNativeBindings(A2Variant& out, u32 records, u32 table, u32 report) {
    out.record_binding = records;
    // A native variant is given no second binding, whereas DescribeColourVariant puts the vertex
    // buffer there.
    out.second_binding = GraphicsPipelineNoBinding;
    out.const_binding = table;
    out.extra_binding = report;
}

// --- the real sources -------------------------------------------------------

namespace {

// The render-target description of a pipeline's key.
void DescribeTargets(const GraphicsPipeline& pipeline, A2Variant& out) {
    const auto& key = pipeline.Key();
    out.colour_count = std::min<u32>(key.num_color_attachments, 8);
    for (u32 i = 0; i < out.colour_count; ++i) {
        out.colour_formats[i] = key.color_formats[i].Word();
    }
    // Keeps three bits, which RecordSecondary splits again: bits 0 and 1 are the depth format and
    // bit 2 says whether there is stencil.
    out.depth_format_bits = key.depth_bits & 7;
    out.write_masks = key.write_masks;
}

// A colour variant as the translator binds it: its records at t, its
// vertex buffer at t + 1 (the translator's second binding) and its table
// at t + 2 (the region's constant block). Its images and samplers must
// come from the bindless tables, whose indices the translator writes into
// the material: a variant that keeps them in its own layout (a device
// without descriptor indexing) is not ready unless it has none.
void DescribeColourVariant(const GraphicsPipeline& v, A2Variant& out) {
    out.present = true;
    out.colour = true;
    out.id = &v;
    out.pipeline = v.Handle();
    out.layout = v.GetLayout();
    // Set only for a variant that does not use push descriptors. RecordSecondary leaves out the
    // secondary for a stretch that contains a batch with such a pipeline.
    out.heap_pipeline = v.UsesPushDescriptors() ? nullptr : &v;
    out.fetch = v.FetchShader().get();
    out.record_binding = v.NativeRecordsBinding();
    out.second_binding = v.GpuDirectBindingOf(GraphicsPipeline::kVertexBinding);
    out.const_binding = v.GpuDirectBindingOf(GraphicsPipeline::kTableBinding);
    out.extra_binding = v.GpuDirectBindingOf(GraphicsPipeline::kPageReportBinding);
    out.stream_binding = v.GpuDirectBindingOf(GraphicsPipeline::kSecondVertexBinding);
    bool textured = false;
    for (const auto stage : {Shader::LogicalStage::Fragment, Shader::LogicalStage::Vertex}) {
        const Shader::Info* info = v.GetStage(stage);
        textured |= info != nullptr && (!info->images.empty() || !info->samplers.empty());
    }
    out.ready = v.UsesBindless() || !textured;
    DescribeTargets(v, out);
}

// Answers the translator's questions from the real device, scheduler and buffer cache; Construct
// creates it only when the context brings no sources of its own. It keeps references, so those
// objects must outlive it. It owns the arena and record ring buffers, so the handles and host
// pointers it gives out are valid only while it lives.
class A2DeviceSources final : public A2Sources {
public:
    A2DeviceSources(const Instance& instance_, Scheduler& scheduler_,
                    VideoCore::BufferCache& cache_, const NativeGpuRings* rings_)
        : instance{instance_}, scheduler{scheduler_}, cache{cache_}, rings{rings_} {}

    A2DeviceFacts Device() override {
        A2DeviceFacts facts;
        facts.vertex_input_dynamic = instance.IsVertexInputDynamicStateSupported();
        facts.maintenance7 = instance.IsMaintenance7Supported();
        facts.min_storage_alignment =
            instance.GetProperties().limits.minStorageBufferOffsetAlignment;
        return facts;
    }
    u64 CompletedTick() override {
        return scheduler.GetMasterSemaphore()->ReadGpuTick();
    }
    // Looks up the 16 KB page of the address: 0x12345678 is page 0x48D1. The buffer found there
    // need not contain the address itself, so the range is tested last. When only that test fails,
    // out is already filled in, and the caller can see how far outside the address lies.
    bool FindBuffer(u64 address, A2CachedBuffer& out) override {
        if (address >= (u64{1} << 40)) {
            return false;
        }
        const Common::SlotId id = cache.PageTable().Find(address >> 14);
        if (!id || !cache.IsLive(id)) {
            return false;
        }
        const VideoCore::Buffer& buffer = cache.GetBuffer(id);
        out.buffer = buffer.Handle();
        out.guest_base = buffer.CpuAddr();
        out.size = buffer.SizeBytes();
        out.device_address = 0;
        out.read_only = false;
        return address >= out.guest_base && address < out.guest_base + out.size;
    }
    A2Variant Variant(const void* pipeline) override {
        A2Variant out;
        const auto* graphics = static_cast<const GraphicsPipeline*>(pipeline);
        if (graphics == nullptr) {
            return out;
        }
        if (graphics->native_variant == nullptr) {
            // No variant to offer; the targets are still described, as a
            // stretch's secondary reads them from the variant it draws with
            // (which has none of its own).
            DescribeTargets(*graphics, out);
            return out;
        }
        const GraphicsPipeline& v = *graphics->native_variant;
        out.present = true;
        out.id = &v;
        out.pipeline = v.Handle();
        out.layout = v.GetLayout();
        out.heap_pipeline = v.UsesPushDescriptors() ? nullptr : &v;
        out.fetch = v.FetchShader().get();
        SetNativeBindings(out, v.NativeRecordsBinding(),
                          v.GpuDirectBindingOf(GraphicsPipeline::kTableBinding),
                          v.GpuDirectBindingOf(GraphicsPipeline::kPageReportBinding));
        DescribeTargets(v, out);
        return out;
    }
    // Tries the native variant first and looks for a colour variant only if there is none. The
    // colour variant is chosen by vertex layout, so one pipeline can have several. When none is
    // found, slot_cause says why and present stays unset.
    A2Variant Variant(const void* pipeline,
                      const AmdGpu::CpSplit::VertexInputsPayload* inputs) override {
        A2Variant out = Variant(pipeline);
        const auto* graphics = static_cast<const GraphicsPipeline*>(pipeline);
        if (out.present || graphics == nullptr) {
            return out;
        }
        const NativeColourVariants& colours = graphics->native_colour;
        out.colour_state = colours.state.load(std::memory_order_acquire);
        out.untextured = colours.untextured.load(std::memory_order_acquire);
        if (out.colour_state != kColourEligible) {
            return out;
        }
        const NativeColourSlot* slot = nullptr;
        // Inputs that are missing or have more than 16 attributes get no lookup and end up with
        // the same causes as a layout that has no slot.
        if (inputs != nullptr && inputs->attribute_count <= 16) {
            slot = colours.Find(
                NativeColourLayoutKey({inputs->attributes.data(), inputs->attribute_count}));
        }
        if (slot == nullptr) {
            // 31 means that no slot is left for a new layout, 30 that this layout simply has none
            // yet.
            out.slot_cause = colours.AllTaken() ? 31 : 30;
            return out;
        }
        const GraphicsPipeline* built = slot->variant.load(std::memory_order_acquire);
        if (built == nullptr) {
            built = slot->set_variant.load(std::memory_order_acquire);
        }
        if (built == nullptr) {
            // The slot exists but holds no pipeline: 28 if it was refused, 29 in any other state,
            // where a variant may still appear.
            out.slot_cause = slot->state.load(std::memory_order_acquire) != kSlotRefused ? 29 : 28;
            return out;
        }
        DescribeColourVariant(*built, out);
        return out;
    }
    u32 ColourTargetMask(const void* pipeline) override {
        const auto* graphics = static_cast<const GraphicsPipeline*>(pipeline);
        // Without a pipeline all eight targets are taken as written, the cautious answer for a
        // caller that looks for writes to a surface.
        return graphics == nullptr ? 0xFF : graphics->Key().mrt_mask;
    }
    std::string NativeRefusalText(const void* pipeline, const AmdGpu::Regs& regs) override {
        const auto* graphics = static_cast<const GraphicsPipeline*>(pipeline);
        if (graphics == nullptr || graphics->native_variant != nullptr) {
            return {};
        }
        StageInfos infos{};
        for (size_t i = 0; i < infos.size(); ++i) {
            infos[i] = graphics->GetStage(static_cast<Shader::LogicalStage>(i));
        }
        return std::string{NativeVariantRefusal(regs[AmdGpu::Reg::VgtShaderStagesEn], infos)};
    }
    u64 PipelineKeyHash(const void* pipeline) override {
        const auto* graphics = static_cast<const GraphicsPipeline*>(pipeline);
        return graphics == nullptr ? 0 : GraphicsKeyHash(graphics->Key());
    }
    u64 BufferGeneration() override {
        return cache.Generation();
    }
    VkBuffer PageTableBuffer() override {
        return cache.PageTableBuffer().Handle();
    }
    u64 PageTableAddress() override {
        return cache.PageTableBuffer().BufferDeviceAddress();
    }
    u64 FaultAddress() override {
        return cache.Faults().Bitmap().BufferDeviceAddress();
    }
    VkBuffer GpuRecordBuffer(u32 ring) override {
        return rings != nullptr ? static_cast<VkBuffer>(rings->Handle(ring)) : VK_NULL_HANDLE;
    }
    // Coherent, mapped memory is required because the translator writes regions through the host
    // pointer. On failure the arena is left untouched, so its buffer stays null. Size and head are
    // set by Construct, not here.
    bool MakeArena(u64 bytes, A2Arena& arena) override {
        arena_buffer = std::make_unique<VideoCore::Buffer>(
            instance, scheduler, VideoCore::MemoryUsage::Upload, 0,
            vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eIndirectBuffer |
                vk::BufferUsageFlagBits::eShaderDeviceAddress,
            bytes);
        if (!arena_buffer->IsHostCoherent() || arena_buffer->MappedData() == nullptr) {
            return false;
        }
        arena.buffer = arena_buffer->Handle();
        arena.host = arena_buffer->MappedData();
        arena.address = arena_buffer->BufferDeviceAddress();
        return true;
    }
    u8* MakeRecordRing(u64 bytes, VkBuffer& buffer) override {
        ring_buffer = std::make_unique<VideoCore::StreamBuffer>(
            instance, scheduler, VideoCore::MemoryUsage::Stream, bytes);
        if (!ring_buffer->IsHostCoherent() || ring_buffer->MappedData() == nullptr) {
            return nullptr;
        }
        buffer = ring_buffer->Handle();
        return ring_buffer->MappedData();
    }

    bool MakeSecondaryPools(SecondaryRing& ring) override {
        const vk::Device device = instance.GetDevice();
        // The pools are created without the flag that allows single command buffers to be reset.
        // That is why SecondaryRing::Acquire waits for a whole pool to finish and then resets it
        // as one.
        const vk::CommandPoolCreateInfo info{vk::CommandPoolCreateFlagBits::eTransient,
                                             instance.GetGraphicsQueueFamilyIndex()};
        for (SecondaryPool& pool : ring.pools) {
            const auto [result, handle] = device.createCommandPool(info);
            if (result != vk::Result::eSuccess) {
                // Nothing is ever allocated from a pool that failed: the
                // ones made are destroyed and secondaries stay off.
                for (SecondaryPool& made : ring.pools) {
                    if (made.pool != VK_NULL_HANDLE) {
                        device.destroyCommandPool(made.pool);
                        made.pool = VK_NULL_HANDLE;
                    }
                }
                return false;
            }
            pool.pool = handle;
        }
        // The callbacks hold the device handle by value and do not refer to this object. Resetting
        // a pool keeps its command buffers allocated, so Acquire can hand out the same handles
        // again.
        ring.reset = [device](VkCommandPool pool) { (void)device.resetCommandPool(pool); };
        ring.allocate = [device](VkCommandPool pool) -> VkCommandBuffer {
            const vk::CommandBufferAllocateInfo alloc{pool, vk::CommandBufferLevel::eSecondary, 1};
            auto [result, buffers] = device.allocateCommandBuffers(alloc);
            return result == vk::Result::eSuccess ? buffers[0] : VK_NULL_HANDLE;
        };
        return true;
    }

private:
    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::BufferCache& cache;
    const NativeGpuRings* rings;
    std::unique_ptr<VideoCore::Buffer> arena_buffer;
    std::unique_ptr<VideoCore::StreamBuffer> ring_buffer;
};
} // namespace

// --- construction -----------------------------------------------------------

StretchTranslator::StretchTranslator(const WorkerContext& context) {
    impl = new Impl(*this, context);
    impl->Construct();
}

StretchTranslator::~StretchTranslator() {
    delete impl;
}

bool StretchTranslator::TakeDraw(const AmdGpu::Regs& regs, const DrawIn& draw) {
    return impl->Take(regs, draw);
}

std::unique_ptr<Stretch> StretchTranslator::EndStretch() {
    return impl->End();
}

bool StretchTranslator::On() const {
    return impl->on;
}

const std::string& StretchTranslator::OffReason() const {
    return impl->off_reason;
}

bool StretchTranslator::SecondariesOn() const {
    return impl->secondaries_on;
}

std::string StretchTranslator::NrwLine() const {
    return impl->NrwLine();
}

// The level is tested first so that the long line is not formatted when it would be dropped.
void StretchTranslator::NrwLog() const {
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "{}", impl->NrwLine());
    }
}

StretchTranslator::Impl::Impl(StretchTranslator& owner_, const WorkerContext& context_)
    : owner{owner_}, context{context_} {}

StretchTranslator::Impl::~Impl() {
    open.reset();
    cmds.reset();
    // The command pools stay: a secondary recorded from them may still be
    // executed by the back.
}

// Sets the translator up in order of dependence: switches, sources, device facts, arena, record
// ring, addresses. The first failure goes through off, which records the reason and leaves a
// translator that exists but reports On() as false. Only the secondaries are optional: if their
// pools fail, translation stays on.
void StretchTranslator::Impl::Construct() {
    const u32 perdraw = ParsePerDraw(std::getenv("ORVANE_LEAN_PERDRAW"));
    adaptive = (perdraw & kPerDrawAdaptive) != 0;
    retire_by_index = (perdraw & kPerDrawRetireIndex) != 0;
    pooled = (perdraw & kPerDrawPool) != 0;
    capacity_hint = 8;

    const auto off = [&](std::string reason) {
        off_reason = std::move(reason);
        on = false;
        if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan, "A2 worker {}: translator off ({})", context.worker_index,
                     off_reason);
        }
    };
    A2Gates gates;
    gates.mode = Mode();
    gates.native_pass = VideoCore::g_native_pass;
    gates.gpu_mode = AmdGpu::NativeRec::g_gpu_mode;
    gates.native_ring = Shader::g_native_ring;
    gates.native_pt = Shader::g_native_pt;
    gates.native_seg = Shader::g_native_seg;
    gates.native_coherent = VideoCore::g_native_coherent;
    // The context needs an arena, plus either ready-made sources or all three of instance,
    // scheduler and buffer cache. The GPU rings may be null, in which case GpuRecordBuffer returns
    // a null handle.
    gates.context_complete =
        context.arena != nullptr && (context.sources != nullptr ||
                                     (context.instance != nullptr && context.scheduler != nullptr &&
                                      context.buffer_cache != nullptr));
    gates.vertex_input_dynamic = true;
    if (const std::string_view why = OffReasonFor(gates); !why.empty()) {
        return off(std::string{why});
    }
    if (context.sources != nullptr) {
        sources = context.sources;
    } else {
        own_sources = std::make_unique<A2DeviceSources>(*context.instance, *context.scheduler,
                                                        *context.buffer_cache, context.gpu_rings);
        sources = own_sources.get();
    }
    const A2DeviceFacts facts = sources->Device();
    gates.vertex_input_dynamic = facts.vertex_input_dynamic;
    if (const std::string_view why = OffReasonFor(gates); !why.empty()) {
        return off(std::string{why});
    }
    layout = RegionLayout::For(facts.min_storage_alignment);

    A2Arena& arena = *context.arena;
    // The arena belongs to the context. One that already has a buffer is used as it is, with its
    // head and pending entries, because starting again at 0 could overwrite regions the GPU is
    // still reading.
    if (arena.buffer == VK_NULL_HANDLE) {
        if (!sources->MakeArena(kArenaBytes, arena)) {
            return off("arena memory not host-coherent / not mapped");
        }
        arena.size = kArenaBytes;
        arena.head = 0;
    }
    if (NrWorkerMode() == 1) {
        ring_host = sources->MakeRecordRing(kRecordRingBytes, ring_buffer);
        if (ring_host == nullptr) {
            return off("ORVANE_NR_WORKER: record ring not mapped coherent memory");
        }
        ring_on = true;
    }
    page_table = sources->PageTableBuffer();
    page_table_address = sources->PageTableAddress();
    fault_address = sources->FaultAddress();

    on = true;
    // Either of the two bits in the mask is enough to turn colour off, even with the colour switch
    // on.
    colour_on = VideoCore::g_native_colour && (VideoCore::g_native_colour_diag & 0x1001) == 0;
    LOG_INFO(Render_Vulkan,
             "A2 worker {}: translator on (arena {} MB, region {} B, align {}, colour {})",
             context.worker_index, 8, layout.size, layout.align, colour_on ? "on" : "off");

    if (SecondaryMode() && facts.maintenance7 && context.worker_index >= 16) {
        if (sources->MakeSecondaryPools(secondaries)) {
            secondaries_on = true;
            LOG_INFO(Render_Vulkan, "A2 worker {}: secondaries on ({} pools x {})",
                     context.worker_index, kSecondaryPools, kSecondariesPerPool);
        } else {
            LOG_WARNING(Render_Vulkan,
                        "A2 worker {}: secondaries off (a command pool could not be created)",
                        context.worker_index);
        }
    }
}

bool StretchTranslator::Impl::BigBindsOn() {
    static const bool on = [] {
        const char* value = std::getenv("ORVANE_NR_WORKER_BIG");
        // On by default: only a value starting with "0" turns it off, the reverse of
        // ParseFirstOne.
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// --- reservations of the translator -----------------------------------------

bool StretchTranslator::Impl::AllocRegion(u64 bytes, u64& position, u64& offset, u8*& host) {
    A2Arena& arena = *context.arena;
    // Outside a stretch the all-ones value tells ReserveRegion that there is no open stretch to
    // protect. The caller gets both the growing position and the wrapped offset: the first orders
    // regions for retirement, the second locates the bytes in the buffer.
    if (!ReserveRegion(arena, layout.align, bytes, open ? open_begin : ~0ull, retire_by_index,
                       Completed(), position, offset)) {
        return false;
    }
    host = arena.host + offset;
    return true;
}

bool StretchTranslator::Impl::RecReserve() {
    return ReserveRecord(ring, open ? ring_open_first : ~0ull, retire_by_index, Completed());
}

std::unique_ptr<Stretch> StretchTranslator::Impl::End() {
    if (!open) {
        return nullptr;
    }
    // Must come before the clean-up below, since it reads the open stretch, its tick cell and
    // cmds.
    RecordSecondary();
    A2Arena& arena = *context.arena;
    open->end_position = arena.head;
    // From here on the space is protected by the pending entry and no longer by open_begin. The
    // tick cell is shared with the stretch and holds 0 until a tick is stored, so the region
    // cannot be reused before the work that reads it has been given a tick and completed.
    arena.pending.push_back({open_begin, arena.head, open->tick});
    if (ring_on) {
        // Orders the record writes before any later atomic store that passes the stretch on, so a
        // thread that observes such a store with acquire also sees complete records.
        std::atomic_thread_fence(std::memory_order_release);
        ring.pending.push_back({ring_open_first, ring.cursor, open->tick});
    }
    memo.valid = false;
    commands = nullptr;
    count = nullptr;
    batch_draws = 0;
    // Follows the batch count upwards at once but downwards by about an eighth per stretch, within
    // 8 to 16. After a hint of 16, a run of short stretches gives 14, 13, 12 and so on down to 8,
    // while a stretch of 20 batches goes straight to 16.
    if (adaptive) {
        const u32 n = static_cast<u32>(cmds ? cmds->batches.size() : 0);
        const u32 next = std::max<u32>(n, capacity_hint - capacity_hint / 8);
        capacity_hint = std::clamp<u32>(next < 9 ? 8 : next, 8, 16);
    }
    // Drops the translator's own reference. If it is the last one to a pooled object, the object
    // goes back to the pool through A2CmdsReturn.
    cmds.reset();
    open_begin = ~0ull;
    ring_open_first = ~0ull;
    // Moving from the member leaves open null, which is what marks that no stretch is open; a
    // second call to End then returns null.
    return std::move(open);
}

std::string StretchTranslator::Impl::NrwLine() const {
    // The counters are matched to the text by position alone, nrw[0] to nrw[18] after the mode and
    // worker. Adding or moving one means changing the text and the argument list together.
    return fmt::format(
        "NrWorker (mode {}, worker {}): records written {} | verify compares {}, mismatching: "
        "user data {} address {} size {} vertex address {} vertex size {} high bytes {} | ring "
        "full refusals {} | guest lookup refusals: V# size 0 {} over MaxSpan {} no cached buffer "
        "{} below buffer {} past the end by <=4K {} <=64K {} more {} | mode-2 union binds {} "
        "with the own V# past the buffer end {} | mode-1 big-V# binds {}",
        NrWorkerMode(), context.worker_index, nrw[0], nrw[1], nrw[2], nrw[3], nrw[4], nrw[5],
        nrw[6], nrw[7], nrw[8], nrw[9], nrw[10], nrw[11], nrw[12], nrw[13], nrw[14], nrw[15],
        nrw[16], nrw[17], nrw[18]);
}

// --- secondaries ------------------------------------------------------------

SecondaryCounters g_sec_c;

// Hands out command buffers from one pool until it is used up, then moves to the next, which may
// be reused only when every stretch recorded from it has completed. Otherwise it returns null
// without waiting and leaves current unchanged, so the next call tries the same pool again.
VkCommandBuffer SecondaryRing::Acquire(const TickCell& tick, const CompletedTickFn& completed) {
    SecondaryPool* pool = &pools[current];
    if (pool->handed >= kSecondariesPerPool) {
        // Wrapping with a mask works only if kSecondaryPools is a power of two.
        const u32 next = (current + 1) & (kSecondaryPools - 1);
        SecondaryPool& candidate = pools[next];
        if (!candidate.ticks.empty()) {
            const u64 done = completed();
            for (const TickCell& cell : candidate.ticks) {
                const u64 t = cell->load(std::memory_order_acquire);
                // A tick of 0 belongs to a stretch that has no tick yet, so its secondary may
                // still be waiting to run. One such cell blocks the reset, because a reset
                // invalidates all of the pool's command buffers.
                if (t == 0 || t > done) {
                    return VK_NULL_HANDLE;
                }
            }
            if (reset) {
                reset(candidate.pool);
            }
            candidate.ticks.clear();
            g_sec_c.pool_resets.fetch_add(1, std::memory_order_relaxed);
        }
        candidate.handed = 0;
        current = next;
        pool = &candidate;
    }
    // Command buffers are allocated only on the first pass through a pool. After a reset handed
    // starts again at 0 and the existing handles are reused in the same order.
    if (pool->handed >= pool->buffers.size()) {
        const VkCommandBuffer fresh = allocate ? allocate(pool->pool) : VK_NULL_HANDLE;
        if (fresh == VK_NULL_HANDLE) {
            return VK_NULL_HANDLE;
        }
        pool->buffers.push_back(fresh);
    }
    // The tick is noted at hand-out, before anything is recorded. A buffer whose recording fails
    // therefore still occupies its place until the whole pool is reset.
    pool->ticks.push_back(tick);
    return pool->buffers[pool->handed++];
}

VkCommandBuffer StretchTranslator::Impl::AcquireSecondary(const TickCell& tick) {
    return secondaries.Acquire(tick, Completed());
}

namespace {
// The first of a format's fallbacks the device can use as an attachment.
VkFormat A2AttachmentFormat(const Instance& instance, vk::Format format, bool depth) {
    const auto usable = [&](vk::Format f) {
        const auto props = instance.GetPhysicalDevice().getFormatProperties(f);
        const auto want = depth ? vk::FormatFeatureFlagBits::eDepthStencilAttachment
                                : vk::FormatFeatureFlagBits::eColorAttachment;
        return static_cast<bool>(props.optimalTilingFeatures & want);
    };
    // The format passed in wins if the device supports it as an attachment with optimal tiling. If
    // no fallback is usable either, the original format is returned, so the result does not prove
    // support.
    if (usable(format)) {
        return static_cast<VkFormat>(format);
    }
    if (format == vk::Format::eR8Srgb && usable(vk::Format::eR8Unorm)) {
        return VK_FORMAT_R8_UNORM;
    }
    if (format == vk::Format::eD16UnormS8Uint) {
        // The order is a preference: 24-bit depth is tried before 32-bit float, and both keep the
        // stencil part.
        for (const vk::Format f : {vk::Format::eD24UnormS8Uint, vk::Format::eD32SfloatS8Uint}) {
            if (usable(f)) {
                return static_cast<VkFormat>(f);
            }
        }
    }
    return static_cast<VkFormat>(format);
}
} // namespace

// Records the batches of the open stretch into a secondary command buffer. It is optional: on any
// early exit open->secondary is not set and the stretch is still returned by End. Skipped
// stretches and failed recordings are counted separately in g_sec_c.
void StretchTranslator::Impl::RecordSecondary() {
    if (!secondaries_on || !open || !cmds || open->pipeline == nullptr || cmds->batches.empty()) {
        return;
    }
    // All batches are checked before a command buffer is taken, so a stretch that cannot use one
    // does not use up a place in the pool.
    for (const StretchBatch& batch : cmds->batches) {
        if (batch.heap_pipeline != nullptr) {
            g_sec_c.skipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    const VkCommandBuffer secondary = AcquireSecondary(open->tick);
    if (secondary == VK_NULL_HANDLE) {
        g_sec_c.not_recorded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (context.instance == nullptr) {
        g_sec_c.not_recorded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const A2Variant variant = sources->Variant(open->pipeline);
    const Instance& instance = *context.instance;
    std::array<VkFormat, 8> colour{};
    const u32 colours = std::min<u32>(variant.colour_count, 8);
    for (u32 i = 0; i < colours; ++i) {
        // The low 6 bits are the data format and the next 4 the number format, so a word of 0x24A
        // splits into 10 and 9.
        const u32 word = variant.colour_formats[i];
        const vk::Format f =
            LiverpoolToVK::SurfaceFormat(static_cast<AmdGpu::DataFormat>(word & 0x3F),
                                         static_cast<AmdGpu::NumberFormat>((word >> 6) & 0xF));
        colour[i] = A2AttachmentFormat(instance, f, false);
    }
    VkFormat depth = VK_FORMAT_UNDEFINED;
    VkFormat stencil = VK_FORMAT_UNDEFINED;
    // Depth and stencil share one image format but are declared separately. With bits of 5 both
    // are set to the chosen format; with 4 only stencil is, and depth stays undefined.
    const u32 z = variant.depth_format_bits & 3;
    const bool has_stencil = (variant.depth_format_bits & 4) != 0;
    if (z != 0 || has_stencil) {
        const vk::Format f = LiverpoolToVK::DepthFormat(z, has_stencil ? 1 : 0);
        const VkFormat chosen = A2AttachmentFormat(instance, f, true);
        depth = z != 0 ? chosen : VK_FORMAT_UNDEFINED;
        stencil = has_stencil ? chosen : VK_FORMAT_UNDEFINED;
    }
    VkCommandBufferInheritanceRenderingInfo rendering{
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO};
    // This bit is available through maintenance7, which Construct checks before it turns
    // secondaries on.
    rendering.flags = 0x10; // contents inline
    rendering.colorAttachmentCount = colours;
    // The inherited formats have to match those of the rendering the secondary is executed in,
    // which is why the same fallbacks are applied above. The structures point at locals, which is
    // enough because they are read only during begin.
    rendering.pColorAttachmentFormats = colour.data();
    rendering.depthAttachmentFormat = depth;
    rendering.stencilAttachmentFormat = stencil;
    rendering.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    inheritance.pNext = &rendering;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT |
                  VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    begin.pInheritanceInfo = &inheritance;
    const vk::CommandBuffer cmd{secondary};
    if (cmd.begin(reinterpret_cast<const vk::CommandBufferBeginInfo&>(begin)) !=
        vk::Result::eSuccess) {
        g_sec_c.not_recorded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The secondary is tied to the descriptor set bound while recording, so the index is kept in
    // secondary_set for whoever executes it.
    const u32 set = BindlessCurrent() % 3;
    RecordBatches(*cmds, Bindless::G().sets[set], cmd, instance);
    if (cmd.end() != vk::Result::eSuccess) {
        g_sec_c.not_recorded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Stored only after end has succeeded, so a stretch that has a secondary has a complete one.
    // The formats are copied along with it, so they can be compared with the rendering in which it
    // is to run.
    open->secondary = secondary;
    open->secondary_set = static_cast<s32>(set);
    open->inherit_colour_count = colours;
    open->inherit_colour = colour;
    open->inherit_depth = depth;
    open->inherit_stencil = stencil;
    g_sec_c.recorded.fetch_add(1, std::memory_order_relaxed);
}

} // namespace Vulkan::A2
