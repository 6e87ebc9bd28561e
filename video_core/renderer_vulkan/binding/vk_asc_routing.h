// Routing of guest compute dispatches onto the scheduler's async-compute
// stream, as rules without Vulkan objects:
//   AscCandidateReason  the static verdict from the pipeline: may this
//       dispatch go to the async stream at all (0), or why not (1..7);
//   DecideAscStream     the stream choice of a candidate, made by the stage
//       buffer binding between its first pass (every buffer looked up) and
//       its second: switch to the async stream, raising the tick it waits
//       for (after flushing the main stream when ORVANE_ASC_STREAM is "2"),
//       or demote the dispatch to the main stream with a reason;
//   DispatchChains      the chain identifiers of consecutive dispatches of
//       one guest run with nothing recorded and nothing submitted between
//       them, per stream, which the buffer barriers are given.
// The resource binder (vk_rasterizer_binding.cpp) asks the buffer cache,
// the texture cache and the scheduler through AscChoiceHooks.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"

namespace Shader {
struct Info;
}

// VideoCore::t_force_binding_sync (batch_write_notes.h) is set on a thread
// that records a dispatch early on the async-compute lane: its bindings
// synchronise at once rather than at the lane's cut.

namespace Vulkan {

// Why a dispatch is no async-compute candidate (0: it is).
namespace AscReject {
inline constexpr u32 HeapDescriptors = 1; // bound through descriptor heaps
inline constexpr u32 NoShader = 2;        // no shader information
inline constexpr u32 Images = 3;
inline constexpr u32 Samplers = 4;
inline constexpr u32 Dma = 5;        // reads guest memory directly
inline constexpr u32 Texel = 6;      // a formatted buffer (without ORVANE_ASC_TEXEL)
inline constexpr u32 BufferType = 7; // not guest, flat, GDS or LDS memory
} // namespace AscReject

// `heap_descriptors`: the pipeline's bindings exceed the push-descriptor
// limit or carry native heap mappings; `info` the compute stage's (null:
// none); `texel_allowed` ORVANE_ASC_TEXEL. The first failing check, in
// the order of the reasons (per buffer: texel, then type), decides.
u32 AscCandidateReason(bool heap_descriptors, const Shader::Info* info, bool texel_allowed);

// Where a dispatch recorded in the scheduler's lane mode that stays on the
// main stream is noted for the LaneWho report (ORVANE_LANE_WHO): the
// candidate's rejection reason (1 to 7) for a compute-queue dispatch, 8 for
// a graphics-queue one, 20 for a dispatch planned for the lane that ran on
// the main stream; 0 when it is not kept on the main stream (planned and
// recorded on the lane).
inline constexpr u32 kLaneKeptGraphicsQueue = 8;
inline constexpr u32 kLaneKeptPlannedOnMain = 20;
std::optional<u32> LaneKeptSite(bool compute_queue, u32 reason, bool planned, bool on_lane);
// Notes a dispatch kept on the main stream at `site` with its compute
// program's hash (VideoCore::LaneWhoKept; nothing without ORVANE_LANE_WHO).
void NoteLaneKept(u32 site, u64 program_hash);

// Demotion reasons of the stream choice (index 0 is never counted).
namespace AscDemote {
inline constexpr u32 Struct = 1;     // the buffer cache changed during the first pass
inline constexpr u32 Written = 2;    // a bound buffer is written by pending main work
inline constexpr u32 Read = 3;       // a bound buffer is read by pending main work
inline constexpr u32 Args = 4;       // the indirect arguments are in use
inline constexpr u32 Gds = 5;        // the GDS buffer is in use
inline constexpr u32 TexelImage = 6; // a texel buffer lies over a cached image
} // namespace AscDemote

// The async stream's wait-reason code when the stream choice raised it.
inline constexpr s32 kAscChoiceWaitReason = 323;

// One buffer binding of the stage, as the first pass left it.
struct AscChoiceBinding {
    bool has_buffer{}; // a cache buffer was found for it
    u64 base{};
    u64 size{};
    bool written{};
    bool formatted{};
    bool gds{}; // the resource is the GDS buffer
};

// A bound buffer's use ticks: last use and the one before, last write and
// the one before.
struct AscBufferTicks {
    u64 use{};
    u64 prev_use{};
    u64 write{};
    u64 prev_write{};
};

// What the choice asks of the caches and the scheduler.
class AscChoiceHooks {
public:
    // The buffer cache's generation now.
    virtual u64 Generation() = 0;
    // The texture cache holds an image starting exactly at `base` (its
    // restricted lookup).
    virtual bool ImageAt(u64 base, u64 size) = 0;
    virtual AscBufferTicks Ticks(u32 binding) = 0;
    // Per-range mode: notes the buffer's first examination and answers
    // the buffer cache's range check at tick `tick` (0: no conflict).
    virtual u8 RangeConflict(u32 binding, u64 tick) = 0;
    virtual bool CpuModified(u64 base, u64 size) = 0;
    // Looks the indirect arguments' buffer up (it may be created) and
    // answers its last-use tick.
    virtual u64 ArgsLastUse() = 0;
    virtual u64 GdsLastUse() = 0;
    // The wait found for a binding in per-range mode (the census).
    virtual void NoteWait(u32 binding, u64 tick, bool last_use_pair) {
        (void)binding;
        (void)tick;
        (void)last_use_pair;
    }

protected:
    ~AscChoiceHooks() = default;
};

struct AscChoiceInput {
    std::span<const AscChoiceBinding> bindings;
    u64 generation_at_start{}; // the buffer cache's, before the first pass
    u64 tick{};                // T: the tick the recorded commands complete with
    u64 args_size{};           // the indirect arguments' size (0: direct)
    bool per_range{};          // ORVANE_ASC_RANGE
    bool flush_main{};         // ORVANE_ASC_STREAM "2"
    // A shader wrote the indirect arguments: their counts reach the dispatch
    // through the clamp pass, which runs on the main stream.
    bool args_gpu_written{};
};

struct AscChoice {
    bool to_async{};
    // Flush the main stream first and wait for the tick current before it
    // too (the caller reads it, flushes and raises the wait).
    bool flush{};
    u32 reason{}; // the demotion's reason, or why a flush was needed
    u64 wait{};   // the tick the async stream must wait for
};

AscChoice DecideAscStream(const AscChoiceInput& input, AscChoiceHooks& hooks);

// The stream choice's counters (the "AscStream" line).
struct AscDemotions {
    u64 demoted_to_main{};
    std::array<u64, 7> reasons{};
    u64 main_flushes{};
};

// The chain identifiers of consecutive dispatches. Stream 0 is the main
// stream, 1 the async-compute stream; a scheduler without an async stream
// uses the single set.
class DispatchChains {
public:
    // What the stream's recording looks like now: its recorded-command
    // count and its submission mark (the main stream's current tick, or the
    // open async segment's tick, 0 when none).
    struct Position {
        u64 records{};
        u64 mark{};
    };
    // The chain of a dispatch of guest run `run` planned for `stream`
    // (`single`: no async stream): the previous one's when the same run
    // follows it with nothing recorded and nothing submitted between, else
    // a new one. Run 0 has no chain (0).
    u64 Begin(u64 run, u32 stream, bool single, const Position& now);
    // After the dispatch: it ended on `stream` with chain `chain`; `run` is
    // kept only when no submission happened during it (`tick_same`).
    void End(u64 run, u64 chain, u32 stream, bool single, bool tick_same, const Position& now);

    struct Counters {
        u64 dispatches{};
        u64 continued{};
        u64 new_guest_run{};
        u64 recorded_between{};
        u64 records_between_sum{};
    };
    const Counters& Stats() const {
        return counters;
    }
    // The chain the last dispatch ended with (0 none or demoted).
    u64 LastChain() const {
        return last_chain;
    }
    // The GuestDispatchOrder line.
    std::string OrderLine() const;

private:
    struct Marks {
        u64 run{};
        u64 chain{};
        u64 records_after{~u64{0}};
        u64 submit_mark{};
    };
    Marks& MarksOf(u32 stream, bool single) {
        return single ? single_marks : marks[stream & 1];
    }
    std::array<Marks, 2> marks{};
    Marks single_marks{};
    u64 chain_counter{};
    u64 last_chain{};
    Counters counters{};
};

} // namespace Vulkan
