// Vertex and index buffer binding for draws.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/draw_vertex_note.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace VideoCore {

namespace {

// Prepares the vertex and index buffers of a draw and records their binds through the scheduler.
// Guest addresses are first cut to mapped memory, then ObtainBuffer supplies the host buffer, and
// ranges the GPU has modified add a barrier to the caller's list. Vertex bindings are merged into
// ranges first, so that neighbours share one lookup. They come either from the fetch shader data
// or from a ready-made record, and front_derive_mode chooses between using the record (1) and
// checking it against the own derivation (2). Both ways share vi_recorded_id, which names the
// vertex input layout last recorded.
constexpr u64 kVertexAttributeRead = 0x4;
constexpr u64 kVertexAttributeInput = 0x2000000000ull;
constexpr u64 kIndexRead = 0x2;
constexpr u64 kIndexInput = 0x1000000000ull;
// Caps what the registers can ask for. At four bytes an index this is 64 MiB, so the byte limit
// derived from it fits 32 bits.
constexpr u32 kIndexCapacityLimit = 0x1000000;
// The most bytes of indices copied to a buffer of their own: as many 32-bit
// indices as the capacity above.
constexpr u32 kOwnIndicesLimit = kIndexCapacityLimit * 4;

// IndirectIndexCapacity's counters per kind, and the worst shortfall.
std::array<std::atomic<u64>, 2> g_cap_draws{};
// Counts the draws whose register count was below the capacity, with the same index per kind as
// g_cap_draws.
std::array<std::atomic<u64>, 2> g_cap_short{};
std::atomic<u32> g_cap_worst{0};

} // namespace

