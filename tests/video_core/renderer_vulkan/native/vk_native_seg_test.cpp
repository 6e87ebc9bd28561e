// Native segments in the rasterizer: the evaluation of a segment record and
// its refusal reasons (read from a record the front's writer made), the
// lifetime refusals' log lines, the replay items built from the record's
// ops and the registers, and the recorded command's calls in order (through
// a recording dispatcher). On the test device (lavapipe, validation layer)
// a replay with stencil and cull steps draws what its members drawn one by
// one draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/vk_render.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/native/vk_native_ring.h"
#include "video_core/renderer_vulkan/native/vk_native_seg.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace vk_native_seg_test {

namespace {

using namespace Vulkan;

// Cached buffers by guest base: handle and size.
class FakeBuffers final : public NativeSegBuffers {
public:
    // The size bounds the buffer: base + size already lies outside it. With base 0x200000 and size
    // 0x10000 the last address inside is 0x20FFFF.
    struct Entry {
        u64 handle;
        u64 size;
    };
    std::map<u64, Entry> buffers;
    // The holder of an address is found by its base: take the first base above the address, step
    // back one, then check the size. For 0x200800 the first base above is 0x300000, and the step
    // back lands on 0x200000. On a miss the three outputs stay as the caller left them.
    bool At(u64 address, u32, u64& handle, u64& base, u64& size) const override {
        auto it = buffers.upper_bound(address);
        // An address below the lowest base has no entry before it, and stepping back from begin
        // would be undefined. An empty map ends here too, as begin and end are then the same.
        if (it == buffers.begin()) {
            return false;
        }
        --it;
        // Catches the gaps between buffers: 0x250000 steps back to base 0x200000, whose buffer
        // ends at 0x210000.
        if (address >= it->first + it->second.size) {
            return false;
        }
        handle = it->second.handle;
        base = it->first;
        size = it->second.size;
        return true;
    }
};

// The bases lie 1 MiB apart and the buffers are 64 KiB long, so a case can place a range inside
// one buffer, over its end or in a gap.
FakeBuffers Buffers() {
    FakeBuffers buffers;
    buffers.buffers[0x100000] = {1, 0x10000}; // indices
    buffers.buffers[0x200000] = {2, 0x10000}; // vertices
    buffers.buffers[0x300000] = {3, 0x10000}; // other vertices
    return buffers;
}

// A segment of `members` draws in job slot 2 whose next member index is
// 100, with one index range and two vertex streams in buffer 2.
NativeSegRecordView Segment(u32 members) {
    NativeSegRecordView view;
    view.segment = 7;
    view.members = members;
    view.items = 3;
    view.index_size = 2;
    view.index_begin = 0x100100;
    view.index_end = 0x100400;
    // Bits 0 and 2 are set and entry 1 of the ranges is left alone, so an accepted segment also
    // shows that a hole in the mask is passed over.
    view.stream_mask = 0b101;
    view.stream_begin[0] = 0x200000;
    view.stream_end[0] = 0x200800;
    view.stream_begin[2] = 0x200800;
    view.stream_end[2] = 0x201000;
    for (u32 j = 0; j < members; ++j) {
        // The job slot sits from bit 24 up and the ring index below it: member 0 is 0x0200005A.
        // Against the slot's next index 100 the ages of four members run from 10 down to 7, inside
        // the window of 16.
        view.slot_words[j] = (2u << 24) | (90 + j);
    }
    return view;
}

// The counter stays with the caller and is reached through the pointer, so it has to outlive the
// evaluation. Handing the same one to several evaluations carries the count from segment to
// segment.
NativeSegLifetime Lifetime(u64* refusals) {
    NativeSegLifetime lifetime;
    // A member's age is this value minus its ring index. Index 83 gives 17, past the window of 16,
    // while index 101 lies ahead of the slot and is refused as well.
    lifetime.job_next[2] = 100;
    lifetime.window = 16;
    lifetime.refusals = refusals;
    return lifetime;
}

// The evaluation's reasons in the order of its steps.
TEST(NativeSegEvaluate, ReasonTable) {
    struct Case {
        const char* what;
        bool variant;
        // Applied to a fresh four-member segment that would be accepted as it stands, so the
        // reason comes from the change. The lambdas capture nothing, which lets them convert to
        // plain function pointers.
        void (*change)(NativeSegRecordView&);
        u32 reason;
    };
    // Where two conditions fail at once the earlier step decides: a bad slot word without a
    // variant still gives 1, not 2. The limits are approached closely: buffer 1 ends at 0x110000,
    // so an index end of 0x110001 is one byte too far, and 195 items pass where 196 do not.
    const Case cases[] = {
        {"accepted", true, [](NativeSegRecordView&) {}, 0},
        {"no variant", false, [](NativeSegRecordView&) {}, 1},
        {"no variant before anything else", false,
         [](NativeSegRecordView& v) { v.slot_words[0] = 0x10000000; }, 1},
        {"a member past the window", true,
         [](NativeSegRecordView& v) { v.slot_words[3] = (2u << 24) | 83; }, 2},
        {"a member ahead of its slot", true,
         [](NativeSegRecordView& v) { v.slot_words[1] = (2u << 24) | 101; }, 2},
        {"a ring without a device address", true,
         [](NativeSegRecordView& v) { v.slot_words[0] = 0x10000000; }, 2},
        {"an empty index range", true, [](NativeSegRecordView& v) { v.index_end = v.index_begin; },
         3},
        {"an index range in no buffer", true,
         [](NativeSegRecordView& v) {
             // This address lies above the highest base, so the lookup steps back to the buffer at
             // 0x300000 and fails on its size.
             v.index_begin = 0x400000;
             v.index_end = 0x400100;
         },
         3},
        {"an index range past its buffer", true,
         [](NativeSegRecordView& v) { v.index_end = 0x110001; }, 3},
        {"an index range above 64 MiB", true,
         [](NativeSegRecordView& v) { v.index_end = v.index_begin + (64ull << 20) + 2; }, 3},
        {"a stream at 0", true, [](NativeSegRecordView& v) { v.stream_begin[2] = 0; }, 4},
        {"a stream ending before it begins", true,
         [](NativeSegRecordView& v) { v.stream_end[2] = v.stream_begin[2]; }, 4},
        {"a stream past its buffer", true,
         [](NativeSegRecordView& v) { v.stream_end[2] = 0x210008; }, 4},
        {"streams in two buffers", true,
         [](NativeSegRecordView& v) {
             // The range is a good one inside buffer 3. It is refused because stream 0 lies in
             // buffer 2, which is why the reason is 5 and not 4.
             v.stream_begin[2] = 0x300000;
             v.stream_end[2] = 0x300100;
         },
         5},
        {"196 state items", true, [](NativeSegRecordView& v) { v.items = 196; }, 7},
        {"195 state items", true, [](NativeSegRecordView& v) { v.items = 195; }, 0},
        {"no member", true, [](NativeSegRecordView& v) { v.members = 0; }, 7},
        {"65 members", true, [](NativeSegRecordView& v) { v.members = 65; }, 7},
    };
    const FakeBuffers buffers = Buffers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSegRecordView view = Segment(4);
        c.change(view);
        // Counter and line start anew in each case, so a count of 1 comes from this evaluation and
        // not from an earlier case.
        u64 refusals = 0;
        std::string line;
        EXPECT_EQ(NativeSegEvaluateView(c.variant, view, Lifetime(&refusals), buffers, line),
                  c.reason);
        // A lifetime refusal, reason 2, counts and writes a line. The other reasons leave the
        // counter at 0 and the line empty.
        EXPECT_EQ(refusals, c.reason == 2 ? 1u : 0u);
        EXPECT_EQ(line.empty(), c.reason != 2) << line;
    }
}

