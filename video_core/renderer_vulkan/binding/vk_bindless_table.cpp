/*
 * Turns the images and samplers of a draw into slot numbers of the current descriptor copy.
 * Resolve makes a pass over the request; each resource goes first to a hashed cache, then to a
 * slot map, and only then takes a new slot and has its descriptor written. When a pass reports
 * Full, Rotate moves to the next copy and the pass is repeated once from the start. Commit stamps
 * the copy with a tick, which later decides whether Rotate may reuse it, so it belongs after a
 * successful Resolve and before the next rotation.
 */
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"

#include <atomic>
#include <cstring>

#include <x86intrin.h>

namespace Vulkan {

namespace A2 {

namespace {
// Mirrors current_copy after each Rotate; both start at 0. Relaxed order publishes the index
// alone, so a reader learns nothing about Rotate's other writes.
std::atomic<u32> g_bindless_cur{0};
} // namespace

u32 BindlessCurrent() {
    return g_bindless_cur.load(std::memory_order_relaxed);
}

} // namespace A2

namespace {

constexpr u64 kBindlessFnvPrime = 0x100000001B3ull;
constexpr u32 kBindlessBadFlags = 0x87; // dirty (0x01, 0x02, 0x04) or picked (0x80)
constexpr u32 kBindlessRegistered = 0x40;

u64 BindlessCycles() {
    return __rdtsc();
}

} // namespace

// Example: patch 0x0000020000000E00 has mask 0xE00 and value 0x200, so bits 9 to 11 become 1. The
// value is not masked, so any bit of it outside the mask would be set too. The ratio is cleared
// last, so a patch cannot bring it back.
std::array<u32, 4> BindlessSamplerSharp(std::array<u32, 4> ssharp, u64 patch, bool clear_aniso) {
    if (patch != 0) {
        const u32 mask = static_cast<u32>(patch);
        const u32 value = static_cast<u32>(patch >> 32);
        ssharp[0] = (ssharp[0] & ~mask) | value;
    }
    if (clear_aniso) {
        ssharp[0] &= ~(0x7u << 9);
    }
    return ssharp;
}

// Tests both 4-bit level fields, bits 44 to 51, at once: a last level of 3 over a base of 0
// already makes the result false.
bool BindlessSingleLevel(const std::array<u64, 4>& tsharp) {
    return ((tsharp[1] >> 44) & 0xFF) == 0;
}

BindlessTable::BindlessTable(BindlessServices& services_, const Limits& limits_)
    : services{services_}, limits{limits_} {
    // Keeps kBlock - block_images in ResolveOnce from wrapping: a limit of 40 becomes 32, which
    // leaves no room for samplers.
    limits.block_images = std::min(limits.block_images, kBlock);
    hit_lru_ids.reserve(kBlock);
}

// Mixes the key and both halves of each qword, then folds high bits down before masking. The mask
// works because the cache size is a power of two (16384 gives 0x3FFF). A collision costs only a
// miss, as ResolveImage compares the full key and T#.
u32 BindlessTable::ImageIndex(u64 key, const std::array<u64, 4>& tsharp) {
    u64 h = key * 0x9E3779B97F4A7C15ull;
    for (const u64 qword : tsharp) {
        h = (h ^ static_cast<u32>(qword)) * kBindlessFnvPrime;
        h = (h ^ static_cast<u32>(qword >> 32)) * kBindlessFnvPrime;
    }
    return static_cast<u32>((h ^ (h >> 29)) & (kImageCacheSize - 1));
}

u32 BindlessTable::SamplerIndex(const std::array<u32, 4>& ssharp) {
    u64 h = 0xC2B2AE3D27D4EB4Full;
    for (const u32 dword : ssharp) {
        h = (h ^ dword) * kBindlessFnvPrime;
    }
    return static_cast<u32>((h ^ (h >> 29)) & (kSamplerCacheSize - 1));
}

bool BindlessTable::Resolve(const Request& request, Output& out, bool may_rotate) {
    switch (ResolveOnce(request, out)) {
    case Step::Done:
        return true;
    case Step::Failed:
        return false;
    case Step::Full:
        break;
    }
    if (!may_rotate || !Rotate()) {
        return false;
    }
    // The whole request is resolved again, because indices already written to `out` name slots of
    // the copy just left. Passing false limits this to one rotation.
    return Resolve(request, out, false);
}

BindlessTable::Step BindlessTable::ResolveOnce(const Request& request, Output& out) {
    out.image_count = 0;
    out.sampler_count = 0;

    // The texture cache's counters: a changed metadata map empties the
    // image cache, collected samplers the sampler cache and the slot map
    // (their handles may come back for other samplers). The slots stay
    // taken until the next rotation.
    const u64 metadata = services.MetadataGeneration();
    if (metadata != seen_metadata_generation) {
        // Raising the generation invalidates all cached entries without touching them. The slot
        // map stays, so an image found again with the same view, backing and layout gets its old
        // slot without a new write.
        ++image_entry_generation;
        seen_metadata_generation = metadata;
        services.KillTable();
    }
    const u64 sampler_generation = services.SamplerGeneration();
    if (sampler_generation != seen_sampler_generation) {
        services.KillTable();
        sampler_slot_map.clear();
        ++sampler_entry_generation;
        seen_sampler_generation = sampler_generation;
    }
    // One snapshot serves the whole pass: TouchSamplers and CopyStale both compare against it.
    resolve_sampler_generation = sampler_generation;

    // Allocated on first use. Fresh entries have generation 0 while the counters start at 1, so an
    // unfilled entry cannot hit.
    if (image_cache.empty()) {
        image_cache.assign(kImageCacheSize, BindlessImageEntry{});
        sampler_cache.assign(kSamplerCacheSize, BindlessSamplerEntry{});
    }

    const u32 block_samplers = kBlock - limits.block_images;
    const u32 images = static_cast<u32>(request.images.size());
    const u32 samplers = static_cast<u32>(request.samplers.size());
    // With 16 block images, a 17th image or a 17th sampler fails here, before anything is written
    // to the 32-entry index block.
    if (!request.has_stage || request.fragment_images > images ||
        request.fragment_samplers > samplers || images > limits.block_images ||
        samplers > block_samplers) {
        Fail(BindlessFail::Shape);
        return Step::Failed;
    }

    for (u32 i = 0; i < images; ++i) {
        const Step step = ResolveImage(request.images[i], i, out);
        if (step != Step::Done) {
            return step;
        }
    }
    out.image_count = images;

    const u64 sampler_start = BindlessCycles();
    hit_lru_ids.clear();
    for (u32 j = 0; j < samplers; ++j) {
        const Step step = ResolveSampler(request.samplers[j], j, out, hit_lru_ids);
        if (step != Step::Done) {
            return step;
        }
    }
    out.sampler_count = samplers;
    // Checked after all lookups, since one of them may have changed an image that was written into
    // this copy earlier. Full makes Resolve rotate and start over.
    if (limits.small && CopyStale()) {
        return Step::Full;
    }
    const u64 touch_start = BindlessCycles();
    stats.sampler_cycles += touch_start - sampler_start;
    // Only cache hits are collected here; missed samplers have just gone through services.Sampler.
    // If the generation moved since the snapshot, the indices may name collected samplers, so the
    // pass fails.
    if (!hit_lru_ids.empty()) {
        const bool touched = services.TouchSamplers(hit_lru_ids, resolve_sampler_generation);
        stats.touch_cycles += BindlessCycles() - touch_start;
        ++stats.touched_resolves;
        if (!touched) {
            Fail(BindlessFail::Samplers);
            return Step::Failed;
        }
    }
    return Step::Done;
}

bool BindlessTable::ImageHit(const BindlessImageEntry& entry) {
    // These checks need no service call, so outdated entries are dropped first.
    if (entry.generation != image_entry_generation || entry.image_id == ~0u || entry.uid == 0) {
        return false;
    }
    BindlessImageFacts facts{};
    if (!services.Facts(entry.image_id, facts)) {
        return false;
    }
    // The uid shows whether the image id now belongs to another image.
    if (facts.uid != entry.uid || (facts.flags & kBindlessRegistered) == 0 ||
        (facts.flags & kBindlessBadFlags) != 0 || facts.depth_linked) {
        return false;
    }
    // An unchanged prepared generation skips the overlap test. Once it has moved, the entry still
    // holds if the image covers the T#'s range and its overlap version is the same.
    if (services.PreparedGeneration() != entry.prepared_generation &&
        (entry.covers == 0 || facts.overlap_version != entry.overlap_version)) {
        return false;
    }
    return facts.backing == entry.backing && facts.layout_version == entry.layout_version;
}

BindlessTable::Step BindlessTable::ResolveImage(const BindlessImageRequest& image, u32 position,
                                                Output& out) {
    const u64 start = BindlessCycles();
    const u64 base = image.tsharp[0] & ((1ull << 38) - 1);
    const u64 data_format = (image.tsharp[0] >> 52) & 0x3F;
    if (base == 0 || data_format == 0) {
        Fail(BindlessFail::NullImage);
        return Step::Failed;
    }
    // The mark keeps the key non-zero, so it differs from an empty entry's 0. Example: depth and
    // wide flags give 0x105.
    const u64 key =
        (image.flags & (BindlessDepth | BindlessArray | BindlessWide)) | BindlessKeyMark;
    BindlessImageEntry& entry = image_cache[ImageIndex(key, image.tsharp)];
    const auto emit = [&](const BindlessImageEntry& source) {
        out.indices[position] = source.slot;
        if (out.views != nullptr) {
            out.views[position] = source.view;
        }
        if (out.image_ids != nullptr) {
            out.image_ids[position] = source.image_id;
        }
        if (out.capture_images != nullptr) {
            out.capture_images[position] = source;
        }
    };
    if (entry.key == key && entry.tsharp == image.tsharp && ImageHit(entry)) {
        services.StampHit(entry.image_id);
        emit(entry);
        ++stats.image_hits;
        stats.image_hit_cycles += BindlessCycles() - start;
        return Step::Done;
    }

    ++stats.image_misses;
    const BindlessFound found = services.Find(image);
    if (found.null_image) {
        Fail(BindlessFail::NullImage);
        return Step::Failed;
    }
    if (found.refused) {
        Fail(BindlessFail::Refused);
        return Step::Failed;
    }
    // Different T#s that lead to the same view share one slot, while a new backing or layout takes
    // another one.
    const BindlessImageSlotKey slot_key{found.facts.uid, found.facts.backing, found.view,
                                        found.layout};
    u32 slot = 0;
    if (const auto it = image_slot_map.find(slot_key); it != image_slot_map.end()) {
        slot = it->second;
    } else {
        // CopyBound matters only for a new slot; slots already written can be handed out from a
        // bound copy.
        if (image_slots_used >= limits.image_slots || (limits.small && CopyBound())) {
            return Step::Full;
        }
        slot = image_slots_used++;
        services.WriteImage(current_copy, slot, found.view, found.layout);
        image_slot_map.emplace(slot_key, slot);
        if (limits.small) {
            written_images.push_back({found.image_id, found.facts});
        }
    }
    // Replaces whatever entry had this index. The prepared generation is read after Find, so a
    // change made during the lookup is already included.
    entry = BindlessImageEntry{
        .key = key,
        .tsharp = image.tsharp,
        .generation = image_entry_generation,
        .slot = slot,
        .image_id = found.image_id,
        .uid = found.facts.uid,
        .prepared_generation = services.PreparedGeneration(),
        .overlap_version = found.facts.overlap_version,
        .covers = found.covers,
        .backing = found.facts.backing,
        .layout_version = found.facts.layout_version,
        .view = found.view,
        .layout = found.layout,
    };
    emit(entry);
    stats.image_miss_cycles += BindlessCycles() - start;
    return Step::Done;
}

BindlessTable::Step BindlessTable::ResolveSampler(const std::array<u32, 4>& ssharp, u32 position,
                                                  Output& out, std::vector<u64>& hit_ids) {
    BindlessSamplerEntry& entry = sampler_cache[SamplerIndex(ssharp)];
    // Samplers follow the image part of the block: with 16 block images, sampler 2 goes to index
    // 18.
    const u32 at = limits.block_images + position;
    const auto emit = [&](const BindlessSamplerEntry& source) {
        out.indices[at] = source.slot;
        if (out.samplers != nullptr) {
            out.samplers[position] = source.sampler;
        }
        if (out.capture_sampler_ids != nullptr) {
            out.capture_sampler_ids[position] = source.lru_id;
        }
        if (out.capture_samplers != nullptr) {
            out.capture_samplers[position] = source;
        }
    };
    // Unlike an image, a sampler needs no look at live state, because a collection raises the
    // entry generation at the start of the next pass.
    if (entry.generation == sampler_entry_generation && entry.ssharp == ssharp) {
        emit(entry);
        hit_ids.push_back(entry.lru_id);
        ++stats.sampler_hits;
        return Step::Done;
    }
    ++stats.sampler_misses;
    u64 lru_id = 0;
    const u64 sampler = services.Sampler(ssharp, lru_id);
    u32 slot = 0;
    if (const auto it = sampler_slot_map.find(sampler); it != sampler_slot_map.end()) {
        slot = it->second;
    } else {
        if (sampler_slots_used >= limits.sampler_slots || (limits.small && CopyBound())) {
            return Step::Full;
        }
        // The first sampler slot of a copy fixes the generation that CopyStale later compares
        // with.
        if (sampler_slots_used == 0) {
            written_sampler_generation = resolve_sampler_generation;
        }
        slot = sampler_slots_used++;
        services.WriteSampler(current_copy, slot, sampler);
        sampler_slot_map.emplace(sampler, slot);
    }
    entry = BindlessSamplerEntry{
        .ssharp = ssharp,
        .generation = sampler_entry_generation,
        .slot = slot,
        .lru_id = lru_id,
        .sampler = sampler,
    };
    emit(entry);
    return Step::Done;
}

bool BindlessTable::Rotate() {
    const u32 next = (current_copy + 1) % kCopies;
    // Copies are taken in a ring (0, 1, 2, 0). If the next one is still in use, nothing has been
    // changed yet and the current copy stays valid for further hits.
    if (!services.TickDone(copy_ticks[next])) {
        Fail(BindlessFail::Full);
        return false;
    }
    current_copy = next;
    A2::g_bindless_cur.store(next, std::memory_order_relaxed);
    image_slots_used = 0;
    sampler_slots_used = 0;
    image_slot_map.clear();
    sampler_slot_map.clear();
    // Cached entries hold slot numbers of the copy left behind, so both caches must be invalidated
    // along with the slot maps.
    ++image_entry_generation;
    ++sampler_entry_generation;
    ++stats.rotations;
    services.KillTable();
    if (limits.small) {
        // The copy left behind keeps its descriptors for the work that has
        // it bound; this one holds nothing of its earlier turn.
        services.ResetCopy(next);
        written_images.clear();
    }
    return true;
}

bool BindlessTable::CopyBound() {
    return !services.TickDone(copy_ticks[current_copy]);
}

// Looks only at what a written descriptor depends on. Dirty flags, depth links and overlap
// versions, which ImageHit also tests, do not make the copy stale.
bool BindlessTable::CopyStale() {
    if (sampler_slots_used != 0 && written_sampler_generation != resolve_sampler_generation) {
        return true;
    }
    for (const WrittenImage& written : written_images) {
        BindlessImageFacts facts{};
        // An unregistered image is freed: its views go once the GPU passes
        // the tick it was freed at, while this copy would still name them.
        if (!services.Facts(written.image_id, facts) || facts.uid != written.facts.uid ||
            (facts.flags & kBindlessRegistered) == 0 || facts.backing != written.facts.backing ||
            facts.layout_version != written.facts.layout_version) {
            return true;
        }
    }
    return false;
}

u32 BindlessTable::Commit() {
    // Rotate and CopyBound test this tick. Unlike StampCopy, the assignment replaces the old tick
    // without comparing.
    copy_ticks[current_copy] = services.CurrentTick();
    return current_copy;
}

} // namespace Vulkan
