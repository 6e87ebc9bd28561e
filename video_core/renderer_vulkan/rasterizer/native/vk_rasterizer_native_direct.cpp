// The draw tail's GPU-direct branches: the direct path of colour runs
// (ORVANE_NATIVE_DIRECT: the candidate test before any binding, the direct
// bind of user data, buffer slots, vertex and index inputs, its compare
// mode beside the ordinary binding), the pass before the draw with its
// refusal reasons and look-ahead, the pass after the draw (pass mode 2),
// and the verification of draws drawn the ordinary way while a legacy run
// was open. The decisions themselves live in vk_native_direct.cpp and
// vk_native_verify.cpp; this unit feeds them the draw's state.
#include <algorithm>
#include <cstring>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_bindings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

namespace {

using Common::Switch::Env;

// The draw tail's reasons for drawing the generic way (with those of the
// pass being off, the rasterizer's kWhyNotIndexed and kWhyPassOff).
constexpr const char* kWhyNoInputs = "no front vertex inputs";
constexpr const char* kWhyUndecided = "no variant yet / undecided";
constexpr const char* kWhyColourOff = "colour pass off";
constexpr const char* kWhyNoColourVariant = "colour: no variant for this vertex description";
constexpr const char* kWhySingleDraw = "colour: peek says single draw";
constexpr const char* kWhyDrawRepeat = "draw repeat";
constexpr const char* kWhyQuery = "occlusion query open";
constexpr const char* kWhyNoSetWrites = "no set writes";
constexpr const char* kWhyOpenFailed = "NativeOpen failed";

// VGT_INDX_OFFSET: a draw's vertex offset when non-zero.
constexpr u32 kIndxOffset = 0xA102;

// Bits 0-39 of a V#'s base.
constexpr u64 kGuestBaseMask = (u64{1} << 40) - 1;

// The buffer cache's lookup kind of the direct path's buffers.
constexpr u32 kDirectLookup = 23;

NativeDirectMode DirectMode() {
    return NativeDirectModeOf(Core::Switches::native_direct);
}

// ORVANE_NATIVE_COLOUR_PEEK: on unless it begins with "0".
bool ColourPeekOn() {
    static const bool on = [] {
        const char* value = Env("ORVANE_NATIVE_COLOUR_PEEK");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

u64 HandleOf(vk::Buffer buffer) {
    return reinterpret_cast<u64>(static_cast<VkBuffer>(buffer));
}

bool BindsImages(const Pipeline& pipeline) {
    for (size_t i = 0; i < 5; ++i) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info != nullptr && !info->images.empty()) {
            return true;
        }
    }
    return false;
}

// The number of vertex-input attributes a payload lists (at most 16).
u32 AttributeCount(const AmdGpu::CpSplit::VertexInputsPayload& payload) {
    return std::min<u32>(payload.attribute_count, 16);
}

void RecordDirectVertexInput(Scheduler& scheduler, const Instance& instance,
                             const AmdGpu::Regs& regs, const GraphicsPipeline& pipeline) {
    // The variant's pipeline takes its vertex input as dynamic state, which
    // the ordinary binding of the draw's vertex buffers records and a direct
    // opener skips: without it a direct opener first in its command buffer
    // would draw with the state unset. The same attributes and bindings as
    // the ordinary binding would record (its buffers are the run's own).
    if (!instance.IsVertexInputDynamicStateSupported()) {
        return;
    }
    const Shader::Info* vertex = pipeline.GetStage(Shader::LogicalStage::Vertex);
    AttributeList<vk::VertexInputAttributeDescription2EXT> attributes;
    AttributeList<vk::VertexInputBindingDescription2EXT> bindings;
    AttributeList<AmdGpu::Buffer> guest_buffers;
    GetVertexInputs(pipeline.FetchShader().get(), attributes, bindings, guest_buffers,
                    regs.reg_array[AmdGpu::Reg::VgtInstanceStepRate0],
                    regs.reg_array[AmdGpu::Reg::VgtInstanceStepRate1],
                    vertex != nullptr ? vertex->user_data : std::span<const u32>{});
    scheduler.MarkVertexInputStale();
    scheduler.RecordArrays(
        [](vk::CommandBuffer cmdbuf,
           std::span<const vk::VertexInputBindingDescription2EXT> binding_list,
           std::span<const vk::VertexInputAttributeDescription2EXT> attribute_list) {
            cmdbuf.setVertexInputEXT(static_cast<u32>(binding_list.size()), binding_list.data(),
                                     static_cast<u32>(attribute_list.size()),
                                     attribute_list.data());
        },
        std::span<const vk::VertexInputBindingDescription2EXT>{bindings.data(), bindings.size()},
        std::span<const vk::VertexInputAttributeDescription2EXT>{attributes.data(),
                                                                 attributes.size()});
}

} // namespace