// A member in the run block (bit 28) is refused with job next 0 and the
// age the word's two's complement in 24 bits; only the first ten
// refusals give a line, the others are counted.
TEST(NativeSegEvaluate, LifetimeRefusalsAreLoggedTenTimes) {
    const FakeBuffers buffers = Buffers();
    u64 refusals = 0;
    std::vector<std::string> lines;
    // Twelve rounds go two past the limit of ten lines. The counter lives outside the loop, since
    // the limit applies to the running count and not to one evaluation.
    for (u32 n = 0; n < 12; ++n) {
        NativeSegRecordView view = Segment(3);
        // Bit 28 falls into the slot field: 0x10000000 >> 24 is 16, one past the ring slots 0 to
        // 15. With 0 as the next index the age is 0 - 5 in 24 bits, 16777216 - 5 = 16777211.
        view.slot_words[1] = 0x10000000 | 5;
        std::string line;
        EXPECT_EQ(NativeSegEvaluateView(true, view, Lifetime(&refusals), buffers, line), 2u);
        lines.push_back(line);
    }
    EXPECT_EQ(refusals, 12u);
    EXPECT_EQ(lines[0], "NativeSegX lifetime refusal: segment 7 member 1 slot 16 ring index 5 "
                        "job next 0 age 16777211");
    for (u32 n = 1; n < 10; ++n) {
        EXPECT_EQ(lines[n], lines[0]);
    }
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[11], "");

    NativeSegRecordView view = Segment(3);
    // A proper ring word this time: slot 2's next index 100 minus 70 gives the age 30, past the
    // window of 16.
    view.slot_words[2] = (2u << 24) | 70;
    std::string line;
    // The ten-line limit follows this counter, which stands at 12 here. Without the reset the
    // refusal below would be counted but give no line.
    refusals = 0;
    EXPECT_EQ(NativeSegEvaluateView(true, view, Lifetime(&refusals), buffers, line), 2u);
    EXPECT_EQ(line, "NativeSegX lifetime refusal: segment 7 member 2 slot 2 ring index 70 job "
                    "next 100 age 30");
}

// The reader takes what the front's writer wrote: counts, ranges, the
// members' slot words and the ops.
TEST(NativeSegEvaluate, ReadsTheRecordTheFrontWrites) {
    AmdGpu::NativeSegment seg;
    seg.id = 9;
    seg.members = 3;
    seg.index_size = 4;
    seg.index_low = 0x100100;
    seg.index_high = 0x100400;
    seg.stream_low[1] = 0x200000;
    seg.stream_high[1] = 0x200400;
    seg.material_count = 1;
    for (u32 j = 0; j < 3; ++j) {
        // The members' index ranges start 0x40 apart and take 3 * 4 = 12 bytes each, so the last
        // one, at 0x100180, still ends inside index_low to index_high.
        seg.member[j].index_address = 0x100100 + 0x40 * j;
        seg.member[j].index_count = 3;
        seg.member[j].instance_count = 1;
        seg.member[j].word = (4u << 24) | (30 + j);
    }
    seg.ops = {{AmdGpu::kSegOpStencil, 0x11, 0x22, 0}, {AmdGpu::kSegOpCull, 6, 0, 0}};
    seg.range_first = 0;
    seg.range_length = 3;
    // The writer takes a bare pointer and no length, so the buffer needs the record's full size
    // before the call.
    std::vector<u8> bytes(AmdGpu::NativeSegRecordBytes(seg));
    AmdGpu::NativeSegWriteRecord(seg, bytes.data());

    NativeSegRecordView view;
    std::vector<std::array<u32, 4>> ops;
    // The checks below read view and ops, so a failed read ends the test here.
    ASSERT_TRUE(NativeSegReadRecord(bytes.data(), bytes.size(), view, ops));
    EXPECT_EQ(view.segment, 9u);
    EXPECT_EQ(view.members, 3u);
    EXPECT_EQ(view.index_begin, 0x100100u);
    EXPECT_EQ(view.index_end, 0x100400u);
    // The segment was given no mask: bit 1 stands for stream 1, the one stream with a range.
    EXPECT_EQ(view.stream_mask, 0b10u);
    EXPECT_EQ(view.stream_end[1], 0x200400u);
    for (u32 j = 0; j < 3; ++j) {
        EXPECT_EQ(view.slot_words[j], (4u << 24) | (30 + j));
    }
    EXPECT_EQ(view.items, ops.size());
    EXPECT_EQ(view.ops.size(), ops.size());
    // The expected list comes from the front's own function and not from seg.ops, so the
    // comparison holds for the full list that goes into the record.
    const auto expected = AmdGpu::NativeSegRecordOps(seg);
    EXPECT_EQ(ops, expected);

    // A record shorter than its parts is not read.
    EXPECT_FALSE(NativeSegReadRecord(bytes.data(), bytes.size() - 16, view, ops));
    // One byte short of the fixed part, the smallest shortfall there. Such a record has to be
    // refused by its size, before any count inside it is used.
    EXPECT_FALSE(NativeSegReadRecord(bytes.data(), AmdGpu::SegRecord::FixedBytes - 1, view, ops));
}

// --- the segment run ---------------------------------------------------------------------------

// A run's allocation in host memory: the table, the block with its slot
// words, two table copies and the bindless area of four members.
struct RunMemory {
    static constexpr u32 kMembers = 4;
    // The layout is declared before the bytes because members are initialised in order and the
    // next one takes its size from it.
    NativeRunLayout layout = NativeRunLayoutOf(true, true, 3, kMembers);
    // 0xEE marks the bytes no writer has touched; the test without table switches looks for it to
    // show that an area was left alone.
    std::vector<u8> bytes = std::vector<u8>(layout.bytes, 0xEE);
    // The pointers reach into this object's bytes, so the memory must outlive the view and the
    // vector must not be resized. The offset stands for the allocation's place in a larger buffer:
    // it is added to the reported table offsets, while the writes themselves go from the start of
    // the bytes.
    NativeSegRunView View(u64 offset) {
        NativeSegRunView view;
        u8* block = bytes.data() + layout.block_offset;
        view.draws = reinterpret_cast<NativeDrawCommand*>(block + NativeRunBlock::kDraws);
        view.count_word = reinterpret_cast<u32*>(block + NativeRunBlock::kCount);
        view.slot_words = reinterpret_cast<u32*>(bytes.data() + layout.slot_words_offset);
        view.mapped = bytes.data();
        view.offset = offset;
        view.extras_offset = layout.extras_offset;
        view.bindless = bytes.data() + layout.bindless_offset;
        return view;
    }
    // Takes a position from the start of the allocation, without the view's offset. The table is
    // copied out because the byte vector holds no table object that could be referred to directly.
    NativeTable CopyAt(u64 at) const {
        NativeTable table;
        std::memcpy(&table, bytes.data() + at, sizeof(table));
        return table;
    }
};

// Spans of three cached buffers (handles 1..3 at 0x100000, 0x200000,
// 0x300000, 64 KiB each); the synchronisation's outcome is set.
class FakeSpans final : public NativeSegSpans {
public:
    FakeBuffers buffers = Buffers();
    bool synchronised = true;
    u32 lookups = 0;
    // A range must lie in a single buffer: begin finds the buffer and end may equal its end but
    // not pass it. From 0x100040, an end of 0x110000 passes and 0x110002 fails, since 0x10002
    // exceeds 0x10000. An empty range fails before the lookup and leaves handle and base unset.
    bool Span(u64 begin, u64 end, u32, u64& handle, u64& base) override {
        u64 size = 0;
        return begin < end && buffers.At(begin, 0, handle, base, size) && end - base <= size;
    }
    // Answers a single lookup kind. A request of another kind finds no buffer, so the cases that
    // fall back to the opener's buffer also hold the caller to the right kind.
    bool BufferAt(u64 address, u32 kind, u64& handle, u64& base) override {
        ++lookups;
        u64 size = 0;
        return kind == kNativeSegFallbackLookup && buffers.At(address, kind, handle, base, size);
    }
    // False stands for a buffer that the synchronisation replaced, which the preparation answers
    // with reason 8.
    bool Synchronise() override {
        return synchronised;
    }
};

