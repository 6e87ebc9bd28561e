// The A2 route's slot-verify map (mode 2): the material blocks a stretch
// would have written into the GPU-direct records, filed by the back when it
// resolves a stretch's materials without replaying it, so that the draw
// path writing the same records can compare what it writes.
#pragma once

#include <array>
#include <mutex>
#include <span>
#include <unordered_map>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_a2.h"

namespace Vulkan::A2 {

// A map above this many entries is emptied before the next stretch files.
inline constexpr size_t kSlotVerifyLimit = 200'000;
// Mismatch lines printed per statistics window.
inline constexpr u64 kSlotVerifyWarnings = 16;

struct SlotVerifyEntry {
    std::array<u8, 128> block{};
    std::array<u32, 2> pair{};
};

class SlotVerifyMap {
public:
    // The key of GPU-direct record `index` of the ring named by `record_id`.
    static constexpr u64 Key(u32 record_id, u32 index) {
        return (u64{record_id} << 32) | index;
    }

    // Files one stretch: every patch entry whose draw index is below
    // `draws` gets its draw's block and material pair (found or created).
    // A map holding more than kSlotVerifyLimit entries is emptied first;
    // returns the number of entries dropped that way.
    u64 FileStretch(std::span<const SlotWrite> writes, u32 draws,
                    std::span<const std::array<u8, 128>, 8> blocks,
                    std::span<const std::array<u32, 2>, 8> pairs);

    // The draw path wrote `block` and `pair` into record `index` of
    // `record_id`: compared with the filed entry, if any, which is then
    // forgotten. False on a mismatch (counted, and logged at most
    // kSlotVerifyWarnings times a window); true when equal or not filed.
    bool Compare(u32 record_id, u32 index, std::span<const u8, 128> block, std::array<u32, 2> pair);

    struct Counts {
        u64 compared = 0;
        u64 bad = 0;
        u64 size = 0;
    };
    // The window's comparisons and mismatches (then cleared) and the map's
    // current size.
    Counts TakeWindow();
    size_t Size() const;
    const SlotVerifyEntry* Find(u32 record_id, u32 index) const;
    void Clear();

private:
    mutable std::mutex mutex;
    std::unordered_map<u64, SlotVerifyEntry> entries;
    u64 compared = 0;
    u64 bad = 0;
};

// The process's map (the renderer has one back).
SlotVerifyMap& GetSlotVerifyMap();

} // namespace Vulkan::A2
