// Stretch verification on the back in A2 mode 2 (see vk_a2_lean_verify.h).
#include "video_core/renderer_vulkan/a2/vk_a2_lean_verify.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/logging/log.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/diagnostics/split_back_stats.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_xl.h"

namespace Vulkan::A2 {

namespace {

using AmdGpu::CpSplit::DrawRecordHead;
using AmdGpu::CpSplit::RecordHeader;

// Each kind logs while its BAD counter held at most this before a check.
constexpr u64 kLeanVerifyLogLimit = 15;
// At most this many user-data words are compared for a stage. Word i of a stage is checked against
// mirror register base + i, so the vertex stage covers 0x2C4C to 0x2C5B.
constexpr u32 kLeanVerifyUserData = 16;
constexpr u32 kLeanVerifyVsUserData = 0x2C4C;
constexpr u32 kLeanVerifyPsUserData = 0x2C0C;
// Only the low six bits of this register are compared, with the enables of a clip record.
constexpr u32 kLeanVerifyClipControl = 0xA204;
// First of 24 consecutive registers, 0xA16F to 0xA186, compared word by word with a clip record's
// planes.
constexpr u32 kLeanVerifyClipPlanes = 0xA16F;
constexpr u32 kLeanVerifyClipWords = 24;
// The two tags tell `BufferAt` which of the checks is asking: the inherited slots or the formatted
// ones.
constexpr u32 kLeanVerifyInheritedTag = 32;
constexpr u32 kLeanVerifyFormattedTag = 33;
constexpr u32 kLeanVerifyFragmentStage = 0;

using AmdGpu::LeanStats::g_l3;
using AmdGpu::LeanStats::L3;

// Adds `n` to a process-wide count and to the statistics window's.
void LeanVerifyCount(std::atomic<u64>& counter, L3 field, u64 n) {
    // Relaxed order is enough because the counters are only tallies: no other data is published
    // through them.
    counter.fetch_add(n, std::memory_order_relaxed);
    g_l3.Add(field, n);
}

// Adds `bad` to a BAD counter and the window's; true when the check may log.
bool LeanVerifyBad(std::atomic<u64>& counter, L3 field, u64 bad) {
    // The count from before the addition decides, and `bad` may be more than one. Sixteen checks
    // with one bad word each all log, as the counter stands at 0 to 15 before them, but a first
    // check with 20 bad words logs once and leaves 20, which silences the next. The addition comes
    // first, so silent failures still count.
    const u64 before = counter.fetch_add(bad, std::memory_order_relaxed);
    g_l3.Add(field, bad);
    return before <= kLeanVerifyLogLimit && Common::Log::ShouldLog(Common::Log::Level::Warning);
}

// Compares each register of `pairs` once, with the last value written to
// it, against the mirror; returns the differing registers, `set` holds
// the registers compared.
u64 LeanVerifyPairs(std::span<const AmdGpu::Lean::RegisterPair> pairs, const AmdGpu::Regs& mirror,
                    std::unordered_set<u32>& set) {
    // The sets are reused from one check to the next, so registers left from the last one would
    // hide real comparisons.
    set.clear();
    u64 differ = 0;
    // Going backwards meets the last write to a register first, and `insert` rejects the older
    // ones. For {A,1}, {B,2}, {A,3} it compares A with 3 and B with 2, and passes over {A,1},
    // leaving two registers in `set`.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (!set.insert(it->first).second) {
            continue;
        }
        // The range test must come first, since it keeps an index past the mirror from being read.
        // Such a register counts as differing.
        if (it->first >= AmdGpu::kNumRegs || mirror[it->first] != it->second) {
            ++differ;
        }
    }
    return differ;
}

// One set per thread for each kind of check. After `LeanVerifyPairs` the set's size is the number
// of distinct registers compared, which the callers add to their word counters.
thread_local std::unordered_set<u32> t_lean_pre_delta_set;
thread_local std::unordered_set<u32> t_lean_delta_set;

