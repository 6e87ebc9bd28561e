// The lean read binding (ORVANE_LEAN_BIND) and the native draw path's
// lookups: a read-only range of a known buffer answered through the
// read-bind memo or the back-clean tracker, and guest spans checked against
// the page table's buffer with the barrier their access needs.
#include <algorithm>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/lanes/lane_read_census.h"
#include "video_core/buffer_cache/lanes/lane_war.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

// Gives a read of guest memory its cached buffer and offset without the full ObtainBuffer path,
// when a remembered answer or the clean tracker shows nothing to upload. NativeRunSpan finds the
// buffer through the page table, tries ObtainReadLean if LeanReadOk allows it, and turns to
// ObtainBuffer when that returns null; then it picks the barrier for the access. The lean path
// shares its memo slots with ObtainBuffer. In mode 2 an answer from the memo or the tracker is
// compared with the full path, and these three counters hold the outcome.
std::atomic<u64> g_lean_verify_compares{0};
std::atomic<u64> g_lean_verify_mismatches{0};
// Mismatches during which the dirty epoch stood still, so a CPU write in between does not explain
// them.
std::atomic<u64> g_lean_verify_unchanged{0};

namespace {

// 64 MiB, inclusive. The bound also keeps the later casts of a span's size to u32 lossless.
constexpr u64 kLeanNativeSpanMax = 64ull << 20;
constexpr u64 kLeanStatsEvery = 33'554'432;
constexpr u32 kLeanVerifyLogged = 40;
// Sites 31 to 33 are the ones NativeBufferAt leaves out of the lane probe when lane_lookup_nostamp
// is set.
constexpr u32 kLeanSiteNativeOpen = 31;
constexpr u32 kLeanSiteBackFollowLast = 33;
constexpr u8 kLeanSiteNativeExact = 12;
constexpr u8 kLeanSiteRunSpan = 13;
constexpr u8 kLeanSiteLeanRead = 17;

// Plain read-then-store: the totals are statistics only.
void LeanBump(std::atomic<u64>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Only the first character counts: "1" and "10" turn it on, "true" or an unset variable do not.
bool LeanHostMirrorOn() {
    const char* value = std::getenv("ORVANE_HOST_MIRROR");
    return value != nullptr && value[0] == '1';
}

} // namespace

// Tells whether the back-clean tracker may answer for a range. The sum test rejects a range that
// wraps past 2^64, and the end must lie strictly below kAddressLimit, so a range ending exactly at
// the limit is refused, as is an empty one.
bool BufferCache::BackCleanApplies(u64 address, u64 size) {
    const bool mode = g_back_clean == 1 || (g_back_clean == 2 && g_read_sync_fast == 2);
    return mode && size != 0 && !g_epoch_defer_upload && address + size >= address &&
           address + size <= kAddressLimit - 1 && Common::FaultMonitor::t_is_cp_thread;
}

bool BufferCache::LeanReadOk() {
    // Negative means undecided. The first call settles and logs the answer, so a switch changed
    // afterwards has no effect here.
    if (lean_decision >= 0) [[likely]] {
        return lean_decision != 0;
    }
    // This asks for g_read_sync_fast 1, while BackCleanApplies with g_back_clean 2 asks for 2;
    // under that pairing a memo miss goes to the full path.
    const bool on = (g_lean_bind == 1 || g_lean_bind == 2) && Common::g_lean &&
                    Switches().stream_max_size == 0 && !LeanHostMirrorOn() && !GfxAccessNotesOn() &&
                    !g_rmemo_census && g_pb_census == 0 && !Switches().asc_span_stats &&
                    !Core::Switches::buffer_traffic &&
                    (Core::Switches::read_bind_memo == 1 || Core::Switches::read_bind_memo == 3) &&
                    g_read_sync_fast == 1;
    lean_decision = on ? 1 : 0;
    LOG_INFO(Render, "LeanBind: mode={} lean read path {}", g_lean_bind, on ? "on" : "off");
    return on;
}

// False means that the tracker may not answer or that the range is not clean, so callers must
// treat it as unknown. The drain precedes the query so that a drained tracker gives the answer.
bool BufferCache::ReadRangeClean(u64 address, u64 size) {
    if (!BackCleanApplies(address, size)) {
        return false;
    }
    BackCleanDrain();
    return BackCleanIsClean(address, size);
}

void BufferCache::BackCleanDrain() {
    memory_tracker->BackClean().Drain();
}

bool BufferCache::BackCleanIsClean(u64 address, u64 size) {
    return memory_tracker->BackClean().IsClean(address, size);
}

void BufferCache::LogLeanStats() {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    const u64 looked = hint_hits + hint_misses;
    LOG_INFO(Render,
             "LeanBind: mode={} hint hits={} misses={} ({:.2f}% hit) verify_bad={} | lean reads={} "
             "fallbacks={} verify_bad={}",
             g_lean_bind, hint_hits, hint_misses,
             looked == 0 ? 0.0
                         : 100.0 * static_cast<double>(hint_hits) / static_cast<double>(looked),
             hint_mismatches, lean_stats.reads, lean_stats.fallbacks, lean_stats.verify_bad);
}

// A null buffer tells the caller to use ObtainBuffer. The range must lie inside the buffer of id,
// as NativeRunSpan checks beforehand; the offset is a plain subtraction. Lane waits and use stamps
// come before the memo, so they have happened even when the read then falls back.
std::pair<Buffer*, u32> BufferCache::ObtainReadLean(u64 address, u32 size, Common::SlotId id) {
    // The batch census: a read of what the recorded segment touched makes
    // the draw depend on it.
    AmdGpu::MtbCensus::NoteRead(address, size);
    if (!id || !slots.is_stored(id) || slots[id].is_deleted) {
        ++lean_stats.fallbacks;
        return {nullptr, 0};
    }
    Buffer& buffer = slots[id];
    const u64 tick = scheduler.CurrentTick();
    if (g_lane_on && Vulkan::Scheduler::t_lane_mode) {
        SchedulerLaneWait target{scheduler};
        LaneBindingWait(target, scheduler.GetMasterSemaphore()->ReadGpuTick(), address,
                        address + size, false);
    } else if (g_lane_probe && Common::FaultMonitor::t_is_cp_thread) {
        LaneProbeTouch(address, address + size, tick, kLaneTouchClassRead, kLeanSiteLeanRead);
    }
    // SyncCoherentRun compares read_tick with the current tick before it moves an upload to the
    // lane; without this stamp it would overlook a read already recorded.
    if (g_record_stream == 0) {
        StampUse(buffer.read_tick, buffer.prev_read_tick, tick);
    }
    if ((g_lane_census || g_early_inv) && Common::FaultMonitor::t_is_cp_thread) [[unlikely]] {
        LaneReadCensusNote({address, address + size, tick, false, false, true,
                            g_native_coherent != 0 && native_coherent != 0});
    }
    // Tested first, so that a forced check cannot be skipped by the coherent shortcut below.
    if (t_force_binding_sync) {
        ++t_forced_binding_checks;
    } else if (g_native_coherent != 0 && native_coherent != 0 &&
               Common::FaultMonitor::t_is_cp_thread) {
        ++coherent_stats.skips;
        if (g_native_coherent == 2) {
            CoherentVerify(buffer, address, size);
        }
        return {&buffer, static_cast<u32>(address - buffer.CpuAddr())};
    }

    // The read-bind memo, shared with ObtainBuffer.
    const int memo_mode = Core::Switches::read_bind_memo;
    // Loaded before the clean check and stored with the entry: if a CPU write moves the epoch
    // during the check, the entry carries the old value and misses next time.
    const u64 epoch = g_dirty_epoch.load(std::memory_order_acquire);
    // In memo mode 3 the entry is tied to this buffer's own serial, otherwise to Generation(). A
    // serial of 0 counts as no match, so such a buffer is checked again on each read.
    const u64 guard = memo_mode >= 3 ? buffer.serial : Generation();
    ReadBindEntry& entry = ReadBindSlot(address, size, id.index);
    const bool hit = entry.address == address && entry.size == size && entry.slot == id.index &&
                     entry.epoch == epoch && entry.guard == guard &&
                     !(memo_mode >= 3 && guard == 0);
    const char* path = "memo hit";
    if (hit) {
        ++lean_stats.memo_hits;
    } else {
        // On failure the slot keeps its old entry; only a range found clean is stored.
        if (!ReadRangeClean(address, size)) {
            ++lean_stats.fallbacks;
            return {nullptr, 0};
        }
        upload_bytes_last = 0;
        entry = {address, size, epoch, guard, id.index, 0};
        path = "clean check";
        ++lean_stats.clean_checks;
    }
    if (++lean_stats.reads % kLeanStatsEvery == 0) {
        LogLeanStats();
    }
    const u32 offset = static_cast<u32>(address - buffer.CpuAddr());
    if (g_lean_bind != 2) {
        return {&buffer, offset};
    }

    // Verification: the full path must find nothing to upload and the same
    // place. It is asked as a caller the read-bind memo does not serve, so
    // the entry stored above cannot answer for it.
    const u64 total_before = upload_bytes_total;
    const auto full =
        ObtainBuffer(address, size, false, false, id, Common::BufferSampleCaller::Other);
    LeanBump(g_lean_verify_compares);
    const u64 uploaded = upload_bytes_total - total_before;
    // Uploaded bytes count as a mismatch even at the same place, since they mean the range was not
    // clean.
    if (full.first != &buffer || full.second != offset || uploaded != 0) {
        const bool unchanged = g_dirty_epoch.load(std::memory_order_acquire) == epoch;
        LeanBump(g_lean_verify_mismatches);
        if (unchanged) {
            LeanBump(g_lean_verify_unchanged);
        }
        if (++lean_stats.verify_bad <= kLeanVerifyLogged) {
            LOG_ERROR(Render,
                      "LeanBind verify: lean read {:#x}+{:#x} -> {}+{:#x}, full -> {}+{:#x}, "
                      "uploaded {} | q11d: {} epoch {} | lane {} early {} coherent {}",
                      address, size, buffer.CpuAddr(), offset,
                      full.first != nullptr ? full.first->CpuAddr() : 0, full.second, uploaded,
                      path,
                      unchanged ? "UNCHANGED (a miss)" : "MOVED (a CPU write in between: race)",
                      Vulkan::Scheduler::t_lane_mode ? 1 : 0, t_force_binding_sync ? 1 : 0,
                      native_coherent);
        }
    }
    const u64 compares = g_lean_verify_compares.load(std::memory_order_relaxed);
    if ((compares & 0xFFFFF) == 0) {
        LOG_INFO(Render,
                 "LeanBind verify (q11d): compares {} mismatches {} with the epoch unchanged {}",
                 compares, g_lean_verify_mismatches.load(std::memory_order_relaxed),
                 g_lean_verify_unchanged.load(std::memory_order_relaxed));
    }
    // The full path's answer is the one used, so a wrong lean answer does not reach the caller in
    // this mode.
    return full;
}

// Looks up the live buffer on the page of address. size is not checked against the buffer; it only
// shapes the range noted for the lane probe, so a caller that needs a whole span covered must
// check that itself.
Buffer* BufferCache::NativeBufferAt(u64 address, u64 size, u32 site) {
    if (address == 0 || address >= kAddressLimit) {
        return nullptr;
    }
    const Common::SlotId id = page_table.Find(address >> kPageBits);
    if (!id || !slots.is_stored(id)) {
        return nullptr;
    }
    Buffer& buffer = slots[id];
    if (buffer.is_deleted) {
        return nullptr;
    }
    const bool nostamp = Switches().lane_lookup_nostamp && site >= kLeanSiteNativeOpen &&
                         site <= kLeanSiteBackFollowLast;
    if (g_lane_probe && Common::FaultMonitor::t_is_cp_thread && !Vulkan::Scheduler::t_lane_mode &&
        !nostamp) {
        const u64 tick = scheduler.CurrentTick();
        // For a buffer at 0x10000 of 0x4000 bytes, a lookup of 0x100 bytes at 0x11000 notes
        // 0x11000 to 0x11100 here, but 0x10000 to 0x14000 in the other branch.
        if (size != 0 && g_lane_native_exact) {
            LaneProbeTouch(address, address + size, tick, kLaneTouchClassRead,
                           kLeanSiteNativeExact);
        } else {
            LaneProbeTouch(buffer.CpuAddr(), buffer.CpuAddr() + buffer.SizeBytes(), tick,
                           kLaneTouchClassRead, static_cast<u8>(site));
        }
    }
    return &buffer;
}

Buffer* BufferCache::NativeRunSpan(u64 start, u64 end, NativeRunAccess access,
                                   BufferBarriers* barriers, u64 shader_read_size, bool synchronise,
                                   s32 gpu_written, bool* written_out) {
    // end is compared with start before the subtraction, which would otherwise wrap to a huge
    // length.
    if (start == 0 || end <= start || end - start > kLeanNativeSpanMax || start >= kAddressLimit) {
        return nullptr;
    }
    const u64 tick = scheduler.CurrentTick();
    if (g_lane_probe && Common::FaultMonitor::t_is_cp_thread && !Vulkan::Scheduler::t_lane_mode) {
        LaneProbeTouch(start, end, tick, kLaneTouchClassRead, kLeanSiteRunSpan);
    }
    const Common::SlotId id = page_table.Find(start >> kPageBits);
    if (!id || !slots.is_stored(id)) {
        return nullptr;
    }
    Buffer& buffer = slots[id];
    // The uncut span must fit in this one buffer; a span that runs into a neighbour is refused,
    // not split.
    if (buffer.is_deleted || start < buffer.CpuAddr() ||
        end > buffer.CpuAddr() + buffer.SizeBytes()) {
        return nullptr;
    }
    // Cut at the end of mapped guest memory.
    const u64 size = runtime_memory_clamp(start, end - start);
    if (size == 0) {
        return nullptr;
    }
    if (synchronise) {
        std::pair<Buffer*, u32> obtained{nullptr, 0};
        if (LeanReadOk()) {
            obtained = ObtainReadLean(start, static_cast<u32>(size), id);
        }
        // Null both when the lean path is off and when it could not answer.
        if (obtained.first == nullptr) {
            obtained = ObtainBuffer(start, static_cast<u32>(size), false, false, {},
                                    Common::BufferSampleCaller::Other);
        }
        // The full path may settle on another buffer than the page table gave; the barrier below
        // would then be for the wrong one.
        if (obtained.first != &buffer) {
            return nullptr;
        }
    } else if (g_record_stream == 0) {
        StampUse(buffer.read_tick, buffer.prev_read_tick, tick);
    }
    // gpu_written has three states: positive is written, zero is not, and negative asks the
    // tracker about the clamped range.
    const auto written = [&] {
        return gpu_written > 0 ||
               (gpu_written < 0 && memory_tracker->IsRegionGpuModified(start, size));
    };
    std::optional<vk::BufferMemoryBarrier2> barrier;
    switch (access) {
    case NativeRunAccess::IndexRead:
        // written_out is left untouched on this return, unlike in the vertex case, so the caller
        // must initialise it.
        if (!written()) {
            return &buffer;
        }
        if (written_out != nullptr) {
            *written_out = true;
        }
        barrier =
            buffer.GetBarrier(VK_ACCESS_2_INDEX_READ_BIT, VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT);
        break;
    case NativeRunAccess::VertexRead: {
        const bool is_written = written();
        if (written_out != nullptr) {
            *written_out = is_written;
        }
        if (!is_written) {
            return &buffer;
        }
        barrier = buffer.GetBarrier(VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT,
                                    VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT);
        break;
    }
    case NativeRunAccess::ShaderRead:
        // No written test here: a shader read asks for its barrier whatever gpu_written says, and
        // leaves written_out alone.
        barrier =
            buffer.GetBarrier(VK_ACCESS_2_SHADER_READ_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
        if (barrier && shader_read_size != 0) {
            // With a 0x4000-byte buffer, a read size of 0x100 gives 0x100 and one of 0x8000 is cut
            // to 0x4000.
            barrier->size = std::min<u64>(shader_read_size, buffer.SizeBytes());
        }
        break;
    default:
        break;
    }
    if (barrier && barriers != nullptr) {
        barriers->push_back(*barrier);
    }
    return &buffer;
}

} // namespace VideoCore
