// Render targets of a draw: the colour and depth target registers become
// texture-cache images (each slot's description made again only when its
// registers change; ORVANE_PREPARED_TARGETS_VERIFY checks the kept ones),
// and the render-state memo
// (ORVANE_RENDER_STATE_MEMO) that re-enters the last draw's targets and
// rendering state while nothing they were derived from has changed.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/cache/draw_vertex_note.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

using VideoCore::TextureCache;

// Registers read here (flat register-file offsets).
constexpr u32 kDbRenderControl = 0xA000;
constexpr u32 kTargetDbDepthView = 0xA002;
constexpr u32 kTargetDbHtileDataBase = 0xA005;
constexpr u32 kDbStencilClear = 0xA00A;
constexpr u32 kDbDepthClear = 0xA00B;
constexpr u32 kTargetDbZInfo = 0xA010;

// MemoMismatchLine allows this many mismatch lines into the log; further mismatches still raise
// the counter but print nothing.
constexpr u32 kTargetMismatchLines = 16;

// Copies consecutive register words, starting at kTargetDbZInfo, for as long as the block's own
// array. The result is a value, so DepthDesc can compare it with the kept block and store it
// without pointing into the register file.
AmdGpu::DepthBuffer DepthBlock(const AmdGpu::Regs& regs) {
    AmdGpu::DepthBuffer block;
    std::memcpy(block.regs.data(), &regs.reg_array[kTargetDbZInfo], sizeof(block.regs));
    return block;
}

// Packs the sample counts of up to eight colour slots into one integer, so that a single compare
// covers them all. Slots the key has no entry for stay zero. RenderStateMemoBegin takes the value
// apart again, one byte per slot with slot 0 in the lowest byte, so the packing here and the shift
// there must change together.
u64 ColorSamples(const GraphicsPipelineKey& key) {
    u64 samples = 0;
    std::memcpy(&samples, key.color_samples.data(), std::min<size_t>(8, key.color_samples.size()));
    return samples;
}

// Turns the backing's address into a plain number that is compared and never dereferenced.
// MemoImagesCurrent checks it along with the image's uid.
u64 BackingId(const VideoCore::Image& image) {
    return reinterpret_cast<u64>(image.backing);
}

// Per-thread counters of ORVANE_PREPARED_TARGETS_VERIFY.
struct PreparedVerify {
    u64 calls = 0;
    u64 hits = 0;
};
thread_local PreparedVerify t_prepared_verify;

// Runs after hits and misses alike. On a hit it proves that the kept description still equals one
// made from the registers now; on a miss it proves that the in-place builder and the by-value
// builder agree. Type, image info and view info must all match or the assert fires.
void VerifyPrepared(const TextureCache::ImageDesc& prepared, const TextureCache::ImageDesc& fresh,
                    bool hit) {
    ASSERT_MSG(prepared.type == fresh.type && prepared.info == fresh.info &&
                   prepared.view_info == fresh.view_info,
               "PreparedTargetVerify: the prepared description differs from the registers'");
    PreparedVerify& v = t_prepared_verify;
    ++v.calls;
    v.hits += hit ? 1 : 0;
    // The counters belong to the thread, so each thread logs its own totals, once per 500,000 of
    // its calls.
    if (v.calls % 500'000 == 0) {
        LOG_INFO(Render_Vulkan, "PreparedTargetVerify: calls={} hits={}", v.calls, v.hits);
    }
}

// The by-value twin of BuildColorDescAt, used as the fresh side of VerifyPrepared. A change to the
// arguments of one must be made in the other, or verify mode asserts.
TextureCache::ImageDesc BuildColorDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint) {
    return {VideoCore::ImageInfo{buffer, hint}, VideoCore::ImageViewInfo{buffer},
            TextureCache::BindingType::RenderTarget};
}

// The same descriptions built in place: nothing is copied on the default
// route's draws.
static_assert(std::is_trivially_destructible_v<TextureCache::ImageDesc>);

// Constructs new members over the old ones without destroying them first, which the assertion
// above permits: a trivially destructible description owns nothing that would leak. A member with
// a real destructor would break this way of reusing the storage.
void BuildColorDescAt(TextureCache::ImageDesc& out, const AmdGpu::ColorBuffer& buffer,
                      AmdGpu::CbDbExtent hint) {
    std::construct_at(&out.info, buffer, hint);
    std::construct_at(&out.view_info, buffer);
    out.type = TextureCache::BindingType::RenderTarget;
}

void BuildDepthDescAt(TextureCache::ImageDesc& out, const AmdGpu::DepthBuffer& block, u32 view,
                      u32 control, u64 htile, AmdGpu::CbDbExtent hint) {
    const AmdGpu::DepthView depth_view{view};
    // SliceMax is the last slice, counted from zero, while the image info takes a number of
    // slices: a view ending at slice 5 gives 6, and a single-slice view ending at 0 gives 1.
    std::construct_at(&out.info, block, depth_view.SliceMax() + 1, htile, hint, false);
    std::construct_at(&out.view_info, block, depth_view, AmdGpu::DepthControl{control});
    out.type = TextureCache::BindingType::DepthTarget;
}

