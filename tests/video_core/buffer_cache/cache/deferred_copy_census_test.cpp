// The deferred-copy census over a fake guest memory: the census window and
// kind of a queued copy (a table of windows and reads), the hash rule at the
// 1,024-byte bound, the counts at copy time with and without changed bytes
// and passed labels, the warning limit and the summary line's cadence.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <xxhash.h>

#include "video_core/amdgpu/cp/guest_label.h"
#include "video_core/buffer_cache/cache/deferred_copy_census.h"

namespace deferred_copy_census_test {
namespace {

using namespace VideoCore;

// The base lies above zero so that a row can start a copy below guest memory (kBase - 0x800)
// without the address wrapping. Readable addresses run from 0x10000 up to, but not including,
// 0x14000.
constexpr u64 kBase = 0x10000;
constexpr u64 kMemory = 0x4000;

// 16 KiB of guest bytes at kBase; reads outside it fail.
struct FakeGuest {
    std::vector<u8> bytes = std::vector<u8>(kMemory);
    FakeGuest() {
        for (u64 i = 0; i < kMemory; ++i) {
            // Without the i >> 8 term the pattern would repeat every 256 bytes, and a window
            // hashed at a wrong multiple of 0x100 would still match. With it, byte 0 is 0 and byte
            // 0x100 is 1.
            bytes[i] = static_cast<u8>(i * 7 + (i >> 8));
        }
    }
    CensusReader Reader() {
        // The lambda holds a pointer to this object, so a reader must not outlive its FakeGuest.
        return [this](u64 address, void* out, u64 size) {
            // A read is all or nothing: one that crosses either end fails and leaves `out`
            // untouched.
            if (address < kBase || address + size > kBase + kMemory) {
                return false;
            }
            std::memcpy(out, bytes.data() + (address - kBase), size);
            return true;
        };
    }
    // Does no bounds check, so the address must lie inside guest memory; the table test calls it
    // only for Bound rows.
    const u8* At(u64 address) const {
        return bytes.data() + (address - kBase);
    }
};

// Restates the hash rule on its own, so that the table does not check the census against its own
// code. For 1,025 bytes it takes bytes 0 to 511 and 513 to 1,024. The multiplier makes the order
// of the two halves count; with a bare XOR, equal halves would cancel to 0.
u64 Expected(const u8* p, u64 size) {
    if (size <= 1024) {
        return XXH3_64bits(p, size);
    }
    return XXH3_64bits(p, 512) ^ (XXH3_64bits(p + size - 512, 512) * 0x9E3779B97F4A7C15ull);
}

TEST(DeferredCopyCensus, WindowAndKindAtQueueTime) {
    FakeGuest guest;
    struct Row {
        const char* what;
        u64 addr, size; // the copy
        u64 begin, end; // the synchronisation's range
        bool upload_ahead;
        DeferredCopyKind kind;
        // Offset is counted from the start of the copy, not from the start of the range.
        u32 offset, window;
    };
    // The expected window is the overlap of two half-open ranges, so ranges that only touch give
    // None. For the range over the copy's end, 0x11000-0x12000 meets 0x11f00-0x13000 in
    // 0x11f00-0x12000: offset 0xf00, length 0x100. Unreadable rows still report their window. The
    // two long ones each leave one sampled end readable, so a failure at either end has to be
    // noticed.
    const Row rows[] = {
        {"copy inside the range", kBase, 0x1000, kBase, kBase + 0x2000, false,
         DeferredCopyKind::Bound, 0, 0x1000},
        {"range inside the copy", kBase, 0x1000, kBase + 0x800, kBase + 0x900, false,
         DeferredCopyKind::Bound, 0x800, 0x100},
        {"range over the copy's end", kBase + 0x1000, 0x1000, kBase + 0x1f00, kBase + 0x3000, false,
         DeferredCopyKind::Bound, 0xf00, 0x100},
        {"window of 1,024 bytes", kBase, 0x1000, kBase + 0x400, kBase + 0x800, false,
         DeferredCopyKind::Bound, 0x400, 1024},
        {"window of 1,025 bytes", kBase, 0x1000, kBase + 0x400, kBase + 0x801, false,
         DeferredCopyKind::Bound, 0x400, 1025},
        {"range ends where the copy starts", kBase + 0x1000, 0x1000, kBase, kBase + 0x1000, false,
         DeferredCopyKind::None, 0, 0},
        {"range starts where the copy ends", kBase, 0x1000, kBase + 0x1000, kBase + 0x2000, false,
         DeferredCopyKind::None, 0, 0},
        {"copy outside the range", kBase, 0x100, kBase + 0x3000, kBase + 0x3100, false,
         DeferredCopyKind::None, 0, 0},
        {"short window not readable", kBase + kMemory - 0x100, 0x200, kBase,
         kBase + kMemory + 0x100, false, DeferredCopyKind::Unreadable, 0, 0x200},
        {"long window whose tail is not readable", kBase + kMemory - 0x800, 0x1000, kBase,
         kBase + kMemory + 0x800, false, DeferredCopyKind::Unreadable, 0, 0x1000},
        {"long window whose head is not readable", kBase - 0x800, 0x1000, 0, ~u64{0}, false,
         DeferredCopyKind::Unreadable, 0, 0x1000},
        {"queued by upload-ahead", kBase, 0x1000, kBase, kBase + 0x1000, true,
         DeferredCopyKind::UploadAhead, 0, 0},
        {"window of 1 byte", kBase, 0x1000, kBase + 0xfff, kBase + 0x1000, false,
         DeferredCopyKind::Bound, 0xfff, 1},
        {"copy of 0 bytes", kBase, 0, kBase, kBase + 0x1000, false, DeferredCopyKind::None, 0, 0},
        {"range of 0 bytes", kBase, 0x1000, kBase + 0x10, kBase + 0x10, false,
         DeferredCopyKind::None, 0, 0},
        // A window that 32 bits cannot describe is left out, not cut: cut,
        // its offset or length wraps and another part of the copy is
        // hashed.
        {"window of 2^32 bytes", kBase, (u64{1} << 32) + 0x100, kBase, ~u64{0}, false,
         DeferredCopyKind::None, 0, 0},
        {"window of 2^32 + 0x100 bytes", kBase, (u64{1} << 32) + 0x100, kBase - 0x100, ~u64{0},
         false, DeferredCopyKind::None, 0, 0},
        {"window 2^32 bytes into the copy", kBase, (u64{1} << 32) + 0x2000,
         kBase + (u64{1} << 32) + 0x1000, ~u64{0}, false, DeferredCopyKind::None, 0, 0},
    };
    // A value other than zero, so that a label left at its default cannot pass the check below.
    g_guest_label_seq = 41;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CensusAtQueue at =
            CensusQueue(row.addr, row.size, row.begin, row.end, row.upload_ahead, guest.Reader());
        EXPECT_EQ(at.kind, row.kind);
        EXPECT_EQ(at.offset, row.offset);
        EXPECT_EQ(at.size, row.window);
        if (row.kind == DeferredCopyKind::Bound) {
            EXPECT_EQ(at.hash, Expected(guest.At(row.addr + row.offset), row.window));
            EXPECT_EQ(at.label, 41u);
        } else {
            // Holds also when one end of a long window could be read: no half-made hash may
            // remain.
            EXPECT_EQ(at.hash, 0u);
        }
    }
}

// At 1,024 bytes the window is hashed whole: a byte in the middle counts.
// At 1,025 only the first and last 512 bytes do.
TEST(DeferredCopyCensus, HashRuleAtTheBound) {
    FakeGuest guest;
    std::vector<u8> bytes(guest.bytes.begin(), guest.bytes.begin() + 0x1000);
    const u64 whole = CensusHashBytes(bytes.data(), 1024);
    const u64 sampled = CensusHashBytes(bytes.data(), 1025);
    // The hash through the reader must equal the hash of the same bytes in plain memory, or
    // unchanged copies would be counted as changed.
    EXPECT_EQ(CensusHash(kBase, 1024, guest.Reader()), whole);
    EXPECT_EQ(CensusHash(kBase, 1025, guest.Reader()), sampled);
    // Byte 512 is the only one a 1,025-byte window skips, between the head (0 to 511) and the tail
    // (513 to 1,024).
    bytes[512] ^= 1;
    EXPECT_NE(CensusHashBytes(bytes.data(), 1024), whole);
    EXPECT_EQ(CensusHashBytes(bytes.data(), 1025), sampled);
    // Byte 1,024 is the last of the tail. Byte 512 is still altered, but the check above has shown
    // that it does not affect this hash.
    bytes[1024] ^= 1;
    EXPECT_NE(CensusHashBytes(bytes.data(), 1025), sampled);
}

// Copy time: the bytes against the queue-time hash, the labels since.
TEST(DeferredCopyCensus, CountsAtCopyTime) {
    FakeGuest guest;
    const u64 addr = kBase + 0x1000;
    const u64 hash = CensusHashBytes(guest.At(addr) + 0x100, 0x200);
    std::vector<u8> changed(guest.At(addr), guest.At(addr) + 0x1000);
    // Inside the window, which covers 0x100 to 0x2ff of the copy.
    changed[0x150] ^= 0xff;
    std::vector<u8> outside(guest.At(addr), guest.At(addr) + 0x1000);
    outside[0x50] ^= 0xff; // before the window: not seen
    const u32 bound = static_cast<u32>(DeferredCopyKind::Bound);

    // Shared by all the calls below; the summary line at the end checks their running totals.
    DeferredCopyCensusCounters c;
    struct Row {
        const char* what;
        const u8* bytes;
        u64 label_now;
        bool warn;
        u64 between;
    };
    // Each record was queued at label 10. Only a copy both changed and later than a label warns
    // and reports the distance, here 13 - 10 = 3. Unchanged copies after a label report 0, yet
    // still count as copied_after_label.
    const Row rows[] = {
        {"same bytes, no label", guest.At(addr), 10, false, 0},
        {"same bytes after a label", guest.At(addr), 12, false, 0},
        {"changed bytes, no label", changed.data(), 10, false, 0},
        {"changed bytes after three labels", changed.data(), 13, true, 3},
        {"changed outside the window", outside.data(), 11, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CensusNote note =
            CountDeferredCopy(c, row.bytes, 0x1000, hash, 10, 0x100, 0x200, bound, row.label_now);
        EXPECT_EQ(note.warn, row.warn);
        EXPECT_EQ(note.labels_between, row.between);
        EXPECT_FALSE(note.summary);
    }
    CountDeferredCopy(c, guest.At(addr), 0x40, 0, 0, 0, 0,
                      static_cast<u32>(DeferredCopyKind::UploadAhead), 10);
    CountDeferredCopy(c, guest.At(addr), 0x40, 0, 0, 0, 0,
                      static_cast<u32>(DeferredCopyKind::Unreadable), 10);
    CountDeferredCopy(c, guest.At(addr), 0x40, 0, 0, 0, 0, static_cast<u32>(DeferredCopyKind::None),
                      10);
    // A bound record whose window does not lie in its copy counts as unchanged.
    CountDeferredCopy(c, guest.At(addr), 0x100, hash, 10, 0x100, 0x200, bound, 10);
    // Bytes are 5 x 0x1000 + 3 x 0x40 + 0x100 = 20,928. The six bound copies are the five rows and
    // the last call; rows two, four and five were copied after a label.
    EXPECT_EQ(DeferredCopyCensusLine(c),
              "DeferredCopyCensus: copies=9 bytes=20928 upload_ahead=1 unreadable=1 | bound=6 "
              "changed=2 copied_after_label=3 changed_after_label=1 max_labels_between=3");
    // The printed address is that of the window, 0x11000 + 0x100, not of the copy.
    EXPECT_EQ(DeferredCopyWarningLine(addr, 0x100, 0x200, 3),
              "DeferredCopyCensus: bound guest bytes changed after a label: 0x11100+0x200 "
              "(labels between record and copy: 3)");
}

// The first 24 changed-after-label copies warn; the summary is due at every
// 262,144th copy, whatever its kind.
TEST(DeferredCopyCensus, WarningLimitAndSummaryCadence) {
    DeferredCopyCensusCounters c;
    const u8 bytes[4] = {1, 2, 3, 4};
    const u32 bound = static_cast<u32>(DeferredCopyKind::Bound);
    u64 warnings = 0;
    for (u32 i = 0; i < 30; ++i) {
        // The recorded hash of 0 does not match these bytes, so each copy counts as changed, with
        // 1 to 30 labels passed since label 5.
        warnings += CountDeferredCopy(c, bytes, 4, 0, 5, 0, 4, bound, 6 + i).warn ? 1 : 0;
    }
    EXPECT_EQ(warnings, kCensusMaxWarnings);
    // The limit silences warnings only; the counters go on past it.
    EXPECT_EQ(c.changed_after_label.load(), 30u);
    EXPECT_EQ(c.max_labels_between.load(), 30u);
    std::vector<u64> due;
    // Starts after the 30 copies above, so n is the ordinal of the copy being counted, and ends
    // one past the second summary to catch one that comes late.
    for (u64 n = c.copies.load() + 1; n <= 2 * kCensusSummaryEvery + 1; ++n) {
        if (CountDeferredCopy(c, bytes, 4, 0, 0, 0, 0, 0, 0).summary) {
            due.push_back(n);
        }
    }
    EXPECT_EQ(due, (std::vector<u64>{kCensusSummaryEvery, 2 * kCensusSummaryEvery}));
}

} // namespace
} // namespace deferred_copy_census_test
