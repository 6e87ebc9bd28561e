// The direct path of colour runs, the legacy runs' verification and the
// native statistics block: the direct path's fail table (1 to 11) over the
// checks that produce each fail, the front-ring entry read from a
// hand-filled ring, the verification's differences in their order with
// their texts, and the statistics lines against their goldens.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_direct.h"
#include "video_core/renderer_vulkan/native/vk_native_stats.h"
#include "video_core/renderer_vulkan/native/vk_native_verify.h"

namespace {

using namespace Vulkan;
namespace NR = AmdGpu::NativeRec;

// Key shared by the published entry and the draw that looks for it. The mismatch row asks for kKey
// + 4, so the comparison has to cover the low bits too.
constexpr u64 kKey = 0x1234'5678'9a00ull;

// An entry that passes every front check when it is asked for with kKey and no stencil writebacks
// are pending. Each row spoils one field of a fresh copy, so the resulting fail can only come from
// that field.
NativeDirectFront Published() {
    return {true, true, kKey, NR::kExitDone, 0};
}

// --- the fail table ---------------------------------------------------------------------------

// Each fail of the "fails 1..11" list, from the check that produces it; the
// rasterizer's own fail 9 (NativeOpen refused) is counted as it counts it.
TEST(NativeDirect, FailTableOneToEleven) {
    // One way to reach a fail. Several rows may share a number, since one fail can have several
    // causes.
    struct Row {
        u32 fail;
        const char* what;
        // Returns the fail number as the draw path would pass it to NativeDirectStats::Fail.
        std::function<u32()> check;
    };
    // The rows for 7 and 9 return the enumerator itself, so they pin its number and its counting
    // but run no check. The others call the real check function with input that is sound apart
    // from the one cause named in the row.
    const std::vector<Row> rows = {
        {1, "no front ring",
         [] {
             NativeDirectFront front = Published();
             front.ring = false;
             return NativeDirectFrontFail(front, kKey, false);
         }},
        {2, "entry not published",
         [] {
             NativeDirectFront front = Published();
             front.published = false;
             return NativeDirectFrontFail(front, kKey, false);
         }},
        {2, "another draw's key",
         [] { return NativeDirectFrontFail(Published(), kKey + 4, false); }},
        {2, "a draw not completed (kind)",
         [] {
             NativeDirectFront front = Published();
             front.kind = NR::kExitLateIndexType;
             return NativeDirectFrontFail(front, kKey, false);
         }},
        {3, "zero word set",
         [] {
             NativeDirectFront front = Published();
             front.zero_word = 1;
             return NativeDirectFrontFail(front, kKey, false);
         }},
        {4, "stencil writebacks pending",
         [] { return NativeDirectFrontFail(Published(), kKey, true); }},
        {5, "fault buffer",
         [] {
             // The buffer type alone decides this fail: not written, not inline, and a base and
             // size that would pass. The next two rows keep the guest type and set one flag each.
             return NativeDirectResourceFail({3, false, false, 0x1000, 16});
         }},
        {5, "written guest buffer",
         [] {
             return NativeDirectResourceFail({kDirectGuestType, true, false, 0x1000, 16});
         }},
        {5, "inline V#",
         [] {
             return NativeDirectResourceFail({kDirectGuestType, false, true, 0x1000, 16});
         }},
        {6, "base 0",
         [] {
             // Base 0 with a valid size, then a valid base with size 0: either one is enough for
             // fail 6, so both need their own row.
             return NativeDirectResourceFail({kDirectGuestType, false, false, 0, 16});
         }},
        {6, "size 0",
         [] {
             return NativeDirectResourceFail({kDirectGuestType, false, false, 0x1000, 0});
         }},
        {7, "no cached buffer", [] { return u32{kDirectNoBuffer}; }},
        {8, "remainder 2 (not a multiple of 4)",
         [] {
             // 0x102 is 256 + 2. The remainder of 2 fits in a byte but is not a multiple of 4,
             // which is the only reason for the refusal.
             NativeDirectOffset out;
             return NativeDirectSplitOffset(0x102, 256, out);
         }},
        {8, "remainder above 255",
         [] {
             // With an alignment of 0x1000 the remainder is 0x104, or 260. It is a multiple of 4,
             // so only the 255 limit can refuse it.
             NativeDirectOffset out;
             return NativeDirectSplitOffset(0x1104, 0x1000, out);
         }},
        {8, "aligned offset of 2^32",
         [] {
             // The remainder is 0 here, so the refusal comes from the aligned part alone: 2^32 is
             // one more than 32 bits can hold.
             NativeDirectOffset out;
             return NativeDirectSplitOffset(u64{1} << 32, 256, out);
         }},
        {9, "NativeOpen refused", [] { return u32{kDirectOpen}; }},
        {10, "the next draw uses another pipeline", [] { return NativeDirectPeekFail(0, 0); }},
        {11, "an attribute outside every cached buffer",
         [] {
             // Each element is the buffer holding one attribute, and 0 means that no cached buffer
             // covers it. One such attribute fails the draw even though the other has a buffer.
             const std::array<u64, 2> holders{0xa0, 0};
             return NativeDirectStreamsFail(holders);
         }},
        {11, "attributes in two buffers",
         [] {
             // The odd one is last, so the check has to go through the whole list and not stop
             // after the first equal pair.
             const std::array<u64, 3> holders{0xa0, 0xa0, 0xb0};
             return NativeDirectStreamsFail(holders);
         }},
    };
    NativeDirectStats stats;
    // Slot 0 is the value of a passing check, which is why the array has one element more than
    // there are fails. It must stay 0.
    std::array<u64, kNativeDirectFails + 1> expected{};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Fail both counts its argument and hands it back, so one call checks the number and feeds
        // the totals compared below.
        EXPECT_EQ(stats.Fail(row.check()), row.fail);
        ++expected[row.fail];
    }
    // Comparing the whole array also catches a count that landed in a wrong slot. After the rows
    // it holds 1, 3, 1, 1, 3, 2, 1, 3, 1, 1, 2 for fails 1 to 11.
    EXPECT_EQ(stats.fails, expected);
    // Guards the table itself: a fail number added to kNativeDirectFails without a row here stops
    // the test from passing.
    for (u32 fail = 1; fail <= kNativeDirectFails; ++fail) {
        EXPECT_NE(stats.fails[fail], 0u) << "fail " << fail << " has no row";
    }
}