// A colour opener of job slot 2 with three members; slot 0 fixed, slot 1
// in buffer 3 by its union, slot 2 without a union (the opener's buffer);
// two streams in buffer 2 at bindings 0 and 3; 16-bit indices in buffer 1.
struct PrepareCase {
    // The input below views this vector and the ops instead of holding copies, so a word changed
    // after construction reaches the preparation. For the same reason a copied PrepareCase would
    // still look at the original's vectors.
    std::vector<u32> words = {(2u << 24) | 10, (2u << 24) | 11, (2u << 24) | 12};
    std::vector<std::array<u32, 4>> ops = {{kNativeSegItemDraws, 0, 1, 0},
                                           {kNativeSegItemStencil, 1, 1, 0},
                                           {kNativeSegItemDraws, 1, 2, 0}};
    NativeSegPrepareInput in;
    PrepareCase() {
        NativeSegPrepareFacts& f = in.facts;
        // The list follows the field order of the facts, so a field added in the middle shifts the
        // values after it. As set here nothing is refused; the reason table then changes what it
        // needs.
        f = {true, true, true, true, true, true, true, 4, 4, 3, 3, true, false, true};
        in.slot_words = words;
        in.ring_address[2] = 0xD000000;
        // With the ring indices 10, 11 and 12 this gives the ages 3, 2 and 1, well inside the
        // window of 16.
        in.job_next[2] = 13;
        in.window = 16;
        in.table.opener_member = 10;
        // The same ring index as in words[0]. It comes back as the prepared table's ring_base.
        in.table.slot_mask = 0b111;
        // Slot 0 is the fixed one. It needs neither a buffer lookup nor a union: its base and
        // range come from the opener's offset 0x40 and range 0x100.
        in.table.fixed_mask = 0b001;
        in.table.opener_offset[0] = 0x40;
        in.table.opener_range[0] = 0x100;
        // Slot 2 has no union, so its buffer is looked up from this address. 0x100200 lies in
        // buffer 1, the handle that slot_handle gives for the slot.
        in.table.opener_guest[2] = 0x100200;
        in.table.page_table = true;
        in.slot_handle = {0, 3, 1};
        in.union_mask = 0b010;
        in.union_begin[1] = 0x300100;
        in.union_end[1] = 0x300300;
        in.stream_count = 2;
        in.stream_handle = {2, 2};
        // The bases are stored by binding and not by stream number: stream 1 ends up in
        // vbuf_base[3].
        in.stream_binding = {0, 3};
        in.stream_mask = 0b11;
        in.stream_begin = {0x200000, 0x200400};
        in.stream_end = {0x200400, 0x200800};
        // 0x40 bytes into buffer 1. With two bytes per index that is index 0x20, the expected
        // index base; the distance must be a multiple of the index size.
        in.index_begin = 0x100040;
        in.index_end = 0x100100;
        in.index_handle = 1;
        in.index_size = 2;
        in.ops = ops;
    }
};

// The front builder's view of a pipeline's colour variants, state by
// state: the slot is found by the inputs' hash with bit 0 set, a refusal
// carries the pipeline's text, and a built variant is ready with the ring
// binding the back's test gives it (-1 when the back could not replay it).
TEST(NativeSegFrontVariant, EachColourStateGivesItsAnswer) {
    using AmdGpu::SegVariant;
    // The two addresses serve as distinct pipeline pointers and are compared, not read through.
    // The storage is static so that the lambda below can name it without a capture.
    alignas(16) static u8 variant_storage[2];
    auto* const usable = reinterpret_cast<GraphicsPipeline*>(&variant_storage[0]);
    auto* const unusable = reinterpret_cast<GraphicsPipeline*>(&variant_storage[1]);
    // Stands in for the back's test: binding 5 for the usable variant and -1 for another pointer.
    const auto ring_binding = [](const GraphicsPipeline* v) -> s32 {
        return v == reinterpret_cast<const GraphicsPipeline*>(&variant_storage[0]) ? 5 : -1;
    };
    // A slot's key is this hash with bit 0 set, ending in DEF1 here. Had the hash bit 0 set
    // already, the key could not show whether the lookup adds it.
    constexpr u64 kHash = 0x1234'5678'9ABC'DEF0; // bit 0 clear, as the builder hashes
    struct Case {
        const char* name;
        u8 colour;
        bool slot;     // a slot holds kHash | 1
        u8 slot_state; // its state
        // Together with a claimed slot this tells two states apart: null means the variant is
        // still compiling, a pointer means it is ready.
        GraphicsPipeline* variant;
        bool page_table;
        SegVariant::State state;
        bool why;
        bool ring_page_table;
        s32 ring_slot;
    };
    const Case cases[] = {
        {"unchecked", kColourUnchecked, false, kSlotClaimed, nullptr, true, SegVariant::Undecided,
         false, false, -1},
        {"refused pipeline", kColourRefused, false, kSlotClaimed, nullptr, true,
         SegVariant::NotEligible, true, false, -1},
        {"no slot for the layout", kColourEligible, false, kSlotClaimed, nullptr, true,
         SegVariant::NotClaimed, false, false, -1},
        {"slot refused", kColourEligible, true, kSlotRefused, nullptr, true, SegVariant::Refused,
         true, false, -1},
        {"slot compiling", kColourEligible, true, kSlotClaimed, nullptr, true, SegVariant::Building,
         false, false, -1},
        {"built", kColourEligible, true, kSlotClaimed, usable, true, SegVariant::Ready, false, true,
         5},
        {"built, page tables off", kColourEligible, true, kSlotClaimed, usable, false,
         SegVariant::Ready, false, false, 5},
        {"built, not replayable", kColourEligible, true, kSlotClaimed, unusable, true,
         SegVariant::Ready, false, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeColourVariants colour;
        colour.state.store(c.colour);
        // The text is stored just for the cases that expect one, so a null answer in the others
        // matches a null refusal.
        colour.refusal.store(c.why ? "driver refused" : nullptr);
        // Another layout's slot first: only the draw's own counts.
        colour.slots[0].key.store(0xFF01);
        // A finished variant under a foreign key. If the lookup took the first usable slot, the
        // case without a slot for its layout would come out as ready.
        colour.slots[0].variant.store(usable);
        // The draw's slot is number 2, with slot 1 left in its initial state, so the search has to
        // pass both a foreign and an unfilled slot.
        if (c.slot) {
            colour.slots[2].key.store(kHash | 1);
            colour.slots[2].state.store(c.slot_state);
            colour.slots[2].variant.store(c.variant);
        }
        const SegVariant got = NativeSegFrontVariant(colour, kHash, c.page_table, ring_binding);
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.why != nullptr, c.why);
        if (c.why) {
            EXPECT_STREQ(got.why, "driver refused");
        }
        // The page table setting comes back with a built variant alone: the five cases before it
        // ask with the setting on and still expect false.
        EXPECT_EQ(got.ring_page_table, c.ring_page_table);
        EXPECT_EQ(got.ring_slot, c.ring_slot);
    }
}

TEST(NativeSegPrepare, TheTableTheIndexBaseAndTheSwitches) {
    PrepareCase c;
    FakeSpans spans;
    NativeSegPrepared out;
    ASSERT_EQ(NativeSegPrepareRun(c.in, spans, out), 0u);
    // The opener's ring index, 10. The mask checked next keeps 16 bits, so ring positions wrap at
    // 65536.
    EXPECT_EQ(out.table.ring_base, 10u);
    EXPECT_EQ(out.table.ring_mask, 0xFFFFu);
    // The subtraction is unsigned and wraps to 0xFFFFFFC0. Adding the opener's offset 0x40 in 32
    // bits brings it back to 0.
    EXPECT_EQ(out.table.slot_base[0], 0u - 0x40); // fixed: the negated opener offset
    EXPECT_EQ(out.table.fixed_range[0], 0x100u);
    EXPECT_EQ(out.table.slot_base[1], 0x300000u); // its union's buffer
    EXPECT_EQ(out.table.slot_base[2], 0x100000u); // the opener's buffer
    // Slot 2 alone needed the opener's address: slot 0 is fixed and slot 1 was settled by its
    // union.
    EXPECT_EQ(out.fallbacks, 1u);
    EXPECT_EQ(out.table.vbuf_base[0], 0x200000u);
    EXPECT_EQ(out.table.vbuf_base[3], 0x200000u);
    // (0x100040 - 0x100000) / 2 = 0x20, counted in indices and not in bytes.
    EXPECT_EQ(out.index_base, 0x20u);
    EXPECT_EQ(out.table_switches, 2u);
}

