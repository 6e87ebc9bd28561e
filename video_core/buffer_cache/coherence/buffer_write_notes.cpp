// GPU writes being recorded: the batch-write notes that feed the readback
// indexes (metering ring, hot-write trigger, early cut, lane write census,
// the tick-keyed write lists) and the GPU write producers (producer
// statistics, producer-tick table, early flush).
#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/fault_monitor.h"
#include "common/frame_pacing.h"
#include "common/logging/log.h"
#include "common/readback_offload.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/lanes/lane_write_census.h"
#include "video_core/buffer_cache/readback/readback_switches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

// Takes each GPU write as an address range and files it under the scheduler tick it belongs to, so
// that later lookups can tell which ranges a tick wrote and how recent the last write to an
// address is. NoteGpuWrite is the wider entry: it runs NoteBatchWrite first, then bumps region
// generations and updates the producer tables. AscWrites, ProducerTick, NewestMainWriterTag and
// RangeConflict read state back. The per-tick lists are rings indexed by tick modulo their size,
// so a stored tick must be compared before a slot is used. Early-cut windows and metering state
// are globals shared with code outside BufferCache.
std::array<std::pair<u64, u64>, 8> g_metering_writes{};
std::array<u64, 8> g_metering_frames{};
// Grows without wrapping to 8 itself; users mask it with 7, so the ninth kept write replaces the
// first.
u32 g_metering_index = 0;
std::array<std::atomic<u64>, 6> g_metering_counters{};
// Each entry packs a first 4 KiB page number above a 24-bit page count. Zero means the slot holds
// no window.
std::array<u64, kEarlyCutSlots> g_early_cut_windows{};
// Kept apart from the windows so that disarming leaves the window in place for a later arm of the
// same range.
std::array<std::atomic<u8>, kEarlyCutSlots> g_early_cut_armed{};

namespace {

constexpr u64 kWriteNotesChunkAll = 0x3FFFFFF;
constexpr u64 kWriteNotesAscSlots = 512;
constexpr u64 kWriteNotesDedupe = 8;
constexpr u64 kProducerMaxPages = 64;
// Added to the first 64 KiB window, so one write touches at most 1024 windows, or 64 MiB.
constexpr u64 kProducerWindowSpan = 1023;
constexpr u64 kLaneCensusOffCp = 13;

// The insertion counter of the early-cut windows (slot = counter modulo 16).
std::atomic<u32> g_early_cut_next{0};

// The producer write counts (ORVANE_READ_PRODUCER_STATS).
std::unordered_map<u64, u64>& ProducerWriteCounts() {
    static std::unordered_map<u64, u64> counts;
    return counts;
}

bool WriteNotesOnCp() {
    return Common::FaultMonitor::t_is_cp_thread;
}

} // namespace

// Widens the range to whole pages and returns its slot. For addr 0x12345F00 and size 0x200, first
// is 0x12345, the end page rounds up to 0x12347, pages is 2 and packed is 0x12345000002. The count
// is clamped to 24 bits because a larger one would spill into the page number.
u32 ArmEarlyCutWindow(u64 addr, u64 size) {
    const u64 first = addr >> 12;
    const u64 pages = std::min<u64>(((addr + size + 4095) >> 12) - first, 0xFFFFFF);
    const u64 packed = (first << 24) | pages;
    u32 slot = kEarlyCutSlots;
    // Arming the same range again must find its old slot, or repeated arms would push out the
    // other windows.
    for (u32 i = 0; i < kEarlyCutSlots; ++i) {
        if (g_early_cut_windows[i] == packed) {
            slot = i;
            break;
        }
    }
    if (slot == kEarlyCutSlots) {
        // Slots are handed out in turn, replacing whatever window was there. The mask works as a
        // modulo only while kEarlyCutSlots is a power of two.
        slot = g_early_cut_next.fetch_add(1, std::memory_order_relaxed) & (kEarlyCutSlots - 1);
        g_early_cut_windows[slot] = packed;
    }
    g_early_cut_armed[slot].store(1, std::memory_order_release);
    return slot;
}

