// The draw-repeat memo (see vk_rasterizer_repeat.h).
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_repeat.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

#include <fmt/format.h>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/resource.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/diagnostics/vk_rasterizer_binding_stats.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr u32 kRepeatBorderLo = 0xA020; // TA_BC_BASE_ADDR
constexpr u32 kRepeatBorderHi = 0xA021; // TA_BC_BASE_ADDR_HI
constexpr u32 kRepeatMismatchLines = 64;
constexpr u32 kRepeatClipPlanes = 0xA16F; // PA_CL_UCP_0_X, 24 words
// Six planes of four 32-bit words: 6 * 4 * 4 = 96.
constexpr u32 kRepeatClipBytes = 96;

} // namespace

namespace RepeatRules {

// Judges a pipeline once from its stages' resources and writes the verdict into bytes. Eligibility
// 0 means no, 1 yes, and 2 yes with a clip-plane buffer that needs care at each draw. The first
// obstacle found becomes the reason, so the order of the stages and tests decides which one the
// statistics show.
void Evaluate(std::span<const Shader::Info* const> stages, bool heap, RepeatBytes& bytes,
              bool census) {
    u8 reason = 0;
    u8 special = 0;
    bool clip = false;
    bool formatted = false;
    bool other_obstacle = false;
    // Keeps the first reason, with 0 standing for none so far, but goes on watching for obstacles
    // other than the flat buffer. That is what liftable needs to know.
    const auto note = [&](u8 why) {
        if (reason == 0) {
            reason = why;
        }
        other_obstacle |= why != Flatbuf;
    };
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        if (info->dma_decision.value_or(false)) {
            note(Dma);
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            formatted |= buffer.is_formatted;
            // The order of this chain matters: a written buffer counts as Written whatever its
            // type. In heap mode a formatted buffer falls through to the type tests, and a
            // formatted guest buffer then passes as no obstacle here; AppendStageKeyHeap looks at
            // it again for each key it builds.
            if (buffer.is_written) {
                note(Written);
            } else if (buffer.is_formatted && !heap) {
                note(Formatted);
            } else if (buffer.buffer_type == Shader::BufferType::SrtFlatbuf) {
                note(Flatbuf);
            } else if (buffer.buffer_type == Shader::BufferType::ClipPlanes) {
                clip = true;
            } else if (buffer.buffer_type != Shader::BufferType::Guest) {
                // The type is kept only if it goes with the reason that will be reported. It is
                // capped at 7 because it later picks one of the eight special_types counters.
                if (reason == 0) {
                    special =
                        static_cast<u8>(std::min<u32>(static_cast<u32>(buffer.buffer_type), 7));
                }
                note(Special);
            }
        }
        for (const Shader::ImageResource& image : info->images) {
            if (image.is_written) {
                note(ImageWritten);
            }
        }
    }
    bytes.reason = reason;
    bytes.special_type = reason == Special ? special : 0;
    // An obstacle outweighs the clip planes: a pipeline with both a clip-plane buffer and a
    // written buffer gets 0, not 2.
    bytes.eligibility = reason != 0 ? 0 : clip ? 2 : 1;
    // Set only for the census, and only if flat buffers were the sole thing in the way.
    bytes.liftable = census && reason != 0 && !other_obstacle ? 1 : 0;
    bytes.formatted = formatted ? 1 : 0;
}

// Counts key mismatches in a row; DrawRepeatMatch sets the count back to 0 when a key agrees. With
// a limit of 3, the third call clears the strikes, starts the cool-down and returns true.
bool Strike(RepeatBytes& bytes) {
    if (++bytes.strikes < kStrikes) {
        return false;
    }
    bytes.strikes = 0;
    bytes.cool_down = kCoolDown;
    return true;
}

// Each call uses up one step of the cool-down, so it must be asked once per draw. A cool_down of 3
// turns away three draws, and the fourth is tried again.
bool Gated(RepeatBytes& bytes) {
    if (bytes.cool_down == 0) {
        return false;
    }
    --bytes.cool_down;
    return true;
}

// The size is worked out before anything is written, so a refusal leaves the key as it was. Three
// buffers, two images, one sampler and five user-data bits need 12 + 16 + 4 + 5 = 37 words.
bool AppendStageKey(const Shader::Info& info, std::vector<u32>& key) {
    const size_t words = info.buffers.size() * 4 + info.images.size() * 8 +
                         info.samplers.size() * 4 + size_t{DrawRules::CountBits(info.ud_mask)};
    if (key.size() + words > kKeyWords) {
        return false;
    }
    AppendStageInputs(info, key);
    return true;
}