// --- colour variants -------------------------------------------------------------------

const GraphicsPipeline*
Rasterizer::NativeColourVariantFor(const GraphicsPipeline& pipeline,
                                   const AmdGpu::CpSplit::VertexInputsPayload* payload) const {
    if (payload == nullptr) {
        return nullptr;
    }
    const u32 count =
        std::min(payload->attribute_count, AmdGpu::CpSplit::VertexInputsDerived::kMaxAttributes);
    return pipeline.native_colour.VariantFor(
        NativeColourLayoutKey({payload->attributes.data(), count}));
}

bool Rasterizer::NativeHasColourVariants(const GraphicsPipeline& pipeline) const {
    for (const NativeColourSlot& slot : pipeline.native_colour.slots) {
        if (slot.variant.load(std::memory_order_acquire) != nullptr) {
            return true;
        }
    }
    return false;
}

// --- the direct path -----------------------------------------------------------------------

const GraphicsPipeline*
Rasterizer::NativeDirectCandidate(const GraphicsPipeline* pipeline, bool indexed,
                                  const AmdGpu::CpSplit::VertexInputsPayload* payload) {
    if (payload == nullptr || !indexed || DirectMode() == NativeDirectMode::Off ||
        VideoCore::g_native_pass != 1 || !VideoCore::g_native_colour ||
        AmdGpu::NativeRec::g_gpu_mode != 1 || rec_tag == 0 || NativeBindings::Get() != nullptr ||
        !legacy_writes || GetOcclusionQueries() != nullptr) {
        return nullptr;
    }
    if (pipeline->native_variant != nullptr || !NativeHasColourVariants(*pipeline)) {
        return nullptr;
    }
    const GraphicsPipeline* variant = NativeColourVariantFor(*pipeline, payload);
    // A variant that fetches bindings through the ordinary vertex input
    // needs the vertex buffers the direct path does not bind.
    if (variant == nullptr || !variant->UsesBindless() || variant->native_fetch_mask != 0 ||
        variant->GpuDirectBindingOf(GraphicsPipeline::kTableBinding) ==
            GraphicsPipeline::kNoBinding) {
        return nullptr;
    }
    if (segment_draws_left == 0) {
        const int peek = liverpool != nullptr ? liverpool->NativePeekNextDraw(pipeline) : -1;
        if (native_stats.direct.Fail(NativeDirectPeekFail(segment_draws_left, peek)) != 0) {
            return nullptr;
        }
    }
    std::array<u64, 16> holders{};
    u32 held = 0;
    for (u32 i = 0; i < AttributeCount(*payload); ++i) {
        const AmdGpu::CpSplit::VertexAttributeDerived& attribute = payload->attributes[i];
        if (attribute.address == 0 || attribute.size == 0) {
            continue;
        }
        VideoCore::Buffer* buffer =
            buffer_cache.NativeBufferAt(attribute.address, attribute.size, kDirectLookup);
        holders[held++] = buffer != nullptr ? HandleOf(buffer->Handle()) : 0;
    }
    if (native_stats.direct.Fail(NativeDirectStreamsFail({holders.data(), held})) != 0) {
        return nullptr;
    }
    ++native_stats.direct.candidates;
    return variant;
}

