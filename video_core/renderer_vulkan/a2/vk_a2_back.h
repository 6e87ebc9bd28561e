// The A2 route on the command processor's back: what other back paths share
// with it. The lean back-follow replays worker-built stretches the same way
// and keeps the same barrier flag.
#pragma once

#include <string>

#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/renderer_vulkan/a2/vk_a2.h"

namespace Vulkan::A2 {

// The command recorded into the draw scheduler for one replayed stretch
// (`Scheduler::Record`): each GPU-record patch of `cmds` receives its draw's
// 128-byte material block, then the batches are recorded into `cmd` with
// `set` bound at set 1 where a batch asks for it. It runs wherever the
// scheduler runs recorded commands (inline, the recording worker, a lane):
// the caller's capture keeps `cmds` alive (a shared reference).
void A2ReplayStretch(const StretchCmds& cmds, VkDescriptorSet set, vk::CommandBuffer cmd,
                     const Instance& instance);

// The back's flag for a global barrier before the next replay (a2_slots.h).
using AmdGpu::A2BarrierNeeded;

} // namespace Vulkan::A2

namespace AmdGpu {
class Liverpool;
struct Regs;
namespace CpSplit {
class Channel;
struct RecordHeader;
} // namespace CpSplit
} // namespace AmdGpu
namespace Vulkan {
class Rasterizer;
}

