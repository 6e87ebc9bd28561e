/*
 * Turns a stream of draw records into log lines that show which inputs change between back-to-back
 * draws of one pipeline. NoteRenderState gives a block of state bytes a running change number, and
 * Note sees such a change only through the record's rt value. Note compares the record with the
 * stored one, updates the pipeline's entry, then replaces the stored record. At a window's end it
 * formats the entries and drops them.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_merge_probe.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace Vulkan::MergeProbe {

// Keeps its own copy of the bytes, so the next comparison does not depend on the caller's buffer.
// On a lone thread the states A, A, B return 1, 1, 2; changes counted by other threads raise the
// number too.
u64 Probe::NoteRenderState(const void* state, size_t bytes) {
    const auto* begin = static_cast<const u8*>(state);
    if (prev_state.size() != bytes || std::memcmp(prev_state.data(), begin, bytes) != 0) {
        prev_state.assign(begin, begin + bytes);
        return render_state_changes.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return render_state_changes.load(std::memory_order_relaxed);
}

std::vector<std::string> Probe::Note(const Record& r, bool build) {
    Entry& entry = pipelines[r.pipeline];
    ++entry.n;
    entry.fs_hash = r.fs_hash;
    entry.vs_hash = r.vs_hash;
    last_mask = 0;
    if (has_prev && prev.pipeline == r.pipeline) {
        ++entry.repeats;
        u32 mask = 0;
        for (size_t s = 0; s < r.stages.size(); ++s) {
            const StageRecord& a = r.stages[s];
            const StageRecord& b = prev.stages[s];
            // Stage 0 has the low half of each bit set and the later stages share the high half.
            // Word 3 of stage 2 sets bit 19 of ud_regs, and buffer slot 5 of stage 1 sets bit 37
            // of buf_slots, so a high bit does not tell which later stage changed.
            const u32 ud_shift = s == 0 ? 0 : 16;
            const u32 buf_shift = s == 0 ? 0 : 32;
            if (a.ud != b.ud) {
                mask |= 1u << 0;
                for (size_t i = 0; i < std::max(a.ud.size(), b.ud.size()) && i < 16; ++i) {
                    if (i >= a.ud.size() || i >= b.ud.size() || a.ud[i] != b.ud[i]) {
                        entry.ud_regs |= 1u << (ud_shift + i);
                    }
                }
            }
            mask |= a.flat != b.flat ? 1u << 1 : 0;
            mask |= a.bases != b.bases ? 1u << 2 : 0;
            mask |= a.shape != b.shape ? 1u << 3 : 0;
            mask |= a.img != b.img ? 1u << 4 : 0;
            const size_t slots = std::max(a.bases.size(), b.bases.size());
            for (size_t j = 0; j < slots && j < 32; ++j) {
                // Slot j's shape words sit at 2j and 2j+1. A slot that one side lacks, or whose
                // shape words are missing, counts as changed.
                const bool same = j < a.bases.size() && j < b.bases.size() &&
                                  a.bases[j] == b.bases[j] && 2 * j + 1 < a.shape.size() &&
                                  2 * j + 1 < b.shape.size() && a.shape[2 * j] == b.shape[2 * j] &&
                                  a.shape[2 * j + 1] == b.shape[2 * j + 1];
                if (!same) {
                    entry.buf_slots |= u64{1} << (buf_shift + j);
                }
            }
        }
        mask |= r.vbase != prev.vbase ? 1u << 5 : 0;
        mask |= r.ibase != prev.ibase ? 1u << 6 : 0;
        mask |= r.ioff != prev.ioff ? 1u << 7 : 0;
        mask |= r.count != prev.count ? 1u << 8 : 0;
        mask |= r.inst != prev.inst ? 1u << 9 : 0;
        mask |= r.rt != prev.rt ? 1u << 10 : 0;
        ++entry.masks[mask];
        last_mask = mask;
    }
    // Must follow the comparison above. The copy outlives the window, so the first draw of the
    // next window can still count as a repeat.
    prev = r;
    has_prev = true;
    if (++draws % kWindow != 0) {
        return {};
    }
    std::vector<std::string> lines;
    if (build) {
        std::vector<std::pair<const void*, const Entry*>> sorted;
        for (const auto& [pipeline, e] : pipelines) {
            sorted.emplace_back(pipeline, &e);
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.second->n > b.second->n; });
        for (size_t rank = 0; rank < std::min(sorted.size(), kTopPipelines); ++rank) {
            const Entry& e = *sorted[rank].second;
            std::vector<std::pair<u32, u64>> masks(e.masks.begin(), e.masks.end());
            std::sort(masks.begin(), masks.end(), [](const auto& a, const auto& b) {
                return a.second != b.second ? a.second > b.second : a.first < b.first;
            });
            std::string list;
            for (size_t m = 0; m < std::min(masks.size(), kTopMasks); ++m) {
                std::string names;
                for (u32 bit = 0; bit < kFieldNames.size(); ++bit) {
                    if ((masks[m].first >> bit) & 1) {
                        names += names.empty() ? "" : "+";
                        names += kFieldNames[bit];
                    }
                }
                // The share is of the pipeline's draws, not of its repeats: mask 5 seen 10 times
                // in 100 draws prints " ud+bufbase:10.0%".
                list += fmt::format(" {}:{:.1f}%", names.empty() ? "none" : names,
                                    static_cast<double>(masks[m].second) * 100.0 /
                                        static_cast<double>(e.n));
            }
            lines.push_back(fmt::format(
                "MergeProbe: #{} fs_{:08x} vs_{:08x} n={} repeats={} ({:.1f}%) "
                "ud_regs={:#010x} buf_slots={:#018x} masks:{}",
                rank, static_cast<u32>(e.fs_hash), static_cast<u32>(e.vs_hash), e.n, e.repeats,
                static_cast<double>(e.repeats) * 100.0 / static_cast<double>(e.n), e.ud_regs,
                e.buf_slots, list));
        }
    }
    // Runs even when no lines were built, so each window starts from empty entries.
    pipelines.clear();
    return lines;
}

Probe& Thread() {
    thread_local Probe probe;
    return probe;
}

} // namespace Vulkan::MergeProbe
