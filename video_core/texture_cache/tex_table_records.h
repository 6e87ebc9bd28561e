// The texture table's records: resolved images (16,384) and samplers
// (1,024) that the command-processor back publishes after a material
// resolve and the A2 translator's worker threads read without locks.
//
// Each record is sequence-locked: the writer (only ever one thread, the
// back) makes `seq` odd, stores the fields, and makes it even again; a
// reader loads `seq` with acquire, loads the fields, issues an acquire fence
// and loads `seq` again: the record counts only when both loads saw the
// same even, non-zero value. Every field is an atomic loaded and stored
// relaxed, so a reader racing the writer sees a torn record only as a
// changed `seq`, never as a data race.
#pragma once

#include <array>
#include <atomic>
#include <span>

#include "common/types.h"

namespace VideoCore::TexTable {

inline constexpr u32 kImageRecords = 16384;
inline constexpr u32 kSamplerRecords = 1024;

struct ImageRecord {
    std::atomic<u64> seq{0};
    std::atomic<u64> gen{0};
    std::atomic<u32> key{0};
    std::atomic<u32> slot{0};
    std::atomic<u32> image_id{0};
    std::atomic<u32> epoch{0};
    std::array<std::atomic<u64>, 4> tsharp{};
};

struct SamplerRecord {
    std::atomic<u64> seq{0};
    std::atomic<u64> gen{0};
    std::atomic<u32> slot{0};
    std::atomic<u64> lru_id{0};
    std::array<std::atomic<u32>, 4> ssharp{};
};

// What an image record holds.
struct ImageValue {
    u32 key = 0;
    std::array<u64, 4> tsharp{};
    u32 slot = 0;
    u32 image_id = 0;
    u64 gen = 0;
    u32 epoch = 0;
};

enum class Written { Unchanged, Written, Evicted };

// The statistics counters this table keeps (part of the texture-table line).
struct TableCounters {
    std::atomic<u64> back_image_inserts{0};
    std::atomic<u64> ineligible_images{0};
    std::atomic<u64> evictions{0};
};

class Records {
public:
    // (key | 1) x 0x9E3779B97F4A7C15, then FNV-style over the 8 dwords of
    // the T#.
    static u32 ImageIndex(u32 key, const std::array<u64, 4>& tsharp) {
        u64 h = (u64{key} | 1) * 0x9E3779B97F4A7C15ull;
        for (const u64 qword : tsharp) {
            h = (h ^ static_cast<u32>(qword)) * 0x100000001B3ull;
            h = (h ^ static_cast<u32>(qword >> 32)) * 0x100000001B3ull;
        }
        return static_cast<u32>((h ^ (h >> 29)) & (kImageRecords - 1));
    }

    // Publishes an image (the back only). With V2 a record that already
    // holds exactly this value is left alone; a live record of the same
    // generation holding another key or T# is an eviction.
    Written WriteImage(const ImageValue& value, bool v2) {
        ImageRecord& record = images[ImageIndex(value.key, value.tsharp)];
        const u64 seq = record.seq.load(std::memory_order_relaxed);
        const bool same_gen = seq != 0 && record.gen.load(std::memory_order_relaxed) == value.gen;
        bool same_sharp = true;
        for (u32 i = 0; i < 4; ++i) {
            same_sharp =
                same_sharp && record.tsharp[i].load(std::memory_order_relaxed) == value.tsharp[i];
        }
        const bool same_key = record.key.load(std::memory_order_relaxed) == value.key;
        if (v2 && same_gen && same_key && same_sharp &&
            record.slot.load(std::memory_order_relaxed) == value.slot &&
            record.image_id.load(std::memory_order_relaxed) == value.image_id &&
            record.epoch.load(std::memory_order_relaxed) == value.epoch) {
            return Written::Unchanged;
        }
        const bool evicted = same_gen && (!same_key || !same_sharp);
        record.seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        record.gen.store(value.gen, std::memory_order_relaxed);
        record.key.store(value.key, std::memory_order_relaxed);
        record.slot.store(value.slot, std::memory_order_relaxed);
        record.image_id.store(value.image_id, std::memory_order_relaxed);
        record.epoch.store(value.epoch, std::memory_order_relaxed);
        for (u32 i = 0; i < 4; ++i) {
            record.tsharp[i].store(value.tsharp[i], std::memory_order_relaxed);
        }
        record.seq.store(seq + 2, std::memory_order_release);
        if (evicted) {
            counters.evictions.fetch_add(1, std::memory_order_relaxed);
            return Written::Evicted;
        }
        return Written::Written;
    }