TEST(NativeSegPrepare, ReasonTable) {
    struct Case {
        const char* what;
        void (*change)(NativeSegPrepareInput&, FakeSpans&);
        u32 reason;
    };
    // Each case starts from an input that is accepted as it stands. Some numbers sit right behind
    // a limit: buffer 1 ends at 0x110000, so index end 0x110002 is one 16-bit index too far, and
    // index begin 0x100041 is an odd distance from the buffer's start. A next index of 40 makes
    // the members 30, 29 and 28 old.
    const Case cases[] = {
        {"not a colour run", [](NativeSegPrepareInput& in, FakeSpans&) { in.facts.colour = false; },
         8},
        {"no record ring",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.facts.ring_handle = false; }, 8},
        {"another image key length",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.facts.entry_image_keys = 5; }, 8},
        {"member counts differ",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.facts.record_members = 2; }, 8},
        {"the opener's images hash otherwise",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.facts.opener_hash_equal = false; }, 8},
        {"... unless they were resolved ahead",
         [](NativeSegPrepareInput& in, FakeSpans&) {
             // The hash still differs here; the second flag is what lifts the refusal.
             in.facts.opener_hash_equal = false;
             in.facts.pre_resolved = true;
         },
         0},
        {"65 members",
         [](NativeSegPrepareInput& in, FakeSpans&) {
             // Both counts are raised together, so the refusal comes from the limit of 64 and not
             // from the two disagreeing.
             in.facts.context_members = in.facts.record_members = 65;
         },
         8},
        {"a member in the run block",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.ring_address[2] = 0; }, 2},
        {"a member past the window",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.job_next[2] = 40; }, 2},
        {"a user-data word past 15",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.table.ud_mask = 1u << 16; }, 8},
        {"a slot without its union's buffer or the opener's",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.table.opener_guest[2] = 0x900000; }, 6},
        {"a union in another buffer falls back to the opener's",
         [](NativeSegPrepareInput& in, FakeSpans&) {
             // The union now lies in buffer 1 while the slot is bound to handle 3, so it cannot
             // serve. The opener's address set below lies in buffer 3 and takes its place, so the
             // run is accepted.
             in.union_begin[1] = 0x100000;
             in.union_end[1] = 0x100010;
             in.table.opener_guest[1] = 0x300000;
         },
         0},
        {"a stream without a buffer in the mask",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.stream_handle[1] = 0; }, 4},
        {"a stream outside the mask",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.stream_mask = 0b01; }, 4},
        {"a stream at binding 16",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.stream_binding[1] = 16; }, 4},
        {"a stream's union in another buffer",
         [](NativeSegPrepareInput& in, FakeSpans&) {
             // A good range, but in buffer 3 where the stream is bound to handle 2. Unlike the
             // slots, a stream has no opener's address to fall back to.
             in.stream_begin[1] = 0x300000;
             in.stream_end[1] = 0x300010;
         },
         4},
        {"indices in another buffer",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.index_handle = 2; }, 3},
        {"indices not a whole index from the buffer's start",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.index_begin = 0x100041; }, 3},
        {"indices past their buffer",
         [](NativeSegPrepareInput& in, FakeSpans&) { in.index_end = 0x110002; }, 3},
        {"a synchronisation returning another buffer",
         [](NativeSegPrepareInput&, FakeSpans& spans) { spans.synchronised = false; }, 8},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        PrepareCase c;
        FakeSpans spans;
        // Must come after the case is built, because the constructor would overwrite the change.
        t.change(c.in, spans);
        NativeSegPrepared out;
        EXPECT_EQ(NativeSegPrepareRun(c.in, spans, out), t.reason);
    }
    // A member recorded in the run block (bit 28) is refused with reason 2.
    PrepareCase c;
    // Changes the word behind the view that the input took in the constructor. The other two
    // members stay good: one bad member refuses the whole run.
    c.words[1] = 0x10000000 | 1;
    FakeSpans spans;
    NativeSegPrepared out;
    EXPECT_EQ(NativeSegPrepareRun(c.in, spans, out), 2u);
}

TEST(NativeSegRun, OpenFillsTheTableAndTheDefaultSlotWords) {
    NativeTable table{};
    std::array<u64, 16> rings{};
    for (u32 s = 0; s < 16; ++s) {
        // A different address for each slot, so a swapped or repeated entry shows in the
        // comparison.
        rings[s] = 0x1000000ull * (s + 1);
    }
    std::array<u32, 64> words{};
    // Default words count up from the given ring position in 16 bits. From 65534 in slot 3, word 1
    // is at 65535 and word 2 at 0, without a carry into the slot field at bit 24.
    NativeSegOpen(table, rings, 0xA000, 0xB510, true, 3, 65534, words);
    EXPECT_EQ(table.ring_address, rings);
    EXPECT_EQ(table.records_address, 0xA000u);
    EXPECT_EQ(table.seg_slots_address, 0xB510u);
    EXPECT_EQ(words[0], (3u << 24) | 65534);
    EXPECT_EQ(words[2], 3u << 24); // the ring position wraps
    // With the records in the run block the slot and ring position play no part: word j is bit 28
    // with j below it. The same array is used again, so words left from the ring would show.
    NativeSegOpen(table, rings, 0xA000, 0xB510, false, 3, 65534, words);
    EXPECT_EQ(words[0], 0x10000000u);
    EXPECT_EQ(words[63], 0x10000000u | 63);
}

TEST(NativeSegRun, WriteFillsTheMembersTheirSlotsBindlessWordsAndTableCopies) {
    RunMemory memory;
    NativeSegRunView run = memory.View(0x40000);
    std::array<u32, 64> defaults{};
    NativeTable staging{};
    NativeSegOpen(staging, {}, 0x9000, 0x7000, true, 2, 100, defaults);
    // The defaults go in before the write, as the writer fills the words of its members alone and
    // the rest must already hold something valid.
    std::copy(defaults.begin(), defaults.end(), run.slot_words);

    // The fields are index count, instance count, first index, vertex offset and first instance.
    // The first command carries a first instance of 5 so that its clearing can be seen.
    const std::vector<NativeDrawCommand> commands = {
        {3, 1, 0, 0, 5}, {6, 2, 3, 4, 0}, {3, 1, 9, 8, 0}, {9, 1, 12, 0, 0}};
    // The indices jump from 91 to 93, so words counted up from the first would be wrong for
    // members 2 and 3. They also differ from the defaults, which start at 100.
    const std::vector<u32> slots = {(2u << 24) | 90, (2u << 24) | 91, (2u << 24) | 93,
                                    (2u << 24) | 94};
    // Three rows for four members: member 0 uses the run's own words, so row k belongs to member k
    // + 1 and is filled with that number.
    std::vector<std::array<u32, 32>> member_words(3);
    for (u32 k = 0; k < 3; ++k) {
        member_words[k].fill(k + 1);
    }
    // Draw steps at members 0, 1 and 3, a stencil op between them.
    const std::vector<std::array<u32, 4>> ops = {
        {kNativeSegItemDraws, 0, 1, 0},
        {kNativeSegItemDraws, 1, 2, 0},
        {kNativeSegItemStencil, 0, 0, 0},
        {kNativeSegItemDraws, 3, 1, 0},
    };
    NativeSegWriteInput in;
    in.commands = commands;
    in.slot_words = slots;
    in.index_base = 0x100;
    in.bindless = true;
    in.run_bindless.fill(0xAB);
    in.member_bindless = member_words;
    in.ops = ops;
    // The copies are made from this table, so it has to be filled by the open before the write.
    in.staging = &staging;
    std::vector<u64> offsets;
    u32 written = 0;
    ASSERT_TRUE(NativeSegWriteRun(in, run, offsets, written));

    EXPECT_EQ(written, 4u);
    EXPECT_EQ(*run.count_word, 4u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(run.draws[i].index_count, commands[i].index_count);
        EXPECT_EQ(run.draws[i].instance_count, commands[i].instance_count);
        // The index base is added to each command here, because the index buffer is bound at its
        // start: member 1 goes from 3 to 0x103.
        EXPECT_EQ(run.draws[i].first_index, commands[i].first_index + 0x100);
        EXPECT_EQ(run.draws[i].vertex_offset, commands[i].vertex_offset);
        // Cleared whatever the command held; the first one came in with 5.
        EXPECT_EQ(run.draws[i].first_instance, 0u);
        EXPECT_EQ(run.slot_words[i], slots[i]);
    }
    // Slot words past the members keep the defaults.
    EXPECT_EQ(run.slot_words[4], defaults[4]);
    EXPECT_EQ(run.slot_words[63], defaults[63]);
    // Member 0 takes the run's bindless words, the others their own.
    const auto word = [&](u32 member, u32 w) {
        u32 value;
        // Each member takes 128 bytes, 32 words of four bytes. Word 7 of member 3 is at 128 * 3 +
        // 28 = 412.
        std::memcpy(&value, run.bindless + 128 * member + 4 * w, 4);
        return value;
    };
    EXPECT_EQ(word(0, 0), 0xABu);
    EXPECT_EQ(word(1, 31), 1u);
    EXPECT_EQ(word(3, 7), 3u);
    // Two switches after the first draw step: copies 1 and 2, their slot
    // words' address advanced to their step's first member.
    ASSERT_EQ(offsets.size(), 3u);
    // Entry 0 belongs to the first draw step, which keeps the bound table. The copies follow from
    // entry 1, 1024 bytes apart, and their offsets include the run's place 0x40000 in the buffer.
    EXPECT_EQ(offsets[1], 0x40000 + memory.layout.extras_offset);
    EXPECT_EQ(offsets[2], 0x40000 + memory.layout.extras_offset + 1024);
    // Slot words are four bytes each, so a step beginning at member 1 advances the address by 4
    // and one beginning at member 3 by 12. A draw index that starts from 0 in each step then still
    // reaches its own member's word.
    EXPECT_EQ(memory.CopyAt(memory.layout.extras_offset).seg_slots_address, 0x7000u + 4);
    EXPECT_EQ(memory.CopyAt(memory.layout.extras_offset + 1024).seg_slots_address, 0x7000u + 12);
    EXPECT_EQ(memory.CopyAt(memory.layout.extras_offset + 1024).records_address, 0x9000u);
}