// Moves `position` over the entries of `list` before sequence `seq`;
// true while it stands on an entry of `seq`.
template <typename List, typename Seq>
bool LeanVerifyAt(const List& list, size_t& position, u64 seq, Seq sequence_of) {
    // This relies on the list being in ascending sequence order, as the position never moves back.
    // With sequences 5, 5, 9 and `seq` 9 it goes from 0 to 2. Entries passed over this way are
    // neither checked nor counted. The caller must step past an entry it has handled, or its loop
    // would meet the same one forever.
    while (position < list.size() && sequence_of(list[position]) < seq) {
        ++position;
    }
    return position < list.size() && sequence_of(list[position]) == seq;
}

// Compares the user data that the draw record carries for its vertex and fragment stages with the
// mirror's registers, which hold the state just before the draw runs.
void LeanVerifyUserData(const RecordHeader& draw, const DrawRecordHead& head,
                        const AmdGpu::Regs& mirror, u64 seq) {
    AmdGpu::CpSplit::BoundStages stages{};
    // The stages follow the fixed head in the payload, so both the pointer and the byte count are
    // moved past it. A null result means they could not be read, and nothing is compared or
    // counted.
    if (AmdGpu::CpSplit::ReadStages(draw.Payload() + sizeof(head),
                                    draw.PayloadBytes() - sizeof(head), head.stage_count,
                                    stages) == nullptr) {
        return;
    }
    const auto compare = [&](const AmdGpu::CpSplit::BoundStage& stage, u32 base) {
        // A stage with fewer words is compared over those it has, and one with more over its first
        // 16 only.
        const u32 n = std::min<u32>(static_cast<u32>(stage.user_data.size()), kLeanVerifyUserData);
        if (n == 0) {
            return;
        }
        LeanVerifyCount(g_lean_verify.user_data_words, L3::UserDataWords, n);
        u64 differ = 0;
        for (u32 i = 0; i < n; ++i) {
            differ += stage.user_data[i] != mirror[base + i] ? 1 : 0;
        }
        if (differ != 0 && LeanVerifyBad(g_lean_verify.user_data_bad, L3::UserDataBad, differ)) {
            LOG_WARNING(Render,
                        "Lean L3 verify: {} user-data words differ from the mirror (job draw seq "
                        "{})",
                        differ, seq);
        }
    };
    const AmdGpu::CpSplit::BoundStage& vertex = stages[AmdGpu::CpSplit::kVertexStage];
    // Without a vertex stage the fragment stage is left out as well.
    if (vertex.info == nullptr) {
        return;
    }
    compare(vertex, kLeanVerifyVsUserData);
    const AmdGpu::CpSplit::BoundStage& fragment = stages[kLeanVerifyFragmentStage];
    if (fragment.info != nullptr) {
        compare(fragment, kLeanVerifyPsUserData);
    }
}

} // namespace

void LeanVerifyStart(LeanVerifyState& state, const Stretch& stretch,
                     const AmdGpu::Lean::StretchSide& side) {
    // The state only borrows the stretch and its side, so both must live until the verification
    // ends. The three list positions go back to zero for the new stretch's lists.
    state = {&stretch, &side, 0, 0, 0};
}

void LeanVerifySkipped() {
    LeanVerifyCount(g_lean_verify.verify_skipped, L3::VerifySkipped, 1);
}