VideoCore::Buffer* Rasterizer::NativeSpanSync(u64 begin, u64 end,
                                              VideoCore::NativeRunAccess access) {
    if (end <= begin) {
        return nullptr;
    }
    VideoCore::Buffer* buffer = buffer_cache.NativeBufferAt(begin, end - begin, kDirectLookup);
    if (buffer == nullptr || begin < buffer->CpuAddr() ||
        end > buffer->CpuAddr() + buffer->SizeBytes()) {
        return nullptr;
    }
    VideoCore::BufferBarriers barriers;
    const auto place = [&](bool synchronise, s32 gpu_written, bool* written_out) {
        VideoCore::Buffer* placed = buffer_cache.NativeRunSpan(
            begin, end, access, &barriers, 0, synchronise, gpu_written, written_out);
        binder->buffer_barriers.insert(binder->buffer_barriers.end(), barriers.begin(),
                                       barriers.end());
        return placed == buffer ? buffer : nullptr;
    };
    if (VideoCore::t_force_binding_sync) {
        ++VideoCore::t_forced_binding_checks;
    } else if (VideoCore::g_native_coherent != 0 && buffer_cache.NativeCoherentArmed() &&
               Common::FaultMonitor::t_is_cp_thread) {
        // The coherence sweep brought the cached buffers up to date with
        // what the CPU wrote: the span is current without its own check.
        buffer_cache.NoteCoherentSpanSkip();
        VideoCore::Buffer* placed = place(false, -1, nullptr);
        if (placed != nullptr && VideoCore::g_native_coherent == 2) {
            buffer_cache.CoherentVerify(*buffer, begin, static_cast<u32>(end - begin));
        }
        return placed;
    }
    // Without the granule clock no CPU write would end a cached span: every
    // span is synchronised.
    if (!VideoCore::g_granule_clock_on) {
        return place(true, -1, nullptr);
    }
    // The span cache: a span of the same buffer, access and buffer epoch
    // whose granules nobody wrote since it was synchronised is placed
    // without synchronising again, with the barrier it needed then.
    const u64 handle = HandleOf(buffer->Handle());
    const auto kind = static_cast<NativeSpanKind>(access);
    const u64 epoch = buffer_cache.Generation();
    const u64 clock = VideoCore::g_granule_clock.load(std::memory_order_acquire);
    if (const NativeSpanEntry* hit = native_span_cache.Hit(handle, kind, epoch, begin, end)) {
        ++native_span_stats.direct_span_hits;
        return place(false, hit->barrier ? 1 : 0, nullptr);
    }
    ++native_span_stats.direct_span_misses;
    bool written = false;
    VideoCore::Buffer* placed = place(true, -1, &written);
    if (placed != nullptr) {
        native_span_cache.NoteSpan(handle, kind, epoch, begin, end, clock, written);
    }
    return placed;
}

