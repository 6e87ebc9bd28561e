/*
 * Screens a pipeline's stages for a native variant and fills the record its vertex stage is
 * compiled with. The refusal test runs over the stage infos and returns the first reason that
 * applies. The binding number is counted from the same infos and goes into the record builder
 * together with the startup switches. A process-wide atomic counter limits the log lines; the rest
 * keeps no state between calls.
 */
#include "video_core/renderer_vulkan/pipeline/vk_native_variant.h"

#include <atomic>

#include "core/startup_switches.h"
#include "shader_recompiler/ir/attribute.h"

namespace Vulkan {

namespace {

std::atomic<u32> g_native_variant_lines{0};

constexpr u32 kNativeVariantNarrowTypes = static_cast<u32>(Shader::IR::Type::U8) |
                                          static_cast<u32>(Shader::IR::Type::U16) |
                                          static_cast<u32>(Shader::IR::Type::U64);

bool NativeVariantResources(const Shader::Info& info) {
    return info.buffers.size() + info.images.size() + info.samplers.size() != 0;
}

} // namespace

std::string_view NativeVariantRefusal(u32 vgt_shader_stages_en, const StageInfos& infos) {
    using L = Shader::LogicalStage;
    const Shader::Info* const fs = infos[static_cast<size_t>(L::Fragment)];
    const Shader::Info* const vs = infos[static_cast<size_t>(L::Vertex)];
    if (vgt_shader_stages_en != 0) {
        return "stages";
    }
    // Must come before the checks below, which dereference the vertex stage; a missing fragment
    // stage is accepted.
    if (vs == nullptr) {
        return "no vs";
    }
    if (infos[static_cast<size_t>(L::TessellationControl)] != nullptr ||
        infos[static_cast<size_t>(L::TessellationEval)] != nullptr ||
        infos[static_cast<size_t>(L::Geometry)] != nullptr) {
        return "extra stage";
    }
    if (fs != nullptr && (NativeVariantResources(*fs) || fs->ud_mask != 0 || fs->has_readconst)) {
        return "fs resources";
    }
    if (vs->images.size() + vs->samplers.size() != 0 || vs->has_readconst) {
        return "vs images";
    }
    if (vs->Loads(Shader::IR::Attribute::VertexId)) {
        return "vs reads VertexId";
    }
    // The bound counts every buffer of the stage, ClipPlanes ones included, so 1 to 39 pass.
    if (vs->buffers.size() == 0 || vs->buffers.size() > kNativeVariantMaxVsBuffers) {
        return "vs buffer count";
    }
    // Guest buffers pass only when neither written nor formatted; ClipPlanes buffers are exempt
    // from both conditions and from the load width check.
    for (const Shader::BufferResource& buffer : vs->buffers) {
        const bool guest = buffer.buffer_type == Shader::BufferType::Guest;
        if ((!guest && buffer.buffer_type != Shader::BufferType::ClipPlanes) ||
            (guest && (buffer.is_written || buffer.is_formatted))) {
            return "vs buffer kind";
        }
    }
    // `used_types` is a bit mask, so a single 8, 16 or 64-bit access refuses the stage even if its
    // other loads are 32-bit.
    for (const Shader::BufferResource& buffer : vs->buffers) {
        if (buffer.buffer_type == Shader::BufferType::Guest &&
            (static_cast<u32>(buffer.used_types) & kNativeVariantNarrowTypes) != 0) {
            return "vs buffer load width";
        }
    }
    return {};
}

// For stages that pass NativeVariantRefusal only the vertex buffers add to the sum: three of them
// occupy bindings 0 to 2 and give 3.
u32 NativeVariantRecordsBinding(const Shader::Info* fs, const Shader::Info& vs) {
    const auto count = [](const Shader::Info& info) {
        return static_cast<u32>(info.buffers.size() + info.images.size() + info.samplers.size());
    };
    return (fs != nullptr ? count(*fs) : 0) + count(vs);
}

NativeVariantSwitches NativeVariantSwitches::FromStartup() {
    return NativeVariantSwitches{.ring = Shader::g_native_ring,
                                 .page_table = Shader::g_native_pt,
                                 .segments = Shader::g_native_seg,
                                 .segment_compare = Shader::g_native_seg_compare};
}

Shader::NativeEmit NativeVariantEmit(u32 records_binding, const NativeVariantSwitches& switches) {
    Shader::NativeEmit record{};
    record.active = true;
    record.records_binding = records_binding;
    record.ring = switches.ring;
    record.table_binding = records_binding + 1;
    // Each switch depends on the one before: without the ring there is no page table, and without
    // the page table no segments or comparison. Value 1 turns on the table alone, 2 also its
    // report. With records at binding 3, the table takes 4 and the report 5, numbers that are
    // filled in even when unused.
    record.page_table = switches.page_table != 0 && switches.ring;
    record.page_table_report = switches.page_table == 2 && switches.ring;
    record.page_table_report_binding = records_binding + 2;
    record.segments = switches.segments != 0 && record.page_table;
    record.segment_compare = switches.segment_compare && record.page_table;
    return record;
}

bool NativeVariantLineAllowed() {
    // fetch_add returns the count before this call, so calls 1 to 64 get true. Relaxed order is
    // enough because the counter publishes no other data.
    return g_native_variant_lines.fetch_add(1, std::memory_order_relaxed) < kNativeVariantLines;
}

} // namespace Vulkan
