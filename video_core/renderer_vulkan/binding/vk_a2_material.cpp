/*
 * Resolves the image and sampler slots of a draw's material, first by looking up an earlier result
 * and otherwise through the bindless table. Memo answers only from an entry that Valid confirms
 * against current image facts. When it returns false it has written no output, and Resolve can do
 * the full work, publish the captured entries into the shared texture table and refill the memo.
 * Both count each material they serve through NoteMaterial. TableTouch runs beside this path and
 * keeps what the shared table holds stamped as used. The table's generation counter ties
 * publishing and touching together.
 */
#include "video_core/renderer_vulkan/binding/vk_a2_material.h"

#include <x86intrin.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"

namespace Vulkan {

namespace {

constexpr u32 kA2Registered = 0x40;
constexpr u32 kA2BadFlags = 0x87;
// Target, Replaced and Storage in A2ImageTraits::bind_flags, together 14; Sampled (1) is left out
// because a sampled image may be published.
constexpr u8 kA2TargetReplacedStorage = 2 | 4 | 8;

} // namespace

A2Materials::A2Materials(BindlessTable& table_, A2MaterialServices& services_,
                         const A2TableEnv& env_, int memo_mode_)
    : table{table_}, services{services_}, env{env_}, memo_mode{memo_mode_} {}

// Goes from the cheap checks to the costly ones: generations first, then one facts lookup per
// image. An entry without images passes on the generations alone. Nothing is modified here, so a
// stale entry stays in its way until Resolve overwrites it.
bool A2Materials::Valid(const MatMemo& entry) {
    if (entry.image_generation != table.ImageEntryGeneration() ||
        entry.sampler_generation != table.SamplerEntryGeneration()) {
        return false;
    }
    // The texture cache may have moved on since the table last looked. Matching table generations
    // prove nothing until the table has seen the cache's current ones.
    if (services.MetadataGeneration() != table.SeenMetadataGeneration() ||
        services.SamplerGeneration() != table.SeenSamplerGeneration()) {
        return false;
    }
    const u64 prepared = services.PreparedGeneration();
    for (u32 i = 0; i < entry.num_images; ++i) {
        const MatMemoImage& image = entry.images[i];
        BindlessImageFacts facts{};
        // The uid is compared as well as the id, so an id that now belongs to another image does
        // not pass for the remembered one.
        if (image.image_id == ~0u || image.uid == 0 || !services.Facts(image.image_id, facts)) {
            return false;
        }
        if (facts.uid != image.uid || (facts.flags & kA2Registered) == 0 ||
            (facts.flags & kA2BadFlags) != 0 || facts.depth_linked) {
            return false;
        }
        // An unchanged prepared generation settles this check at once. If it moved, for example
        // from 8 to 9, the image still passes when its covers value is non-zero and its overlap
        // version is the remembered one.
        if (prepared != image.prepared_generation &&
            (image.covers == 0 || facts.overlap_version != image.overlap_version)) {
            return false;
        }
        // The remembered slot is only reusable while the image keeps the same backing and layout
        // version, so this is required even when the prepared generation did not move.
        if (facts.backing != image.backing || facts.layout_version != image.layout_version) {
            return false;
        }
    }
    return true;
}

bool A2Materials::Memo(const void* pipeline, u64 key0, u64 key1, u32 key2, u32* indices,
                       u32& images, u32& samplers, std::vector<u32>& image_ids) {
    // Both of the first two key words being zero means the draw has no usable key. Verify mode (2)
    // also leaves here, so that Resolve runs and can compare. Table modes other than 0 and 3 need
    // Resolve for each draw. None of these exits touches a counter.
    if ((key0 == 0 && key1 == 0) || pipeline == nullptr || memo_mode == 0 || memo_mode == 2 ||
        memo.empty() || (env.mode != 0 && env.mode != 3)) {
        return false;
    }
    const u64 start = __rdtsc();
    const u32 set = SetOf(key0);
    MatMemo* entry = nullptr;
    for (u32 way = 0; way < 2; ++way) {
        // The two ways of a set lie side by side. A key0 of 0x80000000 folds to set 1, which is
        // entries 2 and 3.
        MatMemo& candidate = memo[2 * set + way];
        if (candidate.pipeline == pipeline && candidate.key0 == key0 && candidate.key1 == key1 &&
            candidate.key2 == key2) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        ++counters.misses;
        return false;
    }
    if (!Valid(*entry)) {
        ++counters.stale;
        return false;
    }
    const u64 gc_tick = services.GcTick();
    const u64 age_tick = services.AgeTick();
    // One stamp per pair of ticks is enough: an entry hit again while both ticks stand still skips
    // the image stamps and the sampler lock.
    const bool stamping = entry->touch_gc_tick != gc_tick || entry->touch_age_tick != age_tick;
    if (!stamping) {
        ++counters.skipped_touches;
    } else if (entry->num_samplers != 0 &&
               !services.TouchSamplersIfCurrent({entry->sampler_ids.data(), entry->num_samplers},
                                                table.SeenSamplerGeneration())) {
        ++counters.stale;
        return false;
    }
    services.CloseNativeRun();
    for (u32 i = 0; i < entry->num_images; ++i) {
        if (stamping) {
            services.StampImage(entry->images[i].image_id);
        }
        image_ids.push_back(entry->images[i].image_id);
    }
    // The ids of this draw are the tail just appended; image_ids may already hold those of earlier
    // draws.
    NoteMaterial({image_ids.data() + image_ids.size() - entry->num_images, entry->num_images});
    if (stamping) {
        entry->touch_gc_tick = gc_tick;
        entry->touch_age_tick = age_tick;
    }
    entry->use_serial = ++serial;
    images = entry->num_images;
    samplers = entry->num_samplers;
    // Copies the whole slot block, not just the used slots, so the caller's array must have room
    // for all 32 entries.
    std::copy(entry->indices.begin(), entry->indices.end(), indices);
    ++counters.hits;
    counters.hit_cycles += __rdtsc() - start;
    return true;
}

// Offers one resolved image to the shared table. `gen` is the table generation read before the
// resolve began, so a change at any time since then makes the image be refused. The use stamp is
// set even when the image turns out ineligible.
void A2Materials::Publish(const BindlessImageEntry& entry, u64 gen) {
    auto& c = env.records->counters;
    const u32 id = entry.image_id;
    services.StampUse(id);
    A2ImageTraits traits{};
    BindlessImageFacts facts{};
    const bool eligible = services.Traits(id, traits) && services.Facts(id, facts) &&
                          (traits.usage & 0xE) == 0 && !facts.depth_linked && traits.samples == 1 &&
                          !traits.depth && entry.covers != 0 &&
                          (traits.bind_flags & kA2TargetReplacedStorage) == 0;
    using AmdGpu::LeanStats::Back;
    auto& window = AmdGpu::LeanStats::BackBlock().back;
    if (!eligible) {
        c.ineligible_images.fetch_add(1, std::memory_order_relaxed);
        window.Add(Back::TexIneligible);
        return;
    }
    const bool v2 = !env.epochs.empty();
    // Images share epochs by id modulo the array size: with 1024 epochs, ids 6 and 1030 use the
    // same one. A change meant for the other image can only cause a needless refusal here.
    const u32 epoch = v2 ? env.epochs[id % env.epochs.size()].load(std::memory_order_acquire) : 0;
    services.NoteTableStamp(id, gen);
    // The stamp must be visible before the facts are read again. Without the full fence the reads
    // below could be ordered ahead of the stamp, and a concurrent kill could miss the stamp while
    // this thread misses the kill.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A kill that raced the stamp is seen here.
    BindlessImageFacts now{};
    const bool holds =
        services.Facts(id, now) && (now.flags & 0x47) == kA2Registered && !now.depth_linked &&
        now.backing == entry.backing && now.layout_version == entry.layout_version &&
        now.overlap_version == entry.overlap_version &&
        env.gen->load(std::memory_order_acquire) == gen &&
        (!v2 || env.epochs[id % env.epochs.size()].load(std::memory_order_acquire) == epoch);
    if (!holds) {
        c.ineligible_images.fetch_add(1, std::memory_order_relaxed);
        window.Add(Back::TexIneligible);
        return;
    }
    // The record carries the generation and epoch that were just confirmed, not freshly read ones,
    // so a change after the check leaves it marked with the old values.
    const auto written = env.records->WriteImage({.key = static_cast<u32>(entry.key),
                                                  .tsharp = entry.tsharp,
                                                  .slot = entry.slot,
                                                  .image_id = id,
                                                  .gen = gen,
                                                  .epoch = epoch},
                                                 v2);
    c.back_image_inserts.fetch_add(1, std::memory_order_relaxed);
    window.Add(Back::TexImageInserts);
    if (written == VideoCore::TexTable::Written::Evicted) {
        window.Add(Back::TexEvictions);
    }
}

bool A2Materials::Resolve(const void* pipeline, const BindlessTable::Request& request, u32* indices,
                          u32& images, u32& samplers, std::vector<u32>& image_ids, u64 key0,
                          u64 key1, u32 key2) {
    if (pipeline == nullptr || !request.has_stage) {
        return false;
    }
    services.CloseNativeRun();
    const bool memo_on = (key0 != 0 || key1 != 0) && memo_mode != 0;
    MatMemo* chosen = nullptr;
    bool compare = false;
    MatMemo aside{};
    if (memo_on) {
        if (memo.empty()) {
            memo.assign(kEntries, MatMemo{});
        }
        const u32 set = SetOf(key0);
        MatMemo& way0 = memo[2 * set];
        MatMemo& way1 = memo[2 * set + 1];
        const auto matches = [&](const MatMemo& entry) {
            return entry.pipeline == pipeline && entry.key0 == key0 && entry.key1 == key1 &&
                   entry.key2 == key2;
        };
        // Takes the way that already holds this key, so a key never fills both ways, and otherwise
        // the one used longest ago. With use serials 7 and 4 the second way is replaced; on a tie,
        // as with two empty ways, the first is.
        chosen = matches(way0)                       ? &way0
                 : matches(way1)                     ? &way1
                 : way1.use_serial < way0.use_serial ? &way1
                                                     : &way0;
        if (memo_mode == 2 && matches(*chosen) && Valid(*chosen)) {
            // Copied because the chosen entry is overwritten further down, and tested before the
            // resolve so that the comparison covers an entry Memo would have judged valid.
            aside = *chosen;
            compare = true;
        }
    }

    // Must be read before the table resolves: a generation bump during the resolve then shows up
    // as a mismatch in Publish.
    const u64 gen = env.gen != nullptr ? env.gen->load(std::memory_order_acquire) : 0;
    std::array<BindlessImageEntry, 22> captured_images{};
    std::array<u64, 16> captured_ids{};
    std::array<BindlessSamplerEntry, 16> captured_samplers{};
    std::array<u32, 22> ids{};
    const bool capture = memo_on || Publishing();
    BindlessTable::Output out{.indices = indices, .image_ids = ids.data()};
    if (capture) {
        out.capture_images = captured_images.data();
        out.capture_sampler_ids = captured_ids.data();
        out.capture_samplers = captured_samplers.data();
    }
    // The local arrays hold 22 images and 16 samplers, so a larger request is refused before the
    // table can write past them. On failure the memo entry is still intact and image_ids has not
    // grown.
    if (request.images.size() > ids.size() || request.samplers.size() > captured_ids.size() ||
        !table.Resolve(request, out, true)) {
        return false;
    }
    images = out.image_count;
    samplers = out.sampler_count;

    if (Publishing()) {
        for (u32 i = 0; i < images; ++i) {
            Publish(captured_images[i], gen);
        }
        for (u32 j = 0; j < samplers; ++j) {
            const BindlessSamplerEntry& entry = captured_samplers[j];
            env.records->WriteSampler(BindlessTable::SamplerIndex(entry.ssharp), gen, entry.slot,
                                      entry.lru_id, entry.ssharp);
        }
    }

    // Sampler slots start at this offset in the block, behind the room reserved for images.
    const u32 block_images = table.BlockImages();
    if (compare) {
        ++counters.verify_compares;
        bool bad = aside.num_images != images || aside.num_samplers != samplers;
        for (u32 i = 0; !bad && i < images; ++i) {
            bad = aside.indices[i] != indices[i] || aside.images[i].image_id != ids[i];
        }
        for (u32 j = 0; !bad && j < samplers; ++j) {
            bad = aside.indices[block_images + j] != indices[block_images + j];
        }
        // Each mismatch is counted, but only the first 16 are logged.
        if (bad && ++counters.bad <= kBadLines) {
            LOG_WARNING(Render_Vulkan,
                        "A2 material memo verify: BAD ({} / {} images, {} / {} samplers)",
                        aside.num_images, images, aside.num_samplers, samplers);
        }
    }

    if (memo_on) {
        MatMemo& entry = *chosen;
        entry = MatMemo{};
        entry.pipeline = pipeline;
        entry.key0 = key0;
        entry.key1 = key1;
        entry.key2 = key2;
        // Read after the resolve, so that changes the resolve itself made to the table do not
        // leave the new entry stale from the start.
        entry.image_generation = table.ImageEntryGeneration();
        entry.sampler_generation = table.SamplerEntryGeneration();
        entry.num_images = images;
        entry.num_samplers = samplers;
        std::copy(indices, indices + BindlessTable::kBlock, entry.indices.begin());
        for (u32 i = 0; i < images; ++i) {
            const BindlessImageEntry& source = captured_images[i];
            entry.images[i] = MatMemoImage{.image_id = source.image_id,
                                           .covers = source.covers,
                                           .uid = source.uid,
                                           .prepared_generation = source.prepared_generation,
                                           .overlap_version = source.overlap_version,
                                           .backing = source.backing,
                                           .layout_version = source.layout_version};
        }
        entry.touch_gc_tick = services.GcTick();
        entry.touch_age_tick = services.AgeTick();
        entry.use_serial = ++serial;
        std::copy(captured_ids.begin(), captured_ids.begin() + samplers, entry.sampler_ids.begin());
    }

    image_ids.insert(image_ids.end(), ids.begin(), ids.begin() + images);
    NoteMaterial({ids.data(), images});
    return true;
}

void A2Materials::TableTouch() {
    TableTouchAt(std::chrono::steady_clock::now());
}

// The first call only starts the clock. After that a pass needs a gap of more than 15,999,999 ns,
// so exactly 16 ms is enough.
void A2Materials::TableTouchAt(std::chrono::steady_clock::time_point now) {
    if (!touch_started) {
        touch_started = true;
        last_touch = now;
        return;
    }
    if (now - last_touch <= std::chrono::nanoseconds{15'999'999}) {
        return;
    }
    last_touch = now;
    if (env.records == nullptr || env.gen == nullptr) {
        return;
    }
    const u64 gen = env.gen->load(std::memory_order_acquire);
    env.records->ForEachLiveImage(gen, env.epochs, [&](u32 id) {
        BindlessImageFacts facts{};
        if (services.Facts(id, facts)) {
            services.StampImage(id);
        }
    });
    std::vector<u64> lru_ids;
    env.records->ForEachLiveSampler(gen, [&](u64 id) { lru_ids.push_back(id); });
    // The sampler ids are no longer current, so the table generation is advanced. A Publish still
    // holding the old generation then fails its second check.
    if (!lru_ids.empty() &&
        !services.TouchSamplersIfCurrent(lru_ids, table.SeenSamplerGeneration())) {
        env.gen->fetch_add(1, std::memory_order_acq_rel);
        if (env.kills != nullptr) {
            env.kills->fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// Counts each failing property on its own, so a multisampled storage image adds to two totals.
// Images whose traits or facts are unavailable count as images but do not make the material
// ineligible, and a material without images counts as eligible.
void A2Materials::NoteMaterial(std::span<const u32> image_ids) {
    ++census.materials;
    bool eligible = true;
    for (const u32 id : image_ids) {
        ++census.images;
        A2ImageTraits traits{};
        BindlessImageFacts facts{};
        const bool known = services.Traits(id, traits) && services.Facts(id, facts);
        if (!known) {
            continue;
        }
        const bool used = (traits.usage & 0xE) != 0;
        const bool depth = facts.depth_linked;
        const bool msaa = traits.samples >= 2;
        census.target_used += used ? 1 : 0;
        census.depth_associated += depth ? 1 : 0;
        census.multisampled += msaa ? 1 : 0;
        eligible = eligible && !used && !depth && !msaa;
    }
    census.all_eligible += eligible ? 1 : 0;
    // Logs once per 262,144 materials; the totals are not reset.
    if (census.materials % kCensusEvery == 0) {
        LOG_INFO(Render_Vulkan,
                 "q4 table eligibility (cumulative): materials {} all-eligible {} | images {} "
                 "rt/depth/storage-used {} depth-associated {} msaa {}",
                 census.materials, census.all_eligible, census.images, census.target_used,
                 census.depth_associated, census.multisampled);
    }
}

} // namespace Vulkan