bool Rasterizer::NativeDirectBind(const GraphicsPipeline* pipeline, const GraphicsPipeline* variant,
                                  u32 index_offset,
                                  const AmdGpu::CpSplit::VertexInputsPayload* payload,
                                  bool commit) {
    NativeDirectStats& stats = native_stats.direct;
    const AmdGpu::Regs& regs = Registers();
    const u32 slot = rec_tag >> 28;
    const NativeDirectFront front = NativeDirectReadFront(
        AmdGpu::NativeRec::g_rings[slot].load(std::memory_order_acquire), rec_member);
    if (stats.Fail(NativeDirectFrontFail(front, rec_key, !binder->Writebacks().empty())) != 0) {
        return false;
    }
    if (commit) {
        NativeClose(kNativeCloseOrdinary);
    }
    // The phases' cycles are counted on every bind (a few counter reads).
    u64 phase_start = Common::FencedRDTSC();
    const auto phase = [&](u64& sum) {
        const u64 now = Common::FencedRDTSC();
        sum += now - phase_start;
        phase_start = now;
    };

    // The draw's binding starts afresh; the open run's barriers go first.
    binder->BeginDirectBuffers(false);
    binder->buffer_barriers.insert(binder->buffer_barriers.end(), native_barriers.begin(),
                                   native_barriers.end());
    native_barriers.clear();
    push_data = DrawRules::FreshPushData(regs);
    push_data.ud_regs = {};
    push_data.buf_offsets = {};

    // Buffer phase: user data, then every buffer resource of each stage.
    Shader::Backend::Bindings bindings{};
    u32 binding = 0;
    u32 slot_index = 0;
    const u64 alignment = binder->StorageAlignment();
    const size_t first =
        pipeline->IsCompute() ? static_cast<size_t>(Shader::LogicalStage::Compute) : 0;
    const size_t last = pipeline->IsCompute() ? first + 1 : 5;
    for (size_t s = first; s < last; ++s) {
        const Shader::Info* info = pipeline->GetStage(static_cast<Shader::LogicalStage>(s));
        if (info == nullptr) {
            continue;
        }
        DrawRules::PushUserData(*info, bindings, push_data);
        for (const Shader::BufferResource& resource : info->buffers) {
            // Past the 40 slots of the binding lists a draw goes the
            // ordinary way (which refuses it as well).
            if (slot_index >= kNativeSlotList) {
                stats.Fail(kDirectBufferType);
                return false;
            }
            NativeDirectResource facts{static_cast<u32>(resource.buffer_type), resource.is_written,
                                       resource.inline_cbuf[2] != 0};
            AmdGpu::Buffer sharp{};
            if (resource.buffer_type == Shader::BufferType::Guest) {
                sharp = resource.GetSharp(*info);
                facts.base = sharp.BaseAddress() & kGuestBaseMask;
                facts.size = u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
            }
            if (stats.Fail(NativeDirectResourceFail(facts)) != 0) {
                return false;
            }
            if (resource.buffer_type == Shader::BufferType::ClipPlanes) {
                if (!binder->AppendDirectSpecial(*info, resource, binding)) {
                    stats.Fail(kDirectBufferType);
                    return false;
                }
                ++binding;
                ++slot_index;
                continue;
            }
            const u64 length = runtime_memory_clamp(facts.base, facts.size);
            if (length == 0 || length > 0xFFFFFFFFull) {
                stats.Fail(kDirectNoBuffer);
                return false;
            }
            VideoCore::Buffer* buffer = nullptr;
            if (resource.is_formatted) {
                const auto [found, offset] =
                    buffer_cache.ObtainBuffer(facts.base, static_cast<u32>(length), false, true, {},
                                              Common::BufferSampleCaller::Other);
                if (found == nullptr || found->CpuAddr() + offset != facts.base) {
                    stats.Fail(kDirectNoBuffer);
                    return false;
                }
                if (const auto barrier = found->GetBarrier(
                        VK_ACCESS_2_SHADER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0)) {
                    binder->buffer_barriers.push_back(*barrier);
                }
                buffer = found;
            } else {
                buffer = NativeSpanSync(facts.base, facts.base + length,
                                        VideoCore::NativeRunAccess::ShaderRead);
                if (buffer == nullptr) {
                    stats.Fail(kDirectNoBuffer);
                    return false;
                }
            }
            NativeDirectOffset split;
            if (stats.Fail(NativeDirectSplitOffset(facts.base - buffer->CpuAddr(), alignment,
                                                   split)) != 0) {
                return false;
            }
            push_data.buf_offsets[slot_index] = static_cast<u8>(split.adjust);
            if (!binder->AppendRunBuffer(binding, buffer->Handle(), split.aligned,
                                         split.adjust + length)) {
                stats.Fail(kDirectBufferType);
                return false;
            }
            ++binding;
            ++slot_index;
        }
        // Images and samplers keep their binding numbers without a binding.
        for (const Shader::ImageResource& image : info->images) {
            (void)image;
            ++binding;
        }
        binding += static_cast<u32>(info->samplers.size());
    }
    phase(stats.buffer_cycles);

    // Vertex and index inputs.
    std::vector<vk::BufferMemoryBarrier2> placed;
    if (payload == nullptr || !NativePlaceInputs(*payload, index_offset, placed, native_vi)) {
        binder->buffer_barriers.insert(binder->buffer_barriers.end(), placed.begin(), placed.end());
        stats.Fail(kDirectNoBuffer);
        return false;
    }
    binder->buffer_barriers.insert(binder->buffer_barriers.end(), placed.begin(), placed.end());
    native_vi.index_size = (regs.reg_array[AmdGpu::Reg::VgtDmaIndexType] & 3) != 0 ? 4 : 2;
    phase(stats.vi_cycles);
    if (!commit) {
        return true;
    }
    binder->attachment_feedback = false;
    native_open_index_offset = index_offset;
    const bool opened = NativeOpen(pipeline, variant, true, 0, payload, true);
    phase(stats.open_cycles);
    if (!opened) {
        stats.Fail(kDirectOpen);
        return false;
    }
    draw_repeat.valid = false;
    RecordDirectVertexInput(scheduler, instance, regs, *pipeline);
    ++stats.openers;
    return true;
}

