// The rasterizer's side of the bindless tables (vk_bindless.h): turns the
// images and samplers of one draw into slot indices of the current copy of
// the tables, writing descriptors only for views and samplers new to that
// copy, and moves to the next of the three copies once the GPU has finished
// every command that used it, never waiting.
//
// Small mode (a device without update-after-bind descriptors, vk_bindless.h's
// small table): a copy that a command buffer being recorded or still
// pending has bound is never written; a resolve that needs a new slot there
// moves to a fresh copy first (the copy's elements back at their defaults),
// or fails with Full when the oldest copy is still in use. Since every
// element of a bound copy must be valid, a copy whose images changed
// backing or layout, or whose samplers were collected, is left the same
// way before it is handed out again.
//
// Two direct-mapped resolve caches (16,384 images, 1,024 samplers) make a
// repeated T# or S# cost one hash and one compare. Everything the table asks
// of the texture cache and the device goes through `BindlessServices`, so
// the same table runs over the real caches, over a small table on a device
// without update-after-bind descriptors, and over stand-ins in tests.
#pragma once

#include <array>
#include <span>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"

namespace Vulkan {

// Image resource flags that shape the view (the resolve key's low bits).
enum BindlessImageFlag : u32 {
    BindlessDepth = 0x1,
    BindlessArray = 0x2,
    BindlessWide = 0x4, // 128-bit T#
    BindlessKeyMark = 0x100,
};

// Why a resolve failed (the statistics' "fails" columns; 5 belongs to the
// native join).
enum class BindlessFail : u32 {
    Shape = 0,     // no fragment stage, or more resources than the block holds
    NullImage = 1, // T# with a zero address or data format, or of the null image
    Refused = 2,   // live depth link, or a target, replaced or storage image
    Full = 3,      // the copy is full and the rotation was refused
    Samplers = 4,  // the texture cache collected samplers meanwhile
};

struct BindlessImageSlotKey {
    u64 uid = 0;
    u64 backing = 0;
    u64 view = 0;
    u32 layout = 0;
    bool operator==(const BindlessImageSlotKey&) const = default;
};
struct BindlessImageSlotHash {
    size_t operator()(const BindlessImageSlotKey& key) const {
        return static_cast<size_t>((key.view * 31) ^ key.backing ^
                                   (key.uid * 0x9E3779B97F4A7C15ull) ^ key.layout);
    }
};

struct BindlessImageEntry {
    u64 key = 0;
    std::array<u64, 4> tsharp{};
    u64 generation = 0;
    u32 slot = 0;
    u32 image_id = ~0u;
    u64 uid = 0;
    u64 prepared_generation = 0;
    u64 overlap_version = 0;
    u8 covers = 0;
    u64 backing = 0;
    u64 layout_version = 0;
    u64 view = 0;
    u32 layout = 0;
};

struct BindlessSamplerEntry {
    std::array<u32, 4> ssharp{};
    u64 generation = 0;
    u32 slot = 0;
    u64 lru_id = 0;
    u64 sampler = 0;
};

// What the resolve needs of one texture-cache image, read now.
struct BindlessImageFacts {
    u64 uid = 0;
    u32 flags = 0;             // VideoCore::ImageFlagBits
    bool depth_linked = false; // depth_link is not -1
    u64 backing = 0;
    u64 layout_version = 0;
    u64 overlap_version = 0;
};

// One image resource of the draw, its T# already read.
struct BindlessImageRequest {
    std::array<u64, 4> tsharp{};
    u32 flags = 0; // BindlessImageFlag bits 0-2
    bool written = false;
};

// The outcome of the texture-cache lookup of a missed image.
struct BindlessFound {
    bool refused = false; // live depth link, target, replaced or storage
    // The T# describes the null image (the image rules refuse it, or the
    // device cannot hold it): no image to find.
    bool null_image = false;
    u32 image_id = ~0u;
    BindlessImageFacts facts{};
    u64 view = 0;
    u32 layout = 0; // the backing's layout the descriptor is written with
    u8 covers = 0;  // the T#'s guest range lies inside the image's
};

class BindlessServices {
public:
    virtual ~BindlessServices() = default;
    // The texture cache's counters.
    virtual u64 MetadataGeneration() = 0;
    virtual u64 SamplerGeneration() = 0;
    virtual u64 PreparedGeneration() = 0;
    // The facts of image `id`; false when its slot is not occupied.
    virtual bool Facts(u32 id, BindlessImageFacts& facts) = 0;
    // A hit: stamps the image's age and use ticks.
    virtual void StampHit(u32 id) = 0;
    // A miss: finds the image of the T#, makes its view and moves it to the
    // read layout (or refuses it).
    virtual BindlessFound Find(const BindlessImageRequest& request) = 0;
    // The sampler of the S# and its LRU id.
    virtual u64 Sampler(const std::array<u32, 4>& ssharp, u64& lru_id) = 0;
    // Touches the samplers; false when the sampler generation moved.
    virtual bool TouchSamplers(std::span<const u64> lru_ids, u64 generation) = 0;
    // One sampled-image descriptor (binding 0) or sampler (binding 1) of copy
    // `copy`.
    virtual void WriteImage(u32 copy, u32 slot, u64 view, u32 layout) = 0;
    virtual void WriteSampler(u32 copy, u32 slot, u64 sampler) = 0;
    // Whether the GPU passed `tick`, the master semaphore refreshed once and
    // the async-compute work tied to it checked too. Never waits.
    virtual bool TickDone(u64 tick) = 0;
    // The draw scheduler's current tick (the thread's reserved one when it
    // holds one).
    virtual u64 CurrentTick() = 0;
    // The texture table's generation kill (g_gen and g_kills).
    virtual void KillTable() = 0;
    // Small mode: every element of copy `copy` back at its default (the
    // copy is not bound by any pending work when this is called).
    virtual void ResetCopy(u32 copy) {
        (void)copy;
    }
};

struct BindlessStats {
    std::array<u64, 6> fails{};
    u64 image_hits = 0;
    u64 image_misses = 0;
    u64 sampler_hits = 0;
    u64 sampler_misses = 0;
    u64 rotations = 0;
    u64 image_hit_cycles = 0;
    u64 image_miss_cycles = 0;
    u64 sampler_cycles = 0;
    u64 touch_cycles = 0;
    u64 touched_resolves = 0;
};

// The S# a sampler resource names, from its 128 bits (inline, or read from
// user data): a non-zero patch word replaces the bits of dword 0 its low
// half masks with its high half; `clear_aniso` (flag bit 5 with a T# whose
// base and last level are both 0, see BindlessSingleLevel) clears
// MAX_ANISO_RATIO.
std::array<u32, 4> BindlessSamplerSharp(std::array<u32, 4> ssharp, u64 patch, bool clear_aniso);
// Whether the T# has BASE_LEVEL and LAST_LEVEL both 0.
bool BindlessSingleLevel(const std::array<u64, 4>& tsharp);

// The process-wide copy the A2 translator's workers read.
namespace A2 {
u32 BindlessCurrent();
} // namespace A2

class BindlessTable {
public:
    static constexpr u32 kImageCacheSize = 16384;
    static constexpr u32 kSamplerCacheSize = 1024;
    static constexpr u32 kCopies = 3;
    static constexpr u32 kBlock = 32;

