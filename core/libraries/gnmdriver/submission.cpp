// Command-buffer submission, submit-and-flip with the rewrite of its
// prepare-flip area, submit-done with the submission lock, compute-queue
// mapping and the doorbell, and the workload answers.
#include "core/libraries/gnmdriver/submission.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/videoout/video_out.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/platform.h"
#include "interface/runtime_api.h"
#include "shim/diagnostics.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/buffer_cache/readback/arena_prefetch.h"

namespace Libraries::GnmDriver {

namespace {

constexpr s32 kErrorSubmission = static_cast<s32>(0x80D11000);
constexpr int kErrorPipe = static_cast<int>(0x80D17000);
constexpr int kErrorQueue = static_cast<int>(0x80D17001);
constexpr int kErrorRingSize = static_cast<int>(0x80D17002);
constexpr int kErrorRingBase = static_cast<int>(0x80D17003);
constexpr int kErrorReadPtr = static_cast<int>(0x80D17004);
constexpr u32 kMaxCmdBufferBytes = 0x3FFFFC;
constexpr u32 kNumComputeQueues = 56;

// Never destroyed: a game thread may still wait here while the process
// exits, and destroying a condition variable with a waiter blocks exit.
std::mutex& m_submission = *new std::mutex;
std::condition_variable& cv_lock = *new std::condition_variable;
std::atomic<bool> submission_lock{false};
// Set once the start-of-frame state is queued for the current frame.
std::atomic<bool> frame_started{false};
std::atomic<u64> submit_done_count{0};
std::array<u32, kNumComputeQueues> submitted_offsets{};

void OnGpuIdleInterrupt(Platform::InterruptId) {
    std::scoped_lock lock{m_submission};
    // The interrupt comes when the command processor found its graphics
    // queue empty (compute rings run beside it, and may wait for ever); the
    // game may have queued more since, and a submit-done after that closed
    // the lock for it. That work's own idle interrupt opens it.
    const AmdGpu::Liverpool* cp = AmdGpu::liverpool.get();
    if (cp != nullptr && cp->PendingGraphicsSubmits() != 0) {
        return;
    }
    submission_lock = false;
    cv_lock.notify_all();
}

// The prepare-flip area the game leaves in the last 64 dwords of its last
// draw command buffer becomes: a label write of 1 to the flipped buffer,
// the NOP whose marker raises the flip, and the game's own label write or
// end-of-pipe event.
void RewritePrepareFlip(u32* area, u32 buf_idx) {
    const u32 marker = area[1];
    const u32 label_lo = area[2];
    const u32 label_hi = area[3];
    const u32 label_value = area[4];
    const u32 event_type = area[5];
    const u32 cache_action = area[6];
    const u64 labels = VideoOut::BufferLabelsAddress(1);
    const u64 label = (labels + 8ull * buf_idx) & ~3ull;
    area[0] = 0xC0033700;
    area[1] = 0x00000500;
    area[2] = static_cast<u32>(label);
    area[3] = static_cast<u32>(label >> 32);
    area[4] = 1;
    constexpr u32 kPatchedFlip = 0x68750776;
    const u32 event = (event_type & 0x3F) | 0x500 | ((cache_action & 0x3F) << 12);
    switch (marker) {
    case 0x68750777:
        area[5] = 0xC0391000;
        area[6] = kPatchedFlip;
        break;
    case 0x68750778:
        area[5] = 0xC0341000;
        area[6] = kPatchedFlip;
        area[59] = 0xC0033700;
        area[60] = 0x00000500;
        area[61] = label_lo & ~3u;
        area[62] = label_hi;
        area[63] = label_value;
        break;
    case 0x68750780:
        area[5] = 0xC0331000;
        area[6] = kPatchedFlip;
        area[58] = 0xC0044700;
        area[59] = event;
        area[60] = 0;
        area[61] = 0x01000000;
        area[62] = 0;
        area[63] = 0;
        break;
    case 0x68750781:
        area[5] = 0xC0331000;
        area[6] = kPatchedFlip;
        area[58] = 0xC0044700;
        area[59] = event;
        area[60] = label_lo & ~3u;
        area[61] = (label_hi & 0xFFFF) | 0x22000000;
        area[62] = label_value;
        area[63] = 0;
        break;
    default:
        break;
    }
}

} // namespace

void RegisterSubmissionLock() {
    auto* irq = Platform::IrqC::Instance();
    irq->Unregister(Platform::InterruptId::GpuIdle, nullptr);
    irq->Register(Platform::InterruptId::GpuIdle, OnGpuIdleInterrupt, nullptr);
}

void WaitSubmissionUnlock(u32 census_kind) {
    const auto begin = ToviFreeze::begin_hook;
    if (begin != nullptr) {
        begin("GPU idle (submit done)", 0, nullptr, 0);
    }
    // The census times the wait for the GPU to go idle, by entry point.
    const bool census = Common::FaultMonitor::GameMainCensus();
    const u64 start = census ? Common::FaultMonitor::CensusTicks() : 0;
    {
        std::unique_lock lock{m_submission};
        cv_lock.wait(lock, [] { return !submission_lock.load(); });
    }
    if (census) {
        Common::FaultMonitor::NoteGnmWait(census_kind, Common::FaultMonitor::CensusTicks() - start);
    }
    if (begin != nullptr && ToviFreeze::end_hook != nullptr) {
        ToviFreeze::end_hook();
    }
}

u64 SubmitDoneCount() {
    return submit_done_count.load();
}

namespace {

// A submission's four guest arrays, copied once: the checks and the queueing
// use only the copies, so another guest thread changing the arrays, or
// arrays shorter than the count, can neither fault nor slip past a check.
struct Submission {
    std::vector<u64> dcb_addrs;
    std::vector<u32> dcb_sizes;
    std::vector<u64> ccb_addrs; // empty when the guest passed no array
    std::vector<u32> ccb_sizes; // empty when the guest passed no array
    bool has_ccb_sizes = false;
};

// Copies `count` elements of a guest array in pieces, so that a count far
// past the array fails at its first unreadable piece instead of allocating
// for the whole count first.
template <typename T>
bool ReadArray(const void* guest, u32 count, std::vector<T>& out) {
    constexpr u32 kPiece = 1024;
    out.clear();
    const u64 base = reinterpret_cast<uintptr_t>(guest);
    for (u32 done = 0; done < count;) {
        const u32 n = std::min(kPiece, count - done);
        out.resize(size_t{done} + n);
        if (!runtime_guest_read(base + u64{done} * sizeof(T), out.data() + done,
                                u64{n} * sizeof(T))) {
            return false;
        }
        done += n;
    }
    return true;
}

// Copies the arrays; false (logged) when one that is given is not readable
// for `count` elements.
bool ReadSubmission(u32 count, const void* dcb_addrs, const void* dcb_sizes, const void* ccb_addrs,
                    const void* ccb_sizes, Submission& out) {
    const bool ok = ReadArray(dcb_addrs, count, out.dcb_addrs) &&
                    ReadArray(dcb_sizes, count, out.dcb_sizes) &&
                    (ccb_addrs == nullptr || ReadArray(ccb_addrs, count, out.ccb_addrs)) &&
                    (ccb_sizes == nullptr || ReadArray(ccb_sizes, count, out.ccb_sizes));
    out.has_ccb_sizes = ccb_sizes != nullptr;
    if (!ok) {
        LOG_ERROR(Lib_GnmDriver,
                  "The address and size arrays of {} command buffers are not "
                  "readable",
                  count);
    }
    return ok;
}

// The CCB of buffer j, or an empty span.
std::span<const u32> CcbOf(const Submission& submission, u32 j) {
    if (submission.ccb_addrs.empty() || !submission.has_ccb_sizes || submission.ccb_addrs[j] == 0) {
        return {};
    }
    return {reinterpret_cast<const u32*>(submission.ccb_addrs[j]), submission.ccb_sizes[j] / 4};
}

// The checks of a graphics submission, in order; 0 or the refusal.
s32 ValidateSubmission(const Submission& submission) {
    const u32 count = static_cast<u32>(submission.dcb_sizes.size());
    for (u32 i = 0; i < count; ++i) {
        const u32 dcb_size = submission.dcb_sizes[i];
        // A buffer at address 0 is as null as one of size 0: the command
        // processor would read page zero.
        if (dcb_size == 0 || submission.dcb_addrs[i] == 0) {
            LOG_ERROR(Lib_GnmDriver, "Submitting a null DCB {}", i);
            return kErrorSubmission;
        }
        if (dcb_size > kMaxCmdBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_size);
            return kErrorSubmission;
        }
        if (submission.has_ccb_sizes && submission.ccb_sizes[i] > kMaxCmdBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      submission.ccb_sizes[i]);
            return kErrorSubmission;
        }
        // What the command processor could not read is refused here, where
        // the game still gets an answer (it checks again at every packet).
        const u64 dcb_bytes = dcb_size & ~3u;
        if (!AmdGpu::GuestMemory::IsMapped(submission.dcb_addrs[i], dcb_bytes)) {
            LOG_ERROR(Lib_GnmDriver, "DCB {} at {:#x} of {} bytes is not in guest memory", i,
                      submission.dcb_addrs[i], dcb_size);
            return kErrorSubmission;
        }
        const std::span<const u32> ccb = CcbOf(submission, i);
        if (!ccb.empty() && !AmdGpu::GuestMemory::IsMapped(reinterpret_cast<uintptr_t>(ccb.data()),
                                                           ccb.size_bytes())) {
            LOG_ERROR(Lib_GnmDriver, "CCB {} at {:#x} of {} bytes is not in guest memory", i,
                      submission.ccb_addrs[i], submission.ccb_sizes[i]);
            return kErrorSubmission;
        }
    }
    return 0;
}

