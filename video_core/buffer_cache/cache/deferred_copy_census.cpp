// The deferred-copy census (deferred_copy_census.h).
#include "video_core/buffer_cache/cache/deferred_copy_census.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "video_core/amdgpu/cp/guest_label.h"

namespace VideoCore {

namespace {

constexpr u64 kHashCombiner = 0x9E3779B97F4A7C15ull;

// Multiplying the tail before the XOR makes the order matter: a plain XOR would give 0 for any two
// equal halves and the same result when they are swapped.
u64 Combine(u64 head, u64 tail) {
    return head ^ (tail * kHashCombiner);
}

} // namespace

DeferredCopyCensusCounters& DeferredCopyCensus() {
    static DeferredCopyCensusCounters counters;
    return counters;
}

// Intersects the copy with the requested range. A copy of 0x3000 bytes at 0x1000, asked for 0x1800
// to 0x2800, gives offset 0x800 and size 0x1000.
CensusWindow CensusWindowOf(u64 guest_addr, u64 size, u64 begin, u64 end) {
    const u64 from = std::max(guest_addr, begin);
    const u64 to = std::min(guest_addr + size, end);
    // A window whose offset or length 32 bits cannot hold is left out:
    // cut, it would name another part of the copy.
    constexpr u64 kMost = 0xFFFF'FFFF;
    // The empty test comes first because to - from would wrap when the ranges do not meet.
    if (from >= to || from - guest_addr > kMost || to - from > kMost) {
        return {};
    }
    return {static_cast<u32>(from - guest_addr), static_cast<u32>(to - from)};
}

std::optional<u64> CensusHash(u64 address, u64 size, const CensusReader& read) {
    // Large enough for either form: a whole window of up to 1,024 bytes, or the two 512-byte
    // samples side by side.
    std::array<u8, kCensusWholeWindow> bytes;
    if (size <= kCensusWholeWindow) {
        if (!read(address, bytes.data(), size)) {
            return std::nullopt;
        }
        return XXH3_64bits(bytes.data(), size);
    }
    // A window of 4,096 bytes is read at offsets 0 and 3,584, so a change confined to the bytes
    // between does not alter the hash. The samples cannot overlap, as the size is above 1,024
    // here.
    u8* const head = bytes.data();
    u8* const tail = bytes.data() + kCensusSampleBytes;
    if (!read(address, head, kCensusSampleBytes) ||
        !read(address + size - kCensusSampleBytes, tail, kCensusSampleBytes)) {
        return std::nullopt;
    }
    return Combine(XXH3_64bits(head, kCensusSampleBytes), XXH3_64bits(tail, kCensusSampleBytes));
}

// Must keep the same threshold, sample positions and combining order as CensusHash. The two
// results are compared with each other, and any difference in method would count unchanged bytes
// as changed.
u64 CensusHashBytes(const u8* bytes, u64 size) {
    if (size <= kCensusWholeWindow) {
        return XXH3_64bits(bytes, size);
    }
    return Combine(XXH3_64bits(bytes, kCensusSampleBytes),
                   XXH3_64bits(bytes + size - kCensusSampleBytes, kCensusSampleBytes));
}

CensusAtQueue CensusQueue(u64 guest_addr, u64 size, u64 begin, u64 end, bool upload_ahead,
                          const CensusReader& read) {
    CensusAtQueue census;
    // Copies queued by an upload-ahead run are only tallied by kind, so no guest memory is read
    // for them.
    if (upload_ahead) {
        census.kind = DeferredCopyKind::UploadAhead;
        return census;
    }
    const CensusWindow window = CensusWindowOf(guest_addr, size, begin, end);
    // The kind stays None here; CountDeferredCopy still adds such a copy to the copy and byte
    // totals.
    if (window.size == 0) {
        return census;
    }
    const std::optional<u64> hash = CensusHash(guest_addr + window.offset, window.size, read);
    // The 0 stored after a failed read is not a marker, since a real hash may also be 0. The kind
    // tells them apart, and only Bound copies have their hash compared.
    census.hash = hash.value_or(0);
    census.kind = hash ? DeferredCopyKind::Bound : DeferredCopyKind::Unreadable;
    census.offset = window.offset;
    census.size = window.size;
    census.label = g_guest_label_seq.load(std::memory_order_relaxed);
    return census;
}

bool CensusReadGuest(u64 address, void* out, u64 size) {
    return runtime_memory_read_backing(address, out, size);
}

std::string DeferredCopyCensusLine(const DeferredCopyCensusCounters& c) {
    const auto v = [](const std::atomic<u64>& counter) {
        return counter.load(std::memory_order_relaxed);
    };
    return fmt::format(
        "DeferredCopyCensus: copies={} bytes={} upload_ahead={} unreadable={} | bound={} "
        "changed={} copied_after_label={} changed_after_label={} max_labels_between={}",
        v(c.copies), v(c.bytes), v(c.upload_ahead), v(c.unreadable), v(c.bound), v(c.changed),
        v(c.copied_after_label), v(c.changed_after_label), v(c.max_labels_between));
}

std::string DeferredCopyWarningLine(u64 guest_addr, u32 window_offset, u32 window_size,
                                    u64 labels_between) {
    return fmt::format("DeferredCopyCensus: bound guest bytes changed after a label: {:#x}+{:#x} "
                       "(labels between record and copy: {})",
                       guest_addr + window_offset, window_size, labels_between);
}

// Updates the counters and returns what should be logged, without logging itself. For a Bound copy
// it hashes the window again from host_dst, which must already hold the copied bytes, and compares
// that with the hash from queue time.
CensusNote CountDeferredCopy(DeferredCopyCensusCounters& c, const u8* host_dst, u64 size, u64 hash,
                             u64 label, u32 window_offset, u32 window_size, u32 kind,
                             u64 label_now) {
    CensusNote note;
    const u64 copies = c.copies.fetch_add(1, std::memory_order_relaxed) + 1;
    c.bytes.fetch_add(size, std::memory_order_relaxed);
    switch (static_cast<DeferredCopyKind>(kind)) {
    case DeferredCopyKind::UploadAhead:
        c.upload_ahead.fetch_add(1, std::memory_order_relaxed);
        break;
    case DeferredCopyKind::Unreadable:
        c.unreadable.fetch_add(1, std::memory_order_relaxed);
        break;
    case DeferredCopyKind::Bound: {
        c.bound.fetch_add(1, std::memory_order_relaxed);
        // The window was cut from the copy at queue time; a record whose
        // window does not lie inside it hashes as unchanged.
        const bool inside = window_size != 0 && u64{window_offset} + window_size <= size;
        const u64 copied = inside ? CensusHashBytes(host_dst + window_offset, window_size) : hash;
        const bool labelled = label_now != label;
        const bool changed = copied != hash;
        if (labelled) {
            c.copied_after_label.fetch_add(1, std::memory_order_relaxed);
        }
        if (changed) {
            c.changed.fetch_add(1, std::memory_order_relaxed);
        }
        if (labelled) {
            const u64 between = label_now - label;
            u64 seen = c.max_labels_between.load(std::memory_order_relaxed);
            // Raises the shared maximum without a lock. A failed exchange reloads seen, so the
            // loop ends once this value is stored or another thread has stored one at least as
            // large.
            while (between > seen && !c.max_labels_between.compare_exchange_weak(
                                         seen, between, std::memory_order_relaxed)) {
            }
            // Only a change with a label passed in between can warn. With label 100 at queue time
            // and 103 now, labels_between is 3; the first 24 such copies set warn, and later ones
            // are just counted.
            if (changed) {
                const u64 n = c.changed_after_label.fetch_add(1, std::memory_order_relaxed) + 1;
                note.warn = n <= kCensusMaxWarnings;
                note.labels_between = between;
            }
        }
        break;
    }
    case DeferredCopyKind::None:
        break;
    }
    // Uses this copy's own number from the fetch_add, so exactly one caller gets the summary for
    // each multiple, even when several threads count at once.
    note.summary = copies % kCensusSummaryEvery == 0;
    return note;
}

void NoteDeferredCopyCensus(u64 guest_addr, const u8* host_dst, u64 size, u64 hash, u64 label,
                            u32 window_offset, u32 window_size, u32 kind) {
    DeferredCopyCensusCounters& c = DeferredCopyCensus();
    const CensusNote note =
        CountDeferredCopy(c, host_dst, size, hash, label, window_offset, window_size, kind,
                          g_guest_label_seq.load(std::memory_order_relaxed));
    // The level is tested before the line is formatted, which spares building a string nobody
    // sees. The warning allowance is spent in CountDeferredCopy, so it runs down even while
    // warnings are switched off.
    if (note.warn && Common::Log::ShouldLog(Common::Log::Level::Warning)) {
        LOG_WARNING(
            Render, "{}",
            DeferredCopyWarningLine(guest_addr, window_offset, window_size, note.labels_between));
    }
    if (note.summary && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render, "{}", DeferredCopyCensusLine(c));
    }
}

TransferFormCounters& TransferForms() {
    static TransferFormCounters counters;
    return counters;
}

// Prints the totals whatever the copy count, so a run too short to reach a periodic summary still
// gets its census line.
void LogDeferredUploadReport() {
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    if (Core::Switches::deferred_copy_census) {
        LOG_INFO(Render, "{} (at the report)", DeferredCopyCensusLine(DeferredCopyCensus()));
    }
    // Either switch is enough to print all four form counters, so a form that was not used shows
    // as 0.
    if (Core::Switches::transfer_coalesce || Core::Switches::deferred_protect) {
        const TransferFormCounters& forms = TransferForms();
        const auto v = [](const std::atomic<u64>& counter) {
            return counter.load(std::memory_order_relaxed);
        };
        LOG_INFO(Render,
                 "TransferForms (at the report): buffer copies {} as transfers, {} between "
                 "barriers | deferred uploads {} as transfers, {} between barriers",
                 v(forms.copies_transfer), v(forms.copies_barrier), v(forms.uploads_transfer),
                 v(forms.uploads_barrier));
    }
}

} // namespace VideoCore
