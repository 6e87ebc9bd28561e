// Native segments in the rasterizer: whether the back's segment record can
// be drawn as one native segment (the evaluation and its refusal reasons),
// the replay items built from the record's ops and the registers, and the
// recorded command that binds the variant, its set and the index buffer
// once and replays the segment's stencil, cull and draw steps in order.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"

namespace Vulkan {

// --- evaluation ------------------------------------------------------------------------------

// Refusal reasons of the evaluation (0: the segment can run natively).
enum NativeSegReason : u32 {
    kNativeSegOk = 0,
    kNativeSegNoVariant = 1,   // no usable colour variant for the head's pipeline and inputs
    kNativeSegLifetime = 2,    // a member record outside the rings or the lifetime window
    kNativeSegIndexUnion = 3,  // the index range is empty, too large or in no one buffer
    kNativeSegVertexUnion = 4, // a vertex stream's range is empty, too large or uncovered
    kNativeSegVertexBufs = 5,  // the vertex streams lie in more than one buffer
    kNativeSegShape = 7,       // too many state items, or no or too many members
};
inline constexpr u32 kNativeSegMaxItems = 195;
inline constexpr u64 kNativeSegMaxUnion = 64ull << 20;
inline constexpr u32 kNativeSegLoggedRefusals = 10;
// Lookup kinds of the evaluation's buffer-cache lookups.
inline constexpr u32 kNativeSegIndexLookup = 23;
inline constexpr u32 kNativeSegStreamLookup = 24;

// What the evaluation reads of a segment record.
struct NativeSegRecordView {
    u32 segment{};
    u32 members{};
    u32 items{};
    u32 index_size{};
    u64 index_begin{};
    u64 index_end{};
    u32 stream_mask{};
    std::array<u64, 16> stream_begin{};
    std::array<u64, 16> stream_end{};
    // One word per member (job slot in bits 24..28, ring index in 0..23).
    std::array<u32, 64> slot_words{};
    // The record's ops (kind and three values), in order.
    std::span<const std::array<u32, 4>> ops;
};
// Reads `record` (a segment record payload of `bytes`); false when it does
// not hold the parts it claims. The ops view points into the record.
bool NativeSegReadRecord(const u8* record, u64 bytes, NativeSegRecordView& out,
                         std::vector<std::array<u32, 4>>& ops);

// The cached buffer that holds a guest address (handle, guest base, size).
class NativeSegBuffers {
public:
    virtual ~NativeSegBuffers() = default;
    virtual bool At(u64 address, u32 kind, u64& handle, u64& base, u64& size) const = 0;
};

// The job slots' next member indices and the lifetime window, and the
// refusal counter shared by every evaluation of the process.
struct NativeSegLifetime {
    std::array<u64, 16> job_next{};
    u32 window{};
    u64* refusals{};
};

// The evaluation of a segment record, in order: the colour variant
// (`variant_ok`), each member's lifetime, the index range, the vertex
// streams and the record's shape. A lifetime refusal is counted in
// `lifetime.refusals`; for the first ten of them `line` receives the text
// the rasterizer logs at Info (otherwise it stays empty).
u32 NativeSegEvaluateView(bool variant_ok, const NativeSegRecordView& record,
                          const NativeSegLifetime& lifetime, const NativeSegBuffers& buffers,
                          std::string& line);

// --- the front builder's variant -----------------------------------------------------------

class GraphicsPipeline;
struct NativeColourVariants;

// What the front's segment builder learns of a pipeline's colour variants
// for a draw whose vertex inputs hash to `inputs_hash` (bit 0 not yet set):
// undecided while the pipeline is unchecked; not eligible with its refusal
// text; not claimed when no slot holds the layout; refused or building by
// the slot; else ready. A ready variant draws a segment from its GPU record
// ring with page tables when `page_table` is on and `ring_binding` gives
// the variant's table binding (the ring slot; -1 when the back could not
// replay a segment with it).
AmdGpu::SegVariant NativeSegFrontVariant(const NativeColourVariants& colour, u64 inputs_hash,
                                         bool page_table,
                                         s32 (*ring_binding)(const GraphicsPipeline* variant));

// --- the segment run ---------------------------------------------------------------------------

// Opening a segment run: the sixteen record rings' device addresses, the
// member-record array's and the slot words' addresses go into the table;
// the 64 slot words get their defaults (ring mode: the job slot and the
// opener's ring position onward; else bit 28 and the run block's draw).
void NativeSegOpen(NativeTable& table, const std::array<u64, 16>& ring_address, u64 records_address,
                   u64 slot_words_address, bool ring, u32 job_slot, u32 opener_member,
                   std::span<u32, 64> slot_words);

// Preparing a segment run (NativeSegPrepare). Refusal reasons: 2 a member
// record outside the rings or the lifetime window, 3 the index range, 4 a
// vertex stream, 6 no buffer for a slot, 8 any other precondition and the
// span synchronisation.
enum NativeSegPrepareReason : u32 {
    kNativeSegPrepared = 0,
    kNativeSegPrepareRings = 2,
    kNativeSegPrepareIndex = 3,
    kNativeSegPrepareStreams = 4,
    kNativeSegPrepareSlot = 6,
    kNativeSegPrepareOther = 8,
};
// Span kinds of the merges and the fallback's lookup kind.
inline constexpr u32 kNativeSegSpanBuffer = 0;
inline constexpr u32 kNativeSegSpanIndex = 2;
inline constexpr u32 kNativeSegFallbackLookup = 30;

// What the opener and the front's entry for it must be for a segment run.
struct NativeSegPrepareFacts {
    bool colour{};
    bool seg_records{};
    bool page_table{};
    bool job_tag{};
    bool front_ring{};    // the job slot's front ring exists
    bool ring_handle{};   // and its record ring's buffer
    bool entry_current{}; // the opener's entry is published with the draw's key and kind 1
    u32 entry_image_keys{};
    u32 image_key_count{};
    u32 record_members{};      // the segment record's member count
    u32 context_members{};     // the segment context's
    bool image_hashes_equal{}; // the entry's image hashes are the segment's
    bool pre_resolved{};       // the entry's images were resolved ahead
    bool opener_hash_equal{};  // the opener's image key hashes to the entry's pair
};
bool NativeSegPrepareFactsHold(const NativeSegPrepareFacts& facts);

// The buffer cache as the preparation sees it.
class NativeSegSpans {
public:
    virtual ~NativeSegSpans() = default;
    // The cached buffer holding [begin, end), merged into the span list as
    // `kind`: its handle and guest base; false when there is none.
    virtual bool Span(u64 begin, u64 end, u32 kind, u64& handle, u64& base) = 0;
    // The cached buffer holding `address`.
    virtual bool BufferAt(u64 address, u32 kind, u64& handle, u64& base) = 0;
    // Synchronises the merged spans; false when one returned another buffer.
    virtual bool Synchronise() = 0;
};

struct NativeSegPrepareInput {
    NativeSegPrepareFacts facts;
    std::span<const u32> slot_words; // one per member
    std::array<u64, 16> ring_address{};
    std::array<u64, 16> job_next{};
    u32 window{};
    // The ring-mode table of the opener (its fixed slots, user data and
    // page-table words); the covered slots' words and the binding words are
    // the preparation's.
    NativeRingTableInput table;
    std::array<u64, 40> slot_handle{};
    u64 union_mask{}; // slots with a union range
    std::array<u64, 40> union_begin{};
    std::array<u64, 40> union_end{};
    u32 stream_count{};
    std::array<u64, 16> stream_handle{}; // 0: the stream has no buffer
    std::array<u32, 16> stream_binding{};
    u32 stream_mask{}; // streams with a union range
    std::array<u64, 16> stream_begin{};
    std::array<u64, 16> stream_end{};
    u64 index_begin{};
    u64 index_end{};
    u64 index_handle{};
    u32 index_size{};
    std::span<const std::array<u32, 4>> ops;
};
struct NativeSegPrepared {
    NativeTable table{};
    u32 index_base{};
    u32 table_switches{};
    u32 fallbacks{}; // covered slots placed by the opener's buffer
};
// The preparation's checks and the table, in the order of their reasons.
u32 NativeSegPrepareRun(const NativeSegPrepareInput& in, NativeSegSpans& spans,
                        NativeSegPrepared& out);

// What a segment run's members are written from: each member's draw
// command, slot word and (members 1 and up) resolved bindless words, the
// index base, the record's ops (each draw step after the first switches to
// its own copy of the table at the step's first member) and the staging
// table.
struct NativeSegWriteInput {
    std::span<const NativeDrawCommand> commands;
    std::span<const u32> slot_words;
    u32 index_base{};
    bool bindless{};
    std::array<u32, 32> run_bindless{};
    std::span<const std::array<u32, 32>> member_bindless; // members 1 .. n - 1
    std::span<const std::array<u32, 4>> ops;
    const NativeTable* staging{};
};
// Where they go: the run block's draw commands and count word, the slot
// words (null without segment records), the mapping with its buffer offset
// and the extras' offset in it, and the bindless area (null: none).
struct NativeSegRunView {
    NativeDrawCommand* draws{};
    u32* count_word{};
    u32* slot_words{};
    u8* mapped{};
    u64 offset{};
    u64 extras_offset{};
    u8* bindless{};
};
// Whether the ops' draw steps name every one of `members` members once, in
// order (each step starts where the previous ended, none is empty, the
// last ends at the members' count): a segment run is written only then.
bool NativeSegStepsCoverMembers(std::span<const std::array<u32, 4>> ops, u32 members);

// Writes the segment's members into the run (NativeSegWrite): false, with
// nothing counted, when a member's raised first index passes 32 bits or
// the segment holds more than 64 members. `table_offsets[i]` receives the
// buffer offset of table copy i (i >= 1) and is left alone without table
// switches; `draws_written` the member count.
bool NativeSegWriteRun(const NativeSegWriteInput& in, const NativeSegRunView& run,
                       std::vector<u64>& table_offsets, u32& draws_written);

// --- replay items ----------------------------------------------------------------------------

// One step of a replayed segment; fields a kind does not use are 0.
struct NativeSegItem {
    u32 kind{}; // 1 draws, 2 stencil values, 3 cull mode and front face
    u32 first_draw{};
    u32 draw_count{};
    u32 reference_front{};
    u32 reference_back{};
    u32 write_mask_front{};
    u32 write_mask_back{};
    u32 compare_mask_front{};
    u32 compare_mask_back{};
    u32 cull_mode{};    // vk::CullModeFlags value
    u32 front_face{};   // vk::FrontFace value
    u64 table_offset{}; // the draw's native table copy in the draw buffer; 0: keep the bound one
};
inline constexpr u32 kNativeSegItemDraws = 1;
inline constexpr u32 kNativeSegItemStencil = 2;
inline constexpr u32 kNativeSegItemCull = 3;

// The registers the replay items read.
struct NativeSegItemRegs {
    bool culled_primitive{}; // face culling applies to the primitive type
    u32 depth_control{};     // DB_DEPTH_CONTROL
    u32 stencil_control{};   // DB_STENCIL_CONTROL
    u32 shader_control{};    // DB_SHADER_CONTROL
    u32 render_control{};    // DB_RENDER_CONTROL
    bool replace_op{};       // ORVANE_STENCIL_REPLACE_OP
};
// The replay items of the record's ops: `table_offsets[k]` is the table
// copy of the k-th draw step (k from 0; the first draw step keeps the bound
// table, so entry 0 is not read; a missing entry is 0).
std::vector<NativeSegItem> NativeSegItems(std::span<const std::array<u32, 4>> ops,
                                          const NativeSegItemRegs& regs,
                                          std::span<const u64> table_offsets);
// The scheduler's dynamic states a replay with stencil or cull steps leaves
// changed (stencil reference, write and compare masks of both faces, cull
// mode and front face).
inline constexpr u32 kNativeSegDynamicStates = 0x33B800;

// DB_STENCIL_CONTROL and DB_RENDER_CONTROL.
inline constexpr u32 kNativeSegStencilControl = 0xA10B;
inline constexpr u32 kNativeSegRenderControl = 0xA000;

// --- the recorded command --------------------------------------------------------------------

struct NativeSegDrawBody {
    static constexpr u32 kDrawBytes = 20;

