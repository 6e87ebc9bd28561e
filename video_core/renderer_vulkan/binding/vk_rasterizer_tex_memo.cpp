// The texture bind memo: ResourceBinder::BindTexturesMemo and its records
// (see vk_rasterizer_tex_memo.h).
#include "video_core/renderer_vulkan/binding/vk_rasterizer_tex_memo.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/frame_pacing.h"
#include "common/logging/log.h"
#include "shader_recompiler/resource.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "video_core/buffer_cache/cache/draw_vertex_note.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_cost.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"

namespace Vulkan {

namespace {

using VideoCore::TextureCache;

// The two registers together give the border colour table address. BindTexturesMemo puts them in
// the key, so a record made under one table cannot match under another.
constexpr u32 kTexMemoBorderLo = 0xA020; // TA_BC_BASE_ADDR
constexpr u32 kTexMemoBorderHi = 0xA021; // TA_BC_BASE_ADDR_HI
// Caps on error lines. The counters tested against them are not cleared with the summary window,
// so each cap holds for the whole run, while the mismatch statistics go on counting.
constexpr u32 kTexMemoMismatchLines = 32;
constexpr u32 kTexMemoTransitLines = 16;

// Access bits that rule out a pure read state. ReadStateHolds refuses a state that carries one of
// them, even when its layout is right.
constexpr vk::AccessFlags2 kTexMemoWrites =
    vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eColorAttachmentWrite |
    vk::AccessFlagBits2::eDepthStencilAttachmentWrite | vk::AccessFlagBits2::eTransferWrite |
    vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eShaderStorageWrite;

// Read on the first memo call (ways, hash mode) and the first replay (the
// transition skip).
struct TexMemoSwitches {
    u32 ways;
    bool hash;
};
// The function-local static reads the environment once. Changing the variables later has no
// effect, which also keeps one lookup method in use for the life of every set.
const TexMemoSwitches& TexMemoSwitchesOnce() {
    static const TexMemoSwitches switches{
        TexMemo::WaysOf(Common::Switch::Env("ORVANE_TEX_MEMO_WAYS")),
        Common::Switch::Flag(Common::Switch::Env("ORVANE_TEX_MEMO_HASH"))};
    return switches;
}
// Mode 0 calls Transit whenever the recorded state differs. Mode 1 skips the call when it is
// predicted to do nothing. Other values still call it and only compare the outcome with the
// prediction.
u32 TexMemoTransitSkip() {
    static const u32 mode = TexMemo::TransitSkipOf(Common::Switch::Env("ORVANE_TEX_TRANSIT_SKIP"));
    return mode;
}

// The key of the call being made (reused by every call).
std::vector<u32> g_tex_memo_image_key;
// Four dwords per sampler in info.samplers order, which RecordTexMemo relies on when it reads
// sampler j at offset 4 * j. Both vectors hold the latest call's key only, so recording must come
// before the next key is built.
std::vector<u32> g_tex_memo_sampler_key;

// Folds the words into h eight bytes at a time, with a separate multiplier for the tail. Three
// words are 12 bytes: one full step, then a 4-byte tail.
u64 TexMemoMix(u64 h, std::span<const u32> words) {
    const size_t bytes = words.size() * 4;
    const auto* data = reinterpret_cast<const u8*>(words.data());
    size_t at = 0;
    for (; at + 8 <= bytes; at += 8) {
        u64 w;
        // memcpy because a span of u32 guarantees only 4-byte alignment, not the 8 a direct u64
        // load would need.
        std::memcpy(&w, data + at, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    // Words are 4 bytes, so the tail is either absent or exactly one word, and the upper half of w
    // stays zero.
    if (at < bytes) {
        u64 w = 0;
        std::memcpy(&w, data + at, bytes - at);
        h = (h ^ w) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 31;
    }
    return h;
}

// An empty window gives 0 rather than a division by zero.
double TexMemoPercent(u64 part, u64 whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}
double TexMemoRatio(u64 part, u64 whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// The layout ReadStateHolds compares against. With GeneralLayouts on, sampled images are expected
// in eGeneral, so testing for the read-only layout would reject every one of them.
vk::ImageLayout TexMemoTarget(bool depth) {
    const vk::ImageLayout layout = depth ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                         : vk::ImageLayout::eShaderReadOnlyOptimal;
    return GeneralLayouts() ? vk::ImageLayout::eGeneral : layout;
}

// True when the range starts at level 0 and layer 0 and reaches the image's last level and layer.
// Only then does the single whole-image state describe exactly what the view covers. Counts of 0
// in the image info are treated as 1.
bool TexMemoFullRange(const VideoCore::Image& image, const VideoCore::SubresourceRange& range) {
    return range.base_level == 0 && range.base_layer == 0 &&
           range.level_count >= std::max(image.info.levels, 1u) &&
           range.layer_count >= std::max(image.info.layers, 1u);
}

} // namespace

namespace TexMemo {

// Unset, non-numeric and zero text all give 1 way, and large values stop at kWays. Trailing text
// is ignored, so "2x" gives 2.
u32 WaysOf(const char* text) {
    if (text == nullptr) {
        return 1;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || value == 0) {
        return 1;
    }
    return static_cast<u32>(std::min<unsigned long long>(value, TexMemoSet::kWays));
}

// Text that is not a number parses as 0, the same as an unset variable.
u32 TransitSkipOf(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    return static_cast<u32>(std::strtoul(text, nullptr, 10));
}

// Hash used as a quick filter by FindHashed. Seeding with border | 1 drops the lowest border bit,
// which does no harm because KeyEquals compares the full border afterwards. The final | 1 keeps
// the result from ever being 0, so a stored key of 0 cannot match.
u64 KeyHash(u64 border, std::span<const u32> image_key, std::span<const u32> sampler_key) {
    u64 h = border | 1;
    h = TexMemoMix(h, image_key);
    h = TexMemoMix(h, sampler_key);
    return h | 1;
}

// The deciding comparison for both lookups. It compares the complete key, lengths included, so a
// hash collision cannot produce a hit, and a record with valid cleared is never found.
bool KeyEquals(const TexMemoRecord& record, u64 border, std::span<const u32> image_key,
               std::span<const u32> sampler_key) {
    return record.valid != 0 && record.border == border &&
           std::ranges::equal(record.image_key, image_key) &&
           std::ranges::equal(record.sampler_key, sampler_key);
}

// Scans the first ways records for the key. On a miss it returns the slot to overwrite: the first
// invalid record, otherwise the one with the smallest last_use. With last_use 7, 5, 9, 6 in four
// valid records, slot 1 is chosen. The old contents stay in place, so the caller must check hit
// before trusting the record.
Found FindLinear(TexMemoSet& set, u32 ways, u64 clock, u64 border, std::span<const u32> image_key,
                 std::span<const u32> sampler_key) {
    Found found{};
    ways = std::clamp(ways, 1u, TexMemoSet::kWays);
    // The value ways is out of range for an index and means that no invalid record has been seen
    // yet.
    u32 victim = ways;
    for (u32 i = 0; i < ways; ++i) {
        const TexMemoRecord& record = set.records[i];
        if (KeyEquals(record, border, image_key, sampler_key)) {
            found = {i, true};
            break;
        }
        if (record.valid == 0 && victim == ways) {
            victim = i;
        }
    }
    if (!found.hit) {
        if (victim == ways) {
            victim = 0;
            for (u32 i = 1; i < ways; ++i) {
                if (set.records[i].last_use < set.records[victim].last_use) {
                    victim = i;
                }
            }
        }
        found.index = victim;
    }
    // Stamped on a miss as well, so the slot about to be filled is not the next one evicted.
    set.records[found.index].last_use = clock;
    return found;
}

// Same contract as FindLinear, but it scans the hash and last_use arrays kept in the set and reads
// a record only when its hash matches. The victim is the smallest last_use, with ties going to the
// lower index; validity is not considered.
Found FindHashed(TexMemoSet& set, u32 ways, u64 clock, u64 border, std::span<const u32> image_key,
                 std::span<const u32> sampler_key) {
    Found found{};
    ways = std::clamp(ways, 1u, TexMemoSet::kWays);
    const u64 hash = KeyHash(border, image_key, sampler_key);
    bool hit = false;
    for (u32 i = 0; i < ways && !hit; ++i) {
        if (set.keys[i] == hash && KeyEquals(set.records[i], border, image_key, sampler_key)) {
            found.index = i;
            hit = true;
        }
    }
    if (!hit) {
        u32 victim = 0;
        for (u32 i = 1; i < ways; ++i) {
            if (set.last_use[i] < set.last_use[victim]) {
                victim = i;
            }
        }
        found.index = victim;
        // The hash is stored before the record is refilled. If the binding then fails, the record
        // has valid cleared and KeyEquals rejects it despite the matching hash.
        set.keys[victim] = hash;
    }
    found.hit = hit;
    set.last_use[found.index] = clock;
    // The record's own stamp is kept in step with the array, since FindLinear orders by that one.
    set.records[found.index].last_use = clock;
    return found;
}

// One set of counters shared by every binder and pipeline, created on first use.
Stats& Counters() {
    static Stats stats;
    return stats;
}

// Formats one summary window. Stages with no images or samplers are left out of the key and hit
// rates but count as hits in hit_all. With 1000 stages, 200 empty and 600 hits, hit is 600 of 800,
// 75.0%, and hit_all is 800 of 1000, 80.0%.
std::string SummaryLine(const Stats& s, u8 mode, u64 frames) {
    // The min keeps the unsigned subtraction from wrapping if empty ever exceeded stages.
    const u64 tex_stages = s.stages - std::min(s.empty, s.stages);
    // Misses and kinds are printed by position, so the labels in the format text must stay in the
    // order of the Miss and Kind enumerators. Reordering either enum would silently mislabel the
    // log.
    const auto& m = s.misses;
    const auto& k = s.kinds;
    return fmt::format(
        "TexBindMemo: mode={} frames={} stages={} tex_stages={} key={:.1f}% hit={:.1f}% "
        "hit_all={:.1f}% hits/frame={:.0f} transits/hit={:.3f} images/hit={:.2f} "
        "samplers/hit={:.2f} "
        "miss(key/excluded/tex_gen/smp_gen/uid/backing/dirty_image/flags/assoc/refused)={}/{}/{}/"
        "{}/{}/{}/{}/{}/{}/{} verified={} mismatches={} (shape={} id={} view={} layout={} "
        "sampler={} write={} bound={} state={}) total(stages/hits/verified/mismatches)={}/{}/{}/"
        "{}",
        mode == 2 ? "verify" : "memo", frames, s.stages, tex_stages,
        TexMemoPercent(s.key_matches, tex_stages), TexMemoPercent(s.hits, tex_stages),
        TexMemoPercent(s.hits + s.empty, s.stages), TexMemoRatio(s.hits, frames),
        TexMemoRatio(s.transits, s.hits), TexMemoRatio(s.images, s.hits),
        TexMemoRatio(s.samplers, s.hits), m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8],
        m[9], s.verified, s.mismatches, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7],
        s.total_stages, s.total_hits, s.total_verified, s.total_mismatches);
}

std::string TransitLine(const Stats& s, u32 mode) {
    return fmt::format("TexTransitSkip: mode={} hit_transit_sites={} skipped={} ({:.1f}%) "
                       "mismatches={}",
                       mode, s.transit_sites, s.transit_skipped,
                       TexMemoPercent(s.transit_skipped, s.transit_sites), s.transit_mismatches);
}

// Tells whether the whole range is already readable by shaders: target layout, shader-read access,
// no write access. It only inspects the tracked state and records nothing, so it can confirm a
// skipped transition.
bool ReadStateHolds(const VideoCore::Image& image, const VideoCore::SubresourceRange& range,
                    vk::ImageLayout target) {
    const auto holds = [target](const VideoCore::Image::State& state) {
        return state.layout == target && !(state.access_mask & kTexMemoWrites) &&
               (state.access_mask & vk::AccessFlagBits2::eShaderRead);
    };
    const auto& backing = *image.backing;
    // With no runs, one state stands for the entire image and the range does not matter.
    if (backing.subresource_states.empty()) {
        return holds(backing.state);
    }
    const u32 levels = std::max(image.info.levels, 1u);
    const u32 layers = std::max(image.info.layers, 1u);
    // Clamped to the image, so a range that names more levels or layers than exist stops at the
    // last one.
    const u32 level_end = std::min(range.base_level + range.level_count, levels);
    const u32 layer_end = std::min(range.base_layer + range.layer_count, layers);
    for (u32 m = range.base_level; m < level_end; ++m) {
        // Runs are indexed level * layers + layer, as half-open intervals. With 6 layers, level 2,
        // base layer 1 and 2 layers, the interval is [13, 15); a run [12, 14) overlaps it and is
        // tested, while [15, 18) is not.
        const u32 lo = m * layers + range.base_layer;
        const u32 hi = m * layers + layer_end;
        for (const auto& run : backing.subresource_states) {
            if (run.end > lo && run.begin < hi && !holds(run.state)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace TexMemo

// --- the binder's side ------------------------------------------------------------

void ResourceBinder::SaveProduct(Product& product, u32 first_image, bool contents) const {
    product.buffer_descriptors = buffer_descriptor_count;
    product.image_descriptors = image_descriptor_count;
    // The copies are shallow. A write's info pointer still points into the binder's own descriptor
    // arrays, not into the product, so the writes are only meaningful together with those arrays.
    product.writes.assign(descriptor_writes.begin(), descriptor_writes.end());
    // The min turns a first_image beyond the current count into an empty list instead of an
    // inverted range.
    product.images.assign(draw_images.begin() + std::min(first_image, draw_image_count),
                          draw_images.begin() + draw_image_count);
    product.clip_plane_descriptor = clip_plane_descriptor;
    product.giant_view_bound = giant_view_bound;
    // The descriptor contents are copied only on request; without the flag, whatever the product
    // held in these two lists before is left as it was.
    if (contents) {
        product.buffer_infos.assign(buffer_descriptors.begin(),
                                    buffer_descriptors.begin() + buffer_descriptor_count);
        product.image_infos.assign(image_descriptors.begin(),
                                   image_descriptors.begin() + image_descriptor_count);
    }
}

// Puts the saved counts, writes and flags in place of the current ones, but appends the images to
// those already listed for the draw. The descriptor contents are not copied back here. The
// capacity test comes first, so a refusal leaves the binder's lists unchanged.
bool ResourceBinder::RestoreProduct(const Product& product) {
    if (draw_image_count + product.images.size() > kMaxDrawImages) {
        Refuse(SkipKind::TooManyDrawImages);
        return false;
    }
    buffer_descriptor_count = product.buffer_descriptors;
    image_descriptor_count = product.image_descriptors;
    descriptor_writes.assign(product.writes.begin(), product.writes.end());
    clip_plane_descriptor = product.clip_plane_descriptor;
    giant_view_bound = product.giant_view_bound;
    buffer_barriers.clear();
    for (const Common::SlotId id : product.images) {
        draw_images[draw_image_count++] = id;
        // A saved id may have outlived its image, so only live ones are looked up and flagged.
        if (services.textures != nullptr && services.textures->IsImageLive(id)) {
            services.textures->GetImage(id).bind_flags |= BindFlag::Sampled;
        }
    }
    return true;
}

// Decides whether a record whose key matched may still be replayed, and returns the first reason
// it may not. The key covers only the descriptor words, so everything that can change in the cache
// behind them is tested here.
TexMemo::Miss ResourceBinder::CheckTexMemo(TexMemoRecord& record) {
    using TexMemo::Miss;
    if (record.excluded != 0) {
        return Miss::Excluded;
    }
    TextureCache& cache = *services.textures;
    TexMemo::Stats& stats = TexMemo::Counters();
    // Two freshness tests exist. The global one fails after any change of the structure
    // generation; the local one accepts such a change as long as the overlap counter of each
    // recorded image has not moved.
    const bool local = Core::Switches::tex_memo_local_gen && record.local_ok != 0;
    {
        // Held across both loops, so the images that passed the checks are the same ones that get
        // touched below.
        TextureCache::CacheLock lock{cache};
        const u64 generation = cache.StructureGeneration();
        if (!local && record.prepared_gen != generation) {
            return Miss::TexGen;
        }
        for (const TexMemoImage& entry : record.images) {
            // An id of ~0u marks a null binding, which has no image to check.
            if (entry.image_id == ~0u) {
                continue;
            }
            const Common::SlotId id{entry.image_id};
            // Liveness comes before GetImage, and the uid comes after it: a slot can be freed and
            // reused, so a live id may name a different image from the one recorded.
            if (!cache.IsImageLive(id)) {
                return Miss::Uid;
            }
            const VideoCore::Image& image = cache.GetImage(id);
            if (image.uid != entry.uid) {
                return Miss::Uid;
            }
            // The recorded view and state belong to one backing. If the image now uses another,
            // replaying the view would bind the wrong one.
            if (reinterpret_cast<u64>(image.backing) != entry.backing) {
                return Miss::Backing;
            }
            if (local &&
                image.overlap_counter.load(std::memory_order_acquire) != entry.overlap_version) {
                // Reported as TexGen like the global test, with its own counter so the two causes
                // can be told apart in the log.
                ++stats.overlap_misses;
                return Miss::TexGen;
            }
            // The image must be registered, not dirty, and tracked over exactly its guest range.
            // For address 0x10000 and size 0x4000, track_addr_end must be 0x14000. Replay
            // refreshes nothing, so any other state has to go through BindTextures.
            const u64 end = image.info.guest_address + image.info.guest_size;
            if ((image.flags & VideoCore::Registered) == 0 ||
                (image.flags & VideoCore::Dirty) != 0 ||
                image.track_addr != image.info.guest_address || image.track_addr_end != end) {
                return Miss::DirtyImage;
            }
            // Replay only reproduces a plain sampled read; an image also marked as target,
            // replaced or storage takes the normal path.
            if ((image.bind_flags & (BindFlag::Target | BindFlag::Replaced | BindFlag::Storage)) !=
                0) {
                return Miss::Flags;
            }
            if (image.stencil_owner != ~0u) {
                return Miss::Assoc;
            }
        }
        // A second pass, run only after every image has passed, so a record that misses halfway
        // leaves no image marked as used. It keeps replayed images as recent in the cache as
        // normally bound ones.
        const u64 age = cache.AgeTick();
        for (const TexMemoImage& entry : record.images) {
            if (entry.image_id != ~0u) {
                VideoCore::Image& image = cache.GetImage(Common::SlotId{entry.image_id});
                image.access_tick = age;
                cache.TouchBoundImage(image);
            }
        }
        // Counts records the global test would have refused. The samplers are still unchecked at
        // this point, so one of these can yet end as a sampler miss.
        if (local && record.prepared_gen != generation) {
            ++stats.local_saved;
        }
    }
    // Samplers are held as raw handles, so they need their own check and touch through the
    // recorded ids and generation before a replay may use them.
    if (!record.sampler_ids.empty() &&
        !cache.TouchSamplers({record.sampler_ids.data(), record.sampler_ids.size()},
                             record.sampler_gen)) {
        return Miss::SmpGen;
    }
    return Miss::None;
}

// Appends the descriptors, writes and draw images the recorded binding produced, and transitions
// images whose state has changed since. The result is the number of Transit calls, not success: a
// refusal is seen by the caller testing skipped. The record must have just passed CheckTexMemo.
u32 ResourceBinder::EmitTexMemoHit(TexMemoRecord& record, Shader::Backend::Bindings& bindings) {
    TextureCache& cache = *services.textures;
    TexMemo::Stats& stats = TexMemo::Counters();
    const u32 count = static_cast<u32>(record.images.size() + record.samplers.size());
    // Room for all images and samplers is tested at once, so the descriptor writes below need no
    // bounds test of their own.
    if (image_descriptor_count + count > kMaxDrawImageDescriptors) {
        Refuse(SkipKind::TooManyImages);
        return 0;
    }
    for (const TexMemoImage& entry : record.images) {
        if (entry.image_id != ~0u) {
            cache.GetImage(Common::SlotId{entry.image_id}).bind_flags |= BindFlag::Sampled;
        }
    }
    u32 transits = 0;
    const u32 first_descriptor = image_descriptor_count;
    for (TexMemoImage& entry : record.images) {
        vk::DescriptorImageInfo& out = image_descriptors[image_descriptor_count++];
        // A null binding still takes a descriptor slot, or every later binding number would shift,
        // but it adds no draw image and needs no transition.
        if (entry.image_id == ~0u) {
            out =
                vk::DescriptorImageInfo{VK_NULL_HANDLE, VK_NULL_HANDLE, vk::ImageLayout::eGeneral};
            continue;
        }
        if (draw_image_count >= kMaxDrawImages) {
            Refuse(SkipKind::TooManyDrawImages);
            return transits;
        }
        const Common::SlotId id{entry.image_id};
        draw_images[draw_image_count++] = id;
        VideoCore::Image& image = cache.GetImage(id);
        auto& backing = *image.backing;
        // Quick way out: the tracked state equals the one recorded after the normal binding, so
        // nothing has to change. It holds only for a full-range view of an image without runs,
        // because otherwise backing.state does not describe every subresource in view.
        const bool same =
            entry.full_range != 0 && backing.subresource_states.empty() &&
            static_cast<u64>(VkPipelineStageFlags2(backing.state.pl_stage)) == entry.stages &&
            static_cast<u64>(VkAccessFlags2(backing.state.access_mask)) == entry.access &&
            static_cast<u32>(backing.state.layout) == entry.layout;
        if (!same) {
            const u32 mode = TexMemoTransitSkip();
            const vk::ImageLayout target = TexMemoTarget(entry.depth != 0);
            const auto transit = [&] {
                image.Transit(entry.depth != 0 ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                               : vk::ImageLayout::eShaderReadOnlyOptimal,
                              vk::AccessFlagBits2::eShaderRead, entry.range);
                ++transits;
            };
            if (mode == 0) {
                transit();
            } else {
                ++stats.transit_sites;
                // The serial is the state version at which an earlier Transit changed nothing. If
                // neither version nor backing has moved, the same call should again do nothing.
                const bool predicted = entry.serial == backing.state_version &&
                                       entry.backing == reinterpret_cast<u64>(image.backing);
                if (mode == 1 && predicted) {
                    // The prediction is not enough by itself: the tracked state is examined before
                    // the call is left out.
                    if (TexMemo::ReadStateHolds(image, entry.range, target)) {
                        ++stats.transit_skipped;
                    } else {
                        // The skip was wrong: the image is not in the read
                        // state, so its transition is recorded now, before
                        // the draw that samples it.
                        ++stats.transit_mismatches;
                        if (stats.transit_lines < kTexMemoTransitLines) {
                            ++stats.transit_lines;
                            LOG_ERROR(Render_Vulkan,
                                      "TexTransitSkip: MISMATCH image {:#x} serial {} -> {} "
                                      "full_range={} runs={} (transition recorded)",
                                      image.info.guest_address, entry.serial, backing.state_version,
                                      entry.full_range, backing.subresource_states.size());
                        }
                        transit();
                        // The learned version has just been proved wrong, so it is dropped.
                        entry.serial = 0;
                    }
                } else {
                    // Learns from the result. With version 12 before and after, serial becomes 12
                    // and the next visit at 12 is predicted. If the call moves it to 13, serial
                    // stays as it was, and a later visit that leaves 13 unchanged is the one that
                    // stores it.
                    const u64 before = backing.state_version;
                    transit();
                    const u64 after = image.backing->state_version;
                    if (after == before) {
                        entry.serial = after;
                        stats.transit_skipped += predicted ? 1 : 0;
                    } else if (predicted) {
                        // The version said the call would do nothing, yet it changed the state. In
                        // a mode that skips, this transition would have been left out.
                        ++stats.transit_mismatches;
                        if (stats.transit_lines < kTexMemoTransitLines) {
                            ++stats.transit_lines;
                            LOG_ERROR(Render_Vulkan,
                                      "TexTransitSkip: MISMATCH image {:#x} serial {} -> {} "
                                      "full_range={} runs={}",
                                      image.info.guest_address, entry.serial, after,
                                      entry.full_range, image.backing->subresource_states.size());
                        }
                    }
                }
                // Sites and skips are restarted after each report, so the percentage covers one
                // window; the mismatch count keeps running.
                if (stats.transit_sites % TexMemo::kTransitEvery == 0) {
                    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
                        LOG_INFO(Render_Vulkan, "{}", TexMemo::TransitLine(stats, mode));
                    }
                    stats.transit_sites = 0;
                    stats.transit_skipped = 0;
                }
            }
        }
        image.usage |= ImageUse::AsTexture;
        // Built after any transition, so the layout written is the one the image is tracked in
        // now, not the one it had when recorded.
        out = vk::DescriptorImageInfo{VK_NULL_HANDLE,
                                      vk::ImageView{reinterpret_cast<VkImageView>(entry.view)},
                                      TrackedLayout(image, entry.range)};
    }
    // Images take the first binding numbers and samplers follow, the order RecordTexMemo insists
    // on. From binding 4, two images and one sampler get 4, 5 and 6, leaving 7 for the next stage.
    for (u32 i = 0; i < record.images.size(); ++i) {
        AppendWrite(bindings.binding++, 1,
                    static_cast<vk::DescriptorType>(record.images[i].descriptor_type), nullptr,
                    &image_descriptors[first_descriptor + i]);
    }
    for (const u64 sampler : record.samplers) {
        vk::DescriptorImageInfo& out = image_descriptors[image_descriptor_count++];
        out = vk::DescriptorImageInfo{vk::Sampler{reinterpret_cast<VkSampler>(sampler)},
                                      VK_NULL_HANDLE, vk::ImageLayout::eGeneral};
        AppendWrite(bindings.binding++, 1, vk::DescriptorType::eSampler, nullptr, &out);
    }
    return transits;
}

// Turns the output of the BindTextures call that just finished into a record. The two positions
// mark where that call began appending, so nothing may be appended in between. Both generations
// must have been read before the binding: a change during it then leaves the record already out of
// date, rather than wrongly fresh.
void ResourceBinder::RecordTexMemo(TexMemoRecord& record, const Shader::Info& info,
                                   u64 prepared_before, u64 sampler_before, u64 border,
                                   u32 image_position, u32 write_position) {
    TextureCache& cache = *services.textures;
    // Set even for a record that ends up excluded. Its key is still found, the lookup reports
    // Excluded, and the normal path records it again, so the exclusion is judged afresh each time.
    record.valid = 1;
    record.census_draw = VideoCore::g_pb_draw;
    record.image_key.assign(g_tex_memo_image_key.begin(), g_tex_memo_image_key.end());
    record.sampler_key.assign(g_tex_memo_sampler_key.begin(), g_tex_memo_sampler_key.end());
    record.border = border;
    record.prepared_gen = prepared_before;
    record.sampler_gen = sampler_before;
    record.local_ok = 1;
    record.excluded = 0;
    record.images.clear();
    record.samplers.clear();
    record.sampler_ids.clear();

    const u32 images = static_cast<u32>(info.images.size());
    const u32 samplers = static_cast<u32>(info.samplers.size());
    const u32 appended = image_descriptor_count - image_position;
    const u32 writes = static_cast<u32>(descriptor_writes.size()) - write_position;
    // Replay assumes one descriptor and one write for each image and sampler. Three images and two
    // samplers must have appended exactly 5 of both; any other shape, a stencil redirect or a
    // rebind excludes the record.
    bool excluded = stencil_redirect_mask != 0 || texture_rebind_seen ||
                    texture_bind_count != images || appended != images + samplers ||
                    writes != appended;
    for (const Shader::ImageResource& resource : info.images) {
        excluded = excluded || resource.is_written || resource.mip_fallback_mode != 0;
    }
    // Leaves with the lists already cleared, so an excluded record carries no handles.
    if (excluded) {
        record.excluded = 1;
        return;
    }
    for (u32 i = 0; i < images; ++i) {
        const TextureBind& bind = texture_binds[i];
        const vk::DescriptorImageInfo& descriptor = image_descriptors[image_position + i];
        const vk::WriteDescriptorSet& write = descriptor_writes[write_position + i];
        TexMemoImage& entry = record.images.emplace_back();
        entry.range = ViewRange(bind.desc.view_info);
        entry.view = reinterpret_cast<u64>(static_cast<VkImageView>(descriptor.imageView));
        entry.descriptor_type = static_cast<u32>(write.descriptorType);
        // Without an image or a view the entry is recorded as null. It has no overlap counter to
        // watch, so the record falls back to the global generation test. An image that exists but
        // got no view excludes the record altogether.
        if (!bind.image_id || !descriptor.imageView) {
            entry.image_id = ~0u;
            record.local_ok = 0;
            excluded = excluded || bind.image_id;
            continue;
        }
        const VideoCore::Image& image = cache.GetImage(bind.image_id);
        entry.image_id = bind.image_id.index;
        entry.uid = image.uid;
        entry.backing = reinterpret_cast<u64>(image.backing);
        // Taken after the binding, so this is the state the image was left in for sampling, and
        // the one EmitTexMemoHit compares with to avoid a transition.
        entry.stages = static_cast<u64>(VkPipelineStageFlags2(image.backing->state.pl_stage));
        entry.access = static_cast<u64>(VkAccessFlags2(image.backing->state.access_mask));
        entry.layout = static_cast<u32>(image.backing->state.layout);
        entry.full_range = TexMemoFullRange(image, entry.range) ? 1 : 0;
        entry.depth = image.info.props.is_depth != 0 ? 1 : 0;
        // One unsuitable image excludes the whole record, since a replay is all or nothing. The
        // cache lookup stands last, so it runs only when the cheaper tests have found nothing.
        excluded =
            excluded || bind.desc.type == TextureCache::BindingType::Storage ||
            write.descriptorType != vk::DescriptorType::eSampledImage ||
            image.stencil_owner != ~0u || IsStencilScratch(bind.image_id.index) ||
            (image.info.num_samples == 2 && image.info.pixel_format == vk::Format::eR32Uint) ||
            !cache.IsPerfectMatch(bind.desc.info, bind.image_id);
    }
    if (!excluded && Core::Switches::tex_memo_local_gen && record.local_ok != 0) {
        TextureCache::CacheLock lock{cache};
        // The local test is allowed only if the structure did not change during the binding.
        // Otherwise the overlap counters read here could already include a change the binding
        // never saw. With 40 before and 41 now, local_ok is 0 and the global test refuses the
        // record as well.
        record.local_ok = prepared_before == cache.StructureGeneration() ? 1 : 0;
        for (TexMemoImage& entry : record.images) {
            if (entry.image_id != ~0u) {
                entry.overlap_version = cache.GetImage(Common::SlotId{entry.image_id})
                                            .overlap_counter.load(std::memory_order_acquire);
            }
        }
    } else {
        record.local_ok = 0;
    }
    const u64 table = services.regs != nullptr ? (*services.regs)[kTexMemoBorderLo] : 0;
    for (u32 j = 0; j < samplers && !excluded; ++j) {
        const vk::DescriptorImageInfo& descriptor = image_descriptors[image_position + images + j];
        const vk::WriteDescriptorSet& write = descriptor_writes[write_position + images + j];
        AmdGpu::Sampler sharp{};
        // Rebuilds the sampler descriptor from its 16 key bytes, so the id looked up belongs to
        // the same words the record is keyed on.
        std::memcpy(sharp.dw.data(), g_tex_memo_sampler_key.data() + 4 * j, 16);
        const u64 lru = cache.SamplerLruId(sharp, table);
        record.samplers.push_back(
            reinterpret_cast<u64>(static_cast<VkSampler>(descriptor.sampler)));
        record.sampler_ids.push_back(lru);
        // An id of all ones cannot be touched on later hits, so the record is excluded, and the
        // loop condition ends the walk there.
        excluded = lru == ~u64{0} || write.descriptorType != vk::DescriptorType::eSampler;
    }
    // Drops entries gathered before the exclusion was discovered, so no stale handle stays in the
    // record.
    if (excluded) {
        record.excluded = 1;
        record.images.clear();
        record.samplers.clear();
        record.sampler_ids.clear();
    }
}

// Only prints; the window counters are restarted by BindTexturesMemo after the call. Frames are
// counted from the last summary.
void ResourceBinder::LogTexMemo() const {
    const TexMemo::Stats& stats = TexMemo::Counters();
    if (tex_memo_mode == 0 || !Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    const u64 frames = Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed);
    LOG_INFO(Render_Vulkan, "{}",
             TexMemo::SummaryLine(stats, tex_memo_mode, frames - stats.frames_at_summary));
    if (Core::Switches::tex_memo_local_gen) {
        LOG_INFO(Render_Vulkan,
                 "TexMemoLocal: hits the global generation test would have missed={} "
                 "overlap-epoch misses={}",
                 stats.local_saved, stats.overlap_misses);
    }
}

// Binds one stage's textures, by replaying a record when possible. Mode 0 always binds normally,
// mode 1 replays valid records, and any other mode replays and then binds normally to compare.
// False means the draw is refused or the binding failed, and the caller must not go on with it.
bool ResourceBinder::BindTexturesMemo(const Pipeline& pipeline, const Shader::Info& info,
                                      Shader::Backend::Bindings& bindings) {
    using TexMemo::Miss;
    if (skipped != SkipKind::None) {
        return false;
    }
    if (services.textures == nullptr || tex_memo_mode == 0) {
        return BindTextures(info, bindings);
    }
    TexMemo::Stats& stats = TexMemo::Counters();
    // The window is closed before this stage is counted. Totals and the log line counters are left
    // alone, so they cover the whole run.
    if (stats.stages >= TexMemo::kSummaryEvery) {
        LogTexMemo();
        stats.local_saved = 0;
        stats.overlap_misses = 0;
        stats.frames_at_summary =
            Common::FaultMonitor::presented_frames.load(std::memory_order_relaxed);
        stats.stages = stats.empty = stats.key_matches = stats.hits = stats.transits = 0;
        stats.images = stats.samplers = stats.verified = stats.mismatches = 0;
        stats.misses = {};
        stats.kinds = {};
    }
    ++stats.stages;
    // The running total doubles as the clock for last_use. It must not be reset with the window: a
    // clock that went backwards would make new records look older than old ones.
    const u64 clock = ++stats.total_stages;
    DrawCost::PhaseClock phases{Core::Switches::draw_cost, DrawCost::ThreadBinding().texture_phases,
                                DrawCost::kTexMiss};
    // There is nothing to memoize, so the stage is counted as empty and no set is created for it.
    if (info.images.empty() && info.samplers.empty()) {
        ++stats.empty;
        phases.EndIn(DrawCost::kTexEmpty);
        return BindTextures(info, bindings);
    }

    // Keeps the index at 5 or below whatever the stage value is; larger values share slot 5.
    const size_t stage = std::min<size_t>(static_cast<size_t>(info.l_stage), 5);
    // The set hangs off one pipeline and stage and is created on first use. The key itself holds
    // no shader identity, so a set must not be shared between pipelines.
    std::shared_ptr<TexMemoSet>& slot = pipeline.tex_memo[stage];
    if (!slot) {
        slot = std::make_shared<TexMemoSet>();
    }
    TexMemoSet& set = *slot;
    // Low register in bits 0 to 31, the low 8 bits of the high register in bits 32 to 39. Lo
    // 0x12345678 with Hi 0xABCD gives 0xCD12345678.
    const u64 border = services.regs != nullptr
                           ? ((*services.regs)[kTexMemoBorderLo] |
                              (u64{(*services.regs)[kTexMemoBorderHi]} & 0xFF) << 32)
                           : 0;
    // The key is made of the descriptor words as they read now, so a guest change to a descriptor
    // gives a different key. clear() normally leaves the capacity, which spares an allocation per
    // call.
    g_tex_memo_image_key.clear();
    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(info);
        g_tex_memo_image_key.insert(g_tex_memo_image_key.end(), sharp.dw.begin(), sharp.dw.end());
        if (Core::Switches::bind_region_census && !dispatching) {
            BindStats::Regions().NoteImage(sharp.Address());
        }
    }
    g_tex_memo_sampler_key.clear();
    for (const Shader::SamplerResource& resource : info.samplers) {
        const AmdGpu::Sampler sharp = Shader::ReadSamplerSharp(resource, info);
        g_tex_memo_sampler_key.insert(g_tex_memo_sampler_key.end(), sharp.dw.begin(),
                                      sharp.dw.end());
    }
    const TexMemoSwitches& switches = TexMemoSwitchesOnce();
    const TexMemo::Found found =
        switches.hash ? TexMemo::FindHashed(set, switches.ways, clock, border, g_tex_memo_image_key,
                                            g_tex_memo_sampler_key)
                      : TexMemo::FindLinear(set, switches.ways, clock, border, g_tex_memo_image_key,
                                            g_tex_memo_sampler_key);
    TexMemoRecord& record = set.records[found.index];
    phases.Mark(DrawCost::kTexKey);
    // On a key miss the slot still holds another key's contents, so it must not be validated.
    const Miss miss = found.hit ? CheckTexMemo(record) : Miss::Key;
    phases.Mark(DrawCost::kTexValid);
    // Counts every matching key, including those CheckTexMemo then refused; the gap between key
    // and hit rates shows how many records went out of date.
    if (miss != Miss::Key) {
        ++stats.key_matches;
    }
    if (miss != Miss::None) {
        ++stats.misses[static_cast<size_t>(miss)];
    }
    TextureCache& cache = *services.textures;
    const auto count_hit = [&](u32 transits) {
        ++stats.hits;
        if (++stats.total_hits == 1) {
            LOG_INFO(Render_Vulkan, "TexBindMemo: first replay at stage {}", stats.total_stages);
        }
        stats.transits += transits;
        stats.images += record.images.size();
        stats.samplers += record.samplers.size();
        // Carries the newest recording draw among the replayed records to the census.
        if (VideoCore::g_pb_census != 0) {
            VideoCore::t_pb_memo_max = std::max(VideoCore::t_pb_memo_max, record.census_draw);
        }
    };
    if (miss == Miss::None && tex_memo_mode == 1) {
        phases.EndIn(DrawCost::kTexEmit);
        count_hit(EmitTexMemoHit(record, bindings));
        return skipped == SkipKind::None;
    }
    // Where this call's output starts. RecordTexMemo finds its entries from here, and the verify
    // path rewinds to here.
    const u32 image_position = image_descriptor_count;
    const u32 write_position = static_cast<u32>(descriptor_writes.size());
    if (miss != Miss::None) {
        ++tex_memo_draw_misses;
        // Read before the binding starts, as RecordTexMemo requires.
        const u64 prepared = cache.StructureGeneration();
        const u64 sampler_gen = cache.SamplerGeneration();
        // Cleared so that, after the binding, these two speak for this call alone when
        // RecordTexMemo tests them.
        stencil_redirect_mask = 0;
        texture_rebind_seen = false;
        if (!BindTextures(info, bindings)) {
            // Nothing was recorded, so whatever the slot still holds is withdrawn from matching.
            record.valid = 0;
            return false;
        }
        RecordTexMemo(record, info, prepared, sampler_gen, border, image_position, write_position);
        return true;
    }

    // Verify: the replay, set aside, then the normal binding, compared.
    const u32 binding_before = bindings.binding;
    const u32 draw_images_before = draw_image_count;
    // The replay is carried out in full, transitions included. Only its appended output is undone
    // later.
    count_hit(EmitTexMemoHit(record, bindings));
    if (skipped != SkipKind::None) {
        return false;
    }
    const u32 replay_descriptors = image_descriptor_count - image_position;
    const u32 replay_binding = bindings.binding;
    // Copied out because the normal binding writes to the same slots.
    boost::container::small_vector<vk::DescriptorImageInfo, 16> replay_infos(
        image_descriptors.begin() + image_position,
        image_descriptors.begin() + image_descriptor_count);
    boost::container::small_vector<vk::WriteDescriptorSet, 16> replay_writes(
        descriptor_writes.begin() + write_position, descriptor_writes.end());
    boost::container::small_vector<Common::SlotId, 16> replay_bound(
        draw_images.begin() + draw_images_before, draw_images.begin() + draw_image_count);
    // Image state as the replay left it. If the normal binding then changes it, the replay missed
    // a transition.
    struct Snapshot {
        VideoCore::Image::State state;
        boost::container::small_vector<VideoCore::Image::SubresourceRun, 8> runs;
    };
    boost::container::small_vector<Snapshot, 8> replay_states;
    for (const TexMemoImage& entry : record.images) {
        // An entry is added for null bindings too, so the index matches record.images.
        Snapshot& snapshot = replay_states.emplace_back();
        if (entry.image_id != ~0u) {
            const auto& backing = *cache.GetImage(Common::SlotId{entry.image_id}).backing;
            snapshot.state = backing.state;
            snapshot.runs = backing.subresource_states;
        }
    }
    // Rewinds the appended output so the normal binding starts where the replay did. Image states
    // are left as they are on purpose of the later comparison: a normal binding that agrees should
    // find nothing to change.
    image_descriptor_count = image_position;
    descriptor_writes.resize(write_position);
    draw_image_count = draw_images_before;
    bindings.binding = binding_before;
    const u64 prepared = cache.StructureGeneration();
    const u64 sampler_gen = cache.SamplerGeneration();
    stencil_redirect_mask = 0;
    texture_rebind_seen = false;
    if (!BindTextures(info, bindings)) {
        record.valid = 0;
        return false;
    }
    std::array<u64, static_cast<size_t>(TexMemo::Kind::Count)> kinds{};
    using TexMemo::Kind;
    const auto add = [&kinds](Kind kind) { ++kinds[static_cast<size_t>(kind)]; };
    const u32 normal_descriptors = image_descriptor_count - image_position;
    const size_t normal_writes = descriptor_writes.size() - write_position;
    // If the counts differ, items at the same index no longer correspond, so only Shape is noted
    // and the item comparison is left out.
    if (normal_descriptors != replay_descriptors || normal_writes != replay_writes.size() ||
        bindings.binding != replay_binding || texture_bind_count != record.images.size()) {
        add(Kind::Shape);
    } else {
        for (u32 k = 0; k < record.images.size(); ++k) {
            const u32 id = texture_binds[k].image_id ? texture_binds[k].image_id.index : ~0u;
            if (id != record.images[k].image_id) {
                add(Kind::Id);
            }
        }
        for (u32 i = 0; i < normal_descriptors; ++i) {
            const vk::DescriptorImageInfo& normal = image_descriptors[image_position + i];
            const vk::DescriptorImageInfo& replay = replay_infos[i];
            if (normal.imageView != replay.imageView) {
                add(Kind::View);
            }
            if (normal.sampler != replay.sampler) {
                add(Kind::Sampler);
            }
            if (normal.imageLayout != replay.imageLayout) {
                add(Kind::Layout);
            }
        }
        for (size_t i = 0; i < normal_writes; ++i) {
            const vk::WriteDescriptorSet& normal = descriptor_writes[write_position + i];
            const vk::WriteDescriptorSet& replay = replay_writes[i];
            // Comparing pImageInfo as a pointer works because both bindings started at the same
            // array position, so equal output points to equal slots.
            if (normal.dstBinding != replay.dstBinding ||
                normal.descriptorCount != replay.descriptorCount ||
                normal.descriptorType != replay.descriptorType ||
                normal.pImageInfo != replay.pImageInfo) {
                add(Kind::Write);
            }
        }
    }
    // The size test comes first and guards std::equal, which takes its length from the replay list
    // alone.
    const bool bound_same = draw_image_count - draw_images_before == replay_bound.size() &&
                            std::equal(replay_bound.begin(), replay_bound.end(),
                                       draw_images.begin() + draw_images_before);
    kinds[static_cast<size_t>(Kind::Bound)] = bound_same ? 0 : 1;
    for (size_t i = 0; i < record.images.size(); ++i) {
        const TexMemoImage& entry = record.images[i];
        if (entry.image_id == ~0u) {
            continue;
        }
        const auto& backing = *cache.GetImage(Common::SlotId{entry.image_id}).backing;
        const Snapshot& snapshot = replay_states[i];
        // The replay's state has to survive the normal binding untouched: the whole-image state,
        // the number of runs, and each run's bounds and state.
        bool same = backing.state == snapshot.state &&
                    backing.subresource_states.size() == snapshot.runs.size();
        for (size_t r = 0; same && r < snapshot.runs.size(); ++r) {
            const auto& a = backing.subresource_states[r];
            const auto& b = snapshot.runs[r];
            same = a.begin == b.begin && a.end == b.end && a.state == b.state;
        }
        if (!same) {
            add(Kind::State);
        }
    }
    // Shape must be enumerator 0 here, as kinds is read by number in this line and in the log
    // below.
    kinds[static_cast<size_t>(Kind::Shape)] = std::min<u64>(kinds[0], 1);
    ++stats.verified;
    ++stats.total_verified;
    const bool mismatch = std::ranges::any_of(kinds, [](u64 n) { return n != 0; });
    if (mismatch) {
        ++stats.mismatches;
        ++stats.total_mismatches;
        for (size_t k = 0; k < kinds.size(); ++k) {
            stats.kinds[k] += kinds[k];
        }
        // Past the cap only the line is dropped; the counters above have already been raised.
        if (stats.mismatch_lines < kTexMemoMismatchLines) {
            ++stats.mismatch_lines;
            LOG_ERROR(Render_Vulkan,
                      "TexBindMemo verify MISMATCH #{}: pgm={:#x} stage={} images={} samplers={} "
                      "shape={} id={} view={} layout={} sampler={} write={} bound={} state={}",
                      stats.total_mismatches, info.pgm_hash, static_cast<u32>(info.l_stage),
                      record.images.size(), record.samplers.size(), kinds[0], kinds[1], kinds[2],
                      kinds[3], kinds[4], kinds[5], kinds[6], kinds[7]);
        }
        // Replaces the faulty record with what the normal binding produced. When both agree the
        // record stays. Either way the draw uses the normal binding's output, which is what the
        // arrays now hold.
        RecordTexMemo(record, info, prepared, sampler_gen, border, image_position, write_position);
    }
    return true;
}

} // namespace Vulkan