    struct Limits {
        u32 image_slots = 32768;
        u32 sampler_slots = 4096;
        // Images at the front of the 32-entry block; samplers fill the rest.
        u32 block_images = 16;
        // The small table: no write to a bound copy, no stale element in a
        // copy handed out.
        bool small = false;
    };

    // The resources of one draw: fragment stage first, then vertex stage.
    struct Request {
        std::span<const BindlessImageRequest> images;
        std::span<const std::array<u32, 4>> samplers;
        u32 fragment_images = 0;   // of `images`, the fragment stage's
        u32 fragment_samplers = 0; // of `samplers`
        bool has_stage = true;     // a fragment stage with an Info was found
    };
    // Outputs; optional ones are skipped when null.
    struct Output {
        u32* indices = nullptr; // 32 entries
        u64* views = nullptr;
        u64* samplers = nullptr;
        u32* image_ids = nullptr;
        u32 image_count = 0;
        u32 sampler_count = 0;
        // Filled only while the A2 material resolve captures.
        BindlessImageEntry* capture_images = nullptr;
        u64* capture_sampler_ids = nullptr;
        BindlessSamplerEntry* capture_samplers = nullptr;
    };

    BindlessTable(BindlessServices& services, const Limits& limits);

    bool Resolve(const Request& request, Output& out, bool may_rotate);
    bool Rotate();
    // Stamps the current copy with the current tick; returns that copy.
    u32 Commit();
    // The native open stamps the copy it records with.
    void StampCurrent(u64 tick) {
        copy_ticks[current_copy] = tick;
    }
    // A command that binds copy `copy` is recorded in the batch of `tick`
    // (a later batch than the resolve's when the tick moved in between):
    // the copy is not written again before that tick completed.
    void StampCopy(u32 copy, u64 tick) {
        if (copy < kCopies && tick > copy_ticks[copy]) {
            copy_ticks[copy] = tick;
        }
    }

