// The span caches of the GPU-direct path: the 2 MiB granule test, the
// ring runs' span cache (hits, invalidation by a write into a span's
// granules, merging, its 16 entries replaced round-robin, the span check's
// recheck of stale hits), and the run
// validation's look-ahead over a front run filled by hand (job slot 3): the
// unions it gathers, each refusal with what causes it, and a producer
// thread rewriting the run while it is looked over.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/native/vk_native_span.h"

namespace vk_native_span_test {

namespace {

using namespace Vulkan;
namespace NR = AmdGpu::NativeRec;

constexpr u64 kGranule = u64{1} << 21;

// Granule write stamps set for one test and cleared after it.
class GranuleStamps {
public:
    ~GranuleStamps() {
        for (const u64 g : touched) {
            VideoCore::g_granule_gen[g] = 0;
        }
    }
    void Write(u64 address, u64 stamp) {
        const u64 g = std::min(address >> 21, VideoCore::kGranuleCount - 1);
        VideoCore::g_granule_gen[g] = stamp;
        touched.push_back(g);
    }

private:
    std::vector<u64> touched;
};

TEST(NativeGranules, UnchangedSinceAClock) {
    GranuleStamps stamps;
    stamps.Write(5 * kGranule, 10);
    stamps.Write(u64{1} << 45, 20); // clamps to the last granule
    struct Case {
        u64 begin, end, clock;
        bool unchanged;
    };
    const Case cases[] = {
        {5 * kGranule, 5 * kGranule, 0, true},              // empty
        {6 * kGranule, 5 * kGranule, 0, true},              // reversed
        {4 * kGranule, 5 * kGranule, 0, true},              // ends at the written granule
        {4 * kGranule, 5 * kGranule + 1, 9, false},         // reaches into it
        {5 * kGranule + 100, 5 * kGranule + 200, 9, false}, // inside it
        {5 * kGranule + 100, 5 * kGranule + 200, 10, true}, // written at the clock itself
        {(u64{1} << 41), (u64{1} << 41) + 16, 19, false},   // above 2^40: the last granule
        {(u64{1} << 41), (u64{1} << 41) + 16, 20, true},
        {(VideoCore::kGranuleCount - 1) * kGranule, ~u64{0}, 19, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::GranulesUnchangedSince(c.begin, c.end, c.clock), c.unchanged)
            << std::hex << c.begin << ".." << c.end << " clock " << c.clock;
    }
}

TEST(NativeSpanCache, HitsNeedTheSameBufferKindAndEpochAndACoveringEntry) {
    NativeSpanCache cache;
    cache.Note(7, NativeSpanKind::Slot, 3, 0x10000, 0x20000, 5, true);
    struct Case {
        u64 buffer;
        NativeSpanKind kind;
        u64 epoch, begin, end;
        bool hit;
    };
    const Case cases[] = {
        {7, NativeSpanKind::Slot, 3, 0x10000, 0x20000, true},
        {7, NativeSpanKind::Slot, 3, 0x18000, 0x19000, true},
        {7, NativeSpanKind::Slot, 3, 0x0F000, 0x11000, false}, // starts before
        {7, NativeSpanKind::Slot, 3, 0x1F000, 0x20001, false}, // ends after
        {8, NativeSpanKind::Slot, 3, 0x10000, 0x11000, false}, // another buffer
        {7, NativeSpanKind::Vertex, 3, 0x10000, 0x11000, false},
        {7, NativeSpanKind::Slot, 4, 0x10000, 0x11000, false}, // the buffer epoch moved
    };
    for (const Case& c : cases) {
        const NativeSpanEntry* e = cache.Hit(c.buffer, c.kind, c.epoch, c.begin, c.end);
        EXPECT_EQ(e != nullptr, c.hit) << std::hex << c.buffer << " " << c.begin;
        if (e != nullptr) {
            EXPECT_TRUE(e->barrier);
        }
    }
}

TEST(NativeSpanCache, AWriteIntoASpansGranulesEndsItsHits) {
    GranuleStamps stamps;
    const u64 begin = 40 * kGranule + 0x100;
    const u64 end = 42 * kGranule + 0x100; // granules 40, 41 and 42
    NativeSpanCache cache;
    cache.Note(1, NativeSpanKind::Index, 0, begin, end, 100, false);
    EXPECT_NE(cache.Hit(1, NativeSpanKind::Index, 0, begin, begin + 4), nullptr);
    stamps.Write(43 * kGranule, 101); // past the span: still a hit
    EXPECT_NE(cache.Hit(1, NativeSpanKind::Index, 0, begin, begin + 4), nullptr);
    stamps.Write(42 * kGranule + 8, 101); // the span's last granule
    EXPECT_EQ(cache.Hit(1, NativeSpanKind::Index, 0, begin, begin + 4), nullptr);
    // Synchronised again after the write: a hit again.
    cache.Note(1, NativeSpanKind::Index, 0, begin, end, 101, false);
    EXPECT_NE(cache.Hit(1, NativeSpanKind::Index, 0, begin, begin + 4), nullptr);
}

// The span check (ORVANE_NATIVE_SPAN_CHECK) of ring runs: a span
// synchronised at clock 100 and then looked up again. A hit whose range
// the buffer cache still reports CPU-modified is tested again with the
// granule test and synchronised like a miss: a write the stamps missed
// (cpu-modified, no new stamp) is caught and lands in MISSED once the
// synchronisation cleaned it, or in normal-too when the range stays
// modified; a write whose stamp lands between the lookup and the test is a
// race. An unchanged span (clean) stays a hit and is not counted.
TEST(NativeSpanCheck, StaleHitsAreRecheckedAndSynchronised) {
    const u64 begin = 80 * kGranule + 0x400;
    const u64 end = begin + 0x800;
    struct Case {
        const char* name;
        bool cpu_modified;   // before the synchronisation
        u64 stamp_between;   // a granule stamp written after the lookup (0: none)
        bool still_modified; // after the synchronisation
        NativeSpanRecheck recheck;
        u32 counter; // stale-hit counter, when tested again
    };
    const Case cases[] = {
        {"unchanged span", false, 0, false, NativeSpanRecheck::None, 0},
        {"rewritten, the stamps missed it", true, 0, false, NativeSpanRecheck::Passed, 2},
        {"rewritten, left modified by the synchronisation", true, 0, true,
         NativeSpanRecheck::Passed, 1},
        {"rewritten while looked up", true, 101, false, NativeSpanRecheck::Race, 0},
        {"a stamp at the clock itself", true, 100, false, NativeSpanRecheck::Passed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GranuleStamps stamps;
        NativeSpanCache cache;
        cache.Note(5, NativeSpanKind::Slot, 1, begin, end, 100, false);
        const NativeSpanEntry* hit = cache.Hit(5, NativeSpanKind::Slot, 1, begin, end);
        ASSERT_NE(hit, nullptr);
        if (c.stamp_between != 0) {
            stamps.Write(begin, c.stamp_between);
        }
        const NativeSpanRecheck recheck = NativeSpanRecheckHit(*hit, begin, end, c.cpu_modified);
        EXPECT_EQ(recheck, c.recheck);
        if (recheck != NativeSpanRecheck::None) {
            EXPECT_EQ(NativeStaleHitIndex(recheck, c.still_modified), c.counter);
        }
    }
}

// The direct path's single spans (NativeSpanSync): a synchronised span is
// a hit for the same buffer, access and epoch until a write into its
// granules; after a miss the entry of the same buffer and access widens
// with a range that overlaps or touches it (within 64 MiB, its granules
// unchanged, the barrier flags ORed), else is overwritten in place.
TEST(NativeSpanCache, DirectSpansHitMissAfterAnEpochAndMerge) {
    GranuleStamps stamps;
    constexpr u64 kBase = 60 * kGranule;
    struct Step {
        const char* what;
        u64 epoch, begin, end;
        bool barrier;
        // The first entry after the step.
        u64 entry_begin, entry_end;
        bool entry_barrier;
    };
    const Step steps[] = {
        {"first span", 1, kBase + 0x1000, kBase + 0x2000, false, kBase + 0x1000, kBase + 0x2000,
         false},
        {"touching: widened", 1, kBase + 0x2000, kBase + 0x3000, true, kBase + 0x1000,
         kBase + 0x3000, true},
        {"overlapping: widened", 1, kBase + 0x800, kBase + 0x1800, false, kBase + 0x800,
         kBase + 0x3000, true},
        {"a gap: overwritten", 1, kBase + 0x5000, kBase + 0x6000, false, kBase + 0x5000,
         kBase + 0x6000, false},
        {"the epoch moved: overwritten", 2, kBase + 0x6000, kBase + 0x7000, false, kBase + 0x6000,
         kBase + 0x7000, false},
        {"past 64 MiB: overwritten", 2, kBase + 0x7000, kBase + 0x6000 + (64 << 20) + 1, false,
         kBase + 0x7000, kBase + 0x6000 + (64 << 20) + 1, false},
    };
    NativeSpanCache cache;
    for (const Step& step : steps) {
        cache.NoteSpan(5, NativeSpanKind::Vertex, step.epoch, step.begin, step.end, 10,
                       step.barrier);
        const NativeSpanEntry& e = cache.Entries()[0];
        EXPECT_EQ(e.begin, step.entry_begin) << step.what;
        EXPECT_EQ(e.end, step.entry_end) << step.what;
        EXPECT_EQ(e.barrier, step.entry_barrier) << step.what;
        EXPECT_EQ(e.epoch, step.epoch) << step.what;
        EXPECT_EQ(cache.Entries()[1].buffer, 0u) << step.what; // one entry per buffer and kind
    }
    // A hit covers the entry's range at its epoch only.
    cache.NoteSpan(5, NativeSpanKind::Index, 2, kBase, kBase + 0x100, 10, true);
    const NativeSpanEntry* hit = cache.Hit(5, NativeSpanKind::Index, 2, kBase + 0x10, kBase + 0x20);
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(hit->barrier);
    EXPECT_EQ(cache.Hit(5, NativeSpanKind::Index, 3, kBase + 0x10, kBase + 0x20), nullptr);
    EXPECT_EQ(cache.Hit(5, NativeSpanKind::Slot, 2, kBase + 0x10, kBase + 0x20), nullptr);
    // A CPU write into its granule after the clock: a miss, and the next
    // note overwrites the stale entry instead of widening it.
    stamps.Write(kBase, 11);
    EXPECT_EQ(cache.Hit(5, NativeSpanKind::Index, 2, kBase + 0x10, kBase + 0x20), nullptr);
    cache.NoteSpan(5, NativeSpanKind::Index, 2, kBase + 0x100, kBase + 0x200, 11, false);
    const NativeSpanEntry& index = cache.Entries()[1];
    EXPECT_EQ(index.begin, kBase + 0x100);
    EXPECT_EQ(index.end, kBase + 0x200);
    EXPECT_EQ(index.clock, 11u);
    EXPECT_FALSE(index.barrier);
    EXPECT_NE(cache.Hit(5, NativeSpanKind::Index, 2, kBase + 0x100, kBase + 0x200), nullptr);
}

// Other buffers take the next entries; once all 16 are used the cursor
// replaces them in turn.
TEST(NativeSpanCache, DirectSpansOfOtherBuffersTakeEntriesRoundRobin) {
    NativeSpanCache cache;
    for (u64 b = 1; b <= NativeSpanCache::kEntries; ++b) {
        cache.NoteSpan(b, NativeSpanKind::Slot, 0, 0x1000, 0x2000, 0, false);
    }
    for (u64 b = 1; b <= NativeSpanCache::kEntries; ++b) {
        EXPECT_EQ(cache.Entries()[b - 1].buffer, b);
    }
    cache.NoteSpan(99, NativeSpanKind::Slot, 0, 0x1000, 0x2000, 0, false);
    cache.NoteSpan(98, NativeSpanKind::Slot, 0, 0x1000, 0x2000, 0, false);
    EXPECT_EQ(cache.Entries()[0].buffer, 99u);
    EXPECT_EQ(cache.Entries()[1].buffer, 98u);
    EXPECT_EQ(cache.Hit(1, NativeSpanKind::Slot, 0, 0x1000, 0x2000), nullptr);
    EXPECT_NE(cache.Hit(3, NativeSpanKind::Slot, 0, 0x1000, 0x2000), nullptr);
}

TEST(NativeSpanCache, MissesMergeWithin64MiBElseTakeEntriesRoundRobin) {
    NativeSpanCache cache;
    cache.Note(1, NativeSpanKind::Slot, 0, 0x1000, 0x2000, 9, false);
    cache.Note(1, NativeSpanKind::Slot, 0, 0x3000, 0x4000, 7, true); // merged
    ASSERT_NE(cache.Hit(1, NativeSpanKind::Slot, 0, 0x1000, 0x4000), nullptr);
    EXPECT_EQ(cache.Entries()[0].clock, 7u); // the older clock stays
    EXPECT_TRUE(cache.Entries()[0].barrier);
    cache.Note(1, NativeSpanKind::Slot, 0, 0x1000 + (64 << 20), 0x2000 + (64 << 20), 9, false);
    EXPECT_EQ(cache.Entries()[1].begin, 0x1000u + (64 << 20)); // too far: its own entry
    // Capacity: 16 entries, then the oldest first.
    for (u64 b = 2; b < 16; ++b) {
        cache.Note(b, NativeSpanKind::Slot, 0, 0, 16, 0, false);
    }
    EXPECT_NE(cache.Hit(1, NativeSpanKind::Slot, 0, 0x1000, 0x2000), nullptr);
    cache.Note(100, NativeSpanKind::Slot, 0, 0, 16, 0, false); // replaces entry 0
    EXPECT_EQ(cache.Hit(1, NativeSpanKind::Slot, 0, 0x1000, 0x2000), nullptr);
    EXPECT_NE(cache.Hit(1, NativeSpanKind::Slot, 0, 0x1000 + (64 << 20), 0x2000 + (64 << 20)),
              nullptr);
    EXPECT_NE(cache.Hit(100, NativeSpanKind::Slot, 0, 0, 16), nullptr);
    cache.Note(101, NativeSpanKind::Slot, 0, 0, 16, 0, false); // then entry 1
    EXPECT_EQ(cache.Hit(1, NativeSpanKind::Slot, 0, 0x1000 + (64 << 20), 0x2000 + (64 << 20)),
              nullptr);
    for (u64 b = 2; b < 16; ++b) {
        EXPECT_NE(cache.Hit(b, NativeSpanKind::Slot, 0, 0, 16), nullptr) << b;
    }
    cache.Clear();
    EXPECT_EQ(cache.Hit(100, NativeSpanKind::Slot, 0, 0, 16), nullptr);
}

// A join takes a slot, stream or index range from the run's spans only
// when the span has a buffer and holds the whole range.
TEST(NativeRunSpans, ASpanHoldsOnlyWholeRangesOfItsBuffer) {
    const NativeSpan span{0x1100, 0x2000, 0x1000, 42};
    struct Case {
        u64 begin, end;
        bool held;
    };
    const Case cases[] = {
        {0x1100, 0x2000, true},  {0x1800, 0x1800, true},  {0x10FF, 0x1200, false},
        {0x1F00, 0x2001, false}, {0x1900, 0x1800, false}, // reversed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSpanContains(span, c.begin, c.end), c.held) << std::hex << c.begin;
    }
    EXPECT_FALSE(NativeSpanContains(NativeSpan{0x1100, 0x2000, 0x1000, 0}, 0x1100, 0x1200));
    EXPECT_FALSE(NativeSpanContains(NativeSpan{}, 0, 0));

    NativeJoinVi a{};
    a.stream_count = 2;
    a.index_buffer = 7;
    a.index_offset = 0x40;
    a.stream_buffer = {9, 9};
    a.stream_offset = {0x10, 0x20};
    a.stream_stride = {12, 12};
    EXPECT_TRUE(NativeJoinViSame(a, a));
    const auto differs = [&](auto change) {
        NativeJoinVi b = a;
        change(b);
        return !NativeJoinViSame(a, b);
    };
    EXPECT_TRUE(differs([](NativeJoinVi& b) { b.stream_count = 1; }));
    EXPECT_TRUE(differs([](NativeJoinVi& b) { b.index_buffer = 8; }));
    EXPECT_TRUE(differs([](NativeJoinVi& b) { b.index_offset = 0x42; }));
    EXPECT_TRUE(differs([](NativeJoinVi& b) { b.stream_buffer[1] = 10; }));
    EXPECT_TRUE(differs([](NativeJoinVi& b) { b.stream_offset[0] = 0; }));
    EXPECT_TRUE(differs([](NativeJoinVi& b) { b.stream_stride[1] = 16; }));
    EXPECT_FALSE(differs([](NativeJoinVi& b) { b.stream_offset[2] = 5; })); // past the count
}

// --- the run validation's look-ahead -------------------------------------------------------

constexpr u32 kJob = 3;
constexpr u32 kTag = kJob << 28 | 9;
constexpr u32 kHead = 65533; // members wrap the ring's positions
constexpr u64 kPipeline = 0x5150000;
constexpr u32 kVsWords = 12;
constexpr u32 kPsWords = 4;
constexpr u64 kFlatBytes = 4 * (kVsWords + kPsWords);
constexpr u32 kLayoutBytes = 16 + 32; // one attribute, no ranges
constexpr u64 kBlockBytes = 0x100;

// Member p: the pixel stage's V# (slot 0) 64 bytes at 0x10000 + 0x100 p;
// the vertex stage's second V# (slot 2) 32 bytes at 0x20000 + 0x40 p; its
// first (slot 1) is not covered; one stream of 4 vertices of 12 bytes
// moving by a vertex per member; 6 two-byte indices 16 bytes further each.
u64 PsBase(u32 p) {
    return 0x10000 + 0x100 * p;
}
u64 VsBase(u32 p) {
    return 0x20000 + 0x40 * p;
}
u64 StreamAddress(u32 p) {
    return 0x30000 + 12 * p;
}
u64 IndexAddress(u32 p) {
    return 0x40000 + 0x10 * p;
}

void PutSharp(u32* at, u64 base, u32 stride, u32 records) {
    at[0] = static_cast<u32>(base);
    at[1] = static_cast<u32>(base >> 32) | stride << 16;
    at[2] = records;
    at[3] = 0;
}

class NativeRunCollectTest : public ::testing::Test {
public:
    std::vector<NR::RingEntry> ring = std::vector<NR::RingEntry>(NR::kRingRecords);
    std::vector<u8> payload = std::vector<u8>(NR::kPayloadBytes);
    Shader::Info pixel;
    Shader::Info vertex;
    NativeRunFront front;

    void SetUp() override {
        Shader::BufferResource resource{};
        resource.buffer_type = Shader::BufferType::Guest;
        resource.sharp_idx = 0;
        pixel.buffers.push_back(resource);
        resource.sharp_idx = 4;
        vertex.buffers.push_back(resource);
        resource.sharp_idx = 8;
        vertex.buffers.push_back(resource);
        NR::g_rings[kJob] = ring.data();
        NR::g_payloads[kJob] = payload.data();
        front.front_tag = kTag;
        front.head = kHead;
        front.pipeline = reinterpret_cast<const void*>(kPipeline);
        front.pixel = &pixel;
        front.vertex = &vertex;
        front.slot_mask = 0b101;
        front.stream_count = 1;
        front.index_size = 2;
        Publish(8);
    }
    void TearDown() override {
        NR::g_rings[kJob] = nullptr;
        NR::g_payloads[kJob] = nullptr;
        NR::g_payload_claim[kJob].value = 0;
    }
    NR::DrawRecord Entry(u32 p, u32 length) const {
        NR::DrawRecord e{};
        e.stamp = kHead + p + 1;
        e.position = p;
        e.tag = kTag;
        e.head = kHead;
        e.packet = 0x9000 + 0x40 * p;
        e.index_addr = IndexAddress(p);
        e.index_count = 6;
        e.instance_count = 1;
        e.run_length = p == 0 ? length : 0;
        e.derived = 1;
        e.vs_ud_dwords = kVsWords;
        e.ps_ud_dwords = kPsWords;
        e.layout_bytes = kLayoutBytes;
        e.payload_offset = kBlockBytes * p;
        e.pipeline = kPipeline;
        return e;
    }
    void Publish(u32 length) {
        for (u32 p = 0; p < length; ++p) {
            PublishAt(p, Entry(p, length));
            WritePayload(p, 1);
        }
        NR::g_payload_claim[kJob].value = kBlockBytes * length;
    }
    void PublishAt(u32 p, const NR::DrawRecord& e) {
        NR::PublishRecord(ring[(kHead + p) % NR::kRingRecords], e);
    }
    void WritePayload(u32 p, u32 attributes) {
        std::array<u32, kVsWords + kPsWords> flat{};
        PutSharp(&flat[4], 0x7000000, 4, 4); // slot 1, not covered
        PutSharp(&flat[8], VsBase(p), 0, 32);
        PutSharp(&flat[kVsWords], PsBase(p), 16, 4);
        u8* block = payload.data() + kBlockBytes * p;
        std::memcpy(block, flat.data(), kFlatBytes);
        AmdGpu::CpSplit::VertexInputsDerived inputs{};
        inputs.attribute_count = attributes;
        inputs.attributes[0].stride = 12;
        inputs.attributes[0].address = StreamAddress(p);
        inputs.attributes[0].size = 48;
        inputs.attributes[0].range_index = 0;
        std::memcpy(block + kFlatBytes, &inputs, kLayoutBytes);
    }
};

TEST_F(NativeRunCollectTest, TheUnionsOfTheMembersAfterTheHead) {
    NativeRunUnions u;
    NativeRunRefusal why{};
    ASSERT_TRUE(NativeRunCollect(front, u, why)) << static_cast<u32>(why);
    EXPECT_EQ(u.members, 7u);
    EXPECT_EQ(u.slot_begin[0], PsBase(1));
    EXPECT_EQ(u.slot_end[0], PsBase(7) + 64);
    EXPECT_EQ(u.slot_begin[1], 0u); // not covered
    EXPECT_EQ(u.slot_end[1], 0u);
    EXPECT_EQ(u.slot_begin[2], VsBase(1));
    EXPECT_EQ(u.slot_end[2], VsBase(7) + 32);
    EXPECT_EQ(u.stream_begin[0], StreamAddress(1));
    EXPECT_EQ(u.stream_end[0], StreamAddress(7) + 48);
    EXPECT_EQ(u.index_begin, IndexAddress(1));
    EXPECT_EQ(u.index_end, IndexAddress(7) + 12);
}

TEST_F(NativeRunCollectTest, AtMost63MembersAreLookedAt) {
    Publish(100);
    NativeRunUnions u;
    NativeRunRefusal why{};
    ASSERT_TRUE(NativeRunCollect(front, u, why));
    EXPECT_EQ(u.members, 63u);
    EXPECT_EQ(u.index_end, IndexAddress(63) + 12);
}

TEST_F(NativeRunCollectTest, EachRefusal) {
    struct Case {
        const char* name;
        void (*plant)(NativeRunCollectTest&);
        NativeRunRefusal why;
    };
    const Case cases[] = {
        {"a run of one", [](NativeRunCollectTest& t) { t.PublishAt(0, t.Entry(0, 1)); },
         NativeRunRefusal::Ring},
        {"no payload ring", [](NativeRunCollectTest&) { NR::g_payloads[kJob] = nullptr; },
         NativeRunRefusal::Ring},
        {"no front tag", [](NativeRunCollectTest& t) { t.front.front_tag = 0; },
         NativeRunRefusal::Ring},
        {"the head is a member", [](NativeRunCollectTest& t) { t.front.head = kHead + 1; },
         NativeRunRefusal::Ring},
        {"member 3 not yet written",
         [](NativeRunCollectTest& t) { NR::BeginRecord(t.ring[(kHead + 3) % NR::kRingRecords]); },
         NativeRunRefusal::Record},
        {"member 2 of another head",
         [](NativeRunCollectTest& t) {
             NR::DrawRecord e = t.Entry(2, 0);
             e.head = kHead + 1;
             t.PublishAt(2, e);
         },
         NativeRunRefusal::Record},
        {"member 2 not derived",
         [](NativeRunCollectTest& t) {
             NR::DrawRecord e = t.Entry(2, 0);
             e.derived = 0;
             t.PublishAt(2, e);
         },
         NativeRunRefusal::Record},
        {"member 2 with 1025 words of user data",
         [](NativeRunCollectTest& t) {
             NR::DrawRecord e = t.Entry(2, 0);
             e.vs_ud_dwords = 1025;
             t.PublishAt(2, e);
         },
         NativeRunRefusal::Record},
        {"member 2 with a vertex-input payload below 16 bytes",
         [](NativeRunCollectTest& t) {
             NR::DrawRecord e = t.Entry(2, 0);
             e.layout_bytes = 8;
             t.PublishAt(2, e);
         },
         NativeRunRefusal::Record},
        {"the payload ring came round",
         [](NativeRunCollectTest&) {
             NR::g_payload_claim[kJob].value = kBlockBytes + NR::kPayloadBytes + 1;
         },
         NativeRunRefusal::Record},
        {"member 4 with another pipeline",
         [](NativeRunCollectTest& t) {
             NR::DrawRecord e = t.Entry(4, 0);
             e.pipeline = kPipeline + 8;
             t.PublishAt(4, e);
         },
         NativeRunRefusal::Infos},
        {"member 5 with a covered V# of no records",
         [](NativeRunCollectTest& t) {
             PutSharp(reinterpret_cast<u32*>(t.payload.data() + kBlockBytes * 5) + 8, VsBase(5), 0,
                      0);
         },
         NativeRunRefusal::Buffers},
        {"member 5 with a covered V# at address 0",
         [](NativeRunCollectTest& t) {
             PutSharp(reinterpret_cast<u32*>(t.payload.data() + kBlockBytes * 5) + kVsWords, 0, 16,
                      4);
         },
         NativeRunRefusal::Buffers},
        {"a covered slot past 39",
         [](NativeRunCollectTest& t) {
             Shader::BufferResource extra{};
             extra.sharp_idx = 8;
             for (u32 i = 0; i < 38; ++i) { // 41 slots with the pixel stage's
                 t.vertex.buffers.push_back(extra);
             }
         },
         NativeRunRefusal::Buffers},
        {"member 6 with two vertex streams", [](NativeRunCollectTest& t) { t.WritePayload(6, 2); },
         NativeRunRefusal::VertexCount},
        {"member 6 with 17 vertex streams",
         [](NativeRunCollectTest& t) {
             t.front.stream_count = 17;
             t.WritePayload(6, 17);
         },
         NativeRunRefusal::VertexCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        pixel = {};
        vertex = {};
        SetUp();
        c.plant(*this);
        NativeRunUnions u;
        NativeRunRefusal why{};
        EXPECT_FALSE(NativeRunCollect(front, u, why));
        EXPECT_EQ(why, c.why);
    }
}

// A producer thread rewriting the members' entries and payloads (the
// driver reusing the ring positions a lap later, with other addresses)
// while runs are looked over: every look-ahead either refuses or gives the
// unions of one whole publication, never a mixture (scripts/tsan.sh runs it
// under ThreadSanitizer).
TEST_F(NativeRunCollectTest, AProducerRewritingTheRunNeverYieldsTornUnions) {
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        u32 lap = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (u32 p = 1; p < 8; ++p) {
                NR::DrawRecord e = Entry(p, 8);
                if (lap % 2 == 1) {
                    e.stamp += NR::kRingRecords; // a later lap's record
                }
                NR::RingEntry& at = ring[(kHead + p) % NR::kRingRecords];
                NR::BeginRecord(at);
                NR::PublishRecord(at, e);
            }
            ++lap;
        }
    });
    u32 whole = 0;
    for (int i = 0; i < 2000; ++i) {
        NativeRunUnions u;
        NativeRunRefusal why{};
        if (!NativeRunCollect(front, u, why)) {
            EXPECT_EQ(why, NativeRunRefusal::Record);
            continue;
        }
        ++whole;
        EXPECT_EQ(u.members, 7u);
        EXPECT_EQ(u.slot_begin[0], PsBase(1));
        EXPECT_EQ(u.slot_end[0], PsBase(7) + 64);
        EXPECT_EQ(u.index_end, IndexAddress(7) + 12);
    }
    stop = true;
    producer.join();
    SUCCEED() << whole << " whole runs";
}

TEST(NativeRunSharp, InlineWordsAreRebasedOnTheProgramAndUserDataIsBounded) {
    Shader::Info info;
    info.pgm_base = 0x100000;
    Shader::BufferResource inline_cb{};
    inline_cb.inline_cbuf = {0x2000, 0, 16, 0};
    info.buffers.push_back(inline_cb);
    Shader::BufferResource in_ud{};
    in_ud.sharp_idx = 2;
    info.buffers.push_back(in_ud);
    const std::array<u32, 6> flat{0, 0, 0x5000, 8u << 16, 3, 0};
    const NativeRunSharp a = NativeRunSharpOf(info, 0, flat);
    EXPECT_EQ(a.base, 0x102000u);
    EXPECT_EQ(a.size, 16u);
    const NativeRunSharp b = NativeRunSharpOf(info, 1, flat);
    EXPECT_EQ(b.base, 0x5000u);
    EXPECT_EQ(b.size, 24u);
    EXPECT_EQ(NativeRunSharpOf(info, 1, std::span<const u32>{flat.data(), 5}).size, 0u);
    EXPECT_EQ(NativeRunSharpOf(info, 2, flat).base, 0u);
}

} // namespace

} // namespace vk_native_span_test