namespace Vulkan::A2 {

// What the A2 back asks of the renderer around a replay (the rasterizer's
// own services, or stand-ins in tests).
class BackServices {
public:
    virtual ~BackServices() = default;
    // ORVANE_READBACK_EARLY_CUT's late cut before a record that is not a
    // dispatch (mode 2 only).
    virtual void MaybeEarlyCut() {}
    virtual bool OcclusionActive() = 0;
    // Synchronises a formatted buffer's texel range before a replay; false
    // when it cannot be (the stretch then runs record by record).
    virtual bool SyncTexel(u64 address, u64 size) {
        return false;
    }
    virtual u64 BufferGeneration() = 0;
    // Whether every indirect record {address, indices} of a stretch may be
    // drawn as it is: no shader wrote it and its first index and index
    // count stay within the indices (the draw path bounds the others on the
    // GPU, so the stretch then runs record by record). Stand-ins vouch.
    virtual bool IndirectRecordsBounded(std::span<const std::array<u64, 2>> records) {
        return true;
    }
    // Switches the draw scheduler to stream 0.
    virtual void SwitchStream0() = 0;
    virtual void GlobalBarrier() = 0;
    virtual void BeginStretch(const void* pipeline) = 0;
    virtual void EndStretch() = 0;
    // The texture bind memo runs in mode 1, its statistics are off and no
    // stencil write-back is pending.
    virtual bool ColourAllowed() = 0;
    // The rasterizer's current bindless set index: materials resolved while
    // it moved are refused.
    virtual u64 BindlessSetIndex() = 0;
    // Resolves one draw's material into `block` (32 table slots) and
    // `pair` (images, samplers), appending the image ids.
    virtual bool ResolveMaterial(const MaterialEntry& entry,
                                 const AmdGpu::CpSplit::BoundStages& stages,
                                 std::array<u8, 128>& block, std::array<u32, 2>& pair,
                                 std::vector<u32>& image_ids) = 0;
    // The material memo's answer for the entry (its pipeline and material
    // words), as ResolveMaterial fills it; false on a miss or a stale entry.
    virtual bool MaterialMemo(const MaterialEntry& entry, std::array<u8, 128>& block,
                              std::array<u32, 2>& pair, std::vector<u32>& image_ids) {
        return false;
    }
    virtual VkDescriptorSet BindlessCommit() = 0;
    virtual bool ImagesSafe(std::span<const u32> image_ids) = 0;
    // Writes the descriptor sets of the stretch's batches whose pipelines
    // take their storage buffers from sets (no push descriptors), before the
    // replay binds them; false when a set cannot be had (the stretch then
    // runs record by record).
    virtual bool CommitStretchSets(StretchCmds& cmds) {
        return CommitSets(cmds);
    }
    // Records A2ReplayStretch for `cmds` with `set` into the draw scheduler;
    // returns the scheduler's current tick.
    virtual u64 RecordReplay(std::shared_ptr<StretchCmds> cmds, VkDescriptorSet set) = 0;
    // The texture cache's metadata and sampler generations are still those
    // the bindless table last saw (materials a worker resolved through the
    // texture table hold only then).
    virtual bool TableGenerationsCurrent() {
        return false;
    }
    // Stamps what the texture table holds (at most once per 16 ms).
    virtual void TexTableTouch() {}
    // The rendering in progress has the attachments the stretch's secondary
    // inherits: as many colour attachments, each present exactly where it
    // names a format, and a depth and a stencil attachment exactly where it
    // names theirs.
    virtual bool SecondaryFits(const Stretch& stretch) {
        return false;
    }
    // Records the GPU-record patches of `cmds` and the execution of
    // `secondary` into the draw scheduler; returns the scheduler's tick.
    virtual u64 RecordSecondary(std::shared_ptr<StretchCmds> cmds, VkCommandBuffer secondary) {
        return 0;
    }
    // False: the pool is marked started without worker threads (tests that
    // play the worker themselves).
    virtual bool StartsWorkers() {
        return true;
    }
};

// The command processor's back as the route sees it (the command processor
// itself, or a stand-in in tests).
class BackHost {
public:
    virtual ~BackHost() = default;
    // Executes one record as without A2.
    virtual void ExecuteRecord(const AmdGpu::CpSplit::RecordHeader& header) = 0;
    // The back register mirror and its context epoch (null: none).
    virtual AmdGpu::Regs* MirrorRegs() = 0;
    virtual u64* MirrorEpoch() = 0;
    virtual AmdGpu::CpSplit::Channel& Channel() = 0;
    // The records through ring position `end` (sequence `seq`) are done:
    // the back loop releases them at once after this record.
    virtual void SetBulk(u64 end, u64 seq) = 0;
};

// Runs one record through the A2 route on `host`.
void ExecuteRecord(BackHost& host, const AmdGpu::CpSplit::RecordHeader& header);

// The back's clock for the safety nets (the TSC; a stand-in in tests).
using BackClock = u64 (*)();

// The back's waits for the workers act after this many TSC ticks (50 ms at
// the nominal 3.5 GHz); a worker cancelled by the draw safety net that has
// not finished its DCB after the second, longer deadline stops the process.
inline constexpr u64 kSafetyNetTicks = 175'000'000;
inline constexpr u64 kCancelDeadlineTicks = 3'500'000'000;

// The A2 back's counters of the current statistics window.
struct BackWindow {
    u64 back_draws = 0; // draw records the back executed itself
    u64 replayed_draws = 0;
    u64 stretches = 0;
    u64 dcbs = 0;
    u64 taken_whole = 0;
    u64 front_waiting = 0;
    u64 timeouts = 0;
    u64 unclaimed = 0;
    u64 followed = 0;
    u64 draw_waits = 0;
    u64 draw_wait_ticks = 0;
    u64 behind_waits = 0;
    u64 behind_wait_ticks = 0;
    u64 end_waits = 0;
    u64 end_wait_ticks = 0;
    u64 claim_waits = 0;
    u64 claim_wait_ticks = 0;
    u64 safety_cancels = 0;
    u64 global_barriers = 0;
    u64 occlusion_rejects = 0;
    u64 buffer_rejects = 0;
    u64 back_records = 0;
    u64 bulk_records = 0;
    u64 delta_pairs = 0;
    u64 snapshot_checks = 0;
    u64 snapshot_bad = 0;
    u64 key_checks = 0;
    u64 key_bad = 0;
    u64 would_walk = 0;
    u64 stale = 0;
    u64 refused = 0;
    u64 found_taken = 0;
    u64 colour_stretches = 0;
    u64 colour_draws = 0;
    u64 resolve_ticks = 0;
    u64 material_rejects = 0;
    u64 target_rejects = 0;
    u64 slot_verify_dropped = 0; // slot-verify entries dropped when the map was emptied
};

// The route's installation over the rasterizer is InstallRoute
// (vk_a2_route.h).
// Tests: the back's services (null: the pool never starts and every DCB
// is taken whole), its clock (null: the TSC) and its window (read).
void SetBackServices(BackServices* services, BackClock clock);
// The route's mode (1 replays, 2 verifies); InstallRoute sets ORVANE_A2's.
void SetBackMode(u32 mode);
// The services and mode the route runs with (the lean follow's replay
// shares them).
BackServices* CurrentBackServices();
u32 CurrentBackMode();
// The lane probes learn of a replayed stretch's reads at `tick`: range by
// range while the probes are those the worker saw, else all of them at once.
void StampLaneProbes(const Stretch& stretch, u64 tick);
const BackWindow& CurrentBackWindow();
// The tail of the window's worker-refusal list: the translators'
// sub-reasons of the record-fields, slot-kind and guest-lookup refusals
// (cumulative).
std::string RefusalSubReasons();
// Prints the window in progress, without clearing it, when it holds a DCB:
// at the back's end and at the window's close (a run's last DCBs rarely
// fill a window).
void LogLastWindow();
// Forgets the back's state (tests; the pool must be stopped).
void ResetBackForTest();

} // namespace Vulkan::A2
