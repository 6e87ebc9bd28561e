// The buffer cache: one device-local buffer per cached guest range, held in
// a slot vector and found through a page table of 16 KiB guest pages; the
// device-address page table through which GPU code follows guest pointers;
// the memory tracker and the GPU-written range set; the stream buffers; the
// deletion of buffers once the GPU is done with them; overlap joins.
//
// Everything belongs to the command-processor thread unless a member says
// otherwise (the registered ranges have a reader-writer lock, the pending
// deletions and the released slots a mutex).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "common/lru_cache.h"
#include "common/readback_offload.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/cache/front_derive_stats.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/buffer_cache/readback/fault_diag.h"
#include "video_core/buffer_cache/readback/fault_job_handoff.h"
#include "video_core/buffer_cache/readback/fault_submitter.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/buffer_cache/readback/prefetch_waiter.h"
#include "video_core/buffer_cache/tracking/range_set.h"
#include "video_core/buffer_cache/cache/read_census.h"
#include "video_core/buffer_cache/readback/readback_stats.h"
#include "video_core/buffer_cache/cache/texel_image_source.h"
#include "video_core/page_manager/page_manager.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/device/vk_master_semaphore.h"

namespace AmdGpu {
class Liverpool;
struct Regs;
} // namespace AmdGpu

namespace Shader::Gcn {
struct FetchShaderData;
}

namespace Common {
// Who asks ObtainBuffer for a range (the memos and the sample report key on it).
enum class BufferSampleCaller : u8 { Other = 0, Uniform = 1, Storage = 2 };
struct BufferSampleProbe;
} // namespace Common

namespace VideoCore {

class BufferCache;
class FaultManager;
class ReadbackQueue;
struct FaultCopyBarriers;
enum class FaultRoute : u8;
class PageManager;

// The cache built last, for the particle-arena discard hook; cleared when
// that cache is destroyed.
extern std::atomic<BufferCache*> g_discard_cache;
// The lane prefetch's async-compute label hook (g_asc_label_prefetch): the
// discard cache's PrefetchAtAscLabel.
void AscLabelPrefetch(u64 address);
// The newest async-compute label address (RELEASE_MEM on the compute queue);
// the lane prefetch learns downloaded windows under it.
extern std::atomic<u64> g_pf_label_addr;
// Skipped async-compute dispatches and particle card draws
// (ORVANE_NO_PARTICLES), printed by NoParticlesLog.
extern std::atomic<u64> g_np_disp;
extern std::atomic<u64> g_np_draw;
void NoParticlesLog();
// The draw path's census inputs (ORVANE_ASC_V2_CENSUS): the vertex program
// hash of the draw being bound and the argument address of an indirect
// draw (0: none); every draw and dispatch resets them.
extern std::atomic<u64> g_census_vs;
extern std::atomic<u64> g_census_args;

// What the bindings being made belong to, for the binding census
// (ORVANE_ASC_V2_CENSUS): a dispatch of the graphics queue (kind 2) or of a
// compute queue (kind 3) with its program hash, or a draw (kind 0, the
// draw-current flag set) with its pixel program hash (0: none).
struct BindingCensusContext {
    static constexpr u32 kGraphicsQueueDispatch = 2;
    static constexpr u32 kComputeQueueDispatch = 3;
    u32 kind = 0;
    u64 shader_hash = 0;
    bool draw_current = false;
    u64 draw_ps_hash = 0;
};

// Slot ids of the buffers over 16 KiB guest pages: 65,536 first-level
// pointers, blocks of 1,024 ids (all ones: none) from chunks of 8,192
// blocks, created on first use and kept until the table goes.
class BufferPageTable {
public:
    static constexpr u64 kBlockPages = 1024;
    static constexpr u64 kFirstLevel = 65536;
    static constexpr u64 kChunkBlocks = 8192;

    BufferPageTable();

    // The page's entry, its block created when missing. p < 2^26.
    Common::SlotId& operator[](u64 page);
    // The page's entry without creating anything (none when missing).
    Common::SlotId Find(u64 page) const {
        const Common::SlotId* block = first[page / kBlockPages];
        return block == nullptr ? Common::SlotId{} : block[page % kBlockPages];
    }
    u64 Chunks() const {
        return chunks.size();
    }

private:
    struct Chunk {
        u64 used = 0;
        std::unique_ptr<Common::SlotId[]> ids;
    };
    std::unique_ptr<Common::SlotId*[]> first;
    std::vector<Chunk> chunks;
};

// Which readback queues construction builds, and the Info lines it logs.
enum class ReadbackLane : u8 { None, Graphics, Readback };
struct ReadbackLayout {
    ReadbackLane lane0 = ReadbackLane::None;
    ReadbackLane lane1 = ReadbackLane::None;
    bool arena_retry = false;
    std::vector<std::string> lines;
};
ReadbackLayout ChooseReadbackLayout(bool has_readback_queue, bool readback_shareable,
                                    bool has_retry_queue, bool fast_lane, char prebatch,
                                    bool offload);

// The collection trigger: with a budget of `total` device-local bytes,
// min(total - 1 GiB, total - 6/10 of min(total, 8 GiB)), at least 1 GiB;
// 1 GiB when the budget is unknown.
u64 CollectionTrigger(std::optional<u64> total);

// The big-grow size (ORVANE_BIG_GROW): the mesh buffer size chosen from the
// largest device-local heap, the allocation limit and the simulated sizes.
struct BigGrowInputs {
    bool enabled;
    u64 heap;          // largest device-local heap, bytes
    u64 sim_vram;      // ORVANE_SIM_VRAM_MB in bytes, 0 unset
    u64 min_vram;      // ORVANE_BIG_GROW_MIN_VRAM_MB in bytes
    bool tiers;        // ORVANE_BIG_GROW_TIERS
    u64 ram;           // ORVANE_SIM_RAM_MB in bytes, 0 unset
    u64 max_alloc;     // the device's largest allocation
    u64 sim_max_alloc; // ORVANE_SIM_MAX_ALLOC_MB in bytes, 0 unset
};
u64 BigGrowSize(const BigGrowInputs& in);

// The device's free device-local bytes (largest device-local heap's budget
// minus usage, capped by ORVANE_SIM_DRIVER_FREE_MB); none without the
// memory-budget report.
std::optional<u64> DeviceLocalFree(const Vulkan::Instance& instance);

// Stamps a use tick, moving a changed value into its previous tick.
inline void StampUse(u64& tick, u64& previous, u64 now) {
    if (tick != now) {
        previous = tick;
        tick = now;
    }
}

// Whether accesses are noted in the buffers' graphics access lists (the
// async-compute census, range tracking or dependencies).
inline bool GfxAccessNotesOn() {
    return Core::Switches::asc_v2_shadow || Core::Switches::asc_range || g_asc_deps_active;
}

// The draw's barrier list.
using BufferBarriers = boost::container::small_vector<vk::BufferMemoryBarrier2, 16>;

// What a native draw reads from a guest span (NativeRunSpan).
enum class NativeRunAccess : u8 { ShaderRead = 0, VertexRead = 1, IndexRead = 2 };

// The lean read path's verification totals (ORVANE_LEAN_BIND=2): compares,
// mismatches, mismatches with the dirty epoch unchanged. Statistics only.
extern std::atomic<u64> g_lean_verify_compares;
extern std::atomic<u64> g_lean_verify_mismatches;
extern std::atomic<u64> g_lean_verify_unchanged;

// One merged guest range of a draw's vertex buffers and where it was bound.
struct VertexRange {
    u64 start = 0;
    u64 end = 0; // exclusive
    vk::Buffer buffer{};
    u64 offset = 0;
};
using VertexRanges = boost::container::static_vector<VertexRange, 32>;

// The ranges of the non-null vertex buffers (base 0 or size 0 is null),
// sorted by start, overlapping and touching ranges merged.
VertexRanges MergeVertexRanges(std::span<const AmdGpu::Buffer> buffers);

// The index buffer of a draw from the register file: the address (bits
// 32-39 from the high register, bit 0 of the low register cleared) moved by
// the first index, the size of the draw's indices, and the element shift
// (1 for 16-bit, 2 for 32-bit indices). Counted in 64 bits: a count of
// 2^32-1 32-bit indices is 16 GiB less 4 bytes, never a wrapped size.
struct IndexRange {
    u64 address = 0;
    u64 size = 0;
    u32 shift = 1;
};
IndexRange IndexBufferRange(const AmdGpu::Regs& regs, u32 first_index);
// Whether the range's address is a multiple of its index size (the
// registers clear only bit 0, so 32-bit indices may start at an odd
// multiple of 2, which no device can bind).
inline bool IndexAddressAligned(const IndexRange& range) {
    return (range.address & ((u64{1} << range.shift) - 1)) == 0;
}

// Whether the indices of a direct indexed draw lie wholly in mapped guest
// memory (an empty range always does). The GPU faults on the others; the
// rasterizer refuses them.
bool IndexRangeMapped(const IndexRange& range);

// How many indices an indexed indirect draw's range covers
// (ORVANE_IB_INDIRECT_CAP 1), or 0: the draw's own count applies. Kind 0
// counts the rasterizer's draws, 1 the A2 translator's.
u32 IndirectIndexCapacity(const AmdGpu::Regs& regs, u32 kind);

class BufferCache {
public:
    static constexpr u64 kPageBits = 14;
    static constexpr u64 kPageSize = u64{1} << kPageBits;
    static constexpr u64 kMaxBuffers = u64{1} << 20;
    static constexpr u64 kAddressLimit = u64{1} << 40;
    static constexpr u64 kUploadSize = 0x20000000;
    static constexpr u64 kStreamSize = 0x4000000;
    static constexpr u64 kDownloadSize = 0x2000000;
    static constexpr u64 kDeviceStreamSize = 0x8000000;
    static constexpr u64 kGdsSize = 0x10000;
    static constexpr u32 kFaultJobs = 8;
    static constexpr s32 kLeapScore = 17;
    static constexpr u64 kLeap = 2ull << 20;
    static constexpr u64 kLowestLeapBegin = 0x8000;

    using Slots = Common::SlotVector<Buffer, kMaxBuffers>;

    // One copy of GPU-written bytes into a staging buffer: the guest address
    // of its first byte, its place in the staging buffer (64-byte slots) and
    // its length.
    struct FaultCopy {
        u64 guest_addr = 0;
        u64 staging_offset = 0;
        u64 size = 0;
        bool operator==(const FaultCopy&) const = default;
    };