    vk::Pipeline pipeline;
    vk::Buffer draw_buffer;
    u64 base_offset{}; // the first draw command in the draw buffer
    vk::PipelineLayout set_layout;
    vk::DescriptorSet set; // bound as set 1 when present
    vk::PipelineLayout push_layout;
    u32 push_binding{};
    u64 push_range{1024};
    vk::Buffer index_buffer;
    vk::IndexType index_type{vk::IndexType::eUint32};
    std::vector<NativeSegItem> items;

    // Records the body on `cmdbuf`; with `skip_rebind` the pipeline is bound
    // only when the bind tracker does not know it bound there already.
    template <typename Dispatch = VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>
    void Record(vk::CommandBuffer cmdbuf, bool skip_rebind,
                const Dispatch& d = VULKAN_HPP_DEFAULT_DISPATCHER) const;
    void operator()(vk::CommandBuffer cmdbuf) const;
};

template <typename Dispatch>
void NativeSegDrawBody::Record(vk::CommandBuffer cmdbuf, bool skip_rebind,
                               const Dispatch& d) const {
    if (!skip_rebind || GraphicsBindTracker::NeedBind(cmdbuf, pipeline)) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline, d);
    }
    if (set) {
        cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, set_layout, 1, 1, &set, 0,
                                  nullptr, d);
    }
    cmdbuf.bindIndexBuffer(index_buffer, 0, index_type, d);
    for (const NativeSegItem& item : items) {
        switch (item.kind) {
        case kNativeSegItemCull:
            cmdbuf.setCullMode(vk::CullModeFlags{item.cull_mode}, d);
            cmdbuf.setFrontFace(static_cast<vk::FrontFace>(item.front_face), d);
            break;
        case kNativeSegItemStencil:
            cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFront, item.reference_front, d);
            cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eBack, item.reference_back, d);
            cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFront, item.write_mask_front, d);
            cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eBack, item.write_mask_back, d);
            cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eFront, item.compare_mask_front,
                                         d);
            cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eBack, item.compare_mask_back, d);
            break;
        case kNativeSegItemDraws: {
            if (item.table_offset != 0) {
                const vk::DescriptorBufferInfo info{draw_buffer, item.table_offset, push_range};
                const vk::WriteDescriptorSet write{
                    {}, push_binding, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &info};
                cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, push_layout, 0, 1,
                                            &write, d);
            }
            cmdbuf.drawIndexedIndirect(draw_buffer, base_offset + u64{kDrawBytes} * item.first_draw,
                                       item.draw_count, kDrawBytes, d);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace Vulkan