// The heap mode's key for one stage. The address of a buffer inside the heap window is left out of
// the key and its V# collected in heap, so that draws differing only there still match;
// DrawRepeatHeapMatch then makes fresh descriptors from the collected V#s. User data is left out
// too, because DrawRepeatApply pushes it anew. A refusal can come halfway through, leaving a
// partial key that the caller must not use.
bool AppendStageKeyHeap(const Shader::Info& info, std::vector<u32>& key, HeapKey& heap,
                        const std::function<bool(u64)>& is_image) {
    const size_t words =
        info.buffers.size() * 4 + info.images.size() * 8 + info.samplers.size() * 4;
    if (key.size() + words > kKeyWords) {
        return false;
    }
    for (const Shader::BufferResource& buffer : info.buffers) {
        AmdGpu::Buffer sharp = buffer.GetSharp(info);
        // The index runs on through all stages of the draw, as heap is handed from one call to the
        // next. Every buffer takes a number, inside the window or not, so a mask bit names the
        // same binding each time.
        const u32 index = heap.buffers++;
        const bool guest = buffer.buffer_type == Shader::BufferType::Guest;
        const u64 base = sharp.BaseAddress();
        // A formatted buffer that is large, or starts where a live image does, marks the whole
        // draw, which DrawRepeatMatch then refuses. is_image may be an empty function; then the
        // size alone decides.
        if (guest && buffer.is_formatted &&
            (u64{Shader::BufferBindingSize(sharp)} > kImageBackedBytes ||
             (is_image && is_image(base)))) {
            heap.image_backed = true;
        }
        // A binding of size 0 stays in the key word for word, as there is no range to describe
        // afresh.
        if (guest && BindStats::InHeapWindow(base) && Shader::BufferBindingSize(sharp) != 0) {
            if (index >= 64) {
                // The mask cannot mark it, and its placeholder words are
                // those of a V# based at 1.
                return false;
            }
            heap.heap_buffers.push_back(sharp);
            heap.heap_mask |= u64{1} << index;
            heap.image_backed |= buffer.is_formatted;
            // Replaces the low 40 bits of the address with 1 and keeps the other bits, so a change
            // in the rest of the V# still breaks the match.
            sharp.dw[0] = 1;
            sharp.dw[1] &= ~0xFFu;
        }
        key.insert(key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    for (const Shader::ImageResource& image : info.images) {
        const AmdGpu::Image sharp = image.GetSharp(info);
        key.insert(key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    for (const Shader::SamplerResource& sampler : info.samplers) {
        const AmdGpu::Sampler sharp = Shader::ReadSamplerSharp(sampler, info);
        key.insert(key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    return true;
}

// Closes the key after the last stage. The mask tells a placeholder from a real V# that happens to
// be based at 1, which would otherwise give equal words. The three words need room of their own
// under the limit.
bool AppendHeapKeyEnd(const HeapKey& heap, std::vector<u32>& key) {
    if (key.size() + 3 > kKeyWords) {
        return false;
    }
    key.push_back(static_cast<u32>(heap.heap_mask));
    key.push_back(static_cast<u32>(heap.heap_mask >> 32));
    key.push_back(heap.buffers);
    return true;
}

// Builds the descriptor for a heap-window V# within the buffer its binding used before. With a
// buffer at 0x10000, a base of 0x10130 and an alignment of 256, the offset is 304 and the
// misalignment 48. The descriptor then starts at 256, and 64 mapped bytes become a range of 112
// before the clamp.
std::optional<DynamicEntry> HeapEntry(const AmdGpu::Buffer& sharp, u64 mapped, vk::Buffer buffer,
                                      u64 buffer_base, u64 buffer_size, u32 alignment,
                                      u64 range_limit) {
    const u64 base = sharp.BaseAddress();
    // The base is tested against the buffer's start first, which keeps the subtraction from
    // wrapping. The min does the same for a base past the buffer's end: the room left is then 0,
    // and any mapped size is refused.
    if (mapped == 0 || alignment == 0 || base < buffer_base ||
        mapped > buffer_size - std::min(buffer_size, base - buffer_base)) {
        return std::nullopt;
    }
    const u64 offset = base - buffer_base;
    const u64 misalignment = offset % alignment;
    // The misalignment must be whole words and must fit the entry's single byte.
    if (misalignment % 4 != 0 || misalignment >= 256) {
        return std::nullopt;
    }
    return DynamicEntry{buffer, offset - misalignment,
                        ClampDescriptorRange(mapped + misalignment, range_limit),
                        static_cast<u8>(misalignment)};
}

// Writes one stage's inputs in a fixed order: buffers, images, samplers, then the user-data
// registers named in ud_mask. Keys are compared word by word, so the order must stay the same from
// draw to draw.
void AppendStageInputs(const Shader::Info& info, std::vector<u32>& key) {
    // Sized once, then written in place (no growth check per descriptor).
    constexpr size_t kBufferWords = std::tuple_size_v<decltype(AmdGpu::Buffer::dw)>;
    constexpr size_t kImageWords = std::tuple_size_v<decltype(AmdGpu::Image::dw)>;
    constexpr size_t kSamplerWords = std::tuple_size_v<decltype(AmdGpu::Sampler::dw)>;
    const size_t at = key.size();
    // This size must agree with what the loops below write, since they go through a bare pointer
    // with no bounds check.
    key.resize(at + info.buffers.size() * kBufferWords + info.images.size() * kImageWords +
               info.samplers.size() * kSamplerWords + size_t{DrawRules::CountBits(info.ud_mask)});
    u32* out = key.data() + at;
    for (const Shader::BufferResource& buffer : info.buffers) {
        const AmdGpu::Buffer sharp = buffer.GetSharp(info);
        out = std::copy(sharp.dw.begin(), sharp.dw.end(), out);
    }
    for (const Shader::ImageResource& image : info.images) {
        const AmdGpu::Image sharp = image.GetSharp(info);
        out = std::copy(sharp.dw.begin(), sharp.dw.end(), out);
    }
    for (const Shader::SamplerResource& sampler : info.samplers) {
        const AmdGpu::Sampler sharp = Shader::ReadSamplerSharp(sampler, info);
        out = std::copy(sharp.dw.begin(), sharp.dw.end(), out);
    }
    // Clearing the lowest set bit each turn visits the registers in rising order: a mask of 0b1010
    // gives registers 1 and 3. A register beyond the user data is written as 0, which keeps the
    // word count equal to the bit count.
    for (u32 mask = info.ud_mask; mask != 0; mask &= mask - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(mask));
        *out++ = reg < info.user_data.size() ? info.user_data[reg] : 0;
    }
}

// Compares each draw with the one before it and narrows down step by step: same pipeline, then
// same input words, then nothing moved in the marks. A line is returned at most once per window,
// and only if build_line asks for it; the counters start over at the window's end either way.
std::optional<std::string> InputRepeatStats::Note(const void* pipeline, std::span<const u32> words,
                                                  const InputRepeatMarks& marks, bool build_line) {
    Counters& c = counters;
    ++c.draws;
    if (pipeline == last_pipeline && pipeline != nullptr) {
        ++c.same_pipeline;
        // Two draws of one pipeline can still differ in their words, for instance when a
        // descriptor in guest memory was rewritten.
        if (std::ranges::equal(words, last_words)) {
            ++c.same_inputs;
            const std::array<bool, 4> moved{
                marks.dirty_epoch != last.dirty_epoch, marks.buffer_gen != last.buffer_gen,
                marks.texture_gen != last.texture_gen, marks.tick != last.tick};
            bool any = false;
            for (size_t i = 0; i < moved.size(); ++i) {
                // Several marks can move for one draw and each is counted, so the four percentages
                // may add up to more than 100.
                c.broken[i] += moved[i] ? 1 : 0;
                any = any || moved[i];
            }
            c.unchanged += any ? 0 : 1;
        }
    }
    // Kept for every draw, also across the end of a window, so the first draw of a new window
    // still has a predecessor to be compared with.
    last_pipeline = pipeline;
    last_words.assign(words.begin(), words.end());
    last = marks;
    if (c.draws % kInputRepeatWindow != 0) {
        return std::nullopt;
    }
    std::optional<std::string> line;
    if (build_line) {
        const auto of = [](u64 n, u64 total) {
            return total == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(total);
        };
        line = fmt::format(
            "DrawRepeat: draws={} same_pipeline={:.1f}% same_inputs={:.1f}% "
            "same_inputs_and_unchanged={:.1f}% | of same-input draws broken by: "
            "dirty_epoch={:.1f}% buffer_gen={:.1f}% texture_gen={:.1f}% tick={:.1f}% | input "
            "words per draw={}",
            c.draws, of(c.same_pipeline, c.draws), of(c.same_inputs, c.draws),
            of(c.unchanged, c.draws), of(c.broken[0], c.same_inputs),
            of(c.broken[1], c.same_inputs), of(c.broken[2], c.same_inputs),
            of(c.broken[3], c.same_inputs), words.size());
    }
    c = {};
    return line;
}

// Class 0 is a pipeline that may repeat today, class 1 one held back by flat buffers alone, and -1
// stays out of the census. An eligibility of 255, not judged yet, falls under -1.
int CensusClass(const RepeatBytes& bytes) {
    if (bytes.eligibility == 1 || bytes.eligibility == 2) {
        return 0;
    }
    return bytes.eligibility == 0 && bytes.liftable != 0 ? 1 : -1;
}

// Carries more than the repeat key: the user data from index 16 on is added whole, whether ud_mask
// names it or not. The marker separates the masked registers from that tail. No kKeyWords limit
// applies here.
void AppendCensusKey(const Shader::Info& info, std::vector<u32>& key) {
    for (const Shader::BufferResource& buffer : info.buffers) {
        const AmdGpu::Buffer sharp = buffer.GetSharp(info);
        key.insert(key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    for (const Shader::ImageResource& image : info.images) {
        const AmdGpu::Image sharp = image.GetSharp(info);
        key.insert(key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    for (const Shader::SamplerResource& sampler : info.samplers) {
        const AmdGpu::Sampler sharp = Shader::ReadSamplerSharp(sampler, info);
        key.insert(key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    for (u32 mask = info.ud_mask; mask != 0; mask &= mask - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(mask));
        key.push_back(reg < info.user_data.size() ? info.user_data[reg] : 0);
    }
    key.push_back(kCensusMarker);
    if (info.user_data.size() > 16) {
        key.insert(key.end(), info.user_data.begin() + 16, info.user_data.end());
    }
}

std::string RecordedBy(const std::string& trace) {
    return trace.empty() ? std::string{" (outside the bindings)"} : trace;
}

void AppendTextureToken(std::string& trace, u32 stage) {
    fmt::format_to(std::back_inserter(trace), " tex(stage {})", stage);
}

} // namespace RepeatRules

// One set of counters for the whole process. DrawRepeatMatch clears it together with its own after
// each summary, so both cover the same window.
FlatCensusCounters& FlatCensus() {
    static FlatCensusCounters counters{};
    return counters;
}

// Asks how often a draw would match the one just before it by the census key and snapshot, for
// eligible and liftable pipelines apart. It only counts; the draw itself goes on unaffected.
void NoteFlatCensus(FlatCensusChain& chain, FlatCensusCounters& counters,
                    std::span<const Shader::Info* const> stages, const void* pipeline, u64 draw,
                    const RepeatSnapshot& now, int klass,
                    const std::function<bool(u64)>& is_image) {
    // klass picks an element in two-class counters, so any other value has to stop here.
    if (klass < 0 || klass > 1) {
        return;
    }
    // The chain holds two keys and swaps their roles: this draw's is built in the spare one while
    // the last draw's stays intact for the comparison, and both vectors keep their storage.
    std::vector<u32>& key = chain.keys[chain.current ^ 1];
    key.clear();
    bool textured = false;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        RepeatRules::AppendCensusKey(*info, key);
        textured |= !info->images.empty();
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (!buffer.is_formatted || buffer.buffer_type != Shader::BufferType::Guest) {
                continue;
            }
            ++counters.formatted;
            if (is_image && is_image(buffer.GetSharp(*info).BaseAddress())) {
                ++counters.image_backed;
            }
        }
    }
    ++counters.draws[klass];
    counters.textured[klass] += textured ? 1 : 0;
    // The draw numbers must follow directly. If draws 41 and 43 are counted and 42 was not, the
    // chain holds 41, and 41 + 1 is not 43, so the two are not taken for neighbours.
    const bool same = chain.pipeline == pipeline && chain.draw + 1 == draw && draw != 0;
    if (same) {
        ++counters.same[klass];
        if (key == chain.keys[chain.current] && now == chain.snapshot) {
            ++counters.match[klass];
            counters.match_textured[klass] += textured ? 1 : 0;
        }
    }
    // The flip is done for each counted draw, match or not, because the next one is compared with
    // its direct predecessor.
    chain.current ^= 1;
    chain.pipeline = pipeline;
    chain.draw = draw;
    chain.snapshot = now;
}

void Rasterizer::LogDrawRepeat() const {
    const DrawRepeatCounters& c = draw_repeat.counters;
    // Leaving when there are no draws also keeps the percentages below from dividing by zero.
    if (c.draws == 0 || !Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    const auto pct = [&c](u64 n) {
        return 100.0 * static_cast<double>(n) / static_cast<double>(c.draws);
    };
    LOG_INFO(Render_Vulkan,
             "DrawRepeatSkip: mode={} draws={} repeats={} ({:.1f}%) | not a repeat: "
             "ineligible={:.1f}% pipeline={:.1f}% key={:.1f}% render_state={:.1f}% "
             "recorded_between={:.1f}% dirty_epoch={:.1f}% image_epoch={:.1f}% "
             "cache_gen={:.1f}% other={:.1f}% gated={:.1f}% heap={:.1f}% | verified={} "
             "mismatches={} heap_repeats={} clip_refused={} clip_repeats={}",
             draw_switches.draw_repeat, c.draws, c.repeats, pct(c.repeats), pct(c.ineligible),
             pct(c.pipeline), pct(c.key), pct(c.render_state), pct(c.recorded_between),
             pct(c.dirty_epoch), pct(c.image_epoch), pct(c.cache_gen), pct(c.other), pct(c.gated),
             pct(c.heap), c.verified, c.mismatches, c.heap_repeats, c.clip_refused, c.clip_repeats);
    LOG_INFO(Render_Vulkan,
             "DrawRepeatWhy: ineligible draws by global={} dma={} written={} formatted={} "
             "special={} image_written={} flatbuf={}",
             c.why[0], c.why[1], c.why[2], c.why[3], c.why[4], c.why[5], c.why[6]);
    if (!draw_switches.flat_census) {
        return;
    }
    const FlatCensusCounters& f = FlatCensus();
    const auto& t = f.special_types;
    LOG_INFO(Render_Vulkan,
             "DrawRepeatFlatCensus: draws={} liftable_ineligible={} (textured {}) "
             "previous_draw_same_pipeline={} would_repeat={} (textured {}) formatted_bindings={} "
             "image_backed={} | special first type guest/flat/bda/fault/gds/lds/clip/other="
             "{}/{}/{}/{}/{}/{}/{}/{}",
             f.draws[0] + f.draws[1], f.draws[1], f.textured[1], f.same[1], f.match[1],
             f.match_textured[1], f.formatted, f.image_backed, t[0], t[1], t[2], t[3], t[4], t[5],
             t[6], t[7]);
    LOG_INFO(Render_Vulkan,
             "DrawRepeatFlatControl: eligible draws={} prev same pipeline={} census key match={} "
             "(real repeats this window {}); liftable draws={} same={} match={}",
             f.draws[0], f.same[0], f.match[0], c.repeats, f.draws[1], f.same[1], f.match[1]);
}

// Decides whether this draw may reuse what the stored one bound. The tests run from the pipeline's
// fixed properties through the key to the state around it, and each refusal is counted under a
// single cause. False sends the draw down the full path. If recordable was set by then,
// DrawRepeatStore may still keep this draw as the one to compare the next with.
bool Rasterizer::DrawRepeatMatch(const GraphicsPipeline* pipeline, bool render_state_hit) {
    DrawRepeatState& memo = draw_repeat;
    DrawRepeatCounters& c = memo.counters;
    ++c.draws;
    ++memo.sequence;
    // The draw that completes a window is counted in the summary's total, but its own outcome
    // lands in the window that starts here. verified and mismatches are carried over and so run
    // for the whole session.
    if (c.draws % RepeatRules::kSummaryEvery == 0) {
        LogDrawRepeat();
        const u64 verified = c.verified;
        const u64 mismatches = c.mismatches;
        c = {};
        c.verified = verified;
        c.mismatches = mismatches;
        if (draw_switches.flat_census) {
            FlatCensus() = {};
        }
    }
    const AmdGpu::Regs& regs = Registers();
    // Taken before anything else is looked at, and this same snapshot is what DrawRepeatStore
    // keeps. If the dirty epoch is 12 here and a write during the draw makes it 13, the memo holds
    // 12 and the next draw refuses. A snapshot taken at the end would hide that write.
    memo.now = {VideoCore::g_dirty_epoch.load(std::memory_order_acquire),
                VideoCore::g_image_epoch.load(std::memory_order_acquire),
                shared->mapping_epoch.load(std::memory_order_acquire),
                texture_cache.StructureGeneration(),
                texture_cache.SamplerGeneration(),
                regs.reg_array[kRepeatBorderLo] | (u64{regs.reg_array[kRepeatBorderHi]} & 0xFF)
                                                      << 32};
    // Clearing recordable makes DrawRepeatStore drop the memo, so the next draw cannot be compared
    // with an older draw across this one.
    const auto ineligible = [&](u8 reason, u8 special_type = 0) {
        memo.recordable = false;
        ++c.ineligible;
        ++c.why[reason];
        if (reason == RepeatRules::Special && draw_switches.flat_census) {
            ++FlatCensus().special_types[special_type];
        }
        return false;
    };
    // Conditions outside the pipeline come first; while one holds, no pipeline is judged and no
    // key is built.
    if (tex_bind_memo_mode != 1 || !legacy_writes || bind_memo_stats ||
        !binder->Writebacks().empty() || draw_switches.repeat_blocked ||
        scheduler.GetRecordingWorker() == nullptr || Scheduler::t_lane_mode) {
        return ineligible(RepeatRules::Global);
    }
    RepeatBytes& bytes = pipeline->repeat;
    // 255 marks a pipeline not judged yet. Evaluate writes 0, 1 or 2, so this runs once per
    // pipeline, and the verdict keeps to the switches as they stood then.
    if (bytes.eligibility == 255) {
        std::array<const Shader::Info*, 5> stages{};
        for (size_t i = 0; i < stages.size(); ++i) {
            stages[i] = pipeline->GetStage(static_cast<Shader::LogicalStage>(i));
        }
        RepeatRules::Evaluate(stages, draw_switches.repeat_heap, bytes, draw_switches.flat_census);
    }
    // Stands before the eligibility test because the census is also after pipelines that the test
    // turns away. It gets memo.sequence and not c.draws, as the latter restarts with each window
    // and would break the chain there.
    if (draw_switches.flat_census) {
        const int klass = RepeatRules::CensusClass(bytes);
        if (klass >= 0) {
            std::array<const Shader::Info*, 5> stages{};
            for (size_t i = 0; i < stages.size(); ++i) {
                stages[i] = pipeline->GetStage(static_cast<Shader::LogicalStage>(i));
            }
            NoteFlatCensus(memo.census, FlatCensus(), stages, pipeline, memo.sequence, memo.now,
                           klass, [this](u64 base) { return CensusImageAt(base); });
        }
    }
    if (bytes.eligibility == 0) {
        return ineligible(bytes.reason, bytes.special_type);
    }
    // The clip-plane buffer holds the registers' planes only while one is
    // enabled (PA_CL_CLIP_CNTL bits 0-5); the heap mode uploads them again
    // for a repeat.
    const u8 clip_enables = static_cast<u8>(regs.reg_array[AmdGpu::Reg::PaClClipCntl] & 0x3F);
    // Type 6 is the clip slot in the census line. With all planes off the draw goes on, since the
    // buffer's contents then do not count.
    if (bytes.eligibility == 2 && clip_enables != 0 && !draw_switches.repeat_heap) {
        return ineligible(RepeatRules::Special, 6);
    }
    // Asked after eligibility, so a cool-down is used up only by draws that could have repeated. A
    // gated draw builds no key, which is the saving, and so it cannot be stored either.
    if (RepeatRules::Gated(bytes)) {
        memo.recordable = false;
        ++c.gated;
        return false;
    }
    const bool heap = draw_switches.repeat_heap;
    // The stored key was read from the Infos this draw's lookup answered
    // with, unchanged since: it is this draw's key, and the heap mode's
    // buffers those it read. (The heap mode asks the texture cache about
    // formatted buffers, which the Infos do not cover.)
    const u64 serial = memo.draw_serial;
    memo.key_kept = !(heap && bytes.formatted != 0) && serial != 0 && memo.valid &&
                    memo.pipeline == pipeline && serial == memo.built_serial &&
                    serial == memo.stored_serial;
    // Built beside the stored key, not over it, as the two are compared further down. A kept key
    // leaves this spare untouched.
    std::vector<u32>& key = memo.keys[memo.current ^ 1];
    if (!memo.key_kept) {
        // Cleared before the build and set again after it. If a stage refuses halfway, no serial
        // is left vouching for the partial key.
        memo.built_serial = 0;
        key.clear();
        memo.heap_key.Clear();
        const auto is_image = [this](u64 base) { return CensusImageAt(base); };
        for (size_t i = 0; i < 5; ++i) {
            const Shader::Info* info = pipeline->GetStage(static_cast<Shader::LogicalStage>(i));
            if (info != nullptr &&
                !(heap ? RepeatRules::AppendStageKeyHeap(*info, key, memo.heap_key, is_image)
                       : RepeatRules::AppendStageKey(*info, key))) {
                return ineligible(RepeatRules::Global);
            }
        }
        if (heap && !RepeatRules::AppendHeapKeyEnd(memo.heap_key, key)) {
            return ineligible(RepeatRules::Global);
        }
        if (memo.heap_key.image_backed) {
            return ineligible(RepeatRules::Formatted);
        }
        memo.built_serial = serial;
    }
    // From here on the key and snapshot are complete, so the draw can be stored even if a later
    // test says it is no repeat.
    memo.recordable = true;
    if (heap && bytes.eligibility == 2) {
        memo.clip_enables = clip_enables;
        // Copied now because the upload comes later, in DrawRepeatHeapMatch, and only for a draw
        // that has passed the other tests.
        std::memcpy(memo.clip_planes.data(), &regs.reg_array[kRepeatClipPlanes],
                    sizeof(memo.clip_planes));
    } else {
        memo.clip_enables = 0;
    }
    if (!memo.valid) {
        ++c.other;
        return false;
    }
    if (memo.pipeline != pipeline) {
        ++c.pipeline;
        return false;
    }
    // Only a key that differs under the same pipeline earns a strike; a change of pipeline has
    // returned above. Pipelines whose inputs change with each draw thus soon stop paying for a
    // comparison that fails.
    if (!memo.key_kept && key != memo.keys[memo.current]) {
        ++c.key;
        RepeatRules::Strike(bytes);
        return false;
    }
    // An equal key ends the row of strikes, even if one of the tests below still refuses the draw.
    bytes.strikes = 0;
    c.kept_keys += memo.key_kept ? 1 : 0;
    if (!render_state_hit) {
        ++c.render_state;
        return false;
    }
    // Commands recorded since the store may have replaced the state that the stored draw left
    // behind.
    if (scheduler.RecordedCount() != memo.recorded) {
        ++c.recorded_between;
        return false;
    }
    // The two epochs are tested singly just to count them apart. The full comparison after them
    // catches what is left: the mapping epoch, the texture cache's two generations and the border
    // colour address.
    if (memo.now.dirty_epoch != memo.stored.dirty_epoch) {
        ++c.dirty_epoch;
        return false;
    }
    if (memo.now.image_epoch != memo.stored.image_epoch) {
        ++c.image_epoch;
        return false;
    }
    if (!(memo.now == memo.stored)) {
        ++c.cache_gen;
        return false;
    }
    // Last because it has effects of its own: it fills memo.dynamic and may upload the clip
    // planes, which would be wasted if another test then refused.
    if (heap && !DrawRepeatHeapMatch(bytes)) {
        return false;
    }
    ++c.repeats;
    if (!memo.first_logged) {
        memo.first_logged = true;
        LOG_INFO(Render_Vulkan, "DrawRepeat: first repeat at draw {} (mode {})", c.draws,
                 draw_switches.draw_repeat);
    }
    return true;
}

bool Rasterizer::DrawRepeatHeapMatch(const RepeatBytes& bytes) {
    DrawRepeatState& memo = draw_repeat;
    DrawRepeatCounters& c = memo.counters;
    memo.dynamic.clear();
    memo.pending_clip_set = false;
    // The set of enabled planes must be the stored one. If any are on, the stored draw must also
    // have had a descriptor for them, as its index is the place the new block goes; a negative
    // index means it had none.
    if (bytes.eligibility == 2 && (memo.clip_enables != memo.stored_clip_enables ||
                                   (memo.clip_enables != 0 && memo.stored_clip_index < 0))) {
        ++c.clip_refused;
        return false;
    }
    const std::vector<AmdGpu::Buffer>& buffers = memo.heap_key.heap_buffers;
    const auto refuse = [&] {
        memo.dynamic.clear();
        ++c.heap;
        return false;
    };
    // Buffers and binds are paired by position from here on, so their counts must agree.
    if (buffers.size() != memo.heap_binds.size()) {
        return refuse();
    }
    if (!buffers.empty()) {
        // The stored buffers live while the cache's generation stands; the
        // ranges' cleanness is the lean read path's.
        if (VideoCore::g_lean_bind == 0 || !buffer_cache.LeanReadOk() ||
            buffer_cache.Generation() != memo.buffer_generation) {
            return refuse();
        }
        const u64 limit = binder->StorageRangeLimit();
        const u64 generation = buffer_cache.Generation();
        std::vector<DrawRepeatState::HeapEntryKept>& kept = memo.heap_entries;
        // Kept entries contain buffer handles and offsets, so they go when the cache's generation
        // moves or their number no longer fits.
        if (memo.heap_entries_generation != generation || kept.size() != buffers.size()) {
            kept.clear();
        }
        const bool reuse = !kept.empty();
        for (size_t k = 0; k < buffers.size(); ++k) {
            const BindStats::HeapWindowBind& bind = memo.heap_binds[k];
            const AmdGpu::Buffer& sharp = buffers[k];
            if (bind.buffer == nullptr) {
                kept.clear();
                return refuse();
            }
            const u64 base = sharp.BaseAddress();
            // The same V# gives the same descriptor, so the clamp and HeapEntry are skipped. The
            // contents may have changed all the same, and the range has to be found clean again.
            if (reuse && kept[k].sharp.dw == sharp.dw) {
                if (!buffer_cache.ReadRangeClean(base, kept[k].mapped)) {
                    kept.clear();
                    return refuse();
                }
                memo.dynamic.push_back(kept[k].entry);
                continue;
            }
            const u64 mapped = runtime_memory_clamp(base, Shader::BufferBindingSize(sharp));
            const auto entry =
                RepeatRules::HeapEntry(sharp, mapped, bind.buffer->Handle(), bind.buffer->CpuAddr(),
                                       bind.buffer->SizeBytes(), bind.alignment, limit);
            // A refusal also empties the kept entries, because the list may be half built and must
            // not be taken up by position next time.
            if (!entry || !buffer_cache.ReadRangeClean(base, mapped)) {
                kept.clear();
                return refuse();
            }
            memo.dynamic.push_back(*entry);
            // Replaces the entry in place or appends it. Either way, the list ends with one entry
            // per buffer, in the order of the binds.
            if (reuse) {
                kept[k] = {sharp, mapped, *entry};
            } else {
                kept.push_back({sharp, mapped, *entry});
            }
        }
        memo.heap_entries_generation = generation;
        ++c.heap_repeats;
    }
    if (bytes.eligibility == 2 && memo.clip_enables != 0) {
        const u64 recorded = scheduler.RecordedCount();
        const auto block = DrawRepeatUpload(memo.clip_planes.data(), kRepeatClipBytes);
        // An upload that itself records commands would undo the earlier finding that nothing was
        // recorded since the stored draw, so the repeat is given up.
        if (!block || scheduler.RecordedCount() != recorded) {
            memo.dynamic.clear();
            ++c.clip_refused;
            return false;
        }
        memo.pending_clip = *block;
        memo.pending_clip_set = true;
        ++c.clip_repeats;
    }
    return true;
}

std::optional<vk::DescriptorBufferInfo> Rasterizer::DrawRepeatUpload(const u32* words, u32 size) {
    return binder->UploadBlock(words, size);
}

// Puts the stored draw's bindings back with this draw's changes on top. With apply false only
// push_data is computed and the binder is left alone, which is how DrawRepeatVerify uses it. False
// means the binder could not restore the product.
bool Rasterizer::DrawRepeatApply(const GraphicsPipeline* pipeline, bool apply) {
    DrawRepeatState& memo = draw_repeat;
    if (VideoCore::g_lane_war && Common::FaultMonitor::t_is_cp_thread && !Scheduler::t_lane_mode) {
        // The repeat reads what the stored draw read (and, with heap-window
        // entries, what they bind now).
        VideoCore::LaneProbeTouchDraw(scheduler.CurrentTick(),
                                      memo.dynamic.empty() ? VideoCore::kLaneDrawRepeat
                                                           : VideoCore::kLaneDrawRepeatHeap);
    }
    const AmdGpu::Regs& regs = Registers();
    if (memo.key_kept && memo.push_regs == &regs &&
        memo.push_generation == regs.WriteGeneration()) {
        // The viewport words and the stages' user data are those stored.
        push_data = memo.push;
    } else {
        push_data = DrawRules::FreshPushData(regs);
        Shader::Backend::Bindings bindings{};
        for (size_t i = 0; i < 5; ++i) {
            const Shader::Info* info = pipeline->GetStage(static_cast<Shader::LogicalStage>(i));
            if (info != nullptr) {
                DrawRules::PushUserData(*info, bindings, push_data);
            }
        }
        // The buffer offsets belong to the stored descriptors, not to the registers, so they come
        // from the stored push data. The loop below then corrects the slots of the heap-window
        // buffers.
        push_data.buf_offsets = memo.push.buf_offsets;
    }
    for (size_t k = 0; k < memo.dynamic.size(); ++k) {
        const u32 slot = memo.heap_binds[k].buffer_slot;
        ASSERT_MSG(slot < push_data.buf_offsets.size(), "heap binding slot {}", slot);
        // HeapEntry moved the descriptor's start down to an aligned offset; this slot carries the
        // difference. In its example the descriptor starts at 256 and the slot gets 48.
        push_data.buf_offsets[slot] = memo.dynamic[k].misalignment;
    }
    if (!apply) {
        return true;
    }
    // Must come before the patches below, which change single descriptors of the restored product
    // and would be overwritten by a later restore.
    if (!binder->RestoreProduct(memo.product)) {
        return false;
    }
    const size_t count = binder->BufferDescriptors().size();
    for (size_t k = 0; k < memo.dynamic.size(); ++k) {
        const RepeatRules::DynamicEntry& entry = memo.dynamic[k];
        const u32 index = memo.heap_binds[k].descriptor_index;
        ASSERT_MSG(index < count, "heap binding descriptor {} of {}", index, count);
        binder->SetBufferDescriptor(
            index, vk::DescriptorBufferInfo{entry.buffer, entry.offset, entry.range});
    }
    if (memo.pending_clip_set) {
        const s32 index = memo.stored_clip_index;
        ASSERT_MSG(index >= 0 && static_cast<size_t>(index) < count, "clip-plane descriptor {}",
                   index);
        binder->SetBufferDescriptor(static_cast<u32>(index), memo.pending_clip);
    }
    return true;
}

// Runs after the full path has bound the draw and compares that result with what a repeat would
// have bound. It keeps the first difference found and logs it; the full path's bindings and push
// data stay in force.
void Rasterizer::DrawRepeatVerify(const GraphicsPipeline* pipeline, u64 recorded_before) {
    DrawRepeatState& memo = draw_repeat;
    DrawRepeatCounters& c = memo.counters;
    ++c.verified;
    // What a repeat would have bound: the stored product with the heap-window
    // entries and the uploaded clip planes patched in.
    ResourceBinder::Product& expected = memo.expected;
    // A copy, so that patching it leaves the stored product as the full path recorded it.
    expected = memo.product;
    for (size_t k = 0; k < memo.dynamic.size(); ++k) {
        const u32 index = memo.heap_binds[k].descriptor_index;
        if (index < expected.buffer_infos.size()) {
            const RepeatRules::DynamicEntry& entry = memo.dynamic[k];
            expected.buffer_infos[index] =
                vk::DescriptorBufferInfo{entry.buffer, entry.offset, entry.range};
        }
    }
    const s32 clip = memo.pending_clip_set ? memo.stored_clip_index : -1;
    if (clip >= 0 && static_cast<size_t>(clip) < expected.buffer_infos.size()) {
        expected.buffer_infos[clip] = memo.pending_clip;
    }
    const char* what = nullptr;
    const auto buffers = binder->BufferDescriptors();
    const auto images = binder->ImageDescriptors();
    // The list may already hold images of earlier work, so only those added since images_before
    // are compared. The min keeps the start within the list should it have become shorter.
    const auto bound = binder->DrawImages().subspan(
        std::min<size_t>(memo.images_before, binder->DrawImages().size()));
    // A repeat records nothing while binding, so a count that moved is already a difference.
    if (scheduler.RecordedCount() != recorded_before) {
        what = "the full path recorded commands";
    } else if (!binder->buffer_barriers.empty()) {
        what = "buffer barriers";
    } else if (buffers.size() != expected.buffer_descriptors ||
               images.size() != expected.image_descriptors ||
               binder->descriptor_writes.size() != expected.writes.size()) {
        what = "info counts";
    } else if (buffers.size() != expected.buffer_infos.size()) {
        what = "buffer info";
    } else if (!std::equal(images.begin(), images.end(), expected.image_infos.begin(),
                           expected.image_infos.end())) {
        what = "image info";
    } else if (!std::equal(bound.begin(), bound.end(), expected.images.begin(),
                           expected.images.end())) {
        what = "draw images";
    } else {
        for (size_t i = 0; i < expected.writes.size() && what == nullptr; ++i) {
            const vk::WriteDescriptorSet& a = binder->descriptor_writes[i];
            const vk::WriteDescriptorSet& b = expected.writes[i];
            // The pointers are compared, not what they point to: a write has to refer to the same
            // place among the infos. The infos' contents are compared separately.
            if (a.dstBinding != b.dstBinding || a.descriptorCount != b.descriptorCount ||
                a.descriptorType != b.descriptorType || a.pBufferInfo != b.pBufferInfo ||
                a.pImageInfo != b.pImageInfo) {
                what = "descriptor writes";
            }
        }
    }
    for (size_t i = 0; what == nullptr && i < buffers.size(); ++i) {
        const vk::DescriptorBufferInfo& a = buffers[i];
        const vk::DescriptorBufferInfo& b = expected.buffer_infos[i];
        // The clip planes' block is uploaded afresh by either path.
        const bool clip_entry = static_cast<s32>(i) == clip;
        if (a.buffer != b.buffer || a.range != b.range || (!clip_entry && a.offset != b.offset)) {
            what = clip_entry ? "clip-plane buffer info" : "buffer info";
        }
    }
    if (what == nullptr) {
        // DrawRepeatApply writes the member push_data, so the full path's value is saved first and
        // put back afterwards; the draw must go out with that one.
        const PushData full = push_data;
        DrawRepeatApply(pipeline, false);
        const PushData repeat = push_data;
        push_data = full;
        const bool viewport = full.xoffset == repeat.xoffset && full.yoffset == repeat.yoffset &&
                              full.xscale == repeat.xscale && full.yscale == repeat.yscale;
        if (!viewport || full.ud_regs != repeat.ud_regs || full.buf_offsets != repeat.buf_offsets) {
            what = "push data";
        }
    }
    if (what == nullptr) {
        return;
    }
    ++c.mismatches;
    // The limit is on log lines only; mismatches go on being counted after the 64th.
    if (memo.mismatch_lines < kRepeatMismatchLines) {
        ++memo.mismatch_lines;
        LOG_ERROR(Render_Vulkan,
                  "DrawRepeat: MISMATCH {} (pipeline {:#x}, {} buffer infos, {} image infos, {} "
                  "heap slots) recorded by:{}",
                  what, reinterpret_cast<u64>(pipeline), buffers.size(), images.size(),
                  memo.dynamic.size(),
                  RepeatRules::RecordedBy(
                      draw_switches.repeat_trace ? BindStats::ThreadRepeatTrace() : std::string{}));
    }
}

// Decides whether the descriptors pushed for the stored draw can stay as they are on the command
// buffer. If so, at most the push constants are sent again. False means the normal emission is
// needed, and nothing has been sent yet.
bool Rasterizer::DrawRepeatKeepEmission(const GraphicsPipeline* pipeline) {
    DrawRepeatState& memo = draw_repeat;
    // The match saw nothing recorded since the stored draw; what this draw
    // recorded before its emission (layout transitions, vertex input)
    // pushes nothing, and a submission between (an upload in pieces) is a
    // new command buffer. A command buffer handed out since (or its tracked
    // state forgotten) may hold another's binds. Uploaded clip planes are a
    // new block; heap-window entries must be those pushed.
    if (!memo.pushed || memo.pipeline != pipeline || memo.pushed_tick != scheduler.CurrentTick() ||
        memo.pushed_hand_outs != scheduler.CurrentState().hand_outs || memo.pending_clip_set ||
        !binder->buffer_barriers.empty() || draw_switches.draw_packet != 0 ||
        !pipeline->UsesPushDescriptors() || pipeline->UsesDescriptorHeap() ||
        memo.dynamic.size() != memo.pushed_heap.size()) {
        return false;
    }
    const auto buffers = binder->BufferDescriptors();
    for (size_t k = 0; k < memo.dynamic.size(); ++k) {
        const u32 index = memo.heap_binds[k].descriptor_index;
        // pushed_heap has one descriptor per heap-window bind in the same order, so entry k is
        // compared with bind k. A buffer that moved shows up here even though the keys are equal.
        if (index >= buffers.size() || buffers[index] != memo.pushed_heap[k]) {
            return false;
        }
    }
    // memo.push holds the bytes sent with the last stored draw, repeat or not, so equal bytes are
    // already on the command buffer.
    if (std::memcmp(&memo.push, &push_data, sizeof(PushData)) != 0) {
        scheduler.PushConstantsKept(pipeline->GetLayout(), vk::ShaderStageFlagBits::eAllGraphics,
                                    std::as_bytes(std::span{&push_data, std::size_t{1}}));
    }
    ++memo.counters.kept_emissions;
    return true;
}

// Decides whether the vertex input bound earlier can stay. It holds only for draws without an
// index buffer, on the same command buffer, with the same fetch data, step rates and buffer
// generation, and with the same V# for each attribute.
bool Rasterizer::DrawRepeatKeepInput(const GraphicsPipeline* pipeline, bool is_indexed) {
    // The match saw nothing recorded and no CPU write since the draw
    // before, which bound (or kept) the input noted here on this command
    // buffer; the V#s are guest memory, read again.
    const DrawRepeatState::KeptInput& kept = draw_repeat.input;
    const Scheduler::RecordState& state = scheduler.CurrentState();
    const Shader::Gcn::FetchShaderData* const fetch = pipeline->FetchShader().get();
    const AmdGpu::Regs& regs = Registers();
    if (!kept.valid || is_indexed || native_payload != nullptr || kept.pipeline != pipeline ||
        kept.fetch != fetch || kept.tick != scheduler.CurrentTick() ||
        kept.hand_outs != state.hand_outs || state.sink != nullptr ||
        kept.buffer_generation != buffer_cache.Generation() ||
        kept.step_rate_0 != regs.reg_array[AmdGpu::Reg::VgtInstanceStepRate0] ||
        kept.step_rate_1 != regs.reg_array[AmdGpu::Reg::VgtInstanceStepRate1]) {
        return false;
    }
    // A pipeline without fetch data counts as having no attributes and matches a note with no V#s.
    const size_t attributes = fetch != nullptr ? fetch->attributes.size() : 0;
    if (attributes != kept.sharps.size()) {
        return false;
    }
    if (attributes != 0) {
        const Shader::Info* const vertex = pipeline->GetStage(Shader::LogicalStage::Vertex);
        const std::span<const u32> user_data =
            vertex != nullptr ? vertex->user_data : std::span<const u32>{};
        for (size_t i = 0; i < attributes; ++i) {
            const AmdGpu::Buffer sharp = AttributeSharp(fetch->attributes[i], user_data);
            if (sharp.dw != kept.sharps[i].dw) {
                return false;
            }
        }
    }
    ++draw_repeat.counters.kept_inputs;
    return true;
}

// Notes the input just bound, for DrawRepeatKeepInput to check at the next draw. If the input was
// kept, the old note still describes what is bound and stays. A draw that cannot be kept, an
// indexed one for instance, makes the note invalid and so ends the chain.
void Rasterizer::DrawRepeatNoteInput(const GraphicsPipeline* pipeline, bool is_indexed, bool kept) {
    DrawRepeatState::KeptInput& input = draw_repeat.input;
    if (kept) {
        return;
    }
    const Scheduler::RecordState& state = scheduler.CurrentState();
    input.valid = !is_indexed && native_payload == nullptr && state.sink == nullptr;
    if (!input.valid) {
        return;
    }
    const AmdGpu::Regs& regs = Registers();
    const Shader::Gcn::FetchShaderData* const fetch = pipeline->FetchShader().get();
    input.pipeline = pipeline;
    input.fetch = fetch;
    input.tick = scheduler.CurrentTick();
    input.hand_outs = state.hand_outs;
    input.buffer_generation = buffer_cache.Generation();
    input.step_rate_0 = regs.reg_array[AmdGpu::Reg::VgtInstanceStepRate0];
    input.step_rate_1 = regs.reg_array[AmdGpu::Reg::VgtInstanceStepRate1];
    // Filled in the order of the attributes, which is the order DrawRepeatKeepInput reads them
    // back in.
    input.sharps.clear();
    if (fetch != nullptr && !fetch->attributes.empty()) {
        const Shader::Info* const vertex = pipeline->GetStage(Shader::LogicalStage::Vertex);
        const std::span<const u32> user_data =
            vertex != nullptr ? vertex->user_data : std::span<const u32>{};
        for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
            input.sharps.push_back(AttributeSharp(attribute, user_data));
        }
    }
}

// Ends each draw's turn by making it the one to compare the next with, or by dropping the memo.
// After a repeat only the state that moves from draw to draw is renewed; after a full draw the
// pending product is taken over as well.
void Rasterizer::DrawRepeatStore(const GraphicsPipeline* pipeline, bool storable, bool repeated,
                                 bool pushed) {
    DrawRepeatState& memo = draw_repeat;
    // The kept entries were made for the stored binds. Only a stored repeat leaves those binds in
    // place, so in all other cases the entries go.
    if (!repeated || !storable || !memo.recordable) {
        memo.heap_entries.clear();
    }
    // An older memo is not left standing: the next draw may be compared with its direct
    // predecessor only. A full draw also needs pending_ok, as its product is taken from
    // memo.pending.
    if (!storable || !memo.recordable || (!repeated && !memo.pending_ok)) {
        memo.valid = false;
        memo.pushed = false;
        return;
    }
    // A draw with texture memo misses is not kept as a model for repeats.
    memo.valid = binder->TexMemoMissesThisDraw() == 0;
    memo.pushed = memo.valid && pushed;
    if (!memo.valid) {
        return;
    }
    memo.pipeline = pipeline;
    // Flips only if this draw built a new key in the spare place. A kept key already sits in the
    // current one, and flipping would bring up an outdated key.
    if (!memo.key_kept) {
        memo.current ^= 1;
    }
    memo.stored_serial = memo.built_serial;
    memo.stored = memo.now;
    memo.push = push_data;
    memo.push_regs = &Registers();
    memo.push_generation = Registers().WriteGeneration();
    // Read here, at the end of the draw, so the draw's own commands are included and only later
    // ones make the count differ.
    memo.recorded = scheduler.RecordedCount();
    memo.pushed_tick = scheduler.CurrentTick();
    memo.pushed_hand_outs = scheduler.CurrentState().hand_outs;
    if (!repeated) {
        // A swap, not a copy: the old product's storage goes to memo.pending for reuse.
        std::swap(memo.product, memo.pending);
        memo.heap_binds = binder->heap_window_binds;
        memo.stored_clip_index = memo.product.clip_plane_descriptor;
    }
    memo.pushed_heap.clear();
    if (memo.pushed) {
        const auto buffers = binder->BufferDescriptors();
        for (const BindStats::HeapWindowBind& bind : memo.heap_binds) {
            // A bind without a descriptor would leave pushed_heap too short to pair up, so the
            // next draw is made to emit its descriptors anew.
            if (bind.descriptor_index >= buffers.size()) {
                memo.pushed = false;
                break;
            }
            memo.pushed_heap.push_back(buffers[bind.descriptor_index]);
        }
    }
    if (draw_switches.repeat_heap) {
        memo.buffer_generation = buffer_cache.Generation();
        memo.stored_clip_enables = memo.clip_enables;
        memo.stored_clip_planes = memo.clip_planes;
    }
    // The pending product has been used up; the next full draw must supply its own before it can
    // be stored.
    memo.pending_ok = false;
}

// Serves the census and also the heap mode's key, both asking whether a formatted buffer starts
// where an image does. Only an equal start address counts; an address in the middle of an image
// gives false.
bool Rasterizer::CensusImageAt(u64 base) {
    // Guest addresses end at 2^40; the page table covers no more.
    if (base >= (u64{1} << 40)) {
        return false;
    }
    // The table goes by pages of 1 MiB: base 0x12345000 lies in page 0x123. Several images can
    // share a page, so each one's address is compared, after a check that its slot is still live.
    for (const u32 id : texture_cache.PageIds(base >> 20)) {
        const Common::SlotId slot{id};
        if (texture_cache.IsImageLive(slot) &&
            texture_cache.GetImage(slot).info.guest_address == base) {
            return true;
        }
    }
    return false;
}

const DrawRepeatCounters& Rasterizer::RepeatCounters() const {
    return draw_repeat.counters;
}

} // namespace Vulkan
