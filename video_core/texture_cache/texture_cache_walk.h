// The region walk shared by the cache's searches over a guest range: each
// image overlapping the range is visited once, through its Picked flag,
// which is cleared again before the walk returns. Cache lock held.
#pragma once

#include <algorithm>

#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

template <typename Func>
void TextureCache::ForEachImageInRegion(u64 begin, u64 end, Func&& func) {
    end = std::min(end, kAddressLimit);
    if (begin >= end) {
        return;
    }
    VisitList visited;
    for (u64 page = begin >> kPageBits; page <= (end - 1) >> kPageBits; ++page) {
        const PageList* list = FindPageList(page);
        if (list == nullptr) {
            continue;
        }
        // The action may free images; walk a copy of the list.
        const PageList ids = *list;
        for (const u32 index : ids) {
            const Common::SlotId id{index};
            Image& image = slot_images[id];
            if ((image.flags & ImageFlagBits::Picked) != 0) {
                continue;
            }
            const u64 address = image.info.guest_address;
            if (address < end && address + image.info.guest_size > begin) {
                image.flags |= ImageFlagBits::Picked;
                visited.push_back(id);
                func(id, image);
            }
        }
    }
    for (const Common::SlotId id : visited) {
        slot_images[id].flags &= ~ImageFlagBits::Picked;
    }
}

} // namespace VideoCore