// Queues a validated submission.
void Submit(const Submission& submission) {
    WaitSubmissionUnlock(Common::FaultMonitor::WaitGnmSubmit);
    ToviGpuTrace::Count(ToviGpuTrace::GfxSubmits);
    AmdGpu::Liverpool& liverpool = *AmdGpu::liverpool;
    if (!frame_started) {
        liverpool.SubmitLibraryGfx(StartOfFrameState(SdkVersion()));
        frame_started = true;
    }
    for (u32 j = 0; j < submission.dcb_addrs.size(); ++j) {
        const std::span<const u32> dcb{reinterpret_cast<const u32*>(submission.dcb_addrs[j]),
                                       submission.dcb_sizes[j] / 4};
        liverpool.SubmitGfx(dcb, CcbOf(submission, j));
    }
}

} // namespace

s32 sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes) {
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                 ccb_gpu_addrs, ccb_sizes_in_bytes);
}

s32 sceGnmSubmitCommandBuffersForWorkload(u64 /*workload*/, u32 count, const u32* dcb_gpu_addrs[],
                                          u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                          u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(Lib_GnmDriver, "called");
    if (dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return kErrorSubmission;
    }
    Submission submission;
    if (!ReadSubmission(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes,
                        submission)) {
        return kErrorSubmission;
    }
    if (const s32 refused = ValidateSubmission(submission)) {
        return refused;
    }
    Submit(submission);
    return 0;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                        ccb_gpu_addrs, ccb_sizes_in_bytes,
                                                        vo_handle, buf_idx, flip_mode, flip_arg);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u64 /*workload*/, u32 count, u32* dcb_gpu_addrs[],
                                                 u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                 u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    // The prepare-flip area is read before the submission is validated: a
    // call without a last buffer that can hold it is refused here.
    if (count == 0 || dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        return kErrorSubmission;
    }
    Submission submission;
    if (!ReadSubmission(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes,
                        submission)) {
        return kErrorSubmission;
    }
    const u64 last = submission.dcb_addrs[count - 1];
    const u32 last_dwords = submission.dcb_sizes[count - 1] / 4;
    if (last == 0 || last_dwords < 64) {
        return kErrorSubmission;
    }
    // The area is read once into a copy, rewritten there and written back:
    // an area the guest cannot read and write is refused before anything
    // is queued.
    const u64 area_address = last + (u64{last_dwords} - 64) * 4;
    std::array<u32, 64> area;
    if (!runtime_guest_read(area_address, area.data(), sizeof(area)) ||
        !runtime_guest_write(area_address, area.data(), sizeof(area))) {
        LOG_ERROR(Lib_GnmDriver, "The prepare-flip area at {:#x} is not readable and writable",
                  area_address);
        return kErrorSubmission;
    }
    ASSERT_MSG(area[0] == 0xC03E1000, "Can't find `prepareFlip` packet");
    ASSERT_MSG(!(area[1] == 0x68750778 && (area[2] & 3) != 0), "Invalid flip packet");
    ASSERT_MSG(buf_idx != 0xFFFFFFFF, "Invalid VO buffer index");
    // The one port has 16 labels: the rewrite must not address beyond them.
    if (buf_idx >= VideoOut::kBufferLabels) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return kErrorSubmission;
    }
    // A submission that will be refused must not leave a queued flip behind
    // (the next frame's flip interrupt would run it) nor a rewritten area.
    if (const s32 refused = ValidateSubmission(submission)) {
        return refused;
    }
    const s32 result = VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx,
                                                          flip_mode, flip_arg, nullptr);
    if (result != 0) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return result;
    }
    RewritePrepareFlip(area.data(), buf_idx);
    if (!runtime_guest_write(area_address, area.data(), sizeof(area))) {
        LOG_ERROR(Lib_GnmDriver, "The prepare-flip area at {:#x} is no longer writable",
                  area_address);
    }
    Submit(submission);
    return 0;
}

