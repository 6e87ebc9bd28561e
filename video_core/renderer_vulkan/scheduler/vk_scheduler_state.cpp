// Rendering passes, dynamic state, push descriptors and draw packets: what
// the scheduler records from its current record state.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_breaks.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_descriptor_key.h"

namespace Vulkan {

namespace {

using Common::Switch::Env;

// ORVANE_SKIP_EMPTY_DYNSTATE: first character minus '0' (read at load).
const int& g_skip_empty_dynstate = Core::Switches::skip_empty_dynstate;

// The feature struct is read only once the extension is known to be supported, and both must hold
// before Commit may call setColorWriteMaskEXT.
bool HasColorWriteMask(const Instance& instance) {
    return instance.IsDynamicState3Supported() &&
           instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
}

// Gates both depth bounds commands in Commit. Their dirty bits are still cleared when the feature
// is absent, so they do not come back on each commit.
bool HasDepthBounds(const Instance& instance) {
    return instance.GetFeatures().depthBounds;
}

// VK_RENDERING_CONTENTS_INLINE_BIT_EXT (VK_EXT_nested_command_buffer), which
// not every Vulkan header this builds with names.
constexpr vk::RenderingFlags kContentsInline{0x10};
// A rendering pass whose contents come inline and from secondary buffers.
constexpr vk::RenderingFlags kInlineAndSecondaryContents =
    vk::RenderingFlagBits::eContentsSecondaryCommandBuffers | kContentsInline;
// 1 for the secondary contents bit plus 16 for the inline bit gives 17. The assertion catches a
// header whose enumerator does not match the hand-written value.
static_assert(static_cast<VkRenderingFlags>(kInlineAndSecondaryContents) == 17);

// The passes begun on every record state.
std::atomic<u64> g_pass_ids{0};

// Rounds up to the next multiple of 16: 0 stays 0, 24 becomes 32 and 32 stays 32. The code that
// sizes, writes and reads a packed payload must round the same way, or the arrays after the first
// padded one are found at the wrong offset.
constexpr u64 Pad16(u64 bytes) {
    return (bytes + 15) & ~u64{15};
}

} // namespace

// Rendering passes -----------------------------------------------------------

void Scheduler::BeginRendering(const RenderState& state) {
    // Makes state the open pass of the current record state. A call with the state that is already
    // open returns without recording, so callers may ask before each draw. Otherwise the open pass
    // is ended first, the dynamic state that depends on the pass is marked dirty, and the begin is
    // recorded.
    static const bool a2_sec = Common::Switch::Flag(Env("ORVANE_A2_SEC"));
    RecordState& current = CurrentState();
    if (current.is_rendering && current.render_state == state) {
        return;
    }
    // Must run before end_site is reset and render_state is overwritten below, since both still
    // describe the pass that ended last. An equal state means that the break split one pass in
    // two, and it is credited to the site that caused the end.
    if (batch_timer && !current.is_rendering && current.end_site != GpuBreakSiteTable::kNoSite &&
        current.render_state == state) {
        // The pass that just ended is begun again as it was.
        GpuBreakSites().NoteResumed(current.end_site);
    }
    // Comes before is_rendering is set, because EndRendering tests that flag and would otherwise
    // record an end for a pass that has not begun.
    EndRendering();
    current.is_rendering = true;
    if (batch_timer) {
        GpuBreaks::Add(GpuBreaks::RenderBegins, 1);
        current.end_site = GpuBreakSiteTable::kNoSite;
    }
    current.render_state = state;
    // Ids are drawn from one counter shared by the record states, and the first is 1, so 0 never
    // names a pass begun here. Relaxed order is enough because only uniqueness matters, not the
    // order against other memory.
    current.pass_id = g_pass_ids.fetch_add(1, std::memory_order_relaxed) + 1;
    DynamicState& dynamic = current.dynamic_state;
    // A render scale of 0 counts as 1, so a state that leaves it unset and one that sets 1 do not
    // dirty anything between them.
    const u32 scale = state.render_scale == 0 ? 1 : state.render_scale;
    if (dynamic.render_scale != scale) {
        dynamic.render_scale = scale;
        // Commit multiplies viewports and scissors by the scale as it emits them. The stored
        // values may be unchanged, yet the emitted ones differ under a new scale, so both have to
        // be sent again.
        dynamic.dirty |= DynamicState::Viewports | DynamicState::Scissors;
    }
    // While suppress is nonzero Commit sends empty scissors, so entering and leaving such a pass
    // both need the scissors sent anew. Without the second case the empty ones would stay in
    // force.
    if (dynamic.scissors_off != (state.suppress != 0)) {
        dynamic.scissors_off = state.suppress != 0;
        dynamic.dirty |= DynamicState::Scissors;
    }
    const vk::RenderingFlags flags =
        a2_sec && inline_with_secondary ? kInlineAndSecondaryContents : vk::RenderingFlags{};
    // The state is captured by value because the callable may run after the caller's object has
    // changed. The attachment structs are built inside it, since RenderingInfo holds pointers to
    // them and they have to live until beginRendering returns.
    Record([state, flags](vk::CommandBuffer cmdbuf) {
        std::array<vk::RenderingAttachmentInfo, 8> colors{};
        // Bounded by both the count and the eight array slots, and the count passed to
        // RenderingInfo is capped at 8 in the same way. Attachments are stored at the end of the
        // pass; one that is not cleared is loaded, so a pass that was split goes on with its
        // earlier contents.
        for (u32 i = 0; i < state.num_color_attachments && i < colors.size(); ++i) {
            const RenderState::Color& color = state.color[i];
            colors[i] = vk::RenderingAttachmentInfo{color.view,
                                                    color.layout,
                                                    {},
                                                    {},
                                                    {},
                                                    color.clear != 0 ? vk::AttachmentLoadOp::eClear
                                                                     : vk::AttachmentLoadOp::eLoad,
                                                    vk::AttachmentStoreOp::eStore,
                                                    color.clear_value};
        }
        const vk::RenderingAttachmentInfo depth{state.depth_view,
                                                state.depth_layout,
                                                {},
                                                {},
                                                {},
                                                state.clear_depth ? vk::AttachmentLoadOp::eClear
                                                                  : vk::AttachmentLoadOp::eLoad,
                                                vk::AttachmentStoreOp::eStore,
                                                vk::ClearDepthStencilValue{state.depth_clear, 0}};
        // Depth and stencil share one view and layout but carry separate load operations, so one
        // can be cleared while the other is loaded. The pointers passed below are null when the
        // state lacks the aspect.
        const vk::RenderingAttachmentInfo stencil{
            state.depth_view,
            state.depth_layout,
            {},
            {},
            {},
            state.clear_stencil ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
            vk::AttachmentStoreOp::eStore,
            vk::ClearDepthStencilValue{0.0f, state.stencil_clear}};
        const vk::RenderingInfo info{flags,
                                     vk::Rect2D{{0, 0}, {state.width, state.height}},
                                     state.layers,
                                     0,
                                     std::min<u32>(state.num_color_attachments, 8),
                                     colors.data(),
                                     state.has_depth ? &depth : nullptr,
                                     state.has_stencil ? &stencil : nullptr};
        cmdbuf.beginRendering(info);
    });
}

void Scheduler::EndRendering(std::source_location where) {
    // In lane mode the call neither ends a pass nor touches the record state. Outside it the
    // method can be called freely: with no pass open it does nothing.
    if (t_lane_mode) {
        return;
    }
    RecordState& current = CurrentState();
    if (!current.is_rendering) {
        return;
    }
    current.is_rendering = false;
    if (batch_timer) {
        current.end_site = GpuBreakSites().NoteEnd(where);
    }
    Record([](vk::CommandBuffer cmdbuf) { cmdbuf.endRendering(); });
}

// Dynamic state --------------------------------------------------------------

u32 DynamicState::Postponed(const Instance& instance) const {
    // Gathers the dirty bits that Commit would leave dirty because the test they belong to is off
    // or the feature is missing. With depth test off and DepthCompareOp and CullMode dirty, the
    // result is DepthCompareOp alone: Commit sends the cull mode and keeps the compare op for when
    // the test is enabled. The conditions here must mirror those in Commit, as callers take dirty
    // == Postponed() to mean that there is nothing to record.
    u32 bits = 0;
    if (!depth_test_enable) {
        bits |= DepthCompareOp;
    }
    if (!depth_bounds_test_enable) {
        bits |= DepthBounds;
    }
    if (!depth_bias_enable) {
        bits |= DepthBias;
    }
    if (!stencil_test_enable) {
        bits |= kStencilBits;
    }
    if (!instance.IsAttachmentFeedbackLoopSupported()) {
        bits |= FeedbackLoop;
    }
    return dirty & bits;
}

// Sends the dirty state to cmdbuf and clears the bits it handles. It changes the object it is
// called on, so a caller that commits a copy has to update the live dirty mask itself.
void DynamicState::Commit(const Instance& instance, const vk::CommandBuffer& cmdbuf) {
    // Tests and clears in one step. Where it stands in a condition matters: after && with a test
    // flag the bit survives while the flag is off, and before a feature check the bit is cleared
    // even if nothing is sent.
    const auto take = [&](u32 bit) {
        const bool set = (dirty & bit) != 0;
        dirty &= ~bit;
        return set;
    };
    // Zero-sized rectangles let no fragment through, while the count still matches the stored
    // scissors. Taking the bit here also keeps the scissor branches below from sending the real
    // ones over them.
    if (scissors_off && take(Scissors)) {
        boost::container::static_vector<vk::Rect2D, 16> empty(scissors.size());
        cmdbuf.setScissorWithCount(static_cast<u32>(empty.size()), empty.data());
    }
    if (render_scale >= 2) {
        const float scale = static_cast<float>(render_scale);
        if (take(Viewports)) {
            const auto& limits = instance.GetLimits();
            // Scaling works on a copy, so the stored viewports stay unscaled and can be emitted
            // again under another scale.
            boost::container::static_vector<vk::Viewport, 16> scaled = viewports;
            for (vk::Viewport& vp : scaled) {
                vp.x *= scale;
                vp.y *= scale;
                vp.width *= scale;
                vp.height *= scale;
                const float max_w = static_cast<float>(limits.maxViewportDimensions[0]);
                const float max_h = static_cast<float>(limits.maxViewportDimensions[1]);
                // The limits are checked after scaling, as only the scaled size can exceed them.
                // With scale 2 and a device maximum of 16384, a width of 10000 at x 0 becomes
                // 20000 and is cut to 16384.
                if (vp.width > max_w || vp.height > max_h || vp.x + vp.width > 32767.0f ||
                    vp.y + vp.height > 32767.0f) {
                    VideoCore::WaterScale::g_counters[VideoCore::WaterScale::kViewportClamps]
                        .fetch_add(1, std::memory_order_relaxed);
                    // The extent gives way, not the origin. A scaled viewport at x 20000 with
                    // width 16000 would end at 36000, so its width becomes 32767 - 20000 = 12767,
                    // provided the device maximum is no smaller.
                    vp.width = std::min({32767.0f - vp.x, max_w, vp.width});
                    vp.height = std::min({32767.0f - vp.y, max_h, vp.height});
                }
            }
            cmdbuf.setViewportWithCount(static_cast<u32>(scaled.size()), scaled.data());
        }
        if (take(Scissors)) {
            // The product is formed in 64 bits so it cannot wrap before the cap applies. Offset
            // and extent are each capped at 0x3FFFFFFF, so their sum is at most 0x7FFFFFFE and
            // still fits a signed 32-bit value, which Vulkan requires of a scissor.
            constexpr s64 kCap = 0x3FFFFFFF;
            boost::container::static_vector<vk::Rect2D, 16> scaled = scissors;
            for (vk::Rect2D& rect : scaled) {
                rect.offset.x =
                    static_cast<s32>(std::min<s64>(s64{rect.offset.x} * render_scale, kCap));
                rect.offset.y =
                    static_cast<s32>(std::min<s64>(s64{rect.offset.y} * render_scale, kCap));
                rect.extent.width =
                    static_cast<u32>(std::min<u64>(u64{rect.extent.width} * render_scale, kCap));
                rect.extent.height =
                    static_cast<u32>(std::min<u64>(u64{rect.extent.height} * render_scale, kCap));
            }
            cmdbuf.setScissorWithCount(static_cast<u32>(scaled.size()), scaled.data());
        }
    } else {
        if (take(Viewports)) {
            cmdbuf.setViewportWithCount(static_cast<u32>(viewports.size()), viewports.data());
        }
        if (take(Scissors)) {
            cmdbuf.setScissorWithCount(static_cast<u32>(scissors.size()), scissors.data());
        }
    }
    if (take(DepthTestEnable)) {
        cmdbuf.setDepthTestEnable(depth_test_enable);
    }
    if (take(DepthWriteEnable)) {
        cmdbuf.setDepthWriteEnable(depth_write_enable);
    }
    // The flag is tested before take, so with depth testing off the bit stays dirty and the
    // compare op is sent by the first commit after the test is enabled. Depth bounds values and
    // depth bias below work the same way.
    if (depth_test_enable && take(DepthCompareOp)) {
        cmdbuf.setDepthCompareOp(depth_compare_op);
    }
    if (take(DepthBoundsTestEnable) && HasDepthBounds(instance)) {
        cmdbuf.setDepthBoundsTestEnable(depth_bounds_test_enable);
    }
    if (depth_bounds_test_enable && take(DepthBounds) && HasDepthBounds(instance)) {
        cmdbuf.setDepthBounds(min_depth_bounds, max_depth_bounds);
    }
    if (take(DepthBiasEnable)) {
        cmdbuf.setDepthBiasEnable(depth_bias_enable);
    }
    if (depth_bias_enable && take(DepthBias)) {
        cmdbuf.setDepthBias(depth_bias_constant, depth_bias_clamp, depth_bias_slope);
    }
    if (take(StencilTestEnable)) {
        cmdbuf.setStencilTestEnable(stencil_test_enable);
    }
    if (stencil_test_enable) {
        // One command for both faces when both are dirty and equal.
        const auto pair = [&](u32 front_bit, u32 back_bit, bool equal, auto&& record) {
            // A shared command needs both faces dirty, not just equal values. If only the front
            // reference was changed, to the value the back already has, only the front is sent. If
            // both were set to 1, one command with eFrontAndBack replaces two.
            if ((dirty & front_bit) && (dirty & back_bit) && equal) {
                dirty &= ~(front_bit | back_bit);
                record(vk::StencilFaceFlagBits::eFrontAndBack, front);
                return;
            }
            if (take(front_bit)) {
                record(vk::StencilFaceFlagBits::eFront, front);
            }
            if (take(back_bit)) {
                record(vk::StencilFaceFlagBits::eBack, back);
            }
        };
        // The four operations travel in one Vulkan command, so all of them must match before the
        // faces can be merged. The reference and the two masks have commands of their own and are
        // merged independently.
        pair(StencilOpsFront, StencilOpsBack,
             front.fail_op == back.fail_op && front.pass_op == back.pass_op &&
                 front.depth_fail_op == back.depth_fail_op && front.compare_op == back.compare_op,
             [&](vk::StencilFaceFlags faces, const StencilFace& face) {
                 cmdbuf.setStencilOp(faces, face.fail_op, face.pass_op, face.depth_fail_op,
                                     face.compare_op);
             });
        pair(StencilRefFront, StencilRefBack, front.reference == back.reference,
             [&](vk::StencilFaceFlags faces, const StencilFace& face) {
                 cmdbuf.setStencilReference(faces, face.reference);
             });
        pair(StencilWriteMaskFront, StencilWriteMaskBack, front.write_mask == back.write_mask,
             [&](vk::StencilFaceFlags faces, const StencilFace& face) {
                 cmdbuf.setStencilWriteMask(faces, face.write_mask);
             });
        pair(StencilCompareMaskFront, StencilCompareMaskBack,
             front.compare_mask == back.compare_mask,
             [&](vk::StencilFaceFlags faces, const StencilFace& face) {
                 cmdbuf.setStencilCompareMask(faces, face.compare_mask);
             });
    }
    if (take(PrimitiveRestartEnable)) {
        cmdbuf.setPrimitiveRestartEnable(primitive_restart_enable);
    }
    if (take(RasterizerDiscardEnable)) {
        cmdbuf.setRasterizerDiscardEnable(rasterizer_discard_enable);
    }
    if (take(CullMode)) {
        cmdbuf.setCullMode(cull_mode);
    }
    if (take(FrontFace)) {
        cmdbuf.setFrontFace(front_face);
    }
    if (take(BlendConstants)) {
        cmdbuf.setBlendConstants(blend_constants.data());
    }
    // take comes first, so the bit is cleared even on a device without the feature. If it stayed
    // set, dirty would never equal Postponed(), which does not list this bit, and each commit
    // would look as if it had work.
    if (take(ColorWriteMasks) && HasColorWriteMask(instance)) {
        cmdbuf.setColorWriteMaskEXT(0, color_write_masks);
    }
    if (take(LineWidth)) {
        cmdbuf.setLineWidth(line_width);
    }
    // Here support is tested first and the bit stays dirty without it. Postponed reports the bit
    // in that same case, so the two still agree.
    if (instance.IsAttachmentFeedbackLoopSupported() && take(FeedbackLoop)) {
        cmdbuf.setAttachmentFeedbackLoopEnableEXT(feedback_loop_aspects);
        // Drops the remembered pipeline, so that the tracker asked in ExecuteDrawPacket has no
        // earlier bind to match against after this switch.
        GraphicsBindTracker::last_pipeline = nullptr;
    }
}

u32 Scheduler::PostponedDynamicDirty() const {
    return CurrentState().dynamic_state.Postponed(instance);
}

bool Scheduler::CommitDynamicStateWouldRecord() const {
    // Answers true for the routes that do not append to the worker's chunks and when skipping is
    // switched off, even if the commit would then turn out empty. False is returned only where
    // CommitDynamicState would take its own early exit.
    if (!recording_worker || borrow_depth != 0 || t_lane_mode || g_skip_empty_dynstate <= 0) {
        return true;
    }
    const DynamicState& dynamic = CurrentState().dynamic_state;
    return dynamic.dirty != dynamic.Postponed(instance);
}

// Sends the pending dynamic state by one of three routes: queued to the lane recorder, recorded at
// once into the direct command buffer, or appended for the recording worker. The lane recorder
// test has to come first, because lane mode also satisfies the condition of the direct route.
void Scheduler::CommitDynamicState() {
    RecordState& current = CurrentState();
    DynamicState& dynamic = current.dynamic_state;
    if (t_lane_mode && lane_recorder_on && borrow_depth == 0) {
        // The lane recorder owns the lane's command buffer: a copy of the
        // state is committed there, in order with the lane's other commands.
        Record([copy = dynamic, device = &instance](vk::CommandBuffer cmdbuf) mutable {
            copy.Commit(*device, cmdbuf);
        });
        dynamic.dirty = 0;
        return;
    }
    if (!recording_worker || borrow_depth != 0 || t_lane_mode) {
        ++current.record_calls[lane_active];
        // Both sides are masked, so bits of dirty outside kAllBits cannot force a commit on this
        // route.
        if ((dynamic.dirty & DynamicState::kAllBits) ==
            (dynamic.Postponed(instance) & DynamicState::kAllBits)) {
            return; // Commit would record and clear nothing
        }
        // Dynamic state leaves vertex buffers, push constants and pushed
        // descriptors alone; the feedback-loop switch is treated as a
        // pipeline change (see Commit).
        if ((dynamic.dirty & DynamicState::FeedbackLoop) != 0 &&
            instance.IsAttachmentFeedbackLoopSupported()) {
            ++current.bound_epoch;
        }
        dynamic.Commit(instance, DirectCommandBuffer());
        return;
    }
    // Computed before the copy is queued, as it serves twice: to detect an empty commit, and as
    // the dirty mask that remains afterwards.
    const u32 postponed = dynamic.Postponed(instance);
    if (g_skip_empty_dynstate > 0) {
        // A value of 2 skips like 1 does and also counts, logging the running share of skipped
        // commits every 1048576 calls. The counters are plain statics with no lock.
        if (g_skip_empty_dynstate == 2) {
            static u64 commits = 0;
            static u64 skips = 0;
            ++commits;
            skips += dynamic.dirty == postponed ? 1 : 0;
            if (commits % (u64{1} << 20) == 0) {
                LOG_INFO(Render_Vulkan, "SKIP_EMPTY_DYNSTATE: skipped {} of {} commits ({:.1f}%)",
                         skips, commits,
                         100.0 * static_cast<double>(skips) / static_cast<double>(commits));
            }
        }
        if (dynamic.dirty == postponed) {
            return;
        }
    }
    // The callable is mutable because Commit clears bits in the copy it owns. The copy also fixes
    // the values of this moment, so later setter calls do not change what this commit sends.
    Record([copy = dynamic, device = &instance](vk::CommandBuffer cmdbuf) mutable {
        copy.Commit(*device, cmdbuf);
    });
    // The clears made by the queued Commit happen in the copy and never reach the live state.
    // Setting dirty to the postponed bits gives the live state the mask the copy will end with.
    dynamic.dirty = postponed;
}

void Scheduler::CommitChangedDynamicState() {
    // On the worker route an empty commit is dropped here whatever the skip switch says. On the
    // other routes the decision is left to CommitDynamicState.
    if (recording_worker && borrow_depth == 0 && !t_lane_mode) {
        const DynamicState& dynamic = CurrentState().dynamic_state;
        if (dynamic.dirty == dynamic.Postponed(instance)) {
            return;
        }
    }
    CommitDynamicState();
}

// Kept bound state -----------------------------------------------------------

bool Scheduler::KeepBoundEnabled() {
    // The switch is read on the first call and holds for the life of the process.
    static const bool on = Common::Switch::OnUnlessZero(Env("ORVANE_KEEP_BOUND"));
    return on;
}

void Scheduler::KeptToldFirst(KeptSlot slot) {
    kept.told = true;
    LOG_INFO(Render_Vulkan, "KeptBinds: first emission kept (slot {})", static_cast<u32>(slot));
}

// Returns true when the slot already holds this binding, so the caller can skip it. On false the
// slot has already been overwritten with the new key, so the caller must go on to emit the
// binding; returning without doing so would make a later equal call skip something that was never
// bound.
bool Scheduler::KeptHolds(KeptSlot slot, vk::PipelineLayout layout, const KeptBinds::Key& key) {
    RecordState& state = record_state;
    const u32 index = static_cast<u32>(slot);
    KeptBinds::Slot& held = kept.slots[index];
    const auto cmdbuf = static_cast<VkCommandBuffer>(current_cmdbuf);
    const std::span<const std::byte> bytes = key.View();
    // Sizes are compared before the bytes, so memcmp never reads past the shorter key, and an
    // empty key avoids calling it at all. A key that overflowed is incomplete and therefore never
    // counts as equal.
    if (KeptCurrent(slot, layout) && !key.overflow && held.bytes.size() == bytes.size() &&
        (bytes.empty() || std::memcmp(held.bytes.data(), bytes.data(), bytes.size()) == 0)) {
        KeptSkipped(slot);
        return true;
    }
    // The slot is stamped with the current epoch, which other recording paths raise when they
    // disturb bound state. After an overflow it gets 0 instead of the current epoch.
    held.epoch = key.overflow ? 0 : state.bound_epoch;
    held.cmdbuf = cmdbuf;
    held.layout = layout;
    held.bytes.assign(bytes.begin(), bytes.end());
    ++kept.counts.emitted[index];
    return false;
}

// Pushes constants at offset 0 unless the same stages and bytes are already in force for this
// layout. Off the kept route it records a plain push and leaves the slot alone.
void Scheduler::PushConstantsKept(vk::PipelineLayout layout, vk::ShaderStageFlags stages,
                                  std::span<const std::byte> bytes) {
    constexpr std::size_t kMaxBytes = 256;
    ASSERT_MSG(bytes.size() <= kMaxBytes && bytes.size() % 4 == 0, "Push constants of {} bytes",
               bytes.size());
    // Copies the bytes into the callable, because the caller's span need not live until the
    // command runs. The array has a fixed size, and only the first size bytes are filled and later
    // read.
    const auto push_now = [&] {
        std::array<std::byte, kMaxBytes> push;
        std::memcpy(push.data(), bytes.data(), bytes.size());
        return [layout, stages, size = static_cast<u32>(bytes.size()),
                push](vk::CommandBuffer cmdbuf) {
            cmdbuf.pushConstants(layout, stages, 0, size, push.data());
        };
    };
    if (!KeptRoute()) {
        Record(push_now());
        return;
    }
    // The key (the stages, then the bytes) read in place first: a push the
    // slot holds builds none.
    const VkShaderStageFlags stage_bits = static_cast<VkShaderStageFlags>(stages);
    const std::vector<std::byte>& held =
        kept.slots[static_cast<u32>(KeptSlot::PushConstants)].bytes;
    // The held key is four bytes of stage flags followed by the constants, so a 16-byte push
    // matches a held size of 20. The size test must come first, as it keeps both memcmp calls
    // within the held bytes.
    if (KeptCurrent(KeptSlot::PushConstants, layout) &&
        held.size() == sizeof(stage_bits) + bytes.size() &&
        std::memcmp(held.data(), &stage_bits, sizeof(stage_bits)) == 0 &&
        (bytes.empty() ||
         std::memcmp(held.data() + sizeof(stage_bits), bytes.data(), bytes.size()) == 0)) {
        KeptSkipped(KeptSlot::PushConstants);
        return;
    }
    // One scratch key is reused between calls, so it has to be cleared before anything is put in.
    // The order of the two Put calls must stay the one that the comparison above reads.
    KeptBinds::Key& key = kept.key;
    key.Clear();
    key.Put(stage_bits);
    key.Put(bytes.data(), bytes.size());
    if (KeptHolds(KeptSlot::PushConstants, layout, key)) {
        return;
    }
    ++record_state.record_calls[0];
    // The callable refers to the caller's span and is not a copy, so it must have run before this
    // method returns.
    RunDirect([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushConstants(layout, stages, 0, static_cast<u32>(bytes.size()), bytes.data());
    });
}

// Pushes descriptors unless the held key shows the same bind point and writes under this layout.
// Its fallback, PushDescriptors, raises the bound epoch, whereas this path leaves it alone so that
// the other kept slots remain usable.
void Scheduler::PushDescriptorsKept(vk::PipelineBindPoint bind_point, vk::PipelineLayout layout,
                                    std::span<const vk::WriteDescriptorSet> writes) {
    bool keyable = KeptRoute();
    for (const vk::WriteDescriptorSet& write : writes) {
        // One write with a pNext chain is enough to send the entire set down the ordinary path.
        keyable &= write.pNext == nullptr;
    }
    if (!keyable) {
        PushDescriptors(bind_point, layout, writes);
        return;
    }
    RecordState& current = record_state;
    // Both marks are set even if the push is then skipped. The second makes the next delta draw
    // packet send its descriptors in full, since the set now in force need not be the one its
    // packet base describes.
    current.heaps_bound = false;
    current.dynamic_state.aux_flags[DynamicState::AuxDescriptorBaseUnknown] = 1;
    // The key read in place first (a push the slot holds builds none), else
    // built.
    const std::vector<std::byte>& held = kept.slots[static_cast<u32>(KeptSlot::Descriptors)].bytes;
    if (KeptCurrent(KeptSlot::Descriptors, layout) &&
        DescriptorKeyHolds(held, bind_point, writes)) {
        KeptSkipped(KeptSlot::Descriptors);
        return;
    }
    KeptBinds::Key& key = kept.key;
    key.Clear();
    PutDescriptorKey(key, bind_point, writes);
    if (KeptHolds(KeptSlot::Descriptors, layout, key)) {
        return;
    }
    ++current.record_calls[0];
    RunDirect([&](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, writes);
    });
}

