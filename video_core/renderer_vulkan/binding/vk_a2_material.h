// The A2 translator's material layer over the bindless table: the material
// memo (the resolved 32-entry slot block of a whole draw, keyed by its
// pipeline and three material words, 4096 sets of two ways, validated
// against the texture cache before reuse), the publication of resolved
// images and samplers into the texture table the translator's workers read,
// the table's keep-alive, and the eligibility census of materials.
//
// The texture cache is reached through `A2MaterialServices` (the bindless
// table's services and what publication needs), so the layer runs over the
// real caches or over stand-ins.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"
#include "video_core/texture_cache/tex_table_records.h"

namespace Vulkan {

// What publication asks of one image.
struct A2ImageTraits {
    u8 usage = 0;      // bits 1-3: storage, colour-target, depth-target use
    u8 bind_flags = 0; // Sampled 1, Target 2, Replaced 4, Storage 8
    u32 samples = 1;
    bool depth = false;
};

class A2MaterialServices : public BindlessServices {
public:
    virtual u64 GcTick() = 0;
    virtual u64 AgeTick() = 0;
    // Both ticks of a live image stamped (age with AgeTick, use with GcTick).
    virtual void StampImage(u32 id) = 0;
    // Only the use tick.
    virtual void StampUse(u32 id) = 0;
    virtual bool Traits(u32 id, A2ImageTraits& traits) = 0;
    // Records under which table generation the image was published.
    virtual void NoteTableStamp(u32 id, u64 gen) = 0;
    // Touches the samplers under the sampler lock when the texture cache's
    // sampler generation still is `generation`; false otherwise.
    virtual bool TouchSamplersIfCurrent(std::span<const u64> lru_ids, u64 generation) = 0;
    // Closes an open native run (reason 15).
    virtual void CloseNativeRun() {}
};

// The texture table's process-wide state the layer publishes into.
struct A2TableEnv {
    VideoCore::TexTable::Records* records = nullptr;
    std::atomic<u64>* gen = nullptr;
    std::atomic<u64>* kills = nullptr;
    std::span<std::atomic<u32>> epochs; // V2 image epochs (empty without V2)
    u32 mode = 0;                       // ORVANE_TEX_TABLE
};

struct MatMemoImage {
    u32 image_id = ~0u;
    u8 covers = 0;
    u64 uid = 0;
    u64 prepared_generation = 0;
    u64 overlap_version = 0;
    u64 backing = 0;
    u64 layout_version = 0;
};

struct MatMemo {
    const void* pipeline = nullptr;
    u64 key0 = 0;
    u64 key1 = 0;
    u32 key2 = 0;
    u64 image_generation = 0;
    u64 sampler_generation = 0;
    u32 num_images = 0;
    u32 num_samplers = 0;
    u64 touch_gc_tick = ~0ull;
    u64 touch_age_tick = ~0ull;
    u64 use_serial = 0;
    std::array<u32, 32> indices{};
    std::array<MatMemoImage, 22> images{};
    std::array<u64, 16> sampler_ids{};
};

struct A2MaterialCounters {
    u64 hits = 0;
    u64 misses = 0;
    u64 stale = 0;
    u64 hit_cycles = 0;
    u64 skipped_touches = 0;
    u64 verify_compares = 0;
    u64 bad = 0;
};

// The eligibility census (Q4NoteMaterial).
struct A2Census {
    u64 materials = 0;
    u64 all_eligible = 0;
    u64 images = 0;
    u64 target_used = 0;
    u64 depth_associated = 0;
    u64 multisampled = 0;
};

class A2Materials {
public:
    static constexpr u32 kSets = 4096;
    static constexpr u32 kEntries = 2 * kSets;
    static constexpr u32 kBadLines = 16;
    static constexpr u64 kCensusEvery = u64{1} << 18;

    // `memo_mode`: ORVANE_A2_MAT_MEMO (0 off, 2 verify, other on).
    A2Materials(BindlessTable& table, A2MaterialServices& services, const A2TableEnv& env,
                int memo_mode);

    // One draw's material. Resolve fills `indices`, the counts and appends
    // the image ids; false when the resolve failed (the translator gives
    // the stretch up).
    bool Memo(const void* pipeline, u64 key0, u64 key1, u32 key2, u32* indices, u32& images,
              u32& samplers, std::vector<u32>& image_ids);
    bool Resolve(const void* pipeline, const BindlessTable::Request& request, u32* indices,
                 u32& images, u32& samplers, std::vector<u32>& image_ids, u64 key0, u64 key1,
                 u32 key2);
    bool Valid(const MatMemo& entry);
    // At most once per 16 ms: stamps what the table holds.
    void TableTouch();
    void TableTouchAt(std::chrono::steady_clock::time_point now);
    void NoteMaterial(std::span<const u32> image_ids);

    static u32 SetOf(u64 key0) {
        return static_cast<u32>((key0 ^ (key0 >> 31)) & (kSets - 1));
    }
    const A2MaterialCounters& Counters() const {
        return counters;
    }
    const A2Census& Census() const {
        return census;
    }
    const MatMemo* Entry(u32 index) const {
        return memo.empty() ? nullptr : &memo[index];
    }

private:
    bool Publishing() const {
        return env.mode != 0 && env.records != nullptr;
    }
    void Publish(const BindlessImageEntry& entry, u64 gen);

    BindlessTable& table;
    A2MaterialServices& services;
    A2TableEnv env;
    int memo_mode;
    std::vector<MatMemo> memo;
    u64 serial = 0;
    A2MaterialCounters counters;
    A2Census census;
    bool touch_started = false;
    std::chrono::steady_clock::time_point last_touch{};
};

} // namespace Vulkan
