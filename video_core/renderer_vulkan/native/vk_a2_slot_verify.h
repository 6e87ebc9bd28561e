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
#include "video_core/renderer_vulkan/native/vk_native_gpu_ring.h"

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

    // The draw path wrote the 32 bindless words `words` into record
    // `position` of the GPU-direct ring `tag` (BindlessRingWrite, mapped
    // ring or not): in A2 mode 2 the write is kept as the last ring write
    // and counted, and compared with the filed entry, if any, which is then
    // forgotten: its first image-count words from word 0 and its
    // sampler-count words from `block_images`. False on a difference
    // (counted with the compares, logged at most kSlotVerifyWarnings times a
    // window); true when equal, not filed, or outside mode 2.
    bool RingWrite(u32 tag, u32 position, std::span<const u32, 32> words, u32 block_images);
    // Whether ring writes are checked: the A2 route turns it on in mode 2.
    void SetRingChecks(bool on) {
        ring_checks = on;
    }
    struct LastRingWrite {
        u32 tag = 0;
        u32 position = 0;
        std::array<u32, 32> words{};
        u64 count = 0;
    };
    LastRingWrite LastWrite() const;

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
    bool ring_checks = false;
    LastRingWrite last_write;
};

// The process's map (the renderer has one back).
SlotVerifyMap& GetSlotVerifyMap();

} // namespace Vulkan::A2
