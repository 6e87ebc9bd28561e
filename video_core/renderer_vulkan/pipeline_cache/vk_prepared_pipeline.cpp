/*
 * Turns the draw's registers into a comparable state record, hashes it, and manages the
 * set-associative table that stores prepared pipelines under that hash. FromRegs fills the record,
 * Hash picks the set, and ChooseWay names the slot a new entry should take. Create must run before
 * entries are used. The option readers set the table's behaviour from environment variables, and
 * one shared set of counters records what happens.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_prepared_pipeline.h"

#include <algorithm>

#include "common/switches.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"

namespace Vulkan {

namespace Reg = AmdGpu::Reg;

namespace {

// The count must stay below 32, since shifting a 32-bit one by 32 is undefined.
u32 Bits(u32 value, u32 offset, u32 count) {
    return (value >> offset) & ((1u << count) - 1);
}

u64 ResourcePair(const AmdGpu::Regs& regs, u32 pgm_lo) {
    return u64{regs[pgm_lo + Reg::PgmRsrc2FromLo]} << 32 | regs[pgm_lo + Reg::PgmRsrc1FromLo];
}

} // namespace

bool PreparedGraphicsState::FromRegs(PreparedGraphicsState& state, const AmdGpu::Regs& regs,
                                     u64 ps_hash, u64 vs_hash) {
    // The 6-bit field can reach 63, so values above 32 are refused before the copy loop at the
    // end. A refusal leaves state unwritten.
    const u32 interpolants = Bits(regs[Reg::SpiPsInControl], 0, 6);
    if (regs[Reg::VgtShaderStagesEn] != 0 || interpolants > 32) {
        return false;
    }
    // Zeroing everything, padding included, makes unwritten targets and unused interpolant slots
    // identical between draws, whatever their registers hold.
    std::memset(static_cast<void*>(&state), 0, sizeof(state));
    state.ps_hash = ps_hash;
    state.vs_hash = vs_hash;
    state.stage_enable = regs[Reg::VgtShaderStagesEn];
    state.primitive_type = regs[Reg::VgtPrimitiveType];
    state.clip_control = regs[Reg::PaClClipCntl];
    state.mode_control = regs[Reg::PaSuScModeCntl];
    state.render_override = regs[Reg::DbRenderOverride];
    state.color_control = regs[Reg::CbColorControl];
    state.shader_mask = regs[Reg::CbShaderMask];
    state.target_mask = regs[Reg::CbTargetMask];
    state.color_export_format = regs[Reg::SpiShaderColFormat];
    state.depth_shader_control = regs[Reg::DbShaderControl];
    state.vs_out_control = regs[Reg::PaClVsOutCntl];
    state.step_rate_0 = regs[Reg::VgtInstanceStepRate0];
    state.step_rate_1 = regs[Reg::VgtInstanceStepRate1];
    state.ps_input_enable = regs[Reg::SpiPsInputEna];
    state.ps_input_address = regs[Reg::SpiPsInputAddr];
    state.interpolant_count = interpolants;
    state.z_export_format = regs[Reg::SpiShaderZFormat];
    state.depth_z_info = regs[Reg::DbZInfo];
    state.stencil_info = regs[Reg::DbStencilInfo];
    // Bit 0 says the depth read base is nonzero and bit 1 the same for stencil. With only the
    // stencil base set, 3 - 1 - 0 gives 2. The addresses themselves are left out, so moving a
    // buffer does not change the state.
    state.depth_base_presence =
        3 - (regs[Reg::DbZReadBase] == 0 ? 1 : 0) - (regs[Reg::DbStencilReadBase] == 0 ? 2 : 0);
    state.ps_resources = ResourcePair(regs, Reg::SpiShaderPgmLoPs);
    state.vs_resources = ResourcePair(regs, Reg::SpiShaderPgmLoVs);
    for (u32 i = 0; i < state.targets.size(); ++i) {
        Target& target = state.targets[i];
        target.blend_control = regs[Reg::CbBlend0Control + i];
        // Info and attributes are taken only for targets that are written, so stale registers of
        // other targets cannot split equal draws. Blend control is kept for all targets.
        if (ColorTargetWritten(regs, i)) {
            const AmdGpu::ColorBuffer& cb = regs.GetColorBuffer(i);
            state.bound_targets |= 1u << i;
            target.info = cb.Info();
            target.attrib = regs[Reg::CbColorBase(i) + AmdGpu::ColorBuffer::kAttrib];
        }
    }
    for (u32 i = 0; i < interpolants; ++i) {
        state.ps_input_controls[i] = regs[Reg::SpiPsInputCntl0 + i];
    }
    return true;
}

// Mixes only some of the fields, so states that differ elsewhere collide and must be told apart by
// full comparison.
u64 PreparedGraphicsState::Hash(const PreparedGraphicsState& state) {
    u64 h = (state.vs_hash * 0x9E3779B97F4A7C15ULL) ^ state.ps_hash;
    h ^= u64{state.targets[0].blend_control} << 32 | state.targets[0].info;
    h ^= u64{state.primitive_type} << 7;
    h ^= u64{state.depth_shader_control} << 49 | u64{state.target_mask} << 17;
    h ^= state.depth_z_info;
    h *= 0xD6E8FEB86659FD93ULL;
    // Folds the upper half into the lower, so the low bits also depend on the high ones.
    h ^= h >> 32;
    return h;
}

u64 PreparedPipelineOptions::Ways() const {
    // A setting of 0 becomes 1 way and 100 becomes 32, so a set is never empty.
    return std::clamp<u64>(ways_raw, 1, 32);
}

PreparedPipelineOptions PreparedPipelineOptions::FromEnvironment() {
    using namespace Common::Switch;
    PreparedPipelineOptions options;
    options.enabled = Exact(Env("ORVANE_PREPARED_PIPELINES"));
    options.verify = Exact(Env("ORVANE_PREPARED_PIPELINES_VERIFY"));
    options.tags = Flag(Env("ORVANE_PREPARED_TAGS"));
    options.lru = Flag(Env("ORVANE_PREPARED_LRU"));
    options.ways_raw = Unsigned(Env("ORVANE_PREPARED_WAYS"), 4);
    return options;
}

PreparedPipelineStats& PreparedStats() {
    static PreparedPipelineStats stats;
    return stats;
}

void PreparedPipelineTable::Create() {
    if (Created()) {
        return;
    }
    entries.resize(kSets * ways);
    tags.assign(kSets * ways, 0);
}

// Prefers a slot that is invalid or from another generation. Only a full set of current entries
// counts as an eviction.
size_t PreparedPipelineTable::ChooseWay(u64 hash, u64 generation) {
    const size_t first = SetStart(hash);
    for (size_t way = 0; way < ways; ++way) {
        const PreparedPipelineEntry& entry = entries[first + way];
        if (!entry.valid || entry.generation != generation) {
            return first + way;
        }
    }
    ++PreparedStats().evictions;
    if (!lru) {
        // The counter is shared by all sets: with 4 ways, a counter of 5 picks way 1.
        return first + victim_counter++ % ways;
    }
    if (raw_ways < 2) {
        return first;
    }
    size_t oldest = first;
    for (size_t way = 1; way < ways; ++way) {
        // The strict comparison keeps the lowest way on a tie: last uses 9, 4, 7, 4 pick way 1.
        if (entries[first + way].last_use < entries[oldest].last_use) {
            oldest = first + way;
        }
    }
    return oldest;
}

} // namespace Vulkan