const GraphicsPipeline* Rasterizer::NativeTailDirect(const GraphicsPipeline* pipeline,
                                                     bool is_indexed, u32 index_offset) {
    direct_compare_armed = false;
    const NativeDirectMode mode = DirectMode();
    if (mode == NativeDirectMode::Off) {
        return nullptr;
    }
    const AmdGpu::CpSplit::VertexInputsPayload* payload = native_payload;
    const GraphicsPipeline* candidate = NativeDirectCandidate(pipeline, is_indexed, payload);
    if (candidate == nullptr) {
        return nullptr;
    }
    if (mode == NativeDirectMode::Open) {
        return NativeDirectBind(pipeline, candidate, index_offset, payload, true) ? candidate
                                                                                  : nullptr;
    }
    if (!NativeDirectBind(pipeline, candidate, index_offset, payload, false)) {
        return nullptr;
    }
    // Compare mode: keep the direct writes and push data, then let the
    // ordinary binding rebuild the lists (the barriers the direct binding
    // entered in their buffers' states stay with the draw).
    direct_writes.clear();
    for (const vk::WriteDescriptorSet& write : binder->descriptor_writes) {
        const vk::DescriptorBufferInfo* info = write.pBufferInfo;
        direct_writes.push_back({write.dstBinding, info != nullptr ? HandleOf(info->buffer) : 0,
                                 info != nullptr ? info->offset : 0,
                                 info != nullptr ? info->range : 0,
                                 static_cast<u32>(write.descriptorType)});
    }
    direct_push = push_data;
    binder->BeginDirectBuffers(true);
    direct_compare_armed = true;
    return nullptr;
}

