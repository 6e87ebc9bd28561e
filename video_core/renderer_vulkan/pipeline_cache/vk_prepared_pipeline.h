// The prepared-pipeline fast path's parts that need no device: the draw
// state it answers (a 344-byte snapshot of the registers that decide a
// vertex-plus-pixel pipeline), the state's hash, and the set-associative
// table of entries with its replacement rules. The pipeline cache holds one
// table and runs the lookup, seeding and verification
// (vk_pipeline_cache_prepared.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/keys/vk_prepared_specialization.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

class Program;
class GraphicsPipeline;

// The registers a vertex-plus-pixel draw's pipeline depends on, with the two
// programs' hashes. Compared and stored as raw bytes: FromRegs writes every
// byte.
struct PreparedGraphicsState {
    struct Target {
        u32 blend_control;
        u32 info;   // only for a bound target
        u32 attrib; // only for a bound target
    };

    u64 ps_hash;
    u64 vs_hash;
    u32 stage_enable;
    u32 primitive_type;
    u32 clip_control;
    u32 mode_control;
    u32 render_override;
    u32 color_control;
    u32 shader_mask;
    u32 target_mask;
    u32 color_export_format;
    u32 depth_shader_control;
    u32 vs_out_control;
    u32 step_rate_0;
    u32 step_rate_1;
    u32 ps_input_enable;
    u32 ps_input_address;
    u32 interpolant_count;
    u32 z_export_format;
    u32 depth_z_info;
    u32 stencil_info;
    // 3, less 1 without a depth read base, less 2 without a stencil one.
    u32 depth_base_presence;
    // RSRC1 in the low half, RSRC2 in the high half.
    u64 ps_resources;
    u64 vs_resources;
    u32 bound_targets; // bit i: colour target i is bound
    std::array<Target, 8> targets;
    std::array<u32, 32> ps_input_controls;
    u32 padding;

    // False when another stage than vertex and pixel is enabled or the pixel
    // program imports more than 32 interpolants; else zero-fills and fills.
    static bool FromRegs(PreparedGraphicsState& state, const AmdGpu::Regs& regs, u64 ps_hash,
                         u64 vs_hash);
    // The table's hash (programs, target 0, primitive, depth and masks).
    static u64 Hash(const PreparedGraphicsState& state);

    bool operator==(const PreparedGraphicsState& other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
};
static_assert(sizeof(PreparedGraphicsState) == 344);
static_assert(offsetof(PreparedGraphicsState, ps_resources) == 96);
static_assert(offsetof(PreparedGraphicsState, ps_input_controls) == 212);

// One way of the table: the normal path's choice for one draw state.
struct PreparedPipelineEntry {
    bool valid{};
    u64 generation{};
    u64 last_use{};
    PreparedGraphicsState state{};
    Program* fs_program{};
    Program* vs_program{};
    u64 fs_version{};
    u64 vs_version{};
    Shader::PreparedSpecialization fs_spec;
    Shader::PreparedSpecialization vs_spec;
    GraphicsPipeline* pipeline{};
    vk::ShaderModule fs_module;
    vk::ShaderModule vs_module;
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch_shader;
};

// The switches of the fast path, read once.
struct PreparedPipelineOptions {
    bool enabled{};  // ORVANE_PREPARED_PIPELINES: exactly "1"
    bool verify{};   // ORVANE_PREPARED_PIPELINES_VERIFY: exactly "1"
    bool tags{};     // ORVANE_PREPARED_TAGS: begins with "1"
    bool lru{};      // ORVANE_PREPARED_LRU: begins with "1"
    u64 ways_raw{4}; // ORVANE_PREPARED_WAYS as given (unset: 4)

    // Ways per set: the raw value, 0 taken as 1, at most 32.
    u64 Ways() const;
    static PreparedPipelineOptions FromEnvironment();
};

// The process-wide counters of the statistics line.
struct PreparedPipelineStats {
    u64 attempts{};
    u64 ineligible{};
    u64 candidates{};
    u64 stale{};
    u64 guard_fallbacks{};
    u64 hits{};
    u64 seeds{};
    u64 seed_rejects{};
    u64 verified{};
    u64 input_changes{};
    u64 evictions{};
};
PreparedPipelineStats& PreparedStats();

// 1024 sets of `ways` entries with a 64-bit tag per entry.
class PreparedPipelineTable {
public:
    static constexpr u64 kSets = 1024;

    explicit PreparedPipelineTable(const PreparedPipelineOptions& options)
        : ways{options.Ways()}, raw_ways{options.ways_raw}, lru{options.lru}, tags_on{
                                                                                  options.tags} {}

    bool Created() const {
        return !entries.empty();
    }
    // Makes the entries on first use (their number never changes after).
    void Create();
    u64 Ways() const {
        return ways;
    }
    size_t Size() const {
        return entries.size();
    }
    // The index of the first entry of the set of `hash`.
    size_t SetStart(u64 hash) const {
        return static_cast<size_t>((hash & (kSets - 1)) * ways);
    }
    // Whether the way's tag lets it be examined (tags off: always).
    bool TagMatches(size_t index, u64 hash) const {
        return !tags_on || tags[index] == hash;
    }
    PreparedPipelineEntry& Entry(size_t index) {
        return entries[index];
    }
    // The way a new entry for `hash` goes to: the first invalid or stale one
    // of its set, else a victim (counted in `evictions`).
    size_t ChooseWay(u64 hash, u64 generation);
    // Raises the use clock and returns it.
    u64 Tick() {
        return ++clock;
    }
    void SetTag(size_t index, u64 hash) {
        tags[index] = hash;
    }

private:
    u64 ways;
    u64 raw_ways;
    bool lru;
    bool tags_on;
    u32 victim_counter{};
    u64 clock{};
    std::vector<PreparedPipelineEntry> entries;
    std::vector<u64> tags;
};

} // namespace Vulkan
