// The draw-repeat memo (ORVANE_DRAW_REPEAT): a draw whose pipeline, buffer,
// image and sampler descriptors and used user data equal those of the
// previous full draw, with nothing recorded in between and no cache
// generation or epoch moved, skips the binding of its resources and takes
// the previous draw's binding product again (only the push data is rebuilt
// from the registers). Mode 1 repeats, mode 2 (verify) binds in full and
// compares with what a repeat would have produced. It works with the
// texture bind memo in memo mode and the render-state memo, over the
// scheduler's recording worker (which counts every recorded command). The
// heap mode (ORVANE_DRAW_REPEAT_HEAP) also repeats draws whose heap-window
// buffers moved inside their stored buffers and draws with user clip planes
// (uploaded again for each repeat).
//
// The Rasterizer's DrawRepeatMatch, DrawRepeatApply, DrawRepeatVerify and
// DrawRepeatStore (vk_rasterizer_repeat.cpp) make it up; the pure rules are
// here for the tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"

namespace Vulkan::RepeatRules {

inline constexpr u32 kKeyWords = 1024;
inline constexpr u8 kStrikes = 4;
inline constexpr u8 kCoolDown = 28;
inline constexpr u64 kSummaryEvery = u64{1} << 21;

// Ineligibility reasons (index into the counters' `why`).
enum Reason : u8 { Global = 0, Dma, Written, Formatted, Special, ImageWritten, Flatbuf };

// Evaluates a pipeline's eligibility over its present stages (null entries
// skipped), into `bytes` (eligibility, reason, special type; with `census`
// also the liftable byte: ineligible, and every obstacle a flat buffer).
void Evaluate(std::span<const Shader::Info* const> stages, bool heap, RepeatBytes& bytes,
              bool census = false);

// A key miss of the pipeline: its strikes grow; at kStrikes they restart
// and a cool-down of kCoolDown draws begins. Returns whether it began.
bool Strike(RepeatBytes& bytes);
// A draw of a pipeline in cool-down: true (and one draw less) when it is
// not to be tried.
bool Gated(RepeatBytes& bytes);

// Appends the key words of one stage (buffer V#s, image T#s, sampler S#s,
// then the used user-data words); false when they do not fit kKeyWords.
bool AppendStageKey(const Shader::Info& info, std::vector<u32>& key);

// The heap mode's key (ORVANE_DRAW_REPEAT_HEAP). A guest-type buffer based
// in the heap window with a non-zero size is a heap-window buffer: it enters
// the key with its address replaced by 1, so a draw that binds the same
// buffers at other places of the window still matches, and its V# is kept
// for the match's range checks. The user-data words stay out of the key
// (the push data is rebuilt from them on every repeat); the heap mask and
// the buffer count end it (AppendHeapKeyEnd).
struct HeapKey {
    std::vector<AmdGpu::Buffer> heap_buffers;
    u64 heap_mask = 0;
    u32 buffers = 0;
    // A formatted guest buffer over 64 MiB, one based at a cached image, or
    // a formatted heap-window buffer: the draw is not stored.
    bool image_backed = false;
    void Clear() {
        heap_buffers.clear();
        heap_mask = 0;
        buffers = 0;
        image_backed = false;
    }
};
inline constexpr u64 kImageBackedBytes = u64{64} << 20;
// `is_image(base)`: whether a texture-cache image lies at guest address
// `base`. False when the words do not fit kKeyWords, or for a heap-window
// buffer past the draw's 64th buffer, which the mask cannot mark.
bool AppendStageKeyHeap(const Shader::Info& info, std::vector<u32>& key, HeapKey& heap,
                        const std::function<bool(u64)>& is_image);
bool AppendHeapKeyEnd(const HeapKey& heap, std::vector<u32>& key);

// The dynamic entry of one heap-window buffer of a repeat: the descriptor
// the stored binding takes and the misalignment its push-data offset byte
// takes. Empty when the buffer's range is not wholly inside the stored
// buffer (`buffer_base`, `buffer_size`), its misalignment is not a multiple
// of 4 below 256, or nothing of it is mapped (`mapped` is the mapped prefix
// of its binding size, as the full binding cuts it).
struct DynamicEntry {
    vk::Buffer buffer;
    u64 offset{};
    u64 range{};
    u8 misalignment{};
};
std::optional<DynamicEntry> HeapEntry(const AmdGpu::Buffer& sharp, u64 mapped, vk::Buffer buffer,
                                      u64 buffer_base, u64 buffer_size, u32 alignment,
                                      u64 range_limit);
// The same words without a limit (the input-repeat statistics' input
// words).
void AppendStageInputs(const Shader::Info& info, std::vector<u32>& words);

// The input-repeat statistics of the split channel's direct draw records
// (ORVANE_DRAW_REPEAT_STATS): how often a draw has the previous draw's
// pipeline, its input words too, and nothing moved besides (the dirty
// epoch, the buffer and texture caches' generations, the scheduler's
// tick), and for the same-input draws which of the four moved. A
// "DrawRepeat" line every kInputRepeatWindow draws, then the counts
// restart. Kept by the back thread's rasterizer.
inline constexpr u64 kInputRepeatWindow = u64{1} << 21;
struct InputRepeatMarks {
    u64 dirty_epoch{};
    u64 buffer_gen{};
    u64 texture_gen{};
    u64 tick{};
};
class InputRepeatStats {
public:
    struct Counters {
        u64 draws{};
        u64 same_pipeline{};
        u64 same_inputs{};
        u64 unchanged{};
        // Same-input draws whose dirty epoch, buffer generation, texture
        // generation, tick moved.
        std::array<u64, 4> broken{};
    };
    // One draw of `pipeline` with `words` at `marks`; at a window's end the
    // line (built only when `build_line`), and the counts restart.
    std::optional<std::string> Note(const void* pipeline, std::span<const u32> words,
                                    const InputRepeatMarks& marks, bool build_line);
    const Counters& Current() const {
        return counters;
    }

private:
    Counters counters{};
    const void* last_pipeline{};
    std::vector<u32> last_words;
    InputRepeatMarks last{};
};

// The flat census's class of a globally eligible draw: 0 an eligible
// pipeline, 1 one ineligible for flat buffers alone, -1 not counted.
int CensusClass(const RepeatBytes& bytes);

// Appends the flat census key of one stage: its buffer, image and sampler
// descriptors, the used user-data words, the marker kCensusMarker and the
// user-data words past the first 16 (which a flat buffer's contents are
// fetched through).
inline constexpr u32 kCensusMarker = 0xF1A7F1A7;
void AppendCensusKey(const Shader::Info& info, std::vector<u32>& key);

// The text a verify mismatch names as what recorded during the full
// binding: the draw's trace, or " (outside the bindings)" when it is empty.
std::string RecordedBy(const std::string& trace);
// Appends " tex(stage {stage})" to the trace: texture binding recorded.
void AppendTextureToken(std::string& trace, u32 stage);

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

// The flat census (ORVANE_DRAW_REPEAT_FLAT_CENSUS, statistics only): how
// often the draws of eligible pipelines ([0]) and of pipelines ineligible
// for flat buffers alone ([1]) follow a draw of the same pipeline, and how
// many of those would repeat (same census key, nothing moved). Class 0
// checks the census against the memo's real repeats; class 1 is what a
// lift of the flat buffers would gain. Process-wide, zeroed each window.
struct FlatCensusCounters {
    std::array<u64, 2> draws;
    std::array<u64, 2> textured;       // draws with an image bound
    std::array<u64, 2> same;           // previous draw, same pipeline
    std::array<u64, 2> match;          // and key and snapshot equal
    std::array<u64, 2> match_textured; // of those, textured
    u64 formatted;                     // formatted guest-type bindings
    u64 image_backed;                  // of those, based at a cached image
    // Ineligible draws of reason special, by first special type (guest,
    // flat, bda, fault, gds, lds, clip, other).
    std::array<u64, 8> special_types;
};
FlatCensusCounters& FlatCensus();

// The previous census draw of a rasterizer; the key built alternates
// between the two lists.
struct FlatCensusChain {
    std::array<std::vector<u32>, 2> keys;
    u32 current = 0;
    const void* pipeline = nullptr;
    u64 draw = 0;
    RepeatSnapshot snapshot{};
};

// Counts one draw of census class `klass` (RepeatRules::CensusClass) of
// `pipeline`, draw number `draw` of the rasterizer, whose present stages
// are `stages`; `is_image(base)` tells whether a texture-cache image lies
// at guest address `base`.
void NoteFlatCensus(FlatCensusChain& chain, FlatCensusCounters& counters,
                    std::span<const Shader::Info* const> stages, const void* pipeline, u64 draw,
                    const RepeatSnapshot& now, int klass, const std::function<bool(u64)>& is_image);

struct DrawRepeatCounters {
    u64 draws, repeats, ineligible, pipeline, key, render_state, recorded_between, dirty_epoch,
        image_epoch, cache_gen, other, gated, heap, verified, mismatches, heap_repeats,
        clip_refused, clip_repeats, kept_emissions, kept_keys, kept_inputs;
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
    // The stored draw pushed its product's descriptors (its heap-window
    // entries patched in) and `push` on the legacy route, on the command
    // buffer of `pushed_tick`, through the layout of `pipeline`.
    bool pushed = false;
    u64 pushed_tick = 0;
    // The record state's hand-outs then (see Scheduler::RecordState).
    u64 pushed_hand_outs = 0;
    // The descriptors it pushed at its heap-window bindings.
    std::vector<vk::DescriptorBufferInfo> pushed_heap;
    // The product of the last full binding (taken right after it) and that
    // of the stored draw.
    ResourceBinder::Product pending;
    ResourceBinder::Product product;
    // Verify mode: what a repeat would have bound (the product, patched).
    ResourceBinder::Product expected;
    bool pending_ok = false;
    u32 images_before = 0;
    DrawRepeatCounters counters{};
    u32 mismatch_lines = 0;
    bool first_logged = false;
    // The pipeline lookup's kept answer (PipelineCache::KeptAnswerServed)
    // of the draw in hand; that under which the key last built was read
    // (0: none) and that of the stored key. While all three are one serial
    // the key's words are the same (its stages' Infos are), and the match
    // neither builds nor compares it (`key_kept`; the stored key stays).
    u64 lookup_serial = 0; // handed from Draw to its DrawTail
    u64 draw_serial = 0;
    u64 built_serial = 0;
    u64 stored_serial = 0;
    bool key_kept = false;
    // The register file and its write generation when `push` was stored:
    // while a kept key (its stages' Infos, user data among them, unchanged)
    // and an unwritten file hold, the push data a repeat rebuilds are
    // `push`'s words.
    const AmdGpu::Regs* push_regs = nullptr;
    u64 push_generation = 0;
    // Draws seen by the memo (never zeroed) and the flat census's chain.
    u64 sequence = 0;
    FlatCensusChain census;

