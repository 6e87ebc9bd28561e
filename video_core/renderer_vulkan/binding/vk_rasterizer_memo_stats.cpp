// The bind-memo statistics (see vk_rasterizer_memo_stats.h).
#include "video_core/renderer_vulkan/binding/vk_rasterizer_memo_stats.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/frame_pacing.h"
#include "common/logging/log.h"
#include "shader_recompiler/resource.h"
#include "common/native_clock.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"

namespace Vulkan {

namespace {

// The two register values are joined into the 40-bit `border` value that forms part of the texture
// key: the first fills bits 0 to 31, the low byte of the second fills bits 32 to 39.
constexpr u32 kMemoStatsBorderLo = 0xA020;
constexpr u32 kMemoStatsBorderHi = 0xA021;

// What the real bind produced for one buffer slot, kept as plain integers so the next bind of the
// same pipeline and stage can be compared field by field. An id of ~0u means the slot had no
// cached buffer.
struct MemoStatsBufferEntry {
    u32 buffer_id = ~0u;
    u64 base = 0;
    u64 size = 0;
    u64 buffer = 0;
    u64 offset = 0;
    u64 range = 0;
    // Copy of the slot's byte in the push data offsets, or 0 when the slot index is
    // kMaxDrawBuffers or higher and so has no such byte.
    u8 offset_byte = 0;
    // Set for guest buffers that the shader does not write. Other slots are left out of the dirty
    // check and the mismatch comparison.
    u8 memoisable = 0;
};

// Image counterpart of the buffer entry. It holds both the descriptor that was written and the
// state the backing had after the bind, so a later pass can tell a changed image from one that
// merely needs a transition.
struct MemoStatsImageEntry {
    u32 image_id = ~0u;
    // Tells apart two images that have used the same slot id one after the other, which the id
    // alone cannot do.
    u64 uid = 0;
    u64 backing = 0;
    u64 view = 0;
    u32 layout = 0;
    u64 stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    u64 access = 0;
    // Layout tracked on the backing itself. It is separate from `layout`, which is the one written
    // into the descriptor.
    u32 backing_layout = 0;
};

// Result of the last successful bind for one pipeline and stage. Each successful bind overwrites
// it, so a hit means "same as last time", not "seen at some time before".
struct MemoStatsSnapshot {
    // Zero for an entry the map has just created. Key comparisons test it first, because a stage
    // without buffers has an empty key that would otherwise equal the empty key of a fresh
    // snapshot.
    u8 valid = 0;
    std::vector<u32> buffer_key;
    std::vector<u32> image_key;
    std::vector<u32> sampler_key;
    u64 border = 0;
    u64 buffer_generation = 0;
    // Texture structure generation as seen by the buffer side. It matters when `has_formatted` is
    // set, since such a buffer's range is also looked up among the images.
    u64 buffer_prepared_gen = 0;
    // Nonzero when the last bind showed something a replay by id could not reproduce, which makes
    // the next key match a miss with reason 0.
    u8 buffers_excluded = 0;
    u8 has_formatted = 0;
    std::vector<MemoStatsBufferEntry> buffers;
    u64 texture_prepared_gen = 0;
    u64 sampler_gen = 0;
    u8 textures_excluded = 0;
    std::vector<MemoStatsImageEntry> images;
    std::vector<u64> samplers;
};

// All state that outlives a call. The snapshots persist across windows, `base` and `window` are
// restarted together, and the key and sim vectors are scratch space kept here to reuse their
// capacity.
struct MemoStatsRecord {
    std::unordered_map<u64, MemoStatsSnapshot> snapshots;
    std::vector<u32> buffer_key;
    std::vector<u32> image_key;
    std::vector<u32> sampler_key;
    // Targets for the timed replay. Nothing is bound from them; they exist so that the copying has
    // somewhere to go.
    std::vector<vk::DescriptorBufferInfo> sim_buffers;
    std::vector<vk::DescriptorImageInfo> sim_images;
    std::array<u8, kMaxDrawBuffers> sim_offsets{};
    u64 call_counter = 0;
    bool started = false;
    BindMemo::Baselines base{};
    BindMemo::Window window{};
};

// The function-local static is built on first use, and every ResourceBinder shares this one
// record.
MemoStatsRecord& MemoStatsState() {
    static MemoStatsRecord record;
    return record;
}

// Monotonic time, paired with a TSC reading at each end of a window so that SummaryLines can
// convert ticks to nanoseconds.
u64 MemoStatsSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// An empty total gives 0 instead of a division by zero; 30 of 120 gives 25.0.
double MemoStatsPct(u64 part, u64 whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Unwraps the vk:: handle to its C type, then to an integer, so snapshots can store and compare
// handles of different kinds as plain u64 values.
template <typename T>
u64 MemoStatsHandle(T handle) {
    return reinterpret_cast<u64>(static_cast<typename T::CType>(handle));
}

} // namespace

namespace BindMemo {

// Maps the logical stage to the index used by the class counters. The order must match the
// vs/ps/cs/other labels in SummaryLines: 3 gives 0, 0 gives 1, 5 gives 2, and the rest share 3.
u32 ClassOf(u32 logical_stage) {
    switch (logical_stage) {
    case 3:
        return 0;
    case 0:
        return 1;
    case 5:
        return 2;
    default:
        return 3;
    }
}

// The reference is to the live counters, which BindMemoEndDraw zeroes at the end of each window.
// Copy the value to keep it longer.
const Window& CurrentWindow() {
    return MemoStatsState().window;
}

// Works from its arguments alone: counters come from the window, while rates per frame and the
// tick length come from the difference between the two baselines.
std::array<std::string, 3> SummaryLines(const Window& w, const Baselines& base,
                                        const Baselines& now) {
    // The tick length is calibrated over the window itself: 1,000,000 ns across 4,000,000 ticks
    // gives 0.25 ns. If the TSC did not advance, the factor is 0 and the averages built on it
    // become 0 too.
    const double ns_per_tick = now.tsc > base.tsc ? static_cast<double>(now.ns - base.ns) /
                                                        static_cast<double>(now.tsc - base.tsc)
                                                  : 0.0;
    const u64 frames = now.frames - base.frames;
    const double per_frame = frames == 0 ? 0.0 : 1.0 / static_cast<double>(frames);
    // Mean cost of one fenced TSC read, taken from the back-to-back pair in each timed call. Every
    // measured interval contains about one such read, so `avg` takes it off.
    const double tsc_read = w.timed == 0 ? 0.0
                                         : static_cast<double>(w.tsc_overhead) * ns_per_tick /
                                               static_cast<double>(w.timed);
    // Mean nanoseconds per event. With 10 events, 3000 cycles, 0.5 ns per tick and a 20 ns read,
    // the result is 150 - 20 = 130. Intervals shorter than the read cost are clamped to 0 instead
    // of going negative.
    const auto avg = [&](u64 count, u64 cycles) {
        return count == 0 ? 0.0
                          : std::max(0.0, static_cast<double>(cycles) * ns_per_tick /
                                                  static_cast<double>(count) -
                                              tsc_read);
    };
    const double full_buf_hit = avg(w.full_buf_hit_n, w.full_buf_hit);
    const double full_buf_miss = avg(w.full_buf_miss_n, w.full_buf_miss);
    const double full_tex_hit = avg(w.full_tex_hit_n, w.full_tex_hit);
    const double full_tex_miss = avg(w.full_tex_miss_n, w.full_tex_miss);
    const double check_buf = avg(w.check_buf_n, w.check_buf);
    const double check_tex = avg(w.check_tex_n, w.check_tex);
    const double replay_buf = avg(w.replay_buf_n, w.replay_buf);
    const double replay_tex = avg(w.replay_tex_n, w.replay_tex);
    const double key_buf = avg(w.timed, w.key_buf);
    const double key_tex = avg(w.timed, w.key_tex);
    // Cycles the probe collected inside BindBuffers on would-hits. They are treated as work a hit
    // would still have to do, so they are deducted from the saving below.
    const double fixed_buf_hit = w.full_buf_hit_n == 0
                                     ? 0.0
                                     : static_cast<double>(w.full_buf_hit_fixed) * ns_per_tick /
                                           static_cast<double>(w.full_buf_hit_n);
    // Adds a flat 5 ns per compared slot, spread over the would-hits: 40 slots over 10 hits is 20
    // ns each. The texture side counts samplers in the same way.
    const double compare_buf = w.buf_would == 0 ? 0.0
                                                : 5.0 * static_cast<double>(w.compared_buf) /
                                                      static_cast<double>(w.buf_would);
    const double compare_tex = w.tex_would == 0 ? 0.0
                                                : 5.0 * static_cast<double>(w.compared_smp) /
                                                      static_cast<double>(w.tex_would);
    // Net gain of one hit: the full bind minus what a hit would still cost. It is not clamped, so
    // a negative value means that replaying would be slower than binding.
    const double save_buf = full_buf_hit - fixed_buf_hit - check_buf - replay_buf - compare_buf;
    const double save_tex = full_tex_hit - check_tex - replay_tex - compare_tex;
    const auto d = [](u64 v) { return static_cast<double>(v); };
    // Gains before overhead, in microseconds per frame: 3000 hits at 200 ns over 100 frames give
    // 3000 * 200 / 100 / 1000 = 6.
    const double gross_buf = d(w.buf_would) * save_buf * per_frame / 1000.0;
    const double gross_tex = d(w.tex_would) * save_tex * per_frame / 1000.0;
    const double s = d(w.stages);
    // Deducts the overhead: one replay cost per stage that did not hit, the key cost for every
    // stage, and the check cost for key matches that then failed. With 100 stages, 80 key matches,
    // 60 hits, save 200, replay 50, key 30 and check 20, the sum is 12000 - (2000 + 3000 + 400) =
    // 6600 ns.
    const double est_buf =
        (d(w.buf_would) * save_buf - ((s - d(w.buf_would)) * replay_buf + s * key_buf +
                                      (d(w.buf_key) - d(w.buf_would)) * check_buf)) *
        per_frame / 1000.0;
    const double est_tex =
        (d(w.tex_would) * save_tex - ((s - d(w.tex_would)) * replay_tex + s * key_tex +
                                      (d(w.tex_key) - d(w.tex_would)) * check_tex)) *
        per_frame / 1000.0;
    std::array<std::string, 3> lines;
    const auto& cs = w.class_stages;
    // Each class percentage is relative to that class's own stage count. The whole_draw figures
    // are relative to draws, because compute binds do not feed those counters.
    lines[0] = fmt::format(
        "BindMemoStats: binds={} draws={} frames={} stages={} "
        "stage_key(vs/ps/cs/other)={:.1f}/{:.1f}/{:.1f}/{:.1f}% "
        "stage_would(vs/ps/cs/other)={:.1f}/{:.1f}/{:.1f}/{:.1f}% "
        "whole_draw(key/would)={:.1f}/{:.1f}% slot_key(buf/img/smp)={:.1f}/{:.1f}/{:.1f}% "
        "dma_stages={}",
        w.binds, w.draws, frames, w.stages, MemoStatsPct(w.class_key[0], cs[0]),
        MemoStatsPct(w.class_key[1], cs[1]), MemoStatsPct(w.class_key[2], cs[2]),
        MemoStatsPct(w.class_key[3], cs[3]), MemoStatsPct(w.class_would[0], cs[0]),
        MemoStatsPct(w.class_would[1], cs[1]), MemoStatsPct(w.class_would[2], cs[2]),
        MemoStatsPct(w.class_would[3], cs[3]), MemoStatsPct(w.whole_key, w.draws),
        MemoStatsPct(w.whole_would, w.draws), MemoStatsPct(w.buf_matched, w.buf_slots),
        MemoStatsPct(w.img_matched, w.img_slots), MemoStatsPct(w.smp_matched, w.smp_slots),
        w.dma_stages);
    const auto& bm = w.buf_miss;
    const auto& tm = w.tex_miss;
    // The miss lists print by index, so their labels must stay in the same order as the reason
    // codes assigned in BindStageMemoStats. layout_diff stands apart from the mismatches total.
    lines[1] = fmt::format(
        "BindMemoStats: buf key={:.1f}% would={:.1f}% miss(excluded/buf_gen/tex_gen/dirty_page)="
        "{}/{}/{}/{} tex key={:.1f}% would={:.1f}% transit_needed={} "
        "miss(excluded/tex_gen/smp_gen/uid/backing/dirty_image/flags)={}/{}/{}/{}/{}/{}/{} "
        "mismatches={} (buf={} upload={} img={} smp={}) layout_diff={} "
        "gens/frame(buf/tex/smp)={:.2f}/{:.3f}/{:.3f}",
        MemoStatsPct(w.buf_key, w.stages), MemoStatsPct(w.buf_would, w.stages), bm[0], bm[1], bm[2],
        bm[3], MemoStatsPct(w.tex_key, w.stages), MemoStatsPct(w.tex_would, w.stages),
        w.transit_needed, tm[0], tm[1], tm[2], tm[3], tm[4], tm[5], tm[6],
        w.mm_buf + w.mm_upload + w.mm_img + w.mm_smp, w.mm_buf, w.mm_upload, w.mm_img, w.mm_smp,
        w.layout_diff, d(now.buffer_gen - base.buffer_gen) * per_frame,
        d(now.prepared_gen - base.prepared_gen) * per_frame,
        d(now.sampler_gen - base.sampler_gen) * per_frame);
    lines[2] = fmt::format(
        "BindMemoCost: timed={} tsc_read_ns={:.1f} ns full_buf(hit/miss)={:.0f}/{:.0f} "
        "fixed_buf_hit={:.0f} full_tex(hit/miss)={:.0f}/{:.0f} key(buf/tex)={:.1f}/{:.1f} "
        "check(buf/tex)={:.1f}/{:.1f} replay(buf/tex)={:.1f}/{:.1f} "
        "save_per_hit(buf/tex)={:.0f}/{:.0f} gross_us_frame(buf/tex)={:.0f}/{:.0f} "
        "est_save_us_frame(buf/tex/total)={:.0f}/{:.0f}/{:.0f}",
        w.timed, tsc_read, full_buf_hit, full_buf_miss, fixed_buf_hit, full_tex_hit, full_tex_miss,
        key_buf, key_tex, check_buf, check_tex, replay_buf, replay_tex, save_buf, save_tex,
        gross_buf, gross_tex, est_buf, est_tex, est_buf + est_tex);
    return lines;
}

} // namespace BindMemo

// Measures what a bind memo would have done, without skipping any work. It builds keys from the
// current sharps, predicts a hit against the snapshot, and on sampled calls times a dummy replay.
// It then runs the real BindBuffers and BindTextures, checks the prediction against their output
// and stores that output as the new snapshot. Returns false if either bind fails, in which case
// the window counters and snapshot contents stay as they were.
bool ResourceBinder::BindStageMemoStats(const Pipeline& pipeline, const Shader::Info& info,
                                        Shader::Backend::Bindings& bindings, PushData& push_data,
                                        u8& flags) {
    MemoStatsRecord& rec = MemoStatsState();
    BindMemo::Window& w = rec.window;
    VideoCore::BufferCache* buffers = services.buffers;
    VideoCore::TextureCache* textures = services.textures;
    // A missing cache reports generation 0 on every call, so it never causes a generation miss.
    const auto buffer_gen = [buffers] { return buffers != nullptr ? buffers->Generation() : 0; };
    const auto prepared_gen = [textures] {
        return textures != nullptr ? textures->StructureGeneration() : 0;
    };
    const auto sampler_gen = [textures] {
        return textures != nullptr ? textures->SamplerGeneration() : 0;
    };
    // 1-2.
    if (!rec.started) {
        // The first baseline is taken at the first bind, so the first window's rates leave out the
        // time before it. The TSC is filled in last, right after the steady clock, to keep the two
        // readings close together.
        rec.started = true;
        rec.base = {Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed),
                    buffer_gen(),
                    prepared_gen(),
                    sampler_gen(),
                    0,
                    MemoStatsSteadyNs()};
        rec.base.tsc = Common::FencedRDTSC();
    }
    // Fenced reads are costly, so one call in kTimedEvery is timed; the hit and miss counters
    // still run on the other calls.
    const bool timed = ++rec.call_counter % BindMemo::kTimedEvery == 0;
    const u32 logical = static_cast<u32>(info.l_stage);
    // The pipeline address is shifted left by three to make room for the stage: address 0x1000
    // with stage 5 gives 0x8005. The reference stays valid for the whole call because
    // unordered_map does not move its elements.
    MemoStatsSnapshot& snap = rec.snapshots[reinterpret_cast<u64>(&pipeline) << 3 | (logical & 7)];
    const u32 cls = BindMemo::ClassOf(logical);
    // 3.
    u64 t0 = 0, t1 = 0, tb = 0, tt = 0, tbc = 0, ttc = 0;
    if (timed) {
        // Two reads in a row measure the cost of the read itself; the second also starts the key
        // interval.
        t0 = Common::FencedRDTSC();
        t1 = Common::FencedRDTSC();
    }
    // 4. Buffer key.
    rec.buffer_key.clear();
    for (const Shader::BufferResource& resource : info.buffers) {
        // Non-guest buffers add a default sharp instead of being skipped, so slot i keeps its
        // place at dword 4 * i for the per-slot comparison.
        const AmdGpu::Buffer sharp = resource.buffer_type == Shader::BufferType::Guest
                                         ? resource.GetSharp(info)
                                         : AmdGpu::Buffer{};
        rec.buffer_key.insert(rec.buffer_key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    const bool buf_key = snap.valid != 0 && snap.buffer_key == rec.buffer_key;
    if (timed) {
        tb = Common::FencedRDTSC();
    }
    // 5. Texture key.
    rec.image_key.clear();
    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(info);
        rec.image_key.insert(rec.image_key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    rec.sampler_key.clear();
    for (const Shader::SamplerResource& resource : info.samplers) {
        const AmdGpu::Sampler sharp = Shader::ReadSamplerSharp(resource, info);
        rec.sampler_key.insert(rec.sampler_key.end(), sharp.dw.begin(), sharp.dw.end());
    }
    // Part of the texture key, so a change in these registers is a miss even when all sharps are
    // equal. For example, 0x12345600 and 0x1FF give 0xFF12345600, since only the low byte of the
    // second is used.
    const u64 border = services.regs != nullptr
                           ? ((*services.regs)[kMemoStatsBorderLo] |
                              (u64{(*services.regs)[kMemoStatsBorderHi]} & 0xFF) << 32)
                           : 0;
    const bool tex_key = snap.valid != 0 && snap.border == border &&
                         snap.image_key == rec.image_key && snap.sampler_key == rec.sampler_key;
    if (timed) {
        tt = Common::FencedRDTSC();
    }
    // 6.
    const u64 now_buffer_gen = buffer_gen();
    const u64 now_prepared = prepared_gen();
    const u64 now_sampler = sampler_gen();
    // A decision that has not been made yet counts as no DMA.
    const bool dma = info.dma_decision.value_or(false);
    // 7. Buffer would-hit.
    bool buf_would = false;
    // -1 means nothing stood in the way. The checks form a chain, so each miss is charged to the
    // first cause found, and a failed key match gets no reason at all.
    int buf_reason = -1;
    if (buf_key) {
        if (snap.buffers_excluded != 0 || dma) {
            buf_reason = 0;
        } else if (now_buffer_gen != snap.buffer_generation) {
            buf_reason = 1;
        } else if (snap.has_formatted != 0 && now_prepared != snap.buffer_prepared_gen) {
            // Formatted buffers may overlap an image, and the snapshot's overlap lookup holds only
            // while the texture structure generation is unchanged.
            buf_reason = 2;
        } else {
            for (const MemoStatsBufferEntry& entry : snap.buffers) {
                // A range the CPU has written since would need an upload in the real bind, so one
                // dirty entry spoils the hit for the whole stage.
                if (entry.memoisable != 0 && entry.buffer_id != ~0u && buffers != nullptr &&
                    buffers->Tracker().IsRegionCpuDirtyRelaxed(entry.base, entry.size)) {
                    buf_reason = 3;
                    break;
                }
            }
        }
        buf_would = buf_reason < 0;
    }
    if (timed) {
        tbc = Common::FencedRDTSC();
    }
    // 8. Texture would-hit.
    bool tex_would = false;
    bool transit = false;
    int tex_reason = -1;
    if (tex_key) {
        if (snap.textures_excluded != 0) {
            tex_reason = 0;
        } else if (now_prepared != snap.texture_prepared_gen) {
            tex_reason = 1;
        } else if (!snap.samplers.empty() && now_sampler != snap.sampler_gen) {
            // The sampler generation matters only if the stage had samplers; a stage without any
            // ignores the change.
            tex_reason = 2;
        } else {
            for (const MemoStatsImageEntry& entry : snap.images) {
                if (entry.image_id == ~0u || textures == nullptr) {
                    continue;
                }
                const Common::SlotId id{entry.image_id};
                // Liveness is tested first so that GetImage is not called with a dead id. The uid
                // then catches a slot that is live again but holds another image.
                if (!textures->IsImageLive(id) || textures->GetImage(id).uid != entry.uid) {
                    tex_reason = 3;
                    break;
                }
                const VideoCore::Image& image = textures->GetImage(id);
                if (reinterpret_cast<u64>(image.backing) != entry.backing) {
                    tex_reason = 4;
                    break;
                }
                const u64 end = image.info.guest_address + image.info.guest_size;
                // The image must be registered, not dirty, and tracked over exactly its guest
                // range. An image at 0x10000 of size 0x4000 needs a tracked end of 0x14000;
                // partial tracking is a miss.
                if ((image.flags & VideoCore::Registered) == 0 ||
                    (image.flags & VideoCore::Dirty) != 0 ||
                    image.track_addr != image.info.guest_address || image.track_addr_end != end) {
                    tex_reason = 5;
                    break;
                }
                if ((image.bind_flags &
                     (BindFlag::Target | BindFlag::Replaced | BindFlag::Storage)) != 0) {
                    tex_reason = 6;
                    break;
                }
                const auto& state = image.backing->state;
                // A changed access state does not prevent a hit, it only marks that the hit would
                // need a transition. The flag may be set before a later image fails, so it is
                // counted only together with `tex_would`.
                transit = transit || !image.backing->subresource_states.empty() ||
                          static_cast<u64>(VkPipelineStageFlags2(state.pl_stage)) != entry.stages ||
                          static_cast<u64>(VkAccessFlags2(state.access_mask)) != entry.access ||
                          static_cast<u32>(state.layout) != entry.backing_layout;
            }
        }
        tex_would = tex_reason < 0;
    }
    if (timed) {
        ttc = Common::FencedRDTSC();
    }
    // 9. Replay simulation.
    u64 replay_buf = 0, replay_tex = 0;
    // Copies the snapshot into scratch vectors to time what a hit would cost. It runs before the
    // real bind and has no effect on its descriptors.
    if (timed && buf_would) {
        const u64 a = Common::FencedRDTSC();
        rec.sim_buffers.clear();
        for (size_t i = 0; i < snap.buffers.size(); ++i) {
            const MemoStatsBufferEntry& entry = snap.buffers[i];
            rec.sim_buffers.push_back(
                {vk::Buffer{reinterpret_cast<VkBuffer>(entry.buffer)}, entry.offset, entry.range});
            // The modulo keeps the index inside the array when a stage has more entries than
            // kMaxDrawBuffers.
            rec.sim_offsets[i % rec.sim_offsets.size()] = entry.offset_byte;
        }
        replay_buf = Common::FencedRDTSC() - a;
    }
    if (timed && tex_would && textures != nullptr) {
        const u64 a = Common::FencedRDTSC();
        rec.sim_images.clear();
        const u64 tick = textures->GcTick();
        for (const MemoStatsImageEntry& entry : snap.images) {
            if (entry.image_id != ~0u) {
                // Unlike the rest of the replay, this writes to the live image. The id can be used
                // directly because a would-hit has just confirmed that the image is live.
                textures->GetImage(Common::SlotId{entry.image_id}).touch_stamp = tick;
                rec.sim_images.push_back({VK_NULL_HANDLE,
                                          vk::ImageView{reinterpret_cast<VkImageView>(entry.view)},
                                          static_cast<vk::ImageLayout>(entry.layout)});
            }
        }
        for (const u64 sampler : snap.samplers) {
            // Samplers go after the images, the same order in which the real image descriptors are
            // read back below.
            rec.sim_images.push_back({vk::Sampler{reinterpret_cast<VkSampler>(sampler)},
                                      VK_NULL_HANDLE, vk::ImageLayout::eGeneral});
        }
        replay_tex = Common::FencedRDTSC() - a;
    }
    // 10. Normal binding.
    const u32 buffer_position = buffer_descriptor_count;
    const u32 image_position = image_descriptor_count;
    const u32 offset_slot = bindings.buffer_index;
    // The probe is armed and zeroed for this stage alone, so its cycles and upload marks cannot
    // include an earlier stage's.
    bind_probe.probe_active = true;
    bind_probe.probe_cycles_on = timed;
    bind_probe.probe_cycles = 0;
    bind_probe.probe_uploaded = {};
    // Cleared so that the snapshot update sees only the redirects made during this bind.
    stencil_redirect_mask = 0;
    const u64 b0 = timed ? Common::FencedRDTSC() : 0;
    const bool buffers_ok = BindBuffers(info, bindings, push_data);
    const u64 b1 = timed ? Common::FencedRDTSC() : 0;
    // Textures are not bound when the buffers failed, so one false result covers both steps.
    const bool textures_ok = buffers_ok && BindTextures(info, bindings);
    const u64 b2 = timed ? Common::FencedRDTSC() : 0;
    // Switched off ahead of the early return, so a failed bind does not leave the probe running.
    bind_probe.probe_active = false;
    bind_probe.probe_cycles_on = false;
    // Bit 0 means both keys matched, bit 1 that both sides would have hit. If both keys match but
    // only the buffers would hit, the value is 1. It is set even when the bind fails.
    flags = static_cast<u8>((buf_key && tex_key ? 1 : 0) | (buf_would && tex_would ? 2 : 0));
    if (!textures_ok) {
        return false;
    }
    // 11. Counting.
    if (timed) {
        ++w.timed;
        w.tsc_overhead += t1 - t0;
        w.key_buf += tb - t1;
        w.key_tex += tt - tb;
        // The check interval is counted only after a key match, because without one the check is
        // skipped and would pull the average down.
        if (buf_key) {
            ++w.check_buf_n;
            w.check_buf += tbc - tt;
        }
        if (tex_key) {
            ++w.check_tex_n;
            w.check_tex += ttc - tbc;
        }
        if (buf_would) {
            ++w.replay_buf_n;
            w.replay_buf += replay_buf;
            ++w.full_buf_hit_n;
            w.full_buf_hit += b1 - b0;
            w.full_buf_hit_fixed += bind_probe.probe_cycles;
        } else {
            ++w.full_buf_miss_n;
            w.full_buf_miss += b1 - b0;
        }
        if (tex_would) {
            ++w.replay_tex_n;
            w.replay_tex += replay_tex;
            ++w.full_tex_hit_n;
            w.full_tex_hit += b2 - b1;
        } else {
            ++w.full_tex_miss_n;
            w.full_tex_miss += b2 - b1;
        }
    }
    ++w.stages;
    w.dma_stages += dma ? 1 : 0;
    ++w.class_stages[cls];
    w.class_key[cls] += buf_key && tex_key ? 1 : 0;
    w.class_would[cls] += buf_would && tex_would ? 1 : 0;
    w.buf_key += buf_key ? 1 : 0;
    w.buf_would += buf_would ? 1 : 0;
    w.tex_key += tex_key ? 1 : 0;
    w.tex_would += tex_would ? 1 : 0;
    w.transit_needed += tex_would && transit ? 1 : 0;
    if (buf_reason >= 0) {
        ++w.buf_miss[static_cast<size_t>(buf_reason)];
    }
    if (tex_reason >= 0) {
        ++w.tex_miss[static_cast<size_t>(tex_reason)];
    }
    for (size_t i = 0; i < info.buffers.size(); ++i) {
        // Skipped because the default sharps these slots put in the key would match every time and
        // inflate the rate.
        if (info.buffers[i].buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        ++w.buf_slots;
        // Counts matching slots even when the whole key differs. Slot 2 compares dwords 8 to 11
        // and needs at least 12 in the old key; the size test keeps the comparison inside a
        // shorter one.
        w.buf_matched +=
            snap.valid != 0 && snap.buffer_key.size() >= 4 * (i + 1) &&
                    std::equal(rec.buffer_key.begin() + 4 * i, rec.buffer_key.begin() + 4 * (i + 1),
                               snap.buffer_key.begin() + 4 * i)
                ? 1
                : 0;
    }
    for (size_t i = 0; i < info.images.size(); ++i) {
        ++w.img_slots;
        // Image sharps take 8 dwords each, so slot 1 covers dwords 8 to 15.
        w.img_matched +=
            snap.valid != 0 && snap.image_key.size() >= 8 * (i + 1) &&
                    std::equal(rec.image_key.begin() + 8 * i, rec.image_key.begin() + 8 * (i + 1),
                               snap.image_key.begin() + 8 * i)
                ? 1
                : 0;
    }
    for (size_t i = 0; i < info.samplers.size(); ++i) {
        ++w.smp_slots;
        w.smp_matched += snap.valid != 0 && snap.border == border &&
                                 snap.sampler_key.size() >= 4 * (i + 1) &&
                                 std::equal(rec.sampler_key.begin() + 4 * i,
                                            rec.sampler_key.begin() + 4 * (i + 1),
                                            snap.sampler_key.begin() + 4 * i)
                             ? 1
                             : 0;
    }
    const auto* offsets = reinterpret_cast<const u8*>(&push_data.buf_offsets);
    // Checks the prediction: after a would-hit, the real bind should have produced what the
    // snapshot holds. This must run before the snapshot is overwritten, or it would compare the
    // new result with itself.
    if (buf_would) {
        if (snap.buffers.size() != info.buffers.size()) {
            // With different counts the slots cannot be paired up, so the whole stage counts as
            // one mismatch.
            ++w.mm_buf;
        } else {
            for (size_t i = 0; i < snap.buffers.size(); ++i) {
                const MemoStatsBufferEntry& entry = snap.buffers[i];
                if (entry.memoisable == 0) {
                    continue;
                }
                ++w.compared_buf;
                const vk::DescriptorBufferInfo& now = buffer_descriptors[buffer_position + i];
                const u32 id =
                    buffer_bindings[i].buffer_id ? buffer_bindings[i].buffer_id.index : ~0u;
                const size_t slot = offset_slot + i;
                // The slot test comes first, so offset bytes beyond kMaxDrawBuffers are not read.
                if (id != entry.buffer_id || MemoStatsHandle(now.buffer) != entry.buffer ||
                    now.offset != entry.offset || now.range != entry.range ||
                    (slot < kMaxDrawBuffers && offsets[slot] != entry.offset_byte)) {
                    ++w.mm_buf;
                }
                // An upload during a predicted hit means that replaying would have missed new
                // data, even if the descriptor is the same.
                w.mm_upload += bind_probe.probe_uploaded[i] != 0 ? 1 : 0;
            }
        }
    }
    const u32 images = texture_bind_count;
    if (tex_would) {
        if (images != snap.images.size() || info.samplers.size() != snap.samplers.size()) {
            ++w.mm_img;
        } else {
            for (u32 k = 0; k < images; ++k) {
                const MemoStatsImageEntry& entry = snap.images[k];
                const vk::DescriptorImageInfo& now = image_descriptors[image_position + k];
                const u32 id = texture_binds[k].image_id ? texture_binds[k].image_id.index : ~0u;
                if (id != entry.image_id || MemoStatsHandle(now.imageView) != entry.view) {
                    ++w.mm_img;
                }
                w.layout_diff += static_cast<u32>(now.imageLayout) != entry.layout ? 1 : 0;
            }
            for (size_t j = 0; j < snap.samplers.size(); ++j) {
                // Sampler descriptors follow this stage's images: with a start of 10, 3 images and
                // j = 1, the index is 14.
                const vk::DescriptorImageInfo& now = image_descriptors[image_position + images + j];
                w.mm_smp += MemoStatsHandle(now.sampler) != snap.samplers[j] ? 1 : 0;
            }
            w.compared_smp += info.samplers.size();
        }
    }
    // 12. Snapshot update.
    snap.valid = 1;
    snap.buffer_key = rec.buffer_key;
    snap.image_key = rec.image_key;
    snap.sampler_key = rec.sampler_key;
    snap.border = border;
    snap.buffer_generation = now_buffer_gen;
    snap.buffer_prepared_gen = now_prepared;
    snap.texture_prepared_gen = now_prepared;
    snap.sampler_gen = now_sampler;
    snap.buffers_excluded = 0;
    snap.has_formatted = 0;
    snap.buffers.resize(info.buffers.size());
    for (size_t i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        MemoStatsBufferEntry& entry = snap.buffers[i];
        // The vector is reused, so each entry is reset first; otherwise a slot without a binding
        // would keep its previous id and range.
        entry = {};
        if (i < buffer_binding_count) {
            const BufferBinding& binding = buffer_bindings[i];
            entry.buffer_id = binding.buffer_id ? binding.buffer_id.index : ~0u;
            // Keeps the low 40 bits of the address for the later dirty check: 0x30012345000
            // becomes 0x12345000.
            entry.base = binding.vsharp.BaseAddress() & ((u64{1} << 40) - 1);
            entry.size = binding.size;
        }
        const vk::DescriptorBufferInfo& now = buffer_descriptors[buffer_position + i];
        entry.buffer = MemoStatsHandle(now.buffer);
        entry.offset = now.offset;
        entry.range = now.range;
        const size_t slot = offset_slot + i;
        entry.offset_byte = slot < kMaxDrawBuffers ? offsets[slot] : 0;
        entry.memoisable =
            resource.buffer_type == Shader::BufferType::Guest && !resource.is_written ? 1 : 0;
        if (entry.memoisable != 0 && entry.buffer_id != ~0u && buffers != nullptr) {
            // The descriptor names a different buffer from the cached one with this id, so the id
            // does not describe what was bound and the stage is excluded.
            if (MemoStatsHandle(buffers->GetBuffer(Common::SlotId{entry.buffer_id}).Handle()) !=
                entry.buffer) {
                snap.buffers_excluded = 1;
            }
            if (resource.is_formatted) {
                snap.has_formatted = 1;
                // An image found over a formatted buffer's range ties the result to texture cache
                // contents, so the next key match counts as excluded.
                if (textures != nullptr &&
                    textures->FindImageFromRange(entry.base, entry.size, true)) {
                    snap.buffers_excluded = 1;
                }
            }
        }
    }
    snap.textures_excluded = 0;
    for (const Shader::ImageResource& resource : info.images) {
        // One image with a mip fallback mode excludes the textures of the whole stage.
        snap.textures_excluded |= resource.mip_fallback_mode != 0 ? 1 : 0;
    }
    snap.images.resize(images);
    for (u32 k = 0; k < images; ++k) {
        MemoStatsImageEntry& entry = snap.images[k];
        entry = {};
        const TextureBind& bind = texture_binds[k];
        const vk::DescriptorImageInfo& now = image_descriptors[image_position + k];
        entry.image_id = bind.image_id ? bind.image_id.index : ~0u;
        entry.view = MemoStatsHandle(now.imageView);
        entry.layout = static_cast<u32>(now.imageLayout);
        if (bind.image_id && textures != nullptr) {
            const VideoCore::Image& image = textures->GetImage(bind.image_id);
            entry.uid = image.uid;
            entry.backing = reinterpret_cast<u64>(image.backing);
            entry.stages = static_cast<u64>(VkPipelineStageFlags2(image.backing->state.pl_stage));
            entry.access = static_cast<u64>(VkAccessFlags2(image.backing->state.access_mask));
            entry.backing_layout = static_cast<u32>(image.backing->state.layout);
            // Storage images, redirected stencil, stencil scratch images and two-sample eR32Uint
            // images exclude the stage. Masking k with 63 keeps the shift within 64 bits, so slot
            // 70 tests bit 6.
            if (bind.desc.type == VideoCore::TextureCache::BindingType::Storage ||
                (stencil_redirect_mask >> (k & 63) & 1) != 0 ||
                IsStencilScratch(bind.image_id.index) ||
                (image.info.num_samples == 2 && image.info.pixel_format == vk::Format::eR32Uint)) {
                snap.textures_excluded = 1;
            }
        }
    }
    snap.samplers.resize(info.samplers.size());
    for (size_t j = 0; j < info.samplers.size(); ++j) {
        snap.samplers[j] = MemoStatsHandle(image_descriptors[image_position + images + j].sampler);
    }
    return true;
}

// Closes one draw or dispatch. `draw_flags` uses the bit layout that BindStageMemoStats writes to
// `flags`. Once kWindow binds are reached, the summary is logged and a new window starts.
void ResourceBinder::BindMemoEndDraw(bool compute, u8 draw_flags) {
    MemoStatsRecord& rec = MemoStatsState();
    BindMemo::Window& w = rec.window;
    ++w.binds;
    // Compute binds advance the window but not the draw counters, which keeps the whole-draw
    // percentages limited to draws.
    if (!compute) {
        ++w.draws;
        w.whole_key += draw_flags & 1;
        w.whole_would += (draw_flags >> 1) & 1;
    }
    if (w.binds < BindMemo::kWindow) {
        return;
    }
    BindMemo::Baselines now{};
    now.tsc = Common::FencedRDTSC();
    now.ns = MemoStatsSteadyNs();
    now.frames = Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed);
    now.buffer_gen = services.buffers != nullptr ? services.buffers->Generation() : 0;
    now.prepared_gen = services.textures != nullptr ? services.textures->StructureGeneration() : 0;
    now.sampler_gen = services.textures != nullptr ? services.textures->SamplerGeneration() : 0;
    // Skips the formatting work when Info messages are off; the window is reset either way.
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        for (const std::string& line : BindMemo::SummaryLines(w, rec.base, now)) {
            LOG_INFO(Render_Vulkan, "{}", line);
        }
    }
    w = {};
    // Only scratch data is cleared. The snapshots stay, so the first binds of the next window can
    // still match.
    rec.buffer_key.clear();
    rec.image_key.clear();
    rec.sampler_key.clear();
    rec.sim_buffers.clear();
    rec.sim_images.clear();
    // The closing readings become the next baseline, so windows follow each other without a gap
    // and no frame or generation change is lost between them.
    rec.base = now;
}

} // namespace Vulkan