    static u32 ImageIndex(u64 key, const std::array<u64, 4>& tsharp);
    static u32 SamplerIndex(const std::array<u32, 4>& ssharp);

    u32 CurrentCopy() const {
        return current_copy;
    }
    u32 BlockImages() const {
        return limits.block_images;
    }
    u32 ImageSlotsUsed() const {
        return image_slots_used;
    }
    u32 SamplerSlotsUsed() const {
        return sampler_slots_used;
    }
    u64 ImageEntryGeneration() const {
        return image_entry_generation;
    }
    u64 SamplerEntryGeneration() const {
        return sampler_entry_generation;
    }
    u64 SeenMetadataGeneration() const {
        return seen_metadata_generation;
    }
    u64 SeenSamplerGeneration() const {
        return seen_sampler_generation;
    }
    const BindlessStats& Stats() const {
        return stats;
    }

private:
    enum class Step { Done, Failed, Full };
    Step ResolveOnce(const Request& request, Output& out);
    Step ResolveImage(const BindlessImageRequest& image, u32 position, Output& out);
    Step ResolveSampler(const std::array<u32, 4>& ssharp, u32 position, Output& out,
                        std::vector<u64>& hit_ids);
    bool ImageHit(const BindlessImageEntry& entry);
    // Small mode: whether copy `current_copy` may not be written now (a
    // command buffer being recorded or pending has it bound), and whether
    // an element it holds is no longer valid.
    bool CopyBound();
    bool CopyStale();
    void Fail(BindlessFail fail) {
        ++stats.fails[static_cast<u32>(fail)];
    }

    BindlessServices& services;
    Limits limits;
    u32 current_copy = 0;
    std::array<u64, kCopies> copy_ticks{};
    u32 image_slots_used = 0;
    u32 sampler_slots_used = 0;
    tsl::robin_map<BindlessImageSlotKey, u32, BindlessImageSlotHash> image_slot_map;
    tsl::robin_map<u64, u32> sampler_slot_map;
    std::vector<BindlessImageEntry> image_cache;
    std::vector<BindlessSamplerEntry> sampler_cache;
    u64 image_entry_generation = 1;
    u64 sampler_entry_generation = 1;
    u64 seen_metadata_generation = ~0ull;
    u64 seen_sampler_generation = ~0ull;
    u64 resolve_sampler_generation = 0;
    std::vector<u64> hit_lru_ids;
    BindlessStats stats;
    // Small mode: the images written into the current copy, as they were
    // when written, and the sampler generation its samplers came from.
    struct WrittenImage {
        u32 image_id = ~0u;
        BindlessImageFacts facts{};
    };
    std::vector<WrittenImage> written_images;
    u64 written_sampler_generation = 0;
};

} // namespace Vulkan
