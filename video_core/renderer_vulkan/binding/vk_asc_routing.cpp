/*
 * Decides whether a compute dispatch may leave the main stream, and tracks which dispatches follow
 * each other without a break. AscCandidateReason rules out shaders by their resources.
 * DecideAscStream then weighs one dispatch's buffers, arguments and GDS use against the current
 * tick and returns the stream choice together with the tick to wait for. DispatchChains needs
 * Begin before a dispatch and End after it, since Begin compares the present position with the one
 * End stored.
 */
#include "video_core/renderer_vulkan/binding/vk_asc_routing.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/startup_switches.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"

namespace Vulkan {

// Returns the first reason that applies, or 0 for a candidate, so a shader with both images and
// samplers reports Images. The null test has to stay ahead of the resource tests, which read
// `info`.
u32 AscCandidateReason(bool heap_descriptors, const Shader::Info* info, bool texel_allowed) {
    if (heap_descriptors) {
        return AscReject::HeapDescriptors;
    }
    if (info == nullptr) {
        return AscReject::NoShader;
    }
    if (!info->images.empty()) {
        return AscReject::Images;
    }
    if (!info->samplers.empty()) {
        return AscReject::Samplers;
    }
    if (info->has_readconst) {
        return AscReject::Dma;
    }
    using Shader::BufferType;
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (buffer.is_formatted && !texel_allowed) {
            return AscReject::Texel;
        }
        const BufferType type = buffer.buffer_type;
        if (type != BufferType::Guest && type != BufferType::SrtFlatbuf &&
            type != BufferType::GdsBuffer && type != BufferType::SsboShmem) {
            return AscReject::BufferType;
        }
    }
    return 0;
}

// An empty result means the dispatch was planned for the lane and ran there. For an unplanned one
// `reason` only matters on the compute queue; on the graphics queue it is ignored.
std::optional<u32> LaneKeptSite(bool compute_queue, u32 reason, bool planned, bool on_lane) {
    if (!planned) {
        return compute_queue ? reason : kLaneKeptGraphicsQueue;
    }
    if (on_lane) {
        return std::nullopt;
    }
    return kLaneKeptPlannedOnMain;
}

void NoteLaneKept(u32 site, u64 program_hash) {
    if (VideoCore::g_lane_who) {
        VideoCore::LaneWhoKept(site, program_hash);
    }
}

