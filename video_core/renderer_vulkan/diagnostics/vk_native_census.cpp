/*
 * Decides for each draw whether it could continue the previous one, and gathers the answers into
 * run lengths and failure shares. Note builds one condition mask, taking the input bits from
 * DetailConditions, and feeds it to both views: the tolerance levels and the single break reason.
 * Each view keeps the length of its open run and closes it into the buckets when a draw fails to
 * join. The stored previous-draw state is shared by both views, so it is replaced only after they
 * have read it. At a window's end the counters are formatted, if asked for, and then reset.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_native_census.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace Vulkan::NativeCensus {

namespace {

// A zero total is treated as 1, so an empty block prints 0.0 and does not divide by zero.
double NativeCensusPercent(u64 x, u64 draws) {
    return static_cast<double>(x) * 100.0 / static_cast<double>(std::max<u64>(draws, 1));
}

// Closes an open run of `length` into the run counters.
template <typename Block>
void NativeCensusClose(Block& block, u64& open) {
    // An open length of 0 means that no run has started, so closing twice counts nothing. A run of
    // 10 draws adds one to bucket 3 (8-15).
    if (open != 0) {
        ++block.runs;
        ++block.buckets[RunBucket(open)];
        open = 0;
    }
}

} // namespace

u32 RunBucket(u64 length) {
    if (length < 2) {
        return 0;
    }
    if (length < 4) {
        return 1;
    }
    if (length < 8) {
        return 2;
    }
    if (length < 16) {
        return 3;
    }
    return length < 64 ? 4 : 5;
}

// Sets only bits from kImages upward; Note adds the lower ones itself. The bits are independent,
// so several can be set for one draw, but a differing buffer count hides kBufVk and a differing
// vertex buffer count skips the slot tests.
u32 DetailConditions(const Draw& draw, std::span<const ImageInfo> prev_images,
                     std::span<const u64> prev_buffers, const VertexInputs& prev,
                     const std::array<float, 4>& prev_viewport) {
    u32 c = 0;
    if (!std::ranges::equal(draw.images, prev_images)) {
        c |= 1u << kImages;
    }
    if (draw.buffers.size() != prev_buffers.size()) {
        c |= 1u << kBufCount;
    } else if (!std::ranges::equal(draw.buffers, prev_buffers)) {
        c |= 1u << kBufVk;
    }
    const VertexInputs& v = draw.vertex;
    if (v.count != prev.count) {
        c |= 1u << kVLayout;
    } else {
        bool have_shift = false;
        s64 shift = 0;
        for (u32 i = 0; i < std::min(v.count, kMaxVertexBuffers); ++i) {
            if (v.strides[i] != prev.strides[i]) {
                c |= 1u << kVLayout;
                continue;
            }
            if (v.buffers[i] != prev.buffers[i]) {
                c |= 1u << kVBuf;
                continue;
            }
            if (v.buffers[i] == 0 || v.offsets[i] == prev.offsets[i]) {
                continue;
            }
            // The unsigned difference is cast to signed, so a move backwards comes out as a
            // negative delta, and the signed stride keeps the division below signed as well.
            const s64 delta = static_cast<s64>(v.offsets[i] - prev.offsets[i]);
            const s64 stride = v.strides[i];
            // The zero test must come first, as it guards the remainder. An offset that moves by a
            // part of a vertex cannot be written as a whole vertex shift.
            if (stride == 0 || delta % stride != 0) {
                c |= 1u << kVOff;
                continue;
            }
            const s64 vertices = delta / stride;
            // The first slot that moved by whole vertices sets the shift, and later moved slots
            // must agree with it. With strides 16 and 32, moves of 64 and 128 bytes are both 4
            // vertices and pass; moves of 64 and 64 are 4 and 2 and set kVOff.
            if (!have_shift) {
                have_shift = true;
                shift = vertices;
            } else if (vertices != shift) {
                c |= 1u << kVOff;
            }
        }
    }
    if (v.index_buffer != prev.index_buffer || v.index_size != prev.index_size) {
        // An index size of 0 skips the remainder and so avoids a division by zero. With 2-byte
        // indices a move of 6 bytes is 3 whole indices and passes; with 4-byte indices it sets
        // kIOff.
        c |= 1u << kIBuf;
    } else if (v.index_size != 0 && static_cast<s64>(v.index_offset - prev.index_offset) %
                                            static_cast<s64>(v.index_size) !=
                                        0) {
        c |= 1u << kIOff;
    }
    for (size_t i = 0; i < 4; ++i) {
        // A NaN component never equals itself, so it sets the bit even when both draws hold the
        // same NaN.
        if (!(draw.viewport[i] == prev_viewport[i])) {
            c |= 1u << kViewport;
        }
    }
    return c;
}

// Counts the draw in the condition view first and then in the break view, which reuses the mask c.
// Both window counters step once per call, so both windows end on the same draw.
Census::Lines Census::Note(const Draw& draw, bool build) {
    Lines lines;
    const bool textured = !draw.images.empty();
    ConditionBlock& cb = cond[textured ? 1 : 0];
    ++cb.draws;
    std::array<u64, kMaxVertexBuffers> distinct{};
    u32 distinct_count = 0;
    bool aligned = true;
    const VertexInputs& v = draw.vertex;
    for (u32 i = 0; i < std::min(v.count, kMaxVertexBuffers); ++i) {
        if (v.buffers[i] == 0) {
            continue;
        }
        // Only bound slots are tested, so a draw without vertex buffers counts as aligned.
        aligned = aligned && v.offsets[i] % 4 == 0 && v.strides[i] % 4 == 0;
        if (std::find(distinct.begin(), distinct.begin() + distinct_count, v.buffers[i]) ==
            distinct.begin() + distinct_count) {
            distinct[distinct_count++] = v.buffers[i];
        }
    }
    // The last bucket gathers three or more distinct buffers.
    ++cb.vertex_buffers[std::min<u32>(distinct_count, 3)];
    cb.aligned += aligned ? 1 : 0;

    // Taken here because both views need it, and prev_state is overwritten near the end.
    const bool state_differs =
        !std::ranges::equal(draw.render_state, std::span<const u8>{prev_state});
    u32 c = 0;
    if (has_prev) {
        c |= draw.position_at_start != prev_position ? 1u << kBetween : 0;
        c |= draw.pipeline != prev_pipeline ? 1u << kPipeline : 0;
        c |= state_differs || textured != prev_textured ? 1u << kRendering : 0;
        c |= draw.dyn ? 1u << kDyn : 0;
        c |= draw.barrier ? 1u << kBarrier : 0;
        c |= draw.query_taken ? 1u << kOcclusion : 0;
        c |= DetailConditions(draw, prev_images, prev_buffers, prev_vertex, prev_viewport);
        for (u32 b = 0; b < kConditions; ++b) {
            cb.failing[b] += (c >> b) & 1;
        }
        // The low four bits are kBetween, kPipeline, kRendering and kDyn. The mask 0x280F adds
        // kVOff and kIOff, the two conditions L1 tolerates, so the inner count holds the hinted
        // draws that L1 would join.
        if ((c & 0xF) == 0) {
            ++cb.front_hint;
            cb.front_hint_l1 += (c & ~0x280Fu) == 0 ? 1 : 0;
        }
        if ((c & (1u << kPipeline)) != 0) {
            cb.same_vs += draw.vs_hash == prev_vs_hash ? 1 : 0;
            // Catches alternating pipelines: in the order A, B, A the third draw differs from the
            // previous pipeline but matches the one before it.
            cb.back_to_2_ago += draw.pipeline == prev2_pipeline ? 1 : 0;
        }
        for (size_t j = 0; j < kLevelMasks.size(); ++j) {
            // Leaves only the conditions this level does not tolerate. For c = 0x2840 (images,
            // voff, ioff) L1 is left with 0x40 and breaks on images, while L4 is left with 0 and
            // joins.
            const u32 fail = c & ~kLevelMasks[j];
            if (fail == 0) {
                ++cb.levels[j].joinable;
                ++cb.levels[j].open;
                continue;
            }
            // The run that ends may belong to the other block, so both are closed. A joining draw
            // needs no such care: a switch between textured and untextured sets kRendering, which
            // no level tolerates.
            for (ConditionBlock& block : cond) {
                NativeCensusClose(block.levels[j], block.levels[j].open);
            }
            ++cb.levels[j].first[std::countr_zero(fail)];
            cb.levels[j].open = 1;
        }
    }
    last_conditions = c;
    // Must run before prev_pipeline is replaced below, or the pipeline from two draws ago would be
    // lost.
    prev2_pipeline = prev_pipeline;
    prev_vs_hash = draw.vs_hash;
    prev_textured = textured;
    if (++cond_draws % kWindow == 0) {
        if (build) {
            lines.conditions = ConditionLines();
        }
        cond = {};
    }

    // The break view.
    int reason = -1;
    if (!has_prev) {
        reason = 0;
    } else if ((c & (1u << kBetween)) != 0) {
        reason = 1;
    } else if ((c & (1u << kPipeline)) != 0) {
        reason = 2;
    } else if (draw.colour != prev_colour || state_differs) {
        reason = 3;
    } else if (draw.dyn) {
        reason = 4;
    } else if (draw.barrier) {
        reason = 5;
    } else if (draw.query_taken) {
        reason = 11;
    } else if ((c & (1u << kImages)) != 0) {
        reason = 6;
    } else if ((c & ((1u << kBufCount) | (1u << kBufVk))) != 0) {
        reason = 7;
    } else if ((c & ((1u << kVLayout) | (1u << kVBuf) | (1u << kVOff))) != 0) {
        reason = 8;
    } else if ((c & ((1u << kIBuf) | (1u << kIOff))) != 0) {
        reason = 9;
    } else if ((c & (1u << kViewport)) != 0) {
        reason = 10;
    }
    last_reason = reason;
    BreakBlock& bb = brk[draw.colour ? 1 : 0];
    ++bb.draws;
    Shader& shader = shaders[draw.fs_hash];
    ++shader.draws;
    if (reason < 0) {
        ++bb.joinable;
        ++shader.joinable;
        ++bb.open;
    } else {
        for (BreakBlock& block : brk) {
            NativeCensusClose(block, block.open);
        }
        ++bb.reasons[static_cast<size_t>(reason)];
        bb.open = 1;
        // Counts runs when they open, under the shader that opened them, whereas the block's runs
        // are counted when they close.
        ++shader.runs;
    }

    has_prev = true;
    prev_pipeline = draw.pipeline;
    // The draw holds its state, images and buffers as spans, which own nothing, so their contents
    // are copied for the next comparison.
    prev_state.assign(draw.render_state.begin(), draw.render_state.end());
    prev_position = draw.position_now;
    prev_images.assign(draw.images.begin(), draw.images.end());
    prev_buffers.assign(draw.buffers.begin(), draw.buffers.end());
    prev_vertex = draw.vertex;
    prev_viewport = draw.viewport;
    prev_colour = draw.colour;
    if (++break_draws % kWindow == 0) {
        if (build) {
            lines.breaks = BreakLines();
        }
        for (BreakBlock& block : brk) {
            // Everything but the open length is zeroed, so a run that crosses the window's end
            // keeps its full length and is counted in the window where it closes.
            block = BreakBlock{.open = block.open};
        }
        shaders.clear();
    }
    return lines;
}

std::vector<std::string> Census::ConditionLines() const {
    std::vector<std::string> lines;
    for (size_t k = 0; k < cond.size(); ++k) {
        const ConditionBlock& b = cond[k];
        const char* name = k == 0 ? "untextured" : "textured";
        const auto p = [&](u64 x) { return NativeCensusPercent(x, b.draws); };
        std::string failing;
        for (u32 i = 0; i < kConditions; ++i) {
            if (b.failing[i] != 0) {
                failing += fmt::format(" {}={:.1f}%", kConditionNames[i], p(b.failing[i]));
            }
        }
        // The two pipeline shares are taken of the pipeline changes, not of all draws: 30 changes
        // with 15 on the same vertex shader print 50.0%.
        const u64 breaks = b.failing[kPipeline];
        lines.push_back(fmt::format("NativeCensus2: {} draws={} conditions failing "
                                    "(independent):{} | pipeline breaks with same VS={:.1f}% "
                                    "back-to-2-ago={:.1f}%",
                                    name, b.draws, failing, NativeCensusPercent(b.same_vs, breaks),
                                    NativeCensusPercent(b.back_to_2_ago, breaks)));
        lines.push_back(fmt::format(
            "NativeCensus2: {} vertex VkBuffers per draw [0,1,2,3+]={:.1f}%,{:.1f}%,{:.1f}%,"
            "{:.1f}% aligned={:.1f}% | front hint (same pipeline/state/dyn, nothing between) "
            "{:.1f}% of draws, of which L1-joinable {:.1f}%",
            name, p(b.vertex_buffers[0]), p(b.vertex_buffers[1]), p(b.vertex_buffers[2]),
            p(b.vertex_buffers[3]), p(b.aligned), p(b.front_hint),
            NativeCensusPercent(b.front_hint_l1, b.front_hint)));
        for (size_t j = 0; j < b.levels.size(); ++j) {
            const Level& l = b.levels[j];
            std::string first;
            for (u32 i = 0; i < kConditions; ++i) {
                if (l.first[i] != 0) {
                    first += fmt::format(" {}={:.1f}%", kConditionNames[i], p(l.first[i]));
                }
            }
            lines.push_back(fmt::format(
                "NativeCensus2: {} L{} joinable={:.1f}% mean_run={:.2f} "
                "runs[1,2-3,4-7,8-15,16-63,64+]={},{},{},{},{},{} first-break:{}",
                name, j, p(l.joinable),
                static_cast<double>(b.draws) / static_cast<double>(std::max<u64>(l.runs, 1)),
                l.buckets[0], l.buckets[1], l.buckets[2], l.buckets[3], l.buckets[4], l.buckets[5],
                first));
        }
    }
    return lines;
}

std::vector<std::string> Census::BreakLines() const {
    std::vector<std::string> lines;
    for (size_t k = 0; k < brk.size(); ++k) {
        const BreakBlock& b = brk[k];
        std::string reasons;
        for (size_t r = 0; r < b.reasons.size(); ++r) {
            if (b.reasons[r] != 0) {
                reasons += fmt::format(" {}={:.1f}%", kReasonNames[r],
                                       NativeCensusPercent(b.reasons[r], b.draws));
            }
        }
        lines.push_back(fmt::format(
            "NativeCensus: {} draws={} joinable={:.1f}% runs={} mean_run={:.2f} "
            "runs[1,2-3,4-7,8-15,16-63,64+]={},{},{},{},{},{} breaks:{}",
            k == 0 ? "depth-only" : "colour", b.draws, NativeCensusPercent(b.joinable, b.draws),
            b.runs, static_cast<double>(b.draws) / static_cast<double>(std::max<u64>(b.runs, 1)),
            b.buckets[0], b.buckets[1], b.buckets[2], b.buckets[3], b.buckets[4], b.buckets[5],
            reasons));
    }
    // Copied into a vector because a hash map cannot be sorted; shaders with equal draw counts
    // come in no fixed order.
    std::vector<std::pair<u64, Shader>> sorted(shaders.begin(), shaders.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.draws > b.second.draws; });
    std::string top;
    for (size_t i = 0; i < std::min(sorted.size(), kTopShaders); ++i) {
        const Shader& s = sorted[i].second;
        // Shows the low 32 bits of the hash. A shader with 200 draws, 150 of them joinable, and 50
        // runs prints 200/75%/run4.0.
        top += fmt::format(" fs_{:08x}:{}/{:.0f}%/run{:.1f}", static_cast<u32>(sorted[i].first),
                           s.draws, NativeCensusPercent(s.joinable, s.draws),
                           static_cast<double>(s.draws) /
                               static_cast<double>(std::max<u64>(s.runs, 1)));
    }
    lines.push_back("NativeCensus: top fs (draws/joinable/mean run):" + top);
    return lines;
}

Census& Thread() {
    // Built on the thread's first call and destroyed when the thread ends, so the reference must
    // not outlive the thread. Note takes no lock and relies on this separation.
    thread_local Census census;
    return census;
}

} // namespace Vulkan::NativeCensus