void LeanVerifyDraw(LeanVerifyState& state, const AmdGpu::Regs& mirror, const RecordHeader& draw,
                    LeanVerifySources& sources) {
    // No stretch is being verified, either because none was started or because the last one has
    // ended.
    if (state.stretch == nullptr) {
        return;
    }
    const Stretch& stretch = *state.stretch;
    const AmdGpu::Lean::StretchSide& side = *state.side;
    const u64 q = draw.seq;
    const u64 f = stretch.first_sequence;
    const u64 l = stretch.last_sequence;
    // The pre-deltas describe the registers as they should stand before the stretch, so they can
    // be compared only at its first draw and before that draw runs. A side without a lean position
    // has no such check.
    if (q == f && side.lean_pos != AmdGpu::Lean::kNoLeanPos) {
        const u64 differ = LeanVerifyPairs(side.lean_deltas, mirror, t_lean_pre_delta_set);
        LeanVerifyCount(g_lean_verify.pre_delta_words, L3::PreDeltaWords,
                        t_lean_pre_delta_set.size());
        if (differ != 0 && LeanVerifyBad(g_lean_verify.pre_delta_bad, L3::PreDeltaBad, differ)) {
            LOG_WARNING(Render, "Lean L3 verify: {} pre-delta words differ at job draw seq {}",
                        differ, q);
        }
    }
    // Draws outside the stretch, and payloads too short for a head, leave the list positions
    // alone. The test sits after the pre-delta check, which needs only the draw's sequence number.
    if (q < f || q > l || draw.PayloadBytes() < sizeof(DrawRecordHead)) {
        return;
    }
    DrawRecordHead head;
    std::memcpy(&head, draw.Payload(), sizeof(head));
    if (head.draw.pipeline != nullptr) {
        const std::span<const u8> key = sources.PipelineKey(head.draw.pipeline);
        // Shorter keys are passed over without being counted as checked.
        if (key.size() >= 337) {
            LeanVerifyCount(g_lean_verify.render_key, L3::RenderKeys, 1);
            // The key is worked out again from the mirror at each draw but compared with the one
            // key of the side, so a register change inside the stretch that alters the key shows
            // up here.
            if (AmdGpu::SplitBackStats::RenderKey(mirror, key) != side.render_key &&
                LeanVerifyBad(g_lean_verify.render_key_bad, L3::RenderKeysBad, 1)) {
                LOG_WARNING(Render,
                            "Lean L3 verify: render key mismatch at job draw seq {} (stretch "
                            "{}..{})",
                            q, f, l);
            }
        }
    }
    // The worker's offsets and bases belong to the buffer generation it built the stretch under.
    // Once the cache has moved on, a difference would prove nothing, so the buffer entries are
    // counted as skipped instead. Clip planes and registers do not depend on it and are still
    // checked.
    const bool moved = sources.BufferGeneration() != stretch.buffer_generation;
    const StretchCmds* cmds = stretch.cmds.get();
    if (cmds == nullptr) {
        return;
    }

    // A draw may have several inherited slots, but its user data is compared only once, at the
    // first slot that is not skipped. A draw without such a slot has no user-data check.
    bool user_data_done = false;
    const auto inherited_seq = [](const std::array<u64, 4>& e) { return e[0]; };
    while (LeanVerifyAt(cmds->inherited_slots, state.inherited, q, inherited_seq)) {
        // The position advances before the `continue` below, so a skipped entry is consumed as
        // well.
        const std::array<u64, 4>& e = cmds->inherited_slots[state.inherited++];
        if (moved) {
            LeanVerifyCount(g_lean_verify.buffer_skipped, L3::BufferChecksSkipped, 1);
            continue;
        }
        const u64 address = e[1];
        const u64 size = e[2];
        // The last word packs offset and size: 0x0000010000000040 gives offset 0x100 and size
        // 0x40.
        const u64 worker_offset = e[3] >> 32;
        const u64 worker_size = e[3] & 0xFFFFFFFF;
        u64 base = 0;
        const bool found = sources.BufferAt(address, kLeanVerifyInheritedTag, base);
        const u64 clamp = sources.Clamp(address, size);
        LeanVerifyCount(g_lean_verify.inherited_words, L3::InheritedWords, 1);
        // The offset is the slot's distance from its buffer's base: address 0x12000 in a buffer at
        // 0x10000 gives 0x2000. With no buffer it becomes all ones, which serves the log line,
        // since `found` already fails the check.
        const u64 back_offset = found ? address - base : ~0ull;
        // The worker's size has only 32 bits, so the mapped size is capped to the same width
        // before the two are compared.
        const bool pass = found && back_offset == worker_offset &&
                          std::min<u64>(clamp, 0xFFFFFFFF) == worker_size;
        if (!pass && LeanVerifyBad(g_lean_verify.inherited_bad, L3::InheritedBad, 1)) {
            LOG_WARNING(Render,
                        "Lean L3 verify: inherited slot {:#x} worker off {:#x} size {:#x}, back "
                        "off {:#x} clamp {:#x} (job draw seq {})",
                        address, worker_offset, worker_size, back_offset, clamp, q);
        }
        if (!user_data_done) {
            LeanVerifyUserData(draw, head, mirror, q);
            user_data_done = true;
        }
    }

    const auto formatted_seq = [](const std::array<u64, 3>& e) { return e[0]; };
    while (LeanVerifyAt(cmds->formatted_slots, state.formatted, q, formatted_seq)) {
        const std::array<u64, 3>& e = cmds->formatted_slots[state.formatted++];
        if (moved) {
            LeanVerifyCount(g_lean_verify.buffer_skipped, L3::BufferChecksSkipped, 1);
            continue;
        }
        u64 base = 0;
        const bool found = sources.BufferAt(e[1], kLeanVerifyFormattedTag, base);
        LeanVerifyCount(g_lean_verify.formatted_words, L3::TableBaseWords, 1);
        // The entry keeps only the low half of the base, so a base of 0x200001000 matches a stored
        // 0x1000. A slot that no cached buffer holds also counts as bad.
        if ((!found || (base & 0xFFFFFFFF) != e[2]) &&
            LeanVerifyBad(g_lean_verify.formatted_bad, L3::TableBaseBad, 1)) {
            LOG_WARNING(Render,
                        "Lean L3 verify: formatted slot {:#x} worker base {:#x}, back {:#x} (job "
                        "draw seq {})",
                        e[1], e[2], found ? base : ~0ull, q);
        }
    }

    const auto clip_seq = [](const ClipRecord& e) { return e.sequence; };
    while (LeanVerifyAt(cmds->clips, state.clip, q, clip_seq)) {
        const ClipRecord& e = cmds->clips[state.clip++];
        LeanVerifyCount(g_lean_verify.clip_planes, L3::ClipWords, 1);
        // If the enables already differ, the loop below does not run, and it stops at the first
        // differing word. A record therefore adds at most one to the bad count.
        bool pass = (mirror[kLeanVerifyClipControl] & 0x3F) == e.enables;
        for (u32 i = 0; i < kLeanVerifyClipWords && pass; ++i) {
            u32 word = 0;
            // Planes are compared as raw 32-bit words, without any numeric tolerance.
            std::memcpy(&word, &e.planes[i], 4);
            pass = mirror[kLeanVerifyClipPlanes + i] == word;
        }
        if (!pass && LeanVerifyBad(g_lean_verify.clip_bad, L3::ClipBad, 1)) {
            LOG_WARNING(Render,
                        "Lean L3 verify: clip planes differ from the mirror (job draw seq {})", q);
        }
    }
}

