// The replay of a lean job's stretches on the back while it follows the
// job's channel: at the first draw record of a stretch a lean worker
// published, the back checks that the stretch still holds, resolves its
// materials and records it as one command into the draw scheduler (A2 mode
// 1), then brings its register mirror to the state after the stretch's last
// draw so that the follow skips the stretch's records. In A2 mode 2 nothing
// is replayed: the materials are resolved, what the stretch would write into
// the GPU-direct records is filed for the draw path to compare, and the
// follow executes the records under verification (vk_a2_lean_verify.h).
//
// The steps follow the A2 back's replay (vk_a2_back.h), over the same
// `BackServices`, with the texel synchronisation of the stretch's formatted
// buffers before it and the commit of the descriptor sets of batches that
// bind a pipeline's descriptor heap (a stretch whose sets cannot all be
// committed runs record by record: its batches would bind no set). A
// stretch with a secondary command buffer is replayed by executing it when
// the rendering in progress and the bindless set fit it, else by recording
// its batches (`g_sec_c` counts which and why). The material memo answers
// for a material before its draw record is read again. Materials the worker
// resolved through the texture table stand in for the back's own while the
// table, the bindless set and the texture cache's generations are those it
// resolved them under (in the table's verify mode the back resolves them
// again and compares). Its counters are the lean statistics' ("Lean L3:
// ... back: published", AmdGpu::LeanStats::g_l3).
#pragma once

#include <functional>

#include "common/types.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/renderer_vulkan/a2/vk_a2_back.h"

namespace AmdGpu::Lean {
struct JobSlot;
}

namespace Vulkan::A2 {

// What the replay reads and changes of the back beside the services: its
// register mirror and context epoch (null: none) and the job channel, where
// the stretch's material entries name draw records.
struct LeanReplayBack {
    AmdGpu::Regs* mirror = nullptr;
    u64* epoch = nullptr;
    const AmdGpu::CpSplit::Channel* job = nullptr;
    // Commits the descriptor sets of the stretch's batches that bind a
    // pipeline's descriptor heap; false when the heap is exhausted (empty:
    // `CommitSets` over the pipelines' own heaps).
    std::function<bool(StretchCmds&)> commit_sets;
    // The texture table's mode (ORVANE_TEX_TABLE: 0 off, 2 verify) and
    // whether it keeps image epochs (ORVANE_TEX_TABLE_V2).
    u32 tex_table_mode = 0;
    bool tex_table_v2 = false;
};

// Stretch `index` of `slot`, met at its first draw record `first`: replayed
// (the follow releases its records at once), verify (mode 2: the follow runs
// them under verification) or fallback (they run one by one). A stretch
// replayed has its tick cell set to the recording's tick.
AmdGpu::LeanReplay LeanReplayStretch(BackServices& services, u32 mode, LeanReplayBack& back,
                                     const AmdGpu::Lean::JobSlot& slot, u32 index,
                                     const AmdGpu::CpSplit::RecordHeader& first);

// Installs the follow's replay and mode-2 verification hooks over the A2
// back's services (InstallRoute, vk_a2_route.h, calls it).
void InstallLeanFollowHooks(VideoCore::BufferCache& buffer_cache);

} // namespace Vulkan::A2
