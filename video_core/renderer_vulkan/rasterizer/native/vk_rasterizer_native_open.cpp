// The colour part of a run's opening in the rasterizer: the opener's image
// key and colour preconditions, the bindless slots of its images and
// samplers, and the vertex streams a colour variant pulls from one buffer;
// and the colour checks of a draw offered to a colour run (its images must
// be the opener's).
#include <algorithm>

#include "common/logging/log.h"
#include "common/native_clock.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/native/vk_native_open.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindless.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// TA_BC_BASE_ADDR and TA_BC_BASE_ADDR_HI: the texture border-colour table.
constexpr u32 kNativeBorderColourBase = 0xA020;
constexpr u32 kNativeBorderColourBaseHi = 0xA021;

// The colour diagnostics' compare buffer ("native_dbg").
constexpr u64 kNativeDbgBytes = 65536;

u64 NativeBorderColourBase(const AmdGpu::Regs& regs) {
    return (u64{regs.reg_array[kNativeBorderColourBaseHi] & 0xFF} << 32) |
           regs.reg_array[kNativeBorderColourBase];
}

std::array<const Shader::Info*, 6> NativeGraphicsStages(const GraphicsPipeline& pipeline) {
    std::array<const Shader::Info*, 6> stages{};
    for (size_t i = 0; i < 5; ++i) {
        stages[i] = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
    }
    return stages;
}

} // namespace

s32 Rasterizer::NativeOpenColour(const GraphicsPipeline* pipeline, const GraphicsPipeline* variant,
                                 const AmdGpu::CpSplit::VertexInputsPayload& payload,
                                 NativeMemberRecord& record) {
    NativeRun& run = native_run;
    // Preconditions: the opener's images are replayed from its key, so
    // the key must be built and no image may change under the run.
    u32 key_count = 0;
    const bool key = NativeImageKey(NativeGraphicsStages(*pipeline), native_image_key, key_count);
    run.image_key_count = key_count;
    std::array<u8, kMaxDrawImageDescriptors> flags{};
    u32 images = 0;
    for (const Common::SlotId id : binder->DrawImages()) {
        if (images < flags.size() && texture_cache.IsImageLive(id)) {
            flags[images++] = texture_cache.GetImage(id).bind_flags;
        }
    }
    NativeColourOpenFacts facts;
    facts.tex_bind_memo_mode = tex_bind_memo_mode;
    facts.bind_memo_stats = bind_memo_stats;
    facts.stencil_writebacks = !binder->Writebacks().empty();
    facts.image_key = key;
    facts.attachment_feedback = binder->attachment_feedback;
    facts.image_bind_flags = {flags.data(), images};
    if (const s32 line = NativeColourOpenLine(facts)) {
        return line;
    }
    // A colour variant pulls its vertices from its vertex-buffer binding.
    if (variant != nullptr && variant->GpuDirectBindingOf(GraphicsPipeline::kVertexBinding) ==
                                  GraphicsPipeline::kNoBinding) {
        return NativeOpenLine::kColourPrecondition;
    }
    run.fetch_mask = variant != nullptr ? variant->native_fetch_mask : 0;
    run.tex_sampler_gen = texture_cache.SamplerGeneration();
    run.border_colour_base = NativeBorderColourBase(Registers());

    // The bindless slots of the opener's images and samplers; nothing may
    // be recorded meanwhile (the run's command is recorded after them).
    native_open_marks[2] = Common::FencedRDTSC();
    if (variant != nullptr && variant->UsesBindless()) {
        const u64 recorded = scheduler.RecordedCount();
        u32 image_count = 0;
        u32 sampler_count = 0;
        if (!BindlessResolve(pipeline, run.bindless_words.data(), nullptr, nullptr, image_count,
                             sampler_count, true) ||
            scheduler.RecordedCount() != recorded) {
            ++native_log_counters.bindless.open_fails;
            return NativeOpenLine::kBindless;
        }
        BindlessTable& table = BindlessState().table;
        run.bindless = true;
        run.bindless_epoch = table.CurrentCopy();
        table.StampCurrent(scheduler.CurrentTick());
        record.bindless_words = run.bindless_words;
        ++native_log_counters.bindless.batches;
    }
    native_open_marks[3] = Common::FencedRDTSC();

    // Vertex streams: one buffer, its bindings' offsets in the record.
    std::array<NativeColourStream, 16> streams{};
    const u32 count = std::min<u32>({native_vi.stream_count, payload.attribute_count, 16});
    for (u32 k = 0; k < count; ++k) {
        const AmdGpu::CpSplit::VertexAttributeDerived& attribute = payload.attributes[k];
        streams[k] = {attribute.location, attribute.per_instance != 0, native_vi.stream_buffer[k],
                      native_vi.stream_offset[k]};
    }
    if (const s32 line = NativeColourStreams({streams.data(), count}, run, record)) {
        return line;
    }

    if (run.legacy) {
        // What each probed draw's image list must equal.
        const auto bound = binder->ImageDescriptors();
        native_probe.saved_image_count =
            static_cast<u32>(std::min<size_t>(bound.size(), kNativeProbeImages));
        std::copy_n(bound.begin(), native_probe.saved_image_count,
                    native_probe.saved_images.begin());
        return 0;
    }
    // The variant reads the vertex buffer as storage in its vertex stage:
    // GPU writes into it are made visible to those reads.
    native_vbuf = nullptr;
    for (u32 k = 0; k < count && native_vbuf == nullptr; ++k) {
        const AmdGpu::CpSplit::VertexAttributeDerived& attribute = payload.attributes[k];
        if (streams[k].buffer == 0) {
            continue;
        }
        VideoCore::Buffer* buffer =
            buffer_cache.NativeBufferAt(attribute.address, attribute.size, 27);
        if (buffer == nullptr ||
            reinterpret_cast<u64>(static_cast<VkBuffer>(buffer->Handle())) != run.vbuf) {
            return NativeOpenLine::kStreamBuffers;
        }
        native_vbuf = buffer;
        run.vbuf_guest = buffer->CpuAddr();
    }
    if (native_vbuf != nullptr) {
        if (const auto barrier = native_vbuf->GetBarrier(VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                                                         VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT)) {
            binder->buffer_barriers.push_back(*barrier);
        }
    }
    return 0;
}

