// Native draw records: the tables by slot, the published lookup tables, the
// reserved memory and the record publication (see native_rec.h).
#include <sys/mman.h>

#include <cstring>

#include "video_core/amdgpu/native/native_rec.h"

namespace AmdGpu::NativeRec {

// Passes draw records, payload bytes and pipeline facts between threads without a mutex. A
// publisher claims a table entry by swapping its key to an in-progress value, fills the entry and
// stores the real key last; lookups walk the same probe sequence. A record's writer calls
// BeginRecord and then PublishRecord on a ring entry, and ReadRecord copies the words between two
// checks of the stamp. ReadPayload copies first and then tests the slot's claim to learn whether
// the bytes were overwritten meanwhile. SourceRecorder stands apart as plain single-thread state
// that gathers guest words into ranges with a running hash.
std::array<std::atomic<RingEntry*>, kSlots> g_rings{};
std::array<std::atomic<u8*>, kSlots> g_payloads{};
// ReadPayload compares this with a record's running payload offset, so the value must not be
// wrapped to the buffer length; a wrapped one could not show that the writer is a lap ahead.
std::array<SlotWord, kSlots> g_payload_claim{};
std::array<SlotWord, kSlots> g_job_next{};
std::array<std::atomic<u8*>, kSlots> g_gpu_recs{};
std::array<std::atomic<RunUnion*>, kSlots> g_unions{};
std::atomic<u8* (*)(u32 slot)> g_gpu_alloc{nullptr};
std::array<VsEntry, kTableEntries> g_vs_table{};
std::array<PipelineEntry, kTableEntries> g_table{};

namespace {

// PipelineKey never returns this value or 0, so neither state can be mistaken for a published
// pipeline.
constexpr u64 kNrWriting = ~0ULL;

} // namespace

namespace {

// Waits while another publisher writes `key`; returns the settled value.
template <typename Word>
u64 NrSettledKey(const Word& key) {
    // Acquire pairs with the release store of the key that ends a publication, so the fields
    // written before it are visible to the caller.
    u64 seen = key.load(std::memory_order_acquire);
    while (seen == kNrWriting) {
        __builtin_ia32_pause();
        seen = key.load(std::memory_order_acquire);
    }
    return seen;
}

} // namespace

bool PublishVs(u64 vs_hash, s32 fetch_slot) {
    const u64 key = VsKey(vs_hash);
    const u32 start = VsProbeStart(key);
    for (u32 i = 0; i < kProbes; ++i) {
        // The mask wraps the probe round the table: from start 8190, step 3 gives 8193 & 8191 =
        // entry 1.
        VsEntry& entry = g_vs_table[(start + i) & (kTableEntries - 1)];
        while (true) {
            u64 seen = NrSettledKey(entry.key);
            if (seen == key) {
                // The slot is the only value behind the key, so one atomic store replaces it
                // without claiming the entry.
                entry.fetch_slot.store(fetch_slot, std::memory_order_release);
                return true;
            }
            if (seen != 0) {
                break;
            }
            // A failed swap means another publisher took the entry first. The loop looks at the
            // same entry again, because that publisher may have entered this very key; moving on
            // could enter it twice.
            if (entry.key.compare_exchange_strong(seen, kNrWriting)) {
                entry.fetch_slot.store(fetch_slot, std::memory_order_relaxed);
                entry.key.store(key, std::memory_order_release);
                return true;
            }
        }
    }
    return false;
}

bool PublishPipeline(u64 vs_hash, u64 ps_hash, u64 fetch, const PipelineFacts* facts, u64 needs) {
    const u64 key = PipelineKey(fetch, vs_hash, ps_hash);
    for (u32 i = 0; i < kProbes; ++i) {
        PipelineEntry& entry = g_table[(key + i) & (kTableEntries - 1)];
        while (true) {
            u64 seen = NrSettledKey(entry.key);
            if (seen != 0 && seen != key) {
                break;
            }
            // The key is a 64-bit mix of three values, so two programs could share one. The stored
            // triple decides, and a different program moves on to the next probed entry.
            if (seen == key && (entry.vs_hash.load(std::memory_order_relaxed) != vs_hash ||
                                entry.ps_hash.load(std::memory_order_relaxed) != ps_hash ||
                                entry.fetch.load(std::memory_order_relaxed) != fetch)) {
                break;
            }
            // Publishing the same facts and needs again leaves the entry unclaimed and its version
            // unchanged, so readers are not made to wait or retry.
            if (seen == key && entry.facts.load(std::memory_order_relaxed) == facts &&
                entry.needs.load(std::memory_order_relaxed) == needs) {
                return true;
            }
            // Claims either a free entry (0) or the program's own entry for a rewrite, whichever
            // value was seen.
            if (!entry.key.compare_exchange_strong(seen, kNrWriting)) {
                continue;
            }
            // Odd while the pipeline and its needs change together.
            const u32 version = entry.version.load(std::memory_order_relaxed);
            entry.version.store(version + 1, std::memory_order_relaxed);
            // Keeps the field stores below from becoming visible before the odd version. Without
            // it a reader could copy new fields and still find the old even version.
            std::atomic_thread_fence(std::memory_order_release);
            entry.vs_hash.store(vs_hash, std::memory_order_relaxed);
            entry.ps_hash.store(ps_hash, std::memory_order_relaxed);
            entry.fetch.store(fetch, std::memory_order_relaxed);
            entry.facts.store(facts, std::memory_order_relaxed);
            entry.needs.store(needs, std::memory_order_relaxed);
            entry.version.store(version + 2, std::memory_order_release);
            entry.key.store(key, std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool FindVs(u64 vs_hash, s32* fetch_slot) {
    const u64 key = VsKey(vs_hash);
    const u32 start = VsProbeStart(key);
    for (u32 i = 0; i < kProbes; ++i) {
        const VsEntry& entry = g_vs_table[(start + i) & (kTableEntries - 1)];
        const u64 seen = entry.key.load(std::memory_order_acquire);
        // Publishers take the first free entry in probe order and entries are not removed singly,
        // so a free one proves the key is not further along.
        if (seen == 0) {
            return false;
        }
        if (seen == key) {
            *fetch_slot = entry.fetch_slot.load(std::memory_order_acquire);
            return true;
        }
    }
    return false;
}

const PipelineEntry* FindPipeline(u64 vs_hash, u64 ps_hash, u64 fetch) {
    const u64 key = PipelineKey(fetch, vs_hash, ps_hash);
    for (u32 i = 0; i < kProbes; ++i) {
        const PipelineEntry& entry = g_table[(key + i) & (kTableEntries - 1)];
        const u64 seen = entry.key.load(std::memory_order_acquire);
        if (seen == 0) {
            return nullptr;
        }
        if (seen == key && entry.vs_hash.load(std::memory_order_relaxed) == vs_hash &&
            entry.ps_hash.load(std::memory_order_relaxed) == ps_hash &&
            entry.fetch.load(std::memory_order_relaxed) == fetch) {
            // This is the live entry, not a copy, and a later publication may rewrite it.
            // FindPipelineFacts is the lookup that returns facts and needs belonging together.
            return &entry;
        }
    }
    return nullptr;
}

bool FindPipelineFacts(u64 vs_hash, u64 ps_hash, u64 fetch, const PipelineFacts** facts,
                       u64* needs) {
    const u64 key = PipelineKey(fetch, vs_hash, ps_hash);
    for (u32 i = 0; i < kProbes; ++i) {
        const PipelineEntry& entry = g_table[(key + i) & (kTableEntries - 1)];
        while (true) {
            const u64 seen = NrSettledKey(entry.key);
            if (seen == 0) {
                return false;
            }
            if (seen != key) {
                break;
            }
            // If the version is 4 here, a rewrite during the copy makes it 5 and then 6, so the
            // check after the copy fails and the entry is read again.
            const u32 before = entry.version.load(std::memory_order_acquire);
            if ((before & 1) != 0) {
                __builtin_ia32_pause();
                continue;
            }
            const bool same = entry.vs_hash.load(std::memory_order_relaxed) == vs_hash &&
                              entry.ps_hash.load(std::memory_order_relaxed) == ps_hash &&
                              entry.fetch.load(std::memory_order_relaxed) == fetch;
            const PipelineFacts* found = entry.facts.load(std::memory_order_relaxed);
            const u64 word = entry.needs.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (entry.version.load(std::memory_order_relaxed) != before ||
                entry.key.load(std::memory_order_relaxed) != key) {
                continue;
            }
            // Judged only after the version check, since hashes read during a rewrite could mix
            // two publications.
            if (!same) {
                break;
            }
            *facts = found;
            *needs = word;
            return true;
        }
    }
    return false;
}

void ClearTables() {
    for (VsEntry& entry : g_vs_table) {
        entry.key.store(0);
        entry.fetch_slot.store(0);
    }
    for (PipelineEntry& entry : g_table) {
        // The hashes and fetch address may keep old values: a key of 0 stops lookups before they
        // are read, and a publisher rewrites them before setting the key again.
        entry.key.store(0);
        entry.version.store(0);
        entry.facts.store(nullptr);
        entry.needs.store(0);
    }
}

void* ReserveZeroed(u64 bytes) {
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null.
    return area == MAP_FAILED ? nullptr : area;
}

// The ring's side is read or written a whole word at a time; the caller's
// buffer may lie at any address.
void StoreWords(void* destination, const void* source, size_t bytes) {
    // The destination must be 4-byte aligned for the atomic stores. Only whole words are copied:
    // with 10 bytes, the last 2 are left out.
    auto* out = static_cast<u32*>(destination);
    const auto* in = static_cast<const u8*>(source);
    for (size_t i = 0; i < bytes / 4; ++i) {
        u32 word;
        std::memcpy(&word, in + 4 * i, 4);
        std::atomic_ref<u32>(out[i]).store(word, std::memory_order_relaxed);
    }
}

void LoadWords(void* destination, const void* source, size_t bytes) {
    auto* out = static_cast<u8*>(destination);
    // The cast only satisfies atomic_ref, which needs a non-const object here; the source is not
    // written.
    auto* in = const_cast<u32*>(static_cast<const u32*>(source));
    for (size_t i = 0; i < bytes / 4; ++i) {
        const u32 word = std::atomic_ref<u32>(in[i]).load(std::memory_order_relaxed);
        std::memcpy(out + 4 * i, &word, 4);
    }
}

// Must come before PublishRecord when an entry is reused. The fence orders the zero stamp ahead of
// the new words, so a reader that picks up a new word cannot still find the old stamp on its
// second check.
void BeginRecord(RingEntry& entry) {
    std::atomic_ref<u32>(entry.words[0]).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void PublishRecord(RingEntry& entry, const DrawRecord& record) {
    // Skips word 0 and copies the other 444 bytes; the stamp follows with release order, so
    // whoever sees it also sees the whole record.
    StoreWords(entry.words.data() + 1, reinterpret_cast<const u32*>(&record) + 1,
               sizeof(DrawRecord) - 4);
    std::atomic_ref<u32>(entry.words[0]).store(record.stamp, std::memory_order_release);
}

bool ReadRecord(const RingEntry* ring, u32 number, DrawRecord& out) {
    if (ring == nullptr) {
        return false;
    }
    auto& entry = const_cast<RingEntry&>(ring[number % kRingRecords]);
    std::atomic_ref<u32> stamp{entry.words[0]};
    // Entries are shared by numbers 65536 apart, and the stamp tells them apart: record 5 and
    // record 65541 both use entry 5, with stamps 6 and 65542.
    const u32 want = number + 1;
    if (stamp.load(std::memory_order_acquire) != want) {
        return false;
    }
    LoadWords(reinterpret_cast<u32*>(&out) + 1, entry.words.data() + 1, sizeof(DrawRecord) - 4);
    std::atomic_thread_fence(std::memory_order_acquire);
    // A changed stamp means the copy may be mixed. On this failure `out` has already been
    // overwritten and must not be used.
    if (stamp.load(std::memory_order_relaxed) != want) {
        return false;
    }
    out.stamp = want;
    return true;
}

bool ReadPayload(u32 slot, const DrawRecord& record, u64 offset, void* out, u64 bytes) {
    if (slot >= kSlots || offset + bytes > kPayloadBytes || (offset | bytes) % 4 != 0) {
        return false;
    }
    const u8* payload = g_payloads[slot].load(std::memory_order_acquire);
    if (payload == nullptr) {
        return false;
    }
    // A block never crosses the buffer's end: bytes at or past the end of
    // the block's lap are none of its own (the buffer's start holds others').
    const u64 start = record.payload_offset % kPayloadBytes + offset;
    if (start + bytes > kPayloadBytes) {
        return false;
    }
    LoadWords(out, payload + start, bytes);
    // Keeps the claim from being read before the copy is finished; an earlier value could miss an
    // overwrite that happened during it.
    std::atomic_thread_fence(std::memory_order_acquire);
    // Each claim reaches at most one buffer length past the block it claims:
    // a claim beyond the block's start plus the buffer length means the
    // writer has come round to the block again.
    const u64 claim = g_payload_claim[slot].value.load(std::memory_order_relaxed);
    // For a block at running offset 0x100, a claim up to 0x800100 is accepted and anything higher
    // means the block's start may be gone. On false, `out` may hold another block's bytes.
    return claim <= record.payload_offset + kPayloadBytes;
}

void SourceRecorder::Add(u64 address, u32 value) {
    // Unknown is final until Clear. The check also keeps the marker 0xFFFFFFFF from being used as
    // a range count in the loop below.
    if (head_.count == kSourcesUnknown) {
        return;
    }
    // A word inside a range was read before; a word next to a range joins
    // it (so ranges stay disjoint). The walkers read tables in order, so
    // the last range is looked at first.
    SourceRange* join = nullptr;
    bool below = false;
    // The search goes on after a neighbour is found, because an earlier range may already contain
    // the word, and counting it twice would spoil the hash.
    for (u32 i = head_.count; i-- > 0;) {
        SourceRange& range = ranges_[i];
        const u64 end = range.address + 4 * u64{range.words};
        if (address >= range.address && address < end) {
            return;
        }
        if (join == nullptr && (address == end || address + 4 == range.address)) {
            join = &range;
            below = address + 4 == range.address;
        }
    }
    // Tested only for a new word, so repeated reads cost nothing at the limits. The 4097th word,
    // or a 33rd range, makes the sources unknown.
    if (head_.words == kMaxSourceWords || (join == nullptr && head_.count == kMaxSources)) {
        Forget();
        return;
    }
    if (join == nullptr) {
        ranges_[head_.count++] = {address, 1, 0};
    } else {
        // With a range of 4 words at 0x1000, word 0x1010 extends it upwards and word 0xFFC moves
        // its start down. Two ranges that come to touch are left separate.
        join->address = below ? address : join->address;
        ++join->words;
    }
    ++head_.words;
    // A plain sum does not depend on order, so a reader can go range by range even if the walk
    // read the words in another order.
    head_.hash += SourceWordHash(address, value);
}

bool ReadRecord(u32 slot, u32 number, DrawRecord& out) {
    if (slot >= kSlots) {
        return false;
    }
    // A slot without a ring passes null on, which the other overload answers with false.
    return ReadRecord(g_rings[slot].load(std::memory_order_acquire), number, out);
}

} // namespace AmdGpu::NativeRec