    // The states of a fault job.
    enum JobState : u8 {
        JobFree = 0,
        JobPending = 1,
        JobSettling = 2,
        JobPublished = 3,
        JobVetoed = 4
    };

    // The guest-copy and guest-submit hand-offs of a job
    // (fault_job_handoff.h).
    static constexpr s32 CopyNone = HandOff::CopyNone;
    static constexpr s32 GuestCopying = HandOff::GuestCopying;
    static constexpr s32 GuestCopied = HandOff::GuestCopied;
    static constexpr s32 CopyClosed = HandOff::CopyClosed;
    static constexpr s32 Unsubmitted = HandOff::Unsubmitted;
    static constexpr s32 GuestSubmitting = HandOff::GuestSubmitting;
    static constexpr s32 GuestSubmitted = HandOff::GuestSubmitted;
    static constexpr s32 CpSubmitting = HandOff::CpSubmitting;
    static constexpr s32 Submitted = HandOff::Submitted;

    // One fault-driven readback in the table of 8. Changed on the
    // command-processor thread only, except copy_state and submit_state,
    // which a guest thread moves by compare-and-swap from 0 (sequentially
    // consistent), and tick and slot, which the submitter writes before it
    // publishes a submitted state.
    struct FaultJob {
        u64 id = 0;
        u8 state = JobFree;
        u8 finished_while_settling = 0; // the settling side frees the slot
        u8 write_fault = 0;             // publishing also completes the write fault
        u64 window_addr = 0;
        u64 window_size = 0;
        u64 tick = 0; // the copies are complete at this tick of the job's timeline
        u8 on_readback_queue = 0;
        u8 queue_index = 0; // readback queue 0, or 1 (the fast lane)
        u8 on_asc = 0;
        u8 arena_retry_queue = 0;
        u64 staging_size = 0;
        std::vector<FaultCopy> copies;
        std::vector<std::pair<u64, u64>> ranges;
        u64 requested_addr = 0;
        u64 requested_size = 0;
        // The GPU-write generation of each 4 MiB region of the window when
        // the job was prepared.
        std::vector<u64> region_generations;
        u64 write_log_head = 0;
        std::unique_ptr<Buffer> staging;
        std::atomic<s32> copy_state{CopyNone};
        std::atomic<s32> submit_state{Submitted};
        u32 slot = 0; // readback-queue slot of an unsubmitted job
        u8 prefetch = 0;
        u8 prefetch_held = 0;
        u8 arena = 0;
        u8 retry = 0;
        u8 released = 0; // released as a tolerated stale read
    };

    // What a fault preparation hands the waiting guest thread. Job id 0:
    // nothing is left to do.
    struct FaultTicket {
        u64 job_id = 0;
        u64 tick = 0;
        u8 settle_first = 0;
        u8 offloaded = 0;
        u8 lane = 0;
        u8 on_asc = 0;
        u8 on_arena_retry = 0;
        struct Latency {
            u64 prepared_ns = 0;
            u64 flush_ns = 0;
            u32 draws = 0;
            u32 in_flight = 0;
            u64 completed_tick = 0;
            u64 producer_tick = 0;
            u64 mix_words[2]{};
            u64 mix_token = 0;
        } latency;
        u8 census = 0;
        u64 census_window = 0;
        u64 census_bytes = 0;
        u64 writer_tick = 0;
        u64 writer_id = 0;
        u8 writer_kind = 255;
        FaultJob* job = nullptr;
        u8 guest_submit = 0;
    };

    // One chunk of a dead-data discard: its start and the GPU-mark counter
    // of every 4 MiB region it touches, taken when the game declared it dead.
    struct DeadChunk {
        u64 start = 0;
        std::vector<u64> generations;
    };

    // The time a synchronous download took: total, submit and GPU wait.
    struct DownloadTimings {
        u64 total_ns = 0;
        u64 submit_ns = 0;
        u64 gpu_wait_ns = 0;
    };

    struct JoinPlan {
        boost::container::small_vector<Common::SlotId, 16> ids;
        u64 begin = 0;
        u64 end = 0;
        bool stream_leap = false;
        bool big_grow = false;
    };

    struct HintEntry {
        u64 begin = 0;
        u64 end = 0;
        Common::SlotId id{};
    };

    // `texel_images`: where texel buffers and the transfers find images (the
    // texture cache; null for none).
    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                AmdGpu::Liverpool* liverpool, TexelImageSource* texel_images,
                PageManager& page_manager);
    // Fatal while a fault download is in flight.
    ~BufferCache();

    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // The buffer covering [address, address + size), created (joining every
    // buffer it overlaps) when none does. The address must not be 0 nor
    // lie at or above 2^40 (a range running past 2^40 is cut there).
    Common::SlotId FindBuffer(u64 address, u32 size);
    // The same through four recent answers, dropped when the cache
    // generation changes.
    Common::SlotId FindBufferHinted(u64 address, u32 size);
    // The plan of a new buffer over [begin, begin + size) (16 KiB aligned):
    // the buffers it joins and its range, both in 64 bits.
    JoinPlan ResolveOverlaps(u64 begin, u64 size);

    // Uploads the CPU-modified pages of [address, address + size) (inside
    // the buffer) through the upload ring and records the copy; a range the
    // GPU writes becomes GPU-modified. Returns 0.
    // A sampled call's record (ORVANE_BUFFER_SAMPLE) takes the times, path
    // counts and uploaded bytes.
    u32 SynchronizeBuffer(Buffer& buffer, u64 address, u32 size, bool is_written,
                          bool is_texel_buffer, Common::BufferSampleProbe* sample = nullptr);
    // Upload-ahead (ORVANE_UPLOAD_AHEAD pages): synchronises the pages after
    // [address, address + size) inside the buffer; upload_bytes_last keeps
    // the triggering call's bytes.
    void UploadAhead(Buffer& buffer, u64 address, u32 size);
    // The statistics of one upload with a staging copy: the CPU-modified
    // pages among the 64 after it (ORVANE_UPLOAD_AHEAD_STATS).
    void NoteUploadAhead(const Buffer& buffer, u64 address, u32 size, u64 bytes);
    // Before and after a transfer is recorded: counts it, and whether no
    // command was recorded on its stream since the previous one.
    void NoteTransferBegin();
    void NoteTransferEnd();
    // A texel buffer read over an image that starts at `address` and holds
    // newer, GPU-written data gets the image's levels (those that fit the
    // buffer) in the guest's layout; true when something was copied.
    bool SynchronizeBufferFromImage(Buffer& buffer, u64 address, u32 size);
    // Where texel buffers and the transfers find images (the texture cache
    // unless set otherwise).
    void SetTexelImageSource(TexelImageSource* source) {
        texel_images = source;
    }
    // Calls counted and images found since the last statistics line.
    std::pair<u64, u64> TexelImageStats() const {
        return {sfi_calls, sfi_found};
    }
    // Copies the guest bytes of `copies` (source offsets relative to the
    // upload, destination offsets inside the buffer) into staging memory now
    // and moves the source offsets onto it; returns the buffer to copy from,
    // or null when nothing is left to record (no copies, or the upload went
    // through in pieces).
    vk::Buffer UploadCopies(Buffer& buffer, std::span<vk::BufferCopy> copies, u64 total_size);
    // One deferred region: the recording thread reads the guest bytes into
    // the staging memory right before it records the copy.
    struct DeferredCopy {
        u64 guest_addr = 0;
        u64 host_dst = 0;
        u64 size = 0;
        u64 census_hash = 0;
        u64 census_label = 0;
        u32 census_offset = 0;
        u32 census_size = 0;
        u32 census_kind = 0;
    };
    // Lane uploads (buffer_lane_upload.cpp): whether this synchronisation
    // hands its CPU side to the scheduler's lane upload thread; the hand-off
    // of the call's deferred copies and protections (done here when a range
    // is no longer mapped); the mode-3 check of earlier lane uploads over a
    // range; its line; the drain at teardown.
    bool LaneUploadHere() const;
    // The bind-time lane route of a synchronisation: the inner call's
    // result when the range's upload went to the lane, else nothing (the
    // call goes on as an ordinary one).
    std::optional<u32> LaneBindUpload(Buffer& buffer, u64 address, u32 size, bool is_written,
                                      bool is_texel_buffer, Common::BufferSampleProbe* sample);
    void HandLaneUpload();
    void CheckLaneUploads(u64 address, u32 size);
    static void LogLaneVerify();
    void StopLaneUploads();
    // The count of bind-time uploads routed to the lane, once at the end of
    // the run (when any was).
    void LogLaneBindRoutes() const;
    // Reserves the staging space of `copies` and queues one DeferredCopy
    // each (ORVANE_DEFERRED_PROTECT); without host-coherent staging memory
    // it applies the pending protections and uploads at once.
    vk::Buffer ReserveDeferredCopies(Buffer& buffer, std::span<vk::BufferCopy> copies,
                                     u64 total_size);
    // Records the copy of a deferred synchronisation, after
    // ReserveDeferredCopies gave `staging`: the recording thread applies
    // `pending_protects`, reads the `pending_copies` into the staging memory
    // and copies them into the buffer, in the transfer form (joining the open
    // transfer group, ORVANE_TRANSFER_COALESCE) or between the two barriers
    // over the whole buffer.
    void RecordDeferredUpload(Buffer& buffer, vk::Buffer staging,
                              std::span<const vk::BufferCopy> copies,
                              const vk::BufferMemoryBarrier2& before,
                              const vk::BufferMemoryBarrier2& after);
    // One 256 MiB host buffer, one piece at a time, each finished on the GPU.
    void UploadCopiesInPieces(Buffer& buffer, std::span<const vk::BufferCopy> copies,
                              u64 total_size, bool forced_by_test);
    // Moves the buffer to the recent end of the use list.
    void TouchBuffer(const Buffer& buffer);

