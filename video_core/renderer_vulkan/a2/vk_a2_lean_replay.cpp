// The replay of a lean job's stretches during the back's follow (see
// vk_a2_lean_replay.h).
#include "video_core/renderer_vulkan/a2/vk_a2_lean_replay.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_verify.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_xl.h"
#include "video_core/renderer_vulkan/native/vk_a2_slot_verify.h"
#include "video_core/renderer_vulkan/a2/vk_a2_workers.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::A2 {

namespace {

using AmdGpu::LeanReplay;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;
using AmdGpu::LeanStats::Back;
using AmdGpu::LeanStats::g_l3;
using AmdGpu::LeanStats::L3;

constexpr u32 kLeanColourDraws = 8;
// A stretch whose deltas write the border colour table's address keeps its
// materials from being resolved ahead.
constexpr u32 kLeanBorderColourLo = 0xA020;
constexpr u32 kLeanBorderColourHi = 0xA021;
// Texture-table verify mode logs its first this many mismatches.
constexpr u64 kTexVerifyLogged = 8;

// Image ids one stretch's materials resolve to (the back thread's).
thread_local std::vector<u32> t_lean_images;

// The draw record at job channel position `pos`, padding skipped; null when
// none is published there.
const RecordHeader* DrawAt(const AmdGpu::CpSplit::Channel& job, u64 pos) {
    while (pos < job.PublishedPos()) {
        const auto* record = reinterpret_cast<const RecordHeader*>(job.RingAt(pos));
        if (record->Type() != RecordType::Padding) {
            return record->Type() == RecordType::Draw ? record : nullptr;
        }
        pos += record->size;
    }
    return nullptr;
}

// Whether the images whose materials the worker resolved through the
// texture table are still those it saw: always without the table's image
// epochs or while no image was killed since; else each (image, epoch) pair
// of the stretch must still hold.
bool EpochsCurrent(const Stretch& stretch, bool v2) {
    if (!v2 ||
        VideoCore::TexTable::g_kill_seq.load(std::memory_order_acquire) == stretch.kill_sequence) {
        return true;
    }
    for (const u64 entry : stretch.image_epochs) {
        const u32 id = static_cast<u32>(entry >> 32);
        const u32 epoch = static_cast<u32>(entry);
        const auto& cell = VideoCore::TexTable::g_img_ep[id % VideoCore::TexTable::g_img_ep.size()];
        if (cell.load(std::memory_order_acquire) != epoch) {
            return false;
        }
    }
    return true;
}

bool TableStillCurrent(const Stretch& stretch, bool v2) {
    return VideoCore::TexTable::g_gen.load(std::memory_order_acquire) == stretch.table_generation &&
           EpochsCurrent(stretch, v2);
}

// The materials the worker resolved through the texture table may stand in
// for the back's own: the table, the bindless set and the texture cache's
// generations are those it resolved them under.
bool PreResolvedCurrent(BackServices& services, const Stretch& stretch, bool v2) {
    return stretch.resolved_mask != 0 && stretch.bindless_set >= 0 &&
           services.BindlessSetIndex() == static_cast<u64>(stretch.bindless_set) &&
           services.TableGenerationsCurrent() && TableStillCurrent(stretch, v2);
}

// Texture-table verify mode: the back resolved material `i` again; its
// block and counts must be the worker's.
void VerifyPreResolved(const Stretch& stretch, u32 i, const std::array<u8, 128>& worker,
                       const std::array<u32, 2>& worker_pair, const std::array<u8, 128>& back,
                       const std::array<u32, 2>& back_pair, bool v2) {
    AmdGpu::LeanStats::BackCounters& window = AmdGpu::LeanStats::BackBlock();
    if (!TableStillCurrent(stretch, v2)) {
        window.back.Add(Back::TexStale);
        return;
    }
    window.cumulative.Add(AmdGpu::LeanStats::BackCumulative::TexVerify);
    std::array<u32, 32> a{};
    std::array<u32, 32> b{};
    std::memcpy(a.data(), worker.data(), sizeof(a));
    std::memcpy(b.data(), back.data(), sizeof(b));
    const u32 sampler_base = static_cast<u32>(std::clamp(Shader::g_bl_img_max, 0, 32));
    bool differs = worker_pair != back_pair;
    for (u32 k = 0; !differs && k < std::min<u32>(worker_pair[0], 32); ++k) {
        differs = a[k] != b[k];
    }
    for (u32 k = sampler_base; !differs && k < std::min<u32>(sampler_base + worker_pair[1], 32);
         ++k) {
        differs = a[k] != b[k];
    }
    if (!differs) {
        return;
    }
    const u64 bad = window.cumulative.Get(AmdGpu::LeanStats::BackCumulative::TexVerifyBad);
    window.cumulative.Add(AmdGpu::LeanStats::BackCumulative::TexVerifyBad);
    if (bad < kTexVerifyLogged && Common::Log::ShouldLog(Common::Log::Level::Warning)) {
        LOG_WARNING(Render,
                    "q8 texture table VERIFY BAD: material {} ({} / {} images, {} / {} samplers)",
                    i, worker_pair[0], back_pair[0], worker_pair[1], back_pair[1]);
    }
}

// Resolves the stretch's materials into its colour-variant blocks and
// `pairs`; false when they cannot all be resolved on the back's current
// bindless set. Materials the worker resolved through the texture table are
// taken as they are while they still hold (`pre_used` then set), resolved
// again and compared in the table's verify mode.
bool ResolveMaterials(BackServices& services, const LeanReplayBack& back, const Stretch& stretch,
                      const AmdGpu::Lean::StretchSide& side,
                      std::array<std::array<u32, 2>, kLeanColourDraws>& pairs, bool& pre_used) {
    if (back.job == nullptr || stretch.materials.size() > kLeanColourDraws ||
        !services.ColourAllowed()) {
        return false;
    }
    for (const auto& [reg, value] : side.deltas) {
        if (reg == kLeanBorderColourLo || reg == kLeanBorderColourHi) {
            return false;
        }
    }
    const u64 set_index = services.BindlessSetIndex();
    const bool pre_current = PreResolvedCurrent(services, stretch, back.tex_table_v2);
    if (stretch.resolved_mask != 0 && !pre_current) {
        AmdGpu::LeanStats::BackBlock().back.Add(Back::TexRejectedGen);
    }
    for (u32 i = 0; i < stretch.materials.size(); ++i) {
        const MaterialEntry& entry = stretch.materials[i];
        std::array<u8, 128>& block = stretch.cmds->variant_blocks[i];
        const bool pre = pre_current && (stretch.resolved_mask >> i & 1) != 0 &&
                         i < stretch.material_counts.size();
        std::array<u8, 128> worker_block{};
        std::array<u32, 2> worker_pair{};
        if (pre) {
            AmdGpu::LeanStats::BackBlock().back.Add(Back::TexPrePublished);
            pairs[i] = {stretch.material_counts[i][0], stretch.material_counts[i][1]};
            pre_used = true;
            if (back.tex_table_mode != 2) {
                continue;
            }
            worker_block = block;
            worker_pair = pairs[i];
            pairs[i] = {};
        }
        // The memo knows the material of the pipeline and its words: the
        // draw record is not read again (nor, in verify mode, compared).
        if (services.MaterialMemo(entry, block, pairs[i], t_lean_images)) {
            g_l3.Add(L3::MaterialResolves);
            continue;
        }
        const RecordHeader* record = DrawAt(*back.job, entry.position);
        AmdGpu::CpSplit::DrawRecordHead head{};
        if (record == nullptr || record->PayloadBytes() < sizeof(head)) {
            return false;
        }
        std::memcpy(&head, record->Payload(), sizeof(head));
        AmdGpu::CpSplit::BoundStages stages{};
        if (AmdGpu::CpSplit::ReadStages(record->Payload() + sizeof(head),
                                        record->PayloadBytes() - sizeof(head), head.stage_count,
                                        stages) == nullptr) {
            return false;
        }
        g_l3.Add(L3::MaterialResolves);
        if (!services.ResolveMaterial(entry, stages, block, pairs[i], t_lean_images)) {
            return false;
        }
        if (pre) {
            VerifyPreResolved(stretch, i, worker_block, worker_pair, block, pairs[i],
                              back.tex_table_v2);
        }
    }
    if (back.tex_table_mode != 0) {
        services.TexTableTouch();
    }
    return services.BindlessSetIndex() == set_index;
}

// The verification's reads of the buffer cache and guest memory.
class LeanVerifyCacheSources final : public LeanVerifySources {
public:
    explicit LeanVerifyCacheSources(VideoCore::BufferCache& cache_) : cache{cache_} {}
    u64 BufferGeneration() override {
        return cache.Generation();
    }
    bool BufferAt(u64 address, u32 tag, u64& guest_base) override {
        const VideoCore::Buffer* buffer = cache.NativeBufferAt(address, 0, tag);
        if (buffer == nullptr) {
            return false;
        }
        guest_base = buffer->CpuAddr();
        return true;
    }
    u64 Clamp(u64 address, u64 size) override {
        return runtime_memory_clamp(address, size);
    }
    std::span<const u8> PipelineKey(const void* pipeline) override {
        const WorkerServices& services = GetWorkerServices();
        return services.pipeline_key && pipeline != nullptr ? services.pipeline_key(pipeline)
                                                            : std::span<const u8>{};
    }

private:
    VideoCore::BufferCache& cache;
};

VideoCore::BufferCache* g_lean_cache = nullptr;
// One follow at a time runs on the back; its verification state.
thread_local LeanVerifyState t_lean_verify;

u32 JobIndex(const AmdGpu::Lean::JobSlot& slot) {
    const AmdGpu::Lean::Pool* pool = AmdGpu::Liverpool::lean_pool;
    if (pool == nullptr || &slot < pool->slots.data() ||
        &slot >= pool->slots.data() + pool->slots.size()) {
        return ~0u;
    }
    return static_cast<u32>(&slot - pool->slots.data());
}

LeanReplay FollowReplay(AmdGpu::Liverpool& self, AmdGpu::Lean::JobSlot& slot, u32 index,
                        const RecordHeader& first) {
    BackServices* services = CurrentBackServices();
    const u32 job = JobIndex(slot);
    if (services == nullptr || job == ~0u) {
        return LeanReplay::Fallback;
    }
    AmdGpu::Liverpool::BackRegs* mirror = self.MutableBackMirror();
    LeanReplayBack back{mirror != nullptr ? &mirror->regs : nullptr,
                        mirror != nullptr ? &mirror->context_epoch : nullptr,
                        AmdGpu::Liverpool::lean_pool->channels[job].get(),
                        {},
                        VideoCore::TexTable::Mode(),
                        VideoCore::TexTable::V2()};
    if (t_lean_verify.stretch != nullptr) {
        // A verification the previous follow left open ends with it.
        t_lean_verify = {};
    }
    return LeanReplayStretch(*services, CurrentBackMode(), back, slot, index, first);
}

void FollowVerify(AmdGpu::Liverpool& self, AmdGpu::Lean::JobSlot& slot, u32 index,
                  const RecordHeader& draw, bool after) {
    const AmdGpu::Liverpool::BackRegs* mirror = self.BackMirror();
    if (mirror == nullptr || g_lean_cache == nullptr) {
        return;
    }
    LeanVerifyCacheSources sources{*g_lean_cache};
    LeanVerifyFollow(t_lean_verify, slot, index, mirror->regs, draw, after, sources);
}

// The replay's phases in the back's window, with the back-cycle accounts
// on: each phase ends where the next begins.
class ReplayPhases {
public:
    ReplayPhases() : on{BackCyclesEnabled()}, last{on ? AmdGpu::CpSplit::Tsc() : 0} {}
    void End(AmdGpu::LeanStats::Back phase) {
        if (!on) {
            return;
        }
        const u64 now = AmdGpu::CpSplit::Tsc();
        AmdGpu::LeanStats::BackBlock().back.Add(phase, now - last);
        last = now;
    }

private:
    bool on;
    u64 last;
};

// Every this many secondaries executed, the secondaries' counters are
// logged.
constexpr u64 kSecondaryLogEvery = 65536;

// Records the stretch into the draw scheduler: its secondary, when it has
// one the rendering in progress and (with materials) the bindless set in use
// fit, else its batches. Returns the recording's tick.
u64 RecordStretch(BackServices& services, const Stretch& stretch) {
    if (stretch.secondary == VK_NULL_HANDLE) {
        if (SecondaryMode()) {
            g_sec_c.closure_none.fetch_add(1, std::memory_order_relaxed);
        }
        return services.RecordReplay(stretch.cmds, stretch.cmds->set);
    }
    if (!stretch.materials.empty() &&
        services.BindlessSetIndex() != static_cast<u64>(stretch.secondary_set)) {
        g_sec_c.closure_set_moved.fetch_add(1, std::memory_order_relaxed);
        return services.RecordReplay(stretch.cmds, stretch.cmds->set);
    }
    if (!services.SecondaryFits(stretch)) {
        g_sec_c.closure_pass_differs.fetch_add(1, std::memory_order_relaxed);
        return services.RecordReplay(stretch.cmds, stretch.cmds->set);
    }
    const u64 tick = services.RecordSecondary(stretch.cmds, stretch.secondary);
    const u64 executed = g_sec_c.executed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (executed % kSecondaryLogEvery == 0 && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan,
                 "A2 secondaries: recorded {} skipped (no pool {} l4g set {}) executed {} "
                 "closure (none {} set moved {} pass differs {}) pool resets {}",
                 g_sec_c.recorded.load(), g_sec_c.not_recorded.load(), g_sec_c.skipped.load(),
                 executed, g_sec_c.closure_none.load(), g_sec_c.closure_set_moved.load(),
                 g_sec_c.closure_pass_differs.load(), g_sec_c.pool_resets.load());
    }
    return tick;
}

} // namespace

