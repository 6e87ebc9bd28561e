// The buffer range cache of member preparation: does the guest range
// [begin, end) lie inside the cached buffer a run's slot, stream or index
// range is bound to? Asked once per member and range when a run opens, so
// the buffer cache's ordinary lookup is kept off that path: a one-entry
// memo per asking place (the 40 slots, the 16 streams, the indices), then
// 16 remembered buffers {handle, guest begin, guest end} replaced
// round-robin once full, and only then the buffer cache
// (`VideoCore::BufferCache::NativeBufferAt`, through `Lookup`). Everything
// is forgotten when the buffer cache's buffer epoch moves (a buffer was
// created, grown or deleted), since a handle may then name another range.
// The cache belongs to the thread that executes the rasterizer's draws.
#pragma once

#include <array>

#include "common/types.h"

namespace Vulkan {

// A cached buffer as the range cache keeps it.
struct NativeRangeBuffer {
    u64 handle{}; // 0: free
    u64 begin{};  // guest address of the buffer's first byte
    u64 end{};    // one past its last byte
};

class NativeRangeCache {
public:
    static constexpr u32 kEntries = 16;
    // The memo places: slots 0..39, streams 40..55, the indices 56.
    static constexpr u32 kSlotMemo = 0;
    static constexpr u32 kStreamMemo = 40;
    static constexpr u32 kIndexMemo = 56;
    static constexpr u32 kMemos = 57;

    // Where the buffer cache's answer comes from: the cached buffer holding
    // [begin, end), or a zero handle.
    class Lookup {
    public:
        virtual ~Lookup() = default;
        virtual NativeRangeBuffer BufferAt(u64 begin, u64 end) = 0;
    };

    // Empties the cache when `epoch` is not the one it was filled under.
    void Sync(u64 epoch);
    // True, with the buffer's guest base in `base`, when [begin, end) lies
    // inside the buffer `handle` (non-zero; begin <= end, begin non-zero).
    // `memo` is the asking place (below kMemos).
    bool Holds(u32 memo, u64 handle, u64 begin, u64 end, Lookup& lookup, u64& base);
    void Clear();

    struct Counts {
        u64 memo_hits{};
        u64 entry_hits{};
        u64 lookups{};
        u64 misses{}; // the buffer cache found no buffer, another one, or a short one
    };
    const Counts& Statistics() const {
        return counts;
    }
    u32 Used() const {
        return used;
    }
    const NativeRangeBuffer& Entry(u32 i) const {
        return entries[i];
    }

private:
    static bool Inside(const NativeRangeBuffer& b, u64 handle, u64 begin, u64 end) {
        return b.handle == handle && begin >= b.begin && end <= b.end;
    }
    std::array<NativeRangeBuffer, kEntries> entries{};
    std::array<NativeRangeBuffer, kMemos> memos{};
    u32 used = 0;
    u32 victim = 0;
    u64 epoch = 0;
    bool filled = false;
    Counts counts{};
};

} // namespace Vulkan
