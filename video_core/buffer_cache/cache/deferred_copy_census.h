// The deferred-copy census (ORVANE_DEFERRED_COPY_CENSUS): how often the guest
// bytes of a deferred upload changed between the moment the
// command-processor thread queued the copy and the moment the recording
// thread read them. A copy's census window is the part of it that lies in
// the range its synchronisation was asked for; its bytes are hashed at
// queue time and again from the staging memory at copy time.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "common/types.h"

namespace VideoCore {

enum class DeferredCopyKind : u32 {
    None = 0,        // census off, or the copy lies outside its call's range
    Bound = 1,       // the window was hashed
    UploadAhead = 2, // queued by an upload-ahead synchronisation
    Unreadable = 3,  // reading the window failed when the copy was queued
};

// Whole windows up to this many bytes are hashed; longer ones by their
// first and last kCensusSampleBytes.
inline constexpr u64 kCensusWholeWindow = 1024;
inline constexpr u64 kCensusSampleBytes = 512;
// A summary line every this many copies; at most this many warnings.
inline constexpr u64 kCensusSummaryEvery = 262144;
inline constexpr u64 kCensusMaxWarnings = 24;

// Counters for the life of the process.
struct DeferredCopyCensusCounters {
    std::atomic<u64> copies{0};
    std::atomic<u64> bytes{0};
    std::atomic<u64> upload_ahead{0};
    std::atomic<u64> unreadable{0};
    std::atomic<u64> bound{0};
    std::atomic<u64> changed{0};
    std::atomic<u64> copied_after_label{0};
    std::atomic<u64> changed_after_label{0};
    std::atomic<u64> max_labels_between{0};
};

DeferredCopyCensusCounters& DeferredCopyCensus();

// The census window of a copy of [guest_addr, guest_addr + size) in a
// synchronisation asked for [begin, end): offset from guest_addr and
// length, 0 length when they do not meet or when the offset or the length
// passes 32 bits.
struct CensusWindow {
    u32 offset = 0;
    u32 size = 0;
};
CensusWindow CensusWindowOf(u64 guest_addr, u64 size, u64 begin, u64 end);

// Reads `size` guest bytes at `address` into `out`; false when it cannot.
using CensusReader = std::function<bool(u64 address, void* out, u64 size)>;

// The window's hash: XXH3-64 of the whole window up to 1,024 bytes, else of
// its first and last 512 bytes combined. Empty when a read fails.
std::optional<u64> CensusHash(u64 address, u64 size, const CensusReader& read);
// The same over bytes in host memory.
u64 CensusHashBytes(const u8* bytes, u64 size);

// What the census stores with a queued copy.
struct CensusAtQueue {
    u64 hash = 0;
    u64 label = 0;
    u32 offset = 0;
    u32 size = 0;
    DeferredCopyKind kind = DeferredCopyKind::None;
};
// Queue time: the kind, window and hash of a copy, and the guest-label
// count now. `upload_ahead` is set while an upload-ahead run queues it.
CensusAtQueue CensusQueue(u64 guest_addr, u64 size, u64 begin, u64 end, bool upload_ahead,
                          const CensusReader& read);
// The runtime's guest-copy path, the reader of the product.
bool CensusReadGuest(u64 address, void* out, u64 size);

// Copy time, with the bytes just copied at `host_dst`: counts the copy and,
// for a bound window, whether its bytes changed and guest labels passed;
// logs the warning and the summary line when they are due.
void NoteDeferredCopyCensus(u64 guest_addr, const u8* host_dst, u64 size, u64 hash, u64 label,
                            u32 window_offset, u32 window_size, u32 kind);

// What one copy's count calls for.
struct CensusNote {
    bool summary = false; // the copy count reached a multiple of 262,144
    bool warn = false;    // one of the first 24 bound windows changed after a label
    u64 labels_between = 0;
};
// The count of one copy into `counters`, the guest-label count being
// `label_now` (NoteDeferredCopyCensus with the process's counters).
CensusNote CountDeferredCopy(DeferredCopyCensusCounters& counters, const u8* host_dst, u64 size,
                             u64 hash, u64 label, u32 window_offset, u32 window_size, u32 kind,
                             u64 label_now);

// The summary line with the counters now, and the warning of one copy.
std::string DeferredCopyCensusLine(const DeferredCopyCensusCounters& counters);
std::string DeferredCopyWarningLine(u64 guest_addr, u32 window_offset, u32 window_size,
                                    u64 labels_between);

// The command processor's buffer copies and the deferred uploads, by the
// form of their recorded command: the transfer form (ORVANE_TRANSFER_COALESCE)
// or between barriers.
struct TransferFormCounters {
    std::atomic<u64> copies_transfer{0};
    std::atomic<u64> copies_barrier{0};
    std::atomic<u64> uploads_transfer{0};
    std::atomic<u64> uploads_barrier{0};
};
TransferFormCounters& TransferForms();

// At the run's report, at Info under Render: the census line with the run's
// counts (with ORVANE_DEFERRED_COPY_CENSUS) and the copies and deferred
// uploads by form (with ORVANE_TRANSFER_COALESCE or ORVANE_DEFERRED_PROTECT).
void LogDeferredUploadReport();

} // namespace VideoCore