// Push descriptors -----------------------------------------------------------

void Scheduler::PushDescriptors(vk::PipelineBindPoint bind_point, vk::PipelineLayout layout,
                                std::span<const vk::WriteDescriptorSet> writes) {
    // Pushes descriptors into set 0 by whichever route owns the command buffer now: the lane
    // recorder's queue, the direct command buffer, a borrowed one, or the worker's chunk. The
    // queued routes must copy the writes and the info arrays they point to, because the caller's
    // memory may be gone when they run.
    RecordState& current = CurrentState();
    current.heaps_bound = false;
    current.dynamic_state.aux_flags[DynamicState::AuxDescriptorBaseUnknown] = 1;
    // Kept slots remember the epoch they were emitted under, so raising it here puts them out of
    // date.
    ++current.bound_epoch;
    if (t_lane_mode && lane_recorder_on && borrow_depth == 0) {
        // The lane's command buffer and its pool belong to the lane recorder
        // thread: the push goes there, after the commands queued before it.
        bool direct = false;
        for (const vk::WriteDescriptorSet& write : writes) {
            // The queued copy below carries buffer and image infos only. A write with a pNext
            // chain or texel buffer views is therefore recorded while the caller's memory is still
            // valid, after the queue has been drained to keep the order.
            direct |= write.pNext != nullptr || write.pTexelBufferView != nullptr;
        }
        if (direct) {
            LaneRecDrainForBorrow();
            ++CurrentState().record_calls[lane_active];
            RunDirect([&](vk::CommandBuffer cmdbuf) {
                cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, writes);
            });
            return;
        }
        // Each write's info pointers become one-based starting indices into the
        // callable's own arrays (0 for none), and pointers again when it runs.
        std::vector<vk::WriteDescriptorSet> copies(writes.begin(), writes.end());
        std::vector<vk::DescriptorBufferInfo> buffer_infos;
        std::vector<vk::DescriptorImageInfo> image_infos;
        for (vk::WriteDescriptorSet& write : copies) {
            if (write.pBufferInfo != nullptr) {
                // Indices are used because the vectors still grow here, and a reallocation would
                // leave earlier pointers dangling. Starting at 1 keeps the first entry apart from
                // null: writes with 3 and 2 buffer infos get 1 and 4, which resolve to data() + 0
                // and data() + 3.
                const std::size_t first = buffer_infos.size() + 1;
                buffer_infos.insert(buffer_infos.end(), write.pBufferInfo,
                                    write.pBufferInfo + write.descriptorCount);
                write.pBufferInfo = reinterpret_cast<const vk::DescriptorBufferInfo*>(first);
            }
            if (write.pImageInfo != nullptr) {
                const std::size_t first = image_infos.size() + 1;
                image_infos.insert(image_infos.end(), write.pImageInfo,
                                   write.pImageInfo + write.descriptorCount);
                write.pImageInfo = reinterpret_cast<const vk::DescriptorImageInfo*>(first);
            }
        }
        Record([bind_point, layout, copies = std::move(copies),
                buffer_infos = std::move(buffer_infos),
                image_infos = std::move(image_infos)](vk::CommandBuffer cmdbuf) mutable {
            // The indices are replaced in place, so the callable may run only once; a second run
            // would take real addresses for indices.
            for (vk::WriteDescriptorSet& write : copies) {
                if (write.pBufferInfo != nullptr) {
                    const auto first = reinterpret_cast<std::size_t>(write.pBufferInfo);
                    write.pBufferInfo = buffer_infos.data() + (first - 1);
                }
                if (write.pImageInfo != nullptr) {
                    const auto first = reinterpret_cast<std::size_t>(write.pImageInfo);
                    write.pImageInfo = image_infos.data() + (first - 1);
                }
            }
            cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, copies);
        });
        return;
    }
    if (!recording_worker || borrow_depth != 0 || t_lane_mode) {
        DirectCommandBuffer().pushDescriptorSetKHR(bind_point, layout, 0, writes);
        return;
    }
    // Adds up the payload as the copy step will lay it out. The literal sizes are those of the
    // 64-bit Vulkan structs: 24 bytes for a buffer or image info and 8 for a buffer view. Two
    // writes of 64 bytes with one buffer info each need 128 + 2 * 32 = 192 bytes.
    u64 size = 0;
    bool chained = false;
    for (const vk::WriteDescriptorSet& write : writes) {
        size += sizeof(vk::WriteDescriptorSet);
        size += write.pImageInfo ? Pad16(24ull * write.descriptorCount) : 0;
        size += write.pBufferInfo ? Pad16(24ull * write.descriptorCount) : 0;
        size += write.pTexelBufferView ? Pad16(8ull * write.descriptorCount) : 0;
        chained |= write.pNext != nullptr;
    }
    // The payload copy does not follow pNext chains, and a payload above 32768 bytes is not
    // appended to a chunk. Either case records at once through a borrowed command buffer, so the
    // caller's pointers can be used as they are.
    if (chained || size > 32768) {
        const CommandBufferBorrow borrow = BorrowCommandBuffer();
        borrow.Get().pushDescriptorSetKHR(bind_point, layout, 0, writes);
        return;
    }
    struct Command {
        Scheduler* scheduler;
        u32 bind_point;
        vk::PipelineLayout layout;
        const vk::WriteDescriptorSet* writes;
        u64 count;
        void operator()() {
            scheduler->ChunkCommandBuffer().pushDescriptorSetKHR(
                static_cast<vk::PipelineBindPoint>(bind_point), layout, 0, static_cast<u32>(count),
                writes);
        }
    };
    // The writes are copied first, then each info array goes behind them and the copied write is
    // pointed at it. Offsets grow by the same padded sizes that were summed above, so a new kind
    // of array has to be added in both places.
    AppendCommand<Command>(current, size, [&](std::byte* out) {
        auto* copies = reinterpret_cast<vk::WriteDescriptorSet*>(out);
        std::memcpy(static_cast<void*>(copies), writes.data(), writes.size_bytes());
        u64 offset = Pad16(writes.size_bytes());
        const auto copy = [&](const auto* source, u64 bytes) {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(source)>>;
            T* at = reinterpret_cast<T*>(out + offset);
            std::memcpy(static_cast<void*>(at), source, bytes);
            offset += Pad16(bytes);
            return at;
        };
        for (std::size_t i = 0; i < writes.size(); ++i) {
            vk::WriteDescriptorSet& write = copies[i];
            if (write.pBufferInfo) {
                write.pBufferInfo = copy(write.pBufferInfo, 24ull * write.descriptorCount);
            }
            if (write.pImageInfo) {
                write.pImageInfo = copy(write.pImageInfo, 24ull * write.descriptorCount);
            }
            if (write.pTexelBufferView) {
                write.pTexelBufferView = copy(write.pTexelBufferView, 8ull * write.descriptorCount);
            }
        }
        return Command{this, static_cast<u32>(bind_point), layout, copies, writes.size()};
    });
}