// The by-value twin of BuildDepthDescAt for verify mode; both must pass the same arguments.
TextureCache::ImageDesc BuildDepthDesc(const AmdGpu::DepthBuffer& block, u32 view, u32 control,
                                       u64 htile, AmdGpu::CbDbExtent hint) {
    const AmdGpu::DepthView depth_view{view};
    return {VideoCore::ImageInfo{block, depth_view.SliceMax() + 1, htile, hint, false},
            VideoCore::ImageViewInfo{block, depth_view, AmdGpu::DepthControl{control}},
            TextureCache::BindingType::DepthTarget};
}

} // namespace

// --- targets ---------------------------------------------------------------------

Rasterizer::PreparedVerifyCounts Rasterizer::PreparedVerified() {
    // Reads the calling thread's counters, so calls made on other threads are not included.
    return {t_prepared_verify.calls, t_prepared_verify.hits};
}

// Fills out with the slot's description and returns true when the kept one was reused. UseTarget
// needs that answer: its shortcut past the image lookup is valid only for an unchanged
// description. Without a liverpool the extent hint is the default one, which takes part in the
// comparison like any other.
bool Rasterizer::ColorDesc(u32 slot, TextureCache::ImageDesc& out) {
    const AmdGpu::Regs& regs = Registers();
    const AmdGpu::ColorBuffer& buffer = regs.GetColorBuffer(slot);
    const AmdGpu::CbDbExtent hint =
        liverpool != nullptr ? liverpool->ColorExtent(slot) : AmdGpu::CbDbExtent{};
    // The description is made from the slot's register block and extent
    // hint alone: while both equal those it was last made from, that one is
    // copied (the lookup may narrow the slot's copy to a sub-resource, never
    // the kept one).
    PreparedColor& prepared = prepared_colors[slot];
    const bool hit =
        prepared.valid &&
        std::memcmp(prepared.regs.regs.data(), buffer.regs.data(), sizeof(buffer.regs)) == 0 &&
        prepared.hint.raw == hint.raw;
    if (!hit) {
        prepared.regs = buffer;
        prepared.hint = hint;
        BuildColorDescAt(prepared.desc, buffer, hint);
        // The kept lookup was made for the previous description. Leaving it would let the old
        // image answer for the new registers.
        prepared.lookup = {};
        prepared.valid = true;
    }
    if (draw_switches.prepared_verify) {
        VerifyPrepared(prepared.desc, BuildColorDesc(buffer, hint), hit);
    }
    out = prepared.desc;
    return hit;
}

// Works like ColorDesc with more inputs: the depth block, view, control, metadata address and
// extent hint must all be equal for the kept description to serve. It returns no hit flag, so the
// caller has none to hand to UseTarget.
void Rasterizer::DepthDesc(TextureCache::ImageDesc& out) {
    const AmdGpu::Regs& regs = Registers();
    const AmdGpu::DepthBuffer block = DepthBlock(regs);
    const u32 view = regs.reg_array[kTargetDbDepthView];
    const u32 control = regs.reg_array[AmdGpu::Reg::DbDepthControl];
    // The register holds the address in units of 256 bytes. It is widened before the shift because
    // the result can need more than 32 bits: 0x01234567 becomes 0x123456700, whose top digit a
    // 32-bit shift would drop.
    const u64 htile = u64{regs.reg_array[kTargetDbHtileDataBase]} << 8;
    const AmdGpu::CbDbExtent hint =
        liverpool != nullptr ? liverpool->DepthExtent() : AmdGpu::CbDbExtent{};
    // As a colour slot's: made again only when an input differs.
    PreparedDepth& prepared = prepared_depth;
    const bool hit = prepared.valid && prepared.htile == htile &&
                     prepared.regs.regs == block.regs && prepared.view == view &&
                     prepared.control == control && prepared.hint.raw == hint.raw;
    if (!hit) {
        prepared.regs = block;
        prepared.view = view;
        prepared.control = control;
        prepared.hint = hint;
        prepared.htile = htile;
        BuildDepthDescAt(prepared.desc, block, view, control, htile, hint);
        // As for a colour slot, an image found for the old description must not be reused for the
        // new one.
        prepared.lookup = {};
        prepared.valid = true;
    }
    if (draw_switches.prepared_verify) {
        VerifyPrepared(prepared.desc, BuildDepthDesc(block, view, control, htile, hint), hit);
    }
    out = prepared.desc;
}

// Leaves the slot in one of two states: image_id names an image that has been marked for this
// draw, or image_id is empty and the binder has been told to refuse the draw. StorePreparedTargets
// relies on this, since it holds nothing once the binder reports a skip.
void Rasterizer::UseTarget(RenderTargetSlot& slot, TextureCache::KeptLookup& lookup,
                           bool kept_desc) {
    // The same description, found through the same kept lookup as the
    // slot's last use, which still holds (nothing it acted on changed
    // since, the image on the same backing): that image, already checked
    // against the device, and a use again would change nothing.
    if (kept_desc && lookup.valid && slot.use.kept &&
        texture_cache.TargetUseHolds(lookup.id, slot.use) &&
        texture_cache.GetImage(lookup.id).backing == slot.use.backing) {
        slot.image_id = lookup.id;
        // The shortcut skips the lookup but not the marking: the draw's image list, the access
        // tick and the target flag have to be brought up to date for every draw.
        MarkTarget(slot.image_id);
        return;
    }
    // A target the image rules refused (a reserved format or tile mode, a
    // size beyond the cache, address 0) or one beyond the device's limits
    // has no image: the draw is refused.
    if (slot.desc.info.guest_address == 0 || !texture_cache.FitsDevice(slot.desc.info)) {
        // Emptied explicitly, because the slot may still carry the image of an earlier draw.
        slot.image_id = Common::SlotId{};
        binder->Refuse(SkipKind::UnusableTarget);
        return;
    }
    // A colour target is used as it is found, its view with it: the
    // rendering begin takes that view while nothing the use acted on has
    // changed.
    const bool depth = slot.desc.type == TextureCache::BindingType::DepthTarget;
    // Both lookups go through the kept lookup. The colour one also receives slot.use, whose kept
    // flag, backing and view are what later draws test before they repeat this use.
    slot.image_id = depth ? texture_cache.FindImageKept(slot.desc, lookup)
                          : texture_cache.FindRenderTargetKept(slot.desc, lookup, slot.use);
    if (!slot.image_id) {
        // The device cannot allocate the target's image (logged).
        binder->Refuse(SkipKind::UnusableTarget);
        return;
    }
    // Depth has a further step on the image just found, so it comes after the check for an empty
    // id.
    if (depth) {
        texture_cache.FindDepthTarget(slot.image_id, slot.desc);
    }
    MarkTarget(slot.image_id);
}