// A use at the current tick t is a conflict, while an earlier one only raises the tick to wait
// for. The first failed check ends the later ones. A conflict can still be settled by flushing the
// main stream if the caller allows it, but a changed generation or an image under a texel buffer
// cannot.
AscChoice DecideAscStream(const AscChoiceInput& input, AscChoiceHooks& hooks) {
    const u64 t = input.tick;
    u32 reason = hooks.Generation() != input.generation_at_start ? AscDemote::Struct : 0;
    bool ok = reason == 0;
    u64 wait = 0;
    // Counts a shader wrote are bounded by the clamp pass on the main
    // stream: such a dispatch stays there, flushed or not.
    if (ok && input.args_size != 0 && input.args_gpu_written) {
        return {false, false, AscDemote::Args, 0};
    }

    // Looked for even when the dispatch has already failed, because an image in a formatted,
    // read-only range also rules out the flush below.
    bool texel_ok = true;
    for (const AscChoiceBinding& binding : input.bindings) {
        if (binding.formatted && !binding.written && binding.has_buffer && binding.size != 0 &&
            hooks.ImageAt(binding.base, binding.size)) {
            texel_ok = false;
            break;
        }
    }

    for (u32 i = 0; ok && i < input.bindings.size(); ++i) {
        const AscChoiceBinding& binding = input.bindings[i];
        if (!binding.has_buffer) {
            continue;
        }
        const AscBufferTicks ticks = hooks.Ticks(i);
        if (input.per_range) {
            ok = hooks.RangeConflict(i, t) == 0;
            if (!ok) {
                reason = ticks.write < t ? AscDemote::Read : AscDemote::Written;
            }
            // A binding that is written, or whose range the CPU modified, has to wait for earlier
            // reads too; a plain read waits only for the last write.
            const bool use_pair = binding.written || hooks.CpuModified(binding.base, binding.size);
            const u64 first = use_pair ? ticks.use : ticks.write;
            const u64 second = use_pair ? ticks.prev_use : ticks.prev_write;
            // Picks the newest tick before the current one. With t = 10, a last use at 9 gives 9,
            // while a last use at 10 falls back to the previous use, say 7.
            const u64 awaited = first < t ? first : second;
            wait = std::max(wait, awaited);
            if (awaited != 0) {
                hooks.NoteWait(i, awaited, use_pair);
            }
        } else {
            // Without range tracking any use of the buffer at the current tick is a conflict. If
            // its last write is older than t the clash is with a read, otherwise with a write.
            ok = ticks.use < t;
            if (!ok) {
                reason = ticks.write < t ? AscDemote::Read : AscDemote::Written;
            }
            wait = std::max(wait, ticks.use);
        }
    }

    if (ok && input.args_size != 0) {
        const u64 last_use = hooks.ArgsLastUse();
        // The generation is read again after the lookup, and the tick counts only if nothing
        // changed meanwhile. Both ways of failing report Args.
        if (hooks.Generation() == input.generation_at_start) {
            ok = last_use < t;
            wait = std::max(wait, last_use);
        } else {
            ok = false;
        }
        if (!ok) {
            reason = AscDemote::Args;
        }
    }

    for (const AscChoiceBinding& binding : input.bindings) {
        if (!ok) {
            break;
        }
        if (binding.gds) {
            const u64 last_use = hooks.GdsLastUse();
            wait = std::max(wait, last_use);
            ok = last_use < t;
            if (!ok) {
                reason = AscDemote::Gds;
            }
        }
    }

    if (!ok && reason != AscDemote::Struct && texel_ok && input.flush_main) {
        return {true, true, reason, wait};
    }
    if (!texel_ok) {
        return {false, false, AscDemote::TexelImage, 0};
    }
    if (ok) {
        return {true, false, 0, wait};
    }
    // Stays on the main stream with no wait; the reason is capped at the value of TexelImage.
    return {false, false, std::min<u32>(reason, AscDemote::TexelImage), 0};
}

// Returns the chain the dispatch belongs to, or 0 without counting anything when there is no run.
// The old chain continues only if the run is the same and neither the record count nor the submit
// mark moved since End.
u64 DispatchChains::Begin(u64 run, u32 stream, bool single, const Position& now) {
    if (run == 0) {
        return 0;
    }
    const Marks& m = MarksOf(stream, single);
    const bool new_run = run != m.run;
    const bool continued = !new_run && now.records == m.records_after && now.mark == m.submit_mark;
    ++counters.dispatches;
    if (continued) {
        ++counters.continued;
        return m.chain;
    }
    if (new_run) {
        ++counters.new_guest_run;
    } else {
        ++counters.recorded_between;
        // A new submit mark alone can break a chain without new records. Going from 40 to 43
        // records adds 3; a count that did not grow adds nothing, which keeps the subtraction from
        // going below zero.
        if (now.records > m.records_after) {
            counters.records_between_sum += now.records - m.records_after;
        }
    }
    return ++chain_counter;
}

void DispatchChains::End(u64 run, u64 chain, u32 stream, bool single, bool tick_same,
                         const Position& now) {
    Marks& m = MarksOf(stream, single);
    // Storing run 0 cuts the chain: Begin never gets past its first test with run 0, so the next
    // dispatch on this stream counts as a new run even if its run is the same.
    m.run = tick_same && chain != 0 ? run : 0;
    m.chain = chain;
    m.records_after = now.records;
    m.submit_mark = now.mark;
    last_chain = chain;
}

std::string DispatchChains::OrderLine() const {
    // The average covers only breaks within a run: 5 records over 2 breaks print as 2.5, and no
    // breaks print as 0.0 instead of dividing by zero.
    const double average = counters.recorded_between == 0
                               ? 0.0
                               : static_cast<double>(counters.records_between_sum) /
                                     static_cast<double>(counters.recorded_between);
    return fmt::format("GuestDispatchOrder: dispatches={} continued={} new_guest_run={} "
                       "recorded_between={} (avg {:.1f} records)",
                       counters.dispatches, counters.continued, counters.new_guest_run,
                       counters.recorded_between, average);
}

} // namespace Vulkan
