// The GPU-direct path's statistics block as the rasterizer writes it: the
// lines of vk_native_stats.cpp fed from the rasterizer's counters, the
// caches' own statistics and the diagnostic buffers, written at the levels
// the log shows; and the timing of whole draw records.
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/native/vk_native_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::NativeLog() {
    const bool info = Common::Log::ShouldLog(Common::Log::Level::Info);
    const bool warning = Common::Log::ShouldLog(Common::Log::Level::Warning);
    NativeLogInputs inputs{&native_stats, &native_timing, native_tick_moved,
                           AmdGpu::NativeRec::g_gpu_mode, VideoCore::g_native_colour};
    native_log_counters.ring = NativeRingLineFrom(native_ring.stats, native_ring.phases);
    inputs.counters = &native_log_counters;
    inputs.spans = &native_span_stats;
    inputs.rec_run = Core::Switches::native_rec_run != 0;
    inputs.rec_prep = Core::Switches::native_rec_prep != 0;
    if (bindless) {
        inputs.bindless_table = &bindless->table.Stats();
        inputs.image_slots = bindless->table.ImageSlotsUsed();
        inputs.sampler_slots = bindless->table.SamplerSlotsUsed();
        inputs.a2_memo = &bindless->materials.Counters();
    }
    for (size_t i = 0; i < inputs.colour_claims.size(); ++i) {
        inputs.colour_claims[i] = g_nc_claims[i].load(std::memory_order_relaxed);
    }
    inputs.pt_dbg = native_pt_dbg_words;
    inputs.seg_compare = native_seg_on && Shader::g_native_seg_compare;
    inputs.colour_dbg = native_dbg_words;
    inputs.info_shown = info;
    for (const NativeLogLine& line : NativeLogLines(inputs)) {
        if (line.warning && warning) {
            LOG_WARNING(Render_Vulkan, "{}", line.text);
        } else if (!line.warning && info) {
            LOG_INFO(Render_Vulkan, "{}", line.text);
        }
    }
}

void Rasterizer::LogNativeAtEnd() {
    // The GPU-direct path's lines, when it opened runs, refused to open
    // them (the refusal lines say why none opened), had direct candidates
    // or verified draws of legacy runs.
    if (native_end_logged ||
        (native_stats.opens == 0 && native_stats.open_fail == 0 &&
         native_stats.direct.candidates == 0 && native_stats.verify.draws == 0)) {
        return;
    }
    native_end_logged = true;
    NativeLog();
}

void Rasterizer::NoteRecordCycles(u64 cycles) {
    native_log_counters.record.Note(last_draw_kind, rec_is_member, cycles);
}

} // namespace Vulkan