// Adds the image to the draw's list, refreshes its age and flags it as a target. The order of
// calls matters: PrepareRenderState marks colour slots in ascending order and depth last, and
// RenderStateMemoStore expects to find the images in the list in that same order.
void Rasterizer::MarkTarget(Common::SlotId id) {
    binder->AddDrawImage(id);
    VideoCore::Image& image = texture_cache.GetImage(id);
    image.access_tick = texture_cache.AgeTick();
    image.bind_flags |= BindFlag::Target;
}

// Sets up targets for one draw, by keeping those of the previous draw or by walking all slots
// again. The keeping path handles colour only: StorePreparedTargets is reached just when no depth
// target is used, so a draw with depth is always prepared in full.
void Rasterizer::PrepareRenderState(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = Registers();
    // Bit 3 of the colour control register leads to a warning and nothing else; preparation
    // continues as usual.
    if (((regs.reg_array[AmdGpu::Reg::CbColorControl] >> 3) & 1) != 0) {
        LOG_WARNING(Render_Vulkan, "Color buffers require gamma correction");
    }
    // On success the targets array is left exactly as the earlier draw filled it.
    if (KeepPreparedTargets(pipeline)) {
        return;
    }
    // Prepared in full: kept again only once stored after it.
    target_hold.prepared = false;
    // Both flags drop before any slot changes, because the held begin state describes the targets
    // that are about to be overwritten. A draw that takes the depth path below therefore leaves
    // nothing held.
    target_hold.begun = false;
    const u32 mrt_mask = pipeline->Key().mrt_mask;
    const u32 slots = DrawRules::ColorSlotCount(mrt_mask);
    // Goes through the whole array rather than stopping at slots, so that the unused tail is
    // emptied too.
    for (u32 i = 0; i < targets.color.size(); ++i) {
        RenderTargetSlot& slot = targets.color[i];
        // Slots past the pipeline's highest target hold no image, never one
        // a previous draw left there.
        if (i >= slots || !DrawRules::ColorSlotUsed(regs, i, mrt_mask)) {
            slot.image_id = Common::SlotId{};
            continue;
        }
        const bool kept_desc = ColorDesc(i, slot.desc);
        UseTarget(slot, prepared_colors[i].lookup, kept_desc);
    }
    if (!DrawRules::DepthTargetUsed(regs)) {
        // Emptied even though the draw has no depth, since RenderStateMemoStore takes a filled id
        // as a depth target in use.
        targets.depth.image_id = Common::SlotId{};
        StorePreparedTargets(pipeline);
        return;
    }
    DepthDesc(targets.depth.desc);
    UseTarget(targets.depth, prepared_depth.lookup);
}

// --- the kept targets of a repeated draw ---------------------------------------------

bool Rasterizer::TargetHoldRegsEqual() const {
    const TargetHold& hold = target_hold;
    const AmdGpu::Regs& regs = Registers();
    const size_t words = size_t{hold.slots} * AmdGpu::Reg::CbColorStride;
    if (std::memcmp(hold.color_regs.data(), &regs.reg_array[AmdGpu::Reg::CbColor0Base],
                    words * sizeof(u32)) != 0) {
        return false;
    }
    // MemoSingleRegs fills all 17 entries, so the arrays can be compared whole.
    std::array<u32, 17> single{};
    MemoSingleRegs(single);
    return single == hold.single_regs;
}