// Draw packets ---------------------------------------------------------------

namespace {

// Views into the payload that follows a packet header. They own nothing and are valid as long as
// the packet's memory is.
struct PacketArrays {
    const vk::BufferMemoryBarrier2* barriers;
    const CompactWrite* writes;
    const vk::DescriptorBufferInfo* buffer_infos;
    const vk::DescriptorImageInfo* image_infos;
};

// Finds the arrays by walking the counts in the header. The header must be the one stored in front
// of its payload, since a copy elsewhere would yield unrelated addresses. With 1 barrier, 3 writes
// and 2 buffer infos, the writes start 80 bytes after the header, the buffer infos at 80 + 32 =
// 112 and the image infos at 112 + 48 = 160.
PacketArrays LocateArrays(const DrawPacketHeader& header) {
    const auto* base = reinterpret_cast<const std::byte*>(&header);
    u64 offset = sizeof(DrawPacketHeader);
    PacketArrays arrays;
    arrays.barriers = reinterpret_cast<const vk::BufferMemoryBarrier2*>(base + offset);
    offset += 80ull * header.num_barriers;
    arrays.writes = reinterpret_cast<const CompactWrite*>(base + offset);
    offset += Pad16(8ull * header.num_writes);
    arrays.buffer_infos = reinterpret_cast<const vk::DescriptorBufferInfo*>(base + offset);
    offset += Pad16(24ull * header.num_buffer_infos);
    arrays.image_infos = reinterpret_cast<const vk::DescriptorImageInfo*>(base + offset);
    return arrays;
}

bool SameBufferInfo(const vk::DescriptorBufferInfo& a, const vk::DescriptorBufferInfo& b) {
    return a.buffer == b.buffer && a.offset == b.offset && a.range == b.range;
}
// Compares member by member because the 64-bit struct ends in padding after imageLayout, which a
// memcmp would also compare.
bool SameImageInfo(const vk::DescriptorImageInfo& a, const vk::DescriptorImageInfo& b) {
    return a.sampler == b.sampler && a.imageView == b.imageView && a.imageLayout == b.imageLayout;
}
// The four-iterator form of std::equal returns false for arrays of different lengths, so callers
// need no size check of their own.
template <typename T, typename Eq>
bool SameArray(std::span<const T> a, std::span<const T> b, Eq&& eq) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), eq);
}