    // The buffer and offset that hold [address, address + size) for a shader
    // resource, uploaded and (when written) marked GPU-modified.
    //
    // The common binding, a read of a range of a known buffer that the
    // upload memo knows clean with every rare switch off, is answered here,
    // in the caller: it does what the full path does for it (the read tick
    // and the memo's clean answer). A written range bound again with nothing
    // changed since (ObtainWrittenAgain) is answered without the full path
    // too. Anything else takes the full path, a function of its own so that
    // this one stays small.
    [[gnu::always_inline]] std::pair<Buffer*, u32>
    ObtainBuffer(u64 address, u32 size, bool written, bool texel, Common::SlotId hint = {},
                 Common::BufferSampleCaller caller = Common::BufferSampleCaller::Other) {
        if (hint && ObtainRareSwitches(obtain_rare_fixed) == 0) [[likely]] {
            if (!written && !texel && slots.is_stored(hint)) {
                Buffer& buffer = slots[hint];
                if (!buffer.is_deleted && memory_tracker->UploadMemoHit(address, size)) {
                    StampUse(buffer.read_tick, buffer.prev_read_tick,
                             tick_source.ReadCurrentTick());
                    upload_bytes_last = 0;
                    return {&buffer, static_cast<u32>(address - buffer.CpuAddr())};
                }
            } else if (written && Core::Switches::written_again) {
                if (const auto again = ObtainWrittenAgain(address, size, hint);
                    again.first != nullptr) {
                    return again;
                }
            }
        }
        return ObtainBufferFull(address, size, written, texel, hint, caller);
    }
    // Counts of the written-again answer: bindings it answered, and written
    // bindings of the full path whose answer it kept.
    struct WrittenAgainStats {
        u64 answered = 0;
        u64 kept = 0;
    };
    const WrittenAgainStats& WrittenAgainCounts() const {
        return written_again_stats;
    }
    // The buffer an image upload reads its guest bytes from, and the offset
    // of the first byte: a cached buffer covering the range, the general
    // path when the GPU wrote part of it, else the bytes staged in the upload
    // ring (or a temporary buffer when the ring cannot take them).
    std::pair<Buffer*, u32> ObtainBufferForImage(u64 address, u32 size);
    // Command-processor transfers. With no newer GPU data for the ranges the
    // CPU does the work in guest memory (clamped to mapped memory; an
    // overlapping copy behaves as memmove); otherwise the GPU does it on
    // cached buffers (or the GDS buffer, addressed by byte offset). A fill
    // stores whole words only: trailing bytes keep their value.
    // Images the GPU drew over a range (the texture cache's own, newer
    // than guest memory) send the transfer to the GPU: their levels are
    // copied into the buffer first (a range is widened to hold them whole),
    // and images under a destination load their bytes from the buffers
    // again afterwards. A transfer done by the CPU reports its write to
    // both caches as a CPU write.
    void FillBuffer(u64 address, u32 size, u32 value, bool is_gds);
    void CopyBuffer(u64 destination, u64 source, u32 size, bool destination_is_gds,
                    bool source_is_gds);
    // Writes host bytes into the buffer at guest address `address` through a
    // staged GPU copy.
    void WriteDataBuffer(Buffer& buffer, u64 address, const void* data, u32 size);
    // Uploads the CPU-written bytes of every registered buffer meeting the range.
    void SynchronizeBuffersInRange(u64 address, u64 size);

    // --- Lean and native reads (command-processor thread) ---
    // Whether the lean read path is on (ORVANE_LEAN_BIND with the lean
    // configuration and no diagnostic that needs the full path); decided
    // on the first call, logged once.
    bool LeanReadOk();
    // A read-only, non-texel range of the buffer `id` (the caller's lookup
    // of the range) through the read-bind memo or the back-clean tracker;
    // a null buffer sends the caller to ObtainBuffer. In verify mode
    // (ORVANE_LEAN_BIND=2) the full path's answer is returned.
    std::pair<Buffer*, u32> ObtainReadLean(u64 address, u32 size, Common::SlotId id);
    // Whether every 4 KiB page of the range is clean in back-clean mode;
    // false whenever that mode does not apply.
    bool ReadRangeClean(u64 address, u64 size);
    void LogLeanStats();
    // The live buffer of the page holding `address` (none created; null for
    // address 0, an empty page or a deleted buffer). `size` only widens the
    // lane probe stamp; coverage is the caller's test. `site` is the
    // caller's code for the probe stamp.
    Buffer* NativeBufferAt(u64 address, u64 size, u32 site);
    // The buffer of the page table that covers [start, end) (at most 64 MiB),
    // optionally synchronised, its read tick stamped and the barrier of the
    // access appended to `barriers`; null when the span is not one cached
    // buffer's. `gpu_written` > 0 says the span is GPU-written, 0 not, < 0
    // asks the tracker; `written_out` (optional) receives that answer.
    Buffer* NativeRunSpan(u64 start, u64 end, NativeRunAccess access, BufferBarriers* barriers,
                          u64 shader_read_size, bool synchronise, s32 gpu_written,
                          bool* written_out);

    // --- Native coherent sweep (command-processor thread) ---
    // One coherence point (ORVANE_NATIVE_COHERENT): uploads the CPU-written
    // ranges of the dirty log since the last point (bounded: up to the log
    // position `position`, the low 32 bits of the tail the front saw, plus
    // the command processor's own later writes) into the cached buffers,
    // or every registered buffer when the log was lost or on the first
    // point, and arms the binding paths' coherent fast return.
    void CoherenceSync(bool bounded, u32 position);
    // One merged run of 4 KiB pages [first_page, end_page) of a sweep.
    void SyncCoherentRun(u64 first_page, u64 end_page);
    // ORVANE_NATIVE_COHERENT=2: a fast return checked against a real
    // synchronisation; bytes it uploads are classified against the log.
    void CoherentVerify(Buffer& buffer, u64 address, u32 size);
    // A sweep has completed (the binding paths may skip synchronisation).
    bool NativeCoherentArmed() const {
        return native_coherent != 0;
    }
    // A native span placed without its own check after a sweep.
    void NoteCoherentSpanSkip() {
        ++coherent_stats.span_skips;
    }
    // The lean counters and the sweep's statistics.
    struct LeanStats {
        u64 reads = 0;
        u64 fallbacks = 0;
        u64 verify_bad = 0;
        u64 memo_hits = 0;
        u64 clean_checks = 0;
    };
    const LeanStats& Lean() const {
        return lean_stats;
    }
    struct CoherentStats {
        u64 points = 0;
        u64 bounded_points = 0;
        u64 full_sweeps = 0;
        u64 runs = 0;
        u64 uploaded_bytes = 0;
        u64 cycles = 0;
        u64 max_cycles = 0;
        u64 dma_syncs = 0;
        u64 cp_peeked = 0;
        u64 skips = 0;
        u64 span_skips = 0;
        u64 created = 0;
        u64 checks = 0;
        u64 late = 0;
        u64 cp = 0;
        u64 bad = 0;
        u64 raced = 0;
        u64 verify_bytes = 0;
        u64 lane_buffers = 0;
        u64 lane_bytes = 0;
        u64 lane_points = 0;
        u64 kept_on_main = 0;
    };
    const CoherentStats& Coherent() const {
        return coherent_stats;
    }
    u64 CoherenceCursor() const {
        return coherence_cursor;
    }
    u8 WriterCode() const {
        return writer_code;
    }

    // The draw's vertex buffers, from the fetch subroutine's attributes and
    // their V#s: the vertex input state (when the device sets it
    // dynamically), one buffer per merged range, barriers for GPU-written
    // ranges, and the bind.
    //
    // `record`: the vertex inputs the split channel's front derived for the
    // draw (null: none). In front-derive mode 1 the draw binds from it
    // (BindVertexBuffersDerived); in mode 2 it binds as without and the
    // record is verified against the back's own derivation ("FrontDerive
    // mismatch" warnings). With a record, the "FrontDerive:" window counts
    // the draw.
    void BindVertexBuffers(const Shader::Gcn::FetchShaderData* fetch, u32 step_rate_0,
                           u32 step_rate_1, std::span<const u32> user_data,
                           BufferBarriers& barriers,
                           const AmdGpu::CpSplit::VertexInputsPayload* record = nullptr);
    // The draw's vertex buffers from a front-derived record alone (its
    // attributes and merged ranges), without the fetch subroutine. The
    // vertex input state is not recorded again when the record's
    // descriptor id is the one last recorded and the command buffer kept
    // it (the record state's vertex-input-stale flag is clear), unless
    // ORVANE_CP_SPLIT_FRONT_DERIVE_VI_SKIP begins with 0. A record whose
    // attribute names a range it does not have is a broken record (fatal).
    void BindVertexBuffersDerived(const AmdGpu::CpSplit::VertexInputsPayload& record,
                                  BufferBarriers& barriers);
    // The front-derive mode (0 off, 1 bind from the record, 2 verify it),
    // the vertex-input skip and the repeat statistics, as read at
    // construction; tests set their own.
    int FrontDeriveMode() const {
        return front_derive_mode;
    }
    void SetFrontDerive(int mode, bool vertex_input_skip) {
        front_derive_mode = mode;
        front_derive_vi_skip = vertex_input_skip;
    }
    void SetVertexRepeatStats(bool on) {
        vb_repeat_stats_on = on;
    }
    const FrontDeriveWindow& FrontDeriveStats() const {
        return front_derive;
    }
    const VertexRepeatStats& VertexRepeats() const {
        return vb_repeat;
    }
    // The descriptor id of the record whose vertex input state was recorded
    // last (0: none).
    u64 VertexInputRecordedId() const {
        return vi_recorded_id;
    }
    // At teardown: the front-derive window and the repeat statistics of
    // what the run bound since their last lines.
    void LogVertexBindingAtEnd();
    // The draw's index buffer; `capacity` (indirect draws) widens the range
    // within mapped memory. For an indirect draw on a driver that leaves the
    // binding's offset out (Vulkan::Rules::DropsIndirectIndexOffset), indices
    // past their buffer's start are bound from a copy of their own. Returns
    // the number of indices a draw may read from the binding's start: as
    // many as the index count or the maximum index count registers name,
    // whichever is larger, within the buffer bound.
    u32 BindIndexBuffer(const AmdGpu::Regs& regs, u32 first_index, BufferBarriers& barriers,
                        u32 capacity, bool indirect = false);
    // Indexed indirect draws whose indices were bound from a copy of their own.
    u64 OwnIndexCopies() const {
        return own_index_copies;
    }
    // The bound vertex and index buffers noted for the draw-path censuses
    // (t_draw_vertex_note, while g_draw_vertex_note is set).
    void NoteDrawVertexBuffers(std::span<const AmdGpu::Buffer> guest,
                               std::span<const vk::Buffer> handles,
                               std::span<const vk::DeviceSize> offsets,
                               std::span<const vk::DeviceSize> strides, u64 count);
    void NoteDrawIndexBuffer(vk::Buffer handle, u64 offset, u32 shift);

    // Records the fault-buffer parser for this submit; returns its tick.
    u64 ProcessFaultBuffer();
    // Creates the buffers named by the parsed slots whose submit completed
    // (command-processor thread).
    void ProcessFaultSlots();
    FaultManager& Faults() {
        return *fault_manager;
    }