// Decides whether the previous draw's colour targets can stand for this draw. All tests come
// before any marking, so a false return has added no image to the draw and the full preparation
// can start from the beginning.
bool Rasterizer::KeepPreparedTargets(const GraphicsPipeline* pipeline) {
    TargetHold& hold = target_hold;
    // Both flags speak for the current draw. They are cleared ahead of the first return so that an
    // earlier draw's success cannot reach KeepRenderingBegin or BeginPass.
    hold.kept = false;
    hold.begin_kept = false;
    if (!hold.prepared) {
        return false;
    }
    // The memo and the description check run the full preparation.
    if (draw_switches.render_state_memo != 0 || draw_switches.prepared_verify) {
        // Dropping the hold, rather than just missing once, means that a switch turned on and off
        // again cannot bring back targets from before.
        hold.prepared = false;
        return false;
    }
    const GraphicsPipelineKey& key = pipeline->Key();
    if (key.mrt_mask != hold.mrt_mask || ColorSamples(key) != hold.color_samples) {
        return false;
    }
    // The registers: unwritten since they were found equal, or equal where
    // the targets read them (a game writes its state again for every draw).
    const AmdGpu::Regs& regs = Registers();
    if (hold.regs_file != &regs || hold.regs_generation != regs.WriteGeneration()) {
        if (!TargetHoldRegsEqual()) {
            return false;
        }
        // Once the words are found equal, the hold moves to the current file and generation, so
        // the next draw skips the word compare if nothing is written in between.
        hold.regs_file = &regs;
        hold.regs_generation = regs.WriteGeneration();
    }
    // Each target as the full preparation would take it again: the slot's
    // kept description, its kept image, its last use holding.
    for (u32 bits = hold.used; bits != 0; bits &= bits - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(bits));
        const AmdGpu::CbDbExtent hint =
            liverpool != nullptr ? liverpool->ColorExtent(i) : AmdGpu::CbDbExtent{};
        const PreparedColor& prepared = prepared_colors[i];
        const RenderTargetSlot& slot = targets.color[i];
        if (hint.raw != hold.color_hints[i].raw || !prepared.valid || !prepared.lookup.valid ||
            slot.image_id != prepared.lookup.id || !slot.use.kept ||
            !texture_cache.TargetUseHolds(slot.image_id, slot.use) ||
            texture_cache.GetImage(slot.image_id).backing != slot.use.backing) {
            return false;
        }
    }
    // A second pass, begun only when every target has passed. Marking inside the first loop would
    // leave images on the draw's list after a miss, and the full preparation would then add them
    // again.
    for (u32 bits = hold.used; bits != 0; bits &= bits - 1) {
        MarkTarget(targets.color[std::countr_zero(bits)].image_id);
    }
    // Allows KeepRenderingBegin and StoreRenderingBegin to work from the hold in this draw.
    hold.kept = true;
    ++hold.prepare_hits;
    return true;
}

// Takes the snapshot that KeepPreparedTargets tests on later draws. It must follow a full
// preparation, as it reads the image ids just placed in targets. A refused draw is not held,
// because one of its slots has no usable image.
void Rasterizer::StorePreparedTargets(const GraphicsPipeline* pipeline) {
    TargetHold& hold = target_hold;
    hold.prepared = false;
    hold.begun = false;
    if (!hold_targets || draw_switches.render_state_memo != 0 || draw_switches.prepared_verify ||
        binder->Skipped() != SkipKind::None) {
        return;
    }
    const GraphicsPipelineKey& key = pipeline->Key();
    const u32 slots = DrawRules::ColorSlotCount(key.mrt_mask);
    // Becomes a bit mask of the slots that have an image: images in slots 0 and 2 give 0b101. The
    // mask may have gaps, which is why slots is stored beside it for the register compare.
    u32 used = 0;
    for (u32 i = 0; i < slots; ++i) {
        if (targets.color[i].image_id) {
            used |= 1u << i;
            hold.color_hints[i] =
                liverpool != nullptr ? liverpool->ColorExtent(i) : AmdGpu::CbDbExtent{};
        }
    }
    // With no colour target there is nothing to repeat, and prepared stays false.
    if (used == 0) {
        return;
    }
    const AmdGpu::Regs& regs = Registers();
    hold.regs_file = &regs;
    hold.regs_generation = regs.WriteGeneration();
    std::memcpy(hold.color_regs.data(), &regs.reg_array[AmdGpu::Reg::CbColor0Base],
                size_t{slots} * AmdGpu::Reg::CbColorStride * sizeof(u32));
    MemoSingleRegs(hold.single_regs);
    hold.mrt_mask = key.mrt_mask;
    hold.color_samples = ColorSamples(key);
    hold.slots = slots;
    hold.used = used;
    hold.prepared = true;
    // Set for the draw that did the storing as well, so that its own rendering begin can be added
    // by StoreRenderingBegin.
    hold.kept = true;
}