// Turns the guest buffers into sorted ranges with a gap between neighbours. Each non-empty buffer
// lies wholly inside one of them, which BindVertexBuffers relies on when it looks up a range by
// base address.
VertexRanges MergeVertexRanges(std::span<const AmdGpu::Buffer> buffers) {
    VertexRanges sorted;
    for (const AmdGpu::Buffer& buffer : buffers) {
        const u64 base = buffer.BaseAddress();
        // In 64 bits: 2^32-1 records of up to 16 KiB each.
        const u64 size = buffer.GetSize();
        // Null and empty buffers are left out here and later bound as null buffers.
        if (base != 0 && size != 0) {
            sorted.push_back({base, base + size});
        }
    }
    std::ranges::sort(sorted, {}, &VertexRange::start);
    VertexRanges merged;
    for (const VertexRange& range : sorted) {
        // Ranges that merely touch are joined as well: [0x1000, 0x1100) and [0x1100, 0x1200)
        // become [0x1000, 0x1200).
        if (!merged.empty() && merged.back().end >= range.start) {
            // The larger end wins because a range may lie wholly inside the one before it.
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

// Reads the index range from the registers without checking that the memory exists;
// IndexRangeMapped and BindIndexBuffer do that.
IndexRange IndexBufferRange(const AmdGpu::Regs& regs, u32 first_index) {
    using namespace AmdGpu::Reg;
    IndexRange range;
    // The shift is the log2 of the index size: 1 for 16-bit indices, 2 for 32-bit ones.
    range.shift = (regs[VgtDmaIndexType] & 3) != 0 ? 2 : 1;
    // The base has 40 bits, eight from the high register, and its lowest bit is cleared. High 0x12
    // and low 0x34567891 with first_index 4 and 16-bit indices give 0x1234567890 + 8 =
    // 0x1234567898.
    const u64 base = u64{regs[VgtDmaBaseHi] & 0xFF} << 32 | (regs[VgtDmaBase] & ~u32{1});
    range.address = base + (u64{first_index} << range.shift);
    range.size = u64{regs[VgtNumIndices]} << range.shift;
    return range;
}

// An empty range counts as mapped whatever its address, since nothing is read from it.
bool IndexRangeMapped(const IndexRange& range) {
    if (range.size == 0) {
        return true;
    }
    // The size is compared with the room left below the limit instead of adding it to the address,
    // so a huge size cannot wrap. The memory query runs only for a range that passed these tests.
    return range.address != 0 && range.address < BufferCache::kAddressLimit &&
           range.size <= BufferCache::kAddressLimit - range.address &&
           runtime_memory_is_mapped(range.address, range.size);
}

// Returns how many indices an indexed indirect draw may need, or 0 to leave the register count as
// it is. Mode 0 does nothing, mode 1 returns the capacity, and another mode only gathers the
// counters.
u32 IndirectIndexCapacity(const AmdGpu::Regs& regs, u32 kind) {
    const int mode = g_ib_indirect_cap;
    if (mode == 0) {
        return 0;
    }
    kind &= 1;
    const u64 before = g_cap_draws[kind].fetch_add(1, std::memory_order_relaxed);
    const u32 count = regs[AmdGpu::Reg::VgtNumIndices];
    // The larger of the count and the maximum size, capped. A count above the cap gives a capacity
    // below the count, which is not a shortfall.
    const u32 capacity =
        std::min(std::max(count, regs[AmdGpu::Reg::VgtDmaMaxSize]), kIndexCapacityLimit);
    if (count < capacity) {
        g_cap_short[kind].fetch_add(1, std::memory_order_relaxed);
        const u32 shortfall = capacity - count;
        u32 worst = g_cap_worst.load(std::memory_order_relaxed);
        // Raises the maximum without a lock. A failed exchange reloads worst, so the loop ends
        // once this value is stored or another thread has stored one at least as large.
        while (shortfall > worst &&
               !g_cap_worst.compare_exchange_weak(worst, shortfall, std::memory_order_relaxed)) {
        }
    }
    // True on each 4096th draw of a kind, as before holds the count without this draw: 4095, 8191
    // and so on.
    if ((before & 0xFFF) == 0xFFF) {
        LOG_INFO(Render_Vulkan,
                 "IbIndirectCap (mode {}): indexed indirect draws generic {} (old range short {}) "
                 "A2 {} (short {}), worst shortfall {} indices",
                 mode, g_cap_draws[0].load(), g_cap_short[0].load(), g_cap_draws[1].load(),
                 g_cap_short[1].load(), g_cap_worst.load());
    }
    return mode == 1 ? capacity : 0;
}

namespace {

using VertexRecord = AmdGpu::CpSplit::VertexInputsPayload;
using BindingList = Vulkan::AttributeList<vk::VertexInputBindingDescription2EXT>;
using AttributeDescList = Vulkan::AttributeList<vk::VertexInputAttributeDescription2EXT>;

// The front-derive window's line.
void MaybeLog(const std::string& line) {
    LOG_INFO(Render_Vulkan, "{}", line);
}

// One verification mismatch: counted, and logged while it is one of the
// first ones since start.
void Mismatch(FrontDeriveWindow& window, std::string_view check, u32 index,
              const VertexRecord& front, const VertexRecord& back) {
    if (window.NoteMismatch()) {
        LOG_WARNING(Render_Vulkan, "{}",
                    FrontDeriveMismatchText(check, index, front.attribute_count, front.range_count,
                                            front.layout_generation, back.attribute_count,
                                            back.range_count));
    }
}

// The dynamic vertex input descriptions of a record's attributes: one
// binding and one attribute per attribute, both numbered by its location.
void RecordDescriptions(const VertexRecord& record, BindingList& bindings,
                        AttributeDescList& attributes) {
    // The clamp keeps a record with too large a count from reading past its attribute array.
    const u32 count = std::min(record.attribute_count, VertexRecord::kMaxAttributes);
    for (u32 i = 0; i < count; ++i) {
        const AmdGpu::CpSplit::VertexAttributeDerived& a = record.attributes[i];
        bindings.push_back(vk::VertexInputBindingDescription2EXT{
            a.location, a.stride,
            a.per_instance != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex,
            a.divisor});
        // The attribute offset is 0 because the start of the attribute already goes into the
        // offset of its buffer binding.
        attributes.push_back(vk::VertexInputAttributeDescription2EXT{
            a.location, a.location, static_cast<vk::Format>(a.vk_format), 0});
    }
}

// Compares the values that describe the binding and leaves out the structure type and the
// extension pointer.
bool SameBinding(const vk::VertexInputBindingDescription2EXT& a,
                 const vk::VertexInputBindingDescription2EXT& b) {
    return a.binding == b.binding && a.stride == b.stride && a.inputRate == b.inputRate &&
           a.divisor == b.divisor;
}

bool SameAttribute(const vk::VertexInputAttributeDescription2EXT& a,
                   const vk::VertexInputAttributeDescription2EXT& b) {
    return a.location == b.location && a.binding == b.binding && a.format == b.format &&
           a.offset == b.offset;
}

// The first index at which two description lists differ (a count
// difference at index 0); -1 when they are the same.
int FirstDescriptionDifference(
    std::span<const vk::VertexInputBindingDescription2EXT> bindings_a,
    std::span<const vk::VertexInputAttributeDescription2EXT> attributes_a,
    std::span<const vk::VertexInputBindingDescription2EXT> bindings_b,
    std::span<const vk::VertexInputAttributeDescription2EXT> attributes_b) {
    // Checked first, because the loops below index both lists by the length of one.
    if (bindings_a.size() != bindings_b.size() || attributes_a.size() != attributes_b.size()) {
        return 0;
    }
    // Attributes are compared before bindings, so a returned index may belong to either list.
    for (std::size_t i = 0; i < attributes_a.size(); ++i) {
        if (!SameAttribute(attributes_a[i], attributes_b[i])) {
            return static_cast<int>(i);
        }
    }
    for (std::size_t i = 0; i < bindings_a.size(); ++i) {
        if (!SameBinding(bindings_a[i], bindings_b[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Replaces the whole vertex input state at once. Empty lists are valid and give a draw without
// vertex attributes.
void RecordVertexInput(Vulkan::Scheduler& scheduler, const BindingList& bindings,
                       const AttributeDescList& attributes) {
    scheduler.RecordArraysKept(
        Vulkan::Scheduler::KeptSlot::VertexInput, {},
        [](vk::CommandBuffer cmdbuf,
           std::span<const vk::VertexInputBindingDescription2EXT> binding_list,
           std::span<const vk::VertexInputAttributeDescription2EXT> attribute_list) {
            // The lambda captures nothing and works only on the arrays it is handed when the
            // command runs.
            cmdbuf.setVertexInputEXT(static_cast<u32>(binding_list.size()), binding_list.data(),
                                     static_cast<u32>(attribute_list.size()),
                                     attribute_list.data());
        },
        std::span<const vk::VertexInputBindingDescription2EXT>{bindings.data(), bindings.size()},
        std::span<const vk::VertexInputAttributeDescription2EXT>{attributes.data(),
                                                                 attributes.size()});
}

// The bind of `count` vertex buffers from binding 0. With the vertex input
// as dynamic state the strides come with that state.
void RecordVertexBind(Vulkan::Scheduler& scheduler, bool dynamic,
                      const std::array<vk::Buffer, 32>& handles,
                      const std::array<vk::DeviceSize, 32>& offsets,
                      const std::array<vk::DeviceSize, 32>& sizes,
                      const std::array<vk::DeviceSize, 32>& strides, u64 count) {
    // The strides are passed as null here, because setVertexInputEXT has supplied them. Both
    // callers leave before this point when there is nothing to bind, as Vulkan wants at least one
    // binding.
    if (dynamic) {
        scheduler.RecordArraysKept(
            Vulkan::Scheduler::KeptSlot::VertexBuffers, {},
            [](vk::CommandBuffer cmdbuf, std::span<const vk::Buffer> buffer_list,
               std::span<const vk::DeviceSize> offset_list,
               std::span<const vk::DeviceSize> size_list) {
                cmdbuf.bindVertexBuffers2(0, static_cast<u32>(buffer_list.size()),
                                          buffer_list.data(), offset_list.data(), size_list.data(),
                                          nullptr);
            },
            std::span<const vk::Buffer>{handles.data(), count},
            std::span<const vk::DeviceSize>{offsets.data(), count},
            std::span<const vk::DeviceSize>{sizes.data(), count});
        return;
    }
    // Without the dynamic vertex input state the strides travel with the bind itself, one for each
    // binding, null buffers included.
    scheduler.RecordArraysKept(
        Vulkan::Scheduler::KeptSlot::VertexBuffers, {},
        [](vk::CommandBuffer cmdbuf, std::span<const vk::Buffer> buffer_list,
           std::span<const vk::DeviceSize> offset_list, std::span<const vk::DeviceSize> size_list,
           std::span<const vk::DeviceSize> stride_list) {
            cmdbuf.bindVertexBuffers2(0, static_cast<u32>(buffer_list.size()), buffer_list.data(),
                                      offset_list.data(), size_list.data(), stride_list.data());
        },
        std::span<const vk::Buffer>{handles.data(), count},
        std::span<const vk::DeviceSize>{offsets.data(), count},
        std::span<const vk::DeviceSize>{sizes.data(), count},
        std::span<const vk::DeviceSize>{strides.data(), count});
}

// Whether the command buffer still holds the vertex input state of the
// record with descriptor id `id`: it is the one last recorded (`last`),
// nothing made the state stale since, and the state is not a record
// context's, whose chunks run on whichever command buffer takes them.
bool VertexInputKept(const Vulkan::Scheduler::RecordState& state, u64 id, u64 last) {
    // Id 0 stands for no known layout and never matches, even when last is 0 too.
    // BindVertexBuffers stores 0 when it recorded a state that no checked record describes.
    return !state.vertex_input_stale && state.sink == nullptr && id != 0 && id == last;
}

} // namespace

// Derives the bindings from the fetch shader data, or hands a draw over to
// BindVertexBuffersDerived in mode 1. In mode 2 the record is only compared, and what gets bound
// is still the own derivation. A draw without a record takes the ordinary way in each mode.
void BufferCache::BindVertexBuffers(const Shader::Gcn::FetchShaderData* fetch, u32 step_rate_0,
                                    u32 step_rate_1, std::span<const u32> user_data,
                                    BufferBarriers& barriers, const VertexRecord* record) {
    const int mode = front_derive_mode;
    if (record != nullptr && mode != 0) {
        if (auto line =
                front_derive.NoteDraw(mode, record->PackedSize(), record->layout_generation)) {
            MaybeLog(*line);
        }
        // Returns before any derivation, so fetch, the step rates and user_data are unused on this
        // way.
        if (mode == 1) {
            BindVertexBuffersDerived(*record, barriers);
            return;
        }
    }
    const bool verify = record != nullptr && mode == 2;
    const bool dynamic = instance.IsVertexInputDynamicStateSupported();
    Vulkan::AttributeList<AmdGpu::Buffer> guest_buffers;
    // The back's own derivation against the front's record, up to the
    // Vulkan descriptions (`bindings` and `attributes`: the dynamic state's,
    // null without it).
    const auto verify_record = [&](const BindingList* bindings,
                                   const AttributeDescList* attributes) {
        front_derive.NoteCheck();
        // Created at the first check and kept as scratch space for later draws, so the large
        // record is not built anew for each one.
        if (!vi_back) {
            vi_back = std::make_unique<VertexRecord>();
        }
        VertexRecord& back = *vi_back;
        Vulkan::DeriveVertexInputs(fetch, back, step_rate_0, step_rate_1, user_data);
        const auto fail = [&](std::string_view check, u32 index) {
            Mismatch(front_derive, check, index, *record, back);
            return false;
        };
        // The counts are compared first, so the loops below run over equally many elements of both
        // records.
        if (record->attribute_count != back.attribute_count) {
            return fail("attribute count", 0);
        }
        if (record->range_count != back.range_count) {
            return fail("range count", 0);
        }
        for (u32 i = 0; i < back.attribute_count; ++i) {
            // The first 16 bytes are compared alone so that the log can tell a wrong description
            // from a wrong buffer. If they match, the 32-byte comparison can differ only in bytes
            // 16 to 31.
            if (std::memcmp(&record->attributes[i], &back.attributes[i], 16) != 0) {
                return fail("attribute description", i);
            }
            if (std::memcmp(&record->attributes[i], &back.attributes[i], 32) != 0) {
                return fail("attribute buffer", i);
            }
        }
        for (u32 r = 0; r < back.range_count; ++r) {
            if (std::memcmp(&record->ranges[r], &back.ranges[r], 16) != 0) {
                return fail("range", r);
            }
        }
        // The record is expanded by the same function that the derived way uses, so this tests the
        // very arrays that way would record.
        if (bindings != nullptr) {
            BindingList front_bindings;
            AttributeDescList front_attributes;
            RecordDescriptions(*record, front_bindings, front_attributes);
            const int at = FirstDescriptionDifference(
                {front_bindings.data(), front_bindings.size()},
                {front_attributes.data(), front_attributes.size()},
                {bindings->data(), bindings->size()}, {attributes->data(), attributes->size()});
            if (at >= 0) {
                return fail("vulkan arrays", static_cast<u32>(at));
            }
        }
        return true;
    };
    if (dynamic) {
        AttributeDescList attributes;
        BindingList bindings;
        Vulkan::GetVertexInputs(fetch, attributes, bindings, guest_buffers, step_rate_0,
                                step_rate_1, user_data);
        Vulkan::Scheduler::RecordState& state = scheduler.CurrentState();
        bool verified = false;
        if (verify) {
            verified = verify_record(&bindings, &attributes);
            // Would the front's binding have kept the state it recorded?
            if (!vi_copies) {
                vi_copies = std::make_unique<VertexInputCopies>();
            }
            VertexInputCopies& copies = *vi_copies;
            // Tests whether skipping the state would have been right: if the record's id says it
            // is still in place, the arrays recorded last must equal those of this draw.
            if (VertexInputKept(state, record->layout_generation, vi_recorded_id)) {
                front_derive.NoteReused();
                if (FirstDescriptionDifference({copies.bindings.data(), copies.binding_count},
                                               {copies.attributes.data(), copies.attribute_count},
                                               {bindings.data(), bindings.size()},
                                               {attributes.data(), attributes.size()}) >= 0) {
                    Mismatch(front_derive, "skip arrays", 0, *record, *vi_back);
                }
            }
            // The copies are replaced only after the comparison above, which needs the arrays of
            // the previous draw.
            copies.binding_count = static_cast<u32>(bindings.size());
            copies.attribute_count = static_cast<u32>(attributes.size());
            std::copy(bindings.begin(), bindings.end(), copies.bindings.begin());
            std::copy(attributes.begin(), attributes.end(), copies.attributes.begin());
        }
        RecordVertexInput(scheduler, bindings, attributes);
        if (mode != 0) {
            state.vertex_input_stale = false;
            // Only a record that passed the check lends its id to the recorded state. Otherwise
            // the id becomes 0, and the next draw cannot be taken for one that keeps this state.
            vi_recorded_id = verified ? record->layout_generation : 0;
        }
    } else {
        // Only guest_buffers is used after this branch. The three description lists are filled by
        // the call and then dropped.
        Vulkan::AttributeList<vk::VertexInputAttributeDescription> attributes;
        Vulkan::AttributeList<vk::VertexInputBindingDescription> bindings;
        Vulkan::AttributeList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        Vulkan::GetVertexInputs(fetch, attributes, bindings, divisors, guest_buffers, step_rate_0,
                                step_rate_1, user_data);
        if (verify) {
            verify_record(nullptr, nullptr);
        }
    }

    // Merging comes after both branches, since each of them fills guest_buffers.
    VertexRanges ranges = MergeVertexRanges(
        std::span<const AmdGpu::Buffer>{guest_buffers.data(), guest_buffers.size()});
    if (verify) {
        const u32 count = std::min(record->range_count, VertexRecord::kMaxRanges);
        std::optional<u32> differs;
        // A different number of ranges is reported at index 0 and skips the comparison of the
        // single ranges.
        if (count != ranges.size()) {
            differs = 0;
        }
        for (u32 r = 0; !differs && r < count; ++r) {
            // This compares the record with the ranges that are really going to be bound, not with
            // those of the second derivation that verify_record looks at.
            if (ranges[r].start != record->ranges[r].first ||
                ranges[r].end != record->ranges[r].end) {
                differs = r;
            }
        }
        if (differs) {
            if (!vi_back) {
                vi_back = std::make_unique<VertexRecord>();
            }
            Mismatch(front_derive, "merged ranges", *differs, *record, *vi_back);
        }
    }
    if (vb_repeat_stats_on) {
        std::array<VertexRepeatStats::Range, 32> merged{};
        // The repeat statistics see the full merged ranges, before they are cut to mapped memory.
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            merged[i] = {ranges[i].start, ranges[i].end};
        }
        if (auto line = vb_repeat.Note({merged.data(), ranges.size()})) {
            LOG_INFO(Render_Vulkan, "{}", *line);
        }
    }
    // Where each merged range's mapped prefix ends: only that much of it is
    // obtained. Both are written for every range before they are read (not
    // cleared first: most draws have one or two ranges).
    std::array<u64, 32> mapped_end;
    // Kept beside the handles because HandleEndingAt is asked of the buffer object itself.
    std::array<Buffer*, 32> range_buffers;
    for (VertexRange& range : ranges) {
        // A buffer is obtained with at most 4 GiB - 1 of its mapped bytes.
        const u32 size = static_cast<u32>(std::min<u64>(
            runtime_memory_clamp(range.start, range.end - range.start), 0xFFFFFFFFull));
        // The position in the list serves as the index, so mapped_end and range_buffers line up
        // with ranges. An unmapped start gives size 0, and the end then equals the start.
        mapped_end[static_cast<std::size_t>(&range - ranges.data())] = range.start + size;
        const auto [buffer, offset] = ObtainBuffer(range.start, size, false, false);
        range_buffers[static_cast<std::size_t>(&range - ranges.data())] = buffer;
        // The handle and offset are stored in the range itself, where the binding loop below finds
        // them.
        range.buffer = buffer->Handle();
        range.offset = offset;
        // Memory the GPU has not modified needs no wait for GPU work. The barrier is only added to
        // the caller's list, and recording it before the draw is left to the caller.
        if (size != 0 && IsRegionGpuModified(range.start, size)) {
            if (const auto barrier =
                    buffer->GetBarrier(kVertexAttributeRead, kVertexAttributeInput)) {
                barriers.push_back(*barrier);
            }
        }
    }

    const u64 count = guest_buffers.size();
    // Reached after the vertex input state was recorded, so a draw without attributes still
    // replaces the state of the draw before it.
    if (count == 0) {
        return;
    }
    // These arrays are cleared, since a skipped entry must stay a null handle with offset and size
    // 0.
    std::array<vk::Buffer, 32> handles{};
    std::array<vk::DeviceSize, 32> offsets{};
    std::array<vk::DeviceSize, 32> sizes{};
    std::array<vk::DeviceSize, 32> strides{};
    for (u64 i = 0; i < count; ++i) {
        const AmdGpu::Buffer& guest = guest_buffers[i];
        const u64 base = guest.BaseAddress();
        const u64 size = guest.GetSize();
        // Set before the skip below, so a null binding still carries its stride.
        strides[i] = guest.Stride();
        if (base == 0 || size == 0) {
            continue;
        }
        // The end is exclusive. As the ranges do not overlap, at most one of them can match.
        const auto range = std::ranges::find_if(
            ranges, [base](const VertexRange& r) { return r.start <= base && base < r.end; });
        // Cannot fail for a buffer that MergeVertexRanges accepted, and both places skip the same
        // null and empty ones.
        ASSERT_MSG(range != ranges.end(), "vertex buffer {:#x} lies in no merged range", base);
        // A buffer that begins past the mapped prefix of its range has no
        // guest bytes behind it: it is bound as a null buffer (reads 0).
        const std::size_t index = static_cast<std::size_t>(range - ranges.begin());
        const u64 end = mapped_end[index];
        if (base >= end) {
            continue;
        }
        handles[i] = range->buffer;
        // Moves the guest address into the host buffer. With a range at 0x10000 placed at offset
        // 0x400, a base of 0x10100 gives 0x400 + 0x100 = 0x500.
        offsets[i] = base + range->offset - range->start;
        // The binding ends with the V#'s last record (or the mapped prefix):
        // a fetch of a record at or past the record count reads 0, as the
        // hardware's range check answers, never the bytes that follow. A
        // driver that bounds fetches by the buffer instead gets a handle
        // that ends there.
        sizes[i] = std::min<u64>(size, end - base);
        if (shorten_vertex_buffers) {
            // The argument is an end within the host buffer, not a size: offset 0x500 with 0x80
            // bytes asks for a handle ending at 0x580.
            handles[i] = range_buffers[index]->HandleEndingAt(offsets[i] + sizes[i]);
        }
    }
    NoteDrawVertexBuffers({guest_buffers.data(), guest_buffers.size()}, handles, offsets, strides,
                          count);
    RecordVertexBind(scheduler, dynamic, handles, offsets, sizes, strides, count);
}

// Binds a draw from a ready record, with ranges already merged and attributes already pointing at
// them by index. No fetch shader is parsed and no ranges are sorted, and the vertex input state
// can be skipped when the layout repeats.
void BufferCache::BindVertexBuffersDerived(const VertexRecord& record, BufferBarriers& barriers) {
    const bool dynamic = instance.IsVertexInputDynamicStateSupported();
    // Both counts are clamped to the arrays of the record before anything is indexed with them.
    const u32 attribute_count = std::min(record.attribute_count, VertexRecord::kMaxAttributes);
    const u32 range_count = std::min(record.range_count, VertexRecord::kMaxRanges);
    if (dynamic) {
        Vulkan::Scheduler::RecordState& state = scheduler.CurrentState();
        // The skip needs its switch as well as a state that is known to be in place. With the
        // switch off, each draw records the state again.
        if (front_derive_vi_skip &&
            VertexInputKept(state, record.layout_generation, vi_recorded_id)) {
            // The command buffer holds this layout's state already.
            front_derive.NoteReused();
        } else {
            BindingList bindings;
            AttributeDescList attributes;
            RecordDescriptions(record, bindings, attributes);
            RecordVertexInput(scheduler, bindings, attributes);
            // Set together with the id right after recording, because VertexInputKept trusts the
            // id only while the stale flag is clear.
            state.vertex_input_stale = false;
            vi_recorded_id = record.layout_generation;
        }
    }
    // Comes after the vertex input state, which a draw without attributes needs as well.
    if (attribute_count == 0) {
        return;
    }

    // One buffer per merged range, within its mapped prefix.
    std::array<vk::Buffer, 32> range_handles{};
    std::array<u64, 32> range_offsets{};
    std::array<u64, 32> mapped_end{};
    std::array<Buffer*, 32> range_buffers{};
    std::array<bool, 32> range_written{};
    for (u32 j = 0; j < range_count; ++j) {
        const AmdGpu::CpSplit::VertexRange& range = record.ranges[j];
        // A range whose end does not lie above its start counts as empty, so the unsigned
        // subtraction cannot wrap.
        const u64 length = range.end > range.first ? range.end - range.first : 0;
        const u32 size = static_cast<u32>(runtime_memory_clamp(range.first, length));
        mapped_end[j] = range.first + size;
        const auto [buffer, offset] = ObtainBuffer(range.first, size, false, false);
        range_buffers[j] = buffer;
        range_handles[j] = buffer->Handle();
        range_offsets[j] = offset;
        if (size != 0 && IsRegionGpuModified(range.first, size)) {
            // Noted whether or not GetBarrier returns one, since a repeated read needs no barrier
            // though the data came from the GPU.
            range_written[j] = true;
            if (const auto barrier =
                    buffer->GetBarrier(kVertexAttributeRead, kVertexAttributeInput)) {
                barriers.push_back(*barrier);
            }
        }
    }

    std::array<vk::Buffer, 32> handles{};
    std::array<vk::DeviceSize, 32> offsets{};
    std::array<vk::DeviceSize, 32> sizes{};
    std::array<vk::DeviceSize, 32> strides{};
    std::array<u32, 32> range_of{};
    // Marks each attribute as unbound until the loop gives it a range, which the draw note below
    // relies on.
    range_of.fill(VertexRecord::kNoRange);
    for (u32 i = 0; i < attribute_count; ++i) {
        const AmdGpu::CpSplit::VertexAttributeDerived& a = record.attributes[i];
        // As on the ordinary way, the stride is kept even if the buffer ends up null.
        strides[i] = a.stride;
        if (a.range_index == VertexRecord::kNoRange) {
            continue;
        }
        // An index past the clamped count would read a range that was never obtained, so it stops
        // here.
        ASSERT_MSG(a.range_index < range_count,
                   "vertex-inputs record: attribute {} names range {} of {}", i, a.range_index,
                   range_count);
        const u32 j = a.range_index;
        const AmdGpu::CpSplit::VertexRange& range = record.ranges[j];
        // As on the ordinary binding: no guest bytes behind the attribute's
        // start (past the mapped prefix) bind a null buffer, and the binding
        // ends with the attribute's last record or the mapped prefix.
        if (a.address < range.first || a.address >= mapped_end[j] || a.size == 0) {
            continue;
        }
        handles[i] = range_handles[j];
        // The same move into the host buffer as in BindVertexBuffers, with the offset kept per
        // range: an attribute 0x20 bytes into a range placed at 0x400 is bound at 0x420.
        offsets[i] = a.address + range_offsets[j] - range.first;
        sizes[i] = std::min<u64>(a.size, mapped_end[j] - a.address);
        if (shorten_vertex_buffers) {
            // Uses the buffer object of the range, as the plain handle cannot be asked for one
            // with another end.
            handles[i] = range_buffers[j]->HandleEndingAt(offsets[i] + sizes[i]);
        }
        range_of[i] = j;
    }
    // Filled here directly because NoteDrawVertexBuffers works on guest buffer descriptions, which
    // this way does not have.
    if (g_draw_vertex_note) {
        DrawVertexNote& note = t_draw_vertex_note;
        note.count = std::min<u32>(attribute_count, DrawVertexNote::kMaxBuffers);
        note.gpu_modified = 0;
        for (u32 i = 0; i < note.count; ++i) {
            note.handles[i] = reinterpret_cast<u64>(static_cast<VkBuffer>(handles[i]));
            note.offsets[i] = offsets[i];
            note.strides[i] = static_cast<u32>(strides[i]);
            note.bases[i] = record.attributes[i].address;
            // Counts a binding when its merged range was modified, even if the modified bytes
            // belong to a neighbour in that range. NoteDrawVertexBuffers asks for the bytes of
            // each buffer alone, so its count can be lower.
            if (handles[i] && range_of[i] != VertexRecord::kNoRange && range_written[range_of[i]]) {
                ++note.gpu_modified;
            }
        }
    }
    // Binds one entry per attribute, null ones included, so the binding positions stay those of
    // the attributes.
    RecordVertexBind(scheduler, dynamic, handles, offsets, sizes, strides, attribute_count);
}

// Writes the closing statistics of the features that were switched on. An empty line means there
// is nothing to report and is not logged.
void BufferCache::LogVertexBindingAtEnd() {
    if (front_derive_mode != 0) {
        const std::string line = front_derive.FinalLine(front_derive_mode);
        if (!line.empty()) {
            MaybeLog(line);
        }
    }
    if (vb_repeat_stats_on) {
        const std::string line = vb_repeat.Line();
        if (!line.empty()) {
            LOG_INFO(Render_Vulkan, "{}", line);
        }
    }
}

// Returns how many indices a draw may read from the binding, 0 when no range is bound. With a
// capacity above the register count the range is lengthened as far as memory is mapped, for
// indirect draws whose real count is not in the registers.
u32 BufferCache::BindIndexBuffer(const AmdGpu::Regs& regs, u32 first_index,
                                 BufferBarriers& barriers, u32 capacity, bool indirect) {
    IndexRange range = IndexBufferRange(regs, first_index);
    // Capacity 0 means no extension, and a register count that is already large enough is left
    // alone.
    if (capacity != 0 && regs[AmdGpu::Reg::VgtNumIndices] < capacity) {
        const u64 wanted = u64{capacity} << range.shift;
        u64 extended = 0;
        // Asks about the first byte before the length, so an unmapped start gives no extension at
        // all.
        if (runtime_memory_is_mapped(range.address, 1)) {
            // The mapped prefix is measured over at least 0x40000000 bytes and then cut to what is
            // wanted, so the longer query never lengthens the range beyond the capacity.
            extended = std::min(
                wanted, runtime_memory_clamp(range.address, std::max<u64>(wanted, 0x40000000)));
            // Rounds down to whole indices: with 32-bit indices 0x1003 mapped bytes become 0x1000.
            extended &= ~((u64{1} << range.shift) - 1);
        }
        // The extension can only lengthen the range. For 100 indices of 16 bits, a capacity of 300
        // and 450 mapped bytes, the size grows from 200 to 450 instead of the wanted 600.
        range.size = std::max<u64>(range.size, extended);
    }
    // The registers may name memory outside the guest address space: page 0
    // holds none and nothing lies at or past 2^40, so such indices are bound
    // as an empty range. A range that runs past mapped memory (the registers
    // an indirect draw inherits may hold any count) is bound as its mapped
    // prefix: no buffer is ever made for memory the game does not have.
    u32 size = 0;
    if (range.address != 0 && range.address < BufferCache::kAddressLimit) {
        // Keeps address plus bound at or below the address limit, so the memory queries below stay
        // within the guest address space.
        u64 bound = std::min<u64>(range.size, BufferCache::kAddressLimit - range.address);
        // The mapped prefix is looked up only when the full range is not mapped.
        if (bound != 0 && !runtime_memory_is_mapped(range.address, bound)) {
            bound = runtime_memory_clamp(range.address, bound);
        }
        size = static_cast<u32>(std::min<u64>(bound, 0xFFFFFFFFull));
    }
    const auto [buffer, offset] = ObtainBuffer(range.address, size, false, false);
    // An empty range skips the query and the barrier, though a buffer is still obtained and bound
    // for it.
    if (size != 0 && IsRegionGpuModified(range.address, size)) {
        if (const auto barrier = buffer->GetBarrier(kIndexRead, kIndexInput)) {
            barriers.push_back(*barrier);
        }
    }
    vk::Buffer handle = buffer->Handle();
    u64 bound_at = offset;
    // What a draw may read from the binding: the indices the registers name
    // (their count, or the maximum index count when that is larger, as the
    // hardware bounds an indirect draw's fetches) within the buffer bound;
    // none when no range is bound.
    const u64 named = std::max<u64>(size, u64{regs[AmdGpu::Reg::VgtDmaMaxSize]} << range.shift);
    // The bytes from the offset to the end of the host buffer. Taking the smaller of offset and
    // size first makes this 0, not a wrapped value, for an offset past the end.
    const u64 after = buffer->SizeBytes() - std::min<u64>(offset, buffer->SizeBytes());
    // The draw may reach past the obtained range up to the maximum index count, but not past the
    // host buffer.
    u64 reach = size != 0 ? std::min(named, after) : 0;
    // A binding that already starts at offset 0 needs no copy, nor does an empty range or a draw
    // that is not indirect.
    if (indirect && own_indirect_indices && offset != 0 && size != 0) {
        // The driver would read the buffer's first indices: the bound ones
        // (at most kOwnIndicesLimit bytes) are copied to a buffer of their
        // own, bound at its start and freed once the GPU is past this
        // submission.
        size = std::min(size, kOwnIndicesLimit);
        auto own = std::make_unique<Buffer>(
            instance, scheduler, MemoryUsage::DeviceLocal, range.address,
            vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eTransferDst, size);
        // The cached buffer's handle is saved as the copy source before handle is pointed at the
        // new buffer.
        const vk::Buffer source = handle;
        handle = own->Handle();
        // Waits for earlier writes of whatever kind to the copied bytes, since this copy runs
        // ahead of the index read that the barrier above was asked for.
        const vk::BufferMemoryBarrier2 before{vk::PipelineStageFlagBits2::eAllCommands,
                                              vk::AccessFlagBits2::eMemoryWrite,
                                              vk::PipelineStageFlagBits2::eTransfer,
                                              vk::AccessFlagBits2::eTransferRead,
                                              0,
                                              0,
                                              source,
                                              offset,
                                              size};
        // Makes the copied bytes visible to the index fetch of the draw. It covers just the new
        // buffer, from its start.
        const vk::BufferMemoryBarrier2 after{vk::PipelineStageFlagBits2::eTransfer,
                                             vk::AccessFlagBits2::eTransferWrite,
                                             vk::PipelineStageFlagBits2::eIndexInput,
                                             vk::AccessFlagBits2::eIndexRead,
                                             0,
                                             0,
                                             handle,
                                             0,
                                             size};
        // Vulkan does not allow a buffer copy inside a render pass, so rendering ends before the
        // copy is recorded.
        scheduler.EndRendering();
        scheduler.Record([source, handle, offset, size, before, after](vk::CommandBuffer cmdbuf) {
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, before, {}});
            cmdbuf.copyBuffer(source, handle, vk::BufferCopy{offset, 0, size});
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, after, {}});
        });
        // The ownership moves into the deferred operation. Letting own go at the end of this block
        // would destroy the buffer while the recorded commands still name it.
        scheduler.DeferOperation([own = std::move(own)]() mutable { own.reset(); });
        bound_at = 0;
        // The copy holds no more than size bytes, so the longer reach within the cached buffer no
        // longer applies.
        reach = size;
        ++own_index_copies;
    }
    const vk::IndexType type = range.shift == 2 ? vk::IndexType::eUint32 : vk::IndexType::eUint16;
    // Called after the possible copy, so the note names the buffer and offset that are really
    // bound.
    NoteDrawIndexBuffer(handle, bound_at, range.shift);
    struct IndexBinding {
        vk::Buffer buffer;
        u64 offset;
        // The index type is widened to 64 bits, the width of the offset, and cast back when the
        // command runs.
        u64 type;
    };
    const IndexBinding binding{handle, bound_at, static_cast<u64>(type)};
    scheduler.RecordArraysKept(
        Vulkan::Scheduler::KeptSlot::IndexBuffer, {},
        [](vk::CommandBuffer cmdbuf, std::span<const IndexBinding> bound) {
            cmdbuf.bindIndexBuffer(bound[0].buffer, bound[0].offset,
                                   static_cast<vk::IndexType>(bound[0].type));
        },
        std::span<const IndexBinding>{&binding, 1});
    // Converts bytes to whole indices and drops a partial one: 450 bytes of 16-bit indices give
    // 225. The result is capped to 32 bits.
    return static_cast<u32>(std::min<u64>(reach >> range.shift, 0xFFFFFFFFu));
}

// Keeps a description of the bound vertex buffers of the draw, and costs one test when the note is
// switched off. It takes the final handles and offsets, so the caller runs it after all bindings
// are worked out.
void BufferCache::NoteDrawVertexBuffers(std::span<const AmdGpu::Buffer> guest,
                                        std::span<const vk::Buffer> handles,
                                        std::span<const vk::DeviceSize> offsets,
                                        std::span<const vk::DeviceSize> strides, u64 count) {
    if (!g_draw_vertex_note) {
        return;
    }
    DrawVertexNote& note = t_draw_vertex_note;
    // Bindings past kMaxBuffers are left out of the note but are still bound.
    note.count = static_cast<u32>(std::min<u64>(count, DrawVertexNote::kMaxBuffers));
    note.gpu_modified = 0;
    for (u32 i = 0; i < note.count; ++i) {
        note.handles[i] = reinterpret_cast<u64>(static_cast<VkBuffer>(handles[i]));
        note.offsets[i] = offsets[i];
        note.strides[i] = static_cast<u32>(strides[i]);
        const u64 base = guest[i].BaseAddress();
        note.bases[i] = base;
        // A stride of 0 counts as one byte per record, so 64 records of stride 0 are looked up as
        // 64 bytes and not as none. The product is formed in 64 bits.
        const u64 size = u64{guest[i].NumRecords()} * std::max<u32>(guest[i].Stride(), 1);
        // Cut to the mapped prefix, so the query below is made only for memory that exists. A null
        // base skips the lookup.
        const u64 mapped = base != 0 ? runtime_memory_clamp(base, size) : 0;
        // A binding left null is not counted even if its guest memory was modified, as the draw
        // reads nothing from it.
        if (handles[i] && mapped != 0 && IsRegionGpuModified(base, mapped)) {
            ++note.gpu_modified;
        }
    }
}

// Writes only the index fields and leaves the vertex part of the same note untouched, so the two
// calls may come in either order.
void BufferCache::NoteDrawIndexBuffer(vk::Buffer handle, u64 offset, u32 shift) {
    if (!g_draw_vertex_note) {
        return;
    }
    DrawVertexNote& note = t_draw_vertex_note;
    note.index_handle = reinterpret_cast<u64>(static_cast<VkBuffer>(handle));
    note.index_offset = offset;
    // Turns the shift back into bytes per index: 1 gives 2 and 2 gives 4.
    note.index_size = u32{1} << shift;
}

} // namespace VideoCore