    bool IsRegionGpuModified(u64 address, u64 size) {
        return memory_tracker->IsRegionGpuModified(address, size);
    }

    // --- CPU writes to GPU-cached memory (any thread) ---
    // The CPU wrote [address, address + size): settles fault jobs over it,
    // downloads GPU-written pages before a partial write lands on them, and
    // marks the pages CPU-modified (their write watches lifted).
    void InvalidateMemory(u64 address, u64 size, InvalidateOrigin origin);
    // Waits for and finalizes every pending fault job over the range
    // (command-processor thread).
    void SettleOverlappingJobs(u64 address, u64 size);
    // True when the range still holds GPU-modified pages; otherwise marks it
    // CPU-modified.
    bool CompleteEmptyWriteFault(u64 address, u64 size);
    // Drops the GPU-written state of chunks whose regions the GPU has not
    // written since `snapshots` were taken (command-processor thread).
    void DiscardDeadGpuData(u64 address, u64 size, std::span<const DeadChunk> snapshots);
    // The write-fault overlap statistics (ORVANE_WRITE_FAULT_OVERLAP_STATS).
    void NoteWriteFaultOverlap(u64 address, u64 size);

    // --- CPU reads of GPU-written memory (any thread) ---
    // Returns once the GPU-written bytes of the range are in guest memory.
    void ReadMemory(u64 address, u64 size, bool from_write, bool allow_offload);
    // Downloads the range in one go (command-processor thread).
    void ResolveFaultSync(u64 address, u64 size, bool from_write,
                          Common::ReadbackOffload::Origin origin);

    // --- fault diagnostics (fault_diag.h) ---
    // ORVANE_READBACK_LATENCY: counts one fault job's times (steady-clock
    // ns: the read's start, the preparation's start, the wait) and logs the
    // "ReadbackLatency" line every 10 s; with one pass and a batch-mix
    // token also samples the address class and, with the draw scheduler's
    // batch timer, queues the job there for its "BatchMix" lines. `fault_rip` and `in_memset` are
    // the waiting guest thread's (t_read_fault_rip, t_in_hle_memset): the
    // call runs in the command processor's finish of the job, where logging
    // and guest-memory reads are safe.
    void RecordFaultLatency(const FaultTicket& ticket, u32 passes, u64 start, u64 serve,
                            u64 wait_start, u64 wait_end, bool complete, u64 address,
                            u64 fault_rip = 0, bool in_memset = false);
    // ORVANE_GAME_MAIN_CENSUS: one wait of the game main thread for a fault
    // download (`cycles` time-stamp cycles), by the ticket's window and
    // writer; the report every 10 s.
    static void M2NoteMainWait(const FaultTicket& ticket, u64 cycles, u64 recording_tick);
    // ORVANE_READ_PRODUCER_STATS: a read fault at `address`, by the
    // producer of its 64 KiB window (command-processor thread).
    void NoteDiagRead(u64 address);
    const FaultDiag::ReadProducerCounts& ReadProducers() const {
        return read_producers;
    }
    // Downloads the GPU-modified bytes of [address, address + size) inside
    // `buffer` into guest memory; for a write the window becomes
    // CPU-modified. False when nothing was GPU-modified.
    bool DownloadBufferMemory(Buffer& buffer, u64 address, u64 size, bool from_write,
                              DownloadTimings* timings = nullptr);
    // The same over every registered buffer meeting the range.
    bool DownloadWindowMultiBuffer(u64 address, u64 size);
    // The newest async-compute batch tick above `done_below` that wrote any
    // copy's range (0: none).
    u64 NewestAscWriter(std::span<const FaultCopy> copies, u64 done_below) const;
    // A tick below which every async-compute batch is complete, or 0.
    u64 AscDoneBelow(u64 margin) const;
    // Notes an async-compute batch's write for NewestAscWriter.
    void NoteAscBatchWrite(u64 tick, u64 begin, u64 end);

    // --- Fault windows and fault copies ---
    // The window a download for [addr, addr + size) inside `buffer` covers.
    std::pair<u64, u64> ResolveFaultWindow(const Buffer& buffer, u64 addr, u64 size, bool is_write);
    // Appends the GPU-written ranges of the pages [addr, addr + size)
    // touches; returns the staging offset after the last copy.
    u64 CollectFaultCopies(u64 addr, u64 size, std::vector<FaultCopy>& out, u64 staging_offset);
    // A host-visible staging buffer, or null (at most 9 are made).
    std::unique_ptr<Buffer> AcquireFaultStaging();
    void ReleaseFaultStaging(std::unique_ptr<Buffer> staging);
    static u64 FaultStagingSize();
    u32 FaultStagingCreated() const {
        return staging_created;
    }

    // --- Fault jobs (command-processor thread) ---
    // Opens slot `slot`'s job window for the range queries (a preparation
    // does after it records a job's copies) and counts the job live.
    void OpenFaultJobWindow(u32 slot);
    // Prepares the download of a guest read (or an offloaded write): a job
    // with its copies routed and recorded, a join of a job in flight, or an
    // empty ticket once resolved synchronously or with nothing to copy.
    FaultTicket PrepareFaultDownload(u64 address, u64 size, bool from_write);
    // Settles the pending job `id`, if it is still pending.
    void SettlePendingJob(u64 id);
    // Ends the job `id` for its waiting guest thread; true asks for a retry.
    bool FinishFaultDownload(u64 id, u64 address, u64 size, bool from_write, bool may_retry);
    // Records a job's copies into the main stream: a barrier on the source
    // (all writes before the transfer read), the copy, a barrier on the
    // staging buffer (transfer write before the host read) and, when given,
    // the source's own barrier for what follows (by region).
    void RecordFaultCopiesAsync(vk::Buffer source, u64 source_size, vk::Buffer staging,
                                std::span<const vk::BufferCopy> regions,
                                std::optional<vk::BufferMemoryBarrier2> after);
    // The recorders of one run of a buffer's fault copies (fault_route.h
    // gives their barriers). Into `cmdbuf` now:
    void RecordFaultCopies(vk::CommandBuffer cmdbuf, Buffer& buffer, vk::Buffer staging,
                           std::span<const vk::BufferCopy> copies);
    // As a command of the recording worker (inline while FaultCopiesInline,
    // else into a borrowed command buffer), of the lane recorder, or
    // directly when the scheduler records without a worker:
    void RecordFaultCopiesAsync(Buffer& buffer, vk::Buffer staging,
                                std::span<const vk::BufferCopy> copies);
    // Into a readback-queue slot; `shared`: the queue is the graphics queue.
    static void RecordFaultCopiesOnReadbackQueue(vk::CommandBuffer cmdbuf, vk::Buffer source,
                                                 vk::Buffer staging,
                                                 std::span<const vk::BufferCopy> copies,
                                                 bool shared);
    // ORVANE_ASYNC_SUBMIT with a recording worker, nothing borrowed, and
    // this thread records no lane.
    bool AsyncFaultCopies() const;
    // What the preparations and their routes did (command-processor thread).
    struct FaultRouteCounts {
        u64 fast_lane = 0;
        u64 producer_waits = 0;
        u64 after_completed_writer = 0;
        u64 lane0 = 0;
        u64 lane0_seen = 0;
        u64 asc_stream = 0;
        u64 batch = 0;
        u64 stayed_in_batch = 0;
    };
    struct FaultPrepareCounts {
        u64 capacity_fallbacks = 0;
        u64 map_fallbacks = 0;
        // Lane batches left open behind an async writer because they wait
        // for the batch being recorded (the scheduler counts the batches
        // cut before a preparation).
        u64 lane_cuts_deferred = 0;
        // Synchronous downloads that waited for an unfinished lane writer.
        u64 sync_lane_waits = 0;
    };
    struct FaultCopyCounts {
        u64 recorded_runs = 0;
        u64 borrowed = 0;
    };
    const FaultRouteCounts& RouteCounts() const {
        return route_counts;
    }
    const FaultPrepareCounts& PrepareCounts() const {
        return prepare_counts;
    }
    const FaultCopyCounts& CopyCounts() const {
        return fault_copy_counts;
    }
    FaultRoute LastRoute() const {
        return last_route;
    }
    // Waits until the job's copies are complete on its timeline, submitting
    // an unsubmitted guest-submit job first.
    void WaitFaultJob(FaultJob& job);
    // Decides (verification), publishes or not, recycles the staging buffer,
    // closes the window and sets the final state.
    void FinalizeFaultJob(FaultJob& job);
    // Re-validates the job and exposes its bytes (unless the guest copied
    // them): guest memory, the GPU-written range set, the GPU-modified
    // marks. False when vetoed.
    bool PublishFaultJob(FaultJob& job, bool guest_copied);
    // 0 the second readback equals the staged bytes; 1 vetoed (GPU-written
    // since preparation, or no independent readback); 2 mismatch.
    u8 VerifyFaultJob(FaultJob& job);
    // No GPU write touched the job's window since it was prepared.
    bool FaultJobUnwritten(const FaultJob& job);
    // Submits every unsubmitted guest-submit job over the range (before a
    // buffer is deleted), without waiting for it.
    void CloseGuestSubmitsOver(u64 address, u64 size);
    // A guest thread claims its own job's readback slot, unless the
    // command processor took the submission over, and hands the submission
    // to the submitter thread (fault_submitter.h); the job's submit state
    // says when it is made. No driver call, lock or allocation: the guest
    // comes from its fault handler. False without a submitter thread: the
    // command processor's finish submits then.
    bool GuestSubmitFaultJob(FaultJob& job);
    // Starts the submitter thread when it is not running (command-processor
    // thread, before a slot is left to a guest).
    void EnsureFaultSubmitter();
    const FaultSubmitter* GetFaultSubmitter() const {
        return fault_submitter.get();
    }
    // A guest thread copies the job's staged bytes itself, unless the
    // command processor closed the copy first. From a fault handler
    // (`from_handler`) only a host-coherent staging buffer is copied, which
    // needs no driver call; otherwise the command processor's finish copies.
    void GuestCopyFaultJob(FaultJob& job, bool from_handler = true);
    // The buffer cache's readback queues (null when not built): 0, 1 (the
    // fast lane), 2 (arena retries).
    ReadbackQueue* GetReadbackQueue(u32 index) {
        return index < readback_queues.size() ? readback_queues[index].get() : nullptr;
    }
    // Puts a readback queue in place (construction; tests).
    void SetReadbackQueue(u32 index, std::shared_ptr<ReadbackQueue> queue);
    // The counts of the hand-offs: guest submits, CP takeovers, CP waits of
    // the submit protocol; guest copies, closed first, CP waits of the copy
    // protocol; vetoed jobs retried.
    struct HandOffStats {
        std::atomic<u64> guest_submits{0};
        std::atomic<u64> submit_takeovers{0};
        std::atomic<u64> submit_waits{0};
        std::atomic<u64> guest_copies{0};
        std::atomic<u64> copies_closed{0};
        std::atomic<u64> copy_waits{0};
        std::atomic<u64> veto_retries{0};
        // Guest copies left to the command processor (staging not host
        // coherent).
        std::atomic<u64> copies_left{0};
    };
    HandOffStats& HandOffs() {
        return hand_offs;
    }
    u64 LiveFaultJobs() const {
        return static_cast<u64>(live_jobs.load(std::memory_order_acquire));
    }

