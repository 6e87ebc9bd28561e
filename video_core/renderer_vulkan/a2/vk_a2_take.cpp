// The A2 translator's draw translation: whether a draw can run without the
// rasterizer, and if so its entry in the open stretch (a draw command in the
// open batch's region, or a new batch with its region).
#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/renderer_vulkan/scheduler/vk_lane_census.h"
#include "video_core/renderer_vulkan/a2/vk_a2_impl.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_rules.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tex_table_records.h"

namespace Vulkan::A2 {

namespace {
using AmdGpu::LeanStats::L3Detail;
// The refusal details every translator adds to, for the A2 window's
// sub-reasons and the lean window's stamp-refusal line.
void Detail(L3Detail field) {
    // Adds to a block shared by the translators, in contrast to the counters in `owner`, which
    // belong to one of them.
    AmdGpu::LeanStats::g_l3_detail.Add(field);
}

// The details of the census positions 24 to 31 (a pipeline without a
// variant to offer) and 34 to 43 (an indirect draw refused while indirect
// translation is off); 0 to 23 and 44 have none here.
constexpr std::array<L3Detail, kCauseCount> kCauseDetail = [] {
    std::array<L3Detail, kCauseCount> table{};
    // Count stands for "no detail". CountCause tests for it, so a position left unassigned below
    // raises the owner's counter and nothing else.
    table.fill(L3Detail::Count);
    table[24] = L3Detail::NoVariantUndecided;
    table[25] = L3Detail::NoVariantEligible;
    table[26] = L3Detail::NoVariantUntextured;
    table[27] = L3Detail::NoVariantOther;
    table[28] = L3Detail::SlotRefused;
    table[29] = L3Detail::SlotClaimedNoVariant;
    table[30] = L3Detail::SlotNotClaimedFree;
    table[31] = L3Detail::SlotNotClaimedFull;
    table[kCauseIndirectNoVi] = L3Detail::Q1NoVi;
    table[kCauseIndirectInstanced] = L3Detail::Q1Instanced;
    table[kCauseIndirectUnchecked] = L3Detail::Q1Undecided;
    table[kCauseIndirectEligible] = L3Detail::Q1Eligible;
    table[kCauseIndirectUntextured] = L3Detail::Q1Untextured;
    table[kCauseIndirectTextured] = L3Detail::Q1OtherIneligible;
    table[kCauseIndirectSlotRefused] = L3Detail::Q1Refused;
    table[kCauseIndirectVariant] = L3Detail::Q1Built;
    table[kCauseIndirectSlotEmpty] = L3Detail::Q1Building;
    table[kCauseIndirectNoSlot] = L3Detail::Q1NotClaimed;
    return table;
}();
} // namespace

// Counts a cause twice where it has a detail: in this translator's own table and in the shared
// one. The cause indexes both arrays directly, so it must be below kCauseCount.
void StretchTranslator::Impl::CountCause(u32 cause) {
    ++owner.causes[cause];
    if (kCauseDetail[cause] != L3Detail::Count) {
        Detail(kCauseDetail[cause]);
    }
}

namespace {

namespace NR = AmdGpu::NativeRec;

// Registers the translation reads beyond those the register file names.
constexpr u32 kA2VgtIndxOffset = 0xA102;
constexpr u32 kA2VgtResetIndx = 0xA103;
constexpr u32 kA2CbBlendRed = 0xA105;
constexpr u32 kA2UcpFirst = 0xA16F;
constexpr u32 kA2VgtResetEn = 0xA2A5;
// The vertex and pixel stages' 16 user-data registers.
constexpr u32 kA2VsUserData = 0x2C4C;
constexpr u32 kA2PsUserData = 0x2C0C;
constexpr u32 kA2UserRegs = 16;

// 64 MiB, or 67,108,864 bytes. CheckGuestSlot refuses a larger slot unless big binds are on and
// its start was found in a cached buffer.
constexpr u64 kA2MaxSpan = 64ull << 20;
// Room for 64 images of 8 dwords, or fewer images with samplers of 4 dwords each.
constexpr u32 kA2MaxMaterialDwords = 512;

// An inherited slot's size and its offset inside the buffer bound.
constexpr u64 kA2UnionMaxSize = 0x3FFFFFFF;
// The offset has to fit 32 bits: the constant block stores it in one word, and the mode 2 list
// packs it into the upper half of a 64-bit value.
constexpr u64 kA2UnionMaxOffset = u64{1} << 32;

// Lean probes: ranges a stretch keeps, and the gap below which coalescing
// merges two of them.
constexpr size_t kA2ProbeRanges = 255;
constexpr u64 kA2ProbeMergeGap = 256ull << 10;

float A2Float(u32 word) {
    return std::bit_cast<float>(word);
}

// The V# of a buffer resource as the bound stage holds it: the inline
// words (rebased on the program) or four words of its flattened user data.
AmdGpu::Buffer A2BufferSharp(const Shader::BufferResource& res,
                             const AmdGpu::CpSplit::BoundStage& stage) {
    AmdGpu::Buffer buffer;
    // A nonzero third word marks a V# embedded in the shader; otherwise the words come from the
    // stage's flattened user data.
    if (res.inline_cbuf[2] != 0) {
        buffer.dw = res.inline_cbuf;
        // A null base is left alone. Adding the program's address would turn it into something
        // that looks like a real buffer.
        if (buffer.BaseAddress() != AmdGpu::Buffer::kNullBaseAddress) {
            // Addresses have 40 bits, so the sum wraps there. An inline base of 0x1000 with a
            // program at 0x1234560000 gives 0x1234561000: word 0 becomes 0x34561000 and the low
            // byte of word 1 becomes 0x12.
            const u64 base = (buffer.BaseAddress() + stage.pgm_base) & ((u64{1} << 40) - 1);
            buffer.dw[0] = static_cast<u32>(base);
            // Bits 8 to 31 of word 1 carry other V# fields and must survive the rebase.
            buffer.dw[1] = (buffer.dw[1] & ~0xFFu) | static_cast<u32>(base >> 32);
        }
        return buffer;
    }
    // The sum is made in 64 bits so that a large index cannot wrap past the test. An index outside
    // the flattened data gives the null V#.
    if (static_cast<u64>(res.sharp_idx) + 4 > stage.flat.size()) {
        return AmdGpu::Buffer::Null();
    }
    std::copy_n(stage.flat.begin() + res.sharp_idx, 4, buffer.dw.begin());
    return buffer;
}

// The dynamic state a draw's registers give, by the rasterizer's rules,
// derived over `d` (dirty bits only for what changed); the colour write
// masks are the variant's.
void A2DeriveDynamic(const AmdGpu::Regs& regs, const std::array<u32, 8>& write_masks,
                     DynamicState& d) {
    const DynamicRules::DeviceFacts facts{};
    DynamicRules::UpdateViewportScissor(regs, facts, d);
    DynamicRules::UpdateDepthStencil(regs, DynamicRules::LoadedSwitches().stencil_replace_op, d);
    DynamicRules::UpdatePrimitive(regs, facts, true, d);
    DynamicRules::UpdateLineWidth(regs, d);
    std::array<float, 4> blend{};
    for (u32 i = 0; i < 4; ++i) {
        blend[i] = A2Float(regs[kA2CbBlendRed + i]);
    }
    // This is a float comparison, so a NaN constant differs from itself and marks the state dirty
    // for each draw that carries it. The cost is a new batch per draw.
    if (blend != d.blend_constants) {
        d.blend_constants = blend;
        d.dirty |= DynamicState::BlendConstants;
    }
    std::array<vk::ColorComponentFlags, 8> masks{};
    for (size_t i = 0; i < masks.size(); ++i) {
        // Four bits per target, one for each colour component; higher bits of the variant's mask
        // are dropped.
        masks[i] = static_cast<vk::ColorComponentFlags>(write_masks[i] & 0xF);
    }
    if (masks != d.color_write_masks) {
        d.color_write_masks = masks;
        d.dirty |= DynamicState::ColorWriteMasks;
    }
}

// Every state a batch that starts a stretch commits.
constexpr u32 kA2AllDynamic =
    DynamicState::Viewports | DynamicState::Scissors | DynamicState::DepthTestEnable |
    DynamicState::DepthWriteEnable | DynamicState::DepthCompareOp |
    DynamicState::DepthBoundsTestEnable | DynamicState::DepthBounds |
    DynamicState::DepthBiasEnable | DynamicState::DepthBias | DynamicState::StencilTestEnable |
    DynamicState::kStencilBits | DynamicState::PrimitiveRestartEnable | DynamicState::CullMode |
    DynamicState::FrontFace | DynamicState::BlendConstants | DynamicState::LineWidth |
    DynamicState::RasterizerDiscardEnable | DynamicState::ColorWriteMasks;

// Shared across translators, hence atomic. It is a plain statistic that orders no other data,
// which is why relaxed access is enough.
std::atomic<u64> g_a2_pt_colour_sub_batches{0};
std::mutex g_a2_indirect_mutex;
// Pipelines whose indirect refusal was already logged, guarded by the mutex above. Take stops
// adding at 24, which bounds both the list and the linear search through it.
std::vector<const void*> g_a2_indirect_logged;

} // namespace

// Classifies in a fixed order: no pipeline, no vertex inputs, a per-instance attribute, then the
// colour state. The first match is the cause. For an eligible pipeline `sub` also tells what its
// variant slot held.
IndirectCensus IndirectCauseOf(bool has_pipeline,
                               const AmdGpu::CpSplit::VertexInputsPayload* inputs,
                               const A2Variant& variant) {
    IndirectCensus out;
    if (!has_pipeline) {
        out.cause = kCauseIndirectNoPipeline;
        return out;
    }
    if (inputs == nullptr) {
        out.cause = kCauseIndirectNoVi;
        return out;
    }
    // A pipeline that already has a colour variant counts as eligible whatever its stored state
    // says.
    const u8 state = variant.present && variant.colour ? 1 : variant.colour_state;
    if (state == 1) {
        // The slot of an eligible pipeline: its variant, or why none.
        out.sub = variant.present && variant.colour ? kCauseIndirectVariant
                  : variant.slot_cause == 28        ? kCauseIndirectSlotRefused
                  : variant.slot_cause == 29        ? kCauseIndirectSlotEmpty
                                                    : kCauseIndirectNoSlot;
    }
    // The count comes from the payload, so it is clamped to the array before it bounds the loop.
    const u32 count =
        std::min<u32>(inputs->attribute_count, static_cast<u32>(inputs->attributes.size()));
    // Returning from this loop keeps `sub`, so an instanced draw on an eligible pipeline is
    // counted under two positions.
    for (u32 i = 0; i < count; ++i) {
        if (inputs->attributes[i].per_instance) {
            out.cause = kCauseIndirectInstanced;
            return out;
        }
    }
    out.cause = state == 0           ? kCauseIndirectUnchecked
                : state == 1         ? kCauseIndirectEligible
                : variant.untextured ? kCauseIndirectUntextured
                                     : kCauseIndirectTextured;
    return out;
}

// Tests size, span, presence, start and end in that order, and returns the first failure. `buffer`
// is read only after `found` has been checked, so it may be empty when the lookup failed.
SlotLookup CheckGuestSlot(u64 address, u64 size, bool found, const A2CachedBuffer& buffer,
                          bool big_binds) {
    if (size == 0) {
        return SlotLookup::SizeZero;
    }
    // The waiver binds a V# above 64 MiB whose start lies in a cached
    // buffer: the slot is reached through the page table, so neither its
    // size nor its buffer's end bounds it. Smaller V#s are checked whole.
    const bool big = size > kA2MaxSpan;
    if (big && !(big_binds && found)) {
        return SlotLookup::OverSpan;
    }
    if (!found) {
        return SlotLookup::NoBuffer;
    }
    // Applies to big slots as well: they are excused from the end test below, not from starting
    // inside the buffer.
    if (address < buffer.guest_base) {
        return SlotLookup::BelowBuffer;
    }
    if (big) {
        return SlotLookup::OkBig;
    }
    const u64 end = buffer.guest_base + buffer.size;
    // With a buffer at 0x10000 of 0x1000 bytes, a slot at 0x10F00 of 0x200 bytes ends at 0x11100,
    // which is 0x100 bytes past 0x11000. That returns PastEnd4K.
    if (address + size > end) {
        const u64 past = address + size - end;
        return past <= 4096    ? SlotLookup::PastEnd4K
               : past <= 65536 ? SlotLookup::PastEnd64K
                               : SlotLookup::PastEndMore;
    }
    return SlotLookup::Ok;
}

// Groups the results for the shared counters: the start and end failures become one detail. Ok,
// SizeZero and OverSpan add nothing here; the caller still counts the latter two by themselves.
void CountSlotLookup(SlotLookup lookup) {
    switch (lookup) {
    case SlotLookup::NoBuffer:
        Detail(L3Detail::LookupNoBuffer);
        break;
    case SlotLookup::BelowBuffer:
    case SlotLookup::PastEnd4K:
    case SlotLookup::PastEnd64K:
    case SlotLookup::PastEndMore:
        Detail(L3Detail::LookupOutside);
        break;
    case SlotLookup::OkBig:
        // Past the span every other slot keeps to: bound through the page
        // table instead of refused.
        Detail(L3Detail::LookupFallback);
        break;
    default:
        break;
    }
}

// Returns whether a line was logged. Logging at powers of two (1, 2, 4, 8 and so on) keeps the
// output small however many sub-batches pass.
bool NoteColourSubBatch(bool page_table_streams) {
    if (!page_table_streams) {
        return false;
    }
    // fetch_add returns the value from before the addition; the 1 makes `n` this caller's own
    // number, so two threads cannot both log the same one.
    const u64 n = g_a2_pt_colour_sub_batches.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!std::has_single_bit(n)) {
        return false;
    }
    LOG_INFO(Render_Vulkan, "q18: {} colour sub-batches with page-table vertex streams", n);
    return true;
}