// The passing side of every check: nothing is counted.
TEST(NativeDirect, SoundDrawsPassEveryCheck) {
    // One statistics object runs through all the checks, so the final comparison with a zeroed
    // array shows that a passing value of 0 leaves even slot 0 untouched.
    NativeDirectStats stats;
    EXPECT_EQ(stats.Fail(NativeDirectFrontFail(Published(), kKey, false)), 0u);
    EXPECT_EQ(stats.Fail(NativeDirectResourceFail({kDirectGuestType, false, false, 0x1000, 16})),
              0u);
    // Clip planes bind without a V#.
    EXPECT_EQ(stats.Fail(NativeDirectResourceFail({kDirectClipPlanesType, false, false, 0, 0})),
              0u);
    NativeDirectOffset split;
    // 0x1234 splits at 256 into 0x1200 and 0x34. The remainder, 52, is a multiple of 4 and below
    // 256, so both parts are usable.
    EXPECT_EQ(stats.Fail(NativeDirectSplitOffset(0x1234, 256, split)), 0u);
    EXPECT_EQ(split.aligned, 0x1200u);
    EXPECT_EQ(split.adjust, 0x34u);
    // A draw inside a segment does not ask the look-ahead; nothing published
    // yet and the same pipeline go on.
    EXPECT_EQ(stats.Fail(NativeDirectPeekFail(3, 0)), 0u);
    EXPECT_EQ(stats.Fail(NativeDirectPeekFail(0, -1)), 0u);
    EXPECT_EQ(stats.Fail(NativeDirectPeekFail(0, 1)), 0u);
    const std::array<u64, 3> one{0xa0, 0xa0, 0xa0};
    EXPECT_EQ(stats.Fail(NativeDirectStreamsFail(one)), 0u);
    // A draw without vertex attributes has no buffer to disagree about and passes.
    EXPECT_EQ(stats.Fail(NativeDirectStreamsFail({})), 0u);
    EXPECT_EQ(stats.fails, (std::array<u64, kNativeDirectFails + 1>{}));
}

// Only 0 turns the path off and only 2 selects comparison among the values tried; the out-of-range
// 7 and -1 fall back to Open, not to Off.
TEST(NativeDirect, ModesOfTheSwitch) {
    EXPECT_EQ(NativeDirectModeOf(0), NativeDirectMode::Off);
    EXPECT_EQ(NativeDirectModeOf(1), NativeDirectMode::Open);
    EXPECT_EQ(NativeDirectModeOf(2), NativeDirectMode::Compare);
    EXPECT_EQ(NativeDirectModeOf(7), NativeDirectMode::Open);
    EXPECT_EQ(NativeDirectModeOf(-1), NativeDirectMode::Open);
}