    // The heap mode (ORVANE_DRAW_REPEAT_HEAP). The draw's key side (its
    // heap-window buffers), the stored draw's heap-window bindings and the
    // buffer cache's generation when they were stored (their buffers live
    // while it has not moved), and the entries a match computed for them.
    RepeatRules::HeapKey heap_key;
    std::vector<BindStats::HeapWindowBind> heap_binds;
    u64 buffer_generation = 0;
    std::vector<RepeatRules::DynamicEntry> dynamic;
    // The entries of the last match, kept only across consecutive repeats
    // (any other store or clear empties them): the V# each was made from,
    // its mapped size, and the buffer cache's generation then. A repeat's
    // heap-window buffer with the same V# words under the same generation
    // takes its entry again (its range's cleanness is asked every time).
    struct HeapEntryKept {
        AmdGpu::Buffer sharp;
        u64 mapped;
        RepeatRules::DynamicEntry entry;
    };
    std::vector<HeapEntryKept> heap_entries;
    u64 heap_entries_generation = 0;
    // User clip planes: the enables (PA_CL_CLIP_CNTL bits 0-5) and the 24
    // plane words of the draw and of the stored draw, the stored draw's
    // clip-plane descriptor (-1 none) and the block a match uploaded.
    u8 clip_enables = 0;
    std::array<u32, 24> clip_planes{};
    u8 stored_clip_enables = 0;
    std::array<u32, 24> stored_clip_planes{};
    s32 stored_clip_index = -1;
    vk::DescriptorBufferInfo pending_clip{};
    bool pending_clip_set = false;

    // The vertex input the last draw of the draw tail bound (not indexed,
    // without a front-derived record, on the scheduler's own record state):
    // on the command buffer of `tick` while its hand-outs stand, for the
    // fetch data and instance step rates named here, the V#s its attributes
    // read (in attribute order) and the buffer cache's generation then. A
    // repeat that reads the same V#s with those all unchanged (and, as a
    // repeat, nothing recorded and no CPU write since) binds none of it
    // again: the command buffer still holds it.
    struct KeptInput {
        bool valid = false;
        const GraphicsPipeline* pipeline = nullptr;
        const Shader::Gcn::FetchShaderData* fetch = nullptr;
        u64 tick = 0;
        u64 hand_outs = 0;
        u64 buffer_generation = 0;
        u32 step_rate_0 = 0;
        u32 step_rate_1 = 0;
        std::vector<AmdGpu::Buffer> sharps;
    } input;
};

} // namespace Vulkan