void Rasterizer::NativeNoteOpenPhases(u64 end) {
    NativeOpenPhaseCounters& phases = native_log_counters.open_phases;
    NativeAddOpenPhases(phases, native_open_marks, end);
}

bool Rasterizer::NativeAppendColourBindings(const GraphicsPipeline* variant) {
    const vk::Buffer stream = buffer_cache.StreamRing().Handle();
    const vk::Buffer vbuf = native_vbuf != nullptr ? native_vbuf->Handle() : stream;
    const u64 size = native_vbuf != nullptr ? native_vbuf->SizeBytes() : VK_WHOLE_SIZE;
    const u32 first = variant->GpuDirectBindingOf(GraphicsPipeline::kVertexBinding);
    if (first == GraphicsPipeline::kNoBinding || !binder->AppendRunBuffer(first, vbuf, 0, size)) {
        return false;
    }
    // The attribute compare of the colour diagnostics reports into the
    // binding after the vertex buffer's.
    if ((VideoCore::g_native_colour_diag & NativeColourDiag::kCompare) != 0) {
        if (!binder->AppendRunBuffer(first + 1,
                                     NativeDbgBuffer(native_dbg_buffer, native_dbg_words), 0,
                                     kNativeDbgBytes)) {
            return false;
        }
        if (!native_dbg_logged) {
            native_dbg_logged = true;
            LOG_INFO(Render_Vulkan,
                     "NativeCompare: first colour run opened with the attribute "
                     "compare bound (fetched bindings {:#x})",
                     native_run.fetch_mask);
        }
    }
    const u32 second = variant->GpuDirectBindingOf(GraphicsPipeline::kSecondVertexBinding);
    if (second != GraphicsPipeline::kNoBinding) {
        if (!binder->AppendRunBuffer(second, vbuf, 0, size)) {
            return false;
        }
        const u8 marker = Shader::g_vbuf2 == 2 ? 0xFF : Shader::g_vbuf2 == 3 ? 0x55 : 0;
        push_data.buf_offsets[2] = marker;
        push_data.buf_offsets[3] = marker;
    }
    return true;
}

u32 Rasterizer::NativeJoinColour(const GraphicsPipeline* pipeline) {
    const NativeRun& run = native_run;
    native_join_fresh_words = false;
    if ((VideoCore::g_native_colour_diag & 1) != 0) {
        return kNativeCloseImageKey;
    }
    u32 key_count = 0;
    std::array<u32, kNativeImageKeyWords> key;
    const bool same_state = texture_cache.SamplerGeneration() == run.tex_sampler_gen &&
                            NativeBorderColourBase(Registers()) == run.border_colour_base &&
                            tex_bind_memo_mode == 1 && !bind_memo_stats &&
                            binder->Writebacks().empty() &&
                            NativeImageKey(NativeGraphicsStages(*pipeline), key, key_count) &&
                            key_count == run.image_key_count;
    if (!same_state) {
        return kNativeCloseImageKey;
    }
    if (std::equal(key.begin(), key.begin() + key_count, native_image_key.begin())) {
        return 0;
    }
    // Other images than the opener's: a bindless run's member takes its own
    // slots of the run's table copy, when they resolve there without a new
    // copy and nothing was recorded meanwhile; else the run ends here.
    if (!run.bindless) {
        return kNativeCloseImageKey;
    }
    NativeBindlessLineCounters& counters = native_log_counters.bindless;
    const u64 recorded = scheduler.RecordedCount();
    u32 image_count = 0;
    u32 sampler_count = 0;
    const bool resolved = BindlessResolve(pipeline, native_join_words.data(), nullptr, nullptr,
                                          image_count, sampler_count, false);
    const bool moved = BindlessState().table.CurrentCopy() != run.bindless_epoch ||
                       scheduler.RecordedCount() != recorded ||
                       scheduler.CurrentTick() != run.tick_at_open;
    if (!resolved || moved) {
        ++counters.join_failed;
        counters.join_failed_moved += moved ? 1 : 0;
        return kNativeCloseImageKey;
    }
    ++counters.join_other_images;
    native_join_fresh_words = true;
    return 0;
}

} // namespace Vulkan