LeanReplay LeanReplayStretch(BackServices& services, u32 mode, LeanReplayBack& back,
                             const AmdGpu::Lean::JobSlot& slot, u32 index,
                             const RecordHeader& first) {
    const AmdGpu::Lean::PublishedStretch* published =
        index < slot.stretches.size() ? slot.stretches[index].get() : nullptr;
    const Stretch* stretch = published != nullptr ? TranslatedStretch(*published) : nullptr;
    const auto fallback = [&] {
        if (mode == 2) {
            LeanVerifySkipped();
        }
        return LeanReplay::Fallback;
    };
    if (stretch == nullptr || !stretch->cmds || index >= slot.sides.size()) {
        return fallback();
    }
    const AmdGpu::Lean::StretchSide& side = slot.sides[index];
    if (mode == 2) {
        g_l3.Add(L3::WouldA2, stretch->draws);
    }

    // Validity.
    if (services.OcclusionActive()) {
        g_l3.Add(L3::RejectedOcclusion);
        return fallback();
    }
    if (mode == 1) {
        for (const auto& [address, size] : stretch->texel_ranges) {
            g_l3.Add(L3::FormattedTexelSyncs);
            if (!services.SyncTexel(address, size)) {
                g_l3.Add(L3::FormattedRejected);
                return fallback();
            }
        }
    }
    if (services.BufferGeneration() != stretch->buffer_generation) {
        g_l3.Add(L3::RejectedBufferGen);
        return fallback();
    }
    // Indirect records a shader wrote, or past their indices, take the draw
    // path, whose clamp pass bounds them.
    if (!stretch->indirect_records.empty() &&
        !services.IndirectRecordsBounded(stretch->indirect_records)) {
        return fallback();
    }
    if (mode == 1) {
        services.SwitchStream0();
    }

    // Materials.
    ReplayPhases phases;
    std::array<std::array<u32, 2>, kLeanColourDraws> pairs{};
    bool pre_used = false;
    t_lean_images.clear();
    if (!stretch->materials.empty()) {
        if (!ResolveMaterials(services, back, *stretch, side, pairs, pre_used)) {
            g_l3.Add(L3::RejectedMaterial);
            return fallback();
        }
        if (mode == 2) {
            GetSlotVerifyMap().FileStretch(stretch->cmds->slot_writes, stretch->draws,
                                           stretch->cmds->variant_blocks, pairs);
            g_l3.Add(L3::SlotWordsFiled, stretch->cmds->slot_writes.size());
            return LeanReplay::Verify;
        }
        stretch->cmds->set = services.BindlessCommit();
    } else if (mode == 2) {
        return LeanReplay::Verify;
    }
    if (mode != 1) {
        return LeanReplay::Fallback;
    }
    const bool committed =
        back.commit_sets ? back.commit_sets(*stretch->cmds) : CommitSets(*stretch->cmds);
    if (!committed) {
        g_l3.Add(L3::RejectedMaterial);
        return LeanReplay::Fallback;
    }
    phases.End(Back::MaterialResolveCycles);

    if (A2BarrierNeeded()) {
        services.GlobalBarrier();
        A2BarrierNeeded() = false;
    }
    AmdGpu::CpSplit::DrawRecordHead head{};
    if (first.PayloadBytes() >= sizeof(head)) {
        std::memcpy(&head, first.Payload(), sizeof(head));
    }
    if (back.epoch != nullptr) {
        *back.epoch = head.context_epoch;
    }
    services.BeginStretch(head.draw.pipeline);
    // The texture table may have moved while the materials were resolved.
    if (pre_used && back.tex_table_mode != 2 && !TableStillCurrent(*stretch, back.tex_table_v2)) {
        AmdGpu::LeanStats::BackBlock().back.Add(Back::TexRejectedGen);
        g_l3.Add(L3::RejectedTarget);
        services.EndStretch();
        return LeanReplay::Fallback;
    }
    if (pre_used && back.tex_table_v2) {
        for (const u64 entry : stretch->image_epochs) {
            t_lean_images.push_back(static_cast<u32>(entry >> 32));
        }
    }
    if (!stretch->materials.empty() && !services.ImagesSafe(t_lean_images)) {
        g_l3.Add(L3::RejectedTarget);
        services.EndStretch();
        return LeanReplay::Fallback;
    }
    phases.End(Back::PassBeginCycles);
    const u64 tick = RecordStretch(services, *stretch);
    if (stretch->tick) {
        stretch->tick->store(tick, std::memory_order_release);
    }
    if (published->tick && published->tick != stretch->tick) {
        published->tick->store(tick, std::memory_order_release);
    }
    StampLaneProbes(*stretch, tick);
    services.EndStretch();
    phases.End(Back::RecordCycles);
    if (back.mirror != nullptr) {
        for (const auto& [reg, value] : side.deltas) {
            if (reg < AmdGpu::kNumRegs) {
                back.mirror->Set(reg, value);
            }
        }
    }
    if (back.epoch != nullptr) {
        *back.epoch = side.state_word;
    }
    phases.End(Back::DeltaCycles);
    g_l3.Add(L3::Published);
    g_l3.Add(L3::PublishedDraws, stretch->draws);
    return LeanReplay::Replayed;
}

void InstallLeanFollowHooks(VideoCore::BufferCache& buffer_cache) {
    g_lean_cache = &buffer_cache;
    AmdGpu::Liverpool::lean_follow_hooks = {&FollowReplay, &FollowVerify};
}

} // namespace Vulkan::A2
