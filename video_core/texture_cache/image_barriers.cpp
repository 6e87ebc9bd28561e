// Image barriers and layout transitions: the tracked state of the current
// backing, whole or as runs of subresources, taken to a requested layout,
// access and stage with the fewest barriers.
#include <algorithm>
#include <atomic>

#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_batch_timer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

// The static is initialised once, on the first call, so a later change of the environment has no
// effect.
bool GeneralLayouts() {
    static const bool general = Common::Switch::Flag(Common::Switch::Env("ORVANE_GENERAL_LAYOUTS"));
    return general;
}

} // namespace Vulkan

namespace VideoCore {

namespace {

using A = vk::AccessFlagBits2;
using L = vk::ImageLayout;
using S = vk::PipelineStageFlagBits2;

// Decides which accesses count as writes, both for the read-only tests of the smart barriers and
// for the direction noted in the statistics.
constexpr vk::AccessFlags2 kWriteAccess = A::eShaderWrite | A::eColorAttachmentWrite |
                                          A::eDepthStencilAttachmentWrite | A::eTransferWrite |
                                          A::eMemoryWrite | A::eShaderStorageWrite;
// Writes that need a barrier even when the same layout and access are asked for again. The
// attachment writes are not in it, so consecutive draws to the same colour or depth target in one
// state get no barrier between them.
constexpr vk::AccessFlags2 kHazardousWrite = A::eShaderWrite | A::eTransferWrite | A::eMemoryWrite;

// Read when the library loads.
const bool g_smart_barriers =
    Common::Switch::Flag(Common::Switch::Env("ORVANE_SMART_IMAGE_BARRIERS"));

// The batch timer's image-barrier counters, and each barrier at its
// transition's site by layout change and by which side writes.
template <typename Barriers>
void NoteBreakBarriers(const Barriers& barriers, const std::source_location& where) {
    // Transit calls this only after its return for an empty list, so the call counter covers
    // transitions that produced at least one barrier.
    Vulkan::GpuBreaks::Add(Vulkan::GpuBreaks::ImageBarrierCalls, 1);
    Vulkan::GpuBreaks::Add(Vulkan::GpuBreaks::ImageBarriers, barriers.size());
    for (const vk::ImageMemoryBarrier2& barrier : barriers) {
        Vulkan::GpuBreakSites().NoteImageBarrier(
            where, barrier.oldLayout == barrier.newLayout,
            Vulkan::DirectionOf(bool(barrier.srcAccessMask & kWriteAccess),
                                bool(barrier.dstAccessMask & kWriteAccess)));
    }
}

bool WawStatsEnabled() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_IMAGE_WAW_STATS"));
    return on;
}

// The counter whole takes each whole-image barrier seen while the statistics are on, and same the
// part of them that repeats a hazardous write in an unchanged state. The other three split same by
// layout; a transfer layout falls in none of them, so their sum can be smaller than same.
struct WawStats {
    std::atomic<u64> whole{0};
    std::atomic<u64> same{0};
    std::atomic<u64> color{0};
    std::atomic<u64> general{0};
    std::atomic<u64> depth{0};
} g_waw;

// The transitions of this thread since its last report: counted where they
// are made, with no shared line written on every transition.
struct TransitCounts {
    u64 calls = 0;
    u64 empty = 0;
};
thread_local TransitCounts t_transits;

// The state passed in must be the one before the transition, since it is compared with the
// requested layout and access.
void CountWholeImageBarrier(const Image::State& state, vk::ImageLayout layout,
                            vk::AccessFlags2 access) {
    const u64 whole = g_waw.whole.fetch_add(1, std::memory_order_relaxed) + 1;
    if (state.layout == layout && state.access_mask == access && (access & kHazardousWrite)) {
        g_waw.same.fetch_add(1, std::memory_order_relaxed);
        if (layout == L::eColorAttachmentOptimal) {
            g_waw.color.fetch_add(1, std::memory_order_relaxed);
        } else if (layout == L::eGeneral) {
            g_waw.general.fetch_add(1, std::memory_order_relaxed);
        } else if (layout == L::eDepthStencilAttachmentOptimal ||
                   layout == L::eDepthAttachmentOptimal) {
            g_waw.depth.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // fetch_add gives each caller its own number, so one thread alone logs each multiple of
    // 262,144. With 65,536 repeats by then the line shows 25.0%.
    if (whole % 262'144 == 0) {
        const u64 same = g_waw.same.load(std::memory_order_relaxed);
        LOG_INFO(Render_Vulkan,
                 "ImageWawStats: whole-image barriers={} same_state_waw={} ({:.1f}%) color={} "
                 "general={} depth={}",
                 whole, same, 100.0 * static_cast<double>(same) / static_cast<double>(whole),
                 g_waw.color.load(std::memory_order_relaxed),
                 g_waw.general.load(std::memory_order_relaxed),
                 g_waw.depth.load(std::memory_order_relaxed));
    }
}

// The result points into the span, so the barriers must stay alive until the command is recorded.
vk::DependencyInfo ImageBarrierInfo(std::span<const vk::ImageMemoryBarrier2> barriers) {
    vk::DependencyInfo info{};
    info.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
    info.pImageMemoryBarriers = barriers.data();
    return info;
}

// Reports and resets the calling thread's counts once they reach 500,000 calls; a thread that
// makes fewer logs nothing.
void TransitReport() {
    TransitCounts& counts = t_transits;
    const u64 calls = counts.calls;
    if (calls < 500'000) [[likely]] {
        return;
    }
    const u64 empty = counts.empty;
    LOG_INFO(Render_Vulkan,
             "TransitSplit: calls={} empty={:.1f}% getbarriers={:.3f}us/call "
             "endrender={:.3f}us/emit submit={:.3f}us/emit",
             calls, 100.0 * static_cast<double>(empty) / static_cast<double>(calls), 0.0, 0.0, 0.0);
    counts = {};
}

} // namespace

// Compares the tracked state with the request, emits a barrier for each part that differs, and
// updates the tracking at once. The caller therefore has to record all returned barriers, in the
// order of the calls; dropping them would leave the tracked state ahead of the real one. A whole
// image in one state takes the short path, and anything else goes through the list of runs.
Image::Barriers Image::GetBarriers(vk::ImageLayout dst_layout, vk::AccessFlags2 dst_access,
                                   vk::PipelineStageFlags2 dst_stage,
                                   std::optional<SubresourceRange> range, bool exact_layout) {
    Barriers barriers;
    if (backing == nullptr) {
        return barriers;
    }
    // Presentation and attachment feedback loops keep their own layouts, as does a request for the
    // undefined layout.
    if (!exact_layout && Vulkan::GeneralLayouts() && dst_layout != L::eUndefined &&
        dst_layout != L::ePresentSrcKHR && dst_layout != L::eAttachmentFeedbackLoopOptimalEXT) {
        dst_layout = L::eGeneral;
    }
    BackingImage& b = *backing;
    const State target{dst_stage, dst_access, dst_layout};
    const bool smart = g_smart_barriers && !(dst_access & kWriteAccess);
    // True when earlier barriers already made the content visible to every access and stage now
    // requested. A state with transfer and shader reads covers a later transfer read in the same
    // layout, provided its stages include the requested one.
    const auto covers = [&](const State& t) {
        return t.layout == dst_layout && !(t.access_mask & kWriteAccess) &&
               (t.access_mask & dst_access) == dst_access && (t.pl_stage & dst_stage) == dst_stage;
    };
    // A part that passes needs no barrier. Repeating a shader read in the same layout passes;
    // repeating a transfer write does not, because the second write must wait for the first.
    const auto fine = [&](const State& t) {
        return t.layout == dst_layout &&
               ((t.access_mask == dst_access && !(t.access_mask & kHazardousWrite)) ||
                (smart && covers(t)));
    };
    // Joins a new read with the earlier ones in the same layout, so that the next write waits for
    // all of them. If a transfer read followed by a shader read kept only the latter, that write
    // would not wait for the transfer.
    const auto merged = [&](const State& t) {
        if (smart && t.layout == dst_layout && !(t.access_mask & kWriteAccess)) {
            return State{t.pl_stage | dst_stage, t.access_mask | dst_access, dst_layout};
        }
        return target;
    };
    const auto barrier = [&](const State& from, vk::ImageSubresourceRange subresources) {
        barriers.push_back(vk::ImageMemoryBarrier2{
            from.pl_stage, from.access_mask, dst_stage, dst_access, from.layout, dst_layout,
            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, b.image.Get(), subresources});
    };

    // A count of 0 is treated as 1, which keeps the levels - 1 and layers - 1 below from wrapping.
    const u32 levels = std::max(info.levels, 1u);
    const u32 layers = std::max(info.layers, 1u);
    // A range that names exactly the whole image is handled like no range at all.
    const bool partial = range && (range->base_level != 0 || range->base_layer != 0 ||
                                   range->level_count != levels || range->layer_count != layers);

    if (!partial && b.subresource_states.empty()) {
        if (b.state.layout == dst_layout && b.state.access_mask == dst_access &&
            !(b.state.access_mask & kHazardousWrite)) {
            return barriers;
        }
        if (smart && covers(b.state)) {
            return barriers;
        }
        if (WawStatsEnabled()) {
            CountWholeImageBarrier(b.state, dst_layout, dst_access);
        }
        // The barrier has to be built before the state is replaced, since its source side is the
        // old state.
        barrier(b.state, vk::ImageSubresourceRange{aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                                   VK_REMAINING_ARRAY_LAYERS});
        b.state = merged(b.state);
        NoteStateChange(b);
        return barriers;
    }

    // The first partial request turns the single state into one run over everything. While runs
    // exist they are what the barriers are computed from, and b.state is not read as the source of
    // a barrier.
    if (b.subresource_states.empty()) {
        b.subresource_states.push_back({0, levels * layers, b.state});
        NoteStateChange(b);
    }
    // The range is kept inside the image.
    const u32 first_level = range ? std::min(range->base_level, levels - 1) : 0;
    // With 4 levels, a base of 2 and a count of 5 this gives min(7, 4) = 4, so levels 2 and 3 are
    // handled.
    const u32 level_end = range ? std::min(first_level + range->level_count, levels) : levels;
    const u32 first_layer = range ? std::min(range->base_layer, layers - 1) : 0;
    const u32 layer_count = range ? std::min(range->layer_count, layers - first_layer) : layers;
    auto& runs = b.subresource_states;
    // Works level by level because a Vulkan range is a block of levels by layers, while a run may
    // start or end in the middle of a level. Each barrier below therefore covers one level and
    // consecutive layers.
    for (u32 m = first_level; m < level_end; ++m) {
        // With 3 levels of 2 layers, level 1 covers indices 2 and 3: lo is 2 and hi is 4.
        const u32 lo = m * layers + first_layer;
        const u32 hi = lo + layer_count;
        // The runs are in index order without gaps, so the first one that ends after lo is the one
        // holding lo.
        const auto first = std::find_if(runs.begin(), runs.end(),
                                        [lo](const SubresourceRun& r) { return r.end > lo; });
        if (first == runs.end()) {
            continue;
        }
        bool all_fine = true;
        for (auto it = first; it != runs.end() && it->begin < hi; ++it) {
            all_fine = all_fine && fine(it->state);
        }
        if (all_fine) {
            continue;
        }
        boost::container::small_vector<SubresourceRun, 8> rebuilt;
        // Drops empty pieces and joins a piece to its neighbour when their states are equal, so
        // the list does not grow with each split.
        const auto append = [&](u32 begin, u32 end, const State& state) {
            if (begin >= end) {
                return;
            }
            if (!rebuilt.empty() && rebuilt.back().end == begin && rebuilt.back().state == state) {
                rebuilt.back().end = end;
                return;
            }
            rebuilt.push_back({begin, end, state});
        };
        // Cuts each run into the parts before, inside and after [lo, hi). One run [0, 6) with lo 2
        // and hi 4 becomes [0, 2) and [4, 6) in the old state and [2, 4) in the new one, with a
        // single barrier for the middle.
        for (const SubresourceRun& run : runs) {
            append(run.begin, std::min(run.end, lo), run.state);
            const u32 in_begin = std::max(run.begin, lo);
            const u32 in_end = std::min(run.end, hi);
            if (in_begin < in_end) {
                if (fine(run.state)) {
                    append(in_begin, in_end, run.state);
                } else {
                    // Subtracting m * layers turns the index back into a layer of this level:
                    // index 3 with 2 layers in level 1 is layer 1.
                    barrier(run.state,
                            vk::ImageSubresourceRange{aspect_mask, m, 1, in_begin - m * layers,
                                                      in_end - in_begin});
                    append(in_begin, in_end, merged(run.state));
                }
            }
            append(std::max(run.begin, hi), run.end, run.state);
        }
        runs = std::move(rebuilt);
        NoteStateChange(b);
    }

    // After a partial request b.state holds just the latest target and not the state of the whole
    // image; the runs still carry that.
    if (partial) {
        if (b.state != target) {
            b.state = target;
            NoteStateChange(b);
        }
    } else if (!g_smart_barriers) {
        // The loop has brought every run to the requested layout and access, so one state can
        // describe the image again and the next whole request takes the short path.
        if (!runs.empty()) {
            runs.clear();
            NoteStateChange(b);
        }
        if (b.state != target) {
            b.state = target;
            NoteStateChange(b);
        }
    } else {
        // Joined reads can leave runs with different stages or accesses even after a whole
        // request. They collapse into one state only when all are equal; otherwise the runs stay,
        // so no earlier reader is forgotten.
        const bool uniform = std::all_of(runs.begin(), runs.end(), [&](const SubresourceRun& r) {
            return r.state == runs.front().state;
        });
        if (uniform && !runs.empty()) {
            b.state = runs.front().state;
            runs.clear();
            NoteStateChange(b);
        } else if (b.state != target) {
            b.state = target;
            NoteStateChange(b);
        }
    }
    return barriers;
}

// A false answer does not prove that a barrier is needed: a partial range, an image tracked in
// runs, or a state that only the smart test would accept gives false as well. A true answer lets
// the caller skip Transit.
bool Image::InState(vk::ImageLayout dst_layout, vk::AccessFlags2 dst_access,
                    std::optional<SubresourceRange> range) const {
    // GetBarriers' first answer for a whole image in one state.
    if (backing == nullptr) {
        return false;
    }
    // Must apply the same layout replacement as GetBarriers, or the comparison would be made
    // against a layout that is never tracked.
    if (Vulkan::GeneralLayouts() && dst_layout != L::eUndefined &&
        dst_layout != L::ePresentSrcKHR && dst_layout != L::eAttachmentFeedbackLoopOptimalEXT) {
        dst_layout = L::eGeneral;
    }
    const BackingImage& b = *backing;
    const u32 levels = std::max(info.levels, 1u);
    const u32 layers = std::max(info.layers, 1u);
    const bool partial = range && (range->base_level != 0 || range->base_layer != 0 ||
                                   range->level_count != levels || range->layer_count != layers);
    return !partial && b.subresource_states.empty() && b.state.layout == dst_layout &&
           b.state.access_mask == dst_access && !(b.state.access_mask & kHazardousWrite);
}

void Image::Transit(vk::ImageLayout dst_layout, vk::AccessFlags2 dst_access,
                    std::optional<SubresourceRange> range, vk::CommandBuffer cmdbuf,
                    std::source_location where) {
    // A lone transfer read or write waits at the transfer stage; any other access is given all
    // graphics stages plus compute, since the caller does not say which shader will use the image.
    const vk::PipelineStageFlags2 stage =
        dst_access == A::eTransferRead || dst_access == A::eTransferWrite
            ? vk::PipelineStageFlags2{S::eTransfer}
            : S::eAllGraphics | S::eComputeShader;
    // A command buffer passed in asks for the exact layout, so the general-layout replacement
    // applies only to transitions through the scheduler.
    const Barriers barriers = GetBarriers(dst_layout, dst_access, stage, range, bool(cmdbuf));
    ++t_transits.calls;
    if (barriers.empty()) {
        ++t_transits.empty;
        TransitReport();
        return;
    }
    if (cmdbuf) {
        cmdbuf.pipelineBarrier2(ImageBarrierInfo({barriers.data(), barriers.size()}));
    } else {
        // Rendering has to end first, because a layout transition like this may not be recorded
        // inside a rendering instance. The return above for an empty list is what keeps a
        // redundant transition from breaking a render pass.
        scheduler->EndRendering(where);
        scheduler->RecordArrays(
            [](vk::CommandBuffer cmd, std::span<const vk::ImageMemoryBarrier2> copies) {
                cmd.pipelineBarrier2(ImageBarrierInfo(copies));
            },
            std::span<const vk::ImageMemoryBarrier2>{barriers.data(), barriers.size()});
    }
    if (Vulkan::GpuBatchTimer::Enabled()) {
        NoteBreakBarriers(barriers, where);
    }
    TransitReport();
}

} // namespace VideoCore