// Decides whether the state stored by StoreRenderingBegin can be entered again. It needs kept from
// this draw's preparation and begun from an earlier begin, then tests each image afresh, since
// binding the draw's other resources may have changed its flags or layout. Nothing is modified
// until all targets have passed.
bool Rasterizer::KeepRenderingBegin(const GraphicsPipeline* pipeline) {
    TargetHold& hold = target_hold;
    namespace Water = VideoCore::WaterScale;
    // The skip, water and movie conditions repeat those in StoreRenderingBegin, so a state is not
    // re-entered under conditions in which it would not have been stored.
    if (!hold.kept || !hold.begun || draw_switches.render_state_memo != 0 ||
        binder->Skipped() != SkipKind::None || Water::g_active || Water::g_scale >= 2 ||
        ToviShape::g_movie_x.load(std::memory_order_relaxed) > 0.0f) {
        return false;
    }
    using A = vk::AccessFlagBits2;
    constexpr vk::AccessFlags2 access = A::eColorAttachmentRead | A::eColorAttachmentWrite;
    const AmdGpu::Regs& regs = Registers();
    const GraphicsPipelineKey& key = pipeline->Key();
    for (u32 bits = hold.used; bits != 0; bits &= bits - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(bits));
        const RenderTargetSlot& slot = targets.color[i];
        // The sample test below reads a count of 0 in the key as 1, so a slot with 0 matches a
        // backing with one sample.
        const VideoCore::Image& image = texture_cache.GetImage(slot.image_id);
        // Bound for reading or storing since, merged into another, on
        // another backing, not in the attachment's state, rescaled or to be
        // cleared: the rendering begin acts, or builds another state.
        if ((image.bind_flags & (BindFlag::Sampled | BindFlag::Storage | BindFlag::Replaced)) !=
                0 ||
            image.backing == nullptr || image.backing != slot.use.backing ||
            image.backing->scale != 1 ||
            image.backing->num_samples != std::max<u32>(key.color_samples[i], 1) ||
            image.water_scale_kind != 0 || !texture_cache.TargetUseHolds(slot.image_id, slot.use) ||
            !image.InState(vk::ImageLayout::eColorAttachmentOptimal, access,
                           ViewRange(slot.desc.view_info)) ||
            meta_clears.Pending(u64{regs[AmdGpu::Reg::CbColorCmask(i)]} << 8,
                                slot.desc.view_info.base_layer)) {
            return false;
        }
    }
    // What the full begin leaves beside the state.
    binder->attachment_feedback = false;
    binder->water_chain.EndPass(false);
    // The usage bit is set here because the full begin is skipped.
    for (u32 bits = hold.used; bits != 0; bits &= bits - 1) {
        texture_cache.GetImage(targets.color[std::countr_zero(bits)].image_id).usage |=
            ImageUse::ColorTarget;
    }
    // Tells BeginPass that the state it receives is the held one, so it may compare pass ids
    // instead of beginning again.
    hold.begin_kept = true;
    ++hold.begin_hits;
    return true;
}

// Saves the state of a full rendering begin for later draws to re-enter. Only plain colour
// rendering qualifies: no depth or stencil, no attachment feedback, no suppression and no scaling.
// A refused state leaves begun false, so the next draw begins in full.
void Rasterizer::StoreRenderingBegin(const RenderState& state) {
    TargetHold& hold = target_hold;
    namespace Water = VideoCore::WaterScale;
    hold.begun = false;
    if (!hold.kept || binder->Skipped() != SkipKind::None || binder->attachment_feedback ||
        Water::g_active || Water::g_scale >= 2 ||
        ToviShape::g_movie_x.load(std::memory_order_relaxed) > 0.0f || state.depth_view ||
        state.has_depth || state.has_stencil || state.suppress != 0 || state.render_scale != 0) {
        return;
    }
    // Every target drawn to through its kept use (none looked up again or
    // cleared by this pass).
    for (u32 bits = hold.used; bits != 0; bits &= bits - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(bits));
        const RenderTargetSlot& slot = targets.color[i];
        if (slot.image_id != prepared_colors[i].lookup.id || !slot.use.valid ||
            state.color[i].clear != 0 || state.color[i].view != slot.use.view) {
            return;
        }
    }
    hold.state = state;
    hold.begun = true;
    hold.begin_kept = true;
    // No pass has been begun from this state yet; BeginPass records the id once it has begun one.
    hold.pass = 0;
}

// Starts rendering, or does nothing when the pass opened with the held state is still open.
// Successive draws to the same targets thus share one pass.
void Rasterizer::BeginPass(const RenderState& state) {
    TargetHold& hold = target_hold;
    if (!hold.begin_kept || draw_switches.render_state_memo != 0) {
        scheduler.BeginRendering(state);
        return;
    }
    // The kept state is the one its pass began with, and every pass begun
    // since has another id.
    if (scheduler.PassOpen(hold.pass)) {
        return;
    }
    scheduler.BeginRendering(state);
    // Read after BeginRendering, since that call opens the pass whose id is wanted.
    hold.pass = scheduler.OpenPassId();
}

// Lowers one slice's bit and writes the whole mask back. The mask has 32 bits and the slice wraps:
// slice 35 uses bit 3, the same as slice 3. An address without metadata is ignored.
void Rasterizer::ClearMetaSliceBit(u64 address, u32 slice) {
    const auto entry = texture_cache.FindMetadata(address);
    if (!entry) {
        return;
    }
    texture_cache.SetMetadataClearMask(address, entry->clear_mask & ~(1u << (slice % 32)));
}

// Looks at the clear bit without changing it, so a KeepRenderingBegin that fails has not used up
// the clear. Address 0 means no metadata. The layer wraps as in ClearMetaSliceBit: layer 33 tests
// bit 1.
bool Rasterizer::MetaClears::Pending(u64 address, u32 layer) const {
    if (address == 0) {
        return false;
    }
    const auto entry = owner.texture_cache.FindMetadata(address, true);
    return entry && ((entry->clear_mask >> (layer % 32)) & 1) != 0;
}

// Tests the bit as Pending does and also lowers it, so a marked clear is reported once and the
// next call for that layer returns false until the bit is set again.
bool Rasterizer::MetaClears::Take(u64 address, u32 layer) {
    if (address == 0) {
        return false;
    }
    const auto entry = owner.texture_cache.FindMetadata(address, true);
    if (!entry || ((entry->clear_mask >> (layer % 32)) & 1) == 0) {
        return false;
    }
    owner.ClearMetaSliceBit(address, layer);
    return true;
}

// --- the render-state memo ---------------------------------------------------------

u64 Rasterizer::PreparedGeneration() const {
    // Stands for the cache's structure as a whole. The memo compares it when storing, matching and
    // beginning, so any move of this counter discards a match.
    return texture_cache.StructureGeneration();
}