TEST(NativeSegRun, ASegmentWithoutSwitchesWritesNoCopies) {
    RunMemory memory;
    NativeSegRunView run = memory.View(0);
    NativeTable staging{};
    const std::vector<NativeDrawCommand> commands = {{3, 1, 0, 0, 0}, {3, 1, 3, 0, 0}};
    const std::vector<u32> slots = {1, 2};
    // One draw step covers both members and a cull step follows. A state change after the last
    // draw needs no table of its own.
    const std::vector<std::array<u32, 4>> ops = {{kNativeSegItemDraws, 0, 2, 0},
                                                 {kNativeSegItemCull, 2, 0, 0}};
    NativeSegWriteInput in;
    in.commands = commands;
    in.slot_words = slots;
    in.ops = ops;
    in.staging = &staging;
    // Filled with values no run would give, to show that a segment without switches leaves the
    // list alone and does not clear it.
    std::vector<u64> offsets = {5, 6};
    u32 written = 0;
    ASSERT_TRUE(NativeSegWriteRun(in, run, offsets, written));
    EXPECT_EQ(offsets, (std::vector<u64>{5, 6}));
    EXPECT_TRUE(std::all_of(memory.bytes.begin() + memory.layout.extras_offset,
                            memory.bytes.begin() + memory.layout.bindless_offset,
                            [](u8 b) { return b == 0xEE; }));
    // Not bindless: the bindless area stays as it was.
    EXPECT_EQ(memory.bytes[memory.layout.bindless_offset], 0xEE);

    // A first index raised past 32 bits refuses the segment.
    in.index_base = 0xFFFFFFFE;
    // Command 0 still fits at 0xFFFFFFFE, but command 1 starts at index 3 and would reach
    // 0x100000001. One such command refuses the whole write.
    EXPECT_FALSE(NativeSegWriteRun(in, run, offsets, written));
}

// A segment run is written only when its draw steps replay every member
// once, in order: other kinds between them are left aside.
TEST(NativeSegRun, DrawStepsMustCoverTheMembersInOrder) {
    using Ops = std::vector<std::array<u32, 4>>;
    struct Case {
        const char* what;
        // Each entry is the kind, the first member, the count and an unused word; for kinds other
        // than draws the middle words mean something else and are passed over.
        Ops ops;
        u32 members;
        bool covered;
    };
    // A step must begin exactly where the one before ended, and the last must end at the member
    // count. In the wrapping case 1 + 0xFFFFFFFF is 0 in 32 bits, so a plain sum would not notice
    // the overrun. An empty step is refused even though the step after it covers the members.
    const Case cases[] = {
        {"one step", {{kNativeSegItemDraws, 0, 4, 0}}, 4, true},
        {"steps around stencil and cull",
         {{kNativeSegItemStencil, 1, 2, 0},
          {kNativeSegItemDraws, 0, 1, 0},
          {kNativeSegItemCull, 3, 0, 0},
          {kNativeSegItemDraws, 1, 3, 0}},
         4,
         true},
        {"no step", {{kNativeSegItemCull, 3, 0, 0}}, 2, false},
        {"a member left out", {{kNativeSegItemDraws, 0, 3, 0}}, 4, false},
        {"a gap", {{kNativeSegItemDraws, 0, 1, 0}, {kNativeSegItemDraws, 2, 2, 0}}, 4, false},
        {"a member twice",
         {{kNativeSegItemDraws, 0, 2, 0}, {kNativeSegItemDraws, 1, 3, 0}},
         4,
         false},
        {"past the members", {{kNativeSegItemDraws, 0, 65, 0}}, 64, false},
        {"a count that wraps",
         {{kNativeSegItemDraws, 0, 1, 0}, {kNativeSegItemDraws, 1, 0xFFFFFFFF, 0}},
         4,
         false},
        {"an empty step",
         {{kNativeSegItemDraws, 0, 0, 0}, {kNativeSegItemDraws, 0, 2, 0}},
         2,
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeSegStepsCoverMembers(c.ops, c.members), c.covered) << c.what;
    }
}

// --- replay items ------------------------------------------------------------------------------

TEST(NativeSegItems, CullAndFace) {
    // Bits 0 and 1 hold the cull mode and bit 2 the front face: 0b110 is mode 2, the back bit,
    // with a clockwise front.
    const std::array<u32, 4> op{kNativeSegItemCull, 0b110, 0, 0};
    NativeSegItemRegs regs;
    // Without this the cull mode of the item is 0 whatever the op says, as the second half of the
    // test shows.
    regs.culled_primitive = true;
    auto items = NativeSegItems({&op, 1}, regs, {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].cull_mode, static_cast<u32>(VK_CULL_MODE_BACK_BIT));
    EXPECT_EQ(items[0].front_face, static_cast<u32>(VK_FRONT_FACE_CLOCKWISE));
    // Points and lines are not culled; the face is still set.
    regs.culled_primitive = false;
    items = NativeSegItems({&op, 1}, regs, {});
    EXPECT_EQ(items[0].cull_mode, 0u);
    EXPECT_EQ(items[0].front_face, 1u);
}