    // --- Host mirror (ORVANE_HOST_MIRROR; command-processor thread) ---
    // A read-only uniform or storage binding served straight from the
    // backing alias, imported in 1 GiB chunks (VK_EXT_external_memory_host):
    // the chunk's buffer and the offset of `address` in it, or null.
    std::pair<Buffer*, u32> TryHostMirror(u64 address, u32 size, bool texel);
    // The imported buffer of one chunk (alias address / 2^30), imported on
    // first use; null when the import failed (never tried again).
    Buffer* HostMirrorChunk(u64 chunk);
    // The alias address of `address` when a valid region entry covers the
    // whole range (entries are filled from the runtime's memory regions).
    bool MirrorBackingOffset(u64 address, u32 size, u64& alias);
    struct HostMirrorCounters {
        u64 calls = 0;
        u64 hits = 0;
        u64 hit_bytes = 0;
        u64 clean = 0;
        u64 gpu = 0;
        u64 nobacking = 0;
        u64 straddle = 0;
        u64 toobig = 0;
        u64 toobig_max = 0;
        u64 outside = 0;
        u64 image = 0;
        u64 log_budget = 0;
    };
    const HostMirrorCounters& HostMirrorStats() const {
        return mirror_stats;
    }
    bool HostMirrorEnabled() const {
        return host_mirror_enabled;
    }

    // --- Read prefetching (command-processor thread unless noted) ---
    // Prefetches the hot pages (read-faulted within the last 16 presented
    // frames), or only `page` when it is not 0.
    void PrefetchHotPages(u64 page);
    // The hot-page prefetch a dispatch that overwrote a hot page asked for
    // (at most 8 per presented frame); run when a dispatch ends.
    void HotPrefetchAfterWrite();
    // Learns a downloaded window under the newest async-compute label.
    void PrefetchNoteWindow(u64 address, u64 size);
    // Records the copies of the windows learned under `key` on the
    // async-compute lane; the number of jobs recorded.
    u32 PrefetchAfterLabel(u64 key);
    // An async-compute label executed at `address`: notes it as the newest
    // label and prefetches its windows, submitting the lane batch at once
    // when a job was recorded.
    void PrefetchAtAscLabel(u64 address);
    // The lane prefetch's statistics line (every 5 s at most).
    void PrefetchMaybeLog();
    // The lane prefetch mode (ORVANE_LANE_PREFETCH, which needs
    // ORVANE_ASC_LANE=1), read once.
    static int PrefetchMode();
    // The arena read prefetch of the half at `half` (at most 3 jobs).
    void PrefetchArenaReads(u64 half, u64 generation, bool retry);
    // Drops the GPU data of a discarded arena half (posted to the
    // command-processor thread from any thread).
    void PostArenaDiscard(u64 start, u64 size, u64 arena_begin, u64 arena_end);
    // Starts an arena read prefetch of the half at `address` (any thread).
    void PostArenaReadPrefetch(u64 address);
    // Posts the armed arena retry once `tick` reached its tick (any thread
    // but the command processor's).
    void PostArenaReadRetry(u64 tick);
    // Publishes (or counts) a prefetch job once its copies are complete.
    void PublishPrefetch(u64 sequence, u32 job, u8 kind);
    // Serves one wait record (a waiter thread): waits for the timeline,
    // copies into guest memory when asked, and has the job published on
    // the command-processor thread (not while stopping).
    void ServePrefetchWait(const PrefetchWait& record, bool stopping);
    const PrefetchStats& PrefetchCounters() const {
        return prefetch_stats;
    }
    // Fills slot `slot` with a prefetch job over [addr, addr + size); false
    // (the staging buffer returned) when the window is empty, wraps or
    // meets an unmapped range.
    struct PrefetchJobSpec {
        u64 addr = 0;
        u64 size = 0;
        u64 tick = 0;
        u8 on_readback_queue = 0;
        u8 queue_index = 0;
        u8 on_asc = 0;
        u8 arena_retry_queue = 0;
        u8 arena = 0;
        u8 retry = 0;
    };
    bool MakePrefetchJob(u32 slot, const PrefetchJobSpec& spec, std::vector<FaultCopy> copies,
                         u64 staging_size, std::unique_ptr<Buffer> staging);
    u32 PrefetchesInFlight() const {
        return prefetches_in_flight.load(std::memory_order_acquire);
    }
    const PrefetchWindowTable& PrefetchWindows() const {
        return prefetch_windows;
    }
    PrefetchWaiter& LaneWaiter() {
        return lane_waiter;
    }
    PrefetchWaiter& RetryWaiter() {
        return retry_waiter;
    }

    // --- GPU map and unmap (any thread) ---
    void BeginGpuUnmap(u64 address, u64 size);
    void EndGpuMap(u64 address, u64 size);
    void EraseUnmappedRange(u64 address, u64 size);
    // Whether a published fault-job window meets the range's pages.
    bool HasOverlappingFaultJob(u64 address, u64 size);
    // Whether any byte of the range lies in an unmapped range.
    bool InUnmappedRange(u64 address, u64 size);
    // The unmapped-range list: inclusive {first, last} intervals.
    std::vector<std::pair<u64, u64>> UnmappedRanges();
    u64 MirrorRegionGeneration() const {
        return mirror_region_generation.load(std::memory_order_acquire);
    }
    StreamBuffer& DownloadRing() {
        return *download_buffer;
    }

    // Unregisters the buffer now; its Vulkan buffer and slot are released
    // once the GPU has passed the tick of the next draw (or at once with
    // ORVANE_DELETE_AT_NEXT_DRAW=0).
    void DeleteBuffer(Common::SlotId id);
    // Hands the deletions of this draw to the scheduler.
    void CommitDeletes();
    // Frees the slots whose deletions have run (command-processor thread).
    void ReleaseDeletedSlots();
    static bool DeleteAtNextDraw();
    // The video-memory report (every 60 s, 10 s with ORVANE_MEM_CENSUS).
    void RunGarbageCollector();

    // Writes `count` device-address entries at page `first` of the table.
    void WriteDeviceAddresses(u64 first, std::span<const u64> entries);
    static u64 BdaNumPages();
    // Reports registered-range edits (site 0) and walks (site 1) off the
    // command-processor thread (ORVANE_THREAD_ASSERT).
    void CheckCpThread(u32 site);
    // Whether any registered buffer overlaps [address, address + size).
    bool IsRegionRegistered(u64 address, u64 size);

    Buffer& GetBuffer(Common::SlotId id) {
        return slots[id];
    }
    bool IsLive(Common::SlotId id) const {
        return slots.is_stored(id);
    }
    const BufferPageTable& PageTable() const {
        return page_table;
    }
    MemoryTracker& Tracker() {
        return *memory_tracker;
    }
    GpuRangeSet& GpuRanges() {
        return gpu_ranges;
    }
    Buffer& PageTableBuffer() {
        return *bda_buffer;
    }
    Buffer& GdsBuffer() {
        return *gds_buffer;
    }
    StreamBuffer& UploadBuffer() {
        return *upload_buffer;
    }
    u64 RegisteredBytes() const {
        return registered_bytes;
    }
    u64 Generation() const {
        return generation.load(std::memory_order_acquire);
    }
    u64 GcTrigger() const {
        return gc_trigger;
    }
    u64 HintHits() const {
        return hint_hits;
    }
    u64 HintMisses() const {
        return hint_misses;
    }
    const Common::LruCache<u32>& Lru() const {
        return lru;
    }
    u64 PendingDeletes();
    u64 GcReports() const {
        return gc_reports;
    }
    std::array<FaultJob, kFaultJobs>& FaultJobs() {
        return fault_jobs;
    }
    std::atomic<s32>& GuestWaiters() {
        return guest_waiters;
    }
    u64 UploadBytesLast() const {
        return upload_bytes_last;
    }
    // Uploads that went in pieces so far. Each piece finishes the command
    // buffer: a caller that recorded state before a synchronisation compares
    // the count to know that state is gone.
    u64 PieceUploads() const {
        return piece_uploads;
    }
    u64 UploadBytesTotal() const {
        return upload_bytes_total;
    }
    u64 UploadCount() const {
        return upload_count;
    }
    StreamBuffer& StreamRing() {
        return *stream_buffer;
    }
    // The 128 MiB device-local stream buffer (staging of GPU-side copies).
    StreamBuffer& DeviceStreamRing() {
        return *device_buffer;
    }

    // --- the readback early cut (command-processor thread) ---
    // Requested when a dispatch of the batch being recorded writes one of
    // the armed early-cut windows (batch_write_notes.h; one mask bit per
    // slot hit since the last cut); the rasterizer's MaybeEarlyCut takes it
    // by flushing the batch.
    bool EarlyCutArmed() const {
        return early_cut_requested != 0;
    }
    u32 EarlyCutMask() const {
        return early_cut_mask;
    }
    void ArmEarlyCut(u32 mask) {
        early_cut_requested = 1;
        early_cut_mask |= mask;
    }
    // The cut is made: clears the request and answers the slots hit.
    u32 TakeEarlyCut() {
        early_cut_requested = 0;
        return std::exchange(early_cut_mask, 0u);
    }
    // Clears the arm bytes of the slots of bits 0 to 15 (release stores).
    void DisarmEarlyCut(u32 mask);