// Returns one bit per armed window that shares a page with the range. With a window of two pages
// from 0x100, a write at 0x101800 hits because 0x101 < 0x102, while one at 0x102000 misses.
u32 EarlyCutMask(u64 addr, u64 size) {
    const u64 first = addr >> 12;
    const u64 end = (addr + size + 4095) >> 12;
    u32 mask = 0;
    for (u32 i = 0; i < kEarlyCutSlots; ++i) {
        const u64 w = g_early_cut_windows[i];
        if ((g_early_cut_armed[i].load(std::memory_order_acquire) & 1) == 0 || w == 0) {
            continue;
        }
        const u64 p = w >> 24;
        const u64 n = w & 0xFFFFFF;
        if (first < p + n && p < end) {
            mask |= 1u << i;
        }
    }
    return mask;
}

// Clears only the globals and the pending hot write; the tick lists and producer tables held by
// BufferCache stay as they are.
void ResetBatchWriteNotes() {
    g_metering_writes = {};
    g_metering_frames = {};
    g_metering_index = 0;
    for (auto& counter : g_metering_counters) {
        counter = 0;
    }
    g_early_cut_windows = {};
    for (auto& arm : g_early_cut_armed) {
        arm = 0;
    }
    g_early_cut_next.store(0, std::memory_order_relaxed);
    t_hot_write_pending = false;
    t_hot_write_page = 0;
}

// Bit i of the mask is slot i, the same numbering that EarlyCutMask returns.
void BufferCache::DisarmEarlyCut(u32 mask) {
    for (u32 i = 0; i < kEarlyCutSlots; ++i) {
        if ((mask >> i) & 1) {
            g_early_cut_armed[i].store(0, std::memory_order_release);
        }
    }
}