// Statistics of how alike consecutive packets are (ORVANE_DRAW_PACKET_STATS).
void CountPacketSimilarity(vk::CommandBuffer cmdbuf, const DrawPacketHeader& header,
                           const PacketArrays& arrays) {
    // The totals and the previous packet are plain statics without a lock, so calls must not
    // overlap.
    static u64 packets = 0, writes = 0, same_pipeline = 0, same_layout = 0, same_layout_writes = 0,
               equal_writes = 0, all_equal = 0, push_equal = 0;
    static VkCommandBuffer prev_cmdbuf = VK_NULL_HANDLE;
    static vk::PipelineLayout prev_layout{};
    static vk::Pipeline prev_pipeline{};
    static std::vector<CompactWrite> prev_writes;
    static std::vector<vk::DescriptorBufferInfo> prev_buffers;
    static std::vector<vk::DescriptorImageInfo> prev_images;
    static std::array<u8, 120> prev_push{};
    const std::span<const CompactWrite> cur_writes{arrays.writes, header.num_writes};
    const std::span<const vk::DescriptorBufferInfo> cur_buffers{arrays.buffer_infos,
                                                                header.num_buffer_infos};
    const std::span<const vk::DescriptorImageInfo> cur_images{arrays.image_infos,
                                                              header.num_image_infos};
    ++packets;
    writes += header.num_writes;
    // Packets are compared only within one command buffer, because a new one starts with nothing
    // bound and there is nothing to reuse.
    if (prev_cmdbuf == static_cast<VkCommandBuffer>(cmdbuf)) {
        same_pipeline += header.pipeline == prev_pipeline ? 1 : 0;
        // Equal compact writes mean the same bindings, types and counts. With the info counts
        // equal too, one pair of cursors can walk both the current and the previous arrays.
        if (header.layout == prev_layout &&
            SameArray(cur_writes, std::span<const CompactWrite>{prev_writes}, std::equal_to<>{}) &&
            cur_buffers.size() == prev_buffers.size() && cur_images.size() == prev_images.size()) {
            ++same_layout;
            same_layout_writes += header.num_writes;
            u64 buffer_at = 0, image_at = 0, equal = 0;
            for (const CompactWrite& write : cur_writes) {
                bool same = true;
                // Types 6 and 7 are the Vulkan uniform and storage buffer descriptors, which draw
                // on the buffer infos; other types draw on the image infos.
                const bool buffers = write.type == 6 || write.type == 7;
                for (u32 i = 0; i < write.count; ++i) {
                    if (buffers) {
                        // The cursors advance even after a mismatch, so the next write still
                        // starts at its own first info.
                        same &= buffer_at < cur_buffers.size() &&
                                SameBufferInfo(cur_buffers[buffer_at], prev_buffers[buffer_at]);
                        ++buffer_at;
                    } else {
                        same &= image_at < cur_images.size() &&
                                SameImageInfo(cur_images[image_at], prev_images[image_at]);
                        ++image_at;
                    }
                }
                equal += same ? 1 : 0;
            }
            equal_writes += equal;
            all_equal += equal == header.num_writes ? 1 : 0;
            push_equal += std::memcmp(header.push_constants, prev_push.data(), 120) == 0 ? 1 : 0;
        }
    }
    prev_cmdbuf = cmdbuf;
    prev_layout = header.layout;
    prev_pipeline = header.pipeline;
    prev_writes.assign(cur_writes.begin(), cur_writes.end());
    prev_buffers.assign(cur_buffers.begin(), cur_buffers.end());
    prev_images.assign(cur_images.begin(), cur_images.end());
    std::memcpy(prev_push.data(), header.push_constants, 120);
    // Reports each 2097152 packets and then starts the counters afresh, so a report covers one
    // interval. If info logging is off at that moment, the counters run on to the next multiple.
    if (packets % (u64{1} << 21) == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        const auto pct = [](u64 part, u64 whole) {
            return whole == 0 ? 0.0
                              : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
        };
        LOG_INFO(Render_Vulkan,
                 "DrawPacketRec: packets={} writes/packet={:.2f} same_layout={:.1f}% "
                 "same_pipeline={:.1f}% | in same-layout packets: writes equal={:.1f}% all writes "
                 "equal={:.1f}% push constants equal={:.1f}%",
                 packets, static_cast<double>(writes) / static_cast<double>(packets),
                 pct(same_layout, packets), pct(same_pipeline, packets),
                 pct(equal_writes, same_layout_writes), pct(all_equal, same_layout),
                 pct(push_equal, same_layout));
        packets = writes = same_pipeline = same_layout = same_layout_writes = equal_writes =
            all_equal = push_equal = 0;
    }
}

} // namespace