s32 sceGnmSubmitDone() {
    LOG_DEBUG(Lib_GnmDriver, "called");
    WaitSubmissionUnlock(Common::FaultMonitor::WaitGnmSubmitDone);
    AmdGpu::Liverpool& liverpool = *AmdGpu::liverpool;
    {
        std::scoped_lock lock{m_submission};
        if (!liverpool.GraphicsIdle()) {
            submission_lock = true;
        }
    }
    liverpool.SubmitDone();
    if (Common::FaultMonitor::t_is_game_main) {
        VideoCore::ArenaReadPrefetchFrameEnd();
    }
    frame_started = false;
    submit_done_count.fetch_add(1);
    ToviGpuTrace::Count(ToviGpuTrace::SubmitDone);
    ToviGpuTrace::Event(
        "sceGnmSubmitDone (frame %llu)",
        static_cast<unsigned long long>(ToviGpuTrace::Value(ToviGpuTrace::SubmitDone)));
    return 0;
}

int sceGnmAreSubmitsAllowed() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return submission_lock.load() ? 0 : 1;
}

int sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (pipe_id > 6) {
        return kErrorPipe;
    }
    if (queue_id > 7) {
        return kErrorQueue;
    }
    if ((ring_base_addr & 0xFF) != 0) {
        return kErrorRingBase;
    }
    if (ring_size_dw == 0 || (ring_size_dw & (ring_size_dw - 1)) != 0) {
        return kErrorRingSize;
    }
    if ((reinterpret_cast<uintptr_t>(read_ptr_addr) & 3) != 0) {
        return kErrorReadPtr;
    }
    // The command processor reads the ring and writes the read pointer:
    // a ring or a pointer outside guest memory is refused as a bad base or
    // pointer.
    if (ring_base_addr == 0 ||
        !AmdGpu::GuestMemory::IsMapped(ring_base_addr, u64{ring_size_dw} * 4)) {
        LOG_ERROR(Lib_GnmDriver, "Compute ring at {:#x} of {} dwords is not in guest memory",
                  ring_base_addr, ring_size_dw);
        return kErrorRingBase;
    }
    if (read_ptr_addr != nullptr &&
        !AmdGpu::GuestMemory::IsMapped(reinterpret_cast<uintptr_t>(read_ptr_addr), 4)) {
        LOG_ERROR(Lib_GnmDriver, "Compute read pointer at {:#x} is not in guest memory",
                  reinterpret_cast<uintptr_t>(read_ptr_addr));
        return kErrorReadPtr;
    }
    const u32 vqid =
        AmdGpu::liverpool->MapComputeQueue(ring_base_addr, read_ptr_addr, ring_size_dw, pipe_id);
    if (vqid == 0) {
        // All 56 queues of the hardware are mapped: the call is answered
        // with the queue error, as for a queue the hardware does not have.
        Common::Refusals().queue_maps.fetch_add(1, std::memory_order_relaxed);
        u64 count = 0;
        if (Common::RefusalLineDue(count)) {
            LOG_ERROR(Lib_GnmDriver,
                      "Compute ring at {:#x} (pipe {} queue {}): all {} compute queues are "
                      "mapped; refused with {:#x} (refusal #{})",
                      ring_base_addr, pipe_id, queue_id, kNumComputeQueues,
                      static_cast<u32>(kErrorQueue), count);
        }
        return kErrorQueue;
    }
    // A new ring starts at its first dword, whatever the doorbell of a queue
    // unmapped before under the same number last named.
    submitted_offsets[vqid - 1] = 0;
    ToviGpuTrace::Count(ToviGpuTrace::ComputeQueuesMapped);
    ToviGpuTrace::Event("sceGnmMapComputeQueue pipe %u queue %u ring %#llx (%u dwords) -> vqid %u",
                        pipe_id, queue_id, static_cast<unsigned long long>(ring_base_addr),
                        ring_size_dw, vqid);
    LOG_INFO(Lib_GnmDriver, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, vqid);
    return static_cast<int>(vqid);
}

int sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, u64 ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 /*priority*/) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_addr, ring_size_dw, read_ptr_addr);
}

int sceGnmUnmapComputeQueue(u32 vqid) {
    AmdGpu::liverpool->UnmapComputeQueue(vqid);
    return 0;
}

void sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw) {
    LOG_DEBUG(Lib_GnmDriver, "vqid {}, offset_dw {}", gnm_vqid, next_offs_dw);
    if (gnm_vqid == 0 || gnm_vqid > kNumComputeQueues) {
        return;
    }
    WaitSubmissionUnlock(Common::FaultMonitor::WaitGnmDingDong);
    u32& submitted = submitted_offsets[gnm_vqid - 1];
    u32 cur = submitted;
    if (next_offs_dw == cur) {
        return;
    }
    AmdGpu::Liverpool& liverpool = *AmdGpu::liverpool;
    const std::shared_ptr<AmdGpu::Liverpool::AscQueueInfo> queue = liverpool.FindAscQueue(gnm_vqid);
    if (queue == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "vqid {} is not mapped", gnm_vqid);
        return;
    }
    const auto* ring = reinterpret_cast<const u32*>(queue->ring_base);
    const u32 ring_size = queue->ring_size_dw;
    if (next_offs_dw > ring_size || cur > ring_size) {
        LOG_ERROR(Lib_GnmDriver, "vqid {}: offset {} is beyond its ring of {} dwords", gnm_vqid,
                  next_offs_dw, ring_size);
        return;
    }
    if (next_offs_dw != 0 && next_offs_dw < cur) {
        liverpool.SubmitAsc(gnm_vqid, {ring + cur, ring_size - cur});
        submitted = 0;
        cur = 0;
    }
    submitted = next_offs_dw;
    ToviGpuTrace::Count(ToviGpuTrace::ComputeSubmits);
    ToviGpuTrace::Event("sceGnmDingDong vqid %u offset %u", gnm_vqid, next_offs_dw);
    const u32 end = next_offs_dw == 0 ? ring_size : next_offs_dw;
    liverpool.SubmitAsc(gnm_vqid, {ring + cur, end - cur});
}

void sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw, u64 /*workload_id*/) {
    LOG_DEBUG(Lib_GnmDriver, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(gnm_vqid, next_offs_dw);
}

int sceGnmCreateWorkloadStream(u64 name, u32* workload_stream) {
    if (name == 0 || workload_stream == nullptr) {
        return 3;
    }
    *workload_stream = 1;
    return 0;
}

int sceGnmBeginWorkload(u32 workload_stream, u64* workload) {
    if (workload == nullptr) {
        return 3;
    }
    *workload = workload_stream < 16 ? 1 : 0;
    return workload_stream < 16 ? 0 : 1;
}

int sceGnmEndWorkload(u64 workload) {
    return workload >= 1 && workload <= 0x0FFFFFFFFFFFFFFF ? 0 : 2;
}

} // namespace Libraries::GnmDriver