// The front-ring entry as native recording publishes it: read by its
// sequence, an overwritten entry (another member at the same position) is
// absent.
TEST(NativeDirect, FrontEntryReadFromTheRing) {
    // The ring is kept on the heap with all its entries value-initialised, so only slot 7 holds a
    // published record.
    auto ring = std::make_unique<NR::RingEntry[]>(NR::kRingRecords);
    NR::DrawRecord record{};
    // The stamp is the record's position plus one, so position 7 is stamped 8.
    record.stamp = 7 + 1;
    record.packet = kKey;
    record.exit_state = NR::kExitDone;
    NR::PublishRecord(ring[7], record);
    const NativeDirectFront front = NativeDirectReadFront(ring.get(), 7);
    EXPECT_TRUE(front.ring);
    EXPECT_TRUE(front.published);
    EXPECT_EQ(NativeDirectFrontFail(front, kKey, false), 0u);
    // The array has kRingRecords entries, so this position wraps round to slot 7 again. The reader
    // must notice that the record found there belongs to the earlier position and report fail 2;
    // otherwise a draw would take over another draw's entry.
    EXPECT_EQ(
        NativeDirectFrontFail(NativeDirectReadFront(ring.get(), 7 + NR::kRingRecords), kKey, false),
        u32{kDirectFrontEntry});
    // A null ring must be answered before any entry is read, and it gives fail 1, not the fail 2
    // of an absent entry.
    EXPECT_EQ(NativeDirectFrontFail(NativeDirectReadFront(nullptr, 7), kKey, false),
              u32{kDirectNoFrontRing});
}

// --- the legacy runs' verification ------------------------------------------------------------

struct VerifyCase {
    // Two descriptions of one draw that agree after construction: the probe's, and the bound state
    // in the other members. A test changes the bound side only and calls Describe, which hands
    // both to NativeVerifyDescribe, so any text returned is due to that change.
    NativeProbe probe;
    std::array<u32, 16> ud{};
    std::array<vk::DescriptorBufferInfo, 3> buffers{};
    std::array<u8, 40> buf_offsets{};
    NativeJoinVi vi{};
    std::array<vk::DescriptorImageInfo, 2> images{};
    u32 image_count = 2;
    u32 vertex_offset = 0;
    u32 instance_offset = 0;

    VerifyCase() {
        for (u32 i = 0; i < 16; ++i) {
            ud[i] = probe.ud[i] = 0x100 + i;
        }
        for (u32 i = 0; i < 3; ++i) {
            // Handles are plain numbers cast to Vulkan types. No device exists here; they are only
            // compared and printed, and distinct values make the texts show which slot was
            // reported.
            const u64 handle = 0xb000 + i;
            // The two sides store a buffer differently. The bound side has an aligned offset, a
            // range and a separate adjust of 4; the probe has the exact start and size. For slot
            // 1, 0x200 + 4 gives 0x204, and 0x84 - 4 gives 0x80, so both mean the same bytes.
            buffers[i] = vk::DescriptorBufferInfo{vk::Buffer{reinterpret_cast<VkBuffer>(handle)},
                                                  vk::DeviceSize{0x200} * i, 0x84};
            buf_offsets[i] = 4;
            probe.slot_buffer[i] = handle;
            probe.slot_offset[i] = 0x200 * i + 4;
            probe.slot_size[i] = 0x80;
        }
        // Each chained assignment gives both sides one value, so they cannot drift apart when a
        // number here is edited.
        vi.stream_count = probe.vi.stream_count = 2;
        vi.index_buffer = probe.vi.index_buffer = 0xc000;
        vi.index_offset = probe.vi.index_offset = 0x40;
        // Both streams lie in one buffer and differ only by offset, 0 and 0x10.
        for (u32 k = 0; k < 2; ++k) {
            vi.stream_buffer[k] = probe.vi.stream_buffer[k] = 0xd000;
            vi.stream_offset[k] = probe.vi.stream_offset[k] = 0x10 * k;
            vi.stream_stride[k] = probe.vi.stream_stride[k] = 12;
        }
        for (u32 i = 0; i < 2; ++i) {
            images[i].imageView = vk::ImageView{reinterpret_cast<VkImageView>(u64{0xe000} + i)};
            images[i].imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal;
            probe.saved_images[i] = images[i];
        }
        probe.saved_image_count = 2;
        probe.vertex_offset = vertex_offset = 5;
        probe.instance_offset = instance_offset = 0;
    }
    // Bit i of slot_mask includes buffer slot i, and colour turns on the image comparison. The
    // defaults compare everything the constructor filled.
    std::string Describe(u64 slot_mask = 0b111, bool colour = true) const {
        NativeBound bound;
        bound.ud = &ud;
        bound.buffers = buffers;
        bound.buf_offsets = &buf_offsets;
        bound.vi = &vi;
        // The view takes its length from image_count, so a test can shorten the bound list without
        // touching the array.
        bound.images = {images.data(), image_count};
        bound.vertex_offset = vertex_offset;
        bound.instance_offset = instance_offset;
        return NativeVerifyDescribe(probe, bound, slot_mask, colour);
    }
};