// Must agree with the writing order and padding in RecordDrawPacket and with LocateArrays.
// Barriers need no padding, as 80 is already a multiple of 16. With 1 barrier, 3 writes, 2 buffer
// infos and 1 image info, the payload after the header is 80 + 32 + 48 + 32 = 192 bytes.
u64 DrawPacketSize(const DrawPacketHeader& header) {
    return sizeof(DrawPacketHeader) + 80ull * header.num_barriers +
           Pad16(8ull * header.num_writes) + Pad16(24ull * header.num_buffer_infos) +
           Pad16(24ull * header.num_image_infos);
}

// Packs a draw or dispatch with its barriers, push constants and descriptors into one chunk
// command that ExecuteDrawPacket later replays. In delta mode a graphics packet whose descriptors
// equal the last ones sent leaves them out. The header is edited in a local copy, so the caller's
// description stays as it was.
void Scheduler::RecordDrawPacket(const DrawPacketDesc& desc) {
    static const bool delta = Common::Switch::Flag(Env("ORVANE_DRAW_PACKET_DELTA"));
    if (!recording_worker || borrow_depth != 0 || t_lane_mode) {
        ASSERT_MSG(false, "Draw packets need the recording worker");
    }
    RecordState& current = CurrentState();
    ++current.record_calls[lane_active];
    DrawPacketHeader header = desc.header;
    if (header.num_writes != 0) {
        current.heaps_bound = false;
    }
    std::span<const CompactWrite> writes = desc.writes;
    std::span<const vk::DescriptorBufferInfo> buffer_infos = desc.buffer_infos;
    std::span<const vk::DescriptorImageInfo> image_infos = desc.image_infos;
    // Bind point 0 is graphics, the only one the packet base tracks. A packet without writes
    // passes by and leaves the base unchanged.
    if (delta && header.bind_point == 0 && !writes.empty()) {
        PacketBase& base = current.packet_base;
        ++base.packets;
        bool kept = false;
        // A raised flag means that descriptors were pushed by some other path since the base was
        // stored. Comparing against the base would then prove nothing, so the packet is sent in
        // full.
        if (current.dynamic_state.aux_flags[DynamicState::AuxDescriptorBaseUnknown] != 0) {
            ++base.unknown;
        } else if (header.layout == base.layout) {
            // Leaving descriptors out relies on Vulkan keeping pushed descriptors in force between
            // draws that use the same layout. The layout, the writes and both info arrays must all
            // match, since a changed buffer offset alone needs a new push.
            kept =
                SameArray(writes, std::span<const CompactWrite>{base.writes}, std::equal_to<>{}) &&
                SameArray(buffer_infos,
                          std::span<const vk::DescriptorBufferInfo>{base.buffer_infos},
                          SameBufferInfo) &&
                SameArray(image_infos, std::span<const vk::DescriptorImageInfo>{base.image_infos},
                          SameImageInfo);
            base.differs += kept ? 0 : 1;
        } else {
            ++base.layout_changed;
        }
        if (kept) {
            ++base.kept;
            writes = {};
            buffer_infos = {};
            image_infos = {};
            // The counts have to be zeroed along with the spans and before the size is computed,
            // because the size, the copying and the replay all go by the header. Dropping 4
            // writes, 3 buffer infos and 2 image infos saves 32 + 80 + 48 = 160 bytes.
            header.num_writes = 0;
            header.num_buffer_infos = 0;
            header.num_image_infos = 0;
            header.flags |= DrawPacketHeader::KeptDescriptors;
        } else {
            // The base becomes what this packet pushes, and the flag is cleared so that the next
            // packet may be compared against it. A kept packet needs neither step, as it equals
            // the base already.
            base.layout = header.layout;
            base.writes.assign(writes.begin(), writes.end());
            base.buffer_infos.assign(buffer_infos.begin(), buffer_infos.end());
            base.image_infos.assign(image_infos.begin(), image_infos.end());
            current.dynamic_state.aux_flags[DynamicState::AuxDescriptorBaseUnknown] = 0;
        }
        if (base.packets % (u64{1} << 21) == 0 &&
            Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan,
                     "DrawPacketDelta: packets={} kept={} ({:.1f}%) unknown={} layout_changed={} "
                     "differs={}",
                     base.packets, base.kept,
                     100.0 * static_cast<double>(base.kept) / static_cast<double>(base.packets),
                     base.unknown, base.layout_changed, base.differs);
            base.packets = base.kept = base.unknown = base.layout_changed = base.differs = 0;
        }
    }
    const u64 size = DrawPacketSize(header);
    if (size > 32768) {
        ASSERT_MSG(false, "Draw packet of {} bytes", size);
    }
    struct Command {
        Scheduler* scheduler;
        const DrawPacketHeader* header;
        void operator()() {
            scheduler->ExecuteDrawPacket(*header);
        }
    };
    static_assert(sizeof(Command) == 16);
    AppendCommand<Command>(current, size, [&](std::byte* out) {
        std::memcpy(out, &header, sizeof(header));
        u64 offset = sizeof(header);
        // Empty arrays skip memcpy because their source pointer may be null. The calls below must
        // keep the order barriers, writes, buffer infos, image infos, which LocateArrays assumes.
        const auto put = [&](const void* source, u64 bytes, bool pad) {
            if (bytes != 0) {
                std::memcpy(out + offset, source, bytes);
            }
            offset += pad ? Pad16(bytes) : bytes;
        };
        put(desc.barriers, 80ull * header.num_barriers, false);
        put(writes.data(), 8ull * header.num_writes, true);
        put(buffer_infos.data(), 24ull * header.num_buffer_infos, true);
        put(image_infos.data(), 24ull * header.num_image_infos, true);
        // The command points at the header copied into the chunk, whose payload lies right behind
        // it, and not at the local header, which is gone when the command runs.
        return Command{this, reinterpret_cast<const DrawPacketHeader*>(out)};
    });
}