    // --- GPU writes being recorded (command-processor thread) ---
    // The producer being recorded (draw, dispatch, fill or upload).
    struct ProducerTag {
        u8 kind = 0;
        u64 identity = 0;
        bool operator==(const ProducerTag&) const = default;
    };
    // Written ranges of one main-stream tick (the per-tick write ring);
    // producers parallel to the ranges while the async-compute census is on.
    struct BatchWriteSlot {
        u64 tag = 0;
        std::vector<std::pair<u64, u64>> ranges;
        std::vector<ProducerTag> producers;
    };
    static constexpr u64 kBatchWriteSlots = 64;
    static constexpr u64 kProducerPages = u64{1} << 20;
    // Notes the write of [addr, addr + size) for the readback indexes: the
    // metering ring, the hot-write trigger, the early cut, the lane write
    // census and the three tick-keyed write lists.
    void NoteBatchWrite(u64 addr, u64 size);
    // A guest range the GPU is about to write: NoteBatchWrite, the producer
    // statistics and the producer-tick table (newest main tick per 1 MiB).
    void NoteGpuWrite(u64 addr, u64 size);
    const BatchWriteSlot& BatchWrites(u64 tick) const {
        return batch_writes[tick % kBatchWriteSlots];
    }
    const std::vector<std::pair<u64, u64>>& PrebatchWrites() const {
        return prebatch_writes;
    }
    u64 PrebatchTag() const {
        return prebatch_tag;
    }
    u64 AscRetiredTag() const {
        return asc_retired_tag;
    }
    // The ranges the async-compute write ring holds for segment tick `tick`.
    std::vector<std::pair<u64, u64>> AscWrites(u64 tick) const;
    // The producer of the newest main-stream write in ticks [low, high]
    // that meets a copy: {255, 0} past 64 ticks back, {0, 0} when none.
    ProducerTag NewestMainWriterTag(std::span<const FaultCopy> copies, u64 low, u64 high) const;
    // The newest producer tick of [addr, addr + size): the table's pages
    // and the global tick.
    u64 ProducerTick(u64 addr, u64 size) const;
    // The newest batch tick among the current tick and the 63 before it
    // that wrote a copy; else the current tick - 64 (0 below that).
    u64 PreciseProducer(std::span<const FaultCopy> copies) const;
    // Whether a batch with a tick in [from, to] wrote a copy (true for
    // ticks the ring no longer holds).
    bool BatchesWriteAny(std::span<const FaultCopy> copies, u64 from, u64 to) const;
    // Whether the batch being recorded wrote a copy.
    bool BatchWritesAny(std::span<const FaultCopy> copies) const;
    // The control-job census (ORVANE_ASC_V2_CENSUS, fault_stats.h) of a
    // job prepared at `job_tick` behind async writer `writer`.
    void CensusCtrlJob(std::span<const FaultCopy> copies, u64 job_tick, u64 writer, bool done);
    // ORVANE_EXPOSURE_STALE_READ: a read over the pending prefetch `job`
    // whose copies lie in live exposure-metering ranges takes the bytes
    // guest memory holds; the window's GPU-modified state goes and the job
    // is marked released. False when the read must join the job.
    bool ServeStaleRead(FaultJob& job);
    // Drops the GPU-written range set over the job's GPU-modified pages.
    void TrimGpuRanges(const FaultJob& job);
    // The producer statistics of a new job's window
    // (ORVANE_READBACK_PRODUCER_STATS).
    struct ProducerStats {
        u64 jobs = 0;
        u64 done_at_fault = 0;
        u64 in_unsubmitted = 0;
        u64 no_producer = 0;
        u64 total_age = 0;
    };
    void NoteReadbackProducer(u64 start, u64 size);
    static std::string ProducerLine(const ProducerStats& stats);
    const ProducerStats& ReadbackProducerStats() const {
        return producer_stats;
    }
    u64 GlobalProducerTick() const {
        return global_producer_tick;
    }
    // The read path's tick of its last fault download over a 1 MiB page
    // (the early flush compares GPU writes with it).
    void NoteFaultDownloadTick(u64 addr, u64 tick);
    bool EarlyFlushRequested() const {
        return early_flush_request != 0;
    }
    void ClearEarlyFlush() {
        early_flush_request = 0;
    }
    // The async-compute binding census: one binding of [addr, addr + size)
    // on the async-compute path (buffer id, or none), counted per buffer;
    // a line "AscCensusBind: ..." every 65,536 bindings.
    void CensusAscBinding(Common::SlotId id, u64 addr, u64 size, bool written);
    // The binding census's context: set by the draw path before each
    // dispatch (its queue's kind and program hash) and each draw.
    void SetCensusDispatch(u32 kind, u64 shader_hash) {
        census_context = {kind, shader_hash, false, 0};
    }
    void SetCensusDraw(u64 ps_hash) {
        census_context = {0, 0, true, ps_hash};
    }
    const BindingCensusContext& CensusContext() const {
        return census_context;
    }
    // Marks a buffer bound on the async-compute path; a buffer used by the
    // graphics stream in the batch being recorded gets a whole access there.
    void MarkAscBound(Common::SlotId id);
    // Whether a graphics access of tick `tick` meets [addr, addr + size):
    // 0 none, 254 no record of the tick although the buffer was used then,
    // 255 a whole record (its reason in `tag`), 12 only a page-widened
    // overlap over CPU-modified pages, else the access's site (253 for
    // site 0; its tag in `tag`).
    u8 RangeConflict(Common::SlotId id, u64 addr, u64 size, bool any_access, u64 tick, u64& tag);
    // The pipeline whose resources are being bound
    // (ORVANE_READ_PRODUCER_STATS).
    void SetCurrentProducer(u64 producer) {
        current_producer = producer;
    }
    // The producer tag: the writer kind (1 draw, 2 graphics-queue dispatch,
    // 3 compute-queue dispatch on the main queue, 4 copy, 5 data write,
    // 6 join, 7 buffer from an image, 8 fill, 9 coherence sweep; 0 none)
    // and its identity (a draw's or dispatch's program hash). Bindings
    // obtained under it pass it on as their access site and tag, and the
    // write notes and lane stamps record it.
    void SetProducerTag(u8 kind, u64 identity) {
        writer_code = kind;
        writer_value = identity;
    }
    ProducerTag CurrentProducerTag() const {
        return {writer_code, writer_value};
    }
    // Sets the producer tag for its lifetime and restores the one before.
    class ProducerTagScope {
    public:
        ProducerTagScope(BufferCache& cache_, u8 kind, u64 identity)
            : cache{cache_}, saved{cache_.CurrentProducerTag()} {
            cache.SetProducerTag(kind, identity);
        }
        ~ProducerTagScope() {
            cache.SetProducerTag(saved.kind, saved.identity);
        }
        ProducerTagScope(const ProducerTagScope&) = delete;
        ProducerTagScope& operator=(const ProducerTagScope&) = delete;

    private:
        BufferCache& cache;
        ProducerTag saved;
    };

    // The memo counters of ObtainBuffer.
    struct MemoStats {
        u64 read_lookups = 0;
        u64 read_hits = 0;
        u64 read_key_misses = 0;
        u64 read_epoch_misses = 0;
        u64 read_guard_misses = 0;
        u64 read_verify_bad = 0;
        u64 run_calls = 0;
        u64 run_hits = 0;
        std::array<u64, 5> run_misses{}; // key, tick, dirty, clear, jobs
        u64 run_verify_bad = 0;
        u64 written_calls = 0;
        u64 written_hits = 0;
        std::array<u64, 4> written_misses{}; // key, epoch, jobs, cpu
        // Read-sync-fast (ORVANE_READ_SYNC_FAST): reads checked, clean
        // answers, and verified clean answers the full path uploaded for
        // (raced: a CPU write came in between; bad: none did).
        u64 sync_fast_checks = 0;
        u64 sync_fast_clean = 0;
        u64 sync_fast_raced = 0;
        u64 sync_fast_bad = 0;
    };
    const MemoStats& ObtainStats() const {
        return memo_stats;
    }
    // Tests: called after each clean answer that read-sync-fast mode 2
    // verifies, before the full path (a CPU write made there races the
    // answer). Null for none.
    void SetSyncFastAnswerHook(void (*hook)(void* context), void* context) {
        sync_fast_hook = hook;
        sync_fast_hook_context = context;
    }

    // The read-memo census (ORVANE_RMEMO_CENSUS, read_census.h). The
    // buffer's census stamp after the dirty log was applied to the bump
    // counters; the first call starts the census.
    u64 RmemoCensusStamp(Buffer& buffer);
    // Counts one memo outcome of `kind` (ReadCensus::kHit to kOther) on the
    // buffer, with the upload path of the call just made; the line when due.
    void RmemoCensusCount(u32 kind, const Buffer& buffer, bool own_unchanged, u64 cycles,
                          bool sampled);
    // Applies one dirty-log entry (4 KiB pages) to the bump counters of the
    // buffers over its 16 KiB pages.
    void RmemoCensusBump(u64 first_page, u64 count);
    const ReadCensus::RmemoCounts& RmemoCensus() const {
        return rmemo_census;
    }

private:
    BindingCensusContext census_context{};
    // One GPU-to-guest copy of a download: source buffer, offset in it,
    // guest address and length.
    struct DownloadPiece {
        Buffer* buffer;
        u64 buffer_offset;
        u64 guest_addr;
        u64 size;
    };
    // Copies the pieces through the download ring (in rounds no larger than
    // the ring, or a buffer of their own when the ring refuses), waits for
    // the GPU and writes the bytes into guest memory.
    void DownloadPieces(std::span<const DownloadPiece> pieces, bool global_barrier, u32 wait_tag,
                        DownloadTimings* timings);
    // With the async-compute lane: when an unfinished lane segment wrote a
    // piece, cuts it if it is still open and makes the next main submission
    // wait for it, so that the main-stream copies run behind its writes.
    void OrderAfterLaneWriters(std::span<const DownloadPiece> pieces);
    // Calls func(begin, end) for each GPU-written range inside the GPU-modified
    // pages that [addr, addr + size) touches, in ascending order, holding one
    // tracker region's lock at a time.
    void WalkGpuWritten(u64 addr, u64 size, const std::function<void(u64, u64)>& func);
    // The command processor's thread, or one acting for it (or no command
    // processor at all).
    bool OnCpThread() const;
    // Runs `work` on the command-processor thread: at once there, else
    // posted without waiting; a posted callable that runs after the cache
    // is gone does nothing.
    void PostPrefetchWork(Common::UniqueFunction<void, BufferCache&> work);
    // The first free slot not held by a prefetcher (kFaultJobs: none) and
    // the number of such slots.
    std::pair<u32, u32> FreePrefetchSlots() const;
    // The buffer holding [addr, addr + size) whole, or null.
    Buffer* WholeBufferAt(u64 addr, u64 size);
    // Whether a write of the per-tick ring in ticks [low, high] meets a copy.
    bool BatchWritesMeet(std::span<const FaultCopy> copies, u64 low, u64 high) const;
    // Stops the waiters and drops the prefetch jobs left (teardown).
    void EndPrefetching();
    // Runs `body` on the command-processor thread and waits for it. The
    // body is posted by reference from this frame, without a lock or an
    // allocation: a guest fault handler may call it (coherence_common.h).
    template <typename Body>
    void RunOnCp(Body&& body);
    // The fault-job road of a guest read; `note_read` enters the read in the
    // read trackers (from the first posted step).
    void ReadThroughJobs(u64 address, u64 size, bool from_write, bool note_read);
    // Watches the job's timeline for the spin time; true when its tick is
    // known done (only then may the guest copy the job's bytes itself).
    // `at_once`: the tick was done at the first look.
    bool WaitTicket(FaultTicket& ticket, u64 spin_ns, bool* at_once = nullptr);
    // Closes a job's guest copy before the command processor publishes it;
    // true when the guest had already copied.
    bool CloseGuestCopy(FaultJob& job);
    // Takes over the submission of an unsubmitted guest-submit job, or
    // waits for a guest submission in flight.
    void TakeOverSubmission(FaultJob& job);
    // The routing step of a prepared job: chooses the route, records the
    // copies there and fills the ticket.
    FaultTicket RouteFaultJob(FaultJob& job, std::span<Buffer* const> owners,
                              std::span<const vk::BufferCopy> regions, u64 prepared);
    // Records runs of equal buffers: asynchronously, or into a borrowed
    // command buffer.
    void RecordRuns(std::span<Buffer* const> owners, std::span<const vk::BufferCopy> regions,
                    vk::Buffer staging, bool async);
    // Use ticks, lane probes and access notes of a run of fault copies.
    void FaultCopyPrologue(Buffer& buffer, std::span<const vk::BufferCopy> copies, u64 tick);
    // The barriers of a run, moving the buffer's tracked access.
    FaultCopyBarriers FaultCopyBarriersFor(Buffer& buffer, vk::Buffer staging);