// Gathers the registers outside the colour blocks that targets and their state depend on, in a
// fixed order. Both the target hold and the memo compare through this array, so a register that
// starts to influence the targets has to be added here or its changes would go unnoticed by both.
void Rasterizer::MemoSingleRegs(std::array<u32, 17>& out) const {
    const AmdGpu::Regs& regs = Registers();
    out[0] = regs.reg_array[AmdGpu::Reg::CbTargetMask];
    out[1] = regs.reg_array[AmdGpu::Reg::CbColorControl];
    out[2] = regs.reg_array[AmdGpu::Reg::DbDepthControl];
    // Eight words fill out[3] to out[10], which is why the next entry is 11.
    std::memcpy(&out[3], &regs.reg_array[kTargetDbZInfo], 8 * sizeof(u32));
    out[11] = regs.reg_array[kTargetDbDepthView];
    out[12] = regs.reg_array[kTargetDbHtileDataBase];
    out[13] = regs.reg_array[kDbRenderControl];
    out[14] = regs.reg_array[kDbDepthClear];
    out[15] = regs.reg_array[kDbStencilClear];
    // Has no register behind it; the constant keeps the array fully defined for the comparison.
    out[16] = 0;
}

// The memo's counterpart of TargetHoldRegsEqual. The snapshot covers every colour block but only
// the first color_buffers are compared. The caller has already matched mrt_mask, so that number is
// the same as when the memo was stored.
bool Rasterizer::RenderStateMemoRegsEqual(u32 color_buffers) const {
    const AmdGpu::Regs& regs = Registers();
    const size_t words = size_t{color_buffers} * AmdGpu::Reg::CbColorStride;
    if (std::memcmp(render_state_memo.color_regs.data(), &regs.reg_array[AmdGpu::Reg::CbColor0Base],
                    words * sizeof(u32)) != 0) {
        return false;
    }
    std::array<u32, 17> single{};
    MemoSingleRegs(single);
    return single == render_state_memo.single_regs;
}

bool Rasterizer::MemoMismatchLine() {
    ++render_state_memo.counters.mismatches;
    // The old value is tested, so calls 1 to 16 return true and later ones false.
    return memo_mismatch_lines++ < kTargetMismatchLines;
}

// Checks that each stored id still names the same image. Liveness is tested before GetImage, the
// uid tells a reused slot from the original image, and the backing id catches an image that has
// moved to other storage. With check_flags set, a target also bound for sampling or storage, or
// replaced, fails too.
bool Rasterizer::MemoImagesCurrent(bool check_flags) {
    for (const MemoTarget& target : render_state_memo.targets) {
        const Common::SlotId id{target.id};
        if (!texture_cache.IsImageLive(id)) {
            return false;
        }
        const VideoCore::Image& image = texture_cache.GetImage(id);
        if (image.uid != target.uid || BackingId(image) != target.backing) {
            return false;
        }
        if (check_flags && (image.bind_flags &
                            (BindFlag::Sampled | BindFlag::Replaced | BindFlag::Storage)) != 0) {
            return false;
        }
    }
    return true;
}

// Tests whether the memo describes this draw's targets, and counts each miss under the check that
// failed. A miss leaves the memo valid, so a later draw may still match it. With commit false
// nothing is marked; with commit true the targets are registered for the draw as MarkTarget would
// do.
bool Rasterizer::RenderStateMemoMatch(const GraphicsPipeline* pipeline, bool commit) {
    RenderStateMemo& memo = render_state_memo;
    RenderStateMemoCounters& c = memo.counters;
    if (!memo.valid) {
        ++c.invalid;
        return false;
    }
    const GraphicsPipelineKey& key = pipeline->Key();
    if (key.mrt_mask != memo.mrt_mask || ColorSamples(key) != memo.color_samples) {
        ++c.key;
        return false;
    }
    const u32 n = DrawRules::ColorSlotCount(key.mrt_mask);
    // The hints are kept by liverpool and not in the register file, so neither the epoch nor the
    // register compare below stands in for this test.
    for (u32 i = 0; i < n; ++i) {
        const AmdGpu::CbDbExtent hint =
            liverpool != nullptr ? liverpool->ColorExtent(i) : AmdGpu::CbDbExtent{};
        if (hint.raw != memo.color_hints[i].raw) {
            ++c.regs;
            return false;
        }
    }
    const AmdGpu::CbDbExtent depth_hint =
        liverpool != nullptr ? liverpool->DepthExtent() : AmdGpu::CbDbExtent{};
    if (depth_hint.raw != memo.depth_hint.raw) {
        ++c.regs;
        return false;
    }
    const u64 epoch = liverpool != nullptr ? liverpool->ContextChangeCounter() : 0;
    // With the viewport memo on, an unchanged context epoch is taken as proof of unchanged
    // registers. Mode 2 compares them regardless and treats a difference as a miss.
    if (DynamicRules::LoadedSwitches().viewport_memo && epoch == memo.epoch) {
        if (draw_switches.render_state_memo == 2 && !RenderStateMemoRegsEqual(n)) {
            if (MemoMismatchLine()) {
                LOG_CRITICAL(Render_Vulkan,
                             "RenderStateMemo mismatch: registers changed under context epoch {}",
                             epoch);
            }
            return false;
        }
    } else {
        // The same file unwritten since its registers were found equal (the
        // generation the pipeline lookup and the dynamic state check too)
        // holds them; verify mode compares anyway.
        const AmdGpu::Regs& regs = Registers();
        const bool unwritten = draw_switches.render_state_memo == 1 && memo.regs_file == &regs &&
                               memo.regs_generation == regs.WriteGeneration();
        if (!unwritten && !RenderStateMemoRegsEqual(n)) {
            ++c.regs;
            return false;
        }
        // The registers are known to be equal at this point, so file, generation and epoch move up
        // to the present and the next draw can take a shorter way.
        memo.regs_file = &regs;
        memo.regs_generation = regs.WriteGeneration();
        memo.epoch = epoch;
        // Counts each pass through this branch, including those where the epoch is the same but
        // the viewport memo is off.
        ++c.epoch_moved;
    }
    if (PreparedGeneration() != memo.generation) {
        ++c.structure;
        return false;
    }
    if (texture_cache.MetadataGeneration() != memo.meta_count) {
        ++c.meta;
        return false;
    }
    // Binding flags are left out here; RenderStateMemoBeginOk tests them later.
    if (!MemoImagesCurrent(false)) {
        ++c.image;
        return false;
    }
    if (commit) {
        const u64 age = texture_cache.AgeTick();
        // Follows the stored order, colours first and then depth, which gives the draw's image
        // list the same order as a full preparation.
        for (const MemoTarget& target : memo.targets) {
            const Common::SlotId id{target.id};
            VideoCore::Image& image = texture_cache.GetImage(id);
            image.access_tick = age;
            image.bind_flags |= BindFlag::Target;
            binder->AddDrawImage(id);
        }
    }
    ++c.hits;
    return true;
}