// Runs the independent note steps in order, each behind its own switch. When g_record_stream is 1,
// the segment list replaces the batch and prebatch lists, as that branch returns before them.
void BufferCache::NoteBatchWrite(u64 addr, u64 size) {
    if (size == 0) {
        return;
    }
    const bool cp = WriteNotesOnCp();
    // Metering writes of a tolerant writer may be read stale.
    if (t_tolerant_writer && cp) {
        u64 after;
        const bool kept = size <= kMeteringMaxWrite;
        // An oversized write is counted as refused and its range never enters the ring.
        if (kept) {
            const u32 entry = g_metering_index & 7;
            g_metering_writes[entry] = {addr, addr + size};
            g_metering_frames[entry] =
                Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed);
            ++g_metering_index;
            after = g_metering_counters[MeteringNoted].fetch_add(1) + 1;
        } else {
            after = g_metering_counters[MeteringRefused].fetch_add(1) + 1;
        }
        const auto c = [](MeteringCounter i) { return g_metering_counters[i].load(); };
        // Logs the first four metering writes, as the sum already includes this one, then each
        // time the counter just raised reaches a multiple of 1024.
        if (c(MeteringNoted) + c(MeteringRefused) < 5 || after % 1024 == 0) {
            LOG_INFO(Render,
                     "ExposureStaleRead: metering write {:#x}+{:#x} ({}) | reads released {} | "
                     "released jobs published {} copies re-marked {} | ranges noted {} refused {} "
                     "| hot jobs not released {}",
                     addr, size, kept ? "kept" : "too large, not tolerant", c(MeteringReleased),
                     c(MeteringReleasedPublished), c(MeteringRemarked), c(MeteringNoted),
                     c(MeteringRefused), c(MeteringHotKept));
        }
    }
    // A dispatch that overwrites a page the guest read back recently.
    if (Core::Switches::hot_prefetch_at_write && t_in_dispatch && !t_hot_write_pending && cp) {
        // Only one page can be pending, so further writes are not looked up until the flag is
        // cleared. Page 0 means no match.
        if (const u64 page = HotPageWrittenBy(addr, size); page != 0) {
            t_hot_write_pending = true;
            t_hot_write_page = page;
        }
    }
    if (Switches().readback_early_cut != 0 && cp && t_in_dispatch) {
        if (const u32 mask = VideoCore::EarlyCutMask(addr, size); mask != 0) {
            ArmEarlyCut(mask);
        }
    }
    const u64 tick = scheduler.CurrentTick();
    if (g_lane_on || g_lane_census) {
        if (cp) {
            const bool lane = g_lane_on ? Vulkan::Scheduler::t_lane_mode : t_force_binding_sync;
            LaneCensusNote(addr, addr + size, tick, lane ? 2 : 0, writer_code, writer_value);
        } else {
            // Writes from other threads are only counted, without a range or a writer.
            g_lc[kLaneCensusOffCp].fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (g_record_stream == 1) {
        // Writes made with no open segment are gathered under tick 0.
        const u64 seg_tick = scheduler.Segment().open ? scheduler.Segment().tick : 0;
        AscWriteSlot& slot = asc_history[seg_tick % kWriteNotesAscSlots];
        // The slot still belongs to another tick, for example tick 1 when tick 513 arrives. The
        // highest discarded tick is kept in asc_retired_tag, and low and high restart as an empty
        // span so the first min and max set them.
        if (slot.tick != seg_tick) {
            asc_retired_tag = std::max(asc_retired_tag, slot.tick);
            slot.ranges.clear();
            slot.tick = seg_tick;
            slot.low = ~u64{0};
            slot.high = 0;
        }
        const u64 end = addr + size;
        const std::size_t n = slot.ranges.size();
        // Looks only at the last eight ranges: with 20 stored, it checks 12 to 19. A range inside
        // one of them adds nothing, and low and high already cover it. Older duplicates may be
        // stored again.
        for (std::size_t i = n > kWriteNotesDedupe ? n - kWriteNotesDedupe : 0; i < n; ++i) {
            if (slot.ranges[i].first <= addr && end <= slot.ranges[i].second) {
                return;
            }
        }
        slot.ranges.emplace_back(addr, end);
        slot.low = std::min(slot.low, addr);
        slot.high = std::max(slot.high, end);
        return;
    }
    if (Core::Switches::precise_producer || Common::ReadbackOffload::g_latency_enabled ||
        Switches().readback_fast_lane) {
        BatchWriteSlot& slot = batch_writes[tick % kBatchWriteSlots];
        if (slot.tag != tick) {
            slot.ranges.clear();
            slot.producers.clear();
            slot.tag = tick;
        }
        slot.ranges.emplace_back(addr, addr + size);
        // Entries pair with ranges by index, and exist only while the census switch is on, so
        // readers must check the index against the size of producers.
        if (Core::Switches::asc_v2_census) {
            slot.producers.push_back({writer_code, writer_value});
        }
    }
    if (Core::Switches::readback_prebatch != '0') {
        // Holds the writes of a single tick; the first write of a new tick drops the previous
        // list.
        if (prebatch_tag != tick) {
            prebatch_writes.clear();
            prebatch_tag = tick;
        }
        prebatch_writes.emplace_back(addr, addr + size);
    }
}

// When true, NoteGpuWrite on a nonzero size comes down to BumpRegionGenerations. A new step in
// either note method needs its switch added here, or this answer becomes wrong.
bool BufferCache::GpuWriteNoteBumpsOnly() const {
    // Each clause is one step of NoteBatchWrite and NoteGpuWrite below that
    // would note something.
    const auto& switches = Switches();
    return !t_tolerant_writer && !Core::Switches::hot_prefetch_at_write &&
           switches.readback_early_cut == 0 && !g_lane_on && !g_lane_census &&
           g_record_stream != 1 && !Core::Switches::precise_producer &&
           !Common::ReadbackOffload::g_latency_enabled && !switches.readback_fast_lane &&
           Core::Switches::readback_prebatch == '0' && !ReadProducerStatsEnabled() &&
           !readback_queues_built && !Core::Switches::readback_producer_stats &&
           !Core::Switches::readback_early_flush;
}

void BufferCache::NoteGpuWrite(u64 addr, u64 size) {
    NoteBatchWrite(addr, size);
    if (size == 0) {
        return;
    }
    memory_tracker->BumpRegionGenerations(addr, size);
    const u64 first_window = addr >> 16;
    // Using the last byte keeps a write that ends on a boundary out of the next window:
    // 0x10000+0x10000 covers window 1 only.
    const u64 last_window = std::min(first_window + kProducerWindowSpan, (addr + size - 1) >> 16);
    const u64 next_tick = scheduler.CurrentTick();
    if (ReadProducerStatsEnabled()) {
        for (u64 w = first_window; w <= last_window; ++w) {
            window_producers[w] = current_producer;
        }
        if (ReadFaultRipEnabled()) {
            bool faulted = false;
            // Runs through all windows even after a match, because each one needs its tick stored.
            for (u64 w = first_window; w <= last_window; ++w) {
                window_ticks[w] = next_tick;
                faulted = faulted || read_fault_windows.contains(w);
            }
            if (faulted) {
                const u64 seen = window_writers[{size, addr, current_producer}]++;
                // Logs when the count of identical writes reaches a power of two, so seen is 0, 1,
                // 3, 7 and so on.
                if (seen == 0 || std::has_single_bit(seen + 1)) {
                    LOG_INFO(Render,
                             "ReadFaultWindowWriter: producer={:#x} addr={:#x} size={:#x} "
                             "seen={} tick={}",
                             current_producer, addr, size, seen, next_tick);
                }
            }
        }
        const u64 n = ProducerWriteCounts()[current_producer]++;
        if (n < 64 || n % 4096 == 0) {
            LOG_INFO(Render, "ReadProducerWrite: producer={:#x} n={} addr={:#x} size={:#x}",
                     current_producer, n, addr, size);
        }
    }
    if (Core::Switches::precise_producer ||
        !(readback_queues_built || Core::Switches::readback_producer_stats ||
          Core::Switches::readback_early_flush)) {
        return;
    }
    if (producer_ticks == nullptr) {
        // The array starts zeroed, so a page without a noted write reads as tick 0.
        producer_ticks = std::make_unique<u64[]>(kProducerPages);
    }
    const u64 first = addr >> 20;
    // Saturates instead of wrapping when the range runs past the top of the address space; a
    // wrapped end would give a last page below the first.
    const u64 last_byte = size - 1 > ~u64{0} - addr ? ~u64{0} : addr + size - 1;
    const u64 last = last_byte >> 20;
    // The scan is skipped while a request is already outstanding.
    if (Core::Switches::readback_early_flush && fault_ticks != nullptr &&
        early_flush_request == 0 && addr < kAddressLimit) {
        // Bounded by the write, by 65 pages and by the end of the table, so fault_ticks is not
        // read out of range.
        const u64 stop = std::min({first + kProducerMaxPages, last, kProducerPages - 1});
        for (u64 page = first; page <= stop; ++page) {
            const u64 t = fault_ticks[page];
            // Matches a fault download noted fewer than 64 ticks ago: one at tick 100 counts at
            // tick 163 but not at 164. Zero means none was noted.
            if (t != 0 && t + 64 > next_tick) {
                early_flush_request = 1;
                break;
            }
        }
    }
    // A write past the table or over more than 65 pages raises the global tick instead.
    // ProducerTick starts from that value, so every address then looks written at this tick, which
    // is coarse but misses nothing.
    if (last_byte >= kAddressLimit || last - first > kProducerMaxPages) {
        global_producer_tick = next_tick;
        return;
    }
    std::fill(producer_ticks.get() + first, producer_ticks.get() + last + 1, next_tick);
}

// Returns a copy of the list. An empty result can mean that the tick wrote nothing or that its
// slot now belongs to another tick.
std::vector<std::pair<u64, u64>> BufferCache::AscWrites(u64 tick) const {
    const AscWriteSlot& slot = asc_history[tick % kWriteNotesAscSlots];
    if (slot.tick != tick) {
        return {};
    }
    return slot.ranges;
}

namespace {

struct AscCensusEntry {
    u64 address = 0;
    u64 size = 0;
    u64 bindings = 0;
    u64 written = 0;
    u64 largest = 0;
};

// Totals accumulate and are not reset after a report. The map is keyed by slot index, while
// bindings and in_span also count bindings without a stored buffer.
struct AscBindingCensus {
    std::unordered_map<u32, AscCensusEntry> buffers;
    u64 bindings = 0;
    u64 in_span = 0;
    u64 written_in_span = 0;
};

AscBindingCensus& AscCensus() {
    static AscBindingCensus census;
    return census;
}

constexpr u64 kAscCensusSpanLo = 0x248002000ull;
constexpr u64 kAscCensusSpanHi = 0x269e00000ull;
constexpr u64 kAscCensusEvery = 65536;

} // namespace

// Takes effect on the first binding only. If the buffer was already used in the current tick, a
// whole-buffer access with code 13 is noted.
void BufferCache::MarkAscBound(Common::SlotId id) {
    Buffer& buffer = slots[id];
    if (buffer.asc_bound != 0) {
        return;
    }
    buffer.asc_bound = 1;
    const u64 next = scheduler.CurrentTick();
    if (std::max(buffer.read_tick, buffer.write_tick) >= next) {
        buffer.NoteGfxWholeAccess(next, 13);
    }
}

// Besides counting, this marks the buffer through MarkAscBound, so calling it changes buffer
// state.
void BufferCache::CensusAscBinding(Common::SlotId id, u64 addr, u64 size, bool written) {
    AscBindingCensus& census = AscCensus();
    ++census.bindings;
    if (addr < kAscCensusSpanHi && kAscCensusSpanLo < addr + size) {
        ++census.in_span;
        census.written_in_span += written ? 1 : 0;
    }
    if (id && slots.is_stored(id)) {
        MarkAscBound(id);
        const Buffer& buffer = slots[id];
        AscCensusEntry& entry = census.buffers[id.index];
        // Refreshed on every binding, so a reused slot index shows its latest buffer while its
        // counts carry on.
        entry.address = buffer.CpuAddr();
        entry.size = buffer.SizeBytes();
        ++entry.bindings;
        entry.written += written ? 1 : 0;
        entry.largest = std::max(entry.largest, size);
    }
    if (census.bindings % kAscCensusEvery != 0) {
        return;
    }
    std::vector<AscCensusEntry> top;
    top.reserve(census.buffers.size());
    for (const auto& [index, entry] : census.buffers) {
        top.push_back(entry);
    }
    std::ranges::sort(top, [](const AscCensusEntry& a, const AscCensusEntry& b) {
        // The address breaks ties, since the map's iteration order is unspecified.
        return a.bindings != b.bindings ? a.bindings > b.bindings : a.address < b.address;
    });
    std::string text;
    for (std::size_t i = 0; i < top.size() && i < 8; ++i) {
        text += fmt::format(" [{:#x}+{:#x} n={} w={} max={:#x}]", top[i].address, top[i].size,
                            top[i].bindings, top[i].written, top[i].largest);
    }
    LOG_INFO(Render,
             "AscCensusBind: bindings={} buffers={} in_texel_span={} written_in_span={} top:{}",
             census.bindings, census.buffers.size(), census.in_span, census.written_in_span, text);
}

// Returns 0 for no conflict, otherwise a reason code: 254 for a use with no record of this tick,
// 255 for a whole-buffer access, the entry's site or 253 for an overlapping range, and 12 for
// CPU-modified pages nearby. With any_access false, recorded reads do not conflict.
u8 BufferCache::RangeConflict(Common::SlotId id, u64 addr, u64 size, bool any_access, u64 tick,
                              u64& tag) {
    tag = 0;
    const Buffer& buffer = slots[id];
    const GfxTickAccesses* record = buffer.gfx_current.get();
    if (record == nullptr || record->tick != tick) {
        return std::max(buffer.read_tick, buffer.write_tick) < tick ? 0 : 254;
    }
    if (record->whole != 0) {
        tag = record->reason;
        return 255;
    }
    const u64 end = addr + size;
    // Rounds out to whole pages: 0x1234+0x10 becomes 0x1000 to 0x2000.
    const u64 page_lo = addr & ~u64{0xFFF};
    const u64 page_hi = (end + 0xFFF) & ~u64{0xFFF};
    bool near = false;
    for (const GfxAccessEntry& entry : record->entries) {
        if (entry.start < end && addr < entry.end && (entry.is_write != 0 || any_access)) {
            tag = reinterpret_cast<u64>(entry.tag);
            return entry.site != 0 ? entry.site : 253;
        }
        // Counts reads too, whatever any_access says, so a skipped read still leads to the
        // CPU-modified check below.
        near = near || (entry.start < page_hi && page_lo < entry.end);
    }
    if (!near) {
        return 0;
    }
    return memory_tracker->IsRegionCpuModified(page_lo, page_hi - page_lo) ? 12 : 0;
}

// Gives an upper bound, not the exact writer tick, because a page covers 1 MiB and the global tick
// applies everywhere. For 0x2FFFFF with size 2 it takes the newest of pages 2 and 3.
u64 BufferCache::ProducerTick(u64 addr, u64 size) const {
    u64 tick = global_producer_tick;
    if (producer_ticks == nullptr || size == 0 || addr >= kAddressLimit) {
        return tick;
    }
    const u64 last = std::min(addr + (size - 1), kAddressLimit - 1) >> 20;
    for (u64 page = addr >> 20; page <= last; ++page) {
        tick = std::max(tick, producer_ticks[page]);
    }
    return tick;
}

void BufferCache::NoteFaultDownloadTick(u64 addr, u64 tick) {
    if (addr >= kAddressLimit) {
        return;
    }
    if (fault_ticks == nullptr) {
        fault_ticks = std::make_unique<u64[]>(kProducerPages);
    }
    // Keeps one tick per 1 MiB page, the last one passed in, for the early flush test in
    // NoteGpuWrite.
    fault_ticks[addr >> 20] = tick;
}

// Searches from the newest tick down and, within a tick, from the last range back, so the first
// overlap is the latest noted writer. An empty tag means no overlap was found.
BufferCache::ProducerTag BufferCache::NewestMainWriterTag(std::span<const FaultCopy> copies,
                                                          u64 low, u64 high) const {
    if (high == 0 || high < low) {
        return {};
    }
    // The test against 0 stops the unsigned counter from wrapping when low is 0.
    for (u64 t = high; t >= low && t != 0; --t) {
        // Beyond one full ring, slots have been reused by newer ticks, so the search gives up with
        // code 255 rather than report no writer.
        if (high - t > kBatchWriteSlots - 1) {
            return {255, 0};
        }
        const BatchWriteSlot& slot = batch_writes[t % kBatchWriteSlots];
        if (slot.tag != t) {
            continue;
        }
        for (std::size_t i = slot.ranges.size(); i-- > 0;) {
            const auto [begin, end] = slot.ranges[i];
            for (const FaultCopy& copy : copies) {
                if (begin < copy.guest_addr + copy.size && copy.guest_addr < end) {
                    // A range stored while the census was off has no producer, so it yields an
                    // empty tag.
                    return i < slot.producers.size() ? slot.producers[i] : ProducerTag{};
                }
            }
        }
    }
    return {};
}

} // namespace VideoCore
