// Upload-ahead (ORVANE_UPLOAD_AHEAD) and the transfer statistics
// (ORVANE_UPLOAD_AHEAD_STATS): the process-wide counters the statistics line
// prints and the thread's upload-ahead flag. The operations are members of
// BufferCache (buffer_upload_ahead.cpp).
#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace VideoCore {

struct UploadAheadCounters {
    std::atomic<u64> uploads{0};
    std::atomic<u64> bytes{0};
    std::atomic<u64> copies{0};
    std::atomic<u64> transfers{0};
    std::atomic<u64> adjacent{0};
    // By the CPU-modified pages among the 64 after an upload: 0, 1, 2-3,
    // 4-7, 8-15, 16-31, 32-63, 64.
    std::array<std::atomic<u64>, 8> ahead{};
    // By the first CPU-modified page after it: 1, 2-4, 5-16, none or beyond.
    std::array<std::atomic<u64>, 4> first_gap{};
    // The stream and its recorded-command count at the end of the last
    // transfer (all ones: none yet).
    std::atomic<u32> noted_stream{~u32{0}};
    std::atomic<u64> noted_count{~u64{0}};
    // Upload-ahead synchronisations and the bytes they uploaded.
    std::atomic<u64> ahead_calls{0};
    std::atomic<u64> ahead_bytes{0};
};

UploadAheadCounters& UploadAheadStats();

// Set while an upload-ahead synchronisation runs on the thread.
inline thread_local bool t_upload_ahead = false;

// The ahead bucket of n modified pages (0 to 64) and the first-gap bucket of
// the first modified page's position (1 to 64, 0 for none).
constexpr u32 UploadAheadBucket(u32 modified) {
    if (modified == 0) {
        return 0;
    }
    if (modified >= 64) {
        return 7;
    }
    u32 length = 0;
    for (u32 n = modified; n != 0; n >>= 1) {
        ++length;
    }
    return length < 6 ? length : 6;
}
constexpr u32 FirstGapBucket(u32 first) {
    if (first == 1) {
        return 0;
    }
    if (first >= 2 && first <= 4) {
        return 1;
    }
    if (first >= 5 && first <= 16) {
        return 2;
    }
    return 3;
}

} // namespace VideoCore