    Common::SlotId CreateBuffer(u64 address, u32 size);
    void JoinOverlap(Common::SlotId new_id, Common::SlotId old_id, bool accumulate);
    void Register(Common::SlotId id);
    void Unregister(Common::SlotId id);
    void ChangeRegister(Common::SlotId id, bool insert);
    Common::SlotId TakeSlot(u64 begin, u64 size);
    // The big-grow size and the mesh-buffer size that fits, each decided
    // once per process.
    u64 BigGrowLimit();
    u64 ProbedSize(u64 joined_sum);
    void GrowAhead(JoinPlan& plan, u64 begin, u64& end);
    // Zeroes [offset, offset + bytes) of the device-address page table.
    void FillTable(u64 offset, u64 bytes);
    // The census lines of a report (ORVANE_MEM_CENSUS).
    void MemCensus(const vk::PhysicalDeviceMemoryProperties& properties);
    // The one-time memory probe of a census (ORVANE_MEM_PROBE).
    void MemProbe();

    // The ObtainBuffer memos (fixed tables, never cleared: every hit checks
    // its whole key).
    struct ReadBindEntry {
        u64 address = 0;
        u64 size = 0;
        u64 epoch = ~u64{0};
        u64 guard = 0;
        u32 slot = ~u32{0};
        u64 census = 0;
    };
    struct WrittenRunEntry {
        u64 address = 0;
        u64 size = 0;
        u64 serial = 0;
        u64 tick = 0;
        u64 dirty_epoch = 0;
        u64 clear_epoch = 0;
        u64 jobs = 0;
        bool operator==(const WrittenRunEntry&) const = default;
    };
    struct WrittenEntry {
        u64 address = 0;
        u64 size = 0;
        u64 clear_epoch = ~u64{0};
    };
    static constexpr u64 kReadBindEntries = 8192;
    // The read-bind memo's entry of a range and buffer (ObtainBuffer and the
    // lean path share the table).
    ReadBindEntry& ReadBindSlot(u64 address, u64 size, u32 slot) {
        const u64 h = ((address * 0x9E3779B97F4A7C15ull) ^ (size * 0xC2B2AE3D27D4EB4Full)) ^ slot;
        return read_bind_memo[((h >> 31) ^ h) & (kReadBindEntries - 1)];
    }
    // Back-clean mode applies to a query of the range on this thread.
    static bool BackCleanApplies(u64 address, u64 size);
    // The back-clean tracker with the dirty log applied, and its answer.
    void BackCleanDrain();
    bool BackCleanIsClean(u64 address, u64 size);
    static constexpr u64 kWrittenEntries = 4096;
    // Serves a small read from the stream ring (ORVANE_STREAM_MAX_SIZE).
    std::pair<Buffer*, u32> StreamCopy(u64 address, u32 size);
    // The transfers' side of the texture cache: the GPU-written images a
    // range meets, their levels copied into a buffer that holds them, and
    // a write the CPU made in guest memory reported to both caches.
    TexelImageSource::ImageRanges WrittenImagesIn(u64 address, u64 size);
    void PullImages(Buffer& buffer, const TexelImageSource::ImageRanges& images);
    void NoteCpuTransferWrite(u64 address, u64 size);
    bool WrittenMemoHit(u64 address, u32 size, WrittenEntry& entry, u64 clear_epoch);
    // The switches that send a read binding down the full path of
    // ObtainBuffer, gathered into one word without a branch per switch: a
    // non-zero word means some route, memo, census or diagnostic of the call
    // is on. Assembled on every call because the async-compute tracking and
    // tests turn some of them on and off while the cache lives; the ones
    // fixed for the cache's life come in as one flag (`fixed`). The start-up
    // switches among them, the lane and the recorded stream are one block,
    // read as four words (BindingRoutesAtRest); the words are OR-ed as they
    // are (each is 0 when off), without a branch.
    [[gnu::always_inline]] static u32 ObtainRareSwitches(bool fixed) {
        return static_cast<u32>(!Core::Switches::BindingRoutesAtRest()) |
               static_cast<u32>(t_force_binding_sync) | static_cast<u32>(fixed) |
               static_cast<u32>(Common::ReadbackOffload::g_asc_span_stats);
    }
    // The written-again answer. A written binding of the full path that ran
    // with every rare switch off keeps what it saw before it synchronised
    // the range: the range, the buffer's slot, the cache's generation (moves
    // when a buffer is created, replaced, grown or removed, and at every GPU
    // map and unmap), the scheduler's tick (moves at every submission), the
    // CPU-write epoch (moves whenever a page is marked CPU-modified: the
    // fault of a CPU write to a watched page, an invalidation, a transfer
    // the CPU did), the GPU-clear epoch (moves whenever a GPU-modified range
    // is cleared or subtracted: a readback, a fault download, a discard) and
    // the count of fault and prefetch jobs made. The same range bound
    // written again through the same slot while all of these are unchanged
    // has nothing to upload (no page of it was CPU-modified since it was
    // gathered and watched again) and is GPU-modified already in the pages
    // and the range set (nothing cleared a mark since it was made), so the
    // synchronisation and the range-set addition would change nothing; the
    // use stamps and the GPU-write note (batch notes, region generations,
    // producer ticks) still run, as the full path runs them.
    struct WrittenAgainEntry {
        u64 address = 0;
        u64 size = 0;
        u64 generation = 0;
        u64 tick = 0;
        u64 dirty_epoch = 0;
        u64 clear_epoch = 0;
        u64 jobs = 0;
        u32 slot = ~u32{0};
        bool operator==(const WrittenAgainEntry&) const = default;
    };
    static constexpr u64 kWrittenAgainEntries = 64; // the index's 6 bits
    static u64 WrittenAgainIndex(u64 address, u64 size) {
        // The top bits of a multiplicative hash: ranges a power of two
        // apart fall into different entries.
        return ((address * 0x9E3779B97F4A7C15ull) ^ (size * 0xC2B2AE3D27D4EB4Full)) >> 58;
    }
    WrittenAgainEntry WrittenAgainNow(u64 address, u64 size, u32 slot) const;
    // Whether NoteGpuWrite of a non-empty range would do nothing but bump
    // the region generations of the range (every note, statistic and
    // producer table it keeps is off).
    bool GpuWriteNoteBumpsOnly() const;
    // The buffer and offset of a written range bound again with nothing
    // changed (above), or a null buffer for the full path.
    [[gnu::noinline]] std::pair<Buffer*, u32> ObtainWrittenAgain(u64 address, u32 size,
                                                                 Common::SlotId hint);
    // ObtainBuffer past its short paths.
    [[gnu::noinline]] std::pair<Buffer*, u32> ObtainBufferFull(u64 address, u32 size, bool written,
                                                               bool texel, Common::SlotId hint,
                                                               Common::BufferSampleCaller caller);

    // Slots whose deletion ran; freed by the command-processor thread. The
    // deletion callables hold the list, so one that runs after the cache
    // is gone touches nothing else.
    struct ReleasedSlots {
        std::mutex mutex;
        std::vector<u32> ids;
    };

    // Shared with the deletion callables, which may run on any thread that
    // pops the scheduler's pending operations.
    std::vector<Common::UniqueFunction<void>> pending_deletes;
    std::mutex pending_mutex;
    // Set under `pending_mutex` while `pending_deletes` holds entries, so a
    // draw with nothing to commit takes no lock.
    std::atomic<bool> has_pending_deletes{false};
    std::shared_ptr<ReleasedSlots> released_slots = std::make_shared<ReleasedSlots>();

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    // The scheduler's semaphore, whose current tick the short path of
    // ObtainBuffer stamps (Scheduler::CurrentTick).
    const Vulkan::MasterSemaphore& tick_source;
    AmdGpu::Liverpool* liverpool;
    TexelImageSource* texel_images = nullptr;
    // The driver bounds vertex fetches by the buffer's end, not by the
    // binding's size (Vulkan::Rules::BoundsVertexFetchByBuffer).
    bool shorten_vertex_buffers = false;
    // The driver leaves an index binding's offset out of indexed indirect
    // draws (Vulkan::Rules::DropsIndirectIndexOffset).
    bool own_indirect_indices = false;
    u64 own_index_copies = 0;
    // Front-derived vertex binding (ORVANE_CP_SPLIT_FRONT_DERIVE,
    // ORVANE_CP_SPLIT_FRONT_DERIVE_VI_SKIP) and the repeat statistics
    // (ORVANE_VB_REPEAT_STATS); command-processor thread only.
    int front_derive_mode = 0;
    bool front_derive_vi_skip = true;
    bool vb_repeat_stats_on = false;
    u64 vi_recorded_id = 0;
    FrontDeriveWindow front_derive;
    VertexRepeatStats vb_repeat;
    // Mode 2: the previous call's Vulkan descriptions (the skip check's
    // copies) and the back's own derivation.
    struct VertexInputCopies {
        std::array<vk::VertexInputBindingDescription2EXT, 32> bindings{};
        std::array<vk::VertexInputAttributeDescription2EXT, 32> attributes{};
        u32 binding_count = 0;
        u32 attribute_count = 0;
    };
    std::unique_ptr<VertexInputCopies> vi_copies;
    std::unique_ptr<AmdGpu::CpSplit::VertexInputsDerived> vi_back;
    u64 sfi_calls = 0;
    u64 sfi_found = 0;
    PageManager& page_manager;