// Replays one packet into the chunk's command buffer: barriers, push constants and descriptors
// first, then the pipeline and the draw or dispatch that uses them. A packet with neither the Draw
// nor the Dispatch flag stops after its descriptors.
void Scheduler::ExecuteDrawPacket(const DrawPacketHeader& header) {
    static const bool stats = Common::Switch::Flag(Env("ORVANE_DRAW_PACKET_STATS"));
    const vk::CommandBuffer cmdbuf = ChunkCommandBuffer();
    // An open transfer group is closed first, so its work is ended before the packet's barriers
    // and draw are recorded.
    if (TransferGroup& group = ChunkGroup(); group.open) {
        CloseTransferGroupSlow(group, cmdbuf);
    }
    const PacketArrays arrays = LocateArrays(header);
    if (header.num_barriers != 0) {
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, 0, nullptr,
                                                   header.num_barriers, arrays.barriers});
    }
    // The full 120 bytes are pushed for each packet, so nothing of an earlier packet's constants
    // survives in that range.
    cmdbuf.pushConstants(header.layout, vk::ShaderStageFlags{header.push_stages}, 0, 120,
                         header.push_constants);
    if (stats) {
        CountPacketSimilarity(cmdbuf, header, arrays);
    }
    if (header.num_writes != 0) {
        std::array<vk::WriteDescriptorSet, 64> rebuilt;
        u32 count = 0;
        u64 buffer_at = 0, image_at = 0;
        // The fixed array holds 64 writes, and a larger count fails before the loop starts. Within
        // the loop, a write whose infos would run past the packet's arrays clears ok, which ends
        // the loop.
        bool ok = header.num_writes <= rebuilt.size();
        for (u32 i = 0; ok && i < header.num_writes; ++i) {
            const CompactWrite& write = arrays.writes[i];
            const auto type = static_cast<vk::DescriptorType>(write.type);
            vk::WriteDescriptorSet& out = rebuilt[count++];
            out = vk::WriteDescriptorSet{{}, write.binding, 0, write.count, type};
            if (write.type == 6 || write.type == 7) {
                ok = buffer_at + write.count <= header.num_buffer_infos;
                out.pBufferInfo = arrays.buffer_infos + buffer_at;
                buffer_at += write.count;
            } else {
                ok = image_at + write.count <= header.num_image_infos;
                out.pImageInfo = arrays.image_infos + image_at;
                image_at += write.count;
            }
        }
        // Both cursors must end exactly on the header's counts. Leftover infos would mean that the
        // writes and the arrays do not belong together.
        ok = ok && buffer_at == header.num_buffer_infos && image_at == header.num_image_infos;
        if (!ok) {
            ASSERT_MSG(false, "Draw packet rebuilt {} of {} writes", ~0u, header.num_writes);
        }
        cmdbuf.pushDescriptorSetKHR(static_cast<vk::PipelineBindPoint>(header.bind_point),
                                    header.layout, 0, count, rebuilt.data());
    }
    if (header.flags & DrawPacketHeader::Draw) {
        // With the tracker enabled the bind is recorded only when it asks for one, so runs of
        // draws with one pipeline bind it once. With it disabled, each draw binds.
        if (!GraphicsBindTracker::Enabled() ||
            GraphicsBindTracker::NeedBind(cmdbuf, header.pipeline)) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, header.pipeline);
        }
        if (header.flags & DrawPacketHeader::Indexed) {
            // For an indexed draw, first is the vertex offset added to each index and the first
            // index is fixed at 0. The plain draw below uses the same field as its first vertex,
            // hence the cast to unsigned.
            cmdbuf.drawIndexed(header.count, header.instance_count, 0, header.first,
                               header.first_instance);
        } else {
            cmdbuf.draw(header.count, header.instance_count, static_cast<u32>(header.first),
                        header.first_instance);
        }
    } else if (header.flags & DrawPacketHeader::Dispatch) {
        // Compute pipelines do not go through the bind tracker, so each dispatch packet binds its
        // own.
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, header.pipeline);
        cmdbuf.dispatch(header.groups[0], header.groups[1], header.groups[2]);
    }
}

} // namespace Vulkan