// Repeats the memo's cache checks just before rendering begins, because work done since the match
// may have changed the cache or bound a target for reading. Registers are not compared again.
bool Rasterizer::RenderStateMemoBeginOk() {
    const RenderStateMemo& memo = render_state_memo;
    return memo.valid && PreparedGeneration() == memo.generation &&
           texture_cache.MetadataGeneration() == memo.meta_count && MemoImagesCurrent(true);
}

// Tests the binding flags alone. It calls GetImage without a liveness test, so the memo's images
// must already be known to be live.
bool Rasterizer::RenderStateMemoTargetsUnsampled() {
    for (const MemoTarget& target : render_state_memo.targets) {
        const VideoCore::Image& image = texture_cache.GetImage(Common::SlotId{target.id});
        if ((image.bind_flags & (BindFlag::Sampled | BindFlag::Replaced | BindFlag::Storage)) !=
            0) {
            return false;
        }
    }
    return true;
}

// Replays what a full rendering begin does to the images: notes the use, sets the samples, makes
// any needed transition and writes the resulting layouts into the state. Ranges come from the
// current targets, so these must still hold the descriptions the memo was stored with.
void Rasterizer::RenderStateMemoBegin(RenderState& state, bool holds_memo) {
    using A = vk::AccessFlagBits2;
    binder->attachment_feedback = false;
    const RenderStateMemo& memo = render_state_memo;
    // When the caller's state already is the memo's, the copy is skipped and only the layouts are
    // refreshed below.
    if (!holds_memo) {
        state = memo.state;
    }
    for (const MemoTarget& target : memo.targets) {
        const Common::SlotId id{target.id};
        // RenderStateMemoStore writes 255 for depth; any other value is the colour slot's index.
        const bool depth = target.attachment == 255;
        texture_cache.NoteTargetUse(id, depth);
        VideoCore::Image& image = texture_cache.GetImage(id);
        if (!depth) {
            // Takes one slot's byte out of the packed counts. With 0x0401, attachment 1 gives
            // (0x0401 >> 8) & 0xFF = 4, and a byte of 0 becomes 1.
            const u32 samples =
                std::max<u32>((memo.color_samples >> (8 * target.attachment)) & 0xFF, 1);
            image.SetBackingSamples(samples, true);
            // An attachment already in its state (the common repeat) is
            // not transitioned: the transition would record nothing.
            const auto range = ViewRange(targets.color[target.attachment].desc.view_info);
            constexpr vk::AccessFlags2 access = A::eColorAttachmentRead | A::eColorAttachmentWrite;
            if (!image.InState(vk::ImageLayout::eColorAttachmentOptimal, access, range)) {
                image.Transit(vk::ImageLayout::eColorAttachmentOptimal, access, range);
            }
            // Read after the transition, so the state names the layout the image is actually
            // tracked in.
            state.color[target.attachment].layout = TrackedLayout(image, range);
        } else {
            const auto range = ViewRange(targets.depth.desc.view_info);
            const auto layout = static_cast<vk::ImageLayout>(memo.depth_layout);
            constexpr vk::AccessFlags2 access =
                A::eDepthStencilAttachmentRead | A::eDepthStencilAttachmentWrite;
            if (!image.InState(layout, access, range)) {
                image.Transit(layout, access, range);
            }
            state.depth_layout = TrackedLayout(image, range);
        }
    }
}

