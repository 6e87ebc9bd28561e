// Command-buffer submission, submit-and-flip with the rewrite of its
// prepare-flip area, submit-done with the submission lock, compute-queue
// mapping and the doorbell, and the workload answers.
#include "core/libraries/gnmdriver/submission.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/videoout/video_out.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/platform.h"
#include "video_core/amdgpu/liverpool.h"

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

std::mutex m_submission;
std::condition_variable cv_lock;
std::atomic<bool> submission_lock{false};
// Set once the start-of-frame state is queued for the current frame.
std::atomic<bool> frame_started{false};
std::atomic<u64> submit_done_count{0};
std::array<u32, kNumComputeQueues> submitted_offsets{};

void OnGpuIdleInterrupt(Platform::InterruptId) {
    std::scoped_lock lock{m_submission};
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
    u64 labels = 0;
    VideoOut::sceVideoOutGetBufferLabelAddress(1, &labels);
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

void WaitSubmissionUnlock() {
    const auto begin = ToviFreeze::begin_hook;
    if (begin != nullptr) {
        begin("GPU idle (submit done)", 0, nullptr, 0);
    }
    {
        std::unique_lock lock{m_submission};
        cv_lock.wait(lock, [] { return !submission_lock.load(); });
    }
    if (begin != nullptr && ToviFreeze::end_hook != nullptr) {
        ToviFreeze::end_hook();
    }
}

u64 SubmitDoneCount() {
    return submit_done_count.load();
}

namespace {

// The checks of a graphics submission, in order; 0 or the refusal.
s32 ValidateSubmission(u32 count, const u32* const* dcb_gpu_addrs,
                       const u32* dcb_sizes_in_bytes, const u32* ccb_sizes_in_bytes) {
    if (dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return kErrorSubmission;
    }
    for (u32 i = 0; i < count; ++i) {
        // A buffer at address 0 is as null as one of size 0: the command
        // processor would read page zero.
        if (dcb_sizes_in_bytes[i] == 0 || dcb_gpu_addrs[i] == nullptr) {
            LOG_ERROR(Lib_GnmDriver, "Submitting a null DCB {}", i);
            return kErrorSubmission;
        }
        if (dcb_sizes_in_bytes[i] > kMaxCmdBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes_in_bytes[i]);
            return kErrorSubmission;
        }
        if (ccb_sizes_in_bytes != nullptr && ccb_sizes_in_bytes[i] > kMaxCmdBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes_in_bytes[i]);
            return kErrorSubmission;
        }
    }
    return 0;
}

} // namespace

s32 sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes) {
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                 ccb_gpu_addrs, ccb_sizes_in_bytes);
}

s32 sceGnmSubmitCommandBuffersForWorkload(u64 /*workload*/, u32 count,
                                          const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                          const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(Lib_GnmDriver, "called");
    if (const s32 refused = ValidateSubmission(count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                               ccb_sizes_in_bytes)) {
        return refused;
    }
    WaitSubmissionUnlock();
    AmdGpu::Liverpool& liverpool = *AmdGpu::liverpool;
    if (!frame_started) {
        liverpool.SubmitGfx(StartOfFrameState(SdkVersion()), {});
        frame_started = true;
    }
    for (u32 j = 0; j < count; ++j) {
        const std::span<const u32> dcb{dcb_gpu_addrs[j], dcb_sizes_in_bytes[j] / 4};
        std::span<const u32> ccb;
        if (ccb_gpu_addrs != nullptr && ccb_sizes_in_bytes != nullptr &&
            ccb_gpu_addrs[j] != nullptr) {
            ccb = {ccb_gpu_addrs[j], ccb_sizes_in_bytes[j] / 4};
        }
        liverpool.SubmitGfx(dcb, ccb);
    }
    return 0;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes,
                                      u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs,
                                                        dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                        ccb_sizes_in_bytes, vo_handle, buf_idx,
                                                        flip_mode, flip_arg);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u64 workload, u32 count, u32* dcb_gpu_addrs[],
                                                 u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                 u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    // The prepare-flip area is read before the submission is validated: a
    // call without a last buffer that can hold it is refused here.
    if (count == 0 || dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr ||
        dcb_gpu_addrs[count - 1] == nullptr || dcb_sizes_in_bytes[count - 1] / 4 < 64) {
        return kErrorSubmission;
    }
    u32* area = dcb_gpu_addrs[count - 1] + dcb_sizes_in_bytes[count - 1] / 4 - 64;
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
    if (const s32 refused = ValidateSubmission(count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                               ccb_sizes_in_bytes)) {
        return refused;
    }
    const s32 result = VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx,
                                                          flip_mode, flip_arg, nullptr);
    if (result != 0) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return result;
    }
    RewritePrepareFlip(area, buf_idx);
    return sceGnmSubmitCommandBuffersForWorkload(
        workload, count, const_cast<const u32**>(dcb_gpu_addrs), dcb_sizes_in_bytes,
        const_cast<const u32**>(ccb_gpu_addrs), ccb_sizes_in_bytes);
}

s32 sceGnmSubmitDone() {
    LOG_DEBUG(Lib_GnmDriver, "called");
    WaitSubmissionUnlock();
    AmdGpu::Liverpool& liverpool = *AmdGpu::liverpool;
    {
        std::scoped_lock lock{m_submission};
        if (!liverpool.Idle()) {
            submission_lock = true;
        }
    }
    liverpool.SubmitDone();
    frame_started = false;
    submit_done_count.fetch_add(1);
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
    const u32 vqid =
        AmdGpu::liverpool->MapComputeQueue(ring_base_addr, read_ptr_addr, ring_size_dw, pipe_id);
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
    WaitSubmissionUnlock();
    u32& submitted = submitted_offsets[gnm_vqid - 1];
    u32 cur = submitted;
    if (next_offs_dw == cur) {
        return;
    }
    AmdGpu::Liverpool& liverpool = *AmdGpu::liverpool;
    const AmdGpu::Liverpool::AscQueueInfo* queue = liverpool.FindAscQueue(gnm_vqid);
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
