/*
 * Holds the expected contents of ring records until the real write arrives. FileStretch stores
 * them, and Compare or RingWrite looks one up by ring and index, checks it and erases it, so each
 * filing is checked at most once. Both checks share the counters, which TakeWindow reports and
 * resets. The mutex guards the entries, the counters and the last ring write.
 */
#include "video_core/renderer_vulkan/native/vk_a2_slot_verify.h"

#include <algorithm>
#include <cstring>

#include "common/logging/log.h"

namespace Vulkan::A2 {

u64 SlotVerifyMap::FileStretch(std::span<const SlotWrite> writes, u32 draws,
                               std::span<const std::array<u8, 128>, 8> blocks,
                               std::span<const std::array<u32, 2>, 8> pairs) {
    std::scoped_lock lock{mutex};
    u64 dropped = 0;
    // Checked before filing, so the map may exceed the limit by one stretch. Writes whose entries
    // were dropped later count as not filed, not as mismatches.
    if (entries.size() > kSlotVerifyLimit) {
        dropped = entries.size();
        entries.clear();
    }
    for (const SlotWrite& w : writes) {
        // Both bounds matter: draws may be larger than the eight blocks, so with 12 draws variant
        // 9 is still skipped.
        if (w.variant >= draws || w.variant >= blocks.size()) {
            continue;
        }
        // Filing a key again overwrites the older entry; the last write of a stretch wins.
        SlotVerifyEntry& entry = entries[Key(w.tag, w.slot)];
        entry.block = blocks[w.variant];
        entry.pair = pairs[w.variant];
    }
    return dropped;
}

bool SlotVerifyMap::Compare(u32 record_id, u32 index, std::span<const u8, 128> block,
                            std::array<u32, 2> pair) {
    std::scoped_lock lock{mutex};
    const auto found = entries.find(Key(record_id, index));
    if (found == entries.end()) {
        return true;
    }
    ++compared;
    const SlotVerifyEntry& entry = found->second;
    const bool same =
        std::memcmp(entry.block.data(), block.data(), block.size()) == 0 && entry.pair == pair;
    // The counter rises only on a mismatch, and goes on past the log limit: the 17th is counted
    // but not printed.
    if (!same && ++bad <= kSlotVerifyWarnings) {
        u32 first = 0;
        // Ends at 128 when the blocks are equal and only the pair differs.
        while (first < block.size() && entry.block[first] == block[first]) {
            ++first;
        }
        LOG_WARNING(Render,
                    "A2 verify: slot {:#x}/{} differs from its stretch (first block byte "
                    "{}, pair {:#x}/{:#x} against the stretch's {:#x}/{:#x})",
                    record_id, index, first, pair[0], pair[1], entry.pair[0], entry.pair[1]);
    }
    entries.erase(found);
    return same;
}

bool SlotVerifyMap::RingWrite(u32 tag, u32 position, std::span<const u32, 32> words,
                              u32 block_images) {
    if (!ring_checks) {
        return true;
    }
    std::scoped_lock lock{mutex};
    // Recorded before the lookup, so writes without a filed entry are kept and counted too.
    last_write.tag = tag;
    last_write.position = position;
    std::copy(words.begin(), words.end(), last_write.words.begin());
    ++last_write.count;
    const auto found = entries.find(Key(tag, position));
    if (found == entries.end()) {
        return true;
    }
    ++compared;
    const SlotVerifyEntry& entry = found->second;
    std::array<u32, 32> expected{};
    std::memcpy(expected.data(), entry.block.data(), sizeof(expected));
    // Only used words are compared, clamped to the 32 available. With block_images 16 and pair {4,
    // 2} these are words 0-3 and 16-17; with block_images 30 and five samplers only words 30 and
    // 31 remain for the samplers.
    const u32 images = std::min<u32>(entry.pair[0], 32);
    const u32 first_sampler = std::min<u32>(block_images, 32);
    const u32 samplers = std::min<u32>(entry.pair[1], 32 - first_sampler);
    const bool same =
        std::equal(words.begin(), words.begin() + images, expected.begin()) &&
        std::equal(words.begin() + first_sampler, words.begin() + first_sampler + samplers,
                   expected.begin() + first_sampler);
    if (!same && ++bad <= kSlotVerifyWarnings) {
        LOG_WARNING(Render,
                    "A2 verify: slot words differ (tag {:#x} idx {}, {} images {} samplers)", tag,
                    position, entry.pair[0], entry.pair[1]);
    }
    // Must come last, as entry refers into the map and the log line still reads it.
    entries.erase(found);
    return same;
}

SlotVerifyMap::LastRingWrite SlotVerifyMap::LastWrite() const {
    std::scoped_lock lock{mutex};
    return last_write;
}

SlotVerifyMap::Counts SlotVerifyMap::TakeWindow() {
    std::scoped_lock lock{mutex};
    const Counts counts{compared, bad, entries.size()};
    // Resetting bad also allows a new set of warnings; filed entries stay for the next window.
    compared = 0;
    bad = 0;
    return counts;
}

size_t SlotVerifyMap::Size() const {
    std::scoped_lock lock{mutex};
    return entries.size();
}

const SlotVerifyEntry* SlotVerifyMap::Find(u32 record_id, u32 index) const {
    std::scoped_lock lock{mutex};
    const auto found = entries.find(Key(record_id, index));
    return found == entries.end() ? nullptr : &found->second;
}

// The last ring write and the ring-check switch are left as they are.
void SlotVerifyMap::Clear() {
    std::scoped_lock lock{mutex};
    entries.clear();
    compared = 0;
    bad = 0;
}

SlotVerifyMap& GetSlotVerifyMap() {
    static SlotVerifyMap map;
    return map;
}

} // namespace Vulkan::A2
