// The bind-memo statistics (ORVANE_BIND_MEMO_STATS): whether a memo of whole
// stage bindings (buffers, images and samplers of one stage) would pay,
// measured without changing what is bound. Every stage is bound normally by
// ResourceBinder::BindStageMemoStats, which around that binding compares
// the stage's keys with a snapshot of the previous binding of the same
// pipeline stage, decides whether a memo would have hit (and why not), and
// checks afterwards whether a replay of the snapshot would have produced
// the same descriptors; every 16th stage it times each phase with the
// time-stamp counter. ResourceBinder::BindMemoEndDraw closes each draw and
// dispatch and, every 262,144 of them, logs the three summary lines
// ("BindMemoStats" twice, "BindMemoCost") and starts a new window.
//
// The counters and the lines are here for the tests; the snapshots live in
// vk_rasterizer_memo_stats.cpp (one record per process, one binding thread
// at a time).
#pragma once

#include <array>
#include <string>

#include "common/types.h"

namespace Vulkan::BindMemo {

inline constexpr u64 kWindow = 0x40000;
inline constexpr u64 kTimedEvery = 16;

// Stage classes: logical stage 3 "vs", 0 "ps", 5 "cs", the others "other".
u32 ClassOf(u32 logical_stage);

struct Window {
    u64 binds{}, stages{}, draws{}, whole_key{}, whole_would{}, dma_stages{};
    std::array<u64, 4> class_stages{}, class_key{}, class_would{};
    u64 buf_key{}, buf_would{}, tex_key{}, tex_would{}, transit_needed{};
    std::array<u64, 4> buf_miss{}; // excluded, buf_gen, tex_gen, dirty_page
    std::array<u64, 7> tex_miss{}; // excluded, tex_gen, smp_gen, uid, backing, dirty_image, flags
    u64 buf_slots{}, buf_matched{}, img_slots{}, img_matched{}, smp_slots{}, smp_matched{};
    u64 mm_buf{}, mm_upload{}, mm_img{}, mm_smp{}, layout_diff{};
    u64 compared_buf{}, compared_smp{};
    // Costs (TSC cycles unless a count; timed calls only).
    u64 timed{}, tsc_overhead{}, key_buf{}, key_tex{};
    u64 check_buf_n{}, check_buf{}, check_tex_n{}, check_tex{};
    u64 replay_buf_n{}, replay_buf{}, replay_tex_n{}, replay_tex{};
    u64 full_buf_hit_n{}, full_buf_hit{}, full_buf_hit_fixed{}, full_buf_miss_n{}, full_buf_miss{};
    u64 full_tex_hit_n{}, full_tex_hit{}, full_tex_miss_n{}, full_tex_miss{};
};

// What a window is measured against: presented frames, the buffer cache's
// generation, the texture cache's structure and sampler generations, the
// TSC and the steady clock (ns).
struct Baselines {
    u64 frames{}, buffer_gen{}, prepared_gen{}, sampler_gen{}, tsc{}, ns{};
};

// The three summary lines of a window that began at `base` and ends at
// `now`.
std::array<std::string, 3> SummaryLines(const Window& w, const Baselines& base,
                                        const Baselines& now);

// The process-wide window (read by the tests; the binding thread writes).
const Window& CurrentWindow();

} // namespace Vulkan::BindMemo