// Stores the finished begin of this draw for later ones. The caller passes the length of the
// draw's image list and the structure generation from before the targets were handled, which lets
// the function detect changes made in between. Each refusal is counted by its reason.
void Rasterizer::RenderStateMemoStore(const GraphicsPipeline* pipeline, const RenderState& state,
                                      u64 bound_at_begin, u64 generation_at_begin) {
    RenderStateMemo& memo = render_state_memo;
    RenderStateMemoCounters& c = memo.counters;
    // Dropped first, so that every early return leaves the memo unusable even though its target
    // list may be half filled.
    memo.valid = false;
    if (binder->attachment_feedback) {
        ++c.feedback;
        return;
    }
    // If the structure changed while this draw was being set up, ids and images gathered along the
    // way may no longer belong together.
    if (PreparedGeneration() != generation_at_begin) {
        ++c.gen;
        return;
    }
    memo.targets.clear();
    for (u32 i = 0; i < state.num_color_attachments && i < targets.color.size(); ++i) {
        const RenderTargetSlot& slot = targets.color[i];
        if (!slot.image_id) {
            continue;
        }
        // A repeated clear would erase earlier draws, so a state that clears is never stored;
        // depth and stencil follow the same rule below.
        if (state.color[i].clear != 0) {
            ++c.clear;
            return;
        }
        const VideoCore::Image& image = texture_cache.GetImage(slot.image_id);
        // The image must fit the description exactly and have a uid, since uid 0 could not tell
        // one image from another in MemoImagesCurrent.
        if (image.uid == 0 || !texture_cache.IsPerfectMatch(slot.desc.info, slot.image_id)) {
            ++c.overlap;
            return;
        }
        memo.targets.push_back(
            {slot.image_id.index, image.uid, BackingId(image), static_cast<u8>(i)});
    }
    if (targets.depth.image_id) {
        const RenderTargetSlot& slot = targets.depth;
        const VideoCore::Image& image = texture_cache.GetImage(slot.image_id);
        if (state.clear_depth || state.clear_stencil) {
            ++c.clear;
            return;
        }
        if (image.info.num_samples == 2) {
            ++c.other;
            return;
        }
        if (image.uid == 0 || !texture_cache.IsPerfectMatch(slot.desc.info, slot.image_id)) {
            ++c.overlap;
            return;
        }
        memo.targets.push_back({slot.image_id.index, image.uid, BackingId(image), 255});
    }
    const auto images = binder->DrawImages();
    // The targets must sit in the draw's list directly from bound_at_begin, in stored order. With
    // 3 images bound before and 2 targets, the list needs at least 5 entries and entries 3 and 4
    // must be the targets. Anything else means a target was exchanged on the way.
    bool same = images.size() >= bound_at_begin + memo.targets.size();
    for (size_t i = 0; same && i < memo.targets.size(); ++i) {
        same = images[bound_at_begin + i].index == memo.targets[i].id;
    }
    if (!same) {
        ++c.rebind;
        return;
    }
    const AmdGpu::Regs& regs = Registers();
    const GraphicsPipelineKey& key = pipeline->Key();
    memo.epoch = liverpool != nullptr ? liverpool->ContextChangeCounter() : 0;
    memo.mrt_mask = key.mrt_mask;
    memo.color_samples = ColorSamples(key);
    memo.generation = generation_at_begin;
    memo.meta_count = texture_cache.MetadataGeneration();
    // Copies all colour blocks, whatever the pipeline uses; the compare later limits itself to the
    // slots in use.
    std::memcpy(memo.color_regs.data(), &regs.reg_array[AmdGpu::Reg::CbColor0Base],
                sizeof(memo.color_regs));
    memo.regs_file = &regs;
    memo.regs_generation = regs.WriteGeneration();
    for (u32 i = 0; i < memo.color_hints.size(); ++i) {
        memo.color_hints[i] =
            liverpool != nullptr ? liverpool->ColorExtent(i) : AmdGpu::CbDbExtent{};
    }
    memo.depth_hint = liverpool != nullptr ? liverpool->DepthExtent() : AmdGpu::CbDbExtent{};
    MemoSingleRegs(memo.single_regs);
    memo.state = state;
    // Kept as a number beside the state because RenderStateMemoBegin needs the layout to
    // transition to, while the state's own depth layout is rewritten from tracking.
    memo.depth_layout = static_cast<u32>(binder->depth_layout);
    memo.store_draw = VideoCore::g_pb_draw;
    // Set last, when every field that the match reads has been filled.
    memo.valid = true;
}

// Prints the counters in the order of the placeholders, so a new counter needs its place in both
// lists. The divisor is at least 1: without any draws the rate prints as 0.0%, and 3 hits in 4
// draws print as 75.0%.
void Rasterizer::RenderStateMemoLog() const {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    const RenderStateMemoCounters& c = render_state_memo.counters;
    LOG_INFO(Render_Vulkan,
             "RenderStateMemo: mode={} draws={} hits={} ({:.1f}%) begin_hits={} "
             "begin_fallbacks={} | miss invalid={} key={} regs={} refused={} struct={} meta={} "
             "image={} | store refused clear={} feedback={} overlap={} rebind={} gen={} other={} "
             "| epoch_moved={} verify_prepare={} verify_begin={} mismatches={}",
             draw_switches.render_state_memo, c.draws, c.hits,
             100.0 * static_cast<double>(c.hits) / static_cast<double>(std::max<u64>(c.draws, 1)),
             c.begin_hits, c.begin_fallbacks, c.invalid, c.key, c.regs, c.refused, c.structure,
             c.meta, c.image, c.clear, c.feedback, c.overlap, c.rebind, c.gen, c.other,
             c.epoch_moved, c.verify_prepare, c.verify_begin, c.mismatches);
}

} // namespace Vulkan