TEST(NativeSegItems, StencilValues) {
    // Front: test 0x11, compare 0x22, write 0x33, op 0x44; back: 0x55..0x88.
    const std::array<u32, 4> op{kNativeSegItemStencil, 0x44332211, 0x88776655, 0};
    // The order of the expected values is reference, write mask and compare mask, the front before
    // the back in each pair. The op word has them in another order, lowest byte first: test value,
    // compare mask, write mask, op value.
    struct Case {
        const char* what;
        NativeSegItemRegs regs;
        u32 ref_front, ref_back, write_front, write_back, compare_front, compare_back;
    };
    // While this bit is clear the back face has no state of its own and takes the front's values,
    // including a replaced reference.
    constexpr u32 kBackface = 1u << 7;
    constexpr u32 kAlwaysFront = 7u << 8;
    constexpr u32 kAlwaysBack = 7u << 20;
    constexpr u32 kReplaceFront = 0x040;
    // The back's op fields lie 12 bits above the front's, as do the compare functions above: 8 +
    // 12 = 20.
    constexpr u32 kReplaceBack = 0x040u << 12;
    // The op value replaces the test value as reference for a face that compares always and has
    // the replace op, with the switch on and no stencil export from the shader. Faces are judged
    // apart: with an always compare on the front alone, the front gets 0x44 and the back keeps
    // 0x55. A stencil clear drops the write masks to 0 and leaves references and compare masks.
    const Case cases[] = {
        {"back face off: the back takes the front's", {}, 0x11, 0x11, 0x33, 0x33, 0x22, 0x22},
        {"back face on", {false, kBackface, 0, 0, 0, false}, 0x11, 0x55, 0x33, 0x77, 0x22, 0x66},
        {"stencil clear: no writes",
         {false, kBackface, 0, 0, 2, false},
         0x11,
         0x55,
         0,
         0,
         0x22,
         0x66},
        {"replace op on both faces",
         {false, kBackface | kAlwaysFront | kAlwaysBack, kReplaceFront | kReplaceBack, 0, 0, true},
         0x44,
         0x88,
         0x33,
         0x77,
         0x22,
         0x66},
        {"replace op, front only qualifies",
         {false, kBackface | kAlwaysFront, kReplaceFront | kReplaceBack, 0, 0, true},
         0x44,
         0x55,
         0x33,
         0x77,
         0x22,
         0x66},
        {"replace op switch off",
         {false, kBackface | kAlwaysFront | kAlwaysBack, kReplaceFront | kReplaceBack, 0, 0, false},
         0x11,
         0x55,
         0x33,
         0x77,
         0x22,
         0x66},
        {"the shader exports stencil",
         {false, kBackface | kAlwaysFront | kAlwaysBack, kReplaceFront | kReplaceBack, 2, 0, true},
         0x11,
         0x55,
         0x33,
         0x77,
         0x22,
         0x66},
        {"back face off with replace op: the back takes the front's",
         {false, kAlwaysFront, kReplaceFront, 0, 0, true},
         0x44,
         0x44,
         0x33,
         0x33,
         0x22,
         0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto items = NativeSegItems({&op, 1}, c.regs, {});
        ASSERT_EQ(items.size(), 1u);
        const NativeSegItem& item = items[0];
        EXPECT_EQ(item.kind, kNativeSegItemStencil);
        EXPECT_EQ(item.reference_front, c.ref_front);
        EXPECT_EQ(item.reference_back, c.ref_back);
        EXPECT_EQ(item.write_mask_front, c.write_front);
        EXPECT_EQ(item.write_mask_back, c.write_back);
        EXPECT_EQ(item.compare_mask_front, c.compare_front);
        EXPECT_EQ(item.compare_mask_back, c.compare_back);
    }
}

// The first draw step keeps the bound table; each later one takes its
// copy's offset; other kinds are left out.
TEST(NativeSegItems, DrawStepsAndTheirTables) {
    // Six ops give five items, because kind 9 is unknown and dropped. The items behind it move up
    // by one.
    const std::vector<std::array<u32, 4>> ops = {
        {kNativeSegItemDraws, 0, 2, 0}, {9, 1, 2, 3},
        {kNativeSegItemCull, 1, 0, 0},  {kNativeSegItemDraws, 2, 3, 0},
        {kNativeSegItemDraws, 5, 1, 0}, {kNativeSegItemDraws, 6, 1, 0},
    };
    // Indexed by draw step and not by op: the second draw step takes entry 1, the third entry 2.
    // The fourth has no entry and falls back to offset 0, which means the bound table.
    const std::vector<u64> tables = {0, 0x1400, 0x1800};
    const auto items = NativeSegItems(ops, {}, tables);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].first_draw, 0u);
    EXPECT_EQ(items[0].draw_count, 2u);
    EXPECT_EQ(items[0].table_offset, 0u);
    EXPECT_EQ(items[1].kind, kNativeSegItemCull);
    EXPECT_EQ(items[2].first_draw, 2u);
    EXPECT_EQ(items[2].table_offset, 0x1400u);
    EXPECT_EQ(items[3].table_offset, 0x1800u);
    EXPECT_EQ(items[4].first_draw, 6u);
    EXPECT_EQ(items[4].table_offset, 0u); // no copy given: the bound table stays
}

// --- the recorded command ----------------------------------------------------------------------

// Writes each call it is asked to make as one line.
struct RecordingDispatch {
    // A pointer, because the dispatcher is passed as a constant and its calls are const members;
    // they write through it into the test's list.
    std::vector<std::string>* calls;
    // The C++ bindings assert that a dispatcher's header version equals their own, so a custom one
    // has to provide it.
    uint32_t getVkHeaderVersion() const {
        return VK_HEADER_VERSION;
    }
    void vkCmdBindPipeline(VkCommandBuffer, VkPipelineBindPoint point, VkPipeline pipeline) const {
        calls->push_back("bind pipeline " + std::to_string(reinterpret_cast<uintptr_t>(pipeline)) +
                         (point == VK_PIPELINE_BIND_POINT_GRAPHICS ? " graphics" : " other"));
    }
    void vkCmdBindDescriptorSets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout layout,
                                 uint32_t first, uint32_t count, const VkDescriptorSet* sets,
                                 uint32_t dynamic, const uint32_t*) const {
        // Logs the first set alone, which is enough while the body binds one; the count in the
        // line would show a second.
        calls->push_back("bind sets layout " + std::to_string(reinterpret_cast<uintptr_t>(layout)) +
                         " first " + std::to_string(first) + " count " + std::to_string(count) +
                         " set " + std::to_string(reinterpret_cast<uintptr_t>(sets[0])) +
                         " dynamic " + std::to_string(dynamic));
    }
    void vkCmdBindIndexBuffer(VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                              VkIndexType type) const {
        calls->push_back("bind index " + std::to_string(reinterpret_cast<uintptr_t>(buffer)) +
                         " at " + std::to_string(offset) +
                         (type == VK_INDEX_TYPE_UINT16 ? " u16" : " u32"));
    }
    void vkCmdSetCullMode(VkCommandBuffer, VkCullModeFlags mode) const {
        calls->push_back("cull " + std::to_string(mode));
    }
    void vkCmdSetFrontFace(VkCommandBuffer, VkFrontFace face) const {
        calls->push_back("face " + std::to_string(face));
    }
    void vkCmdSetStencilReference(VkCommandBuffer, VkStencilFaceFlags face, uint32_t v) const {
        // The face is logged as its number, 1 for the front and 2 for the back. A call for both
        // faces at once would read 3 and fail the comparison.
        calls->push_back("reference " + std::to_string(face) + " " + std::to_string(v));
    }
    void vkCmdSetStencilWriteMask(VkCommandBuffer, VkStencilFaceFlags face, uint32_t v) const {
        calls->push_back("write mask " + std::to_string(face) + " " + std::to_string(v));
    }
    void vkCmdSetStencilCompareMask(VkCommandBuffer, VkStencilFaceFlags face, uint32_t v) const {
        calls->push_back("compare mask " + std::to_string(face) + " " + std::to_string(v));
    }
    void vkCmdPushDescriptorSetKHR(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout layout,
                                   uint32_t set, uint32_t count,
                                   const VkWriteDescriptorSet* writes) const {
        // Reads the first write and its buffer info without a check, so a push without a buffer
        // descriptor would crash here. The write count is logged beside it.
        const VkDescriptorBufferInfo& info = *writes[0].pBufferInfo;
        calls->push_back(
            "push layout " + std::to_string(reinterpret_cast<uintptr_t>(layout)) + " set " +
            std::to_string(set) + " writes " + std::to_string(count) + " binding " +
            std::to_string(writes[0].dstBinding) + " element " +
            std::to_string(writes[0].dstArrayElement) + " count " +
            std::to_string(writes[0].descriptorCount) +
            (writes[0].descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? " storage"
                                                                           : " other") +
            " buffer " + std::to_string(reinterpret_cast<uintptr_t>(info.buffer)) + " at " +
            std::to_string(info.offset) + " range " + std::to_string(info.range));
    }
    void vkCmdDrawIndexedIndirect(VkCommandBuffer, VkBuffer buffer, VkDeviceSize offset,
                                  uint32_t count, uint32_t stride) const {
        calls->push_back("draw " + std::to_string(reinterpret_cast<uintptr_t>(buffer)) + " at " +
                         std::to_string(offset) + " count " + std::to_string(count) + " stride " +
                         std::to_string(stride));
    }
};