// Each difference in its order, with its text; the first difference is the
// only one described.
TEST(NativeVerify, DifferencesInTheirOrderWithTheirTexts) {
    struct Row {
        const char* text;
        std::function<void(VerifyCase&)> change;
    };
    // In the texts the bound value comes first and the probe's second, and buffer offsets include
    // the adjust: moving slot 1 by 0x40 prints 0x200 + 0x40 + 4 = 0x244 against 0x204. In the
    // index text, n is the stream count. The first row changes nothing and shows that an untouched
    // case gives an empty text.
    const std::vector<Row> rows = {
        {"", [](VerifyCase&) {}},
        // User data differ: reported, nothing else checked (the buffers
        // and images differ too).
        {"user data",
         [](VerifyCase& c) {
             // The last of the 16 words, so a comparison that stopped short would go on to report
             // buffer 0 instead.
             c.ud[15] ^= 1;
             c.buffers[0].offset += 0x40;
             c.image_count = 1;
         }},
        {"buffer 1 (0xb001+0x244 vs 0xb001+0x204)",
         [](VerifyCase& c) { c.buffers[1].offset += 0x40; }},
        // A size difference alone prints two equal offsets.
        {"buffer 2 (0xb002+0x404 vs 0xb002+0x404)", [](VerifyCase& c) { c.buffers[2].range += 4; }},
        {"index / vertex count (ib 0xc000+0x44 vs 0xc000+0x40, n 2 vs 2)",
         [](VerifyCase& c) { c.vi.index_offset += 4; }},
        {"index / vertex count (ib 0xc000+0x40 vs 0xc000+0x40, n 1 vs 2)",
         [](VerifyCase& c) { c.vi.stream_count = 1; }},
        {"vertex 1", [](VerifyCase& c) { c.vi.stream_stride[1] = 16; }},
        {"images (1 vs 2)", [](VerifyCase& c) { c.image_count = 1; }},
        {"images (2 vs 2)",
         [](VerifyCase& c) { c.images[1].imageLayout = vk::ImageLayout::eGeneral; }},
        {"draw offsets", [](VerifyCase& c) { c.vertex_offset = 6; }},
        {"draw offsets", [](VerifyCase& c) { c.instance_offset = 1; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // A fresh case for each row keeps one row's change from reaching the next.
        VerifyCase c;
        row.change(c);
        EXPECT_EQ(c.Describe(), row.text);
    }
}

// Slots outside the run's mask and the images of a plain run are not
// compared.
TEST(NativeVerify, UncoveredSlotsAndPlainRunImagesAreNotCompared) {
    // Buffer 1 and the images both differ for the whole test. The three calls choose by mask and
    // colour flag which difference can be seen: neither, the buffer, then the images.
    VerifyCase c;
    c.buffers[1].offset += 0x40;
    c.image_count = 0;
    EXPECT_EQ(c.Describe(0b101, false), "");
    EXPECT_EQ(c.Describe(0b111, false), "buffer 1 (0xb001+0x244 vs 0xb001+0x204)");
    EXPECT_EQ(c.Describe(0b101, true), "images (0 vs 2)");
}

// The first 16 mismatches are logged; the 17th is counted, not logged;
// the statistics are due at every 262,144th compared draw.
TEST(NativeVerify, SeventeenthMismatchCountedNotLogged) {
    NativeVerifyStats stats;
    for (u32 i = 1; i <= 17; ++i) {
        // The second argument marks a colour draw. Even values of i from 2 to 16 set it, which
        // gives the 8 colour mismatches expected below.
        const NativeVerifyOutcome outcome = NativeVerifyNote(stats, i % 2 == 0, "user data");
        EXPECT_EQ(outcome.log, i <= 16) << i;
        EXPECT_FALSE(outcome.report);
    }
    // An empty text is a match: it adds to the draws, making 18, but not to the mismatches.
    EXPECT_FALSE(NativeVerifyNote(stats, false, "").log);
    EXPECT_EQ(stats.draws, 18u);
    EXPECT_EQ(stats.mismatches, 17u);
    EXPECT_EQ(stats.colour, 8u);
    u32 reports = 0;
    // Each matching draw must still be counted, or this loop would not end. From 18 it takes
    // 262,126 more calls, and only the one that reaches the limit may ask for a report.
    while (stats.draws < kNativeVerifyLogEvery) {
        reports += NativeVerifyNote(stats, false, "").report ? 1 : 0;
    }
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(stats.mismatches, 17u);
}

// --- the statistics block ---------------------------------------------------------------------

std::vector<std::string> Texts(const std::vector<NativeLogLine>& lines) {
    // Strips the lines down to their text for comparison with a golden, and expects on the way
    // that none is flagged as a warning.
    std::vector<std::string> texts;
    for (const NativeLogLine& line : lines) {
        EXPECT_FALSE(line.warning) << line.text;
        texts.push_back(line.text);
    }
    return texts;
}

// Quiet counters: the lines printed always, nothing in their lists.
TEST(NativeStatsLines, QuietCountersGolden) {
    const NativeStats stats;
    const NativeTimingStats timing;
    const std::vector<std::string> golden = {
        "NativePass: opens=0 joins=0 open_fail=0 verify_draws=0 verify_mismatch=0 epoch_same=0 "
        "tick_moved=0 closes:",
        "NativeSegCont: batch opens after the first=0 could continue one segment=0 | breaks by F "
        "fixed / D dynamic values / R render targets / G generic draw between / I index type:",
        "NativeSegDyn: dynamic-value breaks by group: viewport 0 scissor 0 depth 0 bias 0 stencil "
        "ops 0 stencil ref 0 stencil masks 0 cull/face 0 blend const 0 write masks 0 other 0",
        "NativeSegCensus: pipeline-change closes by F fixed state equal / V vertex formats equal / "
        "N next native / C context moved (lower case = not): | native -> other transitions 0",
        "NativeWhyOther: generic DrawTail draws by reason (most cycles first):",
        "NativeColour claims (cumulative): claimed 0 refused with a reason 0 vertex format 0 "
        "records binding 0 pushed 0 built 0 built without push descriptors 0 (kept as set "
        "variants 0)",
    };
    // The whole vector is compared, so an extra, missing or reordered line fails as well as a
    // wrong number.
    EXPECT_EQ(Texts(NativeLogLines({&stats, &timing, 0, 0, false})), golden);
}

// Busy counters: every line with only its non-zero list entries.
TEST(NativeStatsLines, BusyCountersGolden) {
    // Related counters mostly get different values, so that two swapped fields would show in the
    // golden.
    NativeStats stats;
    NativeTimingStats timing;
    stats.opens = 12;
    stats.joins = 345;
    stats.epoch_same = 2;
    stats.closes[1] = 9;
    stats.closes[12] = 3;
    // Draws, mismatches and colour draws. The first two appear in the NativePass line, the third
    // as verify=400 in the NativeColour line.
    stats.verify = {1000, 2, 400};
    stats.gpu_verify_ok = 5;
    stats.gpu_verify_no_record = 1;
    stats.seg_later_opens = 7;
    stats.seg_could_continue = 4;
    // The index is a bit set: F 1, D 2, R 4, G 8, I 16. So 10 is 2 + 8 and prints as DG, and 31
    // has all five letters.
    stats.seg_breaks[1] = 2;  // F
    stats.seg_breaks[10] = 1; // DG
    stats.seg_breaks[31] = 6; // FDRGI
    // Ascending values tie each group's name to its position in the array.
    stats.seg_dyn_groups = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Also a bit set, with F 1, V 2, N 4 and C 8, but clear bits print in lower case instead of
    // being dropped. 13 is 1 + 4 + 8, hence FvNC.
    stats.pipeline_change[0] = 4;  // fvnc
    stats.pipeline_change[13] = 1; // FvNC
    timing.native_to_generic = 3;
    stats.direct.candidates = 4;
    stats.direct.openers = 2;
    // Printed as an average over the openers: 3000 / 2 = 1500 cycles each.
    stats.direct.opener_tail_cycles = 3000;
    // Element 0 is not a fail and is not printed; the line lists elements 1 to 11.
    stats.direct.fails = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    stats.direct.verify_ok = 3;
    stats.direct.verify_mismatch = 1;
    stats.direct.verify_restructured = 1;
    // These three sums are printed divided by 4, as 100, 50 and 250. Here 4 is both the number of
    // candidates and verify_ok plus verify_mismatch.
    stats.direct.buffer_cycles = 400;
    stats.direct.vi_cycles = 200;
    stats.direct.open_cycles = 1000;
    stats.generic_opener_bind_cycles = 900;
    stats.generic_openers = 3;
    // Refusals are grouped by the number passed in, giving L5024=2 and L5063=1. All three count in
    // the open_fail of the NativePass line, but only the two with true in that of the NativeColour
    // line.
    NativeCountRefusal(stats, 5024, false);
    NativeCountRefusal(stats, 5024, true);
    NativeCountRefusal(stats, 5063, true);
    stats.colour_opens = 6;
    stats.colour_joins = 30;
    // 3 of 8 textured draws give the printed 37.5%.
    stats.textured_draws = 8;
    stats.textured_with_variant = 3;
    stats.peek = {5, 1, 2};
    stats.seg_runs = 3;
    stats.seg_run_draws = 20;
    stats.seg_run_switches = 5;
    // Index 3 is printed under "index" and index 8 under "other".
    stats.seg_prepare_refused[3] = 1;
    stats.seg_prepare_refused[8] = 2;
    // The six lines of the quiet golden keep their relative order, and six more appear among and
    // after them.
    const std::vector<std::string> golden = {
        "NativePass: opens=12 joins=345 open_fail=3 verify_draws=1000 verify_mismatch=2 "
        "epoch_same=2 tick_moved=17 closes: c1=9 c12=3",
        "NativeGpu verify: ok=5 MISMATCH=0 | no ring / stale=0 no GPU record=1 union gone or "
        "short=0",
        "NativeGpu ring: batches=0 members=0 (0.00 per batch) legacy opens=0 | ring cycles per "
        "member 0 spans per batch 0.00 (phases per batch: records 0 bases 0 span syncs 0 "
        "commands 0; KB per span 0; span cache hits 0.0%, stale hits race/normal-too/MISSED "
        "0/0/0, inherited batches 0) | ring-join ok=0 refused 0/0/0/0 compare ok=0 MISMATCH=0 | "
        "refusals: | confirmed=0 (colour 0) | ring verify: ok=0 MISMATCH=0 join refused a "
        "predicted member=0 (image key c12=0, recorded c10=0)",
        "NativeSegCont: batch opens after the first=7 could continue one segment=4 | breaks by F "
        "fixed / D dynamic values / R render targets / G generic draw between / I index type: F=2 "
        "DG=1 FDRGI=6",
        "NativeSegRuns: replayed=3 draws=20 table switches=5 | prepare refused: rings 0 index 1 "
        "streams 0 slot 0 other 2",
        "NativeSegDyn: dynamic-value breaks by group: viewport 1 scissor 2 depth 3 bias 4 stencil "
        "ops 5 stencil ref 6 stencil masks 7 cull/face 8 blend const 9 write masks 10 other 11",
        "NativeSegCensus: pipeline-change closes by F fixed state equal / V vertex formats equal / "
        "N next native / C context moved (lower case = not): fvnc=4 FvNC=1 | native -> other "
        "transitions 3",
        "NativeWhyOther: generic DrawTail draws by reason (most cycles first):",
        "NativeDirect: candidates=4 direct openers=2 (DrawTail 1500 cycles each) | fails 1..11: 1 "
        "2 3 4 5 6 7 8 9 10 11 | verify ok=3 MISMATCH=1 (restructured between the binds 1) | "
        "cycles per direct bind: buffers 100 vertex+index 50 NativeOpen 250 | generic colour "
        "openers: BindResources 300 (n=3)",
        "NativeColour claims (cumulative): claimed 0 refused with a reason 0 vertex format 0 "
        "records binding 0 pushed 0 built 0 built without push descriptors 0 (kept as set "
        "variants 0)",
        "NativeOpenFail (vk_rasterizer line=count): L5024=2 L5063=1",
        "NativeColour: opens=6 joins=30 open_fail=2 verify=400 | textured draws=8 with a variant "
        "37.5% | peek yes=5 no=1 unknown=2",
    };
    // The 17 is not a field of either statistics object; it is passed in separately and printed as
    // tick_moved.
    EXPECT_EQ(Texts(NativeLogLines({&stats, &timing, 17, 2, true})), golden);
}

} // namespace
