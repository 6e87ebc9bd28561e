// The native-emission record and the GPU-direct host switches.
#include "core/startup_switches.h"
#include "shader_recompiler/backend/spirv/native_emit.h"

namespace Shader {

// A thread that never opens a NativeEmitScope keeps `active` false here, so DeriveNativeFlags
// gives it no native flag at all.
thread_local NativeEmit t_native_emit{};

NativeFlags DeriveNativeFlags(const NativeEmit& record, LogicalStage stage) {
    NativeFlags flags;
    const bool vertex = stage == LogicalStage::Vertex;
    const bool fragment = stage == LogicalStage::Fragment;
    const bool compute = stage == LogicalStage::Compute;
    if (!record.active || !(vertex || fragment || compute)) {
        flags.bindless_sampler_base = vertex ? record.bindless_sampler_base : 0;
        return flags;
    }
    if (fragment) {
        flags.native_records = record.draw_id_passthrough;
        flags.draw_id_passthrough = record.draw_id_passthrough;
    } else {
        flags.native_records = true;
        flags.draw_id_passthrough = vertex && record.draw_id_passthrough;
        flags.vertex_pull = vertex && record.vertex_pull;
    }
    if (flags.native_records) {
        flags.native_table = record.ring;
        // Compute stages never get here, since their pass-through flag stays false; a vertex stage
        // needs `bindless_vertex` on top of the fragment flag.
        if (flags.draw_id_passthrough && record.bindless_fragment) {
            flags.bindless = fragment || record.bindless_vertex;
        }
        flags.bindless_sampler_base = vertex ? record.bindless_sampler_base : 0;
    }
    // Each level is gated by the one before, so a record with `page_table` set but `ring` clear
    // yields neither page table nor report nor segments.
    flags.page_table = flags.native_table && record.page_table;
    if (flags.page_table) {
        flags.page_table_report = record.page_table_report;
        flags.segments = record.segments;
        flags.segment_compare = flags.segments && record.segment_compare;
    }
    return flags;
}

bool NativeGpuDirectTable() {
    return g_native_ring;
}

u32 NativePtLevel() {
    return static_cast<u32>(g_native_pt);
}

u32 NativeSegLevel() {
    return static_cast<u32>(g_native_seg);
}

void ApplyNativeLevels(NativeEmit& record, bool table, u32 pt_level, u32 seg_level) {
    record.ring = table;
    // Levels outside 1 and 2 count as off. With the table on, page-table level 1 and segment level
    // 2 give segments but no comparison; the comparison also needs page-table level 2.
    record.page_table = table && (pt_level == 1 || pt_level == 2);
    record.page_table_report = record.page_table && pt_level == 2;
    record.segments = record.page_table && (seg_level == 1 || seg_level == 2);
    record.segment_compare = record.segments && seg_level == 2 && pt_level == 2;
}

void ApplyNativeSwitches(NativeEmit& record) {
    // Only the five level fields are overwritten; bindings, attributes and the bindless fields of
    // the record stay as the caller set them.
    ApplyNativeLevels(record, NativeGpuDirectTable(), NativePtLevel(), NativeSegLevel());
}

} // namespace Shader
