// The barrier decision of a buffer (plain and smart rules, one state per
// recording stream, the batch-conflict census) and the dependency tracking
// between the main stream and the asynchronous-compute stream.
#include <algorithm>
#include <bit>
#include <memory>
#include <unordered_map>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/cache/buffer.h"

namespace VideoCore {

// The values shared with the scheduler are defined beside it
// (vk_scheduler_asc.cpp), which reads and resets them.

namespace {

// Decides which Vulkan barrier a buffer needs before its next use, and whether main-stream work
// must wait for asynchronous-compute work on the same bytes. GetBarrier brings in the state of the
// recording stream and hands the use to the plain or the smart rules, which update that state and
// return a barrier or nothing. Separately, NoteAscAccess stores compute ranges with their ticks,
// and NoteGfxAccess and NoteGfxWholeAccess test main-stream accesses against them and may raise
// g_main_wait_asc. Where newer compute work is on record, a main-stream access must be noted in
// the open tick before GetBarrier, which otherwise counts a miss.
constexpr u64 kShaderReadWrite = 0x60;
constexpr u64 kPageBits = 12;
constexpr u64 kGroupPages = 64;

} // namespace

// The map is created by the first RaiseMainWait, so a missing map and a missing address both mean
// 0 raises.
u64 AscRaisesOf(u64 guest_address) {
    if (!g_asc_raise_by_base) {
        return 0;
    }
    const auto it = g_asc_raise_by_base->find(guest_address);
    return it == g_asc_raise_by_base->end() ? 0 : it->second;
}

bool Buffer::SmartBarriersEnabled() {
    return Core::Switches::smart_buffer_barriers;
}

// The barrier runs from offset to the end of the buffer, so offset must not exceed size_bytes or
// the subtraction wraps.
vk::BufferMemoryBarrier2 Buffer::MakeBarrier(u64 src_stage, u64 src_access, u64 dst_stage,
                                             u64 dst_access, u64 offset) const {
    return vk::BufferMemoryBarrier2{vk::PipelineStageFlags2{src_stage},
                                    vk::AccessFlags2{src_access},
                                    vk::PipelineStageFlags2{dst_stage},
                                    vk::AccessFlags2{dst_access},
                                    0,
                                    0,
                                    Handle(),
                                    offset,
                                    size_bytes - offset};
}

SavedBarrierState Buffer::CurrentBarrierState() const {
    SavedBarrierState current;
    static_cast<BarrierScopeState&>(current) = state;
    current.access = access_mask;
    current.stage = stage_mask;
    return current;
}

bool Buffer::SameBarrierState(const SavedBarrierState& a, const SavedBarrierState& b) {
    return static_cast<const BarrierScopeState&>(a) == static_cast<const BarrierScopeState&>(b) &&
           a.access == b.access && a.stage == b.stage;
}

// Returns the barrier to record before this use, or nothing when none is needed. The state changes
// either way, so a caller that drops the result leaves the tracking ahead of the command buffer.
std::optional<vk::BufferMemoryBarrier2> Buffer::GetBarrier(u64 access, u64 stage, u32 offset,
                                                           const void* scope, u64 command) {
    // NoteAscDependency stamps asc_check_tick with the open tick. A different value here means
    // this main-stream use was not tested against compute work that is still above g_asc_known.
    if (g_asc_deps_active && g_record_stream == 0 && asc_record &&
        asc_record->newest_tick > g_asc_known && asc_check_tick != g_asc_open_tick) {
        const u64 n = ++g_asc_hook_miss;
        // Only counts that are powers of two are logged (1, 2, 4, 8 and so on), so a repeating
        // miss cannot flood the log.
        if (std::has_single_bit(n)) {
            LOG_CRITICAL(Render_Vulkan, "AscHookMiss: Buffer {:#x}+{:#x} (n={})", cpu_addr,
                         size_bytes, n);
        }
    }
    // The members hold the state of one stream and saved_state that of the other. Swapping on a
    // change of stream keeps accesses of one command stream from serving as the source of a
    // barrier in the other.
    if (g_record_stream != stream) {
        std::swap(state, static_cast<BarrierScopeState&>(saved_state));
        std::swap(access_mask, saved_state.access);
        std::swap(stage_mask, saved_state.stage);
        stream = g_record_stream;
    }
    if (AmdGpu::MtbConflict::g_enabled) {
        mtb.NoteUse(AmdGpu::MtbConflict::KindBuffer);
        // The copy is taken after the stream swap, so a change of stream alone does not count as a
        // write of the state.
        const SavedBarrierState before = CurrentBarrierState();
        auto barrier = SmartBarriersEnabled() ? SmartBarrier(access, stage, offset, scope, command)
                                              : PlainBarrier(access, stage, offset);
        if (!SameBarrierState(before, CurrentBarrierState())) {
            mtb.NoteWrite(AmdGpu::MtbConflict::KindBuffer);
        }
        return barrier;
    }
    if (SmartBarriersEnabled()) {
        return SmartBarrier(access, stage, offset, scope, command);
    }
    return PlainBarrier(access, stage, offset);
}

// Remembers just the last access and stage. A read after a different read therefore also gets a
// barrier, which the smart rules avoid.
std::optional<vk::BufferMemoryBarrier2> Buffer::PlainBarrier(u64 access, u64 stage, u64 offset) {
    // A repeated read needs nothing; a repeated write still waits for the
    // write before it.
    if (access == access_mask && stage == stage_mask && (access & kWriteAccessMask) == 0) {
        return std::nullopt;
    }
    const auto barrier = MakeBarrier(stage_mask, access_mask, stage, access, offset);
    access_mask = access;
    stage_mask = stage;
    return barrier;
}

// Tracks the last write, the reads since it and the stages a barrier has already made it visible
// to. A scope groups the uses of one caller-chosen key, so that its later uses can go without
// barriers of their own.
std::optional<vk::BufferMemoryBarrier2> Buffer::SmartBarrier(u64 access, u64 stage, u64 offset,
                                                             const void* scope, u64 command) {
    const u64 writes = access & kWriteAccessMask;
    // Clearing the key is enough to end the scope: a null key matches no later scope, so
    // scope_writes may keep its old value.
    if (scope == nullptr) {
        state.scope_key = nullptr;
        if (writes == 0) {
            return SmartRead(access, stage, offset);
        }
        // Every write waits for the previous write and the reads since it.
        const u64 source = (state.write_stages | state.read_stages) != 0
                               ? state.write_stages | state.read_stages
                               : kAllCommandsStage;
        const auto barrier = MakeBarrier(source, state.write_access, stage, access, offset);
        state.write_stages = stage;
        state.write_access = writes;
        // No barrier has made the new write visible yet, so the coverage starts empty and the next
        // read asks for one.
        state.read_stages = state.covered_stages = state.covered_access = 0;
        return barrier;
    }
    // A later command of the scope after a write of an earlier one runs
    // after it on the GPU only through a barrier: the scope starts again.
    const bool continues =
        scope == state.scope_key && (state.scope_writes == 0 || command == state.scope_command);
    if (continues) {
        // The read is only added to read_stages, so that the next write outside this scope waits
        // for it too.
        if (writes == 0) {
            state.read_stages |= stage;
            return std::nullopt;
        }
        // The same command already wrote in this scope and has its barrier. The new stage and
        // access join that write, so a later barrier waits for both.
        if (state.scope_writes != 0) {
            state.write_stages |= stage;
            state.write_access |= writes;
            return std::nullopt;
        }
        // The scope has only read so far, so its first write still needs a barrier against those
        // reads.
        return SmartWrite(access | kShaderReadWrite, stage, offset, command);
    }
    // A new scope asks for shader read and write at once, because its later uses may return
    // without a barrier. The variable writes was computed before this widening, so a read is still
    // treated as a read.
    access |= kShaderReadWrite;
    state.scope_key = scope;
    state.scope_writes = writes != 0 ? 1 : 0;
    return writes == 0 ? SmartRead(access, stage, offset)
                       : SmartWrite(access, stage, offset, command);
}

std::optional<vk::BufferMemoryBarrier2> Buffer::SmartRead(u64 access, u64 stage, u64 offset) {
    // Recorded even when no barrier follows, since the next write has to wait for this read.
    state.read_stages |= stage;
    // Covered means that barriers since the last write already reached these stages and access
    // bits. After a write, a first read in one stage gets a barrier and an identical second read
    // gets none.
    const bool covered =
        (stage & ~state.covered_stages) == 0 && (access & ~state.covered_access) == 0;
    if (covered || state.write_access == 0) {
        return std::nullopt;
    }
    state.covered_stages |= stage;
    state.covered_access |= access;
    return MakeBarrier(state.write_stages, state.write_access, stage, access, offset);
}

// Unlike a write without a scope, this one gives no barrier when neither a write nor a read is on
// record.
std::optional<vk::BufferMemoryBarrier2> Buffer::SmartWrite(u64 access, u64 stage, u64 offset,
                                                           u64 command) {
    std::optional<vk::BufferMemoryBarrier2> barrier;
    if (state.write_access != 0 || state.read_stages != 0) {
        const u64 source = (state.write_stages | state.read_stages) != 0
                               ? state.write_stages | state.read_stages
                               : kAllCommandsStage;
        barrier = MakeBarrier(source, state.write_access, stage, access, offset);
    }
    // Later uses compare their command with this one: the same command continues the scope,
    // another one starts it again.
    state.scope_writes = 1;
    state.scope_command = command;
    state.write_stages = stage;
    state.write_access = access & kWriteAccessMask;
    state.read_stages = state.covered_stages = state.covered_access = 0;
    return barrier;
}

// Keeps the access lists of two ticks, the current and the one before. The returned reference is
// to be used before the next tick change, which moves the lists around.
GfxTickAccesses& Buffer::GfxListFor(u64 tick) {
    if (!gfx_current) {
        gfx_current = std::make_unique<GfxTickAccesses>();
        gfx_current->tick = tick;
    }
    if (gfx_current->tick != tick) {
        // The older list is taken out before gfx_current moves into its place, and is then emptied
        // and reused for the new tick. With ticks 7 and 8 held, a call for 9 drops 7 and keeps 8.
        std::unique_ptr<GfxTickAccesses> reused = std::move(gfx_previous);
        if (!reused) {
            reused = std::make_unique<GfxTickAccesses>();
        }
        gfx_previous = std::move(gfx_current);
        reused->tick = tick;
        reused->whole = 0;
        reused->entries.clear();
        gfx_current = std::move(reused);
    }
    return *gfx_current;
}

void Buffer::NoteGfxAccess(u64 tick, u8 is_write, u64 address, u64 size, u8 site, const void* tag) {
    if (g_record_stream != 0) {
        return;
    }
    // The dependency test comes before the asc_bound test, as compute work on record matters even
    // if asc_bound is 0 now.
    NoteAscDependency(address, size, is_write);
    if (asc_bound == 0) {
        return;
    }
    GfxTickAccesses& list = GfxListFor(tick);
    if (list.whole != 0) {
        return;
    }
    const u64 end = address + size;
    auto& entries = list.entries;
    // Only the last eight entries are searched, which bounds the cost per access. An older
    // duplicate is merely stored again and does not change the answer of GfxConflict.
    const u64 recent = std::min<u64>(entries.size(), 8);
    for (u64 i = entries.size() - recent; i < entries.size(); ++i) {
        const GfxAccessEntry& entry = entries[i];
        // An entry makes the access redundant if it contains the range and is at least as strong:
        // a write stands for a read, but a read does not stand for a write.
        if (entry.start <= address && end <= entry.end && (entry.is_write != 0 || is_write == 0)) {
            return;
        }
    }
    if (!entries.empty()) {
        GfxAccessEntry& last = entries.back();
        // Adjacent accesses of one kind and site grow the last entry: [0x1000, 0x1100) followed by
        // 0x80 bytes at 0x1100 becomes [0x1000, 0x1180). The tag of the first access stays.
        if (last.is_write == is_write && last.site == site && last.end == address) {
            last.end = end;
            return;
        }
    }
    // A full list falls back to the whole buffer, so GfxConflict may report too many conflicts for
    // this tick but misses none.
    if (entries.size() >= GfxTickAccesses::kMaxEntries) {
        list.whole = 1;
        list.reason = static_cast<u8>(site + 100);
        return;
    }
    entries.push_back({address, end, is_write, site, tag});
}

void Buffer::NoteGfxWholeAccess(u64 tick, u8 reason) {
    if (g_record_stream != 0) {
        return;
    }
    // The whole buffer is tested as a write, the stricter kind, which conflicts with compute reads
    // as well as writes.
    NoteAscDependency(cpu_addr, size_bytes, 1);
    if (asc_bound == 0) {
        return;
    }
    GfxTickAccesses& list = GfxListFor(tick);
    if (list.whole == 0) {
        // The first reason of the tick stays.
        list.whole = 1;
        list.reason = reason;
    }
}

// Returns 1 for a conflict, 0 for none and -1 when no list of that tick is held, so callers must
// not treat the result as a plain bool.
int Buffer::GfxConflict(u64 tick, u64 address, u64 size, bool is_write) const {
    const GfxTickAccesses* list = gfx_previous && gfx_previous->tick == tick ? gfx_previous.get()
                                  : gfx_current && gfx_current->tick == tick ? gfx_current.get()
                                                                             : nullptr;
    if (list == nullptr) {
        return -1;
    }
    if (list->whole != 0) {
        return 1;
    }
    for (const GfxAccessEntry& entry : list->entries) {
        // Ranges are half-open, so touching ones do not overlap, and two reads never conflict.
        if (entry.start < address + size && address < entry.end &&
            (entry.is_write != 0 || is_write)) {
            return 1;
        }
    }
    return 0;
}

// Needs asc_record with its page arrays already sized. The range is clipped to the buffer and
// widened to whole pages, counted from cpu_addr.
void Buffer::MarkAscPages(u64 start, u64 end, bool is_write, u64 tick) {
    AscAccessRecord& record = *asc_record;
    start = std::max(start, cpu_addr);
    end = std::min(end, cpu_addr + size_bytes);
    if (start >= end) {
        return;
    }
    const u64 pages = record.page_read.size();
    const u64 first = (start - cpu_addr) >> kPageBits;
    // The last byte decides the last page: offsets 0x1800 to 0x3000 mark pages 1 and 2, not 3.
    const u64 last = std::min(pages - 1, (end - 1 - cpu_addr) >> kPageBits);
    auto& page_ticks = is_write ? record.page_write : record.page_read;
    auto& group_ticks = is_write ? record.group_write : record.group_read;
    for (u64 page = first; page <= last; ++page) {
        page_ticks[page] = std::max(page_ticks[page], tick);
        // A group holds the newest tick of its 64 pages, which lets NoteAscDependency test them in
        // one step.
        group_ticks[page / kGroupPages] = std::max(group_ticks[page / kGroupPages], tick);
    }
}

// Stores exact ranges until more than kMaxEntries are pending, then changes for good to ticks per
// page, which cost a fixed amount of memory and may report a conflict for neighbours within a
// page.
void Buffer::NoteAscAccess(u64 address, u64 size, u8 is_write, u64 tick) {
    if (!asc_record) {
        asc_record = std::make_unique<AscAccessRecord>();
    }
    AscAccessRecord& record = *asc_record;
    if (g_asc_known >= record.newest_tick) {
        record.entries.clear();
    }
    record.newest_tick = std::max(record.newest_tick, tick);
    if (is_write != 0) {
        record.newest_write_tick = std::max(record.newest_write_tick, tick);
    }
    if (record.per_page != 0) {
        MarkAscPages(address, address + size, is_write != 0, tick);
        return;
    }
    // Entries at or below g_asc_known can no longer raise a wait. Dropping them first makes room,
    // so only pending ranges can force the change to pages.
    std::erase_if(record.entries,
                  [](const AscAccessEntry& entry) { return entry.tick <= g_asc_known; });
    for (AscAccessEntry& entry : record.entries) {
        if (entry.start == address && entry.end == address + size && entry.is_write == is_write) {
            entry.tick = std::max(entry.tick, tick);
            return;
        }
    }
    if (record.entries.size() < AscAccessRecord::kMaxEntries) {
        record.entries.push_back({address, address + size, is_write, tick});
        return;
    }
    const u64 pages = (size_bytes + (u64{1} << kPageBits) - 1) >> kPageBits;
    const u64 groups = (pages + kGroupPages - 1) / kGroupPages;
    record.page_read.assign(pages, 0);
    record.page_write.assign(pages, 0);
    record.group_read.assign(groups, 0);
    record.group_write.assign(groups, 0);
    record.per_page = 1;
    ++g_asc_whole_buffers;
    // The stored ranges are replayed into the page arrays before the list is cleared, or their
    // pending ticks would be lost.
    for (const AscAccessEntry& entry : record.entries) {
        MarkAscPages(entry.start, entry.end, entry.is_write != 0, entry.tick);
    }
    record.entries.clear();
    if (size != 0) {
        MarkAscPages(address, address + size, is_write != 0, tick);
    }
}

// Overwrites the wait without comparing, so callers must first check that tick is above
// g_main_wait_asc.
void Buffer::RaiseMainWait(u64 tick) {
    g_main_wait_asc = tick;
    ++g_asc_raise_entry;
    if (!g_asc_raise_by_base) {
        g_asc_raise_by_base = std::make_unique<std::unordered_map<u64, u64>>();
    }
    ++(*g_asc_raise_by_base)[cpu_addr];
}

void Buffer::NoteAscDependency(u64 address, u64 size, u8 is_write) {
    asc_check_tick = g_asc_open_tick;
    // The quick way out: nothing is pending, or the access is a read and no compute write is
    // pending.
    if (!asc_record || g_asc_known >= asc_record->newest_tick ||
        (is_write == 0 && g_asc_known >= asc_record->newest_write_tick)) {
        return;
    }
    ++g_asc_dep_slow;
    const u64 end = address + size;
    const AscAccessRecord& record = *asc_record;
    if (record.per_page != 0) {
        const u64 start = std::max(address, cpu_addr);
        const u64 stop = std::min(end, cpu_addr + size_bytes);
        // Leaves when the page of start begins at or past stop, which also covers a range wholly
        // before or after the buffer. Otherwise stop - 1 lies in that page or a later one, and the
        // loop has a valid span.
        if (((start - cpu_addr) & ~((u64{1} << kPageBits) - 1)) + cpu_addr >= stop) {
            return;
        }
        const u64 first = (start - cpu_addr) >> kPageBits;
        const u64 last = (stop - 1 - cpu_addr) >> kPageBits;
        u64 newest = 0;
        for (u64 page = first; page <= last;) {
            // Whole groups are tested by their group tick. For pages 60 to 200, 60 to 63 go
            // singly, 64 to 191 as two groups and 192 to 200 singly: 15 steps instead of 141.
            if (page % kGroupPages == 0 && page + kGroupPages - 1 <= last) {
                const u64 group = page / kGroupPages;
                newest = std::max(newest, record.group_write[group]);
                if (is_write != 0) {
                    newest = std::max(newest, record.group_read[group]);
                }
                page += kGroupPages;
                continue;
            }
            newest = std::max(newest, record.page_write[page]);
            if (is_write != 0) {
                newest = std::max(newest, record.page_read[page]);
            }
            ++page;
        }
        if (newest > g_asc_known && g_main_wait_asc < newest) {
            RaiseMainWait(newest);
        }
        return;
    }
    for (const AscAccessEntry& entry : record.entries) {
        // Skips what needs no new wait: known ticks, ranges that do not overlap, a read against a
        // read, and ticks the current wait already includes. The loop so ends at the highest
        // conflicting tick.
        if (entry.tick <= g_asc_known || entry.start >= end || address >= entry.end ||
            (is_write == 0 && entry.is_write == 0) || g_main_wait_asc >= entry.tick) {
            continue;
        }
        RaiseMainWait(entry.tick);
    }
}

} // namespace VideoCore
