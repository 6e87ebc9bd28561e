// The texture bind memo (ORVANE_TEX_BIND_MEMO): per pipeline and logical
// stage, the outcome of up to 32 distinct image and sampler bindings, keyed
// by the raw T# and S# words and the border-colour table base, replayed
// when the key matches and nothing the outcome depends on has moved in the
// texture cache since (its structure and sampler generations, each image's
// identity, backing, dirty state and binding flags). Mode 1 replays, mode 2
// (verify) replays, binds normally as well and compares the two.
//
// ResourceBinder::BindTexturesMemo (vk_rasterizer_tex_memo.cpp) drives it;
// this header holds the records and the pure rules the tests check.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

// One image descriptor of a remembered binding.
struct TexMemoImage {
    u32 image_id = ~0u; // none: a null descriptor
    u64 uid = 0;
    u64 backing = 0; // the identity of the image's current backing
    u64 view = 0;
    u32 descriptor_type = 0;
    // The backing's tracked state right after the binding.
    u64 stages = 0;
    u64 access = 0;
    u32 layout = 0;
    VideoCore::SubresourceRange range{};
    u8 full_range = 0;
    u8 depth = 0;
    // The backing's state version last seen by the transition skip (0 at
    // record time).
    u64 serial = 0;
    u64 overlap_version = 0;
};

struct TexMemoRecord {
    u8 valid = 0;
    u8 excluded = 0;
    u8 local_ok = 0;
    u64 border = 0;
    u64 prepared_gen = 0;
    u64 sampler_gen = 0;
    std::vector<u32> image_key;   // 8 words per image resource
    std::vector<u32> sampler_key; // 4 words per sampler resource
    boost::container::small_vector<TexMemoImage, 8> images;
    boost::container::small_vector<u64, 4> samplers;
    boost::container::small_vector<u64, 4> sampler_ids;
    u64 last_use = 0;
    // The draw cost census's draw that stored it (ORVANE_PB_CENSUS).
    u64 census_draw = 0;
};

struct TexMemoSet {
    static constexpr u32 kWays = 32;
    std::array<u64, kWays> keys{};     // hash mode: the key hash of each record
    std::array<u64, kWays> last_use{}; // hash mode: the memo clock of each record
    std::array<TexMemoRecord, kWays> records{};
};

namespace TexMemo {

// Why a replay was not made (in the order of the statistics line).
enum class Miss : u8 {
    Key,
    Excluded,
    TexGen,
    SmpGen,
    Uid,
    Backing,
    DirtyImage,
    Flags,
    Assoc,
    Refused,
    Count,
    None = 255,
};
// The verify mode's difference kinds.
enum class Kind : u8 { Shape, Id, View, Layout, Sampler, Write, Bound, State, Count };

// ORVANE_TEX_MEMO_WAYS: decimal; unset, 0 or not a number give 1, above 32
// gives 32.
u32 WaysOf(const char* text);
// ORVANE_TEX_TRANSIT_SKIP: decimal, unset 0.
u32 TransitSkipOf(const char* text);

// The key hash of hash mode (never 0).
u64 KeyHash(u64 border, std::span<const u32> image_key, std::span<const u32> sampler_key);

// Whether `record` holds the binding of this key.
bool KeyEquals(const TexMemoRecord& record, u64 border, std::span<const u32> image_key,
               std::span<const u32> sampler_key);

// The record for the key among the first `ways` of `set`, advancing the
// records' clocks to `clock`: `hit` tells whether it holds the key;
// otherwise it is the victim to fill.
struct Found {
    u32 index = 0;
    bool hit = false;
};
Found FindLinear(TexMemoSet& set, u32 ways, u64 clock, u64 border, std::span<const u32> image_key,
                 std::span<const u32> sampler_key);
Found FindHashed(TexMemoSet& set, u32 ways, u64 clock, u64 border, std::span<const u32> image_key,
                 std::span<const u32> sampler_key);

// Process-wide counters of the draw thread.
struct Stats {
    // Window (cleared after each summary).
    u64 stages = 0;
    u64 empty = 0;
    u64 key_matches = 0;
    u64 hits = 0;
    u64 transits = 0;
    u64 images = 0;
    u64 samplers = 0;
    std::array<u64, static_cast<size_t>(Miss::Count)> misses{};
    u64 verified = 0;
    u64 mismatches = 0;
    std::array<u64, static_cast<size_t>(Kind::Count)> kinds{};
    // Totals (never cleared; total_stages is the memo clock).
    u64 total_stages = 0;
    u64 total_hits = 0;
    u64 total_verified = 0;
    u64 total_mismatches = 0;
    // Local generation mode (cleared after its own line).
    u64 local_saved = 0;
    u64 overlap_misses = 0;
    u64 frames_at_summary = 0;
    u32 mismatch_lines = 0;
    // The transition skip.
    u64 transit_sites = 0;
    u64 transit_skipped = 0;
    u64 transit_mismatches = 0;
    u32 transit_lines = 0;
};
Stats& Counters();

// Every 262,144 stages the summary line.
inline constexpr u64 kSummaryEvery = 262'144;
// Every 4,194,304 transition sites the skip's line.
inline constexpr u64 kTransitEvery = 4'194'304;

// "TexBindMemo: mode=... total(...)=..." for `mode` 1 or 2 over `frames`
// presented frames.
std::string SummaryLine(const Stats& stats, u8 mode, u64 frames);
// "TexTransitSkip: mode=... mismatches=...".
std::string TransitLine(const Stats& stats, u32 mode);

// Whether the tracked state of `range` of the image's current backing
// already is the read state a replay asks for (`target` and no write
// access): a transition there would record nothing.
bool ReadStateHolds(const VideoCore::Image& image, const VideoCore::SubresourceRange& range,
                    vk::ImageLayout target);

} // namespace TexMemo

} // namespace Vulkan