void Rasterizer::NativeDirectCompare(u64 buffers_before) {
    direct_compare_armed = false;
    NativeDirectStats& stats = native_stats.direct;
    std::string text;
    u32 matched = 0;
    for (const vk::WriteDescriptorSet& write : binder->descriptor_writes) {
        if (write.descriptorType != vk::DescriptorType::eStorageBuffer &&
            write.descriptorType != vk::DescriptorType::eUniformBuffer) {
            continue;
        }
        const vk::DescriptorBufferInfo& generic = *write.pBufferInfo;
        const u64 buffer = HandleOf(generic.buffer);
        for (const DirectWrite& direct : direct_writes) {
            if (direct.binding != write.dstBinding) {
                continue;
            }
            ++matched;
            const bool stream = generic.buffer == buffer_cache.StreamRing().Handle();
            if (generic.buffer && !stream &&
                (direct.type != static_cast<u32>(write.descriptorType) || direct.buffer != buffer ||
                 direct.offset != generic.offset || direct.range != generic.range)) {
                text +=
                    fmt::format("binding {}: direct {:#x}+{:#x}/{:#x} generic {:#x}+{:#x}/{:#x}",
                                direct.binding, direct.buffer, direct.offset, direct.range, buffer,
                                generic.offset, generic.range);
            }
        }
    }
    if (text.empty() && matched != direct_writes.size()) {
        text = fmt::format("{} direct buffer writes, {} matched", direct_writes.size(), matched);
    }
    // The viewport words are not compared.
    constexpr size_t kViewportBytes = 16;
    if (text.empty() && std::memcmp(reinterpret_cast<const u8*>(&push_data) + kViewportBytes,
                                    reinterpret_cast<const u8*>(&direct_push) + kViewportBytes,
                                    sizeof(PushData) - kViewportBytes) != 0) {
        text = "push data";
    }
    if (text.empty()) {
        ++stats.verify_ok;
    } else if (buffer_cache.Generation() != buffers_before) {
        ++stats.verify_restructured;
    } else if (stats.verify_mismatch++ < kNativeVerifyLines &&
               Common::Log::ShouldLog(Common::Log::Level::Critical)) {
        LOG_CRITICAL(Render_Vulkan, "NativeDirect verify MISMATCH: {}", text);
    }
}

// --- the pass before and after the draw ------------------------------------------------------

const GraphicsPipeline* Rasterizer::NativeTailOpen(const GraphicsPipeline* pipeline,
                                                   bool is_indexed, u32 index_offset,
                                                   bool repeated) {
    native_open_index_offset = index_offset;
    // A legacy run stays open over the draw its join probed: the draw is
    // verified against the probe after it was recorded.
    if (native_run.open && !native_run.legacy) {
        NativeClose(kNativeCloseOrdinary);
    }
    why_other_reason = is_indexed ? kWhyPassOff : kWhyNotIndexed;
    if (!is_indexed || VideoCore::g_native_pass != 1) {
        return nullptr;
    }
    const AmdGpu::CpSplit::VertexInputsPayload* payload = native_payload;
    const GraphicsPipeline* target = pipeline->native_variant;
    bool colour = false;
    if (target == nullptr) {
        const bool has_colour = NativeHasColourVariants(*pipeline);
        why_other_reason = has_colour                   ? kWhyNoColourVariant
                           : payload == nullptr         ? kWhyNoInputs
                           : VideoCore::g_native_colour ? kWhyUndecided
                                                        : kWhyColourOff;
        if (BindsImages(*pipeline)) {
            ++native_stats.textured_draws;
            native_stats.textured_with_variant += has_colour ? 1 : 0;
        }
        if (payload != nullptr && VideoCore::g_native_colour && has_colour) {
            target = NativeColourVariantFor(*pipeline, payload);
        }
        if (target == nullptr) {
            return nullptr;
        }
        colour = true;
        if (ColourPeekOn() && segment_draws_left == 0) {
            const int peek = liverpool != nullptr ? liverpool->NativePeekNextDraw(pipeline) : -1;
            ++native_stats.peek[peek > 0 ? 0 : peek == 0 ? 1 : 2];
            if (peek == 0) {
                why_other_reason = kWhySingleDraw;
                return nullptr;
            }
        }
    }
    // Runs open on split draws (they carry the vertex-inputs payload).
    if (payload == nullptr) {
        why_other_reason = kWhyNoInputs;
        return nullptr;
    }
    if (repeated || draw_switches.draw_repeat != 0) {
        why_other_reason = kWhyDrawRepeat;
        return nullptr;
    }
    if (GetOcclusionQueries() != nullptr) {
        why_other_reason = kWhyQuery;
        return nullptr;
    }
    // The run's bindings are descriptor writes: not with the descriptor
    // heaps, nor folded into draw packets.
    if (!legacy_writes || pipeline->UsesDescriptorHeap() || NativeBindings::Get() != nullptr ||
        draw_switches.draw_packet != 0) {
        why_other_reason = kWhyNoSetWrites;
        return nullptr;
    }
    why_other_reason = kWhyOpenFailed;
    if (!NativeOpen(pipeline, target, true, 0, payload, colour)) {
        return nullptr;
    }
    why_other_reason = nullptr;
    native_stats.colour_opens += colour ? 1 : 0;
    return target;
}