u64 PageTableColourSubBatches() {
    return g_a2_pt_colour_sub_batches.load(std::memory_order_relaxed);
}

// One draw: see the header of vk_a2.h. Each failing check refuses with its
// reason; a refusal leaves the open stretch and the memo as they were.
bool StretchTranslator::Impl::Take(const AmdGpu::Regs& regs, const DrawIn& draw) {
    if (!on) {
        return Refuse(kOff);
    }
    // Draws writing a surface water scaling watches stay on the rasterizer,
    // which switches its backing.
    if (VideoCore::WaterScale::g_active) {
        std::array<u64, 8> watched{};
        for (u32 i = 0; i < watched.size(); ++i) {
            watched[i] = VideoCore::WaterScale::g_addrs[i].load(std::memory_order_acquire);
        }
        const u32 mask =
            draw.pipeline != nullptr ? sources->ColourTargetMask(draw.pipeline) : 0xFFu;
        if (WritesWatchedSurface(regs, mask, watched)) {
            VideoCore::WaterScale::g_counters[VideoCore::WaterScale::kWorkerRefusals].fetch_add(
                1, std::memory_order_relaxed);
            return Refuse(kOff);
        }
    }
    if (!draw.indexed) {
        return Refuse(kNotIndexed);
    }
    const auto* vi = draw.vertex_inputs;
    const bool indirect = draw.indirect != 0;
    // With indirect translation off the draw is refused in any case; this block exists to record
    // what would have stood in its way.
    if (indirect && !indirect_on) {
        // The census: why the draw would not have been translated either.
        const A2Variant why =
            draw.pipeline != nullptr ? sources->Variant(draw.pipeline, vi) : A2Variant{};
        const IndirectCensus census = IndirectCauseOf(draw.pipeline != nullptr, vi, why);
        CountCause(census.cause);
        if (census.sub != 0) {
            CountCause(census.sub);
        }
        Detail(why.present ? L3Detail::IndirectWithVariant : L3Detail::IndirectWithout);
        // The lock covers the search, the insertion and the log line, so two translators cannot
        // both report the same pipeline.
        std::scoped_lock lock{g_a2_indirect_mutex};
        if (g_a2_indirect_logged.size() < 24 &&
            std::find(g_a2_indirect_logged.begin(), g_a2_indirect_logged.end(), draw.pipeline) ==
                g_a2_indirect_logged.end()) {
            g_a2_indirect_logged.push_back(draw.pipeline);
            const u32 state = why.present && why.colour ? 1 : why.colour_state;
            LOG_INFO(Render_Vulkan,
                     "A2 q1 indirect pipeline {:#x}: vi {} attribs {} colour state {} untextured "
                     "{} why '{}' cause {}",
                     sources->PipelineKeyHash(draw.pipeline), vi != nullptr ? 1 : 0,
                     vi != nullptr ? vi->attribute_count : 0, state, why.untextured ? 1 : 0,
                     draw.pipeline != nullptr ? sources->NativeRefusalText(draw.pipeline, regs)
                                              : std::string{},
                     census.cause);
        }
        return Refuse(kIndirect);
    }

    // The variant.
    if (draw.pipeline == nullptr) {
        return Refuse(kNoVariant);
    }
    const A2Variant variant = sources->Variant(draw.pipeline, vi);
    // A colour variant counts as absent while colour translation is off, so the cause counted
    // below still separates an eligible pipeline from one that has nothing to offer.
    if (!variant.present || (variant.colour && !colour_on)) {
        // Why the pipeline has no variant to offer: its colour state, and
        // for an eligible one with colour translation on, its slots.
        const u8 state = variant.colour ? 1 : variant.colour_state;
        if (state == 0) {
            CountCause(24);
        } else if (state == 1) {
            CountCause(25);
            if (colour_on && variant.slot_cause != 0) {
                CountCause(variant.slot_cause);
            }
        } else {
            CountCause(variant.untextured ? 26 : 27);
        }
        return Refuse(kNoVariant);
    }
    const bool colour = variant.colour;
    // From here on an indirect draw has a colour variant; native variants are used for direct
    // draws.
    if (!colour && indirect) {
        Detail(L3Detail::IndirectWithVariant);
        return Refuse(kIndirect);
    }
    if (colour) {
        // Tested ahead of the colour gates so that unusable vertex inputs are reported as such,
        // and not as a variant that is not ready.
        if (vi == nullptr || vi->attribute_count > 16) {
            return Refuse(kNoVi);
        }
        if (!variant.ready || variant.second_binding == GraphicsPipelineNoBinding) {
            return Refuse(kColourGates);
        }
    }
    // The translation fills a record binding and a constant binding and knows no content for an
    // extra one, so a variant must have the first two and lack the third.
    if (variant.record_binding == GraphicsPipelineNoBinding ||
        variant.const_binding == GraphicsPipelineNoBinding ||
        variant.extra_binding != GraphicsPipelineNoBinding) {
        return Refuse(kVariantKind);
    }
    // Covers the native variants; colour draws passed the same test above. The limit of 16 is the
    // size of the stream arrays filled later.
    if (vi == nullptr || vi->attribute_count > 16) {
        return Refuse(kNoVi);
    }
    if (draw.stages == nullptr || (*draw.stages)[AmdGpu::CpSplit::kVertexStage].info == nullptr) {
        return Refuse(kStages);
    }
    const auto& stages = *draw.stages;
    // A colour draw needs stage 0 bound and stages 1, 2 and 4 unbound, which leaves stage 3 as the
    // remaining one that may take part.
    if (colour && (stages[0].info == nullptr || stages[1].info != nullptr ||
                   stages[2].info != nullptr || stages[4].info != nullptr)) {
        return Refuse(kColourStages);
    }

    // The record source.
    const bool mode1 = ring_on && NrWorkerMode() == 1;
    const u32 reg_indices = regs[AmdGpu::Reg::VgtNumIndices];
    // A register value of 0 is treated as one instance.
    const u32 reg_instances = std::max<u32>(regs[AmdGpu::Reg::VgtNumInstances], 1);
    u32 index_count = reg_indices;
    u32 instance_count = reg_instances;
    u32 record_index = 0;
    u32 slot_mask = 0xFFFF;
    // The ring number is the top four bits: a ring word of 0x30000010 names ring 3.
    const u32 ring_no = draw.ring_word >> 28;
    NR::DrawRecord rec{};
    if (NrWorkerMode() == 1) {
        if (!ring_on) {
            return Refuse(kNoRing);
        }
        if (!RecReserve()) {
            ++nrw[8];
            return Refuse(kArena);
        }
        if (!indirect && reg_indices == 0) {
            ++owner.causes[3];
            Detail(L3Detail::IndexCountZero);
            return Refuse(kRecordFields);
        }
        // The worker's ring has 32768 records, so a cursor of 32770 gives record 2. The cursor
        // itself keeps counting and moves on only once the draw is taken.
        record_index = static_cast<u32>(ring.cursor & 0x7FFF);
        slot_mask = 0x7FFF;
    } else {
        if (draw.ring_word == 0) {
            return Refuse(kNoJob);
        }
        // Number 15 is rejected before it can index the tables. The ring, its union data and its
        // GPU records must all be published, since later steps use them without asking again.
        if (ring_no == 15 || NR::g_rings[ring_no].load(std::memory_order_acquire) == nullptr ||
            NR::g_unions[ring_no].load(std::memory_order_acquire) == nullptr ||
            NR::g_gpu_recs[ring_no].load(std::memory_order_acquire) == nullptr) {
            return Refuse(kNoRing);
        }
        const u64 next = NR::g_job_next[ring_no].value.load(std::memory_order_acquire);
        // Job numbers are 32-bit and wrap together with the index words.
        if (static_cast<u32>(next - draw.index_word) > NR::LifetimeWindow()) {
            return Refuse(kLifetime);
        }
        // The entry is copied between two atomic reads of its stamp; a
        // game thread rewriting it meanwhile makes the copy fail.
        if (!NR::ReadRecord(ring_no, draw.index_word, rec)) {
            const NR::RingEntry* entries = NR::g_rings[ring_no].load(std::memory_order_acquire);
            auto& entry = const_cast<NR::RingEntry&>(entries[draw.index_word & 0xFFFF]);
            // The stamp of job n is n + 1. The signed difference tells an entry not yet written
            // for this job from one already taken by a later job, also across the 32-bit wrap.
            const u32 stamp = std::atomic_ref<u32>{entry.words[0]}.load(std::memory_order_acquire);
            const bool older = static_cast<s32>(stamp - (draw.index_word + 1)) < 0;
            ++owner.causes[older ? 0 : 1];
            Detail(older ? L3Detail::StampBelow : L3Detail::StampAbove);
            return Refuse(kStamp);
        }
        if (rec.derived == 0) {
            ++owner.causes[2];
            Detail(L3Detail::GpuOkZero);
            return Refuse(kStamp);
        }
        // Where the front named a pipeline it must match the entry's. A value of 0 means there is
        // nothing to compare, which is noted once per translator and does not refuse the draw.
        if (draw.front_pipeline != 0 && draw.front_pipeline != rec.pipeline) {
            Detail(L3Detail::CmdDiffers);
            return Refuse(kStamp);
        }
        if (draw.front_pipeline == 0 && !no_cmd_noted) {
            no_cmd_noted = true;
            owner.CountRefusal(kNoCmdOnce);
        }
        // A direct draw takes its counts from the record, so the record must be complete and
        // non-empty. Bits 16 and up of the inherited mask would name words beyond the 16 that are
        // pushed.
        if (!indirect && (rec.outcome != NR::kOutcomeCompleted || rec.index_count == 0 ||
                          (rec.inherited_push >> 16) != 0)) {
            ++owner.causes[3];
            if (rec.index_count == 0) {
                Detail(L3Detail::IndexCountZero);
            } else if ((rec.inherited_push >> 16) != 0) {
                Detail(L3Detail::PushInh);
            }
            return Refuse(kRecordFields);
        }
        index_count = rec.index_count;
        // If the game's thread saw no instance count, the register supplies it.
        instance_count = rec.instance_seen ? std::max<u32>(rec.instance_count, 1) : reg_instances;
        record_index = draw.index_word & 0xFFFF;
    }

    // Index address and the record against the registers.
    const u32 index_size = (regs[AmdGpu::Reg::VgtDmaIndexType] & 3) == 1 ? 4 : 2;
    const u64 index_base_reg = regs.IndexBaseAddress() & ~u64{1};
    // With a base of 0x20000, first index 6 and 16-bit indices, the address is 0x2000C. An
    // indirect draw leaves the first index out, because its argument record carries its own.
    const u64 index_address = index_base_reg + (indirect ? 0 : u64{draw.first_index} * index_size);
    // The GPU would draw from the record, so a difference from the registers in address, index
    // count or instances means the two describe different draws.
    if (!mode1 && !indirect &&
        (rec.index_addr != index_address || rec.index_count != reg_indices ||
         std::max<u32>(rec.instance_count, 1) != reg_instances)) {
        return Refuse(kRecordVsRegs);
    }
    // The entry was derived from the user-data words the game's thread saw
    // set before its call; a game that rewrites them in the command buffer
    // afterwards leaves a GPU record reading what the draw no longer names.
    if (!mode1) {
        // Compares just the words whose bit is set in `seen`; the others were unknown to the
        // game's thread and are handled as overrides. The pixel stage's words follow the vertex
        // stage's 16 in the record, hence the start at 16.
        const auto rewritten = [&](u32 seen, u32 first_reg, u32 first_word) {
            for (u32 r = 0; r < kA2UserRegs; ++r) {
                if ((seen >> r & 1) != 0 && regs[first_reg + r] != rec.user_data[first_word + r]) {
                    return true;
                }
            }
            return false;
        };
        if (rewritten(rec.vs_seen, kA2VsUserData, 0) ||
            rewritten(rec.ps_seen, kA2PsUserData, kA2UserRegs)) {
            return Refuse(kRecordVsRegs);
        }
    }
    A2CachedBuffer argument{};
    if (indirect) {
        const u64 a = draw.indirect_address;
        // The argument is five dwords, 20 bytes, and must lie wholly within one cached buffer at a
        // 4-byte aligned address. `argument` is filled by the lookup in this condition, before its
        // end is compared.
        if (a == 0 || (a & 3) != 0 || !sources->FindBuffer(a, argument) ||
            a + 20 > argument.guest_base + argument.size || reg_indices == 0) {
            Detail(L3Detail::IndirectWithVariant);
            return Refuse(kIndirect);
        }
    }

    // Vertex streams.
    const u32 attribute_count = vi->attribute_count;
    std::array<u64, 16> stream{};
    for (u32 i = 0; i < attribute_count; ++i) {
        // An attribute of size 0 is an empty stream and gets address 0; later steps take 0 to mean
        // that there is no buffer to find.
        stream[i] = vi->attributes[i].size == 0 ? 0 : vi->attributes[i].address;
    }
    if (!mode1) {
        if (rec.vb_count != attribute_count) {
            return Refuse(kRecordVsRegs);
        }
        for (u32 i = 0; i < attribute_count; ++i) {
            if (rec.vb_addr[i] != stream[i]) {
                return Refuse(kRecordVsRegs);
            }
        }
    }

    // Fetch offsets.
    const auto& vs = stages[AmdGpu::CpSplit::kVertexStage];
    const DrawRules::DrawOffsets offsets =
        DrawRules::ReadDrawOffsets(regs, variant.fetch, vs.user_data);
    // The draw command written below has a first instance of 0, so a direct draw with another
    // value cannot be expressed.
    if (offsets.first_instance != 0 && !indirect) {
        return Refuse(kInstanceOffset);
    }

    // Push data and the stages' slots.
    PushData push = DrawRules::FreshPushData(regs);
    // Runs across the stages: user-data words are packed one stage after the other into the 16
    // push words, and the override bits refer to these packed positions.
    u32 pushed = 0;
    u32 bindings_used = 0;
    u32 slots = 0;
    std::array<u64, 40> slot_addr{};
    std::array<u64, 40> slot_size{};
    std::array<u8, 40> slot_clip{};
    // Each buffer slot's binding: a stage's images and samplers take the
    // binding numbers between its buffers and the next stage's.
    std::array<u32, 40> slot_binding{};
    std::array<u8, 40> slot_formatted{};
    bool clip_used = false;
    std::array<float, 24> clip{};
    // Eight dwords per image, then four per sampler. The words are hashed for the record check,
    // compared to find a known material, and split up again by ResolveThroughTable.
    std::vector<u32> material;
    std::vector<u32> image_flags; // per material image: its view-shaping flags
    u32 material_samplers = 0;
    std::vector<std::array<u64, 2>> texel_ranges;
    for (u32 s = 0; s < 5; ++s) {
        const auto* info = static_cast<const Shader::Info*>(stages[s].info);
        if (info == nullptr) {
            continue;
        }
        const bool has_textures = info->images.count != 0 || info->samplers.count != 0;
        if (has_textures && !colour) {
            ++owner.causes[4];
            Detail(L3Detail::SlotShadowImages);
            return Refuse(kSlotKind);
        }
        // Textures are limited to stage 0. This also keeps the material's layout simple: with a
        // single contributing stage, the image words all come before the sampler words, as
        // ResolveThroughTable expects.
        if (has_textures && colour && s != 0) {
            return Refuse(kColourStages);
        }
        const u32 ud = static_cast<u32>(std::popcount(info->ud_mask));
        if (pushed + ud > 16) {
            return Refuse(kLayout);
        }
        // Clearing the lowest set bit visits the registers in rising order: a mask of binary 1010
        // pushes register 1, then register 3. A register beyond the stage's user data pushes 0.
        for (u32 mask = info->ud_mask; mask != 0; mask &= mask - 1) {
            const u32 reg = static_cast<u32>(std::countr_zero(mask));
            push.ud_regs[pushed++] =
                reg < stages[s].user_data.size() ? stages[s].user_data[reg] : 0;
        }
        for (const Shader::BufferResource& res : info->buffers) {
            if (slots >= 40) {
                return Refuse(kLayout);
            }
            // The clip-plane slot has no guest memory behind it. It keeps its binding number so
            // that the layout still matches, and is left out of the buffer lookups through
            // `slot_clip`.
            if (res.buffer_type == Shader::BufferType::ClipPlanes) {
                slot_clip[slots] = 1;
                slot_addr[slots] = 0;
                slot_size[slots] = ~0ull;
                // Six enable bits, one per plane. With none set the planes stay zero and no clip
                // block is bound, and two such draws can share a batch whatever their plane
                // registers hold.
                if ((regs[AmdGpu::Reg::PaClClipCntl] & 0x3F) != 0) {
                    clip_used = true;
                    for (u32 k = 0; k < 24; ++k) {
                        clip[k] = A2Float(regs[kA2UcpFirst + k]);
                    }
                }
                slot_binding[slots] = bindings_used;
                ++slots;
                ++bindings_used;
                continue;
            }
            // Only guest buffers that the shader reads are translated; a written one would need
            // the tracking that the rasterizer does.
            if (res.buffer_type != Shader::BufferType::Guest || res.is_written) {
                ++owner.causes[5];
                Detail(res.buffer_type != Shader::BufferType::Guest ? L3Detail::SlotNotGuest
                                                                    : L3Detail::SlotWritten);
                return Refuse(kSlotKind);
            }
            if (res.is_formatted && !colour) {
                ++owner.causes[6];
                Detail(L3Detail::SlotFormatted);
                return Refuse(kSlotKind);
            }
            const AmdGpu::Buffer sharp = A2BufferSharp(res, stages[s]);
            const u64 base = sharp.BaseAddress();
            // A stride of 0 counts as one byte per record: 100 records of stride 16 give 1600
            // bytes, and 100 of stride 0 give 100.
            const u64 size = u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
            if (colour && (res.inline_cbuf[2] != 0 || base == 0 || size == 0)) {
                ++owner.causes[7];
                Detail(L3Detail::SlotColourInline);
                return Refuse(kSlotKind);
            }
            if (colour && res.is_formatted) {
                // The stretch reads at most 16 distinct texel ranges.
                const std::array<u64, 2> range{base, size};
                const auto seen = [&](const std::vector<std::array<u64, 2>>& list) {
                    return std::find(list.begin(), list.end(), range) != list.end();
                };
                // Ranges already held by the stretch or by this draw cost nothing. New ones
                // collect in the local list and join the stretch at the end, so a later refusal
                // does not use up its limit.
                if (!seen(texel_ranges) && !(open && seen(open->texel_ranges))) {
                    if (texel_ranges.size() + (open ? open->texel_ranges.size() : 0) >= 16) {
                        ++owner.causes[8];
                        Detail(L3Detail::SeventeenthRange);
                        return Refuse(kSlotKind);
                    }
                    texel_ranges.push_back(range);
                }
            }
            slot_addr[slots] = base;
            slot_size[slots] = size;
            slot_formatted[slots] = res.is_formatted ? 1 : 0;
            slot_binding[slots] = bindings_used;
            ++slots;
            ++bindings_used;
        }
        if (colour) {
            // The material's images and samplers over all stages stay within
            // the bindless tables' blocks (a colour-variant block holds the
            // images first, the samplers after the image maximum).
            for (const Shader::ImageResource& image : info->images) {
                if (image.is_depth || image.is_written || image.is_atomic ||
                    image_flags.size() >= static_cast<u64>(std::max(Shader::g_bl_img_max, 0))) {
                    return Refuse(kColourImages);
                }
                const u32 words = image.is_r128 ? 4 : 8;
                if (material.size() + 8 > kA2MaxMaterialDwords ||
                    u64{image.sharp_idx} + words > stages[s].flat.size()) {
                    return Refuse(kColourImages);
                }
                for (u32 k = 0; k < 8; ++k) {
                    // A short T# of 4 dwords is padded with zeros to 8, so that image i starts at
                    // dword 8 * i of the material.
                    material.push_back(k < words ? stages[s].flat[image.sharp_idx + k] : 0);
                }
                image_flags.push_back((image.is_array ? BindlessArray : 0u) |
                                      (image.is_r128 ? BindlessWide : 0u));
                // Images and samplers take binding numbers without being buffer slots. With two
                // buffers and one image before it, the next buffer is slot 2 at binding 3.
                ++bindings_used;
            }
            for (const Shader::SamplerResource& sampler : info->samplers) {
                if (material.size() + 4 > kA2MaxMaterialDwords ||
                    material_samplers >= static_cast<u32>(std::max(Shader::g_bl_smp_max, 0))) {
                    return Refuse(kColourImages);
                }
                for (u32 k = 0; k < 4; ++k) {
                    const bool inline_words = sampler.is_inline;
                    const u64 at = u64{sampler.sharp_idx} + k;
                    // Words beyond the flattened data read as 0. Inline samplers are used as they
                    // stand; the adjustments to word 0 below are for those read from user data.
                    u32 word = inline_words                 ? sampler.inline_sampler[k]
                               : at < stages[s].flat.size() ? stages[s].flat[at]
                                                            : 0;
                    // The S# as the shader reads it: word 0 with the
                    // resource's adjustments.
                    if (k == 0 && !inline_words) {
                        word = (word & ~sampler.word0_clear_mask) | sampler.word0_set_bits;
                    }
                    material.push_back(word);
                }
                ++material_samplers;
                ++bindings_used;
            }
        }
    }
    // The variant's own bindings follow the stages': the records, then a
    // native variant's table (the constant block), or a colour variant's
    // vertex buffer and then its table.
    if (slots == 0 || variant.record_binding != bindings_used ||
        (!colour && variant.const_binding != bindings_used + 1) ||
        (colour && (variant.second_binding != bindings_used + 1 ||
                    variant.const_binding != bindings_used + 2))) {
        return Refuse(kLayout);
    }

    // What the entry inherits: user-data words the game's thread could not
    // see (override slots: the constant block overrides them with the
    // worker's values) and buffer slots whose V# came from such registers
    // (union slots: their record words are empty; the constant block
    // carries address and size). Both are checked with the buffer slots.
    u64 override_bits = 0;
    u64 union_mask = 0;
    if (!mode1) {
        override_bits = rec.inherited_push;
        union_mask = rec.exec_buffers;
    }
    const u32 override_mask = static_cast<u32>(override_bits);

    // The material key against the ring entry, which native recording
    // hashed with its own item hash over the same dwords.
    std::array<u64, 2> material_hash{};
    if (colour) {
        material_hash = MaterialHash(material);
        // When the top bit of the item word is set the entry gives no hash to compare, and the
        // check is skipped. Otherwise the word is the length in dwords, which must match along
        // with both halves of the hash.
        const u32 n = static_cast<u32>(rec.item_word);
        const std::array<u64, 2> entry_hash = RecordItemHash(material);
        if (!mode1 && (n & 0x80000000u) == 0 &&
            (n != material.size() || rec.item_hash[0] != entry_hash[0] ||
             rec.item_hash[1] != entry_hash[1])) {
            return Refuse(kColourKeyHash);
        }
    }

    // Buffer slots against the buffer cache. A union slot must be one the
    // draw reads as a guest buffer; an override slot a user-data word the
    // draw pushes.
    {
        // One bit per slot that reads guest memory. The union mask must be a subset of it: a union
        // bit on a clip slot, or beyond the last slot, refuses the draw.
        u64 guest_slots = 0;
        for (u32 c = 0; c < slots; ++c) {
            guest_slots |= slot_clip[c] ? 0 : u64{1} << c;
        }
        if ((union_mask & ~guest_slots) != 0) {
            return Refuse(kUnion);
        }
        // With 5 pushed words the valid override bits are 0 to 4; a mask with bit 6 set leaves 2
        // after the shift and is refused.
        if ((override_bits >> pushed) != 0) {
            return Refuse(kInheritedSlot);
        }
    }
    // The GPU record the game's thread completed for the draw is what the
    // stretch's shaders read: its pushed words and buffer addresses must be
    // the ones the registers name now (a V# in a table the game rewrote in
    // memory after its call leaves the record naming the old buffer).
    // Overridden words and union slots come from the constant block.
    if (!mode1) {
        u8* const record = NR::g_gpu_recs[ring_no].load(std::memory_order_acquire) +
                           u64{record_index} * NR::GpuRecord::Bytes;
        const auto word = [&](u32 byte) {
            return std::atomic_ref<u32>{*reinterpret_cast<u32*>(record + byte)}.load(
                std::memory_order_relaxed);
        };
        // The high address bytes are packed four to a word. Slot 6 is in the word at BufferHigh +
        // 4, shifted down by 16.
        const auto high_byte = [&](u32 c) {
            return static_cast<u8>(word(NR::GpuRecord::BufferHigh + (c & ~3u)) >> (8 * (c & 3)));
        };
        bool same = true;
        for (u32 d = 0; d < std::min<u32>(pushed, 16) && same; ++d) {
            // An overridden word may differ, since the shader takes it from the constant block;
            // the same holds for the union slots skipped in the next loop.
            same = (override_bits >> d & 1) != 0 ||
                   word(NR::GpuRecord::PushData + 4 * d) == push.ud_regs[d];
        }
        for (u32 c = 0; c < slots && same; ++c) {
            if (slot_clip[c] != 0 || (union_mask >> c & 1) != 0) {
                continue;
            }
            same = word(NR::GpuRecord::BufferLow + 4 * c) == static_cast<u32>(slot_addr[c]) &&
                   high_byte(c) == static_cast<u8>(slot_addr[c] >> 32);
        }
        // A later lap's writer may have taken the record meanwhile.
        const NR::RingEntry* entries = NR::g_rings[ring_no].load(std::memory_order_acquire);
        // The record was read with relaxed loads. The fence keeps those loads ahead of the stamp's
        // second read, so an unchanged stamp vouches for what was compared.
        std::atomic_thread_fence(std::memory_order_acquire);
        const u32 stamp =
            std::atomic_ref<u32>{const_cast<u32&>(entries[draw.index_word & 0xFFFF].words[0])}.load(
                std::memory_order_acquire);
        // Judged before `same`: if the entry was taken over during the comparison, a difference
        // says nothing about this draw and must be reported as a stamp failure.
        if (stamp != draw.index_word + 1) {
            return Refuse(kStamp);
        }
        if (!same) {
            return Refuse(kRecordVsRegs);
        }
    }
    std::array<A2CachedBuffer, 40> slot_buffer{};
    std::array<u32, 40> union_bound{};
    u64 slot_bits = 0;
    for (u32 c = 0; c < slots; ++c) {
        if (slot_clip[c]) {
            continue;
        }
        // Collects the slots that have a guest buffer. The mask is part of the memo and also tells
        // the worker's record builder which slots to fill.
        slot_bits |= u64{1} << c;
        const u64 a = slot_addr[c];
        const u64 size = slot_size[c];
        A2CachedBuffer& buffer = slot_buffer[c];
        if ((union_mask >> c & 1) != 0) {
            // Bound through the page table: the size bound is what is mapped
            // from the address, as the driver bounds the slots it sees.
            if (size == 0 || size > kA2UnionMaxSize) {
                ++owner.causes[kCauseInheritedSize];
                Detail(L3Detail::InheritedSize);
                return Refuse(kUnion);
            }
            // The lookup fills `buffer`, so it has to come first in the condition. An address
            // below the buffer's base counts as not found and gives a bound of 0, which refuses.
            const u64 mapped = sources->FindBuffer(a, buffer) && a >= buffer.guest_base
                                   ? std::min<u64>(sources->MappedBytes(a, size), 0xFFFFFFFF)
                                   : 0;
            if (mapped == 0) {
                ++owner.causes[kCauseInheritedNoBuffer];
                Detail(L3Detail::InheritedNoBuffer);
                return Refuse(kUnion);
            }
            // Beyond 4 GiB the offset no longer fits the 32-bit word that the constant block has
            // for it.
            if (a - buffer.guest_base >= kA2UnionMaxOffset) {
                ++owner.causes[kCauseInheritedOffset];
                Detail(L3Detail::InheritedOffset);
                return Refuse(kUnion);
            }
            union_bound[c] = static_cast<u32>(mapped);
            // Statistics for mode 2: union slots bound, and how many of them extend beyond their
            // cached buffer.
            if (NrWorkerMode() == 2) {
                ++nrw[16];
                nrw[17] += a + size > buffer.guest_base + buffer.size ? 1 : 0;
            }
            continue;
        }
        // A size of 0 skips the lookup; CheckGuestSlot then reports SizeZero without looking at
        // the empty buffer.
        const bool found = size != 0 && sources->FindBuffer(a, buffer);
        const SlotLookup lookup = CheckGuestSlot(a, size, found, buffer, mode1 && BigBindsOn());
        CountSlotLookup(lookup);
        if (lookup == SlotLookup::OkBig) {
            ++nrw[18];
        } else if (lookup != SlotLookup::Ok) {
            // nrw[9..15]: size 0, above 64 MiB, no buffer, below it, past
            // its end by at most 4 KiB, 64 KiB, more.
            ++nrw[9 + static_cast<u32>(lookup) - static_cast<u32>(SlotLookup::SizeZero)];
            return Refuse(kGuestLookup);
        }
    }

    // The index buffer: a direct draw's indices, or the range an indirect
    // draw may read (the capacity, else the index-count register).
    A2CachedBuffer index_buffer{};
    // For an indirect draw the real index count is in guest memory and not known here, so the
    // largest range it may read has to be mapped instead.
    u32 index_span = index_count;
    if (indirect) {
        const u32 capacity = sources->IndirectIndexCapacity(regs);
        index_span = capacity != 0 ? capacity : reg_indices;
    }
    const u64 index_bytes = u64{index_span} * index_size;
    if (!sources->FindBuffer(index_address, index_buffer) ||
        index_address + index_bytes > index_buffer.guest_base + index_buffer.size) {
        return Refuse(kIndexLookup);
    }
    // The offset is later divided into a first index, so it must be whole. An offset of 6 with
    // 4-byte indices leaves 2 and is refused.
    if ((index_address - index_buffer.guest_base) % index_size != 0) {
        return Refuse(kRecordVsRegs);
    }

    // Vertex streams against the buffer cache. A colour variant reads its
    // streams through one vertex buffer: the first stream that has one
    // names it (an empty stream reads nothing and names none).
    std::array<A2CachedBuffer, 16> stream_buffer{};
    VkBuffer colour_stream_buffer = VK_NULL_HANDLE;
    for (u32 i = 0; i < attribute_count; ++i) {
        const auto& attr = vi->attributes[i];
        // The location doubles as the vertex binding number and as an index into the 16 stream
        // bases of the constant block.
        if (attr.location > 15 || (colour && attr.per_instance)) {
            Detail(L3Detail::Q4InstancedLocation);
            return Refuse(kColourVertex);
        }
        if (stream[i] == 0) {
            continue;
        }
        if (!sources->FindBuffer(stream[i], stream_buffer[i])) {
            return Refuse(kVertexLookup);
        }
        const A2CachedBuffer& b = stream_buffer[i];
        if (stream[i] < b.guest_base || stream[i] + attr.size > b.guest_base + b.size) {
            return Refuse(kColourStream);
        }
        if (colour) {
            // Remembers the buffer of the first non-empty stream; the later ones must match it.
            if (colour_stream_buffer == VK_NULL_HANDLE) {
                colour_stream_buffer = b.buffer;
            }
            // Such a stream would be read through the page table; no colour
            // variant takes that route here.
            if (colour_stream_buffer != b.buffer) {
                Detail(L3Detail::Q4SecondBuffer);
                return Refuse(kColourVertex);
            }
            if (stream[i] - b.guest_base >= (u64{1} << 32)) {
                Detail(L3Detail::Q4Offset4G);
                return Refuse(kColourVertex);
            }
        }
    }
    // Not a refusal: a colour draw whose every stream reads nothing.
    const bool all_null_streams =
        colour && attribute_count != 0 && colour_stream_buffer == VK_NULL_HANDLE;

    // Dynamic state: derived over the open batch's, so that an unchanged
    // state sets no dirty bit.
    DynamicState dynamic = memo.valid && open ? memo.dynamic : DynamicState{};
    dynamic.dirty = 0;
    A2DeriveDynamic(regs, variant.write_masks, dynamic);
    // Vulkan restarts at the all-ones index and offers no way to choose another, so other guest
    // values stay with the rasterizer while restart is on.
    if (dynamic.primitive_restart_enable) {
        const u32 restart = regs[kA2VgtResetIndx];
        if (restart != 0xFFFF && restart != 0xFFFFFFFF) {
            return Refuse(kRestartIndex);
        }
    }

    // Continue the open batch, or open one.
    std::array<u8, 120> push_bytes{};
    std::memcpy(push_bytes.data(), &push, sizeof(push));
    // A draw may join the batch when everything that was fixed for it at its start is unchanged.
    // The region names just the first record, so without the worker's own ring the job numbers
    // must follow each other. Vertex addresses are left out here, as the loop below may absorb a
    // change in them.
    bool same = memo.valid && open && memo.variant == variant.id && memo.ring == ring_no &&
                (mode1 || memo.next_index_word == draw.index_word) &&
                memo.instance_count == instance_count && memo.index_buffer == index_buffer.buffer &&
                memo.index_type == (index_size == 4 ? 1u : 0u) &&
                memo.attribute_count == attribute_count && memo.slot_mask == slot_bits &&
                memo.union_mask == union_mask && memo.override_mask == override_mask &&
                std::memcmp(memo.push.data(), push_bytes.data(), 16) == 0 &&
                std::memcmp(memo.push.data() + 16, push_bytes.data() + 16, 64) == 0 &&
                memo.slot_base == slot_addr && memo.slot_size == slot_size &&
                memo.clip_used == clip_used && (!clip_used || memo.clip == clip) &&
                dynamic.dirty == 0 && memo.direct && !indirect && batch_draws < kBatchDraws &&
                memo.material_hash == material_hash;
    s64 rebase = 0;
    if (same) {
        bool first = true;
        for (u32 i = 0; i < attribute_count && same; ++i) {
            const u32 stride = vi->attributes[i].stride;
            // The batch reads through its first draw's vertex buffers.
            if (stride != memo.stride[i] ||
                stream_buffer[i].buffer != cmds->batches.back().vertex_buffers[i]) {
                same = false;
                break;
            }
            // A stream that moved by whole vertices can be reached through the vertex offset. With
            // stride 16, a move from 0x1000 to 0x1040 is 64 bytes, so 4 vertices; a second stream
            // of stride 8 must then have moved by 32 bytes.
            const s64 delta = static_cast<s64>(stream[i] - memo.stream_base[i]);
            if (delta == 0 && stride == 0) {
                continue;
            }
            // A constant stream of stride 0 cannot be shifted through the vertex offset, and a
            // partial stride has no whole number of vertices; both need a new batch.
            if (stride == 0 || delta % static_cast<s64>(stride) != 0) {
                same = false;
                break;
            }
            const s64 k = delta / static_cast<s64>(stride);
            if (first) {
                rebase = k;
                first = false;
            } else if (k != rebase) {
                // One offset serves all streams, so they must agree on the same shift. An unmoved
                // stream with a stride asks for 0 and rules out a shift of the others.
                same = false;
            }
        }
    }
    // Example: an offset of 10 and a shift of 4 vertices give 14 in the draw command. A new batch
    // binds this draw's own stream addresses, so its shift is 0.
    const s64 vertex_offset = static_cast<s64>(offsets.vertex_offset) + (same ? rebase : 0);
    if (vertex_offset < 0 || vertex_offset > 0x7FFFFFFF) {
        return Refuse(kVertexOffset);
    }

    // Materials of the stretch.
    u32 material_index = 0;
    if (colour) {
        bool found = false;
        if (open) {
            for (u32 m = 0; m < material_memo.size(); ++m) {
                // Found by the full words and not by the hash, so two materials that share a hash
                // still get separate entries.
                if (material_memo[m].pipeline == variant.id && material_memo[m].words == material) {
                    material_index = m;
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            // A stretch has room for eight materials, with indices 0 to 7; the resolved mask and
            // the per-material blocks are indexed by the same number.
            if (open && material_memo.size() >= 8) {
                Detail(L3Detail::NinthMaterial);
                return Refuse(kMaterials);
            }
            // One past the last entry, which is how the batch code below recognises a material
            // that still has to be added.
            material_index = open ? static_cast<u32>(material_memo.size()) : 0;
        }
    }

    if (!same) {
        // A ring whose records live in host memory only has nothing to bind.
        const VkBuffer records = mode1 ? ring_buffer : sources->GpuRecordBuffer(ring_no);
        if (records == VK_NULL_HANDLE) {
            return Refuse(kNoRing);
        }
        u64 position = 0;
        u64 offset = 0;
        u8* host = nullptr;
        // The last point at which the draw can be refused; from here on the shared state is
        // changed.
        if (!AllocRegion(layout.size, position, offset, host)) {
            return Refuse(kArena);
        }
        // The generations are taken when the stretch opens, so they describe the caches its
        // addresses were looked up in.
        if (!open) {
            open = std::make_unique<Stretch>();
            open->first_sequence = draw.sequence;
            open->pipeline = variant.id;
            open->tick = NewTickCell();
            open->buffer_generation = sources->BufferGeneration();
            open->probe_generation = sources->LaneProbeGeneration();
            cmds = MakeStretchCmds(pooled);
            cmds->batches.reserve(adaptive ? capacity_hint : 8);
            // The translator and the stretch share the same commands: batches go in through `cmds`
            // and leave with the stretch.
            open->cmds = cmds;
            open_begin = position;
            ring_open_first = ring.cursor;
            // Material indices count within one stretch, so the memo starts afresh and the draw's
            // material becomes number 0.
            material_memo.clear();
            if (colour) {
                material_index = 0;
            }
        }
        // The region's constant block.
        std::memset(host, 0, kRegionCommands);
        u32* words = reinterpret_cast<u32*>(host);
        words[RegionConst::FirstRecord] = record_index & slot_mask;
        words[RegionConst::SlotMask] = slot_mask;
        for (u32 c = 0; c < slots; ++c) {
            if (!slot_clip[c]) {
                // The low 32 bits of the buffer's guest base, against which an address in the
                // buffer becomes an offset.
                words[RegionConst::BufferBase + c] = static_cast<u32>(slot_buffer[c].guest_base);
            }
        }
        for (u64 mask = union_mask; mask != 0; mask &= mask - 1) {
            const u32 c = static_cast<u32>(std::countr_zero(mask));
            // A union slot has no address in its record, so the offset is stored as a negated
            // base. An offset of 0x100 becomes 0xFFFFFF00, and 0 minus that is 0x100 again in
            // 32-bit arithmetic.
            words[RegionConst::BufferBase + c] =
                0u - static_cast<u32>(slot_addr[c] - slot_buffer[c].guest_base);
            words[RegionConst::UnionSize + c] = union_bound[c];
            words[RegionConst::UnionGuestLow + c] = static_cast<u32>(slot_addr[c]);
            // The high bytes are packed one per slot, so the word index is turned into a byte
            // index before the slot is added.
            host[RegionConst::UnionGuestHigh * 4 + c] = static_cast<u8>(slot_addr[c] >> 32);
        }
        words[RegionConst::UnionMask] = static_cast<u32>(union_mask);
        words[RegionConst::UnionMask + 1] = static_cast<u32>(union_mask >> 32);
        words[RegionConst::UserDataMask] = override_mask;
        for (u32 mask = override_mask; mask != 0; mask &= mask - 1) {
            const u32 d = static_cast<u32>(std::countr_zero(mask));
            // The value from the worker's registers stands in for the word that the record could
            // not hold.
            words[RegionConst::UserDataValue + d] = push.ud_regs[d];
        }
        if (colour) {
            for (u32 i = 0; i < attribute_count; ++i) {
                // Indexed by location and not by the attribute's place in the list, as with the
                // vertex bindings of the batch.
                const u32 binding = vi->attributes[i].location;
                if (stream[i] != 0 && binding < 16) {
                    words[RegionConst::StreamBase + binding] =
                        static_cast<u32>(stream_buffer[i].guest_base);
                }
            }
        }
        std::memcpy(words + RegionConst::PageTable, &page_table_address, 8);
        std::memcpy(words + RegionConst::FaultBuffer, &fault_address, 8);
        if (clip_used) {
            std::memcpy(host + layout.head, clip.data(), kClipBlockBytes);
        }
        commands = host + kRegionCommands;
        count = reinterpret_cast<std::atomic<u32>*>(host + kRegionCount);
        // The count starts at 0 and rises after each command is in place, so at no moment does it
        // cover a command that has not been written.
        count->store(0, std::memory_order_release);
        batch_draws = 0;

        // The batch.
        StretchBatch& b = cmds->batches.emplace_back();
        // Taken after emplace_back on purpose: adding a batch may move the vector, which would
        // leave an earlier pointer dangling.
        const StretchBatch* prev = cmds->batches.size() > 1 ? &cmds->batches.end()[-2] : nullptr;
        b.pipeline = variant.pipeline;
        b.layout = variant.layout;
        b.heap_pipeline = variant.heap_pipeline;
        b.push = push_bytes;
        const auto add = [&](u32 binding, VkBuffer buffer, u64 off, u64 range) {
            b.storage[b.storage_count++] = StorageBinding{binding, buffer, off, range};
        };
        for (u32 c = 0; c < slots; ++c) {
            // Guest slots bind the page table's buffer in place of their own, so a change of guest
            // buffer alone does not alter the descriptors. Clip slots get a null buffer.
            add(slot_binding[c], slot_clip[c] ? VK_NULL_HANDLE : page_table, 0, VK_WHOLE_SIZE);
        }
        add(variant.record_binding, records, 0, VK_WHOLE_SIZE);
        if (colour && variant.second_binding != GraphicsPipelineNoBinding) {
            add(variant.second_binding, page_table, 0, VK_WHOLE_SIZE);
        }
        add(variant.const_binding, context.arena->buffer, offset, kRegionConstBytes);
        if (colour && variant.stream_binding != GraphicsPipelineNoBinding) {
            add(variant.stream_binding, page_table, 0, VK_WHOLE_SIZE);
        }
        if (clip_used && variant.clip_binding != GraphicsPipelineNoBinding) {
            // The clip planes lie in the same region, `layout.head` bytes from its start, where
            // they were copied above.
            add(variant.clip_binding, context.arena->buffer, offset + layout.head, kClipBlockBytes);
        }
        b.vertex_input_count = attribute_count;
        b.vertex_buffer_count = attribute_count;
        for (u32 i = 0; i < attribute_count; ++i) {
            const auto& attr = vi->attributes[i];
            b.attributes[i].location = attr.location;
            // Each attribute gets a binding of its own, numbered by its location, so its offset is
            // 0 and the stream's position goes into the buffer offset.
            b.attributes[i].binding = attr.location;
            b.attributes[i].format = static_cast<VkFormat>(attr.vk_format);
            b.attributes[i].offset = 0;
            b.bindings[i].binding = attr.location;
            b.bindings[i].stride = attr.stride;
            b.bindings[i].inputRate =
                attr.per_instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX;
            // The divisor has a meaning for per-instance attributes; 1 is the neutral value for
            // the others.
            b.bindings[i].divisor = attr.per_instance ? attr.divisor : 1;
            b.vertex_buffers[i] = stream_buffer[i].buffer;
            b.vertex_offsets[i] = stream[i] == 0 ? 0 : stream[i] - stream_buffer[i].guest_base;
        }
        b.index = index_buffer.buffer;
        b.index_type = index_size == 4 ? 1 : 0;
        // A direct batch binds the index buffer from its start and puts the position into each
        // command, so draws from different parts of the buffer can share it. An indirect argument
        // holds its own first index, so the position goes into the binding.
        b.index_offset = indirect ? index_address - index_buffer.guest_base : 0;
        b.dynamic = dynamic;
        // The dirty bits from the derivation are relative to the memo, which says nothing about
        // the command buffer at the start of a stretch.
        if (cmds->batches.size() == 1) {
            b.dynamic.dirty = kA2AllDynamic;
        }
        // Values that matter only while their test is enabled are committed again with each batch
        // that enables it, so they do not depend on when they last changed.
        if (b.dynamic.depth_bias_enable) {
            b.dynamic.dirty |= DynamicState::DepthBias;
        }
        if (b.dynamic.depth_bounds_test_enable) {
            b.dynamic.dirty |= DynamicState::DepthBounds;
        }
        if (b.dynamic.stencil_test_enable) {
            b.dynamic.dirty |= DynamicState::kStencilBits;
        }
        b.arena = context.arena->buffer;
        b.commands_offset = offset + kRegionCommands;
        b.count_offset = offset + kRegionCount;
        b.max_draws = 0;
        if (indirect) {
            b.argument = argument.buffer;
            b.argument_offset = draw.indirect_address - argument.guest_base;
        }
        // Flags: only what differs from the previous batch of the stretch.
        b.bind_pipeline = prev == nullptr || prev->pipeline != b.pipeline;
        b.push_constants = prev == nullptr || b.bind_pipeline || prev->push != b.push;
        // A new pipeline forces the descriptors to be written again even if the list is equal; so
        // do the push constants above.
        bool storage_same =
            prev != nullptr && !b.bind_pipeline && prev->storage_count == b.storage_count;
        for (u32 k = 0; storage_same && k < b.storage_count; ++k) {
            storage_same = prev->storage[k].binding == b.storage[k].binding &&
                           prev->storage[k].buffer == b.storage[k].buffer &&
                           prev->storage[k].offset == b.storage[k].offset &&
                           prev->storage[k].range == b.storage[k].range;
        }
        // Without the clip block or a changed region the lists could match, but a new batch has a
        // new constant-block offset, which normally makes this true.
        b.descriptors = !storage_same;
        b.set_vertex_input =
            prev == nullptr || prev->vertex_input_count != b.vertex_input_count ||
            std::memcmp(prev->attributes.data(), b.attributes.data(), sizeof(b.attributes)) != 0 ||
            std::memcmp(prev->bindings.data(), b.bindings.data(), sizeof(b.bindings)) != 0;
        b.bind_index = prev == nullptr || prev->index != b.index ||
                       prev->index_type != b.index_type || prev->index_offset != b.index_offset;
        b.bind_vertex_buffers =
            prev == nullptr || prev->vertex_buffer_count != b.vertex_buffer_count ||
            prev->vertex_buffers != b.vertex_buffers || prev->vertex_offsets != b.vertex_offsets;
        b.bind_extra_set = colour && (prev == nullptr || b.bind_pipeline);

        // The memo is written by the draw that starts a batch. Draws that join do not touch its
        // stream bases, so their shifts are measured from the first draw.
        memo.valid = true;
        memo.variant = variant.id;
        memo.ring = ring_no;
        memo.instance_count = instance_count;
        memo.index_buffer = index_buffer.buffer;
        memo.index_type = b.index_type;
        memo.attribute_count = attribute_count;
        for (u32 i = 0; i < 16; ++i) {
            memo.stream_base[i] = i < attribute_count ? stream[i] : 0;
            memo.stride[i] = i < attribute_count ? vi->attributes[i].stride : 0;
        }
        memo.slot_base = slot_addr;
        memo.slot_size = slot_size;
        memo.slot_mask = slot_bits;
        memo.union_mask = union_mask;
        memo.override_mask = override_mask;
        memo.push = push_bytes;
        memo.clip = clip;
        memo.clip_used = clip_used;
        memo.dynamic = dynamic;
        // False after an indirect draw, which keeps the next draw from joining its batch.
        memo.direct = !indirect;
        memo.material_hash = material_hash;
        ++owner.batches;
        if (colour) {
            ++owner.colour_sub_batches;
            // The q18 line counts the sub-batches whose streams go through
            // the page table; every stream of a taken draw lies in its
            // buffer here.
            NoteColourSubBatch(false);
            // The memo, the stretch's materials and their counts grow together, so one index is
            // valid in all three.
            if (material_index == material_memo.size()) {
                material_memo.push_back({variant.id, material});
                open->materials.push_back(MaterialEntry{variant.id, draw.position, material_hash[0],
                                                        material_hash[1],
                                                        static_cast<u32>(material.size())});
                open->material_counts.push_back({0, 0});
            }
            // Textures the back published into the texture table resolve
            // here; a miss leaves the material for the back to resolve.
            if (tex_table && material_index < 8 &&
                (open->resolved_mask >> material_index & 1) == 0) {
                const bool all_hit =
                    ResolveThroughTable(material_index, material, image_flags, material_samplers);
                ++owner.causes[all_hit ? kCauseTableResolved : kCauseTableMissed];
                // The back statistics window's texture-table line.
                using AmdGpu::LeanStats::Back;
                AmdGpu::LeanStats::BackBlock().back.Add(Back::TexLookedUp);
                if (all_hit) {
                    AmdGpu::LeanStats::BackBlock().back.Add(Back::TexAllHit);
                }
            }
            // One entry per batch: it ties the batch's first record to its material. The host
            // pointer is given when the records are in the worker's own ring.
            cmds->slot_writes.push_back(SlotWrite{draw.ring_word, record_index, material_index,
                                                  mode1 ? ring_host : nullptr});
        }
    }

    // The draw command.
    if (!indirect) {
        // With an index position 0x200 bytes into the buffer and 16-bit indices, the first index
        // is 256.
        const u32 first_index =
            static_cast<u32>((index_address - index_buffer.guest_base) / index_size);
        // The five words follow VkDrawIndexedIndirectCommand: index count, instance count, first
        // index, vertex offset, first instance.
        const u32 command[5] = {index_count, instance_count, first_index,
                                static_cast<u32>(vertex_offset), 0};
        std::memcpy(commands + u64{batch_draws} * kDrawCommandBytes, command, sizeof(command));
        ++batch_draws;
        cmds->batches.back().max_draws = batch_draws;
        // Release order makes the command visible before the count that includes it; storing the
        // count first could expose a command still being written.
        count->store(batch_draws, std::memory_order_release);
    }

    // The worker's own GPU record.
    if (mode1) {
        GpuRecordWords record;
        BuildWorkerRecord(record, push, slot_bits, slot_addr, slot_size, attribute_count,
                          vi->attributes.data(), stream);
        // The same place as `record_index`, since the cursor has not moved since it was read. It
        // advances after the record is stored, so a refused draw does not use one up.
        u8* at = ring_host + (ring.cursor & 0x7FFF) * NR::GpuRecord::Bytes;
        // Two parts of the record are stored, bytes 0 to 511 and 640 to 703. The bytes between
        // them are not written here.
        NR::StoreWords(at, record.data(), 512);
        NR::StoreWords(at + 640, reinterpret_cast<const u8*>(record.data()) + 640, 64);
        ++ring.cursor;
        ++nrw[0];
        ++owner.ring_binds;
        if ((nrw[0] + nrw[1]) % 65536 == 0) {
            owner.NrwLog();
        }
    }

    // The clip record.
    ClipRecord clip_record;
    clip_record.sequence = draw.sequence;
    clip_record.enables = regs[AmdGpu::Reg::PaClClipCntl] & 0x3F;
    clip_record.planes = clip;
    cmds->clips.push_back(clip_record);
    // Mode 2 also keeps the slots with their draw's sequence number, so that they can be compared
    // later.
    if (a2_mode == 2) {
        for (u64 mask = union_mask; mask != 0; mask &= mask - 1) {
            const u32 c = static_cast<u32>(std::countr_zero(mask));
            const u64 offset = slot_addr[c] - slot_buffer[c].guest_base;
            // Offset above, bound below: an offset of 0x100 and a bound of 0x4000 pack to
            // 0x0000010000004000. The checks on union slots ensure that both halves fit 32 bits.
            cmds->inherited_slots.push_back(
                {draw.sequence, slot_addr[c], slot_size[c], offset << 32 | union_bound[c]});
        }
        for (u32 c = 0; c < slots; ++c) {
            if (slot_formatted[c]) {
                cmds->formatted_slots.push_back(
                    {draw.sequence, slot_addr[c], slot_buffer[c].guest_base & 0xFFFFFFFF});
            }
        }
    }

    // The draw's new ranges become the stretch's only now that it is taken.
    open->texel_ranges.insert(open->texel_ranges.end(), texel_ranges.begin(), texel_ranges.end());
    if (indirect) {
        // The span is what the lookup proved to be mapped, so it is the limit the argument's
        // indices must be held to.
        open->indirect_records.push_back({draw.indirect_address, index_span});
    }
    open->last_sequence = draw.sequence;
    ++open->draws;
    ++owner.draws_taken;
    owner.causes[kCauseTakenInherited] += union_mask != 0 ? 1 : 0;
    owner.causes[kCauseTakenClip] += clip_used ? 1 : 0;
    if (union_mask != 0) {
        Detail(L3Detail::TakenInherited);
    }
    if (clip_used) {
        Detail(L3Detail::TakenClip);
    }
    if (all_null_streams) {
        Detail(L3Detail::Q4AllNull);
    }
    if (std::find(slot_formatted.begin(), slot_formatted.begin() + slots, 1) !=
        slot_formatted.begin() + slots) {
        Detail(L3Detail::FormattedTaken);
    }
    // The number the next draw must carry to join this batch. It wraps in 32 bits, as the job
    // numbers do.
    memo.next_index_word = draw.index_word + 1;

    // The guest ranges the draw reads, for the lane probes.
    if (VideoCore::g_lane_probe && open->probe_overflow == 0) {
        // The array is sized for the worst case: 40 slots, 16 streams, one index range and one
        // indirect argument.
        std::array<std::array<u64, 2>, 40 + 16 + 2> ranges{};
        u32 n = 0;
        for (u32 c = 0; c < slots; ++c) {
            if (!slot_clip[c]) {
                ranges[n++] = {slot_addr[c], slot_addr[c] + slot_size[c]};
            }
        }
        for (u32 i = 0; i < attribute_count; ++i) {
            if (stream[i] != 0) {
                ranges[n++] = {stream[i], stream[i] + vi->attributes[i].size};
            }
        }
        ranges[n++] = {index_address, index_address + index_bytes};
        if (indirect) {
            ranges[n++] = {draw.indirect_address, draw.indirect_address + 20};
        }
        NoteProbeRanges({ranges.data(), n});
    }
    return true;
}

// Keeps the ranges that touch a probe, without duplicates. When the list cannot take another it
// sets `probe_overflow` and stops, leaving the rest unrecorded.
void StretchTranslator::Impl::NoteProbeRanges(std::span<const std::array<u64, 2>> ranges) {
    if (!sources->LaneProbeRanges(probe_scratch)) {
        return;
    }
    std::vector<std::array<u64, 2>>& list = open->probe_ranges;
    for (const auto& range : ranges) {
        // Ranges are half-open, so one that ends where a probe begins does not meet it. An empty
        // range, or one that wraps around, is dropped.
        const bool meets = range[0] < range[1] &&
                           std::any_of(probe_scratch.begin(), probe_scratch.end(),
                                       [&](const std::array<u64, 2>& probe) {
                                           return range[0] < probe[1] && probe[0] < range[1];
                                       });
        if (!meets || std::find(list.begin(), list.end(), range) != list.end()) {
            continue;
        }
        // Merging waits until the list is full, since it widens the ranges and so makes them cover
        // memory that no draw reads.
        if (list.size() >= kA2ProbeRanges && probe_coalesce) {
            std::sort(list.begin(), list.end());
            size_t out = 0;
            for (size_t i = 1; i < list.size(); ++i) {
                // After sorting, [0, 0x1000) and [0x20000, 0x21000) merge into [0, 0x21000),
                // because 0x20000 is below 0x1000 + 0x40000. The larger end is kept, as the second
                // range may lie inside the first.
                if (list[i][0] < list[out][1] + kA2ProbeMergeGap) {
                    list[out][1] = std::max(list[out][1], list[i][1]);
                } else {
                    list[++out] = list[i];
                }
            }
            list.resize(out + 1);
        }
        // Reached with a full list when merging is off or freed no room.
        if (list.size() >= kA2ProbeRanges) {
            open->probe_overflow = 1;
            return;
        }
        list.push_back(range);
    }
}

// Builds the index block in locals and stores it after the last lookup has hit. A single miss
// returns false with the stretch unchanged. The caller keeps `index` below 8, and
// `material_counts` must already have an entry for it.
bool StretchTranslator::Impl::ResolveThroughTable(u32 index, std::span<const u32> material,
                                                  std::span<const u32> image_flags, u32 samplers) {
    A2TextureTable table;
    if (!sources->TextureTable(table) || table.records == nullptr) {
        return false;
    }
    const bool first = open->resolved_mask == 0;
    // One stretch holds indices of one table generation and one bindless set. The first resolved
    // material fixes both, and later ones must agree or be left to the back.
    if (!first &&
        (table.generation != open->table_generation || table.bindless_set != open->bindless_set)) {
        return false;
    }
    const u32 images = static_cast<u32>(image_flags.size());
    // Images use the first `block_images` words and samplers the ones after, within 32 in total.
    // The material must also be long enough for the reads below.
    if (images > table.block_images || table.block_images + samplers > 32 ||
        material.size() < images * 8 + samplers * 4) {
        return false;
    }
    std::array<u32, 32> block{};
    std::vector<u64> epochs;
    for (u32 i = 0; i < images; ++i) {
        std::array<u64, 4> tsharp{};
        for (u32 q = 0; q < 4; ++q) {
            // Joins pairs of dwords, low word first, into the four quadwords of the T#.
            tsharp[q] = u64{material[8 * i + 2 * q]} | u64{material[8 * i + 2 * q + 1]} << 32;
        }
        u32 slot = 0;
        u32 image_id = 0;
        if (!table.records->ReadImage(image_flags[i] | BindlessKeyMark, tsharp, table.generation,
                                      table.epochs, slot, image_id)) {
            return false;
        }
        block[i] = slot;
        const u32 epoch =
            table.epochs.empty()
                ? 0
                : table.epochs[image_id % table.epochs.size()].load(std::memory_order_acquire);
        // Image id in the upper half and epoch in the lower, so a later reader can tell whether
        // the image's entry has changed since.
        epochs.push_back(u64{image_id} << 32 | epoch);
    }
    for (u32 j = 0; j < samplers; ++j) {
        std::array<u32, 4> ssharp{};
        // Sampler words start right after the 8 dwords of each image: with 2 images, sampler 1
        // starts at dword 20.
        std::copy_n(material.begin() + 8 * images + 4 * j, 4, ssharp.begin());
        u32 slot = 0;
        if (!table.records->ReadSampler(BindlessTable::SamplerIndex(ssharp), ssharp,
                                        table.generation, slot)) {
            return false;
        }
        // Placed after the maximum number of images, not the actual one: with `block_images` at
        // 16, sampler 2 goes to word 18 even if there is one image.
        block[table.block_images + j] = slot;
    }
    if (first) {
        open->table_generation = table.generation;
        open->bindless_set = table.bindless_set;
        open->kill_sequence = table.kill_sequence;
    }
    std::memcpy(cmds->variant_blocks[index].data(), block.data(), sizeof(block));
    open->resolved_mask |= 1u << index;
    open->material_counts[index] = {static_cast<u8>(images), static_cast<u8>(samplers)};
    open->image_epochs.insert(open->image_epochs.end(), epochs.begin(), epochs.end());
    return true;
}

bool StretchTranslator::Impl::ProbeCoalesceOn() {
    // The environment is read on the first call and the answer kept, so a later change of the
    // variable has no effect.
    static const bool on = ParseFirstOne(std::getenv("ORVANE_A2_PROBE_COALESCE"));
    return on;
}

bool StretchTranslator::Impl::TexTableOn() {
    return VideoCore::TexTable::Mode() != 0;
}

// --- what the translator reads of the real caches -------------------------

u64 A2Sources::MappedBytes(u64 address, u64 size) {
    return runtime_memory_clamp(address, size);
}

u64 A2Sources::LaneProbeGeneration() {
    return VideoCore::g_lprobe_gen.load(std::memory_order_acquire);
}

bool A2Sources::LaneProbeRanges(std::vector<std::array<u64, 2>>& ranges) {
    ranges.clear();
    if (!VideoCore::g_lane_probe) {
        return false;
    }
    // The probes only grow; their bounds are written by the back.
    const u64 count =
        std::min<u64>(std::atomic_ref<u64>{VideoCore::g_lprobe_n}.load(std::memory_order_acquire),
                      VideoCore::kLaneProbes);
    for (u64 i = 0; i < count; ++i) {
        VideoCore::LaneProbeRegion& probe = VideoCore::g_lprobe[i];
        ranges.push_back({std::atomic_ref<u64>{probe.lo}.load(std::memory_order_relaxed),
                          std::atomic_ref<u64>{probe.hi}.load(std::memory_order_relaxed)});
    }
    // False also when there are no probes yet, which lets NoteProbeRanges return without looking
    // at the draw's ranges.
    return !ranges.empty();
}

u32 A2Sources::IndirectIndexCapacity(const AmdGpu::Regs& regs) {
    return VideoCore::IndirectIndexCapacity(regs, 1);
}

bool A2Sources::TextureTable(A2TextureTable& table) {
    if (VideoCore::TexTable::Mode() == 0) {
        return false;
    }
    table.records = &VideoCore::TexTable::Table();
    table.generation = VideoCore::TexTable::g_gen.load(std::memory_order_acquire);
    table.bindless_set = -1;
    table.block_images = static_cast<u32>(Shader::g_bl_img_max);
    // Epochs and the kill sequence exist in the second version alone. Otherwise the caller's empty
    // span stays, and ResolveThroughTable files epoch 0.
    if (VideoCore::TexTable::V2()) {
        table.epochs = VideoCore::TexTable::g_img_ep;
        table.kill_sequence = VideoCore::TexTable::g_kill_seq.load(std::memory_order_acquire);
    }
    return true;
}

} // namespace Vulkan::A2
