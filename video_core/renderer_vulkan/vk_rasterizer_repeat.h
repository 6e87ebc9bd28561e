// The draw-repeat memo (ORVANE_DRAW_REPEAT): a draw whose pipeline, buffer,
// image and sampler descriptors and used user data equal those of the
// previous full draw, with nothing recorded in between and no cache
// generation or epoch moved, skips the binding of its resources and takes
// the previous draw's binding product again (only the push data is rebuilt
// from the registers). Mode 1 repeats, mode 2 (verify) binds in full and
// compares with what a repeat would have produced. It works with the
// texture bind memo in memo mode and the render-state memo, over the
// scheduler's recording worker (which counts every recorded command).
//
// The Rasterizer's DrawRepeatMatch, DrawRepeatApply, DrawRepeatVerify and
// DrawRepeatStore (vk_rasterizer_repeat.cpp) make it up; the pure rules are
// here for the tests.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer_binding.h"

namespace Vulkan::RepeatRules {

inline constexpr u32 kKeyWords = 1024;
inline constexpr u8 kStrikes = 4;
inline constexpr u8 kCoolDown = 28;
inline constexpr u64 kSummaryEvery = u64{1} << 21;

// Ineligibility reasons (index into the counters' `why`).
enum Reason : u8 { Global = 0, Dma, Written, Formatted, Special, ImageWritten, Flatbuf };

// Evaluates a pipeline's eligibility over its present stages (null entries
// skipped), into `bytes` (eligibility, reason, special type).
void Evaluate(std::span<const Shader::Info* const> stages, bool heap, RepeatBytes& bytes);

// A key miss of the pipeline: its strikes grow; at kStrikes they restart
// and a cool-down of kCoolDown draws begins. Returns whether it began.
bool Strike(RepeatBytes& bytes);
// A draw of a pipeline in cool-down: true (and one draw less) when it is
// not to be tried.
bool Gated(RepeatBytes& bytes);

// Appends the key words of one stage (buffer V#s, image T#s, sampler S#s,
// then the used user-data words); false when they do not fit kKeyWords.
bool AppendStageKey(const Shader::Info& info, std::vector<u32>& key);

} // namespace Vulkan::RepeatRules

namespace Vulkan {

// What must not have moved between the stored draw and a repeat.
struct RepeatSnapshot {
    u64 dirty_epoch{};
    u64 image_epoch{};
    u64 mapping_epoch{};
    u64 structure_gen{};
    u64 sampler_gen{};
    u64 border{};
    bool operator==(const RepeatSnapshot&) const = default;
};

struct DrawRepeatCounters {
    u64 draws, repeats, ineligible, pipeline, key, render_state, recorded_between, dirty_epoch,
        image_epoch, cache_gen, other, gated, verified, mismatches;
    std::array<u64, 7> why;
};

class GraphicsPipeline;

struct DrawRepeatState {
    std::array<std::vector<u32>, 2> keys;
    u32 current = 0;
    RepeatSnapshot now{};
    RepeatSnapshot stored{};
    bool valid = false;
    bool recordable = false;
    const GraphicsPipeline* pipeline = nullptr;
    u64 recorded = 0;
    PushData push{};
    // The product of the last full binding (taken right after it) and that
    // of the stored draw.
    ResourceBinder::Product pending;
    ResourceBinder::Product product;
    bool pending_ok = false;
    u32 images_before = 0;
    DrawRepeatCounters counters{};
    u32 mismatch_lines = 0;
    bool first_logged = false;
};

} // namespace Vulkan
