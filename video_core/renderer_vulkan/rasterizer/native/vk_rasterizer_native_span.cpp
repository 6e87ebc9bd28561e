// The run's span cache in the rasterizer (ORVANE_NATIVE_REC_RUN): when the
// draw that opens or joins a GPU-direct run is the head of a run the front
// recorded, the recorded members after it are looked over once
// (NativeRunCollect), and the union of the ranges each covered slot, each
// vertex stream and the indices will read is placed in the buffer cache in
// one step, synchronised, with the barriers it needs. Later joins place
// their slots, streams and indices from these spans (mode 1) or compare
// the spans with the buffer cache's placement (other modes).
#include <cstring>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace {

u64 NativeSpanClamp(u64 base, u64 size) {
    return runtime_memory_clamp(base, size);
}

u64 NativeSpanHandle(const VideoCore::Buffer& buffer) {
    return reinterpret_cast<u64>(static_cast<VkBuffer>(buffer.Handle()));
}

} // namespace

bool Rasterizer::NativeSpansUsable() const {
    const NativeRun& run = native_run;
    return run.span_valid && !run.legacy &&
           run.span_dirty_epoch == VideoCore::g_dirty_epoch.load(std::memory_order_acquire) &&
           run.span_bc_gen == buffer_cache.Generation();
}

void Rasterizer::NativeRunValidate(const GraphicsPipeline* pipeline,
                                   std::vector<vk::BufferMemoryBarrier2>& barriers) {
    NativeRun& run = native_run;
    NativeSpanStats& stats = native_span_stats;
    run.span_valid = false;
    const auto refuse = [&](NativeRunRefusal why) { ++stats.run_refused[static_cast<u32>(why)]; };
    if (Core::Switches::native_rec_run == 0 || rec_front_tag == 0 ||
        AmdGpu::NativeRec::g_mode <= 1 || pipeline == nullptr) {
        refuse(NativeRunRefusal::Ring);
        return;
    }
    // Only the vertex and pixel stages may have shaders.
    for (const auto stage :
         {Shader::LogicalStage::TessellationControl, Shader::LogicalStage::TessellationEval,
          Shader::LogicalStage::Geometry, Shader::LogicalStage::Compute}) {
        if (pipeline->GetStage(stage) != nullptr) {
            refuse(NativeRunRefusal::Infos);
            return;
        }
    }
    NativeRunFront front;
    front.front_tag = rec_front_tag;
    front.head = rec_front_member;
    front.pipeline = pipeline;
    front.pixel = pipeline->GetStage(Shader::LogicalStage::Fragment);
    front.vertex = pipeline->GetStage(Shader::LogicalStage::Vertex);
    front.slot_mask = run.slot_mask;
    front.stream_count = run.stream_count;
    front.index_size = run.index_size;
    front.clamp = NativeSpanClamp;
    NativeRunUnions unions;
    NativeRunRefusal why{};
    if (!NativeRunCollect(front, unions, why)) {
        refuse(why);
        return;
    }
    VideoCore::BufferBarriers placed;
    const auto place = [&](u64 begin, u64 end, VideoCore::NativeRunAccess access, u64 expected,
                           NativeSpan& span) {
        span = {};
        if (begin >= end) {
            return true;
        }
        VideoCore::Buffer* buffer =
            buffer_cache.NativeRunSpan(begin, end, access, &placed, 0, true, -1, nullptr);
        if (buffer == nullptr || NativeSpanHandle(*buffer) != expected) {
            return false;
        }
        span = {begin, end, buffer->CpuAddr(), expected};
        return true;
    };
    bool ok = true;
    for (u32 s = 0; ok && s < 40; ++s) {
        ok = place(unions.slot_begin[s], unions.slot_end[s], VideoCore::NativeRunAccess::ShaderRead,
                   run.slot_buffer[s], run.slot_spans[s]);
        if (!ok) {
            refuse(NativeRunRefusal::BufferSpan);
        }
    }
    for (u32 k = 0; ok && k < 16; ++k) {
        ok = place(unions.stream_begin[k], unions.stream_end[k],
                   VideoCore::NativeRunAccess::VertexRead, run.stream_buffer[k],
                   run.stream_spans[k]);
        if (!ok) {
            refuse(NativeRunRefusal::VertexSpan);
        }
    }
    if (ok) {
        ok = place(unions.index_begin, unions.index_end, VideoCore::NativeRunAccess::IndexRead,
                   run.index_buffer, run.index_span);
        if (!ok) {
            refuse(NativeRunRefusal::IndexSpan);
        }
    }
    // Whatever was synchronised carries its barriers, used or not.
    barriers.insert(barriers.end(), placed.begin(), placed.end());
    if (!ok) {
        return;
    }
    run.span_valid = true;
    run.span_dirty_epoch = VideoCore::g_dirty_epoch.load(std::memory_order_acquire);
    run.span_bc_gen = buffer_cache.Generation();
    ++stats.runs_validated;
    if (!native_first_validation_logged) {
        native_first_validation_logged = true;
        LOG_INFO(Render_Vulkan,
                 "NativeRun: first recorded run validated ({} members after its head placed "
                 "from its spans)",
                 unions.members);
    }
}

} // namespace Vulkan