void LeanVerifyAfter(LeanVerifyState& state, const AmdGpu::Regs& mirror, const RecordHeader& draw) {
    // The deltas describe the registers after the last draw, so earlier draws are ignored and the
    // caller must have run the record already.
    if (state.stretch == nullptr || draw.seq != state.stretch->last_sequence) {
        return;
    }
    const u64 differ = LeanVerifyPairs(state.side->deltas, mirror, t_lean_delta_set);
    LeanVerifyCount(g_lean_verify.delta_words, L3::DeltaWords, t_lean_delta_set.size());
    if (differ != 0 && LeanVerifyBad(g_lean_verify.delta_bad, L3::DeltaBad, differ)) {
        LOG_WARNING(Render,
                    "Lean L3 verify: {} delta words differ after job draw seq {} (stretch {}..{})",
                    differ, draw.seq, state.stretch->first_sequence, state.stretch->last_sequence);
    }
    // With the stretch pointer cleared, later calls do nothing until another stretch starts, and
    // the borrowed pointers are no longer kept.
    state = {};
}

void LeanVerifyFollow(LeanVerifyState& state, const AmdGpu::Lean::JobSlot& slot, u32 index,
                      const AmdGpu::Regs& mirror, const RecordHeader& draw, bool after,
                      LeanVerifySources& sources) {
    // `sides` is read below with the same index, so the slot must keep one side for each stretch,
    // in the same order.
    if (index >= slot.stretches.size() || slot.stretches[index] == nullptr) {
        return;
    }
    const Stretch* stretch = TranslatedStretch(*slot.stretches[index]);
    if (stretch == nullptr) {
        return;
    }
    // The follow calls twice for a draw. For a stretch of a single draw, the call before it starts
    // the verification and runs the checks, and the call after it compares the deltas and ends it.
    if (after) {
        LeanVerifyAfter(state, mirror, draw);
        return;
    }
    // Starting has to come before the draw checks, which would otherwise see no stretch or the
    // positions of an earlier one.
    if (draw.seq == stretch->first_sequence) {
        LeanVerifyStart(state, *stretch, slot.sides[index]);
    }
    LeanVerifyDraw(state, mirror, draw, sources);
}

} // namespace Vulkan::A2
