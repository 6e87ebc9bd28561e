// The thread-local switch into native (GPU-direct) emission: the
// native-variant builders fill `t_native_emit` before they compile a
// variant's stage and clear it afterwards; the emit context reads it once,
// when it is built. Also the host switches that decide the GPU-direct
// levels, each read once.
#pragma once

#include <array>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"

namespace Shader {

struct NativeEmit {
    // One vertex-attribute location of a pulled vertex stage.
    struct Attribute {
        u8 kind{};
        u8 bit_width{};
        u8 components{};
        bool present{};
        u32 stride{};
    };

    bool active{};
    u32 records_binding{};
    bool draw_id_passthrough{};
    bool vertex_pull{};
    u32 vertex_buffer_binding{};
    std::array<Attribute, 32> attributes{};
    u32 fetch_mask{};
    bool vertex_compare{};
    u32 draw_id_location{};
    u32 compare_binding{};
    u32 vertex_shader_id{};
    bool ring{};
    u32 table_binding{};
    bool page_table{};
    bool page_table_report{};
    u32 page_table_report_binding{};
    bool bindless_fragment{};
    bool segments{};
    bool segment_compare{};
    bool bindless_vertex{};
    u32 bindless_image_base{};
    u32 bindless_sampler_base{};
    bool second_vertex_buffer{};
    u32 second_vertex_buffer_binding{};
    // The bindless tables' array sizes: 0 for runtime arrays (descriptor
    // indexing), else the small table's fixed image and sampler counts.
    u32 bindless_image_count{};
    u32 bindless_sampler_count{};
    // With fixed arrays: their elements are chosen by an OpSwitch over the
    // constant indices instead of indexed by the slot (a device without
    // dynamic indexing of image and sampler arrays).
    bool bindless_switch{};
};

// Every field 0 outside a native-variant compilation on this thread.
extern thread_local NativeEmit t_native_emit;

// Fills `t_native_emit` for the lifetime of the scope and clears it after.
class NativeEmitScope {
public:
    explicit NativeEmitScope(const NativeEmit& record) {
        t_native_emit = record;
    }
    ~NativeEmitScope() {
        t_native_emit = {};
    }
    NativeEmitScope(const NativeEmitScope&) = delete;
    NativeEmitScope& operator=(const NativeEmitScope&) = delete;
};

// The emit context's native flags, derived from a record for one logical
// stage: vertex stages read records, fragment stages only with the draw-id
// pass-through, compute stages like a vertex stage (draw index: workgroup id
// X), other stages never; the table needs records, the page table the
// table, and the report and segment levels the page table.
struct NativeFlags {
    bool bindless{};
    u32 bindless_sampler_base{};
    bool native_table{};
    bool native_records{};
    bool draw_id_passthrough{};
    bool vertex_pull{};
    bool page_table{};
    bool page_table_report{};
    bool segments{};
    bool segment_compare{};
};
NativeFlags DeriveNativeFlags(const NativeEmit& record, LogicalStage stage);

// ORVANE_NATIVE_GPU_DIRECT is exactly "1" or "3": the native table is used.
bool NativeGpuDirectTable();
// ORVANE_NATIVE_PT and ORVANE_NATIVE_SEG: 1 or 2 when the value is exactly
// that one character, else 0.
u32 NativePtLevel();
u32 NativeSegLevel();

// The record's table, page-table, report and segment fields as the host
// switches give them: the table with ORVANE_NATIVE_GPU_DIRECT; the page
// table with the table and a page-table level; its report at level 2;
// segments with the page table and a segment level; the segment comparison
// at segment level 2 and page-table level 2.
void ApplyNativeSwitches(NativeEmit& record);
// The same from given levels (the switches' values), for callers and tests
// that choose them.
void ApplyNativeLevels(NativeEmit& record, bool table, u32 pt_level, u32 seg_level);

} // namespace Shader