// Makes a handle from a plain number so that the log can print it again. Such a handle names no
// object and may only go to the recording dispatcher.
template <typename Handle>
Handle H(uintptr_t value) {
    return Handle{reinterpret_cast<typename Handle::CType>(value)};
}

NativeSegDrawBody Body(std::vector<NativeSegItem> items) {
    // Each handle has a number of its own, so a call that takes the wrong one shows in the log.
    NativeSegDrawBody body;
    body.pipeline = H<vk::Pipeline>(11);
    body.draw_buffer = H<vk::Buffer>(22);
    // 0xb000 is 45056, the offset of the first draw in the expected lines.
    body.base_offset = 0xb000;
    body.set_layout = H<vk::PipelineLayout>(33);
    body.set = H<vk::DescriptorSet>(44);
    body.push_layout = H<vk::PipelineLayout>(55);
    body.push_binding = 6;
    body.push_range = 1024;
    body.index_buffer = H<vk::Buffer>(77);
    body.index_type = vk::IndexType::eUint16;
    body.items = std::move(items);
    return body;
}

TEST(NativeSegDrawBody, BindsOnceThenReplaysTheItemsInOrder) {
    NativeSegItem stencil{};
    stencil.kind = kNativeSegItemStencil;
    stencil.reference_front = 1;
    stencil.reference_back = 2;
    stencil.write_mask_front = 3;
    stencil.write_mask_back = 4;
    stencil.compare_mask_front = 5;
    stencil.compare_mask_back = 6;
    NativeSegItem cull{};
    cull.kind = kNativeSegItemCull;
    cull.cull_mode = 2;
    cull.front_face = 1;
    NativeSegItem first{};
    first.kind = kNativeSegItemDraws;
    first.first_draw = 0;
    first.draw_count = 2;
    // Copied from the first step, so the kind carries over and just the members and the table
    // differ.
    NativeSegItem later = first;
    later.first_draw = 2;
    later.draw_count = 3;
    later.table_offset = 0x1400;
    NativeSegItem other{};
    // A kind the replay does not know. It has to pass without a call, and the items after it still
    // run.
    other.kind = 7;

    std::vector<std::string> calls;
    Body({first, stencil, cull, other, later})
        .Record(H<vk::CommandBuffer>(1), false, RecordingDispatch{&calls});
    // Each draw begins at the base offset plus 20 bytes per command skipped: 45056 + 2 * 20 =
    // 45096 for the later step. Its table is pushed before the draw, at 0x1400 = 5120 from the
    // start of the buffer, not from the base offset. The first step has table offset 0 and pushes
    // nothing.
    const std::vector<std::string> expected = {
        "bind pipeline 11 graphics",
        "bind sets layout 33 first 1 count 1 set 44 dynamic 0",
        "bind index 77 at 0 u16",
        "draw 22 at 45056 count 2 stride 20",
        "reference 1 1",
        "reference 2 2",
        "write mask 1 3",
        "write mask 2 4",
        "compare mask 1 5",
        "compare mask 2 6",
        "cull 2",
        "face 1",
        "push layout 55 set 0 writes 1 binding 6 element 0 count 1 storage buffer 22 at 5120 "
        "range 1024",
        "draw 22 at 45096 count 3 stride 20",
    };
    EXPECT_EQ(calls, expected);
}

// No items: the binds and nothing drawn; without a set no set bind, and
// 32-bit indices.
TEST(NativeSegDrawBody, ASegmentWithoutItemsDrawsNothing) {
    std::vector<std::string> calls;
    Body({}).Record(H<vk::CommandBuffer>(1), false, RecordingDispatch{&calls});
    EXPECT_EQ(calls, (std::vector<std::string>{"bind pipeline 11 graphics",
                                               "bind sets layout 33 first 1 count 1 set 44 "
                                               "dynamic 0",
                                               "bind index 77 at 0 u16"}));
    calls.clear();
    NativeSegDrawBody body = Body({});
    // A null set leaves out the whole set bind, while pipeline and index buffer are still bound.
    body.set = nullptr;
    body.index_type = vk::IndexType::eUint32;
    body.Record(H<vk::CommandBuffer>(1), false, RecordingDispatch{&calls});
    EXPECT_EQ(calls,
              (std::vector<std::string>{"bind pipeline 11 graphics", "bind index 77 at 0 u32"}));
}

// Two segments of one pipeline on one command buffer bind it once with the
// rebind skip on, twice with it off.
TEST(NativeSegDrawBody, TheRebindSkipBindsTheSamePipelineOnce) {
    const auto binds = [](bool skip) {
        // The tracker is static and keeps its pipeline between calls, so a value left by the first
        // round or another test would decide this one.
        GraphicsBindTracker::last_pipeline = nullptr;
        std::vector<std::string> calls;
        const NativeSegDrawBody body = Body({});
        // Both records use the same command buffer handle, since a skipped bind is valid only
        // while the earlier one still holds in that command buffer.
        body.Record(H<vk::CommandBuffer>(3), skip, RecordingDispatch{&calls});
        body.Record(H<vk::CommandBuffer>(3), skip, RecordingDispatch{&calls});
        return std::count(calls.begin(), calls.end(), "bind pipeline 11 graphics");
    };
    EXPECT_EQ(binds(true), 1);
    EXPECT_EQ(binds(false), 2);
}

// --- on the device -----------------------------------------------------------------------------

std::vector<u32> Glsl(const char* code, vk::ShaderStageFlagBits stage) {
    auto words = Vulkan::CompileGlslToSpirv(code, stage, {});
    EXPECT_TRUE(words.has_value()) << code;
    // A failed compile has already marked the test as failed above; the empty result avoids
    // reading a value that is not there.
    return words.value_or(std::vector<u32>{});
}

constexpr u32 kSide = 32;
constexpr u32 kMembers = 5;
// Two triangles over corners numbered by bits, bit 0 for x1 and bit 1 for y1. Both run clockwise
// on the screen, where y points down: corner 0 is top left, 1 top right and 2 bottom left. The
// cull steps of the scene depend on this winding.
constexpr u32 kCorners[6] = {0, 1, 2, 2, 1, 3};

// Member k's quad (x0, y0, x1, y1 in clip space) and colour.
struct Quad {
    float x0, y0, x1, y1;
    float r, g, b;
};
constexpr Quad kQuads[kMembers] = {
    {-1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f}, // full, red: stencil 0 -> 1
    {-1.0f, -1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f}, // left, green: stencil 1 -> 2
    {-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f}, // full, blue: only where stencil is 2
    {0.0f, -1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f},  // top right, yellow: culled
    {0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},   // bottom right, white: drawn clockwise-front
};

// The segment's ops: stencil words (test value, compare mask, write mask),
// cull words (bits 0..1 cull front and back, bit 2 clockwise front face)
// and the draw steps, one member each.
std::vector<std::array<u32, 4>> SceneOps() {
    const auto stencil = [](u32 ref, u32 compare, u32 write) {
        // The lowest byte is the test value, then compare mask and write mask; the op byte stays
        // 0. stencil(1, 0xFF, 0xFF) gives 0x00FFFF01. Both faces get the same word, so the result
        // does not depend on which face a quad shows.
        const u32 word = ref | compare << 8 | write << 16;
        return std::array<u32, 4>{kNativeSegItemStencil, word, word, 0};
    };
    const auto draw = [](u32 k) { return std::array<u32, 4>{kNativeSegItemDraws, k, 1, 0}; };
    const auto cull = [](u32 word) { return std::array<u32, 4>{kNativeSegItemCull, word, 0, 0}; };
    // The first three draws leave stencil 1 on the right half and a blue left half. A compare mask
    // of 0 then makes the equal test pass everywhere, and a write mask of 0 keeps the stencil as
    // it is. With a counter-clockwise front the clockwise quads are back faces, so cull(2) drops
    // yellow; with bit 2 set they are front faces and white is drawn.
    return {stencil(0, 0xFF, 0xFF),
            cull(0),
            draw(0),
            stencil(1, 0xFF, 0xFF),
            draw(1),
            stencil(2, 0xFF, 0xFF),
            draw(2),
            stencil(0, 0, 0),
            cull(2),
            draw(3),
            cull(2 | 4),
            draw(4)};
}