void Rasterizer::NativeTailAfter(const GraphicsPipeline* pipeline, bool is_indexed,
                                 bool query_taken) {
    if (native_run.open && native_run.legacy && native_probe.ok) {
        NativeVerifyCompare(pipeline, false, 0);
    }
    if (VideoCore::g_native_pass != 2 || !is_indexed) {
        return;
    }
    native_run.open = false;
    const AmdGpu::CpSplit::VertexInputsPayload* payload = native_payload;
    const bool has_variant = payload != nullptr && VideoCore::g_native_colour &&
                             NativeHasColourVariants(*pipeline) &&
                             NativeColourVariantFor(*pipeline, payload) != nullptr;
    if (query_taken || (pipeline->native_variant == nullptr && !has_variant)) {
        return;
    }
    NativeOpen(pipeline, nullptr, true, 0, payload,
               has_variant && pipeline->native_variant == nullptr);
}

// --- the legacy runs' verification -----------------------------------------------------------

void Rasterizer::NativeVerifyCompare(const GraphicsPipeline* pipeline, bool unused_flag,
                                     u32 unused_word) {
    (void)unused_flag;
    (void)unused_word;
    native_probe.ok = false;
    const AmdGpu::Regs& regs = Registers();
    const Shader::Info* vertex = pipeline->GetStage(Shader::LogicalStage::Vertex);
    const DrawRules::DrawOffsets offsets =
        DrawRules::ReadDrawOffsets(regs, pipeline->FetchShader().get(),
                                   vertex != nullptr ? vertex->user_data : std::span<const u32>{});
    const u32 indx_offset = regs.reg_array[kIndxOffset];
    // Where the ordinary binding found the draw's streams and indices (the
    // draw was bound already: the placement finds them synchronised; a
    // barrier it still enters is recorded, never dropped).
    NativeJoinVi drawn_vi{};
    native_barriers.clear();
    if (native_payload != nullptr) {
        NativePlaceInputs(*native_payload, native_open_index_offset, native_barriers, drawn_vi);
    }
    if (!native_barriers.empty()) {
        NativeRecordCarried(pipeline);
    }
    NativeBound bound;
    bound.ud = &push_data.ud_regs;
    bound.buffers = binder->BufferDescriptors();
    bound.buf_offsets = &push_data.buf_offsets;
    bound.vi = &drawn_vi;
    bound.images = binder->ImageDescriptors();
    bound.vertex_offset = indx_offset != 0 ? indx_offset : static_cast<u32>(offsets.vertex_offset);
    bound.instance_offset = offsets.first_instance;
    const bool colour = native_run.colour;
    const std::string difference =
        NativeVerifyDescribe(native_probe, bound, native_run.slot_mask, colour);
    const NativeVerifyOutcome outcome = NativeVerifyNote(native_stats.verify, colour, difference);
    if (outcome.log) {
        LOG_CRITICAL(Render_Vulkan, "NativePass verify MISMATCH: {}", difference);
    } else if (difference.empty() && !native_first_verify_logged) {
        // The statistics line comes only every 262,144 compared draws and
        // when the rasterizer goes: the first alike draw says that the
        // legacy runs are verified.
        native_first_verify_logged = true;
        LOG_INFO(Render_Vulkan, "NativePass verify: first probed draw of a legacy run alike");
    }
    if (outcome.report) {
        NativeLog();
    }
}

} // namespace Vulkan