    // A worker's lookup: true with the slot and image id when a stable
    // record of generation `gen` holds the key and T# (and, with `epochs`,
    // the epoch its image has now).
    bool ReadImage(u32 key, const std::array<u64, 4>& tsharp, u64 gen,
                   std::span<const std::atomic<u32>> epochs, u32& slot, u32& image_id) const {
        const ImageRecord& record = images[ImageIndex(key, tsharp)];
        const u64 seq = record.seq.load(std::memory_order_acquire);
        if (seq == 0 || (seq & 1) != 0) {
            return false;
        }
        const u64 record_gen = record.gen.load(std::memory_order_relaxed);
        const u32 record_key = record.key.load(std::memory_order_relaxed);
        const u32 record_slot = record.slot.load(std::memory_order_relaxed);
        const u32 record_id = record.image_id.load(std::memory_order_relaxed);
        const u32 record_epoch = record.epoch.load(std::memory_order_relaxed);
        bool same_sharp = true;
        for (u32 i = 0; i < 4; ++i) {
            same_sharp =
                same_sharp && record.tsharp[i].load(std::memory_order_relaxed) == tsharp[i];
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (record.seq.load(std::memory_order_relaxed) != seq) {
            return false;
        }
        if (record_gen != gen || record_key != key || !same_sharp) {
            return false;
        }
        if (!epochs.empty() &&
            epochs[record_id % epochs.size()].load(std::memory_order_acquire) != record_epoch) {
            return false;
        }
        slot = record_slot;
        image_id = record_id;
        return true;
    }

    void WriteSampler(u32 index, u64 gen, u32 slot, u64 lru_id, const std::array<u32, 4>& ssharp) {
        SamplerRecord& record = samplers[index % kSamplerRecords];
        const u64 seq = record.seq.load(std::memory_order_relaxed);
        record.seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        record.gen.store(gen, std::memory_order_relaxed);
        record.slot.store(slot, std::memory_order_relaxed);
        record.lru_id.store(lru_id, std::memory_order_relaxed);
        for (u32 i = 0; i < 4; ++i) {
            record.ssharp[i].store(ssharp[i], std::memory_order_relaxed);
        }
        record.seq.store(seq + 2, std::memory_order_release);
    }

    bool ReadSampler(u32 index, const std::array<u32, 4>& ssharp, u64 gen, u32& slot) const {
        const SamplerRecord& record = samplers[index % kSamplerRecords];
        const u64 seq = record.seq.load(std::memory_order_acquire);
        if (seq == 0 || (seq & 1) != 0) {
            return false;
        }
        const u64 record_gen = record.gen.load(std::memory_order_relaxed);
        const u32 record_slot = record.slot.load(std::memory_order_relaxed);
        bool same = true;
        for (u32 i = 0; i < 4; ++i) {
            same = same && record.ssharp[i].load(std::memory_order_relaxed) == ssharp[i];
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (record.seq.load(std::memory_order_relaxed) != seq || record_gen != gen || !same) {
            return false;
        }
        slot = record_slot;
        return true;
    }

    // The back's keep-alive walk: `visit(image_id)` for every written image
    // record of generation `gen` (with `epochs`, only those whose epoch is
    // current); `visit_sampler(lru_id)` likewise for samplers.
    template <typename Visit>
    void ForEachLiveImage(u64 gen, std::span<const std::atomic<u32>> epochs, Visit&& visit) const {
        for (const ImageRecord& record : images) {
            if (record.seq.load(std::memory_order_relaxed) == 0 ||
                record.gen.load(std::memory_order_relaxed) != gen) {
                continue;
            }
            const u32 id = record.image_id.load(std::memory_order_relaxed);
            if (!epochs.empty() && epochs[id % epochs.size()].load(std::memory_order_acquire) !=
                                       record.epoch.load(std::memory_order_relaxed)) {
                continue;
            }
            visit(id);
        }
    }
    template <typename Visit>
    void ForEachLiveSampler(u64 gen, Visit&& visit) const {
        for (const SamplerRecord& record : samplers) {
            if (record.seq.load(std::memory_order_relaxed) != 0 &&
                record.gen.load(std::memory_order_relaxed) == gen) {
                visit(record.lru_id.load(std::memory_order_relaxed));
            }
        }
    }

    std::array<ImageRecord, kImageRecords> images{};
    std::array<SamplerRecord, kSamplerRecords> samplers{};
    TableCounters counters;
};

// The process-wide table (zero until the first publication).
Records& Table();

// An image a translated material read, with the image's epoch at the time.
struct EntryEpoch {
    u16 image_id = 0;
    u32 epoch = 0;
};

// Whether a material resolved at kill sequence `seq` may still be used:
// always without V2 or when no image was killed since (`seq` equals
// `kill_seq`); otherwise only while every entry's image keeps its epoch.
inline bool EntriesCurrent(bool v2, u64 seq, u64 kill_seq, std::span<const EntryEpoch> entries,
                           std::span<const std::atomic<u32>> image_epochs) {
    if (!v2 || seq == kill_seq) {
        return true;
    }
    for (const EntryEpoch& entry : entries) {
        if (entry.image_id >= image_epochs.size() ||
            image_epochs[entry.image_id].load(std::memory_order_acquire) != entry.epoch) {
            return false;
        }
    }
    return true;
}

} // namespace VideoCore::TexTable
