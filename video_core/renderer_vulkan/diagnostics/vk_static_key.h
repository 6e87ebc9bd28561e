// The static-key census (ORVANE_STATIC_KEY_CENSUS): how often a full
// graphics draw binds exactly what a draw of this or the previous presented
// frame bound, and whether what it binds could have changed since.
//
// The key is a 64-bit FNV-1a hash over the pipeline's identity and the
// buffer, image and sampler descriptors of its stages as the registers hold
// them; a buffer in the heap window enters it with its address replaced by
// 1. Per key the census keeps the frame it was last seen in and the clocks
// that tell whether its static buffers (the granule clock, the mapping
// epoch) or its images and samplers (the image epoch, the texture cache's
// generations) changed. Each note leaves two flags for the draw tail's
// event bits: the key was a hit (bit 5, "KEYHIT") and it equals the
// previous full draw's key (bit 6, "PREV"). Every 2^21 notes the window
// prints three lines ("StaticKeyCensus", "StaticKeyValid", "StaticKeyPrev").
//
// One census per thread that executes draws (the rasterizer's worker
// instance has its own); it holds no Vulkan object.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan::StaticKey {

inline constexpr u64 kFnvBasis = 0xcbf29ce484222325ull;
inline constexpr u64 kFnvPrime = 0x100000001b3ull;
inline constexpr u64 kPrintEvery = u64{1} << 21;
inline constexpr size_t kMaxKeys = size_t{1} << 20;
// A static binding over this many bytes is not tracked by its granules.
inline constexpr u64 kMaxStaticRange = 0x4000000;
// The draw tail's event bits the census sets.
inline constexpr u32 kEventKeyHit = 1u << 5;
inline constexpr u32 kEventPrev = 1u << 6;

// FNV-1a over bytes.
constexpr u64 Fnv(u64 hash, const u8* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * kFnvPrime;
    }
    return hash;
}

// What one full graphics draw binds, as the census keys it.
struct Draw {
    static constexpr size_t kMaxRanges = 64;
    struct Range {
        u64 begin;
        u64 end;
    };

    // Hashes a descriptor's bytes (or the pipeline's identity) in.
    template <typename T>
    void Add(const T& value) {
        std::array<u8, sizeof(T)> bytes{};
        std::memcpy(bytes.data(), &value, sizeof(T));
        key = Fnv(key, bytes.data(), bytes.size());
    }
    // A buffer descriptor: `base` the V#'s address, `bytes` stride x records
    // (a zero stride read as 1), `guest` when its resource type is plain
    // guest memory. A heap-window buffer enters the key with address 1.
    void AddBuffer(std::array<u32, 4> words, u64 base, u64 bytes, bool guest);

    u64 key = kFnvBasis;
    bool textured = false;
    u32 heap_bindings = 0;
    u32 static_bindings = 0;
    bool over_64mb = false;
    // The static ranges; more than kMaxRanges of them set `ranges_over`,
    // and such a draw's static buffers never count as unchanged.
    std::array<Range, kMaxRanges> ranges{};
    u32 range_count = 0;
    bool ranges_over = false;
};

// The clocks a note compares with those stored for the key.
struct Clocks {
    u64 frame = 0;
    u64 granule_clock = 0;
    u64 image_epoch = 0;
    u64 prepared_generation = 0;
    u64 second_generation = 0;
    u64 mapping_epoch = 0;
};

// True when no 2 MiB granule of [begin, end) was written after `clock`.
using GranuleCheck = bool (*)(u64 begin, u64 end, u64 clock);

class Census {
public:
    struct Result {
        u32 event_bits = 0;
        // The window ended with this note: the caller forgets its heap ids.
        bool window_ended = false;
        // The three lines when due (built only when asked).
        std::vector<std::string> lines;
    };

    // One full graphics draw. `serial` counts every draw the thread executed
    // (full, repeated or joined): consecutive serials are adjacent.
    // `heap_ids` is the number of distinct heap-window buffers bound in this
    // window (the caller's set, cleared when the lines are due).
    Result Note(const Draw& draw, const Clocks& clocks, u64 serial, GranuleCheck unchanged,
                size_t heap_ids, bool build);

    struct Entry {
        u64 frame = 0;
        Clocks clocks{};
    };
    struct Window {
        u64 draws = 0;
        u64 textured = 0;
        u64 hits = 0;
        u64 textured_hits = 0;
        u64 same_frame = 0;
        u64 new_keys = 0;
        u64 frame_keys = 0;
        u64 heap_bindings = 0;
        u64 static_bindings = 0;
        u64 static_valid = 0;
        u64 structure_valid = 0;
        u64 both_valid = 0;
        u64 textured_valid = 0;
        u64 over_64mb = 0;
        u64 prev = 0;
        u64 textured_prev = 0;
        u64 adjacent = 0;
        u64 first_frame = 0;
    };

    std::unordered_map<u64, Entry> keys;
    Window window{};
    u64 notes = 0;
    u64 last_key = 0;
    bool has_last = false;
    u64 last_serial = 0;
};

// This thread's census.
Census& Thread();

} // namespace Vulkan::StaticKey