    std::array<HintEntry, 4> hints{};
    u64 hint_generation = ~u64{0};
    u32 hint_fill = 0;
    u64 hint_hits = 0;
    u64 hint_misses = 0;
    u64 hint_mismatches = 0;

    u8 writer_code = 0;
    u64 writer_value = 0;
    void (*sync_fast_hook)(void* context) = nullptr;
    void* sync_fast_hook_context = nullptr;

    std::unique_ptr<MemoryTracker> memory_tracker;
    std::unique_ptr<StreamBuffer> upload_buffer;
    std::atomic<u64> generation{0};
    std::unique_ptr<StreamBuffer> stream_buffer;
    u8 early_cut_requested = 0;
    u32 early_cut_mask = 0;
    // The tick-keyed write lists and the producer ticks.
    std::array<BatchWriteSlot, kBatchWriteSlots> batch_writes{};
    std::vector<std::pair<u64, u64>> prebatch_writes;
    u64 prebatch_tag = 0;
    u64 asc_retired_tag = 0;
    std::unique_ptr<u64[]> producer_ticks;
    u64 global_producer_tick = 0;
    std::unique_ptr<u64[]> fault_ticks;
    u8 early_flush_request = 0;
    // Shared with the deletion callables, which wait for the queues' copies.
    std::array<std::shared_ptr<ReadbackQueue>, 3> readback_queues;
    HandOffStats hand_offs;
    // Readback queues exist (the producer-tick table is kept for them).
    bool readback_queues_built = false;
    u64 current_producer = 0;
    std::unordered_map<u64, u64> window_producers;
    std::unordered_map<u64, u64> window_ticks;
    std::unordered_set<u64> read_fault_windows;
    std::map<std::tuple<u64, u64, u64>, u64> window_writers;
    FaultDiag::ReadProducerCounts read_producers;
    std::atomic<u32> batch_mix_rip_lines{0};
    std::atomic<u32> batch_mix_word_lines{0};
    std::unique_ptr<StreamBuffer> download_buffer;
    std::unique_ptr<StreamBuffer> device_buffer;
    std::unique_ptr<Buffer> gds_buffer;
    std::unique_ptr<Buffer> bda_buffer;
    std::unique_ptr<FaultManager> fault_manager;
    Slots slots;
    u64 registered_bytes = 0;
    u64 gc_trigger = 0;
    u64 gc_tick = 0;
    Common::LruCache<u32> lru;
    GpuRangeSet gpu_ranges;
    std::map<u64, std::pair<u64, Common::SlotId>> registered_ranges;
    std::shared_mutex ranges_lock;
    BufferPageTable page_table;
    std::array<FaultJob, kFaultJobs> fault_jobs{};
    std::atomic<s32> guest_waiters{0};
    u64 next_job_id = 1;
    // The published job windows (page-aligned {begin, end} per slot).
    std::atomic<s32> live_jobs{0};
    std::mutex windows_mutex;
    std::array<std::pair<u64, u64>, kFaultJobs> job_windows{};
    // The unmapped ranges, inclusive, sorted and merged.
    std::mutex unmapped_mutex;
    std::vector<std::pair<u64, u64>> unmapped_ranges;
    std::atomic<u64> mirror_region_generation{0};
    // The host mirror: settings fixed at construction, the imported chunks
    // (the device memory is freed after the buffer over it), the region
    // entries (valid while their stamp equals mirror_region_generation).
    struct MirrorChunk {
        vk::UniqueDeviceMemory memory;
        std::unique_ptr<Buffer> buffer;
        u64 base = 0; // the alias address of the buffer's first byte
        u64 size = 0;
        bool import_attempted = false;
    };
    struct MirrorRegion {
        u64 start = 0;
        u64 end = 0;
        u64 alias = 0;
        u64 stamp = ~u64{0};
    };
    bool host_mirror_enabled = false;
    u32 host_mirror_max = 0;
    bool host_mirror_texel = false;
    u64 host_mirror_range_begin = 0;
    u64 host_mirror_range_end = 0;
    std::vector<MirrorChunk> mirror_chunks;
    std::array<MirrorRegion, 4> mirror_regions{};
    u32 mirror_region_next = 0;
    // The alias's extent as the runtime last reported it.
    u64 mirror_alias_begin = 0;
    u64 mirror_alias_end = 0;
    HostMirrorCounters mirror_stats;
    void ReadHostMirrorSettings();
    // The rare routes of ObtainBuffer fixed for the cache's life (the host
    // mirror, the stream-copy threshold), read once at construction so the
    // short path tests one byte for them.
    bool obtain_rare_fixed = false;
    void ReadObtainFixedSwitches();
    // The fault staging pool.
    std::vector<std::unique_ptr<Buffer>> free_staging;
    u32 staging_created = 0;
    // The async-compute write history: 512 slots by batch tick.
    struct AscWriteSlot {
        u64 tick = 0;
        u64 low = ~u64{0};
        u64 high = 0;
        std::vector<std::pair<u64, u64>> ranges;
    };
    static constexpr u64 kAscHistory = 512;
    std::unique_ptr<AscWriteSlot[]> asc_history{std::make_unique<AscWriteSlot[]>(kAscHistory)};
    // The write-fault overlap statistics.
    struct OverlapStats {
        u64 faults = 0;
        u64 on_gpu_bytes = 0;
        u64 page_has_gpu = 0;
        u64 page_bytes = 0;
        u64 block_bytes = 0;
        u64 same_page = 0;
        u64 last_page = ~u64{0};
    } overlap_stats;
    u64 discard_calls = 0;
    u64 discard_bytes = 0;
    u64 discard_skipped = 0;

    // Read prefetching: the counters, the lane prefetch's learned windows,
    // the prefetches in flight, the hot prefetch rate limit, the waiters
    // and the link the posted publications hold.
    PrefetchStats prefetch_stats;
    // The guest-submit hand-off thread (ORVANE_FAULT_GUEST_SUBMIT).
    std::unique_ptr<FaultSubmitter> fault_submitter;
    PrefetchWindowTable prefetch_windows;
    std::atomic<u32> prefetches_in_flight{0};
    bool last_finalize_published = false;
    u64 hot_after_write_frame = ~u64{0};
    u32 hot_after_write_count = 0;
    u64 lane_log_ns = 0;
    u64 hot_calls = 0;
    u64 arena_calls = 0;
    struct PrefetchLink {
        std::mutex mutex;
        BufferCache* cache = nullptr;
    };
    std::shared_ptr<PrefetchLink> prefetch_link = std::make_shared<PrefetchLink>();
    PrefetchWaiter lane_waiter{"orvane:LanePrefetch",
                               [this](const PrefetchWait& r, bool s) { ServePrefetchWait(r, s); }};
    PrefetchWaiter retry_waiter{"orvane:ArenaRetryWait",
                                [this](const PrefetchWait& r, bool s) { ServePrefetchWait(r, s); }};

    u64 creation_serial = 0;
    u64 fault_jobs_created = 0;
    FaultRouteCounts route_counts;
    FaultPrepareCounts prepare_counts;
    FaultCopyCounts fault_copy_counts;
    ProducerStats producer_stats;
    FaultRoute last_route{};

    std::vector<PageManager::ProtectRange> pending_protects;
    std::vector<DeferredCopy> pending_copies;
    // The range the current synchronisation was asked for, the deferred-copy
    // census's window (set only with ORVANE_DEFERRED_COPY_CENSUS).
    u64 census_window_begin = 0;
    u64 census_window_end = 0;
    // Lane upload jobs handed to the scheduler; bind-time uploads routed to
    // the lane.
    u64 lane_upload_jobs = 0;
    u64 lane_bind_routes = 0;
    u64 upload_bytes_last = 0;
    u64 piece_uploads = 0;
    u64 upload_bytes_total = 0;
    u64 upload_count = 0;
    u64 upload_log_ns = 0;
    std::unique_ptr<ReadBindEntry[]> read_bind_memo{
        std::make_unique<ReadBindEntry[]>(kReadBindEntries)};
    std::unique_ptr<WrittenRunEntry[]> written_run_memo{
        std::make_unique<WrittenRunEntry[]>(kWrittenEntries)};
    std::unique_ptr<WrittenEntry[]> written_memo{std::make_unique<WrittenEntry[]>(kWrittenEntries)};
    std::array<WrittenAgainEntry, kWrittenAgainEntries> written_again{};
    WrittenAgainStats written_again_stats;
    MemoStats memo_stats;
    // The obtaining path's censuses and the read census's sample counter
    // (one eligible read in 64 is timed).
    ReadCensus::RmemoCounts rmemo_census;
    ReadCensus::Traffic traffic_census;
    u64 census_samples = 0;
    u64 grown_ahead = 0;

    // The lean read path: the decision (-1 undecided, 0 off, 1 on) and its
    // counters.
    s32 lean_decision = -1;
    LeanStats lean_stats;
    // The native coherent sweep: armed after the first completed sweep,
    // the configuration warning printed, the dirty-log sequence swept up
    // to, the runs of a sweep, the lane-deferred uploads {end, start, id}.
    u8 native_coherent = 0;
    u8 native_coherent_warned = 0;
    u64 coherence_cursor = 0;
    std::vector<std::pair<u64, u64>> coherent_runs;
    struct LaneUpload {
        u64 end = 0;
        u64 start = 0;
        Common::SlotId id{};
    };
    std::vector<LaneUpload> lane_uploads;
    s8 lane_uploads_switch = -1;
    CoherentStats coherent_stats;

    u64 vma_video = 0;
    u64 vma_video_peak = 0;
    u64 driver_video = 0;
    u64 driver_video_peak = 0;
    u64 last_report_ns = 0;
    u64 gc_reports = 0;
    u64 gc_calls = 0;
    u64 census_reports = 0;
};

} // namespace VideoCore