vk_testing::RenderJob SceneJob() {
    vk_testing::RenderJob job;
    job.vertex = Glsl(R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 shade;
void main() { gl_Position = vec4(position, 0.0, 1.0); shade = colour; })",
                      vk::ShaderStageFlagBits::eVertex);
    job.fragment = Glsl(R"(#version 450
layout(location = 0) in flat vec4 shade;
layout(location = 0) out vec4 colour;
void main() { colour = shade; })",
                        vk::ShaderStageFlagBits::eFragment);
    // Two floats of position and four of colour for each vertex, in the order the loop below
    // writes them.
    job.stride = 6 * sizeof(float);
    job.attributes = {{0, VK_FORMAT_R32G32_SFLOAT, 0},
                      {1, VK_FORMAT_R32G32B32A32_SFLOAT, 2 * sizeof(float)}};
    job.width = kSide;
    job.height = kSide;
    job.clear = {0.0f, 0.0f, 0.0f, 1.0f};
    job.depth = VK_FORMAT_D32_SFLOAT_S8_UINT;
    // A draw passes where the stencil equals the reference and then adds one to it. This makes the
    // result depend on the order of draws and state steps, so a step moved or lost changes the
    // image.
    job.stencil = {true, VK_COMPARE_OP_EQUAL, VK_STENCIL_OP_INCREMENT_AND_CLAMP};
    job.dynamic_cull_stencil = true;
    for (const Quad& q : kQuads) {
        for (u32 corner = 0; corner < 4; ++corner) {
            // Corner bit 0 picks x1 over x0 and bit 1 picks y1 over y0, to match the numbering in
            // kCorners; the alpha is 1 throughout.
            const float v[6] = {
                corner & 1 ? q.x1 : q.x0, corner & 2 ? q.y1 : q.y0, q.r, q.g, q.b, 1.0f};
            const size_t at = job.vertex_data.size();
            job.vertex_data.resize(at + sizeof(v));
            std::memcpy(job.vertex_data.data() + at, v, sizeof(v));
        }
    }
    // One list of six indices serves all five quads; each draw reaches its own four vertices
    // through the vertex offset.
    job.index_data.assign(std::begin(kCorners), std::end(kCorners));
    job.indirect_data.assign(kMembers * NativeSegDrawBody::kDrawBytes + 4, 0);
    for (u32 k = 0; k < kMembers; ++k) {
        // Six indices, one instance, first index 0, vertex offset 4 * k and first instance 0.
        // Member 3 draws vertices 12 to 15.
        const u32 command[5] = {6, 1, 0, 4 * k, 0};
        std::memcpy(job.indirect_data.data() + k * NativeSegDrawBody::kDrawBytes, command,
                    sizeof(command));
    }
    job.max_draws = kMembers;
    return job;
}

// The order matters: the instance's functions are found through the global entry point, and the
// device's through the instance.
void InitDispatcher(const vk_testing::RenderJob::RecordHandles& handles) {
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vkGetInstanceProcAddr);
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Instance{handles.instance});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(vk::Device{handles.device});
}

// The segment's command binds no vertex buffers itself, so both recordings do it here before
// drawing.
void BindVertices(VkCommandBuffer cmd, const vk_testing::RenderJob::RecordHandles& handles) {
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &handles.vertex, &offset);
}

// The segment replayed by its recorded command against its members drawn
// one by one with the same state changes between them: the same pixels,
// and the stencil and cull steps took effect where they stand.
TEST(NativeSegDrawBody, AReplayDrawsLikeItsMembersOneByOne) {
    vk_testing::RenderJob members = SceneJob();
    members.record = [](VkCommandBuffer cmd, const vk_testing::RenderJob::RecordHandles& h) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, h.pipeline);
        BindVertices(cmd, h);
        vkCmdBindIndexBuffer(cmd, h.index, 0, VK_INDEX_TYPE_UINT32);
        for (const auto& op : SceneOps()) {
            if (op[0] == kNativeSegItemStencil) {
                // Unpacks the bytes as SceneOps packed them. One word serves for both faces, since
                // the second is a copy of the first.
                vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, op[1] & 0xFF);
                vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, op[1] >> 8 & 0xFF);
                vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, op[1] >> 16 & 0xFF);
            } else if (op[0] == kNativeSegItemCull) {
                // The lowest two bits have the values of Vulkan's cull flags, so 2 culls the back
                // without a translation.
                vkCmdSetCullMode(cmd, op[1] & 3);
                vkCmdSetFrontFace(cmd, (op[1] & 4) != 0 ? VK_FRONT_FACE_CLOCKWISE
                                                        : VK_FRONT_FACE_COUNTER_CLOCKWISE);
            } else {
                // In a draw step op[1] is the member, and each step here has one, so a single
                // direct draw stands for it with the same vertex offset as in the indirect
                // command.
                vkCmdDrawIndexed(cmd, 6, 1, 0, static_cast<int32_t>(4 * op[1]), 0);
            }
        }
    };
    const vk_testing::RenderResult want = vk_testing::Render(members);
    // A device that cannot run the scene skips the test here. Past this point the second render
    // uses the same scene, so it has to succeed.
    if (want.skipped) {
        GTEST_SKIP() << want.why;
    }
    ASSERT_TRUE(want.ok()) << want.why;

    vk_testing::RenderJob segment = SceneJob();
    segment.record = [](VkCommandBuffer cmd, const vk_testing::RenderJob::RecordHandles& h) {
        // The replay below goes through the default dispatcher, which must be loaded for this
        // device before the first call.
        InitDispatcher(h);
        BindVertices(cmd, h);
        NativeSegItemRegs regs;
        // Without it the cull steps would set mode 0 and the yellow quad, culled in the direct
        // draws, would appear.
        regs.culled_primitive = true;
        const auto ops = SceneOps();
        NativeSegDrawBody body;
        body.pipeline = vk::Pipeline{h.pipeline};
        body.draw_buffer = vk::Buffer{h.indirect};
        // The commands start at the beginning of the indirect buffer, so step k reads the command
        // at 20 * k.
        body.base_offset = 0;
        body.index_buffer = vk::Buffer{h.index};
        body.index_type = vk::IndexType::eUint32;
        // No table copies are given, so each draw step has table offset 0 and nothing is pushed.
        // That fits this pipeline, for which no descriptor set is given either.
        body.items = NativeSegItems(ops, regs, {});
        body.Record(vk::CommandBuffer{cmd}, false);
    };
    const vk_testing::RenderResult got = vk_testing::Render(segment);
    ASSERT_TRUE(got.ok()) << got.why;
    ASSERT_EQ(got.targets.size(), 1u);
    // Comparing the two renders shows that they agree, but not that the steps did anything: both
    // could miss the same one. The three pixels below settle that.
    EXPECT_EQ(got.targets[0].bytes, want.targets[0].bytes);
    EXPECT_EQ(got.depth.bytes, want.depth.bytes);
    const vk_testing::Image& image = got.targets[0];
    // The value has red in the lowest byte and alpha in the highest, so opaque blue is 0xFFFF0000.
    // Each sampled point lies in the middle of its area, away from the quads' edges.
    EXPECT_EQ(image.Rgba8(kSide / 4, kSide / 2), 0xFFFF0000u);     // left: blue over green
    EXPECT_EQ(image.Rgba8(3 * kSide / 4, kSide / 4), 0xFF0000FFu); // top right: red, yellow culled
    EXPECT_EQ(image.Rgba8(3 * kSide / 4, 3 * kSide / 4), 0xFFFFFFFFu); // bottom right: white
}

} // namespace

} // namespace vk_native_seg_test
