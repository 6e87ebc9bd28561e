// The buffer range cache of member preparation (see vk_native_range_cache.h).
#include "video_core/renderer_vulkan/native/vk_native_range_cache.h"

namespace Vulkan {

// Tells whether a guest range lies in a given buffer, asking the place's memo, the remembered
// buffers and the lookup in turn. Sync has to come before Holds whenever the epoch may have moved,
// since Holds does not compare epochs. Clear leaves the counts alone.
void NativeRangeCache::Sync(u64 epoch_) {
    if (!filled || epoch_ != epoch) {
        Clear();
        epoch = epoch_;
        filled = true;
    }
}

void NativeRangeCache::Clear() {
    entries = {};
    memos = {};
    used = 0;
    victim = 0;
}

bool NativeRangeCache::Holds(u32 memo, u64 handle, u64 begin, u64 end, Lookup& lookup, u64& base) {
    if (handle == 0 || begin == 0 || end < begin || memo >= kMemos) {
        return false;
    }
    NativeRangeBuffer& remembered = memos[memo];
    if (Inside(remembered, handle, begin, end)) {
        ++counts.memo_hits;
        base = remembered.begin;
        return true;
    }
    for (u32 i = 0; i < used; ++i) {
        if (Inside(entries[i], handle, begin, end)) {
            ++counts.entry_hits;
            // Refreshes the memo, so the next member asking from this place can stop at the first
            // test.
            remembered = entries[i];
            base = entries[i].begin;
            return true;
        }
    }
    ++counts.lookups;
    const NativeRangeBuffer found = lookup.BufferAt(begin, end);
    // A failed answer is not remembered, so the same question goes to the lookup again.
    if (!Inside(found, handle, begin, end)) {
        ++counts.misses;
        return false;
    }
    if (used < kEntries) {
        entries[used++] = found;
    } else {
        entries[victim] = found;
        victim = (victim + 1) % kEntries;
    }
    remembered = found;
    base = found.begin;
    return true;
}

} // namespace Vulkan
